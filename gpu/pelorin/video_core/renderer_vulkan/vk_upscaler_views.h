// The upscaler's image views of texture-cache images: a 2D view of level 0 and layer 0 in a given
// format and aspect, kept in one of six slots (the scene colour, its depth and the velocity target
// are the few images a frame reads). A miss takes the least recently used slot; its old view is
// destroyed by an operation deferred on the scheduler, after the GPU work that may still use it.
//
// Threads: the upscaler's recording thread. The deferred destruction runs where the scheduler runs
// its deferred operations and touches only the device and an atomic count.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class Image;
}

namespace Vulkan {

class Instance;
class Scheduler;

class ImageViewCache {
public:
    ImageViewCache(const Instance& instance, Scheduler& scheduler);
    /// Waits for the GPU when a view is held, then destroys the views.
    ~ImageViewCache();
    ImageViewCache(const ImageViewCache&) = delete;
    ImageViewCache& operator=(const ImageViewCache&) = delete;

    /// The view of `image` in `format` and `aspect`. A view in a format that cannot be stored to (an
    /// sRGB one, or one without storage support) leaves out the image's storage usage.
    vk::ImageView Get(const VideoCore::Image& image, vk::Format format, vk::ImageAspectFlags aspect);
    /// `view` is held in one of the slots.
    bool Holds(vk::ImageView view) const;
    /// Views made, and evicted views destroyed so far (for tests and benchmarks).
    u32 Created() const {
        return created;
    }
    u32 Destroyed() const {
        return destroyed->load(std::memory_order_relaxed);
    }

private:
    struct Entry {
        vk::Image image{};
        u64 uid = 0;
        vk::Format format{};
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 last_use = 0;
    };

    const Instance& instance;
    Scheduler& scheduler;
    std::array<Entry, 6> entries{};
    u64 uses = 0;
    u32 created = 0;
    std::shared_ptr<std::atomic<u32>> destroyed = std::make_shared<std::atomic<u32>>(0);
};

} // namespace Vulkan
