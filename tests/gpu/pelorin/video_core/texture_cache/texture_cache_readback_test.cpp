// The texture cache under KQ_READBACK_LINEAR=1 (set by the test command): linear images the GPU
// writes are queued for write-back at the next submission; multisampled targets are not.
#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace texture_cache_readback_test {

using namespace TextureCacheTest;

// Two targets go through the same cache in turn: a single-sampled linear image must enter the
// queue and be written back, and a linear image with four samples must leave the queue empty.
TEST_F(GuestTextureTest, OnlyDownloadableTargetsAreQueuedForWriteBack) {
    const VAddr base = MapGuest(0x2000000, 0x100000, 0x3C3C);
    const ImageInfo info = LinearSurface(64, 64, 1, base);
    TextureCache::ImageDesc desc{.info = info, .type = TextureCache::BindingType::Storage};
    desc.view_info.format = info.pixel_format;
    const ImageId id = cache->FindImage(desc);
    cache->FindTexture(id, desc);
    world->Settle();
    EXPECT_EQ(cache->NumQueuedDownloads(), 1u);
    const u32 word = *reinterpret_cast<const u32*>(base + 64);
    const u32 zero = 0;
    // Clearing the word in the backing first means the comparison below can succeed only if
    // ProcessDownloadImages copies the image back.
    Core::MemoryManager::Instance()->TryWriteBacking(base + 64, &zero, 4);
    cache->ProcessDownloadImages();
    EXPECT_EQ(*reinterpret_cast<const u32*>(base + 64), word) << "written back";
    EXPECT_EQ(cache->NumQueuedDownloads(), 0u);

    // The surface is built with 4 samples and then relabelled linear, so that its sample count,
    // not its tiling, is what keeps it out of the queue.
    ImageInfo ms = GcnReference::MakeSurface({AmdGpu::TileMode::Thin2DThin, 32, 64, 64, 1, 1, 1, 4});
    ms.pixel_format = vk::Format::eR8G8B8A8Unorm;
    ms.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    ms.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    ms.props.is_tiled = 0;
    // Has to follow the changes of tiling above, since the sizes set for the tiled layout no
    // longer apply.
    ms.UpdateSize();
    ms.guest_address = base + 0x80000;
    TextureCache::ImageDesc target{.info = ms, .type = TextureCache::BindingType::RenderTarget};
    target.view_info.format = ms.pixel_format;
    const ImageId ms_id = cache->FindImage(target);
    cache->FindRenderTarget(ms_id, target);
    EXPECT_EQ(cache->NumQueuedDownloads(), 0u) << "a multisampled target cannot be downloaded";
    cache->ProcessDownloadImages();
}

} // namespace texture_cache_readback_test
