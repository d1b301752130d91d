/*
 * Hands out image views from a fixed array searched slot by slot, so a hit makes no Vulkan call.
 * Hits and misses both stamp their slot from one rising counter, and that stamp alone decides
 * which slot the next miss replaces. Instance and scheduler are held by reference and must outlive
 * the cache, whose destructor may still use both.
 */
#include "video_core/renderer_vulkan/vk_upscaler_views.h"

#include <algorithm>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

ImageViewCache::ImageViewCache(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {}

ImageViewCache::~ImageViewCache() {
    if (std::ranges::none_of(entries, [](const Entry& entry) { return bool(entry.view); })) {
        return;
    }
    scheduler.Finish();
    const vk::Device device = instance.GetDevice();
    for (Entry& entry : entries) {
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
    }
}

bool ImageViewCache::Holds(vk::ImageView view) const {
    // Empty slots hold a null view, so a null argument has to be ruled out before the search.
    return view && std::ranges::find(entries, view, &Entry::view) != entries.end();
}

vk::ImageView ImageViewCache::Get(const VideoCore::Image& image, vk::Format format, vk::ImageAspectFlags aspect) {
    const vk::Image handle = image.GetImage();
    for (Entry& entry : entries) {
        // Vulkan may give a new image the handle value of a destroyed one; comparing the uid keeps
        // a stale view from matching.
        if (entry.view && entry.image == handle && entry.uid == image.image_uid && entry.format == format &&
            entry.aspect == aspect) {
            entry.last_use = ++uses;
            return entry.view;
        }
    }
    // The first slot with the smallest last use; empty slots have 0.
    Entry& slot = *std::ranges::min_element(entries, {}, &Entry::last_use);
    const vk::Device device = instance.GetDevice();
    if (slot.view) {
        // Work recorded in this tick may still read the old view.
        scheduler.DeferOperation([device, view = slot.view, count = destroyed] {
            // The lambda shares ownership of the counter, so it can run after this cache is gone.
            device.destroyImageView(view);
            count->fetch_add(1, std::memory_order_relaxed);
        });
    }
    const vk::ImageViewUsageCreateInfo usage{.usage = image.usage_flags & ~vk::ImageUsageFlagBits::eStorage};
    const bool storage_format = static_cast<bool>(
        instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures &
        vk::FormatFeatureFlagBits::eStorageImage);
    const bool srgb = format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eB8G8R8A8Srgb ||
                      format == vk::Format::eA8B8G8R8SrgbPack32;
    // Without the usage structure a view inherits the image's whole usage. For a storage image
    // viewed as eR8G8B8A8Srgb, `srgb` is true and eStorage is masked out, whatever the device
    // reports for the format.
    const bool restrict = (image.usage_flags & vk::ImageUsageFlagBits::eStorage) && (srgb || !storage_format);
    const vk::ImageView view = Check<"upscaler view">(device.createImageView({
        .pNext = restrict ? &usage : nullptr,
        .image = handle,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    }));
    ++created;
    slot = {.image = handle, .uid = image.image_uid, .format = format, .aspect = aspect, .view = view,
            .last_use = ++uses};
    return view;
}

} // namespace Vulkan
