// tests/platform/CrtTest.cpp - the console unit on a screen that is not a terminal:
// the shadow of video memory, the tracked cursor, the wait and captured text.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <unistd.h>
#include "ChildHost.hpp"
#include "TestSupport.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"

namespace {
// Gives each test a captured 80 by 25 screen with the cursor in row 10, the numbers the expected
// rows and columns below are counted from. The DOS side is reset as well, because tests here note
// breaks and install a break handler.
class Crt : public testing::Test {
protected:
    void SetUp() override {
        TestDosReset();
        TestCrtReset();
        TestCrtCaptureOutput(true);
        TestCrtSetScreen(80, 25, 10);
    }
    void TearDown() override {
        TestCrtReset();
        TestDosReset();
    }
    // Rows and columns count from 1, as in the calls under test, so Cells(4, 79, 2) reads indexes
    // 3 * 80 + 78 = 318 and 319. The range is not checked, and a longer n runs on into the next
    // row. A cell nobody wrote shows as '.', the same as a written full stop.
    std::string Cells(int row, int col, int n) {
        std::uint16_t w = 0, h = 0;
        const CrtCell* c = TestCrtCells(w, h);
        std::string s;
        for (int k = 0; k < n; ++k) {
            const CrtCell& cell = c[(row - 1) * w + (col - 1) + k];
            s += cell.Written ? cell.Ch : '.';
        }
        return s;
    }
    // Counts over the whole grid, so a character that landed in the wrong place shows up even
    // where a test does not look for it.
    int WrittenCells() {
        std::uint16_t w = 0, h = 0;
        const CrtCell* c = TestCrtCells(w, h);
        int n = 0;
        for (int k = 0; k < w * h; ++k) n += c[k].Written;
        return n;
    }
};

// Shared by the tests below, so each one that counts breaks sets it to 0 first.
int BreaksTaken;
void CountBreak() { ++BreaksTaken; }
}

TEST_F(Crt, PutStringAtCellArithmetic) {
    struct Case { const char* text; int row, col; int wantRow, wantCol; const char* want; int cells; };
    const Case cases[] = {
        {"AB", 3, 1, 3, 1, "AB", 2},
        {"Z", 3, 0, 2, 80, "", 0},           // column 0 lies left of the row: dropped
        {"XYZ", 4, 79, 4, 79, "XY", 2},      // past the right edge: dropped, not on the next row
        {"AB", 3, 255, 3, 80, "", 0},
        {"12", 25, 80, 25, 80, "1", 1},      // the cell past the screen is dropped
        {"Q", 0, 1, 1, 1, "", 0},            // row 0 lies above the screen
        {"Q", 26, 1, 1, 1, "", 0},
        {"", 5, 5, 5, 5, "", 0},
        {"\x01\x1b\xc4", 7, 1, 7, 1, "\x01\x1b\xc4", 3},   // control bytes are characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.col << " " << c.text);
        // Setting the screen again empties the shadow; without it the cell count would include
        // what earlier cases wrote.
        TestCrtSetScreen(80, 25, 10);
        CrtPutStringAt(Cs(c.text), static_cast<std::uint8_t>(c.row), static_cast<std::uint8_t>(c.col), 0x1E);
        EXPECT_EQ(WrittenCells(), c.cells);
        // Where nothing is drawn the count of 0 is the whole check, and wantRow and wantCol go
        // unused.
        if (c.want[0] != 0) {
            EXPECT_EQ(Cells(c.wantRow, c.wantCol, static_cast<int>(std::strlen(c.want))), c.want);
        }
        EXPECT_EQ(CrtCursorRow(), 10);      // the cursor does not move
        EXPECT_EQ(TestCrtCursorColumn(), 1);
    }
    TestCrtSetScreen(80, 25, 10);
    CrtPutStringAt(Cs("XYZ"), 4, 79, 0x1E);
    std::uint16_t w, h;
    // Index 4 * 80 = 320 is row 5, column 1, where the Z would land if the text ran on past column
    // 80. Index 318 in the next check is the X at row 4, column 79, which must carry the attribute
    // passed in.
    EXPECT_FALSE(TestCrtCells(w, h)[4 * 80].Written);
    EXPECT_EQ(TestCrtCells(w, h)[3 * 80 + 78].Attr, 0x1E);
}

TEST_F(Crt, CursorFollowsWhatIsWritten) {
    struct Step { std::string text; int row, col; };
    const Step steps[] = {
        {"abc", 10, 4},
        {"\r", 10, 1},
        {"\b", 10, 1},                           // never past the left edge
        {"xy\b", 10, 2},
        {"\r\n", 11, 1},
        {"\a", 11, 1},                           // the bell does not move
        {std::string(80, 'w'), 11, 80},          // the last column: the next glyph wraps
        {"v", 12, 2},
        {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 25, 1},
        {"\r\nbottom", 25, 7},                   // scrolling keeps the last row
        {"\x1b\x01\xc4\xc3\xa9", 25, 12},          // each byte takes a cell on a plain screen
    };
    // The steps build on one another: each starts where the last one left the cursor. After the 80
    // w's the cursor waits in column 80 of row 11, so the v goes to column 1 of row 12 and leaves
    // it in column 2. In the last step five bytes move it from column 7 to 12.
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::PrintToString(s.text));
        CrtWrite(s.text.data(), static_cast<std::uint32_t>(s.text.size()));
        EXPECT_EQ(CrtCursorRow(), s.row);
        EXPECT_EQ(TestCrtCursorColumn(), s.col);
    }
    std::uint32_t n = 0;
    const char* out = TestCrtOutput(n);
    EXPECT_EQ(std::string(out, 3), "abc");       // captured as written
}

TEST_F(Crt, ShadowScrollsWithTheText) {
    // With the cursor already in the last row, the line end below has to scroll instead of moving
    // down.
    TestCrtSetScreen(80, 25, 25);
    CrtPutStringAt(Cs("MARK"), 25, 1, 7);
    CrtPutStringAt(Cs("TOP"), 1, 1, 7);
    CrtWrite("\r\n", 2);
    EXPECT_EQ(Cells(24, 1, 4), "MARK");
    EXPECT_EQ(Cells(25, 1, 4), "....");
    EXPECT_EQ(WrittenCells(), 4);                // the top row scrolled off
}

TEST_F(Crt, TextAttributeIsLightGrey) { EXPECT_EQ(CrtTextAttribute(), 0x07); }

TEST_F(Crt, WaitsRecordedAndCutShortByABreak) {
    CrtWaitMs(0);
    CrtWaitMs(3);
    BreaksTaken = 0;
    DosSetCtrlCHandler(CountBreak);
    // The break is noted before the wait begins, so the wait of a minute must find it pending
    // rather than be interrupted by it.
    TestNoteBreak();
    CrtWaitMs(60000);                            // returns at once: the break is taken
    EXPECT_EQ(BreaksTaken, 1);
    // Waits are recorded as asked for, not as slept: the one cut short still reads 60000, and a
    // wait of 0 has its entry too.
    unsigned n = 0;
    const std::uint16_t* w = TestCrtWaits(n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 3);
    EXPECT_EQ(w[2], 60000);
    std::uint32_t len = 0;
    const char* out = TestCrtOutput(len);
    EXPECT_EQ(std::string(out, len), "^C\r\n");
}

TEST_F(Crt, WriteTakesAPendingBreakAtItsEnd) {
    BreaksTaken = 0;
    DosSetCtrlCHandler(CountBreak);
    TestNoteBreak();
    CrtWrite("line\r\n", 6);
    EXPECT_EQ(BreaksTaken, 1);
    std::uint32_t len = 0;
    const char* out = TestCrtOutput(len);
    EXPECT_EQ(std::string(out, len), "line\r\n^C\r\n");   // the text first, then the echo
}

TEST(CrtPlain, NonTerminalScreenGetsBytesAsTheyAre) {
    EXPECT_EXIT(([] {
        int p[2];
        if (!OpenPipe(p)) _exit(10);
        // Both descriptors are moved to the pipe before CrtInit, so the unit starts on a screen
        // that is no terminal. This runs in the death test's child, which leaves the test
        // program's own output alone.
        dup2(p[1], 2);
        dup2(p[1], 1);
        TestCrtReset();
        CrtInit();
        if (CrtIsTerminal()) _exit(11);
        const char text[] = "a\x1b[2J\xc4\x01\r\n";
        CrtWrite(text, sizeof text - 1);
        CrtPutStringAt(Cs("draws nothing"), 1, 1, 7);
        CrtRestore();
        // With the write ends closed, the read below returns 0 instead of blocking if nothing was
        // sent. Success needs exactly the 9 bytes of text, so output from CrtPutStringAt would
        // fail the length check.
        close(p[1]);
        close(1);
        close(2);
        char buf[64];
        ssize_t n = read(p[0], buf, sizeof buf);
        _exit(n == static_cast<ssize_t>(sizeof text - 1) && std::memcmp(buf, text, n) == 0 ? 0 : 12);
    })(), testing::ExitedWithCode(0), "");
}

TEST(CrtPlain, ClosedScreenLosesTextSilently) {
    EXPECT_EXIT(([] {
        int p[2];
        if (!OpenPipe(p)) _exit(10);
        dup2(p[1], 2);
        close(p[0]);                             // nobody reads the screen
        close(p[1]);
        // Has to come before the writes: a write to a pipe without a reader raises SIGPIPE, whose
        // default action would kill the child before it could report.
        StartDosWithoutArguments();                       // SIGPIPE ignored
        TestCrtReset();
        CrtWrite("lost\r\n", 6);
        CrtWrite("lost\r\n", 6);
        _exit(CrtCursorRow() == 25 ? 0 : 11);
    })(), testing::ExitedWithCode(0), "");
}

TEST(CrtPlain, KeyboardThatIsNotATerminalReadsPlainly) {
    EXPECT_EXIT(([] {
        int p[2];
        if (!OpenPipe(p)) _exit(10);
        if (write(p[1], "ab\ncd\x1a", 6) != 6) _exit(11);
        // Once the writer is gone, the second CrtRead meets the end of the input, code 0 with no
        // bytes, instead of waiting for more. The ^Z in the data is one of the 6 bytes and does
        // not end the first read.
        close(p[1]);
        dup2(p[0], 0);
        TestCrtReset();
        char buf[16];
        std::uint16_t got = 0;
        if (CrtRead(buf, sizeof buf, got) != 0 || got != 6) _exit(12);
        if (std::memcmp(buf, "ab\ncd\x1a", 6) != 0) _exit(13);   // no line-end change
        if (CrtRead(buf, sizeof buf, got) != 0 || got != 0) _exit(14);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}
