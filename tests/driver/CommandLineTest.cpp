// tests/driver/CommandLineTest.cpp - the tokenizer's switch table and parameter list
// for each rule of the grammar, the number conversion, the queries, the password
// check, the string utilities, and the two command-line failures.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include "DriverSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Digest.hpp"
#include "driver/StringUtils.hpp"
#include "driver/UpperCase.hpp"
#include "platform/DosProcess.hpp"
#include "platform/TextFile.hpp"

namespace {

// The parse result in one line: each present switch in table order, with "=value"
// when a number was stored (minus for the lone "-") and "'text'" when it got a
// text; then " |" and each parameter in brackets.
std::string Describe() {
    std::string s;
    // The bounds are inclusive, and walking the table by character code makes the result
    // independent of the order typed: "/FWD" and "/F/W/D" both read "D F W", and capitals come
    // before small letters.
    for (int c = FirstSwitchChar; c <= LastSwitchChar; ++c) {
        const SwitchEntry& e = SwitchTable[c - FirstSwitchChar];
        if (!e.Present) continue;
        if (!s.empty()) s += ' ';
        s += static_cast<char>(c);
        // The two special values are sorted out before a number is printed; otherwise "/X-" would
        // show its marker as a long number instead of "=minus".
        if (e.Value == SwitchMinusValue) {
            s += "=minus";
        } else if (e.Value != SwitchGivenNoValue) {
            s += '=';
            s += std::to_string(e.Value);
        }
        // A text is kept apart from the number, so one switch can show both: "/@5=word" reads
        // "@=5'word'".
        if (e.HasText) {
            s += '\'';
            s += Str(e.Text);
            s += '\'';
        }
    }
    s += " |";
    // Parameters are numbered from 1, so the loop runs up to and including ParamCount.
    for (int n = 1; n <= ParamCount; ++n) {
        CountedString p;
        GetParam(n, p);
        s += " [" + Str(p) + "]";
    }
    return s;
}

// One tail as typed after the program name, and the line Describe() must give for it.
struct TailCase {
    const char* tail;
    const char* want;
};

// Several rows differ by one character. "A-B.TXT" is a name, but the blank in "A -B.TXT" makes the
// dash start a group, so B, '.', T and X all become switches. "/+5 /+" keeps the 5, as a repeat
// with no number doesn't clear it. "/X--5" has no valid number and leaves X merely present. "/X:
// ABC" gives X no text, because the blank ends the text before it starts. Quotes stay part of a
// name, and an unclosed one gets its closing quote.
const TailCase TailCases[] = {
    {"", " |"},
    {"/FWD", "D F W |"},
    {"-F -W -D", "D F W |"},
    {"/F/W/D", "D F W |"},
    {"-FW/D", "D F W |"},
    {"/f", "f |"},
    {"/+12", "+=12 |"},
    {"/+12x", "+=12 x |"},
    {"/+", "+ |"},
    {"/+5 /+7", "+=7 |"},
    {"/+5 /+", "+=5 |"},
    {"/+5 /+5-3", "+=5 |"},
    {"/X-", "X=minus |"},
    {"/X-5", "X=-5 |"},
    {"/X--", "X |"},
    {"/X--5", "X |"},
    {"/@-1=open sesame", "@=-1'open' | [sesame]"},
    {"/@5=word", "@=5'word' |"},
    {"/5", "5 |"},
    {"/-", " |"},
    {"-", " |"},
    {"- IN.TXT", " | [IN.TXT]"},
    {"A-B.TXT", " | [A-B.TXT]"},
    {"A -B.TXT", ". B T X | [A]"},
    {"C:/DATA/IN.TXT", ". A D I N T X | [C:]"},
    {"C:\\DATA\\IN.TXT", " | [C:\\DATA\\IN.TXT]"},
    {"\"MY FILE.TXT\"", " | [\"MY FILE.TXT\"]"},
    {"\"\"", " | [\"\"]"},
    {"\"A\"\"B\"", " | [\"A\"B\"]"},
    {"\"ABC", " | [\"ABC\"]"},
    {"\"AB CD", " | [\"AB CD\"]"},
    {"\"", " |"},
    {"\"a/b-c:d\"", " | [\"a/b-c:d\"]"},
    {"/X: ABC", "X | [ABC]"},
    {"/X:ABC/Y", "X'ABC' Y |"},
    {"/X=ABC DEF", "X'ABC' | [DEF]"},
    {"/X:ABC:DEF", "X'ABC:DEF' |"},
    {"/X\"Q R\" S", "X'\"Q R\"' | [S]"},
    {"/X \"Q\"", "X | [\"Q\"]"},
    {"/X:a /X:b", "X'b' |"},
    {"IN.TXT/F", "F | [IN.TXT]"},
    {"IN.TXT OUT.TXT THIRD", " | [IN.TXT] [OUT.TXT] [THIRD]"},
    {"A\tB", " | [A\tB]"},
    {"   /I   IN.TXT   ", "I | [IN.TXT]"},
    {"/?", "? |"},
    {"/h", "h |"},
    {"--help", "e h l p |"},
    {"/Ff", "F f |"},
};

TEST(ParseCommandLine, BuildsTheTableAndTheParameters) {
    for (const TailCase& c : TailCases) {
        SCOPED_TRACE(c.tail);
        ParseTail(c.tail);
        EXPECT_EQ(Describe(), c.want);
    }
}

TEST(ParseCommandLine, ResetsEverythingBeforeEachParse) {
    // This tail sets a text, a number, the help flag and a parameter, so the empty parse that
    // follows has something of each kind to clear.
    ParseTail("/X:abc /+5 /? IN.TXT");
    ASSERT_TRUE(HelpRequested);
    ParseTail("");
    EXPECT_EQ(Describe(), " |");
    EXPECT_FALSE(HelpRequested);
    // Filling p beforehand shows that GetParam really writes an empty text for a missing parameter
    // and doesn't just leave its argument alone.
    CountedString p = Cs("junk");
    GetParam(1, p);
    EXPECT_EQ(p.Len, 0);
}

TEST(ParseCommandLine, KeepsTheFirst31TextsOnly) {
    std::string tail;
    // The 40 words are A0, B1, C2 and so on, the letter starting over after Z. The 31st has k =
    // 30, and 30 % 26 = 4 gives 'E', hence "E30" below.
    for (int k = 0; k < 40; ++k) tail += std::string(1, static_cast<char>('A' + k % 26)) + std::to_string(k) + " ";
    ParseTail(tail);
    ASSERT_EQ(ParamCount, 31);
    CountedString p;
    GetParam(31, p);
    EXPECT_EQ(Str(p), "E30");
    // Numbers on both sides of the range, 32 and 0, must answer with an empty text.
    GetParam(32, p);
    EXPECT_EQ(p.Len, 0);
    GetParam(0, p);
    EXPECT_EQ(p.Len, 0);
}

TEST(ParseCommandLine, CutsTextsAt128AndNumbersAt35) {
    ParseTail(std::string(200, 'a'));
    CountedString p;
    GetParam(1, p);
    EXPECT_EQ(Str(p), std::string(128, 'a'));

    // 36 digits: the 35 kept read 7; all 36 would read 79.
    ParseTail("/+" + std::string(34, '0') + "79");
    EXPECT_EQ(SwitchValue('+', true), 7);
}

TEST(SwitchQueries, FoldLettersOnlyWhenAsked) {
    // The second argument asks for an exact case match: with false a capital F finds the 'f' given
    // here, with true it doesn't.
    ParseTail("/f /+3");
    EXPECT_TRUE(SwitchPresent('F', false));
    EXPECT_FALSE(SwitchPresent('F', true));
    EXPECT_TRUE(SwitchPresent('f', true));
    EXPECT_FALSE(SwitchPresent('G', false));
    EXPECT_EQ(SwitchValue('+', false), 3);
    EXPECT_EQ(SwitchValue('X', false), SwitchNotGiven);
    // Pins the marker to its number, two above the smallest 32-bit value, so a changed constant
    // shows up here.
    EXPECT_EQ(SwitchValue('X', false), -2147483646);

    // A letter given in both cases answers with the entry of the case asked for.
    ParseTail("/x5 /X7");
    EXPECT_EQ(SwitchValue('x', false), 5);
    EXPECT_EQ(SwitchValue('X', false), 7);
    ParseTail("/x5");
    EXPECT_EQ(SwitchValue('X', false), 5);
    EXPECT_EQ(SwitchValue('X', true), SwitchNotGiven);
    // Only letters fold: '@' and '`' are one bit apart, but not cases of each other.
    ParseTail("/@");
    EXPECT_FALSE(SwitchPresent('`', false));
}

// The digest the password is compared by: FIPS 180-4's examples, and lengths around
// the padding's edges (55, 56 and 64 bytes take one, two and two blocks).
TEST(DigestHex, GivesTheSha256OfTheText) {
    struct Case { std::string text; const char* hex; };
    // The last row fills two blocks exactly: 119 bytes, one padding byte and eight length bytes
    // make 128.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        // One place more than the digits, for the closing zero that EXPECT_STREQ reads up to.
        char got[DigestHexLen + 1];
        DigestHex(c.text.data(), c.text.size(), got);
        EXPECT_STREQ(got, c.hex);
    }
}

TEST(CheckPassword, MatchesOnlyTheExactText) {
    const std::string pw = TestPassword();
    // An ASSERT, since the rows below are built from the password; with an empty one, size() - 1
    // would wrap around.
    ASSERT_FALSE(pw.empty()) << "VURN_TEST_PASSWORD is not set";
    std::string upper = pw;
    // The capitals row expects a refusal, so the test password needs at least one small letter;
    // without one, upper would equal pw. It can't contain a blank either, because an unquoted
    // switch text ends there.
    for (char& ch : upper) if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    struct Case { std::string tail; bool debug; };
    // The number after '@' makes no difference to the match, but the text must be attached to the
    // switch. Quotes count as part of the text and so spoil it, and after a blank the password is
    // a parameter instead.
    const Case cases[] = {
        {"/@5=" + pw, true},
        {"/@-1=" + pw, true},
        {"/@=" + pw, true},
        {"/@:" + pw + " IN.TXT", true},
        {"/@5=" + pw + "x", false},
        {"/@5=" + pw.substr(0, pw.size() - 1), false},
        {"/@5=" + upper, false},
        {"/@5=\"" + pw + "\"", false},
        {"/@5\"" + pw + "\"", false},
        {"/@5 " + pw, false},
        {"/@5", false},
        {pw, false},
        {"/Y=" + pw, false},
    };
    char digest[DigestHexLen + 1];
    DigestHex(pw.data(), pw.size(), digest);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        // The parse has to come first: it stores the text that CheckPassword looks at, and it
        // clears the debug mode left by the previous row.
        ParseTail(c.tail);
        CheckPassword(digest);
        EXPECT_EQ(IsDebugMode(), c.debug);
    }
    // A new parse switches debug mode off again.
    ParseTail("/@5=" + pw);
    CheckPassword(digest);
    ASSERT_TRUE(IsDebugMode());
    ParseTail("");
    EXPECT_FALSE(IsDebugMode());
}

// When ok is false, value is only a filler and isn't compared.
struct NumberCase {
    const char* text;
    bool ok;
    std::int32_t value;
};

// Decimal numbers must fit the signed range, while hex fills all 32 bits, so $FFFFFFFF is -1 and
// $80000000 is the smallest value, which negation leaves unchanged. The suffix form takes a small
// 'h' and no sign. Blanks around a number are skipped, but a tab is not.
const NumberCase NumberCases[] = {
    {"0", true, 0},
    {"12", true, 12},
    {" 12 ", true, 12},
    {"+5", true, 5},
    {"-5", true, -5},
    {"007", true, 7},
    {"2147483647", true, INT32_MAX},
    {"-2147483648", true, INT32_MIN},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"12345678901", false, 0},
    {"99999999999999999999", false, 0},
    {"$1F", true, 31},
    {"$1f", true, 31},
    {"$7FFFFFFF", true, INT32_MAX},
    {"$80000000", true, INT32_MIN},
    {"-$80000000", true, INT32_MIN},
    {"$FFFFFFFF", true, -1},
    {"-$10", true, -16},
    {"+$10", true, 16},
    {"$00000001", true, 1},
    {"$123456789", false, 0},
    {"$", false, 0},
    {"$G", false, 0},
    {"1Fh", true, 31},
    {"1FH", false, 0},
    {"10h", true, 16},
    {"h", false, 0},
    {"1hh", false, 0},
    {"-1Fh", false, 0},
    {"", false, 0},
    {"   ", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"--5", false, 0},
    {"5-3", false, 0},
    {"1 2", false, 0},
    {"\t12", false, 0},
    {"12x", false, 0},
};

TEST(StrToLong, ConvertsDecimalAndHexOrFails) {
    for (const NumberCase& c : NumberCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No row expects 12345, so a conversion that reports success without storing its result is
        // caught.
        std::int32_t v = 12345;
        bool ok = StrToLong(Cs(c.text), v);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(StringUtilities, TrimCountExtractAndUpperCase) {
    struct TrimCase { std::string in, out; };
    // Blank, tab, CR and LF are cut from both ends; other control characters such as 0x01 and 0x0B
    // stay.
    const TrimCase trims[] = {
        {" \t abc \r\n", "abc"},
        {"a b", "a b"},
        {" \t\r\n ", ""},
        {"", ""},
        {"\x01 x \x01", "\x01 x \x01"},
        {"\x0B""x", "\x0B""x"},
    };
    for (const TrimCase& c : trims) {
        CountedString s = Cs(c.in);
        // Source and target are the same string, so trimming must work in place.
        TrimLine(s, s);
        EXPECT_EQ(Str(s), c.out);
    }

    // A run of separators counts as one, and those at either end make no empty words, which leaves
    // ab, c and def.
    CountedString s = Cs("//ab/c///def/");
    EXPECT_EQ(WordCount(s, "/"), 3);
    CountedString w;
    ExtractWord(1, s, "/", w);
    EXPECT_EQ(Str(w), "ab");
    ExtractWord(3, s, "/", w);
    EXPECT_EQ(Str(w), "def");
    ExtractWord(4, s, "/", w);
    EXPECT_EQ(w.Len, 0);
    EXPECT_EQ(WordCount(Cs(""), "/"), 0);
    // Every character of the second argument is a separator by itself, so blank and comma split
    // this into three words.
    EXPECT_EQ(WordCount(Cs("a b,c"), " ,"), 3);

    // '`', '{' and '@' sit right beside the letter ranges and must stay, as must the byte above
    // 127.
    CountedString u = Cs("in.txt \xE4z{`@Az");
    UpperCase(u, u);
    EXPECT_EQ(Str(u), "IN.TXT \xE4Z{`@AZ");
}

// ---- the two failures of start-up's parse, in forked children ----------------------

void ConsoleOutput() {
    // These children call the parser without the program's own start-up, so the error line needs
    // an output opened on the console to show in r.screen.
    AssignConsoleDevice(OutputText);
    RewriteFile(OutputText);
}

TEST(ParseCommandLine, InvalidSwitchStopsWithItsMessage) {
    struct Case { std::string tail; std::string ch; };
    const Case cases[] = {
        {"/$", "$"}, {"/!", "!"}, {"/{", "{"}, {"/F\xE9", "\xE9"}, {"/)", ")"},
        {"-FW$D IN.TXT", "$"}, {"IN.TXT /+5|", "|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        ChildRun r = RunChild([&] {
            JoinRecordingHandlers();
            ConsoleOutput();
            ParseTail(c.tail);
            // Reached only if the parse comes back. The extra note would then make ExpectCleanStop
            // fail, as it expects nothing but the three handlers' letters.
            Note("returned");
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.screen, "Error: switch " + c.ch + " is not valid\r\n");
        ExpectCleanStop(r);
    }
}

TEST(ParseCommandLine, SwitchesBeforeAnInvalidOneAreEntered) {
    ChildRun r = RunChild([] {
        ConsoleOutput();
        ExitHandlerChain = [] {
            // The handler takes itself off the chain before it does anything else, so it isn't
            // left there to run again.
            ExitHandlerChain = nullptr;
            Note(std::string(SwitchPresent('F', true) ? "F" : "-") + (SwitchPresent('W', true) ? "W" : "-") +
                 (SwitchPresent('D', true) ? "D" : "-"));
        };
        ParseTail("/F /W$D");
    });
    EXPECT_EQ(r.code, 1);
    // The parse stops at '$', after F and W were entered and before D was read.
    EXPECT_EQ(r.notes, "FW-\n");
}

TEST(CommandLineInit, ParsesTheJoinedArguments) {
    // The quoted name is spread over two arguments. Joining them with a blank restores "MY FILE"
    // as a single parameter, and the program name stays out of the tail.
    const char* argv[] = {"vurn", "/+3", "\"MY", "FILE\"", "out.txt"};
    TestSetArguments(5, argv);
    CommandLineInit();
    EXPECT_EQ(Describe(), "+=3 | [\"MY FILE\"] [out.txt]");
    EXPECT_EQ(Str(CommandTail), "/+3 \"MY FILE\" out.txt");
}

TEST(CommandLineInit, RefusesATailLongerThan127) {
    // One length on each side of the limit: 127 characters must pass and 128 must not.
    std::string fits(127, 'a'), over(128, 'a');
    ChildRun ok = RunChild([&] {
        const char* argv[] = {"vurn", fits.c_str()};
        TestSetArguments(2, argv);
        ConsoleOutput();
        CommandLineInit();
        Note(std::to_string(CommandTail.Len) + " " + std::to_string(ParamCount));
        StopProgram(0);
    });
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.notes, "127 1\n");

    ChildRun r = RunChild([&] {
        const char* argv[] = {"vurn", "/F", over.c_str()};
        TestSetArguments(3, argv);
        JoinRecordingHandlers();
        ConsoleOutput();
        CommandLineInit();
        Note("returned");
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.screen, "Error: command line longer than 127 characters\r\n");
    ExpectCleanStop(r);
}

// An argument that the tokenizer alone makes two or more names of goes into the tail
// quoted; one of switches and at most one name (a switch's text is no name) as it is.
TEST(CommandLineInit, AnArgumentThatSplitsIntoNamesIsQuoted) {
    struct Case { const char* arg; const char* tail; const char* parsed; };
    // Quotes inside a quoted argument are doubled in the tail and read back as single ones. Once
    // quoted, "/I a b" is a name and no longer a switch. "/X:a b" stays as it is, because 'a' is
    // the text of X and leaves b as the one name.
    const Case cases[] = {
        {"my list.txt", "\"my list.txt\"", " | [\"my list.txt\"]"},
        {"a \"b\" c", "\"a \"\"b\"\" c\"", " | [\"a \"b\" c\"]"},
        {"a\"b c\"", "\"a\"\"b c\"\"\"", " | [\"a\"b c\"\"]"},
        {"/I a b", "\"/I a b\"", " | [\"/I a b\"]"},
        {"a/I b", "\"a/I b\"", " | [\"a/I b\"]"},
        {"/I my", "/I my", "I | [my]"},
        {"/X:a b", "/X:a b", "X'a' | [b]"},
        {"/X: a", "/X: a", "X | [a]"},
        {" my ", " my ", " | [my]"},
        {"\"MY FILE\"", "\"MY FILE\"", " | [\"MY FILE\"]"},
        {"", "", " |"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const char* argv[] = {"vurn", c.arg};
        TestSetArguments(2, argv);
        CommandLineInit();
        EXPECT_EQ(Str(CommandTail), c.tail);
        EXPECT_EQ(Describe(), c.parsed);
    }
}

TEST(CommandLineInit, MoreThanTwoNamesStopTheRun) {
    // The limit of two belongs to CommandLineInit; the tokenizer itself takes more. The second
    // form checks that a quoted name with a blank counts as one name too.
    for (const char* third : {"c.txt", "\"c d\""}) {
        SCOPED_TRACE(third);
        ChildRun r = RunChild([&] {
            const char* argv[] = {"vurn", "/N", "a.txt", "b.txt", third};
            TestSetArguments(5, argv);
            JoinRecordingHandlers();
            ConsoleOutput();
            CommandLineInit();
            Note("returned");
        });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.screen, "Error: more than two file names\r\n");
        ExpectCleanStop(r);
    }
    // Two names with a switch between them are accepted. This runs in the test process itself, so
    // a wrong stop would end the whole suite.
    const char* two[] = {"vurn", "a.txt", "/I", "b.txt"};
    TestSetArguments(4, two);
    CommandLineInit();
    EXPECT_EQ(ParamCount, 2);
}

}  // namespace
