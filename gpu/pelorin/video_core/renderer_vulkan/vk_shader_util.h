// The one place SPIR-V words become a Vulkan shader module.
#pragma once

#include <initializer_list>
#include <span>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Creates a module from `code` (four bytes per word; the words need not outlive the call). The
/// caller owns and destroys it. A creation error stops the process ("Failed to compile SPIR-V
/// shader: <result>"). Reentrant; touches only the device.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

/// The same, returning the result instead of stopping, for callers that go on after a bad module
/// (the pipeline-cache preload). The module is null unless the result is eSuccess.
vk::ResultValue<vk::ShaderModule> TryCompileSPV(std::span<const u32> code, vk::Device device);

/// A push-descriptor set layout of `types` (at most 8) for the compute stage, a pipeline layout with
/// it and `push_bytes` of constants, and a compute pipeline from each of `programs`, named `name`.
/// A creation error stops the process.
void MakePushDescriptorPass(vk::Device device, std::span<const vk::DescriptorType> types, u32 push_bytes,
                            vk::UniqueDescriptorSetLayout& set_layout, vk::UniquePipelineLayout& layout,
                            std::initializer_list<std::pair<std::span<const u32>, vk::UniquePipeline*>> programs,
                            const char* name);

} // namespace Vulkan
