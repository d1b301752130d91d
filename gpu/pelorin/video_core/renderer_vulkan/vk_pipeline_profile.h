// What the device answers the shader side: the capabilities the stage binding, the keys and pipeline
// creation ask about, and the shader profile every compilation receives (whose bytes are part of
// the disk cache's identity). Plain records, so that another device's answers can stand in for the
// instance's; taking them from an instance is the only part that needs one. Pure; any thread.
#pragma once

#include "common/types.h"
#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// What the stage binding and the keys ask of the device.
struct PipelineCapabilities {
    bool tessellation_shader = false;
    bool geometry_shader = false;
    bool vertex_input_dynamic_state = false;
    bool depth_clip_control = false;
    /// Colour and depth sample counts may differ (AMD or NVIDIA mixed samples).
    bool mixed_depth_samples = false;
    /// Colour targets may differ among themselves (AMD mixed attachment samples).
    bool mixed_any_samples = false;
    // What creating a graphics pipeline bakes or leaves dynamic.
    bool dynamic_color_write_mask = false;
    bool depth_bounds = false;
    bool logic_op = false;
    bool depth_clip_enable = false;
    bool provoking_vertex = false;
    /// Subgroups of 64 may be required (subgroup size control with a maximum of at least 64).
    bool subgroup_size_64 = false;
    /// The stages that accept a required subgroup size.
    vk::ShaderStageFlags required_subgroup_size_stages{};

    static PipelineCapabilities Of(const Instance& instance);
};

/// The instance's answers the shader profile is made of.
struct DeviceAnswers {
    u32 max_viewport_width = 0;
    u32 max_viewport_height = 0;
    u32 max_shared_memory_size = 0;
    u32 subgroup_size = 0;
    vk::DriverId driver_id{};
    vk::DeviceSize min_storage_buffer_offset_alignment = 0;
    /// The float-control properties.
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    bool shader_int8 = false;
    bool shader_int16 = false;
    bool shader_int64 = false;
    bool shader_float16 = false;
    bool shader_float64 = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool buffer_fp32_atomic_min_max = false;
    bool image_fp32_atomic_min_max = false;
    bool buffer_int64_atomics = false;
    bool shared_int64_atomics = false;
    bool workgroup_explicit_memory_layout = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool shader_subgroup_clock = false;
    bool shader_stencil_export = false;

    static DeviceAnswers Of(const Instance& instance);
};

/// The shader profile every compilation receives, from the device's answers. `interp_int_fix` is
/// the value of KQ_INTERP_INT_FIX, null when unset.
Shader::Profile MakeProfile(const DeviceAnswers& device, u32 sparse_page_shift, const char* interp_int_fix);

/// MakeProfile for `instance`, with KQ_INTERP_INT_FIX read once per process.
Shader::Profile BuildProfile(const Instance& instance, u32 sparse_page_shift);

} // namespace Vulkan
