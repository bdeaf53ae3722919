// timing/IntervalTimer.hpp - the sort time in timer input clocks, read from channel 0
// of the interval timer in mode 2 and the BIOS tick word.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

extern std::int32_t TimerOverhead;
extern std::uint32_t SortStartReading;   // the reading before the sort
extern CountedString SortTimeText;       // the sort time for the report, at most 15 characters

void IntervalTimerInit();          // start-up step 3
void SetRateGeneratorMode();
void SetSquareWaveMode();
void CalibrateTimer();
std::uint32_t ReadTimer();
double ElapsedMilliseconds(std::uint32_t start, std::uint32_t stop);
void FormatElapsed(std::uint32_t start, std::uint32_t stop, CountedString& out);
void SetSortTimeText(std::uint32_t stop);  // from SortStartReading to stop, cut to 15
void TimerExitHandler();
