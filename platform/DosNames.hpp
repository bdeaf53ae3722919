// platform/DosNames.hpp - DOS file names on the host file system: '\' separates
// directories, a name is looked up in the spelling given (the one typed) first, then
// in any spelling equal without regard to case; NUL and CON are devices in every
// directory; a name longer than the program keeps is refused.
#pragma once
#include <cstdint>

// The longest name DOS takes: the program cuts a longer one to it, and a name over it
// is never opened or created.
constexpr std::uint8_t DosNameMax = 79;
