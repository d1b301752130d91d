// Frame dumps of the upscaler on a real rasterizer on lavapipe: the trigger of `KQ_DUMP_TRIGGER`
// (read with the dump folder when an upscaler's dumps are made: the suite sets them first), the raw
// files of the reconstruction at the UI trigger and the present dumps of the display override.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"

namespace TemporalUpscalerTest {
namespace frame_dump_test {

namespace fs = std::filesystem;

class FrameDump : public UiFixture {
protected:
    static void SetUpTestSuite() {
        root = fs::temp_directory_path() / ("kq_frame_dump_" + std::to_string(getpid()));
        fs::create_directories(root / "dump");
        setenv("KQ_DUMP_DIR", (root / "dump").c_str(), 1);
        setenv("KQ_DUMP_TRIGGER", Trigger().c_str(), 1);
        setenv("KQ_PRESENT_DUMP_TRIGGER", PresentTrigger().c_str(), 1);
        setenv("KQ_PRESENT_DUMP_COUNT", "3", 1);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void SetUp() override {
        UiFixture::SetUp();
        std::error_code ignored;
        fs::remove_all(Dir(), ignored);
        fs::create_directories(Dir());
        unsetenv("KQ_DUMP_FRAMES");
    }
    void TearDown() override {
        UiFixture::TearDown();
        unsetenv("KQ_DUMP_FRAMES");
    }
    static fs::path Dir() {
        return root / "dump";
    }
    static fs::path Trigger() {
        return root / "trigger";
    }
    static fs::path PresentTrigger() {
        return root / "present_trigger";
    }
    static void Touch(const fs::path& path) {
        std::ofstream{path} << "x";
    }
    /// Brings the poll counter of `dumps` to a multiple of 30 with no sequence running: arms a
    /// one-frame sequence and takes it.
    static void Align(Vulkan::FrameDumps& dumps) {
        setenv("KQ_DUMP_FRAMES", "1", 1);
        Touch(Trigger());
        int frame = -1;
        // A sequence left running is finished first.
        for (int i = 0; i < 60 && frame != 0; ++i) {
            frame = dumps.NextReconstruction();
        }
        ASSERT_EQ(frame, 0);
        unsetenv("KQ_DUMP_FRAMES");
    }
    /// Arms the trigger and makes 29 calls that do not look for it: the next call takes it.
    static void ArmForNextCall(Vulkan::FrameDumps& dumps) {
        Align(dumps);
        Touch(Trigger());
        for (int i = 0; i < 29; ++i) {
            ASSERT_EQ(dumps.NextReconstruction(), -1) << i;
        }
        ASSERT_TRUE(fs::exists(Trigger()));
    }
    static std::vector<u8> Contents(const fs::path& path) {
        std::ifstream in{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    }
    static std::vector<std::string> Files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{Dir()}) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /// A TAA reconstruction at the UI trigger of a w x h picture; returns what it printed.
    std::string Reconstruct(VideoCore::ImageId color, VideoCore::ImageId depth) {
        std::string printed;
        Recording([&] {
            testing::internal::CaptureStdout();
            upscaler->OnFrameStart();
            testing::internal::GetCapturedStdout();
            // The camera's render size bounds the scene read (and takes no size below 1280x720).
            const VideoCore::Image& image = Get(color);
            CameraReady(depth, static_cast<float>(std::max(image.info.size.width, 1280u)),
                        static_cast<float>(std::max(image.info.size.height, 720u)));
            ClearDepth(depth, 0.5f);
            upscaler->OnColorTarget(color);
            testing::internal::CaptureStdout();
            upscaler->OnDraw(UiProgram, color, depth, false);
            printed = testing::internal::GetCapturedStdout();
            EXPECT_TRUE((*upscaler).PartsForTests().frame.Reconstructed());
            device->scheduler.Finish();
        });
        EXPECT_TRUE(Vulkan::FinishDumps(20000));
        return printed;
    }
    TemporalUpscaler& TaaAt(const char* size) {
        Env("KQ_RENDER_RES", size);
        Env("KQ_OUTPUT_RES", size);
        KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
        upscaler = &Upscaler();
        return *upscaler;
    }

    static inline fs::path root;
};

TEST_F(FrameDump, TheTriggerIsLookedForOnlyAtEvery30thCallAndArmsASequenceOfTheLengthAskedThen) {
    Vulkan::FrameDumps dumps;
    Align(dumps);
    Touch(Trigger());
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(dumps.NextReconstruction(), -1) << i;
        ASSERT_TRUE(fs::exists(Trigger())) << "not looked for at call " << i;
    }
    ASSERT_EQ(dumps.NextReconstruction(), 0);
    EXPECT_FALSE(fs::exists(Trigger()));
    // A trigger made while the sequence runs waits for its end and the next 30th call.
    Touch(Trigger());
    for (int expected = 1; expected < 8; ++expected) {
        ASSERT_EQ(dumps.NextReconstruction(), expected) << "unset KQ_DUMP_FRAMES: eight frames";
    }
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(dumps.NextReconstruction(), -1) << i;
    }
    EXPECT_TRUE(fs::exists(Trigger()));
    struct Case {
        const char* frames;
        int length;
    };
    for (const Case& c : {Case{"0", 1}, Case{"-4", 1}, Case{"3", 3}, Case{"8", 8}}) {
        setenv("KQ_DUMP_FRAMES", c.frames, 1);
        Touch(Trigger());
        int first = dumps.NextReconstruction();
        for (int i = 1; i < 30 && first < 0; ++i) {
            first = dumps.NextReconstruction();
        }
        ASSERT_EQ(first, 0) << c.frames;
        for (int expected = 1; expected < c.length; ++expected) {
            ASSERT_EQ(dumps.NextReconstruction(), expected) << c.frames;
        }
        EXPECT_EQ(dumps.NextReconstruction(), -1) << c.frames << ": numbers start at 0 for every trigger";
        for (int i = 0; i < 28; ++i) {
            dumps.NextReconstruction();
        }
    }
}

TEST_F(FrameDump, AFolderOrALinkAtTheTriggerArmsNothingAndStays) {
    Vulkan::FrameDumps dumps;
    Align(dumps);
    const fs::path target = root / "elsewhere";
    Touch(target);
    fs::create_directory_symlink(target, Trigger());
    std::string out;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(dumps.NextReconstruction(), -1);
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_symlink(Trigger()));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(out, "Dump: " + Trigger().string() + " is not a regular file; the upscaler dump trigger stays unarmed\n");
    fs::remove(Trigger());
    fs::create_directory(Trigger());
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(dumps.NextReconstruction(), -1);
    }
    EXPECT_TRUE(fs::is_directory(Trigger()));
    fs::remove(Trigger());
}

// Two upscalers' dumps count their own calls: the trigger is taken at the 30th call of the one that
// polls it, whatever the other has counted.
TEST_F(FrameDump, EachUpscalersDumpsCountTheirOwnCalls) {
    Vulkan::FrameDumps first;
    Vulkan::FrameDumps second;
    Align(first);
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(first.NextReconstruction(), -1);
    }
    Touch(Trigger());
    for (int i = 1; i < 30; ++i) {
        ASSERT_EQ(second.NextReconstruction(), -1) << i;
    }
    EXPECT_EQ(second.NextReconstruction(), 0) << "the 30th call of its own";
    EXPECT_FALSE(fs::exists(Trigger()));
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(second.NextReconstruction(), i);
    }
    EXPECT_EQ(first.NextReconstruction(), -1) << "the other runs no sequence";
}

// One trigger: the next eight reconstructions at the UI trigger are dumped as f000 to f007, each
// file exactly its texels, and the input file holds the picture that was reconstructed.
TEST_F(FrameDump, OneTriggerDumpsEightReconstructionsWithTheirExactBytes) {
    constexpr u32 W = 64, H = 32;
    TaaAt("64x32");
    const std::vector<u8> picture = Gradient(W, H);
    const VideoCore::ImageId color = Rgba8(W, H, picture);
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    ArmForNextCall((*upscaler).PartsForTests().dumps);
    const std::string printed = Reconstruct(color, depth);
    EXPECT_FALSE(fs::exists(Trigger()));
    EXPECT_NE(printed.find("Dump: frame 0 -> " + Dir().string() + "\n"), std::string::npos) << printed;
    for (int i = 1; i < 9; ++i) {
        Reconstruct(color, depth);
    }
    std::vector<std::string> expected;
    for (int frame = 0; frame < 8; ++frame) {
        for (const char* kind : {"depth_64x32_f32", "input_64x32_rgba", "motion_64x32_rg16f", "output_64x32_rgba16f"}) {
            expected.push_back(fmt::format("f{:03d}_{}.raw", frame, kind));
        }
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(Files(), expected) << "the ninth reconstruction is not dumped";
    struct Size {
        const char* name;
        std::size_t bytes;
    };
    for (const Size& size : {Size{"f007_input_64x32_rgba.raw", W * H * 4}, Size{"f007_motion_64x32_rg16f.raw", W * H * 4},
                             Size{"f007_output_64x32_rgba16f.raw", W * H * 8}, Size{"f003_depth_64x32_f32.raw", W * H * 4}}) {
        EXPECT_EQ(fs::file_size(Dir() / size.name), size.bytes) << size.name;
    }
    EXPECT_EQ(Contents(Dir() / "f000_input_64x32_rgba.raw"), picture);
    const std::vector<u8> depth_bytes = Contents(Dir() / "f005_depth_64x32_f32.raw");
    for (std::size_t i = 0; i < depth_bytes.size(); i += 4) {
        float value;
        std::memcpy(&value, &depth_bytes[i], 4);
        ASSERT_EQ(value, 0.5f) << i / 4;
    }
    // The still camera's output is the picture in 16-bit floats.
    const std::vector<u8> output = Contents(Dir() / "f000_output_64x32_rgba16f.raw");
    for (u32 i = 0; i < W * H * 4; ++i) {
        u16 half;
        std::memcpy(&half, &output[2 * i], 2);
        ASSERT_NEAR(HalfToFloat(half) * 255.0f, picture[i], 1.0f) << i;
    }
}

// The host memory of a dump is kept for the next dump of the same size while the sequence runs
// (each file still exactly its frame's texels) and let go when the sequence ends.
TEST_F(FrameDump, HostMemoryIsReusedWhileTheSequenceRunsAndLetGoAfterIt) {
    constexpr u32 W = 64, H = 32;
    TaaAt("64x32");
    std::vector<u8> pictures[3] = {Gradient(W, H), Gradient(W, H), Gradient(W, H)};
    std::reverse(pictures[1].begin(), pictures[1].end());
    std::rotate(pictures[2].begin(), pictures[2].begin() + 100, pictures[2].end());
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    Vulkan::ReleaseDumpBuffers(nullptr);
    ASSERT_EQ(Vulkan::PooledDumpBuffers(), 0u);
    ArmForNextCall((*upscaler).PartsForTests().dumps);
    setenv("KQ_DUMP_FRAMES", "3", 1);
    for (int frame = 0; frame < 3; ++frame) {
        Reconstruct(Rgba8(W, H, pictures[frame]), depth);
        // input, motion and depth of 4 bytes a texel, output of 8.
        EXPECT_EQ(Vulkan::PooledDumpBuffers(), 4u) << frame;
        EXPECT_EQ(Contents(Dir() / fmt::format("f{:03d}_input_64x32_rgba.raw", frame)), pictures[frame]) << frame;
        EXPECT_EQ(fs::file_size(Dir() / fmt::format("f{:03d}_output_64x32_rgba16f.raw", frame)), W * H * 8) << frame;
    }
    Reconstruct(Rgba8(W, H, pictures[0]), depth);
    EXPECT_EQ(Vulkan::PooledDumpBuffers(), 0u) << "the sequence has ended";
    EXPECT_FALSE(fs::exists(Dir() / "f003_input_64x32_rgba.raw"));
}

TEST_F(FrameDump, AFullHdInputIsExactlyItsTexelsAndZeroFramesMeansOne) {
    constexpr u32 W = 1920, H = 1080;
    TaaAt("1920x1080");
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    ArmForNextCall((*upscaler).PartsForTests().dumps);
    setenv("KQ_DUMP_FRAMES", "0", 1);
    Reconstruct(color, depth);
    Reconstruct(color, depth);
    EXPECT_EQ(fs::file_size(Dir() / "f000_input_1920x1080_rgba.raw"), 8294400u);
    EXPECT_EQ(fs::file_size(Dir() / "f000_output_1920x1080_rgba16f.raw"), 16588800u);
    EXPECT_FALSE(fs::exists(Dir() / "f001_input_1920x1080_rgba.raw"));
}

TEST_F(FrameDump, AMissingFolderPrintsTheLinesAndWritesNothing) {
    constexpr u32 W = 64, H = 32;
    TaaAt("64x32");
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId depth = CacheImage(vk::Format::eD32Sfloat, 32, W, H, true);
    ArmForNextCall((*upscaler).PartsForTests().dumps);
    setenv("KQ_DUMP_FRAMES", "1", 1);
    fs::remove_all(Dir());
    const std::string printed = Reconstruct(color, depth);
    EXPECT_NE(printed.find("Dump: frame 0 -> " + Dir().string() + "\n"), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(Dir()));
    for (const auto& entry : fs::recursive_directory_iterator{root}) {
        EXPECT_EQ(entry.path().filename().string().rfind("f000", 0), std::string::npos) << entry.path();
    }
    fs::create_directories(Dir());
}

// With KQ_PRESENT_DUMP_COUNT=3, one trigger dumps the next three overridden presents; a present
// without an override leaves the trigger where it is.
TEST_F(FrameDump, OnePresentTriggerDumpsTheNextThreeOverriddenPresents) {
    Env("KQ_RENDER_RES", "64x32");
    Env("KQ_OUTPUT_RES", "128x64");
    upscaler = &Upscaler();
    TemporalUpscaler& up = *upscaler;
    constexpr u32 W = 64, H = 32;
    const VideoCore::ImageId color = Rgba8(W, H, Gradient(W, H));
    const VideoCore::ImageId buffer = DisplayBuffer(W, H);
    const VideoCore::ImageId plain = DisplayBuffer(W, H);
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        up.OnDraw(UiProgram, color, {}, false);
        up.OnFrameStart();
        TemporalUpscaler::Target target;
        ASSERT_TRUE(up.RedirectColor(buffer, info, target));
        ClearInto(target, {0.0f, 1.0f, 0.0f, 1.0f});
        testing::internal::GetCapturedStdout();
    });
    Touch(PresentTrigger());
    TemporalUpscaler::Display display{};
    std::string printed;
    Recording([&] {
        EXPECT_FALSE(up.DisplayOverride(Get(plain).info.guest_address, display));
        EXPECT_TRUE(fs::exists(PresentTrigger())) << "no override, no dump";
        testing::internal::CaptureStdout();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(up.DisplayOverride(Get(buffer).info.guest_address, display));
        }
        printed = testing::internal::GetCapturedStdout();
        device->scheduler.Finish();
    });
    ASSERT_TRUE(Vulkan::FinishDumps(20000));
    EXPECT_FALSE(fs::exists(PresentTrigger()));
    EXPECT_EQ(printed, "Dump: frame 0 -> " + Dir().string() + "\nDump: frame 1 -> " + Dir().string() +
                           "\nDump: frame 2 -> " + Dir().string() + "\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"f000_present_128x64_rgba.raw", "f001_present_128x64_rgba.raw",
                                                 "f002_present_128x64_rgba.raw"}));
    const std::vector<u8> bytes = Contents(Dir() / "f002_present_128x64_rgba.raw");
    ASSERT_EQ(bytes.size(), 128u * 64 * 4);
    for (u32 i = 0; i < 128 * 64; ++i) {
        ASSERT_EQ(bytes[4 * i], 0) << i;
        ASSERT_EQ(bytes[4 * i + 1], 255) << i;
    }
}

} // namespace frame_dump_test
} // namespace TemporalUpscalerTest
