// sort/Keys.hpp - the sort key of a line and the order of two keys.
#pragma once
#include "platform/CountedString.hpp"

void PrepareKey(CountedString& buffer);        // column cut, then the fold of 'a'..'z'
bool KeyLess(const CountedString& a, const CountedString& b);
