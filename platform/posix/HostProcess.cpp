// platform/posix/HostProcess.cpp - POSIX code only, and no DOS rule: the signal rules
// (every signal whose default ends the process is noted as a break), the arguments as
// the tail, a sleep that a signal cuts short, and the end by a signal or _exit.
#include "platform/HostProcess.hpp"

#include <pthread.h>
#include <sys/random.h>

#include "platform/posix/PosixSupport.hpp"

namespace {
constexpr std::uint64_t PauseSliceNs = 10'000'000;   // a signal between look and sleep waits no longer
}

// A break key typed at a terminal comes from the kernel, not from kill.
static void OnBreakSignal(int sig, siginfo_t* info, void*) {
    NoteBreak(sig, (sig == SIGINT || sig == SIGQUIT) && info && info->si_code == SI_KERNEL);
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

// A signal itself cuts a wait short: nothing more to do.
void HostBreakNoted() {}
void HostBreakTaken() {}

void HostStartProcess() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No SA_RESTART: a blocked read or write returns, and the break can be taken. One
    // break signal at a time: the note is never half written.
    struct sigaction note{};
    note.sa_sigaction = OnBreakSignal;
    BreakSignals(note.sa_mask);
    note.sa_flags = SA_SIGINFO;
    // A signal ignored when the program started (nohup, a shell's background job,
    // trap '' INT) stays ignored, as every Unix program keeps it. One call a signal:
    // the handler is set and the action before it read back in the same call; where
    // that was "ignore", it is put back. The break signals are held meanwhile, so that
    // none reaches the handler in between: one that came for an ignored signal is
    // dropped by the kernel when "ignore" is put back; any other waits for the handler.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &note.sa_mask, &before);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction was{};
        if (sigismember(&note.sa_mask, s) != 1) continue;
        if (sigaction(s, &note, &was) == 0 && !(was.sa_flags & SA_SIGINFO) && was.sa_handler == SIG_IGN)
            sigaction(s, &was, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A Unix shell passes words: the tail is their text joined again.
bool HostCommandTail(int argc, const char* const* argv, WordSplits splits, char* text, std::size_t room,
                     std::size_t& len) {
    return JoinArguments(argc, argv, splits, text, room, len);
}

void HostBreakWait(std::uint64_t ns) {
    if (ns > PauseSliceNs) ns = PauseSliceNs;
    timespec t{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    nanosleep(&t, nullptr);   // a signal cuts it short
}

// The signal is raised again with its default action, even where it was blocked.
void HostEndProcess(std::uint8_t code, int sig) {
    if (sig != 0) {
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
    _exit(code);   // also when the signal was not the end after all
}

bool HostRandomBytes(unsigned char* out, std::size_t n) {
    return getrandom(out, n, GRND_NONBLOCK) == static_cast<ssize_t>(n);
}
