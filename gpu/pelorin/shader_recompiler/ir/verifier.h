// Structural checks of an IR program, run by the recompiler driver after each of its steps in
// debug and test builds and by the translator tool: exact use lists, phis first with one operand
// per predecessor in predecessor order, no operand that is Void or outside the program, operands
// defined before their use within a block and, in SSA form, every use dominated by its definition
// and no register access left.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

struct VerifyOptions {
    /// Every use is dominated by its definition (a phi operand by the end of its predecessor).
    bool ssa = false;
    /// No register, goto-variable or virtual-register access is left.
    bool no_register_access = false;
};

/// Reads of a register, goto variable or virtual register, which SSA construction replaces.
bool IsRegisterRead(Opcode op);

/// The first broken invariant of `blocks`' use lists, if any.
std::optional<std::string> FindUseListBreak(std::span<Block* const> blocks);

/// The first broken invariant of `program` (its post-order blocks, or its blocks while it has no
/// post order), described in one line; nullopt when it holds them all. Leaves the program as it
/// found it (the dominance check borrows the blocks' dominator fields and restores them).
std::optional<std::string> FindInvariantBreak(const Program& program, VerifyOptions options = {});

/// FindInvariantBreak, stopping the process on a break with a message that names `step` and the
/// broken invariant, followed by the program.
void VerifyAfter(std::string_view step, const Program& program, VerifyOptions options);

/// A hash of what the program is: its blocks and their edges, and each instruction's opcode,
/// flags and operands. Equal before and after a step that reports no change.
u64 Fingerprint(const Program& program);

} // namespace Shader::IR
