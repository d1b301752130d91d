// A busy-waiting lock for very short critical sections; satisfies Lockable (std::scoped_lock).
#pragma once

#include <atomic>
#include <immintrin.h>

namespace Common {

class SpinLock {
public:
    void lock() {
        while (locked.exchange(true, std::memory_order_acquire)) {
            _mm_pause();
        }
    }

    void unlock() {
        locked.store(false, std::memory_order_release);
    }

    bool try_lock() {
        return !locked.exchange(true, std::memory_order_acquire);
    }

private:
    std::atomic_bool locked{false};
};

} // namespace Common
