// driver/UpperCase.cpp - 'a' to 'z' folded to 'A' to 'Z'; no other byte changes.
#include "driver/UpperCase.hpp"
#include <cstring>

void UpperCase(const CountedString& s, CountedString& out) {
    if (&out != &s) std::memcpy(out.Text, s.Text, s.Len);
    out.Len = s.Len;
    for (int i = 0; i < out.Len; ++i)
        if (out.Text[i] >= 'a' && out.Text[i] <= 'z') out.Text[i] = static_cast<char>(out.Text[i] - 32);
}
