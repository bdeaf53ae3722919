// tests/console/TextFileTest.cpp - the text files on real files in a scratch folder:
// the line rules across buffer refills, buffering and flushing, the pending code,
// and the replacement of a file rewritten onto itself.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>
#include "ChildHost.hpp"
#include "TestSupport.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/TextFile.hpp"

namespace fs = std::filesystem;

namespace {

class TextFileTest : public ::testing::Test {
protected:
    fs::path oldDir, dir;

    void SetUp() override {
        oldDir = fs::current_path();
        dir = MakeScratchFolder("textfile");
        // A fatal failure here leaves SetUp before the folder change, and googletest then skips
        // the test body, so no test writes its files into the folder the run was started from.
        ASSERT_FALSE(dir.empty());
        fs::current_path(dir);
        TestResetTextFiles();
    }
    void TearDown() override {
        TestResetTextFiles();
        // The old folder must be current again before the scratch folder goes: a process left in a
        // removed folder has no current path, and the next SetUp asks for it first.
        fs::current_path(oldDir);
        fs::remove_all(dir);
    }

    // Binary mode, so CR, LF, ^Z and NUL reach the disk byte for byte. An existing file is
    // replaced, and the stream closes on return, so the data is there before the code under test
    // opens the name.
    static void Put(const std::string& name, const std::string& data) {
        std::ofstream out(name, std::ios::binary);
        out << data;
    }
    // Reads through a stream of its own, so it sees what has reached the file and not what a
    // TextFile still holds in its buffer; the buffering tests rest on this. A missing file also
    // gives an empty string, so where the difference matters a test asks fs::exists as well.
    static std::string Get(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Compared as a whole set, this shows a file left behind under whatever name it was given.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
};

// Reads every line the way the loaders do: FileEof first, then ReadLn.
std::vector<std::string> ReadAll(TextFile& f) {
    std::vector<std::string> lines;
    CountedString s{};
    // Asking FileEof before each read is what makes an empty input give no lines instead of one
    // empty line. The cap turns a reader that never reaches its end into a failed comparison
    // instead of a hang.
    while (!FileEof(f) && lines.size() < 100000) {
        ReadLn(f, s);
        lines.push_back(Str(s));
    }
    return lines;
}

// One input with the lines it must give and the marks it must leave. cut counts the lines longer
// than 255 characters, and bareLf is set by an LF that does not directly follow a CR. unixText
// looks only at the bytes before the first ^Z, so a CR after it does not count.
struct LineCase {
    const char* what;
    std::string data;
    std::vector<std::string> want;
    std::uint32_t cut;
    bool bareLf;
    bool textAfterZ = false;       // a ^Z ended the input before a byte other than ^Z
    bool unixText = false;         // LFs alone and no CR at all
};

std::string Chars(char c, std::size_t n) { return std::string(n, c); }

const std::vector<LineCase>& LineCases() {
    // Some literals are split after \x1a because a hex escape takes in every hex digit that
    // follows: "\x1acd" would be a single escape, not ^Z and "cd". The case with a NUL gives its
    // length, 5, since a string made from a plain literal would stop at the NUL.
    static const std::vector<LineCase> cases = {
        {"CR ends a line", "a\rb\r", {"a", "b"}, 0, false},
        {"CR LF ends a line", "alpha\r\nbeta\r\n", {"alpha", "beta"}, 0, false},
        {"CR CR LF gives an empty line", "x\r\r\ny", {"x", "", "y"}, 0, false},
        {"lone LF is a character", "a\nb\rc", {"a\nb", "c"}, 0, true},
        {"LF after a CR LF starts the next line", "a\r\n\nb\r\n", {"a", "\nb"}, 0, true},
        {"LF CR", "a\n\rb", {"a\n", "b"}, 0, true},
        {"^Z mid-line ends line and input", "ab\x1a" "cd\r\nef\r\n", {"ab"}, 0, false, true},
        {"^Z first", "\x1a" "abc\r\n", {}, 0, false, true},
        {"^Z after a line end", "a\r\n\x1a\r\nb", {"a"}, 0, false, true},
        {"^Z as the last byte", "a\r\nb\x1a", {"a", "b"}, 0, false},
        {"^Z as the last byte after a line end", "a\r\n\x1a", {"a"}, 0, false},
        // More ^Z after the first pads the last record: the end mark, not text.
        {"^Z padding after a line end", "a\r\nb\r\n" + Chars('\x1a', 6), {"a", "b"}, 0, false},
        {"^Z padding mid-line", "ab" + Chars('\x1a', 3), {"ab"}, 0, false},
        {"^Z padding past a buffer", "x\r\n" + Chars('\x1a', 130), {"x"}, 0, false},
        {"^Z padding, then text", "a\r\n" + Chars('\x1a', 3) + "b", {"a"}, 0, false, true},
        {"^Z padding, then a line end", "a" + Chars('\x1a', 2) + "\r\n", {"a"}, 0, false, true},
        {"LF line ends only", "pear\nApple\n", {"pear\nApple\n"}, 0, true, false, true},
        {"LFs, a CR only after the ^Z", "a\nb\x1a\r\n", {"a\nb"}, 0, true, true, true},
        {"no final CR", "one\r\ntwo", {"one", "two"}, 0, false},
        {"empty input", "", {}, 0, false},
        {"one empty line", "\r\n", {""}, 0, false},
        {"empty lines", "\r\n\r\n\r", {"", "", ""}, 0, false},
        {"255 characters kept whole", Chars('a', 255) + "\r\nz", {Chars('a', 255), "z"}, 0, false},
        {"256 characters cut", Chars('b', 256) + "\r\nz\r\n", {Chars('b', 255), "z"}, 1, false},
        {"300 characters cut, rest skipped to CR",
         Chars('c', 255) + Chars('d', 45) + "\r\nnext\r\n" + Chars('e', 400),
         {Chars('c', 255), "next", Chars('e', 255)}, 2, false},
        {"LF in the skipped part", Chars('f', 260) + "\n" + "g\r\nh", {Chars('f', 255), "h"}, 1, true},
        {"^Z in the skipped part ends the input", Chars('i', 270) + "\x1a" "j\r\nk\r\n",
         {Chars('i', 255)}, 1, false, true},
        // Line ends found 16 bytes at a time: each stop in a later step, or the last of one.
        {"LF and CR in later steps", Chars('p', 20) + "\n" + Chars('q', 26) + "\r\n" + Chars('r', 17),
         {Chars('p', 20) + "\n" + Chars('q', 26), Chars('r', 17)}, 0, true},
        {"^Z in a later step", Chars('s', 33) + "\x1a" "t\r\n", {Chars('s', 33)}, 0, false, true},
        {"CR as the last byte of a step", Chars('u', 15) + "\r" + Chars('v', 16) + "\r\n",
         {Chars('u', 15), Chars('v', 16)}, 0, false},
        {"bytes above 127 and NUL kept", std::string("\xc4\x00\xff\r\n", 5), {std::string("\xc4\x00\xff", 3)}, 0, false},
    };
    return cases;
}

// Binds f to name and opens it for writing (as the replacement of the file with
// replace); the code that leaves pending.
static std::uint16_t Create(TextFile& f, const char* name, bool replace = false) {
    AssignFile(f, Cs(name));
    f.Replace = replace;
    RewriteFile(f);
    // Taking the code also clears it, so a failed open cannot silence the writes of a test that
    // goes on.
    return IoResult();
}

// Each case under buffer sizes that split CR LF and ^Z across refills.
TEST_F(TextFileTest, ReadLnFollowsTheLineRulesAtEveryBufferSize) {
    // With size 2, "alpha\r\nbeta" is read as al, ph, a CR, LF b: the CR ends one buffer and its
    // LF starts the next. Size 1 puts every pair across a refill, and 8192 holds each whole input
    // at once.
    const std::uint32_t sizes[] = {1, 2, 3, 5, 128, 8192};
    static std::uint8_t big[8192];
    std::uint8_t small[5];
    for (const LineCase& c : LineCases()) {
        Put("IN.TXT", c.data);
        for (std::uint32_t size : sizes) {
            SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(size));
            // The cut count and the seen marks are asked for without naming a file, so without
            // this reset each buffer size would add to the results of the one before.
            TestResetTextFiles();
            TextFile f{};
            AssignFile(f, Cs("IN.TXT"));
            // Size 128 is the file's own buffer and is tested by lending none. Sizes 1 to 5 share
            // one small array, of which the file may use only the length passed.
            if (size != 128) SetTextBuf(f, size == 8192 ? big : small, size);
            ResetFile(f);
            ASSERT_EQ(IoResult(), 0);
            EXPECT_EQ(ReadAll(f), c.want);
            EXPECT_EQ(LinesCut(), c.cut);
            EXPECT_EQ(BareLineFeedSeen(), c.bareLf);
            EXPECT_EQ(UnixTextSeen(), c.unixText);
            EXPECT_TRUE(FileEof(f));
            // With a one-byte buffer the byte after the ^Z is never in the buffer together with
            // it, yet the answer must be the same as with 8192.
            EXPECT_EQ(TextAfterEndMark(), c.textAfterZ);   // in the read, or on the disk
            CloseFile(f);
            EXPECT_EQ(IoResult(), 0);
        }
    }
}

TEST_F(TextFileTest, NothingIsReadPastTheEnd) {
    Put("IN.TXT", "last\x1a" "more\r\n");
    TextFile f{};
    AssignFile(f, Cs("IN.TXT"));
    ResetFile(f);
    CountedString s{};
    ReadLn(f, s);
    EXPECT_EQ(Str(s), "last");
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(FileEof(f));
        // Reading at the end is not an error: it empties the string, so "last" does not linger in
        // it, and leaves no code behind.
        ReadLn(f, s);
        EXPECT_EQ(s.Len, 0);
    }
    CloseFile(f);
    EXPECT_EQ(IoResult(), 0);
}

TEST_F(TextFileTest, OpenFailuresReportTheDosCode) {
    fs::create_directory("SUB");
    struct Case { const char* name; bool output; std::uint16_t want; };
    // The backslash is the DOS separator. A missing name in a folder that exists and a missing
    // folder on the way to the name give different codes; the third case opens a folder for
    // writing.
    const Case cases[] = {
        {"MISSING.TXT", false, DosFileNotFound},
        {"NODIR\\IN.TXT", false, DosPathNotFound},
        {"SUB", true, DosAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextFile f{};
        AssignFile(f, Cs(c.name));
        if (c.output) RewriteFile(f); else ResetFile(f);
        EXPECT_EQ(IoResult(), c.want);
        EXPECT_EQ(IoResult(), 0) << "taking the code clears it";
        EXPECT_EQ(f.Mode, TextClosed);
    }
}

TEST_F(TextFileTest, WrongDirectionLeavesItsCode) {
    TextFile f{};
    AssignFile(f, Cs("OUT.TXT"));
    WriteStr(f, "x");
    EXPECT_TRUE(IoPending());
    // Each code is taken before the next wrong call, because the first pending code is kept and
    // would hide the second.
    EXPECT_EQ(IoResult(), 105) << "write to a closed file";
    RewriteFile(f);
    ASSERT_EQ(IoResult(), 0);
    CountedString s{};
    ReadLn(f, s);
    EXPECT_EQ(IoResult(), 104) << "read from an output file";
    CloseFile(f);
    WriteLn(f);
    EXPECT_EQ(IoResult(), 105) << "write after close";
    // The "x" refused before the open must not turn up in the file opened afterwards.
    EXPECT_EQ(Get("OUT.TXT"), "");
}

// While a code is pending every read and write does nothing, until it is taken.
TEST_F(TextFileTest, PendingCodeSilencesReadsAndWrites) {
    Put("IN.TXT", "a\r\nb\r\n");
    TextFile in{}, out{}, closed{};
    AssignFile(in, Cs("IN.TXT"));
    ResetFile(in);
    AssignFile(out, Cs("OUT.TXT"));
    RewriteFile(out);
    ASSERT_EQ(IoResult(), 0);

    WriteStr(out, "before");
    // This file was never bound or opened, yet its code stops work on the other two as well: there
    // is one pending code for all files.
    WriteStr(closed, "x");              // leaves 105
    ASSERT_TRUE(IoPending());
    WriteStr(out, "during");
    WriteLn(out);
    // Filled beforehand, so that the length of 0 below shows ReadLn emptied the string and did not
    // merely leave it alone.
    CountedString s = Cs("untouched");
    ReadLn(in, s);
    EXPECT_EQ(s.Len, 0);
    EXPECT_TRUE(FileEof(in)) << "a pending code ends the loaders' loop";
    CloseFile(out);
    EXPECT_EQ(Get("OUT.TXT"), "") << "the buffered text is not written while the code is pending";
    EXPECT_EQ(IoResult(), 105) << "the first code is kept";

    EXPECT_FALSE(FileEof(in));
    ReadLn(in, s);
    EXPECT_EQ(Str(s), "a") << "nothing was consumed while the code was pending";
    CloseFile(in);
}

// A disk file is written only when its buffer is full or at close.
TEST_F(TextFileTest, DiskFileIsWrittenInWholeBuffers) {
    TextFile f{};
    ASSERT_EQ(Create(f, "OUT.TXT"), 0);
    EXPECT_FALSE(f.FlushEachWrite);
    WriteStr(f, Chars('a', 100).c_str());
    WriteLn(f);
    EndWrite(f);
    EXPECT_EQ(Get("OUT.TXT"), "") << "102 bytes stay in the 128-byte buffer";
    // The buffer holds 102 bytes, so 26 of these 30 fill it to 128 and send it out; the other 4
    // wait for the close.
    WriteStr(f, Chars('b', 30).c_str());
    EXPECT_EQ(Get("OUT.TXT"), Chars('a', 100) + "\r\n" + Chars('b', 26));
    CloseFile(f);
    EXPECT_EQ(Get("OUT.TXT"), Chars('a', 100) + "\r\n" + Chars('b', 30));
    EXPECT_EQ(IoResult(), 0);

    static std::uint8_t big[8192];
    ASSERT_EQ(Create(f, "BIG.TXT"), 0);
    SetTextBuf(f, big, sizeof big);
    std::string text;
    // Each line takes 13 bytes, 11 characters and CR LF. The loop stops after 630 lines, at 8190
    // bytes, which leaves 2 free: "tail" then fills the buffer with "ta", 8192 bytes are written,
    // and "il" waits for the close.
    for (int k = 0; text.size() + 12 <= 8192; ++k) {
        WriteStr(f, "line 123456");
        WriteLn(f);
        text += "line 123456\r\n";
    }
    EXPECT_EQ(Get("BIG.TXT"), "") << "less than 8192 bytes: nothing written yet";
    WriteStr(f, "tail");
    EXPECT_EQ(Get("BIG.TXT").size(), 8192u);
    CloseFile(f);
    EXPECT_EQ(Get("BIG.TXT"), text + "tail");
    EXPECT_EQ(IoResult(), 0);
}

// A character device (NUL here) is flushed at the end of every write statement.
TEST_F(TextFileTest, CharacterDeviceIsFlushedEachWriteStatement) {
    TextFile f{};
    ASSERT_EQ(Create(f, "NUL"), 0);
    EXPECT_TRUE(f.FlushEachWrite);
    WriteStr(f, "abc");
    // Pos counts the bytes waiting in the buffer, so a return to 0 shows the flush. WriteLn ends
    // the statement by itself and needs no EndWrite after it.
    EXPECT_EQ(f.Pos, 3u);
    EndWrite(f);
    EXPECT_EQ(f.Pos, 0u);
    WriteStr(f, "line");
    WriteLn(f);
    EXPECT_EQ(f.Pos, 0u);
    CloseFile(f);
    EXPECT_EQ(IoResult(), 0);
}

TEST_F(TextFileTest, ConsoleShowsTextAtTheEndOfEachWriteStatement) {
    TestCrtCaptureOutput(true);
    TextFile f{};
    AssignConsoleDevice(f);
    RewriteFile(f);
    std::uint32_t n = 0;
    TestCrtOutput(n);
    // Whatever the open itself has sent lies before start and is left out of the comparisons.
    // start is not moved later, so each expected text repeats the ones before it.
    std::uint32_t start = n;
    WriteStr(f, "Hello, ");
    WriteStr(f, "screen");
    const char* shown = TestCrtOutput(n);
    EXPECT_EQ(n, start) << "nothing shown before the statement ends";
    WriteLn(f);
    shown = TestCrtOutput(n);
    EXPECT_EQ(std::string(shown + start, n - start), "Hello, screen\r\n");
    std::string longText = Chars('x', 300);
    // 300 characters do not fit the file's own 128-byte buffer, so the text passes through it in
    // several pieces and must still come out whole and in order.
    WriteStr(f, longText.c_str());
    EndWrite(f);
    shown = TestCrtOutput(n);
    EXPECT_EQ(std::string(shown + start, n - start), "Hello, screen\r\n" + longText);
    CloseFile(f);
    EXPECT_EQ(IoResult(), 0);
    TestCrtCaptureOutput(false);
}

TEST_F(TextFileTest, FailedWriteLeavesItsCodeAndSilencesTheRest) {
    TextFile f{};
    ASSERT_EQ(Create(f, "OUT.TXT"), 0);
    // Armed after the open, so the failure falls on the write made when the first 128 of the 200
    // characters fill the buffer, inside WriteStr and not at the close.
    TestFailNextWrite(DosDiskFull);
    WriteStr(f, Chars('a', 200).c_str());   // fills the buffer once: that write fails
    EXPECT_EQ(IoPending(), true);
    WriteStr(f, "more");
    CloseFile(f);
    EXPECT_EQ(f.Mode, TextClosed);
    EXPECT_EQ(IoResult(), DosDiskFull);
    EXPECT_EQ(Get("OUT.TXT"), "");
}

TEST_F(TextFileTest, FailedReadEndsTheInputWithItsCode) {
    Put("IN.TXT", "a\r\nb\r\n");
    TextFile f{};
    AssignFile(f, Cs("IN.TXT"));
    ResetFile(f);
    ASSERT_EQ(IoResult(), 0);
    TestFailNextRead(DosReadFault);
    // FileEof has to read to know whether a byte follows, so it meets the failure. It answers
    // true, which ends a loader's loop, and only the code tells a failed read from a real end.
    EXPECT_TRUE(FileEof(f));
    EXPECT_EQ(IoResult(), DosReadFault);
    CloseFile(f);
}

// Giving an open output another buffer writes out what the old one holds.
TEST_F(TextFileTest, NewBufferKeepsWhatWasWritten) {
    static std::uint8_t big[8192];
    TextFile f{};
    ASSERT_EQ(Create(f, "OUT.TXT"), 0);
    WriteStr(f, "first ");
    // Only 6 bytes are waiting, far from a full buffer, so it is the change of buffer that must
    // bring them out, ahead of "second".
    SetTextBuf(f, big, sizeof big);
    WriteStr(f, "second");
    CloseFile(f);
    EXPECT_EQ(Get("OUT.TXT"), "first second");
    EXPECT_EQ(IoResult(), 0);
}

TEST_F(TextFileTest, ReplacementTakesThePlaceOfTheOriginalOnlyAtClose) {
    Put("DATA.TXT", "old\r\n");
    TextFile f{};
    ASSERT_EQ(Create(f, "DATA.TXT", true), 0);
    // 302 bytes with the line end fill the 128-byte buffer twice, so text has already gone to disk
    // when the original is looked at below.
    WriteStr(f, Chars('n', 300).c_str());
    WriteLn(f);
    EXPECT_EQ(Get("DATA.TXT"), "old\r\n") << "the original stays until the close";
    CloseFile(f);
    EXPECT_EQ(IoResult(), 0);
    EXPECT_EQ(Get("DATA.TXT"), Chars('n', 300) + "\r\n");
    EXPECT_EQ(Entries(), std::set<std::string>{"DATA.TXT"}) << "no new file left beside it";
}

TEST_F(TextFileTest, AbandonedReplacementKeepsTheOriginal) {
    struct Case { const char* what; bool failWrite; bool abandon; };
    const Case cases[] = {
        {"abandoned", false, true},
        {"write failed before the close", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestResetTextFiles();
        Put("DATA.TXT", "old\r\n");
        TextFile f{};
        ASSERT_EQ(Create(f, "DATA.TXT", true), 0);
        if (c.failWrite) TestFailNextWrite(DosDiskFull);
        WriteStr(f, Chars('n', 300).c_str());
        // A replacement that lost a write must not take the original's place even through an
        // ordinary CloseFile; abandoning does the same without leaving a code.
        if (c.abandon) AbandonFile(f); else CloseFile(f);
        EXPECT_EQ(f.Mode, TextClosed);
        EXPECT_EQ(Get("DATA.TXT"), "old\r\n");
        EXPECT_EQ(Entries(), std::set<std::string>{"DATA.TXT"});
        EXPECT_EQ(IoResult(), c.failWrite ? DosDiskFull : 0);
    }
}

TEST_F(TextFileTest, AbandonedPlainOutputIsClosedWithItsText) {
    TextFile f{};
    ASSERT_EQ(Create(f, "OUT.TXT"), 0);
    WriteStr(f, "kept");
    // Without Replace there is no original to keep, so abandoning writes out the 4 buffered bytes
    // just as a close would.
    AbandonFile(f);
    EXPECT_EQ(f.Mode, TextClosed);
    EXPECT_EQ(Get("OUT.TXT"), "kept");
    EXPECT_EQ(IoResult(), 0);
}

// An output asked to keep its bytes: an existing file holds them until the first
// write reaches it, a stop before that leaves them, and a new name is created empty.
TEST_F(TextFileTest, KeptOutputIsEmptiedOnlyByItsFirstWrite) {
    // written is the number of characters sent before the stop or the close, and a null want
    // stands for the 200 characters of the case that passes the buffer. Closing with nothing
    // written still empties an existing file; only a stop spares it.
    struct Case { const char* what; bool exists; int written; bool abandon; const char* want; };
    const Case cases[] = {
        {"stopped before a line", true, 0, true, "old lines\r\n"},
        {"stopped with lines still in the buffer", true, 5, true, "old lines\r\n"},
        {"closed with nothing written", true, 0, false, ""},
        {"closed with lines", true, 3, false, "abc"},
        {"written past its buffer, then stopped", true, 200, true, nullptr},
        {"a new name, stopped before a line", false, 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestResetTextFiles();
        // The cases share one name, and the last needs it to be absent.
        std::remove("OUT.TXT");
        if (c.exists) Put("OUT.TXT", "old lines\r\n");
        TextFile f{};
        AssignFile(f, Cs("OUT.TXT"));
        f.KeepUntilWritten = true;
        RewriteFile(f);
        ASSERT_EQ(IoResult(), 0);
        EXPECT_TRUE(fs::exists("OUT.TXT"));
        EXPECT_EQ(Get("OUT.TXT"), c.exists ? "old lines\r\n" : "") << "nothing emptied at the open";
        std::string text = Chars('a', c.written);
        if (c.written == 3) text = "abc";
        // With 5 characters nothing leaves the buffer, and a stop drops them. With 200 the first
        // 128 replace the old lines, and the stop then adds the other 72.
        WriteStr(f, text.c_str());
        if (c.abandon) AbandonFile(f); else CloseFile(f);
        EXPECT_EQ(f.Mode, TextClosed);
        // Past the 128-byte buffer the first write emptied it: from then on a stop closes
        // it with its text, as any output.
        EXPECT_EQ(Get("OUT.TXT"), c.want ? std::string(c.want) : Chars('a', 200));
        EXPECT_EQ(IoResult(), 0);
    }
}

// Binding anew drops the old binding, but not what was written to it.
TEST_F(TextFileTest, RebindingKeepsBufferedOutput) {
    TextFile f{};
    ASSERT_EQ(Create(f, "FIRST.TXT"), 0);
    WriteStr(f, "first");
    // The 5 buffered bytes must go to FIRST.TXT before the name changes, or they would be lost or
    // land in the wrong file. The new name still needs an open of its own.
    AssignFile(f, Cs("SECOND.TXT"));
    EXPECT_EQ(f.Mode, TextClosed);
    EXPECT_EQ(Get("FIRST.TXT"), "first");
    EXPECT_FALSE(fs::exists("SECOND.TXT")) << "binding creates nothing";
    EXPECT_EQ(IoResult(), 0);
}

}  // namespace
