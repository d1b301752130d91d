// The transfer runtime's image operations on lavapipe with synchronization validation: texels put
// in come back out (tiled surfaces detiled by the CPU layout model), copies follow the layer
// coercions, backings of other sample counts are made once and carry content, colour and depth
// images convert, resolves average and clears touch only their range. Multisampled images are
// read sample by sample by a texel-fetch program.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "gcn_layout_reference.h"
#include "gpu/pelorin/video_core/texture_cache/image_fixture.h"
#include "ms_samples_read_comp.h"
#include "ms_samples_write_comp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/device_caps.h"
#include "video_core/texture_cache/image.h"
#include "vk_memory_test_util.h"

namespace {

using ImageTest::ColorInfo;
using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageFlagBits;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using Vulkan::Runtime;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Layout = vk::ImageLayout;

// What reaches the driver, wherever it is replayed.
struct Commands {
    // The counters are atomic because a threaded scheduler replays commands on its recorder thread
    // while the test body reads them. This one counts calls of vkCmdPipelineBarrier2, not the
    // barriers inside a call, so one call holding three image barriers adds 1.
    std::atomic<int> barriers{0};
    // Holds the image barrier count of the latest call alone. ResetCounts leaves it as it is, so
    // read it only after a call that is known to have been made.
    std::atomic<u32> last_image_barriers{0};
    std::atomic<int> image_copies{0};
    std::atomic<int> to_buffer{0};
    std::atomic<int> resolves{0};
    // Unlike the counters, the two vectors have no protection of their own. With a recorder thread
    // they may be read only after Finish, directly or through Download, once the thread no longer
    // writes them.
    std::vector<VkImageCopy> last_copy;          // regions of the last vkCmdCopyImage
    std::vector<VkBufferImageCopy> last_to_buffer; // regions of the last vkCmdCopyImageToBuffer
};
// Vulkan entry points carry no user pointer, so the wrappers below can reach their counters only
// through globals. The state is therefore shared by all tests of the process and has to be reset
// by each fixture.
Commands g_commands;
// The driver's own entry points, saved by the fixture's constructor before it installs the
// wrappers and put back by its destructor. They are null until a fixture has been constructed.
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;
PFN_vkCmdCopyImage g_real_copy_image = nullptr;
PFN_vkCmdCopyImageToBuffer g_real_to_buffer = nullptr;
PFN_vkCmdResolveImage g_real_resolve = nullptr;

VKAPI_ATTR void VKAPI_CALL CountBarrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    g_commands.barriers.fetch_add(1);
    g_commands.last_image_barriers = info->imageMemoryBarrierCount;
    g_real_barrier(cmdbuf, info);
}
VKAPI_ATTR void VKAPI_CALL CountCopyImage(VkCommandBuffer cmdbuf, VkImage src, VkImageLayout src_layout, VkImage dst,
                                          VkImageLayout dst_layout, uint32_t count, const VkImageCopy* regions) {
    g_commands.image_copies.fetch_add(1);
    // The regions are copied because the caller's array need not outlive the call.
    g_commands.last_copy.assign(regions, regions + count);
    g_real_copy_image(cmdbuf, src, src_layout, dst, dst_layout, count, regions);
}
VKAPI_ATTR void VKAPI_CALL CountToBuffer(VkCommandBuffer cmdbuf, VkImage src, VkImageLayout layout, VkBuffer dst,
                                         uint32_t count, const VkBufferImageCopy* regions) {
    g_commands.to_buffer.fetch_add(1);
    g_commands.last_to_buffer.assign(regions, regions + count);
    g_real_to_buffer(cmdbuf, src, layout, dst, count, regions);
}
VKAPI_ATTR void VKAPI_CALL CountResolve(VkCommandBuffer cmdbuf, VkImage src, VkImageLayout src_layout, VkImage dst,
                                        VkImageLayout dst_layout, uint32_t count, const VkImageResolve* regions) {
    g_commands.resolves.fetch_add(1);
    g_real_resolve(cmdbuf, src, src_layout, dst, dst_layout, count, regions);
}

// Starts from a plain 2D colour image and turns it into a volume. The slices are counted by
// size.depth, from where PackedRegions takes them, while the layer count stays what ColorInfo gave
// it.
ImageInfo VolumeInfo(vk::Format format, u32 width, u32 height, u32 depth) {
    ImageInfo info = ColorInfo(format, width, height);
    info.type = AmdGpu::ImageType::Color3D;
    info.props.is_volume = 1;
    info.size.depth = depth;
    return info;
}

// Always one mip and one layer. A test that needs more layers raises resources.layers on the
// result before it makes the image, as DepthStencilCopiesTheLayersOfTheRange does.
ImageInfo DepthInfo(u32 width, u32 height, u32 samples = 1) {
    ImageInfo info = ColorInfo(vk::Format::eD32Sfloat, width, height, 1, 1, samples);
    info.props.is_depth = 1;
    return info;
}

// One region per mip, all layers (or the depth of a volume), tightly packed one after another.
std::vector<vk::BufferImageCopy> PackedRegions(const ImageInfo& info, vk::ImageAspectFlags aspect, u64* total) {
    std::vector<vk::BufferImageCopy> regions;
    u64 offset = 0;
    for (u32 mip = 0; mip < info.resources.levels; ++mip) {
        // Row length and image height stay zero, which Vulkan reads as rows and slices packed to
        // the extent. The extents are clamped to 1 because a shift can reach zero on the short
        // side: a width of 4 at mip 3 would give 0.
        const vk::BufferImageCopy region{
            .bufferOffset = offset,
            .imageSubresource = {aspect, mip, 0, info.resources.layers},
            .imageExtent = {std::max(info.size.width >> mip, 1u), std::max(info.size.height >> mip, 1u),
                            std::max(info.size.depth >> mip, 1u)},
        };
        regions.push_back(region);
        // Each mip starts at a multiple of 16 bytes. For an R8 image of 50x20 with three mips the
        // sizes 1000, 250 and 60 become 1008, 256 and 64, so the offsets are 0, 1008 and 1264 and
        // the total is 1328. The total thus includes the padding after the last mip.
        offset += (Vulkan::BufferImageCopySize(region, info.pixel_format) + 15) / 16 * 16;
    }
    *total = offset;
    return regions;
}

// Calls `row(offset, bytes)` for every row of texel blocks a region addresses.
template <typename F>
void ForEachRow(const vk::BufferImageCopy& region, vk::Format format, F&& row) {
    const auto block = vk::blockExtent(format);
    const u32 block_size = vk::blockSize(format);
    const vk::Extent3D& extent = region.imageExtent;
    // A row length or image height of zero means the extent, as in Vulkan. Both are given in
    // texels and are rounded up to whole blocks here, so a BC image 5 texels wide has rows of 2
    // blocks.
    const u32 row_blocks = ((region.bufferRowLength ? region.bufferRowLength : extent.width) + block[0] - 1) / block[0];
    const u32 slice_rows = ((region.bufferImageHeight ? region.bufferImageHeight : extent.height) + block[1] - 1) / block[1];
    // Rows and bytes come from the extent and not from the pitch, so the callback never sees
    // padding at the end of a row or below a slice.
    const u32 rows = (extent.height + block[1] - 1) / block[1];
    const u32 bytes = (extent.width + block[0] - 1) / block[0] * block_size;
    // Layers of an array and slices of a volume lie in the buffer in the same way. Vulkan lets
    // only one of the two factors exceed 1, so the product covers both kinds.
    for (u32 slice = 0; slice < region.imageSubresource.layerCount * extent.depth; ++slice) {
        for (u32 y = 0; y < rows; ++y) {
            // With RGBA8, an extent 16 wide and a row length of 32, row 1 starts 1 * 32 * 4 = 128
            // bytes after the region's offset and covers 64 bytes; the 64 bytes behind it are
            // skipped. The offset is computed in 64 bits because slice is widened first.
            row(region.bufferOffset + (u64{slice} * slice_rows + y) * row_blocks * block_size, bytes);
        }
    }
}

// Captures standard error while it lives; counts lines holding a text.
class CapturedLog {
public:
    // GoogleTest allows one capture of standard error at a time, so two of these objects must not
    // live at once. Keep the scope tight around the call whose output is wanted.
    CapturedLog() {
        testing::internal::CaptureStderr();
    }
    ~CapturedLog() {
        // If Count was never called, the capture is still running and has to be ended here, or the
        // next CapturedLog could not start one.
        if (!taken) {
            testing::internal::GetCapturedStderr();
        }
    }
    int Count(const std::string& text) {
        // The first call ends the capture and keeps the text; later calls search that same text.
        // Anything printed after the first call is therefore not counted.
        if (!taken) {
            log = testing::internal::GetCapturedStderr();
            taken = true;
        }
        int count = 0;
        // The search goes on one character after each hit, so two occurrences on one line count as
        // two.
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

private:
    std::string log;
    bool taken = false;
};

// Maintenance-8 only steers the choice of path here (no feature of it is used), so a test may
// claim it on a device without it.
bool g_maintenance_8 = false;
// The filter receives only the caps, so the wanted value comes from a global. A test can change
// g_maintenance_8 between rounds while the filter stays installed.
void SetMaintenance8(VideoCore::DeviceCaps& caps) {
    caps.maintenance_8 = g_maintenance_8;
}

using Texel = std::array<float, 4>;

// Owns the device objects of one test. The constructor makes the instance and hooks four Vulkan
// commands; a test must then call Start before it makes images or transfers anything, since
// scheduler and runtime are null until then. Images and buffers stay in the fixture until its
// destructor, so references to them hold for the whole test, and the destructor also fails the
// test if a validation error was reported at any point.
class ImageTransferTest : public testing::Test {
protected:
    // The comma expression sets the environment variable and then yields -1 as the instance's
    // first argument. It has to happen inside the initializer, because the validation layer reads
    // its settings when the instance is created and the constructor's body would be too late.
    ImageTransferTest()
        : instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1), -1),
                   true},
          validation{instance.GetInstance()} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The real pointers are saved before the wrappers go in. In the other order a wrapper
        // would find itself in its g_real pointer and call itself without end.
        g_real_barrier = d.vkCmdPipelineBarrier2;
        g_real_copy_image = d.vkCmdCopyImage;
        g_real_to_buffer = d.vkCmdCopyImageToBuffer;
        g_real_resolve = d.vkCmdResolveImage;
        // From here on, commands recorded through Vulkan-Hpp's default dispatcher pass the
        // wrappers, including those a test records itself, such as the barrier at the end of
        // ReadSamples.
        d.vkCmdPipelineBarrier2 = CountBarrier;
        d.vkCmdCopyImage = CountCopyImage;
        d.vkCmdCopyImageToBuffer = CountToBuffer;
        d.vkCmdResolveImage = CountResolve;
        // The counters belong to the process and may still hold what an earlier test left.
        ResetCounts();
    }
    ~ImageTransferTest() override {
        // The scheduler is null if a test never called Start. Otherwise recorded work has to
        // finish first, because it may still use the pipelines, images and buffers released below.
        if (scheduler) {
            scheduler->Finish();
        }
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        read_pipeline.reset();
        write_pipeline.reset();
        views.reset();
        images.clear();
        buffers.clear();
        runtime.reset();
        if (scheduler) {
            // Pending operations run after the runtime, images and buffers are gone and before the
            // scheduler goes, so anything their destruction may have queued on the scheduler still
            // gets its turn.
            scheduler->PopPendingOperations();
        }
        scheduler.reset();
        // The filter is process-wide and would otherwise reach the tests that follow.
        VideoCore::SetDeviceCapsFilter(nullptr);
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        // The dispatcher outlives the fixture, so the wrappers must not stay in it.
        d.vkCmdPipelineBarrier2 = g_real_barrier;
        d.vkCmdCopyImage = g_real_copy_image;
        d.vkCmdCopyImageToBuffer = g_real_to_buffer;
        d.vkCmdResolveImage = g_real_resolve;
        // The check comes last so that errors raised while the objects above are destroyed count
        // too. GoogleTest evaluates the streamed lambda only on failure, so the messages are
        // joined only when needed.
        EXPECT_EQ(instance.ValidationErrorCount(), 0u) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    void Start(bool threaded = false) {
        // Clearing the variable leaves the choice of recording mode to the argument, whatever the
        // environment of the test run holds. The assertion at the end confirms the mode; if it
        // fails it leaves Start alone, and the test's body goes on.
        unsetenv("KQ_VK_RECORD_THREAD");
        scheduler = std::make_unique<Vulkan::Scheduler>(instance, threaded);
        runtime = std::make_unique<Runtime>(instance, *scheduler);
        ASSERT_EQ(scheduler->IsRecordingDeferred(), threaded);
    }

    // Zeroes the call counters only. last_image_barriers, last_copy and last_to_buffer keep the
    // values of the last call.
    static void ResetCounts() {
        g_commands.barriers = 0;
        g_commands.image_copies = 0;
        g_commands.to_buffer = 0;
        g_commands.resolves = 0;
    }

    // The vector holds pointers, so the returned reference stays valid as more buffers are added.
    // Keeping every buffer to the end of the test also lets recorded copies use a staging buffer
    // after the helper that made it has returned.
    Buffer& MakeBuffer(u64 size, MemoryType type) {
        return *buffers.emplace_back(std::make_unique<Buffer>(instance, 0, size, type, "image transfer test"));
    }

    Image& MakeImage(const ImageInfo& info) {
        Image& image = *images.emplace_back(std::make_unique<Image>(instance, *runtime, *views, info));
        EXPECT_FALSE(image.allocation_failed);
        // The counter is attached after construction, so the image's first backing is not in it
        // and only backings made later add to it. ABackingOfAnotherSampleCountIsMadeOnceAndKept
        // relies on this when it expects exactly the size of the second backing. All images of a
        // test share the one counter.
        image.memory_usage_counter = &memory_counter;
        return image;
    }

    /// Uploads `bytes` (laid out as `regions` address them) into the image.
    void Upload(Image& image, std::span<const u8> bytes, std::span<const vk::BufferImageCopy> regions) {
        // Each upload gets a staging buffer of its own, so filling it cannot disturb an earlier
        // upload that is recorded but has not run. The function only records; it waits for
        // nothing.
        Buffer& staging = MakeBuffer(bytes.size(), MemoryType::HostUncached);
        std::memcpy(staging.MappedData().data(), bytes.data(), bytes.size());
        // Makes the bytes written by the CPU visible to the device where the memory is not
        // coherent, so it has to come before the upload is submitted.
        staging.Flush(0, bytes.size());
        runtime->UploadImage(image, staging, regions);
    }

    /// The bytes `regions` of the image download into a zero-filled buffer of `size` bytes.
    std::vector<u8> Download(Image& image, std::span<const vk::BufferImageCopy> regions, u64 size) {
        Buffer& out = MakeBuffer(size, MemoryType::HostCached);
        // Bytes that no region addresses, such as the padding between mips, stay zero. Two
        // downloads with the same regions can therefore be compared as whole vectors.
        std::memset(out.MappedData().data(), 0, size);
        out.Flush(0, size);
        runtime->DownloadImage(image, out, regions);
        // The order matters: held-back barriers are flushed, Finish submits and waits, and only
        // then may the host invalidate its view and read. Reading earlier could return the zeros
        // written above.
        runtime->FlushBarriers();
        scheduler->Finish();
        out.Invalidate(0, size);
        return {out.MappedData().begin(), out.MappedData().end()};
    }

    /// Every texel of a one-mip colour (or depth) image as floats of `format` (RGBA32F or R32F).
    std::vector<float> ReadFloats(Image& image, vk::ImageAspectFlags aspect, u32 layers = 1) {
        // A copy is changed, so the image's own description stays as it is. For depth the format
        // is forced to D32Sfloat so that PackedRegions computes with 4 bytes per texel.
        ImageInfo info = image.info;
        info.resources.layers = static_cast<u16>(layers);
        info.pixel_format = aspect & vk::ImageAspectFlagBits::eDepth ? vk::Format::eD32Sfloat : image.info.pixel_format;
        u64 size = 0;
        const auto regions = PackedRegions(info, aspect, &size);
        const std::vector<u8> bytes = Download(image, regions, size);
        // The vector covers the padded size. An 8x8 image of either format is a multiple of 16
        // bytes and gives exactly its texels, but an R32F image of 3x1 would take 12 bytes, be
        // rounded to 16 and yield a fourth value of zero.
        std::vector<float> floats(bytes.size() / 4);
        std::memcpy(floats.data(), bytes.data(), floats.size() * 4);
        return floats;
    }

    /// Every sample of every pixel (pixel after pixel) of a multisampled image, read by the
    /// texel-fetch program; the image is left in SHADER_READ_ONLY_OPTIMAL.
    std::vector<Texel> ReadSamples(Image& image, vk::Format view_format, vk::ImageAspectFlags aspect, u32 samples) {
        // The pipelines are built on first use, so tests that never look at single samples do not
        // pay for them.
        if (!read_pipeline) {
            MakePipelines();
        }
        const u32 pixels = image.info.size.width * image.info.size.height;
        // One RGBA32F value per sample: an 8x8 image with 4 samples needs 64 * 4 * 16 = 4096
        // bytes.
        Buffer& out = MakeBuffer(pixels * samples * sizeof(Texel), MemoryType::HostCached);
        // The transition goes through the runtime so that its layout tracking stays true for later
        // operations. It must be flushed at once, because the dispatch below is recorded straight
        // into the command buffer, where the runtime cannot place a barrier ahead of it.
        runtime->Transit(image, Layout::eShaderReadOnlyOptimal, Stage::eComputeShader, Access::eShaderRead);
        runtime->FlushBarriers();
        const vk::Device device = instance.GetDevice();
        // Destroyed at the end of this function, which is allowed only because Finish below has
        // waited for the dispatch that uses it. The view covers mip 0 and layer 0.
        const vk::UniqueImageView view = device
                                             .createImageViewUnique({.image = image.GetImage(),
                                                                     .viewType = vk::ImageViewType::e2D,
                                                                     .format = view_format,
                                                                     .subresourceRange = {aspect, 0, 1, 0, 1}})
                                             .value;
        const vk::DescriptorImageInfo image_info{.imageView = *view, .imageLayout = Layout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{out.Handle(), 0, out.SizeBytes()};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &image_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &buffer_info},
        }};
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *read_pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *read_layout, 0, writes);
        // One workgroup for every 8x8 pixels, rounded up so that a partial tile still gets one: a
        // width of 8 gives 1 group, 9 gives 2.
        cmd.dispatch((image.info.size.width + 7) / 8, (image.info.size.height + 7) / 8, 1);
        // Waiting for the submission does not by itself make shader writes visible to the host.
        // This barrier does, and it is recorded by hand because the runtime was not told about the
        // dispatch's write to the buffer.
        const vk::MemoryBarrier2 to_host{.srcStageMask = Stage::eComputeShader, .srcAccessMask = Access::eShaderWrite,
                                         .dstStageMask = Stage::eHost, .dstAccessMask = Access::eHostRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        scheduler->Finish();
        out.Invalidate(0, out.SizeBytes());
        std::vector<Texel> result(pixels * samples);
        std::memcpy(result.data(), out.MappedData().data(), result.size() * sizeof(Texel));
        return result;
    }

    /// Writes sample s of pixel (x, y) of an RGBA32F multisampled image as (x, y, s, 1 + s).
    void WriteSamplePattern(Image& image) {
        if (!write_pipeline) {
            MakePipelines();
        }
        // Storage images are written in the GENERAL layout. Since the runtime is told of the
        // shader write, its next transition, such as the one in ReadSamples, can be ordered after
        // it.
        runtime->Transit(image, Layout::eGeneral, Stage::eComputeShader, Access::eShaderWrite);
        runtime->FlushBarriers();
        const vk::UniqueImageView view =
            instance.GetDevice()
                .createImageViewUnique({.image = image.GetImage(),
                                        .viewType = vk::ImageViewType::e2D,
                                        .format = vk::Format::eR32G32B32A32Sfloat,
                                        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                .value;
        const vk::DescriptorImageInfo info{.imageView = *view, .imageLayout = Layout::eGeneral};
        const vk::WriteDescriptorSet write{.dstBinding = 0, .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eStorageImage, .pImageInfo = &info};
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *write_pipeline);
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *write_layout, 0, write);
        cmd.dispatch((image.info.size.width + 7) / 8, (image.info.size.height + 7) / 8, 1);
        // The view is local, so the dispatch has to be over before the function returns and
        // destroys it.
        scheduler->Finish();
    }

    // Builds a compute pipeline whose specialization constant 0 is kSamples, so the shader and the
    // C++ side agree on the sample count. The shader module is needed only while the pipeline is
    // created and is destroyed right after.
    vk::UniquePipeline MakePipeline(std::span<const u32> words, vk::PipelineLayout layout) {
        const vk::Device device = instance.GetDevice();
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        const vk::SpecializationMapEntry entry{0, 0, 4};
        const vk::SpecializationInfo spec{.mapEntryCount = 1, .pMapEntries = &entry, .dataSize = 4, .pData = &kSamples};
        auto [result, pipeline] = device.createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main",
                           .pSpecializationInfo = &spec},
                 .layout = layout});
        device.destroyShaderModule(module);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // pipeline is a structured binding, which a return statement does not move by itself, and
        // a unique handle cannot be copied.
        return std::move(pipeline);
    }

    // Makes both pipelines at once, so whichever of ReadSamples and WriteSamplePattern runs first
    // also serves the other. The binding numbers and types have to match the descriptor writes in
    // those two methods.
    void MakePipelines() {
        const vk::Device device = instance.GetDevice();
        const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        const vk::DescriptorSetLayoutBinding storage{0, vk::DescriptorType::eStorageImage, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        // With push descriptors the bindings are recorded into the command buffer itself, so there
        // is no pool to manage and no descriptor set to keep alive until the dispatch has run.
        constexpr auto push = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
        read_set = device.createDescriptorSetLayoutUnique({.flags = push, .bindingCount = 2, .pBindings = bindings.data()})
                       .value;
        write_set = device.createDescriptorSetLayoutUnique({.flags = push, .bindingCount = 1, .pBindings = &storage}).value;
        read_layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*read_set}).value;
        write_layout = device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*write_set}).value;
        read_pipeline = MakePipeline(MS_SAMPLES_READ_COMP, *read_layout);
        write_pipeline = MakePipeline(MS_SAMPLES_WRITE_COMP, *write_layout);
    }

    static constexpr u32 kSamples = 4; // lavapipe offers 1 and 4

    // Declared first and so destroyed last: the descriptor set layouts and pipeline layouts
    // further down are released by their own destructors after the fixture's destructor body and
    // still need the device.
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Buffer>> buffers;
    // Views go before the images they are made on.
    std::unique_ptr<Common::SlotVector<VideoCore::ImageView>> views =
        std::make_unique<Common::SlotVector<VideoCore::ImageView>>(1);
    std::vector<std::unique_ptr<Image>> images;
    // Images hold the address of this member. The destructor's body clears them while it still
    // exists.
    u64 memory_counter = 0;
    vk::UniqueDescriptorSetLayout read_set;
    vk::UniqueDescriptorSetLayout write_set;
    vk::UniquePipelineLayout read_layout;
    vk::UniquePipelineLayout write_layout;
    vk::UniquePipeline read_pipeline;
    vk::UniquePipeline write_pipeline;
    // The seed is fixed, so the random texels are the same on every run and a failure can be
    // repeated.
    std::mt19937 random{68};
};

// The size reaches from the first block to the last one used, without the padding behind the last
// row. It needs no device, so it stands outside the fixture.
TEST(BufferImageCopySizeTest, CountsWholeBlocksFromTheFirstToTheLast) {
    struct Case {
        vk::Extent3D extent;
        u32 row_length;
        vk::Format format;
        u32 layers;
        u32 bytes;
    };
    // The third case has rows of 32 texels of which 16 are used: 15 full rows and a last one of 16
    // texels make (480 + 16) * 4 = 1984 bytes. BC7 at 5x5 rounds up to 2x2 blocks of 16 bytes,
    // hence 64. The last case pins that an empty extent gives 0 although its height is 4.
    const std::array<Case, 5> cases{{
        {{4, 4, 1}, 0, vk::Format::eBc7UnormBlock, 1, 16},
        {{5, 5, 1}, 0, vk::Format::eBc7UnormBlock, 1, 64},
        {{16, 16, 1}, 32, vk::Format::eR8G8B8A8Unorm, 1, 4 * (16 + 32 * 15)},
        {{8, 8, 2}, 0, vk::Format::eBc1RgbaUnormBlock, 3, 8 * (2 + 2 * (1 + 2 * 5))}, // six slices of 2x2 blocks
        {{0, 4, 1}, 0, vk::Format::eR8G8B8A8Unorm, 1, 0},
    }};
    for (const Case& c : cases) {
        const vk::BufferImageCopy copy{.bufferRowLength = c.row_length,
                                       .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, c.layers},
                                       .imageExtent = c.extent};
        EXPECT_EQ(Vulkan::BufferImageCopySize(copy, c.format), c.bytes) << vk::to_string(c.format);
    }
    // Block sizes of every BC format, as the BC block encodings define them.
    const std::array<std::pair<vk::Format, u32>, 14> bc{{
        {vk::Format::eBc1RgbUnormBlock, 8}, {vk::Format::eBc1RgbSrgbBlock, 8},   {vk::Format::eBc1RgbaUnormBlock, 8},
        {vk::Format::eBc1RgbaSrgbBlock, 8}, {vk::Format::eBc2UnormBlock, 16},    {vk::Format::eBc2SrgbBlock, 16},
        {vk::Format::eBc3UnormBlock, 16},   {vk::Format::eBc3SrgbBlock, 16},     {vk::Format::eBc4UnormBlock, 8},
        {vk::Format::eBc4SnormBlock, 8},    {vk::Format::eBc5UnormBlock, 16},    {vk::Format::eBc5SnormBlock, 16},
        {vk::Format::eBc6HUfloatBlock, 16}, {vk::Format::eBc7SrgbBlock, 16},
    }};
    // ForEachRow turns texels into blocks with these two functions, so a wrong entry would make it
    // compare the wrong bytes.
    for (const auto& [format, size] : bc) {
        EXPECT_EQ(vk::blockSize(format), size) << vk::to_string(format);
        EXPECT_EQ(vk::blockExtent(format), (std::array<u8, 3>{4, 4, 1})) << vk::to_string(format);
    }
}

// Recorded directly and deferred to the recorder thread.
class RecordingModeTest : public ImageTransferTest, public testing::WithParamInterface<bool> {};

// Guest surfaces detiled by the layout model into their linear form, uploaded mip by mip as the
// texture cache lays them out, and downloaded again: every row of texels comes back.
TEST_P(RecordingModeTest, TiledSurfacesComeBackByteForByte) {
    Start(GetParam());
    struct Surface {
        const char* name;
        GcnReference::SurfaceDesc desc;
        vk::Format format;
    };
    using AmdGpu::TileMode;
    const std::array<Surface, 4> surfaces{{
        {"rgba8 three mips, two layers", {TileMode::Thin1DThin, 32, 64, 32, 1, 2, 3}, vk::Format::eR8G8B8A8Unorm},
        {"r32f macro-tiled", {TileMode::Thin2DThin, 32, 128, 64}, vk::Format::eR32Sfloat},
        {"bc1 two mips", {TileMode::Thin1DThin, 64, 64, 64, 1, 1, 2, 1, true}, vk::Format::eBc1RgbaUnormBlock},
        {"bc7", {TileMode::Thin1DThin, 128, 64, 32, 1, 1, 1, 1, true}, vk::Format::eBc7UnormBlock},
    }};
    for (const Surface& surface : surfaces) {
        SCOPED_TRACE(surface.name);
        ImageInfo info = GcnReference::MakeSurface(surface.desc);
        ASSERT_TRUE(info.IsDescribable());
        // The surface description carries bits per element and a block flag but no Vulkan format,
        // so the format that matches it is put in by hand.
        info.pixel_format = surface.format;
        std::vector<u8> tiled(info.guest_size);
        // Random bytes may form NaNs in the R32F surface. Image copies keep the bits, so the rows
        // are compared with memcmp and not as floats, where a NaN would differ from itself.
        std::ranges::generate(tiled, [&] { return static_cast<u8>(random()); });
        std::vector<u8> linear(info.guest_size, 0);
        GcnReference::Detile(GcnReference::Describe(info), tiled, linear);

        std::vector<vk::BufferImageCopy> regions;
        for (u32 mip = 0; mip < info.resources.levels; ++mip) {
            const VideoCore::MipInfo& layout = info.mips_layout[mip];
            // Offset, pitch and height come from the layout model instead of PackedRegions, so the
            // regions address the detiled bytes exactly where they lie, with whatever padding the
            // layout has.
            regions.push_back({.bufferOffset = layout.offset,
                               .bufferRowLength = layout.pitch,
                               .bufferImageHeight = layout.height,
                               .imageSubresource = {vk::ImageAspectFlagBits::eColor, mip, 0, info.resources.layers},
                               .imageExtent = {std::max(info.size.width >> mip, 1u),
                                               std::max(info.size.height >> mip, 1u), 1}});
        }
        Image& image = MakeImage(info);
        // Both flags are set so that the check below shows two things: the upload clears Dirty and
        // leaves GpuModified alone.
        image.flags = ImageFlagBits::Dirty | ImageFlagBits::GpuModified;
        Upload(image, linear, regions);
        EXPECT_EQ(image.flags, ImageFlagBits::GpuModified) << "an upload makes the image current";
        const std::vector<u8> back = Download(image, regions, linear.size());
        // The buffers cannot be compared whole: padding may hold detiled random bytes in linear
        // but is zero in back. Only rows of real texels are compared, and the row count is checked
        // so that an empty loop cannot pass.
        u64 rows = 0, differing = 0;
        for (const vk::BufferImageCopy& region : regions) {
            ForEachRow(region, surface.format, [&](u64 offset, u32 bytes) {
                ++rows;
                differing += std::memcmp(back.data() + offset, linear.data() + offset, bytes) != 0;
            });
        }
        EXPECT_GT(rows, 0u);
        EXPECT_EQ(differing, 0u) << "of " << rows << " rows";
    }
}

// An upload waits only for its image: the source bytes it reads are declared exactly, so a later
// write elsewhere in the staging ring does not flush, a write over them does, and an upload from
// bytes a copy has just written is ordered after it (synchronization validation would say).
TEST_F(ImageTransferTest, UploadsDeclareOnlyTheBytesTheyRead) {
    Start();
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {16, 16, 1}};
    auto& pool = runtime->GetStagingPool();
    // Each request is 1024 bytes, just what one 16x16 RGBA8 image needs. c starts at a multiple of
    // ReadGranularity, and the write to it below is expected not to meet the reads declared for a
    // and b.
    const Vulkan::StagingBufferRef a = pool.Request(1024, MemoryType::HostUncached, 256);
    const Vulkan::StagingBufferRef b = pool.Request(1024, MemoryType::HostUncached, 256);
    const Vulkan::StagingBufferRef c = pool.Request(1024, MemoryType::HostUncached, Runtime::ReadGranularity);
    // All three must lie in one buffer. In different buffers the missing barrier for c would prove
    // nothing about byte ranges.
    ASSERT_EQ(a.buffer, b.buffer);
    ASSERT_EQ(a.buffer, c.buffer);
    Image& first = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
    Image& second = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
    Image& third = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
    Buffer& source = MakeBuffer(1024, MemoryType::HostUncached);
    // Start was called without a recorder thread, so commands reach the wrappers as they are
    // recorded and the counts below can be read without Finish.
    ResetCounts();
    vk::BufferImageCopy from = region;
    from.bufferOffset = a.offset;
    runtime->UploadImage(first, *a.buffer, std::span{&from, 1});
    from.bufferOffset = b.offset;
    runtime->UploadImage(second, *b.buffer, std::span{&from, 1});
    EXPECT_EQ(g_commands.barriers.load(), 2) << "one for each image";
    // The upload has read these bytes and not written them, so the same range gives true for one
    // value of the last argument and false for the other.
    EXPECT_TRUE(runtime->IsBufferAccessed(*a.buffer, b.offset, 1024, true));
    EXPECT_FALSE(runtime->IsBufferAccessed(*a.buffer, b.offset, 1024, false));

    runtime->CopyBuffer(source, *c.buffer, std::array{vk::BufferCopy{0, c.offset, 1024}});
    EXPECT_EQ(g_commands.barriers.load(), 2) << "other bytes of the ring";
    // Four bytes at the start of a's range are enough: a partial overlap with a pending read needs
    // a barrier just as a full one does.
    runtime->CopyBuffer(source, *a.buffer, std::array{vk::BufferCopy{0, a.offset, 4}});
    EXPECT_EQ(g_commands.barriers.load(), 3) << "a write over bytes an upload reads";
    // c was written before, but that write lies ahead of the third barrier, so repeating it is
    // expected to need no further one.
    runtime->CopyBuffer(source, *c.buffer, std::array{vk::BufferCopy{0, c.offset, 1024}});
    EXPECT_EQ(g_commands.barriers.load(), 3);
    from.bufferOffset = c.offset;
    // This upload has to wait for the write to c and also needs its new image made ready. Both are
    // expected to share one barrier call, so the count rises by 1 and not by 2.
    runtime->UploadImage(third, *c.buffer, std::span{&from, 1});
    EXPECT_EQ(g_commands.barriers.load(), 4);
}

// Layer counts between 2D arrays and volumes, the warnings they cost, the mips copied, and the
// texels that arrive where the regions say.
TEST_P(RecordingModeTest, CopiesFollowTheLayerCoercions) {
    Start(GetParam());
    const vk::Format format = vk::Format::eR32Sfloat;
    struct Case {
        const char* name;
        ImageInfo src;
        ImageInfo dst;
        u32 copied_layers; // of mip 0
        const char* warning;
        // The warning is counted per copied mip: 6 layers into 4 with two mips gives 2.
        int warnings;
        // One region is expected for each mip that both images have, so 3 mips into 5 give 3.
        u32 regions;
    };
    const std::array<Case, 5> cases{{
        {"6 layers into 4", ColorInfo(format, 8, 8, 2, 6), ColorInfo(format, 8, 8, 2, 4), 4,
         "Coercing copy source layers 6 and destination layers 4 to minimum.", 2, 2},
        {"8 layers into a volume of depth 8", ColorInfo(format, 8, 8, 1, 8), VolumeInfo(format, 8, 8, 8), 8,
         "Coercing copy", 0, 1},
        {"8 layers into a volume of depth 4", ColorInfo(format, 8, 8, 1, 8), VolumeInfo(format, 8, 8, 4), 4,
         "Coercing copy 2D source layers 8 to 3D destination depth 4", 1, 1},
        {"3 mips into 5", ColorInfo(format, 32, 32, 3), ColorInfo(format, 32, 32, 5), 1, "Coercing copy", 0, 3},
        {"10 mips, more than a command holds inside", ColorInfo(format, 512, 512, 10), ColorInfo(format, 512, 512, 10), 1,
         "Coercing copy", 0, 10},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image& src = MakeImage(c.src);
        Image& dst = MakeImage(c.dst);
        u64 size = 0;
        const auto regions = PackedRegions(c.src, vk::ImageAspectFlagBits::eColor, &size);
        std::vector<float> values(size / 4);
        // Values start at 1, so a texel that was never copied and reads as 0 cannot pass for a
        // source texel. The largest case has about 350,000 values, which a float still holds
        // exactly.
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(i + 1);
        }
        Upload(src, {reinterpret_cast<const u8*>(values.data()), size}, regions);
        int warnings = 0;
        {
            // The scope limits the capture to the copy itself, so output of the upload or the
            // download is not searched.
            CapturedLog log;
            runtime->CopyImage(src, dst);
            warnings = log.Count(c.warning);
        }
        EXPECT_EQ(warnings, c.warnings);
        // Mip 0 of the destination: its layers (or slices) are the source's first layers.
        const u32 texels = c.src.size.width * c.src.size.height;
        const bool volume = c.dst.type == AmdGpu::ImageType::Color3D;
        ImageInfo mip0 = c.dst;
        // Only mip 0 is read back. The further mips are checked by the region count alone.
        mip0.resources.levels = 1;
        u64 dst_size = 0;
        const auto dst_regions = PackedRegions(mip0, vk::ImageAspectFlagBits::eColor, &dst_size);
        const std::vector<u8> bytes = Download(dst, dst_regions, dst_size);
        // The download just before has called Finish, so the recorder thread no longer writes
        // last_copy. It copies from an image to a buffer and so does not replace these regions.
        ASSERT_EQ(g_commands.last_copy.size(), c.regions);
        std::vector<float> back(dst_size / 4);
        std::memcpy(back.data(), bytes.data(), dst_size);
        const u32 dst_layers = volume ? c.dst.size.depth : c.dst.resources.layers;
        // The first and last texel of every layer are compared. Mip 0 comes first in the packed
        // data, so with 8x8 layers layer 3 starts at index 192 and holds 193. The slices of a
        // volume are packed like layers, so the same index serves both.
        for (u32 layer = 0; layer < dst_layers; ++layer) {
            const float expected = layer < c.copied_layers ? values[layer * texels] : 0.0f;
            EXPECT_EQ(back[layer * texels], expected) << "layer " << layer;
            EXPECT_EQ(back[layer * texels + texels - 1], layer < c.copied_layers ? values[layer * texels + texels - 1] : 0.0f);
        }
        scheduler->Finish();
    }
}

// Three ways of copying have to agree on the flags: the destination loses Dirty and CpuDirty, and
// ends up GpuModified if either side was so before.
TEST_F(ImageTransferTest, CopiesClearDirtAndPassGpuModificationOn) {
    Start();
    const ImageInfo info = ColorInfo(vk::Format::eR8G8B8A8Unorm, 8, 8);
    struct Case {
        ImageFlagBits src;
        ImageFlagBits dst;
        ImageFlagBits after;
    };
    for (const Case& c : {Case{ImageFlagBits::GpuModified, ImageFlagBits::Dirty, ImageFlagBits::GpuModified},
                          Case{ImageFlagBits::Empty, ImageFlagBits::Dirty, ImageFlagBits::Empty},
                          Case{ImageFlagBits::Empty, ImageFlagBits::GpuModified | ImageFlagBits::CpuDirty,
                               ImageFlagBits::GpuModified}}) {
        Image& src = MakeImage(info);
        Image& dst = MakeImage(info);
        Image& mip_dst = MakeImage(info);
        Image& via_buffer = MakeImage(info);
        src.flags = c.src;
        for (Image* image : {&dst, &mip_dst, &via_buffer}) {
            image->flags = c.dst;
        }
        runtime->ClearImage(src, {{0, 0}, {1, 1}}, vk::ClearValue{});
        // The clear gives the source defined content but marks it GpuModified, so the flags of the
        // case are set again before the copies look at them.
        src.flags = c.src;
        runtime->CopyImage(src, dst);
        mip_dst.info.mips_layout[0].pitch = 8;
        runtime->CopyMip(src, mip_dst, 0, 0);
        // Exactly 8 * 8 * 4 bytes, so the copy at offset 0 just fits.
        Buffer& buffer = MakeBuffer(256, MemoryType::DeviceLocal);
        ASSERT_TRUE(runtime->CopyImageWithBuffer(src, via_buffer, buffer, 0));
        for (Image* image : {&dst, &mip_dst, &via_buffer}) {
            EXPECT_EQ(image->flags, c.after);
        }
    }
}

// Mips of 1000, 250 and 60 bytes lie at 16-byte steps; a buffer without room for them is refused.
TEST_P(RecordingModeTest, CopyThroughABufferLaysMipsOutAt16ByteStepsAndRefusesASmallBuffer) {
    Start(GetParam());
    const ImageInfo info = ColorInfo(vk::Format::eR8Unorm, 50, 20, 3);
    Image& src = MakeImage(info);
    Image& dst = MakeImage(info);
    // 1324 is 1008 + 256 + 60: the last mip is not rounded up. The size from PackedRegions below
    // is 1328 because it does round it.
    EXPECT_EQ(Vulkan::CopyImageWithBufferSize(src, dst), 1324u);
    u64 size = 0;
    const auto regions = PackedRegions(info, vk::ImageAspectFlagBits::eColor, &size);
    std::vector<u8> texels(size);
    std::ranges::generate(texels, [&] { return static_cast<u8>(random()); });
    Upload(src, texels, regions);

    // At offset 16 the copy needs 16 + 1324 = 1340 bytes, so this buffer is one byte short and the
    // one further down fits exactly.
    Buffer& small = MakeBuffer(1339, MemoryType::DeviceLocal);
    {
        CapturedLog log;
        EXPECT_FALSE(runtime->CopyImageWithBuffer(src, dst, small, 16));
        EXPECT_EQ(log.Count("Image copy through a buffer refused: 1324 bytes at 16 do not fit in 1339 bytes"), 1);
    }
    runtime->FlushBarriers();
    scheduler->Finish();
    // Read after Finish, so that a copy still waiting on the recorder thread would have been
    // counted. It shows that the refusal came before anything was recorded.
    EXPECT_EQ(g_commands.to_buffer.load(), 0);

    Buffer& exact = MakeBuffer(1340, MemoryType::DeviceLocal);
    ASSERT_TRUE(runtime->CopyImageWithBuffer(src, dst, exact, 16));
    scheduler->Finish();
    // These regions have to be checked before the downloads at the end, which go through the same
    // command and replace them.
    ASSERT_EQ(g_commands.last_to_buffer.size(), 3u);
    EXPECT_EQ(g_commands.last_to_buffer[0].bufferOffset, 16u);
    EXPECT_EQ(g_commands.last_to_buffer[1].bufferOffset, 16u + 1008);
    EXPECT_EQ(g_commands.last_to_buffer[2].bufferOffset, 16u + 1264);
    EXPECT_EQ(Download(dst, regions, size), Download(src, regions, size));
}

// The two layers of a 4x4 source go to mip 2 of the destination, starting at layer 1, so layers 1
// and 2 take them.
TEST_F(ImageTransferTest, CopyMipWritesTheLevelAndLayersItNames) {
    Start();
    const vk::Format format = vk::Format::eR32Sfloat;
    Image& src = MakeImage(ColorInfo(format, 4, 4, 1, 2));
    ImageInfo dst_info = ColorInfo(format, 16, 16, 3, 4);
    // Mip 2 of a 16 texel wide image is 4 texels wide, and its pitch is set to match.
    dst_info.mips_layout[2].pitch = 4;
    Image& dst = MakeImage(dst_info);
    u64 size = 0;
    const auto src_regions = PackedRegions(src.info, vk::ImageAspectFlagBits::eColor, &size);
    const std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    Upload(src, {reinterpret_cast<const u8*>(values.data()), 128}, src_regions);
    // Filling all 3 mips and 4 layers with -1 makes every texel the copy should not have touched
    // recognisable, since the source holds only 1 to 32.
    runtime->ClearImage(dst, {{0, 0}, {3, 4}}, vk::ClearValue{vk::ClearColorValue{std::array{-1.0f, 0.f, 0.f, 0.f}}});
    runtime->CopyMip(src, dst, 2, 1);

    u64 dst_size = 0;
    const auto dst_regions = PackedRegions(dst.info, vk::ImageAspectFlagBits::eColor, &dst_size);
    const std::vector<u8> bytes = Download(dst, dst_regions, dst_size);
    // Texel 15 of layer 1 in mip 2 has a side of 4 and lies (1 * 16 + 15) * 4 = 124 bytes after
    // the mip's offset. The source value expected there is values[15], which is 16.
    const auto at = [&](u32 mip, u32 layer, u32 texel) {
        const u32 side = 16 >> mip;
        float value;
        std::memcpy(&value, bytes.data() + dst_regions[mip].bufferOffset + (layer * side * side + texel) * 4, 4);
        return value;
    };
    for (u32 layer = 0; layer < 4; ++layer) {
        for (u32 texel : {0u, 15u}) {
            const bool written = layer == 1 || layer == 2;
            EXPECT_EQ(at(2, layer, texel), written ? values[(layer - 1) * 16 + texel] : -1.0f) << layer;
            EXPECT_EQ(at(0, layer, texel), -1.0f);
            EXPECT_EQ(at(1, layer, texel), -1.0f);
        }
    }
}

// The image starts with 4 samples, and backings are kept per sample count. Later switches must
// find the existing one, with no new allocation and no growth of the memory counter.
TEST_F(ImageTransferTest, ABackingOfAnotherSampleCountIsMadeOnceAndKept) {
    Start();
    Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 1, kSamples));
    ASSERT_EQ(image.backing_images.size(), 1u);
    Image::BackingImage* const own = image.backing;
    const u64 allocations = VkTest::AllocationCount(instance.GetAllocator());

    runtime->SetBackingSamples(image, 1, false);
    ASSERT_EQ(image.backing_images.size(), 2u);
    EXPECT_NE(image.backing, own);
    EXPECT_EQ(image.backing->num_samples, 1u);
    EXPECT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e1);
    // The last argument was false, so nothing was copied into the new backing and its layout is
    // still undefined.
    EXPECT_EQ(image.backing->state.layout, Layout::eUndefined);
    // The counter grows in steps of 1024 bytes, rounded up: a backing of 1500 bytes would add
    // 2048.
    EXPECT_EQ(memory_counter, (image.backing->image.size_bytes + 1023) / 1024 * 1024);
    EXPECT_EQ(VkTest::AllocationCount(instance.GetAllocator()), allocations + 1);
    const u64 counted = memory_counter;

    // Back and forth a hundred times: nothing more is made.
    for (int i = 0; i < 100; ++i) {
        runtime->SetBackingSamples(image, i % 2 == 0 ? kSamples : 1, false);
        // Even rounds ask for 4 samples and must give back the very first backing. The last round,
        // 99, is odd and leaves the single-sampled one current.
        ASSERT_EQ(image.backing == own, i % 2 == 0);
    }
    EXPECT_EQ(image.backing->num_samples, 1u);
    EXPECT_EQ(image.backing_images.size(), 2u);
    EXPECT_EQ(memory_counter, counted);
    EXPECT_EQ(VkTest::AllocationCount(instance.GetAllocator()), allocations + 1);

    // Eight samples of a device that offers four: a 4-sample image known as 8, found again.
    runtime->SetBackingSamples(image, 8, false);
    ASSERT_EQ(image.backing_images.size(), 3u);
    Image::BackingImage* const eight = image.backing;
    // The backing keeps the count that was asked for, while its Vulkan image has what the device
    // can do. A search by the image's own count would miss on the next request for 8 and make
    // another image.
    EXPECT_EQ(eight->num_samples, 8u);
    EXPECT_EQ(eight->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    runtime->SetBackingSamples(image, 1, false);
    runtime->SetBackingSamples(image, 8, false);
    EXPECT_EQ(image.backing, eight);
    EXPECT_EQ(image.backing_images.size(), 3u);
}

TEST_F(ImageTransferTest, ASwitchWithCopyCarriesTheContentIntoEverySample) {
    Start();
    const u32 side = 8;
    Image& image = MakeImage(ColorInfo(vk::Format::eR32G32B32A32Sfloat, side, side));
    std::vector<float> rgba;
    // Red numbers the pixel and green is its column divided by 8. All values are exact in binary,
    // so the samples can be compared for equality.
    for (u32 p = 0; p < side * side; ++p) {
        rgba.insert(rgba.end(), {float(p), float(p % side) / side, 0.5f, 1.0f});
    }
    u64 size = 0;
    const auto regions = PackedRegions(image.info, vk::ImageAspectFlagBits::eColor, &size);
    Upload(image, {reinterpret_cast<const u8*>(rgba.data()), size}, regions);

    runtime->SetBackingSamples(image, kSamples, true);
    EXPECT_EQ(image.backing->num_samples, kSamples);
    // The content arrives by a draw into the new backing and not by a copy command, which this
    // layout shows.
    EXPECT_EQ(image.backing->state.layout, Layout::eColorAttachmentOptimal);
    const std::vector<Texel> samples =
        ReadSamples(image, vk::Format::eR32G32B32A32Sfloat, vk::ImageAspectFlagBits::eColor, kSamples);
    for (u32 p = 0; p < side * side; ++p) {
        for (u32 s = 0; s < kSamples; ++s) {
            ASSERT_EQ(samples[p * kSamples + s], (Texel{rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2], rgba[4 * p + 3]}))
                << "pixel " << p << " sample " << s;
        }
    }
    // A view of the guest's sample count brings the single-sampled backing back, with what the
    // multisampled one holds now.
    runtime->ClearImage(image, {{0, 0}, {1, 1}}, vk::ClearValue{vk::ClearColorValue{std::array{7.0f, 7.f, 7.f, 7.f}}});
    VideoCore::ImageViewInfo view_info;
    view_info.format = vk::Format::eR32G32B32A32Sfloat;
    view_info.range = {{0, 0}, {1, 1}};
    // Finding the view is what switches the backing here; the test does not call SetBackingSamples
    // again. The backing count below confirms that the first backing was reused.
    EXPECT_TRUE(image.FindView(view_info, true).image_view);
    EXPECT_EQ(image.backing->num_samples, 1u);
    EXPECT_EQ(image.backing_images.size(), 2u);
    const std::vector<float> back = ReadFloats(image, vk::ImageAspectFlagBits::eColor);
    // The clear went to the multisampled backing alone. Had the switch not carried content, the
    // uploaded colours would still be in the single-sampled one.
    EXPECT_EQ(std::ranges::count(back, 7.0f), static_cast<long>(back.size()));
}

TEST_F(ImageTransferTest, SwappingTheSamplesOfADepthImageStops) {
    // In this style GoogleTest starts the test program afresh for the child instead of continuing
    // after a bare fork, which is unreliable once the process has other threads, as a Vulkan
    // driver may create.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Start();
    Image& depth = MakeImage(DepthInfo(8, 8));
    EXPECT_DEATH(runtime->SetBackingSamples(depth, kSamples, false), "Swapping samples is only valid for color images");
}

// The count is the process's: no other test here copies a pair that cannot be copied.
TEST_F(ImageTransferTest, UnsupportedColourDepthCopiesWarnOnlyEightTimes) {
    Start();
    Image& color = MakeImage(ColorInfo(vk::Format::eR32Sfloat, 8, 8));
    Image& ms_color = MakeImage(ColorInfo(vk::Format::eR32Sfloat, 8, 8, 1, 1, kSamples));
    CapturedLog log;
    // Ten attempts go past the limit of eight, so the last two have to stay silent.
    for (int i = 0; i < 10; ++i) {
        runtime->CopyColorAndDepth(color, ms_color);
    }
    EXPECT_EQ(log.Count("Unimplemented depth overlap copy: R32Sfloat depth=false samples=1 -> R32Sfloat depth=false "
                        "samples=4"),
              8);
    // A refused pair must record neither an image copy nor a copy to a buffer.
    EXPECT_EQ(g_commands.image_copies.load() + g_commands.to_buffer.load(), 0);
}

// Every path between colour and depth, 1 and 4 samples, with the device's maintenance-8 and without.
TEST_F(ImageTransferTest, ColourAndDepthCopiesTakeTheirPathAndCarryTheValues) {
    Start();
    VideoCore::SetDeviceCapsFilter(SetMaintenance8);
    const u32 side = 8;
    std::vector<float> values(side * side);
    for (u32 i = 0; i < values.size(); ++i) {
        // The values run from 1/128 to 64/128. They lie inside the depth range, none is zero, and
        // they and their eighths are exact in binary, so they can be compared for equality after
        // every path.
        values[i] = (i + 1) / 128.0f;
    }
    for (const bool maintenance_8 : {true, false}) {
        g_maintenance_8 = maintenance_8;
        SCOPED_TRACE(maintenance_8 ? "maintenance-8" : "no maintenance-8");
        // A colour picture of the values, sampled for the multisampled paths: RGBA32F with the
        // value in every channel.
        Image& color = MakeImage(ColorInfo(vk::Format::eR32Sfloat, side, side));
        u64 size = 0;
        const auto regions = PackedRegions(color.info, vk::ImageAspectFlagBits::eColor, &size);
        Upload(color, {reinterpret_cast<const u8*>(values.data()), size}, regions);

        // Colour into colour: a plain copy.
        ResetCounts();
        Image& copy = MakeImage(ColorInfo(vk::Format::eR32Sfloat, side, side));
        runtime->CopyColorAndDepth(color, copy);
        runtime->FlushBarriers();
        scheduler->Finish();
        // The counts are read before ReadFloats, whose download copies an image to a buffer and
        // would raise to_buffer.
        EXPECT_EQ(g_commands.image_copies.load(), 1);
        EXPECT_EQ(g_commands.to_buffer.load(), 0);
        EXPECT_EQ(ReadFloats(copy, vk::ImageAspectFlagBits::eColor), values);

        // Colour into depth and back: through staging memory, whatever maintenance-8 says.
        ResetCounts();
        Image& depth = MakeImage(DepthInfo(side, side));
        runtime->CopyColorAndDepth(color, depth);
        Image& back = MakeImage(ColorInfo(vk::Format::eR32Sfloat, side, side));
        runtime->CopyColorAndDepth(depth, back);
        runtime->FlushBarriers();
        scheduler->Finish();
        // One copy to the buffer for each direction: colour to depth and depth back to colour.
        EXPECT_EQ(g_commands.to_buffer.load(), 2);
        EXPECT_EQ(g_commands.image_copies.load(), 0);
        EXPECT_EQ(ReadFloats(depth, vk::ImageAspectFlagBits::eDepth), values);
        EXPECT_EQ(ReadFloats(back, vk::ImageAspectFlagBits::eColor), values);
        EXPECT_EQ(back.flags, ImageFlagBits::Empty);

        // Colour into 4-sample depth: sample s takes channel s; and sample 0 back into red.
        Image& rgba = MakeImage(ColorInfo(vk::Format::eR32G32B32A32Sfloat, side, side));
        std::vector<float> channels;
        for (float v : values) {
            // Each channel gets a different value, so a sample that took the wrong channel is
            // noticed. Pixel 0 holds 1/128, 1/256, 1/512 and 1/1024, which samples 0 to 3 must
            // show in that order.
            channels.insert(channels.end(), {v, v / 2, v / 4, v / 8});
        }
        u64 rgba_size = 0;
        const auto rgba_regions = PackedRegions(rgba.info, vk::ImageAspectFlagBits::eColor, &rgba_size);
        Upload(rgba, {reinterpret_cast<const u8*>(channels.data()), rgba_size}, rgba_regions);
        Image& ms_depth = MakeImage(DepthInfo(side, side, kSamples));
        runtime->CopyColorAndDepth(rgba, ms_depth);
        const std::vector<Texel> samples =
            ReadSamples(ms_depth, vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth, kSamples);
        for (u32 p = 0; p < side * side; ++p) {
            for (u32 s = 0; s < kSamples; ++s) {
                ASSERT_EQ(samples[p * kSamples + s][0], channels[4 * p + s]) << "pixel " << p << " sample " << s;
            }
        }
        Image& red = MakeImage(ColorInfo(vk::Format::eR32G32B32A32Sfloat, side, side));
        // Dirty is set so that the check below proves it is cleared and not merely absent.
        red.flags = ImageFlagBits::Dirty;
        runtime->CopyColorAndDepth(ms_depth, red);
        EXPECT_EQ(red.flags, ImageFlagBits::GpuModified);
        const std::vector<float> reds = ReadFloats(red, vk::ImageAspectFlagBits::eColor);
        for (u32 p = 0; p < side * side; ++p) {
            // Only red carries depth, taken from sample 0; the other channels must read 0, 0 and
            // 1.
            ASSERT_EQ((Texel{reds[4 * p], reds[4 * p + 1], reds[4 * p + 2], reds[4 * p + 3]}),
                      (Texel{values[p], 0.0f, 0.0f, 1.0f}))
                << "pixel " << p;
        }
    }
}

// The layers of the range, mip 0, whole extent; the others keep what they held.
TEST_F(ImageTransferTest, DepthStencilCopiesTheLayersOfTheRange) {
    Start();
    ImageInfo info = DepthInfo(8, 8);
    info.resources.layers = 3;
    Image& src = MakeImage(info);
    Image& dst = MakeImage(info);
    u64 size = 0;
    const auto regions = PackedRegions(info, vk::ImageAspectFlagBits::eDepth, &size);
    std::vector<float> values(size / 4);
    // Three layers of 64 texels give 192 values from 1/192 to 1. They stay in the depth range and
    // are never 0, so they differ from what the destination holds.
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i + 1) / values.size();
    }
    const std::vector<float> zeros(values.size(), 0.0f);
    Upload(src, {reinterpret_cast<const u8*>(values.data()), size}, regions);
    Upload(dst, {reinterpret_cast<const u8*>(zeros.data()), size}, regions);
    dst.flags = ImageFlagBits::Dirty;
    // The range starts at mip 0, layer 1 and spans one mip and two layers.
    runtime->CopyDepthStencil(src, dst, {{0, 1}, {1, 2}});
    EXPECT_EQ(dst.flags, ImageFlagBits::GpuModified);
    const std::vector<float> back = ReadFloats(dst, vk::ImageAspectFlagBits::eDepth, 3);
    ASSERT_EQ(back.size(), values.size());
    const std::size_t layer = values.size() / 3;
    for (std::size_t i = 0; i < back.size(); ++i) {
        // A layer has 64 texels, so indices 0 to 63 must still be zero and those from 64 on must
        // match the source at the same index.
        ASSERT_EQ(back[i], i < layer ? 0.0f : values[i]) << "texel " << i;
    }
}

TEST_F(ImageTransferTest, ResolvesAverageTheSamplesOrCopyASingleSample) {
    Start();
    const u32 side = 8;
    const vk::Format format = vk::Format::eR32G32B32A32Sfloat;
    Image& ms = MakeImage(ColorInfo(format, side, side, 1, 1, kSamples));
    WriteSamplePattern(ms);
    // The samples are read back, so the expected average rests on what the image really holds.
    // Channel 3 is 1 + s, so its average is (1 + 2 + 3 + 4) / 4 = 2.5.
    const std::vector<Texel> samples = ReadSamples(ms, format, vk::ImageAspectFlagBits::eColor, kSamples);
    Image& dst = MakeImage(ColorInfo(format, side, side));
    dst.flags = ImageFlagBits::Dirty;
    ResetCounts();
    runtime->ResolveImage(ms, dst, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}});
    EXPECT_EQ(dst.flags, ImageFlagBits::GpuModified);
    const std::vector<float> resolved = ReadFloats(dst, vk::ImageAspectFlagBits::eColor);
    // Reading these after ReadFloats does no harm, as a download raises only to_buffer.
    EXPECT_EQ(g_commands.resolves.load(), 1);
    EXPECT_EQ(g_commands.image_copies.load(), 0);
    for (u32 p = 0; p < side * side; ++p) {
        for (u32 c = 0; c < 4; ++c) {
            float sum = 0;
            for (u32 s = 0; s < kSamples; ++s) {
                sum += samples[p * kSamples + s][c];
            }
            ASSERT_NEAR(resolved[4 * p + c], sum / kSamples, 1e-5) << "pixel " << p << " channel " << c;
        }
    }

    // On its single-sampled backing (sample 0 carried over) the source is copied.
    runtime->SetBackingSamples(ms, 1, true);
    Image& copied = MakeImage(ColorInfo(format, side, side));
    // Reset after the switch, so that commands the switch recorded are not counted as part of the
    // resolve.
    ResetCounts();
    runtime->ResolveImage(ms, copied, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}});
    const std::vector<float> texels = ReadFloats(copied, vk::ImageAspectFlagBits::eColor);
    // Vulkan's resolve command requires a multisampled source, so with the single-sampled backing
    // current a plain copy is expected instead.
    EXPECT_EQ(g_commands.resolves.load(), 0);
    EXPECT_EQ(g_commands.image_copies.load(), 1);
    for (u32 p = 0; p < side * side; ++p) {
        ASSERT_EQ((Texel{texels[4 * p], texels[4 * p + 1], texels[4 * p + 2], texels[4 * p + 3]}),
                  samples[p * kSamples])
            << "pixel " << p;
    }
}

// The whole image is cleared to 1 and then a part of it to 2, so a clear that reaches too far
// shows as well as one that misses part of its range.
TEST_F(ImageTransferTest, AClearChangesExactlyItsRange) {
    Start();
    const vk::Format format = vk::Format::eR32Sfloat;
    Image& image = MakeImage(ColorInfo(format, 16, 16, 3, 5));
    runtime->ClearImage(image, {{0, 0}, {3, 5}}, vk::ClearValue{vk::ClearColorValue{std::array{1.0f, 0.f, 0.f, 0.f}}});
    // The first clear is flushed and finished before the reset, so the counts below belong to the
    // second clear alone.
    runtime->FlushBarriers();
    scheduler->Finish();
    ResetCounts();
    runtime->ClearImage(image, {{2, 1}, {1, 3}}, vk::ClearValue{vk::ClearColorValue{std::array{2.0f, 0.f, 0.f, 0.f}}});
    EXPECT_EQ(g_commands.barriers.load(), 1);
    // Layers 1 to 3 of mip 2 need a barrier each; the other 12 of the image's 15 subresources must
    // not appear.
    EXPECT_EQ(g_commands.last_image_barriers.load(), 3u) << "one per subresource of the range";
    EXPECT_EQ(image.flags, ImageFlagBits::GpuModified);
    u64 size = 0;
    const auto regions = PackedRegions(image.info, vk::ImageAspectFlagBits::eColor, &size);
    const std::vector<u8> bytes = Download(image, regions, size);
    for (u32 mip = 0; mip < 3; ++mip) {
        const u32 texels = (16 >> mip) * (16 >> mip);
        for (u32 layer = 0; layer < 5; ++layer) {
            const float expected = mip == 2 && layer >= 1 && layer <= 3 ? 2.0f : 1.0f;
            for (u32 t = 0; t < texels; ++t) {
                float value;
                // Each mip starts at its own region offset, with its layers one after another. In
                // mip 2 a layer has 16 texels, so texel 5 of layer 2 lies (2 * 16 + 5) * 4 = 148
                // bytes in.
                std::memcpy(&value, bytes.data() + regions[mip].bufferOffset + (layer * texels + t) * 4, 4);
                ASSERT_EQ(value, expected) << "mip " << mip << " layer " << layer << " texel " << t;
            }
        }
    }
}

// Runs each TEST_P of RecordingModeTest twice. The parameter is handed to Start as threaded, so
// false records directly and true goes through the recorder thread.
INSTANTIATE_TEST_SUITE_P(DirectAndThreaded, RecordingModeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Threaded" : "Direct"; });

} // namespace
