/*
 * Picks a GPU, creates the Vulkan device on it with the extensions and features the renderer can
 * use, and answers questions about it afterwards. Most of the setup runs through Construct, which
 * gathers the layer version, extension list and properties that CreateDevice then reads.
 * CreateDevice queries support, records accepted extensions in member flags and requests the
 * matching feature structures by those flags. The constructor without a device index or window
 * stops after listing the devices and leaves `device` null, which the destructor allows for. The
 * memory queries reuse the heap list chosen at start-up.
 */
#include "video_core/renderer_vulkan/vk_instance.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/vk_address_log.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr412.h"

namespace Vulkan {
namespace {

// API versions pack major, minor and patch from high bits to low, so a plain integer comparison
// orders them: 1.2.200 is below this value and 1.3.0 equals it.
constexpr u32 kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr u64 kGiB = 1ull << 30;

// A failed enumeration stops the process. An empty list is returned as it is, and Construct checks
// for that case.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    auto [result, devices] = instance.enumeratePhysicalDevices();
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(result));
    // A structured binding is not moved from implicitly on return, so without std::move the vector
    // would be copied.
    return std::move(devices);
}

// The separator is added once something is in the output: {"a", "b"} gives "a, b", and an empty
// span gives an empty string.
std::string JoinStrings(std::span<const std::string> names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

// A pNext chain built link by link; each structure is linked only when its condition holds.
class Chain {
public:
    // The head must be a Vulkan structure starting with sType and pNext, since the chain is edited
    // through VkBaseOutStructure. Its own pNext is overwritten by the first Link.
    explicit Chain(void* head) : tail{static_cast<VkBaseOutStructure*>(head)} {}
    // Linking A and then B gives head -> A -> B -> null. The chain holds addresses, so each
    // structure must stay alive and in place until the Vulkan call that reads the chain returns.
    // Link a structure once: a second Link would clear its pNext and drop what followed it.
    template <typename T>
    void Link(T& next) {
        auto* node = reinterpret_cast<VkBaseOutStructure*>(&next);
        node->pNext = nullptr;
        tail->pNext = node;
        tail = node;
    }

private:
    VkBaseOutStructure* tail;
};

// The spec version of an installed instance layer; 0 when it is not installed.
u32 LayerVersion(const char* name) {
    // A failed query gives the same 0 as a missing layer, and CreateDevice takes 0 to mean that no
    // extension has to be withheld.
    auto [result, layers] = vk::enumerateInstanceLayerProperties();
    if (result != vk::Result::eSuccess) {
        return 0;
    }
    for (const auto& layer : layers) {
        if (std::strcmp(layer.layerName, name) == 0) {
            return layer.specVersion;
        }
    }
    return 0;
}

// The extensions whose structures are newer than the system's Vulkan headers (declared in
// vk_compat.h). A validation layer built from headers no newer than ours calls those structures
// unknown, and whatever it says after that about the chain is guesswork.
constexpr std::array kNewerThanHeaders{
    Compat::KHR_MAINTENANCE_5,
    Compat::KHR_MAINTENANCE_6,
    Compat::KHR_MAINTENANCE_8,
    Compat::EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE,
    Compat::VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT,
    Compat::KHR_COOPERATIVE_MATRIX,
    Compat::EXT_SHADER_FLOAT8,
};

} // namespace

// The largest single heap counts, not the sum: device-local heaps of 8 GiB and 256 MiB give 8 GiB.
// Without a device-local heap the result is 0.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

void RankPhysicalDevices(std::vector<PhysicalDeviceRecord>& records) {
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        const bool a13 = a.api_version >= kVersion13;
        const bool b13 = b.api_version >= kVersion13;
        if (a13 != b13) {
            return a13;
        }
        const bool a_discrete = a.type == vk::PhysicalDeviceType::eDiscreteGpu;
        const bool b_discrete = b.type == vk::PhysicalDeviceType::eDiscreteGpu;
        if (a_discrete != b_discrete) {
            return a_discrete;
        }
        const bool a_cpu = a.type == vk::PhysicalDeviceType::eCpu;
        const bool b_cpu = b.type == vk::PhysicalDeviceType::eCpu;
        if (a_cpu != b_cpu) {
            // The test is reversed here because being a CPU device is the worse case: `a` goes
            // first when `b` is the CPU one.
            return b_cpu;
        }
        return LargestDeviceLocalHeap(a.memory) > LargestDeviceLocalHeap(b.memory);
    });
}

// The heaps must be given in the driver's order, because the positions saved in valid_heaps later
// index the driver's budget arrays. A discrete GPU counts its device-local heaps; an integrated
// one counts every heap, since its memory is shared with the system.
MemoryBudget ComputeMemoryBudget(bool integrated, bool has_budget_extension,
                                 std::span<const HeapBudgetInput> heaps) {
    MemoryBudget out{};
    u64 capacity = 0;
    u64 usage = 0;
    for (u64 i = 0; i < heaps.size(); ++i) {
        if (!integrated && !heaps[i].device_local) {
            continue;
        }
        out.valid_heaps.push_back(i);
        // With the extension, the driver's current budget takes the place of the heap size.
        // Without it, usage stays 0 and the full size is the capacity.
        if (has_budget_extension) {
            capacity += heaps[i].budget;
            usage += heaps[i].usage;
        } else {
            capacity += heaps[i].size;
        }
    }
    if (integrated) {
        // Shared memory: what others use now and a fixed reserve for the system are held back.
        const s64 left = static_cast<s64>(capacity) - static_cast<s64>(usage) - static_cast<s64>(8 * kGiB);
        // Signed arithmetic lets the difference drop below zero instead of wrapping to a huge
        // budget. With 16 GiB of capacity and 3 GiB in use, 5 GiB are left; with 12 GiB and 3 GiB
        // just 1 GiB would be left, so the floor of 2 GiB applies.
        out.total_memory_budget = left < static_cast<s64>(2 * kGiB) ? 2 * kGiB : static_cast<u64>(left);
    } else {
        // An eighth is held back, but at most 1 GiB: a capacity of 4 GiB gives 3.5 GiB, 8 GiB
        // gives 7 GiB and 24 GiB gives 23 GiB.
        out.total_memory_budget = capacity - std::min(capacity / 8, kGiB);
    }
    return out;
}

// Prints once per kind for the whole process, since the flags are static and do not belong to an
// Instance. A kind starting with 'i' uses the image flag and anything else the buffer flag.
void NoteOverBudget(const char* kind) {
    static std::atomic<bool> image_noted{false};
    static std::atomic<bool> buffer_noted{false};
    std::atomic<bool>& flag = (kind != nullptr && kind[0] == 'i') ? image_noted : buffer_noted;
    // exchange returns the previous value, so when several threads arrive together exactly one of
    // them sees false and prints.
    if (flag.exchange(true)) {
        return;
    }
    std::printf("GPU: video memory full: %s memory allocated past the driver's budget (the driver may "
                "keep it in system memory: slower, but the game goes on). A lower output resolution "
                "or upscaler preset needs less.\n",
                kind);
    std::fflush(stdout);
}

// Lists the devices without opening one. No logical device or allocator is made, so methods that
// need either cannot be used on such an object.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic)
    : instance{CreateInstance(Frontend::WindowSystemType::Headless, enable_validation, enable_crash_diagnostic,
                              &validation_errors)},
      physical_devices{EnumeratePhysicalDevices(*instance)} {}

Instance::Instance(s32 physical_device_index, bool enable_validation) {
    Construct(Frontend::WindowSystemInfo{}, physical_device_index, enable_validation, false);
}

Instance::Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic) {
    Construct(window.GetWindowInfo(), physical_device_index, enable_validation, enable_crash_diagnostic);
}

Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    Construct(window_info, physical_device_index, enable_validation, enable_crash_diagnostic);
}

// The steps depend on one another: CreateDevice reads the layer version, extension list and
// properties stored before it, and the memory collection at the end uses a flag that CreateDevice
// sets. A failed extension query is only logged here, but CreateDevice then refuses the empty
// list.
void Instance::Construct(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                         bool enable_validation, bool enable_crash_diagnostic) {
    // CreateDevice asks for the swapchain extension only when this is set.
    presentation = window_info.type != Frontend::WindowSystemType::Headless;
    instance = CreateInstance(window_info.type, enable_validation, enable_crash_diagnostic, &validation_errors);
    physical_devices = EnumeratePhysicalDevices(*instance);
    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance, &validation_errors);
        // Needed before CreateDevice, which compares it with the version of the Vulkan headers to
        // decide which extensions to leave out.
        validation_layer_version = LayerVersion(VALIDATION_LAYER_NAME);
    }

    const std::size_t num_devices = physical_devices.size();
    ASSERT_MSG(num_devices > 0, "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", num_devices);

    // A negative index means automatic choice. Each record carries the device's original position,
    // because sorting moves the records and leaves physical_devices alone.
    if (physical_device_index < 0) {
        std::vector<PhysicalDeviceRecord> records;
        for (u64 i = 0; i < num_devices; ++i) {
            const auto props = physical_devices[i].getProperties2().properties;
            records.push_back({i, props.apiVersion, props.deviceType, physical_devices[i].getMemoryProperties()});
        }
        RankPhysicalDevices(records);
        physical_device = physical_devices[records.front().index];
    } else {
        // The index is non-negative here, so the cast keeps its value. With two devices, 0 and 1
        // pass and 2 stops the process.
        ASSERT_MSG(static_cast<std::size_t>(physical_device_index) < num_devices,
                   "Invalid physical device index {} provided when only {} devices exist",
                   physical_device_index, num_devices);
        physical_device = physical_devices[physical_device_index];
    }

    auto [ext_result, extensions] = physical_device.enumerateDeviceExtensionProperties();
    if (ext_result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}", vk::to_string(ext_result));
    } else {
        // The names are copied into strings because the property list ends with this function,
        // while CreateDevice and the log still need them.
        for (const auto& extension : extensions) {
            available_extensions.emplace_back(extension.extensionName.data());
        }
    }

    BuildFormatTable();
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    // Runs ahead of the version check so that the console and the log already name the GPU, driver
    // and Vulkan version when that check stops the process.
    CollectDeviceParameters();

    ASSERT_MSG(properties.apiVersion >= kVersion13,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               VK_API_VERSION_MAJOR(properties.apiVersion), VK_API_VERSION_MINOR(properties.apiVersion));

    // Later code relies on a device: a failure stops here, its reason already logged.
    ASSERT_MSG(CreateDevice(), "Failed to create the Vulkan device (see the log above)");

    // Has to follow CreateDevice, which sets supports_memory_budget; that flag decides whether the
    // driver's budget figures are used at all.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

Instance::~Instance() {
    // Diagnostics let go of what they hold on this device and instance before those go.
    if (device) {
        Breadcrumbs::Shutdown(*this);
    } else if (instance) {
        // Reached by an object that only listed the devices: it has an instance but no device.
        Breadcrumbs::AddressLog::Shutdown(*instance);
    }
    // VMA frees its memory blocks through the device, so the allocator goes before the device. The
    // debug callback and the device in turn go before the instance they were created from.
    if (allocator != nullptr) {
        vmaDestroyAllocator(allocator);
    }
    debug_callback.reset();
    device.reset();
    instance.reset();
}

// The view points into `properties`, so it is valid no longer than this Instance. strnlen bounds
// the read in case the name fills the array without a terminator.
std::string_view Instance::GetModelName() const {
    const char* name = properties.deviceName.data();
    return std::string_view{name, strnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE)};
}

// driverVersion has no layout common to all drivers: vendors pack it their own way, so the same
// number reads differently depending on the driver ID.
std::string DriverVersionName(vk::DriverId driver_id, u32 version) {
    switch (static_cast<u32>(driver_id)) {
    case 5: // Intel proprietary (Windows)
        // The low 14 bits hold the second part: 1656895 is 101 * 16384 + 2111 and gives
        // "101.2111".
        return fmt::format("{}.{}", version >> 14, version & 0x3fff);
    case 4: // NVIDIA proprietary
        return fmt::format("{}.{}.{}.{}", version >> 22, (version >> 14) & 0xff, (version >> 6) & 0xff,
                           version & 0x3f);
    default:
        // Fields of 10, 10 and 12 bits from the top: 96473092 holds 23, 1 and 4, which gives
        // "23.1.4".
        return fmt::format("{}.{}.{}", version >> 22, (version >> 12) & 0x3ff, version & 0xfff);
    }
}

std::string Instance::GetDriverVersionName() const {
    return DriverVersionName(driver_id, properties.driverVersion);
}

// Reads the name and versions from `properties`, so Construct must have filled it. Within the
// method, driver_id has to be stored before GetDriverVersionName, which picks the bit layout by
// it.
void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver_props{};
    vk::PhysicalDeviceProperties2 props2{.pNext = &driver_props};
    physical_device.getProperties2(&props2);
    driver_id = driver_props.driverID;
    vendor_name = driver_props.driverName.data();

    // An owning copy, because printf needs a terminated string and a string_view does not promise
    // one.
    const std::string model{GetModelName()};
    const std::string driver_name = fmt::format("{} {}", vendor_name, GetDriverVersionName());
    const std::string api_version =
        fmt::format("{}.{}.{}", VK_API_VERSION_MAJOR(properties.apiVersion),
                    VK_API_VERSION_MINOR(properties.apiVersion), VK_API_VERSION_PATCH(properties.apiVersion));
    // Converts bytes to MiB: a heap of 8 GiB gives 8192.
    const u64 vram_mib = LargestDeviceLocalHeap(physical_device.getMemoryProperties()) >> 20;

    std::printf("GPU: %s%s, %llu MiB VRAM, driver %s (%s), Vulkan %s\n", model.c_str(),
                IsIntegrated() ? " (integrated)" : "", static_cast<unsigned long long>(vram_mib),
                driver_name.c_str(), driver_props.driverInfo.data(), api_version.c_str());
    std::fflush(stdout);

    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", vendor_name);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", model);
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}", IsIntegrated() ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}", driver_name);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", api_version);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", JoinStrings(available_extensions));
}

// Asks what the device supports, enables the extensions it wants, then builds a second feature
// chain that requests the supported features in use. The q_ structures hold the answers and the e_
// structures the requests. Returns false when the device lists no extensions, has no graphics
// queue family or cannot be created; a missing required extension or robustness feature stops the
// process instead.
bool Instance::CreateDevice() {
    // While a validation layer older than the newest structures is active, their extensions are
    // left out: the layer would otherwise report every chain that holds one.
    const bool withhold_newer = validation_layer_version != 0 &&
                                VK_API_VERSION_PATCH(validation_layer_version) <= VK_HEADER_VERSION;
    // With headers at patch 280, a layer at patch 280 or lower makes the listed extensions count
    // as absent, while one at 281 does not. Layer version 0 withholds nothing.
    const auto withheld = [&](std::string_view name) {
        return withhold_newer && std::find(kNewerThanHeaders.begin(), kNewerThanHeaders.end(), name) !=
                                     kNewerThanHeaders.end();
    };
    // The support queries and add_extension both go through this test, so a withheld extension is
    // treated like one the driver lacks: its structure is not linked and add_extension refuses it.
    const auto has_extension = [&](std::string_view name) {
        return !withheld(name) && std::find(available_extensions.begin(), available_extensions.end(), name) !=
                                      available_extensions.end();
    };
    // This loop only logs; the withholding itself happens in has_extension.
    for (const char* name : kNewerThanHeaders) {
        if (withheld(name) && std::find(available_extensions.begin(), available_extensions.end(), name) !=
                                  available_extensions.end()) {
            LOG_INFO(Render_Vulkan, "Extension {} left out: the validation layer does not know its structures",
                     name);
        }
    }

    // Host-pointer import serves only memory that is host memory anyway: on a CPU device it lets
    // the process hand over pages it mapped itself, which stay untouched until written.
    const bool wants_host_import = properties.deviceType == vk::PhysicalDeviceType::eCpu &&
                                   has_extension(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);

    // Supported features. A structure is asked about only when its extension exists, so an
    // older layer or driver never meets a structure it does not know.
    vk::PhysicalDeviceFeatures2 q_features2{};
    // These are zero-initialised, so a structure that is not linked below still reads as having
    // every feature off. Later code can therefore test its fields without checking the extension
    // again.
    vk::PhysicalDeviceVulkan11Features q_vk11{};
    vk::PhysicalDeviceVulkan12Features q_vk12{};
    vk::PhysicalDeviceVulkan13Features q_vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT q_robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT q_dyn3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT q_list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT q_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR q_workgroup{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT q_2d_view_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR q_clock{};
    Compat::PhysicalDeviceComputeShaderDerivativesFeaturesKHR q_derivatives{};
    Compat::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE q_mixed_dot{};
    vk::PhysicalDeviceFaultFeaturesEXT q_fault{};
    vk::PhysicalDeviceAddressBindingReportFeaturesEXT q_address_binding{};
    Compat::PhysicalDeviceCooperativeMatrixFeaturesKHR q_cooperative_matrix{};
    Compat::PhysicalDeviceShaderFloat8FeaturesEXT q_float8{};
    {
        Chain chain{&q_features2};
        // The core structures need no extension test, as Construct has already required Vulkan 1.3
        // from the device.
        chain.Link(q_vk11);
        chain.Link(q_vk12);
        chain.Link(q_vk13);
        const auto link_if = [&](auto& structure, const char* extension) {
            if (has_extension(extension)) {
                chain.Link(structure);
            }
        };
        link_if(q_robustness2, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
        link_if(q_dyn3, VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
        link_if(q_list_restart, VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
        link_if(q_atomic_float2, VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
        link_if(q_workgroup, VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
        link_if(q_2d_view_of_3d, VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
        link_if(q_clock, VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
        link_if(q_derivatives, Compat::KHR_COMPUTE_SHADER_DERIVATIVES);
        link_if(q_mixed_dot, Compat::VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT);
        link_if(q_fault, VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
        link_if(q_address_binding, VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME);
        link_if(q_cooperative_matrix, Compat::KHR_COOPERATIVE_MATRIX);
        link_if(q_float8, Compat::EXT_SHADER_FLOAT8);
        physical_device.getFeatures2(&q_features2);
    }
    features = q_features2.features;

    {
        vk::PhysicalDeviceProperties2 props2{};
        Chain chain{&props2};
        chain.Link(vk11_props);
        chain.Link(vk12_props);
        chain.Link(vk13_props);
        if (has_extension(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) {
            chain.Link(push_descriptor_props);
        }
        // The import alignment and similar limits are asked for only when the import may be used;
        // otherwise the structure keeps its earlier contents.
        if (wants_host_import) {
            chain.Link(external_memory_host_props);
        }
        physical_device.getProperties2(&props2);
        // The links served this one query. Clearing them lets the member structures be read or
        // copied later without pointing at one another.
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext = nullptr;
        external_memory_host_props.pNext = nullptr;
    }
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    // The list is also empty when Construct could not query the extensions.
    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return false;
    }

    std::vector<const char*> enabled;
    enabled.reserve(64);
    // Returns whether the extension was enabled, and the callers below keep that answer in flags.
    // A refusal adds nothing to `enabled`, so after each call the list holds exactly the accepted
    // names, in the order they were asked for.
    const auto add_extension = [&](const char* name) {
        if (!has_extension(name)) {
            LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
            return false;
        }
        LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
        enabled.push_back(name);
        return true;
    };

    // The swapchain needs the instance's surface extension, which a headless instance lacks.
    if (presentation) {
        // The call inside the assert is also what enables the extension, so ASSERT_MSG must
        // evaluate its condition in every build. The same holds for the required extensions in the
        // loop below.
        ASSERT_MSG(add_extension(VK_KHR_SWAPCHAIN_EXTENSION_NAME), "Required Vulkan extension unavailable: {}",
                   VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    }
    for (const char* required : {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME,
                                 VK_EXT_ROBUSTNESS_2_EXTENSION_NAME}) {
        ASSERT_MSG(add_extension(required), "Required Vulkan extension unavailable: {}", required);
    }
    // The extension can exist without each of its features, so they are checked one by one here;
    // e_robustness2 further down requests all three unconditionally.
    ASSERT_MSG(q_robustness2.robustBufferAccess2, "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(q_robustness2.robustImageAccess2, "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(q_robustness2.nullDescriptor, "Required Vulkan feature unavailable: nullDescriptor");

    maintenance_5 = add_extension(Compat::KHR_MAINTENANCE_5);
    maintenance_6 = add_extension(Compat::KHR_MAINTENANCE_6);
    // The feature is tested first, so on a device without it the extension is not enabled and no
    // warning is logged.
    device_fault = q_fault.deviceFault && add_extension(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    {
        // On unless the variable starts with '0': unset and empty both leave the report on, and
        // "0" turns it off.
        const char* address_log = std::getenv("KQ_GPU_ADDRESS_LOG");
        const bool wanted = address_log == nullptr || address_log[0] != '0';
        address_binding_report = wanted && q_address_binding.reportAddressBinding &&
                                 add_extension(VK_EXT_DEVICE_ADDRESS_BINDING_REPORT_EXTENSION_NAME);
    }
    maintenance_8 = add_extension(Compat::KHR_MAINTENANCE_8);
    if (add_extension(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        // add_extension pushes nothing when it refuses, so in that case the last name is still the
        // layout extension and pop_back removes just that one.
        attachment_feedback_loop = add_extension(Compat::EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE);
        if (!attachment_feedback_loop) {
            enabled.pop_back(); // the layout alone is of no use
        }
    }
    depth_range_unrestricted = add_extension(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    dynamic_state_3 = add_extension(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    if (dynamic_state_3) {
        // The copy is kept for use after this function, so its pNext is cleared: it would
        // otherwise point at a local structure that is gone by then. The other feature copies
        // below are treated the same way.
        dynamic_state_3_features = q_dyn3;
        dynamic_state_3_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                 static_cast<bool>(dynamic_state_3_features.extendedDynamicState3ColorWriteMask));
    }
    custom_border_color = add_extension(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    depth_clip_control = add_extension(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    depth_clip_enable = add_extension(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    vertex_input_dynamic_state = add_extension(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    // Where IsKosmicKrisp() is true the extension is not requested even if the driver offers it,
    // and list_restart keeps its initial value.
    if (!IsKosmicKrisp()) {
        list_restart = add_extension(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    }
    if (list_restart) {
        list_restart_features = q_list_restart;
        list_restart_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}",
                 static_cast<bool>(list_restart_features.primitiveTopologyListRestart));
        LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                 static_cast<bool>(list_restart_features.primitiveTopologyPatchListRestart));
    }
    // The KHR barycentric extension is tried only when the AMD one is unavailable, so at most one
    // of the two is enabled.
    amd_shader_explicit_vertex_parameter = add_extension(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    if (!amd_shader_explicit_vertex_parameter) {
        fragment_shader_barycentric = add_extension(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    }
    provoking_vertex = add_extension(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    shader_stencil_export = add_extension(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    image_load_store_lod = add_extension(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    amd_gcn_shader = add_extension(VK_AMD_GCN_SHADER_EXTENSION_NAME);
    amd_shader_trinary_minmax = add_extension(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    nv_framebuffer_mixed_samples = add_extension(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    amd_mixed_attachment_samples = add_extension(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    shader_atomic_float = add_extension(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    shader_atomic_float2 = add_extension(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    if (shader_atomic_float2) {
        shader_atomic_float2_features = q_atomic_float2;
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                 static_cast<bool>(shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax));
        LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                 static_cast<bool>(shader_atomic_float2_features.shaderImageFloat32AtomicMinMax));
    }
    workgroup_memory_explicit_layout = add_extension(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    if (workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = q_workgroup;
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}",
                 static_cast<bool>(q_workgroup.workgroupMemoryExplicitLayout));
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 static_cast<bool>(q_workgroup.workgroupMemoryExplicitLayoutScalarBlockLayout));
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 static_cast<bool>(q_workgroup.workgroupMemoryExplicitLayout16BitAccess));
    }
    image_2d_view_of_3d = add_extension(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    if (image_2d_view_of_3d) {
        image_2d_view_of_3d_features = q_2d_view_of_3d;
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}", static_cast<bool>(q_2d_view_of_3d.image2DViewOf3D));
        LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}", static_cast<bool>(q_2d_view_of_3d.sampler2DViewOf3D));
    }
    image_view_min_lod = add_extension(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    supports_memory_budget = add_extension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    compute_shader_derivatives = add_extension(Compat::KHR_COMPUTE_SHADER_DERIVATIVES);
    // The shader feature is tested before the extension is enabled, which is why e_mixed_dot can
    // request it with a constant VK_TRUE.
    mixed_float_dot_product = q_mixed_dot.shaderMixedFloatDotProductFloat16AccFloat32 &&
                              add_extension(Compat::VALVE_SHADER_MIXED_FLOAT_DOT_PRODUCT);
    if (compute_shader_derivatives) {
        compute_shader_derivatives_features = q_derivatives;
        compute_shader_derivatives_features.pNext = nullptr;
    }
    shader_clock = add_extension(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    amd_buffer_marker = add_extension(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
    full_screen_exclusive = add_extension("VK_EXT_full_screen_exclusive");
    // Stays false on a device that is not a CPU, even if the driver offers the extension.
    host_pointer_import = wants_host_import && add_extension(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    if (shader_clock) {
        shader_clock_features = q_clock;
        shader_clock_features.pNext = nullptr;
        LOG_INFO(Render_Vulkan, "- shaderSubgroupClock: {}", static_cast<bool>(q_clock.shaderSubgroupClock));
    }
    // AMD's FSR 4.1.2 library, when it is wanted, needs cooperative matrices (and float8 if offered).
    const bool fsr412_wish = Fsr412::Wanted(Dlss::VendorId(properties.vendorID));
    // add_extension stands last in both conditions, so each extension is enabled only when its
    // features are supported and the library is wanted. Float8 also depends on cooperative_matrix,
    // so it is not enabled alone.
    const bool cooperative_matrix =
        fsr412_wish && q_cooperative_matrix.cooperativeMatrix && add_extension(Compat::KHR_COOPERATIVE_MATRIX);
    const bool float8 = cooperative_matrix && q_float8.shaderFloat8 && q_float8.shaderFloat8CooperativeMatrix &&
                        add_extension(Compat::EXT_SHADER_FLOAT8);

    const auto families = physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return false;
    }
    bool found_graphics = false;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            queue_family_index = i;
            found_graphics = true;
        }
    }
    if (!found_graphics) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return false;
    }

    // These members, like `features` above, record what the device supports and not what gets
    // enabled. A field that is true here can be used by a shader or command only if the e_
    // structures below request it too, so a new use of a feature needs a line there.
    vk12_features = q_vk12;
    vk12_features.pNext = nullptr;
    vk13_features = q_vk13;
    vk13_features.pNext = nullptr;

    if (fsr412_wish) {
        // Cooperative matrices and float8 are not part of this flag; the printed line reports them
        // next to it.
        fsr412_device_ready = q_vk11.variablePointersStorageBuffer && q_vk11.variablePointers &&
                              q_vk12.vulkanMemoryModel && q_vk12.vulkanMemoryModelDeviceScope &&
                              q_vk12.descriptorBindingPartiallyBound && q_vk13.computeFullSubgroups;
        std::printf("FSR 4.1.2: device features %s (cooperative matrix %d, float8 %d)\n",
                    fsr412_device_ready ? "on" : "missing", cooperative_matrix ? 1 : 0, float8 ? 1 : 0);
        std::fflush(stdout);
    }

    // The feature set the device is created with, in the order of its structures.
    const auto& q = q_features2.features;
    // Values are copied from the supported set instead of being set to true, because device
    // creation fails when an unsupported feature is requested. A feature missing from this list
    // stays off even where the device has it. robustBufferAccess must stay in the list, as Vulkan
    // allows robustBufferAccess2 only together with it.
    vk::PhysicalDeviceFeatures2 e_features2{
        .features = {
            .robustBufferAccess = q.robustBufferAccess,
            .imageCubeArray = q.imageCubeArray,
            .independentBlend = q.independentBlend,
            .geometryShader = q.geometryShader,
            .tessellationShader = q.tessellationShader,
            .sampleRateShading = q.sampleRateShading,
            .dualSrcBlend = q.dualSrcBlend,
            .logicOp = q.logicOp,
            .multiDrawIndirect = q.multiDrawIndirect,
            .depthClamp = q.depthClamp,
            .depthBiasClamp = q.depthBiasClamp,
            .fillModeNonSolid = q.fillModeNonSolid,
            .depthBounds = q.depthBounds,
            .wideLines = q.wideLines,
            .multiViewport = q.multiViewport,
            .samplerAnisotropy = q.samplerAnisotropy,
            .vertexPipelineStoresAndAtomics = q.vertexPipelineStoresAndAtomics,
            .fragmentStoresAndAtomics = q.fragmentStoresAndAtomics,
            .shaderImageGatherExtended = q.shaderImageGatherExtended,
            .shaderStorageImageExtendedFormats = q.shaderStorageImageExtendedFormats,
            .shaderStorageImageMultisample = q.shaderStorageImageMultisample,
            .shaderStorageImageWriteWithoutFormat = q.shaderStorageImageWriteWithoutFormat,
            .shaderClipDistance = q.shaderClipDistance,
            .shaderFloat64 = q.shaderFloat64,
            .shaderInt64 = q.shaderInt64,
            .shaderInt16 = q.shaderInt16,
            .sparseBinding = q.sparseBinding,
            .sparseResidencyBuffer = q.sparseResidencyBuffer,
        },
    };
    vk::PhysicalDeviceVulkan11Features e_vk11{
        .storageBuffer16BitAccess = q_vk11.storageBuffer16BitAccess,
        .shaderDrawParameters = q_vk11.shaderDrawParameters,
    };
    if (fsr412_wish) {
        e_vk11.variablePointersStorageBuffer = q_vk11.variablePointersStorageBuffer;
        // Vulkan allows variablePointers only together with variablePointersStorageBuffer, so it
        // is requested only when both are supported.
        e_vk11.variablePointers = q_vk11.variablePointers && q_vk11.variablePointersStorageBuffer;
    }
    vk::PhysicalDeviceVulkan12Features e_vk12{
        .samplerMirrorClampToEdge = q_vk12.samplerMirrorClampToEdge,
        .drawIndirectCount = q_vk12.drawIndirectCount,
        .storageBuffer8BitAccess = q_vk12.storageBuffer8BitAccess,
        .shaderBufferInt64Atomics = q_vk12.shaderBufferInt64Atomics,
        .shaderSharedInt64Atomics = q_vk12.shaderSharedInt64Atomics,
        .shaderFloat16 = q_vk12.shaderFloat16,
        .shaderInt8 = q_vk12.shaderInt8,
        .scalarBlockLayout = q_vk12.scalarBlockLayout,
        .uniformBufferStandardLayout = q_vk12.uniformBufferStandardLayout,
        .separateDepthStencilLayouts = q_vk12.separateDepthStencilLayouts,
        .hostQueryReset = q_vk12.hostQueryReset,
        .timelineSemaphore = q_vk12.timelineSemaphore,
        .bufferDeviceAddress = q_vk12.bufferDeviceAddress,
        .shaderOutputLayer = q_vk12.shaderOutputLayer,
    };
    if (fsr412_wish) {
        e_vk12.descriptorBindingPartiallyBound = q_vk12.descriptorBindingPartiallyBound;
        e_vk12.vulkanMemoryModel = q_vk12.vulkanMemoryModel;
        // Device scope is requested only along with the memory model it extends.
        e_vk12.vulkanMemoryModelDeviceScope = q_vk12.vulkanMemoryModelDeviceScope && q_vk12.vulkanMemoryModel;
    }
    vk::PhysicalDeviceVulkan13Features e_vk13{
        .robustImageAccess = q_vk13.robustImageAccess,
        .shaderDemoteToHelperInvocation = q_vk13.shaderDemoteToHelperInvocation,
        .subgroupSizeControl = q_vk13.subgroupSizeControl,
        .synchronization2 = q_vk13.synchronization2,
        .dynamicRendering = q_vk13.dynamicRendering,
        .shaderIntegerDotProduct = q_vk13.shaderIntegerDotProduct,
        .maintenance4 = q_vk13.maintenance4,
    };
    if (fsr412_wish) {
        // Requested only for the FSR library; without that wish the feature stays off although
        // vk13_features may show it as supported.
        e_vk13.computeFullSubgroups = q_vk13.computeFullSubgroups;
    }
    // From here on, a structure may hold a constant `true` whether or not the device has the
    // feature, because it takes effect only when linked into the chain below.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT e_border{
        .customBorderColors = true, .customBorderColorWithoutFormat = true};
    // Just the color write mask is requested out of this extension's many states.
    // dynamic_state_3_features may show others as supported, but they are not enabled on the
    // device.
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT e_dyn3{
        .extendedDynamicState3ColorWriteMask = q_dyn3.extendedDynamicState3ColorWriteMask};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT e_clip_control{.depthClipControl = true};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT e_clip_enable{.depthClipEnable = true};
    vk::PhysicalDeviceRobustness2FeaturesEXT e_robustness2{
        .robustBufferAccess2 = true, .robustImageAccess2 = true, .nullDescriptor = true};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT e_vertex_input{.vertexInputDynamicState = true};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT e_list_restart{
        .primitiveTopologyListRestart = q_list_restart.primitiveTopologyListRestart,
        .primitiveTopologyPatchListRestart = q_list_restart.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR e_barycentric{.fragmentShaderBarycentric = true};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT e_provoking{.provokingVertexLast = true};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT e_divisor{.vertexAttributeInstanceRateDivisor = true};
    Compat::PhysicalDeviceMaintenance5FeaturesKHR e_maint5{.maintenance5 = VK_TRUE};
    Compat::PhysicalDeviceMaintenance6FeaturesKHR e_maint6{.maintenance6 = VK_TRUE};
    vk::PhysicalDeviceFaultFeaturesEXT e_fault{.deviceFault = true};
    Compat::PhysicalDeviceMaintenance8FeaturesKHR e_maint8{.maintenance8 = VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT e_feedback_layout{
        .attachmentFeedbackLoopLayout = true};
    Compat::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT e_feedback_dynamic{
        .attachmentFeedbackLoopDynamicState = VK_TRUE};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT e_atomic_float2{
        .shaderBufferFloat32AtomicMinMax = q_atomic_float2.shaderBufferFloat32AtomicMinMax,
        .shaderImageFloat32AtomicMinMax = q_atomic_float2.shaderImageFloat32AtomicMinMax};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR e_workgroup{
        .workgroupMemoryExplicitLayout = q_workgroup.workgroupMemoryExplicitLayout,
        .workgroupMemoryExplicitLayoutScalarBlockLayout = q_workgroup.workgroupMemoryExplicitLayoutScalarBlockLayout,
        .workgroupMemoryExplicitLayout16BitAccess = q_workgroup.workgroupMemoryExplicitLayout16BitAccess};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT e_2d_view_of_3d{
        .image2DViewOf3D = q_2d_view_of_3d.image2DViewOf3D, .sampler2DViewOf3D = q_2d_view_of_3d.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT e_min_lod{.minLod = true};
    vk::PhysicalDeviceShaderClockFeaturesKHR e_clock{.shaderSubgroupClock = q_clock.shaderSubgroupClock};
    Compat::PhysicalDeviceComputeShaderDerivativesFeaturesKHR e_derivatives{
        .computeDerivativeGroupQuads = q_derivatives.computeDerivativeGroupQuads,
        .computeDerivativeGroupLinear = q_derivatives.computeDerivativeGroupLinear};
    Compat::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE e_mixed_dot{
        .shaderMixedFloatDotProductFloat16AccFloat32 = VK_TRUE};
    vk::PhysicalDeviceAddressBindingReportFeaturesEXT e_address_binding{.reportAddressBinding = true};
    Compat::PhysicalDeviceCooperativeMatrixFeaturesKHR e_cooperative_matrix{.cooperativeMatrix = VK_TRUE};
    Compat::PhysicalDeviceShaderFloat8FeaturesEXT e_float8{.shaderFloat8 = VK_TRUE,
                                                           .shaderFloat8CooperativeMatrix = VK_TRUE};

    // Optional structures are linked on the flags set while enabling extensions, so a structure is
    // passed only along with its extension. They are locals of this function and therefore outlive
    // both creation attempts below.
    Chain chain{&e_features2};
    chain.Link(e_vk11);
    chain.Link(e_vk12);
    chain.Link(e_vk13);
    const auto link_if = [&](auto& structure, bool condition) {
        if (condition) {
            chain.Link(structure);
        }
    };
    link_if(e_border, custom_border_color);
    link_if(e_dyn3, dynamic_state_3);
    link_if(e_clip_control, depth_clip_control);
    link_if(e_clip_enable, depth_clip_enable);
    // Neither this structure nor e_divisor needs a condition: their extensions are required, and
    // the process would have stopped above without them.
    chain.Link(e_robustness2);
    link_if(e_vertex_input, vertex_input_dynamic_state);
    link_if(e_list_restart, list_restart);
    link_if(e_barycentric, fragment_shader_barycentric);
    link_if(e_provoking, provoking_vertex);
    chain.Link(e_divisor);
    link_if(e_maint5, maintenance_5);
    link_if(e_maint6, maintenance_6);
    link_if(e_fault, device_fault);
    link_if(e_maint8, maintenance_8);
    // Both structures share one flag, because it is set only when the layout extension and the
    // dynamic-state extension were both enabled.
    link_if(e_feedback_layout, attachment_feedback_loop);
    link_if(e_feedback_dynamic, attachment_feedback_loop);
    link_if(e_atomic_float2, shader_atomic_float2);
    link_if(e_workgroup, workgroup_memory_explicit_layout);
    link_if(e_2d_view_of_3d, image_2d_view_of_3d);
    link_if(e_min_lod, image_view_min_lod);
    link_if(e_clock, shader_clock);
    link_if(e_derivatives, compute_shader_derivatives);
    link_if(e_mixed_dot, mixed_float_dot_product);
    link_if(e_address_binding, address_binding_report);
    link_if(e_cooperative_matrix, cooperative_matrix);
    link_if(e_float8, float8);

    // The bridge's names come last so that a device refusing them can be created without them.
    Dlss* const dlss = Dlss::Get();
    // Marks where the renderer's own names end. The retry after a failed creation cuts the list
    // back to this length.
    const size_t own_count = enabled.size();
    if (dlss != nullptr) {
        std::vector<const char*> wished;
        // `enabled` stores the pointers and not the text, so the strings handed over here must
        // stay valid until the device has been created, which is longer than `wished` itself
        // lives.
        dlss->AppendDeviceExtensions(*instance, physical_device, wished);
        for (const char* name : wished) {
            // Names are compared by text, because equal names can have different addresses. The
            // limit of 64 matches the capacity reserved above; a name that would go past it is
            // left out.
            const bool present = std::any_of(enabled.begin(), enabled.end(),
                                             [&](const char* have) { return std::strcmp(have, name) == 0; });
            if (!present && enabled.size() < 64) {
                enabled.push_back(name);
            }
        }
    }

    const float priority = 1.0f;
    // A single queue is requested, and graphics and presentation share it. The structure points at
    // `priority`, which must stay alive until device creation returns.
    const vk::DeviceQueueCreateInfo queue_ci{
        .queueFamilyIndex = queue_family_index,
        .queueCount = 1,
        .pQueuePriorities = &priority,
    };
    vk::DeviceCreateInfo device_ci{
        .pNext = &e_features2,
        .queueCreateInfoCount = 1,
        .pQueueCreateInfos = &queue_ci,
        .enabledExtensionCount = static_cast<u32>(enabled.size()),
        .ppEnabledExtensionNames = enabled.data(),
    };
    auto [result, created] = physical_device.createDeviceUnique(device_ci);
    // The size test holds only when the bridge added a name, so `dlss` cannot be null in this
    // branch. A failure with the renderer's names alone is not retried, as the second attempt
    // would be identical.
    if (result != vk::Result::eSuccess && enabled.size() > own_count) {
        LOG_WARNING(Render_Vulkan, "Device creation with the DLSS extensions failed: {}; retrying without DLSS",
                    vk::to_string(result));
        dlss->Disable(fmt::format("the Vulkan device failed with its extensions: {} (update or reinstall the "
                                  "NVIDIA driver)",
                                  vk::to_string(result)));
        // Shrinking a vector keeps its storage, so ppEnabledExtensionNames still points at the
        // right array and just the count has to be updated. The feature chain is reused unchanged,
        // because the bridge contributed names and no structures.
        enabled.resize(own_count);
        created.reset();
        device_ci.enabledExtensionCount = static_cast<u32>(enabled.size());
        auto retry = physical_device.createDeviceUnique(device_ci);
        result = retry.result;
        created = std::move(retry.value);
    }
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    device = std::move(created);
    // Loads the device-level function pointers that the calls on the device below go through, so
    // it has to come before them.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    if (attachment_feedback_loop) {
        Compat::cmd_set_attachment_feedback_loop_enable = reinterpret_cast<Compat::PFN_CmdSetAttachmentFeedbackLoopEnableEXT>(
            device->getProcAddr("vkCmdSetAttachmentFeedbackLoopEnableEXT"));
    }
    // Null without maintenance5, so the pointer itself tells whether the call can be made. It
    // lives outside this class, and each newly created device sets it again.
    Compat::cmd_bind_index_buffer2 =
        maintenance_5 ? reinterpret_cast<Compat::PFN_CmdBindIndexBuffer2KHR>(
                            device->getProcAddr("vkCmdBindIndexBuffer2KHR"))
                      : nullptr;
    if (dlss != nullptr) {
        dlss->Initialize(*instance, physical_device, *device);
    }
    graphics_queue = device->getQueue(queue_family_index, 0);
    present_queue = graphics_queue;
    // Uses the device and the loaded dispatcher, so it has to follow both. The breadcrumbs start
    // last, when the queues and the allocator are in place.
    CreateAllocator();
    Breadcrumbs::Init(*this);
    return true;
}

// VMA is given just the two lookup functions, from which it can fetch the others. The
// device-address flag relies on the bufferDeviceAddress feature, which CreateDevice requests in
// e_vk12; dropping it there would break this flag.
void Instance::CreateAllocator() {
    const VmaVulkanFunctions functions{
        .vkGetInstanceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        .vkGetDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
    };
    const VmaAllocatorCreateInfo allocator_ci{
        .flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT,
        .physicalDevice = physical_device,
        .device = *device,
        .preferredLargeHeapBlockSize = 0,
        .pVulkanFunctions = &functions,
        .instance = *instance,
        .vulkanApiVersion = VK_API_VERSION_1_3,
    };
    const VkResult result = vmaCreateAllocator(&allocator_ci, &allocator);
    if (result != VK_SUCCESS) {
        UNREACHABLE_MSG("Failed to initialize VMA with error {}", vk::to_string(vk::Result{result}));
    }
}

void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 props2{};
    // The structure is linked only when the extension is enabled. Otherwise its arrays stay zero,
    // and ComputeMemoryBudget ignores them and goes by the heap sizes.
    if (supports_memory_budget) {
        props2.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&props2);
    const auto& memory = props2.memoryProperties;
    std::vector<HeapBudgetInput> heaps;
    // Every heap gets an entry, device-local or not, so position i here equals the driver's heap
    // index i. Skipping one would shift the indices stored in valid_heaps.
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        heaps.push_back({memory.memoryHeaps[i].size,
                         static_cast<bool>(memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal),
                         budget.heapBudget[i], budget.heapUsage[i]});
    }
    MemoryBudget result = ComputeMemoryBudget(IsIntegrated(), supports_memory_budget, heaps);
    valid_heaps = std::move(result.valid_heaps);
    total_memory_budget = result.total_memory_budget;
}

// Asks the driver on each call, so the number is current but not free to obtain. Only the heaps
// picked at start-up are added: with valid_heaps {0, 2} the result is heapUsage[0] + heapUsage[2].
u64 Instance::GetDeviceMemoryUsage() const noexcept {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 props2{.pNext = &budget};
    physical_device.getMemoryProperties2(&props2);
    u64 total = 0;
    for (const u64 heap : valid_heaps) {
        total += budget.heapUsage[heap];
    }
    return total;
}

// The driver's budget can change while the program runs, whereas total_memory_budget is computed
// once. This is the plain sum over the same heaps, without the reserve that ComputeMemoryBudget
// holds back, so the two values differ even when nothing has changed.
u64 Instance::GetDeviceMemoryBudgetNow() const noexcept {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    vk::PhysicalDeviceMemoryProperties2 props2{.pNext = &budget};
    physical_device.getMemoryProperties2(&props2);
    u64 total = 0;
    for (const u64 heap : valid_heaps) {
        total += budget.heapBudget[heap];
    }
    return total;
}

// Serves the log alone: a failed query is reported and start-up goes on. The driver test comes
// first so that drivers with the IDs 1 and 5 do not get the query at all.
void Instance::CollectToolingInfo() const {
    const u32 id = static_cast<u32>(driver_id);
    if (id == 1 || id == 5) {
        return;
    }
    auto [result, tools] = physical_device.getToolProperties();
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", vk::to_string(result));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", tool.name.data());
    }
}

// Reports once per process, whichever thread or Instance comes first. Once a device is lost, later
// calls on it tend to fail too, so just the first caller's `where` is printed and the others
// return at once.
void Instance::ReportDeviceLost(const char* where) const {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) {
        return;
    }
    std::printf("GPU: device lost (%s)\n", where);
    Breadcrumbs::Report();
    // Flushed last so that buffered text from here reaches the console even if the process ends
    // abruptly afterwards.
    std::fflush(stdout);
}

// Combines the feature copies and flags that CreateDevice stored, so the answer means something
// only after a device was created. The listed features must all be present; one missing feature
// makes the result false.
bool Instance::IsFsr4Int8Supported() const {
    // Evaluated once per process, so changing the variable later has no effect. A value starting
    // with '1' lifts the refusal by vendor but not the feature checks below it.
    static const bool intel_forced = [] {
        const char* value = std::getenv("KQ_FSR4_INTEL");
        return value != nullptr && value[0] == '1';
    }();
    // 0x8086 is Intel's PCI vendor ID; such devices are refused by default, whatever features they
    // report.
    if (properties.vendorID == 0x8086 && !intel_forced) {
        return false;
    }
    return vk12_features.shaderFloat16 && vk12_features.shaderInt8 && features.shaderInt16 &&
           vk13_features.shaderIntegerDotProduct && compute_shader_derivatives &&
           compute_shader_derivatives_features.computeDerivativeGroupLinear &&
           features.shaderStorageImageExtendedFormats;
}

// Off unless the variable starts with '1'. It is read again on every call, unlike KQ_FSR4_INTEL,
// so a caller that needs one lasting answer has to keep the first.
bool Instance::ThreadedRecording() {
    const char* value = std::getenv("KQ_THREADED_RECORDING");
    return value != nullptr && value[0] == '1';
}

} // namespace Vulkan
