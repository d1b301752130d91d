// One triangle from end to end on lavapipe with the validation layers on: a register fixture with
// the GCN programs vs_triangle and fs_red (data/pipeline_programs.s, assembled by llvm-mc) goes
// through the key, the recompiler and pipeline creation; the test records the draw
// itself, reads the target back and checks which pixels the triangle covered.

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "graphics_guest_fixture.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace GraphicsTest {
namespace {

// Draws one triangle into a small image through a pipeline built from guest registers and compares
// the result pixel by pixel. The fixture owns the target and a mapped readback buffer; a test
// programs the registers, asks the cache for the pipeline, and RecordDraw draws, copies and waits,
// after which pixels holds the image. Registers must be set before the pipeline is requested,
// because they select it. The second test repeats the draw after rebuilding the graphics state
// over a disk cache and expects identical bytes.
constexpr u32 Size = 16;
// Has to agree with the Format8_8_8_8 target the tests bind, since dynamic rendering needs the
// pipeline's attachment format to match the view. The readback arithmetic counts on its 4 bytes
// per pixel.
constexpr vk::Format TargetFormat = vk::Format::eR8G8B8A8Unorm;

// Adds the render target and readback buffer to the base fixture. They are raw handles made from
// the test instance, not from state, so they survive a test replacing state.
class TriangleDraw : public ValidatedGuestGraphics {
protected:
    void SetUp() override {
        ValidatedGuestGraphics::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked here
        // before the device is used.
        if (IsSkipped()) {
            return;
        }
        const VkImageCreateInfo image_ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                         .imageType = VK_IMAGE_TYPE_2D,
                                         .format = static_cast<VkFormat>(TargetFormat),
                                         .extent = {Size, Size, 1},
                                         .mipLevels = 1,
                                         .arrayLayers = 1,
                                         .samples = VK_SAMPLE_COUNT_1_BIT,
                                         .tiling = VK_IMAGE_TILING_OPTIMAL,
                                         .usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
        const VmaAllocationCreateInfo device_local{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        ASSERT_EQ(vmaCreateImage(Allocator(), &image_ci, &device_local, &image, &image_memory, nullptr), VK_SUCCESS);
        view = Device()
                   .createImageView({.image = image,
                                     .viewType = vk::ImageViewType::e2D,
                                     .format = TargetFormat,
                                     .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                   .value;
        // One tightly packed copy of the target: 16 * 16 * 4 = 1024 bytes.
        const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                           .size = Size * Size * 4,
                                           .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
        // The mapped flag keeps the memory mapped for the allocation's lifetime, so pixels stays
        // valid until TearDown; random host access asks for memory suited to CPU reads.
        const VmaAllocationCreateInfo host{.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                                           .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(Allocator(), &buffer_ci, &host, &readback, &readback_memory, &info), VK_SUCCESS);
        pixels = static_cast<const u8*>(info.pMappedData);
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp. If SetUp stopped halfway, the
        // handles not yet made are null, which these destroy calls accept.
        if (messages) {
            Device().destroyImageView(view);
            vmaDestroyImage(Allocator(), image, image_memory);
            vmaDestroyBuffer(Allocator(), readback, readback_memory);
        }
        // Last, because the releases above still need the device and allocator.
        ValidatedGuestGraphics::TearDown();
    }

    vk::Device Device() { return TestInstance().GetDevice(); }
    VmaAllocator Allocator() { return TestInstance().GetAllocator(); }

    /// Records what the rasterizer would for one non-indexed draw of three vertices into the
    /// target, cleared to blue first, and copies the target into the readback buffer.
    void RecordDraw(const Vulkan::GraphicsPipeline& pipeline) {
        // Looked up on each call, since the preload test replaces state between its two draws.
        Vulkan::Scheduler& scheduler = state->scheduler;
        const Vulkan::PipelineCapabilities& caps = Cache().caps;
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The undefined old layout discards the contents, which the clear overwrites anyway, and
        // lets a second call start from the transfer layout the first one left. No source stage is
        // needed because the previous call ended with Finish.
        const vk::ImageMemoryBarrier2 to_target{
            .srcStageMask = vk::PipelineStageFlagBits2::eNone,
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_target});
        // The blue clear marks pixels the triangle did not touch, so a missing draw cannot pass
        // for a red one.
        const vk::RenderingAttachmentInfo attachment{
            .imageView = view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 1.0f, 1.0f}}},
        };
        cmdbuf.beginRendering({.renderArea = {{0, 0}, {Size, Size}},
                               .layerCount = 1,
                               .colorAttachmentCount = 1,
                               .pColorAttachments = &attachment});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline.Handle());
        // The height is positive, so clip y = -1 is the top row and the triangle's (-1,-1) corner
        // falls on pixel 0,0.
        const vk::Viewport viewport{0.0f, 0.0f, float{Size}, float{Size}, 0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {Size, Size}};
        // State that a pipeline declares dynamic must be set before the draw, or validation
        // reports it; hence values are given even for tests that are switched off.
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(scissor);
        cmdbuf.setBlendConstants(std::array{0.0f, 0.0f, 0.0f, 0.0f}.data());
        cmdbuf.setDepthTestEnable(false);
        cmdbuf.setDepthWriteEnable(false);
        cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
        cmdbuf.setDepthBiasEnable(false);
        cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
        cmdbuf.setStencilTestEnable(false);
        cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0xFF);
        cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep, vk::StencilOp::eKeep,
                            vk::StencilOp::eKeep, vk::CompareOp::eAlways);
        // Without culling the winding of the three vertices does not matter.
        cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
        cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
        cmdbuf.setRasterizerDiscardEnable(false);
        cmdbuf.setLineWidth(1.0f);
        cmdbuf.setPrimitiveRestartEnable(false);
        // These commands are valid only where the device feature or extension behind them is
        // enabled, so they follow the capabilities the pipeline cache works with.
        if (caps.depth_bounds) {
            cmdbuf.setDepthBoundsTestEnable(false);
            cmdbuf.setDepthBounds(0.0f, 1.0f);
        }
        if (caps.dynamic_color_write_mask) {
            const vk::ColorComponentFlags all{0xF};
            cmdbuf.setColorWriteMaskEXT(0, all);
        }
        if (caps.vertex_input_dynamic_state) {
            // No vertex buffer is bound for this draw, so both lists are empty.
            cmdbuf.setVertexInputEXT({}, {});
        }
        Vulkan::Pipeline::DescriptorWrites writes;
        Shader::PushData push{};
        // The push data starts zeroed, which would leave both scales at 0.
        push.xscale = push.yscale = 1.0f;
        pipeline.BindResources(writes, push);
        cmdbuf.draw(3, 1, 0, 0);
        cmdbuf.endRendering();
        // Makes the colour writes visible to the copy and moves the image to the layout
        // copyImageToBuffer names; without it the copy could read unfinished pixels.
        const vk::ImageMemoryBarrier2 to_copy{
            .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
        // Row length and image height stay 0, which means tightly packed rows, as the (y * Size +
        // x) * 4 lookup expects.
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {Size, Size, 1}};
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback, copy);
        // The tests read pixels as soon as this returns, so the copy has to be complete by then.
        scheduler.Finish();
    }

    VkImage image{};
    VmaAllocation image_memory{};
    vk::ImageView view{};
    VkBuffer readback{};
    VmaAllocation readback_memory{};
    const u8* pixels = nullptr;
};

TEST_F(TriangleDraw, RegistersToPixels) {
    Regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
    // The copy operation writes the shader's colour unchanged, so red arrives as red.
    Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    state->SetProgram(HwStage::Vertex, arena.Program("vs_triangle", 0x401));
    state->SetProgram(HwStage::Fragment, arena.Program("fs_red", 0x400));
    state->BindTarget(0, AmdGpu::DataFormat::Format8_8_8_8);
    Regs().color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    // Enables all four components of target 0; the alpha of 255 is checked as well.
    Regs().color_shader_mask.raw = 0xF;

    Vulkan::GraphicsPipeline* const pipeline = Cache().GetGraphicsPipeline({});
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(pipeline->IsValid());
    RecordDraw(*pipeline);

    // The triangle (-1,-1), (1,-1), (-1,1) covers the pixels whose centres lie left of and above
    // the diagonal x + y = Size - 1; pixels on it are the rasterizer's to decide.
    u32 red = 0;
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            // Pixel 7,8 has its centre at 7.5,8.5, whose sum of 16 puts it exactly on the edge
            // from (16,0) to (0,16).
            if (x + y == Size - 1) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            const u8* p = pixels + (y * Size + x) * 4;
            const bool inside = x + y < Size - 1;
            const std::array<u8, 4> expected = inside ? std::array<u8, 4>{255, 0, 0, 255} : std::array<u8, 4>{0, 0, 255, 255};
            ASSERT_EQ((std::array<u8, 4>{p[0], p[1], p[2], p[3]}), expected);
            red += inside ? 1 : 0;
        }
    }
    // 16 * 15 / 2 = 120 red pixels; 120 blue ones and the 16 skipped on the diagonal make up the
    // 256.
    EXPECT_EQ(red, Size * (Size - 1) / 2);
}

TEST_F(TriangleDraw, APipelinePreloadedFromTheDiskCacheDrawsTheSamePixels) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side out of each other's folder.
    // Removing it first matters because leftovers under a reused id would upset the count of
    // loaded pipelines.
    const fs::path folder = fs::temp_directory_path() / fmt::format("kq_draw_preload_{}", ::getpid());
    fs::remove_all(folder);
    Storage::DataBase& store = Storage::DataBase::Instance();
    store.OpenAt(folder);
    // The cache was created before this folder was opened, so the test writes the profile record
    // itself, from that cache's own profile and version.
    store.Save(Storage::BlobType::ShaderProfile, "profile",
               Vulkan::MakeProfileRecord(Cache().profile, Vulkan::CacheVersion()));
    Regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
    Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    state->SetProgram(HwStage::Vertex, arena.Program("vs_triangle", 0x401));
    state->SetProgram(HwStage::Fragment, arena.Program("fs_red", 0x400));
    state->BindTarget(0, AmdGpu::DataFormat::Format8_8_8_8);
    Regs().color_export_format.raw = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
    Regs().color_shader_mask.raw = 0xF;
    Vulkan::GraphicsPipeline* const live = Cache().GetGraphicsPipeline({});
    ASSERT_NE(live, nullptr);
    RecordDraw(*live);
    // Copied out because the second draw reads back into the same buffer.
    const std::vector<u8> live_pixels(pixels, pixels + Size * Size * 4);
    // The rebuilt state reads the folder, so the pipeline's blobs must have been written before it
    // is made.
    store.WaitForWrites();

    // A second start over the folder: the draw finds the preloaded pipeline and compiles nothing.
    std::unique_ptr<AmdGpu::Regs> regs = std::move(state->regs);
    // Destroys the old state first; assigning the new one directly would build it while the old
    // one is still alive.
    state.reset();
    state = std::make_unique<GraphicsState>(TestInstance());
    state->regs = std::move(regs);
    // The move above freed the registers the new state was created with, so the cache's raw
    // pointer must be set to the ones that replaced them.
    Cache().sel.regs = state->regs.get();
    EXPECT_EQ(Cache().preload_stats.loaded, 1u);
    // Sampled after the rebuild, so work done while preloading does not count and the comparison
    // covers the lookup alone.
    const u32 compiles = Vulkan::g_kq_compiles.load();
    Vulkan::GraphicsPipeline* const preloaded = Cache().GetGraphicsPipeline({});
    ASSERT_NE(preloaded, nullptr);
    EXPECT_EQ(Vulkan::g_kq_compiles.load(), compiles);
    EXPECT_EQ(Cache().num_new_pipelines, 0u);
    RecordDraw(*preloaded);
    // Compares the diagonal too: whichever way the rasterizer decides those pixels, it must decide
    // them alike for both pipelines.
    EXPECT_EQ(std::vector<u8>(pixels, pixels + Size * Size * 4), live_pixels);
    // The store is a single shared instance, so it is closed before its folder goes and before
    // another test can run with it open.
    store.Close();
    fs::remove_all(folder);
}

} // namespace
} // namespace GraphicsTest
