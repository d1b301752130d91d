// One dynamic-rendering pass as the scheduler compares it: two passes are the same only when their
// states are identical byte for byte, colour slots beyond the count included, so builders start
// from a zero-initialised state. Plain values; no thread of their own.
#pragma once

#include <array>
#include <cstring>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct RenderAttachment {
    vk::ImageView image_view;
    vk::ImageLayout image_layout;
    /// Raw clear value: a colour attachment's four channels; for the depth-stencil attachment word
    /// 0 is the depth's float bits and word 1 the stencil value.
    std::array<u32, 4> clear_value;
    union {
        u32 is_clear; // colour attachments: non-zero clears on load
        struct {      // the depth-stencil attachment
            bool has_depth;
            bool depth_clear;
            bool has_stencil;
            bool stencil_clear;
        };
    };
};
static_assert(sizeof(RenderAttachment) == 32, "compared as bytes: no padding");

struct RenderState {
    static constexpr u32 MaxColorAttachments = 8;

    std::array<RenderAttachment, MaxColorAttachments> color_attachments;
    RenderAttachment depth_stencil_attachment;
    u16 width;
    u16 height;
    u16 num_layers;
    u16 num_color_attachments;

    bool operator==(const RenderState& other) const {
        return std::memcmp(this, &other, sizeof(RenderState)) == 0;
    }
};
static_assert(sizeof(RenderState) == 296, "compared as bytes: no padding");
static_assert(std::is_trivially_copyable_v<RenderState>);

/// The vkCmdBeginRendering description of `state`, with its own attachment records. A copy that
/// moved (a deferred command) calls Repoint before use.
struct RenderingDescription {
    explicit RenderingDescription(const RenderState& state);

    /// Points `info` at this object's own attachment records.
    void Repoint();

    vk::RenderingInfo info;
    std::array<vk::RenderingAttachmentInfo, RenderState::MaxColorAttachments> colors;
    vk::RenderingAttachmentInfo depth;
    vk::RenderingAttachmentInfo stencil;
    bool has_depth;
    bool has_stencil;
};

} // namespace Vulkan
