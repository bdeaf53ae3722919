// tests/sort/SortSupport.cpp - the line index filled in either storage mode, read
// back, and an independent model of the quicksort.
#include "SortSupport.hpp"
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include "TestSupport.hpp"
#include "driver/Stop.hpp"
#include "driver/Options.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/Memory.hpp"
#include "platform/Xms.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {
// Gives the input number behind each ref. IndexOrder looks refs up here because equal lines have
// equal texts but different refs.
std::map<std::uint32_t, int> RefToInput;
}

void SetKeyOptions(std::int32_t column, bool ignoreCase) {
    SortColumn = column;
    IgnoreCase = ignoreCase;
    // Column 1 with case kept uses the stored text itself as the key; either option alone turns
    // the transform on.
    KeyTransform = column > 1 || ignoreCase;
}

void ReleaseStore() {
    if (XmsHandle != 0) XmsFree(XmsHandle);
    XmsHandle = 0;
    ArenaSize = 0;
    ArenaNext = 0;
}

void StoreLines(const std::vector<std::string>& lines, bool xms) {
    ReleaseStore();
    TestResetHeap();
    ClearBlockTable();
    RefToInput.clear();
    std::uint8_t* arena = nullptr;
    if (xms) {
        // Starts at 2 because the first image goes to offset 2, which keeps 0 from being a ref.
        // Each image is a length byte plus text, rounded up to even: 3 characters take 4 bytes, 4
        // take 6.
        std::uint32_t bytes = 2;
        for (const std::string& s : lines) bytes += (std::min<std::size_t>(s.size(), 255) + 2) & ~1u;
        std::uint16_t kb = static_cast<std::uint16_t>(bytes / 1024 + 2);
        TestXmsReset(kb);
        XmsDetect();
        std::uint16_t handle = 0;
        if (XmsAllocate(kb, handle) != 0 || handle == 0) return;
        XmsHandle = handle;
        ArenaSize = kb * 1024;
        ArenaNext = 2;
        std::uint32_t size = 0;
        arena = TestXmsBlockMemory(handle, size);
        std::memset(arena, 0xA5, size);   // fill bytes and unused space hold noise
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::int32_t block = static_cast<std::int32_t>(n / BlockSlots);
        // A block is taken when the first line that falls in it arrives, so it precedes that
        // line's string on the heap.
        if (BlockTable[block] == 0) BlockTable[block] = HeapAlloc(PointerBlockBytes);
        std::size_t len = std::min<std::size_t>(lines[n].size(), 255);
        LineRef ref;
        if (xms) {
            // In XMS mode a ref is the offset of the length byte within the block; in conventional
            // mode it is what HeapAlloc returned.
            ref = static_cast<LineRef>(ArenaNext);
            arena[ref] = static_cast<std::uint8_t>(len);
            std::memcpy(arena + ref + 1, lines[n].data(), len);
            ArenaNext += static_cast<std::int32_t>((len + 2) & ~1u);
        } else {
            ref = HeapAlloc(static_cast<std::uint32_t>(len + 1));
            std::uint8_t* p = HeapPointer(ref);
            p[0] = static_cast<std::uint8_t>(len);
            std::memcpy(p + 1, lines[n].data(), len);
        }
        SetEntry(EntryCell(static_cast<std::int32_t>(n)), ref);
        RefToInput[ref] = static_cast<int>(n);
    }
    // No lines gives -1, so the loops up to and including LineCount do not run.
    LineCount = static_cast<std::int32_t>(lines.size()) - 1;
}

std::vector<int> IndexOrder() {
    std::vector<int> order;
    for (std::int32_t n = 0; n <= LineCount; ++n) {
        auto it = RefToInput.find(GetEntry(EntryCell(n)));
        // A ref that StoreLines never handed out shows as -1 instead of ending the read.
        order.push_back(it == RefToInput.end() ? -1 : it->second);
    }
    return order;
}

std::vector<std::string> IndexTexts() {
    std::vector<std::string> texts;
    std::uint32_t size = 0;
    std::uint8_t* arena = XmsHandle ? TestXmsBlockMemory(XmsHandle, size) : nullptr;
    for (std::int32_t n = 0; n <= LineCount; ++n) {
        LineRef ref = GetEntry(EntryCell(n));
        const std::uint8_t* p = arena ? arena + ref : HeapPointer(ref);
        // The length comes from the first byte, so zero bytes inside a line survive.
        texts.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
    }
    return texts;
}

std::string ModelKey(const std::string& line, std::int32_t column, bool ignoreCase) {
    std::string key = line.substr(0, 255);
    // Column 3 of "abcd" gives "cd"; column 3 of "ab" gives an empty key, since 2 is not greater
    // than 2.
    if (column > 1) key = key.size() > static_cast<std::size_t>(column - 1) ? key.substr(column - 1) : "";
    if (ignoreCase)
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

static bool ModelLess(const std::string& a, const std::string& b) {
    std::size_t k = std::min(a.size(), b.size());
    for (std::size_t p = 0; p < k; ++p) {
        // Compared as unsigned, so bytes from 80h up sort after the ASCII letters.
        unsigned char x = static_cast<unsigned char>(a[p]), y = static_cast<unsigned char>(b[p]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

ModelResult ModelSort(const std::vector<std::string>& lines, std::int32_t column, bool ignoreCase) {
    ModelResult m;
    std::vector<std::string> keys;
    for (const std::string& s : lines) keys.push_back(ModelKey(s, column, ignoreCase));
    for (int n = 0; n < static_cast<int>(lines.size()); ++n) m.order.push_back(n);
    std::vector<int>& a = m.order;
    std::function<void(int, int, int)> sort = [&](int L, int R, int depth) {
        ++m.calls;
        m.callList.push_back({depth, L, R});
        m.maxDepth = std::max(m.maxDepth, depth);
        // The pivot is a copy of the key, since the exchanges below may move the middle line
        // elsewhere.
        const std::string pivot = keys[a[(L + R) / 2]];
        int i = L, j = R;
        do {
            while (ModelLess(keys[a[i]], pivot)) ++i;
            while (ModelLess(pivot, keys[a[j]])) --j;
            if (i <= j) std::swap(a[i++], a[j--]);
        } while (i <= j);
        // The left range goes first; callList depends on this order.
        if (L < j) sort(L, j, depth + 1);
        if (i < R) sort(i, R, depth + 1);
    };
    if (!a.empty()) sort(0, static_cast<int>(a.size()) - 1, 1);
    return m;
}

// Each call over k..n-1 exchanges its first line with its middle one, the smallest,
// and recurses on k+1..n-1; undoing those exchanges from the sorted order gives the input.
std::vector<std::string> WorstCaseLines(int n) {
    std::vector<int> v(n);
    for (int k = 0; k < n; ++k) v[k] = k;
    // For n = 3 the only real exchange is at k = 0, giving 1, 0, 2. The sort then picks 0 as
    // pivot, puts it first and recurses on the other two.
    for (int k = n - 2; k >= 0; --k) std::swap(v[k], v[(k + n - 1) / 2]);
    std::vector<std::string> lines;
    char text[16];
    for (int k : v) {
        // Zero padding makes text order equal number order up to 999999.
        std::snprintf(text, sizeof text, "line %06d", k);
        lines.push_back(text);
    }
    return lines;
}

std::vector<std::string> RandomLines(std::mt19937& rng, int n, int maxLen) {
    static const char Alphabet[] = "aAbBzZ [_`{~\x80\xe9\xff\t09";
    const int letters = sizeof Alphabet - 1;
    std::vector<std::string> lines;
    for (int k = 0; k < n; ++k) {
        // Plain remainders of the generator's output keep the lines the same for a given seed with
        // any standard library.
        int len = static_cast<int>(rng() % (maxLen + 1));
        std::string s;
        for (int c = 0; c < len; ++c) s.push_back(Alphabet[rng() % letters]);
        lines.push_back(s);
    }
    return lines;
}

namespace {
ExitHandler KeptByRelease;
}

// What the store's exit handler does; StoreLines took the block without joining it.
static void ReleaseAtExit() {
    // Puts the earlier handler back first, so the chain goes on from there once the block is
    // freed.
    ExitHandlerChain = KeptByRelease;
    if (XmsHandle != 0) XmsFree(XmsHandle);
}

ChildRun RunInChild(const std::function<void()>& body) {
    ChildSetup setup;
    setup.probe = true;
    return RunForked([&] {
        TestCrtCaptureOutput(true);
        // Joined before body runs, so handlers that body adds come ahead of it in the chain.
        JoinExitChain(ReleaseAtExit, KeptByRelease);
        body();
    }, setup);
}
