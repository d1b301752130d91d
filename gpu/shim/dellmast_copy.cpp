/*
 * Runs copy work on worker threads that share one mutex, one task queue and a list of epochs.
 * Small copies gather in a thread-local batch that becomes a single task. Each queued task is
 * counted in the newest epoch, and the thread that finishes a task retires drained epochs from the
 * front and runs their callbacks. Loops bypass the queue: the caller publishes a job, and the
 * caller and any free workers claim its indices from an atomic counter.
 */
#include "shim/dellmast_copy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread.h"
#include "runtime_gpu_services.h"
#include "shim/kq_threads.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace KqCopy {
namespace {

bool PoolSwitchedOff() {
    return AmdGpu::OptimizationDisabled(AmdGpu::OptCopyPool);
}

struct Batch {
    std::vector<Item> items;
    u64 bytes = 0;
};

thread_local Batch batch;
// Set while this thread runs pool work, a task or its share of a loop: loops started there run
// inline instead of waiting on workers that may all be busy with this very work.
thread_local bool in_copy_thread = false;

// Puts back the previous value instead of clearing the flag, so an inner scope cannot end an outer
// one early.
class CopyThreadScope {
public:
    CopyThreadScope() : saved{std::exchange(in_copy_thread, true)} {}
    ~CopyThreadScope() {
        in_copy_thread = saved;
    }
    CopyThreadScope(const CopyThreadScope&) = delete;
    CopyThreadScope& operator=(const CopyThreadScope&) = delete;

private:
    bool saved;
};

// `task` points at the caller's function and is valid only until `done` reaches `count`. The job
// itself is held by shared_ptr, so a late worker can still read the counters.
struct Job {
    const std::function<void(u64)>* task;
    u64 count;
    std::atomic<u64> next{0};
    std::atomic<u64> done{0};
};

// Takes indices until the job is exhausted. A late taker sees an index past the end and never
// touches the body, which may be gone by then.
void RunJob(Job& job) {
    CopyThreadScope scope;
    for (u64 i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
         i = job.next.fetch_add(1, std::memory_order_relaxed)) {
        (*job.task)(i);
        // Release pairs with the acquire load in ParallelFor: once the caller sees the full count,
        // it also sees everything the bodies wrote.
        job.done.fetch_add(1, std::memory_order_release);
    }
}

struct Task {
    Common::UniqueFunction<void> run;
    u64 epoch;
};

// `pending` counts tasks queued or running. The callbacks wait for it to reach zero and for all
// older epochs to be retired.
struct Epoch {
    size_t pending = 0;
    std::vector<Common::UniqueFunction<void>> callbacks;
};

class Pool {
public:
    Pool() {
        const char* setting = std::getenv("KQ_COPY_THREADS");
        const u32 workers = WorkerCountFor(CountCpus(), setting);
        // The list is never empty from here on: its last element is the open epoch that new tasks
        // join. It must exist before the first worker starts.
        epochs.emplace_back();
        threads.reserve(workers);
        for (u32 i = 0; i < workers; ++i) {
            threads.emplace_back([this, i] { WorkerLoop(i); });
        }
    }

    ~Pool() {
        {
            std::scoped_lock lock{mutex};
            // Set under the mutex so that a worker between its `stop` check and its wait cannot
            // miss the wake-up.
            stop = true;
        }
        cv.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    bool Off() const {
        return threads.empty() || PoolSwitchedOff();
    }

    u32 Workers() const {
        return static_cast<u32>(threads.size());
    }

    void Async(Common::UniqueFunction<void>&& task) {
        if (Off()) {
            task();
            return;
        }
        {
            std::scoped_lock lock{mutex};
            ++epochs.back().pending;
            ++pending;
            // Tasks carry an absolute epoch number, because positions shift as old epochs are
            // popped. With base 5 and two epochs the task gets 6; after one is retired, the base
            // is 6 and the task's epoch is at index 0.
            async_tasks.push_back({std::move(task), epoch_base + epochs.size() - 1});
        }
        cv.notify_one();
    }

    void AfterCopies(Common::UniqueFunction<void>&& callback) {
        // Comes before the lock, since flushing takes the same mutex, and puts the caller's own
        // copies into the epoch about to be closed.
        FlushBatch();
        {
            std::unique_lock lock{mutex};
            // `draining` matters even with a single empty epoch: earlier callbacks may have left
            // the list without having finished, and this one must not overtake them.
            if (!(epochs.size() == 1 && epochs.front().pending == 0 && !draining)) {
                epochs.back().callbacks.push_back(std::move(callback));
                epochs.emplace_back();
                return;
            }
        }
        callback();
    }

    void WaitAsync() {
        Batch own = std::exchange(batch, {});
        for (const Item& item : own.items) {
            item.run(item);
        }
        std::unique_lock lock{mutex};
        // Covers unfinished tasks, callbacks not yet collected and callbacks still running. A pool
        // task or a callback run by Complete must not call this, as it would wait for itself.
        while (pending != 0 || epochs.size() != 1 || draining) {
            if (!async_tasks.empty()) {
                Task task = std::move(async_tasks.front());
                async_tasks.pop_front();
                Complete(task, lock);
                continue;
            }
            // Finishing a task does not signal `cv`, so the wait polls, releasing the mutex to let
            // other threads make progress.
            lock.unlock();
            sched_yield();
            lock.lock();
        }
    }

    void ParallelFor(u64 count, const std::function<void(u64)>& fn) {
        if (count < 2 || in_copy_thread || Off()) {
            for (u64 i = 0; i < count; ++i) {
                fn(i);
            }
            return;
        }
        auto job = std::make_shared<Job>();
        job->task = &fn;
        job->count = count;
        {
            std::scoped_lock lock{mutex};
            // There is one slot, so a concurrent loop may replace this job. It still completes,
            // because its caller works through the remaining indices itself.
            current = job;
            ++generation;
        }
        cv.notify_all();
        RunJob(*job);
        // Every index is claimed by now, but workers may still be inside `fn`, which belongs to
        // the caller and must outlive them.
        while (job->done.load(std::memory_order_acquire) < count) {
            sched_yield();
        }
        std::scoped_lock lock{mutex};
        // Clears the slot only if no other loop has taken it since.
        if (current == job) {
            current.reset();
        }
    }

private:
    void WorkerLoop(u32 index) {
        const std::string name = "kq:Copy" + std::to_string(index);
        Common::SetCurrentThreadName(name.c_str());
        u64 seen_generation = 0;
        std::unique_lock lock{mutex};
        while (!stop) {
            if (!async_tasks.empty()) {
                Task task = std::move(async_tasks.front());
                async_tasks.pop_front();
                Complete(task, lock);
            } else if (current && generation != seen_generation) {
                std::shared_ptr<Job> job = current;
                seen_generation = generation;
                lock.unlock();
                RunJob(*job);
                job.reset();
                lock.lock();
            } else {
                cv.wait(lock);
            }
        }
    }

    // Runs `task` with `lock` released and retires it; returns with `lock` held. Whoever finishes
    // a task closes the epochs it completed and runs their callbacks, unless another thread is at
    // it already (that thread looks again after each round, so nothing is left behind).
    void Complete(Task& task, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        {
            // The task's captures go before the lock is taken again.
            CopyThreadScope scope;
            Common::UniqueFunction<void> run = std::move(task.run);
            run();
        }
        lock.lock();
        --epochs[task.epoch - epoch_base].pending;
        --pending;
        if (draining) {
            return;
        }
        draining = true;
        std::vector<Common::UniqueFunction<void>> ready;
        while (true) {
            // Only the front is examined, so an epoch that drains early waits behind a busy older
            // one and callbacks keep their order. The open epoch is never popped.
            while (epochs.size() >= 2 && epochs.front().pending == 0) {
                for (auto& callback : epochs.front().callbacks) {
                    ready.push_back(std::move(callback));
                }
                epochs.pop_front();
                ++epoch_base;
            }
            if (ready.empty()) {
                break;
            }
            // Callbacks run unlocked because they may queue work. `draining` stays set meanwhile,
            // so an AfterCopies call from one of them is queued rather than run at once, and the
            // next round picks it up.
            lock.unlock();
            for (auto& callback : ready) {
                callback();
            }
            ready.clear();
            lock.lock();
        }
        // The lock has been held since the last check found nothing ready, so no completion can
        // slip in between and leave its epoch unretired.
        draining = false;
    }

    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<Job> current;
    u64 generation = 0;
    bool stop = false;
    std::deque<Task> async_tasks;
    std::deque<Epoch> epochs;
    // Absolute number of `epochs.front()`; it advances with each pop.
    u64 epoch_base = 0;
    // Sum of `pending` over all epochs, so WaitAsync need not walk the list.
    size_t pending = 0;
    bool draining = false;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

} // namespace

bool Enabled() {
    return !GetPool().Off();
}

void Async(Common::UniqueFunction<void>&& task) {
    GetPool().Async(std::move(task));
}

void QueueCopy(const Item& item) {
    if (GetPool().Off()) {
        // Copies queued before the pool went off run first.
        FlushBatch();
        item.run(item);
        return;
    }
    if (batch.items.capacity() < BatchItems) {
        batch.items.reserve(BatchItems);
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    // Whichever limit comes first: 4 KiB copies reach the 512 KiB limit at 128 items, while tiny
    // ones stop at 256.
    if (batch.bytes >= BatchBytes || batch.items.size() >= BatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (batch.items.empty()) {
        return;
    }
    // The batch is emptied before the hand-over because the task may run inline, and an item that
    // queues further copies must find a fresh batch.
    std::vector<Item> items = std::exchange(batch.items, {});
    batch.items.reserve(BatchItems);
    batch.bytes = 0;
    GetPool().Async([items = std::move(items)] {
        for (const Item& item : items) {
            item.run(item);
        }
    });
}

void AfterCopies(Common::UniqueFunction<void>&& callback) {
    GetPool().AfterCopies(std::move(callback));
}

void WaitAsync() {
    GetPool().WaitAsync();
}

void ParallelFor(u64 count, const std::function<void(u64)>& fn) {
    GetPool().ParallelFor(count, fn);
}

size_t PendingBatchItems() {
    return batch.items.size();
}

u32 WorkerCount() {
    return GetPool().Workers();
}

u32 CountCpus() {
    return KqThreads::Available();
}

u32 WorkerCountFor(u32 cpus, const char* setting) {
    if (setting != nullptr && setting[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(setting, &end, 10);
        // A setting that is not a number counts as unset.
        if (end != setting) {
            // Tested before the range error, so a hugely negative setting, which strtol reports as
            // LONG_MIN with ERANGE, also means no workers.
            if (value <= 0) {
                return 0;
            }
            return errno == ERANGE || value > static_cast<long>(MaxWorkers) ? MaxWorkers : static_cast<u32>(value);
        }
    }
    if (cpus <= 3) {
        return 1;
    }
    if (cpus < 16) {
        // Rounds down: 4 to 7 CPUs give 1 worker, 12 to 15 give 3.
        return cpus / 4;
    }
    return 4;
}

} // namespace KqCopy
