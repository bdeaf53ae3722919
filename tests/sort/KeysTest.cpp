// tests/sort/KeysTest.cpp - the key of a line and the order of two keys.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "TestSupport.hpp"
#include "driver/Options.hpp"
#include "sort/Keys.hpp"

namespace {
// Columns count from 1, and 0 gives the same key as 1: "Hello" keeps "ello" at column 2, "o" at
// column 5 and nothing from column 6 on.
struct KeyCase {
    const char* line;
    std::int32_t column;
    bool ignoreCase;
    const char* key;
};
const KeyCase KeyCases[] = {
    {"Hello", 0, false, "Hello"},
    {"Hello", 1, false, "Hello"},
    {"Hello", 2, false, "ello"},
    {"Hello", 5, false, "o"},
    {"Hello", 6, false, ""},              // column just past the end
    {"Hello", 7, false, ""},
    {"", 3, false, ""},
    {"Hello", 3, true, "LLO"},            // cut first, then fold
    {"az AZ", 1, true, "AZ AZ"},
    {"[\\]^_`{|}~@", 1, true, "[\\]^_`{|}~@"},   // only 'a'..'z' fold
    {"\xe4\xe9\xff\x80x", 1, true, "\xe4\xe9\xff\x80X"},  // nothing from 80h up
    {"mixed Case 123", 7, true, "CASE 123"},
};
}

TEST(PrepareKey, CutsThenFolds) {
    for (const KeyCase& c : KeyCases) {
        SCOPED_TRACE(std::string(c.line) + " /+" + std::to_string(c.column) + (c.ignoreCase ? " /I" : ""));
        SortColumn = c.column;
        IgnoreCase = c.ignoreCase;
        // PrepareKey changes its argument in place, so each row starts from a fresh copy of its
        // line.
        CountedString b = Cs(c.line);
        PrepareKey(b);
        EXPECT_EQ(Str(b), c.key);
    }
    // The key options are globals, so they are put back for whatever test runs next in this
    // process.
    SortColumn = 1;
    IgnoreCase = false;
}

TEST(PrepareKey, LongLinesAndLargeColumns) {
    std::string line(255, 'q');
    line[254] = 'Z';
    // Column 255 keeps just index 254, the 'Z'. The columns above it must give an empty key; cut
    // to one byte, 257 would become 1 and keep the whole line, and 65535 would become 255 and keep
    // "Z".
    struct { std::int32_t column; std::string key; } cases[] = {
        {255, "Z"}, {256, ""}, {257, ""}, {65535, ""}, {2, line.substr(1)},
    };
    IgnoreCase = false;
    for (auto& c : cases) {
        SCOPED_TRACE(c.column);
        SortColumn = c.column;
        CountedString b = Cs(line);
        PrepareKey(b);
        EXPECT_EQ(Str(b), c.key);
    }
    SortColumn = 1;
}

TEST(PrepareKey, EveryByteFoldsOnlyInTheLowerCaseLetters) {
    std::string all;
    // Byte c lands at index c - 1, and leaving out 0 makes exactly 255 bytes.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    SortColumn = 1;
    IgnoreCase = true;
    CountedString b = Cs(all);
    PrepareKey(b);
    // Reset before the ASSERT below, which leaves the test at once when it fails.
    IgnoreCase = false;
    ASSERT_EQ(b.Len, 255);
    for (int c = 1; c < 256; ++c) {
        // Plain char may be signed, and then 80h would read as -128 and not match c.
        unsigned char got = static_cast<unsigned char>(b.Text[c - 1]);
        int want = (c >= 'a' && c <= 'z') ? c - 0x20 : c;
        EXPECT_EQ(got, want) << "byte " << c;
    }
}

namespace {
struct LessCase {
    const char* a;
    // A key holding a NUL needs its length given: strlen would cut "a\0b" to 1 byte, so its row
    // says 3.
    std::size_t alen;   // 0: strlen
    const char* b;
    std::size_t blen;
    // Both false means the keys are equal; both true never appears, as the order is strict.
    bool less, greater;   // KeyLess(a, b), KeyLess(b, a)
};
const LessCase LessCases[] = {
    {"", 0, "", 0, false, false},
    {"", 0, " ", 0, true, false},            // the empty key first
    {"abc", 0, "abc", 0, false, false},
    {"ab", 0, "abc", 0, true, false},        // a prefix first
    {"abd", 0, "abc", 0, false, true},
    {"Z", 0, "a", 0, true, false},           // upper case before lower case
    {"[", 0, "a", 0, true, false},
    {"Z", 0, "[", 0, true, false},
    {"z", 0, "\x80", 0, true, false},        // unsigned bytes
    {"\x7f", 0, "\xff", 0, true, false},
    {"a\xff", 0, "b", 0, true, false},       // first difference decides, not length
    {"a\0b", 3, "a\0a", 3, false, true},     // NUL is an ordinary byte
    {"a\0", 2, "a", 0, false, true},
    {"abcdefgh", 0, "abcdefgi", 0, true, false},       // around the eighth byte
    {"abcdefghi", 0, "abcdefghj", 0, true, false},
    {"abcdefgh", 0, "abcdefghA", 0, true, false},      // a prefix of 8
    {"abcdefghij", 0, "abcdefghi", 0, false, true},
    {"12345678\x80", 0, "12345678z", 0, false, true}, // unsigned past the eighth byte
    {"12345678\x80", 0, "12345678\x80", 0, false, false},
};
}

TEST(KeyLess, UnsignedBytesAndPrefixFirst) {
    for (const LessCase& c : LessCases) {
        CountedString a{}, b{};
        AssignText(a, c.a, c.alen ? c.alen : std::strlen(c.a));
        AssignText(b, c.b, c.blen ? c.blen : std::strlen(c.b));
        // PrintToString escapes NUL and high bytes, which keeps such keys readable in a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(Str(a)) + " vs " + testing::PrintToString(Str(b)));
        EXPECT_EQ(KeyLess(a, b), c.less);
        EXPECT_EQ(KeyLess(b, a), c.greater);
    }
}

TEST(KeyLess, FullLengthKeys) {
    // The two keys differ only in their last byte, index 254, so a comparison that stopped one
    // byte short would call them equal.
    std::string x(255, 'm'), y(255, 'm');
    y[254] = 'n';
    EXPECT_TRUE(KeyLess(Cs(x), Cs(y)));
    EXPECT_FALSE(KeyLess(Cs(y), Cs(x)));
    EXPECT_FALSE(KeyLess(Cs(x), Cs(x)));
    EXPECT_TRUE(KeyLess(Cs(x.substr(0, 254)), Cs(x)));
}

// The fold of eight bytes at once is the fold of each: every byte value at every
// place of the word, beside neighbours that would carry or borrow.
TEST(FoldWord, FoldsEachByteAsFoldByte) {
    for (int place = 0; place < 8; ++place) {
        for (int c = 0; c < 256; ++c) {
            for (unsigned char beside : {0x00, 0x60, 0x61, 0x7A, 0x7B, 0xE1, 0xFF}) {
                unsigned char bytes[8], want[8];
                for (int k = 0; k < 8; ++k) bytes[k] = k == place ? static_cast<unsigned char>(c) : beside;
                for (int k = 0; k < 8; ++k) want[k] = FoldByte(bytes[k]);
                std::uint64_t got = FoldWord(KeyWord(bytes));
                ASSERT_EQ(std::memcmp(&got, want, 8), 0) << "byte " << c << " at " << place << " beside " << int(beside);
            }
        }
    }
}

// The comparison against a plain model: unsigned bytes, a prefix first, a's bytes
// folded where asked. Keys drawn from a few bytes share long heads, so that they
// part before, at and after each word's end.
TEST(CompareKeys, AgreesWithBytewiseOrder) {
    const unsigned char alphabet[] = {'a', 'A', 'z', 'Z', '[', '`', '{', 0x00, 0x80, 0xE1, 0xFF};
    std::mt19937 rng(5);
    auto draw = [&](const std::vector<unsigned char>& from) {
        std::vector<unsigned char> key = from;
        key.resize(rng() % 41);
        for (std::size_t k = from.size() < key.size() ? from.size() : key.size(); k < key.size(); ++k)
            key[k] = alphabet[rng() % sizeof alphabet];
        // Often the same head as from, then one byte changed somewhere.
        if (!key.empty() && rng() % 2) key[rng() % key.size()] = alphabet[rng() % sizeof alphabet];
        return key;
    };
    auto model = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b, bool fold) {
        if (fold)
            for (unsigned char& c : a) c = FoldByte(c);
        return a < b ? -1 : b < a ? 1 : 0;
    };
    std::vector<unsigned char> base(40);
    for (int round = 0; round < 20000; ++round) {
        for (unsigned char& c : base) c = alphabet[rng() % sizeof alphabet];
        std::vector<unsigned char> a = draw(base), b = draw(base);
        std::vector<unsigned char> folded = b;
        for (unsigned char& c : folded) c = FoldByte(c);
        auto sign = [](int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; };
        int plain = sign(CompareKeys<false>(a.data(), a.size(), b.data(), b.size()));
        int fold = sign(CompareKeys<true>(a.data(), a.size(), folded.data(), folded.size()));
        ASSERT_EQ(plain, model(a, b, false)) << round;
        ASSERT_EQ(fold, model(a, folded, true)) << round;
        // Where two keys first differ, as the common prefixes of the sort find it.
        const std::uint32_t n = static_cast<std::uint32_t>(a.size() < b.size() ? a.size() : b.size());
        for (bool f : {false, true}) {
            std::uint32_t want = 0;
            while (want < n && (f ? FoldByte(a[want]) == FoldByte(b[want]) : a[want] == b[want])) ++want;
            std::uint32_t from = want < 3 ? want : 3;
            std::uint32_t got = f ? AgreeingBytes<true>(a.data(), b.data(), from, n)
                                  : AgreeingBytes<false>(a.data(), b.data(), from, n);
            ASSERT_EQ(got, want) << round << (f ? " folded" : "");
        }
    }
}

// A key's head orders keys as they compare where heads differ, and a head that
// stands for one key only (HeadIsWholeKey) is never shared with another key: every
// pair of the keys of up to 5 bytes drawn from a few bytes (0 among them), under /I
// and without, and a few heads as they are.
TEST(HeadOf, OrdersKeysAndStandsForOneKeyWhereItSaysSo) {
    const unsigned char alphabet[] = {0x00, 0x01, 'a', 'B', 0xFF};
    std::vector<std::vector<unsigned char>> keys = {{}};
    for (std::size_t from = 0; keys.back().size() < 5;) {
        std::size_t to = keys.size();
        for (std::size_t k = from; k < to; ++k)
            for (unsigned char c : alphabet) {
                keys.push_back(keys[k]);
                keys.back().push_back(c);
            }
        from = to;
    }
    for (bool fold : {false, true}) {
        IgnoreCase = fold;
        // std::string orders its chars as unsigned bytes.
        std::vector<std::pair<std::string, KeyHead>> heads;
        for (const auto& key : keys) {
            std::string folded;
            for (unsigned char c : key) folded.push_back(static_cast<char>(fold ? FoldByte(c) : c));
            heads.push_back({folded, HeadOf(KeyView{key.data(), static_cast<std::uint32_t>(key.size())})});
        }
        std::sort(heads.begin(), heads.end());
        for (std::size_t k = 1; k < heads.size(); ++k) {
            ASSERT_LE(heads[k - 1].second, heads[k].second) << k << (fold ? " /I" : "");
            if (heads[k - 1].first != heads[k].first && heads[k - 1].second == heads[k].second) {
                ASSERT_FALSE(HeadIsWholeKey(heads[k].second)) << k << (fold ? " /I" : "");
            }
        }
    }
    IgnoreCase = true;
    const unsigned char text[] = {'q', 'Z', 'x', 0x00, 'b'};
    EXPECT_EQ(HeadOf(KeyView{text, 0}), 0u);
    EXPECT_EQ(HeadOf(KeyView{text, 3}), 0x515A5800u);         // whole, folded
    EXPECT_EQ(HeadOf(KeyView{text, 4}), 0x515A5801u);         // a 0 byte: one of the others
    EXPECT_EQ(HeadOf(KeyView{text + 1, 4}), 0x5A580042u);
    IgnoreCase = false;
    EXPECT_EQ(HeadOf(KeyView{text, 5}), 0x715A7801u);
    EXPECT_TRUE(HeadIsWholeKey(HeadOf(KeyView{text, 2})));
    EXPECT_FALSE(HeadIsWholeKey(HeadOf(KeyView{text, 4})));
}
