#include "driver/Options.hpp"
#include "platform/NotBuilt.hpp"
std::int32_t SortColumn;
bool IgnoreCase, Descending, TrimWhitespace, StatsEnabled, FastMode, KeyTransform;
CountedString InputName, OutputName;
const char DebugPassword[] = VURN_DEBUG_PASSWORD;
const char VersionText[] = "1.1";
void SetUpOptions() { NotBuilt("SetUpOptions"); }
void ShowHelp() { NotBuilt("ShowHelp"); }
