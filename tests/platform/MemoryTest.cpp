// tests/platform/MemoryTest.cpp - the heap's exact bump allocator and the mapping of
// the emulated conventional address space.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include "platform/Memory.hpp"

TEST(Memory, BuiltHeapIsTheConfiguredSize) {
    TestResetHeap();
    EXPECT_EQ(HeapFreeBytes(), static_cast<std::int32_t>(VURN_HEAP_KB * 1024));
}

TEST(Memory, BumpAllocatorIsExactAndRefusesWhatDoesNotFit) {
    TestSetHeapSize(100);
    EXPECT_EQ(HeapFreeBytes(), 100);
    ConvAddress a = HeapAlloc(3), b = HeapAlloc(5), c = HeapAlloc(0);
    EXPECT_EQ(a, HeapStart);
    EXPECT_EQ(b, HeapStart + 3);          // no padding, no alignment
    EXPECT_EQ(c, HeapStart + 8);
    EXPECT_EQ(HeapFreeBytes(), 92);
    EXPECT_EQ(HeapAlloc(93), 0u);         // one byte too many: refused, nothing taken
    EXPECT_EQ(HeapFreeBytes(), 92);
    EXPECT_EQ(HeapAlloc(92), HeapStart + 8);   // exactly what is left
    EXPECT_EQ(HeapFreeBytes(), 0);
    EXPECT_EQ(HeapAlloc(1), 0u);
    EXPECT_NE(HeapAlloc(0), 0u);
    TestResetHeap();
}

TEST(Memory, HeapBytesKeepWhatIsWritten) {
    TestSetHeapSize(64);
    ConvAddress a = HeapAlloc(7);
    ConvAddress b = HeapAlloc(9);
    std::memcpy(HeapPointer(a), "abcdefg", 7);
    std::memcpy(HeapPointer(b), "123456789", 9);
    EXPECT_EQ(std::memcmp(HeapPointer(a), "abcdefg123456789", 16), 0);
    EXPECT_EQ(ConvPointer(b), HeapPointer(b));
    EXPECT_EQ(ConvAddressOf(HeapPointer(b) + 2), b + 2);
    TestResetHeap();
}

TEST(Memory, FixedAreaBuffersHaveFixedAddresses) {
    for (unsigned k = 0; k < FixedBufferCount; ++k) {
        ConvAddress a = FixedAreaStart + 256 * k;
        EXPECT_EQ(ConvAddressOf(&FixedBuffers[k]), a);
        EXPECT_EQ(ConvPointer(a), reinterpret_cast<std::uint8_t*>(&FixedBuffers[k]));
        EXPECT_TRUE(ConvRangeValid(a, 256));
    }
    int outside = 0;
    EXPECT_EQ(ConvAddressOf(&outside), 0u);
}

TEST(Memory, RangeCheckCoversWholeRanges) {
    TestSetHeapSize(1000);
    const ConvAddress fixedEnd = FixedAreaStart + 256 * FixedBufferCount;
    struct Case { ConvAddress a; std::uint32_t len; bool valid; };
    const Case cases[] = {
        {0, 2, false},                       // nil
        {FixedAreaStart - 2, 4, false},      // starts below the fixed area
        {FixedAreaStart, 256 * FixedBufferCount, true},
        {fixedEnd - 2, 2, true},
        {fixedEnd - 2, 4, false},            // runs past the fixed area
        {fixedEnd, 2, false},                // the gap below the heap
        {HeapStart - 2, 4, false},
        {HeapStart, 1000, true},             // the whole heap region
        {HeapStart + 998, 2, true},
        {HeapStart + 998, 4, false},         // past the end of the heap
        {HeapStart + 1000, 0, true},
        {0xFFFFFFFEu, 4, false},             // wraps around 2^32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " +" << std::dec << c.len);
        EXPECT_EQ(ConvRangeValid(c.a, c.len), c.valid);
    }
    EXPECT_EQ(ConvPointer(fixedEnd), nullptr);
    EXPECT_EQ(ConvPointer(HeapStart + 1000), nullptr);
    TestResetHeap();
}
