// platform/posix/HostConsole.cpp - POSIX code only, and no DOS rule: the screen and
// the keyboard on a terminal (termios, the window size, escape sequences that move
// the cursor and place cells, the cursor-position question and its answer), or on a
// plain descriptor. Every host error leaves as a DOS code.
#include "platform/HostConsole.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/DosProcess.hpp"
#include "platform/HostProcess.hpp"
#include "platform/posix/PosixSupport.hpp"

namespace {
constexpr int QueryTimeoutMs = 150;                // the wait for the cursor-position answer
constexpr int LateAnswerMs = 1500;                 // a read of the asked terminal before then awaits it first
constexpr int AnswerRestMs = 1000;                 // the rest of an answer begun is waited for that long

int ScreenOut = 2;        // the screen's descriptor
bool KeyboardTerminal;
bool Started;             // the keyboard side is started: the row may be asked for

// Where the cells being sent stand: the cursor's row, the column after the last glyph
// (0 unknown).
std::uint32_t AtRow, NextCol, CellsWidth;

// Terminal settings kept for the restore.
bool HaveKeyboardSettings;
termios KeyboardSettings;
int QueryFd = -1;
bool HaveQuerySettings;
termios QuerySettings;
// A terminal other than the keyboard being read now, and its settings before.
volatile std::sig_atomic_t ReadingOther;
int ReadingFd = -1;
termios ReadingSettings;

// The cursor answer. From the question until the answer has come (or is given up) the
// asked terminal has no echo and no line editing, so the answer is neither shown nor
// held in a half-typed line, and its suspend key is off, so that a ^Z typed then does
// not stop the job. A beginning of the answer is held in Answer until the rest comes
// or it cannot be the answer.
int AnswerFd = -1;
bool QueryMode;           // AnswerFd is in the query's settings
termios BeforeQuery;      // AnswerFd's settings before the question
bool AnswerPending;       // asked, and no answer taken yet
bool AnswerOwed;          // no answer came while it was awaited: a read of that terminal soon after waits for it
timespec AskedAt;
bool AnswerReady;         // an answer taken, not yet given to the screen (HostTakeAnswer)
std::uint32_t AnswerRow, AnswerCol;
bool DropTyped;           // a break is being taken: the keys typed meanwhile are dropped
char Answer[40];
std::uint32_t AnswerGot;
timespec PieceAt;         // when the beginning held in Answer came
// Keys typed on the asked terminal while the answer was awaited, in the order they
// came: given back to the terminal's input when the wait ends.
char Typed[4096];
std::uint32_t TypedLen;
thread_local bool TerminalStopsHeld;   // SIGTTOU blocked in this thread for the rest of the run
}

// ---- the screen ------------------------------------------------------------------

void HostChooseScreen(ScreenState& s) {
    // As ScreenFd(), each descriptor asked once.
    const bool errTerminal = isatty(2) == 1, outTerminal = !errTerminal && isatty(1) == 1;
    ScreenOut = outTerminal ? 1 : 2;
    s.Handle = ScreenOut;
    s.Terminal = errTerminal || outTerminal;
    // A terminal that cannot place text (TERM unset, empty or dumb) is sent the text alone.
    const char* term = std::getenv("TERM");
    s.Addressable = s.Terminal && term && *term && std::strcmp(term, "dumb") != 0;
    s.Utf8 = true;
    s.CursorFromHost = false;
    s.DrawsApart = false;
    s.Width = 80;
    s.Height = 25;
    s.Onlcr = false;
    if (!s.Terminal) return;
    winsize ws{};
    if (ioctl(ScreenOut, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        s.Width = ws.ws_col;
        s.Height = ws.ws_row;
    }
    termios t;
    if (tcgetattr(ScreenOut, &t) == 0) s.Onlcr = (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
}

void HostScreenGlyphs(std::uint16_t (&)[256]) {}   // a terminal takes UTF-8: code page 437 it is

// All of p, or cut short by a signal. A terminal that cannot take text at once while
// a break is under way (noWait) is given up: nobody reads it, and the stop must not
// wait on it.
HostStatus HostSend(HostHandle h, const char* p, std::uint32_t n, bool, bool noWait, std::uint32_t& sent) {
    int fd = static_cast<int>(h);
    sent = 0;
    while (n > 0) {
        std::uint32_t chunk = n;
        if (noWait) {
            if (PollWritable(fd) == 0) return HostDone(DosCodeOf(EIO, HostOp::Write));
            if (chunk > HostAtomicWrite) chunk = HostAtomicWrite;
        }
        ssize_t w = write(fd, p, chunk);
        if (w > 0) {
            p += w;
            n -= static_cast<std::uint32_t>(w);
            sent += static_cast<std::uint32_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) return HostCutShort;   // a break noted meanwhile: the caller looks
        if (w < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, 1000) > 0) continue;
        }
        return HostDone(DosCodeOf(w < 0 && errno != EAGAIN ? errno : EIO, HostOp::Write));
    }
    return HostDone();
}

// ESC [ v final at out + n; the new length (at most 13 bytes more).
static std::uint32_t Csi(char* out, std::uint32_t n, std::uint32_t v, char final) {
    out[n++] = '\033';
    out[n++] = '[';
    char digits[12];
    int d = 0;
    do digits[d++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (d > 0) out[n++] = digits[--d];
    out[n++] = final;
    return n;
}

std::uint32_t HostBackToColumn(std::uint32_t col, char* out) { return Csi(out, 0, col, 'G'); }

// Each cell is moved to relative to the real cursor, which is saved before and
// restored after.
std::uint32_t HostCellsBegin(std::uint32_t cursorRow, std::uint32_t width, char* out) {
    AtRow = cursorRow;
    NextCol = 0;
    CellsWidth = width;
    out[0] = '\033';
    out[1] = '7';
    return 2;
}

std::uint32_t HostDrawCell(std::uint32_t r, std::uint32_t c, std::uint16_t, char* out) {
    std::uint32_t n = 0;
    if (r < AtRow) { n = Csi(out, n, AtRow - r, 'A'); NextCol = 0; }
    if (r > AtRow) { n = Csi(out, n, r - AtRow, 'B'); NextCol = 0; }
    AtRow = r;
    if (c != NextCol) n = Csi(out, n, c, 'G');
    NextCol = c < CellsWidth ? c + 1 : 0;
    return n;
}

std::uint32_t HostCellsEnd(char* out) {
    out[0] = '\033';
    out[1] = '8';
    return 2;
}

bool HostBreakKeyEchoed() {
    termios t;
    if (tcgetattr(ScreenFd(), &t) != 0) return false;   // also when the screen is no terminal
    return (t.c_lflag & ISIG) && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
}

// ---- the cursor answer -----------------------------------------------------------

static void KeepTyped(char c) {
    if (TypedLen < sizeof Typed) Typed[TypedLen++] = c;
}

// The answer ESC [ row ; col R as collected; false when it is not one.
static bool ParseAnswer(std::uint32_t& row, std::uint32_t& col) {
    if (AnswerGot < 6 || Answer[1] != '[') return false;
    std::uint32_t a = 0, b = 0;
    bool semi = false;
    for (std::uint32_t k = 2; k + 1 < AnswerGot; ++k) {
        char c = Answer[k];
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

// Whether c carries the bytes held on as a beginning of ESC [ row ; col R, or of an
// answer in another form (ESC [ ? row ; col R, a number missing), taken but not used.
static bool GoesOn(char c) {
    if (AnswerGot == 0) return c == '\033';
    if (AnswerGot == 1) return c == '[';
    if (AnswerGot + 1 >= sizeof Answer) return false;
    if (c >= '0' && c <= '9') return true;
    if (AnswerGot == 2 && c == '?') return true;
    char last = Answer[AnswerGot - 1];
    bool semi = std::memchr(Answer, ';', AnswerGot) != nullptr;
    if (last < '0' || last > '9') return false;
    return c == 'R' || (c == ';' && !semi);
}

// The bytes held turned out not to be the answer: keys as typed.
static void GiveUpHeld() {
    for (std::uint32_t k = 0; k < AnswerGot; ++k) KeepTyped(Answer[k]);
    AnswerGot = 0;
}

// One byte from the asked terminal: while the answer is awaited a beginning of one is
// held and the whole answer taken, the first that reads as one placing the cursor; a
// second answer or one that cannot be read is taken too, never left as keys. Every
// other byte is a key, kept in the order it came.
static void SiftByte(char c) {
    if (!QueryMode) return KeepTyped(c);
    if (!GoesOn(c)) {
        GiveUpHeld();
        if (c != '\033') return KeepTyped(c);
    }
    if (AnswerGot == 0) NowInto(PieceAt);
    Answer[AnswerGot++] = c;
    if (c != 'R') return;
    std::uint32_t row, col;
    if (AnswerPending && ParseAnswer(row, col)) {
        AnswerRow = row;
        AnswerCol = col;
        AnswerReady = true;
        AnswerPending = false;
    }
    AnswerGot = 0;
}

// Reads AnswerFd until the answer is complete or, from untilMs after the question on,
// nothing more is there; a beginning of the answer is waited on for its rest a while,
// then given up as keys. A signal ends the wait: every signal that cuts a wait short
// here is a break (the others are ignored or left to their default).
static void AwaitAnswer(int untilMs) {
    while (AnswerPending) {
        std::int64_t left = untilMs - NsSince(AskedAt) / 1'000'000;
        if (AnswerGot > 0 && left < AnswerRestMs - NsSince(PieceAt) / 1'000'000)
            left = AnswerRestMs - NsSince(PieceAt) / 1'000'000;
        if (left < 0) left = 0;
        pollfd pf{AnswerFd, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) break;
        if (r <= 0) break;
        char c;
        ssize_t k = read(AnswerFd, &c, 1);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        SiftByte(c);
    }
    GiveUpHeld();
}

// The keys typed while the answer was awaited go back to the terminal's input, to be
// taken under the settings now in force as if typed now: the terminal's own line
// editing, echo and end-of-file key. The suspend key is not given back where it would
// stop the job (it was off while they were typed): it is dropped. Where the terminal
// takes no keys given back, they are dropped, like keys typed ahead of a break.
static void GiveBackTyped(const termios& now) {
    cc_t suspend = BeforeQuery.c_cc[VSUSP];
    bool suspends = (now.c_lflag & ISIG) && now.c_cc[VSUSP] != _POSIX_VDISABLE;
    for (std::uint32_t k = 0; k < TypedLen; ++k) {
        char c = Typed[k];
        if (suspends && suspend != _POSIX_VDISABLE && static_cast<cc_t>(c) == suspend) continue;
        if (ioctl(AnswerFd, TIOCSTI, &c) != 0) break;
    }
    TypedLen = 0;
}

// The wait for the answer is over: what came with or after it joins the keys typed,
// the terminal takes the settings next (those before the question, or a reader's) and
// the keys go back to it.
static void EndQueryMode(const termios& next) {
    if (!QueryMode) return;
    for (;;) {
        pollfd pf{AnswerFd, POLLIN, 0};
        if (poll(&pf, 1, 0) <= 0) break;
        char c;
        if (read(AnswerFd, &c, 1) != 1) break;
        SiftByte(c);
    }
    GiveUpHeld();
    QueryMode = false;
    SetTerminal(AnswerFd, next);
    if (DropTyped) TypedLen = 0;   // a break drops what was typed ahead
    GiveBackTyped(next);
}

// ---- the question, start and restore --------------------------------------------

// Keys typed ahead and waiting on fd (a line being typed counts only without line
// editing); also when that cannot be told.
static bool KeysWaiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

// The settings while the answer is awaited: no echo, no line editing, no suspend key.
static termios AwaitingSettings(const termios& before) {
    termios raw = before;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    return raw;
}

// The terminal answers ESC[6n with ESC[row;colR on its input. Keys typed ahead come
// before the answer there and could not be told from keys typed meanwhile: with any
// waiting the row is not asked for, and they stay where they are.
static bool StartQuestion(int fd) {
    if (tcgetpgrp(fd) != getpgrp()) return false;   // not the foreground job: do not ask
    termios saved;
    if (tcgetattr(fd, &saved) != 0 || KeysWaiting(fd)) return false;
    if (!HaveQuerySettings && fd != 0) {
        QueryFd = fd;
        QuerySettings = saved;
        HaveQuerySettings = true;
    }
    SetTerminal(fd, AwaitingSettings(saved));
    if (KeysWaiting(fd)) {   // a line was being typed
        SetTerminal(fd, saved);
        return false;
    }
    AnswerFd = fd;
    BeforeQuery = saved;
    QueryMode = AnswerPending = true;
    AnswerGot = 0;
    TypedLen = 0;
    NowInto(AskedAt);
    return true;
}

// The screen asks once, when a row is first needed: the answer comes on the terminal's
// input, the screen itself when it is open for reading, else the keyboard when that
// is the same terminal. The question is the screen's to send.
HostRow HostAskRow(std::uint32_t&, std::uint32_t&, const char*& question, std::uint32_t& n) {
    if (!Started) return HostRow::Unknown;
    int fd = -1;
    int flags = fcntl(ScreenOut, F_GETFL);
    if (KeyboardTerminal && SameTerminal(0, ScreenOut))
        fd = 0;
    else if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        fd = ScreenOut;
    if (fd < 0 || !StartQuestion(fd)) return HostRow::Unknown;
    question = "\033[6n";
    n = 4;
    return HostRow::Asked;
}

// The answer is awaited this short while and no longer: keys typed later are the
// shell's or the reader's, never read here (an answer later still is the terminal's).
void HostAwaitRow(bool breakTaken) {
    DropTyped = breakTaken;
    AwaitAnswer(QueryTimeoutMs);
    AnswerOwed = AnswerPending;
    EndQueryMode(BeforeQuery);
}

bool HostTakeAnswer(std::uint32_t& row, std::uint32_t& col) {
    if (!AnswerReady) return false;
    AnswerReady = false;
    row = AnswerRow;
    col = AnswerCol;
    return true;
}

HostHandle HostKeyboard(bool& terminal) {
    KeyboardTerminal = terminal = isatty(0) == 1;
    return 0;
}

// Safe in a signal handler: only tcsetattr and the signal mask.
static void RestoreSettings() {
    if (ReadingOther) SetTerminal(ReadingFd, ReadingSettings);
    if (HaveKeyboardSettings) SetTerminal(0, KeyboardSettings);
    if (HaveQuerySettings) SetTerminal(QueryFd, QuerySettings);
}

// The program's own abort puts the terminal back first, then ends as the signal
// itself would (the handler was reset to the default; the raised signal is taken as
// soon as the handler returns). SIGKILL cannot be caught; a fault in the program
// itself (SIGSEGV and its kin) is left to the default and the sanitizers.
static void EndOnAbort(int sig) {
    int e = errno;
    RestoreSettings();
    raise(sig);
    errno = e;
}

void HostStartKeyboard() {
    if (KeyboardTerminal && !HaveKeyboardSettings && tcgetattr(0, &KeyboardSettings) == 0)
        HaveKeyboardSettings = true;
    struct sigaction end{};
    end.sa_handler = EndOnAbort;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESETHAND;
    sigaction(SIGABRT, &end, nullptr);
    Started = true;
}

// From the stop on, nothing done to the terminal may stop the process: a background
// job (sent its break by kill) would stop at its first terminal call (SIGTTOU) and
// stay stopped, holding its files. Held back for the rest of the run.
static void NeverStopAtTheTerminal() {
    if (TerminalStopsHeld) return;
    TerminalStopsHeld = true;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, nullptr);
}

// Only the foreground job's keys are its own: a background job leaves the shell's.
void HostDropTypedAhead() {
    TypedLen = 0;
    NeverStopAtTheTerminal();
    if (isatty(0) == 1 && tcgetpgrp(0) == getpgrp()) tcflush(0, TCIFLUSH);
}

// The end: an answer that a read still awaits is waited for a while (a signal cuts
// that short), so that it is not left to the shell as typed input; then the settings
// go back.
void HostRestoreTerminal(bool breakTaken) {
    NeverStopAtTheTerminal();
    if (QueryMode) {
        DropTyped = breakTaken;
        AwaitAnswer(LateAnswerMs);
        EndQueryMode(BeforeQuery);
    }
    RestoreSettings();
}

// ---- reading -----------------------------------------------------------------------

// One read of a terminal as DOS console input: a line of the terminal's own line
// editing, ^Z typed as a byte while the suspend key is off. On the asked terminal
// while its answer is due, the answer is waited for first, and the keys typed
// meanwhile are given back to be read as typed now.
static HostStatus ReadLine(int fd, const termios& now, bool asked, char* buf, std::uint32_t room, LineRead& line) {
    termios reading = now;
    reading.c_cc[VSUSP] = _POSIX_VDISABLE;
    reading.c_lflag |= ICANON;
    if (fd != 0) {
        ReadingFd = fd;
        ReadingSettings = now;
        ReadingOther = 1;
    }
    // The wait for the answer over (the keys typed meanwhile given back under the
    // reading settings), the break that may have cut it short is looked at first: the
    // terminal as it was, the caller asks again.
    if (asked) {
        DropTyped = false;
        AwaitAnswer(LateAnswerMs);
        EndQueryMode(reading);
        SetTerminal(fd, now);
        ReadingOther = 0;
        return HostCutShort;
    }
    SetTerminal(fd, reading);
    ssize_t r = read(fd, buf, room);
    int e = errno;
    SetTerminal(fd, now);
    ReadingOther = 0;
    if (r < 0) return e == EINTR ? HostCutShort : HostDone(DosCodeOf(e, HostOp::Read));
    line.Len = static_cast<std::uint32_t>(r);
    line.Echoed = (now.c_lflag & ECHO) && SameTerminal(fd, ScreenOut);
    line.EchoControls = (now.c_lflag & ECHOCTL) != 0;
    return HostDone();
}

// A whole line or an end of input typed on fd under its own line editing, since the
// question was given up: those keys came before any late answer and are read as typed.
// Taken through the settings without line editing instead, the end-of-input key
// would come out as a NUL byte and the read would wait on.
static bool LinesTyped(int fd) {
    if (!(BeforeQuery.c_lflag & ICANON)) return false;
    pollfd pf{fd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0;
}

// The program reads the asked terminal while its answer may still come: the answer
// is awaited again first (a read soon after the question only), so that it is no key.
static bool AwaitOwedAnswer(int fd) {
    if (!AnswerOwed || !SameTerminal(fd, AnswerFd)) return false;
    AnswerOwed = false;
    if (NsSince(AskedAt) / 1'000'000 >= LateAnswerMs) return false;
    if (LinesTyped(AnswerFd)) return false;
    SetTerminal(AnswerFd, AwaitingSettings(BeforeQuery));
    QueryMode = AnswerPending = true;
    AnswerGot = 0;
    TypedLen = 0;
    return true;
}

HostStatus HostReadLine(HostHandle h, char* buf, std::uint32_t room, LineRead& line) {
    int fd = static_cast<int>(h);
    bool asked = AwaitOwedAnswer(fd);
    termios now;
    line.Line = asked || tcgetattr(fd, &now) == 0;
    if (!line.Line) return HostDone();
    if (asked) now = BeforeQuery;
    return ReadLine(fd, now, asked, buf, room, line);
}

HostStatus HostReadBytes(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got) {
    ssize_t r = read(static_cast<int>(h), buf, n);
    if (r >= 0) {
        got = static_cast<std::uint16_t>(r);
        return HostDone();
    }
    return errno == EINTR ? HostCutShort : HostDone(DosCodeOf(errno, HostOp::Read));
}

#ifdef VURN_TEST_HOOKS
void HostResetConsole() {
    Started = false;
    TerminalStopsHeld = false;
    HaveKeyboardSettings = HaveQuerySettings = false;
    QueryFd = -1;
    AnswerFd = -1;
    QueryMode = AnswerPending = AnswerOwed = AnswerReady = DropTyped = false;
    AnswerGot = TypedLen = 0;
    ReadingOther = 0;
}
#endif
