// A translator over a block of its own, with the wave the evaluator runs it on.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "ir_evaluator.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/pools.h"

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

    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info;
    RuntimeInfo runtime_info;
    Profile profile{};
    Pools pools;
    IR::Block* block;
    std::optional<Translator> translator;
    Wave wave;
};

} // namespace Shader::Gcn::Test
