#include "timing/IntervalTimer.hpp"
#include "platform/NotBuilt.hpp"
std::int32_t TimerOverhead;
void IntervalTimerInit() { NotBuilt("IntervalTimer"); }
void SetRateGeneratorMode() { NotBuilt("SetRateGeneratorMode"); }
void SetSquareWaveMode() { NotBuilt("SetSquareWaveMode"); }
void CalibrateTimer() { NotBuilt("CalibrateTimer"); }
std::uint32_t ReadTimer() { NotBuilt("ReadTimer"); }
double ElapsedMilliseconds(std::uint32_t, std::uint32_t) { NotBuilt("ElapsedMilliseconds"); }
void FormatElapsed(std::uint32_t, std::uint32_t, CountedString&) { NotBuilt("FormatElapsed"); }
void TimerExitHandler() { NotBuilt("TimerExitHandler"); }
