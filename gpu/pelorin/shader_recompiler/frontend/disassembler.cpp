/*
 * Turns one decoded GcnInst into a line of assembly text. Disassemble picks a mnemonic, then hands
 * the record to a formatter chosen by encoding, which lays out destinations, sources and trailing
 * modifiers in that encoding's order. The formatters share a small operand layer: a register count
 * is worked out first, from the operand's type, a per-opcode override or the control fields, and
 * the operand is then printed as a single register, a range or a constant. Nothing is kept between
 * calls and the record is only read, so calls may come in any order, but the operands, counts and
 * control fields must already have been filled in by decoding.
 */
#include "shader_recompiler/frontend/disassembler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn {

namespace {

bool IsWide(ScalarType type) {
    return type == ScalarType::Uint64 || type == ScalarType::Sint64 || type == ScalarType::Float64;
}

/// Registers an operand spans as its type says: two for a 64-bit value, else one.
u32 TypeWidth(const InstOperand& operand) {
    return IsWide(operand.type) ? 2 : 1;
}

// Operands whose width the opcode's one source type and one destination type do not give (a
// shift amount beside a 64-bit value, a 64-bit sum of 32-bit factors). 0 keeps the type's width.
struct OperandWidths {
    // Key of the row. The lookup stops at the first match, so a second row for the same opcode
    // would have no effect.
    Opcode opcode;
    // Width of dst[0] in registers. A second destination, such as a carry mask, is not covered
    // here; the formatters give it kMaskWidth.
    u8 dst;
    // Widths of src[0] to src[2] in registers; sources past the third have no override.
    std::array<u8, 3> src;
};
// S_LSHL_B64 shows how a row reads: the destination and src[0] hold 0 and stay 64 bits wide by
// type, while src[1] holds 1, so a shift amount in s6 prints as "s6" and not "s[6:7]".
// V_MAD_U64_U32 works the other way, widening the destination and src[2] to two registers beside
// 32-bit factors.
constexpr OperandWidths kOperandWidths[] = {
    {Opcode::S_LSHL_B64, 0, {0, 1, 0}},
    {Opcode::S_LSHR_B64, 0, {0, 1, 0}},
    {Opcode::S_ASHR_I64, 0, {0, 1, 0}},
    {Opcode::S_BFE_U64, 0, {0, 1, 0}},
    {Opcode::S_BFE_I64, 0, {0, 1, 0}},
    {Opcode::S_BITCMP0_B64, 0, {0, 1, 0}},
    {Opcode::S_BITCMP1_B64, 0, {0, 1, 0}},
    {Opcode::S_BFM_B64, 0, {1, 1, 0}},
    {Opcode::S_BITSET0_B64, 0, {1, 0, 0}},
    {Opcode::S_BITSET1_B64, 0, {1, 0, 0}},
    {Opcode::S_BCNT0_I32_B64, 1, {0, 0, 0}},
    {Opcode::S_BCNT1_I32_B64, 1, {0, 0, 0}},
    {Opcode::S_FF0_I32_B64, 1, {0, 0, 0}},
    {Opcode::S_FF1_I32_B64, 1, {0, 0, 0}},
    {Opcode::S_FLBIT_I32_B64, 1, {0, 0, 0}},
    {Opcode::S_FLBIT_I32_I64, 1, {0, 0, 0}},
    {Opcode::V_LSHL_B64, 0, {0, 1, 0}},
    {Opcode::V_LSHR_B64, 0, {0, 1, 0}},
    {Opcode::V_ASHR_I64, 0, {0, 1, 0}},
    {Opcode::V_LDEXP_F64, 0, {0, 1, 0}},
    {Opcode::V_TRIG_PREOP_F64, 0, {0, 1, 0}},
    {Opcode::V_CMP_CLASS_F64, 0, {0, 1, 0}},
    {Opcode::V_CMPX_CLASS_F64, 0, {0, 1, 0}},
    {Opcode::V_FREXP_EXP_I32_F64, 1, {0, 0, 0}},
    {Opcode::V_MAD_U64_U32, 2, {1, 1, 2}},
    {Opcode::V_MAD_I64_I32, 2, {1, 1, 2}},
    {Opcode::V_MQSAD_U32_U8, 4, {2, 1, 4}},
    {Opcode::V_QSAD_PK_U16_U8, 2, {2, 1, 2}},
    {Opcode::V_MQSAD_PK_U16_U8, 2, {2, 1, 2}},
};

// Scans the table linearly and returns null for an opcode without a row, which sends the callers
// back to the operand type. The pointer refers to the constant table, so it stays valid.
const OperandWidths* FindWidths(Opcode opcode) {
    for (const auto& widths : kOperandWidths) {
        if (widths.opcode == opcode) {
            return &widths;
        }
    }
    return nullptr;
}

u32 SourceWidth(const GcnInst& inst, u32 index) {
    // The index check comes before the array access because an instruction can have more sources
    // than the three a row describes; a fourth one takes its type's width.
    if (const auto* widths = FindWidths(inst.opcode); widths && index < 3 && widths->src[index] != 0) {
        return widths->src[index];
    }
    return TypeWidth(inst.src[index]);
}

u32 DestinationWidth(const GcnInst& inst) {
    // Only dst[0] is looked at, so this width must not be used for dst[1].
    if (const auto* widths = FindWidths(inst.opcode); widths && widths->dst != 0) {
        return widths->dst;
    }
    return TypeWidth(inst.dst[0]);
}

/// "s4", or "s[4:7]" for a range of `count` registers.
std::string Range(std::string_view prefix, u32 first, u32 count) {
    // A count of 0 is treated like 1, which keeps the range below from ending before it starts.
    if (count <= 1) {
        return fmt::format("{}{}", prefix, first);
    }
    // The end is inclusive: first 4 and count 4 give 4 + 4 - 1 = 7, printed as "[4:7]".
    return fmt::format("{}[{}:{}]", prefix, first, first + count - 1);
}

// Names a scalar operand code. Codes below 104 are plain registers; the special ones come as low
// and high halves, and a count of two or more on the low code selects the name of the whole pair,
// so 106 is "vcc_lo" for one register and "vcc" for two. The high codes keep their "_hi" name
// whatever the count.
std::string RegisterName(u32 code, u32 count) {
    const bool wide = count >= 2;
    if (code < 104) {
        return Range("s", code, count);
    }
    // These registers are numbered from zero, so code 114 with count 2 prints as "ttmp[2:3]".
    if (code >= 112 && code <= 123) {
        return Range("ttmp", code - 112, count);
    }
    switch (code) {
    case 104:
        return wide ? "flat_scratch" : "flat_scratch_lo";
    case 105:
        return "flat_scratch_hi";
    case 106:
        return wide ? "vcc" : "vcc_lo";
    case 107:
        return "vcc_hi";
    case 108:
        return wide ? "tba" : "tba_lo";
    case 109:
        return "tba_hi";
    case 110:
        return wide ? "tma" : "tma_lo";
    case 111:
        return "tma_hi";
    case 124:
        return "m0";
    case 126:
        return wide ? "exec" : "exec_lo";
    case 127:
        return "exec_hi";
    default:
        // A code without a name, such as 125, stays visible as its number.
        return fmt::format("src{}", code);
    }
}

/// The operand as text; a register operand names `count` registers from its own.
std::string OperandText(const InstOperand& operand, u32 count) {
    // The field decides what the operand is, and the meaning of code depends on it: a register
    // index, an encoded small integer or a literal's bits. The float constants and status sources
    // are fully named by the field, so their code is not read.
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return Range("s", operand.code, count);
    case OperandField::VectorGPR:
        return Range("v", operand.code, count);
    case OperandField::Undefined:
        return "?";
    case OperandField::ConstZero:
        return "0";
    case OperandField::SignedConstIntPos:
        // Positive inline integers are encoded from 128 upwards: code 129 prints as 1 and code 192
        // as 64.
        return fmt::format("{}", operand.code - 128);
    case OperandField::SignedConstIntNeg:
        // Negative inline integers are encoded from 192 upwards. The subtraction gives the
        // magnitude and the format string supplies the sign, so code 193 prints as -1.
        return fmt::format("-{}", operand.code - 192);
    case OperandField::ConstFloatPos_0_5:
        return "0.5";
    case OperandField::ConstFloatNeg_0_5:
        return "-0.5";
    case OperandField::ConstFloatPos_1_0:
        return "1.0";
    case OperandField::ConstFloatNeg_1_0:
        return "-1.0";
    case OperandField::ConstFloatPos_2_0:
        return "2.0";
    case OperandField::ConstFloatNeg_2_0:
        return "-2.0";
    case OperandField::ConstFloatPos_4_0:
        return "4.0";
    case OperandField::ConstFloatNeg_4_0:
        return "-4.0";
    case OperandField::Inv2Pi:
        return "0.15915494";
    case OperandField::VccZ:
        return "src_vccz";
    case OperandField::ExecZ:
        return "src_execz";
    case OperandField::Scc:
        return "src_scc";
    case OperandField::LdsDirect:
        return "src_lds_direct";
    case OperandField::LiteralConst:
        // For a literal, code is the literal word itself. It is printed as raw hexadecimal bits
        // even when the opcode reads it as a float.
        return fmt::format("{:#x}", operand.code);
    default:
        // For the remaining fields the enumerator's own value is the scalar code, so the field is
        // passed on and not operand.code.
        return RegisterName(static_cast<u32>(operand.field), count);
    }
}

// Wraps the operand text from the inside out: sign extension first, then absolute value, then
// negation. With all three set, v1 becomes "-|sext(v1)|"; testing them in another order would
// print a different expression.
std::string Source(const InstOperand& operand, u32 count) {
    std::string text = OperandText(operand, count);
    const auto& mod = operand.input_modifier;
    if (mod.sext) {
        text = fmt::format("sext({})", text);
    }
    if (mod.abs) {
        text = fmt::format("|{}|", text);
    }
    if (mod.neg) {
        text = "-" + text;
    }
    return text;
}

// Takes the width from the operand's type alone and does not consult kOperandWidths. Use it only
// where the opcode needs no override.
std::string Source(const InstOperand& operand) {
    return Source(operand, TypeWidth(operand));
}

// Prints the bare operand and ignores input modifiers. It also serves for registers stored in a
// source slot, such as the data of a buffer access.
std::string Destination(const InstOperand& operand, u32 count) {
    return OperandText(operand, count);
}

std::string Destination(const InstOperand& operand) {
    return OperandText(operand, TypeWidth(operand));
}

// The lane masks (VOPC results, carries, V_CNDMASK_B32's selector) are 64-bit register pairs.
constexpr u32 kMaskWidth = 2;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char could produce.
std::string Lower(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The multiplier is compared exactly with the three factors that have a spelling; other values
// print nothing. A factor of 0.5 is written as a division, "div:2".
std::string OutputModifiers(const OutputModifiers& mod) {
    std::string text;
    if (mod.clamp) {
        text += " clamp";
    }
    if (mod.multiplier == 2.0f) {
        text += " mul:2";
    } else if (mod.multiplier == 4.0f) {
        text += " mul:4";
    } else if (mod.multiplier == 0.5f) {
        text += " div:2";
    }
    return text;
}

// The range is half open: first belongs to it and end does not, so the start of the next opcode
// map can be passed as the end.
bool InRange(Opcode opcode, u32 first, u32 end) {
    const auto value = static_cast<u32>(opcode);
    return value >= first && value < end;
}

// Relies on the enumerators from V_ADD_I32 to V_SUBBREV_U32 being consecutive carry opcodes; an
// unrelated opcode placed between them would be printed with a carry operand.
bool IsCarryOp(Opcode opcode) {
    return opcode >= Opcode::V_ADD_I32 && opcode <= Opcode::V_SUBBREV_U32;
}

// These read a carry as well as writing one, so they print a mask after their two sources.
bool TakesCarryIn(Opcode opcode) {
    return opcode == Opcode::V_ADDC_U32 || opcode == Opcode::V_SUBB_U32 || opcode == Opcode::V_SUBBREV_U32;
}

// Unpacks the register id from bits 0 to 5, the bit offset from bits 6 to 10 and the width minus
// one from bits 11 to 15. For 0xF801 that is id 1, offset 0 and width 31 + 1 = 32, the whole
// register, so it shortens to "hwreg(HW_REG_MODE)"; 0x0801 has width 2 and prints
// "hwreg(HW_REG_MODE, 0, 2)".
std::string HwReg(u32 simm) {
    static constexpr std::array<std::string_view, 8> names{
        "", "HW_REG_MODE", "HW_REG_STATUS", "HW_REG_TRAPSTS", "HW_REG_HW_ID", "HW_REG_GPR_ALLOC",
        "HW_REG_LDS_ALLOC", "HW_REG_IB_STS"};
    const u32 id = simm & 0x3F;
    const u32 offset = (simm >> 6) & 0x1F;
    const u32 width = ((simm >> 11) & 0x1F) + 1;
    // Entry 0 of the table is an empty placeholder, so id 0 is printed as a number, as are ids
    // past the end of the table.
    const std::string name = (id > 0 && id < names.size()) ? std::string{names[id]} : fmt::format("{}", id);
    if (offset == 0 && width == 32) {
        return fmt::format("hwreg({})", name);
    }
    return fmt::format("hwreg({}, {}, {})", name, offset, width);
}

// Each counter has its own bit field, and a field with all bits set means no wait on that counter,
// so it is left out. For 0x0F70 the fields are 0, 7 and 15, which prints just "vmcnt(0)".
std::string WaitCount(u32 simm) {
    const u32 vmcnt = simm & 0xF;
    const u32 expcnt = (simm >> 4) & 0x7;
    const u32 lgkmcnt = (simm >> 8) & 0xF;
    std::string text;
    const auto add = [&text](std::string_view name, u32 value) {
        text += fmt::format("{}{}({})", text.empty() ? "" : " ", name, value);
    };
    if (vmcnt != 0xF) {
        add("vmcnt", vmcnt);
    }
    if (expcnt != 0x7) {
        add("expcnt", expcnt);
    }
    if (lgkmcnt != 0xF) {
        add("lgkmcnt", lgkmcnt);
    }
    // With no counter waited on, the text would be empty and the instruction would lose its
    // operand, so all three are spelled out at their maximum values.
    if (text.empty()) {
        add("vmcnt", vmcnt);
        add("expcnt", expcnt);
        add("lgkmcnt", lgkmcnt);
    }
    return text;
}

// Splits the immediate into message id (bits 0 to 3), operation (bits 4 to 6) and stream (bits 8
// and 9). Combinations with a symbolic form use it: 0x22 is id 2, operation 2, stream 0, printed
// as "sendmsg(MSG_GS, GS_OP_EMIT, 0)". The others reach the numeric form at the end.
std::string SendMessage(u32 simm) {
    const u32 id = simm & 0xF;
    const u32 op = (simm >> 4) & 0x7;
    const u32 stream = (simm >> 8) & 0x3;
    static constexpr std::array<std::string_view, 4> gs_ops{"GS_OP_NOP", "GS_OP_CUT", "GS_OP_EMIT",
                                                           "GS_OP_EMIT_CUT"};
    static constexpr std::array<std::string_view, 5> sys_ops{"", "SYSMSG_OP_ECC_ERR_INTERRUPT", "SYSMSG_OP_REG_RD",
                                                            "SYSMSG_OP_HOST_TRAP_ACK", "SYSMSG_OP_TTRACE_PC"};
    if ((simm >> 10) == 0) {
        if (id == 1 && op == 0 && stream == 0) {
            return "sendmsg(MSG_INTERRUPT)";
        }
        // The limit on op also keeps the index inside gs_ops. An operation of 0 gets a symbolic
        // form only for id 3 with stream 0; MSG_GS with operation 0 falls through to the numbers.
        if ((id == 2 || id == 3) && op < 4) {
            const std::string_view name = id == 2 ? "MSG_GS" : "MSG_GS_DONE";
            if (op == 0 && id == 3 && stream == 0) {
                return "sendmsg(MSG_GS_DONE, GS_OP_NOP)";
            }
            if (op != 0) {
                return fmt::format("sendmsg({}, {}, {})", name, gs_ops[op], stream);
            }
        }
        if (id == 15 && op >= 1 && op <= 4 && stream == 0) {
            return fmt::format("sendmsg(MSG_SYSMSG, {})", sys_ops[op]);
        }
    }
    return fmt::format("sendmsg({}, {}, {})", id, op, stream);
}

std::string Sopp(const GcnInst& inst, const std::string& name) {
    const s16 simm = inst.control.sopp.simm;
    // Going through u16 prevents sign extension: an immediate of -1 becomes 65535 and not
    // 0xFFFFFFFF, so the field extraction and decimal output see just the 16 encoded bits.
    const u32 value = static_cast<u16>(simm);
    switch (inst.opcode) {
    case Opcode::S_ENDPGM:
    case Opcode::S_BARRIER:
    case Opcode::S_ICACHE_INV:
    case Opcode::S_TTRACEDATA:
        return name;
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
        // Branches print the signed immediate as encoded. It is not resolved to a target, since
        // the instruction's position is not known here.
        return fmt::format("{} {}", name, simm);
    case Opcode::S_WAITCNT:
        return fmt::format("{} {}", name, WaitCount(value));
    case Opcode::S_SENDMSG:
    case Opcode::S_SENDMSGHALT:
        return fmt::format("{} {}", name, SendMessage(value));
    default:
        return fmt::format("{} {}", name, value);
    }
}

std::string Sopk(const GcnInst& inst, const std::string& name) {
    // The 16 encoded bits without sign extension, for the hwreg fields and the hexadecimal form.
    // The fork case reads the signed value again for its offset.
    const u32 simm = static_cast<u16>(inst.control.sopk.simm.Value());
    switch (inst.opcode) {
    case Opcode::S_GETREG_B32:
        return fmt::format("{} {}, {}", name, Destination(inst.dst[0]), HwReg(simm));
    case Opcode::S_SETREG_B32:
        // The general register sits in dst[0] although this opcode reads it, so it is printed
        // last, after the hardware register being written.
        return fmt::format("{} {}, {}", name, HwReg(simm), Destination(inst.dst[0]));
    case Opcode::S_SETREG_IMM32_B32:
        // The value to write is the extra literal word, found in src[0].code.
        return fmt::format("{} {}, {:#x}", name, HwReg(simm), inst.src[0].code);
    case Opcode::S_CBRANCH_I_FORK:
        return fmt::format("{} {}, {}", name, Destination(inst.dst[0]), inst.control.sopk.simm.Value());
    default:
        return fmt::format("{} {}, {:#x}", name, Destination(inst.dst[0]), simm);
    }
}

// Puts ", " before each source so that the result can be appended directly to a destination. A
// caller with nothing in front must strip the first two characters. The size check keeps a large
// count inside the source array.
std::string Sources(const GcnInst& inst, u32 count) {
    std::string text;
    for (u32 i = 0; i < count && i < inst.src.size(); ++i) {
        text += ", " + Source(inst.src[i], SourceWidth(inst, i));
    }
    return text;
}

// Depends on the order of the opcode maps: those from OP_MAP_VOPC up to OP_MAP_VOP3 also have a
// 32-bit encoding, so their VOP3 form needs the "_e64" suffix to tell the two apart.
bool IsVopForm(Opcode opcode) {
    return InRange(opcode, OP_MAP_VOPC, OP_MAP_VOP3);
}

// Reads the DPP and SDWA state from src[0], testing DPP first. Vop32 tests in the same order when
// it appends modifiers, and the two must agree or the suffix would not match the text after it.
std::string VectorSuffix(const GcnInst& inst) {
    if (inst.src[0].dpp) {
        return "_dpp";
    }
    if (inst.src[0].sdwa_sel != SdwaSelector::Invalid) {
        return "_sdwa";
    }
    switch (inst.opcode) {
    case Opcode::V_NOP:
    case Opcode::V_READFIRSTLANE_B32:
    case Opcode::V_READLANE_B32:
    case Opcode::V_WRITELANE_B32:
    case Opcode::V_MADMK_F32:
    case Opcode::V_MADAK_F32:
        return "";
    default:
        return "_e32";
    }
}

std::string SdwaSelectorName(SdwaSelector selector) {
    static constexpr std::array<std::string_view, 8> names{"BYTE_0", "BYTE_1", "BYTE_2", "BYTE_3",
                                                           "WORD_0", "WORD_1", "DWORD",  "?"};
    // The mask keeps the index inside the eight names; the last one, "?", stands for a selector
    // without a spelling.
    return std::string{names[static_cast<u32>(selector) & 7]};
}

// A compare writes a lane mask, so it has no destination selector or output modifiers, and a VOP1
// instruction has no second source to select from.
std::string SdwaModifiers(const GcnInst& inst) {
    std::string text;
    const auto& dst = inst.dst[0];
    if (inst.encoding != InstEncoding::VOPC) {
        static constexpr std::array<std::string_view, 4> unused{"UNUSED_PAD", "UNUSED_SEXT", "UNUSED_PRESERVE",
                                                                "?"};
        text += OutputModifiers(dst.output_modifier);
        text += fmt::format(" dst_sel:{} dst_unused:{}", SdwaSelectorName(dst.sdwa_sel),
                            unused[static_cast<u32>(dst.sdwa_dst) & 3]);
    }
    text += fmt::format(" src0_sel:{}", SdwaSelectorName(inst.src[0].sdwa_sel));
    if (inst.encoding != InstEncoding::VOP1) {
        text += fmt::format(" src1_sel:{}", SdwaSelectorName(inst.src[1].sdwa_sel));
    }
    return text;
}

std::string DppModifiers(const DppOperation& dpp) {
    std::string text;
    switch (dpp.op) {
    case DppCtrl::DppQuadPerm:
        // Two bits per lane, lowest lane first: a value of 0x1B prints as "quad_perm:[3,2,1,0]".
        text = fmt::format(" quad_perm:[{},{},{},{}]", dpp.value & 3, (dpp.value >> 2) & 3, (dpp.value >> 4) & 3,
                           (dpp.value >> 6) & 3);
        break;
    case DppCtrl::DppRowShl:
        text = fmt::format(" row_shl:{}", dpp.value);
        break;
    case DppCtrl::DppRowShr:
        text = fmt::format(" row_shr:{}", dpp.value);
        break;
    case DppCtrl::DppRowRor:
        text = fmt::format(" row_ror:{}", dpp.value);
        break;
    case DppCtrl::DppRowMirror:
        text = " row_mirror";
        break;
    case DppCtrl::DppRowHalfMirror:
        text = " row_half_mirror";
        break;
    }
    // The masks are printed even when they enable everything, so DPP text always shows them.
    text += fmt::format(" row_mask:{:#x} bank_mask:{:#x}", dpp.row_mask, dpp.bank_mask);
    if (dpp.bc) {
        text += " bound_ctrl:1";
    }
    return text;
}

std::string Vop32(const GcnInst& inst, std::string name) {
    name += VectorSuffix(inst);
    const auto& src = inst.src;
    std::string text;
    const Opcode op = inst.opcode;
    if (inst.encoding == InstEncoding::VOPC) {
        // The compare result is kept in dst[0] for the SDWA form and in dst[1] otherwise; choosing
        // the wrong slot would print an unrelated operand as the mask.
        const auto& mask = src[0].sdwa_sel != SdwaSelector::Invalid ? inst.dst[0] : inst.dst[1];
        text = fmt::format("{} {}{}", name, OperandText(mask, kMaskWidth), Sources(inst, 2));
    } else if (op == Opcode::V_NOP) {
        text = name;
    } else if (op == Opcode::V_MADMK_F32) {
        // The literal is stored in src[2] but written between the two register sources, so the
        // sources are listed as 0, 2, 1. V_MADAK_F32 has its literal last and goes through the
        // general case below.
        text = fmt::format("{} {}, {}, {}, {}", name, Destination(inst.dst[0]), Source(src[0]), Source(src[2]),
                           Source(src[1]));
    } else if (IsCarryOp(op)) {
        // The 32-bit form has no field for the carry registers; they are implicitly vcc, so the
        // name is written as fixed text, once for the carry out and again for the opcodes that
        // take a carry in.
        text = fmt::format("{} {}, vcc{}{}", name, Destination(inst.dst[0]), Sources(inst, 2),
                           TakesCarryIn(op) ? ", vcc" : "");
    } else {
        text = fmt::format("{} {}{}", name, Destination(inst.dst[0], DestinationWidth(inst)),
                           Sources(inst, inst.src_count));
        // The selector is implicit in this encoding and is not among the printed sources, so it is
        // added by hand.
        if (op == Opcode::V_CNDMASK_B32) {
            text += ", vcc";
        }
    }
    if (src[0].dpp) {
        text += DppModifiers(*src[0].dpp);
    } else if (src[0].sdwa_sel != SdwaSelector::Invalid) {
        text += SdwaModifiers(inst);
    }
    return text;
}

// Prints the 64-bit vector encoding. Unlike in Vop32, the lane masks are explicit operands here: a
// mask being written comes from dst[1] and a mask being read from src[2], and both print as
// register pairs.
std::string Vop3(const GcnInst& inst, std::string name) {
    const Opcode op = inst.opcode;
    // Returns before an operand is formatted, as this opcode has none to show.
    if (op == Opcode::V_NOP) {
        return name;
    }
    if (IsVopForm(op)) {
        name += "_e64";
    }
    std::string text;
    const std::string dst = Destination(inst.dst[0], DestinationWidth(inst));
    if (InRange(op, OP_MAP_VOPC, OP_MAP_VOP2)) {
        text = fmt::format("{} {}{}", name, OperandText(inst.dst[1], kMaskWidth), Sources(inst, inst.src_count));
    } else if (IsVop3BEncoding(op)) {
        // These three have no carry in, so the count is fixed at two whatever src_count holds, and
        // a third source is not printed.
        const u32 count = (op == Opcode::V_ADD_I32 || op == Opcode::V_SUB_I32 || op == Opcode::V_SUBREV_I32)
                              ? 2
                              : inst.src_count;
        text = fmt::format("{} {}, {}", name, dst, OperandText(inst.dst[1], kMaskWidth));
        if (TakesCarryIn(op)) {
            // The carry in is a lane mask, so src[2] gets the mask width in place of its type's
            // width: a selector starting at s4 prints as "s[4:5]".
            text += Sources(inst, 2) + ", " + Source(inst.src[2], kMaskWidth);
        } else {
            text += Sources(inst, count);
        }
    } else if (op == Opcode::V_CNDMASK_B32) {
        text = fmt::format("{} {}{}, {}", name, dst, Sources(inst, 2), Source(inst.src[2], kMaskWidth));
    } else {
        text = fmt::format("{} {}{}", name, dst, Sources(inst, inst.src_count));
    }
    return text + OutputModifiers(inst.dst[0].output_modifier);
}

std::string Vop3p(const GcnInst& inst, const std::string& name) {
    std::string text = fmt::format("{} {}", name, Destination(inst.dst[0]));
    const u32 count = inst.src_count;
    // The mixed-precision opcodes read NEG and NEG_HI as the negation and absolute value of their
    // operands; the packed ones negate each half and print both as arrays.
    const bool mix = InRange(inst.opcode, OP_MAP_VOP3P + 32, OP_MAP_VOP3P + 35);
    for (u32 i = 0; i < count; ++i) {
        // Works on a copy with its modifiers cleared, so that a packed operand prints plainly and
        // its negations show up only in the arrays below. The flags lambda still reads the
        // untouched modifiers from inst.
        auto operand = inst.src[i];
        operand.input_modifier = {};
        if (mix) {
            operand.input_modifier.neg = inst.src[i].input_modifier.neg;
            operand.input_modifier.abs = inst.src[i].input_modifier.neg_hi;
        }
        text += ", " + Source(operand);
    }
    // Builds one array with an entry per source, such as "[1,0]", and reports whether any entry is
    // set, which lets the caller drop an array that holds only defaults.
    const auto flags = [&](auto bit) {
        std::string list = "[";
        bool any = false;
        for (u32 i = 0; i < count; ++i) {
            const bool set = bit(inst.src[i]);
            any |= set;
            list += fmt::format("{}{}", i ? "," : "", set ? 1 : 0);
        }
        return std::pair{any, list + "]"};
    };
    const auto [any_sel, sel] = flags([](const InstOperand& o) { return o.op_sel.op_sel; });
    const auto [any_hi_clear, sel_hi] = flags([](const InstOperand& o) { return !o.op_sel.op_sel_hi; });
    const auto [any_hi_set, sel_hi_set] = flags([](const InstOperand& o) { return o.op_sel.op_sel_hi; });
    const auto [any_neg, neg] = flags([](const InstOperand& o) { return o.input_modifier.neg; });
    const auto [any_neg_hi, neg_hi] = flags([](const InstOperand& o) { return o.input_modifier.neg_hi; });
    if (any_sel) {
        text += " op_sel:" + sel;
    }
    // Packed opcodes default to the high halves for the high results, mixed ones to F32 operands.
    if (mix ? any_hi_set : any_hi_clear) {
        // The condition tests for a departure from the default, but the list holds the actual
        // bits: a packed opcode with the bit set on its first source and clear on its second
        // prints "op_sel_hi:[1,0]", and with both set prints nothing.
        text += " op_sel_hi:" + sel_hi_set;
    }
    if (any_neg && !mix) {
        text += " neg_lo:" + neg;
    }
    if (any_neg_hi && !mix) {
        text += " neg_hi:" + neg_hi;
    }
    if (inst.dst[0].output_modifier.clamp) {
        text += " clamp";
    }
    return text;
}

std::string Smrd(const GcnInst& inst, const std::string& name) {
    // Handled first because it returns a 64-bit time and has neither base nor offset to print.
    if (inst.opcode == Opcode::S_MEMTIME) {
        return fmt::format("{} {}", name, Destination(inst.dst[0], 2));
    }
    if (inst.src_count == 0 || inst.opcode == Opcode::S_DCACHE_INV) {
        return name;
    }
    const std::string offset = inst.control.smrd.imm ? fmt::format("{:#x}", inst.control.smrd.offset.Value())
                                                     : Source(inst.src[1]);
    // The base is a 64-bit address, or a buffer descriptor of four registers.
    const bool buffer = NameOf(inst.opcode).starts_with("S_BUFFER_");
    // The base is encoded in units of two registers: code 3 means s6, printed as "s[6:7]" for an
    // address and "s[6:9]" for a buffer descriptor. The destination's width is the number of
    // dwords loaded, not its type's width.
    return fmt::format("{} {}, {}, {}", name, Destination(inst.dst[0], inst.control.smrd.count),
                       Range("s", inst.src[0].code * 2, buffer ? 4 : 2), offset);
}

std::string Vintrp(const GcnInst& inst, const std::string& name) {
    static constexpr std::string_view params[4] = {"p10", "p20", "p0", "?"};
    static constexpr char channels[4] = {'x', 'y', 'z', 'w'};
    // For the move, src[0].code selects an interpolation parameter and is not a register number;
    // the mask keeps it inside the four names.
    const std::string source = inst.opcode == Opcode::V_INTERP_MOV_F32 ? std::string{params[inst.src[0].code & 3]}
                                                                       : Source(inst.src[0]);
    return fmt::format("{} {}, {}, attr{}.{}", name, Destination(inst.dst[0]), source,
                       inst.control.vintrp.attr.Value(), channels[inst.control.vintrp.chan & 3]);
}

// Matches upper-case text, so it must be given the result of NameOf and not the lowered mnemonic.
bool UsesTwoOffsets(std::string_view name) {
    return name.find("WRITE2") != std::string_view::npos || name.find("READ2") != std::string_view::npos ||
           name.find("WRXCHG2") != std::string_view::npos;
}

// Works out the operand list from parts of the opcode's name. The lowered mnemonic is used only
// for output; the tests run on the upper-case name.
std::string Ds(const GcnInst& inst, const std::string& lower) {
    const std::string_view name = NameOf(inst.opcode);
    const auto has = [name](std::string_view part) { return name.find(part) != std::string_view::npos; };
    const bool append = inst.opcode == Opcode::DS_APPEND || inst.opcode == Opcode::DS_CONSUME;
    const bool returns = has("_RTN_") || name.starts_with("DS_READ") || append ||
                         inst.opcode == Opcode::DS_SWIZZLE_B32 || inst.opcode == Opcode::DS_ORDERED_COUNT;
    u32 data = 1;
    // This test has to come before the two-offset one: a DS_READ2 name matches both, and it
    // carries no data, only an address.
    if (has("_SRC2_") || name.starts_with("DS_READ") || append || inst.opcode == Opcode::DS_SWIZZLE_B32 ||
        inst.opcode == Opcode::DS_ORDERED_COUNT) {
        data = 0;
    } else if (UsesTwoOffsets(name) || has("CMPST") || has("MSKOR") || has("WRAP")) {
        data = 2;
    }
    // The address is one register; each datum is as wide as the opcode's type, and the two-offset
    // forms return two of them.
    std::vector<std::string> operands;
    if (returns) {
        // A two-offset read or exchange returns two values, so the type's width is doubled: a
        // 64-bit type gives four registers.
        operands.push_back(Destination(inst.dst[0], TypeWidth(inst.dst[0]) * (UsesTwoOffsets(name) ? 2 : 1)));
    }
    if (!append) {
        operands.push_back(Source(inst.src[0], 1));
    }
    for (u32 i = 0; i < data; ++i) {
        // src[0] is the address, so the data start at src[1].
        operands.push_back(Source(inst.src[1 + i]));
    }
    std::string text = fmt::format("{} {}", lower, fmt::join(operands, ", "));
    const auto& ds = inst.control.ds;
    if (UsesTwoOffsets(name)) {
        if (ds.offset0 != 0) {
            text += fmt::format(" offset0:{}", ds.offset0.Value());
        }
        if (ds.offset1 != 0) {
            text += fmt::format(" offset1:{}", ds.offset1.Value());
        }
    } else if (const u32 offset = ds.offset0 | (ds.offset1 << 8); offset != 0) {
        // Without a second offset the two bytes form one 16-bit value: offset0 of 0x10 and offset1
        // of 0x01 make 0x110, printed as "offset:272".
        text += fmt::format(" offset:{}", offset);
    }
    if (ds.gds) {
        text += " gds";
    }
    return text;
}

/// The data, address, descriptor and offset operands of a buffer access of `count` dwords: a
/// 64-bit address, or an index with an offset, takes two address registers.
std::string BufferAddress(const GcnInst& inst, u32 count, bool offen, bool idxen, bool addr64) {
    const std::string vaddr =
        (offen || idxen || addr64) ? Source(inst.src[0], (addr64 || (offen && idxen)) ? 2 : 1) : "off";
    // The data registers are in src[1] for loads and stores alike. The descriptor is encoded in
    // units of four registers, so code 2 is "s[8:11]".
    return fmt::format("{}, {}, {}, {}", Destination(inst.src[1], count), vaddr,
                       Range("s", inst.src[2].code * 4, 4), Source(inst.src[3], 1));
}

// A template because MUBUF and MTBUF have separate control types with the same field names. The
// lds flag is a parameter, as the MTBUF caller has none to read and passes false.
template <typename Control>
std::string BufferFlags(const Control& control, bool lds) {
    std::string text;
    if (control.idxen) {
        text += " idxen";
    }
    if (control.offen) {
        text += " offen";
    }
    if (control.addr64) {
        text += " addr64";
    }
    if (control.offset != 0) {
        text += fmt::format(" offset:{}", control.offset.Value());
    }
    if (control.glc) {
        text += " glc";
    }
    if (control.slc) {
        text += " slc";
    }
    if (lds) {
        text += " lds";
    }
    if (control.tfe) {
        text += " tfe";
    }
    return text;
}

std::string Mubuf(const GcnInst& inst, const std::string& name) {
    // An opcode without sources, such as a cache invalidation, is printed as its mnemonic alone.
    if (inst.src_count == 0) {
        return name;
    }
    // A count of 0 is raised to 1 before any doubling, so at least one data register is printed. A
    // compare-and-swap with count 2 covers four registers, "v[4:7]" from v4.
    const auto& c = inst.control.mubuf;
    // A compare-and-swap carries the compared value beside the new one.
    const u32 count = std::max<u32>(c.count, 1) * (NameOf(inst.opcode).find("CMPSWAP") != std::string_view::npos ? 2 : 1);
    return fmt::format("{} {}{}", name, BufferAddress(inst, count, c.offen, c.idxen, c.addr64),
                       BufferFlags(c, c.lds));
}

std::string Mtbuf(const GcnInst& inst, const std::string& name) {
    static constexpr std::array<std::string_view, 16> data_formats{
        "BUF_DATA_FORMAT_INVALID",  "BUF_DATA_FORMAT_8",           "BUF_DATA_FORMAT_16",
        "BUF_DATA_FORMAT_8_8",      "BUF_DATA_FORMAT_32",          "BUF_DATA_FORMAT_16_16",
        "BUF_DATA_FORMAT_10_11_11", "BUF_DATA_FORMAT_11_11_10",    "BUF_DATA_FORMAT_10_10_10_2",
        "BUF_DATA_FORMAT_2_10_10_10", "BUF_DATA_FORMAT_8_8_8_8",   "BUF_DATA_FORMAT_32_32",
        "BUF_DATA_FORMAT_16_16_16_16", "BUF_DATA_FORMAT_32_32_32", "BUF_DATA_FORMAT_32_32_32_32",
        "BUF_DATA_FORMAT_RESERVED_15"};
    static constexpr std::array<std::string_view, 8> number_formats{
        "BUF_NUM_FORMAT_UNORM", "BUF_NUM_FORMAT_SNORM", "BUF_NUM_FORMAT_USCALED", "BUF_NUM_FORMAT_SSCALED",
        "BUF_NUM_FORMAT_UINT",  "BUF_NUM_FORMAT_SINT",  "BUF_NUM_FORMAT_SNORM_OGL", "BUF_NUM_FORMAT_FLOAT"};
    const auto& c = inst.control.mtbuf;
    std::string text = fmt::format("{} {}", name, BufferAddress(inst, c.count, c.offen, c.idxen, c.addr64));
    // The default format (8-bit unorm) is left out, as are the parts that equal their defaults.
    std::vector<std::string_view> format;
    // Each part is tested on its own: data format 4 with number format 7 prints
    // "format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT]", while 1 with 0 prints no format at all.
    if (c.dfmt != 1) {
        format.push_back(data_formats[c.dfmt]);
    }
    if (c.nfmt != 0) {
        format.push_back(number_formats[c.nfmt]);
    }
    if (!format.empty()) {
        text += fmt::format(" format:[{}]", fmt::join(format, ","));
    }
    return text + BufferFlags(c, false);
}

std::string Mimg(const GcnInst& inst, const std::string& name) {
    const auto& c = inst.control.mimg;
    // Decides whether a sampler descriptor is printed. IMAGE_GET_LOD is named next to the class
    // test so that it counts as sampled whatever class it has.
    const bool sampled = inst.inst_class == InstClass::VectorMemImgSmp || inst.opcode == Opcode::IMAGE_GET_LOD;
    // One register per enabled channel (a gather always returns four), one more for the texture-fail
    // result. The encoding does not say how many address registers the image's kind takes: the
    // first is printed.
    const bool gather = NameOf(inst.opcode).starts_with("IMAGE_GATHER4");
    // A mask of 0xB has three bits set, so three channels are transferred. For a gather the mask
    // is not a register count and is ignored here, though it is still printed below.
    const u32 channels = gather ? 4 : static_cast<u32>(std::popcount(c.dmask.Value()));
    // An empty mask still names one register. With a mask of 0xB and tfe set the width is 3 + 1 =
    // 4. The image descriptor is encoded in units of four registers but spans eight: code 1 is
    // "s[4:11]".
    std::string text = fmt::format("{} {}, {}, {}", name, Destination(inst.dst[0], std::max(channels, 1u) + c.tfe),
                                   Source(inst.src[0], 1), Range("s", inst.src[2].code * 4, 8));
    if (sampled) {
        text += ", " + Range("s", inst.src[3].code * 4, 4);
    }
    if (c.dmask != 0) {
        text += fmt::format(" dmask:{:#x}", c.dmask.Value());
    }
    // The array order is the order in which the flags appear in the text.
    const std::pair<bool, std::string_view> flags[] = {{c.unrm, " unorm"}, {c.glc, " glc"}, {c.slc, " slc"},
                                                       {c.r128, " r128"},  {c.tfe, " tfe"}, {c.lwe, " lwe"},
                                                       {c.da, " da"}};
    for (const auto& [set, flag] : flags) {
        if (set) {
            text += flag;
        }
    }
    return text;
}

std::string Exp(const GcnInst& inst) {
    const auto& c = inst.control.exp;
    const u32 target = c.target;
    std::string name;
    if (target <= 7) {
        name = fmt::format("mrt{}", target);
    } else if (target == 8) {
        name = "mrtz";
    } else if (target == 9) {
        name = "null";
    } else if (target >= 12 && target <= 15) {
        name = fmt::format("pos{}", target - 12);
    } else if (target >= 32) {
        name = fmt::format("param{}", target - 32);
    } else {
        // Reached for 10, 11 and 16 to 31, which have no name; the number is kept in the text.
        name = fmt::format("invalid_target_{}", target);
    }
    std::string text = "exp " + name;
    // A compressed export sends two registers of packed halves: the first fills channels 0 and 1,
    // the second channels 2 and 3.
    for (u32 i = 0; i < 4; ++i) {
        const u32 source = c.compr ? i / 2 : i;
        // The enable bits count channels, not registers, even when compressed: with the two lowest
        // bits set, compr on and v4 in src[0], the operands are "v4, v4, off, off".
        text += (i ? ", " : " ") + ((c.en >> i) & 1 ? Source(inst.src[source], 1) : std::string{"off"});
    }
    if (c.done) {
        text += " done";
    }
    if (c.compr) {
        text += " compr";
    }
    if (c.vm) {
        text += " vm";
    }
    return text;
}

// Opcodes whose Sea Islands mnemonic differs from the name they carry here (which is the older
// Southern Islands one).
constexpr std::pair<Opcode, std::string_view> kSeaIslandsNames[] = {
    {Opcode::BUFFER_WBINVL1_SC, "buffer_wbinvl1_vol"},
};

// Looks for a renamed opcode first; those entries are already in lower case. The new name affects
// only the output, as the formatters that test names call NameOf themselves.
std::string Mnemonic(Opcode opcode) {
    for (const auto& [renamed, name] : kSeaIslandsNames) {
        if (renamed == opcode) {
            return std::string{name};
        }
    }
    return Lower(NameOf(opcode));
}

} // namespace

std::string Disassemble(const GcnInst& inst) {
    const std::string name = Mnemonic(inst.opcode);
    // Selects by encoding and not by opcode, because one vector opcode can arrive in a 32-bit or a
    // 64-bit form with its operands in different places.
    switch (inst.encoding) {
    case InstEncoding::SOP2:
    case InstEncoding::SOPC:
        // A scalar compare has no destination operand, so the leading ", " from Sources is cut
        // off. The count of 2 is fixed, so the string is never too short for substr(2).
        return fmt::format("{} {}", name,
                           inst.dst_count ? Destination(inst.dst[0], DestinationWidth(inst)) + Sources(inst, 2)
                                          : Sources(inst, 2).substr(2));
    case InstEncoding::SOP1:
        // These jump to an address in src[0] and have no destination, so the general form below
        // would print a register they do not write.
        if (inst.opcode == Opcode::S_SETPC_B64 || inst.opcode == Opcode::S_RFE_B64) {
            return fmt::format("{} {}", name, Source(inst.src[0], SourceWidth(inst, 0)));
        }
        return fmt::format("{} {}{}", name, Destination(inst.dst[0], DestinationWidth(inst)),
                           Sources(inst, inst.src_count));
    case InstEncoding::SOPK:
        return Sopk(inst, name);
    case InstEncoding::SOPP:
        return Sopp(inst, name);
    case InstEncoding::SMRD:
        return Smrd(inst, name);
    case InstEncoding::VINTRP:
        return Vintrp(inst, name);
    case InstEncoding::VOP1:
    case InstEncoding::VOP2:
    case InstEncoding::VOPC:
        return Vop32(inst, name);
    case InstEncoding::VOP3:
        return Vop3(inst, name);
    case InstEncoding::VOP3P:
        return Vop3p(inst, name);
    case InstEncoding::DS:
        return Ds(inst, name);
    case InstEncoding::MUBUF:
        return Mubuf(inst, name);
    case InstEncoding::MTBUF:
        return Mtbuf(inst, name);
    case InstEncoding::MIMG:
        return Mimg(inst, name);
    case InstEncoding::EXP:
        return Exp(inst);
    default:
        // An encoding without a formatter still yields a readable marker with the mnemonic in
        // angle brackets.
        return fmt::format("<{}>", name);
    }
}

} // namespace Shader::Gcn
