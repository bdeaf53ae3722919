// platform/DosHandles.hpp - private to the file services (DosNames, DosFiles,
// DosRewrite): what they tell each other of names and of the handle table. Never
// included outside platform/, and no host half needs it.
#pragma once
#include <cstdint>

#include "platform/DosProcess.hpp"
#include "platform/HostSupport.hpp"

// ---- names (DosNames.cpp) -----------------------------------------------------------

enum class NameKind { File, Null, Console };

struct ResolvedName {
    NameKind Kind;
    bool Exists;              // the final entry exists (it may be a dangling link)
    char Path[HostPathMax];   // host path of a file
};

// The DOS name rules on the host file system; 0 or a DOS code.
std::uint16_t ResolveName(const CountedString& name, ResolvedName& out);

// ---- handles (DosFiles.cpp) ---------------------------------------------------------

bool HandleFree();                         // a handle is free for a new file
// What a read of the handle takes its bytes from (standard input for CON and the
// keyboard's terminal); HostNoHandle for none (NUL, closed).
HostHandle ReadHandleOf(std::uint16_t handle);
// The host handle under a DOS handle was opened again in its place.
void RebindHandle(std::uint16_t handle, HostHandle h);
// Where the file under handle was found (HostOpenFound), given over to the caller:
// the folder (HostNoHandle for none) and the entry's name, or why it has none.
void TakePlace(std::uint16_t handle, HostHandle& folder, char* name, std::uint16_t& why);
// Takes h under a free handle (closing h when none is free); 0 or a DOS code. A
// replacement's handle is found again by ReleaseReplacement.
std::uint16_t TakeHandle(HostHandle h, std::uint16_t& handle, bool replacement);
// Frees the handle of the replacement file and gives its host handle; HostNoHandle
// when the handle is not that file's (closed meanwhile, or another file's).
HostHandle ReleaseReplacement(std::uint16_t handle);
// DosCreateKeeping of a name that ResolveName gave r for just now (not looked up again).
std::uint16_t CreateKeepingResolved(const ResolvedName& r, std::uint16_t& handle, bool& kept);

// ---- the services' retry -------------------------------------------------------------

// A host call (an open) asked again after the break check while a signal cuts it short
// (a named pipe with no writer yet); 0 or a DOS code.
template <class Call> std::uint16_t Retried(Call call) {
    HostStatus st;
    while (CutShort(st = call())) DosCheckBreak();
    return st.Code;
}
