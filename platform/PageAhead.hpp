// platform/PageAhead.hpp - the fresh pages of a region that is written from its start
// up (the heap, an XMS block) made ready a little ahead of the writer, on a helper
// thread (in the one-thread build by the writer itself, a window in one call), so that
// loading does not stop at the first touch of every page.
#pragma once
#include <cstdint>

constexpr int PageRegionsMax = 4;

// A region the stand-ins have mapped; -1: none. The writer reports how far it has
// written; the helper populates the next window beyond that, never changing a byte.
int PageAheadOpen(std::uint8_t* base, std::uint64_t size);
void PageAheadClose(int region);       // before the region is unmapped
void PageAheadAsk(int region, std::uint64_t end);

namespace PageAheadState {
struct Mark {
    std::uint64_t Written;             // the highest end reported
    std::uint64_t Asked;               // populated or asked for up to here
};
extern Mark Marks[PageRegionsMax];
constexpr std::uint64_t Low = 256 * 1024;   // ask again when the writer is this close
}

// The writer of the region has written up to end.
inline void PageAheadAt(int region, std::uint64_t end) {
    if (region < 0) return;
    PageAheadState::Mark& m = PageAheadState::Marks[region];
    if (end > m.Written) m.Written = end;
    if (end + PageAheadState::Low > m.Asked) PageAheadAsk(region, end);
}

// Loading is over: the helper stops, and the pages it populated past what was written
// are given back, so that the run holds no page it has not used.
void EndPageAhead();

#ifdef VURN_TEST_HOOKS
void TestPageAheadOnWriter(bool on);   // the writer populates, as in the one-thread build
#endif
