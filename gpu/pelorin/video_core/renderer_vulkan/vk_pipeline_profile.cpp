// The shader profile: what the recompiler may assume of the device, and the workarounds it must
// apply for particular drivers; and the capabilities the stage binding and the keys read.
#include "video_core/renderer_vulkan/vk_pipeline_profile.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

constexpr vk::DriverId NvidiaProprietary = vk::DriverId::eNvidiaProprietary; // 4
// Written as a cast from the number, so it compiles whether or not the Vulkan headers in use name
// this driver.
constexpr auto MesaKosmicKrisp = static_cast<vk::DriverId>(28);

} // namespace

// Asks the instance afresh on each call and keeps nothing between calls. Designated initialisers
// must follow the declaration order of the struct, so a new capability goes at the same place in
// both; one left out here silently keeps its default of false.
PipelineCapabilities PipelineCapabilities::Of(const Instance& instance) {
    return PipelineCapabilities{
        .tessellation_shader = instance.IsTessellationSupported(),
        .geometry_shader = instance.IsGeometryStageSupported(),
        .vertex_input_dynamic_state = instance.IsVertexInputDynamicState(),
        .depth_clip_control = instance.IsDepthClipControlSupported(),
        .mixed_depth_samples = instance.IsMixedDepthSamplesSupported(),
        .mixed_any_samples = instance.IsMixedAnySamplesSupported(),
        .dynamic_color_write_mask = instance.IsDynamicColorWriteMaskSupported(),
        .depth_bounds = instance.IsDepthBoundsSupported(),
        .logic_op = instance.IsLogicOpSupported(),
        .depth_clip_enable = instance.IsDepthClipEnableSupported(),
        .provoking_vertex = instance.IsProvokingVertexSupported(),
        .subgroup_size_64 = instance.IsSubgroupSize64Supported(),
        .required_subgroup_size_stages = instance.RequiredSubgroupSizeStages(),
    };
}

// Gathers everything MakeProfile reads into a plain record, so MakeProfile itself needs no
// Instance and gives the same profile for the same answers. The Vulkan 1.2 properties are held
// whole, because the float-control fields are picked out later. An answer forgotten here reads as
// 0 or false, which the profile then takes as the device's reply.
DeviceAnswers DeviceAnswers::Of(const Instance& instance) {
    return DeviceAnswers{
        .max_viewport_width = instance.GetMaxViewportWidth(),
        .max_viewport_height = instance.GetMaxViewportHeight(),
        .max_shared_memory_size = instance.MaxComputeSharedMemorySize(),
        .subgroup_size = instance.ComputeSubgroupSize(),
        .driver_id = instance.GetDriverID(),
        .min_storage_buffer_offset_alignment = instance.StorageMinAlignment(),
        .vk12_props = instance.GetVk12Properties(),
        .shader_int8 = instance.IsShaderInt8Supported(),
        .shader_int16 = instance.IsShaderInt16Supported(),
        .shader_int64 = instance.IsShaderInt64Supported(),
        .shader_float16 = instance.IsShaderFloat16Supported(),
        .shader_float64 = instance.IsShaderFloat64Supported(),
        .image_load_store_lod = instance.IsImageLoadStoreLodSupported(),
        .amd_gcn_shader = instance.IsAmdGcnShaderSupported(),
        .amd_shader_trinary_minmax = instance.IsAmdShaderTrinaryMinMaxSupported(),
        .buffer_fp32_atomic_min_max = instance.IsShaderAtomicFloatBuffer32MinMaxSupported(),
        .image_fp32_atomic_min_max = instance.IsShaderAtomicFloatImage32MinMaxSupported(),
        .buffer_int64_atomics = instance.IsBufferInt64AtomicsSupported(),
        .shared_int64_atomics = instance.IsSharedInt64AtomicsSupported(),
        .workgroup_explicit_memory_layout = instance.IsWorkgroupMemoryExplicitLayoutSupported(),
        .amd_shader_explicit_vertex_parameter = instance.IsAmdShaderExplicitVertexParameterSupported(),
        .fragment_shader_barycentric = instance.IsFragmentShaderBarycentricSupported(),
        .shader_subgroup_clock = instance.IsShaderSubgroupClockSupported(),
        .shader_stencil_export = instance.IsShaderStencilExportSupported(),
    };
}

// Mostly a field-by-field transfer; the derived values are the float-control independence flags
// and the `needs_` workarounds, which combine the driver id with device features. The order of the
// assignments doesn't matter, since none reads a field of `p`.
Shader::Profile MakeProfile(const DeviceAnswers& device, u32 sparse_page_shift, const char* interp_int_fix) {
    const vk::PhysicalDeviceVulkan12Properties& fc = device.vk12_props;
    const bool nvidia = device.driver_id == NvidiaProprietary;
    const bool kosmic_krisp = device.driver_id == MesaKosmicKrisp;
    // Fields not assigned below keep the defaults of Profile. The pipeline cache compares a stored
    // profile with the current one, so changing a value here can make existing caches
    // incompatible.
    Shader::Profile p{};
    p.max_viewport_width = device.max_viewport_width;
    p.max_viewport_height = device.max_viewport_height;
    p.max_shared_memory_size = device.max_shared_memory_size;
    // SPIR-V 1.6 in the version encoding of the SPIR-V header (major 1, minor 6). It's a constant
    // and isn't asked of the device.
    p.supported_spirv = 0x10600;
    p.subgroup_size = device.subgroup_size;
    p.sparse_page_shift = sparse_page_shift;
    p.support_int8 = device.shader_int8;
    p.support_int16 = device.shader_int16;
    p.support_int64 = device.shader_int64;
    p.support_float16 = device.shader_float16;
    p.support_float64 = device.shader_float64;
    // Independence limited to 32-bit floats (e32BitOnly) counts as support too; just eNone gives
    // false. As e32BitOnly is the enum's zero value, a default-made DeviceAnswers reports true
    // here and on the rounding-mode line.
    p.supports_denorm_behavior_independence =
        fc.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.supports_rounding_mode_independence = fc.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone;
    p.support_fp16_denorm_preserve = fc.shaderDenormPreserveFloat16;
    p.support_fp16_denorm_flush = fc.shaderDenormFlushToZeroFloat16;
    p.support_fp16_round_to_zero = fc.shaderRoundingModeRTZFloat16;
    p.support_fp32_denorm_preserve = fc.shaderDenormPreserveFloat32;
    p.support_fp32_denorm_flush = fc.shaderDenormFlushToZeroFloat32;
    p.support_fp32_round_to_zero = fc.shaderRoundingModeRTZFloat32;
    p.support_fp64_denorm_preserve = fc.shaderDenormPreserveFloat64;
    p.support_fp64_denorm_flush = fc.shaderDenormFlushToZeroFloat64;
    p.support_fp64_round_to_zero = fc.shaderRoundingModeRTZFloat64;
    p.support_fp16_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat16;
    p.support_fp32_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat32;
    p.support_fp64_signed_zero_inf_nan_preserve = fc.shaderSignedZeroInfNanPreserveFloat64;
    p.supports_image_load_store_lod = device.image_load_store_lod;
    // The cube face instructions come with VK_AMD_gcn_shader, so that one extension decides this
    // flag.
    p.supports_native_cube_calc = device.amd_gcn_shader;
    p.supports_trinary_minmax = device.amd_shader_trinary_minmax;
    p.supports_buffer_fp32_atomic_min_max = device.buffer_fp32_atomic_min_max;
    p.supports_image_fp32_atomic_min_max = device.image_fp32_atomic_min_max;
    p.supports_buffer_int64_atomics = device.buffer_int64_atomics;
    p.supports_shared_int64_atomics = device.shared_int64_atomics;
    p.supports_workgroup_explicit_memory_layout = device.workgroup_explicit_memory_layout;
    p.supports_amd_shader_explicit_vertex_parameter = device.amd_shader_explicit_vertex_parameter;
    p.supports_fragment_shader_barycentric = device.fragment_shader_barycentric;
    p.supports_shader_subgroup_clock = device.shader_subgroup_clock;
    // This and the next flag are fixed to false for every device, whatever the driver.
    p.has_broken_spirv_clamp = false;
    p.lower_left_origin_mode = false;
    // On the NVIDIA driver the barycentric extension selects manual interpolation, and its absence
    // selects the integer fix below, so by default at most one of the two is set.
    p.needs_manual_interpolation = device.fragment_shader_barycentric && nvidia;
    // A set variable overrides the driver check in both directions and is judged by its first
    // character: "1" or "10" turns the fix on, "0" or an empty string turns it off. Forcing it on
    // can therefore enable it beside manual interpolation.
    p.needs_integer_interpolation_fix = interp_int_fix != nullptr ? interp_int_fix[0] == '1'
                                                                  : nvidia && !device.fragment_shader_barycentric;
    p.needs_lds_barriers = nvidia || kosmic_krisp;
    // Storage buffers can be bound at any dword address when the alignment is 4 or less. With an
    // alignment of 16, a buffer at address 0x104 has to be bound at 0x100 and the remaining 4
    // bytes added in the shader.
    p.needs_buffer_offsets = device.min_storage_buffer_offset_alignment > 4;
    p.needs_unorm_fixup = kosmic_krisp;
    p.needs_clip_distance_emulation = nvidia;
    p.supports_shader_stencil_export = device.shader_stencil_export;
    return p;
}

Shader::Profile BuildProfile(const Instance& instance, u32 sparse_page_shift) {
    // A function-local static is initialised once, even with several threads arriving together.
    // The value is copied into a string, so later changes to the environment can't alter or
    // invalidate it, and nullopt keeps an unset variable apart from an empty one.
    static const std::optional<std::string> interp_int_fix = []() -> std::optional<std::string> {
        const char* value = std::getenv("KQ_INTERP_INT_FIX");
        return value != nullptr ? std::optional<std::string>{value} : std::nullopt;
    }();
    // The pointer refers to the static string, so it stays valid throughout the call; null tells
    // MakeProfile to decide by driver.
    return MakeProfile(DeviceAnswers::Of(instance), sparse_page_shift,
                       interp_int_fix ? interp_int_fix->c_str() : nullptr);
}

} // namespace Vulkan
