// platform/DosFiles.cpp - DOS handles over the host's: the standard handles, the
// devices NUL and CON, files opened by name, reads and writes with the break checks.
#include "platform/DosFiles.hpp"

#include <cstring>

#include "platform/CrtDevices.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosHandles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostFiles.hpp"
#include "platform/HostProcess.hpp"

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
    bool WrittenOver;  // a kept file written from its start: cut where the writes end
    HostHandle Host;
    // Where the file was found by name: its folder (HostNoHandle: none) and entry, or
    // why it has no such place. A rewrite replaces only that entry.
    HostHandle Folder;
    std::uint16_t Why;
    char Entry[HostEntryMax];
    // The device information of a host file that is no terminal, once asked: what such
    // a file is does not change while it is open (a terminal's may: a hang-up).
    bool InfoKnown;
    std::uint16_t Info;
};

Slot Slots[HandleCount];
bool SlotsReady;

bool LastWriteBrokePipe;

// Scripted failures of the test build.
std::uint16_t FailWriteCode, FailReadCode;
unsigned FailWriteAfter;
}

// Terminal roles of a host handle, whatever name reached it: the keyboard is the
// terminal of standard input, the screen the terminal the console unit writes to; any
// other terminal still never gets a control byte raw.
static void DropPlace(Slot& s) {
    if (s.Folder != HostNoHandle) HostCloseFolder(s.Folder);
    s.Folder = HostNoHandle;
    s.Why = 0;
}

static void SetSlot(int h, SlotKind kind, HostHandle host) {
    Slot& s = Slots[h];
    s.InfoKnown = false;
    s.Kind = kind;
    s.Host = host;
    s.Folder = HostNoHandle;
    s.Why = 0;
    s.Keyboard = s.Screen = s.Terminal = s.Replacement = s.WrittenOver = false;
    if (kind == SlotHost) s.Terminal = HostTerminalRoles(host, s.Keyboard, s.Screen);
}

static void EnsureSlots() {
    if (SlotsReady) return;
    SlotsReady = true;
    for (int h = 0; h < 3; ++h) SetSlot(h, SlotHost, HostStandard(h));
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

std::uint16_t TakeHandle(HostHandle host, std::uint16_t& handle, bool replacement) {
    int h = FreeHandle();
    if (h < 0) {
        HostClose(host);
        return DosNoHandle;
    }
    SetSlot(h, SlotHost, host);
    Slots[h].Replacement = replacement;
    handle = static_cast<std::uint16_t>(h);
    return 0;
}

HostHandle ReleaseReplacement(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind != SlotHost || !s->Replacement) return HostNoHandle;
    s->Kind = SlotFree;
    return s->Host;
}

void RebindHandle(std::uint16_t handle, HostHandle h) {
    if (Slot* s = SlotOf(handle); s && s->Kind == SlotHost) {
        s->Host = h;
        s->InfoKnown = false;
    }
}

void TakePlace(std::uint16_t handle, HostHandle& folder, char* name, std::uint16_t& why) {
    folder = HostNoHandle;
    why = 0;
    Slot* s = SlotOf(handle);
    if (!s) return;
    folder = s->Folder;
    why = s->Why;
    if (folder != HostNoHandle) std::memcpy(name, s->Entry, std::strlen(s->Entry) + 1);
    s->Folder = HostNoHandle;
    s->Why = 0;
}

// ---- start -----------------------------------------------------------------------

void DosStart(int argc, char** argv) {
    // A standard handle the process was not given still answers as closed.
    bool closed[3];
    HostHandle standard[3];
    for (int h = 0; h < 3; ++h) standard[h] = HostStartStandard(h, closed[h]);
    // Every slot starts out free; only slots a start before used are freed again, so a
    // first start touches no slot it does not use.
    if (SlotsReady)
        for (int h = 0; h < HandleCount; ++h) Slots[h].Kind = SlotFree;
    for (int h = 0; h < 3; ++h) SetSlot(h, closed[h] ? SlotClosedStandard : SlotHost, standard[h]);
    SlotsReady = true;
    StartProcess(argc, argv);
}

// ---- device information, reads and writes -------------------------------------

std::uint16_t DosDeviceInfo(std::uint16_t handle, std::uint16_t& info) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    if (s->Kind == SlotNull) { info = DevCharacter | DevNull; return 0; }
    if (s->Kind == SlotConsole) { info = DevCharacter | DevConsoleIn | DevConsoleOut; return 0; }
    if (s->InfoKnown) { info = s->Info; return 0; }
    HostDevice device;
    if (std::uint16_t code = HostDeviceOf(s->Host, device)) return code;
    switch (device) {
    case HostDevice::Terminal: info = DevCharacter | DevConsoleIn | DevConsoleOut; break;
    case HostDevice::Null: info = DevCharacter | DevNull; break;
    case HostDevice::Character: info = DevCharacter; break;
    case HostDevice::Other: info = 0; break;   // a disk file (drive A:, not yet written) or a pipe
    }
    s->InfoKnown = device != HostDevice::Terminal;
    s->Info = info;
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
    if (s->Kind == SlotHost && s->Terminal) return ReadTerminal(s->Host, static_cast<char*>(buf), n, got);
    if (std::uint16_t code = TakeScripted(FailReadCode)) return code;
    if (s->Kind == SlotNull || n == 0) return 0;
    for (;;) {
        std::uint32_t r = 0;
        HostStatus st = HostRead(s->Host, buf, n, r);
        if (!CutShort(st)) {
            if (st.Code == 0) got = static_cast<std::uint16_t>(r);
            return st.Code;
        }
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
        std::uint16_t code = WriteOtherTerminal(s->Host, static_cast<const char*>(buf), n);
        if (code == 0) done = n;
        else LastWriteBrokePipe = false;
        return code;
    }
    const char* p = static_cast<const char*>(buf);
    while (done < n) {
        std::uint32_t w = 0;
        // The run is ending on a break: a pipe nobody empties is not waited for.
        HostStatus st = HostWrite(s->Host, p + done, n - done, w, BreakBeingTaken());
        if (st.Wait == HostWait::Done && st.Code == 0) { done = static_cast<std::uint16_t>(done + w); continue; }
        if (CutShort(st)) {
            DosCheckBreak();
            if (!DosBreakPending()) continue;
            LastWriteBrokePipe = false;   // a break during the stop: not retried
            return DosWriteFault;
        }
        LastWriteBrokePipe = st.Wait == HostWait::BrokenPipe;
        return LastWriteBrokePipe ? DosDiskFull : st.Code;
    }
    return 0;
}

// A file written over from its start ends where its writes ended: an old tail past
// them is cut off. A file that grew past its old end has none and is left alone.
static std::uint16_t CutWrittenOver(Slot& s) {
    if (!s.WrittenOver) return 0;
    s.WrittenOver = false;
    std::uint64_t at = 0;
    if (std::uint16_t code = HostWritePosition(s.Host, at)) return code;
    HostFacts facts;
    if (HostFactsOf(s.Host, facts) == 0 && facts.Size <= at) return 0;
    return HostSetSize(s.Host, at);
}

std::uint16_t DosClose(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s || s->Kind == SlotClosedStandard) return DosInvalidHandle;
    // The standard handles stay open for the whole run, as the run time keeps them.
    if (handle < FirstFileHandle) return 0;
    SlotKind kind = s->Kind;
    HostHandle host = s->Host;
    DropPlace(*s);
    s->Kind = SlotFree;
    if (kind != SlotHost || host == HostNoHandle) return 0;   // no host file left under it
    if (s->Terminal && !s->Screen) FinishOtherTerminal(host);
    std::uint16_t cut = CutWrittenOver(*s);
    std::uint16_t closed = HostClose(host);
    return cut ? cut : closed;
}

void DosCutWrittenOver() {
    if (!SlotsReady) return;
    for (int h = FirstFileHandle; h < HandleCount; ++h)
        if (Slots[h].Kind == SlotHost && Slots[h].Host != HostNoHandle) CutWrittenOver(Slots[h]);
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
    SetSlot(h, kind == NameKind::Null ? SlotNull : SlotConsole, HostNoHandle);
    handle = static_cast<std::uint16_t>(h);
    return 0;
}

std::uint16_t DosOpen(const CountedString& name, std::uint16_t& handle) {
    ResolvedName r;
    std::uint16_t code = ResolveName(name, r);
    if (code) return code;
    if (r.Kind != NameKind::File) return OpenDevice(r.Kind, handle);
    if (!r.Exists) return DosFileNotFound;
    if (FreeHandle() < 0) return DosNoHandle;
    HostHandle h, folder;
    char entry[HostEntryMax];
    std::uint16_t why;
    if ((code = Retried([&] { return HostOpenFound(r.Path, h, folder, entry, why); })) != 0) return code;
    if ((code = TakeHandle(h, handle, false)) != 0) {
        HostCloseFolder(folder);
        return code;
    }
    Slot& s = Slots[handle];
    s.Folder = folder;
    s.Why = why;
    if (folder != HostNoHandle) std::memcpy(s.Entry, entry, std::strlen(entry) + 1);
    return 0;
}

// 3Ch of a name resolved just now; with keep an existing file's bytes stay (kept: a
// disk file with bytes to keep).
static std::uint16_t Create(const ResolvedName& r, std::uint16_t& handle, bool keep, bool& kept) {
    kept = false;
    std::uint16_t code;
    if (r.Kind != NameKind::File) return OpenDevice(r.Kind, handle);
    if (FreeHandle() < 0) return DosNoHandle;
    HostFacts facts;
    if (r.Exists && HostFactsAt(r.Path, facts) == 0 && facts.Kind == HostKind::Folder) return DosAccessDenied;
    HostHandle h;
    if ((code = Retried([&] { return keep ? HostOpenWrite(r.Path, h) : HostCreate(r.Path, h); })) != 0) return code;
    kept = keep && HostFactsOf(h, facts) == 0 && facts.Kind == HostKind::Regular && facts.Size > 0;
    return TakeHandle(h, handle, false);
}

static std::uint16_t Create(const CountedString& name, std::uint16_t& handle, bool keep, bool& kept) {
    kept = false;
    ResolvedName r;
    if (std::uint16_t code = ResolveName(name, r)) return code;
    return Create(r, handle, keep, kept);
}

std::uint16_t CreateKeepingResolved(const ResolvedName& r, std::uint16_t& handle, bool& kept) {
    return Create(r, handle, true, kept);
}

std::uint16_t DosCreate(const CountedString& name, std::uint16_t& handle) {
    bool kept;
    return Create(name, handle, false, kept);
}

std::uint16_t DosCreateKeeping(const CountedString& name, std::uint16_t& handle, bool& kept) {
    return Create(name, handle, true, kept);
}

// The old bytes are not freed now (on the way to the first write) but written over,
// and what is left of them past the last write is cut off when the file is closed or
// the process ends: the file then holds what an emptied file would. Writing over
// blocks the file already has costs the host less than freeing them first, and a file
// system that flushes a file emptied this way at its close (ext4) does not.
std::uint16_t DosEmptyFile(std::uint16_t handle) {
    DosCheckBreak();
    Slot* s = SlotOf(handle);
    if (!s || s->Kind != SlotHost) return DosInvalidHandle;
    s->WrittenOver = true;
    return 0;
}

// ---- what an input reads --------------------------------------------------------

HostHandle ReadHandleOf(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    if (!s) return HostNoHandle;
    if (s->Kind == SlotConsole || (s->Kind == SlotHost && s->Keyboard)) return HostStandard(0);   // CrtRead
    return s->Kind == SlotHost ? s->Host : HostNoHandle;
}

// The handle reads the file the name names. Where the handle has no place yet (it
// reads standard input, or was not opened where it lies), the name's is taken: the
// folder and entry a rewrite will replace, found now, once.
bool DosReadsFile(std::uint16_t handle, const CountedString& name) {
    HostHandle h = ReadHandleOf(handle);
    ResolvedName r;
    if (h == HostNoHandle || ResolveName(name, r) != 0 || r.Kind != NameKind::File) return false;
    HostFacts a, b;
    std::uint16_t code = HostFactsOf(h, a);
    // A file of unknown identity may be this one: taken as the file read, so that it
    // is never emptied or replaced before it is read (and only replaced when complete).
    if (code == HostIdentityUnknown) return HostFactsAt(r.Path, b) == 0 && b.Kind == HostKind::Regular;
    if (code != 0 || HostFactsAt(r.Path, b) != 0) return false;
    if (a.Volume != b.Volume || a.Index != b.Index) return false;
    Slot* s = SlotOf(handle);
    if (s && s->Folder == HostNoHandle) {
        HostHandle folder = HostNoHandle;
        code = HostFindTarget(r.Path, folder, s->Entry);
        if (code == 0) {
            HostFacts c;
            code = HostFactsIn(folder, s->Entry, c);
            if (code == 0 && (c.Kind != HostKind::Regular || c.Volume != a.Volume || c.Index != a.Index))
                code = DosSharingViolation;   // changed under the walk
            if (code == 0) s->Folder = folder;
            else HostCloseFolder(folder);
        }
        s->Why = code;
    }
    return true;
}

bool DosReadsTerminal(std::uint16_t handle) {
    HostHandle h = ReadHandleOf(handle);
    return h != HostNoHandle && HostIsTerminal(h);
}

bool DosMoreOnDisk(std::uint16_t handle) {
    HostHandle h = ReadHandleOf(handle);
    return h != HostNoHandle && HostMoreOnDisk(h);
}

bool DosWritesDiskFile(std::uint16_t handle) {
    Slot* s = SlotOf(handle);
    HostFacts facts{};
    return s && s->Kind == SlotHost && HostFactsOf(s->Host, facts) == 0 && facts.Kind == HostKind::Regular;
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
        if (Slots[h].Kind == SlotHost) HostClose(Slots[h].Host);
    for (Slot& s : Slots) {
        if (s.Kind != SlotFree) DropPlace(s);
        s.Kind = SlotFree;
    }
    SlotsReady = false;
    LastWriteBrokePipe = false;
    FailWriteCode = FailReadCode = 0;
    FailWriteAfter = 0;
}
#endif
