// A guest write to a page the caches watch faults on the writing thread into the rasterizer, which
// dirties what the page holds and unprotects the write-fault window around it. Built once with
// KQ_FAULT_WINDOW unset (256 KiB) and once with KQ_FAULT_WINDOW=4 (no window).
#include <gtest/gtest.h>

#include "guest_thread.h"
#include "rasterizer_fixture.h"
#include "sanitizer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

#if !defined(KQ_TEST_FAULT_WINDOW) || !defined(KQ_TEST_SUITE)
#error "KQ_TEST_FAULT_WINDOW: the window the binary's KQ_FAULT_WINDOW gives, in bytes; KQ_TEST_SUITE: its suite"
#endif

#if KQ_UNDER_TSAN
// Under the thread sanitizer (where the fault handler's calls are checked for signal safety): the
// page manager holds one mutex per page of a range it protects, more than the sanitizer's
// deadlock detector can track at once (64).
extern "C" const char* __tsan_default_options() {
    return "detect_deadlocks=0";
}
#endif

namespace {

using namespace RasterizerTest;
using VideoCore::ImageFlagBits;
using VideoCore::ImageId;
using VideoCore::TextureCache;

// Each binary's own suite name: CTest keys the settings of a test by its name.
using KQ_TEST_SUITE = RasterizerFixture;

TEST_F(KQ_TEST_SUITE, AGuestWriteToAWatchedImagePageDirtiesItAndOpensTheWindow) {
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
    const VAddr window = image_at & ~(KQ_TEST_FAULT_WINDOW - 1);
    EXPECT_EQ(Perms(window), "rw-s");
    EXPECT_EQ(Perms(window + KQ_TEST_FAULT_WINDOW - 4096), "rw-s");
    EXPECT_EQ(Perms(window + KQ_TEST_FAULT_WINDOW), "r--s");
    if (KQ_TEST_FAULT_WINDOW == 4096) {
        EXPECT_EQ(Perms(image_at + 4096), "r--s") << "no window: the next page of the image still faults";
    }
}

} // namespace
