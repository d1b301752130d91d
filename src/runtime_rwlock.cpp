#include "runtime_rwlock.h"
#include "runtime_host_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/membarrier.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_object_pool.h"
#include "runtime_status.h"

namespace {


constexpr uint64_t kDestroyed = 1;
// Distinct locks one thread may hold or be acquiring at once.
constexpr uint32_t kHoldsPerThread = 64;

enum class Operation { READ, WRITE, TRY_READ, TRY_WRITE, TIMED_READ, TIMED_WRITE };

bool IsWrite(Operation op) {
    return op == Operation::WRITE || op == Operation::TRY_WRITE || op == Operation::TIMED_WRITE;
}
bool IsTry(Operation op) {
    return op == Operation::TRY_READ || op == Operation::TRY_WRITE;
}

struct Rwlock {
    pthread_rwlock_t native{};
    std::atomic<uint32_t> closing{0}; // 1 while a destroy decides, and from the destroy until reuse
    std::atomic<uint32_t> waiting{0}; // threads blocked (or about to block) on `native`
};

// Acquisitions in flight, for destroy to see without the lock path paying for a locked
// instruction: each thread announces the handle it is acquiring in a slot of its own with a plain
// store, and destroy makes every thread's announcements visible with a process-wide barrier
// (membarrier) before it reads them. Either destroy sees the announcement, or the acquiring
// thread sees `closing`. Without membarrier the acquiring side pays a full fence instead.
struct Intent {
    std::atomic<uint64_t> handle{0};
};
constexpr size_t kIntents = 1 << 16; // threads acquiring rwlocks at once
constinit Intent intents[kIntents];
std::atomic<size_t> intents_handed{0};
std::mutex intents_lock;
uint32_t free_intents[kIntents]; // under intents_lock
size_t free_intent_count = 0;
thread_local constinit Intent* intent = nullptr;
pthread_key_t intent_key;

const bool expedited = [] {
    pthread_key_create(&intent_key, [](void* slot) {
        std::lock_guard guard(intents_lock);
        free_intents[free_intent_count++] = static_cast<uint32_t>(static_cast<Intent*>(slot) - intents);
    });
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}();

// The caller's announcement slot, or null when every slot is taken.
Intent* MyIntent() {
    if (intent != nullptr) [[likely]] {
        return intent;
    }
    std::lock_guard guard(intents_lock);
    if (free_intent_count != 0) {
        intent = &intents[free_intents[--free_intent_count]];
    } else if (intents_handed.load(std::memory_order_relaxed) < kIntents) {
        intent = &intents[intents_handed.load(std::memory_order_relaxed)];
        intents_handed.store(intents_handed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    } else {
        return nullptr;
    }
    pthread_setspecific(intent_key, intent); // handed back when the thread ends
    return intent;
}

void Announce(Intent* mine, uint64_t handle) {
    mine->handle.store(handle, std::memory_order_relaxed);
    if (expedited) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// True when some thread announces `handle`; after `closing` was set.
bool Announced(uint64_t handle) {
    if (expedited) {
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    const size_t n = intents_handed.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        if (intents[i].handle.load(std::memory_order_relaxed) == handle) {
            return true;
        }
    }
    return false;
}

// The caller's holds, by handle. Thread-local, so a thread never sees another thread's holds,
// also when the host hands a dead thread's identity to a new one; handles are never reused, so
// an entry cannot outlive its lock (destroy refuses while anyone holds the host lock).
struct Hold {
    uint64_t handle;
    Rwlock* lock;
    uint32_t readers;
    uint32_t writer;
};
struct Holds {
    uint32_t count;
    Hold entries[kHoldsPerThread];
};
thread_local constinit Holds holds = {};

Hold* FindHold(uint64_t handle) {
    for (uint32_t i = 0; i < holds.count; ++i) {
        if (holds.entries[i].handle == handle) {
            return &holds.entries[i];
        }
    }
    return nullptr;
}

void DropHold(Hold* hold) {
    *hold = holds.entries[--holds.count];
}

// The only attribute value: attribute variables hold its address.
const uint8_t default_attr = 0;

constinit GuestHandleTable<Rwlock, 18> table;
// Serialises creation, so a variable holding 0 gets exactly one lock.
std::mutex create_lock;
std::atomic<size_t> created{0};
// Plain increments (no locked instruction on the lock path): may miss counts under contention.
std::atomic<size_t> reads{0}, writes{0}, unlocks{0};
void Count(std::atomic<size_t>& counter) {
    runtime_count(counter);
}

std::atomic_ref<uint64_t> Word(uint64_t* variable) {
    return runtime_guest_word(variable);
}

// Host result to guest code; a host error without a guest meaning stops the process.
int32_t Translate(int host) {
    return runtime_kernel_code_from_pthread(host, "rwlock");
}

// Creates a lock and stores its handle in `out`.
int32_t Create(uint64_t* out) {
    Rwlock* lock = table.Reserve();
    if (lock == nullptr) {
        return kKernelEnomem;
    }
    if (const int host = pthread_rwlock_init(&lock->native, nullptr); host != 0) {
        table.Unreserve(lock);
        return Translate(host);
    }
    lock->closing.store(0); // a reused slot keeps its destroy's mark until now
    Word(out).store(table.Publish(lock), std::memory_order_release);
    created.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The lock `handle` names, with the caller's announcement of it in place (the caller clears it
// when its acquisition has ended); null, announcing nothing, when it names none.
Rwlock* Enter(Intent* mine, uint64_t handle) {
    Announce(mine, handle);
    for (;;) {
        Rwlock* lock = table.Find(handle);
        if (lock == nullptr) {
            break;
        }
        if (lock->closing.load(std::memory_order_acquire) == 0) {
            // Not retired and reused meanwhile: reuse clears `closing` only after retirement.
            if (table.Names(lock, handle)) {
                return lock;
            }
            break;
        }
        // A destroy is deciding: it sees this announcement and refuses, or destroys the lock.
        sched_yield();
    }
    mine->handle.store(0, std::memory_order_release);
    return nullptr;
}

int Blocking(Rwlock* lock, int (*wait)(pthread_rwlock_t*)) {
    lock->waiting.fetch_add(1, std::memory_order_relaxed);
    const int host = wait(&lock->native);
    lock->waiting.fetch_sub(1, std::memory_order_relaxed);
    return host;
}

int HostAcquire(Rwlock* lock, Operation op, const GuestTime* deadline) {
    const bool write = IsWrite(op);
    // A free lock is taken at once; the time of a timed form is looked at only when it is busy.
    const int tried = write ? pthread_rwlock_trywrlock(&lock->native) : pthread_rwlock_tryrdlock(&lock->native);
    if (tried != EBUSY || IsTry(op)) {
        return tried;
    }
    if (op == Operation::READ) {
        return Blocking(lock, pthread_rwlock_rdlock);
    }
    if (op == Operation::WRITE) {
        return Blocking(lock, pthread_rwlock_wrlock);
    }
    if (deadline == nullptr || static_cast<uint64_t>(deadline->nsec) > 999'999'999) {
        return EINVAL;
    }
    timespec host{};
    host.tv_sec = static_cast<time_t>(deadline->sec);
    host.tv_nsec = static_cast<long>(deadline->nsec);
    lock->waiting.fetch_add(1, std::memory_order_relaxed);
    const int result =
        write ? pthread_rwlock_timedwrlock(&lock->native, &host) : pthread_rwlock_timedrdlock(&lock->native, &host);
    lock->waiting.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

int32_t Acquire(uint64_t* variable, Operation op, const GuestTime* deadline) {
    if (!runtime_guest_word_usable(variable)) {
        return kKernelEinval;
    }
    uint64_t handle = Word(variable).load(std::memory_order_acquire);
    if (handle == 0) {
        std::lock_guard guard(create_lock);
        if (Word(variable).load(std::memory_order_acquire) == 0) {
            if (const int32_t result = Create(variable); result != 0) {
                return result;
            }
        }
        handle = Word(variable).load(std::memory_order_acquire);
    }
    // A hold proves the handle live: destroy refuses while anyone holds the lock.
    if (Hold* hold = FindHold(handle)) {
        // The caller's own holds decide before it could block on itself.
        if (hold->writer != 0 || IsWrite(op)) {
            return IsTry(op) ? kKernelEbusy : kKernelEdeadlk;
        }
        if (hold->readers == UINT32_MAX) {
            return kKernelEagain;
        }
        ++hold->readers;
        Count(reads);
        return 0;
    }
    Intent* mine = MyIntent();
    if (holds.count == kHoldsPerThread || mine == nullptr) {
        return kKernelEnomem;
    }
    Rwlock* lock = Enter(mine, handle);
    if (lock == nullptr) {
        return kKernelEinval;
    }
    // The announcement keeps the lock from being destroyed until the host lock is held (which
    // destroy sees) or the attempt has failed.
    const int host = HostAcquire(lock, op, deadline);
    mine->handle.store(0, std::memory_order_release);
    if (host != 0) {
        return Translate(host);
    }
    const bool write = IsWrite(op);
    holds.entries[holds.count++] = Hold{handle, lock, write ? 0u : 1u, write ? 1u : 0u};
    Count(write ? writes : reads);
    return 0;
}

} // namespace

int32_t guest_rwlock_init(uint64_t* lock, const uint64_t* attr, const char* name) {
    (void)name;
    if (!runtime_guest_word_usable(lock)) {
        return kKernelEinval;
    }
    if (attr != nullptr) {
        if (*attr == 0) {
            return kKernelEinval;
        }
        if (*attr != reinterpret_cast<uint64_t>(&default_attr)) {
            std::fputs("STOP: non-default PS4 rwlock attributes are not implemented\n", stderr);
            std::fflush(stdout);
            _exit(kStatusStop);
        }
    }
    return Create(lock);
}

int32_t guest_rwlock_destroy(uint64_t* variable) {
    if (!runtime_guest_word_usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t handle = Word(variable).load(std::memory_order_acquire);
    if (handle == 0) {
        return 0;
    }
    Rwlock* lock = table.Find(handle);
    if (lock == nullptr) {
        return kKernelEinval;
    }
    uint32_t open = 0;
    if (!lock->closing.compare_exchange_strong(open, 1)) {
        return kKernelEbusy; // another destroy is deciding, or has just destroyed it
    }
    if (!table.Names(lock, handle)) { // retired and reused between the lookup and the mark
        lock->closing.store(0);
        return kKernelEinval;
    }
    // Held (also by a thread that ended holding it) or being acquired: refused.
    if (Announced(handle) || pthread_rwlock_trywrlock(&lock->native) != 0) {
        lock->closing.store(0);
        return kKernelEbusy;
    }
    pthread_rwlock_unlock(&lock->native);
    if (const int host = pthread_rwlock_destroy(&lock->native); host != 0) {
        lock->closing.store(0);
        return Translate(host);
    }
    table.Retire(lock);
    Word(variable).store(kDestroyed, std::memory_order_release);
    return 0;
}

int32_t guest_rwlock_rdlock(uint64_t* lock) {
    return Acquire(lock, Operation::READ, nullptr);
}
int32_t guest_rwlock_wrlock(uint64_t* lock) {
    return Acquire(lock, Operation::WRITE, nullptr);
}
int32_t guest_rwlock_tryrdlock(uint64_t* lock) {
    return Acquire(lock, Operation::TRY_READ, nullptr);
}
int32_t guest_rwlock_trywrlock(uint64_t* lock) {
    return Acquire(lock, Operation::TRY_WRITE, nullptr);
}
int32_t guest_rwlock_timedrdlock(uint64_t* lock, const GuestTime* deadline) {
    return Acquire(lock, Operation::TIMED_READ, deadline);
}
int32_t guest_rwlock_timedwrlock(uint64_t* lock, const GuestTime* deadline) {
    return Acquire(lock, Operation::TIMED_WRITE, deadline);
}

int32_t guest_rwlock_unlock(uint64_t* variable) {
    if (!runtime_guest_word_usable(variable)) {
        return kKernelEinval;
    }
    const uint64_t handle = Word(variable).load(std::memory_order_acquire);
    Hold* hold = FindHold(handle);
    if (hold == nullptr) {
        return table.Find(handle) == nullptr ? kKernelEinval : kKernelEperm;
    }
    if (hold->writer == 0 && hold->readers > 1) {
        --hold->readers;
        Count(unlocks);
        return 0;
    }
    // The hold's reference keeps the lock alive.
    Rwlock* lock = hold->lock;
    if (const int host = pthread_rwlock_unlock(&lock->native); host != 0) {
        return Translate(host);
    }
    DropHold(hold);
    Count(unlocks);
    return 0;
}

uint32_t runtime_rwlock_waiters(uint64_t handle) {
    const Rwlock* lock = table.Find(handle);
    return lock == nullptr ? 0 : lock->waiting.load(std::memory_order_relaxed);
}

int32_t guest_rwlockattr_init(uint64_t* attr) {
    if (attr == nullptr) {
        return kKernelEinval;
    }
    *attr = reinterpret_cast<uint64_t>(&default_attr);
    return 0;
}

int32_t guest_rwlockattr_destroy(uint64_t* attr) {
    if (attr == nullptr || *attr != reinterpret_cast<uint64_t>(&default_attr)) {
        return kKernelEinval;
    }
    *attr = 0;
    return 0;
}

int32_t guest_rwlockattr_set(uint64_t* attr, int value) {
    (void)value;
    if (attr == nullptr || *attr != reinterpret_cast<uint64_t>(&default_attr)) {
        return kKernelEinval;
    }
    return 0;
}

uint64_t runtime_rwlock_resolve(const char* name) {
    static const RuntimeExport imports[] = {
        {"scePthreadRwlockInit", guest_rwlock_init, "p#J"},
        {"scePthreadRwlockattrInit", guest_rwlockattr_init, "p#J"},
        {"scePthreadRwlockattrDestroy", guest_rwlockattr_destroy, "p#J"},
        {"scePthreadRwlockattrSettype", guest_rwlockattr_set, "p#J"},
        {"scePthreadRwlockattrSetpshared", guest_rwlockattr_set, "p#J"},
        {"scePthreadRwlockDestroy", guest_rwlock_destroy, "p#J"},
        {"scePthreadRwlockRdlock", guest_rwlock_rdlock, "p#J"},
        {"scePthreadRwlockWrlock", guest_rwlock_wrlock, "p#J"},
        {"scePthreadRwlockTryrdlock", guest_rwlock_tryrdlock, "p#J"},
        {"scePthreadRwlockTrywrlock", guest_rwlock_trywrlock, "p#J"},
        {"scePthreadRwlockUnlock", guest_rwlock_unlock, "p#J"},
        {"scePthreadRwlockTimedrdlock", guest_rwlock_timedrdlock, "p#J"},
        {"scePthreadRwlockTimedwrlock", guest_rwlock_timedwrlock, "p#J"},
    };
    return runtime_lookup(imports, name);
}

void runtime_rwlock_report() {
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created.load(), reads.load(),
                writes.load(), unlocks.load());
}
