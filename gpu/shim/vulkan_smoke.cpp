/*
 * Checks in two ways that Vulkan works on this machine. The self-test builds everything from
 * instance to command buffer, has the GPU fill a small buffer with a known word and compares it on
 * the CPU; it returns 0 or 1, but ends the process when a checked Vulkan call fails. The lighter
 * probe only creates an instance and counts devices, and writes the reason for a failure into the
 * caller's buffer instead of stopping. The two share no Vulkan objects, so either can run without
 * the other.
 */
#include "shim/vulkan_smoke.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>
#include <vector>

#include <vulkan/vulkan.h>

#include "kqvma/kqvma.h"

namespace {

// The process status of a failed self-test: the runtime's usage-or-load-error status.
constexpr int kFailedStatus = 1;
constexpr VkDeviceSize kBufferSize = 4096;
constexpr uint32_t kPattern = 0xB100DB0E;

// Anything but VK_SUCCESS is fatal, including positive codes such as VK_INCOMPLETE. Since _exit
// skips the normal stdio cleanup, the streams are flushed by hand first, or buffered output would
// be lost.
void check(VkResult result, const char* call) {
    if (result != VK_SUCCESS) {
        std::fprintf(stderr, "Vulkan: %s returned %d\n", call, static_cast<int>(result));
        std::fflush(nullptr);
        _exit(kFailedStatus);
    }
}

// The message names the call as written here.
#define VK_CHECK(call) check(call, #call)

int run_smoke() {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Nocthra native probe";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    VK_CHECK(vkCreateInstance(&ici, NULL, &instance));

    uint32_t count = 0;
    VK_CHECK(vkEnumeratePhysicalDevices(instance, &count, NULL));
    if (count == 0) {
        std::fprintf(stderr, "Vulkan: no physical devices\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }
    std::vector<VkPhysicalDevice> list(count);
    VkPhysicalDevice* devices = list.data();
    // The first call asked only for the count and this one fills the list. If a device appeared in
    // between, the result would be VK_INCOMPLETE and the check would stop the process.
    VK_CHECK(vkEnumeratePhysicalDevices(instance, &count, devices));
    // Only the first listed device is tested; a later one is not tried if this one falls short.
    const VkPhysicalDevice physical = devices[0];
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physical, &properties);

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // Starts at an index no family has, so it doubles as "not found": with 3 families the valid
    // indices are 0 to 2 and 3 means none matched.
    uint32_t family = family_count;
    for (uint32_t i = 0; i < family_count; ++i) {
        // A graphics family also accepts the transfer commands used below, so one queue is enough.
        if (families[i].queueCount > 0 && (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
            family = i;
            break;
        }
    }
    if (family == family_count) {
        std::fprintf(stderr, "Vulkan: no graphics queue\n");
        vkDestroyInstance(instance, nullptr);
        return 1;
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    // The create info keeps a pointer to the priority, so that variable must stay alive until
    // vkCreateDevice returns.
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkDevice device = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDevice(physical, &dci, NULL, &device));
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kBufferSize;
    // vkCmdFillBuffer requires its target to have transfer-destination usage.
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VK_CHECK(vkCreateBuffer(device, &bci, NULL, &buffer));
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical, &memory);
    VmaAllocationCreateInfo host_coherent{};
    // Host-visible lets the CPU map the memory; coherent means the mapped range needs no explicit
    // invalidate before it is read.
    host_coherent.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = 0;
    // memoryTypeBits has bit i set when type i can back this buffer, so the search is limited to
    // types that are both allowed and coherent.
    if (kqvmaFindMemoryTypeIndexForProperties(&memory, 0, requirements.memoryTypeBits, &host_coherent, &type) !=
        VK_SUCCESS) {
        std::fprintf(stderr, "Vulkan: no coherent host memory\n");
        std::fflush(nullptr);
        _exit(kFailedStatus);
    }
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Uses the reported size, not kBufferSize, because the driver may need more room than the
    // buffer asked for.
    mai.allocationSize = requirements.size;
    mai.memoryTypeIndex = type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateMemory(device, &mai, NULL, &allocation));
    VK_CHECK(vkBindBufferMemory(device, buffer, allocation, 0));

    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    VK_CHECK(vkCreateCommandPool(device, &pci, NULL, &pool));
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    VK_CHECK(vkAllocateCommandBuffers(device, &cai, &command));

    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    VK_CHECK(vkBeginCommandBuffer(command, &begin));
    vkCmdFillBuffer(command, buffer, 0, VK_WHOLE_SIZE, kPattern);
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    // Waiting for the queue does not by itself make GPU writes visible to the CPU. This barrier
    // makes the fill's transfer writes available to host reads, so it must be recorded after the
    // fill.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    VK_CHECK(vkEndCommandBuffer(command));

    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command;
    VK_CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    // No fence was given to the submit, so this wait is what guarantees that the fill has finished
    // before the mapping is read and the objects are destroyed.
    VK_CHECK(vkQueueWaitIdle(queue));

    uint32_t* pixels = nullptr;
    // The literal length equals kBufferSize, as does the one in the printed line; change all three
    // together, or the loop could read past the mapping.
    VK_CHECK(vkMapMemory(device, allocation, 0, 4096, 0, (void **)&pixels));
    bool pass = true;
    for (VkDeviceSize i = 0; i < kBufferSize / sizeof(uint32_t); ++i) {
        // Checks 4096 / 4 = 1024 words. After the first mismatch `pass` stays false and the short
        // circuit skips the remaining reads.
        pass = pass && pixels[i] == kPattern;
    }
    vkUnmapMemory(device, allocation);

    std::printf("Vulkan: %s; command submission + 4096-byte readback %s\n", properties.deviceName,
                pass ? "PASS" : "FAIL");
    // Children go before parents: destroying the pool also frees its command buffer, the buffer
    // goes before its memory, and the device before the instance.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyBuffer(device, buffer, nullptr);
    vkFreeMemory(device, allocation, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return pass ? 0 : 1;
}

// Returns null for a code not listed, which makes Describe print the number instead.
const char* ResultName(VkResult result) {
    switch (result) {
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    default:
        return nullptr;
    }
}

// snprintf cuts the text to `size` bytes including the terminator, so a long message is shortened
// rather than overrunning the buffer.
void Describe(char* message, unsigned long size, const char* call, VkResult result) {
    if (const char* name = ResultName(result)) {
        std::snprintf(message, size, "Vulkan: %s failed: %s", call, name);
    } else {
        std::snprintf(message, size, "Vulkan: %s failed: %d", call, static_cast<int>(result));
    }
}

} // namespace

int vulkan_smoke() {
    try {
        return run_smoke();
    } catch (const std::bad_alloc&) {
        std::fflush(nullptr);
        _exit(kFailedStatus);
    }
}

// Returns 0 when at least one device is offered, leaving `message` untouched, and 1 with the
// reason written to it otherwise.
int vulkan_device_problem(char* message, unsigned long size) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Quenrow";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult created = vkCreateInstance(&ici, nullptr, &instance);
    // Tested ahead of the general failure below so that the user gets advice on drivers instead of
    // a bare result name.
    if (created == VK_ERROR_INCOMPATIBLE_DRIVER) {
        // The loader's answer when no driver manifest led to a driver.
        const char* files = std::getenv("VK_DRIVER_FILES");
        // A variable that is set but empty is treated like an unset one, so the message gives the
        // install hint.
        if (files != nullptr && files[0] != '\0') {
            std::snprintf(message, size, "Vulkan: no Vulkan driver was found (VK_DRIVER_FILES=%s)", files);
        } else {
            std::snprintf(message, size,
                          "Vulkan: no Vulkan driver was found (install one, e.g. mesa-vulkan-drivers, or name "
                          "its manifest in VK_DRIVER_FILES)");
        }
        return 1;
    }
    if (created != VK_SUCCESS) {
        Describe(message, size, "vkCreateInstance", created);
        return 1;
    }
    uint32_t count = 0;
    const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    // Destroyed before the results are examined, so none of the returns below has to clean up;
    // `listed` and `count` are plain values and remain usable.
    vkDestroyInstance(instance, nullptr);
    if (listed != VK_SUCCESS) {
        Describe(message, size, "vkEnumeratePhysicalDevices", listed);
        return 1;
    }
    // Enumeration can succeed and still report zero devices, so this case needs its own message.
    if (count == 0) {
        std::snprintf(message, size, "Vulkan: the Vulkan drivers found offer no device");
        return 1;
    }
    return 0;
}
