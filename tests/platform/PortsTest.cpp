// tests/platform/PortsTest.cpp - the timer chip, interrupt controller and tick word
// as the interval timer programs and reads them.
#include <gtest/gtest.h>
#include <ctime>
#include "TestSupport.hpp"
#include "platform/Ports.hpp"

namespace {
struct Latch { std::uint16_t inverted, tick; std::uint8_t irr; };

// The reading steps in the program's order: select IRR, latch, read IRR, count, tick.
Latch ReadLatch() {
    DisableInterrupts();
    PortOut(0x20, 0x0A);
    PortOut(0x43, 0x00);
    std::uint8_t irr = PortIn(0x20);
    std::uint8_t lo = PortIn(0x40);
    std::uint8_t hi = PortIn(0x40);
    std::uint8_t mask = PortIn(0x21);
    PortOut(0x21, 0xFF);
    std::uint16_t tick = PeekWord(0x0040, 0x006C);
    PortOut(0x21, mask);
    EnableInterrupts();
    return {static_cast<std::uint16_t>(~(lo | hi << 8)), tick, irr};
}

std::uint32_t Reading(const Latch& l) { return static_cast<std::uint32_t>(l.tick) << 16 | l.inverted; }

std::uint32_t HostClocks() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long double s = t.tv_sec + t.tv_nsec / 1e9L;
    long double c = s * 1193181.667L;
    return static_cast<std::uint32_t>(static_cast<unsigned long long>(c) & 0xFFFFFFFFu);
}
}

TEST(Ports, LatchSamplesTheClockOnceForCountAndTick) {
    TestTimerReset();
    std::uint32_t before = HostClocks();
    Latch a = ReadLatch();
    std::uint32_t after = HostClocks();
    // The reading lies between the two host samples (modulo 2^32).
    EXPECT_LE(Reading(a) - before, after - before);
    EXPECT_EQ(a.irr & 1, 0);
    std::uint32_t last = Reading(a);
    for (int k = 0; k < 2000; ++k) {
        std::uint32_t r = Reading(ReadLatch());
        ASSERT_LT(r - last, 0x80000000u) << "reading went back";   // never decreases
        last = r;
    }
}

TEST(Ports, ScriptedLatchAndPendingInterrupt) {
    TestTimerReset();
    TestScriptLatch(0x00FF, 0x1234, true);
    Latch a = ReadLatch();
    EXPECT_EQ(a.inverted, 0x00FF);
    EXPECT_EQ(a.tick, 0x1234);
    EXPECT_EQ(a.irr & 1, 1);
    Latch b = ReadLatch();            // the script is used once
    EXPECT_EQ(b.irr & 1, 0);
    EXPECT_TRUE(TestInterruptsEnabled());
    PortOut(0x21, 0xB8);
    EXPECT_EQ(PortIn(0x21), 0xB8);
}

TEST(Ports, ModeSwitchesRecordedWhenTheReloadIsComplete) {
    TestTimerReset();
    EXPECT_EQ(TestTimerMode(), 3);
    PortOut(0x43, 0x34);
    EXPECT_EQ(TestTimerMode(), 3);    // the control word alone does not switch yet
    PortOut(0x40, 0x00);
    PortOut(0x40, 0x00);
    EXPECT_EQ(TestTimerMode(), 2);
    PortOut(0x43, 0x36);
    PortOut(0x40, 0x00);
    PortOut(0x40, 0x00);
    EXPECT_EQ(TestTimerMode(), 3);
    EXPECT_EQ(TimerModeList(), "2,3");
    ReadLatch();                      // a latch between does not count as a switch
    EXPECT_EQ(TimerModeList(), "2,3");
}
