/*
 * Creates buffers, images and compute pipelines for a Vulkan device, fills host-visible memory and
 * records barriers. Buffers and images take the same route: the object is made, its memory
 * requirements are queried, then AllocateAndBind picks a memory type, allocates and binds. The
 * output struct is cleared first and filled as handles appear, so the matching Destroy can undo a
 * half-finished creation by skipping null handles. CallsOf chooses between the caller's entry
 * points and the loader's for the functions in Calls; the rest are called directly. Apart from
 * that constant default table there is no shared state.
 */
#include "ffx_vk_resources.h"

#include <cstring>

#include "kqvma/kqvma.h"

namespace FfxVkResources {
namespace {

// The fallback table is built once, on first use, from the default member values of Calls, and
// lives until the program ends, so the returned reference stays valid. A caller's own table is not
// copied and must outlive the calls made with it.
const Calls& CallsOf(const Device& device) {
    static const Calls loader{};
    return device.calls != nullptr ? *device.calls : loader;
}

void Report(Step* failed, Step step) {
    if (failed != nullptr) {
        *failed = step;
    }
}

// Memory for an object just made, bound to it by `bind`.
template <typename Bind>
VkResult AllocateAndBind(const Device& device, const VkMemoryRequirements& requirements,
                         VkMemoryPropertyFlags required, Memory* memory, Step* failed, Bind bind) {
    // Memory that was allocated but failed to bind stays in `memory`; it is not freed here. The
    // callers handle both failures the same way, by destroying the whole object, which also frees
    // whatever this left behind.
    VkResult result = Allocate(device, requirements, required, memory);
    if (result != VK_SUCCESS) {
        Report(failed, Step::kAllocate);
        return result;
    }
    result = bind(memory->memory);
    if (result != VK_SUCCESS) {
        Report(failed, Step::kBind);
    }
    return result;
}

} // namespace

VkResult Allocate(const Device& device, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                  Memory* out) {
    *out = Memory{};
    const Calls& calls = CallsOf(device);
    VkPhysicalDeviceMemoryProperties properties{};
    calls.getPhysicalDeviceMemoryProperties(device.physical, &properties);
    // With the usage unknown, the choice rests on the required flags and the type mask, not on a
    // usage hint.
    const VmaAllocationCreateInfo wanted{.usage = VMA_MEMORY_USAGE_UNKNOWN, .requiredFlags = required};
    uint32_t type = 0;
    // Bit i of memoryTypeBits allows memory type i: a mask of 6 (binary 110) leaves types 1 and 2,
    // and one of those must also have all the required flags. On failure `out` is still the empty
    // value set at the top.
    if (kqvmaFindMemoryTypeIndexForProperties(&properties, 0, requirements.memoryTypeBits, &wanted, &type) !=
        VK_SUCCESS) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = requirements.size;
    info.memoryTypeIndex = type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result = calls.allocateMemory(device.device, &info, device.callbacks, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    *out = {memory, requirements.size, properties.memoryTypes[type].propertyFlags};
    return VK_SUCCESS;
}

// Resetting the struct makes a second call do nothing. The callbacks in `device` must be
// compatible with those used for the allocation, as Vulkan demands of every create and destroy
// pair.
void Free(const Device& device, Memory& memory) {
    if (memory.memory != VK_NULL_HANDLE) {
        vkFreeMemory(device.device, memory.memory, device.callbacks);
    }
    memory = Memory{};
}

VkResult CreateBuffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                      Buffer* out, Step* failed) {
    *out = Buffer{};
    Report(failed, Step::kNone);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (const VkResult result = vkCreateBuffer(device.device, &info, device.callbacks, &out->buffer);
        result != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        Report(failed, Step::kCreate);
        return result;
    }
    VkMemoryRequirements requirements{};
    CallsOf(device).getBufferMemoryRequirements(device.device, out->buffer, &requirements);
    // The lambda refers to locals and to `out`, which is fine because it runs before
    // AllocateAndBind returns. Offset 0 meets any alignment, and the allocation serves this buffer
    // alone.
    const VkResult result = AllocateAndBind(device, requirements, required, &out->memory, failed, [&](VkDeviceMemory memory) {
        return vkBindBufferMemory(device.device, out->buffer, memory, 0);
    });
    // AllocateAndBind has already stored the step in `failed`, and Destroy does not touch it, so
    // the caller still learns whether allocating or binding went wrong.
    if (result != VK_SUCCESS) {
        Destroy(device, *out);
    }
    return result;
}

// The buffer goes before the memory it is bound to. The GPU must have finished with it, as nothing
// here waits. An empty or already destroyed Buffer is accepted.
void Destroy(const Device& device, Buffer& buffer) {
    if (buffer.buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device.device, buffer.buffer, device.callbacks);
    }
    Free(device, buffer.memory);
    buffer = Buffer{};
}

VkImageCreateInfo ImageInfo2D(VkFormat format, uint32_t width, uint32_t height, uint32_t mips, uint32_t layers,
                              VkImageUsageFlags usage) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = mips;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The first barrier on such an image therefore leaves VK_IMAGE_LAYOUT_UNDEFINED, which lets
    // the driver discard the contents; the image has to be written before it is read.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

// `info` goes to Vulkan unchanged, so it may come from ImageInfo2D, be adjusted afterwards or be
// built by hand. Cleanup follows the same path as for buffers.
VkResult CreateImage(const Device& device, const VkImageCreateInfo& info, VkMemoryPropertyFlags required, Image* out,
                     Step* failed) {
    *out = Image{};
    Report(failed, Step::kNone);
    if (const VkResult result = vkCreateImage(device.device, &info, device.callbacks, &out->image);
        result != VK_SUCCESS) {
        out->image = VK_NULL_HANDLE;
        Report(failed, Step::kCreate);
        return result;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device.device, out->image, &requirements);
    const VkResult result = AllocateAndBind(device, requirements, required, &out->memory, failed, [&](VkDeviceMemory memory) {
        return vkBindImageMemory(device.device, out->image, memory, 0);
    });
    if (result != VK_SUCCESS) {
        Destroy(device, *out);
    }
    return result;
}

void Destroy(const Device& device, Image& image) {
    if (image.image != VK_NULL_HANDLE) {
        vkDestroyImage(device.device, image.image, device.callbacks);
    }
    Free(device, image.memory);
    image = Image{};
}

VkResult CreateView(const Device& device, VkImage image, VkImageViewType type, VkFormat format,
                    const VkImageSubresourceRange& range, VkImageView* out) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = type;
    info.format = format;
    info.subresourceRange = range;
    // The view belongs to the caller, who destroys it before the image; Destroy for an Image knows
    // nothing of views.
    const VkResult result = vkCreateImageView(device.device, &info, device.callbacks, out);
    if (result != VK_SUCCESS) {
        *out = VK_NULL_HANDLE;
    }
    return result;
}

// The memory must be host-visible and not mapped already, since Vulkan does not allow a second
// mapping of the same allocation. Writing starts at offset 0.
bool WriteHost(const Device& device, const Memory& memory, VkDeviceSize size, const void* source, int value) {
    void* mapped = nullptr;
    if (vkMapMemory(device.device, memory.memory, 0, size, 0, &mapped) != VK_SUCCESS) {
        return false;
    }
    if (source != nullptr) {
        std::memcpy(mapped, source, size);
    } else {
        // memset keeps only the low byte of `value`: 0x1FF fills the memory with 0xFF.
        std::memset(mapped, value, size);
    }
    bool flushed = true;
    // The properties are those of the type actually chosen, not the ones asked for. A request for
    // host-visible memory alone that lands on a coherent type skips the flush.
    if ((memory.properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = memory.memory;
        range.size = size;
        // The flush needs the memory still mapped, so it comes before the unmap. Its result is
        // kept rather than returned at once, so that the memory is unmapped either way.
        flushed = vkFlushMappedMemoryRanges(device.device, 1, &range) == VK_SUCCESS;
    }
    vkUnmapMemory(device.device, memory.memory);
    return flushed;
}

VkResult CreateHostBuffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage,
                          VkMemoryPropertyFlags required, const void* source, int value, Buffer* out, Step* failed) {
    const VkResult result = CreateBuffer(device, size, usage, required, out, failed);
    if (result != VK_SUCCESS) {
        return result;
    }
    // A failed flush is reported with the same code as a failed mapping; kWrite tells both apart
    // from the steps inside CreateBuffer.
    if (!WriteHost(device, out->memory, size, source, value)) {
        Destroy(device, *out);
        Report(failed, Step::kWrite);
        return VK_ERROR_MEMORY_MAP_FAILED;
    }
    return VK_SUCCESS;
}

void ImageBarrier(const Device& device, VkCommandBuffer cmd, VkImage image, const VkImageSubresourceRange& range,
                  Scope from, Scope to, VkImageLayout old_layout, VkImageLayout new_layout, uint32_t queue_family) {
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcAccessMask = from.access;
    barrier.dstAccessMask = to.access;
    barrier.oldLayout = old_layout;
    barrier.newLayout = new_layout;
    // Both sides name the same family, so the barrier never transfers queue ownership, whatever
    // value is passed.
    barrier.srcQueueFamilyIndex = queue_family;
    barrier.dstQueueFamilyIndex = queue_family;
    barrier.image = image;
    barrier.subresourceRange = range;
    CallsOf(device).cmdPipelineBarrier(cmd, from.stages, to.stages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

void BufferBarrier(const Device& device, VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                   Scope from, Scope to) {
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = from.access;
    barrier.dstAccessMask = to.access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.offset = offset;
    barrier.size = size;
    CallsOf(device).cmdPipelineBarrier(cmd, from.stages, to.stages, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

void MemoryBarrier(const Device& device, VkCommandBuffer cmd, Scope from, Scope to) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = from.access;
    barrier.dstAccessMask = to.access;
    CallsOf(device).cmdPipelineBarrier(cmd, from.stages, to.stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Gives the source half of a barrier and EnteringLayout the destination half. Going from UNDEFINED
// to GENERAL yields top-of-pipe with no access, then compute shader with read and write.
Scope LeavingLayout(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED:
        // There is no earlier content to preserve, so the barrier waits for no earlier work and
        // makes no writes available. An image reused by discarding its contents needs a wider
        // scope if earlier work may still touch it.
        return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    // GENERAL and the read-only shader layouts land here. Work in other stages, such as graphics,
    // is not covered.
    default:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite};
    }
}

Scope EnteringLayout(VkImageLayout layout) {
    switch (layout) {
    case VK_IMAGE_LAYOUT_GENERAL:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, kShaderReadWrite};
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
        return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
    // Any layout not listed is taken as read by compute shaders only; a shader that writes needs
    // GENERAL.
    default:
        return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT};
    }
}

VkResult CreateComputePipeline(const Device& device, const ComputePipelineInfo& info, ComputePipeline* out) {
    *out = ComputePipeline{};
    const VkAllocationCallbacks* callbacks = device.callbacks;
    VkResult result = VK_SUCCESS;
    // Destroy skips null handles only, so each failing step first nulls the handle it was
    // creating, then lets this release the earlier ones.
    const auto fail = [&](VkResult failed) {
        Destroy(device, *out);
        return failed;
    };
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // The size is in bytes although the code is an array of 32-bit words: 256 words make 1024.
    // Vulkan requires a multiple of 4.
    module_info.codeSize = info.bytes;
    module_info.pCode = info.words;
    if ((result = vkCreateShaderModule(device.device, &module_info, callbacks, &out->module)) != VK_SUCCESS) {
        out->module = VK_NULL_HANDLE;
        return fail(result);
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = info.binding_count;
    set_info.pBindings = info.bindings;
    if ((result = vkCreateDescriptorSetLayout(device.device, &set_info, callbacks, &out->set_layout)) != VK_SUCCESS) {
        out->set_layout = VK_NULL_HANDLE;
        return fail(result);
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &out->set_layout;
    if ((result = vkCreatePipelineLayout(device.device, &layout_info, callbacks, &out->layout)) != VK_SUCCESS) {
        out->layout = VK_NULL_HANDLE;
        return fail(result);
    }
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.flags = info.flags;
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = out->module;
    pipeline_info.stage.pName = info.entry != nullptr ? info.entry : "main";
    pipeline_info.layout = out->layout;
    pipeline_info.basePipelineIndex = -1;
    result = vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &pipeline_info, callbacks, &out->pipeline);
    // Positive codes count as failure too. With a flag in `info.flags` that forbids compiling,
    // VK_PIPELINE_COMPILE_REQUIRED arrives here and everything is released.
    if (result != VK_SUCCESS) {
        out->pipeline = VK_NULL_HANDLE;
        return fail(result);
    }
    // Vulkan allows a shader module to be destroyed once the pipelines using it have been created.
    // Nulling the handle keeps Destroy from releasing it a second time.
    if (!info.keep_module) {
        vkDestroyShaderModule(device.device, out->module, callbacks);
        out->module = VK_NULL_HANDLE;
    }
    return VK_SUCCESS;
}

// Releases in the reverse order of creation. It serves both finished pipelines and partly built
// ones, and no pending command buffer may still use the pipeline.
void Destroy(const Device& device, ComputePipeline& pipeline) {
    const VkAllocationCallbacks* callbacks = device.callbacks;
    if (pipeline.pipeline != VK_NULL_HANDLE) {
        vkDestroyPipeline(device.device, pipeline.pipeline, callbacks);
    }
    if (pipeline.layout != VK_NULL_HANDLE) {
        vkDestroyPipelineLayout(device.device, pipeline.layout, callbacks);
    }
    if (pipeline.set_layout != VK_NULL_HANDLE) {
        vkDestroyDescriptorSetLayout(device.device, pipeline.set_layout, callbacks);
    }
    if (pipeline.module != VK_NULL_HANDLE) {
        vkDestroyShaderModule(device.device, pipeline.module, callbacks);
    }
    pipeline = ComputePipeline{};
}

} // namespace FfxVkResources
