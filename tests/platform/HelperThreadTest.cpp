// tests/platform/HelperThreadTest.cpp - the one helper-thread start (signals blocked
// before the helper runs, its stack and name, a refusal as an answer) and the stack
// of its own on the calling thread.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/HelperThread.hpp"

namespace {
struct Seen {
    sigset_t mask;
    std::size_t stack;
    char name[16];
    bool ran;
};

void LookAround(void* p) {
    Seen& s = *static_cast<Seen*>(p);
    pthread_sigmask(SIG_BLOCK, nullptr, &s.mask);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s.stack);
        pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), s.name, sizeof s.name);
    s.ran = true;
}
}

TEST(HelperThread, StartsWithEveryAsynchronousSignalBlocked) {
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    Seen seen{};
    HelperThread t;
    ASSERT_TRUE(StartHelperThread(t, "vurn test", LookAround, &seen, 3u << 20));
    JoinHelperThread(t);
    ASSERT_TRUE(seen.ran);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGPIPE, SIGCHLD, SIGWINCH,
                  SIGRTMIN, SIGRTMAX}) {
        EXPECT_TRUE(sigismember(&seen.mask, s)) << strsignal(s);
    }
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) EXPECT_FALSE(sigismember(&seen.mask, s)) << strsignal(s);
    EXPECT_GE(seen.stack, 3u << 20);
    EXPECT_STREQ(seen.name, "vurn test");
    // The starting thread's own mask is as it was.
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << s;
}

namespace {
std::atomic<pid_t> TakenBy;
void NoteTaker(int) { TakenBy.store(static_cast<pid_t>(gettid())); }
void SignalTheProcess(void*) { kill(getpid(), SIGINT); }
}

// A break sent to the process while a helper runs is never taken by the helper: here
// the main thread holds it off until the helper is gone, then takes it itself.
TEST(HelperThread, TheMainThreadTakesTheSignals) {
    EXPECT_EXIT(([] {
        struct sigaction sa{};
        sa.sa_handler = NoteTaker;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigset_t intr;
        sigemptyset(&intr);
        sigaddset(&intr, SIGINT);
        pthread_sigmask(SIG_BLOCK, &intr, nullptr);
        HelperThread t;
        if (!StartHelperThread(t, "vurn test", SignalTheProcess, nullptr, 1u << 20)) _exit(10);
        JoinHelperThread(t);
        if (TakenBy.load() != 0) _exit(11);   // the helper took it
        pthread_sigmask(SIG_UNBLOCK, &intr, nullptr);
        _exit(TakenBy.load() == static_cast<pid_t>(gettid()) ? 0 : 12);
    })(), testing::ExitedWithCode(0), "");
}

TEST(HelperThread, ARefusedStartIsAnAnswer) {
    Seen seen{};
    HelperThread first, second;
    TestRefuseHelperThreads(1);
    EXPECT_TRUE(StartHelperThread(first, "vurn test", LookAround, &seen, 1u << 20));
    JoinHelperThread(first);
    seen.ran = false;
    EXPECT_FALSE(StartHelperThread(second, "vurn test", LookAround, &seen, 1u << 20));
    JoinHelperThread(second);   // nothing started: nothing to wait for
    EXPECT_FALSE(seen.ran);
    TestRefuseHelperThreads(-1);
}

namespace {
struct Ran {
    pid_t tid;
    char name[16];
    sigset_t mask;
};
void NoteThread(void* p) {
    Ran& r = *static_cast<Ran*>(p);
    r.tid = static_cast<pid_t>(gettid());
    pthread_getname_np(pthread_self(), r.name, sizeof r.name);
    pthread_sigmask(SIG_BLOCK, nullptr, &r.mask);
}

std::set<pid_t> ThreadsNow() {
    std::set<pid_t> tids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) tids.insert(std::stoi(e.path().filename()));
    return tids;
}

// Helpers that each wait until all have arrived: they run at once, on threads of their own.
constexpr int Together = 4;
std::atomic<std::int32_t> Arrived;
void ArriveAndWait(void* p) {
    NoteThread(p);
    Arrived.fetch_add(1);
    WakeAll(Arrived);
    for (std::int32_t a = Arrived.load(); a < Together; a = Arrived.load()) AwaitChange(Arrived, a);
}
}

// A joined helper's thread runs the next helper: under that helper's name, with the
// signals still blocked. A helper that asks for a larger stack than a kept thread has
// gets a thread of its own with that stack.
TEST(HelperThread, AJoinedHelpersThreadRunsTheNext) {
    Ran first{}, second{};
    HelperThread t;
    ASSERT_TRUE(StartHelperThread(t, "vurn first", NoteThread, &first, 1u << 20));
    JoinHelperThread(t);
    ASSERT_TRUE(StartHelperThread(t, "vurn second", NoteThread, &second, 1u << 20));
    JoinHelperThread(t);
    EXPECT_EQ(second.tid, first.tid);
    EXPECT_STREQ(first.name, "vurn first");
    EXPECT_STREQ(second.name, "vurn second");
    EXPECT_TRUE(sigismember(&second.mask, SIGINT));
    EXPECT_TRUE(sigismember(&second.mask, SIGTERM));
    char idle[16] = {};
    std::ifstream comm("/proc/self/task/" + std::to_string(first.tid) + "/comm");
    comm.getline(idle, sizeof idle);
    EXPECT_STRNE(idle, "vurn second");   // joined, it carries the helper's name no more

    Seen big{};
    ASSERT_TRUE(StartHelperThread(t, "vurn big", LookAround, &big, KeptStackBytes + (1u << 20)));
    JoinHelperThread(t);
    EXPECT_TRUE(big.ran);
    EXPECT_GE(big.stack, KeptStackBytes + (1u << 20));
}

// Prestarted threads are there before the helpers: the helpers that start then run on
// them, all at once, and count as started; the prestart itself starts no helper. In a
// forked child (as every death test is) the parent's kept threads are not there: the
// child starts its own.
TEST(HelperThread, PrestartedThreadsRunTheHelpersToCome) {
    HelperThread warm;
    Ran warmRan{};
    ASSERT_TRUE(StartHelperThread(warm, "vurn warm", NoteThread, &warmRan, 1u << 20));
    JoinHelperThread(warm);   // the parent keeps a thread the child does not have
    EXPECT_EXIT(([] {
        alarm(120);           // a hand-over to a thread that is not there would hang
        const unsigned before = TestHelpersStarted();
        const std::set<pid_t> earlier = ThreadsNow();   // this one, and a sanitizer's own
        PrestartHelperThreads(Together);
        std::set<pid_t> ready;
        auto prestarted = [&] {
            ready.clear();
            for (pid_t tid : ThreadsNow())
                if (!earlier.count(tid)) ready.insert(tid);
            return ready.size();
        };
        for (int tries = 0; tries < 20000 && TestKeptThreadsIdle() < Together; ++tries) usleep(1000);
        if (TestKeptThreadsIdle() != Together || prestarted() != Together) _exit(11);
        if (TestHelpersStarted() != before) _exit(12);
        HelperThread t[Together];
        Ran ran[Together] = {};
        Arrived.store(0);
        for (int k = 0; k < Together; ++k)
            if (!StartHelperThread(t[k], "vurn together", ArriveAndWait, &ran[k], 1u << 20)) _exit(13);
        for (HelperThread& h : t) JoinHelperThread(h);
        if (TestHelpersStarted() != before + Together) _exit(14);
        std::set<pid_t> used;
        for (const Ran& r : ran) {
            if (!ready.count(r.tid)) _exit(15);   // a new thread, not a prestarted one
            used.insert(r.tid);
        }
        if (used.size() != Together) _exit(16);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

namespace {
// The waiting thread of the hand-over below: it may make no sched_yield call (the
// process ends with SIGSYS at one), so that a wait that gives its processor away
// instead of sleeping where the wake reaches it shows at once, on any machine.
constexpr std::int32_t WatchedRounds = 32, Rounds = 20000;
std::atomic<std::int32_t> Baton;
std::atomic<pid_t> WaiterTid;
std::atomic<int> FilterState;   // 0 not yet, 1 in force, 2 the host gives none

bool ForbidYield() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_yield, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Odd values are the main thread's turn given to the waiter, even ones its answer.
void Answer(void*) {
    WaiterTid.store(static_cast<pid_t>(gettid()));
    FilterState.store(ForbidYield() ? 1 : 2);
    WakeAll(Baton);
    for (std::int32_t r = 1; r <= Rounds; ++r) {
        for (std::int32_t b = Baton.load(); b != 2 * r - 1; b = Baton.load()) AwaitChange(Baton, b);
        Baton.store(2 * r);
        WakeAll(Baton);
    }
}

// The scheduler's state of a thread of this process: 'S' while it sleeps.
char ThreadState(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}
}

// Two threads hand a word back and forth through AwaitChange and WakeAll. In the first
// rounds the word changes only once the waiter sleeps, so each wake must find it
// asleep in the host's wait, not spinning or yielding; then many quick rounds, where a
// wake lost between the waiter's look and its sleep would hang the run.
TEST(HelperThread, AWaitSleepsUntilItsWakeAndMissesNone) {
    EXPECT_EXIT(([] {
        Baton.store(0);
        HelperThread t;
        if (!StartHelperThread(t, "vurn test", Answer, nullptr, 1u << 20)) _exit(10);
        while (FilterState.load() == 0) {}   // without a filter the rest still runs
        for (std::int32_t r = 1; r <= Rounds; ++r) {
            if (r <= WatchedRounds)
                while (ThreadState(WaiterTid.load()) != 'S') sched_yield();
            Baton.store(2 * r - 1);
            WakeAll(Baton);
            for (std::int32_t b = Baton.load(); b != 2 * r; b = Baton.load()) AwaitChange(Baton, b);
        }
        JoinHelperThread(t);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

namespace {
// About 2 MB of stack in frames of 4 KB, each still in use when the next is made.
int Deep(int n) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    frame[sizeof frame - 1] = static_cast<char>(n);
    if (n == 0) return frame[0];
    return Deep(n - 1) + frame[sizeof frame - 1] - frame[0];
}
void DeepBody(void* p) { *static_cast<int*>(p) = Deep(500) + 1; }

void LimitStack(rlim_t bytes) {
    rlimit r{bytes, bytes};
    if (setrlimit(RLIMIT_STACK, &r) != 0) _exit(20);
}
}

// Deep work on a stack of its own, whatever the process's stack limit is; the same
// work on the limited stack itself does not come through.
TEST(OwnStack, HoldsWhatTheProcessStackCannot) {
    EXPECT_EXIT(([] {
        LimitStack(64 * 1024);
        int result = 0;
        if (!RunOnOwnStack(DeepBody, &result, 4u << 20)) _exit(10);
        _exit(result == 1 ? 0 : 11);
    })(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(([] {
        LimitStack(64 * 1024);
        int result = 0;
        DeepBody(&result);
        _exit(0);
    })(), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
}

TEST(OwnStack, ARefusedStackIsAnAnswer) {
    int result = 0;
    TestRefuseOwnStack(true);
    EXPECT_FALSE(RunOnOwnStack(DeepBody, &result, 4u << 20));
    TestRefuseOwnStack(false);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(RunOnOwnStack(DeepBody, &result, 4u << 20));
    EXPECT_EQ(result, 1);
}

// What the body throws leaves through the caller (a test harness ends a stop so).
TEST(OwnStack, WhatTheBodyThrowsReachesTheCaller) {
    EXPECT_THROW(RunOnOwnStack([](void*) { throw 42; }, nullptr, 1u << 20), int);
    int result = 0;
    EXPECT_TRUE(RunOnOwnStack(DeepBody, &result, 4u << 20));   // and the next call runs
    EXPECT_EQ(result, 1);
}
