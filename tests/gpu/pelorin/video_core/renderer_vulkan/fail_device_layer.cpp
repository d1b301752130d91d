// A Vulkan layer for tests: passes everything through except device creation, which it refuses.
#include <cstring>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

namespace {

PFN_vkGetInstanceProcAddr g_next_get_instance_proc_addr = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
    auto* link = static_cast<const VkLayerInstanceCreateInfo*>(create_info->pNext);
    while (link != nullptr &&
           !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO)) {
        link = static_cast<const VkLayerInstanceCreateInfo*>(link->pNext);
    }
    if (link == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    g_next_get_instance_proc_addr = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer finds its own link entry.
    const_cast<VkLayerInstanceCreateInfo*>(link)->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const auto next_create =
        reinterpret_cast<PFN_vkCreateInstance>(g_next_get_instance_proc_addr(VK_NULL_HANDLE, "vkCreateInstance"));
    return next_create(create_info, allocator, instance);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice, const VkDeviceCreateInfo*, const VkAllocationCallbacks*,
                                            VkDevice*) {
    return VK_ERROR_INITIALIZATION_FAILED;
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
    return g_next_get_instance_proc_addr != nullptr ? g_next_get_instance_proc_addr(instance, name) : nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice, const char*) {
    return nullptr;
}

} // extern "C"
