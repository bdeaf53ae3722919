// tests/win32/TailRunner.cpp - starts a program with a command line that Wine cannot
// build from a Unix argument list. Wine quotes an argument that holds a blank, a tab
// or a quote, and puts a backslash before each quote, so a tail such as /@-1="pw" or
// one with two blanks in a row never reaches the program as typed. The end-to-end
// scripts run this program under Wine instead, with the tail in hex:
//
//   tailrunner.exe HEX-OF-THE-TAIL PROGRAM
//
// The tail's bytes are read in the OEM code page, as the program reads its own command
// line. The program gets the command line "PROGRAM" TAIL (its name quoted, one blank
// before the tail unless the tail is empty), this process's standard handles and its
// console; this process ends with the program's exit code, and 120 when it could not
// start the program. A Ctrl-C at the console reaches the program itself; this process
// lets it pass.
#include <windows.h>
#include <cstring>
#include <cwchar>
#include <string>

namespace {
constexpr UINT CannotStart = 120;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static bool FromHex(const char* hex, std::string& out) {
    std::size_t n = std::strlen(hex);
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

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return CannotStart;
    std::string hex, tail;
    for (const wchar_t* c = argv[1]; *c; ++c) hex.push_back(static_cast<char>(*c));
    if (!FromHex(hex.c_str(), tail)) return CannotStart;
    std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
    if (!tail.empty()) line += L" " + Wide(tail, CP_OEMCP);

    SetConsoleCtrlHandler(nullptr, TRUE);   // a Ctrl-C is the program's to take
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = Inheritable(STD_INPUT_HANDLE);
    start.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
    start.hStdError = Inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
        return CannotStart;
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = CannotStart;
    GetExitCodeProcess(child.hProcess, &code);
    ExitProcess(code);
}
