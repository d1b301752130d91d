// The fixed IR opcode set and its signature table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// Builds the opcode enum, the signature table and the argument counts from repeated includes of
// one list, opcodes.inc, each under a different OPCODE macro. Because the list order is the same
// each time, an enumerator's value is also its row in META_TABLE and NUM_ARGS, and the accessors
// below index by a plain cast with no bounds check. All tables are computed at compile time.
enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, 6> arg_types;
};

inline constexpr std::size_t NUM_OPCODES = [] {
    std::size_t count = 0;
#define OPCODE(...) ++count;
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    return count;
}();
// Adding or removing an entry in opcodes.inc must be matched here, or the build stops.
static_assert(NUM_OPCODES == 421);

inline constexpr std::array<OpcodeMeta, NUM_OPCODES> META_TABLE = [] {
    using enum Type;
    return std::array<OpcodeMeta, NUM_OPCODES>{{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }};
}();

/// The number of leading non-Void argument types of each opcode.
inline constexpr std::array<u8, NUM_OPCODES> NUM_ARGS = [] {
    std::array<u8, NUM_OPCODES> counts{};
    for (std::size_t op = 0; op < NUM_OPCODES; ++op) {
        u8 count = 0;
        // The size test comes first so that an opcode using all six slots ends the scan without
        // reading past the array.
        while (count < META_TABLE[op].arg_types.size() && META_TABLE[op].arg_types[count] != Type::Void) {
            ++count;
        }
        counts[op] = count;
    }
    return counts;
}();

} // namespace Detail

constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].type;
}

constexpr std::size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<std::size_t>(op)];
}

constexpr Type ArgTypeOf(Opcode op, std::size_t arg_index) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].arg_types[arg_index];
}

constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<std::size_t>(op)].name;
}

} // namespace Shader::IR

// Prints an opcode by its table name, so log messages can take an Opcode directly.
template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    auto format(Shader::IR::Opcode op, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(NameOf(op), ctx);
    }
};
