#include "common/shared_first_mutex.h"

#include <array>

namespace Common {

namespace {

// The shared holds of the calling thread, by mutex: a thread rarely holds more than one or two.
struct SharedHold {
    const SharedFirstMutex* mutex;
    int count;
};
thread_local std::array<SharedHold, 8> t_holds{};
thread_local std::size_t t_num_holds = 0;

SharedHold* FindHold(const SharedFirstMutex* mutex) {
    for (std::size_t i = 0; i < t_num_holds; ++i) {
        if (t_holds[i].mutex == mutex) {
            return &t_holds[i];
        }
    }
    return nullptr;
}

} // namespace

void SharedFirstMutex::lock() {
    std::unique_lock guard{mutex};
    ++writers_waiting;
    cv.wait(guard, [this] { return !writer_active && readers == 0; });
    --writers_waiting;
    writer_active = true;
}

void SharedFirstMutex::unlock() {
    {
        std::scoped_lock guard{mutex};
        writer_active = false;
    }
    cv.notify_all();
}

void SharedFirstMutex::lock_shared() {
    SharedHold* const hold = FindHold(this);
    std::unique_lock guard{mutex};
    if (hold == nullptr) {
        cv.wait(guard, [this] { return !writer_active && writers_waiting == 0; });
    }
    ++readers;
    guard.unlock();
    if (hold != nullptr) {
        ++hold->count;
    } else if (t_num_holds < t_holds.size()) {
        t_holds[t_num_holds++] = {this, 1};
    }
    // A thread holding more mutexes than the table keeps still locks correctly; only its
    // re-entry on the untracked one would wait for a writer.
}

void SharedFirstMutex::unlock_shared() {
    if (SharedHold* const hold = FindHold(this); hold != nullptr && --hold->count == 0) {
        *hold = t_holds[--t_num_holds];
    }
    bool last;
    {
        std::scoped_lock guard{mutex};
        last = --readers == 0;
    }
    if (last) {
        cv.notify_all();
    }
}

} // namespace Common
