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

// ---- what a host call that may wait answers ------------------------------------------

// Done, with 0 or the DOS code of a failure; or one of the two answers that the neutral
// half acts on itself: the call was cut short before anything was done (a signal came,
// or the wait gave way to a noted break), to be asked again after the break check; or
// a write met a pipe whose reader is gone (a full disk to DOS, told apart).
enum class HostWait : std::uint8_t { Done, CutShort, BrokenPipe };
struct HostStatus {
    HostWait Wait;
    std::uint16_t Code;       // with Done: 0 or a DOS code
};
constexpr HostStatus HostDone(std::uint16_t code = 0) { return {HostWait::Done, code}; }
constexpr HostStatus HostCutShort{HostWait::CutShort, 0};
constexpr HostStatus HostBrokenPipe{HostWait::BrokenPipe, 0};
constexpr bool CutShort(HostStatus s) { return s.Wait == HostWait::CutShort; }

#ifdef VURN_TEST_HOOKS
void ResetProcess();
void ResetHandles();
#endif
