// KqCopy: the process-wide pool of host threads that copies guest memory into staging and buffer
// memory off the recording threads.
//
// Work comes in four kinds: single tasks (Async); small copies gathered per calling thread and
// handed over as one task (QueueCopy, FlushBatch); continuations that run once everything handed
// to the pool before them has finished (AfterCopies); and data-parallel loops (ParallelFor).
// WaitAsync waits for all of it.
//
// Ordering: tasks join the newest "epoch"; AfterCopies closes that epoch with its callback and
// opens the next. Callbacks run in the order of their AfterCopies calls, each after every task
// queued (on any thread) before it, one at a time, with no lock of the pool held: a callback may
// queue more work or call AfterCopies again. The copies of one batch run in queue order on one
// thread.
//
// When the pool has no workers (KQ_COPY_THREADS=0) or bit 17 of runtime_disabled_optimizations
// is set, every operation runs inline on the caller, in call order.
//
// Threads: every function may be called from any thread. The pool is built on first use and its
// workers are joined at process exit; work still queued then is dropped.
#pragma once

#include <functional>

#include "common/types.h"
#include "common/unique_function.h"

namespace KqCopy {

/// One small copy. Copied by value into the calling thread's batch; `run` is called with the item
/// itself.
struct Item {
    void (*run)(const Item& item);
    void* context;
    u64 source;
    u64 destination;
    u64 size; // counts towards the batch's byte total
    u64 extra;
};

/// A batch is handed to the pool once it holds this many items or bytes.
inline constexpr size_t BatchItems = 256;
inline constexpr u64 BatchBytes = 512 * 1024;
/// Upper bound on the workers KQ_COPY_THREADS may ask for.
inline constexpr u32 MaxWorkers = 16;

/// The pool has workers and bit 17 of runtime_disabled_optimizations is clear.
bool Enabled();

/// Runs `task` on a worker as part of the newest epoch (inline when the pool is off).
void Async(Common::UniqueFunction<void>&& task);

/// Adds `item` to the calling thread's batch (runs it at once when the pool is off). The batch is
/// handed over when it reaches BatchItems items or BatchBytes bytes.
void QueueCopy(const Item& item);

/// Hands the calling thread's batch to the pool as one task. Nothing when the batch is empty.
void FlushBatch();

/// Runs `callback` after every task queued before the call (the caller's own batch included) and
/// after every earlier callback. With nothing pending it runs on the caller before returning;
/// otherwise on whichever thread completes the last task before it.
void AfterCopies(Common::UniqueFunction<void>&& callback);

/// Runs the calling thread's batch on the caller, then returns when no task is queued or running
/// and every callback has run. The caller runs queued tasks itself while it waits.
void WaitAsync();

/// Calls `fn(i)` once for every i below `count`, spread over the workers and the caller; returns
/// when every call has returned. Runs inline, in order, for a count below 2, inside a pool task or
/// another loop's body (no nested loops), or when the pool is off.
void ParallelFor(u64 count, const std::function<void(u64)>& fn);

/// Items in the calling thread's batch not yet handed to the pool.
size_t PendingBatchItems();

/// The pool's worker count (builds the pool).
u32 WorkerCount();

/// The CPUs the process may run on: the set bits of its affinity mask, else the hardware thread
/// count (at least 1).
u32 CountCpus();

/// The worker count for `cpus` CPUs and KQ_COPY_THREADS `setting` (null when unset): the setting
/// when given (0 or below: none; above MaxWorkers: MaxWorkers); otherwise 1 up to 3 CPUs, a
/// quarter of them up to 15, and 4 from 16.
u32 WorkerCountFor(u32 cpus, const char* setting);

} // namespace KqCopy
