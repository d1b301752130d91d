// Structures newer than the system's Vulkan headers. Each is declared here once, with the value
// its extension registers; code chains one only after the device (or layer) reported its extension.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Vulkan::Compat {

// Vulkan matches extension names byte for byte, so a misspelled string simply never matches what
// the device reports, and requesting it makes device creation fail.
inline constexpr const char* EXT_LAYER_SETTINGS = "VK_EXT_layer_settings";
inline constexpr const char* KHR_MAINTENANCE_5 = "VK_KHR_maintenance5";
inline constexpr const char* KHR_MAINTENANCE_6 = "VK_KHR_maintenance6";
inline constexpr const char* KHR_MAINTENANCE_8 = "VK_KHR_maintenance8";
inline constexpr const char* EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE =
    "VK_EXT_attachment_feedback_loop_dynamic_state";
inline constexpr const char* KHR_COMPUTE_SHADER_DERIVATIVES = "VK_KHR_compute_shader_derivatives";
inline constexpr const char* VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT =
    "VK_VALVE_shader_mixed_float_dot_product";

// Extension enum values follow a fixed scheme: 1000000000 + (extension number - 1) * 1000 +
// offset. Here 1000496000 gives extension 497, offset 0. The cast lets the constant exist even
// when the system header's enum has no such enumerator.
inline constexpr VkStructureType STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT =
    static_cast<VkStructureType>(1000496000);
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR =
    static_cast<VkStructureType>(1000470000);
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_6_FEATURES_KHR =
    static_cast<VkStructureType>(1000545000);
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR =
    static_cast<VkStructureType>(1000574000);
inline constexpr VkStructureType
    STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT =
        static_cast<VkStructureType>(1000524000);
// The KHR extension kept the structure and value of its NV predecessor.
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR =
    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV;
inline constexpr VkStructureType
    STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE =
        static_cast<VkStructureType>(1000673000);

// The fixed 32-bit underlying type keeps the enum as wide as a Vulkan C enum, so `valueCount` and
// `pValues` in LayerSettingEXT stay at the offsets the layers expect. The numbers are part of that
// binary interface and must not be reordered.
enum LayerSettingType : std::uint32_t {
    // Values are read as 4-byte VkBool32, so pointing `pValues` at a one-byte C++ bool would read
    // past it.
    LAYER_SETTING_TYPE_BOOL32_EXT = 0,
    LAYER_SETTING_TYPE_INT32_EXT = 1,
    LAYER_SETTING_TYPE_INT64_EXT = 2,
    LAYER_SETTING_TYPE_UINT32_EXT = 3,
    LAYER_SETTING_TYPE_UINT64_EXT = 4,
    LAYER_SETTING_TYPE_FLOAT32_EXT = 5,
    LAYER_SETTING_TYPE_FLOAT64_EXT = 6,
    // `pValues` points to an array of `const char*`, not to the characters: a single string is
    // passed as the address of its pointer.
    LAYER_SETTING_TYPE_STRING_EXT = 7,
};

// An array element rather than a chained structure, hence no `sType` or `pNext`. The members have
// no defaults, so the filler must set all five.
struct LayerSettingEXT {
    const char* pLayerName;
    const char* pSettingName;
    LayerSettingType type;
    // Counts elements, not bytes: two INT64 values give 2, not 16.
    std::uint32_t valueCount;
    const void* pValues;
};

// Goes into the `pNext` chain of VkInstanceCreateInfo, since layers take their settings at
// instance creation. The setting array and the values it points to must stay alive until that call
// returns.
struct LayerSettingsCreateInfoEXT {
    VkStructureType sType = STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT;
    const void* pNext = nullptr;
    std::uint32_t settingCount = 0;
    const LayerSettingEXT* pSettings = nullptr;
};

// Like the other feature structures here, it serves two calls: vkGetPhysicalDeviceFeatures2
// overwrites the flag with what the device supports, and vkCreateDevice reads it as what to
// enable. `pNext` is therefore non-const, and the VK_FALSE default enables nothing. The driver
// finds fields by offset, so their order and types must stay.
struct PhysicalDeviceMaintenance5FeaturesKHR {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR;
    void* pNext = nullptr;
    VkBool32 maintenance5 = VK_FALSE;
};

struct PhysicalDeviceMaintenance6FeaturesKHR {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_6_FEATURES_KHR;
    void* pNext = nullptr;
    VkBool32 maintenance6 = VK_FALSE;
};

struct PhysicalDeviceMaintenance8FeaturesKHR {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR;
    void* pNext = nullptr;
    VkBool32 maintenance8 = VK_FALSE;
};

// The feature must be enabled at device creation before `cmd_set_attachment_feedback_loop_enable`
// may be called.
struct PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT;
    void* pNext = nullptr;
    VkBool32 attachmentFeedbackLoopDynamicState = VK_FALSE;
};

using PFN_CmdSetAttachmentFeedbackLoopEnableEXT = void(VKAPI_PTR*)(VkCommandBuffer, VkImageAspectFlags);
/// vkCmdSetAttachmentFeedbackLoopEnableEXT, resolved by the instance when its device enabled the
/// dynamic-state extension; null otherwise. Written once, before any recording.
inline PFN_CmdSetAttachmentFeedbackLoopEnableEXT cmd_set_attachment_feedback_loop_enable = nullptr;

using PFN_CmdBindIndexBuffer2KHR = void(VKAPI_PTR*)(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize,
                                                   VkIndexType);
/// vkCmdBindIndexBuffer2KHR, resolved by the instance when its device enabled maintenance 5; null
/// otherwise. Written once, before any recording.
inline PFN_CmdBindIndexBuffer2KHR cmd_bind_index_buffer2 = nullptr;

struct PhysicalDeviceComputeShaderDerivativesFeaturesKHR {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR;
    void* pNext = nullptr;
    // Derivatives over 2x2 quads need even local X and Y sizes: 8x8 fits, 4x1 does not.
    VkBool32 computeDerivativeGroupQuads = VK_FALSE;
    // Derivatives over four consecutive invocations need a local size whose product is a multiple
    // of four, so 4x1 fits.
    VkBool32 computeDerivativeGroupLinear = VK_FALSE;
};

// The flags are independent: support for one says nothing about the others, so each has to be
// tested before a shader relies on it.
struct PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MIXED_FLOAT_DOT_PRODUCT_FEATURES_VALVE;
    void* pNext = nullptr;
    VkBool32 shaderMixedFloatDotProductFloat16AccFloat32 = VK_FALSE;
    VkBool32 shaderMixedFloatDotProductFloat16AccFloat16 = VK_FALSE;
    VkBool32 shaderMixedFloatDotProductBFloat16Acc = VK_FALSE;
    VkBool32 shaderMixedFloatDotProductFloat8AccFloat32 = VK_FALSE;
};

// What AMD's FSR 4.1.2 library needs of the device.
inline constexpr const char* KHR_COOPERATIVE_MATRIX = "VK_KHR_cooperative_matrix";
inline constexpr const char* EXT_SHADER_FLOAT8 = "VK_EXT_shader_float8";
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR =
    static_cast<VkStructureType>(1000506000);
inline constexpr VkStructureType STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT =
    static_cast<VkStructureType>(1000567000);

struct PhysicalDeviceCooperativeMatrixFeaturesKHR {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_FEATURES_KHR;
    void* pNext = nullptr;
    VkBool32 cooperativeMatrix = VK_FALSE;
    VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

struct PhysicalDeviceShaderFloat8FeaturesEXT {
    VkStructureType sType = STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT8_FEATURES_EXT;
    void* pNext = nullptr;
    VkBool32 shaderFloat8 = VK_FALSE;
    // Separate from `shaderFloat8`: it covers 8-bit floats as cooperative matrix components, which
    // also needs `cooperativeMatrix` above.
    VkBool32 shaderFloat8CooperativeMatrix = VK_FALSE;
};

// The X11 surface, declared here so that no renderer file pulls in Xlib's macros.
inline constexpr const char* KHR_XLIB_SURFACE = "VK_KHR_xlib_surface";
// The layout must equal that of VkXlibSurfaceCreateInfoKHR, because the driver reads it through
// PFN_CreateXlibSurfaceKHR. By the same numbering scheme 1000004000 is extension 5, offset 0.
struct XlibSurfaceCreateInfoKHR {
    VkStructureType sType = static_cast<VkStructureType>(1000004000);
    const void* pNext = nullptr;
    VkFlags flags = 0;
    // Stands for Xlib's `Display*`, which has the same size as `void*`. The null default is only a
    // placeholder; a real connection must be set before the call.
    void* dpy = nullptr;
    // Xlib's window ids are `unsigned long`, 8 bytes on 64-bit Linux, so a fixed 32-bit type would
    // break the layout.
    unsigned long window = 0;
};
using PFN_CreateXlibSurfaceKHR = VkResult(VKAPI_PTR*)(VkInstance, const XlibSurfaceCreateInfoKHR*,
                                                      const VkAllocationCallbacks*, VkSurfaceKHR*);

} // namespace Vulkan::Compat
