// platform/HostSupport.hpp - private to platform/*.cpp: the host helpers the services
// share, and the narrow ways a service reaches the ones it stands on. Never included
// outside platform/; the public headers show nothing of it.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/CountedString.hpp"
#include "platform/DosErrors.hpp"

// ---- shared host helpers -------------------------------------------------------------

// True only in the test build; scripted failures read through TakeScripted fold away
// in the released one.
#ifdef VURN_TEST_HOOKS
constexpr bool HostTestHooks = true;
#else
constexpr bool HostTestHooks = false;
#endif

// A scripted failure (a DOS code or a host error) answers once: its code, then nothing
// more. Always 0 without hooks.
template <class Code> inline Code TakeScripted(Code& code) {
    if (!HostTestHooks || code == 0) return 0;
    Code c = code;
    code = 0;
    return c;
}

constexpr std::size_t HostPathMax = 4096;
constexpr std::size_t HostAtomicWrite = 4096;   // PIPE_BUF: such a write fits where poll saw room

// Host errors as DOS codes; never 0.
enum class HostOp { Open, Read, Write };
inline std::uint16_t DosCodeOf(int e, HostOp op) {
    switch (e) {
    case ENOENT: return DosFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return DosPathNotFound;
    case EMFILE: case ENFILE: return DosNoHandle;
    case EACCES: case EPERM: case EISDIR: case EROFS: case ETXTBSY: return DosAccessDenied;
    case EBADF: return DosInvalidHandle;
    case EIO:
        if (op == HostOp::Write) return DosWriteFault;
        if (op == HostOp::Read) return DosReadFault;
        return DosGeneralFailure;
    case ENOSPC: case EFBIG: case EDQUOT: case EPIPE: return DosDiskFull;
    default: return DosGeneralFailure;
    }
}

// poll for writing without waiting: > 0 room (or an error or hang-up, at which a write
// fails at once), 0 no room now, < 0 poll itself failed.
inline int PollWritable(int fd) {
    pollfd pf{fd, POLLOUT, 0};
    int r;
    do r = poll(&pf, 1, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

inline void NowInto(timespec& t) { clock_gettime(CLOCK_MONOTONIC, &t); }

inline std::int64_t NsSince(const timespec& t) {
    timespec now;
    NowInto(now);
    return (static_cast<std::int64_t>(now.tv_sec) - t.tv_sec) * 1'000'000'000 + (now.tv_nsec - t.tv_nsec);
}

// Terminal settings may be changed from the background too (SIGTTOU held back).
inline void SetTerminal(int fd, const termios& t) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    tcsetattr(fd, TCSANOW, &t);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The terminal device fd reaches, also through /dev/tty or /dev/console (which name
// whatever terminal stands behind them); false when fd is no terminal.
inline bool TerminalOf(int fd, dev_t& dev) {
    struct stat st;
    if (!isatty(fd) || fstat(fd, &st) != 0) return false;
    dev = st.st_rdev;
    unsigned int real = 0;
    if (ioctl(fd, TIOCGDEV, &real) == 0)
        dev = makedev((real >> 8) & 0xFFF, (real & 0xFF) | ((real >> 12) & 0xFFF00));
    return true;
}

// fd and other are on one terminal.
inline bool SameTerminal(int fd, int other) {
    dev_t a, b;
    return TerminalOf(fd, a) && TerminalOf(other, b) && a == b;
}

// The descriptor the screen is written to: standard error when it is a terminal,
// else standard output when that is one, else standard error.
inline int ScreenFd() { return isatty(2) == 1 ? 2 : isatty(1) == 1 ? 1 : 2; }

// ---- the process (DosProcess.cpp) ----------------------------------------------------

// The arguments as the process was given them: the command tail comes from them.
extern int ArgCount;
extern const char* const* ArgValues;

void SetSignalRules();
bool BreakBeingTaken();                    // the handler of a taken break is running

// What the services above add to a taken break and to the end of the process. Each
// sets its own step when it comes into use, so the break service needs none of them.
struct ProcessSteps {
    void (*DropTypedAhead)();                          // keyboard: the rest of a typed line
    void (*ShowBreak)(const char* text, std::uint32_t n);  // screen: the "^C" echo
    void (*DiscardNewFile)();                          // rewrite: an uncommitted new file
    void (*FinishScreen)();                            // screen: pending output sent
    void (*RestoreTerminal)();                         // keyboard: settings as they were
    void (*SettingsBack)();                            // the same, safe in a signal handler
};
extern ProcessSteps HostSteps;

// ---- names (DosNames.cpp) ------------------------------------------------------------

enum class NameKind { File, Null, Console };

struct ResolvedName {
    NameKind Kind;
    bool Exists;              // the final entry exists (it may be a dangling link)
    char Path[HostPathMax];   // host path of a file
};

// The DOS name rules on the host file system; 0 or a DOS code.
std::uint16_t ResolveName(const CountedString& name, ResolvedName& out);

// ---- handles (DosFiles.cpp) ----------------------------------------------------------

bool HandleFree();                         // a handle is free for a new file
// The descriptor under a handle; -1 when the handle is not open on a host file.
int HostFdOf(std::uint16_t handle);
// The descriptor a read of the handle takes its bytes from (standard input for CON and
// the keyboard's terminal); -1 for none (NUL, closed).
int ReadFdOf(std::uint16_t handle);
// Takes fd under a free handle (closing fd when none is free); 0 or a DOS code. A
// replacement's handle is found again by ReleaseReplacement.
std::uint16_t TakeHandle(int fd, std::uint16_t& handle, bool replacement);
// Frees the handle of the replacement file and gives its descriptor; -1 when the
// handle is not that file's (closed meanwhile, or another file's).
int ReleaseReplacement(std::uint16_t handle);

// ---- the screen, for the keyboard (CrtScreen.cpp) ------------------------------------

struct ScreenState {
    int Fd;
    bool Terminal;
    bool Addressable;                      // a terminal that places text: TERM names one
    std::uint32_t Width, Height;
};
const ScreenState& ChooseScreen();         // the screen, chosen on first use
// The question for the cursor's row, asked once by the screen when a row is first
// needed (something is to be drawn at a position), on a terminal that places text.
void SetRowAsker(void (*ask)());
void SendToScreen(const char* p, std::uint32_t n);
void ShowPendingScreen();                  // direct-write cells and built output sent
void FinishScreen();                       // at the end: also a cut UTF-8 start shown
void MarkCursorQuery();                    // the cursor is asked for now
// The cursor answer, row and column from 1, for where the cursor stood when it was
// asked; what the program wrote since moves it on.
void PlaceCursor(std::uint32_t row, std::uint32_t col);
// The echo of a typed line moved the cursor: its text, then (lineEnd) CR and LF.
void TrackEcho(const char* p, std::uint32_t n, bool echoControls, bool lineEnd);

// ---- handles on terminals (CrtScreen.cpp, CrtKeyboard.cpp) ---------------------------

// Text for a terminal other than the screen: shown as on the screen, with no cursor
// tracked there; 0 or a DOS code. The finish shows a cut UTF-8 start kept for fd.
std::uint16_t WriteOtherTerminal(int fd, const char* p, std::uint32_t n);
void FinishOtherTerminal(int fd);
// A terminal other than the keyboard read like DOS console input; 0 or a DOS code.
std::uint16_t ReadTerminal(int fd, char* buf, std::uint16_t n, std::uint16_t& got);

#ifdef VURN_TEST_HOOKS
void ResetProcess();
void ResetHandles();
void ResetScreen();
#endif
