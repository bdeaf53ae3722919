// platform/Memory.cpp - conventional memory: the fixed area of move buffers and the
// heap region, one emulated 32-bit address space, with an exact bump allocator.
#include "platform/Memory.hpp"

#include "platform/HostMemory.hpp"
#include "platform/PageAhead.hpp"

CountedString FixedBuffers[FixedBufferCount];
std::uint8_t* HeapHost;
std::uint64_t HeapSize;

namespace {
constexpr std::uint64_t BuiltHeapBytes = static_cast<std::uint64_t>(VURN_HEAP_KB) * 1024u;
// Where the host limits the address space, the heap is what can be had with this
// much left for the rest of the run (its stacks, threads and buffers).
constexpr std::uint64_t HeapRoomLeft = 4u << 20;
std::uint64_t HeapUsed;    // bytes handed out; the free heap is one piece above them
int HeapPages = -1;        // the region whose pages are populated ahead of HeapUsed
bool HeapTried;            // MemoryInit ran: a heap that could not be had is not asked for again
}

std::uint64_t LargestReservable(std::uint64_t most, std::uint64_t unit, std::uint64_t roomLeft) {
    auto fits = [unit, roomLeft](std::uint64_t units) { return HostCouldReserve(units * unit + roomLeft); };
    std::uint64_t hi = most / unit;
    if (fits(hi)) return hi * unit;
    if (!fits(0)) return 0;
    std::uint64_t lo = 0;          // lo units fit, hi units do not
    while (hi - lo > 1) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo * unit;
}

static void MapHeap(std::uint64_t bytes) {
    PageAheadClose(HeapPages);
    HeapPages = -1;
    HostRelease(HeapHost, HeapSize);
    HeapHost = nullptr;
    HeapSize = 0;
    HeapUsed = 0;
    // Every address of the region is writable from the start: moves and the program's
    // own stores may reach any of it, not only what the allocator handed out.
    std::uint8_t* p = HostReserve(bytes);
    if (p && HostCommit(p, bytes, 0, bytes) < bytes) {
        HostRelease(p, bytes);
        p = nullptr;
    }
    if (!p) return;                // no heap at all: every allocation is refused
    HeapHost = p;
    HeapSize = bytes;
    HeapPages = PageAheadOpen(HeapHost, HeapSize);
}

// A host that will not reserve the whole heap makes a machine with a smaller one.
void MemoryInit() {
    if (HeapHost || HeapTried) return;
    HeapTried = true;
    MapHeap(LargestReservable(BuiltHeapBytes, 1024, HeapRoomLeft));
}

ConvAddress HeapAlloc(std::uint32_t size) {
    if (!HeapHost) MemoryInit();
    if (size > HeapSize - HeapUsed) return 0;
    ConvAddress a = static_cast<ConvAddress>(HeapStart + HeapUsed);
    HeapUsed += size;
    PageAheadAt(HeapPages, HeapUsed);
    return a;
}

std::int32_t HeapFreeBytes() {
    if (!HeapHost) MemoryInit();
    return static_cast<std::int32_t>(HeapSize - HeapUsed);
}

ConvAddress ConvAddressOf(const void* p) {
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    const std::uint8_t* fixed = reinterpret_cast<const std::uint8_t*>(FixedBuffers);
    if (b >= fixed && b < fixed + sizeof(FixedBuffers))
        return static_cast<ConvAddress>(FixedAreaStart + (b - fixed));
    if (HeapHost && b >= HeapHost && b < HeapHost + HeapSize)
        return static_cast<ConvAddress>(HeapStart + (b - HeapHost));
    return 0;
}

#ifdef VURN_TEST_HOOKS
void TestSetHeapSize(std::uint32_t bytes) { MapHeap(bytes); }
void TestResetHeap() {
    HeapTried = true;
    MapHeap(LargestReservable(BuiltHeapBytes, 1024, HeapRoomLeft));
}
#endif
