// One upscale dispatch 1280x720 -> 1920x1080 against a bilinear upscale compute of the same output
// (GPU time from timestamps, and their ratio), and the CPU cost of recording one dispatch.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_main.h"
#include "bilinear_upscale_comp.h"
#include "ffx_vk_portable.h"
#include "fsr_vk_device.h"

namespace ffx_vk_portable_bench {

namespace {

// Both axes scale by 1.5 (1280 * 1.5 = 1920, 720 * 1.5 = 1080). These sizes drive the images, the
// context, the dispatch and the bilinear group count, but the final printf spells them out as
// text, so a change here has to be repeated there.
constexpr FfxVkPortableExtent2D kRender{1280, 720};
constexpr FfxVkPortableExtent2D kOutput{1920, 1080};

// Plain holder of one image with its own memory and view. It has no destructor, so copies share
// the same handles and exactly one of them may go to DestroyImage. Format, usage and extent are
// kept because Describe has to report them later.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageUsageFlags usage = 0;
    FfxVkPortableExtent2D extent{};
};

// Builds a single-mip, single-layer 2D image in optimal tiling with a dedicated allocation.
// Results of the Vulkan calls are not checked. The image starts in the undefined layout, so its
// contents mean nothing until the caller has transitioned and cleared it.
Image MakeImage(const FsrVkTest::Device& device, VkFormat format, FfxVkPortableExtent2D extent,
                VkImageUsageFlags usage) {
    Image image;
    image.format = format;
    image.usage = usage;
    image.extent = extent;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    vkCreateImage(device.device, &info, nullptr, &image.image);
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device.device, image.image, &requirements);
    uint32_t type = 0;
    // Bit i of memoryTypeBits says memory type i is allowed, so this stops at the lowest allowed
    // index: 0b1100 gives type 2. Vulkan guarantees at least one set bit, which is what ends the
    // loop.
    while ((requirements.memoryTypeBits & (1u << type)) == 0) {
        ++type;
    }
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    vkAllocateMemory(device.device, &allocate, nullptr, &image.memory);
    // Memory has to be bound before the view is created below.
    vkBindImageMemory(device.device, image.image, image.memory, 0);
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(device.device, &view, nullptr, &image.view);
    return image;
}

// The GPU must be done with the image by now. The view goes before the image it refers to, and the
// memory is freed last, once nothing is bound to it.
void DestroyImage(const FsrVkTest::Device& device, Image& image) {
    vkDestroyImageView(device.device, image.view, nullptr);
    vkDestroyImage(device.device, image.image, nullptr);
    vkFreeMemory(device.device, image.memory, nullptr);
}

// Translates an Image into the struct the upscaler takes; the handle is only borrowed, so the
// Image must outlive the dispatches. Inputs and output report the same state, because the bench
// moves all four images into one common layout before the first dispatch.
FfxVkPortableImage Describe(const Image& image) {
    FfxVkPortableImage described{};
    described.structSize = sizeof(described);
    described.image = image.image;
    described.format = image.format;
    described.extent = image.extent;
    described.mipCount = 1;
    described.arrayLayers = 1;
    described.usage = image.usage;
    described.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    described.state = FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS;
    return described;
}

} // namespace

KQ_BENCH_MAIN(ffx_vk_portable_bench) {
    FsrVkTest::Device device{false};
    // A machine without a usable Vulkan device ends with 0, so it does not count as a failure,
    // unlike a failed context creation or a refused dispatch, which return 1.
    if (device.physical == VK_NULL_HANDLE || !device.CreateDevice()) {
        std::printf("no Vulkan device: nothing to measure\n");
        return 0;
    }
    // Sampled for the shader reads, transfer destination for the clear that gives each input its
    // contents. The output needs the transfer bit for the same reason.
    const VkImageUsageFlags input = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Image color = MakeImage(device, VK_FORMAT_R16G16B16A16_SFLOAT, kRender, input);
    Image depth = MakeImage(device, VK_FORMAT_R32_SFLOAT, kRender, input);
    Image motion = MakeImage(device, VK_FORMAT_R16G16_SFLOAT, kRender, input);
    Image output = MakeImage(device, VK_FORMAT_R16G16B16A16_SFLOAT, kOutput,
                             VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);

    const FfxVkPortableDeviceInfo info = device.Info();
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, kRender, kOutput};
    FfxVkPortableUpscaleContext* context = nullptr;
    if (ffxVkPortableUpscaleContextCreate(&info, &create, &context) != FFX_VK_PORTABLE_OK) {
        std::printf("upscale context creation failed\n");
        return 1;
    }

    // The bilinear yardstick.
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Linear filtering lets the sampler do the bilinear blend, and clamping keeps samples at the
    // border from wrapping round to the opposite edge.
    sampler_info.magFilter = VK_FILTER_LINEAR;
    sampler_info.minFilter = VK_FILTER_LINEAR;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(device.device, &sampler_info, nullptr, &sampler);
    // The sampler is baked into the layout as an immutable sampler. It therefore has to exist
    // before the layout is created and stay alive until the layout is gone, and the descriptor
    // write further down needs no sampler of its own.
    const VkDescriptorSetLayoutBinding bindings[] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, &sampler},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo set_layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_layout_info.bindingCount = 2;
    set_layout_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(device.device, &set_layout_info, nullptr, &set_layout);
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    vkCreatePipelineLayout(device.device, &layout_info, nullptr, &layout);
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes, not words, which is what sizeof yields as long as the shader is an
    // array and not a pointer.
    module_info.codeSize = sizeof(BILINEAR_UPSCALE_COMP);
    module_info.pCode = BILINEAR_UPSCALE_COMP;
    VkShaderModule module = VK_NULL_HANDLE;
    vkCreateShaderModule(device.device, &module_info, nullptr, &module);
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    // Just enough for the one set allocated below: one descriptor for each of the two bindings.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    vkCreateDescriptorPool(device.device, &pool_info, nullptr, &pool);
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device.device, &set_info, &set);
    // The entries follow binding order: 0 reads color, 1 writes output. The sampler handles stay
    // null because binding 0 has an immutable one. The layout named here must be the one the
    // images are in when the dispatch runs; the setup submission below puts them there.
    const VkDescriptorImageInfo image_infos[] = {{VK_NULL_HANDLE, color.view, VK_IMAGE_LAYOUT_GENERAL},
                                                 {VK_NULL_HANDLE, output.view, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet writes[2]{};
    // i serves as the binding number and as the index into both bindings and image_infos, so the
    // three must keep the same order.
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i].descriptorType;
        writes[i].pImageInfo = &image_infos[i];
    }
    vkUpdateDescriptorSets(device.device, 2, writes, 0, nullptr);

    VkQueryPoolCreateInfo query_info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // Queries 0 and 1 bracket the upscale, 2 and 3 the bilinear pass.
    query_info.queryCount = 4;
    VkQueryPool queries = VK_NULL_HANDLE;
    vkCreateQueryPool(device.device, &query_info, nullptr, &queries);
    VkCommandBufferAllocateInfo cmd_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_info.commandPool = device.pool;
    cmd_info.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device.device, &cmd_info, &cmd);
    // Needed for limits.timestampPeriod, the number of nanoseconds per timestamp tick.
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device.physical, &properties);

    FfxVkPortableUpscaleDispatchInfo dispatch{};
    dispatch.structSize = sizeof(dispatch);
    dispatch.commandBuffer = cmd;
    dispatch.color = Describe(color);
    dispatch.depth = Describe(depth);
    dispatch.motionVectors = Describe(motion);
    // These three inputs are not supplied: only structSize is set and the image handles stay null
    // from the zero initialisation.
    dispatch.exposure.structSize = sizeof(FfxVkPortableImage);
    dispatch.reactiveMask.structSize = sizeof(FfxVkPortableImage);
    dispatch.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
    dispatch.output = Describe(output);
    dispatch.motionVectorScale = {1.0f, 1.0f};
    dispatch.renderSize = kRender;
    dispatch.outputSize = kOutput;
    dispatch.frameTimeMilliseconds = 16.7f;
    dispatch.preExposure = 1.0f;
    dispatch.cameraNear = 0.1f;
    dispatch.cameraFar = 100.0f;
    dispatch.cameraVerticalFovRadians = 1.0f;
    dispatch.viewSpaceToMeters = 1.0f;

    // Ends, submits and waits for the queue to go idle. The wait is what allows the single command
    // buffer to be reset and recorded again, and objects to be destroyed after the last run,
    // without any fence.
    const auto submit = [&] {
        vkEndCommandBuffer(cmd);
        VkSubmitInfo submit_info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit_info.commandBufferCount = 1;
        submit_info.pCommandBuffers = &cmd;
        vkQueueSubmit(device.queue, 1, &submit_info, VK_NULL_HANDLE);
        vkQueueWaitIdle(device.queue);
    };
    // Resetting one command buffer on its own requires a pool created with the
    // reset-command-buffer flag. It must not be pending on the GPU, which submit ensures by
    // waiting.
    const auto begin = [&] {
        vkResetCommandBuffer(cmd, 0);
        VkCommandBufferBeginInfo begin_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cmd, &begin_info);
    };

    // Every image into the general layout with defined contents.
    begin();
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    for (Image* image : {&color, &depth, &motion, &output}) {
        VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // Undefined as the old layout discards whatever the image held, which is fine as it has
        // just been created. For the same reason there is no earlier access to wait for, and
        // srcAccessMask stays 0.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image->image;
        barrier.subresourceRange = range;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 1.0f}};
        vkCmdClearColorImage(cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, &grey, 1, &range);
    }
    // One global memory barrier covers the clears of all four images, so the shaders see the
    // cleared values; no layout changes are needed at this point.
    VkMemoryBarrier cleared{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    cleared.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    cleared.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &cleared, 0,
                         nullptr, 0, nullptr);
    submit();

    const int runs = 5;
    double upscale_ms = 0.0;
    double bilinear_ms = 0.0;
    // Runs 0 to 5, six in total: run 0 is left out of the sums, so dividing by runs averages
    // exactly the five that were added.
    for (int run = 0; run <= runs; ++run) {
        begin();
        // Queries must be reset before they can be written again, so each run does this first,
        // ahead of its four timestamps.
        vkCmdResetQueryPool(cmd, queries, 0, 4);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
        // Only the first run asks for a reset; later ones continue from the previous frame. The
        // flag is false after the loop, so the recording measurement below also times ordinary,
        // non-reset dispatches.
        dispatch.reset = run == 0;
        if (ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch) != FFX_VK_PORTABLE_OK) {
            std::printf("dispatch refused\n");
            return 1;
        }
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                             &cleared, 0, nullptr, 0, nullptr);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 2);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        // Rounds up to whole groups of 8 pixels, giving 240 x 135 here; a width of 1921 would give
        // 241. The 8 has to match the local size declared in the shader.
        vkCmdDispatch(cmd, (kOutput.width + 7) / 8, (kOutput.height + 7) / 8, 1);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 3);
        submit();
        uint64_t stamps[4] = {};
        // The 64-bit flag matches the uint64_t array and its 8-byte stride; without it the results
        // would be written as 32-bit values.
        vkGetQueryPoolResults(device.device, queries, 0, 4, sizeof(stamps), stamps, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        if (run > 0) { // the first run warms the pipelines up
            // Ticks times nanoseconds per tick, divided by 1e6, gives milliseconds: 1,500,000
            // ticks at a period of 1.0 add 1.5 ms.
            upscale_ms += (stamps[1] - stamps[0]) * properties.limits.timestampPeriod / 1e6;
            bilinear_ms += (stamps[3] - stamps[2]) * properties.limits.timestampPeriod / 1e6;
        }
    }
    upscale_ms /= runs;
    bilinear_ms /= runs;

    // Recording alone: nothing of these is submitted.
    const int recordings = 200;
    begin();
    const auto start = std::chrono::steady_clock::now();
    // All 200 dispatches go into the same open command buffer, so begin, end and reset stay
    // outside the timed span and the result is the mean CPU time of one record call in
    // microseconds.
    for (int i = 0; i < recordings; ++i) {
        ffxVkPortableUpscaleContextRecordDispatch(context, &dispatch);
    }
    const double record_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / recordings;
    vkEndCommandBuffer(cmd);
    // Drops the recorded commands, which refer to objects destroyed below.
    vkResetCommandBuffer(cmd, 0);

    // No wait is needed before the teardown, since the last submit left the queue idle and nothing
    // was submitted after it. The sampler goes after the set layout that embeds it.
    ffxVkPortableUpscaleContextDestroy(context);
    vkDestroyQueryPool(device.device, queries, nullptr);
    vkDestroyDescriptorPool(device.device, pool, nullptr);
    vkDestroyPipeline(device.device, pipeline, nullptr);
    vkDestroyShaderModule(device.device, module, nullptr);
    vkDestroyPipelineLayout(device.device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device.device, set_layout, nullptr);
    vkDestroySampler(device.device, sampler, nullptr);
    for (Image* image : {&color, &depth, &motion, &output}) {
        DestroyImage(device, *image);
    }
    // The ratio says how many times dearer the upscale is than the bilinear pass: 2.0 ms against
    // 0.1 ms prints 20.0. If the bilinear time came out as zero, 0.0 is printed to avoid the
    // division.
    std::printf("upscale 1280x720 -> 1920x1080: %.2f ms GPU, bilinear %.2f ms, ratio %.1f; recording %.1f us\n",
                upscale_ms, bilinear_ms, bilinear_ms > 0.0 ? upscale_ms / bilinear_ms : 0.0, record_us);
    return 0;
}

} // namespace ffx_vk_portable_bench
