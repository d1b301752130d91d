// The FSR 4 facade over the renderer's instance and scheduler on lavapipe (validation on): the v07
// model with the synthetic v07 assets, the 4.1.1 replay with the synthetic capture folder, and the
// FSR 4.1.2 path (its wish and device step in processes of their own, its prepare pass).
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffx_fsr4_v07_assets.h"
#include "fsr411_capture_fixture.h"
#include "fsr4_v07_assets_fixture.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr412.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
namespace vk_fsr4_upscaler_test {

namespace fs = std::filesystem;

/// An image on the instance's device, in GENERAL after `MakeImage`.
struct TestImage {
    VideoCore::UniqueImage image;
    // Refers to `image`, so it has to be reset first whenever the image is destroyed or replaced.
    vk::UniqueImageView view;
    u32 width = 0;
    u32 height = 0;

    // Hands out raw handles without ownership: the image must stay alive until the GPU has
    // finished the frames recorded with them.
    Fsr4Upscaler::Image Handle() const {
        return {image.image, *view, width, height};
    }
};

// Gives each test a fresh instance and scheduler over asset folders written once for the suite.
// `TearDown` fails a test whose Vulkan calls raised validation errors, so tests need not check for
// them unless they want the count at a certain point.
class Fsr4Facade : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // `mkdtemp` writes the chosen name over the X characters, so this must be a writable
        // array.
        char pattern[] = "/tmp/kq_fsr4_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_TRUE(Fsr411Test::WriteCaptureFolder(root + "/capture"));
        // One folder entry per preset and output size that the v07 tests build. Preset 7 needs
        // none: it uses the same model as 4. The 1930x1090 entry is for the test of sizes that are
        // not multiples of eight.
        for (const auto& [preset, w, h] : {std::tuple{0u, 64u, 48u}, std::tuple{1u, 64u, 48u}, std::tuple{4u, 64u, 48u},
                                          std::tuple{1u, 80u, 64u}, std::tuple{1u, 1930u, 1090u}}) {
            ASSERT_TRUE(Fsr4V07Test::WriteSyntheticAssetFolder(root + "/v07", preset, w, h));
        }
    }
    static void TearDownTestSuite() {
        // With an error code the removal reports failure through `ec` instead of throwing out of
        // the suite's teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void SetUp() override {
        // The environment and the setting are in place before the instance is made. A test that
        // needs other values sets them before it constructs its `Fsr4Upscaler`.
        setenv("KQ_FSR4_DIR", (root + "/v07").c_str(), 1);
        setenv("KQ_FSR411_DIR", (root + "/capture").c_str(), 1);
        // Keeps the line about optimised passes out of the output that tests compare exactly.
        setenv("KQ_FSR4_OPT", "0", 1);
        KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr4);
        instance = std::make_unique<Instance>(s32{-1}, true);
        scheduler = std::make_unique<Scheduler>(*instance);
        ASSERT_TRUE(instance->IsFsr4Int8Supported());
    }
    void TearDown() override {
        // The images below may still be used by recorded or running work, so it has to finish
        // first.
        scheduler->Finish();
        // Explicitly here and not left to the members' destructors, which would run after
        // `instance.reset()` has taken away the device and allocator.
        for (TestImage* image : {&color, &depth, &motion, &output, &output2}) {
            image->view.reset();
            image->image.Destroy();
        }
        scheduler.reset();
        // Read after the scheduler is gone, so that errors raised by its teardown count, and
        // before the instance that keeps the count goes too.
        EXPECT_EQ(instance->ValidationErrorCount(), 0u);
        instance.reset();
        unsetenv("KQ_FSR4_DIR");
        unsetenv("KQ_FSR411_DIR");
        unsetenv("KQ_FSR4_OPT");
        // The settings and the depth flag belong to the process, not to the fixture, so they would
        // leak into the next test.
        KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr3);
        Fsr4Upscaler::reversed_infinite_depth = false;
    }

    /// Replaces `out`; the GPU finishes first unless `finish` is false (then `out` must be empty).
    void MakeImage(TestImage& out, vk::Format format, u32 width, u32 height, bool finish = true) {
        if (finish && out.view) {
            scheduler->Finish();
        }
        out.view.reset();
        out.image = VideoCore::UniqueImage{instance->GetDevice(), instance->GetAllocator()};
        // All test images get the same usages, so one helper serves inputs, outputs, clears and
        // read-backs.
        out.image.Create({
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                     vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
        });
        out.view = instance->GetDevice()
                       .createImageViewUnique({.image = out.image.image,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = format,
                                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}})
                       .value;
        out.width = width;
        out.height = height;
        // The undefined old layout says there are no contents to keep. The texels stay undefined,
        // which suits tests that check results, messages and ticks but no pixels.
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eNone,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = out.image.image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        // Recorded into the open command buffer, so the layout change reaches the GPU with the
        // scheduler's next submission, ahead of frames recorded later.
        scheduler->CommandBuffer().pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    void MakeImages(u32 rw, u32 rh, u32 ow, u32 oh) {
        MakeImage(color, vk::Format::eR16G16B16A16Sfloat, rw, rh);
        MakeImage(depth, vk::Format::eR32Sfloat, rw, rh);
        MakeImage(motion, vk::Format::eR16G16Sfloat, rw, rh);
        MakeImage(output, vk::Format::eR16G16B16A16Sfloat, ow, oh);
        // Submits the barriers and waits, so a tick read afterwards belongs to a command buffer
        // with nothing but the test's own frames.
        scheduler->Finish();
    }

    // Call it anew after anything that may submit: the frame carries the scheduler's current
    // command buffer, and an older frame would still name the submitted one.
    Fsr4Upscaler::Frame MakeFrame(int preset = 1) {
        Fsr4Upscaler::Frame frame{};
        frame.cmdbuf = scheduler->CommandBuffer();
        frame.color = color.Handle();
        frame.depth = depth.Handle();
        frame.motion = motion.Handle();
        frame.output = output.Handle();
        // Defaults to the whole colour image; tests of the size limits override it.
        frame.render_width = color.width;
        frame.render_height = color.height;
        frame.preset = preset;
        frame.frame_ms = 16.6f;
        frame.near_plane = 0.1f;
        frame.far_plane = 1000.0f;
        frame.vertical_fov = 1.0f;
        return frame;
    }

    /// Records one frame, returning its result and what it printed.
    bool RecordPrinting(Fsr4Upscaler& fsr4, const Fsr4Upscaler::Frame& frame, std::string& out) {
        // Nothing between the two capture calls may return early, or the capture would stay open
        // for the next caller. `out` is replaced, so callers that record several frames add the
        // pieces up themselves.
        testing::internal::CaptureStdout();
        const bool result = fsr4.Record(frame);
        out = testing::internal::GetCapturedStdout();
        return result;
    }

    // Shared with the derived fixture too, whose suite setup points it at a new folder.
    static inline std::string root;
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    // `output2` lets a test switch to another output while queued frames still use `output`.
    TestImage color, depth, motion, output, output2;
};

// ---- The v07 model ----

TEST_F(Fsr4Facade, ThePresetChoosesTheModelAndOnlyAnOutputOrPresetChangeRebuilds) {
    MakeImages(32, 24, 64, 48);
    Fsr4Upscaler fsr4{*instance, *scheduler};
    // Presets 7 and 4 are neighbours on purpose of the check: both select the ultra performance
    // model, so going from one to the other prints nothing, even though the render size changes as
    // well.
    const struct {
        int preset;
        u32 rw, rh;
        const char* printed; // empty: the context is kept
    } frames[] = {
        {1, 32, 24, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x48\n"},
        {1, 32, 24, ""},
        {1, 16, 12, ""}, // the render size alone keeps the context
        {7, 16, 12, "Upscaler: FSR 4 v07 INT8 ultraperf model, 1080 tier, output 64x48\n"},
        {4, 32, 24, ""},
        {-1, 32, 24, "Upscaler: FSR 4 v07 INT8 native model, 1080 tier, output 64x48\n"},
    };
    for (const auto& f : frames) {
        Fsr4Upscaler::Frame frame = MakeFrame(f.preset);
        frame.render_width = f.rw;
        frame.render_height = f.rh;
        // Just the reported sizes shrink; the images behind the handles stay 32x24.
        frame.color.width = frame.depth.width = frame.motion.width = f.rw;
        frame.color.height = frame.depth.height = frame.motion.height = f.rh;
        // Each round ends with a flush, so the open buffer has this tick and the newest submitted
        // work has the one before it.
        const u64 tick = scheduler->CurrentTick();
        std::string out;
        EXPECT_TRUE(RecordPrinting(fsr4, frame, out)) << fsr4.Problem();
        EXPECT_EQ(out, f.printed) << "preset " << f.preset;
        EXPECT_EQ(fsr4.Problem(), nullptr);
        // A printed line marks a rebuild. At tick 1 no earlier submission exists to wait for.
        if (*f.printed != '\0' && tick > 1) {
            // A rebuild first waited for the submitted work.
            EXPECT_GE(scheduler->GetWorkSemaphore()->KnownGpuTick(), tick - 1);
        }
        scheduler->Flush();
    }
    // A new output size rebuilds too.
    MakeImage(output, vk::Format::eR16G16B16A16Sfloat, 80, 64);
    std::string out;
    EXPECT_TRUE(RecordPrinting(fsr4, MakeFrame(1), out));
    EXPECT_EQ(out, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 80x64\n");
}

TEST_F(Fsr4Facade, AnOutputNotAMultipleOfEightIsMadeForTheRoundedSizes) {
    // 1930 / 8 = 241.25 rounds up to 242 * 8 = 1936, and 1090 / 8 = 136.25 to 137 * 8 = 1096. The
    // inputs take the full rounded size, so the render size is larger than the output itself.
    MakeImages(1936, 1096, 1930, 1090);
    Fsr4Upscaler fsr4{*instance, *scheduler};
    std::string out;
    // The context takes render sizes up to the output rounded up to 8: 1936x1096.
    EXPECT_TRUE(RecordPrinting(fsr4, MakeFrame(1), out)) << fsr4.Problem();
    EXPECT_EQ(out, "Upscaler: FSR 4 v07 INT8 quality model, 2160 tier, output 1930x1090\n");
    Fsr4Upscaler::Frame larger = MakeFrame(1);
    // One step of eight past 1936, the largest width the context was made for.
    larger.render_width = 1944;
    EXPECT_FALSE(RecordPrinting(fsr4, larger, out));
    // A size that does not fit is the fault of this one frame, so the facade must stay usable.
    EXPECT_FALSE(fsr4.Fatal());
    // `rfind` from position 0 tests for a prefix; the error code after the parenthesis is left
    // open.
    EXPECT_EQ(std::string{fsr4.Problem()}.rfind("dispatch failed (", 0), 0u) << fsr4.Problem();
}

TEST_F(Fsr4Facade, PermanentFailuresArePrintedOnceAndMakeFsr4Fatal) {
    const std::string cwd_assets = fs::current_path().string() + "/fsr4_shaders/";
    FfxFsr4V07AssetSet set{};
    // Asks the asset table for the name of the file expected to be reported missing, so the test
    // does not spell it out.
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 64, 48, &set));
    const std::string pre = set.pre;
    // The first two cases go one past 7680 and 4320 in one dimension each, so that each limit has
    // to be checked by itself.
    const struct {
        const char* dir; // null: the synthetic folder
        u32 ow, oh;
        std::string reason;
    } cases[] = {
        {nullptr, 7681, 48, "output size is not supported by the v07 model"},
        {nullptr, 64, 4321, "output size is not supported by the v07 model"},
        {"/nonexistent/assets", 64, 48,
         "missing /nonexistent/assets/" + pre + " (the FSR edition's fsr4_shaders folder)"},
        {"", 64, 48, "missing " + cwd_assets + pre + " (the FSR edition's fsr4_shaders folder)"},
    };
    for (const auto& c : cases) {
        if (c.dir != nullptr) {
            setenv("KQ_FSR4_DIR", c.dir, 1);
        }
        MakeImages(32, 24, c.ow, c.oh);
        Fsr4Upscaler fsr4{*instance, *scheduler};
        std::string printed;
        // Three attempts, with the output of all of them collected: the comparison below holds
        // only if the first prints the reason and the others fail silently.
        for (int i = 0; i < 3; ++i) {
            std::string out;
            EXPECT_FALSE(RecordPrinting(fsr4, MakeFrame(1), out));
            printed += out;
        }
        EXPECT_TRUE(fsr4.Fatal());
        ASSERT_NE(fsr4.Problem(), nullptr);
        // Compares the beginning only, so text after the reason is allowed here; the printed line
        // must still repeat the full problem.
        EXPECT_EQ(std::string{fsr4.Problem()}.substr(0, c.reason.size()), c.reason);
        EXPECT_EQ(printed, "Upscaler: FSR 4 unavailable: " + std::string{fsr4.Problem()} + "\n");
        // Puts the synthetic folder back, on which a case with a null `dir` relies.
        setenv("KQ_FSR4_DIR", (root + "/v07").c_str(), 1);
    }
}

TEST_F(Fsr4Facade, OptimisedFilesAreLookedForFirstUnlessTheSettingStartsWithZero) {
    // A folder apart from the shared one, because a file is deleted from it.
    const std::string dir = root + "/v07opt";
    ASSERT_TRUE(Fsr4V07Test::WriteSyntheticAssetFolder(dir, 1, 64, 48));
    ASSERT_TRUE(Fsr4V07Test::WriteSyntheticAssetFolder(dir + "/opt", 1, 64, 48));
    FfxFsr4V07AssetSet set{};
    ASSERT_TRUE(ffxFsr4V07BuildAssetSet(1, 64, 48, &set));
    // The one deleted file has to come from the plain folder, which proves that the choice is made
    // per file and not for the folder as a whole.
    ASSERT_TRUE(fs::remove(dir + "/opt/" + set.pre)); // 17 of 18 are optimised
    setenv("KQ_FSR4_DIR", dir.c_str(), 1);
    MakeImages(32, 24, 64, 48);
    // "0x" is there to show that the first character alone decides. In the two cases that are off,
    // no line about passes appears.
    const struct {
        const char* opt; // null: unset
        std::string printed;
    } cases[] = {
        {nullptr, "Upscaler: FSR 4, 17 passes from " + dir + "/opt/\n"},
        {"1", "Upscaler: FSR 4, 17 passes from " + dir + "/opt/\n"},
        {"0", ""},
        {"0x", ""},
    };
    for (const auto& c : cases) {
        if (c.opt == nullptr) {
            unsetenv("KQ_FSR4_OPT");
        } else {
            setenv("KQ_FSR4_OPT", c.opt, 1);
        }
        // A new facade per case, since the files are chosen when a context is built.
        Fsr4Upscaler fsr4{*instance, *scheduler};
        std::string out;
        EXPECT_TRUE(RecordPrinting(fsr4, MakeFrame(1), out)) << fsr4.Problem();
        EXPECT_EQ(out, c.printed + "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x48\n")
            << (c.opt != nullptr ? c.opt : "unset");
    }
}

TEST_F(Fsr4Facade, ThreeBusyFramesMakeTheFourthWaitForTheOldestTick) {
    MakeImages(32, 24, 64, 48);
    Fsr4Upscaler fsr4{*instance, *scheduler};
    // The tick of the open command buffer. None of the next three frames may submit it, the
    // building of the context included.
    const u64 tick = scheduler->CurrentTick();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fsr4.Record(MakeFrame(1))) << fsr4.Problem();
    }
    EXPECT_EQ(scheduler->CurrentTick(), tick) << "three frames fit without waiting";
    // The fourth frame needs the place of the first, whose work still sits in the open buffer.
    // Waiting alone would never end, so the facade has to submit first: the current tick moves on
    // and the GPU reaches the old one.
    ASSERT_TRUE(fsr4.Record(MakeFrame(1))) << fsr4.Problem();
    EXPECT_GT(scheduler->CurrentTick(), tick) << "the oldest frame's tick was submitted";
    EXPECT_GE(scheduler->GetWorkSemaphore()->KnownGpuTick(), tick) << "and waited for";
}

TEST_F(Fsr4Facade, ReleasedWhileRecordingTheV07ObjectsOutliveTheOpenCommandBuffer) {
    MakeImages(32, 24, 64, 48);
    {
        Fsr4Upscaler fsr4{*instance, *scheduler};
        ASSERT_TRUE(fsr4.Record(MakeFrame(1))) << fsr4.Problem();
        // Called before the scope ends, so the facade's destructor also runs while the buffer is
        // unsubmitted.
        fsr4.ReleaseWhileRecording(); // its dispatch is still in the open command buffer
    }
    // Submitting that buffer with its pipelines destroyed would be a validation error (TearDown).
    scheduler->Finish();
    scheduler->PopPendingOperations();
    EXPECT_EQ(instance->ValidationErrorCount(), 0u);
}

// ---- The 4.1.1 replay ----

TEST_F(Fsr4Facade, TheReplayServesTheSettingWithAtMostEightFramesInFlight) {
    // Replaces the setting from `SetUp`; `TearDown` puts the default back.
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr411);
    MakeImages(32, 24, 64, 48);
    Fsr4Upscaler fsr4{*instance, *scheduler};
    const u64 tick = scheduler->CurrentTick();
    std::string printed;
    // Output is added up over the eight frames, so the single expected line shows that the replay
    // was built once.
    for (int i = 0; i < 8; ++i) {
        std::string out;
        ASSERT_TRUE(RecordPrinting(fsr4, MakeFrame(3), out)) << fsr4.Problem();
        printed += out;
    }
    EXPECT_EQ(printed, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 64x48\n");
    EXPECT_EQ(scheduler->CurrentTick(), tick) << "eight frames fit without waiting";
    std::string out;
    // Same pattern as with the v07 model, with eight places instead of three: the ninth frame has
    // to submit the open buffer and wait for it.
    ASSERT_TRUE(RecordPrinting(fsr4, MakeFrame(3), out));
    EXPECT_GT(scheduler->CurrentTick(), tick) << "the ninth waited for the first one's tick";
    EXPECT_GE(scheduler->GetWorkSemaphore()->KnownGpuTick(), tick);
    // Every preset from 4 on is ultra performance; the rebuild waits for the queued frames first.
    ASSERT_TRUE(RecordPrinting(fsr4, MakeFrame(9), out)) << fsr4.Problem();
    // Preset 3 ran as m0 and 9 runs as m1, so the change of model forces a rebuild at an unchanged
    // output size.
    EXPECT_EQ(out, "Upscaler: FSR 4.1.1 replay, t1080_m1 output 64x48\n");
    EXPECT_EQ(fsr4.Problem(), nullptr);
}

TEST_F(Fsr4Facade, AReplayRebuildAndTheFacadesEndWaitForQueuedReplayFrames) {
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr411);
    MakeImages(32, 24, 64, 48);
    {
        Fsr4Upscaler fsr4{*instance, *scheduler};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(fsr4.Record(MakeFrame(1))) << fsr4.Problem();
        }
        // A new output size rebuilds the replay while the open buffer holds three of its frames.
        MakeImage(output2, vk::Format::eR16G16B16A16Sfloat, 80, 64, false);
        // Taken after `output2` was made, so its layout barrier comes before the dispatch in the
        // same command buffer.
        Fsr4Upscaler::Frame frame = MakeFrame(1);
        frame.output = output2.Handle();
        // The three queued frames carry this tick, so the rebuild must submit the buffer and wait
        // until the GPU has reached it before it replaces their objects.
        const u64 tick = scheduler->CurrentTick();
        ASSERT_TRUE(fsr4.Record(frame)) << fsr4.Problem();
        EXPECT_GE(scheduler->GetWorkSemaphore()->KnownGpuTick(), tick) << "the queued frames finished first";
        // The rebuild submitted the old command buffer, so the frame is made again to pick up the
        // new one.
        frame = MakeFrame(1);
        frame.output = output2.Handle();
        ASSERT_TRUE(fsr4.Record(frame));
    } // destroyed with two frames queued in the open buffer
    scheduler->Finish();
    EXPECT_EQ(instance->ValidationErrorCount(), 0u);
}

TEST_F(Fsr4Facade, AMissingCaptureFolderFailsForGoodWithTheLauncherHint) {
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr411);
    setenv("KQ_FSR411_DIR", (root + "/nowhere").c_str(), 1);
    MakeImages(32, 24, 64, 48);
    Fsr4Upscaler fsr4{*instance, *scheduler};
    std::string printed;
    // The second attempt must add no output, as the line is compared against both together.
    for (int i = 0; i < 2; ++i) {
        std::string out;
        EXPECT_FALSE(RecordPrinting(fsr4, MakeFrame(1), out));
        printed += out;
    }
    // The whole text is pinned: the first missing file, how to extract the assets, and the
    // launcher's hint.
    const std::string reason = "FSR 4.1.1: missing " + root +
                               "/nowhere/t1080_m0/spd.spv (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)"
                               " (set it up in the launcher: SETUP, Set up FSR 4.1.1)";
    EXPECT_EQ(printed, "Upscaler: FSR 4 unavailable: " + reason + "\n");
    EXPECT_TRUE(fsr4.Fatal());
}

// ---- FSR 4.1.2 ----

TEST_F(Fsr4Facade, ThePreparePassInvertsDepthUnlessItIsReversedAndCoversTheRenderSize) {
    // Groups of 8x8 texels, rounded up: 1001 / 8 = 125.125 gives 126 and 601 / 8 = 75.125 gives
    // 76. The 8x8 case guards against adding a group to an exact multiple.
    EXPECT_EQ(Fsr412Prepare::Groups(1001, 601), (std::array<u32, 2>{126, 76}));
    EXPECT_EQ(Fsr412Prepare::Groups(8, 8), (std::array<u32, 2>{1, 1}));
    // The far corner, texel (1000, 600), is the first one of the last group, since 125 * 8 = 1000
    // and 75 * 8 = 600. A group count rounded down would leave it unwritten.
    MakeImages(1001, 601, 1001, 601);
    for (const bool reverse : {true, false}) {
        // A new object per round, so both rounds create their images and must call the wait
        // function.
        Fsr412Prepare prepare{*instance};
        // Fetched in each round because `Finish` below submits the previous one.
        vk::CommandBuffer cmd = scheduler->CommandBuffer();
        // 0.25 differs from 1 - 0.25, so an inverted result cannot be mistaken for a copied one.
        const vk::ClearColorValue value{std::array<float, 4>{0.25f, 0, 0, 0}};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmd.clearColorImage(depth.image.image, vk::ImageLayout::eGeneral, value, range);
        // The pass reads this depth in its shader, so the clear has to be complete and visible
        // first.
        const vk::MemoryBarrier2 cleared{.srcStageMask = vk::PipelineStageFlagBits2::eClear,
                                         .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                         .dstAccessMask = vk::AccessFlagBits2::eShaderRead};
        cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &cleared});
        bool waited = false;
        prepare.Record(cmd, *color.view, *depth.view, 1001, 601, reverse, [&] { waited = true; });
        EXPECT_TRUE(waited) << "new prepared images wait for earlier users first";
        // Read the prepared depth back: its first texel and its last one (the far corner).
        const vk::BufferCreateInfo buffer_ci{.size = 1001 * 601 * 4, .usage = vk::BufferUsageFlagBits::eTransferDst};
        VmaAllocationCreateInfo alloc_ci{};
        // Created mapped, so `pMappedData` can be read directly; random host access asks for
        // memory the CPU may read back.
        alloc_ci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        alloc_ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VkBuffer buffer{};
        VmaAllocation allocation{};
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(instance->GetAllocator(), reinterpret_cast<const VkBufferCreateInfo*>(&buffer_ci),
                                  &alloc_ci, &buffer, &allocation, &info),
                  VK_SUCCESS);
        // The pass leaves its image in the general layout, so just the shader's write has to be
        // made visible to the copy.
        const vk::ImageMemoryBarrier2 to_copy{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = prepare.Depth(),
            .subresourceRange = range,
        };
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
        // Rows are tightly packed, so texel (x, y) is at index y * 1001 + x, and the last one at
        // 601600.
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {1001, 601, 1}};
        cmd.copyImageToBuffer(prepare.Depth(), vk::ImageLayout::eGeneral, buffer, region);
        scheduler->Finish();
        // The memory need not be coherent, in which case the CPU could otherwise see stale values.
        vmaInvalidateAllocation(instance->GetAllocator(), allocation, 0, VK_WHOLE_SIZE);
        const auto* texels = static_cast<const float*>(info.pMappedData);
        // With `reverse` true the pass writes 1 - 0.25 = 0.75; with false it passes 0.25 through.
        const float expected = reverse ? 0.75f : 0.25f;
        EXPECT_FLOAT_EQ(texels[0], expected);
        EXPECT_FLOAT_EQ(texels[1001 * 601 - 1], expected);
        // The checks above are expectations and not assertions, so a wrong value still reaches
        // this line and the buffer is freed.
        vmaDestroyBuffer(instance->GetAllocator(), buffer, allocation);
    }
}

TEST_F(Fsr4Facade, MotionVectorsOffTheRenderSizeFailForNowWithNothingRecorded) {
    MakeImages(1280, 720, 1280, 720);
    // One texel narrower than the render size, the smallest mismatch there is.
    MakeImage(motion, vk::Format::eR16G16Sfloat, 1279, 720);
    // Used directly and not through the facade, so that nothing falls back to another model and
    // the path's own message is what gets captured.
    Fsr412 path{*instance, *scheduler};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(path.Record(MakeFrame(1)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(path.Error(), "motion vectors are not at the render size");
    EXPECT_EQ(out, "Upscaler: FSR 4.1.2: motion vectors are not at the render size\n");
    // A later frame with fitting motion vectors may succeed, so this must not end the path for
    // good.
    EXPECT_FALSE(path.Fatal());
}

// Ends the child: status 0 when `ok`, else 1 after printing `why` to standard error.
[[noreturn]] void Exit(bool ok, const std::string& why) {
    // The text is written on success as well, because `EXPECT_EXIT` matches it against the child's
    // standard error.
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    // Skips static destructors and exit handlers, so the status depends on `ok` alone, even with
    // Vulkan objects still alive.
    std::_Exit(ok ? 0 : 1);
}

// In a process of its own: `Wanted` and the loader decide once per process.
class Fsr412Process : public Fsr4Facade {
protected:
    static void SetUpTestSuite() {
        Fsr4Facade::SetUpTestSuite();
        // In this style the child starts the test program afresh and runs this test again, instead
        // of continuing from a fork. It therefore begins with no answer from `Wanted` stored by
        // earlier tests, and runs the suite setup for itself.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    // The parent creates no device. A child that needs one calls the base `SetUp` itself, after it
    // has prepared what device creation will look at.
    void SetUp() override {}
    // The base version would use the scheduler and instance, which are null in the parent.
    void TearDown() override {}

    /// A folder standing for the executable's, holding a library file that does not load.
    static std::string UnloadableFolder() {
        const std::string folder = root + "/exe";
        // Succeeds when the folders already exist, so both tests can call this in one process.
        fs::create_directories(folder + "/fsr24");
        // Set explicitly, here and for the file, so that the modes do not depend on the umask of
        // the user running the tests.
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(folder + "/fsr24", fs::perms(0755));
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before anything looks at it.
        std::ofstream{folder + "/fsr24/amd_fidelityfx_upscaler_vk.so"} << "not a library";
        fs::permissions(folder + "/fsr24/amd_fidelityfx_upscaler_vk.so", fs::perms(0644));
        return folder;
    }

    /// The child's part: device creation asks for FSR 4.1.2, whose first frame then fails for good.
    [[noreturn]] void UnloadableLibraryChild(const std::string& folder) {
        // Both overrides have to come before `SetUp`, as device creation takes the decision for
        // the whole process. The vendor id is the one the test of `Wanted` gets a yes for.
        Fsr412::SetFolderForTests(folder);
        Dlss::SetVendorIdForTests(0x1002);
        testing::internal::CaptureStdout();
        Fsr4Facade::SetUp(); // the instance (validation on) and the scheduler
        const std::string created = testing::internal::GetCapturedStdout();
        // The two zeros mean that the device is accepted without cooperative matrix and float8
        // support.
        if (created.find("FSR 4.1.2: device features on (cooperative matrix 0, float8 0)\n") ==
                std::string::npos ||
            !instance->IsFsr412DeviceReady()) {
            Exit(false, "device creation printed: " + created);
        }
        MakeImages(32, 24, 64, 48);
        Fsr4Upscaler fsr4{*instance, *scheduler};
        // With the setting on the replay, FSR 4.1.2 is never asked.
        KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr411);
        std::string out;
        // A replay frame that mentions 4.1.2 would mean the library was tried although the setting
        // did not ask for it.
        if (!RecordPrinting(fsr4, MakeFrame(1), out) || out.find("4.1.2") != std::string::npos) {
            Exit(false, "replay frame printed: " + out);
        }
        // On FSR 4: the first frame fails 4.1.2 for good and is served by the v07 model.
        KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr4);
        // Set to true beforehand so that finding it false afterwards proves that the failure
        // cleared it.
        KqSettings::Get().fsr412_active.store(true);
        const bool served = RecordPrinting(fsr4, MakeFrame(1), out);
        // The loader's own message differs between systems, so `.+` stands in for it.
        // `regex_match` needs the whole output to fit: these two lines, in this order, and nothing
        // else.
        const std::regex expected{
            "Upscaler: FSR 4.1.2 unavailable \\(cannot load fsr24/amd_fidelityfx_upscaler_vk.so \\(.+\\)\\); "
            "FSR 4 uses the v07 model\n"
            "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 64x48\n"};
        // `Fatal` must stay false, since losing 4.1.2 is no failure of FSR 4 while the v07 model
        // serves the frame.
        if (!served || !std::regex_match(out, expected) || KqSettings::Get().fsr412_active.load() ||
            fsr4.Fatal()) {
            Exit(false, "FSR 4 frame printed: " + out);
        }
        // Submits what is still recorded, so that errors found at submission are in the count.
        scheduler->Finish();
        Exit(instance->ValidationErrorCount() == 0, "validation errors: " +
                                                        std::to_string(instance->ValidationErrorCount()));
    }
};

TEST_F(Fsr412Process, TheWishIsDecidedByTheFirstVendorAsked) {
    // Each `EXPECT_EXIT` below has a process of its own, so the environment, the folder and the
    // stored answer of one case do not reach the next.
    const std::string folder = UnloadableFolder();
    // The second vendor gets a yes in the last case but a no here, because the first question has
    // already settled the answer.
    EXPECT_EXIT(
        {
            Fsr412::SetFolderForTests(folder);
            const bool first = Fsr412::Wanted(0x10DE);
            const bool second = Fsr412::Wanted(0x1002);
            Exit(!first && !second, "answers " + std::to_string(first) + std::to_string(second));
        },
        testing::ExitedWithCode(0), "answers 00");
    // Library and vendor are as in the last case, so the no comes from the switch. The variable is
    // set in the child and does not touch the parent.
    EXPECT_EXIT(
        {
            setenv("KQ_FSR412", "0", 1);
            Fsr412::SetFolderForTests(folder);
            Exit(!Fsr412::Wanted(0x1002), "switched off");
        },
        testing::ExitedWithCode(0), "switched off");
    EXPECT_EXIT(
        {
            Fsr412::SetFolderForTests(root + "/nowhere");
            Exit(!Fsr412::Wanted(0x1002), "no library");
        },
        testing::ExitedWithCode(0), "no library");
    // The counterpart to the cases above: with nothing changed the answer is yes, even though the
    // file cannot be loaded. `Wanted` therefore does not depend on a successful load, which fails
    // later, at the first frame.
    EXPECT_EXIT(
        {
            Fsr412::SetFolderForTests(folder);
            Exit(Fsr412::Wanted(0x1002), "wanted");
        },
        testing::ExitedWithCode(0), "wanted");
}

TEST_F(Fsr412Process, AnUnloadableLibraryIsAskedForByDeviceCreationAndFailsItsFirstFrameForGood) {
    const std::string folder = UnloadableFolder();
    // The child exits with 0 and this text only after passing each of its checks; a failed one
    // exits with 1 and prints what it saw.
    EXPECT_EXIT(UnloadableLibraryChild(folder), testing::ExitedWithCode(0), "validation errors: 0");
}

} // namespace vk_fsr4_upscaler_test
} // namespace Vulkan
