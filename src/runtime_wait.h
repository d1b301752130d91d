// The host clock and condition waits behind the kernel's timed waits (semaphores, event flags).
// Deadlines are on the monotonic clock, so a wait never ends before the time it was given, even
// when the time of day is set back or forward meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "runtime_status.h"

// Nanoseconds of the monotonic clock. A clock failure prints the system error and ends the
// process with status 1.
inline int64_t runtime_wait_now_ns() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        std::perror("clock_gettime");
        std::fflush(stdout);
        _exit(kStatusLoadError);
    }
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One wait on `cond` (whose mutex `mutex` the caller holds) until the monotonic `deadline_ns`:
// 0 (woken, perhaps spuriously), ETIMEDOUT or another host error.
inline int runtime_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &at);
}
