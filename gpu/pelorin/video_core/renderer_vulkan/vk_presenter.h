// The owner of the renderer and of presentation: the Vulkan instance, the draw, present and flip
// schedulers, the swapchain, the transfer runtime, the rasterizer, the window-scaling and
// post-processing passes, the overlay and frame generation; and a fixed pool of presentation
// frames that circulate between the thread that prepares a flipped picture and the thread that
// presents it.
//
// Threads:
// - Construction and destruction on the thread that registers the GPU driver library.
// - `PrepareFrame` and `PrepareBlankFrame(false)` on the GPU command thread (draw scheduler);
//   `RegisterVideoOutSurface` on the game thread that registers display buffers.
// - `SetHDR`, `Present`, `PrepareBlankFrame(true)` and `PrepareLastFrame` on the presentation
//   thread, one call at a time (present and flip schedulers).
// Locks: `free_mutex` guards the free queue only and is never held across a GPU wait. The
// expected frame size and ratio and the pending output format are atomics written on one thread
// and read on the other. A frame outside the free queue belongs to exactly one holder
// (preparation, the flip queue, the present step or a re-show), which alone touches its images.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_frame_pacing.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Frontend {
class WindowSDL;
}
namespace AmdGpu {
class Liverpool;
struct ColorBuffer;
}
namespace Libraries::VideoOut {
struct BufferAttributeGroup;
enum class PixelFormat : u32;
} // namespace Libraries::VideoOut
namespace VideoCore {
class Image;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Rasterizer;
class FrameGenerator;

/// The view format in which a display buffer of `format` is read, and whether it holds sRGB-encoded
/// values in a UNORM view. Any other format stops the process ("Unknown format=<value>").
struct FrameViewFormat {
    vk::Format format;
    bool srgb_input;
};
FrameViewFormat GetFrameViewFormat(Libraries::VideoOut::PixelFormat format);

/// Blit helpers of the present step.
vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height, s32 offset_x,
                            s32 offset_y);
/// The frame letterboxed into the swapchain image: the largest centred rectangle of its ratio.
vk::ImageBlit MakeImageBlitFit(u32 frame_width, u32 frame_height, u32 swapchain_width, u32 swapchain_height);
vk::ImageBlit MakeImageBlitStretch(u32 frame_width, u32 frame_height, u32 swapchain_width, u32 swapchain_height);

/// The RCAS attenuation in stops for the `sharpness` setting: 2 × (1 − min(1, s)), 2 when negative.
float RcasAttenuationForSharpness(float sharpness);
/// `KQ_HDR_PAPER_WHITE`'s value (null: unset) as a paper white: clamped to [80, 1000], 200 unset.
float PaperWhiteFromValue(const char* value);
/// `KQ_FRAMES_AHEAD`'s value (null: unset): 1 unset, 0 for a value that is ≤ 0 or not a number.
u32 FramesAheadFromValue(const char* value);

/// Writes `w` × `h` texels of 4 bytes of `image` (in `layout`) to "<dir>/<name>_<index>_<w>x<h>.raw"
/// once the scheduler's current tick has finished; the directory is `KQ_DUMP_DIR` or "out/dump".
/// Texels of a BGRA `format` are written in RGBA order, as those of every other format are stored.
/// A dump that cannot be made is lost without a message. Recording thread of `scheduler`.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, vk::Image image,
             vk::ImageLayout layout, u32 w, u32 h, std::string_view name, int index,
             vk::Format format = vk::Format::eR8G8B8A8Unorm);

/// Whether the present step can copy a frame of `frame_format` and `frame_size` into a swapchain
/// image of `swapchain_format` and `extent` instead of scaling it: same format and size.
bool PresentCopies(vk::Format frame_format, vk::Extent2D frame_size, vk::Format swapchain_format,
                   vk::Extent2D extent);

class Presenter {
public:
    /// Builds the renderer in its fixed order (see the .cpp). Start-up thread.
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    /// Waits for the GPU and releases everything.
    ~Presenter();
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // Frame pool (Part of preparation; GPU command thread or presentation thread).
    /// A free frame at the expected size and HDR state, no longer read by the GPU; blocks until one
    /// is free.
    Frame* GetRenderFrame();
    /// Replaces the frame's image (and drops its generated images) with one of `width` × `height`
    /// in the format of the swapchain's HDR state. The GPU must not use the old image any more.
    void RecreateFrame(Frame* frame, u32 width, u32 height);
    /// Sets the frame size to the largest rectangle of the expected ratio inside `width` ×
    /// `height`; nothing for a non-positive side. Presentation thread.
    void SetExpectedGameSize(s32 width, s32 height);
    vk::Extent2D ExpectedFrameSize() const;

    // Preparation.
    /// The display picture of the buffer at `cpu_address`, scaled and finished into a frame,
    /// submitted on the draw scheduler. GPU command thread.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute, VAddr cpu_address);
    /// A frame cleared to transparent black: on the present scheduler when `present_thread`, else
    /// on the draw scheduler.
    Frame* PrepareBlankFrame(bool present_thread);
    /// The last returned frame made presentable again, held out of the free queue until its
    /// `Present(frame, true, true)`; null before any frame was returned. Presentation thread.
    Frame* PrepareLastFrame();
    /// Chooses SDR or HDR10 output; the swapchain switches here, the post-processing pass at the
    /// next preparation. Presentation thread (and once from the first preparation).
    void SetHDR(bool native_hdr);
    VideoCore::Image& RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                              VAddr cpu_address);
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& color_buffer) const;

    // Present step (presentation thread).
    /// Shows the frame's generated pictures, then its own, and returns it to the pool (a re-show is
    /// returned too: it was taken out by `PrepareLastFrame`).
    void Present(Frame* frame, bool is_reusing_frame, bool is_game_frame);
    /// One picture into the next swapchain image with the overlay; false when none was acquired.
    bool PresentImage(Frame* frame, vk::Image image, bool last);
    void UpdateFrameGenLimit(bool wanted, double present_ms);

    // Generated images (their frame's holder).
    u32 EnsureGenerated(Frame* frame, u32 count);
    void DestroyGenerated(Frame* frame, u32 from);
    void ReleaseFrameGen(Frame* frame);

    HostPasses::PostProcessingPass::Settings& GetPPSettingsRef() {
        return pp_settings;
    }
    HostPasses::FsrPass::Settings& GetFsrSettingsRef() {
        return fsr_settings;
    }
    Frontend::WindowSDL& GetWindow() const {
        return window;
    }
    Rasterizer& GetRasterizer() const {
        return *rasterizer;
    }
    bool IsHDRSupported() const {
        return swapchain.HasHDR();
    }

    // Access for tests and diagnostics.
    const Instance& GetInstance() const {
        return instance;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Scheduler& GetDrawScheduler() {
        return draw_scheduler;
    }
    Scheduler& GetPresentScheduler() {
        return present_scheduler;
    }
    FramePacing& GetPacing() {
        return pacing;
    }
    std::size_t PoolSize() const {
        return present_frames.size();
    }
    /// Frames in the free queue now.
    std::size_t FreeFrames();
    /// Waits on the draw scheduler so far: the frames-ahead waits among them.
    u64 FramesAheadWaits() const {
        return frames_ahead_waits.load(std::memory_order_relaxed);
    }
    /// Tests: the next `count` generated-image allocations fail as out of device memory.
    void FailGeneratedAllocationsForTests(u32 count) {
        fail_generated_allocations = count;
    }

private:
    void WaitForFrame(Frame* frame) const;
    void RecreateFrameAs(Frame* frame, u32 width, u32 height, bool hdr, vk::Format format);
    /// The format frames are made in now: HDR10's, or for SDR the swapchain's 8-bit order so that
    /// the present step copies them; RGBA while frame generation is wanted, which reads RGBA.
    vk::Format WantedFrameFormat(bool hdr) const;
    void ReturnFrame(Frame* frame, bool is_reusing_frame);
    bool FramesFree();
    /// Rebuilds the post-processing pass for frames of `format` when it writes another; the old
    /// pipeline is destroyed once the work recorded so far has finished. Preparation only.
    void UsePostProcessingFormat(vk::Format format);

    std::atomic<float> expected_ratio{16.0f / 9.0f};
    std::atomic<u32> expected_frame_width{1920};
    std::atomic<u32> expected_frame_height{1080};
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{.enable = true, .use_rcas = true, .rcas_attenuation = 0.25f};
    HostPasses::PostProcessingPass::Settings pp_settings{
        .gamma = 1.0f, .hdr = 0, .srgb_input = 0, .paper_white = 200.0f};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* liverpool;
    Scheduler draw_scheduler;
    std::vector<u64> recent_frame_ticks; // oldest first; reserved, so steady frames allocate nothing
    Scheduler present_scheduler;
    Scheduler flip_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache& texture_cache;
    std::vector<Frame> present_frames;
    std::vector<Frame*> free_queue; // FIFO, front first; reserved for the pool, so it never allocates
    Frame* last_submit_frame = nullptr;
    std::mutex free_mutex;
    std::condition_variable free_cv;
    std::vector<VAddr> vo_buffers_addr;
    mutable std::mutex vo_buffers_mutex;
    std::unique_ptr<FrameGenerator> frame_generator;
    Frame hudless_frame{};
    FramePacing pacing;
    bool swapchain_frame_gen = false;
    // The output mode chosen by SetHDR on the presentation thread; preparation takes it over.
    std::atomic<bool> swapchain_hdr{false};
    std::atomic<u32> output_hdr{0};
    std::atomic<float> output_paper_white{200.0f};
    vk::Format pp_format = vk::Format::eR8G8B8A8Unorm; // what pp_pass writes; preparation only
    int dump_index = 0;
    std::atomic<u64> frames_ahead_waits{0};
    u32 fail_generated_allocations = 0;
};

} // namespace Vulkan
