#include "platform/Memory.hpp"
#include "platform/NotBuilt.hpp"
CountedString FixedBuffers[FixedBufferCount];
std::uint8_t* HeapHost;
void MemoryInit() { NotBuilt("MemoryInit"); }
ConvAddress HeapAlloc(std::uint32_t) { NotBuilt("HeapAlloc"); }
std::int32_t HeapFreeBytes() { NotBuilt("HeapFreeBytes"); }
bool ConvRangeValid(ConvAddress, std::uint32_t) { NotBuilt("ConvRangeValid"); }
std::uint8_t* ConvPointer(ConvAddress) { NotBuilt("ConvPointer"); }
ConvAddress ConvAddressOf(const void*) { NotBuilt("ConvAddressOf"); }
