// tests/fuzz/sort.cpp - any list of lines under any key options through the quicksort
// in both storage modes, and the output walk after it, against the model of the
// exact quicksort that the sort suites use.
// Holds: the index a permutation of the input in key order, equal to the model's
// order entry for entry, byte-identical in every configuration (both storage modes,
// one thread and several);
// the debug trace naming the model's calls in order; the output the sorted lines
// (backwards for /D) with CR LF; the stack guard stopping the run through the stop
// path, with its line and code 255, exactly when the model's recursion is that deep,
// and no entry lost then.
//
// Input: two bytes of options, then the lines, separated by LF.
//   byte 0: bit 0 /I, bit 1 the display on (else /F), bit 2 /D, bits 3, 6 and 7: the
//           lines arranged so that each pivot is the smallest key (880 to 943 of them,
//           from byte 1, instead of the given lines), bit 4 the debug trace, bits 5
//           and 6 without 3 and 4: the given lines repeated to 8200, for several threads
//   byte 1: the sort column: 0-127 as it is, from 128 on one of the edge columns
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "FuzzSupport.hpp"
#include "SortSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "sort/Display.hpp"
#include "sort/SortRange.hpp"
#include "sort/SortThreads.hpp"
#include "store/LineStore.hpp"
#include "store/Output.hpp"
#include "store/XmsStore.hpp"

namespace {

// The emulated stack holds 910 calls above the sort's start; the 911th is refused.
constexpr int GuardDepth = 911;
constexpr std::int32_t EdgeColumns[] = {0, 1, 2, 255, 256, 257, 65535, 9, 8};

// One way to run the sort. Every configuration must give the same bytes. Several
// threads take part only from 8192 lines on (parts of 4096 lines go to other threads).
struct Config {
    bool xms;
    unsigned threads;
    const char* name;
};
constexpr Config Configs[] = {{false, 1, "conventional"}, {true, 1, "XMS"},
                              {false, 4, "conventional on 4 threads"}, {true, 3, "XMS on 3 threads"}};
constexpr std::size_t ThreadedLines = 8200;

struct Options {
    std::int32_t column;
    bool ignoreCase, display, descending, trace;
};

struct Result {
    bool stopped = false;
    int code = -1;
    std::string screen;
    std::vector<int> order;
    std::vector<std::string> texts;
    std::int32_t freeHeap = 0;         // what the trace shows as memory left
};

std::string TraceOf(const ModelResult& m, std::int32_t freeHeap) {
    std::string t;
    for (const ModelCall& c : m.callList) {
        if (c.depth >= GuardDepth) break;
        t += std::to_string(c.depth % 256) + "   L " + std::to_string(c.L) + ",   R " + std::to_string(c.R) +
             "   memleft " + std::to_string(freeHeap) + "   SP " + std::to_string(16384 - 1024 - 16 * c.depth) + "\r\n";
    }
    return t;
}

Result Sort(const std::vector<std::string>& lines, const Options& o, const Config& c) {
    Result r;
    FreshStandIns();
    TestSortReset();
    CaptureScreenStreams();
    OutputName = Cs("");
    StoreLines(lines, c.xms);
    TestSortThreads(c.threads);
    SetKeyOptions(o.column, o.ignoreCase);
    FastMode = !o.display;
    Descending = o.descending;
    DebugMode = o.trace;
    StepSpeed = 0;
    SortDepth = 0;
    r.stopped = !RunToStop([] {
        if (LineCount >= 0) SortRange(0, LineCount);
    }, r.code);
    r.order = IndexOrder();
    r.texts = IndexTexts();
    r.screen = CapturedConsole();
    r.freeHeap = HeapFreeBytes();
    if (!r.stopped) {
        TestCrtCaptureOutput(true);
        int code;
        bool wrote = RunToStop([] { WriteSortedLines(); }, code);
        EXPECT_FUZZ(wrote, "the output walk stopped with code " + std::to_string(code));
        r.screen += "|" + CapturedConsole();
    }
    ReleaseStore();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Options o{};
    o.ignoreCase = data[0] & 1;
    o.display = data[0] & 2;
    o.descending = data[0] & 4;
    o.trace = o.display && (data[0] & 16);
    o.column = data[1] < 128 ? data[1] : EdgeColumns[data[1] % (sizeof EdgeColumns / sizeof EdgeColumns[0])];
    std::vector<std::string> lines;
    const bool worst = (data[0] & 0xC8) == 0xC8;   // slow inputs: one in eight
    if (worst) {
        // Each line led by a code of its rank in three characters that are no letters,
        // so that the first key bytes decide every comparison: a deep sort stays quick.
        lines = WorstCaseLines(880 + data[1] % 64);
        for (std::string& line : lines) {
            int rank = std::stoi(line.substr(line.size() - 6));
            line = std::string{static_cast<char>('!' + rank / 1024), static_cast<char>('!' + rank / 32 % 32),
                               static_cast<char>('!' + rank % 32)} + line;
        }
        o.column = data[1] & 1;
    } else if (size > 2) {
        std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
        std::size_t p = 0;
        for (;;) {
            std::size_t q = text.find('\n', p);
            lines.push_back(text.substr(p, q == std::string::npos ? std::string::npos : q - p).substr(0, 255));
            if (q == std::string::npos) break;
            p = q + 1;
        }
    }
    // Enough lines for the threads: the given ones over and over, each led by one of
    // 61 characters that are no lower-case letters, so that most comparisons are
    // decided by the first key bytes and such an input stays quick.
    const bool threaded = !worst && (data[0] & 0x78) == 0x60 && !lines.empty();   // one in 16
    if (threaded) {
        const std::size_t given = lines.size();
        for (std::size_t k = 0; lines.size() < ThreadedLines; ++k) lines.push_back(lines[k % given]);
        for (std::size_t k = 0; k < lines.size(); ++k)
            lines[k] = (static_cast<char>('!' + k * 7 % 61) + lines[k]).substr(0, 255);
    }
    const ModelResult m = ModelSort(lines, o.column, o.ignoreCase);
    const bool deep = m.maxDepth >= GuardDepth;
    const std::string what = std::to_string(lines.size()) + " lines, column " + std::to_string(o.column) +
                             (o.ignoreCase ? ", /I" : "") + (o.descending ? ", /D" : "") + (o.display ? "" : ", /F");

    Result first;
    bool ran = false;
    for (const Config& c : Configs) {
        // Below 8192 lines every configuration sorts on one thread; above, the model
        // stands for the one-thread sort. A stop on one of several threads parks the
        // others for good: that is not run in this process.
        if ((c.threads > 1) != threaded || (threaded && deep)) continue;
        Result r = Sort(lines, o, c);
        auto at = [&] { return std::string(c.name) + ", " + what; };
        EXPECT_FUZZ(r.stopped == deep, std::string("stack guard ") + (r.stopped ? "taken" : "missed") + " at depth " +
                                           std::to_string(m.maxDepth) + ": " + at());
        std::vector<int> seen = r.order;
        std::sort(seen.begin(), seen.end());
        for (std::size_t k = 0; k < seen.size(); ++k)
            EXPECT_FUZZ(seen[k] == static_cast<int>(k), "the index is no permutation of the input: " + at());
        EXPECT_FUZZ(seen.size() == lines.size(), "lines lost: " + at());
        std::string screen = o.trace ? TraceOf(m, r.freeHeap) : "";
        if (r.stopped) {
            EXPECT_FUZZ(r.code == 255, "stack guard stop with code " + std::to_string(r.code) + ": " + at());
            screen += "Fatal error:  Stack space critically low \r\n";
        } else {
            EXPECT_FUZZ(r.order == m.order, "the order differs from the model's quicksort: " + at());
            for (std::size_t k = 1; k < r.texts.size(); ++k)
                EXPECT_FUZZ(!(ModelKey(r.texts[k], o.column, o.ignoreCase) < ModelKey(r.texts[k - 1], o.column, o.ignoreCase)),
                            "lines out of key order at " + std::to_string(k) + ": " + at());
            screen += "|";
            for (std::size_t k = 0; k < r.texts.size(); ++k)
                screen += r.texts[o.descending ? r.texts.size() - 1 - k : k] + "\r\n";
        }
        EXPECT_FUZZ(r.screen == screen, "the screen and output " + Difference(r.screen, screen) + ": " + at());
        // The trace's memory figure is the mode's own; the order and the output are not.
        if (!ran) first = r, ran = true;
        else EXPECT_FUZZ(r.order == first.order && r.texts == first.texts &&
                             (r.stopped || r.screen.substr(r.screen.find('|')) == first.screen.substr(first.screen.find('|'))),
                         std::string(c.name) + " differs from the first configuration: " + what);
    }
    return 0;
}
