// tests/platform/DosRulesTest.cpp - the DOS stand-in's rules that hold on every host:
// the command tail and version, the name rules, the devices NUL and CON, the handle
// table. Built and run on Linux and, under Wine, on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "DosHandlesSupport.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"

namespace fs = std::filesystem;

namespace {
#ifdef _WIN32
constexpr bool HostIsWindows = true;
#else
constexpr bool HostIsWindows = false;
#endif

// Each test in a fresh folder of the host's temporary area, made the current one.
class DosRules : public testing::Test {
protected:
    fs::path dir, home;
    void SetUp() override {
        TestDosReset();
        std::random_device seed;
        dir = fs::temp_directory_path() / ("vurn-rules-" + std::to_string(seed()));
        ASSERT_TRUE(fs::create_directory(dir));
        home = fs::current_path();
        fs::current_path(dir);
        Arguments({});
    }
    void TearDown() override {
        TestDosReset();
        fs::current_path(home);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
}

TEST_F(DosRules, CommandTailJoinsArgumentsUpTo127Characters) {
    Arguments({"/I", "in.txt", "\"MY FILE.TXT\""});
    CountedString tail;
    ASSERT_TRUE(DosCommandTail(tail, nullptr));
    EXPECT_EQ(Str(tail), "/I in.txt \"MY FILE.TXT\"");

    std::string a(63, 'a'), b(63, 'b');        // 63 + 1 + 63 = 127
    Arguments({a.c_str(), b.c_str()});
    ASSERT_TRUE(DosCommandTail(tail, nullptr));
    EXPECT_EQ(tail.Len, 127);
    std::string c(64, 'c');                      // 63 + 1 + 64 = 128: a cut tail could name another file
    Arguments({a.c_str(), c.c_str()});
    EXPECT_FALSE(DosCommandTail(tail, nullptr));
    EXPECT_EQ(tail.Len, 0);
    Arguments({});
    ASSERT_TRUE(DosCommandTail(tail, nullptr));
    EXPECT_EQ(tail.Len, 0);
}

// A word the caller says splits goes in quotes, its own quotes doubled; the quotes
// count towards the 127 characters.
TEST_F(DosRules, CommandTailQuotesAWordThatSplits) {
    WordSplits blank = [](const CountedString& w) {
        for (int k = 0; k < w.Len; ++k)
            if (w.Text[k] == ' ') return true;
        return false;
    };
    Arguments({"/N", "my list.txt", "a \"b\"", "OUT.TXT"});
    CountedString tail;
    ASSERT_TRUE(DosCommandTail(tail, blank));
    EXPECT_EQ(Str(tail), "/N \"my list.txt\" \"a \"\"b\"\"\" OUT.TXT");

    std::string a(61, 'a'), b(63, 'b');          // 61 + 1 + 2 + 63 = 127
    b[10] = ' ';
    Arguments({a.c_str(), b.c_str()});
    ASSERT_TRUE(DosCommandTail(tail, blank));
    EXPECT_EQ(tail.Len, 127);
    b += 'b';                                    // 128 with its quotes
    Arguments({a.c_str(), b.c_str()});
    EXPECT_FALSE(DosCommandTail(tail, blank));
    std::string q(33, '"');                      // 95 as typed; each quote doubled: 61 + 1 + 2 + 1 + 64
    q[0] = ' ';
    Arguments({a.c_str(), q.c_str()});
    EXPECT_FALSE(DosCommandTail(tail, blank));
}

TEST_F(DosRules, VersionIsFiveUnlessScripted) {
    EXPECT_EQ(DosVersionMajor(), 5);
    EXPECT_EQ(DosVersionMinor(), 0);
    TestSetDosVersion(2, 11);
    EXPECT_EQ(DosVersionMajor(), 2);
    EXPECT_EQ(DosVersionMinor(), 11);
}

TEST_F(DosRules, BadNamesGiveTheirCodes) {
    fs::create_directory("sub");
    WriteAll("file.txt", "x");
    if (!HostIsWindows) {   // letter case never matters on Windows: one file
        WriteAll("two.txt", "1");
        WriteAll("Two.txt", "2");
    }
    std::string long80(80, 'q');
    struct Case { std::string name; std::uint16_t open, create; };
    const Case cases[] = {
        {"*.TXT", 3, 3},
        {"FILE.TX?", 3, 3},
        {"\"FILE.TXT\"", 3, 3},              // a quoted name keeps its quotes
#ifndef _WIN32   // a drive letter is a path on Windows (AbsoluteNamesAndBackslashes)
        {"C:FILE.TXT", 3, 3},
        {"C:\\FILE.TXT", 3, 3},
#endif
        {"NOSUCH\\FILE.TXT", 3, 3},          // missing directory
        {"FILE.TXT\\X.TXT", 3, 3},           // a file used as a directory
        {"SUB\\\\FILE.TXT", 3, 3},           // empty component
        {"SUB\\", 3, 3},
        {"SUB", 5, 5},                       // a directory given as a file
#ifndef _WIN32
        {"TWO.TXT", 2, 2},                   // two entries differ only in case
#endif
        {"MISSING.TXT", 2, 0},
        {long80, 3, 3},                      // longer than the program keeps: never cut here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t h = 0;
        EXPECT_EQ(Open(c.name, h), c.open);
        if (c.open == 0) DosClose(h);
        EXPECT_EQ(Create(c.name, h), c.create);
        if (c.create == 0) DosClose(h);
    }
    if (!HostIsWindows) {
        EXPECT_EQ(ReadAll("two.txt"), "1");
        EXPECT_EQ(ReadAll("Two.txt"), "2");
    }
    EXPECT_FALSE(fs::exists(std::string(79, 'q')));
    EXPECT_FALSE(fs::exists(long80));
    EXPECT_EQ(ReadAll("file.txt"), "x");
}

TEST_F(DosRules, FullLengthNameThatWasNotCutOpens) {
    std::string name79(79, 'n');
    WriteAll(name79, "ok");
    std::uint16_t h = 0;
    ASSERT_EQ(Open(std::string(79, 'N'), h), 0);
    EXPECT_EQ(ReadHandle(h), "ok");
}


TEST_F(DosRules, AbsoluteNamesAndBackslashes) {
    fs::create_directories("a/b");
    WriteAll("a/b/c.txt", "abc");
    std::string abs = dir.string() + "/a/b/c.txt";
    std::string dos = abs;
    for (char& c : dos) if (c == '/') c = '\\';
    std::uint16_t h = 0;
    ASSERT_EQ(Open(dos, h), 0);
    EXPECT_EQ(ReadHandle(h), "abc");
    DosClose(h);
    ASSERT_EQ(Open("A\\B\\..\\B\\.\\C.TXT", h), 0);
    DosClose(h);
}

TEST_F(DosRules, NulAndConAreDevicesInEveryDirectory) {
    fs::create_directory("sub");
    for (const char* name : {"NUL", "NUL.TXT", "SUB\\NUL.DAT", "nul"}) {
        SCOPED_TRACE(name);
        std::uint16_t h = 0, info = 0;
        ASSERT_EQ(Create(name, h), 0);
        EXPECT_EQ(WriteHandle(h, "gone"), 0);
        EXPECT_EQ(DosDeviceInfo(h, info), 0);
        EXPECT_EQ(info, DevCharacter | DevNull);
        EXPECT_FALSE(DosIsConsoleHandle(h));
        EXPECT_EQ(DosClose(h), 0);
        ASSERT_EQ(Open(name, h), 0);
        EXPECT_EQ(ReadHandle(h), "");
        DosClose(h);
    }
    std::uint16_t h = 0;
    EXPECT_EQ(Create("NOSUCH\\NUL", h), 3);
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    EXPECT_FALSE(fs::exists("NUL"));

    ASSERT_EQ(Create("CON", h), 0);
    std::uint16_t info = 0;
    EXPECT_TRUE(DosIsConsoleHandle(h));
    EXPECT_EQ(DosDeviceInfo(h, info), 0);
    EXPECT_EQ(info, DevCharacter | DevConsoleIn | DevConsoleOut);
    TestCrtCaptureOutput(true);
    EXPECT_EQ(WriteHandle(h, "to the screen\r\n"), 0);
    std::uint32_t n = 0;
    const char* out = TestCrtOutput(n);
    EXPECT_EQ(std::string(out, n), "to the screen\r\n");
    TestCrtCaptureOutput(false);
    DosClose(h);
    EXPECT_FALSE(fs::exists("CON"));

    // The host's own console names: the console on Windows, a file elsewhere.
    for (const char* name : {"CONOUT$", "conin$"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Create(name, h), 0);
        EXPECT_EQ(DosIsConsoleHandle(h), HostIsWindows);
        DosClose(h);
        EXPECT_EQ(fs::exists(name), !HostIsWindows);
    }
}


TEST_F(DosRules, HandlesFromFiveUntilTheyRunOut) {
    std::vector<std::uint16_t> got;
    std::uint16_t h = 0, code;
    while ((code = Open("NUL", h)) == 0 && got.size() < 100) got.push_back(h);
    EXPECT_EQ(code, DosNoHandle);
    ASSERT_EQ(got.size(), 15u);
    EXPECT_EQ(got.front(), 5);
    EXPECT_EQ(got.back(), 19);
    WriteAll("f.txt", "f");
    EXPECT_EQ(Open("F.TXT", h), DosNoHandle);
    EXPECT_EQ(Create("G.TXT", h), DosNoHandle);
    EXPECT_FALSE(fs::exists("G.TXT"));
    EXPECT_EQ(DosClose(got[3]), 0);
    ASSERT_EQ(Open("F.TXT", h), 0);
    EXPECT_EQ(h, got[3]);                    // the freed handle is taken again
    EXPECT_EQ(ReadHandle(h), "f");
    EXPECT_EQ(DosClose(h), 0);
    EXPECT_EQ(DosClose(h), DosInvalidHandle);
    std::uint16_t info;
    char c;
    std::uint16_t n;
    EXPECT_EQ(DosDeviceInfo(h, info), DosInvalidHandle);
    EXPECT_EQ(DosRead(h, &c, 1, n), DosInvalidHandle);
    EXPECT_EQ(DosWrite(h, &c, 1, n), DosInvalidHandle);
    EXPECT_EQ(DosDeviceInfo(3, info), DosInvalidHandle);
    EXPECT_EQ(DosDeviceInfo(200, info), DosInvalidHandle);
}

