// GCN operations without a direct host counterpart: the masked lane count, the float class test
// and bit-field reads of the packed ancillary fragment input.
#include <vector>

#include "shader_recompiler/ir/float_class.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

/// Set bits of `mask` in the lanes below the current one, within the half of the wave the
/// selector names, plus the addend.
void LowerMaskedBitCount(IR::Block& block, IR::Inst& inst) {
    const IR::Value half = inst.Arg(2);
    ASSERT_MSG(half.IsImmediate(), "Masked bit count with a half selector known only at run time");
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    const IR::U32 below = ir.GetAttributeU32(IR::Attribute::SubgroupLtMask, half.U1() ? 1u : 0u);
    const IR::U32 count = ir.BitCount(ir.BitwiseAnd(IR::U32{inst.Arg(0)}, below));
    inst.ReplaceUsesWith(ir.IAdd(count, IR::U32{inst.Arg(1)}));
}

/// The exact class test, for immediate masks and for masks known only at run time.
void LowerClassTest(IR::Block& block, IR::Inst& inst) {
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    inst.ReplaceUsesWith(IR::FloatClassTest(ir, IR::F32{inst.Arg(0)}, IR::U32{inst.Arg(1)}));
}

/// The ancillary input packs the sample index in bits 8 to 11 and the render-target index in
/// bits 16 to 26; extracts of those fields read the host's own inputs, anything else reads 0.
void LowerAncillary(IR::Block& block, IR::Inst& inst) {
    std::vector<IR::Inst*> extracts;
    for (const IR::Use& use : inst.Uses()) {
        IR::Inst* const user = use.user;
        if (user->GetOpcode() == Opcode::BitFieldUExtract && use.operand == 0 && user->Arg(1).IsImmediate() &&
            user->Arg(2).IsImmediate()) {
            extracts.push_back(user);
        }
    }
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    for (IR::Inst* const extract : extracts) {
        const u32 offset = extract->Arg(1).U32();
        const u32 count = extract->Arg(2).U32();
        const auto field = [&](IR::Attribute attribute, u32 first, u32 bits) -> IR::U32 {
            const IR::U32 source = ir.GetAttributeU32(attribute, 0);
            if (offset == first && count == bits) {
                return source;
            }
            return ir.BitFieldExtract(source, ir.Imm32(offset - first), ir.Imm32(count));
        };
        const u64 end = u64{offset} + count;
        if (offset >= 8 && end <= 12) {
            extract->ReplaceUsesWith(field(IR::Attribute::SampleIndex, 8, 4));
        } else if (offset >= 16 && end <= 27) {
            extract->ReplaceUsesWith(field(IR::Attribute::RenderTargetIndex, 16, 11));
        } else {
            UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}", offset, count);
        }
    }
    inst.ReplaceUsesWith(IR::Value{0u});
}

} // namespace

bool LowerHardwareIntrinsics(IR::Program& program) {
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(*block, inst);
                changed = true;
                break;
            case Opcode::FPCmpClass32:
                LowerClassTest(*block, inst);
                changed = true;
                break;
            case Opcode::GetAttributeU32:
                if (inst.Arg(0).Attribute() == IR::Attribute::PackedAncillary) {
                    LowerAncillary(*block, inst);
                    changed = true;
                }
                break;
            default:
                break;
            }
        }
    }
    return changed;
}

} // namespace Shader::Optimization
