// GCN image programs (data/programs.s) recompiled and run on lavapipe through the conformance
// harness: storage writes apply the inverse of the T#'s component swizzle in the shader, and
// samples with unnormalised coordinates (the S#'s force_unnormalized) read the texel under them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kq_test_paths.h"
#include "gcn_harness.h"

namespace Shader::Conformance {
namespace image_conformance_test {

const std::string DataDir = KQ_SOURCE_DIR "/tests/gpu/pelorin/shader_recompiler/conformance/data";
constexpr u32 Width = 64;
constexpr u64 InImage = 0x100000;
constexpr u64 OutImage = 0x200000;
constexpr u64 OutBuffer = 0x300000;
constexpr int Rgba8Unorm = 37; // VK_FORMAT_R8G8B8A8_UNORM

std::vector<u32> Program(const std::string& name) {
    return ReadProgram(DataDir + "/programs.txt", name);
}


/// A 64 x 1 RGBA8 unorm T# at `address` with the selectors (x, y, z, w).
std::array<u32, 8> Tsharp(u64 address, std::array<u32, 4> sel = {4, 5, 6, 7}) {
    AmdGpu::Image t{};
    t.base_address = address >> 8;
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Unorm);
    t.width = Width - 1;
    t.height = 0;
    t.dst_sel_x = sel[0];
    t.dst_sel_y = sel[1];
    t.dst_sel_z = sel[2];
    t.dst_sel_w = sel[3];
    t.type = AmdGpu::ImageType::Color2D;
    std::array<u32, 8> dw;
    std::memcpy(dw.data(), &t, sizeof(dw));
    return dw;
}

std::vector<u8> Texels(u32 seed) {
    std::mt19937 rng{seed};
    std::vector<u8> texels(Width * 4);
    for (u8& byte : texels) {
        byte = static_cast<u8>(rng());
    }
    return texels;
}

TEST(ImageConformance, StorageWritesApplyTheInverseSwizzle) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    ComputeJob job;
    job.name = "image_load_store";
    job.program.code = Program(job.name);
    const auto in = Tsharp(InImage);
    const auto out = Tsharp(OutImage, {6, 5, 4, 7}); // B, G, R, A
    std::copy(in.begin(), in.end(), job.program.user_data.begin());
    std::copy(out.begin(), out.end(), job.program.user_data.begin() + 8);
    const std::vector<u8> texels = Texels(7);
    job.images.push_back({InImage, Rgba8Unorm, Width, 1, texels});
    job.images.push_back({OutImage, Rgba8Unorm, Width, 1, std::vector<u8>(Width * 4, 0)});
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    ASSERT_EQ(compiled.info->images.size(), 2u);
    EXPECT_FALSE(compiled.info->images[0].is_written);
    EXPECT_TRUE(compiled.info->images[1].is_written);
    // What the guest stores as (r, g, b, a) reads back through its B, G, R, A view as itself: the
    // memory holds (b, g, r, a).
    const std::vector<u8>& written = job.images[1].texels;
    for (u32 x = 0; x < Width; ++x) {
        const u8* src = texels.data() + 4 * x;
        const u8* dst = written.data() + 4 * x;
        EXPECT_EQ(dst[0], src[2]) << "texel " << x;
        EXPECT_EQ(dst[1], src[1]) << "texel " << x;
        EXPECT_EQ(dst[2], src[0]) << "texel " << x;
        EXPECT_EQ(dst[3], src[3]) << "texel " << x;
    }
}

TEST(ImageConformance, UnnormalisedSamplesReadTheTexelUnderTheirCoordinates) {
    Harness harness;
    ASSERT_TRUE(harness.Ready());
    ComputeJob job;
    job.name = "image_sample_texel_centres";
    job.program.code = Program(job.name);
    const auto t = Tsharp(InImage);
    std::copy(t.begin(), t.end(), job.program.user_data.begin());
    AmdGpu::Sampler s{};
    s.force_unnormalized = 1;
    s.clamp_x = AmdGpu::ClampMode::ClampLastTexel;
    s.clamp_y = AmdGpu::ClampMode::ClampLastTexel;
    std::memcpy(job.program.user_data.data() + 8, &s, 16);
    AmdGpu::Buffer v{};
    v.base_address = OutBuffer;
    v.stride = 16;
    v.num_records = Width;
    std::memcpy(job.program.user_data.data() + 12, &v, 16);
    const std::vector<u8> texels = Texels(11);
    job.images.push_back({InImage, Rgba8Unorm, Width, 1, texels});
    job.buffers.push_back({OutBuffer, std::vector<u8>(Width * 16, 0xEE)});
    Compiled compiled;
    ASSERT_TRUE(harness.Run(job, &compiled));
    ASSERT_EQ(compiled.info->samplers.size(), 1u);
    const float* colors = job.buffers[0].As<float>();
    for (u32 x = 0; x < Width; ++x) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(colors[4 * x + c], texels[4 * x + c] / 255.0f, 1e-6f) << "texel " << x << " component " << c;
        }
    }
}

} // namespace image_conformance_test
} // namespace Shader::Conformance
