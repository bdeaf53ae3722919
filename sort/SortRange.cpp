#include "sort/SortRange.hpp"
#include "platform/Memory.hpp"
#include "platform/NotBuilt.hpp"
std::uint8_t SortDepth;
std::uint16_t StackLeft;
CountedString& LeftKey = FixedBuffers[FixedLeftKey];
CountedString& RightKey = FixedBuffers[FixedRightKey];
void SortRange(std::int32_t, std::int32_t) { NotBuilt("SortRange"); }
void FetchLine(std::int32_t, CountedString&) { NotBuilt("FetchLine"); }
