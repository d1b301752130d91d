/*
 * Translates a RenderState into the Vulkan structures that begin a dynamic-rendering pass. The
 * constructor fills the colour, depth and stencil records, and Repoint then links `info` to them.
 * Those links are addresses inside the object itself, so a copy's `info` refers to its source's
 * records until Repoint runs on the copy.
 */
#include "video_core/renderer_vulkan/vk_render_state.h"

#include <bit>

namespace Vulkan {

RenderingDescription::RenderingDescription(const RenderState& state) {
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        const RenderAttachment& attachment = state.color_attachments[i];
        vk::ClearValue clear{};
        // The four words go in as raw bits; the attachment's format decides whether they are read
        // as floats or integers.
        clear.color.uint32 = attachment.clear_value;
        colors[i] = vk::RenderingAttachmentInfo{
            .imageView = attachment.image_view,
            .imageLayout = attachment.image_layout,
            .loadOp = attachment.is_clear != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = clear,
        };
    }
    const RenderAttachment& ds = state.depth_stencil_attachment;
    has_depth = ds.has_depth;
    has_stencil = ds.has_stencil;
    // Depth and stencil share one view and layout but need separate records, since a pass may
    // clear one and load the other. Clear word 0x3F800000 becomes depth 1.0.
    depth = vk::RenderingAttachmentInfo{
        .imageView = ds.image_view,
        .imageLayout = ds.image_layout,
        .loadOp = ds.depth_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.depthStencil = {.depth = std::bit_cast<float>(ds.clear_value[0]), .stencil = 0}},
    };
    stencil = vk::RenderingAttachmentInfo{
        .imageView = ds.image_view,
        .imageLayout = ds.image_layout,
        .loadOp = ds.stencil_clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.depthStencil = {.depth = 0.0f, .stencil = ds.clear_value[1]}},
    };
    info = vk::RenderingInfo{
        .renderArea = {.offset = {0, 0}, .extent = {state.width, state.height}},
        .layerCount = state.num_layers,
        .viewMask = 0,
        .colorAttachmentCount = state.num_color_attachments,
    };
    Repoint();
}

void RenderingDescription::Repoint() {
    info.pColorAttachments = colors.data();
    // Null tells Vulkan the pass has no such attachment, whatever the record holds.
    info.pDepthAttachment = has_depth ? &depth : nullptr;
    info.pStencilAttachment = has_stencil ? &stencil : nullptr;
}

} // namespace Vulkan
