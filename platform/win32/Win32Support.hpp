// platform/win32/Win32Support.hpp - private to the Windows halves of the platform
// services: the helpers they share. Holds only Windows code and knows no DOS rule but
// the codes that host errors leave as.
#pragma once
#include <windows.h>

#include <cstdint>

#include "platform/DosErrors.hpp"
#include "platform/HostSupport.hpp"

inline HANDLE HandleOf(HostHandle h) { return reinterpret_cast<HANDLE>(h); }
inline HostHandle HostHandleOf(HANDLE h) { return reinterpret_cast<HostHandle>(h); }

// Win32 errors as DOS codes; never 0. Errors 2 to 6 and 29 to 32 are DOS's own.
inline std::uint16_t DosCodeOfError(DWORD e) {
    if ((e >= 2 && e <= 6) || (e >= 29 && e <= 32)) return static_cast<std::uint16_t>(e);
    switch (e) {
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: case ERROR_PIPE_NOT_CONNECTED: return DosDiskFull;
    default: return DosGeneralFailure;
    }
}

// ---- blocking calls a break can cut short (HostProcess.cpp) -------------------------

// Set once a break is noted. A wait of one's own may end on it: reset it, then look
// for a pending break, then wait.
HANDLE BreakEvent();

// Windows has no EINTR, and a blocked ReadFile on a pipe or a pending ReadConsoleW is
// not cut short by anything: the calls below run such a call on the waiting helper,
// through a buffer of its own, and wait for it or for a noted break. A handle that
// cannot block for long (a disk file) is read and written at once.
//
// A read: 0 (got 0 at the end of a pipe or file) or a Win32 error;
// ERROR_OPERATION_ABORTED when a noted break ended the wait first: the read goes on,
// and the next read of h gives what it brought.
DWORD ReadCutShort(HANDLE h, void* buf, DWORD n, DWORD& got);
// The same for ReadConsoleW, in characters.
DWORD ReadConsoleCutShort(HANDLE h, wchar_t* buf, DWORD n, DWORD& got);
// A write: 0 with done > 0, or a Win32 error. When a noted break ends the wait, the
// bytes count as written (they go out when the reader takes them), and a failure of
// theirs is the next write's. While a break is under way (pending or being taken) a
// write that the other end does not take within a moment is given up:
// ERROR_OPERATION_ABORTED, nothing counted.
DWORD WriteCutShort(HANDLE h, const void* buf, DWORD n, DWORD& done);
void DropKeptInput(HANDLE h);              // what a read given up brought is dropped
