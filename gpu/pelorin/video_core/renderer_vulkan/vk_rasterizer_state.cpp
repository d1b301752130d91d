// The fixed-function state of a draw: the GCN registers of viewports, scissors, depth, stencil,
// primitive assembly and blending translated into the scheduler's cached dynamic state, of which
// only what changed is recorded.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "shim/common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"

namespace Vulkan {

namespace {

// Signed, because a window offset can push an edge below zero; such a value survives the
// intersections and is clamped when the Vulkan rectangle is made.
struct Point {
    s32 x;
    s32 y;
};

// Drops everything above bit 14: 0x8780 gives 0x0780, which is 1920. The result is never negative,
// so an edge made from it goes below zero only through the window offset.
constexpr s32 Mask15(u32 value) {
    return static_cast<s32>(value & 0x7FFF);
}

/// Torquen's vertex program of menus and HUD.
constexpr u32 TqUiProgram = 0xdc8e480a;

/// Rounds half away from zero.
s32 Round(float value) {
    return static_cast<s32>(std::round(value));
}

} // namespace

// Returns false when the draw must be dropped, which UpdatePrimitiveState decides. It reads
// attachment_feedback_loop, target_scale and draw_jitter, so the pass of this draw has to be set
// up first. A memo hit may return true outright because the memo is filled only at the end of a
// run that succeeded.
bool Rasterizer::UpdateDynamicState(const GraphicsPipelineKey& key, bool is_indexed, u64 vs_hash) {
    // Comes before the memo tests because a hit below returns without reaching CommitWith: new
    // viewports or scissors have to be in the state before ChangeSerial is compared.
    UpdateViewportScissorState(key, vs_hash);
    const AmdGpu::Regs& regs = Regs();
    DynamicState& state = scheduler.GetDynamicState();
    const bool memo_on = !AmdGpu::OptimizationDisabled(AmdGpu::OptFixedFunctionMemo);
    // Packs the inputs that are not registers into one word. An indexed draw on a device with
    // depth bounds and none of the other features, outside a feedback loop, gives 2 | 4 = 6.
    const u32 flags = (attachment_feedback_loop ? 1u : 0u) | (is_indexed ? 2u : 0u) | (features.depth_bounds ? 4u : 0u) |
                      (features.color_write_mask ? 8u : 0u) | (features.feedback_loop ? 16u : 0u) |
                      (features.list_restart ? 32u : 0u) | (features.patch_list_restart ? 64u : 0u);
    {
        // Registers unwritten since the memo took them: only the words that are not registers
        // are compared.
        FixedFunctionMemo& memo = fixed_function_memo;
        // First and cheaper of two tests: where the group's registers were not written, only the
        // flags and the write masks remain to be compared. Registers rewritten with the values
        // they already had fail here and are caught by the full comparison further down.
        const bool unwritten = RegistersUnchanged(GroupMarks::FixedFunction, AmdGpu::GroupFixedFunction);
        if (memo_on && unwritten && memo.valid && memo.serial == state.ChangeSerial() && memo.words[21] == flags &&
            std::memcmp(&memo.words[27], key.write_masks.data(), sizeof(key.write_masks)) == 0) {
            ++fixed_function_memo_hits;
            return true;
        }
    }

    // Every register and input the rest reads. A draw the memo serves would set nothing that
    // differs and find nothing dirty to commit.
    static_assert(sizeof(key.write_masks) == 8 * sizeof(u32) && sizeof(AmdGpu::PolygonOffset) == 5 * sizeof(u32));
    // The layout is fixed by position: 22 words listed here, with the flags at index 21, then 5 of
    // polygon offset from 22 and 8 write masks from 27, 35 in all. A register that the setters
    // below start to read must be added, or a change to it goes unnoticed. Floats go in as bits,
    // so equality is exact. The restart index is zero for draws without indices, which do not use
    // it, so that a change to it does not spoil a hit.
    std::array<u32, 35> words{
        regs.depth_control.raw,
        regs.depth_render_control.raw,
        regs.depth_buffer.z_info.raw,
        regs.depth_buffer.stencil_info.raw,
        regs.depth_buffer.z_read_base,
        regs.depth_buffer.stencil_read_base,
        std::bit_cast<u32>(regs.depth_bounds_min),
        std::bit_cast<u32>(regs.depth_bounds_max),
        regs.polygon_control.raw,
        regs.stencil_control.raw,
        regs.stencil_ref_front.raw,
        regs.stencil_ref_back.raw,
        static_cast<u32>(regs.primitive_type),
        regs.enable_primitive_restart,
        is_indexed ? regs.primitive_restart_index : 0u,
        regs.clipper_control.raw,
        regs.line_control.width_fixed_point,
        std::bit_cast<u32>(regs.blend_constants.red),
        std::bit_cast<u32>(regs.blend_constants.green),
        std::bit_cast<u32>(regs.blend_constants.blue),
        std::bit_cast<u32>(regs.blend_constants.alpha),
        flags,
    };
    std::memcpy(&words[22], &regs.poly_offset, sizeof(AmdGpu::PolygonOffset));
    std::memcpy(&words[27], key.write_masks.data(), sizeof(key.write_masks));
    FixedFunctionMemo& memo = fixed_function_memo;
    // The serial guards against changes made to the dynamic state by others since the memo was
    // taken: the registers could match while the state no longer holds what they stand for.
    if (memo_on && memo.valid && memo.serial == state.ChangeSerial() && memo.words == words) {
        ++fixed_function_memo_hits;
        return true;
    }
    // Dropped before the setters run, so that a draw refused below leaves no memo that would
    // answer true for the next one.
    memo.valid = false;

    UpdateDepthStencilState();
    // On refusal the depth and stencil values are already in the cached state, but nothing of this
    // draw is committed.
    if (!UpdatePrimitiveState(is_indexed)) {
        return false;
    }
    // The register counts eighths of a pixel: 8 gives a width of 1.0 and 12 gives 1.5.
    state.SetLineWidth(static_cast<float>(regs.line_control.width_fixed_point) * 0.125f);
    const AmdGpu::BlendConstants& blend = regs.blend_constants;
    state.SetBlendConstants({blend.red, blend.green, blend.blue, blend.alpha});
    state.SetColorWriteMasks(key.write_masks);
    state.SetAttachmentFeedbackLoopEnabled(attachment_feedback_loop);
    // The setters above only change the cached state. The commands come out here, each moved into
    // the scheduler by the callback.
    state.CommitWith(features.depth_bounds, features.color_write_mask, features.feedback_loop,
                     [this](auto&& command) { scheduler.Record(std::move(command)); });
    // NaN blend constants are sent with every draw, as the dynamic state counts them.
    const bool nan_blend = std::isnan(blend.red) || std::isnan(blend.green) || std::isnan(blend.blue) ||
                           std::isnan(blend.alpha);
    // The words compare bit patterns, under which a NaN equals itself. A memo taken here would
    // therefore hit on the next draw and skip the sending that NaN constants need, so it stays
    // invalid.
    if (memo_on && !nan_blend) {
        memo.words = words;
        // Read after the setters and the commit, so that this draw's own changes do not count
        // against the memo.
        memo.serial = state.ChangeSerial();
        memo.valid = true;
    }
    return true;
}

// Turns the guest's viewports and its three scissors into host ones in pixels of the actual
// target. Two memo tests come first: one relies on the register write marks, the other compares
// the register values themselves. Both also need unchanged draw words and an unchanged viewport
// serial.
void Rasterizer::UpdateViewportScissorState(const GraphicsPipelineKey&, u64 vs_hash) {
    const AmdGpu::Regs& regs = Regs();
    if (regs.polygon_control.enable_window_offset && regs.window_offset.raw != 0) {
        LOG_ERROR(Render_Vulkan, "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    // Torquen's interface program draws 16:9 menus; narrower targets squeeze them to fit.
    const float ui_fit = static_cast<u32>(vs_hash) == TqUiProgram ? TqUiFit(regs) : 1.0f;

    DynamicState& state = scheduler.GetDynamicState();
    // The inputs that no viewport register write would reveal. The interface fit is worked out
    // anew for each draw before this, so whatever registers it depends on are covered by its
    // result.
    const std::array<u32, 6> draw_words{
        std::bit_cast<u32>(target_scale[0]),
        std::bit_cast<u32>(target_scale[1]),
        std::bit_cast<u32>(draw_jitter[0]),
        std::bit_cast<u32>(draw_jitter[1]),
        std::bit_cast<u32>(ui_fit),
        features.depth_range_unrestricted ? 1u : 0u,
    };
    ViewportMemo& memo = viewport_memo;
    const bool memo_on = !AmdGpu::OptimizationDisabled(AmdGpu::OptViewportMemo);
    // Registers unwritten since the memo took them are not read again.
    const bool unwritten = RegistersUnchanged(GroupMarks::Viewport, AmdGpu::GroupViewport);
    if (memo_on && unwritten && memo.valid && memo.serial == state.ViewportSerial() && memo.draw_words == draw_words) {
        ++viewport_memo_hits;
        return;
    }
    // The registers used besides the viewport and scissor arrays, which are compared in place
    // below rather than copied first.
    const std::array<u32, 11> words{
        regs.screen_scissor.raw0,
        regs.screen_scissor.raw1,
        regs.window_scissor.raw0,
        regs.window_scissor.raw1,
        regs.generic_scissor.raw0,
        regs.generic_scissor.raw1,
        regs.window_offset.raw,
        regs.viewport_control.raw,
        regs.clipper_control.raw,
        regs.mode_control.raw,
        static_cast<u32>(regs.primitive_type),
    };
    // Switching the toggle off also discards the memo, so that switching it on again cannot revive
    // an old one. With it on, the per-viewport scissors are compared only while they are enabled;
    // the enable bit sits in mode_control, one of the words, so turning it on misses by itself.
    if (!memo_on) {
        memo.valid = false;
    } else if (memo.valid && memo.serial == state.ViewportSerial() && memo.words == words &&
               memo.draw_words == draw_words &&
               std::memcmp(memo.viewports.data(), regs.viewports.data(), sizeof(memo.viewports)) == 0 &&
               (!regs.mode_control.vport_scissor_enable ||
                std::memcmp(memo.scissors.data(), regs.viewport_scissors.data(), sizeof(memo.scissors)) == 0)) {
        ++viewport_memo_hits;
        return;
    }

    const bool offset_disabled = regs.window_scissor.window_offset_disable;
    // The offsets are signed 16-bit values: 0xFFF0 means -16. The disable bit belongs to the
    // window scissor, but the offset it switches off is added to the generic scissor too.
    const Point window_offset = offset_disabled ? Point{0, 0}
                                                : Point{static_cast<s16>(regs.window_offset.window_x_offset.Value()),
                                                        static_cast<s16>(regs.window_offset.window_y_offset.Value())};
    const auto& screen = regs.screen_scissor;
    const auto& window = regs.window_scissor;
    const auto& generic = regs.generic_scissor;
    // The intersection starts at the largest of the left and top edges. With the screen at 0, the
    // window at 100, the generic scissor at 0 and an offset of -20, the left edge is max(0, 80,
    // -20) = 80. The screen scissor takes neither the mask nor the offset.
    const Point top_left{
        std::max({s32{screen.top_left_x}, Mask15(window.top_left_x) + window_offset.x,
                  Mask15(generic.top_left_x) + window_offset.x}),
        std::max({s32{screen.top_left_y}, Mask15(window.top_left_y) + window_offset.y,
                  Mask15(generic.top_left_y) + window_offset.y}),
    };
    // The smallest right and bottom edges end the intersection. Where the scissors do not overlap,
    // these land left of or above the first corner, and the extents below become zero.
    const Point bottom_right{
        std::min({s32{screen.bottom_right_x}, Mask15(window.bottom_right_x) + window_offset.x,
                  Mask15(generic.bottom_right_x) + window_offset.x}),
        std::min({s32{screen.bottom_right_y}, Mask15(window.bottom_right_y) + window_offset.y,
                  Mask15(generic.bottom_right_y) + window_offset.y}),
    };

    const AmdGpu::ViewportControl control = regs.viewport_control;
    // In these two cases the viewport registers do not place the image; the viewport starts at the
    // origin and is as large as allowed.
    const bool full_window =
        regs.clipper_control.clip_disable || regs.primitive_type == AmdGpu::PrimitiveType::RectList;
    const bool unscaled = target_scale[0] == 1.0f && target_scale[1] == 1.0f;
    Viewports viewports;
    Scissors scissors;
    for (u32 i = 0; i < regs.viewports.size(); ++i) {
        const AmdGpu::ViewportBounds& bounds = regs.viewports[i];
        // A zero scale marks an unused slot, whose width would be zero, which Vulkan does not
        // accept. Viewport and scissor are skipped together, so the two lists stay paired.
        if (bounds.xscale == 0.0f) {
            continue;
        }
        const float zoffset = control.zoffset_enable ? bounds.zoffset : 0.0f;
        const float zscale = control.zscale_enable ? bounds.zscale : 1.0f;
        // Clip space from zero to w spans zoffset to zoffset + zscale; the other one, from -w to
        // w, starts at zoffset - zscale. Offset 0 with scale 1 in the first and offset 0.5 with
        // scale 0.5 in the second both give 0 to 1.
        vk::Viewport viewport{
            .minDepth = regs.clipper_control.clip_space == AmdGpu::ClipSpace::ZeroToW ? zoffset : zoffset - zscale,
            .maxDepth = zoffset + zscale,
        };
        // Without the unrestricted depth range extension, Vulkan takes depth limits between 0 and
        // 1 only: -0.5 to 1.5 becomes 0 to 1.
        if (!features.depth_range_unrestricted) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (full_window) {
            viewport.x = 0.0f;
            viewport.y = 0.0f;
            // Bounded by the device limit and by 16384. Neither the target scale nor the jitter
            // applies here; the scissor still limits the drawn area.
            viewport.width = static_cast<float>(std::min(instance.GetMaxViewportWidth(), 16384u));
            viewport.height = static_cast<float>(std::min(instance.GetMaxViewportHeight(), 16384u));
        } else {
            const float xoffset = control.xoffset_enable ? bounds.xoffset : 0.0f;
            const float yoffset = control.yoffset_enable ? bounds.yoffset : 0.0f;
            // The fit shrinks the half size but not the offset, so the picture stays centred:
            // offset 960, half width 960 and a fit of 0.75 give x = 240 and width 1440.
            const float xscale = control.xscale_enable ? bounds.xscale * ui_fit : ui_fit;
            const float yscale = control.yscale_enable ? bounds.yscale * ui_fit : ui_fit;
            // The jitter is added after the scale, so it is in pixels of the actual target and
            // moves the viewport without resizing it.
            viewport.x = (xoffset - xscale) * target_scale[0] + draw_jitter[0];
            viewport.y = (yoffset - yscale) * target_scale[1] + draw_jitter[1];
            viewport.width = 2.0f * xscale * target_scale[0];
            // A negative yscale gives a negative height, Vulkan's form of a flipped viewport:
            // offset 540 and scale -540 at target scale 1 give y = 1080 and height -1080.
            viewport.height = 2.0f * yscale * target_scale[1];
        }
        viewports.push_back(viewport);

        Point tl = top_left;
        Point br = bottom_right;
        // A slot's own scissor narrows the common one and takes no window offset.
        if (regs.mode_control.vport_scissor_enable) {
            const AmdGpu::ViewportScissor& own = regs.viewport_scissors[i];
            tl = {std::max(tl.x, Mask15(own.top_left_x)), std::max(tl.y, Mask15(own.top_left_y))};
            br = {std::min(br.x, Mask15(own.bottom_right_x)), std::min(br.y, Mask15(own.bottom_right_y))};
        }
        // Vulkan refuses negative scissor offsets; the extent is measured from zero already.
        vk::Rect2D scissor;
        // Stays in integers when nothing is scaled. Edges at -20 and 100 give offset 0 and extent
        // 100.
        if (unscaled) {
            scissor.offset = vk::Offset2D{std::max(tl.x, 0), std::max(tl.y, 0)};
            scissor.extent = vk::Extent2D{static_cast<u32>(std::max(0, std::max(br.x, 0) - std::max(tl.x, 0))),
                                          static_cast<u32>(std::max(0, std::max(br.y, 0) - std::max(tl.y, 0)))};
        } else {
            // Both edges are rounded and the extent is their difference, so neighbouring scissors
            // still meet after scaling: at two thirds, an edge at 301 becomes 201 whether it ends
            // one scissor or begins the next.
            const s32 x = Round(static_cast<float>(tl.x) * target_scale[0]);
            const s32 y = Round(static_cast<float>(tl.y) * target_scale[1]);
            // The right edge is the left one plus the width visible from zero. For edges at -20
            // and 100 this is 80; at scale 0.5 the rounded edges are -10 and 40, and the extent is
            // 50, half of the visible 100.
            const s32 right =
                Round(static_cast<float>(tl.x + std::max(br.x, 0) - std::max(tl.x, 0)) * target_scale[0]);
            const s32 bottom =
                Round(static_cast<float>(tl.y + std::max(br.y, 0) - std::max(tl.y, 0)) * target_scale[1]);
            scissor.offset = vk::Offset2D{std::max(x, 0), std::max(y, 0)};
            scissor.extent = vk::Extent2D{static_cast<u32>(std::max(0, right - x)),
                                          static_cast<u32>(std::max(0, bottom - y))};
        }
        scissors.push_back(scissor);
    }
    // Reached when every slot has an xscale of zero.
    if (viewports.empty()) {
        // Vulkan needs one viewport; this one draws nothing.
        viewports.push_back(vk::Viewport{.x = -1.0f, .y = -1.0f, .width = 1.0f, .height = 1.0f, .maxDepth = 1.0f});
        scissors.push_back(vk::Rect2D{.offset = {0, 0}, .extent = {1, 1}});
    }
    state.SetViewports(viewports);
    state.SetScissors(scissors);
    // Taken after the setters, so that the serial includes the changes they made; an earlier
    // reading could make the next identical draw miss.
    if (memo_on) {
        std::memcpy(memo.viewports.data(), regs.viewports.data(), sizeof(memo.viewports));
        std::memcpy(static_cast<void*>(memo.scissors.data()), regs.viewport_scissors.data(), sizeof(memo.scissors));
        memo.words = words;
        memo.draw_words = draw_words;
        memo.serial = state.ViewportSerial();
        memo.valid = true;
    }
}

// Values that belong to a switched-off test are left as they were, since they have no effect until
// it is switched on, and then they are set again.
void Rasterizer::UpdateDepthStencilState() {
    const AmdGpu::Regs& regs = Regs();
    DynamicState& state = scheduler.GetDynamicState();
    const AmdGpu::DepthControl control = regs.depth_control;
    const AmdGpu::DepthRenderControl render_control = regs.depth_render_control;

    if (control.depth_enable) {
        // The test also needs a buffer address and a valid format, so a draw that enables depth
        // without a depth buffer runs with the test off.
        const bool test = regs.depth_buffer.z_read_base != 0 &&
                          regs.depth_buffer.z_info.format != AmdGpu::ZFormat::Invalid;
        state.SetDepthTestEnabled(test);
        if (test) {
            // Under a clear request the pass itself clears the depth, and the draw's own depth
            // values must not overwrite the result.
            state.SetDepthWriteEnabled(control.depth_write_enable && !render_control.depth_clear_enable);
            state.SetDepthCompareOp(LiverpoolToVK::CompareOp(control.depth_func));
        }
    } else {
        state.SetDepthTestEnabled(false);
    }

    state.SetDepthBoundsTestEnabled(control.depth_bounds_enable);
    if (control.depth_bounds_enable) {
        state.SetDepthBounds(regs.depth_bounds_min, regs.depth_bounds_max);
    }

    const AmdGpu::PolygonControl polygon = regs.polygon_control;
    // Vulkan has one bias for both faces. The front values are used when the front offset is
    // enabled, otherwise the back ones, also when only the third enable bit is set.
    const bool bias = polygon.enable_polygon_offset_front || polygon.enable_polygon_offset_back ||
                      polygon.enable_polygon_offset_para;
    state.SetDepthBiasEnabled(bias);
    if (bias) {
        const AmdGpu::PolygonOffset& offset = regs.poly_offset;
        const bool front = polygon.enable_polygon_offset_front;
        // The slope scale is in sixteenths: a register value of 16 gives 1.0.
        state.SetDepthBias(front ? offset.front_offset : offset.back_offset, offset.depth_bias,
                           (front ? offset.front_scale : offset.back_scale) * 0.0625f);
    }

    if (!control.stencil_enable) {
        state.SetStencilTestEnabled(false);
        return;
    }
    const bool test = regs.depth_buffer.stencil_read_base != 0 &&
                      regs.depth_buffer.stencil_info.format != AmdGpu::StencilFormat::Invalid;
    state.SetStencilTestEnabled(test);
    if (!test) {
        return;
    }
    const AmdGpu::StencilControl ops = regs.stencil_control;
    // Without a separate back face, the back takes the front's operations, masks and reference,
    // since Vulkan is given values for both faces.
    const bool back_face = control.backface_enable;
    const StencilOps front_ops{
        .fail_op = LiverpoolToVK::StencilOp(ops.stencil_fail_front),
        .pass_op = LiverpoolToVK::StencilOp(ops.stencil_zpass_front),
        .depth_fail_op = LiverpoolToVK::StencilOp(ops.stencil_zfail_front),
        .compare_op = LiverpoolToVK::CompareOp(control.stencil_ref_func),
    };
    const StencilOps back_ops = back_face ? StencilOps{
                                                .fail_op = LiverpoolToVK::StencilOp(ops.stencil_fail_back),
                                                .pass_op = LiverpoolToVK::StencilOp(ops.stencil_zpass_back),
                                                .depth_fail_op = LiverpoolToVK::StencilOp(ops.stencil_zfail_back),
                                                .compare_op = LiverpoolToVK::CompareOp(control.stencil_bf_func),
                                            }
                                          : front_ops;
    const AmdGpu::StencilRefMask front = regs.stencil_ref_front;
    const AmdGpu::StencilRefMask back = back_face ? regs.stencil_ref_back : regs.stencil_ref_front;

    // A face whose ops replace takes the op value as its reference, which the test then uses too.
    const auto reference = [](const AmdGpu::StencilRefMask& ref, AmdGpu::CompareFunc func, AmdGpu::StencilFunc fail,
                              AmdGpu::StencilFunc pass, AmdGpu::StencilFunc depth_fail) -> u32 {
        using AmdGpu::StencilFunc;
        // Vulkan has one reference per face while the guest has two values. With a test value of 1
        // and an op value of 5, one ReplaceOp among the three operations makes the reference 5.
        const bool uses_op = fail == StencilFunc::ReplaceOp || pass == StencilFunc::ReplaceOp ||
                             depth_fail == StencilFunc::ReplaceOp;
        if (!uses_op) {
            return ref.stencil_test_val;
        }
        // The range leaves out Never and Always, whose outcome does not depend on the reference,
        // and so relies on the order of the enum. Equal values need no warning either.
        if (func >= AmdGpu::CompareFunc::Less && func <= AmdGpu::CompareFunc::GreaterEqual &&
            ref.stencil_op_val != ref.stencil_test_val) {
            LOG_WARNING(Render_Vulkan, "Stencil test requires test_val while ReplaceOp requires op_val; the stencil "
                                       "test will use op_val");
        }
        return ref.stencil_op_val;
    };
    const u32 front_reference = reference(front, control.stencil_ref_func, ops.stencil_fail_front,
                                          ops.stencil_zpass_front, ops.stencil_zfail_front);
    const u32 back_reference = back_face ? reference(back, control.stencil_bf_func, ops.stencil_fail_back,
                                                     ops.stencil_zpass_back, ops.stencil_zfail_back)
                                         : front_reference;
    // As with depth, the clear belongs to the pass: zero write masks keep the draw from changing
    // the cleared stencil.
    const bool clearing = render_control.stencil_clear_enable;
    state.SetStencilOps(front_ops, back_ops);
    state.SetStencilReferences(front_reference, back_reference);
    state.SetStencilWriteMasks(clearing ? 0 : front.stencil_write_mask.Value(),
                               clearing ? 0 : back.stencil_write_mask.Value());
    state.SetStencilCompareMasks(front.stencil_mask, back.stencil_mask);
}

// Returns false for a draw to be dropped. The restart index is checked before the first setter, so
// a refused draw changes nothing here.
bool Rasterizer::UpdatePrimitiveState(bool is_indexed) {
    const AmdGpu::Regs& regs = Regs();
    DynamicState& state = scheduler.GetDynamicState();
    const AmdGpu::PrimitiveType primitive = regs.primitive_type;
    // Only bit 0 of the register enables restart.
    bool restart = (regs.enable_primitive_restart & 1) != 0;
    if (restart) {
        using P = AmdGpu::PrimitiveType;
        // Vulkan allows restart on lists and patches only with the matching features. Without them
        // restart is switched off and the draw goes ahead. Rectangle and quad lists are tied to
        // the patch feature here, not to the list one.
        if (!features.patch_list_restart &&
            (primitive == P::PatchPrimitive || primitive == P::RectList || primitive == P::QuadList)) {
            restart = false;
        } else if (!features.list_restart) {
            using T = vk::PrimitiveTopology;
            const T topology = LiverpoolToVK::PrimitiveType(primitive);
            restart = topology != T::ePointList && topology != T::eLineList && topology != T::eTriangleList &&
                      topology != T::eLineListWithAdjacency && topology != T::eTriangleListWithAdjacency;
        }
    }
    // Draws without indices have no index that could restart, so the value of the register does
    // not matter to them.
    if (restart && is_indexed) {
        const u32 index = regs.primitive_restart_index;
        // Either all-ones value passes, while 0x7FFF, for instance, drops the draw. Each refused
        // index is logged once.
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            // Vulkan restarts only at the all-ones index; drawing with another would join strips.
            if (refused_restart_indices.insert(index).second) {
                LOG_ERROR(Render_Vulkan, "Indexed draws with primitive restart index {:#x} are dropped: the host "
                                         "restarts only at all ones", index);
            }
            return false;
        }
    }
    state.SetPrimitiveRestartEnabled(restart);
    // Primitives that the helper does not count as culled ignore the cull bits, which may be left
    // over from earlier draws.
    state.SetCullMode(LiverpoolToVK::IsPrimitiveCulled(primitive)
                          ? LiverpoolToVK::CullMode(regs.polygon_control.CullingMode())
                          : vk::CullModeFlagBits::eNone);
    state.SetFrontFace(LiverpoolToVK::FrontFace(regs.polygon_control.front_face));
    state.SetRasterizerDiscardEnabled(regs.clipper_control.dx_rasterization_kill);
    return true;
}

} // namespace Vulkan
