#include "driver/UpperCase.hpp"
#include "platform/NotBuilt.hpp"
void UpperCase(const CountedString&, CountedString&) { NotBuilt("UpperCase"); }
