// tests/driver/DriverSupport.hpp - helpers of the driver suites: a tail parsed the
// way start-up parses it, and a forked child that runs a piece of the program (or the
// whole program) to its stop with standard output and error captured.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.hpp"
#include "driver/Stop.hpp"

void ParseTail(const std::string& tail);   // trimmed, one blank appended, parsed

// The child gets fresh stand-ins (default machine) and the stop probe, standard input
// from `input` (a file), standard output and error on one pipe, so the screen is
// standard error.
ChildRun RunChild(const std::function<void()>& body, const std::string& input = "");
// The whole program: VurnMain with these argument words (the program name added).
ChildRun RunProgram(const std::vector<std::string>& args, const std::string& input = "",
                    const std::function<void()>& before = nullptr);

// Three handlers A, B, C joined in that order (C newest); each notes its letter when
// it runs.
void JoinRecordingHandlers();
constexpr const char* Recorded = "C\nB\nA\n";
// The recording handlers ran newest first and once (the notes are `notes`), and at the
// end the timer was back in mode 3 and no XMS block was held.
void ExpectCleanStop(const ChildRun& r, const std::string& notes = Recorded);
