// GCN runs compute workgroups in waves of 64 lanes; the IR keeps that width for ballots split into
// halves, constant-lane reads and masked bit counts. A host subgroup narrower than 64 sees only
// part of a wave, so those operations exchange the host subgroups' parts through a scratch area
// of workgroup memory after the program's own, between workgroup barriers. Barriers are only
// safe where every invocation of the workgroup arrives, so the exchanges happen only in blocks of
// uniform control flow; elsewhere the host subgroup's answer stays, with a warning.
//
// Scratch layout: one region per wave of (64 / subgroup size) dwords, one per host subgroup in
// invocation order. Host subgroup k of a workgroup holds invocations k * subgroup size onward, the
// host's linear assignment for the one-dimensional workgroups GCN compute uses. Constant-lane
// reads pass through the dword of the subgroup that holds the lane. A 32-lane host writes each
// half's ballot into its own dword, so the wave's two dwords are its 64-bit mask; a narrower one
// clears the wave's first two dwords and ORs each subgroup's bits in at its place.
#include <algorithm>
#include <bit>
#include <unordered_set>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

constexpr u32 WaveSize = 64;

bool IsBallotOfWave(const IR::Inst& inst) {
    for (const IR::Use& use : inst.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

/// The ballot a masked bit count counts directly (through one half of its mask), or null.
const IR::Inst* CountedBallot(const IR::Inst& count) {
    const IR::Inst* const extract = count.Arg(0).TryInst();
    if (extract == nullptr || extract->GetOpcode() != Opcode::CompositeExtractU32x2) {
        return nullptr;
    }
    const IR::Inst* const unpack = extract->Arg(0).TryInst();
    if (unpack == nullptr || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return nullptr;
    }
    const IR::Inst* const ballot = unpack->Arg(0).TryInst();
    return ballot != nullptr && ballot->GetOpcode() == Opcode::Ballot ? ballot : nullptr;
}

struct Layout {
    u32 subgroup_size;
    u32 scratch_base;
    u32 wave_bytes;
    bool load_u64; // one 64-bit load of a wave's mask, where the host can alias the views
};

class Lowering {
public:
    Lowering(IR::Block& block, IR::Inst& inst, const Layout& layout)
        : ir{block, IR::Block::InstructionList::s_iterator_to(inst)}, layout{layout},
          index{ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0)},
          subgroup_id{ir.ShiftRightLogical(index, ir.Imm32(static_cast<u32>(std::countr_zero(layout.subgroup_size))))},
          wave_base{ir.IAdd(ir.IMul(ir.ShiftRightLogical(index, ir.Imm32(6u)), ir.Imm32(layout.wave_bytes)),
                            ir.Imm32(layout.scratch_base))} {}

    IR::U32 MaskedBitCount(const IR::Inst& inst) {
        const IR::U32 lane{ir.BitwiseAnd(index, ir.Imm32(WaveSize - 1))};
        const IR::U64 below{ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), lane), ir.Imm64(u64{1}))};
        const IR::Value halves = ir.UnpackUint2x32(below);
        const IR::Value hi = inst.Arg(2);
        IR::U32 thread_mask;
        if (hi.IsImmediate()) {
            thread_mask = IR::U32{ir.CompositeExtract(halves, hi.U1() ? 1 : 0)};
        } else {
            thread_mask = IR::U32{ir.Select(IR::U1{hi}, ir.CompositeExtract(halves, 1), ir.CompositeExtract(halves, 0))};
        }
        return ir.IAdd(ir.BitCount(ir.BitwiseAnd(IR::U32{inst.Arg(0)}, thread_mask)), IR::U32{inst.Arg(1)});
    }

    IR::U32 ReadLane(const IR::Inst& inst) {
        const u32 lane = inst.Arg(1).U32() & (WaveSize - 1);
        const IR::U32 part = ir.ReadLane(IR::U32{inst.Arg(0)}, ir.Imm32(lane % layout.subgroup_size));
        ir.WriteShared(32, part, Slot());
        ir.Barrier();
        const IR::U32 result{ir.LoadShared(32, false, WaveDword(lane / layout.subgroup_size))};
        ir.Barrier();
        return result;
    }

    IR::U64 Ballot(const IR::Inst& inst) {
        const IR::U32 low{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(IR::U1{inst.Arg(0)})), 0)};
        if (layout.subgroup_size == 32) {
            ir.WriteShared(32, low, Slot());
        } else {
            (void)ir.SharedAtomicAnd(WaveDword(0), ir.Imm32(0u));
            (void)ir.SharedAtomicAnd(WaveDword(1), ir.Imm32(0u));
            ir.Barrier();
            // Subgroup k of its wave owns bits k * size onward: dword k * size / 32, shifted by
            // the rest.
            const u32 per_wave = WaveSize / layout.subgroup_size;
            const IR::U32 first_bit{ir.IMul(ir.BitwiseAnd(subgroup_id, ir.Imm32(per_wave - 1)),
                                            ir.Imm32(layout.subgroup_size))};
            const IR::U32 dword{ir.IAdd(WaveDword(0), ir.ShiftLeftLogical(ir.ShiftRightLogical(first_bit, ir.Imm32(5u)),
                                                                          ir.Imm32(2u)))};
            const IR::U32 bits{ir.ShiftLeftLogical(low, ir.BitwiseAnd(first_bit, ir.Imm32(31u)))};
            (void)ir.SharedAtomicOr(dword, bits);
        }
        ir.Barrier();
        IR::U64 result;
        if (layout.load_u64) {
            result = IR::U64{ir.LoadShared(64, false, WaveDword(0))};
        } else {
            const IR::U32 lo{ir.LoadShared(32, false, WaveDword(0))};
            const IR::U32 hi{ir.LoadShared(32, false, WaveDword(1))};
            result = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
        }
        ir.Barrier();
        return result;
    }

private:
    /// The dword of the invocation's own host subgroup.
    IR::U32 Slot() {
        return ir.IAdd(ir.Imm32(layout.scratch_base), ir.ShiftLeftLogical(subgroup_id, ir.Imm32(2u)));
    }

    /// Dword `n` of the invocation's wave region.
    IR::U32 WaveDword(u32 n) {
        return n == 0 ? wave_base : IR::U32{ir.IAdd(wave_base, ir.Imm32(n * 4))};
    }

    IR::IREmitter ir;
    const Layout& layout;
    IR::U32 index;
    IR::U32 subgroup_id;
    IR::U32 wave_base;
};

/// The subgroup size to exchange between, or 0 where nothing is lowered: other stages, a profile
/// that names no subgroup size, subgroups that hold a whole wave, workgroups of one subgroup.
u32 LoweredSubgroupSize(const RuntimeInfo& runtime_info, const Profile& profile) {
    const u32 subgroup_size = profile.subgroup_size;
    if (runtime_info.hw_stage != HwStage::Compute || subgroup_size == 0 || subgroup_size >= WaveSize) {
        return 0;
    }
    ASSERT_MSG(std::has_single_bit(subgroup_size), "Subgroup size {} is not a power of two", subgroup_size);
    const auto& size = runtime_info.hw.cs.workgroup_size;
    return size[0] * size[1] * size[2] > subgroup_size ? subgroup_size : 0;
}

} // namespace

u32 Wave64ScratchSize(u32 own_size, const RuntimeInfo& runtime_info, const Profile& profile) {
    const u32 subgroup_size = LoweredSubgroupSize(runtime_info, profile);
    if (subgroup_size == 0) {
        return 0;
    }
    const auto& size = runtime_info.hw.cs.workgroup_size;
    const u32 num_waves = (size[0] * size[1] * size[2] + WaveSize - 1) / WaveSize;
    const u32 scratch_base = (own_size + 7) & ~7u;
    return scratch_base + num_waves * 4 * (WaveSize / subgroup_size) - own_size;
}

bool LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    const u32 subgroup_size = LoweredSubgroupSize(runtime_info, profile);
    if (subgroup_size == 0) {
        return false;
    }
    std::vector<IR::Block*> uniform_blocks = FindUniformBlocks(program, runtime_info);
    std::ranges::sort(uniform_blocks);
    const auto is_uniform = [&](const IR::Block* block) {
        return std::ranges::binary_search(uniform_blocks, block);
    };

    std::vector<std::pair<IR::Block*, IR::Inst*>> worklist;
    for (IR::Block* const block : program.blocks) {
        const bool uniform = is_uniform(block);
        for (IR::Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::MaskedBitCount32: {
                // A count of a ballot left with host semantics stays consistent with it.
                const IR::Inst* const ballot = CountedBallot(inst);
                if (ballot == nullptr || is_uniform(ballot->GetParent())) {
                    worklist.emplace_back(block, &inst);
                }
                break;
            }
            case Opcode::Ballot:
            case Opcode::ReadLane:
                if (inst.GetOpcode() == Opcode::Ballot ? !IsBallotOfWave(inst) : !inst.Arg(1).IsImmediate()) {
                    break;
                }
                if (uniform) {
                    worklist.emplace_back(block, &inst);
                } else {
                    LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", inst.GetOpcode());
                }
                break;
            default:
                break;
            }
        }
    }
    if (worklist.empty()) {
        return false;
    }

    ASSERT_MSG(program.info != nullptr, "The scratch size is part of the shader's record");
    Info& info = *program.info;
    const u32 own = info.OwnWorkgroupMemorySize(runtime_info.hw.cs.shared_memory_size);
    const Layout layout{
        .subgroup_size = subgroup_size,
        .scratch_base = (own + 7) & ~7u,
        .wave_bytes = 4 * (WaveSize / subgroup_size),
        .load_u64 = profile.supports_workgroup_explicit_memory_layout,
    };
    info.shared_memory_scratch_size = Wave64ScratchSize(own, runtime_info, profile);

    for (const auto& [block, inst] : worklist) {
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", inst->GetOpcode());
        Lowering lowering{*block, *inst, layout};
        switch (inst->GetOpcode()) {
        case Opcode::MaskedBitCount32:
            inst->ReplaceUsesWithAndRemove(lowering.MaskedBitCount(*inst));
            break;
        case Opcode::ReadLane:
            inst->ReplaceUsesWithAndRemove(lowering.ReadLane(*inst));
            break;
        default:
            inst->ReplaceUsesWithAndRemove(lowering.Ballot(*inst));
            break;
        }
    }
    return true;
}

} // namespace Shader::Optimization
