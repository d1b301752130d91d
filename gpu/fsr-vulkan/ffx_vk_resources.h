// The Vulkan core the upscaler back ends share (the FSR 4 v07 back end and the FSR 3.1.5 bridge,
// each behind its SDK's interface table): memory of the allocator's choice of type, buffers and
// images with their memory, writes through a host mapping, the barriers they record
// (synchronisation 1, as both tables' jobs are recorded into the caller's command buffer), compute
// pipelines with one set layout, and the descriptor writes of one dispatch. The record tables built
// on it are units of their own: the slot table (ffx_vk_slot_table.h), deferred destruction by frame
// (ffx_vk_frame_retirement.h) and staging buffers (ffx_vk_staging.h).
//
// Plain functions over a `Device`; any thread, with the caller's rules for the objects (a command
// buffer is recorded by one thread at a time). Failures are reported by result; nothing is logged,
// and a failed creation leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

namespace FfxVkResources {

/// The entry points the core and a back end's recording call through; the loader's by default. The
/// bridge's tests put their own in (a recording wrapper around the commands, another memory layout).
struct Calls {
    PFN_vkCmdPipelineBarrier cmdPipelineBarrier = vkCmdPipelineBarrier;
    PFN_vkCmdClearColorImage cmdClearColorImage = vkCmdClearColorImage;
    PFN_vkCmdCopyBufferToImage cmdCopyBufferToImage = vkCmdCopyBufferToImage;
    PFN_vkCmdCopyImage cmdCopyImage = vkCmdCopyImage;
    PFN_vkCmdCopyBuffer cmdCopyBuffer = vkCmdCopyBuffer;
    PFN_vkCmdBindPipeline cmdBindPipeline = vkCmdBindPipeline;
    PFN_vkCmdBindDescriptorSets cmdBindDescriptorSets = vkCmdBindDescriptorSets;
    PFN_vkCmdDispatch cmdDispatch = vkCmdDispatch;
    PFN_vkGetPhysicalDeviceMemoryProperties getPhysicalDeviceMemoryProperties = vkGetPhysicalDeviceMemoryProperties;
    PFN_vkGetBufferMemoryRequirements getBufferMemoryRequirements = vkGetBufferMemoryRequirements;
    PFN_vkAllocateMemory allocateMemory = vkAllocateMemory;
};

struct Device {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    const VkAllocationCallbacks* callbacks = nullptr;
    const Calls* calls = nullptr; ///< null: the loader's
};

/// The step at which a creation failed: the SDKs' tables answer a memory shortage with a code of
/// its own.
enum class Step : uint8_t { kNone, kCreate, kAllocate, kBind, kWrite };

struct Memory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    VkMemoryPropertyFlags properties = 0;
};

/// Memory for `requirements` of the type the allocator chooses with all of `required`.
/// VK_ERROR_OUT_OF_DEVICE_MEMORY when no type has them, else what the allocation gave.
VkResult Allocate(const Device& device, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                  Memory* out);
void Free(const Device& device, Memory& memory);

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    Memory memory;
};
/// A buffer of `size` bytes with its own memory, bound; on failure nothing is left, `out` is empty
/// and `failed` (when given) names the step.
VkResult CreateBuffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
                      Buffer* out, Step* failed = nullptr);
void Destroy(const Device& device, Buffer& buffer);

struct Image {
    VkImage image = VK_NULL_HANDLE;
    Memory memory;
};
/// A 2D optimal-tiling image of one queue family, starting undefined.
VkImageCreateInfo ImageInfo2D(VkFormat format, uint32_t width, uint32_t height, uint32_t mips, uint32_t layers,
                              VkImageUsageFlags usage);
/// An image as `info` describes it with its own memory, bound; failures as `CreateBuffer`'s.
VkResult CreateImage(const Device& device, const VkImageCreateInfo& info, VkMemoryPropertyFlags required, Image* out,
                     Step* failed = nullptr);
void Destroy(const Device& device, Image& image);

/// A view of `range` of `image`; VK_NULL_HANDLE in `out` on failure.
VkResult CreateView(const Device& device, VkImage image, VkImageViewType type, VkFormat format,
                    const VkImageSubresourceRange& range, VkImageView* out);

/// Writes `size` bytes of host-visible `memory` through a mapping: a copy of `source`, or `value`
/// in every byte when it is null; flushed unless the memory is coherent. False when the mapping or
/// the flush failed.
bool WriteHost(const Device& device, const Memory& memory, VkDeviceSize size, const void* source, int value = 0);

/// A buffer of memory with `required` (host-visible) holding `size` bytes written as `WriteHost`
/// writes them; failures as `CreateBuffer`'s, kWrite when the write failed.
VkResult CreateHostBuffer(const Device& device, VkDeviceSize size, VkBufferUsageFlags usage,
                          VkMemoryPropertyFlags required, const void* source, int value, Buffer* out,
                          Step* failed = nullptr);

/// The stages and accesses on the two sides of a barrier.
struct Scope {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};
inline constexpr VkAccessFlags kShaderReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

void ImageBarrier(const Device& device, VkCommandBuffer cmd, VkImage image, const VkImageSubresourceRange& range,
                  Scope from, Scope to, VkImageLayout old_layout, VkImageLayout new_layout,
                  uint32_t queue_family = VK_QUEUE_FAMILY_IGNORED);
void BufferBarrier(const Device& device, VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                   Scope from, Scope to);
void MemoryBarrier(const Device& device, VkCommandBuffer cmd, Scope from, Scope to);

/// The scope a layout is left from, and the one it is entered for, in the back ends' use of
/// images: compute reads and writes, transfers and the undefined start.
Scope LeavingLayout(VkImageLayout layout);
Scope EnteringLayout(VkImageLayout layout);

/// A compute pipeline with one descriptor set layout and no push constants.
struct ComputePipeline {
    VkShaderModule module = VK_NULL_HANDLE; ///< kept only when asked for
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};
struct ComputePipelineInfo {
    const uint32_t* words = nullptr;
    size_t bytes = 0;
    const char* entry = "main";
    const VkDescriptorSetLayoutBinding* bindings = nullptr;
    uint32_t binding_count = 0;
    VkPipelineCreateFlags flags = 0;
    /// The shader module stays with the pipeline (else it is destroyed once the pipeline exists).
    bool keep_module = false;
};
/// On failure every object made is destroyed and `out` is empty.
VkResult CreateComputePipeline(const Device& device, const ComputePipelineInfo& info, ComputePipeline* out);
void Destroy(const Device& device, ComputePipeline& pipeline);

/// The descriptor writes of one set, up to `Capacity`, with their image and buffer records.
template <uint32_t Capacity>
class DescriptorWrites {
public:
    /// False when full.
    bool Image(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view, VkImageLayout layout) {
        if (count == Capacity) {
            return false;
        }
        images[count] = {VK_NULL_HANDLE, view, layout};
        VkWriteDescriptorSet& write = Add(set, binding, type);
        write.pImageInfo = &images[count];
        ++count;
        return true;
    }
    bool Buffer(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkDeviceSize offset,
                VkDeviceSize range) {
        if (count == Capacity) {
            return false;
        }
        buffers[count] = {buffer, offset, range};
        VkWriteDescriptorSet& write = Add(set, binding, type);
        write.pBufferInfo = &buffers[count];
        ++count;
        return true;
    }
    /// Points every write at `set` (a set allocated after the writes were collected).
    void SetTarget(VkDescriptorSet set) {
        for (uint32_t i = 0; i < count; ++i) {
            writes[i].dstSet = set;
        }
    }
    uint32_t Count() const {
        return count;
    }
    /// A write for `binding` was collected.
    bool Written(uint32_t binding) const {
        for (uint32_t i = 0; i < count; ++i) {
            if (writes[i].dstBinding == binding) {
                return true;
            }
        }
        return false;
    }
    void Update(VkDevice device) const {
        vkUpdateDescriptorSets(device, count, writes, 0, nullptr);
    }

private:
    VkWriteDescriptorSet& Add(VkDescriptorSet set, uint32_t binding, VkDescriptorType type) {
        VkWriteDescriptorSet& write = writes[count];
        write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = binding;
        write.descriptorCount = 1;
        write.descriptorType = type;
        return write;
    }

    VkWriteDescriptorSet writes[Capacity]{};
    VkDescriptorImageInfo images[Capacity]{};
    VkDescriptorBufferInfo buffers[Capacity]{};
    uint32_t count = 0;
};

} // namespace FfxVkResources
