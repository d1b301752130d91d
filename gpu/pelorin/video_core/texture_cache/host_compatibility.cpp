/*
 * Decides whether an image of one format may be viewed in another by comparing bit masks of
 * compatibility classes. The masks come from a hand-written table, which is sorted by format at
 * compile time so that FormatCompatibilityClass can search it by halving. IsVulkanFormatCompatible
 * looks up both formats and requires the base to have every class bit of the view. A format absent
 * from the table is reported once and matches only itself.
 */
#include "video_core/texture_cache/host_compatibility.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "shim/common/log.h"

namespace VideoCore {

namespace {

using F = vk::Format;

// `classes` is a bit mask, not a single value: block-compressed formats carry one bit for the
// block size and one for the compression scheme.
struct FormatClass {
    F format;
    u32 classes;
};

// The length is spelled out and guarded both ways. One entry too many does not compile. One too
// few leaves a zeroed element, which reads as a second eUndefined and trips the duplicate check
// below.
constexpr std::array<FormatClass, 153> kFormatClasses{{
    {F::eUndefined, NONE},
    // 8 bits
    {F::eR4G4UnormPack8, _8BIT}, {F::eR8Sint, _8BIT}, {F::eR8Snorm, _8BIT}, {F::eR8Srgb, _8BIT},
    {F::eR8Sscaled, _8BIT}, {F::eR8Uint, _8BIT}, {F::eR8Unorm, _8BIT}, {F::eR8Uscaled, _8BIT},
    // 16 bits
    {F::eA1R5G5B5UnormPack16, _16BIT}, {F::eA4B4G4R4UnormPack16, _16BIT}, {F::eA4R4G4B4UnormPack16, _16BIT},
    {F::eB4G4R4A4UnormPack16, _16BIT}, {F::eB5G5R5A1UnormPack16, _16BIT}, {F::eB5G6R5UnormPack16, _16BIT},
    {F::eR10X6UnormPack16, _16BIT}, {F::eR12X4UnormPack16, _16BIT}, {F::eR16Sfloat, _16BIT},
    {F::eR16Sint, _16BIT}, {F::eR16Snorm, _16BIT}, {F::eR16Sscaled, _16BIT}, {F::eR16Uint, _16BIT},
    {F::eR16Unorm, _16BIT}, {F::eR16Uscaled, _16BIT}, {F::eR4G4B4A4UnormPack16, _16BIT},
    {F::eR5G5B5A1UnormPack16, _16BIT}, {F::eR5G6B5UnormPack16, _16BIT}, {F::eR8G8Sint, _16BIT},
    {F::eR8G8Snorm, _16BIT}, {F::eR8G8Srgb, _16BIT}, {F::eR8G8Sscaled, _16BIT}, {F::eR8G8Uint, _16BIT},
    {F::eR8G8Unorm, _16BIT}, {F::eR8G8Uscaled, _16BIT},
    // 24 bits
    {F::eB8G8R8Sint, _24BIT}, {F::eB8G8R8Snorm, _24BIT}, {F::eB8G8R8Srgb, _24BIT}, {F::eB8G8R8Sscaled, _24BIT},
    {F::eB8G8R8Uint, _24BIT}, {F::eB8G8R8Unorm, _24BIT}, {F::eB8G8R8Uscaled, _24BIT}, {F::eR8G8B8Sint, _24BIT},
    {F::eR8G8B8Snorm, _24BIT}, {F::eR8G8B8Srgb, _24BIT}, {F::eR8G8B8Sscaled, _24BIT}, {F::eR8G8B8Uint, _24BIT},
    {F::eR8G8B8Unorm, _24BIT}, {F::eR8G8B8Uscaled, _24BIT},
    // 32 bits
    {F::eA2B10G10R10SintPack32, _32BIT}, {F::eA2B10G10R10SnormPack32, _32BIT},
    {F::eA2B10G10R10SscaledPack32, _32BIT}, {F::eA2B10G10R10UintPack32, _32BIT},
    {F::eA2B10G10R10UnormPack32, _32BIT}, {F::eA2B10G10R10UscaledPack32, _32BIT},
    {F::eA2R10G10B10SintPack32, _32BIT}, {F::eA2R10G10B10SnormPack32, _32BIT},
    {F::eA2R10G10B10SscaledPack32, _32BIT}, {F::eA2R10G10B10UintPack32, _32BIT},
    {F::eA2R10G10B10UnormPack32, _32BIT}, {F::eA2R10G10B10UscaledPack32, _32BIT},
    {F::eA8B8G8R8SintPack32, _32BIT}, {F::eA8B8G8R8SnormPack32, _32BIT}, {F::eA8B8G8R8SrgbPack32, _32BIT},
    {F::eA8B8G8R8SscaledPack32, _32BIT}, {F::eA8B8G8R8UintPack32, _32BIT}, {F::eA8B8G8R8UnormPack32, _32BIT},
    {F::eA8B8G8R8UscaledPack32, _32BIT}, {F::eB10G11R11UfloatPack32, _32BIT}, {F::eB8G8R8A8Sint, _32BIT},
    {F::eB8G8R8A8Snorm, _32BIT}, {F::eB8G8R8A8Srgb, _32BIT}, {F::eB8G8R8A8Sscaled, _32BIT},
    {F::eB8G8R8A8Uint, _32BIT}, {F::eB8G8R8A8Unorm, _32BIT}, {F::eB8G8R8A8Uscaled, _32BIT},
    {F::eE5B9G9R9UfloatPack32, _32BIT}, {F::eR10X6G10X6Unorm2Pack16, _32BIT},
    {F::eR12X4G12X4Unorm2Pack16, _32BIT}, {F::eR16G16Sfloat, _32BIT}, {F::eR16G16Sint, _32BIT},
    {F::eR16G16Snorm, _32BIT}, {F::eR16G16Sscaled, _32BIT}, {F::eR16G16Uint, _32BIT}, {F::eR16G16Unorm, _32BIT},
    {F::eR16G16Uscaled, _32BIT}, {F::eR32Sfloat, _32BIT}, {F::eR32Sint, _32BIT}, {F::eR32Uint, _32BIT},
    {F::eR8G8B8A8Sint, _32BIT}, {F::eR8G8B8A8Snorm, _32BIT}, {F::eR8G8B8A8Srgb, _32BIT},
    {F::eR8G8B8A8Sscaled, _32BIT}, {F::eR8G8B8A8Uint, _32BIT}, {F::eR8G8B8A8Unorm, _32BIT},
    {F::eR8G8B8A8Uscaled, _32BIT},
    // 48 bits
    {F::eR16G16B16Sfloat, _48BIT}, {F::eR16G16B16Sint, _48BIT}, {F::eR16G16B16Snorm, _48BIT},
    {F::eR16G16B16Sscaled, _48BIT}, {F::eR16G16B16Uint, _48BIT}, {F::eR16G16B16Unorm, _48BIT},
    {F::eR16G16B16Uscaled, _48BIT},
    // 64 bits
    {F::eR16G16B16A16Sfloat, _64BIT}, {F::eR16G16B16A16Sint, _64BIT}, {F::eR16G16B16A16Snorm, _64BIT},
    {F::eR16G16B16A16Sscaled, _64BIT}, {F::eR16G16B16A16Uint, _64BIT}, {F::eR16G16B16A16Unorm, _64BIT},
    {F::eR16G16B16A16Uscaled, _64BIT}, {F::eR32G32Sfloat, _64BIT}, {F::eR32G32Sint, _64BIT},
    {F::eR32G32Uint, _64BIT}, {F::eR64Sfloat, _64BIT}, {F::eR64Sint, _64BIT}, {F::eR64Uint, _64BIT},
    // 96, 128, 192, 256 bits
    {F::eR32G32B32Sfloat, _96BIT}, {F::eR32G32B32Sint, _96BIT}, {F::eR32G32B32Uint, _96BIT},
    {F::eR32G32B32A32Sfloat, _128BIT}, {F::eR32G32B32A32Sint, _128BIT}, {F::eR32G32B32A32Uint, _128BIT},
    {F::eR64G64Sfloat, _128BIT}, {F::eR64G64Sint, _128BIT}, {F::eR64G64Uint, _128BIT},
    {F::eR64G64B64Sfloat, _192BIT}, {F::eR64G64B64Sint, _192BIT}, {F::eR64G64B64Uint, _192BIT},
    {F::eR64G64B64A64Sfloat, _256BIT}, {F::eR64G64B64A64Sint, _256BIT}, {F::eR64G64B64A64Uint, _256BIT},
    // Block-compressed: block size and compression class
    {F::eBc1RgbSrgbBlock, _64BIT | BC1_RGB}, {F::eBc1RgbUnormBlock, _64BIT | BC1_RGB},
    {F::eBc1RgbaSrgbBlock, _64BIT | BC1_RGBA}, {F::eBc1RgbaUnormBlock, _64BIT | BC1_RGBA},
    {F::eBc2SrgbBlock, _128BIT | BC2}, {F::eBc2UnormBlock, _128BIT | BC2},
    {F::eBc3SrgbBlock, _128BIT | BC3}, {F::eBc3UnormBlock, _128BIT | BC3},
    {F::eBc4SnormBlock, _64BIT | BC4}, {F::eBc4UnormBlock, _64BIT | BC4},
    {F::eBc5SnormBlock, _128BIT | BC5}, {F::eBc5UnormBlock, _128BIT | BC5},
    {F::eBc6HSfloatBlock, _128BIT | BC6H}, {F::eBc6HUfloatBlock, _128BIT | BC6H},
    {F::eBc7SrgbBlock, _128BIT | BC7}, {F::eBc7UnormBlock, _128BIT | BC7},
    // Depth and stencil
    {F::eD16Unorm, D16}, {F::eX8D24UnormPack32, D24}, {F::eD32Sfloat, D32}, {F::eD16UnormS8Uint, D16S8},
    {F::eD24UnormS8Uint, D24S8}, {F::eD32SfloatS8Uint, D32S8}, {F::eS8Uint, S8},
}};

// Sorting a copy during compilation lets the table above stay grouped by class for reading, and
// costs nothing at run time.
constexpr auto kSortedClasses = [] {
    auto sorted = kFormatClasses;
    std::sort(sorted.begin(), sorted.end(),
              [](const FormatClass& a, const FormatClass& b) { return a.format < b.format; });
    return sorted;
}();

// Equal formats are neighbours after sorting, so comparing each entry with the one before it finds
// any repeat. A repeated format with two different masks would make the lookup result depend on
// sort order.
constexpr bool HasNoDuplicates() {
    for (std::size_t i = 1; i < kSortedClasses.size(); ++i) {
        if (kSortedClasses[i - 1].format == kSortedClasses[i].format) {
            return false;
        }
    }
    return true;
}
static_assert(HasNoDuplicates());

void LogMissingOnce(vk::Format format) {
    // The mutex guards the set, as lookups may come from several threads. insert().second is true
    // only for a format not seen before, so repeated failures on one format log a single line.
    static std::mutex mutex;
    static std::unordered_set<vk::Format> seen;
    std::scoped_lock lock{mutex};
    if (seen.insert(format).second) {
        LOG_ERROR(Render_Vulkan, "Format {} has no compatibility class; treated as compatible only with itself",
                  vk::to_string(format));
    }
}

} // namespace

// Gives the class mask, or nullopt for a format the table does not list. That is distinct from
// eUndefined, which is listed and returns its own mask.
std::optional<u32> FormatCompatibilityClass(vk::Format format) {
    const auto it = std::lower_bound(kSortedClasses.begin(), kSortedClasses.end(), format,
                                     [](const FormatClass& entry, vk::Format f) { return entry.format < f; });
    // lower_bound stops at the first entry not below `format`. For an unlisted format that is the
    // next larger one, or the end if none is larger, so both cases have to be checked.
    if (it == kSortedClasses.end() || it->format != format) {
        return std::nullopt;
    }
    return it->classes;
}

// The order of the arguments matters. With base eBc1RgbUnormBlock (_64BIT and BC1_RGB) and view
// eR16G16B16A16Uint (_64BIT), no view bit is missing from the base and the result is true.
// Swapped, BC1_RGB is missing from the base and the result is false.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view) {
    // Equal formats return before the lookup, so an unlisted format still matches itself and logs
    // nothing.
    if (base == view) {
        return true;
    }
    const std::optional<u32> base_class = FormatCompatibilityClass(base);
    const std::optional<u32> view_class = FormatCompatibilityClass(view);
    if (!base_class || !view_class) [[unlikely]] {
        // Names the base if it is missing, otherwise the view. When both are missing, only the
        // base is reported by this call.
        LogMissingOnce(base_class ? view : base);
        return false;
    }
    // Keeps the view's bits that the base lacks; any left over means the view needs a class the
    // image does not have.
    return (*view_class & ~*base_class) == 0;
}

} // namespace VideoCore
