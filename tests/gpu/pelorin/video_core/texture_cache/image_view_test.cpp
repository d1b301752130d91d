// Views on lavapipe: the view infos of T#s, colour and depth targets, and the Vulkan views made for
// them (type, format, aspect, swizzle, usage and range as the driver is asked for them).
#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "image_fixture.h"
#include "shader_recompiler/resource.h"

namespace image_view_test {

using namespace ImageTest;
using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using VideoCore::ImageViewInfo;

// The last image view the driver was asked for, with the records chained to it.
struct ViewRequest {
    // A shallow copy: its pNext still points at the caller's chain, which may be gone after the
    // call. That is why the chained values are copied into the fields below.
    vk::ImageViewCreateInfo ci;
    // Stays empty when no usage record was chained.
    vk::ImageUsageFlags usage;
    // Empty when no record was chained, which is different from a record holding 0.
    std::optional<float> min_lod;
};
// Changes only when a view is really created. A FindView that returns an existing view leaves the
// previous request here, so a test must ask for a new view before reading it.
ViewRequest g_last_view;
// The driver's entry point, saved by the fixture while the spy stands in its place.
PFN_vkCreateImageView g_real_create_view = nullptr;

// Stands in for vkCreateImageView with the same signature and calling convention. It notes the
// request and passes it on unchanged, so the views remain real ones.
VKAPI_ATTR VkResult VKAPI_CALL SpyCreateView(VkDevice device, const VkImageViewCreateInfo* info,
                                             const VkAllocationCallbacks* callbacks, VkImageView* view) {
    // Cleared first, since a request without usage or LOD records would otherwise show those of
    // the one before.
    g_last_view = {};
    g_last_view.ci = *reinterpret_cast<const vk::ImageViewCreateInfo*>(info);
    // Every chained Vulkan structure begins with sType and pNext, so the chain can be walked
    // through the base type and cast once sType is known. Other records are passed over.
    for (auto* next = static_cast<const VkBaseInStructure*>(info->pNext); next != nullptr; next = next->pNext) {
        if (next->sType == VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO) {
            g_last_view.usage = vk::ImageUsageFlags{reinterpret_cast<const VkImageViewUsageCreateInfo*>(next)->usage};
        } else if (next->sType == VK_STRUCTURE_TYPE_IMAGE_VIEW_MIN_LOD_CREATE_INFO_EXT) {
            g_last_view.min_lod = reinterpret_cast<const VkImageViewMinLodCreateInfoEXT*>(next)->minLod;
        }
    }
    return g_real_create_view(device, info, callbacks, view);
}

// Swaps the spy into the global dispatcher for the life of one test. The base is built before the
// swap and torn down after the restore. The restore matters: if the spy stayed installed, the next
// fixture could save it as the real function, and it would then call itself without end.
class ImageViewTest : public ImageFixture {
protected:
    ImageViewTest() {
        g_real_create_view = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView = SpyCreateView;
    }
    ~ImageViewTest() override {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateImageView = g_real_create_view;
    }
};

// The T# fields the cases vary, in their raw form: last_array and last_level are inclusive, and
// min_lod has 8 fraction bits. The defaults describe one level and one layer with an identity
// swizzle.
struct Sharp {
    ImageType type = ImageType::Color2D;
    u32 depth = 0, base_array = 0, last_array = 0, last_level = 0, min_lod = 0;
    NumberFormat number = NumberFormat::Unorm;
    std::array<CompSwizzle, 4> swizzle{CompSwizzle::Red, CompSwizzle::Green, CompSwizzle::Blue, CompSwizzle::Alpha};
};

AmdGpu::Image MakeSharp(const Sharp& s) {
    AmdGpu::Image image{};
    // The T# keeps the address without its low 8 bits, so a base has to be a multiple of 256.
    image.base_address.Assign(0x10'0000'0000 >> 8);
    image.data_format.Assign(static_cast<u32>(DataFormat::Format8_8_8_8));
    image.num_format.Assign(static_cast<u32>(s.number));
    // Width, height and pitch are stored less one, so 63 stands for 64 texels.
    image.width.Assign(63);
    image.height.Assign(63);
    image.pitch.Assign(63);
    image.tiling_index.Assign(static_cast<u32>(AmdGpu::TileMode::Thin1DThin));
    image.type.Assign(s.type);
    image.depth.Assign(s.depth);
    image.base_array.Assign(s.base_array);
    image.last_array.Assign(s.last_array);
    image.last_level.Assign(s.last_level);
    image.min_lod.Assign(s.min_lod);
    image.dst_sel_x.Assign(static_cast<u32>(s.swizzle[0]));
    image.dst_sel_y.Assign(static_cast<u32>(s.swizzle[1]));
    image.dst_sel_z.Assign(static_cast<u32>(s.swizzle[2]));
    image.dst_sel_w.Assign(static_cast<u32>(s.swizzle[3]));
    return image;
}

struct SharpCase {
    const char* name;
    Sharp sharp;
    bool is_array, is_written;
    ImageType type;
    vk::Format format;
    // The view's range as {base level, base layer}, {levels, layers}.
    VideoCore::SubresourceRange range;
    bool identity;
    // The Vulkan type may differ from the guest type: a cube is viewed as a 2D array.
    vk::ImageViewType vk_type;
};

TEST_F(ImageViewTest, DescriptorsGiveTheirViews) {
    // Swaps red and blue. The storage case and the sampled case share it, and only the sampled one
    // is expected to keep it.
    constexpr auto kBgra = std::array{CompSwizzle::Blue, CompSwizzle::Green, CompSwizzle::Red, CompSwizzle::Alpha};
    const std::array<SharpCase, 6> cases{{
        {"2D array read without array indexing",
         {.type = ImageType::Color2DArray, .depth = 3, .base_array = 2, .last_array = 3}, false, false,
         ImageType::Color2D, vk::Format::eR8G8B8A8Unorm, {{0, 2}, {1, 1}}, true, vk::ImageViewType::e2D},
        {"2D array read as an array", {.type = ImageType::Color2DArray, .depth = 3, .base_array = 1, .last_array = 2},
         true, false, ImageType::Color2DArray, vk::Format::eR8G8B8A8Unorm, {{0, 1}, {1, 2}}, true,
         vk::ImageViewType::e2DArray},
        {"cube", {.type = ImageType::Cube, .last_array = 5}, false, false, ImageType::Cube,
         vk::Format::eR8G8B8A8Unorm, {{0, 0}, {1, 6}}, true, vk::ImageViewType::e2DArray},
        {"sRGB storage", {.number = NumberFormat::Srgb, .swizzle = kBgra}, false, true, ImageType::Color2D,
         vk::Format::eR8G8B8A8Unorm, {{0, 0}, {1, 1}}, true, vk::ImageViewType::e2D},
        {"sRGB sampled with a swizzle", {.number = NumberFormat::Srgb, .swizzle = kBgra}, false, false,
         ImageType::Color2D, vk::Format::eR8G8B8A8Srgb, {{0, 0}, {1, 1}}, false, vk::ImageViewType::e2D},
        {"mip chain", {.last_level = 3, .min_lod = 384}, false, false, ImageType::Color2D,
         vk::Format::eR8G8B8A8Unorm, {{0, 0}, {4, 1}}, true, vk::ImageViewType::e2D},
    }};
    for (const SharpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AmdGpu::Image sharp = MakeSharp(c.sharp);
        Shader::ImageResource desc{};
        // The same T# gives different views depending on how the shader uses it. With layers 2 to
        // 3 and no array indexing only layer 2 is viewed, whereas layers 1 to 2 read as an array
        // give base 1 and count 2.
        desc.is_array = c.is_array;
        desc.is_written = c.is_written;
        const ImageViewInfo info{sharp, desc};
        EXPECT_EQ(info.type, c.type);
        // An sRGB descriptor that is written becomes plain Unorm, while the sampled one keeps the
        // sRGB format.
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.range, c.range);
        EXPECT_EQ(info.is_storage, c.is_written);
        // The LOD is carried raw, 384 in the mip chain case; turning it into levels is left to
        // ViewMinLod.
        EXPECT_EQ(info.min_lod, c.sharp.min_lod);
        EXPECT_EQ(info.mapping == VideoCore::kIdentityMapping, c.identity);

        // Built from the same descriptor and resource as the view info, so that the viewed range
        // lies inside the image.
        VideoCore::ImageInfo image_info{sharp, desc};
        ASSERT_TRUE(image_info.IsDescribable());
        VideoCore::Image& image = MakeImage(image_info);
        ASSERT_FALSE(image.allocation_failed);
        // The image is new in each case and has no views yet, so this call reaches the driver and
        // the spy holds the request for this very view.
        const VideoCore::ImageView& view = image.FindView(info);
        const vk::ImageViewCreateInfo& ci = g_last_view.ci;
        EXPECT_EQ(ci.image, image.GetImage());
        EXPECT_EQ(ci.viewType, c.vk_type);
        EXPECT_EQ(ci.format, c.format);
        // Vulkan orders the fields as base level, level count, base layer, layer count, so base
        // and extent are interleaved here.
        EXPECT_EQ(ci.subresourceRange, (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, c.range.base.level,
                                                                   c.range.extent.levels, c.range.base.layer,
                                                                   c.range.extent.layers}));
        if (c.identity) {
            // An identity mapping must arrive as the default eIdentity values, which Vulkan
            // requires for views used as storage.
            EXPECT_EQ(ci.components, vk::ComponentMapping{});
        } else {
            EXPECT_EQ(ci.components.r, vk::ComponentSwizzle::eB);
            EXPECT_EQ(ci.components.b, vk::ComponentSwizzle::eR);
        }
        // Both conditions are needed: the image may have lost Storage because the device refused
        // it, and a view cannot ask for usage its image lacks.
        EXPECT_EQ(static_cast<bool>(g_last_view.usage & vk::ImageUsageFlagBits::eStorage),
                  c.is_written && (image.usage_flags & vk::ImageUsageFlagBits::eStorage));
        // The record needs device support and is left out for 0, which would limit nothing.
        EXPECT_EQ(g_last_view.min_lod.has_value(), c.sharp.min_lod != 0 && instance.IsImageViewMinLodSupported());
        // The cached view keeps the guest type, so the cube still reads Cube here although the
        // driver was asked for a 2D array.
        EXPECT_EQ(view.info.type, c.type);
    }
}

// The raw LOD is divided by 256 and limited to the last level of the range. 384 gives 1.5 on
// levels 0 to 3 but 0 on a single level; 0x400 is 4.0 and is cut to level 2 on levels 1 to 2. A
// value below the base is not raised: 256 on levels 2 to 3 stays 1.0.
TEST(ImageViewMinLod, IsTheDescriptorsLodUpToTheLastLevel) {
    struct Case {
        u32 min_lod;
        u16 base, levels;
        float expected;
    };
    for (const Case& c : {Case{384, 0, 4, 1.5f}, Case{384, 0, 1, 0.0f}, Case{0x400, 1, 2, 2.0f}, Case{256, 2, 2, 1.0f}}) {
        ImageViewInfo info;
        info.min_lod = c.min_lod;
        info.range = {{c.base, 0}, {c.levels, 1}};
        EXPECT_EQ(VideoCore::ViewMinLod(info), c.expected) << c.min_lod << " on " << c.base << "+" << c.levels;
    }
}

TEST_F(ImageViewTest, AVolumeViewOfAFlatImageIsLoggedAndMadeFlat) {
    VideoCore::Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
    ImageViewInfo info;
    info.type = ImageType::Color3D;
    // The message is written while the view is being made, so the capture must surround FindView.
    testing::internal::CaptureStderr();
    const VideoCore::ImageView& view = image.FindView(info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("image view type Color3D is incompatible with image type Color2D, using Color2D"),
              std::string::npos)
        << log;
    // The info stored with the view carries the corrected type, not only the request sent to the
    // driver.
    EXPECT_EQ(view.info.type, ImageType::Color2D);
    EXPECT_EQ(g_last_view.ci.viewType, vk::ImageViewType::e2D);
}

// The requested format serves only to choose the aspect: the 32-bit float formats choose depth and
// the 8-bit integer formats choose stencil. The Vulkan view keeps the image's own combined format,
// because depth-stencil formats cannot be reinterpreted through a view.
TEST_F(ImageViewTest, DepthAndStencilFormatsViewOneAspectOfADepthImage) {
    VideoCore::ImageInfo image_info = ColorInfo(vk::Format::eD32SfloatS8Uint, 16, 16);
    image_info.props.is_depth = true;
    image_info.props.has_stencil = true;
    VideoCore::Image& image = MakeImage(image_info);
    struct Case {
        vk::Format format;
        vk::ImageAspectFlags aspect;
    };
    for (const Case& c : {Case{vk::Format::eR32Sfloat, vk::ImageAspectFlagBits::eDepth},
                          Case{vk::Format::eD32Sfloat, vk::ImageAspectFlagBits::eDepth},
                          Case{vk::Format::eR8Uint, vk::ImageAspectFlagBits::eStencil},
                          Case{vk::Format::eS8Uint, vk::ImageAspectFlagBits::eStencil}}) {
        SCOPED_TRACE(vk::to_string(c.format));
        ImageViewInfo info;
        info.format = c.format;
        // The four infos differ in format, so each makes its own view on the shared image and
        // refreshes the spy's record.
        image.FindView(info);
        EXPECT_EQ(g_last_view.ci.format, vk::Format::eD32SfloatS8Uint);
        EXPECT_EQ(g_last_view.ci.subresourceRange.aspectMask, c.aspect);
    }
}

TEST_F(ImageViewTest, RangesPastTheImageKeepWhatLiesInside) {
    // Two levels and three layers, so the last valid level is 1 and the last valid layer is 2.
    VideoCore::Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 2, 3));
    ImageViewInfo info;
    info.type = ImageType::Color2DArray;
    // Asks for levels 1 to 4 and layers 2 to 6. One level and one layer of that exist, so both
    // counts shrink to 1.
    info.range = {{1, 2}, {4, 5}};
    image.FindView(info);
    EXPECT_EQ(g_last_view.ci.subresourceRange,
              (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 1, 1, 2, 1}));
    // Here even the base lies outside. It moves back to the last level and layer, leaving a range
    // that is never empty, as Vulkan requires.
    info.range = {{7, 9}, {1, 1}};
    image.FindView(info);
    EXPECT_EQ(g_last_view.ci.subresourceRange,
              (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 1, 1, 2, 1}));
}

TEST(TargetViewInfo, TargetsViewTheirSlicesAndNeverWrap) {
    struct Case {
        const char* name;
        // Inclusive slice numbers as the target's view register holds them, so 2 and 5 name four
        // slices.
        u32 start, max;
        bool linear_general;
        VideoCore::SubresourceRange range;
        ImageType type;
    };
    // With start 6 and max 3 an unsigned count of max - start + 1 would wrap to a huge number;
    // instead the start is pulled back to slice 3 with one layer. The linear general case ignores
    // its start of 2 and covers slices 0 to 5, which makes six layers.
    const std::array<Case, 4> cases{{
        {"slices 2 to 5", 2, 5, false, {{0, 2}, {1, 4}}, ImageType::Color2DArray},
        {"one slice", 3, 3, false, {{0, 3}, {1, 1}}, ImageType::Color2D},
        {"start past the last slice", 6, 3, false, {{0, 3}, {1, 1}}, ImageType::Color2D},
        {"linear general starts at 0", 2, 5, true, {{0, 0}, {1, 6}}, ImageType::Color2DArray},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AmdGpu::ColorBuffer color{};
        color.base_address = 0x1000;
        color.info.format.Assign(DataFormat::Format8_8_8_8);
        color.info.linear_general.Assign(c.linear_general ? 1 : 0);
        color.view.slice_start.Assign(c.start);
        color.view.slice_max.Assign(c.max);
        const ImageViewInfo info{color};
        EXPECT_EQ(info.range, c.range);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.format, vk::Format::eR8G8B8A8Unorm);
        EXPECT_FALSE(info.is_storage);
        EXPECT_TRUE(info.mapping == VideoCore::kIdentityMapping);

        // The expected range from slice 0 comes from a flag of the colour target. The depth target
        // below is given no such flag, so the case does not apply to it.
        if (c.linear_general) {
            continue;
        }
        AmdGpu::DepthBuffer depth{};
        depth.z_info.format.Assign(AmdGpu::ZFormat::Z32Float);
        // The stencil format is what turns the expected host format from plain D32 into the
        // combined one.
        depth.stencil_info.format.Assign(AmdGpu::StencilFormat::Stencil8);
        AmdGpu::DepthView view{};
        view.slice_start.Assign(c.start);
        view.slice_max.Assign(c.max);
        AmdGpu::DepthControl control{};
        // With depth writes enabled the view info is expected to be marked as storage, unlike that
        // of the colour target.
        control.depth_write_enable.Assign(1);
        const ImageViewInfo depth_info{depth, view, control};
        EXPECT_EQ(depth_info.range, c.range);
        EXPECT_EQ(depth_info.type, c.type);
        EXPECT_EQ(depth_info.format, vk::Format::eD32SfloatS8Uint);
        EXPECT_TRUE(depth_info.is_storage);
    }
}

} // namespace image_view_test

namespace image_view_test {

// View infos are compared word by word: a change to any one field tells two apart, and copies made
// from different starting values compare equal.
TEST(ImageViewInfoCompare, EveryFieldTellsTwoViewsApart) {
    using Change = void (*)(ImageViewInfo&);
    // Each entry changes one field to a value that must differ from the default, or its comparison
    // would fail. The lambdas capture nothing, which lets them convert to plain function pointers.
    const std::pair<const char*, Change> changes[] = {
        {"type", [](ImageViewInfo& v) { v.type = ImageType::Color3D; }},
        {"format", [](ImageViewInfo& v) { v.format = vk::Format::eR8G8B8A8Srgb; }},
        {"base level", [](ImageViewInfo& v) { v.range.base.level = 1; }},
        {"base layer", [](ImageViewInfo& v) { v.range.base.layer = 1; }},
        {"levels", [](ImageViewInfo& v) { v.range.extent.levels = 2; }},
        {"layers", [](ImageViewInfo& v) { v.range.extent.layers = 6; }},
        {"swizzle r", [](ImageViewInfo& v) { v.mapping.r = CompSwizzle::Zero; }},
        {"swizzle a", [](ImageViewInfo& v) { v.mapping.a = CompSwizzle::One; }},
        {"min lod", [](ImageViewInfo& v) { v.min_lod = 256; }},
        {"storage", [](ImageViewInfo& v) { v.is_storage = true; }},
    };
    const ImageViewInfo base;
    for (const auto& [what, change] : changes) {
        ImageViewInfo other = base;
        change(other);
        // Checked both ways round, so that the result cannot depend on which side holds the
        // changed field.
        EXPECT_FALSE(other == base) << what;
        EXPECT_FALSE(base == other) << what;
        // Changed there and back: equal again.
        ImageViewInfo back = other;
        // Starting from the changed value shows that assignment overwrites everything the
        // comparison looks at, with nothing left of the old contents.
        back = base;
        EXPECT_TRUE(back == base) << what;
    }
}

} // namespace image_view_test
