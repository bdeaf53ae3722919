// tests/platform/PtyHarness.hpp - runs a scenario in a child on a pseudo terminal and
// renders what it sent with a real terminal emulator (pyte).
#pragma once
#include <string>
#include <vector>

struct PtyKey {
    std::string WaitFor;          // raw output to wait for first (empty: none)
    bool WaitSuspendOff = false;  // wait until the child has switched the suspend key off
    int PauseMs = 0;              // then wait this long
    std::string Send;             // and type these bytes
    int Signal = 0;               // or send the child this signal (as kill does)
};

struct PtyOptions {
    int Cols = 80, Rows = 25;
    const char* Term = "xterm";   // TERM for the child (nullptr: unset)
    std::string Preset;           // text on the screen before the child starts
    bool Answer = true;           // answer the cursor-position query
    int AnswerRow = 1, AnswerCol = 1;
    std::vector<PtyKey> Keys;
};

struct PtyOutcome {
    int Status = -1;              // exit code, or 128 + signal
    std::string Raw;              // bytes the child sent
    std::vector<std::string> Screen;   // rendered rows, trailing blanks removed (UTF-8)
    int CursorRow = 0, CursorCol = 0;  // from 1
    std::string Report;           // what the child wrote on its report pipe
    std::string SttyBefore, SttyAfter;
    int Queries = 0;              // cursor-position queries seen
};

// The scenario runs in the child with the terminal as its standard streams and
// controlling terminal; reportFd is a pipe to the parent. It ends by returning
// (exit 0) or by ending the process itself.
PtyOutcome RunOnPty(void (*scenario)(int reportFd), const PtyOptions& options);
