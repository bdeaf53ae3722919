// store/XmsDriver.hpp - the thin layer over the XMS driver: detect, query, allocate,
// free, move. Every result is 0 or the driver's error code.
#pragma once
#include <cstdint>

extern std::uint32_t XmsEntry;     // the driver's entry point; 0 when none was found

void XmsDetect();                  // start-up step 6
bool XmsPresent();
std::uint8_t XmsQueryFree(std::uint16_t& totalKB, std::uint16_t& largestKB);
std::uint8_t XmsAllocate(std::uint16_t sizeKB, std::uint16_t& handle);
std::uint8_t XmsFree(std::uint16_t handle);
// Handle 0 means conventional memory: the offset is then a conventional address.
std::uint8_t XmsMove(std::uint32_t length, std::uint16_t sourceHandle, std::uint32_t sourceOffset,
                     std::uint16_t destHandle, std::uint32_t destOffset);
// The image at offset of a block will be moved soon: a hint, no driver call.
void XmsSoon(std::uint16_t handle, std::uint32_t offset);
// A block as plain memory, for reads in place while nothing writes it: its bytes, and
// in readable how many of them a read may see (those a move would copy as they are);
// nullptr where the host offers none (platform/Xms's view).
const std::uint8_t* XmsDirect(std::uint16_t handle, std::uint32_t& readable);
// A line's image into a block from text outside conventional memory (platform/Xms's
// shortcut for that move): 0 or the move's error code.
std::uint8_t XmsMoveLineIn(std::uint16_t handle, std::uint32_t offset, const std::uint8_t* text, std::uint8_t n);
// The same for a run of images from offset up to end, written where the window lies by
// XmsPutImage (platform/Xms); null where each must go by XmsMoveLineIn.
std::uint8_t* XmsMoveLinesWindow(std::uint16_t handle, std::uint32_t offset, std::uint32_t end);
