// driver/Driver.hpp - the program's entry, its one stop path with the chain of exit
// handlers, and the fatal-error routine.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

// A module joins the chain by keeping the current handler and putting its own in its
// place; its handler first puts the kept one back, then does its work.
using ExitHandler = void (*)();
extern ExitHandler ExitHandlerChain;

extern std::uint32_t SortStartReading;   // timer reading before the sort
extern CountedString SortTimeText;       // at most 15 characters

[[noreturn]] void VurnMain(int argc, char** argv);
[[noreturn]] void StopProgram(std::uint8_t code);
// A DOS code as an exit code: never 0 for a failure, 255 for one above 255.
inline std::uint8_t ExitCodeOf(std::uint16_t code) {
    return code > 255 ? 255 : static_cast<std::uint8_t>(code);
}
[[noreturn]] void FatalError(const CountedString& message);
[[noreturn]] void FatalError(const char* message);

// The start-up order and the main flow, for tests that run a whole program in a
// forked child after setting up the stand-ins.
void RunInitialisations();
[[noreturn]] void RunMainFlow();
