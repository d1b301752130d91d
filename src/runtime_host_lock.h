// What the guest-kernel units share: the statically initialised host mutex each guards its records
// with, guest words used atomically, counters, and the host-error translation and stops.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "compat_win.h"
#include "runtime_errno.h"
#include "runtime_status.h"

// Scoped hold of a unit's host mutex.
class HostMutexHold {
public:
    explicit HostMutexHold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~HostMutexHold() { pthread_mutex_unlock(&mutex_); }
    HostMutexHold(const HostMutexHold&) = delete;
    HostMutexHold& operator=(const HostMutexHold&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// True when `word` may be used as an atomic guest word of `size` bytes: not null and aligned to its
// size (an atomic access to a misaligned word is not atomic, and may fault).
inline bool runtime_guest_word_usable(const void* word, size_t size = 8) {
    return word != nullptr && reinterpret_cast<uintptr_t>(word) % size == 0;
}

// A guest word the runtime reads and writes atomically (usable: see above).
inline std::atomic_ref<uint64_t> runtime_guest_word(uint64_t* word) {
    return std::atomic_ref<uint64_t>(*word);
}

// A statistics counter's increment: a plain load and store, no locked instruction on the paths
// that count, so increments racing on other threads may be lost.
inline void runtime_count(std::atomic<size_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A host call that cannot fail did: "STOP: <what> host error <n>", status 21.
[[noreturn]] inline void runtime_stop_host_error(const char* what, int error) {
    std::fprintf(stderr, "STOP: %s host error %d\n", what, error);
    std::fflush(stdout);
    _exit(kStatusStop);
}

// A host pthread result as the console's kernel code (0x80020000 plus the guest errno). Only the
// results a pthread call can give are expected: any other stops the process
// ("STOP: unmapped <what> error <n>", status 21).
inline int32_t runtime_kernel_code_from_pthread(int host, const char* what) {
    switch (host) {
    case 0:
        return 0;
    case EPERM:
    case EAGAIN:
    case ENOMEM:
    case EBUSY:
    case EINVAL:
    case EDEADLK:
    case ETIMEDOUT:
        return runtime_kernel_code(runtime_guest_errno(host));
    default:
        std::fprintf(stderr, "STOP: unmapped %s error %d\n", what, host);
        std::fflush(stdout);
        _exit(kStatusStop);
    }
}
