#include "runtime_rwlock.h"
#include "runtime_host_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <unordered_set>

#include "runtime.h"
#include "runtime_status.h"

namespace {

constexpr int32_t kEperm = static_cast<int32_t>(0x80020001u);
constexpr int32_t kEdeadlk = static_cast<int32_t>(0x8002000Bu);
constexpr int32_t kEnomem = static_cast<int32_t>(0x8002000Cu);
constexpr int32_t kEbusy = static_cast<int32_t>(0x80020010u);
constexpr int32_t kEinval = static_cast<int32_t>(0x80020016u);
constexpr int32_t kEagain = static_cast<int32_t>(0x80020023u);
constexpr int32_t kEtimedout = static_cast<int32_t>(0x8002003Cu);

constexpr uint64_t kDestroyed = 1;

enum class Operation { READ, WRITE, TRY_READ, TRY_WRITE, TIMED_READ, TIMED_WRITE };

bool IsWrite(Operation op) {
    return op == Operation::WRITE || op == Operation::TRY_WRITE || op == Operation::TIMED_WRITE;
}
bool IsTry(Operation op) {
    return op == Operation::TRY_READ || op == Operation::TRY_WRITE;
}

struct Holder {
    pthread_t thread;
    uint32_t readers;
    uint32_t writer;
    uint32_t pending;
    Holder* next;
};

struct Rwlock {
    pthread_rwlock_t native;
    Holder* holders;
    uint32_t inflight;
};

// The only attribute value: attribute variables hold its address.
const uint8_t default_attr = 0;

// Guards the registry, every record's holders and inflight count, and the counters. Never held
// while blocking on a host lock.
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_set<const Rwlock*>* registry = nullptr;
size_t created = 0;
size_t reads = 0;
size_t writes = 0;
size_t unlocks = 0;

struct Locked : HostMutexHold {
    Locked() : HostMutexHold(registry_lock) {}
};

// Host result to guest code; a host error without a guest meaning stops the process.
int32_t Translate(int host) {
    return runtime_kernel_code_from_pthread(host, "rwlock");
}

// The live record a guest variable's value names, or null. Under registry_lock.
Rwlock* Find(uint64_t value) {
    if (registry == nullptr) {
        return nullptr;
    }
    auto* lock = reinterpret_cast<Rwlock*>(value);
    return registry->contains(lock) ? lock : nullptr;
}

// Creates a record and stores its address in `out`. Under registry_lock.
int32_t Create(uint64_t* out) {
    auto* lock = new (std::nothrow) Rwlock{};
    if (lock == nullptr) {
        return kEnomem;
    }
    try {
        if (registry == nullptr) {
            registry = new std::unordered_set<const Rwlock*>();
        }
        registry->insert(lock);
    } catch (const std::bad_alloc&) {
        delete lock;
        return kEnomem;
    }
    if (const int host = pthread_rwlock_init(&lock->native, nullptr); host != 0) {
        registry->erase(lock);
        delete lock;
        return Translate(host);
    }
    *out = reinterpret_cast<uint64_t>(lock);
    ++created;
    return 0;
}

Holder* FindHolder(Rwlock* lock, pthread_t self) {
    for (Holder* h = lock->holders; h != nullptr; h = h->next) {
        if (pthread_equal(h->thread, self)) {
            return h;
        }
    }
    return nullptr;
}

// Unlinks and frees a holder that holds nothing and waits for nothing. Under registry_lock.
void Retire(Rwlock* lock, Holder* holder) {
    if (holder->readers != 0 || holder->writer != 0 || holder->pending != 0) {
        return;
    }
    for (Holder** link = &lock->holders; *link != nullptr; link = &(*link)->next) {
        if (*link == holder) {
            *link = holder->next;
            delete holder;
            return;
        }
    }
}

int HostAcquire(Rwlock* lock, Operation op, const GuestTime* deadline) {
    switch (op) {
    case Operation::READ:
        return pthread_rwlock_rdlock(&lock->native);
    case Operation::WRITE:
        return pthread_rwlock_wrlock(&lock->native);
    case Operation::TRY_READ:
        return pthread_rwlock_tryrdlock(&lock->native);
    case Operation::TRY_WRITE:
        return pthread_rwlock_trywrlock(&lock->native);
    case Operation::TIMED_READ:
    case Operation::TIMED_WRITE:
        break;
    }
    const bool write = op == Operation::TIMED_WRITE;
    // The time is looked at only when the lock is busy: a free lock is taken whatever it says.
    const int tried = write ? pthread_rwlock_trywrlock(&lock->native) : pthread_rwlock_tryrdlock(&lock->native);
    if (tried != EBUSY) {
        return tried;
    }
    if (deadline == nullptr || static_cast<uint64_t>(deadline->nsec) > 999'999'999) {
        return EINVAL;
    }
    timespec host{};
    host.tv_sec = static_cast<time_t>(deadline->sec);
    host.tv_nsec = static_cast<long>(deadline->nsec);
    return write ? pthread_rwlock_timedwrlock(&lock->native, &host) : pthread_rwlock_timedrdlock(&lock->native, &host);
}

int32_t Acquire(uint64_t* handle, Operation op, const GuestTime* deadline) {
    if (handle == nullptr) {
        return kEinval;
    }
    const pthread_t self = pthread_self();
    Rwlock* lock = nullptr;
    Holder* holder = nullptr;
    {
        Locked guard;
        if (*handle == 0) {
            if (const int32_t result = Create(handle); result != 0) {
                return result;
            }
        }
        lock = Find(*handle);
        if (lock == nullptr) {
            return kEinval;
        }
        holder = FindHolder(lock, self);
        if (holder != nullptr) {
            // The caller's own holds decide before it could block on itself.
            if (holder->writer != 0 || (holder->readers != 0 && IsWrite(op))) {
                return IsTry(op) ? kEbusy : kEdeadlk;
            }
            if (holder->readers != 0) {
                if (holder->readers == UINT32_MAX) {
                    return kEagain;
                }
                ++holder->readers;
                ++reads;
                return 0;
            }
        } else {
            holder = new (std::nothrow) Holder{};
            if (holder == nullptr) {
                return kEnomem;
            }
            holder->thread = self;
            holder->next = lock->holders;
            lock->holders = holder;
        }
        ++lock->inflight;
        ++holder->pending;
    }

    // The record cannot go away while an acquisition is in flight: destroy refuses it.
    const int host = HostAcquire(lock, op, deadline);

    Locked guard;
    --lock->inflight;
    --holder->pending;
    if (host == 0) {
        if (IsWrite(op)) {
            holder->writer = 1;
            ++writes;
        } else {
            ++holder->readers;
            ++reads;
        }
    }
    Retire(lock, holder);
    return Translate(host);
}

} // namespace

int32_t guest_rwlock_init(uint64_t* lock, const uint64_t* attr, const char* name) {
    (void)name;
    if (lock == nullptr) {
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
    Locked guard;
    return Create(lock);
}

int32_t guest_rwlock_destroy(uint64_t* handle) {
    if (handle == nullptr) {
        return kEinval;
    }
    Locked guard;
    if (*handle == 0) {
        return 0;
    }
    Rwlock* lock = Find(*handle);
    if (lock == nullptr) {
        return kEinval;
    }
    if (lock->holders != nullptr || lock->inflight != 0) {
        return kEbusy;
    }
    if (const int host = pthread_rwlock_destroy(&lock->native); host != 0) {
        return Translate(host);
    }
    registry->erase(lock);
    delete lock;
    *handle = kDestroyed;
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

int32_t guest_rwlock_unlock(uint64_t* handle) {
    if (handle == nullptr) {
        return kEinval;
    }
    Locked guard;
    Rwlock* lock = Find(*handle);
    if (lock == nullptr) {
        return kEinval;
    }
    Holder* holder = FindHolder(lock, pthread_self());
    if (holder == nullptr || (holder->readers == 0 && holder->writer == 0)) {
        return kEperm;
    }
    if (holder->writer == 0 && holder->readers > 1) {
        --holder->readers;
        ++unlocks;
        return 0;
    }
    const int host = pthread_rwlock_unlock(&lock->native);
    if (host == 0) {
        if (holder->writer != 0) {
            holder->writer = 0;
        } else {
            --holder->readers;
        }
        ++unlocks;
    }
    Retire(lock, holder);
    return Translate(host);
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
    size_t c, r, w, u;
    {
        Locked guard;
        c = created;
        r = reads;
        w = writes;
        u = unlocks;
    }
    std::printf("Runtime: rwlocks created=%zu, reads=%zu, writes=%zu, unlocks=%zu\n", c, r, w, u);
}
