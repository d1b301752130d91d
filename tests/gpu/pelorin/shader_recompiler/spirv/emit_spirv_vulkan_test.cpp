// Whole modules from structured IR programs, validated and run on lavapipe: branches, nested
// loops with break and a skipped tail, and phis at every kind of merge, against a CPU model of
// the same program.
#include <gtest/gtest.h>

#include <vector>

#include "emit_fixture.h"
#include "program_builder.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using SiritTest::VulkanRunner;
using IR::Attribute;

constexpr u32 NumGroups = 4;
constexpr u32 NumInvocations = NumGroups * 64;

/// A compute stage of 64 invocations reading and writing buffer 0 by u32.
StageFixture ComputeStage(const VulkanRunner& vk) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = ProfileOf(vk);
    s.runtime.hw.cs.workgroup_size = {64, 1, 1};
    s.info.loads.Set(Attribute::LocalInvocationId, 0);
    s.info.loads.Set(Attribute::WorkgroupId, 0);
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    return s;
}

/// The invocation's global index, after the prologue.
IR::U32 GlobalIndex(IR::IREmitter& ir) {
    ir.Prologue();
    const IR::U32 local = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
    const IR::U32 group = ir.GetAttributeU32(Attribute::WorkgroupId, 0);
    return IR::U32{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(64u))}, local)};
}

IR::U32 Load(IR::IREmitter& ir, const IR::U32& index) {
    return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), index, {})};
}

void Store(IR::IREmitter& ir, const IR::U32& index, const IR::U32& value) {
    ir.StoreBufferU32(1, ir.Imm32(0u), index, value, {});
}

/// Runs the module over a buffer filled with `input` and returns the buffer afterwards.
std::vector<u32> RunOver(VulkanRunner& vk, const Words& code, const std::vector<u32>& input) {
    auto& buffer = vk.CreateBuffer(input.size() * 4);
    std::copy(input.begin(), input.end(), buffer.As<u32>());
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    EXPECT_TRUE(vk.RunCompute(code, bindings, NumGroups));
    return {buffer.As<u32>(), buffer.As<u32>() + input.size()};
}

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
    phi1->AddPhiOperand(entry, IR::Value{7u});
    IR::IREmitter merge1_ir{*merge1};
    const IR::U1 large = merge1_ir.LogicalNot(small);
    p.Block(merge1);
    p.If(large, else_block, merge2);

    IR::IREmitter else_ir{*else_block};
    const IR::U32 shifted = IR::U32{else_ir.IAdd(x, else_ir.Imm32(1000u))};
    p.Block(else_block);
    p.EndIf(merge2);

    IR::Inst* phi2 = p.Phi(merge2, IR::Type::U32);
    phi2->AddPhiOperand(else_block, shifted);
    phi2->AddPhiOperand(merge1, IR::Value{phi1});
    IR::IREmitter merge2_ir{*merge2};
    Store(merge2_ir, gid, IR::U32{IR::Value{phi2}});
    p.Block(merge2);
    p.Return();

    const Words code = EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
    ASSERT_TRUE(SiritTest::Validates(code));

    std::vector<u32> input(NumInvocations);
    for (u32 i = 0; i < NumInvocations; ++i) {
        input[i] = i * 7 % 230;
    }
    const auto out = RunOver(vk, code, input);
    for (u32 i = 0; i < NumInvocations; ++i) {
        const u32 x_ = input[i];
        ASSERT_EQ(out[i], x_ < 100 ? x_ * 3 : x_ + 1000) << "invocation " << i;
    }
}

u32 NestedLoopsModel(u32 x) {
    u32 acc = 0;
    u32 result = 0;
    for (u32 i = 0;;) {
        u32 acc2 = acc;
        u32 acc3 = 0;
        for (u32 j = 0;;) {
            if (j == x) {
                acc3 = acc2;
                break;
            }
            const u32 a2m = j < 3 ? acc2 + 10 : acc2;
            const u32 jn = j + 1;
            const u32 acc2n = a2m + 1;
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
    p.Break(found, merge2, skip2);

    IR::IREmitter skip2_ir{*skip2};
    const IR::U1 early = skip2_ir.ILessThan(IR::U32{IR::Value{j}}, skip2_ir.Imm32(3u), false);
    p.Block(skip2);
    p.If(early, then2, after_if2);

    IR::IREmitter then2_ir{*then2};
    const IR::U32 plus10 = IR::U32{then2_ir.IAdd(IR::U32{IR::Value{acc2}}, then2_ir.Imm32(10u))};
    p.Block(then2);
    p.EndIf(after_if2);

    IR::Inst* a2m = p.Phi(after_if2, IR::Type::U32);
    a2m->AddPhiOperand(then2, plus10);
    a2m->AddPhiOperand(skip2, IR::Value{acc2});
    p.Block(after_if2);

    IR::IREmitter continue2_ir{*continue2};
    const IR::U32 jn = IR::U32{continue2_ir.IAdd(IR::U32{IR::Value{j}}, continue2_ir.Imm32(1u))};
    const IR::U32 acc2n = IR::U32{continue2_ir.IAdd(IR::U32{IR::Value{a2m}}, continue2_ir.Imm32(1u))};
    const IR::U1 more_j = continue2_ir.ILessThan(jn, continue2_ir.Imm32(6u), false);
    p.Block(continue2);
    p.Repeat(more_j, header2, merge2);
    j->AddPhiOperand(body1, IR::Value{0u});
    j->AddPhiOperand(continue2, jn);
    acc2->AddPhiOperand(body1, IR::Value{acc});
    acc2->AddPhiOperand(continue2, acc2n);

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
    i->AddPhiOperand(entry, IR::Value{0u});
    i->AddPhiOperand(continue1, in);
    acc->AddPhiOperand(entry, IR::Value{0u});
    acc->AddPhiOperand(continue1, accn);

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
        input[k] = k % 9;
    }
    const auto out = RunOver(vk, code, input);
    for (u32 k = 0; k < NumInvocations; ++k) {
        ASSERT_EQ(out[k], NestedLoopsModel(input[k])) << "invocation " << k << " x " << input[k];
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
