// platform/DosProcess.cpp - version, command tail, the signal rules, Ctrl-C and the
// process end. The services above add their part of a break and of the end as steps.
#include "platform/DosProcess.hpp"

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "platform/HostSupport.hpp"
#include "platform/posix/PosixSupport.hpp"

int ArgCount;
const char* const* ArgValues;
ProcessSteps HostSteps;

namespace {
constexpr std::size_t TailMax = 127;

std::uint8_t VersionMajor = 5, VersionMinor = 0;

// Written by the signal handler, read by any thread: lock-free, so safe in a handler.
std::atomic<int> BreakNoted;
std::atomic<int> BreakSignal;            // the signal that noted it; 0 for a test
std::atomic<int> BreakFromKey;           // sent by a terminal's break key, not by kill
static_assert(std::atomic<int>::is_always_lock_free, "the break flags are safe in a signal handler");
bool BreaksIgnored;
bool BreakTaken;                         // the handler of a taken break is running
int TakenSignal;                         // the signal of the break taken; 0: none, or a test's
void (*CtrlCHandler)();
// The process that stopped on a signal's break ends by that signal; the test build's
// forked runs end with the stop path's code unless a test asks for the signal.
bool EndBySignal = !HostTestHooks;
}

static void NoteBreak(int sig, siginfo_t* info, void*) {
    BreakSignal = sig;
    BreakFromKey = info && info->si_code == SI_KERNEL;
    BreakNoted = 1;
}

// The program's own abort puts the terminal back first, then ends as the signal
// itself would (the handler was reset to the default; the raised signal is taken as
// soon as the handler returns). SIGKILL cannot be caught; a fault in the program
// itself (SIGSEGV and its kin) is left to the default and the sanitizers.
static void EndOnSignal(int sig) {
    int e = errno;
    if (HostSteps.SettingsBack) HostSteps.SettingsBack();
    raise(sig);
    errno = e;
}

// Every catchable signal whose default ends the process is taken as a break, at the
// same safe points; the process then ends by it. SIGPIPE and SIGXFSZ are ignored.
static void BreakSignals(sigset_t& set) {
    sigemptyset(&set);
    const int breaks[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                          SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU};
    for (int s : breaks) sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
}

void SetSignalRules() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No SA_RESTART: a blocked read or write returns, and the break can be taken. One
    // break signal at a time: the note is never half written.
    struct sigaction note{};
    note.sa_sigaction = NoteBreak;
    BreakSignals(note.sa_mask);
    note.sa_flags = SA_SIGINFO;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&note.sa_mask, s) == 1) sigaction(s, &note, nullptr);
    struct sigaction end{};
    end.sa_handler = EndOnSignal;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESETHAND;
    sigaction(SIGABRT, &end, nullptr);
}

std::uint8_t DosVersionMajor() { return VersionMajor; }
std::uint8_t DosVersionMinor() { return VersionMinor; }

bool DosCommandTail(CountedString& tail) {
    tail.Len = 0;
    std::size_t n = 0;
    char text[TailMax];
    for (int k = 1; k < ArgCount; ++k) {
        std::size_t len = std::strlen(ArgValues[k]);
        std::size_t need = len + (k > 1 ? 1 : 0);
        if (n + need > TailMax) return false;
        if (k > 1) text[n++] = ' ';
        std::memcpy(text + n, ArgValues[k], len);
        n += len;
    }
    AssignText(tail, text, n);
    return true;
}

// ---- Ctrl-C and the end ----------------------------------------------------------

void DosSetCtrlCHandler(void (*handler)()) { CtrlCHandler = handler; }

static bool EchoedByTerminal(int sig) {
    if ((sig != SIGINT && sig != SIGQUIT) || !BreakFromKey) return false;
    termios t;
    if (tcgetattr(ScreenFd(), &t) != 0) return false;   // also when the screen is no terminal
    return (t.c_lflag & ISIG) && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
}

void DosCheckBreak() {
    if (!BreakNoted || BreaksIgnored) return;
    BreakNoted = 0;
    BreakTaken = true;
    TakenSignal = BreakSignal;
    if (HostSteps.DropTypedAhead) HostSteps.DropTypedAhead();
    if (isatty(0) == 1) tcflush(0, TCIFLUSH);
    // A break key typed on the screen's terminal has been echoed there already.
    if (HostSteps.ShowBreak) {
        if (EchoedByTerminal(BreakSignal))
            HostSteps.ShowBreak("\r\n", 2);
        else
            HostSteps.ShowBreak("^C\r\n", 4);
    }
    if (CtrlCHandler) {
        CtrlCHandler();
        BreakTaken = false;
        TakenSignal = 0;
        return;   // a handler that returns lets the program go on, as DOS does
    }
    DosExit(255);
}

bool DosBreakPending() { return BreakNoted != 0; }
bool DosBreakUnderWay() { return BreakNoted != 0 || BreakTaken; }
bool BreakBeingTaken() { return BreakTaken; }
void DosIgnoreBreaks() { BreaksIgnored = true; }

// A shell stops a loop or a script only for a program that ended by the signal: the
// signal of the break is raised again with its default action once all is safe. One
// that came when the stop was under way was not taken, but it still ends the process.
static void EndByBreakSignal() {
    int sig = TakenSignal != 0 && BreakTaken ? TakenSignal : BreakNoted ? BreakSignal.load() : 0;
    if (!EndBySignal || sig == 0) return;
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

void DosExit(std::uint8_t code) {
    DosIgnoreBreaks();
    if (HostSteps.DiscardNewFile) HostSteps.DiscardNewFile();
    if (HostSteps.FinishScreen) HostSteps.FinishScreen();
    if (HostSteps.RestoreTerminal) HostSteps.RestoreTerminal();
    EndByBreakSignal();
    _exit(code);   // also when the signal was not the end after all
}

#ifdef VURN_TEST_HOOKS
namespace {
char ArgPool[8192];          // the arguments a test sets, kept as DosStart keeps argv
const char* ArgPointers[256];
}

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

void TestNoteBreak() {
    BreakSignal = 0;
    BreakFromKey = 0;
    BreakNoted = 1;
}

void TestEndBySignal(bool on) { EndBySignal = on; }

void ResetProcess() {
    BreakNoted = 0;
    BreaksIgnored = false;
    BreakTaken = false;
    TakenSignal = 0;
    EndBySignal = false;
    CtrlCHandler = nullptr;
    VersionMajor = 5;
    VersionMinor = 0;
}
#endif
