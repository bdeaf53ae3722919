// driver/SortOptions.hpp - the option set: written once by SetUpOptions, read as data
// by every module after it.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"
#include "platform/DosNames.hpp"

extern std::int32_t SortColumn;
extern bool IgnoreCase, Descending, TrimWhitespace, StatsEnabled, FastMode, KeyTransform;
extern CountedString InputName, OutputName;   // upper-cased, at most DosNameMax; empty: standard
// The same names as typed and whole: the files are bound under these, as the host's
// names keep their letter case (and a name cut to DosNameMax is never opened).
extern CountedString InputSpelling, OutputSpelling;
extern bool XmsAllowed;            // no /X-: the texts may go to extended memory
extern bool DebugMode;             // /@ with the debug password
extern std::int32_t StepSpeed;     // the /@ number: the pause after each trace line, or -1: no sort
