/*
 * Turns one translated compute shader into a Vulkan pipeline in a single pass through the
 * constructor. The shader's resource bindings give the descriptor set layout, that and the push
 * block give the pipeline layout, and the pipeline layout and shader module give the pipeline.
 * Each step needs the handle made before it, so their order is fixed.
 */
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
                                 SerializationSupport&, bool)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true}, compute_key{compute_key_} {
    stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;
    const std::string debug = GetDebugString();
    const vk::Device device = instance.GetDevice();

    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    const u32 num_bindings = AppendStageBindings(info, vk::ShaderStageFlagBits::eCompute, 0, bindings);
    CreateDescSetLayout(bindings, num_bindings, "compute");

    // The range covers the whole push block from offset 0 for the compute stage alone, so pushes
    // made against this layout must name that stage.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Shader::PushData)};
    // Vulkan takes a pointer to the handles, so the raw handle needs a named local that lives
    // until the layout has been created.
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

    // A wave in one subgroup where the device allows it: the program was translated for
    // instance.ComputeSubgroupSize().
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{.requiredSubgroupSize = 64};
    // With a null pNext no size is required of the driver. The chained struct is read during
    // creation, so it must live until that call returns.
    const bool subgroup_64 = instance.CanRequireComputeSubgroup64();
    const vk::ComputePipelineCreateInfo ci{
        .stage = {.pNext = subgroup_64 ? &subgroup_size : nullptr,
                  .stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main"},
        .layout = *pipeline_layout,
    };
    auto created = device.createComputePipelineUnique(pipeline_cache, ci);
    // Unlike a failed layout this does not stop the process: the return comes before the move, so
    // `pipeline` stays empty.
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
