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

/// One block of a graph built by hand: an exit, a jump, or a two-way branch (`on_false` set).
struct BlockSpec {
    int target = -1;   ///< branch_true; -1 for an exit.
    int on_false = -1; ///< branch_false of a conditional block.
};

/// A CFG made directly of blocks (block i at address 4 i), translated by Translate.
class Graph {
public:
    explicit Graph(const std::vector<BlockSpec>& specs) {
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
                    block->cond = IR::Condition::Scc1;
                    block->branch_false = blocks.at(specs[i].on_false);
                }
            }
            Translate(*block, pools);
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

inline Path WalkSyntaxList(const IR::AbstractSyntaxList& list, u32 seed) {
    Path path;
    Script script{seed};
    std::map<std::size_t, std::size_t> matching; // If -> EndIf, Repeat -> Loop, Break -> Repeat
    {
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
    }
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
