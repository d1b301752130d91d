// With KQ_IMAGE_FAIL_EVERY=3 (set by the test's environment) every third image allocation of the
// process fails without reaching the device, and the cache can complete such an image later.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "image_fixture.h"

namespace {

using namespace ImageTest;

class ImageFailTest : public ImageFixture {};

TEST_F(ImageFailTest, EveryThirdAllocationFailsAndRetrySucceeds) {
    const char* every = std::getenv("KQ_IMAGE_FAIL_EVERY");
    ASSERT_TRUE(every != nullptr && std::strcmp(every, "3") == 0);
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const u64 before = AllocationCount(instance.GetAllocator());
        VideoCore::Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
        const bool fails = n % 3 == 0;
        EXPECT_EQ(image.allocation_failed, fails);
        EXPECT_EQ(static_cast<bool>(image.backing->image), !fails);
        EXPECT_EQ(AllocationCount(instance.GetAllocator()), before + (fails ? 0 : 1));
        if (fails) {
            EXPECT_EQ(image.backing->image.image_ci.extent.width, 16u); // kept for the retry
            EXPECT_TRUE(image.RetryAllocation());
            EXPECT_FALSE(image.allocation_failed);
            EXPECT_TRUE(image.backing->image);
            EXPECT_EQ(AllocationCount(instance.GetAllocator()), before + 1);
            EXPECT_TRUE(image.FindView(VideoCore::ImageViewInfo{}).image_view);
        }
    }
}

} // namespace
