// platform/HelperThread.hpp - the one way the program starts a helper thread, and a
// stack of its own for deep work on the calling thread. A helper never takes a break
// or an ending signal: they all go to the main thread, as DOS had only one. A thread
// or a stack the host cannot give is an answer (run on fewer threads, or where you
// are), never an exception.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// A started helper; the caller keeps it in place until JoinHelperThread.
struct HelperThread {
    void (*Body)(void*);
    void* Arg;
    const char* Name;
    std::uintptr_t Handle;   // the host's name of the thread
    int Kept;                // the kept thread that runs it, or -1: a thread of its own
    bool Started;
};

// The stack of a kept thread: the largest any helper of the program asks for.
// Reserved, touched only as deep as a helper goes.
constexpr std::size_t KeptStackBytes = 8u << 20;

// Starts body(arg) on a thread with at least stackBytes of stack (more under the
// sanitizers), named for the tools that list threads (at most 15 characters); false,
// with nothing started, when the host gives no thread. A thread whose helper was
// joined is kept, asleep, and runs the next helper: a start then costs a wake, not a
// new thread. A helper that asks for more than KeptStackBytes has a thread of its own.
bool StartHelperThread(HelperThread& t, const char* name, void (*body)(void*), void* arg, std::size_t stackBytes);
void JoinHelperThread(HelperThread& t);   // waits for a started helper's end

// Has up to count kept threads ready for the helpers to come, started by one new
// thread, off the caller's path; the caller does not wait for them. Nothing where
// they are ready already or the host gives no thread.
void PrestartHelperThreads(unsigned count);
// The kept threads that the machine's threaded work will ask for (one fewer than
// ThreadsFor(VURN_SORT_THREADS)), prestarted; nothing on the one-thread build.
void HelperThreadsAhead();
// Before the process ends: a prestart starts no more threads, and the one it starts
// now is waited for (a process that ends under a thread's start ends untidily: under
// Wine its server call fails with a message on the error output).
void EndHelperThreadsAhead();

unsigned HostCores();                     // threads the host runs at once, at least 1
// The one rule for how many threads a piece of work runs on, the caller's own among
// them: the machine's setting (VURN_SORT_THREADS), where 0 means every core the host
// runs at once.
unsigned ThreadsFor(unsigned setting);

// The one way threads wait for each other's word: AwaitChange sleeps while word holds
// old (it may also come back early: look again), WakeAll wakes every thread asleep on
// word, after the store of its new value. A wake between the waiter's look and its sleep
// is never lost.
void AwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old);
void WakeAll(std::atomic<std::int32_t>& word);

// Runs body(arg) on the calling thread on a fresh stack of at least stackBytes and
// returns true once body returned (body may also end the process there); false,
// without running body, when no such stack can be had.
bool RunOnOwnStack(void (*body)(void*), void* arg, std::size_t stackBytes);

#ifdef VURN_TEST_HOOKS
// From now on the host gives no thread (as under a process limit), after the given
// number of helpers more have started; -1 lifts it.
void TestRefuseHelperThreads(int after);
void TestRefuseOwnStack(bool on);         // no stack of its own, as under an address limit
unsigned TestHelpersStarted();            // helpers started since the process began
unsigned TestKeptThreadsIdle();           // kept threads asleep, free for a helper
#endif
