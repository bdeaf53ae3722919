// platform/win32/Win32Support.hpp - private to the Windows halves of the platform
// services: the host helpers they share. Holds only Win32 code and knows no DOS rule
// but the codes that host errors leave as.
#pragma once
#include <cstddef>
#include <cstdint>
#include <windows.h>

#include "platform/DosErrors.hpp"
#include "platform/HostSupport.hpp"

// A host handle as Windows sees it, and back: no handle (null or invalid) is HostNoHandle.
inline HANDLE Win(HostHandle h) { return reinterpret_cast<HANDLE>(h); }
inline HostHandle Host(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE ? HostNoHandle : reinterpret_cast<HostHandle>(h);
}

// Win32 errors as DOS codes; never 0. The codes 2 to 6 and 29 to 32 are DOS's own.
inline std::uint16_t DosCodeOfError(DWORD e) {
    switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_ACCESS_DENIED: case ERROR_INVALID_HANDLE: case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT: case ERROR_GEN_FAILURE: case ERROR_SHARING_VIOLATION:
        return static_cast<std::uint16_t>(e);
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: case ERROR_BROKEN_PIPE: case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return DosDiskFull;
    default: return DosGeneralFailure;
    }
}

inline std::uint16_t DosCodeOfLastError() { return DosCodeOfError(GetLastError()); }

// Bytes of the OEM code page (DOS's own, GetOEMCP) as UTF-16 and back; false when the
// text does not fit out (max units or bytes, with the end).
inline bool OemToWide(const char* text, wchar_t* out, std::size_t max) {
    int n = MultiByteToWideChar(CP_OEMCP, 0, text, -1, out, static_cast<int>(max));
    return n > 0;
}
// A character the OEM code page lacks becomes '?' (lossy then says so).
inline bool WideToOem(const wchar_t* text, char* out, std::size_t max, bool* lossy = nullptr) {
    BOOL used = FALSE;
    int n = WideCharToMultiByte(CP_OEMCP, 0, text, -1, out, static_cast<int>(max), "?", &used);
    if (lossy) *lossy = used != FALSE;
    return n > 0;
}

// The kind of file h is (GetFileType), asked once per handle: Wine answers each
// question with two host calls. A handle closed is forgotten (HostFiles.cpp).
DWORD FileTypeOf(HANDLE h);

// ---- blocking calls a break can cut short (HostProcess.cpp) -------------------------

// Set while a break is noted and not yet taken. A wait of one's own may end on it.
HANDLE BreakEvent();

// Windows has no EINTR, and a blocked ReadFile or WriteFile on a pipe or a pending
// ReadConsoleW is not cut short by anything (Wine's view of a Unix pipe included): the
// calls below run such a call on a waiter, a helper thread of the handle's own, through
// a buffer of its own, and wait for it or for a noted break. A handle that cannot block
// for long (a disk file) is read and written at once.
//
// A read: 0 (got 0 at the end of a pipe or file) or a Win32 error;
// ERROR_OPERATION_ABORTED when a noted break ended the wait first: the read goes on,
// and the next read of h gives what it brought.
DWORD ReadCutShort(HANDLE h, void* buf, DWORD n, DWORD& got);
// The same for ReadConsoleW, in characters.
DWORD ReadConsoleCutShort(HANDLE h, wchar_t* buf, DWORD n, DWORD& got);
// A write: 0 with done > 0, or a Win32 error. When a noted break (or graceMs, when not
// INFINITE) ends the wait, the bytes count as written (they go out when the reader
// takes them), and a failure of theirs is the next write's; a write that finds the one
// before still running after graceMs is given up: ERROR_OPERATION_ABORTED, nothing
// counted.
DWORD WriteCutShort(HANDLE h, const void* buf, DWORD n, DWORD& done, DWORD graceMs);
// At the stop a pipe or screen that takes nothing within this time is not waited for.
constexpr DWORD StopGraceMs = 100;
void DropKeptInput(HANDLE h);              // what a read given up brought is dropped
void ForgetWaiter(HANDLE h);               // h is closed
