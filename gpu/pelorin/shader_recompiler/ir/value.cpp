#include "shader_recompiler/ir/value.h"

#include <cstring>

namespace Shader::IR {

namespace {

constexpr u64 GOLDEN = 0x9E3779B9;

constexpr u64 Mix(u64 value, u64 seed) {
    return value ^ ((value << 12) + (value >> 4) + seed + GOLDEN);
}

} // namespace

u64 Value::Hash() const {
    const u64 tag = static_cast<u64>(type);
    const u64 seed = tag ^ ((tag << 12) + (tag >> 4) + GOLDEN);
    switch (type) {
    case IR::Type::Void:
        return seed;
    case IR::Type::Opaque:
        return reinterpret_cast<u64>(inst);
    case IR::Type::U1:
    case IR::Type::U8:
        return Mix(imm_u8, seed);
    case IR::Type::U16:
    case IR::Type::F16:
        return Mix(imm_u16, seed);
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return Mix(imm_u32, seed);
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return Mix(imm_u64, seed);
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return imm_u64 == other.imm_u64;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return imm_u32 == other.imm_u32;
    case IR::Type::U1:
    case IR::Type::U8:
        return imm_u8 == other.imm_u8;
    case IR::Type::U16:
    case IR::Type::F16:
        return imm_u16 == other.imm_u16;
    case IR::Type::StringLiteral: {
        const std::size_t length = std::strlen(string_literal);
        return length == std::strlen(other.string_literal) &&
               std::memcmp(string_literal, other.string_literal, length) == 0;
    }
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

} // namespace Shader::IR
