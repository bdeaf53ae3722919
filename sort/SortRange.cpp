// sort/SortRange.cpp - the recursive quicksort over line numbers: a middle pivot,
// strict scans, equal keys exchanged, the left part sorted first. Only the 4-byte
// index entries move; the texts stay where loading put them.
#include "sort/SortRange.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/DosProcess.hpp"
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
// True depth of the active calls; SortDepth wraps and serves only the display.
std::int32_t CallDepth;
#ifdef VURN_TEST_HOOKS
std::int32_t MaxCallDepth;
#endif

// The first bytes of every line's key (from the sort column on, folded under /I),
// big-endian, zero-filled, one word per line number. They move with their index
// entries, so that a scan decides most comparisons from them without fetching a
// text. They live on the host's own heap: the emulated memory's figures stay as
// they are.
using KeyHead = std::uint32_t;
constexpr unsigned HeadBytes = sizeof(KeyHead);
KeyHead* Heads;

// A scan's key buffers: in the fixed area, since the arena's images are moved into
// them, with their conventional addresses.
struct KeyBuffers {
    CountedString* Pivot;
    CountedString* Left;
    CountedString* Right;
    ConvAddress PivotAt, LeftAt, RightAt;
};
}

// A failed move stops the run: sorting on what the buffer held before would give a
// wrong order.
static void FetchArenaLine(LineRef offset, CountedString& buffer, ConvAddress at) {
    if (std::uint8_t code = FetchImage(offset, buffer, at, true)) RetstrxmsFailed(code);
}

static void FetchHeapString(LineRef ref, CountedString& buffer) {
    const std::uint8_t* p = HeapPointer(ref);
    std::memcpy(&buffer, p, 1u + p[0]);
}

void FetchLine(std::int32_t n, CountedString& buffer) {
    LineRef ref = GetEntry(EntryCell(n));
    if (XmsHandle != 0) FetchArenaLine(ref, buffer, ConvAddressOf(&buffer));
    else FetchHeapString(ref, buffer);
}

// The key of a stored line as a view of its text: the characters from the sort
// column on, not yet folded.
namespace {
struct KeyView {
    const unsigned char* Text;
    std::uint32_t Len;
};
}
static inline KeyView ViewFrom(const std::uint8_t* counted) {
    std::uint32_t len = counted[0];
    std::uint32_t cut = SortColumn > 1 ? static_cast<std::uint32_t>(SortColumn - 1) : 0;
    if (len <= cut) return {counted + 1, 0};
    return {counted + 1 + cut, len - cut};
}

static KeyHead HeadOf(const KeyView& v) {
    KeyHead h = 0;
    std::uint32_t n = v.Len < HeadBytes ? v.Len : HeadBytes;
    for (std::uint32_t k = 0; k < n; ++k) {
        unsigned char c = IgnoreCase ? FoldByte(v.Text[k]) : v.Text[k];
        h |= static_cast<KeyHead>(c) << (8 * (HeadBytes - 1 - k));
    }
    return h;
}

// Heads differ: they order their keys as KeyLess does, the zero fill standing for
// the end of a shorter key. Equal heads say nothing, and the texts decide.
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

// The texts of two operands whose heads are equal. From the arena a line is moved
// into its key buffer and prepared like the pivot; a stored heap string is read in
// place, folded as it is compared.
namespace {
struct ArenaTexts {
    static bool Less(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        FetchArenaLine(GetEntry(EntryCell(n)), buffer, at);
        if (KeyTransform) PrepareKey(buffer);
        return KeyLess(buffer, key);
    }
    static bool Greater(std::int32_t n, const CountedString& key, CountedString& buffer, ConvAddress at) {
        FetchArenaLine(GetEntry(EntryCell(n)), buffer, at);
        if (KeyTransform) PrepareKey(buffer);
        return KeyLess(key, buffer);
    }
};
// Sign of (stored key) - (prepared key), as KeyLess orders them.
inline int CompareView(const KeyView& v, const CountedString& key) {
    const unsigned char* k = reinterpret_cast<const unsigned char*>(key.Text);
    std::uint32_t n = v.Len < key.Len ? v.Len : key.Len;
    if (IgnoreCase) {
        for (std::uint32_t p = 0; p < n; ++p) {
            unsigned char c = FoldByte(v.Text[p]);
            if (c != k[p]) return c < k[p] ? -1 : 1;
        }
    } else if (n != 0) {
        int d = std::memcmp(v.Text, k, n);
        if (d != 0) return d;
    }
    return v.Len < key.Len ? -1 : v.Len > key.Len ? 1 : 0;
}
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

// Exchange refs, never texts: an exchange stays 4 bytes in both storage modes. The
// heads go with their entries.
static void ExchangeEntries(std::int32_t a, std::int32_t b) {
    std::uint8_t* ca = EntryCell(a);
    std::uint8_t* cb = EntryCell(b);
    LineRef temp = GetEntry(ca);
    SetEntry(ca, GetEntry(cb));
    SetEntry(cb, temp);
    KeyHead h = Heads[a];
    Heads[a] = Heads[b];
    Heads[b] = h;
}

// Both scans stop at a key equal to the pivot, and the pivot's line lies in the
// range, so neither scan leaves L..R. The pivot's text is fetched only when a head
// equals the pivot's; the pivot stays the copy taken before any exchange.
template <class Texts>
static void Partition(std::int32_t L, std::int32_t R, std::int32_t& i, std::int32_t& j, const KeyBuffers& kb) {
    std::int32_t middle = (L + R) / 2;
    const KeyHead pivot = Heads[middle];
    const LineRef pivotRef = GetEntry(EntryCell(middle));
    bool pivotFetched = false;
    CountedString& key = *kb.Pivot;
    auto pivotKey = [&]() -> const CountedString& {
        if (!pivotFetched) {
            if (XmsHandle != 0) FetchArenaLine(pivotRef, key, kb.PivotAt);
            else FetchHeapString(pivotRef, key);
            PrepareKey(key);
            pivotFetched = true;
        }
        return key;
    };
    // The pivot's own line is equal to the pivot without a look at its text.
    auto leftLess = [&](std::int32_t n) {
        KeyHead h = Heads[n];
        if (h != pivot) return h < pivot;
        if (GetEntry(EntryCell(n)) == pivotRef) return false;
        return Texts::Less(n, pivotKey(), *kb.Left, kb.LeftAt);
    };
    auto rightGreater = [&](std::int32_t n) {
        KeyHead h = Heads[n];
        if (h != pivot) return h > pivot;
        if (GetEntry(EntryCell(n)) == pivotRef) return false;
        return Texts::Greater(n, pivotKey(), *kb.Right, kb.RightAt);
    };
    do {
        while (leftLess(i)) ++i;
        while (rightGreater(j)) --j;
        if (i <= j) {
            ExchangeEntries(i, j);
            ++i;
            --j;
        }
    } while (i <= j);
}

static void SortCall(std::int32_t L, std::int32_t R, const KeyBuffers& kb) {
    DosCheckBreak();
    ++SortDepth;
    ++CallDepth;
#ifdef VURN_TEST_HOOKS
    if (CallDepth > MaxCallDepth) MaxCallDepth = CallDepth;
#endif
    StackLeft = static_cast<std::uint16_t>(StackSize - StackInUse - FrameBytes * CallDepth);
    if (StackLeft < StackMinimum) FatalError("Stack space critically low ");
    if (!FastMode) EntryDisplay(L, R);

    std::int32_t i = L, j = R;
    if (XmsHandle != 0) Partition<ArenaTexts>(L, R, i, j, kb);
    else Partition<HeapTexts>(L, R, i, j, kb);

    if (L < j) SortCall(L, j, kb);
    if (i < R) SortCall(i, R, kb);

    if (!FastMode) ExitDisplay();
    --SortDepth;
    --CallDepth;
}

void SortRange(std::int32_t L, std::int32_t R) {
    const KeyBuffers kb = {&LineBuffer, &LeftKey, &RightKey,
                           ConvAddressOf(&LineBuffer), ConvAddressOf(&LeftKey), ConvAddressOf(&RightKey)};
    Heads = new KeyHead[static_cast<std::size_t>(R) + 1];
    FillHeads(L, R, kb);
    SortCall(L, R, kb);
    delete[] Heads;
    Heads = nullptr;
}

#ifdef VURN_TEST_HOOKS
void TestSortReset() {
    SortDepth = 0;
    CallDepth = 0;
    MaxCallDepth = 0;
}
std::int32_t TestSortMaxDepth() { return MaxCallDepth; }
#endif
