// sort/Keys.hpp - the sort key of a line and the order of two keys.
#pragma once
#include <cstring>
#include "platform/CountedString.hpp"

void PrepareKey(CountedString& buffer);        // column cut, then the fold of 'a'..'z'

// The case fold: only the 7-bit lower-case letters, no code page, nothing from 80h
// up. Branch-free, so that a loop over it vectorises.
inline unsigned char FoldByte(unsigned char c) {
    return static_cast<unsigned char>(c - ((static_cast<unsigned char>(c - 'a') < 26u) << 5));
}

// True when key a comes strictly before key b: unsigned bytes, a prefix first. Inline,
// as the scans call it once for every operand they take.
inline bool KeyLess(const CountedString& a, const CountedString& b) {
    std::size_t k = a.Len < b.Len ? a.Len : b.Len;
    // Keys that meet in a scan mostly part within their first few bytes: look at those
    // here, and leave a longer common head to memcmp (which compares unsigned bytes).
    std::size_t head = k < 8 ? k : 8;
    for (std::size_t p = 0; p < head; ++p)
        if (a.Text[p] != b.Text[p])
            return static_cast<unsigned char>(a.Text[p]) < static_cast<unsigned char>(b.Text[p]);
    int d = std::memcmp(a.Text + head, b.Text + head, k - head);
    if (d != 0) return d < 0;
    return a.Len < b.Len;
}
