// The dynamic state last set on a scheduler's command buffer, with one dirty bit per state. Setters
// mark a state dirty only when its value changes; a commit records one command per dirty state and
// clears its bit, except where a rule below holds the state back. Belongs to the scheduler's
// recording thread; nothing here is locked. Recorded commands carry copies of their values.
#pragma once

#include <array>
#include <bitset>
#include <span>

#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

struct StencilOps {
    vk::StencilOp fail_op{};
    vk::StencilOp pass_op{};
    vk::StencilOp depth_fail_op{};
    vk::CompareOp compare_op{};

    bool operator==(const StencilOps&) const = default;
};

using Viewports = boost::container::static_vector<vk::Viewport, 16>;
using Scissors = boost::container::static_vector<vk::Rect2D, 16>;
using ColorWriteMasks = std::array<vk::ColorComponentFlags, 8>;
using VertexInputBindings = boost::container::static_vector<vk::VertexInputBindingDescription2EXT, 32>;
using VertexInputAttributes = boost::container::static_vector<vk::VertexInputAttributeDescription2EXT, 32>;

class DynamicState {
public:
    /// Stable bit numbers: they are invalidated together as one word.
    enum Bit : u32 {
        DirtyViewports = 0,
        DirtyScissors = 1,
        DirtyDepthTestEnabled = 2,
        DirtyDepthWriteEnabled = 3,
        DirtyDepthCompareOp = 4,
        DirtyDepthBoundsTestEnabled = 5,
        DirtyDepthBounds = 6,
        DirtyDepthBiasEnabled = 7,
        DirtyDepthBias = 8,
        DirtyStencilTestEnabled = 9,
        DirtyStencilFrontOps = 10,
        DirtyStencilFrontReference = 11,
        DirtyStencilFrontWriteMask = 12,
        DirtyStencilFrontCompareMask = 13,
        DirtyStencilBackOps = 14,
        DirtyStencilBackReference = 15,
        DirtyStencilBackWriteMask = 16,
        DirtyStencilBackCompareMask = 17,
        DirtyPrimitiveRestartEnable = 18,
        DirtyRasterizerDiscardEnable = 19,
        DirtyCullMode = 20,
        DirtyFrontFace = 21,
        DirtyBlendConstants = 22,
        DirtyColorWriteMasks = 23,
        DirtyLineWidth = 24,
        DirtyFeedbackLoopEnabled = 25,
        /// Recorded by the vertex-buffer emission, not by a commit (`TakeVertexInput`).
        DirtyVertexInput = 26,
        NumBits = 27,
    };

    void SetViewports(const Viewports& value);
    void SetScissors(const Scissors& value);
    /// Moves on whenever the viewports or scissors take another value: a caller that set them
    /// knows they still hold while it reads the same serial.
    u64 ViewportSerial() const {
        return viewport_serial;
    }
    /// Moves on whenever any state is marked dirty (a value changed, or the state was
    /// invalidated): a caller that set and committed the state knows it still holds, with nothing
    /// left for a commit to record, while it reads the same serial.
    u64 ChangeSerial() const {
        return change_serial;
    }
    void SetDepthTestEnabled(bool value);
    void SetDepthWriteEnabled(bool value);
    void SetDepthCompareOp(vk::CompareOp value);
    void SetDepthBoundsTestEnabled(bool value);
    void SetDepthBounds(float min, float max);
    void SetDepthBiasEnabled(bool value);
    void SetDepthBias(float constant, float clamp, float slope);
    void SetStencilTestEnabled(bool value);
    void SetStencilOps(const StencilOps& front, const StencilOps& back);
    void SetStencilReferences(u32 front, u32 back);
    void SetStencilWriteMasks(u32 front, u32 back);
    void SetStencilCompareMasks(u32 front, u32 back);
    void SetPrimitiveRestartEnabled(bool value);
    void SetRasterizerDiscardEnabled(bool value);
    void SetCullMode(vk::CullModeFlags value);
    void SetFrontFace(vk::FrontFace value);
    /// Floats compare with not-equal: a NaN is a change every time.
    void SetBlendConstants(const std::array<float, 4>& value);
    void SetColorWriteMasks(const ColorWriteMasks& value);
    void SetLineWidth(float value);
    void SetAttachmentFeedbackLoopEnabled(bool value);

    /// Dynamic vertex input of the draw being recorded (at most 32 of each). Returns true when it
    /// must be recorded, because it differs from the last one taken or the state was invalidated
    /// since; the state is then clean until the next change or invalidation.
    bool TakeVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                         std::span<const vk::VertexInputAttributeDescription2EXT> attributes);

    /// Marks every state dirty: dynamic state does not survive a command buffer.
    void Invalidate() {
        dirty_state.set();
        ++change_serial;
    }
    bool AnyDirty() const {
        return dirty_state.any();
    }
    bool IsDirty(Bit bit) const {
        return dirty_state.test(bit);
    }

    /// Records every dirty state through `emit`, which takes a callable(vk::CommandBuffer) and
    /// records it as one command. Without depth-bounds support nothing is recorded for bits 5 and
    /// 6; without colour-write-mask support nothing for bit 23; without feedback-loop support bit
    /// 25 stays dirty.
    template <typename Emit>
    void CommitWith(bool depth_bounds_supported, bool color_write_mask_supported, bool feedback_loop_supported,
                    Emit&& emit);
    /// The same sequence recorded straight into `cmdbuf`, with the instance's capabilities.
    void Commit(const Instance& instance, vk::CommandBuffer cmdbuf);

private:
    template <typename T>
    bool Store(T& field, const T& value, Bit bit) {
        if (field == value) {
            return false;
        }
        field = value;
        MarkDirty(bit);
        return true;
    }
    void MarkDirty(Bit bit) {
        dirty_state.set(bit);
        ++change_serial;
    }
    bool TakeDirty(Bit bit) {
        const bool dirty = dirty_state.test(bit);
        dirty_state.reset(bit);
        return dirty;
    }
    template <typename Emit, typename Front, typename Back, typename Both>
    void CommitStencilPair(Bit front_bit, Bit back_bit, bool equal, Emit& emit, Front front, Back back, Both both);

    std::bitset<NumBits> dirty_state;
    u64 viewport_serial = 0;
    u64 change_serial = 0;
    Viewports viewports;
    Scissors scissors;
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op{};
    bool depth_bounds_test_enabled = false;
    float depth_bounds_min = 0.0f;
    float depth_bounds_max = 0.0f;
    bool depth_bias_enabled = false;
    float depth_bias_constant = 0.0f;
    float depth_bias_clamp = 0.0f;
    float depth_bias_slope = 0.0f;
    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops;
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back_ops;
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face{};
    std::array<float, 4> blend_constants{};
    ColorWriteMasks color_write_masks{};
    float line_width = 0.0f;
    bool feedback_loop_enabled = false;
    VertexInputBindings vertex_bindings;
    VertexInputAttributes vertex_attributes;
};

template <typename Emit, typename Front, typename Back, typename Both>
void DynamicState::CommitStencilPair(Bit front_bit, Bit back_bit, bool equal, Emit& emit, Front front, Back back,
                                     Both both) {
    const bool front_dirty = TakeDirty(front_bit);
    const bool back_dirty = TakeDirty(back_bit);
    if (front_dirty && back_dirty && equal) {
        emit(both);
        return;
    }
    if (front_dirty) {
        emit(front);
    }
    if (back_dirty) {
        emit(back);
    }
}

template <typename Emit>
void DynamicState::CommitWith(bool depth_bounds_supported, bool color_write_mask_supported,
                              bool feedback_loop_supported, Emit&& emit) {
    if (TakeDirty(DirtyViewports)) {
        emit([value = viewports](vk::CommandBuffer cmdbuf) {
            cmdbuf.setViewportWithCount(static_cast<u32>(value.size()), value.data());
        });
    }
    if (TakeDirty(DirtyScissors)) {
        emit([value = scissors](vk::CommandBuffer cmdbuf) {
            cmdbuf.setScissorWithCount(static_cast<u32>(value.size()), value.data());
        });
    }
    if (TakeDirty(DirtyDepthTestEnabled)) {
        emit([value = depth_test_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthTestEnable(value); });
    }
    if (TakeDirty(DirtyDepthWriteEnabled)) {
        emit([value = depth_write_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthWriteEnable(value); });
    }
    // The compare op waits for the depth test: a disabled test needs none.
    if (depth_test_enabled && TakeDirty(DirtyDepthCompareOp)) {
        emit([value = depth_compare_op](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthCompareOp(value); });
    }
    if (TakeDirty(DirtyDepthBoundsTestEnabled)) {
        if (depth_bounds_supported) {
            emit([value = depth_bounds_test_enabled](vk::CommandBuffer cmdbuf) {
                cmdbuf.setDepthBoundsTestEnable(value);
            });
        } else if (depth_bounds_test_enabled) {
            dirty_state.reset(DirtyDepthBounds);
        }
    }
    if (depth_bounds_test_enabled && TakeDirty(DirtyDepthBounds) && depth_bounds_supported) {
        emit([min = depth_bounds_min, max = depth_bounds_max](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBounds(min, max);
        });
    }
    if (TakeDirty(DirtyDepthBiasEnabled)) {
        emit([value = depth_bias_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBiasEnable(value); });
    }
    if (depth_bias_enabled && TakeDirty(DirtyDepthBias)) {
        emit([constant = depth_bias_constant, clamp = depth_bias_clamp,
              slope = depth_bias_slope](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBias(constant, clamp, slope); });
    }
    if (TakeDirty(DirtyStencilTestEnabled)) {
        emit([value = stencil_test_enabled](vk::CommandBuffer cmdbuf) { cmdbuf.setStencilTestEnable(value); });
    }
    if (stencil_test_enabled) {
        const auto ops = [](vk::StencilFaceFlags faces, StencilOps value) {
            return [faces, value](vk::CommandBuffer cmdbuf) {
                cmdbuf.setStencilOp(faces, value.fail_op, value.pass_op, value.depth_fail_op, value.compare_op);
            };
        };
        CommitStencilPair(DirtyStencilFrontOps, DirtyStencilBackOps, stencil_front_ops == stencil_back_ops, emit,
                          ops(vk::StencilFaceFlagBits::eFront, stencil_front_ops),
                          ops(vk::StencilFaceFlagBits::eBack, stencil_back_ops),
                          ops(vk::StencilFaceFlagBits::eFrontAndBack, stencil_front_ops));
        enum class Word { Reference, WriteMask, CompareMask };
        const auto word = [](Word kind, vk::StencilFaceFlags faces, u32 value) {
            return [kind, faces, value](vk::CommandBuffer cmdbuf) {
                switch (kind) {
                case Word::Reference:
                    cmdbuf.setStencilReference(faces, value);
                    break;
                case Word::WriteMask:
                    cmdbuf.setStencilWriteMask(faces, value);
                    break;
                case Word::CompareMask:
                    cmdbuf.setStencilCompareMask(faces, value);
                    break;
                }
            };
        };
        const auto pair = [&](Bit front_bit, Bit back_bit, Word kind, u32 front, u32 back) {
            CommitStencilPair(front_bit, back_bit, front == back, emit,
                              word(kind, vk::StencilFaceFlagBits::eFront, front),
                              word(kind, vk::StencilFaceFlagBits::eBack, back),
                              word(kind, vk::StencilFaceFlagBits::eFrontAndBack, front));
        };
        pair(DirtyStencilFrontReference, DirtyStencilBackReference, Word::Reference, stencil_front_reference,
             stencil_back_reference);
        pair(DirtyStencilFrontWriteMask, DirtyStencilBackWriteMask, Word::WriteMask, stencil_front_write_mask,
             stencil_back_write_mask);
        pair(DirtyStencilFrontCompareMask, DirtyStencilBackCompareMask, Word::CompareMask, stencil_front_compare_mask,
             stencil_back_compare_mask);
    }
    if (TakeDirty(DirtyPrimitiveRestartEnable)) {
        emit([value = primitive_restart_enable](vk::CommandBuffer cmdbuf) { cmdbuf.setPrimitiveRestartEnable(value); });
    }
    if (TakeDirty(DirtyRasterizerDiscardEnable)) {
        emit([value = rasterizer_discard_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setRasterizerDiscardEnable(value);
        });
    }
    if (TakeDirty(DirtyCullMode)) {
        emit([value = cull_mode](vk::CommandBuffer cmdbuf) { cmdbuf.setCullMode(value); });
    }
    if (TakeDirty(DirtyFrontFace)) {
        emit([value = front_face](vk::CommandBuffer cmdbuf) { cmdbuf.setFrontFace(value); });
    }
    if (TakeDirty(DirtyBlendConstants)) {
        emit([value = blend_constants](vk::CommandBuffer cmdbuf) { cmdbuf.setBlendConstants(value.data()); });
    }
    if (TakeDirty(DirtyColorWriteMasks) && color_write_mask_supported) {
        emit([value = color_write_masks](vk::CommandBuffer cmdbuf) {
            cmdbuf.setColorWriteMaskEXT(0, static_cast<u32>(value.size()), value.data());
        });
    }
    if (TakeDirty(DirtyLineWidth)) {
        emit([value = line_width](vk::CommandBuffer cmdbuf) { cmdbuf.setLineWidth(value); });
    }
    if (feedback_loop_supported && TakeDirty(DirtyFeedbackLoopEnabled)) {
        emit([value = feedback_loop_enabled](vk::CommandBuffer cmdbuf) {
            Compat::cmd_set_attachment_feedback_loop_enable(
                cmdbuf, static_cast<VkImageAspectFlags>(value ? VK_IMAGE_ASPECT_COLOR_BIT : 0));
        });
    }
}

} // namespace Vulkan
