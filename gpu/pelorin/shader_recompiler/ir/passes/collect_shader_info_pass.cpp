// The last walk over a finished program: which attributes, features and auxiliary buffers it
// needs, recorded in its Info for the emission and the renderer.
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/emulator_settings.h"

namespace Shader::Optimization {

// Gathers what a shader program needs by visiting each instruction once and setting flags, type
// masks and attribute masks in the shared Info. Most opcodes only raise a flag, but reads of
// constants and user data also bind the flat buffer the first time one is met. The pass runs the
// walk first and then settles direct memory access, because a dynamic constant read can only
// request it. Bindings made here go through this function, which appends to the same buffer list
// and treats a full list as fatal.
u32 AddInternalBuffer(Info& info, BufferType type, IR::Type used_types, bool is_written, const char* list_name) {
    BufferResource buffer{};
    buffer.sharp_fetch.summary = SharpSummary::MultiLoad;
    buffer.used_types = used_types;
    buffer.buffer_type = type;
    buffer.is_written = is_written;
    buffer.post_op = SharpFetchPostOp::None;
    // The list has a fixed capacity, so the result must be checked: continuing after a failed add
    // would return the index of some other binding.
    if (!info.buffers.TryAdd(buffer)) {
        UNREACHABLE_MSG("Shader {:#x}: its buffer list is full ({} bindings), no room for the {}", info.pgm_hash,
                        BufferResourceList::capacity, list_name);
    }
    // The index is taken from the size after the add, so the first binding in an empty list gets
    // 0.
    return info.buffers.size() - 1;
}

namespace {

using IR::Opcode;

// The casts to u32 and back let the kinds accumulate as bits, so a later read never clears the
// kind noted by an earlier one.
void AddReadConstType(Info& info, Info::ReadConstType type) {
    info.readconst_types =
        static_cast<Info::ReadConstType>(static_cast<u32>(info.readconst_types) | static_cast<u32>(type));
}

/// Every instruction with a double operand or result: the double operations and the moves of
/// doubles in and out of register pairs.
bool UsesDoubles(Opcode op) {
    if (IR::TypeOf(op) == IR::Type::F64) {
        return true;
    }
    // The result type alone is not enough: a comparison or an unpack takes doubles but returns
    // something else.
    for (std::size_t i = 0; i < IR::NumArgsOf(op); ++i) {
        if (IR::ArgTypeOf(op, i) == IR::Type::F64) {
            return true;
        }
    }
    return false;
}

// Relies on enum order: the shared atomics must stay contiguous in opcodes.inc, with these two at
// the ends. An opcode inserted between them is treated as a shared atomic too.
bool IsSharedAtomic(Opcode op) {
    return op >= Opcode::SharedAtomicIAdd32 && op <= Opcode::SharedAtomicCmpSwap64;
}

// Relies on the order of the Patch enum, where tessellation levels come before Component0 and
// generic components follow it.
void VisitPatch(Info& info, const IR::Inst& inst) {
    const u32 patch = static_cast<u32>(inst.Arg(0).Patch());
    const u32 first_component = static_cast<u32>(IR::Patch::Component0);
    if (patch >= first_component) {
        // Four consecutive components share one bit. Component 9 gives 9 / 4 = 2 and sets bit 2,
        // the value 4.
        info.uses_patches |= 1u << ((patch - first_component) / 4);
    } else if (inst.GetOpcode() == Opcode::SetPatch) {
        // Levels up to TessellationLodBottom are outer ones and the rest below Component0 are
        // inner. Only writes are recorded; a GetPatch of a level changes nothing.
        if (patch <= static_cast<u32>(IR::Patch::TessellationLodBottom)) {
            info.stores_tess_level_outer = true;
        } else {
            info.stores_tess_level_inner = true;
        }
    }
}

} // namespace

// Called for each matching instruction, so the flag is what keeps the shader at one flat buffer
// binding however many reads it has.
void AddFlatbuf(Info& info) {
    if (info.has_flatbuf) {
        return;
    }
    AddInternalBuffer(info, BufferType::Flatbuf, IR::Type::U32, false, "flat user-data buffer");
    info.has_flatbuf = true;
}

// Only adds to info, so the order in which instructions are visited does not affect the flags.
// Shared atomics and double operations leave before the switch.
void Visit(Info& info, const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (IsSharedAtomic(op)) {
        if (inst.Type() == IR::Type::U64) {
            info.uses_shared_int64_atomics = true;
            info.shared_types |= IR::Type::U64;
        } else {
            info.shared_types |= IR::Type::U32;
        }
        return;
    }
    // An opcode with a double operand or result never reaches the switch, so a case added there
    // for one has no effect.
    if (UsesDoubles(op)) {
        info.uses_fp64 = true;
        return;
    }
    switch (op) {
    case Opcode::Discard:
    case Opcode::DiscardCond:
        info.has_discard = true;
        break;
    case Opcode::ReadConst:
        AddFlatbuf(info);
        // No flat-buffer slot: the read stays dynamic and goes to guest memory directly.
        if (inst.Flags<u32>() == 0) {
            AddReadConstType(info, Info::ReadConstType::Immediate);
            AddReadConstType(info, Info::ReadConstType::Dynamic);
            // This is a request only; CollectShaderInfoPass withdraws it after the walk when
            // direct memory access is disabled.
            info.uses_dma = true;
        }
        break;
    case Opcode::GetUserData:
        AddFlatbuf(info);
        break;
    case Opcode::LoadSharedU16:
    case Opcode::WriteSharedU16:
        info.shared_types |= IR::Type::U16;
        break;
    case Opcode::LoadSharedU32:
    case Opcode::WriteSharedU32:
        info.shared_types |= IR::Type::U32;
        break;
    case Opcode::LoadSharedU64:
    case Opcode::WriteSharedU64:
        info.shared_types |= IR::Type::U64;
        break;
    case Opcode::GetAttribute:
    case Opcode::GetAttributeU1:
    case Opcode::GetAttributeU32:
        // The component index is operand 1 for a load but operand 2 for a store, where operand 1
        // holds the stored value.
        info.loads.Set(inst.Arg(0).Attribute(), inst.Arg(1).U32());
        break;
    case Opcode::SetAttribute:
        info.stores.Set(inst.Arg(0).Attribute(), inst.Arg(2).U32());
        break;
    case Opcode::GetPatch:
    case Opcode::SetPatch:
        VisitPatch(info, inst);
        break;
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        info.uses_buffer_int64_atomics = true;
        break;
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        info.uses_buffer_atomic_float_min_max = true;
        break;
    case Opcode::BitCastU16F16:
    case Opcode::BitCastF16U16:
    case Opcode::ConvertF16F32:
    case Opcode::ConvertF32F16:
        info.uses_fp16 = true;
        break;
    case Opcode::PackUfloat10_11_11:
        info.uses_pack_10_11_11 = true;
        break;
    case Opcode::UnpackUfloat10_11_11:
        info.uses_unpack_10_11_11 = true;
        break;
    case Opcode::BitwiseXor32:
        info.has_bitwise_xor = true;
        break;
    case Opcode::ImageGather:
    case Opcode::ImageGatherDref:
        info.has_image_gather = true;
        break;
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
        info.has_image_query = true;
        break;
    case Opcode::ImageWrite:
        info.has_storage_images = true;
        break;
    case Opcode::ImageAtomicFMax32:
    case Opcode::ImageAtomicFMin32:
        info.uses_image_atomic_float_min_max = true;
        break;
    case Opcode::QuadBroadcast:
        info.uses_group_quad = true;
        break;
    case Opcode::Shuffle:
    case Opcode::ShuffleXor:
        info.uses_group_shuffle = true;
        break;
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
        info.uses_group_ballot = true;
        break;
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::InverseBallot:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        // Append and consume share this case with the ballots and therefore request both ballot
        // support and the lane index.
        info.uses_group_ballot = true;
        info.uses_lane_id = true;
        break;
    case Opcode::LaneId:
        info.uses_lane_id = true;
        break;
    case Opcode::Memtime:
        info.uses_shader_clock = true;
        break;
    default:
        break;
    }
}

void CollectShaderInfoPass(IR::Program& program, const Profile&) {
    Info& info = *program.info;
    for (const IR::Block* const block : program.post_order_blocks) {
        for (const IR::Inst& inst : *block) {
            Visit(info, inst);
        }
    }
    // Must follow the walk, since Visit sets these fields without looking at the setting. The flat
    // buffer binding stays, as ordinary constant reads still use it.
    if (!EmulatorSettingsImpl::IsDirectMemoryAccessEnabled()) {
        info.uses_dma = false;
        info.readconst_types = Info::ReadConstType::None;
        return;
    }
    // Added after the loop so that many dynamic reads still produce one page table and one fault
    // buffer. Unlike the flat buffer, no flag guards these two.
    if (info.uses_dma) {
        AddInternalBuffer(info, BufferType::BdaPagetable, IR::Type::U64, true, "page table");
        AddInternalBuffer(info, BufferType::FaultBuffer, IR::Type::U32, true, "fault buffer");
        LOG_ERROR(Render, "Enabling DMA for shader {:#x}", info.pgm_hash);
    }
}

} // namespace Shader::Optimization
