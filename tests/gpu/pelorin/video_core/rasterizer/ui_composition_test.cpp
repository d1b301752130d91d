// The UI at the output size, on the upscaler of a real rasterizer on lavapipe with a 2560x1080 UI
// canvas (read once per process): UI-phase detection, the UI images, plain scaling with side bars,
// reconstruction at the UI trigger, and the redirection of UI and display passes into host images.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace TemporalUpscalerTest {
namespace {

// The fault of the old packing: ui_color shifted by 8 and ui_depth by 36 share bit 36, so two
// states gave one render-pass memo. The record keeps the fields apart.
TEST_F(UiFixture, RedirectionStatesThatCollidedUnderTheOldPackingDiffer) {
    Upscaler();
    // The UI images of their own, entering UI phases of the given targets.
    Vulkan::UpscalerUi ui{device->instance, device->scheduler, rasterizer->GetTextureCache(),
                          rasterizer->GetRuntime()};
    const auto packed = [](const TemporalUpscaler::Redirection& r) {
        return u64{r.ui_phase} | u64{r.display_redirect} << 1 | u64{r.done_this_frame} << 2 | u64{r.ui_color} << 8 |
               u64{r.ui_depth} << 36;
    };
    EXPECT_EQ(ui.State(false), (TemporalUpscaler::Redirection{false, false, false, Common::SlotId{}.index,
                                                              Common::SlotId{}.index}));
    ui.Enter(Common::SlotId{1u << 28}, Common::SlotId{0});
    const TemporalUpscaler::Redirection a = ui.State(false);
    ui.Enter(Common::SlotId{0}, Common::SlotId{1});
    const TemporalUpscaler::Redirection b = ui.State(false);
    EXPECT_EQ(packed(a), packed(b)) << "the old packing";
    EXPECT_NE(a, b);
    ui.Enter(Common::SlotId{0}, Common::SlotId{1u << 29});
    EXPECT_NE(ui.State(false), (TemporalUpscaler::Redirection{true, false, false, 0, 0}))
        << "high bits of ui_depth are kept";
    EXPECT_TRUE(ui.State(false).ui_phase);
    EXPECT_TRUE(ui.State(true).done_this_frame);
}

// At output 1920x1080 without a fixed render size nothing is redirected: the UI trigger only ends
// the scene and hands the picture under the UI to frame generation.
TEST_F(UiFixture, AtNativeOutputTheUiTriggerOnlyCapturesTheHudlessPicture) {
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    ASSERT_FALSE(up.Scaled());
    const VideoCore::ImageId color = Rgba8(1920, 1080, std::vector<u8>(1920 * 1080 * 4, 9));
    FrameGenDouble fg;
    Vulkan::FrameGenerator generator{device->instance, device->scheduler};
    Installed<Vulkan::FrameGenerator, FrameGenDouble> installed{&fg};
    up.SetFrameGenerator(&generator);
    Recording([&] {
        up.OnDraw(up.PartsForTests().config.UiTriggerVs(), {}, {}, false);
        EXPECT_TRUE(up.PartsForTests().frame.Done());
        EXPECT_TRUE(fg.hudless.empty()) << "a depth-only draw";
        up.OnDraw(UiProgram, color, {}, true);
        ASSERT_EQ(fg.hudless.size(), 1u) << "the next draw with a colour target";
        EXPECT_EQ(fg.hudless[0].image, Get(color).GetImage());
        up.OnDraw(UiProgram, color, {}, true);
        EXPECT_EQ(fg.hudless.size(), 1u) << "once";
        EXPECT_FALSE(up.PartsForTests().ui.Phase());
        EXPECT_FALSE(up.PartsForTests().ui.HasImage());
        TemporalUpscaler::Target target;
        EXPECT_FALSE(up.RedirectColor(color, {}, target));
        device->scheduler.Finish();
    });
    up.SetFrameGenerator(nullptr);
}

// A UI draw before the scene depth is known scales the finished picture: with the 2560x1080 canvas
// the sides of 12.5 % are black and the middle 75 % of the source is stretched over the middle 75 %
// of the output; the history restarts, UI draws go to the UI image and frame generation gets it.
TEST_F(UiFixture, AUiDrawWithoutSceneDepthScalesThePictureBetweenSideBars) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "128x64");
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    ASSERT_TRUE(up.PartsForTests().config.ScaledSession());
    constexpr u32 W = 64, H = 32, OW = 128, OH = 64;
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId other = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId wide = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, 80, 32);
    FrameGenDouble fg;
    Vulkan::FrameGenerator generator{device->instance, device->scheduler};
    Installed<Vulkan::FrameGenerator, FrameGenDouble> installed{&fg};
    up.SetFrameGenerator(&generator);
    std::vector<u8> ui;
    Recording([&] {
        // Not a UI program, and not a UI-sized target: nothing.
        up.OnDraw(0x1234, color, {}, false);
        up.OnDraw(UiProgram, wide, {}, false);
        EXPECT_FALSE(up.PartsForTests().ui.Phase());
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, {}, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "UI: native composition 128x64 (scene 64x32), independent of FSR history\n");
        EXPECT_TRUE(up.PartsForTests().ui.Phase());
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
        EXPECT_TRUE(up.PartsForTests().frame.Done());
        EXPECT_EQ(up.PartsForTests().ui.Color(), color);
        EXPECT_EQ(up.PartsForTests().ui.ProbeForTests().depth_format, vk::Format::eD32SfloatS8Uint);
        ASSERT_EQ(fg.hudless.size(), 1u);
        EXPECT_EQ(fg.hudless[0].image, up.PartsForTests().ui.Image());
        EXPECT_EQ(fg.hudless[0].width, OW);
        // Later UI draws of the phase change nothing.
        up.OnDraw(UiProgram, other, {}, false);
        EXPECT_EQ(up.PartsForTests().ui.Color(), color);
        EXPECT_EQ(up.PartsForTests().ui.UiBuilds(), 1u);
        ui = Bytes(up.PartsForTests().ui.Image(), OW, OH);
    });
    // Sides: 8 source and 16 output columns.
    const TemporalUpscaler::UiSides sides = TemporalUpscaler::SideBars(W, OW, true, 2560);
    EXPECT_EQ(sides.source, 8);
    EXPECT_EQ(sides.destination, 16);
    for (u32 y = 0; y < OH; ++y) {
        for (u32 x = 0; x < OW; ++x) {
            const u8* p = &ui[4 * (y * OW + x)];
            if (x < 16 || x >= OW - 16) {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
                EXPECT_EQ(p[3], 255);
                continue;
            }
            // Linear magnification by 2 of the source columns 8..55 and all rows.
            const float sx = 8.0f + (static_cast<float>(x - 16) + 0.5f) * 0.5f - 0.5f;
            const float sy = std::clamp((static_cast<float>(y) + 0.5f) * 0.5f - 0.5f, 0.0f, H - 1.0f);
            if (x > 17 && x < OW - 18) {
                EXPECT_NEAR(p[0], 4.0f * sx, 1.5f) << x << "," << y;
            }
            EXPECT_NEAR(p[1], 200, 1) << x << "," << y;
            EXPECT_NEAR(p[2], 8.0f * sy, 1.5f) << x << "," << y;
        }
    }
    // The UI target's passes render into the UI image; other targets are left alone.
    Recording([&] {
        VideoCore::ImageViewInfo info{};
        info.format = vk::Format::eR8G8B8A8Unorm;
        TemporalUpscaler::Target target;
        ASSERT_TRUE(up.RedirectColor(color, info, target));
        EXPECT_EQ(target.width, OW);
        EXPECT_EQ(target.height, OH);
        EXPECT_TRUE(target.native_ui);
        EXPECT_EQ(target.layout, vk::ImageLayout::eGeneral);
        TemporalUpscaler::Target again;
        up.RedirectColor(color, info, again);
        EXPECT_EQ(again.view, target.view) << "one view per format and mapping";
        EXPECT_FALSE(up.RedirectDepth({}, target));
        device->scheduler.Finish();
    });
    up.SetFrameGenerator(nullptr);
}

// In the UI phase the UI depth follows the game's depth target: a copy at the output size when the
// sizes agree; a depth-only draw on a depth of another size keeps the current one.
TEST_F(UiFixture, TheUiDepthFollowsTheGamesDepthTarget) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "128x64");
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 64, H = 32;
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    const VideoCore::ImageId small = CacheImage(vk::Format::eD32Sfloat, 32, 32, 16, true);
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, {}, false);
        ClearDepth(depth, 0.25f);
        up.OnDraw(0x1234, {}, small, false);
        EXPECT_FALSE(up.PartsForTests().ui.Depth()) << "another size";
        up.OnDraw(0x1234, {}, depth, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(up.PartsForTests().ui.Depth(), depth);
        EXPECT_EQ(up.PartsForTests().ui.ProbeForTests().depth_format, vk::Format::eD32Sfloat);
        TemporalUpscaler::Target target;
        ASSERT_TRUE(up.RedirectDepth(depth, target));
        EXPECT_EQ(target.view, up.PartsForTests().ui.ProbeForTests().depth_view);
        EXPECT_EQ(target.width, 128u);
        EXPECT_TRUE(target.native_ui);
        EXPECT_FALSE(up.RedirectDepth(small, target));
        device->scheduler.Finish();
    });
}

/// Frames of a UI phase and the display pass after it.
class DisplayPasses : public UiFixture {
protected:
    /// One frame: the UI phase of `color`, then the display pass into `buffer` (after a pass into
    /// `first`) cleared to `clear`, and the reads of `color` in it; whether the pass was redirected.
    bool Frame(VideoCore::ImageId color, VideoCore::ImageId buffer, VideoCore::ImageId first, VideoCore::ImageId other,
               std::array<float, 4> clear) {
        TemporalUpscaler& up = *upscaler;
        VideoCore::ImageViewInfo info{};
        info.format = vk::Format::eR8G8B8A8Unorm;
        bool redirected = false;
        Recording([&] {
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            up.OnDraw(UiProgram, color, {}, false);
            ASSERT_TRUE(up.PartsForTests().ui.Phase());
            up.OnFrameStart();
            EXPECT_TRUE(up.PartsForTests().ui.DisplayRedirect());
            TemporalUpscaler::Target target;
            if (first) {
                EXPECT_FALSE(up.RedirectColor(first, info, target));
            }
            redirected = up.RedirectColor(buffer, info, target);
            if (redirected) {
                EXPECT_FALSE(target.native_ui);
                EXPECT_EQ(target.width, up.PartsForTests().ui.Width());
                ClearInto(target, clear);
                vk::ImageView view{};
                vk::ImageLayout layout{};
                ASSERT_TRUE(up.RedirectSampled(color, info, view, layout));
                EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
                EXPECT_TRUE(up.PartsForTests().ui.ProbeForTests().read_barrier);
                vk::ImageView second{};
                EXPECT_TRUE(up.RedirectSampled(color, info, second, layout));
                EXPECT_EQ(second, view);
                EXPECT_FALSE(up.RedirectSampled(other, info, second, layout));
            }
            device->scheduler.Finish();
            testing::internal::GetCapturedStdout();
        });
        return redirected;
    }
};

// The display pass after a UI phase draws into a host image per display buffer, which
// DisplayOverride hands out; the UI image is sampled in place of the UI target. Two buffers each get
// their own image; a pass into another target first clears the redirection for the frame.
TEST_F(DisplayPasses, DisplayPassesDrawIntoAHostImagePerDisplayBuffer) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "128x64");
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 64, H = 32;
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId buffer_a = DisplayBuffer(W, H);
    const VideoCore::ImageId buffer_b = DisplayBuffer(W, H);
    const VideoCore::ImageId other = Rgba8(W, H, Gradient(W, H));
    const VAddr address_a = Get(buffer_a).info.guest_address;
    const VAddr address_b = Get(buffer_b).info.guest_address;

    ASSERT_TRUE(Frame(color, buffer_a, {}, other, {1.0f, 0.0f, 0.0f, 1.0f}));
    TemporalUpscaler::Display display{};
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_EQ(display.width, 128u);
    EXPECT_EQ(display.height, 64u);
    EXPECT_EQ(display.format, vk::Format::eR8G8B8A8Unorm);
    Recording([&] {
        const std::vector<u8> bytes = Bytes(display.image, 128, 64);
        for (u32 i = 0; i < 128 * 64; ++i) {
            ASSERT_EQ(bytes[4 * i], 255) << i;
            ASSERT_EQ(bytes[4 * i + 1], 0) << i;
        }
    });
    EXPECT_FALSE(up.DisplayOverride(address_b, display));
    ASSERT_TRUE(Frame(color, buffer_b, {}, other, {0.0f, 1.0f, 0.0f, 1.0f}));
    ASSERT_TRUE(Frame(color, buffer_a, {}, other, {0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(up.PartsForTests().ui.DisplayBuilds(), 2u) << "one host image each";
    TemporalUpscaler::Display display_b{};
    ASSERT_TRUE(up.DisplayOverride(address_b, display_b));
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_NE(display.image, display_b.image);

    // A pass into another colour target ends the redirection: the display buffer is drawn natively.
    EXPECT_FALSE(Frame(color, buffer_a, other, other, {1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_FALSE(up.PartsForTests().ui.DisplayRedirect());
    EXPECT_FALSE(up.DisplayOverride(address_a, display));
}

// A new output size (taken live when the game renders at 1920x1080 itself) makes each buffer's host
// image again at its next redirected draw.
TEST_F(DisplayPasses, ANewOutputSizeMakesEachHostImageAgainAtItsNextRedirectedDraw) {
    KqSettings::Values& s = KqSettings::Get();
    s.output_res = 0; // 1280x720
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 1920, H = 1080;
    const VideoCore::ImageId color = Rgba8(W, H, std::vector<u8>(W * H * 4, 40));
    const VideoCore::ImageId buffer_a = DisplayBuffer(W, H);
    const VideoCore::ImageId buffer_b = DisplayBuffer(W, H);
    const VideoCore::ImageId other = Rgba8(64, 32, Gradient(64, 32));
    const VAddr address_a = Get(buffer_a).info.guest_address;
    const VAddr address_b = Get(buffer_b).info.guest_address;
    ASSERT_TRUE(Frame(color, buffer_a, {}, other, {1.0f, 0.0f, 0.0f, 1.0f}));
    ASSERT_TRUE(Frame(color, buffer_b, {}, other, {0.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(up.PartsForTests().ui.DisplayBuilds(), 2u);
    TemporalUpscaler::Display display{};
    TemporalUpscaler::Display display_b{};
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_EQ(display.width, 1280u);

    s.output_res = 2; // 2560x1440
    ASSERT_TRUE(Frame(color, buffer_a, {}, other, {1.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(up.PartsForTests().ui.DisplayBuilds(), 3u);
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_EQ(display.width, 2560u);
    EXPECT_EQ(display.height, 1440u);
    ASSERT_TRUE(up.DisplayOverride(address_b, display_b));
    EXPECT_EQ(display_b.width, 1280u) << "not yet";
    ASSERT_TRUE(Frame(color, buffer_b, {}, other, {1.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(up.PartsForTests().ui.DisplayBuilds(), 4u);
    ASSERT_TRUE(up.DisplayOverride(address_b, display_b));
    EXPECT_EQ(display_b.width, 2560u);
}

// With the scene ready at the UI trigger, TAA reconstructs into the UI image (the tonemapped picture
// of a still camera comes out as it went in), and the UI draws and depth are redirected to it; a
// frame without a camera is scaled instead and restarts the history.
TEST_F(UiFixture, TheUiTriggerReconstructsWithTaaIntoTheUiImage) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "64x32");
    KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 64, H = 32;
    const std::vector<u8> picture = Gradient(W, H);
    const VideoCore::ImageId color = Rgba8(W, H, picture);
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        CameraReady(depth);
        ClearDepth(depth, 0.5f);
        up.OnColorTarget(color);
        ASSERT_EQ(up.PartsForTests().frame.LdrTarget(), color);
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, depth, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("TAA: context 64x32 -> 64x32 (tonemapped frame)"), std::string::npos) << printed;
        EXPECT_TRUE(up.PartsForTests().ui.Phase());
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
        EXPECT_FALSE(up.PartsForTests().frame.HistoryReset()) << "reconstructed, not scaled";
        EXPECT_EQ(up.PartsForTests().ui.Color(), color);
        EXPECT_EQ(up.PartsForTests().ui.Depth(), depth);
        const std::vector<u8> ui = Bytes(up.PartsForTests().ui.Image(), W, H);
        for (u32 i = 0; i < W * H * 4; ++i) {
            ASSERT_NEAR(ui[i], picture[i], 1) << i;
        }
        TemporalUpscaler::Target target;
        EXPECT_TRUE(up.RedirectDepth(depth, target));
        device->scheduler.Finish();
    });
    // The next frame without a camera is scaled, and that restarts the history.
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        rasterizer->GetCameraMotion().InvalidateHistory();
        up.OnDraw(UiProgram, color, depth, false);
        EXPECT_TRUE(up.PartsForTests().ui.Phase());
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset()) << "scaled, not reconstructed";
        device->scheduler.Finish();
    });
}

// FSR 4 failing for good at the UI trigger falls back for the run and leaves this frame to the
// plain scaling.
TEST_F(UiFixture, AnFsr4FailureAtTheUiTriggerLeavesTheFrameToPlainScaling) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "128x64");
    KqSettings::Values& s = KqSettings::Get();
    s.upscaler = KqSettings::UpscalerFsr4;
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    if (!device->instance.IsFsr4Int8Supported()) {
        GTEST_SKIP() << "the device has no INT8 support: FSR 4 is never chosen";
    }
    constexpr u32 W = 64, H = 32;
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        CameraReady(depth);
        ClearDepth(depth, 0.5f);
        up.OnColorTarget(color);
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, depth, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Upscaler: falling back to FSR 3.1\n"), std::string::npos) << printed;
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
        EXPECT_TRUE(up.PartsForTests().ui.Phase()) << "by the plain scaling";
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
        EXPECT_EQ(up.PartsForTests().ui.Color(), color);
        device->scheduler.Finish();
    });
}

} // namespace
} // namespace TemporalUpscalerTest
