/*
 * Turns a display buffer into a finished picture and puts it on the window's swapchain.
 * PrepareFrame takes a Frame from the free queue, records scaling, post-processing and optional
 * frame generation on the draw scheduler, and submits. Present then waits on the frame's semaphore
 * tick, copies or blits its images to the swapchain and returns the frame to the queue. The queue
 * is guarded by free_mutex, while each frame's fence tells when the GPU has finished presenting
 * it. A frame taken from the queue has to go back through Present, or preparation runs out of
 * frames.
 */
#include "video_core/renderer_vulkan/vk_presenter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "core/libraries/videoout/driver.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/core/display_refresh.h"
#include "shim/core/emulator_settings.h"
#include "shim/dellmast_overlay.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"
#include "video_core/renderer_vulkan/vk_breadcrumbs.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using HostPasses::ColorBarrier;
using HostPasses::kColorSubresource;
using HostPasses::RecordColorBarrier;
using Libraries::VideoOut::PixelFormat;

namespace {

// A frame is drawn by post-processing, copied or blitted to the swapchain and dumps, and handed to
// the frame generator, which is told these same flags.
constexpr vk::ImageUsageFlags FrameUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                           vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                                           vk::ImageUsageFlagBits::eColorAttachment;
constexpr vk::Format SdrFrameFormat = vk::Format::eR8G8B8A8Unorm;
constexpr vk::Format HdrFrameFormat = vk::Format::eA2B10G10R10UnormPack32;
constexpr vk::ImageSubresourceRange AllLayers{vk::ImageAspectFlagBits::eColor, 0, 1, 0, VK_REMAINING_ARRAY_LAYERS};

// How a display pixel format is viewed. srgb_input marks a format whose view cannot decode sRGB by
// itself, so that post-processing is told to do it.
struct ViewFormatRow {
    PixelFormat pixel_format;
    vk::Format view_format;
    bool srgb_input;
};
// Vulkan has no sRGB variant of the packed 10-bit formats, so A2R10G10B10Srgb is viewed as plain
// UNORM with srgb_input set, while the 8-bit sRGB formats are decoded by their view.
constexpr ViewFormatRow ViewFormats[] = {
    {PixelFormat::A8R8G8B8Srgb, vk::Format::eB8G8R8A8Srgb, false},
    {PixelFormat::A8B8G8R8Srgb, vk::Format::eR8G8B8A8Srgb, false},
    {PixelFormat::A2R10G10B10Srgb, vk::Format::eA2R10G10B10UnormPack32, true},
    {PixelFormat::A2R10G10B10, vk::Format::eA2R10G10B10UnormPack32, false},
    {PixelFormat::A2R10G10B10Bt2020Pq, vk::Format::eA2R10G10B10UnormPack32, false},
};

// The environment is read once, on the first call, so later changes to the variable have no
// effect. Only the first character counts: "1" and "10" switch it on, "true" does not.
bool SdrHdrRequested() {
    static const bool requested = [] {
        const char* value = std::getenv("KQ_SDR_HDR");
        return value != nullptr && value[0] == '1';
    }();
    return requested;
}

} // namespace

// Looks the format up in the table above; one that is not listed stops the process, so a newly
// supported display format needs a row there first.
FrameViewFormat GetFrameViewFormat(PixelFormat format) {
    for (const ViewFormatRow& row : ViewFormats) {
        if (row.pixel_format == format) {
            return {row.view_format, row.srgb_input};
        }
    }
    UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
}

vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return {.aspectMask = vk::ImageAspectFlagBits::eColor, .mipLevel = 0, .baseArrayLayer = 0, .layerCount = 1};
}

// Vulkan gives a blit region as two corners, not as origin and size, so the second destination
// corner is offset plus size: offset 60 with height 960 ends at 1020.
vk::ImageBlit MakeImageBlit(s32 frame_width, s32 frame_height, s32 dst_width, s32 dst_height, s32 offset_x,
                            s32 offset_y) {
    return {
        .srcSubresource = MakeImageSubresourceLayers(),
        .srcOffsets = std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{frame_width, frame_height, 1}},
        .dstSubresource = MakeImageSubresourceLayers(),
        .dstOffsets = std::array{vk::Offset3D{offset_x, offset_y, 0},
                                 vk::Offset3D{offset_x + dst_width, offset_y + dst_height, 1}},
    };
}

// Fits the frame into the swapchain with its aspect ratio kept and centres it. A 1280x640 frame
// (2.0) on a 1920x1080 swapchain (1.78) takes the full width, a height of 1920 / 2.0 = 960 and an
// offset_y of (1080 - 960) / 2 = 60. Both heights must be non-zero, as they are divisors.
vk::ImageBlit MakeImageBlitFit(u32 frame_width, u32 frame_height, u32 swapchain_width, u32 swapchain_height) {
    const float src = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float dst = static_cast<float>(swapchain_width) / static_cast<float>(swapchain_height);
    u32 dst_width = swapchain_width;
    u32 dst_height = swapchain_height;
    if (src > dst) {
        dst_height = static_cast<u32>(static_cast<float>(swapchain_width) / src);
    } else {
        dst_width = static_cast<u32>(static_cast<float>(swapchain_height) * src);
    }
    // The division rounds down, so with an odd remainder the right or bottom bar is one pixel
    // wider.
    const u32 offset_x = (swapchain_width - dst_width) / 2;
    const u32 offset_y = (swapchain_height - dst_height) / 2;
    return MakeImageBlit(static_cast<s32>(frame_width), static_cast<s32>(frame_height), static_cast<s32>(dst_width),
                         static_cast<s32>(dst_height), static_cast<s32>(offset_x), static_cast<s32>(offset_y));
}

vk::ImageBlit MakeImageBlitStretch(u32 frame_width, u32 frame_height, u32 swapchain_width, u32 swapchain_height) {
    return MakeImageBlit(static_cast<s32>(frame_width), static_cast<s32>(frame_height),
                         static_cast<s32>(swapchain_width), static_cast<s32>(swapchain_height), 0, 0);
}

// Attenuation runs against sharpness: 0 gives 2.0, 0.25 gives 1.5, and 1 or more gives 0, the
// strongest sharpening. A negative sharpness is treated like 0.
float RcasAttenuationForSharpness(float sharpness) {
    if (sharpness < 0.0f) {
        return 2.0f;
    }
    return 2.0f * (1.0f - std::min(1.0f, sharpness));
}

// Without a value the result is 200. Text that is not a number parses as 0 and is raised to the
// lower bound of 80; "5000" is cut to 1000.
float PaperWhiteFromValue(const char* value) {
    if (value == nullptr) {
        return 200.0f;
    }
    const long parsed = std::strtol(value, nullptr, 10);
    return static_cast<float>(std::clamp(parsed, 80L, 1000L));
}

// How many frames preparation may run ahead of the GPU; 0 turns the limit off. An unset variable
// gives 1, while text without a number, zero or a negative value gives 0. Values above 64 are cut
// to 64.
u32 FramesAheadFromValue(const char* value) {
    if (value == nullptr) {
        return 1;
    }
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // strtol leaves end at the start of the text when it found no digits, which tells "abc" apart
    // from a number.
    if (end == value || parsed <= 0) {
        return 0;
    }
    return static_cast<u32>(std::min(parsed, 64L));
}

// Records a copy of the image into a file in the dump directory. The image must already be in
// `layout` and visible to transfer reads; the callers record those barriers.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, vk::Image image,
             vk::ImageLayout layout, u32 w, u32 h, std::string_view name, int index, vk::Format format) {
    std::string path = fmt::format("{}/{}_{:03d}_{}x{}.raw", DumpDirectory(), name, index, w, h);
    if (path.size() > 511) {
        path.resize(511);
    }
    // Tells the dump that the bytes are in blue-first order, which happens when the frame uses the
    // surface's own format.
    const bool bgra = format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb;
    RecordImageDump(instance, scheduler, cmdbuf, image, layout, vk::ImageAspectFlagBits::eColor, w, h, 4,
                    std::move(path), bgra);
}

// An image copy neither scales nor converts, so both size and format have to match exactly;
// otherwise PresentImage blits.
bool PresentCopies(vk::Format frame_format, vk::Extent2D frame_size, vk::Format swapchain_format,
                   vk::Extent2D extent) {
    return frame_format == swapchain_format && frame_size == extent;
}

// Sets up one frame per swapchain image and three schedulers: one for drawing and preparation, one
// for presenting, and one for showing the last frame again. No frame image is created here;
// GetRenderFrame makes it when the size or format does not match what is wanted.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool_)
    : window{window_},
      instance{window_, EmulatorSettingsImpl::GetGpuId(), EmulatorSettingsImpl::IsVkValidationEnabled(), false},
      liverpool{liverpool_}, draw_scheduler{instance, Instance::ThreadedRecording()},
      present_scheduler{instance, false}, flip_scheduler{instance, false}, swapchain{instance, window_},
      runtime{instance, draw_scheduler},
      rasterizer{new (std::align_val_t{64}) Rasterizer(instance, draw_scheduler, runtime, liverpool_)},
      texture_cache{rasterizer->GetTextureCache()} {
    const u32 num_images = swapchain.GetImageCount();
    // The free queue and last_submit_frame keep pointers to these elements, so the vector must not
    // be resized after this.
    present_frames.resize(num_images);
    free_queue.reserve(num_images);
    const vk::Device device = instance.GetDevice();
    for (u32 i = 0; i < num_images; ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // Created signalled, because GetRenderFrame waits on it before the first use, when no
        // submission exists yet that could signal it.
        frame.present_done =
            Check<"create present done fence">(device.createFence({.flags = vk::FenceCreateFlagBits::eSignaled}));
        free_queue.push_back(&frame);
    }
    // Starting values only: PrepareFrame overwrites all three from the live settings for each
    // frame. The stored attenuation is in thousandths, so 250 becomes 0.25.
    fsr_settings.enable = EmulatorSettingsImpl::IsFsrEnabled();
    fsr_settings.use_rcas = EmulatorSettingsImpl::IsRcasEnabled();
    fsr_settings.rcas_attenuation = static_cast<float>(EmulatorSettingsImpl::GetRcasAttenuation()) / 1000.0f;
    fsr_pass.Create(device, instance.GetAllocator(), num_images);
    KqOverlay::Init(instance, swapchain.GetSurfaceFormat().format, 4 * num_images);
    // Has to exist before WantedFrameFormat is called below, since that asks it whether frame
    // generation is wanted.
    frame_generator = std::make_unique<FrameGenerator>(instance, draw_scheduler);
    swapchain_frame_gen = frame_generator->Wanted();
    pp_format = WantedFrameFormat(false);
    pp_pass.Create(device, pp_format);
    // The upscaler is given a raw pointer, which the destructor takes back before the generator
    // goes.
    rasterizer->GetUpscaler().SetFrameGenerator(frame_generator.get());
}

// Teardown goes from users to owners: detach the generator from the upscaler, wait for all three
// schedulers, destroy the frames, then the overlay, the generator and finally the rasterizer.
Presenter::~Presenter() {
    rasterizer->GetUpscaler().SetFrameGenerator(nullptr);
    // Submitted work may still read the frames' images, so all three schedulers have to finish
    // before anything below is destroyed.
    draw_scheduler.Finish();
    present_scheduler.Finish();
    flip_scheduler.Finish();
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler, &flip_scheduler}) {
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // Drops whatever was recorded but not submitted, so that no command still refers to the
        // images destroyed below.
        Check(cmdbuf.reset());
        // A scheduler's current command buffer is always recording: the rasterizer's teardown
        // still submits on the draw scheduler.
        Check(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    }
    const vk::Device device = instance.GetDevice();
    for (Frame& frame : present_frames) {
        // Index 0 means all generated images of the frame. They go before the device objects they
        // were made from.
        DestroyGenerated(&frame, 0);
        if (frame.image_view) {
            device.destroyImageView(frame.image_view);
        }
        if (frame.image) {
            vmaDestroyImage(instance.GetAllocator(), static_cast<VkImage>(frame.image), frame.allocation);
        }
        // Needs no test, unlike the images: the constructor gives each frame a fence, while an
        // image exists only once the frame has been used.
        device.destroyFence(frame.present_done);
    }
    if (hudless_frame.image) {
        device.destroyImageView(hudless_frame.image_view);
        vmaDestroyImage(instance.GetAllocator(), static_cast<VkImage>(hudless_frame.image), hudless_frame.allocation);
    }
    KqOverlay::ReleaseRenderer();
    frame_generator.reset();
    // The rasterizer was made with 64-byte alignment.
    Rasterizer* const raw = rasterizer.release();
    // The pointer was released first so that the smart pointer does not free it too. Destructor
    // and aligned operator delete are then called separately, to match the aligned new in the
    // constructor.
    raw->~Rasterizer();
    ::operator delete(raw, std::align_val_t{64});
}

// A snapshot: other threads may take or return frames as soon as the lock is dropped.
std::size_t Presenter::FreeFrames() {
    std::scoped_lock lock{free_mutex};
    return free_queue.size();
}

vk::Extent2D Presenter::ExpectedFrameSize() const {
    return {expected_frame_width.load(), expected_frame_height.load()};
}

// Blocks until the GPU has finished the last presentation of the frame. A lost device is reported
// and stops the process, because the fence would not be signalled any more; any other result is
// simply waited on again.
void Presenter::WaitForFrame(Frame* frame) const {
    const vk::Device device = instance.GetDevice();
    for (;;) {
        const vk::Result result =
            device.waitForFences(frame->present_done, false, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            return;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            instance.ReportDeviceLost("waiting for a frame");
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
}

// Hands out the frame that has been free the longest, blocking while none is free. The caller then
// owns it until ReturnFrame. Its image is rebuilt here if the wanted size, HDR state or format has
// changed since it was last used.
Frame* Presenter::GetRenderFrame() {
    Frame* frame;
    {
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        // The frame is still in the queue at this point, hence the minus one.
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.erase(free_queue.begin());
    }
    // Present returns a frame as soon as its work is submitted, so the GPU may still be reading
    // it. The wait comes after the lock is released, so that Present can return other frames
    // meanwhile, and before RecreateFrame, which destroys the old image at once.
    WaitForFrame(frame);
    const u32 width = expected_frame_width.load();
    const u32 height = expected_frame_height.load();
    const bool hdr = swapchain_hdr.load();
    if (frame->width != width || frame->height != height || frame->is_hdr != hdr ||
        frame->format != WantedFrameFormat(hdr)) {
        RecreateFrame(frame, width, height);
    }
    return frame;
}

// In SDR a frame takes the surface's own BGRA format when it can, because PresentImage may then
// copy instead of blit. Frame generation needs RGBA, and any other surface format also falls back
// to RGBA.
vk::Format Presenter::WantedFrameFormat(bool hdr) const {
    if (hdr) {
        return HdrFrameFormat;
    }
    const vk::Format surface = swapchain.GetSurfaceFormat().format;
    if (frame_generator->Wanted() || surface != vk::Format::eB8G8R8A8Unorm) {
        return SdrFrameFormat;
    }
    return surface;
}

void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const bool hdr = swapchain_hdr.load();
    RecreateFrameAs(frame, width, height, hdr, WantedFrameFormat(hdr));
}

// Replaces the image, view and generated pictures of a frame. The old ones are destroyed
// immediately, so the GPU must be done with them: GetRenderFrame waits for the fence, and
// PrepareFrame waits for submitted work before it resizes the hudless frame.
void Presenter::RecreateFrameAs(Frame* frame, u32 width, u32 height, bool hdr, vk::Format format) {
    const vk::Device device = instance.GetDevice();
    const VmaAllocator allocator = instance.GetAllocator();
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = vk::ImageView{};
    }
    if (frame->image) {
        vmaDestroyImage(allocator, static_cast<VkImage>(frame->image), frame->allocation);
        frame->image = vk::Image{};
        frame->allocation = nullptr;
    }
    // The generated pictures were made at the old size, so they go too; EnsureGenerated makes new
    // ones on demand.
    DestroyGenerated(frame, 0);

    // The mutable-format flag permits views whose format differs from the image's own.
    const VkImageCreateInfo image_ci{
        .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
        .flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT,
        .imageType = VK_IMAGE_TYPE_2D,
        .format = static_cast<VkFormat>(format),
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = VK_SAMPLE_COUNT_1_BIT,
        .tiling = VK_IMAGE_TILING_OPTIMAL,
        .usage = static_cast<VkImageUsageFlags>(FrameUsage),
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
    };
    // The first attempt asks VMA to fail rather than go over the memory budget.
    VmaAllocationCreateInfo alloc_ci{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage image = VK_NULL_HANDLE;
    VkResult result = vmaCreateImage(allocator, &image_ci, &alloc_ci, &image, &frame->allocation, nullptr);
    // Presentation cannot go on without this image, so going over budget is noted and accepted,
    // and the allocation is tried again without the limit. Only a second failure, or another
    // error, stops the process.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        NoteOverBudget("presentation frame");
        alloc_ci.flags &= ~VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
        result = vmaCreateImage(allocator, &image_ci, &alloc_ci, &image, &frame->allocation, nullptr);
    }
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}",
                     vk::to_string(static_cast<vk::Result>(result)));
        UNREACHABLE();
    }
    frame->image = vk::Image{image};
    SetObjectName(device, frame->image, "Frame image #{}", static_cast<u32>(frame->id));
    frame->image_view = Check<"create frame image view">(device.createImageView({
        .image = frame->image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = kColorSubresource,
    }));
    frame->width = width;
    frame->height = height;
    frame->format = format;
    frame->is_hdr = hdr;
}

// Works out the largest frame with the picture's aspect ratio that fits the given area. With a
// ratio of 2.0, 1920x800 (2.4) is too wide and gives 1600x800, while 1600x1200 (1.33) gives
// 1600x800 by cutting the height. GetRenderFrame picks the result up for the next frame it hands
// out.
void Presenter::SetExpectedGameSize(s32 width, s32 height) {
    // An empty area leaves the last size in place, which also avoids a division by zero below.
    if (width <= 0 || height <= 0) {
        return;
    }
    const float ratio = expected_ratio.load();
    u32 frame_width = static_cast<u32>(width);
    u32 frame_height = static_cast<u32>(height);
    if (static_cast<float>(width) / static_cast<float>(height) > ratio) {
        frame_width = static_cast<u32>(ratio * static_cast<float>(height));
    } else {
        frame_height = static_cast<u32>(static_cast<float>(width) / ratio);
    }
    expected_frame_width.store(frame_width);
    expected_frame_height.store(frame_height);
}

// Rebuilds the post-processing pass when frames change format, for instance after an HDR switch.
// It has to run on the thread that records on the draw scheduler and before the pass is used for
// the new frame.
void Presenter::UsePostProcessingFormat(vk::Format format) {
    if (format == pp_format) {
        return;
    }
    // The old pipeline may still be in use by submitted work: it goes when that has finished.
    auto retired = std::make_unique<HostPasses::PostProcessingPass>(std::move(pp_pass));
    // The operation's body is empty on purpose: the lambda owns the old pass, which is destroyed
    // together with the lambda.
    draw_scheduler.DeferOperation([retired = std::move(retired)] {});
    pp_pass = HostPasses::PostProcessingPass{};
    pp_pass.Create(instance.GetDevice(), format);
    pp_format = format;
}

// Produces the picture for one flip and submits it. The source is either the upscaler's output or
// the cached image at cpu_address. It is scaled to the frame's size, post-processed into the
// frame, and used for generated in-between pictures if these are wanted. The returned frame
// belongs to the caller, who passes it to Present; its semaphore and tick tell when the GPU work
// is done.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute, VAddr cpu_address) {
    static bool first_preparation = true;
    // Applies a requested SDR-to-HDR conversion once, even if SetHDR is not called from elsewhere.
    // It comes before GetRenderFrame so that the first frame is already taken in the HDR format.
    if (std::exchange(first_preparation, false) && SdrHdrRequested()) {
        SetHDR(false);
    }
    static const std::string frame_dump_trigger = [] {
        const char* value = std::getenv("KQ_FRAME_DUMP_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    const bool frame_dump = TakeTrigger(frame_dump_trigger, "frame dump");

    TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    TemporalUpscaler::Display display{};
    // The upscaler gets two chances: first it may already have a picture for this address, and
    // otherwise it is offered the cached image after that has been brought up to date. If both
    // decline, the cached image itself is shown.
    bool upscaled = upscaler.DisplayOverride(cpu_address, display);
    VideoCore::ImageId image_id{};
    if (!upscaled) {
        VideoCore::TextureCache::ImageDesc desc{.info = VideoCore::ImageInfo{attribute, cpu_address},
                                                .type = VideoCore::TextureCache::BindingType::VideoOut};
        image_id = texture_cache.FindImage(desc, false);
        texture_cache.UpdateImage(image_id);
        upscaled = upscaler.UpscaleHvDisplay(image_id, display, GetFrameViewFormat(attribute.attrib.pixel_format).format);
    }

    // May block until Present returns a frame. The post-processing format is set from the frame
    // actually received, since its image may just have been rebuilt.
    Frame* const frame = GetRenderFrame();
    pp_settings.hdr = output_hdr.load();
    pp_settings.paper_white = output_paper_white.load();
    UsePostProcessingFormat(frame->format);

    // The barriers, compute scaling and copies below are not allowed inside an open rendering
    // scope.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = draw_scheduler.CommandBuffer();
    // The old layout is undefined because the frame's earlier content is not needed;
    // post-processing draws it anew.
    RecordColorBarrier(cmdbuf, frame->image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentRead, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentWrite);

    const FrameViewFormat view_format = upscaled ? FrameViewFormat{display.format, false}
                                                 : GetFrameViewFormat(attribute.attrib.pixel_format);
    vk::ImageView view;
    vk::Extent2D image_size;
    if (upscaled) {
        const vk::Device device = instance.GetDevice();
        // Alpha is forced to one so that the picture counts as opaque. The view serves only this
        // frame, so its destruction is deferred until the work that uses it has finished.
        view = Check(device.createImageView({
            .image = display.image,
            .viewType = vk::ImageViewType::e2D,
            .format = display.format,
            .components = {.a = vk::ComponentSwizzle::eOne},
            .subresourceRange = kColorSubresource,
        }));
        draw_scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
        image_size = vk::Extent2D{display.width, display.height};
        RecordColorBarrier(cmdbuf, display.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal,
                           vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                           vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead);
    } else {
        VideoCore::Image& image = texture_cache.GetImage(image_id);
        if (frame_dump) {
            runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
            // The transition has to be recorded before the dump's copy command, which relies on
            // the transfer layout.
            runtime.FlushBarriers();
            DumpRaw(instance, draw_scheduler, cmdbuf, image.GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                    image.info.size.width, image.info.size.height, "display", dump_index);
        }
        VideoCore::ImageViewInfo view_info{};
        view_info.format = view_format.format;
        view_info.mapping.a = AmdGpu::CompSwizzle::One; // the picture is opaque whatever its alpha holds
        view = *image.FindView(view_info, true).image_view;
        image_size = vk::Extent2D{image.info.size.width, image.info.size.height};
        // Read by the window-scaling pass (compute) or by post-processing (fragment).
        runtime.Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eFragmentShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }
    // Takes effect later: this frame already has its size, and the new ratio is used when
    // PresentImage next calls SetExpectedGameSize.
    expected_ratio.store(static_cast<float>(image_size.width) / static_cast<float>(image_size.height));

    const KqSettings::Values& settings = KqSettings::Get();
    fsr_settings.enable = settings.fsr1.load();
    // Sharpening in this pass is used only while the temporal upscaler is off.
    fsr_settings.use_rcas = settings.sharpen.load() && settings.upscaler.load() == KqSettings::UpscalerOff;
    fsr_settings.rcas_attenuation = RcasAttenuationForSharpness(settings.sharpness.load());

    const vk::Extent2D frame_size{frame->width, frame->height};
    // The last argument is true only for a native HDR picture. Mode 2 is an SDR source that
    // post-processing converts afterwards, so scaling still treats it as SDR.
    const vk::ImageView scaled =
        fsr_pass.Render(cmdbuf, view, image_size, frame_size, fsr_settings, pp_settings.hdr == 1);
    // The pass hands back its input view when it did nothing, so a different view means that it
    // ran.
    KqSettings::Get().fsr1_ran.store(scaled != view, std::memory_order_relaxed);
    // An upscaled picture is taken as it is; only a directly viewed 10-bit sRGB image still needs
    // decoding.
    pp_settings.srgb_input = !upscaled && view_format.srgb_input ? 1 : 0;
    // The frame has to be in the general layout after this pass, since the dump below and the
    // barrier in PresentImage both name that as its current layout.
    pp_pass.Render(cmdbuf, scaled, *frame, pp_settings);
    if (upscaled) {
        // Back to the general layout the upscaler hands its picture out in: the same buffer may be
        // flipped again before another display pass draws into it.
        RecordColorBarrier(cmdbuf, display.image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                           vk::PipelineStageFlagBits2::eAllCommands,
                           vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite);
    }

    // Frames are reused, so a count left from the last use would make Present show old generated
    // pictures.
    frame->generated_count = 0;
    // Frame generation reads RGBA frames; one made just before it was wanted waits for the next.
    if (!frame_generator->Wanted() || frame->is_hdr || frame->format != SdrFrameFormat) {
        // Skip is called so that the generator knows this frame is missing from its sequence.
        ReleaseFrameGen(frame);
        frame_generator->Skip();
    } else {
        // EnsureGenerated gets the full wanted count even when pacing allows fewer, so images are
        // not freed and made again as the limit moves. With three wanted and a limit of one, three
        // images are kept and one is filled.
        const u32 count = std::min(pacing.FrameGenLimit(), EnsureGenerated(frame, frame_generator->WantedCount()));
        vk::Extent2D hudless_size{};
        const vk::ImageView source = frame_generator->Hudless(view_format.format, hudless_size);
        vk::Image hudless{};
        vk::ImageView hudless_view{};
        // The hudless picture is used only if it has the same size as the displayed one; otherwise
        // the generator gets null handles for it.
        if (count > 0 && source && hudless_size == image_size) {
            if (!hudless_frame.image || hudless_frame.width != frame->width ||
                hudless_frame.height != frame->height) {
                // One hudless frame is shared by all frames and has no fence that protects it, so
                // earlier submissions have to finish before its image is replaced.
                draw_scheduler.WaitSubmitted();
                RecreateFrameAs(&hudless_frame, frame->width, frame->height, false, SdrFrameFormat);
            }
            RecordColorBarrier(cmdbuf, hudless_frame.image, vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits2::eAllCommands,
                               vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentWrite);
            // Scaled and post-processed with the same settings as the frame itself, so that the
            // generator compares two pictures that differ in content and not in treatment.
            const vk::ImageView hudless_scaled =
                fsr_pass.Render(cmdbuf, source, hudless_size, frame_size, fsr_settings, frame->is_hdr);
            pp_pass.Render(cmdbuf, hudless_scaled, hudless_frame, pp_settings);
            hudless = hudless_frame.image;
            hudless_view = hudless_frame.image_view;
        }
        // Three entries match the cap in EnsureGenerated, so count cannot run past the array.
        std::array<FrameGenerator::Output, 3> outputs{};
        for (u32 i = 0; i < count; ++i) {
            outputs[i] = {frame->generated[i].image, frame->generated[i].view};
        }
        // Present relies on the generator's own count and not on the number requested.
        frame->generated_count =
            frame_generator->Generate(cmdbuf, frame->image, frame->image_view, FrameUsage, hudless, hudless_view,
                                      frame->width, frame->height, std::span{outputs.data(), count});
    }

    if (frame_dump) {
        // A global barrier instead of one per image: it makes the writes of post-processing and of
        // the generator visible to the dump copies at once.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        for (u32 i = 0; i < frame->generated_count; ++i) {
            DumpRaw(instance, draw_scheduler, cmdbuf, frame->generated[i].image, vk::ImageLayout::eGeneral,
                    frame->width, frame->height, fmt::format("generated{}", i), dump_index);
        }
        // The format is passed along here because this frame may be BGRA; the generated pictures
        // are RGBA.
        DumpRaw(instance, draw_scheduler, cmdbuf, frame->image, vk::ImageLayout::eGeneral, frame->width,
                frame->height, "output", dump_index, frame->format);
        // Raised only after the last copy, so that all images of one dump share the same number in
        // their file names.
        ++dump_index;
        // A one-off dump: its host memory goes once written.
        ReleaseDumpBuffers(nullptr);
    }

    // Read before Flush, while the current tick is still the one that this submission will signal.
    // Present waits for exactly this pair.
    frame->ready_semaphore = draw_scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    SubmitInfo info{};
    draw_scheduler.Flush(info);

    static const u32 frames_ahead = FramesAheadFromValue(std::getenv("KQ_FRAMES_AHEAD"));
    // Limits how far preparation runs ahead. With a limit of 1, the first frame's tick 10 is only
    // stored; after the second frame's tick 11 the list holds two, so 10 is removed and waited
    // for. Preparation thus returns with at most that many of its frames unfinished.
    if (frames_ahead > 0) {
        recent_frame_ticks.reserve(frames_ahead + 1);
        recent_frame_ticks.push_back(frame->ready_tick);
        while (recent_frame_ticks.size() > frames_ahead) {
            const u64 tick = recent_frame_ticks.front();
            recent_frame_ticks.erase(recent_frame_ticks.begin());
            // Each call adds one tick, so normally one is removed and waited for here; its
            // completion covers the earlier ones on the same timeline.
            if (recent_frame_ticks.size() == frames_ahead) {
                frames_ahead_waits.fetch_add(1, std::memory_order_relaxed);
                draw_scheduler.Wait(tick);
            }
        }
    }
    return frame;
}

// Produces a black frame. The flag has to name the calling thread correctly, since it picks the
// scheduler whose command buffer is recorded into.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Frame* const frame = GetRenderFrame();
    // A reused frame may still carry a count from PrepareFrame, which Present would otherwise act
    // on.
    frame->generated_count = 0;
    Scheduler& scheduler = present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    RecordColorBarrier(cmdbuf, frame->image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentRead, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentWrite);
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.color = vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    // Nothing is drawn between begin and end: the attachment's clear load operation alone fills
    // the picture.
    cmdbuf.beginRendering({
        .renderArea = {.offset = {0, 0}, .extent = {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    cmdbuf.endRendering();
    // The general layout is what PresentImage expects of any frame it is given.
    RecordColorBarrier(cmdbuf, frame->image, vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eGeneral,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                       vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eFragmentShader,
                       vk::AccessFlagBits2::eShaderRead);
    frame->ready_semaphore = scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    SubmitInfo info{};
    scheduler.Flush(info);
    return frame;
}

// Makes the last presented frame ready to be shown once more. Returns null when nothing has been
// presented yet or when the frame is no longer free; the caller then has nothing to present.
Frame* Presenter::PrepareLastFrame() {
    Frame* frame;
    {
        // The re-show takes the frame out of the free queue, so preparation cannot take it (and
        // reset its fence) while it is shown; Present puts it back. A frame that preparation holds
        // already is not shown again.
        std::scoped_lock lock{free_mutex};
        frame = last_submit_frame;
        if (frame == nullptr) {
            return nullptr;
        }
        const auto it = std::find(free_queue.begin(), free_queue.end(), frame);
        if (it == free_queue.end()) {
            return nullptr;
        }
        free_queue.erase(it);
    }
    // The previous presentation may still be running, and PresentImage will reset this fence.
    WaitForFrame(frame);
    flip_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = flip_scheduler.CommandBuffer();
    // The layout stays general and the content is kept; this is only a dependency. Undefined as
    // the old layout would allow the picture to be discarded.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentRead,
        .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .oldLayout = vk::ImageLayout::eGeneral,
        .newLayout = vk::ImageLayout::eGeneral,
        .image = frame->image,
        .subresourceRange = AllLayers,
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    // Replaces the draw scheduler's semaphore and tick, so that Present waits for this small
    // submission instead.
    frame->ready_semaphore = flip_scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = flip_scheduler.CurrentTick();
    SubmitInfo info{};
    flip_scheduler.Flush(info);
    return frame;
}

// Chooses the output mode from the game's wish and the user's conversion request. The swapchain
// goes to HDR for either of them; if both apply, native HDR wins.
void Presenter::SetHDR(bool native_hdr) {
    static std::atomic<bool> message_printed{false};
    const bool conversion = SdrHdrRequested();
    const bool wanted = native_hdr || conversion;
    if (!swapchain.HasHDR()) {
        // The exchange comes second in the condition, so the message is used up only when HDR was
        // actually wanted, and is then printed once per run.
        if (wanted && !message_printed.exchange(true)) {
            std::printf("HDR: HDR10 surface unavailable; keeping SDR output. Enable HDR in the display system "
                        "settings.\n");
            std::fflush(stdout);
        }
        output_hdr.store(0);
        return;
    }
    // The swapchain is touched only on a real change, so repeated calls with the same wish are
    // cheap.
    if (wanted != swapchain.GetHDR()) {
        swapchain.SetHDR(wanted);
        // Frames are taken in the new format from now on; the post-processing pass follows at the
        // first preparation that writes such a frame, on the thread that records with it.
        swapchain_hdr.store(wanted);
    }
    // 0 is SDR output, 1 is a native HDR picture and 2 is SDR converted to HDR. PrepareFrame hands
    // the value to post-processing.
    output_hdr.store(native_hdr ? 1 : (conversion ? 2 : 0));
    output_paper_white.store(PaperWhiteFromValue(std::getenv("KQ_HDR_PAPER_WHITE")));
}

// Remembers the address for IsVideoOutSurface and marks the cached image as a display surface.
// Registering an address twice stores it twice, which does not change the lookup.
VideoCore::Image& Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                                                     VAddr cpu_address) {
    {
        // The lock covers the address list alone and is released before the texture cache is
        // called.
        std::scoped_lock lock{vo_buffers_mutex};
        vo_buffers_addr.push_back(cpu_address);
    }
    VideoCore::TextureCache::ImageDesc desc{.info = VideoCore::ImageInfo{attribute, cpu_address},
                                            .type = VideoCore::TextureCache::BindingType::VideoOut};
    const VideoCore::ImageId image_id = texture_cache.FindImage(desc, false);
    VideoCore::Image& image = texture_cache.GetImage(image_id);
    image.usage.vo_surface = 1;
    return image;
}

// Compares start addresses only: a colour buffer that begins inside a registered surface does not
// match.
bool Presenter::IsVideoOutSurface(const AmdGpu::ColorBuffer& color_buffer) const {
    const VAddr address = color_buffer.Address();
    std::scoped_lock lock{vo_buffers_mutex};
    return std::find(vo_buffers_addr.begin(), vo_buffers_addr.end(), address) != vo_buffers_addr.end();
}

bool Presenter::FramesFree() {
    std::scoped_lock lock{free_mutex};
    return !free_queue.empty();
}

// Puts a frame back and wakes one thread waiting in GetRenderFrame. last_submit_frame and the
// queue change under one lock, so PrepareLastFrame does not see a new last frame that is not yet
// free.
void Presenter::ReturnFrame(Frame* frame, bool is_reusing_frame) {
    {
        std::scoped_lock lock{free_mutex};
        // Showing a frame again does not make it the newest one, so the record stays as it is.
        if (!is_reusing_frame) {
            last_submit_frame = frame;
        }
        free_queue.push_back(frame);
    }
    free_cv.notify_one();
}

// Shows a prepared frame: first its generated pictures, spaced out by the pacing, then the frame
// itself. The frame goes back to the free queue on every path, including when nothing could be
// shown.
void Presenter::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    // One reading of the window's size serves the test and the recreation, so a window minimised
    // in between never asks for a zero extent.
    const s32 window_width = window.GetWidth();
    const s32 window_height = window.GetHeight();
    // A window without area cannot be presented to. The fence has not been reset yet, so the next
    // wait on this frame returns normally.
    if (window_width <= 0 || window_height <= 0) {
        ReturnFrame(frame, is_reusing_frame);
        return;
    }
    const bool frame_gen = frame_generator->Wanted();
    // The swapchain is also rebuilt when frame generation is switched on or off, even if the
    // window kept its size.
    if (static_cast<u32>(window_width) != swapchain.GetWidth() ||
        static_cast<u32>(window_height) != swapchain.GetHeight() || swapchain_frame_gen != frame_gen) {
        swapchain_frame_gen = frame_gen;
        swapchain.Recreate(static_cast<u32>(window_width), static_cast<u32>(window_height));
    }
    // The generated pictures belong between this frame and the one before it, so they are left out
    // when the frame is shown again.
    const u32 generated = is_reusing_frame ? 0 : frame->generated_count;
    const FramePacing::TimePoint start = pacing.Now();
    // Only new game frames feed the timing; blank or repeated ones would distort the measured
    // frame time.
    const bool sample = !is_reusing_frame && is_game_frame;
    if (sample) {
        pacing.NoteGameFrame(start);
    }
    // Generated pictures go out with last = false, so they leave the frame's fence alone. The
    // result is how many were shown, which may be fewer than were generated.
    const u32 shown = pacing.PresentInBetween(
        start, pacing.GameFrameMs(), generated, [this] { return FramesFree(); },
        [&](u32 i) { PresentImage(frame, frame->generated[i].image, false); });
    const FramePacing::TimePoint presented_generated = pacing.Now();
    if (PresentImage(frame, frame->image, true)) {
        if (sample) {
            // Measured from before the generated pictures, so their waits count towards the time
            // that decides the next limit.
            const double present_ms =
                std::chrono::duration<double, std::milli>(pacing.Now() - start).count();
            UpdateFrameGenLimit(frame_gen, present_ms);
            pacing.NotePacingLine(start, presented_generated, frame->generated_count, shown);
        }
    } else if (shown > 0) {
        // The real picture was skipped, so the fence was not reset and still reads as signalled,
        // although generated pictures of this frame are in flight. Without this wait
        // GetRenderFrame could reuse or destroy their images too early.
        present_scheduler.Finish();
    }
    ReturnFrame(frame, is_reusing_frame);
}

// Passes the display's current conditions to the pacing. The resulting limit is read by
// PrepareFrame for a later frame.
void Presenter::UpdateFrameGenLimit(bool wanted, double present_ms) {
    pacing.UpdateFrameGenLimit(wanted, present_ms,
                               {.hz = KqDisplayRefreshHz(),
                                .fifo = swapchain.WaitsForDisplay(),
                                .fit_display = KqSettings::Get().frame_gen_fit_display.load(),
                                .wanted_count = frame_generator->WantedCount()});
}

// Copies or blits one picture to the swapchain, draws the overlay on it and presents it. Returns
// false only when no swapchain image could be had, in which case nothing was submitted. `last`
// marks the frame's final picture, whose submission signals the fence.
bool Presenter::PresentImage(Frame* frame, vk::Image image, bool last) {
    // A failed acquisition usually means that the swapchain no longer fits the window, so it is
    // rebuilt and tried once more before the picture is dropped.
    if (!swapchain.AcquireNextImage()) {
        const s32 width = window.GetWidth();
        const s32 height = window.GetHeight();
        if (width <= 0 || height <= 0 || !swapchain.Recreate(static_cast<u32>(width), static_cast<u32>(height)) ||
            !swapchain.AcquireNextImage()) {
            LOG_WARNING(Render_Vulkan, "Skipping frame!");
            return false;
        }
    }
    // Reset only after an image was acquired: from here on a submission is certain to follow and
    // signal the fence. An earlier reset would leave WaitForFrame blocked for good when the
    // picture is skipped.
    if (last) {
        const vk::Result result = instance.GetDevice().resetFences(frame->present_done);
        ASSERT_MSG(result == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
                   vk::to_string(result));
    }
    const vk::Image swapchain_image = swapchain.Image();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        const vk::DebugUtilsLabelEXT label{.pLabelName = "Present"};
        cmdbuf.beginDebugUtilsLabelEXT(label);
    }
    Breadcrumbs::Begin(cmdbuf, Breadcrumbs::Present);
    const vk::Extent2D extent = swapchain.GetExtent();
    // Keeps the frame size in step with the window; a frame taken later from the queue is rebuilt
    // if this changed it.
    SetExpectedGameSize(static_cast<s32>(extent.width), static_cast<s32>(extent.height));
    const vk::Format swapchain_format =
        swapchain.GetHDR() ? SURFACE_FORMAT_HDR.format : swapchain.GetSurfaceFormat().format;
    // The picture usually fills the image at its own size and format: a copy then, and nothing
    // left to clear. Generated pictures are always RGBA.
    const bool copy = image == frame->image &&
                      PresentCopies(frame->format, {frame->width, frame->height}, swapchain_format, extent);
    const vk::ImageBlit blit = MakeImageBlitFit(frame->width, frame->height, extent.width, extent.height);
    // True when the blit reaches all four edges, so that no bars remain to be cleared.
    const bool covered = blit.dstOffsets[0] == vk::Offset3D{0, 0, 0} &&
                         blit.dstOffsets[1] == vk::Offset3D{static_cast<s32>(extent.width),
                                                            static_cast<s32>(extent.height), 1};

    // The swapchain image comes from the undefined layout because all of it is overwritten or
    // cleared. The picture comes from the general layout and keeps its content.
    const std::array to_transfer{
        vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eNone,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = swapchain_image,
            .subresourceRange = AllLayers,
        },
        vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite | vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = image,
            .subresourceRange = AllLayers,
        },
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = to_transfer.data()});
    // The bars are made by clearing the whole image to black and then blitting over it.
    if (!covered) {
        const vk::ImageSubresourceRange whole{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmdbuf.clearColorImage(swapchain_image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}}, whole);
        // Clear and blit write the same pixels, so without this barrier the clear could land on
        // top of the picture.
        const vk::MemoryBarrier2 clear_done{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &clear_done});
    }
    if (copy) {
        const vk::ImageCopy region{
            .srcSubresource = MakeImageSubresourceLayers(),
            .dstSubresource = MakeImageSubresourceLayers(),
            .extent = {extent.width, extent.height, 1},
        };
        cmdbuf.copyImage(image, vk::ImageLayout::eTransferSrcOptimal, swapchain_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    } else {
        // A blit scales with linear filtering and converts between formats, which a copy cannot
        // do.
        cmdbuf.blitImage(image, vk::ImageLayout::eTransferSrcOptimal, swapchain_image,
                         vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
    }

    KqOverlay::NotePresent();
    // Read once, so that the layout chosen below and the later decision to draw the overlay agree
    // even if it is toggled meanwhile.
    const bool overlay = KqOverlay::Visible();
    // Without the overlay the swapchain image goes straight to the present layout; with it, to a
    // colour attachment first. The picture returns to the general layout, because PrepareLastFrame
    // may show it again.
    const std::array after_blit{
        vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = overlay ? vk::AccessFlagBits2::eColorAttachmentRead |
                                           vk::AccessFlagBits2::eColorAttachmentWrite
                                     : vk::AccessFlagBits2::eNone,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = overlay ? vk::ImageLayout::eColorAttachmentOptimal : vk::ImageLayout::ePresentSrcKHR,
            .image = swapchain_image,
            .subresourceRange = AllLayers,
        },
        vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferRead,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
            .oldLayout = vk::ImageLayout::eTransferSrcOptimal,
            .newLayout = vk::ImageLayout::eGeneral,
            .image = image,
            .subresourceRange = AllLayers,
        },
    };
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 2, .pImageMemoryBarriers = after_blit.data()});
    if (overlay) {
        const vk::Format format = swapchain.GetHDR() ? SURFACE_FORMAT_HDR.format : swapchain.GetSurfaceFormat().format;
        KqOverlay::Render(cmdbuf, swapchain.ImageView(), extent, format);
        // The overlay has drawn into the attachment layout, so the change to the present layout
        // that was put off above happens now.
        RecordColorBarrier(cmdbuf, swapchain_image, vk::ImageLayout::eColorAttachmentOptimal,
                           vk::ImageLayout::ePresentSrcKHR, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                           vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eBottomOfPipe,
                           vk::AccessFlagBits2::eNone);
    }
    Breadcrumbs::End(cmdbuf, Breadcrumbs::Present);
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }

    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore());
    // The generated pictures were recorded in the same submission as the frame, so this one tick
    // covers them as well.
    info.AddWait(frame->ready_semaphore, frame->ready_tick);
    info.AddSignal(swapchain.GetPresentReadySemaphore());
    if (last) {
        // The final picture is submitted after the generated ones, so a single fence on it is
        // enough for the whole frame.
        info.AddSignal(frame->present_done);
    }
    present_scheduler.Flush(info);

    bool presented = false;
    {
        // Vulkan requires that a queue is not used by two threads at once, and the schedulers
        // submit from others, so presenting takes the same lock.
        const std::scoped_lock lock{Scheduler::submit_mutex};
        presented = swapchain.Present();
    }
    // The recreation takes the queue's lock itself for its wait.
    if (!presented) {
        // The size is read afresh, as a resize is a common reason for the failure; a minimised
        // window is left for a later Present to handle.
        const s32 width = window.GetWidth();
        const s32 height = window.GetHeight();
        if (width > 0 && height > 0) {
            swapchain.Recreate(static_cast<u32>(width), static_cast<u32>(height));
        }
    }
    // True even if presenting failed: the work was submitted, so the fence will be signalled and
    // the frame can be returned as usual.
    return true;
}

// Makes sure the frame has `count` generated images, at most three, and returns how many it really
// has. Existing ones are kept and surplus ones destroyed, which is allowed because GetRenderFrame
// has waited for the frame's fence.
u32 Presenter::EnsureGenerated(Frame* frame, u32 count) {
    count = std::min(count, 3u);
    DestroyGenerated(frame, count);
    const vk::Device device = instance.GetDevice();
    const VmaAllocator allocator = instance.GetAllocator();
    for (u32 i = 0; i < count; ++i) {
        Frame::Generated& entry = frame->generated[i];
        if (entry.image) {
            continue;
        }
        // The format is fixed to RGBA: PrepareFrame comes here only with frames of that format.
        // The size follows the frame, and RecreateFrameAs drops these images whenever it changes.
        const VkImageCreateInfo image_ci{
            .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
            .imageType = VK_IMAGE_TYPE_2D,
            .format = VK_FORMAT_R8G8B8A8_UNORM,
            .extent = {frame->width, frame->height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = VK_SAMPLE_COUNT_1_BIT,
            .tiling = VK_IMAGE_TILING_OPTIMAL,
            .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_STORAGE_BIT,
            .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
            .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
        };
        const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
        VkImage image = VK_NULL_HANDLE;
        // Starts as a failure, so that a positive fail_generated_allocations makes the next
        // allocations fail without asking VMA and runs the same fallback as a real shortage.
        VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        if (fail_generated_allocations > 0) {
            --fail_generated_allocations;
        } else {
            result = vmaCreateImage(allocator, &image_ci, &alloc_ci, &image, &entry.allocation, nullptr);
        }
        // Lack of memory only reduces frame generation instead of stopping the process. If three
        // were wanted and the second allocation fails, i is 1: the first image stays, the rest is
        // cleared and 1 is returned.
        if (result != VK_SUCCESS) {
            entry.allocation = nullptr;
            LOG_ERROR(Render_Vulkan, "Frame generation: no memory for the generated frames");
            DestroyGenerated(frame, i);
            return i;
        }
        entry.image = vk::Image{image};
        SetObjectName(device, entry.image, "Generated frame #{}.{}", static_cast<u32>(frame->id), i);
        entry.view = Check<"create generated frame view">(device.createImageView({
            .image = entry.image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .subresourceRange = kColorSubresource,
        }));
    }
    return count;
}

void Presenter::DestroyGenerated(Frame* frame, u32 from) {
    // The qualified name reaches the free function; unqualified, the call would find this member
    // instead.
    Vulkan::DestroyGenerated(instance.GetDevice(), instance.GetAllocator(), *frame, from);
}

// Frees what frame generation used. The frame's own generated images go in any case, but the
// shared hudless frame and the generator's resources go only when generation is no longer wanted,
// not when just this frame could not take part.
void Presenter::ReleaseFrameGen(Frame* frame) {
    DestroyGenerated(frame, 0);
    if (frame_generator->Wanted()) {
        return;
    }
    if (hudless_frame.image) {
        const vk::Device device = instance.GetDevice();
        const VmaAllocator allocator = instance.GetAllocator();
        // Submitted work of other frames may still read the hudless image, so its destruction is
        // deferred. The handles are captured by value because the members are cleared right below.
        draw_scheduler.DeferOperation([device, allocator, image = hudless_frame.image,
                                       view = hudless_frame.image_view, allocation = hudless_frame.allocation] {
            device.destroyImageView(view);
            vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
        });
        hudless_frame.width = 0;
        hudless_frame.height = 0;
        hudless_frame.allocation = nullptr;
        // An empty handle makes PrepareFrame create the image again when generation returns, and
        // keeps the destructor from freeing it twice.
        hudless_frame.image = vk::Image{};
        hudless_frame.image_view = vk::ImageView{};
    }
    frame_generator->Release();
}

} // namespace Vulkan
