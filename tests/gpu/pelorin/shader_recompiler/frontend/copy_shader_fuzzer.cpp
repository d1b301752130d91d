// Feeds arbitrary words after the copy shader's leading vcc_hi move: the parse either stops with a
// message or returns a mapping consistent with the code, and never reads outside the code (an
// exactly sized buffer) or its two register tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shader_recompiler/frontend/copy_shader.h"
#include "shim/common/assert.h"

using namespace Shader;

namespace {

struct Stopped {};

[[noreturn]] void ThrowStop() {
    throw Stopped{};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KQ_GPU_LOG", "critical", 1); // the warnings of random code are expected
    // Malformed code stops the process in the runtime; here the stop ends the input instead.
    Common::Assert::SetStopHookForTests(&ThrowStop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 4 + 1;
    const auto words = std::make_unique<u32[]>(count);
    words[0] = 0xBEEB03FF;
    std::memcpy(words.get() + 1, data, (count - 1) * 4);
    CopyShaderData result;
    try {
        result = ParseCopyShader({words.get(), count});
    } catch (const Stopped&) {
        return 0;
    }
    // Every ring load takes at least two words; the map holds at most one entry per load.
    if (result.num_comps > count / 2 || result.attr_map.size() > result.num_comps) {
        std::abort();
    }
    u32 highest_param = 0;
    for (const auto& [offset, target] : result.attr_map) {
        const u32 attribute = static_cast<u32>(target.first);
        if (target.second > 3 || attribute > 63) {
            std::abort();
        }
        if (attribute >= static_cast<u32>(IR::Attribute::Param0)) {
            highest_param = std::max(highest_param, attribute - static_cast<u32>(IR::Attribute::Param0) + 1);
        }
    }
    // A later export of the same offset can hide an earlier, higher parameter from the map.
    if (result.num_attrs > 32 || result.num_attrs < highest_param) {
        std::abort();
    }
    return 0;
}
