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

#include "runtime.h"
#include "runtime_errno.h"
#include "runtime_status.h"
#include "runtime_wait.h"

namespace {


struct Waiter {
    int32_t need;
    int32_t result;
    int done;
    pthread_cond_t event;
    Waiter* next;
};

struct Sema {
    uint32_t id;
    uint32_t attr; // recorded only
    int32_t count;
    int32_t initial;
    int32_t maximum;
    uint32_t active; // threads inside a blocking wait
    int deleted;
    Waiter* first; // oldest first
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

[[noreturn]] void HostError(int error) {
    runtime_stop_host_error("semaphore", error);
}

// Under lock.
Sema* Find(uint32_t id) {
    if (registry == nullptr) {
        return nullptr;
    }
    const auto it = registry->find(id);
    return it == registry->end() ? nullptr : it->second;
}

void Unlink(Sema* sema, Waiter* waiter) {
    for (Waiter** link = &sema->first; *link != nullptr; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            return;
        }
    }
}

// Releases a queued waiter with `result`. Under lock.
void Release(Waiter* waiter, int32_t result) {
    waiter->result = result;
    waiter->done = 1;
    if (const int error = pthread_cond_signal(&waiter->event); error != 0) {
        HostError(error);
    }
}

// Ends every queued wait with `result`; the number of waiters released. Under lock.
int32_t ReleaseAll(Sema* sema, int32_t result) {
    int32_t n = 0;
    while (Waiter* w = sema->first) {
        sema->first = w->next;
        Release(w, result);
        ++n;
    }
    return n;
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
    Waiter waiter{};
    waiter.need = need;
    if (const int error = pthread_cond_init(&waiter.event, nullptr); error != 0) {
        HostError(error);
    }
    Waiter** tail = &sema->first;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = &waiter;
    ++sema->active;
    const int64_t deadline =
        timeout_us != nullptr ? runtime_wait_now_ns() + static_cast<int64_t>(*timeout_us) * 1000 : 0;

    while (waiter.done == 0) {
        const int error = timeout_us != nullptr ? runtime_wait_until(&waiter.event, &lock, deadline)
                                                : pthread_cond_wait(&waiter.event, &lock);
        if (error == ETIMEDOUT) {
            if (waiter.done == 0) {
                Unlink(sema, &waiter);
                waiter.result = kKernelEtimedout;
                waiter.done = 1;
                ++timed_out;
            }
        } else if (error != 0) {
            HostError(error);
        }
    }

    const int32_t result = waiter.result;
    if (result == 0) {
        ++acquired;
    }
    if (timeout_us != nullptr) {
        const int64_t left = result == 0 ? deadline - runtime_wait_now_ns() : 0;
        *timeout_us = left > 0 ? static_cast<uint32_t>(left / 1000) : 0;
    }
    if (const int error = pthread_cond_destroy(&waiter.event); error != 0) {
        HostError(error);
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
    for (Waiter** link = &sema->first; *link != nullptr;) {
        Waiter* w = *link;
        if (w->need <= sema->count) {
            sema->count -= w->need;
            *link = w->next;
            Release(w, 0);
        } else {
            link = &w->next;
        }
    }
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
    const int32_t n = ReleaseAll(sema, kKernelEcanceled);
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
        ReleaseAll(sema, kKernelEacces);
        if (sema->active == 0) {
            gone = sema;
        }
    }
    delete gone;
    return 0;
}

uint32_t runtime_sema_waiters(uint32_t id) {
    Locked guard;
    uint32_t n = 0;
    if (const Sema* sema = Find(id)) {
        for (const Waiter* w = sema->first; w != nullptr; w = w->next) {
            ++n;
        }
    }
    return n;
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
