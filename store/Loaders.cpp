#include "store/Loaders.hpp"
#include "platform/NotBuilt.hpp"
void LoadLinesConventional() { NotBuilt("LoadLinesConventional"); }
void LoadLinesXms() { NotBuilt("LoadLinesXms"); }
void WarnCutLines() { NotBuilt("WarnCutLines"); }
