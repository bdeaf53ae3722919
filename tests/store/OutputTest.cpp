// tests/store/OutputTest.cpp - the output walk in both storage modes and both
// directions, across the block boundary, and the write failures it reports.
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include "StoreFixture.hpp"
#include "ChildHost.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/Stop.hpp"
#include "driver/Options.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HelperThread.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/Output.hpp"
#include "store/XmsStore.hpp"

namespace {

using OutputTest = StoreTest;

void StartMode(bool xms) {
    StartMachine(xms ? Machine{256u << 10, 1024} : Machine{1u << 20, 0});
    ArenaSetup();
}

// Loads IN.TXT into the index of the started machine as the driver would before
// writing: LineCount lowered to the last line number.
void LoadStarted(const std::string& output, bool createOutput = true) {
    OpenStreams("IN.TXT", output, createOutput);
    if (XmsHandle != 0)
        LoadLinesXms();
    else
        LoadLinesConventional();
    CloseFile(InputText);
    --LineCount;
}

void LoadForOutput(bool xms, const std::string& output, bool createOutput = true) {
    StartMode(xms);
    LoadStarted(output, createOutput);
}

std::vector<std::string> Numbered(int n) {
    std::vector<std::string> lines;
    for (int k = 0; k < n; ++k) lines.push_back("line " + std::to_string(k));
    return lines;
}

}  // namespace

TEST_F(OutputTest, WalksBothWaysInBothModes) {
    struct Case { const char* what; std::vector<std::string> lines; };
    const Case cases[] = {
        {"one line", {"only"}},
        {"three lines", {"c", "", "a"}},
        {"8192 lines: one full block", Numbered(8192)},
        {"8193 lines: across the block boundary", Numbered(8193)},
        {"a 255-character line", {std::string(255, 'z'), "y"}},
        // Enough lines for helpers to fetch ahead, round the ring more than once.
        {"40000 lines: fetched ahead", Numbered(40000)},
        // Longer lines: the ring holds fewer chunks, each reused many times.
        {"17000 longer lines: fetched ahead", [] {
             std::vector<std::string> lines = Numbered(17000);
             for (std::string& l : lines) l.insert(0, 32, static_cast<char>('a' + l.size() % 26));
             return lines;
         }()},
    };
    for (bool xms : {false, true}) {
        for (bool down : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (xms ? ", XMS" : "") + (down ? ", /D" : ""));
                Put("IN.TXT", DosLines(c.lines));
                LoadForOutput(xms, "OUT.TXT");
                ASSERT_EQ(XmsHandle != 0, xms);
                Descending = down;
                WriteSortedLines();
                EXPECT_EQ(IoResult(), 0);
                std::vector<std::string> want = c.lines;
                if (down) std::reverse(want.begin(), want.end());
                EXPECT_EQ(Get("OUT.TXT"), DosLines(want));
                EXPECT_EQ(OutputText.Mode, TextClosed);
                ExitHandlerChain = nullptr;
            }
        }
    }
}

// Helpers the host will not start: the walk fetches ahead with those it got, or
// writes line by line without any, the same bytes either way.
TEST_F(OutputTest, FewerHelpersWriteTheSameBytes) {
    const std::vector<std::string> lines = Numbered(40000);
    for (int given : {0, 1, 2}) {
        for (bool xms : {false, true}) {
            for (bool down : {false, true}) {
                SCOPED_TRACE(testing::Message() << given << " helpers" << (xms ? ", XMS" : "") << (down ? ", /D" : ""));
                Put("IN.TXT", DosLines(lines));
                LoadForOutput(xms, "OUT.TXT");
                Descending = down;
                TestRefuseHelperThreads(given);
                unsigned before = TestHelpersStarted();
                WriteSortedLines();
                unsigned started = TestHelpersStarted() - before;
                TestRefuseHelperThreads(-1);
                EXPECT_EQ(IoResult(), 0);
                EXPECT_LE(started, static_cast<unsigned>(given));
                std::vector<std::string> want = lines;
                if (down) std::reverse(want.begin(), want.end());
                EXPECT_EQ(Get("OUT.TXT"), DosLines(want));
                ExitHandlerChain = nullptr;
            }
        }
    }
}

TEST_F(OutputTest, NoLineCreatesAnEmptyOutput) {
    for (bool down : {false, true}) {
        Put("IN.TXT", "");
        LoadForOutput(false, "OUT.TXT");
        ASSERT_EQ(LineCount, -1);
        Descending = down;
        WriteSortedLines();
        EXPECT_TRUE(Exists("OUT.TXT"));
        EXPECT_EQ(Get("OUT.TXT"), "");
        EXPECT_EQ(OutputText.Mode, TextClosed);
        ExitHandlerChain = nullptr;
    }
}

TEST_F(OutputTest, WritesLinesAsStoredTrimmed) {
    for (bool xms : {false, true}) {
        Put("IN.TXT", DosLines({"  b  ", "\ta", "", " "}));
        StartMode(xms);
        TrimWhitespace = true;
        LoadStarted("OUT.TXT");
        WriteSortedLines();
        EXPECT_EQ(Get("OUT.TXT"), DosLines({"b", "a", ""}));
        ExitHandlerChain = nullptr;
    }
}

TEST_F(OutputTest, WriteFailureNamesTheOutputAndStopsWithItsCode) {
    struct Case { const char* what; std::uint16_t code; int lines; const char* output; const char* shown; };
    const Case cases[] = {
        // A few lines fail only when the close writes the buffer out; many fail on the way.
        {"full disk at the close", DosDiskFull, 3, "OUT.TXT", "OUT.TXT"},
        {"full disk on the way", DosDiskFull, 5000, "OUT.TXT", "OUT.TXT"},
        {"I/O error", DosWriteFault, 5000, "OUT.TXT", "OUT.TXT"},
        {"standard output", DosWriteFault, 3, "", "stdio"},
    };
    for (bool xms : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (xms ? ", XMS" : ""));
            Put("IN.TXT", DosLines(Numbered(c.lines)));
            ChildRun r = RunInChild([&] {
                LoadForOutput(xms, c.output);
                if (*c.output == 0) {
                    AssignFile(OutputText, OutputName);   // standard output, handle 1
                    RewriteFile(OutputText);
                }
                TestFailNextWrite(c.code);
                WriteSortedLines();
                Note("returned");
            });
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.stop.console, "Cannot write " + std::string(c.shown) + " " +
                                     std::to_string(c.code) + "\r\n");
            EXPECT_EQ(r.notes, "");
            EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        }
    }
}

TEST_F(OutputTest, ClosedPipeStopsQuietly) {
    Put("IN.TXT", DosLines(Numbered(5000)));
    ChildRun r = RunInChild([] {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);   // as the program's start-up sets it
#endif
        int fds[2];
        if (!OpenPipe(fds)) return;
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        LoadForOutput(true, "");
        AssignFile(OutputText, OutputName);
        RewriteFile(OutputText);
        WriteSortedLines();
        Note("returned");
    });
    EXPECT_EQ(r.code, 101);
    EXPECT_EQ(r.stop.console, "");
    EXPECT_EQ(r.notes, "");
    ASSERT_TRUE(r.stop.ran);
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}

TEST_F(OutputTest, BadRefInXmsModeIsFatal) {
    Put("IN.TXT", DosLines({"a", "b"}));
    ChildRun r = RunInChild([] {
        LoadForOutput(true, "OUT.TXT");
        SetEntry(EntryCell(1), 0);
        WriteSortedLines();
        Note("returned");
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.stop.console.find("XMS Pointer error 0"), std::string::npos) << r.stop.console;
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}

// Without helpers the heads of a group of lines are fetched before their images: a
// line whose fetch fails, anywhere in a group, is still answered only when the walk
// reaches it, every line before it written.
TEST_F(OutputTest, FailedFetchInAGroupWritesTheLinesBeforeIt) {
    const std::vector<std::string> lines = Numbered(40);
    for (bool down : {false, true}) {
        for (int bad : {0, 15, 16, 21, 39}) {
            SCOPED_TRACE(testing::Message() << (down ? "/D " : "up ") << bad);
            Put("IN.TXT", DosLines(lines));
            ChildRun r = RunInChild([&] {
                LoadForOutput(true, "OUT.TXT");
                Descending = down;
                SetEntry(EntryCell(bad), 0);
                WriteSortedLines();
                Note("returned");
            });
            EXPECT_EQ(r.code, 255);
            EXPECT_EQ(r.stop.console, "Fatal error:  XMS Pointer error 0\r\n");
            EXPECT_EQ(r.notes, "");
            std::vector<std::string> before;
            if (down) {
                for (int k = 39; k > bad; --k) before.push_back(lines[k]);
            } else {
                before.assign(lines.begin(), lines.begin() + bad);
            }
            EXPECT_EQ(Get("OUT.TXT"), DosLines(before));
        }
    }
    // A failed image move after the heads of its group were fetched: lines longer than
    // the first move takes, so that each needs its second.
    std::vector<std::string> longer = lines;
    for (std::string& line : longer) line.resize(StartMoveBytes + 20, '.');
    Put("IN.TXT", DosLines(longer));
    ChildRun r = RunInChild([&] {
        LoadForOutput(true, "OUT.TXT");
        TestXmsFailNextMove(0xA3, 16 + 3);   // the heads of the first group, then 3 images
        WriteSortedLines();
        Note("returned");
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.stop.console, "Fatal error:  Retstrxms 163\r\n");
    EXPECT_EQ(Get("OUT.TXT"), DosLines({longer[0], longer[1], longer[2]}));
}

// A fetch that fails while helpers fetch ahead: the lines before it are written, in
// order, and the run stops as Retstrxms stops it, the helpers ended before the block
// is freed.
TEST_F(OutputTest, FailedFetchAheadWritesTheLinesBeforeIt) {
    const int lines = 40000;
    const std::string want = DosLines(Numbered(lines));
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "/D" : "up");
        Put("IN.TXT", DosLines(Numbered(lines)));
        ChildRun r = RunInChild([&] {
            LoadForOutput(true, "OUT.TXT");
            Descending = down;
            // The stores are done: fail one fetch some way into the walk.
            TestXmsFailNextMove(0xA3, 2 * lines / 3);
            WriteSortedLines();
            Note("returned");
        });
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.stop.console, "Fatal error:  Retstrxms 163\r\n");
        EXPECT_EQ(r.notes, "");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        std::string got = Get("OUT.TXT");
        std::string full = down ? DosLines([&] { auto v = Numbered(lines); std::reverse(v.begin(), v.end()); return v; }()) : want;
        ASSERT_LT(got.size(), full.size());
        EXPECT_EQ(full.substr(0, got.size()), got);
        EXPECT_TRUE(got.empty() || got.substr(got.size() - 2) == "\r\n");
    }
}

// A large output goes to the host in pieces of several buffers. A fetch that fails in
// its walk still finds every line before it written, and a write of those lines that
// fails (one the buffer's own writes would have made before the fetch) is reported in
// its place, as it would be had each full buffer been written at once.
TEST_F(OutputTest, LargeOutputInLargePiecesStopsAsWithItsBuffer) {
    const int lines = 40000, bad = 30000;
    std::vector<std::string> all = Numbered(lines);
    for (std::string& line : all) line.resize(40, '.');
    const std::string before = DosLines(std::vector<std::string>(all.begin(), all.begin() + bad));
    ASSERT_GT(before.size(), 2u * LargePieceBytes);
    Put("IN.TXT", DosLines(all));
    // Each case writes a file of its own: a child started for a later case runs the
    // earlier cases' checks again, and they must find the files those cases left.
    for (bool writeFails : {false, true}) {
        SCOPED_TRACE(writeFails ? "the write of the lines before it fails" : "only the fetch fails");
        const unsigned goodWrites = static_cast<unsigned>(before.size() / LargePieceBytes);
        const std::string out = writeFails ? "FAILED.TXT" : "STOPPED.TXT";
        ChildRun r = RunInChild([&] {
            TestRefuseHelperThreads(0);          // one line at a time: the failed line is known
            StartMachine(Machine{256u << 10, 4096});
            ArenaSetup();
            LoadStarted(out);
            SetEntry(EntryCell(bad), 0);
            if (writeFails) TestFailWriteAfter(DosDiskFull, goodWrites);
            WriteSortedLines();
            Note("returned");
        });
        EXPECT_EQ(r.notes, "");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        if (writeFails) {
            EXPECT_EQ(r.code, DosDiskFull);
            EXPECT_EQ(r.stop.console.rfind("Cannot write " + out, 0), 0u) << r.stop.console;
            const std::string written = before.substr(0, goodWrites * LargePieceBytes);
            EXPECT_EQ(Get(out).substr(0, written.size()), written);
        } else {
            EXPECT_EQ(r.code, 255);
            EXPECT_EQ(r.stop.console, "Fatal error:  XMS Pointer error 0\r\n");
            EXPECT_EQ(Get(out), before);
        }
    }
    // With helpers each chunk of lines goes out in one write, whole buffers of it
    // straight from the chunk: every byte in its place, in both storage modes.
    for (bool xms : {false, true}) {
        SCOPED_TRACE(xms ? "fetched ahead from the arena" : "fetched ahead from the heap");
        const std::string out = xms ? "ARENA.TXT" : "HEAP.TXT";
        ChildRun r = RunInChild([&] {
            StartMachine(xms ? Machine{256u << 10, 4096} : Machine{4u << 20, 0});
            ArenaSetup();
            LoadStarted(out);
            WriteSortedLines();
            CloseFile(OutputText);
            Note(IoResult() == 0 ? "written" : "failed");
        });
        EXPECT_EQ(r.notes, "written\n");
        EXPECT_EQ(Get(out), DosLines(all));
    }
}

TEST_F(OutputTest, FailedCopyBackNamesTheKeptFile) {
    const std::string data = DosLines({"b", "a"});
    Put("IN.TXT", data);
    // A second name: the rewrite copies back.
    ASSERT_TRUE(HardLink("IN.TXT", "LINK.TXT"));
    ChildRun r = RunInChild([] {
        LoadForOutput(false, "IN.TXT", false);
        OutputText.Replace = true;              // as the opening sets it for one file
        RewriteFile(OutputText);
        Descending = true;
        TestFailNextCopyBack(DosWriteFault);
        WriteSortedLines();
        Note("returned");
    });
    EXPECT_EQ(r.code, DosWriteFault);
    EXPECT_EQ(r.notes, "");
    const std::string head = "Cannot write IN.TXT 29\r\nSorted lines kept in ";
    ASSERT_EQ(r.stop.console.substr(0, head.size()), head) << r.stop.console;
    std::string kept = r.stop.console.substr(head.size());
    ASSERT_GE(kept.size(), 2u);
    kept.resize(kept.size() - 2);               // the line end
    EXPECT_EQ(Get(kept), DosLines({"a", "b"}));
    EXPECT_EQ(Get("IN.TXT"), data);
    EXPECT_EQ(Get("LINK.TXT"), data);
}

// Every stop during the walk onto the input file itself leaves that file as it was,
// under each of its names, and removes the new file.
TEST_F(OutputTest, StopWhileWritingOntoTheInputKeepsTheOriginal) {
    struct Case { const char* what; bool xms; bool hardLink; int code; int lines; };
    const Case cases[] = {
        {"break", false, false, 255, 5000},
        {"break, hard link", false, true, 255, 5000},
        {"write failure", false, false, DosDiskFull, 5000},
        {"write failure, hard link", true, true, DosWriteFault, 5000},
        {"fatal error in the walk", true, false, 255, 5000},
        {"break", true, false, 255, 40000},
        {"write failure", true, false, DosDiskFull, 40000},
        {"fatal error in the walk", true, false, 255, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.lines) + " lines");
        const std::string data = DosLines(Numbered(c.lines));
        std::remove("LINK.TXT");
        Put("IN.TXT", data);
        if (c.hardLink) {
            ASSERT_TRUE(HardLink("IN.TXT", "LINK.TXT"));
        }
        std::string what = c.what;
        ChildRun r = RunInChild([&] {
            LoadForOutput(c.xms, "IN.TXT", false);
            DosSetCtrlCHandler([] { StopProgram(255); });
            OutputText.Replace = true;          // as the opening sets it for one file
            RewriteFile(OutputText);
            if (IoResult() != 0) return;
            Descending = true;
            if (what.rfind("break", 0) == 0) {
                TestNoteBreak();
            } else if (what == "fatal error in the walk") {
                SetEntry(EntryCell(100), 0);
            } else {
                TestFailWriteAfter(static_cast<std::uint16_t>(c.code), 2);
            }
            WriteSortedLines();
            Note("returned");
        });
        EXPECT_EQ(r.code, c.code) << r.stop.console;
        EXPECT_EQ(r.notes, "");
        EXPECT_EQ(Get("IN.TXT"), data);
        if (c.hardLink) {
            EXPECT_EQ(Get("LINK.TXT"), data);
        }
        std::vector<std::string> entries;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            entries.push_back(e.path().filename().string());
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> want{"IN.TXT"};
        if (c.hardLink) want.push_back("LINK.TXT");
        EXPECT_EQ(entries, want) << "no new file left beside it";
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}

// An existing output, longer than the sorted lines, is written over from its start:
// however the walk ends (its close, a fetch that fails ahead or on one thread, a write
// that fails, a break), the file holds what was written and nothing of its old tail.
TEST_F(OutputTest, ExistingLongerOutputHoldsOnlyWhatWasWritten) {
    struct Case { const char* what; bool xms; bool helpers; int code; };
    const Case cases[] = {
        {"closed", false, true, 0},
        {"closed", true, true, 0},
        {"fetch failed ahead", true, true, 255},
        {"fetch failed on one thread", true, false, 255},
        {"write failed", false, true, DosDiskFull},
        {"write failed", true, false, DosWriteFault},
        {"break", true, true, 255},
    };
    const int lines = 40000;
    const std::string want = DosLines(Numbered(lines));
    const std::string old(3 * want.size(), 'o');
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.xms ? ", XMS" : ", heap") + (c.helpers ? "" : ", one thread"));
        Put("IN.TXT", DosLines(Numbered(lines)));
        Put("OUT.TXT", old);
        std::string what = c.what;
        ChildRun r = RunInChild([&] {
            if (!c.helpers) TestRefuseHelperThreads(0);
            LoadForOutput(c.xms, "OUT.TXT", false);
            DosSetCtrlCHandler([] { StopProgram(255); });
            OutputText.KeepUntilWritten = true;   // as the opening sets it for an output
            RewriteFile(OutputText);
            if (IoResult() != 0) return;
            if (what.rfind("fetch", 0) == 0) TestXmsFailNextMove(0xA3, 2 * lines / 3);
            if (what == "write failed") TestFailWriteAfter(static_cast<std::uint16_t>(c.code), 3);
            if (what == "break") {
                // The first lines gone out through the file's own buffer, then a break
                // that the walk's first write takes.
                WriteText(OutputText, want.data(), 3 * 8192);
                TestNoteBreak();
            }
            WriteSortedLines();
            Note("returned");
        });
        EXPECT_EQ(r.code, c.code) << r.stop.console;
        EXPECT_EQ(r.notes, c.code == 0 ? "returned\n" : "");
        std::string got = Get("OUT.TXT");
        if (c.code == 0) {
            EXPECT_EQ(got, want);
        } else {
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), want.size());
            EXPECT_EQ(want.substr(0, got.size()), got.substr(0, want.size()));
        }
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}
