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
constexpr int QueryTimeoutMs = 150;                // wait for the cursor-position answer

bool Chosen;
bool Asked;               // the cursor row was asked for

// Terminal settings kept for the restore.
bool KeyboardTerminal;
bool HaveKeyboardSettings;
termios KeyboardSettings;
int QueryFd = -1;
bool HaveQuerySettings;
termios QuerySettings;

// The rest of a typed line not yet taken by CrtRead.
char Kbd[4100];
std::uint32_t KbdPos, KbdEnd;
}

static void DropTypedAhead() { KbdPos = KbdEnd = 0; }

static void RestoreSettings() {
    if (HaveKeyboardSettings) SetTerminal(0, KeyboardSettings);
    if (HaveQuerySettings) SetTerminal(QueryFd, QuerySettings);
}

// From its first use on a taken break drops the typed line, and the end puts the
// terminal settings back.
static void JoinProcessSteps() {
    HostSteps.DropTypedAhead = DropTypedAhead;
    HostSteps.RestoreTerminal = RestoreSettings;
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

// ---- start and restore ---------------------------------------------------------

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
    SendToScreen("\033[6n", 4);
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
    const ScreenState& shown = Choose();
    if (KeyboardTerminal && !HaveKeyboardSettings && tcgetattr(0, &KeyboardSettings) == 0)
        HaveKeyboardSettings = true;
    if (Asked || !shown.Terminal) return;
    Asked = true;
    // The answer comes on the terminal's input: the screen itself when it is open for
    // reading, else the keyboard when that is the same terminal.
    int fd = -1;
    struct stat screen, keyboard;
    int flags = fcntl(shown.Fd, F_GETFL);
    if (KeyboardTerminal && fstat(0, &keyboard) == 0 && fstat(shown.Fd, &screen) == 0 &&
        keyboard.st_rdev == screen.st_rdev)
        fd = 0;
    else if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        fd = shown.Fd;
    std::uint32_t r, c;
    if (fd >= 0 && AskCursor(fd, r, c)) PlaceCursor(r, c);
}

void CrtRestore() {
    FinishScreen();
    RestoreSettings();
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
                if (errno != EINTR) return DosCodeOf(errno, HostOp::Read);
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
        if (r < 0) return DosCodeOf(e, HostOp::Read);
        if (r == 0) return 0;   // the terminal's end-of-file key
        std::uint32_t len = static_cast<std::uint32_t>(r);
        bool lineEnd = Kbd[len - 1] == '\n';
        if (lineEnd) {
            Kbd[len - 1] = '\r';
            Kbd[len++] = '\n';
        }
        if (now.c_lflag & ECHO) TrackEcho(Kbd, len, (now.c_lflag & ECHOCTL) != 0, lineEnd);
        KbdEnd = len;
    }
    std::uint32_t k = KbdEnd - KbdPos;
    if (k > n) k = n;
    std::memcpy(buf, Kbd + KbdPos, k);
    KbdPos += k;
    got = static_cast<std::uint16_t>(k);
    return 0;
}


#ifdef VURN_TEST_HOOKS
void TestCrtReset() {
    ResetScreen();
    Chosen = false;
    JoinProcessSteps();
    HaveKeyboardSettings = HaveQuerySettings = false;
    QueryFd = -1;
    KbdPos = KbdEnd = 0;
    Asked = false;
}
#endif
