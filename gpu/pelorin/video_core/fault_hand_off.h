// Guest faults whose service needs more than the page bits, handed from the faulting thread's
// signal handler to a worker thread that serves them while the handler waits.
#pragma once

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "common/types.h"

namespace VideoCore {

/// A fixed set of worker threads and a fixed table of requests. The worker threads exist from
/// construction to destruction; nothing is ever allocated after construction.
///
/// Threads: `Run` is async-signal-safe. It claims a request slot with atomics, wakes a worker
/// through a futex and waits on the slot's futex until the worker has served it. It allocates
/// nothing and takes no lock, so a guest thread may call it inside its SIGSEGV handler whatever it
/// was doing. The service runs on a worker with no lock of the caller held: it may allocate, take
/// the caches' locks, post to the command processor and wait for the GPU. A service must not
/// wait for a thread that is itself waiting in `Run` (a worker serves one request at a time; with
/// every worker busy, further requests wait for a free worker).
class FaultHandOff {
public:
    /// Serves one fault: true when it was the caches' (the access is to be retried).
    using Service = bool (*)(void* context, VAddr address, u64 size, bool is_write);

    static constexpr u32 MaxRequests = 64;
    static constexpr u32 DefaultWorkers = 4;

    /// Starts `workers` threads named "kq:Fault0", "kq:Fault1", ...
    FaultHandOff(Service service, void* context, u32 workers = DefaultWorkers);
    /// Stops and joins the workers. No thread may be inside `Run` then.
    ~FaultHandOff();

    FaultHandOff(const FaultHandOff&) = delete;
    FaultHandOff& operator=(const FaultHandOff&) = delete;

    /// service(context, address, size, is_write) on a worker; returns its result. Blocks until a
    /// request slot is free and then until the service has run. Async-signal-safe.
    bool Run(VAddr address, u64 size, bool is_write);

    /// The same within `timeout_ms` milliseconds of waiting: 1 or 0 as the service answered, -1
    /// when it did not finish in time (a request a worker has begun is finished and released by
    /// that worker). For a faulting thread that holds a lock the service may come to wait for.
    /// Async-signal-safe.
    int RunWithin(VAddr address, u64 size, bool is_write, u64 timeout_ms);

    /// Whether the workers run in this process: false in a child forked after construction (a
    /// death test's), which has none and serves its faults itself. Async-signal-safe.
    bool HasWorkers() const;

    /// Requests served since construction.
    u64 Served() const {
        return served.load(std::memory_order_relaxed);
    }

private:
    // Abandoned: Running, and its caller gave up waiting; the worker frees the slot.
    enum : u32 { Free = 0, Filling = 1, Ready = 2, Running = 3, Done = 4, Abandoned = 5 };

    struct alignas(64) Request {
        std::atomic<u32> state{Free};
        VAddr address = 0;
        u64 size = 0;
        bool is_write = false;
        bool result = false;
    };

    void Worker(u32 index);
    /// A free slot, or null when none came free before `deadline_ns` (0: no deadline).
    Request* Claim(u64 deadline_ns);
    void Release(Request* request);

    Service service;
    void* context;
    std::array<Request, MaxRequests> requests;
    // Bumped for every ready request (and at stop); workers wait on it while nothing is ready.
    alignas(64) std::atomic<u32> ready_seq{0};
    // Bumped whenever a slot becomes free; callers wait on it while every slot is taken.
    alignas(64) std::atomic<u32> free_seq{0};
    std::atomic<bool> stop{false};
    const long owner_pid;
    std::atomic<u64> served{0};
    std::vector<std::thread> workers;
};

} // namespace VideoCore
