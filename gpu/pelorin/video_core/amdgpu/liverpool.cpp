/*
 * Runs the command processor: other threads queue work, and one GPU thread, or a caller of
 * RunQueuedWork, carries it out. Submissions become coroutine tasks in per-ring queues, and a pass
 * resumes the front task of each ring in turn until no task or posted command is left. EndPass
 * then drains the rasterizer and signals idle. The counters and flags that wake the GPU thread
 * change under submit_mutex; code that needs a queue lock as well takes the queue lock first.
 */
#include "video_core/amdgpu/liverpool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include "common/thread.h"
#include "core/platform/platform.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "video_core/amdgpu/guest_memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace AmdGpu {

void Task::promise_type::unhandled_exception() {
    try {
        // Rethrown only to reach the exception's text, which the promise is not handed directly.
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        UNREACHABLE_MSG("Unhandled exception: {}", e.what());
    }
}

namespace {

bool IsNeoMode() {
    // Read once, so the counter pair count and the clock frequency agree for the whole run. Only
    // the exact value "1" selects this mode.
    static const bool neo = [] {
        const char* value = std::getenv("KQ_NEO");
        return value && std::string_view{value} == "1";
    }();
    return neo;
}

/// KQ_WORK_RETIRED: on unless the value starts with '0'.
bool WorkRetiredSwitch() {
    static const bool on = [] {
        const char* value = std::getenv("KQ_WORK_RETIRED");
        return !(value && value[0] == '0');
    }();
    return on;
}

constexpr std::chrono::microseconds MinIdleSleep{20};
constexpr std::chrono::microseconds MaxIdleSleep{1000};

} // namespace

Liverpool::Liverpool() : Liverpool(Options{}) {}

Liverpool::Liverpool(Options options)
    : num_counter_pairs{IsNeoMode() ? 16u : 8u},
      guest_markers_enabled{EmulatorSettingsImpl::Flag("KQ_VK_MARKERS", false)} {
    regs.reg_array.fill(0);
    cblock.constants_heap = std::make_unique<std::array<u8, ConstantRamSize>>();
    cblock.constants_heap->fill(0);
    asc_queues.reserve(64);
    // Started last, once the registers and the constant heap are filled, because the thread may
    // use them at once.
    if (options.start_thread) {
        process_thread = std::jthread{[this](std::stop_token stoken) { Process(stoken); }};
    }
}

Liverpool::~Liverpool() {
    StopThread();
}

// Asks the thread to stop and joins it; without a running thread it does nothing, so the
// destructor may call it again.
void Liverpool::StopThread() {
    VoPortLabels* const vo_port = bound_vo_port.load(std::memory_order_acquire);
    if (process_thread.joinable()) {
        process_thread.request_stop();
        // The stop request ends waits on submit_cv, but not a wait inside the display port. Waking
        // the port after the request lets a thread blocked there notice the stop.
        if (vo_port) {
            vo_port->Wake();
        }
        process_thread.join();
    }
}

void Liverpool::Process(std::stop_token stoken) {
    Common::SetCurrentThreadName(GpuCommandProcessorThreadName);
    gpu_id = std::this_thread::get_id();
    gpu_tid = static_cast<u32>(gettid());
    gpu_stop = stoken;
    while (!stoken.stop_requested()) {
        const auto wait_start = std::chrono::steady_clock::now();
        {
            std::unique_lock lock{submit_mutex};
            // `submit_done` alone is enough to wake: RunPass then skips its loop and goes straight
            // to EndPass, which handles the flag.
            submit_cv.wait(lock, stoken, [this] {
                return num_commands.load() != 0 || num_submits.load() != 0 || submit_done.load();
            });
        }
        KqStats::gpu_idle_ns.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                  wait_start)
                                 .count()),
            std::memory_order_relaxed);
        if (stoken.stop_requested()) {
            return;
        }
        if (!RunPass(stoken, ~u64{0}, true)) {
            return;
        }
    }
}

// Runs a pass on the calling thread for at most `max_steps` steps, without sleeping. The result is
// read from the counters and tells whether everything queued has been finished.
bool Liverpool::RunQueuedWork(u32 max_steps) {
    ASSERT_MSG(!process_thread.joinable(), "RunQueuedWork is for a command processor without a thread");
    gpu_id = std::this_thread::get_id();
    gpu_tid = static_cast<u32>(gettid());
    RunPass({}, max_steps, false);
    return num_submits.load() == 0 && num_commands.load() == 0;
}

// Returns true when the queues ran dry and EndPass was executed, false when the step limit or a
// stop request cut the pass short; in that case EndPass is skipped.
bool Liverpool::RunPass(std::stop_token stoken, u64 max_steps, bool may_sleep) {
    curr_qid = -1;
    u32 idle_steps = 0;
    auto idle_sleep = MinIdleSleep;
    // Taken before the queues are visited. A submission arriving during the round changes the
    // counter, so WaitForChange returns at once and does not sleep past it.
    u64 mark = submit_events.load();
    for (u64 steps = 0; num_submits.load() != 0 || num_commands.load() != 0; ++steps) {
        if (steps == max_steps) {
            return false;
        }
        if (Step()) {
            idle_steps = 0;
            idle_sleep = MinIdleSleep;
            mark = submit_events.load();
            continue;
        }
        // Every queue was visited without progress: each task waits on guest memory or another
        // queue. Sleep a little instead of spinning; a new submission or command ends the sleep.
        if (++idle_steps < num_mapped_queues.load() || !may_sleep) {
            continue;
        }
        WaitForChange(stoken, mark, idle_sleep);
        if (stoken.stop_requested()) {
            return false;
        }
        // Fruitless rounds sleep 20, 40, 80, 160, 320, 640 and then 1000 microseconds; any
        // progress resets this to 20.
        idle_sleep = std::min(idle_sleep * 2, MaxIdleSleep);
        idle_steps = 0;
        mark = submit_events.load();
    }
    EndPass();
    return true;
}

// Runs posted commands, then resumes the front task of the next ring. True means that something
// moved: a command ran, a task finished, or the task raised `progress` before suspending.
bool Liverpool::Step() {
    bool progressed = ProcessCommands();
    // Starting from -1 with three mapped queues, the visits go 0, 1, 2, 0.
    curr_qid = static_cast<s32>((curr_qid + 1) % num_mapped_queues.load());
    auto& queue = mapped_queues[curr_qid];
    Task* task;
    {
        std::scoped_lock lock{queue.m_access};
        if (queue.submits.empty()) {
            return progressed;
        }
        task = &queue.submits.front(); // deque references survive pushes at the back
    }
    const u64 before = progress;
    // Resumed without the queue lock, so other threads can keep submitting to this ring while the
    // task runs.
    task->Resume();
    if (!task->Done()) {
        return progressed || progress != before;
    }
    task->Destroy();
    // The task is popped and uncounted under both locks, in the same order as the submit functions
    // take them; the reverse order could deadlock.
    std::scoped_lock lock{queue.m_access};
    queue.submits.pop();
    std::scoped_lock submit_lock{submit_mutex};
    --num_submits;
    submit_cv.notify_all();
    return true;
}

void Liverpool::EndPass() {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    // Clears the flag as it reads it, so several SubmitDone calls before this point lead to one
    // OnSubmit.
    if (submit_done.exchange(false)) {
        if (rasterizer) {
            rasterizer->OnSubmit();
            rasterizer->Flush();
        }
    }
    if (rasterizer) {
        rasterizer->DrainDrawPipe(DrainSubmissionEnd, __LINE__, "Process");
        rasterizer->WaitDeferredSignals();
    }
    {
        std::scoped_lock lock{submit_mutex};
        // Work may have arrived during the waits above. The check under submit_mutex keeps this
        // from overwriting the false that such a submission has set.
        if (num_submits.load() == 0) {
            work_retired = true;
        }
    }
    Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GpuIdle);
}

void Liverpool::WaitForChange(std::stop_token stoken, u64 mark, std::chrono::microseconds timeout) {
    std::unique_lock lock{submit_mutex};
    // SubmitDone does not raise `submit_events`, so it does not end this sleep early; the timeout
    // bounds the delay.
    submit_cv.wait_for(lock, stoken, timeout, [this, mark] { return submit_events.load() != mark; });
}

bool Liverpool::ProcessCommands() {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    if (num_commands.load() == 0) {
        return false;
    }
    // Draws already in the pipe are drained first, so a posted command takes effect after them.
    if (rasterizer) {
        rasterizer->DrainDrawPipe(DrainCommands, __LINE__, "ProcessCommands");
    }
    while (num_commands.load() != 0) {
        Common::UniqueFunction<void> func;
        {
            std::scoped_lock lock{submit_mutex};
            func = std::move(command_queue.front());
            command_queue.pop();
            --num_commands;
        }
        // Called without the lock, so a command may itself post another; the loop picks that one
        // up too.
        func();
    }
    return true;
}

void Liverpool::PostCommand(Common::UniqueFunction<void> func) {
    VoPortLabels* const vo_port = bound_vo_port.load(std::memory_order_acquire);
    {
        std::scoped_lock lock{submit_mutex};
        command_queue.push(std::move(func));
        ++num_commands;
        ++submit_events;
        submit_cv.notify_one();
    }
    // A GPU thread blocked in a display-label wait runs posted commands too (a flip posted here
    // may be what releases the label).
    if (vo_port) {
        vo_port->Wake();
    }
}

// Takes the words straight from host memory, without CopyStream and its failure case, and runs
// with no constant buffer.
void Liverpool::SubmitGfxHost(std::span<const u32> dcb_in) {
    CommandStream dcb;
    dcb.address = reinterpret_cast<VAddr>(dcb_in.data());
    dcb.words.assign(dcb_in.begin(), dcb_in.end());
    QueueGfx(std::move(dcb), {});
}

// Both streams are copied before queueing. If a copy fails, the submission is still queued, so it
// keeps its place in the order and is counted.
void Liverpool::SubmitGfx(std::span<const u32> dcb_in, std::span<const u32> ccb_in) {
    CommandStream dcb;
    CommandStream ccb;
    if (!CopyStream(reinterpret_cast<VAddr>(dcb_in.data()), dcb_in.size(), dcb)) {
        LOG_ERROR(Render, "Draw command buffer of {} dwords at {} cannot be read: runs empty", dcb_in.size(),
                  fmt::ptr(dcb_in.data()));
    }
    if (!CopyStream(reinterpret_cast<VAddr>(ccb_in.data()), ccb_in.size(), ccb)) {
        LOG_ERROR(Render, "Constant command buffer of {} dwords at {} cannot be read: runs empty", ccb_in.size(),
                  fmt::ptr(ccb_in.data()));
    }
    QueueGfx(std::move(dcb), std::move(ccb));
}

void Liverpool::QueueGfx(CommandStream dcb, CommandStream ccb) {
    RasterizerInterface* const rasterizer = bound_rasterizer.load(std::memory_order_acquire);
    DrawPreparation* prep = rasterizer ? rasterizer->DrawPrep() : nullptr;
    std::shared_ptr<Vulkan::PreparedSubmission> record;
    if (prep) {
        // Must come before the move of `dcb` below, which takes the words away. Built outside the
        // queue lock, so the scan does not hold up the ring.
        record = prep->Build(dcb.words);
    }
    auto& queue = mapped_queues[GfxQueueId];
    std::scoped_lock lock{queue.m_access};
    u64 seq = NoSeq;
    if (prep) {
        // Numbered and queued under one lock, so numbers follow queue order.
        seq = gfx_submit_seq++;
        prep->Enqueue(seq, std::move(record));
    }
    queue.submits.push(ProcessGraphics(std::move(dcb), std::move(ccb), seq, 0));
    // Counted while the queue lock is still held (the GPU thread's order), so a fast GPU thread
    // can never finish the task before it is counted.
    std::scoped_lock submit_lock{submit_mutex};
    ++num_submits;
    work_retired = false;
    ++submit_events;
    submit_cv.notify_one();
}

void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb_in) {
    ASSERT_MSG(vqid >= 1 && vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    CommandStream acb;
    if (!CopyStream(reinterpret_cast<VAddr>(acb_in.data()), acb_in.size(), acb)) {
        LOG_ERROR(Render, "Compute ring contents of {} dwords at {} cannot be read: run empty", acb_in.size(),
                  fmt::ptr(acb_in.data()));
    }
    auto& queue = mapped_queues[vqid];
    std::scoped_lock lock{queue.m_access};
    queue.submits.push(ProcessCompute(std::move(acb), vqid, 0, false));
    std::scoped_lock submit_lock{submit_mutex};
    // Step visits only rings below this number, so it has to cover the new one: a first submission
    // to ring 5 raises it to 6. It does not shrink here.
    num_mapped_queues = std::max(num_mapped_queues.load(), vqid + 1);
    ++num_submits;
    work_retired = false;
    ++submit_events;
    submit_cv.notify_one();
}

void Liverpool::SubmitDone() noexcept {
    std::scoped_lock lock{submit_mutex};
    submit_done = true;
    submit_cv.notify_one();
}

bool Liverpool::HasQueuedAscWork(u32 vqid) {
    ASSERT_MSG(vqid >= 1 && vqid <= NumComputeRings, "Invalid virtual ASC queue index");
    auto& queue = mapped_queues[vqid];
    std::scoped_lock lock{queue.m_access};
    // A task stays in its queue until it has finished, so one that is suspended halfway still
    // counts as queued work.
    return !queue.submits.empty();
}

bool Liverpool::IsGpuIdle() const {
    // The submission count reaches zero before EndPass has drained the rasterizer; `work_retired`
    // closes that gap. With the switch off, the count alone decides.
    return num_submits.load() == 0 && (work_retired.load() || !WorkRetiredSwitch());
}

void Liverpool::SetVoPort(VoPortLabels* port) {
    bound_vo_port.store(port, std::memory_order_release);
}

void Liverpool::BindRasterizer(RasterizerInterface* rasterizer_) {
    bound_rasterizer.store(rasterizer_, std::memory_order_release);
}

Liverpool::ComputeProgram& Liverpool::GetCsRegs() {
    // Before the first ring of a pass is chosen, curr_qid is -1 and posted commands may already
    // run; they get the state of queue 0.
    return mapped_queues[std::max(curr_qid, 0)].cs_state;
}

void Liverpool::ApplyGraphicsRegisterPacket(Regs& regs_, std::span<const u32> packet, u64& checksum,
                                            RegDirty* dirty) {
    // The namespace qualifier selects the free function; without it the member would call itself.
    AmdGpu::ApplyGraphicsRegisterPacket(regs_, packet, checksum, dirty);
}

u64 Liverpool::GpuCoreClockFrequency() {
    return IsNeoMode() ? 911000000 : 800000000;
}

} // namespace AmdGpu
