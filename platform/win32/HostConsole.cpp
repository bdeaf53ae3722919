// platform/win32/HostConsole.cpp - Windows code only, and no DOS rule: the screen and
// the keyboard on the console (WriteConsoleW of each byte's glyph in the OEM code
// page, the cells of the screen buffer for direct writes, the cursor and the size
// from the screen buffer, ReadConsoleW in line mode), or on a handle that is no
// console. Every host error leaves as a DOS code.
#include "platform/HostConsole.hpp"

#include "platform/DosProcess.hpp"
#include "platform/win32/Win32Support.hpp"

namespace {
constexpr DWORD InputMode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
constexpr DWORD BreakNoteMs = 200;         // how long the note of a break key is awaited

HANDLE Screen = INVALID_HANDLE_VALUE;
bool ScreenIsConsole;
wchar_t Wide[16384];                       // text for the console, one send's worth

// The run of cells being placed: where it starts in the screen buffer.
wchar_t Run[256];
DWORD RunLen;
COORD RunAt;
SHORT WindowTop, WindowLeft;

HANDLE Keyboard = INVALID_HANDLE_VALUE;
bool HaveInputMode;
DWORD InputModeBefore;
wchar_t Typed[2048];                       // a line read, before the OEM code page
wchar_t HeldHigh;                          // a surrogate's first half, cut by the end of a read
}

static bool IsConsole(HANDLE h) {
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

// ---- the screen ----------------------------------------------------------------------

void HostChooseScreen(ScreenState& s) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    Screen = IsConsole(err) ? err : IsConsole(out) ? out : err;
    ScreenIsConsole = IsConsole(Screen);
    s.Handle = Host(Screen);
    s.Terminal = s.Addressable = ScreenIsConsole;   // a console always places text
    s.Utf8 = false;
    s.Onlcr = true;                        // processed output: LF returns the carriage too
    s.CursorFromHost = true;
    s.DrawsApart = true;                   // cells and the cursor through the console API
    s.Width = 80;
    s.Height = 25;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (ScreenIsConsole && GetConsoleScreenBufferInfo(Screen, &info)) {
        s.Width = static_cast<std::uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
        s.Height = static_cast<std::uint32_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
    }
}

// Each byte's glyph in the OEM code page, controls as their glyphs too; 00h stays a
// blank, and a byte the code page cannot show alone keeps the glyph given.
void HostScreenGlyphs(std::uint16_t (&glyphs)[256]) {
    for (unsigned b = 1; b < 256; ++b) {
        char c = static_cast<char>(b);
        wchar_t w = 0;
        if (MultiByteToWideChar(CP_OEMCP, MB_USEGLYPHCHARS, &c, 1, &w, 1) == 1 && w != 0)
            glyphs[b] = static_cast<std::uint16_t>(w);
    }
}

// A break noted while the bytes were handed over cuts the send short: the caller then
// no longer waits for a reader that stalled.
static HostStatus WriteAllBytes(HANDLE h, const char* p, std::uint32_t n, bool noWait, std::uint32_t& sent) {
    while (n > 0) {
        DWORD done = 0;
        if (DWORD e = WriteCutShort(h, p, n, done, noWait ? StopGraceMs : INFINITE))
            return HostDone(DosCodeOfError(e));
        p += done;
        n -= done;
        sent += done;
        if (n > 0 && !noWait && WaitForSingleObject(BreakEvent(), 0) == WAIT_OBJECT_0) return HostCutShort;
    }
    return HostDone();
}

// Text for the console is built as UTF-8 of the glyphs, whole characters a send.
HostStatus HostSend(HostHandle h, const char* p, std::uint32_t n, bool text, bool noWait, std::uint32_t& sent) {
    HANDLE to = Win(h);
    sent = 0;
    if (!text || !IsConsole(to)) return WriteAllBytes(to, p, n, noWait, sent);
    while (n > 0) {
        std::uint32_t take = n < sizeof Wide / sizeof Wide[0] ? n : sizeof Wide / sizeof Wide[0];
        while (take < n && (static_cast<unsigned char>(p[take]) & 0xC0) == 0x80) --take;
        int w = MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(take), Wide, sizeof Wide / sizeof Wide[0]);
        for (int at = 0; at < w;) {
            DWORD done = 0;
            if (!WriteConsoleW(to, Wide + at, static_cast<DWORD>(w - at), &done, nullptr) || done == 0)
                return HostDone(DosCodeOfError(GetLastError()));
            at += static_cast<int>(done);
        }
        p += take;
        n -= take;
        sent += take;
    }
    return HostDone();
}

// The console has wrapped already: the glyph stands on the row above the cursor.
std::uint32_t HostBackToColumn(std::uint32_t col, char*) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(Screen, &info)) return 0;
    COORD at = info.dwCursorPosition;
    if (at.X == 0 && at.Y > 0) --at.Y;
    at.X = static_cast<SHORT>(info.srWindow.Left + col - 1);
    SetConsoleCursorPosition(Screen, at);
    return 0;
}

static void PlaceRun() {
    if (RunLen == 0) return;
    DWORD done = 0;
    WriteConsoleOutputCharacterW(Screen, Run, RunLen, RunAt, &done);
    RunLen = 0;
}

// Cells go into the screen buffer under the window, the text cursor untouched.
std::uint32_t HostCellsBegin(std::uint32_t, std::uint32_t, char*) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    WindowTop = WindowLeft = 0;
    if (GetConsoleScreenBufferInfo(Screen, &info)) {
        WindowTop = info.srWindow.Top;
        WindowLeft = info.srWindow.Left;
    }
    RunLen = 0;
    return 0;
}

std::uint32_t HostDrawCell(std::uint32_t row, std::uint32_t col, std::uint16_t glyph, char*) {
    COORD at{static_cast<SHORT>(WindowLeft + col - 1), static_cast<SHORT>(WindowTop + row - 1)};
    if (RunLen == sizeof Run / sizeof Run[0] || (RunLen > 0 && (at.Y != RunAt.Y || at.X != RunAt.X + static_cast<SHORT>(RunLen))))
        PlaceRun();
    if (RunLen == 0) RunAt = at;
    Run[RunLen++] = static_cast<wchar_t>(glyph);
    return 0;
}

std::uint32_t HostCellsEnd(char*) {
    PlaceRun();
    return 0;
}

// The screen buffer knows the cursor: no question, the answer at once.
HostRow HostAskRow(std::uint32_t& row, std::uint32_t& col, const char*&, std::uint32_t&) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(Screen, &info)) return HostRow::Unknown;
    int r = info.dwCursorPosition.Y - info.srWindow.Top + 1;
    int c = info.dwCursorPosition.X - info.srWindow.Left + 1;
    row = r < 1 ? 1 : static_cast<std::uint32_t>(r);
    col = c < 1 ? 1 : static_cast<std::uint32_t>(c);
    return HostRow::Known;
}

// Never asked: nothing to await, no answer later.
void HostAwaitRow(bool) {}
bool HostTakeAnswer(std::uint32_t&, std::uint32_t&) { return false; }

bool HostBreakKeyEchoed() { return false; }   // the console shows no ^C of its own

// ---- the keyboard --------------------------------------------------------------------

HostHandle HostKeyboard(bool& terminal) {
    Keyboard = GetStdHandle(STD_INPUT_HANDLE);
    terminal = IsConsole(Keyboard);
    return Host(Keyboard);
}

void HostStartKeyboard() {
    if (!HaveInputMode && Keyboard != INVALID_HANDLE_VALUE && GetConsoleMode(Keyboard, &InputModeBefore))
        HaveInputMode = true;
}

// A line of the console's own line editing, Enter giving CR LF; a character outside
// the OEM code page becomes '?'. A break ends the wait: cut short, and the read goes on
// for the next call.
HostStatus HostReadLine(HostHandle h, char* buf, std::uint32_t room, LineRead& line) {
    HANDLE in = Win(h);
    DWORD before;
    line.Line = GetConsoleMode(in, &before) != 0;
    if (!line.Line) return HostDone();
    DWORD want = room / 2 < sizeof Typed / sizeof Typed[0] ? room / 2 : sizeof Typed / sizeof Typed[0];
    DWORD got = 0, at = 0;
    if (HeldHigh) Typed[at++] = HeldHigh;
    SetConsoleMode(in, before | InputMode);
    DWORD e = ReadConsoleCutShort(in, Typed + at, want - at, got);
    SetConsoleMode(in, before);
    // In line mode only a break key ends a read with nothing (Ctrl-Z gives ^Z, CR, LF);
    // Windows notes that break on a thread of its own, maybe a moment later.
    if (e == 0 && got == 0) {
        WaitForSingleObject(BreakEvent(), BreakNoteMs);
        return HostCutShort;
    }
    if (e == ERROR_OPERATION_ABORTED) return HostCutShort;
    if (e) return HostDone(DosCodeOfError(e));
    HeldHigh = 0;
    got += at;
    if (got > 1 && Typed[got - 1] >= 0xD800 && Typed[got - 1] <= 0xDBFF) HeldHigh = Typed[--got];
    if (got >= 2 && Typed[got - 2] == L'\r' && Typed[got - 1] == L'\n') Typed[--got - 1] = L'\n';
    int n = got ? WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, Typed, static_cast<int>(got), buf,
                                      static_cast<int>(room), "?", nullptr) : 0;
    line.Len = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    line.Echoed = true;
    line.EchoControls = false;
    return HostDone();
}

// A pipe whose writer is gone has come to its end.
HostStatus HostReadBytes(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    DWORD k = 0;
    DWORD e = ReadCutShort(Win(h), buf, n, k);
    if (e == ERROR_OPERATION_ABORTED) return HostCutShort;
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return HostDone();
    if (e) return HostDone(DosCodeOfError(e));
    got = static_cast<std::uint16_t>(k);
    return HostDone();
}

void HostDropTypedAhead() {
    if (!IsConsole(Keyboard)) return;
    FlushConsoleInputBuffer(Keyboard);
    DropKeptInput(Keyboard);
    HeldHigh = 0;
}

void HostRestoreTerminal(bool) {
    if (HaveInputMode) SetConsoleMode(Keyboard, InputModeBefore);
}

#ifdef VURN_TEST_HOOKS
void HostResetConsole() {
    HaveInputMode = false;
    HeldHigh = 0;
}
#endif
