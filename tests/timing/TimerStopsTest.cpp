// tests/timing/TimerStopsTest.cpp - whole runs in forked children: whichever way the
// program stops, channel 0 went to mode 2 at start-up and is back in mode 3 at the end;
// a break during a debug pause ends the pause and the run at once.
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.hpp"
#include "driver/Driver.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosProcess.hpp"
#include "platform/Memory.hpp"
#include "platform/Ports.hpp"
#include "platform/Xms.hpp"

namespace {

ExitHandler KeptByRecorder;

// Joined before start-up, so it runs last: after the timer's own handler.
void TimerRecorder() {
    ExitHandlerChain = KeptByRecorder;
    std::string s = "modes=" + TimerModeList() + " now=" + std::to_string(TestTimerMode());
    unsigned w = 0;
    const std::uint16_t* waits = TestCrtWaits(w);
    s += " waits=";
    for (unsigned k = 0; k < w; ++k) {
        if (k) s += ',';
        s += std::to_string(waits[k]);
    }
    SendToParent(s);
}

// Runs the program on the arguments in the current folder, standard input empty,
// standard output and error on one pipe (the screen is standard error); what the child
// sends is the recorder's line. When breakAfter is given, a SIGINT goes to the child as
// soon as the screen shows it.
ChildEnd RunWhole(const std::vector<std::string>& args, const std::function<void()>& script,
                  const std::string& breakAfter = "") {
    ChildSetup setup;
    setup.input = ChildInput::Null;
    setup.captureScreen = true;
    setup.breakAfter = breakAfter;
    return RunForked([&] {
        FreshStandIns();
        KeptByRecorder = ExitHandlerChain;
        ExitHandlerChain = TimerRecorder;
        if (script) script();
        RunVurnMain(args);
    }, setup);
}

std::string ManyLines(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "line " + std::to_string((k * 7919) % n) + "\r\n";
    return s;
}

}  // namespace

TEST(TimerAtTheStop, EveryStopPutsChannel0BackInMode3) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        void (*script)();
        int code;
        const char* screen;
    };
    const Case cases[] = {
        {"normal end", {"IN.TXT", "OUT.TXT"}, nullptr, 0, "      Output file: OUT.TXT, 3 lines.\r\n"},
        {"normal end, no report", {"/N", "IN.TXT", "OUT.TXT"}, nullptr, 0, ""},
        {"no-sort request", {"/@-1=" + pw, "IN.TXT", "OUT.TXT"}, nullptr, 0, "Output file: OUT.TXT"},
        {"help screen", {"/H"}, nullptr, 0, "Switches for VURN"},
        {"invalid switch", {"/$"}, nullptr, 1, "Error: switch $ is not valid\r\n"},
        {"input missing", {"NONE.TXT"}, nullptr, 2, "Cannot open input file NONE.TXT 2\r\n"},
        {"output cannot be created", {"IN.TXT", "NODIR\\OUT.TXT"}, nullptr, 3, "Cannot create NODIR\\OUT.TXT 3\r\n"},
        {"output write fails", {"IN.TXT", "\\dev\\full"}, nullptr, 101, "Cannot write \\DEV\\FULL 101\r\n"},
        {"heap too small", {"/X-", "BIG.TXT"}, [] { TestSetHeapSize(40000); }, 203,
         "Unloading TSRs may recover enough memory for you to sort this file.\r\n"},
        {"fatal error while storing", {"IN.TXT", "OUT.TXT"}, [] { TestXmsFailNextMove(0xA3, 1); }, 255,
         "Fatal error:  Putstrxms 163\r\n"},
        {"break", {"IN.TXT", "OUT.TXT"}, [] { TestNoteBreak(); }, 255, "^C\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("timer");
        dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
        dir.Put("BIG.TXT", ManyLines(4000));
        ChildEnd r = RunWhole(c.args, c.script);
        EXPECT_EQ(r.code, c.code) << r.screen;
        EXPECT_NE(r.screen.find(c.screen), std::string::npos) << r.screen;
        EXPECT_EQ(r.sent, "modes=2,3 now=3 waits=");
    }
}

TEST(TimerAtTheStop, ABreakDuringADebugPauseEndsTheRunAtOnce) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    ScratchDir dir("timer");
    dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
    // A pause of a minute after the first trace line; the break comes during it.
    ChildEnd r = RunWhole({"/@60000=" + pw, "IN.TXT", "OUT.TXT"}, nullptr, "   SP 15344\r\n");
    EXPECT_EQ(r.code, 255) << r.screen;
    EXPECT_NE(r.screen.find("   SP 15344\r\n^C\r\n"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("   SP 15328"), std::string::npos) << "no call after the break";
    EXPECT_EQ(r.screen.find("Sort time"), std::string::npos) << r.screen;
    EXPECT_EQ(r.sent, "modes=2,3 now=3 waits=60000");
    // Not a measure of speed: the pause was cut short rather than sat out.
    EXPECT_LT(r.msFromBreakToEnd, 30000.0);
}
