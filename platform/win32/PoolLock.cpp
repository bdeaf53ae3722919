// platform/win32/PoolLock.cpp - Windows code only, and no DOS rule: the pool's lock is a
// slim reader/writer lock taken exclusively, its waits a condition variable on it. Both
// sleep and wake within the process; neither needs to be let go.
#include "platform/PoolLock.hpp"

#include <new>
#include <windows.h>

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64, "they fit their rooms");

static SRWLOCK* Native(unsigned char* room) { return std::launder(reinterpret_cast<SRWLOCK*>(room)); }
static CONDITION_VARIABLE* Condition(unsigned char* room) {
    return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(room));
}

PoolMutex::PoolMutex() noexcept { InitializeSRWLock(new (Room) SRWLOCK); }
PoolMutex::~PoolMutex() {}
void PoolMutex::lock() { AcquireSRWLockExclusive(Native(Room)); }
void PoolMutex::unlock() { ReleaseSRWLockExclusive(Native(Room)); }

PoolCondition::PoolCondition() noexcept { InitializeConditionVariable(new (Room) CONDITION_VARIABLE); }
PoolCondition::~PoolCondition() {}

void PoolCondition::wait(std::unique_lock<PoolMutex>& held) {
    SleepConditionVariableSRW(Condition(Room), Native(held.mutex()->Room), INFINITE, 0);
}

void PoolCondition::notify_one() { WakeConditionVariable(Condition(Room)); }
void PoolCondition::notify_all() { WakeAllConditionVariable(Condition(Room)); }
