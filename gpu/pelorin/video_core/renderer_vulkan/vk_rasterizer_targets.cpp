// Render targets and rendering passes of a draw, over RenderTargets (the targets through their
// memos, the kept pass): binding the targets with the upscaler's and camera motion's hooks, the
// draw's shape, the full pass set-up with its transitions, clears, scene proxies and the
// upscaler's redirection, and the GPU profiler's pass labels.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/bit_count.h"
#include "shader_recompiler/info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/kq_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using ImageDesc = VideoCore::TextureCache::ImageDesc;

// Both a format and an address are needed. UpdateDepthStencilState asks the same before it enables
// the depth test, so a pass without a depth part has no test either.
bool DepthValid(const AmdGpu::Regs& regs) {
    return regs.depth_buffer.z_info.format != AmdGpu::ZFormat::Invalid && regs.depth_buffer.z_read_base != 0;
}

bool StencilValid(const AmdGpu::Regs& regs) {
    return regs.depth_buffer.stencil_info.format != AmdGpu::StencilFormat::Invalid &&
           regs.depth_buffer.stencil_read_base != 0;
}

} // namespace

// The extent does not come from Regs(): with stage_regs set it is taken from packets, otherwise it
// is the last one liverpool holds. It is used as a hint for the target lookup in
// PrepareRenderState.
AmdGpu::CbDbExtent Rasterizer::CbExtent(u32 slot) const {
    if (stage_regs != nullptr) {
        return AmdGpu::CbDbExtent{.raw = packets->CbExtentWord(slot)};
    }
    return liverpool->GetLastCbExtent(slot);
}

AmdGpu::CbDbExtent Rasterizer::DbExtent() const {
    if (stage_regs != nullptr) {
        return AmdGpu::CbDbExtent{.raw = packets->DbExtentWord()};
    }
    return liverpool->GetLastDbExtent();
}

// A full list returns false and stays as it is. Duplicates are not looked for, so an image bound
// twice takes two places.
bool Rasterizer::TryBindImage(ImageId id) {
    if (bound_images.size() >= MaxBoundImages) {
        return false;
    }
    bound_images.push_back(id);
    return true;
}

// Only logs; the caller has to return without a pass itself. One message is given per pipeline
// hash, so a second reason for the same pipeline is not printed.
void Rasterizer::RefuseDraw(const GraphicsPipelineKey& key, const char* why) {
    if (refused_pipelines.insert(key.Hash()).second) {
        LOG_ERROR(Render_Vulkan, "Draws of pipeline {:#018x} are dropped: {}", key.Hash(), why);
    }
}

// Finds the images of the draw's targets and leaves them in targets.cb_descs and targets.db_desc,
// which the hooks, BeginPass and MarkPass read. It therefore has to run before them.
void Rasterizer::PrepareRenderState(const GraphicsPipelineKey& key, bool call_hooks) {
    const AmdGpu::Regs& regs = Regs();
    if (regs.color_control.degamma_enable) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }
    // A null id passes through unchanged, so the result of a failed lookup can be handed in
    // directly.
    const auto bind_target = [&](ImageId id) {
        if (!id) {
            return ImageId{};
        }
        // A full list cannot happen here (targets come first); BeginRenderingFull checks again.
        TryBindImage(id);
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        image.binding.is_target = 1;
        return id;
    };
    const u32 slots = RenderTargets::SlotCount(key.mrt_mask);
    // Read before the lookups, which may register images themselves. If it has moved by the end,
    // the targets are noted under ~0 instead, so that the next draw looks them up again.
    const u64 generation = texture_cache.RegistryGeneration();
    const bool unwritten = RegistersUnchanged(GroupMarks::Targets, AmdGpu::GroupTargets);
    // Kept in a member because BeginPass uses it too, to skip comparing the signature. It has to
    // be set anew for each draw.
    targets_repeated = unwritten && targets.Repeats(key.mrt_mask, generation);
    if (targets_repeated) {
        // The registers and the images they name are the last draw's: so are its targets.
        for (u32 i = 0; i < slots; ++i) {
            // Only the lookup is saved. Each image still has to be marked as found, touched, put
            // in the bound list and flagged as a target for this draw.
            if (const ImageId id = targets.cb_descs[i].first) {
                texture_cache.MarkFound(id);
                bind_target(id);
            }
        }
        if (const ImageId id = targets.db_desc.first) {
            texture_cache.MarkFound(id);
            bind_target(id);
        }
        if (call_hooks) {
            CallTargetHooks(key);
        }
        return;
    }
    for (u32 i = 0; i < slots; ++i) {
        ImageId& id = targets.cb_descs[i].first;
        const AmdGpu::ColorBuffer& col_buf = regs.color_buffers[i];
        // An empty slot has its id cleared, since later steps take any non-null id as an
        // attachment. With an mrt_mask of 0b101, slot 1 ends up null even if its registers still
        // describe a buffer.
        if (regs.color_control.mode == AmdGpu::OperationMode::Disable || regs.color_target_mask.GetMask(i) == 0 ||
            col_buf.base_address == 0 || col_buf.info.format == AmdGpu::DataFormat::FormatInvalid ||
            ((key.mrt_mask >> i) & 1) == 0) {
            id = {};
            continue;
        }
        id = bind_target(targets.FindColor(i, col_buf, CbExtent(i).raw));
    }

    const AmdGpu::DepthControl depth_control = regs.depth_control;
    // Either part is enough: a draw that tests only stencil still needs the shared depth and
    // stencil image.
    if ((depth_control.depth_enable && DepthValid(regs)) || (depth_control.stencil_enable && StencilValid(regs))) {
        targets.db_desc.first = bind_target(targets.FindDepth(regs, DbExtent().raw));
    } else {
        targets.db_desc.first = {};
    }
    // A lookup that registered or dropped an image moved the generation: these hold for this draw.
    targets.NoteTargets(key.mrt_mask,
                        texture_cache.RegistryGeneration() == generation ? generation : ~u64{0});

    if (call_hooks) {
        CallTargetHooks(key);
    }
}

// Recognises passes by the number, format and size of their targets and reports them to the camera
// motion and the upscaler. The order counts: the G-buffer is reported to the camera motion before
// its Depth() is compared at the end. Enabled() is asked again between hooks, so a hook that
// switches the upscaler off ends the chain.
void Rasterizer::CallTargetHooks(const GraphicsPipelineKey& key) {
    const AmdGpu::Regs& regs = Regs();
    const ImageId depth = targets.db_desc.first;
    const ImageId cb0 = targets.cb_descs[0].first;
    // Counts the targets in the mask, not the highest slot: 0b1001 gives 2.
    const u32 n = Common::CountBits(key.mrt_mask);
    const auto image = [&](ImageId id) -> VideoCore::Image& {
        VideoCore::Image& found = texture_cache.GetImage(id);
        texture_cache.TouchImage(found);
        return found;
    };
    const auto same_size = [](const VideoCore::Image& a, const VideoCore::Image& b) {
        return a.info.size.width == b.info.size.width && a.info.size.height == b.info.size.height;
    };

    // Five or more colour targets are taken as a G-buffer, provided that a depth target is bound.
    // The flag is written on both paths, so it does not linger from an earlier draw.
    if (camera_motion->Enabled() && n >= 5) {
        gbuffer_draw = static_cast<bool>(depth);
        if (gbuffer_draw) {
            camera_motion->OnGBufferPass(depth);
        }
    } else {
        gbuffer_draw = false;
    }

    // Cleared for each draw, whereas hv_scene_depth keeps the last depth image when a draw has
    // none.
    hv_scene_draw = false;
    if (upscaler->HvMode() && depth) {
        hv_scene_depth = depth;
        const VideoCore::Image& depth_image = image(depth);
        // Format and size tell the scene's depth from smaller depth targets: 512x512 fails on its
        // width.
        hv_scene_draw = depth_image.info.pixel_format == vk::Format::eD32SfloatS8Uint &&
                        depth_image.info.size.width >= 640 && depth_image.info.size.height >= 360;
        // Slot 3 counts as velocity only with two 16-bit float channels and the size of the depth
        // image. Four targets in the mask do not prove that slot 3 is filled, hence the test of
        // its id.
        if (hv_scene_draw && n >= 4 && targets.cb_descs[3].first) {
            const VideoCore::Image& velocity = image(targets.cb_descs[3].first);
            if (velocity.info.pixel_format == vk::Format::eR16G16Sfloat && same_size(velocity, depth_image)) {
                upscaler->OnHvVelocity(targets.cb_descs[3].first);
            }
        }
    }

    if (upscaler->Enabled()) {
        if (cb0) {
            upscaler->OnColorTarget(cb0);
        }
        if (upscaler->Enabled() && upscaler->TqMode() && depth) {
            const VideoCore::Image& depth_image = image(depth);
            // Two steps over one depth image: a pass with three or more targets reports depth and
            // slot 2, and a later pass with fewer targets over the depth the upscaler then names
            // supplies the scene colour. A colour pass seen before any such G-buffer is therefore
            // not reported.
            if (n >= 3 && targets.cb_descs[2].first && depth_image.info.pixel_format == vk::Format::eD32SfloatS8Uint &&
                depth_image.info.size.width >= 1280 && depth_image.info.size.height >= 720) {
                upscaler->OnTqGBuffer(depth, targets.cb_descs[2].first);
            } else if (depth == upscaler->TqDepth() && n < 3 && cb0) {
                const VideoCore::Image& color = image(cb0);
                if (color.info.pixel_format == vk::Format::eB10G11R11UfloatPack32 && same_size(color, depth_image)) {
                    upscaler->OnTqSceneColor(cb0);
                }
            }
        }
    }

    // The depth image reported from the G-buffer pass ties this pass to the scene. One or two
    // targets with a half-float colour of the same size are then taken as scene colour.
    if (upscaler->Enabled() && depth && depth == camera_motion->Depth() && cb0 && n <= 2) {
        const VideoCore::Image& depth_image = image(depth);
        const VideoCore::Image& color = image(cb0);
        if (color.info.pixel_format == vk::Format::eR16G16B16A16Sfloat && same_size(color, depth_image)) {
            upscaler->OnSceneColor(cb0);
            // Six indices make two triangles, enough to cover the screen, so a single instance of
            // that size counts as a composite rather than as geometry.
            const bool small = regs.num_indices <= 6 && regs.num_instances.num_instances < 2;
            // A larger draw that blends and writes no depth is reported as blended scene geometry:
            // 600 indices qualify, 6 do not. A large opaque draw calls neither hook.
            if (regs.blend_control[0].enable && !regs.color_buffers[0].info.blend_bypass &&
                !regs.depth_control.depth_write_enable && !small) {
                upscaler->OnBlendedSceneDraw();
            } else if (small) {
                upscaler->OnSceneComposite();
            }
        }
    }
}

// Collects what shapes a pass besides the target images. Whatever BeginRenderingFull starts to
// depend on has to be added here, or covered by the targets' own checks, or a kept pass is reused
// where a different one is due.
Rasterizer::BeginSignature::Shape Rasterizer::BeginShape(const GraphicsPipelineKey& key) const {
    const AmdGpu::Regs& regs = Regs();
    // Zeroed first, so that the sample counts of unused slots are equal in any two shapes.
    BeginSignature::Shape shape{};
    const u32 slots = RenderTargets::SlotCount(key.mrt_mask);
    for (u32 i = 0; i < slots; ++i) {
        shape.color_samples[i] = key.color_samples[i];
    }
    shape.mrt_mask = key.mrt_mask;
    shape.num_samples = key.num_samples;
    // Only whether there are motion vectors matters, as BeginRenderingFull tests nothing more of
    // them.
    shape.motion = key.motion_vectors != 0;
    shape.scene_started = scene_started;
    shape.raster_scaling = upscaler->RasterScaling();
    shape.scene_attachments_only = AmdGpu::OptimizationDisabled(AmdGpu::OptSceneAttachmentsOnly);
    shape.upscaler_state = upscaler->RedirectState();
    shape.generation = texture_cache.RegistryGeneration();
    shape.scene_generation = scene_targets->generation;
    // The viewport and the clip fields are here because they decide whether a redirected pass is
    // drawn at the native scale.
    shape.viewport_xscale = regs.viewports[0].xscale;
    shape.viewport_yscale = regs.viewports[0].yscale;
    shape.clip_disable = regs.clipper_control.clip_disable;
    shape.rect_list = regs.primitive_type == AmdGpu::PrimitiveType::RectList;
    shape.xscale_enable = regs.viewport_control.xscale_enable;
    shape.yscale_enable = regs.viewport_control.yscale_enable;
    shape.depth_control = regs.depth_control.raw;
    shape.depth_valid = DepthValid(regs);
    shape.stencil_valid = StencilValid(regs);
    return shape;
}

// Shares BeginShape with the comparison below, so that what is stored and what is compared come
// from the same fields.
void Rasterizer::FillBeginSignature(const GraphicsPipelineKey& key, BeginSignature& signature) const {
    targets.FillSignature(key, BeginShape(key), signature);
}

bool Rasterizer::BeginSignatureMatches(const GraphicsPipelineKey& key, const BeginSignature& signature) const {
    return targets.SignatureMatches(key, BeginShape(key), signature);
}

// Returns a copy, which outlives the next pass; the pointer from BeginPass refers to storage that
// the next call may overwrite.
std::optional<RenderState> Rasterizer::BeginRendering(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash) {
    const RenderState* const state = BeginPass(key, vs_hash, ps_hash);
    if (state == nullptr) {
        return std::nullopt;
    }
    return *state;
}

void Rasterizer::OpenPass(const RenderState& state) {
    targets.Open(state);
}

// Gathers what can change the pass without a register write. The key is held by address, so it is
// meant for comparing one draw with the next, not for keeping the key's contents.
Rasterizer::PassRepeat Rasterizer::CurrentPassRepeat(const GraphicsPipelineKey& key) const {
    return PassRepeat{
        .key = &key,
        .generation = texture_cache.RegistryGeneration(),
        .scene_generation = scene_targets->generation,
        .upscaler_state = upscaler->RedirectState(),
        .scene_started = scene_started,
        .raster_scaling = upscaler->RasterScaling(),
        .attachments_only = AmdGpu::OptimizationDisabled(AmdGpu::OptSceneAttachmentsOnly),
    };
}

// Returns null when the draw must be dropped, otherwise a pointer to the kept state or to
// begun_state, good until the next call. A repeated pass is answered from the memo; others are
// built in full and kept where possible. PrepareRenderState has to have run for this draw.
const RenderState* Rasterizer::BeginPass(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash) {
    // Off during a capture, because FrameCapture::BeginPass is called from the full set-up, which
    // a hit would skip.
    const bool memo_on = !AmdGpu::OptimizationDisabled(AmdGpu::OptBeginMemo) && !FrameCapture::Active();
    // Prints once the hits and misses add up to 0x3FFFF, or 262143, then starts all the counters
    // from zero.
    if (KqStats::enabled && ((targets.begin_memo_hits + targets.begin_memo_misses) & 0x3FFFF) == 0x3FFFF) {
        std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu misses\n"
                    "  texture set misses: other key %llu, generation %llu, image check %llu, other %llu\n"
                    "  scene proxies sampled directly: %llu bindings\n",
                    static_cast<unsigned long long>(targets.begin_memo_hits),
                    static_cast<unsigned long long>(targets.begin_memo_misses),
                    static_cast<unsigned long long>(texture_set_hits),
                    static_cast<unsigned long long>(texture_set_misses),
                    static_cast<unsigned long long>(texture_set_why[0]),
                    static_cast<unsigned long long>(texture_set_why[1]),
                    static_cast<unsigned long long>(texture_set_why[2]),
                    static_cast<unsigned long long>(texture_set_why[3]),
                    static_cast<unsigned long long>(proxy_samples));
        std::fflush(stdout);
        targets.begin_memo_hits = targets.begin_memo_misses = 0;
        texture_set_hits = texture_set_misses = proxy_samples = 0;
        texture_set_why.fill(0);
    }
    const auto built = [&](const std::optional<RenderState>& state) -> const RenderState* {
        if (!state) {
            return nullptr;
        }
        // Copied into a member so that the pointer stays good after the local state is gone.
        begun_state = *state;
        return &begun_state;
    };
    if (!memo_on) {
        // With the memo off, the old pass is forgotten as well, so that it cannot match once the
        // memo is on again.
        targets.Forget();
        pass_repeat = {};
        return built(BeginRenderingFull(key, vs_hash, ps_hash));
    }

    // The kept pass matched the last draw, whose targets and registers this one repeats: only what
    // shapes the pass beyond them is compared.
    const PassRepeat repeat = CurrentPassRepeat(key);
    const bool unwritten = RegistersUnchanged(GroupMarks::Pass, AmdGpu::GroupTargets | AmdGpu::GroupViewport);
    const bool repeats = unwritten && targets_repeated && pass_repeat == repeat;
    // A clear request sends every draw past the memo, repeated or not.
    const auto matches = [&] {
        // A requested clear has to reach BeginRenderingFull, which turns it into the clear values
        // of the attachment; the kept state holds none for it.
        const AmdGpu::DepthRenderControl render_control = Regs().depth_render_control;
        return !render_control.depth_clear_enable && !render_control.stencil_clear_enable &&
               (repeats || BeginSignatureMatches(key, targets.KeptSignature()));
    };
    // The tests run in this order and stop at the first failure: whether the kept pass is still
    // open, then the registers and the shape, and last the target images themselves.
    if (targets.KeptPassOpen() && matches() && targets.KeptTargetsUnchanged(key)) {
        pass_repeat = repeat;
        ++targets.begin_memo_hits;
        // A pass with a feedback loop is not kept, as seen below, so false is right for any hit.
        // This flag, the scene size and the target scale are what BeginRenderingFull would have
        // set; a hit has to restore them, because the viewport and the shaders' push data depend
        // on them.
        attachment_feedback_loop = false;
        const RenderTargets::KeptPass& kept = targets.KeptSizes();
        scene_size = kept.scene_size;
        push_data.scene_size = scene_size;
        target_scale[0] = kept.target_scale[0];
        target_scale[1] = kept.target_scale[1];
        return &targets.KeptState();
    }

    ++targets.begin_memo_misses;
    // Forgotten before the new pass is built, so that a refused draw leaves nothing behind that
    // could match.
    targets.Forget();
    pass_repeat = {};
    const std::optional<RenderState> state = BeginRenderingFull(key, vs_hash, ps_hash);
    if (!state) {
        return nullptr;
    }
    // A pass that samples its own target is left out, which lets a hit clear
    // attachment_feedback_loop without looking.
    if (!attachment_feedback_loop) {
        if (const RenderState* kept = targets.Keep(key, BeginShape(key), *state,
                                                   {scene_size, {target_scale[0], target_scale[1]}})) {
            // Only from here on: the pass's own lookups may have moved what this draw read.
            pass_repeat = CurrentPassRepeat(key);
            return kept;
        }
    }
    // Reached with a feedback loop or when Keep declines. The draw is served from begun_state, and
    // pass_repeat stays empty, so the next draw takes no shortcut.
    return built(state);
}

// Decides whether the pass can be drawn into the smaller scene proxies. It is all or nothing: one
// attachment without a suitable proxy sends the whole pass to the real images, as the attachments
// share one render area and one scale. It also sets scene_started, scene_size and the push data.
bool Rasterizer::ScenePassReduced(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash,
                                  std::optional<SceneResolution::Size>& pass_size) {
    const auto touched = [&](ImageId id) -> VideoCore::Image& {
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        return image;
    };
    const ImageId depth = targets.db_desc.first;
    // The first pass with at least five colour targets among slots 0 to 6 and an eligible depth
    // starts the scene, and nothing here ends it. Slot 7 does not count: a mask of 0x8F has five
    // bits set, but only four are in range.
    if (Common::CountBits(key.mrt_mask & 0x7Fu) >= 5 && depth && scene_targets->EligibleScene(touched(depth))) {
        scene_started = true;
    }
    const bool raster_scaling = upscaler->RasterScaling();
    // From here on the value can only fall to false. Multisampled passes are not reduced.
    bool reduced = scene_started && raster_scaling && key.num_samples == 1;
    const bool debug_pass = scene_debug_frame && scene_started;
    std::string text;
    if (debug_pass) {
        text = fmt::format("pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:", vs_hash, ps_hash,
                           key.mrt_mask, key.num_samples, raster_scaling);
    }
    const auto take_size = [&](SceneResolution::Size size) {
        // The first eligible attachment gives the size and the others must equal it. A proxy of
        // 1280x720 beside one of 640x360 rules the reduction out.
        if (!pass_size) {
            pass_size = size;
        } else if (size.width != pass_size->width || size.height != pass_size->height) {
            reduced = false;
        }
    };

    // With every slot examined, slots above the mask keep the ids earlier draws left in them.
    const u32 slots = AmdGpu::OptimizationDisabled(AmdGpu::OptSceneAttachmentsOnly)
                          ? 8
                          : RenderTargets::SlotCount(key.mrt_mask);
    for (u32 i = 0; i < slots; ++i) {
        const ImageId id = targets.cb_descs[i].first;
        if (!id) {
            continue;
        }
        if (!texture_cache.IsLiveImage(id)) {
            reduced = false; // a stale id of a slot above the mask: its image is gone
            continue;
        }
        VideoCore::Image& image = touched(id);
        const VideoCore::SubresourceRange& range = targets.cb_descs[i].second.view_info.range;
        const bool eligible = scene_targets->Eligible(image);
        // A target that the draw also samples, one waiting to be looked up again, or a view that
        // starts above layer 0 is not replaced. The size is that of the viewed mip level, so
        // passes into lower levels can be reduced too.
        if (eligible && !image.binding.is_bound && !image.binding.needs_rebind && range.base.layer == 0) {
            take_size(scene_targets->ProxySize(image, range.base.level));
        } else {
            reduced = false;
        }
        if (debug_pass) {
            text += fmt::format(" [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                                vk::to_string(image.info.pixel_format), image.info.size.width,
                                image.info.size.height, eligible, static_cast<u32>(image.binding.is_bound),
                                static_cast<u32>(image.binding.needs_rebind), range.base.level, range.base.layer);
        }
    }
    if (depth) {
        // Depth is measured at level 0 and, unlike colour, is not checked for being sampled by the
        // same draw.
        VideoCore::Image& image = touched(depth);
        const bool eligible = scene_targets->Eligible(image);
        if (eligible) {
            take_size(scene_targets->ProxySize(image, 0));
        } else {
            reduced = false;
        }
        if (debug_pass) {
            text += fmt::format(" depth [{} {}x{} eligible {}]", vk::to_string(image.info.pixel_format),
                                image.info.size.width, image.info.size.height, eligible);
        }
    }
    if (debug_pass) {
        std::printf("Scene pass: reduced %d %s\n", reduced ? 1 : 0, text.c_str());
        std::fflush(stdout);
    }
    // Zero means that the pass is not reduced. Member and push data are set together, and
    // BeginPass keeps the value with the pass so that a hit can restore both.
    scene_size = reduced ? SceneResolution::Pack(scene_targets->size) : 0;
    push_data.scene_size = scene_size;
    if (KqStats::enabled) {
        KqStats::reduced_draws.fetch_add(reduced ? 1 : 0, std::memory_order_relaxed);
        KqStats::scene_draws.fetch_add(scene_started ? 1 : 0, std::memory_order_relaxed);
    }
    return reduced;
}

std::string Rasterizer::DescribeTarget(ImageId id) {
    if (!id) {
        return "-";
    }
    const VideoCore::Image& image = texture_cache.GetImage(id);
    return fmt::format("{:#x} {}x{} {}", image.info.guest_address, image.info.size.width, image.info.size.height,
                       vk::to_string(image.info.pixel_format));
}

// Diagnostic output for passes whose viewport or scissor covers less than a target wider than
// 1920. It must run before the reduced size and scale are put in place, as it compares guest
// registers with the guest's target size; passes scaled by redirection are left out.
void Rasterizer::ScanPassResolution(const RenderState& state) {
    // Read once per process, so setting the variable later has no effect.
    static const bool res_scan = std::getenv("KQ_TQ_RES_SCAN") != nullptr;
    if (!res_scan || state.width <= 1920 || target_scale[0] != 1.0f) {
        return;
    }
    const AmdGpu::Regs& regs = Regs();
    const AmdGpu::ViewportBounds& viewport = regs.viewports[0];
    // The scale registers hold half the size, with a sign for flipping: -540 means a height of
    // 1080.
    const u32 vw = static_cast<u32>(std::lroundf(2.0f * std::fabs(viewport.xscale)));
    const u32 vh = static_cast<u32>(std::lroundf(2.0f * std::fabs(viewport.yscale)));
    const s32 sbr_x = regs.screen_scissor.bottom_right_x;
    const s32 sbr_y = regs.screen_scissor.bottom_right_y;
    const u32 gbr_x = regs.generic_scissor.bottom_right_x;
    const u32 gbr_y = regs.generic_scissor.bottom_right_y;
    // Signed and wide enough for both kinds of operand: a scissor edge below zero compares as
    // smaller than the target instead of as a huge unsigned number.
    const s64 width = state.width;
    const s64 height = state.height;
    if (!(vw < width || vh < height || sbr_x < width || gbr_x < width)) {
        return;
    }
    const VAddr color0 = targets.cb_descs[0].first && state.num_color_attachments > 0
                             ? texture_cache.GetImage(targets.cb_descs[0].first).info.guest_address
                             : 0;
    // The fields are folded into one word and may overlap, so two different passes can share a key
    // and the second is then not printed. That is enough for keeping the output short.
    const u64 key = u64{state.width} ^ (u64{gbr_x} << 8) ^ (static_cast<u64>(static_cast<u32>(sbr_x)) << 20) ^ color0 ^
                    (u64{vw} << 32) ^ (u64{vh} << 44);
    static std::mutex scan_mutex;
    static std::unordered_set<u64> seen;
    {
        // Held only for the insertion; the printing happens after it is released.
        const std::scoped_lock lock{scan_mutex};
        if (!seen.insert(key).second) {
            return;
        }
    }
    const bool clip_off = regs.primitive_type == AmdGpu::PrimitiveType::RectList || regs.clipper_control.clip_disable;
    std::printf("Res scan: pass target %ux%u color0 %#llx (%u targets, depth %d) viewport %ux%u at %.0f,%.0f screen "
                "scissor %ux%u generic %ux%u clip %s\n",
                static_cast<u32>(state.width), static_cast<u32>(state.height), static_cast<unsigned long long>(color0),
                static_cast<u32>(state.num_color_attachments), targets.db_desc.first ? 1 : 0, vw, vh,
                viewport.xoffset - std::fabs(viewport.xscale), viewport.yoffset - std::fabs(viewport.yscale),
                static_cast<u32>(sbr_x), static_cast<u32>(sbr_y), gbr_x, gbr_y, clip_off ? "off" : "on");
    std::fflush(stdout);
}

// Builds the state from the targets that PrepareRenderState found. Returns nothing if the draw
// must be dropped, which RefuseDraw has then logged. Whether the pass is reduced is settled first,
// since the transitions depend on it; redirection is settled last, since it has to hold for all
// the attachments together. It also leaves attachment_feedback_loop, needs_barrier and
// target_scale for the rest of the draw.
std::optional<RenderState> Rasterizer::BeginRenderingFull(const GraphicsPipelineKey& key, u64 vs_hash, u64 ps_hash) {
    const AmdGpu::Regs& regs = Regs();
    attachment_feedback_loop = false;

    std::optional<SceneResolution::Size> pass_size;
    const bool reduced = ScenePassReduced(key, vs_hash, ps_hash, pass_size);

    RenderState state{}; // zero bytes throughout: states are compared byte for byte
    // Starts from the device limits, and each attachment narrows the area to what they all cover.
    // Without attachments the limits remain. The fields have 16 bits, hence the cap.
    state.width = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferWidth(), 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferHeight(), 0xFFFF));
    // Marks that no attachment has set the layers yet; it becomes 1 near the end if that is still
    // so.
    state.num_layers = 0xFFFF;
    // Counts empty slots too, so that an attachment's index stays the guest's slot number. An
    // empty slot keeps its null view.
    state.num_color_attachments = static_cast<u16>(RenderTargets::SlotCount(key.mrt_mask));

    // What the upscaler's output-size images replace, and the guest size they stand for.
    const bool upscaling = upscaler->Enabled();
    TemporalUpscaler::Target redirect{};
    bool color_redirected = false;
    bool depth_redirected = false;
    u32 guest_width = 1;
    u32 guest_height = 1;
    vk::ImageView original_view{};
    vk::ImageLayout original_layout{};

    const vk::PipelineStageFlags2 color_stage = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
    const vk::AccessFlags2 color_access =
        vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        // Held by reference, so that an id replaced below is also the one that later steps and the
        // profiler label see.
        auto& [id, desc] = targets.cb_descs[i];
        if (!id) {
            continue;
        }
        const AmdGpu::ColorBuffer& col_buf = regs.color_buffers[i];
        texture_cache.TouchImage(texture_cache.GetImage(id));
        // Something bound since PrepareRenderState may have made the image outdated. The new image
        // needs a place in the bound list of its own, so this can fail in two ways, which the
        // message tells apart by the id.
        if (texture_cache.GetImage(id).binding.needs_rebind) {
            id = targets.FindColorAgain(i);
            if (!id || !TryBindImage(id)) {
                RefuseDraw(key, id ? "more than 64 images bound" : "a render target has no image");
                return std::nullopt;
            }
            texture_cache.TouchImage(texture_cache.GetImage(id));
        }
        texture_cache.UpdateImage(id);
        // Fetched again through the id after the lookups and the update, rather than held from
        // before them.
        VideoCore::Image& image = texture_cache.GetImage(id);
        runtime.SetBackingSamples(image, key.color_samples[i], true);
        const VideoCore::ImageView& view = texture_cache.FindRenderTarget(id, desc);
        const u32 slice = view.info.range.base.layer;
        const u32 mip = view.info.range.base.level;

        // The register holds the address in units of 256 bytes: 0x12345 stands for 0x1234500.
        const VAddr cmask_address = VAddr{col_buf.cmask_base_address} << 8;
        // Read before TouchMeta is called with false for the same slice. In the other order a
        // pending clear could be lost before the pass takes it over.
        const bool is_clear = texture_cache.IsMetaCleared(cmask_address, slice);
        texture_cache.TouchMeta(cmask_address, slice, false);

        // A reduced pass renders into the proxies: the real image keeps its layout.
        if (!reduced && image.binding.is_bound) {
            // The draw samples its own target. Writing it through storage as well has no sound
            // layout: the draw is dropped.
            if (image.binding.force_general) {
                RefuseDraw(key, "an image is bound both as storage and as a render target");
                return std::nullopt;
            }
            runtime.FlushBarriers();
            // Both layouts allow the image to be sampled while it is written as an attachment; the
            // general one serves devices without the feedback loop feature.
            const vk::ImageLayout layout = features.feedback_loop ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                                                  : vk::ImageLayout::eGeneral;
            needs_barrier |= runtime.Transit(image, layout, color_stage, color_access);
            // Makes UpdateDynamicState enable the loop for the draw and keeps BeginPass from
            // keeping the pass.
            attachment_feedback_loop = true;
        } else if (!reduced) {
            needs_barrier |= runtime.Transit(image, vk::ImageLayout::eColorAttachmentOptimal, color_stage, color_access,
                                             desc.view_info.range);
        }

        // The size halves with each level and does not drop below 1: level 1 of 1920 is 960, and
        // level 3 of 4 would be 0 and becomes 1.
        state.width = std::min<u16>(state.width, static_cast<u16>(std::max(1u, image.info.size.width >> mip)));
        state.height = std::min<u16>(state.height, static_cast<u16>(std::max(1u, image.info.size.height >> mip)));
        state.num_layers = std::min<u16>(state.num_layers, view.info.range.extent.layers);

        RenderAttachment& attachment = state.color_attachments[i];
        attachment.image_view = *view.image_view;
        // Read after the transition, so it is the layout the image will have when the pass begins.
        attachment.image_layout = image.backing->state.layout;
        if (is_clear) {
            const vk::ClearValue clear = LiverpoolToVK::ColorBufferClearValue(col_buf);
            // Copied as raw bytes, because the format decides whether they are floats or integers.
            // Without a clear they stay zero, so that equal passes compare equal.
            std::memcpy(attachment.clear_value.data(), &clear.color, sizeof(attachment.clear_value));
        }
        attachment.is_clear = is_clear ? 1 : 0;
        // View and layout are those of the proxy. The width and height gathered so far are the
        // guest's and are replaced once all the attachments are known.
        if (reduced) {
            const SceneTargets::Target proxy = scene_targets->Attachment(id, desc.view_info);
            attachment.image_view = proxy.view;
            attachment.image_layout = proxy.layout;
        }
        image.usage.render_target = 1;

        // Only slot 0 can be redirected. The view and layout saved for undoing it are taken after
        // the proxy swap, so undoing restores whatever the attachment had by then.
        if (i == 0 && upscaling) {
            color_redirected = upscaler->RedirectColor(id, desc.view_info, redirect);
            if (color_redirected) {
                VideoCore::Image& guest = texture_cache.GetImage(id);
                guest_width = guest.info.size.width;
                guest_height = guest.info.size.height;
                original_view = attachment.image_view;
                original_layout = attachment.image_layout;
                attachment.image_view = redirect.view;
                attachment.image_layout = redirect.layout;
            }
        }
    }

    const ImageId depth_id = targets.db_desc.first;
    if (const ImageId id = depth_id) {
        const ImageDesc& desc = targets.db_desc.second;
        const VAddr htile_address = VAddr{regs.depth_htile_data_base.address} << 8;
        const VideoCore::ImageView& view = texture_cache.FindDepthTarget(id, desc);
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        const u32 slice = view.info.range.base.layer;
        const AmdGpu::DepthControl depth_control = regs.depth_control;
        // The register's request counts only if depth is enabled and written, whereas a clear
        // pending in the metadata counts regardless. As with colour, the flag is read before
        // TouchMeta resets it.
        const bool is_depth_clear = (regs.depth_render_control.depth_clear_enable && depth_control.depth_enable &&
                                     depth_control.depth_write_enable) ||
                                    texture_cache.IsMetaCleared(htile_address, slice);
        texture_cache.TouchMeta(htile_address, slice, false);
        // Depth has no second lookup like the one for colour, so an image due to be looked up
        // again cannot be handled here. An attachment view must also have exactly one level.
        ASSERT_MSG(desc.view_info.range.extent.levels == 1 && !image.binding.needs_rebind,
                   "depth target view of {} levels, needs rebind {}", desc.view_info.range.extent.levels,
                   static_cast<u32>(image.binding.needs_rebind));

        const bool writable = desc.view_info.is_storage;
        // Chosen by stencil and by whether depth is written; is_storage in the view's description
        // means writable here. Depth that is only tested while stencil is enabled gets the mixed
        // layout, so that stencil can still be written.
        vk::ImageLayout layout;
        if (!image.info.props.has_stencil) {
            layout = writable ? vk::ImageLayout::eDepthAttachmentOptimal : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (!depth_control.stencil_enable) {
            layout = writable ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                              : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        } else {
            layout = writable ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                              : vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal;
        }
        if (!reduced) {
            // Both test stages are named because depth may be read and written before or after the
            // fragment shader. A reduced pass skips this, as the real image is not rendered to.
            needs_barrier |= runtime.Transit(
                image, layout,
                vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
                vk::AccessFlagBits2::eDepthStencilAttachmentRead | vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                desc.view_info.range);
        }

        state.width = std::min<u16>(state.width, static_cast<u16>(image.info.size.width));
        state.height = std::min<u16>(state.height, static_cast<u16>(image.info.size.height));
        state.num_layers = std::min<u16>(state.num_layers, view.info.range.extent.layers);

        RenderAttachment& attachment = state.depth_stencil_attachment;
        attachment.image_view = *view.image_view;
        attachment.image_layout = image.backing->state.layout;
        // The depth and stencil parts are set separately, so an image with only one valid part
        // leaves the other switched off. The clear depth is stored as float bits in word 0, the
        // clear stencil in word 1.
        if (DepthValid(regs)) {
            attachment.clear_value[0] = is_depth_clear ? std::bit_cast<u32>(regs.depth_clear) : 0;
            attachment.has_depth = true;
            attachment.depth_clear = is_depth_clear;
        }
        if (StencilValid(regs)) {
            // Unlike the depth clear, this follows the register alone, without asking whether the
            // test is enabled or metadata is cleared.
            const bool is_stencil_clear = regs.depth_render_control.stencil_clear_enable;
            attachment.clear_value[1] = is_stencil_clear ? regs.stencil_clear : 0;
            attachment.has_stencil = true;
            attachment.stencil_clear = is_stencil_clear;
        }
        if (reduced) {
            const SceneTargets::Target proxy = scene_targets->Attachment(id, desc.view_info);
            attachment.image_view = proxy.view;
            attachment.image_layout = proxy.layout;
        }
        image.usage.depth_target = 1;

        if (upscaling) {
            TemporalUpscaler::Target target{};
            depth_redirected = upscaler->RedirectDepth(id, target);
            if (depth_redirected) {
                const VideoCore::Image& guest = texture_cache.GetImage(id);
                guest_width = guest.info.size.width;
                guest_height = guest.info.size.height;
                attachment.image_view = target.view;
                attachment.image_layout = target.layout;
                // Replaces what colour redirection left: if both are redirected, the size and
                // native_ui used below are those of the depth target.
                redirect = target;
            }
        }
    }

    // Reset for each pass, as the members still hold the last one's scale and
    // UpdateViewportScissorState multiplies by them.
    target_scale[0] = 1.0f;
    target_scale[1] = 1.0f;
    if (color_redirected || depth_redirected) {
        u32 color_targets = 0;
        // Counts the slots that really have a view, since num_color_attachments includes empty
        // ones.
        for (u32 i = 0; i < state.num_color_attachments; ++i) {
            color_targets += state.color_attachments[i].image_view ? 1 : 0;
        }
        // Redirection holds only if every attachment takes part: one colour target, depth, or
        // both. With redirected colour and guest-sized depth, or with a second colour target, the
        // sizes would not agree, and the redirection is undone.
        if ((color_redirected || color_targets == 0) && (!depth_id || depth_redirected) && color_targets <= 1) {
            state.width = static_cast<u16>(redirect.width);
            state.height = static_cast<u16>(redirect.height);
            const AmdGpu::ViewportControl control = regs.viewport_control;
            const bool full_window =
                regs.clipper_control.clip_disable || regs.primitive_type == AmdGpu::PrimitiveType::RectList;
            // The scale registers hold half sizes, so they are doubled: 960 by 540 is tested as
            // 1920x1080. A full-window draw without viewport scaling counts as native too, because
            // its viewport registers say nothing about its size.
            const bool native =
                redirect.native_ui &&
                (UiComposition::NativeViewport(2.0f * regs.viewports[0].xscale, 2.0f * regs.viewports[0].yscale) ||
                 (full_window && !control.xscale_enable && !control.yscale_enable));
            const std::array<float, 2> scale =
                UiComposition::Scale(guest_width, guest_height, redirect.width, redirect.height, native);
            target_scale[0] = scale[0];
            target_scale[1] = scale[1];
        } else {
            static int warned = 0;
            // Reported at most eight times per run.
            if (warned < 8) {
                ++warned;
                std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u targets)\n",
                            color_redirected ? "yes" : "no", DescribeTarget(targets.cb_descs[0].first).c_str(),
                            depth_redirected ? "yes" : "no", DescribeTarget(depth_id).c_str(),
                            static_cast<u32>(state.num_color_attachments));
                std::fflush(stdout);
            }
            if (color_redirected) {
                state.color_attachments[0].image_view = original_view;
                state.color_attachments[0].image_layout = original_layout;
            }
            // Nothing was saved for depth, so its view is looked up again and its layout is read
            // from the image.
            if (depth_redirected) {
                const VideoCore::ImageView& view = texture_cache.FindDepthTarget(depth_id, targets.db_desc.second);
                state.depth_stencil_attachment.image_view = *view.image_view;
                state.depth_stencil_attachment.image_layout = texture_cache.GetImage(depth_id).backing->state.layout;
            }
        }
    }
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }

    ScanPassResolution(state);
    // The render area is the proxies' size at the level drawn, but the scale comes from the whole
    // scene against 1920x1080, because the guest's viewport is already smaller for a lower level.
    // With a scene of 1280x720 the scale is two thirds on both axes, and a viewport 960 wide
    // becomes 640.
    if (reduced) {
        const SceneResolution::Size scene = scene_targets->size;
        const SceneResolution::Size extent = pass_size.value_or(scene);
        state.width = static_cast<u16>(extent.width);
        state.height = static_cast<u16>(extent.height);
        target_scale[0] = static_cast<float>(scene.width) / 1920.0f;
        target_scale[1] = static_cast<float>(scene.height) / 1080.0f;
    }

    if (FrameCapture::Active()) {
        // Empty slots stay null, so that the index still gives the slot.
        std::array<const VideoCore::ImageInfo*, 8> colors{};
        for (u32 i = 0; i < state.num_color_attachments; ++i) {
            if (targets.cb_descs[i].first) {
                colors[i] = &texture_cache.GetImage(targets.cb_descs[i].first).info;
            }
        }
        FrameCapture::BeginPass(colors.data(), state.num_color_attachments,
                                targets.db_desc.first ? &texture_cache.GetImage(targets.db_desc.first).info : nullptr);
    }
    // Comes last because it is given the final width and height, which redirection and reduction
    // may both have changed.
    if (key.motion_vectors != 0) {
        object_motion->Attach(state, state.width, state.height);
    }
    return state;
}

// Labels a pass for the GPU profiler. Draws that continue the pass already open are left out, so
// it has to be called before the scheduler begins rendering with this state.
void Rasterizer::MarkPass(const Shader::Info& vertex, const Shader::Info* fragment, const RenderState& state) {
    GpuProfiler* profiler = GpuProfiler::Get();
    if (profiler == nullptr || !scheduler.WillBeginRendering(state)) {
        return;
    }
    const auto format = [&](ImageId id) { return texture_cache.GetImage(id).info.pixel_format; };
    // All 14 words are hashed, so the unused ones must be zero for equal passes to give equal
    // keys. Four describe the pass, up to eight the colour formats.
    std::array<u64, 14> parts{};
    // 1920x1080 is stored as 1080 in the upper half and 1920 in the lower.
    parts[0] = u64{state.height} << 32 | state.width;
    parts[1] = vertex.pgm_hash;
    parts[2] = fragment != nullptr ? fragment->pgm_hash : 0;
    parts[3] = targets.db_desc.first ? static_cast<u64>(format(targets.db_desc.first)) : 0;
    const u32 colors = std::min<u32>(state.num_color_attachments, 8);
    for (u32 i = 0; i < colors; ++i) {
        // The added 1 keeps a bound target of format value 0 apart from an empty slot.
        parts[4 + i] = targets.cb_descs[i].first ? static_cast<u64>(format(targets.cb_descs[i].first)) + 1 : 0;
    }
    const u64 key = XXH3_64bits(parts.data(), sizeof(parts));
    // The text is put together only if the profiler calls back. The callback refers to locals, so
    // it must run before MarkPass returns. It draws on the same values as the key, so passes with
    // equal keys from equal values share one label.
    profiler->Mark(key, [&] {
        std::string names;
        for (u32 i = 0; i < colors; ++i) {
            names += targets.cb_descs[i].first ? vk::to_string(format(targets.cb_descs[i].first)) : "-";
            names += ' ';
        }
        const std::string depth = targets.db_desc.first ? vk::to_string(format(targets.db_desc.first)) : "-";
        return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", state.width, state.height, names,
                           depth, parts[1], parts[2]);
    });
}

} // namespace Vulkan
