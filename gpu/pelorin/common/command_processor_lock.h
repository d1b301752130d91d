// Locks that the command processor's own paths take (its interrupt handlers trigger event queues):
// a thread holding one must not wait for the command processor. The page manager reads the count
// below, so that a guest-memory fault taken under such a lock is served within a bound and
// otherwise ends the process with a report instead of hanging.
#pragma once

#include <mutex>

#include "common/types.h"

namespace Common {

/// How many such locks the calling thread holds.
inline thread_local u32 held_command_processor_locks = 0;

/// A std::mutex that keeps that count; with std::condition_variable_any for waits.
class CommandProcessorMutex {
public:
    void lock() {
        mutex.lock();
        ++held_command_processor_locks;
    }
    bool try_lock() {
        if (!mutex.try_lock()) {
            return false;
        }
        ++held_command_processor_locks;
        return true;
    }
    void unlock() {
        --held_command_processor_locks;
        mutex.unlock();
    }

private:
    std::mutex mutex;
};

} // namespace Common
