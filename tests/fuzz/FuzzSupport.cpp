// tests/fuzz/FuzzSupport.cpp - the stop caught at _exit, the captured screen, and the
// report of a broken invariant.
#include "FuzzSupport.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include "console/Streams.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/TextFile.hpp"

namespace {
struct StopTaken {
    int code;
};
bool Trapping;
}

// The link wraps _exit (-Wl,--wrap=_exit): the program's stop arrives here. Outside a
// run, and for the fuzzer's own ends, the real _exit.
extern "C" [[noreturn]] void __real__exit(int status);
extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (Trapping) {
        Trapping = false;
        throw StopTaken{status};
    }
    __real__exit(status);
}

bool RunToStop(const std::function<void()>& body, int& code) {
    code = -1;
    Trapping = true;
    try {
        body();
    } catch (const StopTaken& stop) {
        code = stop.code;
        return false;
    }
    Trapping = false;
    return true;
}

void CaptureScreenStreams() {
    TestCrtCaptureOutput(true);
    AssignConsoleDevice(ConsoleText);
    RewriteFile(ConsoleText);
    AssignConsoleDevice(OutputText);
    RewriteFile(OutputText);
}

std::string Shown(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

std::string Difference(const std::string& got, const std::string& want) {
    std::size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
    return "at byte " + std::to_string(k) + " of " + std::to_string(got.size()) + ": got " +
           Shown(got.substr(k, 80)) + " for " + Shown(want.substr(k, 80));
}

void Broken(const std::string& what) {
    std::fprintf(stderr, "\n== invariant broken: %s\n", what.c_str());
    std::abort();
}

static bool QuietStandardStreams() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return false;
    dup2(null, 0);
    dup2(null, 1);
    if (null > 1) close(null);
    return true;
}
// Before the fuzzer's main: libFuzzer itself writes to standard error only.
[[maybe_unused]] static const bool Quiet = QuietStandardStreams();
