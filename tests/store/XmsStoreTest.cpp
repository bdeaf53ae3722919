// tests/store/XmsStoreTest.cpp - the line store in extended memory: the storage mode
// decision, image sizes and offsets, the arena's bound, the moves and their faults,
// the block's release.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "StoreFixture.hpp"
#include "TestSupport.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/Memory.hpp"
#include "platform/Xms.hpp"
#include "store/XmsStore.hpp"

namespace {

// Tests the store that keeps lines as length-prefixed images in one XMS block. A test starts a
// machine, lets ArenaSetup choose the storage mode, reserves room with ArenaAlloc, writes with
// Putstrxms at the offset the cell yields, and reads back with Retstrxms or the fetch in two
// moves. Calls that end in a fatal error run in a forked child, and the parent judges them by exit
// code, console text and handles left in use. The driver's records, 'A' for an allocation and 'F'
// for a release, show what was asked of it.
unsigned CountOps(const std::vector<XmsRecord>& records, char op) {
    unsigned n = 0;
    for (const XmsRecord& r : records) n += r.Op == op;
    return n;
}

std::vector<XmsRecord> RecordsNow() {
    unsigned count = 0;
    const XmsRecord* r = TestXmsRecords(count);
    return std::vector<XmsRecord>(r, r + count);
}

// A machine whose heap is small beside its XMS, so ArenaSetup takes the arena.
void StartXms(std::uint32_t xmsKB = 64) {
    // XMS wins while the heap is smaller than the arena plus 32 KB: here 64 KB against 64 + 32 =
    // 96 KB. An xmsKB of 32 or less would leave the store in conventional mode.
    StartMachine({64u << 10, xmsKB});
    ArenaSetup();
}

// The letters run on from A to Z and start again, so a text read from a slightly wrong offset does
// not match. Line(28) ends in "ZAB".
std::string Line(std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<char>('A' + k % 26);
    return s;
}

void ExpectFatal(const ChildRun& r, const std::string& text) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.stop.console.find("Fatal error: "), std::string::npos) << r.stop.console;
    EXPECT_NE(r.stop.console.find(text), std::string::npos) << r.stop.console;
    // However the run ends, the block goes back to the driver.
    EXPECT_TRUE(r.stop.ran);
    // The check of ran comes first because a count of zero proves nothing if the probe never
    // reported.
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}

}  // namespace

using XmsStoreTest = StoreTest;

TEST_F(XmsStoreTest, ImagesTakeEvenRoomFromOffsetTwoAndReadBackWhole) {
    StartXms();
    ASSERT_NE(XmsHandle, 0);
    ASSERT_EQ(ArenaNext, 2);
    struct Case { std::size_t n; std::int32_t room; };
    // Room is the text plus its length byte, rounded up to even, since XMS moves have even
    // lengths: 2 characters make 3 bytes and take 4. The offsets come out as 2, 4, 6, 262, 518 and
    // 522.
    const Case cases[] = {{0, 2}, {1, 2}, {254, 256}, {255, 256}, {2, 4}, {3, 4}};
    std::uint8_t cells[std::size(cases)][4];
    std::vector<std::uint32_t> offsets;
    std::uint32_t want = 2;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.n);
        std::int32_t before = ArenaNext;
        ArenaAlloc(cells[k], static_cast<std::uint16_t>(c.n + 1));
        std::uint32_t offset = GetEntry(cells[k]);
        EXPECT_EQ(offset, want);
        EXPECT_EQ(offset % 2, 0u);
        EXPECT_EQ(ArenaNext - before, c.room);
        want += static_cast<std::uint32_t>(c.room);
        Putstrxms(Cs(Line(c.n)), offset);
        offsets.push_back(offset);
    }
    // Written one after the other, each image is still whole: none ran into the next.
    std::uint32_t size = 0;
    std::uint8_t* block = TestXmsBlockMemory(XmsHandle, size);
    ASSERT_NE(block, nullptr);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].n);
        // The raw block is checked before Retstrxms, so that matching mistakes in writing and
        // reading cannot cancel out.
        EXPECT_EQ(block[offsets[k]], cases[k].n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + offsets[k] + 1, cases[k].n),
                  Line(cases[k].n));
        CountedString back{};
        Retstrxms(offsets[k], back);
        EXPECT_EQ(Str(back), Line(cases[k].n));
    }
}

TEST_F(XmsStoreTest, ArenaFillsToItsLastByte) {
    StartXms();
    // Only the bound is lowered. From 2 the arena grows to 4 and then to 260, which is the new
    // ArenaSize.
    ArenaSize = ArenaNext + 256 + 2;
    std::uint8_t a[4], b[4];
    ArenaAlloc(a, 2);              // one character: 2 bytes
    ArenaAlloc(b, 256);            // 255 characters: the last 256 bytes
    EXPECT_EQ(ArenaNext, ArenaSize);
    std::string full = Line(255);
    Putstrxms(Cs(full), GetEntry(b));
    CountedString back{};
    Retstrxms(GetEntry(b), back);
    EXPECT_EQ(Str(back), full);
}

// The walk's fetch in two moves reads every image as Retstrxms does: shorter and
// longer than the first move, and at the block's very end, where the first move
// takes only what is left.
TEST_F(XmsStoreTest, WalkFetchReadsWhatRetstrxmsReads) {
    StartXms();
    // The first move brings the length byte and up to StartMoveBytes - 1 characters, so the middle
    // lengths fall just short of it, fill it, and pass it by one. The closing 2 is recognised by
    // value in the loop, so no earlier length may equal it.
    const std::size_t lengths[] = {0, 1, StartMoveBytes - 3u, StartMoveBytes - 2u, StartMoveBytes - 1u,
                                   StartMoveBytes, 200, 255, 2};
    std::vector<std::uint32_t> offsets;
    for (std::size_t n : lengths) {
        // The last image ends at the block's last byte.
        if (n == lengths[std::size(lengths) - 1]) ArenaNext = ArenaSize - ImageLength(static_cast<std::uint8_t>(n));
        std::uint8_t cell[4];
        ArenaAlloc(cell, static_cast<std::uint16_t>(n + 1));
        Putstrxms(Cs(Line(n)), GetEntry(cell));
        offsets.push_back(GetEntry(cell));
    }
    // The last image has 2 characters and takes 4 bytes, from offset 65532 to 65535.
    ASSERT_EQ(ArenaNext, ArenaSize);
    CountedString& buffer = FixedBuffers[FixedHelperKeys];
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        SCOPED_TRACE(lengths[k]);
        // The filler keeps text left by the previous fetch from passing as a fresh read.
        std::memset(&buffer, 0x5A, sizeof buffer);
        EXPECT_EQ(FetchStart(offsets[k], buffer, ConvAddressOf(&buffer)), 0);
        EXPECT_EQ(FetchEnd(offsets[k], buffer, ConvAddressOf(&buffer)), 0);
        EXPECT_EQ(Str(buffer), Line(lengths[k]));
    }
    // No image at the offset: the pointer error, as for Retstrxms.
    for (std::uint32_t bad : {0u, static_cast<std::uint32_t>(ArenaSize) + 2})
        EXPECT_EQ(FetchStart(bad, buffer, ConvAddressOf(&buffer)), FetchPointerError);
}

// The sort reads images in place through the arena's view: each image it gives is
// the bytes the fetch brings, the block's last one included; where only the fetch
// can answer (no image at the offset, an image past what the view holds) it gives
// none, and while a move failure is scripted there is no view, so the move comes.
TEST_F(XmsStoreTest, ViewGivesWhatTheFetchBringsOrNothing) {
    StartXms();
    const std::size_t lengths[] = {0, 1, 2, 95, 96, 200, 255, 3};
    std::vector<std::uint32_t> offsets;
    for (std::size_t n : lengths) {
        if (n == lengths[std::size(lengths) - 1]) ArenaNext = ArenaSize - ImageLength(static_cast<std::uint8_t>(n));
        std::uint8_t cell[4];
        ArenaAlloc(cell, static_cast<std::uint16_t>(n + 1));
        Putstrxms(Cs(Line(n)), GetEntry(cell));
        offsets.push_back(GetEntry(cell));
    }
    const ArenaView view = ViewArena();
    ASSERT_NE(view.Base, nullptr);
    EXPECT_EQ(view.Readable, static_cast<std::uint32_t>(ArenaSize));
    CountedString& buffer = FixedBuffers[FixedHelperKeys];
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        SCOPED_TRACE(lengths[k]);
        ASSERT_EQ(FetchStored(offsets[k], buffer, ConvAddressOf(&buffer)), 0);
        const std::uint8_t* image = ImageInView(view, offsets[k]);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(std::memcmp(image, &buffer, buffer.Len + 1u), 0);
        // A view that ends one byte before the image does.
        ArenaView shorter{view.Base, offsets[k] + ImageLength(static_cast<std::uint8_t>(lengths[k])) - 1};
        EXPECT_EQ(ImageInView(shorter, offsets[k]), nullptr);
    }
    for (std::uint32_t bad : {0u, static_cast<std::uint32_t>(ArenaSize), static_cast<std::uint32_t>(ArenaSize) + 2})
        EXPECT_EQ(ImageInView(view, bad), nullptr) << bad;
    TestXmsFailNextMove(0xA3);
    EXPECT_EQ(ViewArena().Base, nullptr);
    EXPECT_EQ(ViewArena().Readable, 0u);
    TestXmsFailNextMove(0);
    EXPECT_NE(ViewArena().Base, nullptr);
}

TEST_F(XmsStoreTest, ReservationPastTheArenaIsOutOfMemory) {
    struct Case { std::int32_t left; std::uint16_t size; };
    // Each reservation is at least one byte too large for what is left: 256 bytes into 255, for
    // example. Size 1 rounds up to 2 with nothing left.
    const Case cases[] = {{0, 1}, {255, 256}, {3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        ChildRun r = RunInChild([&] {
            StartXms();
            ArenaSize = ArenaNext + c.left;
            std::uint8_t cell[4];
            ArenaAlloc(cell, c.size);
            // This note would reach the parent only if ArenaAlloc came back, so empty notes prove
            // that it did not.
            Note("returned");
        });
        ExpectFatal(r, "Out of memory");
        EXPECT_EQ(r.notes, "");
    }
}

TEST_F(XmsStoreTest, PutstrxmsFaultsAreFatal) {
    ChildRun r = RunInChild([] {
        StartXms();
        // ArenaSize is 65536, so the offset is 65534 and the 4-byte image would end 2 bytes past
        // the arena.
        Putstrxms(Cs("abc"), static_cast<std::uint32_t>(ArenaSize - 2));   // needs 4
    });
    ExpectFatal(r, "PutStr pointer error 65534");

    r = RunInChild([] {
        StartXms();
        // In 32 bits this offset plus 4 gives 2, which would look like a valid end; the bound
        // check must not be fooled by that.
        Putstrxms(Cs("abc"), 0xFFFFFFFEu);   // no wrap past 2^32 into the arena
    });
    ExpectFatal(r, "PutStr pointer error 4294967294");

    r = RunInChild([] {
        StartXms();
        // Offset 2 is valid, so the failed move alone causes the stop. The message gives the
        // driver's code in decimal: 0xA7 is 167.
        TestXmsFailNextMove(0xA7);
        Putstrxms(Cs("abc"), 2);
    });
    ExpectFatal(r, "Putstrxms 167");
}

TEST_F(XmsStoreTest, RetstrxmsFaultsAreFatalNeverStaleData) {
    struct Case { const char* what; std::uint32_t offset; int failAfter; const char* want; };
    // failAfter counts the moves that succeed before one fails, and -1 means no failure. Retstrxms
    // moves the length first and then the image, so 0 hits the first move and 1 the second.
    const Case cases[] = {
        {"offset 0", 0, -1, "XMS Pointer error 0"},
        {"past the arena", 65538, -1, "XMS Pointer error 65538"},
        {"length move fails", 2, 0, "Retstrxms 163"},
        {"image move fails", 2, 1, "Retstrxms 163"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildRun r = RunInChild([&] {
            StartXms();
            Putstrxms(Cs("stale?"), 2);
            CountedString out{};
            AssignText(out, "before");
            // Set after Putstrxms, whose own move would otherwise take the failure.
            if (c.failAfter >= 0) TestXmsFailNextMove(0xA3, static_cast<unsigned>(c.failAfter));
            Retstrxms(c.offset, out);
            Note("returned " + Str(out));
        });
        ExpectFatal(r, c.want);
        EXPECT_EQ(r.notes, "");
    }
}

TEST_F(XmsStoreTest, DecisionRuleTakesXmsOnlyWhenTheHeapIsSmaller) {
    struct Case { const char* what; std::uint32_t heapBytes; std::uint32_t xmsKB; bool allowed; bool xms; };
    // Each row sets the heap against XMS plus 32 KB: 480 is below 1056, so XMS is taken, while 600
    // is above 96. The 20 KB row guards the form of the comparison, since heap minus 32 KB would
    // wrap to a huge unsigned number.
    const Case cases[] = {
        {"480 KB heap, 1024 KB XMS", 480u << 10, 1024, true, true},
        {"600 KB heap, 64 KB XMS", 600u << 10, 64, true, false},
        {"XMS not allowed (/X-) keeps it conventional", 480u << 10, 1024, false, false},
        {"heap exactly arena + 32 KB", (1024u + 32u) << 10, 1024, true, false},
        {"one byte less", ((1024u + 32u) << 10) - 1, 1024, true, true},
        {"heap below 32 KB", 20u << 10, 1, true, true},
        {"no driver", 100u << 10, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartMachine({c.heapBytes, c.xmsKB});
        XmsAllowed = c.allowed;
        ArenaSetup();
        // The exit handler is joined in both modes, so it must cope with having no block.
        EXPECT_EQ(ExitHandlerChain, &XmsExitProc);
        std::vector<XmsRecord> rec = RecordsNow();
        if (c.xms) {
            EXPECT_NE(XmsHandle, 0);
            EXPECT_EQ(ArenaSize, static_cast<std::int32_t>(c.xmsKB * 1024));
            EXPECT_EQ(ArenaNext, 2);
            ASSERT_EQ(CountOps(rec, 'A'), 1u);
            EXPECT_EQ(rec.back().SizeKB, c.xmsKB);   // the whole largest block
        } else {
            EXPECT_EQ(XmsHandle, 0);
            EXPECT_EQ(ArenaSize, 0);
            EXPECT_EQ(CountOps(rec, 'A'), 0u);
        }
        EXPECT_EQ(CapturedConsole(), "");
        ExitHandlerChain = nullptr;
    }
}

TEST_F(XmsStoreTest, FailedQueryStaysConventionalWithoutMessage) {
    StartMachine({480u << 10, 1024});
    // By size alone this machine would take XMS, so only the failed query keeps it conventional.
    TestXmsFailNextQuery(0xA0);
    ArenaSetup();
    EXPECT_EQ(XmsHandle, 0);
    EXPECT_EQ(ArenaSize, 0);
    EXPECT_EQ(XmsLastError, 0xA0);
    EXPECT_EQ(CountOps(RecordsNow(), 'A'), 0u);
    EXPECT_EQ(CapturedConsole(), "");
}

TEST_F(XmsStoreTest, RefusedAllocationIsFatal) {
    ChildRun r = RunInChild([] {
        StartMachine({480u << 10, 1024});
        // Here the query succeeds and XMS has been chosen, so a refusal stops the program instead
        // of falling back to the heap.
        TestXmsFailNextAllocate(0xA0);
        ArenaSetup();
        Note("returned");
    });
    ExpectFatal(r, "XMS Error 160");
    EXPECT_EQ(r.notes, "");
    EXPECT_EQ(CountOps(r.stop.xms, 'F'), 0u);   // no handle: nothing to free
}

static void MarkerHandler() {}

TEST_F(XmsStoreTest, ExitProcUnhooksAndFreesTheBlock) {
    // Joined in front of the handler found, which it puts back when it runs.
    StartMachine({64u << 10, 64});
    // Must stand between the two calls: StartMachine overwrites the chain, and ArenaSetup
    // remembers the handler it finds there.
    ExitHandlerChain = MarkerHandler;
    ArenaSetup();
    std::uint16_t handle = XmsHandle;
    ASSERT_NE(handle, 0);
    EXPECT_EQ(ExitHandlerChain, &XmsExitProc);
    XmsExitProc();
    EXPECT_EQ(ExitHandlerChain, &MarkerHandler);
    std::vector<XmsRecord> rec = RecordsNow();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back().Op, 'F');
    EXPECT_EQ(rec.back().Handle, handle);
    EXPECT_EQ(TestXmsHandlesInUse(), 0u);

    // Conventional mode: nothing to free.
    StartMachine({8u << 20, 64});
    // An 8 MB heap far exceeds 64 + 32 KB, so no block is taken, yet the handler must still
    // restore the chain.
    ExitHandlerChain = MarkerHandler;
    ArenaSetup();
    XmsExitProc();
    EXPECT_EQ(ExitHandlerChain, &MarkerHandler);
    EXPECT_EQ(CountOps(RecordsNow(), 'F'), 0u);
}

TEST_F(XmsStoreTest, NormalStopFreesTheBlock) {
    // The body simply returns, so the stop that follows runs the exit chain. One 'A' and one 'F'
    // show that the block is released exactly once.
    ChildRun r = RunInChild([] { StartXms(); });
    EXPECT_EQ(r.code, 0);
    ASSERT_TRUE(r.stop.ran);
    EXPECT_EQ(CountOps(r.stop.xms, 'A'), 1u);
    EXPECT_EQ(CountOps(r.stop.xms, 'F'), 1u);
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}
