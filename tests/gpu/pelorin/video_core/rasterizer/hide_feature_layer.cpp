// A Vulkan layer for tests: passes everything through, but its physical devices report no
// shaderStorageImageWriteWithoutFormat, as a device without that feature would.
#include <cstring>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace {

PFN_vkGetInstanceProcAddr g_next_get_instance_proc_addr = nullptr;
PFN_vkGetDeviceProcAddr g_next_get_device_proc_addr = nullptr;
VkInstance g_instance = VK_NULL_HANDLE;

template <typename Info>
const Info* FindLink(const void* next, VkStructureType type) {
    auto* link = static_cast<const Info*>(next);
    while (link != nullptr && !(link->sType == type && link->function == VK_LAYER_LINK_INFO)) {
        link = static_cast<const Info*>(link->pNext);
    }
    return link;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
    auto* link =
        FindLink<VkLayerInstanceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    g_next_get_instance_proc_addr = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer finds its own link entry.
    const_cast<VkLayerInstanceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_get_instance_proc_addr(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = next_create(create_info, allocator, instance);
    if (result == VK_SUCCESS) {
        g_instance = *instance;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = FindLink<VkLayerDeviceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr next_instance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    g_next_get_device_proc_addr = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    const_cast<VkLayerDeviceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create = reinterpret_cast<PFN_vkCreateDevice>(next_instance(g_instance, "vkCreateDevice"));
    return next_create(physical, create_info, allocator, device);
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures(VkPhysicalDevice physical, VkPhysicalDeviceFeatures* features) {
    const auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures>(
        g_next_get_instance_proc_addr(g_instance, "vkGetPhysicalDeviceFeatures"));
    next(physical, features);
    features->shaderStorageImageWriteWithoutFormat = VK_FALSE;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFeatures2(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
    const auto next = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
        g_next_get_instance_proc_addr(g_instance, "vkGetPhysicalDeviceFeatures2"));
    next(physical, features);
    features->features.shaderStorageImageWriteWithoutFormat = VK_FALSE;
}

} // namespace

extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    return g_next_get_device_proc_addr != nullptr ? g_next_get_device_proc_addr(device, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateDevice);
    }
    if (std::strcmp(name, "vkGetPhysicalDeviceFeatures") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(GetPhysicalDeviceFeatures);
    }
    if (std::strcmp(name, "vkGetPhysicalDeviceFeatures2") == 0 || std::strcmp(name, "vkGetPhysicalDeviceFeatures2KHR") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(GetPhysicalDeviceFeatures2);
    }
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetDeviceProcAddr);
    }
    return g_next_get_instance_proc_addr != nullptr ? g_next_get_instance_proc_addr(instance, name) : nullptr;
}

} // extern "C"
