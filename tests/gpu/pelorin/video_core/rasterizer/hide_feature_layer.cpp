// A Vulkan layer for tests: passes everything through, but its physical devices report no
// shaderStorageImageWriteWithoutFormat, as a device without that feature would.
#include <cstring>

#include "test_vk_layer.h"

namespace {

using KqTestLayer::g_instance;
using KqTestLayer::g_next_instance_proc;

// The next implementation fills the whole structure first and the one field is cleared afterwards;
// in the other order the driver's answer would overwrite the VK_FALSE. The call brings no
// instance, so the next function is looked up through the stored g_instance.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice physical, VkPhysicalDeviceFeatures* features) {
    const auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures>(
        g_next_instance_proc(g_instance, "vkGetPhysicalDeviceFeatures"));
    next(physical, features);
    features->shaderStorageImageWriteWithoutFormat = VK_FALSE;
}

// Same order as the query above, for callers that use the newer entry point. Only the embedded
// core features are edited; structures chained through pNext keep what the driver wrote.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
    const auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
        g_next_instance_proc(g_instance, "vkGetPhysicalDeviceFeatures2"));
    next(physical, features);
    features->features.shaderStorageImageWriteWithoutFormat = VK_FALSE;
}

} // namespace

extern "C" {

// Returns itself for its own name, so later lookups through the returned pointer still enter this
// layer. No device command is replaced here.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    return KqTestLayer::NextDeviceProc(device, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(KqTestLayer::CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(KqTestLayer::CreateDevice);
    }
    if (std::strcmp(name, "vkGetPhysicalDeviceFeatures") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(GetPhysicalDeviceFeatures);
    }
    // The core name and the KHR alias share one signature, so one function serves both. A name
    // left out here would reach the driver and show the real feature value.
    if (std::strcmp(name, "vkGetPhysicalDeviceFeatures2") == 0 || std::strcmp(name, "vkGetPhysicalDeviceFeatures2KHR") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(GetPhysicalDeviceFeatures2);
    }
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    return KqTestLayer::NextInstanceProc(instance, name);
}

} // extern "C"
