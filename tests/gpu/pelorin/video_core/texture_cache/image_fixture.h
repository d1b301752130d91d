// A lavapipe device with the validation layers on, a scheduler, the transfer runtime and the view
// storage, for tests of cached images, views and samplers. Every test ends with the GPU idle and
// without a validation message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/pelorin/video_core/renderer_vulkan/vk_memory_test_util.h"
#include "gpu/pelorin/video_core/renderer_vulkan/vk_test_util.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/device_caps.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace ImageTest {

using VkTest::AllocationCount;

inline VideoCore::ImageInfo ColorInfo(vk::Format format, u32 width, u32 height, u16 levels = 1, u16 layers = 1,
                                      u32 samples = 1) {
    VideoCore::ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_samples = samples;
    info.pitch = width;
    info.guest_address = 0x10'0000'0000;
    info.guest_size = width * height * 4 * layers;
    return info;
}

class ImageFixture : public testing::Test {
protected:
    ImageFixture() : instance{-1, true}, validation{instance.GetInstance()}, scheduler{instance}, runtime{instance,
                                                                                                          scheduler} {}
    ~ImageFixture() override {
        VideoCore::SetDeviceCapsFilter(nullptr);
        scheduler.Finish();
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        views.reset();
        images.clear();
        EXPECT_EQ(instance.ValidationErrorCount(), 0u) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    VideoCore::Image& MakeImage(const VideoCore::ImageInfo& info) {
        return *images.emplace_back(std::make_unique<VideoCore::Image>(instance, runtime, *views, info));
    }

    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    // Views go before the images they are made on.
    std::unique_ptr<Common::SlotVector<VideoCore::ImageView>> views =
        std::make_unique<Common::SlotVector<VideoCore::ImageView>>(4);
};

} // namespace ImageTest
