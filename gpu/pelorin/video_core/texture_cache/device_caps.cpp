/*
 * Queries the instance afresh on each call, then lets one process-wide filter function edit the
 * result before it is returned by value.
 */
#include "video_core/texture_cache/device_caps.h"

#include <atomic>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

namespace {
std::atomic<DeviceCapsFilter> caps_filter{nullptr};
}

DeviceCaps GetDeviceCaps(const Vulkan::Instance& instance) {
    DeviceCaps caps{
        .view_2d_of_3d = instance.Is2dViewOf3dSupported(),
        .block_texel_view = instance.IsBlockTexelViewSupported(),
        .feedback_loop = instance.IsAttachmentFeedbackLoopLayoutSupported(),
        .ms_storage = instance.IsMultisampleStorageImageSupported(),
        .view_min_lod = instance.IsImageViewMinLodSupported(),
        .custom_border_color = instance.IsCustomBorderColorSupported(),
        .anisotropy = instance.IsAnisotropicFilteringSupported(),
        .maintenance_8 = instance.IsMaintenance8Supported(),
        .max_anisotropy = instance.MaxSamplerAnisotropy(),
        .max_lod_bias = instance.MaxSamplerLodBias(),
    };
    // The pointer is loaded once, so the one tested is the one called even if another thread
    // replaces it. Acquire pairs with the release in SetDeviceCapsFilter, making data written
    // before the filter was set visible to it.
    if (const DeviceCapsFilter filter = caps_filter.load(std::memory_order_acquire)) {
        filter(caps);
    }
    return caps;
}

void SetDeviceCapsFilter(DeviceCapsFilter filter) {
    caps_filter.store(filter, std::memory_order_release);
}

} // namespace VideoCore
