// sort/Keys.hpp - the sort key of a line and the order of keys: the column cut, the
// fold of 'a'..'z', the comparison, and the 4-byte heads that decide most of it.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include "driver/SortOptions.hpp"
#include "platform/CountedString.hpp"

void PrepareKey(CountedString& buffer);        // column cut, then the fold of 'a'..'z'

// The case fold: only the 7-bit lower-case letters, no code page, nothing from 80h
// up. Branch-free, so that a loop over it vectorises.
inline unsigned char FoldByte(unsigned char c) {
    return static_cast<unsigned char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) << 5));
}

// The characters of a line before its key: those before the sort column.
inline std::uint32_t ColumnCut() { return SortColumn > 1 ? static_cast<std::uint32_t>(SortColumn - 1) : 0; }

// Eight bytes of a key as one word, its first byte lowest (the host's order where
// that is little-endian), and each of its bytes folded as FoldByte folds it: bit 5
// cleared in the bytes 61h to 7Ah, no carry from one byte into another.
inline std::uint64_t KeyWord(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
inline std::uint64_t FoldWord(std::uint64_t w) {
    constexpr std::uint64_t Ones = 0x0101010101010101u;
    const std::uint64_t low = w & (0x7F * Ones);
    const std::uint64_t fromA = low + (0x80 - 'a') * Ones;          // high bit: 'a' or above
    const std::uint64_t pastZ = low + (0x80 - 'z' - 1) * Ones;      // high bit: past 'z'
    const std::uint64_t lower = fromA & ~pastZ & ~w & (0x80 * Ones);
    return w - (lower >> 2);
}

// The order of keys: unsigned bytes, a prefix first. The sign of a - b; with FoldA,
// a's bytes are folded as they are compared (a stored text, not yet prepared), b's
// are taken as they are. Inline, as the scans call it once for every operand. Where
// the host keeps words with their first byte lowest, eight bytes are compared at a
// time, the first byte that differs found from the lowest bit that does.
template <bool FoldA>
inline int CompareKeys(const unsigned char* a, std::size_t an, const unsigned char* b, std::size_t bn) {
    std::size_t k = an < bn ? an : bn;
    std::size_t p = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Keys that meet in a scan mostly part within their first few words: those are
        // compared here, a longer common head of a key kept as it is left to memcmp.
        const std::size_t words = FoldA ? k : (k < 16 ? k : 16);
        for (; p + 8 <= words; p += 8) {
            std::uint64_t x = KeyWord(a + p), y = KeyWord(b + p);
            if constexpr (FoldA) x = FoldWord(x);
            if (x != y) {
                unsigned shift = static_cast<unsigned>(std::countr_zero(x ^ y)) & ~7u;
                return static_cast<unsigned char>(x >> shift) < static_cast<unsigned char>(y >> shift) ? -1 : 1;
            }
        }
    }
    if constexpr (FoldA) {
        for (; p < k; ++p) {
            unsigned char c = FoldByte(a[p]);
            if (c != b[p]) return c < b[p] ? -1 : 1;
        }
    } else {
        if (k - p < 8) {
            for (; p < k; ++p)
                if (a[p] != b[p]) return a[p] < b[p] ? -1 : 1;
        } else if (int d = std::memcmp(a + p, b + p, k - p)) {
            return d;
        }
    }
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// How far two keys agree as they compare (both folded under /I): the first place
// from `from` on, below n, where their bytes differ, or n.
template <bool Fold>
inline std::uint32_t AgreeingBytes(const unsigned char* a, const unsigned char* b, std::uint32_t from, std::uint32_t n) {
    std::uint32_t k = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k + 8 <= n; k += 8) {
            std::uint64_t x = KeyWord(a + k), y = KeyWord(b + k);
            if constexpr (Fold) {
                x = FoldWord(x);
                y = FoldWord(y);
            }
            if (x != y) return k + (static_cast<std::uint32_t>(std::countr_zero(x ^ y)) >> 3);
        }
    }
    if constexpr (Fold) {
        while (k < n && FoldByte(a[k]) == FoldByte(b[k])) ++k;
    } else {
        while (k < n && a[k] == b[k]) ++k;
    }
    return k;
}

// True when prepared key a comes strictly before prepared key b.
inline bool KeyLess(const CountedString& a, const CountedString& b) {
    return CompareKeys<false>(reinterpret_cast<const unsigned char*>(a.Text), a.Len,
                              reinterpret_cast<const unsigned char*>(b.Text), b.Len) < 0;
}

// The key of a stored line (its length byte, then its text) as a view of that text:
// the characters from the sort column on, not yet folded.
struct KeyView {
    const unsigned char* Text;
    std::uint32_t Len;
};
inline KeyView ViewFrom(const std::uint8_t* counted) {
    std::uint32_t len = counted[0];
    std::uint32_t cut = ColumnCut();
    if (len <= cut) return {counted + 1, 0};
    return {counted + 1 + cut, len - cut};
}

// The view past the first skip bytes of the key.
inline KeyView Past(KeyView v, std::uint32_t skip) {
    if (v.Len <= skip) return {v.Text + v.Len, 0};
    return {v.Text + skip, v.Len - skip};
}

// Byte k of the key as it compares: folded under /I.
inline unsigned char KeyByte(const KeyView& v, std::uint32_t k) { return IgnoreCase ? FoldByte(v.Text[k]) : v.Text[k]; }

// The place from `from` on, below n (neither key shorter), where two stored keys
// first differ as they compare, or n.
inline std::uint32_t Agreement(const KeyView& a, const KeyView& b, std::uint32_t from, std::uint32_t n) {
    return IgnoreCase ? AgreeingBytes<true>(a.Text, b.Text, from, n) : AgreeingBytes<false>(a.Text, b.Text, from, n);
}

// The sign of (stored key) - (prepared key), in the order of KeyLess.
inline int CompareView(const KeyView& v, const CountedString& key) {
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key.Text);
    return IgnoreCase ? CompareKeys<true>(v.Text, v.Len, k, key.Len) : CompareKeys<false>(v.Text, v.Len, k, key.Len);
}

// The head of a key: its first 4 bytes as they compare, big-endian, zero-filled, W.
// Heads that differ order their keys as the comparison does, the zero fill standing
// for the end of a shorter key. A W whose last byte is 0 stands for one key only: the
// key of fewer than 4 bytes, none of them 0, that it spells out, which comes before
// every other key of that W (each of those goes on with a 0 byte). Those others get
// W + 1, still below every key of a greater W (whose W is at least W + 1); keys whose
// W is W + 1 share that head with them. So a head whose last byte is 0 is the head of
// one key, and another line with that head has that same key; other equal heads say
// nothing, and the texts decide.
using KeyHead = std::uint32_t;
constexpr unsigned HeadBytes = sizeof(KeyHead);
inline KeyHead HeadOf(const KeyView& v) {
    if (v.Len >= HeadBytes) {
        KeyHead h;
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t w;
            std::memcpy(&w, v.Text, HeadBytes);
            if (IgnoreCase) w = static_cast<std::uint32_t>(FoldWord(w));
            h = __builtin_bswap32(w);
        } else {
            h = 0;
            for (std::uint32_t k = 0; k < HeadBytes; ++k) h = (h << 8) | KeyByte(v, k);
        }
        return h + ((h & 0xFF) == 0);      // a fourth byte 0: one of the others
    }
    KeyHead h = 0;
    bool zero = false;
    for (std::uint32_t k = 0; k < v.Len; ++k) {
        unsigned char c = KeyByte(v, k);
        zero |= c == 0;
        h |= static_cast<KeyHead>(c) << (8 * (HeadBytes - 1 - k));
    }
    return h + zero;                       // a 0 byte in a short key: one of the others
}

// A head that stands for one key only (HeadOf): another line with it has that key.
inline bool HeadIsWholeKey(KeyHead h) { return (h & 0xFF) == 0; }
