// Views of cached images: the description by which a draw asks for part of an image (type, format,
// levels, layers, swizzle), built from a T#, a colour target or a depth target, and the Vulkan view
// made for one description on one backing of an image.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
}

namespace Shader {
struct ImageResource;
}

namespace VideoCore {

class Image;

/// The name of a guest image type, for logs and reports.
std::string_view NameOf(AmdGpu::ImageType type);

struct SubresourceBase {
    u16 level = 0;
    u16 layer = 0;
    bool operator==(const SubresourceBase&) const = default;
};

/// Mips [base.level, base.level + extent.levels) of layers [base.layer, base.layer + extent.layers).
struct SubresourceRange {
    SubresourceBase base;
    SubresourceExtent extent;
    bool operator==(const SubresourceRange& other) const {
        return base == other.base && extent.levels == other.extent.levels && extent.layers == other.extent.layers;
    }
};

constexpr AmdGpu::CompMapping kIdentityMapping{{{AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                                                 AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha}}};

/// What a shader or a pass sees of an image. A plain value, compared field by field; the
/// constructors are pure and callable from any thread.
struct ImageViewInfo {
    ImageViewInfo() = default;
    /// The view of a T# as `desc` uses it (sampled, or storage when written).
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) noexcept;
    /// The view of a colour target: its slices, one level.
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& col_buffer) noexcept;
    /// The view of a depth target: its slices, one level; storage when depth is written.
    ImageViewInfo(const AmdGpu::DepthBuffer& depth_buffer, AmdGpu::DepthView view, AmdGpu::DepthControl ctl) noexcept;

    /// Every field but the last is an integer or an enum and they lie end to end (checked after
    /// the struct), so their bytes are compared as three words.
    bool operator==(const ImageViewInfo& other) const {
        u64 a[3];
        u64 b[3];
        std::memcpy(a, this, sizeof(a));
        std::memcpy(b, &other, sizeof(b));
        return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0 && is_storage == other.is_storage;
    }

    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    AmdGpu::CompMapping mapping = kIdentityMapping;
    u32 min_lod = 0; // 1/256 units
    bool is_storage = false;
};
static_assert(offsetof(ImageViewInfo, format) == 4 && offsetof(ImageViewInfo, range) == 8 &&
                  sizeof(SubresourceRange) == 8 && offsetof(ImageViewInfo, mapping) == 16 &&
                  sizeof(AmdGpu::CompMapping) == 4 && offsetof(ImageViewInfo, min_lod) == 20 &&
                  offsetof(ImageViewInfo, is_storage) == 24,
              "ImageViewInfo's comparison reads its first 24 bytes as its fields");

/// The Vulkan view of one ImageViewInfo on the backing an image used when it was made. Made and
/// destroyed on the thread that owns the texture cache; the backing's Vulkan image must outlive it.
struct ImageView {
    /// Creates the view (a type the image cannot take is logged and replaced by the image's own).
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView();

    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    ImageViewInfo info;
    vk::UniqueImageView image_view;
};

// The texture cache keeps views in slot chunks of 32768.
static_assert(Common::SlotVector<ImageView>::CHUNK_SIZE / sizeof(ImageView) == 32768);

using ImageViewId = Common::SlotId;

/// The minimum LOD a view is created with: `min_lod` as levels, at most its last level.
float ViewMinLod(const ImageViewInfo& info);

vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
/// A view of `view_type` can be made on an image of `image_type`.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

} // namespace VideoCore
