// driver/Driver.cpp - the program's entry: the start-up order, the main flow, the
// one stop path with its chain of exit handlers, and the fatal-error routine.
#include "driver/Driver.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/OpenAndLoad.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Options.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "sort/SortRange.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/Output.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"
#include "timing/IntervalTimer.hpp"
#include "timing/StatsReport.hpp"

ExitHandler ExitHandlerChain;
std::uint32_t SortStartReading;
CountedString SortTimeText;

namespace {
// The 15 cells of the cursor's row that the sort's marks may have used.
constexpr CountedString ProgressField = {15, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
constexpr std::uint8_t SortTimeRoom = 15;
constexpr std::uint8_t BreakExitCode = 255;
}

// A message before the options are set up (or after a stop closed it) still reaches
// the screen.
static void EnsureConsoleText() {
    if (ConsoleText.Mode == TextOutput && ConsoleText.Binding == BindConsole) return;
    AttachConsole(ConsoleText);
    RewriteFile(ConsoleText);
    IoResult();
}

// An end that would be a success but could not write out the last of its output (the
// help screen into a full disk) is reported as a failed write and ends with its code;
// a reader that went away ends it quietly.
static std::uint8_t LastWriteFailed() {
    EnsureConsoleText();
    return ReportWriteFailure();
}

// The run time's own Ctrl-C handler: a break ends the run through the stop path.
static void RunTimeBreakHandler() { StopProgram(BreakExitCode); }

void RunInitialisations() {
    // The run time: heap, standard streams on the DOS standard handles, Ctrl-C.
    const CountedString standard{};
    MemoryInit();
    AssignFile(InputText, standard);
    ResetFile(InputText);
    AssignFile(OutputText, standard);
    RewriteFile(OutputText);
    IoResult();                    // a closed standard handle is the program's concern later
    DosSetCtrlCHandler(RunTimeBreakHandler);

    ConsoleInit();
    IntervalTimerInit();
    CommandLineInit();
    StreamSetupInit();
    XmsDetect();
}

void RunMainFlow() {
    SetUpOptions();
    OpenAndLoad();
    --LineCount;
    if (StatsEnabled) SortStartReading = ReadTimer();

    if (LineCount != -1 && !(SwitchValue('@', false) == -1 && IsDebugMode()))
        SortRange(0, LineCount);

    if (!FastMode) {
        // The field starts where the marks do: column 1 of the cursor's row.
        PutStringAt(ProgressField, CursorRow(), 1, ConsoleAttribute());
    }

    if (StatsEnabled) {
        std::uint32_t stop = ReadTimer();
        FormatElapsed(SortStartReading, stop, SortTimeText);
        if (SortTimeText.Len > SortTimeRoom) SortTimeText.Len = SortTimeRoom;
    }

    WriteOutputAndReport();
    WarnCutLines();
    StopProgram(0);
}

void VurnMain(int argc, char** argv) {
    DosStart(argc, argv);
    RunInitialisations();
    RunMainFlow();
}

void StopProgram(std::uint8_t code) {
    DosIgnoreBreaks();
    // Each handler unhooks itself before its work, so it runs once even when a
    // handler stops the program again.
    while (ExitHandlerChain) ExitHandlerChain();
    // A run that failed never puts a half-written file in place of its input.
    if (code != 0) AbandonFile(OutputText);
    CloseFile(InputText);
    CloseFile(OutputText);
    if (code == 0 && IoPending()) code = LastWriteFailed();
    DosExit(code);
}

void FatalError(const CountedString& message) {
    IoResult();                    // a pending code would swallow the message
    EnsureConsoleText();
    WriteStr(ConsoleText, "Fatal error: ");
    WriteStr(ConsoleText, " ");
    WriteStr(ConsoleText, message);
    WriteLn(ConsoleText);
    StopProgram(255);
}

void FatalError(const char* message) {
    CountedString text;
    AssignText(text, message);
    FatalError(text);
}
