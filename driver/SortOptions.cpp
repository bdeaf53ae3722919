// driver/SortOptions.cpp - the option set.
#include "driver/SortOptions.hpp"

// Defines the shared option variables, which as statics stay zero or false until SetUpOptions
// runs.
std::int32_t SortColumn;
bool IgnoreCase, Descending, TrimWhitespace, StatsEnabled, FastMode, KeyTransform;
CountedString InputName, OutputName;
CountedString InputSpelling, OutputSpelling;
bool XmsAllowed, DebugMode;
std::int32_t StepSpeed;
