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
void Retstrxms(std::uint32_t offset, CountedString& out);
// Moves the image at offset into buffer, whose conventional address is at: the 2-byte
// head, then the whole even image again from its start. The sort skips that second
// move when the head already is the whole image (shortHead); Retstrxms always makes it.
// 0 or the driver's code.
std::uint8_t FetchImage(std::uint32_t offset, CountedString& buffer, ConvAddress at, bool shortHead);
// A failed move while fetching a line: the run stops, never goes on with stale data.
[[noreturn]] void RetstrxmsFailed(std::uint8_t code);
// Retstrxms in two steps, for a fetch made on one thread and answered on another: the
// line at offset into buffer (conventional address at), 0 or what went wrong; then
// the stop that Retstrxms makes for that.
constexpr std::uint16_t FetchPointerError = 0x100;   // the offset names no image
std::uint16_t FetchStoredLine(std::uint32_t offset, CountedString& buffer, ConvAddress at);
// The same in two steps for a walk that asks for the starts of several lines before
// their images, in fewer moves: after the offset's check a first move of up to
// StartMoveBytes (less where the block ends), which takes the whole image of a line
// of that many bytes or fewer; the whole image is moved again only when it is longer.
constexpr std::uint16_t StartMoveBytes = 96;
std::uint16_t FetchStoredStart(std::uint32_t offset, CountedString& buffer, ConvAddress at);
std::uint16_t FetchStoredEnd(std::uint32_t offset, CountedString& buffer, ConvAddress at);
// FetchImage for the sort's heads in the walk's fewer moves: a first move of up to
// StartMoveBytes (2 where less is left), the whole image again only when it is
// longer. It fails exactly where FetchImage fails, with the same code.
std::uint8_t FetchImageStart(std::uint32_t offset, CountedString& buffer, ConvAddress at);
[[noreturn]] void StoredLineFailed(std::uint16_t status, std::uint32_t offset);
// The bytes an image of a line of n characters takes: even(n + 2), 2 to 256.
inline std::uint16_t ImageLength(std::uint8_t n) {
    return static_cast<std::uint16_t>((n + 2u) & 0xFFFEu);
}
void XmsExitProc();
