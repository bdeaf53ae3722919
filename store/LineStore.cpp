#include "store/LineStore.hpp"
#include "platform/NotBuilt.hpp"
ConvAddress BlockTable[BlockTableSize];
CountedString& LineBuffer = FixedBuffers[FixedLineBuffer];
std::int32_t BlockNo, SlotNo;
ConvAddress CurrentBlock;
std::int32_t LineCount, LinesRead, MaxLines;
void ClearBlockTable() { NotBuilt("ClearBlockTable"); }
