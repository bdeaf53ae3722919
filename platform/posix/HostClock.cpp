// platform/posix/HostClock.cpp - POSIX code only, and no DOS rule: CLOCK_MONOTONIC in
// nanoseconds.
#include "platform/HostClock.hpp"

#include <ctime>

std::uint64_t HostClockTicks() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<unsigned>(t.tv_nsec);
}

std::uint64_t HostClockTicksPerSecond() { return 1'000'000'000u; }

void HostPause(std::uint32_t ms) {
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}
