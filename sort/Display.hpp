// sort/Display.hpp - the recursion-depth marks and the debug trace around each call.
#pragma once
#include <cstdint>

// Kept up to date by the sort, shown by the display.
extern std::uint8_t SortDepth;     // active calls, wrapping at 256
extern std::uint16_t StackLeft;    // free bytes of the emulated stack on entry

void EntryDisplay(std::int32_t L, std::int32_t R);
void ExitDisplay();
