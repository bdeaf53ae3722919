// platform/HostFiles.hpp - private to the file services (DosNames, DosFiles, DosRewrite)
// and the host halves under them (platform/posix/, platform/win32/HostFiles.cpp): what
// the DOS rules ask of the host's files, and nothing else (what the services tell each
// other is in platform/DosHandles.hpp). Paths are the host's, as bytes; every result
// is 0 or a DOS code, or a HostStatus (HostSupport.hpp) where the call may wait.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/HostSupport.hpp"

// ---- a host answer beside the DOS codes ----------------------------------------------

// A disk file whose identity the host cannot read (under Wine, a standard input that
// a Unix shell opened): it may be any file, also the one a name names.
constexpr std::uint16_t HostIdentityUnknown = 0xFF03;

// How the host spells paths and replaces files.
struct HostPathRules {
    char Separator;            // between folders in a host path
    bool DriveLetters;         // a name may start with a drive letter and a colon
    // A file still open cannot be replaced: the rewrite lets go of its hold first and
    // checks the file's identity again before putting the new one in its place.
    bool LetGoBeforeReplace;
    // Names the host itself gives its console beside CON (null-ended; none: null),
    // which name the console like CON, in any case and any folder.
    const char* const* ConsoleNames;
    // The host's own lookup of a name ignores letter case: no entry is looked for
    // without regard to case beside it.
    bool LookupIgnoresCase;
};
extern const HostPathRules HostPaths;

// What a file is: its identity, names and size.
enum class HostKind : std::uint8_t { Regular, Folder, Other };
struct HostFacts {
    std::uint64_t Volume, Index;   // identity: one file whatever names reach it
    std::uint64_t Size;
    std::int64_t Modified;         // last written, in the host's own units
    std::uint32_t Links;           // names it has (0: no name left)
    HostKind Kind;
};
std::uint16_t HostFactsOf(HostHandle h, HostFacts& facts);
std::uint16_t HostFactsAt(const char* path, HostFacts& facts);   // links followed
// The entry name in folder, not followed.
std::uint16_t HostFactsIn(HostHandle folder, const char* name, HostFacts& facts);

constexpr std::size_t HostEntryMax = 256;   // an entry's name in its folder, with its end

// ---- names (DosNames.cpp) -----------------------------------------------------------

// The entry itself, not followed: 0 there, 5 when a folder on the way cannot be
// searched, 2 otherwise.
std::uint16_t HostFindEntry(const char* path);
// The entries of folder ("" for the current one), one at a time, for the lookup
// without regard to case (DosNames.cpp holds the rule): HostNoHandle when it cannot be
// listed. Each entry's name (at most HostEntryMax bytes with its end) and whether a
// name may stand for it: not another user's entry in a sticky folder that others may
// write (it could have been planted for any name).
HostHandle HostOpenListing(const char* folder);
bool HostNextEntry(HostHandle listing, char* name, std::size_t& len, bool& mayMatch);
void HostCloseListing(HostHandle listing);

// ---- handles (DosFiles.cpp) ---------------------------------------------------------

// Standard input, output or error (n = 0, 1, 2). At the start: closed tells that the
// process was given none, and the host keeps any file opened later from its place.
HostHandle HostStandard(int n);
HostHandle HostStartStandard(int n, bool& closed);
// A terminal (a console): true, and whether it is the keyboard's or the screen's.
bool HostTerminalRoles(HostHandle h, bool& keyboard, bool& screen);
bool HostIsTerminal(HostHandle h);
enum class HostDevice : std::uint8_t { Terminal, Null, Character, Other };
std::uint16_t HostDeviceOf(HostHandle h, HostDevice& device);

// Opens: read-only (a folder refused with 5), or emptied or new for writing. Every
// open of a name follows links as HostFindTarget does (the rule of sticky folders: 5).
HostStatus HostOpenRead(const char* path, HostHandle& h);
// HostOpenRead where the file is found: the folder it lies in (held until
// HostCloseFolder) and its entry there (HostEntryMax bytes), the handle that entry's
// file. Where no such place is found (a host link to a pipe, /dev/stdin's) the file
// is opened as the host opens it, folder is HostNoHandle and why says why.
HostStatus HostOpenFound(const char* path, HostHandle& h, HostHandle& folder, char* name, std::uint16_t& why);
HostStatus HostCreate(const char* path, HostHandle& h);
// Opened for writing as HostCreate opens, but an existing file keeps its bytes.
HostStatus HostOpenWrite(const char* path, HostHandle& h);
// Check that the file could be opened for writing; nothing stays open.
std::uint16_t HostCheckWritable(const char* path);
// Reads up to n bytes (got 0: the end of the data).
HostStatus HostRead(HostHandle h, void* buf, std::uint32_t n, std::uint32_t& got);
// Writes some of n bytes (done > 0) or fails. With noWait only what goes out at once is
// written; a handle that takes nothing now gives 29.
HostStatus HostWrite(HostHandle h, const void* buf, std::uint32_t n, std::uint32_t& done, bool noWait);
std::uint16_t HostClose(HostHandle h);
bool HostMoreOnDisk(HostHandle h);         // a disk file, read to before its end

// ---- holds and the rewrite (DosRewrite.cpp) -----------------------------------------

// A lock on h for this run: 0 taken, 32 while another holds it; any other answer: the
// file has no locks here.
std::uint16_t HostTryLock(HostHandle h, bool alone);
void HostUnlock(HostHandle h);
// A handle of this run's own on the file standard input reads, so that its lock goes
// with this run; or a duplicate of h. HostNoHandle when none can be had.
HostHandle HostOwnHandle(HostHandle standard);
HostHandle HostDuplicate(HostHandle h);
// A handle that keeps other programs from writing the file h reads while it is open,
// where the host can (Windows' sharing); HostNoHandle elsewhere or when it cannot.
HostHandle HostKeepWritersOff(HostHandle h);
// h made the file that again reads (again is used up; the handle may change).
std::uint16_t HostReopen(HostHandle& h, HostHandle again);


// The file path stands for, links followed one by one: the folder it lies in (a handle
// held until HostCloseFolder) and its name there (HostEntryMax bytes at most). A link
// (a folder's on the way or the final one) in a sticky folder that everyone may write
// is followed only when it belongs to the user who follows it or to the folder's
// owner, as the host's own protection of such folders follows links: 5 otherwise.
std::uint16_t HostFindTarget(const char* path, HostHandle& folder, char* name);
void HostCloseFolder(HostHandle folder);
// The folder's path as a message shows it, at most max bytes; false when unknown.
bool HostFolderPath(HostHandle folder, char* out, std::size_t max);
// A new file name in folder, created exclusively (never through a link), owned and
// permitted as the file like reads; 80 when the name is taken (another is drawn), 5
// when the folder takes no new file. kept false: its owner or group cannot be like's
// (or like, or the new file, has an access list beyond its mode bits), and it stays
// this run's own, readable by no one else, without set-ID bits.
std::uint16_t HostCreateBeside(HostHandle folder, const char* name, HostHandle like, HostHandle& h, bool& kept);
// The entry name in folder opened, never through a link and never waiting (a named
// pipe is not waited on), so what was opened must be checked.
std::uint16_t HostOpenIn(HostHandle folder, const char* name, bool write, HostHandle& h);
// A handle of the entry name in folder itself (a link is not followed), for its facts.
std::uint16_t HostHoldEntry(HostHandle folder, const char* name, HostHandle& h);
// HostCheckWritable for the entry name in folder, never through a link.
std::uint16_t HostCheckWritableIn(HostHandle folder, const char* name);
std::uint16_t HostRemove(HostHandle folder, const char* name);
// from put in place of to; 1 when the folder lets to be written but not replaced, 32
// while another run has to open (asked again).
std::uint16_t HostReplace(HostHandle folder, const char* from, const char* to);
std::uint16_t HostSync(HostHandle h);
void HostSyncFolder(HostHandle folder);
std::uint16_t HostReadAt(HostHandle h, void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& got);
std::uint16_t HostWriteAt(HostHandle h, const void* buf, std::uint32_t n, std::uint64_t at, std::uint32_t& done);
std::uint16_t HostSetSize(HostHandle h, std::uint64_t size);
// Where the next write on h goes, counted from the file's start.
std::uint16_t HostWritePosition(HostHandle h, std::uint64_t& at);
// Room for size bytes taken ahead, the file's size kept; 1 where the file system
// cannot take it ahead.
std::uint16_t HostReserveRoom(HostHandle h, std::uint64_t size);
