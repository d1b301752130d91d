// Backward breadth-first search through the instructions that produce a value.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

/// Visits `inst`, then the instructions that define its arguments (a phi's operands included),
/// breadth first, each instruction once, arguments from the last to the first. Returns the first
/// result of `pred` that holds a value, or nothing once every reachable producer was visited.
/// `pred` takes a `const Inst*` and returns an std::optional.
template <typename Pred>
auto BreadthFirstSearch(const Inst* inst, Pred&& pred) -> std::invoke_result_t<Pred, const Inst*> {
    using Result = std::invoke_result_t<Pred, const Inst*>;
    // Visited instructions stay in the list; `next` is the head of the queue.
    boost::container::small_vector<const Inst*, 16> queue{inst};
    std::unordered_set<const Inst*> visited{inst};
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const Inst* const current = queue[next];
        if (Result result = pred(current)) {
            return result;
        }
        for (std::size_t i = current->NumArgs(); i-- > 0;) {
            const Inst* const arg = current->Arg(i).TryInst();
            if (arg != nullptr && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return Result{};
}

/// The same from a value: nothing for an immediate.
template <typename Pred>
auto BreadthFirstSearch(const Value& value, Pred&& pred) -> std::invoke_result_t<Pred, const Inst*> {
    if (const Inst* const inst = value.TryInst()) {
        return BreadthFirstSearch(inst, std::forward<Pred>(pred));
    }
    return std::invoke_result_t<Pred, const Inst*>{};
}

} // namespace Shader::IR
