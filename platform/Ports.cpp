// platform/Ports.cpp - timer channel 0, the interrupt controller and the BIOS tick
// word, driven by the host's monotonic clock counted in timer input clocks.
#include "platform/Ports.hpp"

#include "platform/HostClock.hpp"

namespace {
constexpr std::uint64_t InputClocksPerThousandSeconds = 1193181667;   // 1193181.667 a second

// Channel 0: the control word being loaded and the reload bytes still expected.
std::uint8_t Mode = 3;              // the BIOS sets up mode 3
std::uint8_t LoadingMode;           // mode of a control word whose reload is not complete
int ReloadBytesDue;
std::uint8_t ModeRecords[64];
unsigned ModeRecordCount;

// The latch: one sample of the clock gives the count and the tick word.
bool Latched;
bool HighByteNext;
std::uint16_t LatchedCount;         // the chip's count (65535 - clock mod 65536)
std::uint16_t SampledTickWord;      // the tick word of the same sample
bool Irq0Pending;

bool ReadIrr;                       // OCW3 0Ah selected the request register
std::uint8_t InterruptMask;
bool InterruptsEnabled = true;

bool Scripted;
std::uint16_t ScriptCount, ScriptTick;
bool ScriptIrq;
}

// Input clocks since the host clock's start, modulo 2^32 as the reading wraps: scaled
// from the whole tick count each time, so that no rounding adds up.
static std::uint32_t ClockNow() {
    unsigned __int128 ticks = HostClockTicks();
    unsigned __int128 perThousandSeconds = static_cast<unsigned __int128>(HostClockTicksPerSecond()) * 1000u;
    return static_cast<std::uint32_t>(ticks * InputClocksPerThousandSeconds / perThousandSeconds);
}

static void Latch() {
    std::uint16_t inverted, tick;
    if (Scripted) {
        Scripted = false;
        inverted = ScriptCount;
        tick = ScriptTick;
        Irq0Pending = ScriptIrq;
    } else {
        std::uint32_t clock = ClockNow();
        inverted = static_cast<std::uint16_t>(clock & 0xFFFF);
        tick = static_cast<std::uint16_t>(clock >> 16);
        Irq0Pending = false;
    }
    LatchedCount = static_cast<std::uint16_t>(0xFFFF - inverted);
    SampledTickWord = tick;
    Latched = true;
    HighByteNext = false;
}

static void ControlWord(std::uint8_t value) {
    if ((value & 0xC0) != 0) return;        // other channels are not used
    if ((value & 0x30) == 0) { Latch(); return; }
    LoadingMode = static_cast<std::uint8_t>((value >> 1) & 7);
    if (LoadingMode > 5) LoadingMode = static_cast<std::uint8_t>(LoadingMode - 4);
    ReloadBytesDue = (value & 0x30) == 0x30 ? 2 : 1;
}

void PortOut(std::uint16_t port, std::uint8_t value) {
    switch (port) {
    case 0x43: ControlWord(value); break;
    case 0x40:
        if (ReloadBytesDue > 0 && --ReloadBytesDue == 0) {
            Mode = LoadingMode;
            if (ModeRecordCount < sizeof ModeRecords) ModeRecords[ModeRecordCount++] = Mode;
        }
        break;
    case 0x20: if (value == 0x0A) ReadIrr = true; else if (value == 0x0B) ReadIrr = false; break;
    case 0x21: InterruptMask = value; break;
    default: break;
    }
}

std::uint8_t PortIn(std::uint16_t port) {
    switch (port) {
    case 0x40: {
        if (!Latched) Latch();
        std::uint8_t b = HighByteNext ? static_cast<std::uint8_t>(LatchedCount >> 8)
                                      : static_cast<std::uint8_t>(LatchedCount & 0xFF);
        if (HighByteNext) Latched = false;
        HighByteNext = !HighByteNext;
        return b;
    }
    case 0x20: return ReadIrr && Irq0Pending ? 0x01 : 0x00;
    case 0x21: return InterruptMask;
    default: return 0xFF;
    }
}

void DisableInterrupts() { InterruptsEnabled = false; }
void EnableInterrupts() { InterruptsEnabled = true; }

std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset) {
    if (segment == 0x0040 && offset == 0x006C) return SampledTickWord;
    return 0;
}

void IoDelay() {}

#ifdef VURN_TEST_HOOKS
const std::uint8_t* TestTimerModes(unsigned& count) {
    count = ModeRecordCount;
    return ModeRecords;
}

std::uint8_t TestTimerMode() { return Mode; }

void TestTimerReset() {
    Mode = 3;
    LoadingMode = 0;
    ReloadBytesDue = 0;
    ModeRecordCount = 0;
    Latched = HighByteNext = false;
    Irq0Pending = false;
    ReadIrr = false;
    InterruptMask = 0;
    InterruptsEnabled = true;
    Scripted = false;
}

void TestScriptLatch(std::uint16_t invertedCount, std::uint16_t tickWord, bool irq0Pending) {
    Scripted = true;
    ScriptCount = invertedCount;
    ScriptTick = tickWord;
    ScriptIrq = irq0Pending;
}

bool TestInterruptsEnabled() { return InterruptsEnabled; }
#endif
