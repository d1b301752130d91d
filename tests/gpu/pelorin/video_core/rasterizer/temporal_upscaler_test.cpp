// The temporal upscaler of a real rasterizer on lavapipe: its sizes and jitter against published
// values, its per-frame configuration from the settings, the preset file and the environment, its
// working images, and the reactive mask's snapshot and mask taken at the upscaler's hooks. Its
// passes are tested in upscaler_passes_test.cpp, the reconstruction through the back ends in
// upscaler_reconstruction_test.cpp.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "upscaler_fixture.h"
#include "shim/dellmast_settings.h"
#include "test_image.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace TemporalUpscalerTest {

using namespace RasterizerTest;
using Vulkan::TemporalUpscaler;
namespace Sizes = Vulkan::UpscalerSizes;

// The expected sizes fit one rule per axis: divide by the scale, halve, round to nearest, double,
// with 2 as the floor. For 1920x1080 at 1.7 the width gives 1129.41, half 564.7, rounded 565, so
// 1130; the height gives 635.29, half 317.65, rounded 318, so 636.
TEST(UpscalerSizes, RasterSizesFollowTheOutputAndThePresetScale) {
    struct Case {
        u32 w, h;
        double scale;
        u32 rw, rh;
    };
    // The last two rows hold the edges. 1 / 3.0 / 2 rounds to 0, so the floor of 2 has to step in.
    // 1921 / 2 = 960.5 rounds away from zero to 961, so an odd size at scale 1.0 grows by one
    // pixel to 1922 and the raster ends up larger than the output.
    const std::array<Case, 7> cases{{
        {3840, 2160, 1.5, 2560, 1440}, // Quality
        {3840, 2160, 1.0, 3840, 2160}, // NativeAA
        {1280, 720, 3.0, 426, 240},    // UltraPerformance: 2 x lround(213.33)
        {1920, 1080, 1.7, 1130, 636},  // Balanced
        {1920, 1080, 2.0, 960, 540},   // Performance
        {1, 1, 3.0, 2, 2},             // never below 2x2
        {1921, 1081, 1.0, 1922, 1082}, // always even
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " / " << c.scale);
        const std::array<u32, 2> raster = Sizes::Raster(c.w, c.h, c.scale);
        EXPECT_EQ(raster[0], c.rw);
        EXPECT_EQ(raster[1], c.rh);
    }
}

// Each value is the index written in the base with its digits mirrored behind the point. Index 6
// is 110 in base 2, so 0.011 = 3/8; index 5 is 12 in base 3, so 0.21 = 7/9.
TEST(UpscalerSizes, HaltonMatchesThePublishedRadicalInverses) {
    // Van der Corput in base 2 and base 3 for 1..16.
    const std::array<double, 16> base2{1. / 2,  1. / 4,  3. / 4,   1. / 8,   5. / 8,   3. / 8,   7. / 8,  1. / 16,
                                       9. / 16, 5. / 16, 13. / 16, 3. / 16,  11. / 16, 7. / 16,  15. / 16, 1. / 32};
    const std::array<double, 16> base3{1. / 3,  2. / 3,   1. / 9,   4. / 9,   7. / 9,  2. / 9,   5. / 9,   8. / 9,
                                       1. / 27, 10. / 27, 19. / 27, 4. / 27,  13. / 27, 22. / 27, 7. / 27, 16. / 27};
    // The sequence is indexed from 1 while the tables start at 0, hence i - 1. The tolerance
    // leaves room for single precision, since thirds and ninths have no exact binary form.
    for (u32 i = 1; i <= 16; ++i) {
        EXPECT_NEAR(Sizes::Halton(i, 2), base2[i - 1], 1e-7) << i;
        EXPECT_NEAR(Sizes::Halton(i, 3), base3[i - 1], 1e-7) << i;
    }
}

// The count is 8 times the square of output width over raster width, clamped to 8..256. The output
// width comes first: 1920 over 1280 is 1.5, squared 2.25, times 8 gives 18.
TEST(UpscalerSizes, JitterPhasesGrowWithTheSquaredRatioWithin8To256) {
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 1280), 18u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 1920), 8u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(3840, 1280), 72u);
    // A ratio of 32 would ask for 8 x 1024 = 8192 phases, which the upper bound cuts to 256.
    EXPECT_EQ(Vulkan::Motion::JitterPhases(7680, 240), 256u);
    // A raster wider than the output gives 8 x 0.44 = 3.6, raised to the lower bound of 8.
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1280, 1920), 8u);
    // A zero on either side also yields 8, so a caller that has no size yet gets a usable cycle
    // length and no division by zero.
    EXPECT_EQ(Vulkan::Motion::JitterPhases(0, 1280), 8u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 0), 8u);
}

TEST(UpscalerSizes, SizeVariablesAreTakenOnlyWhenWholeAndInRange) {
    struct Case {
        const char* text;
        // Chooses the parser for the row: ParseHvOutput, which has range limits, or the plain
        // ParseSize.
        bool hv;
        bool taken;
    };
    // The HV range includes both of its ends, 640x360 and 7680x4320. One bad side refuses the
    // whole size: 600x400 fails on its width although 400 is a height within range. ParseSize
    // still refuses a zero width and text without numbers.
    const std::array<Case, 9> cases{{
        {"7680x4320", true, true},
        {"640x360", true, true},
        {"7681x4320", true, false},
        {"600x400", true, false},
        {"1920", true, false},
        {"3840x2160", false, true},
        {"0x2160", false, false},
        {"x", false, false},
        {"", false, false},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 7 and 9 are marker values that no row contains. They must survive a refused parse, so a
        // caller can put its defaults in the variables first and parse over them.
        u32 w = 7;
        u32 h = 9;
        const bool taken = c.hv ? Sizes::ParseHvOutput(c.text, w, h) : Sizes::ParseSize(c.text, w, h);
        EXPECT_EQ(taken, c.taken);
        if (!taken) {
            EXPECT_EQ(w, 7u);
            EXPECT_EQ(h, 9u);
        }
    }
}

// The numbers are read by position as preset, output and upscaler, and -1 stands for "leave this
// setting alone".
TEST(UpscalerSizes, APresetFileChangesWhatItsNumbersReach) {
    struct Case {
        const char* text;
        int preset, output, upscaler;
    };
    // Each number is judged by itself. In "7 1 1" the preset is out of range and becomes -1, yet
    // the output and upscaler after it are still taken. 9 and 5 are accepted as output and
    // upscaler, 10 and 6 are not. Numbers missing at the end stay -1, as does text that is no
    // number.
    const std::array<Case, 7> cases{{
        {"3", 3, -1, -1},
        {"3 9 5", 3, 9, 5},
        {"7 1 1", -1, 1, 1},
        {"0 2", 0, 2, -1},
        {"-1 10 6", -1, -1, -1},
        {"", -1, -1, -1},
        {"two", -1, -1, -1},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Sizes::PresetFile file = Sizes::ParsePresetFile(c.text);
        EXPECT_EQ(file.preset, c.preset);
        EXPECT_EQ(file.output, c.output);
        EXPECT_EQ(file.upscaler, c.upscaler);
    }
}

// Without any variable set the upscaler comes up enabled and active on the FSR 3.1 path, with
// neither FSR 4 nor DLSS selected. The later tests that set no variable start from this state.
TEST_F(UpscalerFixture, ConstructionPrintsItsAvailabilityLineOnce) {
    std::string printed;
    TemporalUpscaler& up = Upscaler(&printed);
    EXPECT_TRUE(up.Enabled());
    EXPECT_NE(printed.find("Upscaler: FSR 3.1 available (on) on scene color before compute shader "
                           "000000009a9cf8a9\n"),
              std::string::npos)
        << printed;
    EXPECT_TRUE(up.Active());
    EXPECT_FALSE(up.UseFsr4());
    EXPECT_FALSE(up.UseDlss());
}

TEST_F(UpscalerFixture, UpscalerNoneDisablesEverythingSilently) {
    // The variable is set before Upscaler() is called, an order that the other tests using Env
    // keep too.
    Env("KQ_UPSCALER", "none");
    std::string printed;
    TemporalUpscaler& up = Upscaler(&printed);
    EXPECT_FALSE(up.Enabled());
    EXPECT_FALSE(up.Active());
    // The search uses just the common start of the FSR lines, so it would catch the availability
    // line as well as a context line.
    EXPECT_EQ(printed.find("Upscaler: FSR"), std::string::npos) << printed;
}

TEST_F(UpscalerFixture, ADeviceWithoutFormatlessStorageWritesDisablesTheUpscaler) {
    // The Vulkan loader looks at the layer variables when an instance is created, so the fixture's
    // device has to be destroyed and made again while they are set. The reset comes first so that
    // the old device is gone before its replacement is built.
    device.reset();
    setenv("VK_ADD_LAYER_PATH", KQ_HIDE_FEATURE_LAYER_DIR, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KQTEST_hide_storage_write", 1);
    device = std::make_unique<Device>();
    // Unset at once, so that an instance created later in this process does not load the layer.
    unsetenv("VK_ADD_LAYER_PATH");
    unsetenv("VK_INSTANCE_LAYERS");
    // Shows that the layer really hid the feature. Without this the checks below would be testing
    // an ordinary device.
    ASSERT_FALSE(device->instance.IsStorageImageWriteWithoutFormatEnabled());
    std::string printed;
    TemporalUpscaler& up = Upscaler(&printed);
    EXPECT_NE(printed.find("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Upscaler: FSR 3.1 available"), std::string::npos);
    EXPECT_FALSE(up.Enabled());
    EXPECT_FALSE(up.Active());
}

// The HV output and the ordinary output are held side by side: 7680x4320 comes from one variable,
// the width of 2560 from the other, and neither overwrites the other.
TEST_F(UpscalerFixture, EnvironmentSizesAndTriggers) {
    Env("KQ_HV_UPSCALE", "1");
    Env("KQ_HV_OUTPUT_RES", "7680x4320");
    Env("KQ_OUTPUT_RES", "2560x1440");
    Env("KQ_UI_TRIGGER_VS", "abcd");
    TemporalUpscaler& up = Upscaler();
    EXPECT_TRUE(up.HvMode());
    EXPECT_EQ(up.PartsForTests().config.HvOutputWidth(), 7680u);
    EXPECT_EQ(up.PartsForTests().config.HvOutputHeight(), 4320u);
    EXPECT_EQ(up.PartsForTests().config.TriggerHash(), 0u);
    // The trigger text is read as hexadecimal without a 0x prefix, so "abcd" is 0xabcd.
    EXPECT_EQ(up.PartsForTests().config.UiTriggerVs(), 0xabcdu);
    EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 2560u);
    EXPECT_TRUE(up.Scaled());
    EXPECT_FALSE(up.PartsForTests().config.ScaledSession());
}

TEST_F(UpscalerFixture, AnOutOfRangeHvOutputIsIgnored) {
    Env("KQ_HV_UPSCALE", "1");
    Env("KQ_HV_OUTPUT_RES", "7681x4320");
    TemporalUpscaler& up = Upscaler();
    // The width is one above the limit. The height of 4320 would be fine alone but is dropped with
    // it, so the pair reads 0x0 and not a half-applied size.
    EXPECT_EQ(up.PartsForTests().config.HvOutputWidth(), 0u);
    EXPECT_EQ(up.PartsForTests().config.HvOutputHeight(), 0u);
}

// Walks one upscaler through its settings in sequence. Each step stores a setting and then calls
// OnFrameStart, because the raster size is worked out there and not when the setting is stored.
TEST_F(UpscalerFixture, FrameStartSetsTheRasterSizeFromTheOutputAndPreset) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    // Serves as both inputs of the dispatch at the end that is meant to be refused; its contents
    // do not matter.
    TestImage color{device->instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eSampled, 8, 8};
    Recording([&] {
        // Output entry 3 (3840x2160, 16:9) with Quality.
        s.output_res = 3;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        // 3840x2160 / 1.5 gives 2560x1440, and the half-resolution targets are half of that
        // raster, not of the output. The text is compared whole, so any extra line would fail it.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Output resolution: 3840x2160 (live)\n"
                  "Scene resolution: raster 2560x1440, half-resolution targets 1280x720, UI 1920x1080 (live)\n");
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 2560u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 1440u);
        // The same raster size must reach three places in step: the configuration, the
        // rasterizer's scene targets and the active width published in the settings.
        EXPECT_EQ(rasterizer->GetSceneTargets().size, (Vulkan::SceneTargets::Size{2560, 1440}));
        EXPECT_EQ(s.active_render_width.load(), 2560);
        s.preset = KqSettings::NativeAA;
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 3840u);
        // Output 1280x720 with UltraPerformance.
        s.output_res = 0;
        s.preset = KqSettings::UltraPerformance;
        // Captured just to keep the text out of the test log; the result is dropped.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 426u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 240u);
        // Off: the raster is the output.
        s.upscaler = KqSettings::UpscalerOff;
        // Still output 1280x720 with the UltraPerformance preset, so a raster of 1280x720 shows
        // that the preset's scale is not applied while the upscaler is off.
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 1280u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 720u);
        EXPECT_FALSE(up.Active());
        // Failed: the same.
        s.upscaler = KqSettings::UpscalerFsr3;
        // Goes back to the reduced raster first. The later jump to 1280 can then come from the
        // failure alone and is not left over from the off state.
        up.OnFrameStart();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 426u);
        // A dispatch FSR 3.1 refuses (no frame time, no camera) fails the configuration.
        const TemporalUpscaler::Input in{color.image.image, vk::Format::eR16G16B16A16Sfloat,
                                         vk::ImageUsageFlagBits::eSampled};
        testing::internal::CaptureStdout();
        // The resources have to exist before the dispatch is recorded; an assertion, since the
        // refusal below would otherwise have another cause.
        ASSERT_TRUE(up.EnsureResources(8, 8, 16, 16, true));
        EXPECT_FALSE(up.RecordFsr3(device->scheduler.CommandBuffer(), in, in, 8, 8, 16, 16, 0.0f, false));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(up.PartsForTests().config.Failed());
        // The failure takes effect on the raster at the next frame start. The settings still ask
        // for FSR 3.1 with UltraPerformance, yet the width becomes the full 1280 and not 426.
        up.OnFrameStart();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 1280u);
    });
}

// 2560x1080 has a ratio of 2.37 against 1.78 for 16:9. Such a choice is passed over without a
// message and the output in use stays.
TEST_F(UpscalerFixture, AnOutputWiderThan16By9IsNotAppliedLive) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        // rfind with position 0 tests that the text starts with the line, which leaves room for
        // the scene resolution line after it.
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Output resolution: 1920x1080 (live)\n", 0), 0u);
        // One capture spans two frame starts, the unchanged one and the one with the wide output,
        // so the empty text proves both silent.
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        s.output_res = 4; // 2560x1080
        up.OnFrameStart();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 1920u);
        EXPECT_EQ(up.PartsForTests().config.OutputHeight(), 1080u);
        // An accepted entry works again after the refused one. The new output size also resets the
        // history, since the accumulated frames belong to the old size.
        s.output_res = 2;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Output resolution: 2560x1440 (live)\n", 0), 0u);
        EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 2560u);
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
    });
}

// The offset of a phase is Halton(phase, 2) - 0.5 across and Halton(phase, 3) - 0.5 down, in
// raster pixels, with phases counted from 1.
TEST_F(UpscalerFixture, JitterRunsTheHaltonCycleOfTheRasterRatio) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    s.jitter = true;
    Recording([&] {
        // 1920x1080 output, Quality: raster 1280x720, 18 phases.
        up.OnFrameStart();
        // Taken once and read again after later frame starts, so its members must refer to the
        // live state and not to a copy of it.
        const TemporalUpscaler::Parts parts = up.PartsForTests();
        EXPECT_EQ(parts.config.RenderWidth(), 1280u);
        const std::array<float, 2> first = parts.config.Jitter();
        // Phase 1: 1/2 - 1/2 = 0 and 1/3 - 1/2 = -1/6.
        EXPECT_NEAR(first[0], 0.0f, 1e-6);
        EXPECT_NEAR(first[1], -1.0f / 6.0f, 1e-4);
        up.OnFrameStart();
        // Phase 2: 1/4 - 1/2 = -1/4 and 2/3 - 1/2 = 1/6.
        EXPECT_NEAR(parts.config.Jitter()[0], -0.25f, 1e-6);
        EXPECT_NEAR(parts.config.Jitter()[1], 1.0f / 6.0f, 1e-4);
        // Frames 3 to 18. No two of the 18 phases share a point, so meeting the first offset again
        // in here would mean that the cycle is too short.
        for (u32 i = 2; i < 18; ++i) {
            up.OnFrameStart();
            EXPECT_NE(parts.config.Jitter(), first) << "phase " << i + 1;
        }
        up.OnFrameStart();
        EXPECT_EQ(parts.config.Jitter(), first) << "the 19th frame starts the cycle again";
        EXPECT_EQ(up.Jitter(), first);
        // Once the scene is over (here the UI trigger at native output) its draws have none.
        up.OnDraw(parts.config.UiTriggerVs(), {}, {}, false);
        ASSERT_TRUE(up.DoneThisFrame());
        EXPECT_EQ(up.Jitter(), (std::array<float, 2>{0.0f, 0.0f}));
        // Off: no jitter at all.
        s.jitter = false;
        // The frame start also begins a new scene, so the zeros below come from the setting and
        // not from the finished scene above.
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(parts.config.Jitter(), (std::array<float, 2>{0.0f, 0.0f}));
        EXPECT_EQ(up.Jitter(), (std::array<float, 2>{0.0f, 0.0f}));
    });
}

TEST_F(UpscalerFixture, ToggleBitsAndTheMipBias) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        up.OnFrameStart();
        EXPECT_TRUE(up.Active());
        // Raster 1280 of 1920: the bias of a pass rendered into the proxies; none for one that is
        // not reduced (a scene the proxies do not take renders at its own size).
        EXPECT_NEAR(up.SceneMipBias(true), std::log2(1280.0f / 1920.0f), 1e-6);
        EXPECT_EQ(up.SceneMipBias(false), 0.0f);
        EXPECT_TRUE(up.RasterScaling());
        s.upscaler = KqSettings::UpscalerTaa;
        // The bias follows the upscaler setting at once, with no frame start between the store and
        // the check.
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        s.upscaler = KqSettings::UpscalerFsr3;
        // A set bit in this global switches the feature off. It has to be cleared again below, or
        // the checks that follow would see the upscaler as disabled.
        runtime_disabled_optimizations |= u64{1} << AmdGpu::OptUpscaler;
        EXPECT_FALSE(up.Active());
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptUpscaler);
        s.preset = KqSettings::NativeAA;
        // Needed here because the preset acts through the raster size. At NativeAA the raster
        // equals the output, log2(1) is 0 and nothing is scaled.
        up.OnFrameStart();
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        EXPECT_FALSE(up.RasterScaling());
        // The reactive mask only for FSR 3.1, and not with bit 27.
        s.reactive = true;
        // The preset is still NativeAA, so the reactive mask does not depend on a reduced raster.
        EXPECT_TRUE(up.ReactiveOn());
        runtime_disabled_optimizations |= u64{1} << AmdGpu::OptReactiveMask;
        EXPECT_FALSE(up.ReactiveOn());
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptReactiveMask);
        s.upscaler = KqSettings::UpscalerTaa;
        EXPECT_FALSE(up.ReactiveOn());
    });
}

// The reads fall on the 64th, 128th and 192nd frame start. The loops below count up to these
// exactly, so an added or removed OnFrameStart shifts every later check.
TEST_F(UpscalerFixture, ThePresetFileIsReadEvery64thFrame) {
    // The process id keeps test processes that run side by side from sharing the file.
    const std::string path = testing::TempDir() + "upscaler-preset-" + std::to_string(getpid());
    Env("KQ_PRESET_FILE", path.c_str());
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        // A missing file is silent.
        testing::internal::CaptureStdout();
        // The first frame start prints the resolution lines. They are captured apart, so that the
        // next capture holds the following 63 frames alone.
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        for (u32 i = 1; i < 64; ++i) {
            up.OnFrameStart();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next frame start.
        std::ofstream{path} << "3";
        // Frames 65 to 127: the file is there now, but the preset must not change before the
        // 128th.
        for (u32 i = 0; i < 63; ++i) {
            up.OnFrameStart();
        }
        EXPECT_EQ(s.preset.load(), KqSettings::Quality);
        up.OnFrameStart();
        EXPECT_EQ(s.preset.load(), KqSettings::Performance);
        // The file held one number, so the output entry keeps its value of 1.
        EXPECT_EQ(s.output_res.load(), 1);
        // 7 is out of range and leaves the preset at Performance, while the 2 and the 4 after it
        // are applied as output 2560x1440 and TAA.
        std::ofstream{path} << "7 2 4";
        testing::internal::CaptureStdout();
        for (u32 i = 0; i < 64; ++i) {
            up.OnFrameStart();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Output resolution: 2560x1440 (live)\n", 0), 0u);
        EXPECT_EQ(s.preset.load(), KqSettings::Performance);
        EXPECT_EQ(s.output_res.load(), 2);
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerTaa);
    });
    std::filesystem::remove(path);
}

// The working images and the context depend on five values: raster width and height, output width
// and height, and whether the input is the HDR scene colour. The build counter shows when a call
// really rebuilt them.
TEST_F(UpscalerFixture, ResourcesAreRebuiltOnlyWhenOneOfTheirValuesChanges) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.EnsureResources(64, 32, 128, 64, true));
        // The same values again: the call succeeds and the counter below stays at 1.
        EXPECT_TRUE(up.EnsureResources(64, 32, 128, 64, true));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Upscaler: FSR 3 context 64x32 -> 128x64 (HDR scene color), ", 0), 0u) << printed;
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 1u);
        // One wait goes with each build. Images that are being replaced may still be in use by
        // submitted work, so a rebuild without the wait could destroy them too early.
        EXPECT_EQ(up.PartsForTests().passes.ResourceWaits(), 1u);
        EXPECT_TRUE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().motion.format, vk::Format::eR16G16Sfloat);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().motion.extent.width, 64u);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().output.format, vk::Format::eR16G16B16A16Sfloat);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().output.extent.width, 128u);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().reactive.format, vk::Format::eR8Unorm);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().taa_history.format, vk::Format::eUndefined)
            << "no TAA history for FSR 3.1";
        EXPECT_TRUE(up.PartsForTests().passes.ProbeForTests().own_pipelines);
        // Each of the values.
        testing::internal::CaptureStdout();
        u32 builds = 1;
        // Each entry differs from the one before it in a single value, starting from 64, 32, 128,
        // 64. A value left out of the comparison would therefore show up as a missing build.
        for (const std::array<u32, 4>& size : {std::array<u32, 4>{66, 32, 128, 64}, {66, 34, 128, 64},
                                               {66, 34, 130, 64}, {66, 34, 130, 66}}) {
            EXPECT_TRUE(up.EnsureResources(size[0], size[1], size[2], size[3], true));
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        }
        // The sizes stay as they were and just the HDR flag changes, which has to cause a rebuild
        // by itself.
        EXPECT_TRUE(up.EnsureResources(66, 34, 130, 66, false));
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        EXPECT_EQ(up.PartsForTests().passes.ResourceWaits(), builds);
        // TAA at native resolution only.
        s.upscaler = KqSettings::UpscalerTaa;
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        // The raster 66x34 differs from the output 130x66, so TAA refuses. The refusal builds
        // nothing: the next successful call raises the counter by just one.
        EXPECT_FALSE(up.EnsureResources(66, 34, 130, 66, false));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "TAA: remove KQ_RENDER_RES to use native-resolution TAA\n");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.EnsureResources(66, 34, 66, 34, false));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "TAA: context 66x34 -> 66x34 (tonemapped frame), no FSR model\n");
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        EXPECT_FALSE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
        // TAA keeps its own history image, which FSR 3.1 did not have, and in turn has no FSR 3
        // context.
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().taa_history.format, vk::Format::eR32G32B32A32Sfloat);
        EXPECT_TRUE(up.EnsureResources(66, 34, 66, 34, false));
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), builds);
    });
}

// The scene colour of a frame through the hooks: the snapshot is taken at the first blended draw
// only, the mask at the first composite after it, from the scene colour as it is then; the next
// frame takes a new snapshot.
TEST_F(UpscalerFixture, TheSnapshotAndTheMaskAreTakenOncePerFrameAtTheirHooks) {
    KqSettings::Values& s = KqSettings::Get();
    s.reactive = true;
    s.reactive_scale = 1.0f;
    s.reactive_threshold = 0.05f;
    s.reactive_max = 0.9f;
    TemporalUpscaler& up = Upscaler();
    constexpr u32 W = 8;
    constexpr u32 H = 8;
    const VAddr surface = MapGuest(0, 1 * MiB, 0x31);
    VideoCore::ImageId id{};
    OnGpuThread([&] {
        VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(surface)};
        desc.info.pixel_format = vk::Format::eR16G16B16A16Sfloat;
        desc.info.num_bits = 64;
        desc.info.size = {W, H, 1};
        desc.info.pitch = W;
        // Brings the sizes that follow from format, extent and pitch up to date, so it has to come
        // after those are set. The view format is changed as well, to agree with the image.
        desc.info.UpdateSize();
        desc.view_info.format = desc.info.pixel_format;
        id = rasterizer->GetTextureCache().FindImage(desc);
    });
    ASSERT_TRUE(id);
    // A picture per stage: a gradient, the same with a bright band (a blended effect), then
    // something else entirely.
    const auto picture = [&](u32 kind) {
        std::vector<std::array<float, 3>> p(W * H);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const float g = 0.125f * static_cast<float>(x + 1);
                p[y * W + x] = kind == 0   ? std::array<float, 3>{g, 0.5f, 0.25f}
                               : kind == 1 ? (y == 3 || y == 4 ? std::array<float, 3>{g + 0.5f, 0.5f, 0.75f}
                                                               : std::array<float, 3>{g, 0.5f, 0.25f})
                                           : std::array<float, 3>{1.0f, 0.0f, 0.0f};
            }
        }
        return p;
    };
    const auto fill = [&](u32 kind) {
        VideoCore::Image& image = rasterizer->GetTextureCache().GetImage(id);
        std::vector<u16> halves;
        for (const auto& rgb : picture(kind)) {
            halves.insert(halves.end(), {FloatToHalf(rgb[0]), FloatToHalf(rgb[1]), FloatToHalf(rgb[2]), FloatToHalf(1)});
        }
        auto buffer = std::make_unique<VideoCore::Buffer>(device->instance, 0, halves.size() * 2,
                                                          VideoCore::MemoryType::HostUncached, "scene");
        std::memcpy(buffer->MappedData().data(), halves.data(), halves.size() * 2);
        // Flushed after the copy, so that the GPU sees the bytes even if the memory is not host
        // coherent.
        buffer->Flush(0, halves.size() * 2);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                           vk::AccessFlagBits2::eTransferWrite);
        // The transition has to be in the command buffer before the copy is recorded, as the copy
        // names the transfer layout.
        rasterizer->GetRuntime().FlushBarriers();
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {W, H, 1}};
        device->scheduler.CommandBuffer().copyBufferToImage(buffer->Handle(), image.GetImage(),
                                                            vk::ImageLayout::eTransferDstOptimal, region);
        // The copy is recorded here but runs later, so the buffer must outlive this lambda.
        staging.push_back(std::move(buffer));
    };
    const auto opaque = [&] {
        const std::vector<float> v = ReadHalf4(up.PartsForTests().passes.OpaqueImage(), W, H);
        std::vector<std::array<float, 3>> p(W * H);
        for (u32 i = 0; i < W * H; ++i) {
            p[i] = {v[4 * i], v[4 * i + 1], v[4 * i + 2]};
        }
        return p;
    };
    // The mask has one byte per pixel, 0 to 255, hence the factor of 255 in the thresholds: 0.3 x
    // 255 = 76.5.
    const auto mask = [&] {
        const std::vector<u8> bytes = Read(up.PartsForTests().passes.ReactiveImage(), W, H, 1);
        return std::vector<float>(bytes.begin(), bytes.end());
    };
    // The mask of picture 0 against picture 1 marks the band, and nothing else; against the next
    // frame's pictures (2, then 0) it marks every pixel.
    const auto band_only = [&](const std::vector<float>& got, const char* what) {
        // An assertion in a lambda leaves just the lambda, so the test itself goes on after a size
        // mismatch. It guards the indexing below.
        ASSERT_EQ(got.size(), W * H);
        for (u32 i = 0; i < W * H; ++i) {
            const u32 y = i / W;
            if (y == 3 || y == 4) {
                EXPECT_GT(got[i], 0.3f * 255.0f) << what << " " << i;
            } else {
                EXPECT_EQ(got[i], 0.0f) << what << " " << i;
            }
        }
    };
    const TemporalUpscaler::Parts parts = up.PartsForTests();
    Recording([&] {
        // Nothing before the scene colour is known.
        up.OnBlendedSceneDraw();
        EXPECT_FALSE(parts.frame.SnapshotValid());
        up.OnSceneColor(id);
        fill(0);
        testing::internal::CaptureStdout();
        // The first blended draw also creates the resources, which is why the context line is
        // expected here and not at construction.
        up.OnBlendedSceneDraw();
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Upscaler: FSR 3 context 8x8 -> 8x8 (HDR scene color)", 0),
                  0u);
        EXPECT_TRUE(parts.frame.SnapshotValid());
        EXPECT_EQ(parts.passes.Width(), W);
        // A second blended draw of the frame takes no snapshot.
        fill(1);
        up.OnBlendedSceneDraw();
        // The image already holds picture 1 at this point, so finding picture 0 proves that the
        // second draw did not overwrite the snapshot.
        EXPECT_EQ(opaque(), picture(0));
        // Compares the snapshot, picture 0, with the image as it is now, picture 1. In rows 3 and
        // 4 red and blue differ by 0.5, well above the threshold of 0.05; elsewhere the difference
        // is 0.
        up.OnSceneComposite();
        EXPECT_TRUE(parts.frame.MaskReady());
        const std::vector<float> first = mask();
        band_only(first, "first composite");
        // A later composite leaves the mask as it is.
        fill(2);
        // Against picture 2 a mask taken now would mark pixels outside the band too, so an
        // unchanged mask shows that this call did nothing.
        up.OnSceneComposite();
        EXPECT_EQ(mask(), first) << "second composite";
        EXPECT_EQ(parts.passes.ResourceBuilds(), 1u);
    });
    // The next frame: a new snapshot of the scene colour as it is now.
    Recording([&] {
        // Clears the snapshot, the mask and the known scene colour. The colour has to be announced
        // again before a blended draw can take a new snapshot.
        up.OnFrameStart();
        EXPECT_FALSE(parts.frame.SnapshotValid() || parts.frame.MaskReady());
        EXPECT_FALSE(parts.frame.SceneColor());
        up.OnSceneColor(id);
        up.OnBlendedSceneDraw();
        EXPECT_EQ(opaque(), picture(2));
        fill(0);
        up.OnSceneComposite();
        const std::vector<float> next = mask();
        // Every pixel must be marked, even in the last column, where red is 1.0 in both pictures:
        // green still goes from 0 to 0.5 there.
        for (u32 i = 0; i < W * H; ++i) {
            EXPECT_GT(next[i], 0.3f * 255.0f) << "next frame " << i;
        }
        // The sizes are the same as in the frame before, so the new frame reuses the resources.
        EXPECT_EQ(parts.passes.ResourceBuilds(), 1u);
    });
}

// Off for TAA, and with the setting off: no snapshot, no resources.
TEST_F(UpscalerFixture, NoSnapshotWithoutTheReactiveMask) {
    KqSettings::Values& s = KqSettings::Get();
    TemporalUpscaler& up = Upscaler();
    const VAddr surface = MapGuest(0, 1 * MiB, 0x31);
    VideoCore::ImageId id{};
    OnGpuThread([&] {
        VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(surface)};
        desc.info.pixel_format = vk::Format::eR16G16B16A16Sfloat;
        desc.info.num_bits = 64;
        desc.info.size = {8, 8, 1};
        desc.info.pitch = 8;
        desc.info.UpdateSize();
        desc.view_info.format = desc.info.pixel_format;
        id = rasterizer->GetTextureCache().FindImage(desc);
    });
    ASSERT_TRUE(id);
    // Each case misses one of the two conditions: the setting is off with FSR 3.1, or it is on
    // with TAA.
    for (const auto& [reactive, upscaler] : {std::pair{false, KqSettings::UpscalerFsr3},
                                             std::pair{true, KqSettings::UpscalerTaa}}) {
        s.reactive = reactive;
        s.upscaler = upscaler;
        Recording([&] {
            // The same hooks in the same order as in the test above, where they produce a snapshot
            // and a mask. The image is not filled, as nothing should read it.
            up.OnSceneColor(id);
            up.OnBlendedSceneDraw();
            up.OnSceneComposite();
        });
        EXPECT_FALSE(up.PartsForTests().frame.SnapshotValid() || up.PartsForTests().frame.MaskReady());
        // The counter is not reset between the two cases, so a build in the first would fail the
        // second as well.
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 0u);
    }
}

} // namespace TemporalUpscalerTest
