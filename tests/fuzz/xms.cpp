// tests/fuzz/xms.cpp - any sequence of allocate, free, query and move calls on the XMS
// stand-in through the driver layer, with scripted refusals, and of line-store calls
// (reserve, put, get) on an arena in one of its blocks, against a model of the
// driver's memory and rules.
// Holds: every call answers the model's code (80h without a driver, A0h no memory,
// A1h no handle, A2h bad handle, A3h-A6h bad source or destination handle or offset,
// A7h odd length, or the scripted code) and leaves a refused call's outputs as they
// were; every byte of every block, of the fixed buffers and of the heap equals the
// model's, and the bytes past a block's end in its last page stay zero: no access
// outside a block; the store stops exactly where its checks say, with its line.
//
// Input: byte 0 the driver's free memory in KB (0: no driver), then operations of a
// byte each (their operands follow it), until the input ends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "FuzzSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {

constexpr std::uint32_t HeapBytes = 5000;     // not a whole page: its last page has a tail
constexpr std::uint32_t Page = 4096;
constexpr int Handles = 32;
constexpr std::uint8_t NotImplemented = 0x80, NoMemory = 0xA0, NoHandle = 0xA1, BadHandle = 0xA2,
    BadSourceHandle = 0xA3, BadSourceOffset = 0xA4, BadDestHandle = 0xA5, BadDestOffset = 0xA6, BadLength = 0xA7;

struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    bool More() const { return n > 0; }
    std::uint8_t Next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// The driver and conventional memory as the calls must leave them.
struct Model {
    bool installed = false;
    std::uint32_t freeKB = 0;
    struct Block {
        bool used = false;
        std::uint32_t kb = 0;
        std::vector<std::uint8_t> bytes;
    } blocks[Handles];
    std::vector<std::uint8_t> fixed, heap;
    std::uint8_t failQuery = 0, failAllocate = 0, failMove = 0;
    unsigned failMoveAfter = 0;

    Block* Of(std::uint16_t h) { return h >= 1 && h <= Handles && blocks[h - 1].used ? &blocks[h - 1] : nullptr; }

    // The bytes of one side of a move, or the code that refuses it.
    std::uint8_t Side(std::uint16_t h, std::uint32_t off, std::uint32_t len, bool source, std::uint8_t*& at) {
        if (h == 0) {
            std::uint64_t end = static_cast<std::uint64_t>(off) + len;
            if (off >= FixedAreaStart && end <= FixedAreaEnd) {
                at = fixed.data() + (off - FixedAreaStart);
                return 0;
            }
            if (off >= HeapStart && end <= HeapStart + static_cast<std::uint64_t>(heap.size())) {
                at = heap.data() + (off - HeapStart);
                return 0;
            }
            return source ? BadSourceOffset : BadDestOffset;
        }
        Block* b = Of(h);
        if (!b) return source ? BadSourceHandle : BadDestHandle;
        if (static_cast<std::uint64_t>(off) + len > b->bytes.size()) return source ? BadSourceOffset : BadDestOffset;
        at = b->bytes.data() + off;
        return 0;
    }

    std::uint8_t Move(std::uint32_t len, std::uint16_t sh, std::uint32_t so, std::uint16_t dh, std::uint32_t dof) {
        if (!installed) return NotImplemented;
        if (failMove) {
            if (failMoveAfter == 0) {
                std::uint8_t c = failMove;
                failMove = 0;
                return c;
            }
            --failMoveAfter;
        }
        if (len & 1) return BadLength;
        std::uint8_t *from = nullptr, *to = nullptr;
        std::uint8_t code = Side(sh, so, len, true, from);
        if (!code) code = Side(dh, dof, len, false, to);
        if (code) return code;
        if (len) std::memmove(to, from, len);
        return 0;
    }
};

std::uint8_t* RealBlock(std::uint16_t h, std::uint32_t& size) { return TestXmsBlockMemory(h, size); }

void CheckMemory(Model& m, const std::string& when) {
    const std::uint8_t* fixed = reinterpret_cast<const std::uint8_t*>(FixedBuffers);
    for (std::size_t k = 0; k < m.fixed.size(); ++k)
        EXPECT_FUZZ(fixed[k] == m.fixed[k], "fixed-area byte " + std::to_string(FixedAreaStart + k) + " " + when);
    for (std::size_t k = 0; k < m.heap.size(); ++k)
        EXPECT_FUZZ(HeapHost[k] == m.heap[k], "heap byte " + std::to_string(HeapStart + k) + " " + when);
    for (std::size_t k = HeapBytes; k % Page != 0; ++k)
        EXPECT_FUZZ(HeapHost[k] == 0, "a byte past the heap written " + when);
    unsigned used = 0;
    for (int h = 1; h <= Handles; ++h) {
        Model::Block* b = m.Of(static_cast<std::uint16_t>(h));
        std::uint32_t size = 0;
        std::uint8_t* real = RealBlock(static_cast<std::uint16_t>(h), size);
        EXPECT_FUZZ((b != nullptr) == (real != nullptr || size != 0 || (b && b->kb == 0)),
                    "handle " + std::to_string(h) + " in use differs " + when);
        if (!b) continue;
        ++used;
        EXPECT_FUZZ(size == b->bytes.size(), "size of block " + std::to_string(h) + " " + when);
        for (std::uint32_t k = 0; k < size; ++k)
            EXPECT_FUZZ(real[k] == b->bytes[k], "byte " + std::to_string(k) + " of block " + std::to_string(h) + " " + when);
        for (std::uint32_t k = size; k % Page != 0; ++k)
            EXPECT_FUZZ(real[k] == 0, "a byte past block " + std::to_string(h) + " written " + when);
    }
    EXPECT_FUZZ(TestXmsHandlesInUse() == used, "handles in use " + when);
}

// A conventional address near one of the places where the valid ranges begin or end.
std::uint32_t ConvAddressNear(Bytes& in) {
    const std::uint32_t anchors[] = {0, FixedAreaStart, FixedAreaEnd, HeapStart, HeapStart + HeapBytes,
                                     FixedAreaStart + 256u * (in.Next() % FixedBufferCount), 0x800, 0xFFFFFFF0u};
    std::uint32_t a = anchors[in.Next() % 8];
    return a + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.Next()));
}

// A handle and an offset for one side of a move: conventional memory, a block near its
// start or end, or a handle no block has.
void SideOperands(Bytes& in, Model& m, std::uint16_t& h, std::uint32_t& off) {
    std::uint8_t kind = in.Next();
    if (kind % 4 == 0) {
        h = 0;
        off = ConvAddressNear(in);
        return;
    }
    h = static_cast<std::uint16_t>(1 + (kind / 4) % (Handles + 2));
    Model::Block* b = m.Of(h);
    std::uint32_t end = b ? static_cast<std::uint32_t>(b->bytes.size()) : 1024;
    off = (in.Next() & 1 ? end : 0) + static_cast<std::uint32_t>(static_cast<std::int8_t>(in.Next()));
}

struct Store {
    std::vector<std::uint32_t> offsets;    // images put through a reservation
};

std::string Fatal(const std::string& text) { return "Fatal error:  " + text + "\r\n"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Bytes in{data, size};
    Model m;
    m.freeKB = in.Next() % 48;
    m.installed = m.freeKB > 0;

    FreshStandIns();
    TestSetHeapSize(HeapBytes);
    TestXmsReset(m.freeKB);
    XmsDetect();
    CaptureScreenStreams();
    XmsHandle = 0;
    ArenaSize = ArenaNext = 0;
    m.fixed.assign(reinterpret_cast<const std::uint8_t*>(FixedBuffers),
                   reinterpret_cast<const std::uint8_t*>(FixedBuffers) + sizeof FixedBuffers);
    m.heap.assign(HeapBytes, 0);
    std::uint8_t* fixedBytes = reinterpret_cast<std::uint8_t*>(FixedBuffers);
    const std::uint32_t putAt = ConvAddressOf(&FixedBuffers[FixedPutBuffer]);
    const std::uint32_t retAt = ConvAddressOf(&FixedBuffers[FixedRetBuffer]);
    Store store;
    int step = 0;
    std::string expectStop;            // set before a store call that must stop

    auto at = [&] { return "at step " + std::to_string(step) + " (" + std::to_string(size) + " input bytes)"; };
    while (in.More()) {
        ++step;
        std::uint8_t op = in.Next() % 9;
        if (op == 0) {
            std::uint16_t kb = in.Next() % 12, handle = 0xBEEF;
            std::uint8_t code = XmsAllocate(kb, handle);
            std::uint8_t want = 0;
            int free = 0;
            while (free < Handles && m.blocks[free].used) ++free;
            if (!m.installed) want = NotImplemented;
            else if (m.failAllocate) want = m.failAllocate, m.failAllocate = 0;
            else if (kb > m.freeKB) want = NoMemory;
            else if (free == Handles) want = NoHandle;
            EXPECT_FUZZ(code == want, "allocate answered " + std::to_string(code) + " for " + std::to_string(want) + " " + at());
            if (want == 0) {
                EXPECT_FUZZ(handle == free + 1, "allocate gave handle " + std::to_string(handle) + " " + at());
                m.blocks[free] = {true, kb, std::vector<std::uint8_t>(kb * 1024u, 0)};
                m.freeKB -= kb;
            } else {
                EXPECT_FUZZ(handle == 0xBEEF, "a refused allocate changed the handle " + at());
            }
        } else if (op == 1) {
            std::uint16_t h = in.Next() % (Handles + 3);
            std::uint8_t code = XmsFree(h);
            Model::Block* b = m.Of(h);
            std::uint8_t want = !m.installed ? NotImplemented : !b ? BadHandle : 0;
            EXPECT_FUZZ(code == want, "free answered " + std::to_string(code) + " for " + std::to_string(want) + " " + at());
            if (want == 0) {
                m.freeKB += b->kb;
                *b = Model::Block{};
            }
        } else if (op == 2) {
            std::uint16_t total = 0xAAAA, largest = 0xBBBB;
            std::uint8_t code = XmsQueryFree(total, largest);
            std::uint8_t want = 0;
            if (!m.installed) want = NotImplemented;
            else if (m.failQuery) want = m.failQuery, m.failQuery = 0;
            else if (m.freeKB == 0) want = NoMemory;
            EXPECT_FUZZ(code == want, "query answered " + std::to_string(code) + " for " + std::to_string(want) + " " + at());
            if (want == 0)
                EXPECT_FUZZ(total == m.freeKB && largest == m.freeKB, "query sizes " + at());
            else
                EXPECT_FUZZ(total == 0xAAAA && largest == 0xBBBB, "a refused query changed its sizes " + at());
        } else if (op == 3 || op == 4) {
            std::uint32_t len = in.Next() | (in.Next() & 1u) << 8;
            std::uint16_t sh, dh;
            std::uint32_t so, dof;
            SideOperands(in, m, sh, so);
            SideOperands(in, m, dh, dof);
            std::uint8_t code = XmsMove(len, sh, so, dh, dof);
            std::uint8_t want = m.Move(len, sh, so, dh, dof);
            EXPECT_FUZZ(code == want, "move of " + std::to_string(len) + " from " + std::to_string(sh) + ":" +
                                          std::to_string(so) + " to " + std::to_string(dh) + ":" + std::to_string(dof) +
                                          " answered " + std::to_string(code) + " for " + std::to_string(want) + " " + at());
        } else if (op == 5) {
            std::uint8_t what = in.Next() % 3, code = in.Next();
            if (code == 0) code = 1;
            if (what == 0) TestXmsFailNextQuery(code), m.failQuery = code;
            if (what == 1) TestXmsFailNextAllocate(code), m.failAllocate = code;
            if (what == 2) {
                unsigned after = in.Next() % 4;
                TestXmsFailNextMove(code, after);
                m.failMove = code;
                m.failMoveAfter = after;
            }
        } else if (op == 6) {
            // An arena in a block: its whole size, less, or more than the block holds.
            std::uint16_t h = static_cast<std::uint16_t>(1 + in.Next() % Handles);
            std::uint8_t how = in.Next();
            std::int32_t delta = in.Next();
            if (Model::Block* b = m.Of(h)) {
                std::int32_t bytes = static_cast<std::int32_t>(b->bytes.size());
                XmsHandle = h;
                ArenaSize = how % 3 == 0 ? bytes : how % 3 == 1 ? std::max(0, bytes - delta) : bytes + delta;
                ArenaNext = 2;
                store.offsets.clear();
            }
        } else if ((op == 7 || op == 8) && XmsHandle != 0) {
            // The store's calls work on the fixed buffers: what they leave there is theirs.
            int code = -1;
            bool returned;
            if (op == 7) {
                std::uint8_t n = in.Next(), seed = in.Next();
                bool raw = in.Next() % 4 == 0;
                std::uint32_t rawOffset = static_cast<std::uint32_t>(in.Next()) << 8 | in.Next();
                CountedString s;
                s.Len = n;
                for (int k = 0; k < n; ++k) s.Text[k] = static_cast<char>(seed + 31 * k);
                std::uint16_t image = static_cast<std::uint16_t>((n + 2u) & ~1u);
                std::uint8_t cell[4] = {0xEE, 0xEE, 0xEE, 0xEE};
                std::uint32_t offset = raw ? rawOffset : static_cast<std::uint32_t>(ArenaNext);
                if (!raw && static_cast<std::int64_t>(ArenaNext) + image > ArenaSize) expectStop = Fatal("Out of memory");
                else if (static_cast<std::int64_t>(offset) + image > ArenaSize)
                    expectStop = Fatal("PutStr pointer error " + std::to_string(offset));
                returned = RunToStop([&] {
                    if (!raw) {
                        ArenaAlloc(cell, static_cast<std::uint16_t>(n + 1));
                        offset = GetEntry(cell);
                    }
                    Putstrxms(s, offset);
                }, code);
                if (expectStop != Fatal("Out of memory")) {
                    // The put buffer holds the line, then the fill byte of the implementer's
                    // choice, before the offset is checked.
                    std::uint8_t* put = m.fixed.data() + (putAt - FixedAreaStart);
                    put[0] = n;
                    std::memcpy(put + 1, s.Text, n);
                    if (image > n + 1u) put[n + 1] = fixedBytes[putAt - FixedAreaStart + n + 1];
                }
                if (expectStop.empty()) {
                    std::uint8_t moved = m.Move(image, 0, putAt, XmsHandle, offset);
                    if (moved) expectStop = Fatal("Putstrxms " + std::to_string(moved));
                    else if (!raw) store.offsets.push_back(offset);
                }
                if (!raw && expectStop != Fatal("Out of memory")) {
                    EXPECT_FUZZ(offset % 2 == 0 && offset >= 2, "a reservation at offset " + std::to_string(offset) + " " + at());
                }
            } else {
                bool known = (in.Next() & 1) && !store.offsets.empty();
                std::uint32_t offset = known ? store.offsets[in.Next() % store.offsets.size()]
                                             : static_cast<std::uint32_t>(in.Next()) << 8 | in.Next();
                CountedString out{};
                std::uint8_t* ret = m.fixed.data() + (retAt - FixedAreaStart);
                std::string want;
                ret[0] = 0;
                if (offset == 0 || static_cast<std::int64_t>(offset) > ArenaSize) {
                    expectStop = Fatal("XMS Pointer error " + std::to_string(offset));
                } else {
                    std::uint8_t moved = m.Move(2, XmsHandle, offset, 0, retAt);
                    if (!moved) moved = m.Move((ret[0] + 2u) & ~1u, XmsHandle, offset, 0, retAt);
                    if (moved) expectStop = Fatal("Retstrxms " + std::to_string(moved));
                    else want.assign(reinterpret_cast<const char*>(ret + 1), ret[0]);
                }
                returned = RunToStop([&] { Retstrxms(offset, out); }, code);
                if (returned) EXPECT_FUZZ(Str(out) == want, "read back " + Difference(Str(out), want) + " " + at());
            }
            EXPECT_FUZZ(returned == expectStop.empty(), std::string("a store stop ") + (returned ? "missed" : "taken") +
                                                           ": " + Shown(CapturedConsole()) + " " + at());
            if (!returned) {
                EXPECT_FUZZ(code == 255, "a store stop with code " + std::to_string(code) + " " + at());
                EXPECT_FUZZ(CapturedConsole() == expectStop, "store stop line " + Difference(CapturedConsole(), expectStop) +
                                                                " " + at());
                break;
            }
        }
        if (op == 3 || op == 4 || op >= 7) CheckMemory(m, at());
    }
    CheckMemory(m, "at the end");
    return 0;
}
