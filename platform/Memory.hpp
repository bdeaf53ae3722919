// platform/Memory.hpp - conventional memory: one emulated 32-bit address space with
// the heap region (an exact bump allocator) and the fixed area of the program's
// move buffers.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

// A conventional address: a 32-bit offset into the emulated space; 0 is nil.
using ConvAddress = std::uint32_t;

// The fixed area: buffers that take part in XMS moves, at fixed addresses.
// The sort's helper threads take their three key buffers each from FixedHelperKeys on.
constexpr unsigned SortHelpersMax = 31;
enum FixedBufferId : unsigned {
    FixedLineBuffer, FixedLeftKey, FixedRightKey, FixedPutBuffer, FixedRetBuffer,
    FixedHelperKeys,
    FixedBufferCount = FixedHelperKeys + 3 * SortHelpersMax
};
extern CountedString FixedBuffers[FixedBufferCount];

constexpr ConvAddress FixedAreaStart = 0x10;    // FixedBuffers[k] is at 0x10 + 256 k
constexpr ConvAddress HeapStart = 0x8000;       // first heap address

constexpr ConvAddress FixedAreaEnd = FixedAreaStart + sizeof(FixedBuffers);
static_assert(FixedAreaEnd <= HeapStart, "the fixed area lies below the heap");

// Host memory of the heap region; reserved at start, touched only when used.
extern std::uint8_t* HeapHost;
extern std::uint64_t HeapSize;                  // bytes of the heap region

void MemoryInit();                              // reserve the heap region (once)
ConvAddress HeapAlloc(std::uint32_t size);      // exact bump: 0 when size exceeds the free heap
std::int32_t HeapFreeBytes();                   // unallocated heap bytes (the free-heap query)

// Host pointer of a heap address (no check: callers pass addresses HeapAlloc gave).
inline std::uint8_t* HeapPointer(ConvAddress a) { return HeapHost + (a - HeapStart); }

// Whole range [a, a + len) inside the fixed area or inside the heap region. Inline:
// every XMS move asks it for its conventional side.
inline bool ConvRangeValid(ConvAddress a, std::uint32_t len) {
    std::uint64_t end = static_cast<std::uint64_t>(a) + len;
    if (a >= FixedAreaStart && end <= FixedAreaEnd) return true;
    if (!HeapHost) MemoryInit();
    return a >= HeapStart && end <= HeapStart + HeapSize;
}
// Host pointer of a valid address; nullptr outside the fixed area and the heap.
inline std::uint8_t* ConvPointer(ConvAddress a) {
    if (a >= FixedAreaStart && a < FixedAreaEnd)
        return reinterpret_cast<std::uint8_t*>(FixedBuffers) + (a - FixedAreaStart);
    if (a >= HeapStart && a - HeapStart < HeapSize) return HeapHost + (a - HeapStart);
    return nullptr;
}
ConvAddress ConvAddressOf(const void* p);       // address of a host pointer; 0 when outside

#ifdef VURN_TEST_HOOKS
void TestSetHeapSize(std::uint32_t bytes);      // new empty heap of that size
void TestResetHeap();                           // empty heap of the built size
#endif
