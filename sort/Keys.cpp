// sort/Keys.cpp - the sort key of a line: the text from the sort column on, with
// 'a'..'z' folded when case is ignored.
#include "sort/Keys.hpp"

void PrepareKey(CountedString& buffer) {
    std::uint32_t cut = ColumnCut();
    if (cut > 0) {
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
