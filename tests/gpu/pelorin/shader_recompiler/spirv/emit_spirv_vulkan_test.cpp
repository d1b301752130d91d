// Whole modules from structured IR programs, validated and run on lavapipe: branches, nested
// loops with break and a skipped tail, and phis at every kind of merge, against a CPU model of
// the same program; the fragment loop bound drawn; the rect- and quad-list helper shaders and
// the clip-distance discard shader drawn with vertex and fragment shaders of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"

#include "emit_fixture.h"
#include "glsl.h"
#include "program_builder.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_spirv_vulkan_test {

using SiritTest::VulkanRunner;
using IR::Attribute;

constexpr u32 NumGroups = 4;
// Four groups of 64 give 256 invocations. Input and output have one element for each, so no two
// invocations store to the same place.
constexpr u32 NumInvocations = NumGroups * 64;

/// The invocation's global index, after the prologue.
IR::U32 GlobalIndex(IR::IREmitter& ir) {
    // The prologue has to come before the attribute reads, so this is called once per program, on
    // the entry block's emitter. Invocation 5 of group 3 gets 3 * 64 + 5 = 197.
    ir.Prologue();
    const IR::U32 local = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const IR::U32 group = ir.GetAttributeU32(Attribute::WorkgroupId, 0);
    return IR::U32{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(64u))}, local)};
}

IR::U32 Load(IR::IREmitter& ir, const IR::U32& index) {
    // The index counts 32-bit elements and not bytes, so element i of the host's vector is the one
    // invocation i loads.
    return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), index, {})};
}

void Store(IR::IREmitter& ir, const IR::U32& index, const IR::U32& value) {
    ir.StoreBufferU32(1, ir.Imm32(0u), index, value, {});
}

/// Runs the module over a buffer filled with `input` and returns the buffer afterwards.
std::vector<u32> RunOver(VulkanRunner& vk, const Words& code, const std::vector<u32>& input) {
    // The size is in bytes, four for each element.
    auto& buffer = vk.CreateBuffer(input.size() * 4);
    std::copy(input.begin(), input.end(), buffer.As<u32>());
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failed run the buffer is still returned and the caller's comparison goes on.
    EXPECT_TRUE(vk.RunCompute(code, bindings, NumGroups));
    return {buffer.As<u32>(), buffer.As<u32>() + input.size()};
}

// The second condition is the negation of the first, so exactly one of the two side blocks runs.
// An input of 98 takes the first and gives 294; 105 takes the second and gives 1105.
TEST(EmitSpirvVulkan, IfAndElseWithPhisAtBothMerges) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ComputeStage(vk);
    ProgramBuilder p{s.info};
    IR::Block* entry = p.NewBlock();
    IR::Block* then_block = p.NewBlock();
    IR::Block* merge1 = p.NewBlock();
    IR::Block* else_block = p.NewBlock();
    IR::Block* merge2 = p.NewBlock();

    IR::IREmitter ir{*entry};
    const IR::U32 gid = GlobalIndex(ir);
    const IR::U32 x = Load(ir, gid);
    const IR::U1 small = ir.ILessThan(x, ir.Imm32(100u), false);
    p.Block(entry);
    p.If(small, then_block, merge1);

    IR::IREmitter then_ir{*then_block};
    const IR::U32 tripled = IR::U32{then_ir.IMul(x, then_ir.Imm32(3u))};
    p.Block(then_block);
    p.EndIf(merge1);

    IR::Inst* phi1 = p.Phi(merge1, IR::Type::U32);
    phi1->AddPhiOperand(then_block, tripled);
    // The 7 marks the path straight from entry to the merge. It must not show in the output: on
    // that path x is at least 100, the second If is taken and the second phi picks the shifted
    // value.
    phi1->AddPhiOperand(entry, IR::Value{7u});
    IR::IREmitter merge1_ir{*merge1};
    // Uses a value from the entry block two blocks later, which is allowed because entry dominates
    // the first merge.
    const IR::U1 large = merge1_ir.LogicalNot(small);
    p.Block(merge1);
    p.If(large, else_block, merge2);

    IR::IREmitter else_ir{*else_block};
    const IR::U32 shifted = IR::U32{else_ir.IAdd(x, else_ir.Imm32(1000u))};
    p.Block(else_block);
    p.EndIf(merge2);

    IR::Inst* phi2 = p.Phi(merge2, IR::Type::U32);
    phi2->AddPhiOperand(else_block, shifted);
    // One phi feeds another: when the else block is skipped, the first merge's result passes
    // through unchanged.
    phi2->AddPhiOperand(merge1, IR::Value{phi1});
    IR::IREmitter merge2_ir{*merge2};
    Store(merge2_ir, gid, IR::U32{IR::Value{phi2}});
    p.Block(merge2);
    p.Return();

    const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    ASSERT_TRUE(SiritTest::Validates(code));

    std::vector<u32> input(NumInvocations);
    for (u32 i = 0; i < NumInvocations; ++i) {
        // Spreads the inputs over 0 to 229, so both sides of the limit of 100 occur within each
        // group.
        input[i] = i * 7 % 230;
    }
    const auto out = RunOver(vk, code, input);
    for (u32 i = 0; i < NumInvocations; ++i) {
        const u32 x_ = input[i];
        ASSERT_EQ(out[i], x_ < 100 ? x_ * 3 : x_ + 1000) << "invocation " << i;
    }
}

// Follows the IR program below value by value, with the phis as variables. For x = 1 an outer pass
// adds 10 + 1 and doubles, giving 22, 66 and then 154. For x = 0 the inner loop is left at once
// and the result stays 0. From x = 6 on the search never succeeds: an inner loop adds 3 * 11 + 3 *
// 1 = 36 and the result is 504.
u32 NestedLoopsModel(u32 x) {
    u32 acc = 0;
    u32 result = 0;
    for (u32 i = 0;;) {
        // The inner sum starts from the outer one and not from 0, so the doubling compounds over
        // the outer passes.
        u32 acc2 = acc;
        u32 acc3 = 0;
        for (u32 j = 0;;) {
            // The break comes before this step's additions, so it hands out the sum as it stood
            // when the step began.
            if (j == x) {
                acc3 = acc2;
                break;
            }
            const u32 a2m = j < 3 ? acc2 + 10 : acc2;
            const u32 jn = j + 1;
            const u32 acc2n = a2m + 1;
            // The test is at the bottom, after the additions, so this exit hands out the updated
            // sum. The inner loop runs at most six steps, for j from 0 to 5.
            if (!(jn < 6)) {
                acc3 = acc2n;
                break;
            }
            j = jn;
            acc2 = acc2n;
        }
        const u32 accn = acc3 * 2;
        const u32 in = i + 1;
        if (!(in < 3)) {
            result = accn;
            break;
        }
        i = in;
        acc = accn;
    }
    return result;
}

// Every value that changes in a loop is carried by a phi in that loop's header, and both loops
// have their own continue block. The variable names match those of NestedLoopsModel, so the two
// can be read side by side.
TEST(EmitSpirvVulkan, NestedLoopsWithBreakSkippedTailAndLoopPhis) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s = ComputeStage(vk);
    ProgramBuilder p{s.info};
    IR::Block* entry = p.NewBlock();
    IR::Block* header1 = p.NewBlock();
    IR::Block* body1 = p.NewBlock();
    IR::Block* header2 = p.NewBlock();
    IR::Block* body2 = p.NewBlock();
    IR::Block* skip2 = p.NewBlock();
    IR::Block* then2 = p.NewBlock();
    IR::Block* after_if2 = p.NewBlock();
    IR::Block* continue2 = p.NewBlock();
    IR::Block* merge2 = p.NewBlock();
    IR::Block* continue1 = p.NewBlock();
    IR::Block* merge1 = p.NewBlock();

    IR::IREmitter ir{*entry};
    const IR::U32 gid = GlobalIndex(ir);
    const IR::U32 x = Load(ir, gid);
    p.Block(entry);

    // The header phis start without operands, because the values from the back edge do not exist
    // yet. They are completed after the Repeat of their own loop.
    IR::Inst* i = p.Phi(header1, IR::Type::U32);
    IR::Inst* acc = p.Phi(header1, IR::Type::U32);
    p.Block(header1);
    p.Loop(body1, continue1, merge1);
    p.Block(body1);

    IR::Inst* j = p.Phi(header2, IR::Type::U32);
    IR::Inst* acc2 = p.Phi(header2, IR::Type::U32);
    p.Block(header2);
    p.Loop(body2, continue2, merge2);

    IR::IREmitter body2_ir{*body2};
    const IR::U1 found = body2_ir.IEqual(IR::U32{IR::Value{j}}, x);
    p.Block(body2);
    // When the value is found, control goes straight to the inner merge and skips the rest of the
    // body; otherwise it goes on in skip2.
    p.Break(found, merge2, skip2);

    IR::IREmitter skip2_ir{*skip2};
    const IR::U1 early = skip2_ir.ILessThan(IR::U32{IR::Value{j}}, skip2_ir.Imm32(3u), false);
    p.Block(skip2);
    p.If(early, then2, after_if2);

    IR::IREmitter then2_ir{*then2};
    const IR::U32 plus10 = IR::U32{then2_ir.IAdd(IR::U32{IR::Value{acc2}}, then2_ir.Imm32(10u))};
    p.Block(then2);
    p.EndIf(after_if2);

    // This merge is reached from then2 and, with the condition false, from skip2, the block that
    // holds the If. The second operand therefore names skip2 and not body2.
    IR::Inst* a2m = p.Phi(after_if2, IR::Type::U32);
    a2m->AddPhiOperand(then2, plus10);
    a2m->AddPhiOperand(skip2, IR::Value{acc2});
    p.Block(after_if2);

    IR::IREmitter continue2_ir{*continue2};
    const IR::U32 jn = IR::U32{continue2_ir.IAdd(IR::U32{IR::Value{j}}, continue2_ir.Imm32(1u))};
    const IR::U32 acc2n = IR::U32{continue2_ir.IAdd(IR::U32{IR::Value{a2m}}, continue2_ir.Imm32(1u))};
    const IR::U1 more_j = continue2_ir.ILessThan(jn, continue2_ir.Imm32(6u), false);
    p.Block(continue2);
    // The condition is the one to go on, not the one to stop: true returns to the header, false
    // leaves for the merge.
    p.Repeat(more_j, header2, merge2);
    // The inner loop is entered from body1, the block before its header, so that is the
    // predecessor named for the starting values. It also restarts j at 0 on each outer pass.
    j->AddPhiOperand(body1, IR::Value{0u});
    j->AddPhiOperand(continue2, jn);
    acc2->AddPhiOperand(body1, IR::Value{acc});
    acc2->AddPhiOperand(continue2, acc2n);

    // The inner merge has two ways in, which must yield different sums: the break from body2 gives
    // the sum before the step, the loop's normal end gives the one after it. Mixing up the
    // operands would show in the result.
    IR::Inst* acc3 = p.Phi(merge2, IR::Type::U32);
    acc3->AddPhiOperand(body2, IR::Value{acc2});
    acc3->AddPhiOperand(continue2, acc2n);
    p.Block(merge2);

    IR::IREmitter continue1_ir{*continue1};
    const IR::U32 in = IR::U32{continue1_ir.IAdd(IR::U32{IR::Value{i}}, continue1_ir.Imm32(1u))};
    const IR::U32 accn = IR::U32{continue1_ir.IMul(IR::U32{IR::Value{acc3}}, continue1_ir.Imm32(2u))};
    const IR::U1 more_i = continue1_ir.ILessThan(in, continue1_ir.Imm32(3u), false);
    p.Block(continue1);
    p.Repeat(more_i, header1, merge1);
    // The outer phis are completed in the same way, with entry as the block before the loop.
    i->AddPhiOperand(entry, IR::Value{0u});
    i->AddPhiOperand(continue1, in);
    acc->AddPhiOperand(entry, IR::Value{0u});
    acc->AddPhiOperand(continue1, accn);

    // The outer loop has no break, so its merge has a single predecessor and the phi a single
    // operand.
    IR::Inst* result = p.Phi(merge1, IR::Type::U32);
    result->AddPhiOperand(continue1, accn);
    IR::IREmitter merge1_ir{*merge1};
    Store(merge1_ir, gid, IR::U32{IR::Value{result}});
    p.Block(merge1);
    p.Return();

    const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

    std::vector<u32> input(NumInvocations);
    for (u32 k = 0; k < NumInvocations; ++k) {
        // Values 0 to 5 leave the inner loop through the break, 6 to 8 through its bottom test.
        input[k] = k % 9;
    }
    const auto out = RunOver(vk, code, input);
    for (u32 k = 0; k < NumInvocations; ++k) {
        ASSERT_EQ(out[k], NestedLoopsModel(input[k])) << "invocation " << k << " x " << input[k];
    }
}


// ---- Draws ----

constexpr u32 ImageSize = 16;

/// Pixel centre in normalised device coordinates.
float Ndc(u32 pixel) {
    // For 16 pixels, pixel 0 gives -0.9375, pixel 3 gives -0.5625, pixel 4 gives -0.4375 and pixel
    // 11 gives 0.4375. No centre falls on the square's edges at -0.5 and 0.5, so coverage does not
    // depend on a tie rule.
    return (static_cast<float>(pixel) + 0.5f) / (ImageSize / 2.0f) - 1.0f;
}

const char* const PassAttributeFs = R"(#version 450
layout(location = 0) in vec4 attr;
layout(location = 0) out vec4 color;
void main() { color = attr; }
)";

/// A vertex shader that emits `positions` with their own coordinates as attribute 0.
std::string PositionsVs(const std::vector<std::pair<float, float>>& positions) {
    std::string list;
    for (const auto& [x, y] : positions) {
        list += (list.empty() ? "" : ", ") + fmt::format("vec2({}, {})", x, y);
    }
    // Doubled braces are fmt's escape for the shader's own. The third component of the attribute
    // is a constant that must survive interpolation, and the fourth marks drawn pixels with 1.
    return fmt::format(R"(#version 450
layout(location = 0) out vec4 attr;
const vec2 pos[{}] = vec2[]({});
void main() {{
    vec2 p = pos[gl_VertexIndex];
    gl_Position = vec4(p, 0.0, 1.0);
    attr = vec4(p, 0.25, 1.0);
}}
)",
                       positions.size(), list);
}

/// Every pixel whose centre lies in [-0.5, 0.5]^2 is covered with its own position as attribute;
/// every other pixel keeps the clear colour.
void ExpectSquareWithOwnPositions(const VulkanRunner::Image& image) {
    for (u32 y = 0; y < ImageSize; ++y) {
        for (u32 x = 0; x < ImageSize; ++x) {
            // The image hands its channels back as 32-bit words, four to a texel, so the float
            // format's bits are reinterpreted and not converted.
            const float* texel = reinterpret_cast<const float*>(&image.color[4 * (y * ImageSize + x)]);
            const bool inside = std::abs(Ndc(x)) < 0.5f && std::abs(Ndc(y)) < 0.5f;
            if (!inside) {
                // The clear colour has 0 in the fourth channel, where the vertex shaders above
                // write 1, so this one channel decides whether a pixel was drawn. Pixels 4 to 11
                // in both directions are expected, 64 in all.
                ASSERT_EQ(texel[3], 0.0f) << "pixel " << x << "," << y << " drawn";
                continue;
            }
            ASSERT_EQ(texel[3], 1.0f) << "pixel " << x << "," << y << " not drawn";
            EXPECT_NEAR(texel[0], Ndc(x), 1e-4f) << x << "," << y;
            EXPECT_NEAR(texel[1], Ndc(y), 1e-4f) << x << "," << y;
            EXPECT_NEAR(texel[2], 0.25f, 1e-5f);
        }
    }
}

HwFragmentRuntimeInfo OneFragmentInput() {
    HwFragmentRuntimeInfo fs{};
    fs.num_inputs = 2;
    fs.inputs[0].param_index = 0;
    // A default value the helper shaders must not forward.
    fs.inputs[1].param_index = 1;
    // The rectangle draws claim two vertex exports, so parameter 1 is in range there and the
    // default flag alone keeps it from being forwarded.
    fs.inputs[1].is_default = 1;
    return fs;
}

TEST(AuxTessShadersVulkan, RectListsGetTheirFourthCornerAndExtrapolatedAttributes) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const auto fs_info = OneFragmentInput();
    // The three lists place the right angle at each vertex in turn. The missing corner is the sum
    // of the other two vertices minus that one: the first list gives (-0.5, -0.5) + (0.5, 0.5) -
    // (0.5, -0.5) = (-0.5, 0.5). All three must fill the same square.
    const struct {
        const char* what;
        std::vector<std::pair<float, float>> vertices;
    } rects[] = {
        {"corner at vertex 1", {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}}},
        {"corner at vertex 0", {{-0.5f, 0.5f}, {0.5f, 0.5f}, {-0.5f, -0.5f}}},
        {"corner at vertex 2", {{0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}}},
    };
    for (const auto& rect : rects) {
        SCOPED_TRACE(rect.what);
        VulkanRunner::Stages stages;
        stages.vertex = Glsl("vert", PositionsVs(rect.vertices));
        // Both helper stages get the same export count and fragment inputs, because the outputs of
        // the control shader have to match the inputs of the evaluation shader.
        stages.tess_control = EmitAuxilaryTessShader(AuxShaderType::RectListTCS, 2, fs_info);
        stages.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, 2, fs_info);
        stages.fragment = Glsl("frag", PassAttributeFs);
        VulkanRunner::Image image;
        ASSERT_TRUE(vk.Draw(stages, 3, 3, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image));
        // As the attribute is the vertex's own position, a fourth corner with a wrong attribute
        // shows as a wrong colour even where the coverage is right.
        ExpectSquareWithOwnPositions(image);
    }
}

TEST(AuxTessShadersVulkan, QuadListsKeepTheirCornersAndAttributes) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    const auto fs_info = OneFragmentInput();
    VulkanRunner::Stages stages;
    // The corners run round the square and not in strip order. If the helpers mixed up two of
    // them, the patch would fold over and leave gaps or wrong attributes.
    stages.vertex = Glsl("vert", PositionsVs({{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}));
    stages.tess_control = EmitAuxilaryTessShader(AuxShaderType::QuadListTCS, 1, fs_info);
    stages.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, 1, fs_info);
    stages.fragment = Glsl("frag", PassAttributeFs);
    VulkanRunner::Image image;
    ASSERT_TRUE(vk.Draw(stages, 4, 4, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, false, image));
    ExpectSquareWithOwnPositions(image);
}

TEST(EmitSpirvVulkan, EveryFragmentLoopTakesItsOwnBoundOfBackEdges) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    StageFixture s{HwStage::Fragment, SwStage::Fragment};
    // The profile is taken from the device, since this module is run and not just validated.
    s.profile = ProfileOf(vk);
    // An unsigned integer target lets the counts be read back exactly, without any float
    // conversion.
    s.runtime.hw.fs.color_buffers[0].num_format = static_cast<u32>(AmdGpu::NumberFormat::Uint);
    for (u32 c = 0; c < 4; ++c) {
        s.info.stores.Set(Attribute::RenderTarget0, c);
    }
    ProgramBuilder p{s.info};
    IR::Block* entry = p.NewBlock();
    IR::IREmitter{*entry}.Prologue();
    p.Block(entry);
    // Two loops that never end on their own; each header counts the back edges taken.
    IR::Block* from = entry;
    std::vector<IR::Inst*> counts;
    IR::Block* last_merge = nullptr;
    for (int loop = 0; loop < 2; ++loop) {
        IR::Block* header = p.NewBlock();
        IR::Block* body = p.NewBlock();
        IR::Block* merge = p.NewBlock();
        IR::Inst* count = p.Phi(header, IR::Type::U32);
        p.Block(header);
        p.Loop(body, body, merge);
        IR::IREmitter body_ir{*body};
        const IR::U32 next = IR::U32{body_ir.IAdd(IR::U32{IR::Value{count}}, body_ir.Imm32(1u))};
        p.Block(body);
        p.Repeat(IR::U1{IR::Value{true}}, header, merge);
        count->AddPhiOperand(from, IR::Value{0u});
        count->AddPhiOperand(body, next);
        // The merge is reached from the body, so that is the phi's predecessor. It takes the
        // header's count and not the incremented one, which is the number of back edges taken
        // before the loop was left.
        IR::Inst* taken = p.Phi(merge, IR::Type::U32);
        taken->AddPhiOperand(body, IR::Value{count});
        counts.push_back(taken);
        from = merge;
        last_merge = merge;
        // The last merge is added after the loop, once the colour exports and the epilogue are in
        // it.
        if (loop == 0) {
            p.Block(merge);
        }
    }
    IR::IREmitter out{*last_merge};
    // The attribute takes floats, so the counts pass as bit patterns. The integer target gives the
    // same bits back.
    out.SetAttribute(Attribute::RenderTarget0, out.BitCast<IR::F32>(IR::U32{IR::Value{counts[0]}}), 0);
    out.SetAttribute(Attribute::RenderTarget0, out.BitCast<IR::F32>(IR::U32{IR::Value{counts[1]}}), 1);
    out.SetAttribute(Attribute::RenderTarget0, out.BitCast<IR::F32>(out.Imm32(7u)), 2);
    out.SetAttribute(Attribute::RenderTarget0, out.BitCast<IR::F32>(out.Imm32(9u)), 3);
    out.Epilogue();
    p.Block(last_merge);
    p.Return();

    VulkanRunner::Stages stages;
    stages.vertex = Glsl("vert", FullScreenVs);
    stages.fragment = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    ASSERT_TRUE(SiritTest::Validates(stages.fragment)) << SiritTest::Disassemble(stages.fragment);
    VulkanRunner::Image image;
    ASSERT_TRUE(vk.Draw(stages, 3, 0, VK_FORMAT_R32G32B32A32_UINT, ImageSize, false, image));
    // The stride of 37 checks 7 of the 256 texels, and since it is no multiple of 16 they fall in
    // different columns and rows.
    for (u32 texel = 0; texel < ImageSize * ImageSize; texel += 37) {
        // The first pass counts 0, so pass 4096 counts 4095 and is the last. The second loop must
        // reach the same number: a counter carried over from the first would end it early.
        EXPECT_EQ(image.color[4 * texel], 4095u) << "first loop, texel " << texel;
        EXPECT_EQ(image.color[4 * texel + 1], 4095u) << "second loop, texel " << texel;
        EXPECT_EQ(image.color[4 * texel + 2], 7u);
        EXPECT_EQ(image.color[4 * texel + 3], 9u);
    }
}

TEST(DiscardShaderVulkan, RemovesNegativeClipDistancesFromEveryExportGroup) {
    VulkanRunner vk;
    ASSERT_TRUE(vk.Ready());
    // Four vertical bands, each a quad with one clip distance: -1, 0, -0 and NaN. The vertex
    // shader writes clip distance 0 into component 0 of Location 0 as the emulating one does.
    const char* const vs = R"(#version 450
layout(location = 0) out vec4 clip;
void main() {
    float distances[4] = float[](-1.0, 0.0, -0.0, uintBitsToFloat(0x7fc00000u));
    int band = gl_VertexIndex / 6;
    int corner = gl_VertexIndex % 6;
    const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(1, 1), vec2(0, 0), vec2(1, 1), vec2(0, 1));
    vec2 c = corners[corner];
    gl_Position = vec4((float(band) + c.x) * 0.5 - 1.0, c.y * 2.0 - 1.0, 0.5, 1.0);
    clip = vec4(distances[band], 0.0, 0.0, 0.0);
}
)";
    OutputMap map{};
    // The first group has no clip distance and must not take up a location. The distance sits in
    // component 2 of the second group but is still read from component 0 of Location 0, as it is
    // numbered by its clip distance index and not by its export component.
    map[0][0] = Output::PointSize;
    map[1][2] = Output::ClipDist0;
    VulkanRunner::Stages stages;
    stages.vertex = Glsl("vert", vs);
    // An empty result means that the GLSL did not compile; the draw below would have no vertex
    // stage.
    ASSERT_FALSE(stages.vertex.empty());
    stages.fragment = EmitDiscardFragmentShader(map);
    ASSERT_TRUE(SiritTest::Validates(stages.fragment));
    VulkanRunner::Image image;
    // Four bands of six vertices make 24. The depth buffer is read back because the discard shader
    // writes no colour: depth alone shows which fragments were kept.
    ASSERT_TRUE(vk.Draw(stages, 24, 0, VK_FORMAT_R32G32B32A32_SFLOAT, ImageSize, true, image));
    const u32 y = ImageSize / 2;
    // The z that the vertex shader gives all bands.
    const float kept = 0.5f;
    const float removed = 1.0f; // the clear value: no depth was written
    // Only -1 is less than zero. Negative zero compares equal to zero and a comparison with NaN is
    // false, so those bands stay.
    const float expected[4] = {removed, kept, kept, kept};
    for (u32 band = 0; band < 4; ++band) {
        // A band is 4 pixels wide, so the samples are at x = 1, 5, 9 and 13, inside their band and
        // off its edge.
        const u32 x = band * (ImageSize / 4) + 1;
        EXPECT_EQ(image.depth[y * ImageSize + x], expected[band]) << "band " << band;
    }
}

} // namespace emit_spirv_vulkan_test
} // namespace Shader::Backend::SPIRV::Test
