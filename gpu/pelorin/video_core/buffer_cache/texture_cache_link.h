// What the buffer cache asks of the texture cache, and the stand-in that answers until the texture
// cache exists: no image, no surface metadata, no effect.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

class Buffer;
class Image;

/// Kinds of surface metadata the texture cache keeps beside its images.
enum class MetaType : u32 {
    CMask = 0,
    FMask = 1,
    HTile = 2,
};

/// The kind's name for messages; "Unknown" outside the enumeration.
constexpr std::string_view NameOf(MetaType type) {
    constexpr std::string_view names[] = {"CMask", "FMask", "HTile"};
    const auto index = static_cast<u32>(type);
    return index < std::size(names) ? names[index] : "Unknown";
}

/// A metadata surface whose owner image is still registered.
struct SurfaceMeta {
    MetaType type;
    u32 num_samples;
};

/// Every call comes from the thread that records GPU work while it holds the buffer cache; none
/// calls back into the buffer cache.
class TextureCacheLink {
public:
    virtual ~TextureCacheLink() = default;

    /// Images overlapping a range the GPU is about to write may now be older than guest memory.
    virtual void MarkAsMaybeGpuDirty(VAddr address, u64 size) = 0;
    /// The metadata surface at `address`, when there is one and its owner image is still valid
    /// (its slot in use, the same uid, registered).
    virtual std::optional<SurfaceMeta> FindSurfaceMeta(VAddr address) = 0;
    /// Changes whenever images are registered or removed.
    virtual u64 RegistryGeneration() const = 0;
    /// The image that exactly covers the range, or null.
    virtual Image* FindImageFromRange(VAddr address, u64 size, bool exact) = 0;
    /// The image is used in the current collection tick.
    virtual void TouchImage(Image& image) = 0;
    /// Records GPU work that writes the listed mips of `image`, in the guest's tiling, into
    /// `buffer` from `offset` on.
    virtual void TileImage(Image& image, std::span<const vk::BufferImageCopy> copies, const Buffer& buffer,
                           u64 offset) = 0;
    /// Records GPU work that writes every level of the image `slot` with unique id `uid`, in the
    /// guest's tiling, into `buffer` from `offset` on; false (nothing recorded) when that image is
    /// gone or cannot be tiled back.
    virtual bool TileWholeImage(u32 slot, u64 uid, const Buffer& buffer, u64 offset) = 0;
    /// Notes the GPU writes of storage images bound on the texture bind helper's thread, which
    /// cannot call the buffer cache itself (NoteImageWrite, on this thread).
    virtual void NoteDeferredImageWrites() = 0;
};

/// The least texture cache: it holds nothing, so no image and no metadata is ever found.
class TextureCacheStandIn final : public TextureCacheLink {
public:
    void MarkAsMaybeGpuDirty(VAddr, u64) override {}
    std::optional<SurfaceMeta> FindSurfaceMeta(VAddr) override {
        return std::nullopt;
    }
    u64 RegistryGeneration() const override {
        return 0;
    }
    Image* FindImageFromRange(VAddr, u64, bool) override {
        return nullptr;
    }
    void TouchImage(Image&) override {}
    void TileImage(Image&, std::span<const vk::BufferImageCopy>, const Buffer&, u64) override {}
    bool TileWholeImage(u32, u64, const Buffer&, u64) override {
        return false;
    }
    void NoteDeferredImageWrites() override {}
};

} // namespace VideoCore
