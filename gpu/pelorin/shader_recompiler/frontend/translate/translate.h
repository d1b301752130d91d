// Translates the decoded GCN instructions of one shader into IR, block by block.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <utility>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/frontend/translate/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/condition.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Gcn {

/// Which value a logical handler complements: nothing, its second operand or its result.
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

/// The operation a saveexec handler combines its source and EXEC with.
enum class SaveExecOp : u32 {
    And,
    Or,
    Xor,
};

/// The comparison of a compare handler.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

/// The operation of a memory atomic.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

/// The `dmask` bits of an image size query.
enum class ImageResComponent : u32 {
    Width = 0,
    Height = 1,
    Depth = 2,
    MipCount = 3,
};

/// One translator per shader compilation, used on the compiling thread only. `Translate` is
/// called once per control-flow block; every untranslated opcode is logged and marks
/// `Info::translation_failed`, which the caller turns into a stop once all were reported.
class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    /// Translates `inst_list` into `block`; `start_pc` is the byte offset of its first instruction.
    void Translate(IR::Block* block, u32 start_pc, IR::Condition cond, std::span<const GcnInst> inst_list);
    void TranslateInstruction(const GcnInst& inst);
    /// The stage's initial register contents, at the start of `first_block`; called after every
    /// block was translated, since it reads what the fetch subroutine adds.
    void EmitPrologue(IR::Block* first_block);
    /// The call of the fetch subroutine, replaced by vertex-input reads into the VGPRs the
    /// subroutine fills.
    void EmitFetch(const GcnInst& inst);

    // Per-category translators: an opcode without translation is reported and emits nothing.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);

    /// A VGPR above the shader's own, the same one for every request with `key`.
    u32 GetScratchVgpr(u32 key);
    void LogMissingOpcode(const GcnInst& inst);

    // Operand access. Reads apply the input modifiers (abs before neg), writes the output ones
    // (multiplier before clamp); operand kinds a width does not accept stop the process.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    const std::array<IR::Attribute, 16>& VgprToInterp() const { return vgpr_to_interp; }

    // Scalar ALU. Every handler reads all its sources before it writes its destination.
    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    void S_SAVEEXEC_B64(SaveExecOp op, NegateMode negate, const GcnInst& inst);
    void S_ABS_I32(const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);

    // Flow control.
    void S_GETPC_B64(const GcnInst& inst);
    void S_BARRIER();
    void S_SENDMSG(const GcnInst& inst);

    // Scalar memory: one read per destination dword.
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);

    // Data share, and the lane accesses that the vector ALU hands here.
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

    // Vector memory. Buffer instructions carry their whole modifier word, the program counter
    // included; images carry theirs in the instruction's flags.
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                      u32 scalar_width = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);

    // Exports: colour targets in the bound colour buffer's format, depth, positions, parameters.
    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

    // Fragment input interpolation.
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // Vector ALU: one handler for the short and the VOP3 form of an opcode. A carry goes to VCC,
    // or to the VOP3 form's explicit pair; CMPX also narrows EXEC.
    IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    IR::F32 LegacyMul(const IR::F32& a, const IR::F32& b);
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MAC_LEGACY_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    void V_MUL_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    void V_MIN_I32(const GcnInst& inst);
    void V_MAX_U32(bool is_signed, const GcnInst& inst);
    void V_MIN_U32(const GcnInst& inst);
    void V_LSHR_B32(const GcnInst& inst);
    void V_LSHRREV_B32(const GcnInst& inst);
    void V_ASHR_I32(const GcnInst& inst);
    void V_ASHRREV_I32(const GcnInst& inst);
    void V_LSHL_B32(const GcnInst& inst);
    void V_LSHLREV_B32(const GcnInst& inst);
    void V_AND_B32(const GcnInst& inst);
    void V_OR_B32(bool is_xor, const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    void V_MAC_F32(const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool is_high, const GcnInst& inst);
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_CVT_PKNORM_I16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_U16_F32(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_CVT_PK_U16_U32(const GcnInst& inst);
    void V_CVT_PK_I16_I32(const GcnInst& inst);
    void V_ADD_F16(const GcnInst& inst);
    void V_SUB_F16(const GcnInst& inst);
    void V_MUL_F16(const GcnInst& inst);
    void V_MAX_F16(const GcnInst& inst);
    void V_MIN_F16(const GcnInst& inst);
    void V_MOV(const GcnInst& inst);
    void V_CVT_I32_F64(const GcnInst& inst);
    void V_CVT_F64_I32(const GcnInst& inst);
    void V_CVT_F64_U32(const GcnInst& inst);
    void V_CVT_F32_I32(const GcnInst& inst);
    void V_CVT_F32_U32(const GcnInst& inst);
    void V_CVT_U32_F32(const GcnInst& inst);
    void V_CVT_I32_F32(const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_RPI_I32_F32(const GcnInst& inst);
    void V_CVT_FLR_I32_F32(const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_F32_F64(const GcnInst& inst);
    void V_CVT_F64_F32(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_FRACT_F32(const GcnInst& inst);
    void V_TRUNC_F32(const GcnInst& inst);
    void V_CEIL_F32(const GcnInst& inst);
    void V_RNDNE_F32(const GcnInst& inst);
    void V_FLOOR_F32(const GcnInst& inst);
    void V_EXP_F32(const GcnInst& inst);
    void V_LOG_F32(const GcnInst& inst);
    void V_LOG_CLAMP_F32(const GcnInst& inst);
    void V_RCP_F32(const GcnInst& inst);
    void V_RCP_CLAMP_F32(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_RCP_F64(const GcnInst& inst);
    void V_RSQ_F32(const GcnInst& inst);
    void V_RSQ_CLAMP_F32(const GcnInst& inst);
    void V_RSQ_LEGACY_F32(const GcnInst& inst);
    void V_SQRT_F32(const GcnInst& inst);
    void V_SIN_F32(const GcnInst& inst);
    void V_COS_F32(const GcnInst& inst);
    void V_TRUNC_F64(const GcnInst& inst);
    void V_FLOOR_F64(const GcnInst& inst);
    void V_NOT_B32(const GcnInst& inst);
    void V_BFREV_B32(const GcnInst& inst);
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBL_B32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    void V_FREXP_MANT_F64(const GcnInst& inst);
    void V_FRACT_F64(const GcnInst& inst);
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_FREXP_MANT_F32(const GcnInst& inst);
    void VMovRelDHelper(u32 dst_vgprno, const IR::U32& src_val, const IR::U32& m0);
    IR::U32 VMovRelSHelper(u32 src_vgprno, const IR::U32& m0);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);
    void V_CMP_F32(ConditionOp op, bool is_ordered, bool set_exec, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, bool is_ordered, bool set_exec, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);
    void V_MAD_LEGACY_F32(const GcnInst& inst);
    void V_MAD_F32(const GcnInst& inst);
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_BFI_B32(const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst);
    void V_ALIGNBYTE_B32(const GcnInst& inst);
    void V_MIN3_F32(const GcnInst& inst);
    void V_MAX3_F32(const GcnInst& inst);
    void V_MED3_F32(const GcnInst& inst);
    void V_MIN3_U32(bool is_signed, const GcnInst& inst);
    void V_MAX3_U32(bool is_signed, const GcnInst& inst);
    void V_MED3_U32(bool is_signed, const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    void V_LSHL_B64(const GcnInst& inst);
    void V_LSHR_B64(const GcnInst& inst);
    void V_ASHR_I64(const GcnInst& inst);
    void V_ADD_F64(const GcnInst& inst);
    void V_MUL_F64(const GcnInst& inst);
    void V_MIN_F64(const GcnInst& inst);
    void V_MAX_F64(const GcnInst& inst);
    void V_MUL_LO_U32(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_LSHL_ADD_U32(const GcnInst& inst);
    void V_ADD_LSHL_U32(const GcnInst& inst);
    void V_ADD3_U32(const GcnInst& inst);
    void V_LSHL_OR_B32(const GcnInst& inst);
    void V_AND_OR_B32(const GcnInst& inst);
    void V_OR3_B32(const GcnInst& inst);
    void V_LSHRREV_B16(const GcnInst& inst);
    void V_ASHRREV_I16(const GcnInst& inst);
    void V_LSHLREV_B16(const GcnInst& inst);
    void V_MIN3_F16(const GcnInst& inst);
    void V_MAX3_F16(const GcnInst& inst);
    void V_MED3_F16(const GcnInst& inst);
    void V_PK_MUL_LO_U16(const GcnInst& inst);
    void V_PK_ADD_I16(const GcnInst& inst);
    void V_PK_SUB_I16(const GcnInst& inst);
    void V_PK_LSHLREV_B16(const GcnInst& inst);
    void V_PK_LSHRREV_B16(const GcnInst& inst);
    void V_PK_MAD_U16(const GcnInst& inst);
    void V_PK_ADD_U16(const GcnInst& inst);
    void V_PK_SUB_U16(const GcnInst& inst);
    void V_PK_MAX_U16(const GcnInst& inst);
    void V_PK_MIN_U16(const GcnInst& inst);
    void V_PK_FMA_F16(const GcnInst& inst);
    void V_PK_ADD_F16(const GcnInst& inst);
    void V_PK_MUL_F16(const GcnInst& inst);
    void V_PK_MIN_F16(const GcnInst& inst);
    void V_PK_MAX_F16(const GcnInst& inst);
    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIXLO_F16(const GcnInst& inst);
    void V_MAD_MIXHI_F16(const GcnInst& inst);

private:
    /// The output multiplier, then the clamp; F32 or F64.
    IR::F32F64 ApplyOutputModifiers(const InstOperand& operand, IR::F32F64 value);
    IR::F32F64 ClampToUnit(const IR::F32F64& value);
    IR::U32 ApplyIntSignModifiers(const InstOperand& operand, IR::U32 value);
    IR::U32 AsU32(const IR::U32F32& value);

    // Vector memory helpers.
    IR::Value BufferAddress(const GcnInst& inst);
    IR::Value BufferSharp(const GcnInst& inst);
    IR::BufferInstInfo BufferInfo(const GcnInst& inst, bool is_inst_typed, bool is_buffer_typed) const;
    /// Sets the whole modifier word on the buffer instruction emitted last.
    void StampBufferInfo(IR::BufferInstInfo buffer_info);

    // Vector ALU helpers.
    IR::U32 And31(const IR::U32& value);
    void SubtractWithBorrow(const GcnInst& inst, bool reversed);
    void PackPair(const GcnInst& inst, AmdGpu::NumberFormat format, bool as_int);
    IR::F32 F32Src(const GcnInst& inst);
    IR::F64 F64Src(const GcnInst& inst);
    IR::F32 ClampToFltMax(const IR::F32& value);
    void WriteCompareMask(const GcnInst& inst, const IR::U1& result, bool set_exec);
    IR::U32 AlignBits(const IR::U32& high, const IR::U32& low, const IR::U32& shift);
    IR::U32 Shift64Count(const GcnInst& inst);
    IR::F32 MixMad(const GcnInst& inst);
    void MixMadHalf(const GcnInst& inst, u32 offset);
    template <typename T>
    IR::U1 FloatCompare(ConditionOp op, bool is_ordered, const T& a, const T& b);
    /// Both halves of a packed operation, the low one built first.
    template <typename T, bool is_signed, typename Op>
    void PackedBinary(const GcnInst& inst, Op&& op);

    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    FetchShaderData fetch_data{};
    bool opcode_missing = false;
    u32 pc = 0;
};

/// The raw sample or gather of an MIMG instruction: its modifier word, the image and sampler
/// handles and the address registers from `addr_reg`, unsplit. A compare sample (not a gather)
/// gives its scalar result; anything else the four components.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, u32 tsharp_reg, u32 sampler_reg, u32 addr_reg,
                          bool gather, u32 pc);

/// The integer compare `op` of two 32-bit or two 64-bit values; F and TRU give constants, and
/// U, which has no integer meaning, stops the process.
IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp op, bool is_signed, const IR::U32U64& a, const IR::U32U64& b);

/// Register and attribute arithmetic; a result outside the register file (S0-S103, V0-V255)
/// or past the last generic attribute stops the process.
IR::ScalarReg RegAdd(IR::ScalarReg reg, int n);
IR::VectorReg RegAdd(IR::VectorReg reg, int n);
IR::Attribute RegAdd(IR::Attribute attribute, int n);

/// Conversions of a value read from memory by its number conversion; the four-component form
/// converts each component.
IR::F32 ApplyReadNumberConversion(IR::IREmitter& ir, const IR::F32& value, AmdGpu::NumberConversion conversion);
IR::Value ApplyReadNumberConversionVec4(IR::IREmitter& ir, const IR::Value& value,
                                        AmdGpu::NumberConversion conversion);
IR::F32 ApplyGammaToLinear(IR::IREmitter& ir, const IR::F32& x);

/// Writes the fetch subroutine's bytes as "vs_<hash>.fetch.bin" into `folder`, creating it; the
/// folder and the file are never reached through a symbolic link. A failure stops the process.
void DumpFetchShader(const std::filesystem::path& folder, u64 hash, std::span<const u8> code);

/// The user-data SGPR into which an indirect draw writes a base, from the register's offset in
/// the shader register space; 0xFF for offset 0. Stops past the stage's 16 user-data registers.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage);

/// The end of a shader's translation: stops the process with "Shader translation has failed"
/// when an opcode was reported missing, after all of them were logged.
void CheckTranslated(const Info& info);

} // namespace Shader::Gcn
