// platform/win32/HostMemory.cpp - Windows code only, and no DOS rule: address space
// reserved with VirtualAlloc and committed as far as it is used.
#include "platform/HostMemory.hpp"

#include <atomic>
#include <windows.h>

namespace {
// A reservation is committed in steps of this much past the byte asked for, so that a
// region written from its start up costs a call a step, not a call a write.
constexpr std::uint64_t CommitStep = 1u << 20;
}

std::uint8_t* HostReserve(std::uint64_t bytes) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes ? bytes : 1, MEM_RESERVE, PAGE_NOACCESS));
}

void HostRelease(std::uint8_t* base, std::uint64_t) {
    if (base) VirtualFree(base, 0, MEM_RELEASE);
}

std::uint64_t HostCommit(std::uint8_t* base, std::uint64_t size, std::uint64_t from, std::uint64_t to) {
    if (to <= from) return from;
    std::uint64_t end = (to + CommitStep - 1) / CommitStep * CommitStep;
    if (end > size) end = size;
    return VirtualAlloc(base + from, end - from, MEM_COMMIT, PAGE_READWRITE) ? end : from;
}

// Windows limits what may be committed (the commit charge, a job's limit), not the
// address space: the probe commits, and so says what the commits later can have.
bool HostCouldReserve(std::uint64_t bytes) {
    void* p = VirtualAlloc(nullptr, bytes ? bytes : 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p) VirtualFree(p, 0, MEM_RELEASE);
    return p != nullptr;
}

// A committed page is backed at its first touch. Windows backs it at a read too, but
// Wine maps a page first read to the host's shared page of zeros, and the writer's
// first write then faults again and has every core that runs the process drop the old
// mapping: so each page is touched by a write that changes nothing, an interlocked OR
// of 0 into its first byte, which no plain write of the writer beside it can lose.
// Only committed pages are touched: the rest of a reservation would fault.
bool HostPopulate(std::uint8_t* base, std::uint64_t from, std::uint64_t to, std::uint64_t& reached) {
    constexpr std::uint64_t PageBytes = 4096;
    reached = from;
    while (reached < to) {
        MEMORY_BASIC_INFORMATION m;
        if (VirtualQuery(base + reached, &m, sizeof m) == 0 || m.State != MEM_COMMIT) break;
        std::uint64_t end = static_cast<std::uint64_t>(static_cast<std::uint8_t*>(m.BaseAddress) + m.RegionSize - base);
        if (end > to) end = to;
        for (std::uint64_t at = reached; at < end; at += PageBytes)
            std::atomic_ref<std::uint8_t>(base[at]).fetch_or(0, std::memory_order_relaxed);
        reached = end;
    }
    return true;
}

// The pages stay committed; their bytes, zeros that nothing wrote, may be dropped
// instead of paged out. (DiscardVirtualMemory would do the same, but Wine lacks it.)
void HostDiscard(std::uint8_t* base, std::uint64_t from, std::uint64_t to) {
    VirtualAlloc(base + from, to - from, MEM_RESET, PAGE_READWRITE);
}
