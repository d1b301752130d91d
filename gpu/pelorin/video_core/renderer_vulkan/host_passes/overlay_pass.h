// The overlay's drawing: Dear ImGui's draw data recorded with dynamic rendering straight into the
// presented image, over what is already there. One pipeline per target format: the SDR surface
// format and A2B10G10R10 for HDR10 output, where the overlay's colours are converted as the post
// pass converts SDR pictures. Nothing is submitted here: the font atlas upload is recorded into
// the first command buffer that draws, and each user texture of the overlay (trophy icons,
// `KqOverlay::FindUserTexture`) into the first command buffer that draws it; both are bound per
// draw command by Dear ImGui's texture id.
//
// Threads: `KqOverlay::Init` on the presenter's start-up thread; `KqOverlay::Render` on the
// present thread only. Both run under the overlay's `imgui_mutex`; the pass itself has no lock.
#pragma once

#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "kqvma/kqvma.h"

struct ImDrawData;

namespace Vulkan {
class Instance;
}

namespace Vulkan::HostPasses {

class OverlayPass {
public:
    /// The HDR10 target format that gets the second pipeline.
    static constexpr vk::Format kHdr10Format = vk::Format::eA2B10G10R10UnormPack32;

    OverlayPass() = default;
    ~OverlayPass();
    OverlayPass(const OverlayPass&) = delete;
    OverlayPass& operator=(const OverlayPass&) = delete;

    /// Builds both pipelines and the font image from Dear ImGui's built atlas (the current
    /// context's). `frames` vertex and index buffer pairs are used in turn, one per recorded
    /// frame, so a pair is rewritten only after `frames` later frames. False on any failure.
    bool Create(const Instance& instance, vk::Format sdr_format, u32 frames);

    /// Records `data` into `cmd` on `view` (an image of `format`, either format of `Create`, in
    /// COLOR_ATTACHMENT_OPTIMAL and left so) over `extent`. Nothing is recorded for a format
    /// without a pipeline.
    void Record(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent, vk::Format format,
                ImDrawData* data);

    float paper_white = 200.0f; // cd/m2 that the overlay's white becomes in HDR10

    /// User textures uploaded so far (each one once).
    u32 UserUploads() const { return user_uploads; }

private:
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        void* data = nullptr;
        std::size_t size = 0;
    };
    struct UserImage {
        VkImage image = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        vk::UniqueImageView view;
        HostBuffer staging;   // released once the frames that may still read it have gone by
        u64 staging_free_at = 0; // the Record count from which the staging buffer is unused
    };
    /// The view of a draw command's texture, recording the upload of a user texture seen for the
    /// first time; null for an id the overlay does not know (the draw is skipped).
    vk::ImageView TextureView(vk::CommandBuffer cmd, u64 texture_id);
    bool CreateSampledImage(u32 width, u32 height, VkImage& image, VmaAllocation& allocation,
                            vk::UniqueImageView& view);
    void RecordUpload(vk::CommandBuffer cmd, VkBuffer staging, VkImage image, u32 width, u32 height);
    bool Reserve(HostBuffer& buffer, std::size_t size, VkBufferUsageFlags usage);
    void Release(HostBuffer& buffer);
    vk::UniquePipeline MakePipeline(vk::ShaderModule vertex, vk::ShaderModule fragment, vk::Format format);
    void RecordFontUpload(vk::CommandBuffer cmd);

    vk::Device device;
    VmaAllocator allocator = nullptr;
    vk::Format sdr_format{};
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline sdr_pipeline;
    vk::UniquePipeline hdr_pipeline;
    vk::UniqueSampler sampler;
    VkImage font_image = VK_NULL_HANDLE;
    VmaAllocation font_allocation = nullptr;
    vk::UniqueImageView font_view;
    HostBuffer font_staging;
    bool font_uploaded = false;
    u32 font_width = 0, font_height = 0;
    std::vector<HostBuffer> vertices, indices;
    std::size_t next = 0;
    std::unordered_map<u64, UserImage> user_images;
    u32 user_uploads = 0;
    u64 records = 0;
    std::vector<vk::ImageView> draw_views; // per draw command of the frame being recorded
};

} // namespace Vulkan::HostPasses

namespace KqOverlay {

/// Creates the overlay for swapchain images of `format`, with `image_count` frames of buffers.
/// Prints "Overlay: ImGui Vulkan backend init failed" when the drawing side cannot be made.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count);

/// Records the overlay into `cmd` on `view` (`format`, COLOR_ATTACHMENT_OPTIMAL, left so) when
/// anything is shown; records nothing otherwise. Present thread.
void Render(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent, vk::Format format);

/// Releases the drawing side's Vulkan objects before the device is destroyed; the overlay keeps
/// its state and input handling but records nothing any more. Present thread, device idle.
void ReleaseRenderer();

/// User textures the renderer has uploaded since `Init` (0 without a renderer). Any thread.
u32 UserTextureUploads();

} // namespace KqOverlay
