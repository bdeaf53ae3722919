// tests/win32/WindowsParent.cpp - starts a program as a Windows parent does, for the
// end-to-end scripts under Wine, which start programs from Unix processes:
//
//   windowsparent.exe [--in NAME | --pipe-in | --no-in] [--out NAME | --pipe-out] HEX-OF-THE-TAIL PROGRAM
//
// Three things a Unix parent cannot give a Windows program under Wine. The command line:
// Wine builds it from a Unix argument list and quotes an argument that holds a blank, a
// tab or a quote (with a backslash before each quote), so a tail such as /@-1="pw" or
// one with two blanks in a row never reaches the program as typed; here the tail comes
// in hex, its bytes read in the OEM code page as the program reads its own command
// line, and the program gets "PROGRAM" TAIL (its name quoted, one blank before the tail
// unless the tail is empty). And standard handles on files: Wine's handle for a file
// that a Unix parent opened answers no question about the file's identity
// (GetFileInformationByHandle and ReOpenFile fail with 6); --in and --out open NAME
// here instead, for standard input (read) and standard output (made empty or new),
// and this process keeps them open until the program ends, as cmd.exe does. And a
// pipe: a Unix pipe under Wine cannot say what it holds (PeekNamedPipe fails), so a
// read from it can only wait; --pipe-in gives the program a Windows pipe as standard
// input instead, which this process fills from its own standard input as that comes
// and closes at its end; --pipe-out gives it a Windows pipe as standard output, which
// this process copies to its own standard output (a reader that stalls there fills it);
// --no-in starts the program with no standard input at all (hStdInput null), as a
// Windows program may start another, where a Unix parent can only close its descriptor
// (and Wine then puts a file of its own in its place).
//
// The program gets the other standard handles of this process and its console; this
// process ends with the program's exit code, and 120 when it could not start it. A
// Ctrl-C at the console reaches the program itself; this process lets it pass.
#include <windows.h>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
constexpr UINT CannotStart = 120;
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

static int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

static bool FromHex(const wchar_t* hex, std::string& out) {
    std::size_t n = std::wcslen(hex);
    if (n % 2) return false;
    for (std::size_t k = 0; k < n; k += 2) {
        int hi = HexDigit(hex[k]), lo = HexDigit(hex[k + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

static std::wstring Wide(const std::string& bytes, UINT page) {
    if (bytes.empty()) return std::wstring();
    int n = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
    return w;
}

static HANDLE Inheritable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

static BOOL WINAPI OutliveBreak(DWORD) { return TRUE; }

static void Copy(HANDLE in, HANDLE out) {
    char buf[4096];
    DWORD n = 0, done = 0;
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0)
        if (!WriteFile(out, buf, n, &done, nullptr)) break;
}

// Copies this process's standard input into the pipe's writing end, then closes it.
static DWORD WINAPI FillPipe(void* end) {
    Copy(GetStdHandle(STD_INPUT_HANDLE), static_cast<HANDLE>(end));
    CloseHandle(static_cast<HANDLE>(end));
    return 0;
}

// Copies what the program writes into the pipe to this process's standard output.
static DWORD WINAPI DrainPipe(void* end) {
    Copy(static_cast<HANDLE>(end), GetStdHandle(STD_OUTPUT_HANDLE));
    return 0;
}

static HANDLE OpenInheritable(const wchar_t* name, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(name, write ? GENERIC_WRITE : GENERIC_READ, ShareAll, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int wmain(int argc, wchar_t** argv) {
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = Inheritable(STD_INPUT_HANDLE);
    start.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
    start.hStdError = Inheritable(STD_ERROR_HANDLE);
    HANDLE opened[2] = {nullptr, nullptr}, fill = nullptr, drain = nullptr;
    int at = 1;
    for (;;) {
        if (at < argc && std::wcscmp(argv[at], L"--pipe-in") == 0) {
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            if (!CreatePipe(&opened[0], &fill, &inherit, 0)) return CannotStart;
            SetHandleInformation(fill, HANDLE_FLAG_INHERIT, 0);   // the writing end stays here
            start.hStdInput = opened[0];
            at += 1;
            continue;
        }
        if (at < argc && std::wcscmp(argv[at], L"--no-in") == 0) {
            start.hStdInput = nullptr;
            at += 1;
            continue;
        }
        if (at < argc && std::wcscmp(argv[at], L"--pipe-out") == 0) {
            SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
            if (!CreatePipe(&drain, &opened[1], &inherit, 0)) return CannotStart;
            SetHandleInformation(drain, HANDLE_FLAG_INHERIT, 0);  // the reading end stays here
            start.hStdOutput = opened[1];
            at += 1;
            continue;
        }
        if (at + 1 >= argc || (std::wcscmp(argv[at], L"--in") != 0 && std::wcscmp(argv[at], L"--out") != 0)) break;
        bool out = std::wcscmp(argv[at], L"--out") == 0;
        HANDLE h = OpenInheritable(argv[at + 1], out);
        if (h == INVALID_HANDLE_VALUE) return CannotStart;
        (out ? start.hStdOutput : start.hStdInput) = opened[out] = h;
        at += 2;
    }
    if (argc - at != 2) return CannotStart;
    std::string tail;
    if (!FromHex(argv[at], tail)) return CannotStart;
    const wchar_t* program = argv[at + 1];
    std::wstring line = L"\"" + std::wstring(program) + L"\"";
    if (!tail.empty()) line += L" " + Wide(tail, CP_OEMCP);

    // A Ctrl-C is the program's to take: this process only outlives it. (A handler, not
    // the ignoring of Ctrl-C, which the program would inherit.)
    SetConsoleCtrlHandler(OutliveBreak, TRUE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return CannotStart;
    CloseHandle(child.hThread);
    if (fill) CloseHandle(CreateThread(nullptr, 0, FillPipe, fill, 0, nullptr));
    if (drain) {   // the program holds the writing end: the copy ends with the program's
        CloseHandle(opened[1]);
        opened[1] = nullptr;
        CloseHandle(CreateThread(nullptr, 0, DrainPipe, drain, 0, nullptr));
    }
    // Files opened for the program stay open until it ends, as cmd.exe keeps a redirection.
    WaitForSingleObject(child.hProcess, INFINITE);
    for (HANDLE h : opened)
        if (h) CloseHandle(h);
    DWORD code = CannotStart;
    GetExitCodeProcess(child.hProcess, &code);
    ExitProcess(code);
}
