// Runs a one-workgroup compute shader that reads an image view through a sampler (binding 0) and
// writes what it read into a storage buffer (binding 1), and returns those bytes. Its own command
// pool on the device's queue; the caller's scheduler must be idle.
#pragma once

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace ImageTest {

// Lets a test see what a shader reads from an image view, as plain bytes in host memory. The
// constructor builds everything that does not depend on the image: layouts, pipeline, one
// descriptor set and a command pool. Run then points that set at the given view and a new output
// buffer, records the caller's preparation and the dispatch, submits, and blocks until the device
// is idle. Because the set is shared between runs, calls must follow one another and never
// overlap. The instance is held by reference and has to outlive the probe.
class ComputeProbe {
public:
    // The shader must have an entry point named main and use set 0 with the two bindings declared
    // here.
    ComputeProbe(const Vulkan::Instance& instance_, std::span<const u32> spirv) : instance{instance_} {
        const vk::Device device = instance.GetDevice();
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{.binding = 0,
                                           .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                           .descriptorCount = 1,
                                           .stageFlags = vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{.binding = 1,
                                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                                           .descriptorCount = 1,
                                           .stageFlags = vk::ShaderStageFlagBits::eCompute},
        };
        set_layout = device.createDescriptorSetLayoutUnique({.bindingCount = 2, .pBindings = bindings.data()}).value;
        const vk::DescriptorSetLayout set_layout_handle = *set_layout;
        layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set_layout_handle}).value;
        // Local to the constructor: the module is needed only until the pipeline has been created.
        auto module = device.createShaderModuleUnique({.codeSize = spirv.size_bytes(), .pCode = spirv.data()}).value;
        const vk::ComputePipelineCreateInfo pipeline_ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = *module, .pName = "main"},
            .layout = *layout,
        };
        pipeline = std::move(device.createComputePipelinesUnique({}, pipeline_ci).value[0]);
        // Room for exactly one set with one descriptor of each type, which is all the probe
        // allocates.
        const std::array sizes{vk::DescriptorPoolSize{vk::DescriptorType::eCombinedImageSampler, 1},
                               vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 1}};
        pool = device.createDescriptorPoolUnique({.maxSets = 1, .poolSizeCount = 2, .pPoolSizes = sizes.data()})
                   .value;
        // A plain handle, since the set is freed along with its pool.
        set = device.allocateDescriptorSets({.descriptorPool = *pool, .descriptorSetCount = 1,
                                             .pSetLayouts = &set_layout_handle})
                  .value[0];
        command_pool =
            device.createCommandPoolUnique({.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()}).value;
    }

    /// Records `prepare` (transitions, uploads), then the dispatch reading `view` in `layout`
    /// through `sampler`, waits and returns `size` bytes of what the shader wrote.
    std::vector<u8> Run(const std::function<void(vk::CommandBuffer)>& prepare, vk::ImageView view,
                        vk::ImageLayout image_layout, vk::Sampler sampler, u64 size) {
        const vk::Device device = instance.GetDevice();
        VideoCore::Buffer out{instance, 0, size, VideoCore::MemoryType::HostCached, "probe output"};
        const vk::DescriptorImageInfo image_info{sampler, view, image_layout};
        const vk::DescriptorBufferInfo buffer_info{out.Handle(), 0, size};
        const std::array writes{
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 0, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                   .pImageInfo = &image_info},
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 1, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &buffer_info},
        };
        // A set may not be updated while submitted commands use it. The wait at the end of the
        // previous Run guarantees that none do.
        device.updateDescriptorSets(writes, {});
        // A new command buffer for each run, released only when the pool is destroyed with the
        // probe.
        const vk::CommandBuffer cmdbuf =
            device.allocateCommandBuffers({.commandPool = *command_pool, .commandBufferCount = 1}).value[0];
        EXPECT_EQ(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}), vk::Result::eSuccess);
        // The caller's commands come first and must leave the image in `image_layout`, with its
        // contents visible to compute shader reads; no image barrier is added here.
        prepare(cmdbuf);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *layout, 0, set, {});
        cmdbuf.dispatch(1, 1, 1);
        // Makes the shader's writes available to the host, which waiting for the device alone does
        // not do.
        const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                         .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                         .dstAccessMask = vk::AccessFlagBits2::eHostRead};
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
        EXPECT_EQ(instance.GetGraphicsQueue().submit(submit), vk::Result::eSuccess);
        // After this wait the output buffer can be read, and destroyed on return, without the GPU
        // still using it.
        EXPECT_EQ(device.waitIdle(), vk::Result::eSuccess);
        // Cached host memory may be non-coherent, so stale cache lines are discarded before the
        // copy.
        out.Invalidate(0, size);
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), out.MappedData().data(), size);
        return bytes;
    }

private:
    const Vulkan::Instance& instance;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout layout;
    vk::UniquePipeline pipeline;
    vk::UniqueDescriptorPool pool;
    vk::DescriptorSet set;
    vk::UniqueCommandPool command_pool;
};

} // namespace ImageTest
