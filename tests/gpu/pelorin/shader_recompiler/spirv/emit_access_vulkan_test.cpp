// Context access run on lavapipe: raw buffer loads and stores of every width through a binding
// whose guest data starts at lavapipe's storage-offset alignment, a fragment shader whose
// fragment coordinates, inputs and render-target writes come back through the colour target, and
// a tessellated draw whose evaluation stage reads the patch values and levels a control stage set.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "emit_fixture.h"
#include "glsl.h"
#include "program_builder.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Attribute;
using SiritTest::VulkanRunner;

template <typename T>
std::span<const u8> Bytes(const T& value) {
    return {reinterpret_cast<const u8*>(&value), sizeof(T)};
}

// ---- Raw buffer accesses ----

/// Byte offset of the guest data inside the binding: lavapipe's storage-buffer offset alignment.
constexpr u32 GuestOffset = 16;

/// One load and store pair: `count` elements of `size` bytes copied from element `from` to `to`.
struct Copy {
    const char* what;
    u32 size;
    u32 count;
    u32 from;
    u32 to;
};

// Sources below guest byte 100, destinations one after another from guest byte 300.
constexpr Copy Copies[] = {
    {"U8", 1, 1, 3, 300},     {"U16", 2, 1, 5, 151},   {"U32", 4, 1, 7, 76},    {"U32x2", 4, 2, 1, 77},
    {"U32x3", 4, 3, 2, 79},   {"U32x4", 4, 4, 9, 82},  {"F32", 4, 1, 11, 86},   {"F32x2", 4, 2, 13, 87},
    {"F32x3", 4, 3, 4, 89},   {"F32x4", 4, 4, 20, 92}, {"U64", 8, 1, 3, 48},    {"ReadConstBuffer", 4, 1, 6, 98},
};

void EmitCopy(IR::IREmitter& ir, const Copy& c) {
    const IR::Value handle = ir.Imm32(0u);
    const IR::U32 from = ir.Imm32(c.from);
    const IR::U32 to = ir.Imm32(c.to);
    const std::string_view what{c.what};
    if (what == "ReadConstBuffer") {
        ir.StoreBufferU32(1, handle, to, ir.ReadConstBuffer(handle, from), {});
    } else if (what == "U8") {
        ir.StoreBufferU8(handle, to, ir.LoadBufferU8(handle, from, {}), {});
    } else if (what == "U16") {
        ir.StoreBufferU16(handle, to, ir.LoadBufferU16(handle, from, {}), {});
    } else if (what == "U64") {
        ir.StoreBufferU64(handle, to, ir.LoadBufferU64(handle, from, {}), {});
    } else if (what[0] == 'U') {
        ir.StoreBufferU32(c.count, handle, to, ir.LoadBufferU32(c.count, handle, from, {}), {});
    } else {
        ir.StoreBufferF32(c.count, handle, to, ir.LoadBufferF32(c.count, handle, from, {}), {});
    }
}

TEST(EmitAccessVulkan, EveryBufferWidthAddsTheBindingOffsetOnce) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.profile.needs_buffer_offsets = true;
    s.runtime.hw.cs.workgroup_size = {1, 1, 1};
    s.AddBuffer(BufferType::Guest, IR::Type::U8 | IR::Type::U16 | IR::Type::U32 | IR::Type::U64 | IR::Type::F32,
                true);
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir{*block};
    ir.Prologue();
    for (const Copy& c : Copies) {
        EmitCopy(ir, c);
    }
    p.Block(block);
    p.Return();
    const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

    constexpr u32 Size = 1024;
    auto& buffer = vk.CreateBuffer(Size);
    u8* bytes = buffer.As<u8>();
    for (u32 i = 0; i < Size; ++i) {
        bytes[i] = static_cast<u8>(i * 7 + 1);
    }
    const std::vector<u8> before(bytes, bytes + Size);
    PushData push{};
    push.AddOffset(0, GuestOffset);
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1, Bytes(push)));

    std::vector<u8> expected = before;
    for (const Copy& c : Copies) {
        const u32 length = c.size * c.count;
        std::memcpy(&expected[GuestOffset + c.to * c.size], &before[GuestOffset + c.from * c.size], length);
    }
    for (u32 i = 0; i < Size; ++i) {
        ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
    }
}

// ---- Fragment context ----

constexpr u32 ImageSize = 16;

const char* const FullScreenWithInputVs = R"(#version 450
layout(location = 0) out vec4 attr;
void main() {
    vec2 p = vec2((gl_VertexIndex & 1) * 4.0 - 1.0, (gl_VertexIndex & 2) * 2.0 - 1.0);
    gl_Position = vec4(p, 0.5, 1.0);
    attr = vec4(0.25, -0.5, 0.75, 8.0);
}
)";

/// A fragment shader writing (FragCoord.x, FragCoord.y, Param0.y, Param0.w) to render target 0.
Words FragmentShader(const VulkanRunner& vk, bool blend_self_scale) {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.profile = ProfileOf(vk);
    s.runtime.hw.fs.color_buffers[0].blend_self_scale = blend_self_scale;
    s.runtime.hw.fs.num_inputs = 1;
    s.runtime.hw.fs.inputs[0].param_index = 0;
    s.info.fs_interpolation[0].primary = Info::Interpolation::Qualifier::Smooth;
    s.info.loads.Set(Attribute::FragCoord, 0);
    s.info.loads.Set(Attribute::FragCoord, 1);
    for (u32 c = 0; c < 4; ++c) {
        s.info.loads.Set(Attribute::Param0, c);
        s.info.stores.Set(Attribute::RenderTarget0, c);
    }
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir{*block};
    ir.Prologue();
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::FragCoord, 0), 0);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::FragCoord, 1), 1);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::Param0, 1), 2);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::Param0, 3), 3);
    ir.Epilogue();
    p.Block(block);
    p.Return();
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

TEST(EmitAccessVulkan, FragmentCoordinatesInputsAndSelfScaledTargets) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const struct {
        const char* what;
        u32 width;
        u32 height;
        bool self_scale;
        float x_scale;
        float y_scale;
    } rows[] = {
        {"native scene", 0, 0, false, 1.0f, 1.0f},
        {"scene twice as wide", 3840, 0, false, 0.5f, 1.0f},
        {"scene of the frame's own size", 1920, 1080, false, 1.0f, 1.0f},
        {"scene twice as high", 0, 2160, false, 1.0f, 0.5f},
        {"self-scaled target", 0, 0, true, 1.0f, 1.0f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VulkanRunner::Stages stages;
        stages.vertex = Glsl("vert", FullScreenWithInputVs);
        stages.fragment = FragmentShader(vk, row.self_scale);
        ASSERT_TRUE(SiritTest::Validates(stages.fragment)) << SiritTest::Disassemble(stages.fragment);
        PushData push{};
        push.scene_size = row.width | row.height << 16;
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image, Bytes(push)));
        for (u32 y = 0; y < ImageSize; y += 5) {
            for (u32 x = 0; x < ImageSize; x += 3) {
                const float* texel = reinterpret_cast<const float*>(&image.color[4 * (y * ImageSize + x)]);
                float want[4] = {(x + 0.5f) * row.x_scale, (y + 0.5f) * row.y_scale, -0.5f, 8.0f};
                if (row.self_scale) {
                    // Components 0 to 2 are squared, component 3 is stored as it is.
                    for (int c = 0; c < 3; ++c) {
                        want[c] *= want[c];
                    }
                }
                for (int c = 0; c < 4; ++c) {
                    EXPECT_NEAR(texel[c], want[c], 1e-4f) << "pixel " << x << "," << y << " component " << c;
                }
            }
        }
    }
}

// ---- Patch constants and tessellation levels ----

const char* const EmptyVs = R"(#version 450
void main() {
    gl_Position = vec4(0.0);
}
)";

/// Shows on the left half the patch variable at location 1 and on the right half the levels.
const char* const PatchReadTes = R"(#version 450
layout(quads, equal_spacing, ccw) in;
layout(location = 1) patch in vec4 components;
layout(location = 0) flat out vec4 value;
layout(location = 1) flat out vec4 levels;
void main() {
    gl_Position = vec4(gl_TessCoord.xy * 2.0 - 1.0, 0.5, 1.0);
    value = components;
    levels = vec4(gl_TessLevelOuter[0] * 1000.0 + gl_TessLevelOuter[1] * 100.0 + gl_TessLevelOuter[2] * 10.0 +
                  gl_TessLevelOuter[3], gl_TessLevelInner[0], gl_TessLevelInner[1], 0.0);
}
)";

const char* const HalvesFs = R"(#version 450
layout(location = 0) flat in vec4 value;
layout(location = 1) flat in vec4 levels;
layout(location = 0) out vec4 color;
void main() {
    color = gl_FragCoord.x < 8.0 ? value : levels;
}
)";

TEST(EmitAccessVulkan, TessellationReadsThePatchValuesAndLevelsTheControlStageSet) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Hull, SwStage::TessellationControl};
    s.profile = ProfileOf(vk);
    s.runtime.sw.tcs.num_input_control_points = 3;
    s.runtime.sw.tcs.num_threads = 3;
    s.runtime.sw.tcs.hs_output_base = 0x100;
    s.info.stores_tess_level_outer = true;
    s.info.stores_tess_level_inner = true;
    s.info.uses_patches = 1u << 1;
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    IR::IREmitter ir{*block};
    ir.Prologue();
    // Levels left, top, right, bottom 1 to 4, interior 5 and 6; components 4 to 7 of the patch.
    const IR::Patch levels[] = {IR::Patch::TessellationLodLeft,      IR::Patch::TessellationLodTop,
                                IR::Patch::TessellationLodRight,     IR::Patch::TessellationLodBottom,
                                IR::Patch::TessellationLodInteriorU, IR::Patch::TessellationLodInteriorV};
    for (u32 n = 0; n < 6; ++n) {
        ir.SetPatch(levels[n], ir.Imm32(static_cast<f32>(n + 1)));
    }
    for (u32 c = 4; c < 8; ++c) {
        ir.SetPatch(IR::PatchComponent(c), ir.Imm32(10.0f + c));
    }
    ir.Epilogue();
    p.Block(block);
    p.Return();
    VulkanRunner::Stages stages;
    stages.vertex = Glsl("vert", EmptyVs);
    stages.tess_control = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    stages.tess_eval = Glsl("tese", PatchReadTes);
    stages.fragment = Glsl("frag", HalvesFs);
    ASSERT_TRUE(SiritTest::Validates(stages.tess_control)) << SiritTest::Disassemble(stages.tess_control);
    VulkanRunner::Image image;
    ASSERT_TRUE(vk.Draw(stages, 3, 3, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image));
    for (u32 y = 1; y < ImageSize; y += 4) {
        for (const u32 x : {1u, 6u, 9u, 14u}) {
            float texel[4];
            std::memcpy(texel, &image.color[4 * (y * ImageSize + x)], sizeof(texel));
            const std::array<float, 4> want = x < 8 ? std::array<float, 4>{14.0f, 15.0f, 16.0f, 17.0f}
                                                    : std::array<float, 4>{1234.0f, 5.0f, 6.0f, 0.0f};
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_EQ(texel[c], want[c]) << "pixel " << x << "," << y << " component " << c;
            }
        }
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
