// platform/DosHandles.hpp - private to the file services (DosNames, DosFiles,
// DosRewrite): what they tell each other of names and of the handle table. Never
// included outside platform/, and no host half needs it.
#pragma once
#include <cstdint>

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
// Takes h under a free handle (closing h when none is free); 0 or a DOS code. A
// replacement's handle is found again by ReleaseReplacement.
std::uint16_t TakeHandle(HostHandle h, std::uint16_t& handle, bool replacement);
// Frees the handle of the replacement file and gives its host handle; HostNoHandle
// when the handle is not that file's (closed meanwhile, or another file's).
HostHandle ReleaseReplacement(std::uint16_t handle);

// The file at path opened to be read, asked again after the break check while a signal cuts the
// open short (a named pipe with no writer yet); 0 or a DOS code.
std::uint16_t OpenToRead(const char* path, HostHandle& h);
