// Pass labels of the GPU profiler (run with KQ_GPU_PROFILE=1): one timestamp per pass a draw
// opens, under a key of the pass's shape, labelled the first time the shape is seen.
#include <array>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "render_targets_fixture.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

namespace {

using namespace RenderTargetsTest;
using Vulkan::GpuProfiler;

constexpr u64 VertexHash = 0xabc;

TEST_F(RenderTargets, EachOpenedPassIsTimedUnderALabelOfItsShape) {
    GpuProfiler* profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr) << "the profiler is on with KQ_GPU_PROFILE=1";
    const std::array<u32, 16> user_data{};
    Shader::Info vertex{Shader::HwStage::Vertex, Shader::SwStage::Vertex, {.user_data = user_data, .hash = VertexHash}};
    vertex.pgm_hash = VertexHash;

    // Two colour slots, the second writing nothing, and no depth; or depth alone.
    SetColorTarget(regs(), 0, base);
    SetColorTarget(regs(), 1, base + 64 * KiB);
    regs().color_target_mask.raw = 0xF;
    SetDepthTarget(regs(), base + 256 * KiB, 0, 0);
    const auto colour_pass = [&] {
        regs().depth_control.raw = 0;
        Draw(KeyFor(0b11), false, &vertex);
        return profiler->Current();
    };
    const auto depth_pass = [&] {
        regs().depth_control.depth_enable.Assign(1);
        Draw(KeyFor(0), false, &vertex);
        return profiler->Current();
    };
    // Every image exists before counting: making one may submit, which adds its own mark.
    colour_pass();
    depth_pass();

    const u32 marks = profiler->FrameMarks();
    const u64 colour_key = colour_pass();
    EXPECT_EQ(profiler->FrameMarks(), marks + 1);
    colour_pass();
    EXPECT_EQ(profiler->FrameMarks(), marks + 1) << "the second draw continues the open pass";
    std::array<u64, 14> parts{};
    parts[0] = u64{Height} << 32 | Width;
    parts[1] = VertexHash;
    parts[4] = static_cast<u64>(vk::Format::eR8G8B8A8Uint) + 1;
    EXPECT_EQ(colour_key, XXH3_64bits(parts.data(), sizeof(parts)));
    ASSERT_NE(profiler->Label(colour_key), nullptr);
    EXPECT_EQ(*profiler->Label(colour_key), "pass 64x64 [R8G8B8A8Uint - ] depth - vs 0000000000000abc ps 0000000000000000");

    const u64 depth_key = depth_pass();
    EXPECT_EQ(profiler->FrameMarks(), marks + 2);
    ASSERT_NE(profiler->Label(depth_key), nullptr);
    EXPECT_EQ(*profiler->Label(depth_key), "pass 64x64 [] depth D32Sfloat vs 0000000000000abc ps 0000000000000000");

    // The first shape again: a second timestamp under the same key, the label kept.
    const std::string* label = profiler->Label(colour_key);
    EXPECT_EQ(colour_pass(), colour_key);
    EXPECT_EQ(profiler->FrameMarks(), marks + 3);
    EXPECT_EQ(profiler->Label(colour_key), label);

    // The pool goes with the profiler: nothing recorded may still use it.
    OnGpuThread([&] { device->scheduler.Finish(); });
    GpuProfiler::ShutdownForTests();
}

} // namespace
