// The host copy worker pool as the scheduler sees it. The runtime has no workers yet: copies run
// on the thread that issues them, so nothing is ever pending or in flight; FlushBatch and
// WaitAsync have nothing to do and AfterCopies calls its callback at once, which is the pool's
// documented behaviour while it is off. Workers installed with SetWorkers (tests do, to hold jobs
// back) receive the three ordering calls instead.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "common/types.h"

class KqCopy {
public:
    /// Where queued copies run when the pool has workers.
    class Workers {
    public:
        virtual ~Workers() = default;
        virtual void FlushBatch() = 0;
        virtual void AfterCopies(std::function<void()> callback) = 0;
        virtual void WaitAsync() = 0;
    };

    /// Installs `workers` (null: none). The caller keeps them alive until they are replaced, and
    /// installs them while no copy, signal or wait is in progress.
    static void SetWorkers(Workers* workers) {
        installed.store(workers, std::memory_order_release);
    }

    /// Hands the calling thread's batch of queued copies to the pool.
    static void FlushBatch() {
        if (Workers* workers = installed.load(std::memory_order_acquire)) {
            workers->FlushBatch();
        }
    }
    /// Runs `callback` once every copy queued before the call has completed: at once on the
    /// calling thread when nothing is pending, else on a worker.
    static void AfterCopies(std::function<void()> callback) {
        if (Workers* workers = installed.load(std::memory_order_acquire)) {
            workers->AfterCopies(std::move(callback));
            return;
        }
        callback();
    }
    /// Blocks until every asynchronous copy job has finished.
    static void WaitAsync() {
        if (Workers* workers = installed.load(std::memory_order_acquire)) {
            workers->WaitAsync();
        }
    }
    /// Whether the pool is usable (it has workers and bit 17 of the runtime's mask of switched-off
    /// optimisations is clear); never in this form.
    static bool Enabled() {
        return false;
    }
    /// Runs `func(i)` for every i in [0, count) and returns when all have finished; here on the
    /// calling thread.
    static void ParallelFor(u64 count, const std::function<void(u64)>& func) {
        for (u64 i = 0; i < count; ++i) {
            func(i);
        }
    }

private:
    static inline std::atomic<Workers*> installed{nullptr};
};
