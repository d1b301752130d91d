// The phi groups of phi simplification: strongly connected components of the graph in which a
// phi points at the phis among its operands. Used on the compiling thread only.
#pragma once

#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/small_vector.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using InstList = SmallVector<IR::Inst*, 4>;

/// The one-argument operation that produces every value entering a phi group from outside.
struct CommonOp {
    IR::Opcode op = IR::Opcode::Void;
    /// The component of a composite extract.
    u32 extract_comp = 0;
};

/// Position of each phi in its component's `phis`, filled by the finder.
using PhiPositions = absl::flat_hash_map<const IR::Inst*, u32>;

/// One strongly connected component of phis. Membership is read from the phis' `scc_index`.
struct PhiScc {
    bool queued = false;
    /// Merged into an identical component; ignored from then on.
    bool dead = false;
    u64 hash = 0;
    /// The member phis, from the last one pushed back to the component's root.
    InstList phis;

    bool Contains(const IR::Inst* phi) const {
        return phi->GetOpcode() == IR::Opcode::Phi && !phis.empty() &&
               phi->GetSccIndex() == phis.front()->GetSccIndex();
    }
    /// Whether every operand from outside the component is produced by one foldable operation;
    /// `out` names it. Stops the process for a component without an outside operand.
    bool HasCommonOp(CommonOp& out) const;
    /// The phis of other components that use this one's phis, repeats kept.
    InstList SccUses() const;
    /// Makes the phis carry the operation's operand and places one instance of the operation
    /// after the phis of each member's block for the users outside the component.
    void FoldCommonOp(const CommonOp& op);
    void ComputeStructureHash(const PhiPositions& positions);
    bool IsSameAs(const PhiScc& other, const PhiPositions& positions) const;
};

/// Tarjan's search over `phis`, iterative. Components come out in reverse topological order
/// (a component closes after every component reachable through its operands); every phi's
/// `scc_index` is set to its component's index.
class PhiSccFinder {
public:
    explicit PhiSccFinder(std::span<IR::Inst* const> phis);

    std::vector<PhiScc>& Sccs() {
        return sccs;
    }
    const PhiPositions& Positions() const {
        return positions;
    }

private:
    struct NodeInfo {
        u32 index = ~u32{0};
        u32 lowlink = 0;
        bool on_stack = false;
    };

    void StrongConnect(IR::Inst* root);
    NodeInfo& Visit(IR::Inst* phi);

    absl::flat_hash_map<IR::Inst*, NodeInfo> nodes;
    InstList stack;
    std::vector<PhiScc> sccs;
    PhiPositions positions;
    u32 index_counter = 0;
};

/// The order in which groups of equal structure hashes are first queued for merging. What the
/// program computes does not depend on it.
enum class GroupOrder {
    HashMap,
    Reversed,
};

/// Merges components of identical structure and incoming values into the first of them;
/// whether any was merged.
bool DeduplicateSccs(std::vector<PhiScc>& sccs, const PhiPositions& positions, GroupOrder order);

bool PhiSimplificationPass(IR::Program& program, GroupOrder order);

} // namespace Shader::Optimization
