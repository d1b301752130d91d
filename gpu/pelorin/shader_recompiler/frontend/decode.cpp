/*
 * Turns GCN machine words into GcnInst records, one instruction per call. The first word's prefix
 * selects the encoding, whose decoder fills in the opcode, raw operands and control bits; the
 * format table then supplies class, operand types, source count and base length. The 32-bit path
 * goes on to consume a trailing literal, SDWA or DPP word, and a last step corrects types the
 * table cannot express. The slice's pointer moves forward as words are consumed. Failures are
 * recorded in the context and passed up as false, and the two public entry points differ in
 * whether they stop or rewind.
 */
#include "shader_recompiler/frontend/decode.h"

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Gcn {

namespace {

// The mask is built in 64 bits, so a count of 32 is valid; count has to stay below 64.
// Bits(0xBEEB03FF, 16, 7) gives 0x6B.
constexpr u32 Bits(u64 word, u32 first, u32 count) {
    return static_cast<u32>((word >> first) & ((u64{1} << count) - 1));
}

/// The base length in bytes of an encoding's instruction; 0 for an unknown one.
constexpr u32 getEncodingLength(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
    case InstEncoding::SOPC:
    case InstEncoding::SOPP:
    case InstEncoding::VOPC:
    case InstEncoding::VOP1:
    case InstEncoding::VINTRP:
    case InstEncoding::SMRD:
    case InstEncoding::SOPK:
    case InstEncoding::SOP2:
    case InstEncoding::VOP2:
        return 4;
    case InstEncoding::VOP3P:
    case InstEncoding::VOP3:
    case InstEncoding::DS:
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF:
    case InstEncoding::MIMG:
    case InstEncoding::EXP:
        return 8;
    default:
        return 0;
    }
}

// Opcode numbers the instructions of all encodings in one sequence, and each encoding's block
// starts at its OP_MAP base. Adding the base to an opcode field gives the Opcode; subtracting it
// gives back the table row.
constexpr u32 getOpMapOffset(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP1:
        return OP_MAP_SOP1;
    case InstEncoding::SOPC:
        return OP_MAP_SOPC;
    case InstEncoding::SOPP:
        return OP_MAP_SOPP;
    case InstEncoding::VOPC:
        return OP_MAP_VOPC;
    case InstEncoding::VOP1:
        return OP_MAP_VOP1;
    case InstEncoding::VINTRP:
        return OP_MAP_VINTRP;
    case InstEncoding::VOP3P:
        return OP_MAP_VOP3P;
    case InstEncoding::VOP3:
        return OP_MAP_VOP3;
    case InstEncoding::DS:
        return OP_MAP_DS;
    case InstEncoding::MUBUF:
        return OP_MAP_MUBUF;
    case InstEncoding::MTBUF:
        return OP_MAP_MTBUF;
    case InstEncoding::MIMG:
        return OP_MAP_MIMG;
    case InstEncoding::EXP:
        return OP_MAP_EXP;
    case InstEncoding::SMRD:
        return OP_MAP_SMRD;
    case InstEncoding::SOPK:
        return OP_MAP_SOPK;
    case InstEncoding::SOP2:
        return OP_MAP_SOP2;
    case InstEncoding::VOP2:
        return OP_MAP_VOP2;
    default:
        return 0;
    }
}

/// The encoding-local opcode field of a program-wide opcode. For VOP3 that is the VOP3 field
/// value, which also reaches the compare, VOP2 and VOP1 opcodes.
constexpr u32 mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const auto value = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        // These ranges undo the mapping in decodeInstructionVOP3 and depend on the blocks lying in
        // the order VOPC, VOP2, VOP1, VOP3. OP_MAP_VOP2 + 3 becomes VOP3_TO_VOP2 + 3; a native
        // VOP3 opcode falls through to the plain subtraction.
        if (value >= OP_MAP_VOPC && value < OP_MAP_VOP2) {
            return value - OP_MAP_VOPC + VOP3_TO_VOPC;
        }
        if (value >= OP_MAP_VOP2 && value < OP_MAP_VOP1) {
            return value - OP_MAP_VOP2 + VOP3_TO_VOP2;
        }
        if (value >= OP_MAP_VOP1 && value < OP_MAP_VOP3) {
            return value - OP_MAP_VOP1 + VOP3_TO_VOP1;
        }
    }
    return value - getOpMapOffset(encoding);
}

/// Classification of a register or constant code. In a 9-bit source field, 256 to 511 are VGPRs.
InstOperand getOperandField(u32 code) {
    InstOperand operand;
    if (code < 104) {
        operand.field = OperandField::ScalarGPR;
    } else if (code >= 129 && code <= 192) {
        operand.field = OperandField::SignedConstIntPos;
    } else if (code >= 193 && code <= 208) {
        operand.field = OperandField::SignedConstIntNeg;
    } else if (code >= 256 && code <= 511) {
        operand.field = OperandField::VectorGPR;
        // VGPR codes are rebased to the register number, so 258 becomes v2. An 8-bit source field
        // cannot reach this range and yields only scalar registers, constants and special codes.
        code -= 256;
    } else {
        // The remaining codes are their own OperandField value, which is how VCC, the literal
        // marker and the SDWA and DPP markers are recognised later.
        operand.field = static_cast<OperandField>(code);
    }
    operand.code = code;
    return operand;
}

// For 7-bit destination fields, which can name only scalar or special registers. Code 107, vcc_hi,
// is past the 104 general registers and keeps its number as the field.
InstOperand scalarDestination(u32 code) {
    InstOperand operand;
    operand.field = code < 104 ? OperandField::ScalarGPR : static_cast<OperandField>(code);
    operand.code = code;
    return operand;
}

// For fields whose register file is fixed by the encoding. An 8-bit VGPR field lacks the 256 bias,
// so getOperandField would take it for a scalar register or a constant.
InstOperand registerOperand(OperandField field, u32 code) {
    InstOperand operand;
    operand.field = field;
    operand.code = code;
    return operand;
}

constexpr float OutputMultiplier(u32 omod) {
    // Index 0 is the encoding's "no output modifier" and is passed on as 0.0f; it does not ask for
    // a multiply by zero.
    constexpr float multipliers[4] = {0.0f, 2.0f, 4.0f, 0.5f};
    return multipliers[omod & 3];
}

/// Opcode, operand names and the instruction's first word for failure messages; the name is
/// left out when the opcode field lies past the encoding's table, where the program-wide number
/// may belong to another encoding.
std::string FormatIncomplete(InstEncoding encoding, u32 local_opcode, Opcode opcode) {
    const auto name = local_opcode < InstructionFormatRows(encoding) ? NameOf(opcode) : std::string_view{};
    return fmt::format("Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})", name,
                       static_cast<u32>(opcode), static_cast<u32>(encoding));
}

} // namespace

// Tests the prefixes from longest to shortest, because the short ones also match words of the
// longer encodings: SOP1, SOPC, SOPP and SOPK words all begin with SOP2's two bits. Reordering the
// tests would misread them.
InstEncoding GetInstructionEncoding(u32 token) {
    switch (token & MASK_9bit) {
    case static_cast<u32>(InstEncoding::SOP1):
        return InstEncoding::SOP1;
    case static_cast<u32>(InstEncoding::SOPC):
        return InstEncoding::SOPC;
    case static_cast<u32>(InstEncoding::SOPP):
        return InstEncoding::SOPP;
    default:
        break;
    }
    // VOPC and VOP1 have a clear top bit like VOP2 and must be picked out before it. 0x7E000280
    // has the seven-bit prefix 0111111 and is a VOP1 word.
    if (token >= 0x7C000000 && token <= 0x7FFFFFFF) {
        switch (token & MASK_7bit) {
        case static_cast<u32>(InstEncoding::VOPC):
            return InstEncoding::VOPC;
        case static_cast<u32>(InstEncoding::VOP1):
            return InstEncoding::VOP1;
        default:
            break;
        }
    }
    switch (token & MASK_6bit) {
    case static_cast<u32>(InstEncoding::VINTRP):
        return InstEncoding::VINTRP;
    case static_cast<u32>(InstEncoding::VOP3P):
        return InstEncoding::VOP3P;
    case static_cast<u32>(InstEncoding::VOP3):
        return InstEncoding::VOP3;
    case static_cast<u32>(InstEncoding::DS):
        return InstEncoding::DS;
    case static_cast<u32>(InstEncoding::MUBUF):
        return InstEncoding::MUBUF;
    case static_cast<u32>(InstEncoding::MTBUF):
        return InstEncoding::MTBUF;
    case static_cast<u32>(InstEncoding::MIMG):
        return InstEncoding::MIMG;
    case static_cast<u32>(InstEncoding::EXP):
        return InstEncoding::EXP;
    default:
        break;
    }
    if ((token & MASK_5bit) == static_cast<u32>(InstEncoding::SMRD)) {
        return InstEncoding::SMRD;
    }
    if ((token & MASK_4bit) == static_cast<u32>(InstEncoding::SOPK)) {
        return InstEncoding::SOPK;
    }
    if ((token & MASK_2bit) == static_cast<u32>(InstEncoding::SOP2)) {
        return InstEncoding::SOP2;
    }
    if ((token & MASK_1bit) == 0) {
        return InstEncoding::VOP2;
    }
    // Only words whose top two bits are both set and that matched no longer prefix get here, since
    // a top bit of 0 is taken as VOP2 and the prefix 10 as SOP2.
    return InstEncoding::ILLEGAL;
}

// Covers the opcodes that are followed by a literal although none of their operand codes says so.
// A literal announced by an operand code is found separately in decodeLiteralConstant.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

// These opcodes name a scalar second destination in bits 8 to 14 of the VOP3 word, the place where
// the others keep their abs and clamp bits. decodeInstructionVOP3 must know which layout applies
// before it reads those bits.
bool IsVop3BEncoding(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

// Splits the 9-bit control into an operation and its argument: 0x113 is a row shift right by 3,
// while a value below 0x100 is a quad permutation whose whole byte is kept. Codes in the gaps,
// such as 0x100 or 0x110, return false and leave operation untouched.
bool Dpp::GetOperation(u32 dpp_word, DppOperation& operation) {
    const u32 ctrl = Bits(dpp_word, 8, 9);
    if (ctrl < 0x100) {
        operation.op = DppCtrl::DppQuadPerm;
        operation.value = static_cast<u16>(ctrl);
    } else if (ctrl >= 0x101 && ctrl <= 0x10F) {
        operation.op = DppCtrl::DppRowShl;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x111 && ctrl <= 0x11F) {
        operation.op = DppCtrl::DppRowShr;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl >= 0x121 && ctrl <= 0x12F) {
        operation.op = DppCtrl::DppRowRor;
        operation.value = static_cast<u16>(ctrl & 0xF);
    } else if (ctrl == 0x140) {
        operation.op = DppCtrl::DppRowMirror;
        operation.value = 0;
    } else if (ctrl == 0x141) {
        operation.op = DppCtrl::DppRowHalfMirror;
        operation.value = 0;
    } else {
        return false;
    }
    operation.bc = Bits(dpp_word, 19, 1) != 0;
    operation.bank_mask = static_cast<u8>(Bits(dpp_word, 24, 4));
    operation.row_mask = static_cast<u8>(Bits(dpp_word, 28, 4));
    return true;
}

// For callers that cannot go on without the instruction: a failure goes to the assertion path with
// the recorded message. tryDecodeInstruction is the variant that reports it instead.
GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    GcnInst inst;
    if (!decode(code, inst)) [[unlikely]] {
        if (m_error == DecodeError::MalformedDpp) {
            UNREACHABLE_MSG("{}", m_error_message);
        }
        ASSERT_MSG(false, "{}", m_error_message);
    }
    return inst;
}

bool GcnDecodeContext::tryDecodeInstruction(GcnCodeSlice& code, GcnInst& inst) {
    const u32* const start = code.m_ptr;
    // The decoders set only the fields their encoding has, and later steps test for Undefined
    // types and the destination count, so values left from an earlier instruction would be
    // mistaken for decoded ones.
    inst = GcnInst{};
    if (!decode(code, inst)) {
        // A failure may come after one or more words were consumed, so the pointer is put back and
        // the caller can retry or skip from the same word. inst may be partly filled by then.
        code.m_ptr = start;
        return false;
    }
    return true;
}

// Returns false so that a decoding step can record the error and leave in one statement. decode()
// resets only m_error, so the message is meaningful only while m_error is not None.
bool GcnDecodeContext::fail(DecodeError error, std::string message) {
    m_error = error;
    m_error_message = std::move(message);
    return false;
}

// Fetches one trailing word and advances past it. first_word serves only the error message, which
// names the instruction that was cut short.
bool GcnDecodeContext::take(GcnCodeSlice& code, u32 first_word, u32& word) {
    if (code.atEnd()) [[unlikely]] {
        return fail(DecodeError::Truncated,
                    fmt::format("code ends inside the instruction starting with {:#010x}", first_word));
    }
    word = *code.m_ptr++;
    return true;
}

bool GcnDecodeContext::decode(GcnCodeSlice& code, GcnInst& inst) {
    m_error = DecodeError::None;
    if (code.atEnd()) [[unlikely]] {
        return fail(DecodeError::Truncated, "no code word left to decode");
    }
    // The word is only looked at here; the length-specific decoder consumes it.
    const u32 token = *code.m_ptr;
    const InstEncoding encoding = GetInstructionEncoding(token);
    if (encoding == InstEncoding::ILLEGAL) [[unlikely]] {
        return fail(DecodeError::IllegalEncoding, fmt::format("illegal encoding: {:#x}", token));
    }
    // An illegal encoding has already been turned away, so a length other than 4 means 8.
    if (!(getEncodingLength(encoding) == 4 ? decodeInstruction32(encoding, code, inst)
                                           : decodeInstruction64(encoding, code, inst))) {
        return false;
    }
    // Has to come last, because updateInstructionMeta gives every source still untyped the one
    // type of the format row.
    repairOperandType(inst);
    return true;
}

bool GcnDecodeContext::decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code, GcnInst& inst) {
    const u32 word = *code.m_ptr++; // decode() saw that a word is there
    switch (encoding) {
    case InstEncoding::SOP1:
        decodeInstructionSOP1(word, inst);
        break;
    case InstEncoding::SOPP:
        decodeInstructionSOPP(word, inst);
        break;
    case InstEncoding::VOP1:
        decodeInstructionVOP1(word, inst);
        break;
    case InstEncoding::SOPC:
        decodeInstructionSOPC(word, inst);
        break;
    case InstEncoding::VOPC:
        decodeInstructionVOPC(word, inst);
        break;
    case InstEncoding::VINTRP:
        decodeInstructionVINTRP(word, inst);
        break;
    case InstEncoding::SMRD:
        decodeInstructionSMRD(word, inst);
        break;
    case InstEncoding::SOPK:
        decodeInstructionSOPK(word, inst);
        break;
    case InstEncoding::SOP2:
        decodeInstructionSOP2(word, inst);
        break;
    case InstEncoding::VOP2:
    default:
        decodeInstructionVOP2(word, inst);
        break;
    }
    // The order matters: the metadata step assigns the base length and the source count and types,
    // and the trailing-word steps then add to the length, place a literal after the counted
    // sources and carry the types over. The first failure ends the chain.
    return updateInstructionMeta(encoding, inst) && decodeLiteralConstant(encoding, code, word, inst) &&
           decodeSubDwordAddressing(encoding, code, word, inst) &&
           decodeDataParallelPrimitive(code, word, inst);
}

bool GcnDecodeContext::decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code, GcnInst& inst) {
    // decode() has seen only the first word, so the second is checked before either is consumed.
    if (code.remaining() < 2) [[unlikely]] {
        return fail(DecodeError::Truncated,
                    fmt::format("code ends inside the instruction starting with {:#010x}", *code.m_ptr));
    }
    // The first word forms the low half, so bit 32 in the decoders below is bit 0 of the second
    // word.
    const u64 word = code.m_ptr[0] | (u64{code.m_ptr[1]} << 32);
    code.m_ptr += 2;
    switch (encoding) {
    case InstEncoding::VOP3:
        decodeInstructionVOP3(word, inst);
        break;
    case InstEncoding::VOP3P:
        decodeInstructionVOP3P(word, inst);
        break;
    case InstEncoding::DS:
        decodeInstructionDS(word, inst);
        break;
    case InstEncoding::MUBUF:
        decodeInstructionMUBUF(word, inst);
        break;
    case InstEncoding::MTBUF:
        decodeInstructionMTBUF(word, inst);
        break;
    case InstEncoding::MIMG:
        decodeInstructionMIMG(word, inst);
        break;
    case InstEncoding::EXP:
    default:
        decodeInstructionEXP(word, inst);
        break;
    }
    // No trailing word is looked for in this path, so the length stays at 8 bytes.
    return updateInstructionMeta(encoding, inst);
}

void GcnDecodeContext::decodeInstructionSOP2(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_SOP2 + Bits(word, 23, 7));
    inst.src[0] = getOperandField(Bits(word, 0, 8));
    inst.src[1] = getOperandField(Bits(word, 8, 8));
    inst.dst[0] = scalarDestination(Bits(word, 16, 7));
    inst.dst_count = 1;
}

// The destination is not repeated as a source, even for opcodes such as S_ADDK_I32 that also read
// it. The 16-bit immediate is reached through control.sopk.
void GcnDecodeContext::decodeInstructionSOPK(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_SOPK + Bits(word, 23, 5));
    inst.dst[0] = scalarDestination(Bits(word, 16, 7));
    inst.dst_count = 1;
    inst.control.raw = Bits(word, 0, 16);
}

// For 0xBEEB03FF the opcode field is 3, the destination is 107 (vcc_hi) and the source code is
// 255, the literal marker, so decodeLiteralConstant then fetches the next word.
void GcnDecodeContext::decodeInstructionSOP1(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_SOP1 + Bits(word, 8, 8));
    inst.src[0] = getOperandField(Bits(word, 0, 8));
    inst.dst[0] = scalarDestination(Bits(word, 16, 7));
    inst.dst_count = 1;
}

// A scalar compare writes its result to SCC, which has no operand here, so dst_count stays 0 and
// no destination type is filled in.
void GcnDecodeContext::decodeInstructionSOPC(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_SOPC + Bits(word, 16, 7));
    inst.src[0] = getOperandField(Bits(word, 0, 8));
    inst.src[1] = getOperandField(Bits(word, 8, 8));
}

void GcnDecodeContext::decodeInstructionSOPP(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_SOPP + Bits(word, 16, 7));
    inst.control.raw = Bits(word, 0, 16);
}

void GcnDecodeContext::decodeInstructionSMRD(u32 word, GcnInst& inst) {
    const u32 op = Bits(word, 22, 5);
    inst.opcode = static_cast<Opcode>(OP_MAP_SMRD + op);
    // The base field counts pairs of SGPRs and is stored undoubled: a code of 3 means the
    // registers from s6.
    inst.src[0] = registerOperand(OperandField::ScalarGPR, Bits(word, 9, 6));
    // With bit 8 set the offset is an immediate, which stays in the control word, and src[1] is
    // left empty. Otherwise its type is set here, so the format row does not replace it.
    if (Bits(word, 8, 1) == 0) {
        inst.src[1] = getOperandField(Bits(word, 0, 8));
        inst.src[1].type = ScalarType::Uint32;
    }
    inst.dst[0] = registerOperand(OperandField::ScalarGPR, Bits(word, 15, 7));
    inst.dst_count = 1;
    inst.control.raw = word;
    // S_LOAD_DWORD* are fields 0 to 4 and S_BUFFER_LOAD_DWORD* 8 to 12, loading 1 << (field & 7).
    if (op <= 4 || (op >= 8 && op <= 12)) {
        // Written after the raw word, which would overwrite it. S_BUFFER_LOAD_DWORDX4 has field
        // 10, so 10 & 7 = 2 and the count is 4.
        inst.control.smrd.count = 1u << (op & 7);
    }
}

void GcnDecodeContext::decodeInstructionVINTRP(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_VINTRP + Bits(word, 16, 2));
    inst.src[0] = registerOperand(OperandField::VectorGPR, Bits(word, 0, 8));
    inst.dst[0] = registerOperand(OperandField::VectorGPR, Bits(word, 18, 8));
    inst.dst_count = 1;
    inst.control.raw = word;
}

void GcnDecodeContext::decodeInstructionVOP1(u32 word, GcnInst& inst) {
    const u32 op = Bits(word, 9, 8);
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP1 + op);
    inst.src[0] = getOperandField(Bits(word, 0, 9));
    const u32 vdst = Bits(word, 17, 8);
    // This opcode writes a scalar register, so its destination code is classified instead of being
    // taken as a VGPR. The type set here survives updateInstructionMeta, which fills in only
    // Undefined ones.
    if (inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        inst.dst[0] = getOperandField(vdst);
        inst.dst[0].type = ScalarType::Uint32;
    } else {
        inst.dst[0] = registerOperand(OperandField::VectorGPR, vdst);
    }
    inst.dst_count = 1;
}

void GcnDecodeContext::decodeInstructionVOP2(u32 word, GcnInst& inst) {
    const u32 op = Bits(word, 25, 6);
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP2 + op);
    inst.src[0] = getOperandField(Bits(word, 0, 9));
    const u32 vsrc1 = Bits(word, 9, 8);
    const u32 vdst = Bits(word, 17, 8);
    inst.src[1] = registerOperand(OperandField::VectorGPR, vsrc1);
    inst.dst[0] = registerOperand(OperandField::VectorGPR, vdst);
    inst.dst_count = 1;
    // The general form has a VGPR as second source and destination; the lane opcodes use those
    // same bits for a scalar lane select and, when reading a lane, a scalar destination.
    switch (inst.opcode) {
    case Opcode::V_READLANE_B32:
        inst.src[1] = getOperandField(vsrc1);
        inst.dst[0] = getOperandField(vdst);
        inst.dst[0].type = ScalarType::Uint32;
        break;
    case Opcode::V_WRITELANE_B32:
        inst.src[1] = getOperandField(vsrc1);
        break;
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
        // The carry-out goes to VCC without a field in the word. It is stored as the second
        // destination while dst_count stays 1, so code that needs it must look at dst[1] itself.
        inst.dst[1] = registerOperand(OperandField::VccLo, static_cast<u32>(OperandField::VccLo));
        inst.dst[1].type = ScalarType::Uint64;
        break;
    default:
        break;
    }
}

void GcnDecodeContext::decodeInstructionVOPC(u32 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_VOPC + Bits(word, 17, 8));
    inst.src[0] = getOperandField(Bits(word, 0, 9));
    inst.src[1] = registerOperand(OperandField::VectorGPR, Bits(word, 9, 8));
    // The mask goes to VCC, carried as the second destination; no destination is counted.
    inst.dst[1] = registerOperand(OperandField::VccLo, static_cast<u32>(OperandField::VccLo));
    inst.dst[1].type = ScalarType::Uint64;
}

void GcnDecodeContext::decodeInstructionVOP3(u64 word, GcnInst& inst) {
    // Bit 16 extends the nine-bit opcode field to reach the opcodes numbered from 512.
    const u32 field = Bits(word, 17, 9) + 512 * Bits(word, 16, 1);
    // VOP3 can also carry the compare, VOP2 and VOP1 operations in its own field numbering. They
    // are mapped back to the shared Opcode values, so later code sees one opcode whichever
    // encoding was used; the remaining fields are native VOP3 opcodes.
    if (field < 248) {
        inst.opcode = static_cast<Opcode>(OP_MAP_VOPC + field - VOP3_TO_VOPC);
    } else if (field >= VOP3_TO_VOP2 && field <= 315) {
        inst.opcode = static_cast<Opcode>(OP_MAP_VOP2 + field - VOP3_TO_VOP2);
    } else if (field >= VOP3_TO_VOP1 && field <= 469) {
        inst.opcode = static_cast<Opcode>(OP_MAP_VOP1 + field - VOP3_TO_VOP1);
    } else {
        inst.opcode = static_cast<Opcode>(OP_MAP_VOP3 + field);
    }

    const u32 vdst = Bits(word, 0, 8);
    inst.dst[0] = registerOperand(OperandField::VectorGPR, vdst);
    for (u32 i = 0; i < 3; ++i) {
        // The three 9-bit source fields start at bits 32, 41 and 50. All are read whatever the
        // opcode needs; src_count from the format row tells how many are meaningful.
        inst.src[i] = getOperandField(Bits(word, 32 + 9 * i, 9));
    }

    const bool vop3b = IsVop3BEncoding(inst.opcode);
    if (vop3b) {
        inst.dst[1] = scalarDestination(Bits(word, 8, 7));
        inst.dst[1].type = ScalarType::Uint64;
    } else if (field < 248) {
        inst.dst[1] = getOperandField(vdst);
        inst.dst[1].type = ScalarType::Uint64;
    }
    if (field == 257 || field == 386) { // V_READLANE_B32, V_READFIRSTLANE_B32
        inst.dst[0] = getOperandField(vdst);
        inst.dst[0].type = ScalarType::Uint32;
    }
    inst.dst_count = (field >= 293 && field <= 366) ? 2 : 1;

    // In the VOP3B layout bits 8 to 11 belong to the scalar destination, so reading them as abs
    // and clamp would invent modifiers.
    if (!vop3b) {
        for (u32 i = 0; i < 3; ++i) {
            inst.src[i].input_modifier.abs = Bits(word, 8 + i, 1) != 0;
        }
        inst.dst[0].output_modifier.clamp = Bits(word, 11, 1) != 0;
    }
    for (u32 i = 0; i < 3; ++i) {
        inst.src[i].input_modifier.neg = Bits(word, 61 + i, 1) != 0;
        inst.src[i].op_sel.op_sel = Bits(word, 12 + i, 1) != 0;
    }
    inst.dst[0].op_sel.op_sel = Bits(word, 15, 1) != 0;
    inst.dst[0].output_modifier.multiplier = OutputMultiplier(Bits(word, 59, 2));
    inst.control.raw = word;
}

void GcnDecodeContext::decodeInstructionVOP3P(u64 word, GcnInst& inst) {
    inst.opcode = static_cast<Opcode>(OP_MAP_VOP3P + Bits(word, 16, 7));
    // Must be set before the loop, which reads op_sel_hi through the control word.
    inst.control.raw = word;
    inst.dst[0] = registerOperand(OperandField::VectorGPR, Bits(word, 0, 8));
    for (u32 i = 0; i < 3; ++i) {
        auto& src = inst.src[i];
        // Replaces the whole operand, so the modifier flags have to be written after it.
        src = getOperandField(Bits(word, 32 + 9 * i, 9));
        src.input_modifier.neg = Bits(word, 61 + i, 1) != 0;
        src.input_modifier.neg_hi = Bits(word, 8 + i, 1) != 0;
        src.op_sel.op_sel = Bits(word, 11 + i, 1) != 0;
        src.op_sel.op_sel_hi = inst.control.vop3p.get_op_sel_hi(static_cast<int>(i)) != 0;
    }
    inst.dst[0].output_modifier.clamp = Bits(word, 15, 1) != 0;
}

void GcnDecodeContext::decodeInstructionDS(u64 word, GcnInst& inst) {
    const u32 op = Bits(word, 18, 8);
    inst.opcode = static_cast<Opcode>(OP_MAP_DS + op);
    inst.src[0] = registerOperand(OperandField::VectorGPR, Bits(word, 32, 8));
    inst.src[1] = registerOperand(OperandField::VectorGPR, Bits(word, 40, 8));
    inst.src[2] = registerOperand(OperandField::VectorGPR, Bits(word, 48, 8));
    inst.dst[0] = registerOperand(OperandField::VectorGPR, Bits(word, 56, 8));
    inst.dst_count = 1;

    // The format row is read here ahead of updateInstructionMeta, because the sign and size below
    // depend on its type.
    const ScalarType type = InstructionFormat(InstEncoding::DS, op).src_type;
    InstControl control;
    // The opcode's bits 18 to 25 are dropped, as inst.opcode already holds them, so that none can
    // show up in the derived control fields set below.
    control.raw = word & ~(u64{0xFF} << 18);
    switch (inst.opcode) {
    case Opcode::DS_WRITE2_B32:
    case Opcode::DS_WRXCHG2_RTN_B32:
    case Opcode::DS_READ2_B32:
    case Opcode::DS_WRITE2_B64:
    case Opcode::DS_WRXCHG2_RTN_B64:
    case Opcode::DS_READ2_B64:
        control.ds.dual = 1;
        break;
    case Opcode::DS_WRITE2ST64_B32:
    case Opcode::DS_WRXCHG2ST64_RTN_B32:
    case Opcode::DS_READ2ST64_B32:
    case Opcode::DS_WRITE2ST64_B64:
    case Opcode::DS_WRXCHG2ST64_RTN_B64:
    case Opcode::DS_READ2ST64_B64:
        // The ST64 forms set stride but not dual, so a test for a two-address access has to check
        // both flags.
        control.ds.stride = 1;
        break;
    default:
        break;
    }
    control.ds.sign = type == ScalarType::Sint32 ? 1 : 0;
    control.ds.relative = (op >= 128 && op <= 211) ? 1 : 0;
    u32 size = 0;
    // Size is the access width in bytes. Byte and word accesses are picked by opcode because the
    // type tells only 32 from 64 bits; an opcode whose type is neither keeps 0.
    switch (inst.opcode) {
    case Opcode::DS_WRITE_B8:
    case Opcode::DS_READ_I8:
    case Opcode::DS_READ_U8:
        size = 1;
        break;
    case Opcode::DS_WRITE_B16:
    case Opcode::DS_READ_I16:
    case Opcode::DS_READ_U16:
        size = 2;
        break;
    default:
        if (type == ScalarType::Uint32 || type == ScalarType::Sint32) {
            size = 4;
        } else if (type == ScalarType::Uint64 || type == ScalarType::Sint64) {
            size = 8;
        }
        break;
    }
    control.ds.size = size;
    inst.control = control;
}

namespace {

// Shared by MUBUF and MTBUF, which place these fields alike. The data VGPR is src[1] for loads as
// well as stores and no destination is set, which is why ParseCopyShader takes a load's target
// from src[1]. The resource in src[2] is left in units of four SGPRs.
void fillBufferOperands(u64 word, GcnInst& inst) {
    inst.src[0] = registerOperand(OperandField::VectorGPR, Bits(word, 32, 8));
    inst.src[1] = registerOperand(OperandField::VectorGPR, Bits(word, 40, 8));
    inst.src[2] = registerOperand(OperandField::ScalarGPR, Bits(word, 48, 5));
    inst.src[3] = getOperandField(Bits(word, 56, 8));
}

/// The dwords (or components) and bytes a MUBUF opcode accesses; false for the opcodes that keep
/// the word's top byte in the control word.
bool MubufAccess(u32 op, u32& count, u32& size) {
    if (op <= 7) { // BUFFER_LOAD_FORMAT_X .. BUFFER_STORE_FORMAT_XYZW
        count = (op & 3) + 1;
        size = 4 * count;
        return true;
    }
    // The three-dword form comes after the four-dword one in opcode order: op 14 gives 4 dwords
    // and 16 bytes, op 15 gives 3 dwords and 12 bytes.
    constexpr u32 dword_counts[4] = {1, 2, 4, 3}; // DWORD, DWORDX2, DWORDX4, DWORDX3
    if ((op >= 12 && op <= 15) || (op >= 28 && op <= 31)) {
        count = dword_counts[op & 3];
        size = 4 * count;
        return true;
    }
    // Byte accesses, and below them the 16-bit ones, still count one component; only the size
    // shows that less than a dword is touched.
    if (op == 8 || op == 9 || op == 24) {
        count = 1;
        size = 1;
        return true;
    }
    if (op == 10 || op == 11 || op == 25 || op == 26) {
        count = 1;
        size = 2;
        return true;
    }
    // The 32-bit atomics, followed by their 64-bit X2 forms from op 80 on, which access two
    // dwords.
    if (op >= 48 && op <= 64) {
        count = 1;
        size = 4;
        return true;
    }
    if (op >= 80 && op <= 96) {
        count = 2;
        size = 8;
        return true;
    }
    return false;
}

} // namespace

void GcnDecodeContext::decodeInstructionMUBUF(u64 word, GcnInst& inst) {
    const u32 op = Bits(word, 18, 7);
    inst.opcode = static_cast<Opcode>(OP_MAP_MUBUF + op);
    fillBufferOperands(word, inst);
    inst.control.raw = word;
    // MubufAccess leaves both unset when it returns false, so they may be read only inside the
    // branch.
    u32 count, size;
    if (MubufAccess(op, count, size)) {
        // Overwrites the top byte of the raw word, where the scalar offset was; that has already
        // been saved in src[3].
        inst.control.mubuf.count = count;
        inst.control.mubuf.size = size;
    }
}

void GcnDecodeContext::decodeInstructionMTBUF(u64 word, GcnInst& inst) {
    const u32 op = Bits(word, 16, 3);
    inst.opcode = static_cast<Opcode>(OP_MAP_MTBUF + op);
    fillBufferOperands(word, inst);
    inst.control.raw = word;
    // Fields 0 to 3 are the loads and 4 to 7 the stores, each running from one to four components:
    // op 2 gives 3 and op 5 gives 2.
    inst.control.mtbuf.count = op < 4 ? op + 1 : op - 3;
}

// The data register is dst[0] for stores as well as loads, and src[1] stays empty. The resource
// and sampler fields count groups of four SGPRs. The modifier is derived from the opcode and has
// to be written after the raw word.
void GcnDecodeContext::decodeInstructionMIMG(u64 word, GcnInst& inst) {
    const u32 op = Bits(word, 18, 7);
    inst.opcode = static_cast<Opcode>(OP_MAP_MIMG + op);
    inst.src[0] = registerOperand(OperandField::VectorGPR, Bits(word, 32, 8));
    inst.src[2] = registerOperand(OperandField::ScalarGPR, Bits(word, 48, 5));
    inst.src[3] = registerOperand(OperandField::ScalarGPR, Bits(word, 53, 5));
    inst.dst[0] = registerOperand(OperandField::VectorGPR, Bits(word, 40, 8));
    inst.control.raw = word;
    inst.control.mimg.mod = GetMimgModifier(op);
}

// There is a single export opcode, so no field is added to a base. All four sources are filled and
// source i belongs to component i; which of them are really exported is told by the enable mask in
// the control word, which users must check.
void GcnDecodeContext::decodeInstructionEXP(u64 word, GcnInst& inst) {
    inst.opcode = Opcode::EXP;
    for (u32 i = 0; i < 4; ++i) {
        inst.src[i] = registerOperand(OperandField::VectorGPR, Bits(word, 32 + 8 * i, 8));
    }
    inst.control.raw = word;
}

bool GcnDecodeContext::updateInstructionMeta(InstEncoding encoding, GcnInst& inst) {
    const u32 local = mapEncodingOp(encoding, inst.opcode);
    const InstFormat format = InstructionFormat(encoding, local);
    // A row without operand types marks an opcode the table does not cover. Failing here keeps a
    // guessed operand layout from reaching later stages.
    if (!format.HasOperandTypes()) [[unlikely]] {
        return fail(DecodeError::IncompleteFormat, FormatIncomplete(encoding, local, inst.opcode));
    }
    inst.inst_class = format.inst_class;
    inst.category = format.inst_category;
    inst.encoding = encoding;
    inst.src_count = format.src_count;
    inst.length = getEncodingLength(encoding);

    for (u32 i = 0; i < inst.src_count && i < inst.src.size(); ++i) {
        // Types already set by an encoding's decoder win over the row, which has just one type for
        // all sources.
        if (inst.src[i].type == ScalarType::Undefined) {
            inst.src[i].type = format.src_type;
        }
    }
    if (inst.dst_count == 2 && inst.dst[1].type == ScalarType::Undefined) {
        inst.dst[1].type = ScalarType::Uint64;
    }
    // Encodings that leave dst_count at 0, such as MUBUF and EXP, keep the destination type they
    // came with.
    if ((inst.dst_count == 1 || inst.dst_count == 2) && inst.dst[0].type == ScalarType::Undefined) {
        inst.dst[0].type = format.dst_type;
    }
    return true;
}

bool GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code, u32 first_word,
                                             GcnInst& inst) {
    if (HasAdditionalLiteral(encoding, inst.opcode)) {
        u32 literal;
        if (!take(code, first_word, literal)) {
            return false;
        }
        // The literal follows the sources the row counts; no format row counts four.
        auto& operand = inst.src[inst.src_count];
        operand.field = OperandField::LiteralConst;
        // This operand was not there when updateInstructionMeta assigned the types, so it takes
        // the row's source type here.
        operand.type = InstructionFormat(encoding, mapEncodingOp(encoding, inst.opcode)).src_type;
        operand.code = literal;
        ++inst.src_count;
        inst.length += 4;
        return true;
    }
    // Here the literal is one of the sources already counted, so only its code and the length
    // change. At most one word is consumed, and it goes to the first operand that asks for it.
    for (auto& operand : inst.src) {
        if (operand.field == OperandField::LiteralConst) {
            if (!take(code, first_word, operand.code)) {
                return false;
            }
            inst.length += 4;
            break;
        }
    }
    return true;
}

bool GcnDecodeContext::decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code, u32 first_word,
                                                GcnInst& inst) {
    auto& src0 = inst.src[0];
    if (src0.field != OperandField::Sdwa) {
        return true;
    }
    u32 sdwa;
    if (!take(code, first_word, sdwa)) {
        return false;
    }
    // Keeps the raw word for the illegal case below, where the operand stays marked as Sdwa. That
    // case is only logged, and since the word was consumed, decoding goes on at the next
    // instruction.
    src0.code = sdwa;
    inst.length += 4;

    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 && encoding != InstEncoding::VOPC) {
        LOG_WARNING(Render_Recompiler, "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return true;
    }

    // The operand is rebuilt from the SDWA word, which would lose the type assigned by
    // updateInstructionMeta.
    const ScalarType src0_type = src0.type;
    src0 = Bits(sdwa, 23, 1) ? getOperandField(Bits(sdwa, 0, 8))
                             : registerOperand(OperandField::VectorGPR, Bits(sdwa, 0, 8));
    src0.type = src0_type;
    src0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 16, 3));
    src0.input_modifier.sext = Bits(sdwa, 19, 1) != 0;
    src0.input_modifier.neg = Bits(sdwa, 20, 1) != 0;
    src0.input_modifier.abs = Bits(sdwa, 21, 1) != 0;

    auto& src1 = inst.src[1];
    const ScalarType src1_type = src1.type;
    // The register number of src1 comes from the instruction's first word; bit 31 only decides
    // whether that number is a scalar code or a VGPR.
    src1 = Bits(sdwa, 31, 1) ? getOperandField(src1.code)
                             : registerOperand(OperandField::VectorGPR, src1.code);
    src1.type = src1_type;
    src1.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 24, 3));
    src1.input_modifier.sext = Bits(sdwa, 27, 1) != 0;
    src1.input_modifier.neg = Bits(sdwa, 28, 1) != 0;
    src1.input_modifier.abs = Bits(sdwa, 29, 1) != 0;

    auto& dst0 = inst.dst[0];
    // The same bits have two meanings: for a compare, bits 8 to 14 name a scalar destination that
    // bit 15 enables in place of VCC, while for VOP1 and VOP2, bits 8 to 15 hold the destination
    // select, unused-bits rule, clamp and multiplier.
    if (encoding == InstEncoding::VOPC) {
        dst0.field = Bits(sdwa, 15, 1) ? OperandField::ScalarGPR : OperandField::VccLo;
        dst0.code = Bits(sdwa, 8, 7);
    } else {
        dst0.sdwa_sel = static_cast<SdwaSelector>(Bits(sdwa, 8, 3));
        dst0.sdwa_dst = static_cast<SdwaDstUnused>(Bits(sdwa, 11, 2));
        dst0.output_modifier.clamp = Bits(sdwa, 13, 1) != 0;
        dst0.output_modifier.multiplier = OutputMultiplier(Bits(sdwa, 14, 2));
    }
    return true;
}

bool GcnDecodeContext::decodeDataParallelPrimitive(GcnCodeSlice& code, u32 first_word, GcnInst& inst) {
    auto& src0 = inst.src[0];
    if (src0.field != OperandField::Dpp) {
        return true;
    }
    u32 dpp;
    if (!take(code, first_word, dpp)) {
        return false;
    }
    inst.length += 4;
    DppOperation operation;
    // An undefined control code fails the decode after the word was consumed, so rewinding is left
    // to tryDecodeInstruction.
    if (!Dpp::GetOperation(dpp, operation)) [[unlikely]] {
        return fail(DecodeError::MalformedDpp, fmt::format("malformed dpp_ctrl: {:#x}", Bits(dpp, 8, 9)));
    }
    // Only the field and code are replaced, so the type from updateInstructionMeta stays. The real
    // src0 is always a VGPR here, its number having given way to the DPP marker in the first word.
    src0.field = OperandField::VectorGPR;
    src0.code = Bits(dpp, 0, 8);
    src0.input_modifier.neg = Bits(dpp, 20, 1) != 0;
    src0.input_modifier.abs = Bits(dpp, 21, 1) != 0;
    inst.src[1].input_modifier.neg = Bits(dpp, 22, 1) != 0;
    inst.src[1].input_modifier.abs = Bits(dpp, 23, 1) != 0;
    src0.dpp = operation;
    // The guest's instruction set has no DPP; one that appears is reported, then kept as decoded.
    LOG_ERROR(Render_Recompiler,
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, bank_mask {:#b}",
              operation.op == DppCtrl::DppQuadPerm ? "DppQuadPerm" : "", static_cast<u32>(operation.op),
              operation.value, operation.bc, operation.row_mask, operation.bank_mask);
    return true;
}

// The format row has one type for all sources, which does not fit opcodes that mix them.
// V_MAD_U64_U32, for instance, multiplies two 32-bit values and adds a 64-bit third source, and
// V_ADDC_U32 takes its carry-in as a 64-bit mask.
void GcnDecodeContext::repairOperandType(GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.src[2].type = ScalarType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.src[2].type = ScalarType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.src[0].type = ScalarType::Any;
        break;
    default:
        break;
    }
}

} // namespace Shader::Gcn
