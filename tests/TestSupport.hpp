// tests/TestSupport.hpp - helpers shared by the in-process test suites.
#pragma once
#include <string>
#include "platform/CountedString.hpp"

CountedString Cs(const std::string& s);        // a CountedString of s (cut at 255)
std::string Str(const CountedString& s);
std::string TestPassword();                     // the build's debug password, from ctest
