// platform/DosRewrite.cpp - a file sorted onto itself: a new file beside it, synced,
// then renamed over it (or copied back where a rename would lose other names). All of
// it works relative to the file's folder, however long that folder's path is; a lock
// on the input keeps two runs from rewriting one file at once.
#include "platform/DosRewrite.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DosProcess.hpp"
#include "platform/HostSupport.hpp"
#include "platform/posix/PosixSupport.hpp"

namespace {
constexpr std::size_t EntryMax = 256;        // one name inside a folder, with its end
constexpr std::size_t TempNameMax = 32;
constexpr std::size_t ShownMax = 255;        // a name as a message shows it
constexpr int LinkHopsMax = 40;              // as the host's own limit on link chains
constexpr int ReopensMax = 40;               // replaced that often while waiting: read as it is
constexpr long LockPollNs = 10'000'000;

// The new file of a rewrite onto itself, until it is committed or discarded.
struct Replacement {
    bool Active;
    std::uint16_t Handle;
    int DirFd;                           // the original's folder
    char TempName[TempNameMax];          // the new file, in that folder
    char TargetName[EntryMax];           // the original (never a link), in that folder
};
Replacement Pending{false, 0, -1, {}, {}};
int HeldFd = -1;                         // the input, held alone until the commit
int ReaderFd = -1;                       // standard input (or CON) held shared while it loads
bool KeptNewFile, LeftNewFile;
char KeptName[ShownMax + 1];

// Scripts of the test build.
std::uint16_t FailCopyBackCode, FailRemoveCode;
int FailLockError, FailAllocateError;
char NextSuffix[32];
unsigned LockWaitMs = 10000;
}

// ---- the input held for the run ------------------------------------------------

// A lock may sit on a description this run shares (standard input's): it is let go
// explicitly, not only by the close.
static void LetGo(int& fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
    fd = -1;
}

static void ReleaseHeld() { LetGo(HeldFd); }

void DosLetGoInput() { LetGo(ReaderFd); }

static int TryLock(int fd, bool alone) {
    if (int e = TakeScripted(FailLockError)) {
        errno = e;
        return -1;
    }
    return flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB);
}

// Another run put its new file in place of name while this one waited for the file
// it had opened: that one has no name left, and name is a new file.
static bool ReplacedMeanwhile(int fd, const ResolvedName& r) {
    struct stat held, now;
    if (fstat(fd, &held) != 0 || held.st_nlink != 0) return false;
    return stat(r.Path, &now) == 0 && S_ISREG(now.st_mode) &&
           (now.st_dev != held.st_dev || now.st_ino != held.st_ino);
}

static std::uint16_t OpenAgainAs(int fd, const ResolvedName& r) {
    int again = open(r.Path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (again < 0) return DosCodeOf(errno, HostOp::Open);
    int got = dup3(again, fd, O_CLOEXEC);
    int e = errno;
    close(again);
    return got < 0 ? DosCodeOf(e, HostOp::Open) : 0;
}

// A descriptor the process was started with (standard input, also read behind CON)
// is locked through a description of its own on the same file, so that the hold goes
// with this run, never staying in one that the shell or another process shares.
static int OwnDescriptionOf(int fd) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat a, b;
    if (own >= 0 && fstat(own, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return own;
    if (own >= 0) close(own);
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);   // no /proc: the shared one, let go explicitly
}

// Waits for the lock on fd; 0 once taken (or where there are no locks), else the code.
static std::uint16_t WaitForLock(int fd, bool rewrite, bool named, const ResolvedName& r) {
    timespec start;
    NowInto(start);
    for (int reopened = 0;;) {
        if (TryLock(fd, rewrite) == 0) {
            if (!named || reopened >= ReopensMax || !ReplacedMeanwhile(fd, r)) return 0;
            if (std::uint16_t code = OpenAgainAs(fd, r)) return code;
            ++reopened;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return 0;   // no locks here: the run goes on without
        if (NsSince(start) >= static_cast<std::int64_t>(LockWaitMs) * 1'000'000) return DosSharingViolation;
        DosCheckBreak();
        timespec pause{0, LockPollNs};
        nanosleep(&pause, nullptr);
    }
}

std::uint16_t DosHoldInput(std::uint16_t handle, const CountedString& name, bool rewrite) {
    ReleaseHeld();
    DosLetGoInput();
    // The lock follows the file actually read: CON reads standard input.
    int fd = ReadFdOf(handle);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;   // nothing to hold
    if (fd <= 2) {
        // No name to open again by: what the descriptor reads is what the run sorts.
        int own = OwnDescriptionOf(fd);
        if (own < 0) return 0;
        ResolvedName none{};
        std::uint16_t code = WaitForLock(own, rewrite, false, none);
        if (code) {
            close(own);
            return code;
        }
        (rewrite ? HeldFd : ReaderFd) = own;
        return 0;
    }
    ResolvedName r;
    bool named = ResolveName(name, r) == 0 && r.Kind == NameKind::File;
    if (std::uint16_t code = WaitForLock(fd, rewrite, named, r)) return code;
    // A duplicate keeps the lock once the input itself is closed after loading.
    if (rewrite) HeldFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return 0;
}

// ---- the new file beside the original -------------------------------------------

std::uint16_t DosCheckWritable(const CountedString& name) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return 0;
    if (!r.Exists) return DosFileNotFound;
    struct stat st;
    if (stat(r.Path, &st) == 0 && S_ISDIR(st.st_mode)) return DosAccessDenied;
    int fd = open(r.Path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    close(fd);
    return 0;
}

// The suffix a test scripted for the next new file; none in the released build.
static const char* ScriptedSuffix() { return HostTestHooks && NextSuffix[0] ? NextSuffix : nullptr; }

static void RandomSuffix(char* out, std::size_t n) {
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (const char* scripted = ScriptedSuffix()) {
        std::size_t k = 0;
        for (; k < n && scripted[k]; ++k) out[k] = scripted[k];
        out[k] = 0;
        NextSuffix[0] = 0;
        return;
    }
    unsigned char bytes[32];
    if (n > sizeof bytes) n = sizeof bytes;
    if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        std::uint64_t x = static_cast<std::uint64_t>(t.tv_nsec) ^
                          (static_cast<std::uint64_t>(getpid()) << 32) ^ static_cast<std::uint64_t>(t.tv_sec);
        for (std::size_t k = 0; k < n; ++k) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            bytes[k] = static_cast<unsigned char>(x);
        }
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = Letters[bytes[k] % 36];
    out[n] = 0;
}

static std::uint16_t CloseAndGive(int dir, std::uint16_t code) {
    if (dir >= 0) close(dir);
    return code;
}

// The folder and the name of the file that path stands for: each symbolic link is
// followed one step at a time, relative to the folder it lies in, so no path longer
// than a link's own text is ever built.
static std::uint16_t FindTarget(const char* path, int& dirFd, char* name) {
    char at[HostPathMax];
    std::size_t n = std::strlen(path);
    std::memcpy(at, path, n + 1);
    int dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return DosCodeOf(errno, HostOp::Open);
    for (int hop = 0; hop <= LinkHopsMax; ++hop) {
        std::size_t cut = n;
        while (cut > 0 && at[cut - 1] != '/') --cut;
        if (cut == n) return CloseAndGive(dir, DosAccessDenied);   // names a folder
        if (n - cut >= EntryMax) return CloseAndGive(dir, DosPathNotFound);
        std::memcpy(name, at + cut, n - cut + 1);
        if (cut > 0) {
            at[cut] = 0;
            int next = openat(dir, at, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
            close(dir);
            dir = next;
        }
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
        if (!S_ISLNK(st.st_mode)) {
            dirFd = dir;
            return 0;
        }
        ssize_t got = readlinkat(dir, name, at, sizeof at - 1);
        if (got <= 0) return CloseAndGive(dir, got < 0 ? DosCodeOf(errno, HostOp::Open) : DosFileNotFound);
        at[got] = 0;
        n = static_cast<std::size_t>(got);
    }
    return CloseAndGive(dir, DosPathNotFound);
}

std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    // Devices and files that do not exist need no rewrite beside them.
    if (r.Kind != NameKind::File || !r.Exists) return DosReplaceUnavailable;
    if (Pending.Active) DosDiscardReplacement();
    int dir = -1;
    char target[EntryMax];
    if ((code = FindTarget(r.Path, dir, target)) != 0) return code;
    struct stat st;
    if (fstatat(dir, target, &st, 0) != 0) return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
    if (S_ISDIR(st.st_mode)) return CloseAndGive(dir, DosAccessDenied);
    if (!S_ISREG(st.st_mode)) return CloseAndGive(dir, DosReplaceUnavailable);
    if (!HandleFree()) return CloseAndGive(dir, DosNoHandle);

    // The new file's name: the prefix, the random part and the end.
    char temp[TempNameMax];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::memcpy(temp, ".vurn-", 6);
        RandomSuffix(temp + 6, 12);
        // O_EXCL with O_NOFOLLOW: an entry planted under the name, link or not, is
        // never opened; another name is drawn.
        fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) break;
        if (errno == EEXIST || errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return CloseAndGive(dir, DosReplaceUnavailable);
        return CloseAndGive(dir, DosCodeOf(errno, HostOp::Open));
    }
    if (fd < 0) return CloseAndGive(dir, DosReplaceUnavailable);
    // Owner first: a change of owner may clear the set-id bits that the mode sets.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* another owner cannot be given */ }
    if (fchmod(fd, st.st_mode & 07777) != 0) { /* keeps 0600 */ }
    std::uint16_t h;
    code = TakeHandle(fd, h, true);
    if (code) {
        unlinkat(dir, temp, 0);
        return CloseAndGive(dir, code);
    }
    Pending.Active = true;
    Pending.Handle = h;
    Pending.DirFd = dir;
    std::memcpy(Pending.TempName, temp, std::strlen(temp) + 1);
    std::memcpy(Pending.TargetName, target, std::strlen(target) + 1);
    KeptNewFile = LeftNewFile = false;
    handle = h;
    return 0;
}

// ---- putting it in place ---------------------------------------------------------

static void SyncFolder() {
    int fd = openat(Pending.DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

static void CloseFolder() {
    if (Pending.DirFd >= 0) close(Pending.DirFd);
    Pending.DirFd = -1;
}

// Bytes from..to of in written at the same place in out.
static std::uint16_t CopyRange(int in, int out, off_t from, off_t to) {
    static char buf[65536];
    while (from < to) {
        off_t left = to - from;
        std::size_t want = left < static_cast<off_t>(sizeof buf) ? static_cast<std::size_t>(left) : sizeof buf;
        ssize_t r = pread(in, buf, want, from);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return DosCodeOf(errno, HostOp::Read);
        if (r == 0) return DosReadFault;   // the new file is shorter than it was
        for (ssize_t done = 0; done < r;) {
            ssize_t w = pwrite(out, buf + done, static_cast<std::size_t>(r - done), from + done);
            if (w > 0) done += w;
            else if (w == 0) return DosDiskFull;
            else if (errno != EINTR) return DosCodeOf(errno, HostOp::Write);
        }
        from += r;
    }
    return 0;
}

// The room for the whole new text is taken in the original before a byte of it
// changes, so a full disk leaves the original as it was. Where the file system
// cannot allocate ahead, the part past the original's end is written first, and
// cut off again when it does not fit.
static std::uint16_t SecureSpace(int in, int out, off_t size, off_t had) {
    if (size == 0) return 0;
    int r;
    if (int e = TakeScripted(FailAllocateError)) {
        errno = e;
        r = -1;
    } else {
        do r = fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size);
        while (r != 0 && errno == EINTR);
    }
    if (r == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return DosCodeOf(errno, HostOp::Write);
    if (size <= had) return 0;
    std::uint16_t code = CopyRange(in, out, had, size);
    if (code && ftruncate(out, had) != 0) { /* the original's bytes are whole anyway */ }
    return code;
}

// Copies the complete new file over the original (one inode under several names).
static std::uint16_t CopyBack() {
    if (std::uint16_t code = TakeScripted(FailCopyBackCode)) return code;
    int in = openat(Pending.DirFd, Pending.TempName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return DosCodeOf(errno, HostOp::Read);
    int out = openat(Pending.DirFd, Pending.TargetName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        std::uint16_t code = DosCodeOf(errno, HostOp::Open);
        close(in);
        return code;
    }
    struct stat from, to;
    std::uint16_t code = 0;
    if (fstat(in, &from) != 0 || fstat(out, &to) != 0) code = DosCodeOf(errno, HostOp::Read);
    if (!code) code = SecureSpace(in, out, from.st_size, to.st_size);
    if (!code) code = CopyRange(in, out, 0, from.st_size);
    if (!code && ftruncate(out, from.st_size) != 0) code = DosCodeOf(errno, HostOp::Write);
    if (!code && fsync(out) != 0) code = DosCodeOf(errno, HostOp::Write);
    if (close(out) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, HostOp::Write);
    close(in);
    return code;
}

// The new file's name as a message shows it: with its folder's full path when that
// fits, else alone (it lies beside the file that was sorted).
static void NoteNewFile() {
    char link[32], folder[HostPathMax];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", Pending.DirFd);
    ssize_t n = readlink(link, folder, sizeof folder);
    std::size_t temp = std::strlen(Pending.TempName);
    if (n > 0 && folder[0] == '/' && static_cast<std::size_t>(n) + 1 + temp <= ShownMax) {
        if (n == 1) n = 0;   // the root: no second slash
        std::memcpy(KeptName, folder, static_cast<std::size_t>(n));
        KeptName[n] = '/';
        std::memcpy(KeptName + n + 1, Pending.TempName, temp + 1);
    } else {
        std::memcpy(KeptName, Pending.TempName, temp + 1);
    }
}

static std::uint16_t PutInPlace(int fd) {
    std::uint16_t code = 0;
    if (fsync(fd) != 0) code = DosCodeOf(errno, HostOp::Write);
    if (close(fd) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, HostOp::Write);
    if (code) {
        unlinkat(Pending.DirFd, Pending.TempName, 0);
        return code;
    }
    struct stat st;
    // A rename would leave the other names of a hard-linked file on the old content.
    bool copyBack = fstatat(Pending.DirFd, Pending.TargetName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink > 1;
    if (!copyBack && renameat(Pending.DirFd, Pending.TempName, Pending.DirFd, Pending.TargetName) != 0) {
        int e = errno;
        // A sticky folder lets another user's file be written but not replaced; an
        // append-only one lets no entry go.
        if (e != EPERM && e != EACCES) {
            unlinkat(Pending.DirFd, Pending.TempName, 0);
            return DosCodeOf(e, HostOp::Write);
        }
        copyBack = true;
    }
    if (!copyBack) {
        SyncFolder();
        return 0;
    }
    code = CopyBack();
    if (code) {
        KeptNewFile = true;
        NoteNewFile();
        return code;
    }
    if (TakeScripted(FailRemoveCode) || unlinkat(Pending.DirFd, Pending.TempName, 0) != 0) {
        LeftNewFile = true;
        NoteNewFile();
    }
    return 0;
}

std::uint16_t DosCommitReplacement(std::uint16_t handle) {
    if (!Pending.Active || Pending.Handle != handle) return DosInvalidHandle;
    int fd = ReleaseReplacement(handle);
    if (fd < 0) return DosInvalidHandle;
    Pending.Active = false;
    std::uint16_t code = PutInPlace(fd);
    CloseFolder();
    ReleaseHeld();   // the file is done with: another run may take it
    return code;
}

void DosDiscardReplacement() {
    if (!Pending.Active) return;
    Pending.Active = false;
    int fd = ReleaseReplacement(Pending.Handle);
    if (fd >= 0) close(fd);
    unlinkat(Pending.DirFd, Pending.TempName, 0);
    CloseFolder();
}

bool DosKeptReplacement(CountedString& name) {
    if (!KeptNewFile) return false;
    AssignText(name, KeptName);
    return true;
}

bool DosLeftReplacement(CountedString& name) {
    if (!LeftNewFile) return false;
    AssignText(name, KeptName);
    return true;
}

#ifdef VURN_TEST_HOOKS
void TestFailNextCopyBack(std::uint16_t code) { FailCopyBackCode = code; }
void TestFailNextRemove() { FailRemoveCode = DosAccessDenied; }
void TestFailNextLock(int hostError) { FailLockError = hostError; }
void TestFailNextAllocate(int hostError) { FailAllocateError = hostError; }
void TestSetLockWait(unsigned ms) { LockWaitMs = ms; }
void TestSetNextReplacementSuffix(const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (n >= sizeof NextSuffix) n = sizeof NextSuffix - 1;
    std::memcpy(NextSuffix, suffix, n);
    NextSuffix[n] = 0;
}
void TestDosReset() {
    ResetHandles();
    ResetProcess();
    FailCopyBackCode = FailRemoveCode = 0;
    FailLockError = FailAllocateError = 0;
    LockWaitMs = 10000;
    NextSuffix[0] = 0;
    Pending.Active = false;
    CloseFolder();
    ReleaseHeld();
    DosLetGoInput();
    KeptNewFile = LeftNewFile = false;
}
#endif
