/*
 * Collects GPU commands into chunks, replays them on a recorder thread into the open command
 * buffer, and submits that buffer with a tick the GPU signals on completion. Recording fills the
 * current chunk, a kick queues it for the recorder, and a submission drains the recorder and the
 * host copies before it ends the buffer and opens the next. Work deferred until a tick runs either
 * on a polling thread or on a dedicated priority thread. The chunk queue is shared under the
 * recorder's mutex, while the open chunk and the full ones belong to the recording thread. Direct
 * use of the command buffer requires an idle recorder.
 */
#include "video_core/renderer_vulkan/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <immintrin.h>

#include "common/thread.h"
#include "runtime_gpu_services.h"
#include "shim/dellmast_copy.h"
#include "shim/kq_stats.h"
#include "shim/kq_threads.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

// The first three schedulers get markers 0, 1 and 2; the fourth and later ones share 3, as the
// construction count never goes down.
constexpr u32 kMaxMarkerIndex = 3;
// With 32, polls 1 to 31 on an unfinished front operation rely on the last known GPU tick and the
// 32nd asks the semaphore again.
constexpr u32 kPollsPerRefresh = 32;

std::atomic<u32> g_schedulers_constructed{0};

using AmdGpu::OptimizationDisabled;
using AmdGpu::OptPollRefreshInterval;
using AmdGpu::OptWaitDeferredSignals;

// A lone current chunk is handed over by a non-forced kick only from this size on, so that the
// recorder wakes at most once per such slice.
constexpr std::size_t kKickThreshold = 32 * 1024;
// Room kept behind reserved data for the command that points to it.
constexpr std::size_t kRecordDataReserve = 1024;
// Reading the clock costs far more than a pause, so the deadline and the stop request are looked
// at once per 256 pauses.
constexpr u32 kPausesPerClockRead = 256;
constexpr u32 kTraceReportInterval = 2000;
constexpr std::size_t kTraceReportCallers = 8;

bool RecorderThreadAllowed() {
    const char* value = std::getenv("KQ_VK_RECORD_THREAD");
    return value == nullptr || value[0] != '0';
}

// How long the recorder spins for the next chunk before it sleeps: longer when processors are
// plentiful enough that a spinning thread takes nobody's place.
std::chrono::nanoseconds RecorderSpinTime() {
    // Evaluated once per process: 20 microseconds with fewer than 12 processors available, 200
    // otherwise.
    static const std::chrono::nanoseconds spin = KqThreads::Available() < 12
                                                     ? std::chrono::nanoseconds{std::chrono::microseconds{20}}
                                                     : std::chrono::nanoseconds{std::chrono::microseconds{200}};
    return spin;
}

// Adds the steady-clock time of its scope to a statistics counter, also on the way out of a stop.
class ScopedTimer {
public:
    explicit ScopedTimer(KqStats::Counter& counter_) : counter{counter_}, start{std::chrono::steady_clock::now()} {}
    ~ScopedTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        counter.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                          std::memory_order_relaxed);
    }

private:
    KqStats::Counter& counter;
    std::chrono::steady_clock::time_point start;
};

} // namespace

// One lock for all schedulers, because Vulkan requires the host to serialize submissions to a
// queue and a device idle wait counts as access to every queue.
std::mutex Scheduler::submit_mutex;

void Scheduler::WaitDeviceIdle(vk::Device device, const char* what) {
    const std::scoped_lock lock{submit_mutex};
    const vk::Result result = device.waitIdle();
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Waiting for the device to go idle ({}) failed: {}", what, vk::to_string(result));
    }
}
// Counts the switches into direct mode, not the calls of CommandBuffer: repeated calls while the
// mode lasts add nothing.
std::atomic<u64> Scheduler::direct_recordings{0};

// Semaphore and tick share an index, since the submission passes the two arrays side by side.
// Vulkan ignores the tick of a binary semaphore.
void SubmitInfo::AddWait(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_wait_semas < kMaxSemaphores, "A submission waits on at most {} semaphores", kMaxSemaphores);
    wait_semas[num_wait_semas] = semaphore;
    wait_ticks[num_wait_semas] = tick;
    ++num_wait_semas;
}

// SubmitLocked adds the scheduler's own semaphore through here too, so callers can use at most
// kMaxSemaphores - 1 signals per submission.
void SubmitInfo::AddSignal(vk::Semaphore semaphore, u64 tick) {
    ASSERT_MSG(num_signal_semas < kMaxSemaphores, "A submission signals at most {} semaphores", kMaxSemaphores);
    signal_semas[num_signal_semas] = semaphore;
    signal_ticks[num_signal_semas] = tick;
    ++num_signal_semas;
}

// A submission carries one fence, so a second call replaces the first.
void SubmitInfo::AddSignal(vk::Fence fence_) {
    fence = fence_;
}

Scheduler::Scheduler(const Instance& instance_, bool threaded_recording)
    : marker_index{std::min(g_schedulers_constructed.fetch_add(1), kMaxMarkerIndex)}, instance{instance_},
      work_semaphore{instance_}, command_pool{instance_, &work_semaphore},
      deferred_signals_done{std::make_shared<std::atomic<u64>>(0)} {
    // The command buffer must be open before the recorder starts, because the recorder reads
    // current_cmdbuf for each chunk it takes.
    AllocateWorkerCommandBuffers();
    priority_pending_ops_thread = std::jthread([this](std::stop_token stop) { PriorityPendingOpsThread(stop); });
    if (threaded_recording && RecorderThreadAllowed()) {
        // The first chunk exists before recording_threaded is set: kicks look into record_chunk
        // without a null check once the flag is on.
        record_chunk = AcquireChunk();
        recording_threaded = true;
        recorder_thread = std::jthread([this](std::stop_token stop) { RecorderThread(stop); });
    }
}

Scheduler::~Scheduler() {
    if (recorder_thread.joinable()) {
        // Everything recorded so far is replayed before the stop request, so the recorder is left
        // with an empty queue.
        SyncRecording();
        recorder_thread.request_stop();
        {
            // Passing through the lock ensures the recorder is not between testing its wait
            // condition and blocking, where it would miss the notification below.
            std::scoped_lock lock{recorder_mutex};
        }
        recorder_cv.notify_all();
        recorder_thread.join();
    }
    // A priority operation whose wait is cut short by the stop is dropped without its callback, as
    // are those still queued behind it.
    priority_pending_ops_thread.request_stop();
    priority_pending_ops_cv.notify_all();
    if (priority_pending_ops_thread.joinable()) {
        priority_pending_ops_thread.join();
    }
}

// Called at construction and at the end of each submission, when the recorder is idle. A new
// command buffer inherits no state from the one before, so the tracked dynamic state is
// invalidated and has to be set again.
void Scheduler::AllocateWorkerCommandBuffers() {
    current_cmdbuf = command_pool.Commit();
    Check<"begin command buffer">(
        current_cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    Breadcrumbs::Begin(current_cmdbuf, marker_index);
    dynamic_state.Invalidate();
}

void Scheduler::BeginRendering(const RenderState& state) {
    // An equal state continues the open pass. Any other state ends it first, since Vulkan does not
    // allow rendering scopes to nest, and gives the new pass its own serial.
    if (IsRenderingWith(state)) {
        return;
    }
    EndRendering();
    is_rendering = true;
    render_state = state;
    ++pass_serial;
    // The command keeps its own description and points it at its own attachments when it runs:
    // a deferred command has moved since it was built.
    Record([description = RenderingDescription{state}](vk::CommandBuffer cmdbuf) mutable {
        description.Repoint();
        cmdbuf.beginRendering(description.info);
    });
}

void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    // The flag follows the order of recording, not of replay: with a deferred recorder the pass
    // may still be open in the command buffer when this returns.
    is_rendering = false;
    Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
}

void Scheduler::Flush(SubmitInfo& info) {
    SubmitExecution(info);
}

void Scheduler::Flush() {
    SubmitInfo info{};
    Flush(info);
}

void Scheduler::Finish() {
    // Flushing moves the current tick on, so the tick to wait for is taken first: at tick 7 the
    // flush submits 7, the current tick becomes 8 and the wait is for 7.
    const u64 presubmit_tick = CurrentTick();
    Flush();
    Wait(presubmit_tick);
}

void Scheduler::Wait(u64 tick) {
    // A tick that has not been submitted would never be signalled, so the open work goes out
    // before the wait.
    if (tick >= CurrentTick()) {
        Flush();
    }
    wait_count.fetch_add(1, std::memory_order_relaxed);
    ScopedTimer timer{KqStats::tick_wait_ns};
    work_semaphore.Wait(tick);
}

void Scheduler::WaitSubmitted() {
    const u64 current = CurrentTick();
    // Below 2 no tick has been submitted yet. At a current tick of 5 the wait is for 4, which is
    // already submitted and so causes no flush.
    if (current < 2) {
        return;
    }
    Wait(current - 1);
}

bool Scheduler::IsFree(u64 tick) {
    // The cached tick answers first; the semaphore is queried only when that says the tick is
    // still busy.
    if (work_semaphore.IsFree(tick)) {
        return true;
    }
    work_semaphore.Refresh();
    return work_semaphore.IsFree(tick);
}

void Scheduler::DeferOperation(Common::UniqueFunction<void>&& func) {
    std::scoped_lock lock{pending_ops_mutex};
    // Reading the tick under the lock keeps the queue in ascending tick order, which lets
    // PopPendingOperations look at the front alone.
    pending_ops.push({std::move(func), CurrentTick()});
    num_pending_ops.fetch_add(1, std::memory_order_release);
}

void Scheduler::DeferPriorityOperation(Common::UniqueFunction<void>&& func) {
    // The operation cannot run before its tick is submitted, and the submission wakes the thread.
    // A submission of this tick that ran meanwhile may have looked at the flag before it was set:
    // then the tick has moved on and the wake is ours.
    u64 tick = 0;
    {
        std::scoped_lock lock{priority_pending_ops_mutex};
        tick = CurrentTick();
        priority_pending_ops.push({std::move(func), tick});
        priority_wake.store(true, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (CurrentTick() != tick) {
        WakePriorityThread();
    }
}

void Scheduler::WakePriorityThread() {
    // The flag is set after the push under the queue's lock: the thread sees the operation or is
    // waiting when this notifies.
    if (priority_wake.load(std::memory_order_relaxed) && priority_wake.exchange(false, std::memory_order_acquire)) {
        priority_pending_ops_cv.notify_one();
    }
}

// Runs the deferred operations whose tick the GPU has passed, on the calling thread. One thread at
// a time does so; others, and nested calls from a callback, return at once.
void Scheduler::PopPendingOperations() {
    if (num_pending_ops.load(std::memory_order_acquire) == 0) {
        return;
    }
    {
        std::scoped_lock lock{pending_ops_mutex};
        // The count was read without the lock, so another thread may have emptied the queue since.
        if (pending_ops.empty() || running_pending_ops) {
            return;
        }
        if (pending_ops.front().gpu_tick > work_semaphore.KnownGpuTick()) {
            ++pending_polls;
            if (pending_polls % kPollsPerRefresh != 0 && !OptimizationDisabled(OptPollRefreshInterval)) {
                return;
            }
            work_semaphore.Refresh();
        }
        running_pending_ops = true;
    }
    // Operations run without the lock: they may defer more, submit (which polls again and returns
    // at once, as this thread is running them) or wait for the GPU.
    std::queue<PendingOp> ready;
    // Goes round again after each batch, as a callback may have deferred more work or waited until
    // further ticks finished. The running flag is cleared under the same lock that found nothing
    // ready, so no other thread slips in between.
    for (;;) {
        {
            std::scoped_lock lock{pending_ops_mutex};
            while (!pending_ops.empty() && pending_ops.front().gpu_tick <= work_semaphore.KnownGpuTick()) {
                ready.push(std::move(pending_ops.front()));
                pending_ops.pop();
                num_pending_ops.fetch_sub(1, std::memory_order_release);
            }
            if (ready.empty()) {
                running_pending_ops = false;
                return;
            }
        }
        while (!ready.empty()) {
            PendingOp op = std::move(ready.front());
            ready.pop();
            op.callback();
        }
    }
}

// Takes one operation at a time in tick order, blocks until its tick is signalled and runs it
// without holding the queue's lock, so its callback may defer further priority operations.
void Scheduler::PriorityPendingOpsThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Pelorin:GpuSchedPriorityPendingOpsRunner");
    while (!stop.stop_requested()) {
        PendingOp op;
        {
            std::unique_lock lock{priority_pending_ops_mutex};
            priority_pending_ops_cv.wait(lock, stop, [this] { return !priority_pending_ops.empty(); });
            if (stop.stop_requested()) {
                return;
            }
            op = std::move(priority_pending_ops.front());
            priority_pending_ops.pop();
        }
        // A tick that is never submitted must not keep the destructor waiting.
        if (!work_semaphore.Wait(op.gpu_tick, stop) || stop.stop_requested()) {
            return;
        }
        op.callback();
    }
}

// Runs the copy at once on the caller when copying threads are disabled. Otherwise it joins a
// batch, which is handed over when it reaches either the item or the byte limit.
void Scheduler::QueueHostCopy(const KqCopy::Item& item) {
    if (!KqCopy::Enabled()) {
        item.run(item);
        return;
    }
    bool full = false;
    {
        std::scoped_lock lock{queued_copies_mutex};
        queued_copies.push_back(item);
        queued_copy_bytes += item.size;
        full = queued_copies.size() >= KqCopy::BatchItems || queued_copy_bytes >= KqCopy::BatchBytes;
    }
    // Outside the scope above because the hand-over locks the same mutex again.
    if (full) {
        HandOverQueuedCopies();
    }
}

size_t Scheduler::QueuedHostCopies() {
    std::scoped_lock lock{queued_copies_mutex};
    return queued_copies.size();
}

void Scheduler::HandOverQueuedCopies() {
    std::vector<KqCopy::Item> items;
    {
        std::scoped_lock lock{queued_copies_mutex};
        if (queued_copies.empty()) {
            return;
        }
        // The swap leaves the reserved storage in the queue for the next batch and takes the
        // filled one away, so the copies run without the lock.
        items.reserve(KqCopy::BatchItems);
        items.swap(queued_copies);
        queued_copy_bytes = 0;
    }
    KqCopy::Async([items = std::move(items)] {
        for (const KqCopy::Item& item : items) {
            item.run(item);
        }
    });
}

// Runs the signal after the host copies that precede it. Without deferred recording it waits for
// them here; otherwise the signal travels through the command stream, so copies issued by earlier
// commands also come first.
void Scheduler::SignalAfterHostCopies(std::function<void()> signal) {
    if (!IsRecordingDeferred()) {
        WaitHostCopies();
        signal();
        return;
    }
    HandOverQueuedCopies();
    KqCopy::FlushBatch();
    // Counted before the command is recorded, so that the done count cannot overtake the issued
    // one.
    deferred_signals_issued.fetch_add(1, std::memory_order_acq_rel);
    // The command shares ownership of the done counter, which therefore outlives the scheduler if
    // a copy thread still holds the callback. It is raised after the signal, so a waiter that sees
    // the count knows the signal has run.
    Record([signal = std::move(signal), done = deferred_signals_done](vk::CommandBuffer) mutable {
        KqCopy::AfterCopies([signal = std::move(signal), done] {
            signal();
            done->fetch_add(1, std::memory_order_acq_rel);
        });
    });
    // Forced, since a chunk below the kick threshold would otherwise stay here and the signal with
    // it.
    KickRecording(true);
}

// Waits in the order the work flows: queued copies are handed to the copy threads, then the issued
// count is caught up with, and last the copy threads are drained.
void Scheduler::WaitHostCopies() {
    HandOverQueuedCopies();
    if (host_copies_done.load(std::memory_order_acquire) < host_copies_issued) {
        KqStats::host_copy_waits.fetch_add(1, std::memory_order_relaxed);
        // Commands in the open chunk cannot run while this thread loops, so they go to the
        // recorder first.
        KickRecording(true);
        ScopedTimer timer{KqStats::host_copies_wait_ns};
        while (host_copies_done.load(std::memory_order_acquire) < host_copies_issued) {
            std::this_thread::yield();
        }
    }
    ScopedTimer timer{KqStats::copy_threads_wait_ns};
    KqCopy::WaitAsync();
}

void Scheduler::WaitDeferredSignals() {
    // The issued count is a snapshot: signals added during the wait are not waited for.
    const u64 issued = deferred_signals_issued.load(std::memory_order_acquire);
    if (deferred_signals_done->load(std::memory_order_acquire) >= issued || OptimizationDisabled(OptWaitDeferredSignals)) {
        return;
    }
    KickRecording(true);
    ScopedTimer timer{KqStats::host_copies_wait_ns};
    while (deferred_signals_done->load(std::memory_order_acquire) < issued) {
        KqCopy::WaitAsync();
        std::this_thread::yield();
    }
}

// Makes sure that the data and the command pointing to it fit in one chunk. For 4096 bytes the
// open chunk must have 5120 free, or it is retired and a new one begun.
void Scheduler::ReserveRecordData(std::size_t bytes) {
    if (!IsRecordingDeferred()) {
        return;
    }
    const std::size_t needed = bytes + kRecordDataReserve;
    ASSERT(needed <= RecordChunk::Capacity);
    if (RecordChunk::Capacity - record_chunk->Size() < needed) {
        RetireChunk();
    }
}

void Scheduler::RetireChunk() {
    ChunkPtr fresh = AcquireChunk();
    // Retired chunks wait here in recording order, and the next kick queues them ahead of the open
    // chunk.
    full_chunks.push_back(std::exchange(record_chunk, std::move(fresh)));
}

// Reuses a chunk the recorder has finished with, if there is one. Takes recorder_mutex, so it must
// not be called with that lock held.
Scheduler::ChunkPtr Scheduler::AcquireChunk() {
    {
        std::scoped_lock lock{recorder_mutex};
        if (!free_chunks.empty()) {
            ChunkPtr chunk = std::move(free_chunks.back());
            free_chunks.pop_back();
            return chunk;
        }
    }
    return RecordChunk::Create();
}

void Scheduler::KickRecording(bool force) {
    if (!recording_threaded) {
        return;
    }
    // Cleared even if nothing is handed over below: commands recorded from now on are deferred
    // again, and the next CommandBuffer call has to synchronize anew.
    direct_mode = false;
    bool current_goes;
    // The size threshold holds only for a lone chunk. A 20 KiB chunk stays on an unforced kick,
    // but goes along when full chunks are queued before it, as the recorder is needed anyway.
    if (full_chunks.empty()) {
        if (!force && record_chunk->Size() < kKickThreshold) {
            return;
        }
        if (record_chunk->Empty()) {
            return;
        }
        current_goes = true;
    } else {
        current_goes = !record_chunk->Empty();
    }
    // Acquired before the lock below, because AcquireChunk takes the same mutex.
    ChunkPtr replacement = current_goes ? AcquireChunk() : nullptr;
    bool was_sleeping;
    {
        std::scoped_lock lock{recorder_mutex};
        for (ChunkPtr& chunk : full_chunks) {
            recorder_queue.push_back(std::move(chunk));
        }
        if (current_goes) {
            recorder_queue.push_back(std::exchange(record_chunk, std::move(replacement)));
        }
        queued_chunks.store(recorder_queue.size(), std::memory_order_release);
        // Read under the lock the recorder holds when setting it. If it is false, the recorder has
        // yet to test the queue under that lock and will find these chunks without a notification.
        was_sleeping = recorder_sleeping;
    }
    full_chunks.clear();
    if (was_sleeping) {
        recorder_cv.notify_one();
    }
}

// Returns once all commands recorded before the call are in the command buffer. An empty queue is
// not enough, since the last chunk is popped before it is executed; the busy flag covers that
// time.
void Scheduler::SyncRecording() {
    if (!recording_threaded) {
        return;
    }
    KickRecording(true);
    ScopedTimer timer{KqStats::sync_recording_ns};
    std::unique_lock lock{recorder_mutex};
    recorder_idle_cv.wait(lock, [this] { return recorder_queue.empty() && !recorder_busy; });
}

void Scheduler::EnterDirectMode() {
    SyncRecording();
    // Set after the synchronization, whose kick clears the flag.
    direct_mode = true;
}

// Gives access to the open command buffer with all earlier commands already in it. The handle is
// good for direct recording until the next kick or submission: after a kick the recorder may write
// to the same buffer, and a submission replaces it.
vk::CommandBuffer Scheduler::CommandBuffer() {
    if (recording_threaded && !direct_mode) {
        EnterDirectMode();
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        TraceDirectRecording(__builtin_return_address(0));
    }
    return current_cmdbuf;
}

void Scheduler::TraceDirectRecording(const void* caller) {
    static const bool enabled = [] {
        const char* value = std::getenv("KQ_RECORDER_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    if (!enabled) {
        return;
    }
    static std::mutex trace_mutex;
    static std::unordered_map<const void*, u64> callers;
    static u64 total = 0;
    std::scoped_lock lock{trace_mutex};
    ++callers[caller];
    // At 2000, 4000 and so on, the eight most frequent callers since the last report are printed
    // and the tallies start afresh, while the total runs on.
    if (++total % kTraceReportInterval != 0) {
        return;
    }
    std::vector<std::pair<u64, const void*>> ranked;
    ranked.reserve(callers.size());
    for (const auto& [address, count] : callers) {
        ranked.emplace_back(count, address);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ranked.resize(std::min(ranked.size(), kTraceReportCallers));
    for (const auto& [count, address] : ranked) {
        std::printf("Recorder sync caller: %llu x %s+0x%lx\n", static_cast<unsigned long long>(count), "?",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) & 0xFFFFFFFFu));
    }
    std::fflush(stdout);
    callers.clear();
}

void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("kq:VkRecorder");
    const std::chrono::nanoseconds spin_time = RecorderSpinTime();
    for (;;) {
        // A steady stream of kicks finds the recorder awake: no wake-up to pay for each chunk.
        const auto deadline = std::chrono::steady_clock::now() + spin_time;
        u32 pauses = 0;
        // The atomic count is only a hint to end the spin; the queue itself is examined under the
        // lock below.
        while (queued_chunks.load(std::memory_order_acquire) == 0) {
            _mm_pause();
            if (++pauses % kPausesPerClockRead == 0 &&
                (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
                break;
            }
        }
        ChunkPtr chunk;
        vk::CommandBuffer cmdbuf;
        {
            std::unique_lock lock{recorder_mutex};
            // Other threads can see this as true only while the wait has released the lock. If a
            // chunk is already queued, the wait returns at once and the flag is never seen set.
            recorder_sleeping = true;
            recorder_cv.wait(lock, stop, [this] { return !recorder_queue.empty(); });
            recorder_sleeping = false;
            // Chunks queued before a stop request are still executed.
            if (recorder_queue.empty()) {
                return;
            }
            chunk = std::move(recorder_queue.front());
            recorder_queue.pop_front();
            queued_chunks.store(recorder_queue.size(), std::memory_order_release);
            recorder_busy = true;
            // Changes only in a submission, after SyncRecording found the recorder idle.
            cmdbuf = current_cmdbuf;
        }
        // Executed without the lock, so the recording thread can go on queueing chunks in the
        // meantime.
        chunk->Execute(cmdbuf);
        {
            std::scoped_lock lock{recorder_mutex};
            // The chunk is returned and the busy flag cleared in one critical section, so a thread
            // released by SyncRecording finds the chunk free for reuse.
            free_chunks.push_back(std::move(chunk));
            recorder_busy = false;
            if (recorder_queue.empty()) {
                recorder_idle_cv.notify_all();
            }
        }
    }
}

void Scheduler::SubmitExecution(SubmitInfo& info) {
    // The submitting thread owns the open command buffer: the callback and the host copies need
    // no lock, and the queue is locked only for ending and submitting.
    if (on_submit) {
        // Comes first, as the callback can still add semaphores to the submission and record
        // commands into this tick.
        on_submit(info);
    }
    EndRendering();
    if (GpuProfiler* profiler = GpuProfiler::Get(); profiler != nullptr && profiler->Records(this)) {
        profiler->Mark(GpuProfiler::IdleKey, [] { return GpuProfiler::IdleText; });
    }
    // The order matters: the end of the pass and the profiler mark are recorded above and must be
    // replayed before the buffer is ended, and the host copies must be complete before the GPU can
    // read their results.
    SyncRecording();
    WaitHostCopies();
    SubmitLocked(info);
    // Pairs with the fence of DeferPriorityOperation: one of the two sees the other's write.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    WakePriorityThread();
    // Last, because the callbacks run here may submit again; by now the next command buffer is
    // open and no lock is held.
    PopPendingOperations();
}

void Scheduler::SubmitLocked(SubmitInfo& info) {
    std::scoped_lock lock{submit_mutex};
    // Moves the current tick on, so operations deferred from here on belong to the next
    // submission.
    const u64 signal_value = work_semaphore.NextTick();

    // The host sees the GPU's writes once the tick is signalled.
    const vk::MemoryBarrier2 to_host{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    current_cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    Breadcrumbs::End(current_cmdbuf, marker_index);
    Check(current_cmdbuf.end());

    info.AddSignal(work_semaphore.Handle(), signal_value);

    std::array<vk::PipelineStageFlags, SubmitInfo::kMaxSemaphores> wait_stages;
    wait_stages.fill(vk::PipelineStageFlagBits::eAllCommands);
    // The tick arrays are parallel to the semaphore arrays below and use the same counts. All of
    // them live in info or on this stack, which is enough, as the submit call reads them before it
    // returns.
    const vk::TimelineSemaphoreSubmitInfo timeline_si{
        .waitSemaphoreValueCount = info.num_wait_semas,
        .pWaitSemaphoreValues = info.wait_ticks.data(),
        .signalSemaphoreValueCount = info.num_signal_semas,
        .pSignalSemaphoreValues = info.signal_ticks.data(),
    };
    const vk::SubmitInfo submit_info{
        .pNext = &timeline_si,
        .waitSemaphoreCount = info.num_wait_semas,
        .pWaitSemaphores = info.wait_semas.data(),
        .pWaitDstStageMask = wait_stages.data(),
        .commandBufferCount = 1,
        .pCommandBuffers = &current_cmdbuf,
        .signalSemaphoreCount = info.num_signal_semas,
        .pSignalSemaphores = info.signal_semas.data(),
    };
    const vk::Result result = instance.GetGraphicsQueue().submit(submit_info, info.fence);
    if (result == vk::Result::eErrorDeviceLost) {
        instance.ReportDeviceLost("submit");
        ASSERT_MSG(false, "Device lost during submit");
    }
    // Any other failure leaves the tick unsignalled forever: stop rather than wait on it.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to submit: vk::Result={}", vk::to_string(result));
    KqStats::submissions.fetch_add(1, std::memory_order_relaxed);

    // Brings the known GPU tick up to date for the PopPendingOperations call that follows the
    // submission.
    work_semaphore.Refresh();
    AllocateWorkerCommandBuffers();
}

} // namespace Vulkan
