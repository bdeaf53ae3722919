// platform/win32/HostProcess.cpp - Windows code only, and no DOS rule: the console
// control handler (Ctrl-C, Ctrl-Break, closing the window), the raw command line as
// the tail in the OEM code page, waits and blocking calls a break cuts short (the
// waiting helper), and ExitProcess.
#define _CRT_RAND_S
#include "platform/HostProcess.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/DosProcess.hpp"
#include "platform/HelperThread.hpp"
#include "platform/win32/Win32Support.hpp"

namespace {
constexpr DWORD CloseWaitMs = 4500;        // Windows ends a closing console's process after 5 s
constexpr DWORD HelperBytes = 65536;       // the most one call on a waiter moves
constexpr std::size_t WaiterStack = 64 * 1024;
constexpr UINT BreakExitCode = 255;        // the run time's code for a stop by a break
// Standard input, output and error, and a file or two: more handles that can block at
// once than a run ever has. A handle beyond them is read and written where it is.
constexpr int WaiterCount = 4;

std::atomic<HANDLE> Noted;                 // BreakEvent, made at its first use
std::atomic<int> Asleep;                   // test build: the main thread pauses till a break

// A waiter: a helper thread that makes the blocking calls of one handle, one at a time,
// handed over in its Data, so that the caller can stop waiting for it when a break
// comes. A call given up runs on; what it brought (or its failure) is kept for the next
// call of its kind on that handle.
enum class CallKind : std::uint8_t { Read, Write, ReadConsole };
struct Waiter {
    HANDLE Handle;                         // the handle it serves; null: free
    HelperThread Thread;
    HANDLE Go, Finished;                   // auto-reset: a call handed over, a call done
    bool Runs;
    bool Busy;                             // a call handed over was given up and runs on
    bool Kept;                             // a given-up call's result waits in Data[At, End)
    CallKind Kind;
    DWORD Size, Done, Error;
    DWORD At, End;
    alignas(8) char Data[HelperBytes];
};
Waiter Waiters[WaiterCount];
}

// Made by whichever thread needs it first (a waiter, the control handler's thread).
HANDLE BreakEvent() {
    HANDLE h = Noted.load();
    if (h) return h;
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!made || Noted.compare_exchange_strong(h, made)) return made;
    CloseHandle(made);
    return h;
}

// A close, a logoff or a shutdown ends the process once this handler returns: the
// break's stop runs on the main thread meanwhile, and its ExitProcess ends this wait.
static BOOL WINAPI OnControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        NoteBreak(1 + static_cast<int>(type), true);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        NoteBreak(1 + static_cast<int>(type), false);
        Sleep(CloseWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

// The event stays set while a break is noted and not yet taken.
void HostBreakNoted() {
    if (HANDLE h = BreakEvent()) SetEvent(h);
}

void HostBreakTaken() {
    if (HANDLE h = Noted.load()) ResetEvent(h);
}

// An abort or a fault that ends the process at once still says the last words: the
// run time's abort ends it (code 3) once its handler returns, a fault goes on to the
// host's own end.
static void EndOnAbort(int) { SayLastWords(); }

static LONG WINAPI EndOnFault(EXCEPTION_POINTERS*) {
    SayLastWords();
    return EXCEPTION_CONTINUE_SEARCH;
}

void HostStartProcess() {
    std::signal(SIGABRT, EndOnAbort);
    SetUnhandledExceptionFilter(EndOnFault);
    BreakEvent();
    SetConsoleCtrlHandler(OnControl, TRUE);
}

// The command line after the program's own name (quoted, or up to the first blank),
// as typed: quotes stay. The blanks before the first argument belong to no argument.
bool HostCommandTail(int, const char* const*, WordSplits, char* text, std::size_t room, std::size_t& len) {
    const wchar_t* p = GetCommandLineW();
    len = 0;
    if (!p) return true;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) {}
        if (*p) ++p;
    }
    while (*p && *p != L' ' && *p != L'\t') ++p;
    while (*p == L' ' || *p == L'\t') ++p;
    int chars = lstrlenW(p);
    if (chars == 0) return true;
    int need = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, p, chars, nullptr, 0, "?", nullptr);
    if (need > 0 && static_cast<std::size_t>(need) > room) return false;
    int got = need > 0 ? WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, p, chars, text, need, "?", nullptr) : 0;
    len = got > 0 ? static_cast<std::size_t>(got) : 0;
    return true;
}

void HostBreakWait(std::uint64_t ns) {
    DWORD ms = static_cast<DWORD>((ns + 999'999) / 1'000'000);
    HANDLE noted = BreakEvent();
    if (!noted) {
        Sleep(ms);
        return;
    }
    if (HostTestHooks) ++Asleep;
    WaitForSingleObject(noted, ms);
    if (HostTestHooks) --Asleep;
}

bool HostRandomBytes(unsigned char* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        unsigned int r = 0;
        if (rand_s(&r) != 0) return false;
        out[k] = static_cast<unsigned char>(r);
    }
    return true;
}

// A break that came once the stop was under way was not taken, but the run still ends
// as a break ends it (the code a batch file tests), whatever else it did.
void HostEndProcess(std::uint8_t code, int cause) { ExitProcess(cause != 0 ? BreakExitCode : code); }

// ---- the waiters ---------------------------------------------------------------------

static void RunCalls(void* arg) {
    Waiter& w = *static_cast<Waiter*>(arg);
    for (;;) {
        WaitForSingleObject(w.Go, INFINITE);
        BOOL ok = FALSE;
        w.Done = 0;
        switch (w.Kind) {
        case CallKind::Read: ok = ReadFile(w.Handle, w.Data, w.Size, &w.Done, nullptr); break;
        case CallKind::Write: ok = WriteFile(w.Handle, w.Data, w.Size, &w.Done, nullptr); break;
        case CallKind::ReadConsole:
            ok = ReadConsoleW(w.Handle, w.Data, w.Size / sizeof(wchar_t), &w.Done, nullptr);
            break;
        }
        w.Error = ok ? 0 : GetLastError();
        SetEvent(w.Finished);
    }
}

static bool StartWaiter(Waiter& w) {
    if (w.Runs) return true;
    if (!w.Go) w.Go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!w.Finished) w.Finished = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!w.Go || !w.Finished || !BreakEvent()) return false;
    w.Runs = StartHelperThread(w.Thread, "vurn-wait", RunCalls, &w, WaiterStack);
    return w.Runs;
}

// The waiter of h: the one that served it before, else one free or idle, started on
// first use; null when none can be had.
static Waiter* WaiterOf(HANDLE h) {
    Waiter* idle = nullptr;
    for (Waiter& w : Waiters) {
        if (w.Handle == h) return StartWaiter(w) ? &w : nullptr;
        if (!idle && (w.Handle == nullptr || (!w.Busy && !w.Kept))) idle = &w;
    }
    if (!idle || !StartWaiter(*idle)) return nullptr;
    idle->Handle = h;
    idle->Kept = false;
    return idle;
}

// Waits for the call handed over: until it is done or a break is noted (INFINITE), or
// at most ms whatever comes; true once it is done.
static bool AwaitCall(Waiter& w, DWORD ms) {
    DWORD got;
    if (ms != INFINITE) {
        got = WaitForSingleObject(w.Finished, ms);
    } else {
        HANDLE both[2] = {w.Finished, BreakEvent()};
        got = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    }
    if (got != WAIT_OBJECT_0) return false;
    w.Busy = false;
    return true;
}

// A call given up earlier, once done, leaves what it brought for the next call of its
// kind; false while it still runs.
static bool SettleGivenUp(Waiter& w, DWORD ms) {
    if (!w.Busy) return true;
    if (!AwaitCall(w, ms)) return false;
    w.Kept = true;
    w.At = 0;
    w.End = w.Kind == CallKind::Write ? 0 : w.Done * (w.Kind == CallKind::ReadConsole ? sizeof(wchar_t) : 1);
    return true;
}

// Hands a call over and waits; 0 done, or ERROR_OPERATION_ABORTED when given up.
static DWORD RunCall(Waiter& w, CallKind kind, const void* from, DWORD size, DWORD ms) {
    w.Kind = kind;
    w.Size = size;
    w.Kept = false;
    if (from) std::memcpy(w.Data, from, size);
    w.Busy = true;
    SetEvent(w.Go);
    return AwaitCall(w, ms) ? 0 : ERROR_OPERATION_ABORTED;
}

// A disk file never blocks for long: it is read and written where it is.
static Waiter* WaiterFor(HANDLE h) { return FileTypeOf(h) == FILE_TYPE_DISK ? nullptr : WaiterOf(h); }

static DWORD ReadOnWaiter(Waiter& w, CallKind kind, void* buf, DWORD n, DWORD unit, DWORD& got) {
    got = 0;
    if (!SettleGivenUp(w, INFINITE)) return ERROR_OPERATION_ABORTED;
    if (w.Kept && w.Kind == kind) {        // what a read given up brought
        DWORD k = (w.End - w.At) / unit;
        if (k > n) k = n;
        std::memcpy(buf, w.Data + w.At, k * unit);
        w.At += k * unit;
        got = k;
        if (w.At == w.End) w.Kept = false;
        return w.Error;
    }
    DWORD size = n * unit < HelperBytes ? n * unit : HelperBytes / unit * unit;
    if (DWORD e = RunCall(w, kind, nullptr, size, INFINITE)) return e;
    got = w.Done;
    std::memcpy(buf, w.Data, got * unit);
    return w.Error;
}

DWORD ReadCutShort(HANDLE h, void* buf, DWORD n, DWORD& got) {
    got = 0;
    Waiter* w = WaiterFor(h);
    if (!w) return ReadFile(h, buf, n, &got, nullptr) ? 0 : GetLastError();
    return ReadOnWaiter(*w, CallKind::Read, buf, n, 1, got);
}

DWORD ReadConsoleCutShort(HANDLE h, wchar_t* buf, DWORD n, DWORD& got) {
    got = 0;
    Waiter* w = WaiterOf(h);
    if (!w) return ReadConsoleW(h, buf, n, &got, nullptr) ? 0 : GetLastError();
    return ReadOnWaiter(*w, CallKind::ReadConsole, buf, n, sizeof(wchar_t), got);
}

DWORD WriteCutShort(HANDLE h, const void* buf, DWORD n, DWORD& done, DWORD graceMs) {
    done = 0;
    Waiter* w = WaiterFor(h);
    if (!w) return WriteFile(h, buf, n, &done, nullptr) ? 0 : GetLastError();
    if (!SettleGivenUp(*w, graceMs)) return ERROR_OPERATION_ABORTED;
    if (w->Kept && w->Kind == CallKind::Write) {   // the failure of a write given up
        w->Kept = false;
        if (w->Error) return w->Error;
    }
    DWORD size = n < HelperBytes ? n : HelperBytes;
    if (RunCall(*w, CallKind::Write, buf, size, graceMs) != 0) {
        done = size;   // handed over: it goes out when the reader takes it, never twice
        return 0;
    }
    done = w->Done;
    return w->Done > 0 ? 0 : w->Error ? w->Error : ERROR_WRITE_FAULT;
}

void DropKeptInput(HANDLE h) {
    for (Waiter& w : Waiters)
        if (w.Handle == h && w.Kind != CallKind::Write) w.Kept = false;
}

// A handle closed may come back as another file's: its waiter is let go (one whose
// call still runs keeps it until that ends).
void ForgetWaiter(HANDLE h) {
    for (Waiter& w : Waiters)
        if (w.Handle == h && !w.Busy) {
            w.Handle = nullptr;
            w.Kept = false;
        }
}

#ifdef VURN_TEST_HOOKS
// What a Ctrl-C at the console does; Windows runs it on a thread of its own. As the
// forked runs on Linux send their break once the child sleeps, it comes once the main
// thread pauses (or after 5 s).
void TestConsoleBreak() {
    for (int tries = 0; tries < 500 && Asleep.load() == 0; ++tries) Sleep(10);
    OnControl(CTRL_C_EVENT);
}
#endif
