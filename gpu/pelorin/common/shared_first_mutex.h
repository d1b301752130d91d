// A reader-writer lock for sets that many threads test and few change: the rasterizer's mapped
// guest ranges, asked on every fault and changed by the guest's map and unmap.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/recursive_lock.h"

namespace Common {

/// Readers share it; a writer holds it alone. A writer that waits holds back readers that do not
/// hold it yet, so a steady stream of readers cannot starve the writer; a thread that already
/// holds it shared gets a further shared hold at once (no deadlock on re-entry while a writer
/// waits). Any thread; never call back into it while holding it exclusively.
class SharedFirstMutex {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    /// Whether a writer waits for the lock (a snapshot, for tests).
    bool HasWaitingWriter() {
        std::scoped_lock guard{mutex};
        return writers_waiting != 0;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int readers = 0;
    int writers_waiting = 0;
    bool writer_active = false;
};

/// A shared hold taken through the thread's recursive-lock counts: only the thread's first hold
/// locks the mutex, nested holds only count. Taking the same mutex exclusively inside stops the
/// process.
template <typename Mutex>
class RecursiveSharedLock {
public:
    explicit RecursiveSharedLock(Mutex& mutex_) : mutex{mutex_} {
        if (Detail::IncrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared)) {
            mutex.lock_shared();
        }
    }
    ~RecursiveSharedLock() {
        if (Detail::DecrementRecursiveLock(&mutex, Detail::RecursiveLockType::Shared)) {
            mutex.unlock_shared();
        }
    }
    RecursiveSharedLock(const RecursiveSharedLock&) = delete;
    RecursiveSharedLock& operator=(const RecursiveSharedLock&) = delete;

private:
    Mutex& mutex;
};

} // namespace Common
