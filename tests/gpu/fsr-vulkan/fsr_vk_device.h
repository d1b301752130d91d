// A lavapipe device for the portable FSR 3.1 tests, in plain Vulkan: validation (with synchronization
// validation) on, every message the layers raise collected, one compute-capable queue.
#pragma once

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "ffx_vk_portable.h"

namespace FsrVkTest {

/// The layers' messages, a line each: empty when they were silent.
inline std::string Joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) {
        // The last message gets a line break too: "a" and "b" become "a\nb\n".
        text += message + "\n";
    }
    return text;
}

// Sets up Vulkan in two stages: the constructor makes the instance and picks a CPU device, then
// CreateDevice adds the logical device, queue and command pool. With validation on, warnings and
// errors reach Collect at any point, are stored under a mutex and are handed out by TakeMessages.
// To see reports about leaked objects, call DestroyDevice first and TakeMessages after it, while
// this object is still alive.
class Device {
public:
    /// `allocation_callbacks` are handed to device creation and destruction only.
    explicit Device(bool validation = true) {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_3;
        const char* layer = "VK_LAYER_KHRONOS_validation";
        const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        const VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
        VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
        features.enabledValidationFeatureCount = 1;
        features.pEnabledValidationFeatures = enables;
        VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        messenger_info.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        messenger_info.pfnUserCallback = &Device::Collect;
        // Collect gets this object back through the pointer, so its address must not change. The
        // mutex member ensures that by making the class neither copyable nor movable.
        messenger_info.pUserData = this;
        messenger_info.pNext = &features;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        if (validation) {
            info.enabledLayerCount = 1;
            info.ppEnabledLayerNames = &layer;
            info.enabledExtensionCount = 1;
            info.ppEnabledExtensionNames = &extension;
            // The chain runs from the instance info to the messenger info to the validation
            // features. Having the messenger info here also catches messages raised while the
            // instance itself is created or destroyed, when the messenger below does not exist.
            info.pNext = &messenger_info;
        }
        if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
            // `physical` stays null here, which a caller can test before going on to CreateDevice.
            return;
        }
        if (validation) {
            // The function belongs to an extension, so it is looked up through the instance
            // instead of being linked directly.
            auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
            // The validation features may only extend the instance info, so they are unhooked
            // before the same struct is used to create the messenger.
            messenger_info.pNext = nullptr;
            create(instance, &messenger_info, nullptr, &messenger);
        }
        uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties properties{};
            vkGetPhysicalDeviceProperties(candidate, &properties);
            // Accepts only software implementations such as lavapipe. There is no break, so the
            // last CPU device wins; without one `physical` stays null.
            if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                physical = candidate;
            }
        }
    }

    /// Creates the logical device; `storage_write_without_format` is the one feature the context needs.
    bool CreateDevice(bool storage_write_without_format = true,
                      const VkAllocationCallbacks* allocation_callbacks = nullptr,
                      const std::vector<const char*>& extensions = {}) {
        // Remembered because DestroyDevice must pass the same callbacks that created the device.
        // They are only pointed to, so they must live until then.
        callbacks = allocation_callbacks;
        uint32_t count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
        for (uint32_t i = 0; i < count; ++i) {
            // Takes the first family that supports compute; the queue and the command pool both
            // use it, as command buffers may only be submitted to queues of their pool's family.
            if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) {
                family = i;
                break;
            }
        }
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = family;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        VkPhysicalDeviceFeatures features{};
        features.shaderStorageImageWriteWithoutFormat = storage_write_without_format;
        VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
        info.pEnabledFeatures = &features;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        // On failure neither queue nor pool is set up. On success the handles are overwritten, so
        // call DestroyDevice before creating a second device.
        if (vkCreateDevice(physical, &info, callbacks, &device) != VK_SUCCESS) {
            return false;
        }
        vkGetDeviceQueue(device, family, 0, &queue);
        VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Lets single command buffers be reset, not just the pool as a whole.
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = family;
        vkCreateCommandPool(device, &pool_info, nullptr, &pool);
        // Recorded so that Info can report the feature exactly as the device was created with it.
        write_without_format = storage_write_without_format;
        return true;
    }

    // A snapshot of the current handles, so take it after CreateDevice and drop it once the device
    // is destroyed. Passing another `proc` replaces the function lookup that the receiver is
    // given.
    FfxVkPortableDeviceInfo Info(PFN_vkGetDeviceProcAddr proc = vkGetDeviceProcAddr) const {
        FfxVkPortableDeviceInfo info{};
        info.structSize = sizeof(info);
        info.instance = instance;
        info.physicalDevice = physical;
        info.device = device;
        info.getDeviceProcAddr = proc;
        info.allocationCallbacks = callbacks;
        info.queue = queue;
        info.queueFamilyIndex = family;
        info.shaderStorageImageWriteWithoutFormatEnabled = write_without_format;
        return info;
    }

    /// Destroys the device; the validation layers' object tracker reports what was left on it.
    void DestroyDevice() {
        if (device != VK_NULL_HANDLE) {
            // The pool goes first because it is a child of the device; its remaining command
            // buffers are freed with it. It was created without callbacks, so null is passed here
            // as well.
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyDevice(device, callbacks);
            // Makes a second call do nothing, so the destructor can follow an explicit
            // DestroyDevice.
            device = VK_NULL_HANDLE;
        }
    }

    // Tears down in reverse order of creation. The messenger outlives the device, so that leak
    // reports can still be collected.
    ~Device() {
        DestroyDevice();
        if (messenger != VK_NULL_HANDLE) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            destroy(instance, messenger, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    std::vector<std::string> TakeMessages() {
        std::scoped_lock lock{mutex};
        std::vector<std::string> taken;
        // Swapping under the lock leaves the list empty, so each message is handed out once and
        // the next call returns only newer ones.
        taken.swap(messages);
        return taken;
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    uint32_t family = 0;
    bool write_without_format = false;
    const VkAllocationCallbacks* callbacks = nullptr;

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL Collect(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
        auto* self = static_cast<Device*>(user);
        // Layers call back on whichever thread made the Vulkan call, so several threads may arrive
        // here at once.
        std::scoped_lock lock{self->mutex};
        // The text is only valid during the callback, so it is copied into a string; a null
        // message is stored as an empty one.
        self->messages.emplace_back(data->pMessage != nullptr ? data->pMessage : "");
        // False lets the Vulkan call that raised the message carry on as normal.
        return VK_FALSE;
    }

    // Null when validation is off, which is how the destructor knows to skip it.
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::mutex mutex;
    std::vector<std::string> messages;
};

} // namespace FsrVkTest
