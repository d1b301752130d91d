// Vector ALU (VOP1, VOP2, VOPC, VOP3, VOP3P). The short and the VOP3 form of an opcode share one
// handler: input and output modifiers live in the operand readers and writers. Lane masks (VCC,
// compare results, carries) are formed with Ballot and read back with InverseBallot, so nothing
// here assumes the host's subgroup size.
#include <algorithm>
#include <limits>

#include "shim/common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/float_class.h"

namespace Shader::Gcn {

namespace {

// Bound for ClampToFltMax: an infinite result of the clamped log, reciprocal and reciprocal square
// root forms turns into the largest finite float of the same sign, so log2(0), which is minus
// infinity, comes out as -FltMax.
constexpr f32 FltMax = std::numeric_limits<f32>::max();

/// Entry i is the signed 4-bit value i divided by 16.
constexpr std::array<f32, 16> IntToFloat = {
    0.0f,  0.0625f,  0.125f,  0.1875f,  0.25f,  0.3125f,  0.375f,  0.4375f,
    -0.5f, -0.4375f, -0.375f, -0.3125f, -0.25f, -0.1875f, -0.125f, -0.0625f,
};

// Tells V_MOV whether its move has to go through the float path. It looks at the first source and
// the first destination alone, which covers a one-operand instruction but would miss modifiers on
// a second or third source. A multiplier of 0.0 counts as no output multiplier.
bool HasModifiers(const GcnInst& inst) {
    const InstOperand& src = inst.src[0];
    const InstOperand& dst = inst.dst[0];
    return src.input_modifier.abs || src.input_modifier.neg || dst.output_modifier.clamp ||
           dst.output_modifier.multiplier != 0.0f;
}

} // namespace

// Picks the handler for one decoded instruction; the handler reads its operands, emits IR through
// ir and writes the destinations. Related opcodes share a handler and differ in a flag passed
// here, so a new opcode often needs just a case with the right flags. An opcode with no case is
// handed to LogMissingOpcode and gets no IR from the handlers below.
void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    // Two operands.
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        return V_SUB_F32(inst);
    case Opcode::V_SUBREV_F32:
        return V_SUBREV_F32(inst);
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_LEGACY_F32(inst);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    // The flag says how the 24-bit fields are widened: true copies bit 23 upwards, false fills
    // with zeros.
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(inst, true);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(inst, false);
    // The flag turns on the legacy NaN rule, under which the second operand wins if either operand
    // is NaN.
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MIN_I32:
        return V_MIN_I32(inst);
    // The flag makes the comparison signed. Signed minimum has a handler of its own, while both
    // maximum opcodes meet in this one.
    case Opcode::V_MAX_I32:
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(inst);
    case Opcode::V_LSHR_B32:
        return V_LSHR_B32(inst);
    case Opcode::V_LSHRREV_B32:
        return V_LSHRREV_B32(inst);
    case Opcode::V_ASHR_I32:
        return V_ASHR_I32(inst);
    case Opcode::V_ASHRREV_I32:
        return V_ASHRREV_I32(inst);
    case Opcode::V_LSHL_B32:
        return V_LSHL_B32(inst);
    case Opcode::V_LSHLREV_B32:
        return V_LSHLREV_B32(inst);
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        return V_OR_B32(false, inst);
    // Same handler as the OR above; the flag swaps the operator for XOR.
    case Opcode::V_XOR_B32:
        return V_OR_B32(true, inst);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_MAC_F32:
        return V_MAC_F32(inst);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_MADAK_F32:
        return V_FMA_F32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(inst);
    case Opcode::V_SUBREV_I32:
        return V_SUBREV_I32(inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBBREV_U32(inst);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PKNORM_I16_F32(inst);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PKNORM_U16_F32(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_U16_U32(inst);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_I16_I32(inst);
    case Opcode::V_ADD_F16:
        return V_ADD_F16(inst);
    case Opcode::V_SUB_F16:
        return V_SUB_F16(inst);
    case Opcode::V_MUL_F16:
        return V_MUL_F16(inst);
    case Opcode::V_MAX_F16:
        return V_MAX_F16(inst);
    case Opcode::V_MIN_F16:
        return V_MIN_F16(inst);

    // One operand.
    case Opcode::V_NOP:
        // Nothing is emitted, and returning here keeps the opcode away from LogMissingOpcode.
        return;
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_CVT_I32_F64:
        return V_CVT_I32_F64(inst);
    case Opcode::V_CVT_F64_I32:
        return V_CVT_F64_I32(inst);
    case Opcode::V_CVT_F64_U32:
        return V_CVT_F64_U32(inst);
    case Opcode::V_CVT_F32_I32:
        return V_CVT_F32_I32(inst);
    case Opcode::V_CVT_F32_U32:
        return V_CVT_F32_U32(inst);
    case Opcode::V_CVT_U32_F32:
        return V_CVT_U32_F32(inst);
    case Opcode::V_CVT_I32_F32:
        return V_CVT_I32_F32(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Opcode::V_CVT_FLR_I32_F32:
        return V_CVT_FLR_I32_F32(inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);
    case Opcode::V_CVT_F32_F64:
        return V_CVT_F32_F64(inst);
    case Opcode::V_CVT_F64_F32:
        return V_CVT_F64_F32(inst);
    // The number is the index of the byte to convert, counted from the least significant one.
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(0, inst);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(1, inst);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(2, inst);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(3, inst);
    case Opcode::V_FRACT_F32:
        return V_FRACT_F32(inst);
    case Opcode::V_TRUNC_F32:
        return V_TRUNC_F32(inst);
    case Opcode::V_CEIL_F32:
        return V_CEIL_F32(inst);
    case Opcode::V_RNDNE_F32:
        return V_RNDNE_F32(inst);
    case Opcode::V_FLOOR_F32:
        return V_FLOOR_F32(inst);
    case Opcode::V_EXP_F32:
        return V_EXP_F32(inst);
    case Opcode::V_LOG_F32:
        return V_LOG_F32(inst);
    case Opcode::V_LOG_CLAMP_F32:
        return V_LOG_CLAMP_F32(inst);
    // Both opcodes produce the same value here, so they share the plain reciprocal.
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        return V_RCP_F32(inst);
    case Opcode::V_RCP_CLAMP_F32:
        return V_RCP_CLAMP_F32(inst);
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_RCP_F64:
        return V_RCP_F64(inst);
    case Opcode::V_RSQ_F32:
        return V_RSQ_F32(inst);
    case Opcode::V_RSQ_CLAMP_F32:
        return V_RSQ_CLAMP_F32(inst);
    case Opcode::V_RSQ_LEGACY_F32:
        return V_RSQ_LEGACY_F32(inst);
    case Opcode::V_SQRT_F32:
        return V_SQRT_F32(inst);
    case Opcode::V_SIN_F32:
        return V_SIN_F32(inst);
    case Opcode::V_COS_F32:
        return V_COS_F32(inst);
    case Opcode::V_TRUNC_F64:
        return V_TRUNC_F64(inst);
    case Opcode::V_FLOOR_F64:
        return V_FLOOR_F64(inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_FREXP_EXP_I32_F64(inst);
    case Opcode::V_FREXP_MANT_F64:
        return V_FREXP_MANT_F64(inst);
    case Opcode::V_FRACT_F64:
        return V_FRACT_F64(inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        return V_FREXP_EXP_I32_F32(inst);
    case Opcode::V_FREXP_MANT_F32:
        return V_FREXP_MANT_F32(inst);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);

    // Compares.
    case Opcode::V_CMP_F_F32:
        // For the float compares the arguments are the relation, whether it is ordered (false as
        // soon as an operand is NaN), and whether the result also narrows EXEC.
        return V_CMP_F32(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F32:
        return V_CMP_F32(ConditionOp::U, true, false, inst);
    // A negated compare is the opposite relation in unordered form. "Not a >= b" holds for a < b
    // and also for NaN operands, so it maps to LT with is_ordered false; an ordered LT would
    // wrongly give false for NaN. The other negated opcodes follow the same pattern.
    case Opcode::V_CMP_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, false, inst);
    // From here the third argument is true: the CMPX opcodes run the same compare but also replace
    // EXEC with the result.
    case Opcode::V_CMPX_F_F32:
        return V_CMP_F32(ConditionOp::F, true, true, inst);
    case Opcode::V_CMPX_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, true, inst);
    // "Not less or greater" means equal or unordered, hence EQ with is_ordered false.
    case Opcode::V_CMPX_NLG_F32:
        return V_CMP_F32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, true, inst);
    // The 64-bit compares use the same relation and ordering arguments as the 32-bit ones; just
    // the operand width differs.
    case Opcode::V_CMP_F_F64:
        return V_CMP_F64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(ConditionOp::GE, false, false, inst);
    // In the integer compares the second argument means signed, not ordered, although it sits in
    // the same position as in the float calls. Passing the wrong value changes LT, LE, GT and GE
    // for operands with the top bit set.
    case Opcode::V_CMP_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMP_F_I64:
        return V_CMP_U64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64:
        return V_CMP_U64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(ConditionOp::GE, true, false, inst);
    // TRU is understood by IntegerCompare but not by FloatCompare, so it may be passed to the
    // integer handlers only.
    case Opcode::V_CMP_T_I64:
        return V_CMP_U64(ConditionOp::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, true, inst);
    // Unsigned compares start here, with the second argument false.
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(ConditionOp::F, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_T_U32:
        return V_CMP_U32(ConditionOp::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(ConditionOp::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, true, inst);
    case Opcode::V_CMPX_T_U32:
        return V_CMP_U32(ConditionOp::TRU, false, true, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMP_CLASS_F32:
        return V_CMP_CLASS_F32(inst);

    // Three operands.
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_LEGACY_F32(inst);
    case Opcode::V_MAD_F32:
        return V_MAD_F32(inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(inst, true);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(inst, false);
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    case Opcode::V_FMA_F32:
        return V_FMA_F32(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(inst);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBYTE_B32(inst);
    case Opcode::V_MIN3_F32:
        return V_MIN3_F32(inst);
    case Opcode::V_MAX3_F32:
        return V_MAX3_F32(inst);
    case Opcode::V_MED3_F32:
        return V_MED3_F32(inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);
    case Opcode::V_LSHL_B64:
        return V_LSHL_B64(inst);
    case Opcode::V_LSHR_B64:
        return V_LSHR_B64(inst);
    case Opcode::V_ASHR_I64:
        return V_ASHR_I64(inst);
    case Opcode::V_ADD_F64:
        return V_ADD_F64(inst);
    case Opcode::V_MUL_F64:
        return V_MUL_F64(inst);
    case Opcode::V_MIN_F64:
        return V_MIN_F64(inst);
    case Opcode::V_MAX_F64:
        return V_MAX_F64(inst);
    // The low 32 bits of a product do not depend on signedness: 0xFFFFFFFF times 2 is 0xFFFFFFFE
    // whether the first factor is read as -1 or as 4294967295. One handler therefore serves both
    // opcodes; the high half needs the flag passed below.
    case Opcode::V_MUL_LO_U32:
    case Opcode::V_MUL_LO_I32:
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_LSHL_ADD_U32:
        return V_LSHL_ADD_U32(inst);
    case Opcode::V_ADD_LSHL_U32:
        return V_ADD_LSHL_U32(inst);
    case Opcode::V_ADD3_U32:
        return V_ADD3_U32(inst);
    case Opcode::V_LSHL_OR_B32:
        return V_LSHL_OR_B32(inst);
    case Opcode::V_AND_OR_B32:
        return V_AND_OR_B32(inst);
    case Opcode::V_OR3_B32:
        return V_OR3_B32(inst);

    // 16-bit, packed and mixed precision.
    case Opcode::V_LSHRREV_B16:
        return V_LSHRREV_B16(inst);
    case Opcode::V_ASHRREV_I16:
        return V_ASHRREV_I16(inst);
    case Opcode::V_LSHLREV_B16:
        return V_LSHLREV_B16(inst);
    case Opcode::V_MIN3_F16:
        return V_MIN3_F16(inst);
    case Opcode::V_MAX3_F16:
        return V_MAX3_F16(inst);
    case Opcode::V_MED3_F16:
        return V_MED3_F16(inst);
    case Opcode::V_PK_MUL_LO_U16:
        return V_PK_MUL_LO_U16(inst);
    case Opcode::V_PK_ADD_I16:
        return V_PK_ADD_I16(inst);
    case Opcode::V_PK_SUB_I16:
        return V_PK_SUB_I16(inst);
    case Opcode::V_PK_LSHLREV_B16:
        return V_PK_LSHLREV_B16(inst);
    case Opcode::V_PK_LSHRREV_B16:
        return V_PK_LSHRREV_B16(inst);
    case Opcode::V_PK_MAD_U16:
        return V_PK_MAD_U16(inst);
    case Opcode::V_PK_ADD_U16:
        return V_PK_ADD_U16(inst);
    case Opcode::V_PK_SUB_U16:
        return V_PK_SUB_U16(inst);
    case Opcode::V_PK_MAX_U16:
        return V_PK_MAX_U16(inst);
    case Opcode::V_PK_MIN_U16:
        return V_PK_MIN_U16(inst);
    case Opcode::V_PK_FMA_F16:
        return V_PK_FMA_F16(inst);
    case Opcode::V_PK_ADD_F16:
        return V_PK_ADD_F16(inst);
    case Opcode::V_PK_MUL_F16:
        return V_PK_MUL_F16(inst);
    case Opcode::V_PK_MIN_F16:
        return V_PK_MIN_F16(inst);
    case Opcode::V_PK_MAX_F16:
        return V_PK_MAX_F16(inst);
    case Opcode::V_MAD_MIX_F32:
        return V_MAD_MIX_F32(inst);
    case Opcode::V_MAD_MIXLO_F16:
        return V_MAD_MIXLO_F16(inst);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIXHI_F16(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Carries.

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // Three sources mean that the instruction names the scalar pair holding the carries; with two
    // the carry comes from VCC. Both halves of VCC are joined so that the rest of the function
    // sees one 64-bit lane mask in either case.
    const IR::U64 mask = inst.src_count == 3
                             ? GetSrc64<IR::U64>(inst.src[2])
                             : ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    // InverseBallot picks the current lane's own bit out of the mask, and the select makes it a
    // number that can be added or subtracted. With the mask 0b0100, lane 2 gets 1 and lanes 0, 1
    // and 3 get 0.
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

// Counterpart of GetCarryIn: gathers the lanes' carry bits into one mask and stores it where the
// instruction wants it. Handlers that also take a carry in must read it before calling this,
// because both may live in VCC.
void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    const IR::U64 mask = ir.Ballot(carry);
    // A second destination is the scalar pair named by the instruction. In that case VCC is left
    // as it was.
    if (inst.dst_count == 2) {
        return SetDst64(inst.dst[1], mask);
    }
    // VCC is kept as two 32-bit halves, so the 64-bit mask is split: half 0 holds lanes 0 to 31,
    // half 1 lanes 32 to 63.
    const IR::Value halves = ir.UnpackUint2x32(mask);
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

// Multiplication for the legacy opcodes, shared by the plain, accumulate and three-operand forms.
// Under IEEE rules 0 times infinity is NaN; here it is 0, so shaders that rely on a zero factor
// cancelling the other one get a finite result.
IR::F32 Translator::LegacyMul(const IR::F32& a, const IR::F32& b) {
    // A zero factor wins over infinity and NaN.
    const IR::F32 zero = ir.Imm32(0.0f);
    // The compare treats -0.0 as equal to 0.0, so a negative zero factor is caught too. The result
    // is then +0.0 whatever the signs of the factors.
    const IR::U1 either_zero = ir.LogicalOr(ir.FPEqual(a, zero), ir.FPEqual(b, zero));
    return IR::F32{ir.Select(either_zero, zero, ir.FPMul(a, b))};
}

// Reduces a 32-bit shift count to its low five bits, so a count of 33 shifts by 1 and 32 by 0. The
// 32-bit shift handlers pass their count through here, which keeps it from reaching the register
// width.
IR::U32 Translator::And31(const IR::U32& value) {
    return ir.BitwiseAnd(value, ir.Imm32(31u));
}

// Two operands.

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    // The selector is an explicit scalar pair if the third operand is present, otherwise VCC.
    // Presence is judged by the operand's field here, where GetCarryIn goes by the source count.
    const IR::U64 mask = inst.src[2].field != OperandField::Undefined
                             ? GetSrc64<IR::U64>(inst.src[2])
                             : ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
    const IR::U1 take_src1 = ir.InverseBallot(mask);
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src0{GetSrc(inst.src[0])};
    // A set bit in the mask picks src1 and a clear bit src0. Swapping the last two arguments would
    // invert each conditional move in a shader.
    SetDst(inst.dst[0], IR::U32{ir.Select(take_src1, src1, src0)});
}

void Translator::V_ADD_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(a, b)});
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPSub(a, b)});
}

void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    // Reversed form: the first operand is subtracted from the second, so operands 3 and 10 give 7.
    SetDst(inst.dst[0], IR::F32{ir.FPSub(b, a)});
}

void Translator::V_MAC_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    // The destination doubles as the addend, so its old value has to be read before SetDst
    // replaces it.
    const IR::F32 d{GetSrc<IR::F32>(inst.dst[0])};
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(LegacyMul(a, b), d)});
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], LegacyMul(a, b));
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], IR::F32{ir.FPMul(a, b)});
}

// Multiplies the low 24 bits of both operands and keeps the low 32 bits of the product; bits 24 to
// 31 of the inputs are ignored. 0x00FFFFFF is -1 when signed and 16777215 when not, so its square
// is 1 in the first case and 0xFE000001 in the second.
void Translator::V_MUL_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 x{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed)};
    const IR::U32 y{ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed)};
    SetDst(inst.dst[0], IR::U32{ir.IMul(x, y)});
}

// Shared by the plain and the legacy minimum. The flag is known at translation time, so the plain
// form emits no NaN tests.
void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 result{ir.FPMin(a, b)};
    if (!is_legacy) {
        return SetDst(inst.dst[0], result);
    }
    // The legacy forms give the second operand when either is NaN.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b)), b, result)});
}

// Maximum with the same split as V_MIN_F32: a plain form, and a legacy form with extra NaN
// handling.
void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 result{ir.FPMax(a, b)};
    if (!is_legacy) {
        return SetDst(inst.dst[0], result);
    }
    // The choice of b depends on operand order: with a = NaN and b = 2 the result is 2, but with a
    // = 2 and b = NaN it is NaN.
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b)), b, result)});
}

void Translator::V_MIN_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.SMin(src0, src1));
}

// Serves the signed and the unsigned opcode. For 0xFFFFFFFF and 1 the signed maximum is 1, since
// the first value counts as -1, and the unsigned one is 0xFFFFFFFF.
void Translator::V_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMax(src0, src1, is_signed));
}

void Translator::V_MIN_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.IMin(src0, src1, false));
}

// The plain shift forms take the value from src0 and the count from src1; the REV forms take them
// the other way round. That order is the whole difference within each pair of shift handlers.
void Translator::V_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightLogical(src0, And31(src1))});
}

void Translator::V_LSHRREV_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // Reversed order: src1 is the value and src0 the count. The mask must stay on src0, as masking
    // src1 would cut the value down to five bits.
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightLogical(src1, And31(src0))});
}

void Translator::V_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The arithmetic shift fills from the sign bit, so 0x80000000 shifted by 4 gives 0xF8000000,
    // where the logical shift gives 0x08000000.
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(src0, And31(src1))});
}

void Translator::V_ASHRREV_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(src1, And31(src0))});
}

void Translator::V_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(src0, And31(src1))});
}

void Translator::V_LSHLREV_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(src1, And31(src0))});
}

void Translator::V_AND_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseAnd(src0, src1)});
}

// The flag is tested while translating, so the emitted IR holds a single OR or XOR and no run-time
// choice.
void Translator::V_OR_B32(bool is_xor, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)});
}

// Builds a mask of width ones starting at bit offset. Width 4 and offset 8 give (1 << 4) - 1 = 15,
// shifted to 0xF00. Both inputs count modulo 32, so a width of 32 acts like 0 and gives an empty
// mask; ones pushed past bit 31 are dropped.
void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 width{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u))};
    const IR::U32 offset{ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(5u))};
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, offset)});
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 d{GetSrc<IR::F32>(inst.dst[0])};
    // Product and sum are separate operations here, unlike the FPFma used by V_FMA_F32. The old
    // destination value, read above, is the addend.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(a, b), d)});
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 k{GetSrc<IR::F32>(inst.src[2])};
    // The constant k, held in the third source, is a factor and the second source is the addend: a
    // * k + b. The usual a * b + c order would give a different result, which is why this opcode
    // has its own handler.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(a, k), b)});
}

void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // The second operand is an addend, so counts can be chained: counting one mask word with 0 and
    // the next with the first result totals both. For 0xF0 and 3 the result is 4 + 3 = 7.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(src0), src1)});
}

// Counts the set bits of src0 that belong to lanes below the current one and adds src1. The flag
// tells MaskedBitCount which half of the 64-lane mask src0 stands for. Shaders commonly feed the
// low result into the high form as src1; with all mask bits set, the pair then yields the lane
// index.
void Translator::V_MBCNT_U32_B32(bool is_high, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], ir.MaskedBitCount(src0, src1, is_high));
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // An unsigned sum has wrapped exactly when it is smaller than an operand. 0xFFFFFFFF + 2 gives
    // 1, which is below 0xFFFFFFFF, so the carry is set; 5 + 2 gives 7 and leaves it clear. The
    // compare must be unsigned although the opcode's name says I32.
    SetCarryOut(inst, ir.ILessThan(result, src0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // The second output is a borrow: it is set when the amount subtracted is larger, compared
    // unsigned. 3 - 5 gives 0xFFFFFFFE with the borrow set; equal operands give 0 and no borrow.
    SetCarryOut(inst, ir.IGreaterThan(src1, src0, false));
}

void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.ISub(src1, src0)});
    // The operands trade places in the borrow test as well as in the subtraction. Changing one
    // without the other would leave the borrow out of step with the result.
    SetCarryOut(inst, ir.IGreaterThan(src0, src1, false));
}

// Adds two words and a carry, the upper step of a wide addition whose lowest step is V_ADD_I32.
// The carry in is fetched before anything is written, since the carry out may overwrite the same
// mask.
void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 carry{GetCarryIn(inst)};
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    // Each of the two additions can wrap, so each is tested. For 0xFFFFFFFF + 0 with carry 1, the
    // first sum is 0xFFFFFFFF and has not wrapped, but adding the carry gives 0, which is below
    // the sum, so the second test fires.
    const IR::U1 first = ir.ILessThan(sum, src0, false);
    const IR::U1 second = ir.ILessThan(result, sum, false);
    SetDst(inst.dst[0], result);
    // At most one of the tests can hold: after a wrap the first sum is at most 0xFFFFFFFE, so
    // adding 1 cannot wrap again. The OR therefore loses nothing, and the carry out stays a single
    // bit.
    SetCarryOut(inst, ir.LogicalOr(first, second));
}

// Common body of V_SUBB_U32 and V_SUBBREV_U32: src0 - src1 - borrow, with a borrow out for the
// next word. It is the upper step of a wide subtraction that starts with V_SUB_I32 or
// V_SUBREV_I32.
void Translator::SubtractWithBorrow(const GcnInst& inst, bool reversed) {
    IR::U32 src0{GetSrc(inst.src[0])};
    IR::U32 src1{GetSrc(inst.src[1])};
    // Read before SetDst and SetCarryOut, as the incoming and the outgoing borrow may share VCC.
    const IR::U32 borrow{GetCarryIn(inst)};
    if (reversed) {
        // Swapping the operands once, after reading them, means that the difference and the borrow
        // test below agree on the order without a second version of either.
        std::swap(src0, src1);
    }
    const IR::U32 difference{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(difference, borrow)});
    // A borrow arises in the first subtraction if src1 exceeds src0, or in the second if the
    // incoming borrow exceeds the difference. For 5 - 5 with borrow 1 the difference is 0; 1 > 0
    // sets the borrow out and the result is 0xFFFFFFFF.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src1, src0, false), ir.IGreaterThan(borrow, difference, false)));
}

void Translator::V_SUBB_U32(const GcnInst& inst) {
    SubtractWithBorrow(inst, false);
}

void Translator::V_SUBBREV_U32(const GcnInst& inst) {
    SubtractWithBorrow(inst, true);
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 exponent{GetSrc(inst.src[1])};
    // Scales a by a power of two, so 1.5 with exponent 3 gives 12. The exponent is read as an
    // integer operand, not as a float.
    SetDst(inst.dst[0], ir.FPLdexp(a, exponent));
}

// Shared body of the opcodes that pack two operands into one 32-bit word, the first operand in the
// low half and the second in the high half. The number format decides the encoding, and as_int
// says whether the inputs are integers rather than floats.
void Translator::PackPair(const GcnInst& inst, AmdGpu::NumberFormat format, bool as_int) {
    if (as_int) {
        // The integer inputs are passed to Pack2x16 as floats with the same bits. This is a
        // reinterpretation, not a conversion: a numeric conversion here would change the bits that
        // the Uint and Sint formats work on.
        const IR::F32 x{ir.BitCast<IR::F32>(IR::U32{GetSrc(inst.src[0])})};
        const IR::F32 y{ir.BitCast<IR::F32>(IR::U32{GetSrc(inst.src[1])})};
        return SetDst(inst.dst[0], ir.Pack2x16(format, ir.CompositeConstruct(x, y)));
    }
    // Float inputs are read as floats, so that their operand modifiers apply before packing.
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    SetDst(inst.dst[0], ir.Pack2x16(format, ir.CompositeConstruct(a, b)));
}

void Translator::V_CVT_PKNORM_I16_F32(const GcnInst& inst) {
    PackPair(inst, AmdGpu::NumberFormat::Snorm, false);
}

void Translator::V_CVT_PKNORM_U16_F32(const GcnInst& inst) {
    PackPair(inst, AmdGpu::NumberFormat::Unorm, false);
}

void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    PackPair(inst, AmdGpu::NumberFormat::Float, false);
}

void Translator::V_CVT_PK_U16_U32(const GcnInst& inst) {
    // Integer sources, hence true: the operands must reach the packer with their bits unchanged.
    PackPair(inst, AmdGpu::NumberFormat::Uint, true);
}

void Translator::V_CVT_PK_I16_I32(const GcnInst& inst) {
    PackPair(inst, AmdGpu::NumberFormat::Sint, true);
}

// The 16-bit float handlers read their halves as 32-bit floats, compute in 32 bits and let
// SetDst16 store the result as a half. The arithmetic thus needs no native 16-bit float type in
// the emitted IR.
void Translator::V_ADD_F16(const GcnInst& inst) {
    const IR::F32 a{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc16<IR::F32>(inst.src[1])};
    SetDst16(inst.dst[0], IR::F32{ir.FPAdd(a, b)});
}

void Translator::V_SUB_F16(const GcnInst& inst) {
    const IR::F32 a{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc16<IR::F32>(inst.src[1])};
    SetDst16(inst.dst[0], IR::F32{ir.FPSub(a, b)});
}

void Translator::V_MUL_F16(const GcnInst& inst) {
    const IR::F32 a{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc16<IR::F32>(inst.src[1])};
    SetDst16(inst.dst[0], IR::F32{ir.FPMul(a, b)});
}

void Translator::V_MAX_F16(const GcnInst& inst) {
    const IR::F32 a{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc16<IR::F32>(inst.src[1])};
    SetDst16(inst.dst[0], IR::F32{ir.FPMax(a, b)});
}

void Translator::V_MIN_F16(const GcnInst& inst) {
    const IR::F32 a{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc16<IR::F32>(inst.src[1])};
    SetDst16(inst.dst[0], IR::F32{ir.FPMin(a, b)});
}

// One operand.

void Translator::V_MOV(const GcnInst& inst) {
    // A plain move copies the bits; with modifiers it is a float move so that they apply.
    if (HasModifiers(inst)) {
        // Reading as F32 sends the value through the float operand reader and writer, where abs,
        // neg, clamp and the multiplier are handled.
        return SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
    }
    // An untyped copy suits integers and NaN patterns as well, whose bits a float path might not
    // preserve.
    SetDst(inst.dst[0], GetSrc<IR::U32>(inst.src[0]));
}

// Short cut for the one-operand handlers: reads the first source as a 32-bit float. F64Src does
// the same for a 64-bit register pair.
IR::F32 Translator::F32Src(const GcnInst& inst) {
    return GetSrc<IR::F32>(inst.src[0]);
}

IR::F64 Translator::F64Src(const GcnInst& inst) {
    return GetSrc64<IR::F64>(inst.src[0]);
}

// Limits a value to the finite float range: plus infinity becomes FltMax and minus infinity
// -FltMax, while finite values pass unchanged. The CLAMP opcodes use it, as does V_RSQ_LEGACY_F32.
IR::F32 Translator::ClampToFltMax(const IR::F32& value) {
    return IR::F32{ir.FPClamp(value, ir.Imm32(-FltMax), ir.Imm32(FltMax))};
}

void Translator::V_CVT_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, F64Src(inst))});
}

void Translator::V_CVT_F64_I32(const GcnInst& inst) {
    // A 64-bit result fills two registers, hence SetDst64. The numbers passed to the conversion
    // are the destination width first and the source width second.
    SetDst64(inst.dst[0], IR::F64{ir.ConvertSToF(64, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F64_U32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertUToF(64, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F32_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertSToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_F32_U32(const GcnInst& inst) {
    // The unsigned conversion matters for values with the top bit set: 0xFFFFFFFF becomes about
    // 4.29e9 here, but -1.0 in V_CVT_F32_I32.
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, GetSrc(inst.src[0]))});
}

void Translator::V_CVT_U32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToU(32, F32Src(inst))});
}

void Translator::V_CVT_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToS(32, F32Src(inst))});
}

// Leaves the half-precision bits in the low 16 bits of the destination and zeros above them. Two
// routes lead there, depending on whether the host profile has 16-bit floats.
void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 a{F32Src(inst)};
    if (profile.support_float16) {
        // The half is reinterpreted as a 16-bit integer before widening; converting it as a number
        // would lose the bit pattern. The zero extension clears the upper half.
        const IR::U16 half{ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, a)})};
        return SetDst(inst.dst[0], IR::U32{ir.UConvert(32, half)});
    }
    // Without 16-bit floats the packing operation does the conversion. The second component is a
    // dummy 0.0, and the extract below keeps only the low half, where the wanted value lies.
    const IR::U32 packed{ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(a, ir.Imm32(0.0f)))};
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    if (profile.support_float16) {
        // The source register is narrowed to its low 16 bits, which are then read as a half float.
        // Whatever lies in the upper half plays no part.
        const IR::F16 half{ir.BitCast<IR::F16>(IR::U16{ir.UConvert(16, src0)})};
        return SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, half)});
    }
    const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Float, src0);
    // The unpack converts both halves of the register; component 0 is the low one, so the result
    // matches that of the native route.
    SetDst(inst.dst[0], IR::F32{ir.CompositeExtract(pair, 0)});
}

void Translator::V_CVT_RPI_I32_F32(const GcnInst& inst) {
    // Adding 0.5 and flooring rounds to the nearest integer with ties going up: 2.5 becomes 3 and
    // -2.5 becomes floor(-2.0) = -2. Rounding to even would give 2 for the first.
    const IR::F32 rounded{ir.FPFloor(ir.FPAdd(F32Src(inst), ir.Imm32(0.5f)))};
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToI(32, true, rounded)});
}

void Translator::V_CVT_FLR_I32_F32(const GcnInst& inst) {
    // Flooring first decides the result for negative values: -1.5 becomes -2, where a conversion
    // that just drops the fraction would give -1.
    SetDst(inst.dst[0], IR::U32{ir.ConvertFToI(32, true, ir.FPFloor(F32Src(inst)))});
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    // The table lookup happens while translating, not in the shader, so the source has to be a
    // constant by now. A value known only at run time stops at this assert.
    ASSERT(src0.IsImmediate());
    // Only the low four bits select the entry. For 0x1B the index is 11, which stands for -5 and
    // yields -5 / 16 = -0.3125.
    SetDst(inst.dst[0], ir.Imm32(IntToFloat[src0.U32() & 0xF]));
}

void Translator::V_CVT_F32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, F64Src(inst))});
}

void Translator::V_CVT_F64_F32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPConvert(64, F32Src(inst))});
}

void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    // Byte index starts at bit 8 * index, and the extract is unsigned, so the result lies between
    // 0.0 and 255.0. For 0x11223344 and index 2 the byte is 0x22 and the result 34.0.
    const IR::U32 byte{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(8 * index), ir.Imm32(8u))};
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

void Translator::V_FRACT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFract(F32Src(inst))});
}

void Translator::V_TRUNC_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPTrunc(F32Src(inst))});
}

void Translator::V_CEIL_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPCeil(F32Src(inst))});
}

void Translator::V_RNDNE_F32(const GcnInst& inst) {
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, unlike the round-half-up of
    // V_CVT_RPI_I32_F32.
    SetDst(inst.dst[0], IR::F32{ir.FPRoundEven(F32Src(inst))});
}

void Translator::V_FLOOR_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFloor(F32Src(inst))});
}

void Translator::V_EXP_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPExp2(F32Src(inst)));
}

void Translator::V_LOG_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPLog2(F32Src(inst)));
}

void Translator::V_LOG_CLAMP_F32(const GcnInst& inst) {
    // log2(0) is minus infinity; the clamp turns it into -FltMax, so later multiplication by zero
    // gives 0 rather than NaN.
    SetDst(inst.dst[0], ClampToFltMax(ir.FPLog2(F32Src(inst))));
}

void Translator::V_RCP_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRecip(F32Src(inst))});
}

void Translator::V_RCP_CLAMP_F32(const GcnInst& inst) {
    // Where V_RCP_F32 gives an infinity for a zero input, this form gives FltMax with the same
    // sign.
    SetDst(inst.dst[0], ClampToFltMax(IR::F32{ir.FPRecip(F32Src(inst))}));
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    // The reciprocal of a zero is a zero of the same sign.
    const IR::F32 r{ir.FPRecip(F32Src(inst))};
    // The test is on the result, so a finite input so small that its reciprocal overflows is
    // handled like zero.
    const IR::U1 inf = ir.FPIsInf(r);
    // Takes the sign from bit 31 of the reciprocal. An input of -0.0 gives minus infinity, whose
    // top bit is set, so the select below picks -0.0.
    const IR::U1 sign = ir.INotEqual(ir.ShiftRightLogical(ir.BitCast<IR::U32>(r), ir.Imm32(31u)), ir.Imm32(0u));
    const IR::F32 zero{ir.Select(sign, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    // Finite reciprocals and NaN pass through unchanged; the signed zero replaces infinities only.
    SetDst(inst.dst[0], IR::F32{ir.Select(inf, zero, r)});
}

void Translator::V_RCP_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPRecip(F64Src(inst))});
}

void Translator::V_RSQ_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPRecipSqrt(F32Src(inst))});
}

void Translator::V_RSQ_CLAMP_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ClampToFltMax(IR::F32{ir.FPRecipSqrt(F32Src(inst))}));
}

// Differs from V_RSQ_CLAMP_F32 in one case: an input of zero gives 0 instead of FltMax. The
// equality also holds for -0.0, which gives +0.0.
void Translator::V_RSQ_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 a{F32Src(inst)};
    const IR::F32 clamped{ClampToFltMax(IR::F32{ir.FPRecipSqrt(a)})};
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPEqual(a, ir.Imm32(0.0f)), ir.Imm32(0.0f), clamped)});
}

void Translator::V_SQRT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSqrt(F32Src(inst)));
}

void Translator::V_SIN_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPSin(F32Src(inst)));
}

void Translator::V_COS_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPCos(F32Src(inst)));
}

void Translator::V_TRUNC_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPTrunc(F64Src(inst))});
}

void Translator::V_FLOOR_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFloor(F64Src(inst))});
}

void Translator::V_NOT_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::U32{ir.BitwiseNot(GetSrc(inst.src[0]))});
}

void Translator::V_BFREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

// Counts the zeros above the highest set bit. For 0x00010000 the highest bit is 16, so the result
// is 31 - 16 = 15.
void Translator::V_FFBH_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 msb{ir.FindUMsb(src0)};
    const IR::U32 from_top{ir.ISub(ir.Imm32(31u), msb)};
    // Zero has no set bit, so the count is replaced by all ones (-1), which a shader can tell
    // apart from the real results 0 to 31.
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm32(0u)), from_top, ir.Imm32(~0u))});
}

void Translator::V_FFBL_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

// Signed form: finds, from the top, the first bit that differs from the sign bit. For 0xFFFF0000
// that is bit 15, so the result is 31 - 15 = 16; a positive number gives the same result as
// V_FFBH_U32.
void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 msb{ir.FindSMsb(src0)};
    // In 0 and in all ones no bit differs from the sign, so both give -1. V_FFBH_U32 needs the
    // test for 0 alone.
    const IR::U1 has_bit =
        ir.LogicalAnd(ir.INotEqual(src0, ir.Imm32(0u)), ir.INotEqual(src0, ir.Imm32(~0u)));
    const IR::U32 from_top{ir.ISub(ir.Imm32(31u), msb)};
    SetDst(inst.dst[0], IR::U32{ir.Select(has_bit, from_top, ir.Imm32(~0u))});
}

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    // The exponent is an integer and goes to a single register, although the source is 64 bits
    // wide. V_FREXP_MANT_F64 gives the matching significand as a 64-bit float.
    SetDst(inst.dst[0], ir.FPFrexpExp(F64Src(inst)));
}

void Translator::V_FREXP_MANT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFrexpSig(F64Src(inst))});
}

void Translator::V_FRACT_F64(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPFract(F64Src(inst))});
}

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPFrexpExp(F32Src(inst)));
}

void Translator::V_FREXP_MANT_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPFrexpSig(F32Src(inst))});
}

// Writes src_val to the VGPR at dst_vgprno plus M0. M0 is a run-time value while IR registers are
// named at translation time, so the indexed write is spread over the registers it could reach. The
// amount of IR grows with the distance from the first register to the allocation limit.
void Translator::VMovRelDHelper(u32 dst_vgprno, const IR::U32& src_val, const IR::U32& m0) {
    // One select per register up to the allocation limit: an M0 past it changes nothing.
    const u32 limit = runtime_info.props.num_allocated_vgprs;
    // With dst_vgprno 4 and a limit of 8 this covers v4 to v7; an M0 of 2 hits v6. If the first
    // register is already at the limit, nothing is emitted.
    for (u32 i = 0; dst_vgprno + i < limit; ++i) {
        const IR::U1 hit = ir.IEqual(m0, ir.Imm32(i));
        const IR::VectorReg reg = RegAdd(IR::VectorReg::V0, static_cast<int>(dst_vgprno + i));
        const IR::U32 old{ir.GetVectorReg<IR::U32>(reg)};
        // A register that is not hit gets its own old value back. At most one i equals M0, so no
        // more than one register changes.
        ir.SetVectorReg(reg, IR::U32{ir.Select(hit, src_val, old)});
    }
}

// Indexed read, the counterpart of VMovRelDHelper: a chain of selects runs over the candidate
// registers and the one whose offset equals M0 replaces the running result.
IR::U32 Translator::VMovRelSHelper(u32 src_vgprno, const IR::U32& m0) {
    // An M0 past the allocation limit reads VGPR 0.
    IR::U32 result{ir.GetVectorReg<IR::U32>(IR::VectorReg::V0)};
    const u32 limit = runtime_info.props.num_allocated_vgprs;
    for (u32 i = 0; src_vgprno + i < limit; ++i) {
        const IR::VectorReg reg = RegAdd(IR::VectorReg::V0, static_cast<int>(src_vgprno + i));
        // Since the offsets differ, at most one select takes its register, and the order of the
        // chain has no effect on the value. If none matches, the starting value survives to the
        // end.
        result = IR::U32{ir.Select(ir.IEqual(m0, ir.Imm32(i)), ir.GetVectorReg<IR::U32>(reg), result)};
    }
    return result;
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    // The source is read before the helper rewrites registers, because it may itself lie in the
    // range being written.
    const IR::U32 value{GetSrc(inst.src[0])};
    const IR::U32 m0{ir.GetM0()};
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    const IR::U32 m0{ir.GetM0()};
    // The operand's register number is passed on rather than its value; the helper does the
    // reading once it has combined the number with M0.
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0{ir.GetM0()};
    // The indexed read is finished before the indexed write starts. The two ranges may overlap,
    // and reading during the writes could pick up a changed register. The same M0 offsets both
    // sides.
    const IR::U32 value{VMovRelSHelper(inst.src[0].code, m0)};
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

// Compares.

void Translator::WriteCompareMask(const GcnInst& inst, const IR::U1& result, bool set_exec) {
    // A plain compare leaves EXEC as it is and just writes its mask to the second destination
    // operand.
    if (!set_exec) {
        // Lanes outside EXEC leave their bit clear; every lane runs the compare, so that each
        // holds the same mask.
        return SetDst64(inst.dst[1], ir.Ballot(ir.LogicalAnd(ir.GetExec(), result)));
    }
    // CMPX narrows EXEC; its destination gets the new mask.
    const IR::U1 narrowed = ir.LogicalAnd(ir.GetExec(), result);
    // The new EXEC is the old one ANDed with the result, so a CMPX can switch lanes off but never
    // back on. Lanes 0 to 3 active with a result of 0b0101 leave lanes 0 and 2.
    ir.SetExec(narrowed);
    SetDst64(inst.dst[1], ir.Ballot(narrowed));
}

// Turns a relation into one IR compare for 32-bit or 64-bit floats. With is_ordered true a NaN
// operand makes the relation false, with false it makes it true; the dispatch table relies on the
// latter for the negated opcodes. F and U ignore the flag.
template <typename T>
IR::U1 Translator::FloatCompare(ConditionOp op, bool is_ordered, const T& a, const T& b) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::EQ:
        return ir.FPEqual(a, b, is_ordered);
    case ConditionOp::LG:
        // The ordering flag separates two opcodes here: for NaN operands the ordered LG is false,
        // while the unordered form behind NEQ is true.
        return ir.FPNotEqual(a, b, is_ordered);
    case ConditionOp::GT:
        return ir.FPGreaterThan(a, b, is_ordered);
    case ConditionOp::GE:
        return ir.FPGreaterThanEqual(a, b, is_ordered);
    case ConditionOp::LT:
        return ir.FPLessThan(a, b, is_ordered);
    case ConditionOp::LE:
        return ir.FPLessThanEqual(a, b, is_ordered);
    case ConditionOp::U:
        // Unordered is true exactly when at least one operand is NaN; the numeric values do not
        // matter.
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    default:
        // Reached for TRU, which the dispatch table does not pass for float compares. Adding such
        // an opcode to the table needs a case here first.
        UNREACHABLE();
    }
}

// Integer counterpart of FloatCompare for 32-bit and 64-bit operands. It is a free function, so it
// takes the emitter as an argument. The sign flag matters for the ordering relations: 0xFFFFFFFF <
// 1 is true when signed and false when unsigned.
IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp op, bool is_signed, const IR::U32U64& a, const IR::U32U64& b) {
    switch (op) {
    case ConditionOp::F:
        return ir.Imm1(false);
    case ConditionOp::TRU:
        return ir.Imm1(true);
    case ConditionOp::EQ:
        // Equality is the same for signed and unsigned operands, so the flag is not passed on here
        // or in the case below.
        return ir.IEqual(a, b);
    case ConditionOp::LG:
        return ir.INotEqual(a, b);
    case ConditionOp::GT:
        return ir.IGreaterThan(a, b, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(a, b, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(a, b, is_signed);
    default:
        // Reached for U, which has no meaning for integers: there is no unordered integer value.
        UNREACHABLE();
    }
}

// The compare handlers share one path: read both operands at their width, form this lane's result,
// then let WriteCompareMask gather the lanes into a mask and update EXEC if asked to.
void Translator::V_CMP_F32(ConditionOp op, bool is_ordered, bool set_exec, const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    WriteCompareMask(inst, FloatCompare(op, is_ordered, a, b), set_exec);
}

void Translator::V_CMP_F64(ConditionOp op, bool is_ordered, bool set_exec, const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    WriteCompareMask(inst, FloatCompare(op, is_ordered, a, b), set_exec);
}

void Translator::V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U32 a{GetSrc(inst.src[0])};
    const IR::U32 b{GetSrc(inst.src[1])};
    WriteCompareMask(inst, IntegerCompare(ir, op, is_signed, a, b), set_exec);
}

void Translator::V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst) {
    const IR::U64 a{GetSrc64<IR::U64>(inst.src[0])};
    const IR::U64 b{GetSrc64<IR::U64>(inst.src[1])};
    // The 64-bit operands fit the same IntegerCompare as the 32-bit ones. The result is one bit
    // per lane in both cases, so the mask writer does not depend on the operand width.
    WriteCompareMask(inst, IntegerCompare(ir, op, is_signed, a, b), set_exec);
}

// Tests whether a belongs to one of the float classes, such as NaN, infinity or zero, that the
// bits of the second operand select. The result is written like that of a plain compare and EXEC
// is left alone.
void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 mask{GetSrc(inst.src[1])};
    // A constant class mask is known now, so FloatClassTest can emit tests for just those classes.
    // A mask held in a register needs the general operation that decodes it at run time.
    const IR::U1 result = mask.IsImmediate() ? IR::FloatClassTest(ir, a, mask.U32()) : ir.FPCmpClass32(a, mask);
    WriteCompareMask(inst, result, false);
}

// Three operands.

void Translator::V_MAD_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    // LegacyMul makes the product 0 if either factor is zero, so the result is then c, even where
    // the other factor is infinite or NaN.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(LegacyMul(a, b), c)});
}

void Translator::V_MAD_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    // Emitted as a multiply followed by an add, not as the fused operation that V_FMA_F32 uses.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(a, b), c)});
}

// Extends V_MUL_I32_I24 by an addend. Only the factors are cut to 24 bits; the addend counts with
// all 32, and the sum wraps modulo 2^32.
void Translator::V_MAD_I32_I24(const GcnInst& inst, bool is_signed) {
    const IR::U32 x{ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(24u), is_signed)};
    const IR::U32 y{ir.BitFieldExtract(GetSrc(inst.src[1]), ir.Imm32(0u), ir.Imm32(24u), is_signed)};
    const IR::U32 addend{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.IMul(x, y), addend)});
}

// The four cube handlers take the same three direction components and each yields one part of a
// cube map lookup: the face index, the two face coordinates and the major axis. Operand order
// matters, since it decides which axis a face belongs to.
void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.CubeFaceIndex(a, b, c));
}

void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.CubeFaceCoordS(a, b, c));
}

void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.CubeFaceCoordT(a, b, c));
}

void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.CubeFaceMajorAxis(a, b, c));
}

void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Only the low five bits of offset and width count, immediates included. The hardware takes
    // the field's bits above bit 31 as zeros (or sign copies): extracting only the bits below 32
    // gives the same result with a count that keeps the field inside the register.
    if (src1.IsImmediate() && src2.IsImmediate()) {
        const u32 offset = src1.U32() & 31;
        // The count is cut so that offset plus count does not pass 32. Offset 28 with width 8
        // leaves min(8, 4) = 4 bits. As the offset is at most 31, the limit is at least 1, so a
        // count of 0 can come only from a width of 0.
        const u32 count = std::min(src2.U32() & 31, 32 - offset);
        return SetDst(inst.dst[0], ir.BitFieldExtract(src0, ir.Imm32(offset), ir.Imm32(count), is_signed));
    }
    const IR::U32 offset{And31(src1)};
    // The same limit as in the constant case, computed in the shader when offset or width is not a
    // constant. Both branches must keep to the same rule, or a shader's result would depend on how
    // its operands happen to be encoded.
    const IR::U32 count{ir.UMin(And31(src2), ir.ISub(ir.Imm32(32u), offset))};
    SetDst(inst.dst[0], ir.BitFieldExtract(src0, offset, count, is_signed));
}

void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // src0 is a mask: where its bit is 1 the result takes src1, elsewhere src2. The mask 0xFF00
    // with 0x1234 and 0xABCD gives 0x12CD.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseAnd(src0, src1), ir.BitwiseAnd(ir.BitwiseNot(src0), src2))});
}

void Translator::V_FMA_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    // The fused operation rounds once, after the addition, so it can differ in the last bit from
    // the separate multiply and add in V_MAD_F32.
    SetDst(inst.dst[0], IR::F32{ir.FPFma(a, b, c)});
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    const IR::F64 c{GetSrc64<IR::F64>(inst.src[2])};
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(a, b, c)});
}

// Returns 32 bits of the 64-bit value high:low, starting at bit shift. The caller must have
// reduced shift to 0 to 31, since 31 - shift would wrap otherwise. For 0x11223344, 0x55667788 and
// shift 8, the low word gives 0x00556677 and the high word 0x44000000, together 0x44556677.
IR::U32 Translator::AlignBits(const IR::U32& high, const IR::U32& low, const IR::U32& shift) {
    // The high word moves in two steps, so a shift of 0 never shifts by 32.
    const IR::U32 high_part{ir.ShiftLeftLogical(ir.ShiftLeftLogical(high, ir.Imm32(1u)), ir.ISub(ir.Imm32(31u), shift))};
    // The two parts occupy separate bits, so the OR simply joins them. With a shift of 0 the high
    // part is 0 and the result is the low word.
    return IR::U32{ir.BitwiseOr(ir.ShiftRightLogical(low, shift), high_part)};
}

void Translator::V_ALIGNBIT_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], AlignBits(src0, src1, And31(src2)));
}

void Translator::V_ALIGNBYTE_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // The low two bits of src2 count bytes; shifting them left by 3 turns 0 to 3 into 0, 8, 16 or
    // 24 bits. That stays within the range AlignBits needs, so And31 is not used.
    const IR::U32 shift{ir.ShiftLeftLogical(ir.BitwiseAnd(src2, ir.Imm32(3u)), ir.Imm32(3u))};
    SetDst(inst.dst[0], AlignBits(src0, src1, shift));
}

void Translator::V_MIN3_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.FPMinTri(a, b, c));
}

void Translator::V_MAX3_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.FPMaxTri(a, b, c));
}

void Translator::V_MED3_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::F32 b{GetSrc<IR::F32>(inst.src[1])};
    const IR::F32 c{GetSrc<IR::F32>(inst.src[2])};
    SetDst(inst.dst[0], ir.FPMedTri(a, b, c));
}

// The three-operand integer handlers serve the signed and the unsigned opcodes. The flag changes
// the ranking of values with the top bit set: among 0xFFFFFFFF, 1 and 2 the minimum is 0xFFFFFFFF
// when signed and 1 when unsigned.
void Translator::V_MIN3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], ir.IMinTri(src0, src1, src2, is_signed));
}

void Translator::V_MAX3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], ir.IMaxTri(src0, src1, src2, is_signed));
}

void Translator::V_MED3_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // The median is the middle value by size, whatever the operand order. With two operands as
    // lower and upper bound, this clamps the third to that range.
    SetDst(inst.dst[0], ir.IMedTri(src0, src1, src2, is_signed));
}

// Adds the absolute difference of two unsigned operands to a third one, so results can be
// accumulated over several instructions.
void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // True only for a constant zero known at translation time. A register that happens to hold
    // zero takes the general route below, which gives the same value.
    const auto is_zero = [](const IR::U32& value) { return value.IsImmediate() && value.U32() == 0; };
    IR::U32 difference;
    if (is_zero(src0)) {
        // The distance from 0 to an unsigned value is that value, so no subtraction is emitted
        // here or in the next branch.
        difference = src1;
    } else if (is_zero(src1)) {
        difference = src0;
    } else {
        // Subtracting the smaller from the larger keeps the unsigned difference from wrapping: 3
        // and 10 give 10 - 3 = 7, whereas 3 - 10 would give 0xFFFFFFF9. Both minimum and maximum
        // must be unsigned for this to hold.
        difference = IR::U32{ir.ISub(ir.IMax(src0, src1, false), ir.IMin(src0, src1, false))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(difference, src2)});
}

// Converts a float to a byte and places it in one of the four byte positions of src2. Four such
// instructions, each fed with the previous result, fill a whole word.
void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 a{GetSrc<IR::F32>(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Rounding goes to the nearest integer with ties to even, and the clamp limits it to the byte
    // range: 254.5 gives 254, 300 gives 255 and -4 gives 0.
    IR::F32 value{ir.FPClamp(ir.FPRoundEven(a), ir.Imm32(0.0f), ir.Imm32(255.0f))};
    // NaN is tested on the input and set to 0 explicitly, so the result does not hang on what the
    // clamp does with a NaN. It has to come before the integer conversion.
    value = IR::F32{ir.Select(ir.FPIsNan(a), ir.Imm32(0.0f), value)};
    const IR::U32 byte{ir.ConvertFToU(32, value)};
    const IR::U32 offset{ir.ShiftLeftLogical(ir.BitwiseAnd(src1, ir.Imm32(3u)), ir.Imm32(3u))};
    // The low two bits of src1 choose the byte, times 8 as a bit offset; the other 24 bits of src2
    // are kept. Inserting 255 at byte 1 of 0x11223344 gives 0x1122FF44.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(src2, byte, offset, ir.Imm32(8u))});
}

IR::U32 Translator::Shift64Count(const GcnInst& inst) {
    // The count is a 32-bit operand of which the low six bits count.
    return IR::U32{ir.BitwiseAnd(GetSrc(inst.src[1]), ir.Imm32(63u))};
}

void Translator::V_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64<IR::U64>(inst.src[0])};
    // The value is a register pair but the count is a single 32-bit operand, so it comes from
    // Shift64Count. A count of 65 shifts by 1.
    SetDst64(inst.dst[0], IR::U64{ir.ShiftLeftLogical(src0, Shift64Count(inst))});
}

void Translator::V_LSHR_B64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64<IR::U64>(inst.src[0])};
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightLogical(src0, Shift64Count(inst))});
}

void Translator::V_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0{GetSrc64<IR::U64>(inst.src[0])};
    // The sign is bit 63 of the pair, and it fills the vacated bits; the high word has to be the
    // second register of the pair for this to work.
    SetDst64(inst.dst[0], IR::U64{ir.ShiftRightArithmetic(src0, Shift64Count(inst))});
}

void Translator::V_ADD_F64(const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPAdd(a, b)});
}

void Translator::V_MUL_F64(const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPMul(a, b)});
}

void Translator::V_MIN_F64(const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPMin(a, b)});
}

void Translator::V_MAX_F64(const GcnInst& inst) {
    const IR::F64 a{GetSrc64<IR::F64>(inst.src[0])};
    const IR::F64 b{GetSrc64<IR::F64>(inst.src[1])};
    SetDst64(inst.dst[0], IR::F64{ir.FPMax(a, b)});
}

void Translator::V_MUL_LO_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    SetDst(inst.dst[0], IR::U32{ir.IMul(src0, src1)});
}

void Translator::V_MUL_HI_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    // High 32 bits of the 64-bit product, where signedness matters: 0xFFFFFFFF times 2 has the
    // high word 1 when unsigned and 0xFFFFFFFF when the first factor is read as -1.
    SetDst(inst.dst[0], ir.IMulHi(src0, src1, is_signed));
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U64 src2{GetSrc64<IR::U64>(inst.src[2])};
    // Both factors are widened before multiplying. A 32-bit multiplication would drop the upper
    // half, while the product of two 32-bit values always fits in 64 bits.
    const IR::U64 product{ir.IMul(IR::U64{ir.UConvert(64, src0)}, IR::U64{ir.UConvert(64, src1)})};
    // The product cannot overflow, but adding the 64-bit third operand can. That wrap is what the
    // carry below reports.
    const IR::U64 result{ir.IAdd(product, src2)};
    SetDst64(inst.dst[0], result);
    // The carry goes to the scalar destination the instruction names, which the VOP3b form
    // always has (VCC only when it names VCC).
    const IR::U1 carry = ir.LogicalOr(ir.ILessThan(result, product, false), ir.ILessThan(result, src2, false));
    // Written straight to the second destination instead of through SetCarryOut, whose fall-back
    // to VCC is not needed here.
    SetDst64(inst.dst[1], ir.Ballot(carry));
}

void Translator::V_LSHL_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Shift first, then add: 3, 4 and 5 give (3 << 4) + 5 = 53. Only the count is masked to five
    // bits.
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.ShiftLeftLogical(src0, And31(src1)), src2)});
}

void Translator::V_ADD_LSHL_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Add first, then shift: 3, 5 and 4 give (3 + 5) << 4 = 128. The sum wraps to 32 bits before
    // the shift, so a carry out of bit 31 is lost.
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ir.IAdd(src0, src1), And31(src2))});
}

void Translator::V_ADD3_U32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], IR::U32{ir.IAdd(src0, ir.IAdd(src1, src2))});
}

void Translator::V_LSHL_OR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // Like V_LSHL_ADD_U32 but joined with OR, so overlapping bits do not carry into their
    // neighbours: 3, 4 and 0x10 give 0x30, where adding gives 0x40.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.ShiftLeftLogical(src0, And31(src1)), src2)});
}

void Translator::V_AND_OR_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    // src0 is masked by src1 before src2 is merged in, so bits of src2 outside the mask still
    // reach the result.
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseAnd(src0, src1), src2)});
}

void Translator::V_OR3_B32(const GcnInst& inst) {
    const IR::U32 src0{GetSrc(inst.src[0])};
    const IR::U32 src1{GetSrc(inst.src[1])};
    const IR::U32 src2{GetSrc(inst.src[2])};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseOr(src0, src1), src2)});
}

// 16-bit halves, computed in 32 bits.

void Translator::V_LSHRREV_B16(const GcnInst& inst) {
    const IR::U32 x0{GetSrc16<IR::U32>(inst.src[0])};
    const IR::U32 x1{GetSrc16<IR::U32>(inst.src[1])};
    // The 16-bit shifts use the low four bits of the count, so 17 shifts by 1. The zero-extended
    // value puts zeros into the top of the half.
    SetDst16(inst.dst[0], IR::U32{ir.ShiftRightLogical(x1, ir.BitwiseAnd(x0, ir.Imm32(15u)))});
}

void Translator::V_ASHRREV_I16(const GcnInst& inst) {
    // The signed readers extend each half to 32 bits, so bit 15 becomes the sign that the
    // arithmetic shift copies. 0x8000 shifted by 4 gives 0xFFFFF800, whose low half is 0xF800. A
    // zero-extended value would give 0x0800 instead.
    const IR::U32 x0{GetSrc16<IR::U32, true>(inst.src[0])};
    const IR::U32 x1{GetSrc16<IR::U32, true>(inst.src[1])};
    SetDst16<true>(inst.dst[0], IR::U32{ir.ShiftRightArithmetic(x1, ir.BitwiseAnd(x0, ir.Imm32(15u)))});
}

void Translator::V_LSHLREV_B16(const GcnInst& inst) {
    const IR::U32 x0{GetSrc16<IR::U32>(inst.src[0])};
    const IR::U32 x1{GetSrc16<IR::U32>(inst.src[1])};
    // The 32-bit shift can move bits above bit 15, which lie outside the half: 0xFFFF shifted by 4
    // is 0xFFFF0, and its low 16 bits are 0xFFF0.
    SetDst16(inst.dst[0], IR::U32{ir.ShiftLeftLogical(x1, ir.BitwiseAnd(x0, ir.Imm32(15u)))});
}

void Translator::V_MIN3_F16(const GcnInst& inst) {
    const IR::F32 x0{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 x1{GetSrc16<IR::F32>(inst.src[1])};
    const IR::F32 x2{GetSrc16<IR::F32>(inst.src[2])};
    SetDst16(inst.dst[0], ir.FPMinTri(x0, x1, x2));
}

void Translator::V_MAX3_F16(const GcnInst& inst) {
    const IR::F32 x0{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 x1{GetSrc16<IR::F32>(inst.src[1])};
    const IR::F32 x2{GetSrc16<IR::F32>(inst.src[2])};
    SetDst16(inst.dst[0], ir.FPMaxTri(x0, x1, x2));
}

void Translator::V_MED3_F16(const GcnInst& inst) {
    const IR::F32 x0{GetSrc16<IR::F32>(inst.src[0])};
    const IR::F32 x1{GetSrc16<IR::F32>(inst.src[1])};
    const IR::F32 x2{GetSrc16<IR::F32>(inst.src[2])};
    SetDst16(inst.dst[0], ir.FPMedTri(x0, x1, x2));
}

// Runs one two-operand operation separately on the low and the high halves of packed operands. T
// is the 32-bit type the halves are widened to, and is_signed must be the same for reading and
// writing, which is why one template argument covers both.
template <typename T, bool is_signed, typename Op>
void Translator::PackedBinary(const GcnInst& inst, Op&& op) {
    const auto p0 = GetSrcPk<T, is_signed>(inst.src[0]);
    const auto p1 = GetSrcPk<T, is_signed>(inst.src[1]);
    // Both halves are computed from values read beforehand and stored together, so a destination
    // that is also a source cannot disturb the second half. No carry passes from the low half to
    // the high one.
    const T lo{op(p0.first, p1.first)};
    const T hi{op(p0.second, p1.second)};
    SetDstPk<T, is_signed>(inst.dst[0], {lo, hi});
}

void Translator::V_PK_MUL_LO_U16(const GcnInst& inst) {
    // The product of two 16-bit values fits in 32 bits; 65535 times 65535 is 4294836225. The
    // opcode keeps the low 16 bits of each product.
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.IMul(a, b); });
}

void Translator::V_PK_ADD_I16(const GcnInst& inst) {
    // The halves are sign-extended, so the 32-bit sum is the true one: 32767 + 1 is 32768 before
    // it is written back as a 16-bit value.
    PackedBinary<IR::U32, true>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.IAdd(a, b); });
}

void Translator::V_PK_SUB_I16(const GcnInst& inst) {
    PackedBinary<IR::U32, true>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.ISub(a, b); });
}

void Translator::V_PK_LSHLREV_B16(const GcnInst& inst) {
    // The hardware uses the low four bits of each count.
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& count, const IR::U32& value) {
        return ir.ShiftLeftLogical(value, ir.BitwiseAnd(count, ir.Imm32(15u)));
    });
}

void Translator::V_PK_LSHRREV_B16(const GcnInst& inst) {
    // The first operand holds the counts and the second the values, as in the other REV shifts.
    // The lambda's parameter names follow that order, and each half has its own count.
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& count, const IR::U32& value) {
        return ir.ShiftRightLogical(value, ir.BitwiseAnd(count, ir.Imm32(15u)));
    });
}

// Takes three packed operands, so it cannot go through PackedBinary and handles the two halves
// itself.
void Translator::V_PK_MAD_U16(const GcnInst& inst) {
    const auto p0 = GetSrcPk<IR::U32, false>(inst.src[0]);
    const auto p1 = GetSrcPk<IR::U32, false>(inst.src[1]);
    const auto p2 = GetSrcPk<IR::U32, false>(inst.src[2]);
    // Even the largest case fits in 32 bits: 65535 * 65535 + 65535 is 4294901760, below 2^32. The
    // sum is therefore exact before it is reduced to 16 bits.
    const IR::U32 lo{ir.IAdd(ir.IMul(p0.first, p1.first), p2.first)};
    const IR::U32 hi{ir.IAdd(ir.IMul(p0.second, p1.second), p2.second)};
    SetDstPk<IR::U32, false>(inst.dst[0], {lo, hi});
}

void Translator::V_PK_ADD_U16(const GcnInst& inst) {
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.IAdd(a, b); });
}

void Translator::V_PK_SUB_U16(const GcnInst& inst) {
    // For operands 3 and 5 the 32-bit difference is 0xFFFFFFFE, so a half that goes below zero
    // appears as a very large unsigned value.
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.ISub(a, b); });
}

void Translator::V_PK_MAX_U16(const GcnInst& inst) {
    // Unsigned ranking: the half 0xFFFF counts as 65535 and wins over 1. The halves must be
    // zero-extended to match the unsigned maximum.
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.UMax(a, b); });
}

void Translator::V_PK_MIN_U16(const GcnInst& inst) {
    PackedBinary<IR::U32, false>(inst, [&](const IR::U32& a, const IR::U32& b) { return ir.UMin(a, b); });
}

// Fused multiply-add on both halves, with the halves widened to 32-bit floats. Like V_PK_MAD_U16
// it reads all three operands before it writes, so the destination may be one of them.
void Translator::V_PK_FMA_F16(const GcnInst& inst) {
    const auto p0 = GetSrcPk<IR::F32>(inst.src[0]);
    const auto p1 = GetSrcPk<IR::F32>(inst.src[1]);
    const auto p2 = GetSrcPk<IR::F32>(inst.src[2]);
    const IR::F32 lo{ir.FPFma(p0.first, p1.first, p2.first)};
    const IR::F32 hi{ir.FPFma(p0.second, p1.second, p2.second)};
    SetDstPk<IR::F32>(inst.dst[0], {lo, hi});
}

void Translator::V_PK_ADD_F16(const GcnInst& inst) {
    // Each half is added as a 32-bit float and goes back to 16 bits when the pair is written. The
    // false argument has no numeric meaning for floats; it just fills the template parameter.
    PackedBinary<IR::F32, false>(inst, [&](const IR::F32& a, const IR::F32& b) { return ir.FPAdd(a, b); });
}

void Translator::V_PK_MUL_F16(const GcnInst& inst) {
    PackedBinary<IR::F32, false>(inst, [&](const IR::F32& a, const IR::F32& b) { return ir.FPMul(a, b); });
}

void Translator::V_PK_MIN_F16(const GcnInst& inst) {
    PackedBinary<IR::F32, false>(inst, [&](const IR::F32& a, const IR::F32& b) { return ir.FPMin(a, b); });
}

void Translator::V_PK_MAX_F16(const GcnInst& inst) {
    PackedBinary<IR::F32, false>(inst, [&](const IR::F32& a, const IR::F32& b) { return ir.FPMax(a, b); });
}

// Common part of the mixed-precision opcodes: GetSrcMix delivers each source as a 32-bit float,
// and the product and sum are formed at that width. The locals m0 to m2 are the three operands and
// have nothing to do with the M0 register used by the MOVREL handlers.
IR::F32 Translator::MixMad(const GcnInst& inst) {
    const IR::F32 m0{GetSrcMix(inst.src[0])};
    const IR::F32 m1{GetSrcMix(inst.src[1])};
    const IR::F32 m2{GetSrcMix(inst.src[2])};
    return IR::F32{ir.FPAdd(ir.FPMul(m0, m1), m2)};
}

// Stores the MixMad result as a half float in one half of the destination. The offset is the first
// bit of that half, so 0 and 16 are the values that fit.
void Translator::MixMadHalf(const GcnInst& inst, u32 offset) {
    const IR::F32 result{MixMad(inst)};
    // The sum is narrowed to 16 bits once, at the end, and then reinterpreted as an integer so
    // that its bits can be inserted into the register.
    const IR::U16 half{ir.BitCast<IR::U16>(IR::F16{ir.FPConvert(16, result)})};
    // Read after the sources: the destination may be one of them.
    const IR::U32 old{GetSrc(inst.dst[0])};
    // The insert replaces 16 bits from offset on and keeps the rest. With old 0x11112222, half
    // 0x3C00 (1.0) and offset 16 the result is 0x3C002222. This lets a low and a high instruction
    // fill one register in turn.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, IR::U32{ir.UConvert(32, half)}, ir.Imm32(offset), ir.Imm32(16u))});
}

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], MixMad(inst));
}

void Translator::V_MAD_MIXLO_F16(const GcnInst& inst) {
    // Writes bits 0 to 15 and leaves the high half of the destination as it was.
    MixMadHalf(inst, 0);
}

void Translator::V_MAD_MIXHI_F16(const GcnInst& inst) {
    // Writes bits 16 to 31 and leaves the low half as it was, so it can follow V_MAD_MIXLO_F16 on
    // the same register.
    MixMadHalf(inst, 16);
}

} // namespace Shader::Gcn
