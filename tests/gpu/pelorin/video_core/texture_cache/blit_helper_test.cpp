// The multisample blit helper on lavapipe (validation on, synchronisation included) with real
// multisampled images, read back sample by sample by a test program's texel fetches.
#include <array>
#include <bitset>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "../../../lib/sirit/spirv_tools.h"
#include "../renderer_vulkan/host_passes/host_pass_fixture.h"
#include "ms_samples_read_comp.h"
#include "ms_samples_write_comp.h"
#include "tiling_runner.h"
#include "video_core/renderer_vulkan/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/blit_helper.h"

namespace {

using HostPassTest::TestImage;
using TilingTest::HostBuffer;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Draws with the blit helper and compares every resulting sample with exact float values. The
// fixture supplies what surrounds a conversion: makers for source and target images, and a compute
// pass that copies a multisampled image to host memory. A typical test makes its images through
// Run, lets the helper record into the scheduler, calls scheduler.Finish() and only then reads
// back, because the reader records its own commands. Each step must leave an image in the layout
// that the next barrier or draw names. The tests of sample counts and embedded modules do without
// the fixture.
constexpr vk::Extent2D kExtent{8, 8};
// Has to equal width times height of kExtent. Buffer sizes and pixel loops depend on it, and the
// pattern check also has the width written out as p % 8 and p / 8, so a different extent means
// changing all of these.
constexpr u32 kPixels = 64;
constexpr u32 kSamples = 4; // lavapipe offers 1 and 4
// Both formats store 32-bit floats, so a colour channel can go into depth and come back unchanged.
// That is why the tests can compare with equality instead of a tolerance.
constexpr vk::Format kColor = vk::Format::eR32G32B32A32Sfloat;
constexpr vk::Format kDepth = vk::Format::eD32Sfloat;

// Moves the only mip level and layer of an image from one layout to another. Passing eUndefined as
// `from` allows the old contents to be dropped, so it suits only images that are about to be
// written in full. The source stage and access must name the last write, or that write is not made
// visible to the destination.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspect, vk::ImageLayout from,
             vk::ImageLayout to, vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
             vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access) {
    // Both queue families are ignored, so this is a layout change and a dependency with no
    // transfer of ownership.
    const vk::ImageMemoryBarrier2 barrier{.srcStageMask = src_stage,
                                          .srcAccessMask = src_access,
                                          .dstStageMask = dst_stage,
                                          .dstAccessMask = dst_access,
                                          .oldLayout = from,
                                          .newLayout = to,
                                          .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .image = image,
                                          .subresourceRange = {aspect, 0, 1, 0, 1}};
    cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

using Texel = std::array<float, 4>;

// The bool parameter goes to the scheduler's constructor, so each TEST_P runs once per scheduler
// mode. Each test gets a fresh fixture, and therefore a helper whose pipeline counts start from
// nothing.
class BlitHelperTest : public HostPassTest::Fixture, public testing::WithParamInterface<bool> {
protected:
    // Builds the two compute programs that the image helpers below use. Both set layouts are for
    // push descriptors: the bindings are written straight into the command buffer, so there is no
    // pool and no set to keep alive between runs. The binding numbers and types here have to agree
    // with the shaders and with the writes in MakeSampledPattern and ReadSamples.
    BlitHelperTest() : scheduler{instance, GetParam()}, helper{instance, scheduler} {
        const std::array<vk::DescriptorSetLayoutBinding, 2> read_bindings{{
            {0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        }};
        const vk::DescriptorSetLayoutBinding write_binding{0, vk::DescriptorType::eStorageImage, 1,
                                                           vk::ShaderStageFlagBits::eCompute};
        read_set = Device()
                       .createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                                         .bindingCount = 2,
                                                         .pBindings = read_bindings.data()})
                       .value;
        write_set = Device()
                        .createDescriptorSetLayoutUnique({.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                                          .bindingCount = 1,
                                                          .pBindings = &write_binding})
                        .value;
        read_layout = Device().createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*read_set}).value;
        write_layout = Device().createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*write_set}).value;
        read_pipeline = MakePipeline(MS_SAMPLES_READ_COMP, *read_layout);
        write_pipeline = MakePipeline(MS_SAMPLES_WRITE_COMP, *write_layout);
    }

    // The body runs before any member is destroyed, so the scheduler is drained and its pending
    // operations are run while the helper, pipelines and layouts still exist.
    ~BlitHelperTest() override {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }

    // Makes a compute pipeline whose specialization constant 0 is the sample count, so the shaders
    // follow kSamples without being rebuilt.
    vk::UniquePipeline MakePipeline(std::span<const u32> words, vk::PipelineLayout layout) {
        const vk::ShaderModule module = Vulkan::CompileSPV(words, Device());
        // Constant id 0, taken from offset 0 of the data, 4 bytes long: exactly the u32 kSamples.
        const vk::SpecializationMapEntry entry{0, 0, 4};
        const vk::SpecializationInfo spec{.mapEntryCount = 1, .pMapEntries = &entry, .dataSize = 4, .pData = &kSamples};
        auto [result, pipeline] = Device().createComputePipelineUnique(
            {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main",
                           .pSpecializationInfo = &spec},
                 .layout = layout});
        // Vulkan needs the module only while the pipeline is being created, so it can go before
        // the result is even checked.
        Device().destroyShaderModule(module);
        EXPECT_EQ(result, vk::Result::eSuccess);
        // The move is needed: a structured binding is not moved implicitly on return, and a unique
        // handle cannot be copied.
        return std::move(pipeline);
    }

    // Creates a kExtent image with kSamples samples and one level and layer, bound to no view. It
    // starts in the undefined layout, so the caller has to record a transition before first use.
    // `usage` must cover every later step, including eSampled if ReadSamples is to read it.
    TestImage MakeMsImage(vk::Format format, vk::ImageUsageFlags usage) {
        TestImage out{VideoCore::UniqueImage{Device(), instance.GetAllocator()}, {}, format, kExtent};
        out.image.Create({.imageType = vk::ImageType::e2D,
                          .format = format,
                          .extent = {kExtent.width, kExtent.height, 1},
                          .mipLevels = 1,
                          .arrayLayers = 1,
                          .samples = VideoCore::ToSampleCount(kSamples),
                          .tiling = vk::ImageTiling::eOptimal,
                          .usage = usage});
        return out;
    }

    // The caller owns the view and must keep it until the commands that use it have completed.
    vk::UniqueImageView View(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect) {
        return Device()
            .createImageViewUnique({.image = image,
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = format,
                                    .subresourceRange = {aspect, 0, 1, 0, 1}})
            .value;
    }

    /// A 4-sample colour image in SHADER_READ_ONLY_OPTIMAL whose sample s of (x, y) is (x, y, s, 1 + s).
    TestImage MakeSampledPattern() {
        // Storage usage lets the compute shader write each sample separately, which is how the
        // samples of a pixel get different values. Sampled usage is for the copy that reads them.
        TestImage image = MakeMsImage(kColor, vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled);
        const vk::UniqueImageView view = View(image.image, kColor, vk::ImageAspectFlagBits::eColor);
        const vk::DescriptorImageInfo info{.imageView = *view, .imageLayout = vk::ImageLayout::eGeneral};
        const vk::WriteDescriptorSet write{.dstBinding = 0, .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eStorageImage, .pImageInfo = &info};
        Run([&](vk::CommandBuffer cmd) {
            // Storage images are written in the general layout. There is no earlier access to wait
            // for, hence the empty source stage and access.
            Barrier(cmd, image.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eGeneral, Stage::eNone, {}, Stage::eComputeShader, Access::eShaderWrite);
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *write_pipeline);
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *write_layout, 0, write);
            // A single workgroup is dispatched, so the shader's local size has to cover the whole
            // 8x8 image.
            cmd.dispatch(1, 1, 1);
            // The next reader is the fragment shader of the helper's draw, so the compute writes
            // are made visible to that stage.
            Barrier(cmd, image.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eGeneral,
                    vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eComputeShader, Access::eShaderWrite,
                    Stage::eFragmentShader, Access::eShaderRead);
        });
        return image;
    }

    /// Every sample of every pixel (pixel after pixel). The image is in `layout`, last written by
    /// `stage` with `access`; it is left in SHADER_READ_ONLY_OPTIMAL.
    std::vector<Texel> ReadSamples(vk::Image image, vk::Format format, vk::ImageAspectFlags aspect,
                                   vk::ImageLayout layout, vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
        const vk::UniqueImageView view = View(image, format, aspect);
        // One Texel per sample: 64 pixels * 4 samples * 16 bytes = 4096 bytes. Sample s of pixel p
        // lies at index p * 4 + s; for pixel (3, 2), p is 19 and its sample 1 is element 77.
        HostBuffer out{instance.GetAllocator(), kPixels * kSamples * sizeof(Texel)};
        const vk::DescriptorImageInfo image_info{.imageView = *view,
                                                 .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{out.buffer, 0, out.size};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eSampledImage,
             .pImageInfo = &image_info},
            {.dstBinding = 1, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
             .pBufferInfo = &buffer_info},
        }};
        Run([&](vk::CommandBuffer cmd) {
            // The fragment stage is included beside the compute read because a later conversion
            // may sample the same image, as the way back from depth does, without another barrier
            // in between.
            Barrier(cmd, image, aspect, layout, vk::ImageLayout::eShaderReadOnlyOptimal, stage, access,
                    Stage::eComputeShader | Stage::eFragmentShader, Access::eShaderRead);
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, *read_pipeline);
            cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *read_layout, 0, writes);
            cmd.dispatch(1, 1, 1);
            // Without this dependency the shader's writes need not be visible to the memcpy below,
            // even once the commands have completed.
            const vk::MemoryBarrier2 to_host{.srcStageMask = Stage::eComputeShader, .srcAccessMask = Access::eShaderWrite,
                                             .dstStageMask = Stage::eHost, .dstAccessMask = Access::eHostRead};
            cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
        });
        std::vector<Texel> samples(kPixels * kSamples);
        // Reads the mapped buffer directly, which relies on Run having waited for its commands to
        // complete.
        std::memcpy(samples.data(), out.data, out.size);
        return samples;
    }

    /// A single-sampled colour picture: pixel (x, y) is ((x + 1) / 16, (y + 1) / 16, (x + y) / 32, 0.75).
    TestImage MakeGradient(std::vector<float>& rgba) {
        // Cleared first so that the caller's vector holds just this picture, row by row, with
        // pixel p starting at 4 * p. Every value is a multiple of 1/32 and so exact in a float,
        // and all lie between 0 and 1, which makes them valid depths. Pixel (7, 7) is (0.5, 0.5,
        // 0.4375, 0.75).
        rgba.clear();
        for (u32 y = 0; y < kExtent.height; ++y) {
            for (u32 x = 0; x < kExtent.width; ++x) {
                rgba.insert(rgba.end(), {(x + 1) / 16.0f, (y + 1) / 16.0f, (x + y) / 32.0f, 0.75f});
            }
        }
        return MakePicture(kExtent, rgba);
    }

    /// A 4-sample colour target in COLOR_ATTACHMENT_OPTIMAL.
    TestImage MakeColorTarget() {
        // Nothing is cleared here, so the contents are undefined until the helper draws. A sample
        // that the draw missed would hold no dependable value.
        TestImage target =
            MakeMsImage(kColor, vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled);
        Run([&](vk::CommandBuffer cmd) {
            Barrier(cmd, target.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eColorAttachmentOptimal, Stage::eNone, {}, Stage::eColorAttachmentOutput,
                    Access::eColorAttachmentWrite);
        });
        return target;
    }

    // Call it after scheduler.Finish(), so the helper's draw is submitted ahead of this read. The
    // barrier expects the target still in its attachment layout and leaves it in the read-only
    // one, so a target can be read this way once per transition.
    std::vector<Texel> ReadColorTarget(const TestImage& target) {
        return ReadSamples(target.image, kColor, vk::ImageAspectFlagBits::eColor,
                           vk::ImageLayout::eColorAttachmentOptimal, Stage::eColorAttachmentOutput,
                           Access::eColorAttachmentWrite);
    }

    // Declared before the helper, which is constructed from it and is destroyed first.
    Vulkan::Scheduler scheduler;
    VideoCore::BlitHelper helper;
    vk::UniqueDescriptorSetLayout read_set;
    vk::UniqueDescriptorSetLayout write_set;
    vk::UniquePipelineLayout read_layout;
    vk::UniquePipelineLayout write_layout;
    vk::UniquePipeline read_pipeline;
    vk::UniquePipeline write_pipeline;
};

// Channel s of a pixel becomes the depth of its sample s. Pixel (2, 1) is (0.1875, 0.125, 0.09375,
// 0.75), so its four samples hold those depths in that order, and the way back gives (0.1875, 0,
// 0, 1).
TEST_P(BlitHelperTest, ColourBecomesOneDepthSamplePerChannelAndSampleZeroComesBackAsRed) {
    std::vector<float> rgba;
    const TestImage picture = MakeGradient(rgba);
    const TestImage depth =
        MakeMsImage(kDepth, vk::ImageUsageFlagBits::eDepthStencilAttachment | vk::ImageUsageFlagBits::eSampled);
    Run([&](vk::CommandBuffer cmd) {
        // Depth can be read and written in the early or the late fragment tests, so the transition
        // has to finish before both.
        Barrier(cmd, depth.image, vk::ImageAspectFlagBits::eDepth, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eDepthAttachmentOptimal, Stage::eNone, {},
                Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite);
    });
    helper.ReinterpretColorAsMsDepth(kExtent.width, kExtent.height, kSamples, kColor, kDepth, picture.image.image,
                                     depth.image.image);
    scheduler.Finish();
    // The shader supplies the depth itself, so the depth write happens in the late tests, and that
    // is the write the barrier waits for.
    const std::vector<Texel> samples =
        ReadSamples(depth.image.image, kDepth, vk::ImageAspectFlagBits::eDepth, vk::ImageLayout::eDepthAttachmentOptimal,
                    Stage::eLateFragmentTests, Access::eDepthStencilAttachmentWrite);
    for (u32 p = 0; p < kPixels; ++p) {
        for (u32 s = 0; s < kSamples; ++s) {
            ASSERT_EQ(samples[p * kSamples + s][0], rgba[4 * p + s]) << "pixel " << p << " sample " << s;
        }
    }

    // Back: only sample 0 survives, as red.
    const TestImage color = MakeImage(kColor, kExtent, vk::ImageUsageFlagBits::eColorAttachment |
                                                           vk::ImageUsageFlagBits::eTransferSrc);
    Run([&](vk::CommandBuffer cmd) {
        Barrier(cmd, color.image.image, vk::ImageAspectFlagBits::eColor, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal, Stage::eNone, {}, Stage::eColorAttachmentOutput,
                Access::eColorAttachmentWrite);
    });
    // ReadSamples has left the depth image in the shader read-only layout, ready to be sampled by
    // this draw.
    helper.ReinterpretMsDepthAsColor(kExtent.width, kExtent.height, kSamples, kDepth, kColor, depth.image.image,
                                     color.image.image);
    scheduler.Finish();
    const std::vector<float> back = ReadBack(color.image.image, kColor, kExtent, vk::ImageLayout::eColorAttachmentOptimal,
                                             Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite);
    for (u32 p = 0; p < kPixels; ++p) {
        const Texel expected{rgba[4 * p], 0.0f, 0.0f, 1.0f};
        ASSERT_EQ((Texel{back[4 * p], back[4 * p + 1], back[4 * p + 2], back[4 * p + 3]}), expected) << "pixel " << p;
    }
    // One pipeline for each reinterpretation, and none in the third count, which belongs to the
    // copies.
    EXPECT_EQ(helper.PipelineCounts(), (std::array<std::size_t, 3>{1, 1, 0}));
}

// With a single-sampled source each pixel is repeated in all four samples; with a multisampled
// source sample s goes to sample s. The bool passed to CopyBetweenMsImages says which kind the
// source is.
TEST_P(BlitHelperTest, CopiesIntoMultisampledImagesFillOrKeepEverySample) {
    std::vector<float> rgba;
    const TestImage picture = MakeGradient(rgba);
    const TestImage spread = MakeColorTarget();
    helper.CopyBetweenMsImages(kExtent.width, kExtent.height, kSamples, kColor, false, picture.image.image,
                               spread.image.image);
    scheduler.Finish();
    const std::vector<Texel> spread_samples = ReadColorTarget(spread);
    for (u32 p = 0; p < kPixels; ++p) {
        for (u32 s = 0; s < kSamples; ++s) {
            ASSERT_EQ(spread_samples[p * kSamples + s], (Texel{rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2], rgba[4 * p + 3]}))
                << "pixel " << p << " sample " << s;
        }
    }

    const TestImage pattern = MakeSampledPattern();
    // The second round repeats the same key to show that the pipeline is reused. It needs a new
    // target because reading the first one changed its layout, while the pattern stays readable
    // throughout.
    for (int round = 0; round < 2; ++round) {
        const TestImage kept = MakeColorTarget();
        helper.CopyBetweenMsImages(kExtent.width, kExtent.height, kSamples, kColor, true, pattern.image.image,
                                   kept.image.image);
        scheduler.Finish();
        const std::vector<Texel> kept_samples = ReadColorTarget(kept);
        for (u32 p = 0; p < kPixels; ++p) {
            for (u32 s = 0; s < kSamples; ++s) {
                // The inverse of the pixel index: p = 19 gives x = 3 and y = 2, so sample 1 must
                // be (3, 2, 1, 2).
                const Texel expected{float(p % 8), float(p / 8), float(s), float(1 + s)};
                ASSERT_EQ(kept_samples[p * kSamples + s], expected) << "pixel " << p << " sample " << s;
            }
        }
    }
    // Two keys (single-sampled and multisampled source), one pipeline each, however often used.
    EXPECT_EQ(helper.PipelineCounts(), (std::array<std::size_t, 3>{0, 0, 2}));
}

// Gathers the dirty flags into one value, so that tests can check, compare or print all of them at
// once.
std::bitset<Vulkan::DynamicState::NumBits> DirtyBits(const Vulkan::DynamicState& state) {
    std::bitset<Vulkan::DynamicState::NumBits> bits;
    for (u32 bit = 0; bit < Vulkan::DynamicState::NumBits; ++bit) {
        bits[bit] = state.IsDirty(static_cast<Vulkan::DynamicState::Bit>(bit));
    }
    return bits;
}

// A guest draw's dynamic state, recorded: its bits are clean.
Vulkan::DynamicState& CommitDrawState(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    Vulkan::DynamicState& dynamic = scheduler.GetDynamicState();
    dynamic.SetViewports({vk::Viewport{0, 0, 8, 8, 0, 1}});
    dynamic.SetScissors({vk::Rect2D{{0, 0}, {8, 8}}});
    dynamic.SetDepthTestEnabled(true);
    // Commit records the changed state and clears its dirty bits. The returned reference belongs
    // to the scheduler and must not outlive it.
    dynamic.Commit(instance, scheduler.CommandBuffer());
    return dynamic;
}

// A conversion sets state of its own on the command buffer that guest draws share. Values recorded
// earlier can then no longer be relied on, so every bit has to be dirty for the next draw to
// record its state again.
TEST_P(BlitHelperTest, AConversionLeavesEveryDynamicStateDirty) {
    Vulkan::DynamicState& dynamic = CommitDrawState(instance, scheduler);
    // Some bits must be clean beforehand, or the check after the copy would pass even if the
    // helper marked nothing.
    ASSERT_FALSE(dynamic.IsDirty(Vulkan::DynamicState::DirtyViewports));
    ASSERT_FALSE(dynamic.IsDirty(Vulkan::DynamicState::DirtyDepthTestEnabled));

    std::vector<float> rgba;
    const TestImage picture = MakeGradient(rgba);
    const TestImage target = MakeColorTarget();
    helper.CopyBetweenMsImages(kExtent.width, kExtent.height, kSamples, kColor, false, picture.image.image,
                               target.image.image);
    EXPECT_TRUE(DirtyBits(dynamic).all()) << DirtyBits(dynamic);
    scheduler.Finish(); // before the images go
}

// A texel has four channels: colour to depth with more samples records nothing (not even a view
// or a render pass) and leaves the dynamic state alone.
TEST_P(BlitHelperTest, ColourToDepthOfMoreThanFourSamplesRecordsNothing) {
    const Vulkan::DynamicState& dynamic = CommitDrawState(instance, scheduler);
    const auto before = DirtyBits(dynamic);
    std::vector<float> rgba;
    const TestImage picture = MakeGradient(rgba);
    // The image has 4 samples and gets no layout transition, although 8 and 16 are asked for
    // below. This works only because the helper returns before it touches the image.
    const TestImage depth =
        MakeMsImage(kDepth, vk::ImageUsageFlagBits::eDepthStencilAttachment | vk::ImageUsageFlagBits::eSampled);
    for (u32 samples : {8u, 16u}) {
        helper.ReinterpretColorAsMsDepth(kExtent.width, kExtent.height, samples, kColor, kDepth, picture.image.image,
                                         depth.image.image);
    }
    EXPECT_EQ(DirtyBits(dynamic), before);
    EXPECT_EQ(helper.PipelineCounts(), (std::array<std::size_t, 3>{0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(DirectAndThreaded, BlitHelperTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Threaded" : "Direct"; });

// Vulkan's sample count flags have the value of the count itself, so 4 samples is bit value 4.
// Three is no power of two and has no flag, so the process must stop with the message.
TEST(BlitHelperSampleCountTest, PowersOfTwoUpTo16MapToTheirBitsAndThreeStops) {
    for (u32 samples : {1u, 2u, 4u, 8u, 16u}) {
        EXPECT_EQ(static_cast<u32>(VideoCore::ToSampleCount(samples)), samples);
    }
    // This style runs the test binary again for the dying child instead of continuing in a bare
    // fork, which matters when the process may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VideoCore::ToSampleCount(3), "Unknown samples count = 3");
    // Through a conversion: the pipeline for the key is made with the count.
    const auto copy_three_samples = [] {
        // Everything is created inside the lambda, so the device belongs to the child process that
        // is expected to die. The images need no transitions, since it stops while making the
        // pipeline.
        HostPassTest::Gpu gpu{false};
        Vulkan::Scheduler scheduler{gpu.instance};
        VideoCore::BlitHelper helper{gpu.instance, scheduler};
        const TestImage source = gpu.MakeImage(kColor, kExtent, vk::ImageUsageFlagBits::eSampled);
        const TestImage dest = gpu.MakeImage(kColor, kExtent, vk::ImageUsageFlagBits::eColorAttachment);
        helper.CopyBetweenMsImages(kExtent.width, kExtent.height, 3, kColor, false, source.image.image,
                                   dest.image.image);
    };
    EXPECT_DEATH(copy_three_samples(), "Unknown samples count = 3");
}

// Checks each embedded module with the validator, then looks for expected lines in its
// disassembly. Only presence is tested: an extra capability or decoration would not fail.
TEST(BlitHelperModulesTest, ModulesValidateWithTheirStagesAndModes) {
    struct Expected {
        const char* model;
        std::vector<const char*> present;
    };
    // Indexed by module position, so it needs one entry per module in the order of
    // EmbeddedModules(). DepthReplacing lets a fragment shader write depth, and SampleRateShading
    // goes with running it per sample, which giving each sample its own value requires.
    const std::array<Expected, 5> expected{{
        {"OpEntryPoint Vertex %main \"main\"", {}},
        {"OpEntryPoint Fragment %main \"main\"",
         {"OpExecutionMode %main OriginUpperLeft", "OpExecutionMode %main DepthReplacing",
          "OpCapability SampleRateShading", "OpDecorate %color Binding 0"}},
        {"OpEntryPoint Fragment %main \"main\"",
         {"OpExecutionMode %main OriginUpperLeft", "OpDecorate %depth_ms Binding 0", "OpDecorate %out_color Location 0"}},
        {"OpEntryPoint Fragment %main \"main\"",
         {"OpExecutionMode %main OriginUpperLeft", "OpCapability SampleRateShading", "OpDecorate %in_tex Binding 0"}},
        {"OpEntryPoint Fragment %main \"main\"", {"OpExecutionMode %main OriginUpperLeft", "OpDecorate %in_tex Binding 0"}},
    }};
    const auto modules = VideoCore::BlitHelper::EmbeddedModules();
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const SiritTest::Words words{modules[i].begin(), modules[i].end()};
        EXPECT_TRUE(SiritTest::Validates(words));
        const std::string text = SiritTest::Disassemble(words);
        EXPECT_NE(text.find(expected[i].model), std::string::npos) << i;
        for (const char* line : expected[i].present) {
            EXPECT_NE(text.find(line), std::string::npos) << i << ": " << line;
        }
    }
}

} // namespace
