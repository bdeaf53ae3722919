// platform/win32/HostProcess.cpp - Windows code only, and no DOS rule: the console
// control handler (Ctrl-C, Ctrl-Break, closing the window), the raw command line as
// the tail in the OEM code page, waits and blocking calls a break cuts short (the
// waiting helper), and ExitProcess.
#include "platform/HostProcess.hpp"

#include <atomic>
#include <cstring>

#include "platform/DosProcess.hpp"
#include "platform/win32/Win32Support.hpp"

namespace {
constexpr DWORD CloseWaitMs = 4500;        // Windows ends a closing console's process after 5 s
constexpr DWORD WriteGraceMs = 100;        // a write during the stop waits that long at most
constexpr DWORD HelperBytes = 65536;       // the most one call on the helper moves
constexpr UINT BreakExitCode = 255;        // the run time's code for a stop by a break

HANDLE Noted;                              // BreakEvent
std::atomic<int> Asleep;                   // test build: the main thread pauses till a break

// The waiting helper: one call at a time, handed over in Call.
enum class CallKind : std::uint8_t { Read, Write, ReadConsole };
struct HelperCall {
    CallKind Kind;
    HANDLE Handle;
    DWORD Size, Done, Error;
    alignas(8) char Data[HelperBytes];
};
HelperCall Call;
HANDLE Go, Finished;                       // auto-reset: a call handed over, a call done
bool HelperRuns;
bool Busy;                                 // a call handed over was given up and runs on

// What a call given up brought, kept for the next one of its kind on its handle.
struct KeptResult {
    bool Have;
    CallKind Kind;
    HANDLE Handle;
    DWORD Error, At, End;
    alignas(8) char Data[HelperBytes];
};
KeptResult Kept;
}

HANDLE BreakEvent() { return Noted; }

// A close, a logoff or a shutdown ends the process once this handler returns: the
// break's stop runs on the main thread meanwhile, and its ExitProcess ends this wait.
static BOOL WINAPI OnControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        NoteBreak(1 + static_cast<int>(type), true);
        SetEvent(Noted);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        NoteBreak(1 + static_cast<int>(type), false);
        SetEvent(Noted);
        Sleep(CloseWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

void HostStartProcess() {
    if (!Noted) Noted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
    if (!Noted) {   // not started: no break is noted
        Sleep(ms);
        return;
    }
    ResetEvent(Noted);
    if (DosBreakPending()) return;
    if (HostTestHooks) ++Asleep;
    WaitForSingleObject(Noted, ms);
    if (HostTestHooks) --Asleep;
}

// A break that came once the stop was under way was not taken, but the run still ends
// as a break ends it (the code a batch file tests), whatever else it did.
void HostEndProcess(std::uint8_t code, int cause) { ExitProcess(cause != 0 ? BreakExitCode : code); }

// ---- the waiting helper --------------------------------------------------------------

static DWORD WINAPI RunCalls(void*) {
    for (;;) {
        WaitForSingleObject(Go, INFINITE);
        HelperCall& c = Call;
        BOOL ok = FALSE;
        c.Done = 0;
        switch (c.Kind) {
        case CallKind::Read: ok = ReadFile(c.Handle, c.Data, c.Size, &c.Done, nullptr); break;
        case CallKind::Write: ok = WriteFile(c.Handle, c.Data, c.Size, &c.Done, nullptr); break;
        case CallKind::ReadConsole:
            ok = ReadConsoleW(c.Handle, c.Data, c.Size / sizeof(wchar_t), &c.Done, nullptr);
            break;
        }
        c.Error = ok ? 0 : GetLastError();
        SetEvent(Finished);
    }
}

static bool StartHelper() {
    if (HelperRuns) return true;
    if (!Go) Go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!Finished) Finished = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!Noted) Noted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!Go || !Finished || !Noted) return false;
    HANDLE t = CreateThread(nullptr, 64 * 1024, RunCalls, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t) return false;
    CloseHandle(t);
    HelperRuns = true;
    return true;
}

// Waits for the call handed over: until it is done or a break is noted (INFINITE),
// or at most ms whatever comes; true once it is done.
static bool AwaitCall(DWORD ms) {
    if (ms != INFINITE) {
        if (WaitForSingleObject(Finished, ms) != WAIT_OBJECT_0) return false;
        Busy = false;
        return true;
    }
    HANDLE both[2] = {Finished, Noted};
    for (;;) {
        DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) {
            Busy = false;
            return true;
        }
        if (w != WAIT_OBJECT_0 + 1) return false;
        ResetEvent(Noted);
        if (DosBreakPending()) return false;
    }
}

// A call given up earlier, once done, leaves what it brought (or its failure) for the
// next call of its kind on its handle; false while it still runs.
static bool SettleGivenUp(DWORD ms) {
    if (!Busy) return true;
    if (!AwaitCall(ms)) return false;
    Kept.Have = true;
    Kept.Kind = Call.Kind;
    Kept.Handle = Call.Handle;
    Kept.Error = Call.Error;
    Kept.At = 0;
    Kept.End = Call.Kind == CallKind::Write ? 0 : Call.Done * (Call.Kind == CallKind::ReadConsole ? sizeof(wchar_t) : 1);
    std::memcpy(Kept.Data, Call.Data, Kept.End);
    return true;
}

// Hands a call over and waits; 0 done, or ERROR_OPERATION_ABORTED when given up.
static DWORD RunCall(CallKind kind, HANDLE h, const void* from, DWORD size, DWORD ms) {
    Call.Kind = kind;
    Call.Handle = h;
    Call.Size = size;
    if (from) std::memcpy(Call.Data, from, size);
    Busy = true;
    SetEvent(Go);
    return AwaitCall(ms) ? 0 : ERROR_OPERATION_ABORTED;
}

static bool CanBlock(HANDLE h) { return GetFileType(h) != FILE_TYPE_DISK; }

// Bytes (or characters) a call given up brought for this one, at most n.
static bool TakeKept(CallKind kind, HANDLE h, void* buf, DWORD n, DWORD unit, DWORD& got, DWORD& error) {
    if (!Kept.Have || Kept.Kind != kind || Kept.Handle != h) return false;
    DWORD k = (Kept.End - Kept.At) / unit;
    if (k > n) k = n;
    std::memcpy(buf, Kept.Data + Kept.At, k * unit);
    Kept.At += k * unit;
    got = k;
    error = Kept.Error;
    if (Kept.At == Kept.End) Kept.Have = false;
    return true;
}

static DWORD ReadOnHelper(CallKind kind, HANDLE h, void* buf, DWORD n, DWORD unit, DWORD& got) {
    got = 0;
    if (!SettleGivenUp(INFINITE)) return ERROR_OPERATION_ABORTED;
    DWORD error = 0;
    if (TakeKept(kind, h, buf, n, unit, got, error)) return error;
    DWORD size = n * unit < HelperBytes ? n * unit : HelperBytes / unit * unit;
    if (DWORD e = RunCall(kind, h, nullptr, size, INFINITE)) return e;
    got = Call.Done;
    std::memcpy(buf, Call.Data, got * unit);
    return Call.Error;
}

DWORD ReadCutShort(HANDLE h, void* buf, DWORD n, DWORD& got) {
    got = 0;
    if (!CanBlock(h) || !StartHelper()) return ReadFile(h, buf, n, &got, nullptr) ? 0 : GetLastError();
    return ReadOnHelper(CallKind::Read, h, buf, n, 1, got);
}

DWORD ReadConsoleCutShort(HANDLE h, wchar_t* buf, DWORD n, DWORD& got) {
    got = 0;
    if (!StartHelper()) return ReadConsoleW(h, buf, n, &got, nullptr) ? 0 : GetLastError();
    return ReadOnHelper(CallKind::ReadConsole, h, buf, n, sizeof(wchar_t), got);
}

DWORD WriteCutShort(HANDLE h, const void* buf, DWORD n, DWORD& done) {
    done = 0;
    if (!CanBlock(h) || !StartHelper()) return WriteFile(h, buf, n, &done, nullptr) ? 0 : GetLastError();
    DWORD ms = DosBreakUnderWay() ? WriteGraceMs : INFINITE;
    if (!SettleGivenUp(ms)) return ERROR_OPERATION_ABORTED;
    if (Kept.Have && Kept.Kind == CallKind::Write && Kept.Handle == h) {
        Kept.Have = false;
        if (Kept.Error) return Kept.Error;
    }
    DWORD size = n < HelperBytes ? n : HelperBytes;
    if (RunCall(CallKind::Write, h, buf, size, ms) != 0) {
        done = size;   // handed over: it goes out when the reader takes it, never twice
        return 0;
    }
    done = Call.Done;
    return Call.Done > 0 ? 0 : Call.Error ? Call.Error : ERROR_WRITE_FAULT;
}

void DropKeptInput(HANDLE h) {
    if (Kept.Have && Kept.Kind != CallKind::Write && Kept.Handle == h) Kept.Have = false;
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
