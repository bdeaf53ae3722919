// tests/driver/DriverTest.cpp - whole runs in forked children: every stop path runs
// the exit handlers newest first and once, leaves the timer back in mode 3 and the XMS
// block freed; the fatal-error line; the sort decision and the progress field; a
// failing stop never puts a half-written file in place of its input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "DriverSupport.hpp"
#include "ChildHost.hpp"
#include "TestSupport.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Driver.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/Memory.hpp"
#include "platform/Ports.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "sort/SortRange.hpp"
#include "sort/SortThreads.hpp"
#include "timing/IntervalTimer.hpp"

namespace {


std::string ManyLines(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "line " + std::to_string((k * 7919) % n) + "\r\n";
    return s;
}

bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

struct StopCase {
    const char* name;
    std::vector<std::string> args;
    void (*script)();              // stand-in scripting before the run; may be null
    int code;
    const char* screen;            // a text the screen must show
};

// Whichever way the program stops, every handler runs once, the timer went to mode 2
// at start-up and is back in mode 3, and the XMS block is freed.
TEST(StopProgram, EveryStopPathRunsTheHandlersNewestFirstOnce) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    const StopCase cases[] = {
        {"normal end", {"IN.TXT", "OUT.TXT"}, nullptr, 0, "      Output file: OUT.TXT, 3 lines.\r\n"},
        {"normal end, no report", {"/N", "IN.TXT", "OUT.TXT"}, nullptr, 0, ""},
        {"no-sort request", {"/@-1=" + pw, "IN.TXT", "OUT.TXT"}, nullptr, 0, "Output file: OUT.TXT"},
        {"help screen", {"/?", "IN.TXT"}, nullptr, 0, "Switches for VURN 1.1\r\n"},
        {"help screen, /H", {"/H"}, nullptr, 0, "Switches for VURN"},
        {"invalid switch", {"/F$"}, nullptr, 1, "Error: switch $ is not valid\r\n"},
        {"tail too long", {std::string(128, 'a')}, nullptr, 1,
         "Error: command line longer than 127 characters\r\n"},
        {"input missing", {"NONE.TXT"}, nullptr, 2, "Cannot open input file NONE.TXT 2\r\n"},
        {"output cannot be created", {"IN.TXT", "NODIR\\OUT.TXT"}, nullptr, 3, "Cannot create NODIR\\OUT.TXT 3\r\n"},
#ifndef _WIN32   // a device that is always full: Linux's /dev/full; Windows has none
        {"output write fails", {"IN.TXT", "\\dev\\full"}, nullptr, 101, "Cannot write \\DEV\\FULL 101\r\n"},
#endif
        {"heap too small", {"/X-", "BIG.TXT"}, [] { TestSetHeapSize(40000); }, 203,
         "Unloading TSRs may recover enough memory for you to sort this file.\r\n"},
        {"fatal error at set-up", {"IN.TXT", "OUT.TXT"}, [] { TestXmsFailNextAllocate(0xA0); }, 255,
         "Fatal error:  XMS Error 160\r\n"},
        {"fatal error while storing", {"IN.TXT", "OUT.TXT"}, [] { TestXmsFailNextMove(0xA3, 1); }, 255,
         "Fatal error:  Putstrxms 163\r\n"},
        {"break", {"IN.TXT", "OUT.TXT"}, [] { TestNoteBreak(); }, 255, "^C\r\n"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
        dir.Put("BIG.TXT", ManyLines(4000));
        ChildRun r = RunProgram(c.args, "", [&] {
            JoinRecordingHandlers();
            if (c.script) c.script();
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(Contains(r.screen, c.screen)) << r.screen;
        ExpectCleanStop(r);
        EXPECT_EQ(r.stop.timerModes, "2,3");
        EXPECT_EQ(r.stop.waits, "");
        if (std::string(c.name) == "normal end") {
            EXPECT_EQ(dir.Get("OUT.TXT"), "apple\r\nfig\r\npear\r\n");
        }
    }
}

TEST(StopProgram, AHandlerThatStopsAgainLeavesTheRestToRunOnce) {
    static ExitHandler kept;
    struct Case { void (*last)(); int code; const char* screen; };
    const Case cases[] = {
        {[] { ExitHandlerChain = kept; Note("D"); StopProgram(9); }, 9, ""},
        {[] { ExitHandlerChain = kept; Note("D"); FatalError("in a handler"); }, 255,
         "Fatal error:  in a handler\r\n"},
    };
    for (const Case& c : cases) {
        ChildRun r = RunChild([&] {
            AttachConsole(ConsoleText);
            RewriteFile(ConsoleText);
            JoinRecordingHandlers();
            kept = ExitHandlerChain;
            ExitHandlerChain = c.last;
            StopProgram(3);
        });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.screen, c.screen);
        ExpectCleanStop(r, std::string("D\n") + Recorded);
    }
}

TEST(FatalError, WritesItsOneLineEvenWithACodePending) {
    ChildRun r = RunChild([] {
        AttachConsole(ConsoleText);
        RewriteFile(ConsoleText);
        WriteStr(InputText, "x");   // not open for output: a code is pending
        JoinRecordingHandlers();
        FatalError("Stack space critically low ");
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.screen, "Fatal error:  Stack space critically low \r\n");
    ExpectCleanStop(r);
}

TEST(FatalError, ReachesTheScreenBeforeTheOptionsAreSetUp) {
    ChildRun r = RunChild([] {
        CountedString m = Cs("XMS Error 162");
        FatalError(m);
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.screen, "Fatal error:  XMS Error 162\r\n");
}

TEST(StopProgram, AnEndThatCouldNotWriteItsLastOutputIsNoSuccess) {
    // The help screen goes to standard output, which here is a disk file, a full
    // device or a pipe whose reader went away; the screen is standard error.
    struct Case { const char* name; const char* out; void (*script)(); int code; const char* screen; };
    const Case cases[] = {
        {"written", "file", nullptr, 0, ""},
        {"full device", "/dev/full", nullptr, 101, "Cannot write stdio 101\r\n"},
        {"write fault", "file", [] { TestFailNextWrite(29); }, 29, "Cannot write stdio 29\r\n"},
        {"reader gone", "pipe", nullptr, 101, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ChildRun r = RunChild([&] {
            int fd = -1;
            if (std::string(c.out) == "pipe") {
                int p[2];
                if (!OpenPipe(p)) _exit(10);
                close(p[0]);
                fd = p[1];
            } else {
                fd = open(std::string(c.out) == "file" ? "HELP.TXT" : c.out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            }
            if (fd < 0 || dup2(fd, 1) < 0) _exit(11);
            std::vector<char*> argv = {strdup("vurn"), strdup("/?"), nullptr};
            JoinRecordingHandlers();
            if (c.script) c.script();
            VurnMain(2, argv.data());
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.screen, c.screen);
        ExpectCleanStop(r);
        if (c.code == 0) {
            EXPECT_EQ(dir.Get("HELP.TXT").rfind("\r\nSwitches for VURN ", 0), 0u);
        }
    }
}

TEST(StopProgram, AFailedRunKeepsTheInputItWasRewriting) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    ScratchDir dir;
    const std::string original = "pear\r\napple\r\nfig\r\n";
    dir.Put("IN.TXT", original);
    // The sort is skipped, so the moves are three stores, then two per line written:
    // the second line's fetch fails while the output is under way.
    ChildRun r = RunProgram({"/@-1=" + pw, "IN.TXT", "IN.TXT"}, "", [] {
        JoinRecordingHandlers();
        TestXmsFailNextMove(0xA3, 5);
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_TRUE(Contains(r.screen, "Fatal error:  Retstrxms 163\r\n")) << r.screen;
    ExpectCleanStop(r);
    EXPECT_EQ(dir.Get("IN.TXT"), original);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"IN.TXT"});

    // The same run that ends well replaces the file with its sorted lines.
    ChildRun ok = RunProgram({"IN.TXT", "IN.TXT"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(dir.Get("IN.TXT"), "apple\r\nfig\r\npear\r\n");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"IN.TXT"});
}

TEST(StopProgram, ASortedFileWhoseNewFileStaysNamesIt) {
    // The copy-back went well, but the folder lets no entry go (chattr +a).
    ScratchDir dir;
    dir.Put("IN.TXT", "pear\r\napple\r\n");
    ASSERT_TRUE(HardLink("IN.TXT", "H.TXT"));
    ChildRun r = RunProgram({"/N", "IN.TXT", "IN.TXT"}, "", [] { TestFailNextRemove(); });
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> entries = dir.Entries();
    ASSERT_EQ(entries.size(), 3u);
    const std::string left = entries[0];          // ".vurn-..." sorts first
    EXPECT_EQ(left.rfind(".vurn-", 0), 0u);
    const std::string kept = (std::filesystem::canonical(dir.path) / left).make_preferred().string();
    EXPECT_EQ(r.screen, "Sorted copy left in " + kept + "\r\n");
    for (const char* name : {"IN.TXT", "H.TXT"}) EXPECT_EQ(dir.Get(name), "apple\r\npear\r\n") << name;
    EXPECT_EQ(dir.Get(left), "apple\r\npear\r\n");
}

// Noted at the stop: how deep the sort went, which screen cells were written
// directly (count, columns, rows, all blank) and the sort time text.
void JoinProbe() {
    static ExitHandler kept;
    kept = ExitHandlerChain;
    ExitHandlerChain = [] {
        ExitHandlerChain = kept;
        std::uint16_t w = 0, h = 0;
        const CrtCell* cells = TestCrtCells(w, h);
        int count = 0, first = -1, last = -1, row = -1;
        bool oneRow = true, blank = true;
        for (int i = 0; i < w * h; ++i) {
            if (!cells[i].Written) continue;
            ++count;
            int col = i % w + 1;
            if (first < 0 || col < first) first = col;
            if (col > last) last = col;
            if (row >= 0 && row != i / w) oneRow = false;
            row = i / w;
            if (cells[i].Ch != ' ') blank = false;
        }
        std::string s = "depth=" + std::to_string(TestSortMaxDepth()) + " cells=" + std::to_string(count);
        if (count > 0)
            s += " cols=" + std::to_string(first) + "-" + std::to_string(last) + (oneRow ? " one row" : " rows") +
                 (blank ? " blank" : " marked");
        s += " time=" + std::string(SortTimeText.Text, SortTimeText.Len);
        Note(s);
    };
}

TEST(MainFlow, SortDecisionProgressFieldAndTiming) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        const char* output;
        const char* probe;         // the note, the time left out when it is measured
    };
    const Case cases[] = {
        {"empty input: no sort, field blanked", {"/N", "IN.TXT"}, "", "", "depth=0 cells=15 cols=1-15 one row blank time="},
        {"one line: one call", {"/N", "IN.TXT"}, "x\r\n", "x\r\n", "depth=1 cells=15 cols=1-15 one row blank time="},
        {"fast mode: field untouched", {"/N", "/F", "IN.TXT"}, "b\r\na\r\n", "a\r\nb\r\n", "depth=1 cells=0 time="},
        {"no-sort request", {"/N", "/@-1=" + pw, "IN.TXT"}, "b\r\nc\r\na\r\n", "b\r\nc\r\na\r\n",
         "depth=0 cells=15 cols=1-15 one row blank time="},
        {"no-sort request, descending", {"/N", "/D", "/@-1=" + pw, "IN.TXT"}, "b\r\nc\r\na\r\n", "a\r\nc\r\nb\r\n",
         "depth=0 cells=15 cols=1-15 one row blank time="},
        {"no-sort request, fast mode", {"/N", "/F", "/@-1=" + pw, "IN.TXT"}, "b\r\na\r\n", "b\r\na\r\n",
         "depth=0 cells=0 time="},
        {"no-sort request, wrong password", {"/N", "/@-1=" + pw + "x", "IN.TXT"}, "b\r\nc\r\na\r\n",
         "a\r\nb\r\nc\r\n", "depth=2 cells=15 cols=1-15 one row blank time="},
        {"statistics on: the time is measured", {"/F", "IN.TXT", "OUT.TXT"}, "b\r\na\r\n", nullptr,
         "depth=1 cells=0 time=*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.Put("IN.TXT", c.input);
        ChildRun r = RunProgram(c.args, "", [] {
            JoinProbe();
            TestSortReset();
        });
        EXPECT_EQ(r.code, 0) << r.screen;
        if (c.output) {
            EXPECT_EQ(r.screen, c.output);
        }
        std::string want = c.probe, got = r.notes;
        if (!want.empty() && want.back() == '*') {
            // A measured time: digits, a point and three decimals.
            want.pop_back();
            ASSERT_EQ(got.compare(0, want.size(), want), 0) << got;
            std::string t = got.substr(want.size());
            ASSERT_FALSE(t.empty());
            t.pop_back();
            std::size_t dot = t.find('.');
            ASSERT_NE(dot, std::string::npos) << t;
            EXPECT_GE(dot, 1u);
            EXPECT_EQ(t.size() - dot, 4u) << t;
            EXPECT_LE(t.size(), 15u);
        } else {
            EXPECT_EQ(got, want + "\n");
        }
    }
}

}  // namespace
