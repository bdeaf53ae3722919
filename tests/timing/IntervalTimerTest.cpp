// tests/timing/IntervalTimerTest.cpp - the millisecond text of a pair of readings,
// the pending-tick correction of a reading, and the mode switches of channel 0.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include "TestSupport.hpp"
#include "driver/Stop.hpp"
#include "platform/Ports.hpp"
#include "timing/IntervalTimer.hpp"

namespace {

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestTimerReset();
        ExitHandlerChain = nullptr;
    }
    void TearDown() override {
        TestTimerReset();
        ExitHandlerChain = nullptr;
    }
};

struct FormatCase {
    std::int32_t overhead;
    std::uint32_t start, stop;
    const char* want;
};

const FormatCase FormatCases[] = {
    {20, 1000, 1020, "0.000"},                          // exactly the overhead
    {20, 1000, 1020 + 65536, "54.925"},                 // one tick
    {20, 1000, 1020 + 1193182, "1000.000"},
    {20, 0xFFFFFFF0u, 0xFFFFFFF0u + 20 + 65536, "54.925"},  // across the wrap of the reading
    {20, 1000, 1019, "0.000"},                          // shorter than a reading costs
    {20, 1000, 1000, "0.000"},
    {20, 5, 4, "3599592.077"},                          // the longest interval with that cost
    {0, 0, 0xFFFFFFFFu, "3599592.094"},                 // the largest interval
    {0, 7, 7, "0.000"},
    {0, 0, 0x80000000u, "1799796.047"},                 // a negative signed difference counts unsigned
    {0, 0, 0x7FFFFFFFu, "1799796.046"},
    {100, 0, 101, "0.001"},
};

TEST_F(TimerTest, FormatsTheIntervalInMilliseconds) {
    for (const FormatCase& c : FormatCases) {
        SCOPED_TRACE(std::to_string(c.overhead) + ": " + std::to_string(c.start) + " -> " + std::to_string(c.stop));
        TimerOverhead = c.overhead;
        CountedString text;
        FormatElapsed(c.start, c.stop, text);
        EXPECT_EQ(Str(text), c.want);
    }
    TimerOverhead = 0;
    EXPECT_DOUBLE_EQ(ElapsedMilliseconds(0, 1193181), 1193181 * 1000.0 / 1193181.667);
}

struct ReadCase {
    std::uint16_t inverted, tick;
    bool pending;
    std::uint32_t want;
};

const ReadCase ReadCases[] = {
    {255, 100, true, 101u << 16 | 255},    // a new cycle whose tick is not counted yet
    {256, 100, true, 100u << 16 | 256},
    {0, 100, true, 101u << 16 | 0},
    {255, 100, false, 100u << 16 | 255},
    {40000, 7, true, 7u << 16 | 40000},
    {10, 0xFFFF, true, 0u << 16 | 10},     // the tick word wraps
    {0xFFFF, 0xFFFF, false, 0xFFFFFFFFu},
};

TEST_F(TimerTest, ReadingAddsAPendingTickOnlyAtTheStartOfACycle) {
    for (const ReadCase& c : ReadCases) {
        SCOPED_TRACE(std::to_string(c.inverted) + " " + std::to_string(c.tick) + (c.pending ? " pending" : ""));
        PortOut(0x21, 0x5A);       // the mask of the interrupt lines in use
        TestScriptLatch(c.inverted, c.tick, c.pending);
        EXPECT_EQ(ReadTimer(), c.want);
        EXPECT_TRUE(TestInterruptsEnabled());
        EXPECT_EQ(PortIn(0x21), 0x5A);
    }
}

TEST_F(TimerTest, StartUpSwitchesToMode2AndTheExitHandlerBackToMode3) {
    static bool earlierRan;
    earlierRan = false;
    ExitHandlerChain = [] { ExitHandlerChain = nullptr; earlierRan = true; };
    IntervalTimerInit();
    EXPECT_EQ(TestTimerMode(), 2);
    CalibrateTimer();                   // as a run that reports its sort time does
    EXPECT_GE(TimerOverhead, 0);
    EXPECT_LT(TimerOverhead, 32767);
    ASSERT_EQ(ExitHandlerChain, TimerExitHandler);

    // Consecutive readings rise, and a pair taken back to back reads as no time.
    std::uint32_t a = ReadTimer(), b = ReadTimer();
    EXPECT_LT(b - a, 0x80000000u);
    CountedString text;
    FormatElapsed(a, a + static_cast<std::uint32_t>(TimerOverhead), text);
    EXPECT_EQ(Str(text), "0.000");

    while (ExitHandlerChain) ExitHandlerChain();
    EXPECT_TRUE(earlierRan);
    EXPECT_EQ(TestTimerMode(), 3);
    EXPECT_EQ(TimerModeList(), "2,3");
}

}  // namespace
