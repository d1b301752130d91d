// The online layer's one reading of JSON that comes from outside the process: a service's reply, a
// peer's record or a file the user keeps. The JSON library builds and parses iteratively, but its
// copies, comparisons and dumps recurse once per level of nesting, so a value nested a million
// levels deep would end the process on the first copy; such text is refused before a value is
// built. Pure functions over their arguments: any thread, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Libraries::Http {

/// The deepest nesting of arrays and objects accepted: the outermost array or object is level 1.
inline constexpr std::size_t kMaxJsonDepth = 256;

/// The nesting depth of `text` read as JSON (brackets outside strings, escapes honoured), counted
/// no further than `stop`: the result is min(depth, stop). Text that is not JSON gives the depth
/// its longest valid prefix would have, or more.
std::size_t JsonNestingDepth(std::string_view text, std::size_t stop);

/// Parses `text` (no comments, no exceptions) into `out`. False with `error` set, `out` left
/// discarded, when the text is not JSON ("bad JSON") or nests deeper than `kMaxJsonDepth`
/// ("JSON nested deeper than 256 levels"); then no part of a value was built.
bool ParseOutsideJson(std::string_view text, nlohmann::json& out, std::string& error);

} // namespace Libraries::Http
