#include "runtime_cond.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_host_lock.h"
#include "runtime_mutex.h"
#include "runtime_object_pool.h"
#include "runtime_time.h"
#include "runtime_wait.h"

namespace {

// One blocked waiter of a condition variable; lives on the waiter's stack.
struct Waiter {
    Waiter* prev;
    Waiter* next;
    std::atomic<uint32_t> woken; // the futex word
};

// A condition variable with its own waiter queue, so that destroy can tell blocked waiters
// (EBUSY) from woken ones, and a timed-out waiter from a signalled one.
struct GuestCond {
    uint64_t guest_area[32];
    std::mutex queue_lock;
    Waiter* head; // under queue_lock
    Waiter* tail;
    std::atomic<bool> has_waiters; // head != null, for signals that find nobody to wake
    std::atomic<uint32_t> live;
    std::atomic<int32_t> users; // threads inside a wait; destroy lets them leave first
};

constinit GuestObjectPool<GuestCond, 1u << 20> conds;

// Serialises lazy creation.
std::mutex create_lock;

const char cond_attr_placeholder = 0;

// Statistics: plain increments, which may miss counts under contention.
alignas(64) std::atomic<size_t> created{0}, waits{0}, wakeups{0};

// A host pthread error as a PS4 code; an error outside the table stops the process.
int32_t OrbisError(int error) {
    return runtime_kernel_code_from_pthread(error, "host pthread");
}

GuestCond* LiveCond(uint64_t value) {
    auto* c = reinterpret_cast<GuestCond*>(value);
    if (!conds.Contains(c) || c->live.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    return c;
}

int32_t CondInit(uint64_t* out, const void* /*attribute*/, const char* /*name*/) {
    if (!runtime_guest_word_usable(out)) {
        return kKernelEinval;
    }
    GuestCond* c = conds.Allocate();
    if (c == nullptr) {
        return kKernelEnomem;
    }
    c->live.store(1, std::memory_order_release);
    runtime_guest_word(out).store(reinterpret_cast<uint64_t>(c), std::memory_order_release);
    runtime_count(created);
    return 0;
}

// The condition variable object the variable names (not yet validated), created first when the
// variable holds a static initialiser.
int32_t FindCond(uint64_t* variable, GuestCond** out) {
    if (!runtime_guest_word_usable(variable)) {
        return kKernelEinval;
    }
    uint64_t value = runtime_guest_word(variable).load(std::memory_order_acquire);
    if (value <= 1) {
        std::lock_guard guard(create_lock);
        value = runtime_guest_word(variable).load(std::memory_order_acquire);
        if (value <= 1) {
            uint64_t made = 0;
            if (const int32_t error = CondInit(&made, nullptr, nullptr); error != 0) {
                return error;
            }
            runtime_guest_word(variable).store(made, std::memory_order_release);
            value = made;
        }
    }
    auto* c = reinterpret_cast<GuestCond*>(value);
    if (!conds.Contains(c)) {
        return kKernelEinval;
    }
    *out = c;
    return 0;
}

// Counts the caller among the users of `c` (Release drops it) when `c` is live. Destroy waits for
// the users to leave, so `c` stays valid until then; counted before it is validated, so a destroy
// cannot free it between the check and the count.
bool Use(GuestCond* c) {
    c->users.fetch_add(1);
    if (c->live.load() == 0) {
        c->users.fetch_sub(1, std::memory_order_release);
        return false;
    }
    return true;
}

int32_t UseCond(uint64_t* variable, GuestCond** out) {
    GuestCond* c = nullptr;
    if (const int32_t error = FindCond(variable, &c); error != 0) {
        return error;
    }
    if (!Use(c)) {
        return kKernelEinval;
    }
    *out = c;
    return 0;
}

// Drops the count UseCond took. `c` may be destroyed as soon as this returns.
void Release(GuestCond* c) {
    c->users.fetch_sub(1, std::memory_order_release);
}

// Caller holds queue_lock.
void Unlink(GuestCond* c, Waiter* w) {
    (w->prev != nullptr ? w->prev->next : c->head) = w->next;
    (w->next != nullptr ? w->next->prev : c->tail) = w->prev;
    w->prev = w->next = nullptr;
    c->has_waiters.store(c->head != nullptr, std::memory_order_relaxed);
}

// Caller holds queue_lock. The waiter takes queue_lock before it leaves, so `w` is still live.
void Wake(Waiter* w) {
    w->woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &w->woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeOne(GuestCond* c) {
    Waiter* w = c->head;
    if (w == nullptr) {
        return false;
    }
    Unlink(c, w);
    Wake(w);
    return true;
}

// Sleeps until woken or until `deadline` on `clock` (none: no limit).
void Sleep(Waiter& w, const timespec* deadline, clockid_t clock) {
    const int op = FUTEX_WAIT_BITSET_PRIVATE | (clock == CLOCK_REALTIME ? FUTEX_CLOCK_REALTIME : 0);
    while (w.woken.load(std::memory_order_acquire) == 0) {
        if (syscall(SYS_futex, &w.woken, op, 0, deadline, nullptr, FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT) {
            return;
        }
    }
}

// The part of a wait that runs with the caller counted as blocked on the guest mutex.
struct Wait {
    GuestCond* c;
    GuestMutex* m;
    const timespec* deadline;
    clockid_t clock;
    bool timed_out;
};

int WaitBlocked(void* context) {
    Wait& wait = *static_cast<Wait*>(context);
    GuestCond* c = wait.c;
    Waiter w{};
    {
        std::lock_guard guard(c->queue_lock);
        if (c->live.load(std::memory_order_acquire) == 0) { // destroyed meanwhile
            return EINVAL;
        }
        w.prev = c->tail;
        (c->tail != nullptr ? c->tail->next : c->head) = &w;
        c->tail = &w;
        c->has_waiters.store(true, std::memory_order_relaxed);
    }
    // Queued before the mutex is released, so no wake-up sent after the release is lost.
    if (const int host = runtime_mutex_release_for_wait(wait.m); host != 0) {
        std::lock_guard guard(c->queue_lock);
        if (w.woken.load(std::memory_order_acquire) == 0) {
            Unlink(c, &w);
        } else {
            WakeOne(c); // hand the wake-up this waiter took on to the next one
        }
        return host;
    }
    Sleep(w, wait.deadline, wait.clock);
    {
        std::lock_guard guard(c->queue_lock);
        if (w.woken.load(std::memory_order_acquire) == 0) {
            Unlink(c, &w);
            wait.timed_out = true;
        }
    }
    Release(c);
    wait.c = nullptr; // may be destroyed from here on
    return runtime_mutex_reacquire(wait.m);
}

// Waits on the condition variable, releasing the guest mutex meanwhile. Host errors as for
// pthread_cond_wait; ETIMEDOUT when the deadline passed without a wake-up.
int32_t CondWaitUntil(uint64_t* cond_variable, uint64_t* mutex_variable, const timespec* deadline, clockid_t clock) {
    GuestCond* c = nullptr;
    if (const int32_t error = UseCond(cond_variable, &c); error != 0) {
        return error;
    }
    GuestMutex* m = runtime_mutex_find(mutex_variable);
    if (m == nullptr) {
        Release(c);
        return kKernelEinval;
    }
    runtime_count(waits);
    Wait wait{c, m, deadline, clock, false};
    const int error = runtime_mutex_wait_on(m, WaitBlocked, &wait);
    if (wait.c != nullptr) {
        Release(wait.c);
    }
    if (error != 0) {
        return OrbisError(error);
    }
    return wait.timed_out ? kKernelEtimedout : 0;
}

int32_t CondWait(uint64_t* cond, uint64_t* mutex) {
    return CondWaitUntil(cond, mutex, nullptr, CLOCK_MONOTONIC);
}

int32_t CondTimedwait(uint64_t* cond, uint64_t* mutex, uint32_t usec) {
    const timespec deadline = runtime_wait_deadline_after(CLOCK_MONOTONIC, usec);
    return CondWaitUntil(cond, mutex, &deadline, CLOCK_MONOTONIC);
}

int PosixCondTimedwait(uint64_t* cond, uint64_t* mutex, const GuestTimespec* when) {
    if (when == nullptr || static_cast<uint64_t>(when->nsec) >= uint64_t{1'000'000'000}) {
        return kErrnoEinval;
    }
    // A time before the epoch has passed already; the kernel takes no negative deadline.
    const timespec deadline = {when->sec < 0 ? 0 : static_cast<time_t>(when->sec), static_cast<long>(when->nsec)};
    return runtime_posix_code(CondWaitUntil(cond, mutex, &deadline, CLOCK_REALTIME));
}

// Wakes the oldest waiter, or all of them.
int32_t CondWake(uint64_t* variable, bool all) {
    GuestCond* c = nullptr;
    if (const int32_t error = FindCond(variable, &c); error != 0) {
        return error;
    }
    if (c->live.load(std::memory_order_acquire) == 0) {
        return kKernelEinval;
    }
    runtime_count(wakeups);
    // A waiter is queued before it releases the mutex, so a signaller holding the mutex sees it.
    // Without one nothing more is touched.
    if (!c->has_waiters.load(std::memory_order_acquire)) {
        return 0;
    }
    if (!Use(c)) {
        return kKernelEinval;
    }
    {
        std::lock_guard guard(c->queue_lock);
        while (WakeOne(c) && all) {
        }
    }
    Release(c);
    return 0;
}

int32_t CondSignal(uint64_t* variable) {
    return CondWake(variable, false);
}

int32_t CondBroadcast(uint64_t* variable) {
    return CondWake(variable, true);
}

int32_t CondDestroy(uint64_t* variable) {
    if (!runtime_guest_word_usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t value = runtime_guest_word(variable).load(std::memory_order_acquire);
    if (value <= 1) {
        return 0;
    }
    GuestCond* c = LiveCond(value);
    if (c == nullptr) {
        return kKernelEinval;
    }
    {
        std::lock_guard guard(c->queue_lock);
        if (c->head != nullptr) {
            return kKernelEbusy; // threads still blocked on it
        }
        uint32_t was = 1;
        if (!c->live.compare_exchange_strong(was, 0)) {
            return kKernelEinval;
        }
    }
    // Users that have not left yet need only the queue lock, never the guest mutex; a user counted
    // after the mark above sees it and leaves at once (see Use).
    while (c->users.load() != 0) {
        sched_yield();
    }
    c->~GuestCond();
    conds.Free(c);
    runtime_guest_word(variable).store(0, std::memory_order_release);
    return 0;
}

int32_t CondAttrInit(const void** out) {
    if (out == nullptr) {
        return kKernelEinval;
    }
    *out = &cond_attr_placeholder;
    return 0;
}

int32_t CondAttrDestroy(const void** out) {
    if (out == nullptr) {
        return kKernelEinval;
    }
    *out = nullptr;
    return 0;
}

// ---- POSIX forms ----

int PosixCondInit(uint64_t* cond, const void* attribute) {
    return runtime_posix_code(CondInit(cond, attribute, nullptr));
}
int PosixCondDestroy(uint64_t* cond) {
    return runtime_posix_code(CondDestroy(cond));
}
int PosixCondWait(uint64_t* cond, uint64_t* mutex) {
    return runtime_posix_code(CondWait(cond, mutex));
}
int PosixCondSignal(uint64_t* cond) {
    return runtime_posix_code(CondSignal(cond));
}
int PosixCondBroadcast(uint64_t* cond) {
    return runtime_posix_code(CondBroadcast(cond));
}
const RuntimeExport kExports[] = {
    {"pthread_cond_init", PosixCondInit, "I#J"},
    {"pthread_cond_destroy", PosixCondDestroy, "I#J"},
    {"pthread_cond_wait", PosixCondWait, "I#J"},
    {"pthread_cond_timedwait", PosixCondTimedwait, "I#J"},
    {"pthread_cond_signal", PosixCondSignal, "I#J"},
    {"pthread_cond_broadcast", PosixCondBroadcast, "I#J"},
    {"scePthreadCondInit", CondInit, "p#J"},
    {"scePthreadCondattrInit", CondAttrInit, "p#J"},
    {"scePthreadCondattrDestroy", CondAttrDestroy, "p#J"},
    {"scePthreadCondDestroy", CondDestroy, "p#J"},
    {"scePthreadCondWait", CondWait, "p#J"},
    {"scePthreadCondTimedwait", CondTimedwait, "p#J"},
    {"scePthreadCondSignal", CondSignal, "p#J"},
    {"scePthreadCondBroadcast", CondBroadcast, "p#J"},
};

} // namespace

uint64_t runtime_cond_resolve(const char* name) {
    return runtime_lookup(kExports, name);
}

void runtime_cond_report() {
    std::printf("Runtime: condition variables created=%zu, waits=%zu, wakeups=%zu\n", created.load(), waits.load(),
                wakeups.load());
}
