// The root Vulkan object of the renderer: the instance, the chosen physical device, the logical
// device with its one queue, and every fact about the device that the rest of the GPU side asks.
// Built once, on one thread, before it is shared; read-only (and lock-free to read) afterwards.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "kqvma/kqvma.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

/// A format the device may lack and the formats tried in its place, in order (eUndefined ends the
/// list early).
struct FormatSubstitute {
    vk::Format wanted;
    std::array<vk::Format, 2> candidates;
};
/// Every substitution GetSupportedFormat may make. Constant data; any thread.
std::span<const FormatSubstitute> FormatSubstitutes();

/// One physical device as the automatic choice sees it.
struct PhysicalDeviceRecord {
    u64 index;
    u32 api_version;
    vk::PhysicalDeviceType type;
    vk::PhysicalDeviceMemoryProperties memory;
};

/// The size of the largest device-local heap (not the sum), 0 when there is none.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory);

/// Orders the records best first: Vulkan 1.3, then discrete, then not a CPU, then the larger
/// largest device-local heap.
void RankPhysicalDevices(std::vector<PhysicalDeviceRecord>& records);

/// A driver version as text, decoded the way the driver's vendor packs it.
std::string DriverVersionName(vk::DriverId driver_id, u32 version);

/// One memory heap as the video-memory budget sees it.
struct HeapBudgetInput {
    u64 size;
    bool device_local;
    u64 budget; // driver's budget (memory-budget extension), else unused
    u64 usage;  // driver's usage (memory-budget extension), else unused
};

struct MemoryBudget {
    std::vector<u64> valid_heaps;
    u64 total_memory_budget;
};

/// The heaps that count as video memory and how much of them the renderer may plan to fill.
MemoryBudget ComputeMemoryBudget(bool integrated, bool has_budget_extension,
                                 std::span<const HeapBudgetInput> heaps);

/// Prints the once-per-kind note that memory had to be allocated past the driver's budget.
void NoteOverBudget(const char* kind);

class Instance {
public:
    /// Headless: the instance and the list of physical devices; no device is chosen or created.
    explicit Instance(bool enable_validation = false, bool enable_crash_diagnostic = false);
    /// Full construction without a window (surface-less).
    explicit Instance(s32 physical_device_index, bool enable_validation = false);
    /// Full construction for the game window. A negative index chooses the device automatically.
    explicit Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
                      bool enable_crash_diagnostic);
    /// Full construction for a window described by its native handles.
    explicit Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                      bool enable_validation, bool enable_crash_diagnostic);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    std::string GetDriverVersionName() const;

    /// Errors the validation layer has reported since the instance's creation began (0 without
    /// validation). Any thread.
    u64 ValidationErrorCount() const {
        return validation_errors.load(std::memory_order_relaxed);
    }
    /// Prints "GPU: device lost (where)" and the breadcrumbs report, once per process.
    void ReportDeviceLost(const char* where) const;

    // Formats.
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    bool IsBlockTexelViewSupported() const {
        return supports_block_texel_view;
    }

    // Memory.
    VmaAllocator GetAllocator() const {
        return allocator;
    }
    bool CanReportMemoryUsage() const {
        return supports_memory_budget;
    }
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }
    u64 GetDeviceMemoryUsage() const noexcept;
    u64 GetDeviceMemoryBudgetNow() const noexcept;

    // Handles and indices.
    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    vk::Device GetDevice() const {
        return *device;
    }
    std::span<const vk::PhysicalDevice> GetPhysicalDevices() const {
        return physical_devices;
    }
    u32 GetGraphicsQueueFamilyIndex() const {
        return queue_family_index;
    }
    u32 GetPresentQueueFamilyIndex() const {
        return queue_family_index;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    void* GetProfilerContext() const {
        return profiler_context;
    }

    // Device description.
    u32 GetVendorID() const {
        return properties.vendorID;
    }
    u32 GetDeviceID() const {
        return properties.deviceID;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    u32 GetDriverVersion() const {
        return properties.driverVersion;
    }
    u32 ApiVersion() const {
        return properties.apiVersion;
    }
    std::string_view GetVendorName() const {
        return vendor_name;
    }
    std::string_view GetModelName() const;
    /// True when built for a window, with the swapchain extension enabled.
    bool HasPresentation() const {
        return presentation;
    }
    std::span<const std::string> GetAvailableExtensions() const {
        return available_extensions;
    }
    bool IsIntegrated() const {
        return properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }

    // Limits.
    vk::DeviceSize UniformMinAlignment() const {
        return properties.limits.minUniformBufferOffsetAlignment;
    }
    vk::DeviceSize StorageMinAlignment() const {
        return properties.limits.minStorageBufferOffsetAlignment;
    }
    vk::DeviceSize NonCoherentAtomSize() const {
        return properties.limits.nonCoherentAtomSize;
    }
    u32 SubgroupSize() const {
        return vk11_props.subgroupSize;
    }
    u32 MaxComputeSharedMemorySize() const {
        return properties.limits.maxComputeSharedMemorySize;
    }
    float MaxSamplerLodBias() const {
        return properties.limits.maxSamplerLodBias;
    }
    float MaxSamplerAnisotropy() const {
        return properties.limits.maxSamplerAnisotropy;
    }
    u32 MaxPushDescriptors() const {
        return push_descriptor_props.maxPushDescriptors;
    }
    vk::DeviceSize MaxMemoryAllocationSize() const {
        return vk11_props.maxMemoryAllocationSize;
    }
    u64 GetMaxBufferSize() const {
        return vk13_props.maxBufferSize;
    }
    /// Bytes of virtual address space that all sparse resources together may take.
    u64 SparseAddressSpaceSize() const {
        return properties.limits.sparseAddressSpaceSize;
    }
    u32 GetMaxViewportWidth() const {
        return properties.limits.maxViewportDimensions[0];
    }
    u32 GetMaxViewportHeight() const {
        return properties.limits.maxViewportDimensions[1];
    }
    u32 GetMaxFramebufferWidth() const {
        return properties.limits.maxFramebufferWidth;
    }
    u32 GetMaxFramebufferHeight() const {
        return properties.limits.maxFramebufferHeight;
    }
    u32 GetMaxSamplerAllocationCount() const {
        return IsKosmicKrisp() ? 1024u : properties.limits.maxSamplerAllocationCount;
    }
    vk::SampleCountFlags GetColorSampleCounts() const {
        return properties.limits.framebufferColorSampleCounts;
    }
    vk::SampleCountFlags GetDepthSampleCounts() const {
        return properties.limits.framebufferDepthSampleCounts &
               properties.limits.framebufferStencilSampleCounts;
    }

    // Core, 1.2 and 1.3 features (what the device supports).
    bool IsAnisotropicFilteringSupported() const {
        return features.samplerAnisotropy;
    }
    bool IsDepthBoundsSupported() const {
        return features.depthBounds;
    }
    bool IsLogicOpSupported() const {
        return features.logicOp;
    }
    bool IsVertexPipelineStoresSupported() const {
        return features.vertexPipelineStoresAndAtomics;
    }
    bool IsGeometryStageSupported() const {
        return features.geometryShader;
    }
    bool IsTessellationSupported() const {
        return features.tessellationShader;
    }
    bool IsShaderFloat64Supported() const {
        return features.shaderFloat64;
    }
    bool IsShaderInt64Supported() const {
        return features.shaderInt64;
    }
    bool IsShaderInt16Supported() const {
        return features.shaderInt16;
    }
    bool IsShaderClipDistanceSupported() const {
        return features.shaderClipDistance;
    }
    bool IsMultisampleStorageImageSupported() const {
        return features.shaderStorageImageMultisample;
    }
    bool IsStorageImageWriteWithoutFormatEnabled() const {
        return features.shaderStorageImageWriteWithoutFormat;
    }
    bool IsShaderFloat16Supported() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderFloat16Enabled() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderInt8Supported() const {
        return vk12_features.shaderInt8;
    }
    bool IsBufferInt64AtomicsSupported() const {
        return vk12_features.shaderBufferInt64Atomics;
    }
    bool IsSharedInt64AtomicsSupported() const {
        return vk12_features.shaderSharedInt64Atomics;
    }
    bool IsSubgroupSizeControlEnabled() const {
        return vk13_features.subgroupSizeControl;
    }
    bool IsSubgroupSize64Supported() const {
        return vk13_props.maxSubgroupSize >= 64 && vk13_features.subgroupSizeControl;
    }
    vk::ShaderStageFlags RequiredSubgroupSizeStages() const {
        return vk13_props.requiredSubgroupSizeStages;
    }
    /// Whether compute pipelines can require subgroups of 64 lanes, one GCN wave each.
    bool CanRequireComputeSubgroup64() const {
        return IsSubgroupSize64Supported() && vk13_props.minSubgroupSize <= 64 &&
               static_cast<bool>(RequiredSubgroupSizeStages() & vk::ShaderStageFlagBits::eCompute);
    }
    /// The subgroup size compute programs run with: 64 where compute pipelines require it, else
    /// the device's own.
    u32 ComputeSubgroupSize() const {
        return CanRequireComputeSubgroup64() ? 64 : SubgroupSize();
    }

    // Optional extensions.
    bool IsMaintenance5Supported() const {
        return maintenance_5;
    }
    bool IsMaintenance6Supported() const {
        return maintenance_6;
    }
    bool IsMaintenance8Supported() const {
        return maintenance_8;
    }
    /// Host pointers can be imported as device memory (VK_EXT_external_memory_host); enabled only
    /// on CPU devices.
    bool IsHostPointerImportSupported() const {
        return host_pointer_import;
    }
    /// The alignment of an imported host pointer and of its allocation size.
    vk::DeviceSize MinImportedHostPointerAlignment() const {
        return external_memory_host_props.minImportedHostPointerAlignment;
    }
    bool IsAttachmentFeedbackLoopLayoutSupported() const {
        return attachment_feedback_loop;
    }
    bool IsCustomBorderColorSupported() const {
        return custom_border_color;
    }
    bool IsShaderStencilExportSupported() const {
        return shader_stencil_export;
    }
    bool IsDepthClipControlSupported() const {
        return depth_clip_control;
    }
    bool IsDepthClipEnableSupported() const {
        return depth_clip_enable;
    }
    bool IsDepthRangeUnrestrictedSupported() const {
        return depth_range_unrestricted;
    }
    bool IsExtendedDynamicState3Supported() const {
        return dynamic_state_3;
    }
    bool IsDynamicColorWriteMaskSupported() const {
        return dynamic_state_3 && dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
    }
    bool IsVertexInputDynamicState() const {
        return vertex_input_dynamic_state;
    }
    bool IsFragmentShaderBarycentricSupported() const {
        return fragment_shader_barycentric;
    }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return amd_shader_explicit_vertex_parameter;
    }
    bool IsListRestartSupported() const {
        return list_restart && list_restart_features.primitiveTopologyListRestart;
    }
    bool IsPatchListRestartSupported() const {
        return list_restart && list_restart_features.primitiveTopologyPatchListRestart;
    }
    bool IsProvokingVertexSupported() const {
        return provoking_vertex;
    }
    bool IsImageLoadStoreLodSupported() const {
        return image_load_store_lod;
    }
    bool IsAmdGcnShaderSupported() const {
        return amd_gcn_shader;
    }
    bool IsAmdShaderTrinaryMinMaxSupported() const {
        return amd_shader_trinary_minmax;
    }
    bool IsShaderAtomicFloatBuffer32MinMaxSupported() const {
        return shader_atomic_float2 && shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax;
    }
    bool IsShaderAtomicFloatImage32MinMaxSupported() const {
        return shader_atomic_float2 && shader_atomic_float2_features.shaderImageFloat32AtomicMinMax;
    }
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return workgroup_memory_explicit_layout &&
               workgroup_memory_explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess;
    }
    bool IsMixedDepthSamplesSupported() const {
        return amd_mixed_attachment_samples || nv_framebuffer_mixed_samples;
    }
    bool IsMixedAnySamplesSupported() const {
        return amd_mixed_attachment_samples;
    }
    bool Is2dViewOf3dSupported() const {
        return image_2d_view_of_3d && image_2d_view_of_3d_features.image2DViewOf3D &&
               image_2d_view_of_3d_features.sampler2DViewOf3D;
    }
    bool IsImageViewMinLodSupported() const {
        return image_view_min_lod;
    }
    bool IsShaderSubgroupClockSupported() const {
        return shader_clock && shader_clock_features.shaderSubgroupClock;
    }
    bool IsAddressBindingReportSupported() const {
        return address_binding_report;
    }
    bool IsDeviceFaultSupported() const {
        return device_fault;
    }
    bool IsAmdBufferMarkerSupported() const {
        return amd_buffer_marker;
    }
    bool IsFullScreenExclusiveSupported() const {
        return full_screen_exclusive;
    }
    bool HasMixedFloatDotProduct() const {
        return mixed_float_dot_product;
    }
    bool IsFsr412DeviceReady() const {
        return fsr412_device_ready;
    }
    bool IsFsr4Int8Supported() const;
    bool IsFsr411Supported() const {
        return IsFsr4Int8Supported();
    }
    /// KQ_THREADED_RECORDING starts with '1'; read from the environment on every call.
    static bool ThreadedRecording();

private:
    bool IsKosmicKrisp() const {
        return static_cast<u32>(driver_id) == 28;
    }
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    void BuildFormatTable();

    void Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic);
    bool CreateDevice();
    void CreateAllocator();
    void CollectDeviceParameters();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    void CollectToolingInfo() const;

    // Before the instance: the layers count into it until the instance is gone.
    std::atomic<u64> validation_errors{0};
    // The active validation layer's version; 0 without validation.
    u32 validation_layer_version = 0;
    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::PhysicalDeviceVulkan11Properties vk11_props;
    vk::PhysicalDeviceVulkan12Properties vk12_props;
    vk::PhysicalDeviceVulkan13Properties vk13_props;
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props;
    vk::PhysicalDeviceExternalMemoryHostPropertiesEXT external_memory_host_props;
    vk::PhysicalDeviceFeatures features;
    vk::PhysicalDeviceVulkan12Features vk12_features;
    vk::PhysicalDeviceVulkan13Features vk13_features;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features;
    Compat::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives_features;
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    VmaAllocator allocator = nullptr;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    void* profiler_context = nullptr;
    u32 queue_family_index = 0;

    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool dynamic_state_3 = false;
    bool depth_range_unrestricted = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance_5 = false;
    bool maintenance_6 = false;
    bool device_fault = false;
    bool maintenance_8 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool shader_clock = false;
    bool amd_buffer_marker = false;
    bool full_screen_exclusive = false;
    bool host_pointer_import = false;
    bool address_binding_report = false;
    bool compute_shader_derivatives = false;
    bool mixed_float_dot_product = false;
    bool fsr412_device_ready = false;
    bool supports_memory_budget = false;
    bool supports_block_texel_view = false;
    // Built for a window (the swapchain extension is then required); false when headless.
    bool presentation = false;

    u64 total_memory_budget = 0;
    std::vector<u64> valid_heaps;
};

} // namespace Vulkan
