// platform/CrtKeyboard.cpp - the terminal's input side of the console unit: the
// cursor row asked for when it is first needed, keyboard input read like DOS console
// input, and the terminal settings put back at every end.
#include "platform/CrtKeyboard.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CrtScreen.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostSupport.hpp"
#include "platform/posix/PosixSupport.hpp"

namespace {
constexpr int QueryTimeoutMs = 150;                // wait for the cursor-position answer
constexpr int LateAnswerMs = 1500;                 // a later answer is still taken until then
constexpr int AnswerRestMs = 1000;                 // the rest of an answer begun is waited for that long

bool Chosen;

// Terminal settings kept for the restore.
bool KeyboardTerminal;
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
timespec AskedAt;
char Answer[40];
std::uint32_t AnswerGot;
timespec PieceAt;         // when the beginning held in Answer came
// Keys typed on the asked terminal while the answer was awaited, in the order they
// came: given back to the terminal's input when the wait ends.
char Typed[4096];
std::uint32_t TypedLen;

// The rest of a typed line not yet taken by CrtRead.
char Kbd[4100];
std::uint32_t KbdPos, KbdEnd;
}

static void DropTypedAhead() {
    KbdPos = KbdEnd = 0;
    TypedLen = 0;
}

// Safe in a signal handler: only tcsetattr and the signal mask.
static void RestoreSettings() {
    if (ReadingOther) SetTerminal(ReadingFd, ReadingSettings);
    if (HaveKeyboardSettings) SetTerminal(0, KeyboardSettings);
    if (HaveQuerySettings) SetTerminal(QueryFd, QuerySettings);
}

static void FinishTerminal();

// From its first use on a taken break drops the typed line, and the end puts the
// terminal settings back.
static void JoinProcessSteps() {
    HostSteps.DropTypedAhead = DropTypedAhead;
    HostSteps.RestoreTerminal = FinishTerminal;
    HostSteps.SettingsBack = RestoreSettings;
}

static const ScreenState& Choose() {
    const ScreenState& screen = ChooseScreen();
    if (!Chosen) {
        Chosen = true;
        KeyboardTerminal = isatty(0) == 1;
        JoinProcessSteps();
    }
    return screen;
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

// Whether c carries the bytes held on as a beginning of ESC [ row ; col R.
static bool GoesOn(char c) {
    if (AnswerGot == 0) return c == '\033';
    if (AnswerGot == 1) return c == '[';
    if (AnswerGot + 1 >= sizeof Answer) return false;
    if (c >= '0' && c <= '9') return true;
    char last = Answer[AnswerGot - 1];
    bool semi = std::memchr(Answer, ';', AnswerGot) != nullptr;
    if (last < '0' || last > '9') return false;
    return c == ';' ? !semi : c == 'R' && semi;
}

// The bytes held turned out not to be the answer: keys as typed.
static void GiveUpHeld() {
    for (std::uint32_t k = 0; k < AnswerGot; ++k) KeepTyped(Answer[k]);
    AnswerGot = 0;
}

// One byte from the asked terminal: while the answer is due a beginning of it is held
// and the whole answer taken (placing the cursor); every other byte is a key, kept in
// the order it came.
static void SiftByte(char c) {
    if (!AnswerPending) return KeepTyped(c);
    if (!GoesOn(c)) {
        GiveUpHeld();
        if (c != '\033') return KeepTyped(c);
    }
    if (AnswerGot == 0) NowInto(PieceAt);
    Answer[AnswerGot++] = c;
    if (c != 'R') return;
    AnswerPending = false;
    std::uint32_t row, col;
    if (ParseAnswer(row, col)) PlaceCursor(row, col);
    AnswerGot = 0;
}

// Reads AnswerFd until the answer is complete or, from untilMs after the question on,
// nothing more is there; a beginning of the answer is waited on for its rest a while,
// then given up as keys. A signal ends the wait when signalEnds, a break always.
static void AwaitAnswer(int untilMs, bool signalEnds) {
    while (AnswerPending) {
        std::int64_t left = untilMs - NsSince(AskedAt) / 1'000'000;
        if (AnswerGot > 0 && left < AnswerRestMs - NsSince(PieceAt) / 1'000'000)
            left = AnswerRestMs - NsSince(PieceAt) / 1'000'000;
        if (left < 0) left = 0;
        pollfd pf{AnswerFd, POLLIN, 0};
        int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            if (signalEnds || DosBreakPending()) break;
            continue;
        }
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
    if (BreakBeingTaken()) TypedLen = 0;   // a break drops what was typed ahead
    GiveBackTyped(next);
}

// ---- the question, start and restore --------------------------------------------

// Keys typed ahead and waiting on fd (a line being typed counts only without line
// editing); also when that cannot be told.
static bool KeysWaiting(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

// The terminal answers ESC[6n with ESC[row;colR on its input. Keys typed ahead come
// before the answer there and could not be told from keys typed meanwhile: with any
// waiting the row is not asked for, and they stay where they are.
static void AskCursor(int fd) {
    if (tcgetpgrp(fd) != getpgrp()) return;   // not the foreground job: do not ask
    termios saved;
    if (tcgetattr(fd, &saved) != 0 || KeysWaiting(fd)) return;
    if (!HaveQuerySettings && fd != 0) {
        QueryFd = fd;
        QuerySettings = saved;
        HaveQuerySettings = true;
    }
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    SetTerminal(fd, raw);
    if (KeysWaiting(fd)) {   // a line was being typed
        SetTerminal(fd, saved);
        return;
    }
    AnswerFd = fd;
    BeforeQuery = saved;
    QueryMode = AnswerPending = true;
    AnswerGot = 0;
    TypedLen = 0;
    MarkCursorQuery();
    NowInto(AskedAt);
    SendToScreen("\033[6n", 4);
    AwaitAnswer(QueryTimeoutMs, false);
    if (!AnswerPending) EndQueryMode(BeforeQuery);
}

// The screen asks once, when a row is first needed: the answer comes on the terminal's
// input, the screen itself when it is open for reading, else the keyboard when that
// is the same terminal.
static void AskRow() {
    const ScreenState& shown = Choose();
    int fd = -1;
    int flags = fcntl(shown.Fd, F_GETFL);
    if (KeyboardTerminal && SameTerminal(0, shown.Fd))
        fd = 0;
    else if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        fd = shown.Fd;
    if (fd >= 0) AskCursor(fd);
}

void CrtInit() {
    Choose();
    if (KeyboardTerminal && !HaveKeyboardSettings && tcgetattr(0, &KeyboardSettings) == 0)
        HaveKeyboardSettings = true;
    SetRowAsker(AskRow);
}

// The end: an answer still due is waited for a while (a signal cuts that short), so
// that it is not left to the shell as typed input; then the settings go back.
static void FinishTerminal() {
    if (QueryMode) {
        AwaitAnswer(LateAnswerMs, true);
        EndQueryMode(BeforeQuery);
    }
    RestoreSettings();
}

void CrtRestore() {
    FinishScreen();
    FinishTerminal();
}

// One read of a terminal as DOS console input: a line of the terminal's own line
// editing, ^Z typed as a byte while the suspend key is off. On the asked terminal
// while its answer is due, the answer is waited for first, and the keys typed
// meanwhile are given back to be read as typed now.
static std::uint16_t ReadLine(int fd, const termios& now, bool other, bool asked) {
    termios reading = now;
    reading.c_cc[VSUSP] = _POSIX_VDISABLE;
    reading.c_lflag |= ICANON;
    if (other) {
        ReadingFd = fd;
        ReadingSettings = now;
        ReadingOther = 1;
    }
    if (asked) {
        AwaitAnswer(LateAnswerMs, false);
        EndQueryMode(reading);
        DosCheckBreak();
    }
    SetTerminal(fd, reading);
    ssize_t r;
    for (;;) {
        r = read(fd, Kbd, sizeof Kbd - 2);
        if (r >= 0 || errno != EINTR) break;
        if (DosBreakPending()) {
            SetTerminal(fd, now);
            DosCheckBreak();
            SetTerminal(fd, reading);
        }
    }
    int e = errno;
    SetTerminal(fd, now);
    ReadingOther = 0;
    if (r < 0) return DosCodeOf(e, HostOp::Read);
    if (r == 0) return 0;   // the terminal's end-of-file key
    std::uint32_t len = static_cast<std::uint32_t>(r);
    bool lineEnd = Kbd[len - 1] == '\n';
    if (lineEnd) {
        Kbd[len - 1] = '\r';
        Kbd[len++] = '\n';
    }
    if ((now.c_lflag & ECHO) && SameTerminal(fd, ChooseScreen().Fd))
        TrackEcho(Kbd, len, (now.c_lflag & ECHOCTL) != 0, lineEnd);
    KbdEnd = len;
    return 0;
}

static std::uint16_t ReadConsoleInput(int fd, bool terminal, char* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    Choose();
    DosCheckBreak();
    ShowPendingScreen();
    if (KbdPos == KbdEnd) {
        KbdPos = KbdEnd = 0;
        bool asked = terminal && QueryMode && SameTerminal(fd, AnswerFd);
        termios now;
        bool line = asked || (terminal && tcgetattr(fd, &now) == 0);
        if (line) {
            if (asked) now = BeforeQuery;
            if (std::uint16_t code = ReadLine(fd, now, fd != 0, asked)) return code;
        }
        while (!line) {   // not a terminal
            ssize_t r = read(fd, buf, n);
            if (r >= 0) { got = static_cast<std::uint16_t>(r); return 0; }
            if (errno != EINTR) return DosCodeOf(errno, HostOp::Read);
            DosCheckBreak();
        }
    }
    std::uint32_t k = KbdEnd - KbdPos;
    if (k > n) k = n;
    std::memcpy(buf, Kbd + KbdPos, k);
    KbdPos += k;
    got = static_cast<std::uint16_t>(k);
    return 0;
}

std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got) {
    return ReadConsoleInput(0, KeyboardTerminal, buf, n, got);
}

std::uint16_t ReadTerminal(HostHandle fd, char* buf, std::uint16_t n, std::uint16_t& got) {
    return ReadConsoleInput(static_cast<int>(fd), true, buf, n, got);
}


#ifdef VURN_TEST_HOOKS
void TestCrtReset() {
    ResetScreen();
    Chosen = false;
    JoinProcessSteps();
    HaveKeyboardSettings = HaveQuerySettings = false;
    QueryFd = -1;
    AnswerFd = -1;
    QueryMode = AnswerPending = false;
    AnswerGot = TypedLen = 0;
    ReadingOther = 0;
    KbdPos = KbdEnd = 0;
}
#endif
