// platform/DosNames.hpp - DOS file names on the host file system: '\' separates
// directories, a name is looked up in the spelling given (the one typed) first, then
// in any spelling equal without regard to case; NUL and CON are devices in every
// directory; a name longer than the program keeps is refused.
#pragma once
#include "platform/CountedString.hpp"

// One file under two names: both exist and are the same file (device and inode).
bool DosSameFile(const CountedString& a, const CountedString& b);
