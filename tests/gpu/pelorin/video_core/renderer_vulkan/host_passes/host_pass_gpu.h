// The device side shared by the host passes' tests and benchmark: one command buffer submitted
// and waited for at a time, and images with a view.
#pragma once

#include <functional>
#include <limits>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"

namespace HostPassTest {

struct TestImage {
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
    vk::Format format{};
    vk::Extent2D extent{};
};

class Gpu {
public:
    explicit Gpu(bool validation) : instance{-1, validation} {
        pool = Device()
                   .createCommandPoolUnique({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                             .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = Device().allocateCommandBuffers({.commandPool = *pool, .commandBufferCount = 1}).value[0];
        fence = Device().createFenceUnique({}).value;
    }
    ~Gpu() {
        static_cast<void>(Device().waitIdle());
    }

    vk::Device Device() const {
        return instance.GetDevice();
    }

    /// Records with `record` into the command buffer, submits it and waits for it; false when a
    /// step failed.
    bool Submit(const std::function<void(vk::CommandBuffer)>& record) {
        if (cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}) != vk::Result::eSuccess) {
            return false;
        }
        record(cmdbuf);
        const vk::CommandBufferSubmitInfo command{.commandBuffer = cmdbuf};
        return cmdbuf.end() == vk::Result::eSuccess &&
               instance.GetGraphicsQueue().submit2(
                   vk::SubmitInfo2{.commandBufferInfoCount = 1, .pCommandBufferInfos = &command}, *fence) ==
                   vk::Result::eSuccess &&
               Device().waitForFences(*fence, true, std::numeric_limits<u64>::max()) == vk::Result::eSuccess &&
               Device().resetFences(*fence) == vk::Result::eSuccess;
    }

    /// A 2D image of one level and layer with a view of the whole of it, layout UNDEFINED.
    TestImage MakeImage(vk::Format format, vk::Extent2D extent, vk::ImageUsageFlags usage) {
        TestImage out{VideoCore::UniqueImage{Device(), instance.GetAllocator()}, {}, format, extent};
        out.image.Create({
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {extent.width, extent.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = usage,
        });
        out.view = Device()
                       .createImageViewUnique({.image = out.image.image,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = format,
                                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                       .value;
        return out;
    }

    Vulkan::Instance instance;

private:
    vk::UniqueCommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::UniqueFence fence;
};

} // namespace HostPassTest
