// Test helper: a whole program's instruction list from its words.
#pragma once

#include <vector>

#include "shader_recompiler/frontend/decode.h"

namespace Shader::Gcn::Test {

inline std::vector<GcnInst> DecodeWords(const std::vector<u32>& words) {
    std::vector<GcnInst> list;
    GcnCodeSlice slice{words.data(), words.data() + words.size()};
    GcnDecodeContext context;
    while (!slice.atEnd()) {
        list.push_back(context.decodeInstruction(slice));
    }
    return list;
}

} // namespace Shader::Gcn::Test
