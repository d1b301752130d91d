// What the pipeline cache hands the recompiler about one guest program.
#pragma once

#include <span>

#include "common/types.h"

namespace Shader {

struct ShaderParams {
    static constexpr u32 NumShaderUserData = 16;

    std::span<const u32, NumShaderUserData> user_data;
    std::span<const u32> code;
    u64 hash;

    /// The program's guest address (guest memory is mapped at its own addresses).
    VAddr Base() const { return reinterpret_cast<VAddr>(code.data()); }
};

} // namespace Shader
