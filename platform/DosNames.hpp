// platform/DosNames.hpp - DOS file names on the host file system: '\' separates
// directories, the spelling typed on the command line is looked up first, then any
// spelling equal without regard to case; NUL and CON are devices in every directory.
#pragma once
#include "platform/CountedString.hpp"

// One file under two names: both exist and are the same file (device and inode).
bool DosSameFile(const CountedString& a, const CountedString& b);
