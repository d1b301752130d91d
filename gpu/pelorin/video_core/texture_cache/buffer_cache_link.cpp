/*
 * Forwards calls to the attached texture cache and gives a neutral answer while the pointer is
 * null. On the way it adapts the results: an image id becomes a pointer, and a metadata record is
 * reduced to its type and sample count.
 */
#include "video_core/texture_cache/buffer_cache_link.h"

#include "common/small_vector.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

void BufferCacheLink::MarkAsMaybeGpuDirty(VAddr address, u64 size) {
    if (cache != nullptr) {
        cache->MarkAsMaybeGpuDirty(address, size);
    }
}

std::optional<SurfaceMeta> BufferCacheLink::FindSurfaceMeta(VAddr address) {
    if (cache == nullptr) {
        return std::nullopt;
    }
    const auto meta = cache->FindMeta(address);
    return meta ? std::optional{SurfaceMeta{meta->type, meta->num_samples}} : std::nullopt;
}

u64 BufferCacheLink::RegistryGeneration() const {
    return cache != nullptr ? cache->RegistryGeneration() : 0;
}

Image* BufferCacheLink::FindImageFromRange(VAddr address, u64 size, bool exact) {
    if (cache == nullptr) {
        return nullptr;
    }
    const ImageId id = cache->FindImageFromRange(address, size, exact);
    if (!id) {
        return nullptr;
    }
    Image& image = cache->GetImage(id);
    // Both flags must be set for the image to be withheld; one with alt_tile set but not is_tiled
    // is still returned.
    return image.info.alt_tile && image.info.props.is_tiled ? nullptr : &image;
}

void BufferCacheLink::TouchImage(Image& image) {
    if (cache != nullptr) {
        cache->TouchImage(image);
    }
}

void BufferCacheLink::TileImage(Image& image, std::span<const vk::BufferImageCopy> copies, const Buffer& buffer,
                                u64 offset) {
    if (cache == nullptr) {
        return;
    }
    // The tile manager gets a span over this local copy, so the caller's const regions cannot be
    // changed through it. The copy lives only until this call returns.
    SmallVector<vk::BufferImageCopy, 16> regions(copies.begin(), copies.end());
    cache->GetTileManager().TileImage(image, std::span{regions.data(), regions.size()}, &buffer, offset);
}

bool BufferCacheLink::TileWholeImage(u32 slot, u64 uid, const Buffer& buffer, u64 offset) {
    return cache != nullptr && cache->TileWholeImage(ImageId{slot}, uid, buffer, offset);
}

void BufferCacheLink::NoteDeferredImageWrites() {
    if (cache != nullptr) {
        cache->NoteDeferredGpuWrites();
    }
}

} // namespace VideoCore
