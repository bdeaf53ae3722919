// platform/HostProcess.hpp - private to platform/: the process service (DosProcess)
// over its host half (platform/<host>/HostProcess.cpp), and what the services above
// take from the break rules. Never included outside platform/.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform/CountedString.hpp"

// ---- for the services above ---------------------------------------------------------

// The process start: the arguments kept for the command tail, breaks noted from now on.
void StartProcess(int argc, const char* const* argv);
bool BreakBeingTaken();                    // the routine of a taken break is running
bool BreakTypedAtTerminal();               // the break being taken was typed at a terminal
// What a taken break runs (the end module's: the DOS part of a break, then the
// program's handler). None is set before the run time sets its handler: nothing is in
// use then, and a break ends the process at once with 255.
void SetBreakRoutine(void (*routine)());
// The end of the process: after a break from a signal, by that signal where the host
// has them, else with code.
[[noreturn]] void EndProcess(std::uint8_t code);

// What is still done when a fault or an abort ends the process at once, past the
// program's end: words run in a signal handler (or the host's fault filter), so it
// makes only calls that are safe there. Set once at the start.
void SetLastWords(void (*words)());

// ---- the host half ------------------------------------------------------------------

void HostStartProcess();                   // breaks are noted from now on
// A break is noted (safe in a signal handler): the host's waits end on it until it is
// taken.
void HostBreakNoted();
void HostBreakTaken();
// A word of the host's arguments that goes into the tail quoted (DosCommandTail's).
using WordSplits = bool (*)(const CountedString& word);
// The command tail as the host gave it to the process (a Unix argv is joined, as
// JoinArguments does); false when it is longer than room.
bool HostCommandTail(int argc, const char* const* argv, WordSplits splits, char* text, std::size_t room,
                     std::size_t& len);
// The host's handler: a break noted, its cause (a signal, a control event; never 0)
// and whether it was typed at a terminal's break key.
void NoteBreak(int cause, bool typed);
// A sleep of at most ns nanoseconds that a noted break may end sooner.
void HostBreakWait(std::uint64_t ns);
// n bytes from the host's source of random bytes; false when it gives none now.
bool HostRandomBytes(unsigned char* out, std::size_t n);
// The last words, where set (the host's fault and abort handlers).
void SayLastWords();
// Ends the process with code; by the signal cause first, where the host has signals
// and cause is not 0.
[[noreturn]] void HostEndProcess(std::uint8_t code, int cause);

// The arguments joined with single blanks, a word that splits quoted (DosProcess.cpp);
// false when longer than room.
bool JoinArguments(int argc, const char* const* argv, WordSplits splits, char* text, std::size_t room,
                   std::size_t& len);
