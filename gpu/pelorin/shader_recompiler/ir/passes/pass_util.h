// Small helpers shared by the passes.
#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

/// Instruction results compare by instruction, immediates by kind and bits.
inline bool SameValue(const IR::Value& a, const IR::Value& b) {
    if (a.TryInst() != nullptr || b.TryInst() != nullptr) {
        return a.TryInst() == b.TryInst();
    }
    return a.Type() == b.Type() && a == b;
}

/// The first instruction of `block` behind its leading phis.
inline IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == IR::Opcode::Phi) {
        ++it;
    }
    return it;
}

} // namespace Shader::Optimization
