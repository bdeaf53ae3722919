// tests/fuzz/loaders.cpp - any bytes as input text through the loader of either storage
// mode, on machines small enough that every memory limit is within reach, against a
// reading of the text rules and the memory rules of its own.
// Holds: the storage mode chosen as the start-up rule says; every stored line at most
// 255 bytes, free of CR, equal to the model's line; the line and read counts, the cut
// and bare-LF facts; the heap and arena use to the byte; the out-of-memory and
// line-limit stops exactly at their thresholds, with their lines and exit codes.
//
// Input: four bytes of machine and options, then the text. The heap and the arena
// are set from the text itself: just around what its first k stored lines need, so
// that the tests against each threshold meet it to the byte.
//   byte 0: bit 0 /W, bit 1 /X-, bits 2 and 6 a prefix of 8190 lines (reaches the
//           second pointer block), bits 3-5 the line limit (0-6 lines past the
//           prefix; 7: none), bit 7: the heap for the lines (else for the blocks only)
//   byte 1: k, the stored line (past the prefix) whose need sets the heap and arena
//   byte 2: bits 0-2 the heap's offset from that need (-3 to +4), bits 3-5 the
//           arena's, bit 6: the arena cut to its need (else the whole block)
//   byte 3: bits 0-1 extended memory in KB (0: no driver; 64 more with the prefix)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include "FuzzSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {

constexpr std::int64_t Block = 32768;
constexpr int PrefixLines = 8190;
const char* const TsrLine = "Unloading TSRs may recover enough memory for you to sort this file.\r\n";

struct Setup {
    bool trim, noXms, prefix;
    std::int32_t maxLines;
    std::uint32_t heap, xmsKB;
    std::int64_t arenaSize;            // bytes; below the block's when cut
};

// The text as the run time's line reads take it.
struct Text {
    std::vector<std::string> lines;    // as read, at most 255 characters each
    std::uint32_t cut = 0;             // lines longer than 255 characters
    bool bareLineFeed = false;
};

Text ReadText(const std::string& t) {
    Text r;
    std::size_t p = 0;
    while (p < t.size() && t[p] != '\x1a') {
        std::size_t start = p;
        while (p < t.size() && t[p] != '\r' && t[p] != '\x1a') {
            if (t[p] == '\n') r.bareLineFeed = true;
            ++p;
        }
        std::size_t length = p - start;
        std::string line = t.substr(start, length < 255 ? length : 255);
        if (p < t.size() && t[p] == '\r') {
            ++p;
            if (p < t.size() && t[p] == '\n') ++p;
        }
        if (length > 255) ++r.cut;
        r.lines.push_back(line);
    }
    return r;
}

std::string Trim(const std::string& s) {
    auto blank = [](char c) { return c == 9 || c == 10 || c == 13 || c == 32; };
    std::size_t e = s.size(), b = 0;
    while (e > 0 && blank(s[e - 1])) --e;
    while (b < e && blank(s[b])) ++b;
    return s.substr(b, e - b);
}

// What storing lines 0 to k (as read, after /W's drops) takes with memory to spare:
// heap in conventional mode, heap for the blocks and arena bytes in XMS mode.
struct Need {
    std::int64_t convHeap = 0, blockHeap = 0, arena = 0;
};
Need NeedThrough(const Text& text, bool trim, std::size_t k) {
    Need need;
    std::size_t count = 0;
    for (const std::string& line : text.lines) {
        std::int64_t n = static_cast<std::int64_t>(line.size());
        if (n == 0 && trim) continue;
        if (count % 8192 == 0) {
            need.convHeap += Block;
            need.blockHeap += Block;
        }
        need.convHeap += n + 1;
        need.arena += (n + 2) & ~1;
        if (count++ == k) break;
    }
    return need;
}

// What loading must leave: the stored lines, the counts, the memory used, and the stop.
struct Outcome {
    bool xms = false;
    std::vector<std::string> stored;
    std::vector<std::int64_t> reserved;    // heap block or arena image size of each line
    std::int32_t read = 0;
    std::int64_t heapUsed = 0, arenaUsed = 0;
    int code = -1;                          // -1: loading returned
    std::string screen;
};

Outcome Load(const Setup& s, const Text& text) {
    Outcome o;
    const std::int64_t arenaSize = s.arenaSize;
    o.xms = s.xmsKB > 0 && !s.noXms && static_cast<std::int64_t>(s.heap) - Block < s.xmsKB * 1024;
    auto stop = [&](int code, const std::string& screen) {
        o.code = code;
        o.screen = screen;
    };
    for (const std::string& line : text.lines) {
        ++o.read;
        const std::int64_t n = static_cast<std::int64_t>(line.size());
        if (n == 0 && s.trim) continue;
        const std::int64_t count = static_cast<std::int64_t>(o.stored.size());
        const bool newBlock = count % 8192 == 0;
        if (!o.xms) {
            std::int64_t free = s.heap - o.heapUsed;
            auto oom = [&] { return "File too large: Out of memory. (" + std::to_string(free) + ")\r\n" + TsrLine; };
            if (free < n + 1) return stop(203, oom()), o;
            if (count == s.maxLines) return stop(255, "File too large. " + std::to_string(s.maxLines) + " lines max.\r\n"), o;
            if (newBlock) {
                if (free < Block + 1) return stop(203, oom()), o;
                o.heapUsed += Block;
            }
            if (s.heap - o.heapUsed < n + 1) return stop(203, oom()), o;
            o.heapUsed += n + 1;
            o.reserved.push_back(n + 1);
        } else {
            std::int64_t free = arenaSize - 2 - o.arenaUsed;
            if (free < n + 2)
                return stop(203, "File too large(1): Out of memory. (" + std::to_string(free) + ")\r\n" + TsrLine), o;
            if (count == s.maxLines) return stop(255, "File too large. " + std::to_string(s.maxLines) + " lines max.\r\n"), o;
            if (newBlock) {
                std::int64_t heap = s.heap - o.heapUsed;
                if (heap < Block + 2)
                    return stop(203, "File too large(2): Out of memory.(" + std::to_string(heap) + ")\r\n" + TsrLine), o;
                o.heapUsed += Block;
            }
            o.arenaUsed += (n + 2) & ~1;
            o.reserved.push_back((n + 2) & ~1);
        }
        o.stored.push_back(s.trim ? Trim(line) : line);
    }
    return o;
}

// The stored line n as the index leads to it, with its reference.
std::string StoredLine(std::int32_t n, LineRef& ref) {
    ref = GetEntry(EntryCell(n));
    const std::uint8_t* p;
    if (XmsHandle == 0) {
        p = HeapPointer(ref);
    } else {
        std::uint32_t size = 0;
        p = TestXmsBlockMemory(XmsHandle, size) + ref;
    }
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

std::string Described(const Setup& s) {
    char text[160];
    std::snprintf(text, sizeof text, "heap %u, XMS %u KB (arena %lld)%s%s%s, line limit %d", s.heap, s.xmsKB,
                  static_cast<long long>(s.arenaSize),
                  s.trim ? ", /W" : "", s.noXms ? ", /X-" : "", s.prefix ? ", 8190-line prefix" : "", s.maxLines);
    return text;
}

void CheckStored(const Outcome& want, std::int32_t count, const Setup& s) {
    LineRef last = 0;
    for (std::int32_t n = 0; n < count; ++n) {
        LineRef ref;
        std::string got = StoredLine(n, ref);
        auto at = [&] { return "line " + std::to_string(n) + " (" + Described(s) + ")"; };
        EXPECT_FUZZ(got.find('\r') == std::string::npos, "a CR stored in " + at());
        EXPECT_FUZZ(got == want.stored[n], "stored " + Shown(got) + " for " + Shown(want.stored[n]) + " at " + at());
        if (XmsHandle != 0) {
            // Images lie one after the other from offset 2, each in its own reservation.
            std::int64_t expected = n == 0 ? 2 : static_cast<std::int64_t>(last) + want.reserved[n - 1];
            EXPECT_FUZZ(ref == expected, "image offset " + std::to_string(ref) + " for " + std::to_string(expected) +
                                             " at " + at());
            EXPECT_FUZZ(ref % 2 == 0 && ref + ((got.size() + 2) & ~1u) <= static_cast<std::uint32_t>(ArenaSize),
                        "image outside the arena at " + at());
        }
        last = ref;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static ScratchDir dir("fuzz-loaders");   // the input file's folder for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Setup s{};
    s.trim = data[0] & 1;
    s.noXms = data[0] & 2;
    s.prefix = (data[0] & 0x44) == 0x44;   // a slow input: one in four
    int limit = (data[0] >> 3) & 7;
    s.maxLines = limit == 7 ? LineLimit : (s.prefix ? PrefixLines : 0) + limit;
    s.xmsKB = data[3] & 3;
    if (s.xmsKB != 0 && s.prefix) s.xmsKB += 64;
    std::string text;
    if (s.prefix)
        for (int k = 0; k < PrefixLines; ++k) text += "a\r\n";
    text.append(reinterpret_cast<const char*>(data) + 4, size - 4);
    const Text model = ReadText(text);
    const Need need = NeedThrough(model, s.trim, (s.prefix ? PrefixLines : 0) + data[1]);
    const int heapOffset = (data[2] & 7) - 3, arenaOffset = ((data[2] >> 3) & 7) - 3;
    const std::int64_t heap = (data[0] & 0x80 ? need.convHeap : need.blockHeap + 2) + heapOffset;
    s.heap = static_cast<std::uint32_t>(heap < 16 ? 16 : heap);
    s.arenaSize = s.xmsKB * 1024;
    if ((data[2] & 0x40) && 2 + need.arena + arenaOffset < s.arenaSize) s.arenaSize = 2 + need.arena + arenaOffset;
    const Outcome want = Load(s, model);

    if (FILE* f = std::fopen("IN.TXT", "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    } else {
        Broken("cannot write the input file");
    }
    FreshStandIns();
    TestSetHeapSize(s.heap);
    TestXmsReset(s.xmsKB);
    XmsDetect();
    CaptureScreenStreams();   // standard output: the out-of-memory lines go there
    ClearBlockTable();
    TrimWhitespace = s.trim;
    XmsAllowed = !s.noXms;
    InputName = Cs("IN.TXT");
    OutputName = Cs("");
    AssignFile(InputText, InputName);
    SetTextBuf(InputText, TextBuffer, TextBufferSize);
    ResetFile(InputText);
    EXPECT_FUZZ(IoResult() == 0, "the input file did not open");

    int code = -1;
    bool xms = false;
    bool returned = RunToStop([&] {
        ArenaSetup();
        xms = XmsHandle != 0;
        if (xms) ArenaSize = static_cast<std::int32_t>(s.arenaSize);
        MaxLines = s.maxLines;
        LineCount = 0;
        LinesRead = 0;
        if (XmsHandle != 0) LoadLinesXms();
        else LoadLinesConventional();
    }, code);

    const std::string setup = Described(s);
    EXPECT_FUZZ(xms == want.xms, std::string("storage mode ") + (xms ? "XMS" : "conventional") + " on " + setup);
    EXPECT_FUZZ(returned == (want.code < 0), std::string("a stop ") + (returned ? "missed" : "taken") + " after " +
                                                 std::to_string(LineCount) + " lines on " + setup + ": " +
                                                 Shown(CapturedConsole()));
    if (!returned) {
        EXPECT_FUZZ(code == want.code, "stop code " + std::to_string(code) + " for " + std::to_string(want.code) +
                                           " on " + setup);
        EXPECT_FUZZ(CapturedConsole() == want.screen, "stop lines " + Difference(CapturedConsole(), want.screen) +
                                                         " on " + setup);
    }
    EXPECT_FUZZ(LineCount == static_cast<std::int32_t>(want.stored.size()),
                "stored " + std::to_string(LineCount) + " lines for " + std::to_string(want.stored.size()) + " on " + setup);
    EXPECT_FUZZ(LinesRead == want.read, "read " + std::to_string(LinesRead) + " lines for " +
                                            std::to_string(want.read) + " on " + setup);
    EXPECT_FUZZ(LinesCut() == (returned ? model.cut : LinesCut()), "cut-line count on " + setup);
    EXPECT_FUZZ(!returned || BareLineFeedSeen() == model.bareLineFeed, "bare line feed fact on " + setup);
    EXPECT_FUZZ(HeapFreeBytes() == static_cast<std::int64_t>(s.heap) - want.heapUsed,
                "free heap " + std::to_string(HeapFreeBytes()) + " for " +
                    std::to_string(static_cast<std::int64_t>(s.heap) - want.heapUsed) + " on " + setup);
    // After a stop the exit handler has freed the arena: only the counts are left.
    if (returned || XmsHandle == 0) CheckStored(want, LineCount, s);
    if (returned && XmsHandle != 0) {
        EXPECT_FUZZ(ArenaNext == 2 + want.arenaUsed, "arena use " + std::to_string(ArenaNext) + " on " + setup);
        // A block's slots not filled yet read as offset 0.
        for (std::int32_t n = LineCount; n % BlockSlots != 0; ++n)
            EXPECT_FUZZ(GetEntry(EntryCell(n)) == 0, "slot " + std::to_string(n) + " not cleared on " + setup);
    }
    if (!returned) EXPECT_FUZZ(TestXmsHandlesInUse() == 0, "the stop left the XMS block allocated on " + setup);
    return 0;
}
