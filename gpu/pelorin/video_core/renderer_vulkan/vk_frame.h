// One presentation frame: the picture that travels from frame preparation through the flip queue
// to the present step, with the in-between pictures frame generation made for it. Plain data:
// copying a frame copies handles; the presenter's pool owns what they name.
#pragma once

#include <array>

#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct Frame {
    /// An in-between picture: all null, or an image with its memory and view.
    struct Generated {
        VmaAllocation allocation{};
        vk::Image image{};
        vk::ImageView view{};
    };

    u32 width{};
    u32 height{};
    VmaAllocation allocation{};
    vk::Image image{};
    vk::ImageView image_view{};
    vk::Fence present_done{};      // signalled when the last presentation reading this frame ended
    vk::Semaphore ready_semaphore{}; // timeline of the writing scheduler; borrowed
    u64 ready_tick{};
    vk::Format format{}; // of the image: the swapchain's channel order where the present step may copy it
    bool is_hdr{};
    u8 id{};
    std::array<Generated, 3> generated{};
    u32 generated_count{};
};

/// Destroys the generated images at `from` and above (views first, then images with their
/// memory) and limits `generated_count` to `from`. Entries that were never created cost no Vulkan
/// call. The caller makes sure the GPU no longer uses them; any thread that owns the frame.
void DestroyGenerated(vk::Device device, VmaAllocator allocator, Frame& frame, u32 from);

} // namespace Vulkan
