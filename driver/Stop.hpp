// driver/Stop.hpp - the one stop path: the chain of exit handlers, StopProgram, the
// exit codes, the fatal-error routine, the failure line that ends a run and the report
// of a failed write.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"
#include "platform/TextFile.hpp"

// A module joins the chain by keeping the current handler and putting its own in its
// place; its handler first puts the kept one back, then does its work.
using ExitHandler = void (*)();
extern ExitHandler ExitHandlerChain;
// Joined once: a second join would make the chain run the handler for ever.
void JoinExitChain(ExitHandler handler, ExitHandler& kept);

// Exit codes of the whole program; a failed DOS call ends with its own code.
constexpr std::uint8_t ExitSuccess = 0;
constexpr std::uint8_t ExitBadCommandLine = 1;    // an invalid switch, a tail too long
constexpr std::uint8_t ExitBrokenPipe = 101;      // the reader of the output went away
constexpr std::uint8_t ExitOutOfMemory = 203;
constexpr std::uint8_t ExitFailure = 255;         // line limit, fatal error, break
// A DOS code as an exit code: never 0 for a failure, 255 for one above 255.
inline std::uint8_t ExitCodeOf(std::uint16_t code) {
    return code > 255 ? 255 : static_cast<std::uint8_t>(code);
}

[[noreturn]] void StopProgram(std::uint8_t code);
[[noreturn]] void FatalError(const CountedString& message);
[[noreturn]] void FatalError(const char* message);
// A failure's line on f, head then rest, and the stop with code.
[[noreturn]] void StopWithLine(TextFile& f, const char* head, const CountedString& rest, std::uint8_t code);
// A failed DOS call: head, the name, a blank and the DOS code, which is the exit code.
[[noreturn]] void StopWithCode(TextFile& f, const char* head, const CountedString& name, std::uint16_t code);
// Take the pending write failure, name it on the screen (quietly for a closed pipe)
// and give the exit code it calls for.
std::uint8_t ReportWriteFailure();
