// The control-flow graph of one decoded shader: basic blocks linked by their branches, with every
// region that runs under a narrowed execution mask split into a block of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/small_vector.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

using BlockSetHook = boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

enum class EndClass : u32 {
    Branch = 0, ///< Continues at branch_true, or at branch_true / branch_false by `cond`.
    Exit = 1,   ///< Ends the program (S_ENDPGM).
};

/// One basic block. Blocks live in a pool; the set hook only orders them, so splitting and
/// removing blocks moves no data.
struct Block : BlockSetHook {
    u32 begin{};       ///< Byte address of the first instruction.
    u32 end{};         ///< Byte address past the last instruction, as found by labelling.
    u32 begin_index{}; ///< Index of the first instruction.
    u32 end_index{};   ///< Index of the last instruction (inclusive).
    u32 num_predecessors{};
    IR::Condition cond{}; ///< Condition of branch_true.
    GcnInst end_inst{};   ///< Copy of the last instruction.
    EndClass end_class{};
    Block* branch_true{};
    Block* branch_false{}; ///< Null for a `True` block.
    IR::Block* ir_block{};
    bool is_dummy{}; ///< Placeholder made by the structuring, never part of a CFG's set.

    /// By address; a block emptied to guard a run that starts at its label stands before the run.
    bool operator<(const Block& other) const {
        return begin != other.begin ? begin < other.begin : end < other.end;
    }
};

/// Blocks by ascending `begin` (then `end`); the first one is the entry.
using BlockList = boost::intrusive::set<Block, boost::intrusive::constant_time_size<false>>;

/// Built once per shader on the compiling thread, right after decoding. Blocks come from
/// `block_pool`, which must outlive every reader of them (the IR blocks point back at them);
/// the instruction list must outlive the CFG.
class CFG {
public:
    /// Labels, cuts, links and splits the code, then drops unreachable blocks. Code whose
    /// branches cannot be followed (see CheckBranchTargets) stops the process with the reason
    /// before any block is made.
    explicit CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    /// Why the branches of `inst_list` cannot be followed, or nothing when they can: a branch or
    /// S_SETPC_B64 target outside the code or inside an instruction, an S_SETPC_B64 whose target
    /// is not recognised, or code that runs off its end. Makes no block and never stops.
    static std::optional<std::string> CheckBranchTargets(std::span<const GcnInst> inst_list);

    /// The target address of the S_SETPC_B64 at `index`, when it is the last of S_GETPC_B64;
    /// S_ADD_U32 or S_SUB_U32 with a literal; anything; S_SETPC_B64, all on one register pair.
    /// `index_to_pc` holds the address of every instruction up to `index`.
    static std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                                 std::span<const u32> index_to_pc);

    /// The Graphviz text of the graph.
    std::string Dot() const;

    /// Index of the first instruction at or after `address`.
    u32 GetIndex(u32 address) const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    SmallVector<u32, 16> labels;
    BlockList blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    /// Moves instructions `first` to `last` of `block` into a block of their own entered by the
    /// lanes in EXEC; the instructions after them go to a new block, which is returned (null
    /// when there are none).
    Block* SplitRun(Block& block, u32 first, u32 last);
    void RemoveUnreachableBlocks();

    Block& BlockAt(u32 address);
    u32 TargetOf(const GcnInst& inst, u32 pc, u32 index) const;
};

} // namespace Shader::Gcn
