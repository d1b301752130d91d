// The host clock, condition waits and waiter queue behind the kernel's waits (semaphores, event
// flags).
// Deadlines are on the monotonic clock, so a wait never ends before the time it was given, even
// when the time of day is set back or forward meanwhile.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "runtime_host_lock.h"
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

// The time `usec` microseconds from now on `clock`.
inline timespec runtime_wait_deadline_after(clockid_t clock, uint32_t usec) {
    timespec now{};
    clock_gettime(clock, &now);
    now.tv_sec += usec / 1'000'000;
    now.tv_nsec += static_cast<long>(usec % 1'000'000) * 1000;
    if (now.tv_nsec >= 1'000'000'000) {
        now.tv_nsec -= 1'000'000'000;
        ++now.tv_sec;
    }
    return now;
}

// One wait on `cond` (whose mutex `mutex` the caller holds) until the monotonic `deadline_ns`:
// 0 (woken, perhaps spuriously), ETIMEDOUT or another host error.
inline int runtime_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t deadline_ns) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &at);
}

// One thread blocked on a kernel object (a semaphore, an event flag): lives on the waiting
// thread's stack, queued under the unit's mutex. Whoever releases it (a signal, set, cancel,
// delete or its own timeout) decides its result under that mutex, so a released waiter never
// tests the object again. Units derive their waiters from it with what they wait for.
struct KernelWaiter {
    int32_t result = 0;
    int done = 0;
    pthread_cond_t event;
    KernelWaiter* next = nullptr;
};

// The waiters of one kernel object, oldest first. Every call is made under the unit's mutex;
// `what` names the unit in a host-error stop.
template <typename Waiter>
class KernelWaitQueue {
public:
    Waiter* first() const { return static_cast<Waiter*>(first_); }
    uint32_t size() const {
        uint32_t n = 0;
        for (const KernelWaiter* w = first_; w != nullptr; w = w->next) {
            ++n;
        }
        return n;
    }

    // Queues the caller's waiter at the tail; its event is made here and unmade by Wait.
    void Push(Waiter* waiter, const char* what) {
        if (const int error = pthread_cond_init(&waiter->event, nullptr); error != 0) {
            runtime_stop_host_error(what, error);
        }
        KernelWaiter** tail = &first_;
        while (*tail != nullptr) {
            tail = &(*tail)->next;
        }
        *tail = waiter;
    }

    // Releases, oldest first, every waiter for which `take(waiter)` gives a result other than
    // kKeep (that result); the others stay queued and later ones are still offered.
    static constexpr int64_t kKeep = INT64_MIN;
    template <typename F>
    void ReleaseIf(F&& take, const char* what) {
        for (KernelWaiter** link = &first_; *link != nullptr;) {
            Waiter* w = static_cast<Waiter*>(*link);
            const int64_t result = take(*w);
            if (result == kKeep) {
                link = &w->next;
                continue;
            }
            *link = w->next;
            Release(w, static_cast<int32_t>(result), what);
        }
    }

    // Releases every waiter with `result`; the number released.
    int32_t ReleaseAll(int32_t result, const char* what) {
        int32_t n = 0;
        while (KernelWaiter* w = first_) {
            first_ = w->next;
            Release(w, result, what);
            ++n;
        }
        return n;
    }

    // Blocks (releasing `mutex`, which the caller holds) until the waiter is released, or until
    // the monotonic `deadline_ns` (below 0: none) has passed, when it is unlinked and released
    // with `timed_out`. Without a deadline, `report_ns` above 0 calls `report` (with `mutex` held;
    // it may release it for a while) once the waiter is still queued after that long. Unmakes the
    // waiter's event; returns its result.
    template <typename Report>
    int32_t Wait(Waiter* waiter, pthread_mutex_t* mutex, int64_t deadline_ns, int32_t timed_out, int64_t report_ns,
                 Report&& report, const char* what) {
        int64_t stage_ns = deadline_ns < 0 ? report_ns : 0;
        while (waiter->done == 0) {
            int error;
            if (deadline_ns >= 0) {
                error = runtime_wait_until(&waiter->event, mutex, deadline_ns);
            } else if (stage_ns > 0) {
                error = runtime_wait_until(&waiter->event, mutex, runtime_wait_now_ns() + stage_ns);
            } else {
                error = pthread_cond_wait(&waiter->event, mutex);
            }
            if (error == ETIMEDOUT) {
                if (waiter->done != 0) {
                    break;
                }
                if (deadline_ns >= 0) {
                    Unlink(waiter);
                    Release(waiter, timed_out, what);
                } else {
                    report();
                    stage_ns = 0;
                }
            } else if (error != 0) {
                runtime_stop_host_error(what, error);
            }
        }
        if (const int error = pthread_cond_destroy(&waiter->event); error != 0) {
            runtime_stop_host_error(what, error);
        }
        return waiter->result;
    }

private:
    void Unlink(KernelWaiter* waiter) {
        for (KernelWaiter** link = &first_; *link != nullptr; link = &(*link)->next) {
            if (*link == waiter) {
                *link = waiter->next;
                return;
            }
        }
    }

    static void Release(KernelWaiter* waiter, int32_t result, const char* what) {
        waiter->result = result;
        waiter->done = 1;
        if (const int error = pthread_cond_signal(&waiter->event); error != 0) {
            runtime_stop_host_error(what, error);
        }
    }

    KernelWaiter* first_ = nullptr;
};
