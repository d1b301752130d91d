// The host copy worker pool as the scheduler sees it. This least form has no workers: copies run
// on the thread that issues them, so nothing is ever pending or in flight. FlushBatch and
// WaitAsync then have nothing to do and AfterCopies calls its callback at once, which is the
// pool's documented behaviour while it is off.
#pragma once

#include <functional>
#include <utility>

#include "common/types.h"

class KqCopy {
public:
    /// Hands the calling thread's batch of queued copies to the pool.
    static void FlushBatch() {}
    /// Runs `callback` once every copy queued before the call has completed.
    static void AfterCopies(std::function<void()> callback) {
        callback();
    }
    /// Blocks until every asynchronous copy job has finished.
    static void WaitAsync() {}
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
};
