// What the buffer cache asks of the texture cache, answered by the real cache once it exists. The
// buffer cache is built first and holds this link; the texture cache, built on the buffer cache,
// is attached to it afterwards.
#pragma once

#include "video_core/buffer_cache/texture_cache_link.h"

namespace VideoCore {

class TextureCache;

/// Calls come from the recording thread (see TextureCacheLink). Until a cache is attached it
/// answers like the stand-in: no image, no metadata, no effect.
class BufferCacheLink final : public TextureCacheLink {
public:
    void Attach(TextureCache* cache_) {
        cache = cache_;
    }

    void MarkAsMaybeGpuDirty(VAddr address, u64 size) override;
    std::optional<SurfaceMeta> FindSurfaceMeta(VAddr address) override;
    u64 RegistryGeneration() const override;
    /// Never an image in the alternate (Neo) tiling, which cannot be tiled back.
    Image* FindImageFromRange(VAddr address, u64 size, bool exact) override;
    void TouchImage(Image& image) override;
    void TileImage(Image& image, std::span<const vk::BufferImageCopy> copies, const Buffer& buffer,
                   u64 offset) override;
    bool TileWholeImage(u32 slot, u64 uid, const Buffer& buffer, u64 offset) override;
    void NoteDeferredImageWrites() override;

private:
    TextureCache* cache = nullptr;
};

} // namespace VideoCore
