// A guest write to a page the caches watch faults on the writing thread into the rasterizer, which
// dirties what the page holds and unprotects the write-fault window around it (KQ_FAULT_WINDOW,
// read once: each test runs in its own process).
#pragma once

#include <gtest/gtest.h>

#include "guest_thread.h"
#include "rasterizer_fixture.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

namespace RasterizerFaultTest {

using namespace RasterizerTest;

class FaultWindowFixture : public RasterizerFixture {
protected:
    /// A write to a watched image page, with `window` the write-fault window the process has.
    void CheckGuestWrite(u64 window) {
        using VideoCore::ImageFlagBits;
        using VideoCore::ImageId;
        using VideoCore::TextureCache;
        constexpr u64 size = MiB;
        const VAddr base = MapGuest(0, size, 0x6B6B);
        auto& r = Build();
        const VAddr image_at = base + 0x10000;
        ImageId id{};
        OnGpuThread([&] {
            r.GetBufferCache().ObtainBuffer(base, size, VideoCore::ObtainBufferFlags::IgnoreStreamBuffer);
            const VideoCore::ImageInfo info = LinearSurface(image_at);
            TextureCache::ImageDesc desc{.info = info, .type = TextureCache::BindingType::Texture};
            desc.view_info.format = info.pixel_format;
            id = r.GetTextureCache().FindImage(desc);
            r.GetTextureCache().FindTexture(id, desc);
            r.Finish();
        });
        const VideoCore::Image& image = r.GetTextureCache().GetImage(id);
        ASSERT_FALSE(True(image.flags & ImageFlagBits::Dirty));
        ASSERT_EQ(Perms(image_at), "r--s");
        ASSERT_EQ(Perms(base), "r--s");

        KqTest::OnGuestThread([&] { *reinterpret_cast<volatile u32*>(image_at + 16) = 0xF00D; });
        EXPECT_EQ(*reinterpret_cast<const u32*>(image_at + 16), 0xF00Du);
        EXPECT_TRUE(True(image.flags & ImageFlagBits::Dirty)) << "the image learnt of the write";
        EXPECT_EQ(Perms(image_at), "rw-s");
        // The window is aligned to its size; the page past it stays watched.
        const VAddr start = image_at & ~(window - 1);
        EXPECT_EQ(Perms(start), "rw-s");
        EXPECT_EQ(Perms(start + window - 4096), "rw-s");
        EXPECT_EQ(Perms(start + window), "r--s");
        if (window == 4096) {
            EXPECT_EQ(Perms(image_at + 4096), "r--s") << "no window: the next page of the image still faults";
        }
    }
};

} // namespace RasterizerFaultTest
