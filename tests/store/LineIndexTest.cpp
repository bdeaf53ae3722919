// tests/store/LineIndexTest.cpp - the line index over the emulated heap: which
// block and slot a line number lands in, and cells that the unpadded heap leaves
// unaligned.
#include <gtest/gtest.h>
#include <cstdint>
#include "platform/Memory.hpp"
#include "store/LineStore.hpp"

namespace {
// All 100 blocks taken in ascending order, as the loaders take them; the first byte
// of the heap is taken before, so every block and cell starts at an odd address.
void TakeAllBlocks() {
    TestSetHeapSize(1 + BlockTableSize * PointerBlockBytes);
    ClearBlockTable();
    ASSERT_NE(HeapAlloc(1), 0u);
    for (int b = 0; b < BlockTableSize; ++b) {
        BlockTable[b] = HeapAlloc(PointerBlockBytes);
        ASSERT_NE(BlockTable[b], 0u);
    }
}
}

TEST(LineIndex, LineNumbersLandInTheirBlockAndSlot) {
    TakeAllBlocks();
    struct Case { std::int32_t line, block, slot; };
    const Case cases[] = {
        {0, 0, 0},
        {1, 0, 1},
        {8191, 0, 8191},       // the last slot of block 0
        {8192, 1, 0},          // the first of block 1
        {16383, 1, 8191},
        {409600, 50, 0},
        {819199, 99, 8191},    // the last line that can be stored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::uint8_t* want = HeapPointer(BlockTable[c.block]) + 4 * c.slot;
        EXPECT_EQ(EntryCell(c.line), want);
        EXPECT_EQ(EntryCell(c.block, c.slot), want);
    }
    // The last cell of block 99 is the last 4 bytes of the heap.
    EXPECT_EQ(EntryCell(819199) + 4, HeapPointer(HeapStart) + 1 + BlockTableSize * PointerBlockBytes);
    EXPECT_EQ(HeapFreeBytes(), 0);
    TestResetHeap();
}

TEST(LineIndex, UnalignedCellsKeepTheirOwnRefs) {
    TakeAllBlocks();
    const std::int32_t lines[] = {0, 1, 8190, 8191, 8192, 8193, 819198, 819199};
    for (std::int32_t n : lines) SetEntry(EntryCell(n), 0x01000000u * (n % 200) + static_cast<LineRef>(n) + 1);
    for (std::int32_t n : lines) {
        SCOPED_TRACE(n);
        EXPECT_EQ(GetEntry(EntryCell(n)), 0x01000000u * (n % 200) + static_cast<LineRef>(n) + 1);
    }
    // An exchange moves 4 bytes between two cells and nothing else.
    std::uint8_t* a = EntryCell(8191);
    std::uint8_t* b = EntryCell(8192);
    LineRef ra = GetEntry(a), rb = GetEntry(b);
    SetEntry(a, rb);
    SetEntry(b, ra);
    EXPECT_EQ(GetEntry(EntryCell(8191)), rb);
    EXPECT_EQ(GetEntry(EntryCell(8192)), ra);
    EXPECT_EQ(GetEntry(EntryCell(8190)), 0x01000000u * 190 + 8191);
    EXPECT_EQ(GetEntry(EntryCell(8193)), 0x01000000u * 193 + 8194);
    TestResetHeap();
}

TEST(LineIndex, ClearingTheTableLeavesEveryBlockNil) {
    TakeAllBlocks();
    ClearBlockTable();
    for (int b = 0; b < BlockTableSize; ++b) EXPECT_EQ(BlockTable[b], 0u) << b;
    TestResetHeap();
}
