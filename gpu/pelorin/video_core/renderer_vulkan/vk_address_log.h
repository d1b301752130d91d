// The GPU address log inside the breadcrumbs: which Vulkan object held which GPU address range.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::Breadcrumbs::AddressLog {

/// Creates the binding-report messenger on the instance (once); prints the status line on success.
void Setup(vk::Instance instance);

/// The messenger callback: records each binding and unbinding. Always returns VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL OnBinding(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                         VkDebugUtilsMessageTypeFlagsEXT types,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

/// Prints on standard output what is known about `address` within +/- `precision`.
void Describe(u64 address, u64 precision);

/// True once the messenger exists.
bool Enabled();

} // namespace Vulkan::Breadcrumbs::AddressLog

namespace Vulkan::Breadcrumbs::AddressLog {
/// Destroys the messenger if it belongs to `instance`; the instance is about to go. The log's
/// records stay, so a later report still names what was bound.
void Shutdown(vk::Instance instance);
} // namespace Vulkan::Breadcrumbs::AddressLog
