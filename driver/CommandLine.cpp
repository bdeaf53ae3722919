// driver/CommandLine.cpp - the command tail tokenized into the switch table and the
// parameter list, the switch queries, the password check and the string utilities.
#include "driver/CommandLine.hpp"
#include <cstring>
#include "console/Streams.hpp"
#include "driver/Driver.hpp"
#include "platform/Dos.hpp"
#include "platform/TextFile.hpp"

SwitchEntry SwitchTable[LastSwitchChar - FirstSwitchChar + 1];
CountedString ParamList[ParamRoom];
int ParamCount;
bool HelpRequested;
CountedString CommandTail;

namespace {
constexpr std::uint8_t TokenRoom = 128;
constexpr std::uint8_t NumberRoom = 35;
constexpr char NoSwitch = 0;
constexpr char Quote = '"';
constexpr char GroupDelims[] = "/";

char PendingSwitch;                // the switch a following text belongs to
bool DebugMode;
}

static bool IsSwitchChar(unsigned char c) { return c >= FirstSwitchChar && c <= LastSwitchChar; }
static SwitchEntry& EntryOf(char c) {
    return SwitchTable[static_cast<unsigned char>(c) - FirstSwitchChar];
}
static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static char OtherCase(char c) { return static_cast<char>(c ^ 0x20); }
// ValueChars: the characters that may form a switch's number.
static bool InValueChars(char c) { return c == '-' || (c >= '0' && c <= '9'); }

static void AddToToken(CountedString& token, char c) {
    if (token.Len < TokenRoom) token.Text[token.Len++] = c;
}

static void StoreText(const CountedString& text) {
    if (PendingSwitch != NoSwitch) {
        SwitchEntry& e = EntryOf(PendingSwitch);
        e.Text = text;
        e.HasText = true;
    } else if (ParamCount < ParamRoom) {
        ParamList[ParamCount++] = text;
    }
    // From the 32nd text on there is no room: only the first two are ever read.
    PendingSwitch = NoSwitch;
}

static void StoreQuoted(const CountedString& token) {
    CountedString text;
    text.Len = 0;
    AppendChar(text, Quote);
    AppendText(text, token);
    AppendChar(text, Quote);
    StoreText(text);
}

[[noreturn]] static void InvalidSwitch(char c) {
    WriteStr(OutputText, "Error: switch ");
    WriteText(OutputText, &c, 1);
    WriteStr(OutputText, " is not valid");
    WriteLn(OutputText);
    StopProgram(1);
}

static void ProcessSwitchWord(const CountedString& word) {
    int j = 0;
    while (j < word.Len) {
        char c = word.Text[j];
        if (!IsSwitchChar(static_cast<unsigned char>(c))) InvalidSwitch(c);
        SwitchEntry& e = EntryOf(c);
        e.Present = true;
        PendingSwitch = c;
        ++j;
        int start = j;
        while (j < word.Len && InValueChars(word.Text[j])) ++j;
        if (j > start) {
            CountedString number;
            int n = j - start;
            AssignText(number, word.Text + start, n > NumberRoom ? NumberRoom : n);
            std::int32_t value;
            if (number.Len == 1 && number.Text[0] == '-')
                e.Value = SwitchMinusValue;
            else if (StrToLong(number, value))
                e.Value = value;
            // A number that does not convert leaves the value as it was.
        }
    }
}

static void ProcessSwitchGroup(const CountedString& group) {
    int words = WordCount(group, GroupDelims);
    for (int k = 1; k <= words; ++k) {
        CountedString word;
        ExtractWord(k, group, GroupDelims, word);
        if (word.Len > TokenRoom) word.Len = TokenRoom;
        ProcessSwitchWord(word);
    }
}

void ParseCommandLine(const CountedString& line) {
    for (SwitchEntry& e : SwitchTable) {
        e.Present = false;
        e.Value = SwitchGivenNoValue;
        e.HasText = false;
        e.Text.Len = 0;
    }
    ParamCount = 0;
    PendingSwitch = NoSwitch;
    HelpRequested = false;
    DebugMode = false;

    CountedString token;
    token.Len = 0;
    bool inSwitch = false, inQuotes = false;
    auto flush = [&] {
        if (token.Len != 0) {
            if (inSwitch)
                ProcessSwitchGroup(token);
            else
                StoreText(token);
        }
        token.Len = 0;
    };

    for (int i = 0; i < line.Len; ++i) {
        char c = line.Text[i];
        switch (c) {
        case ':':
        case '=':
            if (inSwitch && !inQuotes) {
                flush();
                inSwitch = false;
            } else {
                AddToToken(token, c);
            }
            break;
        case Quote:
            if (inQuotes && i + 1 < line.Len && line.Text[i + 1] == Quote) {
                AddToToken(token, Quote);   // a doubled quote inside quotes is one
                ++i;
            } else if (!inQuotes) {
                inQuotes = true;
                flush();
                inSwitch = false;
            } else {
                inQuotes = false;
                inSwitch = false;
                StoreQuoted(token);         // a quoted text keeps its quotes
                token.Len = 0;
            }
            break;
        case '-':
            if (token.Len == 0 && !inQuotes)
                inSwitch = true;
            else
                AddToToken(token, c);
            break;
        case '/':
            if (inQuotes) {
                AddToToken(token, c);
            } else {
                // Inside a group the '/' only separates switches: /F/W is the group FW.
                if (!inSwitch && token.Len != 0) {
                    StoreText(token);
                    token.Len = 0;
                }
                inSwitch = true;
            }
            break;
        case ' ':
            if (inQuotes) {
                AddToToken(token, c);
            } else {
                flush();
                inSwitch = false;
                PendingSwitch = NoSwitch;
            }
            break;
        default:
            AddToToken(token, c);
            break;
        }
    }

    if (token.Len != 0) {
        if (inSwitch) {
            ProcessSwitchGroup(token);
        } else if (inQuotes) {
            // A quote never closed is closed at the end, before the blank added to the line.
            --token.Len;
            if (token.Len != 0) StoreQuoted(token);
        } else {
            StoreText(token);
        }
    }
    HelpRequested = EntryOf('?').Present;
}

void CommandLineInit() {
    if (!DosCommandTail(CommandTail)) {
        // A cut tail could name another file: nothing is opened.
        WriteStr(OutputText, "Error: command line longer than 127 characters");
        WriteLn(OutputText);
        StopProgram(1);
    }
    CountedString line;
    TrimLine(CommandTail, line);
    AppendChar(line, ' ');
    ParseCommandLine(line);
}

bool SwitchPresent(char c, bool exactCase) {
    if (!IsSwitchChar(static_cast<unsigned char>(c))) return false;
    if (EntryOf(c).Present) return true;
    if (exactCase) return false;
    return IsLetter(c) && EntryOf(OtherCase(c)).Present;
}

std::int32_t SwitchValue(char c, bool exactCase) {
    if (!IsSwitchChar(static_cast<unsigned char>(c))) return SwitchNotGiven;
    if (EntryOf(c).Present) return EntryOf(c).Value;
    if (exactCase) return SwitchNotGiven;
    if (IsLetter(c) && EntryOf(OtherCase(c)).Present) return EntryOf(OtherCase(c)).Value;
    return SwitchNotGiven;
}

void GetParam(int n, CountedString& out) {
    if (n < 1 || n > ParamCount)
        out.Len = 0;
    else
        out = ParamList[n - 1];
}

void CheckPassword(const CountedString& password) {
    const SwitchEntry& e = EntryOf('@');
    if (e.Present && e.HasText && SameText(e.Text, password)) DebugMode = true;
}

bool IsDebugMode() { return DebugMode; }

static bool IsTrimmed(char c) { return c == 9 || c == 10 || c == 13 || c == ' '; }

void TrimLine(const CountedString& s, CountedString& out) {
    int end = s.Len;
    while (end > 0 && IsTrimmed(s.Text[end - 1])) --end;
    int start = 0;
    while (start < end && IsTrimmed(s.Text[start])) ++start;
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
        if (digits < 1 || digits > 8) return false;
        std::uint32_t pattern = 0;
        for (; i < n; ++i) {
            int d = HexDigit(text[i]);
            if (d < 0) return false;
            pattern = pattern << 4 | static_cast<std::uint32_t>(d);
        }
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
        if (magnitude > limit) return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

static bool IsDelim(char c, const char* delims) {
    return c != 0 && std::strchr(delims, c) != nullptr;
}

int WordCount(const CountedString& s, const char* delims) {
    int count = 0;
    bool inWord = false;
    for (int i = 0; i < s.Len; ++i) {
        bool delim = IsDelim(s.Text[i], delims);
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
    out.Len = 0;
}
