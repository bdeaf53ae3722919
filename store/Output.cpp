// store/Output.cpp - the sorted lines written in index order, or from the last line
// down for /D. Helper threads lay out the next lines ahead of the writing thread.
#include "store/Output.hpp"
#include <atomic>
#include <cstdint>
#include <new>
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/HelperThread.hpp"
#include "platform/Memory.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {
// The fetch ahead: the walk's lines in chunks of ChunkLines, each fetched by a helper
// (an image through the driver's move into its own buffer in the fixed area, a heap
// string read in place) and laid out in one of the ring's slots as the output has it
// (text, CR LF); the writing thread writes
// the slots in order. A failed fetch is noted in its slot and answered when the walk
// reaches that line, so everything before it is written as without helpers. Only for
// an output not flushed at each line end: there the bytes, the write calls and where
// a failed write or a break stops are the same whether a chunk's lines go to the
// buffer one by one or at once. Without room for the ring or without a helper the
// walk goes on as without them.
constexpr std::int32_t ChunkLines = 1024;
constexpr int RingSlots = 12;
constexpr unsigned FetchHelpersMax = 6;
constexpr std::int32_t FetchAheadMinimum = 2 * BlockSlots;   // smaller walks fetch as they go
constexpr std::int32_t PrefetchDistance = 16;                // heap strings asked for ahead
constexpr std::size_t LineBytesMax = 255 + 2;
constexpr std::size_t HelperStackBytes = 256 * 1024;
// Where the host has a core to spare for each thread of the walk, a thread that must
// wait for a slot looks again this often (about a tenth of a millisecond) before it sleeps:
// on many cores the slot mostly comes meanwhile, and no one has to be woken.
constexpr std::int32_t LooksBeforeSleep = 1 << 17;
constexpr std::uint64_t LargeOutputBytes = 1024 * 1024;
// Helper h lays out its lines through its buffer of the fixed area; the writing thread,
// when it lays out a chunk itself, through the one after the helpers'.
static_assert(FixedHelperKeys + 3 * FetchHelpersMax < FixedBufferCount, "the walk's buffers lie in the fixed area");

struct Slot {
    std::atomic<std::int32_t> Filled;   // chunk number + 1 of what it holds
    std::atomic<std::int32_t> Free;     // the chunk it may take next
    std::atomic<std::int32_t> Sleepers; // threads that may be asleep on Filled or Free
    std::uint32_t Bytes;                // of the lines before a failed fetch, or all
    bool Failed;
    std::uint16_t FailStatus;
    LineRef FailRef;
    std::uint8_t* Data;                 // ChunkLines * LineBytesMax, touched as used
};

struct FetchAhead {
    bool Active;
    std::int32_t Lines, Chunks;
    std::atomic<std::int32_t> NextChunk;   // the next chunk a helper takes
    std::atomic<bool> Halt;
    Slot Ring[RingSlots];
    int Slots;                             // of the ring in use
    std::uint8_t* Memory;
    unsigned Helpers;
    HelperThread Threads[FetchHelpersMax];
    std::int32_t Looks;                    // before a wait sleeps (0 on few cores)
};
FetchAhead Ahead;
ExitHandler KeptExitHandler;
}

// The texts of the loaded lines, in bytes.
static std::uint64_t TextBytes() {
    return XmsHandle != 0 ? static_cast<std::uint64_t>(ArenaNext) : HeapSize - static_cast<std::uint64_t>(HeapFreeBytes());
}

// The n-th line of the walk's order.
static std::int32_t WalkLine(std::int32_t n) { return Descending ? LineCount - n : n; }

// The heap string of the walk's n-th line, read in place. The strings lie in load
// order, the walk goes in key order: the one a few lines on is asked for before it is
// needed.
static const CountedString* HeapLine(std::int32_t n) {
    if (n + PrefetchDistance <= LineCount) {
        // Its first 64 bytes, on one cache line or two.
        const std::uint8_t* soon = HeapPointer(GetEntry(EntryCell(WalkLine(n + PrefetchDistance))));
        __builtin_prefetch(soon);
        __builtin_prefetch(soon + 63);
    }
    return reinterpret_cast<const CountedString*>(HeapPointer(GetEntry(EntryCell(WalkLine(n)))));
}

// The bytes the first move of an image reads, asked for ahead: they span up to three
// cache lines wherever the image starts.
static inline void ImageSoon(LineRef ref) {
    XmsSoon(XmsHandle, ref);
    XmsSoon(XmsHandle, ref + 64);
    XmsSoon(XmsHandle, ref + StartMoveBytes - 1);
}

// Waits while word holds old. A sleeper is counted, so that whoever changes the word
// makes the system call of a wake only where someone may sleep: the change is stored
// before the count is read, the count raised before the word is read again.
static void AwaitSlot(Slot& slot, const std::atomic<std::int32_t>& word, std::int32_t old) {
    for (std::int32_t k = 0; k < Ahead.Looks; ++k)
        if (word.load(std::memory_order_acquire) != old) return;
    slot.Sleepers.fetch_add(1);
    if (word.load() == old) AwaitChange(word, old);
    slot.Sleepers.fetch_sub(1);
}

static void WakeSlot(Slot& slot, std::atomic<std::int32_t>& word) {
    if (slot.Sleepers.load() != 0) WakeAll(word);
}

static void FillSlot(std::int32_t chunk, unsigned helper) {
    Slot& slot = Ahead.Ring[chunk % Ahead.Slots];
    CountedString& buffer = FixedBuffers[FixedHelperKeys + 3 * helper];
    const ConvAddress at = ConvAddressOf(&buffer);
    std::int32_t first = chunk * ChunkLines;
    std::int32_t count = Ahead.Lines - first < ChunkLines ? Ahead.Lines - first : ChunkLines;
    std::uint8_t* out = slot.Data;
    slot.Failed = false;
    for (std::int32_t k = 0; k < count; ++k) {
        const CountedString* line = &buffer;
        if (XmsHandle == 0) {
            line = HeapLine(first + k);
        } else {
            // The images lie in load order, the walk goes in key order: the one a few
            // lines on is asked for before it is needed.
            if (first + k + PrefetchDistance <= LineCount)
                ImageSoon(GetEntry(EntryCell(WalkLine(first + k + PrefetchDistance))));
            LineRef ref = GetEntry(EntryCell(WalkLine(first + k)));
            if (std::uint16_t status = FetchStored(ref, buffer, at)) {
                slot.Failed = true;
                slot.FailStatus = status;
                slot.FailRef = ref;
                break;
            }
        }
        std::memcpy(out, line->Text, line->Len);
        out += line->Len;
        *out++ = '\r';
        *out++ = '\n';
    }
    slot.Bytes = static_cast<std::uint32_t>(out - slot.Data);
    slot.Filled.store(chunk + 1);
    WakeSlot(slot, slot.Filled);
}

static void FetchLoop(void* arg) {
    const unsigned helper = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
    for (;;) {
        std::int32_t chunk = Ahead.NextChunk.fetch_add(1);
        if (chunk >= Ahead.Chunks) return;
        // The slot is free once the writer is done with the chunk a ring before;
        // the writer then hands it on to this chunk and wakes only its taker.
        Slot& slot = Ahead.Ring[chunk % Ahead.Slots];
        for (std::int32_t free = slot.Free.load(std::memory_order_acquire); free != chunk;
             free = slot.Free.load(std::memory_order_acquire)) {
            if (Ahead.Halt.load()) return;
            AwaitSlot(slot, slot.Free, free);
        }
        if (Ahead.Halt.load()) return;
        FillSlot(chunk, helper);
    }
}

// Before any stop the helpers end: the stop frees the arena they read.
static void EndFetchAhead() {
    if (!Ahead.Active) return;
    Ahead.Active = false;
    Ahead.Halt.store(true);
    for (Slot& slot : Ahead.Ring) {
        slot.Free.fetch_add(1);
        WakeAll(slot.Free);
    }
    for (unsigned h = 0; h < Ahead.Helpers; ++h) JoinHelperThread(Ahead.Threads[h]);
    delete[] Ahead.Memory;
    Ahead.Memory = nullptr;
}

static void FetchAheadExitProc() {
    ExitHandlerChain = KeptExitHandler;
    EndFetchAhead();
}

static unsigned FetchHelperCount() {
    unsigned n = ThreadsFor(VURN_SORT_THREADS);
    if (n <= 1) return 0;
    return n - 1 < FetchHelpersMax ? n - 1 : FetchHelpersMax;
}

static bool StartFetchAhead(std::int32_t lines) {
    Ahead.Helpers = FetchHelperCount();
    if (OutputText.FlushEachWrite || lines < FetchAheadMinimum || Ahead.Helpers == 0)
        return false;
    Ahead.Lines = lines;
    Ahead.Chunks = (lines + ChunkLines - 1) / ChunkLines;
    Ahead.NextChunk.store(0);
    Ahead.Halt.store(false);
    // The ring holds about as many bytes as the sort's key bytes, freed before the
    // walk, took: at most 12 chunks of lines of the average length, at least 3.
    std::uint64_t text = TextBytes();
    std::uint64_t chunkBytes = (text / static_cast<std::uint64_t>(lines) + 2) * ChunkLines;
    std::uint64_t slots = 4u * static_cast<std::uint64_t>(lines) / chunkBytes;
    Ahead.Slots = slots < 3 ? 3 : slots > RingSlots ? RingSlots : static_cast<int>(slots);
    Ahead.Memory = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(Ahead.Slots) * ChunkLines * LineBytesMax];
    if (!Ahead.Memory) return false;
    for (int s = 0; s < Ahead.Slots; ++s) {
        Ahead.Ring[s].Filled.store(0);
        Ahead.Ring[s].Free.store(s);
        Ahead.Ring[s].Sleepers.store(0);
        Ahead.Ring[s].Data = Ahead.Memory + static_cast<std::size_t>(s) * ChunkLines * LineBytesMax;
    }
    Ahead.Looks = HostCores() > Ahead.Helpers + 1 ? LooksBeforeSleep : 0;
    // The helpers that start share the chunks; none started, none is needed.
    unsigned wanted = Ahead.Helpers;
    Ahead.Helpers = 0;
    while (Ahead.Helpers < wanted &&
           StartHelperThread(Ahead.Threads[Ahead.Helpers], "vurn walk", FetchLoop,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(Ahead.Helpers)), HelperStackBytes))
        ++Ahead.Helpers;
    if (Ahead.Helpers == 0) {
        delete[] Ahead.Memory;
        Ahead.Memory = nullptr;
        return false;
    }
    Ahead.Active = true;
    JoinExitChain(FetchAheadExitProc, KeptExitHandler);
    return true;
}

static void FinishFetchAhead() {
    if (!Ahead.Active) return;
    if (ExitHandlerChain == FetchAheadExitProc) ExitHandlerChain = KeptExitHandler;
    EndFetchAhead();
}

[[noreturn]] static void CannotWrite() {
    FinishFetchAhead();
    StopProgram(ReportWriteFailure());
}

// A failed fetch stops the walk: what the buffer would have written by then is
// written first, so that a write that fails on it is reported before the fetch.
static void FailedFetchInWalk() {
    FinishFetchAhead();
    WriteWholeBuffers(OutputText);
    if (IoPending()) CannotWrite();
}

// A writer that would wait for the chunk it writes next lays out the first chunk no
// helper has taken yet, where that chunk's slot is free (it is, for any chunk less
// than a ring ahead of the one being written): on few cores the writer's own core
// shares the helpers' work, and while the helpers start, the first chunks still come.
static bool FillChunkAhead(std::int32_t writing) {
    std::int32_t chunk = Ahead.NextChunk.load();
    while (chunk < Ahead.Chunks && chunk < writing + Ahead.Slots) {
        if (Ahead.NextChunk.compare_exchange_weak(chunk, chunk + 1)) {
            FillSlot(chunk, FetchHelpersMax);
            return true;
        }
    }
    return false;
}

// The walk from the ring, chunk by chunk, a chunk in one write.
static void WriteFetchedLines() {
    for (std::int32_t chunk = 0; chunk < Ahead.Chunks; ++chunk) {
        Slot& slot = Ahead.Ring[chunk % Ahead.Slots];
        for (std::int32_t f = slot.Filled.load(std::memory_order_acquire); f != chunk + 1;
             f = slot.Filled.load(std::memory_order_acquire))
            if (!FillChunkAhead(chunk)) AwaitSlot(slot, slot.Filled, f);
        WriteText(OutputText, reinterpret_cast<const char*>(slot.Data), slot.Bytes);
        if (IoPending()) CannotWrite();
        if (slot.Failed) {
            std::uint16_t status = slot.FailStatus;
            LineRef ref = slot.FailRef;
            FailedFetchInWalk();
            FetchFailed(status, ref);
        }
        XmsLastError = 0;
        slot.Free.store(chunk + Ahead.Slots);
        WakeSlot(slot, slot.Free);   // a helper a whole ring ahead may wait on it too
    }
    FinishFetchAhead();
}

// The walk on the writing thread alone, line by line, where there is no ring (no
// helper, no room, a small walk) or it would change the writes (an output flushed at
// each line end). From the arena the starts of a group of lines are asked for before
// their images, so that the moves' reads of the scattered images overlap instead of
// waiting one after the other; a failed fetch is answered when the walk reaches its
// line, everything before it written.
constexpr int GroupLines = 16;
static_assert(FixedHelperKeys + GroupLines <= FixedBufferCount, "a group's buffers lie in the fixed area");

static void WriteGroupedLines() {
    const std::int32_t lines = LineCount + 1;
    const CountedString* text[GroupLines];
    LineRef refs[GroupLines];
    for (std::int32_t first = 0; first < lines; first += GroupLines) {
        int count = lines - first < GroupLines ? lines - first : GroupLines;
        int fetched = count;
        std::uint16_t status = 0;
        if (XmsHandle == 0) {
            for (int k = 0; k < count; ++k) text[k] = HeapLine(first + k);
        } else {
            for (int k = 0; k < count && status == 0; ++k) {
                if (first + k + PrefetchDistance <= LineCount)
                    ImageSoon(GetEntry(EntryCell(WalkLine(first + k + PrefetchDistance))));
                refs[k] = GetEntry(EntryCell(WalkLine(first + k)));
                CountedString& b = FixedBuffers[FixedHelperKeys + k];
                text[k] = &b;
                status = FetchStart(refs[k], b, ConvAddressOf(&b));
                if (status) fetched = k;
            }
            // The images of the lines whose starts came, up to the first failure.
            for (int k = 0; k < fetched; ++k) {
                CountedString& b = FixedBuffers[FixedHelperKeys + k];
                if (std::uint16_t rest = FetchEnd(refs[k], b, ConvAddressOf(&b))) {
                    status = rest;
                    fetched = k;
                }
            }
        }
        for (int k = 0; k < fetched; ++k) {
            WriteStr(OutputText, *text[k]);
            WriteLn(OutputText);
            if (IoPending()) CannotWrite();
        }
        if (status) {
            FailedFetchInWalk();
            FetchFailed(status, refs[fetched]);
        }
        if (XmsHandle != 0) XmsLastError = 0;
    }
}

void WriteSortedLines() {
    if (OutputName.Len != 0) SetTextBuf(OutputText, TextBuffer, TextBufferSize);
    // A large output is handed to the host in fewer, larger writes.
    if (TextBytes() >= LargeOutputBytes) WriteInLargePieces(OutputText);
    if (LineCount != -1) {
        if (StartFetchAhead(LineCount + 1)) WriteFetchedLines();
        else WriteGroupedLines();
    }
    CloseFile(OutputText);
    if (IoPending()) CannotWrite();
}
