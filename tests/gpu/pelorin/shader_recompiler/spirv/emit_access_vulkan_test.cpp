// Context access run on lavapipe: raw buffer loads and stores of every width through a binding
// whose guest data starts at lavapipe's storage-offset alignment, a fragment shader whose
// fragment coordinates, inputs and render-target writes come back through the colour target,
// integer vertex attributes carried through a flat varying into an integer target, and a
// tessellated draw whose evaluation stage reads the patch values and levels a control stage set.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "../../video_core/amdgpu/fake_guest_memory.h"
#include "body_program.h"
#include "emit_fixture.h"
#include "glsl.h"
#include "program_builder.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_access_vulkan_test {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using IR::Attribute;
using SiritTest::VulkanRunner;

// The span points at `value` itself and copies nothing, so the argument has to outlive each use of
// the span.
template <typename T>
std::span<const u8> Bytes(const T& value) {
    return {reinterpret_cast<const u8*>(&value), sizeof(T)};
}

// ---- Raw buffer accesses ----

/// Byte offset of the guest data inside the binding: lavapipe's storage-buffer offset alignment.
constexpr u32 GuestOffset = 16;

/// One load and store pair: `count` elements of `size` bytes copied from element `from` to `to`.
struct Copy {
    // The name is more than a label: `EmitCopy` picks the load and store instructions by it.
    const char* what;
    u32 size;
    u32 count;
    // Both positions count elements of `size` bytes, not bytes. The U16 row goes from element 5,
    // guest byte 10, to element 151, guest byte 302.
    u32 from;
    u32 to;
};

// Sources below guest byte 100, destinations one after another from guest byte 300.
constexpr Copy Copies[] = {
    {"U8", 1, 1, 3, 300},     {"U16", 2, 1, 5, 151},   {"U32", 4, 1, 7, 76},    {"U32x2", 4, 2, 1, 77},
    {"U32x3", 4, 3, 2, 79},   {"U32x4", 4, 4, 9, 82},  {"F32", 4, 1, 11, 86},   {"F32x2", 4, 2, 13, 87},
    {"F32x3", 4, 3, 4, 89},   {"F32x4", 4, 4, 20, 92}, {"U64", 8, 1, 3, 48},    {"ReadConstBuffer", 4, 1, 6, 98},
};

// Appends one load and one store on buffer 0. The indices are passed in elements, as the table
// gives them, and each branch uses the same width on both sides.
void EmitCopy(IR::IREmitter& ir, const Copy& c) {
    const IR::Value handle = ir.Imm32(0u);
    const IR::U32 from = ir.Imm32(c.from);
    const IR::U32 to = ir.Imm32(c.to);
    const std::string_view what{c.what};
    // The exact names are tested before the first letter. "U8", "U16" and "U64" would otherwise be
    // taken for 32-bit loads by the 'U' branch, and "ReadConstBuffer" would fall through to the
    // f32 branch.
    if (what == "ReadConstBuffer") {
        ir.StoreBufferU32(1, handle, to, ir.ReadConstBuffer(handle, from), {});
    } else if (what == "U8") {
        ir.StoreBufferU8(handle, to, ir.LoadBufferU8(handle, from, {}), {});
    } else if (what == "U16") {
        ir.StoreBufferU16(handle, to, ir.LoadBufferU16(handle, from, {}), {});
    } else if (what == "U64") {
        ir.StoreBufferU64(handle, to, ir.LoadBufferU64(handle, from, {}), {});
    } else if (what[0] == 'U') {
        // One branch serves U32 to U32x4, with the number of components taken from the row.
        ir.StoreBufferU32(c.count, handle, to, ir.LoadBufferU32(c.count, handle, from, {}), {});
    } else {
        ir.StoreBufferF32(c.count, handle, to, ir.LoadBufferF32(c.count, handle, from, {}), {});
    }
}

// All copies run in one dispatch of one invocation. The result is compared with the same copies
// done on the CPU, with the guest data starting 16 bytes into the binding.
TEST(EmitAccessVulkan, EveryBufferWidthAddsTheBindingOffsetOnce) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    // Set after the device's profile is taken, so that the shader has to add the offset from the
    // push data whatever the device reports.
    s.profile.needs_buffer_offsets = true;
    s.runtime.hw.cs.workgroup_size = {1, 1, 1};
    // One binding is declared with every element type that the copies use.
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
        // Neighbouring bytes differ, and a value repeats only after 256 bytes because 7 is odd:
        // byte 0 holds 1, byte 1 holds 8, byte 37 holds 260 - 256 = 4. Reading 16 bytes too far
        // changes each byte by 112, so a wrong offset shows.
        bytes[i] = static_cast<u8>(i * 7 + 1);
    }
    // `bytes` is the memory the shader writes to, so the initial contents have to be copied before
    // the dispatch.
    const std::vector<u8> before(bytes, bytes + Size);
    PushData push{};
    // The buffer is bound from its start, and only the push data tells the shader where the guest
    // data begins.
    push.AddOffset(0, GuestOffset);
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1, Bytes(push)));

    std::vector<u8> expected = before;
    for (const Copy& c : Copies) {
        const u32 length = c.size * c.count;
        // For the U16 row this copies two bytes from 16 + 5 * 2 = 26 to 16 + 151 * 2 = 318. Adding
        // the offset twice would write at 334, leaving it out at 302. Sources end below guest byte
        // 100 and destinations start at 300, so the order of the copies does not matter.
        std::memcpy(&expected[GuestOffset + c.to * c.size], &before[GuestOffset + c.from * c.size], length);
    }
    // Compares the whole buffer, not just the destinations, so a store that lands elsewhere or is
    // too wide fails as well.
    for (u32 i = 0; i < Size; ++i) {
        ASSERT_EQ(bytes[i], expected[i]) << "byte " << i;
    }
}

// ---- Fragment context ----

constexpr u32 ImageSize = 16;

// Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
// target. All three carry the same attribute, so interpolation leaves its values as they are.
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
    // The self-scale setting is an input of the emission, not of the draw, so each of its values
    // needs its own module.
    s.runtime.hw.fs.color_buffers[0].blend_self_scale = blend_self_scale;
    s.runtime.hw.fs.num_inputs = 1;
    // Input 0 takes parameter 0, which pairs with location 0 of the vertex shader above.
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
    // The coordinates go to components 0 and 1 and two input components to 2 and 3, so a single
    // texel shows both.
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::FragCoord, 0), 0);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::FragCoord, 1), 1);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::Param0, 1), 2);
    ir.SetAttribute(Attribute::RenderTarget0, ir.GetAttribute(Attribute::Param0, 3), 3);
    ir.Epilogue();
    p.Block(block);
    p.Return();
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

// A scene size of 0 leaves its axis unscaled. Otherwise the shader's coordinate shrinks by the
// frame size over the scene size: a width of 3840 gives 1920 / 3840 = 0.5. One axis is changed at
// a time, so a mix-up of x and y shows.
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
        // The shift binds tighter than the or, so the width fills the low 16 bits and the height
        // the high 16: 1920 by 1080 packs to 0x04380780.
        push.scene_size = row.width | row.height << 16;
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image, Bytes(push)));
        // Steps of 5 and 3 both start at 0 and end at 15, so the first and last rows and columns
        // are among the samples.
        for (u32 y = 0; y < ImageSize; y += 5) {
            for (u32 x = 0; x < ImageSize; x += 3) {
                // The image comes back as 32-bit words, four to a texel; for a float target they
                // are read as the floats they encode.
                const float* texel = reinterpret_cast<const float*>(&image.color[4 * (y * ImageSize + x)]);
                // Fragment coordinates lie at pixel centres. Pixel (3, 5) in the scene twice as
                // wide gives (3.5 * 0.5, 5.5) = (1.75, 5.5).
                float want[4] = {(x + 0.5f) * row.x_scale, (y + 0.5f) * row.y_scale, -0.5f, 8.0f};
                if (row.self_scale) {
                    // Components 0 to 2 are squared, component 3 is stored as it is.
                    for (int c = 0; c < 3; ++c) {
                        // The input -0.5 comes back as 0.25, and the x coordinate 15.5 as 240.25,
                        // while component 3 stays 8.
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

// ---- Integer vertex attributes and flat integer varyings ----

/// A fetch subroutine loading two attributes from the descriptors at dwords 0 and 4 of the table
/// in s[2:3] (encodings from llvm-mc -mcpu=bonaire).
constexpr std::array<u32, 10> TwoAttributeFetch{
    0xC0840300,             // s_load_dwordx4 s[8:11], s[2:3], 0x0
    0xC0860304,             // s_load_dwordx4 s[12:15], s[2:3], 0x4
    0xBF8C007F,             // s_waitcnt lgkmcnt(0)
    0xE00C2000, 0x80020400, // buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
    0xE00C2000, 0x80030800, // buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen
    0xBF8C0000,             // s_waitcnt 0
    0xBE802000,             // s_setpc_b64 s[0:1]
};

/// One integer vertex format: the guest descriptor's formats and the host's.
struct IntegerAttribute {
    // The host format has to describe the same layout as the two guest formats: the guest pair
    // shapes the shader's input and the host format shapes the draw's.
    const char* what;
    DataFormat data_format;
    NumberFormat num_format;
    VkFormat host_format;
    u32 components;
    // Bits of one component, so that components * bits / 8 is the stride of the vertex data.
    u32 bits;
};

// The 32-bit formats must pass each bit through unchanged. The 16-bit ones hold only the low half
// of each strip value and show how it is widened.
constexpr IntegerAttribute IntegerAttributes[] = {
    {"R32 UINT", DataFormat::Format32, NumberFormat::Uint, VK_FORMAT_R32_UINT, 1, 32},
    {"RG32 UINT", DataFormat::Format32_32, NumberFormat::Uint, VK_FORMAT_R32G32_UINT, 2, 32},
    {"R32 SINT", DataFormat::Format32, NumberFormat::Sint, VK_FORMAT_R32_SINT, 1, 32},
    {"RG32 SINT", DataFormat::Format32_32, NumberFormat::Sint, VK_FORMAT_R32G32_SINT, 2, 32},
    {"RG16 UINT", DataFormat::Format16_16, NumberFormat::Uint, VK_FORMAT_R16G16_UINT, 2, 16},
    {"RG16 SINT, sign-extended", DataFormat::Format16_16, NumberFormat::Sint, VK_FORMAT_R16G16_SINT, 2, 16},
};

/// Eight strips, two pixels high, each drawn as two triangles whose six vertices carry one value.
constexpr u32 Strips = 8;
// With 8 strips this makes 48 vertices, the record count of both descriptors and the vertex count
// of the draw.
constexpr u32 VerticesPerStrip = 6;
/// Per strip, components 0 and 1: above 2^31, negative as signed, and NaN patterns as f32.
constexpr std::array<std::array<u32, 2>, Strips> StripValues{{
    {0x00000000, 0x00000001},
    {0x7FFFFFFF, 0x80000000},
    {0xFFFFFFFF, 0xFFFFFFFE},
    {0xDEADBEEF, 0x12345678},
    {0x7FC00001, 0xFF800001},
    {0x80000001, 0x0000FFFF},
    {0xFFFF8000, 0x00007FFF},
    {0x3F800000, 0xC0000000},
}};

/// A descriptor table of the position attribute (RG32 float) and the integer attribute.
std::array<u32, 8> AttributeTable(const IntegerAttribute& a) {
    // Builds the eight dwords that the fetch subroutine loads its two descriptors from.
    AmdGpu::Buffer position{};
    // The test maps no guest memory at either base address; the draw takes its vertices from
    // Vulkan buffers, and the descriptors serve the emission of the shader.
    position.base_address = 0x5000;
    position.num_records = Strips * VerticesPerStrip;
    position.data_format = static_cast<u32>(DataFormat::Format32_32);
    position.num_format = static_cast<u32>(NumberFormat::Float);
    // Starts as a copy of the position descriptor, so the record count is shared and only the
    // address and the formats differ.
    AmdGpu::Buffer value = position;
    value.base_address = 0x6000;
    value.data_format = static_cast<u32>(a.data_format);
    value.num_format = static_cast<u32>(a.num_format);
    std::array<u32, 8> table{};
    const auto p = TestSupport::Dwords<AmdGpu::Buffer, 4>(position);
    const auto v = TestSupport::Dwords<AmdGpu::Buffer, 4>(value);
    std::copy(p.begin(), p.end(), table.begin());
    // The second descriptor starts at dword 4, the offset of the subroutine's second scalar load.
    std::copy(v.begin(), v.end(), table.begin() + 4);
    return table;
}

/// A vertex stage placing Param0.xy as the position and passing the four components of Param1,
/// the integer attribute, to output Param0.
Words IntegerPassVertexShader(const VulkanRunner& vk, const std::array<u32, 8>& table) {
    StageFixture s{HwStage::Vertex, SwStage::Vertex};
    s.profile = ProfileOf(vk);
    // The emission works from these two pointers, so the subroutine and the table have to be
    // mapped in the fake guest memory while this function runs.
    s.AttachFetch(TwoAttributeFetch.data(), table.data());
    for (u32 c = 0; c < 4; ++c) {
        // Param0 and Param1 as loads are the vertex attributes; Param0 as a store is the first
        // output, a separate thing under the same name.
        s.info.loads.Set(Attribute::Param1, c);
        s.info.stores.Set(Attribute::Param0, c);
        s.info.stores.Set(Attribute::Position0, c);
    }
    s.info.loads.Set(Attribute::Param0, 0);
    s.info.loads.Set(Attribute::Param0, 1);
    // The constructor already emits the prologue, so the fixture is filled in before it, and
    // `Emit` adds the epilogue and the return.
    BodyProgram b{s};
    b.ir.SetAttribute(Attribute::Position0, b.ir.GetAttribute(Attribute::Param0, 0), 0);
    b.ir.SetAttribute(Attribute::Position0, b.ir.GetAttribute(Attribute::Param0, 1), 1);
    b.ir.SetAttribute(Attribute::Position0, b.ir.Imm32(0.5f), 2);
    b.ir.SetAttribute(Attribute::Position0, b.ir.Imm32(1.0f), 3);
    for (u32 c = 0; c < 4; ++c) {
        // The components pass through the IR as f32 although they are integers. The strip values
        // that are NaN patterns as floats would reveal a conversion or a float operation on the
        // way.
        b.ir.SetAttribute(Attribute::Param0, b.ir.GetAttribute(Attribute::Param1, c), c);
    }
    return b.Emit();
}

/// A fragment stage writing its flat input Param0 to the unsigned integer render target 0.
Words FlatIntegerFragmentShader(const VulkanRunner& vk) {
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.profile = ProfileOf(vk);
    // Makes render target 0 an unsigned integer output, to match the R32G32B32A32_UINT image of
    // the draw.
    s.runtime.hw.fs.color_buffers[0].num_format = static_cast<u32>(NumberFormat::Uint);
    s.runtime.hw.fs.num_inputs = 1;
    s.runtime.hw.fs.inputs[0].param_index = 0;
    // Integer inputs cannot be interpolated, and Vulkan requires them to be flat in a fragment
    // shader.
    s.info.fs_interpolation[0].primary = Info::Interpolation::Qualifier::Flat;
    for (u32 c = 0; c < 4; ++c) {
        s.info.loads.Set(Attribute::Param0, c);
        s.info.stores.Set(Attribute::RenderTarget0, c);
    }
    BodyProgram b{s};
    for (u32 c = 0; c < 4; ++c) {
        b.ir.SetAttribute(Attribute::RenderTarget0, b.ir.GetAttribute(Attribute::Param0, c), c);
    }
    return b.Emit();
}

/// What the shader reads for component `c` of strip `k`: the stored value widened by the
/// format's signedness, and (0, 1) for the components the format lacks.
u32 ExpectedComponent(const IntegerAttribute& a, u32 k, u32 c) {
    // For R32 UINT the components 1 to 3 read as 0, 0 and 1. The last is the integer 1, not the
    // bits of 1.0f.
    if (c >= a.components) {
        return c == 3 ? 1 : 0;
    }
    const u32 stored = StripValues[k][c];
    if (a.bits == 32) {
        return stored;
    }
    // The cast to 16 bits drops the high half before the sign is extended. Strip 6 stores
    // 0xFFFF8000 in component 0: RG16 SINT reads 0xFFFF8000, and RG16 UINT reads 0x00008000.
    return a.num_format == NumberFormat::Sint ? static_cast<u32>(static_cast<s32>(static_cast<s16>(stored)))
                                              : stored & 0xFFFF;
}

TEST(EmitAccessVulkan, IntegerVertexAttributesReachAFlatIntegerInputBitForBit) {
    // Validation checks that each input's signedness matches its vertex format's.
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    AmdGpu::TestSupport::FakeGuestMemory memory;
    // The subroutine is the same for every format, so it stays mapped for the whole test, while
    // each table is mapped only around its shader's emission.
    memory.Map(TwoAttributeFetch.data(), sizeof(TwoAttributeFetch));

    constexpr u32 Vertices = Strips * VerticesPerStrip;
    auto& positions = vk.CreateBuffer(Vertices * 8, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    for (u32 k = 0; k < Strips; ++k) {
        // Strip 0 reaches from -1 to -0.75 and strip 7 from 0.75 to 1. Multiplying by 2.0f first
        // makes the division a float one; `k / Strips` on its own would be 0.
        const float top = -1.0f + 2.0f * k / Strips;
        const float bottom = -1.0f + 2.0f * (k + 1) / Strips;
        const float corners[VerticesPerStrip][2] = {{-1, top}, {1, top},    {-1, bottom},
                                                    {1, top},  {1, bottom}, {-1, bottom}};
        std::memcpy(positions.As<float>() + k * VerticesPerStrip * 2, corners, sizeof(corners));
    }
    // Does not depend on the vertex format, so one module serves all rows.
    const Words fragment = FlatIntegerFragmentShader(vk);
    ASSERT_TRUE(SiritTest::Validates(fragment)) << SiritTest::Disassemble(fragment);

    for (const IntegerAttribute& a : IntegerAttributes) {
        SCOPED_TRACE(a.what);
        const std::array<u32, 8> table = AttributeTable(a);
        // The table is a local of the loop body, so it is mapped for the emission of the vertex
        // stage and unmapped again before it goes out of scope.
        memory.Map(table.data(), sizeof(table));
        VulkanRunner::Stages stages;
        stages.vertex = IntegerPassVertexShader(vk, table);
        stages.fragment = fragment;
        memory.Unmap(table.data());
        ASSERT_TRUE(SiritTest::Validates(stages.vertex)) << SiritTest::Disassemble(stages.vertex);

        // RG16 gives 2 * 16 / 8 = 4 bytes and RG32 gives 8.
        const u32 stride = a.components * a.bits / 8;
        auto& values = vk.CreateBuffer(Vertices * stride, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        for (u32 v = 0; v < Vertices; ++v) {
            for (u32 c = 0; c < a.components; ++c) {
                // The division gives all six vertices of a strip the same value, so it does not
                // matter which vertex a flat input is taken from.
                const u32 value = StripValues[v / VerticesPerStrip][c];
                if (a.bits == 32) {
                    values.As<u32>()[v * a.components + c] = value;
                } else {
                    values.As<u16>()[v * a.components + c] = static_cast<u16>(value);
                }
            }
        }
        // Location 0 is the position and location 1 the integer attribute, in the order of the
        // descriptor table.
        const std::array<VulkanRunner::VertexAttribute, 2> attributes{{
            {0, VK_FORMAT_R32G32_SFLOAT, &positions, 8},
            {1, a.host_format, &values, stride},
        }};
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, Vertices, 0, VK_FORMAT_R32G32B32A32_UINT, ImageSize, false, image, {}, {},
                            attributes));
        for (u32 y = 0; y < ImageSize; ++y) {
            // Two rows of pixels belong to each strip: rows 0 and 1 give 0, and row 5 gives 5 * 8
            // / 16 = 2.
            const u32 k = y * Strips / ImageSize;
            for (u32 x = 0; x < ImageSize; x += 5) {
                for (u32 c = 0; c < 4; ++c) {
                    // Integers are compared exactly, including the components that the format
                    // lacks.
                    EXPECT_EQ(image.color[4 * (y * ImageSize + x) + c], ExpectedComponent(a, k, c))
                        << "strip " << k << " pixel " << x << "," << y << " component " << c;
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

// Pixel centres lie at halves, so column 7 (7.5) still shows the patch values and column 8 (8.5)
// the levels.
const char* const HalvesFs = R"(#version 450
layout(location = 0) flat in vec4 value;
layout(location = 1) flat in vec4 levels;
layout(location = 0) out vec4 color;
void main() {
    color = gl_FragCoord.x < 8.0 ? value : levels;
}
)";

// Only the control stage comes from the emission under test. The other stages are compiled from
// GLSL, so they check its output locations and built-ins independently.
TEST(EmitAccessVulkan, TessellationReadsThePatchValuesAndLevelsTheControlStageSet) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Hull, SwStage::TessellationControl};
    s.profile = ProfileOf(vk);
    // The three control points match the three vertices and the patch size of 3 given to the draw,
    // which makes a single patch.
    s.runtime.sw.tcs.num_input_control_points = 3;
    s.runtime.sw.tcs.num_threads = 3;
    s.runtime.sw.tcs.hs_output_base = 0x100;
    s.info.stores_tess_level_outer = true;
    s.info.stores_tess_level_inner = true;
    // Bit 1 is the patch variable that the evaluation shader reads at location 1.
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
        // Each level gets a different value, so two swapped levels change the result. The
        // evaluation shader packs the outer ones as 1 * 1000 + 2 * 100 + 3 * 10 + 4 = 1234.
        ir.SetPatch(levels[n], ir.Imm32(static_cast<f32>(n + 1)));
    }
    for (u32 c = 4; c < 8; ++c) {
        // Components 4 to 7 are the four components of patch variable 1 and receive 14 to 17.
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
        // Two columns from each half of the target, so both outputs of the evaluation stage are
        // checked in each sampled row.
        for (const u32 x : {1u, 6u, 9u, 14u}) {
            float texel[4];
            // The colour data is stored as integer words; copying the bytes gives the floats that
            // the target holds.
            std::memcpy(texel, &image.color[4 * (y * ImageSize + x)], sizeof(texel));
            const std::array<float, 4> want = x < 8 ? std::array<float, 4>{14.0f, 15.0f, 16.0f, 17.0f}
                                                    : std::array<float, 4>{1234.0f, 5.0f, 6.0f, 0.0f};
            for (u32 c = 0; c < 4; ++c) {
                // Exact comparison works here: the varyings are flat, and these small whole
                // numbers have exact float values.
                EXPECT_EQ(texel[c], want[c]) << "pixel " << x << "," << y << " component " << c;
            }
        }
    }
}

} // namespace emit_access_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
