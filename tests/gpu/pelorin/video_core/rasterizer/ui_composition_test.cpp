// The UI at the output size, on the upscaler of a real rasterizer on lavapipe with a 2560x1080 UI
// canvas (read once per process): UI-phase detection, the UI images, plain scaling with side bars,
// reconstruction at the UI trigger, and the redirection of UI and display passes into host images.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "upscaler_seams.h"

namespace TemporalUpscalerTest {
namespace {

// The fault of the old packing: ui_color shifted by 8 and ui_depth by 36 share bit 36, so two
// states gave one render-pass memo. The record keeps the fields apart.
TEST_F(UiFixture, RedirectionStatesThatCollidedUnderTheOldPackingDiffer) {
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    const auto packed = [](const TemporalUpscaler::Redirection& r) {
        return u64{r.ui_phase} | u64{r.display_redirect} << 1 | u64{r.done_this_frame} << 2 | u64{r.ui_color} << 8 |
               u64{r.ui_depth} << 36;
    };
    Seams::ui_color(up) = Common::SlotId{1u << 28};
    Seams::ui_depth(up) = Common::SlotId{0};
    const TemporalUpscaler::Redirection a = up.RedirectState();
    Seams::ui_color(up) = Common::SlotId{0};
    Seams::ui_depth(up) = Common::SlotId{1};
    const TemporalUpscaler::Redirection b = up.RedirectState();
    EXPECT_EQ(packed(a), packed(b)) << "the old packing";
    EXPECT_NE(a, b);
    Seams::ui_depth(up) = Common::SlotId{1u << 29};
    EXPECT_NE(up.RedirectState(), (TemporalUpscaler::Redirection{false, false, false, 0, 0}))
        << "high bits of ui_depth are kept";
    Seams::ui_phase(up) = true;
    EXPECT_TRUE(up.RedirectState().ui_phase);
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
        up.OnDraw(Seams::ui_trigger_vs(up), {}, {}, false);
        EXPECT_TRUE(Seams::done_this_frame(up));
        EXPECT_TRUE(Seams::hudless_pending(up));
        EXPECT_TRUE(fg.hudless.empty());
        up.OnDraw(UiProgram, color, {}, true);
        EXPECT_FALSE(Seams::hudless_pending(up));
        ASSERT_EQ(fg.hudless.size(), 1u) << "the next draw with a colour target";
        EXPECT_EQ(fg.hudless[0].image, Get(color).GetImage());
        EXPECT_FALSE(Seams::ui_phase(up));
        EXPECT_FALSE(Seams::ui_image(up));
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
    ASSERT_TRUE(Seams::scaled_session(up));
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
        EXPECT_FALSE(Seams::ui_phase(up));
        Seams::reset(up) = false;
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, {}, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "UI: native composition 128x64 (scene 64x32), independent of FSR history\n");
        EXPECT_TRUE(Seams::ui_phase(up));
        EXPECT_TRUE(Seams::reset(up));
        EXPECT_TRUE(Seams::done_this_frame(up));
        EXPECT_EQ(Seams::ui_color(up), color);
        EXPECT_EQ(Seams::ui_depth_format(up), vk::Format::eD32SfloatS8Uint);
        ASSERT_EQ(fg.hudless.size(), 1u);
        EXPECT_EQ(fg.hudless[0].image, Seams::ui_image(up).image);
        EXPECT_EQ(fg.hudless[0].width, OW);
        // Later UI draws of the phase change nothing.
        up.OnDraw(UiProgram, other, {}, false);
        EXPECT_EQ(Seams::ui_color(up), color);
        EXPECT_EQ(Seams::ui_builds(up), 1u);
        ui = Bytes(Seams::ui_image(up).image, OW, OH);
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
        EXPECT_FALSE(Seams::ui_depth(up)) << "another size";
        up.OnDraw(0x1234, {}, depth, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Seams::ui_depth(up), depth);
        EXPECT_EQ(Seams::ui_depth_format(up), vk::Format::eD32Sfloat);
        TemporalUpscaler::Target target;
        ASSERT_TRUE(up.RedirectDepth(depth, target));
        EXPECT_EQ(target.view, *Seams::ui_depth_view(up));
        EXPECT_EQ(target.width, 128u);
        EXPECT_TRUE(target.native_ui);
        EXPECT_FALSE(up.RedirectDepth(small, target));
        device->scheduler.Finish();
    });
}

// The display pass after a UI phase draws into a host image per display buffer, which
// DisplayOverride hands out; the UI image is sampled in place of the UI target. Two buffers each get
// their own image; a new output size recreates each at its next redirected draw; a pass into another
// target first clears the redirection for the frame.
TEST_F(UiFixture, DisplayPassesDrawIntoAHostImagePerDisplayBuffer) {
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
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    /// One frame: the UI phase, then the display pass into `buffer` (after a pass into `first`).
    const auto frame = [&](VideoCore::ImageId buffer, VideoCore::ImageId first, std::array<float, 4> clear) {
        bool redirected = false;
        Recording([&] {
            testing::internal::CaptureStdout();
            up.OnFrameStart();
            up.OnDraw(UiProgram, color, {}, false);
            ASSERT_TRUE(Seams::ui_phase(up));
            up.OnFrameStart();
            EXPECT_TRUE(Seams::display_redirect(up));
            TemporalUpscaler::Target target;
            if (first) {
                EXPECT_FALSE(up.RedirectColor(first, info, target));
            }
            redirected = up.RedirectColor(buffer, info, target);
            if (redirected) {
                EXPECT_FALSE(target.native_ui);
                EXPECT_EQ(target.width, Seams::ui_width(up));
                ClearInto(target, clear);
                vk::ImageView view{};
                vk::ImageLayout layout{};
                ASSERT_TRUE(up.RedirectSampled(color, info, view, layout));
                EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
                EXPECT_TRUE(Seams::ui_read_barrier(up));
                vk::ImageView second{};
                EXPECT_TRUE(up.RedirectSampled(color, info, second, layout));
                EXPECT_EQ(second, view);
                EXPECT_FALSE(up.RedirectSampled(other, info, second, layout));
            }
            device->scheduler.Finish();
            testing::internal::GetCapturedStdout();
        });
        return redirected;
    };

    ASSERT_TRUE(frame(buffer_a, {}, {1.0f, 0.0f, 0.0f, 1.0f}));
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
    ASSERT_TRUE(frame(buffer_b, {}, {0.0f, 1.0f, 0.0f, 1.0f}));
    ASSERT_TRUE(frame(buffer_a, {}, {0.0f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(Seams::display_builds(up), 2u) << "one host image each";
    TemporalUpscaler::Display display_b{};
    ASSERT_TRUE(up.DisplayOverride(address_b, display_b));
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_NE(display.image, display_b.image);

    // A new output size: each buffer's image is made again at its next redirected draw.
    Seams::target_width(up) = 192;
    Seams::target_height(up) = 96;
    ASSERT_TRUE(frame(buffer_a, {}, {1.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(Seams::display_builds(up), 3u);
    ASSERT_TRUE(up.DisplayOverride(address_a, display));
    EXPECT_EQ(display.width, 192u);
    ASSERT_TRUE(up.DisplayOverride(address_b, display_b));
    EXPECT_EQ(display_b.width, 128u) << "not yet";
    ASSERT_TRUE(frame(buffer_b, {}, {1.0f, 1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(Seams::display_builds(up), 4u);

    // A pass into another colour target ends the redirection: the display buffer is drawn natively.
    EXPECT_FALSE(frame(buffer_a, other, {1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_FALSE(Seams::display_redirect(up));
    EXPECT_FALSE(up.DisplayOverride(address_a, display));
}

// With the scene ready at the UI trigger, TAA reconstructs into the UI image (the tonemapped picture
// of a still camera comes out as it went in), and the UI draws and depth are redirected to it.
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
        ASSERT_EQ(Seams::ldr_target(up), color);
        testing::internal::CaptureStdout();
        up.OnDraw(UiProgram, color, depth, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("TAA: context 64x32 -> 64x32 (tonemapped frame)"), std::string::npos) << printed;
        EXPECT_TRUE(Seams::ui_phase(up));
        EXPECT_TRUE(Seams::dispatched_last_frame(up));
        EXPECT_FALSE(Seams::reset(up)) << "reconstructed, not scaled";
        EXPECT_EQ(Seams::ui_color(up), color);
        EXPECT_EQ(Seams::ui_depth(up), depth);
        const std::vector<u8> ui = Bytes(Seams::ui_image(up).image, W, H);
        for (u32 i = 0; i < W * H * 4; ++i) {
            ASSERT_NEAR(ui[i], picture[i], 1) << i;
        }
        TemporalUpscaler::Target target;
        EXPECT_TRUE(up.RedirectDepth(depth, target));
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
        EXPECT_TRUE(Seams::ui_phase(up)) << "by the plain scaling";
        EXPECT_TRUE(Seams::reset(up));
        EXPECT_FALSE(Seams::dispatched_last_frame(up));
        EXPECT_EQ(Seams::ui_color(up), color);
        device->scheduler.Finish();
    });
}

} // namespace
} // namespace TemporalUpscalerTest
