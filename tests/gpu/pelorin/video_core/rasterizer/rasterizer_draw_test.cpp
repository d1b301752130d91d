// Draws through Draw and DrawIndirect on lavapipe with the validation layers on, checked by the
// pixels they leave and, with KQ_VK_MARKERS=1 (this binary), by the debug labels the special passes
// record; the index-range scan and the scene-debug trigger file on their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/path_util.h"
#include "draw_fixture.h"
#include "label_spy.h"
#include "video_core/amdgpu/runtime_toggles.h"

namespace DrawTest {
namespace rasterizer_draw_test {

class DrawsWithLabels : public Draws {
protected:
    static void SetUpTestSuite() {
        EnableLabelLayer();
    }
    /// The names of the labels recorded since the last call, their kinds prefixed ("b:", "i:", "e:").
    std::vector<std::string> TakeLabels() {
        OnGpuThread([&] { device->scheduler.Finish(); });
        std::vector<std::string> names;
        for (const Label& label : Labels()) {
            names.push_back(std::string{label.kind} + ":" + label.name);
        }
        SpyOnLabels();
        return names;
    }
    void RunDraw(bool is_indexed = false) {
        OnGpuThread([&] { rasterizer->Draw(is_indexed, 0, nullptr); });
    }
};

TEST_F(DrawsWithLabels, ADirectDrawRendersTheTriangleIntoTheFastClearedTarget) {
    SetTriangle(base);
    RunDraw();
    ExpectTriangle(ReadTarget(0));
}

// Two otherwise equal draws, the second after one change: a register packet applied as the command
// processor applies it (marking the groups it wrote), or a guest write of a vertex buffer's
// descriptor in its table. The second draw leaves the target and the picture the same two draws
// leave with every memo of the draw path switched off, and the change shows in them.
TEST_F(DrawsWithLabels, TheDrawAfterOneChangeRecordsWhatItRecordsWithTheMemosOff) {
    using Regs = AmdGpu::Regs;
    constexpr u32 BlendReg = ContextReg(offsetof(Regs, blend_control));
    constexpr u32 InfoReg = ContextReg(offsetof(Regs, color_buffers) + offsetof(AmdGpu::ColorBuffer, info));
    constexpr u32 TableReg = ShReg(offsetof(Regs, vs_program) + offsetof(AmdGpu::ShaderProgram, user_data) + 2 * 4);
    AmdGpu::BlendControl zero_blend{};
    zero_blend.enable.Assign(1); // source and destination times zero
    SetTriangle(base);
    auto info = regs().color_buffers[0].info;
    info.format.Assign(AmdGpu::DataFormat::Format16_16);
    // The fetched triangle's other half: a table of its own for the user-data word to point at,
    // and a descriptor of its vertices whose base the guest writes into the first table.
    const VAddr lower_table = Table(LowerRight);
    const VAddr lower_vertices = arena->Data(LowerRight.data(), sizeof(LowerRight));
    const std::array<u32, 4> lower_sharp = VertexSharp(lower_vertices, 16, 3);

    enum class Change { ContextReg, ShReg, VertexBase };
    struct Case {
        const char* what;
        Change change;
        u32 reg;
        u32 value;
        vk::Format format; // of the second draw's target view
        u32 pixel;         // a pixel the change shows in, and its colour after the second draw
        u32 colour;
    };
    constexpr u32 Last = Width * Height - 1; // outside the first draws' upper-left triangle
    const Case cases[] = {
        {"a blend register", Change::ContextReg, BlendReg, zero_blend.raw, vk::Format::eR8G8B8A8Unorm, 0, 0},
        {"the target's format at the same address", Change::ContextReg, InfoReg, info.raw,
         vk::Format::eR16G16Unorm, 0, 0x0000FFFFu},
        {"one user-data word", Change::ShReg, TableReg, static_cast<u32>(lower_table), vk::Format::eR8G8B8A8Unorm,
         Last, Red},
        {"one vertex buffer's base", Change::VertexBase, 0, 0, vk::Format::eR8G8B8A8Unorm, Last, Red},
    };
    const u64 memos = AllDrawMemos;
    u32 run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<std::vector<u32>, 2> pictures;
        std::array<vk::Format, 2> formats{};
        for (const bool off : {false, true}) {
            if (off) {
                runtime_disabled_optimizations |= memos;
            } else {
                runtime_disabled_optimizations &= ~memos;
            }
            // Each run on a target of its own, first drawn as every draw before it left it.
            const VAddr target = base + ++run * 32 * KiB;
            const VAddr table = c.change == Change::ContextReg ? 0 : Table(UpperLeft);
            if (c.change == Change::ContextReg) {
                SetTriangle(target);
            } else {
                ASSERT_EQ(lower_table >> 32, table >> 32) << "one word points at the other table";
                SetFetchTriangle(table, target);
            }
            RunDraw();
            RunDraw();
            if (c.change == Change::VertexBase) {
                std::memcpy(reinterpret_cast<void*>(table), lower_sharp.data(), sizeof(u32) * 2);
            }
            if (c.change != Change::VertexBase) {
                ApplyRegisterPacket(c.change == Change::ContextReg, c.reg, c.value);
            }
            RunDraw();
            pictures[off] = ReadColor(0);
            OnGpuThread([&] {
                formats[off] = rasterizer->Targets().cb_descs[0].second.view_info.format;
            });
        }
        EXPECT_EQ(formats[0], formats[1]);
        EXPECT_EQ(formats[0], c.format);
        ASSERT_EQ(pictures[0].size(), Width * Height);
        EXPECT_EQ(pictures[0], pictures[1]);
        EXPECT_EQ(pictures[0][c.pixel], c.colour) << "the change shows";
    }
}

TEST_F(DrawsWithLabels, AnIndexedDrawReadsItsIndicesFromGuestMemory) {
    SetTriangle(base);
    // Indices 2, 1, 0 give the same triangle wound the other way (no culling).
    const std::array<u16, 4> indices{2, 1, 0, 0};
    const VAddr at = base + 1024 * KiB;
    std::memcpy(reinterpret_cast<void*>(at), indices.data(), sizeof(indices));
    regs().index_base_address.base_addr_lo = static_cast<u32>(at);
    regs().index_base_address.base_addr_hi.Assign(static_cast<u32>(at >> 32));
    regs().index_buffer_type.raw = 0;
    RunDraw(true);
    ExpectTriangle(ReadTarget(0));
}

TEST_F(DrawsWithLabels, APendingFastClearIsEliminatedOnceThenTheMetaRecordRecordsNothing) {
    SetTriangle(base);
    regs().color_control.mode.Assign(AmdGpu::OperationMode::EliminateFastClear);
    SpyOnLabels();
    RunDraw();
    const std::string scope = fmt::format("b:EliminateFastClear:MRT={:#x}:M={:#x}", base, base + MiB);
    EXPECT_EQ(TakeLabels(), (std::vector<std::string>{scope, "e:"}));
    EXPECT_EQ(ReadTarget(0), std::vector<u32>(Width * Height, Blue));

    // The triangle over the cleared target, then the pass again: the record's pending bit is
    // clear, so the pass leaves the triangle and records nothing.
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    RunDraw();
    regs().color_control.mode.Assign(AmdGpu::OperationMode::EliminateFastClear);
    SpyOnLabels();
    RunDraw();
    EXPECT_EQ(TakeLabels(), std::vector<std::string>{});
    ExpectTriangle(ReadTarget(0));
}

TEST_F(DrawsWithLabels, AnFMaskDecompressionIsLabelledAndEliminatesThePendingClear) {
    SetTriangle(base);
    regs().color_control.mode.Assign(AmdGpu::OperationMode::FmaskDecompress);
    SpyOnLabels();
    RunDraw();
    const std::string scope = fmt::format("b:EliminateFastClear:MRT={:#x}:M={:#x}", base, base + MiB);
    EXPECT_EQ(TakeLabels(), (std::vector<std::string>{"i:FmaskDecompress", scope, "e:"}));
    EXPECT_EQ(ReadTarget(0), std::vector<u32>(Width * Height, Blue));
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    RunDraw();
    ExpectTriangle(ReadTarget(0));
}

TEST_F(DrawsWithLabels, APrimitiveTypeNoneDrawIsLabelledAndDrawsNothing) {
    SetTriangle(base);
    RunDraw(); // the fast clear is applied by the first pass
    regs().primitive_type = AmdGpu::PrimitiveType::None;
    regs().color_buffers[0].info.fast_clear.Assign(0);
    SpyOnLabels();
    RunDraw();
    EXPECT_EQ(TakeLabels(), std::vector<std::string>{"i:PrimitiveTypeNone"});
    ExpectTriangle(ReadTarget(0));
}

TEST_F(DrawsWithLabels, AResolveOfAFourSampleTargetEqualsTheDriversResolve) {
    const VAddr resolved_at = base + 256 * KiB;
    SetTriangle(base, 2);
    RunDraw(); // 4 samples: the diagonal's pixels are partly covered
    SetColorTarget(regs(), 1, resolved_at);
    regs().color_buffers[1].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Resolve);
    SpyOnLabels();
    RunDraw();
    EXPECT_EQ(TakeLabels(), (std::vector<std::string>{
                                fmt::format("b:Resolve:MRT0={:#x}:MRT1={:#x}", base, resolved_at), "e:"}));

    // The reference: the driver's own resolve of the same four-sample image.
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    const ImageId source_id = TargetImage(0, 0x1);
    ASSERT_TRUE(source_id);
    VideoCore::Buffer reference{device->instance, 0, SurfaceBytes, VideoCore::MemoryType::HostCached, "reference"};
    vk::Image single{};
    VmaAllocation single_memory{};
    OnGpuThread([&] {
        VideoCore::Image& source = rasterizer->GetTextureCache().GetImage(source_id);
        ASSERT_EQ(source.backing->num_samples, 4u);
        const VkImageCreateInfo image_ci{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                         .imageType = VK_IMAGE_TYPE_2D,
                                         .format = static_cast<VkFormat>(source.info.pixel_format),
                                         .extent = {Width, Height, 1},
                                         .mipLevels = 1,
                                         .arrayLayers = 1,
                                         .samples = VK_SAMPLE_COUNT_1_BIT,
                                         .tiling = VK_IMAGE_TILING_OPTIMAL,
                                         .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
        const VmaAllocationCreateInfo device_local{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage raw{};
        ASSERT_EQ(vmaCreateImage(device->instance.GetAllocator(), &image_ci, &device_local, &raw, &single_memory,
                                 nullptr),
                  VK_SUCCESS);
        single = raw;
        device->scheduler.EndRendering();
        device->runtime.Transit(source, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eResolve,
                                vk::AccessFlagBits2::eTransferRead);
        device->runtime.FlushBarriers();
        device->scheduler.Record([src = source.GetImage(), layout = source.backing->state.layout, single,
                                  buffer = reference.Handle()](vk::CommandBuffer cmdbuf) {
            const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
            const vk::ImageMemoryBarrier2 to_dst{.dstStageMask = vk::PipelineStageFlagBits2::eResolve,
                                                 .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                                 .oldLayout = vk::ImageLayout::eUndefined,
                                                 .newLayout = vk::ImageLayout::eTransferDstOptimal,
                                                 .image = single,
                                                 .subresourceRange = range};
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_dst});
            const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
            cmdbuf.resolveImage(src, layout, single, vk::ImageLayout::eTransferDstOptimal,
                                vk::ImageResolve{layers, {}, layers, {}, {Width, Height, 1}});
            const vk::ImageMemoryBarrier2 to_src{.srcStageMask = vk::PipelineStageFlagBits2::eResolve,
                                                 .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                                 .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                                                 .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
                                                 .oldLayout = vk::ImageLayout::eTransferDstOptimal,
                                                 .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                                                 .image = single,
                                                 .subresourceRange = range};
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_src});
            cmdbuf.copyImageToBuffer(single, vk::ImageLayout::eTransferSrcOptimal, buffer,
                                     vk::BufferImageCopy{.imageSubresource = layers, .imageExtent = {Width, Height, 1}});
        });
        device->scheduler.Finish();
    });
    reference.Invalidate(0, SurfaceBytes);
    std::vector<u32> expected(Width * Height);
    std::memcpy(expected.data(), reference.MappedData().data(), SurfaceBytes);
    vmaDestroyImage(device->instance.GetAllocator(), single, single_memory);

    const std::vector<u32> resolved = ReadTarget(1, 0x3);
    EXPECT_EQ(resolved, expected);
    u32 blended = 0;
    for (const u32 texel : resolved) {
        blended += texel != Red && texel != Blue ? 1 : 0;
    }
    EXPECT_GT(blended, 0u) << "the diagonal's partly covered pixels average their samples";
    EXPECT_EQ(resolved[0], Red);
    EXPECT_EQ(resolved[Width * Height - 1], Blue);
}

TEST_F(DrawsWithLabels, ADepthOverrideCopiesTheReadSurfaceIntoTheWriteSurface) {
    const VAddr read_at = base;
    const VAddr write_at = base + 256 * KiB;
    SetDepthTarget(regs(), read_at, 0, 0);
    regs().primitive_type = AmdGpu::PrimitiveType::TriangleList;
    regs().depth_clear = 0.25f;
    regs().depth_render_control.depth_clear_enable.Assign(1);
    ASSERT_TRUE(Draw(KeyFor(0))); // the read surface cleared to 0.25
    EXPECT_EQ(ReadDepth(), std::vector<float>(Width * Height, 0.25f));

    regs().depth_render_control.depth_clear_enable.Assign(0);
    regs().depth_buffer.z_write_base = static_cast<u32>(write_at >> 8);
    regs().depth_render_override.force_z_dirty.Assign(1);
    regs().depth_render_override.force_z_valid.Assign(1);
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Disable);
    SpyOnLabels();
    OnGpuThread([&] {
        EXPECT_FALSE(rasterizer->FilterDrawPasses());
        rasterizer->Draw(false, 0, nullptr);
    });
    EXPECT_EQ(TakeLabels(), (std::vector<std::string>{
                                fmt::format("b:DepthStencilCopy:DR={:#x}:SR=0x0:DW={:#x}:SW=0x0", read_at, write_at),
                                "e:"}));
    // The write surface, looked up as a depth target of its own.
    regs().depth_buffer.z_read_base = static_cast<u32>(write_at >> 8);
    regs().depth_render_override.raw = 0;
    regs().color_control.mode.Assign(AmdGpu::OperationMode::Normal);
    ASSERT_TRUE(Draw(KeyFor(0)));
    EXPECT_EQ(ReadDepth(), std::vector<float>(Width * Height, 0.25f));
}

TEST_F(DrawsWithLabels, ADrawWithoutATargetInItsSlotsIsSkipped) {
    SetTriangle(base);
    // Target 3 is bound, but the program writes only target 0, which is not.
    SetColorTarget(regs(), 3, base + 512 * KiB);
    regs().color_buffers[0].base_address = 0;
    regs().color_target_mask.raw = 0xF000;
    OnGpuThread([&] {
        device->scheduler.EndRendering();
        rasterizer->Draw(false, 0, nullptr);
        EXPECT_FALSE(device->scheduler.IsRenderingWith(device->scheduler.GetRenderState()))
            << "no pass was opened for the skipped draw";
        EXPECT_TRUE(rasterizer->bound_images.empty());
    });
}

// ---- Indirect draws ----

class IndirectDraws : public DrawsWithLabels {
protected:
    /// One non-indexed argument record {3 vertices, 1 instance, 0, 0} at `at`.
    static void WriteRecord(VAddr at) {
        const std::array<u32, 4> record{3, 1, 0, 0};
        std::memcpy(reinterpret_cast<void*>(at), record.data(), sizeof(record));
    }
    void RunIndirect(VAddr args, u32 stride, u32 max_count, VAddr count) {
        OnGpuThread([&] { rasterizer->DrawIndirect(false, args, 0, stride, max_count, count, 0, 0); });
    }
};

TEST_F(IndirectDraws, WithoutACountAddressMaxCountRecordsAreDrawn) {
    SetTriangle(base);
    const VAddr args = base + 1024 * KiB;
    WriteRecord(args);
    RunIndirect(args, 16, 1, 0);
    ExpectTriangle(ReadTarget(0));
}

TEST_F(IndirectDraws, TheCountAddressBoundsTheDraws) {
    SetTriangle(base);
    const VAddr args = base + 1024 * KiB;
    const VAddr count = args + 64;
    WriteRecord(args);
    const u32 zero = 0;
    std::memcpy(reinterpret_cast<void*>(count), &zero, 4);
    RunIndirect(args, 16, 1, count);
    EXPECT_EQ(ReadTarget(0), std::vector<u32>(Width * Height, Blue)) << "a count of 0 draws nothing";

    const u32 one = 1;
    std::memcpy(reinterpret_cast<void*>(count), &one, 4);
    RunIndirect(args, 16, 1, count);
    ExpectTriangle(ReadTarget(0));
}

TEST_F(IndirectDraws, AStrideOtherThanTheRecordSizeDropsTheDraw) {
    SetTriangle(base);
    const VAddr args = base + 1024 * KiB;
    WriteRecord(args);
    const u64 dropped = rasterizer->dropped_indirect_draws;
    RunIndirect(args, 12, 1, 0);
    RunIndirect(args, 20, 1, 0); // the indexed record size, on a non-indexed draw
    EXPECT_EQ(rasterizer->dropped_indirect_draws, dropped + 2);
    // The process lives on and later draws are recorded.
    RunIndirect(args, 16, 1, 0);
    ExpectTriangle(ReadTarget(0));
}

TEST_F(IndirectDraws, AMaxCountBeyondTheMappedMemoryIsCutToTheMappedRecords) {
    SetTriangle(base);
    // The last record of the 2 MiB mapping; 2^28 + 1 records of 16 bytes overflow 32 bits to 16.
    const VAddr args = base + 2 * MiB - 16;
    WriteRecord(args);
    const u64 dropped = rasterizer->dropped_indirect_draws;
    RunIndirect(args, 16, (1u << 28) + 1, 0);
    EXPECT_EQ(rasterizer->dropped_indirect_draws, dropped);
    ExpectTriangle(ReadTarget(0));

    // Records wholly outside mapped memory: nothing is drawn.
    RunIndirect(base + 2 * MiB, 16, 4, 0);
    EXPECT_EQ(rasterizer->dropped_indirect_draws, dropped + 1);
}

// ---- The index-range scan ----

class IndexRanges : public Draws {
protected:
    Vulkan::Motion::IndexRangeCache::Result Scan(VAddr at, u32 count, u32 size, s32 base_vertex, bool restart) {
        return rasterizer->GetObjectMotion().IndexRange(
            {.address = at, .count = count, .index_size = size, .base_vertex = base_vertex, .restart = restart});
    }
    template <typename T, size_t N>
    VAddr Put(const std::array<T, N>& indices, u64 offset = 1024 * KiB) {
        const VAddr at = base + offset;
        std::memcpy(reinterpret_cast<void*>(at), indices.data(), sizeof(indices));
        return at;
    }
};

TEST_F(IndexRanges, TheRangeSpansTheSmallestToTheLargestIndexPlusTheBaseVertex) {
    struct Case {
        const char* name;
        std::array<u16, 4> indices16;
        u32 index_size;
        s32 base_vertex;
        bool restart;
        Vulkan::Motion::VertexRange expected;
    };
    const std::array<Case, 6> cases{{
        {"plain", {7, 3, 9, 5}, 2, 0, false, {3, 7}},
        {"based", {7, 3, 9, 5}, 2, 100, false, {103, 7}},
        {"restart skipped", {0xFFFF, 4, 0xFFFF, 6}, 2, 0, true, {4, 3}},
        {"restart counted without restart", {0xFFFF, 4, 0xFFFF, 6}, 2, 0, false, {4, 0xFFFF - 4 + 1}},
        {"all restart: empty", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 2, 0, true, {0, 0}},
        {"below zero: empty", {1, 2, 3, 4}, 2, -2, false, {0, 0}},
    }};
    u64 offset = 1024 * KiB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr at = Put(c.indices16, offset);
        offset += 256;
        EXPECT_EQ(Scan(at, 4, 2, c.base_vertex, c.restart).range, c.expected);
    }
    // 32-bit indices, and a range that would pass 2^31 - 1.
    const VAddr wide = Put(std::array<u32, 3>{0x10, 0xFFFFFFFF, 0x20}, offset);
    EXPECT_EQ(Scan(wide, 3, 4, 0, true).range, (Vulkan::Motion::VertexRange{0x10, 0x11}));
    EXPECT_EQ(Scan(wide + 0, 3, 4, 0x7FFFFFF0, true).range, (Vulkan::Motion::VertexRange{}));
}

TEST_F(IndexRanges, AScanIsReusedFor31FramesAndRedoneAfter) {
    const VAddr at = Put(std::array<u16, 3>{1, 2, 3});
    Vulkan::ObjectMotion& motion = rasterizer->GetObjectMotion();
    const auto first = Scan(at, 3, 2, 0, false);
    EXPECT_EQ(first.range, (Vulkan::Motion::VertexRange{1, 3}));
    EXPECT_NE(first.topology, 0u);
    EXPECT_EQ(motion.index_ranges.stats.scans, 1u);
    // The indices change in guest memory; the cached range still serves for 31 frames.
    Put(std::array<u16, 3>{4, 5, 9});
    for (u32 frame = 1; frame <= 31; ++frame) {
        motion.OnFrameStart();
        EXPECT_EQ(Scan(at, 3, 2, 0, false).range, first.range) << "frame " << frame;
    }
    EXPECT_EQ(motion.index_ranges.stats.hits, 31u);
    EXPECT_EQ(motion.index_ranges.stats.scans, 1u);
    motion.OnFrameStart();
    const auto rescanned = Scan(at, 3, 2, 0, false);
    EXPECT_EQ(rescanned.range, (Vulkan::Motion::VertexRange{4, 6}));
    EXPECT_NE(rescanned.topology, first.topology);
    EXPECT_EQ(motion.index_ranges.stats.scans, 2u);
    EXPECT_EQ(motion.index_ranges.stats.stale, 1u);
}

// ---- The scene-debug trigger file ----

TEST(SceneDebugTrigger, OnlyARegularFileNamedBareInTheUserFolderIsRemoved) {
    namespace fs = std::filesystem;
    const fs::path folder = Common::FS::GetUserPath(Common::FS::PathType::UserDir);
    const fs::path outside = fs::temp_directory_path() / ("kq_scene_debug_outside_" + std::to_string(getpid()));
    std::ofstream{outside} << "keep";
    std::ofstream{folder / "scene.trigger"} << "x";
    fs::create_directory(folder / "scene.dir");
    fs::remove(folder / "scene.link");
    fs::create_symlink(outside, folder / "scene.link");

    EXPECT_TRUE(Vulkan::Rasterizer::ConsumeSceneDebugTrigger("scene.trigger"));
    EXPECT_FALSE(fs::exists(folder / "scene.trigger"));
    EXPECT_FALSE(Vulkan::Rasterizer::ConsumeSceneDebugTrigger("scene.trigger")) << "gone: an ordinary frame";

    // None of these is removed, whatever it names.
    const std::vector<std::string> refused{"scene.link", "scene.dir", outside.string(), "../user", "..", ".", ""};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Vulkan::Rasterizer::ConsumeSceneDebugTrigger(name.c_str()));
    }
    EXPECT_TRUE(fs::is_symlink(folder / "scene.link"));
    EXPECT_TRUE(fs::is_directory(folder / "scene.dir"));
    EXPECT_TRUE(fs::is_regular_file(outside));
    EXPECT_TRUE(fs::is_directory(folder));
    fs::remove(folder / "scene.link");
    fs::remove(folder / "scene.dir");
    fs::remove(outside);
}

} // namespace rasterizer_draw_test
} // namespace DrawTest

namespace DrawTest {
namespace rasterizer_draw_test {

// ---- The object-motion gate ----

/// vs_buffer reads the V# in its user data s[8:11]: a constant buffer of `bytes` at `at`.
class MotionGate : public Draws {
protected:
    void SetUp() override {
        Draws::SetUp();
        if (device == nullptr) {
            return;
        }
        SetTriangle(base);
        auto& vs = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(regs(), Shader::HwStage::Vertex));
        vs.address.Assign(arena->Program("vs_buffer", 0x300) >> 8);
        constants = base + 1024 * KiB;
    }
    void SetConstants(u32 bytes) {
        AmdGpu::ShaderProgram& vs = regs().vs_program;
        vs.user_data[8] = static_cast<u32>(constants);
        vs.user_data[9] = static_cast<u32>(constants >> 32) | 16u << 16;
        vs.user_data[10] = bytes / 16;
        vs.user_data[11] = 4 | (5 << 3) | (6 << 6) | (7 << 9) | (4 << 12) | (4 << 15);
    }
    /// One frame with one draw; the draws found unchanged since the previous frame so far.
    u64 Frame() {
        u64 still = 0;
        OnGpuThread([&] {
            const Vulkan::GraphicsPipeline* pipeline = rasterizer->GetPipelineCache().GetGraphicsPipeline({});
            ASSERT_NE(pipeline, nullptr);
            rasterizer->GetObjectMotion().OnFrameStart();
            rasterizer->motion_geometry = 0x9e37; // the draw has vertex data
            rasterizer->PrepareObjectMotion(*pipeline, false, 0);
            still = rasterizer->GetObjectMotion().history.stats.still;
        });
        return still;
    }
    void Poke(u32 offset, u32 value) {
        std::memcpy(reinterpret_cast<void*>(constants + offset), &value, 4);
    }

    VAddr constants = 0;
};

TEST_F(MotionGate, ADrawMovesOnlyWhenItsConstantsChange) {
    SetConstants(96);
    EXPECT_EQ(Frame(), 1u) << "absent from the previous frame: still";
    EXPECT_EQ(Frame(), 2u) << "the same constants: still";
    Poke(8, 0x3F800000);
    EXPECT_EQ(Frame(), 2u) << "changed constants: the draw moves";
    EXPECT_EQ(Frame(), 3u);
}

TEST_F(MotionGate, An864ByteBufferIsLeftOutOfTheHash) {
    SetConstants(864);
    EXPECT_EQ(Frame(), 1u);
    Poke(8, 0x40000000);
    EXPECT_EQ(Frame(), 2u) << "the 864-byte buffer's bytes do not count";
}

TEST_F(MotionGate, ABufferOf640BytesOrMoreSkipsTheGate) {
    // Any skeleton-sized buffer, a multiple of 48 bytes or not.
    for (const u32 bytes : {640u, 656u, 672u, 16384u}) {
        SCOPED_TRACE(bytes);
        SetConstants(bytes);
        EXPECT_EQ(Frame(), 0u);
        EXPECT_EQ(Frame(), 0u);
    }
    SetConstants(16400);
    EXPECT_EQ(Frame(), 1u) << "larger than 16384 bytes: not a skeleton, the gate runs";
}

} // namespace rasterizer_draw_test
} // namespace DrawTest

#include "scene_shaders.h"

namespace DrawTest {
namespace rasterizer_draw_test {

// ---- Object motion through the real epilogue ----

/// The motion texel: x, y motion in pixels, coverage, depth.
struct MotionTexel {
    float x, y, coverage, depth;
};

/// A draw that writes motion: the scene guest's fetch and transforming vertex programs (a 96-byte
/// constant buffer of scale and offset), a pixel program writing five targets, a Z32 depth buffer.
class MotionDraw : public Draws {
protected:
    static constexpr float Depth = 0.75f; // z 0.5 through the viewport's 0.5 scale and offset

    void SetUp() override {
        Draws::SetUp();
        if (device == nullptr) {
            return;
        }
        ASSERT_TRUE(rasterizer->GetObjectMotion().enabled) << "the default settings turn object motion on";
        SetTriangle(base);
        AmdGpu::Regs& r = regs();
        r.color_buffers[0].info.fast_clear.Assign(0);
        for (u32 slot = 0; slot < 5; ++slot) {
            SetColorTarget(r, slot, base + slot * 64 * KiB);
            r.color_buffers[slot].info.number_type.Assign(static_cast<u32>(AmdGpu::NumberFormat::Unorm));
        }
        r.color_export_format.raw = 0x99999; // ABGR_32 for targets 0 to 4
        r.color_shader_mask.raw = 0xFFFFF;
        SetDepthTarget(r, base + 320 * KiB, 0, 0);

        const VAddr fetch = arena->Data(scene_fetch, sizeof(scene_fetch));
        const VAddr vs = arena->Data(scene_vs_xform, sizeof(scene_vs_xform));
        auto& vertex = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(r, Shader::HwStage::Vertex));
        vertex.address.Assign(vs >> 8);
        auto& pixel = const_cast<AmdGpu::ShaderProgram&>(Vulkan::GraphicsProgramOf(r, Shader::HwStage::Fragment));
        pixel.address.Assign(arena->Program("fs_mrt01234", 0x402) >> 8);

        // Positions and attributes of a right triangle with its right angle at (-0.5, -0.5).
        const VAddr data = base + 384 * KiB;
        const std::array<float, 12> positions{-0.5f, -0.5f, 0.5f, 1.0f, 0.5f, -0.5f, 0.5f, 1.0f,
                                              -0.5f, 0.5f,  0.5f, 1.0f};
        std::memcpy(reinterpret_cast<void*>(data), positions.data(), sizeof(positions));
        std::memcpy(reinterpret_cast<void*>(data + 256), positions.data(), sizeof(positions));
        const VAddr table = data + 512;
        Float4Sharp(table, data, 16, 3);
        Float4Sharp(table + 16, data + 256, 16, 3);
        constants = data + 1024;
        Float4Sharp(data + 768, constants, 16, 6); // 96 bytes
        std::array<u32, 4> sharp{};
        std::memcpy(sharp.data(), reinterpret_cast<const void*>(data + 768), sizeof(sharp));
        const std::array<u32, 8> user{static_cast<u32>(fetch), static_cast<u32>(fetch >> 32), static_cast<u32>(table),
                                      static_cast<u32>(table >> 32), sharp[0], sharp[1], sharp[2], sharp[3]};
        std::copy(user.begin(), user.end(), vertex.user_data.begin());
    }

    static void Float4Sharp(VAddr at, VAddr address, u32 stride, u32 records) {
        const std::array<u32, 4> words{static_cast<u32>(address), static_cast<u32>(address >> 32) | stride << 16,
                                       records, 4 | (5 << 3) | (6 << 6) | (7 << 9) | (7 << 12) | (14 << 15)};
        std::memcpy(reinterpret_cast<void*>(at), words.data(), sizeof(words));
    }

    /// One frame: the frame start, then the triangle moved by (`dx`, `dy`) in device coordinates.
    void Frame(float dx, float dy) {
        const std::array<float, 24> block{1.0f, 1.0f, dx, dy};
        std::memcpy(reinterpret_cast<void*>(constants), block.data(), sizeof(block));
        OnGpuThread([&] {
            rasterizer->GetObjectMotion().OnFrameStart();
            rasterizer->Draw(false, 0, nullptr);
        });
    }

    /// The object-motion image as the camera pass would read it.
    std::vector<MotionTexel> ReadMotion() {
        std::vector<MotionTexel> texels(Width * Height);
        OnGpuThread([&] {
            Vulkan::ObjectMotion& motion = rasterizer->GetObjectMotion();
            ASSERT_EQ(motion.image_width, Width);
            ASSERT_EQ(motion.image_height, Height);
            device->scheduler.EndRendering();
            const u64 bytes = texels.size() * sizeof(MotionTexel);
            VideoCore::Buffer out{device->instance, 0, bytes, VideoCore::MemoryType::HostCached, "motion readback"};
            const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
            bool valid = false;
            motion.PrepareRead(cmdbuf, Width, Height, valid);
            EXPECT_TRUE(valid);
            const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                             .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                             .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                                             .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
            const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             .imageExtent = {Width, Height, 1}};
            cmdbuf.copyImageToBuffer(motion.image.image, vk::ImageLayout::eGeneral, out.Handle(), region);
            device->scheduler.Finish();
            out.Invalidate(0, bytes);
            std::memcpy(texels.data(), out.MappedData().data(), bytes);
        });
        return texels;
    }

    /// Where the triangle at offset (`dx`, `dy`) covers a pixel's centre by more than a pixel
    /// (1), misses it by more than a pixel (-1), or touches its edge (0).
    static int Cover(u32 x, u32 y, float dx, float dy) {
        const float left = 32.0f + 32.0f * (dx - 0.5f);
        const float top = 32.0f + 32.0f * (dy - 0.5f);
        const float u = x + 0.5f - left;
        const float v = y + 0.5f - top;
        const float inside = std::min({u, v, 32.0f - u - v});
        return inside > 1.0f ? 1 : inside < -1.0f ? -1 : 0;
    }

    VAddr constants = 0;
};

TEST_F(MotionDraw, ATriangleMovedBetweenFramesWritesItsMotionIntoAttachmentSeven) {
    // Frame 0: no constants seen before, the still-draw gate keeps it out; frame 1: moved, but
    // nothing stored last frame. Both write coverage 0 with the fragment's depth.
    for (const auto& [dx, dy] : {std::pair{0.0f, 0.0f}, std::pair{0.125f, 0.0f}}) {
        Frame(dx, dy);
        const std::vector<MotionTexel> texels = ReadMotion();
        u32 covered = 0;
        for (u32 y = 0; y < Height; ++y) {
            for (u32 x = 0; x < Width; ++x) {
                const MotionTexel& t = texels[y * Width + x];
                ASSERT_EQ(t.coverage, 0.0f) << x << "," << y;
                ASSERT_EQ(t.x, 0.0f);
                ASSERT_EQ(t.y, 0.0f);
                const int cover = Cover(x, y, dx, dy);
                if (cover != 0) {
                    ASSERT_EQ(t.depth, cover > 0 ? Depth : 0.0f) << x << "," << y;
                    covered += cover > 0 ? 1 : 0;
                }
            }
        }
        EXPECT_GT(covered, 300u);
    }
    // The five targets got the pixel program's colours where the triangle is.
    const std::array<u32, 5> colours{Red, 0xFF00FF00u, Blue, 0xFFFFFFFFu, 0xFF000000u};
    for (u32 slot = 0; slot < 5; ++slot) {
        const std::vector<u32> target = ReadTarget(slot, 0x1F);
        ASSERT_EQ(target.size(), Width * Height);
        for (u32 i = 0; i < Width * Height; ++i) {
            if (Cover(i % Width, i / Width, 0.125f, 0.0f) > 0) {
                ASSERT_EQ(target[i], colours[slot]) << "target " << slot << " at " << i;
            }
        }
    }

    // Frame 2: paired with frame 1's positions, (0.125, 0) -> (0.25, 0.0625): the motion back to
    // the previous position is (-0.125, -0.0625) device units, 32 pixels each.
    Frame(0.25f, 0.0625f);
    const std::vector<MotionTexel> texels = ReadMotion();
    u32 covered = 0;
    for (u32 y = 0; y < Height; ++y) {
        for (u32 x = 0; x < Width; ++x) {
            const MotionTexel& t = texels[y * Width + x];
            const int cover = Cover(x, y, 0.25f, 0.0625f);
            if (cover > 0) {
                ASSERT_NEAR(t.x, -4.0f, 1e-4f) << x << "," << y;
                ASSERT_NEAR(t.y, -2.0f, 1e-4f) << x << "," << y;
                ASSERT_EQ(t.coverage, 1.0f);
                ASSERT_EQ(t.depth, Depth);
                ++covered;
            } else if (cover < 0) {
                ASSERT_EQ(t.coverage, 0.0f) << "cleared where nothing was drawn: " << x << "," << y;
                ASSERT_EQ(t.x, 0.0f);
            }
        }
    }
    EXPECT_GT(covered, 300u);
    const Vulkan::Motion::History::Stats& stats = rasterizer->GetObjectMotion().history.stats;
    EXPECT_EQ(stats.loaded, 1u);
}

} // namespace rasterizer_draw_test
} // namespace DrawTest
