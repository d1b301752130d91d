// Per-thread hold counts for locks that a thread may re-enter, shared or exclusive.
#pragma once

#include "common/types.h"

namespace Common::Detail {

enum class RecursiveLockType {
    None = 0,
    Shared = 1,
    Exclusive = 2,
};

struct RecursiveLockState {
    RecursiveLockType type = RecursiveLockType::None;
    int count = 0;
};

/// Counts one more hold of `lock` by the calling thread. True on its first hold: the caller must
/// then really acquire the lock. Holding one lock both shared and exclusive is a fatal assertion.
bool IncrementRecursiveLock(const void* lock, RecursiveLockType type);

/// Counts one hold of `lock` less. True when it was the last: the caller must then really release
/// it. Releasing a hold the thread does not have (or of the other type) is a fatal assertion.
bool DecrementRecursiveLock(const void* lock, RecursiveLockType type);

} // namespace Common::Detail
