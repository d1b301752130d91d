// How a cube sampler filters across face edges, derived from its S#. The SPIR-V back end compiles
// these facts into seamless cube lookups, and the stage specialization keys on them, so both read
// them through CubeFilterOf.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct CubeFilter {
    /// Taps across face edges are blended in.
    bool seamless;
    /// The footprint of edge taps is shortened toward its minor axis.
    bool anisotropic;
    /// The sampler's level bias in whole levels, rounded up.
    s8 lod_bias;
    /// The sampler's minimum level in whole levels, rounded up (5 bits).
    u8 min_lod;

    constexpr bool operator==(const CubeFilter&) const = default;
};
static_assert(sizeof(CubeFilter) == 4);

/// All zero unless the sampler's mip filter, filter mode and anisotropy are in range. `is_depth`:
/// the sampler is used for depth comparisons, which blend only for the ordered comparisons.
CubeFilter CubeFilterOf(const AmdGpu::Sampler& sampler, bool is_depth);

} // namespace Shader
