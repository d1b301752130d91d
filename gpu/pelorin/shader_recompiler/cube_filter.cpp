#include "shader_recompiler/cube_filter.h"

namespace Shader {

namespace {

bool IsLinear(AmdGpu::Filter filter) {
    return filter == AmdGpu::Filter::Bilinear || filter == AmdGpu::Filter::AnisoLinear;
}

bool IsAniso(AmdGpu::Filter filter) {
    return filter == AmdGpu::Filter::AnisoPoint || filter == AmdGpu::Filter::AnisoLinear;
}

bool IsOrderedCompare(AmdGpu::DepthCompare func) {
    using enum AmdGpu::DepthCompare;
    return func == Less || func == LessEqual || func == Greater || func == GreaterEqual;
}

} // namespace

CubeFilter CubeFilterOf(const AmdGpu::Sampler& sampler, bool is_depth) {
    CubeFilter filter{};
    // Out-of-range fields: the sampler is not one the hardware would filter, so nothing blends.
    if (static_cast<u32>(sampler.mip_filter.Value()) == 3 || static_cast<u32>(sampler.filter_mode.Value()) == 3 ||
        static_cast<u32>(sampler.max_aniso.Value()) >= 5) {
        return filter;
    }
    const AmdGpu::Filter mag = sampler.xy_mag_filter;
    const AmdGpu::Filter min = sampler.xy_min_filter;
    filter.seamless = sampler.disable_cube_wrap == 0 && IsLinear(mag) && IsLinear(min) &&
                      (!is_depth || IsOrderedCompare(sampler.depth_compare_func));
    filter.anisotropic = sampler.max_aniso != AmdGpu::AnisoRatio::One && (IsAniso(mag) || IsAniso(min));
    // Both fields are in 1/256 of a level; (v + 255) >> 8 rounds up, also for negative biases.
    const s32 bias = sampler.lod_bias.Value();
    filter.lod_bias = static_cast<s8>(static_cast<u8>(((bias + 255) >> 8) & 0xFF));
    filter.min_lod = static_cast<u8>(((sampler.min_lod.Value() + 255) >> 8) & 0x1F);
    return filter;
}

} // namespace Shader
