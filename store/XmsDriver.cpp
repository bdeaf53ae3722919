#include "store/XmsDriver.hpp"
#include "platform/NotBuilt.hpp"
std::uint32_t XmsEntry;
void XmsDetect() { NotBuilt("XmsDetect"); }
bool XmsPresent() { NotBuilt("XmsPresent"); }
std::uint8_t XmsQueryFree(std::uint16_t&, std::uint16_t&) { NotBuilt("XmsQueryFree"); }
std::uint8_t XmsAllocate(std::uint16_t, std::uint16_t&) { NotBuilt("XmsAllocate"); }
std::uint8_t XmsFree(std::uint16_t) { NotBuilt("XmsFree"); }
std::uint8_t XmsMove(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t, std::uint32_t) { NotBuilt("XmsMove"); }
