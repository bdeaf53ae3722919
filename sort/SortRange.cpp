// sort/SortRange.cpp - the recursive quicksort over line numbers: a middle pivot,
// strict scans, equal keys exchanged, the left part sorted first. Only the 4-byte
// index entries move; the texts stay where loading put them.
#include "sort/SortRange.hpp"
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HelperThread.hpp"
#include "platform/Memory.hpp"
#include "sort/Display.hpp"
#include "sort/Keys.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

CountedString& LeftKey = FixedBuffers[FixedLeftKey];
CountedString& RightKey = FixedBuffers[FixedRightKey];

namespace {
// The emulated DOS stack: 16 KB, 1 KB in use when the sort starts, 16 bytes a call.
constexpr std::int32_t StackSize = 16384, StackInUse = 1024, FrameBytes = 16;
constexpr std::int32_t StackMinimum = 800;
constexpr std::int32_t GuardDepth = (StackSize - StackInUse - StackMinimum) / FrameBytes + 1;   // 911
constexpr const char* StackMessage = "Stack space critically low ";
#ifdef VURN_TEST_HOOKS
std::atomic<std::int32_t> MaxCallDepth;
bool NoRoomForHeads;
void (*OnHelperTask)();
#endif

// The head of every line's key (sort/Keys), one word per line number. They move with
// their index entries, so that a scan decides most comparisons from them without
// fetching a text. They live on the host's own heap: the emulated memory's figures
// stay as they are. Without room for them every head is alike, and the texts decide.
KeyHead* Heads;

// A scan's key buffers: in the fixed area, since the arena's images are moved into
// them, with their conventional addresses.
struct KeyBuffers {
    CountedString* Pivot;
    CountedString* Left;
    CountedString* Right;
    ConvAddress PivotAt, LeftAt, RightAt;
};

// The threads of a sort. The two parts of a partition are disjoint, so sorting them
// at once gives the same permutation; a part of ForkMinimum lines or more may go to
// another thread. Thread 0 is the caller's: it alone keeps SortDepth and StackLeft.
constexpr std::int32_t ForkMinimum = 4096;
constexpr int HelpNesting = 2;          // tasks a waiting thread takes on, one in another
constexpr std::int32_t ShallowDepth = 12;   // the marks follow such calls at once
constexpr unsigned GaugeEvery = 1024;   // and the deeper ones every that many calls
unsigned ThreadSetting = VURN_SORT_THREADS;   // 0: every core

// The native stack of each thread of a sort, the caller's included (it sorts on a
// stack of its own): the guard's depth once for each task a thread may hold at a
// time (its own and those it takes on while it waits), at a generous frame a call (a
// call takes about 320 bytes), and room below for the stop path. Reserved, touched
// only as deep as the recursion goes.
constexpr std::size_t FrameBudget = 1024;
constexpr std::size_t StopPathBytes = 512 * 1024;
constexpr std::size_t SortStackBytes = (1 + HelpNesting) * GuardDepth * FrameBudget + StopPathBytes;

struct alignas(64) Worker {
    KeyBuffers Keys;
    std::atomic<std::int32_t> Depth;   // of its innermost active call, for the marks
    unsigned Entries;
    int Nesting;
};
Worker Workers[1 + SortHelpersMax];

struct Task {
    std::int32_t L, R, Depth;
    std::uint32_t Offset;              // of the range's heads into the keys
    std::uint8_t State;                // a HeadState
    bool Done;
};
// A range of this many lines or more whose heads are all alike takes them anew.
constexpr std::int32_t FreshHeadsMinimum = 32;
constexpr int QueueSize = 1024;
Task* Queue[QueueSize];
int Queued;

// Thread 0 alone draws the marks and takes a stop: a helper never writes to the
// screen (it could stall there on a stopped terminal, with the signals that would cut
// the write short going to thread 0), and it hands a stop to thread 0.
enum HandedStop : std::uint8_t { NoStopHanded, GuardStopHanded, MoveStopHanded };

bool Threaded;                     // this sort runs on more than one thread
int Running;                       // threads of this sort, thread 0 included
int Parked;                        // helpers halted for a stop
bool Finished;                     // the outermost call has returned
std::atomic<bool> Stopping;        // thread 0 halts the helpers
std::atomic<std::uint8_t> Handed;  // a stop a helper handed to thread 0
std::uint16_t HandedStatus;        // its failed fetch's status
std::uint32_t HandedOffset;        // and offset
std::atomic<bool> GaugeDue;        // a helper asks thread 0 to redraw the marks
bool MainWaiting;                  // thread 0 waits on MainWake
thread_local bool OnHelper;
std::mutex PoolLock;
std::condition_variable PoolWake;  // the helpers wait here
std::condition_variable MainWake;  // thread 0 waits here
}

[[noreturn]] static void HandStopToMain(std::uint8_t stop, std::uint16_t status, std::uint32_t offset);
static void HaltOtherThreads();

// A failed move stops the run: sorting on what the buffer held before would give a
// wrong order.
[[noreturn]] static void MoveFailed(std::uint16_t status, std::uint32_t offset) {
    if (OnHelper) HandStopToMain(MoveStopHanded, status, offset);
    HaltOtherThreads();
    FetchFailed(status, offset);
}

static void FetchArenaLine(LineRef offset, CountedString& buffer, ConvAddress at) {
    if (std::uint16_t status = FetchStored(offset, buffer, at)) MoveFailed(status, offset);
}

// The stored line ref into buffer, whose conventional address is at.
static void FetchRef(LineRef ref, CountedString& buffer, ConvAddress at) {
    if (XmsHandle != 0) {
        FetchArenaLine(ref, buffer, at);
    } else {
        const std::uint8_t* p = HeapPointer(ref);
        std::memcpy(&buffer, p, 1u + p[0]);
    }
}

void FetchLine(std::int32_t n, CountedString& buffer) {
    FetchRef(GetEntry(EntryCell(n)), buffer, ConvAddressOf(&buffer));
}

static void FillHeads(std::int32_t L, std::int32_t R, const KeyBuffers& kb) {
    for (std::int32_t n = L; n <= R; ++n) {
        LineRef ref = GetEntry(EntryCell(n));
        const std::uint8_t* counted;
        if (XmsHandle != 0) {
            FetchArenaLine(ref, *kb.Left, kb.LeftAt);
            counted = reinterpret_cast<const std::uint8_t*>(kb.Left);
        } else {
            counted = HeapPointer(ref);
        }
        Heads[n] = HeadOf(ViewFrom(counted));
    }
}

// The text of line n as a stored line: moved into buffer from the arena, read in
// place from the heap.
static const std::uint8_t* StoredText(std::int32_t n, CountedString& buffer, ConvAddress at) {
    LineRef ref = GetEntry(EntryCell(n));
    if (XmsHandle == 0) return HeapPointer(ref);
    FetchArenaLine(ref, buffer, at);
    return reinterpret_cast<const std::uint8_t*>(&buffer);
}

static bool HeadsAlike(std::int32_t L, std::int32_t R) {
    const KeyHead h = Heads[L];
    for (std::int32_t n = L + 1; n <= R; ++n)
        if (Heads[n] != h) return false;
    return true;
}

// What the heads of a range tell. A part of a range knows what the range knew.
enum HeadState : std::uint8_t {
    HeadsFresh,        // taken past the range's offset; may be taken anew when alike
    HeadsStayAlike,    // taken anew and alike again: taking them anew gains nothing
    KeysAllEqual       // every key of the range is the same: no comparison needs a text
};

// A range whose heads are all alike: the keys' common prefix, found from the texts
// (every key of the range shares its first offset bytes already), becomes the
// range's offset, and the heads are taken anew past it. Inside the range the heads
// then order the keys by their bytes from there; a range never compares heads with
// another. Returns the new offset.
static std::uint32_t TakeHeadsPast(std::int32_t L, std::int32_t R, std::uint32_t offset, const KeyBuffers& kb,
                                   HeadState& state) {
    KeyView first = ViewFrom(StoredText(L, *kb.Pivot, kb.PivotAt));
    std::uint32_t common = first.Len;
    bool equal = true;
    for (std::int32_t n = L + 1; n <= R; ++n) {
        KeyView v = ViewFrom(StoredText(n, *kb.Left, kb.LeftAt));
        std::uint32_t m = v.Len < common ? v.Len : common;
        std::uint32_t k = offset;
        while (k < m && KeyByte(v, k) == KeyByte(first, k)) ++k;
        common = k;
        if (v.Len != first.Len || common != first.Len) equal = false;
        if (!equal && common <= offset) break;
    }
    if (equal) {
        state = KeysAllEqual;
        return offset;
    }
    state = HeadsStayAlike;
    // No byte past the offset is common: the heads taken anew would be these again.
    if (common <= offset) return offset;
    for (std::int32_t n = L; n <= R; ++n) {
        Heads[n] = HeadOf(Past(ViewFrom(StoredText(n, *kb.Left, kb.LeftAt)), common));
        if (Heads[n] != Heads[L]) state = HeadsFresh;
    }
    return common;
}

// The texts of two operands whose heads are equal. From the arena a line is moved
// into its key buffer and prepared like the pivot; a stored heap string is read in
// place, folded as it is compared.
namespace {
struct ArenaTexts {
    static const CountedString& Key(std::int32_t n, CountedString& buffer, ConvAddress at) {
        FetchArenaLine(GetEntry(EntryCell(n)), buffer, at);
        if (KeyTransform) PrepareKey(buffer);
        return buffer;
    }
    static bool Less(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        return KeyLess(Key(n, buffer, at), key);
    }
    static bool Greater(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        return KeyLess(key, Key(n, buffer, at));
    }
};
// Every key of the range equal: no operand is less or greater than the pivot.
struct EqualTexts {
    static bool Less(std::int32_t, const CountedString&, CountedString&, ConvAddress) { return false; }
    static bool Greater(std::int32_t, const CountedString&, CountedString&, ConvAddress) { return false; }
};
struct HeapTexts {
    static int Compare(std::int32_t n, const CountedString& key) {
        return CompareView(ViewFrom(HeapPointer(GetEntry(EntryCell(n)))), key);
    }
    static bool Less(std::int32_t n, const CountedString& key, CountedString&, ConvAddress) {
        return Compare(n, key) < 0;
    }
    static bool Greater(std::int32_t n, const CountedString& key, CountedString&, ConvAddress) {
        return Compare(n, key) > 0;
    }
};
}

// The heads as the scans read them, or none: every head alike then.
namespace {
struct KeptHeads {
    static KeyHead At(std::int32_t n) { return Heads[n]; }
    static void Exchange(std::int32_t a, std::int32_t b) {
        KeyHead h = Heads[a];
        Heads[a] = Heads[b];
        Heads[b] = h;
    }
};
struct NoHeads {
    static KeyHead At(std::int32_t) { return 0; }
    static void Exchange(std::int32_t, std::int32_t) {}
};
}

// Exchange refs, never texts: an exchange stays 4 bytes in both storage modes. The
// heads go with their entries.
template <class Head>
static void ExchangeEntries(std::int32_t a, std::int32_t b) {
    std::uint8_t* ca = EntryCell(a);
    std::uint8_t* cb = EntryCell(b);
    LineRef temp = GetEntry(ca);
    SetEntry(ca, GetEntry(cb));
    SetEntry(cb, temp);
    Head::Exchange(a, b);
}

// Both scans stop at a key equal to the pivot, and the pivot's line lies in the
// range, so neither scan leaves L..R. The pivot's text is fetched only when a head
// equals the pivot's; the pivot stays the copy taken before any exchange.
constexpr int ScanBlock = 64;

template <class Texts, class Head>
static void Partition(std::int32_t L, std::int32_t R, std::int32_t& i, std::int32_t& j, const KeyBuffers& kb) {
    std::int32_t middle = (L + R) / 2;
    const KeyHead pivot = Head::At(middle);
    const LineRef pivotRef = GetEntry(EntryCell(middle));
    bool pivotFetched = false;
    CountedString& key = *kb.Pivot;
    auto pivotKey = [&]() -> const CountedString& {
        if (!pivotFetched) {
            FetchRef(pivotRef, key, kb.PivotAt);
            PrepareKey(key);
            pivotFetched = true;
        }
        return key;
    };
    // The pivot's own line is equal to the pivot without a look at its text.
    auto leftLess = [&](std::int32_t n) {
        KeyHead h = Head::At(n);
        if (h != pivot) return h < pivot;
        if (GetEntry(EntryCell(n)) == pivotRef) return false;
        return Texts::Less(n, pivotKey(), *kb.Left, kb.LeftAt);
    };
    auto rightGreater = [&](std::int32_t n) {
        KeyHead h = Head::At(n);
        if (h != pivot) return h > pivot;
        if (GetEntry(EntryCell(n)) == pivotRef) return false;
        return Texts::Greater(n, pivotKey(), *kb.Right, kb.RightAt);
    };
    // While the lines not yet scanned fill two blocks, the scans go a block at a time:
    // each notes where it would stop in its block, and the k-th stop on the left is
    // exchanged with the k-th on the right, as the scans one line at a time exchange
    // them, since every stop of the left block lies before every stop of the right
    // one. The scans then go on from the last exchange, line by line; they look once
    // more at some lines of the last blocks, and find them as before.
    std::int32_t left = i, right = j;          // the first lines of the blocks not taken
    std::uint8_t stopsLeft[ScanBlock], stopsRight[ScanBlock];
    int leftCount = 0, rightCount = 0, leftNext = 0, rightNext = 0;
    while (right - left + 1 >= 2 * ScanBlock) {
        if (leftCount == 0) {
            leftNext = 0;
            for (int k = 0; k < ScanBlock; ++k) {
                stopsLeft[leftCount] = static_cast<std::uint8_t>(k);
                KeyHead h = Head::At(left + k);
                bool stop = h == pivot ? !leftLess(left + k) : h > pivot;
                leftCount += stop;
            }
        }
        if (rightCount == 0) {
            rightNext = 0;
            for (int k = 0; k < ScanBlock; ++k) {
                stopsRight[rightCount] = static_cast<std::uint8_t>(k);
                KeyHead h = Head::At(right - k);
                bool stop = h == pivot ? !rightGreater(right - k) : h < pivot;
                rightCount += stop;
            }
        }
        int pairs = leftCount < rightCount ? leftCount : rightCount;
        for (int t = 0; t < pairs; ++t) {
            i = left + stopsLeft[leftNext + t];
            j = right - stopsRight[rightNext + t];
            ExchangeEntries<Head>(i, j);
        }
        if (pairs > 0) {
            ++i;
            --j;
        }
        leftCount -= pairs;
        rightCount -= pairs;
        leftNext += pairs;
        rightNext += pairs;
        if (leftCount == 0) left += ScanBlock;
        if (rightCount == 0) right -= ScanBlock;
    }
    do {
        while (leftLess(i)) ++i;
        while (rightGreater(j)) --j;
        if (i <= j) {
            ExchangeEntries<Head>(i, j);
            ++i;
            --j;
        }
    } while (i <= j);
}

// ---- the stop, taken by thread 0 -------------------------------------------------

// Thread 0 waits on MainWake; the caller holds PoolLock.
static void WakeMain() {
    if (MainWaiting) MainWake.notify_one();
}

// A helper halted for a stop waits here until the process ends.
[[noreturn]] static void Park(std::unique_lock<std::mutex>& lk) {
    ++Parked;
    WakeMain();
    for (;;) PoolWake.wait(lk);
}

[[noreturn]] static void ParkHelper() {
    std::unique_lock<std::mutex> lk(PoolLock);
    Park(lk);
}

// The stack guard or a failed move on a helper: thread 0 takes the stop, as if it had
// met it itself. The first one handed is taken.
static void HandStopToMain(std::uint8_t stop, std::uint16_t status, std::uint32_t offset) {
    std::unique_lock<std::mutex> lk(PoolLock);
    if (Handed.load() == NoStopHanded) {
        HandedStatus = status;
        HandedOffset = offset;
        Handed.store(stop);
    }
    Park(lk);
}

// Before thread 0 takes the run to its stop (a break, the stack guard, a failed move),
// every helper halts where it waits or at its next call, so that the stop path runs
// alone: one message, exit handlers once, the arena freed under no one.
static void HaltOtherThreads() {
    if (!Threaded) return;
    std::unique_lock<std::mutex> lk(PoolLock);
    Stopping.store(true);
    PoolWake.notify_all();
    MainWaiting = true;
    MainWake.wait(lk, [] { return Parked == Running - 1; });
    MainWaiting = false;
}

// What a helper handed over, or else the pending break.
static void TakeStop() {
    HaltOtherThreads();
    if (Handed.load() == GuardStopHanded) FatalError(StackMessage);
    if (Handed.load() == MoveStopHanded) FetchFailed(HandedStatus, HandedOffset);
    DosCheckBreak();
}

static bool StopDue() { return Handed.load(std::memory_order_relaxed) != NoStopHanded || DosBreakPending(); }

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
static void GaugeAt(Worker& w, std::int32_t depth, bool main) {
    w.Depth.store(depth, std::memory_order_relaxed);
    bool due = depth <= ShallowDepth || ++w.Entries % GaugeEvery == 0;
    if (main) {
        if (due || GaugeDue.load(std::memory_order_relaxed)) RefreshGauge();
    } else if (due && !GaugeDue.exchange(true)) {
        std::lock_guard<std::mutex> lk(PoolLock);
        WakeMain();
    }
}

// ---- the recursion -------------------------------------------------------------

static void SortCall(std::int32_t L, std::int32_t R, std::int32_t depth, Worker& w, std::uint32_t offset,
                     std::uint8_t state);

// A task of depth 0 fills the heads of its lines; any other sorts its part.
static void Perform(Task& t, Worker& w) {
    if (t.Depth == 0) FillHeads(t.L, t.R, w.Keys);
    else SortCall(t.L, t.R, t.Depth, w, t.Offset, t.State);
}

static void RunTask(Task& t, Worker& w) {
    Perform(t, w);
    {
        std::lock_guard<std::mutex> lk(PoolLock);
        t.Done = true;
        WakeMain();
    }
    PoolWake.notify_all();
}

static bool Offer(Task& t) {
    std::lock_guard<std::mutex> lk(PoolLock);
    if (Queued == QueueSize) return false;
    Queue[Queued++] = &t;
    PoolWake.notify_one();
    WakeMain();
    return true;
}

// Back from the left part: the right part runs here unless a thread took it; then
// this thread waits for it, taking on other queued parts meanwhile. Thread 0 also
// wakes for a stop to take and for the marks to draw.
static void FinishTask(Task& t, Worker& w, std::int32_t depth) {
    const bool main = &w == &Workers[0];
    std::unique_lock<std::mutex> lk(PoolLock);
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
            PoolWake.wait(lk, [&] { return ready() || Stopping.load(); });
            if (Stopping.load()) Park(lk);
        }
        if (t.Done) return;
        if (Queued == 0 || w.Nesting >= HelpNesting) continue;
        Task* other = Queue[--Queued];
        lk.unlock();
        ++w.Nesting;
        RunTask(*other, w);
        --w.Nesting;
        w.Depth.store(depth, std::memory_order_relaxed);
        lk.lock();
    }
}

static void HelperLoop(void* p) {
    Worker& w = *static_cast<Worker*>(p);
    OnHelper = true;
    std::unique_lock<std::mutex> lk(PoolLock);
    for (;;) {
        PoolWake.wait(lk, [] { return Queued > 0 || Finished || Stopping.load(); });
        if (Stopping.load()) Park(lk);
        if (Queued == 0) return;   // finished
        Task* t = Queue[--Queued];
        lk.unlock();
#ifdef VURN_TEST_HOOKS
        if (OnHelperTask) OnHelperTask();
#endif
        RunTask(*t, w);
        w.Depth.store(0, std::memory_order_relaxed);
        lk.lock();
    }
}

// One call of the design's routine at the given depth of its path (the outermost
// call has depth 1): the stack figure, the guard and the marks follow that depth.
static void SortCall(std::int32_t L, std::int32_t R, std::int32_t depth, Worker& w, std::uint32_t offset,
                     std::uint8_t state) {
    const bool main = &w == &Workers[0];
    if (!Threaded) DosCheckBreak();
    else if (!main) {
        if (Stopping.load(std::memory_order_relaxed) || DosBreakPending()) ParkHelper();
    } else if (StopDue()) {
        TakeStop();
    }
    if (main) ++SortDepth;
#ifdef VURN_TEST_HOOKS
    for (std::int32_t m = MaxCallDepth.load(); depth > m && !MaxCallDepth.compare_exchange_weak(m, depth);) {}
#endif
    std::uint16_t stackLeft = static_cast<std::uint16_t>(StackSize - StackInUse - FrameBytes * depth);
    if (main) StackLeft = stackLeft;
    if (stackLeft < StackMinimum) {
        if (!main) HandStopToMain(GuardStopHanded, 0, 0);
        HaltOtherThreads();
        FatalError(StackMessage);
    }
    if (!FastMode) {
        if (Threaded) GaugeAt(w, depth, main);
        else EntryDisplay(L, R);
    }

    if (state == HeadsFresh && R - L + 1 >= FreshHeadsMinimum && HeadsAlike(L, R)) {
        HeadState now;
        offset = TakeHeadsPast(L, R, offset, w.Keys, now);
        state = now;
    }

    std::int32_t i = L, j = R;
    if (state == KeysAllEqual) Partition<EqualTexts, KeptHeads>(L, R, i, j, w.Keys);
    else if (!Heads) {
        if (XmsHandle != 0) Partition<ArenaTexts, NoHeads>(L, R, i, j, w.Keys);
        else Partition<HeapTexts, NoHeads>(L, R, i, j, w.Keys);
    } else if (XmsHandle != 0) Partition<ArenaTexts, KeptHeads>(L, R, i, j, w.Keys);
    else Partition<HeapTexts, KeptHeads>(L, R, i, j, w.Keys);

    if (Threaded && j - L + 1 >= ForkMinimum && R - i + 1 >= ForkMinimum) {
        Task right = {i, R, depth + 1, offset, state, false};
        if (Offer(right)) {
            SortCall(L, j, depth + 1, w, offset, state);
            FinishTask(right, w, depth);
        } else {
            SortCall(L, j, depth + 1, w, offset, state);
            SortCall(i, R, depth + 1, w, offset, state);
        }
    } else {
        if (L < j) SortCall(L, j, depth + 1, w, offset, state);
        if (i < R) SortCall(i, R, depth + 1, w, offset, state);
    }

    if (!FastMode) {
        if (Threaded) GaugeAt(w, depth - 1, main);
        else ExitDisplay();
    }
    if (main) --SortDepth;
}

static unsigned ThreadCount() {
    unsigned n = ThreadSetting;
    if (n == 0) n = HostCores();
    return n > 1 + SortHelpersMax ? 1 + SortHelpersMax : n;
}

static KeyBuffers FixedKeys(FixedBufferId pivot, FixedBufferId left, FixedBufferId right) {
    CountedString* p = &FixedBuffers[pivot];
    CountedString* l = &FixedBuffers[left];
    CountedString* r = &FixedBuffers[right];
    return {p, l, r, ConvAddressOf(p), ConvAddressOf(l), ConvAddressOf(r)};
}

// The sort on as many threads as it asks for and the host gives: a helper that cannot
// start leaves the work to the others, down to thread 0 alone, in the same order.
static void SortOnThreads(std::int32_t L, std::int32_t R) {
    Workers[0].Keys = FixedKeys(FixedLineBuffer, FixedLeftKey, FixedRightKey);
    Heads = new (std::nothrow) KeyHead[static_cast<std::size_t>(R) + 1];
#ifdef VURN_TEST_HOOKS
    if (NoRoomForHeads) {
        delete[] Heads;
        Heads = nullptr;
    }
#endif
    // Debug mode shows every call in order: one thread.
    unsigned threads = DebugMode || R - L + 1 < 2 * ForkMinimum ? 1 : ThreadCount();
    Running = 1;
    Parked = 0;
    Finished = false;
    Queued = 0;
    Stopping.store(false);
    Handed.store(NoStopHanded);
    GaugeDue.store(false);
    HelperThread helpers[SortHelpersMax];
    for (unsigned k = 1; k < threads; ++k) {
        Worker& w = Workers[k];
        unsigned first = FixedHelperKeys + 3 * (k - 1);
        w.Keys = FixedKeys(static_cast<FixedBufferId>(first), static_cast<FixedBufferId>(first + 1),
                           static_cast<FixedBufferId>(first + 2));
        w.Depth.store(0);
        w.Entries = 0;
        w.Nesting = 0;
        if (!StartHelperThread(helpers[k - 1], "vurn sort", HelperLoop, &w, SortStackBytes)) break;
        ++Running;
    }
    threads = static_cast<unsigned>(Running);
    Threaded = threads > 1;
    Workers[0].Depth.store(0);
    Workers[0].Nesting = 0;
    // The heads first, a share of the lines on each thread.
    if (Heads) {
        Task fills[1 + SortHelpersMax];
        bool offered[1 + SortHelpersMax] = {};
        std::int32_t share = (R - L) / static_cast<std::int32_t>(threads) + 1;
        for (unsigned k = 0; k < threads; ++k) {
            std::int32_t from = L + share * static_cast<std::int32_t>(k);
            fills[k] = {from, from + share - 1 < R ? from + share - 1 : R, 0, 0, HeadsFresh, false};
            if (k > 0 && fills[k].L <= fills[k].R) offered[k] = Offer(fills[k]);
        }
        for (unsigned k = 0; k < threads; ++k)
            if (!offered[k] && fills[k].L <= fills[k].R) FillHeads(fills[k].L, fills[k].R, Workers[0].Keys);
        for (unsigned k = 1; k < threads; ++k)
            if (offered[k]) FinishTask(fills[k], Workers[0], 0);
    }
    SortCall(L, R, 1, Workers[0], 0, Heads ? HeadsFresh : HeadsStayAlike);
    if (Threaded) {
        {
            std::lock_guard<std::mutex> lk(PoolLock);
            Finished = true;
        }
        PoolWake.notify_all();
        for (unsigned k = 1; k < threads; ++k) JoinHelperThread(helpers[k - 1]);
        if (!FastMode) DrawGauge(0);
        Threaded = false;
    }
    delete[] Heads;
    Heads = nullptr;
}

namespace {
struct SortBounds {
    std::int32_t L, R;
};
}

static void SortOnOwnStack(void* p) {
    const SortBounds& b = *static_cast<const SortBounds*>(p);
    SortOnThreads(b.L, b.R);
}

// The recursion runs on a stack of its own, deep enough for the guard's depth whatever
// the process's own stack is; where none can be had, on the caller's.
void SortRange(std::int32_t L, std::int32_t R) {
    SortBounds b = {L, R};
    if (!RunOnOwnStack(SortOnOwnStack, &b, SortStackBytes)) SortOnThreads(L, R);
}

#ifdef VURN_TEST_HOOKS
void TestSortReset() {
    SortDepth = 0;
    MaxCallDepth = 0;
}
std::int32_t TestSortMaxDepth() { return MaxCallDepth.load(); }
void TestSortThreads(unsigned n) { ThreadSetting = n; }
void TestSortNoHeads(bool on) { NoRoomForHeads = on; }
void TestSortOnHelperTask(void (*hook)()) { OnHelperTask = hook; }
#endif
