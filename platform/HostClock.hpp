// platform/HostClock.hpp - private to platform/: the host's monotonic clock, as the
// host half (platform/<host>/HostClock.cpp) reads it. Never included outside platform/.
#pragma once
#include <cstdint>

// Ticks since a fixed start of the host's monotonic clock; never goes back.
std::uint64_t HostClockTicks();
// The clock's ticks a second: the same over the whole run.
std::uint64_t HostClockTicksPerSecond();
// A sleep of ms milliseconds that nothing cuts short.
void HostPause(std::uint32_t ms);
