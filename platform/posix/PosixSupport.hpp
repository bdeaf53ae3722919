// platform/posix/PosixSupport.hpp - private to platform/posix/: POSIX code only, and no
// DOS rule but the map of host errors to DOS codes: the helpers the POSIX halves share.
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

#include "platform/DosErrors.hpp"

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
