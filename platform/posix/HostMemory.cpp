// platform/posix/HostMemory.cpp - POSIX code only, and no DOS rule: address space from
// mmap, backed by the kernel when a page is first touched.
#include "platform/HostMemory.hpp"

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static void* Map(std::uint64_t bytes) {
    void* p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

std::uint8_t* HostReserve(std::uint64_t bytes) { return static_cast<std::uint8_t*>(Map(bytes)); }

void HostRelease(std::uint8_t* base, std::uint64_t bytes) {
    if (base) munmap(base, bytes ? bytes : 1);
}

// Every page of the mapping is writable from the start.
std::uint64_t HostCommit(std::uint8_t*, std::uint64_t size, std::uint64_t, std::uint64_t) { return size; }

bool HostCouldReserve(std::uint64_t bytes) {
    void* p = Map(bytes);
    if (p) munmap(p, bytes ? bytes : 1);
    return p != nullptr;
}

// The kernel maps the pages writable, their zero bytes kept (Linux 5.14 on).
bool HostPopulate(std::uint8_t* base, std::uint64_t from, std::uint64_t to, std::uint64_t& reached) {
    reached = to;
    return madvise(base + from, to - from, MADV_POPULATE_WRITE) == 0;
}

void HostDiscard(std::uint8_t* base, std::uint64_t from, std::uint64_t to) {
    madvise(base + from, to - from, MADV_DONTNEED);
}
