// A translator over a block of its own, with the wave the evaluator runs it on.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "ir_evaluator.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/verifier.h"

namespace Shader::Gcn::Test {

using IR::Test::Wave;

struct TranslateFixture {
    explicit TranslateFixture(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute) : info{hw, sw, {user_data, code, 0x1234}} {
        runtime_info.Initialize(hw, sw);
        block = pools.block_pool.Create(pools.inst_pool);
    }

    /// A translator aimed at the block: a debug instruction emits nothing but aims the emitter.
    Translator& Aim() {
        translator.emplace(info, runtime_info, profile);
        const GcnInst marker{.opcode = Opcode::S_NOP, .category = InstCategory::DebugProfile, .length = 4};
        translator->Translate(block, 0, IR::Condition::True, std::span{&marker, 1});
        return *translator;
    }

    void Run() {
        IR::Test::Evaluator{wave}.Run(*block);
    }

    /// After `translator` translated `code` into the block: its prologue, SSA form and the
    /// resolution of the interpolation, as the driver runs them first; the block then holds SSA
    /// values.
    void ResolveInterpolation(Translator& translator, std::span<const GcnInst> code) {
        translator.EmitPrologue(block);
        program.info = &info;
        program.ins_list.assign(code.begin(), code.end());
        program.blocks = {block};
        program.post_order_blocks = IR::PostOrder(block);
        Optimization::SsaRewritePass(program);
        Optimization::ResolveInterpolationPass(program, profile);
        const auto broken = IR::FindInvariantBreak(program, {.ssa = true, .no_register_access = true});
        EXPECT_FALSE(broken) << *broken;
    }

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    Pools pools;
    IR::Block* block;
    IR::Program program;
    std::optional<Translator> translator;
    Wave wave;
};

} // namespace Shader::Gcn::Test
