// tests/sort/SortRangeTest.cpp - the quicksort over the line index in both storage
// modes, checked against a model of the same scheme.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include "SortSupport.hpp"
#include "TestSupport.hpp"
#include "driver/Options.hpp"
#include "platform/HelperThread.hpp"
#include "platform/Memory.hpp"
#include "platform/Xms.hpp"
#include "sort/Display.hpp"
#include "sort/SortRange.hpp"
#include "sort/SortThreads.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

namespace {
class SortRangeTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        FastMode = true;
        SetKeyOptions(1, false);
        TestSortReset();
    }
    void TearDown() override {
        ReleaseStore();
        SetKeyOptions(1, false);
    }
    bool Xms() const { return GetParam(); }

    // Sort lines 0..LineCount of the stored lines; the stored texts must be intact
    // and the order must be the model's.
    void SortAndCheck(const std::vector<std::string>& lines, std::int32_t column, bool ignoreCase) {
        SetKeyOptions(column, ignoreCase);
        StoreLines(lines, Xms());
        if (Xms()) {
            ASSERT_NE(XmsHandle, 0);
        }
        TestSortReset();
        SortRange(0, LineCount);
        ModelResult model = ModelSort(lines, column, ignoreCase);
        std::vector<int> got = IndexOrder();
        EXPECT_EQ(got, model.order);
        EXPECT_EQ(TestSortMaxDepth(), model.maxDepth);
        EXPECT_EQ(SortDepth, 0);
        std::vector<std::string> texts = IndexTexts();
        ASSERT_EQ(texts.size(), lines.size());
        for (std::size_t k = 0; k < texts.size(); ++k) {
            ASSERT_GE(got[k], 0) << "line " << k;
            ASSERT_EQ(texts[k], lines[got[k]].substr(0, 255)) << "line " << k;
        }
    }
};

std::vector<std::string> Numbered(int n, bool reversed) {
    std::vector<std::string> v;
    char text[16];
    for (int k = 0; k < n; ++k) {
        std::snprintf(text, sizeof text, "%05d", reversed ? n - 1 - k : k);
        v.push_back(text);
    }
    return v;
}

struct EdgeCase {
    const char* name;
    std::vector<std::string> lines;
    std::int32_t column;
    bool ignoreCase;
    std::vector<std::string> want;   // the stored texts in sorted order
};

std::vector<EdgeCase> EdgeCases() {
    std::string b255(255, 'b');
    std::string ab254 = b255;   // a then 254 b
    ab254[0] = 'a';
    return {
        {"one line", {"only"}, 1, false, {"only"}},
        {"b then a", {"b", "a"}, 1, false, {"a", "b"}},
        {"two equal keys are exchanged", {"a", "A"}, 1, true, {"A", "a"}},
        {"two equal column keys are exchanged", {"1k", "2k"}, 2, false, {"2k", "1k"}},
        {"Z before a", {"a", "Z", "b", "Y"}, 1, false, {"Y", "Z", "a", "b"}},
        {"5Bh..60h between the cases", {"_x", "a", "Z", "[", "`"}, 1, false, {"Z", "[", "_x", "`", "a"}},
        {"5Bh..60h after the letters with /I", {"_x", "a", "Z", "[", "`"}, 1, true, {"a", "Z", "[", "_x", "`"}},
        {"high bytes after 7-bit text", {"\xe9", "z", "\xc9", "~"}, 1, true, {"z", "~", "\xc9", "\xe9"}},
        {"high bytes never fold", {"\xc9", "\xe9"}, 1, true, {"\xc9", "\xe9"}},
        {"a prefix first", {"abc", "ab", "a", ""}, 1, false, {"", "a", "ab", "abc"}},
        {"column past the end gives an empty key", {"zzzz9", "ab", "xyz1", "c"}, 4, false,
         {"c", "ab", "xyz1", "zzzz9"}},
        {"/+0 whole line", {"b1", "a2"}, 0, false, {"a2", "b1"}},
        {"/+1 whole line", {"b1", "a2"}, 1, false, {"a2", "b1"}},
        {"/+2 from the second column", {"b1", "a2"}, 2, false, {"b1", "a2"}},
        {"/+257 all keys empty", {"a", "b", "c"}, 257, false, {"c", "b", "a"}},
        {"/+256 on full lines", {b255, ab254}, 256, false, {ab254, b255}},
        {"lines keep their case", {"b", "A", "a", "B"}, 1, true, {"a", "A", "B", "b"}},
        {"sorted input", Numbered(100, false), 1, false, Numbered(100, false)},
        {"reversed input", Numbered(100, true), 1, false, Numbered(100, false)},
        {"blank before every printable", {"!", " z", "a"}, 1, false, {" z", "!", "a"}},
        // The first key bytes decide most comparisons; a NUL there is still a byte,
        // and keys alike in those bytes are ordered by the rest.
        {"NUL bytes in the first key bytes", {std::string("a\0", 2), "a", std::string("a\0\0b", 4),
         std::string("a\0\0", 3), std::string("\0", 1), ""}, 1, false,
         {"", std::string("\0", 1), "a", std::string("a\0", 2), std::string("a\0\0", 3), std::string("a\0\0b", 4)}},
        {"alike in the first bytes", {"abcdefghz", "abcdefgha", "abcd", "abcdefgh", "abcdm", "abc"}, 1, false,
         {"abc", "abcd", "abcdefgh", "abcdefgha", "abcdefghz", "abcdm"}},
        {"first bytes cut and folded", {"xxABCDq", "yyabcdA", "zzAbCdZ", "wwabcd", "vvABCC"}, 3, true,
         {"vvABCC", "wwabcd", "yyabcdA", "xxABCDq", "zzAbCdZ"}},
    };
}
}

TEST_P(SortRangeTest, EdgeCases) {
    for (const EdgeCase& c : EdgeCases()) {
        SCOPED_TRACE(c.name);
        SortAndCheck(c.lines, c.column, c.ignoreCase);
        EXPECT_EQ(IndexTexts(), c.want);
    }
}

TEST_P(SortRangeTest, AllKeysEqualStayBalanced) {
    for (int n : {2, 3, 7, 1000, 4097}) {
        SCOPED_TRACE(n);
        int bound = static_cast<int>(std::ceil(std::log2(n))) + 1;
        // Different texts, one key from column 7 on: the order shows the exchanges.
        std::vector<std::string> lines;
        char text[16];
        for (int k = 0; k < n; ++k) {
            std::snprintf(text, sizeof text, "%05d same", k);
            lines.push_back(text);
        }
        SortAndCheck(lines, 7, false);
        EXPECT_LE(TestSortMaxDepth(), bound);
        SortAndCheck(std::vector<std::string>(n, "same"), 1, false);
        EXPECT_LE(TestSortMaxDepth(), bound);
    }
}

// Many lines under shared stems of different lengths, so that whole ranges have
// alike first key bytes and take them anew past their common prefix: the stems end
// inside and past the first key bytes, some lines are the stem alone or empty, some
// differ only in case, in a NUL or in length, some are repeated whole, and a cut
// column can fall inside a stem or past a line's end.
static std::vector<std::string> StemmedLines(std::mt19937& rng, int n) {
    static const std::string stems[] = {
        "", "ab", "abcd", "abcde", "abcdefgh", "abcdefghijklmnopqrstuvwxyz0123456789",
        "ABCDEFGH", "abCDefGH/", std::string("abc\0def", 7), std::string("abcd\0", 5), "zzzzzzzzzzzzzzzzzzzz"};
    static const char* middles[] = {"", "/", "/x", "/xy", "/xyz", "/xyzw", "/xyzwv/", "/XYZW", "-"};
    std::vector<std::string> lines;
    for (int k = 0; k < n; ++k) {
        if (!lines.empty() && rng() % 8 == 0) {
            lines.push_back(lines[rng() % lines.size()]);   // a line repeated whole
            continue;
        }
        std::string s = stems[rng() % std::size(stems)];
        if (rng() % 6 != 0) s += middles[rng() % std::size(middles)];
        for (int tail = static_cast<int>(rng() % 4); tail > 0; --tail) s.push_back("aAbZ\0~ "[rng() % 7]);
        lines.push_back(s);
    }
    return lines;
}

TEST_P(SortRangeTest, SharedPrefixesOfEveryLength) {
    std::mt19937 rng(23);
    std::vector<std::string> lines = StemmedLines(rng, 3000);
    for (std::int32_t column : {1, 3, 6, 40}) {
        for (bool ignoreCase : {false, true}) {
            SCOPED_TRACE(testing::Message() << "/+" << column << (ignoreCase ? " /I" : ""));
            SortAndCheck(lines, column, ignoreCase);
        }
    }
    // Whole ranges of one key: equal lines, and lines equal only from the column on.
    std::vector<std::string> equal(700, "abcdefgh same");
    for (int k = 0; k < 700; k += 3) equal[k] = std::string("x") + static_cast<char>('0' + k % 10) + "cdefgh same";
    SortAndCheck(equal, 3, false);
    SortAndCheck(equal, 1, true);
}

TEST_P(SortRangeTest, SeveralPointerBlocks) {
    std::mt19937 rng(7);
    std::vector<std::string> lines = RandomLines(rng, 2 * BlockSlots + 300, 10);
    SortAndCheck(lines, 1, false);
    SortAndCheck(lines, 2, true);
}

TEST_P(SortRangeTest, LongLinesAndCutLines) {
    std::mt19937 rng(11);
    std::vector<std::string> lines = RandomLines(rng, 600, 255);
    for (int len : {253, 254, 255, 256, 300}) lines.push_back(std::string(len, 'b'));
    lines.push_back("");
    lines.push_back("b");
    SortAndCheck(lines, 1, false);
    SortAndCheck(lines, 200, true);
}

TEST_P(SortRangeTest, WorstCaseJustBelowTheStackGuard) {
    // 911 lines: the deepest call has depth 910 and 800 bytes left, just enough.
    std::vector<std::string> lines = WorstCaseLines(911);
    ModelResult model = ModelSort(lines, 1, false);
    ASSERT_EQ(model.maxDepth, 910);
    SortAndCheck(lines, 1, false);
    EXPECT_EQ(StackLeft, 800);   // the last call entered is the deepest
}

TEST_P(SortRangeTest, NothingAllocatedAndNoStoredByteChanged) {
    std::mt19937 rng(3);
    std::vector<std::string> lines = RandomLines(rng, 5000, 20);
    for (std::int32_t column : {1, 3}) {
        for (bool ignoreCase : {false, true}) {
            SCOPED_TRACE(testing::Message() << "/+" << column << (ignoreCase ? " /I" : ""));
            SetKeyOptions(column, ignoreCase);
            StoreLines(lines, Xms());
            std::int32_t freeBefore = HeapFreeBytes();
            std::uint32_t size = 0;
            std::uint8_t* arena = XmsHandle ? TestXmsBlockMemory(XmsHandle, size) : nullptr;
            std::vector<std::uint8_t> arenaBefore(arena, arena + size);
            SortRange(0, LineCount);
            EXPECT_EQ(HeapFreeBytes(), freeBefore);
            EXPECT_TRUE(std::equal(arenaBefore.begin(), arenaBefore.end(), arena));
            EXPECT_EQ(IndexOrder(), ModelSort(lines, column, ignoreCase).order);
            std::vector<std::string> texts = IndexTexts();
            std::vector<int> order = IndexOrder();
            for (std::size_t k = 0; k < texts.size(); ++k) ASSERT_EQ(texts[k], lines[order[k]]) << "line " << k;
        }
    }
}

// Both storage modes, one order: seeded inputs under every key option.
TEST(SortRangeModes, SameOrderInBothModes) {
    FastMode = true;
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::vector<std::string> lines = RandomLines(rng, 1500, seed == 3 ? 255 : 9);
        for (std::int32_t column : {0, 1, 2, 4, 9, 256, 257}) {
            for (bool ignoreCase : {false, true}) {
                SCOPED_TRACE(testing::Message() << "seed " << seed << " /+" << column << (ignoreCase ? " /I" : ""));
                SetKeyOptions(column, ignoreCase);
                std::vector<int> orders[2];
                for (bool xms : {false, true}) {
                    StoreLines(lines, xms);
                    SortRange(0, LineCount);
                    orders[xms] = IndexOrder();
                    ReleaseStore();
                }
                EXPECT_EQ(orders[0], orders[1]);
                EXPECT_EQ(orders[0], ModelSort(lines, column, ignoreCase).order);
            }
        }
    }
    SetKeyOptions(1, false);
}

INSTANTIATE_TEST_SUITE_P(BothModes, SortRangeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Xms" : "Conventional"; });

// Many threads, one permutation: the parts of a partition are disjoint, so a sort on
// several threads must leave exactly the order of the one-thread sort, in both modes.
namespace {
std::vector<std::string> ThreadCaseLines(const std::string& kind, std::mt19937& rng) {
    const int n = 3 * 4096 + 517;   // large enough for parts to go to other threads
    std::vector<std::string> lines;
    char text[32];
    if (kind == "random") return RandomLines(rng, n, 12);
    if (kind == "long") return RandomLines(rng, n / 2, 255);
    if (kind == "stems") return StemmedLines(rng, n);
    for (int k = 0; k < n; ++k) {
        if (kind == "equal") lines.push_back("same key");
        else if (kind == "few keys") lines.push_back(std::string(1, static_cast<char>('a' + rng() % 3)) + "Aa"[rng() % 2]);
        else if (kind == "shared head") {
            std::snprintf(text, sizeof text, "prefix %u", static_cast<unsigned>(rng() % 5000));
            lines.push_back(text);
        } else if (kind == "sorted" || kind == "reversed") {
            std::snprintf(text, sizeof text, "ab%06d", kind == "sorted" ? k : n - k);
            lines.push_back(text);
        }
    }
    return lines;
}
}

TEST(SortRangeThreads, SameOrderAsOneThread) {
    FastMode = true;
    std::mt19937 rng(17);
    for (const char* kind : {"random", "long", "equal", "few keys", "shared head", "stems", "sorted", "reversed"}) {
        std::vector<std::string> lines = ThreadCaseLines(kind, rng);
        for (std::int32_t column : {1, 3}) {
            for (bool ignoreCase : {false, true}) {
                SetKeyOptions(column, ignoreCase);
                std::vector<int> want = ModelSort(lines, column, ignoreCase).order;
                for (bool xms : {false, true}) {
                    for (unsigned threads : {1u, 2u, 5u}) {
                        SCOPED_TRACE(testing::Message() << kind << " /+" << column << (ignoreCase ? " /I" : "")
                                                        << (xms ? " xms " : " conventional ") << threads);
                        TestSortThreads(threads);
                        StoreLines(lines, xms);
                        TestSortReset();
                        SortRange(0, LineCount);
                        EXPECT_EQ(IndexOrder(), want);
                        EXPECT_EQ(SortDepth, 0);
                        ReleaseStore();
                    }
                }
            }
        }
    }
    TestSortThreads(0);
    SetKeyOptions(1, false);
}

// What the host cannot give changes nothing but the speed: a helper thread that cannot
// start leaves its share to the others (down to one thread), key heads that cannot be
// had leave every comparison to the texts, and without a stack of its own the sort
// runs on the caller's.
TEST(SortRangeThreads, SameOrderWithWhatTheHostGives) {
    FastMode = true;
    std::mt19937 rng(29);
    struct Limit {
        const char* name;
        int helpersGiven;   // -1: as many as asked
        bool noHeads, noOwnStack;
    };
    const Limit limits[] = {
        {"no helper", 0, false, false},   {"one helper", 1, false, false}, {"two helpers", 2, false, false},
        {"no heads", -1, true, false},    {"no heads, no helper", 0, true, false},
        {"no stack of its own", -1, false, true},
    };
    struct Keys {
        const char* kind;
        std::int32_t column;
        bool ignoreCase;
    };
    for (const Keys& k : {Keys{"random", 1, false}, Keys{"stems", 2, true}}) {
        std::vector<std::string> lines = ThreadCaseLines(k.kind, rng);
        SetKeyOptions(k.column, k.ignoreCase);
        std::vector<int> want = ModelSort(lines, k.column, k.ignoreCase).order;
        for (bool xms : {false, true}) {
            for (const Limit& l : limits) {
                SCOPED_TRACE(testing::Message() << k.kind << (xms ? " xms, " : ", ") << l.name);
                TestSortThreads(4);
                TestRefuseHelperThreads(l.helpersGiven);
                TestSortNoHeads(l.noHeads);
                TestRefuseOwnStack(l.noOwnStack);
                StoreLines(lines, xms);
                unsigned before = TestHelpersStarted();
                SortRange(0, LineCount);
                unsigned started = TestHelpersStarted() - before;
                TestRefuseHelperThreads(-1);
                TestSortNoHeads(false);
                TestRefuseOwnStack(false);
                EXPECT_EQ(IndexOrder(), want);
                EXPECT_EQ(SortDepth, 0);
                EXPECT_EQ(started, l.helpersGiven < 0 ? 3u : static_cast<unsigned>(l.helpersGiven));
                ReleaseStore();
            }
        }
    }
    TestSortThreads(0);
    SetKeyOptions(1, false);
}
