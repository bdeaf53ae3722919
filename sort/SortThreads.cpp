// sort/SortThreads.cpp - the threads of a sort. The two parts of a partition are
// disjoint, so sorting them at once gives the same permutation. Thread 0, the caller's,
// alone keeps SortDepth and StackLeft, draws the marks and takes a stop: a helper never
// writes to the screen (it could stall there on a stopped terminal, with the signals
// that would cut the write short going to thread 0), and it hands a stop to thread 0.
// Helpers start only through StartHelperThread.
#include "sort/SortThreads.hpp"
#include <mutex>
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HelperThread.hpp"
#include "platform/PoolLock.hpp"
#include "sort/Display.hpp"
#include "store/XmsStore.hpp"

namespace {
// The emulated DOS stack: 16 KB, 1 KB in use when the sort starts, 16 bytes a call;
// the guard stops the run where less than 800 bytes would be left.
constexpr std::int32_t StackSize = 16384, StackInUse = 1024, FrameBytes = 16;
constexpr std::int32_t StackMinimum = 800;
constexpr std::int32_t GuardDepth = (StackSize - StackInUse - StackMinimum) / FrameBytes + 1;   // 911

// Tasks a waiting thread takes on, one in another.
constexpr int HelpNesting = 4;

// The native stack of each thread: the guard's depth once for each task a thread may
// hold at a time (its own and those it takes on while it waits), at a generous frame a
// call (a call takes about 320 bytes), and room below for the stop path. Reserved,
// touched only as deep as the recursion goes.
constexpr std::size_t FrameBudget = 1024;
constexpr std::size_t StopPathBytes = 512 * 1024;
constexpr std::size_t StackBytes = (1 + HelpNesting) * GuardDepth * FrameBudget + StopPathBytes;

constexpr const char* StackMessage = "Stack space critically low ";
constexpr std::int32_t ShallowDepth = 12;   // the marks follow such calls at once
constexpr unsigned GaugeEvery = 1024;   // and the deeper ones every that many calls
unsigned ThreadSetting = VURN_SORT_THREADS;   // 0: every core
#ifdef VURN_TEST_HOOKS
std::atomic<std::int32_t> MaxCallDepth;
void (*OnHelperTask)();
#endif

SortWorker Workers[1 + SortHelpersMax];
HelperThread Helpers[SortHelpersMax];
void (*Perform)(SortTask&, SortWorker&);   // what a task does

constexpr int QueueSize = 1024;
SortTask* Queue[QueueSize];
int Queued;

enum HandedStop : std::uint8_t { NoStopHanded, GuardStopHanded, FetchStopHanded };

// What every call of every thread reads: a cache line of its own, written only when a
// sort starts or stops, so that no write of the pool's (the queue, the marks) makes
// each call wait for the line to come back.
struct alignas(64) CallFlags {
    bool Threaded;                     // this sort runs on more than one thread
    std::atomic<bool> Stopping;        // thread 0 halts the helpers
    std::atomic<std::uint8_t> Handed;  // a stop a helper handed to thread 0
};
CallFlags Flags;
bool& Threaded = Flags.Threaded;
std::atomic<bool>& Stopping = Flags.Stopping;
std::atomic<std::uint8_t>& Handed = Flags.Handed;
int Running;                       // threads of this sort, thread 0 included
int Parked;                        // helpers halted for a stop
bool Finished;                     // the outermost call has returned
std::uint16_t HandedStatus;        // its failed fetch's status
std::uint32_t HandedOffset;        // and offset
// A helper asks thread 0 to redraw the marks: written by any thread.
struct alignas(64) GaugeFlag {
    std::atomic<bool> Due;
};
GaugeFlag Gauge;
std::atomic<bool>& GaugeDue = Gauge.Due;
bool MainWaiting;                  // thread 0 waits on MainWake
thread_local bool OnHelper;
thread_local SortWorker* Self;     // the worker this thread is
// What a helper waits for on its own wake.
enum HelperWaits : std::uint8_t { NotWaiting, WaitsIdle, WaitsForTask, WaitsForOwn };
struct alignas(64) HelperWait {
    PoolCondition Wake;
    std::uint8_t Waiting;              // a HelperWaits
    bool Called;                       // woken for a task offered
};
HelperWait Waits[1 + SortHelpersMax];
PoolMutex PoolLock;
PoolCondition PoolWake;  // the helpers halted for a stop wait here
PoolCondition MainWake;  // thread 0 waits here
}

const std::size_t SortStackBytes = StackBytes;
static_assert(StackBytes <= KeptStackBytes, "the sort's helpers run on kept threads");

static bool IsMain(const SortWorker& w) { return &w == &Workers[0]; }

// ---- the stop, taken by thread 0 -------------------------------------------------

// Thread 0 waits on MainWake; the caller holds PoolLock.
static void WakeMain() {
    if (MainWaiting) MainWake.notify_one();
}

// A helper halted for a stop waits here until the process ends.
[[noreturn]] static void Park(std::unique_lock<PoolMutex>& lk) {
    ++Parked;
    WakeMain();
    for (;;) PoolWake.wait(lk);
}

[[noreturn]] static void ParkHelper() {
    std::unique_lock<PoolMutex> lk(PoolLock);
    Park(lk);
}

// The stack guard or a failed fetch on a helper: thread 0 takes the stop, as if it had
// met it itself. The first one handed is taken.
[[noreturn]] static void HandStopToMain(std::uint8_t stop, std::uint16_t status, std::uint32_t offset) {
    std::unique_lock<PoolMutex> lk(PoolLock);
    if (Handed.load() == NoStopHanded) {
        HandedStatus = status;
        HandedOffset = offset;
        Handed.store(stop);
    }
    Park(lk);
}

static void WakeHelpers();

// Before thread 0 takes the run to its stop (a break, the stack guard, a failed fetch),
// every helper halts where it waits or at its next call, so that the stop path runs
// alone: one message, exit handlers once, the arena freed under no one.
static void HaltOtherThreads() {
    if (!Threaded) return;
    std::unique_lock<PoolMutex> lk(PoolLock);
    Stopping.store(true);
    WakeHelpers();
    MainWaiting = true;
    MainWake.wait(lk, [] { return Parked == Running - 1; });
    MainWaiting = false;
}

// What a helper handed over, or else the pending break.
static void TakeStop() {
    HaltOtherThreads();
    if (Handed.load() == GuardStopHanded) FatalError(StackMessage);
    if (Handed.load() == FetchStopHanded) FetchFailed(HandedStatus, HandedOffset);
    DosCheckBreak();
}

static bool StopDue() { return Handed.load(std::memory_order_relaxed) != NoStopHanded || DosBreakPending(); }

void FetchStop(std::uint16_t status, std::uint32_t offset) {
    if (OnHelper) HandStopToMain(FetchStopHanded, status, offset);
    HaltOtherThreads();
    FetchFailed(status, offset);
}

[[noreturn]] static void GuardStop(const SortWorker& w) {
    if (!IsMain(w)) HandStopToMain(GuardStopHanded, 0, 0);
    HaltOtherThreads();
    FatalError(StackMessage);
}

// ---- the marks of a threaded sort ----------------------------------------------

static void RefreshGauge() {
    GaugeDue.store(false, std::memory_order_relaxed);
    std::int32_t deepest = 0;
    for (int k = 0; k < Running; ++k) {
        std::int32_t d = Workers[k].Depth.load(std::memory_order_relaxed);
        if (d > deepest) deepest = d;
    }
    DrawGauge(deepest);
}

// Each thread publishes its depth; thread 0 draws, at its own calls and when a helper
// asks for it.
static void GaugeAt(SortWorker& w, std::int32_t depth) {
    w.Depth.store(depth, std::memory_order_relaxed);
    bool due = depth <= ShallowDepth || ++w.Entries % GaugeEvery == 0;
    if (IsMain(w)) {
        if (due || GaugeDue.load(std::memory_order_relaxed)) RefreshGauge();
    } else if (due && !GaugeDue.exchange(true)) {
        std::lock_guard<PoolMutex> lk(PoolLock);
        WakeMain();
    }
}

// ---- the steps of a call ---------------------------------------------------------

void CheckBreak(SortWorker& w) {
    if (!Threaded) DosCheckBreak();
    else if (!IsMain(w)) {
        if (Stopping.load(std::memory_order_relaxed) || DosBreakPending()) ParkHelper();
    } else if (StopDue()) {
        TakeStop();
    }
}

// The call at the given depth of its path (the outermost call has depth 1): the stack
// figure, the guard and the marks follow that depth.
void EnterCall(SortWorker& w, std::int32_t L, std::int32_t R, std::int32_t depth) {
    const bool main = IsMain(w);
    if (main) ++SortDepth;
#ifdef VURN_TEST_HOOKS
    for (std::int32_t m = MaxCallDepth.load(); depth > m && !MaxCallDepth.compare_exchange_weak(m, depth);) {}
#endif
    std::uint16_t stackLeft = static_cast<std::uint16_t>(StackSize - StackInUse - FrameBytes * depth);
    if (main) StackLeft = stackLeft;
    if (stackLeft < StackMinimum) GuardStop(w);
    if (!FastMode) {
        if (Threaded) GaugeAt(w, depth);
        else EntryDisplay(L, R);
    }
}

void LeaveCall(SortWorker& w, std::int32_t depth) {
    if (!FastMode) {
        if (Threaded) GaugeAt(w, depth - 1);
        else ExitDisplay();
    }
    if (IsMain(w)) --SortDepth;
}

// ---- the pool --------------------------------------------------------------------

// Whom a change wakes: a helper waits on a wake of its own, so that a task offered
// wakes one helper that can take it and a task done wakes the one thread that waits
// for it, never every helper to look and sleep again. All under PoolLock.
static int IndexOf(const SortWorker& w) { return static_cast<int>(&w - Workers); }

// A helper that waits for work (Waiting) and has been woken for a task already
// (Called): the next task wakes another.
static PoolCondition* Taker() {
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 1; k < Running; ++k) {
            HelperWait& h = Waits[k];
            if (h.Waiting != (pass == 0 ? WaitsIdle : WaitsForTask) || h.Called) continue;
            h.Called = true;
            return &h.Wake;
        }
    }
    return nullptr;
}

static void WakeHelpers() {
    for (int k = 1; k < Running; ++k)
        if (Waits[k].Waiting != NotWaiting) Waits[k].Wake.notify_one();
}

// A helper's wait on its own wake, until ready(); kind tells whether it may take a task.
template <class Ready>
static void HelperAwait(std::unique_lock<PoolMutex>& lk, SortWorker& w, std::uint8_t kind, Ready ready) {
    HelperWait& h = Waits[IndexOf(w)];
    while (!ready()) {
        h.Waiting = kind;
        h.Wake.wait(lk);
        h.Waiting = NotWaiting;
        h.Called = false;
    }
}

// A thread that takes on a task takes the one offered first: the largest part, high
// in its thread's recursion, where the latest is a small one deep down, soon sorted,
// after which the thread would wait for the next. The caller holds PoolLock.
static SortTask* TakeOldest() {
    SortTask* t = Queue[0];
    --Queued;
    for (int m = 0; m < Queued; ++m) Queue[m] = Queue[m + 1];
    return t;
}

static void RunTask(SortTask& t, SortWorker& w) {
    Perform(t, w);
    PoolCondition* owner = nullptr;
    {
        std::lock_guard<PoolMutex> lk(PoolLock);
        t.Done = true;
        if (t.Owner == 0) WakeMain();
        else if (Waits[t.Owner].Waiting != NotWaiting) owner = &Waits[t.Owner].Wake;
    }
    if (owner) owner->notify_one();
}

bool OfferTask(SortTask& t) {
    PoolCondition* taker;
    {
        std::lock_guard<PoolMutex> lk(PoolLock);
        if (Queued == QueueSize) return false;
        t.Owner = static_cast<std::uint8_t>(IndexOf(*Self));
        Queue[Queued++] = &t;
        taker = Taker();
        if (!taker) WakeMain();
    }
    if (taker) taker->notify_one();
    return true;
}

// Thread 0 also wakes for a stop to take and for the marks to draw.
void FinishTask(SortTask& t, SortWorker& w, std::int32_t depth) {
    const bool main = IsMain(w);
    std::unique_lock<PoolMutex> lk(PoolLock);
    for (int k = Queued - 1; k >= 0; --k) {
        if (Queue[k] != &t) continue;
        for (int m = k; m + 1 < Queued; ++m) Queue[m] = Queue[m + 1];
        --Queued;
        lk.unlock();
        Perform(t, w);
        return;
    }
    for (;;) {
        auto ready = [&] { return t.Done || (Queued > 0 && w.Nesting < HelpNesting); };
        if (main) {
            MainWaiting = true;
            MainWake.wait(lk, [&] { return ready() || StopDue() || GaugeDue.load(std::memory_order_relaxed); });
            MainWaiting = false;
            if (StopDue() || GaugeDue.load(std::memory_order_relaxed)) {
                lk.unlock();
                if (StopDue()) TakeStop();
                else RefreshGauge();
                lk.lock();
                continue;
            }
        } else {
            HelperAwait(lk, w, w.Nesting < HelpNesting ? WaitsForTask : WaitsForOwn,
                        [&] { return ready() || Stopping.load(); });
            if (Stopping.load()) Park(lk);
        }
        if (t.Done) return;
        if (Queued == 0 || w.Nesting >= HelpNesting) continue;
        SortTask* other = TakeOldest();
        lk.unlock();
        ++w.Nesting;
        RunTask(*other, w);
        --w.Nesting;
        w.Depth.store(depth, std::memory_order_relaxed);
        lk.lock();
    }
}

static void HelperLoop(void* p) {
    SortWorker& w = *static_cast<SortWorker*>(p);
    OnHelper = true;
    Self = &w;
    std::unique_lock<PoolMutex> lk(PoolLock);
    for (;;) {
        HelperAwait(lk, w, WaitsIdle, [] { return Queued > 0 || Finished || Stopping.load(); });
        if (Stopping.load()) Park(lk);
        if (Queued == 0) return;   // finished
        SortTask* t = TakeOldest();
        lk.unlock();
#ifdef VURN_TEST_HOOKS
        if (OnHelperTask) OnHelperTask();
#endif
        RunTask(*t, w);
        w.Depth.store(0, std::memory_order_relaxed);
        lk.lock();
    }
}

unsigned SortThreadCount() {
    unsigned n = ThreadsFor(ThreadSetting);
    return n > 1 + SortHelpersMax ? 1 + SortHelpersMax : n;
}

static KeyBuffers FixedKeys(unsigned pivot, unsigned left, unsigned right) {
    CountedString* p = &FixedBuffers[pivot];
    CountedString* l = &FixedBuffers[left];
    CountedString* r = &FixedBuffers[right];
    return {p, l, r, ConvAddressOf(p), ConvAddressOf(l), ConvAddressOf(r)};
}

SortWorker& StartSortThreads(unsigned threads, void (*perform)(SortTask&, SortWorker&)) {
    Perform = perform;
    Self = &Workers[0];
    for (HelperWait& h : Waits) {
        h.Waiting = NotWaiting;
        h.Called = false;
    }
    Workers[0].Keys = FixedKeys(FixedLineBuffer, FixedLeftKey, FixedRightKey);
    Running = 1;
    Parked = 0;
    Finished = false;
    Queued = 0;
    Stopping.store(false);
    Handed.store(NoStopHanded);
    GaugeDue.store(false);
    for (unsigned k = 1; k < threads; ++k) {
        SortWorker& w = Workers[k];
        unsigned first = FixedHelperKeys + 3 * (k - 1);
        w.Keys = FixedKeys(first, first + 1, first + 2);
        w.Depth.store(0);
        w.Entries = 0;
        w.Nesting = 0;
        if (!StartHelperThread(Helpers[k - 1], "vurn sort", HelperLoop, &w, SortStackBytes)) break;
        ++Running;
    }
    Threaded = Running > 1;
    Workers[0].Depth.store(0);
    Workers[0].Nesting = 0;
    return Workers[0];
}

unsigned RunningThreads() { return static_cast<unsigned>(Running); }
bool SortThreaded() { return Threaded; }

void EndSortThreads() {
    if (!Threaded) return;
    {
        std::lock_guard<PoolMutex> lk(PoolLock);
        Finished = true;
        WakeHelpers();
    }
    for (int k = 1; k < Running; ++k) JoinHelperThread(Helpers[k - 1]);
    if (!FastMode) DrawGauge(0);
    Threaded = false;
}

#ifdef VURN_TEST_HOOKS
void TestSortReset() {
    SortDepth = 0;
    MaxCallDepth = 0;
}
std::int32_t TestSortMaxDepth() { return MaxCallDepth.load(); }
void TestSortThreads(unsigned n) { ThreadSetting = n; }
void TestSortOnHelperTask(void (*hook)()) { OnHelperTask = hook; }
#endif
