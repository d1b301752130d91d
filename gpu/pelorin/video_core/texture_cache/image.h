// Host images of the texture cache.
#pragma once

#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

/// An owning Vulkan image with its memory, preferring device memory. Movable, not copyable. One
/// thread at a time; the owner makes sure the GPU is done with the image before it goes.
class UniqueImage {
public:
    UniqueImage() = default;
    UniqueImage(vk::Device device, VmaAllocator allocator);
    ~UniqueImage();

    UniqueImage(const UniqueImage&) = delete;
    UniqueImage& operator=(const UniqueImage&) = delete;
    UniqueImage(UniqueImage&& other) noexcept;
    UniqueImage& operator=(UniqueImage&& other) noexcept;

    /// Creates the image (any previous one is released first): within the video-memory budget,
    /// then once past it when device memory ran out. Any failure stops the process.
    void Create(const vk::ImageCreateInfo& image_ci);
    /// The same, but false when device memory is exhausted even past the budget.
    bool TryCreate(const vk::ImageCreateInfo& image_ci);
    /// Releases image and memory at once (nothing when empty).
    void Destroy();

    explicit operator bool() const {
        return static_cast<bool>(image);
    }
    operator vk::Image() const {
        return image;
    }

    vk::Device device{};
    VmaAllocator allocator{};
    VmaAllocation allocation{};
    vk::Image image{};
    vk::ImageCreateInfo image_ci{};
    u64 size_bytes{};
};

} // namespace VideoCore
