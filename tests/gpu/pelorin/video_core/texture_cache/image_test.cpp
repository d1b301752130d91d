// Cached images on lavapipe: usage, create flags, aspect and host format by surface kind (the
// storage fallback checked against the device's own answer), images without a format, allocation
// past the budget, barrier tracking and the view list.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "image_fixture.h"

namespace {

using namespace ImageTest;
using AmdGpu::ImageType;
using Usage = vk::ImageUsageFlagBits;
using Create = vk::ImageCreateFlagBits;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using VideoCore::Image;
using VideoCore::ImageInfo;

// Images are made through the fixture, and what they recorded is compared with expectations worked
// out here: create info, usage, aspect, allocation size, identity, barriers and views. Where the
// result depends on the device, the expectation is derived from the same capabilities and format
// query rather than fixed. Barrier and view tests call the image repeatedly, because its tracked
// state and its view list change what the next call gives. The budget test works on bare images in
// a capped allocator, and one barrier test also submits its commands to the GPU.
class ImageTest : public ImageFixture {};

struct KindCase {
    const char* name;
    ImageInfo info;
    // What the image must have on any device; the loop adds Storage to it when the device accepts
    // it.
    vk::ImageUsageFlags usage; // before the storage fallback and the device's optional usage
    // True when Storage should be asked for at all. Depth surfaces do not ask, and 4-sample colour
    // asks only with ms_storage.
    bool asks_storage;
    vk::ImageAspectFlags aspect;
};

// Starts from a 64x64 colour info with one level and one layer and overrides the type and props
// afterwards. Nothing here checks the format against the props, so a caller has to pass flags that
// suit the format.
ImageInfo Kind(vk::Format format, ImageType type, u32 samples, bool block, bool depth, bool stencil, bool volume) {
    ImageInfo info = ColorInfo(format, 64, 64, 1, 1, samples);
    info.type = type;
    info.props.is_block = block;
    info.props.is_depth = depth;
    info.props.has_stencil = stencil;
    info.props.is_volume = volume;
    if (volume) {
        // Four slices make the volume a real 3D extent; the other kinds keep the depth ColorInfo
        // gave them.
        info.size.depth = 4;
    }
    return info;
}

TEST_F(ImageTest, SurfaceKindsGetTheirUsageFlagsAspectAndFormat) {
    constexpr vk::ImageUsageFlags kBase = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
    const VideoCore::DeviceCaps caps = VideoCore::GetDeviceCaps(instance);
    // The feedback-loop usage is expected on colour attachments alone, and only where the device
    // offers it. Block-coded and depth kinds leave it out.
    const vk::ImageUsageFlags color_extra =
        caps.feedback_loop ? vk::ImageUsageFlags{Usage::eAttachmentFeedbackLoopEXT} : vk::ImageUsageFlags{};
    const std::array<KindCase, 9> cases{{
        {"block-coded", Kind(vk::Format::eBc1RgbaUnormBlock, ImageType::Color2D, 1, true, false, false, false),
         kBase, true, vk::ImageAspectFlagBits::eColor},
        {"depth", Kind(vk::Format::eD32Sfloat, ImageType::Color2D, 1, false, true, false, false),
         kBase | Usage::eDepthStencilAttachment, false, vk::ImageAspectFlagBits::eDepth},
        {"depth with stencil", Kind(vk::Format::eD32SfloatS8Uint, ImageType::Color2D, 1, false, true, true, false),
         kBase | Usage::eDepthStencilAttachment, false,
         vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil},
        {"colour, 1 sample", Kind(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 1, false, false, false, false),
         kBase | Usage::eColorAttachment | color_extra, true, vk::ImageAspectFlagBits::eColor},
        {"colour, 4 samples", Kind(vk::Format::eR8G8B8A8Unorm, ImageType::Color2D, 4, false, false, false, false),
         kBase | Usage::eColorAttachment | color_extra, caps.ms_storage, vk::ImageAspectFlagBits::eColor},
        {"sRGB colour", Kind(vk::Format::eR8G8B8A8Srgb, ImageType::Color2D, 1, false, false, false, false),
         kBase | Usage::eColorAttachment | color_extra, true, vk::ImageAspectFlagBits::eColor},
        // lavapipe has no storage for it: the fallback drops Storage.
        {"5-6-5 colour", Kind(vk::Format::eR5G6B5UnormPack16, ImageType::Color2D, 1, false, false, false, false),
         kBase | Usage::eColorAttachment | color_extra, true, vk::ImageAspectFlagBits::eColor},
        {"volume", Kind(vk::Format::eR16G16B16A16Sfloat, ImageType::Color3D, 1, false, false, false, true),
         kBase | Usage::eColorAttachment | color_extra, true, vk::ImageAspectFlagBits::eColor},
        {"1D", Kind(vk::Format::eR32Sfloat, ImageType::Color1D, 1, false, false, false, false),
         kBase | Usage::eColorAttachment | color_extra, true, vk::ImageAspectFlagBits::eColor},
    }};
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image& image = MakeImage(c.info);
        ASSERT_FALSE(image.allocation_failed);
        // The create info kept by the backing is the final one, after any fallback, so it shows
        // what the image was really created with.
        const vk::ImageCreateInfo& ci = image.backing->image.image_ci;

        // Both flags are expected on every kind; the two branches below add what depends on the
        // surface and the device.
        vk::ImageCreateFlags flags = Create::eMutableFormat | Create::eExtendedUsage;
        if (c.info.props.is_volume) {
            // A volume needs this flag so that its slices can be viewed as 2D array layers. The 2D
            // view flag comes from an extension and is therefore tied to the capability.
            flags |= Create::e2DArrayCompatible;
            if (caps.view_2d_of_3d) {
                flags |= Create::e2DViewCompatibleEXT;
            }
        }
        if (c.info.props.is_block && caps.block_texel_view) {
            flags |= Create::eBlockTexelViewCompatible;
        }
        EXPECT_EQ(ci.flags, flags);
        // Only Color3D becomes a Vulkan 3D image. The 1D case is expected as a 2D image.
        EXPECT_EQ(ci.imageType, c.info.type == ImageType::Color3D ? vk::ImageType::e3D : vk::ImageType::e2D);
        EXPECT_EQ(ci.format, c.info.pixel_format);
        // Vulkan's sample count bits have the value of the count itself, so the cast turns 1 into
        // e1 and 4 into e4.
        EXPECT_EQ(ci.samples, static_cast<vk::SampleCountFlagBits>(c.info.num_samples));
        EXPECT_EQ(image.aspect_mask, c.aspect);

        // Storage stays exactly when the device takes the format with it.
        vk::ImageUsageFlags expected = c.usage;
        if (c.asks_storage) {
            // The query must use the type, flags and full usage of the image, as each of them can
            // change the driver's answer. Asking with c.usage alone would not tell whether Storage
            // is accepted.
            const auto answer = instance.GetPhysicalDevice().getImageFormatProperties(
                ci.format, ci.imageType, vk::ImageTiling::eOptimal, c.usage | Usage::eStorage, ci.flags);
            if (answer.result == vk::Result::eSuccess) {
                expected |= Usage::eStorage;
            } else {
                // An unsupported format is the one refusal that explains a missing Storage bit;
                // another error, such as running out of memory, fails the test.
                EXPECT_EQ(answer.result, vk::Result::eErrorFormatNotSupported);
            }
        }
        EXPECT_EQ(ci.usage, expected);
        EXPECT_EQ(image.usage_flags, expected);
        // The feature mask is expected without StorageImage for all nine kinds, including those
        // whose usage keeps Storage.
        EXPECT_FALSE(image.format_features & vk::FormatFeatureFlagBits2::eStorageImage);
        EXPECT_GT(image.SizeBytes(), 0u);
    }
}

TEST_F(ImageTest, MultisampleColourHasNoStorageWithoutMultisampleStorageImages) {
    // The filter has to be in place before the image is made, since its usage is settled at
    // creation.
    VideoCore::SetDeviceCapsFilter([](VideoCore::DeviceCaps& caps) { caps.ms_storage = false; });
    const Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 32, 32, 1, 1, 4));
    ASSERT_FALSE(image.allocation_failed);
    EXPECT_FALSE(image.usage_flags & Usage::eStorage);
    EXPECT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    const Image& single = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 32, 32));
    // The same format with one sample keeps Storage under the same filter, so the capability
    // affects multisampled images alone.
    EXPECT_TRUE(single.usage_flags & Usage::eStorage);
}

TEST_F(ImageTest, UndefinedFormatMakesNoBackingAndNoAllocation) {
    // Counted before the image exists, so that an allocation made for it would show in the
    // comparison below.
    const u64 allocations = AllocationCount(instance.GetAllocator());
    const Image& image = MakeImage(ColorInfo(vk::Format::eUndefined, 16, 16));
    EXPECT_EQ(image.backing, nullptr);
    EXPECT_TRUE(image.backing_images.empty());
    // Identity 0 means that no Vulkan image was made; real images start above it.
    EXPECT_EQ(image.image_uid, 0u);
    EXPECT_FALSE(image.allocation_failed);
    EXPECT_EQ(image.GetImage(), vk::Image{});
    EXPECT_EQ(AllocationCount(instance.GetAllocator()), allocations);
    // Images with a format take increasing identities.
    const Image& a = MakeImage(ColorInfo(vk::Format::eR8Unorm, 16, 16));
    const Image& b = MakeImage(ColorInfo(vk::Format::eR8Unorm, 16, 16));
    EXPECT_GT(a.image_uid, 0u);
    // Nothing else creates an image between the two, so the identities differ by exactly one.
    EXPECT_EQ(b.image_uid, a.image_uid + 1);
}

TEST_F(ImageTest, AllocationPastTheBudgetIsNotedAndSucceedsOnce) {
    // 16 MiB, which puts the budget at 12.8 MiB. The first image must land between the two
    // numbers.
    constexpr u64 kCap = 16u << 20; // the budget is 80% of it
    VkTest::CappedAllocator capped{instance, kCap};
    const auto image_ci = [](u32 side) {
        return vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                   .format = vk::Format::eR8G8B8A8Unorm,
                                   .extent = {side, side, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = vk::SampleCountFlagBits::e1,
                                   .tiling = vk::ImageTiling::eOptimal,
                                   .usage = Usage::eSampled | Usage::eTransferDst};
    };
    // The message is printed during TryCreate, so the capture has to start before it and is read
    // back before any assertion can leave the test.
    testing::internal::CaptureStdout();
    VideoCore::UniqueImage over{instance.GetDevice(), capped.allocator};
    const bool created = over.TryCreate(image_ci(1900)); // about 13.8 MiB: past 80%, inside the heap
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(created);
    EXPECT_TRUE(over);
    // 1900 x 1900 texels of 4 bytes are 14,440,000 bytes; the driver may add padding, hence at
    // least rather than equal.
    EXPECT_GE(over.size_bytes, u64{1900} * 1900 * 4);
    EXPECT_NE(printed.find("video memory full: image memory allocated past the driver's budget"), std::string::npos)
        << printed;

    // Past the heap itself: reported as failure, nothing held, the create info kept.
    VideoCore::UniqueImage too_big{instance.GetDevice(), capped.allocator};
    // This image needs 4 MiB and would fit in an empty heap. It fails because the first still
    // holds about 13.8 MiB, and the two together pass 16 MiB, so the first must stay alive until
    // here.
    EXPECT_FALSE(too_big.TryCreate(image_ci(1024)));
    EXPECT_FALSE(too_big);
    EXPECT_EQ(too_big.allocation, nullptr);
    EXPECT_EQ(too_big.image_ci.extent.width, 1024u);
    // Destroyed by hand so that the count can be checked while the allocator still exists. The
    // failed image holds nothing, so the count must reach zero.
    over.Destroy();
    EXPECT_EQ(AllocationCount(capped.allocator), 0u);
}

struct BarrierCase {
    const char* name;
    vk::AccessFlags2 access;
    vk::ImageLayout layout;
    // How many barriers each of three identical requests adds. The first is 1 in every case
    // because a new image has to leave its initial layout.
    int expected_per_call[3];
};

TEST_F(ImageTest, RepeatedRequestsNeedBarriersOnlyForWrites) {
    const std::array<BarrierCase, 3> cases{{
        {"read-only", Access::eShaderSampledRead, vk::ImageLayout::eShaderReadOnlyOptimal, {1, 0, 0}},
        {"shader write", Access::eShaderWrite, vk::ImageLayout::eGeneral, {1, 1, 1}},
        {"read and write", Access::eShaderRead | Access::eShaderWrite, vk::ImageLayout::eGeneral, {1, 1, 1}},
    }};
    for (const BarrierCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image per case, because tracking left from the previous case would change the
        // count of the first call.
        Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16));
        for (int call = 0; call < 3; ++call) {
            // GetBarriers appends to the list it is given, so a new list per call is what makes
            // its size the count for that call.
            VideoCore::Barriers barriers;
            image.GetBarriers(barriers, c.layout, c.access, Stage::eComputeShader, {});
            // A read after the same read in the same layout has nothing to wait for. A write has
            // to be ordered after the previous one even when layout, access and stage are
            // unchanged, so it gives a barrier each time.
            EXPECT_EQ(static_cast<int>(barriers.size()), c.expected_per_call[call]) << "call " << call;
        }
    }
}

TEST_F(ImageTest, DepthWithStencilBarriersNameBothAspects) {
    // One level and two layers, so that the second request below can name a single layer. The
    // depth props are set by hand on the info ColorInfo returns.
    ImageInfo info = ColorInfo(vk::Format::eD32SfloatS8Uint, 16, 16, 1, 2);
    info.props.is_depth = true;
    info.props.has_stencil = true;
    Image& image = MakeImage(info);
    VideoCore::Barriers barriers;
    image.GetBarriers(barriers, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                      Access::eDepthStencilAttachmentWrite, Stage::eLateFragmentTests, {});
    // Asks for level 0 of layer 1 only and appends to the same list, which covers both the
    // whole-image path and the path with an explicit range.
    image.GetBarriers(barriers, vk::ImageLayout::eTransferSrcOptimal, Access::eTransferRead, Stage::eCopy,
                      VideoCore::SubresourceRange{{0, 1}, {1, 1}});
    ASSERT_EQ(barriers.size(), 2u);
    for (const auto& barrier : barriers) {
        // Without separate depth and stencil layouts, Vulkan requires a barrier on a combined
        // format to name both aspects, even when only one is used.
        EXPECT_EQ(barrier.subresourceRange.aspectMask,
                  vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
    }
    // Recorded for real: the validation layers judge the aspects.
    scheduler.Record([barriers](vk::CommandBuffer cmdbuf) {
        // The lambda captured the list by value, so the pointer handed to Vulkan leads into its
        // own copy and does not depend on when the scheduler runs it.
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
                                 .pImageMemoryBarriers = barriers.data()});
    });
    // Waits for the work, so the recorded barriers are done before the test ends and its image
    // goes away.
    scheduler.Finish();
}

TEST_F(ImageTest, FindViewReusesTheViewOfAnEqualInfo) {
    Image& image = MakeImage(ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16, 2, 2));
    VideoCore::ImageViewInfo first;
    first.type = ImageType::Color2DArray;
    first.range = {{0, 0}, {2, 2}};
    // Copied first and then changed, so the two infos differ in range and type and agree in
    // everything else.
    VideoCore::ImageViewInfo second = first;
    second.range = {{1, 1}, {1, 1}};
    second.type = ImageType::Color2D;

    VideoCore::ImageView& a = image.FindView(first);
    VideoCore::ImageView& b = image.FindView(second);
    EXPECT_NE(&a, &b);
    // The second view was the last one found, so this call cannot use the shortcut and has to walk
    // the list. It then moves last_view back to index 0, which the next call relies on.
    EXPECT_EQ(&image.FindView(first), &a); // by search
    EXPECT_EQ(image.backing->last_view, 0u);
    EXPECT_EQ(&image.FindView(first), &a); // by the last view
    EXPECT_EQ(&image.FindView(second), &b);
    EXPECT_EQ(image.backing->last_view, 1u);
    // Five calls made only two views, and the image's info list has grown in step with the shared
    // view storage.
    EXPECT_EQ(views->Size(), 2u);
    EXPECT_EQ(image.backing->image_view_infos.size(), 2u);
    EXPECT_TRUE(a.image_view);
    // A field that differs makes another view.
    VideoCore::ImageViewInfo storage = first;
    storage.is_storage = true;
    // Only is_storage differs from the first info, and that alone must prevent reuse.
    EXPECT_NE(&image.FindView(storage), &a);
    EXPECT_EQ(views->Size(), 3u);
}

TEST_F(ImageTest, QueriesFollowTheFlagsAndTheGuestRange) {
    ImageInfo info = ColorInfo(vk::Format::eR8G8B8A8Unorm, 16, 16);
    Image& image = MakeImage(info);
    const VAddr begin = info.guest_address;
    const VAddr end = begin + info.guest_size;
    EXPECT_EQ(image.guest_begin, begin);
    EXPECT_EQ(image.guest_end, end);
    // The guest range is half open: its last byte overlaps, while a range starting at end does
    // not.
    EXPECT_TRUE(image.Overlaps(end - 1, 1));
    // Starts 4 bytes below the image and reaches 4 bytes into it, so a partial overlap at the
    // front counts.
    EXPECT_TRUE(image.Overlaps(begin - 4, 8));
    EXPECT_FALSE(image.Overlaps(end, 16));
    // Ends exactly at begin, so the ranges touch without sharing a byte.
    EXPECT_FALSE(image.Overlaps(begin - 16, 16));
    EXPECT_TRUE(image.IsUntracked());

    using F = VideoCore::ImageFlagBits;
    EXPECT_FALSE(image.HasGpuValidData()); // Dirty at construction
    // Assigning replaces the whole set, which also drops the Dirty flag left from construction.
    image.flags = F::GpuModified | F::Registered;
    EXPECT_TRUE(image.HasGpuValidData());
    EXPECT_TRUE(image.CanBeDownloaded());
    // Possible CPU writes are enough to withdraw both answers, although GpuModified is still set.
    image.flags |= F::MaybeCpuDirty;
    EXPECT_FALSE(image.HasGpuValidData());
    EXPECT_FALSE(image.CanBeDownloaded());

    image.AssociateDepth(VideoCore::ImageId{7}, 99);
    EXPECT_EQ(image.depth_id.index, 7u);
    EXPECT_EQ(image.depth_uid, 99u);
    // Id and identity are cleared together, so no stale identity remains beside an empty id.
    image.DisassociateDepth();
    EXPECT_FALSE(image.depth_id);
    EXPECT_EQ(image.depth_uid, 0u);
}

} // namespace
