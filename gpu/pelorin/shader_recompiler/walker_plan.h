// The plan of a resource-table walker: what the flattening pass derives for a program whose table
// reads all sit at constant offsets. The pipeline cache stores the plan instead of the walker's
// machine code and rebuilds the walker from it, so no code read from disk ever runs.
//
// A plan is a list of steps over a stack of tables whose bottom is the 16 user-data dwords:
// Enter loads the 64-bit pointer at a dword offset of the current table (masked to 48 bits) and
// makes it current, Copy copies the dword at an offset of the current table into the next flat
// slot (slot 16 first), Leave returns to the enclosing table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Xbyak {
class CodeGenerator;
}

namespace Shader {

/// Deepest table nesting a plan may hold.
constexpr u32 MaxWalkerDepth = 16;
/// Table offsets a plan may name: the byte offset stays a signed 32-bit displacement.
constexpr u32 MaxWalkerOffset = 0x1FFFFFFF;

/// Why `plan` cannot describe a walker filling `flattened_bufsize_dw` dwords, or nothing: Enter,
/// Copy and Leave balanced, Copy only inside a table, root Enter offsets naming a user-data pair
/// (at most 14), offsets at most MaxWalkerOffset, nesting at most MaxWalkerDepth, and exactly
/// `flattened_bufsize_dw` - 16 copies. Pure.
std::optional<std::string> CheckWalkerPlan(std::span<const WalkerStep> plan, u32 flattened_bufsize_dw);

/// Emits one step as the flattening pass does (the same bytes).
void EmitWalkerStep(Xbyak::CodeGenerator& c, const WalkerStep& step, u32& next_slot);

/// Generates the walker of a plan CheckWalkerPlan accepted into the walker code buffer; null for
/// an empty plan. Any thread.
PFN_SrtWalker BuildWalkerFromPlan(std::span<const WalkerStep> plan, size_t* size = nullptr);

} // namespace Shader
