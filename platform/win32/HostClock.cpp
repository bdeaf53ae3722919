// platform/win32/HostClock.cpp - Windows code only, and no DOS rule: the performance
// counter and its frequency.
#include "platform/HostClock.hpp"

#include <windows.h>

std::uint64_t HostClockTicks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<std::uint64_t>(t.QuadPart);
}

// Fixed at boot, so read again at no risk; it never fails from Windows XP on.
std::uint64_t HostClockTicksPerSecond() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
}

void HostPause(std::uint32_t ms) { Sleep(ms); }
