// Block-local merging of the conversions that phi folding and inverse-ballot elimination place
// behind a block's phis, so that their users compare equal afterwards.
#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {

namespace {

// A ballot's result also depends on which lanes are active, so equal arguments are enough for it
// only within one block.
bool TakesPart(IR::Opcode op) {
    switch (op) {
    case IR::Opcode::BitCastU32F32:
    case IR::Opcode::BitCastF32U32:
    case IR::Opcode::UnpackUint2x32:
    case IR::Opcode::Ballot:
        return true;
    default:
        return false;
    }
}

// Walks only the argument count of `a`, so the caller must have matched the opcodes first.
bool SameArgs(const IR::Inst& a, const IR::Inst& b) {
    for (std::size_t i = 0; i < a.NumArgs(); ++i) {
        if (!SameValue(a.Arg(i), b.Arg(i))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Keeps the first of each group of equal instructions in `seen`; it stands earlier in the block,
// so it is defined before every user it takes over.
bool DeduplicateBlockInsts(IR::Block& block) {
    boost::container::small_vector<IR::Inst*, 8> seen;
    bool changed = false;
    for (auto it = FirstNonPhi(block); it != block.end(); ++it) {
        IR::Inst& inst = *it;
        if (!TakesPart(inst.GetOpcode())) {
            continue;
        }
        const auto match = std::ranges::find_if(seen, [&inst](const IR::Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && SameArgs(*other, inst);
        });
        if (match == seen.end()) {
            seen.push_back(&inst);
            continue;
        }
        // Later instructions now name the kept value, so chains merge in one forward walk: once
        // two equal BitCastU32F32 are merged, a BitCastF32U32 of each has the same argument and
        // merges too.
        inst.ReplaceUsesWith(IR::Value{*match});
        changed = true;
    }
    return changed;
}

} // namespace Shader::Optimization
