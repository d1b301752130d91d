// A Vulkan layer for tests: passes everything through, except that it refuses to create a device
// that enables VK_EXT_private_data, as a driver might refuse an extension it lists.
#include <cstring>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace {

constexpr const char* kRefused = VK_EXT_PRIVATE_DATA_EXTENSION_NAME;

PFN_vkGetInstanceProcAddr g_next_instance_proc = nullptr;
PFN_vkGetDeviceProcAddr g_next_device_proc = nullptr;
VkInstance g_instance = VK_NULL_HANDLE;

template <typename Info>
Info* FindLink(const void* next, VkStructureType type) {
    auto* link = static_cast<Info*>(const_cast<void*>(next));
    while (link != nullptr && !(link->sType == type && link->function == VK_LAYER_LINK_INFO)) {
        link = static_cast<Info*>(const_cast<void*>(link->pNext));
    }
    return link;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
    auto* link = FindLink<VkLayerInstanceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    g_next_instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_instance_proc(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult result = next_create(create_info, allocator, instance);
    if (result == VK_SUCCESS) {
        g_instance = *instance;
    }
    return result;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    for (uint32_t i = 0; i < create_info->enabledExtensionCount; ++i) {
        if (std::strcmp(create_info->ppEnabledExtensionNames[i], kRefused) == 0) {
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
    }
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

} // namespace

extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateInstance);
    }
    if (std::strcmp(name, "vkCreateDevice") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(CreateDevice);
    }
    if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(vkGetInstanceProcAddr);
    }
    return g_next_instance_proc != nullptr ? g_next_instance_proc(instance, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    return g_next_device_proc != nullptr ? g_next_device_proc(device, name) : nullptr;
}

} // extern "C"
