/*
 * Turns the guest GPU's draws, dispatches, DMA, GDS accesses and memory events into work for the
 * pipeline, buffer and texture caches, the runtime and the scheduler. A draw or dispatch is either
 * posted as a packet to the draw pipe, whose stage B thread records it, or recorded at once on the
 * calling thread. Work done at once must not overtake posted packets, so such paths call
 * DrainDrawPipe first. DMA goes to the CPU while guest memory holds the current bytes, and to the
 * GPU otherwise. The constructor hands out hooks that point back here, and the destructor
 * withdraws them in a fixed order before the members go.
 */
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "shim/kq_threads.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_constant_ring.h"
#include "video_core/renderer_vulkan/vk_draw_prep.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_tq_blur.h"
#include "video_core/texture_cache/photo_readback.h"

namespace Vulkan {

namespace {

using VideoCore::ObtainBufferFlags;

// Only the first character counts: "1" and "10" are on, "true" and an empty string are off. The
// null test comes first because getenv gives null for an unset variable.
bool StartsWithOne(const char* value) {
    return value != nullptr && value[0] == '1';
}

// Kinds of refused transfer, each logged once per process.
enum RefusedKind : u32 {
    // Each value is a bit position in g_refused_logged, so there is room for 32 kinds:
    // MisalignedFill uses bit value 1, UnmappedWrite, the fifth, uses 16.
    MisalignedFill,
    GdsFill,
    GdsCopy,
    GdsRead,
    UnmappedWrite,
};
std::atomic<u32> g_refused_logged{0};

// fetch_or returns the bits as they were before, so exactly one caller sees its bit clear even
// when threads race. For GdsCopy (2) the bit is 4: the first call reads it as clear and returns
// true, later ones find it set. Relaxed order is enough because the bit guards no other data.
bool FirstRefusal(RefusedKind kind) {
    const u32 bit = 1u << kind;
    return (g_refused_logged.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

// Host writes of guest memory go through the backing in pieces of this size.
constexpr u64 FillChunk = 64 * 1024;

} // namespace

// Works from its arguments alone, so the same inputs give the same choice. `draw_pipe` and `cpus`
// matter only when the first setting starts with 1: "1" with "0" and 16 CPUs gives no pipe, "1"
// with "1" and 2 CPUs gives one.
RecordingChoice RecordingChoice::Decide(const char* threaded_recording, const char* draw_pipe, u32 cpus) {
    RecordingChoice choice;
    if (StartsWithOne(threaded_recording)) {
        choice.startup_line = "Threaded recording: on (setting)\n";
        if (draw_pipe != nullptr && draw_pipe[0] != '\0') {
            choice.draw_pipe = draw_pipe[0] == '1';
        } else {
            // A null or empty pipe setting leaves the choice to the CPU count: 8 gets the pipe, 7
            // does not.
            choice.draw_pipe = cpus >= 8;
        }
    } else if (threaded_recording != nullptr && threaded_recording[0] == '0') {
        choice.startup_line = "Threaded recording: off (setting)\n";
    } else {
        // Null, empty and text starting with neither 0 nor 1 end here. As in the branch above,
        // `draw_pipe` keeps its default.
        choice.startup_line = "Threaded recording: off (auto: AMD RX 6000 and older)\n";
    }
    return choice;
}

// The members are initialised in the order of their declaration, not of this list. That order
// matters: the pipeline cache's profile needs the buffer cache's sparse page shift, and the
// texture cache is given the buffer cache.
Rasterizer::Rasterizer(const Instance& instance_, Scheduler& scheduler_, Runtime& runtime_,
                       AmdGpu::Liverpool* liverpool_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, page_manager{this},
      buffer_cache{instance, scheduler, runtime, liverpool_, texture_link, page_manager},
      texture_cache{instance, scheduler, runtime, liverpool_, buffer_cache, page_manager}, liverpool{liverpool_},
      live_regs{liverpool_ != nullptr ? &liverpool_->GetRegs() : nullptr}, memory{Core::MemoryManager::Instance()},
      pipeline_cache{instance, scheduler,
                     BuildProfile(instance, buffer_cache.GetSparsePageShift()), liverpool_},
      host_markers_enabled{EmulatorSettingsImpl::IsVkHostMarkersEnabled()},
      guest_markers_enabled{EmulatorSettingsImpl::IsVkGuestMarkersEnabled()} {
    // Closes the circle between the two caches: the buffer cache was given the link before there
    // was a texture cache. Only from here does the link lead to one, so nothing earlier may count
    // on it.
    texture_link.Attach(&texture_cache);
    features = Features{
        .vertex_input_dynamic_state = instance.IsVertexInputDynamicState(),
        .maintenance_5 = instance.IsMaintenance5Supported(),
        .maintenance_6 = instance.IsMaintenance6Supported(),
        .list_restart = instance.IsListRestartSupported(),
        .patch_list_restart = instance.IsPatchListRestartSupported(),
        .depth_bounds = instance.IsDepthBoundsSupported(),
        .color_write_mask = instance.IsDynamicColorWriteMaskSupported(),
        .feedback_loop = instance.IsAttachmentFeedbackLoopLayoutSupported(),
        .depth_range_unrestricted = instance.IsDepthRangeUnrestrictedSupported(),
    };
    storage_alignment = instance.StorageMinAlignment();
    image_desc_cache.resize(ImageDescCacheSize);

    draw_prep = std::make_unique<DrawPreparation>(pipeline_cache);
    scene_targets = std::make_unique<SceneTargets>(instance, scheduler, runtime, texture_cache);
    // The scene targets read the texture cache's slots without its lock: only the thread that
    // records draws may call in (never the bind helper, which declines images with proxies).
    scene_targets->on_recording_thread = [this] {
        // `packets` is read at each call, since it is made further down. Without a pipe the caller
        // records for itself; with one, either stage B is calling or its ring is idle and nothing
        // is being recorded beside the caller.
        return !BindHelper::on_helper && (packets == nullptr || DrawPipe::OnStageB() || packets->Ring().Idle());
    };
    object_motion = std::make_unique<ObjectMotion>(instance, scheduler);
    camera_motion = std::make_unique<CameraMotion>(instance, scheduler, texture_cache, runtime);
    camera_motion->SetObjectMotion(object_motion.get());
    // Holds references to the camera motion and the scene targets, so both must exist by now.
    upscaler = std::make_unique<TemporalUpscaler>(instance, scheduler, texture_cache, runtime, *camera_motion,
                                                  *scene_targets);
    // The upscaler decides this but is itself built on the camera motion, which therefore has to
    // be told afterwards.
    camera_motion->KeepDepth(upscaler->HvMode());
    // Frame preparation reconstructs Halvaris's display picture into the draw scheduler: only
    // while no draw is being recorded beside it.
    upscaler->SetMayRecord([this] { return DrawPipeIdle() || OnRecordingThread(); });

    // The flag remembers that the binding was made here, so that the destructor unbinds only then:
    // with a null GPU the command processor is never given this object.
    if (liverpool != nullptr && !EmulatorSettingsImpl::IsNullGPU()) {
        liverpool->BindRasterizer(this);
        bound_to_command_processor = true;
    }
    memory->SetRasterizer(this);
    GpuProfiler::Init(instance, scheduler);

    const RecordingChoice choice = RecordingChoice::Decide(std::getenv("KQ_THREADED_RECORDING"),
                                                           std::getenv("KQ_DRAW_PIPE"), KqThreads::Available());
    std::fputs(choice.startup_line.c_str(), stdout);
    // A stdout that goes to a file or pipe is fully buffered and would hold the line back without
    // the flush.
    std::fflush(stdout);
    // `packets` stays null without the pipe, which is how the rest of the class tells the two
    // modes apart. The ring is made before the packets and released after them, so it exists for
    // as long as stage B runs.
    if (choice.draw_pipe) {
        constant_ring = std::make_unique<ConstantRing>(instance, scheduler);
        packets = std::make_unique<DrawPackets>(liverpool, &Rasterizer::RunDrawPacket, this);
    }

    // This hook and the callback below both hold `this`, so the destructor clears the one and
    // replaces the other.
    runtime.SetImageAccessHook(&Rasterizer::JoinBindHelper, this);
    // Runs as part of each submission: barriers the runtime still holds back are flushed first,
    // and pending arena binds are then added to the same SubmitInfo.
    scheduler.SetSubmitCallback([this](SubmitInfo& info) {
        runtime.FlushBarriers();
        buffer_cache.SubmitPendingArenaBinds(info);
    });
    if (liverpool != nullptr) {
        VideoCore::PhotoReadback::Attach(liverpool, this, &texture_cache, &runtime,
                                         instance.GetPhysicalDevice().getProperties().limits.maxImageArrayLayers);
    }
}

// The order is outside in: first the photo readback, command processor and memory manager stop
// reaching this object, then stage B ends, then the scheduler finishes its work, and only then do
// the things that work relied on go.
Rasterizer::~Rasterizer() {
    VideoCore::PhotoReadback::Detach(&texture_cache);
    if (bound_to_command_processor) {
        liverpool->BindRasterizer(nullptr);
    }
    // Another rasterizer may have registered itself since; its registration must stay.
    if (memory->GetRasterizer() == this) {
        memory->SetRasterizer(nullptr);
    }
    // Stage B stops (after recording what was posted) before anything it uses goes.
    packets.reset();
    runtime.SetImageAccessHook(nullptr, nullptr);
    // The constructor's submit callback is still in place here, so held-back barriers and arena
    // binds go with the last submission. Finishing must also come before the constant ring is
    // released, which recorded commands may still read.
    scheduler.Finish();
    // The profiler Init made on this scheduler goes with it, its query pool before the device.
    GpuProfiler::Release(scheduler);
    // Back to the buffer cache's own hook, which it removes when it goes.
    scheduler.SetSubmitCallback([this](SubmitInfo& info) { buffer_cache.SubmitPendingArenaBinds(info); });
    constant_ring.reset();
    // The buffer cache still holds the link while the members are destroyed and must no longer
    // reach the texture cache through it.
    texture_link.Attach(nullptr);
}

// Ownership stays here: the pointer is good until the rasterizer is destroyed.
AmdGpu::DrawPreparation* Rasterizer::DrawPrep() {
    return draw_prep.get();
}

// ---- Draws and dispatches ----

void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    // Filtering and the pipeline lookup happen on the calling thread in both modes; only the
    // recording moves to stage B. A draw that the filter takes or that gets no pipeline ends early
    // and is still counted here.
    KqStats::draws.fetch_add(1, std::memory_order_relaxed);
    bool pipelined = UseDrawPipe();
    if (pipelined && !FilterDrawPasses()) {
        // Special passes and depth-stencil copies go as filtered-draw packets unless bit 42.
        if (!AmdGpu::OptimizationDisabled(AmdGpu::OptPipeFilteredDraws)) {
            // A packet without a pipeline stands for the filtered draw, which so keeps its place
            // among the packets before and after it.
            PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
            return;
        }
        pipelined = false;
    }
    if (!pipelined) {
        // The pending operations and the filter may record work of their own, so the posted
        // packets have to be through before either runs.
        DrainDrawPipe(DrawPipe::ReasonDraw, __LINE__, "Draw");
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline = pipeline_cache.GetGraphicsPipeline({}, prepared);
    // This is the record the lookup really took, and may be null although `prepared` was given.
    // Recording must use this one; `prepared` serves only for the count below.
    const PreparedDraw* used_prepared = pipeline != nullptr ? pipeline_cache.used_prepared : nullptr;
    // Counted before the early return, so a prepared draw that got no pipeline counts as unusable.
    // The checksum is read only once the acquire load has seen Ready, which keeps a record still
    // being filled from being looked at.
    if (prepared != nullptr) {
        // Usable: a pipeline, and a ready record made for exactly these registers.
        draw_prep->Count(pipeline != nullptr &&
                         prepared->state.load(std::memory_order_acquire) == PreparedDraw::State::Ready &&
                         liverpool != nullptr && prepared->reg_checksum == liverpool->GetRegChecksum());
    }
    if (pipeline == nullptr) {
        return;
    }
    if (pipelined) {
        PostDraw(pipeline, used_prepared, is_indexed, index_offset, nullptr, nullptr);
    } else {
        DrawRecord(pipeline, used_prepared, is_indexed, index_offset);
    }
}

void Rasterizer::DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                              VAddr count_address, u32 vertex_sgpr_offset, u32 instance_sgpr_offset) {
    // Special passes of indirect draws are always handled inline.
    const bool pipelined =
        UseDrawPipe() && FilterDrawPasses() && !AmdGpu::OptimizationDisabled(AmdGpu::OptPipeIndirect);
    // A false FilterDrawPasses does not drop the draw: it leads here, where FilterDraw decides
    // after the drain.
    if (!pipelined) {
        DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "DrawIndirect");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const GraphicsPipeline* pipeline =
        pipeline_cache.GetGraphicsPipeline({.vertex_sgpr_offset = static_cast<u16>(vertex_sgpr_offset),
                                            .instance_sgpr_offset = instance_sgpr_offset});
    if (pipeline == nullptr) {
        return;
    }
    // `offset` is folded into the address, so the recording side sees one pointer: 0x1000 with
    // offset 0x40 becomes 0x1040.
    const IndirectDraw draw{
        .args = arg_address + offset, .count = count_address, .stride = stride, .max_count = max_count};
    if (pipelined) {
        PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &draw);
    } else {
        DrawIndirectRecord(pipeline, is_indexed, draw);
    }
}

void Rasterizer::DispatchDirect() {
    KqStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    // The pipeline is looked up before any drain, so a dispatch without a valid one is skipped
    // without holding up the pipe.
    if (UseDrawPipe() && !AmdGpu::OptimizationDisabled(AmdGpu::OptPipeDispatches)) {
        const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
        if (pipeline == nullptr || !pipeline->IsValid()) {
            return;
        }
        // Torquen's resolve may have the host edit its buffers (ReplaceTqResolve, the blur scaling
        // and zero list): a posted packet would carry the constants copied before that edit, so it
        // is recorded here, in order.
        const u64 hash = pipeline->GetStage(Shader::SwStage::Compute).pgm_hash;
        // Both parts must hold for the inline path: the shader is the resolve, and either the
        // upscaler is on in its Torquen mode or the blur settings edit the resolve. The same
        // resolve with neither in effect is posted like other dispatches.
        if (!(TemporalUpscaler::IsTqTaa(hash) &&
              ((upscaler->Enabled() && upscaler->TqMode()) || TqBlurSettings::Get().EditsResolve()))) {
            PostDraw(pipeline, nullptr, false, 0, &CsRegs(), nullptr);
            return;
        }
        DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "DispatchDirect");
        DispatchRecord(pipeline);
        return;
    }
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "DispatchDirect");
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline != nullptr && pipeline->IsValid()) {
        DispatchRecord(pipeline);
    }
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    if (UseDrawPipe() && !AmdGpu::OptimizationDisabled(AmdGpu::OptPipeIndirect)) {
        const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
        if (pipeline != nullptr && pipeline->IsValid()) {
            // A dispatch borrows the indirect draw's record: `stride` carries the size of the
            // arguments, and there is one set of them with no count address.
            const IndirectDraw args{.args = address + offset, .count = 0, .stride = size, .max_count = 1};
            PostDraw(pipeline, nullptr, false, 0, &CsRegs(), &args);
        }
        return;
    }
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "DispatchIndirect");
    const ComputePipeline* pipeline = pipeline_cache.GetComputePipeline();
    if (pipeline != nullptr && pipeline->IsValid()) {
        DispatchIndirectRecord(pipeline, address + offset, size);
    }
}

// ---- Submission ----

u64 Rasterizer::Flush() {
    // Packets still in the pipe would otherwise miss this submission, and the returned tick would
    // not cover them.
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "Flush");
    // Read before the flush, so that it belongs to the work being submitted and not to what is
    // recorded next.
    const u64 tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return tick;
}

void Rasterizer::Finish() {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "Finish");
    scheduler.Finish();
}

void Rasterizer::OnSubmit() {
    // The garbage collector may drop images, which must not happen while a posted packet still has
    // to be recorded with them.
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "OnSubmit");
    buffer_cache.TickFrame();
    texture_cache.ProcessDownloadImages();
    texture_cache.RunGarbageCollector();
    runtime.TickFrame();
}

void Rasterizer::OnFence() {
    // Draws the guest issued ahead of the fence must be recorded before it is dealt with.
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "OnFence");
    // A fence the copy pool writes comes after the guest copies recorded before it.
    scheduler.HandOverQueuedCopies();
    texture_cache.ProcessDownloadImages();
}

void Rasterizer::AsyncReadbackFrame() {
    buffer_cache.AsyncReadbackFrame();
}

void Rasterizer::WaitDeferredSignals() {
    scheduler.WaitDeferredSignals();
}

void Rasterizer::WaitHostCopies() {
    scheduler.WaitHostCopies();
}

void Rasterizer::SignalAfterHostCopies(Common::UniqueFunction<void> func) {
    // Behind a shared_ptr the function needs no copy constructor of its own: copies of the lambda
    // share it, and it goes with the last of them.
    auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(func));
    scheduler.SignalAfterHostCopies([shared] { (*shared)(); });
}

// ---- Pending GPU writes ----

void Rasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    // Without a pipe nothing is noted, since no write waits on stage B. With the head at 10, a
    // write of packets already posted is noted at 10 and one of the packet being built at 11:
    // stage B standing at 10 has done the first but not the second.
    if (HasDrawPipe()) {
        // A write of the packet being built happens once stage B passes that packet, which
        // starts at the head.
        pending_writes.Note(address, size, DrawPipeHead() + (noting_packet_writes ? 1 : 0));
    }
}

bool Rasterizer::PendingWriteOverlaps(VAddr address, u64 size) {
    // Stage B's current position is passed along so that writes it has already gone past do not
    // count as pending.
    return pending_writes.Overlaps(address, size, DrawPipeConsumed());
}

// ---- Frames and bindings ----

void Rasterizer::NoteFrameStart() {
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->BeginFrame();
    }
    // fetch_add returns the old count, so `frame` is the number of the frame now starting.
    const u64 frame = KqStats::gpu_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    static const bool buffer_stats = StartsWithOne(std::getenv("KQ_BUFFER_STATS"));
    if (!buffer_stats) {
        return;
    }
    // Looks for the oldest recent frame the GPU has not finished. `d` = 0 is the previous frame,
    // and later rounds overwrite `lag` with older ones: at frame 20, with 19 and 18 unfinished and
    // 17 done, `lag` ends as 2. At frame 2 there is one frame to look at, from frame 16 on there
    // are 15.
    if (frame >= 2) {
        Semaphore& semaphore = *scheduler.GetWorkSemaphore();
        bool refreshed = false;
        u32 lag = 0;
        const u64 lookback = std::min<u64>(frame - 1, 15);
        for (u64 d = 0; d < lookback; ++d) {
            const u64 tick = frame_ticks[(frame - 1 - d) % frame_ticks.size()];
            // A tick of 0 marks a slot not yet filled, and a tick already known as reached needs
            // no refresh.
            if (tick == 0 || semaphore.KnownGpuTick() >= tick) {
                continue;
            }
            // The known tick can be behind the GPU, so it is refreshed when it first makes a frame
            // look unfinished, at most once per call. The same frame is then tested again, and
            // older ones use the fresh value.
            if (!refreshed) {
                semaphore.Refresh();
                refreshed = true;
                if (semaphore.KnownGpuTick() >= tick) {
                    continue;
                }
            }
            lag = static_cast<u32>(d + 1);
        }
        ++lag_histogram[lag];
    }
    // Stored after the walk, which reads only earlier frames.
    frame_ticks[frame % frame_ticks.size()] = scheduler.CurrentTick();
    // Empty buckets are left out of the line, and the counts restart, so each line covers the
    // frames since the one before.
    if (frame % 600 == 0) {
        std::string line = "GPU lag at frame start (frames not finished: count):";
        for (u32 bucket = 0; bucket < lag_histogram.size(); ++bucket) {
            if (lag_histogram[bucket] != 0) {
                line += " " + std::to_string(bucket) + ":" + std::to_string(lag_histogram[bucket]);
            }
        }
        line += "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        lag_histogram.fill(0);
    }
}

void Rasterizer::ResetBindings(bool is_compute) {
    // Touching marks the images as recently used, and the emptied binding state keeps this draw's
    // bindings from being taken for the next one's.
    for (const VideoCore::ImageId id : bound_images) {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        image.binding = {};
    }
    // A graphics access is reported for all graphics stages, whichever of them bound the buffer,
    // so that later barriers cover it.
    const vk::PipelineStageFlags2 stage =
        is_compute ? vk::PipelineStageFlagBits2::eComputeShader : vk::PipelineStageFlagBits2::eAllGraphics;
    for (const BoundBuffer& bound : bound_buffers) {
        runtime.AccessBuffer(*bound.buffer, bound.offset, bound.size, stage, bound.access);
    }
    bound_images.clear();
    bound_buffers.clear();
    needs_barrier = false;
}

// ---- Guest memory ----

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager.OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    // An empty range, or one that wraps round the address space, is ignored: 0xFFFFFFFFFFFFF000
    // plus 0x2000 gives 0x1000, which is below the start.
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock{mapped_ranges_mutex};
    mapped_ranges.add(boost::icl::interval<VAddr>::right_open(address, address + size));
}

void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    // Posted packets may still use the memory and must be recorded before the caches let go of it.
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "UnmapMemory");
    if (size == 0 || address + size < address) {
        return;
    }
    buffer_cache.InvalidateMemory(address, size, false);
    texture_cache.UnmapMemory(address, size);
    // The range is removed last and the mutex taken only now: during the two cache calls it still
    // counts as mapped, and the mutex is not held here.
    std::scoped_lock lock{mapped_ranges_mutex};
    mapped_ranges.subtract(boost::icl::interval<VAddr>::right_open(address, address + size));
}

// The whole range has to be mapped; one that is only partly covered gives false, as do empty and
// wrapping ones.
bool Rasterizer::IsMapped(VAddr address, u64 size) const {
    if (size == 0 || address + size < address) {
        return false;
    }
    const Common::RecursiveSharedLock lock{mapped_ranges_mutex};
    return boost::icl::contains(mapped_ranges, boost::icl::interval<VAddr>::right_open(address, address + size));
}

// False means that the range is not wholly mapped and neither cache was told anything.
// `assume_locks` concerns the buffer cache alone.
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool assume_locks) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    buffer_cache.InvalidateMemory(address, size, assume_locks);
    texture_cache.InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::TryQuickWriteFault(VAddr address) {
    // Only the memory tracker watches the page: neither the pipe nor the texture cache has
    // anything to learn, and the tracker's marks take its own locks only.
    return buffer_cache.GetCoherence().TryQuickWriteFault(address);
}

bool Rasterizer::OnWriteFault(VAddr address, bool assume_locks) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "OnWriteFault");
    // A fault outside the mapped ranges is answered with false and left to the caller. The buffer
    // cache may extend the fault only after the invalidation has succeeded.
    if (!InvalidateMemory(address, 8, assume_locks)) {
        return false;
    }
    buffer_cache.ExtendWriteFault(address);
    return true;
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool assume_locks) {
    // Packets still in the pipe may write this range, so they are recorded before the buffer cache
    // is asked for its bytes.
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ReadMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    buffer_cache.ReadMemory(address, size, false, false, assume_locks);
    return true;
}

// ---- Thread identity ----

bool Rasterizer::IsGpuSideThread() const {
    // Stage B and the command thread both count as GPU side here.
    if (packets != nullptr && DrawPipe::OnStageB()) {
        return true;
    }
    return liverpool != nullptr && static_cast<u32>(gettid()) == liverpool->GetGpuCommandProcessorThreadId();
}

// With a pipe only stage B's id matches, unlike in IsGpuSideThread, where the command thread does
// too. An id of 0 is then refused whatever the ring reports.
bool Rasterizer::IsGpuSideThreadId(u32 tid) const {
    if (packets != nullptr) {
        return tid != 0 && tid == packets->Ring().StageBThreadId();
    }
    return liverpool != nullptr && tid == liverpool->GetGpuCommandProcessorThreadId();
}

std::thread::id Rasterizer::GetGpuCommandProcessorThread() const {
    // The default id without a command processor equals that of no running thread.
    return liverpool != nullptr ? liverpool->GetGpuCommandProcessorThread() : std::thread::id{};
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool != nullptr ? liverpool->GetGpuCommandProcessorThreadId() : 0;
}

// ---- DMA and GDS ----

bool Rasterizer::GdsRangeValid(u64 offset, u64 size, const char* what) {
    const u64 gds_size = buffer_cache.GetGdsBuffer().SizeBytes();
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With 0x10000 bytes of GDS, offset 0xFFFC and size 4 pass (4 <= 4), while
    // offset 0x10000 and size 4 fail (4 <= 0).
    if (offset <= gds_size && size <= gds_size - offset) {
        return true;
    }
    // `what` is both the word in the message and the choice of the once-only bit; anything but
    // "fill" and "copy" counts as a read.
    const RefusedKind kind = std::strcmp(what, "fill") == 0   ? GdsFill
                             : std::strcmp(what, "copy") == 0 ? GdsCopy
                                                              : GdsRead;
    if (FirstRefusal(kind)) {
        LOG_ERROR(Render_Vulkan, "GDS {} of {} bytes at offset {:#x} is outside the {} bytes of GDS: skipped", what,
                  size, offset, gds_size);
    }
    return false;
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "FillBuffer");
    // vkCmdFillBuffer takes only multiples of 4, and the CPU path repeats a 32-bit word. For GDS
    // `address` is an offset and the same rule holds.
    if (address % 4 != 0 || num_bytes % 4 != 0) {
        if (FirstRefusal(MisalignedFill)) {
            LOG_ERROR(Render_Vulkan, "FillBuffer of {} bytes at {:#x}: address and size must be multiples of 4; "
                      "skipped", num_bytes, address);
        }
        return;
    }
    if (num_bytes == 0) {
        return;
    }
    if (is_gds) {
        if (GdsRangeValid(address, num_bytes, "fill")) {
            runtime.FillBuffer(buffer_cache.GetGdsBuffer(), address, num_bytes, value);
        }
        return;
    }
    texture_cache.MarkMetaCleared(address);
    // If the GPU has not modified the region, guest memory holds the current bytes and the CPU can
    // fill it. Otherwise the fill has to be recorded, to come after the GPU's own writes.
    if (!buffer_cache.IsRegionGpuModified(address, num_bytes)) {
        FillOnCpu(address, num_bytes, value);
        return;
    }
    const auto [buffer, offset] = buffer_cache.ObtainBuffer(address, num_bytes, ObtainBufferFlags::IsWritten);
    runtime.FillBuffer(*buffer, offset, num_bytes, value);
}

void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "CopyBuffer");
    if (num_bytes == 0 || (dst_gds && !GdsRangeValid(dst, num_bytes, "copy")) ||
        (src_gds && !GdsRangeValid(src, num_bytes, "copy"))) {
        return;
    }
    VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
    // A lambda, so that the source buffer is obtained only once the GPU path is chosen and the
    // destination has been invalidated.
    const auto source = [&]() -> std::pair<const VideoCore::Buffer*, u64> {
        if (src_gds) {
            return {&gds, src};
        }
        return buffer_cache.ObtainBuffer(src, num_bytes, ObtainBufferFlags::IsTexelBuffer);
    };
    // One reason is enough: a side in GDS, a range the GPU has modified, or an image over the
    // source whose contents guest memory may lack. The GDS tests stand first so that a GDS offset
    // is never looked up as a guest address.
    const bool gpu_side = dst_gds || src_gds || buffer_cache.IsRegionGpuModified(dst, num_bytes) ||
                          buffer_cache.IsRegionGpuModified(src, num_bytes) ||
                          texture_cache.FindImageFromRange(src, num_bytes, true);
    if (!gpu_side) {
        CopyOnCpu(dst, src, num_bytes);
        return;
    }
    // Images over the destination are about to be out of date. A GDS offset is no guest address
    // and has none.
    if (!dst_gds) {
        texture_cache.InvalidateMemoryFromGPU(dst, num_bytes);
    }
    const auto [src_buffer, src_offset] = source();
    const auto [dst_buffer, dst_offset] =
        dst_gds ? std::pair<const VideoCore::Buffer*, u64>{&gds, dst}
                : buffer_cache.ObtainBuffer(dst, num_bytes, ObtainBufferFlags::IsWritten | ObtainBufferFlags::IsTexelBuffer);
    runtime.CopyBuffer(*src_buffer, *dst_buffer, std::array{vk::BufferCopy{src_offset, dst_offset, num_bytes}});
}

u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ReadDataFromGds");
    // A refused read returns 0, which the caller cannot tell from a stored 0.
    if (!GdsRangeValid(gds_offset, 4, "read")) {
        return 0;
    }
    VideoCore::Buffer& gds = buffer_cache.GetGdsBuffer();
    // Host memory that is not coherent needs this before the CPU can see what the GPU wrote. The
    // memcpy below also copes with an offset that is not a multiple of 4.
    gds.Invalidate(gds_offset, 4);
    u32 value;
    std::memcpy(&value, gds.MappedData().data() + gds_offset, sizeof(value));
    return value;
}

void Rasterizer::FillOnCpu(VAddr address, u32 num_bytes, u32 value) {
    thread_local std::vector<u32> pattern;
    thread_local u32 pattern_value = 0;
    // The 16384-word pattern is kept per thread and rebuilt only for a new value. The empty test
    // is needed for a first fill with 0, which equals the initial `pattern_value`.
    if (pattern.empty() || pattern_value != value) {
        pattern.assign(FillChunk / 4, value);
        pattern_value = value;
    }
    // 0x18000 bytes go as pieces of 0x10000 and 0x8000. The loop advances by what WriteGuest
    // reports, which may be less than the piece, and relies on that never being 0.
    for (u64 done = 0; done < num_bytes;) {
        const u64 size = std::min<u64>(FillChunk, num_bytes - done);
        const u64 written = WriteGuest(address + done, pattern.data(), size);
        done += written;
    }
    // Both caches are invalidated after the writes: done earlier, they could fetch the old bytes
    // again in between.
    buffer_cache.InvalidateMemory(address, num_bytes, true);
    texture_cache.InvalidateMemory(address, num_bytes);
}

void Rasterizer::CopyOnCpu(VAddr dst, VAddr src, u32 num_bytes) {
    thread_local std::vector<u8> staging;
    staging.resize(std::min<u64>(FillChunk, num_bytes));
    for (u64 done = 0; done < num_bytes;) {
        const u64 size = std::min<u64>(FillChunk, num_bytes - done);
        memory->CopySparseMemory(src + done, staging.data(), size);
        // After a short write the next round reads the source again from the matching offset, so
        // source and destination stay in step across a gap.
        done += WriteGuest(dst + done, staging.data(), size);
    }
    buffer_cache.InvalidateMemory(dst, num_bytes, true);
    texture_cache.InvalidateMemory(dst, num_bytes);
}

// Returns how many bytes are dealt with, whether written or dropped, so callers can step over
// holes in the mapping.
u64 Rasterizer::WriteGuest(VAddr address, const void* data, u64 size) {
    if (memory->TryWriteBacking(address, data, size)) {
        return size;
    }
    // Part of the piece is not mapped: write the mapped prefix again (it is cheap and the bytes
    // are the same), then drop pages up to the next mapped one.
    const u64 mapped = memory->ClampRangeSize(address, size);
    if (mapped != 0) {
        memory->TryWriteBacking(address, data, mapped);
        return mapped;
    }
    // Example with pages of 0x1000, address 0x5100 and 0x7000 the first mapped page: the rest of
    // the first page gives 0xF00, the probe at 0x6000 fails and makes it 0x1F00, and the probe at
    // 0x7000 stops the loop. The min keeps the result within the piece.
    u64 skipped = std::min(size, VideoCore::PageManager::GetNextPageAddr(address) - address);
    while (skipped < size && memory->ClampRangeSize(address + skipped, 1) == 0) {
        skipped = std::min(size, skipped + VideoCore::PageManager::PAGE_SIZE);
    }
    if (FirstRefusal(UnmappedWrite)) {
        LOG_ERROR(Render_Vulkan, "DMA write to unmapped guest memory at {:#x} ({} bytes): dropped", address, skipped);
    }
    return skipped;
}

// ---- Debug labels ----

void Rasterizer::ScopeMarkerBegin(std::string_view label, bool from_guest) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ScopeMarkerBegin");
    // Guest and host labels have separate switches. The matching ScopeMarkerEnd needs the same
    // `from_guest`, or a label is opened and not closed, or the reverse.
    if (from_guest ? guest_markers_enabled : host_markers_enabled) {
        RecordLabel(label, 0, false, false);
    }
}

void Rasterizer::ScopeMarkerEnd(bool from_guest) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ScopeMarkerEnd");
    if (!(from_guest ? guest_markers_enabled : host_markers_enabled) ||
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdEndDebugUtilsLabelEXT == nullptr) {
        return;
    }
    scheduler.CommandBuffer().endDebugUtilsLabelEXT();
}

void Rasterizer::ScopedMarkerInsert(std::string_view label, bool from_guest) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ScopedMarkerInsert");
    if (from_guest ? guest_markers_enabled : host_markers_enabled) {
        RecordLabel(label, 0, false, true);
    }
}

void Rasterizer::ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) {
    DrainDrawPipe(AmdGpu::DrainOrderedTask, __LINE__, "ScopedMarkerInsertColor");
    if (from_guest ? guest_markers_enabled : host_markers_enabled) {
        RecordLabel(label, color, true, true);
    }
}

void Rasterizer::RecordLabel(std::string_view label, u32 color, bool has_color, bool insert) {
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBeginDebugUtilsLabelEXT == nullptr) {
        return; // the instance has no debug-utils extension
    }
    // A string_view need not end in a zero byte, which pLabelName requires. The copy must live
    // until the label command below has been recorded.
    const std::string name{label};
    vk::DebugUtilsLabelEXT info{.pLabelName = name.c_str()};
    if (has_color) {
        // The colour is packed as alpha, red, green, blue from the top byte down, and Vulkan wants
        // red first: 0x80FF4000 gives red 1.0, green 0.25, blue 0 and alpha 0.5, roughly.
        info.color = std::array{((color >> 16) & 0xFF) / 255.0f, ((color >> 8) & 0xFF) / 255.0f,
                                (color & 0xFF) / 255.0f, ((color >> 24) & 0xFF) / 255.0f};
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    if (insert) {
        cmdbuf.insertDebugUtilsLabelEXT(info);
    } else {
        cmdbuf.beginDebugUtilsLabelEXT(info);
    }
}

} // namespace Vulkan
