/*
 * Checks which Vulkan formats may view an image made in another format, and that the table behind
 * that answer covers the formats the renderer can produce. The first two tests probe the relation
 * itself, which depends on direction and falls back to plain equality for formats without a class.
 * The others walk the guest surface, display, depth and substitute formats and demand a class for
 * the results, so that a newly added translation without a table entry fails here.
 */
#include <array>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/image_info.h"

namespace host_compatibility_test {

using VideoCore::IsVulkanFormatCompatible;
using F = vk::Format;

// Order matters in a pair: a BC3 image may be viewed as a 128-bit plain format, but a plain image
// may not be viewed as BC3. Depth formats stay apart from colour formats of equal width, so D16
// cannot be read as R16.
TEST(HostCompatibility, ClassRelationsInBothDirections) {
    struct Case {
        F base, view;
        bool compatible;
    };
    // An undefined view format is accepted for a listed base, while an undefined base accepts no
    // real view format.
    constexpr std::array<Case, 14> cases{{
        {F::eR16Sfloat, F::eR8G8Unorm, true},
        {F::eR8G8Unorm, F::eR16Sfloat, true},
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eBc3UnormBlock, F::eR32G32B32A32Sfloat, true},
        {F::eR32G32B32A32Sfloat, F::eBc3UnormBlock, false},
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eBc1RgbUnormBlock, F::eBc1RgbaUnormBlock, false},
        {F::eBc4UnormBlock, F::eBc1RgbaUnormBlock, false},
        {F::eD16Unorm, F::eR16Unorm, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eB8G8R8A8Unorm, F::eUndefined, true},
        {F::eUndefined, F::eR8Unorm, false},
        {F::eR32Uint, F::eR16Uint, false},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(IsVulkanFormatCompatible(c.base, c.view), c.compatible)
            << vk::to_string(c.base) << " as " << vk::to_string(c.view);
    }
    EXPECT_EQ(VideoCore::FormatCompatibilityClass(F::eX8D24UnormPack32), VideoCore::D24);
}

// A format without a class yields an empty optional. Two such formats match only when equal, so an
// undefined view, which a listed base accepts, is refused here.
TEST(HostCompatibility, UnlistedFormatsMatchOnlyThemselvesInsteadOfStopping) {
    constexpr F unlisted = F::eAstc4x4UnormBlock;
    ASSERT_FALSE(VideoCore::FormatCompatibilityClass(unlisted).has_value());
    EXPECT_TRUE(IsVulkanFormatCompatible(unlisted, unlisted));
    EXPECT_FALSE(IsVulkanFormatCompatible(unlisted, F::eR32G32B32A32Uint));
    EXPECT_FALSE(IsVulkanFormatCompatible(F::eR32G32B32A32Uint, unlisted));
    EXPECT_FALSE(IsVulkanFormatCompatible(unlisted, F::eUndefined));
}

TEST(HostCompatibility, EveryTranslatedGuestFormatIsListed) {
    // All 64 x 16 = 1024 pairs are tried and none is skipped, so whatever is returned for a pair
    // without a translation needs a class too.
    for (u32 data = 0; data < 64; ++data) {
        for (u32 number = 0; number < 16; ++number) {
            const F format = Vulkan::LiverpoolToVK::TrySurfaceFormat(static_cast<AmdGpu::DataFormat>(data),
                                                                     static_cast<AmdGpu::NumberFormat>(number));
            EXPECT_TRUE(VideoCore::FormatCompatibilityClass(format).has_value())
                << data << "/" << number << " " << vk::to_string(format);
        }
    }
    using Libraries::VideoOut::PixelFormat;
    // This list is kept by hand; a display format added to the enum is not covered until it is
    // added here.
    for (const PixelFormat format : {PixelFormat::A8R8G8B8Srgb, PixelFormat::A8B8G8R8Srgb, PixelFormat::A2R10G10B10,
                                     PixelFormat::A2R10G10B10Srgb, PixelFormat::A2R10G10B10Bt2020Pq,
                                     PixelFormat::A16R16G16B16Float}) {
        const F host = VideoCore::ConvertPixelFormat(format);
        EXPECT_TRUE(VideoCore::FormatCompatibilityClass(host).has_value()) << vk::to_string(host);
    }
    for (const auto& row : Vulkan::LiverpoolToVK::DepthFormats()) {
        EXPECT_TRUE(VideoCore::FormatCompatibilityClass(row.vk_format).has_value()) << vk::to_string(row.vk_format);
    }
}

// An image made in a substitute format still meets the texture cache's format relations.
TEST(HostCompatibility, EveryFormatSubstituteIsListed) {
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(Vulkan::FormatSubstitutes().empty());
    for (const Vulkan::FormatSubstitute& entry : Vulkan::FormatSubstitutes()) {
        EXPECT_TRUE(VideoCore::FormatCompatibilityClass(entry.wanted).has_value()) << vk::to_string(entry.wanted);
        for (const F candidate : entry.candidates) {
            // Undefined entries among the candidates are skipped as unused slots.
            if (candidate != F::eUndefined) {
                EXPECT_TRUE(VideoCore::FormatCompatibilityClass(candidate).has_value())
                    << vk::to_string(entry.wanted) << " -> " << vk::to_string(candidate);
            }
        }
    }
}

TEST(HostCompatibility, DepthPromotionGivesListedDepthFormats) {
    namespace LTV = Vulkan::LiverpoolToVK;
    struct Case {
        F from, to;
    };
    // The last row has no depth counterpart and must come back unchanged.
    for (const Case& c : std::array<Case, 4>{{{F::eR16Unorm, F::eD16Unorm},
                                              {F::eR32Uint, F::eD32Sfloat},
                                              {F::eR32Sfloat, F::eD32Sfloat},
                                              {F::eR8G8B8A8Unorm, F::eR8G8B8A8Unorm}}}) {
        EXPECT_EQ(LTV::PromoteFormatToDepth(c.from), c.to) << vk::to_string(c.from);
        EXPECT_TRUE(VideoCore::FormatCompatibilityClass(LTV::PromoteFormatToDepth(c.from)).has_value());
    }
}

} // namespace host_compatibility_test
