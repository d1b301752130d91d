#include "runtime_rwlock.h"
#include "runtime_host_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "runtime.h"
#include "runtime_object_pool.h"
#include "runtime_status.h"

namespace {

constexpr int32_t kEperm = static_cast<int32_t>(0x80020001u);
constexpr int32_t kEdeadlk = static_cast<int32_t>(0x8002000Bu);
constexpr int32_t kEnomem = static_cast<int32_t>(0x8002000Cu);
constexpr int32_t kEbusy = static_cast<int32_t>(0x80020010u);
constexpr int32_t kEinval = static_cast<int32_t>(0x80020016u);
constexpr int32_t kEagain = static_cast<int32_t>(0x80020023u);

constexpr uint64_t kDestroyed = 1;
// In Rwlock::users once destroyed: every later reference sees it and backs out.
constexpr uint64_t kDead = uint64_t{1} << 63;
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
    // Holding threads plus acquisitions in flight (plus kDead once destroyed). A lookup through a
    // stale handle may add and take back 1 for a moment; destroy refuses while it is not 0.
    std::atomic<uint64_t> users{0};
    std::atomic<uint32_t> waiting{0}; // threads blocked (or about to block) on `native`
};

// The caller's holds, by handle. Thread-local, so a thread never sees another thread's holds,
// also when the host hands a dead thread's identity to a new one; handles are never reused, so
// an entry cannot outlive its lock (destroy refuses while anyone holds it).
struct Rwlock;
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
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::atomic_ref<uint64_t> Word(uint64_t* variable) {
    return std::atomic_ref<uint64_t>(*variable);
}

// Host result to guest code; a host error without a guest meaning stops the process.
int32_t Translate(int host) {
    return runtime_kernel_code_from_pthread(host, "rwlock");
}

// Creates a lock and stores its handle in `out`.
int32_t Create(uint64_t* out) {
    Rwlock* lock = table.Reserve();
    if (lock == nullptr) {
        return kEnomem;
    }
    // A reused slot: only its creator clears the mark its destroy left.
    if (lock->users.load() & kDead) {
        lock->users.fetch_sub(kDead);
    }
    if (const int host = pthread_rwlock_init(&lock->native, nullptr); host != 0) {
        lock->users.fetch_add(kDead);
        table.Unreserve(lock);
        return Translate(host);
    }
    Word(out).store(table.Publish(lock), std::memory_order_release);
    created.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Takes a reference on the lock `handle` names: null when it names none (never created,
// destroyed, stale or forged). A non-null answer stays valid until the reference is dropped.
Rwlock* Reference(uint64_t handle) {
    Rwlock* lock = table.Find(handle);
    if (lock == nullptr) {
        return nullptr;
    }
    // Destroyed, or destroyed and its slot reused, between the lookup and the reference.
    if ((lock->users.fetch_add(1) & kDead) != 0 || !table.Names(lock, handle)) {
        lock->users.fetch_sub(1);
        return nullptr;
    }
    return lock;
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
        return kEinval;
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
            return IsTry(op) ? kEbusy : kEdeadlk;
        }
        if (hold->readers == UINT32_MAX) {
            return kEagain;
        }
        ++hold->readers;
        Count(reads);
        return 0;
    }
    if (holds.count == kHoldsPerThread) {
        return kEnomem;
    }
    Rwlock* lock = Reference(handle);
    if (lock == nullptr) {
        return kEinval;
    }
    // The reference keeps the lock from being destroyed while this thread waits or holds it.
    const int host = HostAcquire(lock, op, deadline);
    if (host != 0) {
        lock->users.fetch_sub(1);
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
        return kEinval;
    }
    if (attr != nullptr) {
        if (*attr == 0) {
            return kEinval;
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
        return kEinval;
    }
    const uint64_t handle = Word(variable).load(std::memory_order_acquire);
    if (handle == 0) {
        return 0;
    }
    Rwlock* lock = table.Find(handle);
    if (lock == nullptr) {
        return kEinval;
    }
    uint64_t users = 0;
    if (!lock->users.compare_exchange_strong(users, kDead)) {
        // Destroyed meanwhile through another copy of the handle, or held or awaited.
        return (users & kDead) != 0 || !table.Names(lock, handle) ? kEinval : kEbusy;
    }
    if (!table.Names(lock, handle)) { // retired and reused between the lookup and the mark
        lock->users.fetch_sub(kDead);
        return kEinval;
    }
    if (const int host = pthread_rwlock_destroy(&lock->native); host != 0) {
        lock->users.fetch_sub(kDead);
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
        return kEinval;
    }
    const uint64_t handle = Word(variable).load(std::memory_order_acquire);
    Hold* hold = FindHold(handle);
    if (hold == nullptr) {
        return table.Find(handle) == nullptr ? kEinval : kEperm;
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
    lock->users.fetch_sub(1, std::memory_order_release);
    Count(unlocks);
    return 0;
}

uint32_t runtime_rwlock_waiters(uint64_t handle) {
    Rwlock* lock = Reference(handle);
    if (lock == nullptr) {
        return 0;
    }
    const uint32_t n = lock->waiting.load(std::memory_order_relaxed);
    lock->users.fetch_sub(1);
    return n;
}

int32_t guest_rwlockattr_init(uint64_t* attr) {
    if (attr == nullptr) {
        return kEinval;
    }
    *attr = reinterpret_cast<uint64_t>(&default_attr);
    return 0;
}

int32_t guest_rwlockattr_destroy(uint64_t* attr) {
    if (attr == nullptr || *attr != reinterpret_cast<uint64_t>(&default_attr)) {
        return kEinval;
    }
    *attr = 0;
    return 0;
}

int32_t guest_rwlockattr_set(uint64_t* attr, int value) {
    (void)value;
    if (attr == nullptr || *attr != reinterpret_cast<uint64_t>(&default_attr)) {
        return kEinval;
    }
    return 0;
}

uint64_t runtime_rwlock_resolve(const char* name) {
    static const RuntimeImport imports[] = {
        {KQ_IMPORT("scePthreadRwlockInit", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_init)},
        {KQ_IMPORT("scePthreadRwlockattrInit", "p#J"), reinterpret_cast<const void*>(&guest_rwlockattr_init)},
        {KQ_IMPORT("scePthreadRwlockattrDestroy", "p#J"), reinterpret_cast<const void*>(&guest_rwlockattr_destroy)},
        {KQ_IMPORT("scePthreadRwlockattrSettype", "p#J"), reinterpret_cast<const void*>(&guest_rwlockattr_set)},
        {KQ_IMPORT("scePthreadRwlockattrSetpshared", "p#J"), reinterpret_cast<const void*>(&guest_rwlockattr_set)},
        {KQ_IMPORT("scePthreadRwlockDestroy", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_destroy)},
        {KQ_IMPORT("scePthreadRwlockRdlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_rdlock)},
        {KQ_IMPORT("scePthreadRwlockWrlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_wrlock)},
        {KQ_IMPORT("scePthreadRwlockTryrdlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_tryrdlock)},
        {KQ_IMPORT("scePthreadRwlockTrywrlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_trywrlock)},
        {KQ_IMPORT("scePthreadRwlockUnlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_unlock)},
        {KQ_IMPORT("scePthreadRwlockTimedrdlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_timedrdlock)},
        {KQ_IMPORT("scePthreadRwlockTimedwrlock", "p#J"), reinterpret_cast<const void*>(&guest_rwlock_timedwrlock)},
    };
    for (const RuntimeImport& row : imports) {
        if (std::strcmp(name, row.name) == 0) {
            return reinterpret_cast<uint64_t>(row.function);
        }
    }
    return 0;
}

void runtime_rwlock_report() {
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", created.load(), reads.load(),
                writes.load(), unlocks.load());
}
