/*
 * Checks what Vulkan::Instance reports and does on a real device against sources that do not
 * depend on it. The main test reads the same device through a helper script and compares
 * extensions, features, limits and format support, while others compare with the instance's own
 * extension list, captured output or hand-made records. Fatal paths run in child processes, where
 * the exit code and the text on stderr are the result. Device ranking and driver version decoding
 * are fed plain values and need no device. Several expectations assume a machine whose only Vulkan
 * device is llvmpipe and, for the window test, an X11 display.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include "kq_test_paths.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "vk_test_util.h"

namespace {

using vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

// What `vulkaninfo --json` says about the same device.
struct VulkanInfo {
    // Bare extension names from the EXT lines; being listed means the device offers the extension.
    std::set<std::string> extensions;
    std::map<std::string, std::string> values; // "FEAT x.y" / "PROP x.y" -> text
    // Format name to feature masks: first optimal tiling, second buffer. Linear tiling has no
    // place here, so it cannot slip into a comparison.
    std::map<std::string, std::pair<u64, u64>> formats;

    // Runs the script and sorts its output by the first word of each line. Failures are recorded
    // with EXPECT and do not stop the load, so the caller may get an empty or partial result and
    // has to check for that.
    static VulkanInfo Load() {
        VulkanInfo info;
        const std::string command = std::string{"python3 "} + KQ_SOURCE_DIR +
                                    "/tests/gpu/pelorin/video_core/renderer_vulkan/vulkaninfo_flat.py";
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        char line[1024];
        // The null test is needed because the EXPECT above only records a failed popen and
        // execution goes on. A line of 1024 characters or more would arrive in pieces, each parsed
        // as a line of its own.
        while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::istringstream in{line};
            std::string kind, name;
            in >> kind >> name;
            if (kind == "EXT") {
                info.extensions.insert(name);
            } else if (kind == "FMT") {
                std::string optimal, buffer;
                in >> optimal >> buffer;
                // Both masks are read as hexadecimal: "FMT VK_FORMAT_R8_UNORM 1 40" would store
                // {0x1, 0x40}. std::stoull throws when a mask is missing, which ends the test
                // instead of storing zero.
                info.formats[name] = {std::stoull(optimal, nullptr, 16), std::stoull(buffer, nullptr, 16)};
            } else {
                std::string value;
                in >> value;
                // The kind stays in the key, so a feature and a property of the same name do not
                // overwrite each other: "FEAT a.b 1" is stored as "FEAT a.b" -> "1".
                info.values[kind + " " + name] = value;
            }
        }
        // pclose waits for the script and returns its exit status, so a script that fails halfway
        // fails the test even if it printed some lines. The -1 stands in when there is no pipe to
        // close.
        EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
        return info;
    }
    // A feature that was not listed counts as off, the same as one listed with any value but "1".
    bool Feature(const std::string& name) const {
        const auto it = values.find("FEAT " + name);
        return it != values.end() && it->second == "1";
    }
    // Unlike a feature, a missing property is a test failure. The -1.0 keeps std::stod away from
    // the end iterator and cannot equal an unsigned limit, so the comparison in the caller fails
    // as well.
    double Property(const std::string& name) const {
        const auto it = values.find("PROP " + name);
        EXPECT_NE(it, values.end()) << name;
        return it == values.end() ? -1.0 : std::stod(it->second);
    }
};

// Whether the installed validation layer is newer than the Vulkan headers this program is built
// with, and so may know the structures the program declares itself.
bool ValidationLayerIsNewerThanTheHeaders() {
    for (const auto& layer : vk::enumerateInstanceLayerProperties().value) {
        if (std::string_view{layer.layerName} == Vulkan::VALIDATION_LAYER_NAME) {
            // Compares the patch numbers alone; major and minor are ignored. A layer at 1.3.290
            // with headers at 283 gives true, and equal patches give false.
            return VK_API_VERSION_PATCH(layer.specVersion) > VK_HEADER_VERSION;
        }
    }
    // With no validation layer listed, the answer is true, so the extension flags are expected to
    // follow the device alone.
    return true;
}

// Takes two views of one device, the instance's and vulkaninfo's, and compares them item by item.
// A mismatch names the flag or format concerned, and the validation error count is read at the end
// to cover all the calls made before it.
TEST(InstanceTest, DeviceWithValidationMatchesVulkanInfo) {
    Vulkan::Instance instance{-1, true};
    const VulkanInfo info = VulkanInfo::Load();
    // Stops early when nothing was loaded; otherwise each expectation built from the extension
    // list would be false and the real cause would be buried in mismatches.
    ASSERT_FALSE(info.extensions.empty());
    // Extensions whose structures the layer would call unknown are left out while it validates.
    const bool newest = ValidationLayerIsNewerThanTheHeaders();

    // An assertion, not an expectation, because the queries below make no sense without a device.
    ASSERT_TRUE(instance.GetDevice());
    EXPECT_TRUE(instance.GetGraphicsQueue());
    // No window is given here, so the present queue is expected to be the graphics queue itself.
    EXPECT_EQ(instance.GetGraphicsQueue(), instance.GetPresentQueue());
    EXPECT_NE(instance.GetAllocator(), nullptr);
    EXPECT_GE(instance.ApiVersion(), VK_API_VERSION_1_3);
    const auto families = instance.GetPhysicalDevice().getQueueFamilyProperties();
    // The stored family index must point at a family that can do graphics; a wrong but valid index
    // would otherwise go unnoticed.
    EXPECT_TRUE(families[instance.GetGraphicsQueueFamilyIndex()].queueFlags & vk::QueueFlagBits::eGraphics);

    // Each capability flag is on exactly when the device offers its extension (and feature).
    const auto has = [&](const char* name) { return info.extensions.contains(name); };
    struct FlagCase {
        const char* what;
        bool ours;
        bool expected;
    };
    // An entry expects the extension alone, the extension plus a feature bit, or a core feature
    // without any extension. Two differ in kind: the feedback loop needs both of its extensions,
    // and barycentric is expected off when the device also has
    // VK_AMD_shader_explicit_vertex_parameter. The entries with `newest` are expected off,
    // whatever the device offers, when the layer is not newer than the headers.
    const FlagCase flags[] = {
        {"maintenance5", instance.IsMaintenance5Supported(), newest && has("VK_KHR_maintenance5")},
        {"maintenance6", instance.IsMaintenance6Supported(), newest && has("VK_KHR_maintenance6")},
        {"maintenance8", instance.IsMaintenance8Supported(), newest && has("VK_KHR_maintenance8")},
        {"feedback loop", instance.IsAttachmentFeedbackLoopLayoutSupported(),
         newest && has("VK_EXT_attachment_feedback_loop_layout") &&
             has("VK_EXT_attachment_feedback_loop_dynamic_state")},
        {"custom border", instance.IsCustomBorderColorSupported(), has("VK_EXT_custom_border_color")},
        {"stencil export", instance.IsShaderStencilExportSupported(), has("VK_EXT_shader_stencil_export")},
        {"clip control", instance.IsDepthClipControlSupported(), has("VK_EXT_depth_clip_control")},
        {"clip enable", instance.IsDepthClipEnableSupported(), has("VK_EXT_depth_clip_enable")},
        {"range unrestricted", instance.IsDepthRangeUnrestrictedSupported(), has("VK_EXT_depth_range_unrestricted")},
        {"dynamic state 3", instance.IsExtendedDynamicState3Supported(), has("VK_EXT_extended_dynamic_state3")},
        {"color write mask", instance.IsDynamicColorWriteMaskSupported(),
         has("VK_EXT_extended_dynamic_state3") &&
             info.Feature("VkPhysicalDeviceExtendedDynamicState3FeaturesEXT.extendedDynamicState3ColorWriteMask")},
        {"vertex input", instance.IsVertexInputDynamicState(), has("VK_EXT_vertex_input_dynamic_state")},
        {"barycentric", instance.IsFragmentShaderBarycentricSupported(),
         has("VK_KHR_fragment_shader_barycentric") && !has("VK_AMD_shader_explicit_vertex_parameter")},
        {"list restart", instance.IsListRestartSupported(),
         has("VK_EXT_primitive_topology_list_restart") &&
             info.Feature("VkPhysicalDevicePrimitiveTopologyListRestartFeaturesEXT.primitiveTopologyListRestart")},
        {"provoking vertex", instance.IsProvokingVertexSupported(), has("VK_EXT_provoking_vertex")},
        {"atomic float2 min/max", instance.IsShaderAtomicFloatBuffer32MinMaxSupported(),
         has("VK_EXT_shader_atomic_float2") &&
             info.Feature("VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT.shaderBufferFloat32AtomicMinMax")},
        {"2d view of 3d", instance.Is2dViewOf3dSupported(),
         has("VK_EXT_image_2d_view_of_3d") &&
             info.Feature("VkPhysicalDeviceImage2DViewOf3DFeaturesEXT.image2DViewOf3D") &&
             info.Feature("VkPhysicalDeviceImage2DViewOf3DFeaturesEXT.sampler2DViewOf3D")},
        {"min lod", instance.IsImageViewMinLodSupported(), has("VK_EXT_image_view_min_lod")},
        {"subgroup clock", instance.IsShaderSubgroupClockSupported(),
         has("VK_KHR_shader_clock") && info.Feature("VkPhysicalDeviceShaderClockFeaturesKHR.shaderSubgroupClock")},
        {"buffer marker", instance.IsAmdBufferMarkerSupported(), has("VK_AMD_buffer_marker")},
        {"memory budget", instance.CanReportMemoryUsage(), has("VK_EXT_memory_budget")},
        {"gcn shader", instance.IsAmdGcnShaderSupported(), has("VK_AMD_gcn_shader")},
        {"anisotropy", instance.IsAnisotropicFilteringSupported(),
         info.Feature("VkPhysicalDeviceFeatures.samplerAnisotropy")},
        {"depth bounds", instance.IsDepthBoundsSupported(), info.Feature("VkPhysicalDeviceFeatures.depthBounds")},
        {"geometry", instance.IsGeometryStageSupported(), info.Feature("VkPhysicalDeviceFeatures.geometryShader")},
        {"float64", instance.IsShaderFloat64Supported(), info.Feature("VkPhysicalDeviceFeatures.shaderFloat64")},
        {"float16", instance.IsShaderFloat16Supported(),
         info.Feature("VkPhysicalDeviceVulkan12Features.shaderFloat16")},
        {"int64 atomics", instance.IsBufferInt64AtomicsSupported(),
         info.Feature("VkPhysicalDeviceVulkan12Features.shaderBufferInt64Atomics")},
        {"subgroup size control", instance.IsSubgroupSizeControlEnabled(),
         info.Feature("VkPhysicalDeviceVulkan13Features.subgroupSizeControl")},
    };
    // EXPECT lets the loop run on, so one run shows every flag that differs.
    for (const auto& flag : flags) {
        EXPECT_EQ(flag.ours, flag.expected) << flag.what;
    }

    // Property returns a double, which holds whole numbers exactly up to 2^53, so these limits can
    // be compared for equality.
    EXPECT_EQ(instance.SubgroupSize(), info.Property("VkPhysicalDeviceVulkan11Properties.subgroupSize"));
    EXPECT_EQ(instance.MaxPushDescriptors(),
              info.Property("VkPhysicalDevicePushDescriptorPropertiesKHR.maxPushDescriptors"));
    EXPECT_EQ(instance.NonCoherentAtomSize(),
              info.Property("VkPhysicalDeviceProperties.limits.nonCoherentAtomSize"));
    EXPECT_EQ(instance.GetMaxSamplerAllocationCount(),
              info.Property("VkPhysicalDeviceProperties.limits.maxSamplerAllocationCount"));

    // Formats: each single feature the renderer asks for, answered as optimal-tiling plus buffer
    // features (linear tiling never counts).
    const std::pair<Format, const char*> formats[] = {
        {Format::eR8Unorm, "VK_FORMAT_R8_UNORM"},
        {Format::eR8Srgb, "VK_FORMAT_R8_SRGB"},
        {Format::eR8G8B8A8Unorm, "VK_FORMAT_R8G8B8A8_UNORM"},
        {Format::eR8G8B8A8Srgb, "VK_FORMAT_R8G8B8A8_SRGB"},
        {Format::eR16G16B16A16Sfloat, "VK_FORMAT_R16G16B16A16_SFLOAT"},
        {Format::eR32G32B32Sfloat, "VK_FORMAT_R32G32B32_SFLOAT"},
        {Format::eB10G11R11UfloatPack32, "VK_FORMAT_B10G11R11_UFLOAT_PACK32"},
        {Format::eA2B10G10R10SintPack32, "VK_FORMAT_A2B10G10R10_SINT_PACK32"},
        {Format::eR5G6B5UnormPack16, "VK_FORMAT_R5G6B5_UNORM_PACK16"},
        {Format::eE5B9G9R9UfloatPack32, "VK_FORMAT_E5B9G9R9_UFLOAT_PACK32"},
        {Format::eBc1RgbaUnormBlock, "VK_FORMAT_BC1_RGBA_UNORM_BLOCK"},
        {Format::eBc7SrgbBlock, "VK_FORMAT_BC7_SRGB_BLOCK"},
        {Format::eD16Unorm, "VK_FORMAT_D16_UNORM"},
        {Format::eD16UnormS8Uint, "VK_FORMAT_D16_UNORM_S8_UINT"},
        {Format::eD24UnormS8Uint, "VK_FORMAT_D24_UNORM_S8_UINT"},
        {Format::eD32SfloatS8Uint, "VK_FORMAT_D32_SFLOAT_S8_UINT"},
        {Format::eB8G8R8A8Srgb, "VK_FORMAT_B8G8R8A8_SRGB"},
    };
    // One bit per entry. The check below tests for a non-zero overlap, which for a mask of several
    // bits would mean "any of them" instead of "all of them".
    const Feat single[] = {Feat::eSampledImage,          Feat::eStorageImage,   Feat::eVertexBuffer,
                           Feat::eColorAttachment,       Feat::eDepthStencilAttachment,
                           Feat::eTransferSrc,           Feat::eTransferDst,    Feat::eStorageReadWithoutFormat,
                           Feat::eStorageWriteWithoutFormat};
    for (const auto& [format, name] : formats) {
        // vulkaninfo leaves out formats without any feature.
        const auto it = info.formats.find(name);
        // The two masks are joined, so either one is enough: optimal 0x1 and buffer 0x40 give
        // 0x41, and both eSampledImage and eVertexBuffer count as supported. A format that is not
        // listed gives 0 and must be refused for each feature.
        const u64 offered = it != info.formats.end() ? it->second.first | it->second.second : 0;
        for (const Feat feature : single) {
            EXPECT_EQ(instance.IsFormatSupported(format, feature), (offered & static_cast<u64>(feature)) != 0)
                << name << " " << vk::to_string(feature);
        }
    }

    // Substitutes follow the same answers.
    const auto depth = Feat::eDepthStencilAttachment;
    const Format d16s8 = instance.GetSupportedFormat(Format::eD16UnormS8Uint, depth);
    // Rebuilds the expected search order: the format itself, then D24S8, then D32S8. When none of
    // them can be a depth attachment, the requested format comes back unchanged, so a caller
    // cannot take the result as proof of support.
    const Format expected_d16s8 = instance.IsFormatSupported(Format::eD16UnormS8Uint, depth)   ? Format::eD16UnormS8Uint
                                  : instance.IsFormatSupported(Format::eD24UnormS8Uint, depth) ? Format::eD24UnormS8Uint
                                  : instance.IsFormatSupported(Format::eD32SfloatS8Uint, depth)
                                      ? Format::eD32SfloatS8Uint
                                      : Format::eD16UnormS8Uint;
    EXPECT_EQ(d16s8, expected_d16s8);
    const auto color = vk::FormatFeatureFlags2{Feat::eColorAttachment};
    // R8Unorm is expected as the substitute without asking whether it is supported itself.
    EXPECT_EQ(instance.GetSupportedFormat(Format::eR8Srgb, color),
              instance.IsFormatSupported(Format::eR8Srgb, color) ? Format::eR8Srgb : Format::eR8Unorm);
    // eUndefined is passed through and counts as supported, although vulkaninfo has no entry to
    // back it.
    EXPECT_EQ(instance.GetSupportedFormat(Format::eUndefined, color), Format::eUndefined);
    EXPECT_TRUE(instance.IsFormatSupported(Format::eUndefined, Feat::eDepthStencilAttachment));
    // No substitute for other formats, even when they lack the feature.
    EXPECT_EQ(instance.GetSupportedFormat(Format::eBc1RgbaUnormBlock, color), Format::eBc1RgbaUnormBlock);

    EXPECT_EQ(instance.ValidationErrorCount(), 0u);
}

// The same flags as in the validated test, but without the header condition: with validation off,
// only the device's offer decides. The expected side comes from the instance's own list, so the
// script is not needed.
TEST(InstanceTest, WithoutValidationTheNewestExtensionsAreUsed) {
    Vulkan::Instance instance{-1, false};
    const auto offered = instance.GetAvailableExtensions();
    const auto has = [&](std::string_view name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
    EXPECT_EQ(instance.IsMaintenance5Supported(), has("VK_KHR_maintenance5"));
    EXPECT_EQ(instance.IsMaintenance6Supported(), has("VK_KHR_maintenance6"));
    EXPECT_EQ(instance.IsMaintenance8Supported(), has("VK_KHR_maintenance8"));
    EXPECT_EQ(instance.IsAttachmentFeedbackLoopLayoutSupported(),
              has("VK_EXT_attachment_feedback_loop_layout") && has("VK_EXT_attachment_feedback_loop_dynamic_state"));
}

// Shows that the zero error counts in the other tests mean something: a deliberate mistake must
// raise the counter by exactly one and reach the message listener.
TEST(InstanceTest, AWrongPNextChainIsCountedAsAValidationError) {
    Vulkan::Instance instance{-1, true};
    // Needs the instance handle, so it is created second and, as the later local, destroyed first.
    VkTest::ValidationMessages validation{instance.GetInstance()};
    // Starting from zero ties the single error below to the fence and not to the creation of the
    // instance.
    ASSERT_EQ(instance.ValidationErrorCount(), 0u);
    // A timeline-semaphore description belongs to a semaphore, never to a fence.
    const vk::SemaphoreTypeCreateInfo foreign{.semaphoreType = vk::SemaphoreType::eTimeline};
    const vk::Fence fence = instance.GetDevice().createFence({.pNext = &foreign}).value;
    instance.GetDevice().destroyFence(fence);
    EXPECT_EQ(instance.ValidationErrorCount(), 1u);
    const auto messages = validation.Messages();
    // Must stop here when the list is empty, because front() on an empty vector is undefined.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages.front().find("VUID-VkFenceCreateInfo-pNext-pNext"), std::string::npos) << messages.front();
}

TEST(InstanceTest, LayerSettingsAreChainedOnlyWhenALayerOffersThem) {
    // The validation layer installed here has no layer settings: the settings must not be chained,
    // or the layer reports an unknown structure on instance creation.
    testing::internal::CaptureStdout();
    // Both captures start before the instance exists, since the messages looked for are written
    // while it is being created.
    testing::internal::CaptureStderr();
    {
        // The inner scope destroys the instance before the captures are read, so output from its
        // teardown is included.
        Vulkan::Instance instance{-1, true};
        EXPECT_TRUE(instance.GetDevice());
        EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    }
    // Reading a capture also ends it, so each stream is fetched once and kept in a string.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("VkInstanceCreateInfo-pNext"), std::string::npos) << out;
    EXPECT_EQ(err.find("VkInstanceCreateInfo-pNext"), std::string::npos);
    // The absence of the complaint alone would also hold if nothing had been logged; this line
    // proves that the check for layer settings ran.
    EXPECT_NE(err.find("Settings for layer VK_LAYER_KHRONOS_validation not available."), std::string::npos);
    EXPECT_NE(out.find("GPU: llvmpipe"), std::string::npos) << out;
}

// The first argument is a bool here, not a device index. Such an instance can list physical
// devices but is expected to have neither an allocator nor presentation.
TEST(InstanceTest, HeadlessInstanceListsDevicesOnly) {
    Vulkan::Instance instance{false, false};
    EXPECT_TRUE(instance.GetInstance());
    EXPECT_FALSE(instance.GetPhysicalDevices().empty());
    EXPECT_EQ(instance.GetAllocator(), nullptr);
    EXPECT_FALSE(instance.HasPresentation());
}

// Lifetimes are nested: window, then instance, then surface, and they are released in the reverse
// order.
TEST(InstanceWindowTest, SurfaceOnAnSdlWindow) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("vk_instance_test", 0, 0, 320, 240, SDL_WINDOW_VULKAN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    SDL_SysWMinfo wm{};
    // SDL requires the version to be filled in before SDL_GetWindowWMInfo, which uses it to tell
    // which layout the caller was built with.
    SDL_VERSION(&wm.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window, &wm));
    // wm.info is a union, so its x11 member may be read only after this check.
    ASSERT_EQ(wm.subsystem, SDL_SYSWM_X11);
    const Frontend::WindowSystemInfo window_info{
        .display_connection = wm.info.x11.display,
        .render_surface = reinterpret_cast<void*>(wm.info.x11.window),
        .type = Frontend::WindowSystemType::X11,
    };
    {
        // The scope ends the instance before the window it presents to is destroyed.
        Vulkan::Instance instance{window_info, -1, true, false};
        EXPECT_TRUE(instance.HasPresentation());
        const vk::SurfaceKHR surface = Vulkan::CreateSurface(instance.GetInstance(), window_info);
        ASSERT_TRUE(surface);
        // Asks the driver itself whether the chosen present family can present, using a surface
        // made separately by CreateSurface.
        const auto [result, supported] = instance.GetPhysicalDevice().getSurfaceSupportKHR(
            instance.GetPresentQueueFamilyIndex(), surface);
        EXPECT_EQ(result, vk::Result::eSuccess);
        EXPECT_TRUE(supported);
        // A surface is a child of the Vulkan instance and has to go first; the error count is read
        // after this so that it covers the destruction too.
        instance.GetInstance().destroySurfaceKHR(surface);
        EXPECT_EQ(instance.ValidationErrorCount(), 0u);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}

// Each statement runs in a child process that must exit with code 23 and print the given text on
// stderr. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(InstanceDeathTest, StopsWithTheReason) {
    // This style starts the test binary afresh for each child instead of just forking, so threads
    // already running in the parent cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Vulkan::Instance(7, false), testing::ExitedWithCode(23),
                "Invalid physical device index 7 provided when only 1 devices exist");
    // Construction has to succeed in the child; only the lookup of a format outside the queried
    // set may end it. If the lookup returned, the lambda would return too and the expectation
    // would fail.
    const auto unprobed = [] {
        Vulkan::Instance instance(-1, false);
        instance.IsFormatSupported(Format::eR64Sfloat, Feat::eSampledImage);
    };
    EXPECT_EXIT(unprobed(), testing::ExitedWithCode(23), "Properties of format R64Sfloat have not been queried.");
    // The template text becomes part of the message: "map memory" gives "Failed to map memory:
    // ...". The call without it prints only the result.
    const auto check_map = [] { Vulkan::Check<"map memory">(vk::Result::eErrorMemoryMapFailed); };
    EXPECT_EXIT(check_map(), testing::ExitedWithCode(23),
                "Failed to map memory: vk::Result=ErrorMemoryMapFailed");
    // VK_INCOMPLETE is a positive status, not an error code, yet Check stops on it too.
    EXPECT_EXIT(Vulkan::Check(vk::Result::eIncomplete), testing::ExitedWithCode(23), "vk::Result=Incomplete");
}

// Meant for a child process only: it changes the environment and does not return. The variables
// are set first because the Vulkan loader reads them when an instance is created.
void CreateWithRefusedDevice() {
    setenv("VK_LAYER_PATH", KQ_FAIL_DEVICE_LAYER_DIR, 1);
    // Makes the loader enable this layer although the program does not ask for it.
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KQTEST_fail_device", 1);
    Vulkan::Instance instance(-1, false);
    // Code 0 differs from the expected 23, so a construction that survives the refusal shows up as
    // a failed test.
    std::exit(0); // not reached: later code would use a null device
}

TEST(InstanceDeathTest, RefusedDeviceStopsWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both messages must appear in this order; the group in the middle lets other text and line
    // breaks stand between them.
    EXPECT_EXIT(CreateWithRefusedDevice(), testing::ExitedWithCode(23),
                "Failed to create device: ErrorInitializationFailed(.|\n)*Failed to create the Vulkan device");
}

// Builds memory properties from (size, device-local) pairs in the given order. Memory types stay
// zero, and there may be no more pairs than VK_MAX_MEMORY_HEAPS, the size of the fixed array.
vk::PhysicalDeviceMemoryProperties Heaps(std::initializer_list<std::pair<u64, bool>> heaps) {
    vk::PhysicalDeviceMemoryProperties memory{};
    for (const auto& [size, local] : heaps) {
        // The count is used as the index before it grows, so it ends up equal to the number of
        // heaps filled.
        auto& heap = memory.memoryHeaps[memory.memoryHeapCount++];
        heap.size = size;
        heap.flags = local ? vk::MemoryHeapFlagBits::eDeviceLocal : vk::MemoryHeapFlags{};
    }
    return memory;
}

// In each case the expected winner is listed second, so a ranking that leaves the order alone
// fails them all.
TEST(InstanceTest, RankingPrefersVulkan13ThenDiscreteThenNotCpuThenLargestHeap) {
    constexpr u64 GiB = 1ull << 30;
    constexpr u32 v12 = VK_API_VERSION_1_2;
    constexpr u32 v13 = VK_API_VERSION_1_3;
    using T = vk::PhysicalDeviceType;
    struct Case {
        const char* what;
        std::vector<Vulkan::PhysicalDeviceRecord> records;
        u64 chosen;
    };
    // Each case sets one rule against a tempting wrong one. In "largest heap, not the sum", 6 + 6
    // = 12 GiB would beat 8, but the largest single heap is 6, so the 8 GiB device wins. In "host
    // heaps do not count", the 32 GiB heap is ignored and 2 GiB loses to 3.
    const Case cases[] = {
        {"discrete after integrated",
         {{0, v13, T::eIntegratedGpu, Heaps({{8 * GiB, true}})}, {1, v13, T::eDiscreteGpu, Heaps({{4 * GiB, true}})}},
         1},
        {"1.3 integrated before 1.2 discrete",
         {{0, v12, T::eDiscreteGpu, Heaps({{16 * GiB, true}})}, {1, v13, T::eIntegratedGpu, Heaps({{1 * GiB, true}})}},
         1},
        {"largest heap, not the sum",
         {{0, v13, T::eDiscreteGpu, Heaps({{6 * GiB, true}, {6 * GiB, true}})},
          {1, v13, T::eDiscreteGpu, Heaps({{8 * GiB, true}})}},
         1},
        {"cpu last within the same class",
         {{0, v13, T::eCpu, Heaps({{64 * GiB, true}})}, {1, v13, T::eVirtualGpu, Heaps({{1 * GiB, true}})}},
         1},
        {"host heaps do not count",
         {{0, v13, T::eDiscreteGpu, Heaps({{32 * GiB, false}, {2 * GiB, true}})},
          {1, v13, T::eDiscreteGpu, Heaps({{3 * GiB, true}})}},
         1},
    };
    for (const auto& c : cases) {
        // The ranking reorders its argument in place, and the cases are const, so it gets a copy.
        auto records = c.records;
        Vulkan::RankPhysicalDevices(records);
        EXPECT_EQ(records.front().index, c.chosen) << c.what;
    }
}

TEST(InstanceTest, DriverVersionsDecodeByVendor) {
    struct Case {
        u32 driver_id;
        u32 version;
        const char* text;
    };
    // The vendors pack the same 32 bits differently. The first entry uses fields of 10, 8, 8 and 6
    // bits; the second keeps 5333 in the low 14 bits and 101 above them. In the last, 4095 is the
    // largest value of the 12-bit patch field, so a mask that is too narrow would show.
    const Case cases[] = {
        {4, (550u << 22) | (54u << 14) | (14u << 6) | 3u, "550.54.14.3"},   // NVIDIA
        {5, (101u << 14) | 5333u, "101.5333"},                            // Intel, Windows
        {13, VK_MAKE_VERSION(0, 0, 1), "0.0.1"},                          // llvmpipe
        {3, VK_MAKE_VERSION(24, 3, 4095), "24.3.4095"},                   // others: major.minor.patch
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::DriverVersionName(static_cast<vk::DriverId>(c.driver_id), c.version), c.text);
    }
}

// Each case runs in a fresh process, so the log threshold is read after it is set.
void LogOneMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity, bool with_texts) {
    // The lowest level tested is Debug, so the threshold must let it through or the verbose case
    // would print nothing to match.
    setenv("KQ_GPU_LOG", "debug", 1);
    const VkDebugUtilsMessengerCallbackDataEXT data{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT,
                                                    .pMessageIdName = "id",
                                                    .pMessage = "text"};
    // Calls the callback directly, without an instance. A null data pointer stands for a message
    // without texts, which must be logged as "<null>" instead of being read.
    Vulkan::Detail::DebugUtilsCallback(severity, 0, with_texts ? &data : nullptr, nullptr);
    std::exit(0);
}

// The exit code is 0 here because logging must not end the process; the stderr text is what is
// tested. The line number is matched by a pattern so that edits to vk_platform.cpp do not break
// the test, while the file and function names are fixed.
TEST(InstanceDeathTest, DebugMessagesLogAtTheirLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogOneMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, false), testing::ExitedWithCode(0),
                "<Error> vk_platform.cpp:[0-9]+ DebugUtilsCallback: <null>: <null>");
    EXPECT_EXIT(LogOneMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, true), testing::ExitedWithCode(0),
                "<Warning> vk_platform.cpp:[0-9]+ DebugUtilsCallback: id: text");
    EXPECT_EXIT(LogOneMessage(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, true), testing::ExitedWithCode(0),
                "<Debug> vk_platform.cpp:[0-9]+ DebugUtilsCallback: id: text");
}

} // namespace
