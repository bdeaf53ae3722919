// platform/DosRewrite.cpp - a file sorted onto itself: a new file beside it, synced,
// then renamed over it (or copied back where a rename would lose other names).
#include "platform/DosRewrite.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/HostSupport.hpp"

namespace {
// The new file of a rewrite onto itself, until it is committed or discarded.
struct Replacement {
    bool Active;
    std::uint16_t Handle;
    char TempPath[HostPathMax];
    char TargetPath[HostPathMax];
};
Replacement Pending;
bool KeptNewFile;
char KeptPath[HostPathMax];

// Scripts of the test build.
std::uint16_t FailCopyBackCode;
char NextSuffix[32];
}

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

std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    // Devices and files that do not exist need no rewrite beside them.
    if (r.Kind != NameKind::File || !r.Exists) return DosReplaceUnavailable;
    if (Pending.Active) DosDiscardReplacement();
    char target[HostPathMax];
    if (!realpath(r.Path, target)) return DosCodeOf(errno, HostOp::Open);
    struct stat st;
    if (stat(target, &st) != 0) return DosCodeOf(errno, HostOp::Open);
    if (S_ISDIR(st.st_mode)) return DosAccessDenied;
    if (!S_ISREG(st.st_mode)) return DosReplaceUnavailable;
    if (!HandleFree()) return DosNoHandle;

    std::size_t dirLen = std::strlen(target);
    while (dirLen > 0 && target[dirLen - 1] != '/') --dirLen;
    // The new file's name: the directory, the prefix, the random part and the end.
    constexpr std::size_t TempNameRoom = sizeof(".vurn-") - 1 + 12 + 1;
    if (dirLen + TempNameRoom > HostPathMax) return DosReplaceUnavailable;
    char temp[HostPathMax];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::memcpy(temp, target, dirLen);
        std::memcpy(temp + dirLen, ".vurn-", 6);
        RandomSuffix(temp + dirLen + 6, 12);
        // O_EXCL with O_NOFOLLOW: an entry planted under the name, link or not, is
        // never opened; another name is drawn.
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) break;
        if (errno == EEXIST || errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM || errno == EROFS) return DosReplaceUnavailable;
        return DosCodeOf(errno, HostOp::Open);
    }
    if (fd < 0) return DosReplaceUnavailable;
    // Owner first: a change of owner may clear the set-id bits that the mode sets.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* another owner cannot be given */ }
    if (fchmod(fd, st.st_mode & 07777) != 0) { /* keeps 0600 */ }
    std::uint16_t h;
    code = TakeHandle(fd, h, true);
    if (code) {
        unlink(temp);
        return code;
    }
    Pending.Active = true;
    Pending.Handle = h;
    std::memcpy(Pending.TempPath, temp, std::strlen(temp) + 1);
    std::memcpy(Pending.TargetPath, target, std::strlen(target) + 1);
    KeptNewFile = false;
    HostSteps.DiscardNewFile = DosDiscardReplacement;   // an end before the commit removes it
    handle = h;
    return 0;
}

static void SyncDirectoryOf(const char* path) {
    char dir[HostPathMax];
    std::size_t n = std::strlen(path);
    while (n > 0 && path[n - 1] != '/') --n;
    if (n == 0) { dir[0] = '.'; n = 1; }
    std::memcpy(dir, path, n);
    dir[n] = 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Copies the complete new file over the original (one inode under several names).
static std::uint16_t CopyBack(const char* from, const char* to) {
    if (std::uint16_t code = TakeScripted(FailCopyBackCode)) return code;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return DosCodeOf(errno, HostOp::Read);
    int out = open(to, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        std::uint16_t code = DosCodeOf(errno, HostOp::Open);
        close(in);
        return code;
    }
    static char buf[65536];
    std::uint16_t code = 0;
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) { code = DosCodeOf(errno, HostOp::Read); break; }
        if (r == 0) break;
        for (ssize_t done = 0; done < r && !code;) {
            ssize_t w = write(out, buf + done, static_cast<std::size_t>(r - done));
            if (w > 0) done += w;
            else if (w == 0) code = DosDiskFull;
            else if (errno != EINTR) code = DosCodeOf(errno, HostOp::Write);
        }
        if (code) break;
    }
    if (!code && fsync(out) != 0) code = DosCodeOf(errno, HostOp::Write);
    if (close(out) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, HostOp::Write);
    close(in);
    return code;
}

std::uint16_t DosCommitReplacement(std::uint16_t handle) {
    if (!Pending.Active || Pending.Handle != handle) return DosInvalidHandle;
    int fd = ReleaseReplacement(handle);
    if (fd < 0) return DosInvalidHandle;
    Pending.Active = false;
    std::uint16_t code = 0;
    if (fsync(fd) != 0) code = DosCodeOf(errno, HostOp::Write);
    if (close(fd) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, HostOp::Write);
    if (code) {
        unlink(Pending.TempPath);
        return code;
    }
    struct stat st;
    // A rename would leave the other names of a hard-linked file on the old content.
    bool copyBack = stat(Pending.TargetPath, &st) == 0 && st.st_nlink > 1;
    if (!copyBack && rename(Pending.TempPath, Pending.TargetPath) != 0) {
        int e = errno;
        // A sticky folder lets another user's file be written but not replaced.
        if (e != EPERM && e != EACCES) {
            unlink(Pending.TempPath);
            return DosCodeOf(e, HostOp::Write);
        }
        copyBack = true;
    }
    if (copyBack) {
        code = CopyBack(Pending.TempPath, Pending.TargetPath);
        if (code) {
            KeptNewFile = true;
            std::memcpy(KeptPath, Pending.TempPath, std::strlen(Pending.TempPath) + 1);
            return code;
        }
        unlink(Pending.TempPath);
        return 0;
    }
    SyncDirectoryOf(Pending.TargetPath);
    return 0;
}

void DosDiscardReplacement() {
    if (!Pending.Active) return;
    Pending.Active = false;
    int fd = ReleaseReplacement(Pending.Handle);
    if (fd >= 0) close(fd);
    unlink(Pending.TempPath);
}

bool DosKeptReplacement(CountedString& name) {
    if (!KeptNewFile) return false;
    AssignText(name, KeptPath);
    return true;
}

#ifdef VURN_TEST_HOOKS
void TestFailNextCopyBack(std::uint16_t code) { FailCopyBackCode = code; }
void TestSetNextReplacementSuffix(const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (n >= sizeof NextSuffix) n = sizeof NextSuffix - 1;
    std::memcpy(NextSuffix, suffix, n);
    NextSuffix[n] = 0;
}
void TestDosReset() {
    ResetHandles();
    ResetProcess();
    FailCopyBackCode = 0;
    NextSuffix[0] = 0;
    Pending.Active = false;
    KeptNewFile = false;
}
#endif
