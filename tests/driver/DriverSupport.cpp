// tests/driver/DriverSupport.cpp - the driver suites' parse helper and child runner.
#include "DriverSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/StringUtils.hpp"
#include "platform/Ports.hpp"
#include "platform/Xms.hpp"

namespace {
ExitHandler KeptA, KeptB, KeptC;
}

void ParseTail(const std::string& tail) {
    CountedString line = Cs(tail);
    TrimLine(line, line);
    AppendChar(line, ' ');
    ParseCommandLine(line);
}

void Note(const std::string& text) { SendToParent(text + "\n"); }

static void HandlerA() {
    ExitHandlerChain = KeptA;
    Note("A mode=" + std::to_string(TestTimerMode()) + " xms=" + std::to_string(TestXmsHandlesInUse()));
}
static void HandlerB() { ExitHandlerChain = KeptB; Note("B"); }
static void HandlerC() { ExitHandlerChain = KeptC; Note("C"); }

void JoinRecordingHandlers() {
    KeptA = ExitHandlerChain;
    ExitHandlerChain = HandlerA;
    KeptB = ExitHandlerChain;
    ExitHandlerChain = HandlerB;
    KeptC = ExitHandlerChain;
    ExitHandlerChain = HandlerC;
}

ChildRun RunChild(const std::function<void()>& body, const std::string& input) {
    ChildSetup setup;
    setup.input = ChildInput::Text;
    setup.inputText = input;
    setup.captureScreen = true;
    ChildEnd end = RunForked([&] {
        FreshStandIns();
        body();
    }, setup);
    ChildRun r;
    r.exited = end.exited;
    r.code = end.code;
    r.screen = end.screen;
    r.notes = end.sent;
    return r;
}

ChildRun RunProgram(const std::vector<std::string>& args, const std::string& input,
                    const std::function<void()>& before) {
    return RunChild([&] {
        if (before) before();
        RunVurnMain(args);
    }, input);
}
