// platform/posix/HostFiles.cpp - the POSIX half of the file services. It holds only
// POSIX (and Linux) code and knows no DOS rule; every host error leaves as a DOS code.
#include "platform/HostFiles.hpp"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/posix/PosixSupport.hpp"

const HostPathRules HostPaths{'/', false, false, nullptr, false};

namespace {
constexpr int LinkHopsMax = 40;              // as the host's own limit on link chains
}

static int Fd(HostHandle h) { return static_cast<int>(h); }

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
    if (isatty(Fd(h)) == 1)
        device = HostDevice::Terminal;
    else if (IsNullDevice(st))
        device = HostDevice::Null;
    else if (S_ISCHR(st.st_mode))
        device = HostDevice::Character;
    else
        device = HostDevice::Other;
    return 0;
}

// An open that a signal interrupted is asked again after the break check.
static HostStatus Opened(int fd, HostHandle& h) {
    if (fd < 0) return errno == EINTR ? HostCutShort : HostDone(DosCodeOf(errno, HostOp::Open));
    h = fd;
    return HostDone();
}

HostStatus HostOpenRead(const char* path, HostHandle& h) {
    HostStatus s = Opened(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY), h);
    if (CutShort(s) || s.Code) return s;
    struct stat st;
    if (fstat(Fd(h), &st) == 0 && S_ISDIR(st.st_mode)) {
        close(Fd(h));
        return HostDone(DosAccessDenied);
    }
    return HostDone();
}

// Opened through the folder where the file lies, never through a link there: a link
// planted after the walk fails the open (ELOOP), and the walk is made again.
HostStatus HostOpenFound(const char* path, HostHandle& h, HostHandle& folder, char* name, std::uint16_t& why) {
    folder = HostNoHandle;
    why = 0;
    for (int tries = 0; tries < 8; ++tries) {
        HostHandle dir;
        if ((why = HostFindTarget(path, dir, name)) != 0) break;
        int fd = openat(Fd(dir), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                close(fd);
                close(Fd(dir));
                return HostDone(DosAccessDenied);
            }
            h = fd;
            folder = dir;
            return HostDone();
        }
        int e = errno;
        close(Fd(dir));
        if (e == EINTR) return HostCutShort;
        if (e != ELOOP) return HostDone(DosCodeOf(e, HostOp::Open));
        why = DosSharingViolation;   // the entry keeps changing under the walk
    }
    return HostOpenRead(path, h);
}

HostStatus HostCreate(const char* path, HostHandle& h) {
    return Opened(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666), h);
}

HostStatus HostOpenWrite(const char* path, HostHandle& h) {
    return Opened(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666), h);
}

std::uint16_t HostCheckWritable(const char* path) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    close(fd);
    return 0;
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
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", Fd(standard));
    int own = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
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

static std::uint16_t CloseAndGive(int dir, std::uint16_t code) {
    if (dir >= 0) close(dir);
    return code;
}

// Each symbolic link is followed one step at a time, relative to the folder it lies
// in, so no path longer than a link's own text is ever built.
std::uint16_t HostFindTarget(const char* path, HostHandle& folder, char* name) {
    char at[HostPathMax];
    std::size_t n = std::strlen(path);
    std::memcpy(at, path, n + 1);
    int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return DosCodeOf(errno, HostOp::Open);
    for (int hop = 0; hop <= LinkHopsMax; ++hop) {
        std::size_t cut = n;
        while (cut > 0 && at[cut - 1] != '/') --cut;
        if (cut == n) return CloseAndGive(dir, DosAccessDenied);   // names a folder
        if (n - cut >= HostEntryMax) return CloseAndGive(dir, DosPathNotFound);
        std::memcpy(name, at + cut, n - cut + 1);
        if (cut > 0) {
            at[cut] = 0;
            int next = openat(dir, at, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
            close(dir);
            dir = next;
        }
        struct stat st, in;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
        if (!S_ISLNK(st.st_mode)) {
            folder = dir;
            return 0;
        }
        // As fs.protected_symlinks: in a sticky folder that everyone may write, only a
        // link of the follower's own or of the folder's owner is followed.
        if (fstat(dir, &in) != 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
        if ((in.st_mode & S_ISVTX) && (in.st_mode & S_IWOTH) && st.st_uid != geteuid() && st.st_uid != in.st_uid)
            return CloseAndGive(dir, DosAccessDenied);
        ssize_t got = readlinkat(dir, name, at, sizeof at - 1);
        if (got <= 0) return CloseAndGive(dir, got < 0 ? DosCodeOf(errno, HostOp::Open) : DosFileNotFound);
        at[got] = 0;
        n = static_cast<std::size_t>(got);
    }
    return CloseAndGive(dir, DosPathNotFound);
}

void HostCloseFolder(HostHandle folder) {
    if (folder != HostNoHandle) close(Fd(folder));
}

bool HostFolderPath(HostHandle folder, char* out, std::size_t max) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", Fd(folder));
    ssize_t n = readlink(link, out, max);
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
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", Fd(h));
        n = getxattr(path, Name, nullptr, 0);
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

std::uint16_t HostReserveRoom(HostHandle h, std::uint64_t size) {
    int r;
    do r = fallocate(Fd(h), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    if (r == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS ? DosInvalidFunction : DosCodeOf(errno, HostOp::Write);
}
