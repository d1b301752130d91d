// Torquen's resolve taken over by the real upscaler on lavapipe, through the rasterizer's resolve
// hook: the motion pass against a CPU evaluation of its formula, the merge's clamps, the in-place
// and late reconstructions, and the rules around them. KQ_TQ_UPSCALE=1 is set before each
// rasterizer is built.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_image.h"
#include "tq_resolve_fixture.h"
#include "upscaler_fixture.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace TemporalUpscalerTest {
namespace tq_upscale_test {

using TqResolveTest::ResolveProgram;

constexpr u32 W = 64, H = 32;
constexpr u32 Objects = 40; // rows the object buffer holds; ids 40 to 63 have none

/// The game's buffers as the motion pass reads them.
struct ResolveData {
    std::vector<float> frame = std::vector<float>(128);
    std::vector<float> camera = std::vector<float>(128);
    std::vector<float> objects = std::vector<float>(Objects * 48);
};

/// The motion of pixel (x, y) by the formula of the motion pass, evaluated on the CPU.
std::array<float, 2> ExpectedMotion(const ResolveData& data, u32 x, u32 y, float d, u32 alpha,
                                    std::array<float, 2> jitter) {
    const float size[2] = {static_cast<float>(W), static_cast<float>(H)};
    const float uv_x = (static_cast<float>(x) + 0.5f) / size[0] - jitter[0] / size[0];
    const float uv_y = (static_cast<float>(y) + 0.5f) / size[1] - jitter[1] / size[1];
    const u32 object = static_cast<u32>(static_cast<float>(alpha) / 255.0f * 255.0f + 0.5f) & 63;
    if (object * 48 + 32 > data.objects.size()) {
        return {0.0f, 0.0f};
    }
    const auto F = [&](u32 i) { return data.frame[i]; };
    const auto C = [&](u32 i) { return data.camera[i]; };
    const float ray_x = (F(76) * uv_x + F(78)) * F(94) + F(92);
    const float ray_y = (F(77) * uv_y + F(79)) * F(95) + F(93);
    const float z = 1.0f / -(C(118) * d + C(119));
    const float view[2] = {z * ray_x, z * ray_y};
    const float* row = &data.objects[object * 48];
    float clip[4];
    for (u32 c = 0; c < 4; ++c) {
        clip[c] = view[0] * row[16 + c] + view[1] * row[20 + c] - z * row[24 + c] + row[28 + c];
    }
    const float prev_x = C(100) * clip[0] / clip[3] + C(102);
    const float prev_y = C(101) * clip[1] / clip[3] + C(103);
    return {(prev_x - uv_x) * size[0], (prev_y - uv_y) * size[1]};
}

/// Frames 16 ms apart however slowly the machine runs them: a gap over 200 ms would restart the history.
std::chrono::steady_clock::time_point SteadyFrames() {
    static std::chrono::steady_clock::time_point now{};
    return now += std::chrono::milliseconds(16);
}

class TqUpscale : public ReconstructionFixture {
protected:
    void TearDown() override {
        ReconstructionFixture::TearDown();
        unsetenv("KQ_TQ_UPSCALE");
        Vulkan::FrameCapture::ResetForTests();
        Vulkan::FrameCapture::display_width = 0;
        Vulkan::FrameCapture::display_height = 0;
    }
    /// Builds the rasterizer in Torquen's mode with FSR 3.1 and maps the resolve's buffers.
    TemporalUpscaler& Torquen() {
        Env("KQ_TQ_UPSCALE", "1");
        Vulkan::FrameCapture::ResetForTests();
        Vulkan::FrameCapture::display_width = 0;
        Vulkan::FrameCapture::display_height = 0;
        upscaler = &Upscaler();
        upscaler->SetClockForTests(&SteadyFrames);
        buffers = MapGuest(48 * MiB, MiB, 0x7a);
        return *upscaler;
    }
    /// Writes `data` into the guest buffers (each at an address the storage alignment does not
    /// divide) and returns the resolve program reading them; `camera_words` limits the camera's.
    ResolveProgram Program(const ResolveData& data, u32 camera_words = 128) {
        const VAddr frame = buffers + 0x1004, camera = buffers + 0x2008, objects = buffers + 0x400c;
        std::memcpy(reinterpret_cast<void*>(frame), data.frame.data(), data.frame.size() * 4);
        std::memcpy(reinterpret_cast<void*>(camera), data.camera.data(), data.camera.size() * 4);
        std::memcpy(reinterpret_cast<void*>(objects), data.objects.data(), data.objects.size() * 4);
        return ResolveProgram{0x430587e6,
                              {{frame, static_cast<u32>(data.frame.size() * 4)},
                               {camera, camera_words * 4},
                               {objects, static_cast<u32>(data.objects.size() * 4)}}};
    }
    static ResolveData RandomData(u32 seed, float tan_half_fov_y = 0.0f) {
        ResolveData data;
        std::mt19937 random{seed};
        std::uniform_real_distribution<float> small{-0.05f, 0.05f};
        data.frame[76] = 2.0f, data.frame[78] = -1.0f, data.frame[94] = 1.1f, data.frame[92] = 0.02f;
        data.frame[77] = -2.0f, data.frame[79] = 1.0f, data.frame[95] = 0.9f, data.frame[93] = tan_half_fov_y;
        data.camera[118] = -1.0f, data.camera[119] = -0.5f;
        data.frame[98] = 123.0f; // zeroed by the host when the resolve is taken over
        data.camera[100] = 0.5f, data.camera[101] = -0.5f, data.camera[102] = 0.5f, data.camera[103] = 0.5f;
        for (u32 o = 0; o < Objects; ++o) {
            float* row = &data.objects[o * 48];
            for (u32 i = 0; i < 48; ++i) {
                row[i] = small(random);
            }
            row[16] += 1.0f;  // x column
            row[21] += 1.0f;  // y column
            row[27] -= 1.0f;  // z column's w: the previous clip w grows with the distance
            row[31] += 0.25f; // w column's w
        }
        return data;
    }

    /// The g-buffer of a frame: depth (per-pixel values), object ids in alpha, the scene colour.
    struct Targets {
        VideoCore::ImageId depth, ids, color;
        std::vector<float> depths;
        std::vector<u8> alphas;
    };
    Targets MakeTargets(u32 w = W, u32 h = H) {
        Targets t;
        t.depth = CacheImage(vk::Format::eD32Sfloat, 32, w, h, true);
        t.ids = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, w, h);
        t.color = CacheImage(vk::Format::eB10G11R11UfloatPack32, 32, w, h);
        std::vector<u8> ids(w * h * 4);
        for (u32 i = 0; i < w * h; ++i) {
            t.depths.push_back(0.1f + 0.8f * static_cast<float>((i * 37) % 101) / 100.0f);
            t.alphas.push_back(static_cast<u8>((i * 13) % 128)); // ids above 63 wrap
            ids[4 * i + 3] = t.alphas.back();
        }
        Recording([&] {
            FillBytes(t.ids, ids.data(), ids.size(), vk::ImageAspectFlagBits::eColor);
            FillBytes(t.depth, t.depths.data(), t.depths.size() * 4, vk::ImageAspectFlagBits::eDepth);
            // 0x3c0 in each field: 1.0, 1.0 and (10 bits) 0.5 per texel.
            const std::vector<u32> packed(w * h, (0x1e0u << 22) | (0x3c0u << 11) | 0x3c0u);
            FillBytes(t.color, packed.data(), packed.size() * 4, vk::ImageAspectFlagBits::eColor);
        });
        return t;
    }
    void FillBytes(VideoCore::ImageId id, const void* data, std::size_t bytes, vk::ImageAspectFlagBits aspect) {
        VideoCore::Image& image = Get(id);
        auto buffer = std::make_unique<VideoCore::Buffer>(device->instance, 0, bytes,
                                                          VideoCore::MemoryType::HostUncached, "targets");
        std::memcpy(buffer->MappedData().data(), data, bytes);
        buffer->Flush(0, bytes);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eTransferDstOptimal,
                                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        rasterizer->GetRuntime().FlushBarriers();
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {image.info.size.width, image.info.size.height, 1}};
        device->scheduler.CommandBuffer().copyBufferToImage(buffer->Handle(), image.GetImage(),
                                                            vk::ImageLayout::eTransferDstOptimal, region);
        staging.push_back(std::move(buffer));
    }
    /// A frame: its start, the g-buffer and scene-colour hooks, then the resolve through the
    /// rasterizer. Returns what was printed.
    std::string Frame(const Targets& t, const ResolveProgram& program, bool start = true) {
        std::string printed;
        Recording([&] {
            testing::internal::CaptureStdout();
            if (start) {
                upscaler->OnFrameStart();
            }
            upscaler->OnTqGBuffer(t.depth, t.ids);
            upscaler->OnTqSceneColor(t.color);
            rasterizer->ReplaceTqResolve(program.info);
            device->scheduler.Finish();
            printed = testing::internal::GetCapturedStdout();
        });
        return printed;
    }
    /// The R16G16 motion image as floats.
    std::vector<float> Motion() {
        const std::vector<u8> bytes = Read((*upscaler).PartsForTests().passes.MotionImage(), W, H, 4);
        std::vector<float> values(bytes.size() / 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            u16 half;
            std::memcpy(&half, &bytes[2 * i], 2);
            values[i] = HalfToFloat(half);
        }
        return values;
    }
    static u64 Count(const std::string& text, const std::string& what) {
        u64 count = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    }

    /// Registers a 128x64 display buffer (twice the scene) and returns its address.
    VAddr LargerDisplay(VideoCore::ImageId& display) {
        display = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, 2 * W, 2 * H);
        const VAddr address = Get(display).info.guest_address;
        Vulkan::FrameCapture::AddDisplayBuffer(address);
        Vulkan::FrameCapture::display_width = 2 * W;
        Vulkan::FrameCapture::display_height = 2 * H;
        return address;
    }

    VAddr buffers = 0;
};

// Equal scene and display sizes: the resolve is reconstructed in place, merged into the game's
// target (marked GPU-modified), and its motion matches the CPU's evaluation pixel by pixel,
// including zero motion where the object's row lies past the game's buffer.
TEST_F(TqUpscale, InPlaceResolveMotionMatchesTheFormulaAndMergesIntoTheGamesTarget) {
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    ASSERT_TRUE(Get(t.color).usage_flags & vk::ImageUsageFlagBits::eStorage) << "lavapipe stores B10G11R11";
    const ResolveData data = RandomData(7);
    const ResolveProgram program = Program(data);
    ASSERT_NE(reinterpret_cast<const u32*>(buffers + 0x1004)[98], 0u);
    const std::string printed = Frame(t, program);
    EXPECT_NE(printed.find("Upscaler (Torquen): running in place of the TAA resolve 430587e6\n"), std::string::npos)
        << printed;
    EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
    EXPECT_FALSE(up.TqLatePending());
    EXPECT_EQ(up.PartsForTests().frame.TqScene()[0], W);
    EXPECT_EQ(up.PartsForTests().passes.OutWidth(), W) << "scale 1";
    EXPECT_FLOAT_EQ(up.PartsForTests().tq_vertical_fov, 1.0472f) << "tan_half_fov_y 0 keeps the default";
    EXPECT_EQ(reinterpret_cast<const float*>(buffers + 0x1004)[98], 0.0f);
    EXPECT_TRUE(True(Get(t.color).flags & VideoCore::ImageFlagBits::GpuModified));

    const std::array<float, 2> jitter = up.PartsForTests().config.Jitter();
    std::vector<float> motion;
    Recording([&] { motion = Motion(); });
    u32 still = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const u32 i = y * W + x;
            const std::array<float, 2> expected = ExpectedMotion(data, x, y, t.depths[i], t.alphas[i], jitter);
            still += expected[0] == 0.0f && expected[1] == 0.0f ? 1 : 0;
            for (u32 c = 0; c < 2; ++c) {
                ASSERT_NEAR(motion[2 * i + c], expected[c], 0.02f + 2e-3f * std::fabs(expected[c]))
                    << x << "," << y << " object " << (t.alphas[i] & 63);
            }
        }
    }
    EXPECT_GT(still, 0u) << "some pixels name objects the buffer does not hold";
    EXPECT_LT(still, W * H / 2);

    // The merged target holds the reconstruction of the flat picture: (1, 1, 0.5) in 11/11/10 bits.
    std::vector<u8> merged;
    Recording([&] {
        rasterizer->GetRuntime().Transit(Get(t.color), vk::ImageLayout::eGeneral,
                                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        rasterizer->GetRuntime().FlushBarriers();
        merged = Read(Get(t.color).GetImage(), W, H, 4);
    });
    for (u32 i = 0; i < W * H; ++i) {
        u32 packed;
        std::memcpy(&packed, &merged[4 * i], 4);
        const u32 r = packed & 0x7ff, g = (packed >> 11) & 0x7ff, b = packed >> 22;
        ASSERT_NEAR(static_cast<int>(r), 0x3c0, 8) << i;
        ASSERT_NEAR(static_cast<int>(g), 0x3c0, 8) << i;
        ASSERT_NEAR(static_cast<int>(b), 0x1e0, 8) << i;
    }
}

// The merge: components above 65024 become 65024, negative ones and NaN 0, the rest pass; mode 1
// writes the motion as colours.
TEST_F(TqUpscale, TheMergeClampsToWhatTheTargetHoldsAndModeOneShowsMotion) {
    TemporalUpscaler& up = Torquen();
    const VideoCore::ImageId scene = CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, 8, 8);
    const VideoCore::ImageId upscaled_id = CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, 8, 8);
    const VideoCore::ImageId motion_id = CacheImage(vk::Format::eR16G16Sfloat, 32, 8, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::array<float, 4> inputs{-2.0f, nan, 65504.0f, 1.5f};
    std::vector<u16> upscaled, motion;
    for (u32 i = 0; i < 64; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            const float in = inputs[(i + c) % 4];
            upscaled.push_back(c == 3 ? FloatToHalf(0.25f) : in != in ? u16{0x7e00} : FloatToHalf(in));
        }
        motion.push_back(FloatToHalf(16.0f));
        motion.push_back(FloatToHalf(-8.0f));
    }
    Recording([&] {
        up.CreateTqPipelines();
        Fill(upscaled_id, upscaled);
        Fill(motion_id, motion);
        vk::ImageView views[2];
        for (u32 i = 0; i < 2; ++i) {
            VideoCore::Image& image = Get(i == 0 ? upscaled_id : motion_id);
            rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
            views[i] = up.CachedView(image, image.info.pixel_format, vk::ImageAspectFlagBits::eColor);
        }
        for (const u32 mode : {0u, 1u}) {
            VideoCore::Image& image = Get(scene);
            rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderWrite);
            rasterizer->GetRuntime().FlushBarriers();
            const vk::ImageView view = up.CachedView(image, image.info.pixel_format, vk::ImageAspectFlagBits::eColor);
            up.RecordTqMerge(device->scheduler.CommandBuffer(), views[0], view, views[1], 8, 8, mode);
            const std::vector<float> out = ReadScene(scene);
            const std::array<float, 4> expected_mode1{0.5f, 0.125f, 0.5f * std::sqrt(320.0f) / 16.0f, 1.0f};
            for (u32 i = 0; i < 64; ++i) {
                for (u32 c = 0; c < 4; ++c) {
                    float expected = 1.0f;
                    if (mode == 1) {
                        expected = expected_mode1[c];
                    } else if (c < 3) {
                        const float in = inputs[(i + c) % 4];
                        expected = in > 0.0f ? std::min(in, 65024.0f) : 0.0f;
                    }
                    ASSERT_NEAR(out[4 * i + c], expected, 1e-3f * std::max(1.0f, expected)) << mode << " " << i << " " << c;
                }
            }
        }
        device->scheduler.Finish();
    });
}

// A 64x32 scene under a 128x64 display buffer: the resolve is kept; the composite draw into the
// display buffer that samples the scene reads the 128x64 reconstruction (its line once). A frame
// whose scene no draw scaled gives its line at the next resolve; a second resolve in a frame is
// refused.
TEST_F(TqUpscale, ALargerDisplayBufferDefersToTheCompositeRead) {
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    const VideoCore::ImageId display = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, 2 * W, 2 * H);
    const VAddr display_address = Get(display).info.guest_address;
    Vulkan::FrameCapture::AddDisplayBuffer(display_address);
    Vulkan::FrameCapture::display_width = 2 * W;
    Vulkan::FrameCapture::display_height = 2 * H;
    const ResolveProgram program = Program(RandomData(11));
    std::string printed = Frame(t, program);
    EXPECT_TRUE(up.TqLatePending());
    EXPECT_FALSE(up.PartsForTests().frame.Reconstructed()) << "nothing reconstructed yet";
    EXPECT_TRUE(up.TqUpscaling(W, H));
    EXPECT_EQ(up.PartsForTests().passes.OutWidth(), 2 * W);

    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eB10G11R11UfloatPack32;
    Recording([&] {
        EXPECT_FALSE(up.TqComposites(t.color)) << "no composite draw yet";
        up.OnTqDraw(0);
        EXPECT_FALSE(up.TqComposites(t.color));
        up.OnTqDraw(display_address);
        EXPECT_TRUE(up.TqComposites(t.color));
        EXPECT_FALSE(up.TqComposites(t.ids)) << "not the scene's format";
        EXPECT_TRUE(up.RedirectsSampled(t.color));
        vk::ImageView view{};
        vk::ImageLayout layout{};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(up.RedirectSampled(t.color, info, view, layout));
        vk::ImageView again{};
        ASSERT_TRUE(up.RedirectSampled(t.color, info, again, layout));
        device->scheduler.Finish();
        printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(view, again);
        EXPECT_EQ(view, up.TqOutputView(Vulkan::LiverpoolToVK::ComponentMapping(info.mapping)));
        EXPECT_EQ(layout, vk::ImageLayout::eGeneral);
        EXPECT_TRUE(up.PartsForTests().frame.Reconstructed());
    });
    EXPECT_EQ(printed, "Upscaler (Torquen): scene 64x32 upscaled to 128x64 where the game scales it into the display "
                       "buffer\n");

    // A second resolve in the same frame is not taken.
    printed = Frame(t, program, false);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(reinterpret_cast<const float*>(buffers + 0x1004)[98], 0.0f);

    // A frame whose scene no draw scaled: said at the next resolve, once.
    printed = Frame(t, program);
    printed += Frame(t, program);
    printed += Frame(t, program);
    EXPECT_EQ(Count(printed, "Upscaler (Torquen): no draw scaled the 64x32 scene to 128x64; the game's own scaling "
                             "showed it\n"),
              1u)
        << printed;
}

// The g-buffer's depth is not replaced by a smaller one later in the frame; the field of view
// follows tan_half_fov_y; buffers shorter than the words the pass reads refuse the path once.
TEST_F(TqUpscale, GBufferFieldOfViewAndShortBuffers) {
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    const VideoCore::ImageId small = CacheImage(vk::Format::eD32Sfloat, 32, W / 2, H / 2, true);
    const VideoCore::ImageId larger = CacheImage(vk::Format::eD32Sfloat, 32, 2 * W, H, true);
    Recording([&] {
        up.OnTqGBuffer(t.depth, t.ids);
        up.OnTqGBuffer(small, t.color);
        EXPECT_EQ(up.TqDepth(), t.depth);
        EXPECT_EQ(up.PartsForTests().frame.TqObjectIds(), t.ids);
        up.OnTqGBuffer(larger, t.color);
        EXPECT_EQ(up.TqDepth(), larger);
    });

    std::string printed = Frame(t, Program(RandomData(3, std::tan(0.5f))));
    EXPECT_TRUE(up.PartsForTests().frame.Reconstructed()) << printed;
    EXPECT_NEAR(up.PartsForTests().tq_vertical_fov, 1.0f, 1e-5f);

    printed = Frame(t, Program(RandomData(3), 100));
    printed += Frame(t, Program(RandomData(3), 100));
    EXPECT_EQ(Count(printed, "Upscaler (Torquen): the resolve's buffers are too small (frame 128 words, camera 100 "
                             "words)\n"),
              1u)
        << printed;
    EXPECT_TRUE(up.PartsForTests().frame.HistoryReset());
    EXPECT_EQ(Count(printed, "running in place"), 0u);
}

// A wanted frame generator gets, at each resolve taken in place, the scene's size, the motion pass
// run a second time into its own image, no jitter and Torquen's camera (far plane 3000, the field
// of view of tan_half_fov_y); a history restart marks the capture invalid. The second display draw
// after the resolve hands over the picture before the UI, once.
TEST_F(TqUpscale, FrameGenerationGetsTheResolvesMotionAndTheSecondDisplayDrawsPicture) {
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    const VideoCore::ImageId display = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, W, H);
    TestImage motion{device->instance, vk::Format::eR16G16Sfloat,
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc, W, H};
    FrameGenDouble fg;
    fg.motion = motion.image.image;
    fg.motion_view = *motion.view;
    Vulkan::FrameGenerator generator{device->instance, device->scheduler};
    Installed<Vulkan::FrameGenerator, FrameGenDouble> installed{&fg};
    up.SetFrameGenerator(&generator);
    const ResolveProgram program = Program(RandomData(5, std::tan(0.6f)));

    std::string printed = Frame(t, program);
    ASSERT_TRUE(up.PartsForTests().frame.Reconstructed()) << printed;
    ASSERT_EQ(fg.begins.size(), 1u);
    EXPECT_EQ(fg.begins[0], (std::array<u32, 2>{W, H}));
    ASSERT_EQ(fg.ends.size(), 1u);
    EXPECT_EQ(fg.ends[0].jitter, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_FALSE(fg.ends[0].valid) << "the first frame restarts the history";
    EXPECT_EQ(fg.ends[0].camera.near_plane, up.PartsForTests().tq_near_plane);
    EXPECT_EQ(fg.ends[0].camera.far_plane, 3000.0f);
    EXPECT_NEAR(fg.ends[0].camera.vertical_fov, 1.2f, 1e-5f);
    Recording([&] {
        const std::vector<u8> theirs = Read(motion.image.image, W, H, 4);
        EXPECT_EQ(theirs, Read(up.PartsForTests().passes.MotionImage(), W, H, 4));
        EXPECT_NE(std::count(theirs.begin(), theirs.end(), u8{0}), static_cast<std::ptrdiff_t>(theirs.size()))
            << "the cameras differ: some motion";
    });

    printed = Frame(t, program);
    ASSERT_EQ(fg.ends.size(), 2u) << printed;
    EXPECT_TRUE(fg.ends[1].valid) << "the history goes on";
    Recording([&] {
        up.OnTqDisplayDraw({});
        up.OnTqDisplayDraw(display);
        EXPECT_TRUE(fg.hudless.empty()) << "an empty target counts for nothing; one draw so far";
        up.OnTqDisplayDraw(display);
        ASSERT_EQ(fg.hudless.size(), 1u);
        EXPECT_EQ(fg.hudless[0].image, Get(display).GetImage());
        EXPECT_EQ(fg.hudless[0].width, W);
        up.OnTqDisplayDraw(display);
        EXPECT_EQ(fg.hudless.size(), 1u) << "once per resolve";
        device->scheduler.Finish();
    });

    // The next resolve counts the display draws again; without a generator nothing is captured.
    Frame(t, program);
    Recording([&] {
        up.OnTqDisplayDraw(display);
        up.OnTqDisplayDraw(display);
        EXPECT_EQ(fg.hudless.size(), 2u);
        device->scheduler.Finish();
    });
    up.SetFrameGenerator(nullptr);
    Frame(t, program);
    EXPECT_EQ(fg.begins.size(), 3u);
    Recording([&] {
        up.OnTqDisplayDraw(display);
        up.OnTqDisplayDraw(display);
        EXPECT_EQ(fg.hudless.size(), 2u);
    });
}

// The scan trigger (KQ_TQ_UPSCALE_SCAN, a path set for this file's process) is taken only by a
// resolve kept for the composite: it says the scene's size, then each draw's colour target; a
// trigger laid while draws are still listed is left for later.
TEST_F(TqUpscale, TheScanTriggerIsTakenByADeferredResolveAndListsTheDraws) {
    const char* trigger = std::getenv("KQ_TQ_UPSCALE_SCAN");
    ASSERT_NE(trigger, nullptr);
    const auto lay = [&] { std::ofstream{trigger} << "scan"; };
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    const ResolveProgram program = Program(RandomData(13));
    lay();
    std::string printed = Frame(t, program);
    EXPECT_TRUE(up.PartsForTests().frame.Reconstructed()) << printed;
    EXPECT_EQ(Count(printed, "TQ scan"), 0u) << printed;
    EXPECT_TRUE(std::filesystem::exists(trigger)) << "in place: the trigger stays";

    VideoCore::ImageId display;
    const VAddr address = LargerDisplay(display);
    printed = Frame(t, program);
    EXPECT_TRUE(up.TqLatePending());
    EXPECT_EQ(Count(printed, "TQ scan: resolve of a 64x32 scene\n"), 1u) << printed;
    EXPECT_FALSE(std::filesystem::exists(trigger));
    Recording([&] {
        testing::internal::CaptureStdout();
        up.OnTqDraw(address);
        up.OnTqDraw(0);
        printed = testing::internal::GetCapturedStdout();
    });
    char expected[96];
    std::snprintf(expected, sizeof(expected), "TQ scan: draw into MRT0 at %#llx\nTQ scan: draw into MRT0 at 0\n",
                  static_cast<unsigned long long>(address));
    EXPECT_EQ(printed, expected);

    lay();
    printed = Frame(t, program);
    EXPECT_EQ(Count(printed, "TQ scan: resolve"), 0u) << printed;
    EXPECT_TRUE(std::filesystem::exists(trigger));
    std::filesystem::remove(trigger);
}

// The resolve path counts its reconstructions and the history restarts among them (the line every
// 1200 of them is the frame detection's, tested there): the first frame restarts, the next goes on.
TEST_F(TqUpscale, ReconstructionsCountTheirHistoryRestarts) {
    TemporalUpscaler& up = Torquen();
    const Targets t = MakeTargets();
    const ResolveProgram program = Program(RandomData(17));
    std::string printed = Frame(t, program);
    ASSERT_TRUE(up.PartsForTests().frame.Reconstructed()) << printed;
    EXPECT_EQ(up.PartsForTests().frame.TqReconstructionCounts()[0], 1u);
    EXPECT_EQ(up.PartsForTests().frame.TqReconstructionCounts()[1], 1u) << "the first frame restarts the history";
    printed = Frame(t, program);
    ASSERT_TRUE(up.PartsForTests().frame.Reconstructed()) << printed;
    EXPECT_EQ(up.PartsForTests().frame.TqReconstructionCounts()[0], 2u);
    EXPECT_EQ(up.PartsForTests().frame.TqReconstructionCounts()[1], 1u) << "the second goes on with it";
    EXPECT_EQ(Count(printed, "history restarts"), 0u) << printed;
}

} // namespace tq_upscale_test
} // namespace TemporalUpscalerTest
