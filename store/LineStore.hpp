// store/LineStore.hpp - the line index: line number to where its text is kept.
#pragma once
#include <cstdint>
#include <cstring>
#include "platform/CountedString.hpp"
#include "platform/Memory.hpp"

// Heap address of the line's CountedString, or arena offset when XmsHandle != 0.
using LineRef = std::uint32_t;

constexpr std::int32_t BlockSlots = 8192;                     // LineRefs a PointerBlock
constexpr std::uint32_t PointerBlockBytes = BlockSlots * 4;   // 32768
constexpr int BlockTableSize = 100;
constexpr std::int32_t LineLimit = BlockTableSize * BlockSlots;   // 819200: MaxLines

extern ConvAddress BlockTable[BlockTableSize];  // heap address of each PointerBlock; 0: nil
extern CountedString& LineBuffer;               // in the fixed area: it takes part in moves
extern std::int32_t BlockNo, SlotNo;            // the loaders' cursor
extern std::int32_t LineCount, LinesRead, MaxLines;

void ClearBlockTable();

// Cells may be unaligned: the heap pads nothing.
inline std::uint8_t* EntryCell(std::int32_t block, std::int32_t slot) {
    return HeapPointer(BlockTable[block]) + 4u * static_cast<std::uint32_t>(slot);
}
inline std::uint8_t* EntryCell(std::int32_t n) { return EntryCell(n / BlockSlots, n % BlockSlots); }
inline LineRef GetEntry(const std::uint8_t* cell) { LineRef r; std::memcpy(&r, cell, 4); return r; }
inline void SetEntry(std::uint8_t* cell, LineRef r) { std::memcpy(cell, &r, 4); }
