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
#include "platform/Xms.hpp"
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
// The pages of the limit's heads, populated ahead of the loader as the other regions
// it writes (-1: none), and the page boundary they start at.
int HeadsPages = -1;
std::uint8_t* HeadsPagesBase;
constexpr std::uintptr_t HeadsPageBytes = 4096;
}

static void CloseHeadsPages() {
    PageAheadClose(HeadsPages);
    HeadsPages = -1;
}

void DropLoadedHeads() {
    CloseHeadsPages();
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
    if (!all) return;
    auto from = (reinterpret_cast<std::uintptr_t>(all) + HeadsPageBytes - 1) & ~(HeadsPageBytes - 1);
    auto to = reinterpret_cast<std::uintptr_t>(all + LineLimit) & ~(HeadsPageBytes - 1);
    if (from >= to) return;
    HeadsPagesBase = reinterpret_cast<std::uint8_t*>(from);
    HeadsPages = PageAheadOpen(HeadsPagesBase, to - from);
}

// The heads are written up to line count.
static inline void HeadsWritten(std::int32_t count) {
    if (HeadsPages < 0) return;
    const auto* end = reinterpret_cast<const std::uint8_t*>(HeadsOfLoad.At + count);
    if (end > HeadsPagesBase) PageAheadAt(HeadsPages, static_cast<std::uint64_t>(end - HeadsPagesBase));
}

static inline void TakeHead(const std::uint8_t* text, std::uint32_t n) {
    if (LineCount >= HeadsRoom && HeadsOfLoad.At) GrowHeads();
    if (!HeadsOfLoad.At) return;
    HeadsOfLoad.At[LineCount] = HeadOf(Past(KeyView{text, n}, ColumnCut()));
    HeadsWritten(LineCount + 1);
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

// Lines taken from the input buffer in one go: at most this many at a time.
constexpr std::uint32_t WholeBatch = 128;

// The heads of lines first .. first + count - 1, whose texts are lines.
static void TakeHeads(const WholeLine* lines, std::uint32_t count, std::int32_t first) {
    if (first + static_cast<std::int32_t>(count) > HeadsRoom && HeadsOfLoad.At) GrowHeads();
    KeyHead* at = HeadsOfLoad.At;
    if (!at) return;
    const std::uint32_t cut = ColumnCut();
    at += first;
    for (std::uint32_t k = 0; k < count; ++k) at[k] = HeadOf(Past(KeyView{lines[k].Text, lines[k].Length}, cut));
    HeadsWritten(first + static_cast<std::int32_t>(count));
}

// A batch of whole lines needs lines left to take, no trimming, and the pointer block
// of the next line in place.
static bool BatchOpen() {
    return !TrimWhitespace && LineCount < MaxLines && BlockTable[LineCount / BlockSlots] != 0;
}

// How many lines a batch may take: no more than the line limit leaves, the pointer
// block holds, or fit in the room left.
static std::int64_t BatchRoom(std::int64_t fit) {
    std::int64_t most = static_cast<std::int64_t>(MaxLines) - LineCount;
    std::int64_t inBlock = BlockSlots - LineCount % BlockSlots;
    if (inBlock < most) most = inBlock;
    return fit < most ? fit : most;
}

// The conventional loader's batch: the strings of the lines that lie whole in the
// input buffer in one allocation, which the exact heap makes the same bytes at the same
// addresses as one allocation a line; as many as cannot meet the heap's end, the line
// limit or a new pointer block, which go one at a time.
static void StoreWholeLinesConventional() {
    if (!BatchOpen()) return;
    const std::int32_t block = LineCount / BlockSlots;
    // A line of up to 255 characters fits wherever 256 bytes are free.
    std::int64_t most = BatchRoom(HeapFreeBytes() / 256);
    WholeLine lines[WholeBatch];
    while (most > 0) {
        std::uint32_t ask = most < WholeBatch ? static_cast<std::uint32_t>(most) : WholeBatch;
        std::uint32_t got = TakeWholeLines(InputText, lines, ask);
        if (got == 0) return;
        std::uint32_t bytes = got;
        for (std::uint32_t k = 0; k < got; ++k) bytes += lines[k].Length;
        ConvAddress text = HeapAlloc(bytes);
        if (text == 0) OutOfMemory("File too large: Out of memory. (", HeapFreeBytes());   // fit says never
        std::uint8_t* stored = HeapPointer(text);
        const std::int32_t first = LineCount;
        std::uint8_t* cell = EntryCell(block, first % BlockSlots);
        for (std::uint32_t k = 0; k < got; ++k) {
            std::uint32_t n = lines[k].Length;
            SetEntry(cell + 4 * k, text);
            stored[0] = static_cast<std::uint8_t>(n);
            std::memcpy(stored + 1, lines[k].Text, n);
            stored += n + 1;
            text += n + 1;
        }
        LinesRead = static_cast<std::int32_t>(static_cast<std::uint32_t>(LinesRead) + got);
        TakeHeads(lines, got, first);
        LineCount = first + static_cast<std::int32_t>(got);
        BlockNo = block;
        SlotNo = (LineCount - 1) % BlockSlots;
        HeadsOfLoad.Count = LineCount;
        if (got < ask) return;
        most -= got;
    }
}

void LoadLinesConventional() {
    StartHeads();
    const std::int32_t heapAtStart = HeapFreeBytes();
    ReadInLargePieces(InputText);
    const std::uint8_t* line;
    std::uint32_t length;
    for (;;) {
        StoreWholeLinesConventional();
        if (!NextLine(line, length)) break;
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
    CloseHeadsPages();
}

// The lines that lie whole in the input buffer, stored as the loop below stores them,
// as many as cannot meet a check that fails (the arena's end, the line limit) or a new
// pointer block; those go one at a time.
static void StoreWholeLinesXms() {
    if (!BatchOpen()) return;
    const std::int32_t block = LineCount / BlockSlots;
    // A line of up to 255 characters fits wherever 257 bytes are left.
    std::int64_t most = BatchRoom((static_cast<std::int64_t>(ArenaSize) - ArenaNext) / 257);
    WholeLine lines[WholeBatch];
    while (most > 0) {
        std::uint32_t ask = most < WholeBatch ? static_cast<std::uint32_t>(most) : WholeBatch;
        std::uint32_t got = TakeWholeLines(InputText, lines, ask);
        if (got == 0) return;
        std::uint32_t bytes = 0;
        for (std::uint32_t k = 0; k < got; ++k) bytes += ImageLength(static_cast<std::uint8_t>(lines[k].Length));
        // Where the images go in one window, its bytes are written here and the
        // counts once for the batch (nothing on the way can stop the run).
        if (std::uint8_t* window = ArenaWindow(bytes)) {
            const std::int32_t first = LineCount;
            std::uint8_t* cell = EntryCell(block, first % BlockSlots);
            std::uint32_t at = static_cast<std::uint32_t>(ArenaNext);
            for (std::uint32_t k = 0; k < got; ++k) {
                std::uint8_t n = static_cast<std::uint8_t>(lines[k].Length);
                SetEntry(cell + 4 * k, at);
                XmsPutImage(window, lines[k].Text, n);
                window += ImageLength(n);
                at += ImageLength(n);
            }
            ArenaNext = static_cast<std::int32_t>(at);
            LinesRead = static_cast<std::int32_t>(static_cast<std::uint32_t>(LinesRead) + got);
            TakeHeads(lines, got, first);
            LineCount = first + static_cast<std::int32_t>(got);
            BlockNo = block;
            SlotNo = (LineCount - 1) % BlockSlots;
            HeadsOfLoad.Count = LineCount;
        } else {
            for (std::uint32_t k = 0; k < got; ++k) {
                const std::uint8_t* line = lines[k].Text;
                std::uint32_t length = lines[k].Length;
                LinesRead = static_cast<std::int32_t>(static_cast<std::uint32_t>(LinesRead) + 1u);
                BlockNo = block;
                SlotNo = LineCount % BlockSlots;
                std::uint8_t* cell = EntryCell(BlockNo, SlotNo);
                ArenaAlloc(cell, static_cast<std::uint16_t>(length + 1));
                PutTextXms(line, static_cast<std::uint8_t>(length), GetEntry(cell));
                TakeHead(line, length);
                ++LineCount;
                HeadsOfLoad.Count = LineCount;
            }
        }
        if (got < ask) return;
        most -= got;
    }
}

void LoadLinesXms() {
    StartHeads();
    ReadInLargePieces(InputText);
    const std::uint8_t* line;
    std::uint32_t length;
    for (;;) {
        StoreWholeLinesXms();
        if (!NextLine(line, length)) break;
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
    CloseHeadsPages();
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
