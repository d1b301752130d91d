/*
 * Turns SPIR-V words into shader modules and builds compute pipelines from them. TryCompileSPV
 * does the creation and hands back the result, CompileSPV adds the assertion on top, and
 * MakePushDescriptorPass uses CompileSPV for each program of a pass. Modules are plain handles
 * without an owner, so whoever asks for one must destroy it.
 */
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include <array>

#include "shim/common/assert.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

vk::ResultValue<vk::ShaderModule> TryCompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size_bytes(),
        .pCode = code.data(),
    };
    auto [result, module] = device.createShaderModule(info);
    // The handle has no dependable value after a failed creation, so it is set to null for callers
    // that test the module alone.
    if (result != vk::Result::eSuccess) {
        module = vk::ShaderModule{};
    }
    return {result, module};
}

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const auto [result, module] = TryCompileSPV(code, device);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to compile SPIR-V shader: {}", vk::to_string(result));
    return module;
}

// The set layout is made first, the pipeline layout from it, and then every program's pipeline
// with that one layout, so all programs must accept the same bindings and constants. Both layouts
// are written to the caller's handles, which own them from then on.
void MakePushDescriptorPass(vk::Device device, std::span<const vk::DescriptorType> types, u32 push_bytes,
                            vk::UniqueDescriptorSetLayout& set_layout, vk::UniquePipelineLayout& layout,
                            std::initializer_list<std::pair<std::span<const u32>, vk::UniquePipeline*>> programs,
                            const char* name) {
    std::array<vk::DescriptorSetLayoutBinding, 8> bindings{};
    // The binding array has a fixed size, so this must hold before the loop writes into it.
    ASSERT(types.size() <= bindings.size());
    // The position in `types` becomes the binding number: the third type is binding 2.
    for (u32 i = 0; i < types.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = types[i],
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    set_layout = Check<"create a compute pass descriptor set layout">(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(types.size()),
        .pBindings = bindings.data(),
    }));
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = push_bytes};
    const vk::DescriptorSetLayout set = *set_layout;
    layout = Check<"create a compute pass pipeline layout">(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push,
    }));
    for (const auto& [code, pipeline] : programs) {
        const vk::ShaderModule module = CompileSPV(code, device);
        const vk::ComputePipelineCreateInfo pipeline_ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = *layout,
        };
        auto [result, created] = device.createComputePipelineUnique(nullptr, pipeline_ci);
        // Pipeline creation is finished with the module at this point, so it is released before a
        // failure can stop the process.
        device.destroyShaderModule(module);
        Check<"create a compute pass pipeline">(result);
        *pipeline = std::move(created);
        SetObjectName(device, **pipeline, name);
    }
}

} // namespace Vulkan
