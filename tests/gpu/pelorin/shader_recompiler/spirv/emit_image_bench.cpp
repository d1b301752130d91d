// Cost of seamless cube sampling on lavapipe: full-screen draws sampling a cube through the
// seam-handling path, through the plain face-sampler path and through the driver's own cube view.
// Each draw shades every pixel several times; its fixed cost (pipeline, target, read-back) is
// measured with a shader that samples nothing and taken off. The seamless path should cost about
// 1 + 6 x (fraction of pixels near an edge) times the plain path, which the benchmark estimates
// from the same directions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "bench_main.h"
#include "glsl.h"
#include "image_fixture.h"
#include "bench_needs.h"

namespace emit_image_bench {

using namespace Shader;
using namespace Shader::Backend::SPIRV;
using namespace Shader::Backend::SPIRV::Test;
using SiritTest::VulkanRunner;
using Clock = std::chrono::steady_clock;

namespace {

/// Every three vertices make one triangle covering the whole target.
const char* const OverdrawVs = R"(#version 450
void main() {
    int v = gl_VertexIndex % 3;
    gl_Position = vec4((v & 1) * 4.0 - 1.0, (v & 2) * 2.0 - 1.0, 0.5, 1.0);
}
)";

constexpr u32 Target = 512;
constexpr u32 CubeSize = 64;
constexpr u32 Levels = 7;
constexpr int Rounds = 5;
/// Full-screen triangles per draw: enough sampling that it outweighs the draw's fixed cost.
constexpr u32 Overdraw = 24;
constexpr float Spread = 1.3f;

/// Our fragment shader: the direction (1, y, z) of the pixel, sampled at an implicit level
/// with the cube's samplers (`seamless`: a Face and Edge pair; otherwise one plain sampler).
std::vector<u32> OurShader(const VulkanRunner& vk, bool seamless) {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.profile = ProfileOf(vk);
    s.info.loads.Set(IR::Attribute::FragCoord, 0);
    s.info.loads.Set(IR::Attribute::FragCoord, 1);
    for (u32 comp = 0; comp < 4; ++comp) {
        s.info.stores.Set(IR::Attribute::RenderTarget0, comp);
    }
    AddImageResource(s,
                     ImageSharp(AmdGpu::ImageType::Cube, AmdGpu::DataFormat::Format8_8_8_8,
                                AmdGpu::NumberFormat::Unorm, CubeSize, CubeSize, 1, Levels),
                     false, false);
    if (seamless) {
        AddCubeSamplers(s, LinearSampler());
    } else {
        AddSamplerResource(s, LinearSampler());
    }
    return EmitProgram(s, [&](IR::IREmitter& ir) {
        const auto axis = [&](u32 comp) {
            const IR::F32 c = ir.FPMul(ir.GetAttribute(IR::Attribute::FragCoord, comp), ir.Imm32(2.0f / Target));
            return ir.FPMul(ir.FPAdd(c, ir.Imm32(-1.0f)), ir.Imm32(Spread));
        };
        const IR::F32 x = ir.Imm32(1.0f);
        const IR::F32 z = axis(0);
        const IR::F32 y = axis(1);
        const IR::F32 ma = ir.FPAbs(ir.CubeFaceMajorAxis(x, y, z));
        const IR::Value coords = ir.CompositeConstruct(ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordS(x, y, z), ma), ir.Imm32(1.5f)),
                                                       ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordT(x, y, z), ma), ir.Imm32(1.5f)),
                                                       ir.CubeFaceIndex(x, y, z));
        const IR::Value texel = ir.ImageSampleImplicitLod(Handle(0, 0), coords, {}, {}, {});
        for (u32 comp = 0; comp < 4; ++comp) {
            ir.SetAttribute(IR::Attribute::RenderTarget0, IR::F32{ir.CompositeExtract(texel, comp)}, comp);
        }
    });
}

/// Fraction of pixels whose face coordinates lie within the edge reach of the seam path: one
/// texel of the level above the sampled one plus the pixel's footprint.
double NearEdgeFraction() {
    const double step = 2.0 * Spread / Target;
    u32 near = 0;
    for (u32 py = 0; py < Target; ++py) {
        for (u32 px = 0; px < Target; ++px) {
            const double z = ((px + 0.5) * 2.0 / Target - 1.0) * Spread;
            const double y = ((py + 0.5) * 2.0 / Target - 1.0) * Spread;
            const double major = std::max({1.0, std::fabs(y), std::fabs(z)});
            const double a = 1.0 / major, b = std::fabs(y) / major, c = std::fabs(z) / major;
            const double minor1 = major == 1.0 ? b : a;
            const double minor2 = major == std::fabs(z) ? b : c;
            const double footprint = step / major;
            const double level = std::max(std::floor(std::log2(std::max(footprint * 0.5 * CubeSize, 1e-6)) + 0.5), 0.0);
            const double reach = 1.0 / (CubeSize / std::exp2(level + 1.0)) + footprint * 0.5;
            near += (1.0 - minor1 < reach || 1.0 - minor2 < reach) ? 1 : 0;
        }
    }
    return static_cast<double>(near) / (Target * Target);
}

double BestDrawSeconds(VulkanRunner& vk, const VulkanRunner::Stages& stages,
                       std::span<const VulkanRunner::Binding> bindings) {
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        VulkanRunner::Image out;
        const auto start = Clock::now();
        if (!vk.Draw(stages, 3 * Overdraw, 0, VK_FORMAT_R32G32B32A32_SFLOAT, Target, false, out, {}, bindings)) {
            std::fprintf(stderr, "draw failed\n");
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(shader_spirv_image_bench) {
    KqBench::NeedVulkan();
    VulkanRunner vk;
    if (!vk.Ready()) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    VulkanRunner::ImageSpec spec;
    spec.extent = {CubeSize, CubeSize, 1};
    spec.levels = Levels;
    spec.layers = 6;
    spec.cube_compatible = true;
    const auto& image = vk.CreateImage(spec);
    for (u32 level = 0; level < Levels; ++level) {
        const u32 w = CubeSize >> level;
        std::vector<u8> texels(w * w * 6 * 4);
        for (size_t i = 0; i < texels.size(); ++i) {
            texels[i] = static_cast<u8>(i * 37 + level * 11);
        }
        if (!vk.Upload(image, level, 0, 6, texels)) {
            return 1;
        }
    }
    const VkImageView layers = vk.CreateView(image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, Levels, 0, 6);
    const VkImageView cube = vk.CreateView(image, VK_IMAGE_VIEW_TYPE_CUBE, 0, Levels, 0, 6);
    VkSamplerCreateInfo info = SamplerInfo(VK_FILTER_LINEAR);
    const VkSampler face = vk.CreateSampler(info);
    info.addressModeU = info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    const VkSampler edge = vk.CreateSampler(info);

    VulkanRunner::Stages stages;
    stages.vertex = Glsl("vert", OverdrawVs);
    const VulkanRunner::Binding our_bindings[] = {VulkanRunner::Binding::Sampled(0, layers),
                                                  VulkanRunner::Binding::Sampling(1, face),
                                                  VulkanRunner::Binding::Sampling(2, edge)};
    const VulkanRunner::Binding native_bindings[] = {VulkanRunner::Binding::Sampled(0, cube),
                                                     VulkanRunner::Binding::Sampling(1, face)};

    stages.fragment = Glsl("frag", "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(0.5); }\n");
    const double fixed = BestDrawSeconds(vk, stages, {});
    stages.fragment = OurShader(vk, true);
    const double seamless = BestDrawSeconds(vk, stages, our_bindings) - fixed;
    stages.fragment = OurShader(vk, false);
    const double plain = BestDrawSeconds(vk, stages, std::span(our_bindings, 2)) - fixed;
    stages.fragment = Glsl("frag", "#version 450\nlayout(binding = 0) uniform textureCube t;\n"
                                   "layout(binding = 1) uniform sampler s;\nlayout(location = 0) out vec4 o;\n"
                                   "void main() {\n    vec2 c = (gl_FragCoord.xy * (2.0 / 512.0) - 1.0) * 1.3;\n"
                                   "    o = texture(samplerCube(t, s), vec3(1.0, c.y, c.x));\n}\n");
    const double native = BestDrawSeconds(vk, stages, native_bindings) - fixed;
    const double fraction = NearEdgeFraction();
    std::printf("Seamless cube sampling, %u x %ux%u pixels: %.2f ms; plain face sampler %.2f ms (ratio %.2f, "
                "expected about %.2f with %.1f%% of pixels near an edge); native cube view %.2f ms (ratio %.2f); "
                "per-draw fixed cost %.2f ms\n",
                Overdraw, Target, Target, seamless * 1e3, plain * 1e3, seamless / plain, 1.0 + 6.0 * fraction,
                fraction * 100.0, native * 1e3, seamless / native, fixed * 1e3);
    return 0;
}

} // namespace emit_image_bench
