// tests/platform/HelperThreadTest.cpp - the one helper-thread start (signals blocked
// before the helper runs, its stack and name, a refusal as an answer) and the stack
// of its own on the calling thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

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
