// Narrows 16- and 64-bit workgroup memory accesses to 32-bit ones, so that hosts without explicit
// workgroup memory layout can declare the memory as one array of one element type.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// Called before the opcode is known. Other instructions with nonzero flags are skipped as well,
// which does no harm, as the switch would leave them alone anyway.
bool IsGds(const IR::Inst& inst) {
    return inst.Flags<u32>() != 0;
}

/// The 16-bit store as two atomics on its dword: the half is cleared with an AND, then the value
/// is ORed in. Two invocations writing the two halves of one dword at once both keep their half,
/// which a load, insert and store of the dword would not guarantee.
void LowerWriteU16(IR::IREmitter& ir, IR::Inst& inst) {
    const IR::U32 offset{inst.Arg(0)};
    // Widening fills the upper 16 bits with zeros, so the OR cannot touch the other half of the
    // dword.
    const IR::U32 value32{ir.UConvert(32, IR::U16{inst.Arg(1)})};
    // Bit 1 of the byte offset selects the half. Offset 6 gives (6 & 2) * 8 = 16 and dword offset
    // 4, so keep is 0x0000FFFF and the value lands in bits 16 to 31.
    const IR::U32 bit_offset{ir.IMul(ir.BitwiseAnd(offset, ir.Imm32(2u)), ir.Imm32(8u))};
    const IR::U32 dword_offset{ir.BitwiseAnd(offset, ir.Imm32(0xFFFFFFFCu))};
    // The AND with this mask must come before the OR; in the other order it would erase the value
    // just written.
    const IR::U32 keep{ir.BitwiseNot(IR::U32{ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), bit_offset)})};
    (void)ir.SharedAtomicAnd(dword_offset, keep);
    (void)ir.SharedAtomicOr(dword_offset, IR::U32{ir.ShiftLeftLogical(value32, bit_offset)});
    inst.Invalidate();
}

} // namespace

// Returns U64 at the first 64-bit shared atomic and Void when the program has none.
// SharedMemorySimplifyPass uses the answer to decide whether 64-bit accesses are split.
IR::Type CalculateSpecialSharedAtomicTypes(IR::Program& program) {
    for (IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::SharedAtomicIAdd64:
            case Opcode::SharedAtomicISub64:
            case Opcode::SharedAtomicSMin64:
            case Opcode::SharedAtomicUMin64:
            case Opcode::SharedAtomicSMax64:
            case Opcode::SharedAtomicUMax64:
            case Opcode::SharedAtomicInc64:
            case Opcode::SharedAtomicDec64:
            case Opcode::SharedAtomicAnd64:
            case Opcode::SharedAtomicOr64:
            case Opcode::SharedAtomicXor64:
            case Opcode::SharedAtomicCmpSwap64:
                return IR::Type::U64;
            default:
                break;
            }
        }
    }
    return IR::Type::Void;
}

bool SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    // Does nothing without an Info, outside compute, or on a host with explicit layout, which can
    // declare the memory with several element types.
    if (program.info == nullptr || program.info->hw_stage != HwStage::Compute ||
        profile.supports_workgroup_explicit_memory_layout) {
        return false;
    }
    // Determined for the whole program before the first rewrite. A 64-bit atomic is not split
    // here, so plain 64-bit loads and stores stay 64-bit beside it; 16-bit accesses are still
    // narrowed.
    const bool keep_u64 = CalculateSpecialSharedAtomicTypes(program) == IR::Type::U64;
    bool changed = false;
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (IsGds(inst)) {
                continue;
            }
            IR::IREmitter ir{*block, it};
            switch (inst.GetOpcode()) {
            case Opcode::LoadSharedU16: {
                const IR::U32 offset{inst.Arg(0)};
                const IR::U32 dword_offset{ir.BitwiseAnd(offset, ir.Imm32(0xFFFFFFFCu))};
                const IR::U32 dword_value{ir.LoadShared(32, false, dword_offset)};
                // Loads the containing dword and cuts out the half. For offset 10 the dword is at
                // 8 and the bit offset is (10 & 2) * 8 = 16, so bits 16 to 31 are extracted.
                const IR::U32 bit_offset{ir.IMul(ir.BitwiseAnd(offset, ir.Imm32(2u)), ir.Imm32(8u))};
                const IR::U32 value{ir.BitFieldExtract(dword_value, bit_offset, ir.Imm32(16u))};
                inst.ReplaceUsesWithAndRemove(ir.UConvert(16, value));
                break;
            }
            case Opcode::WriteSharedU16:
                LowerWriteU16(ir, inst);
                break;
            case Opcode::LoadSharedU64: {
                if (keep_u64) {
                    continue;
                }
                // The low dword lies at the offset and the high one 4 bytes above it. The 64-bit
                // store below uses the same order, so a value split there is put together
                // correctly here.
                const IR::U32 offset{inst.Arg(0)};
                const IR::U32 low{ir.LoadShared(32, false, offset)};
                const IR::U32 high_offset{ir.IAdd(offset, ir.Imm32(4u))};
                const IR::U32 high{ir.LoadShared(32, false, high_offset)};
                inst.ReplaceUsesWithAndRemove(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
                break;
            }
            case Opcode::WriteSharedU64: {
                if (keep_u64) {
                    continue;
                }
                const IR::U32 offset{inst.Arg(0)};
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                const IR::U32 low{ir.CompositeExtract(halves, 0)};
                const IR::U32 high{ir.CompositeExtract(halves, 1)};
                ir.WriteShared(32, low, offset);
                // The value becomes two independent stores, so the pair is not written as one
                // unit.
                ir.WriteShared(32, high, IR::U32{ir.IAdd(offset, ir.Imm32(4u))});
                inst.Invalidate();
                break;
            }
            default:
                // Continues the instruction loop and so skips the assignment below, as do the
                // 64-bit cases under keep_u64. changed is thus set just for instructions that were
                // rewritten.
                continue;
            }
            changed = true;
        }
    }
    return changed;
}

} // namespace Shader::Optimization
