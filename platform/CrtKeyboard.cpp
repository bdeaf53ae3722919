// platform/CrtKeyboard.cpp - the terminal's input side of the console unit: the
// cursor row asked once at start, keyboard input read like DOS console input, and
// the terminal settings put back at every end.
#include "platform/CrtKeyboard.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CrtScreen.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostSupport.hpp"

namespace {
constexpr int QueryTimeoutMs = 150;                // wait for the cursor-position answer at start
constexpr int LateAnswerMs = 1500;                 // a later answer is still taken until then
constexpr int AnswerRestMs = 1000;                 // the rest of an answer begun is waited for that long

bool Chosen;
bool Asked;               // the cursor row was asked for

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

// The cursor answer. Until it has come the terminal that was asked stays as the query
// set it (no echo, no line editing) whenever it is not being read, so a late answer
// is not echoed and not held in a half-typed line; the keyboard reader drops it from
// the lines it reads, and the end waits for it a while. A beginning of it is held in
// Answer, across reads, until the rest comes or it cannot be the answer.
int AnswerFd = -1;
bool QueryMode;           // AnswerFd is in the query's settings between reads
termios BeforeQuery;      // AnswerFd's settings before the query
termios ForQuery;         // and the query's
bool AnswerPending;       // asked, and no answer taken yet
timespec AskedAt;
char Answer[40];
std::uint32_t AnswerGot;
timespec PieceAt;         // when the beginning held in Answer came
// Keys typed on the asked terminal while waiting that belong to nobody here: given
// back to the terminal at the end.
char GiveBack[256];
std::uint32_t GiveBackLen;

// The rest of a typed line not yet taken by CrtRead. A line is read in behind room
// for a beginning of the answer held from the read before.
constexpr std::uint32_t HeldRoom = sizeof Answer;
char Kbd[HeldRoom + 4100];
std::uint32_t KbdPos, KbdEnd;
}

static void DropTypedAhead() { KbdPos = KbdEnd = 0; }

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

// A key typed while the answer was awaited: kept for CrtRead, or given back.
static void KeepTypedAhead(char c, bool keep) {
    if (!keep) {
        if (GiveBackLen < sizeof GiveBack) GiveBack[GiveBackLen++] = c;
        return;
    }
    if (KbdEnd + 2 > sizeof Kbd) return;
    if (c == '\n') Kbd[KbdEnd++] = '\r';
    Kbd[KbdEnd++] = c;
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
template <class Typed> static void GiveUpHeld(Typed typed) {
    for (std::uint32_t k = 0; k < AnswerGot; ++k) typed(Answer[k]);
    AnswerGot = 0;
}

// One byte from the asked terminal: while the answer is due a beginning of it is held
// and the whole answer taken (placing the cursor when place); every other byte goes to
// typed as a key, in the order it came.
template <class Typed> static void SiftByte(char c, Typed typed, bool place) {
    if (!AnswerPending) return typed(c);
    if (!GoesOn(c)) {
        GiveUpHeld(typed);
        if (c != '\033') return typed(c);
    }
    if (AnswerGot == 0) NowInto(PieceAt);
    Answer[AnswerGot++] = c;
    if (c != 'R') return;
    AnswerPending = false;
    std::uint32_t row, col;
    if (place && ParseAnswer(row, col)) PlaceCursor(row, col);
    AnswerGot = 0;
}

// Reads AnswerFd until the answer is complete or, from untilMs after the query on,
// nothing more is there; a beginning of the answer is waited on for its rest a while,
// then given up as keys. A signal ends the wait when signalEnds. The answer places
// the cursor when place.
static void AwaitAnswer(int untilMs, bool keepTyped, bool signalEnds, bool place) {
    auto typed = [keepTyped](char c) { KeepTypedAhead(c, keepTyped); };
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
        SiftByte(c, typed, place);   // keys typed before the answer are still input
    }
    GiveUpHeld(typed);
}

// The asked terminal back as it was.
static void EndQueryMode() {
    if (!QueryMode) return;
    QueryMode = false;
    SetTerminal(AnswerFd, BeforeQuery);
}

// ---- start and restore ---------------------------------------------------------

// The terminal answers ESC[6n with ESC[row;colR on its input.
static void AskCursor(int fd) {
    if (tcgetpgrp(fd) != getpgrp()) return;   // not the foreground job: do not ask
    termios saved;
    if (tcgetattr(fd, &saved) != 0) return;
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
    AnswerFd = fd;
    BeforeQuery = saved;
    ForQuery = raw;
    QueryMode = AnswerPending = true;
    AnswerGot = 0;
    MarkCursorQuery();
    NowInto(AskedAt);
    SendToScreen("\033[6n", 4);
    AwaitAnswer(QueryTimeoutMs, fd == 0, false, true);
    if (!AnswerPending) EndQueryMode();
}

void CrtInit() {
    const ScreenState& shown = Choose();
    if (KeyboardTerminal && !HaveKeyboardSettings && tcgetattr(0, &KeyboardSettings) == 0)
        HaveKeyboardSettings = true;
    if (Asked || !shown.Terminal) return;
    Asked = true;
    // The answer comes on the terminal's input: the screen itself when it is open for
    // reading, else the keyboard when that is the same terminal.
    int fd = -1;
    int flags = fcntl(shown.Fd, F_GETFL);
    if (KeyboardTerminal && SameTerminal(0, shown.Fd))
        fd = 0;
    else if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        fd = shown.Fd;
    if (fd >= 0) AskCursor(fd);
}

// The end: an answer still due is waited for a while (a break cuts that short), so
// that it is not left to the shell as typed input; then the settings go back.
// The keys typed there that were not ours go back to the terminal's input then.
static void FinishTerminal() {
    if (QueryMode) AwaitAnswer(LateAnswerMs, false, true, false);
    RestoreSettings();
    EndQueryMode();
    for (std::uint32_t k = 0; k < GiveBackLen; ++k) ioctl(AnswerFd, TIOCSTI, &GiveBack[k]);
    GiveBackLen = 0;
}

void CrtRestore() {
    FinishScreen();
    FinishTerminal();
}

// One read of a terminal as DOS console input: a line of the terminal's own line
// editing, ^Z typed as a byte while the suspend key is off. On the asked terminal
// while its answer is due, control keys echo as they are (an answer coming meanwhile
// is then a sequence the terminal ignores) and the answer is dropped from the line,
// a beginning of it at the read's end held for the rest; a line that held only the
// answer is read on.
static std::uint16_t ReadLine(int fd, const termios& now, bool other, bool asked) {
    termios reading = now;
    reading.c_cc[VSUSP] = _POSIX_VDISABLE;
    reading.c_lflag |= ICANON;
    if (asked && AnswerPending) reading.c_lflag &= static_cast<tcflag_t>(~ECHOCTL);
    if (other) {
        ReadingFd = fd;
        ReadingSettings = now;
        ReadingOther = 1;
    }
    SetTerminal(fd, reading);
    ssize_t r;
    std::uint32_t len = 0;
    for (;;) {
        // Read in behind the room for a held beginning: what is kept never overtakes
        // what is still to be sifted.
        r = read(fd, Kbd + HeldRoom, sizeof Kbd - HeldRoom - 2);
        len = 0;
        for (ssize_t k = 0; k < r; ++k) {
            char c = Kbd[HeldRoom + k];
            if (asked) SiftByte(c, [&len](char b) { Kbd[len++] = b; }, false);
            else Kbd[len++] = c;
        }
        if (r > 0 && len == 0) continue;
        if (r >= 0 || errno != EINTR) break;
        if (DosBreakPending()) {
            SetTerminal(fd, now);
            DosCheckBreak();
            SetTerminal(fd, reading);
        }
    }
    int e = errno;
    if (asked && !AnswerPending) QueryMode = false;
    SetTerminal(fd, asked && QueryMode ? ForQuery : now);
    ReadingOther = 0;
    if (r < 0) return DosCodeOf(e, HostOp::Read);
    if (r == 0) return 0;   // the terminal's end-of-file key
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
        // On the asked terminal what came since is taken first: the answer (the rest
        // of one begun waited for), and keys typed before it (input typed ahead, as
        // during the query).
        bool asked = terminal && QueryMode && SameTerminal(fd, AnswerFd);
        if (asked) {
            AwaitAnswer(0, true, false, true);
            if (!AnswerPending) EndQueryMode();
            asked = QueryMode;
            DosCheckBreak();
        }
        termios now;
        bool line = KbdPos == KbdEnd && (asked || (terminal && tcgetattr(fd, &now) == 0));
        if (line) {
            if (asked) now = BeforeQuery;
            if (std::uint16_t code = ReadLine(fd, now, fd != 0, asked)) return code;
        }
        while (!line && KbdPos == KbdEnd) {   // not a terminal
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

std::uint16_t ReadTerminal(int fd, char* buf, std::uint16_t n, std::uint16_t& got) {
    return ReadConsoleInput(fd, true, buf, n, got);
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
    AnswerGot = GiveBackLen = 0;
    ReadingOther = 0;
    KbdPos = KbdEnd = 0;
    Asked = false;
}
#endif
