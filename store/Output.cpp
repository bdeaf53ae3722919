#include "store/Output.hpp"
#include "platform/NotBuilt.hpp"
void WriteSortedLines() { NotBuilt("WriteSortedLines"); }
