#include "video_core/renderer_vulkan/vk_compute_pipeline.h"

#include <algorithm>
#include <vector>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                                 const Shader::Profile& profile_, vk::PipelineCache pipeline_cache,
                                 ComputePipelineKey compute_key_, const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true}, compute_key{compute_key_} {
    stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // Buffer bindings depend only on the program, so a preload builds the same layout.
    (void)preloading;
    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    u32 binding = 0;
    const auto add = [&](vk::DescriptorType type, u32 count) {
        bindings.push_back({.binding = binding,
                            .descriptorType = type,
                            .descriptorCount = count,
                            .stageFlags = vk::ShaderStageFlagBits::eCompute});
        binding += count;
    };
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        add(vk::DescriptorType::eStorageBuffer, 1);
    }
    for (const Shader::ImageResource& image : info.images) {
        u32 count = 1;
        if (image.mip_fallback_mode == Shader::MipStorageFallbackMode::DynamicIndex) {
            const AmdGpu::Image tsharp = image.GetSharp(info);
            // A descriptor whose last level lies below its base still gets its one binding.
            count = std::max(1, static_cast<int>(tsharp.last_level.Value()) - static_cast<int>(tsharp.base_level.Value()) + 1);
        }
        add(image.is_written ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage, count);
    }
    for (u32 i = 0; i < info.samplers.size(); ++i) {
        add(vk::DescriptorType::eSampler, 1);
    }

    uses_push_descriptors = binding < instance.MaxPushDescriptors();
    auto set_layout = device.createDescriptorSetLayoutUnique({
        .flags = uses_push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                       : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(set_layout.result == vk::Result::eSuccess, "Failed to create compute descriptor set layout: {}",
               vk::to_string(set_layout.result));
    desc_layout = std::move(set_layout.value);

    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Shader::PushData)};
    const vk::DescriptorSetLayout layout_handle = *desc_layout;
    auto layout = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &layout_handle,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    ASSERT_MSG(layout.result == vk::Result::eSuccess, "Failed to create compute pipeline layout: {}",
               vk::to_string(layout.result));
    pipeline_layout = std::move(layout.value);
    SetObjectName(device, *pipeline_layout, "Compute PipelineLayout {}", debug);

    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{.requiredSubgroupSize = 64};
    const vk::ComputePipelineCreateInfo ci{
        .stage = {.pNext = instance.IsSubgroupSize64Supported() ? &subgroup_size : nullptr,
                  .stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main"},
        .layout = *pipeline_layout,
    };
    auto created = device.createComputePipelineUnique(pipeline_cache, ci);
    if (created.result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to create compute pipeline {}: {}; its dispatches are skipped", debug,
                  vk::to_string(created.result));
        return;
    }
    pipeline = std::move(created.value);
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug);
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
