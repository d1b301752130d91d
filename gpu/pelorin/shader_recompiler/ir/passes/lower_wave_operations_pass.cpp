// Wave-wide operations in their final form. Lane writes become a select on the lane number
// everywhere. In a compute program whose waves are wider than the host's subgroups, a lane is
// LocalInvocationIndex % 64, masks hold the wave's 64 lanes, and what needs the other lanes of
// the wave (ballots, reads of a named or the first active lane) and the workgroup-wide votes of
// the structuring go through workgroup memory after the program's own.
//
// An exchange uses one of four slots in turn, each holding per wave a mask's two halves and a
// value, then one flag for the workgroup; a per-invocation count of exchanges names the slot (every
// invocation passes the same exchanges, all standing where the whole workgroup arrives). Every
// invocation clears a share of the next slot, adds its part to this one with an atomic OR, passes
// one workgroup barrier and reads the result. So a slot is cleared two barriers after the reads of
// its previous turn and written one barrier after it was cleared. The program starts by clearing
// slot 0, behind a barrier of its own.
#include <algorithm>
#include <bit>
#include <vector>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/wave_model.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "shim/common/assert.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

constexpr u32 NumExchangeSlots = 4;

u32 WorkgroupThreads(const RuntimeInfo& runtime_info) {
    const auto& size = runtime_info.hw.cs.workgroup_size;
    return size[0] * size[1] * size[2];
}

/// Dwords of one slot: per wave the mask's low and high halves and a value, then the workgroup's
/// flag.
u32 ExchangeSlotDwords(u32 waves) {
    return 3 * waves + 1;
}

bool IsWaveExchange(const IR::Inst& inst, bool exchanged) {
    switch (inst.GetOpcode()) {
    case Opcode::WorkgroupAny:
        return true;
    case Opcode::Ballot:
    case Opcode::ReadLane:
    case Opcode::ReadFirstLane:
        // A value nothing reads needs no other lane.
        return exchanged && inst.HasUses();
    default:
        return false;
    }
}

struct ExchangeLayout {
    u32 base;    ///< byte offset of slot 0
    u32 waves;
    u32 threads;
    IR::VirtualReg counter;
};

/// The invocation's numbers in its wave and workgroup, built once per lowered instruction.
struct WaveLane {
    explicit WaveLane(IR::IREmitter& ir)
        : index{ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex, 0)},
          lane{ir.BitwiseAnd(index, ir.Imm32(WaveSize - 1))},
          high{ir.IGreaterThanEqual(lane, ir.Imm32(32u), false)},
          bit{ir.ShiftLeftLogical(ir.Imm32(1u), ir.BitwiseAnd(lane, ir.Imm32(31u)))} {}

    IR::U32 index;
    IR::U32 lane;
    IR::U1 high; ///< the lane's bit is in the mask's high half
    IR::U32 bit; ///< the lane's bit within its half
};

class WaveExchange {
public:
    WaveExchange(IR::Block& block, IR::Block::iterator at, const ExchangeLayout& layout_)
        : ir{block, at}, layout{layout_}, lane{ir} {}

    /// Clears slot 0 and sets the count of exchanges; every invocation, at the program's start.
    static void Start(IR::Block& block, IR::Block::iterator at, const ExchangeLayout& layout) {
        WaveExchange start{block, at, layout};
        start.ir.SetVirtualReg(layout.counter, start.ir.Imm32(0u));
        start.Clear(start.ir.Imm32(0u));
        start.ir.Barrier();
    }

    /// The wave's mask of `bit`.
    IR::U64 Ballot(const IR::U1& bit) {
        const IR::U32 slot = Begin();
        const IR::U32 half = WaveDword(slot, IR::U32{ir.Select(lane.high, ir.Imm32(1u), ir.Imm32(0u))});
        const IR::U32 bits{ir.Select(bit, lane.bit, ir.Imm32(0u))};
        (void)ir.SharedAtomicOr(half, bits, false);
        ir.Barrier();
        const IR::U32 lo{ir.LoadShared(32, false, WaveDword(slot, ir.Imm32(0u)))};
        const IR::U32 hi{ir.LoadShared(32, false, WaveDword(slot, ir.Imm32(1u)))};
        return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    }

    /// `value` of lane `from` (taken modulo 64) of the wave.
    IR::U32 ReadLane(const IR::U32& value, const IR::U32& from) {
        const IR::U32 slot = Begin();
        const IR::U1 mine = ir.IEqual(lane.lane, ir.BitwiseAnd(from, ir.Imm32(WaveSize - 1)));
        (void)ir.SharedAtomicOr(WaveDword(slot, ir.Imm32(2u)), IR::U32{ir.Select(mine, value, ir.Imm32(0u))}, false);
        ir.Barrier();
        return IR::U32{ir.LoadShared(32, false, WaveDword(slot, ir.Imm32(2u)))};
    }

    /// `value` of the wave's first lane with `exec` set, or of lane 0 when none has it.
    IR::U32 ReadFirstLane(const IR::U32& value, const IR::U1& exec) {
        const IR::U32 first = ir.FindILsb(Ballot(exec));
        const IR::U32 from{ir.Select(ir.IEqual(first, ir.Imm32(~0u)), ir.Imm32(0u), first)};
        return ReadLane(value, from);
    }

    /// Whether `bit` holds for any invocation of the workgroup.
    IR::U1 Any(const IR::U1& bit) {
        const IR::U32 slot = Begin();
        const IR::U32 flag = FlagAddress(slot);
        (void)ir.SharedAtomicOr(flag, IR::U32{ir.Select(bit, ir.Imm32(1u), ir.Imm32(0u))}, false);
        ir.Barrier();
        return ir.INotEqual(IR::U32{ir.LoadShared(32, false, flag)}, ir.Imm32(0u));
    }

private:
    /// Takes the slot the count names and clears the next one; the slot's byte offset.
    IR::U32 Begin() {
        const IR::U32 count{ir.GetVirtualReg(layout.counter)};
        const IR::U32 next{ir.BitwiseAnd(ir.IAdd(count, ir.Imm32(1u)), ir.Imm32(NumExchangeSlots - 1))};
        ir.SetVirtualReg(layout.counter, next);
        Clear(next);
        return SlotAddress(count);
    }

    /// Invocation i clears dwords i, i + threads, ... of the slot; past the end it ANDs the last
    /// one with all ones, which leaves it alone.
    void Clear(const IR::U32& slot_number) {
        const IR::U32 slot = SlotAddress(slot_number);
        const u32 dwords = ExchangeSlotDwords(layout.waves);
        for (u32 first = 0; first < dwords; first += layout.threads) {
            const IR::U32 dword{ir.IAdd(lane.index, ir.Imm32(first))};
            const IR::U1 inside = ir.ILessThan(dword, ir.Imm32(dwords), false);
            const IR::U32 target{ir.Select(inside, dword, ir.Imm32(dwords - 1))};
            const IR::U32 address{ir.IAdd(slot, ir.ShiftLeftLogical(target, ir.Imm32(2u)))};
            (void)ir.SharedAtomicAnd(address, IR::U32{ir.Select(inside, ir.Imm32(0u), ir.Imm32(~0u))}, false);
        }
    }

    IR::U32 SlotAddress(const IR::U32& slot_number) {
        return ir.IAdd(ir.IMul(slot_number, ir.Imm32(ExchangeSlotDwords(layout.waves) * 4)), ir.Imm32(layout.base));
    }

    /// Dword `n` of the invocation's wave in `slot`.
    IR::U32 WaveDword(const IR::U32& slot, const IR::U32& n) {
        const IR::U32 wave{ir.ShiftRightLogical(lane.index, ir.Imm32(6u))};
        const IR::U32 dword{ir.IAdd(ir.IMul(wave, ir.Imm32(3u)), n)};
        return ir.IAdd(slot, ir.ShiftLeftLogical(dword, ir.Imm32(2u)));
    }

    IR::U32 FlagAddress(const IR::U32& slot) {
        return ir.IAdd(slot, ir.Imm32(3 * layout.waves * 4));
    }

    IR::IREmitter ir;
    const ExchangeLayout& layout;
    WaveLane lane;
};

/// The lane-local forms, which need no other lane.
void LowerLaneLocalWaveOp(IR::Block& block, IR::Inst& inst, bool exchanged) {
    IR::IREmitter ir{block, IR::Block::InstructionList::s_iterator_to(inst)};
    switch (inst.GetOpcode()) {
    case Opcode::WriteLane: {
        // The lane's own VGPR gets the value; the others keep theirs.
        const IR::U32 lane = exchanged ? WaveLane{ir}.lane : ir.LaneId();
        const IR::U1 mine = ir.IEqual(lane, ir.BitwiseAnd(IR::U32{inst.Arg(2)}, ir.Imm32(WaveSize - 1)));
        inst.ReplaceUsesWithAndRemove(ir.Select(mine, inst.Arg(1), inst.Arg(0)));
        return;
    }
    case Opcode::LaneId:
        inst.ReplaceUsesWithAndRemove(WaveLane{ir}.lane);
        return;
    case Opcode::InverseBallot: {
        const WaveLane lane{ir};
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(0)});
        const IR::U32 word{ir.Select(lane.high, ir.CompositeExtract(halves, 1), ir.CompositeExtract(halves, 0))};
        inst.ReplaceUsesWithAndRemove(ir.INotEqual(ir.BitwiseAnd(word, lane.bit), ir.Imm32(0u)));
        return;
    }
    case Opcode::MaskedBitCount32: {
        // The bits of the lanes below this one in the given half of the mask.
        const WaveLane lane{ir};
        const IR::U32 below_own{ir.ISub(lane.bit, ir.Imm32(1u))};
        const IR::Value hi = inst.Arg(2);
        const IR::U32 in_low{ir.Select(lane.high, ir.Imm32(~0u), below_own)};
        const IR::U32 in_high{ir.Select(lane.high, below_own, ir.Imm32(0u))};
        IR::U32 below;
        if (hi.IsImmediate()) {
            below = hi.U1() ? in_high : in_low;
        } else {
            below = IR::U32{ir.Select(IR::U1{hi}, in_high, in_low)};
        }
        inst.ReplaceUsesWithAndRemove(ir.IAdd(ir.BitCount(ir.BitwiseAnd(IR::U32{inst.Arg(0)}, below)), IR::U32{inst.Arg(1)}));
        return;
    }
    case Opcode::BallotFindLsb:
        inst.ReplaceUsesWithAndRemove(ir.FindILsb(IR::U64{inst.Arg(0)}));
        return;
    default:
        UNREACHABLE_MSG("Not a lane-local operation: {}", inst.GetOpcode());
    }
}

bool IsLaneLocalWaveOp(Opcode op, bool exchanged) {
    switch (op) {
    case Opcode::WriteLane:
        return true;
    case Opcode::LaneId:
    case Opcode::InverseBallot:
    case Opcode::MaskedBitCount32:
    case Opcode::BallotFindLsb:
        return exchanged;
    default:
        return false;
    }
}

} // namespace

Gcn::WorkgroupPoints WorkgroupPointsOf(const WaveModel& model, const RuntimeInfo& runtime_info) {
    if (runtime_info.hw_stage != HwStage::Compute) {
        return {};
    }
    const bool exchanged = model.exchanged;
    return Gcn::WorkgroupPoints{
        .is_point = [exchanged](const IR::Inst& inst) {
            return inst.GetOpcode() == Opcode::Barrier || IsWaveExchange(inst, exchanged);
        },
        .wave_conditions_uniform = model.waves <= 1,
    };
}

u32 WaveExchangeScratchSize(u32 own_size, const WaveModel& model) {
    const u32 base = (own_size + 7) & ~7u;
    return base + NumExchangeSlots * ExchangeSlotDwords(model.waves) * 4 - own_size;
}

bool LowerWaveOperationsPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile) {
    const WaveModel model = WaveModel::Of(runtime_info, profile);
    std::vector<std::pair<IR::Block*, IR::Inst*>> lane_local;
    std::vector<std::pair<IR::Block*, IR::Inst*>> exchanges;
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            if (IsWaveExchange(inst, model.exchanged)) {
                exchanges.emplace_back(block, &inst);
            } else if (IsLaneLocalWaveOp(inst.GetOpcode(), model.exchanged)) {
                lane_local.emplace_back(block, &inst);
            }
        }
    }
    if (lane_local.empty() && exchanges.empty()) {
        return false;
    }
    if (!exchanges.empty()) {
        ASSERT_MSG(program.info != nullptr, "The scratch size is part of the shader's record");
        std::vector<IR::Block*> uniform = FindUniformBlocks(program, runtime_info);
        std::ranges::sort(uniform);
        for (const auto& [block, inst] : exchanges) {
            ASSERT_MSG(std::ranges::binary_search(uniform, block),
                       "Shader {}_{:#018x}: {} where not every invocation of the workgroup arrives is not supported "
                       "(the 64-lane wave is exchanged through workgroup memory)",
                       HwStageShortName(program.info->hw_stage), program.info->pgm_hash, inst->GetOpcode());
        }
    }
    // Lane writes first: their lane numbers are already in the form the others take.
    std::stable_partition(lane_local.begin(), lane_local.end(),
                          [](const auto& entry) { return entry.second->GetOpcode() == Opcode::WriteLane; });
    for (const auto& [block, inst] : lane_local) {
        LowerLaneLocalWaveOp(*block, *inst, model.exchanged);
    }
    if (exchanges.empty()) {
        return true;
    }
    Info& info = *program.info;
    const u32 own = info.OwnWorkgroupMemorySize(runtime_info.hw.cs.shared_memory_size);
    const ExchangeLayout layout{
        .base = (own + 7) & ~7u,
        .waves = model.waves,
        .threads = WorkgroupThreads(runtime_info),
        .counter = IR::VirtualReg{program.next_reg_index++, IR::Type::U32},
    };
    info.shared_memory_scratch_size = WaveExchangeScratchSize(own, model);
    IR::Block& entry = *program.blocks.front();
    auto start = std::ranges::find_if(entry, [](const IR::Inst& inst) { return inst.GetOpcode() == Opcode::Prologue; });
    WaveExchange::Start(entry, start == entry.end() ? entry.begin() : std::next(start), layout);
    for (const auto& [block, inst] : exchanges) {
        WaveExchange exchange{*block, IR::Block::InstructionList::s_iterator_to(*inst), layout};
        switch (inst->GetOpcode()) {
        case Opcode::Ballot:
            inst->ReplaceUsesWithAndRemove(exchange.Ballot(IR::U1{inst->Arg(0)}));
            break;
        case Opcode::ReadLane:
            inst->ReplaceUsesWithAndRemove(exchange.ReadLane(IR::U32{inst->Arg(0)}, IR::U32{inst->Arg(1)}));
            break;
        case Opcode::ReadFirstLane:
            inst->ReplaceUsesWithAndRemove(exchange.ReadFirstLane(IR::U32{inst->Arg(0)}, IR::U1{inst->Arg(1)}));
            break;
        case Opcode::WorkgroupAny:
            inst->ReplaceUsesWithAndRemove(exchange.Any(IR::U1{inst->Arg(0)}));
            break;
        default:
            UNREACHABLE();
        }
    }
    // The count of exchanges is a register until here; its phis come now.
    SsaRewritePass(program);
    return true;
}

} // namespace Shader::Optimization
