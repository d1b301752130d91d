// Moves a compute program's workgroup memory into a storage buffer, one slice per workgroup,
// when the host cannot declare it as workgroup memory: too large, or accessed with several
// element types on a host without explicit workgroup memory layout.
#include <bit>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/wave_model.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

// The test is a range over the declaration order of the opcodes, so an opcode declared between
// these two counts as an access. Rewrite needs a case for it, or the pass stops there.
bool IsSharedMemoryAccess(Opcode op) {
    return op >= Opcode::LoadSharedU16 && op <= Opcode::SharedAtomicCmpSwap64;
}

/// log2 of the access width in bytes: the raw buffer accesses take their address in elements.
u32 AccessShift(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        return 1;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        return 3;
    default:
        // The 16-bit and 64-bit loads and writes are named above; the rest go by result type,
        // which is how a 64-bit atomic gets 3 and a 32-bit one 2. Byte address 24 is thus element
        // 12 for a U16 access, 6 for U32 and 3 for U64.
        return inst.Type() == IR::Type::U64 ? 3 : 2;
    }
}

/// The buffer access that takes the place of `inst`; atomics hand back their previous value.
void Rewrite(IR::IREmitter& ir, IR::Inst& inst, const IR::Value& handle, const IR::U32& address) {
    const IR::BufferInstInfo none{};
    // A load or an atomic has a result, so its uses move to the new instruction. The writes below
    // have none and are simply invalidated once the buffer store is emitted.
    const auto replace = [&](const IR::Value& value) { inst.ReplaceUsesWithAndRemove(value); };
    switch (inst.GetOpcode()) {
    case Opcode::LoadSharedU16:
        return replace(ir.LoadBufferU16(handle, address, none));
    case Opcode::LoadSharedU32:
        return replace(ir.LoadBufferU32(1, handle, address, none));
    case Opcode::LoadSharedU64:
        return replace(ir.LoadBufferU64(handle, address, none));
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, address, IR::U16{inst.Arg(1)}, none);
        return inst.Invalidate();
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, address, inst.Arg(1), none);
        return inst.Invalidate();
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, address, IR::U64{inst.Arg(1)}, none);
        return inst.Invalidate();
    case Opcode::SharedAtomicIAdd32:
    case Opcode::SharedAtomicIAdd64:
        return replace(ir.BufferAtomicIAdd(handle, address, inst.Arg(1), none));
    case Opcode::SharedAtomicISub32:
    case Opcode::SharedAtomicISub64:
        return replace(ir.BufferAtomicISub(handle, address, inst.Arg(1), none));
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicSMin64:
        // The bool selects signed comparison: true for SMin and SMax, false for UMin and UMax. The
        // two widths can share a call because the caller has already scaled the address to
        // elements of the right size.
        return replace(ir.BufferAtomicIMin(handle, address, inst.Arg(1), true, none));
    case Opcode::SharedAtomicUMin32:
    case Opcode::SharedAtomicUMin64:
        return replace(ir.BufferAtomicIMin(handle, address, inst.Arg(1), false, none));
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicSMax64:
        return replace(ir.BufferAtomicIMax(handle, address, inst.Arg(1), true, none));
    case Opcode::SharedAtomicUMax32:
    case Opcode::SharedAtomicUMax64:
        return replace(ir.BufferAtomicIMax(handle, address, inst.Arg(1), false, none));
    case Opcode::SharedAtomicInc32:
        return replace(ir.BufferAtomicInc(handle, address, none));
    case Opcode::SharedAtomicDec32:
        return replace(ir.BufferAtomicDec(handle, address, none));
    case Opcode::SharedAtomicAnd32:
    case Opcode::SharedAtomicAnd64:
        return replace(ir.BufferAtomicAnd(handle, address, inst.Arg(1), none));
    case Opcode::SharedAtomicOr32:
    case Opcode::SharedAtomicOr64:
        return replace(ir.BufferAtomicOr(handle, address, inst.Arg(1), none));
    case Opcode::SharedAtomicXor32:
    case Opcode::SharedAtomicXor64:
        return replace(ir.BufferAtomicXor(handle, address, inst.Arg(1), none));
    case Opcode::SharedAtomicCmpSwap32:
    case Opcode::SharedAtomicCmpSwap64:
        return replace(ir.BufferAtomicCmpSwap(handle, address, inst.Arg(1), inst.Arg(2), none));
    default:
        // The 64-bit increment and decrement have no buffer form.
        UNREACHABLE();
    }
}

/// Ballots and lane reads of a wave wider than the host's subgroups, and barriers (control flow
/// around them may vote through workgroup memory): LowerWaveOperationsPass may exchange values
/// through scratch after the program's own workgroup memory, which must then fit too.
bool MayExchange(const IR::Program& program, const WaveModel& model) {
    for (const IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::Barrier:
                return true;
            case Opcode::Ballot:
            case Opcode::ReadLane:
            case Opcode::ReadFirstLane:
                if (model.exchanged) {
                    return true;
                }
                break;
            default:
                break;
            }
        }
    }
    return false;
}

} // namespace

// The result is a bit set of element types, with Void as the empty set. Accesses with nonzero
// flags are left out, and SharedMemoryToStoragePass skips them by the same test. The two must
// agree, or an access would be rewritten with a type that the buffer was not told of.
IR::Type CalculateSharedMemoryTypes(IR::Program& program) {
    IR::Type types = IR::Type::Void;
    for (IR::Block* const block : program.blocks) {
        for (const IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (!IsSharedMemoryAccess(op) || inst.Flags<u32>() != 0) {
                continue;
            }
            if (op == Opcode::LoadSharedU16 || op == Opcode::WriteSharedU16) {
                types |= IR::Type::U16;
            } else if (AccessShift(inst) == 3) {
                types |= IR::Type::U64;
            } else {
                types |= IR::Type::U32;
            }
        }
    }
    return types;
}

bool SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    if (runtime_info.hw_stage != HwStage::Compute) {
        return false;
    }
    const u32 shared_memory_size = runtime_info.hw.cs.shared_memory_size;
    const IR::Type used_types = CalculateSharedMemoryTypes(program);
    // Without a counted access there is nothing to move, so the program is left as it is whatever
    // size it declares.
    if (used_types == IR::Type::Void) {
        return false;
    }
    // One bit stands for one element type: U32 alone gives a count of 1, while U16 together with
    // U32 gives 2 and needs explicit layout support to stay in workgroup memory.
    const bool one_type = std::popcount(static_cast<u32>(used_types)) == 1;
    const WaveModel model = WaveModel::Of(runtime_info, profile);
    const u32 scratch = MayExchange(program, model) ? WaveExchangeScratchSize(shared_memory_size, model) : 0;
    // Both conditions must hold for the memory to stay where it is. The sum is taken in 64 bits so
    // that it cannot wrap. With a limit of 32768, a size of 32000 and a scratch of 1024 make
    // 33024, and the memory moves even if one type is used.
    if (u64{shared_memory_size} + scratch <= profile.max_shared_memory_size &&
        (profile.supports_workgroup_explicit_memory_layout || one_type)) {
        return false;
    }
    ASSERT_MSG(program.info != nullptr, "Workgroup memory moves to a buffer of the shader's record");
    const u32 binding =
        AddInternalBuffer(*program.info, BufferType::SharedMemory, used_types, true, "shared memory buffer");
    const IR::Value handle{binding};
    for (IR::Block* const block : program.blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            IR::Inst& inst = *it;
            if (!IsSharedMemoryAccess(inst.GetOpcode()) || inst.Flags<u32>() != 0) {
                continue;
            }
            // New instructions go in front of `it`, so the address is computed before the access
            // that needs it, and the loop does not visit what it has just added.
            IR::IREmitter ir{*block, it};
            const IR::U32 workgroup_index = ir.GetAttributeU32(IR::Attribute::WorkgroupIndex, 0);
            // The workgroups share one buffer, so the program's offset is moved by the workgroup's
            // index times the slice size. With slices of 4096 bytes, offset 16 in workgroup 3 is
            // byte 12304, which is U32 element 3076 or U64 element 1538.
            const IR::U32 byte_address{
                ir.IAdd(ir.IMul(workgroup_index, ir.Imm32(shared_memory_size)), IR::U32{inst.Arg(0)})};
            const IR::U32 address{ir.ShiftRightLogical(byte_address, ir.Imm32(AccessShift(inst)))};
            Rewrite(ir, inst, handle, address);
        }
    }
    return true;
}

} // namespace Shader::Optimization
