// The recompiler's profile of the test device, as a pipeline cache would derive it, and the
// compute stage the module tests run on it.
#pragma once

#include "emit_fixture.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {

/// The recompiler's view of the device: what a pipeline cache would derive from its properties.
inline Profile ProfileOf(const SiritTest::VulkanRunner& vk) {
    // Declared from the tail of the pNext chain to its head, as each struct stores the address of
    // the one before: props leads to subgroup, then to controls. A single query fills all three.
    VkPhysicalDeviceFloatControlsProperties controls{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES, &controls};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &subgroup};
    vkGetPhysicalDeviceProperties2(vk.Physical(), &props);
    Profile p{};
    // A fixed value, not queried, in SPIR-V's version layout with major and minor in separate
    // bytes: 0x10600 is 1.6.
    p.supported_spirv = 0x10600;
    p.max_viewport_width = props.properties.limits.maxViewportDimensions[0];
    p.max_viewport_height = props.properties.limits.maxViewportDimensions[1];
    p.max_shared_memory_size = props.properties.limits.maxComputeSharedMemorySize;
    p.subgroup_size = subgroup.subgroupSize;
    p.sparse_page_shift = 16;
    // Set without asking the device, so tests that use these widths rely on it having them.
    p.support_int8 = p.support_int16 = p.support_int64 = true;
    // True only if every float width can be set on its own. Vulkan's 32-bit-only independence
    // gives false here, as does none; the rounding mode below follows the same rule.
    p.supports_denorm_behavior_independence =
        controls.denormBehaviorIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    p.supports_rounding_mode_independence =
        controls.roundingModeIndependence == VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_ALL;
    // Vulkan reports each float control per width, so a device may keep 32-bit denormals and still
    // lack the 16- or 64-bit form.
    p.support_fp16_denorm_preserve = controls.shaderDenormPreserveFloat16;
    p.support_fp32_denorm_preserve = controls.shaderDenormPreserveFloat32;
    p.support_fp64_denorm_preserve = controls.shaderDenormPreserveFloat64;
    p.support_fp16_denorm_flush = controls.shaderDenormFlushToZeroFloat16;
    p.support_fp32_denorm_flush = controls.shaderDenormFlushToZeroFloat32;
    p.support_fp64_denorm_flush = controls.shaderDenormFlushToZeroFloat64;
    p.support_fp16_round_to_zero = controls.shaderRoundingModeRTZFloat16;
    p.support_fp32_round_to_zero = controls.shaderRoundingModeRTZFloat32;
    p.support_fp64_round_to_zero = controls.shaderRoundingModeRTZFloat64;
    p.support_fp16_signed_zero_inf_nan_preserve = controls.shaderSignedZeroInfNanPreserveFloat16;
    p.support_fp32_signed_zero_inf_nan_preserve = controls.shaderSignedZeroInfNanPreserveFloat32;
    p.support_fp64_signed_zero_inf_nan_preserve = controls.shaderSignedZeroInfNanPreserveFloat64;
    // From here on support is judged by the extension's presence alone, with no feature struct
    // queried.
    p.supports_fragment_shader_barycentric = vk.HasExtension(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    p.supports_amd_shader_explicit_vertex_parameter =
        vk.HasExtension(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    p.supports_workgroup_explicit_memory_layout =
        vk.HasExtension(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    p.supports_shader_subgroup_clock = vk.HasExtension(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    p.supports_shader_stencil_export = vk.HasExtension(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    return p;
}

/// A compute stage of 64 invocations reading and writing buffer 0 by u32.
inline StageFixture ComputeStage(const SiritTest::VulkanRunner& vk) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.runtime.hw.cs.workgroup_size = {64, 1, 1};
    // Component 0 is enough: with a 64x1x1 workgroup, x runs from 0 to 63 while y and z stay 0.
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    // Lets a program tell workgroups along x apart: group 2, invocation 5 is 2 * 64 + 5 = 133
    // overall.
    s.info.loads.Set(IR::Attribute::WorkgroupId, 0);
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    return s;
}

} // namespace Shader::Backend::SPIRV::Test
