// driver/Stop.cpp - the one stop path with its chain of exit handlers, the fatal-error
// routine, the failure line that ends a run and the report of a failed write.
#include "driver/Stop.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"

ExitHandler ExitHandlerChain;

void JoinExitChain(ExitHandler handler, ExitHandler& kept) {
    if (ExitHandlerChain == handler) return;
    kept = ExitHandlerChain;
    ExitHandlerChain = handler;
}

// A message before the options are set up (or after a stop closed it) still reaches
// the screen.
static void EnsureConsoleText() {
    if (ConsoleText.Mode == TextOutput && ConsoleText.Binding == BindConsole) return;
    AssignConsoleDevice(ConsoleText);
    RewriteFile(ConsoleText);
    IoResult();
}

// A failed write is never passed off as a sorted file: the pending code is taken and
// named on the screen. A reader that went away (a closed pipe) wants no more: nothing
// is said and the run ends with 101.
std::uint8_t ReportWriteFailure() {
    std::uint16_t code = IoResult();
    if (DosBrokenPipe()) return ExitBrokenPipe;
    CountedString text;
    NameAndCode(NameOrStdio(OutputName), code, text);
    WriteLine(ConsoleText, "Cannot write ", text);
    if (DosKeptReplacement(text)) WriteLine(ConsoleText, "Sorted lines kept in ", text);
    return ExitCodeOf(code);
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
    // An end that would be a success but could not write out the last of its output
    // (the help screen into a full disk) is reported as a failed write.
    if (code == 0 && IoPending()) {
        EnsureConsoleText();
        code = ReportWriteFailure();
    }
    // The file is sorted, but its new file could not be removed: the user is told where.
    CountedString left;
    if (code == 0 && DosLeftReplacement(left)) {
        EnsureConsoleText();
        WriteLine(ConsoleText, "Sorted copy left in ", left);
    }
    DosExit(code);
}

void StopWithLine(TextFile& f, const char* head, const CountedString& rest, std::uint8_t code) {
    WriteLine(f, head, rest);
    StopProgram(code);
}

void StopWithCode(TextFile& f, const char* head, const CountedString& name, std::uint16_t code) {
    CountedString rest;
    NameAndCode(name, code, rest);
    StopWithLine(f, head, rest, ExitCodeOf(code));
}

void FatalError(const CountedString& message) {
    IoResult();                    // a pending code would swallow the message
    EnsureConsoleText();
    StopWithLine(ConsoleText, "Fatal error:  ", message, ExitFailure);
}

void FatalError(const char* message) {
    CountedString text;
    AssignText(text, message);
    FatalError(text);
}
