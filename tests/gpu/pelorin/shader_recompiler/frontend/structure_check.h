// Test-only checks of structuring, shared by the tests, the fuzzer and the benchmark: CFGs built
// directly over synthetic IR blocks, a validator of the syntax list's nesting and a walker that
// runs the syntax list with its goto variables against a direct walk of the CFG.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn::Test {

using NodeType = IR::AbstractSyntaxNode::Type;

/// Gives `block` an IR block with its "translated code": a Barrier for a plain or exit block;
/// GetScc (whose value the walker takes as the branch outcome) and the ConditionRef of it in
/// `branch_cond` for a conditional one.
inline void Translate(Block& block, Pools& pools) {
    block.ir_block = pools.block_pool.Create(pools.inst_pool);
    block.ir_block->cfg_block = &block;
    IR::IREmitter ir{*block.ir_block};
    if (block.end_class == EndClass::Exit || block.cond == IR::Condition::True) {
        ir.Barrier();
        return;
    }
    const IR::U1 scc = ir.GetScc();
    block.ir_block->branch_cond = ir.ConditionRef(scc);
}

/// A block for the workgroup walker: a visit marker (a vector register write), a Barrier where
/// `point` says, and for a conditional block GetScc with its ConditionRef in `branch_cond`.
inline void TranslateWithPoint(Block& block, Pools& pools, u32 index, bool point) {
    block.ir_block = pools.block_pool.Create(pools.inst_pool);
    block.ir_block->cfg_block = &block;
    IR::IREmitter ir{*block.ir_block};
    ir.SetVectorReg(IR::VectorReg::V0, ir.Imm32(index));
    if (point) {
        ir.Barrier();
    }
    if (block.end_class != EndClass::Exit && block.cond != IR::Condition::True) {
        block.ir_block->branch_cond = ir.ConditionRef(ir.GetScc());
    }
}

/// One block of a graph built by hand: an exit, a jump, or a two-way branch (`on_false` set).
struct BlockSpec {
    int target = -1;   ///< branch_true; -1 for an exit.
    int on_false = -1; ///< branch_false of a conditional block.
};

/// A CFG made directly of blocks (block i at address 4 i), translated by Translate, or by
/// TranslateWithPoint when `points` is given: block i has a Barrier where points[i] is set, and
/// branches on LaneExec instead of Scc1 where lane_exec[i] is.
class Graph {
public:
    explicit Graph(const std::vector<BlockSpec>& specs, const std::vector<bool>& points = {},
                   const std::vector<bool>& lane_exec = {}) {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            Block* const block = cfg_pool.Create();
            block->begin = static_cast<u32>(i * 4);
            blocks.push_back(block);
            cfg.blocks.insert_unique(*block);
        }
        for (std::size_t i = 0; i < specs.size(); ++i) {
            Block* const block = blocks[i];
            if (specs[i].target < 0) {
                block->end_class = EndClass::Exit;
            } else {
                block->branch_true = blocks.at(specs[i].target);
                block->cond = IR::Condition::True;
                if (specs[i].on_false >= 0) {
                    block->cond = i < lane_exec.size() && lane_exec[i] ? IR::Condition::LaneExec : IR::Condition::Scc1;
                    block->branch_false = blocks.at(specs[i].on_false);
                }
            }
            if (points.empty()) {
                Translate(*block, pools);
            } else {
                TranslateWithPoint(*block, pools, static_cast<u32>(i), points.at(i));
            }
        }
    }

    IR::Block* Ir(std::size_t index) const {
        return blocks.at(index)->ir_block;
    }

    Pools pools;
    Common::ObjectPool<Block> cfg_pool{64};
    CFG cfg{cfg_pool, {}};
    std::vector<Block*> blocks;
};

// Validator: If/EndIf and Loop/Repeat pair up, every construct's blocks stand where the list
// rules put them, every CFG block is in exactly one Block node and no block is in two, and the IR
// edges are the ones the list implies. Returns what is wrong, or nothing.
inline std::string Validate(const IR::AbstractSyntaxList& list, const std::vector<Block*>& cfg_blocks) {
    const auto fail = [](std::size_t at, const std::string& what) { return fmt::format("node {}: {}", at, what); };
    const auto block_at = [&](std::size_t index) -> IR::Block* {
        return index < list.size() && list[index].type == NodeType::Block ? list[index].data.block : nullptr;
    };
    if (list.empty() || list[0].type != NodeType::Block) {
        return fail(0, "the list does not start with a block");
    }
    std::map<const IR::Block*, int> entered;
    std::vector<std::size_t> open; // If and Loop nodes
    for (std::size_t i = 0; i < list.size(); ++i) {
        const IR::AbstractSyntaxNode& node = list[i];
        switch (node.type) {
        case NodeType::Block:
            if (++entered[node.data.block] > 1) {
                return fail(i, "a block entered twice");
            }
            break;
        case NodeType::If:
            if (block_at(i + 1) != node.data.if_node.body) {
                return fail(i, "If not followed by its body");
            }
            open.push_back(i);
            break;
        case NodeType::EndIf: {
            if (open.empty() || list[open.back()].type != NodeType::If) {
                return fail(i, "EndIf without If");
            }
            if (list[open.back()].data.if_node.merge != node.data.end_if.merge ||
                block_at(i + 1) != node.data.end_if.merge) {
                return fail(i, "EndIf not followed by the If's merge block");
            }
            open.pop_back();
            break;
        }
        case NodeType::Loop:
            if (block_at(i + 1) != node.data.loop.body || block_at(i - 1) == nullptr) {
                return fail(i, "Loop not between its header and its body");
            }
            open.push_back(i);
            break;
        case NodeType::Repeat: {
            if (open.empty() || list[open.back()].type != NodeType::Loop) {
                return fail(i, "Repeat without Loop");
            }
            const std::size_t loop = open.back();
            const auto& data = list[loop].data.loop;
            if (block_at(i - 1) != data.continue_block || node.data.repeat.loop_header != block_at(loop - 1) ||
                node.data.repeat.merge != data.merge || block_at(i + 1) != data.merge) {
                return fail(i, "Repeat does not close its loop with its continue and merge blocks");
            }
            open.pop_back();
            break;
        }
        case NodeType::Break: {
            const IR::Block* loop_merge = nullptr;
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (list[*it].type == NodeType::Loop) {
                    loop_merge = list[*it].data.loop.merge;
                    break;
                }
            }
            if (loop_merge == nullptr || node.data.break_node.merge != loop_merge ||
                block_at(i + 1) != node.data.break_node.skip) {
                return fail(i, "Break outside a loop or not to its merge block");
            }
            break;
        }
        case NodeType::Return:
        case NodeType::Unreachable:
            break;
        }
    }
    if (!open.empty()) {
        return fail(open.back(), "construct not closed");
    }
    for (const Block* block : cfg_blocks) {
        if (entered[block->ir_block] != 1) {
            return fmt::format("CFG block {:#x} not entered once", block->begin);
        }
    }
    // The IR edges are the ones the list implies: a block goes where the node after it says.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].type != NodeType::Block) {
            continue;
        }
        std::vector<const IR::Block*> expected;
        if (i + 1 < list.size()) {
            const auto& next = list[i + 1];
            switch (next.type) {
            case NodeType::Block:
                expected = {next.data.block};
                break;
            case NodeType::If:
                expected = {next.data.if_node.body, next.data.if_node.merge};
                break;
            case NodeType::EndIf:
                expected = {next.data.end_if.merge};
                break;
            case NodeType::Loop:
                expected = {next.data.loop.body};
                break;
            case NodeType::Repeat:
                expected = {next.data.repeat.loop_header, next.data.repeat.merge};
                break;
            case NodeType::Break:
                expected = {next.data.break_node.merge, next.data.break_node.skip};
                break;
            case NodeType::Return:
            case NodeType::Unreachable:
                break;
            }
        }
        const auto successors = list[i].data.block->ImmSuccessors();
        std::vector<const IR::Block*> actual(successors.begin(), successors.end());
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        if (actual != expected) {
            return fail(i, fmt::format("the block has {} IR edges where the list implies {}", actual.size(),
                                       expected.size()));
        }
    }
    return {};
}


// Path walker: runs the syntax list and the goto-variable IR for scripted branch outcomes.

struct Path {
    std::vector<const Block*> visited;
    bool returned = false;
    std::string error;
};

/// Outcome n of a script: bit n of a seeded sequence, the same for both walks.
struct Script {
    explicit Script(u32 seed) : engine{seed} {}
    bool Next() {
        return std::bernoulli_distribution{0.5}(engine);
    }
    std::mt19937 engine;
};

inline constexpr std::size_t MaxVisits = 48;

inline Path WalkGraph(const Block* entry, u32 seed) {
    Path path;
    Script script{seed};
    const Block* block = entry;
    while (true) {
        path.visited.push_back(block);
        if (path.visited.size() >= MaxVisits) {
            break;
        }
        if (block->end_class == EndClass::Exit) {
            path.returned = true;
            break;
        }
        block = block->cond == IR::Condition::True || script.Next() ? block->branch_true : block->branch_false;
    }
    return path;
}

/// The node that closes or continues each construct node of a well-nested list: If -> EndIf,
/// Loop -> Repeat, Repeat -> Loop, Break -> the Repeat of its loop.
inline std::map<std::size_t, std::size_t> MatchingNodes(const IR::AbstractSyntaxList& list) {
    std::map<std::size_t, std::size_t> matching;
    std::vector<std::size_t> open;
    std::vector<std::size_t> breaks;
    for (std::size_t i = 0; i < list.size(); ++i) {
        switch (list[i].type) {
        case NodeType::If:
        case NodeType::Loop:
            open.push_back(i);
            break;
        case NodeType::EndIf:
            matching[open.back()] = i;
            open.pop_back();
            break;
        case NodeType::Repeat:
            matching[i] = open.back();
            matching[open.back()] = i;
            for (std::size_t b : breaks) {
                if (b > open.back() && !matching.contains(b)) {
                    matching[b] = i;
                }
            }
            open.pop_back();
            break;
        case NodeType::Break:
            breaks.push_back(i);
            break;
        default:
            break;
        }
    }
    return matching;
}

inline Path WalkSyntaxList(const IR::AbstractSyntaxList& list, u32 seed) {
    Path path;
    Script script{seed};
    const std::map<std::size_t, std::size_t> matching = MatchingNodes(list);
    // Three-valued: a value not computed on this path is unknown. An Or whose other operand is
    // true does not need it (a goto variable guards a condition computed in skipped code); a
    // branch that depends on an unknown value is an error.
    std::map<const IR::Inst*, std::optional<bool>> values;
    std::map<u32, bool> variables;
    const auto eval = [&](const IR::Value& value) -> std::optional<bool> {
        if (value.IsImmediate()) {
            return value.U1();
        }
        const auto it = values.find(value.TryInst());
        return it == values.end() ? std::nullopt : it->second;
    };
    std::size_t pc = 0;
    std::size_t steps = 0;
    while (path.error.empty()) {
        if (pc >= list.size()) {
            path.error = "ran past the end of the list";
            break;
        }
        if (++steps > 100000) {
            path.error = "no progress";
            break;
        }
        const IR::AbstractSyntaxNode& node = list[pc];
        const auto condition = [&](const IR::U1& cond) {
            const auto value = eval(cond);
            if (!value) {
                path.error = fmt::format("node {}: branch on a value not computed on this path", pc);
            }
            return value.value_or(false);
        };
        switch (node.type) {
        case NodeType::Block: {
            for (const IR::Inst& inst : *node.data.block) {
                const auto arg = [&](std::size_t index) { return eval(inst.Arg(index)); };
                switch (inst.GetOpcode()) {
                case IR::Opcode::GetScc:
                    values[&inst] = script.Next();
                    break;
                case IR::Opcode::ConditionRef:
                    values[&inst] = arg(0);
                    break;
                case IR::Opcode::LogicalNot: {
                    const auto a = arg(0);
                    values[&inst] = a ? std::optional<bool>{!*a} : std::nullopt;
                    break;
                }
                case IR::Opcode::LogicalOr: {
                    const auto a = arg(0);
                    const auto b = arg(1);
                    values[&inst] = (a == true || b == true) ? std::optional<bool>{true}
                                    : (a && b)               ? std::optional<bool>{false}
                                                             : std::nullopt;
                    break;
                }
                case IR::Opcode::GetGotoVariable: {
                    const auto it = variables.find(inst.Arg(0).U32());
                    if (it == variables.end()) {
                        path.error = "goto variable read before it was set";
                    } else {
                        values[&inst] = it->second;
                    }
                    break;
                }
                case IR::Opcode::SetGotoVariable: {
                    const auto value = arg(1);
                    if (!value) {
                        path.error = "goto variable set from a value not computed on this path";
                    }
                    variables[inst.Arg(0).U32()] = value.value_or(false);
                    break;
                }
                case IR::Opcode::Barrier:
                case IR::Opcode::Epilogue:
                case IR::Opcode::Void:
                    break;
                default:
                    path.error = fmt::format("unexpected {}", IR::NameOf(inst.GetOpcode()));
                }
            }
            const Block* const cfg_block = node.data.block->cfg_block;
            if (cfg_block != nullptr && !cfg_block->is_dummy) {
                path.visited.push_back(cfg_block);
                if (path.visited.size() >= MaxVisits) {
                    return path;
                }
            }
            ++pc;
            break;
        }
        case NodeType::If:
            pc = condition(node.data.if_node.cond) ? pc + 1 : matching.at(pc);
            break;
        case NodeType::Repeat:
            pc = condition(node.data.repeat.cond) ? matching.at(pc) + 1 : pc + 1;
            break;
        case NodeType::Break:
            pc = condition(node.data.break_node.cond) ? matching.at(pc) + 1 : pc + 1;
            break;
        case NodeType::EndIf:
        case NodeType::Loop:
            ++pc;
            break;
        case NodeType::Return:
            path.returned = true;
            return path;
        case NodeType::Unreachable:
            path.error = fmt::format("node {}: Unreachable reached", pc);
            break;
        }
    }
    return path;
}

inline std::string Names(const std::vector<const Block*>& blocks) {
    std::string text;
    for (const Block* block : blocks) {
        text += fmt::format("{} ", block->begin / 4);
    }
    return text;
}


// Workgroup walker: several invocations run the syntax list together, as a host runs a workgroup:
// an If sends those whose condition holds into its body, a Loop repeats while one of its
// invocations repeats it, a Break or Return drops the invocations that take it. Each invocation
// takes the branch outcome of its own script; what it visits is where it executes a block's
// visit marker, and every point (Barrier, WorkgroupAny) must be reached by all invocations that
// have not returned, together.

/// Outcome of the branch of `block` at the invocation's `visit`-th visit of it (from 0). With
/// `shared`, every invocation has the same outcomes, as the lanes of one wave do.
inline bool Outcome(u32 seed, u32 invocation, u32 block, u32 visit, bool shared) {
    u32 x = seed * 0x9E3779B1u ^ (shared ? 0u : invocation * 0x85EBCA77u) ^ block * 0xC2B2AE3Du ^ visit * 0x27D4EB2Fu;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return (x & 1) != 0;
}

/// What one invocation visits (block numbers) and whether it returned.
struct LanePath {
    std::vector<u32> visited;
    bool returned = false;
};

/// The graph walked by one invocation; `shared(block)` tells whether the block's outcomes are
/// the same for every invocation. Blocks are numbered by address / 4 (a guard and the run it
/// guards share theirs, like their visit counts). Stops after MaxVisits visits.
template <typename Shared>
LanePath WalkGraphAs(const std::vector<Block*>& blocks, u32 seed, u32 invocation, const Shared& shared) {
    LanePath path;
    std::map<u32, u32> visits;
    const Block* block = blocks.front();
    while (path.visited.size() < MaxVisits) {
        const u32 index = block->begin / 4;
        path.visited.push_back(index);
        const u32 visit = visits[index]++;
        if (block->end_class == EndClass::Exit) {
            path.returned = true;
            break;
        }
        const bool taken = block->cond == IR::Condition::True ||
                           Outcome(seed, invocation, index, visit, shared(index));
        block = taken ? block->branch_true : block->branch_false;
    }
    return path;
}

struct WorkgroupWalk {
    std::vector<LanePath> lanes;
    std::string error;
};

template <typename Shared>
class WorkgroupWalker {
public:
    WorkgroupWalker(const IR::AbstractSyntaxList& list_, u32 seed_, u32 count, const Shared& shared_)
        : list{list_}, seed{seed_}, shared{shared_}, matching{MatchingNodes(list_)}, values(count),
          variables(count), visits(count) {
        walk.lanes.resize(count);
    }

    WorkgroupWalk Run() {
        std::vector<bool> all(walk.lanes.size(), true);
        Exec(0, list.size(), all);
        return walk;
    }

private:
    using Lanes = std::vector<bool>;
    using Tri = std::optional<bool>;

    bool Fail(const std::string& error) {
        if (walk.error.empty()) {
            walk.error = error;
        }
        return false;
    }

    /// The invocations of `lanes` that have not left through a Break or a Return since.
    Lanes Effective(const Lanes& lanes) const {
        Lanes effective = lanes;
        for (std::size_t i = 0; i < effective.size(); ++i) {
            bool gone = walk.lanes[i].returned;
            for (const Lanes& broken : loops) {
                gone = gone || broken[i];
            }
            effective[i] = effective[i] && !gone;
        }
        return effective;
    }

    bool AllThere(const Lanes& lanes, std::size_t at) {
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            if (!walk.lanes[i].returned && !lanes[i]) {
                return Fail(fmt::format("node {}: invocation {} misses a point", at, i));
            }
        }
        return true;
    }

    Tri Eval(std::size_t lane, const IR::Value& value) const {
        if (value.IsImmediate()) {
            return value.U1();
        }
        const auto it = values[lane].find(value.TryInst());
        return it == values[lane].end() ? std::nullopt : it->second;
    }

    /// Runs nodes [first, last) for `lanes`; false when the walk must stop.
    bool Exec(std::size_t first, std::size_t last, const Lanes& lanes) {
        for (std::size_t pc = first; pc < last;) {
            if (!walk.error.empty() || ++steps > 200000) {
                return Fail("no progress");
            }
            const IR::AbstractSyntaxNode& node = list[pc];
            const Lanes active = Effective(lanes);
            if (std::find(active.begin(), active.end(), true) == active.end()) {
                return true; // no invocation is here: the host skips the rest of the construct
            }
            switch (node.type) {
            case NodeType::Block:
                if (!Block(*node.data.block, active, pc)) {
                    return false;
                }
                ++pc;
                break;
            case NodeType::If: {
                Lanes inside(active.size());
                for (std::size_t i = 0; i < active.size(); ++i) {
                    if (active[i]) {
                        const Tri cond = Eval(i, node.data.if_node.cond);
                        if (!cond) {
                            return Fail(fmt::format("node {}: If on an unknown value", pc));
                        }
                        inside[i] = *cond;
                    }
                }
                if (!Exec(pc + 1, matching.at(pc), inside)) {
                    return false;
                }
                pc = matching.at(pc) + 1;
                break;
            }
            case NodeType::Loop: {
                const std::size_t repeat = matching.at(pc);
                loops.emplace_back(active.size());
                Lanes again = active;
                while (std::find(again.begin(), again.end(), true) != again.end()) {
                    if (!Exec(pc + 1, repeat, again)) {
                        return false;
                    }
                    const Lanes stay = Effective(again);
                    for (std::size_t i = 0; i < stay.size(); ++i) {
                        again[i] = false;
                        if (stay[i]) {
                            const Tri cond = Eval(i, list[repeat].data.repeat.cond);
                            if (!cond) {
                                return Fail(fmt::format("node {}: Repeat on an unknown value", repeat));
                            }
                            again[i] = *cond;
                        }
                    }
                }
                loops.pop_back();
                pc = repeat + 1;
                break;
            }
            case NodeType::Break:
                for (std::size_t i = 0; i < active.size(); ++i) {
                    if (active[i]) {
                        const Tri cond = Eval(i, node.data.break_node.cond);
                        if (!cond) {
                            return Fail(fmt::format("node {}: Break on an unknown value", pc));
                        }
                        if (*cond) {
                            loops.back()[i] = true;
                        }
                    }
                }
                ++pc;
                break;
            case NodeType::EndIf:
            case NodeType::Repeat:
                ++pc;
                break;
            case NodeType::Return:
                for (std::size_t i = 0; i < active.size(); ++i) {
                    if (active[i]) {
                        walk.lanes[i].returned = true;
                    }
                }
                ++pc;
                break;
            case NodeType::Unreachable:
                if (std::find(active.begin(), active.end(), true) != active.end()) {
                    return Fail(fmt::format("node {}: Unreachable reached", pc));
                }
                ++pc;
                break;
            }
        }
        return true;
    }

    bool Block(const IR::Block& block, const Lanes& active, std::size_t at) {
        for (const IR::Inst& inst : block) {
            const IR::Opcode op = inst.GetOpcode();
            if (op == IR::Opcode::Barrier && !AllThere(active, at)) {
                return false;
            }
            Tri any = false;
            if (op == IR::Opcode::WorkgroupAny) {
                if (!AllThere(active, at)) {
                    return false;
                }
                for (std::size_t i = 0; i < active.size(); ++i) {
                    if (active[i]) {
                        const Tri bit = Eval(i, inst.Arg(0));
                        if (!bit) {
                            return Fail(fmt::format("node {}: WorkgroupAny of an unknown value", at));
                        }
                        any = *any || *bit;
                    }
                }
            }
            for (std::size_t i = 0; i < active.size(); ++i) {
                if (active[i] && !Inst(i, inst, any)) {
                    return Fail(fmt::format("node {}: {}", at, walk.error));
                }
            }
        }
        return true;
    }

    bool Inst(std::size_t lane, const IR::Inst& inst, Tri any) {
        const auto arg = [&](std::size_t index) { return Eval(lane, inst.Arg(index)); };
        Tri& result = values[lane][&inst];
        switch (inst.GetOpcode()) {
        case IR::Opcode::SetVectorRegister: {
            const u32 index = inst.Arg(1).U32();
            walk.lanes[lane].visited.push_back(index);
            last_visit[lane] = visits[lane][index]++;
            last_block[lane] = index;
            if (walk.lanes[lane].visited.size() > 4 * MaxVisits) {
                walk.error = "too many visits";
                return false;
            }
            break;
        }
        case IR::Opcode::GetScc:
            // The outcome of the block this invocation last visited; off its path it is whatever.
            result = Outcome(seed, static_cast<u32>(lane), last_block[lane], last_visit[lane], shared(last_block[lane]));
            break;
        case IR::Opcode::LogicalNot: {
            const Tri a = arg(0);
            result = a ? Tri{!*a} : std::nullopt;
            break;
        }
        case IR::Opcode::LogicalOr: {
            const Tri a = arg(0);
            const Tri b = arg(1);
            result = (a == true || b == true) ? Tri{true} : (a && b) ? Tri{false} : std::nullopt;
            break;
        }
        case IR::Opcode::LogicalAnd: {
            const Tri a = arg(0);
            const Tri b = arg(1);
            result = (a == false || b == false) ? Tri{false} : (a && b) ? Tri{true} : std::nullopt;
            break;
        }
        case IR::Opcode::ConditionRef:
            result = arg(0);
            break;
        case IR::Opcode::GetGotoVariable: {
            const auto it = variables[lane].find(inst.Arg(0).U32());
            result = it == variables[lane].end() ? std::nullopt : it->second;
            break;
        }
        case IR::Opcode::SetGotoVariable:
            variables[lane][inst.Arg(0).U32()] = arg(1);
            break;
        case IR::Opcode::WorkgroupAny:
            result = any;
            break;
        case IR::Opcode::Barrier:
        case IR::Opcode::Epilogue:
        case IR::Opcode::Void:
            break;
        default:
            walk.error = fmt::format("unexpected {}", IR::NameOf(inst.GetOpcode()));
            return false;
        }
        return true;
    }

    const IR::AbstractSyntaxList& list;
    u32 seed;
    const Shared& shared;
    std::map<std::size_t, std::size_t> matching;
    std::vector<std::map<const IR::Inst*, Tri>> values;
    std::vector<std::map<u32, Tri>> variables;
    std::vector<std::map<u32, u32>> visits;
    std::map<std::size_t, u32> last_visit;
    std::map<std::size_t, u32> last_block;
    std::vector<Lanes> loops; ///< per open loop, the invocations that broke out of it
    std::size_t steps = 0;
    WorkgroupWalk walk;
};

/// Structures `cfg` (translated by TranslateWithPoint) with the Barriers as workgroup points and
/// walks it with `count` invocations for `walks` scripts: each must visit what its own graph walk
/// visits, and every point must see all invocations still running. `shared(block)` tells whether
/// the block's branch decides alike for all (with `wave_conditions_uniform` the Scc conditions
/// then count as uniform; LaneExec ones never do). Scripts whose graph walks do not all return
/// within MaxVisits are skipped. Returns what is wrong, or nothing.
template <typename Shared>
std::string CheckWorkgroupPoints(Pools& pools, CFG& cfg, u32 seed, int walks, u32 count, bool wave_conditions_uniform,
                                 const Shared& shared) {
    std::vector<Block*> cfg_blocks;
    for (Block& block : cfg.blocks) {
        cfg_blocks.push_back(&block);
    }
    WorkgroupPoints points;
    points.is_point = [](const IR::Inst& inst) { return inst.GetOpcode() == IR::Opcode::Barrier; };
    points.wave_conditions_uniform = wave_conditions_uniform;
    const IR::AbstractSyntaxList list = BuildASL(pools, cfg, points);
    if (std::string error = Validate(list, cfg_blocks); !error.empty()) {
        return error;
    }
    for (int walk = 0; walk < walks; ++walk) {
        const u32 script = seed * 131 + static_cast<u32>(walk);
        std::vector<LanePath> expected;
        bool bounded = true;
        for (u32 i = 0; i < count; ++i) {
            expected.push_back(WalkGraphAs(cfg_blocks, script, i, shared));
            bounded = bounded && expected.back().returned;
        }
        if (!bounded) {
            continue;
        }
        const WorkgroupWalk actual = WorkgroupWalker{list, script, count, shared}.Run();
        if (!actual.error.empty()) {
            return fmt::format("script {}: {}", script, actual.error);
        }
        for (u32 i = 0; i < count; ++i) {
            if (actual.lanes[i].visited != expected[i].visited) {
                std::string want;
                std::string got;
                for (const u32 b : expected[i].visited) {
                    want += fmt::format("{} ", b);
                }
                for (const u32 b : actual.lanes[i].visited) {
                    got += fmt::format("{} ", b);
                }
                return fmt::format("script {} invocation {}: graph visits {}; syntax list visits {}", script, i, want,
                                   got);
            }
        }
    }
    return {};
}

/// Structures `cfg` (translated by Translate) and checks the result with the validator and
/// `walks` scripted walks. Returns what is wrong, or nothing.
inline std::string CheckStructuring(Pools& pools, CFG& cfg, u32 seed, int walks) {
    std::vector<Block*> cfg_blocks;
    for (Block& block : cfg.blocks) {
        cfg_blocks.push_back(&block);
    }
    const IR::AbstractSyntaxList list = BuildASL(pools, cfg);
    if (std::string error = Validate(list, cfg_blocks); !error.empty()) {
        return error;
    }
    for (int walk = 0; walk < walks; ++walk) {
        const u32 script = seed * 131 + static_cast<u32>(walk);
        const Path expected = WalkGraph(cfg_blocks.front(), script);
        const Path actual = WalkSyntaxList(list, script);
        if (!actual.error.empty() || actual.visited != expected.visited || actual.returned != expected.returned) {
            return fmt::format("script {}: graph visits {}; syntax list visits {}{}{}", script,
                               Names(expected.visited), Names(actual.visited), actual.error.empty() ? "" : "; ",
                               actual.error);
        }
    }
    return {};
}

inline std::string SpecText(const std::vector<BlockSpec>& specs) {
    std::string text;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        text += fmt::format("{}:", i);
        text += specs[i].target < 0 ? "exit" : fmt::format("{}", specs[i].target);
        if (specs[i].on_false >= 0) {
            text += fmt::format("/{}", specs[i].on_false);
        }
        text += " ";
    }
    return text;
}

/// A random graph whose blocks are all reachable from block 0: forward edges mostly, back edges
/// and edges into loop bodies often enough to make irreducible loops.
inline std::vector<BlockSpec> RandomGraph(std::mt19937& engine, int max_blocks = 20) {
    const int n = std::uniform_int_distribution{1, max_blocks}(engine);
    std::vector<BlockSpec> specs(n);
    const auto target = [&](int from) {
        if (from + 1 < n && std::bernoulli_distribution{0.75}(engine)) {
            return std::uniform_int_distribution{from + 1, n - 1}(engine);
        }
        return std::uniform_int_distribution{0, n - 1}(engine);
    };
    for (int i = 0; i < n; ++i) {
        const int kind = std::uniform_int_distribution{0, 9}(engine);
        if (kind < 2 || (i == n - 1 && kind < 6)) {
            continue; // exit
        }
        specs[i].target = target(i);
        if (kind >= 5) {
            do {
                specs[i].on_false = target(i);
            } while (specs[i].on_false == specs[i].target && n > 1);
            if (specs[i].on_false == specs[i].target) {
                specs[i].on_false = -1;
            }
        }
    }
    // Keep what block 0 reaches, in order.
    std::vector<int> renumber(n, -1);
    std::vector<int> stack{0};
    renumber[0] = 0;
    while (!stack.empty()) {
        const BlockSpec spec = specs[stack.back()];
        stack.pop_back();
        for (const int next : {spec.target, spec.on_false}) {
            if (next >= 0 && renumber[next] < 0) {
                renumber[next] = 0;
                stack.push_back(next);
            }
        }
    }
    std::vector<BlockSpec> kept;
    for (int i = 0, id = 0; i < n; ++i) {
        if (renumber[i] >= 0) {
            renumber[i] = id++;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (renumber[i] >= 0) {
            BlockSpec spec = specs[i];
            spec.target = spec.target >= 0 ? renumber[spec.target] : -1;
            spec.on_false = spec.on_false >= 0 ? renumber[spec.on_false] : -1;
            kept.push_back(spec);
        }
    }
    return kept;
}

} // namespace Shader::Gcn::Test
