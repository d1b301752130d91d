/*
 * Turns a decoded instruction list into basic blocks linked by their branches, then isolates the
 * instructions that must run only for lanes in EXEC. The CFG constructor runs the stages in a
 * fixed order, since later ones read what earlier ones leave in `labels`, `index_to_pc` and
 * `blocks`. Labels mark where blocks start, neighbouring labels become blocks, and linking fills
 * in successors and predecessor counts. ExecState then carries what is known of EXEC along those
 * links, and SplitRun cuts out the runs found with it. Blocks that the entry cannot reach go last.
 */
#include "shader_recompiler/frontend/control_flow_graph.h"

#include <algorithm>
#include <bitset>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shim/common/assert.h"
#include "shim/common/log.h"

namespace Shader::Gcn {

namespace {

// Lets the block set be searched by a plain address, which takes both argument orders. It compares
// `begin` alone, so a search is exact only while no two blocks share a start. SplitRun can create
// such a pair, so lookups belong before the divergence split.
struct BlockBegin {
    bool operator()(u32 address, const Block& block) const {
        return address < block.begin;
    }
    bool operator()(const Block& block, u32 address) const {
        return block.begin < address;
    }
};

// An empty result also means "not a conditional branch": CheckBranchTargets tests for that, and
// EmitBlocks turns it into `True`.
std::optional<IR::Condition> BranchCondition(Opcode opcode) {
    switch (opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return std::nullopt;
    }
}

// BranchCondition has no condition for these, so CheckBranchTargets refuses them before any block
// is built.
bool IsDebugBranch(Opcode opcode) {
    return opcode == Opcode::S_CBRANCH_CDBGSYS || opcode == Opcode::S_CBRANCH_CDBGUSER ||
           opcode == Opcode::S_CBRANCH_CDBGSYS_OR_USER || opcode == Opcode::S_CBRANCH_CDBGSYS_AND_USER;
}

bool WritesExec(const GcnInst& inst) {
    return inst.dst_count > 0 && inst.dst[0].field == OperandField::ExecLo;
}

// Depends on the saveexec opcodes being numbered in one unbroken range. Their destination receives
// the old mask and EXEC is written implicitly, so WritesExec does not catch them.
bool IsSaveExec(Opcode opcode) {
    return opcode >= Opcode::S_AND_SAVEEXEC_B64 && opcode <= Opcode::S_XNOR_SAVEEXEC_B64;
}

/// Every write of EXEC: a scalar operation with EXEC as destination, the saveexec family, CMPX.
bool ChangesExec(const GcnInst& inst) {
    return WritesExec(inst) || IsSaveExec(inst.opcode) || inst.IsCmpx();
}

// The opcode range also spans the CMPX forms, which have to be taken out again because they write
// EXEC.
bool IsVectorCompare(const GcnInst& inst) {
    return inst.opcode >= Opcode::V_CMP_F_F32 && inst.opcode <= Opcode::V_CMPX_T_U64 && !inst.IsCmpx();
}

/// Neither reads nor writes anything a lane holds: may sit inside a guarded region.
bool IsNeutral(const GcnInst& inst) {
    return inst.opcode == Opcode::S_WAITCNT || inst.opcode == Opcode::S_NOP ||
           inst.category == InstCategory::DebugProfile;
}

/// Runs for every lane whatever EXEC holds: scalar work (the same for the whole wave, so every lane
/// must do it), lane reads and writes, compares and CMPX (their masks are ANDed with EXEC), and
/// exports (a fragment export with the valid mask discards the lanes outside EXEC).
bool RunsForEveryLane(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
    case InstCategory::Export:
        return true;
    default:
        return inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_WRITELANE_B32 ||
               inst.opcode == Opcode::V_READFIRSTLANE_B32 || inst.IsCmpx() || IsVectorCompare(inst);
    }
}

// Size of the bitset below; a pair whose first register is at or above this is never recorded as
// full.
constexpr u32 NumScalarRegs = 104;

/// What is known of EXEC at a point of the program: whether it still holds every lane the program
/// started with, and which SGPR pairs (by their first register) hold such a mask.
struct ExecState {
    // The defaults describe the program's entry: all lanes on, and no register pair known to hold
    // the mask.
    bool full = true;
    // A clear bit means "not known to be full", not "known to be narrowed".
    std::bitset<NumScalarRegs> full_pairs;

    bool operator==(const ExecState&) const = default;

    // Joins two paths: a fact survives only if it holds on both. With pairs {4, 10} on one path
    // and {10} on the other, {10} remains. Facts are only ever cleared, which is what lets the
    // iteration in SplitDivergenceScopes come to an end.
    void Meet(const ExecState& other) {
        full = full && other.full;
        full_pairs &= other.full_pairs;
    }

    bool HoldsFull(const InstOperand& operand) const {
        switch (operand.field) {
        case OperandField::ExecLo:
            return full;
        case OperandField::ScalarGPR:
            // The bound is tested first because indexing a bitset past its size is undefined.
            return operand.code < NumScalarRegs && full_pairs[operand.code];
        case OperandField::SignedConstIntNeg:
            // All ones has a bit for every lane, so it counts as full.
            return operand.code == 193; // -1
        default:
            return false;
        }
    }

    /// After `inst`. A mask restored from a saved full one (s_mov_b64 or s_or_b64 to EXEC, or
    /// s_or_saveexec_b64) is full again; any other write of EXEC may narrow it.
    void Step(const GcnInst& inst) {
        // Kept aside until the end, because the test for saved masks below needs EXEC as it was
        // before `inst`.
        bool full_after = full;
        if (ChangesExec(inst)) {
            switch (inst.opcode) {
            case Opcode::S_MOV_B64:
                full_after = HoldsFull(inst.src[0]);
                break;
            case Opcode::S_OR_B64:
                // ORing anything into a full mask leaves it full, so one full operand is enough.
                full_after = HoldsFull(inst.src[0]) || HoldsFull(inst.src[1]);
                break;
            case Opcode::S_OR_SAVEEXEC_B64:
                // The new mask is the source ORed with the old EXEC, so either of them being full
                // will do.
                full_after = full || HoldsFull(inst.src[0]);
                break;
            default:
                // Counts as narrowed even if the lanes happen to stay the same; the cost is a
                // guard that was not needed.
                full_after = false;
                break;
            }
        }
        // Saveexec stores the old EXEC, a move stores its source. Example: s_and_saveexec_b64 into
        // s4 under a full EXEC marks pair 4 and clears `full`; a later s_mov_b64 from s4 to EXEC
        // makes it full again. This is evaluated before the loop clears any pair, as the source
        // may overlap the destination.
        const bool copies_full =
            (IsSaveExec(inst.opcode) && full) || (inst.opcode == Opcode::S_MOV_B64 && HoldsFull(inst.src[0]));
        for (u32 i = 0; i < inst.dst_count; ++i) {
            const InstOperand& dst = inst.dst[i];
            if (dst.field != OperandField::ScalarGPR) {
                continue;
            }
            // Scalar loads write up to 16 registers; a pair starting one below overlaps too.
            const u32 first = dst.code > 0 ? dst.code - 1 : 0;
            // The width actually written is not consulted; the widest case is assumed. For a
            // destination of 10, `first` is 9 and `end` is 26, so pairs 9 to 25 are forgotten.
            const u32 end = std::min(dst.code + 16, NumScalarRegs);
            // `first < end` also keeps `end - first` from wrapping when the destination code lies
            // beyond the tracked registers.
            if (first < end && full_pairs.any()) {
                // Shifting right leaves `end - first` ones at the bottom, and shifting left moves
                // them up to `first`: 17 ones moved up by 9 cover bits 9 to 25.
                const std::bitset<NumScalarRegs> written =
                    std::bitset<NumScalarRegs>{}.set() >> (NumScalarRegs - (end - first)) << first;
                full_pairs &= ~written;
            }
            // Has to follow the clearing above, which has just wiped this pair's own bit.
            if (i == 0 && copies_full && dst.code < NumScalarRegs) {
                full_pairs.set(dst.code);
            }
        }
        full = full_after;
    }
};

std::string SetPcMessage(u32 pc, u32 index) {
    return fmt::format("S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved instructions "
                       "not recognized or invalid pattern",
                       pc, index);
}

} // Anonymous namespace

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    if (const auto error = CheckBranchTargets(inst_list)) {
        ASSERT_MSG(false, "{}", *error);
    }
    // The extra slot holds the address past the last instruction, so `index_to_pc[last + 1]` is
    // valid for the final one too.
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

std::optional<std::string> CFG::CheckBranchTargets(std::span<const GcnInst> list) {
    if (list.empty()) {
        return std::nullopt;
    }
    // Instruction addresses, with the end of the code as last entry: lengths 4, 8 and 4 give 0, 4,
    // 12 and 16.
    std::vector<u32> pcs(list.size() + 1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        pcs[i + 1] = pcs[i] + list[i].length;
    }
    const u32 code_end = pcs.back();
    // With those addresses, 12 is accepted, 8 is inside an instruction and 16 is outside the code.
    // The binary search works because the addresses ascend.
    const auto is_instruction = [&](u32 address) {
        return address < code_end && std::binary_search(pcs.begin(), pcs.end() - 1, address);
    };
    for (u32 i = 0; i < list.size(); ++i) {
        const GcnInst& inst = list[i];
        const u32 pc = pcs[i];
        const auto name = NameOf(inst.opcode);
        if (IsDebugBranch(inst.opcode) || inst.IsFork()) {
            return fmt::format("unsupported branch {} at PC {:#x} (Index {})", name, pc, i);
        }
        std::optional<u32> target;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            target = ResolveSetPcTarget(list, i, pcs);
            if (!target) {
                return SetPcMessage(pc, i);
            }
        } else if (inst.opcode == Opcode::S_BRANCH || BranchCondition(inst.opcode)) {
            target = inst.BranchTarget(pc);
        }
        if (target && !is_instruction(*target)) {
            return fmt::format("{} at PC {:#x} (Index {}) targets {:#x}, which is {}", name, pc, i, *target,
                               *target < code_end ? "inside an instruction" : "outside the code");
        }
    }
    // A conditional branch in last place is refused as well, since it can fall through. LinkBlocks
    // relies on this: it looks up a block at the fall-through address and asserts that there is
    // one.
    const GcnInst& last = list.back();
    if (last.opcode != Opcode::S_ENDPGM && !last.IsUnconditionalBranch()) {
        return fmt::format("{} at PC {:#x} (Index {}) continues at {:#x}, which is outside the code",
                           NameOf(last.opcode), pcs[list.size() - 1], list.size() - 1, code_end);
    }
    return std::nullopt;
}

std::optional<u32> CFG::ResolveSetPcTarget(std::span<const GcnInst> list, u32 index,
                                           std::span<const u32> index_to_pc) {
    // The lower bound on `index` keeps the `index - 3` below from wrapping.
    if (index < 3 || index >= list.size() || list[index].opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    const GcnInst& setpc = list[index];
    const GcnInst& getpc = list[index - 3];
    const GcnInst& add = list[index - 2];
    if (getpc.opcode != Opcode::S_GETPC_B64 ||
        (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) || add.src_count < 2 ||
        add.src[1].field != OperandField::LiteralConst || getpc.dst_count < 1 || add.dst_count < 1 ||
        setpc.src_count < 1) {
        return std::nullopt;
    }
    if (getpc.dst[0].code != setpc.src[0].code || add.dst[0].code != setpc.src[0].code) {
        return std::nullopt;
    }
    // S_GETPC_B64 yields the address of the instruction after it. At 0x10 with length 4 the base
    // is 0x14, and adding a literal of 0x100 gives 0x114.
    const u32 base = index_to_pc[index - 3] + getpc.length;
    // The literal is read as signed, so either opcode can jump backwards: base 0x40 with a
    // subtracted 0x10 gives 0x30.
    const s32 offset =
        add.opcode == Opcode::S_SUB_U32 ? -static_cast<s32>(add.src[1].code) : static_cast<s32>(add.src[1].code);
    const u32 sum = base + static_cast<u32>(offset);
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", base, offset, sum);
    // Clears the two lowest bits, so the result is a multiple of four: 0x117 becomes 0x114.
    return sum & ~3u;
}

// For the address past the code this returns the instruction count, which EmitBlocks uses to find
// the last index of the final block.
u32 CFG::GetIndex(u32 address) const {
    if (address == 0) {
        return 0;
    }
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), address);
    return static_cast<u32>(it - index_to_pc.begin());
}

// Usable while EmitLabels is still filling `index_to_pc`, since resolving an S_SETPC_B64 reads
// only the entry three instructions back.
u32 CFG::TargetOf(const GcnInst& inst, u32 pc, u32 index) const {
    if (inst.opcode != Opcode::S_SETPC_B64) {
        return inst.BranchTarget(pc);
    }
    const auto target = ResolveSetPcTarget(inst_list, index, index_to_pc);
    if (!target) {
        ASSERT_MSG(false, "{}", SetPcMessage(pc, index));
    }
    return *target;
}

void CFG::EmitLabels() {
    const auto add_label = [this](u32 address) {
        // Duplicates must stay out: two equal labels would make EmitBlocks cut an empty block
        // between them.
        if (std::find(labels.begin(), labels.end(), address) == labels.end()) {
            labels.push_back(address);
        }
    };
    add_label(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        const GcnInst& inst = inst_list[i];
        index_to_pc[i] = pc;
        const u32 next = pc + inst.length;
        if (inst.IsUnconditionalBranch()) {
            add_label(TargetOf(inst, pc, i));
            // The code after the branch starts a block even if nothing jumps there;
            // RemoveUnreachableBlocks deals with it later.
            add_label(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            // A branch to the very next instruction goes the same way whether taken or not, so it
            // needs no cut and may end up in the middle of a block.
            if (target != next) {
                add_label(target);
                add_label(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            add_label(next);
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    // EmitBlocks pairs neighbours, so the order matters. The highest label is the end of the code,
    // because the last instruction is S_ENDPGM or an unconditional branch and both label what
    // follows.
    std::sort(labels.begin(), labels.end());
}

void CFG::EmitBlocks() {
    // Labels 0, 12 and 16 give the blocks [0, 12) and [12, 16). An empty program has the single
    // label 0 and so gets no block.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const u32 start = labels[i];
        const u32 next = labels[i + 1];
        Block* const block = block_pool.Create();
        block->begin = start;
        block->end = next;
        block->begin_index = GetIndex(start);
        // `end_index` is inclusive: with instructions at 0, 4 and 12, a block ending at 12 has 1
        // as its last index.
        block->end_index = GetIndex(next) - 1;
        block->end_inst = inst_list[block->end_index];
        block->cond = BranchCondition(block->end_inst.opcode).value_or(IR::Condition::True);
        // The set orders blocks by `begin` and `end`, so both must be filled in before this.
        blocks.insert_unique(*block);
    }
}

Block& CFG::BlockAt(u32 address) {
    const auto it = blocks.find(address, BlockBegin{});
    ASSERT(it != blocks.end());
    return *it;
}

void CFG::LinkBlocks() {
    for (Block& block : blocks) {
        const GcnInst& end_inst = block.end_inst;
        // The block was cut because the next instruction is a label, so control simply runs on
        // into it.
        if (!end_inst.IsTerminateInstruction()) {
            Block& next = BlockAt(block.end);
            block.cond = IR::Condition::True;
            block.branch_true = &next;
            block.end_class = EndClass::Branch;
            ++next.num_predecessors;
            continue;
        }
        const u32 pc = block.end - end_inst.length;
        if (end_inst.IsUnconditionalBranch()) {
            Block& target = BlockAt(TargetOf(end_inst, pc, block.end_index));
            block.branch_true = &target;
            block.end_class = EndClass::Branch;
            ++target.num_predecessors;
        } else if (end_inst.IsConditionalBranch()) {
            const u32 target = end_inst.BranchTarget(pc);
            Block& fall_through = BlockAt(block.end);
            // Both ways lead to the same block, so a single edge is recorded and its predecessor
            // is counted once.
            if (target == block.end) {
                block.cond = IR::Condition::True;
                block.branch_true = &fall_through;
            } else {
                Block& taken = BlockAt(target);
                block.branch_true = &taken;
                block.branch_false = &fall_through;
                ++taken.num_predecessors;
            }
            block.end_class = EndClass::Branch;
            ++fall_through.num_predecessors;
        } else if (end_inst.opcode == Opcode::S_ENDPGM) {
            block.end_class = EndClass::Exit;
        } else {
            UNREACHABLE();
        }
    }
}

void CFG::SplitDivergenceScopes() {
    // EXEC where each block starts, from the entry (every lane) through the branches until stable.
    std::unordered_map<const Block*, ExecState> at_begin;
    if (blocks.empty()) {
        return;
    }
    // Blocks missing from the map have not been reached from the entry, which the second half uses
    // to skip them.
    at_begin.emplace(&*blocks.begin(), ExecState{});
    std::vector<const Block*> work{&*blocks.begin()};
    while (!work.empty()) {
        const Block* const block = work.back();
        work.pop_back();
        ExecState state = at_begin.at(block);
        for (u32 i = block->begin_index; i <= block->end_index; ++i) {
            state.Step(inst_list[i]);
        }
        if (block->end_class != EndClass::Branch) {
            continue;
        }
        for (const Block* const next : {block->branch_true, block->branch_false}) {
            if (next == nullptr) {
                continue;
            }
            // The first path to arrive sets the state as it is; later ones can only take facts
            // away.
            const auto [it, inserted] = at_begin.try_emplace(next, state);
            if (!inserted) {
                ExecState met = it->second;
                met.Meet(state);
                // Nothing was lost, so the successors need no new pass. Loops settle here, as each
                // block queued again has lost at least one fact.
                if (met == it->second) {
                    continue;
                }
                it->second = met;
            }
            work.push_back(next);
        }
    }

    // Every run of instructions that depend on EXEC, where it may be narrowed, becomes a block of
    // its own that only the lanes in EXEC enter. Runs end at every write of EXEC, at barriers and
    // at scalar work, which all lanes do.
    std::vector<Block*> originals;
    // Collected beforehand because SplitRun adds to `blocks`, and the pieces it makes must not be
    // scanned again.
    for (Block& block : blocks) {
        originals.push_back(&block);
    }
    for (Block* block : originals) {
        const auto found = at_begin.find(block);
        if (found == at_begin.end()) {
            continue; // unreachable, removed next
        }
        ExecState state = found->second;
        std::vector<std::pair<u32, u32>> runs;
        std::optional<u32> first;
        u32 last = 0;
        for (u32 i = block->begin_index; i <= block->end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            // Neither opens nor closes a run. One lying between two dependent instructions is
            // carried along, while one after the last stays outside.
            if (IsNeutral(inst)) {
                continue;
            }
            // Judged by EXEC as it stands before the instruction. Example: if 5 narrows EXEC, 6
            // and 8 are vector work, 7 and 9 are waits and 10 restores EXEC, the run is 6 to 8.
            if (!state.full && !RunsForEveryLane(inst)) {
                first = first.value_or(i);
                last = i;
            } else if (first) {
                runs.emplace_back(*first, last);
                first.reset();
            }
            state.Step(inst);
        }
        if (first) {
            runs.emplace_back(*first, last);
        }
        for (auto [begin, end] : runs) {
            if (begin == 0) {
                // Only a program without its marker can loop back to its very first instruction:
                // there is no room for a guard before it, so that one runs for every lane.
                LOG_WARNING(Render_Recompiler, "The first instruction runs under a narrowed EXEC unmasked");
                if (end == 0) {
                    continue;
                }
                begin = 1;
            }
            // The runs ascend, so the next one lies in the remainder that SplitRun returned. That
            // is null only when a run reached the block's end, and then no run follows.
            ASSERT(block != nullptr);
            block = SplitRun(*block, begin, end);
        }
    }
}

Block* CFG::SplitRun(Block& block, u32 first, u32 last) {
    // The block's new last index is `first - 1`, which would wrap at zero.
    ASSERT(first > 0);
    Block* const run = block_pool.Create();
    run->begin = index_to_pc[first];
    run->end = index_to_pc[last + 1];
    run->begin_index = first;
    run->end_index = last;
    run->end_inst = inst_list[last];
    run->num_predecessors = 1;
    run->cond = IR::Condition::True;
    run->end_class = EndClass::Branch;
    Block* rest = nullptr;
    Block* after = nullptr;
    // Example: cutting 6 to 7 out of a block 4 to 9 leaves 4 to 5, the run, and a rest of 8 to 9.
    // Here the run ends at 9 instead and there is no rest.
    if (last == block.end_index) {
        // The run reaches the block's end: it continues where the block did.
        ASSERT(block.cond == IR::Condition::True && block.end_class == EndClass::Branch &&
               block.branch_true != nullptr);
        after = block.branch_true;
        // The block's old edge stays as its false edge and the run adds a second one, so the count
        // grows by one.
        ++after->num_predecessors;
    } else {
        rest = block_pool.Create();
        rest->begin = index_to_pc[last + 1];
        rest->end = block.end;
        rest->begin_index = last + 1;
        rest->end_index = block.end_index;
        rest->end_inst = block.end_inst;
        rest->cond = block.cond;
        rest->end_class = block.end_class;
        rest->branch_true = block.branch_true;
        rest->branch_false = block.branch_false;
        // Entered from the run and from the block's false edge. The successors keep their counts,
        // as their incoming edges merely move from the block to the rest.
        rest->num_predecessors = 2;
        after = rest;
    }
    run->branch_true = after;
    // The block keeps what comes before the run (perhaps nothing) and tests the lane's EXEC bit.
    block.end = run->begin;
    // When the run starts the block, this is one below `begin_index` and the block is empty, with
    // `begin` equal to `end`.
    block.end_index = first - 1;
    // An empty block has no last instruction, so it holds a copy of the run's first one.
    block.end_inst = first > block.begin_index ? inst_list[first - 1] : inst_list[first];
    block.cond = IR::Condition::LaneExec;
    block.end_class = EndClass::Branch;
    block.branch_true = run;
    block.branch_false = after;
    // Must come after the block's `end` was shortened. A run covering the whole block would
    // otherwise have the same `begin` and `end`, and the set would reject it as a duplicate.
    blocks.insert_unique(*run);
    if (rest != nullptr) {
        blocks.insert_unique(*rest);
    }
    return rest;
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // A block is dead when no path from the entry reaches it; blocks reached only from dead
    // blocks are dead too, even though they have predecessors.
    std::vector<const Block*> reached{&*blocks.begin()};
    std::vector<const Block*> stack{&*blocks.begin()};
    const auto visit = [&](const Block* block) {
        if (block && std::find(reached.begin(), reached.end(), block) == reached.end()) {
            reached.push_back(block);
            stack.push_back(block);
        }
    };
    while (!stack.empty()) {
        const Block* const block = stack.back();
        stack.pop_back();
        if (block->end_class == EndClass::Branch) {
            visit(block->branch_true);
            visit(block->branch_false);
        }
    }
    std::sort(reached.begin(), reached.end());
    // Starts at the second block, as the entry is reached by definition.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        Block& block = *it;
        if (std::binary_search(reached.begin(), reached.end(), &block)) {
            ++it;
            continue;
        }
        LOG_WARNING(Render_Recompiler, "Removing unreachable block begin={:#x}", block.begin);
        if (block.end_class == EndClass::Branch) {
            for (Block* successor : {block.branch_true, block.branch_false}) {
                if (successor) {
                    // Live successors must stop counting edges from removed code. A successor
                    // erased earlier can still be touched here, since erasing only unlinks it from
                    // the set and the pool keeps the object.
                    --successor->num_predecessors;
                }
            }
        }
        it = blocks.erase(it);
    }
}

std::string CFG::Dot() const {
    std::string dot = "digraph shader {\n";
    dot += fmt::format("\tsubgraph cluster_{} {{\n", 0);
    dot += "\t\tnode [style=filled];\n";
    const auto name = [](const Block* block) {
        // A block emptied to guard a run shares its address with the run.
        return block->begin == block->end ? fmt::format("\"{:#x}.exec\"", block->begin)
                                          : fmt::format("\"{:#x}\"", block->begin);
    };
    // Gives each exit a node of its own, N0, N1 and so on.
    u32 exit_number = 0;
    for (const Block& block : blocks) {
        dot += fmt::format("\t\t{};\n", name(&block));
        if (block.end_class == EndClass::Exit) {
            dot += fmt::format("\t\t{}->N{};\n", name(&block), exit_number);
            dot += fmt::format("\t\tN{} [label=\"Exit\"][shape=square][style=stripped];\n", exit_number);
            ++exit_number;
            continue;
        }
        if (block.cond != IR::Condition::False) {
            dot += fmt::format("\t\t{}->{}", name(&block), name(block.branch_true));
            if (block.cond != IR::Condition::True) {
                dot += fmt::format(" [label=\"{}\"]", IR::NameOf(block.cond));
            }
            dot += '\n';
        }
        // A conditional block thus prints two edges, the taken one labelled with its condition and
        // this one plain.
        if (block.cond != IR::Condition::True) {
            dot += fmt::format("\t\t{}->{}\n", name(&block), name(block.branch_false));
        }
    }
    dot += "\t\tlabel = \"main\";\n\t}\n";
    if (blocks.empty()) {
        dot += "Start;\n";
    } else {
        dot += fmt::format("\tStart -> {};\n", name(&*blocks.begin()));
    }
    dot += "\tStart [shape=diamond];\n}\n";
    return dot;
}

} // namespace Shader::Gcn
