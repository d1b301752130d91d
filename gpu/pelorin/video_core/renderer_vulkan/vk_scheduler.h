// One stream of GPU work on the device's single queue. It always holds one open command buffer;
// Flush submits it, signalling the next tick of the scheduler's master semaphore, and opens the
// next at once. Everything that must wait for the GPU is a tick: waited on (Wait, Finish,
// WaitSubmitted), tested (IsFree) or given work to run once the GPU has finished it
// (DeferOperation, DeferPriorityOperation).
//
// Threads: one thread at a time records and submits on a scheduler (the recording thread).
// Deferred operations may be queued from any thread. All schedulers submit under the one
// process-wide `submit_mutex`, which is the lock of the queue.
//
// Threaded recording (asked for at construction, refused by KQ_VK_RECORD_THREAD starting with '0'):
// Record then places each command in a RecordChunk instead of calling the driver, and the
// scheduler's recorder thread "kq:VkRecorder" replays the chunks it is handed (KickRecording) into
// the open command buffer, oldest first. Commands reach the buffer in recording order either way;
// every command recorded before a submission is in that submission's buffer. A command's callable
// runs on the recorder thread and must carry copies of what it needs (or RecordData spans).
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
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include <deque>
#include <span>
#include <vector>

#include "common/types.h"
#include "common/unique_function.h"
#include "shim/common/assert.h"
#include "shim/dellmast_copy.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_master_semaphore.h"
#include "video_core/renderer_vulkan/vk_record_chunk.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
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
    /// With `threaded_recording`, and unless KQ_VK_RECORD_THREAD starts with '0', starts the
    /// recorder thread.
    explicit Scheduler(const Instance& instance, bool threaded_recording = false);
    /// Neither submits nor waits: the owner calls Finish first. Queued operations are dropped;
    /// recorded commands are all executed into the open buffer before the recorder stops.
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
    /// How many times this scheduler was asked to wait for the GPU (Wait, Finish, WaitSubmitted).
    u64 WaitCount() const noexcept {
        return wait_count.load(std::memory_order_relaxed);
    }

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
    /// with no lock held. It must not touch recording state. Any thread. The thread is woken by the
    /// submission of that tick, not here: deferring costs the caller no wake-up.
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

    /// The open command buffer for direct use. On a threaded scheduler this first waits until the
    /// recorder has executed everything recorded so far, then records directly until the next
    /// kick. Recording thread only.
    [[gnu::noinline]] vk::CommandBuffer CommandBuffer();
    /// Whether a command recorded now runs later on the recorder thread.
    bool IsRecordingDeferred() const {
        return recording_threaded && !direct_mode &&
               !AmdGpu::OptimizationDisabled(AmdGpu::OptThreadedRecording);
    }
    /// Records one command: runs `func(command buffer)` now, or places it for the recorder thread.
    /// Recording thread only. A command larger than a chunk stops the process.
    template <typename F>
    void Record(F&& func) {
        if (!recording_threaded || direct_mode) {
            func(current_cmdbuf);
            return;
        }
        if (AmdGpu::OptimizationDisabled(AmdGpu::OptThreadedRecording)) {
            EnterDirectMode();
            func(current_cmdbuf);
            return;
        }
        // A refused Push leaves `func` untouched for the fresh chunk.
        if (!record_chunk->Push(std::forward<F>(func))) {
            RetireChunk();
            ASSERT(record_chunk->Push(std::forward<F>(func)));
        }
    }
    /// A copy of `data` that stays valid until the next command recorded after it has executed:
    /// `data` itself when recording directly or when it is empty. Recording thread only.
    template <typename T>
    std::span<const T> RecordData(std::span<const T> data) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!IsRecordingDeferred() || data.empty()) {
            return data;
        }
        ReserveRecordData(data.size_bytes() + alignof(T));
        void* copy = record_chunk->Allocate(data.size_bytes(), alignof(T));
        ASSERT(copy != nullptr);
        std::memcpy(copy, data.data(), data.size_bytes());
        return {static_cast<const T*>(copy), data.size()};
    }
    /// Makes sure `bytes` of data plus 1024 bytes for the command that uses them land in the current
    /// chunk. More than a chunk stops the process. Recording thread only.
    void ReserveRecordData(std::size_t bytes);
    /// Hands recorded chunks to the recorder and ends direct mode. Without `force`, a lone current
    /// chunk goes only once 32 KiB of it are used. Recording thread only.
    void KickRecording(bool force);
    /// Kicks, then blocks until the recorder has executed everything. Recording thread only.
    void SyncRecording();

    /// Switches to direct mode because of a CommandBuffer() call: a count read and reset by the
    /// frame statistics.
    static std::atomic<u64> direct_recordings;
    /// With KQ_RECORDER_TRACE starting with '1', counts `caller` and prints the 8 most frequent
    /// callers at every 2000th call. Any thread.
    static void TraceDirectRecording(const void* caller);

    /// Opens a dynamic-rendering pass for `state` unless the same pass (byte for byte) is open.
    /// Recording thread only, as the rest of the pass and dynamic-state calls.
    void BeginRendering(const RenderState& state);
    /// Closes the open pass, if any. Everything recorded outside a pass calls this first.
    void EndRendering();
    bool IsRenderingWith(const RenderState& state) const {
        return is_rendering && render_state == state;
    }
    bool IsRendering() const {
        return is_rendering;
    }
    /// Moves on with every pass begun: while it is unchanged and IsRendering holds, the open pass
    /// is still the one begun then.
    u64 PassSerial() const {
        return pass_serial;
    }
    bool WillBeginRendering(const RenderState& state) const {
        return !IsRenderingWith(state);
    }
    /// The state last given to BeginRendering.
    const RenderState& GetRenderState() const {
        return render_state;
    }
    /// The dynamic state last set on the open command buffer; all dirty on a new buffer.
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }

    /// Runs a host-side copy where it stands in the command stream: on the recorder thread when
    /// recording is deferred, else now, on the calling thread.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        const u64 sequence = ++host_copies_issued;
        Record([this, copy = std::forward<F>(copy), sequence](vk::CommandBuffer) mutable {
            copy();
            host_copies_done.store(sequence, std::memory_order_release);
        });
    }
    /// Queues a small guest copy that work recorded after it depends on. It runs on the copy pool
    /// (at once on the caller when the pool is off), handed over when the queue fills and at the
    /// latest by the next submission, SignalAfterHostCopies or WaitHostCopies of this scheduler,
    /// whichever recording thread queued it: the queue belongs to the scheduler, not to a thread.
    /// Recording threads (the command thread and the draw pipe's recording thread, which use the
    /// scheduler one after the other); takes a short lock of the queue.
    void QueueHostCopy(const KqCopy::Item& item);
    /// Copies queued by QueueHostCopy and not yet handed to the pool.
    size_t QueuedHostCopies();
    /// Hands the copies of QueueHostCopy to the pool as one task, so that work the pool is given
    /// later (KqCopy::AfterCopies) follows them.
    void HandOverQueuedCopies();
    /// Runs `signal` once every host copy recorded or queued before it has completed.
    void SignalAfterHostCopies(std::function<void()> signal);
    /// Blocks until every host copy recorded or queued so far, and every copy-pool job, has
    /// completed.
    void WaitHostCopies();
    /// Blocks until every signal deferred by SignalAfterHostCopies has run.
    void WaitDeferredSignals();

    /// The one lock of the Vulkan queue, held by every submission of every scheduler.
    static std::mutex submit_mutex;
    /// Waits until the device is idle with `submit_mutex` held: the wait uses every queue of the
    /// device, which no thread may submit to meanwhile. The caller must not hold `submit_mutex`;
    /// every submission waits only on ticks submitted before it, so the wait ends. A failure is
    /// logged (with `what`) and otherwise ignored. Any thread.
    static void WaitDeviceIdle(vk::Device device, const char* what);

private:
    struct PendingOp {
        Common::UniqueFunction<void> callback;
        u64 gpu_tick;
    };

    using ChunkPtr = std::unique_ptr<RecordChunk>;

    void SubmitExecution(SubmitInfo& info);
    void RetireChunk();
    ChunkPtr AcquireChunk();
    void EnterDirectMode();
    void RecorderThread(std::stop_token stop);
    void SubmitLocked(SubmitInfo& info);
    void AllocateWorkerCommandBuffers();
    void PriorityPendingOpsThread(std::stop_token stop);
    void WakePriorityThread();

    u32 marker_index;
    const Instance& instance;
    Semaphore work_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state{};
    SubmitFunc on_submit;
    vk::CommandBuffer current_cmdbuf;
    std::queue<PendingOp> pending_ops;
    std::mutex pending_ops_mutex;
    bool running_pending_ops = false; // a thread is running taken operations (pending_ops_mutex)
    u32 pending_polls = 0;
    std::atomic<u32> num_pending_ops{0};
    std::atomic<u64> wait_count{0};
    std::queue<PendingOp> priority_pending_ops;
    std::mutex priority_pending_ops_mutex;
    std::condition_variable_any priority_pending_ops_cv;
    // Priority operations were queued since the priority thread was last woken.
    std::atomic<bool> priority_wake{false};
    RenderState render_state{};
    bool is_rendering = false;
    u64 pass_serial = 0;
    // Threaded recording. `record_chunk` and `full_chunks` belong to the recording thread; the
    // queue, the free list and the two flags are guarded by `recorder_mutex`.
    ChunkPtr record_chunk;
    std::vector<ChunkPtr> full_chunks;
    std::mutex recorder_mutex;
    std::condition_variable_any recorder_cv;
    std::condition_variable recorder_idle_cv;
    std::deque<ChunkPtr> recorder_queue;
    std::vector<ChunkPtr> free_chunks;
    bool recorder_busy = false;
    std::atomic<u64> queued_chunks{0}; // length of recorder_queue, for the recorder's spin
    bool recorder_sleeping = false;
    bool direct_mode = false;
    bool recording_threaded = false;
    // QueueHostCopy's copies not yet handed to the pool, and their bytes.
    std::mutex queued_copies_mutex;
    std::vector<KqCopy::Item> queued_copies;
    u64 queued_copy_bytes = 0;
    u64 host_copies_issued = 0;
    std::atomic<u64> host_copies_done{0};
    std::atomic<u64> deferred_signals_issued{0};
    std::shared_ptr<std::atomic<u64>> deferred_signals_done;
    // Last members: the threads start when everything above exists and stop before it goes.
    std::jthread priority_pending_ops_thread;
    std::jthread recorder_thread;
};

} // namespace Vulkan
