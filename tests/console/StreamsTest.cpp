// tests/console/StreamsTest.cpp - the redirection test on DOS handles, the number
// texts, and the console unit's binding of the standard streams and its exit handler.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "TestSupport.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/TextFile.hpp"

namespace fs = std::filesystem;

namespace {

TEST(IsConsoleDevice, OnlyTheConsoleCountsAsNotRedirected) {
    TestResetTextFiles();
    ScratchDir dir("streams");
    ASSERT_FALSE(dir.path.empty());
    dir.Put("DISK.TXT", "x");
    struct Case { const char* name; bool console; };
    const Case cases[] = {
        {"CON", true},
        {"NUL", false},        // a character device, but not the console
        {"DISK.TXT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t handle = 0;
        ASSERT_EQ(DosOpen(Cs(c.name), handle), 0);
        EXPECT_EQ(IsConsoleDevice(handle), c.console);
        DosClose(handle);
    }
    EXPECT_FALSE(IsConsoleDevice(200)) << "a handle DOS refuses to describe";
}

TEST(IntToStr, WritesEveryValueInDecimal) {
    struct Case { std::int32_t value; const char* want; };
    // The lowest value is written as -2147483647 - 1 because the minus sign is not part of a
    // literal, and 2147483648 alone does not fit a 32-bit int.
    const Case cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {10, "10"}, {819200, "819200"},
        {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"},
    };
    for (const Case& c : cases) {
        CountedString s{};
        IntToStr(c.value, s);
        EXPECT_EQ(Str(s), c.want);
    }
}

TEST(AppendDecimal, AppendsAnUnsignedValueUpToTheTextsRoom) {
    struct Case { std::string head; std::uint32_t value; std::string want; };
    const Case cases[] = {
        {"offset ", 0, "offset 0"},
        {"", 4294967294u, "4294967294"},
        {"x", 4294967295u, "x4294967295"},
        {std::string(253, 'a'), 12345, std::string(253, 'a') + "12"},   // cut at 255
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CountedString s = Cs(c.head);
        // Digits are kept from the left: 253 characters leave room for two, so 12345 adds only
        // "12".
        AppendDecimal(s, c.value);
        EXPECT_EQ(Str(s), c.want);
    }
}

int ChainRuns;
// Emptying the chain is what lets the loop at the end of the ConsoleInit test finish; left in
// place, this handler would be called forever.
void EarlierHandler() { ++ChainRuns; ExitHandlerChain = nullptr; }

TEST(ConsoleInit, BindsBothStreamsToTheConsoleAndJoinsTheChain) {
    TestCrtCaptureOutput(true);
    ExitHandlerChain = EarlierHandler;
    ChainRuns = 0;
    ConsoleInit();
    EXPECT_EQ(InputText.Binding, BindConsole);
    EXPECT_EQ(InputText.Mode, TextInput);
    EXPECT_EQ(OutputText.Binding, BindConsole);
    EXPECT_EQ(OutputText.Mode, TextOutput);
    EXPECT_EQ(InputText.Handle, 0);
    EXPECT_EQ(OutputText.Handle, 1);
    ASSERT_NE(ExitHandlerChain, EarlierHandler);

    // The captured text may already hold output, so its length is taken before and after the write
    // and only the part between is compared.
    std::uint32_t before = 0, after = 0;
    TestCrtOutput(before);
    WriteStr(OutputText, "shown");
    WriteLn(OutputText);
    const char* text = TestCrtOutput(after);
    EXPECT_EQ(std::string(text + before, after - before), "shown\r\n");
    EXPECT_EQ(IoResult(), 0);

    // The handler puts the earlier one back; running the chain runs each once.
    while (ExitHandlerChain) ExitHandlerChain();
    EXPECT_EQ(ChainRuns, 1);
    TestCrtCaptureOutput(false);
}

}  // namespace
