// tests/driver/InputLockTest.cpp - an input file held locked by another run: waited
// for, then refused, with nothing written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include "timing/IntervalTimer.hpp"

namespace {

// Holds an exclusive lock on the input while the program runs against it, and expects the same
// refusal whether the output is the input itself, another file or standard output. Each pass takes
// the lock before RunProgram and closes the descriptor only once that has returned; releasing it
// sooner could let the run get the file and succeed.
TEST(OpenAndLoad, AnInputHeldByAnotherRunIsWaitedForThenRefused) {
    struct Case { const char* what; std::vector<std::string> args; };
    const Case cases[] = {
        {"onto itself", {"/N", "IN.TXT", "IN.TXT"}},
        {"into another file", {"/N", "IN.TXT", "OUT.TXT"}},
        {"to the output", {"/N", "IN.TXT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string original = "pear\r\napple\r\n";
        dir.Put("IN.TXT", original);
        // flock ties a lock to the open file description, so a separate open of IN.TXT competes
        // with this one. LOCK_EX works on a read-only descriptor.
        int other = open("IN.TXT", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(other, LOCK_EX), 0);      // as a run rewriting it holds it
        ChildRun r = RunProgram(c.args, "", [] { TestSetLockWait(50); });
        close(other);
        EXPECT_EQ(r.code, 32);
        EXPECT_EQ(r.screen, "Cannot open input file IN.TXT 32\r\n");
        EXPECT_EQ(dir.Get("IN.TXT"), original);
        // Comparing the whole listing catches a leftover temporary file as well as OUT.TXT.
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"IN.TXT"}) << "no output, no new file";
    }
}

}  // namespace
