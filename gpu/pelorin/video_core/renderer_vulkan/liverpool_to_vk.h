// Pure translations from the GPU's register and descriptor values to Vulkan values, and the two
// format tables. Reentrant, no state beyond the once-per-value warnings; any thread.
//
// Values a game can put in a register or descriptor never stop the process: one warning per value,
// then the nearest sound Vulkan value (or eUndefined for a format, which makes the pipeline fail and
// its draws skipped). Values only the renderer produces keep their stops.
#pragma once

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

struct SurfaceFormatInfo {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags; // what the guest's use of the format calls for
};

struct DepthFormatInfo {
    AmdGpu::DepthBuffer::ZFormat z_format;
    AmdGpu::DepthBuffer::StencilFormat stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

/// The 80 colour rows, in table order (for iteration; lookups use SurfaceFormat).
std::span<const SurfaceFormatInfo> SurfaceFormats();
/// The 6 depth rows.
std::span<const DepthFormatInfo> DepthFormats();

/// The dense lookup [data format][number format] built from the rows at compile time; eUndefined
/// where no row is.
extern const std::array<std::array<vk::Format, 16>, 64> surface_format_table;

/// The table's entry with no warning: eUndefined for a pair without a row.
inline vk::Format TrySurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 number = static_cast<u32>(num_format);
    return data < 64 && number < 16 ? surface_format_table[data][number] : vk::Format::eUndefined;
}

void WarnUnknownSurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);

/// One indexed load. FormatInvalid gives eUndefined quietly; any other pair without a row warns
/// once ("Unknown data_format={} and num_format={}") and gives eUndefined.
inline vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    if (format == vk::Format::eUndefined && data_format != AmdGpu::DataFormat::FormatInvalid) [[unlikely]] {
        WarnUnknownSurfaceFormat(data_format, num_format);
    }
    return format;
}
/// A pair without a row warns once and gives eUndefined.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format, AmdGpu::DepthBuffer::StencilFormat stencil_format);
/// The depth format a colour format is read as when a shader samples it as depth: R16 unorm gives
/// D16, R32 uint and float give D32 float. Any other format warns once and comes back unchanged.
vk::Format PromoteFormatToDepth(vk::Format format);

vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare comp);

/// Whether a draw of this type is something Vulkan can draw; a draw of any other type (None,
/// LineLoop, unnamed values) is to be skipped.
bool IsPrimitiveTypeSupported(AmdGpu::PrimitiveType type);
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
/// An unsupported type warns once and gives ePointList; callers skip such draws before this.
vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);

vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlags CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace mode);

vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendFunc func);
/// Rewrites a min/max blend whose result does not depend on its factors into the equivalent add,
/// since the guest applies the factors before min/max and Vulkan ignores them.
void NormalizeMinMaxBlend(vk::BlendOp& op, vk::BlendFactor& src, vk::BlendFactor& dst,
                          AmdGpu::NumberFormat format);

vk::LogicOp LogicOp(AmdGpu::LogicOp op);

vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerReductionMode FilterMode(AmdGpu::FilterMode mode);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);

vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

/// The colour a fast clear of this colour buffer writes, from its clear words, formats and swizzle.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

/// 1, 2, 4, 8 or 16 samples; anything else stops (the renderer computes these counts).
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
/// The largest supported power of two not above `num_samples`, e1 at worst.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported);

} // namespace Vulkan::LiverpoolToVK
