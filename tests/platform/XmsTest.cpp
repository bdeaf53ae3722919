// tests/platform/XmsTest.cpp - the emulated XMS driver, called the way the program
// calls it: through its XmsDriver layer.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include "platform/DosProcess.hpp"
#include "platform/Memory.hpp"
#include "platform/HelperThread.hpp"
#include "platform/PageAhead.hpp"
#include "platform/Xms.hpp"
#include "XmsFixture.hpp"
#include "store/XmsDriver.hpp"

using Xms = XmsFixture;

// The fixture has just set up a driver of 1024 KB, so total and largest agree at first. Taking
// 1000 KB leaves 1024 - 1000 = 24 KB, and because that rest is a single run, both figures are 24
// again.
TEST_F(Xms, DetectedAndQueried) {
    ASSERT_TRUE(XmsPresent());
    // Starting from 1 rather than 0 or 1024 shows that the query really wrote both results.
    std::uint16_t total = 1, largest = 1;
    EXPECT_EQ(XmsQueryFree(total, largest), 0);
    EXPECT_EQ(total, 1024);
    EXPECT_EQ(largest, 1024);
    std::uint16_t h = 0;
    ASSERT_EQ(XmsAllocate(1000, h), 0);
    EXPECT_EQ(XmsQueryFree(total, largest), 0);
    EXPECT_EQ(total, 24);
    EXPECT_EQ(largest, 24);
}

// XmsDetect runs again after each change of DOS version or driver size, before the presence flag
// is read. A reset to 0 KB stands for a machine with no driver at all.
TEST_F(Xms, NotLookedForUnderDos2OrWithoutDriver) {
    TestSetDosVersion(2, 11);
    XmsDetect();
    EXPECT_FALSE(XmsPresent());     // a driver is installed, but DOS 2 has no multiplex check
    TestSetDosVersion(3, 30);
    XmsDetect();
    EXPECT_TRUE(XmsPresent());
    TestXmsReset(0);
    XmsDetect();
    EXPECT_FALSE(XmsPresent());
}

TEST_F(Xms, RefusalsLeaveTheCallersVariables) {
    // A recognisable value set beforehand shows whether a refused call wrote to the variable
    // anyway; total, largest and h2 below are used the same way.
    std::uint16_t h = 4711;
    EXPECT_EQ(XmsAllocate(1025, h), 0xA0);   // more than is free
    EXPECT_EQ(h, 4711);
    // Takes the whole 1024 KB, so the query that follows must return an error code instead of
    // success with two zeros.
    ASSERT_EQ(XmsAllocate(1024, h), 0);
    EXPECT_NE(h, 0);                          // 0 stands for conventional memory
    std::uint16_t total = 7, largest = 9;
    EXPECT_EQ(XmsQueryFree(total, largest), 0xA0);   // nothing left
    EXPECT_EQ(total, 7);
    EXPECT_EQ(largest, 9);
    std::uint16_t h2 = 33;
    EXPECT_EQ(XmsAllocate(1, h2), 0xA0);
    EXPECT_EQ(h2, 33);
}

// A scripted failure is used up by the call it hits: the same call made again straight afterwards
// succeeds. Refused calls must also leave the caller's variables alone.
TEST_F(Xms, ScriptedFailuresAndRecords) {
    std::uint16_t total = 5, largest = 6, h = 77;
    TestXmsFailNextQuery(0x8E);
    EXPECT_EQ(XmsQueryFree(total, largest), 0x8E);
    EXPECT_EQ(total, 5);
    EXPECT_EQ(XmsQueryFree(total, largest), 0);   // only the next one failed
    TestXmsFailNextAllocate(0xA1);
    EXPECT_EQ(XmsAllocate(4, h), 0xA1);
    EXPECT_EQ(h, 77);
    ASSERT_EQ(XmsAllocate(4, h), 0);
    EXPECT_EQ(TestXmsHandlesInUse(), 1u);
    EXPECT_EQ(XmsFree(h), 0);
    EXPECT_EQ(TestXmsHandlesInUse(), 0u);
    unsigned n = 0;
    const XmsRecord* r = TestXmsRecords(n);
    // Two allocations were tried but only one was granted. The refused one, like the queries,
    // leaves no record, so the list is just the grant and its release.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(r[0].Op, 'A');
    EXPECT_EQ(r[0].Handle, h);
    EXPECT_EQ(r[0].SizeKB, 4u);
    EXPECT_EQ(r[1].Op, 'F');
    EXPECT_EQ(r[1].Handle, h);
    EXPECT_EQ(XmsFree(h), 0xA2);      // freed already
    EXPECT_EQ(XmsFree(0), 0xA2);
    EXPECT_EQ(XmsFree(999), 0xA2);

    // The earlier handle has been freed, so the moves below need a block of their own.
    ASSERT_EQ(XmsAllocate(1, h), 0);
    ConvAddress a = ConvAddressOf(&FixedBuffers[FixedLineBuffer]);
    // The second argument counts the moves let through first. With 1, the first move returns 0,
    // the second 0xA9, and the third 0 again.
    TestXmsFailNextMove(0xA9, 1);      // one good move, then the failure
    EXPECT_EQ(XmsMove(2, 0, a, h, 0), 0);
    EXPECT_EQ(XmsMove(2, 0, a, h, 0), 0xA9);
    EXPECT_EQ(XmsMove(2, 0, a, h, 0), 0);
}

TEST_F(Xms, EvenMovesCopyBothWays) {
    std::uint16_t h = 0;
    ASSERT_EQ(XmsAllocate(2, h), 0);
    CountedString& put = FixedBuffers[FixedPutBuffer];
    CountedString& ret = FixedBuffers[FixedRetBuffer];
    AssignText(put, "\x00\xff line \r\n\x1a text");
    ConvAddress from = ConvAddressOf(&put), to = ConvAddressOf(&ret);
    // The block is 2 KB, so this is 2048 - 256 = 1792, and a move of 256 bytes ends exactly on the
    // block's last byte.
    const std::uint32_t at = 2048 - 256;   // the last 256 bytes of the block
    ASSERT_EQ(XmsMove(256, 0, from, h, at), 0);
    std::uint32_t size = 0;
    std::uint8_t* block = TestXmsBlockMemory(h, size);
    ASSERT_EQ(size, 2048u);
    EXPECT_EQ(std::memcmp(block + at, &put, 256), 0);
    // Overwrites the target first, so that the comparison after the move back can't pass on bytes
    // left from before.
    std::memset(&ret, 0x55, sizeof ret);
    ASSERT_EQ(XmsMove(256, h, at, 0, to), 0);
    EXPECT_EQ(std::memcmp(&ret, &put, 256), 0);

    // Into and out of the heap, at an odd address (the heap pads nothing).
    TestSetHeapSize(4096);
    // Taken only to shift the next allocation by one byte; its address is not needed. An odd
    // address is accepted, while an odd length is refused with 0xA7.
    HeapAlloc(1);
    ConvAddress heap = HeapAlloc(100);
    ASSERT_EQ(XmsMove(100, h, at, 0, heap), 0);
    EXPECT_EQ(std::memcmp(HeapPointer(heap), &put, 100), 0);
    TestResetHeap();
}

TEST_F(Xms, BadMovesRefusedWithTheirCodes) {
    std::uint16_t h = 0;
    ASSERT_EQ(XmsAllocate(1, h), 0);
    TestSetHeapSize(512);
    const ConvAddress fixed = ConvAddressOf(&FixedBuffers[FixedLeftKey]);
    // The first address past a heap of 512 bytes, used to build ranges that end just inside it or
    // just beyond it.
    const ConvAddress heapEnd = HeapStart + 512;
    // Source handle and offset, then destination handle and offset. With handle 0 the offset is a
    // conventional address instead of a position in a block.
    struct Case { const char* what; std::uint32_t len; std::uint16_t sh; std::uint32_t so;
                  std::uint16_t dh; std::uint32_t dof; std::uint8_t want; };
    // Each case breaks one rule, so its code is unambiguous. In the 1024-byte block, offset 1023
    // plus 2 bytes ends at 1025, one too far. Offset 0xFFFFFFFE plus 4 comes to 2 in 32 bits, so a
    // check of the sum alone would let it through.
    const Case cases[] = {
        {"odd length", 3, 0, fixed, h, 0, 0xA7},
        {"unknown source handle", 2, 99, 0, 0, fixed, 0xA3},
        {"source offset past the block", 2, h, 1023, 0, fixed, 0xA4},
        {"source range wraps", 4, h, 0xFFFFFFFE, 0, fixed, 0xA4},
        {"source outside conventional memory", 2, 0, 0, h, 0, 0xA4},
        {"source runs past the heap", 4, 0, heapEnd - 2, h, 0, 0xA4},
        {"unknown destination handle", 2, 0, fixed, 98, 0, 0xA5},
        {"destination offset past the block", 2, 0, fixed, h, 1023, 0xA6},
        {"destination outside conventional memory", 2, h, 0, 0, FixedAreaEnd, 0xA6},
        {"destination runs past the heap", 4, h, 0, 0, heapEnd - 2, 0xA6},
    };
    std::uint32_t size = 0;
    std::uint8_t* block = TestXmsBlockMemory(h, size);
    // A known fill lets the loop after the cases prove that no refused move wrote even part of its
    // data into the block.
    std::memset(block, 0x11, size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(XmsMove(c.len, c.sh, c.so, c.dh, c.dof), c.want);
    }
    for (std::uint32_t k = 0; k < size; ++k) ASSERT_EQ(block[k], 0x11) << "byte " << k;
    // The counterpart to the refusals: 1022 + 2 = 1024 and heapEnd - 2 + 2 = heapEnd, so both
    // ranges touch their limits without crossing them.
    EXPECT_EQ(XmsMove(2, h, 1022, 0, heapEnd - 2), 0);   // both last bytes: fine
    TestResetHeap();
}

// Runs without the fixture, so it sets up its own driver and puts the build's size back at the
// end. A refusal shows as AX 0 with the error code in the low byte of BX.
TEST(XmsEntry, UnknownEntryOrFunctionRefused) {
    TestXmsReset(64);
    XmsRegisters r{};
    r.AX = 0x0800;
    XmsCallDriver(0x12345678, r);
    EXPECT_EQ(r.AX, 0);
    EXPECT_EQ(r.BX & 0xFF, 0x80);
    r = {};
    r.AX = 0x0500;   // local enable A20: not served
    XmsCallDriver(XmsEntryPoint(), r);
    EXPECT_EQ(r.AX, 0);
    EXPECT_EQ(r.BX & 0xFF, 0x80);
    // Here 0x80 is the answer of an installed driver, not the error code checked above.
    EXPECT_EQ(XmsInstallCheck(), 0x80);
    EXPECT_NE(XmsEntryPoint(), 0u);
    TestXmsReset(VURN_XMS_KB);
}

// The pages populated ahead of the moves into a block (by the helper, or by the writer
// as in the one-thread build and where no helper can start), and given back past the
// written end once loading is over, change no byte: what was moved in is there, the
// rest is 0.
TEST_F(Xms, PagesMadeReadyAheadKeepEveryByte) {
    enum { Helper, Writer, NoThread };
    for (int way : {Helper, Writer, NoThread}) {
        SCOPED_TRACE(way == Helper ? "populated by the helper" : way == Writer ? "populated by the writer"
                                                                              : "no helper can start");
        // Both switches are set before the reset and the allocation, so the whole life of the new
        // block runs under the chosen way.
        TestPageAheadOnWriter(way == Writer);
        TestRefuseHelperThreads(way == NoThread ? 0 : -1);
        const unsigned helpersBefore = TestHelpersStarted();
        TestXmsReset(8192);
        XmsDetect();
        std::uint16_t h = 0;
        ASSERT_EQ(XmsAllocate(8192, h), 0);
        CountedString& put = FixedBuffers[FixedPutBuffer];
        const ConvAddress from = ConvAddressOf(&put);
        // The first end is 12298, 10 bytes into the fourth page; the second is 3145734, 6 bytes
        // past 3 MB. The second round writes beyond the point where the first one ended its
        // loading.
        const std::uint32_t ends[] = {4096 * 3 + 10, 3 * 1024 * 1024 + 6};   // inside a page, far on
        std::uint32_t at = 0;
        for (std::uint32_t end : ends) {
            SCOPED_TRACE(end);
            const std::uint32_t start = at;
            for (; at + 256 <= end; at += 256) {
                // Gives 1 to 251, never 0, so a written byte can't be mistaken for an untouched
                // one. The period of 251 chunks doesn't line up with pages, so a page in the wrong
                // place would show.
                std::memset(&put, static_cast<int>(at / 256 % 251 + 1), 256);
                ASSERT_EQ(XmsMove(256, 0, from, h, at), 0);
            }
            std::memset(&put, 0xEE, 256);
            // What is left after the full chunks, rounded down to an even length because odd moves
            // are refused: 12298 - 12288 = 10 in the first round, 6 in the second.
            std::uint32_t last = (end - at) & ~1u;
            ASSERT_EQ(XmsMove(last, 0, from, h, at), 0);
            // Must come before the checks, which are meant to see the block after the unused pages
            // have been given back.
            EndPageAhead();
            std::uint32_t size = 0;
            const std::uint8_t* block = TestXmsBlockMemory(h, size);
            ASSERT_EQ(size, 8192u * 1024u);
            for (std::uint32_t k = start; k < at; ++k) ASSERT_EQ(block[k], k / 256 % 251 + 1) << k;
            for (std::uint32_t k = at; k < at + last; ++k) ASSERT_EQ(block[k], 0xEE) << k;
            for (std::uint32_t k = at + last; k < size; ++k) ASSERT_EQ(block[k], 0) << k;
            at += 256;   // the next part starts past this one's tail
        }
        if (way == NoThread) {
            EXPECT_EQ(TestHelpersStarted(), helpersBefore);
        }
    }
    // Both switches outlive the test, so they are put back to what the build uses by default.
    TestRefuseHelperThreads(-1);
    TestPageAheadOnWriter(VURN_SORT_THREADS == 1);
}

// Two blocks written at once, as a load writes its arena and its heads: one stays below
// the first megabyte until the other has started the helper, and is then populated
// ahead as well; images put through a window and single moves alike keep every byte,
// and what lies past each written end reads 0 once loading is over.
TEST_F(Xms, RegionsWrittenTogetherKeepEveryByte) {
    TestPageAheadOnWriter(false);
    TestXmsReset(8192);
    XmsDetect();
    std::uint16_t a = 0, b = 0;
    ASSERT_EQ(XmsAllocate(4096, a), 0);
    ASSERT_EQ(XmsAllocate(4096, b), 0);
    std::uint8_t text[255];
    auto fill = [&text](std::uint32_t at) {
        for (std::uint32_t k = 0; k < sizeof text; ++k) text[k] = static_cast<std::uint8_t>((at + k) % 251 + 1);
    };
    // Images of 200 characters (202 bytes each) from `at` up to `end`: a window's worth,
    // then one by one.
    auto put = [&](std::uint16_t h, std::uint32_t& at, std::uint32_t end, bool window) {
        std::uint32_t count = (end - at) / 202;
        std::uint8_t* to = window ? XmsLineWindow(h, at, at + count * 202) : nullptr;
        ASSERT_TRUE(!window || to != nullptr);
        for (std::uint32_t k = 0; k < count; ++k, at += 202) {
            fill(at);
            if (to)
                XmsPutImage(to + k * 202, text, 200);
            else
                ASSERT_EQ(XmsStoreLine(h, at, text, 200), 0);
        }
    };
    std::uint32_t atA = 0, atB = 0;
    put(b, atB, 200 * 1024, true);
    put(a, atA, 3 * 1024 * 1024, true);
    put(b, atB, 500 * 1024, false);
    put(b, atB, 900 * 1024, true);
    EndPageAhead();
    for (auto [h, end] : {std::pair{a, atA}, std::pair{b, atB}}) {
        std::uint32_t size = 0;
        const std::uint8_t* block = TestXmsBlockMemory(h, size);
        ASSERT_NE(block, nullptr);
        for (std::uint32_t at = 0; at < end; at += 202) {
            fill(at);
            ASSERT_EQ(block[at], 200) << at;
            ASSERT_EQ(std::memcmp(block + at + 1, text, 200), 0) << at;
            ASSERT_EQ(block[at + 201], 0) << at;
        }
        for (std::uint32_t k = end; k < size; ++k) ASSERT_EQ(block[k], 0) << k;
    }
    TestPageAheadOnWriter(VURN_SORT_THREADS == 1);
}
