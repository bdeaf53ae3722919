// platform/posix/PoolLock.cpp - the pool's lock and waits on POSIX: the standard mutex
// and condition variable themselves, held in the room the header keeps for them.
#include "platform/PoolLock.hpp"

#include <condition_variable>
#include <new>

// A library whose mutex is larger or more strictly aligned stops the build here, before the
// placement new could overrun the room.
static_assert(sizeof(std::mutex) <= 64 && alignof(std::mutex) <= 16, "the mutex fits its room");
static_assert(sizeof(std::condition_variable) <= 64 && alignof(std::condition_variable) <= 16,
              "the condition fits its room");

// Valid only between the constructor and the destructor of the owner: launder reaches the object
// built in the bytes.
static std::mutex& Native(unsigned char* room) { return *std::launder(reinterpret_cast<std::mutex*>(room)); }
static std::condition_variable& Condition(unsigned char* room) {
    return *std::launder(reinterpret_cast<std::condition_variable*>(room));
}

PoolMutex::PoolMutex() noexcept { new (Room) std::mutex; }
// Placement new has no matching delete, so the destructor is called by hand.
PoolMutex::~PoolMutex() { Native(Room).~mutex(); }
void PoolMutex::lock() { Native(Room).lock(); }
void PoolMutex::unlock() { Native(Room).unlock(); }

PoolCondition::PoolCondition() noexcept { new (Room) std::condition_variable; }
PoolCondition::~PoolCondition() { Condition(Room).~condition_variable(); }

// The caller must hold the lock, and looks at its condition again afterwards, since a wait may
// wake without a notify.
void PoolCondition::wait(std::unique_lock<PoolMutex>& held) {
    std::unique_lock<std::mutex> native(Native(held.mutex()->Room), std::adopt_lock);
    Condition(Room).wait(native);
    // The mutex is locked again here; release leaves it so for held, which would otherwise unlock
    // it a second time.
    native.release();
}

void PoolCondition::notify_one() { Condition(Room).notify_one(); }
void PoolCondition::notify_all() { Condition(Room).notify_all(); }
