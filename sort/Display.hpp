// sort/Display.hpp - the recursion-depth marks and the debug trace around each call.
#pragma once
#include <cstdint>

// Kept up to date by the sort, shown by the display.
extern std::uint8_t SortDepth;     // active calls, wrapping at 256
extern std::uint16_t StackLeft;    // free bytes of the emulated stack on entry

void EntryDisplay(std::int32_t L, std::int32_t R);
void ExitDisplay();

// The marks of a sort on several threads: every call of depth 1 to deepest is active
// (a call outlives the calls it starts), so the row shows that many marks, a wrapped
// depth in column 0. Each call blanks what the last call marked beyond; 0 blanks all.
// The caller keeps other threads from drawing at the same time.
void DrawGauge(std::int32_t deepest);
