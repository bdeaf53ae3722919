// platform/Crt.cpp - the console unit on the host: the screen is a terminal (text
// shown as code page 437 glyphs, the cursor tracked through what is written, direct
// writes sent as single cells) or a plain byte sink; the keyboard reads like DOS
// console input; a millisecond wait that a break cuts short.
#include "platform/Crt.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Dos.hpp"

namespace {
constexpr std::uint32_t MaxCells = 256u * 256u;   // the shadow of the largest screen kept
constexpr std::int64_t FlushIntervalNs = 30'000'000;  // direct writes shown at most this often
constexpr unsigned FlushCheckEvery = 256;          // PutStringAt calls between clock checks
constexpr int QueryTimeoutMs = 150;                // wait for the cursor-position answer
constexpr int WaitSliceMs = 10;
constexpr std::uint32_t AtomicWrite = 4096;       // PIPE_BUF: fits where poll saw room

// Code page 437 glyphs of the control bytes 00h-1Fh (00h shows as a blank).
constexpr std::uint16_t LowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr std::uint16_t DeleteGlyph = 0x2302;
// Code page 437 glyphs of the bytes 80h-FFh.
constexpr std::uint16_t HighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The screen.
bool Chosen;
int ScreenFd = 2;
bool Terminal;            // the screen is a terminal
bool Onlcr;               // the terminal turns LF into CR LF
bool Broken;              // the screen failed: text is lost from then on
std::uint32_t Width = 80, Height = 25;
std::uint32_t Row = 25;   // tracked cursor, row from 1
std::uint32_t Col;        // column from 0
bool PendingWrap;         // a glyph stands in the last column; the next one wraps
bool Asked;               // the cursor row was asked for

// Terminal settings kept for the restore.
bool KeyboardTerminal;
bool HaveKeyboardSettings;
termios KeyboardSettings;
int QueryFd = -1;
bool HaveQuerySettings;
termios QuerySettings;

// The shadow of video memory and the cells not yet sent to the terminal.
CrtCell Cells[MaxCells];
bool Dirty[MaxCells];
std::uint32_t DirtyList[MaxCells];
std::uint32_t DirtyCount;
unsigned PutCalls;
timespec LastFlush;

// Terminal output being built; the start of a UTF-8 sequence cut by the end of a write.
char Out[16384];
std::uint32_t OutLen;
std::uint8_t Carry[4];
std::uint32_t CarryLen;

// The rest of a typed line not yet taken by CrtRead.
char Kbd[4100];
std::uint32_t KbdPos, KbdEnd;

#ifdef VURN_TEST_HOOKS
std::uint16_t Waits[4096];
unsigned WaitCount;
bool Capturing;
char Captured[1u << 20];
std::uint32_t CapturedLen;
#endif
}

static bool Capture() {
#ifdef VURN_TEST_HOOKS
    return Capturing;
#else
    return false;
#endif
}

// ---- the screen device -----------------------------------------------------------

// A screen that cannot take text at once while a break is under way is given up:
// nobody reads it, and the stop must not wait on it.
static bool ScreenStalled() {
    pollfd pf{ScreenFd, POLLOUT, 0};
    int r;
    do r = poll(&pf, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

static void SendAll(const char* p, std::uint32_t n) {
    if (Broken) return;
    while (n > 0) {
        std::uint32_t chunk = n;
        if (DosBreakUnderWay()) {
            if (ScreenStalled()) { Broken = true; return; }
            if (chunk > AtomicWrite) chunk = AtomicWrite;
        }
        ssize_t w = write(ScreenFd, p, chunk);
        if (w > 0) { p += w; n -= static_cast<std::uint32_t>(w); continue; }
        if (w < 0 && errno == EINTR) continue;   // a break noted meanwhile is looked at above
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{ScreenFd, POLLOUT, 0};
            if (poll(&pf, 1, 1000) > 0) continue;
        }
        Broken = true;   // a closed or failed screen loses what is written to it
        return;
    }
}

static void FlushOut() {
    if (OutLen == 0) return;
    if (!Capture()) SendAll(Out, OutLen);
    OutLen = 0;
}

static void Emit(const char* p, std::uint32_t n) {
    while (n > 0) {
        if (OutLen == sizeof Out) FlushOut();
        std::uint32_t k = sizeof Out - OutLen;
        if (k > n) k = n;
        std::memcpy(Out + OutLen, p, k);
        OutLen += k;
        p += k;
        n -= k;
    }
}

static void EmitNumber(std::uint32_t v) {
    char digits[12];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (n > 0) Emit(&digits[--n], 1);
}

static void EmitCsi(std::uint32_t v, char final) {
    Emit("\033[", 2);
    EmitNumber(v);
    Emit(&final, 1);
}

static void EmitCodePoint(std::uint32_t cp) {
    char b[3];
    if (cp < 0x80) { b[0] = static_cast<char>(cp); Emit(b, 1); return; }
    if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        Emit(b, 2);
        return;
    }
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    Emit(b, 3);
}

// A byte as one visible character: printable ASCII itself, anything else its glyph.
static void EmitGlyph(std::uint8_t b) {
    if (b >= 0x20 && b < 0x7F) { char c = static_cast<char>(b); Emit(&c, 1); return; }
    if (b < 0x20) EmitCodePoint(LowGlyphs[b]);
    else if (b == 0x7F) EmitCodePoint(DeleteGlyph);
    else EmitCodePoint(HighGlyphs[b - 0x80]);
}

static void NowInto(timespec& t) { clock_gettime(CLOCK_MONOTONIC, &t); }

static std::int64_t NsSince(const timespec& t) {
    timespec now;
    NowInto(now);
    return (static_cast<std::int64_t>(now.tv_sec) - t.tv_sec) * 1'000'000'000 + (now.tv_nsec - t.tv_nsec);
}

// Terminal settings may be changed from the background too (SIGTTOU held back).
static void SetTerminal(int fd, const termios& t) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    tcsetattr(fd, TCSANOW, &t);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

static void ClearShadow() {
    std::memset(Cells, 0, sizeof Cells);
    for (std::uint32_t k = 0; k < DirtyCount; ++k) Dirty[DirtyList[k]] = false;
    DirtyCount = 0;
}

static void Choose() {
    if (Chosen) return;
    Chosen = true;
    if (isatty(2) == 1) ScreenFd = 2;
    else if (isatty(1) == 1) ScreenFd = 1;
    else ScreenFd = 2;
    Terminal = isatty(ScreenFd) == 1;
    Width = 80;
    Height = 25;
    Onlcr = false;
    if (Terminal) {
        winsize ws{};
        if (ioctl(ScreenFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            Width = ws.ws_col;
            Height = ws.ws_row;
        }
        termios t;
        if (tcgetattr(ScreenFd, &t) == 0) Onlcr = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
    }
    Row = Height;
    Col = 0;
    PendingWrap = false;
    KeyboardTerminal = isatty(0) == 1;
    NowInto(LastFlush);
}

// ---- cursor tracking ---------------------------------------------------------------

static void ScrollShadow() {
    std::uint64_t cells = static_cast<std::uint64_t>(Width) * Height;
    if (cells > MaxCells) cells = MaxCells;
    if (cells <= Width) { std::memset(Cells, 0, cells * sizeof(CrtCell)); return; }
    std::memmove(Cells, Cells + Width, (cells - Width) * sizeof(CrtCell));
    std::memset(Cells + (cells - Width), 0, Width * sizeof(CrtCell));
}

static void LineFeed() {
    if (Row < Height) ++Row;
    else ScrollShadow();
}

static void AdvanceColumn() {
    if (PendingWrap) {
        PendingWrap = false;
        Col = 0;
        LineFeed();
    }
    if (Col + 1 >= Width) { Col = Width - 1; PendingWrap = true; }
    else ++Col;
}

static void TrackCarriageReturn() { Col = 0; PendingWrap = false; }

static void TrackLineFeed() {
    LineFeed();
    if (Onlcr) TrackCarriageReturn();
}

// Backspace, never past the left edge. It is sent as an absolute column, which every
// terminal places alike, also after a glyph in the last column.
static void DoBackspace(bool send) {
    if (PendingWrap) {
        PendingWrap = false;
        Col = Width >= 2 ? Width - 2 : 0;
        if (send) EmitCsi(Col + 1, 'G');
        return;
    }
    if (Col == 0) return;
    --Col;
    if (send) Emit("\b", 1);
}

// DOS tracking of raw bytes on a screen that is not a terminal.
static void TrackRaw(const char* p, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
        switch (p[k]) {
        case '\r': TrackCarriageReturn(); break;
        case '\n': TrackLineFeed(); break;
        case '\b': DoBackspace(false); break;
        case '\a': break;
        default: AdvanceColumn();
        }
    }
}

// ---- direct writes ---------------------------------------------------------------

// The cells written since the last flush, each moved to relative to the real cursor,
// which is saved before and restored after.
static void FlushCells() {
    if (DirtyCount == 0) return;
    if (!Terminal || Capture()) {
        ClearShadow();
        return;
    }
    Emit("\0337", 2);
    std::uint32_t atRow = Row;
    std::uint32_t nextCol = 0;   // column (from 1) the cursor stands at after a glyph; 0 unknown
    for (std::uint32_t k = 0; k < DirtyCount; ++k) {
        std::uint32_t i = DirtyList[k];
        Dirty[i] = false;
        std::uint32_t r = i / Width + 1, c = i % Width + 1;
        if (r < atRow) { EmitCsi(atRow - r, 'A'); nextCol = 0; }
        if (r > atRow) { EmitCsi(r - atRow, 'B'); nextCol = 0; }
        atRow = r;
        if (c != nextCol) EmitCsi(c, 'G');
        EmitGlyph(static_cast<std::uint8_t>(Cells[i].Ch));
        nextCol = c < Width ? c + 1 : 0;
    }
    DirtyCount = 0;
    Emit("\0338", 2);
    NowInto(LastFlush);
}

void CrtPutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                    std::uint8_t attribute) {
    Choose();
    std::int64_t cells = static_cast<std::int64_t>(Width) * Height;
    if (cells > MaxCells) cells = MaxCells;
    std::int64_t first = (static_cast<std::int64_t>(row) - 1) * Width + (static_cast<std::int64_t>(column) - 1);
    for (std::uint8_t k = 0; k < text.Len; ++k) {
        std::int64_t i = first + k;
        if (i < 0 || i >= cells) continue;   // outside the screen
        CrtCell& cell = Cells[i];
        cell.Ch = text.Text[k];
        cell.Attr = attribute;
        cell.Written = true;
        if (Terminal && !Dirty[i]) {
            Dirty[i] = true;
            DirtyList[DirtyCount++] = static_cast<std::uint32_t>(i);
        }
    }
    if (DirtyCount != 0 && ++PutCalls % FlushCheckEvery == 0 && NsSince(LastFlush) >= FlushIntervalNs) {
        FlushCells();
        FlushOut();
    }
}

// ---- console text ------------------------------------------------------------------

// Length of the UTF-8 sequence at p (n bytes available): the sequence length when it
// is complete and valid, 0 when it is invalid, -1 when it is a valid start cut short.
static int Utf8Length(const std::uint8_t* p, std::uint32_t n) {
    std::uint8_t b = p[0];
    int len;
    std::uint8_t lo = 0x80, hi = 0xBF;   // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else return 0;
    for (int k = 1; k < len; ++k) {
        if (static_cast<std::uint32_t>(k) >= n) return -1;
        std::uint8_t c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    // C1 control code points (U+0080 to U+009F) are shown as the glyphs of their bytes.
    if (b == 0xC2 && p[1] <= 0x9F) return 0;
    return len;
}

// Translates text for the terminal and tracks the cursor; a UTF-8 start cut by the
// end of the text is kept for the next write unless final.
static void Translate(const std::uint8_t* p, std::uint32_t n, bool final) {
    std::uint32_t k = 0;
    while (k < n) {
        std::uint8_t b = p[k];
        if (b == '\r') { Emit("\r", 1); TrackCarriageReturn(); ++k; continue; }
        if (b == '\n') { Emit("\n", 1); TrackLineFeed(); ++k; continue; }
        if (b == '\b') { DoBackspace(true); ++k; continue; }
        if (b == '\a') { Emit("\a", 1); ++k; continue; }
        if (b < 0x80) {
            AdvanceColumn();
            EmitGlyph(b);
            ++k;
            continue;
        }
        int len = Utf8Length(p + k, n - k);
        if (len < 0 && !final) {
            CarryLen = n - k;
            std::memcpy(Carry, p + k, CarryLen);
            return;
        }
        AdvanceColumn();
        if (len > 0) {
            Emit(reinterpret_cast<const char*>(p + k), static_cast<std::uint32_t>(len));
            k += static_cast<std::uint32_t>(len);
        } else {
            EmitGlyph(b);
            ++k;
        }
    }
}

// A sequence cut by the end of the last write is completed from the start of this one;
// bytes that do not complete it show as glyphs.
static void TranslateWithCarry(const std::uint8_t* p, std::uint32_t n, bool final) {
    while (CarryLen > 0) {
        std::uint8_t seq[4];
        std::uint32_t have = CarryLen, take = 0;
        std::memcpy(seq, Carry, have);
        int len;
        for (;;) {
            len = Utf8Length(seq, have);
            if (len != -1 || take == n || have == 4) break;
            seq[have++] = p[take++];
        }
        if (len < 0 && !final) {   // still cut short: all of p is in the carry
            std::memcpy(Carry, seq, have);
            CarryLen = have;
            return;
        }
        AdvanceColumn();
        if (len > 0) {
            Emit(reinterpret_cast<const char*>(seq), have);
            CarryLen = 0;
            p += take;
            n -= take;
        } else {
            EmitGlyph(Carry[0]);
            std::memmove(Carry, Carry + 1, CarryLen - 1);
            --CarryLen;
        }
    }
    Translate(p, n, final);
}

void CrtWrite(const char* text, std::uint32_t n) {
    Choose();
#ifdef VURN_TEST_HOOKS
    if (Capturing) {
        std::uint32_t room = sizeof Captured - CapturedLen;
        std::uint32_t k = n < room ? n : room;
        std::memcpy(Captured + CapturedLen, text, k);
        CapturedLen += k;
        FlushCells();
        TrackRaw(text, n);
        DosCheckBreak();
        return;
    }
#endif
    if (!Terminal) {
        FlushCells();
        SendAll(text, n);
        TrackRaw(text, n);
    } else {
        FlushCells();
        TranslateWithCarry(reinterpret_cast<const std::uint8_t*>(text), n, false);
        FlushOut();
    }
    DosCheckBreak();
}

// ---- start and restore -------------------------------------------------------------

// A key typed before the cursor answer came is kept for CrtRead when it was typed
// on the keyboard.
static void KeepTypedAhead(int fd, char c) {
    if (fd != 0 || KbdEnd + 2 > sizeof Kbd) return;
    if (c == '\n') Kbd[KbdEnd++] = '\r';
    Kbd[KbdEnd++] = c;
}

// The terminal answers ESC[6n with ESC[row;colR on its input.
static bool AskCursor(int fd, std::uint32_t& row, std::uint32_t& col) {
    if (tcgetpgrp(fd) != getpgrp()) return false;   // not the foreground job: do not ask
    termios saved;
    if (tcgetattr(fd, &saved) != 0) return false;
    if (!HaveQuerySettings && fd != 0) {
        QueryFd = fd;
        QuerySettings = saved;
        HaveQuerySettings = true;
    }
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    SetTerminal(fd, raw);
    SendAll("\033[6n", 4);
    char answer[40];
    std::uint32_t got = 0;
    bool done = false;
    timespec start;
    NowInto(start);
    while (!done && got < sizeof answer) {
        std::int64_t left = QueryTimeoutMs - NsSince(start) / 1'000'000;
        if (left <= 0) break;
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t k = read(fd, answer + got, 1);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        if (got == 0 && answer[0] != '\033') {
            KeepTypedAhead(fd, answer[0]);   // typed before the answer: still input
            continue;
        }
        ++got;
        if (answer[got - 1] == 'R') done = true;
    }
    SetTerminal(fd, saved);
    if (!done || got < 6 || answer[1] != '[') return false;
    std::uint32_t a = 0, b = 0, k = 2;
    bool semi = false;
    for (; k + 1 < got; ++k) {
        char c = answer[k];
        if (c == ';' && !semi) { semi = true; continue; }
        if (c < '0' || c > '9') return false;
        (semi ? b : a) = (semi ? b : a) * 10 + static_cast<std::uint32_t>(c - '0');
        if (a > 100000 || b > 100000) return false;
    }
    if (!semi || a == 0 || b == 0) return false;
    row = a;
    col = b;
    return true;
}

void CrtInit() {
    Choose();
    if (KeyboardTerminal && !HaveKeyboardSettings && tcgetattr(0, &KeyboardSettings) == 0)
        HaveKeyboardSettings = true;
    if (Asked || !Terminal) return;
    Asked = true;
    // The answer comes on the terminal's input: the screen itself when it is open for
    // reading, else the keyboard when that is the same terminal.
    int fd = -1;
    struct stat screen, keyboard;
    int flags = fcntl(ScreenFd, F_GETFL);
    if (KeyboardTerminal && fstat(0, &keyboard) == 0 && fstat(ScreenFd, &screen) == 0 &&
        keyboard.st_rdev == screen.st_rdev)
        fd = 0;
    else if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        fd = ScreenFd;
    std::uint32_t r, c;
    if (fd >= 0 && AskCursor(fd, r, c)) {
        Row = r > Height ? Height : r;
        Col = c > Width ? Width - 1 : c - 1;
    }
}

void CrtRestore() {
    if (!Chosen) return;
    if (Terminal && !Capture()) {
        if (CarryLen) {
            std::uint8_t rest[4];
            std::uint32_t n = CarryLen;
            std::memcpy(rest, Carry, n);
            CarryLen = 0;
            Translate(rest, n, true);
        }
        FlushCells();
        FlushOut();
    }
    if (HaveKeyboardSettings) SetTerminal(0, KeyboardSettings);
    if (HaveQuerySettings) SetTerminal(QueryFd, QuerySettings);
}

bool CrtIsTerminal() {
    Choose();
    return Terminal;
}

std::uint8_t CrtCursorRow() {
    Choose();
    return static_cast<std::uint8_t>(Row > 255 ? 255 : Row);
}

std::uint8_t CrtTextAttribute() { return 0x07; }

// ---- keyboard ------------------------------------------------------------------------

static std::uint16_t ReadCode(int e) {
    switch (e) {
    case EBADF: return DosInvalidHandle;
    case EIO: return DosReadFault;
    case EISDIR: case EACCES: return DosAccessDenied;
    default: return DosGeneralFailure;
    }
}

static void ShowPendingScreen() {
    if (!Terminal || Capture()) return;
    FlushCells();
    FlushOut();
}

// The echo of a typed line moved the cursor: the text, then the line end.
static void TrackEcho(const char* p, std::uint32_t n, bool echoControls) {
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint8_t b = static_cast<std::uint8_t>(p[k]);
        if (b == '\r' || b == '\n') continue;
        if ((b & 0xC0) == 0x80) continue;   // UTF-8 continuation: no column of its own
        AdvanceColumn();
        if (b < 0x20 && echoControls) AdvanceColumn();   // shown as ^X
    }
}

std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    Choose();
    DosCheckBreak();
    ShowPendingScreen();
    if (KbdPos == KbdEnd) {
        KbdPos = KbdEnd = 0;
        termios now;
        bool terminal = KeyboardTerminal && tcgetattr(0, &now) == 0;
        if (!terminal) {
            for (;;) {
                ssize_t r = read(0, buf, n);
                if (r >= 0) { got = static_cast<std::uint16_t>(r); return 0; }
                if (errno != EINTR) return ReadCode(errno);
                DosCheckBreak();
            }
        }
        // One line of the terminal's own line editing; ^Z is typed as a byte while
        // the suspend key is off.
        termios reading = now;
        reading.c_cc[VSUSP] = _POSIX_VDISABLE;
        reading.c_lflag |= ICANON;
        SetTerminal(0, reading);
        ssize_t r;
        for (;;) {
            r = read(0, Kbd, sizeof Kbd - 2);
            if (r >= 0 || errno != EINTR) break;
            if (DosBreakPending()) {
                SetTerminal(0, now);
                DosCheckBreak();
                SetTerminal(0, reading);
            }
        }
        int e = errno;
        SetTerminal(0, now);
        if (r < 0) return ReadCode(e);
        if (r == 0) return 0;   // the terminal's end-of-file key
        std::uint32_t len = static_cast<std::uint32_t>(r);
        bool lineEnd = Kbd[len - 1] == '\n';
        if (lineEnd) {
            Kbd[len - 1] = '\r';
            Kbd[len++] = '\n';
        }
        if (now.c_lflag & ECHO) {
            TrackEcho(Kbd, len, (now.c_lflag & ECHOCTL) != 0);
            if (lineEnd) { TrackCarriageReturn(); LineFeed(); }
        }
        KbdEnd = len;
    }
    std::uint32_t k = KbdEnd - KbdPos;
    if (k > n) k = n;
    std::memcpy(buf, Kbd + KbdPos, k);
    KbdPos += k;
    got = static_cast<std::uint16_t>(k);
    return 0;
}

void CrtFlushKeyboard() {
    KbdPos = KbdEnd = 0;
    if (isatty(0) == 1) tcflush(0, TCIFLUSH);
}

// ---- wait ------------------------------------------------------------------------

void CrtWaitMs(std::uint16_t ms) {
    Choose();
#ifdef VURN_TEST_HOOKS
    if (WaitCount < sizeof Waits / sizeof Waits[0]) Waits[WaitCount++] = ms;
#endif
    ShowPendingScreen();
    timespec start;
    NowInto(start);
    for (;;) {
        if (DosBreakPending()) {
            DosCheckBreak();
            return;
        }
        std::int64_t left = static_cast<std::int64_t>(ms) * 1'000'000 - NsSince(start);
        if (left <= 0) return;
        std::int64_t slice = left < WaitSliceMs * 1'000'000LL ? left : WaitSliceMs * 1'000'000LL;
        timespec t{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
        nanosleep(&t, nullptr);   // a signal cuts the slice short; the loop looks again
    }
}

#ifdef VURN_TEST_HOOKS
void TestCrtSetScreen(std::uint16_t width, std::uint16_t height, std::uint8_t cursorRow) {
    Choose();
    Width = width ? width : 1;
    Height = height ? height : 1;
    Row = cursorRow ? cursorRow : 1;
    if (Row > Height) Row = Height;
    Col = 0;
    PendingWrap = false;
    ClearShadow();
}

const CrtCell* TestCrtCells(std::uint16_t& width, std::uint16_t& height) {
    Choose();
    width = static_cast<std::uint16_t>(Width);
    height = static_cast<std::uint16_t>(Height);
    return Cells;
}

const std::uint16_t* TestCrtWaits(unsigned& count) {
    count = WaitCount;
    return Waits;
}

void TestCrtCaptureOutput(bool on) {
    Capturing = on;
    if (on) CapturedLen = 0;
}

const char* TestCrtOutput(std::uint32_t& n) {
    n = CapturedLen;
    return Captured;
}

std::uint8_t TestCrtCursorColumn() {
    Choose();
    return static_cast<std::uint8_t>(Col + 1 > 255 ? 255 : Col + 1);
}

void TestCrtReset() {
    Chosen = false;
    Broken = false;
    HaveKeyboardSettings = HaveQuerySettings = false;
    QueryFd = -1;
    OutLen = CarryLen = 0;
    KbdPos = KbdEnd = 0;
    WaitCount = 0;
    Capturing = false;
    CapturedLen = 0;
    PutCalls = 0;
    ClearShadow();
    Asked = false;
}
#endif
