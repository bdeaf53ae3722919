// tests/platform/MemoryLimitTest.cpp - the heap under a limit on the process's address
// space (set with setrlimit, measured in /proc).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include "platform/Memory.hpp"
#include "AddressSpaceLimit.hpp"

#ifndef __SANITIZE_ADDRESS__
// Where the host will not reserve the whole heap, the machine has a smaller one that
// can be had whole, with room left for the rest of the run; with no room, no heap at
// all, and every allocation is refused.
TEST(Memory, HeapUnderAnAddressSpaceLimitIsWhatCanBeHad) {
    EXPECT_EXIT(([] {
        TestSetHeapSize(0);
        const std::uint64_t room = 4u << 20, spare = 3u << 20;
        LimitAddressSpace(AddressSpaceInUse() + room + spare);
        TestResetHeap();
        std::int32_t free = HeapFreeBytes();
        if (free <= 0 || free > static_cast<std::int32_t>(spare)) _exit(10);
        ConvAddress a = HeapAlloc(static_cast<std::uint32_t>(free));
        if (a == 0) _exit(11);
        std::memset(HeapPointer(a), 0x5A, static_cast<std::size_t>(free));   // every byte usable
        void* beside = mmap(nullptr, room - (512u << 10), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (beside == MAP_FAILED) _exit(12);   // the room was left
        munmap(beside, room - (512u << 10));

        TestSetHeapSize(0);
        LimitAddressSpace(AddressSpaceInUse() + (1u << 20));
        TestResetHeap();
        if (HeapFreeBytes() != 0 || HeapAlloc(1) != 0) _exit(13);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}
#endif
