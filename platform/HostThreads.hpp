// platform/HostThreads.hpp - private to platform/: threads and stacks as the host half
// (platform/<host>/HostThreads.cpp) gives them. Never included outside platform/.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct HelperThread;   // platform/HelperThread.hpp

// Starts t.Body(t.Arg) on a new thread named t.Name, with at least stackBytes of stack,
// that never takes a break or an ending signal of the host, and keeps the host's name
// of it in t.Handle; t stays in place until the thread's end. false, with nothing
// started, when the host gives no thread.
bool HostStartThread(HelperThread& t, std::size_t stackBytes);
void HostJoinThread(std::uintptr_t handle);   // waits for its end and lets it go
void HostNameThread(const char* name);        // the calling thread's name for the tools
unsigned HostCoreCount();                     // processors this process may run on; 0: not known
// Sleeps while word holds old, looked at under the host's own guard of the word, so
// that a wake after the look is not lost; may come back early. Wakes all sleepers.
void HostAwaitChange(const std::atomic<std::int32_t>& word, std::int32_t old);
void HostWakeAll(std::atomic<std::int32_t>& word);
// Runs entry(arg) on the calling thread on a fresh stack of at least stackBytes, and
// returns true once entry returned; false, without running it, when no such stack can
// be had. No exception may leave entry.
bool HostRunOnStack(void (*entry)(void*), void* arg, std::size_t stackBytes);
// The process this runs in: a forked child has another, and none of its parent's threads.
std::uint64_t HostProcessId();
