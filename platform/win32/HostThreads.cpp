// platform/win32/HostThreads.cpp - Windows code only, and no DOS rule: threads with a
// reserved stack of the size asked for, and a fiber for a stack of its own.
#include "platform/HostThreads.hpp"

#include <bit>
#include <process.h>
#include <windows.h>

#include "platform/HelperThread.hpp"

static_assert(sizeof(HANDLE) <= sizeof(std::uintptr_t), "a thread's handle fits");

namespace {
// The switch to a fiber that runs now, and the fiber it goes back to.
struct StackSwitch {
    void (*Entry)(void*);
    void* Arg;
    void* Back;
};
StackSwitch Switch;
}

// The thread's name for the tools that list threads (Windows 10 1607 on; looked up,
// as older Windows and the import libraries here lack it).
static void NameThread(const char* name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    if (!proc || !name) return;
    wchar_t wide[32];
    int n = 0;
    for (; name[n] && n < 31; ++n) wide[n] = static_cast<wchar_t>(static_cast<unsigned char>(name[n]));
    wide[n] = 0;
    reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(proc))(GetCurrentThread(), wide);
}

// Windows has no signals to block: the console control handler, which takes a break,
// runs on a thread of its own, and a helper never sees it.
static unsigned __stdcall RunThread(void* p) {
    HelperThread& t = *static_cast<HelperThread*>(p);
    NameThread(t.Name);
    t.Body(t.Arg);
    return 0;
}

// The stack is reserved, not committed: a page costs memory only once it is reached.
bool HostStartThread(HelperThread& t, std::size_t stackBytes) {
    if (stackBytes > 0xFFFF0000u) return false;
    std::uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), RunThread, &t,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return false;
    t.Handle = h;
    return true;
}

void HostNameThread(const char* name) { NameThread(name); }

void HostJoinThread(std::uintptr_t handle) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// The processors of the process's affinity (which start /affinity and Wine under
// taskset limit); 0 when it cannot be read.
unsigned HostCoreCount() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

std::uint64_t HostProcessId() { return GetCurrentProcessId(); }

// Not the library's atomic wait: without a futex (MinGW's libstdc++) it looks at the
// word outside the lock its notify skips, and a wake in between is lost for good.
// WaitOnAddress looks at the word under the lock its wake takes.
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t), "the word is the atomic");

void HostAwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old) {
    WaitOnAddress(const_cast<std::atomic<std::int32_t>*>(&word), &old, sizeof old, INFINITE);
}

void HostWakeAll(std::atomic<std::int32_t>& word) { WakeByAddressAll(&word); }

// ---- a stack of its own ----------------------------------------------------------

static void __stdcall FiberStart(void*) {
    Switch.Entry(Switch.Arg);
    SwitchToFiber(Switch.Back);   // a fiber never returns: it is deleted from outside
}

// GetCurrentFiber reads the thread's block through gs, which GCC 12 takes for a read
// out of bounds (-Warray-bounds): it is not one.
static void* CurrentFiber() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return GetCurrentFiber();
#pragma GCC diagnostic pop
}

bool HostRunOnStack(void (*entry)(void*), void* arg, std::size_t stackBytes) {
    // Wine gives a fiber even when its stack cannot be reserved, which faults at the
    // switch: the reservation is tried first.
    void* room = VirtualAlloc(nullptr, stackBytes, MEM_RESERVE, PAGE_READWRITE);
    if (!room) return false;
    VirtualFree(room, 0, MEM_RELEASE);
    // The calling thread becomes a fiber for the call, unless it is one already.
    bool converted = false;
    if (!IsThreadAFiber()) {
        if (!ConvertThreadToFiber(nullptr)) return false;
        converted = true;
    }
    void* fiber = CreateFiberEx(0, stackBytes, FIBER_FLAG_FLOAT_SWITCH, FiberStart, nullptr);
    if (fiber) {
        Switch = {entry, arg, CurrentFiber()};
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
    }
    if (converted) ConvertFiberToThread();
    return fiber != nullptr;
}
