// The host copy worker pool as the scheduler sees it. This least form has no workers: copies run
// on the thread that issues them, so nothing is ever pending or in flight. FlushBatch and
// WaitAsync then have nothing to do and AfterCopies calls its callback at once, which is the
// pool's documented behaviour while it is off.
#pragma once

#include <functional>
#include <utility>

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
};
