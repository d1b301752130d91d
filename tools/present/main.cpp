// The presentation self-test: a window showing a synthetic gradient (linear light, half the
// window's size) scaled by FSR 1, encoded by the post-processing pass and blitted into the
// swapchain, frame after frame, until a line arrives on standard input or the time runs out.
//
// Usage: kq_present [seconds] [--overlay] [--temporal]. Status lines on standard output: "window <X id> <w>x<h>",
// "present mode <name>", "presenting <w>x<h> frame_index <n>" at the first frame of every swapchain, "validation errors
// <n>" at the end. Ends with 0, or 1 when the validation layers reported an error.
//
// With --overlay the settings overlay is drawn over every frame and takes the window's events;
// "overlay menu <0|1>" reports each time the menu opens or closes. Lines on standard input: "pad <button> <down|up>"
// pushes a game-controller button event (button: l3, r3, a, b); any other line ends the program.
//
// With --temporal the gradient moves (by up to one of its pixels) and is drawn every frame at two
// thirds of its size with radical-inverse jitter, then reconstructed to its size by one portable
// FSR 3.1 upscale context before window scaling; "temporal upscale <w>x<h> -> <w>x<h>" reports it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <SDL.h>

#include "ffx_vk_portable.h"
#include "shim/dellmast_overlay.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/host_passes/overlay_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"
#include "video_core/texture_cache/image.h"

namespace {

using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::kColorSubresource;
using Vulkan::HostPasses::PostProcessingPass;
using Vulkan::HostPasses::RecordColorBarrier;

// The intermediate frame image, the post-processing pass and the overlay are all set up with this
// one format, so they must change together.
constexpr vk::Format kFrameFormat = vk::Format::eR8G8B8A8Unorm;

// A zero timeout makes the poll return at once, so the frame loop never stalls here. End of input
// also counts as input, and TakeCommands then sees it as a read of zero bytes.
bool StdinHasInput() {
    pollfd fd{.fd = STDIN_FILENO, .events = POLLIN};
    return ::poll(&fd, 1, 0) > 0;
}

// Reads what standard input holds; false when a line asks to end (or input ended). Pad lines push
// their event for the window's next poll.
bool TakeCommands(std::string& pending) {
    // One read takes at most 256 bytes. A line cut off by that limit, or not yet finished by the
    // sender, stays in `pending` until a later call brings its newline.
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    // Both end of input and a read error end the program.
    if (n <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // The loop step erases each handled line with its newline, so the search always starts at the
    // next unread line. A return from inside leaves the rest unhandled, which is harmless because
    // the caller then stops.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
        char name[16] = {};
        char state[8] = {};
        // The widths 15 and 7 leave room for the terminating zero in the two buffers. An empty
        // line or one with a missing word does not yield two fields and therefore ends the
        // program; text after the second word is ignored.
        if (std::sscanf(pending.substr(0, eol).c_str(), "pad %15s %7s", name, state) != 2) {
            return false;
        }
        static constexpr std::pair<const char*, SDL_GameControllerButton> kButtons[] = {
            {"l3", SDL_CONTROLLER_BUTTON_LEFTSTICK},
            {"r3", SDL_CONTROLLER_BUTTON_RIGHTSTICK},
            {"a", SDL_CONTROLLER_BUTTON_A},
            {"b", SDL_CONTROLLER_BUTTON_B},
        };
        const auto* button = std::find_if(std::begin(kButtons), std::end(kButtons),
                                          [&](const auto& b) { return std::strcmp(b.first, name) == 0; });
        // An unknown button name is treated like any other foreign line and ends the program.
        if (button == std::end(kButtons)) {
            return false;
        }
        SDL_Event event{};
        // Only the exact word "down" is a press; any other second word counts as a release.
        const bool down = std::strcmp(state, "down") == 0;
        event.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        event.cbutton.button = static_cast<u8>(button->second);
        event.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        // SDL returns 1 only when the event was queued; 0 means an event filter dropped it and a
        // negative value is an error. Neither stops the test.
        if (SDL_PushEvent(&event) != 1) {
            std::fprintf(stderr, "kq_present: event not queued: %s\n", SDL_GetError());
        }
    }
    return true;
}

// Mirrors the digits of `index` in the given base around the radix point, which spreads successive
// values evenly over [0, 1). In base 2, index 3 has digits 1 and 1 and gives 0.5 + 0.25 = 0.75;
// index 0 gives 0.
float RadicalInverse(u32 index, u32 base) {
    float result = 0.0f;
    float fraction = 1.0f / static_cast<float>(base);
    for (; index > 0; index /= base, fraction /= static_cast<float>(base)) {
        result += static_cast<float>(index % base) * fraction;
    }
    return result;
}

// The moving gradient at a reduced size, reconstructed every frame into the gradient image.
class TemporalGradient {
public:
    // `target_` is borrowed and must be a 32-bit float RGBA image of size `output_` with storage
    // usage, since Record describes it that way. The render size is two thirds, rounded down:
    // 640x360 gives 426x240. The lower bound of 2 keeps very small outputs from reaching a zero
    // extent.
    TemporalGradient(const Vulkan::Instance& instance_, vk::Image target_, vk::Extent2D output_)
        : instance{instance_}, target{target_}, output{output_},
          render{std::max(output_.width * 2 / 3, 2u), std::max(output_.height * 2 / 3, 2u)} {
        color = MakeImage(vk::Format::eR32G32B32A32Sfloat);
        // Depth is kept in a plain one-channel colour format, so the same colour barrier and
        // colour-aspect copy serve all three inputs.
        depth = MakeImage(vk::Format::eR32Sfloat);
        motion = MakeImage(vk::Format::eR32G32Sfloat);
        // One staging buffer holds the three inputs one after another: 16 bytes of colour, 4 of
        // depth and 8 of motion for each pixel. Record must use the same order and sizes.
        const std::size_t pixels = std::size_t{render.width} * render.height;
        const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                           .size = pixels * (16 + 4 + 8),
                                           .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT};
        // The buffer stays mapped for its whole life, and coherent memory lets Record write it
        // without flushing. Sequential-write access means the mapping should be written, not read
        // back.
        const VmaAllocationCreateInfo alloc_ci{
            .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
            .requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        };
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &staging, &staging_allocation, &info) !=
            VK_SUCCESS) {
            Fail("staging buffer");
        }
        mapped = static_cast<float*>(info.pMappedData);

        FfxVkPortableDeviceInfo device_info{};
        device_info.structSize = sizeof(device_info);
        device_info.instance = instance.GetInstance();
        device_info.physicalDevice = instance.GetPhysicalDevice();
        device_info.device = instance.GetDevice();
        device_info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device_info.queue = instance.GetGraphicsQueue();
        device_info.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex();
        device_info.shaderStorageImageWriteWithoutFormatEnabled = instance.IsStorageImageWriteWithoutFormatEnabled();
        // The create info is filled by position, so the values must keep the order of the
        // structure's fields: its size, a zero, the render size, then the output size.
        const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, {render.width, render.height},
                                                    {output.width, output.height}};
        const FfxVkPortableResult result = ffxVkPortableUpscaleContextCreate(&device_info, &create, &context);
        if (result != FFX_VK_PORTABLE_OK) {
            std::fprintf(stderr, "kq_present: upscale context: %d\n", result);
            std::exit(1);
        }
        std::printf("temporal upscale %ux%u -> %ux%u\n", render.width, render.height, output.width, output.height);
    }

    // The GPU must have finished with these objects; ~SelfTest waits for the device to go idle
    // before it destroys this one.
    ~TemporalGradient() {
        ffxVkPortableUpscaleContextDestroy(context);
        vmaDestroyBuffer(instance.GetAllocator(), staging, staging_allocation);
        for (Image* image : {&color, &depth, &motion}) {
            image->view.reset();
            image->image = {};
        }
    }

    // Draws this frame and records its upload and reconstruction; the target is read by compute
    // shaders before and after. The previous frame must have finished.
    void Record(vk::CommandBuffer cmdbuf) {
        // Subtracting 0.5 centres the jitter on the pixel, in render pixels. Starting at index 1
        // skips the zero that index 0 would give on both axes. Frame 0 gets (0.5 - 0.5, 0.333 -
        // 0.5) = (0, -0.167) and frame 1 gets (0.25 - 0.5, 0.667 - 0.5) = (-0.25, 0.167).
        const FfxVkPortableFloat2 jitter{RadicalInverse(frame + 1, 2) - 0.5f, RadicalInverse(frame + 1, 3) - 0.5f};
        // The gradient's shift in output pixels. Sines keep it within one pixel either way, and
        // the two rates differ so that the path is not a straight line.
        const auto offset = [](u32 n) {
            return std::pair{std::sin(0.1f * static_cast<float>(n)), std::sin(0.07f * static_cast<float>(n))};
        };
        const auto [dx, dy] = offset(frame);
        // Frame 0 has no predecessor, so it is compared with itself and gets zero motion.
        const auto [px, py] = frame == 0 ? offset(0) : offset(frame - 1);
        const float sx = static_cast<float>(output.width) / static_cast<float>(render.width);
        const float sy = static_cast<float>(output.height) / static_cast<float>(render.height);
        const std::size_t pixels = std::size_t{render.width} * render.height;
        // These pointers count floats while the copies below count bytes: 4 floats of colour per
        // pixel put the depth at byte 16 * pixels, and one more float puts the motion at 20 *
        // pixels.
        float* colors = mapped;
        float* depths = mapped + pixels * 4;
        float* motions = depths + pixels;
        for (u32 y = 0; y < render.height; ++y) {
            for (u32 x = 0; x < render.width; ++x) {
                // Render pixel (x, y) shows the scene at (x + 0.5, y + 0.5) - jitter; the gradient's
                // own pixel centres hold x / (w - 1) and y / (h - 1).
                const float gx = (static_cast<float>(x) + 0.5f - jitter.x) * sx - 0.5f - dx;
                const float gy = (static_cast<float>(y) + 0.5f - jitter.y) * sy - 0.5f - dy;
                const std::size_t i = std::size_t{y} * render.width + x;
                colors[i * 4 + 0] = gx / static_cast<float>(output.width - 1);
                colors[i * 4 + 1] = gy / static_cast<float>(output.height - 1);
                colors[i * 4 + 2] = 0.25f;
                colors[i * 4 + 3] = 1.0f;
                depths[i] = 0.5f;
                // The vector leads from a pixel's present place to its previous one, hence the
                // minus sign, and the division turns output pixels into render pixels. In frame 1,
                // dx = sin(0.1) = 0.0998 and px = 0, so with sx = 1.502 the motion is -0.066.
                // Jitter is left out here because it is handed over separately.
                motions[i * 2 + 0] = -(dx - px) / sx;
                motions[i * 2 + 1] = -(dy - py) / sy;
            }
        }
        // Only the first frame brings the inputs out of the undefined layout. Later frames copy
        // with no transition, so they rely on the images being in the transfer-destination layout
        // again after the dispatch, the state that is declared for them below.
        if (frame == 0) {
            for (const Image* image : {&color, &depth, &motion}) {
                RecordColorBarrier(cmdbuf, image->image.image, vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eNone, {},
                                   vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
            }
        }
        vk::DeviceSize offset_bytes = 0;
        // The order and byte sizes must match the staging layout written above, because each copy
        // starts where the previous one ended.
        for (const auto& [image, bytes] : {std::pair{&color, 16u}, std::pair{&depth, 4u}, std::pair{&motion, 8u}}) {
            const vk::BufferImageCopy region{.bufferOffset = offset_bytes,
                                             .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             .imageExtent = {render.width, render.height, 1}};
            cmdbuf.copyBufferToImage(vk::Buffer{staging}, image->image.image, vk::ImageLayout::eTransferDstOptimal,
                                     region);
            offset_bytes += pixels * bytes;
        }
        FfxVkPortableUpscaleDispatchInfo info{};
        info.structSize = sizeof(info);
        info.commandBuffer = cmdbuf;
        info.color = Describe(color, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        info.depth = Describe(depth, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        info.motionVectors = Describe(motion, render, FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION);
        // The structure was zeroed, so these three images stay null and only their sizes are set:
        // no exposure, reactive or composition input is supplied.
        info.exposure.structSize = sizeof(FfxVkPortableImage);
        info.reactiveMask.structSize = sizeof(FfxVkPortableImage);
        info.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
        info.output.structSize = sizeof(FfxVkPortableImage);
        info.output.image = target;
        info.output.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        info.output.extent = {output.width, output.height};
        info.output.mipCount = 1;
        info.output.arrayLayers = 1;
        // These flags repeat the usage UploadGradient gives the gradient image when `temporal` is
        // set; a change in one place needs the same change in the other.
        info.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.output.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        // UploadGradient leaves the gradient readable by compute shaders, and the FSR pass reads
        // it after this dispatch, so this state fits both sides.
        info.output.state = FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ;
        info.jitterOffset = jitter;
        // The vectors are already in render pixels, so they need no further scaling.
        info.motionVectorScale = {1.0f, 1.0f};
        info.renderSize = {render.width, render.height};
        info.outputSize = {output.width, output.height};
        info.frameTimeMilliseconds = 16.7f;
        info.preExposure = 1.0f;
        info.cameraNear = 0.1f;
        info.cameraFar = 100.0f;
        info.cameraVerticalFovRadians = 1.0f;
        info.viewSpaceToMeters = 1.0f;
        // Frame 0 has no history to reuse, so accumulation starts afresh.
        info.reset = frame == 0;
        const FfxVkPortableResult result = ffxVkPortableUpscaleContextRecordDispatch(context, &info);
        if (result != FFX_VK_PORTABLE_OK) {
            std::fprintf(stderr, "kq_present: upscale dispatch: %d\n", result);
            std::exit(1);
        }
        // Advances only after a successful recording, so jitter, shift and the first-frame cases
        // stay in step with the frames recorded.
        ++frame;
    }

private:
    struct Image {
        VideoCore::UniqueImage image;
        vk::UniqueImageView view;
        // Kept next to the image so that Describe can report the format the image was created
        // with.
        vk::Format format{};
    };

    // Exits at once, without running the destructors of local objects; this is a test tool, and a
    // failed setup leaves nothing to go on with.
    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "kq_present: %s\n", what);
        std::exit(1);
    }

    // The image starts in the undefined layout; the first Record call makes the transition.
    Image MakeImage(vk::Format format) {
        Image image;
        image.format = format;
        image.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        image.image.Create({
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {render.width, render.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
        });
        return image;
    }

    static FfxVkPortableImage Describe(const Image& image, vk::Extent2D extent, FfxVkPortableResourceState state) {
        FfxVkPortableImage described{};
        described.structSize = sizeof(described);
        described.image = image.image.image;
        described.format = static_cast<VkFormat>(image.format);
        described.extent = {extent.width, extent.height};
        described.mipCount = 1;
        described.arrayLayers = 1;
        // Must name the same usage flags as MakeImage.
        described.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        described.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
        described.state = state;
        return described;
    }

    // Borrowed: the instance must outlive this object, whose destructor still uses its allocator.
    const Vulkan::Instance& instance;
    vk::Image target;
    vk::Extent2D output;
    vk::Extent2D render;
    Image color;
    Image depth;
    Image motion;
    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation staging_allocation = nullptr;
    // Points into `staging` and is valid only as long as that buffer exists.
    float* mapped = nullptr;
    FfxVkPortableUpscaleContext* context = nullptr;
    // Number of frames recorded so far; it drives the jitter and the shift, and zero selects the
    // first-frame handling.
    u32 frame = 0;
};

// Owns the Vulkan objects of the test and runs one frame at a time: a single command buffer, fence
// and intermediate image suffice because Frame() waits for the GPU before it returns. The
// constructor uploads the gradient, then each Frame() scales, encodes, optionally overlays, blits
// and presents it. The window is borrowed and must outlive the object.
class SelfTest {
public:
    SelfTest(Frontend::WindowSDL& window_, bool overlay_, bool temporal_)
        : window{window_}, instance{window, -1, true, false}, swapchain{instance, window}, overlay{overlay_},
          temporal{temporal_} {
        const vk::Device device = instance.GetDevice();
        // The reset flag lets the one command buffer be begun again for each frame, which resets
        // it implicitly.
        pool = device
                   .createCommandPoolUnique({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                             .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = device.allocateCommandBuffers({.commandPool = *pool, .commandBufferCount = 1}).value[0];
        // Created unsignalled. Each submission is followed by a wait and a reset, so the fence is
        // always unsignalled when the next one is made.
        fence = device.createFenceUnique({}).value;
        fsr.Create(device, instance.GetAllocator(), swapchain.GetImageCount());
        post.Create(device, kFrameFormat);
        // Needs the command buffer and the fence from above, and must come before the temporal
        // part, which takes the handle of the image created here.
        UploadGradient();
        if (temporal) {
            temporal_gradient.emplace(instance, gradient.image, gradient_extent);
        }
        if (overlay) {
            KqOverlay::Init(instance, kFrameFormat, swapchain.GetImageCount());
        }
        std::printf("present mode %s\n", vk::to_string(swapchain.GetPresentMode()).c_str());
    }

    ~SelfTest() {
        // Nothing may be destroyed while the GPU can still use it, so the wait comes first. The
        // overlay's renderer and the upscaler follow while the device, which is a member, still
        // exists.
        static_cast<void>(instance.GetDevice().waitIdle());
        if (overlay) {
            KqOverlay::ReleaseRenderer();
        }
        temporal_gradient.reset();
        frame_view.reset();
    }

    u64 ValidationErrors() const {
        return instance.ValidationErrorCount();
    }

    // One frame; false when it was skipped (no usable swapchain yet).
    bool Frame() {
        // A failed acquire gets one new try after a recreation. If that fails too, for example
        // while the window has zero size, the method returns before anything is recorded or
        // submitted, so the command buffer and fence stay ready for the next call.
        if (!swapchain.AcquireNextImage()) {
            if (!Recreate() || !swapchain.AcquireNextImage()) {
                return false;
            }
        }
        const vk::Extent2D extent = swapchain.GetExtent();
        // `frame_extent` starts at zero, so the first frame also creates the image here; later
        // this happens only after a change of size.
        if (extent != frame_extent) {
            MakeFrame(extent);
        }
        // Reading and clearing the flag in one step prints the line once for each swapchain.
        if (std::exchange(fresh, false)) {
            std::printf("presenting %ux%u frame_index %u\n", extent.width, extent.height, swapchain.GetFrameIndex());
            std::fflush(stdout);
        }
        const vk::Image target = swapchain.Image();
        const vk::Semaphore acquired = swapchain.GetImageAcquiredSemaphore();
        const vk::Semaphore ready = swapchain.GetPresentReadySemaphore();

        Check(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        // Must be recorded before the FSR pass, which reads the gradient this step rewrites.
        if (temporal_gradient) {
            temporal_gradient->Record(cmdbuf);
        }
        const vk::ImageView scaled =
            fsr.Render(cmdbuf, *gradient_view, gradient_extent, extent, {true, true, 0.25f}, false);
        Vulkan::Frame frame{};
        frame.width = extent.width;
        frame.height = extent.height;
        frame.image = frame_image.image;
        frame.image_view = *frame_view;
        // The old contents are not needed, so the layout starts as undefined. The blit stage on
        // the source side orders this transition after the previous use of the image, which was as
        // the source of a blit.
        RecordColorBarrier(cmdbuf, frame.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eColorAttachmentOptimal,
                           vk::PipelineStageFlagBits2::eBlit, {}, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                           vk::AccessFlagBits2::eColorAttachmentWrite);
        post.Render(cmdbuf, scaled, frame, {});
        // Tracks the layout of the frame image from here on, so that the barrier before the blit
        // is right with and without the overlay. The image is taken to be in the general layout
        // after the post-processing pass.
        vk::ImageLayout layout = vk::ImageLayout::eGeneral;
        if (overlay) {
            KqOverlay::NotePresent();
            // Only a change is printed; `menu_open` holds the last state reported.
            if (const bool open = KqOverlay::CapturesInput(); open != menu_open) {
                menu_open = open;
                std::printf("overlay menu %d\n", open ? 1 : 0);
            }
            // The overlay blends over the finished picture, so it must see the writes of the
            // post-processing pass: read access is needed as well as write access.
            RecordColorBarrier(cmdbuf, frame.image, layout, vk::ImageLayout::eColorAttachmentOptimal,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentWrite,
                               vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                               vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite);
            KqOverlay::Render(cmdbuf, *frame_view, extent, kFrameFormat);
            layout = vk::ImageLayout::eColorAttachmentOptimal;
        }
        RecordColorBarrier(cmdbuf, frame.image, layout, vk::ImageLayout::eTransferSrcOptimal,
                           vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                           vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eBlit,
                           vk::AccessFlagBits2::eTransferRead);
        // The source stage equals the stage at which the submission waits for the acquire
        // semaphore. That chains this transition behind the acquire, so the image is not touched
        // while the presentation engine may still be using it.
        RecordColorBarrier(cmdbuf, target, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                           vk::PipelineStageFlagBits2::eBlit, {}, vk::PipelineStageFlagBits2::eBlit,
                           vk::AccessFlagBits2::eTransferWrite);
        // Source and destination have the same size, so the blit copies pixel for pixel and
        // nearest filtering loses nothing. A blit also converts if the swapchain's format differs
        // from the frame's.
        const vk::Offset3D corner{static_cast<s32>(extent.width), static_cast<s32>(extent.height), 1};
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, corner},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, corner},
        };
        cmdbuf.blitImage(frame.image, vk::ImageLayout::eTransferSrcOptimal, target,
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
        RecordColorBarrier(cmdbuf, target, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::ePresentSrcKHR,
                           vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                           vk::PipelineStageFlagBits2::eNone, {});
        Check(cmdbuf.end());

        // Waiting only at the blit stage lets the scaling and encoding begin before the swapchain
        // image is available.
        const vk::SemaphoreSubmitInfo wait{.semaphore = acquired, .stageMask = vk::PipelineStageFlagBits2::eBlit};
        // Signalled after all commands, so the final transition to the present layout is covered
        // as well.
        const vk::SemaphoreSubmitInfo signal{.semaphore = ready, .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
        const vk::CommandBufferSubmitInfo command{.commandBuffer = cmdbuf};
        Check(instance.GetGraphicsQueue().submit2(vk::SubmitInfo2{.waitSemaphoreInfoCount = 1,
                                                                  .pWaitSemaphoreInfos = &wait,
                                                                  .commandBufferInfoCount = 1,
                                                                  .pCommandBufferInfos = &command,
                                                                  .signalSemaphoreInfoCount = 1,
                                                                  .pSignalSemaphoreInfos = &signal},
                                                  *fence));
        const bool good = swapchain.Present();
        // Waited for even when presenting failed, because the work has been submitted either way.
        // After this the command buffer, the fence and the upscaler's staging memory can be reused
        // by the next frame.
        Check(instance.GetDevice().waitForFences(*fence, true, std::numeric_limits<u64>::max()));
        Check(instance.GetDevice().resetFences(*fence));
        // Comes after the fence wait, so this frame's commands no longer use the old images. A
        // recreation that fails here is not fatal: the next call tries to acquire and handles the
        // failure there.
        if (!good) {
            Recreate();
        }
        return true;
    }

private:
    // At the window's size; nothing while it is zero.
    bool Recreate() {
        const bool made = swapchain.Recreate(static_cast<u32>(window.GetWidth()), static_cast<u32>(window.GetHeight()));
        // Combined with "or" so that a failed recreation does not drop an announcement that is
        // still due.
        fresh |= made;
        return made;
    }

    // Suits calls where anything but plain success is fatal; the acquire and present results are
    // handled through the swapchain's own return values instead.
    static void Check(vk::Result result) {
        if (result != vk::Result::eSuccess) {
            std::fprintf(stderr, "kq_present: %s\n", vk::to_string(result).c_str());
            std::exit(1);
        }
    }

    void MakeFrame(vk::Extent2D extent) {
        // The old image may still be in use, so the device must be idle before it goes; the view
        // is dropped before the image it refers to.
        Check(instance.GetDevice().waitIdle());
        frame_view.reset();
        frame_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        frame_image.Create({
            .imageType = vk::ImageType::e2D,
            .format = kFrameFormat,
            .extent = {extent.width, extent.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc,
        });
        frame_view = instance.GetDevice()
                         .createImageViewUnique({.image = frame_image.image,
                                                 .viewType = vk::ImageViewType::e2D,
                                                 .format = kFrameFormat,
                                                 .subresourceRange = kColorSubresource})
                         .value;
        // Recorded last, once the image and its view match the new size.
        frame_extent = extent;
    }

    // Red rises left to right and green top to bottom, in linear light; blue is constant.
    void UploadGradient() {
        const vk::Device device = instance.GetDevice();
        // At least 2 in each direction, so that the divisions by w - 1 and h - 1 below cannot be
        // divisions by zero. A 1280x720 window gives 640x360.
        const u32 w = std::max(window.GetWidth() / 2, 2);
        const u32 h = std::max(window.GetHeight() / 2, 2);
        gradient_extent = vk::Extent2D{w, h};
        gradient = VideoCore::UniqueImage{device, instance.GetAllocator()};
        // Storage usage is added only with --temporal, where the upscaler writes this image from a
        // compute shader.
        gradient.Create({
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR32G32B32A32Sfloat,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                     (temporal ? vk::ImageUsageFlagBits::eStorage : vk::ImageUsageFlags{}),
        });
        gradient_view = device
                            .createImageViewUnique({.image = gradient.image,
                                                    .viewType = vk::ImageViewType::e2D,
                                                    .format = vk::Format::eR32G32B32A32Sfloat,
                                                    .subresourceRange = kColorSubresource})
                            .value;
        // Four 32-bit floats make 16 bytes per texel: 640 * 360 * 16 = 3686400. The widening to
        // size_t comes first, so the product is not computed in 32 bits.
        const std::size_t bytes = std::size_t{w} * h * 16;
        const VkBufferCreateInfo buffer_ci{
            .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, .size = bytes, .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT};
        const VmaAllocationCreateInfo alloc_ci{
            .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
            .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST,
            .requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        };
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        VmaAllocationInfo info{};
        Check(static_cast<vk::Result>(
            vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer, &allocation, &info)));
        auto* texels = static_cast<float*>(info.pMappedData);
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                float* t = texels + 4 * (std::size_t{y} * w + x);
                // Runs from exactly 0 in the first column to exactly 1 in the last: with w = 640,
                // x = 639 gives 639 / 639.
                t[0] = static_cast<float>(x) / (w - 1);
                t[1] = static_cast<float>(y) / (h - 1);
                t[2] = 0.25f;
                t[3] = 1.0f;
            }
        }
        Check(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        RecordColorBarrier(cmdbuf, gradient.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                           vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                           vk::AccessFlagBits2::eTransferWrite);
        const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         .imageExtent = {w, h, 1}};
        cmdbuf.copyBufferToImage(vk::Buffer{buffer}, gradient.image, vk::ImageLayout::eTransferDstOptimal, region);
        // Leaves the image ready for compute shaders to read, the state that both the FSR pass and
        // the temporal upscaler start from.
        RecordColorBarrier(cmdbuf, gradient.image, vk::ImageLayout::eTransferDstOptimal,
                           vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eCopy,
                           vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eComputeShader,
                           vk::AccessFlagBits2::eShaderRead);
        Check(cmdbuf.end());
        const vk::CommandBufferSubmitInfo command{.commandBuffer = cmdbuf};
        Check(instance.GetGraphicsQueue().submit2(
            vk::SubmitInfo2{.commandBufferInfoCount = 1, .pCommandBufferInfos = &command}, *fence));
        // The staging buffer is destroyed below, so the copy must have finished by then. The reset
        // hands the fence to the first frame unsignalled.
        Check(device.waitForFences(*fence, true, std::numeric_limits<u64>::max()));
        Check(device.resetFences(*fence));
        vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
    }

    Frontend::WindowSDL& window;
    // Declared ahead of the Vulkan objects below, because members are destroyed in reverse order
    // and those objects need the device until their own end.
    Vulkan::Instance instance;
    Vulkan::Swapchain swapchain;
    vk::UniqueCommandPool pool;
    // Freed together with `pool`; it has no owner of its own.
    vk::CommandBuffer cmdbuf;
    vk::UniqueFence fence;
    FsrPass fsr;
    PostProcessingPass post;
    VideoCore::UniqueImage gradient;
    vk::UniqueImageView gradient_view;
    // Fixed at start-up: the gradient keeps its size when the window changes, and only the FSR
    // output follows the window.
    vk::Extent2D gradient_extent{};
    VideoCore::UniqueImage frame_image;
    vk::UniqueImageView frame_view;
    vk::Extent2D frame_extent{};
    bool fresh = true; // the swapchain has not shown a frame yet
    bool overlay = false;
    bool temporal = false;
    // Holds a value only with --temporal. It writes into `gradient`, so it must not outlive that
    // image.
    std::optional<TemporalGradient> temporal_gradient;
    bool menu_open = false;
};

} // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number, and the loop below then ends before its first
    // frame.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    bool overlay = false;
    bool temporal = false;
    for (int i = 2; i < argc; ++i) {
        overlay |= std::strcmp(argv[i], "--overlay") == 0;
        temporal |= std::strcmp(argv[i], "--temporal") == 0;
    }
    // Line buffering sends each status line out as soon as it is complete, even when standard
    // output is a pipe read by another program.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Frontend::WindowSDL window{1280, 720, "Quenrow presentation self-test"};
    window.PollEvents();
    std::printf("window %lu %dx%d\n",
                static_cast<unsigned long>(reinterpret_cast<uptr>(window.GetWindowInfo().render_surface)),
                window.GetWidth(), window.GetHeight());
    u64 errors = 0;
    {
        // The inner scope destroys the test, and with it the Vulkan instance, before the window it
        // was built on.
        SelfTest test{window, overlay, temporal};
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string commands;
        // TakeCommands runs only when input is waiting, because its read would otherwise block the
        // frame loop. `commands` lives outside the loop to carry an unfinished line from one frame
        // to the next.
        while (std::chrono::steady_clock::now() < end && !(StdinHasInput() && !TakeCommands(commands))) {
            // Also delivers the pad events that TakeCommands has just queued, so they take effect
            // before the frame is drawn.
            if (!window.PollEvents()) {
                break;
            }
            // The result is not needed: a skipped frame is simply tried again on the next turn.
            test.Frame();
        }
        // Read inside the scope, because the count belongs to the instance that `test` owns.
        errors = test.ValidationErrors();
    }
    std::printf("validation errors %llu\n", static_cast<unsigned long long>(errors));
    return errors == 0 ? 0 : 1;
}
