// tests/sort/SortGuardTest.cpp - the ways a sort ends early: the stack guard, a failed
// move from extended memory and a break; each in a forked child that runs to the stop.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "SortSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosProcess.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "sort/SortRange.hpp"
#include "sort/SortThreads.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

namespace {
const std::string StackMessage = "Fatal error:  Stack space critically low \r\n";

class SortGuardTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        SetKeyOptions(1, false);
        FastMode = true;
        DebugMode = false;
        AssignConsoleDevice(ConsoleText);
        RewriteFile(ConsoleText);
        TestSortReset();
    }
    void TearDown() override {
        ReleaseStore();
        FastMode = false;
        DebugMode = false;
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
        EXPECT_EQ(r.stop.console, StackMessage);
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}

TEST_P(SortGuardTest, DebugTraceShowsTheStackShrinkingToTheGuard) {
    DebugMode = true;
    StepSpeed = 0;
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
    EXPECT_EQ(r.stop.console, want);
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
    EXPECT_EQ(r.stop.console, "^C\r\n");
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
        EXPECT_EQ(r.stop.console, "Fatal error:  Retstrxms 163\r\n");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        ReleaseStore();
    }
}

// A fetch from the arena moves the image's start (StartMoveBytes, far from the block's
// end), then, when the image is longer, exactly the even image once more; a fetch of a
// heap string copies the string. Nothing past the longer of the two moves changes in
// the buffer, and the number of moves is shown by a move failure armed just after that
// many good moves.
TEST(FetchLine, MovesTheStartThenALongerEvenImage) {
    struct { int len; unsigned moves; } cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 1}, {80, 1}, {StartMoveBytes - 2, 1}, {StartMoveBytes - 1, 1},
        {StartMoveBytes, 2}, {253, 2}, {254, 2}, {255, 2},
    };
    FastMode = true;
    SetKeyOptions(1, false);
    AssignConsoleDevice(ConsoleText);
    RewriteFile(ConsoleText);
    for (const auto& c : cases) {
        std::string line;
        for (int k = 0; k < c.len; ++k) line.push_back(static_cast<char>('A' + k % 26));
        for (bool xms : {false, true}) {
            SCOPED_TRACE(testing::Message() << "length " << c.len << (xms ? " xms" : " conventional"));
            StoreLines({"before", line, "after"}, xms);
            ASSERT_EQ(XmsHandle != 0, xms);
            std::memset(&LeftKey, 0x5A, sizeof LeftKey);
            FetchLine(1, LeftKey);
            EXPECT_EQ(Str(LeftKey), line);
            // The image ends on an even size, the first move after StartMoveBytes; a heap
            // string ends with its last character.
            unsigned image = (static_cast<unsigned>(c.len) + 2u) & ~1u;
            unsigned end = xms ? std::max<unsigned>(image, StartMoveBytes) : static_cast<unsigned>(c.len) + 1u;
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&LeftKey);
            for (unsigned b = end; b < sizeof LeftKey; ++b) ASSERT_EQ(bytes[b], 0x5A) << "byte " << b;
            if (xms) {
                for (unsigned after : {c.moves - 1, c.moves}) {
                    ChildRun r = RunInChild([after] {
                        TestXmsFailNextMove(0xA3, after);
                        FetchLine(1, LeftKey);
                    });
                    bool fails = after < c.moves;
                    EXPECT_EQ(r.code, fails ? 255 : 0) << "after " << after;
                    EXPECT_EQ(r.stop.console, fails ? "Fatal error:  Retstrxms 163\r\n" : "") << "after " << after;
                }
            }
            ReleaseStore();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, SortGuardTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Xms" : "Conventional"; });

// A run whose deep path lies in a part another thread may take: small sorted keys,
// the pivot in the middle, then a worst case above it. The first partition moves
// nothing, so the upper part keeps its worst-case order and reaches the guard.
namespace {
std::vector<std::string> GuardInUpperPart(int half) {
    std::vector<std::string> lines;
    char text[16];
    for (int k = 0; k < half; ++k) {
        std::snprintf(text, sizeof text, "a%06d", k);
        lines.push_back(text);
    }
    lines.push_back("m");
    for (const std::string& s : WorstCaseLines(half)) lines.push_back("z" + s);
    return lines;
}
}

TEST_P(SortGuardTest, GuardOnAnyThreadStopsOnceAsOneThreadWould) {
    std::vector<std::string> lines = GuardInUpperPart(5000);
    for (unsigned threads : {1u, 2u, 4u, 4u, 4u}) {
        SCOPED_TRACE(threads);
        TestSortThreads(threads);
        ChildRun r = Sort(lines);
        EXPECT_EQ(r.code, 255);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.stop.console, StackMessage);
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
    // Below the guard the same input sorts.
    lines = GuardInUpperPart(900);
    TestSortThreads(4);
    ChildRun r = Sort(lines);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.returned);
    TestSortThreads(0);
}

TEST_P(SortGuardTest, BreakOnAnyThreadIsTakenOnce) {
    std::mt19937 rng(9);
    std::vector<std::string> lines = RandomLines(rng, 40000, 30);
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        TestSortThreads(threads);
        StoreLines(lines, Xms());
        ChildRun r = RunInChild([] {
            DosSetCtrlCHandler([] { StopProgram(255); });
            // The break arrives as a helper takes a part to sort (a sort whose parts
            // all stayed on the calling thread is run again).
            TestSortOnHelperTask([] { TestNoteBreak(); });
            for (;;) SortRange(0, LineCount);
        });
        EXPECT_EQ(r.code, 255);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.stop.console, "^C\r\n");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
    TestSortThreads(0);
}

// A move that fails on a helper stops the run once, from the calling thread, with the
// message of the one-thread sort.
TEST(SortGuard, FailedMoveOnAHelperStopsOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the XMS stand-in's scripted failure is armed and read without a lock";
#endif
    SetKeyOptions(1, false);
    FastMode = true;
    std::mt19937 rng(13);
    std::vector<std::string> lines = RandomLines(rng, 40000, 30);
    AssignConsoleDevice(ConsoleText);
    RewriteFile(ConsoleText);
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        TestSortThreads(threads);
        StoreLines(lines, true);
        ChildRun r = RunInChild([] {
            TestSortOnHelperTask([] { TestXmsFailNextMove(0xA3, 0); });
            for (;;) SortRange(0, LineCount);
        });
        EXPECT_EQ(r.code, 255);
        EXPECT_FALSE(r.returned);
        EXPECT_EQ(r.stop.console, "Fatal error:  Retstrxms 163\r\n");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        ReleaseStore();
    }
    TestSortThreads(0);
}
