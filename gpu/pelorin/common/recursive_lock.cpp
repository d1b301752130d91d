#include "common/recursive_lock.h"

#include <array>

#include "shim/common/assert.h"

namespace Common::Detail {
namespace {

// The write-fault handler takes recursive locks inside SIGSEGV: the table is a fixed array in
// static thread storage, so counting a hold never allocates. More distinct locks held at once by
// one thread than it has rows is a fatal assertion.
constexpr size_t MaxRecursiveLocksHeld = 16;

struct HeldLock {
    const void* lock = nullptr;
    RecursiveLockState state;
};
thread_local std::array<HeldLock, MaxRecursiveLocksHeld> g_held_locks;

HeldLock* Find(const void* lock) {
    for (HeldLock& held : g_held_locks) {
        if (held.lock == lock) {
            return &held;
        }
    }
    return nullptr;
}

} // namespace

bool IncrementRecursiveLock(const void* lock, RecursiveLockType type) {
    if (HeldLock* const held = Find(lock)) {
        ASSERT_MSG(held->state.count > 0, "Recursive lock state is corrupt");
        ASSERT_MSG(held->state.type == type, "Recursive lock taken both shared and exclusive");
        ++held->state.count;
        return false;
    }
    HeldLock* const free_slot = Find(nullptr);
    ASSERT_MSG(free_slot != nullptr, "More than {} recursive locks held by one thread", MaxRecursiveLocksHeld);
    *free_slot = HeldLock{lock, RecursiveLockState{type, 1}};
    return true;
}

bool DecrementRecursiveLock(const void* lock, RecursiveLockType type) {
    HeldLock* const held = lock != nullptr ? Find(lock) : nullptr;
    ASSERT_MSG(held != nullptr && held->state.type == type && held->state.count > 0,
               "Recursive lock released without a matching hold");
    if (--held->state.count > 0) {
        return false;
    }
    *held = HeldLock{};
    return true;
}

} // namespace Common::Detail
