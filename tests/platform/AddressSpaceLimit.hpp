// tests/platform/AddressSpaceLimit.hpp - the process's address space, measured in /proc
// and limited with setrlimit, for the POSIX-only tests of the memory services under a
// limit (inside a death-test child, which ends with 20 when the limit cannot be set).
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

// Bytes of address space the process holds now.
inline std::uint64_t AddressSpaceInUse() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long kb = 0;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %llu kB", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb * 1024;
}

inline void LimitAddressSpace(std::uint64_t bytes) {
    rlimit r{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(20);
}
