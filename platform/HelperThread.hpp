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
    bool Started;
};

// Starts body(arg) on a new thread with at least stackBytes of stack (more under the
// sanitizers), named for the tools that list threads (at most 15 characters); false,
// with nothing started, when the host gives no thread.
bool StartHelperThread(HelperThread& t, const char* name, void (*body)(void*), void* arg, std::size_t stackBytes);
void JoinHelperThread(HelperThread& t);   // waits for a started helper's end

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
#endif
