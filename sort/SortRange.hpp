// sort/SortRange.hpp - the recursive quicksort over line numbers.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

extern CountedString& LeftKey;     // fixed-area key buffers (they take part in moves)
extern CountedString& RightKey;

void SortRange(std::int32_t L, std::int32_t R);

#ifdef VURN_TEST_HOOKS
void FetchLine(std::int32_t n, CountedString& buffer);   // line n's text, as the sort fetches it
void TestSortNoHeads(bool on);     // the next sorts find no room for the key heads
#endif
