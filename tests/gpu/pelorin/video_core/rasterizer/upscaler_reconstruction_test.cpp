// The reconstruction of the temporal upscaler of a real rasterizer on lavapipe, through its hooks
// and each back end: FSR 3.1's description and its refusal, the trigger once per frame with TAA and
// FSR 3.1 and the merge, the image-view cache, FSR 4 and DLSS through doubles and the test bridge
// with their fallbacks to FSR 3.1, Halvaris's velocity pass and the captures for frame generation.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dlss_bridge/dellmast_dlss_bridge.h"
#include "ffx_vk_portable.h"
#include "kq_test_paths.h"
#include "rasterizer_fixture.h"
#include "upscaler_fixture.h"
#include "shim/dellmast_settings.h"
#include "test_dlss_bridge.h"
#include "test_image.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace TemporalUpscalerTest {

using namespace RasterizerTest;
using Vulkan::TemporalUpscaler;

// Native mode, for FSR 3.1 and TAA: a trigger before any scene colour records nothing, restarts
// the history and leaves the image as it was; with the scene colour and the camera the trigger
// reconstructs once (a second trigger and other programs do nothing: FSR 3.1 counts one frame),
// and the merge writes the reconstructed RGB into the game's RGBA16F target and keeps its alpha.
// The next frame's trigger without a scene colour breaks the history again.
void ReconstructionFixture::NativeFrames(int backend) {
    {
        KqSettings::Get().upscaler = backend;
        upscaler = &Upscaler();
        TemporalUpscaler& up = *upscaler;
        constexpr u32 W = 16, H = 8;
        const VideoCore::ImageId scene = CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, W, H);
        const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
        ASSERT_TRUE(Get(scene).usage_flags & vk::ImageUsageFlagBits::eStorage);
        std::vector<u16> halves;
        std::vector<float> picture;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const std::array<float, 4> texel{0.0625f * static_cast<float>(x), 0.5f, 0.125f * static_cast<float>(y),
                                                 0.25f + 0.0625f * static_cast<float>((x + y) % 8)};
                for (const float v : texel) {
                    halves.push_back(FloatToHalf(v));
                    picture.push_back(HalfToFloat(FloatToHalf(v)));
                }
            }
        }
        u32 program_calls = 0;
        up.SetOnDispatchForTests([&](u64) { ++program_calls; });
        Recording([&] {
            CameraReady(depth);
            ClearDepth(depth, 0.5f);
            Fill(scene, halves);
            // The trigger before any scene colour.
            up.OnDispatch(up.PartsForTests().config.TriggerHash());
            EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
            EXPECT_TRUE(up.PartsForTests().frame.Done());
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 0u) << "nothing recorded";
            EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
            EXPECT_EQ(ReadScene(scene), picture);
        });
        Recording([&] {
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(KqSettings::Get().upscaler_ran.load(), KqSettings::UpscalerOff) << "nothing reconstructed";
            EXPECT_FALSE(up.PartsForTests().frame.Done());
            CameraReady(depth);
            up.OnSceneColor(scene);
            EXPECT_EQ(up.PartsForTests().frame.SceneColor(), scene);
            // Another program does nothing.
            up.OnDispatch(0x12345678);
            EXPECT_FALSE(up.PartsForTests().frame.Done());
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 0u);
            // The next FSR 3.1 frame number, as a description made now gets it.
            const TemporalUpscaler::Input color_in{Get(scene).GetImage(), vk::Format::eR16G16B16A16Sfloat, {}};
            const TemporalUpscaler::Input depth_in{Get(depth).GetImage(), vk::Format::eD32Sfloat, {}};
            const auto next_frame_id = [&] {
                return up.Fsr3Dispatch(device->scheduler.CommandBuffer(), color_in, depth_in, W, H, W, H, 16.6f, false)
                    .frameId;
            };
            const u64 frame_id = next_frame_id() + 1;
            testing::internal::CaptureStdout();
            up.OnDispatch(up.PartsForTests().config.TriggerHash());
            testing::internal::GetCapturedStdout();
            EXPECT_FALSE(up.PartsForTests().config.Failed());
            EXPECT_TRUE(up.PartsForTests().frame.Done());
            EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
            EXPECT_FALSE(up.PartsForTests().frame.HistoryReset());
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 1u);
            // A second trigger in the frame does nothing.
            up.OnDispatch(up.PartsForTests().config.TriggerHash());
            EXPECT_EQ(next_frame_id(), frame_id + (backend == KqSettings::UpscalerFsr3 ? 1 : 0));
            EXPECT_EQ(program_calls, 4u);

            const std::vector<float> merged = ReadScene(scene);
            const std::vector<float> output = ReadHalf4(up.PartsForTests().passes.OutputImage(), W, H);
            ASSERT_EQ(merged.size(), picture.size());
            for (u32 i = 0; i < W * H; ++i) {
                for (u32 c = 0; c < 3; ++c) {
                    EXPECT_TRUE(std::isfinite(merged[4 * i + c])) << i;
                    EXPECT_EQ(merged[4 * i + c], output[4 * i + c]) << i << " channel " << c;
                    EXPECT_NEAR(merged[4 * i + c], picture[4 * i + c], 0.1f) << i << " channel " << c;
                }
                EXPECT_EQ(merged[4 * i + 3], picture[4 * i + 3]) << "alpha " << i;
            }
            // The overlay names the reconstruction that reached the frame just finished.
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(KqSettings::Get().upscaler_ran.load(), backend) << "the frame's reconstruction";
            EXPECT_FALSE(up.PartsForTests().frame.HistoryReset()) << "the history goes on";
            up.OnDispatch(up.PartsForTests().config.TriggerHash());
            EXPECT_TRUE(up.PartsForTests().frame.HistoryReset()) << "a frame without its scene colour";
            EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 1u);
        });
        up.SetOnDispatchForTests(nullptr);
    }
}


namespace upscaler_reconstruction_test {

/// A D32 depth image cleared to `depth`, in the general layout.
struct DepthImage {
    DepthImage(const Vulkan::Instance& instance, u32 w, u32 h) : image{instance.GetDevice(), instance.GetAllocator()} {
        image.Create({.imageType = vk::ImageType::e2D,
                      .format = vk::Format::eD32Sfloat,
                      .extent = {w, h, 1},
                      .mipLevels = 1,
                      .arrayLayers = 1,
                      .samples = vk::SampleCountFlagBits::e1,
                      .tiling = vk::ImageTiling::eOptimal,
                      .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                               vk::ImageUsageFlagBits::eDepthStencilAttachment,
                      .initialLayout = vk::ImageLayout::eUndefined});
    }
    /// A view of the depth for the camera's motion pass (made once).
    vk::ImageView View(const Vulkan::Instance& instance) {
        if (!view) {
            view = instance.GetDevice()
                       .createImageViewUnique({.image = image.image,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = vk::Format::eD32Sfloat,
                                               .subresourceRange = {vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1}})
                       .value;
        }
        return *view;
    }
    void Clear(vk::CommandBuffer cmdbuf, float depth) {
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
        const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                            .dstAccessMask =
                                                vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                                            .oldLayout = from,
                                            .newLayout = to,
                                            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                            .image = image.image,
                                            .subresourceRange = range};
            cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
        };
        barrier(vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.clearDepthStencilImage(image.image, vk::ImageLayout::eTransferDstOptimal, {depth, 0}, range);
        barrier(vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
    }
    VideoCore::UniqueImage image;
    vk::UniqueImageView view;
};

// FSR 3.1 gets the sharpness limited to 1 (the rest is ExtraSharpen's), the jitter (negated with
// bit 26), the sizes, the mask when one is used and the next frame id; with sharpness 1.5 the
// description is valid and the upscale recorded from it is the one FSR 3.1 makes with 1.0 (each
// upscale a fresh history, over the still camera's motion).
TEST_F(UpscalerFixture, Fsr31GetsTheSharpnessLimitedTo1AndRecordsTheSameUpscaleAsWith1) {
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    TemporalUpscaler& up = Upscaler();
    constexpr u32 W = 16, H = 8, OW = 32, OH = 16;
    const auto usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                       vk::ImageUsageFlagBits::eTransferDst;
    TestImage color{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, W, H};
    DepthImage depth{device->instance, W, H};
    const TemporalUpscaler::Input color_in{color.image.image, vk::Format::eR16G16B16A16Sfloat, usage};
    const TemporalUpscaler::Input depth_in{depth.image.image, vk::Format::eD32Sfloat,
                                           vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                               vk::ImageUsageFlagBits::eDepthStencilAttachment};
    // Sharp vertical edges for the sharpening to act on.
    std::vector<u16> pixels;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const float v = (x / 3) % 2 ? 0.75f : 0.125f;
            pixels.insert(pixels.end(), {FloatToHalf(v), FloatToHalf(v * 0.5f), FloatToHalf(0.25f), FloatToHalf(1)});
        }
    }
    const TemporalUpscaler::Parts parts = up.PartsForTests();
    const auto upscale = [&](float sharpness) {
        std::vector<float> out;
        Recording([&] {
            // A frame start after one without a reconstruction restarts the history.
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(parts.frame.HistoryReset());
            s.sharpness = sharpness;
            EXPECT_TRUE(up.RecordFsr3(device->scheduler.CommandBuffer(), color_in, depth_in, W, H, OW, OH, 16.6f, false));
            out = ReadHalf4(parts.passes.OutputImage(), OW, OH);
        });
        return out;
    };
    Recording([&] {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(up.EnsureResources(W, H, OW, OH, true));
        // This frame's and the last frame's camera, rendering the scene at 1280x720.
        Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
        StillCamera(camera);
        testing::internal::GetCapturedStdout();
        ASSERT_NEAR(camera.Near(), 0.1f, 1e-6f);
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        Barrier(cmdbuf, parts.passes.OutputImage(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        Barrier(cmdbuf, parts.passes.MotionImage(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        Upload(color.image.image, W, H, pixels.data(), pixels.size() * 2);
        depth.Clear(cmdbuf, 0.5f);
        // The still camera's motion, the same for every upscale below.
        camera.RecordMotion(cmdbuf, depth.View(device->instance), parts.passes.MotionView(), W, H);
        Barrier(cmdbuf, parts.passes.MotionImage(), vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
    });
    // The description, with this frame's jitter of the cycle.
    s.jitter = true;
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        const std::array<float, 2> jitter = up.Jitter();
        ASSERT_NE(jitter[0], 0.0f);
        ASSERT_NE(jitter[1], 0.0f);
        s.sharpness = 1.5f;
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        const u64 frame_id = up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, true).frameId;
        FfxVkPortableUpscaleDispatchInfo info = up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, true);
        EXPECT_EQ(info.sharpness, 1.0f);
        EXPECT_EQ(info.enableSharpening, VK_TRUE);
        EXPECT_EQ(info.frameId, frame_id + 1) << "each description counts the frame";
        EXPECT_EQ(info.jitterOffset.x, jitter[0]);
        EXPECT_EQ(info.jitterOffset.y, jitter[1]);
        EXPECT_EQ(info.renderSize.width, W);
        EXPECT_EQ(info.outputSize.height, OH);
        EXPECT_EQ(info.output.image, static_cast<VkImage>(up.PartsForTests().passes.OutputImage()));
        EXPECT_EQ(info.reactiveMask.image, static_cast<VkImage>(up.PartsForTests().passes.ReactiveImage()));
        EXPECT_EQ(info.depth.aspect, static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT));
        // Handed over and given back in the general layout.
        for (const FfxVkPortableImage* image : {&info.color, &info.depth, &info.motionVectors, &info.reactiveMask,
                                                &info.output}) {
            EXPECT_EQ(image->state, FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
        }
        EXPECT_EQ(info.cameraFar, 3000.0f);
        EXPECT_EQ(info.frameTimeMilliseconds, 16.6f);
        const FfxVkPortableUpscaleCreateInfo create{.structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
                                                    .flags = FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT |
                                                             FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE,
                                                    .maxRenderSize = {W, H},
                                                    .maxOutputSize = {OW, OH}};
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &info), 0u);
        info = up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, false);
        EXPECT_EQ(info.reactiveMask.image, VK_NULL_HANDLE);
        s.sharpen = false;
        EXPECT_EQ(up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, false).enableSharpening, VK_FALSE);
        s.sharpen = true;
        s.sharpness = -0.5f;
        EXPECT_EQ(up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, false).sharpness, 0.0f);
        runtime_disabled_optimizations |= u64{1} << AmdGpu::OptNegatedJitter;
        info = up.Fsr3Dispatch(cmdbuf, color_in, depth_in, W, H, OW, OH, 16.6f, false);
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptNegatedJitter);
        EXPECT_EQ(info.jitterOffset.x, -jitter[0]);
        EXPECT_EQ(info.jitterOffset.y, -jitter[1]);
    });
    // The upscale itself, with the jitter off.
    s.jitter = false;
    const std::vector<float> through = upscale(1.5f);
    EXPECT_FALSE(parts.config.Failed());
    const std::vector<float> with_1 = upscale(1.0f);
    const std::vector<float> with_0 = upscale(0.0f);
    EXPECT_EQ(through, with_1);
    EXPECT_NE(with_1, with_0) << "the sharpness changes the picture";
}

// A dispatch FSR 3.1 refuses (a render size beyond the context's) prints its issues once and
// fails the configuration.
TEST_F(UpscalerFixture, ARefusedFsr31DispatchFailsTheConfiguration) {
    TemporalUpscaler& up = Upscaler();
    TestImage color{device->instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eSampled, 8, 8};
    const TemporalUpscaler::Input in{color.image.image, vk::Format::eR16G16B16A16Sfloat,
                                     vk::ImageUsageFlagBits::eSampled};
    Recording([&] {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(up.EnsureResources(8, 8, 16, 16, true));
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(up.RecordFsr3(device->scheduler.CommandBuffer(), in, in, 8, 8, 16, 16, 0.0f, false));
        EXPECT_FALSE(up.RecordFsr3(device->scheduler.CommandBuffer(), in, in, 8, 8, 16, 16, 0.0f, false));
        const std::string printed = testing::internal::GetCapturedStdout();
        // No camera this frame either.
        EXPECT_EQ(printed, "Upscaler: dispatch invalid: non-finite value frame time camera\n");
        EXPECT_TRUE(up.PartsForTests().config.Failed());
        EXPECT_FALSE(up.Active());
    });
}

// Six images keep their views; a repeated request is a hit; the seventh distinct image takes the
// least recently used slot, whose view is destroyed only once the GPU work of its tick is done
// (that work reads the view, with the validation layers watching).
TEST_F(ReconstructionFixture, TheSeventhImageEvictsTheLeastRecentlyUsedViewAfterItsTick) {
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 8, H = 8;
    std::vector<VideoCore::ImageId> ids;
    for (u32 i = 0; i < 7; ++i) {
        ids.push_back(CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, W, H));
    }
    const vk::Format format = vk::Format::eR16G16B16A16Sfloat;
    const vk::ImageAspectFlags color = vk::ImageAspectFlagBits::eColor;
    Recording([&] {
        std::vector<vk::ImageView> views;
        for (u32 i = 0; i < 6; ++i) {
            views.push_back(up.CachedView(Get(ids[i]), format, color));
            EXPECT_TRUE(views.back());
        }
        EXPECT_EQ(up.PartsForTests().views.Created(), 6u);
        for (u32 i = 0; i < 6; ++i) {
            for (u32 j = 0; j < i; ++j) {
                EXPECT_NE(views[i], views[j]);
            }
        }
        // Image 0 used again: a hit, and image 1 becomes the least recently used.
        EXPECT_EQ(up.CachedView(Get(ids[0]), format, color), views[0]);
        EXPECT_EQ(up.PartsForTests().views.Created(), 6u);

        // GPU work of this tick reads image 1 through its view: the merge pass.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(up.EnsureResources(W, H, W, H, true));
        testing::internal::GetCapturedStdout();
        VideoCore::Image& victim = Get(ids[1]);
        rasterizer->GetRuntime().Transit(victim, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                           vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
        rasterizer->GetRuntime().FlushBarriers();
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        for (vk::Image image :
             {up.PartsForTests().passes.OutputImage(), up.PartsForTests().passes.ReactiveImage(), up.PartsForTests().passes.MotionImage()}) {
            Barrier(cmdbuf, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        }
        up.RecordMerge(cmdbuf, views[1], W, H, false);

        const vk::ImageView seventh = up.CachedView(Get(ids[6]), format, color);
        EXPECT_EQ(up.PartsForTests().views.Created(), 7u);
        ASSERT_TRUE(up.PartsForTests().views.Holds(seventh));
        EXPECT_EQ(up.CachedView(Get(ids[6]), format, color), seventh) << "held for image 6";
        EXPECT_EQ(up.PartsForTests().views.Created(), 7u);
        EXPECT_FALSE(up.PartsForTests().views.Holds(views[1]));
        // Not before the tick that used it has finished.
        device->scheduler.PopPendingOperations();
        EXPECT_EQ(up.PartsForTests().views.Destroyed(), 0u);
        device->scheduler.Finish();
        device->scheduler.PopPendingOperations();
        EXPECT_EQ(up.PartsForTests().views.Destroyed(), 1u);
        // The others stayed: no new view for them.
        for (u32 i : {0u, 2u, 3u, 4u, 5u}) {
            EXPECT_EQ(up.CachedView(Get(ids[i]), format, color), views[i]) << i;
        }
        EXPECT_EQ(up.PartsForTests().views.Created(), 7u);
        // Image 1 again takes the least recently used slot now, image 6's.
        up.CachedView(Get(ids[1]), format, color);
        EXPECT_EQ(up.PartsForTests().views.Created(), 8u);
        EXPECT_FALSE(up.PartsForTests().views.Holds(seventh));
        device->scheduler.Finish();
        device->scheduler.PopPendingOperations();
        EXPECT_EQ(up.PartsForTests().views.Destroyed(), 2u);
    });
}

TEST_F(ReconstructionFixture, Fsr31TriggerReconstructsOncePerFrameAndTheMergeKeepsTheAlpha) {
    NativeFrames(KqSettings::UpscalerFsr3);
}

TEST_F(ReconstructionFixture, TaaTriggerReconstructsOncePerFrameAndTheMergeKeepsTheAlpha) {
    NativeFrames(KqSettings::UpscalerTaa);
}

/// An FSR 4 back end that records what it is given and answers as told.
struct Fsr4Double : Vulkan::Fsr4Upscaler::Double {
    bool Record(const Vulkan::Fsr4Upscaler::Frame& frame) override {
        frames.push_back(frame);
        return succeed;
    }
    const char* Problem() override {
        return problem;
    }
    bool Fatal() override {
        return fatal;
    }
    std::vector<Vulkan::Fsr4Upscaler::Frame> frames;
    bool succeed = false;
    bool fatal = false;
    const char* problem = nullptr;
};

/// After the frame `backend` failed in for good: `line` printed, the setting back on FSR 3.1 and
/// `backend` not taken again when asked for, the history restarted and the frame not reconstructed.
void ExpectFellBack(TemporalUpscaler& up, const std::string& printed, const char* line, int backend,
                    bool (TemporalUpscaler::*taken)() const) {
    KqSettings::Values& s = KqSettings::Get();
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
    s.upscaler = backend;
    EXPECT_FALSE((up.*taken)()) << "taken again";
    s.upscaler = KqSettings::UpscalerFsr3;
    EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
    EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
}

// Without the FSR 4 model's files the first record fails for good: the line, the setting back to FSR
// 3.1, a reset and the frame left as the game drew it; the next frame reconstructs with FSR 3.1.
TEST_F(ReconstructionFixture, AnFsr4FailureForGoodFallsBackToFsr31ForTheNextFrame) {
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerFsr4;
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    if (!device->instance.IsFsr4Int8Supported()) {
        GTEST_SKIP() << "the device has no INT8 support: FSR 4 is never chosen";
    }
    constexpr u32 W = 16, H = 8;
    const Scene scene = MakeScene(W, H);
    Recording([&] {
        const std::string printed = TriggerFrame(scene);
        ExpectFellBack(up, printed, "Upscaler: falling back to FSR 3.1\n", KqSettings::UpscalerFsr4,
                       &TemporalUpscaler::UseFsr4);
        EXPECT_FALSE(up.PartsForTests().config.Failed());
        ASSERT_NE(s.fsr4_problem.load(), nullptr);
        // No model folder here: the v07 model's first file is missing.
        const std::string problem = s.fsr4_problem.load();
        EXPECT_EQ(problem.rfind("missing ", 0), 0u) << problem;
        EXPECT_NE(problem.find(" (the FSR edition's fsr4_shaders folder)"), std::string::npos) << problem;
        EXPECT_EQ(ReadScene(scene.color), scene.picture) << "the frame is not merged";
    });
    Recording([&] {
        TriggerFrame(scene);
        EXPECT_TRUE(up.PartsForTests().passes.ProbeForTests().fsr3_context) << "FSR 3.1";
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        EXPECT_FALSE(up.PartsForTests().config.Failed());
        const std::vector<float> merged = ReadScene(scene.color);
        for (u32 i = 0; i < W * H; ++i) {
            for (u32 c = 0; c < 3; ++c) {
                EXPECT_NEAR(merged[4 * i + c], scene.picture[4 * i + c], 0.1f) << i << " channel " << c;
            }
            EXPECT_EQ(merged[4 * i + 3], scene.picture[4 * i + 3]);
        }
    });
}

// A failure not for good leaves the choice alone and tries again next frame; its reasons are
// published once each and a published text is never rewritten. A record that succeeds is given the
// frame's inputs as the back end expects them.
TEST_F(ReconstructionFixture, Fsr4ProblemsArePublishedOncePerReasonAndRecordsGetTheFramesInputs) {
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerFsr4;
    Fsr4Double fsr4;
    Installed<Vulkan::Fsr4Upscaler, Fsr4Double> installed{&fsr4};
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    if (!device->instance.IsFsr4Int8Supported()) {
        GTEST_SKIP() << "the device has no INT8 support: FSR 4 is never chosen";
    }
    constexpr u32 W = 16, H = 8;
    const Scene scene = MakeScene(W, H);
    std::string warming = "warming up";
    fsr4.problem = warming.c_str();
    const char* first = nullptr;
    Recording([&] {
        TriggerFrame(scene);
        ASSERT_EQ(fsr4.frames.size(), 1u);
        first = s.fsr4_problem.load();
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first, "warming up");
        EXPECT_NE(first, warming.c_str()) << "a copy kept for the run";
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr4);
        EXPECT_TRUE(up.UseFsr4()) << "not failed for good";
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
        EXPECT_EQ(ReadScene(scene.color), scene.picture);
    });
    warming = "changed by the back end";
    fsr4.problem = "shader files missing";
    Recording([&] {
        TriggerFrame(scene);
        EXPECT_EQ(fsr4.frames.size(), 2u) << "tried again";
        EXPECT_STREQ(s.fsr4_problem.load(), "shader files missing");
        EXPECT_STREQ(first, "warming up") << "a text handed out stays";
    });
    const std::string again = "warming up";
    fsr4.problem = again.c_str();
    Recording([&] {
        TriggerFrame(scene);
        EXPECT_EQ(s.fsr4_problem.load(), first) << "one text per reason";
    });
    fsr4.problem = nullptr;
    fsr4.succeed = true;
    s.sharpen = true;
    s.sharpness = 1.6f;
    s.jitter = true;
    std::array<float, 2> jitter{};
    Recording([&] {
        // The second phase of the cycle, with both components off zero.
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        jitter = up.Jitter();
        ASSERT_NE(jitter[0], 0.0f);
        ASSERT_NE(jitter[1], 0.0f);
        CameraReady(scene.depth);
        ClearDepth(scene.depth, 0.5f);
        Fill(scene.color, scene.halves);
        up.OnSceneColor(scene.color);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.fsr4_problem.load(), nullptr);
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        EXPECT_FALSE(up.PartsForTests().frame.HistoryReset());
        ASSERT_EQ(fsr4.frames.size(), 4u);
        const Vulkan::Fsr4Upscaler::Frame& frame = fsr4.frames.back();
        EXPECT_EQ(frame.color.image, Get(scene.color).GetImage());
        EXPECT_EQ(frame.depth.image, Get(scene.depth).GetImage());
        EXPECT_EQ(frame.motion.image, up.PartsForTests().passes.MotionImage());
        EXPECT_EQ(frame.output.image, up.PartsForTests().passes.OutputImage());
        EXPECT_EQ(frame.render_width, W);
        EXPECT_EQ(frame.output.width, W);
        EXPECT_EQ(frame.preset, up.PartsForTests().config.AppliedPreset());
        EXPECT_EQ(frame.jitter[0], jitter[0]) << "the setting equals bit 26: not negated";
        EXPECT_EQ(frame.jitter[1], jitter[1]);
        EXPECT_EQ(frame.sharpness, 1.0f);
        EXPECT_TRUE(frame.sharpen);
        EXPECT_EQ(frame.far_plane, 3000.0f);
        EXPECT_EQ(frame.near_plane, rasterizer->GetCameraMotion().Near());
        EXPECT_GT(frame.frame_ms, 0.0f);
        EXPECT_LE(frame.frame_ms, 200.0f);
    });
    // The jitter is negated when the setting and bit 26 differ.
    s.fsr4_invert_jitter = true;
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        const float x = up.Jitter()[0];
        ASSERT_NE(x, 0.0f);
        CameraReady(scene.depth);
        up.OnSceneColor(scene.color);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fsr4.frames.back().jitter[0], -x);
    });
    s.fsr4_invert_jitter = false;
    // Frame times above 200 ms and not above 0 (a clock behind the last run) pass 16.6 ms.
    static std::chrono::steady_clock::time_point now{};
    up.SetClockForTests([] { return now; });
    Recording([&] { TriggerFrame(scene); });
    for (const auto& [offset, expected] : {std::pair{std::chrono::milliseconds{20}, 20.0f},
                                          std::pair{std::chrono::milliseconds{-250}, 16.6f},
                                          std::pair{std::chrono::milliseconds{1000}, 16.6f}}) {
        now += offset;
        Recording([&] {
            TriggerFrame(scene);
            EXPECT_FLOAT_EQ(fsr4.frames.back().frame_ms, expected) << offset.count();
        });
    }
}

/// A DLSS bridge that records its feature and frames and answers as told.
struct DlssDouble : Vulkan::Dlss::Double {
    bool CreateFeature(vk::CommandBuffer, const Vulkan::Dlss::FeatureDesc& desc) override {
        features.push_back(desc);
        return create;
    }
    bool Evaluate(vk::CommandBuffer, const Vulkan::Dlss::Frame& frame) override {
        frames.push_back(frame);
        return evaluate;
    }
    std::vector<Vulkan::Dlss::FeatureDesc> features;
    std::vector<Vulkan::Dlss::Frame> frames;
    bool create = true;
    bool evaluate = true;
};

// DLSS: the feature is made once for its sizes and evaluated every frame; a failed evaluation
// prints the fallback line, switches to FSR 3.1 for the rest of the run, and the next frame
// reconstructs with FSR 3.1.
TEST_F(ReconstructionFixture, DlssRunsWithItsFeatureAndFallsBackToFsr31WhenItFails) {
    EXPECT_EQ(Vulkan::Dlss::QualityForScale(3.0f), 4);
    EXPECT_EQ(Vulkan::Dlss::QualityForScale(2.0f), 3);
    EXPECT_EQ(Vulkan::Dlss::QualityForScale(1.7f), 2);
    EXPECT_EQ(Vulkan::Dlss::QualityForScale(1.5f), 1);
    EXPECT_EQ(Vulkan::Dlss::QualityForScale(1.0f), 0);
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerDlss;
    DlssDouble dlss;
    Installed<Vulkan::Dlss, DlssDouble> installed{&dlss};
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    ASSERT_TRUE(up.UseDlss());
    constexpr u32 W = 16, H = 8;
    const Scene scene = MakeScene(W, H);
    Recording([&] {
        TriggerFrame(scene);
        TriggerFrame(scene);
        ASSERT_EQ(dlss.features.size(), 1u) << "made once for these sizes";
        EXPECT_EQ(dlss.features[0], (Vulkan::Dlss::FeatureDesc{W, H, W, H, 0, true, false}));
        ASSERT_EQ(dlss.frames.size(), 2u);
        const Vulkan::Dlss::Frame& frame = dlss.frames.back();
        EXPECT_EQ(frame.color.format, vk::Format::eR16G16B16A16Sfloat);
        EXPECT_EQ(frame.depth.aspect, vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth});
        EXPECT_EQ(frame.motion.format, vk::Format::eR16G16Sfloat);
        EXPECT_EQ(frame.output.image, up.PartsForTests().passes.OutputImage());
        EXPECT_EQ(frame.sharpness, 0.0f) << "sharpening off";
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        EXPECT_FALSE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
    });
    dlss.evaluate = false;
    Recording([&] {
        const std::string printed = TriggerFrame(scene);
        ExpectFellBack(up, printed, "Upscaler: DLSS failed; falling back to FSR 3.1\n", KqSettings::UpscalerDlss,
                       &TemporalUpscaler::UseDlss);
    });
    Recording([&] {
        TriggerFrame(scene);
        EXPECT_EQ(dlss.frames.size(), 3u) << "DLSS is not asked again";
        EXPECT_TRUE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        const std::vector<float> merged = ReadScene(scene.color);
        for (u32 i = 0; i < W * H; ++i) {
            EXPECT_NEAR(merged[4 * i], scene.picture[4 * i], 0.1f) << i;
        }
    });
    // Even with the setting chosen again, a failed DLSS stays off.
    s.upscaler = KqSettings::UpscalerDlss;
    EXPECT_FALSE(up.UseDlss());
}

// A failed feature creation falls back as well.
TEST_F(ReconstructionFixture, AFailedDlssFeatureFallsBackToFsr31) {
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerDlss;
    DlssDouble dlss;
    dlss.create = false;
    Installed<Vulkan::Dlss, DlssDouble> installed{&dlss};
    upscaler = &Upscaler();
    const Scene scene = MakeScene(16, 8);
    Recording([&] {
        const std::string printed = TriggerFrame(scene);
        EXPECT_NE(printed.find("Upscaler: DLSS failed; falling back to FSR 3.1\n"), std::string::npos) << printed;
        EXPECT_TRUE(dlss.frames.empty());
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
        EXPECT_EQ(ReadScene(scene.color), scene.picture);
    });
}

// The same through the test-only bridge library (in a folder of the test's own, with NVIDIA's vendor
// id standing in for lavapipe's): an evaluation the bridge fails prints the fallback line, and the
// next frame reconstructs with FSR 3.1 without asking the bridge again.
TEST_F(ReconstructionFixture, AnEvaluationTheBridgeFailsFallsBackToFsr31FromTheNextFrame) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/kq_up_dlss_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    fs::copy_file(KQ_BINARY_DIR "/tests/gpu/pelorin/video_core/renderer_vulkan/libkq_test_dlss_bridge.so",
                  folder / "ostlen_dlss.so");
    fs::permissions(folder / "ostlen_dlss.so", fs::perms(0644));
    std::ofstream{folder / "nvngx_dlss.so"} << "vendor";
    void* const bridge = dlopen((folder / "ostlen_dlss.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bridge, nullptr) << dlerror();
    KqTestDlssScriptData* const script = reinterpret_cast<KqTestDlssScriptFn>(dlsym(bridge, "KqTestDlssScript"))();
    *script = KqTestDlssScriptData{};
    script->evaluate = 0;
    Vulkan::Dlss::SetVendorIdForTests(0x10DE);
    testing::internal::CaptureStdout();
    std::unique_ptr<Vulkan::Dlss> dlss = Vulkan::Dlss::Open(nullptr, folder);
    ASSERT_NE(dlss, nullptr);
    std::vector<const char*> names;
    dlss->AppendInstanceExtensions(names);
    dlss->AppendDeviceExtensions(device->instance.GetInstance(), device->instance.GetPhysicalDevice(), names);
    dlss->Initialize(device->instance.GetInstance(), device->instance.GetPhysicalDevice(),
                     device->instance.GetDevice());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dlss->Available());
    Vulkan::Dlss::SetForTests(dlss.get());
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerDlss;
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    ASSERT_TRUE(up.UseDlss());
    const Scene scene = MakeScene(16, 8);
    Recording([&] {
        const std::string printed = TriggerFrame(scene);
        EXPECT_NE(printed.find("Upscaler: DLSS failed; falling back to FSR 3.1\n"), std::string::npos) << printed;
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
    });
    KqDlssEvaluate first{};
    std::memcpy(&first, script->evaluate_record, sizeof(first));
    EXPECT_EQ(first.output.image, static_cast<VkImage>(up.PartsForTests().passes.OutputImage())) << "the bridge was asked";
    std::memset(script->evaluate_record, 0, sizeof(script->evaluate_record));
    Recording([&] {
        TriggerFrame(scene);
        EXPECT_TRUE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        const std::vector<float> merged = ReadScene(scene.color);
        for (u32 i = 0; i < 16 * 8; ++i) {
            EXPECT_NEAR(merged[4 * i], scene.picture[4 * i], 0.1f) << i;
        }
    });
    KqDlssEvaluate second{};
    std::memcpy(&second, script->evaluate_record, sizeof(second));
    EXPECT_EQ(second.output.image, VkImage{}) << "not asked again";
    Vulkan::Dlss::SetForTests(nullptr);
    Vulkan::Dlss::SetVendorIdForTests(0);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Halvaris: with the game's velocity target the motion comes from the velocity pass, velocity.xy
// scaled by (w / 2, -h / 2), and the merge's motion view shows it.
TEST_F(ReconstructionFixture, TheVelocityPassScalesTheGamesVelocityTarget) {
    Env("KQ_HV_UPSCALE", "1");
    Env("KQ_UPSCALE_BEFORE_CS", "9a9cf8a9");
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 24, H = 16;
    const Scene scene = MakeScene(W, H);
    const VideoCore::ImageId velocity = CacheImage(vk::Format::eR16G16Sfloat, 32, W, H);
    std::vector<u16> halves;
    std::vector<std::array<float, 2>> values;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const std::array<float, 2> v{0.0625f * static_cast<float>(x % 5) - 0.125f,
                                         0.03125f * static_cast<float>(y % 7) - 0.0625f};
            values.push_back(v);
            halves.push_back(FloatToHalf(v[0]));
            halves.push_back(FloatToHalf(v[1]));
        }
    }
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        CameraReady(scene.depth);
        ClearDepth(scene.depth, 0.5f);
        Fill(scene.color, scene.halves);
        Fill(velocity, halves);
        up.OnSceneColor(scene.color);
        up.OnHvVelocity(velocity);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Upscaler (Halvaris): motion from the game's velocity target\n"), std::string::npos)
            << printed;
        ASSERT_TRUE(up.PartsForTests().passes.ProbeForTests().game_pipelines);
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        const std::vector<u8> bytes = Read(up.PartsForTests().passes.MotionImage(), W, H, 4);
        for (u32 i = 0; i < W * H; ++i) {
            u16 mx, my;
            std::memcpy(&mx, &bytes[4 * i], 2);
            std::memcpy(&my, &bytes[4 * i + 2], 2);
            EXPECT_NEAR(HalfToFloat(mx), values[i][0] * W * 0.5f, 1e-3f) << i;
            EXPECT_NEAR(HalfToFloat(my), values[i][1] * H * 0.5f * -1.0f, 1e-3f) << i;
        }
    });
    // The next frame prints nothing more; the pipeline stays.
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        CameraReady(scene.depth);
        up.OnSceneColor(scene.color);
        up.OnHvVelocity(velocity);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("velocity target"), std::string::npos);
    });
    unsetenv("KQ_UPSCALE_BEFORE_CS");
}

// At the trigger a wanted frame generator gets this frame's depth, the camera's motion in its own
// image, the jitter and the camera, once per frame.
TEST_F(ReconstructionFixture, TheTriggerCapturesFrameGenerationInputsOncePerFrame) {
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 16, H = 8;
    const Scene scene = MakeScene(W, H);
    TestImage motion{device->instance, vk::Format::eR16G16Sfloat,
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc, W, H};
    FrameGenDouble fg;
    fg.motion = motion.image.image;
    fg.motion_view = *motion.view;
    Vulkan::FrameGenerator generator{device->instance, device->scheduler};
    Installed<Vulkan::FrameGenerator, FrameGenDouble> installed{&fg};
    up.SetFrameGenerator(&generator);
    KqSettings::Get().jitter = true;
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        const std::array<float, 2> jitter = up.Jitter();
        ASSERT_NE(jitter, (std::array<float, 2>{0.0f, 0.0f}));
        CameraReady(scene.depth);
        ClearDepth(scene.depth, 0.5f);
        Fill(scene.color, scene.halves);
        up.OnSceneColor(scene.color);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(fg.begins.size(), 1u) << "captured, once";
        EXPECT_EQ(fg.begins[0], (std::array<u32, 2>{W, H}));
        ASSERT_EQ(fg.ends.size(), 1u);
        EXPECT_EQ(fg.ends[0].jitter, jitter);
        EXPECT_TRUE(fg.ends[0].valid);
        EXPECT_EQ(fg.ends[0].camera.near_plane, rasterizer->GetCameraMotion().Near());
        EXPECT_EQ(fg.ends[0].camera.vertical_fov, rasterizer->GetCameraMotion().VerticalFov());
        EXPECT_GT(fg.ends[0].camera.far_plane, fg.ends[0].camera.near_plane);
        EXPECT_TRUE(fg.ends[0].camera.has_matrices);
        // The same camera twice: the motion pass wrote (nearly) zero motion into the generator's image.
        const std::vector<u8> bytes = Read(motion.image.image, W, H, 4);
        for (u32 i = 0; i < W * H * 2; ++i) {
            u16 half;
            std::memcpy(&half, &bytes[2 * i], 2);
            EXPECT_NEAR(HalfToFloat(half), 0.0f, 1e-4f) << i;
        }
        // A frame whose trigger finds the upscaler off still captures, with no jitter.
        KqSettings::Get().upscaler = KqSettings::UpscalerOff;
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        CameraReady(scene.depth);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(fg.ends.size(), 2u);
        EXPECT_EQ(fg.ends[1].jitter, (std::array<float, 2>{0.0f, 0.0f}));
        device->scheduler.Finish();
    });
    up.SetFrameGenerator(nullptr);
}

// The picture before the UI: an 8-bit RGBA target is copied from the transfer-source layout; other
// formats are not handed over.
TEST_F(ReconstructionFixture, TheHudlessPictureIsHandedOverFromAnRgba8Target) {
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 8, H = 4;
    const VideoCore::ImageId color = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, W, H);
    const VideoCore::ImageId hdr = CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, W, H);
    VideoCore::Buffer out{device->instance, 0, W * H * 4, VideoCore::MemoryType::HostCached, "hudless"};
    FrameGenDouble fg;
    fg.readback = out.Handle();
    Vulkan::FrameGenerator generator{device->instance, device->scheduler};
    std::vector<u16> pixels; // RGBA8 as 16-bit pairs for Fill
    std::vector<u8> bytes;
    for (u32 i = 0; i < W * H * 4; ++i) {
        bytes.push_back(static_cast<u8>(i * 7 + 3));
    }
    pixels.resize(bytes.size() / 2);
    std::memcpy(pixels.data(), bytes.data(), bytes.size());
    Recording([&] {
        Fill(color, pixels);
        up.CaptureHudless(color);
        EXPECT_TRUE(fg.hudless.empty()) << "no generator attached";
    });
    Installed<Vulkan::FrameGenerator, FrameGenDouble> installed{&fg};
    up.SetFrameGenerator(&generator);
    Recording([&] {
        up.CaptureHudless(hdr);
        EXPECT_TRUE(fg.hudless.empty()) << "not an 8-bit format";
        up.CaptureHudless(color);
        ASSERT_EQ(fg.hudless.size(), 1u);
        EXPECT_EQ(fg.hudless[0].image, Get(color).GetImage());
        EXPECT_EQ(fg.hudless[0].format, vk::Format::eR8G8B8A8Unorm);
        EXPECT_EQ(fg.hudless[0].width, W);
        device->scheduler.Finish();
        out.Invalidate(0, W * H * 4);
        EXPECT_EQ(std::memcmp(out.MappedData().data(), bytes.data(), bytes.size()), 0);
    });
    up.SetFrameGenerator(nullptr);
}

} // namespace upscaler_reconstruction_test
} // namespace TemporalUpscalerTest
