/*
 * Brings up the Vulkan instance, its validation messenger and the window surface, and attaches
 * debug names to objects. CreateInstance loads the Vulkan library, picks layers and extensions
 * from what is installed, and builds the structure chain that carries the layer settings and an
 * early messenger. The global dispatcher is shared state: CreateInstance fills it, and
 * CreateDebugCallback, CreateSurface and SetObjectNameRaw then call through it, so the instance
 * has to come first. Validation errors are counted in an atomic that the caller supplies and that
 * both messengers share.
 */
#include "video_core/renderer_vulkan/vk_platform.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/path_util.h"
#include "shim/core/emulator_settings.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

// Defines the storage of the global dispatcher. Exactly one source file of the program may contain
// this macro, or linking fails.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {
namespace {

constexpr u32 kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
// The name that the settings table uses to address the crash-diagnostic layer. Enabling the layer
// goes through CRASH_DIAGNOSTIC_LAYER_NAME instead, which is matched against the installed layers'
// names.
constexpr const char* kLayerSettingsLayerName = "lunarg_crash_diagnostic";

// Verbose and info messages both map to debug, which keeps layer chatter out of a log filtered at
// info. A value outside the four known bits falls back to info.
Common::Log::Level SeverityToLevel(vk::DebugUtilsMessageSeverityFlagBitsEXT severity) {
    switch (severity) {
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose:
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo:
        return spdlog::level::debug;
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning:
        return spdlog::level::warn;
    case vk::DebugUtilsMessageSeverityFlagBitsEXT::eError:
        return spdlog::level::err;
    default:
        return spdlog::level::info;
    }
}

} // namespace

namespace Detail {
// Entry point for messages from both messengers. It may run on whichever thread made the Vulkan
// call, so it touches no shared state here besides the atomic counter and the log.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* callback_data,
                                                  void* user_data) {
    // Counting comes before the log filter, so an error is counted even when its level is not
    // being logged. A null user_data turns counting off.
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT && user_data != nullptr) {
        // Relaxed order is enough because the count publishes no other data; only the increment
        // itself has to be atomic.
        static_cast<std::atomic<u64>*>(user_data)->fetch_add(1, std::memory_order_relaxed);
    }
    const auto level = SeverityToLevel(static_cast<vk::DebugUtilsMessageSeverityFlagBitsEXT>(severity));
    if (Common::Log::ShouldLog(level)) {
        // Either string may be null, for instance when a message has no ID; the format call below
        // substitutes "<null>".
        const char* id = callback_data != nullptr ? callback_data->pMessageIdName : nullptr;
        const char* text = callback_data != nullptr ? callback_data->pMessage : nullptr;
        Common::Log::Write(Common::Log::Class::Render_Vulkan, level, __FILE__, __LINE__, __func__,
                           fmt::format("{}: {}", id != nullptr ? id : "<null>",
                                       text != nullptr ? text : "<null>"));
    }
    // VK_FALSE lets the Vulkan call that triggered the message carry on. VK_TRUE would ask the
    // layer to abort it.
    return VK_FALSE;
}
} // namespace Detail

namespace {

// Shared by the messenger chained into instance creation and the one from CreateDebugCallback, so
// both filter alike and add to the same counter. The structure keeps only the pointer, so the
// counter must outlive the messengers and, when chained, the instance's destruction.
vk::DebugUtilsMessengerCreateInfoEXT MessengerInfo(std::atomic<u64>* validation_errors) {
    return {
        .messageSeverity = vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning |
                           vk::DebugUtilsMessageSeverityFlagBitsEXT::eError,
        .messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
                       vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance,
        .pfnUserCallback = Detail::DebugUtilsCallback,
        .pUserData = validation_errors,
    };
}

// Joins names for the log: two names "a" and "b" give "a, b", and an empty list gives an empty
// string.
std::string JoinNames(const std::vector<const char*>& names) {
    std::string out;
    for (const char* name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

// Where the crash-diagnostic layer writes: the user log folder.
const std::string& CrashDiagnosticPath() {
    // Built on the first call and constant afterwards, so the c_str() pointer placed in the layer
    // settings stays valid after this function returns.
    static const std::string path = Common::FS::GetUserPathString(Common::FS::PathType::LogDir);
    return path;
}

// Asks the layer itself for its extensions. The global query in GetInstanceExtensions does not
// report what an explicitly enabled layer provides.
bool LayerOffersSettings(const char* layer) {
    auto [result, properties] = vk::enumerateInstanceExtensionProperties(std::string{layer});
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer,
                  vk::to_string(result));
        // With the list emptied, a failed query takes the same path as a layer without the
        // extension: the loop finds nothing and the result is false.
        properties.clear();
    }
    for (const auto& extension : properties) {
        if (std::strncmp(extension.extensionName, Compat::EXT_LAYER_SETTINGS, VK_MAX_EXTENSION_NAME_SIZE) == 0) {
            return true;
        }
    }
    LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer);
    return false;
}

} // namespace

// Collects the wanted extensions, then keeps those the instance reports, in the order they were
// added. A missing one is logged and dropped, so later code must cope without it:
// CreateDebugCallback and CreateSurface check their entry points, and SetObjectNameRaw returns
// early.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    auto [result, properties] = vk::enumerateInstanceExtensionProperties();
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}", vk::to_string(result));
        return {};
    }

    std::vector<const char*> candidates;
    if (window_type != Frontend::WindowSystemType::Headless) {
        if (window_type == Frontend::WindowSystemType::X11) {
            candidates.push_back(Compat::KHR_XLIB_SURFACE);
            candidates.push_back(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
        } else {
            // Not fatal at this point; CreateSurface is where a window type other than X11 ends in
            // UNREACHABLE_MSG.
            LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
        }
        candidates.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
    }
    if (EmulatorSettingsImpl::IsHdrAllowed()) {
        candidates.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    }
    if (enable_debug_utils) {
        candidates.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    std::vector<const char*> extensions;
    for (const char* candidate : candidates) {
        const bool available =
            std::any_of(properties.begin(), properties.end(), [candidate](const auto& prop) {
                return std::strcmp(prop.extensionName, candidate) == 0;
            });
        if (available) {
            // Stores the candidate's pointer and not prop.extensionName, because properties is
            // destroyed when this function returns.
            extensions.push_back(candidate);
        } else {
            LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", candidate);
        }
    }
    return extensions;
}

// Filters the requested layers in the same way as GetInstanceExtensions. A layer that is not
// installed is logged as an error, yet start-up continues without it.
std::vector<const char*> GetInstanceLayers(bool enable_validation, bool enable_crash_diagnostic) {
    auto [result, properties] = vk::enumerateInstanceLayerProperties();
    if (result != vk::Result::eSuccess || properties.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }

    std::vector<const char*> candidates;
    if (enable_validation) {
        candidates.push_back(VALIDATION_LAYER_NAME);
    }
    if (enable_crash_diagnostic) {
        candidates.push_back(CRASH_DIAGNOSTIC_LAYER_NAME);
    }

    std::vector<const char*> layers;
    for (const char* candidate : candidates) {
        const bool available =
            std::any_of(properties.begin(), properties.end(), [candidate](const auto& prop) {
                return std::strcmp(prop.layerName, candidate) == 0;
            });
        if (available) {
            layers.push_back(candidate);
        } else {
            LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", candidate);
        }
    }
    return layers;
}

// The steps depend on each other: load the library, fill the dispatcher with the global functions,
// check the version, choose layers before asking them about settings, create the instance, then
// fill the dispatcher again from it. The caller owns the returned handle.
vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation,
                                  bool enable_crash_diagnostic, std::atomic<u64>* validation_errors) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");

    // Static, so the library stays loaded after this call; the function pointers in the dispatcher
    // lead into it.
    static vk::DynamicLoader dl;
    const auto get_instance_proc_addr =
        dl.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    ASSERT_MSG(get_instance_proc_addr != nullptr,
               "The Vulkan loader (libvulkan.so.1) could not be loaded");
    // Without an instance, only the global functions can be resolved, such as the version, layer
    // and extension queries and vkCreateInstance.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);

    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion. The value then stays at 1.0 and the
    // assertion below stops start-up.
    u32 available_version = VK_API_VERSION_1_0;
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion != nullptr) {
        const auto [result, version] = vk::enumerateInstanceVersion();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
        available_version = version;
    }
    ASSERT_MSG(available_version >= kVersion13,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               VK_API_VERSION_MAJOR(available_version), VK_API_VERSION_MINOR(available_version));

    const std::vector<const char*> layers = GetInstanceLayers(enable_validation, enable_crash_diagnostic);
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);

    bool layer_settings = false;
    for (const char* layer : layers) {
        // Every layer is asked, so each one without settings support is reported.
        layer_settings |= LayerOffersSettings(layer);
    }
    if (layer_settings) {
        // Added after the availability filter, since the extension comes from a layer and the
        // global list need not name it.
        extensions.push_back(Compat::EXT_LAYER_SETTINGS);
    }
    // Has to happen before instance_ci takes extensions.data(), because growing the vector can
    // move its storage.
    if (Dlss* const dlss = Dlss::Get()) {
        dlss->AppendInstanceExtensions(extensions);
    }

    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", JoinNames(extensions));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", JoinNames(layers));

    const u32 enable_core = 1;
    const u32 enable_sync = EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? 1 : 0;
    const u32 enable_gpuav = 0;
    const u32 enable_force_barriers = 1;
    const char* crash_path = CrashDiagnosticPath().c_str();
    using Compat::LAYER_SETTING_TYPE_BOOL32_EXT;
    using Compat::LAYER_SETTING_TYPE_STRING_EXT;
    // Each entry stores the address of its value, so these locals must live until the instance is
    // created. A string setting expects an array of char pointers, hence &crash_path and not
    // crash_path. The seven gpuav entries share one value, 0, and both synchronisation entries
    // follow the same user setting.
    const Compat::LayerSettingEXT settings[] = {
        {VALIDATION_LAYER_NAME, "validate_core", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_core},
        {VALIDATION_LAYER_NAME, "validate_sync", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_sync},
        {VALIDATION_LAYER_NAME, "syncval_submit_time_validation", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_sync},
        {VALIDATION_LAYER_NAME, "gpuav_enable", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_descriptor_checks", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_buffers_validation", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_indirect_draws_buffers", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_indirect_dispatches_buffers", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_indirect_trace_rays_buffers", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {VALIDATION_LAYER_NAME, "gpuav_buffer_copies", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_gpuav},
        {kLayerSettingsLayerName, "output_path", LAYER_SETTING_TYPE_STRING_EXT, 1, &crash_path},
        {kLayerSettingsLayerName, "sync_after_commands", LAYER_SETTING_TYPE_BOOL32_EXT, 1, &enable_force_barriers},
    };
    Compat::LayerSettingsCreateInfoEXT layer_settings_ci{
        .settingCount = static_cast<u32>(std::size(settings)),
        .pSettings = settings,
    };

    const vk::ApplicationInfo application_info{
        .pApplicationName = "Pelorin",
        .applicationVersion = VK_MAKE_VERSION(1, 0, 0),
        .pEngineName = "Pelorin Vulkan",
        .engineVersion = VK_MAKE_VERSION(1, 0, 0),
        .apiVersion = available_version,
    };
    // The layers report on the instance's own creation and destruction only to a messenger chained
    // here; the one made after creation hears everything in between.
    const bool chain_messenger =
        enable_validation && std::any_of(extensions.begin(), extensions.end(), [](const char* name) {
            return std::strcmp(name, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
        });
    // Must stay in scope until createInstanceUnique returns, because the chain may hold its
    // address.
    vk::DebugUtilsMessengerCreateInfoEXT messenger_ci = MessengerInfo(validation_errors);
    // A layer that does not know the settings structure must never see it.
    const void* chain = chain_messenger ? static_cast<const void*>(&messenger_ci) : nullptr;
    if (layer_settings) {
        // The chain is built back to front. With both parts it runs instance_ci,
        // layer_settings_ci, messenger_ci; with settings alone, layer_settings_ci ends in null;
        // with neither, instance_ci.pNext is null.
        layer_settings_ci.pNext = chain;
        chain = &layer_settings_ci;
    }
    const vk::InstanceCreateInfo instance_ci{
        .pNext = chain,
        .pApplicationInfo = &application_info,
        .enabledLayerCount = static_cast<u32>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };

    auto [result, instance] = vk::createInstanceUnique(instance_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}", vk::to_string(result));
    // Resolves the instance-level functions, which the first init could not reach. Creating a
    // messenger or surface and destroying the instance all rely on this.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // A structured binding is not moved implicitly on return, and a unique handle cannot be
    // copied, so std::move is required.
    return std::move(instance);
}

// Call after CreateInstance, which loads the function checked here; the pointer is null when the
// debug utils extension was not enabled. The caller owns the messenger and must destroy it before
// the instance.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance, std::atomic<u64>* validation_errors) {
    ASSERT_MSG(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDebugUtilsMessengerEXT != nullptr,
               "Failed to create debug callback: {}", "VK_EXT_debug_utils is not available");
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(MessengerInfo(validation_errors));
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               vk::to_string(result));
    return std::move(messenger);
}

// Returns a plain handle, so nothing destroys the surface automatically; the owner has to do so
// before the instance goes away.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (window_info.type == Frontend::WindowSystemType::X11) {
        const auto create = reinterpret_cast<Compat::PFN_CreateXlibSurfaceKHR>(
            VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr(instance, "vkCreateXlibSurfaceKHR"));
        // The lookup yields null when the Xlib surface extension is not enabled, for example after
        // GetInstanceExtensions dropped it as unavailable.
        if (create == nullptr) {
            UNREACHABLE_MSG("Presentation not supported on this platform");
        }
        const Compat::XlibSurfaceCreateInfoKHR surface_ci{
            .dpy = window_info.display_connection,
            .window = reinterpret_cast<unsigned long>(window_info.render_surface),
        };
        if (create(instance, &surface_ci, nullptr, &surface) != VK_SUCCESS) {
            UNREACHABLE_MSG("Failed to initialize X11 surface");
        }
    }
    // Reached with a null handle by every window type other than X11, as the branch above is the
    // only one that assigns surface.
    if (surface == VK_NULL_HANDLE) {
        UNREACHABLE_MSG("Presentation not supported on this platform");
    }
    return vk::SurfaceKHR{surface};
}

vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSDL& emu_window) {
    return CreateSurface(instance, emu_window.GetWindowInfo());
}

namespace Detail {

// Records the name with Breadcrumbs first, so it is kept even when the driver cannot be given it.
// The type must match the raw handle, since a u64 no longer carries it.
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, std::string_view name) {
    Breadcrumbs::NoteObjectName(handle, name);
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        return; // debug utils not enabled: names exist only for the device-loss report
    }
    // A string_view need not end in a null character, while pObjectName must, so the text is
    // copied.
    const std::string text{name};
    const vk::DebugUtilsObjectNameInfoEXT name_info{
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = text.c_str(),
    };
    const vk::Result result = device.setDebugUtilsObjectNameEXT(name_info);
    // A failed naming call is only logged at debug level: the object itself is unaffected and the
    // caller goes on.
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", vk::to_string(result));
    }
}

} // namespace Detail
} // namespace Vulkan
