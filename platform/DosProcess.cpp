// platform/DosProcess.cpp - version, command tail and the break rules, on every host:
// a break is only noted by the host's handler and taken at the next check, and after
// a break from a signal the process ends by it. The host half sets the handler, gives
// the raw tail and ends the process.
#include "platform/DosProcess.hpp"
#include "platform/HelperThread.hpp"

#include <atomic>
#include <cstring>

#include "platform/HostProcess.hpp"
#include "platform/HostSupport.hpp"

namespace {
constexpr std::size_t TailMax = 127;

std::uint8_t VersionMajor = 5;
#ifdef VURN_TEST_HOOKS
std::uint8_t VersionMinor = 0;
#endif

// The arguments as the process was given them.
int ArgCount;
const char* const* ArgValues;

// Written by the host's handler, read by any thread: lock-free, so safe in a handler.
std::atomic<int> BreakNoted;
std::atomic<int> BreakCause;             // the signal or event that noted it; 0 for a test
std::atomic<int> BreakTyped;             // typed at a terminal's break key, not sent by kill
static_assert(std::atomic<int>::is_always_lock_free, "the break flags are safe in a signal handler");
bool BreaksIgnored;
bool BreakTaken;                         // the routine of a taken break is running
int TakenCause;                          // the cause of the break taken; 0: none, or a test's
bool TakenTyped;
void (*BreakRoutine)();
void (*LastWords)();
// The process that stopped on a signal's break ends by that signal; the test build's
// forked runs end with the stop path's code unless a test asks for the signal.
bool EndBySignal = !HostTestHooks;
}

void SetLastWords(void (*words)()) { LastWords = words; }

void SayLastWords() {
    if (LastWords) LastWords();
}

void StartProcess(int argc, const char* const* argv) {
    ArgCount = argc;
    ArgValues = argv;
    HostStartProcess();
}

void NoteBreak(int cause, bool typed) {
    BreakCause = cause;
    BreakTyped = typed;
    BreakNoted = 1;
    HostBreakNoted();
}

std::uint8_t DosVersionMajor() { return VersionMajor; }

bool JoinArguments(int argc, const char* const* argv, WordSplits splits, char* text, std::size_t room,
                   std::size_t& len) {
    len = 0;
    for (int k = 1; k < argc; ++k) {
        std::size_t n = std::strlen(argv[k]);
        if (len + n + (k > 1 ? 1 : 0) > room) return false;
        if (k > 1) text[len++] = ' ';
        CountedString word;
        AssignText(word, argv[k], n);
        if (!splits || !splits(word)) {
            std::memcpy(text + len, argv[k], n);
            len += n;
            continue;
        }
        // As one name: in quotes, each quote of its own doubled.
        if (len == room) return false;
        text[len++] = '"';
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t need = argv[k][i] == '"' ? 2 : 1;
            if (len + need > room) return false;
            for (std::size_t q = 0; q < need; ++q) text[len++] = argv[k][i];
        }
        if (len == room) return false;
        text[len++] = '"';
    }
    return true;
}

// The test build's runs are given their arguments, on every host.
bool DosCommandTail(CountedString& tail, WordSplits splits) {
    tail.Len = 0;
    char text[TailMax];
    std::size_t n = 0;
    bool fits = HostTestHooks ? JoinArguments(ArgCount, ArgValues, splits, text, TailMax, n)
                              : HostCommandTail(ArgCount, ArgValues, splits, text, TailMax, n);
    if (!fits) return false;
    AssignText(tail, text, n);
    return true;
}

// ---- Ctrl-C ----------------------------------------------------------------------

void SetBreakRoutine(void (*routine)()) { BreakRoutine = routine; }

void DosCheckBreak() {
    if (!BreakNoted || BreaksIgnored) return;
    BreakNoted = 0;
    HostBreakTaken();
    BreakTaken = true;
    TakenCause = BreakCause;
    TakenTyped = BreakTyped != 0;
    if (!BreakRoutine) EndProcess(255);
    BreakRoutine();
    BreakTaken = false;   // a routine that returns lets the program go on, as DOS does
    TakenCause = 0;
}

bool DosBreakPending() { return BreakNoted != 0; }
bool DosBreakUnderWay() { return BreakNoted != 0 || BreakTaken; }
bool BreakBeingTaken() { return BreakTaken; }
bool BreakTypedAtTerminal() { return BreakTaken && TakenTyped; }
void DosIgnoreBreaks() { BreaksIgnored = true; }

// A shell stops a loop or a script only for a program that ended by the signal: the
// signal of the break is raised again with its default action once all is safe. One
// that came when the stop was under way was not taken, but it still ends the process.
void EndProcess(std::uint8_t code) {
    int cause = TakenCause != 0 && BreakTaken ? TakenCause : BreakNoted ? BreakCause.load() : 0;
    EndHelperThreadsAhead();
    HostEndProcess(code, EndBySignal ? cause : 0);
}

#ifdef VURN_TEST_HOOKS
namespace {
char ArgPool[8192];          // the arguments a test sets, kept as DosStart keeps argv
const char* ArgPointers[256];
}

std::uint8_t DosVersionMinor() { return VersionMinor; }

void TestSetDosVersion(std::uint8_t major, std::uint8_t minor) {
    VersionMajor = major;
    VersionMinor = minor;
}

void TestSetArguments(int argc, const char* const* argv) {
    std::size_t used = 0;
    int n = 0;
    for (int k = 0; k < argc && n < 256; ++k) {
        std::size_t len = std::strlen(argv[k]);
        if (used + len + 1 > sizeof ArgPool) break;
        std::memcpy(ArgPool + used, argv[k], len + 1);
        ArgPointers[n++] = ArgPool + used;
        used += len + 1;
    }
    ArgCount = n;
    ArgValues = ArgPointers;
}

void TestNoteBreak() { NoteBreak(0, false); }

void TestEndBySignal(bool on) { EndBySignal = on; }

void ResetProcess() {
    BreakNoted = 0;
    HostBreakTaken();
    BreaksIgnored = false;
    BreakTaken = false;
    TakenCause = 0;
    TakenTyped = false;
    EndBySignal = false;
    BreakRoutine = nullptr;
    VersionMajor = 5;
    VersionMinor = 0;
}
#endif
