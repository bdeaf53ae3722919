// sort/SortRange.hpp - the recursive quicksort over line numbers.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

extern CountedString& LeftKey;     // fixed-area key buffers (they take part in moves)
extern CountedString& RightKey;

void SortRange(std::int32_t L, std::int32_t R);
void FetchLine(std::int32_t n, CountedString& buffer);

#ifdef VURN_TEST_HOOKS
void TestSortReset();              // depth counters and records back to zero
std::int32_t TestSortMaxDepth();   // deepest call since the reset (true depth, from 1)
void TestSortThreads(unsigned n);  // threads of the next sorts; 0: every core
void TestSortNoHeads(bool on);     // the next sorts find no room for the key heads
void TestSortOnHelperTask(void (*hook)());   // run by a helper as it takes each task
#endif
