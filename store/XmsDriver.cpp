// store/XmsDriver.cpp - the five operations the line store asks of an XMS driver.
#include "store/XmsDriver.hpp"
#include <bit>
#include <cstring>
#include "platform/DosProcess.hpp"
#include "platform/Xms.hpp"

// Turns the line store's requests into register calls on the XMS driver, and the returned
// registers into 0 or an error byte. XmsDetect has to run first, since the driver calls go through
// the entry point it leaves in XmsEntry. The last four functions make no driver call here and pass
// straight to the platform layer.
std::uint32_t XmsEntry;

void XmsDetect() {
    // Cleared first, so that either early return leaves XmsPresent false.
    XmsEntry = 0;
    if (DosVersionMajor() < 3) return;
    if (XmsInstallCheck() != 0x80) return;
    XmsEntry = XmsEntryPoint();
}

bool XmsPresent() { return XmsEntry != 0; }

static void CallDriver(std::uint8_t function, XmsRegisters& r) {
    // The function number goes in AH: 0x0B becomes AX 0x0B00.
    r.AX = static_cast<std::uint16_t>(function << 8);
    XmsCallDriver(XmsEntry, r);
}

static std::uint8_t ErrorOf(const XmsRegisters& r) { return static_cast<std::uint8_t>(r.BX & 0xFF); }

std::uint8_t XmsQueryFree(std::uint16_t& totalKB, std::uint16_t& largestKB) {
    XmsRegisters r{};
    CallDriver(0x08, r);
    // AX is a size in KB here, not a success flag, so an even value is valid and only 0 means
    // failure; both outputs then keep their old values.
    if (r.AX == 0) return ErrorOf(r);
    largestKB = r.AX;
    totalKB = r.DX;
    return 0;
}

std::uint8_t XmsAllocate(std::uint16_t sizeKB, std::uint16_t& handle) {
    XmsRegisters r{};
    r.DX = sizeKB;
    CallDriver(0x09, r);
    if ((r.AX & 1) == 0) return ErrorOf(r);
    // Set only on success: after a refusal ArenaSetup's XmsHandle stays 0, and XmsExitProc frees
    // nothing.
    handle = r.DX;
    return 0;
}

std::uint8_t XmsFree(std::uint16_t handle) {
    XmsRegisters r{};
    r.DX = handle;
    CallDriver(0x0A, r);
    return (r.AX & 1) ? 0 : ErrorOf(r);
}

// The move record: length, source handle and offset, destination handle and offset,
// 16 bytes little-endian, built afresh in this frame for each move.
using XmsMoveRecord = std::uint8_t[16];

// Stores the low Bytes bytes of v, lowest first: 0x1234 as two bytes becomes 34 12. Copying bytes
// also suits the record's unaligned 4-byte field at 6.
template <int Bytes>
static void PutField(std::uint8_t* at, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &v, Bytes);
    } else {
        for (int k = 0; k < Bytes; ++k) at[k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

std::uint8_t XmsMove(std::uint32_t length, std::uint16_t sourceHandle, std::uint32_t sourceOffset,
                     std::uint16_t destHandle, std::uint32_t destOffset) {
    XmsMoveRecord record;
    PutField<4>(record + 0, length);
    PutField<2>(record + 4, sourceHandle);
    PutField<4>(record + 6, sourceOffset);
    PutField<2>(record + 10, destHandle);
    PutField<4>(record + 12, destOffset);
    XmsRegisters r{};
    r.MoveRecord = record;
    CallDriver(0x0B, r);
    return (r.AX & 1) ? 0 : ErrorOf(r);
}

const std::uint8_t* XmsDirect(std::uint16_t handle, std::uint32_t& readable) {
    return XmsBlockView(handle, readable);
}

void XmsSoon(std::uint16_t handle, std::uint32_t offset) { XmsPrefetch(handle, offset); }

std::uint8_t XmsMoveLineIn(std::uint16_t handle, std::uint32_t offset, const std::uint8_t* text, std::uint8_t n) {
    return XmsStoreLine(handle, offset, text, n);
}

std::uint8_t* XmsMoveLinesWindow(std::uint16_t handle, std::uint32_t offset, std::uint32_t end) {
    return XmsLineWindow(handle, offset, end);
}
