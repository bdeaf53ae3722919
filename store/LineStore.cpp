// store/LineStore.cpp - the line index: 100 pointer blocks of 8192 refs, created by
// the loaders as their first line arrives.
#include "store/LineStore.hpp"

ConvAddress BlockTable[BlockTableSize];
CountedString& LineBuffer = FixedBuffers[FixedLineBuffer];
std::int32_t BlockNo, SlotNo;
std::int32_t LineCount, LinesRead, MaxLines;

void ClearBlockTable() {
    for (ConvAddress& b : BlockTable) b = 0;
}
