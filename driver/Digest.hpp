// driver/Digest.hpp - SHA-256 of a text, as lower-case hex: the debug password is
// compared by its digest, so the program never holds the password itself.
#pragma once
#include <cstddef>

constexpr std::size_t DigestHexLen = 64;
// out receives DigestHexLen characters and a terminating 0.
void DigestHex(const char* text, std::size_t n, char* out);
