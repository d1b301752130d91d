// A Vulkan layer for tests: passes everything through, except that it refuses to create a device
// that enables VK_EXT_private_data, as a driver might refuse an extension it lists.
#include <cstring>

#include "test_vk_layer.h"

namespace {

constexpr const char* kRefused = VK_EXT_PRIVATE_DATA_EXTENSION_NAME;

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    for (uint32_t i = 0; i < create_info->enabledExtensionCount; ++i) {
        if (std::strcmp(create_info->ppEnabledExtensionNames[i], kRefused) == 0) {
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
    }
    return KqTestLayer::CreateDevice(physical, create_info, allocator, device);
}

} // namespace

extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(KqTestLayer::CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateDevice);
    }
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    return KqTestLayer::NextInstanceProc(instance, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    return KqTestLayer::NextDeviceProc(device, name);
}

} // extern "C"
