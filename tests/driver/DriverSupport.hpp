// tests/driver/DriverSupport.hpp - helpers of the driver suites: a tail parsed the
// way start-up parses it, and a forked child that runs a piece of the program (or the
// whole program) to its stop with standard output and error captured.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.hpp"
#include "driver/Driver.hpp"
#include "driver/Stop.hpp"

void ParseTail(const std::string& tail);   // trimmed, one blank appended, parsed

struct ChildRun {
    bool exited = false;           // ended through exit, not a signal
    int code = -1;
    std::string screen;            // standard output and error together
    std::string notes;             // what the child noted, in order
};

// The child gets fresh stand-ins (default machine), standard input from `input`
// (a file), standard output and error on one pipe, so the screen is standard error.
// A body that returns ends the child with code 199.
ChildRun RunChild(const std::function<void()>& body, const std::string& input = "");
// The whole program: VurnMain with these argument words (the program name added).
ChildRun RunProgram(const std::vector<std::string>& args, const std::string& input = "",
                    const std::function<void()>& before = nullptr);
void Note(const std::string& text);        // inside a child: appended to the notes

// Three handlers A, B, C joined in that order (C newest); each notes its letter when
// it runs, and A, which runs last, also the timer mode and the XMS handles still held.
void JoinRecordingHandlers();
