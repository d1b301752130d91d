// Torquen's TAA resolve around a dispatch on lavapipe: the dumps KQ_TQ_TAA_DUMP asks for, the
// statistics of KQ_FG_STATS and the upscaler's replacement through a RunTorquen double. Synthetic
// program records with the resolve's hash read V#s over guest memory. Each binary fixes one
// setting (read once): TQ_TEST_MODE 0 none, 1 a dump value that is no number, 2 the value 5,
// 3 KQ_FG_STATS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

#ifndef TQ_TEST_MODE
#define TQ_TEST_MODE 0
#define TQ_TEST_SUITE TqResolve
#endif

namespace {

using namespace RasterizerTest;

constexpr u64 ResolveHash = 0x430587e6;

/// A compute program record whose buffers read V#s over [address, address + bytes) (stride 4).
struct ResolveProgram {
    ResolveProgram(u64 hash, const std::vector<std::pair<VAddr, u32>>& buffers)
        : info{Shader::HwStage::Compute, Shader::SwStage::Compute,
               Shader::ShaderParams{std::span<const u32, 16>{user_data}, std::span<const u32>{code}, hash}} {
        info.pgm_hash = hash;
        info.flattened_ud_buf.assign(4 * buffers.size() + 16, 0);
        for (u32 i = 0; i < buffers.size(); ++i) {
            Shader::BufferResource buffer{};
            buffer.sharp_fetch.summary = Shader::SharpSummary::SingleLoad;
            buffer.sharp_fetch.offsets[0] = static_cast<u16>(i * 4);
            info.buffers.Add(buffer);
            AmdGpu::Buffer sharp{};
            sharp.base_address = buffers[i].first;
            sharp.stride = 4;
            sharp.num_records = buffers[i].second / 4;
            std::memcpy(info.flattened_ud_buf.data() + i * 4, &sharp, sizeof(sharp));
        }
    }

    std::array<u32, 16> user_data{};
    std::array<u32, 1> code{0};
    Shader::Info info;
};

class TQ_TEST_SUITE : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        base = MapFlexible(kFixedBase, MiB);
        // Float i of the region holds i.
        auto* floats = reinterpret_cast<float*>(base);
        for (u32 i = 0; i < MiB / 4; ++i) {
            floats[i] = static_cast<float>(i % 4096);
        }
        Build();
    }

    /// Standard output of `func` run on the command thread.
    template <typename Func>
    std::string Output(Func&& func) {
        testing::internal::CaptureStdout();
        OnGpuThread(std::forward<Func>(func));
        return testing::internal::GetCapturedStdout();
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    VAddr base = 0;
};

#if TQ_TEST_MODE == 0

TEST_F(TQ_TEST_SUITE, TheUpscalerRunsInPlaceOfAResolveWithThreeBuffersWhenItAnswersTrue) {
    const VAddr b0 = base + 0x1000, b1 = base + 0x2000, b2 = base + 0x3000;
    Vulkan::TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    std::vector<Vulkan::TemporalUpscaler::TqInputs> calls;
    bool answer = false;
    upscaler.run_torquen = [&](const Vulkan::TemporalUpscaler::TqInputs& inputs) {
        calls.push_back(inputs);
        return answer;
    };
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
    upscaler.run_torquen = nullptr;
}

#elif TQ_TEST_MODE == 1

TEST_F(TQ_TEST_SUITE, EachResolveIsDumpedThreeTimesWithOnlyWhatLiesInsideItsBuffers) {
    const VAddr b0 = base + 0x1000, b1 = base + 0x2000;
    // b1 holds 100 floats: of the range 96..119 only 96 to 99 lie inside it.
    const ResolveProgram two{ResolveHash, {{b0, 512}, {b1, 400}}};
    const ResolveProgram other{0x403f86d4, {{b0, 512}, {b1, 400}, {base, 16}}};
    std::string out = Output([&] {
        for (int i = 0; i < 5; ++i) {
            rasterizer->DumpTqResolve(two.info);
        }
        rasterizer->DumpTqResolve(other.info);
    });
    EXPECT_EQ(Count(out, "TQ TAA 430587e6 #"), 3u);
    EXPECT_EQ(Count(out, "TQ TAA 403f86d4 #0 buffers 512 400 16"), 1u);
    EXPECT_NE(out.find("TQ TAA 430587e6 #2 buffers 512 400 | b0@"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "TQ TAA 430587e6 #3"), 0u);
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_NE(first.find(fmt::format(" | b0@{:#x}[512] 64..99: 64=1088 65=1089", b0)), std::string::npos) << first;
    EXPECT_NE(first.find(fmt::format(" | b1@{:#x}[400] 96..119: 96=2144 97=2145 98=2146 99=2147", b1)),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("100="), std::string::npos) << "nothing past b1's end";
    EXPECT_EQ(first.back(), '7');
}

#elif TQ_TEST_MODE == 2

TEST_F(TQ_TEST_SUITE, EveryFifthResolveIsDumpedInFull) {
    const VAddr b0 = base + 0x1000;
    // b0 holds 4 floats, b1 is larger than 1 KiB and left out, b2 lies at address 0.
    const ResolveProgram program{ResolveHash, {{b0, 16}, {base + 0x2000, 2048}, {0, 16}}};
    std::string out = Output([&] {
        for (int i = 0; i < 11; ++i) {
            rasterizer->DumpTqResolve(program.info);
        }
    });
    EXPECT_EQ(out, "TQ TAA FULL 430587e6 #0 | b0: 1024 1025 1026 1027\n"
                   "TQ TAA FULL 430587e6 #5 | b0: 1024 1025 1026 1027\n"
                   "TQ TAA FULL 430587e6 #10 | b0: 1024 1025 1026 1027\n");
}

#elif TQ_TEST_MODE == 3

TEST_F(TQ_TEST_SUITE, TheStatisticsLineComesAfterExactly20000Dispatches) {
    const ResolveProgram resolve{ResolveHash, {{base, 512}, {base, 512}, {base, 512}}};
    const ResolveProgram plain{0x1234, {{base, 64}}};
    AmdGpu::ComputeProgram cs{};
    cs.dim_x = 8, cs.dim_y = 4, cs.dim_z = 1;
    std::string out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            const bool taa = i % 100 == 0;
            rasterizer->CountTqDispatch(taa ? resolve.info : plain.info, cs, taa);
        }
    });
    EXPECT_EQ(out, "TQ compute 00000000430587e6: 3 buffers, 0 images, 8x4x1 groups\n"
                   "TQ compute 0000000000001234: 1 buffers, 0 images, 8x4x1 groups\n");
    out = Output([&] { rasterizer->CountTqDispatch(plain.info, cs, false); });
    EXPECT_EQ(out, "Upscaler (Torquen): of 20000 dispatches 200 TAA resolves, 0 with the upscaler on, 200 with its "
                   "buffers\n");
    out = Output([&] {
        for (int i = 0; i < 19999; ++i) {
            rasterizer->CountTqDispatch(plain.info, cs, false);
        }
    });
    EXPECT_EQ(out, "") << "the counters start again";
}

#endif

} // namespace
