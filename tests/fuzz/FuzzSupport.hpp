// tests/fuzz/FuzzSupport.hpp - what the fuzz targets share: a run of a piece of the
// program caught at its stop, the captured screen, and a check that names what broke.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Runs body in this process. Every stop of the program ends in _exit (DosExit); while
// body runs, that end comes back here instead of ending the fuzzer. Returns true when
// body returned, false when the program stopped, with its exit code in code.
bool RunToStop(const std::function<void()>& body, int& code);

// The screen captured from now on (CapturedConsole), ConsoleText and OutputText (as
// standard output on the console unit) open on it.
void CaptureScreenStreams();

// A broken invariant: the text and the case go to stderr, then abort() lets libFuzzer
// keep the input as a crash.
[[noreturn]] void Broken(const std::string& what);
// The message is built only when the check fails: the checks run on every input.
#define EXPECT_FUZZ(ok, what) \
    do {                        \
        if (!(ok)) Broken(what); \
    } while (0)

// Printable form of bytes for a message (\xNN for the others).
std::string Shown(const std::string& bytes);

// Where two texts part: "at byte k: got ... for ..." with up to 80 bytes of each.
std::string Difference(const std::string& got, const std::string& want);

// Standard input and output are on /dev/null from the start of every target: the
// program's redirected streams and its help screen reach no fuzzer log.
