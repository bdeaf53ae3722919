// tests/platform/CrtTerminalTest.cpp - the console unit on a pseudo terminal, checked
// on the screen a terminal emulator renders from the bytes sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "PtyHarness.hpp"
#include "TestSupport.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosProcess.hpp"

namespace {
const char FourRows[] = "keep1\r\nkeep2\r\nkeep3\r\nkeep4\r\n";

void Put(const char* s) { CrtWrite(s, static_cast<std::uint32_t>(std::strlen(s))); }

void Report(int fd, const std::string& s) {
    if (write(fd, s.data(), s.size()) < 0) {}
}

std::string Row(const PtyOutcome& r, int row) {
    return row >= 1 && row <= static_cast<int>(r.Screen.size()) ? r.Screen[row - 1] : "<none>";
}

std::string Hex(const char* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[k]));
        s += b;
    }
    return s;
}

void ControlsScenario(int report) {
    TestCrtReset();
    CrtInit();
    if (!CrtIsTerminal()) _exit(20);
    CrtCursorRow();                        // the row asked for first, then followed
    Put("ab\bc\r\n");
    Put("X\x1b[2JY\a\r\n");
    Put("\x01\x7f\t|\r\n");
    Put("\xc4\xc4\xc4 caf\xc3\xa9 \xc2\x85!\r\n");
    Put("\rQ\b\bR\r\n");
    Put("\xe2\x94");                       // U+2500 cut across two writes
    Put("\x80 split\r\n");
    Put("\xfe\xff|\xed\xa0\x80.\r\n");      // a surrogate's encoding is not valid UTF-8
    Report(report, std::to_string(CrtCursorRow()));
    CrtRestore();
}
}

TEST(CrtTerminal, ControlsActOtherBytesShowAsGlyphs) {
    PtyOptions o;
    o.Preset = FourRows;
    o.AnswerRow = 5;
    PtyOutcome r = RunOnPty(ControlsScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Queries, 1);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(Row(r, k), "keep" + std::to_string(k));   // not cleared
    EXPECT_EQ(Row(r, 5), "ac");
    EXPECT_EQ(Row(r, 6), "X\u2190[2JY");
    EXPECT_EQ(Row(r, 7), "\u263A\u2302\u25CB|");
    EXPECT_EQ(Row(r, 8), "\u2500\u2500\u2500 caf\u00e9 \u252C\u00e0!");
    EXPECT_EQ(Row(r, 9), "R");
    EXPECT_EQ(Row(r, 10), "\u2500 split");
    EXPECT_EQ(Row(r, 11), "\u25A0\u00A0|\u03C6\u00E1\u00C7.");
    EXPECT_EQ(r.Report, "12");
    EXPECT_EQ(r.CursorRow, 12);
    EXPECT_NE(r.Raw.find('\a'), std::string::npos);        // the bell is sent
    EXPECT_EQ(r.Raw.find("\x1b[2J"), std::string::npos);   // no control of the text reaches it
    EXPECT_EQ(r.SttyBefore, r.SttyAfter);
}

namespace {
void DirectScenario(int report) {
    TestCrtReset();
    CrtInit();
    Put("text\r\n");
    CrtPutStringAt(Cs("MARK"), 2, 3, 7);
    CrtPutStringAt(Cs("E"), 6, 0, 7);               // left of row 6: not on row 5
    CrtPutStringAt(Cs("keep"), 4, 78, 7);           // "kee" ends row 4; "p" is dropped
    CrtPutStringAt(Cs("\x01"), 3, 80, 7);
    CrtPutStringAt(Cs("lost"), 26, 1, 7);           // below the screen
    char mark[2] = {0, 0};
    for (int k = 0; k < 10000; ++k) {               // marks coming and going, as in a sort
        mark[0] = static_cast<char>('0' + k % 10);
        CrtPutStringAt(Cs(mark), 7, static_cast<std::uint8_t>(1 + k % 15), 7);
    }
    CrtPutStringAt(Cs(std::string(15, ' ')), 7, 1, 7);
    Report(report, std::to_string(CrtCursorRow()));
    Put("after");
    CrtRestore();
}
}

TEST(CrtTerminal, DirectWritesLeaveTheRestOfTheScreen) {
    PtyOptions o;
    o.Preset = FourRows;
    o.AnswerRow = 6;   // asked at the first direct write, below the text
    PtyOutcome r = RunOnPty(DirectScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Queries, 1);
    EXPECT_LT(r.Raw.find("text"), r.Raw.find("\033[6n"));
    EXPECT_EQ(Row(r, 1), "keep1");
    EXPECT_EQ(Row(r, 2), "keMARK");
    EXPECT_EQ(Row(r, 3), "keep3" + std::string(74, ' ') + "\u263A");
    EXPECT_EQ(Row(r, 4), "keep4" + std::string(72, ' ') + "kee");
    EXPECT_EQ(Row(r, 5), "text");
    EXPECT_EQ(Row(r, 6), "after");
    EXPECT_EQ(Row(r, 7), "");
    EXPECT_EQ(r.Report, "6");
    EXPECT_EQ(r.CursorRow, 6);        // the cursor stayed where the text left it
    EXPECT_EQ(r.CursorCol, 6);
    // Ten thousand marks are not ten thousand screen updates.
    EXPECT_LT(r.Raw.size(), 20000u);
}

namespace {
void ScrollScenario(int report) {
    TestCrtReset();
    CrtInit();
    std::string rows = std::to_string(CrtCursorRow());
    Put("a\r\nb\r\nc\r\n");
    rows += " " + std::to_string(CrtCursorRow());
    Put(std::string(100, 'x').c_str());
    rows += " " + std::to_string(CrtCursorRow());
    Put("\r\n  Q");
    CrtPutStringAt(Cs("P"), CrtCursorRow(), 1, CrtTextAttribute());
    rows += " " + std::to_string(CrtCursorRow());
    Report(report, rows);
    CrtRestore();
}
}

TEST(CrtTerminal, CursorRowFollowsScrollingAndWrapping) {
    PtyOptions o;
    for (int k = 1; k <= 23; ++k) o.Preset += "line" + std::to_string(k) + "\r\n";
    o.AnswerRow = 24;
    PtyOutcome r = RunOnPty(ScrollScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Report, "24 25 25 25");
    EXPECT_EQ(Row(r, 25), "P Q");
    EXPECT_EQ(Row(r, 23), std::string(80, 'x'));
    EXPECT_EQ(Row(r, 24), std::string(20, 'x'));
    EXPECT_EQ(Row(r, 20), "a");
    EXPECT_EQ(Row(r, 22), "c");
    EXPECT_EQ(r.CursorRow, 25);
}

namespace {
void RowOnlyScenario(int report) {
    TestCrtReset();
    CrtInit();
    Report(report, std::to_string(CrtCursorRow()));
    CrtRestore();
}
}

TEST(CrtTerminal, NoCursorAnswerMeansTheLastRow) {
    PtyOptions o;
    o.Rows = 30;
    o.Cols = 100;
    o.Answer = false;
    PtyOutcome r = RunOnPty(RowOnlyScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Queries, 1);
    EXPECT_EQ(r.Report, "30");
    EXPECT_EQ(r.SttyBefore, r.SttyAfter);
}

namespace {
void KeyboardScenario(int report) {
    TestCrtReset();
    CrtInit();
    CrtCursorRow();   // asked before the keyboard is read: the echo moves the row on
    char buf[64];
    std::uint16_t got = 0;
    std::string results;
    const char* prompts[] = {"R1>", "R2>", "R3>"};
    for (const char* p : prompts) {
        Put(p);
        std::uint16_t code = CrtRead(buf, sizeof buf, got);
        results += std::to_string(code) + ":" + Hex(buf, got) + " ";
    }
    results += std::to_string(CrtCursorRow());
    Report(report, results);
    CrtRestore();
}
}

TEST(CrtTerminal, KeyboardReadsLikeDosConsoleInput) {
    PtyOptions o;
    o.Keys = {{"R1>", true, 20, "abc\r"}, {"R2>", true, 20, "\x1a\r"}, {"R3>", true, 20, "\x04"}};
    PtyOutcome r = RunOnPty(KeyboardScenario, o);
    ASSERT_EQ(r.Status, 0) << r.Raw;   // a ^Z that suspended the child would show here
    EXPECT_EQ(r.Report, "0:6162630d0a 0:1a0d0a 0: 3");
    EXPECT_EQ(Row(r, 1), "R1>abc");
    EXPECT_EQ(Row(r, 2), "R2>^Z");
    EXPECT_EQ(Row(r, 3).substr(0, 3), "R3>");
    EXPECT_EQ(r.SttyBefore, r.SttyAfter);
}

namespace {
void StopOnBreak() { DosExit(255); }

void BreakScenario(int) {
    StartDosWithoutArguments();
    DosSetCtrlCHandler(StopOnBreak);
    TestCrtReset();
    CrtInit();
    Put("R>");
    char buf[64];
    std::uint16_t got = 0;
    CrtRead(buf, sizeof buf, got);
    _exit(30);
}
}

TEST(CrtTerminal, BreakWhileReadingStopsAndRestoresTheTerminal) {
    // Typed break keys are echoed by the terminal; a break sent by kill is shown by the program.
    struct Case { const char* key; int signal; const char* shown; };
    const Case cases[] = {{"\x03", 0, "^C"}, {"\x1c", 0, "^\\"}, {"", SIGTERM, "^C"}, {"", SIGINT, "^C"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << " " << c.signal);
        PtyOptions o;
        o.Keys = {{"R>", true, 20, c.key, c.signal}};
        PtyOutcome r = RunOnPty(BreakScenario, o);
        EXPECT_EQ(r.Status, 255);
        EXPECT_EQ(Row(r, 1), std::string("R>") + c.shown);   // shown once
        EXPECT_EQ(r.CursorRow, 2);
        EXPECT_EQ(r.SttyBefore, r.SttyAfter);
    }
}

namespace {
void TextAndKeyboardScenario(int report) {
    TestCrtReset();
    CrtInit();
    Put("\x01 R>");
    char buf[64];
    std::uint16_t got = 0;
    std::uint16_t code = CrtRead(buf, sizeof buf, got);
    Report(report, std::to_string(code) + ":" + Hex(buf, got));
    CrtRestore();
}
}

TEST(CrtTerminal, TextAndKeyboardAloneNeverAskForTheRow) {
    PtyOptions o;
    o.Answer = false;   // a terminal that never answers costs such a run nothing
    o.Keys = {{"R>", true, 0, "pear\r"}};
    PtyOutcome r = RunOnPty(TextAndKeyboardScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Queries, 0);
    EXPECT_EQ(r.Report, "0:706561720d0a");
    EXPECT_EQ(Row(r, 1), "\u263A R>pear");
    EXPECT_EQ(r.SttyBefore, r.SttyAfter);
}

namespace {
void EverythingScenario(int report) {
    TestCrtReset();
    CrtInit();
    Put("a\x1b[2J\x7f\r\n");
    Put(std::string(80, 'w').c_str());
    Put("\bZ\r\n");                               // a backspace after the last column
    CrtPutStringAt(Cs("MARK"), CrtCursorRow(), 1, 7);
    CrtPutCharOnCursorRow('.', 5);
    CrtWaitMs(0);
    Put("end\r\n");
    Report(report, std::to_string(CrtCursorRow()));
    CrtRestore();
}
}

TEST(CrtTerminal, ATerminalThatCannotPlaceTextGetsTheTextAlone) {
    // TERM unset, empty or dumb: no question, no marks, no cursor moves; the text
    // still shows as glyphs, and the row is followed from the last one.
    const char* terms[] = {"dumb", "", nullptr};
    for (const char* term : terms) {
        SCOPED_TRACE(term ? term : "(unset)");
        PtyOptions o;
        o.Term = term;
        PtyOutcome r = RunOnPty(EverythingScenario, o);
        ASSERT_EQ(r.Status, 0);
        EXPECT_EQ(r.Queries, 0);
        EXPECT_EQ(r.Raw.find('\033'), std::string::npos) << Hex(r.Raw.data(), r.Raw.size());
        EXPECT_EQ(Row(r, 1), "a\u2190[2J\u2302");
        EXPECT_EQ(Row(r, 2), std::string(78, 'w') + "Zw");   // back one from the last column
        EXPECT_NE(r.Raw.find(std::string(80, 'w') + "\bZ"), std::string::npos);
        EXPECT_EQ(r.Raw.find("MARK"), std::string::npos);
        EXPECT_EQ(r.Report, "25");
        EXPECT_EQ(r.SttyBefore, r.SttyAfter);
    }
    PtyOptions o;   // the same on a terminal that places text: marks and one question
    PtyOutcome r = RunOnPty(EverythingScenario, o);
    ASSERT_EQ(r.Status, 0);
    EXPECT_EQ(r.Queries, 1);
    EXPECT_NE(r.Raw.find("MARK"), std::string::npos);
}

namespace {
// Reads lines until the end of the input (or six); reports them and the row.
void ReadToTheEnd(int report) {
    std::string results;
    char buf[64];
    for (int k = 0; k < 6; ++k) {
        std::uint16_t got = 0;
        std::uint16_t code = CrtRead(buf, sizeof buf, got);
        results += std::to_string(code) + ":" + Hex(buf, got) + " ";
        if (got == 0) break;
    }
    Report(report, results + std::to_string(CrtCursorRow()));
    CrtRestore();
}

// Asks for the row first; writes "R>" once the question is over.
void AskThenReadScenario(int report) {
    TestCrtReset();
    CrtInit();
    CrtCursorRow();
    Put("R>");
    ReadToTheEnd(report);
}

// The question given up, "W>" shows and keys are typed under the terminal's own
// settings before the read begins, while the answer is still owed.
void TypedBeforeTheReadScenario(int report) {
    TestCrtReset();
    CrtInit();
    CrtCursorRow();
    Put("W>");
    pollfd pf{0, POLLIN, 0};
    while (poll(&pf, 1, -1) < 0 && errno == EINTR) {}
    ReadToTheEnd(report);
}
}

TEST(CrtTerminal, KeysTypedWhileTheAnswerIsAwaitedAreTakenAsTyped) {
    // Line editing, the end-of-file key and ^Z as the terminal takes them when it is
    // read, never as bytes of their own; the answer is no key.
    const char keys[] = "zz\x7fq\x15" "ab\r\x1a\r\x04";
    const char answer[] = "\033[7;1R";
    struct Case { const char* name; const char* waitFor; std::string send; const char* want; };
    const Case cases[] = {
        // The keys and the answer come while the program still waits at the question
        // (or, on a loaded machine, when it is about to read): either way the keys are
        // read as typed; a ^Z typed there is the suspend key, so it is dropped.
        {"before the answer", "\033[6n", std::string("zz\x7fq\x15" "ab\r\x04") + answer,
         "0:61620d0a 0: 8"},
        // The question was given up: the keys come while the program waits to read, the
        // answer after them. ^Z is then the end of the input, as a typed byte.
        {"while reading", "R>", std::string(keys) + answer, "0:61620d0a 0:1a0d0a 0: 9"},
        {"answer first, then the keys", "R>", std::string(answer) + keys, "0:61620d0a 0:1a0d0a 0: 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyOptions o;
        o.Answer = false;
        // Typed once the program awaits the answer (its suspend key is off), never
        // in the moment between the question given up and the read.
        o.Keys = {{c.waitFor, true, 0, c.send}};
        PtyOutcome r = RunOnPty(AskThenReadScenario, o);
        ASSERT_EQ(r.Status, 0) << r.Raw;
        EXPECT_EQ(r.Queries, 1);
        EXPECT_EQ(r.Report, c.want);
        EXPECT_EQ(r.Raw.find("[7;1R"), std::string::npos);   // the answer is never echoed
        EXPECT_EQ(r.SttyBefore, r.SttyAfter);
    }
}

TEST(CrtTerminal, LinesTypedBeforeTheReadAreReadAsTyped) {
    // No answer came: the keys, the end-of-file key among them, were taken by the
    // terminal's line editing before the program reads; they are read as typed.
    PtyOptions o;
    o.Answer = false;
    o.Keys = {{"W>", false, 0, "zz\x7fq\x15" "ab\r\x04"}};
    PtyOutcome r = RunOnPty(TypedBeforeTheReadScenario, o);
    ASSERT_EQ(r.Status, 0) << r.Raw;   // an end of input read as a NUL leaves the read waiting
    EXPECT_EQ(r.Queries, 1);
    EXPECT_EQ(r.Report, "0:61620d0a 0: 25");
    EXPECT_EQ(r.Raw.find("^@"), std::string::npos);
    EXPECT_EQ(r.SttyBefore, r.SttyAfter);
}
