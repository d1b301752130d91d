/*
 * Answers questions about one decoded instruction, such as where its branch lands or whether it
 * ends a block. The predicates test the opcode alone, and IsTerminateInstruction is built on the
 * three branch predicates.
 */
#include "shader_recompiler/frontend/instruction.h"

#include "shim/common/assert.h"

namespace Shader::Gcn {

u32 InstControlVOP3P::get_op_sel_hi(int idx) const {
    // Sources 0 and 1 share a two-bit field, while source 2 has a separate bit elsewhere in the
    // control word.
    switch (idx) {
    case 0:
        return op_sel_hi_01 & 1;
    case 1:
        return (op_sel_hi_01 >> 1) & 1;
    case 2:
        return op_sel_hi_2;
    default:
        UNREACHABLE_MSG("get_op_sel_hi: {}", idx);
    }
}

u32 GcnInst::BranchTarget(u32 pc) const {
    // The immediate counts dwords from the next instruction. With pc 0x100 and immediate -3 this
    // gives 0x100 + 4 - 12 = 0xF8, the unsigned sum wrapping for negative offsets.
    return pc + 4 + static_cast<u32>(static_cast<s32>(control.sopp.simm.Value()) * 4);
}

bool GcnInst::IsTerminateInstruction() const {
    return IsUnconditionalBranch() || IsConditionalBranch() || IsFork() || opcode == Opcode::S_ENDPGM;
}

bool GcnInst::IsUnconditionalBranch() const {
    return opcode == Opcode::S_SETPC_B64 || opcode == Opcode::S_BRANCH;
}

bool GcnInst::IsConditionalBranch() const {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        return true;
    case Opcode::S_CBRANCH_CDBGSYS:
    case Opcode::S_CBRANCH_CDBGUSER:
    case Opcode::S_CBRANCH_CDBGSYS_OR_USER:
    case Opcode::S_CBRANCH_CDBGSYS_AND_USER:
        UNIMPLEMENTED();
    default:
        return false;
    }
}

bool GcnInst::IsFork() const {
    return opcode == Opcode::S_CBRANCH_G_FORK || opcode == Opcode::S_CBRANCH_I_FORK ||
           opcode == Opcode::S_CBRANCH_JOIN;
}

bool GcnInst::IsCmpx() const {
    const auto in = [this](Opcode first, Opcode last) {
        return opcode >= first && opcode <= last;
    };
    // These are ranges over the opcode numbering, so every opcode numbered between two ends counts
    // as a CMPX. The signed integer ranges run on to the CLASS compares.
    return in(Opcode::V_CMPX_F_F32, Opcode::V_CMPX_TRU_F32) ||
           in(Opcode::V_CMPX_F_F64, Opcode::V_CMPX_TRU_F64) ||
           in(Opcode::V_CMPSX_F_F32, Opcode::V_CMPSX_TRU_F32) ||
           in(Opcode::V_CMPSX_F_F64, Opcode::V_CMPSX_TRU_F64) ||
           in(Opcode::V_CMPX_F_I32, Opcode::V_CMPX_CLASS_F32) ||
           in(Opcode::V_CMPX_F_I64, Opcode::V_CMPX_CLASS_F64) ||
           in(Opcode::V_CMPX_F_U32, Opcode::V_CMPX_T_U32) ||
           in(Opcode::V_CMPX_F_U64, Opcode::V_CMPX_T_U64);
}

} // namespace Shader::Gcn
