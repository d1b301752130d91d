// Image emitters run on lavapipe with the validation layer on, every module through spirv-val:
// samples of each view type against the same samples taken by GLSL, gathers and reads against
// the texels written, size queries against the images created, the small-float store clamp,
// level writes through one binding per level, and the cube helpers against a host reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "glsl.h"
#include "image_fixture.h"
#include "spirv_tools.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using SiritTest::VulkanRunner;
using Texture = VulkanRunner::Texture;

/// Deterministic RGBA8 texels, different per level and layer.
std::vector<u8> Texels(u32 count, u32 seed) {
    std::vector<u8> bytes(count * 4);
    u32 state = seed * 2654435761u + 12345u;
    for (u8& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<u8>(state >> 24);
    }
    return bytes;
}

/// Fills every level and layer of an RGBA8 image with Texels; `seed` picks the content, so two
/// images of the same shape and seed hold the same texels.
void Fill(VulkanRunner& vk, const Texture& t, u32 seed) {
    const auto& spec = t.spec;
    for (u32 level = 0; level < spec.levels; ++level) {
        const u32 w = std::max(spec.extent.width >> level, 1u);
        const u32 h = std::max(spec.extent.height >> level, 1u);
        const u32 d = std::max(spec.extent.depth >> level, 1u);
        ASSERT_TRUE(vk.Upload(t, level, 0, spec.layers, Texels(w * h * d * spec.layers, seed * 16 + level)));
    }
}

std::vector<float> Floats(const VulkanRunner::Buffer& buffer, u32 first, u32 count) {
    const float* f = buffer.As<float>() + first;
    return {f, f + count};
}

void ExpectNoValidationErrors(const VulkanRunner& vk) {
    for (const std::string& e : vk.ValidationErrors()) {
        ADD_FAILURE() << "validation: " << e;
    }
}

// ---- Samples against GLSL ----

/// One sample: the guest's view, the images behind it (ours, and the GLSL shader's own where a
/// 1D image is declared 2D for us), the IR sample and the GLSL expression taking the same sample.
struct SampleCase {
    const char* what;
    AmdGpu::Image sharp;
    bool is_array;
    VulkanRunner::ImageSpec ours;
    VkImageViewType our_view;
    VulkanRunner::ImageSpec theirs;
    VkImageViewType their_view;
    const char* glsl_texture;
    const char* glsl_sample;
    IR::Value (*sample)(IR::IREmitter& ir, const IR::Value& handle);
};

VulkanRunner::ImageSpec Spec(VkImageType type, u32 w, u32 h, u32 d, u32 layers, u32 levels) {
    VulkanRunner::ImageSpec spec;
    spec.type = type;
    spec.extent = {w, h, d};
    spec.layers = layers;
    spec.levels = levels;
    return spec;
}

const SampleCase SampleCases[] = {
    {"1D at x = 0.3 with constant offset 2, declared 2D",
     ImageSharp(ImageType::Color1D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 1), false,
     Spec(VK_IMAGE_TYPE_2D, 8, 1, 1, 1, 1), VK_IMAGE_VIEW_TYPE_2D, Spec(VK_IMAGE_TYPE_1D, 8, 1, 1, 1, 1),
     VK_IMAGE_VIEW_TYPE_1D, "texture1D", "textureLodOffset(sampler1D(t, s), 0.3, 0.0, 2)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         return ir.ImageSampleExplicitLod(h, ir.Imm32(0.3f), ir.Imm32(0.0f), ir.Imm32(2u), {});
     }},
    {"1D array with gradients widened to 2D",
     ImageSharp(ImageType::Color1DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 1, 6, 4), true,
     Spec(VK_IMAGE_TYPE_2D, 8, 1, 1, 6, 4), VK_IMAGE_VIEW_TYPE_2D_ARRAY, Spec(VK_IMAGE_TYPE_1D, 8, 1, 1, 6, 4),
     VK_IMAGE_VIEW_TYPE_1D_ARRAY, "texture1DArray", "textureGrad(sampler1DArray(t, s), vec2(0.6, 4.0), 0.3, 0.1)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         return ir.ImageGradient(h, ir.CompositeConstruct(ir.Imm32(0.6f), ir.Imm32(4.0f)), ir.Imm32(0.3f),
                                 ir.Imm32(0.1f), {}, {}, {});
     }},
    {"2D with gradients and constant offset (-1, 2)",
     ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 4), false,
     Spec(VK_IMAGE_TYPE_2D, 8, 8, 1, 1, 4), VK_IMAGE_VIEW_TYPE_2D, {}, VK_IMAGE_VIEW_TYPE_2D, "texture2D",
     "textureGradOffset(sampler2D(t, s), vec2(0.45, 0.3), vec2(0.2, 0.05), vec2(0.0, 0.3), ivec2(-1, 2))",
     [](IR::IREmitter& ir, const IR::Value& h) {
         const IR::Value offset = ir.CompositeConstruct(ir.Imm32(-1), ir.Imm32(2));
         return ir.ImageGradient(h, ir.CompositeConstruct(ir.Imm32(0.45f), ir.Imm32(0.3f)),
                                 ir.CompositeConstruct(ir.Imm32(0.2f), ir.Imm32(0.05f)),
                                 ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.3f)), offset, {}, {});
     }},
    {"3D at level 0.5 with constant offset (1, 0, -1)",
     ImageSharp(ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 4, 2), false,
     Spec(VK_IMAGE_TYPE_3D, 4, 4, 4, 1, 2), VK_IMAGE_VIEW_TYPE_3D, {}, VK_IMAGE_VIEW_TYPE_3D, "texture3D",
     "textureLodOffset(sampler3D(t, s), vec3(0.3, 0.6, 0.45), 0.5, ivec3(1, 0, -1))",
     [](IR::IREmitter& ir, const IR::Value& h) {
         const IR::Value offset = ir.CompositeConstruct(ir.Imm32(1), ir.Imm32(0), ir.Imm32(-1));
         return ir.ImageSampleExplicitLod(h, ir.CompositeConstruct(ir.Imm32(0.3f), ir.Imm32(0.6f), ir.Imm32(0.45f)),
                                          ir.Imm32(0.5f), offset, {});
     }},
    {"cube (1.25, 1.75, 13) is layer 11 at (0.25, 0.75)",
     ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 2), false,
     Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 12, 1), VK_IMAGE_VIEW_TYPE_2D_ARRAY, {}, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
     "texture2DArray", "textureLod(sampler2DArray(t, s), vec3(0.25, 0.75, 11.0), 0.0)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         return ir.ImageSampleExplicitLod(
             h, ir.CompositeConstruct(ir.Imm32(1.25f), ir.Imm32(1.75f), ir.Imm32(13.0f)), ir.Imm32(0.0f), {}, {});
     }},
};

TEST(EmitImageVulkan, SamplesOfEveryViewTypeAgreeWithGlsl) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const VkSampler sampler = vk.CreateSampler(SamplerInfo(VK_FILTER_LINEAR));
    for (const SampleCase& c : SampleCases) {
        SCOPED_TRACE(c.what);
        StageFixture s = ImageStage(vk);
        const u32 image = AddImageResource(s, c.sharp, c.is_array, false);
        const u32 samp = AddSamplerResource(s, LinearSampler());
        const Words ours = EmitProgram(s, [&](IR::IREmitter& ir) { StoreF32x4(ir, 0, c.sample(ir, Handle(image, samp))); });
        ASSERT_TRUE(SiritTest::Validates(ours)) << SiritTest::Disassemble(ours);

        const std::string glsl = std::string{"#version 450\nlayout(local_size_x = 1) in;\n"} +
                                 "layout(binding = 0) buffer Out { vec4 v[]; };\n" +
                                 "layout(binding = 1) uniform " + c.glsl_texture + " t;\n" +
                                 "layout(binding = 2) uniform sampler s;\n" + "void main() { v[1] = " +
                                 c.glsl_sample + "; }\n";
        const Words theirs = Glsl("comp", glsl);
        ASSERT_FALSE(theirs.empty());

        const Texture& our_image = vk.CreateImage(c.ours);
        Fill(vk, our_image, 7);
        const bool same_image = c.their_view == c.our_view;
        const Texture& their_image = same_image ? our_image : vk.CreateImage(c.theirs);
        if (!same_image) {
            Fill(vk, their_image, 7);
        }
        auto& out = vk.CreateBuffer(64);
        const auto run = [&](const Words& code, const Texture& t, VkImageViewType view_type) {
            const VkImageView view = vk.CreateView(t, view_type, 0, t.spec.levels, 0, t.spec.layers);
            const VulkanRunner::Binding bindings[] = {{0, &out}, VulkanRunner::Binding::Sampled(1, view),
                                                      VulkanRunner::Binding::Sampling(2, sampler)};
            return vk.RunCompute(code, bindings, 1);
        };
        ASSERT_TRUE(run(ours, our_image, c.our_view));
        ASSERT_TRUE(run(theirs, their_image, c.their_view));
        const auto got = Floats(out, 0, 4);
        const auto want = Floats(out, 4, 4);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-6f) << "component " << i;
        }
        EXPECT_GT(want[0] + want[1] + want[2] + want[3], 0.0f) << "the reference sampled texels";
    }
    ExpectNoValidationErrors(vk);
}

// ---- Gathers ----

TEST(EmitImageVulkan, GathersTakeEachComponentAndRunTimeOffsets) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    s.info.has_image_gather = true;
    const u32 image =
        AddImageResource(s, ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4),
                         false, false);
    const u32 samp = AddSamplerResource(s, LinearSampler());
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        // (0.5, 0.5) lies between texels 1 and 2 on both axes; the offset comes from the buffer.
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f));
        const IR::Value runtime_offset = ir.CompositeConstruct(LoadU32(ir, ir.Imm32(0u)), LoadU32(ir, ir.Imm32(1u)));
        for (u32 comp = 0; comp < 4; ++comp) {
            IR::TextureInstInfo info{};
            info.gather_comp.Assign(comp);
            StoreF32x4(ir, 4 + 4 * comp, ir.ImageGather(Handle(image, samp), coords, runtime_offset, info));
        }
        StoreF32x4(ir, 20, ir.ImageGather(Handle(image, samp), coords, ir.CompositeConstruct(ir.Imm32(0), ir.Imm32(-1)),
                                          {}));
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    EXPECT_EQ(SiritTest::Disassemble(code).find("ConstOffset") != std::string::npos, true);

    VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    const Texture& t = vk.CreateImage(spec);
    const std::vector<u8> texels = Texels(16, 3);
    ASSERT_TRUE(vk.Upload(t, 0, 0, 1, texels));
    auto& buffer = vk.CreateBuffer(256);
    buffer.As<u32>()[0] = 1; // offset (1, -1)
    buffer.As<u32>()[1] = static_cast<u32>(-1);
    const VkSampler sampler = vk.CreateSampler(SamplerInfo(VK_FILTER_LINEAR));
    const VulkanRunner::Binding bindings[] = {{0, &buffer},
                                              VulkanRunner::Binding::Sampled(1, vk.CreateView(t, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1)),
                                              VulkanRunner::Binding::Sampling(2, sampler)};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    // A gather at the corner of texels (i0, j0) to (i0 + 1, j0 + 1) returns (i0, j1), (i1, j1),
    // (i1, j0), (i0, j0) in that order.
    const auto texel = [&](int i, int j, u32 comp) { return texels[4 * (j * 4 + i) + comp] / 255.0f; };
    const auto expect_gather = [&](u32 at, int i0, int j0, u32 comp) {
        const auto got = Floats(buffer, at, 4);
        const float want[] = {texel(i0, j0 + 1, comp), texel(i0 + 1, j0 + 1, comp), texel(i0 + 1, j0, comp),
                              texel(i0, j0, comp)};
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_NEAR(got[k], want[k], 1e-6f) << "component " << comp << " texel " << k;
        }
    };
    for (u32 comp = 0; comp < 4; ++comp) {
        SCOPED_TRACE("run-time offset (1, -1), component " + std::to_string(comp));
        expect_gather(4 + 4 * comp, 2, 0, comp);
    }
    SCOPED_TRACE("constant offset (0, -1)");
    expect_gather(20, 1, 0, 0);
    ExpectNoValidationErrors(vk);
}

// ---- Size queries ----

TEST(EmitImageVulkan, DimensionQueriesFollowTheViewType) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    struct Query {
        const char* what;
        AmdGpu::Image sharp;
        bool is_array;
        bool storage;
        u32 lod;
        bool has_mips;
        VulkanRunner::ImageSpec spec;
        VkImageViewType view;
        std::array<u32, 4> want;
    };
    VulkanRunner::ImageSpec msaa = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    msaa.samples = VK_SAMPLE_COUNT_4_BIT;
    const Query queries[] = {
        {"1D array of 6 layers", ImageSharp(ImageType::Color1DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 1, 6),
         true, false, 0, true, Spec(VK_IMAGE_TYPE_2D, 8, 1, 1, 6, 1), VK_IMAGE_VIEW_TYPE_2D_ARRAY, {8, 6, 0, 1}},
        {"1D", ImageSharp(ImageType::Color1D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 1, 1, 2), false, false, 1,
         true, Spec(VK_IMAGE_TYPE_2D, 16, 1, 1, 1, 2), VK_IMAGE_VIEW_TYPE_2D, {8, 0, 0, 2}},
        {"2D at level 1", ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 8, 1, 3), false,
         false, 1, true, Spec(VK_IMAGE_TYPE_2D, 16, 8, 1, 1, 3), VK_IMAGE_VIEW_TYPE_2D, {8, 4, 0, 3}},
        {"3D", ImageSharp(ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 4, 2), false, false, 0, true,
         Spec(VK_IMAGE_TYPE_3D, 8, 4, 2, 1, 1), VK_IMAGE_VIEW_TYPE_3D, {8, 4, 2, 1}},
        {"cube without the level count", ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 2),
         false, false, 0, false, Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 12, 1), VK_IMAGE_VIEW_TYPE_2D_ARRAY, {4, 4, 12, 0}},
        {"multisampled", ImageSharp(ImageType::Color2DMsaa, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 1, 3), false,
         false, 0, false, msaa, VK_IMAGE_VIEW_TYPE_2D, {4, 4, 0, 0}},
        {"storage 2D", ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 2), false, true, 0,
         false, Spec(VK_IMAGE_TYPE_2D, 8, 2, 1, 1, 1), VK_IMAGE_VIEW_TYPE_2D, {8, 2, 0, 0}},
    };
    for (const Query& q : queries) {
        AddImageResource(s, q.sharp, q.is_array, q.storage);
    }
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        for (u32 i = 0; i < std::size(queries); ++i) {
            StoreU32x4(ir, 4 * i, ir.ImageQueryDimension(Handle(i), ir.Imm32(queries[i].lod),
                                                         IR::U1{IR::Value{queries[i].has_mips}}, {}));
        }
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    auto& buffer = vk.CreateBuffer(256);
    std::vector<VulkanRunner::Binding> bindings{{0, &buffer}};
    for (u32 i = 0; i < std::size(queries); ++i) {
        const Texture& t = vk.CreateImage(queries[i].spec);
        const VkImageView view = vk.CreateView(t, queries[i].view, 0, t.spec.levels, 0, t.spec.layers);
        bindings.push_back(queries[i].storage ? VulkanRunner::Binding::Storage(1 + i, view)
                                              : VulkanRunner::Binding::Sampled(1 + i, view));
    }
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    for (u32 i = 0; i < std::size(queries); ++i) {
        const u32* got = buffer.As<u32>() + 4 * i;
        EXPECT_EQ((std::array<u32, 4>{got[0], got[1], got[2], got[3]}), queries[i].want) << queries[i].what;
    }
    ExpectNoValidationErrors(vk);
}

// ---- Reads ----

TEST(EmitImageVulkan, FetchesWrapTheSampleIndexAndDropItOnSingleSampledImages) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    VulkanRunner::ImageSpec msaa_spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    msaa_spec.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    msaa_spec.samples = VK_SAMPLE_COUNT_4_BIT;
    const Texture& msaa = vk.CreateImage(msaa_spec);
    const VkImageView msaa_view = vk.CreateView(msaa, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1);
    // Every sample holds (x, y, sample, 1), written by the driver's own shader.
    const Words fill = Glsl("comp", R"(#version 450
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 1, rgba32f) uniform writeonly image2DMS img;
void main() {
    for (int s = 0; s < 4; ++s) {
        imageStore(img, ivec2(gl_LocalInvocationID.xy), s, vec4(gl_LocalInvocationID.xy, s, 1.0));
    }
}
)");
    ASSERT_FALSE(fill.empty());
    const VulkanRunner::Binding fill_bindings[] = {VulkanRunner::Binding::Storage(1, msaa_view)};
    ASSERT_TRUE(vk.RunCompute(fill, fill_bindings, 1));

    VulkanRunner::ImageSpec plain_spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    plain_spec.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    const Texture& plain = vk.CreateImage(plain_spec);
    std::vector<float> plain_texels(64);
    for (u32 i = 0; i < 64; ++i) {
        plain_texels[i] = static_cast<float>(i) * 0.5f;
    }
    ASSERT_TRUE(vk.Upload(plain, 0, 0, 1, AsBytes(plain_texels)));

    StageFixture s = ImageStage(vk);
    const u32 ms_image = AddImageResource(
        s, ImageSharp(ImageType::Color2DMsaa, DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4, 1, 3), false,
        false);
    const u32 plain_image = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4), false, false);
    testing::internal::CaptureStderr();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(2u), ir.Imm32(3u));
        StoreF32x4(ir, 0, ir.ImageRead(Handle(ms_image), coords, {}, ir.Imm32(5u), {}));
        StoreF32x4(ir, 4, ir.ImageRead(Handle(plain_image), coords, ir.Imm32(0u), ir.Imm32(3u), {}));
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("image is not MS but ms operand is provided"), std::string::npos) << log;
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

    auto& buffer = vk.CreateBuffer(64);
    const VulkanRunner::Binding bindings[] = {
        {0, &buffer}, VulkanRunner::Binding::Sampled(1, msaa_view),
        VulkanRunner::Binding::Sampled(2, vk.CreateView(plain, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1))};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    EXPECT_EQ(Floats(buffer, 0, 4), (std::vector<float>{2.0f, 3.0f, 1.0f, 1.0f})) << "sample 5 of 4 is sample 1";
    const u32 texel = 3 * 4 + 2;
    EXPECT_EQ(Floats(buffer, 4, 4), std::vector<float>(plain_texels.begin() + 4 * texel,
                                                        plain_texels.begin() + 4 * texel + 4));
    ExpectNoValidationErrors(vk);
}

TEST(EmitImageDeathTest, StorageReadWithALevelNeedsLevelAccess) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile.supports_image_load_store_lod = false;
    AddImageResource(s, ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 1, 2),
                     false, true);
    EXPECT_DEATH(EmitProgram(s,
                             [&](IR::IREmitter& ir) {
                                 StoreF32x4(ir, 0,
                                            ir.ImageRead(Handle(0), ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u)),
                                                         ir.Imm32(1u), {}, {}));
                             }),
                 "Unreachable code!\nUnsupported ImageRead with Lod");
}

// ---- Writes ----

TEST(EmitImageVulkan, SmallFloatStoresClampAndOtherFormatsDoNot) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    const u32 small = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format11_11_10, NumberFormat::Float, 1, 1), false, true);
    const u32 wide = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 1, 1), false, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::Value color =
            ir.CompositeConstruct(ir.Imm32(-1.0f), ir.Imm32(70000.0f), ir.Imm32(nan), ir.Imm32(0.5f));
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
        ir.ImageWrite(Handle(small), coords, {}, {}, color, {});
        ir.ImageWrite(Handle(wide), coords, {}, {}, color, {});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    // Host images of four f32 show exactly what the shader stored.
    VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, 1, 1, 1, 1, 1);
    spec.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    const Texture& a = vk.CreateImage(spec);
    const Texture& b = vk.CreateImage(spec);
    auto& buffer = vk.CreateBuffer(64);
    const VulkanRunner::Binding bindings[] = {
        {0, &buffer}, VulkanRunner::Binding::Storage(1, vk.CreateView(a, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1)),
        VulkanRunner::Binding::Storage(2, vk.CreateView(b, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1))};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    std::vector<u8> bytes;
    ASSERT_TRUE(vk.Download(a, 0, 0, 1, bytes));
    float got[4];
    std::memcpy(got, bytes.data(), sizeof(got));
    EXPECT_EQ((std::vector<float>{got[0], got[1], got[2], got[3]}), (std::vector<float>{0.0f, 65024.0f, 0.0f, 0.5f}));
    ASSERT_TRUE(vk.Download(b, 0, 0, 1, bytes));
    std::memcpy(got, bytes.data(), sizeof(got));
    EXPECT_EQ(got[0], -1.0f);
    EXPECT_EQ(got[1], 70000.0f);
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], 0.5f);
    ExpectNoValidationErrors(vk);
}

TEST(EmitImageVulkan, LevelWritesFallBackToOneBindingPerLevel) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    ASSERT_FALSE(s.profile.supports_image_load_store_lod) << "lavapipe has no level access to storage images";
    const u32 image = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 8, 8, 1, 3), false, true,
        MipStorageFallbackMode::DynamicIndex);
    testing::internal::CaptureStderr();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::Value color = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f));
        ir.ImageWrite(Handle(image), ir.CompositeConstruct(ir.Imm32(1u), ir.Imm32(0u)), LoadU32(ir, ir.Imm32(0u)), {},
                      color, {});
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Fallback for ImageWrite with LOD"), std::string::npos) << log;
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

    VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, 8, 8, 1, 1, 3);
    spec.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    const Texture& t = vk.CreateImage(spec);
    auto& buffer = vk.CreateBuffer(64);
    buffer.As<u32>()[0] = 2;
    std::vector<VulkanRunner::Binding> bindings{{0, &buffer}};
    for (u32 level = 0; level < 3; ++level) {
        bindings.push_back(VulkanRunner::Binding::Storage(1, vk.CreateView(t, VK_IMAGE_VIEW_TYPE_2D, level, 1, 0, 1), level));
    }
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    for (u32 level = 0; level < 3; ++level) {
        std::vector<u8> bytes;
        ASSERT_TRUE(vk.Download(t, level, 0, 1, bytes));
        const u32 width = 8 >> level;
        for (u32 i = 0; i < width * width; ++i) {
            float texel[4];
            std::memcpy(texel, bytes.data() + 16 * i, 16);
            const bool written = level == 2 && i == 1;
            EXPECT_EQ(texel[0], written ? 1.0f : 0.0f) << "level " << level << " texel " << i;
            EXPECT_EQ(texel[3], written ? 4.0f : 0.0f) << "level " << level << " texel " << i;
        }
    }
    ExpectNoValidationErrors(vk);
}

// ---- Cube helpers ----

/// The GCN cube instructions as the hardware documents them: the major axis is z when |z| is
/// the largest, else y when |y| >= |x|, else x; s and t are the face's coordinates scaled by
/// the major axis, and the major axis value is twice the signed major component.
struct HostCube {
    float id, s, t, ma;
};

HostCube HostCubeOf(float x, float y, float z) {
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    if (az >= ax && az >= ay) {
        return {z < 0 ? 5.0f : 4.0f, z < 0 ? -x : x, -y, 2.0f * z};
    }
    if (ay >= ax) {
        return {y < 0 ? 3.0f : 2.0f, x, y < 0 ? -z : z, 2.0f * y};
    }
    return {x < 0 ? 1.0f : 0.0f, x < 0 ? z : -z, -y, 2.0f * x};
}

/// Directions near the centre of every face, near each of its edges and on exact ties.
std::vector<std::array<float, 3>> CubeDirections() {
    std::vector<std::array<float, 3>> out;
    for (int axis = 0; axis < 3; ++axis) {
        for (float sign : {1.0f, -1.0f}) {
            for (const auto& [a, b] : {std::pair{0.1f, -0.2f}, {0.999f, 0.3f}, {-0.999f, -0.5f}, {0.4f, 0.999f},
                                       {-0.2f, -0.9999f}, {1.0f, 0.0f}, {1.0f, -1.0f}}) {
                std::array<float, 3> d{};
                d[axis] = sign * 1.5f;
                d[(axis + 1) % 3] = a * 1.5f;
                d[(axis + 2) % 3] = b * 1.5f;
                out.push_back(d);
            }
        }
    }
    return out;
}

TEST(EmitImageVulkan, CubeHelpersMatchTheHostReference) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const auto dirs = CubeDirections();
    StageFixture s = ImageStage(vk, static_cast<u32>(dirs.size()));
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::U32 base = ir.IMul(ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0), ir.Imm32(4u));
        const IR::F32 x = LoadF32(ir, base);
        const IR::F32 y = LoadF32(ir, ir.IAdd(base, ir.Imm32(1u)));
        const IR::F32 z = LoadF32(ir, ir.IAdd(base, ir.Imm32(2u)));
        const IR::Value out = ir.CompositeConstruct(ir.CubeFaceIndex(x, y, z), ir.CubeFaceCoordS(x, y, z),
                                                    ir.CubeFaceCoordT(x, y, z), ir.CubeFaceMajorAxis(x, y, z));
        ir.StoreBufferF32(4, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(1024u)), out, {});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    auto& buffer = vk.CreateBuffer(8192);
    for (size_t i = 0; i < dirs.size(); ++i) {
        std::memcpy(buffer.As<float>() + 4 * i, dirs[i].data(), 12);
    }
    const VulkanRunner::Binding bindings[] = {{0, &buffer}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    for (size_t i = 0; i < dirs.size(); ++i) {
        const auto [x, y, z] = dirs[i];
        const HostCube want = HostCubeOf(x, y, z);
        const auto got = Floats(buffer, 1024 + 4 * static_cast<u32>(i), 4);
        EXPECT_EQ(got, (std::vector<float>{want.id, want.s, want.t, want.ma}))
            << "direction " << x << ", " << y << ", " << z;
    }
    ExpectNoValidationErrors(vk);

    // Devices with AMD's cube instruction get it for the face index.
    s.profile.supports_native_cube_calc = true;
    const Words native = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::F32 x = LoadF32(ir, ir.Imm32(0u));
        ir.StoreBufferF32(1, ir.Imm32(0u), ir.Imm32(1u), ir.CubeFaceIndex(x, x, x), {});
    });
    ASSERT_TRUE(SiritTest::Validates(native)) << SiritTest::Disassemble(native);
    const std::string text = SiritTest::Disassemble(native);
    EXPECT_NE(text.find("CubeFaceIndexAMD"), std::string::npos) << text;
    EXPECT_NE(text.find("SPV_AMD_gcn_shader"), std::string::npos);
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
