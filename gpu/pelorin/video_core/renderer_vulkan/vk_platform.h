// Bringing Vulkan up: loader, instance with its layers, the debug messenger, window surfaces,
// object names and the one result check.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "shim/common/assert.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

inline constexpr const char* VALIDATION_LAYER_NAME = "VK_LAYER_KHRONOS_validation";
inline constexpr const char* CRASH_DIAGNOSTIC_LAYER_NAME = "VK_LAYER_LUNARG_crash_diagnostic";

/// A compile-time message for Check.
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&str)[N]) {
        std::copy_n(str, N, value);
    }
    char value[N];
};

/// Returns when `result` is success; any other result (incomplete and suboptimal included) stops
/// the process with "Failed to {msg}: vk::Result={}" or, without a message, "vk::Result={}".
template <StringLiteral msg = "">
void Check(vk::Result result) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    if constexpr (sizeof(msg.value) > 1) {
        ASSERT_MSG(false, "Failed to {}: vk::Result={}", msg.value, vk::to_string(result));
    } else {
        ASSERT_MSG(false, "vk::Result={}", vk::to_string(result));
    }
}

/// Checks the result of a result-and-value pair and hands its value out.
template <StringLiteral msg = "", typename T>
T Check(vk::ResultValue<T>&& result_value) {
    Check<msg>(result_value.result);
    return std::move(result_value.value);
}

/// Creates the instance and fills the dispatcher's global and instance entry points. Stops when
/// the loader is missing or older than Vulkan 1.3, or when creation fails. With validation, a
/// messenger is chained into the creation, so that what the layers say while the instance is
/// created and destroyed is logged and its errors are added to `validation_errors` (when given).
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic,
                                  std::atomic<u64>* validation_errors = nullptr);

/// The instance extensions to enable for this window system, filtered by what the loader offers.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils);

/// The wanted layers that are installed, in the order validation, crash diagnostics.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic);

/// The messenger that turns layer messages into log lines and adds every error to
/// `validation_errors` (when given; it must outlive the messenger). Stops on failure.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance,
                                                     std::atomic<u64>* validation_errors = nullptr);

/// The presentation surface of a window; the caller destroys it. Stops when the window system
/// cannot present or creation fails.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info);
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& emu_window);

namespace Detail {
/// The messenger callback: one log line per message, at the level of its severity; an error adds
/// one to the `std::atomic<u64>` that `user_data` points to, when it is not null.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* callback_data,
                                                  void* user_data);
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, std::string_view name);
} // namespace Detail

/// Gives a Vulkan object its debug name (and records it for the device-loss report). A failure is
/// logged at debug level and otherwise ignored.
template <typename HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, std::string_view debug_name) {
    using CType = typename HandleType::CType;
    const u64 raw = reinterpret_cast<u64>(static_cast<CType>(handle));
    Detail::SetObjectNameRaw(device, HandleType::objectType, raw, debug_name);
}

template <typename HandleType, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle, const char* format, Args&&... args) {
    const std::string name = fmt::vformat(format, fmt::make_format_args(args...));
    SetObjectName(device, handle, std::string_view{name});
}

} // namespace Vulkan
