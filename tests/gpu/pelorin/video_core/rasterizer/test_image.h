// A 2D image of one level and layer with its own memory and a view of the whole of it, layout
// UNDEFINED: the bindings of the motion pass's test and benchmark.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image.h"

struct TestImage {
    TestImage(const Vulkan::Instance& instance, vk::Format format, vk::ImageUsageFlags usage, u32 width, u32 height)
        : image{instance.GetDevice(), instance.GetAllocator()} {
        image.Create({.imageType = vk::ImageType::e2D,
                      .format = format,
                      .extent = {width, height, 1},
                      .mipLevels = 1,
                      .arrayLayers = 1,
                      .samples = vk::SampleCountFlagBits::e1,
                      .tiling = vk::ImageTiling::eOptimal,
                      .usage = usage,
                      .initialLayout = vk::ImageLayout::eUndefined});
        view = instance.GetDevice()
                   .createImageViewUnique({.image = image.image,
                                           .viewType = vk::ImageViewType::e2D,
                                           .format = format,
                                           .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
    }
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};
