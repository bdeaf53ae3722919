// platform/win32/HostFiles.cpp - the Windows half of the file services. It holds only
// Win32 code and knows no DOS rule; every host error leaves as a DOS code. Paths come
// as bytes of the OEM code page and go to the wide (UTF-16) calls.
#include "platform/HostFiles.hpp"

#include <cstring>
#include <cwchar>
#include <windows.h>
#include <winternl.h>

#include "platform/win32/Win32Support.hpp"

namespace {
const char* const ConsoleNames[] = {"CONIN$", "CONOUT$", nullptr};   // the console's own buffers
}
const HostPathRules HostPaths{'\\', true, true, ConsoleNames, true};

namespace {
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A file being written is shared with readers only: a second writer is refused.
constexpr DWORD ShareWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;
// Runs take turns by a lock on one byte far past any data, so that reads and writes
// of the file itself never meet the lock (Windows locks are mandatory).
constexpr DWORD LockAtLow = 0xFFFFFFFE, LockAtHigh = 0x7FFFFFFF;

// The kinds of the handles asked about, most recent first.
struct KnownType {
    HANDLE Handle;
    DWORD Type;
};
constexpr int KnownTypes = 8;
KnownType Known[KnownTypes];

struct WidePath {
    wchar_t Text[HostPathMax];
};

// From ntdll, looked up where asked (it is in no import library linked by default).
struct DeviceInformation {
    ULONG DeviceType, Characteristics;
};
struct PipeLocalInformation {
    ULONG NamedPipeType, NamedPipeConfiguration, MaximumInstances, CurrentInstances,
        InboundQuota, ReadDataAvailable, OutboundQuota, WriteQuotaAvailable, NamedPipeState,
        NamedPipeEnd;
};
using NtQuery = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
constexpr ULONG DeviceNull = 0x15;
}

static bool Wide(const char* path, WidePath& out) { return OemToWide(path, out.Text, HostPathMax); }

DWORD FileTypeOf(HANDLE h) {
    for (int k = 0; k < KnownTypes; ++k)
        if (Known[k].Handle == h && h != nullptr) {
            KnownType found = Known[k];
            for (; k > 0; --k) Known[k] = Known[k - 1];
            Known[0] = found;
            return found.Type;
        }
    SetLastError(0);
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != 0) return type;   // not kept: asked again
    for (int k = KnownTypes - 1; k > 0; --k) Known[k] = Known[k - 1];
    Known[0] = {h, type};
    return type;
}

static void ForgetHandle(HANDLE h) {
    for (KnownType& k : Known)
        if (k.Handle == h) k = {nullptr, 0};
    ForgetWaiter(h);
}

static NtQuery NtCall(const char* name) {
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name);
    return reinterpret_cast<NtQuery>(reinterpret_cast<void (*)()>(proc));
}

static HANDLE OpenPath(const wchar_t* path, DWORD access, DWORD share, DWORD how, DWORD flags) {
    return CreateFileW(path, access, share, nullptr, how, flags, nullptr);
}

// ---- what a file is -------------------------------------------------------------------

static std::uint16_t FactsOfHandle(HANDLE h, HostFacts& facts) {
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h, &i)) return DosCodeOfLastError();
    facts.Volume = i.dwVolumeSerialNumber;
    facts.Index = static_cast<std::uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow;
    facts.Size = static_cast<std::uint64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
    facts.Modified = static_cast<std::int64_t>(static_cast<std::uint64_t>(i.ftLastWriteTime.dwHighDateTime) << 32 |
                                               i.ftLastWriteTime.dwLowDateTime);
    facts.Links = i.nNumberOfLinks;
    if (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        facts.Kind = HostKind::Folder;
    else if (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || FileTypeOf(h) != FILE_TYPE_DISK)
        facts.Kind = HostKind::Other;
    else
        facts.Kind = HostKind::Regular;
    return 0;
}

static std::uint16_t FactsOfPath(const wchar_t* path, DWORD flags, HostFacts& facts) {
    HANDLE h = OpenPath(path, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags);
    if (h == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    std::uint16_t code = FactsOfHandle(h, facts);
    ForgetHandle(h);
    CloseHandle(h);
    return code;
}

std::uint16_t HostFactsOf(HostHandle h, HostFacts& facts) {
    if (FileTypeOf(Win(h)) != FILE_TYPE_DISK) return DosInvalidHandle;   // pipes and devices have none
    return FactsOfHandle(Win(h), facts) == 0 ? 0 : HostIdentityUnknown;
}

std::uint16_t HostFactsAt(const char* path, HostFacts& facts) {
    WidePath w;
    if (!Wide(path, w)) return DosPathNotFound;
    return FactsOfPath(w.Text, 0, facts);
}

// The folder's full path (with its final '\') and then name, for the wide calls.
static bool EntryPath(HostHandle folder, const char* name, WidePath& out) {
    DWORD n = GetFinalPathNameByHandleW(Win(folder), out.Text, HostPathMax, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= HostPathMax - 1) return false;
    if (out.Text[n - 1] != L'\\') out.Text[n++] = L'\\';
    return OemToWide(name, out.Text + n, HostPathMax - n);
}

std::uint16_t HostFactsIn(HostHandle folder, const char* name, HostFacts& facts) {
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    return FactsOfPath(w.Text, FILE_FLAG_OPEN_REPARSE_POINT, facts);
}

// ---- names ----------------------------------------------------------------------------

std::uint16_t HostFindEntry(const char* path) {
    WidePath w;
    if (!Wide(path, w)) return DosFileNotFound;
    if (GetFileAttributesW(w.Text) != INVALID_FILE_ATTRIBUTES) return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? DosAccessDenied : DosFileNotFound;
}

// Windows looks names up without regard to case itself (LookupIgnoresCase): the rules
// never list a folder here.
HostHandle HostOpenListing(const char*) { return HostNoHandle; }
bool HostNextEntry(HostHandle, char*, std::size_t&, bool&) { return false; }
void HostCloseListing(HostHandle) {}

// ---- handles --------------------------------------------------------------------------

HostHandle HostStandard(int n) {
    return Host(GetStdHandle(n == 0 ? STD_INPUT_HANDLE : n == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

// Handles have no numbers to reuse: a missing one stays missing.
HostHandle HostStartStandard(int n, bool& closed) {
    HostHandle h = HostStandard(n);
    SetLastError(0);
    closed = h == HostNoHandle || (GetFileType(Win(h)) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE);
    return h;
}

static bool IsConsoleInput(HANDLE h) {
    DWORD events;
    return GetNumberOfConsoleInputEvents(h, &events) != 0;
}

// A process has one console: its input is the keyboard, its output the screen.
bool HostTerminalRoles(HostHandle h, bool& keyboard, bool& screen) {
    keyboard = screen = false;
    if (!HostIsTerminal(h)) return false;
    keyboard = IsConsoleInput(Win(h));
    screen = !keyboard;
    return true;
}

bool HostIsTerminal(HostHandle h) {
    DWORD mode;
    return GetConsoleMode(Win(h), &mode) != 0;
}

static bool IsNullDevice(HANDLE h) {
    NtQuery query = NtCall("NtQueryVolumeInformationFile");
    IO_STATUS_BLOCK io;
    DeviceInformation info{};
    return query && query(h, &io, &info, sizeof info, FileFsDeviceInformation) >= 0 && info.DeviceType == DeviceNull;
}

// NUL is a character device but no console.
std::uint16_t HostDeviceOf(HostHandle h, HostDevice& device) {
    if (HostIsTerminal(h)) {
        device = HostDevice::Terminal;
        return 0;
    }
    SetLastError(0);
    DWORD type = FileTypeOf(Win(h));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != 0) return DosCodeOfLastError();
    if (type == FILE_TYPE_CHAR)
        device = IsNullDevice(Win(h)) ? HostDevice::Null : HostDevice::Character;
    else
        device = HostDevice::Other;
    return 0;
}

static std::uint16_t OpenedHandle(HANDLE got, HostHandle& h) {
    if (got == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    h = Host(got);
    return 0;
}

// A folder is not opened as a file: that gives 5 itself.
static std::uint16_t OpenRead(const char* path, HostHandle& h) {
    WidePath w;
    if (!Wide(path, w)) return DosPathNotFound;
    return OpenedHandle(OpenPath(w.Text, GENERIC_READ, ShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL), h);
}

HostStatus HostOpenRead(const char* path, HostHandle& h) { return HostDone(OpenRead(path, h)); }

// The read-only mark refuses a write as Windows does, also to a user (root under Wine)
// whom the host's own permissions would let write.
static bool ReadOnly(const wchar_t* path) {
    DWORD marks = GetFileAttributesW(path);
    return marks != INVALID_FILE_ATTRIBUTES && (marks & FILE_ATTRIBUTE_READONLY);
}

static std::uint16_t OpenWrite(const char* path, HostHandle& h) {
    WidePath w;
    if (!Wide(path, w)) return DosPathNotFound;
    if (ReadOnly(w.Text)) return DosAccessDenied;
    return OpenedHandle(OpenPath(w.Text, GENERIC_WRITE, ShareWriting, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL), h);
}

HostStatus HostOpenWrite(const char* path, HostHandle& h) { return HostDone(OpenWrite(path, h)); }

// Emptied in place, so the file keeps its attributes.
static std::uint16_t Create(const char* path, HostHandle& h) {
    std::uint16_t code = OpenWrite(path, h);
    if (code || SetEndOfFile(Win(h))) return code;
    code = DosCodeOfLastError();
    CloseHandle(Win(h));
    return code;
}

HostStatus HostCreate(const char* path, HostHandle& h) { return HostDone(Create(path, h)); }

std::uint16_t HostCheckWritable(const char* path) {
    WidePath w;
    if (!Wide(path, w)) return DosPathNotFound;
    if (ReadOnly(w.Text)) return DosAccessDenied;
    HANDLE h = OpenPath(w.Text, GENERIC_WRITE, ShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    CloseHandle(h);
    return 0;
}

// Room in a pipe for a write that does not wait, up to want; 0 when the pipe cannot
// tell (Wine's view of a Unix pipe).
static std::uint32_t PipeRoom(HANDLE h, std::uint32_t want) {
    NtQuery query = NtCall("NtQueryInformationFile");
    IO_STATUS_BLOCK io;
    PipeLocalInformation info{};
    if (!query || query(h, &io, &info, sizeof info, FilePipeLocalInformation) < 0) return 0;
    return info.WriteQuotaAvailable < want ? info.WriteQuotaAvailable : want;
}

// A pipe, a device or whatever Wine hands over is read on its waiter, so that a break
// can end the wait (HostCutShort: the read goes on, and the next one gives what it
// brought).
HostStatus HostRead(HostHandle h, void* buf, std::uint32_t n, std::uint32_t& got) {
    DWORD r = 0;
    got = 0;
    DWORD e = ReadCutShort(Win(h), buf, n, r);
    if (e == ERROR_OPERATION_ABORTED) return HostCutShort;
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return HostDone();   // no writer left: the end of the data
    if (e) return HostDone(DosCodeOfError(e));
    got = r;
    return HostDone();
}

// Written on the waiter too. At the stop (noWait) a pipe that says how much it takes
// is given only that, and any write that is not taken within a moment is given up, so
// that a reader that stalled never holds up the end.
HostStatus HostWrite(HostHandle h, const void* buf, std::uint32_t n, std::uint32_t& done, bool noWait) {
    std::uint32_t chunk = n;
    if (noWait && FileTypeOf(Win(h)) == FILE_TYPE_PIPE) {
        std::uint32_t room = PipeRoom(Win(h), n);
        if (room > 0) chunk = room;
    }
    DWORD w = 0;
    DWORD e = WriteCutShort(Win(h), buf, chunk, w, noWait ? StopGraceMs : INFINITE);
    if (e == ERROR_OPERATION_ABORTED) return noWait ? HostDone(DosWriteFault) : HostCutShort;
    if (e) return e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED ? HostBrokenPipe
                                                                                                 : HostDone(DosCodeOfError(e));
    if (w == 0) return HostDone(DosDiskFull);
    done = w;
    return HostDone();
}

std::uint16_t HostClose(HostHandle h) {
    ForgetHandle(Win(h));
    return CloseHandle(Win(h)) ? 0 : DosCodeOfLastError();
}

bool HostMoreOnDisk(HostHandle h) {
    LARGE_INTEGER size, at, none{};
    if (FileTypeOf(Win(h)) != FILE_TYPE_DISK || !GetFileSizeEx(Win(h), &size)) return false;
    return SetFilePointerEx(Win(h), none, &at, FILE_CURRENT) && at.QuadPart < size.QuadPart;
}

// ---- holds ----------------------------------------------------------------------------

static OVERLAPPED LockPlace() {
    OVERLAPPED at{};
    at.Offset = LockAtLow;
    at.OffsetHigh = LockAtHigh;
    return at;
}

std::uint16_t HostTryLock(HostHandle h, bool alone) {
    OVERLAPPED at = LockPlace();
    DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (alone ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(Win(h), how, 0, 1, 0, &at)) return 0;
    DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION) return DosSharingViolation;
    std::uint16_t code = DosCodeOfError(e);
    return code == DosSharingViolation ? DosGeneralFailure : code;
}

// Let go explicitly: a close frees a lock only at some later time.
void HostUnlock(HostHandle h) {
    OVERLAPPED at = LockPlace();
    UnlockFileEx(Win(h), 0, 1, 0, &at);
}

// A handle of this run's own on the file standard input reads.
HostHandle HostOwnHandle(HostHandle standard) {
    HANDLE own = ReOpenFile(Win(standard), GENERIC_READ, ShareAll, 0);
    return own != INVALID_HANDLE_VALUE ? Host(own) : HostDuplicate(standard);
}

// Opened again sharing no write: other programs get a sharing violation meanwhile.
HostHandle HostKeepWritersOff(HostHandle h) {
    HANDLE guard = ReOpenFile(Win(h), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0);
    return guard != INVALID_HANDLE_VALUE ? Host(guard) : HostNoHandle;
}

// The same open file: a lock taken through one stays while the other is open.
HostHandle HostDuplicate(HostHandle h) {
    HANDLE self = GetCurrentProcess(), copy = nullptr;
    if (!DuplicateHandle(self, Win(h), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return HostNoHandle;
    return Host(copy);
}

std::uint16_t HostReopen(HostHandle& h, HostHandle again) {
    ForgetHandle(Win(h));
    CloseHandle(Win(h));
    h = again;
    return 0;
}

// ---- the rewrite ----------------------------------------------------------------------

// Where an open file lies: its final path (links followed by Windows when it was
// opened), the folder opened and kept, the name given as OEM bytes (a name the code
// page cannot spell has no place here).
static std::uint16_t PlaceOf(HANDLE file, HostHandle& folder, char* name) {
    WidePath full;
    DWORD n = GetFinalPathNameByHandleW(file, full.Text, HostPathMax, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return DosCodeOfLastError();
    if (n >= HostPathMax) return DosPathNotFound;
    DWORD cut = n;
    while (cut > 0 && full.Text[cut - 1] != L'\\') --cut;
    if (cut == 0 || cut == n) return DosAccessDenied;   // a root or a folder
    bool lossy = false;
    if (!WideToOem(full.Text + cut, name, HostEntryMax, &lossy) || lossy) return DosPathNotFound;
    full.Text[cut] = 0;   // the folder keeps its final '\': a root stays the root
    HANDLE dir = OpenPath(full.Text, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS);
    if (dir == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    folder = Host(dir);
    return 0;
}

std::uint16_t HostFindTarget(const char* path, HostHandle& folder, char* name) {
    WidePath w;
    if (!Wide(path, w)) return DosPathNotFound;
    HANDLE file = OpenPath(w.Text, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    std::uint16_t code = PlaceOf(file, folder, name);
    CloseHandle(file);
    return code;
}

// The place comes from the handle itself, so it is where the file read was found.
HostStatus HostOpenFound(const char* path, HostHandle& h, HostHandle& folder, char* name, std::uint16_t& why) {
    folder = HostNoHandle;
    why = 0;
    if (std::uint16_t code = OpenRead(path, h)) return HostDone(code);
    if (FileTypeOf(Win(h)) == FILE_TYPE_DISK && (why = PlaceOf(Win(h), folder, name)) != 0) folder = HostNoHandle;
    return HostDone();
}

void HostCloseFolder(HostHandle folder) {
    if (folder == HostNoHandle) return;
    ForgetHandle(Win(folder));
    CloseHandle(Win(folder));
}

// Without the \\?\ (or \\?\UNC\) that the final path starts with.
bool HostFolderPath(HostHandle folder, char* out, std::size_t max) {
    WidePath w;
    DWORD n = GetFinalPathNameByHandleW(Win(folder), w.Text, HostPathMax, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= HostPathMax) return false;
    const wchar_t* shown = w.Text;
    if (std::wcsncmp(shown, L"\\\\?\\UNC\\", 8) == 0) {
        shown += 6;
        w.Text[6] = L'\\';
    } else if (std::wcsncmp(shown, L"\\\\?\\", 4) == 0) {
        shown += 4;
    }
    bool lossy = false;
    return WideToOem(shown, out, max, &lossy) && !lossy;
}

// CREATE_NEW: an entry planted under the name, link or not, is never opened. The new
// file takes the hidden, system and archive marks of the file read (its handle, never
// a name that may now stand for another file). Windows files have no owner or mode
// bits to keep.
std::uint16_t HostCreateBeside(HostHandle folder, const char* name, HostHandle like, HostHandle& h, bool& kept) {
    kept = true;
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    BY_HANDLE_FILE_INFORMATION i;
    DWORD marks = GetFileInformationByHandle(Win(like), &i) ? i.dwFileAttributes : 0;
    marks &= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    HANDLE got = OpenPath(w.Text, GENERIC_WRITE, ShareWriting, CREATE_NEW, marks ? marks : FILE_ATTRIBUTE_NORMAL);
    if (got == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? DosFileExists : DosCodeOfError(e);
    }
    h = Host(got);
    return 0;
}

std::uint16_t HostOpenIn(HostHandle folder, const char* name, bool write, HostHandle& h) {
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    return OpenedHandle(OpenPath(w.Text, write ? GENERIC_WRITE : GENERIC_READ, ShareAll, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT),
                  h);
}

std::uint16_t HostHoldEntry(HostHandle folder, const char* name, HostHandle& h) {
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    return OpenedHandle(OpenPath(w.Text, FILE_READ_ATTRIBUTES, ShareAll, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS), h);
}

std::uint16_t HostCheckWritableIn(HostHandle folder, const char* name) {
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    if (ReadOnly(w.Text)) return DosAccessDenied;
    HANDLE h = OpenPath(w.Text, GENERIC_WRITE, ShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return DosCodeOfLastError();
    CloseHandle(h);
    return 0;
}

std::uint16_t HostRemove(HostHandle folder, const char* name) {
    WidePath w;
    if (!EntryPath(folder, name, w)) return DosPathNotFound;
    return DeleteFileW(w.Text) ? 0 : DosCodeOfLastError();
}

// A file open elsewhere cannot be replaced (5 or 32): 32, to be asked again.
std::uint16_t HostReplace(HostHandle folder, const char* from, const char* to) {
    WidePath a, b;
    if (!EntryPath(folder, from, a) || !EntryPath(folder, to, b)) return DosPathNotFound;
    if (MoveFileExW(a.Text, b.Text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD e = GetLastError();
    return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? DosSharingViolation : DosCodeOfError(e);
}

std::uint16_t HostSync(HostHandle h) { return FlushFileBuffers(Win(h)) ? 0 : DosCodeOfLastError(); }

// The move itself was written through.
void HostSyncFolder(HostHandle) {}

static OVERLAPPED At(std::uint64_t at) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    return place;
}

std::uint16_t HostReadAt(HostHandle h, void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& got) {
    OVERLAPPED place = At(at);
    DWORD r = 0;
    got = 0;
    if (ReadFile(Win(h), buf, n, &r, &place)) {
        got = r;
        return 0;
    }
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : DosCodeOfLastError();
}

std::uint16_t HostWriteAt(HostHandle h, const void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& done) {
    OVERLAPPED place = At(at);
    DWORD w = 0;
    if (!WriteFile(Win(h), buf, n, &w, &place)) return DosCodeOfLastError();
    if (w == 0) return DosDiskFull;
    done = w;
    return 0;
}

std::uint16_t HostSetSize(HostHandle h, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(Win(h), FileEndOfFileInfo, &end, sizeof end) ? 0 : DosCodeOfLastError();
}

std::uint16_t HostWritePosition(HostHandle h, std::uint64_t& at) {
    LARGE_INTEGER none{}, pos;
    if (!SetFilePointerEx(Win(h), none, &pos, FILE_CURRENT)) return DosCodeOfLastError();
    at = static_cast<std::uint64_t>(pos.QuadPart);
    return 0;
}

// Wine does not take room ahead at all (120): the same answer as a file system that cannot.
std::uint16_t HostReserveRoom(HostHandle h, std::uint64_t size) {
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(Win(h), FileAllocationInfo, &room, sizeof room)) return 0;
    DWORD e = GetLastError();
    if (e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
        e == ERROR_INVALID_PARAMETER)
        return DosInvalidFunction;
    return DosCodeOfError(e);
}
