// The one way the renderer includes Vulkan-Hpp: results come back as values (no exceptions), every
// call goes through the process-wide dynamic dispatcher, structures are plain aggregates.
#pragma once

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_NO_EXCEPTIONS
#endif
#ifndef VULKAN_HPP_NO_CONSTRUCTORS
#define VULKAN_HPP_NO_CONSTRUCTORS
#endif
// A failed call is reported by the caller through Check or its own message, never by an assert
// inside the header.
#ifndef VULKAN_HPP_ASSERT_ON_RESULT
#define VULKAN_HPP_ASSERT_ON_RESULT(expr)
#endif

#include <vulkan/vulkan.hpp>

#include "video_core/renderer_vulkan/vk_compat.h"
