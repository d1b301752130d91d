// The temporal upscaler of a real rasterizer on lavapipe: the fixtures of its tests (settings kept
// and restored, uploads and read-backs of its images, texture-cache images with a ready camera).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"
#include "shim/dellmast_settings.h"
#include "still_camera.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace TemporalUpscalerTest {

using namespace RasterizerTest;
using Vulkan::TemporalUpscaler;

/// IEEE half floats, for the 16-bit images.
inline float HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? NAN : INFINITY;
    } else {
        value = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    }
    return sign ? -value : value;
}
inline u16 FloatToHalf(float f) {
    // Exact for the values the tests use (normal halves).
    if (f == 0.0f) {
        return 0;
    }
    int exponent = 0;
    const float m = std::frexp(std::fabs(f), &exponent); // f = m 2^e, m in [0.5, 1)
    const u32 mantissa = static_cast<u32>(std::lround((m * 2.0f - 1.0f) * 1024.0f));
    return static_cast<u16>((f < 0 ? 0x8000 : 0) | ((exponent - 1 + 15) << 10) | (mantissa & 1023));
}

class UpscalerFixture : public RasterizerFixture {
protected:
    void SetUp() override {
        RasterizerFixture::SetUp();
        KqSettings::Values& s = KqSettings::Get();
        saved = {s.upscaler.load(), s.preset.load(), s.output_res.load(), s.jitter.load(), s.sharpen.load(),
                 s.sharpness.load(), s.reactive.load()};
        s.upscaler = KqSettings::UpscalerFsr3;
        s.preset = KqSettings::Quality;
        s.output_res = 1;
        s.jitter = false;
        s.sharpen = false;
        s.reactive = false;
    }
    void TearDown() override {
        // Uploads recorded last may not have been submitted yet.
        if (device != nullptr) {
            device->scheduler.Finish();
        }
        staging.clear();
        RasterizerFixture::TearDown();
        // The cases share a process: each reads the environment it set when it builds.
        for (const char* name : {"KQ_UPSCALER", "KQ_HV_UPSCALE", "KQ_HV_OUTPUT_RES", "KQ_OUTPUT_RES", "KQ_UI_TRIGGER_VS",
                                 "KQ_PRESET_FILE", "KQ_TAA_DIAGNOSTICS", "KQ_UPSCALE_BEFORE_CS",
                                 "KQ_RENDER_RES"}) {
            unsetenv(name);
        }
        KqSettings::Values& s = KqSettings::Get();
        s.upscaler = saved.upscaler;
        s.preset = saved.preset;
        s.output_res = saved.output;
        s.jitter = saved.jitter;
        s.sharpen = saved.sharpen;
        s.sharpness = saved.sharpness;
        s.reactive = saved.reactive;
    }
    /// Builds the rasterizer (reading the environment now) and returns its upscaler.
    TemporalUpscaler& Upscaler(std::string* printed = nullptr) {
        testing::internal::CaptureStdout();
        Build();
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed != nullptr) {
            *printed = out;
        }
        return rasterizer->GetUpscaler();
    }
    /// Runs `func` on the recording thread.
    template <typename F>
    void Recording(F&& func) {
        OnGpuThread(std::forward<F>(func));
    }

    /// Records an upload of `bytes` into `image` (w x h), left in the general layout.
    void Upload(vk::Image image, u32 w, u32 h, const void* data, std::size_t bytes) {
        auto buffer = std::make_unique<VideoCore::Buffer>(device->instance, 0, bytes, VideoCore::MemoryType::HostUncached,
                                                          "upload");
        std::memcpy(buffer->MappedData().data(), data, bytes);
        buffer->Flush(0, bytes);
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        Barrier(cmdbuf, image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {w, h, 1}};
        cmdbuf.copyBufferToImage(buffer->Handle(), image, vk::ImageLayout::eTransferDstOptimal, region);
        Barrier(cmdbuf, image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
        staging.push_back(std::move(buffer));
    }
    /// The bytes of `image` (general layout), after everything recorded so far.
    std::vector<u8> Read(vk::Image image, u32 w, u32 h, u32 texel_bytes) {
        const u64 bytes = u64{w} * h * texel_bytes;
        VideoCore::Buffer out{device->instance, 0, bytes, VideoCore::MemoryType::HostCached, "readback"};
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        Barrier(cmdbuf, image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {w, h, 1}};
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eGeneral, out.Handle(), region);
        device->scheduler.Finish();
        out.Invalidate(0, bytes);
        std::vector<u8> result(bytes);
        std::memcpy(result.data(), out.MappedData().data(), bytes);
        return result;
    }
    std::vector<float> ReadHalf4(vk::Image image, u32 w, u32 h) {
        const std::vector<u8> bytes = Read(image, w, h, 8);
        std::vector<float> values(bytes.size() / 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            u16 half;
            std::memcpy(&half, &bytes[2 * i], 2);
            values[i] = HalfToFloat(half);
        }
        return values;
    }
    std::vector<float> ReadFloat4(vk::Image image, u32 w, u32 h) {
        const std::vector<u8> bytes = Read(image, w, h, 16);
        std::vector<float> values(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), bytes.size());
        return values;
    }
    static void Barrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    struct Saved {
        int upscaler, preset, output;
        bool jitter, sharpen;
        float sharpness;
        bool reactive;
    } saved{};
    std::vector<std::unique_ptr<VideoCore::Buffer>> staging;
};

/// Sets an environment variable for the test's process.
inline void Env(const char* name, const char* value) {
    setenv(name, value, 1);
}


/// The upscaler's hooks on texture-cache images: a scene colour, the camera's depth and others.
class ReconstructionFixture : public UpscalerFixture {
protected:
    /// A `w` x `h` image of `format` (`bits` per texel) at a fresh guest surface; `depth`: a depth target.
    VideoCore::ImageId CacheImage(vk::Format format, u32 bits, u32 w, u32 h, bool depth = false) {
        const VAddr address = MapGuest(next_surface, 1 * MiB, 0x51 + static_cast<u32>(next_surface / MiB));
        next_surface += 1 * MiB;
        VideoCore::ImageId id{};
        OnGpuThread([&] {
            VideoCore::TextureCache::ImageDesc desc{.info = LinearSurface(address)};
            desc.info.pixel_format = format;
            desc.info.num_bits = bits;
            desc.info.size = {w, h, 1};
            desc.info.pitch = w;
            if (depth) {
                desc.info.props.is_depth = 1;
                desc.info.stencil_addr = address;
                desc.info.stencil_size = 0;
                desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
            }
            desc.info.UpdateSize();
            desc.view_info.format = format;
            id = rasterizer->GetTextureCache().FindImage(desc);
        });
        EXPECT_TRUE(id);
        return id;
    }
    VideoCore::Image& Get(VideoCore::ImageId id) {
        return rasterizer->GetTextureCache().GetImage(id);
    }
    /// Records an upload of RGBA16F `halves` into texture-cache image `id` (recording thread).
    void Fill(VideoCore::ImageId id, const std::vector<u16>& halves) {
        VideoCore::Image& image = Get(id);
        auto buffer = std::make_unique<VideoCore::Buffer>(device->instance, 0, halves.size() * 2,
                                                          VideoCore::MemoryType::HostUncached, "scene");
        std::memcpy(buffer->MappedData().data(), halves.data(), halves.size() * 2);
        buffer->Flush(0, halves.size() * 2);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eTransferDstOptimal,
                                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        rasterizer->GetRuntime().FlushBarriers();
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {image.info.size.width, image.info.size.height, 1}};
        device->scheduler.CommandBuffer().copyBufferToImage(buffer->Handle(), image.GetImage(),
                                                            vk::ImageLayout::eTransferDstOptimal, region);
        staging.push_back(std::move(buffer));
    }
    /// Records a clear of depth image `id` to `value` (recording thread).
    void ClearDepth(VideoCore::ImageId id, float value) {
        VideoCore::Image& image = Get(id);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eTransferDstOptimal,
                                          vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        rasterizer->GetRuntime().FlushBarriers();
        device->scheduler.CommandBuffer().clearDepthStencilImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                                                 vk::ClearDepthStencilValue{value, 0},
                                                                 vk::ImageSubresourceRange{
                                                                     vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1});
    }
    /// The RGBA16F texels of texture-cache image `id` as floats (recording thread).
    std::vector<float> ReadScene(VideoCore::ImageId id) {
        VideoCore::Image& image = Get(id);
        rasterizer->GetRuntime().Transit(image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTransfer,
                                  vk::AccessFlagBits2::eTransferRead);
        rasterizer->GetRuntime().FlushBarriers();
        return ReadHalf4(image.GetImage(), image.info.size.width, image.info.size.height);
    }
    /// This frame's and the previous frame's camera (identity view, near 0.1) on depth `depth`,
    /// rendering `render_width` x `render_height`.
    void CameraReady(VideoCore::ImageId depth, float render_width = 1280.0f, float render_height = 720.0f) {
        Vulkan::CameraMotion& camera = rasterizer->GetCameraMotion();
        testing::internal::CaptureStdout();
        StillCamera(camera, render_width, render_height);
        testing::internal::GetCapturedStdout();
        camera.OnGBufferPass(depth);
        ASSERT_TRUE(camera.Ready());
    }

    /// Two native frames with `backend`: a trigger without a scene colour, then one with it.
    void NativeFrames(int backend);

    /// An RGBA16F scene colour and a D32 depth of w x h, with a known picture (as read back).
    struct Scene {
        VideoCore::ImageId color, depth;
        std::vector<u16> halves;
        std::vector<float> picture;
    };
    Scene MakeScene(u32 w, u32 h) {
        Scene scene;
        scene.color = CacheImage(vk::Format::eR16G16B16A16Sfloat, 64, w, h);
        scene.depth = CacheImage(vk::Format::eD32Sfloat, 32, w, h, true);
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const std::array<float, 4> texel{0.0625f * static_cast<float>(x % 16), 0.5f,
                                                 0.125f * static_cast<float>(y % 8), 0.75f};
                for (const float v : texel) {
                    scene.halves.push_back(FloatToHalf(v));
                    scene.picture.push_back(HalfToFloat(FloatToHalf(v)));
                }
            }
        }
        return scene;
    }
    /// One frame on the recording thread: frame start, the camera, the picture, the scene colour and
    /// the trigger. Returns what was printed.
    std::string TriggerFrame(const Scene& scene) {
        TemporalUpscaler& up = *upscaler;
        testing::internal::CaptureStdout();
        up.OnFrameStart();
        std::string printed = testing::internal::GetCapturedStdout();
        CameraReady(scene.depth);
        ClearDepth(scene.depth, 0.5f);
        Fill(scene.color, scene.halves);
        up.OnSceneColor(scene.color);
        testing::internal::CaptureStdout();
        up.OnDispatch(up.PartsForTests().config.TriggerHash());
        return printed + testing::internal::GetCapturedStdout();
    }

    TemporalUpscaler* upscaler = nullptr;
    u64 next_surface = 0;
};


constexpr u64 UiProgram = 0x24042a9b;

/// The UI at the output size: RGBA8 images, display buffers registered with video out, clears of
/// redirected targets.
class UiFixture : public ReconstructionFixture {
protected:
    void SetUp() override {
        ReconstructionFixture::SetUp();
        Vulkan::FrameCapture::ResetForTests();
    }
    void TearDown() override {
        ReconstructionFixture::TearDown();
        Vulkan::FrameCapture::ResetForTests();
    }
    /// An RGBA8 image of w x h holding `bytes` (recording thread for the upload).
    VideoCore::ImageId Rgba8(u32 w, u32 h, const std::vector<u8>& bytes) {
        const VideoCore::ImageId id = CacheImage(vk::Format::eR8G8B8A8Unorm, 32, w, h);
        std::vector<u16> words(bytes.size() / 2);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        Recording([&] { Fill(id, words); });
        return id;
    }
    /// The RGBA8 bytes of a host image in the general layout.
    std::vector<u8> Bytes(vk::Image image, u32 w, u32 h) {
        return Read(image, w, h, 4);
    }
    /// A display buffer of w x h, registered with the video-out registry.
    VideoCore::ImageId DisplayBuffer(u32 w, u32 h) {
        const VideoCore::ImageId id = Rgba8(w, h, std::vector<u8>(w * h * 4, 0));
        Vulkan::FrameCapture::AddDisplayBuffer(Get(id).info.guest_address);
        return id;
    }
    /// Records a render pass that clears `target` to `color`.
    void ClearInto(const TemporalUpscaler::Target& target, std::array<float, 4> color) {
        const vk::RenderingAttachmentInfo attachment{
            .imageView = target.view,
            .imageLayout = target.layout,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{vk::ClearColorValue{color}},
        };
        const vk::CommandBuffer cmdbuf = device->scheduler.CommandBuffer();
        cmdbuf.beginRendering({.renderArea = {{0, 0}, {target.width, target.height}},
                               .layerCount = 1,
                               .colorAttachmentCount = 1,
                               .pColorAttachments = &attachment});
        cmdbuf.endRendering();
    }
    static std::vector<u8> Gradient(u32 w, u32 h) {
        std::vector<u8> bytes;
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                bytes.insert(bytes.end(), {static_cast<u8>(4 * x), 200, static_cast<u8>(8 * y), 255});
            }
        }
        return bytes;
    }
};


/// Installs a double for the length of a scope.
template <typename Target, typename Double>
struct Installed {
    explicit Installed(Double* d) {
        Target::SetDoubleForTests(d);
    }
    ~Installed() {
        Target::SetDoubleForTests(nullptr);
    }
};

/// A frame generator that records the captures it is given; its motion image is the test's.
struct FrameGenDouble : Vulkan::FrameGenerator::Double {
    u32 WantedCount() override {
        return 1;
    }
    vk::ImageView Hudless(vk::Format, vk::Extent2D&) override {
        return {};
    }
    u32 Generate(vk::CommandBuffer, vk::Image, vk::ImageView, vk::Image, vk::ImageView, u32, u32,
                 std::span<const Vulkan::FrameGenerator::Output>) override {
        return 0;
    }
    vk::ImageView BeginCapture(vk::CommandBuffer cmdbuf, vk::ImageView depth, u32 width, u32 height) override {
        begins.push_back({width, height});
        EXPECT_TRUE(depth);
        const vk::ImageMemoryBarrier2 barrier{
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eGeneral,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = motion,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        return motion_view;
    }
    void EndCapture(vk::CommandBuffer, std::array<float, 2> jitter, bool valid,
                    const Vulkan::FrameGenCamera& camera) override {
        ends.push_back({jitter, valid, camera});
    }
    void CaptureHudless(vk::CommandBuffer cmdbuf, vk::Image image, vk::Format format, u32 width,
                        u32 height) override {
        hudless.push_back({image, format, width, height});
        if (readback) {
            const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             .imageExtent = {width, height, 1}};
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback, region);
        }
    }
    struct End {
        std::array<float, 2> jitter;
        bool valid;
        Vulkan::FrameGenCamera camera;
    };
    struct Hud {
        vk::Image image;
        vk::Format format;
        u32 width, height;
    };
    vk::Image motion{};
    vk::ImageView motion_view{};
    vk::Buffer readback{};
    std::vector<std::array<u32, 2>> begins;
    std::vector<End> ends;
    std::vector<Hud> hudless;
};

} // namespace TemporalUpscalerTest
