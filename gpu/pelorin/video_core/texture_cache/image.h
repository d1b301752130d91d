// Host images of the texture cache: the owning wrapper of one Vulkan image, and the cached guest
// surface with its backings and the tracked layout and access of every subresource, from which its
// image barriers are made.
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include "common/small_vector.h"
#include "common/types.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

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

/// State of an image: whether guest memory or the image holds the newer contents.
enum class ImageFlagBits : u32 {
    Empty = 0,
    MaybeCpuDirty = 1 << 0,
    CpuDirty = 1 << 1,
    GpuDirty = 1 << 2,
    Dirty = MaybeCpuDirty | CpuDirty | GpuDirty, // guest memory may be newer than the image
    GpuModified = 1 << 3,                         // the image is newer than guest memory
    MaybeGpuDirty = 1 << 4,
    Registered = 1 << 6,
};
constexpr ImageFlagBits operator|(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) | static_cast<u32>(b));
}
constexpr ImageFlagBits operator&(ImageFlagBits a, ImageFlagBits b) {
    return static_cast<ImageFlagBits>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ImageFlagBits operator~(ImageFlagBits a) {
    return static_cast<ImageFlagBits>(~static_cast<u32>(a));
}
constexpr ImageFlagBits& operator|=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a | b;
}
constexpr ImageFlagBits& operator&=(ImageFlagBits& a, ImageFlagBits b) {
    return a = a & b;
}
constexpr bool True(ImageFlagBits flags) {
    return flags != ImageFlagBits::Empty;
}

struct SubresourceBase {
    u16 level = 0;
    u16 layer = 0;
};

/// Mips [base.level, base.level + extent.levels) of layers [base.layer, base.layer + extent.layers).
struct SubresourceRange {
    SubresourceBase base;
    SubresourceExtent extent;
};

/// Pending image barriers; 32 fit without a heap allocation.
using Barriers = SmallVector<vk::ImageMemoryBarrier2, 32>;

/// One cached guest surface. Made and used on the thread that records into the draw scheduler;
/// `GetBarriers` changes the tracked state, so image barriers come from one thread at a time (the
/// transfer runtime's hook keeps the texture-binding thread out).
class Image {
public:
    /// Layout, access and stage the image was last left in.
    struct State {
        vk::PipelineStageFlags2 pl_stage{};
        vk::AccessFlags2 access_mask{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
    };

    /// One Vulkan image holding the contents, with a given sample count.
    struct BackingImage {
        UniqueImage image;
        State state{};
        /// One per level and layer at layer + level * layers; empty while all share `state`.
        std::vector<State> subresource_states;
        u32 num_samples = 1;
    };

    /// Creates the image for `info` (an undefined format leaves it without backing). A host that
    /// cannot allocate it sets `allocation_failed`.
    Image(const Vulkan::Instance& instance, Vulkan::Runtime& runtime, const ImageInfo& info);
    ~Image();

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Appends the barriers that take the current backing (whole, or the mips and layers of
    /// `subres_range`) to the given layout, access and stage, and records that state. A
    /// subresource already in `dst_layout` with exactly `dst_mask`, which holds no write, needs
    /// none.
    void GetBarriers(Barriers& barriers, vk::ImageLayout dst_layout, vk::AccessFlags2 dst_mask,
                     vk::PipelineStageFlags2 dst_stage, std::optional<SubresourceRange> subres_range);

    /// The Vulkan image of the current backing.
    vk::Image GetImage() const {
        return backing != nullptr ? backing->image.image : vk::Image{};
    }
    /// Memory of every backing.
    u64 SizeBytes() const;

    ImageFlagBits flags = ImageFlagBits::Dirty;
    bool scene_proxy = false;
    bool allocation_failed = false;
    BackingImage* backing = nullptr;
    u64 image_uid = 0;
    ImageInfo info;
    Vulkan::Runtime* runtime = nullptr;
    vk::ImageAspectFlags aspect_mask = vk::ImageAspectFlagBits::eColor;
    vk::SampleCountFlags supported_samples = vk::SampleCountFlagBits::e1;
    vk::ImageUsageFlags usage_flags{};
    std::deque<BackingImage> backing_images; // appending keeps every entry in place
    u64* memory_usage_counter = nullptr;
};

/// The Vulkan type of a guest image type: one-dimensional surfaces are made two-dimensional.
vk::ImageType ConvertImageType(AmdGpu::ImageType type);

} // namespace VideoCore
