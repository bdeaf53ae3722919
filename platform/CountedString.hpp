// platform/CountedString.hpp - the length-prefixed text of at most 255 characters
// that every line, key, name and message is.
#pragma once
#include <cstdint>
#include <cstring>

struct CountedString {
    std::uint8_t Len;
    char Text[255];
};
static_assert(sizeof(CountedString) == 256);

// Building a longer text keeps only its first 255 characters.
inline void AssignText(CountedString& s, const char* p, std::size_t n) {
    if (n > 255) n = 255;
    std::memmove(s.Text, p, n);
    s.Len = static_cast<std::uint8_t>(n);
}
inline void AssignText(CountedString& s, const char* z) { AssignText(s, z, std::strlen(z)); }
inline void AppendText(CountedString& s, const char* p, std::size_t n) {
    std::size_t room = 255u - s.Len;
    if (n > room) n = room;
    std::memcpy(s.Text + s.Len, p, n);
    s.Len = static_cast<std::uint8_t>(s.Len + n);
}
inline void AppendText(CountedString& s, const char* z) { AppendText(s, z, std::strlen(z)); }
inline void AppendText(CountedString& s, const CountedString& t) { AppendText(s, t.Text, t.Len); }
inline void AppendChar(CountedString& s, char c) { if (s.Len < 255) s.Text[s.Len++] = c; }
inline bool SameText(const CountedString& a, const CountedString& b) {
    return a.Len == b.Len && std::memcmp(a.Text, b.Text, a.Len) == 0;
}
