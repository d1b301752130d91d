/*
 * Checks the translation of guest GPU enums, formats and clear colours into Vulkan values, first
 * as plain lookups and then against a real device. The lookup tests compare return values and read
 * the log by capturing stderr; paths that stop the process are run as death tests that expect exit
 * code 23. The ClearOnDevice fixture sends a guest clear word through the translation, clears a
 * one-texel image with the result and compares the bytes read back. The last tests match the
 * start-up format warnings against vulkaninfo and turn SPIR-V into shader modules. Besides a
 * Vulkan device, they need python3 and spirv-as on the path.
 */
#include <bit>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kq_test_paths.h"
#include "kqvma/kqvma.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "vk_test_util.h"

#include <vulkan/vulkan_format_traits.hpp>

namespace liverpool_to_vk_test {

namespace LTV = Vulkan::LiverpoolToVK;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// GoogleTest allows one stderr capture at a time, so f must not start another. Failed expectations
// inside f are printed to stdout and do not end up in the returned text.
template <typename F>
std::string CaptureStderr(F&& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST(LiverpoolToVk, SurfaceFormatTableAndLookups) {
    EXPECT_EQ(LTV::SurfaceFormats().size(), 80u);
    EXPECT_EQ(LTV::DepthFormats().size(), 6u);
    // Each row must be found again by its own pair of formats, so two rows with the same pair
    // could only pass if they also named the same Vulkan format.
    for (const auto& row : LTV::SurfaceFormats()) {
        EXPECT_EQ(LTV::TrySurfaceFormat(row.data_format, row.number_format), row.vk_format);
    }
    for (u32 nf = 0; nf < 16; ++nf) {
        EXPECT_EQ(LTV::SurfaceFormat(DataFormat::FormatInvalid, static_cast<NumberFormat>(nf)), vk::Format::eUndefined);
    }
    EXPECT_EQ(LTV::SurfaceFormat(DataFormat::Format16_16_16_16, NumberFormat::SnormNz), vk::Format::eR16G16B16A16Snorm);
    EXPECT_EQ(LTV::SurfaceFormat(DataFormat::Format8_8_8_8, NumberFormat::Srgb), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(LTV::TrySurfaceFormat(DataFormat::Format32, NumberFormat::Unorm), vk::Format::eUndefined);
    // A stencil-only target still gets a combined format: with no depth format but an 8-bit
    // stencil, the lookup picks 32-bit float depth plus stencil.
    EXPECT_EQ(LTV::DepthFormat(AmdGpu::ZFormat::Invalid, AmdGpu::StencilFormat::Stencil8),
              vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(LTV::DepthFormat(AmdGpu::ZFormat::Z16, AmdGpu::StencilFormat::Stencil8), vk::Format::eD16UnormS8Uint);
}

// Values a game can write into a register or descriptor: one warning per value, then a sound value.
TEST(LiverpoolToVk, GuestValuesWithoutATranslationWarnOnceAndFallBack) {
    std::string log = CaptureStderr([] {
        // The second pass repeats both values, so a warning that is not remembered per value would
        // show up twice in the log.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(LTV::SurfaceFormat(DataFormat::Format32, NumberFormat::Unorm), vk::Format::eUndefined);
            EXPECT_EQ(LTV::LogicOp(static_cast<AmdGpu::LogicOp>(0x5B)), vk::LogicOp::eCopy);
        }
    });
    EXPECT_THAT(log, testing::HasSubstr("Unknown data_format=4 and num_format=0"));
    // Equal first and last positions mean a single occurrence. They are also equal when the text
    // is absent (both npos), which is why the HasSubstr check has to come with it.
    EXPECT_EQ(log.find("Unknown data_format=4"), log.rfind("Unknown data_format=4")) << "warned twice";
    EXPECT_THAT(log, testing::HasSubstr("Unknown logic op 91"));
    EXPECT_EQ(log.find("Unknown logic op 91"), log.rfind("Unknown logic op 91"));

    log = CaptureStderr([] {
        // This value does have a translation, but it is logged as a closest equivalent, unlike
        // 0x5B above, which falls back to a copy.
        EXPECT_EQ(LTV::LogicOp(static_cast<AmdGpu::LogicOp>(0x5A)), vk::LogicOp::eXor);
        EXPECT_EQ(LTV::BlendFactor(static_cast<AmdGpu::BlendFactor>(11)), vk::BlendFactor::eOne);
        EXPECT_EQ(LTV::BlendFactor(static_cast<AmdGpu::BlendFactor>(12)), vk::BlendFactor::eOne);
        EXPECT_EQ(LTV::BlendFactor(static_cast<AmdGpu::BlendFactor>(21)), vk::BlendFactor::eOne);
        EXPECT_EQ(LTV::BlendOp(static_cast<AmdGpu::BlendFunc>(5)), vk::BlendOp::eAdd);
        EXPECT_EQ(LTV::PolygonMode(static_cast<AmdGpu::PolygonMode>(3)), vk::PolygonMode::eFill);
        EXPECT_EQ(LTV::FilterMode(static_cast<AmdGpu::FilterMode>(3)), vk::SamplerReductionMode::eWeightedAverage);
        EXPECT_EQ(LTV::MipFilter(static_cast<AmdGpu::MipFilter>(3)), vk::SamplerMipmapMode::eNearest);
        EXPECT_EQ(LTV::ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(2)), vk::ComponentSwizzle::eZero);
        EXPECT_EQ(LTV::ComponentSwizzle(static_cast<AmdGpu::CompSwizzle>(3)), vk::ComponentSwizzle::eZero);
        EXPECT_EQ(LTV::DepthFormat(static_cast<AmdGpu::ZFormat>(2), AmdGpu::StencilFormat::Invalid),
                  vk::Format::eUndefined);
        // These types are neither supported nor reported as culled, and their topology falls back
        // to a point list.
        for (const auto type : {AmdGpu::PrimitiveType::None, AmdGpu::PrimitiveType::LineLoop,
                                static_cast<AmdGpu::PrimitiveType>(7)}) {
            EXPECT_FALSE(LTV::IsPrimitiveTypeSupported(type));
            EXPECT_FALSE(LTV::IsPrimitiveCulled(type));
            EXPECT_EQ(LTV::PrimitiveType(type), vk::PrimitiveTopology::ePointList);
        }
    });
    for (const char* text : {"Unimplemented logic op 0x5a, using closest equivalent", "Unknown blend factor: 11",
                             "Unknown blend factor: 21", "Unknown blend op: 5", "Unknown polygon mode 3",
                             "Unknown filter mode 3", "Unknown mip filter 3", "Unknown component swizzle 2",
                             "Unknown z_format=2 and stencil_format=0", "Unimplemented primitive type: 18"}) {
        EXPECT_THAT(log, testing::HasSubstr(text));
    }
}

TEST(LiverpoolToVk, TranslationTables) {
    EXPECT_EQ(LTV::PrimitiveType(AmdGpu::PrimitiveType::Polygon), vk::PrimitiveTopology::eTriangleFan);
    EXPECT_EQ(LTV::PrimitiveType(AmdGpu::PrimitiveType::RectList), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(LTV::PrimitiveType(AmdGpu::PrimitiveType::AdjTriangleStrip),
              vk::PrimitiveTopology::eTriangleStripWithAdjacency);
    EXPECT_TRUE(LTV::IsPrimitiveCulled(AmdGpu::PrimitiveType::QuadList));
    EXPECT_FALSE(LTV::IsPrimitiveCulled(AmdGpu::PrimitiveType::RectList));
    EXPECT_EQ(LTV::PolygonMode(AmdGpu::PolygonMode::Point), vk::PolygonMode::ePoint);
    EXPECT_EQ(LTV::StencilOp(AmdGpu::StencilFunc::ReplaceOp), vk::StencilOp::eReplace);
    // Vulkan has no xnor stencil operation, so the value stored in the stencil buffer is kept.
    EXPECT_EQ(LTV::StencilOp(AmdGpu::StencilFunc::Xnor), vk::StencilOp::eKeep);
    EXPECT_EQ(LTV::CompareOp(AmdGpu::CompareFunc::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
    EXPECT_EQ(LTV::BlendFactor(AmdGpu::BlendFactor::InvSrc1Alpha), vk::BlendFactor::eOneMinusSrc1Alpha);
    // Factors 15 to 18 read the second colour output. Running from 0 to 20 also covers the
    // neighbours 14 and 19, where an off-by-one range would show.
    for (u32 f = 0; f <= 20; ++f) {
        EXPECT_EQ(LTV::IsDualSourceBlendFactor(static_cast<AmdGpu::BlendFactor>(f)), f >= 15 && f <= 18) << f;
    }
    // Vulkan has no address mode that mirrors once and then uses the border colour, so the mapping
    // settles for the edge clamp.
    EXPECT_EQ(LTV::ClampMode(AmdGpu::ClampMode::MirrorOnceBorder), vk::SamplerAddressMode::eMirrorClampToEdge);
    EXPECT_EQ(LTV::BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
    AmdGpu::CompMapping m{};
    // The four entries differ, so a mix-up between output channels would be seen: entry 0 feeds r,
    // entry 1 feeds g, and so on.
    m.array = {AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::One, AmdGpu::CompSwizzle::Zero,
               AmdGpu::CompSwizzle::Red};
    const vk::ComponentMapping mapping = LTV::ComponentMapping(m);
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eB);
    EXPECT_EQ(mapping.g, vk::ComponentSwizzle::eOne);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eZero);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eR);
}

TEST(LiverpoolToVk, SampleCountsAndMinMaxBlends) {
    using S = vk::SampleCountFlagBits;
    // The result is the largest supported count that does not exceed the request: 8 with {1, 2, 4}
    // gives 4, and 4 with {1, 4, 16} gives 4 rather than 16. A request for 1 gives 1 even when the
    // mask holds only 4.
    EXPECT_EQ(LTV::NumSamples(8, S::e1 | S::e2 | S::e4), S::e4);
    EXPECT_EQ(LTV::NumSamples(8, S::e1 | S::e4), S::e4);
    EXPECT_EQ(LTV::NumSamples(1, S::e4), S::e1);
    EXPECT_EQ(LTV::NumSamples(16, S::e1), S::e1);
    EXPECT_EQ(LTV::NumSamples(4, S::e1 | S::e4 | S::e16), S::e4);

    struct Case {
        vk::BlendOp op;
        vk::BlendFactor src, dst;
        NumberFormat format;
        vk::BlendOp want_op;
        vk::BlendFactor want_src, want_dst;
    };
    using O = vk::BlendOp;
    using B = vk::BlendFactor;
    // Vulkan ignores the blend factors for min and max, so a zero factor has to be expressed
    // differently. For formats without negative values, max(src * 1, dst * 0) is just src, which
    // is add with one and zero; min(src * 0, dst * 1) is 0, which is add with zero and zero. A
    // float source may be negative, where max(src, 0) is not src, so that case stays as it is.
    // One/one, a source alpha factor and a plain add are left alone too.
    const Case cases[] = {
        {O::eMax, B::eOne, B::eZero, NumberFormat::Unorm, O::eAdd, B::eOne, B::eZero},
        {O::eMin, B::eZero, B::eOne, NumberFormat::Srgb, O::eAdd, B::eZero, B::eZero},
        {O::eMin, B::eOne, B::eOne, NumberFormat::Unorm, O::eMin, B::eOne, B::eOne},
        {O::eMax, B::eOne, B::eZero, NumberFormat::Float, O::eMax, B::eOne, B::eZero},
        {O::eMax, B::eSrcAlpha, B::eZero, NumberFormat::Unorm, O::eMax, B::eSrcAlpha, B::eZero},
        {O::eAdd, B::eOne, B::eZero, NumberFormat::Unorm, O::eAdd, B::eOne, B::eZero},
    };
    for (const Case& c : cases) {
        // NormalizeMinMaxBlend rewrites its first three arguments in place, so it works on copies
        // and the table row stays intact.
        vk::BlendOp op = c.op;
        vk::BlendFactor src = c.src, dst = c.dst;
        LTV::NormalizeMinMaxBlend(op, src, dst, c.format);
        EXPECT_EQ(op, c.want_op);
        EXPECT_EQ(src, c.want_src);
        EXPECT_EQ(dst, c.want_dst);
    }
}

// Values only the renderer makes still stop.
TEST(LiverpoolToVkDeathTest, RendererValuesOutsideTheirRangeStop) {
    // EXPECT_EXIT runs the call in a child process, so the stop does not end the test run; both
    // the exit code and the stderr text must match.
    EXPECT_EXIT(LTV::CompareOp(static_cast<AmdGpu::CompareFunc>(8)), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(LTV::RawNumSamples(3), testing::ExitedWithCode(23), "Unreachable code!");
    EXPECT_EXIT(LTV::CullMode(static_cast<AmdGpu::CullMode>(4)), testing::ExitedWithCode(23), "Unreachable code!");
}

// Takes the number type as a raw integer because the register's numbering is not the same as
// NumberFormat for every value. Fields not set here keep their defaults, so a test that needs
// another component order changes comp_swap on the returned object.
AmdGpu::ColorBuffer MakeColorBuffer(DataFormat format, u32 number_type, u32 w0, u32 w1) {
    AmdGpu::ColorBuffer cb{};
    cb.base_address = 1;
    cb.info.format.Assign(format);
    cb.info.number_type.Assign(number_type);
    cb.clear_word0 = w0;
    cb.clear_word1 = w1;
    return cb;
}

TEST(LiverpoolToVk, ClearValueLanes) {
    // With four 32-bit channels, two clear words must fill four lanes: the first word goes to red,
    // green and blue, the second to alpha, hence 5, 5, 5, 7.
    const vk::ClearValue v =
        LTV::ColorBufferClearValue(MakeColorBuffer(DataFormat::Format32_32_32_32, 4 /*Uint*/, 5, 7));
    EXPECT_EQ(v.color.uint32[0], 5u);
    EXPECT_EQ(v.color.uint32[1], 5u);
    EXPECT_EQ(v.color.uint32[2], 5u);
    EXPECT_EQ(v.color.uint32[3], 7u);

    vk::ClearValue unsupported{};
    // Neither clear word may reach the result for this format, so the words are non-zero: a leaked
    // 0x12345678 or 9 would differ from the expected lanes.
    const std::string log = CaptureStderr([&] {
        unsupported = LTV::ColorBufferClearValue(MakeColorBuffer(DataFormat::Format32_32_32, 7, 0x12345678, 9));
    });
    EXPECT_THAT(log, testing::HasSubstr("Unsupported color buffer format: Format32_32_32"));
    // The lanes stay {0, 0, 0, 1.0}; the target's own component order still applies.
    const auto target = MakeColorBuffer(DataFormat::Format32_32_32, 7, 0x12345678, 9);
    // The lanes are read through the integer member of the union, so the default alpha of 1.0 is
    // compared by its bit pattern.
    const std::array<u32, 4> kept{0, 0, 0, std::bit_cast<u32>(1.0f)};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(unsupported.color.uint32[i], AmdGpu::CompMapping::ApplySingle(kept, target.Swizzle().array[i]));
    }

    // A swapped target: the alternate order of a four-component format puts the words elsewhere.
    AmdGpu::ColorBuffer swapped = MakeColorBuffer(DataFormat::Format8_8_8_8, 4, 0x04030201, 0);
    swapped.info.comp_swap.Assign(AmdGpu::SwapMode::Alternate);
    const vk::ClearValue s = LTV::ColorBufferClearValue(swapped);
    const AmdGpu::CompMapping order = swapped.Swizzle();
    for (u32 i = 0; i < 4; ++i) {
        // Byte n of 0x04030201 holds n + 1, so a lane's value tells which byte it came from.
        // Subtracting Red turns the swizzle entry into a byte index, which works only while the
        // order names colour channels and not the constants Zero or One.
        const u32 lane = static_cast<u32>(order.array[i]) - static_cast<u32>(AmdGpu::CompSwizzle::Red);
        EXPECT_EQ(s.color.uint32[i], lane + 1) << i;
    }
    // A signed 10-bit field clears to its negative value.
    const vk::ClearValue neg = LTV::ColorBufferClearValue(MakeColorBuffer(DataFormat::Format2_10_10_10, 1, 0x3FF, 0));
    // 0x3FF is -1 in ten-bit two's complement, and the largest positive value of that field is
    // 511, so red becomes -1/511.
    EXPECT_FLOAT_EQ(neg.color.float32[0], -1.0f / 511.0f);
}

// Clear colours checked against the device: a guest clear word, through ColorBufferClearValue and a
// Vulkan clear of SurfaceFormat's format, reads back as the guest word.
class ClearOnDevice : public testing::Test {
protected:
    ClearOnDevice() : instance{-1, true}, validation{instance.GetInstance()} {}
    // The checks sit in the destructor so that they also cover what the test body did last; both
    // members are still alive here. The streamed front() is evaluated only if the expectation
    // fails, so it is not called on an empty list.
    ~ClearOnDevice() override {
        const auto messages = validation.Messages();
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(instance.ValidationErrorCount(), 0u); // counted from the instance's creation
    }

    // Clears a 1x1 image of `format` to `value` and returns its texel bytes.
    std::vector<u8> ClearAndRead(vk::Format format, const vk::ClearColorValue& value) {
        const vk::Device device = instance.GetDevice();
        // The clear needs transfer-destination usage and the later copy needs transfer-source
        // usage; leaving either out would be a validation error.
        const VkImageCreateInfo image_info{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = static_cast<VkFormat>(format),
            .extent = {1, 1, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        const VmaAllocationCreateInfo device_local{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage image{};
        VmaAllocation image_allocation{};
        EXPECT_EQ(vmaCreateImage(instance.GetAllocator(), &image_info, &device_local, &image, &image_allocation,
                                 nullptr),
                  VK_SUCCESS);
        const u32 texel = vk::blockSize(format);
        // Sixteen bytes hold one texel of up to 128 bits. A format with a larger texel would need
        // a bigger buffer, both for the copy and for the read at the end.
        const VkBufferCreateInfo buffer_info{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, .size = 16, .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
        // The mapped flag keeps pMappedData valid for the life of the allocation, and random host
        // access asks for memory that the CPU can read back.
        const VmaAllocationCreateInfo readback{
            .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO};
        VkBuffer buffer{};
        VmaAllocation buffer_allocation{};
        VmaAllocationInfo buffer_info_out{};
        EXPECT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &readback, &buffer, &buffer_allocation,
                                  &buffer_info_out),
                  VK_SUCCESS);

        const vk::CommandPool pool =
            device.createCommandPool({.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()}).value;
        const vk::CommandBuffer cmd =
            device.allocateCommandBuffers({.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1})
                .value[0];
        EXPECT_EQ(cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}), vk::Result::eSuccess);
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // Starting from the undefined layout discards the old contents, which is fine because the
        // clear overwrites the only texel. Nothing was written before, so there is no source
        // access to wait for.
        const vk::ImageMemoryBarrier to_dst{.srcAccessMask = {},
                                            .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
                                            .oldLayout = vk::ImageLayout::eUndefined,
                                            .newLayout = vk::ImageLayout::eTransferDstOptimal,
                                            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .image = image,
                                            .subresourceRange = range};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                            to_dst);
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, value, range);
        // The copy must not read before the clear has finished writing, and it needs the image in
        // the transfer-source layout; this barrier does both.
        const vk::ImageMemoryBarrier to_src{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                            .dstAccessMask = vk::AccessFlagBits::eTransferRead,
                                            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
                                            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                                            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .image = image,
                                            .subresourceRange = range};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                            to_src);
        // Row length and image height stay zero, which means tightly packed, so the texel lands at
        // offset 0 of the buffer.
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {1, 1, 1}};
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
        // Waiting for the device does not by itself make its writes visible to the CPU; this
        // barrier makes the copied bytes available to host reads.
        const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                        .dstAccessMask = vk::AccessFlagBits::eHostRead};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, to_host, {},
                            {});
        EXPECT_EQ(cmd.end(), vk::Result::eSuccess);
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmd};
        EXPECT_EQ(instance.GetGraphicsQueue().submit(submit), vk::Result::eSuccess);
        // No fence is used. The idle wait is what allows the mapped memory to be read and the
        // pool, buffer and image to be destroyed below.
        EXPECT_EQ(device.waitIdle(), vk::Result::eSuccess);
        // Needed when the chosen memory is not host-coherent, since the CPU could otherwise read
        // stale cache contents.
        vmaInvalidateAllocation(instance.GetAllocator(), buffer_allocation, 0, VK_WHOLE_SIZE);
        // The bytes are copied out before the buffer goes away, because destroying it also ends
        // the mapping. Destroying the pool frees its command buffer.
        std::vector<u8> bytes(texel);
        std::memcpy(bytes.data(), buffer_info_out.pMappedData, texel);
        device.destroyCommandPool(pool);
        vmaDestroyBuffer(instance.GetAllocator(), buffer, buffer_allocation);
        vmaDestroyImage(instance.GetAllocator(), image, image_allocation);
        return bytes;
    }

    // Must stay declared before validation, whose constructor takes the handle of this instance.
    // Members are destroyed in reverse order, so the message collector goes first.
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
};

// The guest's clear words as the texel the format stores: w0, then w1 for 64- and 128-bit texels
// (a four-channel 32-bit clear repeats the red word in green and blue).
std::vector<u8> GuestTexel(DataFormat format, u32 w0, u32 w1, u32 size) {
    std::vector<u32> words{w0, w1};
    if (format == DataFormat::Format32_32_32_32) {
        words = {w0, w0, w0, w1};
    }
    std::vector<u8> bytes(size);
    // Small texels take the low bytes of w0: on a little-endian host, size 2 with w0 = 0x11223344
    // gives 44 33. The copy is capped at the words present, and bytes beyond them stay zero.
    std::memcpy(bytes.data(), words.data(), std::min<std::size_t>(size, words.size() * 4));
    return bytes;
}

// Random clear words the format can hold: signed normalised fields avoid their most negative
// value (it clamps to the next one), float fields stay finite and normal.
u32 FieldsWord(std::mt19937& rng, const std::vector<u32>& widths, bool snorm, bool half_floats) {
    // Fields are packed from bit 0 upwards in the order of widths, whose sum must not exceed 32.
    u32 word = 0;
    u32 shift = 0;
    for (const u32 width : widths) {
        // A shift by 32 would be undefined, so the full-width case starts from 0 and relies on
        // unsigned wrap-around: 0 - 1 gives a mask of all ones.
        u32 field = rng() & ((width >= 32 ? 0 : (1u << width)) - 1);
        // For eight bits, 0x80 (-128) and 0x81 (-127) both decode to -1.0 and the device writes
        // back 0x81, so 0x80 could not survive the round trip. One-bit fields are left out because
        // adding 1 would carry out of the field.
        if (snorm && width > 1 && field == (1u << (width - 1))) {
            field += 1;
        }
        // Only valid for 16-bit fields: the mask keeps the sign and the ten mantissa bits, and a
        // new exponent is put between them. Exponent 0 would mean zero or a denormal, and 31
        // infinity or NaN.
        if (half_floats) {
            field = (field & 0x83FF) | ((1 + rng() % 29) << 10); // exponent 1..29
        }
        word |= width >= 32 ? field : field << shift;
        shift += width;
    }
    return word;
}

TEST_F(ClearOnDevice, GuestClearWordsReadBackFromTheDevice) {
    // The fixed seed makes failures repeatable, and using plain remainders instead of standard
    // distributions keeps the words the same across standard libraries.
    std::mt19937 rng{20261213};
    const vk::FormatFeatureFlags2 needed =
        vk::FormatFeatureFlagBits2::eTransferDst | vk::FormatFeatureFlagBits2::eTransferSrc;
    u32 checked = 0;
    for (const auto& row : LTV::SurfaceFormats()) {
        const vk::Format format = row.vk_format;
        // Rows are left out where the guest word and the stored texel are not expected to match
        // bit for bit, or where the device cannot clear and copy the format.
        if (format == vk::Format::eUndefined || vk::isCompressed(format) ||
            row.number_format == NumberFormat::Srgb || row.number_format == NumberFormat::SnormNz ||
            row.data_format == DataFormat::Format5_9_9_9 || row.data_format == DataFormat::Format32_32_32 ||
            row.data_format == DataFormat::Format5_5_5_1 ||
            !instance.IsFormatSupported(format, needed)) {
            // sRGB clears are linear values the device encodes; a colour buffer's number type 6 is
            // sRGB, never SnormNz; 5_9_9_9 and 32_32_32 targets have no clear decode; a 5_5_5_1
            // target's clear lanes are in field order (the 1-bit field first) while its surface
            // format stores that field as alpha, and its swizzle does not reverse them.
            continue;
        }
        const u32 texel = vk::blockSize(format);
        const bool snorm = row.number_format == NumberFormat::Snorm || row.number_format == NumberFormat::SnormNz;
        const bool half = row.number_format == NumberFormat::Float &&
                          (row.data_format == DataFormat::Format16 || row.data_format == DataFormat::Format16_16 ||
                           row.data_format == DataFormat::Format16_16_16_16);
        std::vector<u32> widths;
        // Widths run from the lowest bit up, while the format names start at the top: 2_10_10_10
        // becomes 10, 10, 10, 2. For 16_16_16_16 each clear word carries two channels, so two
        // widths describe one word. Formats with 32-bit channels use the default.
        switch (row.data_format) {
        case DataFormat::Format8: widths = {8}; break;
        case DataFormat::Format16: widths = {16}; break;
        case DataFormat::Format8_8: widths = {8, 8}; break;
        case DataFormat::Format16_16: widths = {16, 16}; break;
        case DataFormat::Format2_10_10_10: widths = {10, 10, 10, 2}; break;
        case DataFormat::Format8_8_8_8: widths = {8, 8, 8, 8}; break;
        case DataFormat::Format16_16_16_16: widths = {16, 16}; break;
        case DataFormat::Format5_6_5: widths = {5, 6, 5}; break;
        case DataFormat::Format1_5_5_5: widths = {5, 5, 5, 1}; break;
        case DataFormat::Format5_5_5_1: widths = {1, 5, 5, 5}; break;
        case DataFormat::Format4_4_4_4: widths = {4, 4, 4, 4}; break;
        case DataFormat::Format10_11_11: widths = {11, 11, 10}; break;
        default: widths = {32}; break;
        }
        for (int round = 0; round < 4; ++round) {
            u32 w0 = FieldsWord(rng, widths, snorm, half);
            u32 w1 = FieldsWord(rng, widths, snorm, half);
            // Random bits could form a NaN or a denormal, so 32-bit floats are built from integers
            // instead. Whole numbers below 2^24 divided by a power of two are exact: w0 lies
            // between -15625 and just under 15625, and w1 between 0 and 12499.875.
            if (row.number_format == NumberFormat::Float && widths == std::vector<u32>{32}) {
                w0 = std::bit_cast<u32>(static_cast<f32>(static_cast<s32>(rng() % 2000000) - 1000000) / 64.0f);
                w1 = std::bit_cast<u32>(static_cast<f32>(rng() % 100000) / 8.0f);
            }
            // Bits 10, 21 and 31 are the top exponent bits of the three fields; with them cleared
            // an exponent is at most 15, which rules out infinity and NaN.
            if (row.data_format == DataFormat::Format10_11_11) {
                // Finite unsigned floats: exponents below 31 in each field.
                w0 &= ~((1u << 10) | (1u << 21) | (1u << 31));
            }
            const u32 number_type = static_cast<u32>(row.number_format);
            const auto cb = MakeColorBuffer(row.data_format, number_type, w0, w1);
            const vk::ClearValue clear = LTV::ColorBufferClearValue(cb);
            const std::vector<u8> got = ClearAndRead(format, clear.color);
            const std::vector<u8> want = GuestTexel(row.data_format, w0, w1, texel);
            EXPECT_EQ(got, want) << vk::to_string(format) << " w0=" << std::hex << w0 << " w1=" << w1;
            ++checked;
        }
    }
    // Guards against a device or filter that skips nearly everything, which would let the loop
    // pass without testing much. At four rounds per row, at least 26 rows must get through.
    EXPECT_GT(checked, 100u);
}

TEST_F(ClearOnDevice, MostNegativeSnormClearsToTheNextValue) {
    // The bytes from low to high are 01, FF, 80 and 7F. The third is -128, which clamps to -1.0
    // and is stored as -127, or 0x81; the others come back unchanged.
    const auto cb = MakeColorBuffer(DataFormat::Format8_8_8_8, 1 /*Snorm*/, 0x7F80FF01, 0);
    const std::vector<u8> got = ClearAndRead(vk::Format::eR8G8B8A8Snorm, LTV::ColorBufferClearValue(cb).color);
    EXPECT_EQ(got, (std::vector<u8>{0x01, 0xFF, 0x81, 0x7F}));
}

// "R8G8B8A8Unorm" (Vulkan-Hpp's spelling) as vulkaninfo names it, "VK_FORMAT_R8G8B8A8_UNORM".
std::string VulkanInfoName(vk::Format format) {
    const std::string camel = vk::to_string(format);
    std::string out = "VK_FORMAT_";
    for (std::size_t i = 0; i < camel.size(); ++i) {
        const char c = camel[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool next_lower = i + 1 < camel.size() && camel[i + 1] >= 'a' && camel[i + 1] <= 'z';
        const bool prev_lower = i > 0 && camel[i - 1] >= 'a' && camel[i - 1] <= 'z';
        // An underscore goes before a capital that starts or follows a lowercase run. In
        // D16UnormS8Uint the S is followed by a digit, so only the lowercase letter before it
        // marks the break; in R8G8 the G has digits on both sides and gets none. The index test
        // avoids a leading underscore.
        if (i > 0 && upper && (next_lower || prev_lower)) {
            out.push_back('_');
        }
        // The cast matters because toupper is undefined for negative char values.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

// Optimal-tiling and buffer features per format name, from `vulkaninfo --json` of the same device.
std::map<std::string, u64> VulkanInfoFormats() {
    std::map<std::string, u64> formats;
    const std::string command = std::string{"python3 "} + KQ_SOURCE_DIR +
                                "/tests/gpu/pelorin/video_core/renderer_vulkan/vulkaninfo_flat.py";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char line[1024];
    while (pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream in{line};
        std::string kind, name, optimal, buffer;
        in >> kind >> name >> optimal >> buffer;
        if (kind == "FMT") {
            // Both masks are hexadecimal and are merged, because a table row states its image and
            // buffer needs in a single flags value. Lines of another kind are skipped.
            formats[name] = std::stoull(optimal, nullptr, 16) | std::stoull(buffer, nullptr, 16);
        }
    }
    // A script that fails part way would leave an incomplete map, so its exit status has to be
    // zero; a pipe that never opened counts as -1.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    return formats;
}

TEST(LiverpoolToVk, StartUpFormatCheckWarnsForExactlyTheRowsTheDeviceLacks) {
    // The name conversion is checked first, since a misspelt name would not be found below and its
    // format would count as offering nothing.
    EXPECT_EQ(VulkanInfoName(vk::Format::eD16UnormS8Uint), "VK_FORMAT_D16_UNORM_S8_UINT");
    EXPECT_EQ(VulkanInfoName(vk::Format::eBc6HUfloatBlock), "VK_FORMAT_BC6H_UFLOAT_BLOCK");
    const std::map<std::string, u64> offered = VulkanInfoFormats();
    ASSERT_FALSE(offered.empty());
    std::set<std::string> expected;
    for (const auto& row : LTV::SurfaceFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        const auto it = offered.find(VulkanInfoName(row.vk_format));
        const u64 has = it != offered.end() ? it->second : 0;
        // Keeps the needed bits that the device lacks: needing 110 with 010 offered leaves 100, so
        // the row should be warned about. A format missing from the map offers 0.
        if ((static_cast<u64>(row.flags) & ~has) != 0) {
            expected.insert(fmt::format("data_format={}, number_format={}", row.data_format, row.number_format));
        }
    }
    // The check runs while the instance is being created, so the capture must begin before that.
    testing::internal::CaptureStderr();
    { Vulkan::Instance instance{-1, false}; }
    const std::string log = testing::internal::GetCapturedStderr();
    std::set<std::string> warned;
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        const auto begin = line.find("Surface format data_format=");
        if (begin == std::string::npos) {
            continue;
        }
        const auto end = line.find(" is not fully supported");
        ASSERT_NE(end, std::string::npos) << line;
        // The 15 skips "Surface format ", so the kept text starts at "data_format=" and has the
        // same form as the strings in expected.
        warned.insert(line.substr(begin + 15, end - begin - 15));
    }
    // Comparing whole sets catches a missing warning as well as a needless one.
    EXPECT_EQ(warned, expected);
    EXPECT_FALSE(expected.empty()) << "the device offers every feature; the check was not exercised";
}

// A compute module that does nothing, assembled from text by spirv-as at test time.
std::vector<u32> EmptyComputeModule() {
    const std::string dir = testing::TempDir();
    const std::string text = dir + "/empty_compute.spvasm";
    const std::string binary = dir + "/empty_compute.spv";
    FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("OpCapability Shader\nOpMemoryModel Logical GLSL450\nOpEntryPoint GLCompute %main \"main\"\n"
               "OpExecutionMode %main LocalSize 1 1 1\n%void = OpTypeVoid\n%fn = OpTypeFunction %void\n"
               "%main = OpFunction %void None %fn\n%entry = OpLabel\nOpReturn\nOpFunctionEnd\n",
               f);
    std::fclose(f);
    // A missing or failing assembler shows up here as a non-zero status.
    EXPECT_EQ(std::system(("spirv-as --target-env vulkan1.3 -o " + binary + " " + text).c_str()), 0);
    std::vector<u32> words;
    FILE* in = std::fopen(binary.c_str(), "rb");
    u32 word;
    // Reads one 32-bit word at a time. If the binary could not be opened, the result is an empty
    // vector, which callers have to expect.
    while (in != nullptr && std::fread(&word, 4, 1, in) == 1) {
        words.push_back(word);
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    return words;
}

// Holds the real entry point while the dispatcher is patched, so that it can be put back.
PFN_vkCreateShaderModule g_real_create_shader_module = nullptr;
// The signature has to match vkCreateShaderModule, as its address replaces that entry. It does not
// write the output handle.
VKAPI_ATTR VkResult VKAPI_CALL RefuseShaderModule(VkDevice, const VkShaderModuleCreateInfo*,
                                                  const VkAllocationCallbacks*, VkShaderModule*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST(CompileSpv, ModuleFromWordsFreedRightAfterTheCall) {
    Vulkan::Instance instance{-1, true};
    VkTest::ValidationMessages validation{instance.GetInstance()};
    auto words = std::make_unique<std::vector<u32>>(EmptyComputeModule());
    // A SPIR-V header alone takes five words, so more than five means that the module has
    // instructions.
    ASSERT_GT(words->size(), 5u);
    const vk::ShaderModule module = Vulkan::CompileSPV(*words, instance.GetDevice());
    // Frees the words before the module is used, so a module still depending on the caller's
    // memory would be caught by the pipeline creation below.
    words.reset();
    ASSERT_TRUE(module);
    // The module is usable: a compute pipeline is made from it.
    const vk::PipelineLayout layout = instance.GetDevice().createPipelineLayout({}).value;
    const vk::ComputePipelineCreateInfo info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout};
    const auto [result, pipeline] = instance.GetDevice().createComputePipeline({}, info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    instance.GetDevice().destroyPipeline(pipeline);
    instance.GetDevice().destroyPipelineLayout(layout);
    instance.GetDevice().destroyShaderModule(module);
    EXPECT_TRUE(validation.Messages().empty()) << validation.Messages().front();
    EXPECT_EQ(instance.ValidationErrorCount(), 0u);
}

TEST(CompileSpvDeathTest, ARefusedModuleStopsOrIsReturned) {
    Vulkan::Instance instance{-1, false};
    const std::vector<u32> words = EmptyComputeModule();
    g_real_create_shader_module = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule;
    // From here on, calls through the default dispatcher in this process get the refusal. The swap
    // also has to come before the death test, whose child process must see it too.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = RefuseShaderModule;
    const auto [result, module] = Vulkan::TryCompileSPV(words, instance.GetDevice());
    EXPECT_EQ(result, vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_FALSE(module);
    EXPECT_EXIT(Vulkan::CompileSPV(words, instance.GetDevice()), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to compile SPIR-V shader: ErrorOutOfDeviceMemory");
    // Later tests in the same process need the real function again. The checks above are EXPECT
    // ones, which do not return early on failure, so this line is reached.
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateShaderModule = g_real_create_shader_module;
}

} // namespace liverpool_to_vk_test
