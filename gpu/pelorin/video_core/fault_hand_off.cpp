/*
 * Hands a fault from the thread that hit it to a worker through a fixed table of slots, using only
 * atomics and futexes on the caller's side. A caller claims a Free slot, fills it, marks it Ready
 * and sleeps on that slot's state; a worker moves it to Running, calls the service and marks it
 * Done, and the caller then frees it. Two counters, one for ready requests and one for freed
 * slots, let either side sleep without missing a change made after its scan. A caller with a
 * deadline may leave early, and compare-exchanges on the state then settle who frees the slot.
 */
#include "video_core/fault_hand_off.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/thread.h"

namespace VideoCore {

namespace {

// The futex word of an atomic: std::atomic<u32> is a plain, lock-free 32-bit word.
u32* Word(std::atomic<u32>& atomic) {
    // The kernel compares and sleeps on the raw 32-bit word, so the atomic must hold nothing else.
    static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free);
    return reinterpret_cast<u32*>(&atomic);
}

// Monotonic nanoseconds (clock_gettime is async-signal-safe).
u64 NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

// Sleeps while `*word` equals `expected` (or returns at once when it does not), until
// `deadline_ns` when it is not 0; may wake early. False once the deadline has passed.
bool FutexWait(std::atomic<u32>& word, u32 expected, u64 deadline_ns = 0) {
    if (deadline_ns == 0) {
        syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return true;
    }
    const u64 now = NowNs();
    if (now >= deadline_ns) {
        return false;
    }
    const u64 left = deadline_ns - now;
    // The kernel takes a relative timeout: 1,500,000,000 ns left becomes 1 s and 500,000,000 ns.
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    // A timeout also returns true, so the caller checks its condition once more before the next
    // call reports the passed deadline.
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
    return true;
}

void FutexWake(std::atomic<u32>& word, int count) {
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace

FaultHandOff::FaultHandOff(Service service_, void* context_, u32 count)
    : service{service_}, context{context_}, owner_pid{syscall(SYS_getpid)} {
    workers.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        workers.emplace_back([this, i] { Worker(i); });
    }
}

FaultHandOff::~FaultHandOff() {
    // Destroying a joinable std::thread ends the process, so the child moves the vector into a
    // heap object that is never deleted.
    if (syscall(SYS_getpid) != owner_pid) {
        // A forked child has no workers to stop: their records are left alone.
        new std::vector<std::thread>(std::move(workers));
        return;
    }
    stop.store(true, std::memory_order_release);
    ready_seq.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(ready_seq, INT_MAX);
    for (std::thread& worker : workers) {
        worker.join();
    }
}

bool FaultHandOff::HasWorkers() const {
    // A forked child still has a non-empty vector, because fork copies the memory but only the
    // calling thread; the process id tells them apart.
    return !workers.empty() && syscall(SYS_getpid) == owner_pid;
}

FaultHandOff::Request* FaultHandOff::Claim(u64 deadline_ns) {
    for (;;) {
        // Read before the scan: a slot freed after the scan passed it changes the counter, so the
        // wait below returns at once.
        const u32 seq = free_seq.load(std::memory_order_acquire);
        for (Request& request : requests) {
            u32 expected = Free;
            if (request.state.load(std::memory_order_relaxed) == Free &&
                request.state.compare_exchange_strong(expected, Filling, std::memory_order_acquire)) {
                return &request;
            }
        }
        if (!FutexWait(free_seq, seq, deadline_ns)) {
            return nullptr;
        }
    }
}

void FaultHandOff::Release(Request* request) {
    request->state.store(Free, std::memory_order_release);
    free_seq.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(free_seq, 1);
}

bool FaultHandOff::Run(VAddr address, u64 size, bool is_write) {
    return RunWithin(address, size, is_write, 0) == 1;
}

int FaultHandOff::RunWithin(VAddr address, u64 size, bool is_write, u64 timeout_ms) {
    // The interrupted code may be about to read errno, which the futex calls can change, so every
    // return restores it.
    const int saved_errno = errno;
    // One deadline covers both the wait for a slot and the wait for the service.
    const u64 deadline = timeout_ms == 0 ? 0 : NowNs() + timeout_ms * 1'000'000;
    Request* const request = Claim(deadline);
    if (request == nullptr) {
        errno = saved_errno;
        return -1;
    }
    request->address = address;
    request->size = size;
    request->is_write = is_write;
    // The release store publishes the three fields to the worker whose acquire exchange takes the
    // slot.
    request->state.store(Ready, std::memory_order_release);
    ready_seq.fetch_add(1, std::memory_order_acq_rel);
    FutexWake(ready_seq, 1);
    for (u32 state = request->state.load(std::memory_order_acquire); state != Done;
         state = request->state.load(std::memory_order_acquire)) {
        if (FutexWait(request->state, state, deadline)) {
            continue;
        }
        // Out of time: a request no worker took is withdrawn; one being served is left to its
        // worker, which releases it.
        u32 expected = Ready;
        if (request->state.compare_exchange_strong(expected, Free, std::memory_order_acq_rel)) {
            free_seq.fetch_add(1, std::memory_order_acq_rel);
            FutexWake(free_seq, 1);
            errno = saved_errno;
            return -1;
        }
        expected = Running;
        // If this exchange fails too, the worker has just finished: the loop sees Done and the
        // answer is returned despite the timeout.
        if (request->state.compare_exchange_strong(expected, Abandoned, std::memory_order_acq_rel)) {
            errno = saved_errno;
            return -1;
        }
        // It became Done meanwhile.
    }
    // Copied before the release, after which another caller may claim the slot and have its result
    // overwritten.
    const bool result = request->result;
    Release(request);
    errno = saved_errno;
    return result ? 1 : 0;
}

void FaultHandOff::Worker(u32 index) {
    char name[16];
    std::snprintf(name, sizeof(name), "kq:Fault%u", index);
    Common::SetCurrentThreadName(name);
    while (!stop.load(std::memory_order_acquire)) {
        const u32 seq = ready_seq.load(std::memory_order_acquire);
        bool ran = false;
        for (Request& request : requests) {
            u32 expected = Ready;
            if (request.state.load(std::memory_order_relaxed) != Ready ||
                !request.state.compare_exchange_strong(expected, Running, std::memory_order_acquire)) {
                continue;
            }
            request.result = service(context, request.address, request.size, request.is_write);
            served.fetch_add(1, std::memory_order_relaxed);
            expected = Running;
            // Fails only when the caller has set Abandoned, which leaves this worker as the slot's
            // sole owner.
            if (request.state.compare_exchange_strong(expected, Done, std::memory_order_acq_rel)) {
                FutexWake(request.state, 1);
            } else {
                Release(&request); // its caller gave up waiting
            }
            ran = true;
        }
        // Sleeps only after a pass that served nothing; a request made ready during that pass has
        // already changed the counter.
        if (!ran) {
            FutexWait(ready_seq, seq);
        }
    }
}

} // namespace VideoCore
