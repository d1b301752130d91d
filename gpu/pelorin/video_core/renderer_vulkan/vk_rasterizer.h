// The rasterizer: the one object that turns the guest GPU work the command processor reports into
// recorded Vulkan work, and the point through which the rest of the system tells the GPU caches
// about guest memory. It owns the page manager, the buffer and texture caches and the upscaler's
// objects, and registers itself with the command processor, the memory manager (map, unmap and
// invalidate hooks), the draw scheduler (submit hook) and the transfer runtime (image access hook);
// its destructor withdraws every registration. The draw pipe's packets are DrawPackets'
// (vk_draw_packets.h), the render targets and the kept pass RenderTargets' (vk_render_targets.h).
//
// Threads:
// - The command processor's entry points (draws, dispatches, DMA, flushes, fences, labels) run on
//   the GPU command thread, the one thread that records into the draw scheduler.
// - The memory hooks (RegisterMemory, MapMemory, UnmapMemory, InvalidateMemory) run on the guest
//   thread that changed the mapping, after the memory manager released its lock.
// - The fault entries: IsGpuSideThread and TryQuickWriteFault run inside the SIGSEGV handler of the
//   faulting thread; OnWriteFault and ReadMemory (and IsMapped) run on the page manager's fault
//   worker for a guest thread (which waits, holding no cache lock), or inside the handler of a
//   GPU-side thread (which may hold them: `assume_locks`).
// - `mapped_ranges` is guarded by `mapped_ranges_mutex`; IsMapped may nest inside a thread's own
//   shared hold. Nothing else is called while it is held.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/container/static_vector.hpp>
#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/small_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/guest_fault_interface.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_bind_helper.h"
#include "video_core/renderer_vulkan/vk_draw_packets.h"
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_pending_writes.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_pipeline_keys.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_render_state.h"
#include "video_core/renderer_vulkan/vk_render_targets.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/buffer_cache_link.h"
#include "video_core/texture_cache/texture_cache.h"

namespace AmdGpu {
class Liverpool;
}
namespace Core {
class MemoryManager;
}
namespace Shader {
struct Info;
}

namespace Vulkan {

class ComputePipeline;
class ConstantRing;
class DrawPreparation;
class GraphicsPipeline;
struct PreparedStage;
class Instance;
class Runtime;
class Scheduler;

/// How the rasterizer records: the start-up line and whether the draw pipe is made, from the
/// environment (null: unset) and the processors the process may use.
struct RecordingChoice {
    std::string startup_line; // "Threaded recording: ...\n"
    bool draw_pipe = false;

    static RecordingChoice Decide(const char* threaded_recording, const char* draw_pipe, u32 cpus);
};

class Rasterizer : public AmdGpu::RasterizerInterface, public VideoCore::GuestFaultInterface {
public:
    /// The rasterizer's own drains report this reason besides the ordered-task one.
    static constexpr u32 DrainDraw = 260;

    /// Builds the caches and the upscaler's objects and registers everywhere (the command
    /// processor only without KQ_NULL_GPU; `liverpool` may be null). Prints the start-up line.
    /// The scheduler and runtime must outlive it.
    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime, AmdGpu::Liverpool* liverpool);
    /// Withdraws every registration, waits for the GPU, then releases the caches.
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    Scheduler& GetScheduler() {
        return scheduler;
    }
    Runtime& GetRuntime() {
        return runtime;
    }
    VideoCore::BufferCache& GetBufferCache() {
        return buffer_cache;
    }
    VideoCore::TextureCache& GetTextureCache() {
        return texture_cache;
    }
    VideoCore::PageManager& GetPageManager() {
        return page_manager;
    }
    PipelineCache& GetPipelineCache() {
        return pipeline_cache;
    }
    TemporalUpscaler& GetUpscaler() {
        return *upscaler;
    }
    ObjectMotion& GetObjectMotion() {
        return *object_motion;
    }
    CameraMotion& GetCameraMotion() {
        return *camera_motion;
    }
    SceneTargets& GetSceneTargets() {
        return *scene_targets;
    }
    /// The draw's render targets and the pass memo (the recording thread).
    RenderTargets& Targets() {
        return targets;
    }
    /// The prepared-draw scanner and workers run in every rasterizer (none with
    /// KQ_PREP_WORKERS=0).
    DrawPreparation* GetDrawPreparation() {
        return draw_prep.get();
    }
    /// Present exactly when the draw pipe was chosen at construction.
    ConstantRing* GetConstantRing() {
        return constant_ring.get();
    }
    /// Whether construction chose the draw pipe (and made the constant ring with it).
    bool DrawPipeChosen() const {
        return constant_ring != nullptr;
    }

    // ---- The command processor's entry points (GPU command thread) ----
    bool HostMarkersEnabled() const override {
        return host_markers_enabled;
    }
    AmdGpu::DrawPreparation* DrawPrep() override;
    bool HasDrawPipe() const override;
    u64 DrawPipeHead() const override;
    u64 DrawPipeConsumed() const override;
    bool OnRecordingThread() const override;

    void Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) override;
    void DrawIndirect(bool is_indexed, VAddr arg_address, u32 offset, u32 stride, u32 max_count,
                      VAddr count_address, u32 vertex_sgpr_offset, u32 instance_sgpr_offset) override;
    void DispatchDirect() override;
    void DispatchIndirect(VAddr address, u32 offset, u32 size) override;
    /// Fills guest memory (or GDS) with a 32-bit value. Without GPU-written pages in the range it
    /// is written here, through the backing; otherwise on the GPU. A misaligned fill, or one
    /// outside GDS, is skipped and logged once per kind.
    void FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) override;
    /// Copies between guest memory and GDS; on the CPU when neither side involves GPU data.
    void CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) override;
    /// The GDS word at `gds_offset` (0 outside GDS, logged once).
    u32 ReadDataFromGds(u32 gds_offset) override;
    /// Submits the recorded work; returns the tick that submission signals.
    u64 Flush() override;
    void Finish() override;
    void OnSubmit() override;
    void OnFence() override;
    void AsyncReadbackFrame() override;
    void DrainDrawPipe(u32 reason, u32 line, const char* function) override;
    bool RunInOrder(OrderedTask task, const void* data, u32 size, u64 toggle_mask) override;
    void NotePendingGpuWrite(VAddr address, u64 size) override;
    void RetireSubmission() override;
    void ScopeMarkerBegin(std::string_view label, bool from_guest) override;
    void ScopeMarkerEnd(bool from_guest) override;
    void ScopedMarkerInsert(std::string_view label, bool from_guest);
    void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) override;
    void WaitDeferredSignals() override;
    void WaitHostCopies() override;
    void SignalAfterHostCopies(Common::UniqueFunction<void> func) override;

    /// Whether a write queued on the draw pipe may still touch the range.
    bool PendingWriteOverlaps(VAddr address, u64 size);

    // ---- Guest memory (memory manager hooks, any guest thread) ----
    void RegisterMemory(VAddr address, u64 size);
    void MapMemory(VAddr address, u64 size);
    void UnmapMemory(VAddr address, u64 size);
    /// The CPU wrote the range: both caches forget it when it is mapped; returns whether it was.
    bool InvalidateMemory(VAddr address, u64 size, bool assume_locks);

    // ---- Faults (GuestFaultInterface) ----
    bool IsMapped(VAddr address, u64 size) const override;
    bool IsGpuSideThread() const override;
    bool TryQuickWriteFault(VAddr address) override;
    bool OnWriteFault(VAddr address, bool assume_locks) override;
    bool ReadMemory(VAddr address, u64 size, bool assume_locks) override;

    /// Whether `tid` is the thread that records (the GPU command thread here).
    bool IsGpuSideThreadId(u32 tid) const;
    std::thread::id GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;

    // ---- Recording upkeep (the recording thread) ----
    /// The first draw of a frame: profiler frame, frame counter and, with KQ_BUFFER_STATS, the
    /// GPU-lag histogram printed every 600 frames.
    void NoteFrameStart();
    /// After a recorded or skipped draw or dispatch: bound images are touched and unbound, bound
    /// buffers declared to the runtime for its barriers.
    void ResetBindings(bool is_compute);

    /// A buffer range bound by the current draw or dispatch.
    struct BoundBuffer {
        const VideoCore::Buffer* buffer;
        u64 offset;
        u32 size;
        vk::AccessFlags2 access;
    };
    SmallVector<VideoCore::ImageId, 64> bound_images;
    std::vector<BoundBuffer> bound_buffers;
    bool needs_barrier = false;

    // ---- Textures bound on the helper thread (vk_rasterizer_helper.cpp) ----
    // With KQ_TEXTURE_HELPER=1 the textures of an eligible draw's stages are bound on "kq:TexBind"
    // while the recording thread binds the same draw's buffers and resolves its vertex and index
    // buffers; binding numbers and write indices are fixed before the fork, so the writes are
    // those of serial binding. The recording thread may be the GPU command thread or the draw
    // pipe's stage B: the helper reads descriptors through that thread's register view and
    // user-data snapshots, handed over with the task.

    /// The image access hook (any thread): waits for a running texture task before the runtime
    /// touches an image. Nothing on the helper itself or when no task is active.
    static void JoinBindHelper(void* rasterizer);
    /// The task posted to the helper (context: the rasterizer): binds the task's stages in order
    /// until one is not bindable there.
    static void RunTextureTask(void* rasterizer);
    /// Whether a draw with these stages may take the parallel path: a running helper, no frame
    /// capture, bits 10, 30 and 34 clear, a graphics draw whose stages have no image with a mip
    /// fallback and no written guest buffer.
    bool HelperEligible(const Pipeline* pipeline) const;
    bool HelperEligible(std::span<const Shader::Info* const, 6> stages, bool is_compute) const;
    /// Whether every image of the stage is known without a lookup or a refresh: not written, and
    /// unbound or memoised in the current registry generation with its image (after the depth
    /// association) up to date, not to be rebound, not tracked by the scene targets and not
    /// claimed by the upscaler. Helper thread, during a task.
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* prepared);
    /// The parallel path of BindStages: stage numbering before the fork, the buffers and the
    /// early draw inputs on this thread, the join, then the stages the helper left. Null, or why
    /// the draw is dropped.
    const char* BindStagesWithHelper(std::span<const Shader::Info* const, 6> stages, bool& uses_dma);
    BindHelper& GetBindHelper() {
        return bind_helper;
    }

    /// The textures of one draw handed to the helper.
    struct TextureTask {
        struct Stage {
            const Shader::Info* info = nullptr;
            const PreparedStage* prepared = nullptr;
            Shader::Backend::Bindings binding{}; // the counters at the stage's first image
            u32 write_index = 0;                 // its first image write
        };
        std::array<Stage, 6> stages{};
        u32 count = 0;
        u32 completed = 0; // stages the helper bound, a prefix
        bool barrier = false;
        // The recording thread's view, installed on the helper for the task.
        const AmdGpu::Regs* regs = nullptr;
        std::array<Shader::Info::UdSnapshot, Shader::Info::MaxUdSnapshots> snapshots{};
        u32 num_snapshots = 0;
    };
    TextureTask texture_task{};
    /// Draws whose textures the helper bound entirely, partly, or not at all.
    u64 helper_full = 0;
    u64 helper_partial = 0;
    /// With KQ_FRAME_STATS: the "Texture helper: ..." line at most every 5 s (recording thread).
    void PrintHelperStats();

    /// The most images one draw binds, targets and textures together.
    static constexpr u32 MaxBoundImages = 64;
    /// Appends to `bound_images`; false when the draw already binds MaxBoundImages.
    bool TryBindImage(VideoCore::ImageId id);

    // ---- Draws and special passes (the recording thread, one draw at a time) ----
    using IndirectDraw = Vulkan::IndirectDraw;
    /// Records one direct draw with its pipeline: targets, resources, pass, inputs, dynamic state
    /// and the draw command. A draw without output, or whose binding or pass fails, records nothing.
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool is_indexed, u32 index_offset);
    /// Records one indirect draw. A stride other than the Vulkan record size (20 indexed, 16 not)
    /// or an argument range with nothing mapped drops the draw (logged once per kind); the draw
    /// count is cut to the records that lie in mapped memory.
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed, const IndirectDraw& draw);
    /// True for an ordinary draw; false when the draw was a special pass (performed here as image
    /// operations) or is to be skipped.
    bool FilterDraw();
    /// FilterDraw's answer without its effects.
    bool FilterDrawPasses() const;
    /// Applies a pending fast clear of colour target 0 once.
    void EliminateFastClear();
    /// Resolves colour target 0 into colour target 1.
    void Resolve();
    /// Copies the depth buffer's read surfaces into its write surfaces.
    void DepthStencilCopy(bool depth, bool stencil);
    /// True when the draw can write nothing (no target in its slots, no written resource) and
    /// skipping is on (KQ_SKIP_EMPTY_DRAWS not starting with '0').
    bool SkipOutputlessDraw(const GraphicsPipeline* pipeline);
    /// The motion parameter of a direct draw with object motion.
    void PrepareObjectMotion(const GraphicsPipeline& pipeline, bool is_indexed, u32 index_offset);
    /// Whether the KQ_SCENE_DEBUG trigger file was there (and is now gone). `name` must be a bare
    /// file name; it is removed from the user folder only when it is a regular file. Anything else
    /// is reported once and never removed.
    static bool ConsumeSceneDebugTrigger(const char* name);

    /// Indirect draws dropped for their stride or an unmapped argument range.
    u64 dropped_indirect_draws = 0;

    // ---- Compute dispatches (vk_rasterizer_compute.cpp, vk_shader_hle.cpp) ----
    /// The compute registers of the dispatch being recorded.
    const AmdGpu::ComputeProgram& CsRegs() const;
    /// Special compute passes done as image operations; each false for a graphics pipeline.
    bool IsComputeImageCopy(const Pipeline* pipeline);
    bool IsComputeMetaClear(const Pipeline* pipeline);
    bool IsComputeImageClear(const Pipeline* pipeline);
    /// State of the host replacements of guest programs, made on first use and released with the
    /// rasterizer, before the device.
    std::shared_ptr<void> shader_hle_state;
    // Torquen's TAA resolve around a dispatch (program record of the dispatch, compute registers).
    /// With KQ_TQ_TAA_DUMP: the resolve's buffers on standard output (only what lies inside them).
    void DumpTqResolve(const Shader::Info& info);
    /// With KQ_FG_STATS: the first dispatch of each program, and every 20000 dispatches a count of
    /// the resolves among them.
    void CountTqDispatch(const Shader::Info& info, const AmdGpu::ComputeProgram& cs, bool taa);
    /// The upscaler in place of the resolve, when it has three non-empty buffers and b0 holds the
    /// floats read and written (TqResolveMinBytes).
    void ReplaceTqResolve(const Shader::Info& info);
    static constexpr u64 TqResolveMinBytes = 99 * 4;
    /// The zero list and the camera blur scaling on the resolve's b0 (vk_tq_blur.cpp): edited in
    /// guest memory through the backing and announced, before binding obtains the buffer.
    void TqBlurCamera(const Shader::Info& info);
    /// The blur dump and the object blur scaling on the resolve's b2, the same way.
    void TqBlurObjects(const Shader::Info& info);
    /// Records one direct dispatch with the current compute registers, after the upscaler's and
    /// Torquen's steps; nothing when the copy program's replacement or a special pass took it, or
    /// binding refused it.
    void DispatchRecord(const Pipeline* pipeline);
    /// Records one dispatch whose group counts lie at `address` (`size` bytes); no hooks.
    void DispatchIndirectRecord(const Pipeline* pipeline, VAddr address, u32 size);
    /// With KQ_TQ_RES_SCAN: once per program and group counts, the area a dispatch covers and the
    /// images it binds.
    void ScanDispatchResolution(const Shader::Info& info, const AmdGpu::ComputeProgram& cs);

    // ---- What changed since the last draw (the recording thread) ----

    /// The register groups (AmdGpu::RegGroup) written since each memo of the draw recorder last
    /// derived its state: a memo whose groups are unmarked re-derives nothing from registers.
    struct GroupMarks {
        enum Memo : u32 { Targets, Pass, Viewport, FixedFunction, Draw, NumMemos };
        /// Everything is marked until each memo first takes its groups.
        std::array<u32, NumMemos> pending{AmdGpu::GroupAll, AmdGpu::GroupAll, AmdGpu::GroupAll, AmdGpu::GroupAll,
                                          AmdGpu::GroupAll};

        void Note(u32 groups) {
            for (u32& memo : pending) {
                memo |= groups;
            }
        }
        /// Whether none of `groups` was written since `memo` last took them; takes them.
        bool Unchanged(Memo memo, u32 groups) {
            const bool unchanged = (pending[memo] & groups) == 0;
            pending[memo] &= ~groups;
            return unchanged;
        }
    };
    GroupMarks group_marks;
    /// Adds the register groups written since the last call to every memo's marks: the draw
    /// packets' on stage B, the command processor's recording marks on the command thread, and
    /// every group without a command processor or with OptRegisterMarks set.
    void NoteRegisterWrites();
    /// Whether none of `groups` was written since `memo` last asked (every write so far noted
    /// first); takes them.
    bool RegistersUnchanged(GroupMarks::Memo memo, u32 groups) {
        if (!marks_noted) {
            NoteRegisterWrites();
        }
        return group_marks.Unchanged(memo, groups);
    }
    /// Set while a draw records: its marks were noted as it began, and nothing writes registers
    /// the recording thread reads until it ends.
    bool marks_noted = false;
    struct NotedMarks {
        explicit NotedMarks(Rasterizer& r) : rasterizer{r} {
            rasterizer.NoteRegisterWrites();
            rasterizer.marks_noted = true;
        }
        ~NotedMarks() {
            rasterizer.marks_noted = false;
        }
        Rasterizer& rasterizer;
    };

    // ---- Render targets and passes (the recording thread, one draw at a time) ----
    // A draw calls PrepareRenderState before binding its resources, BeginPass after, then
    // UpdateDynamicState and MarkPass, and opens the returned pass with OpenPass.

    /// The registers of the draw being recorded.
    const AmdGpu::Regs& Regs() const {
        return stage_regs != nullptr ? *stage_regs : *live_regs;
    }
    /// The extent hint of colour slot `slot` and of the depth buffer.
    AmdGpu::CbDbExtent CbExtent(u32 slot) const;
    AmdGpu::CbDbExtent DbExtent() const;

    /// Finds the draw's colour and depth targets (Targets().cb_descs and db_desc), binds them and,
    /// unless the draw replay already did, calls the upscaler's target hooks.
    void PrepareRenderState(const GraphicsPipelineKey& key, bool call_hooks = true);
    /// The draw's pass: the open one when nothing that shapes it changed, else a new one from
    /// BeginRenderingFull. None when the draw must be dropped (see BeginRenderingFull). Either way
    /// `scene_size` (also in the push data) and `target_scale` are those of the pass.
    /// `vs_hash` and `ps_hash` are the draw's program hashes, for the scene-pass diagnostics.
    std::optional<RenderState> BeginRendering(const GraphicsPipelineKey& key, u64 vs_hash = 0, u64 ps_hash = 0);
    /// BeginRendering without the copy: the memo's state or the one just built, valid until the
    /// next call; null when the draw must be dropped.
    const RenderState* BeginPass(const GraphicsPipelineKey& key, u64 vs_hash = 0, u64 ps_hash = 0);
    /// Opens `state` with the scheduler, unless it is the memo's and the scheduler's open pass
    /// is still the one last found to be it (its pass serial).
    void OpenPass(const RenderState& state);
    /// Brings the targets up to date, queues their transitions and describes the pass with its
    /// clears. None, logged once per pipeline, when a target is also bound for storage or the
    /// draw would bind more than MaxBoundImages images.
    /// While the upscaler scales the scene, a scene pass whose targets all have proxies of one size
    /// renders into the proxies (reduced: `scene_size` set, `target_scale` raster over 1920x1080);
    /// a UI pass whose targets the upscaler replaces renders into its output-size images
    /// (`target_scale` output over guest). A pass that mixes replaced and ordinary targets renders
    /// into the real targets, and the first 8 such passes are reported on standard output.
    std::optional<RenderState> BeginRenderingFull(const GraphicsPipelineKey& key, u64 vs_hash = 0, u64 ps_hash = 0);
    /// The scene-reduction test of a pass (sets `scene_started`; prints the scene-pass line when
    /// `scene_debug_frame`); the shared proxy size in `pass_size` when it found one.
    bool ScenePassReduced(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash,
                          std::optional<SceneResolution::Size>& pass_size);
    /// "{address} {w}x{h} {format}" of an image, or "-" for none.
    std::string DescribeTarget(VideoCore::ImageId id);
    /// Prints, once per pass shape, a pass wider than 1920 that draws only part of its target.
    void ScanPassResolution(const RenderState& state);

    /// PrepareRenderState took the last draw's targets (RenderTargets::Repeats).
    bool targets_repeated = false;
    /// What shapes a pass besides registers and targets, as it stood when the kept pass last
    /// matched a draw or was kept (null `key`: since then it did not): a draw that repeats that
    /// draw's targets and registers matches the kept pass while these are equal.
    struct PassRepeat {
        const GraphicsPipelineKey* key = nullptr;
        u64 generation = 0;
        u64 scene_generation = 0;
        UpscalerUi::Redirection upscaler_state{};
        bool scene_started = false;
        bool raster_scaling = false;
        bool attachments_only = false;

        bool operator==(const PassRepeat&) const = default;
    };
    PassRepeat pass_repeat{};
    /// What shapes the pass of a draw of `key` beyond its targets and registers, as it stands.
    PassRepeat CurrentPassRepeat(const GraphicsPipelineKey& key) const;

    // ---- The draw replay: a draw equal to the last one records only its commands ----

    /// The last direct draw, kept when everything it read can be proven unchanged cheaply: no
    /// target, viewport or fixed-function register written, the same pipeline, pass, images,
    /// samplers and flat user data, and no buffer read from guest memory (vertex, index and
    /// guest buffers are copied or synchronised at each draw). Its descriptor writes and push data
    /// are where BindStages left them (`binding_serial` unchanged).
    struct DrawMemo {
        bool valid = false;
        const GraphicsPipeline* pipeline = nullptr;
        u64 binding_serial = 0;
        u64 pass_serial = 0;
        PassRepeat repeat{};
        float lod_bias = 0.0f;
        std::array<float, 2> jitter{};
        u64 change_serial = 0;
        u64 viewport_serial = 0;
        /// The colour targets of the draw's slots, then the depth target.
        std::array<VideoCore::ImageId, 9> targets{};
        u32 num_targets = 0;
        /// The flat user data of each stage that binds it (bit `slot` of `flat_slots`), stage
        /// after stage in slot order.
        std::array<u32, 512> flat{};
        std::array<u16, 6> flat_sizes{};
        u32 flat_slots = 0;
    };
    DrawMemo draw_memo{};
    u64 draw_memo_hits = 0;
    /// ReplayDraw's outcome: nothing done; the draw's target and upscaler hooks called but its
    /// state must be recorded afresh; the draw recorded.
    enum class DrawReplay : u8 { None, Hooked, Recorded };
    /// Records the draw as the last one when the memo proves it equal (its hooks called, its
    /// dynamic state brought up to date, its commands recorded, its bindings reset).
    DrawReplay ReplayDraw(const GraphicsPipeline& pipeline, bool is_indexed, u64 vs_hash, u64 ps_hash);
    /// After a draw recorded afresh: keeps it in the memo when a later equal draw may replay it.
    void KeepDraw(const GraphicsPipeline& pipeline, const PreparedDraw* prepared, bool is_indexed);
    /// The scene LOD bias BindStages gives the samplers of a draw with `mrt_mask`.
    float SceneLodBias(u32 mrt_mask);
    /// The upscaler's sub-pixel jitter for a draw of `count` indices and `instances` instances.
    std::array<float, 2> DrawJitter(u32 count, u32 instances);

    /// Everything that shapes a pass.
    using BeginSignature = RenderTargets::Signature;
    /// Writes the draw's signature over `signature` (views only where an image is).
    void FillBeginSignature(const GraphicsPipelineKey& key, BeginSignature& signature) const;
    /// Whether the draw's signature would equal `signature`, without writing it.
    bool BeginSignatureMatches(const GraphicsPipelineKey& key, const BeginSignature& signature) const;
    /// The draw's signature beyond its targets.
    BeginSignature::Shape BeginShape(const GraphicsPipelineKey& key) const;

    /// With the GPU profiler on, a timestamp for each pass the draw opens, under a key of its
    /// shape (extent, formats, programs). `fragment` is null without a fragment stage.
    void MarkPass(const Shader::Info& vertex, const Shader::Info* fragment, const RenderState& state);

    /// Sets the draw's fixed-function state in the scheduler's dynamic state and records what
    /// changed. False, with nothing recorded, when the draw must be dropped: a primitive-restart
    /// index other than 0xFFFF or 0xFFFFFFFF on an indexed draw (logged once per value).
    /// `vs_hash` is the vertex program's hash (Torquen's UI fit applies to one program).
    bool UpdateDynamicState(const GraphicsPipelineKey& key, bool is_indexed, u64 vs_hash = 0);
    /// Nothing when the inputs equal the memo's and the dynamic state still holds what the memo
    /// set (its viewport serial); else the viewports and scissors from the registers.
    void UpdateViewportScissorState(const GraphicsPipelineKey& key, u64 vs_hash = 0);
    /// What the last viewports and scissors were made from: the registers (the viewports' own
    /// scissors compared only while they are enabled) and the other inputs as words.
    struct ViewportMemo {
        std::array<AmdGpu::ViewportBounds, 16> viewports{};
        std::array<AmdGpu::ViewportScissor, 16> scissors{};
        std::array<u32, 11> words{};
        /// What the draw adds to the registers: target scale, jitter, the UI fit, the device's
        /// depth range.
        std::array<u32, 6> draw_words{};
        u64 serial = 0;
        bool valid = false;
    };
    ViewportMemo viewport_memo{};
    u64 viewport_memo_hits = 0;
    /// What the rest of the last draw's dynamic state was made from (depth, stencil, primitive,
    /// line, blend constants, write masks and feedback loop) as words, with the dynamic state's
    /// change serial after its commit: while both hold, the draw's dynamic state is already set.
    struct FixedFunctionMemo {
        /// Words 21 (the draw's and the device's flags) and 27-34 (the key's write masks) are not
        /// registers.
        std::array<u32, 35> words{};
        u64 serial = 0;
        bool valid = false;
    };
    FixedFunctionMemo fixed_function_memo{};
    u64 fixed_function_memo_hits = 0;
    void UpdateDepthStencilState();
    bool UpdatePrimitiveState(bool is_indexed);

    // ---- Vertex and index input (the recording thread) ----
    /// The most vertex buffers and attributes of one draw; the fetch-shader parser refuses more.
    static constexpr u32 MaxVertexInputs = 32;
    /// A draw's vertex input: the descriptions (dynamic vertex input) and one host buffer range
    /// per guest vertex buffer, a null handle for an empty one.
    struct VertexBinds {
        VertexInputs<vk::VertexInputAttributeDescription2EXT> attributes;
        VertexInputs<vk::VertexInputBindingDescription2EXT> bindings;
        VertexInputs<vk::Buffer> host_buffers;
        VertexInputs<vk::DeviceSize> host_offsets;
        VertexInputs<vk::DeviceSize> host_sizes;
        VertexInputs<vk::DeviceSize> host_strides;
        u32 num_buffers = 0;
    };
    struct IndexBind {
        vk::Buffer handle{};
        u64 offset = 0;
        vk::DeviceSize size = 0;
        vk::IndexType type = vk::IndexType::eUint16;
    };
    /// The draw's vertex inputs, made resident (ResolveVertexRanges). They come from `prepared`
    /// (null for none) when PreparedInputsUsable holds for it, else from the pipeline's fetch
    /// shader and the registers. Returns the number of vertex buffers, 0 without vertex bindings.
    /// `prepared` must be a record the pipeline cache took for this draw (its checksum matched).
    u32 ResolveVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared);
    /// Whether the vertex inputs a worker prepared stand for the draw: the record's inputs are
    /// valid, the device takes vertex input as dynamic state, the pipeline has a fetch shader
    /// with as many attributes, no frame capture runs and OptPreparedInputs is clear.
    bool PreparedInputsUsable(const GraphicsPipeline& pipeline, const PreparedDraw* prepared) const;
    /// Makes the guest vertex buffers `vsharps` resident, one buffer-cache request per span of
    /// touching or overlapping ranges, and fills `vertex_binds`' buffer lists (the descriptions
    /// are the pipeline's to fill first). Returns the number of vertex buffers.
    u32 ResolveVertexRanges(std::span<const AmdGpu::Buffer> vsharps);
    /// The part of ResolveVertexRanges after the merge: makes each span of `spans` resident and
    /// binds every non-empty buffer of `vsharps` in its span (the next entry of `span_index` when
    /// given, else the span holding its base).
    /// During a frame capture of a G-buffer draw: one note per vertex buffer.
    void NoteVertexBuffers(std::span<const AmdGpu::Buffer> vsharps);
    u32 BindVertexSpans(std::span<const AmdGpu::Buffer> vsharps, std::span<const PreparedVertexInputs::Range> spans,
                        std::span<const u8> span_index);
    /// The draw's index buffer from the registers: `max_index_size` indices for an indirect draw,
    /// `num_indices` otherwise, cut to the mapped part. None at all binds a null or dummy buffer.
    void ResolveIndexBuffer(u32 index_offset, bool is_indirect);
    /// Record the binding commands of the last resolve.
    void EmitVertexBuffers();
    void EmitIndexBuffer();

    VertexBinds vertex_binds;
    IndexBind index_bind;
    bool motion_draw = false;
    u64 motion_geometry = 0;

    /// The device features the recording paths test, read from the instance at construction.
    /// Tests switch features off here to take the other branch.
    struct Features {
        bool vertex_input_dynamic_state;
        bool maintenance_5;
        bool maintenance_6;
        bool list_restart;
        bool patch_list_restart;
        bool depth_bounds;
        bool color_write_mask;
        bool feedback_loop;
        bool depth_range_unrestricted;
    };
    Features features;

    // ---- Binding buffers, textures and samplers (the recording thread) ----
    // BindResources turns the resource lists of a pipeline's stages into one list of descriptor
    // writes and one push block, which Pipeline::BindResources then records. Binding numbers run
    // over the stages in slot order (fragment, tessellation control and evaluation, vertex,
    // geometry; compute alone), and inside a stage buffers, then images, then samplers.

    /// Capacities of one draw's binding scratch, all stages together. A draw that would exceed
    /// one is dropped (BindResources returns false), logged once per pipeline.
    static constexpr u32 MaxBufferBindings = 56;
    static constexpr u32 MaxImageInfos = 64;
    static constexpr u32 MaxImageRequests = 128;
    static constexpr u32 MaxDescOverflow = 64;
    static constexpr u32 ImageDescCacheSize = 4096;
    static constexpr u32 NumTextureSets = 32768;
    static constexpr u32 MaxTextureSetImages = 16;

    /// What the draw recorder leaves for the vertex and index resolve while textures are bound.
    struct DrawInputs {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool is_indexed = false;
        bool pending = false;
        bool resolved = false;
    };
    using RingBinding = Vulkan::RingBinding;
    using RingStage = Vulkan::RingStage;

    using RingBindings = boost::container::static_vector<RingBinding, MaxBufferBindings>;
    /// Stage A of the draw pipe: copies the stage's small read-only guest buffers (at most 16 KiB,
    /// no GPU-written page, no pending GPU write) and its resource-table words into the constant
    /// ring, appending one entry each to `out`; written buffers are noted as pending GPU writes.
    /// A copy that does not fit behind the GPU is not made (the buffer binds normally). Nothing
    /// without a constant ring.
    void CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared, RingBindings& out);
    /// Fills `set_writes`, `buffer_infos`, `image_infos`, `push_data`, `bound_buffers`,
    /// `bound_images` and `needs_barrier` for every stage of the pipeline. False when nothing may
    /// be recorded: a special compute pass, done instead as an image operation (IsComputeImageCopy,
    /// IsComputeMetaClear, IsComputeImageClear), or a draw or dispatch beyond a
    /// binding capacity or the stream buffer (logged once per pipeline); the caller then drops it
    /// and calls ResetBindings as for any skipped draw.
    bool BindResources(const Pipeline* pipeline);
    /// The same over explicit stages (indexed by Shader::SwStage, null for absent ones).
    /// `mrt_mask` is the graphics key's colour-target mask (0 for compute).
    bool BindStages(std::span<const Shader::Info* const, 6> stages, bool is_compute, u32 mrt_mask);
    /// Binds one stage's buffers in list order; false when the dispatch must be dropped (a
    /// shared-memory buffer the stream buffer can never hold).
    bool BindBuffers(const Shader::Info& info, const PreparedStage* prepared, Shader::Backend::Bindings& bindings,
                     Shader::PushData& push, u32& write_index);
    /// One guest V# buffer, `index` in the stage's list, at push-data slot `slot`: made resident
    /// (cut to its mapped part, logged) and declared for barriers; its offset inside the aligned
    /// binding goes to the push data. Torquen's UI matrices are bound from an edited stream copy,
    /// its light lists may be bound from a host buffer.
    vk::DescriptorBufferInfo BindGuestBuffer(const Shader::Info& info, const PreparedStage* prepared,
                                             const RingStage* ring, u32 index, const Shader::BufferResource& resource,
                                             const AmdGpu::Buffer& vsharp, u32 slot, Shader::PushData& push);
    /// Binds one stage's images, then its samplers; false, with nothing of this stage bound, when
    /// the draw would exceed an image capacity.
    bool BindTextures(const Shader::Info& info, const PreparedStage* prepared, Shader::Backend::Bindings& bindings,
                      u32& write_index, bool& barrier, bool on_helper);
    void BindSamplers(const Shader::Info& info, const PreparedStage* prepared, Shader::Backend::Bindings& bindings,
                      u32& write_index);
    /// The sampler the texture cache handed out for an S# (its depth flag and LOD bias beside it),
    /// taken again without the cache's lock and hash until the cache's next collection moves its
    /// tick. An S# with a custom border colour, whose colour lies in guest memory, is never kept.
    /// Recording thread only.
    struct SamplerMemo {
        std::array<u64, 2> sharp{};
        u32 lod_bias = 0;
        bool is_depth = false;
        u64 tick = ~u64{0};
        vk::Sampler sampler{};
    };
    static constexpr u32 SamplerMemoSize = 64;
    vk::Sampler MemoizedSampler(const AmdGpu::Sampler& ssharp, AmdGpu::BorderColorBuffer border_table, bool is_depth,
                                float lod_bias);
    std::array<SamplerMemo, SamplerMemoSize> sampler_memo{};
    u64 sampler_memo_hits = 0;
    /// The stage of `bind_prepared` read ahead for `info`, or null.
    const PreparedStage* FindPreparedStage(const Shader::Info& info) const;
    /// The Halvaris camera hook of one constant buffer (read through the backing).
    void OnHvConstants(VAddr address, u64 size);

    // ---- Torquen's light lists (vk_tq_fixes.cpp; the binding threads) ----
    /// After ObtainBuffer of guest buffer `index`: the light-culling program's lists (its buffer 5)
    /// and the lighting program's read of them (its buffer 1) are bound from a host buffer of a
    /// record per screen tile when the game's is shorter ({buffer, offset, size} replaced; true);
    /// then the light scan (KQ_TQ_LIGHT_SCAN) and the culling program's depth tiles (its buffer 1)
    /// filled with a value spanning every depth. `size` is the clamped size on entry.
    bool TqLightLists(const Shader::Info& info, const PreparedStage* prepared, const RingStage* ring, u32 index,
                      const Shader::BufferResource& resource, const AmdGpu::Buffer& vsharp,
                      const VideoCore::Buffer*& buffer, u64& offset, u64& size);
    /// Screen tiles of the stage's buffer 0 constants: from its constant-ring copy when it has one
    /// of at least 96 bytes, else from guest memory; 0 when absent or out of range.
    u32 TqStageTiles(const Shader::Info& info, const PreparedStage* prepared, const RingStage* ring);
    std::mutex tq_light_lists_mutex;
    /// Host list buffers by the game's list address; they only grow.
    std::unordered_map<VAddr, std::unique_ptr<VideoCore::Buffer>> tq_light_lists;
    /// Replaced lists, kept until the rasterizer goes: recorded commands may still use them.
    std::vector<std::unique_ptr<VideoCore::Buffer>> tq_light_lists_old;
    /// The game's own list size seen last at each list address.
    std::unordered_map<VAddr, u64> tq_light_guest;
    std::unordered_set<u64> tq_light_scan;

    /// How a T# is taken: formats normalised, then unbound (no message), rejected (warned) or valid.
    struct TsharpCheck {
        enum class Result { Valid, Unbound, Rejected };
        Result result;
        u32 data_format; // normalised
        u32 num_format;  // normalised
    };
    static TsharpCheck CheckTsharp(const AmdGpu::Image& tsharp, bool warn = true);
    /// The key of a T# with its resource, as draw preparation computes it.
    static u64 ImageHash(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource);
    /// Whether an S# is refused (replaced by the all-zero S#): `ta_bc_base` is the border-colour
    /// table's address register.
    static bool SamplerInvalid(const AmdGpu::Sampler& ssharp, u64 ta_bc_base);

    /// One T# with its texture-cache request and the image last found for it.
    struct ImageDescCacheEntry {
        std::array<u64, 4> sharp{};
        u32 flags = 0;
        bool filled = false;
        VideoCore::TextureCache::ImageDesc desc{};
        u64 found_generation = ~u64{0};
        VideoCore::ImageId found_id{};
        VideoCore::TextureCache::ImageDesc found_desc{};
        u64 pinned = 0;
        u64 last_use = 0;
        VideoCore::TextureCache::ViewMemo view_memo{};
    };
    /// The entry of the image-descriptor cache for the T# (rebuilt when it held another).
    ImageDescCacheEntry& CachedImageDescEntry(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource,
                                              u64 hash);
    /// The image a texture binds: its live, registered depth association (touched), or the image
    /// itself after a stale association is cleared. Updates `id` to match.
    VideoCore::Image* FollowDepthAssociation(VideoCore::ImageId& id);

    struct TextureSetEntry {
        VideoCore::ImageId id{};
        vk::ImageView view{};
        const VideoCore::Image::BackingImage* backing = nullptr;
        VideoCore::SubresourceRange range{};
        bool proxy = false;
    };
    /// The image bindings of one stage, replayed while nothing relevant changed.
    struct TextureSet {
        u64 key = 0; // odd; 0: empty
        const Shader::Info* stage = nullptr;
        u64 generation = ~u64{0};
        u64 scene_generation = 0;
        u32 count = 0;
        std::array<u64, MaxTextureSetImages> hashes{};
        std::array<TextureSetEntry, MaxTextureSetImages> entries{};
    };
    /// Binds the stage's images from its texture set; false on a miss, when `set` receives the
    /// set to fill (or stays null when sets do not apply).
    bool BindTexturesFromSet(const Shader::Info& info, const PreparedStage* prepared, bool& barrier,
                             TextureSet*& set);
    /// The texture set that holds the images the last BindTextures bound (from it or into it);
    /// null when they are in none.
    const TextureSet* bound_set = nullptr;

    /// The images and samplers of the last draw's BindStages, replayed by the next draw whose
    /// stages are the same programs with the same prepared T# hashes and S#s while nothing they
    /// depend on moved: no binding since (their descriptors and descriptor writes are where that
    /// call left them), the same registry, scene and collection generations and LOD bias, and
    /// every image still live, on its backing, up to date, not claimed by the upscaler and bound
    /// neither as a target nor for rebinding. The replay redoes only each image's bookkeeping and
    /// transition; buffers are bound as always. Stages whose images are not all in a texture set,
    /// proxies, custom-border or refused S#s, and draws without prepared stages are never kept.
    struct TextureMemo {
        struct Stage {
            const Shader::Info* info = nullptr;
            u32 prepared_index = 0;
            u32 first_image = 0; // in `images` and `image_hashes`
            u32 num_images = 0;
            u32 first_sampler = 0; // in `samplers`
            u32 num_samplers = 0;
        };
        bool valid = false;
        std::array<const Shader::Info*, 6> programs{};
        /// Each stage slot's prepared stage, by index in the prepared draw; -1 for none.
        std::array<s32, 6> prepared_slots{};
        std::array<Stage, 6> stages{};
        u32 num_stages = 0;
        std::array<TextureSetEntry, MaxImageInfos> images{};
        std::array<u64, MaxImageInfos> image_hashes{};
        u32 num_images = 0;
        /// The S#s' words.
        std::array<std::array<u64, 2>, MaxImageInfos> samplers{};
        u32 num_samplers = 0;
        u64 serial = 0;
        u64 generation = 0;
        u64 scene_generation = 0;
        u64 gc_tick = 0;
        float lod_bias = 0.0f;
    };
    TextureMemo texture_memo{};
    /// BindStages calls (each moves what `image_infos` and `set_writes` hold).
    u64 binding_serial = 0;
    u64 texture_memo_hits = 0;
    /// Whether the memo holds for these stages; if so binds its images (their bookkeeping and
    /// transitions) and gives each stage's prepared stage in `prepared`, by stage slot.
    bool ReplayTextureMemo(std::span<const Shader::Info* const, 6> stages,
                           std::array<const PreparedStage*, 6>& prepared);
    /// ReplayTextureMemo's tests past the memo's own (its stages, serial, generations, LOD bias
    /// and toggles), which a draw replay makes its way. This one: whether the memo's stages have
    /// prepared stages of the same programs with the same T#s and S#s (bind_prepared set).
    bool TextureMemoDescriptorsHold() const;
    /// Whether every image of the memo is still what it bound (each touched), with `in_state`
    /// also in the layout and access it is sampled with.
    bool TextureMemoImagesCurrent(bool in_state);
    /// Adds the stage BindTextures just bound to the memo being filled; false (the draw is not
    /// kept) when the stage cannot be replayed.
    bool KeepStageTextures(const Shader::Info& info, const PreparedStage* prepared, TextureMemo& memo) const;
    /// Empties the previous call's image bindings and requests and opens a new pinning epoch.
    void StartImageLookup();
    /// BindTextures past a texture-set miss: every image looked up, `set` (when not null) filled.
    /// Out of line: a set hit or a stage without images keeps a small frame.
    [[gnu::noinline]] bool BindTexturesLookedUp(const Shader::Info& info, const PreparedStage* prepared,
                                                Shader::Backend::Bindings& bindings, u32& write_index, bool& barrier,
                                                bool on_helper, TextureSet* set);
    /// Whether the texture dump saves the stage's sampled images: one of Torquen's UI programs,
    /// or a draw whose colour target 0 is a display buffer.
    bool DumpsTextures(const Shader::Info& info) const;

    std::vector<vk::WriteDescriptorSet> set_writes;
    u32 set_write_index = 0;
    boost::container::static_vector<vk::DescriptorBufferInfo, MaxBufferBindings> buffer_infos;
    boost::container::static_vector<vk::DescriptorImageInfo, MaxImageInfos> image_infos;
    Shader::PushData push_data{};
    float sampler_lod_bias = 0.0f;
    /// Set by the draw recorder around BindResources; null for dispatches.
    const PreparedDraw* bind_prepared = nullptr;
    DrawInputs draw_inputs{};
    std::array<RingStage, 6> ring_stages{};
    u32 num_ring_stages = 0;
    /// The device's storage-buffer offset alignment; tests may set another.
    u64 storage_alignment = 0;
    u64 helper_serial = 0;
    bool scene_debug_frame = false;
    bool hv_scene_seen = false;
    /// Images of one BindTextures call: the binding's image and request, and its cache entry.
    boost::container::static_vector<std::pair<VideoCore::ImageId, const VideoCore::TextureCache::ImageDesc*>,
                                    MaxImageInfos>
        image_bindings;
    boost::container::static_vector<ImageDescCacheEntry*, MaxImageInfos> image_binding_entries;
    boost::container::static_vector<VideoCore::TextureCache::ImageDesc, MaxImageRequests> image_desc_storage;
    boost::container::static_vector<ImageDescCacheEntry, MaxDescOverflow> image_desc_overflow;
    std::vector<ImageDescCacheEntry> image_desc_cache;
    u64 desc_use_counter = 0;
    u64 bind_epoch = 0;
    /// Made on first use.
    std::unique_ptr<TextureSet[]> texture_sets;


    // Statistics, read by tests and the statistics line.
    u64 texture_set_hits = 0;
    u64 texture_set_misses = 0;
    std::array<u64, 4> texture_set_why{};
    u64 proxy_samples = 0;

    bool attachment_feedback_loop = false;
    bool gbuffer_draw = false;
    bool hv_scene_draw = false;
    VideoCore::ImageId hv_scene_depth{};
    u32 scene_size = 0; // the push data's scene size, width | height << 16
    float draw_jitter[2]{0.0f, 0.0f};
    float target_scale[2]{1.0f, 1.0f};

    // ---- The draw pipe (vk_rasterizer_pipe.cpp) ----
    // Stage A (the command thread) posts draws, dispatches and ordered tasks as packets; stage B
    // ("kq:DrawRec") records them against the register copy the packets keep current (DrawPackets).

    /// Posts one packet for the draw or dispatch: `pipeline` null for a special pass, `cs` for a
    /// dispatch, `indirect` for indirect work, with the constant-ring copies of its stages. A
    /// packet too large for the ring is recorded here after a drain instead (logged once).
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* used_prepared, bool is_indexed, u32 index_offset,
                  const AmdGpu::ComputeProgram* cs, const IndirectDraw* indirect);
    /// Stage B's packet handler (`context` is the rasterizer).
    static void RunDrawPacket(void* context, const u8* payload, u32 payload_size);
    /// The pipe's periodic statistics (KQ_FRAME_STATS).
    void PrintPipeStats();
    /// Whether draws and dispatches may be posted: a pipe, no host labels, bit 37 clear.
    bool UseDrawPipe() const;
    /// The calling thread is the command processor's.
    bool OnStageA() const;
    bool DrawPipeReached(u64 position) const;
    bool DrawPipeIdle() const;
    /// Keeps `object` until stage B has passed every packet posted so far (nothing when the pipe
    /// is idle); first drops the entries stage B has passed. Stage A.
    void RetireKeepAlive(std::shared_ptr<const void> object);
    size_t KeepAliveCount() const {
        return packets != nullptr ? packets->KeepAliveCount() : 0;
    }
    /// Present exactly when the draw pipe was chosen at construction.
    DrawPackets* GetDrawPackets() {
        return packets.get();
    }
    const PendingWrites& GetPendingWrites() const {
        return pending_writes;
    }

    using PacketKind = DrawPackets::Kind;
    /// Draws and dispatches recorded on the command thread because their packet was too large.
    u64 oversized_packets = 0;

    /// The register views of stage B (null elsewhere).
    static inline thread_local const AmdGpu::Regs* stage_regs = nullptr;
    static inline thread_local const AmdGpu::ComputeProgram* stage_cs = nullptr;

private:
    /// Writes `value` over the range through the backing and tells both caches, as a CPU write.
    void FillOnCpu(VAddr address, u32 num_bytes, u32 value);
    /// Copies guest bytes through the backing and tells both caches of the written range.
    void CopyOnCpu(VAddr dst, VAddr src, u32 num_bytes);
    /// Writes as much of the piece as lies in one mapped run, or skips the unmapped run it starts
    /// with (logged once); the bytes consumed.
    u64 WriteGuest(VAddr address, const void* data, u64 size);
    /// Whether [offset, offset + size) lies in the GDS buffer; logs once otherwise.
    bool GdsRangeValid(u64 offset, u64 size, const char* what);
    void RecordLabel(std::string_view label, u32 color, bool has_color, bool insert);

    void CallTargetHooks(const GraphicsPipelineKey& key);
    /// Logs once per pipeline key that `key`'s draws are dropped, and why.
    void RefuseDraw(const GraphicsPipelineKey& key, const char* why);

    // Declaration order is construction order; teardown is the reverse.
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::BufferCacheLink texture_link;
    VideoCore::PageManager page_manager;
    VideoCore::BufferCache buffer_cache;
    VideoCore::TextureCache texture_cache;
    AmdGpu::Liverpool* liverpool;
    /// The command processor's own register file (read on every draw, so kept at hand).
    const AmdGpu::Regs* live_regs;
    Core::MemoryManager* memory;
    PipelineCache pipeline_cache;

    boost::icl::interval_set<VAddr> mapped_ranges;
    mutable Common::SharedFirstMutex mapped_ranges_mutex;

    // Stopped after the upscaler's objects, before the pipeline cache its workers use.
    std::unique_ptr<DrawPreparation> draw_prep;

    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<SceneTargets> scene_targets;
    std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<TemporalUpscaler> upscaler;
    bool scene_started = false;

    const bool host_markers_enabled;
    const bool guest_markers_enabled;
    bool bound_to_command_processor = false;

    BindHelper bind_helper{BindHelper::Wanted()};

    PendingWrites pending_writes;
    std::unique_ptr<ConstantRing> constant_ring;

    /// The draw's render targets and the pass that keeps them (recording thread).
    RenderTargets targets{texture_cache, scheduler};
    /// The pass BeginPass built last, when the memo neither served nor kept it.
    RenderState begun_state{};
    // Pipelines (by key hash) and restart indices whose draws are dropped, each logged once.
    std::unordered_set<u64> refused_pipelines;
    std::unordered_set<u32> refused_restart_indices;

    // Pipelines (by their programs) whose draws are dropped, each logged once.
    void RefuseBinding(std::span<const Shader::Info* const, 6> stages, const char* why);
    std::unordered_set<u64> refused_bindings;

    // NoteFrameStart's GPU-lag histogram (recording thread).
    std::array<u64, 16> frame_ticks{};
    std::array<u64, 17> lag_histogram{};

    // The draw pipe, last: it goes first, so that stage B stops before anything it uses.
    /// Records a packet's work on this thread (the oversized fallback and the pipe's own
    /// fallbacks).
    void RecordInline(PacketKind kind, const Pipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                      u32 index_offset, const IndirectDraw* indirect);
    /// Set while a packet's ring copies are collected: its writes are made by the packet not
    /// posted yet, past the current head.
    bool noting_packet_writes = false;
    std::unique_ptr<DrawPackets> packets;
};

} // namespace Vulkan
