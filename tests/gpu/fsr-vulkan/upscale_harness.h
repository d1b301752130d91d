// Runs upscale dispatches on lavapipe over scenes the test draws on the CPU: uploads colour, depth,
// motion vectors and masks, records one dispatch per frame into the harness's command buffer, and
// reads the output back.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_vk_portable.h"
#include "fsr_vk_device.h"

namespace FsrVkTest {

// Runs an upscale context on the GPU and hands its output back to the test as floats. A frame's
// vectors go into one mapped staging buffer, are copied from there into the input images, feed the
// recorded dispatches, and the result image returns through the same buffer into `last_output`.
// Every run reuses the same command buffer, staging buffer and images, which works because each
// submission waits for the queue to go idle. Between runs the input images are expected in the
// transfer destination layout and the output in the general one. A test builds the harness, makes
// a context of the same sizes, then calls `Run` once per frame.
struct Frame {
    // Four floats per pixel. An empty vector here, or for depth or motion, skips that copy, so the
    // image keeps what an earlier run put there.
    std::vector<float> color;        // RGBA, render size
    std::vector<float> depth;        // render size; 0 = near unless the context inverts depth
    std::vector<float> motion;       // RG in render pixels, current to previous
    // Being non-empty also decides whether `Describe` binds the mask at all.
    std::vector<float> reactive;     // optional, render size
    FfxVkPortableFloat2 jitter{};
    bool reset = false;
    bool sharpen = false;
    float sharpness = 0.0f;
};

// Owns the images, the staging buffer and their memory as raw handles; the device and its command
// pool are borrowed.
class Harness {
public:
    // The images and the buffer must exist before `Begin`, since the first submission already
    // transitions and clears them.
    Harness(Device& device_, FfxVkPortableExtent2D render_, FfxVkPortableExtent2D output_)
        : device{device_}, render{render_}, output{output_} {
        // Sampled for the shader's reads, transfer destination for the copy out of the staging
        // buffer.
        const VkImageUsageFlags input_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        color = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, render, input_usage);
        depth = MakeImage(VK_FORMAT_R32_SFLOAT, render, input_usage);
        motion = MakeImage(VK_FORMAT_R32G32_SFLOAT, render, input_usage);
        reactive = MakeImage(VK_FORMAT_R32_SFLOAT, render, input_usage);
        // Storage lets the shader write it, transfer source serves the read-back, and transfer
        // destination is needed for the marker clear below.
        result = MakeImage(VK_FORMAT_R32G32B32A32_SFLOAT, output,
                           VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                               VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        // Widened before multiplying, so that the product is computed in 64 bits.
        const VkDeviceSize render_pixels = VkDeviceSize{render.width} * render.height;
        // The staging buffer holds the five regions back to back, sized by bytes per pixel: 16 for
        // colour, 4 for depth, 8 for motion, 4 for reactive, 16 for output. A 32x24 render has 768
        // pixels, so depth starts at 12288, motion at 15360, reactive at 21504 and output at
        // 24576.
        color_offset = 0;
        depth_offset = color_offset + render_pixels * 16;
        motion_offset = depth_offset + render_pixels * 4;
        reactive_offset = motion_offset + render_pixels * 8;
        output_offset = reactive_offset + render_pixels * 4;
        const VkDeviceSize size = output_offset + VkDeviceSize{output.width} * output.height * 16;
        VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        buffer_info.size = size;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vkCreateBuffer(device.device, &buffer_info, nullptr, &buffer);
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device.device, buffer, &requirements);
        // Coherent memory spares the flush after an upload and the invalidate before the
        // read-back.
        buffer_memory = Allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkBindBufferMemory(device.device, buffer, buffer_memory, 0);
        // Stays mapped for the harness's whole life; freeing the memory unmaps it.
        vkMapMemory(device.device, buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped);

        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = device.pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        vkAllocateCommandBuffers(device.device, &allocate, &cmd);
        // The output starts in the general layout, cleared to a marker value.
        Begin();
        Transition(result.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // This is the one place where the harness transitions the inputs. `Copy` and `Describe`
        // both rely on this layout, so a new input image has to join this list.
        for (Image* image : {&color, &depth, &motion, &reactive}) {
            Transition(image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        }
        // Makes unwritten texels recognisable: on a new harness, `Run` with a null `info` reads
        // back -7 in all channels.
        const VkClearColorValue marker{{-7.0f, -7.0f, -7.0f, -7.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, result.image, VK_IMAGE_LAYOUT_GENERAL, &marker, 1, &range);
        // The layout does not change; the barrier makes the clear visible to the first dispatch's
        // shader.
        Transition(result.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        Submit();
    }

    ~Harness() {
        // Nothing may be destroyed while the device still uses it, and this wait also covers work
        // submitted outside the harness.
        vkDeviceWaitIdle(device.device);
        vkFreeCommandBuffers(device.device, device.pool, 1, &cmd);
        vkDestroyBuffer(device.device, buffer, nullptr);
        vkFreeMemory(device.device, buffer_memory, nullptr);
        for (Image* image : {&color, &depth, &motion, &reactive, &result}) {
            vkDestroyImage(device.device, image->image, nullptr);
            vkFreeMemory(device.device, image->memory, nullptr);
        }
    }

    /// The description of one frame over the harness's images; the test edits it as it needs.
    FfxVkPortableUpscaleDispatchInfo Describe(const Frame& frame) const {
        FfxVkPortableUpscaleDispatchInfo info{};
        info.structSize = sizeof(info);
        // The handle survives from run to run, since the buffer is reset and not reallocated, so a
        // description made before one run can be used again for the next.
        info.commandBuffer = cmd;
        info.color = Describe(color, VK_FORMAT_R32G32B32A32_SFLOAT, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        info.depth = Describe(depth, VK_FORMAT_R32_SFLOAT, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        info.motionVectors =
            Describe(motion, VK_FORMAT_R32G32_SFLOAT, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        // Exposure and the masks that are not filled in go along with a null image and just their
        // `structSize` set.
        info.exposure.structSize = sizeof(FfxVkPortableImage);
        info.reactiveMask.structSize = sizeof(FfxVkPortableImage);
        if (!frame.reactive.empty()) {
            info.reactiveMask =
                Describe(reactive, VK_FORMAT_R32_SFLOAT, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        }
        info.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
        info.output = Describe(result, VK_FORMAT_R32G32B32A32_SFLOAT, output, FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
        info.jitterOffset = frame.jitter;
        // The frame's motion is already in render pixels, so it needs no scaling.
        info.motionVectorScale = {1.0f, 1.0f};
        // Equals the size of the images; a test that wants a smaller render area lowers it in the
        // returned struct.
        info.renderSize = render;
        info.outputSize = output;
        info.frameTimeMilliseconds = 16.7f;
        info.preExposure = 1.0f;
        info.cameraNear = 0.1f;
        info.cameraFar = 100.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.viewSpaceToMeters = 1.0f;
        info.sharpness = frame.sharpness;
        info.enableSharpening = frame.sharpen;
        info.reset = frame.reset;
        return info;
    }

    /// Uploads the frame, records the dispatch `info` describes (or none when `info` is null) once or
    /// `dispatches` times in the one command buffer, copies the output back and waits. Returns the
    /// last dispatch's result.
    FfxVkPortableResult Run(FfxVkPortableUpscaleContext* context, const Frame& frame,
                            const FfxVkPortableUpscaleDispatchInfo* info, uint32_t dispatches = 1) {
        // The writes come before the submission, which makes host writes to coherent memory
        // visible to the GPU.
        Upload(color_offset, frame.color);
        Upload(depth_offset, frame.depth);
        Upload(motion_offset, frame.motion);
        Upload(reactive_offset, frame.reactive);
        Begin();
        // No barrier follows these copies; the description names transfer destination as the
        // inputs' current state instead.
        Copy(color, color_offset, !frame.color.empty());
        Copy(depth, depth_offset, !frame.depth.empty());
        Copy(motion, motion_offset, !frame.motion.empty());
        Copy(reactive, reactive_offset, !frame.reactive.empty());
        // Also the answer when nothing is dispatched. With a null `info` the context is not
        // touched, so it may be null as well.
        FfxVkPortableResult dispatched = FFX_VK_PORTABLE_OK;
        for (uint32_t i = 0; info != nullptr && i < dispatches; ++i) {
            dispatched = ffxVkPortableUpscaleContextRecordDispatch(context, info);
        }
        // The copy below must wait for the shader's writes. The barrier is recorded without a
        // dispatch too, where it has nothing to wait for.
        Transition(result.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // A row length of zero means tightly packed rows, so the read-back has no padding between
        // them.
        VkBufferImageCopy region{};
        region.bufferOffset = output_offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {output.width, output.height, 1};
        vkCmdCopyImageToBuffer(cmd, result.image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &region);
        // Orders the next run's shader access after this copy.
        Transition(result.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        Submit();
        const auto* pixels = reinterpret_cast<const float*>(static_cast<const char*>(mapped) + output_offset);
        // Copied out because the next run overwrites the buffer. An output of 64x48 gives 12288
        // floats.
        last_output.assign(pixels, pixels + size_t{output.width} * output.height * 4);
        return dispatched;
    }

    /// One frame through the context with the harness's description.
    FfxVkPortableResult Run(FfxVkPortableUpscaleContext* context, const Frame& frame) {
        const FfxVkPortableUpscaleDispatchInfo info = Describe(frame);
        return Run(context, frame, &info);
    }

    // Must outlive the harness, whose destructor still uses it.
    Device& device;
    // The images and the buffer offsets are derived from the two sizes in the constructor, so
    // changing either size later would make the copies disagree with them.
    FfxVkPortableExtent2D render;
    FfxVkPortableExtent2D output;
    std::vector<float> last_output; // RGBA, output size

private:
    // Plain handles with no destructor, so copying one is harmless; `~Harness` frees them. The
    // usage is kept for `Describe` to report.
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageUsageFlags usage = 0;
    };

    // `Image` does not record its format or size, so the caller must pass the ones given to
    // `MakeImage`.
    FfxVkPortableImage Describe(const Image& image, VkFormat format, FfxVkPortableExtent2D extent,
                                FfxVkPortableResourceState state) const {
        FfxVkPortableImage described{};
        described.structSize = sizeof(described);
        described.image = image.image;
        described.format = format;
        described.extent = extent;
        described.mipCount = 1;
        described.arrayLayers = 1;
        described.usage = image.usage;
        // Right for depth too, because it is stored in a colour format, R32_SFLOAT.
        described.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        described.state = state;
        return described;
    }

    // Takes the first memory type that the resource allows and that has all the wanted flags. With
    // `memoryTypeBits` of 0b110, type 0 is passed over even if its flags fit.
    VkDeviceMemory Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted) {
        VkPhysicalDeviceMemoryProperties properties{};
        vkGetPhysicalDeviceMemoryProperties(device.physical, &properties);
        uint32_t type = 0;
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
                (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
                type = i;
                break;
            }
        }
        VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        info.allocationSize = requirements.size;
        info.memoryTypeIndex = type;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vkAllocateMemory(device.device, &info, nullptr, &memory);
        return memory;
    }

    // The image comes back bound to memory of its own but still in the undefined layout; the
    // constructor transitions it.
    Image MakeImage(VkFormat format, FfxVkPortableExtent2D extent, VkImageUsageFlags usage) {
        Image image;
        image.usage = usage;
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {extent.width, extent.height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // The texel order is up to the driver, which is why pixels travel through the staging
        // buffer.
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        vkCreateImage(device.device, &info, nullptr, &image.image);
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device.device, image.image, &requirements);
        image.memory = Allocate(requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        vkBindImageMemory(device.device, image.image, image.memory, 0);
        return image;
    }

    // The size is taken from `data`, so it must fit its region: a longer vector would run into the
    // next image's data.
    void Upload(VkDeviceSize offset, const std::vector<float>& data) {
        if (!data.empty()) {
            std::memcpy(static_cast<char*>(mapped) + offset, data.data(), data.size() * sizeof(float));
        }
    }

    void Copy(const Image& image, VkDeviceSize offset, bool present) {
        if (!present) {
            return;
        }
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // The render size, so this serves the inputs and not the output.
        region.imageExtent = {render.width, render.height, 1};
        vkCmdCopyBufferToImage(cmd, buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }

    // Covers the single mip and layer of a harness image. With `from` equal to `to` it is purely a
    // memory barrier.
    void Transition(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                    VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcAccessMask = src_access;
        barrier.dstAccessMask = dst_access;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // Resetting is allowed because `Submit` left no execution pending; the command pool must
    // permit resetting single buffers.
    void Begin() {
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cmd, &begin);
    }

    void Submit() {
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        // An expectation records the failure and carries on, so a failed submission shows up in
        // the test while `Run` still returns.
        EXPECT_EQ(vkQueueSubmit(device.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        EXPECT_EQ(vkQueueWaitIdle(device.queue), VK_SUCCESS);
    }

    Image color, depth, motion, reactive, result;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize color_offset = 0, depth_offset = 0, motion_offset = 0, reactive_offset = 0, output_offset = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
};

/// A context over `device` for the harness's sizes; null (with a test failure) when creation fails.
inline FfxVkPortableUpscaleContext* CreateContext(Device& device, FfxVkPortableExtent2D render,
                                                  FfxVkPortableExtent2D output, uint32_t flags = 0) {
    const FfxVkPortableDeviceInfo info = device.Info();
    const FfxVkPortableUpscaleCreateInfo create{sizeof(FfxVkPortableUpscaleCreateInfo), flags, render, output};
    FfxVkPortableUpscaleContext* context = nullptr;
    // `ASSERT_EQ` cannot be used in a function that returns a value, so the failure is noted and
    // the null pointer goes to the caller. The harness keeps no copy of the context; the caller
    // has the sole pointer to it.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
    return context;
}

} // namespace FsrVkTest
