// Compute programs that run single IR opcodes over rows of input words: invocation i of case k
// reads the words of row i from slot k * 64 + i of buffer 0 (12 dwords: 8 of arguments, 4 of
// result), builds the opcode's arguments of their IR types from them, applies the opcode and
// writes the result's words back into the slot. Arguments and results cross the buffer as u32
// words through the back end's own bit casts and conversions.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "emit_fixture.h"
#include "program_builder.h"

namespace Shader::Backend::SPIRV::Test {

constexpr u32 RowsPerCase = 64;
constexpr u32 SlotWords = 12;
constexpr u32 ResultWord = 8;

/// One opcode applied to every row; `immediates` replace the arguments from `first_immediate` on.
struct OpUse {
    IR::Opcode op;
    std::vector<IR::Value> immediates{};
    size_t first_immediate = 0;
};

class OpProgram {
public:
    explicit OpProgram(IR::Block* block) : ir{*block}, block{block} {}

    IR::Value Append(IR::Opcode op, std::initializer_list<IR::Value> args) {
        return IR::Value{block->AppendNewInst(op, args)};
    }

    IR::U32 LoadWord(const IR::U32& slot, u32 word) {
        return IR::U32{ir.LoadBufferU32(1, ir.Imm32(0u), IR::U32{ir.IAdd(slot, ir.Imm32(word))}, {})};
    }
    void StoreWord(const IR::U32& slot, u32 word, const IR::Value& value) {
        ir.StoreBufferU32(1, ir.Imm32(0u), IR::U32{ir.IAdd(slot, ir.Imm32(word))}, value, {});
    }

    /// A value of `type` from the words at `word` on; advances `word` past them.
    IR::Value FromWords(IR::Type type, const IR::U32& slot, u32& word) {
        using enum IR::Type;
        using Op = IR::Opcode;
        const auto next = [&] { return LoadWord(slot, word++); };
        switch (type) {
        case U32:
            return next();
        case F32:
            return Append(Op::BitCastF32U32, {next()});
        case U1:
            return Append(Op::INotEqual32, {next(), IR::Value{0u}});
        case U8:
            return Append(Op::ConvertU8U32, {next()});
        case U16:
            return Append(Op::ConvertU16U32, {next()});
        case F16:
            return Append(Op::BitCastF16U16, {Append(Op::ConvertU16U32, {next()})});
        case U64:
        case F64: {
            const IR::Value lo = next();
            const IR::Value hi = next();
            const IR::Value pair = Append(Op::CompositeConstructU32x2, {lo, hi});
            return Append(type == U64 ? Op::PackUint2x32 : Op::PackDouble2x32, {pair});
        }
        case U32x2:
            return Append(Op::CompositeConstructU32x2, {next(), next()});
        case U32x3:
            return Append(Op::CompositeConstructU32x3, {next(), next(), next()});
        case U32x4:
            return Append(Op::CompositeConstructU32x4, {next(), next(), next(), next()});
        case F32x2:
        case F32x3:
        case F32x4: {
            const auto f = [&] { return Append(Op::BitCastF32U32, {next()}); };
            if (type == F32x2) {
                return Append(Op::CompositeConstructF32x2, {f(), f()});
            }
            if (type == F32x3) {
                return Append(Op::CompositeConstructF32x3, {f(), f(), f()});
            }
            return Append(Op::CompositeConstructF32x4, {f(), f(), f(), f()});
        }
        default:
            ADD_FAILURE() << "no word form for argument type " << static_cast<u32>(type);
            return IR::Value{0u};
        }
    }

    /// Writes the words of `value` of `type` from word ResultWord of the slot.
    void ToWords(IR::Type type, const IR::U32& slot, const IR::Value& value) {
        using enum IR::Type;
        using Op = IR::Opcode;
        u32 word = ResultWord;
        const auto put = [&](const IR::Value& v) { StoreWord(slot, word++, v); };
        switch (type) {
        case U32:
            return put(value);
        case F32:
            return put(Append(Op::BitCastU32F32, {value}));
        case U1:
            return put(Append(Op::SelectU32, {value, IR::Value{1u}, IR::Value{0u}}));
        case U8:
            return put(Append(Op::ConvertU32U8, {value}));
        case U16:
            return put(Append(Op::ConvertU32U16, {value}));
        case F16:
            return put(Append(Op::ConvertU32U16, {Append(Op::BitCastU16F16, {value})}));
        case U64:
        case F64: {
            const IR::Value pair = Append(type == U64 ? Op::UnpackUint2x32 : Op::UnpackDouble2x32, {value});
            put(Append(Op::CompositeExtractU32x2, {pair, IR::Value{0u}}));
            return put(Append(Op::CompositeExtractU32x2, {pair, IR::Value{1u}}));
        }
        case U32x2:
        case U32x3:
        case U32x4: {
            const u32 n = type == U32x2 ? 2 : type == U32x3 ? 3 : 4;
            const Op extract = n == 2 ? Op::CompositeExtractU32x2
                               : n == 3 ? Op::CompositeExtractU32x3
                                        : Op::CompositeExtractU32x4;
            for (u32 i = 0; i < n; ++i) {
                put(Append(extract, {value, IR::Value{i}}));
            }
            return;
        }
        case F32x2:
        case F32x3:
        case F32x4: {
            const u32 n = type == F32x2 ? 2 : type == F32x3 ? 3 : 4;
            const Op extract = n == 2 ? Op::CompositeExtractF32x2
                               : n == 3 ? Op::CompositeExtractF32x3
                                        : Op::CompositeExtractF32x4;
            for (u32 i = 0; i < n; ++i) {
                put(Append(Op::BitCastU32F32, {Append(extract, {value, IR::Value{i}})}));
            }
            return;
        }
        default:
            ADD_FAILURE() << "no word form for result type " << static_cast<u32>(type);
        }
    }

    IR::Value AppendArgs(IR::Opcode op, const std::vector<IR::Value>& a) {
        switch (a.size()) {
        case 1:
            return Append(op, {a[0]});
        case 2:
            return Append(op, {a[0], a[1]});
        case 3:
            return Append(op, {a[0], a[1], a[2]});
        case 4:
            return Append(op, {a[0], a[1], a[2], a[3]});
        case 5:
            return Append(op, {a[0], a[1], a[2], a[3], a[4]});
        default:
            return Append(op, {a[0], a[1], a[2], a[3], a[4], a[5]});
        }
    }

    /// Case `index`: `use` applied to the arguments read from the invocation's slot.
    void Apply(u32 index, const IR::U32& invocation, const OpUse& use) {
        const IR::U32 slot = IR::U32{ir.IMul(IR::U32{ir.IAdd(invocation, ir.Imm32(index * RowsPerCase))},
                                             ir.Imm32(SlotWords))};
        std::vector<IR::Value> args;
        u32 word = 0;
        for (size_t a = 0; a < IR::NumArgsOf(use.op); ++a) {
            if (a >= use.first_immediate && a - use.first_immediate < use.immediates.size()) {
                args.push_back(use.immediates[a - use.first_immediate]);
            } else {
                args.push_back(FromWords(IR::ArgTypeOf(use.op, a), slot, word));
            }
        }
        ToWords(IR::TypeOf(use.op), slot, AppendArgs(use.op, args));
    }

    IR::IREmitter ir;
    IR::Block* block;
};

/// A compute stage of 64 invocations with buffer 0 read and written by u32, 64-bit floats and
/// halves declared.
inline StageFixture OpStage(const Profile& profile) {
    StageFixture s{HwStage::Compute, SwStage::Compute};
    s.profile = profile;
    s.runtime.hw.cs.workgroup_size = {64, 1, 1};
    s.info.loads.Set(IR::Attribute::LocalInvocationId, 0);
    s.info.uses_fp64 = true;
    s.info.uses_fp16 = true;
    s.info.uses_pack_10_11_11 = true;
    s.info.uses_unpack_10_11_11 = true;
    s.AddBuffer(BufferType::Guest, IR::Type::U32, true);
    return s;
}

/// The module applying every use as its own case, one workgroup of 64 invocations.
inline Words EmitOps(StageFixture& s, std::span<const OpUse> uses) {
    ProgramBuilder p{s.info};
    IR::Block* block = p.NewBlock();
    OpProgram prog{block};
    prog.ir.Prologue();
    const IR::U32 invocation = prog.ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    for (u32 k = 0; k < uses.size(); ++k) {
        prog.Apply(k, invocation, uses[k]);
    }
    p.Block(block);
    p.Return();
    return EmitSPIRV(s.profile, s.runtime, p.program, s.bindings);
}

} // namespace Shader::Backend::SPIRV::Test
