// A Vulkan layer for tests: passes everything through except device creation, which it refuses.
#include <cstring>

#include "test_vk_layer.h"

namespace {

// Answers a lookup of vkCreateDevice with a function that fails at once, leaving the device handle
// unwritten and calling nothing further down the chain.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                            VkDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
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
    // Returning itself keeps later lookups in this layer; the next layer's version would hand out
    // a working vkCreateDevice.
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    return KqTestLayer::NextInstanceProc(instance, name);
}

// Null for every name, since CreateDevice never yields a device to look functions up for.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice, const char*) {
    return nullptr;
}

} // extern "C"
