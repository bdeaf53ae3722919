// platform/posix/HostThreads.cpp - POSIX code only, and no DOS rule: pthreads with every
// asynchronous signal blocked before they run, and a stack switched to on the calling
// thread (ucontext, told to the sanitizers, which follow a thread's stack).
#include "platform/HostThreads.hpp"

#include "platform/HelperThread.hpp"

#include <climits>
#include <cstring>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// The sanitizers, as g++ and clang++ tell of them.
#if defined(__SANITIZE_ADDRESS__)
#define VURN_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VURN_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VURN_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VURN_TSAN 1
#endif
#endif
#if defined(VURN_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(VURN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "a thread's name fits the handle");

namespace {
constexpr std::size_t PageBytes = 4096;
// The sanitizers' frames are larger, and their reports run on the thread's stack.
#if defined(VURN_ASAN) || defined(VURN_TSAN)
constexpr std::size_t StackScale = 4;
#else
constexpr std::size_t StackScale = 1;
#endif

// The switch to a stack of its own that runs now, and the context it returns to.
// Module state, not the caller's locals: getcontext returns twice.
struct StackSwitch {
    void (*Entry)(void*);
    void* Arg;
    bool Switched;             // the entry was started: the second return is its end
    ucontext_t Back;
    const void* BackBottom;    // the caller's stack, for the address sanitizer
    std::size_t BackSize;
    void* FakeStack;
    void* BackFiber;           // the caller's fiber and the entry's, for the thread sanitizer
    void* Fiber;
};
StackSwitch Switch;
}

static std::size_t StackSize(std::size_t bytes) { return (bytes * StackScale + PageBytes - 1) & ~(PageBytes - 1); }

static void* RunThread(void* p) {
    HelperThread& t = *static_cast<HelperThread*>(p);
    pthread_setname_np(pthread_self(), t.Name);
    t.Body(t.Arg);
    return nullptr;
}

bool HostStartThread(HelperThread& t, std::size_t stackBytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    std::size_t size = StackSize(stackBytes);
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    // The thread inherits the mask in force at its start: it never runs a moment with
    // a break or an ending signal open. The faults stay open: blocking them is no help.
    sigset_t all, kept;
    sigfillset(&all);
    const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
    for (int s : faults) sigdelset(&all, s);
    pthread_t id;
    int r = pthread_attr_setstacksize(&attr, size);
    if (r == 0) {
        pthread_sigmask(SIG_SETMASK, &all, &kept);
        r = pthread_create(&id, &attr, RunThread, &t);
        pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (r != 0) return false;
    t.Handle = 0;
    std::memcpy(&t.Handle, &id, sizeof id);
    return true;
}

void HostNameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

void HostJoinThread(std::uintptr_t handle) {
    pthread_t id;
    std::memcpy(&id, &handle, sizeof id);
    pthread_join(id, nullptr);
}

// The processors this process may run on (a CPU set or an affinity limits them), else
// every processor on line.
unsigned HostCoreCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::uint64_t HostProcessId() { return static_cast<std::uint64_t>(getpid()); }

// A futex on the word itself: the kernel looks at it under its own lock of it, so a
// wake after the look is not lost. Not the library's atomic wait: before it sleeps it
// spins with sched_yield, and on a loaded core each yield gives the processor away for
// whole time slices of the other tasks, in which no wake can reach the waiter; a walk
// that waits once a chunk then crawls. Here the waiter sleeps at once and its wake
// makes it runnable at once.
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t), "the word is the atomic");

void HostAwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old) {
    if (word.load(std::memory_order_acquire) != old) return;
    // An interrupted sleep or a word that no longer holds old comes back early: the
    // caller looks again.
    syscall(SYS_futex, const_cast<std::atomic<std::int32_t>*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

void HostWakeAll(std::atomic<std::int32_t>& word) {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---- a stack of its own ----------------------------------------------------------

// The switch is getcontext and setcontext, not swapcontext, which the address
// sanitizer warns about on the screen; it is told of each switch instead.
static void StackStart() {
    StackSwitch& s = Switch;
#if defined(VURN_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &s.BackBottom, &s.BackSize);
#endif
    s.Entry(s.Arg);
#if defined(VURN_ASAN)
    __sanitizer_start_switch_fiber(nullptr, s.BackBottom, s.BackSize);
#endif
#if defined(VURN_TSAN)
    __tsan_switch_to_fiber(s.BackFiber, 0);
#endif
    setcontext(&s.Back);   // nothing of this frame is left to unwind
}

bool HostRunOnStack(void (*entry)(void*), void* arg, std::size_t stackBytes) {
    std::size_t size = StackSize(stackBytes) + PageBytes;
    // Reserved, not backed: a page costs memory only once the recursion reaches it.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) return false;
    std::uint8_t* base = static_cast<std::uint8_t*>(p);
    mprotect(base, PageBytes, PROT_NONE);   // the guard below the stack
    ucontext_t ctx;
    if (getcontext(&ctx) != 0) {
        munmap(p, size);
        return false;
    }
    ctx.uc_stack.ss_sp = base + PageBytes;
    ctx.uc_stack.ss_size = size - PageBytes;
    ctx.uc_link = nullptr;
    makecontext(&ctx, StackStart, 0);
    Switch.Entry = entry;
    Switch.Arg = arg;
    Switch.Switched = false;
#if defined(VURN_TSAN)
    Switch.BackFiber = __tsan_get_current_fiber();
    Switch.Fiber = __tsan_create_fiber(0);
#endif
    getcontext(&Switch.Back);   // the entry comes back here
    if (!Switch.Switched) {
        Switch.Switched = true;
#if defined(VURN_TSAN)
        __tsan_switch_to_fiber(Switch.Fiber, 0);
#endif
#if defined(VURN_ASAN)
        __sanitizer_start_switch_fiber(&Switch.FakeStack, base + PageBytes, size - PageBytes);
#endif
        setcontext(&ctx);
    }
#if defined(VURN_ASAN)
    __sanitizer_finish_switch_fiber(Switch.FakeStack, nullptr, nullptr);
    // The entry's frames never returned: their poison must not outlive the stack.
    __asan_unpoison_memory_region(base, size);
#endif
#if defined(VURN_TSAN)
    __tsan_destroy_fiber(Switch.Fiber);
#endif
    munmap(p, size);
    return true;
}
