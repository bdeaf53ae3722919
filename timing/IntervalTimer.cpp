// timing/IntervalTimer.cpp - the sort time in timer input clocks: channel 0 of the
// interval timer in mode 2, read back together with the BIOS tick word.
#include "timing/IntervalTimer.hpp"
#include <cstdio>
#include "driver/Stop.hpp"
#include "platform/Ports.hpp"

// Joins a 16-bit tick and a 16-bit count into one rising 32-bit clock, then turns the difference
// of two readings, less the cost of a reading, into millisecond text. Start-up loads mode 2 before
// calibrating, because ReadTimer relies on it. SortStartReading must hold a reading before
// SetSortTimeText runs.
std::int32_t TimerOverhead;
std::uint32_t SortStartReading;
CountedString SortTimeText;

namespace {
constexpr std::uint16_t TimerData0 = 0x40, TimerControl = 0x43;
constexpr std::uint16_t PicCommand = 0x20, PicMask = 0x21;
constexpr std::uint8_t RateGeneratorWord = 0x34, SquareWaveWord = 0x36, LatchWord = 0x00;
constexpr std::uint8_t ReadRequestRegister = 0x0A, MaskAll = 0xFF;
constexpr std::uint16_t BiosDataSegment = 0x0040, TickWordOffset = 0x006C;
constexpr std::uint16_t PendingTickThreshold = 0xFF;
constexpr int CalibrationPasses = 1000;
constexpr std::int32_t OverheadStart = 0x7FFF;
constexpr double WrapAdd = 4294967296.0;
constexpr double ClocksPerSecond = 1193181.667;
constexpr std::uint8_t SortTimeRoom = 15;

ExitHandler PreviousExitHandler;
}

static void LoadChannel0(std::uint8_t controlWord) {
    PortOut(TimerControl, controlWord);
    IoDelay();
    PortOut(TimerData0, 0x00);     // reload 0 stands for 65536: the tick keeps its rate
    IoDelay();
    PortOut(TimerData0, 0x00);
}

// Mode 2 counts down by one, once per tick; mode 3 counts by two and runs through twice, so its
// count alone would be ambiguous.
void SetRateGeneratorMode() { LoadChannel0(RateGeneratorWord); }
void SetSquareWaveMode() { LoadChannel0(SquareWaveWord); }

std::uint32_t ReadTimer() {
    DisableInterrupts();
    PortOut(PicCommand, ReadRequestRegister);
    PortOut(TimerControl, LatchWord);
    // Read after the latch: a request raised in between comes with a high count and adds no tick.
    // With tick 5 and a request pending, count 0x0010 gives 0x00060010, but 0xFFF0 gives
    // 0x0005FFF0.
    std::uint8_t request = PortIn(PicCommand);
    std::uint8_t low = PortIn(TimerData0);
    std::uint8_t high = PortIn(TimerData0);
    // The counter falls, so its complement rises: 0xFFF0 becomes 0x000F.
    std::uint16_t count = static_cast<std::uint16_t>(~(high << 8 | low));
    std::uint8_t mask = PortIn(PicMask);
    PortOut(PicMask, MaskAll);
    std::uint16_t tick = PeekWord(BiosDataSegment, TickWordOffset);
    PortOut(PicMask, mask);
    EnableInterrupts();
    // A new cycle has begun whose tick the BIOS has not counted yet.
    if ((request & 1) != 0 && count <= PendingTickThreshold) tick = static_cast<std::uint16_t>(tick + 1);
    return static_cast<std::uint32_t>(tick) << 16 | count;
}

// Keeps the smallest difference, so passes lengthened by an interrupt between the readings don't
// count.
void CalibrateTimer() {
    TimerOverhead = OverheadStart;
    for (int k = 0; k < CalibrationPasses; ++k) {
        std::uint32_t a = ReadTimer();
        std::uint32_t b = ReadTimer();
        std::int32_t d = static_cast<std::int32_t>(b - a);
        if (d < TimerOverhead) TimerOverhead = d;
    }
}

// The cost of a reading is measured only for a run that reports its sort time
// (CalibrateTimer, before the first reading): a thousand pairs of readings are most of
// a small file's start.
void IntervalTimerInit() {
    JoinExitChain(TimerExitHandler, PreviousExitHandler);
    SetRateGeneratorMode();
}

double ElapsedMilliseconds(std::uint32_t start, std::uint32_t stop) {
    std::uint32_t raw = stop - start;
    // An interval shorter than one reading's cost is no time, not nearly 2^32 clocks.
    if (TimerOverhead > 0 && raw < static_cast<std::uint32_t>(TimerOverhead)) return 0.0;
    std::uint32_t d = stop - (start + static_cast<std::uint32_t>(TimerOverhead));
    // From 2^31 up the signed value is negative: 0x80000000 becomes -2147483648, and WrapAdd
    // restores 2147483648.
    double clocks = static_cast<double>(static_cast<std::int32_t>(d));
    if (clocks < 0) clocks += WrapAdd;
    return clocks * 1000.0 / ClocksPerSecond;
}

void FormatElapsed(std::uint32_t start, std::uint32_t stop, CountedString& out) {
    char text[64];
    // A 32-bit clock difference stays below 3600000 ms, so the text needs at most 11 characters.
    int n = std::snprintf(text, sizeof text, "%.3f", ElapsedMilliseconds(start, stop));
    AssignText(out, text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void SetSortTimeText(std::uint32_t stop) {
    FormatElapsed(SortStartReading, stop, SortTimeText);
    if (SortTimeText.Len > SortTimeRoom) SortTimeText.Len = SortTimeRoom;
}

// Undoes IntervalTimerInit: the saved handler returns to the chain, then channel 0 to mode 3.
void TimerExitHandler() {
    ExitHandlerChain = PreviousExitHandler;
    SetSquareWaveMode();
}
