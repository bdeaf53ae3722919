// tests/driver/DriverSupport.cpp - the driver suites' parse helper and child runner.
#include "DriverSupport.hpp"
#include <gtest/gtest.h>
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/StringUtils.hpp"

namespace {
// Prepares tails for the parser and runs program pieces in captured children, with RunProgram
// going through RunChild. Each slot holds the chain as it was before its handler joined, so the
// handler can put that back and run once.
ExitHandler KeptA, KeptB, KeptC;
}

void ParseTail(const std::string& tail) {
    CountedString line = Cs(tail);
    TrimLine(line, line);
    // Appended after the trim, which would otherwise remove it again.
    AppendChar(line, ' ');
    ParseCommandLine(line);
}

static void HandlerA() { ExitHandlerChain = KeptA; Note("A"); }
static void HandlerB() { ExitHandlerChain = KeptB; Note("B"); }
static void HandlerC() { ExitHandlerChain = KeptC; Note("C"); }

void JoinRecordingHandlers() {
    KeptA = ExitHandlerChain;
    ExitHandlerChain = HandlerA;
    KeptB = ExitHandlerChain;
    ExitHandlerChain = HandlerB;
    // KeptC now holds HandlerB, so a stop runs C, B, A and then whatever was there before.
    KeptC = ExitHandlerChain;
    ExitHandlerChain = HandlerC;
}

ChildRun RunChild(const std::function<void()>& body, const std::string& input) {
    ChildSetup setup;
    setup.input = ChildInput::Text;
    setup.inputText = input;
    setup.captureScreen = true;
    setup.fresh = true;
    setup.probe = true;
    return RunForked(body, setup);
}

ChildRun RunProgram(const std::vector<std::string>& args, const std::string& input,
                    const std::function<void()>& before) {
    return RunChild([&] {
        if (before) before();
        RunVurnMain(args);
    }, input);
}

void ExpectCleanStop(const ChildRun& r, const std::string& notes) {
    EXPECT_EQ(r.notes, notes);
    EXPECT_TRUE(r.stop.ran);
    EXPECT_EQ(r.stop.timerMode, 3);
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}
