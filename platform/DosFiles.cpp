// platform/DosFiles.cpp - DOS handles over host descriptors: the standard handles, the
// devices NUL and CON, files opened by name, reads and writes with the break checks.
#include "platform/DosFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostConsole.hpp"
#include "platform/HostProcess.hpp"
#include "platform/HostSupport.hpp"
#include "platform/posix/PosixSupport.hpp"

namespace {
constexpr int HandleCount = 20;           // the DOS default FILES limit of a process
constexpr int FirstFileHandle = 5;        // 0 to 4: the standard devices

enum SlotKind : std::uint8_t { SlotFree, SlotHost, SlotNull, SlotConsole, SlotClosedStandard };

struct Slot {
    SlotKind Kind;
    bool Keyboard;     // the keyboard's terminal: read as console input
    bool Screen;       // the screen's terminal: written as the console device
    bool Terminal;     // another terminal: read and shown as the console would
    bool Replacement;  // the new file of a rewrite onto itself
    int Fd;
};

Slot Slots[HandleCount];
bool SlotsReady;

bool LastWriteBrokePipe;

// Scripted failures of the test build.
std::uint16_t FailWriteCode, FailReadCode;
unsigned FailWriteAfter;
}

// Terminal roles of a descriptor, whatever name reached it: the keyboard is the
// terminal of fd 0, the screen the terminal the console unit writes to (fd 2, else
// fd 1); any other terminal still never gets a control byte raw.
static void SetSlot(int h, SlotKind kind, int fd) {
    Slot& s = Slots[h];
    s.Kind = kind;
    s.Fd = fd;
    s.Keyboard = s.Screen = s.Terminal = s.Replacement = false;
    if (kind != SlotHost || isatty(fd) != 1) return;
    s.Keyboard = SameTerminal(fd, 0);
    s.Screen = SameTerminal(fd, ScreenFd());
    s.Terminal = true;
}

static void EnsureSlots() {
    if (SlotsReady) return;
    SlotsReady = true;
    for (int h = 0; h < 3; ++h) SetSlot(h, SlotHost, h);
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

bool HandleFree() { return FreeHandle() >= 0; }

int HostFdOf(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    return s && s->Kind == SlotHost ? s->Fd : -1;
}

std::uint16_t TakeHandle(int fd, std::uint16_t& handle, bool replacement) {
    int h = FreeHandle();
    if (h < 0) {
        close(fd);
        return DosNoHandle;
    }
    SetSlot(h, SlotHost, fd);
    Slots[h].Replacement = replacement;
    handle = static_cast<std::uint16_t>(h);
    return 0;
}

int ReleaseReplacement(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind != SlotHost || !s->Replacement) return -1;
    s->Kind = SlotFree;
    return s->Fd;
}

// ---- start -----------------------------------------------------------------------

void DosStart(int argc, char** argv) {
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
    for (int h = 0; h < 3; ++h) SetSlot(h, closed[h] ? SlotClosedStandard : SlotHost, h);
    SlotsReady = true;
    StartProcess(argc, argv);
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
    if (fstat(s->Fd, &st) != 0) return DosCodeOf(errno, HostOp::Open);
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

// The scripted write failure of the test build, after its count of good writes.
static std::uint16_t ScriptedWriteFailure() {
    if (!HostTestHooks || FailWriteCode == 0) return 0;
    if (FailWriteAfter > 0) {
        --FailWriteAfter;
        return 0;
    }
    return TakeScripted(FailWriteCode);
}

std::uint16_t DosRead(std::uint16_t handle, void* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    DosCheckBreak();
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    if (s->Kind == SlotConsole || (s->Kind == SlotHost && s->Keyboard))
        return CrtRead(static_cast<char*>(buf), n, got);
    if (s->Kind == SlotHost && s->Terminal) return ReadTerminal(s->Fd, static_cast<char*>(buf), n, got);
    if (std::uint16_t code = TakeScripted(FailReadCode)) return code;
    if (s->Kind == SlotNull || n == 0) return 0;
    for (;;) {
        ssize_t r = read(s->Fd, buf, n);
        if (r >= 0) {
            got = static_cast<std::uint16_t>(r);
            return 0;
        }
        if (errno != EINTR) return DosCodeOf(errno, HostOp::Read);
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
    if (std::uint16_t code = ScriptedWriteFailure()) {
        LastWriteBrokePipe = false;
        return code;
    }
    if (s->Kind == SlotNull) { done = n; return 0; }
    if (s->Terminal) {
        std::uint16_t code = WriteOtherTerminal(s->Fd, static_cast<const char*>(buf), n);
        if (code == 0) done = n;
        else LastWriteBrokePipe = false;
        return code;
    }
    const char* p = static_cast<const char*>(buf);
    while (done < n) {
        std::size_t chunk = n - done;
        if (BreakBeingTaken()) {
            // The run is ending on a break: a pipe nobody empties is not waited for.
            if (PollWritable(s->Fd) <= 0) { LastWriteBrokePipe = false; return DosWriteFault; }
            if (chunk > HostAtomicWrite) chunk = HostAtomicWrite;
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
        return DosCodeOf(errno, HostOp::Write);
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
    if (kind != SlotHost) return 0;
    if (s->Terminal && !s->Screen) FinishOtherTerminal(fd);
    return close(fd) == 0 || errno == EINTR ? 0 : DosCodeOf(errno, HostOp::Write);
}

bool DosIsConsoleHandle(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    return s && s->Kind == SlotConsole;
}

bool DosBrokenPipe() { return LastWriteBrokePipe; }

// ---- files by name ---------------------------------------------------------------

static std::uint16_t OpenDevice(NameKind kind, std::uint16_t& handle) {
    int h = FreeHandle();
    if (h < 0) return DosNoHandle;
    SetSlot(h, kind == NameKind::Null ? SlotNull : SlotConsole, -1);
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
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    if ((code = NotADirectory(fd)) != 0) {
        close(fd);
        return code;
    }
    return TakeHandle(fd, handle, false);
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
    if (fd < 0) return DosCodeOf(errno, HostOp::Open);
    return TakeHandle(fd, handle, false);
}

// ---- what an input reads --------------------------------------------------------

int ReadFdOf(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s) return -1;
    if (s->Kind == SlotConsole || (s->Kind == SlotHost && s->Keyboard)) return 0;   // CrtRead
    return s->Kind == SlotHost ? s->Fd : -1;
}

bool DosReadsFile(std::uint16_t handle, const CountedString& name) {
    int fd = ReadFdOf(handle);
    ResolvedName r;
    if (fd < 0 || ResolveName(name, r) != 0 || r.Kind != NameKind::File) return false;
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(r.Path, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool DosReadsTerminal(std::uint16_t handle) {
    int fd = ReadFdOf(handle);
    return fd >= 0 && isatty(fd) == 1;
}

bool DosMoreOnDisk(std::uint16_t handle) {
    int fd = ReadFdOf(handle);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at < st.st_size;
}

#ifdef VURN_TEST_HOOKS
void TestFailNextWrite(std::uint16_t code) { TestFailWriteAfter(code, 0); }
void TestFailWriteAfter(std::uint16_t code, unsigned goodWrites) {
    FailWriteCode = code;
    FailWriteAfter = goodWrites;
}
void TestFailNextRead(std::uint16_t code) { FailReadCode = code; }

void ResetHandles() {
    for (int h = FirstFileHandle; h < HandleCount; ++h)
        if (Slots[h].Kind == SlotHost) close(Slots[h].Fd);
    for (Slot& s : Slots) s.Kind = SlotFree;
    SlotsReady = false;
    LastWriteBrokePipe = false;
    FailWriteCode = FailReadCode = 0;
    FailWriteAfter = 0;
}
#endif
