// The format table of the instance: filled once before the device exists, read lock-free after.
#include <array>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {
namespace {

using F = vk::Format;

// Formats the presenter and the depth substitutes need; no requirement of their own.
constexpr vk::Format kMiscFormats[] = {F::eA2R10G10B10UnormPack32, F::eB8G8R8A8Unorm, F::eB8G8R8A8Srgb,
                                       F::eD24UnormS8Uint};

// Candidates are tried left to right and `eUndefined` fills an unused slot. Each real candidate
// must also be probed by `BuildFormatTable`, or looking it up asserts.
constexpr FormatSubstitute kSubstitutes[] = {
    {F::eR8Srgb, {F::eR8Unorm, F::eUndefined}},
    {F::eR8G8Srgb, {F::eR8G8Unorm, F::eUndefined}},
    {F::eD16UnormS8Uint, {F::eD24UnormS8Uint, F::eD32SfloatS8Uint}},
};

} // namespace

std::span<const FormatSubstitute> FormatSubstitutes() {
    return kSubstitutes;
}

// Must run before any format lookup. The map is built locally and moved in whole at the end,
// replacing what was there.
void Instance::BuildFormatTable() {
    std::unordered_map<vk::Format, vk::FormatProperties3> table;
    const auto probe = [&](vk::Format format) {
        // A format named by several rows or lists is queried once.
        if (table.contains(format)) {
            return;
        }
        vk::FormatProperties3 props3{};
        // The driver fills `props3` through this chain; it carries the 64-bit feature flags that
        // the lookups return.
        vk::FormatProperties2 props2{.pNext = &props3};
        physical_device.getFormatProperties2(format, &props2);
        props3.pNext = nullptr;
        table.emplace(format, props3);
    };
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        probe(row.vk_format);
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        probe(row.vk_format);
    }
    for (const auto format : kMiscFormats) {
        probe(format);
    }
    format_properties = std::move(table);
}

// Joins optimal-tiling and buffer features, so a caller cannot tell which of the two a bit came
// from; linear tiling is left out.
vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// Every requested bit must be present: a request of 0b110 against features 0b010 leaves 0b010 and
// fails. `eUndefined` passes without a lookup.
bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// Falls back to the wanted format itself when no candidate has the flags, so the result is not
// proof of support. `eR8Srgb` becomes `eR8Unorm` if that has all the flags, and otherwise stays
// `eR8Srgb`.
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

// Needs the table from `BuildFormatTable`, since the scans below look up each defined format.
void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    vk::ImageFormatProperties2 result_props{};
    // Only the result code matters: success means the driver accepts a sampled, optimally tiled
    // BC1 image with the block-view flag. The returned limits are dropped.
    supports_block_texel_view =
        physical_device.getImageFormatProperties2(&probe, &result_props) == vk::Result::eSuccess;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}", supports_block_texel_view ? "Yes" : "No");

    // The scans only produce warnings, so they are skipped when those would not be logged.
    // `supports_block_texel_view` must be set before this return.
    if (!Common::Log::ShouldLog(spdlog::level::warn)) {
        return;
    }
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // Keeps the required bits the device lacks: 0b111 required with 0b101 available leaves
        // 0b010. The row stays in use either way.
        const auto missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING(Render_Vulkan,
                        "Surface format data_format={}, number_format={} is not fully supported (vk_format={}, "
                        "missing features={})",
                        row.data_format, row.number_format, vk::to_string(row.vk_format), vk::to_string(missing));
        }
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        const auto missing = row.flags & ~GetFormatFeatureFlags(row.vk_format);
        if (missing) {
            LOG_WARNING(Render_Vulkan,
                        "Depth format z_format={}, stencil_format={} is not fully supported (vk_format={}, missing "
                        "features={})",
                        static_cast<u32>(row.z_format), static_cast<u32>(row.stencil_format),
                        vk::to_string(row.vk_format), vk::to_string(missing));
        }
    }
}

} // namespace Vulkan
