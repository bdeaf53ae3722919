// tests/TestSupport.cpp - helpers shared by the in-process test suites.
#include "TestSupport.hpp"
#include <cstdlib>

CountedString Cs(const std::string& s) { CountedString c{}; AssignText(c, s.data(), s.size()); return c; }
std::string Str(const CountedString& s) { return std::string(s.Text, s.Len); }
std::string TestPassword() { const char* p = std::getenv("VURN_TEST_PASSWORD"); return p ? p : ""; }
