// tests/driver/OptionsTest.cpp - the switches and parameters turned into the option
// set, the storage-mode switch, and the help screen's stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "DriverSupport.hpp"
#include "TestSupport.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Digest.hpp"
#include "driver/Options.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {

// Runs command tails through ParseTail and SetUpOptions in the test process and compares the
// resulting globals with tables of expected values. The fixture rebuilds the heap and extended
// memory around each test, because the options, the memory and the exit handler chain are shared
// global state. The help switches end the program, so their test runs each tail in a child process
// and judges its exit code, screen and folder.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { Machine(0); }
    void TearDown() override {
        ExitHandlerChain = nullptr;
        TestXmsReset(0);
        XmsDetect();
        TestResetHeap();
    }
    // The driver must be set before XmsDetect looks for it; with 0 KB there is none, so the lines
    // stay in conventional memory.
    static void Machine(std::uint32_t xmsKB) {
        TestResetHeap();
        TestXmsReset(xmsKB);
        XmsDetect();
        ExitHandlerChain = nullptr;
    }
    static void SetUpFrom(const std::string& tail) {
        ParseTail(tail);
        SetUpOptions();
        // The table tests come through here many times in one process, so no handler linked during
        // a setup may stay for the next case.
        ExitHandlerChain = nullptr;
    }
};

// One row: the command tail, then the value each option must have after it.
struct OptionCase {
    const char* tail;
    std::int32_t column;
    bool keyTransform, ignoreCase, descending, trim, stats, fast;
};

// The column keeps its low 16 bits: 65538 gives 2 and 2147483647 gives 65535. A negative number
// gives 1, and the sign counts before the cut, since the low bits of -65537 alone would give
// 65535. A bare /+ gives 0. keyTransform is expected exactly when the column is above 1 or case is
// ignored, as columns 0 and 1 both take the whole line.
const OptionCase OptionCases[] = {
    {"", 1, false, false, false, false, true, false},
    {"/+0", 0, false, false, false, false, true, false},
    {"/+1", 1, false, false, false, false, true, false},
    {"/+2", 2, true, false, false, false, true, false},
    {"/+", 0, false, false, false, false, true, false},
    {"/+-", 1, false, false, false, false, true, false},
    {"/+-5", 1, false, false, false, false, true, false},
    {"/+65535", 65535, true, false, false, false, true, false},
    {"/+65536", 0, false, false, false, false, true, false},
    {"/+65537", 1, false, false, false, false, true, false},
    {"/+65538", 2, true, false, false, false, true, false},
    {"/+-65537", 1, false, false, false, false, true, false},
    {"/+2147483647", 65535, true, false, false, false, true, false},
    {"/+5x", 5, true, false, false, false, true, false},
    {"/I", 1, true, true, false, false, true, false},
    {"/i /+0", 0, true, true, false, false, true, false},
    {"/D", 1, false, false, true, false, true, false},
    {"/w", 1, false, false, false, true, true, false},
    {"/N", 1, false, false, false, false, false, false},
    {"/F", 1, false, false, false, false, true, true},
    {"-fwdin", 1, true, true, true, true, false, true},
    {"/x- /X /X5 /Q /.", 1, false, false, false, false, true, false},
};

TEST_F(OptionsTest, DerivesEachOption) {
    for (const OptionCase& c : OptionCases) {
        SCOPED_TRACE(c.tail);
        // The rows share the same globals, so they also show that an option falls back to its
        // default: /D after /i must find IgnoreCase off again.
        SetUpFrom(c.tail);
        EXPECT_EQ(SortColumn, c.column);
        EXPECT_EQ(KeyTransform, c.keyTransform);
        EXPECT_EQ(IgnoreCase, c.ignoreCase);
        EXPECT_EQ(Descending, c.descending);
        EXPECT_EQ(TrimWhitespace, c.trim);
        EXPECT_EQ(StatsEnabled, c.stats);
        EXPECT_EQ(FastMode, c.fast);
        EXPECT_EQ(MaxLines, 819200);
    }
}

TEST_F(OptionsTest, NamesAreUpperCasedAndCutTo79) {
    struct Case { std::string tail, input, output; };
    // Quotes hold a name with a space together and stay part of it, a switch between two names is
    // skipped, and a third name is ignored.
    const Case cases[] = {
        {"", "", ""},
        {"in.txt", "IN.TXT", ""},
        {"in.txt out.txt third.txt", "IN.TXT", "OUT.TXT"},
        {"\"my file.txt\" /I x\\y.Txt", "\"MY FILE.TXT\"", "X\\Y.TXT"},
        {std::string(100, 'a'), std::string(79, 'A'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        SetUpFrom(c.tail);
        EXPECT_EQ(Str(InputName), c.input);
        EXPECT_EQ(Str(OutputName), c.output);
    }
}

TEST_F(OptionsTest, OnlyXMinusKeepsTheLinesInConventionalMemory) {
    struct Case { const char* tail; bool xms; };
    // Only a minus with nothing after it turns extended memory off; /X-5 does not.
    const Case cases[] = {
        {"", true}, {"/X", true}, {"/X5", true}, {"/X-5", true}, {"/X-", false}, {"/x-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        Machine(16384);            // more than the heap: extended memory is chosen
        SetUpFrom(c.tail);
        EXPECT_EQ(XmsHandle != 0, c.xms);
    }
}

TEST_F(OptionsTest, DebugModeNeedsTheBuildsPasswordAndKeepsTheStepSpeed) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty()) << "VURN_TEST_PASSWORD is not set";
    char digest[DigestHexLen + 1];
    DigestHex(pw.data(), pw.size(), digest);
    // The build and the environment must hold the same password, or the cases below would fail for
    // a reason unrelated to parsing.
    EXPECT_STREQ(DebugPasswordDigest, digest);
    struct Case { std::string tail; bool debug; std::int32_t stepSpeed; };
    // The step speed is kept even when the password does not match, and 65537 stays whole, unlike
    // a sort column. Quotes count as part of the password, so the quoted one is refused.
    const Case cases[] = {
        {"/@5=" + pw, true, 5},
        {"/@65537=" + pw, true, 65537},
        {"/@=" + pw, true, SwitchGivenNoValue},
        {"/@-1=" + pw, true, -1},
        {"/@5=" + pw + "x", false, 5},
        {"/@5=\"" + pw + "\"", false, 5},
        {"", false, SwitchNotGiven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        SetUpFrom(c.tail);
        EXPECT_EQ(DebugMode, c.debug);
        EXPECT_EQ(StepSpeed, c.stepSpeed);
    }
}

TEST(ShowHelp, StopsWithCodeZeroBeforeAnyFileIsBound) {
    ScratchDir dir;
    for (const char* tail : {"/? in.txt out.txt", "/h IN.TXT OUT.TXT", "-H", "--help", "/F/?/W"}) {
        SCOPED_TRACE(tail);
        ChildRun r = RunChild([&] {
            XmsDetect();
            JoinRecordingHandlers();
            ParseTail(tail);
            SetUpOptions();
            // Reached only if SetUpOptions comes back, that is, if the help did not stop the run.
            Note("returned");
        });
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.screen.compare(0, 25, "\r\nSwitches for VURN 1.1\r\n"), 0) << r.screen;
        const std::string last = "   BE AWARE THAT CONVENTIONAL MEM IS MUCH FASTER THAN XMS FOR SORTING.\r\n";
        // Without this check a shorter screen would make the subtraction below wrap around and
        // substr throw.
        ASSERT_GE(r.screen.size(), last.size());
        EXPECT_EQ(r.screen.substr(r.screen.size() - last.size()), last);
        // The XMS block taken before the help is freed at the stop.
        ExpectCleanStop(r);
        // An output file opened before the stop would show up here.
        EXPECT_TRUE(dir.Entries().empty());
    }
}

}  // namespace
