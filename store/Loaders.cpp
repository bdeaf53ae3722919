// store/Loaders.cpp - every input line into the line index: heap strings in
// conventional mode, images in the extended-memory arena in XMS mode.
#include "store/Loaders.hpp"
#include <cstring>
#include <new>
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "driver/StringUtils.hpp"
#include "platform/HelperThread.hpp"
#include "platform/Memory.hpp"
#include "platform/PageAhead.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

namespace {
constexpr std::int32_t ConvBlockNeed = PointerBlockBytes + 1;   // 32769
constexpr std::int32_t XmsBlockNeed = PointerBlockBytes + 2;    // 32770
}

LoadedHeads HeadsOfLoad;

namespace {
// The heads start with room for this many lines, off the host's small heap, and take
// room for the index's limit once a load goes past them: a small file maps nothing.
constexpr std::int32_t FirstHeads = 4096;
std::int32_t HeadsRoom;
}

void DropLoadedHeads() {
    delete[] HeadsOfLoad.At;
    HeadsOfLoad = {};
    HeadsRoom = 0;
}

// Room for a head of every line the index may hold: address space only, until the
// lines come.
static void StartHeads() {
    DropLoadedHeads();
    HeadsRoom = LineLimit < FirstHeads ? static_cast<std::int32_t>(LineLimit) : FirstHeads;
    HeadsOfLoad.At = new (std::nothrow) KeyHead[static_cast<std::size_t>(HeadsRoom)];
    HeadsOfLoad.Column = ColumnCut();
    HeadsOfLoad.Folded = IgnoreCase;
}

// The head of the line whose text, as stored, is the n bytes at text.
// Room for the limit's heads, those taken so far kept; none where there is no room.
static void GrowHeads() {
    KeyHead* all = new (std::nothrow) KeyHead[LineLimit];
    if (all) std::memcpy(all, HeadsOfLoad.At, static_cast<std::size_t>(HeadsRoom) * sizeof(KeyHead));
    delete[] HeadsOfLoad.At;
    HeadsOfLoad.At = all;
    HeadsRoom = static_cast<std::int32_t>(LineLimit);
}

static inline void TakeHead(const std::uint8_t* text, std::uint32_t n) {
    if (LineCount >= HeadsRoom && HeadsOfLoad.At) GrowHeads();
    if (!HeadsOfLoad.At) return;
    HeadsOfLoad.At[LineCount] = HeadOf(Past(KeyView{text, n}, ColumnCut()));
}

// The two out-of-memory lines go with the sorted output, unless that is a named file:
// then on the screen.
[[noreturn]] static void OutOfMemory(const char* head, std::int32_t free) {
    TextFile& to = OutputOrConsole();
    CountedString rest;
    IntToStr(free, rest);
    AppendChar(rest, ')');
    WriteLine(to, head, rest);
    const CountedString none{};
    StopWithLine(to, "Unloading TSRs may recover enough memory for you to sort this file.", none,
                 ExitOutOfMemory);
}

[[noreturn]] static void LineLimitReached() {
    CountedString rest;
    IntToStr(MaxLines, rest);
    AppendText(rest, " lines max.");
    StopWithLine(ConsoleText, "File too large. ", rest, ExitFailure);
}

// A failed read ends the run: sorting part of a file would pass for the whole.
[[noreturn]] static void CannotRead() {
    std::uint16_t code = IoResult();
    StopWithCode(ConsoleText, "Cannot read input file ", NameOrStdio(InputName), code);
}

// The next line: where it lies in the input buffer when ReadLn would only copy it (and
// no trimming is asked for), else read into LineBuffer; false at the end of the input.
static bool NextLine(const std::uint8_t*& text, std::uint32_t& length) {
    if (FileEof(InputText)) {
        if (IoPending()) CannotRead();
        return false;
    }
    if (TrimWhitespace || !TakeWholeLine(InputText, text, length)) {
        ReadLn(InputText, LineBuffer);
        if (IoPending()) CannotRead();
        text = reinterpret_cast<const std::uint8_t*>(LineBuffer.Text);
        length = LineBuffer.Len;
    }
    // Signed 32 bits that wrap as the original count does: dropped empty lines are
    // not bounded by the line limit, so the count may pass its largest value.
    LinesRead = static_cast<std::int32_t>(static_cast<std::uint32_t>(LinesRead) + 1u);
    return true;
}

// A load of a block of lines and more will be sorted on threads: they start while it
// goes on, off its path, and are ready when the sort begins. Not where the block's
// lines are long: the load then has its pages populated ahead already, and each
// thread's start (its stack's mapping) holds up the populating and with it the load
// more than the start at the sort costs (measured: 4 ms on 200000 lines of 255 bytes).
constexpr std::int32_t ThreadsAheadBytesMax = BlockSlots * 64;

static void ThreadsAhead(std::int32_t bytesStored) {
    if (!DebugMode && bytesStored <= ThreadsAheadBytesMax) HelperThreadsAhead();
}

void LoadLinesConventional() {
    StartHeads();
    const std::int32_t heapAtStart = HeapFreeBytes();
    const std::uint8_t* line;
    std::uint32_t length;
    while (NextLine(line, length)) {
        std::int32_t n = static_cast<std::int32_t>(length);
        if (n == 0 && TrimWhitespace) continue;   // tested before trimming
        std::int32_t free = HeapFreeBytes();
        if (free < n + 1) OutOfMemory("File too large: Out of memory. (", free);
        if (LineCount == MaxLines) LineLimitReached();
        BlockNo = LineCount / BlockSlots;
        if (BlockTable[BlockNo] == 0) {
            if (free < ConvBlockNeed) OutOfMemory("File too large: Out of memory. (", free);
            // Not cleared: every slot up to the last line is written before it is read.
            BlockTable[BlockNo] = HeapAlloc(PointerBlockBytes);
            if (BlockNo == 1) ThreadsAhead(heapAtStart - HeapFreeBytes());
        }
        SlotNo = LineCount % BlockSlots;
        // The new block may leave too little for the line itself.
        ConvAddress text = HeapAlloc(static_cast<std::uint32_t>(n + 1));
        if (text == 0) OutOfMemory("File too large: Out of memory. (", free);
        SetEntry(EntryCell(BlockNo, SlotNo), text);
        std::uint8_t* stored = HeapPointer(text);
        if (TrimWhitespace) {
            TrimLine(LineBuffer, LineBuffer);
            // The block was sized from the length as read; trimming only shortens.
            std::memcpy(stored, &LineBuffer, LineBuffer.Len + 1u);
        } else {
            stored[0] = static_cast<std::uint8_t>(n);
            std::memcpy(stored + 1, line, length);
        }
        TakeHead(stored + 1, stored[0]);
        ++LineCount;
        HeadsOfLoad.Count = LineCount;
    }
    EndPageAhead();
}

void LoadLinesXms() {
    StartHeads();
    const std::uint8_t* line;
    std::uint32_t length;
    while (NextLine(line, length)) {
        std::int32_t n = static_cast<std::int32_t>(length);
        if (n == 0 && TrimWhitespace) continue;
        std::int32_t free = ArenaSize - ArenaNext;
        // n + 2, not the even image size: an odd line is refused with n + 1 bytes left.
        if (free < n + 2) OutOfMemory("File too large(1): Out of memory. (", free);
        if (LineCount == MaxLines) LineLimitReached();
        BlockNo = LineCount / BlockSlots;
        if (BlockTable[BlockNo] == 0) {
            std::int32_t heap = HeapFreeBytes();
            if (heap < XmsBlockNeed) OutOfMemory("File too large(2): Out of memory.(", heap);
            ConvAddress block = HeapAlloc(PointerBlockBytes);
            // Cleared: a slot not filled yet reads as offset 0, no line.
            std::memset(HeapPointer(block), 0, PointerBlockBytes);
            BlockTable[BlockNo] = block;
            if (BlockNo == 1) ThreadsAhead(ArenaNext);
        }
        SlotNo = LineCount % BlockSlots;
        std::uint8_t* cell = EntryCell(BlockNo, SlotNo);
        ArenaAlloc(cell, static_cast<std::uint16_t>(n + 1));
        if (line == reinterpret_cast<const std::uint8_t*>(LineBuffer.Text)) {
            if (TrimWhitespace) TrimLine(LineBuffer, LineBuffer);
            Putstrxms(LineBuffer, GetEntry(cell));
            TakeHead(reinterpret_cast<const std::uint8_t*>(LineBuffer.Text), LineBuffer.Len);
        } else {
            PutTextXms(line, static_cast<std::uint8_t>(n), GetEntry(cell));
            TakeHead(line, length);
        }
        ++LineCount;
        HeadsOfLoad.Count = LineCount;
    }
    EndPageAhead();
}

void WarnLostInput() {
    if (TextAfterEndMark()) {
        WriteStr(ConsoleText, "Warning: input ended at ^Z, the text after it was not read.");
        WriteLn(ConsoleText);
    }
    if (LinesCut() > 0) {
        WriteStr(ConsoleText, "Warning: lines longer than 255 characters were cut: ");
        std::uint32_t cut = LinesCut();
        WriteNumber(ConsoleText, cut > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(cut));
        WriteLn(ConsoleText);
    }
    // An LF alone kept in a line, cut or not: the input was most likely Unix text.
    if (BareLineFeedSeen()) {
        WriteStr(ConsoleText, "Lines end at CR: convert Unix text (LF alone) to CR LF first.");
        WriteLn(ConsoleText);
    }
}
