// Scalar ALU (SOP1, SOP2, SOPC, SOPK). SCC is a per-lane boolean; 64-bit logical results set it
// to the current lane's bit of the mask, which is what branches on those masks need.
#include "shim/common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

// Turns scalar integer, logical and lane mask instructions into IR. EmitScalarAlu sends the SOPK
// and SOPC encodings to their own switches and dispatches the rest itself; an opcode without a
// case goes to LogMissingOpcode. A typical handler reads its operands with GetSrc or GetSrc64,
// builds the result, writes it with SetDst or SetDst64 and derives SCC from it. SCC links the
// instructions: the carry, select and conditional move handlers read what an earlier one left
// there. Related opcodes share a handler through a NegateMode, a signedness flag or a bit value.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    if (inst.encoding == InstEncoding::SOPK) {
        return EmitSOPK(inst);
    }
    if (inst.encoding == InstEncoding::SOPC) {
        return EmitSOPC(inst);
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    // Signed and unsigned forms share one handler despite the U32 in its name; the flag picks the
    // comparison.
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    // NegateMode says where the inversion falls: Src1 gives a & ~b, Result gives ~(a & b).
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    // The flag before inst chooses exclusive-or over or, so XNOR further down is this case with
    // its result inverted.
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_WQM_B64:
        // Helper lanes are the host's business; the mask stays as it is.
        return;
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    // The second argument is the bit value to store, so clearing and setting share one path.
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::And, NegateMode::None, inst);
    case Opcode::S_OR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::Or, NegateMode::None, inst);
    case Opcode::S_XOR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::Xor, NegateMode::None, inst);
    // For the SAVEEXEC family Src1 stands for EXEC, not for an operand of the instruction.
    case Opcode::S_ANDN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::And, NegateMode::Src1, inst);
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::Or, NegateMode::Src1, inst);
    case Opcode::S_NAND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::And, NegateMode::Result, inst);
    case Opcode::S_NOR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::Or, NegateMode::Result, inst);
    case Opcode::S_XNOR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(SaveExecOp::Xor, NegateMode::Result, inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Compares write nothing but SCC. Equality does not depend on signedness, so the I32 and U32
// opcodes share a case, while the ordered compares need the flag: 0xFFFFFFFF is below 1 when
// signed and above it when unsigned.
void Translator::EmitSOPC(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_EQ_U32:
        return S_CMP(ConditionOp::EQ, false, inst);
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_LG_U32:
        return S_CMP(ConditionOp::LG, false, inst);
    case Opcode::S_CMP_GT_I32:
        return S_CMP(ConditionOp::GT, true, inst);
    case Opcode::S_CMP_GE_I32:
        return S_CMP(ConditionOp::GE, true, inst);
    case Opcode::S_CMP_LT_I32:
        return S_CMP(ConditionOp::LT, true, inst);
    case Opcode::S_CMP_LE_I32:
        return S_CMP(ConditionOp::LE, true, inst);
    case Opcode::S_CMP_GT_U32:
        return S_CMP(ConditionOp::GT, false, inst);
    case Opcode::S_CMP_GE_U32:
        return S_CMP(ConditionOp::GE, false, inst);
    case Opcode::S_CMP_LT_U32:
        return S_CMP(ConditionOp::LT, false, inst);
    case Opcode::S_CMP_LE_U32:
        return S_CMP(ConditionOp::LE, false, inst);
    // The first argument is the bit value that makes SCC true, the second the width of the tested
    // operand.
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// These instructions carry an immediate as their second operand. The compare, add and multiply
// handlers take the first one from the destination field, so that register is an input too.
void Translator::EmitSOPK(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(inst, true);
    case Opcode::S_CMPK_EQ_I32:
        return S_CMPK(ConditionOp::EQ, true, inst);
    case Opcode::S_CMPK_LG_I32:
        return S_CMPK(ConditionOp::LG, true, inst);
    case Opcode::S_CMPK_GT_I32:
        return S_CMPK(ConditionOp::GT, true, inst);
    case Opcode::S_CMPK_GE_I32:
        return S_CMPK(ConditionOp::GE, true, inst);
    case Opcode::S_CMPK_LT_I32:
        return S_CMPK(ConditionOp::LT, true, inst);
    case Opcode::S_CMPK_LE_I32:
        return S_CMPK(ConditionOp::LE, true, inst);
    case Opcode::S_CMPK_EQ_U32:
        return S_CMPK(ConditionOp::EQ, false, inst);
    case Opcode::S_CMPK_LG_U32:
        return S_CMPK(ConditionOp::LG, false, inst);
    case Opcode::S_CMPK_GT_U32:
        return S_CMPK(ConditionOp::GT, false, inst);
    case Opcode::S_CMPK_GE_U32:
        return S_CMPK(ConditionOp::GE, false, inst);
    case Opcode::S_CMPK_LT_U32:
        return S_CMPK(ConditionOp::LT, false, inst);
    case Opcode::S_CMPK_LE_U32:
        return S_CMPK(ConditionOp::LE, false, inst);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

namespace {

/// The sign bit of a 32-bit value, as 0 or 1.
IR::U32 SignOf(IR::IREmitter& ir, const IR::U32& value) {
    // The shift has to be logical: an arithmetic one would smear the sign and give 0xFFFFFFFF
    // where the callers compare against 1.
    return IR::U32{ir.ShiftRightLogical(value, ir.Imm32(31u))};
}

/// Signed overflow of a + b (or a - b when `is_sub`), whose wrapped result is `r`.
IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& r, bool is_sub) {
    // An addition can overflow only when its operands have equal signs, a subtraction only when
    // they differ; it has done so when the sign of r departs from that of a. 0x7FFFFFFF + 1 wraps
    // to 0x80000000 with signs 0, 0 and 1, an overflow. 0x80000000 - 1 gives 0x7FFFFFFF with signs
    // 1, 0 and 0, again an overflow.
    const IR::U32 sign_a = SignOf(ir, a);
    const IR::U32 sign_b = SignOf(ir, b);
    const IR::U1 operands = is_sub ? ir.INotEqual(sign_a, sign_b) : ir.IEqual(sign_a, sign_b);
    return ir.LogicalAnd(operands, ir.INotEqual(sign_a, SignOf(ir, r)));
}

// The usual SCC rule for 32-bit results. Lane masks use InverseBallot instead, because there a
// nonzero mask says nothing about this lane.
IR::U1 NonZero(IR::IREmitter& ir, const IR::U32& value) {
    return ir.INotEqual(value, ir.Imm32(0u));
}

// Keeps a count or offset within 0 to 31, so a 32-bit shift never sees a count as wide as its
// operand; 33 acts as 1.
IR::U32 Low5(IR::IREmitter& ir, const IR::U32& value) {
    return IR::U32{ir.BitwiseAnd(value, ir.Imm32(31u))};
}

/// The SOPK immediate, sign-extended also for the unsigned compares.
IR::U32 SimmK(const GcnInst& inst) {
    return IR::IREmitter::Imm32(static_cast<s32>(inst.control.sopk.simm.Value()));
}

} // namespace

// SCC is the carry out, found without a wider type: a sum that wrapped is smaller than either
// operand. 0xFFFFFFFF + 2 gives 1, which is below src0.
void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.ILessThan(result, src0, false));
}

// SCC is the borrow and comes from the operands alone: 3 - 5 wraps to 0xFFFFFFFE and sets it,
// equal operands clear it.
void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(ir.IGreaterThan(src1, src0, false));
}

// The result bits match S_ADD_U32; only SCC differs, reporting signed overflow instead of carry.
// 0xFFFFFFFF + 1 gives 0 in both, but clears SCC here and sets it there.
void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedOverflow(ir, src0, src1, result, false));
}

// Here 3 - 5 is a plain -2 and clears SCC, although the unsigned form reports a borrow for it.
void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(SignedOverflow(ir, src0, src1, result, true));
}

// Adds the carry that an earlier instruction left in SCC and leaves its own there, which chains
// 32-bit words into wider sums. SCC must therefore be read before it is set.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // Either addition can carry, so both are tested. Comparing only the final result with src0
    // would miss 5 + 0xFFFFFFFF with a carry in: sum is 4, which is below 5 and counts as a carry,
    // but the result is 5 again.
    ir.SetScc(ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 diff{ir.ISub(src0, src1)};
    const IR::U32 result{ir.ISub(diff, borrow)};
    SetDst(inst.dst[0], result);
    // The borrow can arise in either step too: 5 - 5 with a borrow in gives a diff of 0, and 1 > 0
    // sets SCC while the result wraps to 0xFFFFFFFF.
    ir.SetScc(ir.LogicalOr(ir.IGreaterThan(src1, src0, false), ir.IGreaterThan(borrow, diff, false)));
}

// SCC tells whether s0 was the one chosen: strictly smaller (min) or larger (max), so equal
// operands clear it.
void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The flag must reach both the minimum and the comparison, or SCC could name another operand
    // than the one stored: of 0xFFFFFFFF and 1 the signed minimum is src0, the unsigned one src1.
    SetDst(inst.dst[0], ir.IMin(src0, src1, is_signed));
    ir.SetScc(ir.ILessThan(src0, src1, is_signed));
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMax(src0, src1, is_signed));
    ir.SetScc(ir.IGreaterThan(src0, src1, is_signed));
}

// Reads SCC and leaves it unchanged, as does the 64-bit form below.
void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), src0, src1)});
}

void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U64 src1{GetSrc64(inst.src[1])};
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), src0, src1)});
}

void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    IR::U32 src1{GetSrc(inst.src[1])};
    // Inverting before the AND or after it gives different results: for 0b1100 and 0b1010 the low
    // four bits are 0b0100 with Src1 and 0b0111 with Result.
    if (negate == NegateMode::Src1) {
        src1 = IR::U32{ir.BitwiseNot(src1)};
    }
    IR::U32 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    // SCC tests the value after any inversion, so the NAND of two all-ones operands clears it.
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // InverseBallot picks this lane's bit out of the mask: a result of 0b0101 gives true in lanes
    // 0 and 2 and false in lane 1, although the mask as a whole is nonzero.
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.BitwiseOr(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.BitwiseXor(src0, src1)};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

// One handler for the five OR and XOR mask forms: is_xor picks the operation and negate the place
// of the inversion. With is_xor and Result, a bit is 1 where the two sources agree.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    IR::U64 src1{GetSrc64(inst.src[1])};
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    // Only a source of 0xFFFFFFFF clears SCC, since its inverse is zero.
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64(inst.src[0]))};
    // True in the lanes whose bit was clear in the source.
    ir.SetScc(ir.InverseBallot(result));
    SetDst64(inst.dst[0], result);
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // Only five bits of the count matter, so shifting by 32 returns the value unchanged rather
    // than zero.
    const IR::U32 result{ir.ShiftLeftLogical(src0, Low5(ir, src1))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

// The 64-bit shifts take the count from the low 6 bits of a 32-bit operand.
void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U64 result{ir.ShiftLeftLogical(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], result);
    // Unlike the 64-bit logical operations, the shifts test the whole value, treating it as a
    // number and not as a lane mask.
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.ShiftRightLogical(src0, Low5(ir, src1))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // Copies of the sign bit fill the vacated places: 0x80000000 shifted by 4 gives 0xF8000000,
    // where S_LSHR_B32 gives 0x08000000.
    const IR::U32 result{ir.ShiftRightArithmetic(src0, Low5(ir, src1))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // Masking with 63 and not with Low5 keeps counts from 32 up: 0x8000000000000000 shifted by 63
    // gives all ones, and a count of 64 acts as 0.
    const IR::U64 result{ir.ShiftRightArithmetic(src0, IR::U32{ir.BitwiseAnd(src1, ir.Imm32(63u))})};
    SetDst64(inst.dst[0], result);
    ir.SetScc(ir.INotEqual(result, ir.Imm64(u64{0})));
}

void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 width{Low5(ir, GetSrc(inst.src[0]))};
    const IR::U32 offset{Low5(ir, GetSrc(inst.src[1]))};
    // Width 4 and offset 8 give (16 - 1) << 8 = 0xF00. Low5 turns a width of 32 into 0, which
    // gives an empty mask, and bits that the offset pushes past bit 31 are lost. SCC is left
    // alone.
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The low 32 bits of a product are the same for signed and unsigned operands, so no signedness
    // flag is needed.
    SetDst(inst.dst[0], IR::U32{ir.IMul(src0, src1)});
}

// The width field reaches 127, and offset + width may pass 32. The hardware's field then ends at
// bit 31 (the signed form shifts arithmetically, so it sign-extends from bit 31): clamp the count
// to the bits left above the offset, which keeps the extract defined.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 offset{Low5(ir, src1)};
    // src1 packs the offset into bits 0 to 4 and the width into bits 16 to 22. 0x00080004 asks for
    // 8 bits from bit 4, which takes 0x67 out of 0x12345678.
    const IR::U32 width{ir.BitFieldExtract(src1, ir.Imm32(16u), ir.Imm32(7u), false)};
    // The offset is at most 31, so room lies between 1 and 32 and cannot wrap. Offset 24 with
    // width 16 leaves room for 8, so only the top byte is extracted.
    const IR::U32 room{ir.ISub(ir.Imm32(32u), offset)};
    const IR::U32 count{ir.UMin(width, room)};
    const IR::U32 result{ir.BitFieldExtract(src0, offset, count, is_signed)};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The difference is taken modulo 2^32 before its sign is dropped: 3 and 10 give -7 and then 7.
    // SCC ends up clear only when the operands are equal.
    const IR::U32 result{ir.IAbs(IR::U32{ir.ISub(src0, src1)})};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

// Moves do not touch SCC, so a condition set earlier is still there for a later select or branch.
void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64(inst.src[0]));
}

void Translator::S_BREV_B32(const GcnInst& inst) {
    // Bit 0 trades places with bit 31, bit 1 with bit 30 and so on, so 1 becomes 0x80000000.
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitCount(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // A 64-bit source still yields a 32-bit count of at most 64, hence SetDst and not SetDst64.
    // SCC tells whether any bit was set.
    const IR::U32 result{ir.BitCount(GetSrc64(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    // The result is an index counted from bit 0, so 0x8 gives 3. SCC keeps its value.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64(inst.src[0])));
}

void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 msb{ir.FindUMsb(src0)};
    // FindUMsb counts from bit 0 while the result counts from the top: for 0x00010000 the highest
    // set bit is 16 and the answer 15. Zero has no such bit, so the select below replaces its
    // result with 0xFFFFFFFF.
    const IR::U32 leading{ir.ISub(ir.Imm32(31u), msb)};
    SetDst(inst.dst[0], IR::U32{ir.Select(NonZero(ir, src0), leading, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64(inst.src[0])};
    const IR::U32 msb{ir.FindUMsb(src0)};
    // Positions run to 63 here, so a highest set bit of 40 gives 23.
    const IR::U32 leading{ir.ISub(ir.Imm32(63u), msb)};
    // The zero test covers both words, since a source with an empty low word can still have a
    // leading bit.
    const IR::U1 nonzero{ir.INotEqual(src0, ir.Imm64(u64{0}))};
    SetDst(inst.dst[0], IR::U32{ir.Select(nonzero, leading, ir.Imm32(0xFFFFFFFFu))});
}

void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    // The destination is an input as well, because its other 31 bits must survive. Setting bit 3
    // in 0x10 gives 0x18.
    const IR::U32 old{GetSrc(inst.dst[0])};
    const IR::U32 pos{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u), false)};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit_value), pos, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old{GetSrc64(inst.dst[0])};
    // Six bits of position are kept, so that the upper word can be reached as well.
    const IR::U32 pos{ir.BitwiseAnd(GetSrc(inst.src[0]), ir.Imm32(63u))};
    SetDst64(inst.dst[0], IR::U64{ir.BitFieldInsert(old, ir.Imm64(u64{bit_value}), pos, ir.Imm32(1u))});
}

// D receives the old EXEC; EXEC and SCC receive this lane's bit of S0 op EXEC (EXEC inverted first
// for the N2 forms, the result for NAND, NOR and XNOR).
void Translator::S_SAVEEXEC_B64(SaveExecOp op, NegateMode negate, const GcnInst& inst) {
    // The EXEC mask and S0 are both read before the first write, since the destination may be the
    // same register pair as S0. Ballot gathers the per-lane booleans into a 64-bit mask that can
    // be combined with S0.
    const IR::U64 exec_mask{ir.Ballot(ir.GetExec())};
    const IR::U64 src0{GetSrc64(inst.src[0])};
    SetDst64(inst.dst[0], exec_mask);
    // Inversion works on a copy, after the destination has received the plain mask. With EXEC
    // 0b0011 and S0 0b1111, the ANDN2 form saves 0b0011 and computes 0b1100, which switches lanes
    // 0 and 1 off and lanes 2 and 3 on.
    const IR::U64 exec{negate == NegateMode::Src1 ? IR::U64{ir.BitwiseNot(exec_mask)} : exec_mask};
    IR::U64 result;
    switch (op) {
    case SaveExecOp::And:
        result = IR::U64{ir.BitwiseAnd(exec, src0)};
        break;
    case SaveExecOp::Or:
        result = IR::U64{ir.BitwiseOr(exec, src0)};
        break;
    case SaveExecOp::Xor:
        result = IR::U64{ir.BitwiseXor(exec, src0)};
        break;
    }
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // EXEC and SCC get the same bit, so a branch on SCC after this asks whether this lane is
    // active, not whether some lane is.
    const IR::U1 bit{ir.InverseBallot(result)};
    ir.SetExec(bit);
    ir.SetScc(bit);
}

// SCC is clear only for a source of 0.
void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result{ir.IAbs(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    ir.SetScc(NonZero(ir, result));
}

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    ir.SetScc(IntegerCompare(ir, cond, is_signed, src0, src1));
}

void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The position wraps at the operand's width: 35 tests bit 3 of a 32-bit operand but bit 35 of
    // a 64-bit one.
    const IR::U32 pos{ir.BitwiseAnd(src1, ir.Imm32(bits == 64 ? 63u : 31u))};
    IR::U32 bit;
    if (bits == 64) {
        const IR::U64 src0{GetSrc64(inst.src[0])};
        const IR::U64 wide{ir.BitwiseAnd(ir.ShiftRightLogical(src0, pos), ir.Imm64(u64{1}))};
        // After the AND only bit 0 can be set, so the low word holds the whole answer and one
        // 32-bit comparison serves both widths.
        bit = IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(wide), 0)};
    } else {
        const IR::U32 src0{GetSrc(inst.src[0])};
        bit = IR::U32{ir.BitwiseAnd(ir.ShiftRightLogical(src0, pos), ir.Imm32(1u))};
    }
    // For src0 0x8 and position 3 the bit is 1, so SCC becomes true when compare_mode is true and
    // false otherwise.
    ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
}

void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 simm{SimmK(inst)};
    if (!is_conditional) {
        return SetDst(inst.dst[0], simm);
    }
    // A false condition writes the old value back. Using a select for this needs no branch, but
    // the destination must be read before it is written.
    const IR::U1 scc{ir.GetScc()};
    const IR::U32 old{GetSrc(inst.dst[0])};
    SetDst(inst.dst[0], IR::U32{ir.Select(scc, simm, old)});
}

void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // The destination field names the left operand here; the register is only read and the outcome
    // goes to SCC.
    const IR::U32 lhs{GetSrc(inst.dst[0])};
    ir.SetScc(IntegerCompare(ir, cond, is_signed, lhs, SimmK(inst)));
}

void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 lhs{GetSrc(inst.dst[0])};
    const IR::U32 simm{SimmK(inst)};
    const IR::U32 result{ir.IAdd(lhs, simm)};
    SetDst(inst.dst[0], result);
    // The overflow test needs the old left operand, which is why it was read before SetDst
    // replaced it: 0x7FFFFFFF plus an immediate of 1 stores 0x80000000 and sets SCC.
    ir.SetScc(SignedOverflow(ir, lhs, simm, result, false));
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 lhs{GetSrc(inst.dst[0])};
    // The product replaces its own left operand and keeps only its low 32 bits.
    SetDst(inst.dst[0], IR::U32{ir.IMul(lhs, SimmK(inst))});
}

} // namespace Shader::Gcn
