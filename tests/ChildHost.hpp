// tests/ChildHost.hpp - the host's half of the test helpers, behind TestSupport: a
// scratch folder, and a child process that runs a piece of the program with the
// setup's standard handles and gives back how it ended and what it sent. The POSIX half
// forks; the Windows half runs the test program again for the one test and call.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include "TestSupport.hpp"

// A new empty folder for the tag; empty when it could not be made.
std::string MakeScratchFolder(const std::string& tag);
// A pipe as two C runtime descriptors (binary), read end first; false when it could
// not be made.
bool OpenPipe(int fds[2]);

struct ChildEnd {
    bool exited = false;            // ended through exit, not a signal or a crash
    int code = -1;                  // exit code; -1 when it did not exit
    bool timedOut = false;          // outlived the guard time and was killed
    std::string screen;             // standard output and error, when captured
    std::string sent;               // what the child sent with SendToParent, in order
    double msFromBreakToEnd = -1;   // when setup.breakAfter matched
};
// Runs body in a child with standard input, output and error as the setup asks and
// waits for its end, sending the break once the screen shows setup.breakAfter. body
// never returns (it ends the program). A child still running at the guard time is
// killed, and the test fails.
ChildEnd RunChildProcess(const std::function<void()>& body, const ChildSetup& setup);

// Inside a child: bytes to the parent, in order (outside one: nothing).
void SendToParent(const char* data, std::size_t size);
