// platform/HostSupport.hpp - private to platform/: what the services share on every
// host, and the narrow ways a service reaches the ones it stands on. Never included
// outside platform/; the public headers show nothing of it. The POSIX helpers are in
// platform/posix/PosixSupport.hpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/CountedString.hpp"
#include "platform/DosErrors.hpp"

// ---- shared host helpers -------------------------------------------------------------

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

// A host's name of an open file, pipe or terminal, across the private interfaces: a
// descriptor or a HANDLE, each kept as it is.
using HostHandle = std::intptr_t;
constexpr HostHandle HostNoHandle = -1;   // no descriptor, INVALID_HANDLE_VALUE

// ---- names (DosNames.cpp) ------------------------------------------------------------

enum class NameKind { File, Null, Console };

struct ResolvedName {
    NameKind Kind;
    bool Exists;              // the final entry exists (it may be a dangling link)
    char Path[HostPathMax];   // host path of a file
};

// The DOS name rules on the host file system; 0 or a DOS code.
std::uint16_t ResolveName(const CountedString& name, ResolvedName& out);

// ---- handles (DosFiles.cpp) ----------------------------------------------------------

bool HandleFree();                         // a handle is free for a new file
// The descriptor under a handle; -1 when the handle is not open on a host file.
int HostFdOf(std::uint16_t handle);
// The descriptor a read of the handle takes its bytes from (standard input for CON and
// the keyboard's terminal); -1 for none (NUL, closed).
int ReadFdOf(std::uint16_t handle);
// Takes fd under a free handle (closing fd when none is free); 0 or a DOS code. A
// replacement's handle is found again by ReleaseReplacement.
std::uint16_t TakeHandle(int fd, std::uint16_t& handle, bool replacement);
// Frees the handle of the replacement file and gives its descriptor; -1 when the
// handle is not that file's (closed meanwhile, or another file's).
int ReleaseReplacement(std::uint16_t handle);

#ifdef VURN_TEST_HOOKS
void ResetProcess();
void ResetHandles();
#endif
