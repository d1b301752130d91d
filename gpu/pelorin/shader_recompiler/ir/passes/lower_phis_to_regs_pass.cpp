// Structuring rewrites the control flow and cannot keep phis; each becomes a register read at
// the start of its block. The SSA repair and rewrite after structuring rebuild them.
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

/// A read of the register the phi stands for.
IR::Value ReadTaggedRegister(IR::IREmitter& ir, const IR::RegTag& tag) {
    switch (tag.type) {
    case IR::RegType::ScalarReg:
        return ir.GetScalarReg<IR::U32>(tag.sreg);
    case IR::RegType::VectorReg:
        return ir.GetVectorReg<IR::U32>(tag.vreg);
    case IR::RegType::Scc:
        return ir.GetScc();
    case IR::RegType::Exec:
        return ir.GetExec();
    case IR::RegType::VccLo:
        return ir.GetVccLo();
    case IR::RegType::VccHi:
        return ir.GetVccHi();
    case IR::RegType::M0:
        return ir.GetM0();
    case IR::RegType::VirtualReg:
        return ir.GetVirtualReg(tag.reg);
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // namespace

bool LowerPhisToRegsPass(IR::Program& program) {
    bool changed = false;
    for (auto block_it = program.post_order_blocks.rbegin(); block_it != program.post_order_blocks.rend();
         ++block_it) {
        IR::Block& block = **block_it;
        for (auto it = block.begin(); it != block.end(); ++it) {
            IR::Inst& phi = *it;
            if (phi.GetOpcode() == IR::Opcode::Void) {
                continue;
            }
            if (phi.GetOpcode() != IR::Opcode::Phi) {
                break;
            }
            changed = true;
            IR::IREmitter ir{block, it};
            const IR::RegTag tag = phi.GetRegTag();
            if (tag.type != IR::RegType::None) {
                phi.ReplaceUsesWith(ReadTaggedRegister(ir, tag));
                continue;
            }
            // The phi no longer holds a register's value (folded): give it a register of its own.
            const IR::VirtualReg reg{program.next_reg_index++, phi.Type()};
            for (std::size_t i = 0; i < phi.NumArgs(); ++i) {
                IR::Block* const predecessor = phi.PhiBlock(i);
                IR::IREmitter{*predecessor}.SetVirtualReg(reg, phi.Arg(i));
            }
            phi.ReplaceUsesWith(ir.GetVirtualReg(reg));
        }
    }
    return changed;
}

} // namespace Shader::Optimization
