// platform/Xms.cpp - an emulated XMS driver: it owns the extended memory and answers
// the query, allocate, free and move functions with the results and error codes an
// XMS driver gives, checking every move against the bounds of both sides.
#include "platform/Xms.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "platform/HostMemory.hpp"
#include "platform/HostSupport.hpp"
#include "platform/Memory.hpp"
#include "platform/PageAhead.hpp"

namespace {
constexpr std::uint32_t DriverEntry = 0xC8000010;   // a far pointer no one else answers
constexpr int HandleCount = 32;                     // the usual number of driver handles
// Extended memory is only what the host still reserves with this much left beside it
// for the rest of the run: its threads, their stacks and the output's buffers.
constexpr std::uint64_t RoomLeft = 16u << 20;

constexpr std::uint8_t NotImplemented = 0x80, NoMemory = 0xA0, NoHandle = 0xA1,
    BadHandle = 0xA2, BadSourceHandle = 0xA3, BadSourceOffset = 0xA4, BadDestHandle = 0xA5,
    BadDestOffset = 0xA6, BadLength = 0xA7, DriverError = 0x8E;

struct Block {
    bool Used;
    std::uint32_t SizeKB;
    std::uint8_t* Host;    // reserved, touched only where written
    int Pages;             // populated ahead of the moves into it
    // Writable from Host up to here. A host that backs pages on first touch makes
    // all of the block writable at once; another commits it as moves reach further.
    std::atomic<std::uint64_t> Committed;
};

bool Ready;
bool Installed;
std::uint32_t FreeKB;
Block Blocks[HandleCount];

// Scripted failures and the allocation records: plain state that only the test
// build sets or reads; without hooks the branches on it fold away.
std::uint16_t FailQueryCode, FailAllocateCode, FailMoveCode;
unsigned FailMoveAfter;
std::mutex ScriptLock;
std::mutex CommitLock;      // a block grows its writable part for one move at a time
XmsRecord Records[256];
unsigned RecordCount;
}

static void Record(char op, std::uint16_t handle, std::uint32_t sizeKB) {
    if (HostTestHooks && RecordCount < sizeof Records / sizeof Records[0])
        Records[RecordCount++] = {op, handle, sizeKB};
}

static void EnsureReady() {
    if (Ready) return;
    Ready = true;
    Installed = VURN_XMS_KB > 0;
    FreeKB = VURN_XMS_KB;
}

static void Fail(XmsRegisters& r, std::uint8_t code) {
    r.AX = 0;
    r.BX = static_cast<std::uint16_t>((r.BX & 0xFF00) | code);
}

static void Clear(Block& b) {
    b.Used = false;
    b.SizeKB = 0;
    b.Host = nullptr;
    b.Pages = -1;
    b.Committed.store(0);
}

static std::uint64_t BytesOf(const Block& b) { return static_cast<std::uint64_t>(b.SizeKB) * 1024u; }

// The block writable up to end (inside its size); false when the host will not back it.
[[gnu::noinline]] static bool CommitTo(Block& b, std::uint64_t end) {
    std::lock_guard<std::mutex> lk(CommitLock);
    std::uint64_t from = b.Committed.load();
    if (end <= from) return true;
    std::uint64_t got = HostCommit(b.Host, BytesOf(b), from, end);
    if (got < end) return false;
    b.Committed.store(got);
    return true;
}

static Block* BlockOf(std::uint16_t handle) {
    if (handle == 0 || handle > HandleCount || !Blocks[handle - 1].Used) return nullptr;
    return &Blocks[handle - 1];
}

static void Query(XmsRegisters& r) {
    if (std::uint16_t code = TakeScripted(FailQueryCode)) {
        Fail(r, static_cast<std::uint8_t>(code));
        return;
    }
    // Under a limit on the address space the machine has less extended memory: what
    // is reported free can be allocated. The emulated memory never splits: the largest
    // free block is all that is free.
    std::uint32_t kb = static_cast<std::uint32_t>(LargestReservable(FreeKB * 1024ull, 1024, RoomLeft) / 1024);
    if (kb == 0) { Fail(r, NoMemory); return; }
    r.AX = static_cast<std::uint16_t>(kb);
    r.DX = static_cast<std::uint16_t>(kb);
    r.BX &= 0xFF00;
}

static void Allocate(XmsRegisters& r) {
    if (std::uint16_t code = TakeScripted(FailAllocateCode)) {
        Fail(r, static_cast<std::uint8_t>(code));
        return;
    }
    std::uint32_t size = r.DX;
    if (size > FreeKB) { Fail(r, NoMemory); return; }
    int h = 0;
    while (h < HandleCount && Blocks[h].Used) ++h;
    if (h == HandleCount) { Fail(r, NoHandle); return; }
    std::uint64_t bytes = static_cast<std::uint64_t>(size) * 1024u;
    std::uint8_t* host = nullptr;
    if (size > 0) {
        host = HostReserve(bytes);
        if (!host) { Fail(r, NoMemory); return; }
    }
    Block& b = Blocks[h];
    b.Used = true;
    b.SizeKB = size;
    b.Host = host;
    b.Pages = host ? PageAheadOpen(host, bytes) : -1;
    b.Committed.store(host ? HostCommit(host, bytes, 0, 0) : 0);
    FreeKB -= size;
    r.AX = 1;
    r.DX = static_cast<std::uint16_t>(h + 1);
    Record('A', static_cast<std::uint16_t>(h + 1), size);
}

static void Release(XmsRegisters& r) {
    Block* b = BlockOf(r.DX);
    if (!b) { Fail(r, BadHandle); return; }
    PageAheadClose(b->Pages);
    HostRelease(b->Host, BytesOf(*b));
    FreeKB += b->SizeKB;
    Record('F', r.DX, b->SizeKB);
    Clear(*b);
    r.AX = 1;
}

template <int Bytes>
static std::uint32_t Get(const std::uint8_t* p) {
    std::uint32_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, Bytes);
    } else {
        for (int k = Bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
    }
    return v;
}

// One side of a move: its host bytes when the range lies inside it, else the code.
static inline std::uint8_t SideOf(std::uint16_t handle, std::uint32_t offset, std::uint32_t length,
                           bool source, std::uint8_t*& at) {
    if (handle == 0) {
        if (!ConvRangeValid(offset, length)) return source ? BadSourceOffset : BadDestOffset;
        at = length ? ConvPointer(offset) : nullptr;
        return 0;
    }
    Block* b = BlockOf(handle);
    if (!b) return source ? BadSourceHandle : BadDestHandle;
    std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
    if (end > BytesOf(*b)) return source ? BadSourceOffset : BadDestOffset;
    // Unwritten bytes are read as zeros, so a source is made writable as well.
    if (end > b->Committed.load(std::memory_order_relaxed) && !CommitTo(*b, end)) [[unlikely]]
        return DriverError;
    at = length ? b->Host + offset : nullptr;
    return 0;
}

// Moves come from several threads at once (the sort's and the output's helpers): a
// scripted failure is counted and taken under a lock, so that exactly one move fails.
[[maybe_unused]] static std::uint8_t ScriptedMoveFailure() {
    std::lock_guard<std::mutex> lk(ScriptLock);
    if (FailMoveCode == 0) return 0;
    if (FailMoveAfter > 0) {
        --FailMoveAfter;
        return 0;
    }
    return static_cast<std::uint8_t>(TakeScripted(FailMoveCode));
}

static inline void Move(XmsRegisters& r) {
    if (!r.MoveRecord) { Fail(r, BadLength); return; }
    const std::uint8_t* m = r.MoveRecord;
    std::uint32_t length = Get<4>(m);
    std::uint16_t srcHandle = static_cast<std::uint16_t>(Get<2>(m + 4));
    std::uint32_t srcOffset = Get<4>(m + 6);
    std::uint16_t dstHandle = static_cast<std::uint16_t>(Get<2>(m + 10));
    std::uint32_t dstOffset = Get<4>(m + 12);
    if constexpr (HostTestHooks) {
        if (std::uint8_t code = ScriptedMoveFailure()) {
            Fail(r, code);
            return;
        }
    }
    if (length & 1) { Fail(r, BadLength); return; }
    std::uint8_t* from = nullptr;
    std::uint8_t* to = nullptr;
    std::uint8_t code = SideOf(srcHandle, srcOffset, length, true, from);
    if (!code) code = SideOf(dstHandle, dstOffset, length, false, to);
    if (code) { Fail(r, code); return; }
    if (dstHandle != 0) PageAheadAt(Blocks[dstHandle - 1].Pages, static_cast<std::uint64_t>(dstOffset) + length);
    if (length) std::memmove(to, from, length);
    r.AX = 1;
    r.BX &= 0xFF00;
}

void XmsPrefetch(std::uint16_t handle, std::uint32_t offset) {
    if (handle == 0 || handle > HandleCount) return;
    const Block& b = Blocks[handle - 1];
    if (b.Used && offset < BytesOf(b)) __builtin_prefetch(b.Host + offset);
}

std::uint8_t XmsStoreLine(std::uint16_t handle, std::uint32_t offset, const std::uint8_t* text, std::uint8_t n) {
    EnsureReady();
    if (!Installed) return NotImplemented;
    if constexpr (HostTestHooks) {
        if (std::uint8_t code = ScriptedMoveFailure()) return code;
    }
    const std::uint32_t length = (n + 2u) & ~1u;
    std::uint8_t* to = nullptr;
    if (std::uint8_t code = SideOf(handle, offset, length, false, to)) return code;
    PageAheadAt(Blocks[handle - 1].Pages, static_cast<std::uint64_t>(offset) + length);
    to[0] = n;
    std::memcpy(to + 1, text, n);
    if (length > n + 1u) to[n + 1] = 0;
    return 0;
}

std::uint8_t* XmsLineWindow(std::uint16_t handle, std::uint32_t offset, std::uint32_t end) {
    EnsureReady();
    if (!Installed || end < offset) return nullptr;
    if constexpr (HostTestHooks) {
        std::lock_guard<std::mutex> lk(ScriptLock);
        if (FailMoveCode != 0) return nullptr;
    }
    std::uint8_t* to = nullptr;
    if (end == offset || SideOf(handle, offset, end - offset, false, to) != 0) return nullptr;
    PageAheadAt(Blocks[handle - 1].Pages, end);
    return to;
}

const std::uint8_t* XmsBlockView(std::uint16_t handle, std::uint32_t& readable) {
    readable = 0;
    const Block* b = BlockOf(handle);
    if (!b || !b->Host) return nullptr;
    if constexpr (HostTestHooks) {
        std::lock_guard<std::mutex> lk(ScriptLock);
        if (FailMoveCode != 0) return nullptr;
    }
    std::uint64_t n = b->Committed.load();
    std::uint64_t size = BytesOf(*b);
    readable = static_cast<std::uint32_t>(n < size ? n : size);
    return b->Host;
}

std::uint8_t XmsInstallCheck() {
    EnsureReady();
    return Installed ? 0x80 : 0x00;
}

std::uint32_t XmsEntryPoint() {
    EnsureReady();
    return Installed ? DriverEntry : 0;
}

void XmsCallDriver(std::uint32_t entry, XmsRegisters& r) {
    // A move is asked for once or twice per line the sort fetches: it goes first, and
    // costs its checks and the copy.
    if ((r.AX >> 8) == 0x0B && Installed && entry == DriverEntry) [[likely]] {
        Move(r);
        return;
    }
    EnsureReady();
    if (!Installed || entry != DriverEntry) { Fail(r, NotImplemented); return; }
    switch (r.AX >> 8) {
    case 0x08: Query(r); break;
    case 0x09: Allocate(r); break;
    case 0x0A: Release(r); break;
    case 0x0B: Move(r); break;
    default: Fail(r, NotImplemented); break;
    }
}

#ifdef VURN_TEST_HOOKS
void TestXmsReset(std::uint32_t freeKB) {
    for (Block& b : Blocks) {
        if (b.Used) PageAheadClose(b.Pages);
        if (b.Used) HostRelease(b.Host, BytesOf(b));
        Clear(b);
    }
    Ready = true;
    Installed = freeKB > 0;
    FreeKB = freeKB > 65535 ? 65535 : freeKB;
    FailQueryCode = FailAllocateCode = FailMoveCode = 0;
    FailMoveAfter = 0;
    RecordCount = 0;
}

void TestXmsFailNextQuery(std::uint8_t code) { FailQueryCode = code; }
void TestXmsFailNextAllocate(std::uint8_t code) { FailAllocateCode = code; }
void TestXmsFailNextMove(std::uint8_t code, unsigned after) {
    FailMoveCode = code;
    FailMoveAfter = after;
}

const XmsRecord* TestXmsRecords(unsigned& count) {
    count = RecordCount;
    return Records;
}

unsigned TestXmsHandlesInUse() {
    unsigned n = 0;
    for (const Block& b : Blocks) n += b.Used ? 1 : 0;
    return n;
}

std::uint8_t* TestXmsBlockMemory(std::uint16_t handle, std::uint32_t& size) {
    EnsureReady();
    Block* b = BlockOf(handle);
    size = b ? b->SizeKB * 1024u : 0;
    if (b && !CommitTo(*b, size)) return nullptr;    // the test reads all of it
    return b ? b->Host : nullptr;
}
#endif
