// timing/IntervalTimer.hpp - the sort time in timer input clocks, read from channel 0
// of the interval timer in mode 2 and the BIOS tick word.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

extern std::int32_t TimerOverhead;

void IntervalTimerInit();          // start-up step 3
void SetRateGeneratorMode();
void SetSquareWaveMode();
void CalibrateTimer();
std::uint32_t ReadTimer();
double ElapsedMilliseconds(std::uint32_t start, std::uint32_t stop);
void FormatElapsed(std::uint32_t start, std::uint32_t stop, CountedString& out);
void TimerExitHandler();
