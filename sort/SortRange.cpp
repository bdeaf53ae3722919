// sort/SortRange.cpp - the recursive quicksort over line numbers: a middle pivot,
// strict scans, equal keys exchanged, the left part sorted first. Only the 4-byte
// index entries move; the texts stay where loading put them.
#include "sort/SortRange.hpp"
#include "driver/Driver.hpp"
#include "driver/Options.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "sort/Display.hpp"
#include "sort/Keys.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

std::uint8_t SortDepth;
std::uint16_t StackLeft;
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

// The scan operands. An image from the arena is moved into its key buffer and
// prepared like the pivot (the preparation is skipped when it would change nothing);
// a stored heap string is read in place, as its own key or from the sort column on.
namespace {
// Where the key buffers lie in conventional memory: the fixed area holds the buffers
// one after the other, in the order of their ids.
constexpr ConvAddress FixedAddress(FixedBufferId id) {
    return FixedAreaStart + static_cast<ConvAddress>(sizeof(CountedString)) * id;
}
constexpr ConvAddress LeftKeyAddress = FixedAddress(FixedLeftKey);
constexpr ConvAddress RightKeyAddress = FixedAddress(FixedRightKey);

template <bool Transform>
struct ArenaCopy {
    using Key = const CountedString*;
    static bool Less(Key a, const CountedString& pivot) { return KeyLess(*a, pivot); }
    static bool Less(const CountedString& pivot, Key b) { return KeyLess(pivot, *b); }
    static void Ahead(std::int32_t) {}
    static Key Take(std::int32_t n, CountedString& buffer, ConvAddress at) {
        FetchArenaLine(GetEntry(EntryCell(n)), buffer, at);
        if (Transform) PrepareKey(buffer);
        return &buffer;
    }
};
// A heap string's key read in place: the characters from the sort column on, folded
// as they are compared when case is ignored. It orders exactly as a copy made by
// FetchLine and PrepareKey would, without the copy.
struct KeyView {
    const unsigned char* Text;
    std::uint32_t Len;
};
// Sign of (stored key) - (prepared key), as KeyLess orders them.
static inline int CompareView(const KeyView& v, const CountedString& key) {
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
struct StoredKeyView {
    using Key = KeyView;
    static Key Take(std::int32_t n, CountedString&, ConvAddress) {
        const std::uint8_t* p = HeapPointer(GetEntry(EntryCell(n)));
        std::uint32_t len = p[0];
        std::uint32_t cut = SortColumn > 1 ? static_cast<std::uint32_t>(SortColumn - 1) : 0;
        if (len <= cut) return {p + 1, 0};
        return {p + 1 + cut, len - cut};
    }
    static bool Less(const Key& a, const CountedString& pivot) { return CompareView(a, pivot) < 0; }
    static bool Less(const CountedString& pivot, const Key& b) { return CompareView(b, pivot) > 0; }
    // Ask for a line the scan will soon reach, so that its text is on its way while
    // this one is compared.
    static void Ahead(std::int32_t n) { __builtin_prefetch(HeapPointer(GetEntry(EntryCell(n)))); }
};
struct StoredInPlace {
    using Key = const CountedString*;
    static bool Less(Key a, const CountedString& pivot) { return KeyLess(*a, pivot); }
    static bool Less(const CountedString& pivot, Key b) { return KeyLess(pivot, *b); }
    static void Ahead(std::int32_t) {}
    static Key Take(std::int32_t n, CountedString&, ConvAddress) {
        return reinterpret_cast<const CountedString*>(HeapPointer(GetEntry(EntryCell(n))));
    }
};
}

// Exchange refs, never texts: an exchange stays 4 bytes in both storage modes.
static void ExchangeEntries(std::int32_t a, std::int32_t b) {
    std::uint8_t* ca = EntryCell(a);
    std::uint8_t* cb = EntryCell(b);
    LineRef temp = GetEntry(ca);
    SetEntry(ca, GetEntry(cb));
    SetEntry(cb, temp);
}

// The pivot key is in LineBuffer. Both scans stop at a key equal to the pivot, and
// the pivot's line lies in the range, so neither scan leaves L..R.
template <class Operand>
static void Partition(std::int32_t L, std::int32_t R, std::int32_t& i, std::int32_t& j) {
    constexpr std::int32_t Lead = 4;   // how far ahead of a scan a line is asked for
    const CountedString& PivotRef = LineBuffer;
    do {
        typename Operand::Key LeftRef = Operand::Take(i, LeftKey, LeftKeyAddress);
        typename Operand::Key RightRef = Operand::Take(j, RightKey, RightKeyAddress);
        while (Operand::Less(LeftRef, PivotRef)) {
            ++i;
            if (i + Lead <= R) Operand::Ahead(i + Lead);
            LeftRef = Operand::Take(i, LeftKey, LeftKeyAddress);
        }
        while (Operand::Less(PivotRef, RightRef)) {
            --j;
            if (j - Lead >= L) Operand::Ahead(j - Lead);
            RightRef = Operand::Take(j, RightKey, RightKeyAddress);
        }
        if (i <= j) {
            ExchangeEntries(i, j);
            ++i;
            --j;
        }
    } while (i <= j);
}

void SortRange(std::int32_t L, std::int32_t R) {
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
    FetchLine((L + R) / 2, LineBuffer);
    PrepareKey(LineBuffer);
    if (XmsHandle != 0) {
        if (KeyTransform) Partition<ArenaCopy<true>>(L, R, i, j);
        else Partition<ArenaCopy<false>>(L, R, i, j);
    }
    else if (KeyTransform) Partition<StoredKeyView>(L, R, i, j);
    else Partition<StoredInPlace>(L, R, i, j);

    if (L < j) SortRange(L, j);
    if (i < R) SortRange(i, R);

    if (!FastMode) ExitDisplay();
    --SortDepth;
    --CallDepth;
}

#ifdef VURN_TEST_HOOKS
void TestSortReset() {
    SortDepth = 0;
    CallDepth = 0;
    MaxCallDepth = 0;
}
std::int32_t TestSortMaxDepth() { return MaxCallDepth; }
#endif
