// store/XmsStore.cpp - the line images in one extended-memory block: the storage
// mode decision at start-up, bump allocation, the moves in and out, the release.
#include "store/XmsStore.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/Memory.hpp"
#include "store/XmsDriver.hpp"

std::uint16_t XmsHandle;
std::int32_t ArenaSize, ArenaNext;
std::uint16_t XmsLargestKB, XmsTotalKB;
std::uint8_t XmsLastError;

namespace {
ExitHandler KeptExitHandler;       // the chain's head that ArenaSetup found
constexpr std::int32_t HeapReserve = 32768;
}

// A message and a number, through FatalError: an XMS error code or an offset, both
// unsigned.
[[noreturn]] static void FailWith(const char* text, std::uint32_t number) {
    CountedString message;
    AssignText(message, text);
    AppendDecimal(message, number);
    FatalError(message);
}

void ArenaSetup() {
    ArenaSize = 0;
    XmsHandle = 0;
    JoinExitChain(XmsExitProc, KeptExitHandler);
    if (!XmsPresent() || !XmsAllowed) return;

    XmsLastError = XmsQueryFree(XmsTotalKB, XmsLargestKB);
    ArenaSize = static_cast<std::int32_t>(XmsLargestKB) * 1024;
    if (XmsLastError != 0) {
        ArenaSize = 0;             // no extended memory to speak of: conventional, quietly
        return;
    }

    // Extended memory only when the heap could not hold the arena's bytes plus 32 KB:
    // the sort runs much faster on heap strings.
    std::int32_t heap = HeapFreeBytes();
    if (heap - HeapReserve < ArenaSize) {
        XmsLastError = XmsAllocate(XmsLargestKB, XmsHandle);
        if (XmsLastError != 0) FailWith("XMS Error ", XmsLastError);
        ArenaNext = 2;             // offset 0 never names a line
    } else {
        ArenaSize = 0;
    }
}

void ArenaAlloc(std::uint8_t* cell, std::uint16_t size) {
    size = static_cast<std::uint16_t>((size + 1u) & 0xFFFEu);
    SetEntry(cell, 0);
    // The arena may be filled to its last byte.
    if (static_cast<std::int64_t>(ArenaNext) + size > ArenaSize) FatalError("Out of memory");
    SetEntry(cell, static_cast<LineRef>(ArenaNext));
    ArenaNext += size;
}

void Putstrxms(const CountedString& s, std::uint32_t offset) {
    std::uint16_t length = ImageLength(s.Len);
    // A buffer of the fixed area (the loader's LineBuffer) is moved from where it
    // stands, its fill byte whatever follows the text; any other is copied there first.
    ConvAddress from = ConvAddressOf(&s);
    if (from == 0 || from >= HeapStart) {
        CountedString& put = FixedBuffers[FixedPutBuffer];
        std::memmove(&put, &s, s.Len + 1u);
        if (length > s.Len + 1u) put.Text[s.Len] = 0;   // the fill byte: never read
        from = ConvAddressOf(&put);
    }
    if (static_cast<std::int64_t>(offset) + length > ArenaSize)
        FailWith("PutStr pointer error ", offset);
    XmsLastError = XmsMove(length, 0, from, XmsHandle, offset);
    if (XmsLastError != 0) FailWith("Putstrxms ", XmsLastError);
}

void PutTextXms(const std::uint8_t* text, std::uint8_t n, std::uint32_t offset) {
    if (static_cast<std::int64_t>(offset) + ImageLength(n) > ArenaSize) FailWith("PutStr pointer error ", offset);
    XmsLastError = XmsMoveLineIn(XmsHandle, offset, text, n);
    if (XmsLastError != 0) FailWith("Putstrxms ", XmsLastError);
}

std::uint8_t* ArenaWindow(std::uint32_t bytes) {
    std::int64_t end = static_cast<std::int64_t>(ArenaNext) + bytes;
    if (XmsHandle == 0 || end > ArenaSize) return nullptr;
    std::uint8_t* at = XmsMoveLinesWindow(XmsHandle, static_cast<std::uint32_t>(ArenaNext), static_cast<std::uint32_t>(end));
    if (at) XmsLastError = 0;
    return at;
}

// True when offset names no image of the block.
static inline bool NoImageAt(std::uint32_t offset) {
    return offset == 0 || static_cast<std::int64_t>(offset) > ArenaSize;
}

void FetchFailed(std::uint16_t status, std::uint32_t offset) {
    if (status == FetchPointerError) FailWith("XMS Pointer error ", offset);
    XmsLastError = static_cast<std::uint8_t>(status);
    FailWith("Retstrxms ", XmsLastError);
}

void Retstrxms(std::uint32_t offset, CountedString& out) {
    CountedString& ret = FixedBuffers[FixedRetBuffer];
    const ConvAddress at = ConvAddressOf(&ret);
    ret.Len = 0;
    if (NoImageAt(offset)) FetchFailed(FetchPointerError, offset);
    std::uint8_t code = XmsMove(2, XmsHandle, offset, 0, at);
    if (code == 0) code = XmsMove(ImageLength(ret.Len), XmsHandle, offset, 0, at);
    if (code != 0) FetchFailed(code, offset);
    XmsLastError = 0;
    if (&out != &ret) std::memcpy(&out, &ret, ret.Len + 1u);
}

// The first move's length: even, and 2 where less is left.
static inline std::uint32_t StartMoveLength(std::uint32_t offset) {
    std::uint32_t room = (static_cast<std::uint32_t>(ArenaSize) - offset) & ~1u;
    return room < 2 ? 2 : room < StartMoveBytes ? room : StartMoveBytes;
}

std::uint16_t FetchStart(std::uint32_t offset, CountedString& buffer, ConvAddress at) {
    buffer.Len = 0;
    if (NoImageAt(offset)) return FetchPointerError;
    return XmsMove(StartMoveLength(offset), XmsHandle, offset, 0, at);
}

std::uint16_t FetchEnd(std::uint32_t offset, CountedString& buffer, ConvAddress at) {
    std::uint16_t size = ImageLength(buffer.Len);
    if (size <= StartMoveLength(offset)) return 0;
    return XmsMove(size, XmsHandle, offset, 0, at);
}

ArenaView ViewArena() {
    ArenaView v{nullptr, 0};
    if (XmsHandle == 0) return v;
    v.Base = XmsDirect(XmsHandle, v.Readable);
    if (!v.Base) v.Readable = 0;
    // Only what the arena holds: its size is what every fetch checks against.
    if (v.Readable > static_cast<std::uint32_t>(ArenaSize)) v.Readable = static_cast<std::uint32_t>(ArenaSize);
    return v;
}

void XmsExitProc() {
    ExitHandlerChain = KeptExitHandler;
    if (XmsHandle != 0) XmsFree(XmsHandle);
}
