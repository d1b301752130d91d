/*
 * Tears down a frame's in-between pictures from a given index upward and leaves the lower ones
 * usable.
 */
#include "video_core/renderer_vulkan/vk_frame.h"

#include <algorithm>

namespace Vulkan {

void DestroyGenerated(vk::Device device, VmaAllocator allocator, Frame& frame, u32 from) {
    for (u32 i = from; i < frame.generated.size(); ++i) {
        Frame::Generated& entry = frame.generated[i];
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
        if (entry.image) {
            vmaDestroyImage(allocator, static_cast<VkImage>(entry.image), entry.allocation);
        }
        entry = {};
    }
    // Takes the smaller value: a count of 1 with `from` 2 stays 1.
    frame.generated_count = std::min(frame.generated_count, from);
}

} // namespace Vulkan
