// driver/StringUtils.cpp - trimming, number conversion and words between delimiters.
#include "driver/StringUtils.hpp"
#include <cstring>

// Works on counted text without a terminator: strips blanks at both ends, converts decimal or
// hexadecimal text to a 32-bit integer, and counts or picks out words. All loops are bounded by
// Len, so a zero byte is ordinary content. The word routines share one delimiter test, so the
// numbers ExtractWord accepts run from 1 to what WordCount returns for the same text and
// delimiters.
static bool IsTrimmed(char c) { return c == 9 || c == 10 || c == 13 || c == ' '; }

void TrimLine(const CountedString& s, CountedString& out) {
    int end = s.Len;
    while (end > 0 && IsTrimmed(s.Text[end - 1])) --end;
    int start = 0;
    while (start < end && IsTrimmed(s.Text[start])) ++start;
    // The ranges overlap when out is s, hence memmove; both ends were found before anything is
    // written.
    std::memmove(out.Text, s.Text + start, static_cast<std::size_t>(end - start));
    out.Len = static_cast<std::uint8_t>(end - start);
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StrToLong(const CountedString& s, std::int32_t& value) {
    int start = 0, end = s.Len;
    while (start < end && s.Text[start] == ' ') ++start;
    while (end > start && s.Text[end - 1] == ' ') --end;

    // The text to convert, with a trailing lower-case 'h' turned into a '$' in front.
    char text[256];
    int n = 0;
    const char* p = s.Text + start;
    int len = end - start;
    const void* h = len > 0 ? std::memchr(p, 'h', static_cast<std::size_t>(len)) : nullptr;
    // Only an 'h' whose first occurrence is the last character counts as the suffix: "1Fh" becomes
    // "$1F", and a lone "h" becomes "$", which fails below for lack of digits.
    if (h != nullptr && static_cast<const char*>(h) == p + len - 1) {
        text[n++] = '$';
        std::memcpy(text + n, p, static_cast<std::size_t>(len - 1));
        n += len - 1;
    } else {
        std::memcpy(text, p, static_cast<std::size_t>(len));
        n = len;
    }

    int i = 0;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i < n && text[i] == '$') {
        ++i;
        int digits = n - i;
        // Eight digits fill 32 bits; leading zeros count towards the limit.
        if (digits < 1 || digits > 8) return false;
        std::uint32_t pattern = 0;
        for (; i < n; ++i) {
            int d = HexDigit(text[i]);
            if (d < 0) return false;
            pattern = pattern << 4 | static_cast<std::uint32_t>(d);
        }
        // Negation wraps modulo 2^32, so "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
        if (negative) pattern = 0u - pattern;
        value = static_cast<std::int32_t>(pattern);
        return true;
    }
    if (i == n) return false;
    // The magnitude in 64 bits: -2147483648 fits, 2147483648 does not.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Testing after every digit ends a long run before the 64-bit magnitude can overflow.
        if (magnitude > limit) return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

static bool IsDelim(char c, const char* delims) {
    // strchr would also match the terminator of delims, so zero is excluded first.
    return c != 0 && std::strchr(delims, c) != nullptr;
}

int WordCount(const CountedString& s, const char* delims) {
    int count = 0;
    bool inWord = false;
    for (int i = 0; i < s.Len; ++i) {
        bool delim = IsDelim(s.Text[i], delims);
        // A word is counted at its first character, so "a,,b" with "," gives 2.
        if (!delim && !inWord) ++count;
        inWord = !delim;
    }
    return count;
}

void ExtractWord(int n, const CountedString& s, const char* delims, CountedString& out) {
    int count = 0;
    int i = 0;
    while (i < s.Len) {
        while (i < s.Len && IsDelim(s.Text[i], delims)) ++i;
        if (i == s.Len) break;
        int start = i;
        while (i < s.Len && !IsDelim(s.Text[i], delims)) ++i;
        if (++count == n) {
            std::memmove(out.Text, s.Text + start, static_cast<std::size_t>(i - start));
            out.Len = static_cast<std::uint8_t>(i - start);
            return;
        }
    }
    // Reached when n is below 1 or beyond the last word.
    out.Len = 0;
}
