// One stream of GPU work on the device's single queue. It always holds one open command buffer;
// Flush submits it, signalling the next tick of the scheduler's master semaphore, and opens the
// next at once. Everything that must wait for the GPU is a tick: waited on (Wait, Finish,
// WaitSubmitted), tested (IsFree) or given work to run once the GPU has finished it
// (DeferOperation, DeferPriorityOperation).
//
// Threads: one thread at a time records and submits on a scheduler (the recording thread).
// Deferred operations may be queued from any thread. All schedulers submit under the one
// process-wide `submit_mutex`, which is the lock of the queue. Commands are recorded directly into
// the open command buffer: there is no recorder thread.
//
// Callbacks never run under a lock of the scheduler or under `submit_mutex`, so they may submit,
// wait, defer more work or take `submit_mutex` themselves:
// - the submit callback runs on the submitting thread at the start of every submission, before the
//   queue is locked;
// - a deferred operation runs on the thread that polls pending operations: the end of every
//   submission (so whichever thread calls Flush, Finish or Wait) or a PopPendingOperations call;
// - a priority operation runs on the scheduler's own priority thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"

namespace Vulkan {

class Instance;

/// The semaphores of one submission: at most 4 waits and 4 signals (the scheduler adds its own
/// signal, so callers add at most 3), and an optional fence. Adding past the bounds stops the
/// process.
struct SubmitInfo {
    static constexpr u32 kMaxSemaphores = 4;

    std::array<vk::Semaphore, kMaxSemaphores> wait_semas{};
    std::array<u64, kMaxSemaphores> wait_ticks{};
    std::array<vk::Semaphore, kMaxSemaphores> signal_semas{};
    std::array<u64, kMaxSemaphores> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    void AddWait(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Semaphore semaphore, u64 tick = 1);
    void AddSignal(vk::Fence fence);
};

using SubmitFunc = Common::UniqueFunction<void, SubmitInfo&>;

class Scheduler {
public:
    /// `threaded_recording` must be false: there is no recorder thread, and asking for one stops
    /// the process rather than record differently from what the caller expects.
    explicit Scheduler(const Instance& instance, bool threaded_recording = false);
    /// Neither submits nor waits: the owner calls Finish first. Queued operations are dropped.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// Submits the open command buffer with the caller's waits, signals and fence; opens a new one.
    void Flush(SubmitInfo& info);
    void Flush();
    /// Submits, then blocks until the GPU has finished that submission.
    void Finish();
    /// Blocks until the GPU has finished `tick` (not above the current tick), submitting first when
    /// `tick` is still being recorded.
    void Wait(u64 tick);
    /// Blocks until the GPU has finished the last submitted tick.
    void WaitSubmitted();

    u64 CurrentTick() const noexcept {
        return work_semaphore.CurrentTick();
    }
    /// Whether `tick` has finished, refreshing the semaphore once when the cached value says no.
    bool IsFree(u64 tick);
    Semaphore* GetWorkSemaphore() {
        return &work_semaphore;
    }

    /// Runs `func` on a thread that polls pending operations, once the current tick has finished,
    /// with no lock held. Operations run one at a time, in the order they were deferred. Any thread.
    void DeferOperation(Common::UniqueFunction<void>&& func);
    /// Runs `func` on the scheduler's priority thread as soon as the current tick has finished,
    /// with no lock held. It must not touch recording state. Any thread.
    void DeferPriorityOperation(Common::UniqueFunction<void>&& func);
    /// Runs, on the calling thread, every deferred operation whose tick has finished. The ready
    /// operations are taken off the queue under its lock and run after it is released. While
    /// another thread is running operations this returns at once: that thread also runs the ones
    /// that became ready meanwhile, which keeps them in order.
    void PopPendingOperations();

    /// Installs the callback run at the start of every submission, on the submitting thread,
    /// with no lock held; it may add waits and signals. One that uses the queue (binding sparse
    /// memory) takes `submit_mutex` for it. Only the recording thread calls this.
    void SetSubmitCallback(SubmitFunc&& func) {
        on_submit = std::move(func);
    }

    /// The open command buffer.
    vk::CommandBuffer CommandBuffer() const {
        return current_cmdbuf;
    }
    /// Whether a command recorded now runs later on another thread (never, with direct recording).
    bool IsRecordingDeferred() const {
        return false;
    }
    /// Records one command into the open command buffer.
    template <typename F>
    void Record(F&& func) {
        func(current_cmdbuf);
    }

    /// Runs a host-side copy where it stands in the command stream. With direct recording that is
    /// now, on the calling thread: the copy has completed when this returns.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        const u64 sequence = ++host_copies_issued;
        Record([this, copy = std::forward<F>(copy), sequence](vk::CommandBuffer) mutable {
            copy();
            host_copies_done.store(sequence, std::memory_order_release);
        });
    }
    /// Runs `signal` once every host copy recorded before it has completed.
    void SignalAfterHostCopies(std::function<void()> signal);
    /// Blocks until every host copy recorded so far, and every copy-pool job, has completed.
    void WaitHostCopies();
    /// Blocks until every signal deferred by SignalAfterHostCopies has run.
    void WaitDeferredSignals();

    /// The one lock of the Vulkan queue, held by every submission of every scheduler.
    static std::mutex submit_mutex;

private:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick;
    };

    void SubmitExecution(SubmitInfo& info);
    void SubmitLocked(SubmitInfo& info);
    void AllocateWorkerCommandBuffers();
    void PriorityPendingOpsThread(std::stop_token stop);

    u32 marker_index;
    const Instance& instance;
    Semaphore work_semaphore;
    CommandPool command_pool;
    SubmitFunc on_submit;
    vk::CommandBuffer current_cmdbuf;
    std::queue<PendingOp> pending_ops;
    std::mutex pending_ops_mutex;
    bool running_pending_ops = false; // a thread is running taken operations (pending_ops_mutex)
    u32 pending_polls = 0;
    std::atomic<u32> num_pending_ops{0};
    std::queue<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;
    u64 host_copies_issued = 0;
    std::atomic<u64> host_copies_done{0};
    std::atomic<u64> deferred_signals_issued{0};
    std::shared_ptr<std::atomic<u64>> deferred_signals_done;
    // Last member: the thread starts when everything above exists and stops before it goes.
    std::jthread priority_pending_ops_thread;
};

} // namespace Vulkan
