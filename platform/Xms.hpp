// platform/Xms.hpp - the emulated XMS driver: the multiplex interrupt's installation
// check and the driver's entry point, called with the function number in AH.
#pragma once
#include <cstdint>
#include <cstring>

// Registers of a driver call. A move (0Bh) passes its 16-byte record in MoveRecord
// (DS:SI); every other field as an XMS driver takes and answers it.
struct XmsRegisters {
    std::uint16_t AX, BX, DX;
    const std::uint8_t* MoveRecord;
};

// int 2Fh with AX = 4300h: AL = 80h when a driver is installed.
std::uint8_t XmsInstallCheck();
// int 2Fh with AX = 4310h: the driver's entry point (ES:BX), a far pointer.
std::uint32_t XmsEntryPoint();
// Far call to the entry point. Unknown entry points answer AX = 0, BL = 80h.
void XmsCallDriver(std::uint32_t entry, XmsRegisters& r);

// No driver function: a hint of the host's that the bytes at offset of a block will
// be moved soon, so that their cache line is on its way. Changes nothing.
void XmsPrefetch(std::uint16_t handle, std::uint32_t offset);

// No driver function: the host's shortcut for the move of a line's image into a block
// from a buffer outside conventional memory. The image (length byte n, the n bytes of
// text, a zero fill byte to an even length) is written with every check and answer
// of that move (0 or its error code), and counts as one move.
std::uint8_t XmsStoreLine(std::uint16_t handle, std::uint32_t offset, const std::uint8_t* text, std::uint8_t n);
// The same shortcut for a run of images moved in one after another: the host bytes of
// [offset, end) of the block, checked and made ready as the moves of those images
// would be, for XmsPutImage to write them there, each counting as one move. Null where
// one of those moves would fail (or a test has scripted a failure): then each goes by
// XmsStoreLine, which answers as the move does.
std::uint8_t* XmsLineWindow(std::uint16_t handle, std::uint32_t offset, std::uint32_t end);

// A line's image (length byte n, the text, a zero fill byte to an even length) at to.
inline void XmsPutImage(std::uint8_t* to, const std::uint8_t* text, std::uint8_t n) {
    to[0] = n;
    std::uint8_t* d = to + 1;
    // Whole words, the last one ending at the text's end; a few bytes alone.
    if (n >= 16) {
        std::uint64_t w[2];
        for (std::uint32_t k = 0; k + 16 < n; k += 16) {
            std::memcpy(w, text + k, 16);
            std::memcpy(d + k, w, 16);
        }
        std::memcpy(w, text + n - 16, 16);
        std::memcpy(d + n - 16, w, 16);
    } else if (n >= 8) {
        std::uint64_t a, b;
        std::memcpy(&a, text, 8);
        std::memcpy(&b, text + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, text, 4);
        std::memcpy(&b, text + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        for (std::uint32_t k = 0; k < n; ++k) d[k] = text[k];
    }
    if (!(n & 1u)) d[n] = 0;
}

// No driver function: a block's bytes as the host keeps them, one plain piece of
// memory, for reads in place while nothing writes the block. readable: the bytes from
// its start that a move out of it would copy without another step of the host's; a
// read there sees what such a move would bring. nullptr (readable 0) for no block, and
// in the test build while a move failure is scripted, so that such a move still comes.
const std::uint8_t* XmsBlockView(std::uint16_t handle, std::uint32_t& readable);

// What the test build records of each allocation and free.
struct XmsRecord { char Op; std::uint16_t Handle; std::uint32_t SizeKB; };  // 'A' allocate, 'F' free

#ifdef VURN_TEST_HOOKS
void TestXmsReset(std::uint32_t freeKB);        // new driver with that much free memory; 0: none
void TestXmsFailNextQuery(std::uint8_t code);   // next 08h answers AX = 0, BL = code
void TestXmsFailNextAllocate(std::uint8_t code);
void TestXmsFailNextMove(std::uint8_t code, unsigned after = 0);  // after that many good moves
const XmsRecord* TestXmsRecords(unsigned& count);
unsigned TestXmsHandlesInUse();
std::uint8_t* TestXmsBlockMemory(std::uint16_t handle, std::uint32_t& size);
#endif
