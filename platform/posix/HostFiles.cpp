// platform/posix/HostFiles.cpp - the POSIX half of the file services. It holds only
// POSIX (and Linux) code and knows no DOS rule; every host error leaves as a DOS code.
#include "platform/HostFiles.hpp"

#include <cstdio>      // renameat
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/PosixSupport.hpp"

const HostPathRules HostPaths{'/', false, false, nullptr, false};

namespace {
constexpr int LinkHopsMax = 40;              // as the host's own limit on link chains
}

static int Fd(HostHandle h) { return static_cast<int>(h); }

// "/proc/self/fd/N" for descriptor fd into path (room for any int), without the
// formatting machinery of the C library, which a run would otherwise page in for this.
static const char* ProcFdPath(char (&path)[32], int fd) {
    static const char Head[] = "/proc/self/fd/";
    std::memcpy(path, Head, sizeof Head - 1);
    char digits[12];
    int n = 0;
    unsigned v = fd < 0 ? 0u - static_cast<unsigned>(fd) : static_cast<unsigned>(fd);
    do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    std::size_t at = sizeof Head - 1;
    if (fd < 0) path[at++] = '-';
    while (n > 0) path[at++] = digits[--n];
    path[at] = 0;
    return path;
}

// ---- what a file is -------------------------------------------------------------------

static HostFacts FactsFrom(const struct stat& st) {
    HostFacts f;
    f.Volume = st.st_dev;
    f.Index = st.st_ino;
    f.Size = static_cast<std::uint64_t>(st.st_size);
    f.Modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.Links = static_cast<std::uint32_t>(st.st_nlink);
    f.Kind = S_ISREG(st.st_mode) ? HostKind::Regular : S_ISDIR(st.st_mode) ? HostKind::Folder : HostKind::Other;
    return f;
}

std::uint16_t HostFactsOf(HostHandle h, HostFacts& facts) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0) return DosCodeOf(errno, HostOp::Read);
    facts = FactsFrom(st);
    return 0;
}

std::uint16_t HostFactsAt(const char* path, HostFacts& facts) {
    struct stat st;
    if (stat(path, &st) != 0) return DosCodeOf(errno, HostOp::Open);
    facts = FactsFrom(st);
    return 0;
}

std::uint16_t HostFactsIn(HostHandle folder, const char* name, HostFacts& facts) {
    struct stat st;
    if (fstatat(Fd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DosCodeOf(errno, HostOp::Open);
    facts = FactsFrom(st);
    return 0;
}

// ---- names ----------------------------------------------------------------------------

std::uint16_t HostFindEntry(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0) return 0;
    return errno == EACCES ? DosAccessDenied : DosFileNotFound;
}

// A sticky folder that others may write (as /tmp): anyone may plant an entry there.
static bool Shared(const struct stat& st) { return (st.st_mode & S_ISVTX) && (st.st_mode & (S_IWGRP | S_IWOTH)); }

namespace {
// The folder being listed: the lookup lists one at a time.
struct Listing {
    DIR* Dir;
    bool Shared;
};
Listing Listed;
}

HostHandle HostOpenListing(const char* folder) {
    if (Listed.Dir || !(Listed.Dir = opendir(folder[0] ? folder : "."))) return HostNoHandle;
    struct stat dir;
    Listed.Shared = fstat(dirfd(Listed.Dir), &dir) == 0 && Shared(dir);
    return 0;
}

bool HostNextEntry(HostHandle, char* name, std::size_t& len, bool& mayMatch) {
    Listing& l = Listed;
    dirent* e = readdir(l.Dir);
    if (!e) return false;
    len = std::strlen(e->d_name);
    if (len >= HostEntryMax) len = HostEntryMax - 1;
    std::memcpy(name, e->d_name, len);
    name[len] = 0;
    struct stat st;
    mayMatch = !l.Shared ||
               (fstatat(dirfd(l.Dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == geteuid());
    return true;
}

void HostCloseListing(HostHandle) {
    closedir(Listed.Dir);
    Listed.Dir = nullptr;
}

// ---- handles --------------------------------------------------------------------------

HostHandle HostStandard(int n) { return n; }

// A closed standard descriptor is held by /dev/null so that no file opened later
// takes its number.
HostHandle HostStartStandard(int n, bool& closed) {
    closed = fcntl(n, F_GETFD) == -1 && errno == EBADF;
    if (closed) {
        int got = open("/dev/null", n == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != n) {
            dup2(got, n);
            close(got);
        }
    }
    return n;
}

// The keyboard is the terminal of fd 0, the screen the terminal the console unit
// writes to (fd 2, else fd 1).
bool HostTerminalRoles(HostHandle h, bool& keyboard, bool& screen) {
    keyboard = screen = false;
    if (isatty(Fd(h)) != 1) return false;
    keyboard = SameTerminal(Fd(h), 0);
    screen = SameTerminal(Fd(h), ScreenFd());
    return true;
}

bool HostIsTerminal(HostHandle h) { return isatty(Fd(h)) == 1; }

static bool IsNullDevice(const struct stat& st) {
    struct stat nul;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &nul) == 0 && S_ISCHR(nul.st_mode) &&
           st.st_rdev == nul.st_rdev;
}

std::uint16_t HostDeviceOf(HostHandle h, HostDevice& device) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0) return DosCodeOf(errno, HostOp::Open);
    // Only a character device can be a terminal or the null device.
    if (!S_ISCHR(st.st_mode))
        device = HostDevice::Other;
    else if (isatty(Fd(h)) == 1)
        device = HostDevice::Terminal;
    else if (IsNullDevice(st))
        device = HostDevice::Null;
    else
        device = HostDevice::Character;
    return 0;
}

// ---- the walk: names resolved link by link ---------------------------------------------

namespace {
// Where a walk ends: at an entry that is no link (a file, a folder, a device), at a
// final entry that does not exist, at a link of the host's own (/proc) whose text names
// nothing the walk can reach (a pipe, a deleted file), or nowhere (a failure).
enum class Reached : std::uint8_t { Entry, Missing, HostLink, Nowhere };
}

// As fs.protected_symlinks: in a sticky folder that everyone may write, only a link of
// the follower's own or of the folder's owner is followed.
static std::uint16_t MayFollow(int dir, const struct stat& link) {
    struct stat in;
    if (fstat(dir, &in) != 0) return DosCodeOf(errno, HostOp::Open);
    bool shared = (in.st_mode & S_ISVTX) && (in.st_mode & S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == in.st_uid ? 0 : DosAccessDenied;
}

static bool OnProc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// The path walked one entry at a time, each relative to the folder held before it, and
// each symbolic link (a folder's on the way or the final one) followed by its text
// under the rule above, so no link is ever followed by the kernel on the program's
// behalf. Entry and Missing: folder is held and name is the entry there. HostLink:
// the last link met was the final entry of a /proc folder (/dev/stdin's) and its text
// led nowhere; folder and name are that link's, to be opened by the kernel (it leads
// straight to its file), and the answer is why the walk failed. Nowhere: the answer.
// A name to create may not end in a separator (5, as the host says).
// With an open (flags >= 0), the final entry is first opened straight away with
// O_NOFOLLOW, as the caller would open it once the walk is done: where that opens it
// (or a signal cuts it short), it is no link, and the walk ends there with the
// descriptor in opened (-1 and errno EINTR: cut short). Where it does not (a link
// refuses it with ELOOP), the entry is looked at and followed as above.
static std::uint16_t Walk(const char* path, int& folder, char* name, Reached& how, bool create = false,
                          int flags = -1, int* opened = nullptr) {
    char at[HostPathMax], text[HostPathMax];
    std::size_t n = std::strlen(path);
    how = Reached::Nowhere;
    if (n >= sizeof at) return DosPathNotFound;
    std::memcpy(at, path, n + 1);
    int dir = open(at[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return DosCodeOf(errno, HostOp::Open);
    int proc = -1;                         // the /proc link that ended the path last
    char procName[HostEntryMax];
    std::size_t pos = 0;
    std::uint16_t code = 0;
    for (int hops = 0;;) {
        while (pos < n && at[pos] == '/') ++pos;
        if (pos == n) { code = DosAccessDenied; break; }   // names a folder
        std::size_t end = pos;
        while (end < n && at[end] != '/') ++end;
        if (end - pos >= HostEntryMax) { code = DosPathNotFound; break; }
        std::memcpy(name, at + pos, end - pos);
        name[end - pos] = 0;
        std::size_t after = end;
        while (after < n && at[after] == '/') ++after;
        const bool last = after == n, asFolder = after > end;   // "NAME/" must be a folder
        if (last && asFolder && create) { code = DosAccessDenied; break; }   // as EISDIR
        if (!last) {
            // A folder on the way (O_DIRECTORY: an automount there is mounted).
            int next = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                close(dir);
                dir = next;
                pos = after;
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) { code = DosCodeOf(errno, HostOp::Open); break; }   // not a folder: a link?
        }
        if (last && !asFolder && flags >= 0) {
            int fd = openat(dir, name, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
            if (fd >= 0 || errno == EINTR) {
                *opened = fd;
                how = Reached::Entry;
                break;
            }
        }
        int e = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (e < 0) {
            if (errno == ENOENT && last && !asFolder) {
                how = Reached::Missing;
                break;
            }
            code = DosCodeOf(errno, HostOp::Open);
            break;
        }
        struct stat st;
        if (fstat(e, &st) != 0) {
            code = DosCodeOf(errno, HostOp::Open);
            close(e);
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            close(e);
            if (last && !asFolder) { how = Reached::Entry; break; }
            code = S_ISDIR(st.st_mode) ? DosAccessDenied : DosPathNotFound;   // a folder named; ENOTDIR
            break;
        }
        if (++hops > LinkHopsMax) code = DosPathNotFound;
        else code = MayFollow(dir, st);
        ssize_t got = code ? 0 : readlinkat(e, "", text, sizeof text - 1);
        int readErr = errno;
        close(e);
        if (code) break;
        if (got <= 0) { code = got < 0 ? DosCodeOf(readErr, HostOp::Open) : DosFileNotFound; break; }
        if (last && OnProc(dir)) {
            if (proc >= 0) close(proc);
            proc = fcntl(dir, F_DUPFD_CLOEXEC, 0);
            std::memcpy(procName, name, std::strlen(name) + 1);
        }
        // The link's text in its place; what followed it stays (a folder's link).
        std::size_t len = static_cast<std::size_t>(got), rest = n - end;
        if (len + rest >= sizeof text) { code = DosPathNotFound; break; }
        std::memcpy(text + len, at + end, rest + 1);
        std::memcpy(at, text, len + rest + 1);
        n = len + rest;
        pos = 0;
        if (at[0] == '/') {
            close(dir);
            if ((dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
                code = DosCodeOf(errno, HostOp::Open);
                break;
            }
        }
    }
    if (how != Reached::Nowhere) {
        if (proc >= 0) close(proc);
        folder = dir;
        return 0;
    }
    if (dir >= 0) close(dir);
    if (proc < 0) return code;
    folder = proc;
    std::memcpy(name, procName, std::strlen(procName) + 1);
    how = Reached::HostLink;
    return code;
}

// path opened with flags (O_CREAT: 0666 less the umask) where the walk reaches it: the
// final entry opened relative to the folder it lies in, never through a link, so a link
// planted after the walk fails the open (ELOOP) and the walk is made again. A /proc
// link the walk cannot follow is opened by the kernel from its folder. With place, the
// folder is held there (HostNoHandle for a /proc link, with why the walk found none).
// An open that a signal interrupted (a named pipe's) is asked again after the break
// check.
static HostStatus OpenWalked(const char* path, int flags, HostHandle& h, HostHandle* place, char* name,
                             std::uint16_t* why) {
    char entry[HostEntryMax];
    if (!name) name = entry;
    // An entry of the current folder whose folder is not wanted: opened from it at once,
    // as the walk would open it. A link (ELOOP) or any failure is left to the walk.
    if (!place && path[0] != 0 && !std::strchr(path, '/') && std::strlen(path) < HostEntryMax) {
        int fd = openat(AT_FDCWD, path, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EINTR) return HostCutShort;
        struct stat st;
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            return HostDone(DosAccessDenied);
        }
        if (fd >= 0) {
            h = fd;
            if (why) *why = 0;
            return HostDone();
        }
    }
    for (int tries = 0; tries < 8; ++tries) {
        int dir;
        Reached how;
        int fd = -2;                       // not opened by the walk
        std::uint16_t code = Walk(path, dir, name, how, (flags & O_CREAT) != 0, flags, &fd);
        if (how == Reached::Nowhere) return HostDone(code);
        if (how == Reached::Missing && !(flags & O_CREAT)) {
            close(dir);
            return HostDone(DosFileNotFound);
        }
        const bool byKernel = how == Reached::HostLink;
        int e = EINTR;                     // of a walk's open that a signal cut short
        if (fd == -2) {
            fd = openat(dir, name, flags | O_CLOEXEC | O_NOCTTY | (byKernel ? 0 : O_NOFOLLOW), 0666);
            e = errno;
        }
        if (fd >= 0) {
            struct stat st;
            if ((flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close(fd);
                close(dir);
                return HostDone(DosAccessDenied);
            }
            h = fd;
            if (place && !byKernel) {
                *place = dir;
                return HostDone();
            }
            if (why) *why = code;
            close(dir);
            return HostDone();
        }
        close(dir);
        if (e == EINTR) return HostCutShort;
        if (byKernel || e != ELOOP) return HostDone(DosCodeOf(e, HostOp::Open));
    }
    return HostDone(DosSharingViolation);   // the entry keeps changing under the walk
}

HostStatus HostOpenRead(const char* path, HostHandle& h) {
    return OpenWalked(path, O_RDONLY, h, nullptr, nullptr, nullptr);
}

HostStatus HostOpenFound(const char* path, HostHandle& h, HostHandle& folder, char* name, std::uint16_t& why) {
    folder = HostNoHandle;
    why = 0;
    return OpenWalked(path, O_RDONLY, h, &folder, name, &why);
}

HostStatus HostCreate(const char* path, HostHandle& h) {
    return OpenWalked(path, O_WRONLY | O_CREAT | O_TRUNC, h, nullptr, nullptr, nullptr);
}

HostStatus HostOpenWrite(const char* path, HostHandle& h) {
    return OpenWalked(path, O_WRONLY | O_CREAT, h, nullptr, nullptr, nullptr);
}

std::uint16_t HostCheckWritable(const char* path) {
    HostHandle h;
    HostStatus s = OpenWalked(path, O_WRONLY | O_NONBLOCK, h, nullptr, nullptr, nullptr);
    if (CutShort(s)) return DosGeneralFailure;
    if (s.Code == 0) close(Fd(h));
    return s.Code;
}

HostStatus HostRead(HostHandle h, void* buf, std::uint32_t n, std::uint32_t& got) {
    ssize_t r = read(Fd(h), buf, n);
    if (r >= 0) {
        got = static_cast<std::uint32_t>(r);
        return HostDone();
    }
    return errno == EINTR ? HostCutShort : HostDone(DosCodeOf(errno, HostOp::Read));
}

HostStatus HostWrite(HostHandle h, const void* buf, std::uint32_t n, std::uint32_t& done, bool noWait) {
    std::size_t chunk = n;
    if (noWait) {
        if (PollWritable(Fd(h)) <= 0) return HostDone(DosWriteFault);
        if (chunk > HostAtomicWrite) chunk = HostAtomicWrite;
    }
    ssize_t w = write(Fd(h), buf, chunk);
    if (w > 0) {
        done = static_cast<std::uint32_t>(w);
        return HostDone();
    }
    if (w == 0) return HostDone(DosDiskFull);
    if (errno == EINTR) return HostCutShort;
    return errno == EPIPE ? HostBrokenPipe : HostDone(DosCodeOf(errno, HostOp::Write));
}

std::uint16_t HostClose(HostHandle h) {
    return close(Fd(h)) == 0 || errno == EINTR ? 0 : DosCodeOf(errno, HostOp::Write);
}

bool HostMoreOnDisk(HostHandle h) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t at = lseek(Fd(h), 0, SEEK_CUR);
    return at >= 0 && at < st.st_size;
}

// ---- holds ----------------------------------------------------------------------------

std::uint16_t HostTryLock(HostHandle h, bool alone) {
    for (;;) {
        if (flock(Fd(h), (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
        if (errno == EWOULDBLOCK) return DosSharingViolation;
        if (errno != EINTR) return DosCodeOf(errno, HostOp::Open);
    }
}

// A lock may sit on a description this run shares (standard input's): it is let go
// explicitly, not only by the close.
void HostUnlock(HostHandle h) { flock(Fd(h), LOCK_UN); }

// A description of its own on the file the descriptor reads, through /proc; without
// /proc the shared one (its lock then let go explicitly).
HostHandle HostOwnHandle(HostHandle standard) {
    char path[32];
    int own = open(ProcFdPath(path, Fd(standard)), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat a, b;
    if (own >= 0 && fstat(own, &a) == 0 && fstat(Fd(standard), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return own;
    if (own >= 0) close(own);
    return HostDuplicate(standard);
}

// Locks here are advisory: nothing keeps another program from writing.
HostHandle HostKeepWritersOff(HostHandle) { return HostNoHandle; }

HostHandle HostDuplicate(HostHandle h) {
    int fd = fcntl(Fd(h), F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? HostNoHandle : fd;
}

// Under the same descriptor, so the handle stays as it is.
std::uint16_t HostReopen(HostHandle& h, HostHandle again) {
    int got = dup3(Fd(again), Fd(h), O_CLOEXEC);
    int e = errno;
    close(Fd(again));
    return got < 0 ? DosCodeOf(e, HostOp::Open) : 0;
}

// ---- the rewrite ----------------------------------------------------------------------

std::uint16_t HostFindTarget(const char* path, HostHandle& folder, char* name) {
    int dir;
    Reached how;
    std::uint16_t code = Walk(path, dir, name, how);
    if (how == Reached::Entry) {
        folder = dir;
        return 0;
    }
    if (how != Reached::Nowhere) close(dir);
    return how == Reached::Missing ? DosFileNotFound : code;
}

void HostCloseFolder(HostHandle folder) {
    if (folder != HostNoHandle) close(Fd(folder));
}

bool HostFolderPath(HostHandle folder, char* out, std::size_t max) {
    char link[32];
    ssize_t n = readlink(ProcFdPath(link, Fd(folder)), out, max);
    if (n <= 0 || static_cast<std::size_t>(n) >= max || out[0] != '/') return false;
    out[n] = 0;
    return true;
}

// The file carries a POSIX access list (its entries beyond the mode bits). A handle
// that cannot be asked directly (O_PATH) is asked through its /proc entry.
static bool HasAccessList(HostHandle h) {
    static const char Name[] = "system.posix_acl_access";
    ssize_t n = fgetxattr(Fd(h), Name, nullptr, 0);
    if (n < 0 && errno == EBADF) {
        char path[32];
        n = getxattr(ProcFdPath(path, Fd(h)), Name, nullptr, 0);
    }
    return n >= 0;
}

// O_EXCL with O_NOFOLLOW: an entry planted under the name, link or not, is never
// opened. A signal's interruption draws another name too. Owner, group and mode are
// the held file's (its descriptor, never a name that may have changed); the mode is
// given only once owner and group are the original's, so the new file never carries
// set-ID bits for another owner and is never readable by another group meanwhile.
std::uint16_t HostCreateBeside(HostHandle folder, const char* name, HostHandle like, HostHandle& h, bool& kept) {
    struct stat st;
    if (fstat(Fd(like), &st) != 0) return DosCodeOf(errno, HostOp::Open);
    int fd = openat(Fd(folder), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return errno == EEXIST || errno == EINTR ? DosFileExists : DosCodeOf(errno, HostOp::Open);
    struct stat now;
    // An access list (the original's, or one the folder gives new files) says who may
    // read beyond the mode bits, which alone cannot carry it over: not kept either.
    kept = !HasAccessList(like) && !HasAccessList(fd) && fchown(fd, st.st_uid, st.st_gid) == 0 &&
           fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid;
    // Owner first: a change of owner may clear the set-ID bits that the mode sets.
    if (kept && fchmod(fd, st.st_mode & 07777) != 0) { /* keeps 0600 */ }
    h = fd;
    return 0;
}

std::uint16_t HostOpenIn(HostHandle folder, const char* name, bool write, HostHandle& h) {
    int how = (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
    int fd = openat(Fd(folder), name, how | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DosCodeOf(errno, write ? HostOp::Open : HostOp::Read);
    h = fd;
    return 0;
}

std::uint16_t HostHoldEntry(HostHandle folder, const char* name, HostHandle& h) {
    int fd = openat(Fd(folder), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    h = fd;
    return 0;
}

std::uint16_t HostCheckWritableIn(HostHandle folder, const char* name) {
    int fd = openat(Fd(folder), name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    close(fd);
    return 0;
}

std::uint16_t HostRemove(HostHandle folder, const char* name) {
    return unlinkat(Fd(folder), name, 0) == 0 ? 0 : DosCodeOf(errno, HostOp::Write);
}

// A sticky folder lets another user's file be written but not replaced; an
// append-only one lets no entry go.
std::uint16_t HostReplace(HostHandle folder, const char* from, const char* to) {
    if (renameat(Fd(folder), from, Fd(folder), to) == 0) return 0;
    return errno == EPERM || errno == EACCES ? DosInvalidFunction : DosCodeOf(errno, HostOp::Write);
}

std::uint16_t HostSync(HostHandle h) { return fsync(Fd(h)) == 0 ? 0 : DosCodeOf(errno, HostOp::Write); }

void HostSyncFolder(HostHandle folder) {
    int fd = openat(Fd(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::uint16_t HostReadAt(HostHandle h, void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& got) {
    ssize_t r;
    do r = pread(Fd(h), buf, n, static_cast<off_t>(at));
    while (r < 0 && errno == EINTR);
    if (r < 0) return DosCodeOf(errno, HostOp::Read);
    got = static_cast<std::uint32_t>(r);
    return 0;
}

std::uint16_t HostWriteAt(HostHandle h, const void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& done) {
    for (;;) {
        ssize_t w = pwrite(Fd(h), buf, n, static_cast<off_t>(at));
        if (w > 0) {
            done = static_cast<std::uint32_t>(w);
            return 0;
        }
        if (w == 0) return DosDiskFull;
        if (errno != EINTR) return DosCodeOf(errno, HostOp::Write);
    }
}

std::uint16_t HostSetSize(HostHandle h, std::uint64_t size) {
    return ftruncate(Fd(h), static_cast<off_t>(size)) == 0 ? 0 : DosCodeOf(errno, HostOp::Write);
}

std::uint16_t HostWritePosition(HostHandle h, std::uint64_t& at) {
    off_t pos = lseek(Fd(h), 0, SEEK_CUR);
    if (pos < 0) return DosCodeOf(errno, HostOp::Write);
    at = static_cast<std::uint64_t>(pos);
    return 0;
}

std::uint16_t HostReserveRoom(HostHandle h, std::uint64_t size) {
    int r;
    do r = fallocate(Fd(h), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? DosInvalidFunction : DosCodeOf(errno, HostOp::Write);
}
