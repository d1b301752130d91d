/*
 * Runs shader code on a real Vulkan device for tests and brings the results back to host memory.
 * The constructor picks a driver, device and compute-capable queue and records a failure as text
 * that Ready reports, so a test should check Ready before creating resources. Resources made
 * through the Create methods stay with the runner until its destructor. GPU work goes through
 * Submit, which records commands, waits for them and turns collected validation messages into a
 * test failure. RunCompute, Draw and ClearColors build short-lived objects around one Submit, then
 * read results from mapped buffers or release the objects, relying on that wait.
 */
#include "vulkan_runner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace SiritTest {

namespace {

// Leaves the enclosing function or lambda with a failure that holds the text of the call and its
// result code, so it fits only where an AssertionResult is returned. Because it returns at once,
// code that must release handles afterwards either wraps it in a lambda, as RunCompute does, or
// avoids it, as Draw does once it holds shader modules. The do/while form makes it act as one
// statement.
#define RUNNER_CHECK(call)                                                                          \
    do {                                                                                            \
        const VkResult result_ = (call);                                                            \
        if (result_ != VK_SUCCESS) {                                                                \
            return ::testing::AssertionFailure() << #call << " returned " << result_;               \
        }                                                                                           \
    } while (0)

// Points the Vulkan loader at the lavapipe CPU driver by setting an environment variable, so it
// must run before the loader looks for drivers; the constructor calls it first. If neither
// manifest exists, nothing is set and the loader searches as usual.
void ChooseCpuDriver() {
    // A driver choice already present in the environment wins over the list below.
    if (std::getenv("VK_DRIVER_FILES")) {
        return;
    }
    for (const char* icd : {"/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "/usr/share/vulkan/icd.d/lvp_icd.json"}) {
        if (std::filesystem::exists(icd)) {
            // The last argument 0 means an existing value is not overwritten, in line with the
            // test above.
            setenv("VK_DRIVER_FILES", icd, 0);
            return;
        }
    }
}

constexpr const char* ValidationLayer = "VK_LAYER_KHRONOS_validation";

// Asks the loader twice, first for the number of layers and then for their properties, and
// compares names. It needs no instance, so the constructor can call it before vkCreateInstance and
// give a clear error when the layer is absent.
bool HasValidationLayer() {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const auto& layer : layers) {
        if (std::strcmp(layer.layerName, ValidationLayer) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Vulkan calls this while another Vulkan call is running, so it just stores the message in the
// runner passed as user data. TakeValidationErrors later turns the stored messages into a test
// failure. Messages below error severity are dropped.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanRunner::OnValidation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                          VkDebugUtilsMessageTypeFlagsEXT,
                                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                          void* user) {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        // A null message becomes an empty string; the entry still counts as an error, since
        // TakeValidationErrors looks at whether the list is empty and not at the text.
        static_cast<VulkanRunner*>(user)->validation_errors.emplace_back(data->pMessage ? data->pMessage : "");
    }
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

// Sets everything up in dependency order: driver, instance, messenger, physical device, queue
// family, features, device, queue and command pool. It does not throw on a Vulkan failure but
// fills error and returns, leaving later handles unset; Ready, RunCompute, Draw and ClearColors
// check that text, and the destructor releases whatever was made.
VulkanRunner::VulkanRunner(bool validation) {
    ChooseCpuDriver();
    if (validation && !HasValidationLayer()) {
        error = "the Khronos validation layer is not installed";
        return;
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "quenrow_tests";
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger_info.messageType =
        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger_info.pfnUserCallback = &VulkanRunner::OnValidation;
    // The messenger keeps this pointer, so the runner must stay at the same address for as long as
    // the instance exists.
    messenger_info.pUserData = this;
    const char* const debug_utils = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance_info.pApplicationInfo = &app;
    if (validation) {
        // A messenger object cannot exist before the instance does or after it is gone. Chaining
        // its create info here lets the same callback also receive errors raised inside
        // vkCreateInstance and vkDestroyInstance.
        instance_info.pNext = &messenger_info;
        instance_info.enabledLayerCount = 1;
        instance_info.ppEnabledLayerNames = &ValidationLayer;
        instance_info.enabledExtensionCount = 1;
        instance_info.ppEnabledExtensionNames = &debug_utils;
    }
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) {
        error = "vkCreateInstance failed";
        return;
    }
    if (validation) {
        // The messenger functions belong to an extension, so their addresses are fetched from the
        // instance at run time; a null address is treated like a failed creation.
        const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create || create(instance, &messenger_info, nullptr, &messenger) != VK_SUCCESS) {
            error = "vkCreateDebugUtilsMessengerEXT failed";
            return;
        }
    }
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (count == 0) {
        error = "no Vulkan device";
        return;
    }
    std::vector<VkPhysicalDevice> physicals(count);
    vkEnumeratePhysicalDevices(instance, &count, physicals.data());
    // The first device listed is used, without comparing devices. When ChooseCpuDriver has limited
    // the loader to one driver, that driver supplies the list.
    physical = physicals[0];

    std::uint32_t ext_count = 0;
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, nullptr);
    std::vector<VkExtensionProperties> props(ext_count);
    vkEnumerateDeviceExtensionProperties(physical, nullptr, &ext_count, props.data());
    for (const auto& p : props) {
        // This list must be filled before the optional extensions are chosen below, because
        // HasExtension searches it.
        extensions.emplace_back(p.extensionName);
    }

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // family_count is one past the last valid index, so it marks that nothing was found. With 3
    // families, family starts at 3 and is still 3 after the loop if none of 0 to 2 offers compute.
    family = family_count;
    for (std::uint32_t i = 0; i < family_count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
            family = i;
            break;
        }
    }
    if (family == family_count) {
        error = "no compute queue";
        return;
    }

    // Every feature the driver offers, so modules that declare them may run.
    VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // The structures are linked from the last to the first: features points to features11, which
    // points to features12, which points to features13. One query through features then fills all
    // four.
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &features13};
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &features12};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features11};

    // The shader extensions the back end may use, each with what it offers of its features.
    VkPhysicalDeviceShaderClockFeaturesKHR clock{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT};
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
    VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR};
    // Pairs an extension name with the structure that carries its features, or with null when
    // there is no such structure to chain, as for stencil export. A new optional extension needs
    // an entry here, and a feature structure that outlives vkCreateDevice below.
    const struct {
        const char* name;
        void* features;
    } optional[] = {
        {VK_KHR_SHADER_CLOCK_EXTENSION_NAME, &clock},
        {VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &atomic_float},
        {VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME, &atomic_float2},
        {VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME, &barycentric},
        {VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME, nullptr},
    };
    std::vector<const char*> enabled;
    for (const auto& ext : optional) {
        // Naming an extension the device does not have would make vkCreateDevice fail, and its
        // structure would not belong in the query, so both are skipped together.
        if (!HasExtension(ext.name)) {
            continue;
        }
        enabled.push_back(ext.name);
        if (ext.features) {
            // Puts the structure at the front of the chain. If clock and atomic_float are both
            // offered, the chain goes from features to clock to features11 after the first, and
            // from features to atomic_float to clock to features11 after the second.
            // VkBaseOutStructure works for this because Vulkan's chainable structures start with
            // sType and pNext.
            auto* next = static_cast<VkBaseOutStructure*>(ext.features);
            next->pNext = static_cast<VkBaseOutStructure*>(features.pNext);
            features.pNext = next;
        }
    }
    // Must come after the chain is complete, since the driver writes only to structures it can
    // reach. The same chain is then handed to vkCreateDevice, where the values it now holds mean
    // features to enable.
    vkGetPhysicalDeviceFeatures2(physical, &features);
    // These two are cleared between the query and the device creation, so they stay disabled even
    // if the driver offers them. Setting them before the query would have no effect, as it
    // overwrites them.
    features12.bufferDeviceAddressCaptureReplay = VK_FALSE;
    features12.bufferDeviceAddressMultiDevice = VK_FALSE;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // The feature chain travels as pNext, which is why pEnabledFeatures is left null: Vulkan does
    // not allow both at once.
    VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    device_info.ppEnabledExtensionNames = enabled.data();
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) {
        error = "vkCreateDevice failed";
        return;
    }
    vkGetDeviceQueue(device, family, 0, &queue);
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = family;
    if (vkCreateCommandPool(device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
        error = "vkCreateCommandPool failed";
    }
}

// Releases objects in reverse order of dependence: views before the images and buffers they refer
// to, those before their memory, and the device before the messenger and instance. It also runs
// after a constructor that stopped early, so device, messenger and instance are each tested first.
// Null handles inside the lists do no harm, because Vulkan's destroy and free functions ignore
// them.
VulkanRunner::~VulkanRunner() {
    if (device) {
        // Objects may not be destroyed while the queue still uses them.
        vkDeviceWaitIdle(device);
        for (VkSampler sampler : samplers) {
            vkDestroySampler(device, sampler, nullptr);
        }
        for (VkImageView view : image_views) {
            vkDestroyImageView(device, view, nullptr);
        }
        for (const auto& t : textures) {
            vkDestroyImage(device, t->image, nullptr);
            vkFreeMemory(device, t->memory, nullptr);
        }
        for (VkBufferView view : views) {
            vkDestroyBufferView(device, view, nullptr);
        }
        for (const auto& b : buffers) {
            vkDestroyBuffer(device, b->buffer, nullptr);
            vkFreeMemory(device, b->memory, nullptr);
        }
        vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (messenger) {
        const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        // The messenger is non-null only if the constructor found the extension and created it, so
        // the matching destroy function is expected from the same instance. It has to run before
        // the instance goes.
        destroy(instance, messenger, nullptr);
    }
    if (instance) {
        vkDestroyInstance(instance, nullptr);
    }
}

::testing::AssertionResult VulkanRunner::Ready() const {
    // The text is set by the constructor alone in this code, so a runner that failed to set up
    // keeps giving the same failure.
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// Looks through the names the constructor read from the device. If the constructor stopped before
// choosing a device, the list is empty and the answer is false.
bool VulkanRunner::HasExtension(const char* name) const {
    for (const auto& e : extensions) {
        if (e == name) {
            return true;
        }
    }
    return false;
}

// Creates a zero-filled buffer that stays mapped, so tests can write input and read output through
// mapped without further calls. Storage, device-address and transfer-destination use are built in;
// anything else, such as transfer-source, texel or vertex use, must come through extra_usage.
// Vulkan requires size to be greater than zero. The runner owns the result and frees it only in
// its destructor.
VulkanRunner::Buffer& VulkanRunner::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags extra_usage) {
    auto b = std::make_unique<Buffer>();
    b->size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                 VK_BUFFER_USAGE_TRANSFER_DST_BIT | extra_usage;
    vkCreateBuffer(device, &info, nullptr, &b->buffer);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device, b->buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory_properties;
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
    // Host-visible memory can be mapped, and coherent memory needs no explicit flush or
    // invalidate, which is why no code here makes such calls.
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    std::uint32_t type = 0;
    for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
        // Bit i of memoryTypeBits says whether type i may back this buffer. With bits 1010 only
        // types 1 and 3 are considered, and the first of them that has both wanted flags is taken.
        if ((requirements.memoryTypeBits & (1u << i)) &&
            (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            type = i;
            break;
        }
    }
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    // Memory bound to a buffer with device-address use must be allocated with this flag;
    // vkGetBufferDeviceAddress below depends on it.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &flags};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    vkAllocateMemory(device, &allocate, nullptr, &b->memory);
    vkBindBufferMemory(device, b->buffer, b->memory, 0);
    vkMapMemory(device, b->memory, 0, size, 0, &b->mapped);
    // New memory has undefined contents. Clearing it gives tests a known start, and Draw relies on
    // it for the part of its colour buffer that a small texel format does not fill.
    std::memset(b->mapped, 0, size);
    VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    address_info.buffer = b->buffer;
    b->address = vkGetBufferDeviceAddress(device, &address_info);
    // The list holds pointers, so the returned reference stays valid when later calls make the
    // list grow. Upload, Download and Draw create more buffers while callers still hold earlier
    // ones.
    buffers.push_back(std::move(b));
    return *buffers.back();
}

// Makes a typed view of the whole buffer, starting at offset 0. Binding::Type treats such a view
// as a uniform texel buffer, so the buffer has to be created with that usage in extra_usage. The
// runner keeps the view and destroys it before the buffers.
VkBufferView VulkanRunner::CreateTexelView(const Buffer& buffer, VkFormat format) {
    VkBufferViewCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
    info.buffer = buffer.buffer;
    info.format = format;
    info.range = VK_WHOLE_SIZE;
    VkBufferView view = VK_NULL_HANDLE;
    vkCreateBufferView(device, &info, nullptr, &view);
    views.push_back(view);
    return view;
}

// Works out the descriptor type from which handles are set, tested in a fixed order. A texel view
// wins over an image, an image over a sampler, and a binding with none of them is a storage
// buffer, for which buffer must be set. The storage flag matters only when image is set.
VkDescriptorType VulkanRunner::Binding::Type() const {
    if (texel_view) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    }
    if (image) {
        return storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    if (sampler) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// Destroying the pool also frees the set taken from it, so the set is not released separately.
// Work that uses the set must be finished by now; RunCompute and Draw meet this because Submit
// waits.
VulkanRunner::Descriptors::~Descriptors() {
    if (device) {
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyDescriptorSetLayout(device, layout, nullptr);
    }
}

::testing::AssertionResult VulkanRunner::CreateDescriptors(std::span<const Binding> bindings,
                                                          VkShaderStageFlags stages, Descriptors& out) {
    // Set before anything is created, so that the destructor of out releases whatever exists if a
    // later step returns early.
    out.device = device;
    // One layout entry per binding number, as long as its highest array element needs.
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    // Bindings that share a number are elements of one array. For pairs of binding and element
    // (0,0), (0,2) and (3,0), binding 0 gets a count of 3 and binding 3 a count of 1. The type
    // comes from the first entry with that number, so entries that share a number must be of the
    // same type.
    for (const Binding& b : bindings) {
        auto it = std::find_if(layout_bindings.begin(), layout_bindings.end(),
                               [&](const VkDescriptorSetLayoutBinding& lb) { return lb.binding == b.binding; });
        if (it == layout_bindings.end()) {
            VkDescriptorSetLayoutBinding lb{};
            lb.binding = b.binding;
            lb.descriptorType = b.Type();
            lb.stageFlags = stages;
            layout_bindings.push_back(lb);
            // push_back may move the elements, so the iterator is taken anew before it is used.
            it = layout_bindings.end() - 1;
        }
        // An element index is zero-based, so the array must hold one more than the highest index;
        // a fresh entry starts at count 0.
        it->descriptorCount = std::max(it->descriptorCount, b.element + 1);
    }
    VkDescriptorSetLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
    layout_info.pBindings = layout_bindings.data();
    RUNNER_CHECK(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &out.layout));
    // Without bindings the empty layout is still made, because both pipeline layouts point to one
    // set layout. No pool or set is created, which is why Draw tests the set before binding it.
    if (bindings.empty()) {
        return ::testing::AssertionSuccess();
    }
    std::vector<VkDescriptorPoolSize> sizes;
    for (const auto& lb : layout_bindings) {
        // One entry per binding number is enough even if a type occurs twice, since Vulkan adds up
        // pool sizes of the same type.
        sizes.push_back({lb.descriptorType, lb.descriptorCount});
    }
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    RUNNER_CHECK(vkCreateDescriptorPool(device, &pool_info, nullptr, &out.pool));
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = out.pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &out.layout;
    RUNNER_CHECK(vkAllocateDescriptorSets(device, &set_info, &out.set));
    // Both lists get their full size up front. The writes below keep pointers into them until
    // vkUpdateDescriptorSets, and growing the lists on the way would leave those pointers
    // dangling.
    std::vector<VkDescriptorBufferInfo> buffer_infos(bindings.size());
    std::vector<VkDescriptorImageInfo> image_infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const Binding& b = bindings[i];
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = out.set;
        write.dstBinding = b.binding;
        write.dstArrayElement = b.element;
        write.descriptorCount = 1;
        write.descriptorType = b.Type();
        switch (write.descriptorType) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
            // Points straight into the caller's binding, which outlives the update at the end of
            // this method.
            write.pTexelBufferView = &b.texel_view;
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
            buffer_infos[i] = {b.buffer->buffer, 0, b.buffer->size};
            write.pBufferInfo = &buffer_infos[i];
            break;
        default:
            // Covers sampled images, storage images and lone samplers; image is a view here. The
            // GENERAL layout matches the one CreateImage leaves its images in. For a lone sampler
            // the view is null and the layout is not used.
            image_infos[i] = {b.sampler, b.image, b.image ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED};
            write.pImageInfo = &image_infos[i];
            break;
        }
        writes.push_back(write);
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return ::testing::AssertionSuccess();
}

namespace {

// Decides the aspect, the kind of clear and whether storage use is considered in CreateImage.
// Formats not named here are handled as colour, so a new depth format must be added before a test
// uses it.
bool IsDepthFormat(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D16_UNORM;
}

/// Bytes per texel of the formats the tests use.
std::uint32_t TexelSize(VkFormat format) {
    // CopySize multiplies by this value. A format without its own case counts as 4 bytes, which
    // suits D32_SFLOAT and 32-bit colour; one with another texel size needs a case before Upload
    // or Download can handle it.
    switch (format) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
        return 16;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return 8;
    case VK_FORMAT_D16_UNORM:
        return 2;
    case VK_FORMAT_BC7_UNORM_BLOCK: // 16 bytes per 4x4 block: sizes in whole blocks only
        return 1;
    default:
        return 4;
    }
}

} // namespace

// Creates an image with device memory, moves it to the GENERAL layout and clears it to zero,
// block-compressed images excepted. It stays in GENERAL from then on, which lets Upload, Download
// and CreateDescriptors name that layout without tracking state. The runner owns it, and the
// returned reference stays valid as more textures are added.
VulkanRunner::Texture& VulkanRunner::CreateImage(const ImageSpec& spec) {
    auto t = std::make_unique<Texture>();
    t->spec = spec;
    const bool depth = IsDepthFormat(spec.format);
    t->aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.flags = spec.cube_compatible ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    info.imageType = spec.type;
    info.format = spec.format;
    info.extent = spec.extent;
    info.mipLevels = spec.levels;
    info.arrayLayers = spec.layers;
    info.samples = spec.samples;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImageFormatProperties properties;
    // Storage use is added only if the device supports it for this exact format, type, tiling,
    // flags and sample count; asking for it otherwise would make the image invalid. A texture that
    // lacks it can still be sampled and copied, but not bound as a storage image.
    if (!depth && vkGetPhysicalDeviceImageFormatProperties(physical, spec.format, spec.type, info.tiling,
                                                           info.usage | VK_IMAGE_USAGE_STORAGE_BIT, info.flags,
                                                           &properties) == VK_SUCCESS &&
        (properties.sampleCounts & spec.samples)) {
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    vkCreateImage(device, &info, nullptr, &t->image);
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, t->image, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    // Takes the lowest memory type the image allows: for bits 0110, counting trailing zeros gives
    // type 1. It need not be host-visible, because texels pass through staging buffers.
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    vkAllocateMemory(device, &allocate, nullptr, &t->memory);
    vkBindImageMemory(device, t->image, t->memory, 0);
    const VkImageSubresourceRange range{t->aspect, 0, spec.levels, 0, spec.layers};
    const auto result = Submit([&](VkCommandBuffer cmd) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // UNDEFINED as the old layout says the former contents may be dropped, which is right for
        // a new image. The barrier covers all levels and layers, since each must be in GENERAL
        // before the clear or a later copy touches it.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = t->image;
        barrier.subresourceRange = range;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        if (depth) {
            const VkClearDepthStencilValue zero{};
            vkCmdClearDepthStencilImage(cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        } else if (spec.format != VK_FORMAT_BC7_UNORM_BLOCK) { // block formats cannot be cleared
            const VkClearColorValue zero{};
            vkCmdClearColorImage(cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        }
    });
    if (!result) {
        // The method returns a reference and so cannot hand back a result; the failure is recorded
        // in the running test instead, and the texture is still returned. The message may also
        // contain validation errors from earlier calls, as Submit collects them.
        ADD_FAILURE() << "image set-up: " << result.message();
    }
    textures.push_back(std::move(t));
    return *textures.back();
}

namespace {

// Describes a copy of one whole mip level for a range of layers. Row length and image height stay
// 0, which means the buffer is tightly packed. Upload and Download share it so that both use the
// same byte layout.
VkBufferImageCopy LevelCopy(const VulkanRunner::Texture& texture, std::uint32_t level, std::uint32_t first_layer,
                            std::uint32_t count) {
    const auto& spec = texture.spec;
    VkBufferImageCopy copy{};
    copy.imageSubresource = {texture.aspect, level, first_layer, count};
    // Each level halves the size, rounded down but never below 1. An 8x2 image at level 2 gives
    // 8>>2 = 2 wide, and 2>>2 = 0 is raised to 1 high.
    copy.imageExtent = {std::max(spec.extent.width >> level, 1u), std::max(spec.extent.height >> level, 1u),
                        std::max(spec.extent.depth >> level, 1u)};
    return copy;
}

VkDeviceSize CopySize(const VulkanRunner::Texture& texture, const VkBufferImageCopy& copy) {
    // Starts with a VkDeviceSize so the whole product is computed in 64 bits. For
    // R16G16B16A16_SFLOAT, an 8x4 image at level 1 with 2 layers needs 8 * 4 * 2 * 1 * 2 = 128
    // bytes.
    return VkDeviceSize{TexelSize(texture.spec.format)} * copy.imageExtent.width * copy.imageExtent.height *
           copy.imageExtent.depth * copy.imageSubresource.layerCount;
}

} // namespace

::testing::AssertionResult VulkanRunner::Upload(const Texture& texture, std::uint32_t level, std::uint32_t first_layer,
                                                std::uint32_t count, std::span<const std::uint8_t> bytes) {
    const VkBufferImageCopy copy = LevelCopy(texture, level, first_layer, count);
    // The size must match exactly, and this is checked before anything is allocated. Fewer bytes
    // would make the GPU copy read past the end of the staging buffer.
    if (bytes.size() != CopySize(texture, copy)) {
        return ::testing::AssertionFailure() << "upload of " << bytes.size() << " bytes, the level needs "
                                             << CopySize(texture, copy);
    }
    // The buffer remains with the runner until its destructor, so it is still alive whatever
    // happens in Submit.
    Buffer& staging = CreateBuffer(bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // The write must come before Submit: Vulkan makes host writes done before vkQueueSubmit
    // visible to the submitted commands.
    std::memcpy(staging.mapped, bytes.data(), bytes.size());
    return Submit([&](VkCommandBuffer cmd) {
        vkCmdCopyBufferToImage(cmd, staging.buffer, texture.image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    });
}

::testing::AssertionResult VulkanRunner::Download(const Texture& texture, std::uint32_t level,
                                                  std::uint32_t first_layer, std::uint32_t count,
                                                  std::vector<std::uint8_t>& bytes) {
    const VkBufferImageCopy copy = LevelCopy(texture, level, first_layer, count);
    // No extra usage is needed, since CreateBuffer always includes transfer-destination use.
    Buffer& staging = CreateBuffer(CopySize(texture, copy));
    const auto result = Submit([&](VkCommandBuffer cmd) {
        vkCmdCopyImageToBuffer(cmd, texture.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &copy);
    });
    // Replaces the former contents of bytes, and does so even when the submission failed; callers
    // should look at the returned result before they trust the data.
    bytes.assign(staging.As<std::uint8_t>(), staging.As<std::uint8_t>() + staging.size);
    return result;
}

// The view uses the image's own format and aspect, while the caller selects levels, layers and
// channel mapping. A cube view type needs a texture whose spec had cube_compatible set. The handle
// belongs to the runner, and the binding that uses it holds just the handle.
VkImageView VulkanRunner::CreateView(const Texture& texture, VkImageViewType type, std::uint32_t base_level,
                                     std::uint32_t levels, std::uint32_t base_layer, std::uint32_t layers,
                                     VkComponentMapping components) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = texture.image;
    info.viewType = type;
    info.format = texture.spec.format;
    info.components = components;
    info.subresourceRange = {texture.aspect, base_level, levels, base_layer, layers};
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(device, &info, nullptr, &view);
    image_views.push_back(view);
    return view;
}

// Passes the caller's settings on unchanged and keeps the sampler until the runner is destroyed,
// so callers must not destroy it themselves.
VkSampler VulkanRunner::CreateSampler(const VkSamplerCreateInfo& info) {
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(device, &info, nullptr, &sampler);
    samplers.push_back(sampler);
    return sampler;
}

::testing::AssertionResult VulkanRunner::Submit(const std::function<void(VkCommandBuffer)>& record) {
    // Runs one batch of commands from start to finish. The callback only records; beginning,
    // ending, synchronising and submitting happen here. The call returns after the fence wait, so
    // on success callers may read mapped buffers and destroy the objects that the commands used.
    VkCommandBufferAllocateInfo command_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    command_info.commandPool = command_pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer cmd;
    RUNNER_CHECK(vkAllocateCommandBuffers(device, &command_info, &cmd));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    RUNNER_CHECK(vkBeginCommandBuffer(cmd, &begin));
    // Whatever earlier submissions wrote is visible to this one.
    VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    before.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    before.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &before, 0,
                         nullptr, 0, nullptr);
    // The callback runs right here, once, so lambdas can capture the caller's locals by reference.
    record(cmd);
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    // Makes shader and transfer writes available to the host, which coherent memory alone does not
    // ensure. Attachment writes are not listed: Draw copies its attachments to buffers first, so
    // what the host reads was written by a transfer.
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    RUNNER_CHECK(vkEndCommandBuffer(cmd));
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    RUNNER_CHECK(vkCreateFence(device, &fence_info, nullptr, &fence));
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // From here on the code is kept in result instead of returning through RUNNER_CHECK, so that
    // the fence and command buffer are released on failure too.
    VkResult result = vkQueueSubmit(queue, 1, &submit, fence);
    if (result == VK_SUCCESS) {
        // The limit is in nanoseconds: 60'000'000'000 is 60 seconds. A timeout comes back as
        // VK_TIMEOUT, which differs from VK_SUCCESS and so is reported as a failed submission.
        result = vkWaitForFences(device, 1, &fence, VK_TRUE, 60'000'000'000ull);
    }
    vkDestroyFence(device, fence, nullptr);
    vkFreeCommandBuffers(device, command_pool, 1, &cmd);
    if (result != VK_SUCCESS) {
        return ::testing::AssertionFailure() << "submission failed: " << result;
    }
    // Work that ran but raised validation errors still fails. The list may also hold messages from
    // calls made before this one, such as pipeline or image creation, so those surface here as
    // well.
    return TakeValidationErrors();
}

::testing::AssertionResult VulkanRunner::TakeValidationErrors() {
    // With validation off no callback is registered, the list stays empty and this succeeds.
    if (validation_errors.empty()) {
        return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "validation errors:";
    for (const std::string& message : validation_errors) {
        failure << "\n" << message;
    }
    // Clearing the list makes sure a message is reported once and does not fail later, unrelated
    // submissions.
    validation_errors.clear();
    return failure;
}

::testing::AssertionResult VulkanRunner::RunCompute(std::span<const std::uint32_t> code,
                                                    std::span<const Binding> bindings, std::uint32_t groups,
                                                    std::span<const std::uint8_t> push) {
    // Without a working device none of the calls below could be made, so the constructor's error
    // is returned as the result.
    if (!error.empty()) {
        return Ready();
    }
    VkShaderModuleCreateInfo shader_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the span counts 32-bit words: 100 words give 400.
    shader_info.codeSize = code.size() * sizeof(std::uint32_t);
    shader_info.pCode = code.data();
    VkShaderModule shader = VK_NULL_HANDLE;
    Descriptors descriptors;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The handles start as null, and destroying a null handle does nothing, so this works however
    // far run got. The descriptors are not included; their own destructor releases them when the
    // method returns, after the pipeline is gone.
    const auto cleanup = [&] {
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        vkDestroyShaderModule(device, shader, nullptr);
    };
    // A lambda, so that the early returns in RUNNER_CHECK leave only this block and cleanup below
    // still runs.
    const auto run = [&]() -> ::testing::AssertionResult {
        RUNNER_CHECK(vkCreateShaderModule(device, &shader_info, nullptr, &shader));
        if (auto r = CreateDescriptors(bindings, VK_SHADER_STAGE_COMPUTE_BIT, descriptors); !r) {
            return r;
        }
        const VkDescriptorSetLayout set_layout = descriptors.layout;
        // 128 bytes is the push-constant size that every Vulkan device must support. It bounds
        // push: larger data would fall outside the declared range.
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
        VkPipelineLayoutCreateInfo pipeline_layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pipeline_layout_info.setLayoutCount = 1;
        pipeline_layout_info.pSetLayouts = &set_layout;
        pipeline_layout_info.pushConstantRangeCount = 1;
        pipeline_layout_info.pPushConstantRanges = &range;
        RUNNER_CHECK(vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &pipeline_layout));
        VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline_info.stage.module = shader;
        // The entry point in the module must be called main; Draw expects the same of its stages.
        pipeline_info.stage.pName = "main";
        pipeline_info.layout = pipeline_layout;
        RUNNER_CHECK(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline));

        const VkDescriptorSet set = descriptors.set;
        return Submit([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
            // Vulkan does not accept an update of zero bytes, so an empty span skips the call.
            if (!push.empty()) {
                vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                   static_cast<std::uint32_t>(push.size()), push.data());
            }
            // The groups lie along x only. With a local size of 64 and groups of 2, the shader
            // runs 128 times, with global x from 0 to 127.
            vkCmdDispatch(cmd, groups, 1, 1);
        });
    };
    auto result = run();
    // Submit has already waited for the GPU, so the pipeline is no longer in use on a successful
    // run.
    cleanup();
    return result;
}

::testing::AssertionResult VulkanRunner::ClearColors(VkFormat format, std::span<const std::array<float, 4>> colors,
                                                     std::vector<std::uint32_t>& texels) {
    if (!error.empty()) {
        return Ready();
    }
    // Finds out how the device encodes colours in a format: each colour clears its own layer of a
    // 1x1 image, and the raw 32 bits are read back, so texels[i] belongs to colors[i]. The format
    // must therefore be a non-integer colour format with 4-byte texels, and at least one colour is
    // needed, since an image cannot have 0 layers.
    const auto layers = static_cast<std::uint32_t>(colors.size());
    VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = {1, 1, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = layers;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImage image = VK_NULL_HANDLE;
    RUNNER_CHECK(vkCreateImage(device, &image_info, nullptr, &image));
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, image, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    VkDeviceMemory memory = VK_NULL_HANDLE;
    RUNNER_CHECK(vkAllocateMemory(device, &allocate, nullptr, &memory));
    RUNNER_CHECK(vkBindImageMemory(device, image, memory, 0));
    // One 32-bit word per layer: three colours need 12 bytes. The buffer is the runner's, so it is
    // still there when the image has been destroyed and the words are read.
    Buffer& out = CreateBuffer(VkDeviceSize{layers} * 4);
    const auto result = Submit([&](VkCommandBuffer cmd) {
        VkImageMemoryBarrier to_dst{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        to_dst.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_dst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        to_dst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_dst.srcQueueFamilyIndex = to_dst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_dst.image = image;
        to_dst.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &to_dst);
        for (std::uint32_t i = 0; i < layers; ++i) {
            VkClearColorValue value{};
            // Copies the four floats unconverted; the GPU turns them into the target format during
            // the clear, which is the conversion under observation.
            std::memcpy(value.float32, colors[i].data(), sizeof(value.float32));
            // Covers level 0 and just layer i, so the clears do not overwrite one another.
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, i, 1};
            vkCmdClearColorImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
        }
        // Copying the first barrier keeps its image, layers and queue-family settings; only
        // accesses and layouts change. The copy to the buffer must wait until the clears are
        // finished, and this barrier orders them.
        VkImageMemoryBarrier to_src = to_dst;
        to_src.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_src.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        to_src.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_src.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &to_src);
        VkBufferImageCopy copy{};
        // A single region takes all layers. With tight packing, layer i lands at byte i * 4, which
        // is what makes the word order match the colour order.
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, layers};
        copy.imageExtent = {1, 1, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1, &copy);
    });
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, memory, nullptr);
    texels.assign(out.As<std::uint32_t>(), out.As<std::uint32_t>() + layers);
    return result;
}

} // namespace SiritTest

namespace SiritTest {

namespace {

/// One image of a draw with its memory and view; destroyed with the draw.
struct DrawImage {
    // Stays null until CreateDrawImage runs, and the destructor then does nothing; that is the
    // case for the depth image of a draw without depth. The struct owns its handles, so a copy
    // would destroy them a second time.
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;

    ~DrawImage() {
        if (device == VK_NULL_HANDLE) {
            return;
        }
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, image, nullptr);
        vkFreeMemory(device, memory, nullptr);
    }
};

// Creates a square image with one level and one layer, ready to serve as an attachment. Handles go
// into out as soon as they exist, so if a step fails, the destructor of out frees the earlier ones
// and the caller merely passes on the code.
VkResult CreateDrawImage(VkDevice device, VkFormat format, std::uint32_t size, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect, DrawImage& out) {
    out.device = device;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer-source use is added for both attachments because Draw copies them into buffers at
    // the end.
    info.usage = usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkResult result = vkCreateImage(device, &info, nullptr, &out.image);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(device, out.image, &requirements);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
    // The assignments inside the condition keep the code of the step that failed, and binding is
    // tried only if the allocation succeeded.
    if ((result = vkAllocateMemory(device, &allocate, nullptr, &out.memory)) != VK_SUCCESS ||
        (result = vkBindImageMemory(device, out.image, out.memory, 0)) != VK_SUCCESS) {
        return result;
    }
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = out.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    return vkCreateImageView(device, &view, nullptr, &out.view);
}

// Changes the layout of a one-level, one-layer image and orders the work before and after it. Both
// sides wait on all commands, so callers choose only layouts and accesses. Passing UNDEFINED as
// the old layout discards the contents.
void Transition(VkCommandBuffer cmd, VkImage image, VkImageAspectFlags aspect, VkImageLayout from, VkImageLayout to,
                VkAccessFlags src_access, VkAccessFlags dst_access) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
}

} // namespace

::testing::AssertionResult VulkanRunner::Draw(const Stages& stages, std::uint32_t vertex_count,
                                              std::uint32_t patch_points, VkFormat color_format, std::uint32_t size,
                                              bool with_depth, Image& out, std::span<const std::uint8_t> push,
                                              std::span<const Binding> bindings,
                                              std::span<const VertexAttribute> attributes) {
    if (!error.empty()) {
        return Ready();
    }
    constexpr VkFormat DepthFormat = VK_FORMAT_D32_SFLOAT;
    // Declared before the descriptors and released by their destructors when the method returns,
    // which is after cleanup has destroyed the pipeline and after Submit has waited. RUNNER_CHECK
    // may be used just below, since no other handles exist yet.
    DrawImage color;
    DrawImage depth;
    RUNNER_CHECK(CreateDrawImage(device, color_format, size, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT, color));
    if (with_depth) {
        RUNNER_CHECK(CreateDrawImage(device, DepthFormat, size, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                     VK_IMAGE_ASPECT_DEPTH_BIT, depth));
    }

    std::vector<VkShaderModule> modules;
    std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
    // Pairs the code of a stage with its Vulkan flag. Empty code means the pipeline does not have
    // that stage.
    const std::pair<const std::vector<std::uint32_t>*, VkShaderStageFlagBits> all[] = {
        {&stages.vertex, VK_SHADER_STAGE_VERTEX_BIT},
        {&stages.tess_control, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT},
        {&stages.tess_eval, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT},
        {&stages.geometry, VK_SHADER_STAGE_GEOMETRY_BIT},
        {&stages.fragment, VK_SHADER_STAGE_FRAGMENT_BIT},
    };
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Must run exactly once on each way out after this point: fail calls it, the descriptor error
    // path calls it directly, and so does the normal end. Null handles are ignored, so it suits
    // any stage of progress.
    const auto cleanup = [&] {
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        for (VkShaderModule module : modules) {
            vkDestroyShaderModule(device, module, nullptr);
        }
    };
    // Stands in for RUNNER_CHECK from here on, as it releases the modules and pipeline objects
    // before it returns the failure.
    const auto fail = [&](const char* what, VkResult result) {
        cleanup();
        return ::testing::AssertionFailure() << what << " failed: " << result;
    };
    for (const auto& [code, stage] : all) {
        if (code->empty()) {
            continue;
        }
        VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        module_info.codeSize = code->size() * 4;
        module_info.pCode = code->data();
        VkShaderModule module = VK_NULL_HANDLE;
        if (const VkResult r = vkCreateShaderModule(device, &module_info, nullptr, &module); r != VK_SUCCESS) {
            return fail("vkCreateShaderModule", r);
        }
        // Stored at once, so that a failure with a later stage still releases this module.
        modules.push_back(module);
        VkPipelineShaderStageCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        info.stage = stage;
        info.module = module;
        info.pName = "main";
        stage_infos.push_back(info);
    }
    // Only the control stage is looked at. If it is present, the draw uses patches and the
    // topology in stages is ignored; patch_points has an effect only in that case.
    const bool tessellated = !stages.tess_control.empty();

    Descriptors descriptors;
    if (auto r = CreateDescriptors(bindings, VK_SHADER_STAGE_ALL_GRAPHICS, descriptors); !r) {
        cleanup();
        return r;
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // The range names all graphics stages, and vkCmdPushConstants below must name the same ones.
    // As in RunCompute, push may hold at most 128 bytes.
    const VkPushConstantRange push_range{VK_SHADER_STAGE_ALL_GRAPHICS, 0, 128};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &descriptors.layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    if (const VkResult r = vkCreatePipelineLayout(device, &layout_info, nullptr, &layout); r != VK_SUCCESS) {
        return fail("vkCreatePipelineLayout", r);
    }
    std::vector<VkVertexInputBindingDescription> vertex_bindings;
    std::vector<VkVertexInputAttributeDescription> vertex_attributes;
    std::vector<VkBuffer> vertex_buffers;
    // Gives each attribute a buffer binding of its own, numbered in list order. Attributes at
    // locations 3 and 5 use bindings 0 and 1, each read from offset 0 with its own stride. The
    // buffers must have been created with vertex-buffer usage in extra_usage.
    for (const VertexAttribute& a : attributes) {
        const auto binding = static_cast<std::uint32_t>(vertex_bindings.size());
        vertex_bindings.push_back({binding, a.stride, VK_VERTEX_INPUT_RATE_VERTEX});
        vertex_attributes.push_back({a.location, binding, a.format, 0});
        vertex_buffers.push_back(a.buffer->buffer);
    }
    // vkCmdBindVertexBuffers needs one offset for each buffer, so the list has the same length as
    // vertex_buffers.
    const std::vector<VkDeviceSize> vertex_offsets(vertex_buffers.size(), 0);
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(vertex_bindings.size());
    vertex_input.pVertexBindingDescriptions = vertex_bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(vertex_attributes.size());
    vertex_input.pVertexAttributeDescriptions = vertex_attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : stages.topology;
    VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
    tessellation.patchControlPoints = patch_points;
    // Covers the full image with a depth range of 0 to 1. The height is positive, so clip-space y
    // = -1 falls on the first row of the output.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(size), static_cast<float>(size), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {size, size}};
    VkPipelineViewportStateCreateInfo viewport_state{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth_state{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Depth is written only while the depth test is on, so both follow with_depth. The ALWAYS
    // comparison lets each fragment that reaches it pass, which means the output shows the depth
    // written last, not the nearest one.
    depth_state.depthTestEnable = with_depth;
    depth_state.depthWriteEnable = with_depth;
    depth_state.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    VkPipelineColorBlendAttachmentState blend{};
    // A mask of zero would drop all colour output. Blending itself stays off through the
    // zero-initialised structure, so the shader's values reach the image unmixed.
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend_state{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend_state.attachmentCount = 1;
    blend_state.pAttachments = &blend;
    // The draw uses dynamic rendering, so there is no render pass object and the attachment
    // formats are given to the pipeline here. They must match the views used in
    // vkCmdBeginRendering, including UNDEFINED when there is no depth.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
    rendering.depthAttachmentFormat = with_depth ? DepthFormat : VK_FORMAT_UNDEFINED;
    VkGraphicsPipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
    pipeline_info.stageCount = static_cast<std::uint32_t>(stage_infos.size());
    pipeline_info.pStages = stage_infos.data();
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pTessellationState = tessellated ? &tessellation : nullptr;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pDepthStencilState = &depth_state;
    pipeline_info.pColorBlendState = &blend_state;
    pipeline_info.layout = layout;
    if (const VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
        r != VK_SUCCESS) {
        return fail("vkCreateGraphicsPipelines", r);
    }

    const VkDeviceSize texels = VkDeviceSize{size} * size;
    // Allows for 16 bytes per texel, as a format with four 32-bit channels needs. A 4x4 draw gets
    // 16 * 16 = 256 bytes, whatever the real format is; color_format must not need more than that.
    Buffer& color_out = CreateBuffer(texels * 16);
    // D32_SFLOAT takes 4 bytes per texel, one float. The colour reference above stays valid
    // although this call adds another buffer.
    Buffer* depth_out = with_depth ? &CreateBuffer(texels * 4) : nullptr;
    const auto result = Submit([&](VkCommandBuffer cmd) {
        // The layout changes are recorded outside the rendering section, where such image barriers
        // belong. Nothing needs to be kept from before, so the old layout is UNDEFINED and the
        // source access 0.
        Transition(cmd, color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        VkRenderingAttachmentInfo color_attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        color_attachment.imageView = color.view;
        color_attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // The clear value is left zero-initialised, so pixels that no fragment covers read back as
        // zero.
        color_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingAttachmentInfo depth_attachment{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (with_depth) {
            Transition(cmd, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                       VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
            depth_attachment.imageView = depth.view;
            depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
            depth_attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            // Pixels that are not drawn keep a depth of 1.0, the far end of the viewport's range.
            depth_attachment.clearValue.depthStencil = {1.0f, 0};
        }
        VkRenderingInfo rendering_info{VK_STRUCTURE_TYPE_RENDERING_INFO};
        rendering_info.renderArea = scissor;
        rendering_info.layerCount = 1;
        rendering_info.colorAttachmentCount = 1;
        rendering_info.pColorAttachments = &color_attachment;
        rendering_info.pDepthAttachment = with_depth ? &depth_attachment : nullptr;
        vkCmdBeginRendering(cmd, &rendering_info);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // The set is missing when the draw has no bindings, because CreateDescriptors then stops
        // after the layout.
        if (descriptors.set) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &descriptors.set, 0,
                                    nullptr);
        }
        if (!push.empty()) {
            vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_ALL_GRAPHICS, 0, static_cast<std::uint32_t>(push.size()),
                               push.data());
        }
        if (!vertex_buffers.empty()) {
            vkCmdBindVertexBuffers(cmd, 0, static_cast<std::uint32_t>(vertex_buffers.size()), vertex_buffers.data(),
                                   vertex_offsets.data());
        }
        vkCmdDraw(cmd, vertex_count, 1, 0, 0);
        vkCmdEndRendering(cmd);
        // The copy below may start only after the colour writes are finished, and it expects the
        // transfer-source layout.
        Transition(cmd, color.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {size, size, 1};
        vkCmdCopyImageToBuffer(cmd, color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, color_out.buffer, 1, &copy);
        if (with_depth) {
            Transition(cmd, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                       VK_ACCESS_TRANSFER_READ_BIT);
            // The same region is used again for depth; only the aspect differs, as both images
            // have the same size.
            copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            vkCmdCopyImageToBuffer(cmd, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, depth_out->buffer, 1,
                                   &copy);
        }
    });
    // The pipeline objects can go before the results are read, because the two output buffers
    // belong to the runner.
    cleanup();
    // Takes four 32-bit words per texel, for a 4x4 draw 64 words. A 16-byte format fills them all;
    // a 4-byte format packs its texels into the first 16 words, and the other 48 keep the zeros
    // from CreateBuffer. Callers must index according to their format.
    out.color.assign(color_out.As<std::uint32_t>(), color_out.As<std::uint32_t>() + texels * 4);
    if (with_depth) {
        // One float per texel, row by row, so pixel (x, y) is at y * size + x. Without depth,
        // out.depth keeps what the caller had in it.
        out.depth.assign(depth_out->As<float>(), depth_out->As<float>() + texels);
    }
    return result;
}

} // namespace SiritTest
