// The presenter on a real window of the test's X display through lavapipe with validation
// (synchronization included): display buffers in guest memory of the runtime's memory manager go
// through the texture cache, preparation runs on one thread and presents on another, and what
// reaches the window is read back from the X server.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/libraries/videoout/driver.h"
#include "frame_gen_stand_ins.h"
#include "kq_test_paths.h"
#include "memory_fixture.h"
#include "present_setup.h"
#include "probe_fault.h"
#include "still_camera.h"
#include "runtime.h"
#include "shim/dellmast_settings.h"
#include "shim/kqgpu_host.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "shim/window.h"
#include <SDL.h>
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "vk_test_util.h"
#include "gpu/validation_messages.h"
// Last: Xlib defines short names as macros.
#include "gpu/x_window.h"

namespace vk_presenter_test {

using Libraries::VideoOut::BufferAttribute;
using Libraries::VideoOut::BufferAttributeGroup;
using Libraries::VideoOut::PixelFormat;
using PresentSetup::LinearGroup;
using Vulkan::Frame;
using Vulkan::Presenter;

namespace fs = std::filesystem;

/// How many times `what` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

constexpr u32 Width = 640;
constexpr u32 Height = 360;

/// A picture of two colours: left and right halves (0xAARRGGBB words).
struct Pattern {
    u32 left;
    u32 right;
    u32 At(u32 x, u32 width) const {
        return x < width / 2 ? left : right;
    }
};
constexpr Pattern RedBlue{0xFFFF0000u, 0xFF0000FFu};
constexpr Pattern GreenWhite{0xFF00FF00u, 0xFFFFFFFFu};

/// Everything as one line on stdout is printed; for the once-only messages.
std::string RunCapturingStdout(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

/// The window's pixels as the X server holds them (RGB, row by row), or empty.
std::vector<u8> Screenshot(const Frontend::WindowSDL& window, u32 width, u32 height) {
    const auto id = reinterpret_cast<uintptr_t>(window.GetWindowInfo().render_surface);
    const std::string path = fs::temp_directory_path() / ("kq_presenter_shot_" + std::to_string(getpid()) + ".rgb");
    const std::string command = "import -display \"$DISPLAY\" -window " + std::to_string(id) + " -depth 8 rgb:" + path +
                                " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    std::ifstream in{path, std::ios::binary};
    std::vector<u8> bytes{std::istreambuf_iterator<char>{in}, {}};
    fs::remove(path);
    if (bytes.size() != std::size_t{width} * height * 3) {
        return {};
    }
    return bytes;
}

bool Near(const u8* rgb, u32 argb) {
    const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    return std::abs(rgb[0] - r) <= 3 && std::abs(rgb[1] - g) <= 3 && std::abs(rgb[2] - b) <= 3;
}

class PresenterTest : public GuestMemory {
protected:
    static void SetUpTestSuite() {
        setenv("KQ_VK_VALIDATION", "1", 1);
        setenv("KQ_VK_VALIDATION_SYNC", "1", 1);
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    }
    static void TearDownTestSuite() {
        effects_folder.reset();
    }

    /// The test-only effects library of the FSR 3.1.6 context, its record cleared. One folder for every
    /// case of the process: each context then loads the one library whose record the case reads.
    static const FrameGenStandIns::EffectsFolder& Effects() {
        if (!effects_folder) {
            effects_folder = std::make_unique<FrameGenStandIns::EffectsFolder>();
        }
        effects_folder->ResetRecord();
        return *effects_folder;
    }
    inline static std::unique_ptr<FrameGenStandIns::EffectsFolder> effects_folder;

    void SetUp() override {
        GuestMemory::SetUp();
        if (IsSkipped()) {
            return;
        }
        runtime_install_fault_handlers();
        runtime_gpu_enabled.store(true);
        KqGpuInstallFaultHooks();
        KqSettings::Values& settings = KqSettings::Get();
        settings.fsr1 = false;
        settings.upscaler = KqSettings::UpscalerOff;
        settings.sharpen = false;
        settings.frame_gen_fit_display = false;
    }

    void TearDown() override {
        if (presenter) {
            presenter->GetInstance().GetDevice().waitIdle();
            const auto messages = validation->Take();
            for (const std::string& message : messages) {
                ADD_FAILURE() << message;
            }
            validation.reset();
            // The teardown's own Vulkan calls reach the runtime's validation log on standard error.
            testing::internal::CaptureStderr();
            presenter.reset();
            const std::string teardown = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(KqTest::NoValidationMessages(teardown));
        }
        window.reset();
        runtime_gpu_enabled.store(false);
        GuestMemory::TearDown();
    }

    void Start(u32 window_width = Width, u32 window_height = Height) {
        window = std::make_unique<Frontend::WindowSDL>(window_width, window_height, "Quenrow presenter test");
        presenter = std::make_unique<Presenter>(*window, nullptr);
        validation = std::make_unique<VkTest::ValidationMessages>(presenter->GetInstance().GetInstance());
    }

    /// A linear display buffer of `width` x `height` in guest memory holding `pattern`.
    VAddr MapBuffer(u32 index, u32 width, u32 height, Pattern pattern) {
        const u64 size = (u64{width} * height * 4 + kPage - 1) / kPage * kPage;
        const VAddr base = MapFlexible(kFixedBase + u64{index} * 0x400'0000, size);
        auto* words = reinterpret_cast<u32*>(base);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                words[u64{y} * width + x] = pattern.At(x, width);
            }
        }
        return base;
    }

    /// Polls the window until its middle row shows `expect(x)` (up to 20 s).
    bool WindowShows(u32 width, u32 height, const std::function<u32(u32)>& expect, std::string* why = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        std::string last = "no screenshot";
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<u8> shot = Screenshot(*window, width, height);
            if (!shot.empty()) {
                const u8* row = shot.data() + std::size_t{height / 2} * width * 3;
                bool ok = true;
                // Away from the edges between areas, where linear filtering mixes them.
                for (u32 x = 4; x + 4 < width && ok; x += 8) {
                    if (std::abs(static_cast<int>(x) - static_cast<int>(width / 2)) < 8) {
                        continue;
                    }
                    const u32 want = expect(x);
                    if (!Near(row + x * 3, want)) {
                        ok = false;
                        char text[96];
                        std::snprintf(text, sizeof text, "x=%u: %02x%02x%02x, expected %06x", x, row[x * 3],
                                      row[x * 3 + 1], row[x * 3 + 2], want & 0xFFFFFF);
                        last = text;
                    }
                }
                if (ok) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        if (why) {
            *why = last;
        }
        return false;
    }

    std::unique_ptr<Frontend::WindowSDL> window;
    std::unique_ptr<Presenter> presenter;
    std::unique_ptr<VkTest::ValidationMessages> validation;
};

/// Frames handed from the preparing thread to the presenting one, as the flip queue does.
class FrameChannel {
public:
    void Push(Frame* frame) {
        {
            std::scoped_lock lock{mutex};
            frames.push_back(frame);
        }
        cv.notify_one();
    }
    Frame* Pop() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return !frames.empty(); });
        Frame* const frame = frames.front();
        frames.pop_front();
        return frame;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Frame*> frames;
};

TEST(PresenterHelpers, ViewFormatsOfDisplayBuffers) {
    struct Case {
        PixelFormat format;
        vk::Format view;
        bool srgb_input;
    };
    const Case cases[] = {
        {PixelFormat::A8R8G8B8Srgb, vk::Format::eB8G8R8A8Srgb, false},
        {PixelFormat::A8B8G8R8Srgb, vk::Format::eR8G8B8A8Srgb, false},
        {PixelFormat::A2R10G10B10Srgb, vk::Format::eA2R10G10B10UnormPack32, true},
        {PixelFormat::A2R10G10B10, vk::Format::eA2R10G10B10UnormPack32, false},
        {PixelFormat::A2R10G10B10Bt2020Pq, vk::Format::eA2R10G10B10UnormPack32, false},
    };
    for (const Case& c : cases) {
        const Vulkan::FrameViewFormat got = Vulkan::GetFrameViewFormat(c.format);
        EXPECT_EQ(got.format, c.view) << static_cast<u32>(c.format);
        EXPECT_EQ(got.srgb_input, c.srgb_input) << static_cast<u32>(c.format);
    }
}

TEST(PresenterHelpersDeathTest, A64BitDisplayFormatStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Vulkan::GetFrameViewFormat(PixelFormat::A16R16G16B16Float), testing::ExitedWithCode(23),
                "Unknown format=3238395904");
}

TEST(PresenterHelpers, SettingsOfPreparation) {
    EXPECT_FLOAT_EQ(Vulkan::RcasAttenuationForSharpness(0.25f), 1.5f);
    EXPECT_FLOAT_EQ(Vulkan::RcasAttenuationForSharpness(1.5f), 0.0f);
    EXPECT_FLOAT_EQ(Vulkan::RcasAttenuationForSharpness(-1.0f), 2.0f);
    EXPECT_FLOAT_EQ(Vulkan::RcasAttenuationForSharpness(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(Vulkan::RcasAttenuationForSharpness(0.0f), 2.0f);

    EXPECT_EQ(Vulkan::PaperWhiteFromValue("50"), 80.0f);
    EXPECT_EQ(Vulkan::PaperWhiteFromValue("5000"), 1000.0f);
    EXPECT_EQ(Vulkan::PaperWhiteFromValue("300"), 300.0f);
    EXPECT_EQ(Vulkan::PaperWhiteFromValue(nullptr), 200.0f);

    EXPECT_EQ(Vulkan::FramesAheadFromValue(nullptr), 1u);
    EXPECT_EQ(Vulkan::FramesAheadFromValue("2"), 2u);
    EXPECT_EQ(Vulkan::FramesAheadFromValue("0"), 0u);
    EXPECT_EQ(Vulkan::FramesAheadFromValue("-3"), 0u);
    EXPECT_EQ(Vulkan::FramesAheadFromValue("x"), 0u);
}

TEST(PresenterHelpers, FitBlitLetterboxesTheFrame) {
    struct Case {
        u32 fw, fh, sw, sh;
        s32 x0, y0, x1, y1;
    };
    const Case cases[] = {
        {1920, 1080, 2560, 1080, 320, 0, 2240, 1080}, // bars of 320 pixels, the picture 1:1
        {1280, 720, 1920, 1080, 0, 0, 1920, 1080},    // scaled by 1.5
        {1920, 1080, 1920, 1200, 0, 60, 1920, 1140},
        {1920, 1080, 1920, 1080, 0, 0, 1920, 1080},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(c.fw, c.fh, c.sw, c.sh);
        EXPECT_EQ(blit.srcOffsets[1], (vk::Offset3D{static_cast<s32>(c.fw), static_cast<s32>(c.fh), 1}));
        EXPECT_EQ(blit.dstOffsets[0], (vk::Offset3D{c.x0, c.y0, 0})) << c.sw << "x" << c.sh;
        EXPECT_EQ(blit.dstOffsets[1], (vk::Offset3D{c.x1, c.y1, 1})) << c.sw << "x" << c.sh;
    }
}

TEST(PresenterHelpers, OnlyAFrameOfTheImagesFormatAndSizeIsCopied) {
    using vk::Format;
    const vk::Extent2D hd{1280, 720};
    struct Case {
        Format frame;
        vk::Extent2D size;
        Format swapchain;
        bool copies;
    };
    const Case cases[] = {
        {Format::eB8G8R8A8Unorm, hd, Format::eB8G8R8A8Unorm, true},
        {Format::eR8G8B8A8Unorm, hd, Format::eR8G8B8A8Unorm, true},
        {Format::eA2B10G10R10UnormPack32, hd, Format::eA2B10G10R10UnormPack32, true},
        // Another channel order or size is scaled and converted.
        {Format::eR8G8B8A8Unorm, hd, Format::eB8G8R8A8Unorm, false},
        {Format::eB8G8R8A8Unorm, {1280, 719}, Format::eB8G8R8A8Unorm, false},
        {Format::eB8G8R8A8Unorm, {640, 360}, Format::eB8G8R8A8Unorm, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::PresentCopies(c.frame, c.size, c.swapchain, hd), c.copies)
            << vk::to_string(c.frame) << " " << c.size.width << "x" << c.size.height << " to "
            << vk::to_string(c.swapchain);
    }
}

TEST_F(PresenterTest, PoolHandsOutFramesInOrderAndBlocksWhenEmpty) {
    Start();
    EXPECT_NE(presenter->GetRasterizer().GetUpscaler().GetFrameGenerator(), nullptr)
        << "the upscaler was handed the frame generator";
    const std::size_t pool = presenter->PoolSize();
    ASSERT_EQ(pool, presenter->GetSwapchain().GetImageCount());
    ASSERT_GE(pool, 2u);
    std::vector<Frame*> taken;
    for (std::size_t i = 0; i < pool; ++i) {
        taken.push_back(presenter->PrepareBlankFrame(false));
        EXPECT_EQ(taken.back()->id, i);
    }
    EXPECT_EQ(taken[0]->width, 1920u);
    EXPECT_EQ(taken[0]->height, 1080u);
    EXPECT_FALSE(taken[0]->is_hdr);

    std::atomic<Frame*> late{nullptr};
    std::thread taker{[&] { late = presenter->PrepareBlankFrame(false); }};
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_EQ(late.load(), nullptr) << "a take from an empty pool waits";
    presenter->Present(taken[0], false, false);
    taker.join();
    EXPECT_EQ(late.load(), taken[0]);
    // The present set the frame size from the window, so the frame came back resized.
    EXPECT_EQ(late.load()->width, Width);
    EXPECT_EQ(late.load()->height, Height);
    for (std::size_t i = 1; i < pool; ++i) {
        presenter->Present(taken[i], false, false);
    }
    presenter->Present(late.load(), false, false);
    EXPECT_EQ(presenter->FreeFrames(), pool);
}

TEST_F(PresenterTest, ExpectedFrameSizeKeepsTheGameRatio) {
    Start();
    struct Case {
        s32 w, h;
        u32 fw, fh;
    };
    const Case cases[] = {
        {2560, 1080, 1920, 1080}, {1280, 1024, 1280, 720}, {1366, 768, 1365, 768},
        {1920, 1080, 1920, 1080}, {800, 600, 800, 450},    {0, 600, 800, 450},
    };
    for (const Case& c : cases) {
        presenter->SetExpectedGameSize(c.w, c.h);
        EXPECT_EQ(presenter->ExpectedFrameSize(), (vk::Extent2D{c.fw, c.fh})) << c.w << "x" << c.h;
    }
}

TEST_F(PresenterTest, TwoDisplayBuffersFlippedInTurnAppearInTheWindow) {
    Start();
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const VAddr b = MapBuffer(1, Width, Height, GreenWhite);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    presenter->RegisterVideoOutSurface(group, b);
    AmdGpu::ColorBuffer target{};
    target.base_address = static_cast<u32>(b >> 8);
    EXPECT_TRUE(presenter->IsVideoOutSurface(target));
    target.base_address = static_cast<u32>((b + 0x1000) >> 8);
    EXPECT_FALSE(presenter->IsVideoOutSurface(target));

    FrameChannel channel;
    constexpr int Flips = 6;
    std::thread gpu_thread{[&] {
        for (int i = 0; i < Flips; ++i) {
            channel.Push(presenter->PrepareFrame(group, i % 2 == 0 ? a : b));
        }
    }};
    for (int i = 0; i < Flips; ++i) {
        Frame* const frame = channel.Pop();
        presenter->SetHDR(false);
        presenter->Present(frame, false, true);
        if (i >= 2) {
            // From the second flip on, frames have the window's size and are copied 1:1.
            EXPECT_EQ(frame->width, Width);
            const Pattern& shown = i % 2 == 0 ? RedBlue : GreenWhite;
            std::string why;
            EXPECT_TRUE(WindowShows(Width, Height, [&](u32 x) { return shown.At(x, Width); }, &why))
                << "flip " << i << ": " << why;
        }
    }
    gpu_thread.join();
}

TEST_F(PresenterTest, AWiderWindowGetsBlackBarsAndThePicture) {
    // 1280 x 540 is 2560 x 1080 halved: a 16:9 frame of 960 x 540 with bars of 160 pixels.
    constexpr u32 WindowW = 1280, WindowH = 540;
    Start(WindowW, WindowH);
    if (static_cast<u32>(window->GetWidth()) != WindowW || static_cast<u32>(window->GetHeight()) != WindowH) {
        GTEST_SKIP() << "the display did not give the window its size";
    }
    const VAddr a = MapBuffer(0, 960, 540, RedBlue);
    const BufferAttributeGroup group = LinearGroup(960, 540);
    presenter->RegisterVideoOutSurface(group, a);
    for (int i = 0; i < 3; ++i) {
        presenter->Present(presenter->PrepareFrame(group, a), false, true);
    }
    EXPECT_EQ(presenter->ExpectedFrameSize(), (vk::Extent2D{960, 540}));
    std::string why;
    EXPECT_TRUE(WindowShows(
        WindowW, WindowH,
        [](u32 x) { return x < 160 || x >= 1120 ? 0xFF000000u : RedBlue.At(x - 160, 960); }, &why))
        << why;
}

TEST_F(PresenterTest, ALastFrameIsShownAgainOnlyOnceOneWasPresented) {
    Start();
    EXPECT_EQ(presenter->PrepareLastFrame(), nullptr);
    Frame* const frame = presenter->PrepareBlankFrame(true);
    presenter->Present(frame, false, false);
    Frame* const again = presenter->PrepareLastFrame();
    ASSERT_EQ(again, frame);
    EXPECT_EQ(presenter->FreeFrames(), presenter->PoolSize() - 1) << "a re-shown frame is out of the pool";
    presenter->Present(again, true, true);
    EXPECT_EQ(presenter->FreeFrames(), presenter->PoolSize());
}

TEST_F(PresenterTest, ReShowsRaceNoPreparation) {
    // Preparation takes frames on its thread while the present thread shows them and re-shows
    // the last one; a re-shown frame is never handed to preparation meanwhile.
    Start();
    FrameChannel channel;
    constexpr int Frames = 40;
    std::thread gpu_thread{[&] {
        for (int i = 0; i < Frames; ++i) {
            channel.Push(presenter->PrepareBlankFrame(false));
        }
    }};
    int reshown = 0;
    for (int i = 0; i < Frames; ++i) {
        presenter->Present(channel.Pop(), false, true);
        if (Frame* const last = presenter->PrepareLastFrame()) {
            presenter->Present(last, true, true);
            ++reshown;
        }
    }
    gpu_thread.join();
    EXPECT_GT(reshown, 0);
    EXPECT_EQ(presenter->FreeFrames(), presenter->PoolSize());
}

TEST_F(PresenterTest, HdrWithoutAnHdrSurfaceStaysSdrAndSaysSoOnce) {
    Start();
    ASSERT_FALSE(presenter->IsHDRSupported()) << "lavapipe on X offers no HDR10 surface";
    const std::string out = RunCapturingStdout([&] {
        for (int i = 0; i < 3; ++i) {
            presenter->SetHDR(true);
        }
    });
    const std::string line =
        "HDR: HDR10 surface unavailable; keeping SDR output. Enable HDR in the display system settings.\n";
    EXPECT_EQ(out, line);
    Frame* const frame = presenter->PrepareBlankFrame(true);
    EXPECT_FALSE(frame->is_hdr);
    presenter->Present(frame, false, false);
}

TEST_F(PresenterTest, GeneratedImagesFollowTheAskedCount) {
    Start();
    Frame* const frame = presenter->PrepareBlankFrame(false);
    EXPECT_EQ(presenter->EnsureGenerated(frame, 5), 3u);
    for (const Frame::Generated& entry : frame->generated) {
        EXPECT_TRUE(entry.image && entry.view);
    }
    EXPECT_EQ(presenter->EnsureGenerated(frame, 1), 1u);
    EXPECT_TRUE(frame->generated[0].image);
    EXPECT_FALSE(frame->generated[1].image || frame->generated[2].image);

    presenter->FailGeneratedAllocationsForTests(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(presenter->EnsureGenerated(frame, 3), 1u) << "the second allocation failed";
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Frame generation: no memory for the generated frames"), std::string::npos) << log;
    EXPECT_TRUE(frame->generated[0].image);
    EXPECT_FALSE(frame->generated[1].image);
    presenter->Present(frame, false, false);
}

/// Frame generation that fills each output with one colour of its own.
class GeneratorDouble final : public Vulkan::FrameGenerator::Double {
public:
    static constexpr std::array<std::array<float, 4>, 3> Colours{{{1, 1, 0, 1}, {0, 1, 1, 1}, {1, 0, 1, 1}}};
    u32 WantedCount() override {
        return 2;
    }
    vk::ImageView Hudless(vk::Format, vk::Extent2D&) override {
        return {};
    }
    u32 Generate(vk::CommandBuffer cmdbuf, vk::Image, vk::ImageView, vk::Image, vk::ImageView, u32, u32,
                 std::span<const Vulkan::FrameGenerator::Output> outputs) override {
        using namespace Vulkan::HostPasses;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const vk::Image image = outputs[i].image;
            RecordColorBarrier(cmdbuf, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                               vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
                               vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
            cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, vk::ClearColorValue{Colours[i]},
                                   kColorSubresource);
            RecordColorBarrier(cmdbuf, image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                               vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                               vk::PipelineStageFlagBits2::eAllCommands,
                               vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
        }
        generated += static_cast<u32>(outputs.size());
        return static_cast<u32>(outputs.size());
    }
    u32 generated = 0;
};

std::vector<u8> ReadFile(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

TEST_F(PresenterTest, ADumpTriggerDumpsOneFrameWithItsGeneratedPictures) {
    const fs::path dir = fs::temp_directory_path() / ("kq_presenter_dump_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path trigger = dir / "trigger";
    setenv("KQ_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    setenv("KQ_DUMP_DIR", dir.c_str(), 1);
    GeneratorDouble generator;
    Vulkan::FrameGenerator::SetDoubleForTests(&generator);
    Start();
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    // The first game frame sets the limit of generated pictures (3 without fitting the display).
    presenter->Present(presenter->PrepareFrame(group, a), false, true);
    EXPECT_EQ(presenter->GetPacing().FrameGenLimit(), 3u);

    auto dump_frame = [&] {
        std::ofstream{trigger} << "1";
        Frame* const frame = presenter->PrepareFrame(group, a);
        EXPECT_FALSE(fs::exists(trigger)) << "the trigger is consumed";
        EXPECT_EQ(frame->generated_count, 2u);
        presenter->Present(frame, false, true);
        presenter->GetDrawScheduler().Finish();
    };
    dump_frame();
    // What the process's exit waits for: once it returns, every dump is whole under its name and
    // no temporary file is left.
    ASSERT_TRUE(Vulkan::FinishDumps(20000));
    const std::string size = std::to_string(Width) + "x" + std::to_string(Height);
    const auto whole = [](const fs::path& path, std::size_t bytes) {
        return fs::exists(path) && fs::file_size(path) == bytes;
    };
    const std::size_t bytes = std::size_t{Width} * Height * 4;
    ASSERT_TRUE(whole(dir / ("display_000_" + size + ".raw"), bytes));
    ASSERT_TRUE(whole(dir / ("generated0_000_" + size + ".raw"), bytes));
    ASSERT_TRUE(whole(dir / ("generated1_000_" + size + ".raw"), bytes));
    ASSERT_TRUE(whole(dir / ("output_000_" + size + ".raw"), bytes));
    EXPECT_FALSE(fs::exists(dir / ("generated2_000_" + size + ".raw")));
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }

    // The display picture as the guest wrote it; the generated one as the double filled it.
    const std::vector<u8> display = ReadFile(dir / ("display_000_" + size + ".raw"));
    const auto* texels = reinterpret_cast<const u32*>(display.data());
    bool same = true;
    for (u32 i = 0; i < Width * Height && same; ++i) {
        same = texels[i] == RedBlue.At(i % Width, Width);
    }
    EXPECT_TRUE(same);
    const std::vector<u8> generated = ReadFile(dir / ("generated1_000_" + size + ".raw"));
    EXPECT_EQ(generated[0], 0);
    EXPECT_EQ(generated[1], 255);
    EXPECT_EQ(generated[2], 255);
    // The output frame: RGBA bytes of the left half's red.
    const std::vector<u8> output = ReadFile(dir / ("output_000_" + size + ".raw"));
    EXPECT_GE(output[0], 252);
    EXPECT_LE(output[2], 3);

    // Nothing without a new trigger; then the next index.
    presenter->Present(presenter->PrepareFrame(group, a), false, true);
    dump_frame();
    ASSERT_TRUE(Vulkan::FinishDumps(20000));
    EXPECT_TRUE(whole(dir / ("output_001_" + size + ".raw"), bytes));
    EXPECT_EQ(generator.generated, 6u);

    // A folder in the trigger's place arms nothing and stays.
    fs::create_directory(trigger);
    const std::string out = RunCapturingStdout([&] {
        presenter->Present(presenter->PrepareFrame(group, a), false, true);
        presenter->Present(presenter->PrepareFrame(group, a), false, true);
    });
    EXPECT_TRUE(fs::is_directory(trigger));
    EXPECT_EQ(out, "Dump: " + trigger.string() + " is not a regular file; the frame dump trigger stays unarmed\n");
    presenter->GetDrawScheduler().Finish();
    EXPECT_FALSE(fs::exists(dir / ("output_002_" + size + ".raw")));

    Vulkan::FrameGenerator::SetDoubleForTests(nullptr);
    fs::remove_all(dir);
}

/// FSR 3.1 frame generation chosen while this lives.
struct Fsr3Chosen {
    Fsr3Chosen() : saved{KqSettings::Get().frame_gen.load()} {
        KqSettings::Get().frame_gen = KqSettings::FrameGenFsr3;
    }
    ~Fsr3Chosen() {
        KqSettings::Get().frame_gen = saved;
    }
    int saved;
};

// Frame generation through the real generator and the test-only effects library (in a folder of the
// test's own): the upscaler's captures are stood in for by the test on the draw scheduler (depth,
// motion, and a picture before the UI whose right half differs from the game frame), and each game
// frame gets one generated picture: the left half interpolated from the pictures before the UI, the
// right half the game frame's, composed on as its UI.
TEST_F(PresenterTest, FrameGenerationMakesOneFramePerGameFrameWithTheUiComposedOntoIt) {
    const FrameGenStandIns::EffectsFolder& effects = Effects();
    const Fsr3Chosen fsr3;
    std::string started;
    {
        testing::internal::CaptureStdout();
        Start();
        started = testing::internal::GetCapturedStdout();
    }
    EXPECT_NE(started.find("Frame generation: FSR 3.1, 2x\n"), std::string::npos) << started;
    Vulkan::FrameGenerator* const generator = presenter->GetRasterizer().GetUpscaler().GetFrameGenerator();
    ASSERT_NE(generator, nullptr);
    ASSERT_TRUE(generator->Wanted());
    const Vulkan::Instance& instance = presenter->GetInstance();
    Vulkan::Scheduler& scheduler = presenter->GetDrawScheduler();
    // The picture before the UI: red and green (RGBA bytes).
    const FrameGenStandIns::Captures captures{instance, scheduler, Width, Height, {{0xFF0000FFu, 0xFF00FF00u}}};

    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    FrameGenStandIns::HostBuffer readback{instance.GetAllocator(), std::size_t{Width} * Height * 4};
    // The first game frame sets the limit of generated pictures: generation starts with the second.
    std::vector<u32> generated;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 4; ++i) {
        captures.Capture(*generator, scheduler.CommandBuffer());
        Frame* const frame = presenter->PrepareFrame(group, a);
        generated.push_back(frame->generated_count);
        if (i == 3 && frame->generated_count == 1) {
            const vk::CommandBuffer copy_cmd = scheduler.CommandBuffer();
            const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           .imageExtent = {Width, Height, 1}};
            copy_cmd.copyImageToBuffer(frame->generated[0].image, vk::ImageLayout::eGeneral, readback.buffer, copy);
            scheduler.Finish();
        }
        presenter->Present(frame, false, true);
    }
    presenter->GetDrawScheduler().Finish();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(generated, (std::vector<u32>{0, 1, 1, 1})) << printed;
    EXPECT_EQ(Occurrences(printed, "Frame generation: FSR 3.1 640x360 (depth and motion 640x360), "), 1u) << printed;
    EXPECT_EQ(Occurrences(printed, "Frame generation: UI kept out of the generated frames\n"), 1u) << printed;
    vmaInvalidateAllocation(instance.GetAllocator(), readback.allocation, 0, VK_WHOLE_SIZE);
    // Rows of the generated picture (RGBA): red interpolated on the left, the game's blue composed on the right.
    for (const u32 y : {Height / 4, Height / 2}) {
        for (const u32 x : {Width / 8, Width / 4, Width * 5 / 8, Width * 7 / 8}) {
            const u8* p = readback.mapped + (std::size_t{y} * Width + x) * 4;
            const std::array<u8, 4> got{p[0], p[1], p[2], p[3]};
            if (x < Width / 2) {
                EXPECT_GE(got[0], 250) << x << ", " << y;
                EXPECT_LE(got[1], 5) << x << ", " << y;
            } else {
                EXPECT_EQ(got, (std::array<u8, 4>{0, 0, 255, 255})) << x << ", " << y;
            }
        }
    }
}

// The generated picture reaches the window: it is read from the X server (XGetImage of the presenter's
// window) while the present step waits for the game frame's place after it. The game frames alternate
// between red and black on the left, blue on the right, and so do the pictures before the UI, green on
// the right: interpolation blends the last two into a dark red on the left, and the game's blue is
// composed on the right as its UI, a picture no game frame has. The present step runs on the test's
// clock, so the wait after the generated picture comes whatever the machine's speed.
TEST_F(PresenterTest, TheGeneratedFrameWithItsUiComposedOntoItIsShownInTheWindow) {
    const FrameGenStandIns::EffectsFolder& effects = Effects();
    const Fsr3Chosen fsr3;
    RunCapturingStdout([&] { Start(); });
    if (static_cast<u32>(window->GetWidth()) != Width || static_cast<u32>(window->GetHeight()) != Height) {
        GTEST_SKIP() << "the display did not give the window its size";
    }
    Display* const display = KqTest::OpenDisplay();
    ASSERT_NE(display, nullptr);
    const auto xid = static_cast<Window>(reinterpret_cast<uintptr_t>(window->GetWindowInfo().render_surface));

    struct TestClock {
        Vulkan::FramePacing::TimePoint now{std::chrono::hours{1}};
        std::function<void()> on_wait;
    };
    const auto clock = std::make_shared<TestClock>();
    presenter->GetPacing().SetTimingForTests({
        .now = [clock] { return clock->now; },
        .sleep_until =
            [clock](Vulkan::FramePacing::TimePoint t) {
                if (clock->on_wait) {
                    clock->on_wait();
                }
                clock->now = std::max(clock->now, t);
            },
        .yield = [clock] { clock->now += std::chrono::microseconds{100}; },
    });

    Vulkan::FrameGenerator* const generator = presenter->GetRasterizer().GetUpscaler().GetFrameGenerator();
    ASSERT_NE(generator, nullptr);
    Vulkan::Scheduler& scheduler = presenter->GetDrawScheduler();
    // Pictures before the UI (RGBA bytes): red or black on the left, green on the right.
    const FrameGenStandIns::Captures captures{presenter->GetInstance(), scheduler, Width, Height,
                                              {{0xFF0000FFu, 0xFF00FF00u}, {0xFF000000u, 0xFF00FF00u}}};
    constexpr Pattern BlackBlue{0xFF000000u, 0xFF0000FFu};
    const std::array<VAddr, 2> buffers{MapBuffer(0, Width, Height, RedBlue), MapBuffer(1, Width, Height, BlackBlue)};
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    for (const VAddr buffer : buffers) {
        presenter->RegisterVideoOutSurface(group, buffer);
    }

    // The middle row: a red between the two on the left (no green, no blue), the game's blue on the right.
    const auto shows_generated = [](const std::vector<u8>& shot, std::string* why) {
        const u8* row = shot.data() + std::size_t{Height / 2} * Width * 3;
        for (u32 x = 4; x + 4 < Width; x += 8) {
            if (x + 8 > Width / 2 && x < Width / 2 + 8) {
                continue;
            }
            const u8* p = row + x * 3;
            const bool ok = x < Width / 2 ? p[0] >= 100 && p[0] <= 200 && p[1] <= 5 && p[2] <= 5
                                          : Near(p, 0xFF0000FFu);
            if (!ok) {
                char text[64];
                std::snprintf(text, sizeof text, "x=%u: %02x%02x%02x", x, p[0], p[1], p[2]);
                *why = text;
                return false;
            }
        }
        return true;
    };
    bool armed = false;
    bool seen = false;
    int grabs = 0;
    std::string why = "the present step never waited after a generated picture";
    clock->on_wait = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        while (armed && !seen && std::chrono::steady_clock::now() < deadline) {
            const std::vector<u8> shot = KqTest::GrabWindow(display, xid, Width, Height);
            ++grabs;
            if (shot.empty()) {
                why = "the window could not be read";
            } else if (shows_generated(shot, &why)) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    };
    std::vector<u32> generated;
    const std::string printed = RunCapturingStdout([&] {
        for (int i = 0; i < 8 && !seen; ++i) {
            clock->now += std::chrono::milliseconds{16};
            captures.Capture(*generator, scheduler.CommandBuffer(), i % 2);
            Frame* const frame = presenter->PrepareFrame(group, buffers[i % 2]);
            generated.push_back(frame->generated_count);
            // From the third game frame on, the interpolation's previous picture is the other one.
            armed = i >= 2;
            presenter->Present(frame, false, true);
        }
    });
    clock->on_wait = nullptr;
    scheduler.Finish();
    XCloseDisplay(display);
    EXPECT_TRUE(seen) << why << " (" << grabs << " window reads)\n" << printed;
    ASSERT_GE(generated.size(), 3u);
    EXPECT_EQ(generated[0], 0u) << "the first game frame sets the limit";
    for (std::size_t i = 1; i < generated.size(); ++i) {
        EXPECT_EQ(generated[i], 1u) << "game frame " << i;
    }
}

// Through the presenter, FSR 3.1 frames are retired by the generation after the draw scheduler has
// passed their tick, a pause of 200 ms or more hands 16.6 ms to the context, and a new input size makes
// the context once more, with its memory line.
TEST_F(PresenterTest, FrameGenerationRetiresFramesAfterTheirTickAndMakesTheContextAgainForANewInputSize) {
    const FrameGenStandIns::EffectsFolder& effects = Effects();
    const Fsr3Chosen fsr3;
    RunCapturingStdout([&] { Start(); });
    Vulkan::FrameGenerator* const generator = presenter->GetRasterizer().GetUpscaler().GetFrameGenerator();
    ASSERT_NE(generator, nullptr);
    Vulkan::Scheduler& scheduler = presenter->GetDrawScheduler();
    const std::vector<FrameGenStandIns::Halves> pictures{{0xFF0000FFu, 0xFF00FF00u}};
    const FrameGenStandIns::Captures full{presenter->GetInstance(), scheduler, Width, Height, pictures};
    const FrameGenStandIns::Captures half{presenter->GetInstance(), scheduler, Width, Height, pictures, Width / 2,
                                          Height / 2};
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    std::vector<u32> generated;
    const auto frame = [&](const FrameGenStandIns::Captures& captures) {
        captures.Capture(*generator, scheduler.CommandBuffer());
        Frame* const prepared = presenter->PrepareFrame(group, a);
        generated.push_back(prepared->generated_count);
        presenter->Present(prepared, false, true);
    };
    const auto retained = [&] {
        std::vector<u64> ids;
        for (const auto& [id, imports] :
             FfxVkFsr3_3_1_6Internal::Frames(generator->Fsr3ContextForTests()).retainedFrames) {
            ids.push_back(id);
        }
        return ids;
    };

    std::vector<u64> after_finish, after_pause;
    float pause_frame_time = 0.0f;
    const std::string printed = RunCapturingStdout([&] {
        // The first game frame sets the limit of generated pictures; the context starts with the second.
        ASSERT_TRUE(full.Capture(*generator, scheduler.CommandBuffer()));
        presenter->Present(presenter->PrepareFrame(group, a), false, true);
        for (int i = 0; i < 3; ++i) {
            frame(full);
        }
        // Once the GPU is known to have passed their ticks, the next generation retires every earlier frame.
        scheduler.Finish();
        frame(full);
        after_finish = retained();
        scheduler.Finish();
        std::this_thread::sleep_for(std::chrono::milliseconds{210});
        frame(full);
        pause_frame_time = effects.Record().lastPrepareFrameTime;
        after_pause = retained();
        for (int i = 0; i < 3; ++i) {
            frame(half);
        }
        scheduler.Finish();
    });
    EXPECT_EQ(after_finish, (std::vector<u64>{4})) << printed;
    EXPECT_EQ(after_pause, (std::vector<u64>{5}));
    EXPECT_EQ(pause_frame_time, 16.6f) << "after a pause";
    const auto occurrences = [&](const std::string& what) {
        std::size_t count = 0;
        for (std::size_t at = printed.find(what); at != std::string::npos; at = printed.find(what, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(occurrences("Frame generation: FSR 3.1 640x360 (depth and motion 640x360), "), 1u) << printed;
    EXPECT_EQ(occurrences("Frame generation: FSR 3.1 640x360 (depth and motion 320x180), "), 1u) << printed;
    EXPECT_EQ(generated, std::vector<u32>(8, 1u)) << "one generated picture per game frame";
    const FakeEffectsRecord record = effects.Record();
    EXPECT_EQ(record.interpolationCreations, 2u);
    EXPECT_EQ(record.liveContexts, 2u) << "the first context's two effects are gone, the second's live";
    EXPECT_EQ(record.dispatches, 8u);
}

// The window resized, and frame generation switched on and off, while the GPU command thread keeps
// capturing generation inputs, preparing frames and submitting them on the draw scheduler: each change
// rebuilds the swapchain on the present thread, whose wait for the device holds the queue's lock, so
// the threading checks find no queue used by two threads at once; switching off frees the inputs only
// once the open command buffer that captured into them has run; no message of any kind comes.
TEST_F(PresenterTest, ResizesAndFrameGenerationTogglesWhileFramesAreSubmittedStayClean) {
    Effects(); // the test-only effects library the generator loads
    const Fsr3Chosen fsr3;
    RunCapturingStdout([&] { Start(); });
    Vulkan::FrameGenerator* const generator = presenter->GetRasterizer().GetUpscaler().GetFrameGenerator();
    ASSERT_NE(generator, nullptr);
    Vulkan::Scheduler& scheduler = presenter->GetDrawScheduler();
    const FrameGenStandIns::Captures captures{presenter->GetInstance(), scheduler, Width, Height,
                                              {{0xFF0000FFu, 0xFF00FF00u}}};
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    constexpr int Frames = 48;
    FrameChannel channel;
    const std::string printed = RunCapturingStdout([&] {
        std::thread gpu_thread{[&] {
            for (int i = 0; i < Frames; ++i) {
                captures.Capture(*generator, scheduler.CommandBuffer());
                channel.Push(presenter->PrepareFrame(group, a));
            }
        }};
        constexpr std::array<std::array<int, 2>, 3> Sizes{{{Width, Height}, {Width / 2, Height / 2}, {800, 480}}};
        for (int i = 0; i < Frames; ++i) {
            Frame* const frame = channel.Pop();
            // A resize every 8th frame, frame generation switched every 16th: runs of frames between
            // the changes let frames be generated at each size.
            if (i % 8 == 1) {
                const auto [w, h] = Sizes[(i / 8 + 1) % Sizes.size()];
                SDL_SetWindowSize(window->GetSDLWindow(), w, h);
                for (int polls = 0; polls < 50 && (window->GetWidth() != w || window->GetHeight() != h); ++polls) {
                    window->PollEvents();
                    std::this_thread::sleep_for(std::chrono::milliseconds{2});
                }
            }
            if (i % 16 == 5) {
                KqSettings::Values& settings = KqSettings::Get();
                settings.frame_gen = settings.frame_gen.load() == KqSettings::FrameGenOff ? KqSettings::FrameGenFsr3
                                                                                          : KqSettings::FrameGenOff;
            }
            presenter->Present(frame, false, true);
        }
        gpu_thread.join();
        scheduler.Finish();
    });
    EXPECT_EQ(presenter->FreeFrames(), presenter->PoolSize()) << printed;
    // Generation contexts were made at more than one size, and switching off freed them (how many
    // frames each generates depends on the measured pacing).
    EXPECT_GE(Occurrences(printed, "Frame generation: FSR 3.1 "), 2u) << printed;
    EXPECT_GE(Occurrences(printed, "Frame generation: off, its memory freed\n"), 1u) << printed;
}

// FSR 1 scales the display buffer into a window half as large again with its compute pass: the
// buffer's barrier covers that read (synchronization validation is on), and the picture arrives.
TEST_F(PresenterTest, TheWindowScalingPassReadsTheBufferAfterItsBarrier) {
    constexpr u32 WindowW = 960, WindowH = 540;
    KqSettings::Get().fsr1 = true;
    Start(WindowW, WindowH);
    if (static_cast<u32>(window->GetWidth()) != WindowW || static_cast<u32>(window->GetHeight()) != WindowH) {
        GTEST_SKIP() << "the display did not give the window its size";
    }
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    RunCapturingStdout([&] {
        for (int i = 0; i < 3; ++i) {
            presenter->Present(presenter->PrepareFrame(group, a), false, true);
        }
    });
    std::string why;
    EXPECT_TRUE(WindowShows(WindowW, WindowH, [](u32 x) { return RedBlue.At(x, WindowW); }, &why)) << why;
}

// Scaled output (render size 640x360, output 960x540): after the UI phase the display pass draws
// into the upscaler's host image of the output size, which frame preparation takes in place of the
// display buffer, so the window of the output size shows that picture 1:1 (red left, blue right)
// and not the buffer's own (green, white). The buffer is flipped three times after one display
// pass: each preparation finds the picture in the general layout again.
TEST_F(PresenterTest, AtAScaledOutputTheWindowShowsTheHostImageOfTheOutputSize) {
    constexpr u32 OutW = 960, OutH = 540;
    KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
    setenv("KQ_RENDER_RES", "640x360", 1);
    setenv("KQ_OUTPUT_RES", "960x540", 1);
    Start(OutW, OutH);
    if (static_cast<u32>(window->GetWidth()) != OutW || static_cast<u32>(window->GetHeight()) != OutH) {
        GTEST_SKIP() << "the display did not give the window its size";
    }
    Vulkan::TemporalUpscaler& up = presenter->GetRasterizer().GetUpscaler();
    ASSERT_TRUE(up.PartsForTests().config.ScaledSession());
    const VAddr buffer = MapBuffer(0, Width, Height, GreenWhite);
    const VAddr ui = MapBuffer(1, Width, Height, GreenWhite);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, buffer);
    Vulkan::FrameCapture::AddDisplayBuffer(buffer);

    // The game's UI target and its display buffer as the texture cache knows them.
    VideoCore::TextureCache& cache = presenter->GetRasterizer().GetTextureCache();
    const auto target_image = [&](VAddr address) {
        VideoCore::TextureCache::ImageDesc desc{};
        VideoCore::ImageInfo& info = desc.info;
        info.type = AmdGpu::ImageType::Color2D;
        info.pixel_format = vk::Format::eR8G8B8A8Unorm;
        info.num_bits = 32;
        info.size = {Width, Height, 1};
        info.pitch = Width;
        info.resources = {1, 1};
        info.num_samples = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
        info.guest_address = address;
        info.UpdateSize();
        desc.view_info.format = info.pixel_format;
        desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
        return cache.FindImage(desc);
    };
    const VideoCore::ImageId ui_target = target_image(ui);
    const VideoCore::ImageId display_buffer = target_image(buffer);

    RunCapturingStdout([&] {
        // A draw of a UI program into the UI target starts the UI phase; the next frame start
        // redirects the display pass.
        up.OnFrameStart();
        up.OnDraw(up.PartsForTests().config.UiTriggerVs(), ui_target, {}, false);
        ASSERT_TRUE(up.PartsForTests().ui.Phase());
        up.OnFrameStart();
        ASSERT_TRUE(up.PartsForTests().ui.DisplayRedirect());
        VideoCore::ImageViewInfo view_info{};
        view_info.format = vk::Format::eR8G8B8A8Unorm;
        Vulkan::TemporalUpscaler::Target target;
        ASSERT_TRUE(up.RedirectColor(display_buffer, view_info, target));
        ASSERT_EQ(target.width, OutW);
        ASSERT_EQ(target.height, OutH);
        // The display pass: red, with blue over the right half.
        const vk::RenderingAttachmentInfo attachment{
            .imageView = target.view,
            .imageLayout = target.layout,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearColorValue{std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}}},
        };
        const vk::CommandBuffer cmdbuf = presenter->GetRasterizer().GetScheduler().CommandBuffer();
        cmdbuf.beginRendering({.renderArea = {{0, 0}, {OutW, OutH}},
                               .layerCount = 1,
                               .colorAttachmentCount = 1,
                               .pColorAttachments = &attachment});
        const vk::ClearAttachment blue{
            .aspectMask = vk::ImageAspectFlagBits::eColor,
            .colorAttachment = 0,
            .clearValue = vk::ClearValue{vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}}}};
        const vk::ClearRect right{.rect = {{static_cast<s32>(OutW / 2), 0}, {OutW / 2, OutH}}, .layerCount = 1};
        cmdbuf.clearAttachments(blue, right);
        cmdbuf.endRendering();
    });
    Vulkan::TemporalUpscaler::Display display{};
    ASSERT_TRUE(up.DisplayOverride(buffer, display));
    EXPECT_EQ(display.width, OutW);
    for (int i = 0; i < 3; ++i) {
        Frame* const frame = presenter->PrepareFrame(group, buffer);
        presenter->Present(frame, false, true);
        if (i > 0) {
            EXPECT_EQ(frame->width, OutW);
            EXPECT_EQ(frame->height, OutH);
        }
    }
    std::string why;
    EXPECT_TRUE(WindowShows(OutW, OutH, [](u32 x) { return RedBlue.At(x, OutW); }, &why)) << why;
    unsetenv("KQ_RENDER_RES");
    unsetenv("KQ_OUTPUT_RES");
    Vulkan::FrameCapture::ResetForTests();
}

// Halvaris with `KQ_HV_OUTPUT_RES` above its scene (1280x720 over 640x360 here, the ratio of
// 3840x2160 over 1920x1080 at a size lavapipe reconstructs quickly): the display draw keeps the
// reconstruction for present time, and frame preparation takes the reconstructed 16-bit float
// picture, prepared on one thread and presented on another.
class HalvarisDisplay : public PresenterTest {
protected:
    void SetUp() override {
        PresenterTest::SetUp();
        setenv("KQ_HV_UPSCALE", "1", 1);
        setenv("KQ_HV_OUTPUT_RES", "1280x720", 1);
        KqSettings::Get().upscaler = KqSettings::UpscalerFsr3;
    }
    void TearDown() override {
        unsetenv("KQ_HV_UPSCALE");
        unsetenv("KQ_HV_OUTPUT_RES");
        KqSettings::Get().upscaler = KqSettings::UpscalerOff;
        PresenterTest::TearDown();
    }
    /// A linear texture-cache image of `format` at guest `address` (the preparing thread).
    VideoCore::ImageId CacheImage(VAddr address, vk::Format format, u32 bits, bool depth) {
        VideoCore::TextureCache::ImageDesc desc{};
        VideoCore::ImageInfo& info = desc.info;
        info.type = AmdGpu::ImageType::Color2D;
        info.pixel_format = format;
        info.num_bits = bits;
        info.size = {Width, Height, 1};
        info.pitch = Width;
        info.resources = {1, 1};
        info.num_samples = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
        info.guest_address = address;
        if (depth) {
            info.props.is_depth = 1;
            info.stencil_addr = address;
            desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
        }
        info.UpdateSize();
        desc.view_info.format = format;
        return presenter->GetRasterizer().GetTextureCache().FindImage(desc);
    }
    /// This frame's and the previous frame's camera on `depth` (identity view, near 0.1).
    static void CameraReady(Vulkan::CameraMotion& camera, VideoCore::ImageId depth) {
        StillCamera(camera);
        camera.OnGBufferPass(depth);
    }
    /// `count` frames of the game: the scene pass, the display draw, then the flip of `display`;
    /// presented on the test's thread. `camera`: the scene has a camera. Returns what was printed.
    std::string Frames(VAddr display, int count, bool camera = true) {
        const BufferAttributeGroup group = LinearGroup(Width, Height);
        Vulkan::TemporalUpscaler& up = presenter->GetRasterizer().GetUpscaler();
        FrameChannel channel;
        if (scene_address == 0) {
            scene_address = MapFlexible(kFixedBase + 0x800'0000, 4ull << 20);
            depth_address = MapFlexible(kFixedBase + 0xC00'0000, 4ull << 20);
        }
        testing::internal::CaptureStdout();
        std::thread gpu_thread{[&] {
            if (!scene) {
                presenter->RegisterVideoOutSurface(group, display);
                scene = CacheImage(scene_address, vk::Format::eR16G16B16A16Sfloat, 64, false);
                depth = CacheImage(depth_address, vk::Format::eD32Sfloat, 32, true);
            }
            for (int i = 0; i < count; ++i) {
                up.OnFrameStart();
                if (camera) {
                    CameraReady(presenter->GetRasterizer().GetCameraMotion(), depth);
                } else {
                    presenter->GetRasterizer().GetCameraMotion().InvalidateHistory(); // no camera block in this frame or the last
                }
                up.OnSceneColor(scene);
                up.OnHvDisplayDraw();
                Frame* const frame = presenter->PrepareFrame(group, display);
                reconstructed.push_back(up.PartsForTests().frame.Reconstructed());
                channel.Push(frame);
            }
        }};
        for (int i = 0; i < count; ++i) {
            presenter->Present(channel.Pop(), false, true);
        }
        gpu_thread.join();
        presenter->GetDrawScheduler().Finish();
        return testing::internal::GetCapturedStdout();
    }
    static u64 Count(const std::string& text, const std::string& what) {
        u64 count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    VAddr scene_address = 0;
    VAddr depth_address = 0;
    VideoCore::ImageId scene{};
    VideoCore::ImageId depth{};
    /// Per prepared frame: a reconstruction was recorded for it (with a larger output, by the
    /// preparation).
    std::vector<bool> reconstructed;
};

TEST_F(HalvarisDisplay, ALargerOutputReconstructsTheDisplayPictureAtPresentTime) {
    Start();
    Vulkan::TemporalUpscaler& up = presenter->GetRasterizer().GetUpscaler();
    ASSERT_TRUE(up.HvMode());
    ASSERT_EQ(up.PartsForTests().config.HvOutputWidth(), 1280u);
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    // The presenter's dump of the first frame (its trigger is read once per process: this case has
    // a process of its own).
    const fs::path dir = fs::temp_directory_path() / ("kq_halvaris_dump_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv("KQ_FRAME_DUMP_TRIGGER", (dir / "trigger").c_str(), 1);
    setenv("KQ_DUMP_DIR", dir.c_str(), 1);
    std::ofstream{dir / "trigger"} << "1";
    const std::string out = Frames(a, 3);
    EXPECT_EQ(Count(out, "Upscaler (Halvaris): temporal display reconstruction 640x360 -> 1280x720\n"), 1u) << out;
    ASSERT_TRUE(Vulkan::FinishDumps(20000));
    // Only the output frame: the game's display buffer was not the picture, and the frame holds
    // the reconstructed one (RGBA bytes), red left and blue right on every row.
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        files.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(files.size(), 1u);
    u32 out_w = 0, out_h = 0;
    ASSERT_EQ(std::sscanf(files[0].c_str(), "output_000_%ux%u.raw", &out_w, &out_h), 2) << files[0];
    const std::vector<u8> dumped = ReadFile(dir / files[0]);
    ASSERT_EQ(dumped.size(), std::size_t{out_w} * out_h * 4);
    u32 wrong = 0;
    for (u32 y = 0; y < out_h; ++y) {
        for (u32 x = 0; x < out_w; ++x) {
            if (std::abs(static_cast<int>(x) - static_cast<int>(out_w / 2)) < 16) {
                continue; // where filtering mixes the halves
            }
            const u8* texel = &dumped[(std::size_t{y} * out_w + x) * 4];
            const u32 want = RedBlue.At(x, out_w);
            const int r = (want >> 16) & 0xFF, g = (want >> 8) & 0xFF, b = want & 0xFF;
            wrong += std::abs(texel[0] - r) > 3 || std::abs(texel[1] - g) > 3 || std::abs(texel[2] - b) > 3 ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0u);
    unsetenv("KQ_DUMP_DIR");
    fs::remove_all(dir);
    EXPECT_EQ(Count(out, "upscaling the scene before the tonemap"), 0u) << "postponed, not before the tonemap";
    EXPECT_EQ(reconstructed, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(up.PartsForTests().passes.OutWidth(), 1280u);
    EXPECT_EQ(up.PartsForTests().frame.KeptHvDisplay().width, Width);
    EXPECT_FALSE(up.PartsForTests().frame.HvDisplayPending()) << "consumed by the preparation";
    std::string why;
    EXPECT_TRUE(WindowShows(Width, Height, [](u32 x) { return RedBlue.At(x, Width); }, &why)) << why;
    Vulkan::TemporalUpscaler::Display display{};
    EXPECT_FALSE(up.DisplayOverride(a, display)) << "no picture of the UI path";
}

TEST_F(HalvarisDisplay, WithTaaOrWithoutACameraNothingIsReconstructedAndTheGamesPictureIsShown) {
    Start();
    Vulkan::TemporalUpscaler& up = presenter->GetRasterizer().GetUpscaler();
    const VAddr a = MapBuffer(0, Width, Height, GreenWhite);
    KqSettings::Get().upscaler = KqSettings::UpscalerTaa;
    std::string out = Frames(a, 2);
    EXPECT_EQ(Count(out, "Upscaler (Halvaris)"), 0u) << out;
    EXPECT_EQ(reconstructed, (std::vector<bool>{false, false}));
    EXPECT_EQ(up.PartsForTests().passes.OutWidth(), 0u) << "no reconstruction resources were made";
    std::string why;
    EXPECT_TRUE(WindowShows(Width, Height, [](u32 x) { return GreenWhite.At(x, Width); }, &why)) << why;
}

// An output not larger than the scene: reconstructed before the tonemap as without it; a frame
// without a camera says so once and restarts the history.
TEST_F(HalvarisDisplay, AnOutputOfTheScenesSizeIsReconstructedBeforeTheTonemap) {
    setenv("KQ_HV_OUTPUT_RES", (std::to_string(Width) + "x" + std::to_string(Height)).c_str(), 1);
    Start();
    Vulkan::TemporalUpscaler& up = presenter->GetRasterizer().GetUpscaler();
    ASSERT_EQ(up.PartsForTests().config.HvOutputWidth(), Width);
    const VAddr a = MapBuffer(0, Width, Height, GreenWhite);
    std::string out = Frames(a, 2, false);
    EXPECT_EQ(Count(out, "Upscaler (Halvaris): frame without camera or scene depth\n"), 1u) << out;
    EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
    EXPECT_FALSE(up.PartsForTests().frame.HvDisplayPending());
    out = Frames(a, 2);
    EXPECT_EQ(Count(out, "Upscaler (Halvaris): upscaling the scene before the tonemap\n"), 1u) << out;
    EXPECT_EQ(Count(out, "temporal display reconstruction"), 0u) << out;
    EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
    EXPECT_EQ(up.PartsForTests().passes.OutWidth(), Width) << "at the scene's size";
}

/// Flips one display buffer `count` times, preparing and presenting on the test's thread.
void FlipOneBuffer(Presenter& presenter, VAddr address, int count) {
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter.RegisterVideoOutSurface(group, address);
    for (int i = 0; i < count; ++i) {
        presenter.Present(presenter.PrepareFrame(group, address), false, true);
    }
}

TEST_F(PresenterTest, FramesAheadWaitForTheFrameTwoBack) {
    setenv("KQ_FRAMES_AHEAD", "2", 1);
    Start();
    FlipOneBuffer(*presenter, MapBuffer(0, Width, Height, RedBlue), 5);
    EXPECT_EQ(presenter->FramesAheadWaits(), 3u) << "from the third frame on";
}

TEST_F(PresenterTest, FramesAheadOffNeverWaits) {
    setenv("KQ_FRAMES_AHEAD", "x", 1);
    Start();
    FlipOneBuffer(*presenter, MapBuffer(0, Width, Height, RedBlue), 4);
    EXPECT_EQ(presenter->FramesAheadWaits(), 0u);
}


// A frame of the window's size reaches the window byte for byte (the present step copies it), and
// frames are made in the swapchain's channel order for that.
TEST_F(PresenterTest, AFrameOfTheWindowsSizeReachesTheWindowByteForByte) {
    // Without the frame counter drawn over the picture.
    const bool show_fps = KqSettings::Get().show_fps.exchange(false);
    Start();
    const vk::Format surface = presenter->GetSwapchain().GetSurfaceFormat().format;
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    auto* words = reinterpret_cast<u32*>(a);
    u32 state = 99;
    for (u32 i = 0; i < Width * Height; ++i) {
        state = state * 1664525u + 1013904223u;
        const bool stripe = (i % Width / 7 + i / Width / 5) % 3 == 0;
        words[i] = 0xFF000000u | (stripe ? 0xF01020u : state >> 8);
    }
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    // The first frame is made before the window's size is known.
    presenter->Present(presenter->PrepareFrame(group, a), false, true);

    Frame* const frame = presenter->PrepareFrame(group, a);
    ASSERT_EQ(frame->width, Width);
    ASSERT_EQ(frame->height, Height);
    EXPECT_EQ(frame->format, surface == vk::Format::eB8G8R8A8Unorm ? surface : vk::Format::eR8G8B8A8Unorm);
    const Vulkan::Instance& instance = presenter->GetInstance();
    FrameGenStandIns::HostBuffer readback{instance.GetAllocator(), std::size_t{Width} * Height * 4};
    Vulkan::Scheduler& scheduler = presenter->GetDrawScheduler();
    const vk::CommandBuffer cmd = scheduler.CommandBuffer();
    Vulkan::HostPasses::RecordColorBarrier(cmd, frame->image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
                                           vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                           vk::AccessFlagBits2::eColorAttachmentWrite,
                                           vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
    cmd.copyImageToBuffer(frame->image, vk::ImageLayout::eGeneral, readback.buffer,
                          vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                              .imageExtent = {Width, Height, 1}});
    scheduler.Finish();
    presenter->Present(frame, false, true);
    vmaInvalidateAllocation(instance.GetAllocator(), readback.allocation, 0, VK_WHOLE_SIZE);
    const bool bgra = frame->format == vk::Format::eB8G8R8A8Unorm;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    std::string why = "no screenshot";
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<u8> shot = Screenshot(*window, Width, Height);
        std::size_t differ = shot.empty() ? 1 : 0, first = 0;
        for (std::size_t i = 0; i < shot.size() / 3; ++i) {
            const u8* texel = readback.mapped + 4 * i;
            const std::array<u8, 3> want{texel[bgra ? 2 : 0], texel[1], texel[bgra ? 0 : 2]};
            if (std::memcmp(&shot[3 * i], want.data(), 3) != 0 && differ++ == 0) {
                first = i;
            }
        }
        if (differ == 0) {
            why.clear();
            break;
        }
        why = shot.empty() ? why : std::to_string(differ) + " pixels differ, the first at " + std::to_string(first);
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    EXPECT_EQ(why, "");
    KqSettings::Get().show_fps = show_fps;
}

// A dump of a frame in the swapchain's BGRA order is written in RGBA order, as every frame was.
TEST_F(PresenterTest, ADumpTriggerWritesAFrameOfAnyChannelOrderAsRgba) {
    const fs::path dir = fs::temp_directory_path() / ("kq_presenter_dump_order_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path trigger = dir / "trigger";
    setenv("KQ_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    setenv("KQ_DUMP_DIR", dir.c_str(), 1);
    Start();
    const VAddr a = MapBuffer(0, Width, Height, RedBlue);
    const BufferAttributeGroup group = LinearGroup(Width, Height);
    presenter->RegisterVideoOutSurface(group, a);
    presenter->Present(presenter->PrepareFrame(group, a), false, true);
    std::ofstream{trigger} << "1";
    Frame* const frame = presenter->PrepareFrame(group, a);
    const vk::Format format = frame->format;
    presenter->Present(frame, false, true);
    presenter->GetDrawScheduler().Finish();
    ASSERT_TRUE(Vulkan::FinishDumps(20000));
    const std::vector<u8> output = ReadFile(dir / ("output_000_" + std::to_string(Width) + "x" +
                                                   std::to_string(Height) + ".raw"));
    ASSERT_EQ(output.size(), std::size_t{Width} * Height * 4) << vk::to_string(format);
    // Red on the left, blue on the right.
    const std::size_t right = std::size_t{Width - 1} * 4;
    EXPECT_EQ((std::array<u8, 4>{output[0], output[1], output[2], output[3]}), (std::array<u8, 4>{255, 0, 0, 255}))
        << vk::to_string(format);
    EXPECT_EQ((std::array<u8, 4>{output[right], output[right + 1], output[right + 2], output[right + 3]}),
              (std::array<u8, 4>{0, 0, 255, 255}))
        << vk::to_string(format);
    fs::remove_all(dir);
}

} // namespace vk_presenter_test
