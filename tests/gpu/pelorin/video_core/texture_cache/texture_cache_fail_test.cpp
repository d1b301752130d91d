// The texture cache under KQ_IMAGE_FAIL_EVERY=2 (set by the test command): every second image
// allocation fails and is retried after reclaiming idle images, with the "video memory full" line
// printed at most 8 times.
#include <string>

#include <gtest/gtest.h>

#include "texture_cache_fixture.h"

namespace texture_cache_fail_test {

using namespace TextureCacheTest;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(GuestTextureTest, FailedAllocationsReclaimIdleImagesAndSayItEightTimes) {
    auto now = std::chrono::steady_clock::time_point{std::chrono::hours{10}};
    const auto saved = cache->environment;
    const auto saved_thresholds = cache->memory_thresholds;
    cache->environment.now = [&] { return now; };
    cache->environment.memory_query = false;
    cache->memory_thresholds = {~u64{0}, ~u64{0}, ~u64{0}};
    const VAddr window = Window + 0x10000000;
    const ImageId idle = Find(LinearSurface(64, 64, 1, window)); // the first allocation succeeds
    for (int i = 0; i < 5; ++i) {
        now += std::chrono::seconds{1};
        cache->RunGarbageCollector();
    }
    testing::internal::CaptureStdout();
    const ImageId second = Find(LinearSurface(64, 64, 1, window + 0x10000)); // fails, then retried
    EXPECT_TRUE(second);
    EXPECT_FALSE(VideoCore::True(cache->GetImage(idle).flags & ImageFlagBits::Registered))
        << "the idle image made room";
    for (u32 i = 2; i < 40; ++i) {
        EXPECT_TRUE(Find(LinearSurface(64, 64, 1, window + i * 0x10000)));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "GPU: video memory full: 0 MiB of unused textures freed for a new 64x64 image\n"), 8u) << out;
    EXPECT_EQ(Count(out, "GPU: video memory full"), 8u);
    cache->environment = saved;
    cache->memory_thresholds = saved_thresholds;
}

} // namespace texture_cache_fail_test
