// sort/SortThreads.hpp - the threads of a sort: the pool of helpers that take parts of
// the recursion, and what thread 0 alone does for them all: it takes every stop (a
// break, the stack guard, a failed fetch) once the helpers are halted, and it keeps
// the depth figures and draws the marks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "platform/CountedString.hpp"
#include "platform/Memory.hpp"

// The native stack of each thread of a sort, the caller's included (it sorts on a
// stack of its own): deep enough for the stack guard's depth.
extern const std::size_t SortStackBytes;

// A thread's key buffers: in the fixed area, since the arena's images are moved into
// them, with their conventional addresses.
struct KeyBuffers {
    CountedString* Pivot;
    CountedString* Left;
    CountedString* Right;
    ConvAddress PivotAt, LeftAt, RightAt;
};

// A thread of the sort; thread 0 is the caller's.
struct alignas(64) SortWorker {
    KeyBuffers Keys;
    std::atomic<std::int32_t> Depth;   // of its innermost active call, for the marks
    unsigned Entries;
    int Nesting;
};

// A part of the sort that another thread may take: at depth 0 the heads of lines L..R
// to fill, else the range L..R to sort at that depth, with what its heads tell.
struct SortTask {
    std::int32_t L, R, Depth;
    std::uint32_t Offset;              // of the range's heads into the keys
    std::uint8_t State;                // what the range's heads tell
    bool Done;
    void* Results;                     // where a task of depth 0 or less puts what it finds
    std::uint8_t Owner = 0;            // the thread that offered it, which waits for it
};

// The threads a sort asks for: the setting, or every core, at most 1 + SortHelpersMax.
unsigned SortThreadCount();
// Starts up to threads - 1 helpers, which run the tasks offered through perform; a
// helper the host cannot start leaves the work to the others. Returns thread 0.
SortWorker& StartSortThreads(unsigned threads, void (*perform)(SortTask&, SortWorker&));
unsigned RunningThreads();         // thread 0 included
bool SortThreaded();               // more than thread 0 runs
void EndSortThreads();             // once the outermost call has returned

// A task for any thread; false when the queue is full (the caller runs it).
bool OfferTask(SortTask& t);
// Back from the left part: the offered task t runs here unless a thread took it;
// then this thread waits for it, taking on other queued tasks meanwhile.
void FinishTask(SortTask& t, SortWorker& w, std::int32_t depth);

// The steps of a call that depend on its thread: the break check; the depth, the stack
// guard and the marks on entry; the marks on return.
void CheckBreak(SortWorker& w);
void EnterCall(SortWorker& w, std::int32_t L, std::int32_t R, std::int32_t depth);
void LeaveCall(SortWorker& w, std::int32_t depth);
// A failed fetch on any thread: the run stops, as sorting on what the buffer held
// before would give a wrong order.
[[noreturn]] void FetchStop(std::uint16_t status, std::uint32_t offset);

#ifdef VURN_TEST_HOOKS
void TestSortReset();              // depth counters and records back to zero
std::int32_t TestSortMaxDepth();   // deepest call since the reset (true depth, from 1)
void TestSortThreads(unsigned n);  // threads of the next sorts; 0: every core
void TestSortOnHelperTask(void (*hook)());   // run by a helper as it takes each task
#endif
