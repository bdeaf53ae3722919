// tests/timing/TimerStopsTest.cpp - a whole run in a forked child: a break during a
// debug pause ends the pause and the run at once, and channel 0 is back in mode 3.
// (That every other stop puts it back is in the driver's table of stops.)
#include <gtest/gtest.h>
#include <string>
#include "TestSupport.hpp"

TEST(TimerAtTheStop, ABreakDuringADebugPauseEndsTheRunAtOnce) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    ScratchDir dir("timer");
    dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
    // A pause of a minute after the first trace line; the break comes during it.
    ChildSetup setup;
    setup.input = ChildInput::Null;
    setup.captureScreen = true;
    setup.breakAfter = "   SP 15344\r\n";
    setup.fresh = true;
    setup.probe = true;
    ChildRun r = RunForked([&] { RunVurnMain({"/@60000=" + pw, "IN.TXT", "OUT.TXT"}); }, setup);
    EXPECT_EQ(r.code, 255) << r.screen;
    EXPECT_NE(r.screen.find("   SP 15344\r\n^C\r\n"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("   SP 15328"), std::string::npos) << "no call after the break";
    EXPECT_EQ(r.screen.find("Sort time"), std::string::npos) << r.screen;
    EXPECT_EQ(r.stop.timerModes, "2,3");
    EXPECT_EQ(r.stop.timerMode, 3);
    EXPECT_EQ(r.stop.waits, "60000");
    // Not a measure of speed: the pause was cut short rather than sat out.
    EXPECT_LT(r.msFromBreakToEnd, 30000.0);
}
