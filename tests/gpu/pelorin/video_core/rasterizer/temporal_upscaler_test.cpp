// The temporal upscaler of a real rasterizer on lavapipe: its sizes and jitter against published
// values, its per-frame configuration from the settings, the preset file and the environment, its
// working images; the passes on objects of their own over small images (TAA and sharpening
// against CPU evaluations of their arithmetic, the reactive mask against the values it must
// give); and the reconstruction through the upscaler's hooks, read back through its parts.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace TemporalUpscalerTest {

using namespace RasterizerTest;
using Vulkan::TemporalUpscaler;
namespace Sizes = Vulkan::UpscalerSizes;

TEST(UpscalerSizes, RasterSizesFollowTheOutputAndThePresetScale) {
    struct Case {
        u32 w, h;
        double scale;
        u32 rw, rh;
    };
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

TEST(UpscalerSizes, HaltonMatchesThePublishedRadicalInverses) {
    // Van der Corput in base 2 and base 3 for 1..16.
    const std::array<double, 16> base2{1. / 2,  1. / 4,  3. / 4,   1. / 8,   5. / 8,   3. / 8,   7. / 8,  1. / 16,
                                       9. / 16, 5. / 16, 13. / 16, 3. / 16,  11. / 16, 7. / 16,  15. / 16, 1. / 32};
    const std::array<double, 16> base3{1. / 3,  2. / 3,   1. / 9,   4. / 9,   7. / 9,  2. / 9,   5. / 9,   8. / 9,
                                       1. / 27, 10. / 27, 19. / 27, 4. / 27,  13. / 27, 22. / 27, 7. / 27, 16. / 27};
    for (u32 i = 1; i <= 16; ++i) {
        EXPECT_NEAR(Sizes::Halton(i, 2), base2[i - 1], 1e-7) << i;
        EXPECT_NEAR(Sizes::Halton(i, 3), base3[i - 1], 1e-7) << i;
    }
}

TEST(UpscalerSizes, JitterPhasesGrowWithTheSquaredRatioWithin8To256) {
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 1280), 18u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 1920), 8u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(3840, 1280), 72u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(7680, 240), 256u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1280, 1920), 8u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(0, 1280), 8u);
    EXPECT_EQ(Vulkan::Motion::JitterPhases(1920, 0), 8u);
}

TEST(UpscalerSizes, SizeVariablesAreTakenOnlyWhenWholeAndInRange) {
    struct Case {
        const char* text;
        bool hv;
        bool taken;
    };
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

TEST(UpscalerSizes, APresetFileChangesWhatItsNumbersReach) {
    struct Case {
        const char* text;
        int preset, output, upscaler;
    };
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
    Env("KQ_UPSCALER", "none");
    std::string printed;
    TemporalUpscaler& up = Upscaler(&printed);
    EXPECT_FALSE(up.Enabled());
    EXPECT_FALSE(up.Active());
    EXPECT_EQ(printed.find("Upscaler: FSR"), std::string::npos) << printed;
}

TEST_F(UpscalerFixture, ADeviceWithoutFormatlessStorageWritesDisablesTheUpscaler) {
    device.reset();
    setenv("VK_ADD_LAYER_PATH", KQ_HIDE_FEATURE_LAYER_DIR, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KQTEST_hide_storage_write", 1);
    device = std::make_unique<Device>();
    unsetenv("VK_ADD_LAYER_PATH");
    unsetenv("VK_INSTANCE_LAYERS");
    ASSERT_FALSE(device->instance.IsStorageImageWriteWithoutFormatEnabled());
    std::string printed;
    TemporalUpscaler& up = Upscaler(&printed);
    EXPECT_NE(printed.find("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("Upscaler: FSR 3.1 available"), std::string::npos);
    EXPECT_FALSE(up.Enabled());
    EXPECT_FALSE(up.Active());
}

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
    EXPECT_EQ(up.PartsForTests().config.UiTriggerVs(), 0xabcdu);
    EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 2560u);
    EXPECT_TRUE(up.Scaled());
    EXPECT_FALSE(up.PartsForTests().config.ScaledSession());
}

TEST_F(UpscalerFixture, AnOutOfRangeHvOutputIsIgnored) {
    Env("KQ_HV_UPSCALE", "1");
    Env("KQ_HV_OUTPUT_RES", "7681x4320");
    TemporalUpscaler& up = Upscaler();
    EXPECT_EQ(up.PartsForTests().config.HvOutputWidth(), 0u);
    EXPECT_EQ(up.PartsForTests().config.HvOutputHeight(), 0u);
}

TEST_F(UpscalerFixture, FrameStartSetsTheRasterSizeFromTheOutputAndPreset) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    TestImage color{device->instance, vk::Format::eR16G16B16A16Sfloat, vk::ImageUsageFlagBits::eSampled, 8, 8};
    Recording([&] {
        // Output entry 3 (3840x2160, 16:9) with Quality.
        s.output_res = 3;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Output resolution: 3840x2160 (live)\n"
                  "Scene resolution: raster 2560x1440, half-resolution targets 1280x720, UI 1920x1080 (live)\n");
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 2560u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 1440u);
        EXPECT_EQ(rasterizer->GetSceneTargets().size, (Vulkan::SceneTargets::Size{2560, 1440}));
        EXPECT_EQ(s.active_render_width.load(), 2560);
        s.preset = KqSettings::NativeAA;
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 3840u);
        // Output 1280x720 with UltraPerformance.
        s.output_res = 0;
        s.preset = KqSettings::UltraPerformance;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 426u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 240u);
        // Off: the raster is the output.
        s.upscaler = KqSettings::UpscalerOff;
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 1280u);
        EXPECT_EQ(up.PartsForTests().config.RenderHeight(), 720u);
        EXPECT_FALSE(up.Active());
        // Failed: the same.
        s.upscaler = KqSettings::UpscalerFsr3;
        up.OnFrameStart();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 426u);
        // A dispatch FSR 3.1 refuses (no frame time, no camera) fails the configuration.
        const TemporalUpscaler::Input in{color.image.image, vk::Format::eR16G16B16A16Sfloat,
                                         vk::ImageUsageFlagBits::eSampled};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(up.EnsureResources(8, 8, 16, 16, true));
        EXPECT_FALSE(up.RecordFsr3(device->scheduler.CommandBuffer(), in, in, 8, 8, 16, 16, 0.0f, false));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(up.PartsForTests().config.Failed());
        up.OnFrameStart();
        EXPECT_EQ(up.PartsForTests().config.RenderWidth(), 1280u);
    });
}

TEST_F(UpscalerFixture, AnOutputWiderThan16By9IsNotAppliedLive) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Output resolution: 1920x1080 (live)\n", 0), 0u);
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        s.output_res = 4; // 2560x1080
        up.OnFrameStart();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 1920u);
        EXPECT_EQ(up.PartsForTests().config.OutputHeight(), 1080u);
        s.output_res = 2;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.OnFrameStart());
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Output resolution: 2560x1440 (live)\n", 0), 0u);
        EXPECT_EQ(up.PartsForTests().config.OutputWidth(), 2560u);
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
    });
}

TEST_F(UpscalerFixture, JitterRunsTheHaltonCycleOfTheRasterRatio) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    s.jitter = true;
    Recording([&] {
        // 1920x1080 output, Quality: raster 1280x720, 18 phases.
        up.OnFrameStart();
        const TemporalUpscaler::Parts parts = up.PartsForTests();
        EXPECT_EQ(parts.config.RenderWidth(), 1280u);
        const std::array<float, 2> first = parts.config.Jitter();
        EXPECT_NEAR(first[0], 0.0f, 1e-6);
        EXPECT_NEAR(first[1], -1.0f / 6.0f, 1e-4);
        up.OnFrameStart();
        EXPECT_NEAR(parts.config.Jitter()[0], -0.25f, 1e-6);
        EXPECT_NEAR(parts.config.Jitter()[1], 1.0f / 6.0f, 1e-4);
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
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        s.upscaler = KqSettings::UpscalerFsr3;
        runtime_disabled_optimizations |= u64{1} << AmdGpu::OptUpscaler;
        EXPECT_FALSE(up.Active());
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptUpscaler);
        s.preset = KqSettings::NativeAA;
        up.OnFrameStart();
        EXPECT_EQ(up.SceneMipBias(true), 0.0f);
        EXPECT_FALSE(up.RasterScaling());
        // The reactive mask only for FSR 3.1, and not with bit 27.
        s.reactive = true;
        EXPECT_TRUE(up.ReactiveOn());
        runtime_disabled_optimizations |= u64{1} << AmdGpu::OptReactiveMask;
        EXPECT_FALSE(up.ReactiveOn());
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptReactiveMask);
        s.upscaler = KqSettings::UpscalerTaa;
        EXPECT_FALSE(up.ReactiveOn());
    });
}

TEST_F(UpscalerFixture, ThePresetFileIsReadEvery64thFrame) {
    const std::string path = testing::TempDir() + "upscaler-preset-" + std::to_string(getpid());
    Env("KQ_PRESET_FILE", path.c_str());
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        // A missing file is silent.
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        for (u32 i = 1; i < 64; ++i) {
            up.OnFrameStart();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::ofstream{path} << "3";
        for (u32 i = 0; i < 63; ++i) {
            up.OnFrameStart();
        }
        EXPECT_EQ(s.preset.load(), KqSettings::Quality);
        up.OnFrameStart();
        EXPECT_EQ(s.preset.load(), KqSettings::Performance);
        EXPECT_EQ(s.output_res.load(), 1);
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

TEST_F(UpscalerFixture, ResourcesAreRebuiltOnlyWhenOneOfTheirValuesChanges) {
    TemporalUpscaler& up = Upscaler();
    KqSettings::Values& s = KqSettings::Get();
    Recording([&] {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.EnsureResources(64, 32, 128, 64, true));
        EXPECT_TRUE(up.EnsureResources(64, 32, 128, 64, true));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.rfind("Upscaler: FSR 3 context 64x32 -> 128x64 (HDR scene color), ", 0), 0u) << printed;
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 1u);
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
        for (const std::array<u32, 4>& size : {std::array<u32, 4>{66, 32, 128, 64}, {66, 34, 128, 64},
                                               {66, 34, 130, 64}, {66, 34, 130, 66}}) {
            EXPECT_TRUE(up.EnsureResources(size[0], size[1], size[2], size[3], true));
            EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        }
        EXPECT_TRUE(up.EnsureResources(66, 34, 130, 66, false));
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        EXPECT_EQ(up.PartsForTests().passes.ResourceWaits(), builds);
        // TAA at native resolution only.
        s.upscaler = KqSettings::UpscalerTaa;
        testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(up.EnsureResources(66, 34, 130, 66, false));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "TAA: remove KQ_RENDER_RES to use native-resolution TAA\n");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(up.EnsureResources(66, 34, 66, 34, false));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "TAA: context 66x34 -> 66x34 (tonemapped frame), no FSR model\n");
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), ++builds);
        EXPECT_FALSE(up.PartsForTests().passes.ProbeForTests().fsr3_context);
        EXPECT_EQ(up.PartsForTests().passes.ProbeForTests().taa_history.format, vk::Format::eR32G32B32A32Sfloat);
        EXPECT_TRUE(up.EnsureResources(66, 34, 66, 34, false));
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), builds);
    });
}

/// A small TAA scene on the upscaler's passes of their own: colour RGBA32F, depth R32F and motion
/// (zero unless a test uploads its own) of one size, with the jitter and history reset of the run.
class TaaFixture : public UpscalerFixture {
protected:
    u32 W = 8;
    u32 H = 8;

    void SetUp() override {
        UpscalerFixture::SetUp();
        KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
    }
    void TearDown() override {
        if (device != nullptr) {
            device->scheduler.Finish();
        }
        passes.reset();
        color.reset();
        depth.reset();
        motion.reset();
        UpscalerFixture::TearDown();
    }
    void Prepare() {
        Upscaler();
        passes = std::make_unique<Vulkan::UpscalerPasses>(device->instance, device->scheduler,
                                                          rasterizer->GetCameraMotion());
        color = std::make_unique<TestImage>(device->instance, vk::Format::eR32G32B32A32Sfloat,
                                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H);
        depth = std::make_unique<TestImage>(device->instance, vk::Format::eR32Sfloat,
                                            vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H);
        motion = std::make_unique<TestImage>(device->instance, vk::Format::eR16G16Sfloat,
                                             vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W,
                                             H);
        Recording([&] {
            testing::internal::CaptureStdout();
            ASSERT_EQ(passes->Ensure(W, H, W, H, true, Vulkan::UpscalerPasses::Backend::Taa, false),
                      Vulkan::UpscalerPasses::Ensured::Rebuilt);
            testing::internal::GetCapturedStdout();
            const std::vector<u32> zero(W * H, 0);
            Upload(motion->image.image, W, H, zero.data(), zero.size() * 4);
        });
    }
    /// One TAA run over `colors` (RGBA per pixel) at depth `depth_value` (or `pixel_depths`), blending
    /// `history` (null: the pair's own); returns the output. Later runs go on with the history.
    std::vector<float> Run(const std::vector<float>& colors, float depth_value, vk::ImageView history = {},
                           const std::vector<float>& pixel_depths = {}) {
        std::vector<float> out;
        Recording([&] {
            Upload(color->image.image, W, H, colors.data(), colors.size() * 4);
            const std::vector<float> depths = pixel_depths.empty() ? std::vector<float>(W * H, depth_value) : pixel_depths;
            Upload(depth->image.image, W, H, depths.data(), depths.size() * 4);
            passes->RecordTaa(device->scheduler.CommandBuffer(),
                              {*color->view, *depth->view, *motion->view, history ? history : passes->TaaHistoryView()},
                              jitter, reset);
            reset = false;
            out = ReadHalf4(passes->OutputImage(), W, H);
        });
        return out;
    }
    /// The history the last run wrote.
    std::vector<float> WrittenHistory() {
        std::vector<float> out;
        Recording([&] { out = ReadFloat4(passes->TaaHistory(false), W, H); });
        return out;
    }
    std::vector<float> Uniform(float r, float g, float b) {
        std::vector<float> c;
        for (u32 i = 0; i < W * H; ++i) {
            c.insert(c.end(), {r, g, b, 1.0f});
        }
        return c;
    }
    std::vector<float> Checker(float low, float high) {
        std::vector<float> c;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const float v = (x + y) % 2 ? high : low;
                c.insert(c.end(), {v, v, v, 1.0f});
            }
        }
        return c;
    }
    /// The extra sharpening of the output image.
    void SharpenOutput(vk::CommandBuffer cmdbuf, u32 w, u32 h) {
        passes->ExtraSharpen(cmdbuf, passes->OutputImage(), passes->OutputView(), false, w, h);
    }

    std::unique_ptr<Vulkan::UpscalerPasses> passes;
    std::array<float, 2> jitter{};
    bool reset = true;
    std::unique_ptr<TestImage> color;
    std::unique_ptr<TestImage> depth;
    std::unique_ptr<TestImage> motion;
};

TEST_F(TaaFixture, AResetRunWritesTheCurrentColourToOutputAndHistory) {
    Prepare();
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 0.5f);
    const std::vector<float> history = WrittenHistory();
    for (u32 i = 0; i < W * H; ++i) {
        SCOPED_TRACE(i);
        for (u32 c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(out[4 * i + c], colors[4 * i + c]);
            EXPECT_FLOAT_EQ(history[4 * i + c], colors[4 * i + c]);
        }
        EXPECT_EQ(out[4 * i + 3], 1.0f);
        EXPECT_NEAR(history[4 * i + 3], 0.5f, 1e-6);
    }
    EXPECT_EQ(passes->ProbeForTests().taa_next, 1u) << "the next run writes the other history";
}

TEST_F(TaaFixture, SkyBlendsWithSkyHistoryClampedToTheNeighbourhood) {
    Prepare();
    // History 0.5 under a sky of 0.25/0.75 checks: inside the box, so it keeps 0.5 and weighs 0.98.
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 1.0f);
    for (u32 i = 0; i < W * H; ++i) {
        const float expected = colors[4 * i] + (0.5f - colors[4 * i]) * 0.98f;
        EXPECT_NEAR(out[4 * i], expected, 1e-3) << i;
    }
    // History 2.0 lies above every neighbour: it is clamped to 0.75 per channel.
    reset = true;
    Run(Uniform(2.0f, 0.1f, 0.5f), 1.0f);
    const std::vector<float> clamped = Run(colors, 1.0f);
    for (u32 i = 0; i < W * H; ++i) {
        const float current = colors[4 * i];
        EXPECT_NEAR(clamped[4 * i], current + (0.75f - current) * 0.98f, 1e-3) << i;     // red from 2.0
        EXPECT_NEAR(clamped[4 * i + 1], current + (0.25f - current) * 0.98f, 1e-3) << i; // green from 0.1
    }
}

TEST_F(TaaFixture, SkyTakesNoHistoryFromASurface) {
    Prepare();
    Run(Uniform(0.5f, 0.5f, 0.5f), 0.5f); // history on a surface at depth 0.5
    const std::vector<float> colors = Checker(0.25f, 0.75f);
    const std::vector<float> out = Run(colors, 1.0f);
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_FLOAT_EQ(out[4 * i], colors[4 * i]) << i;
    }
}

TEST_F(TaaFixture, DiagnosticModesPutTheHistoryWeightInAlpha) {
    Env("KQ_TAA_DIAGNOSTICS", "0");
    Prepare();
    KqSettings::Get().sharpen = true;
    KqSettings::Get().sharpness = 1.0f;
    testing::internal::CaptureStdout();
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    std::vector<float> out = Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("TAA diagnostic: reset=1 jitter=0.000000,0.000000 mode=1\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("TAA diagnostic: reset=0 jitter=0.000000,0.000000 mode=1\n"), std::string::npos);
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_NEAR(out[4 * i + 3], 0.98f, 1e-3) << i;
        EXPECT_NEAR(out[4 * i], 0.5f, 1e-3) << i; // not sharpened
    }
    Env("KQ_TAA_DIAGNOSTICS", "7");
    testing::internal::CaptureStdout();
    out = Run(Uniform(0.25f, 0.25f, 0.25f), 1.0f);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("mode=3\n"), std::string::npos);
    for (u32 i = 0; i < W * H; ++i) {
        // Mode 3 shows the clipped history: 0.5 clamped to the uniform 0.25 neighbourhood.
        EXPECT_NEAR(out[4 * i], 0.25f, 1e-3) << i;
        EXPECT_NEAR(out[4 * i + 3], 0.98f, 1e-3) << i;
    }
    unsetenv("KQ_TAA_DIAGNOSTICS");
}

TEST_F(TaaFixture, AStaticJitteredSceneConvergesTowardsItsSupersampledPicture) {
    W = 32;
    H = 32;
    Prepare();
    // A hard edge across the picture, sky everywhere so that all history is on the same surface.
    const auto scene = [](double x, double y) { return y > 0.37 * x + 9.3 ? 1.0 : 0.0; };
    std::vector<double> reference(W * H);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            double sum = 0;
            for (u32 sy = 0; sy < 16; ++sy) {
                for (u32 sx = 0; sx < 16; ++sx) {
                    sum += scene(x + (sx + 0.5) / 16.0, y + (sy + 0.5) / 16.0);
                }
            }
            reference[y * W + x] = sum / 256.0;
        }
    }
    const auto error = [&](const std::vector<float>& out) {
        double total = 0;
        for (u32 i = 0; i < W * H; ++i) {
            total += std::fabs(out[4 * i] - reference[i]);
        }
        return total / (W * H);
    };
    double first_error = 0;
    std::vector<float> out;
    for (u32 frame = 1; frame <= 32; ++frame) {
        // Render pixel (i, j) shows the scene at (i + 0.5 - jitter); the cycle of 8 phases of equal sizes.
        const u32 index = (frame - 1) % 8 + 1;
        jitter = {Sizes::Halton(index, 2) - 0.5f, Sizes::Halton(index, 3) - 0.5f};
        std::vector<float> colors;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const float v =
                    static_cast<float>(scene(x + 0.5 - jitter[0], y + 0.5 - jitter[1]));
                colors.insert(colors.end(), {v, v, v, 1.0f});
            }
        }
        out = Run(colors, 1.0f);
        if (frame == 1) {
            first_error = error(colors);
        }
    }
    const double converged = error(out);
    std::printf("TAA mean error: one frame %.4f, after 32 frames %.4f\n", first_error, converged);
    EXPECT_LT(converged * 1.5, first_error);
}

/// The TAA arithmetic on the CPU, pixel by pixel, for one run without reset.
struct TaaReference {
    u32 w, h;
    std::array<float, 2> jitter;
    std::array<float, 4> proj, prev_proj, previous_z;
    u32 variant;
    const std::vector<float>* color;   // RGBA
    const std::vector<float>* depth;   // one per pixel
    const std::vector<float>* motion;  // two per pixel
    const std::vector<float>* history; // RGBA, depth in alpha

    struct V3 {
        float r, g, b;
        V3 operator+(V3 o) const { return {r + o.r, g + o.g, b + o.b}; }
        V3 operator-(V3 o) const { return {r - o.r, g - o.g, b - o.b}; }
        V3 operator*(float k) const { return {r * k, g * k, b * k}; }
    };
    static V3 Min(V3 a, V3 b) { return {std::min(a.r, b.r), std::min(a.g, b.g), std::min(a.b, b.b)}; }
    static V3 Max(V3 a, V3 b) { return {std::max(a.r, b.r), std::max(a.g, b.g), std::max(a.b, b.b)}; }
    static V3 Mix(V3 a, V3 b, float t) { return a + (b - a) * t; }
    static float Luma(V3 v) { return v.r * 0.2126f + v.g * 0.7152f + v.b * 0.0722f; }
    static V3 Tonemap(V3 v) {
        const V3 c = Max(v, {0, 0, 0});
        return c * (1.0f / (1.0f + Luma(c)));
    }
    static V3 Untonemap(V3 v) { return v * (1.0f / std::max(1.0f - Luma(v), 0.0001f)); }
    static V3 ToY(V3 v) {
        return {0.25f * v.r + 0.5f * v.g + 0.25f * v.b, 0.5f * v.r - 0.5f * v.b, -0.25f * v.r + 0.5f * v.g - 0.25f * v.b};
    }
    static V3 FromY(V3 v) { return {v.r + v.g - v.b, v.r + v.b, v.r - v.g - v.b}; }
    int Cx(int x) const { return std::clamp(x, 0, int(w) - 1); }
    int Cy(int y) const { return std::clamp(y, 0, int(h) - 1); }
    V3 Color(int x, int y) const {
        const float* c = &(*color)[4 * (Cy(y) * w + Cx(x))];
        return {c[0], c[1], c[2]};
    }
    float Depth(int x, int y) const { return (*depth)[Cy(y) * w + Cx(x)]; }

    /// (output rgb, history weight, next-history rgb, next-history depth).
    std::array<float, 8> Pixel(int px, int py) const {
        const float cpx = px + jitter[0], cpy = py + jitter[1];
        const int cx = Cx(int(std::floor(cpx + 0.5f))), cy = Cy(int(std::floor(cpy + 0.5f)));
        V3 mn{1e30f, 1e30f, 1e30f}, mx{-1e30f, -1e30f, -1e30f}, ymn = mn, ymx = mx, ysum{0, 0, 0}, ysq{0, 0, 0},
            filtered{0, 0, 0};
        float wsum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int tx = Cx(cx + dx), ty = Cy(cy + dy);
                const V3 v = Color(tx, ty);
                mn = Min(mn, v);
                mx = Max(mx, v);
                const float ox = tx - cpx, oy = ty - cpy;
                const float wt = std::exp(-2.29f * (ox * ox + oy * oy));
                filtered = filtered + Tonemap(v) * wt;
                wsum += wt;
                const V3 y = ToY(Tonemap(v));
                ysum = ysum + y;
                ysq = ysq + V3{y.r * y.r, y.g * y.g, y.b * y.b};
                ymn = Min(ymn, y);
                ymx = Max(ymx, y);
            }
        }
        V3 current;
        if (variant & 8) {
            current = Untonemap(filtered * (1.0f / wsum));
        } else {
            const int bx = int(std::floor(cpx)), by = int(std::floor(cpy));
            const float fx = cpx - bx, fy = cpy - by;
            current = Mix(Mix(Color(bx, by), Color(bx + 1, by), fx), Mix(Color(bx, by + 1), Color(bx + 1, by + 1), fx),
                          fy);
        }
        mn = Min(mn, current);
        mx = Max(mx, current);
        ymn = Min(ymn, ToY(Tonemap(current)));
        ymx = Max(ymx, ToY(Tonemap(current)));

        float d = Depth(cx, cy);
        int sx = cx, sy = cy;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int tx = Cx(cx + dx), ty = Cy(cy + dy);
                if (Depth(tx, ty) < d) {
                    d = Depth(tx, ty);
                    sx = tx;
                    sy = ty;
                }
            }
        }
        if (d < 1.0f) {
            const float limit = std::max(2e-7f, 0.1f * std::fabs(proj[2] - d));
            const auto slope = [&](int ax, int ay) {
                const float left = d - Depth(sx - ax, sy - ay), right = Depth(sx + ax, sy + ay) - d;
                const float g = std::fabs(left) < std::fabs(right) ? left : right;
                return std::fabs(g) > limit ? 0.0f : g;
            };
            d = std::clamp(d + (cpx - sx) * slope(1, 0) + (cpy - sy) * slope(0, 1), 0.0f, 0.99999988f);
        }
        V3 result = current;
        float weight_out = 0;
        const float mvx = (*motion)[2 * (sy * w + sx)], mvy = (*motion)[2 * (sy * w + sx) + 1];
        const float ppx = px + mvx, ppy = py + mvy;
        if (ppx >= 0 && ppy >= 0 && ppx <= w - 1 && ppy <= h - 1) {
            float expected = 1.0f;
            if (d < 1.0f) {
                const float ux = (cpx + 0.5f - jitter[0]) / w, uy = (cpy + 0.5f - jitter[1]) / h;
                const float nx = 2 * ux - 1, ny = 1 - 2 * uy;
                const float z = proj[3] / std::min(d - proj[2], -1e-8f);
                const float vx = nx * z / proj[0], vy = ny * z / proj[1];
                const float zp = previous_z[0] * vx + previous_z[1] * vy + previous_z[2] * z + previous_z[3];
                expected = zp <= 0 ? -1.0f : prev_proj[2] + prev_proj[3] / zp;
            }
            const float tolerance = std::max(2e-7f, 0.02f * std::fabs(prev_proj[2] - expected));
            const float mlen = std::sqrt(mvx * mvx + mvy * mvy);
            const int bx = int(std::floor(ppx)), by = int(std::floor(ppy));
            const float fx = ppx - bx, fy = ppy - by;
            V3 hist{0, 0, 0};
            float coverage = 0;
            for (int i = 0; i < 4; ++i) {
                const int ox = i & 1, oy = i >> 1;
                const float* t = &(*history)[4 * (Cy(by + oy) * w + Cx(bx + ox))];
                const float wt = (ox ? fx : 1 - fx) * (oy ? fy : 1 - fy);
                bool same = d >= 1.0f ? t[3] >= 1.0f : (t[3] < 1.0f && std::fabs(t[3] - expected) <= tolerance);
                if (!same && !(variant & 16) && mlen < 1.0f && t[3] < expected && expected < 1.0f) {
                    same = true;
                }
                if (same) {
                    hist = hist + V3{t[0], t[1], t[2]} * wt;
                    coverage += wt;
                }
            }
            if (expected >= 0 && coverage > 0.01f) {
                const V3 sample = hist * (1.0f / coverage);
                const float moving = std::clamp(mlen / 8.0f, 0.0f, 1.0f);
                V3 clipped;
                if (variant & 2) {
                    V3 lo = ymn, hi = ymx;
                    if (variant & 4) {
                        const V3 mean = ysum * (1.0f / 9);
                        const V3 var = ysq * (1.0f / 9) - V3{mean.r * mean.r, mean.g * mean.g, mean.b * mean.b};
                        const V3 sigma{std::sqrt(std::max(var.r, 0.0f)), std::sqrt(std::max(var.g, 0.0f)),
                                       std::sqrt(std::max(var.b, 0.0f))};
                        const float gamma = 1.25f + (0.9f - 1.25f) * moving;
                        lo = Max(lo, mean - sigma * gamma);
                        hi = Min(hi, mean + sigma * gamma);
                    }
                    const V3 c = (lo + hi) * 0.5f;
                    const V3 e = Max((hi - lo) * 0.5f, {1e-5f, 1e-5f, 1e-5f});
                    V3 point = ToY(Tonemap(sample));
                    const V3 dd = point - c;
                    const float m = std::max({std::fabs(dd.r / e.r), std::fabs(dd.g / e.g), std::fabs(dd.b / e.b)});
                    if (m > 1) {
                        point = c + dd * (1.0f / m);
                    }
                    clipped = Untonemap(FromY(point));
                } else {
                    clipped = Min(Max(sample, mn), mx);
                }
                const float weight = (0.98f + (0.85f - 0.98f) * moving) * coverage;
                weight_out = weight;
                result = (variant & 1) ? Untonemap(Mix(Tonemap(current), Tonemap(clipped), weight))
                                       : Mix(current, clipped, weight);
            }
        }
        return {result.r, result.g, result.b, weight_out, result.r, result.g, result.b, d};
    }
};

TEST_F(TaaFixture, RandomNeighbourhoodsMatchTheCpuEvaluationForEachVariant) {
    // Two frames of one camera with a small move, so the previous depth differs from this one's.
    constexpr float A = 1.0f / (1.0f - 1e-4f);
    constexpr float B = -0.1f * A;
    Prepare();
    Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
    for (const float z : {0.02f, 0.0f}) {
        std::array<float, 216> block{};
        block[0] = 3000.0f;
        block[1] = 1.0f / 3000.0f;
        block[4] = 1280;
        block[5] = 720;
        const std::array<float, 12> view{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -z};
        const std::array<float, 12> inv{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z};
        std::memcpy(&block[8], view.data(), sizeof(view));
        std::memcpy(&block[180], inv.data(), sizeof(inv));
        block[52] = 1.2f;
        block[57] = 1.6f;
        block[62] = A;
        block[63] = B;
        camera.OnConstants(block.data());
        camera.OnDisplayPass({});
    }
    const std::array<std::array<float, 4>, 3> params = camera.TaaDepthParameters();
    ASSERT_NE(params[0][0], 0.0f);
    Run(Uniform(0.5f, 0.5f, 0.5f), 1.0f); // the reset run that lays the images out

    TestImage history{device->instance, vk::Format::eR32G32B32A32Sfloat,
                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst, W, H};
    std::mt19937 random{1234};
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>{lo, hi}(random); };
    for (const u32 variant : {0u, 1u, 2u, 6u, 8u, 16u, 31u}) {
        SCOPED_TRACE(testing::Message() << "variant " << variant);
        std::vector<float> colors, depths, motions, previous;
        std::vector<u16> motion_halves;
        for (u32 i = 0; i < W * H; ++i) {
            colors.insert(colors.end(), {uniform(0, 2), uniform(0, 2), uniform(0, 2), 1});
            const bool sky = uniform(0, 1) < 0.2f;
            const float d = sky ? 1.0f : uniform(0.95f, 0.999f);
            depths.push_back(d);
            for (u32 c = 0; c < 2; ++c) {
                // Multiples of 1/64 up to 1.5 pixels: exact in half floats.
                const float m = std::round(uniform(-1.5f, 1.5f) * 64.0f) / 64.0f;
                motions.push_back(m);
                motion_halves.push_back(FloatToHalf(m));
            }
            // History on the same surface (its depth), nearer, farther or sky.
            const float pick = uniform(0, 1);
            const float stored = sky ? (pick < 0.7f ? 1.0f : 0.97f)
                                     : (pick < 0.5f ? d : (pick < 0.7f ? d - 0.01f : (pick < 0.9f ? 1.0f : d + 0.0005f)));
            previous.insert(previous.end(), {uniform(0, 2), uniform(0, 2), uniform(0, 2), stored});
        }
        const std::array<float, 2> frame_jitter{uniform(-0.5f, 0.5f), uniform(-0.5f, 0.5f)};
        runtime_disabled_optimizations &= ~(u64{31} << AmdGpu::OptTaaTonemappedBlend);
        runtime_disabled_optimizations |= u64{variant} << AmdGpu::OptTaaTonemappedBlend;
        std::vector<float> next;
        Recording([&] {
            Upload(motion->image.image, W, H, motion_halves.data(), motion_halves.size() * 2);
            Upload(history.image.image, W, H, previous.data(), previous.size() * 4);
        });
        jitter = frame_jitter;
        const std::vector<float> out = Run(colors, 0.0f, *history.view, depths);
        next = WrittenHistory();
        const std::vector<float> motion_values = motions;
        const TaaReference reference{W, H, frame_jitter, params[0], params[1], params[2], variant, &colors, &depths,
                                     &motion_values, &previous};
        u32 blended = 0;
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const std::array<float, 8> e = reference.Pixel(int(x), int(y));
                const u32 i = y * W + x;
                blended += e[3] > 0 ? 1 : 0;
                for (u32 c = 0; c < 3; ++c) {
                    EXPECT_NEAR(out[4 * i + c], e[c], 2e-3f + 1e-3f * std::fabs(e[c])) << x << "," << y;
                    EXPECT_NEAR(next[4 * i + c], e[4 + c], 1e-4f + 1e-4f * std::fabs(e[4 + c])) << x << "," << y;
                }
                EXPECT_NEAR(next[4 * i + 3], e[7], 1e-6f) << x << "," << y;
            }
        }
        // Both kinds of pixel occur: with history and without.
        EXPECT_GT(blended, 4u);
        EXPECT_LT(blended, W * H);
    }
}

/// Contrast at the edge of an 8-pixel picture: the step between columns 3 and 4 of row 4.
float EdgeContrast(const std::vector<float>& rgba) {
    const u32 row = 4 * 8;
    return rgba[4 * (row + 4)] - rgba[4 * (row + 3)];
}

TEST_F(TaaFixture, SharpeningCopiesFlatAreasAndGrowsEdgeContrastWithStrength) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    std::vector<float> edge;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const float v = x < 4 ? 0.25f : 0.5f;
            edge.insert(edge.end(), {v, v, v, 1.0f});
        }
    }
    const auto sharpened = [&](float sharpness) {
        s.sharpen = false;
        reset = true;
        Run(edge, 1.0f); // output = the picture
        s.sharpen = true;
        s.sharpness = sharpness;
        std::vector<float> out;
        Recording([&] {
            SharpenOutput(device->scheduler.CommandBuffer(), W, H);
            out = ReadHalf4(passes->OutputImage(), W, H);
        });
        return out;
    };
    const std::vector<float> plain = sharpened(1.0f); // strength 0: nothing runs
    EXPECT_FLOAT_EQ(EdgeContrast(plain), 0.25f);
    const std::vector<float> half = sharpened(1.5f);
    const std::vector<float> full = sharpened(2.0f);
    EXPECT_GT(EdgeContrast(half), 0.25f + 1e-3);
    EXPECT_GT(EdgeContrast(full), EdgeContrast(half) + 1e-3);
    // Away from the edge every pixel is flat and copied.
    for (u32 y = 0; y < H; ++y) {
        for (u32 x : {0u, 1u, 6u, 7u}) {
            EXPECT_FLOAT_EQ(full[4 * (y * W + x)], x < 4 ? 0.25f : 0.5f) << x << "," << y;
        }
    }
    EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
}

TEST_F(TaaFixture, TaaSharpensWithTheWholeSharpnessAndKeepsTheHistoryUnsharpened) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    std::vector<float> edge;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const float v = x < 4 ? 0.25f : 0.5f;
            edge.insert(edge.end(), {v, v, v, 1.0f});
        }
    }
    const std::vector<float> out = Run(edge, 1.0f);
    const std::vector<float> history = WrittenHistory();
    EXPECT_GT(EdgeContrast(out), 0.25f + 1e-3);
    EXPECT_FLOAT_EQ(EdgeContrast(history), 0.25f);
}

/// The sharpening of an RGBA picture on the CPU: the published contrast-adaptive filter over the
/// four direct neighbours with its noise reduction, on colours divided by the local peak, mixed
/// with the centre by `strength` (beyond 1: extrapolated).
std::vector<float> SharpenReference(const std::vector<float>& rgba, u32 w, u32 h, float strength) {
    using V = std::array<float, 3>;
    const auto load = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(w) - 1);
        y = std::clamp(y, 0, static_cast<int>(h) - 1);
        const float* t = &rgba[4 * (static_cast<u32>(y) * w + static_cast<u32>(x))];
        return V{std::max(t[0], 0.0f), std::max(t[1], 0.0f), std::max(t[2], 0.0f)};
    };
    const auto luma2 = [](const V& c) { return c[2] * 0.5f + (c[0] * 0.5f + c[1]); };
    const float amount = std::clamp(strength, 0.0f, 2.0f);
    std::vector<float> out;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const int ix = static_cast<int>(x), iy = static_cast<int>(y);
            const V e = load(ix, iy);
            const std::array<V, 4> ring{load(ix, iy - 1), load(ix - 1, iy), load(ix + 1, iy), load(ix, iy + 1)};
            V peak = e, low = e;
            for (const V& n : ring) {
                for (u32 c = 0; c < 3; ++c) {
                    peak[c] = std::max(peak[c], n[c]);
                    low[c] = std::min(low[c], n[c]);
                }
            }
            const float scale = std::max({1.0f, peak[0], peak[1], peak[2]});
            bool flat = true;
            for (u32 c = 0; c < 3; ++c) {
                flat = flat && peak[c] - low[c] <= 1e-6f * scale;
            }
            if (amount == 0.0f || flat) {
                out.insert(out.end(), {e[0], e[1], e[2], 1.0f});
                continue;
            }
            std::array<V, 4> n = ring;
            V cc = e;
            for (u32 c = 0; c < 3; ++c) {
                cc[c] /= scale;
                for (V& v : n) {
                    v[c] /= scale;
                }
            }
            const float sharpness = std::exp2(-2.0f * (1.0f - std::min(amount, 1.0f)));
            float lobe_max = -INFINITY;
            for (u32 c = 0; c < 3; ++c) {
                const float mn4 = std::min({n[0][c], n[1][c], n[2][c], n[3][c]});
                const float mx4 = std::max({n[0][c], n[1][c], n[2][c], n[3][c]});
                const float hit_min = std::min(mn4, cc[c]) / std::max(4.0f * mx4, 1e-8f);
                const float hit_max = (1.0f - std::max(mx4, cc[c])) / std::min(4.0f * mn4 - 4.0f, -1e-8f);
                lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
            }
            float lobe = std::max(-(0.25f - 1.0f / 16.0f), std::min(lobe_max, 0.0f)) * sharpness;
            const float bl = luma2(n[0]), dl = luma2(n[1]), fl = luma2(n[2]), hl = luma2(n[3]), el = luma2(cc);
            const float range = std::max({bl, dl, fl, hl, el}) - std::min({bl, dl, fl, hl, el});
            float noise = 0.25f * (bl + dl + fl + hl) - el;
            noise = range > 0.0f ? std::clamp(std::fabs(noise) / range, 0.0f, 1.0f) : 0.0f;
            lobe *= -0.5f * noise + 1.0f;
            for (u32 c = 0; c < 3; ++c) {
                const float sharpened = (lobe * (n[0][c] + n[1][c] + n[2][c] + n[3][c]) + cc[c]) / (4.0f * lobe + 1.0f);
                const float mixed = e[c] + (sharpened * scale - e[c]) * amount;
                out.push_back(std::clamp(mixed, 0.0f, scale));
            }
            out.push_back(1.0f);
        }
    }
    return out;
}

/// Stripes two pixels wide with a little noise, a flat 3x3 block (copied as it is), a 2x2 block
/// of HDR colours (filtered after division by their peak) and a negative value.
std::vector<float> SharpenInput(u32 w, u32 h, u32 seed) {
    std::mt19937 random{seed};
    std::uniform_real_distribution<float> noise{-0.03f, 0.03f};
    std::vector<float> rgba;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const bool flat = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            const float hdr = x >= 5 && x <= 6 && y <= 1 ? 3.0f : 1.0f;
            const float v = ((x + y / 4) / 2) % 2 ? 0.7f : 0.3f;
            rgba.insert(rgba.end(), {flat ? 0.5f : (v + noise(random)) * hdr,
                                     flat ? 0.25f : (v * 0.75f + noise(random)) * hdr,
                                     flat ? 0.75f : (v * 0.5f + noise(random)) * hdr, 1.0f});
        }
    }
    rgba[4 * (6 * w + 6)] = -0.5f; // raised to 0 where it is read
    return rgba;
}

// TAA's sharpening (strengths up to 2) on a reset run, whose result is the picture itself, against
// the CPU filter: the flat block is copied, and strengths above 1 extrapolate.
TEST_F(TaaFixture, TaaSharpeningMatchesTheCpuFilterForEachStrength) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    const std::vector<float> picture = SharpenInput(W, H, 7);
    for (const float strength : {0.25f, 0.5f, 1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE(strength);
        s.sharpness = strength;
        reset = true;
        const std::vector<float> out = Run(picture, 0.5f);
        const std::vector<float> want = SharpenReference(picture, W, H, strength);
        u32 changed = 0;
        for (u32 i = 0; i < want.size(); ++i) {
            changed += std::fabs(want[i] - picture[i]) > 0.01f ? 1 : 0;
        }
        if (strength >= 1.0f) {
            EXPECT_GT(changed, W * H / 2) << "the filter changes the picture";
        }
        for (u32 i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(out[i], want[i], 2e-3f * std::max(1.0f, std::fabs(want[i]))) << i / 4 << " channel " << i % 4;
        }
        EXPECT_EQ(out[4 * (2 * W + 2)], 0.5f) << "the flat block is copied";
    }
}

// ExtraSharpen of an 8-bit target (the UI image) with sharpness 1.5 sharpens by 0.5 against the
// CPU filter, in place.
TEST_F(TaaFixture, ExtraSharpeningOfAnLdrTargetMatchesTheCpuFilter) {
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    TestImage target{device->instance, vk::Format::eR8G8B8A8Unorm,
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                         vk::ImageUsageFlagBits::eTransferSrc,
                     W, H};
    const std::vector<float> stripes = SharpenInput(W, H, 11);
    std::vector<u8> bytes(W * H * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<u8>(std::lround(std::clamp(stripes[i], 0.0f, 1.0f) * 255.0f));
    }
    std::vector<u8> out;
    Recording([&] {
        Upload(target.image.image, W, H, bytes.data(), bytes.size());
        passes->ExtraSharpen(device->scheduler.CommandBuffer(), target.image.image, *target.view, true, W, H);
        out = Read(target.image.image, W, H, 4);
    });
    std::vector<float> picture(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        picture[i] = bytes[i] / 255.0f;
    }
    const std::vector<float> want = SharpenReference(picture, W, H, 0.5f);
    u32 changed = 0;
    for (u32 i = 0; i < want.size(); ++i) {
        changed += std::fabs(want[i] - picture[i]) * 255.0f > 1.5f ? 1 : 0;
    }
    EXPECT_GT(changed, W * H / 4) << "the filter changes the picture";
    for (u32 i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(out[i], want[i] * 255.0f, 1.01f) << i / 4 << " channel " << i % 4;
    }
}

// A new size of the extra sharpening makes a new source image: the old one, which work recorded
// earlier into the same command buffer still copies into, goes only once that work has run (the
// validation layers, checked when the case ends, report an image destroyed while in use).
TEST_F(TaaFixture, ExtraSharpeningAtANewSizeKeepsTheOldSourceUntilItsWorkHasRun) {
    W = H = 16;
    Prepare();
    KqSettings::Values& s = KqSettings::Get();
    s.sharpen = true;
    s.sharpness = 1.5f;
    Recording([&] {
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        Barrier(cmdbuf, passes->OutputImage(), vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        SharpenOutput(cmdbuf, W, H);
        EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
        SharpenOutput(cmdbuf, W / 2, H / 2);
        EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W / 2);
        SharpenOutput(cmdbuf, W, H);
        device->scheduler.Finish();
    });
    EXPECT_EQ(passes->ProbeForTests().extra_sharpen_width, W);
}

/// The reactive pass on passes of their own: the mask between an opaque picture (`before`, taken
/// as the snapshot) and the final one (`after`), W x H of RGB each, read as values 0 to 1.
class ReactiveFixture : public UpscalerFixture {
protected:
    std::vector<float> Mask(u32 w, u32 h, const std::vector<std::array<float, 3>>& before,
                            const std::vector<std::array<float, 3>>& after, bool queued_then_changed = false) {
        Upscaler();
        Vulkan::UpscalerPasses passes{device->instance, device->scheduler, rasterizer->GetCameraMotion()};
        const auto usage = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst |
                           vk::ImageUsageFlagBits::eTransferSrc;
        TestImage opaque{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, w, h};
        TestImage scene{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, w, h};
        const auto halves = [](const std::vector<std::array<float, 3>>& picture) {
            std::vector<u16> out;
            for (const std::array<float, 3>& rgb : picture) {
                out.insert(out.end(), {FloatToHalf(rgb[0]), FloatToHalf(rgb[1]), FloatToHalf(rgb[2]), FloatToHalf(1)});
            }
            return out;
        };
        std::vector<float> mask;
        Recording([&] {
            testing::internal::CaptureStdout();
            ASSERT_EQ(passes.Ensure(w, h, w, h, true, Vulkan::UpscalerPasses::Backend::Fsr3, false),
                      Vulkan::UpscalerPasses::Ensured::Rebuilt);
            testing::internal::GetCapturedStdout();
            const std::vector<u16> opaque_halves = halves(before), scene_halves = halves(after);
            Upload(opaque.image.image, w, h, opaque_halves.data(), opaque_halves.size() * 2);
            Upload(scene.image.image, w, h, scene_halves.data(), scene_halves.size() * 2);
            if (queued_then_changed) {
                device->scheduler.Finish();
                ASSERT_TRUE(device->scheduler.IsRecordingDeferred());
            }
            passes.RecordSnapshot(opaque.image.image, vk::ImageLayout::eGeneral);
            passes.RecordReactive(*scene.view);
            if (queued_then_changed) {
                // Settings that would give an empty mask, before the queued pass is replayed.
                KqSettings::Get().reactive_scale = 0.0f;
                KqSettings::Get().reactive_threshold = 1.0f;
            }
            for (const u8 b : Read(passes.ReactiveImage(), w, h, 1)) {
                mask.push_back(b / 255.0f);
            }
        });
        return mask;
    }
};

// Scale 2, threshold 0.2, at most 0.9: a pixel that keeps its colour (black and negative values
// included) gets 0, one whose colour is replaced gets the cap, and in between the mask follows the
// largest channel change relative to the brightest of the two colours, so a ramp of ever larger
// changes gives a mask that is 0 below the threshold, then grows, then stays at the cap.
TEST_F(ReactiveFixture, TheMaskIsZeroWhereNothingChangedCappedWhereEverythingDidAndGrowsWithTheChange) {
    KqSettings::Values& s = KqSettings::Get();
    s.reactive = true;
    s.reactive_scale = 2.0f;
    s.reactive_threshold = 0.2f;
    s.reactive_max = 0.9f;
    struct Pixel {
        std::array<float, 3> before, after;
        float mask;
    };
    const std::array<Pixel, 8> pixels{{
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0.0f},         // unchanged
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.0f},         // unchanged black
        {{-1.0f, 0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}, 0.0f},        // a negative channel reads as 0
        {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.9f},         // replaced: the cap
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5625f, 0.5f}, 2.0f / 9},  // 1/9 of the brightest, twice
        {{0.25f, 0.5f, 1.0f}, {0.25f, 0.75f, 1.0f}, 0.5f},      // 1/4 of the brightest channel
        {{2.0f, 2.0f, 2.0f}, {2.0f, 1.5f, 2.0f}, 0.5f},         // the same share in HDR, darker
        {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.75f}, 2.0f / 3},    // 1/3 of the brightest
    }};
    // The ramp: one channel of a white pixel raised by more each column.
    const std::array<float, 8> raised{0.0f, 0.05f, 0.1f, 0.2f, 0.3f, 0.5f, 1.0f, 2.0f};
    std::vector<std::array<float, 3>> before, after;
    for (const Pixel& p : pixels) {
        before.push_back(p.before);
        after.push_back(p.after);
    }
    for (const float d : raised) {
        before.push_back({1.0f, 1.0f, 1.0f});
        after.push_back({1.0f, 1.0f + d, 1.0f});
    }
    const std::vector<float> mask = Mask(8, 2, before, after);
    ASSERT_EQ(mask.size(), 16u);
    for (u32 i = 0; i < pixels.size(); ++i) {
        EXPECT_NEAR(mask[i], pixels[i].mask, 1.0f / 255.0f) << i;
    }
    const float* ramp = &mask[8];
    EXPECT_EQ(ramp[0], 0.0f) << "no change";
    EXPECT_EQ(ramp[1], 0.0f) << "below the threshold";
    EXPECT_EQ(ramp[2], 0.0f) << "below the threshold";
    for (u32 i = 3; i < 6; ++i) {
        EXPECT_GT(ramp[i], ramp[i - 1] + 0.05f) << i;
    }
    EXPECT_NEAR(ramp[6], 0.9f, 1.0f / 255.0f) << "capped";
    EXPECT_EQ(ramp[7], ramp[6]) << "capped";
}

// With the recorder thread, the reactive pass is queued with the settings of the call: changes
// made before it replays do not reach it.
TEST_F(ReactiveFixture, AQueuedReactivePassKeepsTheSettingsOfItsCall) {
    KqSettings::Values& s = KqSettings::Get();
    s.reactive = true;
    s.reactive_scale = 1.0f;
    s.reactive_threshold = 0.0f;
    s.reactive_max = 1.0f;
    constexpr u32 W = 8, H = 8;
    const std::vector<std::array<float, 3>> before(W * H, {1.0f, 1.0f, 1.0f});
    const std::vector<std::array<float, 3>> after(W * H, {0.5f, 1.0f, 1.0f});
    const std::vector<float> mask = Mask(W, H, before, after, true);
    for (u32 i = 0; i < W * H; ++i) {
        EXPECT_NEAR(mask[i] * 255.0f, 128, 1) << i; // a change of 0.5 of 1.0, scaled by 1
    }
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
        buffer->Flush(0, halves.size() * 2);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eTransfer,
                           vk::AccessFlagBits2::eTransferWrite);
        rasterizer->GetRuntime().FlushBarriers();
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {W, H, 1}};
        device->scheduler.CommandBuffer().copyBufferToImage(buffer->Handle(), image.GetImage(),
                                                            vk::ImageLayout::eTransferDstOptimal, region);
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
    const auto mask = [&] {
        const std::vector<u8> bytes = Read(up.PartsForTests().passes.ReactiveImage(), W, H, 1);
        return std::vector<float>(bytes.begin(), bytes.end());
    };
    // The mask of picture 0 against picture 1 marks the band, and nothing else; against the next
    // frame's pictures (2, then 0) it marks every pixel.
    const auto band_only = [&](const std::vector<float>& got, const char* what) {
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
        up.OnBlendedSceneDraw();
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Upscaler: FSR 3 context 8x8 -> 8x8 (HDR scene color)", 0),
                  0u);
        EXPECT_TRUE(parts.frame.SnapshotValid());
        EXPECT_EQ(parts.passes.Width(), W);
        // A second blended draw of the frame takes no snapshot.
        fill(1);
        up.OnBlendedSceneDraw();
        EXPECT_EQ(opaque(), picture(0));
        up.OnSceneComposite();
        EXPECT_TRUE(parts.frame.MaskReady());
        const std::vector<float> first = mask();
        band_only(first, "first composite");
        // A later composite leaves the mask as it is.
        fill(2);
        up.OnSceneComposite();
        EXPECT_EQ(mask(), first) << "second composite";
        EXPECT_EQ(parts.passes.ResourceBuilds(), 1u);
    });
    // The next frame: a new snapshot of the scene colour as it is now.
    Recording([&] {
        up.OnFrameStart();
        EXPECT_FALSE(parts.frame.SnapshotValid() || parts.frame.MaskReady());
        EXPECT_FALSE(parts.frame.SceneColor());
        up.OnSceneColor(id);
        up.OnBlendedSceneDraw();
        EXPECT_EQ(opaque(), picture(2));
        fill(0);
        up.OnSceneComposite();
        const std::vector<float> next = mask();
        for (u32 i = 0; i < W * H; ++i) {
            EXPECT_GT(next[i], 0.3f * 255.0f) << "next frame " << i;
        }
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
    for (const auto& [reactive, upscaler] : {std::pair{false, KqSettings::UpscalerFsr3},
                                             std::pair{true, KqSettings::UpscalerTaa}}) {
        s.reactive = reactive;
        s.upscaler = upscaler;
        Recording([&] {
            up.OnSceneColor(id);
            up.OnBlendedSceneDraw();
            up.OnSceneComposite();
        });
        EXPECT_FALSE(up.PartsForTests().frame.SnapshotValid() || up.PartsForTests().frame.MaskReady());
        EXPECT_EQ(up.PartsForTests().passes.ResourceBuilds(), 0u);
    }
}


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

/// The merge of one pixel on the CPU: `c` the reconstructed colour, `alpha` the game's.
std::array<float, 4> MergeValue(u32 mode, std::array<float, 3> c, float alpha, float mask, std::array<float, 2> mv) {
    if (mode == 1) {
        for (u32 i = 0; i < 3; ++i) {
            const float target = i == 0 ? 4.0f : 0.0f;
            c[i] = c[i] * 0.25f * (1.0f - mask) + target * mask;
        }
    } else if (mode == 2) {
        const float luma = 0.3f * std::clamp(c[0], 0.0f, 1.0f) + 0.6f * std::clamp(c[1], 0.0f, 1.0f) +
                           0.1f * std::clamp(c[2], 0.0f, 1.0f);
        c = {luma * 0.3f + std::clamp(std::fabs(mv[0]) / 8.0f, 0.0f, 1.0f),
             luma * 0.3f + std::clamp(std::fabs(mv[1]) / 8.0f, 0.0f, 1.0f), luma * 0.3f};
    }
    return {c[0], c[1], c[2], alpha};
}

// The merge writes the reconstruction into the game's scene colour keeping its alpha; the debug
// views show the mask (only when one was used, or with bit 28) and the motion, each read at the
// pixel scaled to the render size.
TEST_F(UpscalerFixture, TheMergeWritesTheReconstructionOrItsDebugViewsIntoTheScene) {
    KqSettings::Values& s = KqSettings::Get();
    const int saved_view = s.debug_view.load();
    Upscaler();
    struct ModeCase {
        bool mask;
        int view;
        bool bit28;
        u32 mode;
    };
    for (const ModeCase& c : std::initializer_list<ModeCase>{{false, 0, false, 0},
                                                             {true, 0, false, 0},
                                                             {true, 1, false, 1},
                                                             {false, 1, false, 0},
                                                             {true, 0, true, 1},
                                                             {false, 0, true, 0},
                                                             {false, 2, false, 2},
                                                             {true, 2, false, 2}}) {
        s.debug_view = c.view;
        if (c.bit28) {
            runtime_disabled_optimizations |= u64{1} << AmdGpu::OptShowReactiveMask;
        }
        EXPECT_EQ(TemporalUpscaler::MergeMode(c.mask), c.mode) << c.mask << " " << c.view << " " << c.bit28;
        runtime_disabled_optimizations &= ~(u64{1} << AmdGpu::OptShowReactiveMask);
    }

    constexpr u32 W = 4, H = 4, OW = 12, OH = 8;
    const auto usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                       vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eTransferSrc;
    TestImage output{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, OW, OH};
    TestImage reactive{device->instance, vk::Format::eR8Unorm, usage, W, H};
    TestImage motion{device->instance, vk::Format::eR16G16Sfloat, usage, W, H};
    TestImage scene{device->instance, vk::Format::eR16G16B16A16Sfloat, usage, OW, OH};
    std::mt19937 random{110};
    std::uniform_real_distribution<float> colour{0.0f, 1.5f};
    std::uniform_real_distribution<float> moved{-12.0f, 12.0f};
    std::vector<std::array<float, 3>> upscaled(OW * OH);
    std::vector<float> alphas(OW * OH);
    std::vector<u16> upscaled_halves, scene_halves;
    for (u32 i = 0; i < OW * OH; ++i) {
        for (float& v : upscaled[i]) {
            v = HalfToFloat(FloatToHalf(colour(random)));
        }
        alphas[i] = 0.25f + 0.0625f * static_cast<float>(i % 8);
        upscaled_halves.insert(upscaled_halves.end(), {FloatToHalf(upscaled[i][0]), FloatToHalf(upscaled[i][1]),
                                                       FloatToHalf(upscaled[i][2]), FloatToHalf(0.5f)});
        scene_halves.insert(scene_halves.end(), {FloatToHalf(0.1f), FloatToHalf(0.2f), FloatToHalf(0.3f),
                                                 FloatToHalf(alphas[i])});
    }
    std::vector<u8> mask_bytes(W * H);
    std::vector<std::array<float, 2>> motions(W * H);
    std::vector<u16> motion_halves;
    for (u32 i = 0; i < W * H; ++i) {
        mask_bytes[i] = static_cast<u8>(i * 17);
        for (float& v : motions[i]) {
            v = HalfToFloat(FloatToHalf(moved(random)));
            motion_halves.push_back(FloatToHalf(v));
        }
    }
    // The merge pass of passes of their own, over the test's reconstruction, mask and motion.
    Vulkan::UpscalerPasses passes{device->instance, device->scheduler, rasterizer->GetCameraMotion()};
    for (u32 mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        s.debug_view = mode;
        std::vector<float> merged;
        Recording([&] {
            if (mode == 0) {
                testing::internal::CaptureStdout();
                ASSERT_EQ(passes.Ensure(W, H, OW, OH, true, Vulkan::UpscalerPasses::Backend::Fsr3, false),
                          Vulkan::UpscalerPasses::Ensured::Rebuilt);
                testing::internal::GetCapturedStdout();
                Upload(output.image.image, OW, OH, upscaled_halves.data(), upscaled_halves.size() * 2);
                Upload(reactive.image.image, W, H, mask_bytes.data(), mask_bytes.size());
                Upload(motion.image.image, W, H, motion_halves.data(), motion_halves.size() * 2);
            }
            Upload(scene.image.image, OW, OH, scene_halves.data(), scene_halves.size() * 2);
            passes.RecordMerge(device->scheduler.CommandBuffer(), {*output.view, *reactive.view, *motion.view},
                               *scene.view, OW, OH, TemporalUpscaler::MergeMode(true));
            merged = ReadHalf4(scene.image.image, OW, OH);
        });
        for (u32 y = 0; y < OH; ++y) {
            for (u32 x = 0; x < OW; ++x) {
                const u32 i = y * OW + x;
                const u32 at = std::min(y * H / OH, H - 1) * W + std::min(x * W / OW, W - 1);
                const std::array<float, 4> want =
                    MergeValue(mode, upscaled[i], alphas[i], mask_bytes[at] / 255.0f, motions[at]);
                for (u32 c = 0; c < 4; ++c) {
                    EXPECT_NEAR(merged[4 * i + c], want[c], 2e-3f * std::max(1.0f, std::fabs(want[c])))
                        << x << "," << y << " channel " << c;
                }
            }
        }
    }
    s.debug_view = saved_view;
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
        EXPECT_NE(printed.find("Upscaler: falling back to FSR 3.1\n"), std::string::npos) << printed;
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
        s.upscaler = KqSettings::UpscalerFsr4;
        EXPECT_FALSE(up.UseFsr4()) << "failed for good";
        s.upscaler = KqSettings::UpscalerFsr3;
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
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
        EXPECT_NE(printed.find("Upscaler: DLSS failed; falling back to FSR 3.1\n"), std::string::npos) << printed;
        EXPECT_EQ(s.upscaler.load(), KqSettings::UpscalerFsr3);
        s.upscaler = KqSettings::UpscalerDlss;
        EXPECT_FALSE(up.UseDlss()) << "failed for the run";
        s.upscaler = KqSettings::UpscalerFsr3;
        EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
        EXPECT_FALSE(up.PartsForTests().frame.Reconstructed());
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

} // namespace TemporalUpscalerTest
