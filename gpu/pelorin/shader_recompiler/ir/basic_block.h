// IR basic blocks: an instruction list, the edges to other blocks and the per-block state the
// SSA passes keep.
#pragma once

#include <array>
#include <bit>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

/// The current definition of each hardware register while SSA form is built, indexed by the
/// flat numbering of RegType (SGPRs, VGPRs, SCC, EXEC, VCC_LO, VCC_HI, M0).
struct SsaState {
    static constexpr std::size_t NumValues = static_cast<std::size_t>(RegType::IntrusiveEnd);

    void Set(u32 index, const Value& value) {
        values[index] = value;
        written[index / 64] |= u64{1} << (index % 64);
    }

    /// Empties what was set since the last reset: a block holds few of the registers.
    void Reset() {
        for (std::size_t word = 0; word < written.size(); ++word) {
            for (u64 bits = written[word]; bits != 0; bits &= bits - 1) {
                values[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))] = Value{};
            }
            written[word] = 0;
        }
    }

    std::array<Value, NumValues> values{};
    /// One bit per entry of `values` set since the last reset.
    std::array<u64, (NumValues + 63) / 64> written{};
};

class Block {
public:
    using InstructionList = boost::intrusive::list<Inst, boost::intrusive::constant_time_size<true>>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    /// New instructions of this block come from `inst_pool`, which must outlive the block.
    explicit Block(Common::ObjectPool<Inst>& inst_pool);
    /// Unhooks the instructions without destroying them; they belong to the pool.
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block(Block&&) = delete;
    Block& operator=(Block&&) = delete;

    /// Appends a new instruction with flags 0.
    Inst* AppendNewInst(Opcode op, std::initializer_list<Value> args);

    /// Creates an instruction right before `insertion_point` (end() appends) and registers it as
    /// a user of each argument. The argument count must be the opcode's (0 for a Phi).
    iterator PrependNewInst(iterator insertion_point, Opcode op, std::initializer_list<Value> args = {},
                            u32 flags = 0);

    /// Creates a copy of `base` (not a Phi) right before `insertion_point`.
    iterator PrependNewInst(iterator insertion_point, const Inst& base);

    /// Adds the edge this -> `successor`; a pair can be linked only once.
    void AddBranch(Block* successor);

    InstructionList& Instructions() noexcept {
        return instructions;
    }
    const InstructionList& Instructions() const noexcept {
        return instructions;
    }

    std::span<Block* const> ImmPredecessors() const noexcept {
        return imm_predecessors;
    }
    std::span<Block* const> ImmSuccessors() const noexcept {
        return imm_successors;
    }

    bool empty() const {
        return instructions.empty();
    }
    size_type size() const {
        return instructions.size();
    }

    Inst& front() {
        return instructions.front();
    }
    const Inst& front() const {
        return instructions.front();
    }
    Inst& back() {
        return instructions.back();
    }
    const Inst& back() const {
        return instructions.back();
    }

    iterator begin() {
        return instructions.begin();
    }
    const_iterator begin() const {
        return instructions.begin();
    }
    iterator end() {
        return instructions.end();
    }
    const_iterator end() const {
        return instructions.end();
    }
    reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    const_reverse_iterator rbegin() const {
        return instructions.rbegin();
    }
    reverse_iterator rend() {
        return instructions.rend();
    }
    const_reverse_iterator rend() const {
        return instructions.rend();
    }
    const_iterator cbegin() const {
        return instructions.cbegin();
    }
    const_iterator cend() const {
        return instructions.cend();
    }
    const_reverse_iterator crbegin() const {
        return instructions.crbegin();
    }
    const_reverse_iterator crend() const {
        return instructions.crend();
    }

    /// Register definitions during SSA construction; all empty when created.
    SsaState ssa_state;
    /// The machine-code block this block was translated from; null for structuring blocks.
    Gcn::Block* cfg_block{};
    /// Condition of the block's two-way exit, set by the structuring.
    U1 branch_cond;
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;
    Block* immediate_dominator{};
    std::vector<Block*> dominance_frontiers;
    /// Position in the last post order computed.
    u32 po_index{};
    /// Edges in the order they were added.
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;
    /// Scratch number for the passes.
    u32 definition{};
};

using BlockList = std::vector<Block*>;

/// The block's text: a header with its number and predecessors, then one line per instruction.
/// Instructions missing from `inst_to_index` are numbered as they are met, from ++inst_index.
/// Every predecessor must be in `block_to_index`.
std::string DumpBlock(const Block& block, const std::map<const Block*, std::size_t>& block_to_index,
                      std::map<const Inst*, std::size_t>& inst_to_index, std::size_t& inst_index);

std::string DumpBlock(const Block& block);

} // namespace Shader::IR
