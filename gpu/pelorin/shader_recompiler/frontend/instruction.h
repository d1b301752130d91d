// One decoded GCN instruction: opcode, encoding, class and category, the encoding's control
// word and up to four source and two destination operands.
#pragma once

#include <array>
#include <optional>

#include "common/bit_field.h"
#include "common/types.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

/// What an operand is. Register and constant codes below 256 name themselves; a value without an
/// enumerator (a trap register, flat_scratch) keeps its code as its field.
enum class OperandField : u32 {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    Inv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

struct InputModifiers {
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
};

struct OutputModifiers {
    bool clamp = false;
    float multiplier = 0.0f; ///< 0 means no multiplier.
};

struct OperandSelection {
    bool op_sel = false;
    bool op_sel_hi = false;
};

enum class SdwaDstUnused : u32 {
    Pad = 0,
    Sext = 1,
    Preserve = 2,
    Invalid = 3,
};

enum class SdwaSelector : u32 {
    Byte0 = 0,
    Byte1 = 1,
    Byte2 = 2,
    Byte3 = 3,
    Word0 = 4,
    Word1 = 5,
    Dword = 6,
    Invalid = 7,
};

enum class DppCtrl : u16 {
    DppQuadPerm = 0,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct DppOperation {
    DppCtrl op = DppCtrl::DppQuadPerm;
    u16 value = 0;
    bool bc = false;
    u8 row_mask = 0;
    u8 bank_mask = 0;
};

struct InstOperand {
    OperandField field = OperandField::Undefined;
    ScalarType type = ScalarType::Undefined;
    InputModifiers input_modifier{};
    OutputModifiers output_modifier{};
    OperandSelection op_sel{};
    SdwaDstUnused sdwa_dst = SdwaDstUnused::Invalid;
    SdwaSelector sdwa_sel = SdwaSelector::Invalid;
    std::optional<DppOperation> dpp{};
    u32 code = 0xFFFFFFFF; ///< Register number, constant code or literal value.
};

// Views of the 64-bit control word; the 4-byte encodings use its low 32 bits.
union InstControlSOPK {
    BitField<0, 16, s16> simm;
};

union InstControlSOPP {
    BitField<0, 16, s16> simm;
};

union InstControlSMRD {
    BitField<0, 8, u32> offset;
    BitField<8, 1, u32> imm;
    BitField<9, 5, u32> count; ///< Dwords loaded, for the loads.
};

union InstControlVOP3 {
    BitField<8, 3, u32> abs;
    BitField<11, 1, u32> clmp;
    BitField<12, 4, u32> op_sel;
    BitField<59, 2, u32> omod;
    BitField<61, 3, u32> neg;
};

union InstControlVOP3P {
    BitField<8, 3, u32> neg_hi;
    BitField<11, 3, u32> op_sel;
    BitField<14, 1, u32> op_sel_hi_2;
    BitField<15, 1, u32> clamp;
    BitField<59, 2, u32> op_sel_hi_01;
    BitField<61, 3, u32> neg;

    /// The op_sel_hi bit of source 0, 1 or 2; any other index is a broken invariant.
    u32 get_op_sel_hi(int idx) const;
};

union InstControlMUBUF {
    BitField<0, 12, u32> offset;
    BitField<12, 1, u32> offen;
    BitField<13, 1, u32> idxen;
    BitField<14, 1, u32> glc;
    BitField<15, 1, u32> addr64;
    BitField<16, 1, u32> lds;
    BitField<54, 1, u32> slc;
    BitField<55, 1, u32> tfe;
    BitField<56, 3, u32> count; ///< Dwords or components accessed.
    BitField<59, 5, u32> size;  ///< Bytes accessed.
};

union InstControlMTBUF {
    BitField<0, 12, u32> offset;
    BitField<12, 1, u32> offen;
    BitField<13, 1, u32> idxen;
    BitField<14, 1, u32> glc;
    BitField<15, 1, u32> addr64;
    BitField<19, 4, u32> dfmt;
    BitField<23, 3, u32> nfmt;
    BitField<54, 1, u32> slc;
    BitField<55, 1, u32> tfe;
    BitField<56, 3, u32> count;
    BitField<59, 5, u32> size;
};

union InstControlMIMG {
    BitField<8, 4, u32> dmask;
    BitField<12, 1, u32> unrm;
    BitField<13, 1, u32> glc;
    BitField<14, 1, u32> da;
    BitField<15, 1, u32> r128;
    BitField<16, 1, u32> tfe;
    BitField<17, 1, u32> lwe;
    BitField<25, 1, u32> slc;
    BitField<26, 32, u32> mod; ///< MimgModifierFlags of the opcode.
};

union InstControlDS {
    BitField<0, 8, u32> offset0;
    BitField<8, 8, u32> offset1;
    BitField<17, 1, u32> gds;
    BitField<18, 1, u32> dual;
    BitField<19, 1, u32> sign;
    BitField<20, 1, u32> relative;
    BitField<21, 1, u32> stride;
    BitField<22, 4, u32> size;
};

union InstControlVINTRP {
    BitField<8, 2, u32> chan;
    BitField<10, 6, u32> attr;
};

union InstControlEXP {
    BitField<0, 4, u32> en;
    BitField<4, 6, u32> target;
    BitField<10, 1, u32> compr;
    BitField<11, 1, u32> done;
    BitField<12, 1, u32> vm;
};

struct InstControl {
    union {
        u64 raw;
        InstControlSOPK sopk;
        InstControlSOPP sopp;
        InstControlSMRD smrd;
        InstControlVOP3 vop3;
        InstControlVOP3P vop3p;
        InstControlMUBUF mubuf;
        InstControlMTBUF mtbuf;
        InstControlMIMG mimg;
        InstControlDS ds;
        InstControlVINTRP vintrp;
        InstControlEXP exp;
    };

    InstControl() noexcept : raw{0} {}
    InstControl(const InstControl& other) noexcept : raw{other.raw} {}
    InstControl& operator=(const InstControl& other) noexcept {
        raw = other.raw;
        return *this;
    }
};
static_assert(sizeof(InstControl) == sizeof(u64));

struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass inst_class{};
    InstCategory category{};
    InstControl control{};
    u32 length = 0; ///< Bytes consumed, literal, SDWA and DPP words included.
    u32 src_count = 0;
    u32 dst_count = 0;
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    /// The target of a SOPP branch at byte offset pc: pc + 4 + 4 x the signed immediate.
    u32 BranchTarget(u32 pc) const;

    /// True for every instruction that ends a basic block: branches, forks, joins and S_ENDPGM.
    /// A debugger branch stops the process, as IsConditionalBranch.
    bool IsTerminateInstruction() const;
    bool IsUnconditionalBranch() const;
    /// True for the SCC, VCC and EXEC branches; a debugger branch is unimplemented and stops.
    bool IsConditionalBranch() const;
    bool IsFork() const;
    /// True for the compares that also write EXEC.
    bool IsCmpx() const;
};

} // namespace Shader::Gcn
