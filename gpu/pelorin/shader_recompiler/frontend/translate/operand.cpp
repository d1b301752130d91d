// Operand reads and writes of every width with their input and output modifiers.
#include <bit>

#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::NumberFormat;

// Sign and magnitude masks for modifiers that work on raw bits instead of on numbers.
constexpr u32 SignBit = 0x80000000u;
constexpr u32 MagnitudeMask = 0x7FFFFFFFu;

// The operands the 16-bit and packed reads can split into halves. VCC_HI, M0, EXEC and SCC are not
// among them, and those reads reject them.
bool IsRegister(OperandField field) {
    return field == OperandField::ScalarGPR || field == OperandField::VectorGPR || field == OperandField::VccLo;
}

/// Integer inline constants, sign-extended; the decoder keeps the constant's code in `code`.
std::optional<s64> IntConstant64(const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0;
    case OperandField::SignedConstIntPos:
        // Codes count up from 128: 129 is 1 and 192 is 64.
        return static_cast<s64>(operand.code) - 128;
    case OperandField::SignedConstIntNeg:
        // Codes count down from 192: 193 is -1 and 208 is -16.
        return 192 - static_cast<s64>(operand.code);
    default:
        return std::nullopt;
    }
}

/// The 32-bit pattern of an inline constant or literal; nothing for any other operand.
std::optional<u32> ConstantPattern(const InstOperand& operand) {
    // Truncation keeps the two's complement pattern, so -1 becomes 0xFFFFFFFF. A float read
    // reinterprets these bits and does not convert the number.
    if (const std::optional<s64> integer = IntConstant64(operand)) {
        return static_cast<u32>(*integer);
    }
    switch (operand.field) {
    case OperandField::ConstFloatPos_0_5:
        return 0x3F000000u;
    case OperandField::ConstFloatNeg_0_5:
        return 0xBF000000u;
    case OperandField::ConstFloatPos_1_0:
        return 0x3F800000u;
    case OperandField::ConstFloatNeg_1_0:
        return 0xBF800000u;
    case OperandField::ConstFloatPos_2_0:
        return 0x40000000u;
    case OperandField::ConstFloatNeg_2_0:
        return 0xC0000000u;
    case OperandField::ConstFloatPos_4_0:
        return 0x40800000u;
    case OperandField::ConstFloatNeg_4_0:
        return 0xC0800000u;
    case OperandField::Inv2Pi:
        return 0x3E22F983u;
    // A literal is passed on as its raw 32 bits, whichever type the reader wants.
    case OperandField::LiteralConst:
        return operand.code;
    default:
        return std::nullopt;
    }
}

/// The double of a float inline constant, nothing for other operands.
std::optional<f64> FloatConstant64(OperandField field) {
    // The 64-bit reads need their own table because a float's pattern cannot be widened bit by
    // bit: 1.0 is 0x3F800000 as f32 but 0x3FF0000000000000 as f64.
    switch (field) {
    case OperandField::ConstFloatPos_0_5:
        return 0.5;
    case OperandField::ConstFloatNeg_0_5:
        return -0.5;
    case OperandField::ConstFloatPos_1_0:
        return 1.0;
    case OperandField::ConstFloatNeg_1_0:
        return -1.0;
    case OperandField::ConstFloatPos_2_0:
        return 2.0;
    case OperandField::ConstFloatNeg_2_0:
        return -2.0;
    case OperandField::ConstFloatPos_4_0:
        return 4.0;
    case OperandField::ConstFloatNeg_4_0:
        return -4.0;
    default:
        return std::nullopt;
    }
}

// Marked noreturn so that a caller's branch may end here without producing a value.
[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
}

} // namespace

// Treats the modifiers as edits of the top bit, not as integer arithmetic: neg turns 5 into
// 0x80000005, not -5. Abs comes first, so both together set the bit; in the other order abs would
// clear what neg had just set.
IR::U32 Translator::ApplyIntSignModifiers(const InstOperand& operand, IR::U32 value) {
    if (operand.input_modifier.abs) {
        value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(MagnitudeMask))};
    }
    if (operand.input_modifier.neg) {
        value = IR::U32{ir.BitwiseXor(value, ir.Imm32(SignBit))};
    }
    return value;
}

// Reads a 32-bit operand as raw bits or as a float, then applies the input modifiers in the
// matching way. The lambda covers every operand kind for the integer read and serves the float
// read for the special registers.
template <typename T>
T Translator::GetSrc(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    const auto read_u32 = [&]() -> IR::U32 {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            return ir.GetScalarReg<IR::U32>(static_cast<IR::ScalarReg>(operand.code));
        case OperandField::VectorGPR:
            return ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(operand.code));
        case OperandField::VccLo:
            return ir.GetVccLo();
        case OperandField::VccHi:
            return ir.GetVccHi();
        case OperandField::M0:
            return ir.GetM0();
        // EXEC is held in the IR as a flag of the current invocation, so a ballot first gathers
        // the flags into the mask, from which the wanted word is taken.
        case OperandField::ExecLo:
        case OperandField::ExecHi:
            return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())),
                                               operand.field == OperandField::ExecLo ? 0 : 1)};
        case OperandField::Scc:
            if constexpr (is_float) {
                UNREACHABLE();
            }
            // SCC is a boolean in the IR, and an integer reader needs it as 1 or 0.
            return IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        case OperandField::Sdwa:
            UNREACHABLE_MSG("unhandled SDWA");
        case OperandField::Dpp:
            UNREACHABLE_MSG("unhandled DPP");
        default:
            break;
        }
        const std::optional<u32> pattern = ConstantPattern(operand);
        if (!pattern) {
            UnexpectedOperand(operand);
        }
        return ir.Imm32(*pattern);
    };
    // Constants and general registers are read directly as F32, which avoids a bit cast. What
    // remains, such as VCC or M0, goes through the integer read and is reinterpreted.
    if constexpr (is_float) {
        IR::F32 value;
        const std::optional<u32> pattern = ConstantPattern(operand);
        if (pattern) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else if (operand.field == OperandField::ScalarGPR) {
            value = ir.GetScalarReg<IR::F32>(static_cast<IR::ScalarReg>(operand.code));
        } else if (operand.field == OperandField::VectorGPR) {
            value = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(operand.code));
        } else {
            value = ir.BitCast<IR::F32, IR::U32>(read_u32());
        }
        return IR::F32{ir.FPAbsNeg(value, operand.input_modifier.abs, operand.input_modifier.neg)};
    } else {
        return ApplyIntSignModifiers(operand, read_u32());
    }
}

// Reads one half of a 32-bit register, chosen by op_sel, and widens it to 32 bits. The callers
// thus compute at full width, and SetDst16 narrows the result again.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T value;
    if (IsRegister(operand.field)) {
        // The operand is rebuilt with field and code only, so GetSrc applies no modifiers.
        // Otherwise they would touch bit 31 of the whole word, which belongs to the upper half,
        // and then be applied a second time below.
        const IR::U32 reg = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        const u32 half = operand.op_sel.op_sel ? 1 : 0;
        if constexpr (is_float) {
            value = IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, reg), half)};
        } else {
            const IR::F32 bits{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Uint, reg), half)};
            // Unpacked components are typed F32 even when they carry integers, hence the cast. The
            // extract then extends the 16 bits: 0xFFFF becomes 0xFFFFFFFF when signed and stays
            // 65535 when unsigned.
            value = ir.BitFieldExtract(ir.BitCast<IR::U32, IR::F32>(bits), ir.Imm32(0u), ir.Imm32(16u), is_signed);
        }
    } else if (const std::optional<u32> pattern = ConstantPattern(operand)) {
        // Constants keep their full 32-bit pattern, so a float constant is already at the widened
        // precision. op_sel plays no part here.
        if constexpr (is_float) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            value = ir.Imm32(*pattern);
        }
    } else if (operand.field == OperandField::Sdwa || operand.field == OperandField::Dpp) {
        // Unlike GetSrc, which stops on these operands, this read logs an error and goes on with
        // zero.
        LOG_ERROR(Render_Recompiler, "{}", operand.field == OperandField::Sdwa ? "unhandled SDWA" : "unhandled DPP");
        if constexpr (is_float) {
            value = ir.Imm32(0.0f);
        } else {
            value = ir.Imm32(0u);
        }
    } else {
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        return IR::F32{ir.FPAbsNeg(value, operand.input_modifier.abs, operand.input_modifier.neg)};
    } else {
        return ApplyIntSignModifiers(operand, value);
    }
}

// Reads a 64-bit operand. Registers come as a pair with the low word in the lower-numbered one, so
// the operand's code names the low word.
template <typename T>
T Translator::GetSrc64(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F64>;
    const auto pack = [&](const IR::U32& lo, const IR::U32& hi) -> T {
        const IR::Value pair = ir.CompositeConstruct(lo, hi);
        if constexpr (is_float) {
            return ir.PackDouble2x32(pair);
        } else {
            return ir.PackUint2x32(pair);
        }
    };
    T value;
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        value = pack(ir.GetScalarReg(reg), ir.GetScalarReg(reg + 1));
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        value = pack(ir.GetVectorReg(reg), ir.GetVectorReg(reg + 1));
        break;
    }
    case OperandField::VccLo:
        value = pack(ir.GetVccLo(), ir.GetVccHi());
        break;
    case OperandField::ExecLo:
        if constexpr (is_float) {
            UNREACHABLE();
        } else {
            // The ballot already is the 64-bit mask, so nothing has to be packed.
            value = ir.Ballot(ir.GetExec());
        }
        break;
    case OperandField::LiteralConst:
        // The 32-bit literal fills different halves: for a double it is the upper word, so
        // 0x3FF00000 means 1.0; for an integer it is the lower word with zeros above, so
        // 0xFFFFFFFF means 4294967295 and not -1.
        if constexpr (is_float) {
            value = ir.Imm64(std::bit_cast<f64>(u64{operand.code} << 32));
        } else {
            value = ir.Imm64(u64{operand.code});
        }
        break;
    default:
        // Inline integers, unlike literals, are sign-extended: -1 sets all 64 bits. The double
        // read takes those bits as they are.
        if (const std::optional<s64> integer = IntConstant64(operand)) {
            if constexpr (is_float) {
                value = ir.Imm64(std::bit_cast<f64>(*integer));
            } else {
                value = ir.Imm64(*integer);
            }
        } else if (const std::optional<f64> number = FloatConstant64(operand.field)) {
            if constexpr (is_float) {
                value = ir.Imm64(*number);
            } else {
                // An integer read of a float constant gets the double's bit pattern: 1.0 gives
                // 0x3FF0000000000000.
                value = ir.Imm64(std::bit_cast<u64>(*number));
            }
        } else {
            UnexpectedOperand(operand);
        }
        break;
    }
    if constexpr (is_float) {
        return IR::F64{ir.FPAbsNeg(value, operand.input_modifier.abs, operand.input_modifier.neg)};
    } else {
        // The common case without modifiers returns early and so avoids an unpack and a repack.
        if (!operand.input_modifier.abs && !operand.input_modifier.neg) {
            return value;
        }
        const IR::Value halves = ir.UnpackUint2x32(value);
        const IR::U32 lo{ir.CompositeExtract(halves, 0)};
        // The sign of a 64-bit value is bit 31 of its high word, so the low word goes back
        // unchanged.
        const IR::U32 hi = ApplyIntSignModifiers(operand, IR::U32{ir.CompositeExtract(halves, 1)});
        return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    }
}

// Reads two 16-bit lanes. op_sel chooses the half for the first lane and op_sel_hi the half for
// the second, independently. For a register of 0x00020001, op_sel 0 with op_sel_hi 1 gives (1, 2),
// both 0 gives (1, 1), and 1 with 0 swaps the lanes to (2, 1).
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    T first;
    T second;
    if (IsRegister(operand.field)) {
        const IR::U32 reg = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        // Unpacked once and shared by both lanes; component 0 is the low half.
        const IR::Value lanes = ir.Unpack2x16(is_float ? NumberFormat::Float : NumberFormat::Uint, reg);
        const auto lane = [&](bool hi) -> T {
            const IR::F32 component{ir.CompositeExtract(lanes, hi ? 1 : 0)};
            if constexpr (is_float) {
                return component;
            } else {
                return ir.BitFieldExtract(ir.BitCast<IR::U32, IR::F32>(component), ir.Imm32(0u), ir.Imm32(16u),
                                          is_signed);
            }
        };
        first = lane(operand.op_sel.op_sel);
        second = lane(operand.op_sel.op_sel_hi);
    } else if (const std::optional<u32> pattern = ConstantPattern(operand)) {
        // For a constant, a lane whose select bit is set reads zero and the other reads the full
        // value: 1.0 with op_sel 0 and op_sel_hi 1 gives (1.0, 0.0).
        const auto lane = [&](bool zero) -> T {
            if constexpr (is_float) {
                return ir.Imm32(zero ? 0.0f : std::bit_cast<f32>(*pattern));
            } else {
                return ir.Imm32(zero ? 0u : *pattern);
            }
        };
        first = lane(operand.op_sel.op_sel);
        second = lane(operand.op_sel.op_sel_hi);
    } else {
        UnexpectedOperand(operand);
    }
    const auto negate = [&](const T& value) -> T {
        if constexpr (is_float) {
            return IR::F32{ir.FPNeg(value)};
        } else {
            // Packed integer lanes are negated as numbers, so 5 becomes -5, in contrast to the
            // sign-bit edit of ApplyIntSignModifiers.
            return IR::U32{ir.INeg(value)};
        }
    };
    // neg acts on the first lane and neg_hi on the second, after the halves were chosen; with
    // swapped lanes the modifiers do not move along.
    if (operand.input_modifier.neg) {
        first = negate(first);
    }
    if (operand.input_modifier.neg_hi) {
        second = negate(second);
    }
    return {first, second};
}

// Reads an operand that may be either a full f32 or one half of a register, always delivering f32.
// Here op_sel_hi decides between the two and op_sel names the half: 0 and 0 read the whole
// register, op_sel_hi 1 with op_sel 1 reads the upper half.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 value;
    switch (operand.field) {
    case OperandField::ScalarGPR:
    case OperandField::VectorGPR:
    case OperandField::VccLo: {
        const IR::U32 reg = GetSrc<IR::U32>(InstOperand{.field = operand.field, .code = operand.code});
        if (operand.op_sel.op_sel_hi) {
            value = IR::F32{ir.CompositeExtract(ir.Unpack2x16(NumberFormat::Float, reg), operand.op_sel.op_sel ? 1 : 0)};
        } else {
            value = ir.BitCast<IR::F32, IR::U32>(reg);
        }
        break;
    }
    case OperandField::VccHi:
    case OperandField::M0:
    case OperandField::Scc:
        UNREACHABLE();
    default:
        // A constant is taken as a full f32, whatever the select bits say.
        if (const std::optional<u32> pattern = ConstantPattern(operand)) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            UnexpectedOperand(operand);
        }
        break;
    }
    // neg_hi is the absolute value for these instructions.
    return IR::F32{ir.FPAbsNeg(value, operand.input_modifier.neg_hi, operand.input_modifier.neg)};
}

// Limits a float to 0..1, so 1.5 becomes 1 and -0.25 becomes 0. The shader's dx10_clamp property
// decides which IR operation does it.
IR::F32F64 Translator::ClampToUnit(const IR::F32F64& value) {
    if (runtime_info.props.dx10_clamp) {
        return ir.FPSaturate(value);
    }
    // The bounds must have the width of the value, so f64 gets its own immediates.
    if (value.Type() == IR::Type::F64) {
        return ir.FPClamp(value, ir.Imm64(0.0), ir.Imm64(1.0));
    }
    return ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f));
}

// The multiplier comes before the clamp: 0.75 times 2 is 1.5 and clamps to 1, whereas clamping
// first would let 1.5 through. A multiplier of 0.0 stands for none and emits nothing.
IR::F32F64 Translator::ApplyOutputModifiers(const InstOperand& operand, IR::F32F64 value) {
    const f32 multiplier = operand.output_modifier.multiplier;
    // A NaN multiplier is not 0.0 either.
    if (!(multiplier == 0.0f)) {
        if (value.Type() == IR::Type::F64) {
            value = ir.FPMul(value, ir.Imm64(static_cast<f64>(multiplier)));
        } else {
            value = ir.FPMul(value, ir.Imm32(multiplier));
        }
    }
    if (operand.output_modifier.clamp) {
        value = ClampToUnit(value);
    }
    return value;
}

// Writes a 32-bit result. The value's own type decides about output modifiers: an F32 gets them,
// while a U32 is stored as it is even if the operand carries some.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        result = IR::U32F32{ApplyOutputModifiers(operand, IR::F32F64{value})};
    }
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), result);
    case OperandField::VectorGPR:
        return ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), result);
    case OperandField::VccLo:
        // General registers accept either type, but VCC and M0 take only U32, so a float is
        // reinterpreted first.
        return ir.SetVccLo(AsU32(result));
    case OperandField::VccHi:
        return ir.SetVccHi(AsU32(result));
    case OperandField::M0:
        return ir.SetM0(AsU32(result));
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// Changes only the IR type; the bits stay the same.
IR::U32 Translator::AsU32(const IR::U32F32& value) {
    if (value.Type() == IR::Type::F32) {
        return ir.BitCast<IR::U32, IR::F32>(IR::F32{value});
    }
    return IR::U32{value};
}

// Writes one half of a register and keeps the other. Floats are narrowed to half precision and
// integers are cut to their low 16 bits on insertion.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32 half;
    if (value.Type() == IR::Type::F32) {
        // The modifiers act on the 32-bit value, before the conversion rounds it to 16 bits.
        const IR::F32 modified{ApplyOutputModifiers(operand, IR::F32F64{value})};
        const IR::F16 f16{ir.FPConvert(16, modified)};
        // Widened back without sign, because the insert below works on 32-bit words.
        half = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(f16))};
    } else if (value.Type() == IR::Type::U32) {
        half = IR::U32{value};
        // With clamp an integer saturates: signed 40000 becomes 32767 and unsigned 70000 becomes
        // 65535. Without it the insert wraps, so 70000 is stored as 4464.
        if (operand.output_modifier.clamp) {
            if constexpr (is_signed) {
                half = ir.SClamp(half, ir.Imm32(static_cast<s32>(-32768)), ir.Imm32(static_cast<s32>(32767)));
            } else {
                half = ir.UMin(half, ir.Imm32(0xFFFFu));
            }
        }
    } else {
        UNREACHABLE();
    }
    // op_sel on a destination names the half to write.
    const u32 offset = operand.op_sel.op_sel ? 16 : 0;
    switch (operand.field) {
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        // The old word is read back so that the untouched half survives: 0xAAAABBBB with 0x1234
        // written to the upper half becomes 0x1234BBBB.
        const IR::U32 old = ir.GetVectorReg(reg);
        return ir.SetVectorReg(reg, IR::U32{ir.BitFieldInsert(old, half, ir.Imm32(offset), ir.Imm32(16u))});
    }
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        const IR::U32 old = ir.GetScalarReg(reg);
        return ir.SetScalarReg(reg, IR::U32{ir.BitFieldInsert(old, half, ir.Imm32(offset), ir.Imm32(16u))});
    }
    default:
        UnexpectedOperand(operand);
    }
}

// Writes a 64-bit result as two words, low word in the lower-numbered register. EXEC is the
// exception: it takes the mask whole, so no halves are made for it.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::Value halves;
    if (value.Type() == IR::Type::F64) {
        const IR::F64 modified{ApplyOutputModifiers(operand, IR::F32F64{value})};
        if (operand.field != OperandField::ExecLo) {
            halves = ir.UnpackDouble2x32(modified);
        }
    } else if (operand.field != OperandField::ExecLo) {
        halves = ir.UnpackUint2x32(IR::U64{value});
    }
    // Lambdas, so that the extracts are emitted only for destinations that use them; for EXEC
    // `halves` stays empty and must not be touched.
    const auto lo = [&] { return IR::U32{ir.CompositeExtract(halves, 0)}; };
    const auto hi = [&] { return IR::U32{ir.CompositeExtract(halves, 1)}; };
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        ir.SetScalarReg(reg + 1, hi());
        return ir.SetScalarReg(reg, lo());
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        ir.SetVectorReg(reg + 1, hi());
        return ir.SetVectorReg(reg, lo());
    }
    case OperandField::VccLo: {
        const IR::U32 low = lo();
        const IR::U32 high = hi();
        ir.SetVccLo(low);
        return ir.SetVccHi(high);
    }
    case OperandField::ExecLo:
        // The reverse of the ballot in the reads: the inverse ballot turns the mask back into the
        // flag of the current invocation.
        return ir.SetExec(ir.InverseBallot(IR::U64{value}));
    default:
        UnexpectedOperand(operand);
    }
}

// Packs two lanes into one register, the first in the low half, so (1, 2) is stored as 0x00020001.
// This matches the default lane order of GetSrcPk.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    auto [first, second] = value;
    IR::U32 packed;
    if constexpr (std::is_same_v<T, IR::F32>) {
        // Each lane is clamped while it is still a separate f32; once packed, the two could no
        // longer be limited independently.
        if (operand.output_modifier.clamp) {
            first = IR::F32{ClampToUnit(first)};
            second = IR::F32{ClampToUnit(second)};
        }
        packed = ir.Pack2x16(NumberFormat::Float, ir.CompositeConstruct(first, second));
    } else {
        if (operand.output_modifier.clamp) {
            const auto clamp = [&](const IR::U32& lane) -> IR::U32 {
                if constexpr (is_signed) {
                    // Saturation to the 16-bit range, per lane, so an overflow in one cannot
                    // affect the other.
                    return ir.SClamp(lane, ir.Imm32(static_cast<s32>(-32768)), ir.Imm32(static_cast<s32>(32767)));
                } else {
                    return ir.UMin(lane, ir.Imm32(0xFFFFu));
                }
            };
            first = clamp(first);
            second = clamp(second);
        }
        // The pack takes F32 components even for integers, so the bits are cast over unchanged,
        // mirroring the casts after an unpack.
        packed = ir.Pack2x16(NumberFormat::Uint, ir.CompositeConstruct(ir.BitCast<IR::F32, IR::U32>(first),
                                                                      ir.BitCast<IR::F32, IR::U32>(second)));
    }
    // The clamp has been handled per lane, so the modifiers are removed before SetDst: the packed
    // word is not a number they could apply to.
    InstOperand plain = operand;
    plain.output_modifier = {};
    SetDst(plain, packed);
}

// The template bodies live in this source file, so other translation units can link only to the
// combinations instantiated here. A new type or signedness needs its own line.
template IR::U32 Translator::GetSrc<IR::U32>(const InstOperand&);
template IR::F32 Translator::GetSrc<IR::F32>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);
template IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand&);
template IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);
template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDstPk<IR::U32, false>(const InstOperand&, const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&, const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&, const std::pair<IR::F32, IR::F32>&);

} // namespace Shader::Gcn
