// platform/Memory.cpp - conventional memory: the fixed area of move buffers and the
// heap region, one emulated 32-bit address space, with an exact bump allocator.
#include "platform/Memory.hpp"

#include <sys/mman.h>

#include "platform/PageAhead.hpp"

CountedString FixedBuffers[FixedBufferCount];
std::uint8_t* HeapHost;
std::uint64_t HeapSize;

namespace {
constexpr std::uint64_t BuiltHeapBytes = static_cast<std::uint64_t>(VURN_HEAP_KB) * 1024u;
std::uint64_t HeapUsed;    // bytes handed out; the free heap is one piece above them
int HeapPages = -1;        // the region whose pages are populated ahead of HeapUsed
}

// The region is reserved without backing: pages cost memory only once written.
static void MapHeap(std::uint64_t bytes) {
    PageAheadClose(HeapPages);
    HeapPages = -1;
    if (HeapHost) munmap(HeapHost, HeapSize ? HeapSize : 1);
    HeapHost = nullptr;
    HeapSize = 0;
    HeapUsed = 0;
    void* p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;   // no heap at all: every allocation is refused
    HeapHost = static_cast<std::uint8_t*>(p);
    HeapSize = bytes;
    HeapPages = PageAheadOpen(HeapHost, HeapSize);
}

void MemoryInit() {
    if (!HeapHost) MapHeap(BuiltHeapBytes);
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
void TestResetHeap() { MapHeap(BuiltHeapBytes); }
#endif
