// Torquen's TAA resolve: the upscaler's replacement through a RunTorquen double, no setting.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tq_resolve_fixture.h"

namespace TqResolveTest {
namespace tq_resolve_test {

class TqResolve : public TqResolveFixture {};

TEST_F(TqResolve, TheUpscalerRunsInPlaceOfAResolveWithThreeBuffersWhenItAnswersTrue) {
    const VAddr b0 = base + 0x1000, b1 = base + 0x2000, b2 = base + 0x3000;
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    std::vector<Vulkan::TemporalUpscaler::TqInputs> calls;
    bool answer = false;
    upscaler.SetRunTorquenForTests([&](const Vulkan::TemporalUpscaler::TqInputs& inputs) {
        calls.push_back(inputs);
        return answer;
    });
    const auto f98 = [&] { return reinterpret_cast<const float*>(b0)[98]; };
    const float before = f98();
    ASSERT_NE(before, 0.0f);
    const u64 upscaled = KqStats::tq_upscaled_frames.load();

    // The upscaler answers false: guest memory stays.
    const ResolveProgram three{ResolveHash, {{b0, 512}, {b1, 256}, {b2, 64}}};
    std::string out = Output([&] { rasterizer->ReplaceTqResolve(three.info); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(f98(), before);
    EXPECT_EQ(KqStats::tq_upscaled_frames.load(), upscaled);
    EXPECT_EQ(out, "");
    EXPECT_FLOAT_EQ(calls[0].tan_half_fov_y, static_cast<float>((0x1000 / 4 + 93) % 4096));
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_TRUE(calls[0].buffers[i].buffer) << i;
        EXPECT_EQ(calls[0].buffers[i].offset % device->instance.StorageMinAlignment(), 0u);
        EXPECT_EQ(calls[0].buffers[i].size, calls[0].dword_offsets[i] * 4u + (i == 0 ? 512 : i == 1 ? 256 : 64));
    }

    // It answers true: float 98 of b0 becomes 0 through the backing, the counter moves and the
    // line is printed once per program.
    answer = true;
    out = Output([&] {
        rasterizer->ReplaceTqResolve(three.info);
        rasterizer->ReplaceTqResolve(three.info);
    });
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(f98(), 0.0f);
    EXPECT_EQ(KqStats::tq_upscaled_frames.load(), upscaled + 2);
    EXPECT_EQ(out, "Upscaler (Torquen): running in place of the TAA resolve 430587e6\n");

    // Not reached: two buffers, an empty or absent buffer, or a b0 shorter than 396 bytes.
    const std::vector<ResolveProgram*> refused{
        new ResolveProgram{ResolveHash, {{b0, 512}, {b1, 256}}},
        new ResolveProgram{ResolveHash, {{b0, 512}, {b1, 0}, {b2, 64}}},
        new ResolveProgram{ResolveHash, {{b0, 512}, {b1, 256}, {0, 64}}},
        new ResolveProgram{ResolveHash, {{b0, 392}, {b1, 256}, {b2, 64}}},
    };
    for (ResolveProgram* program : refused) {
        OnGpuThread([&] { rasterizer->ReplaceTqResolve(program->info); });
        delete program;
    }
    EXPECT_EQ(calls.size(), 3u);
    upscaler.SetRunTorquenForTests(nullptr);
}

} // namespace tq_resolve_test
} // namespace TqResolveTest
