// Runs the embedded tiling programs on the Vulkan device the way the tile manager drives them
// (push descriptors: tiled, linear, TilingInfo; one element per invocation), on host-visible
// buffers, for the tiling tests and benchmark. One thread at a time.
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tiling_program.h"

namespace TilingTest {

/// A mapped, coherent buffer usable as storage, uniform and transfer buffer.
class HostBuffer {
public:
    // Failure is not thrown: `buffer` and `data` stay null, so callers must test one of them
    // before use.
    HostBuffer(VmaAllocator allocator_, vk::DeviceSize size_) : allocator{allocator_}, size{size_} {
        const VkBufferCreateInfo buffer_ci{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
            .size = size,
            .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                     VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        };
        // Mapped for the buffer's whole life, so `data` stays valid until destruction. Random host
        // access allows reading results back as well as writing input, and coherent memory needs
        // no flush or invalidate calls.
        const VmaAllocationCreateInfo alloc_ci{
            .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
            .requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        };
        VkBuffer raw = VK_NULL_HANDLE;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &raw, &allocation, &info) == VK_SUCCESS) {
            buffer = raw;
            data = static_cast<u8*>(info.pMappedData);
        }
    }
    ~HostBuffer() {
        // VMA accepts null handles here, so a failed creation needs no special case. The GPU must
        // have finished with the buffer by now.
        vmaDestroyBuffer(allocator, static_cast<VkBuffer>(buffer), allocation);
    }
    // A copy would free the same allocation twice. Deleting these also leaves the class without
    // moves, so containers have to hold it by pointer.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    std::span<u8> Bytes() const {
        // After a failed creation `data` is null while `size` keeps the requested value, so call
        // this on a created buffer.
        return {data, static_cast<std::size_t>(size)};
    }

    // Not owned; it must outlive this buffer, whose destructor uses it.
    VmaAllocator allocator;
    VmaAllocation allocation{};
    vk::DeviceSize size;
    vk::Buffer buffer;
    u8* data = nullptr;
};

/// The descriptor and pipeline layouts of the tiling programs, and their pipelines.
class TilingPrograms {
public:
    explicit TilingPrograms(vk::Device device_) : device{device_} {
        const std::array<vk::DescriptorSetLayoutBinding, 3> bindings{{
            {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eUniformBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        // The push flag lets Record write descriptors straight into the command buffer, with no
        // pool or sets to allocate; pushDescriptorSetKHR requires it.
        set_layout = device
                         .createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                                           .bindingCount = 3,
                                                           .pBindings = bindings.data()})
                         .value;
        layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*set_layout}).value;
    }

    /// A pipeline of the program for `info` with `constants`; null on failure.
    vk::UniquePipeline Create(const VideoCore::ImageInfo& info, const VideoCore::TilingConstants& constants) {
        // The program depends on the element size and on whether the surface takes the macro-tiled
        // path; an empty span means there is none, and the result is a null pipeline.
        const std::span<const u32> words = VideoCore::TilingProgram(info.num_bits, VideoCore::UsesMacroTilingProgram(info));
        if (words.empty()) {
            return {};
        }
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        // Kept in a local because the create info holds a pointer to it until the pipeline is
        // created.
        const vk::SpecializationInfo spec = constants.Info();
        const vk::ComputePipelineCreateInfo ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main",
                      .pSpecializationInfo = &spec},
            .layout = *layout,
        };
        auto [result, pipeline] = device.createComputePipelineUnique({}, ci);
        // A pipeline does not need its module once created, so it is released here on success and
        // failure alike.
        device.destroyShaderModule(module);
        // The move is needed because a structured binding is not moved implicitly and a unique
        // handle cannot be copied.
        return result == vk::Result::eSuccess ? std::move(pipeline) : vk::UniquePipeline{};
    }

    /// Records one conversion over `count` elements (a whole number of 64-element groups).
    void Record(vk::CommandBuffer cmd, vk::Pipeline pipeline, const HostBuffer& tiled, const HostBuffer& linear,
                const HostBuffer& params, u32 count) const {
        const vk::DescriptorBufferInfo tiled_info{tiled.buffer, 0, tiled.size};
        const vk::DescriptorBufferInfo linear_info{linear.buffer, 0, linear.size};
        // Binds just one TilingInfo, so `params` must hold at least that many bytes from offset 0;
        // the other two buffers are bound whole.
        const vk::DescriptorBufferInfo params_info{params.buffer, 0, sizeof(VideoCore::TilingInfo)};
        const std::array<vk::WriteDescriptorSet, 3> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &tiled_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &linear_info},
            {.dstBinding = 2, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eUniformBuffer,
             .pBufferInfo = &params_info},
        }};
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // Descriptors are recorded into `cmd` at this point, so the local infos may go out of
        // scope afterwards, but the buffers must live until execution ends.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout, 0, writes);
        // Rounds up to whole groups: 100 elements dispatch 2 groups, or 128 invocations. No
        // barrier is recorded, so the caller must order this against later reads and conversions.
        cmd.dispatch((count + 63) / 64, 1, 1);
    }

    // Not owned; the unique layouts below are destroyed through it, so this object must go before
    // the device does.
    vk::Device device;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
};

} // namespace TilingTest
