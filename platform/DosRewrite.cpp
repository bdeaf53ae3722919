// platform/DosRewrite.cpp - a file sorted onto itself: a new file beside it, synced,
// then put in its place (or copied back where that would lose other names). All of it
// works relative to the file's folder, however long that folder's path is; a lock on
// the input keeps two runs from rewriting one file at once.
#include "platform/DosRewrite.hpp"

#include <cstring>

#include "platform/DosFiles.hpp"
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
// A copy-back found another file at the original's name (not an error of the host's).
constexpr std::uint16_t NotTheFileRead = 0xFFFE;
// A copy-back found another entry at the new file's name (where the new file's owner is
// another user, that user may swap it): the new file is gone, nothing is copied.
constexpr std::uint16_t NotTheNewFile = 0xFFFD;

// The new file of a rewrite onto itself, until it is committed or discarded.
struct Replacement {
    bool Active;
    bool CopyBack;                       // its owner or group could not be the original's
    bool CheckChange;                    // Target's size and time too: the file as read
    std::uint16_t Handle;
    HostHandle Folder;                   // the original's folder
    char TempName[TempNameMax];          // the new file, in that folder
    char TargetName[HostEntryMax];       // the original (never a link), in that folder
    HostFacts Target;                    // the file that was read: only it is replaced
    HostFacts Made;                      // the new file as written: only it is copied back
    bool MadeKnown;                      // (a handle that only writes may not tell, Windows')
};
Replacement Pending{false, false, false, 0, HostNoHandle, {}, {}, {}, {}, false};
HostHandle Held = HostNoHandle;          // the input, held alone until the commit
HostHandle Reader = HostNoHandle;        // standard input (or CON) held shared while it loads
// The file read by name when it is not held alone: a handle of its own, without a lock.
HostHandle Source = HostNoHandle;
// Where the input was found when it was opened (or its name first looked at): the
// folder and the entry there, or why there is none. A rewrite makes its new file in
// that folder and replaces that entry only while it is still the file read.
HostHandle PlaceFolder = HostNoHandle;
char PlaceName[HostEntryMax];
std::uint16_t PlaceWhy;
CountedString ReadName;                  // the input's name as typed
// The file read as it was when its hold was taken (size and time of its last write
// included): a file that changed since is not replaced.
HostFacts ReadFacts;
bool ReadFactsKnown;
// Where the host keeps other programs from writing a held file: the handle that does.
HostHandle Guard = HostNoHandle;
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

static void LetGoGuard() {
    if (Guard != HostNoHandle) HostClose(Guard);
    Guard = HostNoHandle;
}

static void ReleaseHeld() {
    LetGoGuard();
    LetGo(Held);
}

static void DropPlace() {
    HostCloseFolder(PlaceFolder);
    PlaceFolder = HostNoHandle;
    PlaceWhy = 0;
}

static void SetPlace(HostHandle folder, const char* name, std::uint16_t why) {
    DropPlace();
    PlaceFolder = folder;
    PlaceWhy = why;
    if (folder != HostNoHandle) std::memcpy(PlaceName, name, std::strlen(name) + 1);
}

static void DropSource() {
    if (Source != HostNoHandle) HostClose(Source);
    Source = HostNoHandle;
    DropPlace();
    ReadName.Len = 0;
    ReadFactsKnown = false;
}

// The file read, as it is when its hold is taken.
static void NoteRead(HostHandle h) { ReadFactsKnown = HostFactsOf(h, ReadFacts) == 0; }

// The file that was read, by a handle this module keeps.
static HostHandle SourceHandle() { return Held != HostNoHandle ? Held : Source; }

// The name opened again where it is found: h reads it, and the place is its.
static std::uint16_t OpenAgain(HostHandle& h, const char* path) {
    HostHandle again, folder;
    char name[HostEntryMax];
    std::uint16_t why, code;
    code = Retried([&] { return HostOpenFound(path, again, folder, name, why); });
    if (code) return code;
    if ((code = HostReopen(h, again)) != 0) {
        HostCloseFolder(folder);
        return code;
    }
    SetPlace(folder, name, why);
    return 0;
}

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
    HostHandle folder;
    char name[HostEntryMax];
    std::uint16_t why, code;
    code = Retried([&] { return HostOpenFound(path, h, folder, name, why); });
    if (code) h = HostNoHandle;
    else SetPlace(folder, name, why);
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
            if ((code = OpenAgain(h, named->Path)) != 0) return code;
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

std::uint16_t DosHoldInput(std::uint16_t handle, const CountedString& name, bool rewrite, bool mayRewrite) {
    ReleaseHeld();
    DropSource();
    DosLetGoInput();
    // The lock follows the file actually read: CON reads standard input.
    HostHandle in = ReadHandleOf(handle);
    HostFacts facts;
    if (in == HostNoHandle || HostFactsOf(in, facts) != 0 || facts.Kind != HostKind::Regular) return 0;   // nothing to hold
    HostHandle folder;
    char found[HostEntryMax];
    std::uint16_t why;
    TakePlace(handle, folder, found, why);
    SetPlace(folder, found, why);
    ReadName = name;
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
        NoteRead(own);
        if (rewrite) Guard = HostKeepWritersOff(own);
        return 0;
    }
    ResolvedName r;
    bool named = ResolveName(name, r) == 0 && r.Kind == NameKind::File;
    if (std::uint16_t code = WaitForLock(in, rewrite, handle, named ? &r : nullptr)) return code;
    // A duplicate keeps the lock once the input itself is closed after loading; a
    // file not held alone is kept by a handle of its own, which takes no lock, so that
    // a rewrite under its name can still tell whether the name is still that file.
    if (rewrite) Held = HostDuplicate(in);
    else if (PlaceFolder != HostNoHandle && mayRewrite) Source = HostOwnHandle(in);
    NoteRead(in);
    if (rewrite) Guard = HostKeepWritersOff(in);
    return 0;
}

// ---- an output held while it is written -----------------------------------------

// Where another's hold shows as a refused open (Windows' sharing), the open itself is
// tried again until the wait is over; there a waiter also lets go of the file between
// its tries, so that its open never keeps the holder from its own work on the file.
std::uint16_t DosCreateHeld(const CountedString& name, std::uint16_t& handle, bool& kept) {
    std::uint64_t start = HostClockTicks();
    ResolvedName r;
    bool resolved = ResolveName(name, r) == 0;
    bool named = resolved && r.Kind == NameKind::File;
    for (int reopened = 0;;) {
        // The name as just looked up at the first try; looked up anew after a wait.
        std::uint16_t code = resolved ? CreateKeepingResolved(r, handle, kept) : DosCreateKeeping(name, handle, kept);
        resolved = false;
        if (code == DosSharingViolation && !WaitedSince(start)) {
            DosCheckBreak();
            HostPause(LockPollMs);
            continue;
        }
        if (code) return code;
        HostHandle h = ReadHandleOf(handle);
        HostFacts facts;
        if (h == HostNoHandle || HostFactsOf(h, facts) != 0 || facts.Kind != HostKind::Regular) return 0;
        for (;;) {
            code = TryLock(h, true);
            if (code == 0) {
                // Another run put a new file in its place while this one waited: that
                // one is written instead, keeping its bytes until the first line too.
                if (!named || reopened >= ReopensMax || !ReplacedMeanwhile(h, r)) {
                    // Held now: whatever another run wrote into it meanwhile (also into
                    // a file that was new and empty at the open) goes at the first line.
                    kept = true;
                    return 0;
                }
                HostHandle again;
                code = Retried([&] { return HostOpenWrite(r.Path, again); });
                if (code || (code = HostReopen(h, again)) != 0) {
                    DosClose(handle);
                    return code;
                }
                RebindHandle(handle, h);
                kept = HostFactsOf(h, facts) == 0 && facts.Size > 0;
                ++reopened;
                continue;
            }
            if (code != DosSharingViolation) {   // no locks here
                kept = true;
                return 0;
            }
            if (WaitedSince(start)) {
                DosClose(handle);
                return DosSharingViolation;
            }
            DosCheckBreak();
            if (HostPaths.LetGoBeforeReplace) break;
            HostPause(LockPollMs);
        }
        DosClose(handle);
        HostPause(LockPollMs);
    }
}

// The entry name in folder opened for writing (never through a link, never waiting on
// a pipe); where another's open shows as a sharing violation (Windows), asked again a
// while, as a hold is waited for.
static std::uint16_t OpenToWrite(HostHandle folder, const char* name, HostHandle& h) {
    std::uint64_t start = HostClockTicks();
    for (;;) {
        std::uint16_t code = HostOpenIn(folder, name, true, h);
        if (code != DosSharingViolation || WaitedSince(start)) return code;
        HostPause(LockPollMs);
    }
}

// ---- the new file beside the original -------------------------------------------

// Whether name is the input's own spelling: then it stands for the entry where the
// input was found, whatever stands there now.
static bool InputSpelled(const CountedString& name) {
    return name.Len == ReadName.Len && std::memcmp(name.Text, ReadName.Text, name.Len) == 0;
}

// Nothing wrote the file since it was read: its size and time of last write are the same.
static bool Unchanged(const HostFacts& now, const HostFacts& read) {
    return now.Size == read.Size && now.Modified == read.Modified;
}

// now is the file read, a regular file, and (with checkChange) unchanged since.
static bool IsFileRead(const HostFacts& now, const HostFacts& read, bool checkChange) {
    return now.Kind == HostKind::Regular && SameFile(now, read) && (!checkChange || Unchanged(now, read));
}

// The entry where the input was found is still the file read (not followed).
static bool StillAtPlace(HostHandle folder, const char* name, const HostFacts& read, HostFacts& now) {
    return HostFactsIn(folder, name, now) == 0 && IsFileRead(now, read, false);
}

std::uint16_t DosCheckWritable(const CountedString& name) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return 0;
    if (!r.Exists) return DosFileNotFound;
    HostFacts facts;
    if (PlaceFolder != HostNoHandle && SourceHandle() != HostNoHandle && (Held != HostNoHandle || InputSpelled(name))) {
        // Another file there now is stopped by the check before the replacement.
        HostFacts read;
        if (HostFactsOf(SourceHandle(), read) != 0 || !StillAtPlace(PlaceFolder, PlaceName, read, facts)) return 0;
        // The run's own look must not be kept off: the guard is let go for it a moment.
        bool guarded = Guard != HostNoHandle;
        LetGoGuard();
        std::uint64_t start = HostClockTicks();
        while ((code = HostCheckWritableIn(PlaceFolder, PlaceName)) == DosSharingViolation && !WaitedSince(start))
            HostPause(LockPollMs);   // another's open a moment (Windows' sharing)
        if (guarded) Guard = HostKeepWritersOff(SourceHandle());
        return code;
    }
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

// The file under name where it is now (links followed as the walk follows them), held
// by a handle of the entry itself: its folder, its entry and its identity.
static std::uint16_t FindAnew(const ResolvedName& r, HostHandle& folder, char* target, HostHandle& like, HostFacts& facts) {
    if (std::uint16_t code = HostFindTarget(r.Path, folder, target)) return code;
    std::uint16_t code = HostHoldEntry(folder, target, like);
    if (!code) {
        code = HostFactsOf(like, facts);
        if (code) HostClose(like);
    }
    if (!code && facts.Kind != HostKind::Regular) {
        HostClose(like);
        code = facts.Kind == HostKind::Folder ? DosAccessDenied : DosReplaceUnavailable;
    }
    if (code) HostCloseFolder(folder);
    return code;
}

std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    // Devices and files that do not exist need no rewrite beside them.
    if (r.Kind != NameKind::File || !r.Exists) return DosReplaceUnavailable;
    if (Pending.Active) DosDiscardReplacement();
    HostFacts facts;
    HostHandle folder = HostNoHandle, like = HostNoHandle, source = SourceHandle();
    char anew[HostEntryMax];
    const char* target = PlaceName;
    // The file read (held alone, or under the input's own spelling) is replaced only
    // where it was found. Another spelling that names another file is looked up now.
    bool asRead = Held != HostNoHandle || InputSpelled(name);
    if (asRead && (PlaceFolder == HostNoHandle || source == HostNoHandle)) {
        // Found nowhere: a device or a pipe under the name is written as it is, a file
        // is never replaced (it may be any file by now).
        if ((code = HostFactsAt(r.Path, facts)) != 0) return code;
        if (facts.Kind == HostKind::Folder) return DosAccessDenied;
        if (facts.Kind != HostKind::Regular) return DosReplaceUnavailable;
        return PlaceWhy ? PlaceWhy : DosSharingViolation;
    }
    if (!HandleFree()) return DosNoHandle;
    bool checkChange = false;
    if (asRead) {
        if ((code = HostFactsOf(source, facts)) != 0) return code;
        if (ReadFactsKnown && SameFile(ReadFacts, facts)) {
            facts = ReadFacts;
            checkChange = true;
        }
        if ((folder = HostDuplicate(PlaceFolder)) == HostNoHandle) return DosNoHandle;
    } else {
        if ((code = FindAnew(r, folder, anew, like, facts)) != 0) return code;
        source = like;
        target = anew;
    }

    // The new file's name: the prefix, the random part and the end. It is created
    // only where no entry stands, link or not; another name is drawn.
    char temp[TempNameMax];
    HostHandle h = HostNoHandle;
    bool kept = true;
    code = DosFileExists;
    for (int attempt = 0; attempt < 100 && code == DosFileExists; ++attempt) {
        std::memcpy(temp, ".vurn-", 6);
        RandomSuffix(temp + 6, 12);
        code = HostCreateBeside(folder, temp, source, h, kept);
    }
    if (like != HostNoHandle) HostClose(like);
    if (code == DosFileExists || code == DosAccessDenied) return CloseAndGive(folder, DosReplaceUnavailable);
    if (code) return CloseAndGive(folder, code);
    std::uint16_t dos;
    code = TakeHandle(h, dos, true);
    if (code) {
        HostRemove(folder, temp);
        return CloseAndGive(folder, code);
    }
    Pending.Active = true;
    // Where owner or group cannot be kept, the original is written in place instead.
    Pending.CopyBack = !kept;
    Pending.Handle = dos;
    Pending.Folder = folder;
    Pending.Target = facts;
    Pending.CheckChange = checkChange;
    std::memcpy(Pending.TempName, temp, std::strlen(temp) + 1);
    std::memcpy(Pending.TargetName, target, std::strlen(target) + 1);
    KeptNewFile = LeftNewFile = false;
    handle = dos;
    return 0;
}

// No new file can be made beside the file read: it is emptied and written in place,
// opened where it was found, without following a link or waiting, and only while that
// entry is still the file read. Any other name is created as DosCreate creates it.
std::uint16_t DosCreateInPlace(const CountedString& name, std::uint16_t& handle) {
    HostHandle source = SourceHandle();
    if (PlaceFolder == HostNoHandle || source == HostNoHandle || !(Held != HostNoHandle || InputSpelled(name)))
        return DosCreate(name, handle);
    if (!HandleFree()) return DosNoHandle;
    HostFacts read, now;
    if (std::uint16_t code = HostFactsOf(source, read)) return code;
    bool checkChange = ReadFactsKnown && SameFile(ReadFacts, read);
    if (checkChange) read = ReadFacts;
    HostHandle h;
    LetGoGuard();   // the run's own write must not be kept off
    if (std::uint16_t code = OpenToWrite(PlaceFolder, PlaceName, h))
        return StillAtPlace(PlaceFolder, PlaceName, read, now) ? code : DosSharingViolation;
    std::uint16_t code = HostFactsOf(h, now);
    if (!code && !IsFileRead(now, read, checkChange))
        code = DosSharingViolation;
    if (!code) code = HostSetSize(h, 0);
    if (code) {
        HostClose(h);
        return code;
    }
    return TakeHandle(h, handle, false);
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

// The original's entry is still the file read, and (where it was read) unchanged since.
static bool StillThere(HostFacts& now) {
    return HostFactsIn(Pending.Folder, Pending.TargetName, now) == 0 &&
           IsFileRead(now, Pending.Target, Pending.CheckChange);
}

// Copies the complete new file over the original (one file under several names). Both
// are opened without following a link or waiting; only the new file this run wrote is
// read (anything else at its name gives NotTheNewFile), and only the file that was read
// is written (anything else at its name gives NotTheFileRead).
static std::uint16_t CopyBack() {
    if (std::uint16_t code = TakeScripted(FailCopyBackCode)) return code;
    HostHandle in, out;
    HostFacts from, to;
    if (std::uint16_t code = HostOpenIn(Pending.Folder, Pending.TempName, false, in)) return code;
    if (HostFactsOf(in, from) != 0 || from.Kind != HostKind::Regular ||
        (Pending.MadeKnown && !SameFile(from, Pending.Made))) {
        HostClose(in);
        return NotTheNewFile;
    }
    if (!StillThere(to)) {
        HostClose(in);
        return NotTheFileRead;
    }
    LetGoGuard();   // the run's own write must not be kept off
    if (std::uint16_t code = OpenToWrite(Pending.Folder, Pending.TargetName, out)) {
        HostClose(in);
        return StillThere(to) ? code : NotTheFileRead;
    }
    if (HostFactsOf(out, to) != 0 || !IsFileRead(to, Pending.Target, Pending.CheckChange)) {
        HostClose(out);
        HostClose(in);
        return NotTheFileRead;
    }
    std::uint16_t code = SecureSpace(in, out, from.Size, to.Size);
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

// The new file put in the original's place, right after a check that the original's
// entry is still the file that was sorted. Where the host cannot replace an open file,
// the hold is let go first, and another run that has it open is waited for as for its
// hold.
static std::uint16_t Replace() {
    std::uint64_t start = HostClockTicks();
    for (;;) {
        HostFacts now;
        if (!StillThere(now)) return DosSharingViolation;
        std::uint16_t code = HostReplace(Pending.Folder, Pending.TempName, Pending.TargetName);
        if (code != DosSharingViolation || WaitedSince(start)) return code;
        HostPause(LockPollMs);
    }
}

// A standard input of unknown identity may read the file: it is copied back then.
static bool StandardInputReads(const HostFacts& file) {
    HostFacts in;
    std::uint16_t code = HostFactsOf(HostStandard(0), in);
    return code == HostIdentityUnknown || (code == 0 && SameFile(in, file));
}

static std::uint16_t PutInPlace(HostHandle h) {
    std::uint16_t code = HostSync(h);
    Pending.MadeKnown = HostFactsOf(h, Pending.Made) == 0;
    std::uint16_t closed = HostClose(h);
    if (!code) code = closed;
    if (code) {
        HostRemove(Pending.Folder, Pending.TempName);
        return code;
    }
    HostFacts facts;
    // Another file at the original's name now (a link, a pipe, another file): nothing
    // is replaced.
    if (!StillThere(facts)) {
        HostRemove(Pending.Folder, Pending.TempName);
        return DosSharingViolation;
    }
    // A replacement would leave the other names of a hard-linked file on the old content.
    // Where an open file cannot be replaced, the file standard input reads stays open
    // for the whole run (the shell that redirected it keeps its own handle): copied back.
    bool copyBack = Pending.CopyBack || facts.Links > 1;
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
    if (code == NotTheNewFile) return DosSharingViolation;   // its name is not this run's to remove
    if (code == NotTheFileRead) {
        HostRemove(Pending.Folder, Pending.TempName);
        return DosSharingViolation;
    }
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
    DropSource();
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
    DropSource();
    DosLetGoInput();
    KeptNewFile = LeftNewFile = false;
}
#endif
