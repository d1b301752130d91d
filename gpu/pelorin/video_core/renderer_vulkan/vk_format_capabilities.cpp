// The format table of the instance: filled once before the device exists, read lock-free after.
#include <array>

#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

using F = vk::Format;
using Feat = vk::FormatFeatureFlagBits2;

constexpr vk::FormatFeatureFlags2 kRenderable =
    Feat::eSampledImage | Feat::eStorageImage | Feat::eColorAttachment | Feat::eTransferSrc |
    Feat::eTransferDst | Feat::eStorageReadWithoutFormat | Feat::eStorageWriteWithoutFormat;
constexpr vk::FormatFeatureFlags2 kRenderableVertex = kRenderable | Feat::eVertexBuffer;
constexpr vk::FormatFeatureFlags2 kSampledVertex =
    Feat::eSampledImage | Feat::eVertexBuffer | Feat::eTransferSrc | Feat::eTransferDst;
constexpr vk::FormatFeatureFlags2 kSampledColor =
    Feat::eSampledImage | Feat::eColorAttachment | Feat::eTransferSrc | Feat::eTransferDst;
constexpr vk::FormatFeatureFlags2 kSampled = Feat::eSampledImage | Feat::eTransferSrc | Feat::eTransferDst;
constexpr vk::FormatFeatureFlags2 kDepth = Feat::eDepthStencilAttachment;

struct FormatNeed {
    vk::Format format;
    vk::FormatFeatureFlags2 flags;
};

// What the renderer needs of the colour surface formats the guest can describe. A format may be
// listed twice when two guest formats map to it with different needs.
constexpr FormatNeed kSurfaceFormatNeeds[] = {
    {F::eUndefined, kRenderable},
    {F::eR8Unorm, kRenderableVertex}, {F::eR8Snorm, kRenderableVertex}, {F::eR8Uint, kRenderableVertex},
    {F::eR8Sint, kRenderableVertex}, {F::eR8Srgb, kSampledColor},
    {F::eR16Unorm, kRenderableVertex}, {F::eR16Snorm, kRenderableVertex}, {F::eR16Uint, kRenderableVertex},
    {F::eR16Sint, kRenderableVertex}, {F::eR16Sfloat, kRenderableVertex},
    {F::eR8G8Unorm, kRenderableVertex}, {F::eR8G8Snorm, kRenderableVertex}, {F::eR8G8Uint, kRenderableVertex},
    {F::eR8G8Sint, kRenderableVertex}, {F::eR8G8Srgb, kSampledColor},
    {F::eR32Uint, kRenderableVertex}, {F::eR32Sint, kRenderableVertex}, {F::eR32Sfloat, kRenderableVertex},
    {F::eR16G16Unorm, kRenderableVertex}, {F::eR16G16Snorm, kRenderableVertex},
    {F::eR16G16Uint, kRenderableVertex}, {F::eR16G16Sint, kRenderableVertex},
    {F::eR16G16Sfloat, kRenderableVertex}, {F::eB10G11R11UfloatPack32, kRenderableVertex},
    {F::eA2B10G10R10UnormPack32, kRenderableVertex}, {F::eA2B10G10R10SnormPack32, kRenderableVertex},
    {F::eA2B10G10R10UintPack32, kRenderableVertex}, {F::eA2B10G10R10SintPack32, kRenderableVertex},
    {F::eR8G8B8A8Unorm, kRenderableVertex}, {F::eR8G8B8A8Snorm, kRenderableVertex},
    {F::eR8G8B8A8Uint, kRenderableVertex}, {F::eR8G8B8A8Sint, kRenderableVertex},
    {F::eR8G8B8A8Srgb, kSampledColor},
    {F::eR32G32Uint, kRenderableVertex}, {F::eR32G32Sint, kRenderableVertex},
    {F::eR32G32Sfloat, kRenderableVertex},
    {F::eR16G16B16A16Unorm, kRenderableVertex}, {F::eR16G16B16A16Snorm, kRenderableVertex},
    {F::eR16G16B16A16Snorm, kSampledVertex}, {F::eR16G16B16A16Uint, kRenderableVertex},
    {F::eR16G16B16A16Sint, kRenderableVertex}, {F::eR16G16B16A16Sfloat, kRenderableVertex},
    {F::eR32G32B32Uint, kSampledVertex}, {F::eR32G32B32Sint, kSampledVertex},
    {F::eR32G32B32Sfloat, kSampledVertex},
    {F::eR32G32B32A32Uint, kRenderableVertex}, {F::eR32G32B32A32Sint, kRenderableVertex},
    {F::eR32G32B32A32Sfloat, kRenderableVertex},
    {F::eR5G6B5UnormPack16, kRenderable}, {F::eA1R5G5B5UnormPack16, kRenderable},
    {F::eR5G5B5A1UnormPack16, kRenderable}, {F::eB4G4R4A4UnormPack16, kRenderable},
    {F::eE5B9G9R9UfloatPack32, kSampled},
    {F::eBc1RgbaUnormBlock, kSampled}, {F::eBc1RgbaSrgbBlock, kSampled}, {F::eBc2UnormBlock, kSampled},
    {F::eBc2SrgbBlock, kSampled}, {F::eBc3UnormBlock, kSampled}, {F::eBc3SrgbBlock, kSampled},
    {F::eBc4UnormBlock, kSampled}, {F::eBc4SnormBlock, kSampled}, {F::eBc5UnormBlock, kSampled},
    {F::eBc5SnormBlock, kSampled}, {F::eBc6HUfloatBlock, kSampled}, {F::eBc6HSfloatBlock, kSampled},
    {F::eBc7UnormBlock, kSampled}, {F::eBc7SrgbBlock, kSampled},
};

constexpr FormatNeed kDepthFormatNeeds[] = {
    {F::eUndefined, kDepth},    {F::eD16Unorm, kDepth},         {F::eD16UnormS8Uint, kDepth},
    {F::eD32Sfloat, kDepth},    {F::eD32SfloatS8Uint, kDepth},  {F::eD32SfloatS8Uint, kDepth},
};

// Formats the presenter and the depth substitutes need; no requirement of their own.
constexpr vk::Format kMiscFormats[] = {F::eA2R10G10B10UnormPack32, F::eB8G8R8A8Unorm, F::eB8G8R8A8Srgb,
                                       F::eD24UnormS8Uint};

struct Substitutes {
    vk::Format wanted;
    std::array<vk::Format, 2> candidates;
};
constexpr Substitutes kSubstitutes[] = {
    {F::eR8Srgb, {F::eR8Unorm, F::eUndefined}},
    {F::eR8G8Srgb, {F::eR8G8Unorm, F::eUndefined}},
    {F::eD16UnormS8Uint, {F::eD24UnormS8Uint, F::eD32SfloatS8Uint}},
};

} // namespace

void Instance::BuildFormatTable() {
    std::unordered_map<vk::Format, vk::FormatProperties3> table;
    const auto probe = [&](vk::Format format) {
        if (table.contains(format)) {
            return;
        }
        vk::FormatProperties3 props3{};
        vk::FormatProperties2 props2{.pNext = &props3};
        physical_device.getFormatProperties2(format, &props2);
        props3.pNext = nullptr;
        table.emplace(format, props3);
    };
    for (const auto& need : kSurfaceFormatNeeds) {
        probe(need.format);
    }
    for (const auto& need : kDepthFormatNeeds) {
        probe(need.format);
    }
    for (const auto format : kMiscFormats) {
        probe(format);
    }
    format_properties = std::move(table);
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined || IsFormatSupported(format, flags)) {
        return format;
    }
    for (const auto& entry : kSubstitutes) {
        if (entry.wanted != format) {
            continue;
        }
        for (const auto candidate : entry.candidates) {
            if (candidate != vk::Format::eUndefined && IsFormatSupported(candidate, flags)) {
                return candidate;
            }
        }
    }
    return format;
}

void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    vk::ImageFormatProperties2 result_props{};
    supports_block_texel_view =
        physical_device.getImageFormatProperties2(&probe, &result_props) == vk::Result::eSuccess;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}", supports_block_texel_view ? "Yes" : "No");

    if (!Common::Log::ShouldLog(spdlog::level::warn)) {
        return;
    }
    for (const auto& need : kSurfaceFormatNeeds) {
        if (need.format == vk::Format::eUndefined) {
            continue;
        }
        const auto missing = need.flags & ~GetFormatFeatureFlags(need.format);
        if (missing) {
            LOG_WARNING(Render_Vulkan, "Surface format vk_format={} is not fully supported (missing features={})",
                        vk::to_string(need.format), vk::to_string(missing));
        }
    }
    for (const auto& need : kDepthFormatNeeds) {
        if (need.format == vk::Format::eUndefined) {
            continue;
        }
        const auto missing = need.flags & ~GetFormatFeatureFlags(need.format);
        if (missing) {
            LOG_WARNING(Render_Vulkan, "Depth format vk_format={} is not fully supported (missing features={})",
                        vk::to_string(need.format), vk::to_string(missing));
        }
    }
}

} // namespace Vulkan
