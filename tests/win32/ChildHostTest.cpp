// tests/win32/ChildHostTest.cpp - the Windows child runner on its own, without the
// program: a child is this test program run again up to the call, with the standard
// handles, the scratch folders and the earlier calls' answers of its parent, and the
// break reaches it through the console control handler's test entry.
#include <gtest/gtest.h>
#include <windows.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "ChildHost.hpp"

namespace {
HANDLE BreakSeen;                // inside a child: set by the console break
}

void TestConsoleBreak() { SetEvent(BreakSeen); }

static void Show(const std::string& text) {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

static std::string AllOfStandardInput() {
    std::string text;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

// The screen holds only what the body wrote, not the test framework's lines.
TEST(ChildHost, GivesTheExitCodeTheScreenAndWhatTheChildSent) {
    struct Case { ChildInput input; const char* text; };
    const Case cases[] = {{ChildInput::Text, "pear\r\napple\r\n"}, {ChildInput::Text, ""}, {ChildInput::Null, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ChildSetup setup;
        setup.input = c.input;
        setup.inputText = c.text;
        setup.captureScreen = true;
        ChildEnd end = RunChildProcess([] {
            const std::string in = AllOfStandardInput();
            Show("read [" + in + "]\r\n");
            SendToParent("note", 4);
            ExitProcess(7);
        }, setup);
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.code, 7);
        EXPECT_EQ(end.screen, "read [" + std::string(c.text) + "]\r\n");
        EXPECT_EQ(end.sent, "note");
    }
}

// The child runs the test again from its start: the calls before its own must answer
// as they did in the parent, or it would take another way through the test.
TEST(ChildHost, ALaterChildSeesTheEarlierAnswersAndTheParentsFolder) {
    const std::string folder = MakeScratchFolder("childhost");
    ASSERT_FALSE(folder.empty());
    std::vector<int> codes;
    for (int k = 0; k < 3; ++k) {
        ChildEnd end = RunChildProcess([&] {
            std::string seen;
            for (int code : codes) seen += std::to_string(code) + ",";
            SendToParent(seen.data(), seen.size());
            std::ofstream(std::filesystem::path(folder) / ("call" + std::to_string(k)), std::ios::binary) << "x";
            ExitProcess(10 + k);
        }, ChildSetup{});
        codes.push_back(end.code);
        EXPECT_EQ(end.sent, k == 0 ? "" : k == 1 ? "10," : "10,11,");
        if (end.code != 10 + k) break;
    }
    EXPECT_EQ(codes, (std::vector<int>{10, 11, 12}));
    for (const char* name : {"call0", "call1", "call2"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / name)) << name;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// A child waiting for nothing but the break ends once the screen has shown the text.
TEST(ChildHost, TheBreakComesOnceTheScreenShowsTheText) {
    ChildSetup setup;
    setup.input = ChildInput::Null;
    setup.captureScreen = true;
    setup.breakAfter = "waiting\r\n";
    ChildEnd end = RunChildProcess([] {
        BreakSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Show("waiting\r\n");
        WaitForSingleObject(BreakSeen, INFINITE);
        Show("^C\r\n");
        ExitProcess(255);
    }, setup);
    EXPECT_EQ(end.code, 255);
    EXPECT_EQ(end.screen, "waiting\r\n^C\r\n");
    EXPECT_GE(end.msFromBreakToEnd, 0.0);
}
