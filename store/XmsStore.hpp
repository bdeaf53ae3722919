// store/XmsStore.hpp - the line images in one extended-memory block: the storage
// mode decision, bump allocation, the moves in and out, the block's release.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"
#include "store/LineStore.hpp"

extern std::uint16_t XmsHandle;    // 0: conventional mode for the whole run
extern std::int32_t ArenaSize, ArenaNext;
extern std::uint16_t XmsLargestKB, XmsTotalKB;
extern std::uint8_t XmsLastError;

void ArenaSetup();
void ArenaAlloc(std::uint8_t* cell, std::uint16_t size);   // writes the offset into the cell
void Putstrxms(const CountedString& s, std::uint32_t offset);
// Putstrxms of a line's text where it lies, in the loader's input buffer.
void PutTextXms(const std::uint8_t* text, std::uint8_t n, std::uint32_t offset);
// Room for images of bytes in all from ArenaNext on, taken as ArenaAlloc and PutTextXms
// would take it image by image: where they go (the caller writes each with XmsPutImage
// and moves ArenaNext past it), or null, and then each goes by those two.
std::uint8_t* ArenaWindow(std::uint32_t bytes);
// A line's image into out: the 2-byte head, then the whole even image again from its
// start; a bad offset or a failed move stops the run.
void Retstrxms(std::uint32_t offset, CountedString& out);

// The fetch the sort and the output walk make: the image at offset into buffer, whose
// conventional address is at, in two steps, so that a walk may ask for the starts of
// several lines before their images. The start checks the offset and makes a first
// move of up to StartMoveBytes (2 where less is left, so that a move too near the
// block's end fails as a head's move would), which takes the whole image of a line of
// that many bytes or fewer; the end moves the whole image again only when it is
// longer. Each returns 0 or what went wrong, for a fetch made on one thread and
// answered on another; FetchFailed is the stop for that.
constexpr std::uint16_t FetchPointerError = 0x100;   // the offset names no image
constexpr std::uint16_t StartMoveBytes = 96;
std::uint16_t FetchStart(std::uint32_t offset, CountedString& buffer, ConvAddress at);
std::uint16_t FetchEnd(std::uint32_t offset, CountedString& buffer, ConvAddress at);
inline std::uint16_t FetchStored(std::uint32_t offset, CountedString& buffer, ConvAddress at) {
    if (std::uint16_t status = FetchStart(offset, buffer, at)) return status;
    return FetchEnd(offset, buffer, at);
}
[[noreturn]] void FetchFailed(std::uint16_t status, std::uint32_t offset);
// The bytes an image of a line of n characters takes: even(n + 2), 2 to 256.
inline std::uint16_t ImageLength(std::uint8_t n) {
    return static_cast<std::uint16_t>((n + 2u) & 0xFFFEu);
}

// The arena as plain memory, for the sort's reads of texts in place, without a move
// into a key buffer: taken when loading is over, while nothing writes the block.
// Base is null where the host offers no such view.
struct ArenaView {
    const std::uint8_t* Base;
    std::uint32_t Readable;        // the bytes from the block's start a read may see
};
ArenaView ViewArena();
// The image at offset read in place, where all of it lies in the view: the bytes the
// fetch would bring. nullptr where only the fetch can answer (offset 0, an image past
// the view, a bad offset): the caller then fetches, and the fetch answers as ever.
inline const std::uint8_t* ImageInView(const ArenaView& v, std::uint32_t offset) {
    if (offset == 0 || offset >= v.Readable) return nullptr;
    const std::uint8_t* p = v.Base + offset;
    if (offset + ImageLength(p[0]) > v.Readable) return nullptr;
    return p;
}
void XmsExitProc();
