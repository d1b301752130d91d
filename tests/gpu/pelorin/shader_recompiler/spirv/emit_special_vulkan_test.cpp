// Draws on lavapipe under the validation layer: a vertex stage's object motion through buffers
// reached by device address, the fragment motion output, window-coordinate positions corrected in
// depth and turned into clip space at the end of the shader, and a discard that keeps the
// discarded fragment alive for its quad neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "body_program.h"
#include "glsl.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_special_vulkan_test {

using IR::Attribute;
using Op = IR::Opcode;
using SiritTest::VulkanRunner;
using Vec4 = std::array<f32, 4>;

// Width and height in pixels. The hard-coded pixel positions in the tests below hold only for 16.
constexpr u32 ImageSize = 16;

// The span borrows the object and copies nothing, so the value has to outlive its use. The tests
// pass a named local that lives past the draw.
template <typename T>
std::span<const u8> Bytes(const T& value) {
    return {reinterpret_cast<const u8*>(&value), sizeof(T)};
}

// Expects four 32-bit components per pixel in row order, so it fits only the R32G32B32A32_SFLOAT
// draws. Pixel (1, 1) starts at element 4 * (1 * 16 + 1) = 68. Coordinates are not range-checked.
Vec4 Texel(const VulkanRunner::Image& image, u32 x, u32 y) {
    Vec4 out;
    std::memcpy(out.data(), &image.color[4 * (y * ImageSize + x)], sizeof(out));
    return out;
}

/// A vertex stage writing all four position components.
StageFixture VertexStage(const VulkanRunner& vk) {
    // The attribute use is declared by hand, so it has to match the bodies built on this fixture:
    // they read VertexId and write Position0 components 0 to 3.
    StageFixture s{HwStage::Vertex, SwStage::Vertex};
    s.profile = ProfileOf(vk);
    s.info.loads.Set(Attribute::VertexId, 0);
    for (u32 c = 0; c < 4; ++c) {
        s.info.stores.Set(Attribute::Position0, c);
    }
    return s;
}

/// Bit `k` of `mask` as 0.0 or 1.0.
IR::F32 MaskBit(BodyProgram& b, const IR::U32& k, u32 mask) {
    // The mask is a constant in the generated shader and its lowest bit belongs to vertex 0. For k
    // = 4 and mask 0b010010 the shift leaves 1, which gives 1.0; for k = 3 it leaves 0b10, which
    // gives 0.0. k has to stay below 32.
    const IR::U32 bit = IR::U32{b.ir.BitwiseAnd(IR::U32{b.ir.ShiftRightLogical(b.ir.Imm32(mask), k)}, b.ir.Imm32(1u))};
    return IR::F32{b.Op(Op::ConvertF32U32, {bit})};
}

// Emits x * scale + offset as a multiply followed by an add. The inputs used here are small binary
// fractions, so the results are exact and can be compared for equality.
IR::F32 Fma(BodyProgram& b, const IR::F32& x, f32 scale, f32 offset) {
    return IR::F32{b.ir.FPAdd(IR::F32{b.ir.FPMul(x, b.ir.Imm32(scale))}, b.ir.Imm32(offset))};
}

void SetPosition(BodyProgram& b, const IR::F32& x, const IR::F32& y, const IR::F32& z, const IR::F32& w) {
    b.ir.SetAttribute(Attribute::Position0, x, 0);
    b.ir.SetAttribute(Attribute::Position0, y, 1);
    b.ir.SetAttribute(Attribute::Position0, z, 2);
    b.ir.SetAttribute(Attribute::Position0, w, 3);
}

// Writes 1.0 wherever the geometry covers a pixel, so coverage can be told from the background,
// which is expected to read 0.0.
const char* const ConstantColorFs = R"(#version 450
layout(location = 0) out vec4 color;
void main() {
    color = vec4(1.0);
}
)";

// ---- Vertex object motion ----

/// Two triangles: vertices 0 to 2 around the top-left quarter, 3 to 5 around the centre.
/// Vertex k: x = -1 + (k >= 3) + (k % 3 == 1), y = -1 + (k >= 3) + (k % 3 == 2), z = 0.25 + k / 8.
Vec4 PositionOf(u32 k) {
    // Host-side copy of the arithmetic in MotionVertexShader. The results are compared exactly, so
    // change both together. For k = 4: t = 1, 4 % 3 = 1, giving (1, 0, 0.75, 1).
    const f32 t = k >= 3 ? 1.0f : 0.0f;
    return {-1.0f + t + (k % 3 == 1 ? 1.0f : 0.0f), -1.0f + t + (k % 3 == 2 ? 1.0f : 0.0f), 0.25f + 0.125f * k,
            1.0f};
}

// The body itself writes nothing but the position. Storing it to the buffer and loading the
// previous one come from the motion_vectors switch, which is what the test checks.
Words MotionVertexShader(const VulkanRunner& vk) {
    StageFixture s = VertexStage(vk);
    s.runtime.hw.vs.motion_vectors = true;
    BodyProgram b{s};
    const IR::U32 k = b.ir.GetAttributeU32(Attribute::VertexId);
    const IR::F32 z = Fma(b, IR::F32{b.Op(Op::ConvertF32U32, {k})}, 0.125f, 0.25f);
    // The second triangle's vertices, then those one to the right of, or below, their corner.
    const IR::F32 second = MaskBit(b, k, 0b111000);
    // Mask 0b010010 picks vertices 1 and 4, and 0b100100 in the next line picks 2 and 5. Vertex 4
    // gets x = 1 + 1 - 1 = 1 and y = 1 + 0 - 1 = 0.
    const IR::F32 x = IR::F32{b.ir.FPAdd(IR::F32{b.ir.FPAdd(second, MaskBit(b, k, 0b010010))}, b.ir.Imm32(-1.0f))};
    const IR::F32 y = IR::F32{b.ir.FPAdd(IR::F32{b.ir.FPAdd(second, MaskBit(b, k, 0b100100))}, b.ir.Imm32(-1.0f))};
    SetPosition(b, x, y, z, b.ir.Imm32(1.0f));
    return b.Emit();
}

// Flat inputs carry the provoking vertex's value unblended across the triangle, so one pixel is
// enough to read back what a single vertex output.
const char* const MotionReadFs = R"(#version 450
layout(location = 30) flat in vec4 current;
layout(location = 31) flat in vec4 previous;
layout(location = 0) out vec4 color;
void main() {
    color = previous;
}
)";

/// The params entry's eight words.
struct MotionEntry {
    // Slots in the positions buffer, not bytes. Vertex k uses slot base + k - first_vertex, for
    // the store base and the load base alike.
    u32 store_base;
    u32 load_base;
    u32 vertices;
    // A combination of MotionVectors::FlagStore and FlagLoad. The rows below use 3 for both and 1
    // for the store alone.
    u32 flags;
    u32 first_vertex;
    u32 first_instance;
    u32 instances;
    // Fills the entry up to 32 bytes, so that entry n begins at byte 32 * n.
    u32 unused;
};

/// Clears the process-wide addresses when the test is done with them.
struct MotionAddresses {
    // Create this before building the vertex shader, so that the addresses are in place for both
    // the emission and the draw.
    MotionAddresses(u64 params, u64 positions) {
        MotionVectors::params_address = params;
        MotionVectors::positions_address = positions;
    }
    // Also runs when a failed ASSERT leaves the test early, so later tests never see addresses of
    // this test's buffers.
    ~MotionAddresses() {
        MotionVectors::params_address = 0;
        MotionVectors::positions_address = 0;
    }
};

TEST(EmitSpecialVulkan, VertexMotionStoresAndLoadsPositionsInRange) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // Stores can land in slots 8 to 13 and loads come from 20 to 25. The ranges do not overlap,
    // and the slots around them reveal a write that goes astray.
    constexpr u32 Slots = 32;
    constexpr u32 StoreBase = 8;
    constexpr u32 LoadBase = 20;
    // Differs in every slot and never equals a drawn position, so a wrong slot shows up by value.
    // Slot 20 holds (120, 220, 320, 22).
    const auto previous_of = [](u32 slot) {
        return Vec4{100.0f + slot, 200.0f + slot, 300.0f + slot, 2.0f + slot};
    };
    // With first_vertex = 1 the draw still starts at vertex 0, whose offset 0 - 1 would wrap
    // around in unsigned arithmetic. That vertex must neither store nor load.
    const struct {
        const char* what;
        u32 flags;
        u32 first_vertex;
        u32 instances;
    } rows[] = {
        {"store and load", 3, 0, 1},
        {"no flags", 0, 0, 1},
        {"store only", 1, 0, 1},
        {"vertex 0 below the first vertex", 3, 1, 1},
        {"no instance in range", 3, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // New buffers for each row, so stores made by one row cannot satisfy the next.
        auto& params = vk.CreateBuffer(2 * sizeof(MotionEntry));
        auto& positions = vk.CreateBuffer(Slots * sizeof(Vec4));
        // Entry 1 is this draw's (push member motion_param); entry 0 would store everywhere.
        params.As<MotionEntry>()[0] = {0, 0, 6, 3, 0, 0, 1, 0};
        params.As<MotionEntry>()[1] = {StoreBase, LoadBase, 6, row.flags, row.first_vertex, 0, row.instances, 0};
        for (u32 slot = 0; slot < Slots; ++slot) {
            positions.As<Vec4>()[slot] = previous_of(slot);
        }
        const MotionAddresses addresses{params.address, positions.address};
        VulkanRunner::Stages stages;
        stages.vertex = MotionVertexShader(vk);
        stages.fragment = Glsl("frag", MotionReadFs);
        ASSERT_TRUE(SiritTest::Validates(stages.vertex)) << SiritTest::Disassemble(stages.vertex);
        PushData push{};
        // Picks entry 1. Had entry 0 been used instead, the positions would land in slots 0 to 5
        // and fail the slot comparison.
        push.motion_param = 1;
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 6, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image, Bytes(push)));

        // The first comparison has to come before the subtraction, which is unsigned. With
        // first_vertex = 1, vertices 1 to 5 map to slots 8 to 12 and slot 13 keeps its old value.
        const auto in_range = [&](u32 k) { return k >= row.first_vertex && k - row.first_vertex < 6 && row.instances > 0; };
        const bool store = row.flags & MotionVectors::FlagStore;
        const bool load = row.flags & MotionVectors::FlagLoad;
        for (u32 slot = 0; slot < Slots; ++slot) {
            // Starting from the seeded value makes the loop check untouched slots as strictly as
            // written ones.
            Vec4 want = previous_of(slot);
            for (u32 k = 0; k < 6; ++k) {
                if (store && in_range(k) && slot == StoreBase + k - row.first_vertex) {
                    want = PositionOf(k);
                }
            }
            EXPECT_EQ(positions.As<Vec4>()[slot], want) << "slot " << slot;
        }
        // Each triangle shows its first vertex's previous position, z the validity flag.
        const std::pair<u32, std::array<u32, 2>> provoking[] = {{0, {1, 1}}, {3, {9, 9}}};
        // Pixels (1, 1) and (9, 9) lie just inside the corners of the first and second triangle,
        // away from their edges.
        for (const auto& [k, pixel] : provoking) {
            Vec4 want = PositionOf(k);
            // Without a load the vertex's own position stands in for the previous one and the flag
            // is 0. Vertex 3 then shows (0, 0, 0, 1).
            want[2] = 0.0f;
            if (load && in_range(k)) {
                // With first_vertex = 0, vertex 3 reads slot 23 and shows (123, 223, 1, 25): the
                // stored z of 323 is replaced by the flag.
                want = previous_of(LoadBase + k - row.first_vertex);
                want[2] = 1.0f;
            }
            EXPECT_EQ(Texel(image, pixel[0], pixel[1]), want) << "vertex " << k;
        }
    }
}

// ---- Fragment motion ----

const char* const MotionWriteVs = R"(#version 450
layout(push_constant) uniform Push {
    layout(offset = 80) vec4 current;
    layout(offset = 96) vec4 previous;
} push;
layout(location = 30) out vec4 current;
layout(location = 31) out vec4 previous;
void main() {
    vec2 p = vec2((gl_VertexIndex & 1) * 4.0 - 1.0, (gl_VertexIndex & 2) * 2.0 - 1.0);
    gl_Position = vec4(p, 0.5, 1.0);
    current = push.current;
    previous = push.previous;
}
)";

/// The fragment stage's motion output moved to location 0, the draw's one colour target.
Words MotionFragmentShader(const VulkanRunner& vk) {
    // The body is left empty, so the output under test comes solely from the motion_vectors
    // switch.
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.profile = ProfileOf(vk);
    s.runtime.hw.fs.motion_vectors = true;
    BodyProgram b{s};
    Words code = b.Emit();
    u32 moved = 0;
    // A SPIR-V module has a five-word header. Each instruction's first word then holds its length
    // in words in the upper half and the opcode in the lower half. For OpDecorate, word 2 is the
    // decoration and word 3 the location number.
    for (size_t at = 5; at < code.size(); at += code[at] >> 16) {
        const auto op = static_cast<spv::Op>(code[at] & 0xFFFF);
        if (op == spv::Op::OpDecorate && code[at + 2] == static_cast<u32>(spv::Decoration::Location) &&
            code[at + 3] == MotionVectors::Output) {
            code[at + 3] = 0;
            ++moved;
        }
    }
    // With no match the draw would not show the motion output at all. This is EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(moved, 1u);
    return code;
}

// MotionWriteVs reads current at byte 80 and previous at byte 96, so PushData has to take up
// exactly 80 bytes.
struct MotionPush {
    PushData data;
    Vec4 current;
    Vec4 previous;
};

TEST(EmitSpecialVulkan, FragmentMotionIsValidOnlyAboveTheSmallestW) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // The bound itself is invalid, since the comparison is strict. The rows test w exactly at it
    // and the next larger float.
    constexpr f32 MinW = 1.0e-5f;
    const struct {
        const char* what;
        Vec4 current;
        Vec4 previous;
    } rows[] = {
        {"both valid", {0.5f, 0.25f, 0.0f, 1.0f}, {0.7f, 0.05f, 1.0f, 1.0f}},
        {"divided by w", {1.0f, 2.0f, 0.0f, 2.0f}, {3.0f, -1.0f, 1.0f, 4.0f}},
        {"previous not loaded", {0.5f, 0.25f, 0.0f, 1.0f}, {0.5f, 0.5f, 0.0f, 1.0f}},
        {"previous w at the bound", {0.5f, 0.25f, 0.0f, 1.0f}, {0.7f, 0.05f, 1.0f, MinW}},
        {"current w at the bound", {0.5f, 0.25f, 0.0f, MinW}, {0.7f, 0.05f, 1.0f, 1.0f}},
        {"previous w just above", {0.5f, 0.25f, 0.0f, 1.0f}, {0.7e-5f, 0.0f, 1.0f, std::nextafter(MinW, 1.0f)}},
    };
    const Words fragment = MotionFragmentShader(vk);
    ASSERT_TRUE(SiritTest::Validates(fragment)) << SiritTest::Disassemble(fragment);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MotionPush push{};
        // Unequal scales, so that swapping the axes would change the result.
        push.data.xscale = 2.0f;
        push.data.yscale = 4.0f;
        push.current = row.current;
        push.previous = row.previous;
        VulkanRunner::Stages stages;
        // All three vertices pass on the same two vectors, so interpolation leaves them constant
        // and every pixel should show the same motion.
        stages.vertex = Glsl("vert", MotionWriteVs);
        stages.fragment = fragment;
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image, Bytes(push)));
        const auto& c = row.current;
        const auto& q = row.previous;
        const bool valid = q[3] > MinW && c[3] > MinW;
        // In the "divided by w" row, x = (3/4 - 1/2) * 2 = 0.5 and y = (-1/4 - 2/2) * 4 = -5. The
        // load flag in q[2] is only passed through: when it is 0 but both w are valid, x and y are
        // still computed.
        const Vec4 want = valid ? Vec4{(q[0] / q[3] - c[0] / c[3]) * 2.0f, (q[1] / q[3] - c[1] / c[3]) * 4.0f, q[2], 0.5f}
                                : Vec4{0.0f, 0.0f, 0.0f, 0.5f};
        // Samples both ends and the middle of the diagonal: pixels (0, 15), (7, 8) and (15, 0).
        for (const u32 p : {0u, 7u, 15u}) {
            const Vec4 got = Texel(image, p, 15 - p);
            for (u32 comp = 0; comp < 4; ++comp) {
                if (valid) {
                    // The tolerance is absolute up to magnitude 1 and relative above it, so -5 may
                    // be off by 5e-4. Invalid motion has to be exactly zero.
                    EXPECT_NEAR(got[comp], want[comp], 1e-4f * std::max(1.0f, std::abs(want[comp])))
                        << "pixel " << p << " component " << comp;
                } else {
                    EXPECT_EQ(got[comp], want[comp]) << "pixel " << p << " component " << comp;
                }
            }
        }
    }
}

// ---- Depth fix-up and clip-space conversion ----

/// The rectangle from window pixel (2, 4) to (10, 12) at depth z = 0.5, w = 1, as two triangles.
Words WindowRectShader(const VulkanRunner& vk, u32 max_viewport, bool depth_fixup) {
    StageFixture s = VertexStage(vk);
    // Replaces the limits that VertexStage took from the real device, so it has to follow that
    // call.
    s.profile.max_viewport_width = s.profile.max_viewport_height = max_viewport;
    s.runtime.hw.vs.clip_disable = true;
    s.runtime.hw.vs.emulate_depth_negative_one_to_one = depth_fixup;
    BodyProgram b{s};
    const IR::U32 k = b.ir.GetAttributeU32(Attribute::VertexId);
    // Vertices 1, 3 and 4 get x = 1 * 8 + 2 = 10 and the others x = 2. In the next line, vertices
    // 2, 4 and 5 get y = 12. The two triangles share the diagonal from (10, 4) to (2, 12).
    const IR::F32 x = Fma(b, MaskBit(b, k, 0b011010), 8.0f, 2.0f);
    const IR::F32 y = Fma(b, MaskBit(b, k, 0b110100), 8.0f, 4.0f);
    SetPosition(b, x, y, b.ir.Imm32(0.5f), b.ir.Imm32(1.0f));
    return b.Emit();
}

TEST(EmitSpecialVulkan, WindowPositionsBecomeClipSpaceAfterTheDepthFixUp) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    // The fix-up maps z to (z + w) / 2, so 0.5 becomes (0.5 + 1) / 2 = 0.75. Without it the depth
    // stays 0.5.
    const struct {
        const char* what;
        u32 max_viewport;
        bool depth_fixup;
        f32 depth;
    } rows[] = {
        {"device limit 16384", 16384, true, 0.75f},
        {"limit 32768 still divides by 8192", 32768, true, 0.75f},
        {"no depth fix-up", 32768, false, 0.5f},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        VulkanRunner::Stages stages;
        stages.vertex = WindowRectShader(vk, row.max_viewport, row.depth_fixup);
        stages.fragment = Glsl("frag", ConstantColorFs);
        ASSERT_TRUE(SiritTest::Validates(stages.vertex)) << SiritTest::Disassemble(stages.vertex);
        // Window pixels scaled onto the half extent 8192: x' = x * 1024 / 8192 - 1 = x / 8 - 1.
        PushData push{};
        // The rectangle's left edge at 2 becomes -0.75 in clip space, and its right edge at 10
        // becomes 0.25. On a 16-pixel image these are pixels 2 and 10 again.
        push.xscale = push.yscale = 1024.0f;
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 6, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, true, image, Bytes(push)));
        for (u32 y = 0; y < ImageSize; ++y) {
            for (u32 x = 0; x < ImageSize; ++x) {
                // The upper bounds are exclusive because coverage is decided at pixel centres: 9.5
                // lies inside the edge at 10, while 10.5 does not.
                const bool inside = x >= 2 && x < 10 && y >= 4 && y < 12;
                EXPECT_EQ(Texel(image, x, y)[0], inside ? 1.0f : 0.0f) << "pixel " << x << "," << y;
                EXPECT_EQ(image.depth[y * ImageSize + x], inside ? row.depth : 1.0f) << "pixel " << x << "," << y;
            }
        }
    }
}

// ---- Discard ----

TEST(EmitSpecialVulkan, DiscardedFragmentsWriteNothingAndStillServeTheirQuad) {
    VulkanRunner vk{true};
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    s.profile = ProfileOf(vk);
    // Discard and quad use are declared by hand, to match the DiscardCond and QuadBroadcast
    // operations emitted below.
    s.info.has_discard = true;
    s.info.uses_group_quad = true;
    s.info.loads.Set(Attribute::FragCoord, 0);
    for (u32 c = 0; c < 4; ++c) {
        s.info.stores.Set(Attribute::RenderTarget0, c);
    }
    BodyProgram b{s};
    auto& ir = b.ir;
    const IR::F32 x = ir.GetAttribute(Attribute::FragCoord, 0);
    // FragCoord is at the pixel centre, so the conversion drops the half: 3.5 becomes column 3,
    // which is odd and discarded.
    const IR::U32 column = IR::U32{b.Op(Op::ConvertU32F32, {x})};
    // Odd columns, the right half of every quad, are discarded.
    b.Op(Op::DiscardCond, {ir.INotEqual(IR::U32{ir.BitwiseAnd(column, ir.Imm32(1u))}, ir.Imm32(0u))});
    // The broadcast is given integer bits, so the coordinate is bit-cast before it and back after
    // it, which keeps its value unchanged.
    const IR::U32 bits = ir.BitCast<IR::U32, IR::F32>(x);
    const auto lane_x = [&](u32 lane) { return ir.BitCast<IR::F32, IR::U32>(IR::U32{b.Op(Op::QuadBroadcast, {bits, ir.Imm32(lane)})}); };
    // Lane 1 is the quad's right-hand pixel, which has already been discarded. The difference is 1
    // only if that invocation keeps running and supplies its coordinate: for columns 4 and 5, 5.5
    // - 4.5 = 1.
    ir.SetAttribute(Attribute::RenderTarget0, IR::F32{ir.FPSub(lane_x(1), lane_x(0))}, 0);
    ir.SetAttribute(Attribute::RenderTarget0, x, 1);
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 2);
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 3);
    VulkanRunner::Stages stages;
    stages.vertex = Glsl("vert", FullScreenVs);
    stages.fragment = b.Emit();
    ASSERT_TRUE(SiritTest::Validates(stages.fragment)) << SiritTest::Disassemble(stages.fragment);
    VulkanRunner::Image image;
    ASSERT_TRUE(vk.Draw(stages, 3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image));
    for (u32 y = 0; y < ImageSize; ++y) {
        for (u32 x_pixel = 0; x_pixel < ImageSize; ++x_pixel) {
            // Odd columns keep the zero background. Column 4 shows (1, 4.5, 1, 1): the lane
            // difference, its own coordinate and the two constants.
            const Vec4 want = x_pixel % 2 ? Vec4{} : Vec4{1.0f, x_pixel + 0.5f, 1.0f, 1.0f};
            EXPECT_EQ(Texel(image, x_pixel, y), want) << "pixel " << x_pixel << "," << y;
        }
    }
}

} // namespace emit_special_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
