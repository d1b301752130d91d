/*
 * Walks the program once and records, for each buffer, image and data ring instruction, the IR
 * values its descriptors are made of. ResourceDiscoverPass classifies an instruction and hands it
 * to DiscoverBufferSharp or DiscoverImageSharp, which copy the descriptor operands into a
 * SharpReference. Known edits the shader makes to a descriptor dword are then matched, replaced by
 * the value beneath the edit and noted as a post-op. Last, each remaining dword must come from
 * constant memory or user data, and constant buffer reads that supply one are flagged. That check
 * has to follow the matching, because an edited dword is made by arithmetic and would be refused.
 */
#include <string>

#include <fmt/format.h>

#include "shader_recompiler/ir/inst_info.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/resource_pass.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;
using IR::Value;

// Inclusive at both ends and dependent on the order in which opcodes are declared: an opcode
// inserted between `first` and `last` joins the group without a change here.
bool InRange(Opcode op, Opcode first, Opcode last) {
    return static_cast<u32>(op) >= static_cast<u32>(first) && static_cast<u32>(op) <= static_cast<u32>(last);
}

/// The instruction behind `value` when it is an instruction of opcode `op`, else null.
IR::Inst* InstOf(const Value& value, Opcode op) {
    IR::Inst* const inst = value.TryInst();
    return inst != nullptr && inst->GetOpcode() == op ? inst : nullptr;
}

// Only the low 32 bits of the payload are compared, and the immediate's type is not looked at.
bool IsImm(const Value& value, u32 imm) {
    return value.IsImmediate() && static_cast<u32>(value.RawPayload()) == imm;
}

// Does not test that the value is an immediate, so the caller has to know it.
u32 ImmU32(const Value& value) {
    return static_cast<u32>(value.RawPayload());
}

// The reference points into the record just appended, so it is to be used before another record is
// added.
SharpReference& NewReference(ResourceDiscoveryList& records, IR::Inst& inst) {
    ResourceDiscovery& record = records.emplace_back();
    record.user = &inst;
    return record.sharps[0];
}

/// Appends every operand of `producer` to `sharp`.
void AppendOperands(SharpReference& sharp, const IR::Inst& producer) {
    // Continues at `num_dwords`, so a second call appends behind the first: with two producers of
    // four operands, the second one's first operand becomes dword 4. Operands beyond the capacity
    // of `dwords` are dropped.
    for (std::size_t i = 0; i < producer.NumArgs() && sharp.num_dwords < sharp.dwords.size(); ++i) {
        sharp.dwords[sharp.num_dwords++] = producer.Arg(i);
    }
}

} // namespace

// Relies on the loads and the stores through atomics being two contiguous runs of opcodes;
// ReadConstBuffer is named on its own.
bool IsBufferInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    return op == Opcode::ReadConstBuffer || InRange(op, Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32) ||
           InRange(op, Opcode::StoreBufferU8, Opcode::BufferAtomicFCmpSwap32);
}

bool IsImageInstruction(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageQueryDimensions:
    case Opcode::ImageQueryLod:
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return true;
    default:
        return InRange(inst.GetOpcode(), Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32);
    }
}

bool IsDataRingInstruction(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        return true;
    }
    // Shared memory accesses count only with bit 0 of their flags set; the others get no record
    // from the pass.
    return InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64) && (inst.Flags<u32>() & 1) != 0;
}

// Looks at the producer itself and does not search through its operands: it is either one of three
// accepted reads or an assertion fails. Edits and lane reads must therefore be peeled off before
// the call. The messages go from the most specific to the least, and `info` may be null, in which
// case the shader is not named.
IR::Inst* FindSharpSource(IR::Inst* inst, const Info* info) {
    const Opcode op = inst->GetOpcode();
    if (op == Opcode::ReadConst || op == Opcode::ReadConstBuffer || op == Opcode::GetUserData) {
        return inst;
    }
    // A descriptor must be known before the dispatch to be bound. A program with scratch builds
    // its scratch descriptor by adding the wave's scratch offset to the base it loads.
    if (info != nullptr && info->scratch_enabled) {
        const std::string offset = info->scratch_offset_sgpr != Info::None
                                       ? fmt::format(", its wave offset in s{}", info->scratch_offset_sgpr)
                                       : std::string{};
        ASSERT_MSG(false,
                   "Shader {}_{:#018x}: Scratch descriptor computed by the program (a dword made by {}), not read "
                   "from constant memory: the program's scratch-enable bit is set{}, and scratch memory is not "
                   "supported",
                   HwStageShortName(info->hw_stage), info->pgm_hash, op, offset);
    }
    if (info != nullptr) {
        ASSERT_MSG(false, "Shader {}_{:#018x}: Descriptor dword made by {}, not read from constant memory, is not supported",
                   HwStageShortName(info->hw_stage), info->pgm_hash, op);
    }
    ASSERT_MSG(false, "Descriptor dword made by {}, not read from constant memory, is not supported", op);
    return inst;
}

// Run on a reference whose dwords are final. Immediates have no producer and are skipped; for the
// rest FindSharpSource enforces the origin, and a ReadConstBuffer among them is flagged as feeding
// a descriptor.
void MarkReadConstBufferSharpSources(const SharpReference& sharp, const Info* info) {
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        IR::Inst* const producer = sharp.dwords[i].TryInst();
        if (producer == nullptr) {
            continue;
        }
        IR::Inst* const source = FindSharpSource(producer, info);
        if (source->GetOpcode() == Opcode::ReadConstBuffer) {
            // The flags are read, changed and written back whole, so the instruction's other
            // buffer flags survive.
            IR::BufferInstInfo flags = source->Flags<IR::BufferInstInfo>();
            flags.sharp_source.Assign(true);
            source->SetFlags(flags);
        }
    }
}

// Matches dword 1 = x | constant, with the constant as second operand. The stride starts at bit 16
// of that dword, so x | 0x00100000 ORs in a stride of 16 and yields x with the mask 0x00100000. On
// a miss the input comes back unchanged.
StridePatchResult CheckStridePatchPattern(Value vsharp_dw1) {
    if (IR::Inst* const bit_or = InstOf(vsharp_dw1, Opcode::BitwiseOr32); bit_or && bit_or->Arg(1).IsImmediate()) {
        return {bit_or->Arg(0), ImmU32(bit_or->Arg(1)), true};
    }
    return {vsharp_dw1, 0, false};
}

// Both halves must match. The mask 0x0000FFFF keeps the high address bits of dword 1 and zeroes
// the stride; with no stride the record count is in bytes, hence the shift of dword 2. For
// example, 100 records of 16 bytes shifted left by 4 become 1600 bytes.
ClearStrideAndPatchRecordsResult CheckClearStrideAndPatchRecordsPattern(Value vsharp_dw1, Value vsharp_dw2) {
    IR::Inst* const bit_and = InstOf(vsharp_dw1, Opcode::BitwiseAnd32);
    IR::Inst* const shift = InstOf(vsharp_dw2, Opcode::ShiftLeftLogical32);
    if (bit_and && IsImm(bit_and->Arg(1), 0x0000FFFF) && shift && shift->Arg(1).IsImmediate()) {
        return {bit_and->Arg(0), shift->Arg(0), ImmU32(shift->Arg(1)), true};
    }
    return {vsharp_dw1, vsharp_dw2, 0, false};
}

// Matches a descriptor base computed as the program counter plus a constant, which is how a shader
// addresses data placed beside its own code. The addition may have its operands either way round.
InlineCbufResult CheckInlineCbufPattern(Value vsharp_dw0) {
    IR::Inst* const add = InstOf(vsharp_dw0, Opcode::IAdd32);
    if (add == nullptr) {
        return {vsharp_dw0, false};
    }
    const Value a = add->Arg(0);
    const Value b = add->Arg(1);
    // Two immediates or none cannot be a program counter plus a constant.
    if (a.IsImmediate() == b.IsImmediate()) {
        return {vsharp_dw0, false};
    }
    const Value& operand = a.IsImmediate() ? b : a;
    const Value& addend = a.IsImmediate() ? a : b;
    IR::Inst* const pc_lo = InstOf(operand, Opcode::GetPcLo);
    if (pc_lo == nullptr) {
        return {vsharp_dw0, false};
    }
    // The result is an offset from the start of the program, not an address: 0x40 for the program
    // counter and an addend of 0x1C0 give 0x200. The caller pairs it with OffsetByProgramBase.
    return {Value{ImmU32(pc_lo->Arg(0)) + ImmU32(addend)}, true};
}

// Matches dword 3 = 0xD0000000 | (x & 0x0FFFFFFF), which replaces the top four bits, together with
// dword 4 = y | (z & 0xFFFFE000), which replaces the low 13. Operand positions count: the constant
// is first in the OR and second in the AND. A hit returns x and z, the dwords before the edit; y
// is not part of the result.
CubeTo2DArrayResult CheckCubeTo2DArrayPattern(Value tsharp_dw3, Value tsharp_dw4) {
    const CubeTo2DArrayResult miss{tsharp_dw3, tsharp_dw4, false};
    IR::Inst* const or3 = InstOf(tsharp_dw3, Opcode::BitwiseOr32);
    if (or3 == nullptr || !IsImm(or3->Arg(0), 0xD0000000)) {
        return miss;
    }
    IR::Inst* const and3 = InstOf(or3->Arg(1), Opcode::BitwiseAnd32);
    if (and3 == nullptr || !IsImm(and3->Arg(1), 0x0FFFFFFF)) {
        return miss;
    }
    IR::Inst* const or4 = InstOf(tsharp_dw4, Opcode::BitwiseOr32);
    if (or4 == nullptr || or4->Arg(0).IsImmediate()) {
        return miss;
    }
    IR::Inst* const and4 = InstOf(or4->Arg(1), Opcode::BitwiseAnd32);
    if (and4 == nullptr || !IsImm(and4->Arg(1), 0xFFFFE000)) {
        return miss;
    }
    return {and3->Arg(0), and4->Arg(0), true};
}

// Matches select(((dword3 >> 12) & 0xFF) == 0, s & 0xFFFFF1FF, s). The eight tested bits are the
// image's first and last level, so zero means a single level, and the mask clears bits 9 to 11,
// the anisotropy ratio. A hit returns the unedited sampler dword and the image dword the test
// depends on.
AnisoLod0Result CheckDisableAnisoLod0Pattern(Value ssharp_dw0) {
    const AnisoLod0Result miss{ssharp_dw0, Value{}, false};
    IR::Inst* const select = InstOf(ssharp_dw0, Opcode::SelectU32);
    if (select == nullptr) {
        return miss;
    }
    IR::Inst* const equal = InstOf(select->Arg(0), Opcode::IEqual32);
    if (equal == nullptr || !IsImm(equal->Arg(1), 0)) {
        return miss;
    }
    // A phi here would otherwise look like an ordinary miss, so it is reported instead.
    ASSERT_MSG(!equal->Arg(0).IsPhi() && !select->Arg(2).IsPhi(), "Single-LOD sampler pattern through a phi");
    IR::Inst* const extract = InstOf(equal->Arg(0), Opcode::BitFieldUExtract);
    if (extract == nullptr || !IsImm(extract->Arg(1), 12) || !IsImm(extract->Arg(2), 8)) {
        return miss;
    }
    IR::Inst* const clear = InstOf(select->Arg(1), Opcode::BitwiseAnd32);
    if (clear == nullptr || !IsImm(clear->Arg(1), 0xFFFFF1FF)) {
        return miss;
    }
    return {select->Arg(2), extract->Arg(0), true};
}

// The mask clears the low nine bits, three 3-bit clamp modes, leaving zero in each. The constant
// is expected as first operand.
SamplerPatchResult CheckForceClampToWrapPattern(Value ssharp_dw0) {
    IR::Inst* const clear = InstOf(ssharp_dw0, Opcode::BitwiseAnd32);
    if (clear && IsImm(clear->Arg(0), 0xFFFFFE00)) {
        return {clear->Arg(1), true};
    }
    return {ssharp_dw0, false};
}

// Clears the same nine bits, then ORs in 0x12, binary 010 010: mode 2 for x and for y, and 0 for
// z.
SamplerPatchResult CheckForceClampToLastTexelPattern(Value ssharp_dw0) {
    IR::Inst* const set = InstOf(ssharp_dw0, Opcode::BitwiseOr32);
    if (set == nullptr || !IsImm(set->Arg(0), 0x12)) {
        return {ssharp_dw0, false};
    }
    IR::Inst* const clear = InstOf(set->Arg(1), Opcode::BitwiseAnd32);
    if (clear && IsImm(clear->Arg(0), 0xFFFFFE00)) {
        return {clear->Arg(1), true};
    }
    return {ssharp_dw0, false};
}

// 0xFFF8F1FF clears bits 9 to 11 and 16 to 18. Here the constant is the second operand, unlike in
// the two clamp patterns.
SamplerPatchResult CheckClearAnisoRatioAndThresholdPattern(Value ssharp_dw0) {
    IR::Inst* const clear = InstOf(ssharp_dw0, Opcode::BitwiseAnd32);
    if (clear && IsImm(clear->Arg(1), 0xFFF8F1FF)) {
        return {clear->Arg(0), true};
    }
    return {ssharp_dw0, false};
}

void DiscoverBufferSharp(IR::Block&, IR::Inst& inst, ResourceDiscoveryList& records, const Info* info) {
    SharpReference& sharp = NewReference(records, inst);
    const IR::Inst* const handle = inst.Arg(0).Inst();
    AppendOperands(sharp, *handle);
    // FindSharpSource does not accept ReadFirstLane, so the value it reads takes its place.
    for (u32 i = 0; i < sharp.num_dwords; ++i) {
        if (IR::Inst* const lane = InstOf(sharp.dwords[i], Opcode::ReadFirstLane)) {
            sharp.dwords[i] = lane->Arg(0);
        }
    }
    // Tried first because it replaces dword 1 as well, which the other two patterns inspect. Dword
    // 1 becomes zero as the offset has no high part; the program base supplies it.
    if (const InlineCbufResult inline_cbuf = CheckInlineCbufPattern(sharp.dwords[0]); inline_cbuf.found) {
        sharp.dwords[0] = inline_cbuf.vsharp_dw0;
        sharp.dwords[1] = Value{0u};
        sharp.post_op = SharpFetchPostOp::OffsetByProgramBase;
    } else if (handle->NumArgs() > 2) {
        // The edits are matched on the handle's own operands, not on the stripped copies.
        if (const StridePatchResult stride = CheckStridePatchPattern(handle->Arg(1)); stride.found) {
            // A reference holds one post-op, so at most one edit is recorded and the OR wins.
            sharp.post_op = SharpFetchPostOp::BitwiseOrDw1WithImm;
            sharp.post_op_data.dw1_mask = stride.dw1_mask;
            sharp.dwords[1] = stride.vsharp_dw1;
        } else if (const ClearStrideAndPatchRecordsResult clear =
                       CheckClearStrideAndPatchRecordsPattern(handle->Arg(1), handle->Arg(2));
                   clear.found) {
            sharp.post_op = SharpFetchPostOp::ClearStrideAndBitshiftDw2WithImm;
            sharp.post_op_data.dw2_shift = clear.records_shift;
            sharp.dwords[1] = clear.vsharp_dw1;
            sharp.dwords[2] = clear.vsharp_dw2;
        }
    }
    MarkReadConstBufferSharpSources(sharp, info);
}

void DiscoverImageSharp(IR::Block&, IR::Inst& inst, ResourceDiscoveryList& records, const Info* info) {
    IR::Inst* const handle = InstOf(inst.Arg(0), Opcode::ImageHandle);
    ASSERT_MSG(handle != nullptr, "Image instruction {} without an image handle", inst.GetOpcode());
    ResourceDiscovery& record = records.emplace_back();
    record.user = &inst;
    SharpReference& tsharp = record.sharps[0];
    AppendOperands(tsharp, *handle->Arg(0).Inst());
    // An immediate second half adds nothing, leaving the descriptor with the first half's dwords
    // alone.
    if (IR::Inst* const high = handle->Arg(1).TryInst()) {
        AppendOperands(tsharp, *high);
    }
    if (tsharp.num_dwords > 4) {
        if (const CubeTo2DArrayResult cube = CheckCubeTo2DArrayPattern(tsharp.dwords[3], tsharp.dwords[4]);
            cube.found) {
            tsharp.post_op = SharpFetchPostOp::ConvertCubeTo2DArray;
            tsharp.dwords[3] = cube.tsharp_dw3;
            tsharp.dwords[4] = cube.tsharp_dw4;
        }
    }
    MarkReadConstBufferSharpSources(tsharp, info);
    // Only a sample instruction carries a sampler, in operand 1; the rest leave the second
    // reference empty.
    if (inst.GetOpcode() != Opcode::ImageSampleRaw) {
        return;
    }
    SharpReference& ssharp = record.sharps[1];
    AppendOperands(ssharp, *inst.Arg(1).Inst());
    if (const AnisoLod0Result aniso = CheckDisableAnisoLod0Pattern(ssharp.dwords[0]); aniso.found) {
        ssharp.post_op = SharpFetchPostOp::DisableAnisoIfSingleLod;
        // The later post-op needs the image dword as well, since whether anisotropy is dropped
        // depends on the image's levels.
        ssharp.post_op_data.lod_prod = aniso.tsharp_dw3;
        ssharp.dwords[0] = aniso.ssharp_dw0;
    } else {
        // First match wins, in this order.
        constexpr std::array<std::pair<SamplerPatchResult (*)(Value), SharpFetchPostOp>, 3> checks{{
            {CheckForceClampToWrapPattern, SharpFetchPostOp::ForceRepeatXyzClamp},
            {CheckForceClampToLastTexelPattern, SharpFetchPostOp::ForceLastTexelXyClamp},
            {CheckClearAnisoRatioAndThresholdPattern, SharpFetchPostOp::ClearAnisoRatioAndThreshold},
        }};
        for (const auto& [check, post_op] : checks) {
            if (const SamplerPatchResult result = check(ssharp.dwords[0]); result.found) {
                ssharp.post_op = post_op;
                ssharp.dwords[0] = result.ssharp_dw0;
                break;
            }
        }
    }
    MarkReadConstBufferSharpSources(ssharp, info);
}

// Records come out in block and instruction order and point at the live instructions, so these
// must not be destroyed while the list is in use.
ResourceDiscoveryList ResourceDiscoverPass(IR::Program& program, const Profile&) {
    ResourceDiscoveryList records;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : block->Instructions()) {
            if (IsBufferInstruction(inst)) {
                DiscoverBufferSharp(*block, inst, records, program.info);
            } else if (IsImageInstruction(inst)) {
                DiscoverImageSharp(*block, inst, records, program.info);
            } else if (IsDataRingInstruction(inst)) {
                // No descriptor is recorded: PatchGlobalDataShareAccess makes the binding itself.
                records.emplace_back().user = &inst;
            }
        }
    }
    return records;
}

} // namespace Shader::Optimization
