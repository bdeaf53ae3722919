// tests/platform/XmsLimitTest.cpp - the emulated XMS driver under a limit on the
// process's address space (set with setrlimit, measured in /proc).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include "AddressSpaceLimit.hpp"
#include "XmsFixture.hpp"

using XmsLimit = XmsFixture;

#ifndef __SANITIZE_ADDRESS__
// Under a limit on the address space the driver reports only what it can allocate,
// and leaves room beside it for the rest of the run; with too little room it reports
// no memory, which the program takes as no extended memory.
TEST_F(XmsLimit, UnderAnAddressSpaceLimitOnlyWhatCanBeHadIsFree) {
    EXPECT_EXIT(([] {
        TestXmsReset(65535);
        XmsDetect();
        const std::uint64_t room = 16u << 20, spare = 10u << 20;
        LimitAddressSpace(AddressSpaceInUse() + room + spare);
        std::uint16_t total = 0, largest = 0, h = 0;
        if (XmsQueryFree(total, largest) != 0) _exit(10);
        if (largest == 0 || largest > spare / 1024 || total != largest) _exit(11);
        if (XmsAllocate(largest, h) != 0 || h == 0) _exit(12);
        std::uint32_t size = 0;
        std::uint8_t* block = TestXmsBlockMemory(h, size);
        std::memset(block, 0x5A, size);   // every byte usable
        void* beside = mmap(nullptr, room - (1u << 20), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (beside == MAP_FAILED) _exit(13);   // the room was left
        munmap(beside, room - (1u << 20));
        if (XmsFree(h) != 0) _exit(14);

        LimitAddressSpace(AddressSpaceInUse() + (8u << 20));
        total = 7;
        largest = 9;
        if (XmsQueryFree(total, largest) != 0xA0 || total != 7 || largest != 9) _exit(15);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}
#endif
