/*
 * Keeps the last value set for each dynamic state and marks its bit only on a real change, so that
 * a commit records few commands. Setters go through `Store`, or compare by hand where several
 * floats share one bit; `Commit` then passes the dirty states to `CommitWith`. Vertex input
 * bypasses the commit: `TakeVertexInput` compares, stores and clears in one call. No bit is set at
 * construction, so a value equal to a field's default is recorded only after `Invalidate`.
 */
#include "video_core/renderer_vulkan/vk_dynamic_state.h"

#include <algorithm>

#include "shim/common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

// Shares `viewport_serial` with `SetScissors`: new viewports with unchanged scissors move it by 1,
// both changed by 2. `Invalidate` leaves it alone, because the stored values survive.
void DynamicState::SetViewports(const Viewports& value) {
    viewport_serial += Store(viewports, value, DirtyViewports) ? 1 : 0;
}

void DynamicState::SetScissors(const Scissors& value) {
    viewport_serial += Store(scissors, value, DirtyScissors) ? 1 : 0;
}

void DynamicState::SetDepthTestEnabled(bool value) {
    Store(depth_test_enabled, value, DirtyDepthTestEnabled);
}

void DynamicState::SetDepthWriteEnabled(bool value) {
    Store(depth_write_enabled, value, DirtyDepthWriteEnabled);
}

// While the depth test is off a commit leaves this bit set, so the op is recorded by the first
// commit with the test on.
void DynamicState::SetDepthCompareOp(vk::CompareOp value) {
    Store(depth_compare_op, value, DirtyDepthCompareOp);
}

void DynamicState::SetDepthBoundsTestEnabled(bool value) {
    Store(depth_bounds_test_enabled, value, DirtyDepthBoundsTestEnabled);
}

void DynamicState::SetDepthBounds(float min, float max) {
    if (depth_bounds_min != min || depth_bounds_max != max) {
        depth_bounds_min = min;
        depth_bounds_max = max;
        MarkDirty(DirtyDepthBounds);
    }
}

void DynamicState::SetDepthBiasEnabled(bool value) {
    Store(depth_bias_enabled, value, DirtyDepthBiasEnabled);
}

void DynamicState::SetDepthBias(float constant, float clamp, float slope) {
    if (depth_bias_constant != constant || depth_bias_clamp != clamp || depth_bias_slope != slope) {
        depth_bias_constant = constant;
        depth_bias_clamp = clamp;
        depth_bias_slope = slope;
        MarkDirty(DirtyDepthBias);
    }
}

void DynamicState::SetStencilTestEnabled(bool value) {
    Store(stencil_test_enabled, value, DirtyStencilTestEnabled);
}

void DynamicState::SetStencilOps(const StencilOps& front, const StencilOps& back) {
    Store(stencil_front_ops, front, DirtyStencilFrontOps);
    Store(stencil_back_ops, back, DirtyStencilBackOps);
}

// Each face has its own bit, but two dirty faces with equal values share one command: references
// going from 1 and 2 to 5 and 5 record one for both faces, and a later front change to 7 records
// one for the front alone.
void DynamicState::SetStencilReferences(u32 front, u32 back) {
    Store(stencil_front_reference, front, DirtyStencilFrontReference);
    Store(stencil_back_reference, back, DirtyStencilBackReference);
}

void DynamicState::SetStencilWriteMasks(u32 front, u32 back) {
    Store(stencil_front_write_mask, front, DirtyStencilFrontWriteMask);
    Store(stencil_back_write_mask, back, DirtyStencilBackWriteMask);
}

void DynamicState::SetStencilCompareMasks(u32 front, u32 back) {
    Store(stencil_front_compare_mask, front, DirtyStencilFrontCompareMask);
    Store(stencil_back_compare_mask, back, DirtyStencilBackCompareMask);
}

void DynamicState::SetPrimitiveRestartEnabled(bool value) {
    Store(primitive_restart_enable, value, DirtyPrimitiveRestartEnable);
}

void DynamicState::SetRasterizerDiscardEnabled(bool value) {
    Store(rasterizer_discard_enable, value, DirtyRasterizerDiscardEnable);
}

void DynamicState::SetCullMode(vk::CullModeFlags value) {
    Store(cull_mode, value, DirtyCullMode);
}

void DynamicState::SetFrontFace(vk::FrontFace value) {
    Store(front_face, value, DirtyFrontFace);
}

void DynamicState::SetBlendConstants(const std::array<float, 4>& value) {
    // Not-equal per member, so that a NaN always counts as a change.
    bool changed = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        changed |= blend_constants[i] != value[i];
    }
    if (changed) {
        blend_constants = value;
        MarkDirty(DirtyBlendConstants);
    }
}

void DynamicState::SetColorWriteMasks(const ColorWriteMasks& value) {
    Store(color_write_masks, value, DirtyColorWriteMasks);
}

void DynamicState::SetLineWidth(float value) {
    if (line_width != value) {
        line_width = value;
        MarkDirty(DirtyLineWidth);
    }
}

void DynamicState::SetAttachmentFeedbackLoopEnabled(bool value) {
    Store(feedback_loop_enabled, value, DirtyFeedbackLoopEnabled);
}

void DynamicState::Commit(const Instance& instance, vk::CommandBuffer cmdbuf) {
    // The emitter runs each command on `cmdbuf` at once. The flags are all bools, so swapping two
    // of them would still compile.
    CommitWith(instance.IsDepthBoundsSupported(), instance.IsDynamicColorWriteMaskSupported(),
               instance.IsAttachmentFeedbackLoopLayoutSupported(),
               [cmdbuf](auto&& command) { command(cmdbuf); });
}

bool DynamicState::TakeVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                                   std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
    // The static vectors hold 32 entries and cannot grow, so the sizes are checked before the
    // copy.
    ASSERT_MSG(bindings.size() <= vertex_bindings.capacity() && attributes.size() <= vertex_attributes.capacity(),
               "Vertex input of {} bindings and {} attributes", bindings.size(), attributes.size());
    const bool same = std::ranges::equal(bindings, vertex_bindings) && std::ranges::equal(attributes, vertex_attributes);
    if (!same) {
        vertex_bindings.assign(bindings.begin(), bindings.end());
        vertex_attributes.assign(attributes.begin(), attributes.end());
    }
    // `TakeDirty` must stand first: with the operands swapped, a changed input would skip it and
    // leave the bit set, and the next identical call would ask for recording again. A change found
    // here does not move `ChangeSerial`.
    return TakeDirty(DirtyVertexInput) || !same;
}

} // namespace Vulkan
