// platform/HelperThread.cpp - the rules of every host for helper threads and a stack of
// its own: a refusal is an answer, one call on its own stack at a time, and what the
// body throws comes back on the caller's stack; a joined helper's thread is kept for
// the next. The host half starts and switches.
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

// A kept thread: started once, it sleeps between the helpers it runs. A new thread
// costs its stack's mapping and the host's start, on the starter's path, where a kept
// one costs a wake.
enum KeptState : std::int32_t {
    KeptNone,          // no thread in this place
    KeptStarting,      // a thread starts here
    KeptIdle,          // asleep, free for a helper
    KeptClaimed,       // taken for a helper that is being handed over
    KeptGiven,         // it runs the helper Job
    KeptDone           // the helper's body returned; joined, it is idle again
};
constexpr int KeptMax = 48;
struct alignas(64) KeptThread {
    HelperThread Host;                 // the host's thread: its body is KeptLoop
    std::atomic<std::int32_t> State;
    HelperThread* Job;
    const char* Named;                 // its name now
};
KeptThread Kept[KeptMax];
std::atomic<std::uint64_t> KeptOwner;  // the process the kept threads run in
// The places a prestart fills, taken in order by the first of its threads.
constexpr const char* IdleName = "vurn kept";
int PrestartPlaces[KeptMax];
int PrestartCount;
std::atomic<std::int32_t> Prestarting; // its first thread still starts the others
std::atomic<bool> PrestartQuit;        // the process ends: start no more

int RefuseAfter = -1;          // test build: helpers still given before the host refuses
bool RefuseStack;
unsigned Started;
}

static void KeptLoop(void* p) {
    KeptThread& k = *static_cast<KeptThread*>(p);
    for (;;) {
        std::int32_t s = k.State.load(std::memory_order_acquire);
        if (s != KeptGiven) {
            HostAwaitChange(k.State, s);   // not counted: it may sleep for the rest of the run
            continue;
        }
        HelperThread& job = *k.Job;
        if (k.Named != job.Name) {
            HostNameThread(job.Name);
            k.Named = job.Name;
        }
        job.Body(job.Arg);
        // Between helpers the thread carries no helper's name: the tools that list
        // threads see a sort's helpers only while the sort runs.
        HostNameThread(IdleName);
        k.Named = IdleName;
        k.State.store(KeptDone, std::memory_order_release);
        WakeAll(k.State);
    }
}

// A forked child has none of its parent's threads, whatever the places say.
static void TakeOverAfterFork() {
    const std::uint64_t self = HostProcessId();
    if (KeptOwner.load() == self) return;
    for (KeptThread& k : Kept) k.State.store(KeptNone);
    Prestarting.store(0);
    PrestartQuit.store(false);
    KeptOwner.store(self);
}

// A free place for a new kept thread, marked as starting; -1 when all are taken.
static int ReservePlace(const char* name) {
    for (int n = 0; n < KeptMax; ++n) {
        std::int32_t none = KeptNone;
        if (!Kept[n].State.compare_exchange_strong(none, KeptStarting)) continue;
        KeptThread& k = Kept[n];
        k.Host.Body = KeptLoop;
        k.Host.Arg = &k;
        k.Host.Name = name;
        k.Named = name;
        return n;
    }
    return -1;
}

// An idle kept thread, claimed; else a new one, started claimed. -1 with no thread
// given (the host gives none); -2 where a kept one will not do (every place taken, a
// stack larger than theirs).
static int ClaimKept(std::size_t stackBytes, const char* name) {
    if (stackBytes > KeptStackBytes) return -2;
    TakeOverAfterFork();
    for (int n = 0; n < KeptMax; ++n) {
        KeptThread& k = Kept[n];
        std::int32_t idle = KeptIdle;
        if (k.State.load() == KeptIdle && k.State.compare_exchange_strong(idle, KeptClaimed)) return n;
    }
    int n = ReservePlace(name);
    if (n < 0) return -2;
    if (!HostStartThread(Kept[n].Host, KeptStackBytes)) {
        Kept[n].State.store(KeptNone);
        return -1;
    }
    // The new thread sleeps until it is given its helper.
    Kept[n].State.store(KeptClaimed);
    return n;
}

bool StartHelperThread(HelperThread& t, const char* name, void (*body)(void*), void* arg, std::size_t stackBytes) {
    t.Started = false;
    if (HostTestHooks && RefuseAfter == 0) return false;
    t.Body = body;
    t.Arg = arg;
    t.Name = name;
    t.Kept = ClaimKept(stackBytes, name);
    if (t.Kept == -1) return false;
    if (t.Kept >= 0) {
        KeptThread& k = Kept[t.Kept];
        k.Job = &t;
        k.State.store(KeptGiven, std::memory_order_release);
        HostWakeAll(k.State);
    } else {
        t.Kept = -1;
        if (!HostStartThread(t, stackBytes)) return false;
    }
    t.Started = true;
    ++Started;
    if (HostTestHooks && RefuseAfter > 0) --RefuseAfter;
    return true;
}

void JoinHelperThread(HelperThread& t) {
    if (!t.Started) return;
    t.Started = false;
    if (t.Kept < 0) {
        HostJoinThread(t.Handle);
        return;
    }
    KeptThread& k = Kept[t.Kept];
    for (;;) {
        std::int32_t s = k.State.load(std::memory_order_acquire);
        if (s == KeptDone) break;
        AwaitChange(k.State, s);
    }
    k.State.store(KeptIdle);
}

// The first thread of a prestart starts the others, then is kept like them.
static void PrestartLoop(void* p) {
    KeptThread& first = *static_cast<KeptThread*>(p);
    int n = 1;
    for (; n < PrestartCount; ++n) {
        KeptThread& k = Kept[PrestartPlaces[n]];
        if (PrestartQuit.load() || !HostStartThread(k.Host, KeptStackBytes)) break;
        std::int32_t starting = KeptStarting;
        k.State.compare_exchange_strong(starting, KeptIdle);
    }
    for (; n < PrestartCount; ++n) Kept[PrestartPlaces[n]].State.store(KeptNone);
    std::int32_t starting = KeptStarting;
    first.State.compare_exchange_strong(starting, KeptIdle);
    Prestarting.store(0);
    WakeAll(Prestarting);
    KeptLoop(p);
}

void PrestartHelperThreads(unsigned count) {
    // Under a scripted limit every start counts: none goes ahead of the helpers.
    if ((HostTestHooks && RefuseAfter >= 0) || count == 0) return;
    TakeOverAfterFork();
    if (Prestarting.load() != 0 || PrestartQuit.load()) return;
    unsigned have = 0;
    for (KeptThread& k : Kept) {
        std::int32_t s = k.State.load();
        have += s == KeptIdle || s == KeptStarting;
    }
    if (have >= count) return;
    PrestartCount = 0;
    for (unsigned m = have; m < count; ++m) {
        int n = ReservePlace(IdleName);
        if (n < 0) break;
        PrestartPlaces[PrestartCount++] = n;
    }
    if (PrestartCount == 0) return;
    KeptThread& first = Kept[PrestartPlaces[0]];
    first.Host.Body = PrestartLoop;
    Prestarting.store(1);
    if (!HostStartThread(first.Host, KeptStackBytes)) {
        for (int m = 0; m < PrestartCount; ++m) Kept[PrestartPlaces[m]].State.store(KeptNone);
        Prestarting.store(0);
    }
}

void EndHelperThreadsAhead() {
    if (KeptOwner.load() != HostProcessId()) return;   // none started in this process
    PrestartQuit.store(true);
    for (std::int32_t p = Prestarting.load(); p != 0; p = Prestarting.load()) AwaitChange(Prestarting, p);
}

unsigned HostCores() {
    unsigned n = HostCoreCount();
    return n > 0 ? n : 1;
}

unsigned ThreadsFor(unsigned setting) { return setting != 0 ? setting : HostCores(); }

// Threads asleep in AwaitChange or about to be, counted by their word's place in a
// table: a wake of a word whose place counts none asks nothing of the host. A sleeper
// counts itself before the host looks at its word; a waker, after its store of the
// word, looks at the count with a read-modify-write, so that the two are ordered:
// either the waker sees the sleeper counted and wakes it, or the sleeper's count comes
// after the waker's look and the host's look sees the new word, and the sleeper does
// not sleep. Two words may share a place: then a wake may ask in vain. A kept thread
// between its helpers sleeps uncounted, and its wake always asks the host.
namespace {
constexpr int SleeperPlaces = 256;
struct alignas(64) SleeperCount {
    std::atomic<std::int32_t> N;
};
SleeperCount Sleepers[SleeperPlaces];
}

static std::atomic<std::int32_t>& SleepersOf(const void* word) {
    std::uint64_t a = reinterpret_cast<std::uintptr_t>(word) >> 2;
    return Sleepers[(a * 0x9E3779B97F4A7C15ull) >> 56].N;
}

void AwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old) {
    if (word.load(std::memory_order_acquire) != old) return;
    std::atomic<std::int32_t>& count = SleepersOf(&word);
    count.fetch_add(1, std::memory_order_seq_cst);
    HostAwaitChange(word, old);
    count.fetch_sub(1, std::memory_order_relaxed);
}

void WakeAll(std::atomic<std::int32_t>& word) {
    if (SleepersOf(&word).fetch_add(0, std::memory_order_seq_cst) != 0) HostWakeAll(word);
}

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

void HelperThreadsAhead() {
    unsigned n = ThreadsFor(VURN_SORT_THREADS);
    // A machine of more cores than places leaves some for the helpers of other work.
    constexpr unsigned AheadMax = KeptMax - 8;
    if (n > 1) PrestartHelperThreads(n - 1 < AheadMax ? n - 1 : AheadMax);
}

#ifdef VURN_TEST_HOOKS
void TestRefuseHelperThreads(int after) { RefuseAfter = after; }
void TestRefuseOwnStack(bool on) { RefuseStack = on; }
unsigned TestHelpersStarted() { return Started; }
unsigned TestKeptThreadsIdle() {
    TakeOverAfterFork();
    unsigned idle = 0;
    for (KeptThread& k : Kept) idle += k.State.load() == KeptIdle;
    return idle;
}
#endif
