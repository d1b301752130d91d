#include "common/recursive_lock.h"

#include <unordered_map>

#include "shim/common/assert.h"

namespace Common::Detail {
namespace {
thread_local std::unordered_map<const void*, RecursiveLockState> g_recursive_locks;
} // namespace

bool IncrementRecursiveLock(const void* lock, RecursiveLockType type) {
    RecursiveLockState& state = g_recursive_locks[lock];
    if (state.count > 0) {
        ASSERT_MSG(state.type == type, "Recursive lock taken both shared and exclusive");
        ++state.count;
        return false;
    }
    ASSERT_MSG(state.type == RecursiveLockType::None, "Recursive lock state is corrupt");
    state.type = type;
    state.count = 1;
    return true;
}

bool DecrementRecursiveLock(const void* lock, RecursiveLockType type) {
    const auto it = g_recursive_locks.find(lock);
    ASSERT_MSG(it != g_recursive_locks.end() && it->second.type == type && it->second.count > 0,
               "Recursive lock released without a matching hold");
    if (--it->second.count > 0) {
        return false;
    }
    g_recursive_locks.erase(it);
    return true;
}

} // namespace Common::Detail
