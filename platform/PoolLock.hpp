// platform/PoolLock.hpp - the lock of a pool of threads and the waits of its threads
// for a change made under that lock, as the host does them best: the standard mutex and
// condition variable on POSIX; on Windows a slim reader/writer lock and a condition
// variable, which wait and wake within the process (the thread library's own go through
// kernel objects, a call to the system at every wait and wake, and under Wine a round
// trip through its server each). The same contract as std::mutex and
// std::condition_variable: a wait may come back early, so it looks again.
#pragma once
#include <cstddef>
#include <mutex>

class PoolMutex {
public:
    PoolMutex() noexcept;
    ~PoolMutex();
    PoolMutex(const PoolMutex&) = delete;
    PoolMutex& operator=(const PoolMutex&) = delete;
    void lock();
    void unlock();

private:
    friend class PoolCondition;
    alignas(16) unsigned char Room[64];   // the host's lock
};

class PoolCondition {
public:
    PoolCondition() noexcept;
    ~PoolCondition();
    PoolCondition(const PoolCondition&) = delete;
    PoolCondition& operator=(const PoolCondition&) = delete;
    // Lets go of the lock held by held, sleeps until a notify (or not), and holds it again.
    void wait(std::unique_lock<PoolMutex>& held);
    template <typename Ready>
    void wait(std::unique_lock<PoolMutex>& held, Ready ready) {
        while (!ready()) wait(held);
    }
    void notify_one();
    void notify_all();

private:
    alignas(16) unsigned char Room[64];   // the host's condition
};
