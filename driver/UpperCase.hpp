// driver/UpperCase.hpp - 'a' to 'z' become 'A' to 'Z'; every other byte stays.
#pragma once
#include "platform/CountedString.hpp"

void UpperCase(const CountedString& s, CountedString& out);  // out may be s
