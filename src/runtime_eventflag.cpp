/*
 * Implements the guest's event flags on top of a registry of handles and a queue of waiters in
 * each flag. Create registers a record under a fresh handle, and the later calls look that handle
 * up under the one mutex. WaitFlag serves both waits and polls: it consumes a matching pattern at
 * once, fails at once, or queues a Waiter and sleeps. Set, cancel and delete put the result and
 * the pattern into the queued Waiter, and the woken thread only copies them out. A deleted record
 * is freed by the deleting thread or by the last thread to leave its wait.
 */
#include "runtime_eventflag.h"
#include "runtime_host_lock.h"

#include <cerrno>
#include <cstdio>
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

constexpr const char* kWhat = "event flag";
constexpr size_t kNameSize = 32;
constexpr int64_t kReportAfterNs = 3'000'000'000;

// One blocked thread's request, kept on that thread's stack in WaitFlag; bits and mode are set
// before it is queued, because a setter reads them under the lock.
struct Waiter : KernelWaiter {
    uint64_t bits = 0;
    uint32_t mode = 0;
    uint64_t seen = 0; // the pattern handed over at release
};

struct EventFlag {
    uint32_t attr;
    uint64_t bits;
    uint32_t active; // threads inside a blocking wait
    // Set under the lock once the handle has left the registry; it tells the last thread leaving
    // its wait to free the record.
    int deleted;
    KernelWaitQueue<Waiter> waiters;
    char name[kNameSize];
};

// Guards every flag, every waiter, the registry and the counters; the mutex of every waiter's
// condition wait.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// The flags not yet deleted, by handle. A deleted flag leaves it at once; its record lives on only
// for the waiters still inside a wait. Handles are never reused, so a stale one cannot name a
// later flag.
std::unordered_map<uint64_t, EventFlag*>* registry = nullptr;
// Starts at 1, so 0 never names a flag.
uint64_t next_handle = 1;
size_t created = 0;
// Counts only waits that really queued; satisfied also includes polls and waits that matched at
// once, so it can exceed this.
size_t waits = 0;
size_t satisfied = 0;
size_t timed_out = 0;

struct Locked : HostMutexHold {
    Locked() : HostMutexHold(lock) {}
};

// Accepts only bits within 0x33 and refuses both bits of either pair: 0x21 passes, 0x30 and 0x03
// fail. Neither bit of a pair is also accepted, and without the MULTI bit WaitFlag treats the flag
// as admitting one waiter.
bool ValidAttr(uint32_t attr) {
    return (attr & ~0x33u) == 0 && (attr & 0x03u) != 0x03u && (attr & 0x30u) != 0x30u;
}

bool ValidMode(uint64_t bits, uint32_t mode) {
    const uint32_t wait = mode & 0x0Fu;
    const uint32_t clear = mode & 0xF0u;
    // Zero bits are refused because an AND test on them would always pass and an OR test never
    // would. The limit of 0xFF catches high bits that both masks drop. For example 0x21 is AND
    // with CLEAR_BITS, while 0x31 asks for both clears and fails.
    return bits != 0 && mode <= 0xFFu && (wait == kEventFlagWaitAnd || wait == kEventFlagWaitOr) &&
           (clear == 0 || clear == kEventFlagClearAll || clear == kEventFlagClearBits);
}

// With pattern 0x6 and bits 0x3, AND fails since only 0x2 is present, while OR passes.
bool Test(uint64_t pattern, uint64_t bits, uint32_t mode) {
    return (mode & 0x0Fu) == kEventFlagWaitAnd ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// Returns the pattern left after a satisfied wait: from 0x6 with bits 0x3, CLEAR_ALL leaves 0,
// CLEAR_BITS leaves 0x4 and no clear mode leaves 0x6.
uint64_t Consume(uint64_t pattern, uint64_t bits, uint32_t mode) {
    if (mode & kEventFlagClearAll) {
        return 0;
    }
    if (mode & kEventFlagClearBits) {
        return pattern & ~bits;
    }
    return pattern;
}

// The live flag a handle names, or null. Under lock.
EventFlag* Find(uint64_t handle) {
    // The registry is made by the first create, so before that no handle is known.
    if (registry == nullptr) {
        return nullptr;
    }
    const auto it = registry->find(handle);
    return it == registry->end() ? nullptr : it->second;
}

// Ends every queued wait with `result`, handing over `seen`; the number released. Under lock.
int32_t ReleaseAll(EventFlag* flag, uint64_t seen, int32_t result) {
    int32_t n = 0;
    // The callback's return value becomes the waiter's result. It never returns kKeep here, so the
    // queue is emptied.
    flag->waiters.ReleaseIf(
        [&](Waiter& w) -> int64_t {
            w.seen = seen;
            ++n;
            return result;
        },
        kWhat);
    return n;
}

// The mode is checked before the handle, so a bad mode gives EINVAL even for an unknown flag. All
// paths after the lookup keep the lock from the test to the consumption or the queueing, so no set
// can slip in between and be missed.
int32_t WaitFlag(uint64_t handle, uint64_t bits, uint32_t mode, uint64_t* result, uint32_t* timeout_us,
                 bool blocking) {
    if (!ValidMode(bits, mode)) {
        return kKernelEinval;
    }
    pthread_mutex_lock(&lock);
    EventFlag* flag = Find(handle);
    if (flag == nullptr) {
        pthread_mutex_unlock(&lock);
        return kKernelEsrch;
    }
    // This comes before the pattern test: a second blocking wait gets EPERM even if its bits are
    // already set. Polls are not refused, as they never queue.
    if (blocking && (flag->attr & kEventFlagAttrMulti) == 0 && flag->waiters.first() != nullptr) {
        pthread_mutex_unlock(&lock);
        return kKernelEperm;
    }
    if (Test(flag->bits, bits, mode)) {
        // The caller gets the pattern from before the clear: with 0x3 set, a CLEAR_BITS wait for
        // 0x1 reports 0x3 and leaves 0x2.
        if (result != nullptr) {
            *result = flag->bits;
        }
        flag->bits = Consume(flag->bits, bits, mode);
        ++satisfied;
        pthread_mutex_unlock(&lock);
        return 0;
    }
    // A zero timeout never queues and answers ETIMEDOUT, where a poll answers EBUSY. Both leave
    // the pattern unchanged.
    if (!blocking || (timeout_us != nullptr && *timeout_us == 0)) {
        if (result != nullptr) {
            *result = flag->bits;
        }
        if (blocking) {
            ++timed_out;
        }
        pthread_mutex_unlock(&lock);
        return blocking ? kKernelEtimedout : kKernelEbusy;
    }

    Waiter waiter;
    waiter.bits = bits;
    waiter.mode = mode;
    flag->waiters.Push(&waiter, kWhat);
    ++flag->active;
    ++waits;
    // Microseconds become nanoseconds in 64 bits, so even the largest 32-bit timeout does not
    // overflow; -1 stands for no deadline.
    const int64_t deadline =
        timeout_us != nullptr ? runtime_wait_now_ns() + static_cast<int64_t>(*timeout_us) * 1000 : -1;
    // Without a timeout, a waiter still queued after 3 s is reported once and waits on without
    // limit. The report is written without the unit's lock (standard error may block); the record
    // stays meanwhile, this waiter being counted in `active`.
    const auto report = [&] {
        // Name and pattern are copied before unlocking, since a set may change the pattern during
        // the print.
        char name[kNameSize];
        std::memcpy(name, flag->name, kNameSize);
        const uint64_t pattern = flag->bits;
        pthread_mutex_unlock(&lock);
        std::fprintf(stderr, "Runtime: waiting over 3 s on event flag '%s' for 0x%llx (%s), pattern 0x%llx\n", name,
                     static_cast<unsigned long long>(bits), (mode & 0x0Fu) == kEventFlagWaitAnd ? "all" : "any",
                     static_cast<unsigned long long>(pattern));
        pthread_mutex_lock(&lock);
    };
    flag->waiters.Wait(&waiter, &lock, deadline, kKernelEtimedout, kReportAfterNs, report, kWhat);
    // On a timeout no other thread filled in seen, so the current pattern is taken while the lock
    // is held.
    if (waiter.result == kKernelEtimedout) {
        waiter.seen = flag->bits;
        ++timed_out;
    }

    if (result != nullptr) {
        *result = waiter.seen;
    }
    if (timeout_us != nullptr) {
        // Only a satisfied wait reports time left, rounded down: 1500 ns gives 1. A deadline
        // already passed gives 0 instead of a negative value turned into a huge unsigned one.
        const int64_t left = waiter.result == 0 ? deadline - runtime_wait_now_ns() : 0;
        *timeout_us = left > 0 ? static_cast<uint32_t>(left / 1000) : 0;
    }
    // Decided under the lock, so exactly one thread sees the count reach 0. A deleted flag can no
    // longer be found, so no new waiter can raise it again.
    const bool last = --flag->active == 0 && flag->deleted != 0;
    pthread_mutex_unlock(&lock);
    if (last) {
        delete flag;
    }
    return waiter.result;
}

const RuntimeExport exports[] = {
    {"sceKernelCreateEventFlag", guest_kernel_create_event_flag},
    {"sceKernelDeleteEventFlag", guest_kernel_delete_event_flag},
    {"sceKernelSetEventFlag", guest_kernel_set_event_flag},
    {"sceKernelClearEventFlag", guest_kernel_clear_event_flag},
    {"sceKernelWaitEventFlag", guest_kernel_wait_event_flag},
    {"sceKernelPollEventFlag", guest_kernel_poll_event_flag},
    {"sceKernelCancelEventFlag", guest_kernel_cancel_event_flag},
};

} // namespace

int32_t guest_kernel_create_event_flag(uint64_t* out, const char* name, uint32_t attr, uint64_t pattern,
                                       const void* options) {
    if (!ValidAttr(attr) || out == nullptr || name == nullptr || options != nullptr) {
        return kKernelEinval;
    }
    // Reads at most 32 bytes of the guest's string. 31 characters fit; 32 are refused, which
    // leaves room for the terminator that the zeroed record already holds.
    const size_t length = strnlen(name, kNameSize);
    if (length >= kNameSize) {
        return kKernelEnametoolong;
    }
    auto* flag = new (std::nothrow) EventFlag{};
    if (flag == nullptr) {
        return kKernelEnomem;
    }
    flag->attr = attr;
    flag->bits = pattern;
    std::memcpy(flag->name, name, length);
    uint64_t handle = 0;
    {
        Locked guard;
        try {
            if (registry == nullptr) {
                registry = new std::unordered_map<uint64_t, EventFlag*>();
            }
            // The handle number advances only after the insertion succeeds, so running out of
            // memory uses up no handle.
            registry->emplace(next_handle, flag);
        } catch (const std::bad_alloc&) {
            delete flag;
            return kKernelEnomem;
        }
        handle = next_handle++;
        ++created;
    }
    *out = handle;
    // The record may already be deleted by another thread that read `out`: print from the argument.
    std::printf("Runtime: event flag '%.*s' created (attr=0x%x, pattern=0x%llx)\n", static_cast<int>(length), name,
                attr, static_cast<unsigned long long>(pattern));
    return 0;
}

int32_t guest_kernel_delete_event_flag(uint64_t handle) {
    EventFlag* gone = nullptr;
    {
        Locked guard;
        EventFlag* flag = Find(handle);
        if (flag == nullptr) {
            return kKernelEsrch;
        }
        // Erasing first makes the handle unknown to later calls; threads already waiting still
        // hold the record and are released next.
        registry->erase(handle);
        flag->deleted = 1;
        ReleaseAll(flag, flag->bits, kKernelEacces);
        // Released waiters stay counted in active until they have run, so the record is freed here
        // only when none is inside a wait.
        if (flag->active == 0) {
            gone = flag;
        }
    }
    delete gone;
    return 0;
}

int32_t guest_kernel_set_event_flag(uint64_t handle, uint64_t bits) {
    Locked guard;
    EventFlag* flag = Find(handle);
    if (flag == nullptr) {
        return kKernelEsrch;
    }
    // For example, 0x3 is set on an empty pattern. A first CLEAR_BITS waiter for 0x1 sees 0x3 and
    // leaves 0x2, a second one for 0x1 stays queued, and a third for 0x2 is released.
    flag->bits |= bits;
    // Oldest first; later waiters are tested against the pattern as consumed so far.
    flag->waiters.ReleaseIf(
        [flag](Waiter& w) -> int64_t {
            if (!Test(flag->bits, w.bits, w.mode)) {
                return KernelWaitQueue<Waiter>::kKeep;
            }
            w.seen = flag->bits;
            flag->bits = Consume(flag->bits, w.bits, w.mode);
            ++satisfied;
            return 0;
        },
        kWhat);
    return 0;
}

int32_t guest_kernel_clear_event_flag(uint64_t handle, uint64_t mask) {
    Locked guard;
    EventFlag* flag = Find(handle);
    if (flag == nullptr) {
        return kKernelEsrch;
    }
    // The mask names the bits to keep: 0x7 with mask 0x5 leaves 0x5. Removing bits cannot satisfy
    // a wait, so the queue needs no pass.
    flag->bits &= mask;
    return 0;
}

int32_t guest_kernel_wait_event_flag(uint64_t handle, uint64_t bits, uint32_t mode, uint64_t* result,
                                     uint32_t* timeout_us) {
    return WaitFlag(handle, bits, mode, result, timeout_us, true);
}

int32_t guest_kernel_poll_event_flag(uint64_t handle, uint64_t bits, uint32_t mode, uint64_t* result) {
    return WaitFlag(handle, bits, mode, result, nullptr, false);
}

int32_t guest_kernel_cancel_event_flag(uint64_t handle, uint64_t pattern, int32_t* waiters) {
    Locked guard;
    EventFlag* flag = Find(handle);
    if (flag == nullptr) {
        return kKernelEsrch;
    }
    flag->bits = pattern;
    // Cancelled waiters receive the new pattern but consume nothing, so it stays whole for later
    // waits.
    const int32_t n = ReleaseAll(flag, pattern, kKernelEcanceled);
    if (waiters != nullptr) {
        *waiters = n;
    }
    return 0;
}

uint32_t runtime_eventflag_waiters(uint64_t handle) {
    Locked guard;
    const EventFlag* flag = Find(handle);
    return flag == nullptr ? 0 : flag->waiters.size();
}

uint64_t runtime_eventflag_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

void runtime_eventflag_report() {
    size_t c, w, s, t;
    {
        // The totals are copied together under the lock and printed after it is released, so slow
        // output holds up no guest thread.
        Locked guard;
        c = created;
        w = waits;
        s = satisfied;
        t = timed_out;
    }
    std::printf("Runtime: event flags created=%zu, blocking waits=%zu, satisfied=%zu, timeouts=%zu\n", c, w, s, t);
}
