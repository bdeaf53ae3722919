#include "store/XmsStore.hpp"
#include "platform/NotBuilt.hpp"
std::uint16_t XmsHandle;
std::int32_t ArenaSize, ArenaNext;
std::uint16_t XmsLargestKB, XmsTotalKB;
std::uint8_t XmsLastError;
void ArenaSetup() { NotBuilt("ArenaSetup"); }
void ArenaAlloc(std::uint8_t*, std::uint16_t) { NotBuilt("ArenaAlloc"); }
bool Putstrxms(const CountedString&, std::uint32_t) { NotBuilt("Putstrxms"); }
void Retstrxms(std::uint32_t, CountedString&) { NotBuilt("Retstrxms"); }
void XmsExitProc() { NotBuilt("XmsExitProc"); }
void IntToStr(std::int32_t, CountedString&) { NotBuilt("IntToStr"); }
