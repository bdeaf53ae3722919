// tests/sort/DisplayTest.cpp - the depth marks on the screen and the debug trace
// around each quicksort call.
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "SortSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/SortOptions.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "sort/Display.hpp"
#include "sort/SortRange.hpp"
#include "sort/SortThreads.hpp"
#include "store/LineStore.hpp"

namespace {
constexpr std::uint16_t Width = 80, Height = 25;

// The sort options, the debug flags and the store are global, so each test starts from fixed
// settings and gives them back. SortOnScreen runs one sort and returns what it drew and printed,
// which the tests compare with MarkCells and with the calls of ModelSort.
class DisplayTest : public testing::Test {
protected:
    void SetUp() override {
        SetKeyOptions(1, false);
        FastMode = false;
        Debug(false, SwitchNotGiven);
        TestCrtCaptureOutput(true);
        // The console text is assigned and opened anew for each test, once capturing is on.
        AssignConsoleDevice(ConsoleText);
        RewriteFile(ConsoleText);
        TestSortReset();
    }
    void TearDown() override {
        ReleaseStore();
        Debug(false, SwitchNotGiven);
        FastMode = false;
    }
    // Debug mode and the /@ number as option set-up leaves them.
    static void Debug(bool on, std::int32_t stepSpeed) {
        DebugMode = on;
        StepSpeed = stepSpeed;
    }
    // Sorts the lines with the screen at the given cursor row; returns the cells
    // written and the console text. Without trace lines no mark may be left behind.
    std::set<int> SortOnScreen(const std::vector<std::string>& lines, std::uint8_t row, std::string& text) {
        bool clean = !DebugMode;
        StoreLines(lines, false);
        TestCrtSetScreen(Width, Height, row);
        TestCrtCaptureOutput(true);
        std::uint32_t before = 0;
        // Notes how much output is already captured, so that text receives only what this sort
        // adds.
        TestCrtOutput(before);
        SortRange(0, LineCount);
        std::uint32_t n = 0;
        const char* out = TestCrtOutput(n);
        text.assign(out + before, n - before);
        std::uint16_t w = 0, h = 0;
        const CrtCell* cells = TestCrtCells(w, h);
        std::set<int> written;
        for (int k = 0; k < w * h; ++k) {
            // Written stays set after a mark has been blanked. That is how the returned set can
            // show where marks stood although no dot is left on the screen.
            if (!cells[k].Written) continue;
            written.insert(k);
            if (clean) {
                EXPECT_NE(cells[k].Ch, '.') << "a mark left in cell " << k;
            }
            EXPECT_EQ(cells[k].Attr, 0x07) << "cell " << k;
        }
        return written;
    }
    // The cells that marks down to maxDepth should touch. A mark stands in the column given by its
    // depth modulo 256, and columns 0 and above 80 are not drawn. In row 12, depth 3 gives 11 * 80
    // + 2 = 882; depth 257 falls on column 1 again.
    static std::set<int> MarkCells(std::uint8_t row, int maxDepth) {
        std::set<int> cells;
        for (int d = 1; d <= maxDepth; ++d)
            if (d % 256 != 0 && d % 256 <= Width) cells.insert((row - 1) * Width + (d % 256) - 1);
        return cells;
    }
    // Cuts the text at each CR LF pair and fails the test if anything follows the last one, so an
    // unfinished trace line can't go unnoticed. Empty text gives an empty list.
    static std::vector<std::string> SplitLines(const std::string& text) {
        std::vector<std::string> v;
        std::size_t at = 0, cr;
        while ((cr = text.find("\r\n", at)) != std::string::npos) {
            v.push_back(text.substr(at, cr - at));
            at = cr + 2;
        }
        EXPECT_EQ(at, text.size()) << "text after the last line end";
        return v;
    }
};
}

TEST_F(DisplayTest, EachCallMarksItsDepthAndBlanksIt) {
    std::mt19937 rng(21);
    std::vector<std::string> lines = RandomLines(rng, 3000, 8);
    std::string text;
    std::set<int> written = SortOnScreen(lines, 12, text);
    EXPECT_EQ(text, "");
    // The model supplies the greatest depth, and the sets must be equal: a skipped depth fails as
    // surely as a stray mark.
    EXPECT_EQ(written, MarkCells(12, ModelSort(lines, 1, false).maxDepth));
    unsigned waits = 0;
    TestCrtWaits(waits);
    EXPECT_EQ(waits, 0u);
}

TEST_F(DisplayTest, DeepMarksStayOnTheirRow) {
    // 300 lines of the worst case: depths 1 to 299, past the row's end, and SortDepth
    // wraps from 255 to 0, left of the row. Neither draws on another row.
    std::vector<std::string> lines = WorstCaseLines(300);
    std::string text;
    std::set<int> written = SortOnScreen(lines, 5, text);
    // Depths 1 to 80 fill the row, 81 to 256 draw nothing, and 257 to 299 come back to columns 1
    // to 43.
    EXPECT_EQ(written, MarkCells(5, 299));
    // Cells 320 and 399, the two ends of row 5.
    EXPECT_EQ(*written.begin(), 4 * Width);
    EXPECT_EQ(*written.rbegin(), 5 * Width - 1);
    // At the deepest call the counter stands at 299 - 256 = 43, and the returns must bring it back
    // through the wrap to 0.
    EXPECT_EQ(SortDepth, 0);
}

TEST_F(DisplayTest, FastModeShowsNothingEvenInDebugMode) {
    // The low 16 bits of 65537 are 1, so without fast mode this would print trace lines and pause
    // after each; fast mode has to override both.
    Debug(true, 65537);
    FastMode = true;
    std::string text;
    std::set<int> written = SortOnScreen({"b", "c", "a"}, 3, text);
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(text, "");
    unsigned waits = 0;
    TestCrtWaits(waits);
    EXPECT_EQ(waits, 0u);
}

TEST_F(DisplayTest, OneLineGivesOneTraceLine) {
    Debug(true, 0);
    std::string text;
    std::set<int> written = SortOnScreen({"only"}, 7, text);
    // A single line still gets one call at depth 1, with a stack figure of 16384 - 1024 - 16 * 1 =
    // 15344.
    EXPECT_EQ(text, "1   L 0,   R 0   memleft " + std::to_string(HeapFreeBytes()) + "   SP 15344\r\n");
    // The mark goes to the row below the trace line, where the cursor then stands.
    EXPECT_EQ(written, std::set<int>{7 * Width});
}

TEST_F(DisplayTest, TraceFollowsDepthRangeAndStack) {
    Debug(true, SwitchGivenNoValue);
    std::vector<std::string> lines = WorstCaseLines(300);
    std::string text;
    // Starts on the bottom row, so the screen has no free rows below the cursor for the 299 trace
    // lines.
    SortOnScreen(lines, Height, text);
    std::vector<std::string> trace = SplitLines(text);
    ASSERT_EQ(trace.size(), 299u);
    std::string memleft = std::to_string(HeapFreeBytes());
    for (int d = 1; d <= 299; ++d) {
        // In the worst case each call hands on a range shorter by one line at the left. The
        // printed depth wraps but the stack figure does not: depth 257 shows 1, L 256 and SP 15360
        // - 16 * 257 = 11248.
        std::string want = std::to_string(d % 256) + "   L " + std::to_string(d - 1) + ",   R 299   memleft " +
                           memleft + "   SP " + std::to_string(16384 - 1024 - 16 * d);
        ASSERT_EQ(trace[d - 1], want) << "depth " << d;
    }
}

TEST_F(DisplayTest, TraceOfARandomSortMatchesTheModelsCalls) {
    Debug(true, 0);
    std::mt19937 rng(5);
    std::vector<std::string> lines = RandomLines(rng, 500, 6);
    // Must match the arguments given to ModelSort below, or the two would sort by different keys
    // and make different calls.
    SetKeyOptions(2, true);
    std::string text;
    SortOnScreen(lines, Height, text);
    std::vector<std::string> trace = SplitLines(text);
    ModelResult model = ModelSort(lines, 2, true);
    ASSERT_EQ(trace.size(), model.callList.size());
    // Read once after the sort and expected in every line, so the free heap must be the same at
    // each call.
    std::string tail = "   memleft " + std::to_string(HeapFreeBytes()) + "   SP ";
    for (std::size_t k = 0; k < trace.size(); ++k) {
        const ModelCall& c = model.callList[k];
        // Lines are compared by position, so the order of the calls has to match the model as well
        // as their ranges.
        ASSERT_EQ(trace[k], std::to_string(c.depth % 256) + "   L " + std::to_string(c.L) + ",   R " +
                                std::to_string(c.R) + tail + std::to_string(16384 - 1024 - 16 * c.depth))
            << "call " << k;
    }
}

namespace {
// One setting of debug mode and step speed, with the pause in the units the screen layer records.
struct StepCase {
    const char* name;
    bool debug;
    std::int32_t stepSpeed;
    int wait;   // -1: no wait at all
};
}

TEST_F(DisplayTest, StepSpeedPausesAfterEachTraceLine) {
    // Only the low 16 bits of the number count, so 65537, which is 65536 + 1, waits 1. Zero, a
    // negative number or no number gives trace lines without pauses, and outside debug mode the
    // number has no effect.
    const StepCase cases[] = {
        {"n = 2", true, 2, 2},
        {"n = 250", true, 250, 250},
        {"low 16 bits of n", true, 65537, 1},
        {"n = 0", true, 0, -1},
        {"no number", true, SwitchGivenNoValue, -1},
        {"negative n", true, -5, -1},
        {"not in debug mode", false, 2, -1},
        {"no switch", false, SwitchNotGiven, -1},
    };
    std::vector<std::string> lines = {"d", "b", "a", "c", "e"};
    long calls = ModelSort(lines, 1, false).calls;
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        Debug(c.debug, c.stepSpeed);
        unsigned before = 0;
        // The record of waits grows from case to case, so each case looks only at the entries
        // added after this count.
        TestCrtWaits(before);
        std::string text;
        SortOnScreen(lines, 10, text);
        EXPECT_EQ(static_cast<long>(SplitLines(text).size()), c.debug ? calls : 0);
        unsigned count = 0;
        const std::uint16_t* waits = TestCrtWaits(count);
        // One pause for each call, the same number as trace lines, or none at all.
        ASSERT_EQ(count - before, c.wait < 0 ? 0u : static_cast<unsigned>(calls));
        for (unsigned k = before; k < count; ++k) EXPECT_EQ(waits[k], c.wait);
        // Whatever the tracing and pausing, the lines must still come out sorted.
        EXPECT_EQ(IndexTexts(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    }
}

// With several threads the marks drawn may be fewer than the model's depths allow, so this checks
// for a subset, not for equal sets.
TEST_F(DisplayTest, ThreadsMarkOnlyActiveDepthsAndLeaveNoMark) {
    std::mt19937 rng(23);
    std::vector<std::string> lines = RandomLines(rng, 30000, 10);
    int maxDepth = ModelSort(lines, 1, false).maxDepth;
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        TestSortThreads(threads);
        std::string text;
        std::set<int> written = SortOnScreen(lines, 12, text);   // no mark left behind
        EXPECT_EQ(text, "");
        std::set<int> allowed = MarkCells(12, maxDepth);
        for (int cell : written) EXPECT_EQ(allowed.count(cell), 1u) << "cell " << cell;
        // Cell 880, the start of row 12, is required in any case because the first call is at
        // depth 1.
        EXPECT_EQ(written.count(11 * Width), 1u);   // the outermost call's column 1
        // The order of the index must equal the model's for either number of threads, so sharing
        // out the work may not change the result.
        EXPECT_EQ(IndexOrder(), ModelSort(lines, 1, false).order);
    }
    // The thread count is global too, so the forced value must not carry over into later tests.
    TestSortThreads(0);
}
