// tests/sort/SortGuardTest.cpp - the ways a sort ends early: the stack guard, a failed
// move from extended memory and a break; each in a forked child that runs to the stop.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "SortSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Driver.hpp"
#include "driver/Options.hpp"
#include "platform/Crt.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "sort/SortRange.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

namespace {
const std::string StackMessage = "Fatal error:  Stack space critically low \r\n";

class SortGuardTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SetKeyOptions(1, false);
        FastMode = true;
        ParseCommandLine(Cs(""));
        CheckPassword(Cs(DebugPassword));
        AssignConsoleDevice(ConsoleText);
        RewriteFile(ConsoleText);
        TestSortReset();
    }
    void TearDown() override {
        ReleaseStore();
        FastMode = false;
        ParseCommandLine(Cs(""));
        CheckPassword(Cs(DebugPassword));
    }
    bool Xms() const { return GetParam(); }
    ChildRun Sort(const std::vector<std::string>& lines) {
        StoreLines(lines, Xms());
        return RunInChild([] { SortRange(0, LineCount); });
    }
};
}

TEST_P(SortGuardTest, StopsOnEntryToDepth911) {
    for (std::int32_t column : {1, 6}) {
        SCOPED_TRACE(column);
        SetKeyOptions(column, column == 6);
        ChildRun r = Sort(WorstCaseLines(912));
        EXPECT_EQ(r.code, 255);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.console, StackMessage);
        EXPECT_EQ(r.xmsHandlesInUse, 0u);
    }
}

TEST_P(SortGuardTest, DebugTraceShowsTheStackShrinkingToTheGuard) {
    ParseCommandLine(Cs("/@0=" + TestPassword()));
    CheckPassword(Cs(DebugPassword));
    ASSERT_TRUE(IsDebugMode());
    FastMode = false;
    TestCrtSetScreen(80, 25, 25);
    ChildRun r = Sort(WorstCaseLines(1000));
    EXPECT_EQ(r.code, 255);
    std::string want;
    std::string memleft = std::to_string(HeapFreeBytes());
    for (int d = 1; d <= 910; ++d)
        want += std::to_string(d % 256) + "   L " + std::to_string(d - 1) + ",   R 999   memleft " + memleft +
                "   SP " + std::to_string(16384 - 1024 - 16 * d) + "\r\n";
    want += StackMessage;
    EXPECT_EQ(r.console, want);
}

TEST_P(SortGuardTest, BreakIsTakenOnEntry) {
    std::vector<std::string> lines = {"c", "a", "b"};
    StoreLines(lines, Xms());
    ChildRun r = RunInChild([] {
        DosSetCtrlCHandler([] { StopProgram(255); });
        TestNoteBreak();
        SortRange(0, LineCount);
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(r.console, "^C\r\n");
}

TEST(SortGuard, FailedMoveStopsTheSort) {
    // The first move fetches the pivot's head, the second its whole image; later
    // failures hit the scans.
    for (unsigned after : {0u, 1u, 2u, 40u}) {
        SCOPED_TRACE(after);
        SetKeyOptions(1, false);
        FastMode = true;
        std::vector<std::string> lines;
        for (int k = 0; k < 50; ++k) lines.push_back("line " + std::to_string((k * 37) % 50));
        StoreLines(lines, true);
        ASSERT_NE(XmsHandle, 0);
        AssignConsoleDevice(ConsoleText);
        RewriteFile(ConsoleText);
        ChildRun r = RunInChild([after] {
            TestXmsFailNextMove(0xA3, after);
            SortRange(0, LineCount);
        });
        EXPECT_EQ(r.code, 255);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.console, "Fatal error:  Retstrxms 163\r\n");
        EXPECT_EQ(r.xmsHandlesInUse, 0u);
        ReleaseStore();
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SortGuardTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Xms" : "Conventional"; });
