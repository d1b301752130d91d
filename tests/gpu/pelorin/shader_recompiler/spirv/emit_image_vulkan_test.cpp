// Image emitters run on lavapipe with the validation layer on, every module through spirv-val:
// samples of each view type against the same samples taken by GLSL, gathers and reads against
// the texels written, size queries against the images created, the small-float store clamp,
// level writes through one binding per level, and the cube helpers against a host reference.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "glsl.h"
#include "shader_recompiler/cube_filter.h"
#include "image_fixture.h"
#include "spirv_tools.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_image_vulkan_test {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using SiritTest::VulkanRunner;
using Texture = VulkanRunner::Texture;

/// Deterministic RGBA8 texels, different per level and layer.
std::vector<u8> Texels(u32 count, u32 seed) {
    // Four bytes per texel. The bytes run on without a break across rows, slices and layers, which
    // is why the layers of one upload differ although they share a seed.
    std::vector<u8> bytes(count * 4);
    // Unsigned arithmetic wraps modulo 2^32, so any seed is accepted, and the added constant keeps
    // seed 0 from starting at state 0. The state depends on nothing but the seed, which lets two
    // images be filled alike by repeating the call.
    u32 state = seed * 2654435761u + 12345u;
    for (u8& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly:
        // with an odd multiplier and an odd increment the lowest bit merely alternates.
        b = static_cast<u8>(state >> 24);
    }
    return bytes;
}

/// Fills every level and layer of an RGBA8 image with Texels; `seed` picks the content, so two
/// images of the same shape and seed hold the same texels.
void Fill(VulkanRunner& vk, const Texture& t, u32 seed) {
    // Uploads one level at a time, with its layers in a single call. A failed ASSERT leaves only
    // this function, so the calling test records the failure but still goes on to its own steps.
    const auto& spec = t.spec;
    for (u32 level = 0; level < spec.levels; ++level) {
        // A dimension stops shrinking at 1. For an 8 x 1 image, level 1 is 4 x 1, and without the
        // clamp 1 >> 1 would make the height, and so the texel count, zero.
        const u32 w = std::max(spec.extent.width >> level, 1u);
        const u32 h = std::max(spec.extent.height >> level, 1u);
        const u32 d = std::max(spec.extent.depth >> level, 1u);
        // Multiplying the seed by 16 leaves room for 16 levels before two seeds share content:
        // seed 7 uses 112 for level 0 and 114 for level 2. The count covers the slices of a 3D
        // image as well as the layers of an array.
        ASSERT_TRUE(vk.Upload(t, level, 0, spec.layers, Texels(w * h * d * spec.layers, seed * 16 + level)));
    }
}

// Copies `count` floats starting at float index `first`, not at a byte or vec4 index; v[1] of a
// shader is therefore first = 4. The range is not checked against the buffer's size, so callers
// have to stay inside it.
std::vector<float> Floats(const VulkanRunner::Buffer& buffer, u32 first, u32 count) {
    const float* f = buffer.As<float>() + first;
    return {f, f + count};
}

// ---- Samples against GLSL ----

/// One sample: the guest's view, the images behind it (ours, and the GLSL shader's own where a
/// 1D image is declared 2D for us), the IR sample and the GLSL expression taking the same sample.
struct SampleCase {
    // Shown through SCOPED_TRACE when a check fails.
    const char* what;
    // What the emitter is told about the image. It has to describe the same shape as `ours`, which
    // is what really gets bound.
    AmdGpu::Image sharp;
    bool is_array;
    VulkanRunner::ImageSpec ours;
    VkImageViewType our_view;
    // Left empty in the cases where `their_view` equals `our_view`, because the test then binds
    // our image to the GLSL shader as well and never reads this field.
    VulkanRunner::ImageSpec theirs;
    // Also decides whether the image is shared: a case with equal view types but a different
    // `theirs` would have that spec ignored.
    VkImageViewType their_view;
    const char* glsl_texture;
    // Pasted into the shader as the right side of an assignment to a vec4, with the texture named
    // t and the sampler named s.
    const char* glsl_sample;
    // A plain function pointer, so the table's lambdas cannot capture anything; the sample has to
    // be built from the emitter and the handle alone.
    IR::Value (*sample)(IR::IREmitter& ir, const IR::Value& handle);
};

// Sets the shape and leaves the other fields at their defaults. Callers that need another format,
// several samples per texel or cube compatibility change the returned spec before they create the
// image.
VulkanRunner::ImageSpec Spec(VkImageType type, u32 w, u32 h, u32 d, u32 layers, u32 levels) {
    VulkanRunner::ImageSpec spec;
    spec.type = type;
    spec.extent = {w, h, d};
    spec.layers = layers;
    spec.levels = levels;
    return spec;
}

// These samples run in compute shaders, which have no implicit derivatives here, so each case
// names a level or gives gradients. The coordinates are constants, and each expression in GLSL
// must repeat those of its IR lambda exactly.
const SampleCase SampleCases[] = {
    {"1D at x = 0.3 with constant offset 2, declared 2D",
     ImageSharp(ImageType::Color1D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 1), false,
     Spec(VK_IMAGE_TYPE_2D, 8, 1, 1, 1, 1), VK_IMAGE_VIEW_TYPE_2D, Spec(VK_IMAGE_TYPE_1D, 8, 1, 1, 1, 1),
     VK_IMAGE_VIEW_TYPE_1D, "texture1D", "textureLodOffset(sampler1D(t, s), 0.3, 0.0, 2)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         // On 8 texels x = 0.3 is texel position 0.3 x 8 - 0.5 = 1.9, and the offset moves it to
         // 3.9. The result blends texels 3 and 4, with weights 0.1 and 0.9, so a lost offset shows
         // up as other texels.
         return ir.ImageSampleExplicitLod(h, ir.Imm32(0.3f), ir.Imm32(0.0f), ir.Imm32(2u), {});
     }},
    {"1D array with gradients widened to 2D",
     ImageSharp(ImageType::Color1DArray, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 1, 6, 4), true,
     Spec(VK_IMAGE_TYPE_2D, 8, 1, 1, 6, 4), VK_IMAGE_VIEW_TYPE_2D_ARRAY, Spec(VK_IMAGE_TYPE_1D, 8, 1, 1, 6, 4),
     VK_IMAGE_VIEW_TYPE_1D_ARRAY, "texture1DArray", "textureGrad(sampler1DArray(t, s), vec2(0.6, 4.0), 0.3, 0.1)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         // Coordinate 4.0 is the layer and has no gradient. Our image is a 2D array, whose
         // gradients must have two components, while the IR gives one scalar each. The larger one
         // spans 0.3 x 8 = 2.4 texels, a level of about log2(2.4) = 1.26.
         return ir.ImageGradient(h, ir.CompositeConstruct(ir.Imm32(0.6f), ir.Imm32(4.0f)), ir.Imm32(0.3f),
                                 ir.Imm32(0.1f), {}, {}, {});
     }},
    {"2D with gradients and constant offset (-1, 2)",
     ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 4), false,
     Spec(VK_IMAGE_TYPE_2D, 8, 8, 1, 1, 4), VK_IMAGE_VIEW_TYPE_2D, {}, VK_IMAGE_VIEW_TYPE_2D, "texture2D",
     "textureGradOffset(sampler2D(t, s), vec2(0.45, 0.3), vec2(0.2, 0.05), vec2(0.0, 0.3), ivec2(-1, 2))",
     [](IR::IREmitter& ir, const IR::Value& h) {
         // Signed immediates, as the first component is negative. Being constants, they can become
         // the constant offset operand, the form SPIR-V image samples accept in Vulkan.
         const IR::Value offset = ir.CompositeConstruct(ir.Imm32(-1), ir.Imm32(2));
         // In texels the x gradient is (1.6, 0.4), about 1.65 long, and the y gradient is (0,
         // 2.4). The longer one sets the level, log2(2.4) or about 1.26, well inside the four
         // levels. Swapped components would change the footprint.
         return ir.ImageGradient(h, ir.CompositeConstruct(ir.Imm32(0.45f), ir.Imm32(0.3f)),
                                 ir.CompositeConstruct(ir.Imm32(0.2f), ir.Imm32(0.05f)),
                                 ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.3f)), offset, {}, {});
     }},
    {"3D at level 0.5 with constant offset (1, 0, -1)",
     ImageSharp(ImageType::Color3D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 4, 2), false,
     Spec(VK_IMAGE_TYPE_3D, 4, 4, 4, 1, 2), VK_IMAGE_VIEW_TYPE_3D, {}, VK_IMAGE_VIEW_TYPE_3D, "texture3D",
     "textureLodOffset(sampler3D(t, s), vec3(0.3, 0.6, 0.45), 0.5, ivec3(1, 0, -1))",
     [](IR::IREmitter& ir, const IR::Value& h) {
         // Three different components, so an offset with its axes mixed up reads other texels.
         // Level 0.5 lies halfway between the 4 x 4 x 4 and the 2 x 2 x 2 level.
         const IR::Value offset = ir.CompositeConstruct(ir.Imm32(1), ir.Imm32(0), ir.Imm32(-1));
         return ir.ImageSampleExplicitLod(h, ir.CompositeConstruct(ir.Imm32(0.3f), ir.Imm32(0.6f), ir.Imm32(0.45f)),
                                          ir.Imm32(0.5f), offset, {});
     }},
    {"cube (1.25, 1.75, 13) is layer 11 at (0.25, 0.75)",
     ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 2), false,
     Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 12, 1), VK_IMAGE_VIEW_TYPE_2D_ARRAY, {}, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
     "texture2DArray", "textureLod(sampler2DArray(t, s), vec3(0.25, 0.75, 11.0), 0.0)",
     [](IR::IREmitter& ir, const IR::Value& h) {
         // The face coordinates carry an offset of 1, so 1.25 and 1.75 become 0.25 and 0.75. The
         // third value is 13 = 8 x 1 + 5, face 5 of cube 1; with six layers to a cube that is
         // layer 6 + 5 = 11. One plain sampler is used here, not a face and edge pair.
         return ir.ImageSampleExplicitLod(
             h, ir.CompositeConstruct(ir.Imm32(1.25f), ir.Imm32(1.75f), ir.Imm32(13.0f)), ir.Imm32(0.0f), {}, {});
     }},
};

// For each case, emits our shader and compiles the GLSL one, runs them in turn on images with
// equal texels, and compares the two results, which land side by side in one buffer.
TEST(EmitImageVulkan, SamplesOfEveryViewTypeAgreeWithGlsl) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const VkSampler sampler = vk.CreateSampler(SamplerInfo(VK_FILTER_LINEAR));
    for (const SampleCase& c : SampleCases) {
        SCOPED_TRACE(c.what);
        StageFixture s = ImageStage(vk);
        // The order of these two calls fixes the bindings: the buffer is at 0, the image gets 1
        // and the sampler 2. The GLSL text and the binding list below repeat those numbers.
        const u32 image = AddImageResource(s, c.sharp, c.is_array, false);
        const u32 samp = AddSamplerResource(s, LinearSampler());
        // The store index counts floats, so our result fills floats 0 to 3. The GLSL shader writes
        // v[1], floats 4 to 7, and neither run overwrites the other.
        const Words ours = EmitProgram(s, [&](IR::IREmitter& ir) { StoreF32x4(ir, 0, c.sample(ir, Handle(image, samp))); });
        // An invalid module stops the test here, with its disassembly, before it could reach the
        // driver.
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
        // A differing view type means the 1D cases, where the GLSL shader needs a real 1D image
        // while ours is 2D with height 1. Both have the same number of texels per level, so
        // filling them with the same seed gives equal content.
        const bool same_image = c.their_view == c.our_view;
        const Texture& their_image = same_image ? our_image : vk.CreateImage(c.theirs);
        if (!same_image) {
            Fill(vk, their_image, 7);
        }
        auto& out = vk.CreateBuffer(64);
        // The view spans the whole level and layer range of the texture, so the level computed
        // from gradients or given explicitly is not cut short by the view.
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
            // One step of an 8-bit texel is about 0.0039, so this bound lets through rounding in
            // the arithmetic but not a different texel or weight.
            EXPECT_NEAR(got[i], want[i], 1e-6f) << "component " << i;
        }
        // Two shaders that both read nothing would return equal zeros and pass the comparison
        // above. This check rules that out.
        EXPECT_GT(want[0] + want[1] + want[2] + want[3], 0.0f) << "the reference sampled texels";
    }
}

// ---- Gathers ----

TEST(EmitImageVulkan, GathersTakeEachComponentAndRunTimeOffsets) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    // The fixture is filled by hand rather than by analysing a program, so the use of gathers has
    // to be declared here. Gathers with run-time offsets need an extra SPIR-V capability.
    s.info.has_image_gather = true;
    // Resources are added in the order image, depth image, sampler, comparison sampler, which
    // gives them bindings 1 to 4. Reordering these calls means reordering the binding list further
    // down.
    const u32 image =
        AddImageResource(s, ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4),
                         false, false);
    const u32 depth = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32, NumberFormat::Float, 4, 4), false, false,
        MipStorageFallbackMode::None, true);
    const u32 samp = AddSamplerResource(s, LinearSampler());
    const u32 compare = AddSamplerResource(s, LinearSampler(), CubeSampling::None, true);
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        // (0.5, 0.5) lies between texels 1 and 2 on both axes; the offset comes from the buffer.
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(0.5f), ir.Imm32(0.5f));
        // Loaded from dwords 0 and 1, so the emitter cannot see the values and has to pass the
        // offset as a run-time operand.
        const IR::Value runtime_offset = ir.CompositeConstruct(LoadU32(ir, ir.Imm32(0u)), LoadU32(ir, ir.Imm32(1u)));
        for (u32 comp = 0; comp < 4; ++comp) {
            IR::TextureInstInfo info{};
            info.gather_comp.Assign(comp);
            // Component 0 is stored at float 4, component 3 at float 16. The first four floats
            // stay free for the offset, which the later gathers use again.
            StoreF32x4(ir, 4 + 4 * comp, ir.ImageGather(Handle(image, samp), coords, runtime_offset, info));
        }
        // The same gather with an offset known when the shader is emitted, and with the default
        // component 0. It fills floats 20 to 23.
        StoreF32x4(ir, 20, ir.ImageGather(Handle(image, samp), coords, ir.CompositeConstruct(ir.Imm32(0), ir.Imm32(-1)),
                                          {}));
        // A depth gather has no component to choose; it returns one comparison result for each of
        // the four texels, at floats 24 to 27.
        StoreF32x4(ir, 24, ir.ImageGatherDref(Handle(depth, compare), coords, runtime_offset, ir.Imm32(0.5f), {}));
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    // The constant offset must be emitted as such. The pixels alone would not show whether it had
    // gone through the run-time form.
    EXPECT_NE(SiritTest::Disassemble(code).find("ConstOffset"), std::string::npos);

    VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    const Texture& t = vk.CreateImage(spec);
    const std::vector<u8> texels = Texels(16, 3);
    ASSERT_TRUE(vk.Upload(t, 0, 0, 1, texels));
    auto& buffer = vk.CreateBuffer(256);
    buffer.As<u32>()[0] = 1; // offset (1, -1)
    // Stored as the bit pattern 0xFFFFFFFF. The shader loads it as unsigned, and it works as an
    // offset only if the gather takes those bits as signed.
    buffer.As<u32>()[1] = static_cast<u32>(-1);
    VulkanRunner::ImageSpec depth_spec = spec;
    depth_spec.format = VK_FORMAT_D32_SFLOAT;
    const Texture& d = vk.CreateImage(depth_spec);
    std::vector<float> depths(16);
    for (u32 i = 0; i < 16; ++i) {
        // 7 and 16 share no factor, so i x 7 modulo 16 gives each value from 0 to 15 once and the
        // 16 depths all differ. The reference 0.5 would be 7.5 / 15, which no texel holds, so no
        // comparison is a tie.
        depths[i] = static_cast<float>((i * 7) % 16) / 15.0f;
    }
    ASSERT_TRUE(vk.Upload(d, 0, 0, 1, AsBytes(depths)));
    const VkSampler sampler = vk.CreateSampler(SamplerInfo(VK_FILTER_LINEAR));
    VkSamplerCreateInfo compare_info = SamplerInfo(VK_FILTER_LINEAR);
    compare_info.compareEnable = VK_TRUE;
    // A texel passes when the reference is less than it; `passes` below computes the same on the
    // host.
    compare_info.compareOp = VK_COMPARE_OP_LESS;
    const VulkanRunner::Binding bindings[] = {
        {0, &buffer},
        VulkanRunner::Binding::Sampled(1, vk.CreateView(t, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1)),
        VulkanRunner::Binding::Sampled(2, vk.CreateView(d, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 0, 1)),
        VulkanRunner::Binding::Sampling(3, sampler), VulkanRunner::Binding::Sampling(4, vk.CreateSampler(compare_info))};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    // A gather at the corner of texels (i0, j0) to (i0 + 1, j0 + 1) returns (i0, j1), (i1, j1),
    // (i1, j0), (i0, j0) in that order.
    const auto texel = [&](int i, int j, u32 comp) { return texels[4 * (j * 4 + i) + comp] / 255.0f; };
    // `at` is the float index of the stored result, and (i0, j0) is the texel with the lower x and
    // y of the four gathered.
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
        // Coordinate 0.5 on 4 texels is position 0.5 x 4 - 0.5 = 1.5, so the gather starts at
        // texel (1, 1). Adding the offset (1, -1) makes that (2, 0), and the four texels stay
        // inside the image.
        expect_gather(4 + 4 * comp, 2, 0, comp);
    }
    {
        SCOPED_TRACE("constant offset (0, -1)");
        // From the same start (1, 1), the offset (0, -1) gives (1, 0).
        expect_gather(20, 1, 0, 0);
    }
    // The depth gather compares 0.5 < texel at the same four texels.
    const auto passes = [&](int i, int j) { return 0.5f < depths[j * 4 + i] ? 1.0f : 0.0f; };
    // Gathered comparisons are not filtered, so each is exactly 0 or 1 and plain equality works.
    // The four texels hold 10/15, 1/15, 5/15 and 14/15, which gives {1, 0, 0, 1}: passes and
    // failures both occur, and a wrong order of the texels would be seen.
    EXPECT_EQ(Floats(buffer, 24, 4), (std::vector<float>{passes(2, 1), passes(3, 1), passes(3, 0), passes(2, 0)}));
}

// ---- Size queries ----

TEST(EmitImageVulkan, DimensionQueriesFollowTheViewType) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    // One size query. The descriptor, array flag and storage flag shape the emitted code, while
    // the spec and view shape what is bound; the two halves have to agree.
    struct Query {
        const char* what;
        AmdGpu::Image sharp;
        bool is_array;
        bool storage;
        // The level whose size is asked for, passed as an immediate.
        u32 lod;
        // Asks for the level count in the fourth component; when it is false that component is
        // expected to be 0.
        bool has_mips;
        VulkanRunner::ImageSpec spec;
        VkImageViewType view;
        // Width first, then the height, depth or layer count as far as the view type has them, and
        // the level count last. Components that the type lacks are 0.
        std::array<u32, 4> want;
    };
    VulkanRunner::ImageSpec msaa = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    msaa.samples = VK_SAMPLE_COUNT_4_BIT;
    // The sizes are those of the level asked for: 16 x 8 at level 1 is {8, 4}, with the count 3
    // for the whole view. A 1D array reports its layers in the second component even though it is
    // bound as 2D, and the cube reports 12 layers, not 2 cubes.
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
        {"storage 2D with its level count", ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm,
         8, 2), false, true, 0, true, Spec(VK_IMAGE_TYPE_2D, 8, 2, 1, 1, 1), VK_IMAGE_VIEW_TYPE_2D, {8, 2, 0, 1}},
    };
    // Adding the images in table order makes the row number the handle used in the shader, and
    // puts row i at binding 1 + i.
    for (const Query& q : queries) {
        AddImageResource(s, q.sharp, q.is_array, q.storage);
    }
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        for (u32 i = 0; i < std::size(queries); ++i) {
            // Row i writes dwords 4i to 4i + 3. The eight rows take 32 dwords, half of the
            // 256-byte buffer.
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
        // The descriptor type has to match how the image was declared to the emitter, or the
        // module and the binding would disagree.
        bindings.push_back(queries[i].storage ? VulkanRunner::Binding::Storage(1 + i, view)
                                              : VulkanRunner::Binding::Sampled(1 + i, view));
    }
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    for (u32 i = 0; i < std::size(queries); ++i) {
        const u32* got = buffer.As<u32>() + 4 * i;
        EXPECT_EQ((std::array<u32, 4>{got[0], got[1], got[2], got[3]}), queries[i].want) << queries[i].what;
    }
}

// ---- Reads ----

TEST(EmitImageVulkan, FetchesWrapTheSampleIndexAndDropItOnSingleSampledImages) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    VulkanRunner::ImageSpec msaa_spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    // Full floats hold the coordinates and sample numbers exactly, so the checks at the end can
    // use equality.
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
    // The filling shader declares no buffer, so its binding list starts at 1. Its workgroup is 4 x
    // 4, the size of the image, and one run therefore writes each texel.
    const VulkanRunner::Binding fill_bindings[] = {VulkanRunner::Binding::Storage(1, msaa_view)};
    ASSERT_TRUE(vk.RunCompute(fill, fill_bindings, 1));

    VulkanRunner::ImageSpec plain_spec = Spec(VK_IMAGE_TYPE_2D, 4, 4, 1, 1, 1);
    plain_spec.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    const Texture& plain = vk.CreateImage(plain_spec);
    std::vector<float> plain_texels(64);
    for (u32 i = 0; i < 64; ++i) {
        // Multiples of 0.5 are exact in a float, and each component has its own value, so a fetch
        // from a wrong texel or component cannot match.
        plain_texels[i] = static_cast<float>(i) * 0.5f;
    }
    ASSERT_TRUE(vk.Upload(plain, 0, 0, 1, AsBytes(plain_texels)));

    StageFixture s = ImageStage(vk);
    const u32 ms_image = AddImageResource(
        s, ImageSharp(ImageType::Color2DMsaa, DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4, 1, 3), false,
        false);
    const u32 plain_image = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 4, 4), false, false);
    // The message appears while the program is emitted, not while it runs, so the capture
    // surrounds EmitProgram alone. It has to end before the check on the log.
    testing::internal::CaptureStderr();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(2u), ir.Imm32(3u));
        // Sample 5 does not exist in an image of four samples. Wrapped to the count it becomes 5 -
        // 4 = 1, which the filling shader has marked with a 1 in the third component.
        StoreF32x4(ir, 0, ir.ImageRead(Handle(ms_image), coords, {}, ir.Imm32(5u), {}));
        // This image has one sample per texel, so the sample index 3 must be left out of the
        // fetch; the warning checked below reports it. The explicit level 0 is kept.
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
    // Row 3, column 2 is texel 14, whose floats 56 to 59 hold 28.0, 28.5, 29.0 and 29.5.
    const u32 texel = 3 * 4 + 2;
    EXPECT_EQ(Floats(buffer, 4, 4), std::vector<float>(plain_texels.begin() + 4 * texel,
                                                        plain_texels.begin() + 4 * texel + 4));
}

// Reading level 1 of a storage image on a profile without level access must end the process
// instead of quietly reading some other level. Nothing is run on a device, so the fixture is made
// without one.
TEST(EmitImageDeathTest, StorageReadWithALevelNeedsLevelAccess) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    // The condition under test. No fallback mode is given to the image either, so the emitter has
    // no other way to reach the level.
    s.profile.supports_image_load_store_lod = false;
    AddImageResource(s, ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 4, 4, 1, 2),
                     false, true);
    // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
    // program. The text is matched as a pattern against what the child writes to stderr.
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
    // The two guest formats differ but both are bound to host images of the same float format
    // below. Any difference between the results therefore comes from the emitted code, not from
    // conversion by the driver.
    const u32 small = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format11_11_10, NumberFormat::Float, 1, 1), false, true);
    const u32 wide = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 1, 1), false, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        // One component for each case: negative, too large, not a number, and in range.
        const IR::Value color =
            ir.CompositeConstruct(ir.Imm32(-1.0f), ir.Imm32(70000.0f), ir.Imm32(nan), ir.Imm32(0.5f));
        const IR::Value coords = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
        // Both writes take the same color value, so a clamp applied to the first must not leak
        // into the second.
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
    // Negative values and NaN become 0. The upper bound 65024 is the largest finite value of an
    // 11-bit float, (2 - 1/64) x 2^15, so 70000 is cut to it, and 0.5 passes unchanged.
    EXPECT_EQ((std::vector<float>{got[0], got[1], got[2], got[3]}), (std::vector<float>{0.0f, 65024.0f, 0.0f, 0.5f}));
    ASSERT_TRUE(vk.Download(b, 0, 0, 1, bytes));
    std::memcpy(got, bytes.data(), sizeof(got));
    EXPECT_EQ(got[0], -1.0f);
    EXPECT_EQ(got[1], 70000.0f);
    // NaN compares unequal to itself, so equality cannot test it. This is also why this image is
    // checked one component at a time.
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], 0.5f);
}

// Writes one texel at a level known only at run time, through an array of single-level views, then
// downloads each level to see that this texel and no other has changed.
TEST(EmitImageVulkan, LevelWritesFallBackToOneBindingPerLevel) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ImageStage(vk);
    // A precondition, not the subject of the test: with level access the emitter would have no
    // need of the fallback, and the checks below would be about other code.
    ASSERT_FALSE(s.profile.supports_image_load_store_lod) << "lavapipe has no level access to storage images";
    // With this mode the image is declared as an array of bindings, one per level, and the level
    // of a write becomes the index into it.
    const u32 image = AddImageResource(
        s, ImageSharp(ImageType::Color2D, DataFormat::Format32_32_32_32, NumberFormat::Float, 8, 8, 1, 3), false, true,
        MipStorageFallbackMode::DynamicIndex);
    testing::internal::CaptureStderr();
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::Value color = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f), ir.Imm32(4.0f));
        // The level comes from dword 0 of the buffer, so the index into the array is not a
        // constant in the module.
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
    // Selects level 2, the last and smallest, which is 2 x 2 texels.
    buffer.As<u32>()[0] = 2;
    std::vector<VulkanRunner::Binding> bindings{{0, &buffer}};
    for (u32 level = 0; level < 3; ++level) {
        // The binding number stays 1 and the last argument is the array element, so element i must
        // be the view of level i. Each view has a single level, since the shader has no other
        // means of naming one.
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
            // Coordinates (1, 0) in a level 2 texels wide are texel 0 x 2 + 1 = 1.
            const bool written = level == 2 && i == 1;
            // The other texels are expected to read 0, so a write to a wrong level, or to several
            // levels at once, fails as surely as a missing one.
            EXPECT_EQ(texel[0], written ? 1.0f : 0.0f) << "level " << level << " texel " << i;
            EXPECT_EQ(texel[3], written ? 4.0f : 0.0f) << "level " << level << " texel " << i;
        }
    }
}

// ---- Cube helpers ----

/// The GCN cube instructions as the hardware documents them: the major axis is z when |z| is
/// the largest, else y when |y| >= |x|, else x; s and t are the face's coordinates scaled by
/// the major axis, and the major axis value is twice the signed major component.
struct HostCube {
    // `id` runs from 0 to 5 in the order +x, -x, +y, -y, +z, -z. `s` and `t` are not divided yet:
    // they range over plus or minus the major component, and dividing by |ma| brings them to -0.5
    // to 0.5.
    float id, s, t, ma;
};

// Example: (1.5, 0.15, -0.3) has x as its largest component, so the result is face 0 with s = 0.3,
// t = -0.15 and ma = 3.
HostCube HostCubeOf(float x, float y, float z) {
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    // The comparisons include equality, so z wins a tie with x or y, and y wins a tie with x
    // below. A strict comparison would send directions on an exact edge to another face.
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
    // Three axes, two signs and seven spots make 42 directions. The test uses this count as its
    // workgroup size.
    std::vector<std::array<float, 3>> out;
    for (int axis = 0; axis < 3; ++axis) {
        for (float sign : {1.0f, -1.0f}) {
            // Each pair gives the two minor components as fractions of the major one. A fraction
            // of 1.0 makes an exact tie, and (1.0, -1.0) a corner where three faces meet.
            for (const auto& [a, b] : {std::pair{0.1f, -0.2f}, {0.999f, 0.3f}, {-0.999f, -0.5f}, {0.4f, 0.999f},
                                       {-0.2f, -0.9999f}, {1.0f, 0.0f}, {1.0f, -1.0f}}) {
                std::array<float, 3> d{};
                // The major component is 1.5 rather than 1, so a helper that returned divided
                // coordinates, or forgot the factor two of the major axis, would give different
                // numbers.
                d[axis] = sign * 1.5f;
                // The index wraps around, so for axis 2 the pair goes to x and y.
                d[(axis + 1) % 3] = a * 1.5f;
                d[(axis + 2) % 3] = b * 1.5f;
                out.push_back(d);
            }
        }
    }
    return out;
}

// Runs one invocation per direction and compares the four helper results with HostCubeOf, then
// checks the form of the module emitted for devices with the native instruction.
TEST(EmitImageVulkan, CubeHelpersMatchTheHostReference) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const auto dirs = CubeDirections();
    StageFixture s = ImageStage(vk, static_cast<u32>(dirs.size()));
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        // Each direction takes four dwords, so invocation i reads from dword 4i. The fourth dword
        // is unused here.
        const IR::U32 base = ir.IMul(ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0), ir.Imm32(4u));
        const IR::F32 x = LoadF32(ir, base);
        const IR::F32 y = LoadF32(ir, ir.IAdd(base, ir.Imm32(1u)));
        const IR::F32 z = LoadF32(ir, ir.IAdd(base, ir.Imm32(2u)));
        const IR::Value out = ir.CompositeConstruct(ir.CubeFaceIndex(x, y, z), ir.CubeFaceCoordS(x, y, z),
                                                    ir.CubeFaceCoordT(x, y, z), ir.CubeFaceMajorAxis(x, y, z));
        // Results start at dword 1024. The 42 inputs end at dword 168, so no invocation overwrites
        // the input of another.
        ir.StoreBufferF32(4, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(1024u)), out, {});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    auto& buffer = vk.CreateBuffer(8192);
    for (size_t i = 0; i < dirs.size(); ++i) {
        // Twelve bytes are the three components; the stride of four floats matches the shader's
        // base.
        std::memcpy(buffer.As<float>() + 4 * i, dirs[i].data(), 12);
    }
    const VulkanRunner::Binding bindings[] = {{0, &buffer}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    for (size_t i = 0; i < dirs.size(); ++i) {
        const auto [x, y, z] = dirs[i];
        const HostCube want = HostCubeOf(x, y, z);
        const auto got = Floats(buffer, 1024 + 4 * static_cast<u32>(i), 4);
        // The helpers only select, negate and double, all exact in floating point, so plain
        // equality is right. A result of -0 also equals 0.
        EXPECT_EQ(got, (std::vector<float>{want.id, want.s, want.t, want.ma}))
            << "direction " << x << ", " << y << ", " << z;
    }

    // Devices with AMD's cube instruction get it for the face index.
    s.profile.supports_native_cube_calc = true;
    // This module is validated and searched but not run. It reuses the fixture, so it differs from
    // the first program through the changed profile and the shorter body.
    const Words native = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::F32 x = LoadF32(ir, ir.Imm32(0u));
        ir.StoreBufferF32(1, ir.Imm32(0u), ir.Imm32(1u), ir.CubeFaceIndex(x, x, x), {});
    });
    ASSERT_TRUE(SiritTest::Validates(native)) << SiritTest::Disassemble(native);
    const std::string text = SiritTest::Disassemble(native);
    // The instruction belongs to an extension, so the module must also declare that extension by
    // name, as the next check demands.
    EXPECT_NE(text.find("CubeFaceIndexAMD"), std::string::npos) << text;
    EXPECT_NE(text.find("SPV_AMD_gcn_shader"), std::string::npos);
}


// ---- Seamless cube sampling ----

// Lavapipe filters a 2D array of 8-bit texels in 8-bit precision and a cube view in float, so the
// two paths may differ by a step of the 8-bit result even where both take the same texels.
constexpr float CubeTolerance = 1.5f / 255.0f;

/// Directions (x, y, z, level) near the centre, the edges and the corners of every face.
std::vector<std::array<float, 4>> SeamDirections(std::span<const float> levels) {
    // Each face gets eight spots, and each spot is repeated for the given values, so three values
    // make 3 x 2 x 8 x 3 = 144 entries.
    std::vector<std::array<float, 4>> out;
    // With a major component of 1 these are face coordinates from -1 to 1. The first is well
    // inside, the next four lie near one edge, two lie near corners, and the last is exactly on an
    // edge.
    constexpr std::pair<float, float> Spots[] = {{0.1f, -0.3f},  {0.97f, 0.2f},  {-0.99f, -0.4f}, {0.3f, 0.98f},
                                                 {-0.5f, -0.95f}, {0.97f, -0.98f}, {-0.99f, 0.99f}, {1.0f, 0.5f}};
    for (int axis = 0; axis < 3; ++axis) {
        for (float sign : {1.0f, -1.0f}) {
            for (const auto& [a, b] : Spots) {
                for (float level : levels) {
                    std::array<float, 4> d{};
                    d[axis] = sign;
                    d[(axis + 1) % 3] = a;
                    d[(axis + 2) % 3] = b;
                    // The fourth slot just carries a number to the shader. The depth test passes
                    // reference depths here instead of levels.
                    d[3] = level;
                    out.push_back(d);
                }
            }
        }
    }
    return out;
}

/// Whether the direction's face coordinates lie within `margin` of a face edge.
bool NearEdge(const std::array<float, 4>& d, float margin) {
    // Dividing by the largest magnitude puts the face edges at 1. For (1, 0.97, 0.2) the distance
    // to the nearest edge is 0.03, which is near an edge for a margin of 0.3.
    const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
    const float major = std::max({ax, ay, az});
    const float minor1 = ax == major ? ay : ax;
    const float minor2 = az == major ? ay : az;
    return 1.0f - minor1 / major < margin || 1.0f - minor2 / major < margin;
}

/// GCN cube coordinates of the direction in buffer 0 at dword `base` (s and t in [1, 2], f the
/// face), made with the cube helper opcodes as translated guest code does.
IR::Value GcnCubeCoords(IR::IREmitter& ir, const IR::U32& base) {
    const IR::F32 x = LoadF32(ir, base);
    const IR::F32 y = LoadF32(ir, ir.IAdd(base, ir.Imm32(1u)));
    const IR::F32 z = LoadF32(ir, ir.IAdd(base, ir.Imm32(2u)));
    // The sign of the major axis is already accounted for in s and t. Dividing by the signed value
    // would mirror the coordinates on the negative faces.
    const IR::F32 ma = ir.FPAbs(ir.CubeFaceMajorAxis(x, y, z));
    // The major axis value is twice the major component, so the quotient lies between -0.5 and
    // 0.5, and adding 1.5 moves it to [1, 2]. Direction (1, 0.97, 0.2) gives s = -0.2 / 2 + 1.5 =
    // 1.4, t = -0.97 / 2 + 1.5 = 1.015 and face 0.
    const IR::F32 s = ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordS(x, y, z), ma), ir.Imm32(1.5f));
    const IR::F32 t = ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordT(x, y, z), ma), ir.Imm32(1.5f));
    return ir.CompositeConstruct(s, t, ir.CubeFaceIndex(x, y, z));
}

/// A cube lavapipe samples natively (one view) and as six layers (the other), with the
/// samplers of both paths.
struct CubeRig {
    // Creates the image, fills both levels, and makes the two views and two samplers from it. The
    // rig keeps a reference to the runner and a pointer to its image, so the runner has to outlive
    // it.
    explicit CubeRig(VulkanRunner& vk, VkFormat format, bool depth, VkComponentMapping swizzle = {})
        : vk{vk} {
        VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, Size, Size, 1, 6, Levels);
        spec.format = format;
        // Vulkan allows a cube view only on an image created with the cube-compatible flag; the
        // array view does not need it.
        spec.cube_compatible = true;
        image = &vk.CreateImage(spec);
        for (u32 level = 0; level < Levels; ++level) {
            const u32 w = Size >> level;
            if (depth) {
                // A smooth ramp per face, so comparisons change across texels and edges.
                std::vector<float> texels(w * w * 6);
                for (u32 i = 0; i < texels.size(); ++i) {
                    // Recovers the position from the running index: whole faces first, then rows
                    // of w texels.
                    const u32 face = i / (w * w), x = i % w, y = (i / w) % w;
                    // Values start at 0.05 and stay below 1: the largest is 0.05 + 0.75 + 0.175 =
                    // 0.975, on face 5 at level 0. The faces' ranges are offset by 0.15, so
                    // crossing an edge can change the outcome of a comparison.
                    texels[i] = 0.05f + 0.15f * face + 0.1f * (x + y) / w;
                }
                // ASSERT macros return from the function, which a constructor does not permit, so
                // a failed upload is recorded and construction goes on.
                EXPECT_TRUE(vk.Upload(*image, level, 0, 6, AsBytes(texels)));
            } else {
                EXPECT_TRUE(vk.Upload(*image, level, 0, 6, Texels(w * w * 6, 40 + level)));
            }
        }
        // Both views get the same swizzle, since a difference between them would look like a
        // filtering error.
        layers = vk.CreateView(*image, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, Levels, 0, 6, swizzle);
        cube = vk.CreateView(*image, VK_IMAGE_VIEW_TYPE_CUBE, 0, Levels, 0, 6, swizzle);
        VkSamplerCreateInfo info = SamplerInfo(VK_FILTER_LINEAR);
        if (depth) {
            // Comparison is switched on before either sampler is created, so the face and edge
            // samplers both compare.
            info.compareEnable = VK_TRUE;
            info.compareOp = VK_COMPARE_OP_LESS;
        }
        // Has to be created before the address modes change below, because both samplers are made
        // from the same struct.
        face_sampler = vk.CreateSampler(info);
        // With a border, a filter footprint that reaches over the edge of a face takes the border
        // there instead of repeating the face's last texels.
        info.addressModeU = info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
        edge_sampler = vk.CreateSampler(info);
    }

    /// Runs `code` on the six layers and `native` on the cube view over the directions in a
    /// fresh buffer (vec4 i); returns the buffer.
    VulkanRunner::Buffer& RunBoth(const Words& code, const Words& native, std::span<const std::array<float, 4>> dirs) {
        // The 65536 bytes are four areas of 1024 vec4s: directions at float 0, the driver's
        // results at 4096, and ours at 8192 and 12288. More than 1024 directions would run into
        // the results.
        auto& buffer = vk.CreateBuffer(65536);
        for (size_t i = 0; i < dirs.size(); ++i) {
            std::memcpy(buffer.As<float>() + 4 * i, dirs[i].data(), 16);
        }
        // Bindings 1 to 3 follow the order in which the tests add their resources: the image, then
        // the face sampler, then the edge sampler.
        const VulkanRunner::Binding ours[] = {{0, &buffer}, VulkanRunner::Binding::Sampled(1, layers),
                                              VulkanRunner::Binding::Sampling(2, face_sampler),
                                              VulkanRunner::Binding::Sampling(3, edge_sampler)};
        EXPECT_TRUE(vk.RunCompute(code, ours, 1));
        // One sampler is enough for the cube view, as the driver itself filters across the faces.
        // Both runs read the same directions and write to different areas, so their order does not
        // matter.
        const VulkanRunner::Binding theirs[] = {{0, &buffer}, VulkanRunner::Binding::Sampled(1, cube),
                                                VulkanRunner::Binding::Sampling(2, face_sampler)};
        EXPECT_TRUE(vk.RunCompute(native, theirs, 1));
        return buffer;
    }

    // The tests give the emitter 8, 8 and 2 as literals in their descriptors. Changing Size or
    // Levels means changing those too.
    static constexpr u32 Size = 8;
    static constexpr u32 Levels = 2;
    VulkanRunner& vk;
    // A pointer rather than a reference, because the image can be created only after the spec has
    // been built in the constructor's body.
    const Texture* image;
    VkImageView layers;
    VkImageView cube;
    VkSampler face_sampler;
    VkSampler edge_sampler;
};

/// GLSL taking the driver's own cube samples of the directions in v[i] into v[1024 + i].
Words NativeCubeShader(u32 threads, const char* texture, const char* sample) {
    // `sample` must be a vec4 expression over d, t and s, where d.xyz is the direction and d.w the
    // value in its fourth slot. The index 1024 counts vec4s, so the host finds the result at float
    // 4096.
    return Glsl("comp", "#version 450\nlayout(local_size_x = " + std::to_string(threads) +
                            ") in;\nlayout(binding = 0) buffer Data { vec4 v[]; };\n"
                            "layout(binding = 1) uniform " + texture + " t;\nlayout(binding = 2) uniform sampler s;\n"
                            "void main() { uint i = gl_LocalInvocationID.x; vec4 d = v[i]; v[1024 + i] = " + sample +
                            "; }\n");
}

// Samples an RGBA8 cube with our shader through its six layers and with a GLSL shader through the
// cube view, then compares them per direction and level. The second round repeats this with alpha
// replaced by one in the views.
TEST(EmitImageVulkan, SeamlessCubesAgreeWithTheDriversCubeFiltering) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    const float levels[] = {0.0f, 0.5f, 1.0f};
    const auto dirs = SeamDirections(levels);
    const u32 threads = static_cast<u32>(dirs.size());
    // Colors pass through and alpha always reads as one, whatever the texels hold.
    const VkComponentMapping alpha_one{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                       VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_ONE};
    for (const bool swizzled : {false, true}) {
        SCOPED_TRACE(swizzled ? "alpha swizzled to One" : "plain");
        CubeRig rig{vk, VK_FORMAT_R8G8B8A8_UNORM, false, swizzled ? alpha_one : VkComponentMapping{}};
        StageFixture s = ImageStage(vk, threads);
        AmdGpu::Image sharp = ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 2);
        if (swizzled) {
            // The emitter learns of the swizzle from the descriptor alone, so this must say the
            // same as the mapping given to the views.
            sharp.dst_sel_w = static_cast<u32>(AmdGpu::CompSwizzle::One);
        }
        const u32 image = AddImageResource(s, sharp, false, false);
        // Adds the edge sampler along with the face sampler, at the binding after it. The handle
        // names just the face sampler.
        const u32 face = AddCubeSamplers(s, LinearSampler());
        const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
            const IR::U32 i = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
            const IR::U32 base = ir.IMul(i, ir.Imm32(4u));
            const IR::Value coords = GcnCubeCoords(ir, base);
            const IR::F32 level = LoadF32(ir, ir.IAdd(base, ir.Imm32(3u)));
            const IR::Value explicit_level = ir.ImageSampleExplicitLod(Handle(image, face), coords, level, {}, {});
            // The explicit-level result goes to the third area of the buffer; the biased sample
            // below uses the fourth.
            ir.StoreBufferF32(4, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(8192u)), explicit_level, {});
            // Outside fragment shaders the bias of an implicit-level sample is its level.
            const IR::Value biased = ir.ImageSampleImplicitLod(Handle(image, face), coords, level, {}, {});
            ir.StoreBufferF32(4, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(12288u)), biased, {});
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
        const Words native = NativeCubeShader(threads, "textureCube", "textureLod(samplerCube(t, s), d.xyz, d.w)");
        ASSERT_FALSE(native.empty());

        auto& buffer = rig.RunBoth(code, native, dirs);
        // These two are for the printed summary alone. They separate plain filtering differences
        // from those of the seam path and do not decide whether the test passes.
        float worst_interior = 0.0f, worst_edge = 0.0f;
        for (u32 i = 0; i < threads; ++i) {
            const auto want = Floats(buffer, 4096 + 4 * i, 4);
            for (const u32 at : {8192u, 12288u}) {
                const auto got = Floats(buffer, at + 4 * i, 4);
                for (u32 c = 0; c < 4; ++c) {
                    // The conditional below yields a variable, not a value, so the assignment goes
                    // to whichever maximum the direction belongs to.
                    const float error = std::fabs(got[c] - want[c]);
                    (NearEdge(dirs[i], 0.3f) ? worst_edge : worst_interior) =
                        std::max(NearEdge(dirs[i], 0.3f) ? worst_edge : worst_interior, error);
                    EXPECT_NEAR(got[c], want[c], CubeTolerance)
                        << "direction " << dirs[i][0] << ", " << dirs[i][1] << ", " << dirs[i][2] << " level "
                        << dirs[i][3] << " component " << c << (at == 12288u ? " (bias as level)" : "");
                }
                if (swizzled) {
                    // Compared exactly, without the tolerance: blending several taps must leave a
                    // constant one untouched, so weights that do not restore the full sum would be
                    // noticed.
                    EXPECT_EQ(got[3], 1.0f);
                }
            }
        }
        std::printf("seamless cube error: interior %.5f, near edges %.5f\n", worst_interior, worst_edge);
    }
}


// Does the same comparison for depth samples: each result is the filtered share of texels that
// pass against the reference, and must match the driver's and not exceed one.
TEST(EmitImageVulkan, SeamlessDepthComparisonsStayWithinOne) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // Each value lies inside the depth range of some face: 0.2 within face 0 (0.05 to 0.225), 0.45
    // within face 2 (0.35 to 0.525) and 0.7 within face 4 (0.65 to 0.825). Near those depths the
    // filter mixes passes and failures.
    const float references[] = {0.2f, 0.45f, 0.7f};
    const auto dirs = SeamDirections(references);
    const u32 threads = static_cast<u32>(dirs.size());
    CubeRig rig{vk, VK_FORMAT_D32_SFLOAT, true};
    StageFixture s = ImageStage(vk, threads);
    const u32 image = AddImageResource(
        s, ImageSharp(ImageType::Cube, DataFormat::Format32, NumberFormat::Float, 8, 8, 1, 2), false, false,
        MipStorageFallbackMode::None, true);
    AmdGpu::Sampler sampler = LinearSampler();
    // Must match the compare operation of the rig's samplers. It is also what CubeFilterOf looks
    // at for a depth image: Less keeps the seam path, Equal turns it off.
    sampler.depth_compare_func = AmdGpu::DepthCompare::Less;
    const u32 face = AddCubeSamplers(s, sampler, true);
    const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
        const IR::U32 base = ir.IMul(ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0), ir.Imm32(4u));
        const IR::F32 reference = LoadF32(ir, ir.IAdd(base, ir.Imm32(3u)));
        const IR::Value result =
            ir.ImageSampleDrefExplicitLod(Handle(image, face), GcnCubeCoords(ir, base), reference, ir.Imm32(0.0f), {}, {});
        ir.StoreBufferF32(4, ir.Imm32(0u), ir.IAdd(base, ir.Imm32(8192u)), result, {});
    });
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
    // Core GLSL has no textureLod for a cube shadow sampler, so zero gradients are used to select
    // level 0. The function returns one float, which is padded to fit the vec4 slot.
    const Words native = NativeCubeShader(
        threads, "textureCube",
        "vec4(textureGrad(samplerCubeShadow(t, s), vec4(d.xyz, d.w), vec3(0.0), vec3(0.0)), 0.0, 0.0, 0.0)");
    ASSERT_FALSE(native.empty());
    auto& buffer = rig.RunBoth(code, native, dirs);
    for (u32 i = 0; i < threads; ++i) {
        const auto got = Floats(buffer, 8192 + 4 * i, 4);
        const auto want = Floats(buffer, 4096 + 4 * i, 4);
        EXPECT_NEAR(got[0], want[0], 1e-5f) << "direction " << dirs[i][0] << ", " << dirs[i][1] << ", " << dirs[i][2]
                                            << " reference " << dirs[i][3];
        // A share of passing texels cannot exceed one. Taps whose weights add up to more than one
        // would break this where all of them pass.
        EXPECT_LE(got[0], 1.0f);
        // A depth sample has a single value, in the first component; the others must be zero and
        // not a copy of it.
        EXPECT_EQ(got[1], 0.0f);
        EXPECT_EQ(got[3], 0.0f);
    }
}

/// Image sample instructions of a module.
size_t CountSamples(const Words& code) {
    // Counts instructions in the module, whether or not a given pixel reaches them. Samples with
    // gradients count as explicit ones, while depth comparisons have opcodes of their own and are
    // left out.
    return SiritTest::Find(code, spv::Op::OpImageSampleExplicitLod).size() +
           SiritTest::Find(code, spv::Op::OpImageSampleImplicitLod).size();
}

// Looks at the emitted modules without running them. A bilinear sampler must get the branch with
// the extra taps, and a sampler that would not blend across an edge must get one plain sample.
TEST(EmitImageSeams, SamplersThatDoNotBlendTakeOneFaceSample) {
    const auto emit = [](const AmdGpu::Sampler& sampler) {
        StageFixture s{HwStage::Compute, SwStage::Compute};
        // This fixture is not built by ImageStage, so the buffer that receives the result has to
        // be added here.
        s.AddBuffer(BufferType::Guest, IR::Type::U32 | IR::Type::F32, true);
        const u32 image = AddImageResource(
            s, ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 2), false, false);
        const u32 face = AddCubeSamplers(s, sampler);
        return EmitProgram(s, [&](IR::IREmitter& ir) {
            // s = 1.999 is 0.001 short of the edge of face 0, while t is in the middle.
            const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1.999f), ir.Imm32(1.5f), ir.Imm32(0.0f));
            StoreF32x4(ir, 0, ir.ImageSampleExplicitLod(Handle(image, face), coords, ir.Imm32(0.0f), {}, {}));
        });
    };
    const Words seamless = emit(LinearSampler());
    ASSERT_TRUE(SiritTest::Validates(seamless)) << SiritTest::Disassemble(seamless);
    // The sum is 1 + 1 + 2 + 3.
    EXPECT_EQ(CountSamples(seamless), 7u) << "the interior sample, then centre, two edge and three corner taps";
    // The phi joins the result of the interior sample with that of the edge taps, so exactly one
    // means a single branch around the taps.
    EXPECT_EQ(SiritTest::Find(seamless, spv::Op::OpPhi).size(), 1u);

    AmdGpu::Sampler no_wrap = LinearSampler();
    no_wrap.disable_cube_wrap = 1;
    AmdGpu::Sampler point = LinearSampler();
    point.xy_min_filter = AmdGpu::Filter::Point;
    AmdGpu::Sampler bad_mip = LinearSampler();
    bad_mip.mip_filter = static_cast<AmdGpu::MipFilter>(3);
    // Each sampler differs from the bilinear one in a single field, so a failure points at the
    // handling of that field.
    for (const auto& [what, sampler] : {std::pair{"cube wrap disabled", no_wrap}, {"point minification", point},
                                        {"mip filter out of range", bad_mip}}) {
        SCOPED_TRACE(what);
        const Words code = emit(sampler);
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
        EXPECT_EQ(CountSamples(code), 1u);
        // No phi means that the edge branch is gone altogether, not merely emptied of samples.
        EXPECT_TRUE(SiritTest::Find(code, spv::Op::OpPhi).empty());
    }
}

// Derivatives exist in fragment shaders only, so the seam path in a vertex shader must not ask for
// them. An implicit sample becomes one at an explicit level: the bias if there is one, otherwise
// 0.
TEST(EmitImageSeams, VertexShadersSampleAtTheBiasWithoutDerivatives) {
    for (const bool with_bias : {true, false}) {
        StageFixture s{HwStage::Vertex, SwStage::Vertex};
        const u32 image = AddImageResource(
            s, ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 2), false, false);
        const u32 face = AddCubeSamplers(s, LinearSampler());
        s.info.stores.Set(IR::Attribute::Position0, 0);
        const Words code = EmitProgram(s, [&](IR::IREmitter& ir) {
            const IR::Value coords = ir.CompositeConstruct(ir.Imm32(1.2f), ir.Imm32(1.5f), ir.Imm32(3.0f));
            // An empty value stands for a sample without bias. The level 1.25 is exact in a float,
            // so its printed form is predictable.
            const IR::F32 bias = with_bias ? ir.Imm32(1.25f) : IR::F32{};
            const IR::Value texel = ir.ImageSampleImplicitLod(Handle(image, face), coords, bias, {}, {});
            ir.SetAttribute(IR::Attribute::Position0, IR::F32{ir.CompositeExtract(texel, 0)}, 0);
        });
        ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);
        EXPECT_TRUE(SiritTest::Find(code, spv::Op::OpDPdx).empty());
        const std::string text = SiritTest::Disassemble(code);
        EXPECT_EQ(text.find("Grad"), std::string::npos) << text;
        // Relies on the disassembler's readable names, in which the constant 1.25 appears as
        // f32_id_1_25. The whole operand is searched for, so a constant that is merely declared
        // does not count.
        EXPECT_NE(text.find(with_bias ? "Lod %f32_id_1_25" : "Lod %f32_id_0"), std::string::npos) << text;
    }
}


// ---- Fragment shaders: implicit levels ----

constexpr u32 TargetSize = 16;

/// One fragment case: our program from (u, v) = FragCoord / 16 and the GLSL expression of the
/// same sample over `uv`, with the image and samplers bound at 0, 1 (and 2).
struct FragmentCase {
    // More than a label: the test compares this text to find the case that must log a dropped
    // offset, so renaming that case changes what is expected.
    const char* what;
    // Selects the cube with its pair of samplers instead of the flat image with one, and with it
    // the wider tolerance.
    bool cube;
    // Has to yield a vec4 from uv, t and s, and repeat the arithmetic of `sample`, because the
    // derivatives follow from it.
    const char* glsl;
    IR::Value (*sample)(IR::IREmitter& ir, const IR::F32& u, const IR::F32& v);
};

/// Scaled coordinates, so that levels change across the target.
IR::Value Scaled(IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
    // The slope of 3u^2 is 6u, and image and target are both 16 wide, so a pixel spans about 6u
    // texels across, from 0.2 on the left to 5.8 on the right. Down the target it is a steady 1.7.
    // Levels thus range from roughly log2(1.7) = 0.77 to 2.5.
    return ir.CompositeConstruct(ir.FPMul(ir.FPMul(u, u), ir.Imm32(3.0f)), ir.FPMul(v, ir.Imm32(1.7f)));
}

/// A direction through face +X near its edges and corners, as GCN cube coordinates.
IR::Value FragmentCubeCoords(IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
    // With x fixed at 1 and the others reaching past 1, the target shows all of face +X and strips
    // of its neighbours. At the first pixel u = 0.03125, so z = -0.9375 x 1.3 = -1.22, beyond the
    // edge. The GLSL case builds the same (1, y, z) with a reversal and sign changes.
    const IR::F32 x = ir.Imm32(1.0f);
    const IR::F32 y = ir.FPMul(ir.FPAdd(ir.FPMul(v, ir.Imm32(2.0f)), ir.Imm32(-1.0f)), ir.Imm32(1.3f));
    const IR::F32 z = ir.FPMul(ir.FPAdd(ir.FPMul(u, ir.Imm32(2.0f)), ir.Imm32(-1.0f)), ir.Imm32(1.3f));
    const IR::F32 ma = ir.FPAbs(ir.CubeFaceMajorAxis(x, y, z));
    return ir.CompositeConstruct(ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordS(x, y, z), ma), ir.Imm32(1.5f)),
                                 ir.FPAdd(ir.FPDiv(ir.CubeFaceCoordT(x, y, z), ma), ir.Imm32(1.5f)),
                                 ir.CubeFaceIndex(x, y, z));
}

const FragmentCase FragmentCases[] = {
    {"2D with bias 0.7", false, "texture(sampler2D(t, s), vec2(uv.x * uv.x * 3.0, uv.y * 1.7), 0.7)",
     [](IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
         // Handle(0, 0) is the first image and first sampler added. A fragment case has no buffer,
         // so these sit at bindings 0 and 1.
         return ir.ImageSampleImplicitLod(Handle(0, 0), Scaled(ir, u, v), ir.Imm32(0.7f), {}, {});
     }},
    {"level query", false, "vec4(textureQueryLod(sampler2D(t, s), vec2(uv.x * uv.x * 3.0, uv.y * 1.7)), 0.0, 0.0)",
     [](IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
         const IR::Value lod = ir.ImageQueryLod(Handle(0, 0), Scaled(ir, u, v), {});
         // The query returns two numbers. Padding them with zeros lets it share the path that
         // writes four components to the target.
         return ir.CompositeConstruct(ir.CompositeExtract(lod, 0), ir.CompositeExtract(lod, 1), ir.Imm32(0.0f),
                                      ir.Imm32(0.0f));
     }},
    {"run-time offset dropped", false, "texture(sampler2D(t, s), vec2(uv.x * uv.x * 3.0, uv.y * 1.7))",
     [](IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
         // The value is 1 at each pixel, but it is computed from u rather than given as an
         // immediate, so it reaches the emitter as a run-time offset. Vulkan allows those on
         // gathers, not on ordinary samples.
         const IR::U32 one = ir.ConvertFToU(32, ir.FPAdd(ir.FPMul(u, ir.Imm32(0.0f)), ir.Imm32(1.0f)));
         return ir.ImageSampleImplicitLod(Handle(0, 0), Scaled(ir, u, v), {}, ir.CompositeConstruct(one, one), {});
     }},
    {"seamless cube, implicit level", true,
     "texture(samplerCube(t, s), vec3((uv.x * 2.0 - 1.0) * -1.3, (uv.y * 2.0 - 1.0) * 1.3, 1.0).zyx * vec3(1.0, 1.0, "
     "-1.0))",
     [](IR::IREmitter& ir, const IR::F32& u, const IR::F32& v) {
         return ir.ImageSampleImplicitLod(Handle(0, 0), FragmentCubeCoords(ir, u, v), {}, {}, {});
     }},
};

// Draws each case twice into a 16 x 16 float target, with our fragment shader and with the GLSL
// one, and compares them pixel by pixel. Implicit levels need real derivatives, which is why this
// is a draw.
TEST(EmitImageVulkan, FragmentSamplesAtImplicitLevelsAgreeWithGlsl) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // Five levels are the full chain from 16 x 16 to 1 x 1, so the computed level is not cut short
    // by missing mips.
    VulkanRunner::ImageSpec spec = Spec(VK_IMAGE_TYPE_2D, 16, 16, 1, 1, 5);
    const Texture& flat = vk.CreateImage(spec);
    Fill(vk, flat, 9);
    const VkImageView flat_view = vk.CreateView(flat, VK_IMAGE_VIEW_TYPE_2D, 0, 5, 0, 1);
    CubeRig rig{vk, VK_FORMAT_R8G8B8A8_UNORM, false};
    const VkSampler sampler = vk.CreateSampler(SamplerInfo(VK_FILTER_LINEAR));
    for (const FragmentCase& c : FragmentCases) {
        SCOPED_TRACE(c.what);
        StageFixture s{HwStage::Fragment, SwStage::Fragment};
        s.profile = ProfileOf(vk);
        s.info.has_image_query = true;
        // Attributes that the program reads or writes must be recorded before emission, since the
        // fixture does not find them by itself.
        s.info.loads.Set(IR::Attribute::FragCoord, 0);
        s.info.loads.Set(IR::Attribute::FragCoord, 1);
        for (u32 comp = 0; comp < 4; ++comp) {
            s.info.stores.Set(IR::Attribute::RenderTarget0, comp);
        }
        if (c.cube) {
            AddImageResource(s, ImageSharp(ImageType::Cube, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 8, 8, 1, 2),
                             false, false);
            AddCubeSamplers(s, LinearSampler());
        } else {
            AddImageResource(s, ImageSharp(ImageType::Color2D, DataFormat::Format8_8_8_8, NumberFormat::Unorm, 16, 16, 1, 5),
                             false, false);
            AddSamplerResource(s, LinearSampler());
        }
        // Starts anew for each case, so a message logged for one case cannot be counted for the
        // next.
        testing::internal::CaptureStderr();
        VulkanRunner::Stages ours;
        ours.vertex = Glsl("vert", FullScreenVs);
        ours.fragment = EmitProgram(s, [&](IR::IREmitter& ir) {
            // FragCoord is at pixel centres, so the first pixel gives u = 0.5 / 16 = 0.03125.
            // Dividing by the target's size matches uv in the GLSL text, where the 16 is written
            // out.
            const IR::F32 u = ir.FPMul(ir.GetAttribute(IR::Attribute::FragCoord, 0), ir.Imm32(1.0f / TargetSize));
            const IR::F32 v = ir.FPMul(ir.GetAttribute(IR::Attribute::FragCoord, 1), ir.Imm32(1.0f / TargetSize));
            const IR::Value texel = c.sample(ir, u, v);
            for (u32 comp = 0; comp < 4; ++comp) {
                ir.SetAttribute(IR::Attribute::RenderTarget0, IR::F32{ir.CompositeExtract(texel, comp)}, comp);
            }
        });
        const std::string log = testing::internal::GetCapturedStderr();
        const bool dropped = log.find("Runtime offset provided to unsupported image sample instruction") != std::string::npos;
        // Checked in both directions: the run-time offset has to be reported, and the other cases
        // must not report one.
        EXPECT_EQ(dropped, std::string_view{c.what} == "run-time offset dropped") << log;
        ASSERT_TRUE(SiritTest::Validates(ours.fragment)) << SiritTest::Disassemble(ours.fragment);
        VulkanRunner::Stages theirs;
        // The same vertex module is used for both draws, so coverage and pixel positions agree and
        // differences come from the fragment shaders.
        theirs.vertex = ours.vertex;
        theirs.fragment = Glsl("frag", std::string{"#version 450\n"} + "layout(binding = 0) uniform " +
                                           (c.cube ? "textureCube" : "texture2D") +
                                           " t;\nlayout(binding = 1) uniform sampler s;\n"
                                           "layout(location = 0) out vec4 o;\nvoid main() {\n"
                                           "    vec2 uv = gl_FragCoord.xy / 16.0;\n    o = " +
                                           c.glsl + ";\n}\n");
        ASSERT_FALSE(theirs.fragment.empty());

        // The list has three entries, but the flat cases declare no edge sampler, so the draw
        // passes just the first two for them.
        const VulkanRunner::Binding our_bindings[] = {
            VulkanRunner::Binding::Sampled(0, c.cube ? rig.layers : flat_view),
            VulkanRunner::Binding::Sampling(1, c.cube ? rig.face_sampler : sampler),
            VulkanRunner::Binding::Sampling(2, rig.edge_sampler)};
        // The sampler here comes from the same settings as the rig's face sampler, so the cube
        // draws filter alike.
        const VulkanRunner::Binding their_bindings[] = {VulkanRunner::Binding::Sampled(0, c.cube ? rig.cube : flat_view),
                                                        VulkanRunner::Binding::Sampling(1, sampler)};
        VulkanRunner::Image got, want;
        ASSERT_TRUE(vk.Draw(ours, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, TargetSize, false, got, {},
                            std::span(our_bindings, c.cube ? 3 : 2)));
        ASSERT_TRUE(vk.Draw(theirs, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, TargetSize, false, want, {}, their_bindings));
        float worst = 0.0f;
        for (size_t i = 0; i < got.color.size(); ++i) {
            // The image holds the float components as raw bits, so they are reinterpreted, not
            // converted. Four consecutive entries make a pixel.
            const float g = std::bit_cast<float>(got.color[i]);
            const float w = std::bit_cast<float>(want.color[i]);
            worst = std::max(worst, std::fabs(g - w));
            EXPECT_NEAR(g, w, c.cube ? CubeTolerance : 1e-5f) << "pixel " << (i / 4) % TargetSize << ", "
                                                                << (i / 4) / TargetSize << " component " << i % 4;
        }
        std::printf("%s: largest difference %.5f\n", c.what, worst);
    }
}


// Applies one change at a time to a bilinear sampler and checks what CubeFilterOf derives from it,
// with no device or shader involved.
TEST(EmitImageSeams, CubeFilterFollowsTheFaceSamplersDescriptor) {
    struct Row {
        const char* what;
        // Gets a fresh LinearSampler for each row, so rows do not build on one another.
        void (*edit)(AmdGpu::Sampler&);
        // Tells CubeFilterOf whether the image is sampled as depth, where the compare function
        // counts as well.
        bool is_depth;
        // The fields in order are seamless, anisotropic, lod_bias and min_lod.
        CubeFilter want;
    };
    // The level fields hold 256 steps per level and are rounded up to whole levels: 257 / 256 is
    // just above 1 and gives 2, while -257 / 256 is just below -1 and gives -1. The minimum 0xFFF
    // / 256 is 15.996 and gives 16, which would not fit in 4 bits.
    const Row rows[] = {
        {"bilinear", [](AmdGpu::Sampler&) {}, false, {true, false, 0, 0}},
        {"cube wrap disabled", [](AmdGpu::Sampler& s) { s.disable_cube_wrap = 1; }, false, {false, false, 0, 0}},
        {"point magnification", [](AmdGpu::Sampler& s) { s.xy_mag_filter = AmdGpu::Filter::Point; }, false,
         {false, false, 0, 0}},
        {"anisotropic linear",
         [](AmdGpu::Sampler& s) {
             // The filter alone is not enough: the row after this one keeps the ratio at one and
             // is expected to come out as not anisotropic, though still seamless.
             s.xy_min_filter = AmdGpu::Filter::AnisoLinear;
             s.max_aniso = AmdGpu::AnisoRatio::Four;
         },
         false, {true, true, 0, 0}},
        {"anisotropic filter at ratio one", [](AmdGpu::Sampler& s) { s.xy_min_filter = AmdGpu::Filter::AnisoLinear; },
         false, {true, false, 0, 0}},
        {"depth compare Less", [](AmdGpu::Sampler& s) { s.depth_compare_func = AmdGpu::DepthCompare::Less; }, true,
         {true, false, 0, 0}},
        {"depth compare Equal", [](AmdGpu::Sampler& s) { s.depth_compare_func = AmdGpu::DepthCompare::Equal; }, true,
         {false, false, 0, 0}},
        {"bias rounds up", [](AmdGpu::Sampler& s) { s.lod_bias = 257; }, false, {true, false, 2, 0}},
        {"negative bias rounds up", [](AmdGpu::Sampler& s) { s.lod_bias = -257; }, false, {true, false, -1, 0}},
        {"minimum level rounds up in 5 bits", [](AmdGpu::Sampler& s) { s.min_lod = 0xFFF; }, false,
         {true, false, 0, 16}},
        {"ratio out of range", [](AmdGpu::Sampler& s) { s.max_aniso = static_cast<AmdGpu::AnisoRatio>(5); }, false,
         {false, false, 0, 0}},
        {"mip filter out of range", [](AmdGpu::Sampler& s) { s.mip_filter = static_cast<AmdGpu::MipFilter>(3); }, false,
         {false, false, 0, 0}},
    };
    for (const Row& row : rows) {
        AmdGpu::Sampler sampler = LinearSampler();
        row.edit(sampler);
        const CubeFilter got = CubeFilterOf(sampler, row.is_depth);
        // The two level fields are widened to int for the message, so a byte-sized type prints as
        // a number and not as a character.
        EXPECT_EQ(got, row.want) << row.what << ": got " << got.seamless << " " << got.anisotropic << " "
                                 << int{got.lod_bias} << " " << int{got.min_lod};
    }
}

} // namespace emit_image_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
