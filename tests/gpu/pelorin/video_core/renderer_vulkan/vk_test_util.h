// Test helpers for the Vulkan layer: a messenger that collects what the validation layers say.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace VkTest {

/// Collects validation warnings and errors raised on an instance while it lives.
class ValidationMessages {
public:
    explicit ValidationMessages(vk::Instance instance_) : instance{instance_} {
        const vk::DebugUtilsMessengerCreateInfoEXT ci{
            .messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning |
                               vk::DebugUtilsMessageSeverityFlagBitsEXT::eError,
            .messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                           vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral,
            .pfnUserCallback = &ValidationMessages::Callback,
            .pUserData = this,
        };
        messenger = instance.createDebugUtilsMessengerEXT(ci).value;
    }
    ~ValidationMessages() {
        instance.destroyDebugUtilsMessengerEXT(messenger);
    }

    /// Every message so far, one per entry.
    std::vector<std::string> Messages() {
        std::scoped_lock lock{mutex};
        return messages;
    }

    /// Every message so far; the collection starts empty again.
    std::vector<std::string> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(messages, {});
    }

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL Callback(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void* user) {
        auto* self = static_cast<ValidationMessages*>(user);
        const std::string text = data->pMessage != nullptr ? data->pMessage : "";
        std::scoped_lock lock{self->mutex};
        self->messages.push_back(text);
        return VK_FALSE;
    }

    vk::Instance instance;
    vk::DebugUtilsMessengerEXT messenger;
    std::mutex mutex;
    std::vector<std::string> messages;
};

} // namespace VkTest
