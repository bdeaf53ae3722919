#include "sort/Keys.hpp"
#include "platform/NotBuilt.hpp"
void PrepareKey(CountedString&) { NotBuilt("PrepareKey"); }
bool KeyLess(const CountedString&, const CountedString&) { NotBuilt("KeyLess"); }
