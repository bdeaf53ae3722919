// tests/store/LoadersTest.cpp - loading in both storage modes: the line rules, the
// exact memory thresholds on scripted heaps and arenas, the line limit, read
// failures, the cut-line warning, and the XMS block freed at each stop.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "StoreFixture.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/Stop.hpp"
#include "driver/Options.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosProcess.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/XmsStore.hpp"

namespace {

using LoadersTest = StoreTest;

// The second line of an out-of-memory report (code 203). The line-limit stop (code 255) prints its
// one line without it, so the tests append it only for memory failures.
const std::string TsrLine = "Unloading TSRs may recover enough memory for you to sort this file.\r\n";

// Conventional: a heap of that many bytes and no driver.
void StartConventional(std::uint32_t heapBytes) {
    // Without XMS there is no block and XmsHandle stays 0, which is what sends Load to the
    // conventional loader.
    StartMachine({heapBytes, 0});
    ArenaSetup();
}

// XMS mode: a 1024 KB arena (larger than any heap here), cut down to `arenaBytes`
// past offset 2 when that is given.
void StartXmsArena(std::uint32_t heapBytes, std::int32_t arenaBytes = 0) {
    StartMachine({heapBytes, 1024});
    ArenaSetup();
    // ArenaSize is an end offset and not a length, so it can be cut only after ArenaSetup has
    // placed ArenaNext: 5 free bytes from offset 2 make it 7. With 0 the arena keeps its full
    // size.
    if (arenaBytes > 0) ArenaSize = ArenaNext + arenaBytes;
}

// The loader is chosen by the handle that set-up produced, not by the mode the test asked for. A
// test that must not slip into the other mode checks XmsHandle against its own flag first.
void Load() {
    if (XmsHandle != 0)
        LoadLinesXms();
    else
        LoadLinesConventional();
}

// Called after the loader in a child, so the note exists only if the loader returned. Empty notes
// therefore show that the program stopped inside it.
void NoteCounts() {
    Note("stored " + std::to_string(LineCount) + " read " + std::to_string(LinesRead));
}

std::string Chars(char c, std::size_t n) { return std::string(n, c); }

struct RuleCase {
    const char* what;
    std::string data;
    bool trim;
    std::vector<std::string> want;
    // Counts the lines taken from the input, including those /W drops: "a", "", "b", "" stores 2
    // lines but reads 4.
    std::int32_t read;
};

const std::vector<RuleCase>& RuleCases() {
    // The literals are split after \x1a because a hex escape takes in every hex digit that
    // follows; unsplit, the "abc" behind it would become part of the same character.
    static const std::vector<RuleCase> cases = {
        {"empty input", "", false, {}, 0},
        {"starts with ^Z", "\x1a" "abc\r\n", false, {}, 0},
        {"last line without CR", "b\r\na", false, {"b", "a"}, 2},
        {"empty lines are stored", "a\r\n\r\nb\r\n", false, {"a", "", "b"}, 3},
        {"/W drops empty lines but counts them", "a\r\n\r\nb\r\n\r\n", true, {"a", "b"}, 4},
        {"/W stores a blank line as empty", " \t \r\n", true, {""}, 1},
        {"/W trims both ends only", " \tx  y\t \r\n", true, {"x  y"}, 1},
        {"no /W keeps blanks", " x \r\n", false, {" x "}, 1},
        {"300 characters keep 255", Chars('x', 300) + "\r\nnext\r\n", false, {Chars('x', 255), "next"}, 2},
        {"255 characters exactly", Chars('y', 255) + "\r\n", false, {Chars('y', 255)}, 1},
        {"LF alone stays in the line", "a\nb\nc\r\nd\r\n", false, {"a\nb\nc", "d"}, 2},
        {"^Z ends the input", "a\r\nb\x1a" "c\r\n", false, {"a", "b"}, 2},
    };
    return cases;
}

}  // namespace

TEST_F(LoadersTest, LineRulesInBothModes) {
    for (bool xms : {false, true}) {
        for (const RuleCase& c : RuleCases()) {
            SCOPED_TRACE(std::string(xms ? "XMS: " : "conventional: ") + c.what);
            Put("IN.TXT", c.data);
            if (xms)
                StartXmsArena(256u << 10);
            else
                StartConventional(1u << 20);
            // Load follows the handle, so without this check a failed XMS set-up would run the
            // conventional rules twice and still pass.
            ASSERT_EQ(XmsHandle != 0, xms);
            // Set in every pass, since all cases run in this one process and the value of the case
            // before would otherwise carry over.
            TrimWhitespace = c.trim;
            OpenStreams("IN.TXT", "OUT.TXT");
            Load();
            EXPECT_EQ(StoredLines(), c.want);
            EXPECT_EQ(LinesRead, c.read);
            EXPECT_EQ(IoResult(), 0);
            CloseFile(InputText);
            CloseFile(OutputText);
            // Block 0 is taken when the first line is stored, not when loading starts, so input
            // without a line must leave the table nil.
            if (c.want.empty()) {
                EXPECT_EQ(BlockTable[0], 0u);   // no line: no block
            }
            // The next pass starts a new machine in the same process; handlers chained during this
            // one must not still be there when it does.
            ExitHandlerChain = nullptr;
        }
    }
}

TEST_F(LoadersTest, XmsBlocksReadZeroPastTheLastLine) {
    Put("IN.TXT", DosLines({"a", "b", "c"}));
    StartXmsArena(256u << 10);
    // Free heap holds whatever was there before; a fresh stand-in heap is all zeros.
    std::memset(HeapHost, 0xA5, static_cast<std::size_t>(HeapFreeBytes()));
    OpenStreams("IN.TXT", "OUT.TXT");
    LoadLinesXms();
    ASSERT_EQ(LineCount, 3);
    // The refs of stored lines are nonzero, so 0 can mark an unused slot. That only works if the
    // loader clears a new block itself, which the 0xA5 fill brings to light.
    for (std::int32_t n = 0; n < 3; ++n) EXPECT_NE(GetEntry(EntryCell(n)), 0u);
    for (std::int32_t n = 3; n < BlockSlots; ++n) {
        if (GetEntry(EntryCell(n)) != 0) {
            ADD_FAILURE() << "slot " << n << " not cleared";
            // One report is enough: a block left uncleared would otherwise fail up to 8189 times.
            break;
        }
    }
    CloseFile(InputText);
    CloseFile(OutputText);
}

TEST_F(LoadersTest, SecondBlockStartsAtLine8192) {
    std::vector<std::string> lines;
    // 8193 lines have the numbers 0 to 8192. Number 8191 takes the last slot of block 0, so the
    // final line alone forces block 1 and block 2 must stay nil.
    for (int k = 0; k < 8193; ++k) lines.push_back(std::to_string(k));
    Put("IN.TXT", DosLines(lines));
    for (bool xms : {false, true}) {
        SCOPED_TRACE(xms ? "XMS" : "conventional");
        if (xms)
            StartXmsArena(256u << 10);
        else
            StartConventional(1u << 20);
        ASSERT_EQ(XmsHandle != 0, xms);
        OpenStreams("IN.TXT", "OUT.TXT");
        Load();
        EXPECT_EQ(StoredLines(), lines);
        EXPECT_NE(BlockTable[0], 0u);
        EXPECT_NE(BlockTable[1], 0u);
        EXPECT_EQ(BlockTable[2], 0u);
        EXPECT_EQ(GetEntry(EntryCell(1, 0)), GetEntry(EntryCell(8192)));
        CloseFile(InputText);
        CloseFile(OutputText);
        ExitHandlerChain = nullptr;
    }
}

// The heads taken while loading start small and take room for the limit on the way:
// every line's head must come through, the ones before the move and after it.
TEST_F(LoadersTest, HeadsOfEveryLineSurviveTheirGrowth) {
    std::vector<std::string> lines;
    // The products modulo 100000 give distinct texts of one to five digits in scattered order, so
    // a head copied to the wrong place shows, and texts shorter than a head occur too. The largest
    // product, 8999 * 7919, still fits an int.
    for (int k = 0; k < 9000; ++k) lines.push_back(std::to_string(k * 7919 % 100000));
    Put("IN.TXT", DosLines(lines));
    for (bool xms : {false, true}) {
        SCOPED_TRACE(xms ? "XMS" : "conventional");
        if (xms)
            StartXmsArena(256u << 10);
        else
            StartConventional(1u << 20);
        OpenStreams("IN.TXT", "OUT.TXT");
        Load();
        ASSERT_EQ(LineCount, 9000);
        ASSERT_NE(HeadsOfLoad.At, nullptr);
        EXPECT_EQ(HeadsOfLoad.Count, 9000);
        for (std::int32_t n = 0; n < LineCount; ++n) {
            const std::string& t = lines[static_cast<std::size_t>(n)];
            std::uint32_t want = 0;
            // A head holds the first 4 characters with the first in the top byte, so comparing two
            // heads as numbers compares the texts from the left. Missing characters count as 0:
            // "7919" gives 37393139h and "0" gives 30000000h.
            for (std::size_t k = 0; k < 4 && k < t.size(); ++k)
                want |= static_cast<std::uint32_t>(static_cast<unsigned char>(t[k])) << (8 * (3 - k));
            if (HeadsOfLoad.At[n] != want) {
                ADD_FAILURE() << "line " << n << " head " << std::hex << HeadsOfLoad.At[n] << " want " << want;
                break;
            }
        }
        // The heads belong to this load and must be gone before the next pass starts another
        // machine and loads again.
        DropLoadedHeads();
        CloseFile(InputText);
        CloseFile(OutputText);
        ExitHandlerChain = nullptr;
    }
}

namespace {

// The line rules without ^Z, written plainly: a line ends at CR, an LF right after it
// is dropped, an LF elsewhere is a character, 255 characters are kept.
std::vector<std::string> ModelLines(const std::string& d) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < d.size()) {
        std::size_t j = d.find('\r', i);
        std::string line = d.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // Only the stored text is cut. The search goes on behind the CR of the whole line, so the
        // characters past 255 do not turn into a line of their own.
        lines.push_back(line.substr(0, 255));
        if (j == std::string::npos) break;
        i = j + 1;
        if (i < d.size() && d[i] == '\n') ++i;
    }
    return lines;
}

// A few hundred KB of lines of every length from 0 to 300, most ending in CR LF, some
// in CR alone, some holding an LF. Around every multiple of 8192 bytes (where a read of
// the program's buffer or of the host's larger pieces ends) a line ends just so: CR LF
// split by it, a CR alone its last byte, CR LF its last two bytes, a CR its first.
std::string MixedInput(std::uint32_t seed, std::size_t bytes) {
    std::string d;
    std::uint32_t x = seed;
    // Unsigned arithmetic wraps, so a seed gives the same input on each run. The low 8 bits, which
    // repeat soonest in such a generator, are shifted out.
    auto next = [&x] { x = x * 1103515245u + 12345u; return (x >> 8) & 0xFFFF; };
    auto text = [&](std::size_t n) {
        // Characters 32 to 126 only, so neither CR, LF nor ^Z appears by chance and the line ends
        // lie just where the code below puts them.
        for (std::size_t k = 0; k < n; ++k) d.push_back(static_cast<char>(' ' + next() % 95));
    };
    for (std::size_t edge = 8192; edge < bytes; edge += 8192) {
        const int kind = static_cast<int>(edge / 8192 % 4);
        // The offset of the CR that closes the line at this edge. For edge 8192 the kind is 1 and
        // the CR stands at 8191, the last byte of the piece; kind 0 puts it there too, but with
        // its LF at the edge itself.
        const std::size_t cr = kind == 0 || kind == 1 ? edge - 1 : kind == 2 ? edge - 2 : edge;
        // A turn adds at most 300 characters and a two-byte line end. Starting 305 or more bytes
        // before the CR, it ends at least 3 short of it, so the unsigned differences below cannot
        // wrap.
        while (d.size() + 304 < cr) {
            std::uint32_t r = next();
            std::size_t n = r % 8 == 0 ? next() % 301 : next() % 90;
            text(n);
            // With n above 3 the LF falls inside the text, at least two characters in and one
            // before its end. It thus cannot follow a CR directly, where it would be dropped as
            // part of the line end. For n = 4 it replaces the third character.
            if (n > 3 && r % 17 == 0) d[d.size() - n / 2] = '\n';
            d += r % 11 == 0 ? "\r" : "\r\n";
        }
        // Brings the gap down to 200 or less so that the closing line stays under the 255 limit. A
        // gap of 304 takes 100 characters and CR LF twice, going to 202 and then 100.
        while (cr - d.size() > 200) {
            text(std::min<std::size_t>(100, cr - d.size() - 102));
            d += "\r\n";
        }
        text(cr - d.size());
        // After the lone CR of kind 1 the loader has to look into the next piece to see whether an
        // LF follows, and must keep the byte it finds there as the start of the next line.
        d += kind == 1 ? "\r" : "\r\n";
    }
    return d;
}

}  // namespace

// The whole lines taken in batches from the buffer, the host's large reads, the lines
// cut or crossing a refill: every line stored as the plain rules give it, and its head
// as the sort would take it of that line (plain, folded, past a column).
TEST_F(LoadersTest, LargeMixedInputLoadsEveryLineInBothModes) {
    struct Keying { bool fold; std::int32_t column; };
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::string data = MixedInput(seed, 300000);
        // The mixed data ends in a complete line end, so this becomes a last line of its own,
        // ended by the end of the input.
        if (seed == 2) data += "no CR at the end";
        const std::vector<std::string> want = ModelLines(data);
        Put("IN.TXT", data);
        const Keying keying = seed == 1 ? Keying{false, 1} : seed == 2 ? Keying{true, 1} : Keying{false, 3};
        for (bool xms : {false, true}) {
            SCOPED_TRACE(std::string(xms ? "XMS" : "conventional") + ", seed " + std::to_string(seed));
            if (xms)
                StartXmsArena(256u << 10);
            else
                StartConventional(2u << 20);
            // Heads are taken during the load under the options then in force, so both are set
            // before Load and stay set until the heads have been compared.
            IgnoreCase = keying.fold;
            SortColumn = keying.column;
            OpenStreams("IN.TXT", "OUT.TXT");
            Load();
            EXPECT_EQ(IoResult(), 0);
            EXPECT_EQ(LinesRead, static_cast<std::int32_t>(want.size()));
            std::vector<std::string> got = StoredLines();
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t n = 0; n < want.size(); ++n) {
                if (got[n] != want[n]) {
                    ADD_FAILURE() << "line " << n << ": '" << got[n] << "', want '" << want[n] << "'";
                    break;
                }
            }
            ASSERT_NE(HeadsOfLoad.At, nullptr);
            ASSERT_EQ(HeadsOfLoad.Count, static_cast<std::int32_t>(want.size()));
            // The heads the sort would take of the stored lines itself.
            for (std::size_t n = 0; n < want.size(); ++n) {
                const auto* text = reinterpret_cast<const unsigned char*>(want[n].data());
                // The expected head comes from the sort's own functions, applied to the model's
                // line. This shows that loader and sort agree under each keying, while the growth
                // test above works its heads out by hand.
                KeyHead head = HeadOf(Past(KeyView{text, static_cast<std::uint32_t>(want[n].size())}, ColumnCut()));
                if (HeadsOfLoad.At[n] != head) {
                    ADD_FAILURE() << "line " << n << " head " << std::hex << HeadsOfLoad.At[n] << " want " << head;
                    break;
                }
            }
            DropLoadedHeads();
            CloseFile(InputText);
            CloseFile(OutputText);
            ExitHandlerChain = nullptr;
        }
    }
    // These loads run in the test process itself and not in a child, so the options go back to
    // plain keys for the tests that follow.
    IgnoreCase = false;
    SortColumn = 1;
}

namespace {

struct MemoryCase {
    const char* what;
    bool xms;
    std::uint32_t heapBytes;
    std::int32_t arenaBytes;       // XMS only: free arena bytes at the start
    std::vector<std::string> lines;
    // Also decides the expected exit code: 0 when empty, 203 otherwise.
    std::string message;           // first line of the report; empty: loads
};

// Conventional mode stores a line of n characters in n + 1 bytes. With B + 4 + 5 the block leaves
// 9 bytes, "abc" takes 4 and "abcd" just fits in 5; one byte less reports (4). A new block is
// taken only with 32769 bytes free, and the report shows the heap as measured before the block:
// "ab" in B + 1 reports 32769, not the 1 byte left.
const std::vector<MemoryCase>& MemoryCases() {
    constexpr std::uint32_t B = 32768;
    // In XMS mode an image takes n + 1 bytes rounded up to even, but n + 2 must be free. "abc"
    // occupies 4 bytes yet is refused with 4 left; with 5 it fits and leaves 1, too little even
    // for an empty line. Reports marked (1) concern the arena, those marked (2) the heap for a
    // pointer block, which needs 32770 bytes.
    static const std::vector<MemoryCase> cases = {
        {"heap of exactly n + 1 passes", false, B + 4 + 5, 0, {"abc", "abcd"}, ""},
        {"heap of n bytes fails", false, B + 4 + 4, 0, {"abc", "abcd"}, "File too large: Out of memory. (4)"},
        {"empty line needs one byte", false, B + 4, 0, {"abc", ""}, "File too large: Out of memory. (0)"},
        {"new block needs 32769", false, B + 1, 0, {""}, ""},
        {"32768 is too little", false, B, 0, {""}, "File too large: Out of memory. (32768)"},
        {"block leaves no room for the line", false, B + 1, 0, {"ab"},
         "File too large: Out of memory. (32769)"},
        {"block fits, line just fits", false, B + 3, 0, {"ab"}, ""},
        {"arena of exactly n + 2 passes", true, 64u << 10, 5, {"abc"}, ""},
        {"odd line refused with n + 1 left", true, 64u << 10, 4, {"abc"},
         "File too large(1): Out of memory. (4)"},
        {"even line with n + 2 left", true, 64u << 10, 6, {"abcd"}, ""},
        {"even line with n + 1 left", true, 64u << 10, 5, {"abcd"},
         "File too large(1): Out of memory. (5)"},
        {"after an image, too few bytes left", true, 64u << 10, 5, {"abc", ""},
         "File too large(1): Out of memory. (1)"},
        {"XMS block needs 32770 of heap", true, B + 2, 0, {"a"}, ""},
        {"32769 of heap is too little", true, B + 1, 0, {"a"},
         "File too large(2): Out of memory.(32769)"},
    };
    return cases;
}

}  // namespace

TEST_F(LoadersTest, ExactMemoryThresholds) {
    for (const MemoryCase& c : MemoryCases()) {
        SCOPED_TRACE(c.what);
        Put("IN.TXT", DosLines(c.lines));
        // Removes the file of the case before, so that the checks on OUT.TXT below see only what
        // this child did.
        std::remove("OUT.TXT");
        // Running out of memory ends the whole program, so every case gets a process of its own.
        ChildRun r = RunInChild([&] {
            if (c.xms)
                StartXmsArena(c.heapBytes, c.arenaBytes);
            else
                StartConventional(c.heapBytes);
            // Noted before loading, so the mode is known even when the loader stops the child and
            // the counts are not written.
            Note(XmsHandle != 0 ? "xms " : "conv ");
            OpenStreams("IN.TXT", "OUT.TXT");
            Load();
            NoteCounts();
        });
        ASSERT_TRUE(r.stop.ran);
        EXPECT_EQ(r.notes.substr(0, 4), c.xms ? "xms " : "conv");
        if (c.message.empty()) {
            EXPECT_EQ(r.code, 0);
            EXPECT_NE(r.notes.find("stored " + std::to_string(c.lines.size())), std::string::npos)
                << r.notes;
            EXPECT_EQ(Get("OUT.TXT"), "");
        } else {
            EXPECT_EQ(r.code, 203);
            // The report is on the screen: a file named as the output never holds it.
            EXPECT_EQ(Get("OUT.TXT"), "");
            EXPECT_EQ(r.stop.console, c.message + "\r\n" + TsrLine);
        }
        // Holds for both outcomes: the block must be given back after a normal end as well as
        // after a stop in the loader.
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}

TEST_F(LoadersTest, SecondBlockThresholdCountsFromTheMeasuredHeap) {
    // 8192 empty lines fill block 0 (8192 bytes of strings); line 8193 needs block 1.
    Put("IN.TXT", DosLines(std::vector<std::string>(8193, "")));
    struct Case { std::uint32_t heap; int code; };
    // After block 0 and its 8192 one-byte strings, 32769 bytes remain in the first case: 32768 for
    // block 1 and 1 for the last empty line. The second case has one byte less, fails before
    // taking the block and reports 32768.
    const Case cases[] = {{32768 + 8192 + 32769, 0}, {32768 + 8192 + 32768, 203}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heap);
        ChildRun r = RunInChild([&] {
            StartConventional(c.heap);
            OpenStreams("IN.TXT", "OUT.TXT");
            LoadLinesConventional();
            NoteCounts();
        });
        EXPECT_EQ(r.code, c.code);
        if (c.code == 0) EXPECT_EQ(r.notes, "stored 8193 read 8193\n");
        else EXPECT_EQ(r.stop.console, "File too large: Out of memory. (32768)\r\n" + TsrLine);
    }
}

TEST_F(LoadersTest, OutOfMemoryGoesToTheScreenWhenTheOutputIsTheInput) {
    const std::string data = DosLines({"abc", "abcd"});
    for (bool xms : {false, true}) {
        SCOPED_TRACE(xms ? "XMS" : "conventional");
        Put("IN.TXT", data);
        ChildRun r = RunInChild([&] {
            if (xms)
                StartXmsArena(64u << 10, 5);
            else
                StartConventional(32768 + 4);
            // "abc" uses 4 bytes in both modes. That leaves 1 byte in the arena and 0 in the heap,
            // too little for "abcd", so the reports show (1) and (0).
            OpenStreams("IN.TXT", "IN.TXT", false);   // created only after loading
            Load();
        });
        EXPECT_EQ(r.code, 203);
        EXPECT_EQ(r.stop.console, std::string(xms ? "File too large(1): Out of memory. (1)\r\n"
                                             : "File too large: Out of memory. (0)\r\n") + TsrLine);
        EXPECT_EQ(Get("IN.TXT"), data);
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}

TEST_F(LoadersTest, LineLimit) {
    struct Case { const char* what; bool xms; std::string data; bool trim; bool limit; };
    const Case cases[] = {
        {"exactly the limit loads", false, DosLines({"a", "b", "c"}), false, false},
        {"one more line stops", false, DosLines({"a", "b", "c", "d"}), false, true},
        {"XMS: exactly the limit loads", true, DosLines({"a", "b", "c"}), false, false},
        {"XMS: one more line stops", true, DosLines({"a", "b", "c", "d"}), false, true},
        {"dropped lines do not count", false, DosLines({"a", "", "b", "", "c"}), true, false},
        {"empty lines count without /W", false, DosLines({"a", "", "b", "c"}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put("IN.TXT", c.data);
        ChildRun r = RunInChild([&] {
            if (c.xms)
                StartXmsArena(256u << 10);
            else
                StartConventional(1u << 20);
            // Lowered so that a fourth stored line meets the limit.
            MaxLines = 3;
            TrimWhitespace = c.trim;
            OpenStreams("IN.TXT", "OUT.TXT");
            Load();
            NoteCounts();
        });
        if (c.limit) {
            EXPECT_EQ(r.code, 255);
            // The limit report has no second line about TSRs, and the empty notes show that the
            // loader did not return.
            EXPECT_EQ(r.stop.console, "File too large. 3 lines max.\r\n");
            EXPECT_EQ(r.notes, "");
        } else {
            EXPECT_EQ(r.code, 0);
            // Only the stored count is compared, because the case with dropped lines reads 5 lines
            // to store its 3.
            EXPECT_EQ(r.notes.substr(0, 8), "stored 3");
        }
        EXPECT_EQ(Get("OUT.TXT"), "");
        EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
    }
}

TEST_F(LoadersTest, LineLimitMessageShowsDespiteAFailedClose) {
    Put("IN.TXT", DosLines({"a", "b"}));
    ChildRun r = RunInChild([] {
        StartConventional(1u << 20);
        MaxLines = 1;
        OpenStreams("IN.TXT", "OUT.TXT");
        WriteStr(OutputText, "pending");   // the close must write it out, and fails
        // Set after the text has gone into the buffer, so that the failure is still waiting when
        // the stop closes the output. The limit's message and code 255 must win over the write
        // error.
        TestFailNextWrite(DosWriteFault);
        LoadLinesConventional();
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.stop.console, "File too large. 1 lines max.\r\n");
}

TEST_F(LoadersTest, MemoryIsTestedBeforeTheLineLimit) {
    Put("IN.TXT", DosLines({"a", "b"}));
    ChildRun r = RunInChild([] {
        // Block 0 and "a" use 32768 + 2 bytes and leave 1. The second line therefore breaks both
        // rules at once, too little memory and a limit of 1, and code 203 shows which is tested
        // first.
        StartConventional(32768 + 2 + 1);
        MaxLines = 1;
        OpenStreams("IN.TXT", "OUT.TXT");
        LoadLinesConventional();
    });
    EXPECT_EQ(r.code, 203);
    EXPECT_EQ(r.stop.console, "File too large: Out of memory. (1)\r\n" + TsrLine);
}

TEST_F(LoadersTest, ReadFailureStopsWithItsCode) {
    struct Case { std::uint16_t code; const char* input; const char* shown; };
    const Case cases[] = {
        {DosReadFault, "IN.TXT", "IN.TXT"},
        {DosAccessDenied, "IN.TXT", "IN.TXT"},
        {DosInvalidHandle, "", "stdio"},
    };
    for (bool xms : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + (xms ? " XMS" : ""));
            Put("IN.TXT", DosLines({"a", "b"}));
            ChildRun r = RunInChild([&] {
                if (xms)
                    StartXmsArena(256u << 10);
                else
                    StartConventional(1u << 20);
                OpenStreams(c.input, "OUT.TXT");
                // Set once the streams are open, so that the failure waits for the loader's own
                // read. The exit code is then the DOS error itself, and an empty input name is
                // shown as stdio.
                TestFailNextRead(c.code);
                Load();
                NoteCounts();
            });
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.stop.console, "Cannot read input file " + std::string(c.shown) + " " +
                                     std::to_string(c.code) + "\r\n");
            EXPECT_EQ(r.notes, "");
            EXPECT_EQ(Get("OUT.TXT"), "");
            EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
        }
    }
}

TEST_F(LoadersTest, ReadFailureLeavesAnInputThatIsTheOutputAlone) {
    const std::string data = DosLines({"b", "a"});
    Put("IN.TXT", data);
    ChildRun r = RunInChild([] {
        StartConventional(1u << 20);
        // With false the output is not created at opening. Creating it here would empty the input
        // before it had been read.
        OpenStreams("IN.TXT", "IN.TXT", false);
        TestFailNextRead(DosReadFault);
        LoadLinesConventional();
    });
    EXPECT_EQ(r.code, DosReadFault);
    EXPECT_EQ(Get("IN.TXT"), data);
}

TEST_F(LoadersTest, BreakWhileLoadingFreesTheBlock) {
    Put("IN.TXT", DosLines({"a", "b"}));
    ChildRun r = RunInChild([] {
        StartXmsArena(256u << 10);
        DosSetCtrlCHandler([] { StopProgram(255); });
        OpenStreams("IN.TXT", "OUT.TXT");
        // The break is already pending when loading starts, so the handler stops the program from
        // inside the loader, with the XMS block still held.
        TestNoteBreak();
        LoadLinesXms();
        NoteCounts();
    });
    EXPECT_EQ(r.code, 255);
    EXPECT_NE(r.stop.console.find("^C"), std::string::npos);
    EXPECT_EQ(r.notes, "");
    ASSERT_TRUE(r.stop.ran);
    EXPECT_EQ(r.stop.xmsHandlesInUse, 0u);
}

TEST_F(LoadersTest, WarnLostInput) {
    struct Case { const char* what; std::string data; std::string want; };
    const std::string warn = "Warning: lines longer than 255 characters were cut: ";
    const std::string unix = "Lines end at CR: convert Unix text (LF alone) to CR LF first.\r\n";
    const std::string ctrlZ = "Warning: input ended at ^Z, the text after it was not read.\r\n";
    // The warnings come in a fixed order: ^Z, cut lines, LF hint. The cut warning counts lines, so
    // 256 and 1000 characters make 2. A ^Z followed only by more ^Z is padding and stays silent.
    // An LF past the cut still brings the hint: in "all three" it is character 301 of a line that
    // keeps 255.
    const Case cases[] = {
        {"nothing cut", DosLines({Chars('a', 255), "b"}), ""},
        {"bare LF alone gives the hint", "a\nb\r\n", unix},
        {"LF line ends only", "pear\nApple\n", unix},
        {"two cut lines", DosLines({Chars('a', 256), "b", Chars('c', 1000)}), warn + "2\r\n"},
        {"cut by LF-only text", std::string(300, 'u') + "\n" + "v\n", warn + "1\r\n" + unix},
        {"^Z as the end mark", DosLines({"a"}) + "\x1a", ""},
        {"text after a ^Z", DosLines({"a"}) + "\x1a" + DosLines({"b"}), ctrlZ},
        {"^Z padding", DosLines({"a"}) + std::string(127, '\x1a'), ""},
        {"text after ^Z padding", DosLines({"a"}) + std::string(127, '\x1a') + "b", ctrlZ},
        {"all three", Chars('a', 300) + "\nb\x1a" "c", ctrlZ + warn + "1\r\n" + unix},
        {"text after a ^Z in a cut line", Chars('a', 300) + "\x1a" "b", ctrlZ + warn + "1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put("IN.TXT", c.data);
        StartConventional(1u << 20);
        OpenStreams("IN.TXT", "OUT.TXT");
        LoadLinesConventional();
        CloseFile(InputText);
        CloseFile(OutputText);
        WarnLostInput();
        EXPECT_EQ(CapturedConsole(), c.want);
        ExitHandlerChain = nullptr;
    }
}

// The count of lines read is a signed 32-bit number, also past its largest value
// (empty lines dropped under /W do not stop at the line limit).
TEST_F(LoadersTest, LinesReadPassesItsLargestValueWithoutFault) {
    for (bool xms : {false, true}) {
        SCOPED_TRACE(xms ? "XMS" : "conventional");
        Put("IN.TXT", DosLines({"", "a", ""}));
        if (xms)
            StartXmsArena(256u << 10);
        else
            StartConventional(1u << 20);
        TrimWhitespace = true;
        OpenStreams("IN.TXT", "OUT.TXT");
        // The loader adds to the value it finds. Three lines are read, two of them dropped by /W,
        // so the count goes to INT32_MAX, wraps to INT32_MIN and ends at INT32_MIN + 1.
        LinesRead = INT32_MAX - 1;
        Load();
        EXPECT_EQ(LinesRead, INT32_MIN + 1);
        EXPECT_EQ(StoredLines(), std::vector<std::string>{"a"});
        CloseFile(InputText);
        CloseFile(OutputText);
        ExitHandlerChain = nullptr;
    }
}
