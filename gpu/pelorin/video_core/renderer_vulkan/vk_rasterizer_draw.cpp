// One guest draw into the draw scheduler once its pipeline is known: the special passes that are
// image operations rather than draws, the skip of draws that write nothing, the direct and
// indirect draw commands with the upscaler's hooks around them, and the object-motion parameter
// with the index-range scan behind it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/bit_count.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/memory.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_tq_fixes.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;
using BindingType = VideoCore::TextureCache::BindingType;
using Mode = AmdGpu::OperationMode;

// The strides DrawIndirectRecord accepts from the guest, since it hands the guest's records to
// Vulkan without rewriting them.
constexpr u32 IndexedRecordSize = sizeof(VkDrawIndexedIndirectCommand);
constexpr u32 DrawRecordSize = sizeof(VkDrawIndirectCommand);
// Five 32-bit fields for an indexed record and four for a plain one. If the Vulkan structures had
// another size, the guest's records could not be used in place.
static_assert(IndexedRecordSize == 20 && DrawRecordSize == 16);

// Tells a bound colour target from an unset slot: both a base address and a known format are
// needed. Code here checks it before using the slot's address or fast-clear bit.
bool ColorTargetValid(const AmdGpu::ColorBuffer& cb) {
    return cb.base_address != 0 && cb.info.format != AmdGpu::DataFormat::FormatInvalid;
}

// A depth copy is asked for by setting both force bits while read and write addresses differ. With
// equal addresses the copy would have the same source and destination, so the draw is not taken as
// one.
bool DepthCopyRequested(const AmdGpu::Regs& regs) {
    const AmdGpu::DepthRenderOverride over = regs.depth_render_override;
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    return over.force_z_dirty && over.force_z_valid && db.z_read_base != 0 &&
           db.z_info.format != AmdGpu::ZFormat::Invalid && db.z_write_base != 0 && db.z_write_base != db.z_read_base;
}

// The same test for the stencil plane, with its own force bits and addresses. The two are
// independent, so a draw may ask for either or both.
bool StencilCopyRequested(const AmdGpu::Regs& regs) {
    const AmdGpu::DepthRenderOverride over = regs.depth_render_override;
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    return over.force_stencil_dirty && over.force_stencil_valid && db.stencil_read_base != 0 &&
           db.stencil_info.format != AmdGpu::StencilFormat::Invalid && db.stencil_write_base != 0 &&
           db.stencil_write_base != db.stencil_read_base;
}

// The cases that FilterDraw turns away by mode or primitive type alone. The two must stay in step,
// because FilterDrawPasses answers from this list.
bool SpecialPass(const AmdGpu::Regs& regs) {
    const Mode mode = regs.color_control.mode;
    return mode == Mode::FmaskDecompress || mode == Mode::Resolve || mode == Mode::EliminateFastClear ||
           regs.primitive_type == AmdGpu::PrimitiveType::None;
}

// Null when the pipeline does not have the stage, so callers must test the result unless the stage
// is known to exist.
const Shader::Info* StageInfo(const GraphicsPipeline& pipeline, Shader::SwStage stage) {
    return pipeline.GetStages()[static_cast<u32>(stage)];
}

// An absent stage hashes to 0, so a depth-only draw can still be noted and logged with a fragment
// hash.
u64 StageHash(const GraphicsPipeline& pipeline, Shader::SwStage stage) {
    const Shader::Info* info = StageInfo(pipeline, stage);
    return info != nullptr ? info->pgm_hash : 0;
}

/// A user-data register of the vertex stage as the recording thread sees it; 0 for -1 or a
/// register past the stage's user data.
u32 UserDataAt(const Shader::Info* vertex, s32 sgpr) {
    // The negative test has to come before the cast below, which would turn -1 into a huge index.
    if (vertex == nullptr || sgpr < 0) {
        return 0;
    }
    const std::span<const u32> user_data = vertex->UserData();
    return static_cast<u32>(sgpr) < user_data.size() ? user_data[sgpr] : 0;
}

// What both draw commands need from the registers. The guest's index offset is not here: it goes
// to ResolveIndexBuffer, and the indexed command starts at index 0 of what was bound.
struct DrawParams {
    u32 count;
    u32 instances;
    u32 vertex_offset;
    u32 first_instance;
};

// Takes counts from the registers and, if the vertex stage has a fetch shader, offsets from its
// user data. Recording, replay and object motion call this same function, so they agree on what is
// drawn.
DrawParams ComputeDrawParams(const AmdGpu::Regs& regs, const GraphicsPipeline& pipeline) {
    const Shader::Info* vertex = StageInfo(pipeline, Shader::SwStage::Vertex);
    const bool fetch = vertex != nullptr && vertex->has_fetch_shader;
    const Shader::Gcn::FetchShaderData& fetch_shader = pipeline.GetFetchShader();
    DrawParams params{
        .count = regs.num_indices,
        .instances = std::max(1u, regs.num_instances.num_instances),
        .vertex_offset = regs.index_offset,
        .first_instance = 0,
    };
    if (fetch) {
        // The register wins when it is not zero. With index_offset 100 the result is 100 whatever
        // the user data holds; with 0 and a user-data value of 300 it is 300.
        if (params.vertex_offset == 0) {
            params.vertex_offset = UserDataAt(vertex, fetch_shader.vertex_offset_sgpr);
        }
        params.first_instance = UserDataAt(vertex, fetch_shader.instance_offset_sgpr);
    }
    return params;
}

/// The draw command with its pipeline, between the work's breadcrumbs.
void RecordDrawCommand(Scheduler& scheduler, vk::Pipeline handle, u32 work, bool is_indexed, const DrawParams& params) {
    scheduler.Record([handle, work, is_indexed, params](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        Breadcrumbs::WorkBegin(cmdbuf, work);
        if (is_indexed) {
            // The offset travels as unsigned and becomes signed only here, so 0xFFFFFFFF means a
            // base vertex of -1.
            cmdbuf.drawIndexed(params.count, params.instances, 0, static_cast<s32>(params.vertex_offset),
                               params.first_instance);
        } else {
            cmdbuf.draw(params.count, params.instances, params.vertex_offset, params.first_instance);
        }
        Breadcrumbs::WorkEnd(cmdbuf, work);
    });
}

/// The toggles of the memos a draw replay stands for: with any of them set, every draw records
/// its state as that memo's absence asks.
constexpr u64 DrawReplayToggles =
    AmdGpu::ToggleBit(AmdGpu::OptDrawMemo) | AmdGpu::ToggleBit(AmdGpu::OptTextureMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptTextureSets) | AmdGpu::ToggleBit(AmdGpu::OptBeginMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptVertexInputMemo) | AmdGpu::ToggleBit(AmdGpu::OptViewportMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptFixedFunctionMemo) | AmdGpu::ToggleBit(AmdGpu::OptRegisterMarks) |
    AmdGpu::ToggleBit(AmdGpu::OptSamplerMemo) | AmdGpu::ToggleBit(AmdGpu::OptTargetMemo) |
    AmdGpu::ToggleBit(AmdGpu::OptPreparedInputs);

/// Whether the stage's buffers are only its flat user data (`flat` when it binds them), its clip
/// planes and the page table: none is read from guest memory or written.
bool BuffersReplayable(const Shader::Info& info, bool& flat) {
    // Refused before flat is assigned, so the caller has to initialise flat itself. A stage with
    // DMA can reach memory that its buffer list does not show.
    if (info.uses_dma || info.pgm_hash == TqPrograms::LightCull) {
        return false;
    }
    flat = false;
    for (const Shader::BufferResource& buffer : info.buffers) {
        using Shader::BufferType;
        // A written buffer, or one of another type, may hold new contents or need a barrier at the
        // next draw, which a replay would not notice.
        if (buffer.is_written || (buffer.buffer_type != BufferType::Flatbuf && buffer.buffer_type != BufferType::ClipPlanes &&
                                  buffer.buffer_type != BufferType::BdaPagetable)) {
            return false;
        }
        flat |= buffer.buffer_type == BufferType::Flatbuf;
    }
    // Written and atomic images are refused for the same reason; read-only ones are covered by the
    // texture memo's checks in ReplayDraw.
    for (const Shader::ImageResource& image : info.images) {
        if (image.is_written || image.is_atomic) {
            return false;
        }
    }
    return true;
}

const char* SkipEmptyDraws() {
    // Read once, so a later change of the variable has no effect. Null means it is unset, which
    // SkipOutputlessDraw takes as on.
    static const char* value = std::getenv("KQ_SKIP_EMPTY_DRAWS");
    return value;
}

// Guards g_empty_reported, the pairs of vertex and fragment hash already printed by
// SkipOutputlessDraw.
std::mutex g_empty_mutex;
std::set<std::pair<u64, u64>> g_empty_reported;

// Guards g_ui_scan_keys, the draw states the UI scan has printed. DrawRecord stops adding at 200
// keys.
std::mutex g_ui_scan_mutex;
std::unordered_set<u64> g_ui_scan_keys;

// One flag for the different reasons, so only the first problem of the process is logged.
std::atomic<bool> g_scene_debug_reported{false};

void ReportSceneDebugOnce(const char* name, const char* why) {
    // The trigger is polled at each frame start, so without the exchange a bad name would log an
    // error per frame.
    if (!g_scene_debug_reported.exchange(true)) {
        LOG_ERROR(Render_Vulkan, "KQ_SCENE_DEBUG \"{}\": {}; it is never removed", name, why);
    }
}

// Decompressing the fragment mask also ends a pending fast clear, so both modes lead FilterDraw to
// EliminateFastClear.
bool HitsFastClearMode(Mode mode) {
    return mode == Mode::EliminateFastClear || mode == Mode::FmaskDecompress;
}

} // namespace

// ---- Special passes ----

bool Rasterizer::FilterDrawPasses() const {
    // Answers whether FilterDraw would let the draw through, but is const and carries out none of
    // the passes. A pass added to one has to be added to the other.
    const AmdGpu::Regs& regs = Regs();
    if (SpecialPass(regs)) {
        return false;
    }
    return !(regs.color_control.mode == Mode::Disable && (DepthCopyRequested(regs) || StencilCopyRequested(regs)));
}

// Carries out the passes that are image operations and returns false for them, as nothing is left
// to draw. True means an ordinary draw that goes on to a pipeline.
bool Rasterizer::FilterDraw() {
    const AmdGpu::Regs& regs = Regs();
    const Mode mode = regs.color_control.mode;
    // This branch has no return on purpose: after the marker, control falls to the fast-clear test
    // below, which also matches this mode.
    if (mode == Mode::FmaskDecompress) {
        LOG_TRACE(Render_Vulkan, "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress", false);
    } else if (mode == Mode::Resolve) {
        LOG_TRACE(Render_Vulkan, "Resolve pass");
        Resolve();
        return false;
    }
    if (HitsFastClearMode(mode)) {
        EliminateFastClear();
        return false;
    }
    if (regs.primitive_type == AmdGpu::PrimitiveType::None) {
        LOG_TRACE(Render_Vulkan, "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        return false;
    }
    const bool depth = DepthCopyRequested(regs);
    const bool stencil = StencilCopyRequested(regs);
    // The copy needs colour output switched off as well. With another colour mode the force bits
    // alone do not turn the draw into a copy, and it is recorded as usual.
    if (mode == Mode::Disable && (depth || stencil)) {
        LOG_TRACE(Render_Vulkan, "Performing depth-stencil override copy");
        DepthStencilCopy(depth, stencil);
        return false;
    }
    return true;
}

// Turns a pending fast clear of colour target 0 into a real clear of its image. It does nothing
// for an unset target, one without the fast-clear bit, an image that is not found, or metadata
// that is not marked as cleared.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    if (!ColorTargetValid(cb) || !cb.info.fast_clear) {
        return;
    }
    ImageDesc desc{.info = VideoCore::ImageInfo{cb, CbExtent(0)},
                   .view_info = VideoCore::ImageViewInfo{cb},
                   .type = BindingType::RenderTarget};
    const ImageId id = texture_cache.FindImage(desc, false);
    if (!id) {
        return;
    }
    const VideoCore::ImageView& view = texture_cache.FindRenderTarget(id, desc);
    const VideoCore::SubresourceRange range = view.info.range;
    // The register holds the address in units of 256 bytes: 0x12345 stands for 0x1234500.
    const VAddr cmask = VAddr{cb.cmask_base_address} << 8;
    if (!texture_cache.IsMetaCleared(cmask, range.base.layer)) {
        return; // no fast clear pending
    }
    // The state was tested on the first layer only, but the clear below covers the view's whole
    // range, so each of its layers is updated. With base layer 2 and 3 layers, that is 2, 3 and 4.
    for (u32 slice = range.base.layer; slice < u32{range.base.layer} + range.extent.layers; ++slice) {
        texture_cache.TouchMeta(cmask, slice, false);
    }
    VideoCore::Image& image = texture_cache.GetImage(id);
    texture_cache.TouchImage(image);
    const vk::ClearValue clear = LiverpoolToVK::ColorBufferClearValue(cb);
    if (host_markers_enabled) {
        ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", cb.Address(), cmask), false);
    }
    runtime.ClearImage(image, range, clear);
    if (host_markers_enabled) {
        ScopeMarkerEnd(false);
    }
}

// Resolves colour target 0 into colour target 1, as the guest's resolve mode does with its
// registers. Both images must be found before either is touched.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ColorBuffer& src_cb = regs.color_buffers[0];
    const AmdGpu::ColorBuffer& dst_cb = regs.color_buffers[1];
    ImageDesc src_desc{.info = VideoCore::ImageInfo{src_cb, CbExtent(0)},
                       .view_info = VideoCore::ImageViewInfo{src_cb},
                       .type = BindingType::RenderTarget};
    ImageDesc dst_desc{.info = VideoCore::ImageInfo{dst_cb, CbExtent(1)},
                       .view_info = VideoCore::ImageViewInfo{dst_cb},
                       .type = BindingType::RenderTarget};
    const ImageId src_id = texture_cache.FindImage(src_desc, true);
    const ImageId dst_id = texture_cache.FindImage(dst_desc, true);
    if (!src_id || !dst_id) {
        return; // the texture cache logged why
    }
    VideoCore::Image& src = texture_cache.GetImage(src_id);
    VideoCore::Image& dst = texture_cache.GetImage(dst_id);
    texture_cache.TouchImage(src);
    texture_cache.TouchImage(dst);
    if (host_markers_enabled) {
        ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", src_cb.Address(), dst_cb.Address()), false);
    }
    // The ranges come from the two views, so source and destination may start at different layers
    // or levels of their images.
    runtime.ResolveImage(src, dst, src_desc.view_info.range, dst_desc.view_info.range);
    if (host_markers_enabled) {
        ScopeMarkerEnd(false);
    }
}

// Copies depth and stencil from the read surface to the write surface. The two flags are not used
// here: the runtime gets the image pair and one layer range, whichever plane was asked for.
void Rasterizer::DepthStencilCopy(bool, bool) {
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
    // slice_max is the last slice, not a count, hence the 1 added.
    const u32 slices = regs.depth_view.slice_max + 1;
    // Both descriptions come from the same registers and differ only in the write flag.
    const auto make_desc = [&](bool write) {
        return ImageDesc{.info = VideoCore::ImageInfo{db, slices, htile, DbExtent(), write},
                         .view_info = VideoCore::ImageViewInfo{db, regs.depth_view, regs.depth_control},
                         .type = BindingType::DepthTarget};
    };
    ImageDesc src_desc = make_desc(false);
    ImageDesc dst_desc = make_desc(true);
    const ImageId src_id = texture_cache.FindImage(src_desc, false);
    const ImageId dst_id = texture_cache.FindImage(dst_desc, false);
    if (!src_id || !dst_id) {
        return;
    }
    VideoCore::Image& src = texture_cache.GetImage(src_id);
    VideoCore::Image& dst = texture_cache.GetImage(dst_id);
    texture_cache.TouchImage(src);
    texture_cache.TouchImage(dst);
    texture_cache.AssociateStencil(dst_id, dst_desc.info);
    const u32 first = regs.depth_view.slice_start;
    const VideoCore::SubresourceRange range{
        .base = {.level = 0, .layer = static_cast<u16>(first)},
        .extent = {.levels = 1, .layers = static_cast<u16>(regs.depth_view.slice_max + 1 - std::min(first, slices - 1))},
    };
    if (host_markers_enabled) {
        ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}", VAddr{db.z_read_base} << 8,
                                     VAddr{db.stencil_read_base} << 8, VAddr{db.z_write_base} << 8,
                                     VAddr{db.stencil_write_base} << 8),
                         false);
    }
    runtime.CopyDepthStencil(src, dst, range);
    if (host_markers_enabled) {
        ScopeMarkerEnd(false);
    }
}

// ---- Draws that write nothing ----

bool Rasterizer::SkipOutputlessDraw(const GraphicsPipeline* pipeline) {
    // Decides whether a draw leaves anything behind. Skipping is on unless KQ_SKIP_EMPTY_DRAWS
    // begins with 0. With it off the checks still run while statistics are enabled, so that the
    // report can name such draws, but the result is then false.
    const char* setting = SkipEmptyDraws();
    const bool skip = setting == nullptr || setting[0] != '0';
    if (!skip && !KqStats::enabled) {
        return false;
    }
    // This and the colour test read targets, so PrepareRenderState must have run for this draw.
    if (targets.db_desc.first) {
        return false;
    }
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    // The bit width covers the slots up to the highest one in the mask: mask 0b101 gives 3, so
    // slots 0 to 2 are looked at. A slot in the mask counts only if an image is bound to it.
    for (u32 i = 0; i < static_cast<u32>(std::bit_width(key.mrt_mask)) && i < targets.cb_descs.size(); ++i) {
        if (targets.cb_descs[i].first) {
            return false;
        }
    }
    using Shader::SwStage;
    for (const SwStage stage : {SwStage::Fragment, SwStage::TessellationControl, SwStage::TessellationEval,
                                SwStage::Vertex, SwStage::Geometry}) {
        const Shader::Info* info = StageInfo(*pipeline, stage);
        if (info == nullptr) {
            continue;
        }
        // A shader can have effects without a render target, through DMA or through a written
        // buffer or image. Any of these keeps the draw.
        if (info->uses_dma) {
            return false;
        }
        for (const Shader::BufferResource& buffer : info->buffers) {
            if (buffer.is_written) {
                return false;
            }
        }
        for (const Shader::ImageResource& image : info->images) {
            if (image.is_written || image.is_atomic) {
                return false;
            }
        }
    }
    if (KqStats::enabled) {
        const u64 vs = StageHash(*pipeline, SwStage::Vertex);
        const u64 ps = StageHash(*pipeline, SwStage::Fragment);
        bool first;
        {
            // The lock covers only the lookup; the printing follows outside it, once per shader
            // pair.
            std::scoped_lock lock{g_empty_mutex};
            first = g_empty_reported.emplace(vs, ps).second;
        }
        if (first) {
            const AmdGpu::Regs& regs = Regs();
            const bool depth_valid =
                regs.depth_buffer.z_read_base != 0 && regs.depth_buffer.z_info.format != AmdGpu::ZFormat::Invalid;
            const bool stencil_valid = regs.depth_buffer.stencil_read_base != 0 &&
                                       regs.depth_buffer.stencil_info.format != AmdGpu::StencilFormat::Invalid;
            std::printf("Empty draw (%s): vs %016llx ps %016llx, %u indices x %u instances, mrt_mask %#x, color mode "
                        "%u, cb0 %s mask %#x, depth test %u (valid %u), stencil %u (valid %u)\n",
                        skip ? "skipped" : "drawn", static_cast<unsigned long long>(vs),
                        static_cast<unsigned long long>(ps), regs.num_indices,
                        std::max(1u, regs.num_instances.num_instances), key.mrt_mask,
                        static_cast<u32>(regs.color_control.mode.Value()),
                        ColorTargetValid(regs.color_buffers[0]) ? "set" : "unset", regs.color_target_mask.raw & 0xF,
                        static_cast<u32>(regs.depth_control.depth_enable), depth_valid ? 1u : 0u,
                        static_cast<u32>(regs.depth_control.stencil_enable), stencil_valid ? 1u : 0u);
            std::fflush(stdout);
        }
    }
    return skip;
}

// ---- The scene-debug trigger ----

bool Rasterizer::ConsumeSceneDebugTrigger(const char* name) {
    // True once for each trigger file put into the user folder: the file is removed as it is
    // noticed. It is called at a frame start with the name from KQ_SCENE_DEBUG.
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    const std::size_t length = std::strlen(name);
    // The file will be deleted, so only a plain name within the folder is accepted: no separator,
    // no dot entries, nothing longer than a file name may be.
    if (std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        length > NAME_MAX) {
        ReportSceneDebugOnce(name, "not a bare file name in the user folder");
        return false;
    }
    // The folder is opened once: the name is then resolved in it, never through a path.
    static const int folder = [] {
        const std::string path = Common::FS::GetUserPathString(Common::FS::PathType::UserDir);
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }();
    if (folder < 0) {
        ReportSceneDebugOnce(name, "the user folder cannot be opened");
        return false;
    }
    struct stat st{};
    // The link itself is examined, not its target, so a symbolic link fails the regular-file test
    // below and is not removed.
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false; // not there: an ordinary frame
    }
    if (!S_ISREG(st.st_mode)) {
        ReportSceneDebugOnce(name, "not a regular file");
        return false;
    }
    // The result depends on the removal. If a file that cannot be deleted counted as a trigger,
    // each following frame would be a debug frame.
    return ::unlinkat(folder, name, 0) == 0;
}

// ---- Direct draws ----

void Rasterizer::NoteRegisterWrites() {
    // Starts from all groups, so with neither source of marks everything counts as written and
    // nothing stale can be reused.
    u32 groups = AmdGpu::GroupAll;
    if (stage_regs != nullptr) {
        groups = packets->TakeGroups();
    } else if (liverpool != nullptr) {
        groups = liverpool->GetPipeDirty().TakeGroups(AmdGpu::GroupReader::Recording);
    }
    // With the optimisation disabled the marks are still taken from their source, but replaced by
    // the full set.
    if (AmdGpu::OptimizationDisabled(AmdGpu::OptRegisterMarks)) {
        groups = AmdGpu::GroupAll;
    }
    group_marks.Note(groups);
}

// Records one direct draw. Frame hooks come first, then the replay attempt, then the full path:
// targets, bindings, pass, vertex and index buffers, barriers, push data, dynamic state, command.
// The order matters, since barriers and descriptors must be settled before OpenPass. After
// PrepareRenderState each exit calls ResetBindings.
void Rasterizer::DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool is_indexed,
                            u32 index_offset) {
    if (OnRecordingThread()) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    const NotedMarks noted{*this};
    const AmdGpu::Regs& regs = Regs();
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const AmdGpu::ColorBuffer& cb0 = regs.color_buffers[0];
    const bool cb0_valid = ColorTargetValid(cb0);
    // 0 stands for an unset target, so that the hooks and the scan do not get the address of a
    // slot that is not in use.
    const VAddr cb0_address = cb0_valid ? cb0.Address() : 0;
    const u64 vs_hash = StageHash(*pipeline, Shader::SwStage::Vertex);
    const u64 ps_hash = StageHash(*pipeline, Shader::SwStage::Fragment);

    if (upscaler->TqLatePending()) {
        upscaler->OnTqDraw(cb0_address);
    }
    // Only the upscaler's frame hooks and the UI scan ask whether the draw is the display's.
    static const bool ui_scan = std::getenv("KQ_TQ_UI_SCAN") != nullptr;
    const bool display = cb0_valid && (upscaler->HvMode() || camera_motion->Enabled() || ui_scan) &&
                         FrameCapture::IsDisplayBuffer(cb0_address);
    if (upscaler->HvMode()) {
        // A target without depth, in 8-bit sRGB and at least 640x360, is taken as a display draw
        // too, even if its address is not a registered display buffer. It counts only once the
        // scene has been seen.
        if (hv_scene_seen && targets.cb_descs[0].first && !targets.db_desc.first) {
            VideoCore::Image& image = texture_cache.GetImage(targets.cb_descs[0].first);
            texture_cache.TouchImage(image);
            if (image.info.pixel_format == vk::Format::eR8G8B8A8Srgb && image.info.size.width >= 640 &&
                image.info.size.height >= 360) {
                upscaler->OnHvDisplayDraw();
            }
        }
        if (display && hv_scene_seen) {
            upscaler->OnHvDisplayDraw();
        }
    }
    // A draw to the display marks the frame boundary for the motion and upscaler state. In Hv mode
    // it needs hv_scene_seen, which is cleared here, so further display draws do not start another
    // frame until it is set again.
    if (camera_motion->Enabled() && display &&
        (!upscaler->HvMode() || hv_scene_seen)) {
        hv_scene_seen = false;
        if (upscaler->TqMode()) {
            upscaler->OnTqDisplayDraw(targets.cb_descs[0].first);
        }
        scene_started = false;
        camera_motion->OnDisplayPass(targets.cb_descs[0].first);
        // The upscaler goes first and may report that history no longer fits; object and camera
        // history are then dropped before the new frame uses them.
        if (upscaler->OnFrameStart()) {
            object_motion->history.NextFrame();
            object_motion->history.NextFrame();
            camera_motion->InvalidateHistory();
        }
        // Read after OnFrameStart, so camera motion gets the jitter the upscaler holds for the
        // frame that begins now.
        camera_motion->SetJitter(upscaler->Jitter());
        object_motion->OnFrameStart();
        NoteFrameStart();
        static const char* scene_debug = std::getenv("KQ_SCENE_DEBUG");
        if (scene_debug != nullptr && scene_debug[0] != '\0') {
            // The trigger is polled once per frame start, and the result is held until the next
            // one. A frame without the file therefore switches debugging off again.
            scene_debug_frame = ConsumeSceneDebugTrigger(scene_debug);
            scene_targets->debug = scene_debug_frame;
        }
    }
    if (ui_scan && cb0_valid) {
        const u32 vs32 = static_cast<u32>(vs_hash);
        // Draws to the display are scanned whatever their shader; others only if the low 32 bits
        // of the vertex hash are in this list.
        if (display || vs32 == 0x53b0217e || vs32 == 0xb0295518 || vs32 == 0x03528cba || vs32 == 0x8d52ab95) {
            const bool clip_off = regs.clipper_control.clip_disable || regs.primitive_type == AmdGpu::PrimitiveType::RectList;
            // The struct is hashed as raw bytes, so the filler field is a named member set to 0
            // rather than left to the compiler.
            struct {
                AmdGpu::ViewportBounds viewport;
                u32 screen[2];
                u32 generic[2];
                u32 clip;
                u32 pad;
                VAddr target;
                u64 vs;
                u64 ps;
            } parts{regs.viewports[0], {regs.screen_scissor.raw0, regs.screen_scissor.raw1},
                    {regs.generic_scissor.raw0, regs.generic_scissor.raw1}, clip_off ? 1u : 0u, 0, cb0_address,
                    vs_hash, ps_hash};
            const u64 scan_key = XXH3_64bits(&parts, sizeof(parts));
            bool fresh = false;
            {
                std::scoped_lock lock{g_ui_scan_mutex};
                // The limit bounds both the set and the output: after 200 different states nothing
                // more is printed.
                if (g_ui_scan_keys.size() < 200) {
                    fresh = g_ui_scan_keys.insert(scan_key).second;
                }
            }
            if (fresh) {
                // Tile counts to pixels: a pitch tile_max of 239 gives 240 * 8 = 1920, and a slice
                // tile_max of 32639 gives 32640 * 64 / 1920 = 1088 rows.
                const u32 pitch = (cb0.pitch.tile_max + 1) * 8;
                const u32 height = (cb0.slice.tile_max + 1) * 64 / pitch;
                const AmdGpu::ViewportBounds& vp = regs.viewports[0];
                std::printf("UI scan: ps %08llx height %u, ", static_cast<unsigned long long>(ps_hash), height);
                std::printf("UI scan: %s %#llx pitch %u vs %08llx viewport x %.1f+-%.1f y %.1f+-%.1f, screen scissor "
                            "%u,%u-%u,%u, generic %u,%u-%u,%u, clip %s, vte x %u y %u\n",
                            display ? "display" : "target", static_cast<unsigned long long>(cb0_address), pitch,
                            static_cast<unsigned long long>(vs_hash), vp.xoffset, vp.xscale, vp.yoffset, vp.yscale,
                            static_cast<u32>(regs.screen_scissor.top_left_x), static_cast<u32>(regs.screen_scissor.top_left_y),
                            static_cast<u32>(regs.screen_scissor.bottom_right_x),
                            static_cast<u32>(regs.screen_scissor.bottom_right_y),
                            static_cast<u32>(regs.generic_scissor.top_left_x), static_cast<u32>(regs.generic_scissor.top_left_y),
                            static_cast<u32>(regs.generic_scissor.bottom_right_x),
                            static_cast<u32>(regs.generic_scissor.bottom_right_y), clip_off ? "off" : "on",
                            static_cast<u32>(regs.viewport_control.xscale_enable),
                            static_cast<u32>(regs.viewport_control.yscale_enable));
                std::fflush(stdout);
            }
        }
    }

    // Set for the replay and binding code during this draw only. Each way out from here clears it,
    // so the pointer does not outlive the caller's prepared draw.
    bind_prepared = prepared;
    motion_draw = key.motion_vectors != 0;
    motion_geometry = 0;
    // Recorded means there is nothing left to do. Hooked means the replay already called the
    // target and upscaler hooks but could not finish, so the full path must leave those out. None
    // means the full path does everything.
    const DrawReplay replay = ReplayDraw(*pipeline, is_indexed, vs_hash, ps_hash);
    if (replay == DrawReplay::Recorded) {
        bind_prepared = nullptr;
        return;
    }
    const bool hooked = replay == DrawReplay::Hooked;
    PrepareRenderState(key, !hooked);
    if (SkipOutputlessDraw(pipeline)) {
        bind_prepared = nullptr;
        ResetBindings(false);
        return;
    }
    // OnDraw has been called already for a hooked draw; a second call would show the upscaler the
    // same draw twice.
    if (!hooked && upscaler->Enabled() && Common::SingleBit(key.mrt_mask)) {
        // The viewport scale is half the extent, so an xscale of 960 is passed as a width of 1920.
        upscaler->OnDraw(vs_hash, targets.cb_descs[0].first, targets.db_desc.first,
                         UiComposition::NativeViewport(2.0f * regs.viewports[0].xscale, 2.0f * regs.viewports[0].yscale));
    }
    // While pending is set, binding may resolve the vertex and index buffers itself and note that
    // in resolved. The flag is taken back right after, so later bindings do not act on this draw.
    draw_inputs = DrawInputs{.pipeline = pipeline,
                             .prepared = bind_prepared,
                             .index_offset = index_offset,
                             .is_indexed = is_indexed,
                             .pending = true,
                             .resolved = false};
    const bool bound = BindResources(pipeline);
    bind_prepared = nullptr;
    draw_inputs.pending = false;
    if (!bound) {
        ResetBindings(false);
        return;
    }
    // Without colour outputs the fragment hash is passed as 0, so the pass is not told apart by
    // it.
    const RenderState* const state = BeginPass(key, vs_hash, key.mrt_mask != 0 ? ps_hash : 0);
    if (state == nullptr) {
        ResetBindings(false);
        return;
    }
    // The fallback when binding did not resolve the inputs. Resolving comes before the barrier
    // flush because these buffers can need a barrier too.
    if (!draw_inputs.resolved) {
        ResolveVertexBuffers(*pipeline, prepared);
        if (is_indexed) {
            ResolveIndexBuffer(index_offset, false);
        }
    }
    EmitVertexBuffers();
    if (is_indexed) {
        EmitIndexBuffer();
    }
    // Flushed before OpenPass, since ordinary buffer and image barriers are not allowed inside
    // dynamic rendering.
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    // BindResources wrote the guest's viewport; target_scale adapts it to the size of the host
    // targets. It is applied once, here, and the replay reuses the scaled values.
    push_data.xoffset *= target_scale[0];
    push_data.yoffset *= target_scale[1];
    push_data.xscale *= target_scale[0];
    push_data.yscale *= target_scale[1];
    // Has to precede the pipeline's BindResources, because its result is a field of push_data.
    if (motion_draw && motion_geometry != 0) {
        PrepareObjectMotion(*pipeline, is_indexed, index_offset);
    }
    pipeline->BindResources(set_writes, push_data);

    const DrawParams params = ComputeDrawParams(regs, *pipeline);
    const std::array<float, 2> jitter = DrawJitter(params.count, params.instances);
    // Stored before UpdateDynamicState runs, so the state is set up with this draw's jitter.
    draw_jitter[0] = jitter[0];
    draw_jitter[1] = jitter[1];
    if (!UpdateDynamicState(key, is_indexed, vs_hash)) {
        ResetBindings(false);
        return;
    }
    // The vertex stage is dereferenced without a test, so a pipeline that comes this far must have
    // one.
    MarkPass(*StageInfo(*pipeline, Shader::SwStage::Vertex), StageInfo(*pipeline, Shader::SwStage::Fragment), *state);
    OpenPass(*state);

    const u32 work = Breadcrumbs::NoteWork('d', vs_hash, ps_hash, params.count, params.instances);
    RecordDrawCommand(scheduler, pipeline->Handle(), work, is_indexed, params);
    if (FrameCapture::Active()) {
        FrameCapture::Draw(vs_hash, ps_hash, params.count, params.instances);
        const AmdGpu::BlendControl& blend = regs.blend_control[0];
        if (blend.enable && cb0_valid) {
            const std::string note =
                fmt::format("\n  blend ps {:08x} idx {}: src {} dst {} func {} z {}{}", static_cast<u32>(ps_hash),
                            params.count, static_cast<u32>(blend.color_src_factor.Value()),
                            static_cast<u32>(blend.color_dst_factor.Value()), static_cast<u32>(blend.color_func.Value()),
                            static_cast<u32>(regs.depth_control.depth_enable),
                            static_cast<u32>(regs.depth_control.depth_write_enable));
            FrameCapture::Note(note.c_str());
        }
    }
    // Looks at this draw's buffers, textures and targets, so it must run before ResetBindings.
    KeepDraw(*pipeline, prepared, is_indexed);
    ResetBindings(false);
    scheduler.KickRecording(false);
}

std::array<float, 2> Rasterizer::DrawJitter(u32 count, u32 instances) {
    // Jitter is for scene geometry only: the depth target must be the scene's, and the upscaler
    // must not have run yet this frame. A single instance of up to 6 vertices, such as a
    // full-screen quad, gets none; 6 vertices with 2 instances do.
    if (upscaler->Enabled() && targets.db_desc.first &&
        (targets.db_desc.first == camera_motion->Depth() ||
         (upscaler->TqMode() && targets.db_desc.first == upscaler->TqDepth())) &&
        (count > 6 || instances >= 2) && !upscaler->DoneThisFrame()) {
        return upscaler->Jitter();
    }
    return {0.0f, 0.0f};
}

// ---- The draw replay ----

void Rasterizer::KeepDraw(const GraphicsPipeline& pipeline, const PreparedDraw* prepared, bool is_indexed) {
    // Remembers the draw just recorded so that ReplayDraw can repeat it with little work. The memo
    // is invalid from the first step and becomes valid in the last, so each early return leaves
    // nothing to replay.
    DrawMemo& memo = draw_memo;
    memo.valid = false;
    const TextureMemo& textures = texture_memo;
    // Only a draw whose inputs are its textures and flat user data qualifies: no indices, vertex
    // buffers, tracked buffers or object motion. The texture memo must belong to this very
    // binding, and the pass must still be open.
    if (is_indexed || motion_draw || prepared == nullptr || attachment_feedback_loop || !textures.valid ||
        textures.serial != binding_serial || !bound_buffers.empty() || vertex_binds.num_buffers != 0 ||
        !vertex_binds.bindings.empty() || !vertex_binds.attributes.empty() || num_ring_stages != 0 ||
        !scheduler.IsRendering() || FrameCapture::Active() ||
        (runtime_disabled_optimizations.load(std::memory_order_relaxed) & DrawReplayToggles) != 0) {
        return;
    }
    const std::span<const Shader::Info* const, 6> stages = pipeline.GetStages();
    u32 flat_words = 0;
    memo.flat_slots = 0;
    for (u32 slot = 0; slot < stages.size(); ++slot) {
        memo.flat_sizes[slot] = 0;
        const Shader::Info* info = stages[slot];
        if (info == nullptr) {
            continue;
        }
        bool binds_flat = false;
        if (!BuffersReplayable(*info, binds_flat)) {
            return;
        }
        // The flat user data a stage binds; its images and samplers are the prepared stage's.
        if (!binds_flat) {
            continue;
        }
        // The words of the stages lie one after the other in memo.flat, in slot order. With 16
        // words for the first stage and 8 for the next, they take 0 to 15 and 16 to 23.
        memo.flat_slots |= 1u << slot;
        const std::span<const u32> flat = info->FlatUserData();
        // Written as a subtraction from the room left; flat_words is at most the array's size, so
        // it cannot wrap.
        if (flat.size() > memo.flat.size() - flat_words) {
            return;
        }
        std::copy(flat.begin(), flat.end(), memo.flat.begin() + flat_words);
        memo.flat_sizes[slot] = static_cast<u16>(flat.size());
        flat_words += static_cast<u32>(flat.size());
    }
    const GraphicsPipelineKey& key = pipeline.GetGraphicsKey();
    const u32 slots = RenderTargets::SlotCount(key.mrt_mask);
    memo.num_targets = 0;
    for (u32 i = 0; i < slots; ++i) {
        // Empty slots are stored as well, as ids that test false, and the depth target goes last.
        // ReplayDraw skips the empty ones.
        memo.targets[memo.num_targets++] = targets.cb_descs[i].first;
    }
    memo.targets[memo.num_targets++] = targets.db_desc.first;
    // A sampled image that is also a target is bound afresh, as its layout asks.
    for (u32 k = 0; k < textures.num_images; ++k) {
        const VideoCore::ImageId id = textures.images[k].id;
        if (id && std::find(memo.targets.begin(), memo.targets.begin() + memo.num_targets, id) !=
                      memo.targets.begin() + memo.num_targets) {
            return;
        }
    }
    const DynamicState& state = scheduler.GetDynamicState();
    memo.pipeline = &pipeline;
    // These serials are taken after the draw was recorded. If anything else binds, opens a pass or
    // changes dynamic state before the next draw, they differ, and the replay refuses or sets the
    // state again.
    memo.binding_serial = binding_serial;
    memo.pass_serial = scheduler.PassSerial();
    memo.repeat = CurrentPassRepeat(key);
    memo.lod_bias = sampler_lod_bias;
    memo.jitter = {draw_jitter[0], draw_jitter[1]};
    memo.change_serial = state.ChangeSerial();
    memo.viewport_serial = state.ViewportSerial();
    memo.valid = true;
}

Rasterizer::DrawReplay Rasterizer::ReplayDraw(const GraphicsPipeline& pipeline, bool is_indexed, u64 vs_hash,
                                              u64 ps_hash) {
    // Repeats the last draw if nothing it depends on has changed, with only the hooks, the
    // descriptors and the command. There are two phases: up to the target checks it may return
    // None and has touched no image, while after the hooks only Hooked or Recorded is right.
    DrawMemo& memo = draw_memo;
    // Taken at every draw: the marks are those written since the last one.
    const bool unwritten = RegistersUnchanged(GroupMarks::Draw, AmdGpu::GroupTargets | AmdGpu::GroupViewport |
                                                                    AmdGpu::GroupFixedFunction);
    if (!memo.valid) {
        return DrawReplay::None;
    }
    // Cleared up front, so a memo that fails any check is gone, and only a completed replay puts
    // it back.
    memo.valid = false;
    // The registers for targets, viewport and fixed function must be unwritten since the last
    // draw, and pipeline, binding and pass must be the same. A capture or a disabled memo forces
    // the full path.
    if (!unwritten || &pipeline != memo.pipeline || is_indexed || bind_prepared == nullptr ||
        memo.binding_serial != binding_serial || !scheduler.IsRendering() || memo.pass_serial != scheduler.PassSerial() ||
        FrameCapture::Active() || (runtime_disabled_optimizations.load(std::memory_order_relaxed) & DrawReplayToggles) != 0) {
        return DrawReplay::None;
    }
    const std::span<const Shader::Info* const, 6> stages = pipeline.GetStages();
    u32 flat_words = 0;
    // Visits the set bits from the lowest up, the order KeepDraw stored them in, so flat_words
    // finds the right place. For 0b10010 it takes slot 1, then slot 4.
    for (u32 slots = memo.flat_slots; slots != 0; slots &= slots - 1) {
        const u32 slot = static_cast<u32>(std::countr_zero(slots));
        const u32 size = memo.flat_sizes[slot];
        const std::span<const u32> flat = stages[slot]->FlatUserData();
        // The words are compared by content, since the user data can change without any of the
        // register groups tested above.
        if (flat.size() != size || std::memcmp(flat.data(), memo.flat.data() + flat_words, flat.size_bytes()) != 0) {
            return DrawReplay::None;
        }
        flat_words += size;
    }
    for (u32 i = 0; i < memo.num_targets; ++i) {
        const VideoCore::ImageId id = memo.targets[i];
        // An image may have been deleted or marked for a new binding since the last draw, so its
        // id must not be used before this test.
        if (id && (!texture_cache.IsLiveImage(id) || texture_cache.GetImage(id).binding.needs_rebind)) {
            return DrawReplay::None;
        }
    }

    // The draw's hooks see what the recording would show them; what they move is checked after.
    const GraphicsPipelineKey& key = pipeline.GetGraphicsKey();
    // A second loop, so that no image is touched before the checks have passed for each target.
    for (u32 i = 0; i < memo.num_targets; ++i) {
        if (const VideoCore::ImageId id = memo.targets[i]) {
            texture_cache.MarkFound(id);
            texture_cache.TouchImage(texture_cache.GetImage(id));
        }
    }
    CallTargetHooks(key);
    const AmdGpu::Regs& regs = Regs();
    if (upscaler->Enabled() && Common::SingleBit(key.mrt_mask)) {
        upscaler->OnDraw(vs_hash, targets.cb_descs[0].first, targets.db_desc.first,
                         UiComposition::NativeViewport(2.0f * regs.viewports[0].xscale, 2.0f * regs.viewports[0].yscale));
    }
    sampler_lod_bias = SceneLodBias(key.mrt_mask);
    // The texture memo was the last draw's, for these stages, with this pass's generations.
    if (sampler_lod_bias != memo.lod_bias || !(CurrentPassRepeat(key) == memo.repeat) || !texture_memo.valid ||
        texture_memo.gc_tick != texture_cache.GcTick() || !TextureMemoDescriptorsHold() ||
        !TextureMemoImagesCurrent(true)) {
        return DrawReplay::Hooked;
    }

    const DrawParams params = ComputeDrawParams(regs, pipeline);
    const std::array<float, 2> jitter = DrawJitter(params.count, params.instances);
    DynamicState& state = scheduler.GetDynamicState();
    // Dynamic state is set again only if the jitter moved or someone else changed it since.
    // Otherwise the command buffer still holds what this draw needs.
    if (jitter != memo.jitter || state.ChangeSerial() != memo.change_serial ||
        state.ViewportSerial() != memo.viewport_serial) {
        draw_jitter[0] = jitter[0];
        draw_jitter[1] = jitter[1];
        if (!UpdateDynamicState(key, is_indexed, vs_hash)) {
            // The draw cannot be recorded with this state. Recorded is returned so that the caller
            // does not try again, and the memo stays invalid.
            ResetBindings(false);
            return DrawReplay::Recorded;
        }
        memo.jitter = jitter;
        memo.change_serial = state.ChangeSerial();
        memo.viewport_serial = state.ViewportSerial();
    }
    // set_writes and push_data are still those of the last full draw. The viewport values in
    // push_data have target_scale applied, so they must not be scaled a second time.
    pipeline.BindResources(set_writes, push_data);
    const u32 work = Breadcrumbs::NoteWork('d', vs_hash, ps_hash, params.count, params.instances);
    // Passing false is right because an indexed draw is turned away above.
    RecordDrawCommand(scheduler, pipeline.Handle(), work, false, params);
    memo.valid = true;
    ++draw_memo_hits;
    // Nothing was bound: the images' and buffers' bookkeeping stands as the last draw left it.
    scheduler.KickRecording(false);
    return DrawReplay::Recorded;
}

// ---- Object motion ----

void Rasterizer::PrepareObjectMotion(const GraphicsPipeline& pipeline, bool is_indexed, u32 index_offset) {
    // Sets push_data.motion_param for a draw that writes motion vectors. A gate first compares the
    // draw's small constant buffers with the previous frame's and leaves the parameter at 0 for an
    // object that has not changed; otherwise the vertex range is found and handed to
    // object_motion.
    const AmdGpu::Regs& regs = Regs();
    const DrawParams params = ComputeDrawParams(regs, pipeline);
    const u32 index_size = (regs.index_buffer_type.raw & 3) != 0 ? 4 : 2;
    // The base has 40 bits, with the upper 8 in the high register, and bit 0 is dropped. High 0x12
    // and low 0x34567891 give 0x1234567890.
    const VAddr index_base =
        (VAddr{regs.index_base_address.base_addr_hi.Value() & 0xFF} << 32 | regs.index_base_address.base_addr_lo) & ~VAddr{1};
    const VAddr index_address = is_indexed ? index_base + u64{index_offset} * index_size : 0;
    const Shader::Info* vertex = StageInfo(pipeline, Shader::SwStage::Vertex);
    const u64 vs_hash = vertex != nullptr ? vertex->pgm_hash : 0;

    // The vertex stage's small constant buffers, as the draw's transform identity.
    u64 hash = 0;
    // Stays true while the small buffers are enough to judge movement. A full skeleton closes it,
    // and the draw is then prepared without the comparison.
    bool gate = true;
    if (vertex != nullptr) {
        for (const Shader::BufferResource& resource : vertex->buffers) {
            if (resource.buffer_type != Shader::BufferType::Guest) {
                continue;
            }
            const AmdGpu::Buffer sharp = resource.GetSharp(*vertex);
            // Only plain arrays of 16-byte records are considered, the layout of constant buffers.
            if (sharp.stride != 16 || sharp.type != 0) {
                continue;
            }
            const u64 size = u64{16} * sharp.num_records;
            // The size is computed in 64 bits and tested before the cast, so a huge record count
            // is not cut down to a small size and taken for a skeleton.
            const Motion::BufferRole role =
                size > 0xFFFFFFFFull ? Motion::BufferRole::Other : Motion::ClassifyBuffer(static_cast<u32>(size));
            if (role == Motion::BufferRole::Skeleton) {
                gate = false;
                break;
            }
            if (role == Motion::BufferRole::SmallSkeleton && memory->ClampRangeSize(sharp.base_address, size) == size) {
                // Room for 40 records of 16 bytes. The sizes that ClassifyBuffer reports as
                // SmallSkeleton must fit in here.
                std::array<u8, 640> bytes;
                memory->CopySparseMemory(sharp.base_address, bytes.data(), size);
                // The hash so far is the seed of the next, so several buffers give one value that
                // depends on their contents and their order.
                hash = XXH3_64bits_withSeed(bytes.data(), size, hash);
            }
        }
    }

    // Set before the gate, so the early return for a still object leaves it at 0.
    push_data.motion_param = 0;
    static const bool motion_all = [] {
        const char* value = std::getenv("KQ_OBJECT_MOTION_ALL");
        return value != nullptr && value[0] == '1';
    }();
    if (gate && !motion_all) {
        Motion::History& history = object_motion->history;
        Motion::GateKey gate_key{.shader = vs_hash,
                                 .geometry = motion_geometry,
                                 .indices = index_address,
                                 .index_count = params.count,
                                 .instances = params.instances,
                                 .first_instance = params.first_instance,
                                 .occurrence = 0};
        // Equal draws in a frame are told apart by number. The count is kept under occurrence 0,
        // and three equal draws get 0, 1 and 2, so each is compared with its counterpart in the
        // previous frame.
        u32& seen = history.gate_occurrences.Insert(gate_key).first->value;
        gate_key.occurrence = seen++;
        const u64* previous = history.gate_previous.find(gate_key);
        // A draw without a counterpart counts as unchanged, since there is nothing it could have
        // moved from.
        const bool changed = previous != nullptr && *previous != hash;
        // Stored before the still object returns. Without the entry, the next frame would find no
        // previous value and miss the start of a movement.
        const auto [slot, inserted] = history.gate_current.Insert(gate_key);
        if (inserted) {
            slot->value = hash;
        }
        if (!changed) {
            ++history.stats.still;
            return;
        }
    }

    Motion::VertexRange range{};
    u64 topology = 0;
    if (is_indexed) {
        const u64 bytes = u64{params.count} * index_size;
        // Indices are scanned on the host, so the whole index range must be mapped. If it is not,
        // range and topology stay zero and the draw is still passed on.
        if (index_address >= 1 && index_address < (u64{1} << 40) &&
            memory->ClampRangeSize(index_address, bytes) == bytes) {
            const Motion::IndexRangeCache::Result result = object_motion->IndexRange(
                {.address = index_address,
                 .count = params.count,
                 .index_size = index_size,
                 .base_vertex = static_cast<s32>(params.vertex_offset),
                 .restart = regs.enable_primitive_restart != 0});
            range = result.range;
            topology = result.topology;
        }
    } else {
        // Without indices the vertices follow one another, so the range is known from the draw's
        // parameters and no scan is needed.
        range = {.first = params.vertex_offset, .count = params.count};
    }
    push_data.motion_param = object_motion->PrepareDraw({.shader = vs_hash,
                                                         .geometry = motion_geometry,
                                                         .indices = index_address,
                                                         .topology = topology,
                                                         .index_count = params.count,
                                                         .instances = params.instances,
                                                         .first_instance = params.first_instance,
                                                         .vertices = range});
}

// ---- Indirect draws ----

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline* pipeline, bool is_indexed, const IndirectDraw& draw) {
    // Records a draw whose arguments the GPU reads from guest memory. It follows DrawRecord's
    // order but has no replay, no frame hooks and no object motion. The argument checks stand
    // before any binding, so a dropped draw has nothing to reset.
    if (OnRecordingThread()) {
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
    }
    // The record size is Vulkan's; a guest that asks for another stride is not drawn. The
    // argument records must lie in mapped memory: the count is cut to those that do.
    const u32 record_size = is_indexed ? IndexedRecordSize : DrawRecordSize;
    static std::atomic<bool> stride_logged{false};
    static std::atomic<bool> unmapped_logged{false};
    const NotedMarks noted{*this};
    if (draw.stride != record_size) {
        ++dropped_indirect_draws;
        if (!stride_logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "Indirect {}draw with a stride of {} bytes (not {}): dropped",
                      is_indexed ? "indexed " : "", draw.stride, record_size);
        }
        return;
    }
    // Multiplied in 64 bits, since the count comes from the guest and the product can pass 32
    // bits.
    const u64 wanted = u64{draw.max_count} * draw.stride;
    const u64 mapped = draw.args != 0 ? memory->ClampRangeSize(draw.args, wanted) : 0;
    // Only whole mapped records count: 110 mapped bytes at a stride of 20 give 5. The second
    // limit, 107374182 records at that stride, keeps args_size below within 32 bits.
    const u32 max_count = static_cast<u32>(std::min<u64>(mapped / draw.stride, (u64{1} << 31) / draw.stride));
    // A count address of 0 means that the draw has no count buffer, which is valid. Any other
    // address must have its 4 bytes mapped.
    const bool count_mapped = draw.count == 0 || memory->ClampRangeSize(draw.count, 4) == 4;
    if (max_count == 0 || !count_mapped) {
        ++dropped_indirect_draws;
        // A draw of 0 records is dropped as well, but without the log, because no memory was at
        // fault.
        if (draw.max_count != 0 && !unmapped_logged.exchange(true)) {
            LOG_ERROR(Render_Vulkan, "Indirect draw of {} records at {:#x} (count at {:#x}) reads unmapped memory: dropped",
                      draw.max_count, draw.args, draw.count);
        }
        return;
    }

    // Cleared here because the fields are members and may still describe an earlier direct draw.
    motion_draw = false;
    motion_geometry = 0;
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    const AmdGpu::Regs& regs = Regs();
    PrepareRenderState(key);
    if (SkipOutputlessDraw(pipeline)) {
        ResetBindings(false);
        return;
    }
    const u64 vs_hash = StageHash(*pipeline, Shader::SwStage::Vertex);
    const u64 ps_hash = StageHash(*pipeline, Shader::SwStage::Fragment);
    if (upscaler->Enabled() && Common::SingleBit(key.mrt_mask)) {
        upscaler->OnDraw(vs_hash, targets.cb_descs[0].first, targets.db_desc.first,
                         UiComposition::NativeViewport(2.0f * regs.viewports[0].xscale, 2.0f * regs.viewports[0].yscale));
    }
    // Not resolved early: an indirect draw's index count is not in the registers.
    draw_inputs = DrawInputs{.pipeline = pipeline, .is_indexed = is_indexed, .pending = false};
    const bool bound = BindResources(pipeline);
    draw_inputs.pending = false;
    if (!bound) {
        ResetBindings(false);
        return;
    }
    const RenderState* const state = BeginPass(key, vs_hash, key.mrt_mask != 0 ? ps_hash : 0);
    if (state == nullptr) {
        ResetBindings(false);
        return;
    }
    ResolveVertexBuffers(*pipeline, nullptr);
    EmitVertexBuffers();
    if (is_indexed) {
        // Neither the index offset nor the count is known on the host, so 0 is passed with the
        // indirect flag set; the first index is read from each record.
        ResolveIndexBuffer(0, true);
        EmitIndexBuffer();
    }

    const u32 args_size = max_count * draw.stride;
    const auto [args_buffer, args_offset] =
        buffer_cache.ObtainBuffer(draw.args, args_size, VideoCore::ObtainBufferFlags::None);
    // Arguments and count are read by the GPU, so an earlier use of their buffers can call for a
    // barrier. Both have to be looked up before the flush below.
    needs_barrier |= runtime.IsBufferAccessed(*args_buffer, args_offset, args_size, false);
    bound_buffers.push_back({args_buffer, args_offset, args_size, vk::AccessFlagBits2::eIndirectCommandRead});
    const VideoCore::Buffer* count_buffer = nullptr;
    u64 count_offset = 0;
    if (draw.count != 0) {
        std::tie(count_buffer, count_offset) = buffer_cache.ObtainBuffer(draw.count, 4, VideoCore::ObtainBufferFlags::None);
        needs_barrier |= runtime.IsBufferAccessed(*count_buffer, count_offset, 4, false);
        bound_buffers.push_back({count_buffer, count_offset, 4, vk::AccessFlagBits2::eIndirectCommandRead});
    }
    if (needs_barrier) {
        runtime.FlushBarriers();
    }
    push_data.xoffset *= target_scale[0];
    push_data.yoffset *= target_scale[1];
    push_data.xscale *= target_scale[0];
    push_data.yscale *= target_scale[1];
    pipeline->BindResources(set_writes, push_data);
    draw_jitter[0] = draw_jitter[1] = 0.0f;
    // The same conditions as in DrawJitter except the one on vertex and instance counts, which are
    // not known here.
    if (upscaler->Enabled() && targets.db_desc.first &&
        (targets.db_desc.first == camera_motion->Depth() ||
         (upscaler->TqMode() && targets.db_desc.first == upscaler->TqDepth())) &&
        !upscaler->DoneThisFrame()) {
        const std::array<float, 2> jitter = upscaler->Jitter();
        draw_jitter[0] = jitter[0];
        draw_jitter[1] = jitter[1];
    }
    if (!UpdateDynamicState(key, is_indexed, vs_hash)) {
        ResetBindings(false);
        return;
    }
    MarkPass(*StageInfo(*pipeline, Shader::SwStage::Vertex), StageInfo(*pipeline, Shader::SwStage::Fragment), *state);
    OpenPass(*state);

    // Notes the count the guest asked for, not the one cut to mapped memory.
    const u32 work = Breadcrumbs::NoteWork('i', vs_hash, ps_hash, draw.max_count, 0);
    scheduler.Record([handle = pipeline->Handle(), work, is_indexed, args = args_buffer->Handle(), args_offset = args_offset,
                      count = count_buffer != nullptr ? count_buffer->Handle() : vk::Buffer{}, count_offset, max_count,
                      stride = draw.stride](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
        Breadcrumbs::WorkBegin(cmdbuf, work);
        // With a count buffer the GPU draws the smaller of the stored count and max_count, so the
        // clamp above also holds for a count that changes later. Without one, max_count records
        // are drawn.
        if (count) {
            if (is_indexed) {
                cmdbuf.drawIndexedIndirectCount(args, args_offset, count, count_offset, max_count, stride);
            } else {
                cmdbuf.drawIndirectCount(args, args_offset, count, count_offset, max_count, stride);
            }
        } else if (is_indexed) {
            cmdbuf.drawIndexedIndirect(args, args_offset, max_count, stride);
        } else {
            cmdbuf.drawIndirect(args, args_offset, max_count, stride);
        }
        Breadcrumbs::WorkEnd(cmdbuf, work);
    });
    ResetBindings(false);
    scheduler.KickRecording(false);
}

} // namespace Vulkan
