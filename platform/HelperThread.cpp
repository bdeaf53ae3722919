// platform/HelperThread.cpp - the rules of every host for helper threads and a stack of
// its own: a refusal is an answer, one call on its own stack at a time, and what the
// body throws comes back on the caller's stack. The host half starts and switches.
#include "platform/HelperThread.hpp"

#include <exception>

#include "platform/HostSupport.hpp"
#include "platform/HostThreads.hpp"

namespace {
// The call on its own stack that runs now (one at a time).
struct OwnStackCall {
    void (*Body)(void*);
    void* Arg;
    bool Running;
    std::exception_ptr Thrown;   // what left the body, thrown again on the caller's stack
};
OwnStackCall Call;

int RefuseAfter = -1;          // test build: helpers still given before the host refuses
bool RefuseStack;
unsigned Started;
}

bool StartHelperThread(HelperThread& t, const char* name, void (*body)(void*), void* arg, std::size_t stackBytes) {
    t.Started = false;
    if (HostTestHooks && RefuseAfter == 0) return false;
    t.Body = body;
    t.Arg = arg;
    t.Name = name;
    if (!HostStartThread(t, stackBytes)) return false;
    t.Started = true;
    ++Started;
    if (HostTestHooks && RefuseAfter > 0) --RefuseAfter;
    return true;
}

void JoinHelperThread(HelperThread& t) {
    if (!t.Started) return;
    HostJoinThread(t.Handle);
    t.Started = false;
}

unsigned HostCores() {
    unsigned n = HostCoreCount();
    return n > 0 ? n : 1;
}

unsigned ThreadsFor(unsigned setting) { return setting != 0 ? setting : HostCores(); }

void AwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old) { HostAwaitChange(word, old); }
void WakeAll(std::atomic<std::int32_t>& word) { HostWakeAll(word); }

// No unwinding crosses the start of the own stack: what the body throws (a test
// harness ends a stop so) is caught here and thrown again on the caller's.
static void OwnStackEntry(void*) {
    try {
        Call.Body(Call.Arg);
    } catch (...) {
        Call.Thrown = std::current_exception();
    }
}

bool RunOnOwnStack(void (*body)(void*), void* arg, std::size_t stackBytes) {
    if ((HostTestHooks && RefuseStack) || Call.Running) return false;
    Call.Body = body;
    Call.Arg = arg;
    Call.Running = true;
    bool ran = HostRunOnStack(OwnStackEntry, nullptr, stackBytes);
    Call.Running = false;
    if (std::exception_ptr thrown = Call.Thrown) {
        Call.Thrown = nullptr;
        std::rethrow_exception(thrown);
    }
    return ran;
}

#ifdef VURN_TEST_HOOKS
void TestRefuseHelperThreads(int after) { RefuseAfter = after; }
void TestRefuseOwnStack(bool on) { RefuseStack = on; }
unsigned TestHelpersStarted() { return Started; }
#endif
