#include "console/OpenAndLoad.hpp"
#include "platform/NotBuilt.hpp"
void OpenAndLoad() { NotBuilt("OpenAndLoad"); }
