// platform/Dos.cpp - the DOS services on the host: version, command tail, handles
// over host descriptors, DOS file-name rules, error codes, Ctrl-C, process end, and
// the safe rewrite of a file onto itself.
#include "platform/Dos.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Crt.hpp"

namespace {
constexpr int HandleCount = 20;           // the DOS default FILES limit of a process
constexpr int FirstFileHandle = 5;        // 0 to 4: the standard devices
constexpr std::size_t PathMax = 4096;
constexpr std::size_t TailMax = 127;
constexpr std::uint8_t CutNameLength = 79;   // names longer than this were cut by the program
constexpr std::size_t AtomicWrite = 4096;    // PIPE_BUF: such a write fits where poll saw room

enum SlotKind : std::uint8_t { SlotFree, SlotHost, SlotNull, SlotConsole, SlotClosedStandard };

struct Slot {
    SlotKind Kind;
    bool Keyboard;     // the keyboard's terminal: read as console input
    bool Screen;       // the screen's terminal: written as the console device
    int Fd;
};

Slot Slots[HandleCount];
bool SlotsReady;

std::uint8_t VersionMajor = 5, VersionMinor = 0;

int ArgCount;
const char* const* ArgValues;
#ifdef VURN_TEST_HOOKS
char ArgPool[8192];
const char* ArgPointers[256];
#endif

volatile std::sig_atomic_t BreakNoted;
volatile std::sig_atomic_t BreakSignal;     // the signal that noted it; 0 for a test
volatile std::sig_atomic_t BreakFromKey;    // sent by a terminal's break key, not by kill
bool BreaksIgnored;
bool BreakTaken;                         // the handler of a taken break is running
void (*CtrlCHandler)();

bool LastWriteBrokePipe;

// The new file of a rewrite onto itself, until it is committed or discarded.
struct Replacement {
    bool Active;
    std::uint16_t Handle;
    char TempPath[PathMax];
    char TargetPath[PathMax];
};
Replacement Pending;
bool KeptNewFile;
char KeptPath[PathMax];

#ifdef VURN_TEST_HOOKS
std::uint16_t FailWriteCode, FailReadCode;
unsigned FailWriteAfter;
std::uint16_t FailCopyBackCode;
char NextSuffix[32];
#endif
}

// ---- handles -------------------------------------------------------------------

// Terminal roles of a descriptor: the keyboard is the terminal of fd 0, the screen
// the terminal the console unit writes to (fd 2, else fd 1).
static bool SameTerminal(int fd, int other) {
    struct stat a, b;
    return isatty(other) == 1 && fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_rdev == b.st_rdev;
}

static void SetRoles(Slot& s) {
    s.Keyboard = s.Screen = false;
    if (isatty(s.Fd) != 1) return;
    s.Keyboard = SameTerminal(s.Fd, 0);
    s.Screen = SameTerminal(s.Fd, isatty(2) == 1 ? 2 : 1);
}

static void SetStandardSlot(int h, bool closed) {
    Slots[h].Kind = closed ? SlotClosedStandard : SlotHost;
    Slots[h].Fd = h;
    Slots[h].Keyboard = Slots[h].Screen = false;
    if (!closed) SetRoles(Slots[h]);
}

static void EnsureSlots() {
    if (SlotsReady) return;
    SlotsReady = true;
    for (int h = 0; h < 3; ++h) SetStandardSlot(h, false);
}

static Slot* SlotOf(std::uint16_t handle) {
    EnsureSlots();
    if (handle >= HandleCount || Slots[handle].Kind == SlotFree) return nullptr;
    return &Slots[handle];
}

static int FreeHandle() {
    EnsureSlots();
    for (int h = FirstFileHandle; h < HandleCount; ++h)
        if (Slots[h].Kind == SlotFree) return h;
    return -1;
}

// Host errors as DOS codes; never 0.
enum class Op { Open, Read, Write };
static std::uint16_t DosCodeOf(int e, Op op) {
    switch (e) {
    case ENOENT: return DosFileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return DosPathNotFound;
    case EMFILE: case ENFILE: return DosNoHandle;
    case EACCES: case EPERM: case EISDIR: case EROFS: case ETXTBSY: return DosAccessDenied;
    case EBADF: return DosInvalidHandle;
    case EIO:
        if (op == Op::Write) return DosWriteFault;
        if (op == Op::Read) return DosReadFault;
        return DosGeneralFailure;
    case ENOSPC: case EFBIG: case EDQUOT: case EPIPE: return DosDiskFull;
    default: return DosGeneralFailure;
    }
}

// A write of at most AtomicWrite bytes to a descriptor that polls writable does not block.
static bool WritableNow(int fd) {
    pollfd pf{fd, POLLOUT, 0};
    int r;
    do r = poll(&pf, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0;   // an error or hang-up counts: the write then fails at once
}

// ---- start, version, command tail ----------------------------------------------

static void NoteBreak(int sig, siginfo_t* info, void*) {
    BreakSignal = sig;
    BreakFromKey = info && info->si_code == SI_KERNEL;
    BreakNoted = 1;
}

static void SetSignalRules() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // No SA_RESTART: a blocked read or write returns, and the break can be taken.
    struct sigaction note{};
    note.sa_sigaction = NoteBreak;
    sigemptyset(&note.sa_mask);
    note.sa_flags = SA_SIGINFO;
    const int breaks[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int s : breaks) sigaction(s, &note, nullptr);
}

void DosStart(int argc, char** argv) {
    ArgCount = argc;
    ArgValues = argv;
    // A closed standard descriptor is held by /dev/null so that no file opened later
    // takes its number; its DOS handle still answers as closed.
    bool closed[3];
    for (int fd = 0; fd < 3; ++fd) {
        closed[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (!closed[fd]) continue;
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
    for (int h = 0; h < HandleCount; ++h) Slots[h].Kind = SlotFree;
    for (int h = 0; h < 3; ++h) SetStandardSlot(h, closed[h]);
    SlotsReady = true;
    SetSignalRules();
}

std::uint8_t DosVersionMajor() { return VersionMajor; }
std::uint8_t DosVersionMinor() { return VersionMinor; }

bool DosCommandTail(CountedString& tail) {
    tail.Len = 0;
    std::size_t n = 0;
    char text[TailMax];
    for (int k = 1; k < ArgCount; ++k) {
        std::size_t len = std::strlen(ArgValues[k]);
        std::size_t need = len + (k > 1 ? 1 : 0);
        if (n + need > TailMax) return false;
        if (k > 1) text[n++] = ' ';
        std::memcpy(text + n, ArgValues[k], len);
        n += len;
    }
    AssignText(tail, text, n);
    return true;
}

// ---- device information, reads and writes -------------------------------------

static bool IsNullDevice(const struct stat& st) {
    struct stat nul;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &nul) == 0 && S_ISCHR(nul.st_mode) &&
           st.st_rdev == nul.st_rdev;
}

std::uint16_t DosDeviceInfo(std::uint16_t handle, std::uint16_t& info) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    if (s->Kind == SlotNull) { info = DevCharacter | DevNull; return 0; }
    if (s->Kind == SlotConsole) { info = DevCharacter | DevConsoleIn | DevConsoleOut; return 0; }
    struct stat st;
    if (fstat(s->Fd, &st) != 0) return DosCodeOf(errno, Op::Open);
    if (isatty(s->Fd) == 1)
        info = DevCharacter | DevConsoleIn | DevConsoleOut;
    else if (IsNullDevice(st))
        info = DevCharacter | DevNull;
    else if (S_ISCHR(st.st_mode))
        info = DevCharacter;
    else
        info = 0;   // a disk file (drive A:, not yet written) or a pipe
    return 0;
}

#ifdef VURN_TEST_HOOKS
// A scripted failure answers once: its code, then nothing more.
static std::uint16_t TakeScripted(std::uint16_t& code) {
    std::uint16_t c = code;
    code = 0;
    return c;
}
#endif

std::uint16_t DosRead(std::uint16_t handle, void* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    DosCheckBreak();
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    if (s->Kind == SlotConsole || (s->Kind == SlotHost && s->Keyboard))
        return CrtRead(static_cast<char*>(buf), n, got);
#ifdef VURN_TEST_HOOKS
    if (FailReadCode) return TakeScripted(FailReadCode);
#endif
    if (s->Kind == SlotNull || n == 0) return 0;
    for (;;) {
        ssize_t r = read(s->Fd, buf, n);
        if (r >= 0) {
            got = static_cast<std::uint16_t>(r);
            return 0;
        }
        if (errno != EINTR) return DosCodeOf(errno, Op::Read);
        DosCheckBreak();
        if (DosBreakPending()) return DosReadFault;   // a break during the stop: not retried
    }
}

std::uint16_t DosWrite(std::uint16_t handle, const void* buf, std::uint16_t n, std::uint16_t& done) {
    done = 0;
    DosCheckBreak();
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    // The console device never fails: a lost screen loses the text, nothing else.
    if (s->Kind == SlotConsole || (s->Kind == SlotHost && s->Screen)) {
        CrtWrite(static_cast<const char*>(buf), n);
        done = n;
        return 0;
    }
#ifdef VURN_TEST_HOOKS
    if (FailWriteCode) {
        if (FailWriteAfter == 0) {
            LastWriteBrokePipe = false;
            return TakeScripted(FailWriteCode);
        }
        --FailWriteAfter;
    }
#endif
    if (s->Kind == SlotNull) { done = n; return 0; }
    const char* p = static_cast<const char*>(buf);
    while (done < n) {
        std::size_t chunk = n - done;
        if (BreakTaken) {
            // The run is ending on a break: a pipe nobody empties is not waited for.
            if (!WritableNow(s->Fd)) { LastWriteBrokePipe = false; return DosWriteFault; }
            if (chunk > AtomicWrite) chunk = AtomicWrite;
        }
        ssize_t w = write(s->Fd, p + done, chunk);
        if (w > 0) { done = static_cast<std::uint16_t>(done + w); continue; }
        if (w == 0) { LastWriteBrokePipe = false; return DosDiskFull; }
        if (errno == EINTR) {
            DosCheckBreak();
            if (!DosBreakPending()) continue;
            LastWriteBrokePipe = false;   // a break during the stop: not retried
            return DosWriteFault;
        }
        LastWriteBrokePipe = errno == EPIPE;
        return DosCodeOf(errno, Op::Write);
    }
    return 0;
}

std::uint16_t DosClose(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    // The standard handles stay open for the whole run, as the run time keeps them.
    if (handle < FirstFileHandle) return 0;
    SlotKind kind = s->Kind;
    int fd = s->Fd;
    s->Kind = SlotFree;
    if (Pending.Active && Pending.Handle == handle) Pending.Handle = 0;
    if (kind != SlotHost) return 0;
    return close(fd) == 0 || errno == EINTR ? 0 : DosCodeOf(errno, Op::Write);
}

bool DosIsConsoleHandle(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    return s && s->Kind == SlotConsole;
}

bool DosBrokenPipe() { return LastWriteBrokePipe; }

// ---- file names ----------------------------------------------------------------

enum class NameKind { File, Null, Console };

struct ResolvedName {
    NameKind Kind;
    bool Exists;           // the final entry exists (it may be a dangling link)
    char Path[PathMax];    // host path of a file
};

static char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

static bool SameIgnoringCase(const char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (Upper(a[k]) != Upper(b[k])) return false;
    return true;
}

static bool StartsWord(const char* arg, std::size_t at) {
    return at == 0 || arg[at - 1] == ' ' || arg[at - 1] == '/' || arg[at - 1] == '"';
}
static bool EndsWord(char c) { return c == 0 || c == ' ' || c == '/' || c == '"'; }

// The typed spelling of the program's upper-cased name: a whole word of the typed
// arguments. A name of the cut length found only as the start of a longer word is
// one that the program cut (cut is set then).
static bool FindTyped(const CountedString& name, char* typed, bool& cut) {
    cut = false;
    const char* part = nullptr;
    const char* longer = nullptr;
    for (int k = 1; k < ArgCount && !part; ++k) {
        const char* arg = ArgValues[k];
        std::size_t len = std::strlen(arg);
        for (std::size_t at = 0; at + name.Len <= len; ++at) {
            if (!SameIgnoringCase(arg + at, name.Text, name.Len)) continue;
            bool starts = StartsWord(arg, at);
            bool ends = EndsWord(arg[at + name.Len]);
            if (starts && ends) { part = arg + at; break; }
            if (starts && !longer) longer = arg + at;
        }
    }
    if (!part && longer && name.Len == CutNameLength) cut = true;
    if (!part) return false;
    std::memcpy(typed, part, name.Len);
    typed[name.Len] = 0;
    return true;
}

static bool Append(char* path, std::size_t& len, const char* text, std::size_t n) {
    if (len + n + 1 > PathMax) return false;
    std::memcpy(path + len, text, n);
    len += n;
    path[len] = 0;
    return true;
}

// The entry of dir/component: first the typed spelling, then any spelling that
// equals it without regard to case. 0 and the entry (found or, when missing, the
// typed spelling), or 2 when several entries match only without regard to case.
static std::uint16_t LookUp(char* path, std::size_t& len, const char* typed, std::size_t n,
                            bool& found) {
    std::size_t base = len;
    found = false;
    if (!Append(path, len, typed, n)) return DosPathNotFound;
    struct stat st;
    if (lstat(path, &st) == 0) { found = true; return 0; }
    if (errno == EACCES) return DosAccessDenied;   // a folder on the way may not be searched
    if ((n == 1 && typed[0] == '.') || (n == 2 && typed[0] == '.' && typed[1] == '.')) return 0;
    path[base] = 0;
    DIR* d = opendir(base ? path : ".");
    path[base] = typed[0];
    if (!d) return 0;
    char match[256];
    int matches = 0;
    while (dirent* e = readdir(d)) {
        if (std::strlen(e->d_name) != n || !SameIgnoringCase(e->d_name, typed, n)) continue;
        if (++matches == 1) std::memcpy(match, e->d_name, n);
    }
    closedir(d);
    if (matches > 1) return DosFileNotFound;
    if (matches == 1) {
        std::memcpy(path + base, match, n);
        found = true;
    }
    return 0;
}

static bool IsDeviceName(const char* c, std::size_t n, const char* device) {
    std::size_t stem = 0;
    while (stem < n && c[stem] != '.') ++stem;
    return stem == 3 && SameIgnoringCase(c, device, 3);
}

// The DOS name rules on the host file system: '\' (or '/') separates directories,
// each component is found in the spelling typed, then without regard to case; NUL
// and CON are devices in every directory.
static std::uint16_t ResolveName(const CountedString& name, ResolvedName& out) {
    out.Kind = NameKind::File;
    out.Exists = false;
    out.Path[0] = 0;
    if (name.Len == 0) return DosPathNotFound;
    for (std::uint8_t k = 0; k < name.Len; ++k) {
        char c = name.Text[k];
        if (c == '*' || c == '?' || c == '"' || c == ':' || c == 0) return DosPathNotFound;
    }
    char typed[256];
    bool cut = false;
    if (!FindTyped(name, typed, cut)) {
        std::memcpy(typed, name.Text, name.Len);
        typed[name.Len] = 0;
    }
    if (cut) return DosPathNotFound;   // never open or create a file under a cut name

    std::size_t len = 0;
    std::size_t at = 0;
    const std::size_t end = name.Len;
    if (typed[0] == '\\' || typed[0] == '/') {
        Append(out.Path, len, "/", 1);
        at = 1;
    }
    for (;;) {
        std::size_t stop = at;
        while (stop < end && typed[stop] != '\\' && typed[stop] != '/') ++stop;
        std::size_t n = stop - at;
        if (n == 0) return DosPathNotFound;   // empty component or trailing separator
        bool last = stop == end;
        if (last && (IsDeviceName(typed + at, n, "NUL") || IsDeviceName(typed + at, n, "CON"))) {
            out.Kind = IsDeviceName(typed + at, n, "NUL") ? NameKind::Null : NameKind::Console;
            return 0;
        }
        bool found = false;
        std::uint16_t code = LookUp(out.Path, len, typed + at, n, found);
        if (code) return last || code == DosAccessDenied ? code : DosPathNotFound;
        if (last) {
            out.Exists = found;
            return 0;
        }
        struct stat st;
        if (!found || stat(out.Path, &st) != 0 || !S_ISDIR(st.st_mode)) return DosPathNotFound;
        if (!Append(out.Path, len, "/", 1)) return DosPathNotFound;
        at = stop + 1;
    }
}

static std::uint16_t OpenDevice(NameKind kind, std::uint16_t& handle) {
    int h = FreeHandle();
    if (h < 0) return DosNoHandle;
    Slots[h].Kind = kind == NameKind::Null ? SlotNull : SlotConsole;
    Slots[h].Fd = -1;
    Slots[h].Keyboard = Slots[h].Screen = false;
    handle = static_cast<std::uint16_t>(h);
    return 0;
}

static std::uint16_t TakeHandle(int fd, std::uint16_t& handle) {
    int h = FreeHandle();
    if (h < 0) {
        close(fd);
        return DosNoHandle;
    }
    Slots[h].Kind = SlotHost;
    Slots[h].Fd = fd;
    SetRoles(Slots[h]);
    handle = static_cast<std::uint16_t>(h);
    return 0;
}

static std::uint16_t NotADirectory(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return DosAccessDenied;
    return 0;
}

std::uint16_t DosOpen(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return OpenDevice(r.Kind, handle);
    if (!r.Exists) return DosFileNotFound;
    if (FreeHandle() < 0) return DosNoHandle;
    int fd;
    do fd = open(r.Path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR && (DosCheckBreak(), true));
    if (fd < 0) return DosCodeOf(errno, Op::Open);
    if ((code = NotADirectory(fd)) != 0) {
        close(fd);
        return code;
    }
    return TakeHandle(fd, handle);
}

std::uint16_t DosCreate(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return OpenDevice(r.Kind, handle);
    if (FreeHandle() < 0) return DosNoHandle;
    struct stat st;
    if (r.Exists && stat(r.Path, &st) == 0 && S_ISDIR(st.st_mode)) return DosAccessDenied;
    int fd;
    do fd = open(r.Path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR && (DosCheckBreak(), true));
    if (fd < 0) return DosCodeOf(errno, Op::Open);
    return TakeHandle(fd, handle);
}

bool DosSameFile(const CountedString& a, const CountedString& b) {
    ResolvedName ra, rb;
    if (ResolveName(a, ra) != 0 || ResolveName(b, rb) != 0) return false;
    if (ra.Kind != NameKind::File || rb.Kind != NameKind::File) return false;
    struct stat sa, sb;
    if (stat(ra.Path, &sa) != 0 || stat(rb.Path, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ---- safe rewrite of a file onto itself ----------------------------------------

std::uint16_t DosCheckWritable(const CountedString& name) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return 0;
    if (!r.Exists) return DosFileNotFound;
    struct stat st;
    if (stat(r.Path, &st) == 0 && S_ISDIR(st.st_mode)) return DosAccessDenied;
    int fd = open(r.Path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return DosCodeOf(errno, Op::Open);
    close(fd);
    return 0;
}

static void RandomSuffix(char* out, std::size_t n) {
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
#ifdef VURN_TEST_HOOKS
    if (NextSuffix[0]) {
        std::size_t k = 0;
        for (; k < n && NextSuffix[k]; ++k) out[k] = NextSuffix[k];
        out[k] = 0;
        NextSuffix[0] = 0;
        return;
    }
#endif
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
    char target[PathMax];
    if (!realpath(r.Path, target)) return DosCodeOf(errno, Op::Open);
    struct stat st;
    if (stat(target, &st) != 0) return DosCodeOf(errno, Op::Open);
    if (S_ISDIR(st.st_mode)) return DosAccessDenied;
    if (!S_ISREG(st.st_mode)) return DosReplaceUnavailable;
    if (FreeHandle() < 0) return DosNoHandle;

    std::size_t dirLen = std::strlen(target);
    while (dirLen > 0 && target[dirLen - 1] != '/') --dirLen;
    // The new file's name: the directory, the prefix, the random part and the end.
    constexpr std::size_t TempNameRoom = sizeof(".vurn-") - 1 + 12 + 1;
    if (dirLen + TempNameRoom > PathMax) return DosReplaceUnavailable;
    char temp[PathMax];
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
        return DosCodeOf(errno, Op::Open);
    }
    if (fd < 0) return DosReplaceUnavailable;
    // Owner first: a change of owner may clear the set-id bits that the mode sets.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* another owner cannot be given */ }
    if (fchmod(fd, st.st_mode & 07777) != 0) { /* keeps 0600 */ }
    std::uint16_t h;
    code = TakeHandle(fd, h);
    if (code) {
        unlink(temp);
        return code;
    }
    Pending.Active = true;
    Pending.Handle = h;
    std::memcpy(Pending.TempPath, temp, std::strlen(temp) + 1);
    std::memcpy(Pending.TargetPath, target, std::strlen(target) + 1);
    KeptNewFile = false;
    handle = h;
    return 0;
}

static void SyncDirectoryOf(const char* path) {
    char dir[PathMax];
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
#ifdef VURN_TEST_HOOKS
    if (FailCopyBackCode) return TakeScripted(FailCopyBackCode);
#endif
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return DosCodeOf(errno, Op::Read);
    int out = open(to, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (out < 0) {
        std::uint16_t code = DosCodeOf(errno, Op::Open);
        close(in);
        return code;
    }
    static char buf[65536];
    std::uint16_t code = 0;
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) { code = DosCodeOf(errno, Op::Read); break; }
        if (r == 0) break;
        for (ssize_t done = 0; done < r && !code;) {
            ssize_t w = write(out, buf + done, static_cast<std::size_t>(r - done));
            if (w > 0) done += w;
            else if (w == 0) code = DosDiskFull;
            else if (errno != EINTR) code = DosCodeOf(errno, Op::Write);
        }
        if (code) break;
    }
    if (!code && fsync(out) != 0) code = DosCodeOf(errno, Op::Write);
    if (close(out) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, Op::Write);
    close(in);
    return code;
}

std::uint16_t DosCommitReplacement(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!Pending.Active || Pending.Handle != handle || !s || s->Kind != SlotHost)
        return DosInvalidHandle;
    int fd = s->Fd;
    s->Kind = SlotFree;
    Pending.Active = false;
    std::uint16_t code = 0;
    if (fsync(fd) != 0) code = DosCodeOf(errno, Op::Write);
    if (close(fd) != 0 && !code && errno != EINTR) code = DosCodeOf(errno, Op::Write);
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
            return DosCodeOf(e, Op::Write);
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
    if (Pending.Handle != 0 && Pending.Handle < HandleCount && Slots[Pending.Handle].Kind == SlotHost) {
        close(Slots[Pending.Handle].Fd);
        Slots[Pending.Handle].Kind = SlotFree;
    }
    unlink(Pending.TempPath);
}

bool DosKeptReplacement(CountedString& name) {
    if (!KeptNewFile) return false;
    AssignText(name, KeptPath);
    return true;
}

// ---- Ctrl-C and the end ----------------------------------------------------------

void DosSetCtrlCHandler(void (*handler)()) { CtrlCHandler = handler; }

static bool EchoedByTerminal(int sig) {
    if ((sig != SIGINT && sig != SIGQUIT) || !BreakFromKey) return false;
    int fd = isatty(2) == 1 ? 2 : isatty(1) == 1 ? 1 : -1;   // the screen, as the console unit picks it
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) return false;
    return (t.c_lflag & ISIG) && (t.c_lflag & ECHO) && (t.c_lflag & ECHOCTL);
}

void DosCheckBreak() {
    if (!BreakNoted || BreaksIgnored) return;
    BreakNoted = 0;
    BreakTaken = true;
    CrtFlushKeyboard();
    // A break key typed on the screen's terminal has been echoed there already.
    if (EchoedByTerminal(BreakSignal))
        CrtWrite("\r\n", 2);
    else
        CrtWrite("^C\r\n", 4);
    if (CtrlCHandler) {
        CtrlCHandler();
        BreakTaken = false;
        return;   // a handler that returns lets the program go on, as DOS does
    }
    DosExit(255);
}

bool DosBreakPending() { return BreakNoted != 0; }
bool DosBreakUnderWay() { return BreakNoted != 0 || BreakTaken; }
void DosIgnoreBreaks() { BreaksIgnored = true; }

void DosExit(std::uint8_t code) {
    DosIgnoreBreaks();
    DosDiscardReplacement();
    CrtRestore();
    _exit(code);
}

#ifdef VURN_TEST_HOOKS
void TestSetDosVersion(std::uint8_t major, std::uint8_t minor) {
    VersionMajor = major;
    VersionMinor = minor;
}

void TestSetArguments(int argc, const char* const* argv) {
    std::size_t used = 0;
    int n = 0;
    for (int k = 0; k < argc && n < 256; ++k) {
        std::size_t len = std::strlen(argv[k]);
        if (used + len + 1 > sizeof ArgPool) break;
        std::memcpy(ArgPool + used, argv[k], len + 1);
        ArgPointers[n++] = ArgPool + used;
        used += len + 1;
    }
    ArgCount = n;
    ArgValues = ArgPointers;
}

void TestFailNextWrite(std::uint16_t code) { TestFailWriteAfter(code, 0); }
void TestFailWriteAfter(std::uint16_t code, unsigned goodWrites) {
    FailWriteCode = code;
    FailWriteAfter = goodWrites;
}
void TestFailNextRead(std::uint16_t code) { FailReadCode = code; }
void TestFailNextCopyBack(std::uint16_t code) { FailCopyBackCode = code; }
void TestNoteBreak() {
    BreakSignal = 0;
    BreakFromKey = 0;
    BreakNoted = 1;
}
void TestSetNextReplacementSuffix(const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (n >= sizeof NextSuffix) n = sizeof NextSuffix - 1;
    std::memcpy(NextSuffix, suffix, n);
    NextSuffix[n] = 0;
}
void TestDosReset() {
    for (int h = FirstFileHandle; h < HandleCount; ++h)
        if (Slots[h].Kind == SlotHost) close(Slots[h].Fd);
    for (Slot& s : Slots) s.Kind = SlotFree;
    SlotsReady = false;
    BreakNoted = 0;
    BreaksIgnored = false;
    BreakTaken = false;
    CtrlCHandler = nullptr;
    LastWriteBrokePipe = false;
    FailWriteCode = FailReadCode = FailCopyBackCode = 0;
    FailWriteAfter = 0;
    NextSuffix[0] = 0;
    Pending.Active = false;
    KeptNewFile = false;
    VersionMajor = 5;
    VersionMinor = 0;
}
#endif
