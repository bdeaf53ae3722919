// sort/SortRange.cpp - the recursive quicksort over line numbers: a middle pivot,
// strict scans, equal keys exchanged, the left part sorted first. Only the 4-byte
// index entries move; the texts stay where loading put them.
#include "sort/SortRange.hpp"
#include <cstddef>
#include <new>
#include "driver/SortOptions.hpp"
#include "platform/HelperThread.hpp"
#include "platform/Memory.hpp"
#include "sort/Keys.hpp"
#include "sort/SortThreads.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

CountedString& LeftKey = FixedBuffers[FixedLeftKey];
CountedString& RightKey = FixedBuffers[FixedRightKey];

namespace {
#ifdef VURN_TEST_HOOKS
bool NoRoomForHeads;
#endif

// The head of every line's key (sort/Keys), one word per line number. They move with
// their index entries, so that a scan decides most comparisons from them without
// fetching a text. They live on the host's own heap: the emulated memory's figures
// stay as they are. Without room for them every head is alike, and the texts decide.
// Every thread reads the array's address at every comparison: it has a cache line of
// its own, so that no write of thread 0 (the depth figures at each call) lands there.
// The arena's view sits beside them: in XMS mode the texts are read where they lie
// when the host offers it, else (and for any image it does not hold) fetched.
struct alignas(64) HeadArray {
    KeyHead* At;
    ArenaView View;
};
HeadArray Heads;

// A part of ForkMinimum lines or more may go to another thread.
constexpr std::int32_t ForkMinimum = 4096;
// A range of this many lines or more whose heads are all alike takes them anew.
constexpr std::int32_t FreshHeadsMinimum = 32;
}

static void FetchArenaLine(LineRef offset, CountedString& buffer, ConvAddress at) {
    if (std::uint16_t status = FetchStored(offset, buffer, at)) FetchStop(status, offset);
}

// The stored line ref as a stored line (its length byte, then its text): read in
// place from the heap, and from the arena's view where it holds the image; otherwise
// moved into buffer, whose conventional address is at. The bytes are the same.
template <bool Arena>
static inline const std::uint8_t* ImageOf(LineRef ref, CountedString& buffer, ConvAddress at) {
    if constexpr (!Arena) {
        return HeapPointer(ref);
    } else {
        if (const std::uint8_t* p = ImageInView(Heads.View, ref)) return p;
        FetchArenaLine(ref, buffer, at);
        return reinterpret_cast<const std::uint8_t*>(&buffer);
    }
}

static const std::uint8_t* StoredImage(LineRef ref, CountedString& buffer, ConvAddress at) {
    return XmsHandle != 0 ? ImageOf<true>(ref, buffer, at) : ImageOf<false>(ref, buffer, at);
}

// The stored line ref into buffer, whose conventional address is at.
static void FetchRef(LineRef ref, CountedString& buffer, ConvAddress at) {
    const std::uint8_t* p = StoredImage(ref, buffer, at);
    if (p != reinterpret_cast<const std::uint8_t*>(&buffer)) std::memcpy(&buffer, p, 1u + p[0]);
}

template <bool Arena>
static void FillHeadsOf(std::int32_t L, std::int32_t R, const KeyBuffers& kb) {
    for (std::int32_t n = L; n <= R; ++n)
        Heads.At[n] = HeadOf(ViewFrom(ImageOf<Arena>(GetEntry(EntryCell(n)), *kb.Left, kb.LeftAt)));
}

static void FillHeads(std::int32_t L, std::int32_t R, const KeyBuffers& kb) {
    if (XmsHandle != 0) FillHeadsOf<true>(L, R, kb);
    else FillHeadsOf<false>(L, R, kb);
}

// The text of line n as a stored line.
static const std::uint8_t* StoredText(std::int32_t n, CountedString& buffer, ConvAddress at) {
    return StoredImage(GetEntry(EntryCell(n)), buffer, at);
}

static bool HeadsAlike(std::int32_t L, std::int32_t R) {
    const KeyHead h = Heads.At[L];
    for (std::int32_t n = L + 1; n <= R; ++n)
        if (Heads.At[n] != h) return false;
    return true;
}

// What the heads of a range tell. A part of a range knows what the range knew.
enum HeadState : std::uint8_t {
    HeadsFresh,        // taken past the range's offset; may be taken anew when alike
    HeadsStayAlike,    // taken anew and alike again: taking them anew gains nothing
    KeysAllEqual       // every key of the range is the same: no comparison needs a text
};

namespace {
struct HeadShare {
    std::int32_t First;                // the range's first line
    std::uint32_t Common;
    bool Equal, Differs;
};
}

// The keys of L..R against the range's first (share.First): the prefix past offset
// that they all share, and whether all are equal.
static void CommonOfShare(std::int32_t L, std::int32_t R, std::uint32_t offset, HeadShare& share, const KeyBuffers& kb) {
    KeyView first = ViewFrom(StoredText(share.First, *kb.Pivot, kb.PivotAt));
    std::uint32_t common = first.Len;
    bool equal = true;
    for (std::int32_t n = L > share.First ? L : share.First + 1; n <= R; ++n) {
        KeyView v = ViewFrom(StoredText(n, *kb.Left, kb.LeftAt));
        std::uint32_t m = v.Len < common ? v.Len : common;
        std::uint32_t k = offset < m ? Agreement(v, first, offset, m) : offset;
        common = k;
        if (v.Len != first.Len || common != first.Len) equal = false;
        if (!equal && common <= offset) break;
    }
    share.Common = common;
    share.Equal = equal;
}

// A range whose heads are all alike: the keys' common prefix, found from the texts
// (every key of the range shares its first offset bytes already), becomes the
// range's offset, and the heads are taken anew past it. Inside the range the heads
// then order the keys by their bytes from there; a range never compares heads with
// another. Returns the new offset.
static std::uint32_t TakeHeadsPast(std::int32_t L, std::int32_t R, std::uint32_t offset, const KeyBuffers& kb,
                                   HeadState& state) {
    HeadShare whole{L, 0, true, false};
    CommonOfShare(L, R, offset, whole, kb);
    const std::uint32_t common = whole.Common;
    if (whole.Equal) {
        state = KeysAllEqual;
        return offset;
    }
    state = HeadsStayAlike;
    // No byte past the offset is common: the heads taken anew would be these again.
    if (common <= offset) return offset;
    for (std::int32_t n = L; n <= R; ++n) {
        Heads.At[n] = HeadOf(Past(ViewFrom(StoredText(n, *kb.Left, kb.LeftAt)), common));
        if (Heads.At[n] != Heads.At[L]) state = HeadsFresh;
    }
    return common;
}

// TakeHeadsPast in shares of a large range, one on each thread: each share compares its
// keys with the range's first (the common prefix, whether all are equal), then takes
// its heads anew past the range's common prefix (whether one differs from the first's).
// The shares together find what the one pass finds. Thread 0 alone runs it; it may
// take on another range's sort while it waits, and so each run has its own results.

static void HeadsPastShare(std::int32_t L, std::int32_t R, std::uint32_t common, HeadShare& share, const KeyBuffers& kb) {
    const KeyHead first = HeadOf(Past(ViewFrom(StoredText(share.First, *kb.Pivot, kb.PivotAt)), common));
    bool differs = false;
    for (std::int32_t n = L; n <= R; ++n) {
        Heads.At[n] = HeadOf(Past(ViewFrom(StoredText(n, *kb.Left, kb.LeftAt)), common));
        differs |= Heads.At[n] != first;
    }
    share.Differs = differs;
}

// The texts of two operands whose heads are equal: the stored line read where it lies
// (or fetched into the operand's key buffer), cut and folded as it is compared with the
// prepared pivot, which orders them as KeyLess orders the prepared keys.
namespace {
template <bool Arena>
struct StoredTexts {
    static int Compare(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        return CompareView(ViewFrom(ImageOf<Arena>(GetEntry(EntryCell(n)), buffer, at)), key);
    }
    static bool Less(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        return Compare(n, key, buffer, at) < 0;
    }
    static bool Greater(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        return Compare(n, key, buffer, at) > 0;
    }
    static void Soon(std::int32_t n) {
        LineRef ref = GetEntry(EntryCell(n));
        if constexpr (Arena) {
            if (ref < Heads.View.Readable) __builtin_prefetch(Heads.View.Base + ref);
        } else {
            __builtin_prefetch(HeapPointer(ref));
        }
    }
};
}

// The heads as the scans read them, or none: every head alike then.
namespace {
struct KeptHeads {
    static KeyHead At(std::int32_t n) { return Heads.At[n]; }
    static bool WholeKey(KeyHead h) { return HeadIsWholeKey(h); }
    static void Exchange(std::int32_t a, std::int32_t b) {
        KeyHead h = Heads.At[a];
        Heads.At[a] = Heads.At[b];
        Heads.At[b] = h;
    }
};
struct NoHeads {
    static KeyHead At(std::int32_t) { return 0; }
    static bool WholeKey(KeyHead) { return false; }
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
    // The pivot's own line is equal to the pivot without a look at its text, and so is
    // every line with the pivot's head where that head stands for one key only.
    const bool pivotWhole = Head::WholeKey(pivot);
    auto leftLess = [&](std::int32_t n) {
        KeyHead h = Head::At(n);
        if (h != pivot) return h < pivot;
        if (pivotWhole || GetEntry(EntryCell(n)) == pivotRef) return false;
        return Texts::Less(n, pivotKey(), *kb.Left, kb.LeftAt);
    };
    auto rightGreater = [&](std::int32_t n) {
        KeyHead h = Head::At(n);
        if (h != pivot) return h > pivot;
        if (pivotWhole || GetEntry(EntryCell(n)) == pivotRef) return false;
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
            // The texts the block's comparisons will read are asked for first, so
            // that their reads overlap instead of waiting one after the other.
            for (int k = 0; !pivotWhole && k < ScanBlock; ++k)
                if (Head::At(left + k) == pivot) Texts::Soon(left + k);
            for (int k = 0; k < ScanBlock; ++k) {
                stopsLeft[leftCount] = static_cast<std::uint8_t>(k);
                KeyHead h = Head::At(left + k);
                bool stop = h == pivot ? !leftLess(left + k) : h > pivot;
                leftCount += stop;
            }
        }
        if (rightCount == 0) {
            rightNext = 0;
            for (int k = 0; !pivotWhole && k < ScanBlock; ++k)
                if (Head::At(right - k) == pivot) Texts::Soon(right - k);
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

// The heads of a range: what they tell, and the byte of the keys they are taken from.
namespace {
struct RangeHeads {
    std::uint32_t Offset;
    std::uint8_t State;                // a HeadState
};
}

static std::uint32_t TakeHeadsPastOnThreads(std::int32_t L, std::int32_t R, std::uint32_t offset, SortWorker& main,
                                            std::int32_t depth, HeadState& state);
namespace {
SortWorker* MainWorker;                // thread 0 of the sort
}

// Heads all alike in a range large enough: taken anew past the keys' common prefix,
// on every thread where thread 0 meets a range that several threads may share.
static void RefreshHeads(std::int32_t L, std::int32_t R, SortWorker& w, std::int32_t depth, RangeHeads& h) {
    if (h.State != HeadsFresh || R - L + 1 < FreshHeadsMinimum || !HeadsAlike(L, R)) return;
    HeadState now;
    if (&w == MainWorker && SortThreaded() && R - L + 1 >= 2 * ForkMinimum)
        h.Offset = TakeHeadsPastOnThreads(L, R, h.Offset, w, depth, now);
    else
        h.Offset = TakeHeadsPast(L, R, h.Offset, w.Keys, now);
    h.State = now;
}

// The partition of a range whose keys are all equal (and whose heads, alike, are not
// moved): both scans stop at every line, so the k-th line from the left is exchanged
// with the k-th from the right. The range is reversed, a run of cells of one block at
// a time, and the scans meet in its middle.
static void ReverseRange(std::int32_t L, std::int32_t R, std::int32_t& i, std::int32_t& j) {
    std::int32_t a = L, b = R;
    while (a < b) {
        std::int32_t n = (b - a + 1) / 2;
        std::int32_t leftRun = BlockSlots - a % BlockSlots, rightRun = b % BlockSlots + 1;
        if (leftRun < n) n = leftRun;
        if (rightRun < n) n = rightRun;
        std::uint8_t* pa = EntryCell(a);
        std::uint8_t* pb = EntryCell(b);
        for (std::int32_t k = 0; k < n; ++k) {
            LineRef x = GetEntry(pa + 4 * k);
            SetEntry(pa + 4 * k, GetEntry(pb - 4 * k));
            SetEntry(pb - 4 * k, x);
        }
        a += n;
        b -= n;
    }
    std::int32_t half = (R - L + 1) / 2;
    if ((R - L + 1) % 2 == 0) {
        i = L + half;
        j = i - 1;
    } else {
        i = L + half + 1;
        j = L + half - 1;
    }
}

// The partition of L..R by what decides its comparisons; i and j end where the right
// part begins and the left part ends.
static void PartitionRange(std::int32_t L, std::int32_t R, std::int32_t& i, std::int32_t& j, const KeyBuffers& kb,
                           std::uint8_t state) {
    if (state == KeysAllEqual) ReverseRange(L, R, i, j);
    else if (!Heads.At) {
        if (XmsHandle != 0) Partition<StoredTexts<true>, NoHeads>(L, R, i, j, kb);
        else Partition<StoredTexts<false>, NoHeads>(L, R, i, j, kb);
    } else if (XmsHandle != 0) Partition<StoredTexts<true>, KeptHeads>(L, R, i, j, kb);
    else Partition<StoredTexts<false>, KeptHeads>(L, R, i, j, kb);
}

static void SortCall(std::int32_t L, std::int32_t R, std::int32_t depth, SortWorker& w, RangeHeads h);


// The two parts, the left first. Where both are large the right one is offered to
// another thread, which may sort it while this one sorts the left.
static void SortParts(std::int32_t L, std::int32_t j, std::int32_t i, std::int32_t R, std::int32_t depth,
                      SortWorker& w, RangeHeads h) {
    if (SortThreaded() && j - L + 1 >= ForkMinimum && R - i + 1 >= ForkMinimum) {
        SortTask right = {i, R, depth + 1, h.Offset, h.State, false, nullptr};
        if (OfferTask(right)) {
            SortCall(L, j, depth + 1, w, h);
            FinishTask(right, w, depth);
            return;
        }
    }
    if (L < j) SortCall(L, j, depth + 1, w, h);
    if (i < R) SortCall(i, R, depth + 1, w, h);
}

// One call of the design's routine at the given depth of its path (the outermost
// call has depth 1).
static void SortCall(std::int32_t L, std::int32_t R, std::int32_t depth, SortWorker& w, RangeHeads h) {
    CheckBreak(w);
    EnterCall(w, L, R, depth);         // the depth, the stack guard, the marks
    RefreshHeads(L, R, w, depth, h);
    std::int32_t i = L, j = R;
    PartitionRange(L, R, i, j, w.Keys, h.State);
    SortParts(L, j, i, R, depth, w, h);
    LeaveCall(w, depth);
}

// The tasks of a share of a range's lines, by their depth: the heads filled, the common
// prefix with the range's first line, the heads taken past an offset. The share's
// results go to its HeadShare.
constexpr std::int32_t FillShare = 0, CommonShare = -1, PastShare = -2;

static void PerformShare(const SortTask& t, const KeyBuffers& kb) {
    HeadShare* share = static_cast<HeadShare*>(t.Results);
    if (t.Depth == FillShare) FillHeads(t.L, t.R, kb);
    else if (t.Depth == CommonShare) CommonOfShare(t.L, t.R, t.Offset, *share, kb);
    else HeadsPastShare(t.L, t.R, t.Offset, *share, kb);
}

// A task of depth 1 or more sorts its part; any other does a share.
static void PerformTask(SortTask& t, SortWorker& w) {
    if (t.Depth <= 0) PerformShare(t, w.Keys);
    else SortCall(t.L, t.R, t.Depth, w, {t.Offset, t.State});
}

// A share of L..R on each thread, of the given kind; returns the shares made.
static unsigned OnThreadShares(std::int32_t L, std::int32_t R, SortWorker& main, std::int32_t kind,
                               std::uint32_t offset, std::int32_t depth, HeadShare* shares) {
    const unsigned threads = RunningThreads();
    SortTask tasks[1 + SortHelpersMax];
    bool offered[1 + SortHelpersMax] = {};
    std::int32_t share = (R - L) / static_cast<std::int32_t>(threads) + 1;
    for (unsigned k = 0; k < threads; ++k) {
        std::int32_t from = L + share * static_cast<std::int32_t>(k);
        tasks[k] = {from, from + share - 1 < R ? from + share - 1 : R, kind, offset, HeadsFresh, false,
                    shares ? &shares[k] : nullptr};
        if (k > 0 && tasks[k].L <= tasks[k].R) offered[k] = OfferTask(tasks[k]);
    }
    for (unsigned k = 0; k < threads; ++k)
        if (!offered[k] && tasks[k].L <= tasks[k].R) PerformShare(tasks[k], main.Keys);
    for (unsigned k = 1; k < threads; ++k)
        if (offered[k]) FinishTask(tasks[k], main, depth);
    unsigned made = 0;
    for (unsigned k = 0; k < threads; ++k) made += tasks[k].L <= tasks[k].R;
    return made;
}

// The heads before the sort, a share of the lines on each thread.
static void FillHeadsOnThreads(std::int32_t L, std::int32_t R, SortWorker& main) {
    OnThreadShares(L, R, main, FillShare, 0, 0, nullptr);
}

// TakeHeadsPast of a large range on thread 0, in shares on every thread.
static std::uint32_t TakeHeadsPastOnThreads(std::int32_t L, std::int32_t R, std::uint32_t offset, SortWorker& main,
                                            std::int32_t depth, HeadState& state) {
    HeadShare Shares[1 + SortHelpersMax];
    for (HeadShare& share : Shares) share = {L, 0, true, false};
    unsigned made = OnThreadShares(L, R, main, CommonShare, offset, depth, Shares);
    std::uint32_t common = Shares[0].Common;
    bool equal = true;
    for (unsigned k = 0; k < made; ++k) {
        if (Shares[k].Common < common) common = Shares[k].Common;
        equal = equal && Shares[k].Equal;
    }
    if (equal) {
        state = KeysAllEqual;
        return offset;
    }
    state = HeadsStayAlike;
    if (common <= offset) return offset;
    made = OnThreadShares(L, R, main, PastShare, common, depth, Shares);
    for (unsigned k = 0; k < made; ++k)
        if (Shares[k].Differs) state = HeadsFresh;
    return common;
}

// The sort on as many threads as it asks for and the host gives: a helper that cannot
// start leaves the work to the others, down to thread 0 alone, in the same order.
static void SortOnThreads(std::int32_t L, std::int32_t R) {
    // The heads that loading took serve a sort of all its lines under its key options.
    const bool loaded = HeadsOfLoad.At && L == 0 && R + 1 == HeadsOfLoad.Count &&
                        HeadsOfLoad.Column == ColumnCut() && HeadsOfLoad.Folded == IgnoreCase;
    if (loaded) {
        Heads.At = HeadsOfLoad.At;
        HeadsOfLoad.At = nullptr;
    } else {
        Heads.At = new (std::nothrow) KeyHead[static_cast<std::size_t>(R) + 1];
    }
    DropLoadedHeads();
#ifdef VURN_TEST_HOOKS
    if (NoRoomForHeads) {
        delete[] Heads.At;
        Heads.At = nullptr;
    }
#endif
    // Debug mode shows every call in order: one thread.
    unsigned threads = DebugMode || R - L + 1 < 2 * ForkMinimum ? 1 : SortThreadCount();
    // Loading is over: nothing writes the arena until the sort ends.
    Heads.View = ViewArena();
    SortWorker& main = StartSortThreads(threads, PerformTask);
    MainWorker = &main;
    if (Heads.At && !loaded) FillHeadsOnThreads(L, R, main);
    SortCall(L, R, 1, main, {0, Heads.At ? HeadsFresh : HeadsStayAlike});
    EndSortThreads();
    Heads.View = {nullptr, 0};
    delete[] Heads.At;
    Heads.At = nullptr;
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
// the process's own stack is; where none can be had, on the caller's. A range of a few
// lines recurses no deeper than its lines, a few KB: it stays on the caller's stack.
constexpr std::int32_t OwnStackMinimum = 64;

void SortRange(std::int32_t L, std::int32_t R) {
    if (R - L + 1 <= OwnStackMinimum) {
        SortOnThreads(L, R);
        return;
    }
    SortBounds b = {L, R};
    if (!RunOnOwnStack(SortOnOwnStack, &b, SortStackBytes)) SortOnThreads(L, R);
}

#ifdef VURN_TEST_HOOKS
void TestSortNoHeads(bool on) { NoRoomForHeads = on; }

void FetchLine(std::int32_t n, CountedString& buffer) {
    FetchRef(GetEntry(EntryCell(n)), buffer, ConvAddressOf(&buffer));
}
#endif
