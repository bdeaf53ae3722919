// sort/Keys.cpp - the sort key of a line: the text from the sort column on, with
// 'a'..'z' folded when case is ignored; keys compare as unsigned bytes, a prefix first.
#include "sort/Keys.hpp"
#include <cstring>
#include "driver/SortOptions.hpp"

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
        // Over a local length, so that the loop vectorises.
        unsigned char* p = reinterpret_cast<unsigned char*>(buffer.Text);
        std::size_t n = buffer.Len;
        for (std::size_t k = 0; k < n; ++k) p[k] = FoldByte(p[k]);
    }
}
