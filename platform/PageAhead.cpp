// platform/PageAhead.cpp - a helper thread (or, in the one-thread build and where no
// thread can be had, the writer itself) that has the host populate the pages just
// ahead of a region's writer (their zero bytes stay), and the give-back of what it
// populated past the written end once loading is over.
#include "platform/PageAhead.hpp"

#include <atomic>
#include <thread>

#include "platform/HelperThread.hpp"
#include "platform/HostMemory.hpp"
#include "platform/HostThreads.hpp"

namespace PageAheadState {
Mark Marks[PageRegionsMax];
}

namespace {
using PageAheadState::Marks;
constexpr std::uint64_t Window = 1024 * 1024;   // populated ahead of the writer
constexpr std::uint64_t Step = 64 * 1024;       // a window is populated in such steps
// Below this much written the kernel's faults cost less than a thread's start: a
// small input runs no helper and populates nothing.
constexpr std::uint64_t FirstAsk = 1024 * 1024;
constexpr std::uint64_t PageBytes = 4096;
constexpr std::size_t HelperStackBytes = 256 * 1024;   // it calls the host, nothing deep

struct Region {
    std::atomic<std::uint8_t*> Base;    // null: closed
    std::uint64_t Size;
    std::atomic<std::uint64_t> Target;  // the helper populates up to here
    std::atomic<std::uint64_t> Done;    // and has up to here
};
Region Regions[PageRegionsMax];
std::atomic<int> Busy{-1};              // the region the helper is in
std::atomic<std::int32_t> Generation;   // raised at every request
std::atomic<bool> Quit;
HelperThread Helper;
bool HelperOn;                          // the helper runs (a stop may end the process any time)
std::uint64_t Owner;                    // the process the helper runs in
std::atomic<bool> Unsupported;          // the host populates nothing: ask no more
// The one-thread build runs no helper of any kind, and where the host gives no thread
// there is none: the writer populates the window itself, in one call instead of a
// fault a page.
bool OnWriter = VURN_SORT_THREADS == 1;
}

static std::uint64_t PageUp(std::uint64_t n) { return (n + PageBytes - 1) & ~(PageBytes - 1); }

// A forked child has no helper, whatever the parent's state says.
static void TakeOverAfterFork() {
    if (HelperOn && Owner != HostProcessId()) {
        HelperOn = false;
        Busy.store(-1);
    }
}

static void PopulateRegion(int k) {
    Region& r = Regions[k];
    for (;;) {
        Busy.store(k);
        std::uint8_t* base = r.Base.load();
        std::uint64_t done = r.Done.load(), target = r.Target.load();
        if (!base || done >= target || Quit.load()) break;
        std::uint64_t to = target - done > Step ? done + Step : target;
        std::uint64_t reached;
        if (!HostPopulate(base, done, to, reached)) {
            Unsupported.store(true);
            r.Done.store(target);
            break;
        }
        r.Done.store(reached);
        if (reached < to) break;   // not writable yet: asked again as the writer comes
    }
    Busy.store(-1);
}

static void HelperLoop(void*) {
    for (;;) {
        std::int32_t g = Generation.load();
        for (int k = 0; k < PageRegionsMax; ++k) PopulateRegion(k);
        if (Quit.load()) return;
        AwaitChange(Generation, g);
    }
}

int PageAheadOpen(std::uint8_t* base, std::uint64_t size) {
    for (int k = 0; k < PageRegionsMax; ++k) {
        Region& r = Regions[k];
        if (r.Base.load()) continue;
        r.Size = size;
        r.Target.store(0);
        r.Done.store(0);
        Marks[k] = {};
        r.Base.store(base);
        return k;
    }
    return -1;
}

void PageAheadClose(int region) {
    if (region < 0) return;
    TakeOverAfterFork();
    Regions[region].Base.store(nullptr);
    while (Busy.load() == region) std::this_thread::yield();
}

void PageAheadAsk(int region, std::uint64_t end) {
    PageAheadState::Mark& m = Marks[region];
    Region& r = Regions[region];
    if (m.Asked == 0 || m.Asked == FirstAsk) {
        // A region this small is never populated ahead; a larger one from when the
        // writer comes close to FirstAsk, or once the helper runs for another region
        // anyway, and not again where it has written already.
        if (r.Size <= FirstAsk) {
            m.Asked = r.Size;
            return;
        }
        if (end + PageAheadState::Low <= FirstAsk && !HelperOn) {
            m.Asked = FirstAsk;
            return;
        }
        if (r.Done.load() == 0) r.Done.store(end & ~(PageBytes - 1));
    }
    std::uint64_t to = PageUp(end + Window);
    if (to > r.Size) to = r.Size;
    if (to <= m.Asked) {
        m.Asked = r.Size;          // the region's end: nothing more to ask for
        return;
    }
    m.Asked = to;
    if (Unsupported.load()) return;
    TakeOverAfterFork();
    if (!OnWriter && !HelperOn) {
        Quit.store(false);
        Owner = HostProcessId();
        HelperOn = StartHelperThread(Helper, "vurn pages", HelperLoop, nullptr, HelperStackBytes);
        if (!HelperOn) OnWriter = true;
        // The regions still below FirstAsk ask at their writer's next report.
        for (int k = 0; HelperOn && k < PageRegionsMax; ++k)
            if (k != region && Marks[k].Asked == FirstAsk && Regions[k].Base.load()) Marks[k].Asked = 0;
    }
    if (OnWriter) {
        std::uint8_t* base = r.Base.load();
        std::uint64_t done = r.Done.load();
        if (!base || done >= to) return;
        std::uint64_t reached;
        if (!HostPopulate(base, done, to, reached)) {
            Unsupported.store(true);
            return;
        }
        r.Done.store(reached);
        return;
    }
    r.Target.store(to);
    Generation.fetch_add(1);
    WakeAll(Generation);
}

void EndPageAhead() {
    TakeOverAfterFork();
    if (HelperOn) {
        Quit.store(true);
        Generation.fetch_add(1);
        WakeAll(Generation);
        JoinHelperThread(Helper);
        HelperOn = false;
    }
    for (int k = 0; k < PageRegionsMax; ++k) {
        Region& r = Regions[k];
        std::uint8_t* base = r.Base.load();
        std::uint64_t from = PageUp(Marks[k].Written);
        std::uint64_t done = r.Done.load();
        if (base && done > from) HostDiscard(base, from, done);
        r.Target.store(from);
        r.Done.store(from);
        Marks[k].Asked = r.Size;   // no more asking in this run's region
    }
}

#ifdef VURN_TEST_HOOKS
void TestPageAheadOnWriter(bool on) { OnWriter = on; }
#endif
