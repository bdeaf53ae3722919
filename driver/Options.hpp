// driver/Options.hpp - the option set up from the switches and parameters, and the
// help screen.
#pragma once
#include "driver/SortOptions.hpp"

extern const char DebugPasswordDigest[];       // of the build setting VURN_DEBUG_PASSWORD
extern const char VersionText[];               // "1.1"

void SetUpOptions();
[[noreturn]] void ShowHelp();
