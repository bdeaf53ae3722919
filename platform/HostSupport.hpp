// platform/HostSupport.hpp - private to platform/: what the services share on every
// host, and the narrow ways a service reaches the ones it stands on. Never included
// outside platform/; the public headers show nothing of it. Host-only helpers live
// beside each host's half (platform/posix/PosixSupport.hpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/CountedString.hpp"
#include "platform/DosErrors.hpp"

// ---- shared host-neutral helpers -----------------------------------------------------

// True only in the test build; scripted failures read through TakeScripted fold away
// in the released one.
#ifdef VURN_TEST_HOOKS
constexpr bool HostTestHooks = true;
#else
constexpr bool HostTestHooks = false;
#endif

// A scripted failure (a DOS code or a host error) answers once: its code, then nothing
// more. Always 0 without hooks.
template <class Code> inline Code TakeScripted(Code& code) {
    if (!HostTestHooks || code == 0) return 0;
    Code c = code;
    code = 0;
    return c;
}

constexpr std::size_t HostPathMax = 4096;

// What the host opened (a descriptor, a Windows handle), carried opaquely between the
// neutral services and the host's half: wide enough for either.
using HostHandle = std::intptr_t;
constexpr HostHandle HostNoHandle = -1;

#ifdef VURN_TEST_HOOKS
void ResetProcess();
void ResetHandles();
#endif
