// What a benchmark needs of the machine. A benchmark that lacks it says so in one line and ends with
// status 0, so the bench target runs everywhere and fails only when a benchmark itself fails.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vulkan/vulkan.h>

namespace KqBench {

// Whether the X server that DISPLAY names takes a connection.
inline bool OpensXDisplay() {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) {
        return false;
    }
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    const auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    const auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    void* display = open != nullptr && close != nullptr ? open(nullptr) : nullptr;
    if (display != nullptr) {
        close(display);
    }
    dlclose(x11);
    return display != nullptr;
}

// Ends the process when no display is named (DISPLAY or WAYLAND_DISPLAY), or when only an X display
// is named and its server cannot be reached.
inline void NeedDisplay() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool named_x11 = x11 != nullptr && *x11 != '\0';
    if (!named_x11 && (wayland == nullptr || *wayland == '\0')) {
        std::printf("%s: skipped, no display (DISPLAY is not set)\n", program_invocation_short_name);
        std::exit(0);
    }
    if (named_x11 && (wayland == nullptr || *wayland == '\0') && !OpensXDisplay()) {
        std::printf("%s: skipped, no display (cannot open DISPLAY %s)\n", program_invocation_short_name, x11);
        std::exit(0);
    }
}

// Whether the Vulkan loader finds a device, asked of the loader the renderer loads too.
inline bool HasVulkanDevice() {
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (loader == nullptr) {
        return false;
    }
    const auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
    const auto create =
        get ? reinterpret_cast<PFN_vkCreateInstance>(get(VK_NULL_HANDLE, "vkCreateInstance")) : nullptr;
    bool found = false;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (create != nullptr && create(&info, nullptr, &instance) == VK_SUCCESS) {
        const auto enumerate =
            reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get(instance, "vkEnumeratePhysicalDevices"));
        const auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get(instance, "vkDestroyInstance"));
        uint32_t count = 0;
        found = enumerate != nullptr && enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0;
        if (destroy != nullptr) {
            destroy(instance, nullptr);
        }
    }
    dlclose(loader);
    return found;
}

// Ends the process when there is no Vulkan device.
inline void NeedVulkan() {
    if (!HasVulkanDevice()) {
        std::printf("%s: skipped, no Vulkan device (see VK_DRIVER_FILES)\n", program_invocation_short_name);
        std::exit(0);
    }
}

} // namespace KqBench
