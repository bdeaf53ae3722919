// driver/Options.hpp - the option set read by every module, its set-up, the help
// screen.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

extern std::int32_t SortColumn;
extern bool IgnoreCase, Descending, TrimWhitespace, StatsEnabled, FastMode, KeyTransform;
extern CountedString InputName, OutputName;   // upper-cased, at most 79; empty: standard

extern const char DebugPassword[];             // build setting
extern const char VersionText[];               // "1.1"

void SetUpOptions();
[[noreturn]] void ShowHelp();
