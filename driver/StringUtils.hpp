// driver/StringUtils.hpp - the string utilities of the command line and the loaders:
// trimming, number conversion and words between delimiters.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

void TrimLine(const CountedString& s, CountedString& out);  // out may be s
bool StrToLong(const CountedString& s, std::int32_t& value);
int WordCount(const CountedString& s, const char* delims);
void ExtractWord(int n, const CountedString& s, const char* delims, CountedString& out);
