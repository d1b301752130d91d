// Releasing a presentation frame's generated images, on lavapipe with validation.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "vk_test_util.h"

namespace vk_frame_test {

// Fills a frame's generated entries with real images and views, then releases them from the top
// down with DestroyGenerated, starting at index 3, then 1, then 0. After each call the count must
// equal the given index, entries below it must keep their handles and released ones must be null.
// The validation messages are checked once real work is done, before the last part passes null
// handles on purpose.
TEST(FrameTest, DestroyGeneratedReleasesFromTheGivenIndex) {
    setenv("KQ_VK_VALIDATION_SYNC", "1", 1);
    Vulkan::Instance instance{-1, true};
    VkTest::ValidationMessages validation{instance.GetInstance()};
    const vk::Device device = instance.GetDevice();
    Vulkan::Frame frame{};
    const auto make = [&](Vulkan::Frame::Generated& entry) {
        const VkImageCreateInfo image_ci{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = VK_FORMAT_R8G8B8A8_UNORM,
            .extent = {64, 32, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_SAMPLED_BIT,
        };
        const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage image = VK_NULL_HANDLE;
        // VMA fills in a plain VkImage, hence the local variable. A failed ASSERT leaves just this
        // lambda, so the test body would go on with a null entry.
        ASSERT_EQ(vmaCreateImage(instance.GetAllocator(), &image_ci, &alloc_ci, &image, &entry.allocation, nullptr),
                  VK_SUCCESS);
        entry.image = image;
        entry.view = device
                         .createImageView({.image = entry.image,
                                           .viewType = vk::ImageViewType::e2D,
                                           .format = vk::Format::eR8G8B8A8Unorm,
                                           .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                         .value;
    };
    for (auto& entry : frame.generated) {
        make(entry);
    }
    // The entries were made by hand, so the count has to be set to match them.
    frame.generated_count = 3;

    Vulkan::DestroyGenerated(device, instance.GetAllocator(), frame, 3); // nothing at or above 3
    EXPECT_EQ(frame.generated_count, 3u);
    EXPECT_TRUE(frame.generated[2].image);

    Vulkan::DestroyGenerated(device, instance.GetAllocator(), frame, 1);
    EXPECT_EQ(frame.generated_count, 1u);
    // Entry 0 lies below the index and must keep all three of its handles, not just its image.
    EXPECT_TRUE(frame.generated[0].image && frame.generated[0].view && frame.generated[0].allocation);
    for (int i : {1, 2}) {
        EXPECT_FALSE(frame.generated[i].image || frame.generated[i].view || frame.generated[i].allocation);
    }

    Vulkan::DestroyGenerated(device, instance.GetAllocator(), frame, 0);
    EXPECT_EQ(frame.generated_count, 0u);
    EXPECT_FALSE(frame.generated[0].image || frame.generated[0].view);
    // Taken after the last real release, so a handle destroyed twice by the three calls would show
    // up here.
    EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    EXPECT_EQ(validation.Take(), std::vector<std::string>{});

    // Entries never created are released without any Vulkan call: null handles would fault.
    Vulkan::Frame empty{};
    // The count claims two entries while their handles are null, so the release has entries to go
    // through and must test each handle itself.
    empty.generated_count = 2;
    Vulkan::DestroyGenerated(vk::Device{}, nullptr, empty, 0);
    EXPECT_EQ(empty.generated_count, 0u);
}

} // namespace vk_frame_test
