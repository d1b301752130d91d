// The loader chain of the tests' Vulkan layers: each layer passes instance and device creation on
// to the next link and answers the lookups it does not handle itself with the next layer's.
#pragma once

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace KqTestLayer {

inline PFN_vkGetInstanceProcAddr g_next_instance_proc = nullptr;
inline PFN_vkGetDeviceProcAddr g_next_device_proc = nullptr;
inline VkInstance g_instance = VK_NULL_HANDLE;

template <typename Link>
Link* FindLink(const void* next, VkStructureType type) {
    auto* link = static_cast<Link*>(const_cast<void*>(next));
    while (link != nullptr && !(link->sType == type && link->function == VK_LAYER_LINK_INFO)) {
        link = static_cast<Link*>(const_cast<void*>(link->pNext));
    }
    return link;
}

/// Creates the instance through the next link and keeps its lookup.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                                     const VkAllocationCallbacks* allocator, VkInstance* instance) {
    auto* link =
        FindLink<VkLayerInstanceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    g_next_instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer finds its own link entry.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_instance_proc(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = next_create(create_info, allocator, instance);
    if (result == VK_SUCCESS) {
        g_instance = *instance;
    }
    return result;
}

/// Creates the device through the next link and keeps its lookup.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create_info,
                                                   const VkAllocationCallbacks* allocator, VkDevice* device) {
    auto* link = FindLink<VkLayerDeviceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr next_instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    g_next_device_proc = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create = reinterpret_cast<PFN_vkCreateDevice>(next_instance_proc(g_instance, "vkCreateDevice"));
    return next_create(physical, create_info, allocator, device);
}

inline PFN_vkVoidFunction NextInstanceProc(VkInstance instance, const char* name) {
    return g_next_instance_proc != nullptr ? g_next_instance_proc(instance, name) : nullptr;
}

inline PFN_vkVoidFunction NextDeviceProc(VkDevice device, const char* name) {
    return g_next_device_proc != nullptr ? g_next_device_proc(device, name) : nullptr;
}

} // namespace KqTestLayer
