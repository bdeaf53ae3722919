// sort/Keys.cpp - the sort key of a line: the text from the sort column on, with
// 'a'..'z' folded when case is ignored; keys compare as unsigned bytes, a prefix first.
#include "sort/Keys.hpp"
#include <cstring>
#include "driver/Options.hpp"

void PrepareKey(CountedString& buffer) {
    if (SortColumn > 1) {
        std::int32_t cut = SortColumn - 1;
        if (buffer.Len <= cut) {
            buffer.Len = 0;
        } else {
            std::uint8_t rest = static_cast<std::uint8_t>(buffer.Len - cut);
            std::memmove(buffer.Text, buffer.Text + cut, rest);
            buffer.Len = rest;
        }
    }
    if (IgnoreCase) {
        // Only the 7-bit lower-case letters: no code page, nothing from 80h up.
        for (std::uint8_t k = 0; k < buffer.Len; ++k) {
            unsigned c = static_cast<unsigned char>(buffer.Text[k]);
            if (c - 'a' <= unsigned{'z' - 'a'}) buffer.Text[k] = static_cast<char>(c & 0xDF);
        }
    }
}

bool KeyLess(const CountedString& a, const CountedString& b) {
    std::uint8_t k = a.Len < b.Len ? a.Len : b.Len;
    int d = std::memcmp(a.Text, b.Text, k);   // memcmp compares unsigned bytes
    if (d != 0) return d < 0;
    return a.Len < b.Len;
}
