#include "sort/Display.hpp"
#include "platform/NotBuilt.hpp"
void EntryDisplay(std::int32_t, std::int32_t) { NotBuilt("EntryDisplay"); }
void ExitDisplay() { NotBuilt("ExitDisplay"); }
