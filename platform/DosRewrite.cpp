// platform/DosRewrite.cpp - a file sorted onto itself: a new file beside it, synced,
// then put in its place (or copied back where that would lose other names). All of it
// works relative to the file's folder, however long that folder's path is; a lock on
// the input keeps two runs from rewriting one file at once.
#include "platform/DosRewrite.hpp"

#include <cstring>

#include "platform/DosHandles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostClock.hpp"
#include "platform/HostFiles.hpp"
#include "platform/HostProcess.hpp"
#include "platform/HostThreads.hpp"

namespace {
constexpr std::size_t TempNameMax = 32;
constexpr std::size_t ShownMax = 255;        // a name as a message shows it
constexpr int ReopensMax = 40;               // replaced that often while waiting: read as it is
constexpr std::uint32_t LockPollMs = 10;

// The new file of a rewrite onto itself, until it is committed or discarded.
struct Replacement {
    bool Active;
    std::uint16_t Handle;
    HostHandle Folder;                   // the original's folder
    char TempName[TempNameMax];          // the new file, in that folder
    char TargetName[HostEntryMax];       // the original (never a link), in that folder
    HostFacts Target;                    // the original as it was when the new file was made
};
Replacement Pending{false, 0, HostNoHandle, {}, {}, {}};
HostHandle Held = HostNoHandle;          // the input, held alone until the commit
HostHandle Reader = HostNoHandle;        // standard input (or CON) held shared while it loads
bool KeptNewFile, LeftNewFile;
char KeptName[ShownMax + 1];

// Scripts of the test build.
std::uint16_t FailCopyBackCode, FailRemoveCode, FailLockCode, FailAllocateCode;
char NextSuffix[32];
unsigned LockWaitMs = 10000;
}

// ---- the input held for the run ------------------------------------------------

// A lock may sit on a description this run shares (standard input's): it is let go
// explicitly, not only by the close.
static void LetGo(HostHandle& h) {
    if (h == HostNoHandle) return;
    HostUnlock(h);
    HostClose(h);
    h = HostNoHandle;
}

static void ReleaseHeld() { LetGo(Held); }

void DosLetGoInput() { LetGo(Reader); }

// The wait for another run is over: LockWaitMs since start (a reading of the host clock).
static bool WaitedSince(std::uint64_t start) {
    return HostClockTicks() - start >= static_cast<std::uint64_t>(LockWaitMs) * HostClockTicksPerSecond() / 1000;
}

static std::uint16_t TryLock(HostHandle h, bool alone) {
    if (std::uint16_t code = TakeScripted(FailLockCode)) return code;
    return HostTryLock(h, alone);
}

static bool SameFile(const HostFacts& a, const HostFacts& b) { return a.Volume == b.Volume && a.Index == b.Index; }

// Another run put its new file in place of name while this one waited for the file
// it had opened: that one has no name left, and name is a new file.
static bool ReplacedMeanwhile(HostHandle h, const ResolvedName& r) {
    HostFacts held, now;
    if (HostFactsOf(h, held) != 0 || held.Links != 0) return false;
    return HostFactsAt(r.Path, now) == 0 && now.Kind == HostKind::Regular && !SameFile(now, held);
}

// Where an open file cannot be replaced, a waiter lets go of the named input while it
// pauses, so that the run holding it can put its new text in place, and then opens the
// name again: the newest text is read. A name that cannot be opened again leaves the
// DOS handle with no host file under it.
static std::uint16_t PauseLettingGo(HostHandle& h, std::uint16_t dosHandle, const char* path) {
    HostClose(h);
    HostPause(LockPollMs);
    std::uint16_t code = OpenToRead(path, h);
    if (code) h = HostNoHandle;
    RebindHandle(dosHandle, h);
    return code;
}

// Waits for the lock on h; 0 once taken (or where there are no locks), else the code.
// A named input replaced meanwhile is opened again under its DOS handle (dosHandle).
static std::uint16_t WaitForLock(HostHandle& h, bool rewrite, std::uint16_t dosHandle, const ResolvedName* named) {
    std::uint64_t start = HostClockTicks();
    for (int reopened = 0;;) {
        std::uint16_t code = TryLock(h, rewrite);
        if (code == 0) {
            if (!named || reopened >= ReopensMax || !ReplacedMeanwhile(h, *named)) return 0;
            if ((code = HostReopen(h, named->Path)) != 0) return code;
            RebindHandle(dosHandle, h);
            ++reopened;
            continue;
        }
        if (code != DosSharingViolation) return 0;   // no locks here: the run goes on without
        if (WaitedSince(start)) return DosSharingViolation;
        DosCheckBreak();
        if (!named || !HostPaths.LetGoBeforeReplace)
            HostPause(LockPollMs);
        else if ((code = PauseLettingGo(h, dosHandle, named->Path)) != 0)
            return code;
    }
}

static bool IsStandard(HostHandle h) {
    return h == HostStandard(0) || h == HostStandard(1) || h == HostStandard(2);
}

std::uint16_t DosHoldInput(std::uint16_t handle, const CountedString& name, bool rewrite) {
    ReleaseHeld();
    DosLetGoInput();
    // The lock follows the file actually read: CON reads standard input.
    HostHandle in = ReadHandleOf(handle);
    HostFacts facts;
    if (in == HostNoHandle || HostFactsOf(in, facts) != 0 || facts.Kind != HostKind::Regular) return 0;   // nothing to hold
    if (IsStandard(in)) {
        // No name to open again by: what the handle reads is what the run sorts. The
        // lock goes on a handle of this run's own, never on one the shell shares.
        HostHandle own = HostOwnHandle(in);
        if (own == HostNoHandle) return 0;
        std::uint16_t code = WaitForLock(own, rewrite, handle, nullptr);
        if (code) {
            HostClose(own);
            return code;
        }
        (rewrite ? Held : Reader) = own;
        return 0;
    }
    ResolvedName r;
    bool named = ResolveName(name, r) == 0 && r.Kind == NameKind::File;
    if (std::uint16_t code = WaitForLock(in, rewrite, handle, named ? &r : nullptr)) return code;
    // A duplicate keeps the lock once the input itself is closed after loading.
    if (rewrite) Held = HostDuplicate(in);
    return 0;
}

// ---- the new file beside the original -------------------------------------------

std::uint16_t DosCheckWritable(const CountedString& name) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return 0;
    if (!r.Exists) return DosFileNotFound;
    HostFacts facts;
    if (HostFactsAt(r.Path, facts) == 0 && facts.Kind == HostKind::Folder) return DosAccessDenied;
    return HostCheckWritable(r.Path);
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
    if (!HostRandomBytes(bytes, n)) {   // none from the host now: the clock and the process mixed
        std::uint64_t x = (HostClockTicks() ^ HostProcessId() << 32) | 1;
        for (std::size_t k = 0; k < n; ++k) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            bytes[k] = static_cast<unsigned char>(x);
        }
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = Letters[bytes[k] % 36];
    out[n] = 0;
}

static std::uint16_t CloseAndGive(HostHandle folder, std::uint16_t code) {
    HostCloseFolder(folder);
    return code;
}

std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    // Devices and files that do not exist need no rewrite beside them.
    if (r.Kind != NameKind::File || !r.Exists) return DosReplaceUnavailable;
    if (Pending.Active) DosDiscardReplacement();
    HostHandle folder = HostNoHandle;
    char target[HostEntryMax];
    if ((code = HostFindTarget(r.Path, folder, target)) != 0) return code;
    HostFacts facts;
    if ((code = HostFactsIn(folder, target, facts)) != 0) return CloseAndGive(folder, code);
    if (facts.Kind == HostKind::Folder) return CloseAndGive(folder, DosAccessDenied);
    if (facts.Kind != HostKind::Regular) return CloseAndGive(folder, DosReplaceUnavailable);
    if (!HandleFree()) return CloseAndGive(folder, DosNoHandle);

    // The new file's name: the prefix, the random part and the end. It is created
    // only where no entry stands, link or not; another name is drawn.
    char temp[TempNameMax];
    HostHandle h = HostNoHandle;
    code = DosFileExists;
    for (int attempt = 0; attempt < 100 && code == DosFileExists; ++attempt) {
        std::memcpy(temp, ".vurn-", 6);
        RandomSuffix(temp + 6, 12);
        code = HostCreateBeside(folder, temp, target, h);
    }
    if (code == DosFileExists || code == DosAccessDenied) return CloseAndGive(folder, DosReplaceUnavailable);
    if (code) return CloseAndGive(folder, code);
    std::uint16_t dos;
    code = TakeHandle(h, dos, true);
    if (code) {
        HostRemove(folder, temp);
        return CloseAndGive(folder, code);
    }
    Pending.Active = true;
    Pending.Handle = dos;
    Pending.Folder = folder;
    Pending.Target = facts;
    std::memcpy(Pending.TempName, temp, std::strlen(temp) + 1);
    std::memcpy(Pending.TargetName, target, std::strlen(target) + 1);
    KeptNewFile = LeftNewFile = false;
    handle = dos;
    return 0;
}

// ---- putting it in place ---------------------------------------------------------

static void CloseFolder() {
    HostCloseFolder(Pending.Folder);
    Pending.Folder = HostNoHandle;
}

// Bytes from..to of in written at the same place in out.
static std::uint16_t CopyRange(HostHandle in, HostHandle out, std::uint64_t from, std::uint64_t to) {
    static char buf[65536];
    while (from < to) {
        std::uint64_t left = to - from;
        std::uint32_t want = left < sizeof buf ? static_cast<std::uint32_t>(left) : sizeof buf;
        std::uint32_t got = 0;
        if (std::uint16_t code = HostReadAt(in, buf, want, from, got)) return code;
        if (got == 0) return DosReadFault;   // the new file is shorter than it was
        for (std::uint32_t done = 0; done < got;) {
            std::uint32_t put = 0;
            if (std::uint16_t code = HostWriteAt(out, buf + done, got - done, from + done, put)) return code;
            done += put;
        }
        from += got;
    }
    return 0;
}

// The room for the whole new text is taken in the original before a byte of it
// changes, so a full disk leaves the original as it was. Where the file system
// cannot take room ahead, the part past the original's end is written first, and
// cut off again when it does not fit.
static std::uint16_t SecureSpace(HostHandle in, HostHandle out, std::uint64_t size, std::uint64_t had) {
    if (size == 0) return 0;
    std::uint16_t code = TakeScripted(FailAllocateCode);
    if (!code) code = HostReserveRoom(out, size);
    if (code == 0) return 0;
    if (code != DosInvalidFunction) return code;
    if (size <= had) return 0;
    code = CopyRange(in, out, had, size);
    if (code) HostSetSize(out, had);   // the original's bytes are whole anyway
    return code;
}

// Copies the complete new file over the original (one file under several names).
static std::uint16_t CopyBack() {
    if (std::uint16_t code = TakeScripted(FailCopyBackCode)) return code;
    HostHandle in, out;
    if (std::uint16_t code = HostOpenIn(Pending.Folder, Pending.TempName, false, in)) return code;
    if (std::uint16_t code = HostOpenIn(Pending.Folder, Pending.TargetName, true, out)) {
        HostClose(in);
        return code;
    }
    HostFacts from, to;
    std::uint16_t code = HostFactsOf(in, from);
    if (!code) code = HostFactsOf(out, to);
    if (!code) code = SecureSpace(in, out, from.Size, to.Size);
    if (!code) code = CopyRange(in, out, 0, from.Size);
    if (!code) code = HostSetSize(out, from.Size);
    if (!code) code = HostSync(out);
    std::uint16_t closed = HostClose(out);
    if (!code) code = closed;
    HostClose(in);
    return code;
}

// The new file's name as a message shows it: with its folder's full path when that
// fits, else alone (it lies beside the file that was sorted).
static void NoteNewFile() {
    char folder[ShownMax + 1];
    std::size_t temp = std::strlen(Pending.TempName);
    std::size_t n = 0;
    if (HostFolderPath(Pending.Folder, folder, sizeof folder)) n = std::strlen(folder);
    if (n > 0 && n + 1 + temp <= ShownMax) {
        if (folder[n - 1] == HostPaths.Separator) --n;   // the root: no second separator
        std::memcpy(KeptName, folder, n);
        KeptName[n] = HostPaths.Separator;
        std::memcpy(KeptName + n + 1, Pending.TempName, temp + 1);
    } else {
        std::memcpy(KeptName, Pending.TempName, temp + 1);
    }
}

// The new file put in the original's place. Where the host cannot replace an open
// file, the hold is let go first: the original must still be the file that was
// sorted, and another run that has it open is waited for as for its hold.
static std::uint16_t Replace() {
    std::uint64_t start = HostClockTicks();
    for (;;) {
        if (HostPaths.LetGoBeforeReplace) {
            HostFacts now;
            if (HostFactsIn(Pending.Folder, Pending.TargetName, now) != 0 || !SameFile(now, Pending.Target))
                return DosSharingViolation;
        }
        std::uint16_t code = HostReplace(Pending.Folder, Pending.TempName, Pending.TargetName);
        if (code != DosSharingViolation || WaitedSince(start)) return code;
        HostPause(LockPollMs);
    }
}

static bool StandardInputReads(const HostFacts& file) {
    HostFacts in;
    return HostFactsOf(HostStandard(0), in) == 0 && SameFile(in, file);
}

static std::uint16_t PutInPlace(HostHandle h) {
    std::uint16_t code = HostSync(h);
    std::uint16_t closed = HostClose(h);
    if (!code) code = closed;
    if (code) {
        HostRemove(Pending.Folder, Pending.TempName);
        return code;
    }
    HostFacts facts;
    // A replacement would leave the other names of a hard-linked file on the old content.
    // Where an open file cannot be replaced, the file standard input reads stays open
    // for the whole run (the shell that redirected it keeps its own handle): copied back.
    bool copyBack = HostFactsIn(Pending.Folder, Pending.TargetName, facts) == 0 && facts.Links > 1;
    if (HostPaths.LetGoBeforeReplace && StandardInputReads(Pending.Target)) copyBack = true;
    if (!copyBack) {
        if (HostPaths.LetGoBeforeReplace) ReleaseHeld();
        code = Replace();
        // A folder may let the file be written but not replaced (a sticky or an
        // append-only one): copied back then.
        if (code != 0 && code != DosInvalidFunction) {
            HostRemove(Pending.Folder, Pending.TempName);
            return code;
        }
        copyBack = code == DosInvalidFunction;
    }
    if (!copyBack) {
        HostSyncFolder(Pending.Folder);
        return 0;
    }
    code = CopyBack();
    if (code) {
        KeptNewFile = true;
        NoteNewFile();
        return code;
    }
    if (TakeScripted(FailRemoveCode) || HostRemove(Pending.Folder, Pending.TempName) != 0) {
        LeftNewFile = true;
        NoteNewFile();
    }
    return 0;
}

std::uint16_t DosCommitReplacement(std::uint16_t handle) {
    if (!Pending.Active || Pending.Handle != handle) return DosInvalidHandle;
    HostHandle h = ReleaseReplacement(handle);
    if (h == HostNoHandle) return DosInvalidHandle;
    Pending.Active = false;
    std::uint16_t code = PutInPlace(h);
    CloseFolder();
    ReleaseHeld();   // the file is done with: another run may take it
    return code;
}

void DosDiscardReplacement() {
    if (!Pending.Active) return;
    Pending.Active = false;
    HostHandle h = ReleaseReplacement(Pending.Handle);
    if (h != HostNoHandle) HostClose(h);
    HostRemove(Pending.Folder, Pending.TempName);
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
void TestFailNextLock(std::uint16_t code) { FailLockCode = code; }
void TestFailNextAllocate(std::uint16_t code) { FailAllocateCode = code; }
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
    FailLockCode = FailAllocateCode = 0;
    LockWaitMs = 10000;
    NextSuffix[0] = 0;
    Pending.Active = false;
    CloseFolder();
    ReleaseHeld();
    DosLetGoInput();
    KeptNewFile = LeftNewFile = false;
}
#endif
