// The recompiler's two object pools, kept from shader to shader by their owner.
#pragma once

#include <cstddef>

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/value.h"

namespace Shader {

struct Pools {
    static constexpr std::size_t InstPoolSize = 8192;
    static constexpr std::size_t BlockPoolSize = 32;

    /// Empties both pools for the next shader; every block and instruction pointer dies.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    // Declared in this order so that blocks, which point at the instruction pool and hold its
    // instructions in their lists, are destroyed first.
    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};
};

} // namespace Shader
