// Binding counters that continue across the stages of one pipeline: each stage takes its
// binding numbers from where the previous stage stopped. Lives for the building of one pipeline.
#pragma once

#include "common/types.h"

namespace Shader::Backend {

struct Bindings {
    /// Next binding number, shared by buffers, images and samplers.
    u32 unified{};
    /// Next storage-buffer index.
    u32 buffer{};

    bool operator==(const Bindings&) const = default;
};
static_assert(sizeof(Bindings) == 8);

} // namespace Shader::Backend
