// Samplers: the create info an S# gives on devices of given capabilities, real samplers on
// lavapipe, and by pixels the custom border colour read from a guest table and the stencil of a
// depth image read through an integer view.
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "compute_probe.h"
#include "fetch_uint_cs.h"
#include "image_fixture.h"
#include "runtime_memory.h"
#include "sample_border_cs.h"
#include "video_core/texture_cache/sampler.h"

namespace sampler_test {

using namespace ImageTest;
using AmdGpu::AnisoRatio;
using AmdGpu::BorderColor;
using AmdGpu::DepthCompare;
using AmdGpu::Filter;
using VideoCore::DeviceCaps;
using VideoCore::SamplerCreateInfo;

// Sampler descriptors are checked in two ways. The translation tests pass made-up capabilities
// such as these to TranslateSampler and inspect the create info, without needing a device. The
// fixture tests build real samplers, run a compute probe and compare the pixels it returns. For
// them a border-colour table is mapped at a fixed guest address, and an entry must be written
// before the sampler that uses it is built. The limits of 8 for anisotropy and 15 for bias are low
// enough for the cases to run into them.
constexpr DeviceCaps kCaps{.view_2d_of_3d = true,
                           .block_texel_view = true,
                           .feedback_loop = true,
                           .ms_storage = true,
                           .view_min_lod = true,
                           .custom_border_color = true,
                           .anisotropy = true,
                           .max_anisotropy = 8.0f,
                           .max_lod_bias = 15.0f};

// The common starting point. max_lod is opened to its largest value, 0xFFF or just under 16
// levels, since zero would hold sampling at the first level.
AmdGpu::Sampler Bilinear() {
    AmdGpu::Sampler s{};
    s.xy_mag_filter.Assign(Filter::Bilinear);
    s.xy_min_filter.Assign(Filter::Bilinear);
    s.max_lod.Assign(0xFFF);
    return s;
}

struct TranslateCase {
    const char* name;
    AmdGpu::Sampler sampler;
    DeviceCaps caps;
    bool is_depth;
    // Added to the descriptor's own bias before the sum is limited.
    float extra_bias;
    // Receives the finished create info, so each case tests just the fields it is about.
    std::function<void(const vk::SamplerCreateInfo&)> check;
};

TEST(SamplerTranslate, FieldsOfTheDescriptorReachTheCreateInfo) {
    // Edits a fresh copy of the bilinear descriptor, so that one case's changes cannot reach
    // another.
    const auto with = [](auto edit) {
        AmdGpu::Sampler s = Bilinear();
        edit(s);
        return s;
    };
    DeviceCaps no_aniso = kCaps;
    no_aniso.anisotropy = false;
    // The bias field is a signed 14-bit number with 8 fraction bits. 0x3FFF is -1, or -1/256;
    // 0x1FFF is just under 32, and with 4 added it is cut to 15; 0x2000 is -32, and with -1 added
    // it is cut to -15.
    const std::array<TranslateCase, 9> cases{{
        {"bias field -1 is -1/256 before the extra bias", with([](auto& s) { s.lod_bias.Assign(0x3FFF); }), kCaps,
         false, 0.5f, [](const auto& ci) { EXPECT_FLOAT_EQ(ci.mipLodBias, 0.5f - 1.0f / 256.0f); }},
        {"bias above the limit", with([](auto& s) { s.lod_bias.Assign(0x1FFF); }), kCaps, false, 4.0f,
         [](const auto& ci) { EXPECT_EQ(ci.mipLodBias, 15.0f); }},
        {"bias below the limit", with([](auto& s) { s.lod_bias.Assign(0x2000); }), kCaps, false, -1.0f,
         [](const auto& ci) { EXPECT_EQ(ci.mipLodBias, -15.0f); }},
        {"bilinear with ratio 16 has no anisotropy", with([](auto& s) { s.max_aniso.Assign(AnisoRatio::Sixteen); }),
         kCaps, false, 0.0f,
         [](const auto& ci) {
             // The ratio alone does not switch anisotropy on: neither filter is an aniso one, so
             // the 16 is ignored and the value stays at 1.
             EXPECT_FALSE(ci.anisotropyEnable);
             EXPECT_EQ(ci.maxAnisotropy, 1.0f);
         }},
        {"aniso-linear with ratio 16 is limited by the device",
         with([](auto& s) {
             // One aniso filter is enough; magnification stays bilinear here.
             s.xy_min_filter.Assign(Filter::AnisoLinear);
             s.max_aniso.Assign(AnisoRatio::Sixteen);
         }),
         kCaps, false, 0.0f,
         [](const auto& ci) {
             EXPECT_TRUE(ci.anisotropyEnable);
             // The smaller of the ratio, 16, and the device limit, 8.
             EXPECT_EQ(ci.maxAnisotropy, 8.0f);
             EXPECT_EQ(ci.minFilter, vk::Filter::eLinear);
         }},
        {"aniso-point with ratio 2 on a device without anisotropy",
         with([](auto& s) {
             s.xy_mag_filter.Assign(Filter::AnisoPoint);
             s.max_aniso.Assign(AnisoRatio::Two);
         }),
         no_aniso, false, 0.0f,
         [](const auto& ci) {
             // Vulkan forbids enabling the feature on a device without it, so the aniso filter
             // falls back to ordinary filtering.
             EXPECT_FALSE(ci.anisotropyEnable);
             EXPECT_EQ(ci.maxAnisotropy, 1.0f);
         }},
        {"depth compares even with Never", with([](auto& s) { s.depth_compare_func.Assign(DepthCompare::Never); }),
         kCaps, true, 0.0f,
         [](const auto& ci) {
             // Comparison follows the is_depth argument and not the function, so Never is still
             // passed on as a real compare. The next case is the reverse: Less on a colour sampler
             // enables nothing.
             EXPECT_TRUE(ci.compareEnable);
             EXPECT_EQ(ci.compareOp, vk::CompareOp::eNever);
         }},
        {"colour never compares", with([](auto& s) { s.depth_compare_func.Assign(DepthCompare::Less); }), kCaps,
         false, 0.0f, [](const auto& ci) { EXPECT_FALSE(ci.compareEnable); }},
        {"LOD limits and addressing",
         with([](auto& s) {
             s.min_lod.Assign(0x100);
             s.max_lod.Assign(0xC00);
             s.clamp_x.Assign(AmdGpu::ClampMode::ClampBorder);
             s.clamp_y.Assign(AmdGpu::ClampMode::Mirror);
             s.mip_filter.Assign(AmdGpu::MipFilter::Linear);
         }),
         kCaps, false, 0.0f,
         [](const auto& ci) {
             // LOD limits have 8 fraction bits: 0x100 is 1.0 and 0xC00 is 12.0.
             EXPECT_EQ(ci.minLod, 1.0f);
             EXPECT_EQ(ci.maxLod, 12.0f);
             EXPECT_EQ(ci.addressModeU, vk::SamplerAddressMode::eClampToBorder);
             EXPECT_EQ(ci.addressModeV, vk::SamplerAddressMode::eMirroredRepeat);
             EXPECT_EQ(ci.mipmapMode, vk::SamplerMipmapMode::eLinear);
             EXPECT_FALSE(ci.unnormalizedCoordinates);
             // Nothing is chained unless a custom border colour is in use.
             EXPECT_EQ(ci.pNext, nullptr);
         }},
    }};
    for (const TranslateCase& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerCreateInfo out;
        VideoCore::TranslateSampler(c.sampler, c.caps, c.is_depth, c.extra_bias, std::nullopt, out);
        c.check(out.ci);
    }
}

TEST(SamplerTranslate, CustomBorderColourIsChainedOnlyWhenSupportedAndRead) {
    AmdGpu::Sampler s = Bilinear();
    s.border_color_type.Assign(BorderColor::Custom);
    const std::array<float, 4> color{0.25f, 0.5f, 0.75f, 1.0f};

    SamplerCreateInfo supported;
    VideoCore::TranslateSampler(s, kCaps, false, 0.0f, color, supported);
    EXPECT_EQ(supported.ci.borderColor, vk::BorderColor::eFloatCustomEXT);
    // The chained pointer leads into the same object, so a SamplerCreateInfo has to stay alive and
    // in place until the Vulkan sampler has been created from it.
    ASSERT_EQ(supported.ci.pNext, &supported.custom_border);
    EXPECT_EQ(supported.custom_border.format, vk::Format::eR32G32B32A32Sfloat);
    EXPECT_EQ(supported.custom_border.customBorderColor.float32, color);

    SamplerCreateInfo unread;
    // No colour means that the table entry could not be read. The sampler then takes the standard
    // opaque black, even on a device with custom colours.
    VideoCore::TranslateSampler(s, kCaps, false, 0.0f, std::nullopt, unread);
    EXPECT_EQ(unread.ci.borderColor, vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(unread.ci.pNext, nullptr);

    DeviceCaps without = kCaps;
    without.custom_border_color = false;
    testing::internal::CaptureStderr();
    SamplerCreateInfo fallback;
    VideoCore::TranslateSampler(s, without, false, 0.0f, color, fallback);
    // The colour is supplied this time, so the missing capability is the sole cause of the
    // fallback and of the message.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fallback.ci.borderColor, vk::BorderColor::eFloatOpaqueBlack);
    EXPECT_EQ(fallback.ci.pNext, nullptr);
    EXPECT_NE(log.find("Custom border color is not supported, falling back to black"), std::string::npos) << log;
}

// Guest memory of the runtime with a border-colour table in it.
class SamplerTest : public ImageFixture {
protected:
    static constexpr u64 kTable = 0x20'0000'0000; // 256-byte aligned
    static constexpr u64 kPage = 0x4000;

    static void SetUpTestSuite() {
        runtime_memory_reserve(); // before the device takes any address space
    }
    void SetUp() override {
        void* at = reinterpret_cast<void*>(kTable);
        // The address is passed in and out, and the fixed flag asks for exactly kTable, which
        // Base(kTable) later relies on.
        ASSERT_EQ(guest_kernel_map_flexible_memory(&at, kPage, 3, kMapFixed), 0);
        table = static_cast<float*>(at);
    }
    void TearDown() override {
        // Given back after each test so that the next one can map the same fixed address again.
        EXPECT_EQ(guest_kernel_munmap(reinterpret_cast<void*>(kTable), kPage), 0);
    }

    static AmdGpu::BorderColorBuffer Base(u64 address) {
        AmdGpu::BorderColorBuffer base{};
        // The register holds the address without its low 8 bits, which is why the table must start
        // on a 256-byte boundary.
        base.base_addr.Assign(address >> 8);
        return base;
    }

    // What the shader samples outside and inside a 4x4 image cleared to `inside`.
    std::array<std::array<float, 4>, 2> SampleBorder(const VideoCore::Sampler& sampler,
                                                     std::array<float, 4> inside) {
        // 32-bit float texels hold the test colours exactly, so the results can be compared for
        // equality rather than within a tolerance.
        VideoCore::Image& image = MakeImage(ColorInfo(vk::Format::eR32G32B32A32Sfloat, 4, 4));
        VideoCore::ImageViewInfo view_info;
        view_info.format = vk::Format::eR32G32B32A32Sfloat;
        const VideoCore::ImageView& view = image.FindView(view_info);
        ComputeProbe probe{instance, sample_border_cs};
        const auto bytes = probe.Run(
            [&](vk::CommandBuffer cmdbuf) {
                VideoCore::Barriers barriers;
                // The clear needs the image in a transfer layout first, and a new image starts
                // without usable contents.
                image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite,
                                  vk::PipelineStageFlagBits2::eClear, {});
                // The count of 1 relies on the whole image being in one state, which holds for a
                // new image with one level and one layer.
                cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = barriers.data()});
                const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
                cmdbuf.clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                       vk::ClearColorValue{inside}, range);
                // GetBarriers appends, so without this the old transition would still be first in
                // the list and would be submitted again in place of the new one.
                barriers.clear();
                // Makes the clear visible to the compute shader and moves the image into the
                // layout the probe is told to bind.
                image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                                  vk::AccessFlagBits2::eShaderSampledRead, vk::PipelineStageFlagBits2::eComputeShader,
                                  {});
                cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = barriers.data()});
            },
            *view.image_view, vk::ImageLayout::eShaderReadOnlyOptimal, sampler.Handle(), 32);
        std::array<std::array<float, 4>, 2> values;
        // The 32 bytes asked of the probe are two colours of four floats. Index 0 is the sample
        // outside the image and index 1 the one inside.
        std::memcpy(values.data(), bytes.data(), sizeof(values));
        return values;
    }

    float* table = nullptr;
};

// Clamps both axes to the border and names a table entry by its index. The filters stay at zero.
AmdGpu::Sampler BorderSampler(u32 entry) {
    AmdGpu::Sampler s{};
    s.clamp_x.Assign(AmdGpu::ClampMode::ClampBorder);
    s.clamp_y.Assign(AmdGpu::ClampMode::ClampBorder);
    s.border_color_type.Assign(BorderColor::Custom);
    s.border_color_ptr.Assign(entry);
    return s;
}

TEST_F(SamplerTest, CustomBorderColourFromTheGuestTableIsWhatIsSampled) {
    if (!instance.IsCustomBorderColorSupported()) {
        GTEST_SKIP() << "the device has no custom border colours";
    }
    const std::array<float, 4> color{0.25f, 0.5f, 0.75f, 0.125f};
    // An entry is four floats, so entry 3 starts at float 12, or byte 48. It is written before the
    // sampler is built, as the colour is read then.
    std::memcpy(table + 3 * 4, color.data(), sizeof(color));
    const VideoCore::Sampler sampler{instance, BorderSampler(3), Base(kTable), false};
    const auto values = SampleBorder(sampler, {1.0f, 1.0f, 1.0f, 1.0f});
    // The alpha of 0.125 tells the custom colour apart from the opaque black fallback and from the
    // white inside.
    EXPECT_EQ(values[0], color);
    // The inside sample shows that the image itself was read, and that the border colour did not
    // simply fill everything.
    EXPECT_EQ(values[1], (std::array{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST_F(SamplerTest, UnreadableOrUnsupportedCustomBorderColourSamplesOpaqueBlack) {
    const std::array<float, 4> black{0.0f, 0.0f, 0.0f, 1.0f};
    {
        // Entry 4095 lies past the one mapped page of the table.
        SCOPED_TRACE("unmapped entry");
        testing::internal::CaptureStderr();
        // At 16 bytes an entry, number 4095 starts at byte 65,520, well beyond the 0x4000 bytes
        // that are mapped.
        const VideoCore::Sampler sampler{instance, BorderSampler(4095), Base(kTable), false};
        const std::string log = testing::internal::GetCapturedStderr();
        // The message about guest memory is expected only when the device supports custom colours.
        // The sampled colour is checked either way.
        if (instance.IsCustomBorderColorSupported()) {
            EXPECT_NE(log.find("is not in guest memory"), std::string::npos) << log;
        }
        EXPECT_EQ(SampleBorder(sampler, {1.0f, 1.0f, 1.0f, 1.0f})[0], black);
    }
    {
        SCOPED_TRACE("capability off");
        // Set before the sampler is built, because the choice is made during its construction.
        // Entry 0 is mapped and filled, so an unreadable table cannot be the reason for black
        // here.
        VideoCore::SetDeviceCapsFilter([](DeviceCaps& caps) { caps.custom_border_color = false; });
        const std::array<float, 4> color{0.5f, 0.5f, 0.5f, 0.5f};
        std::memcpy(table, color.data(), sizeof(color));
        testing::internal::CaptureStderr();
        const VideoCore::Sampler sampler{instance, BorderSampler(0), Base(kTable), false};
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Custom border color is not supported, falling back to black"), std::string::npos) << log;
        EXPECT_EQ(SampleBorder(sampler, {1.0f, 1.0f, 1.0f, 1.0f})[0], black);
    }
}

TEST_F(SamplerTest, StencilOfADepthImageReadsThroughAnIntegerView) {
    VideoCore::ImageInfo info = ColorInfo(vk::Format::eD32SfloatS8Uint, 4, 4);
    info.props.is_depth = true;
    info.props.has_stencil = true;
    VideoCore::Image& image = MakeImage(info);
    VideoCore::ImageViewInfo view_info;
    // An 8-bit integer format on a depth-stencil image selects the stencil aspect, so the shader
    // reads whole stencil values.
    view_info.format = vk::Format::eR8Uint;
    const VideoCore::ImageView& view = image.FindView(view_info);

    std::array<u8, 16> stencil;
    for (u32 i = 0; i < stencil.size(); ++i) {
        // Gives each texel its own value, so a swapped or shifted texel shows. The last one, 258,
        // wraps to 2 in a byte and is still unique.
        stencil[i] = static_cast<u8>(i * 17 + 3);
    }
    VideoCore::Buffer upload{instance, 0, stencil.size(), VideoCore::MemoryType::HostUncached, "stencil"};
    std::memcpy(upload.MappedData().data(), stencil.data(), stencil.size());
    // Makes the CPU's writes visible to the device in case the mapped memory is not coherent; it
    // has to come before the copy is submitted.
    upload.Flush(0, stencil.size());

    const VideoCore::Sampler sampler{instance, AmdGpu::Sampler{}, Base(0), false};
    ComputeProbe probe{instance, fetch_uint_cs};
    const auto bytes = probe.Run(
        [&](vk::CommandBuffer cmdbuf) {
            VideoCore::Barriers barriers;
            image.GetBarriers(barriers, vk::ImageLayout::eTransferDstOptimal, vk::AccessFlagBits2::eTransferWrite,
                              vk::PipelineStageFlagBits2::eCopy, {});
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = barriers.data()});
            // The copy names stencil alone, as a buffer copy may take just one aspect. The zero
            // row length means tightly packed data, one byte per texel, which matches the 16-byte
            // upload.
            const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eStencil, 0, 0, 1},
                                           .imageExtent = {4, 4, 1}};
            cmdbuf.copyBufferToImage(upload.Handle(), image.GetImage(), vk::ImageLayout::eTransferDstOptimal, copy);
            barriers.clear();
            // The copy must be finished and visible before the shader reads, and the new layout is
            // the one passed to the probe with the view.
            image.GetBarriers(barriers, vk::ImageLayout::eShaderReadOnlyOptimal,
                              vk::AccessFlagBits2::eShaderSampledRead, vk::PipelineStageFlagBits2::eComputeShader, {});
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = barriers.data()});
        },
        *view.image_view, vk::ImageLayout::eShaderReadOnlyOptimal, sampler.Handle(), 16 * 16);
    for (u32 i = 0; i < stencil.size(); ++i) {
        u32 value;
        // The probe returns 16 bytes per texel and the stencil value is in the first 4, so texel 5
        // is read from byte 80.
        std::memcpy(&value, bytes.data() + i * 16, 4);
        EXPECT_EQ(value, stencil[i]) << "texel " << i;
    }
}

} // namespace sampler_test
