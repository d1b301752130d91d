#include "runtime_sema.h"
#include "runtime_host_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>

#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_status.h"
#include "runtime_wait.h"

namespace {

constexpr const char* kWhat = "semaphore";

struct Waiter : KernelWaiter {
    int32_t need = 0;
};

struct Sema {
    uint32_t id;
    uint32_t attr; // recorded only
    int32_t count;
    int32_t initial;
    int32_t maximum;
    uint32_t active; // threads inside a blocking wait
    int deleted;
    KernelWaitQueue<Waiter> waiters;
};

// Guards everything below; also the mutex of every waiter's condition wait.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<uint32_t, Sema*>* registry = nullptr;
uint32_t next_id = 1;
size_t created = 0;
size_t deleted = 0;
size_t acquired = 0;
size_t signaled = 0;
size_t timed_out = 0;

struct Locked : HostMutexHold {
    Locked() : HostMutexHold(lock) {}
};

// Under lock.
Sema* Find(uint32_t id) {
    if (registry == nullptr) {
        return nullptr;
    }
    const auto it = registry->find(id);
    return it == registry->end() ? nullptr : it->second;
}

bool TraceBlocking() {
    static const bool trace = std::getenv("KQ_TRACE_SEMA") != nullptr;
    return trace;
}

int32_t Wait(uint32_t id, int32_t need, uint32_t* timeout_us) {
    pthread_mutex_lock(&lock);
    Sema* sema = Find(id);
    if (sema == nullptr) {
        pthread_mutex_unlock(&lock);
        return kKernelEsrch;
    }
    if (need <= 0 || need > sema->maximum) {
        pthread_mutex_unlock(&lock);
        return kKernelEinval;
    }
    if (sema->count >= need) {
        sema->count -= need;
        ++acquired;
        pthread_mutex_unlock(&lock);
        return 0;
    }
    if (timeout_us != nullptr && *timeout_us == 0) {
        ++timed_out;
        pthread_mutex_unlock(&lock);
        return kKernelEtimedout;
    }
    if (TraceBlocking()) {
        std::fprintf(stderr, "Runtime: blocking wait on semaphore %u (need %d, count %d)\n", id, need, sema->count);
    }
    Waiter waiter;
    waiter.need = need;
    sema->waiters.Push(&waiter, kWhat);
    ++sema->active;
    const int64_t deadline =
        timeout_us != nullptr ? runtime_wait_now_ns() + static_cast<int64_t>(*timeout_us) * 1000 : -1;
    const int32_t result = sema->waiters.Wait(&waiter, &lock, deadline, kKernelEtimedout, 0, [] {}, kWhat);
    if (result == kKernelEtimedout) {
        ++timed_out;
    }
    if (result == 0) {
        ++acquired;
    }
    if (timeout_us != nullptr) {
        const int64_t left = result == 0 ? deadline - runtime_wait_now_ns() : 0;
        *timeout_us = left > 0 ? static_cast<uint32_t>(left / 1000) : 0;
    }
    // A deleted record stays allocated until its last waiter has left.
    const bool last = --sema->active == 0 && sema->deleted != 0;
    pthread_mutex_unlock(&lock);
    if (last) {
        delete sema;
    }
    return result;
}

} // namespace

int32_t guest_kernel_create_sema(uint32_t* out, const char* name, uint32_t attr, int32_t initial, int32_t maximum,
                                 const void* options) {
    if (initial > maximum || out == nullptr || name == nullptr || attr > 2 || initial < 0 || maximum <= 0) {
        return kKernelEinval;
    }
    if (options != nullptr) {
        std::fputs("STOP: semaphore options are not implemented\n", stderr);
        std::fflush(stdout);
        _exit(kStatusStop);
    }
    auto* sema = new (std::nothrow) Sema{};
    if (sema == nullptr) {
        return kKernelEnomem;
    }
    uint32_t id = 0;
    {
        Locked guard;
        if (next_id == UINT32_MAX) {
            delete sema;
            return kKernelEnospc;
        }
        try {
            if (registry == nullptr) {
                registry = new std::unordered_map<uint32_t, Sema*>();
            }
            registry->emplace(next_id, sema);
        } catch (const std::bad_alloc&) {
            delete sema;
            return kKernelEnomem;
        }
        id = next_id++;
        sema->id = id;
        sema->attr = attr;
        sema->count = initial;
        sema->initial = initial;
        sema->maximum = maximum;
        *out = id;
        ++created;
    }
    std::printf("Runtime: semaphore id=%u, attr=%u, initial=%d, max=%d\n", id, attr, initial, maximum);
    return 0;
}

int32_t guest_kernel_wait_sema(uint32_t id, int32_t need, uint32_t* timeout_us) {
    return Wait(id, need, timeout_us);
}

int32_t guest_kernel_poll_sema(uint32_t id, int32_t need) {
    Locked guard;
    Sema* sema = Find(id);
    if (sema == nullptr) {
        return kKernelEsrch;
    }
    if (need <= 0 || need > sema->maximum) {
        return kKernelEinval;
    }
    if (sema->count < need) {
        return kKernelEbusy;
    }
    sema->count -= need;
    ++acquired;
    return 0;
}

int32_t guest_kernel_signal_sema(uint32_t id, int32_t n) {
    Locked guard;
    Sema* sema = Find(id);
    if (sema == nullptr) {
        return kKernelEsrch;
    }
    if (n <= 0 || n > sema->maximum - sema->count) {
        return kKernelEinval;
    }
    sema->count += n;
    ++signaled;
    // Oldest first; a waiter that needs more than is left is passed over, not waited for.
    sema->waiters.ReleaseIf(
        [sema](Waiter& w) -> int64_t {
            if (w.need > sema->count) {
                return KernelWaitQueue<Waiter>::kKeep;
            }
            sema->count -= w.need;
            return 0;
        },
        kWhat);
    return 0;
}

int32_t guest_kernel_cancel_sema(uint32_t id, int32_t set_count, int32_t* waiters) {
    Locked guard;
    Sema* sema = Find(id);
    if (sema == nullptr) {
        return kKernelEsrch;
    }
    if (set_count > sema->maximum) {
        return kKernelEinval;
    }
    const int32_t n = sema->waiters.ReleaseAll(kKernelEcanceled, kWhat);
    if (waiters != nullptr) {
        *waiters = n;
    }
    sema->count = set_count < 0 ? sema->initial : set_count;
    return 0;
}

int32_t guest_kernel_delete_sema(uint32_t id) {
    Sema* gone = nullptr;
    {
        Locked guard;
        Sema* sema = Find(id);
        if (sema == nullptr) {
            return kKernelEsrch;
        }
        registry->erase(id);
        sema->deleted = 1;
        ++deleted;
        sema->waiters.ReleaseAll(kKernelEacces, kWhat);
        if (sema->active == 0) {
            gone = sema;
        }
    }
    delete gone;
    return 0;
}

uint32_t runtime_sema_waiters(uint32_t id) {
    Locked guard;
    const Sema* sema = Find(id);
    return sema == nullptr ? 0 : sema->waiters.size();
}

uint64_t runtime_sema_resolve(const char* name) {
    static const RuntimeExport imports[] = {
        {"sceKernelCreateSema", guest_kernel_create_sema, "p#J"},
        {"sceKernelWaitSema", guest_kernel_wait_sema, "p#J"},
        {"sceKernelSignalSema", guest_kernel_signal_sema, "p#J"},
        {"sceKernelPollSema", guest_kernel_poll_sema, "p#J"},
        {"sceKernelCancelSema", guest_kernel_cancel_sema, "p#J"},
        {"sceKernelDeleteSema", guest_kernel_delete_sema, "p#J"},
    };
    return runtime_lookup(imports, name);
}

void runtime_sema_report() {
    size_t c, d, a, s, t;
    {
        Locked guard;
        c = created;
        d = deleted;
        a = acquired;
        s = signaled;
        t = timed_out;
    }
    std::printf("Runtime: semaphores created=%zu, deleted=%zu, acquired=%zu, signals=%zu, timeouts=%zu\n", c, d, a,
                s, t);
}
