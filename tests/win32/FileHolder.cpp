// tests/win32/FileHolder.cpp - holds a file as a run of the Windows build does while it
// works on it, so that an end-to-end script under Wine can make a run wait for it:
//
//   fileholder.exe NAME [change]
//
// Opens NAME, takes the runs' lock on it alone, writes "held" and a line end to
// standard output, then reads standard input to its end. With "change" what it read
// becomes the file's whole text while the lock is still held. Then the lock is let go
// and the file closed; the exit code is 0, or 1 when NAME could not be held.
//
// The lock is the one the Windows build's runs take turns by: one byte far past any
// data (platform/win32/HostFiles.cpp), so that it never meets a read or write of the
// file itself. A POSIX lock taken outside Wine does not meet it, hence this program.
#include <windows.h>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
constexpr DWORD LockAtLow = 0xFFFFFFFE, LockAtHigh = 0x7FFFFFFF;
}

static OVERLAPPED LockPlace() {
    OVERLAPPED at{};
    at.Offset = LockAtLow;
    at.OffsetHigh = LockAtHigh;
    return at;
}

static bool Say(const char* text) {
    DWORD done = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &done, nullptr);
}

static std::string AllOfStandardInput() {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::wcscmp(argv[2], L"change") != 0)) return 1;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    OVERLAPPED at = LockPlace();
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 1;
    Say("held\n");
    std::string text = AllOfStandardInput();
    if (argc == 3) {
        LARGE_INTEGER start{};
        DWORD done = 0;
        SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        SetEndOfFile(file);
        FlushFileBuffers(file);
    }
    at = LockPlace();
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    return 0;
}
