/*
 * Generates extra frames from a finished picture with FSR 3.1 or DLSS Frame Generation, fed by
 * depth, motion and, when there is one, a copy of the picture before the UI. Per frame the order
 * is BeginCapture, EndCapture, optionally CaptureHudless and Hudless, then Generate, which uses up
 * the capture; Skip drops it instead. The work is recorded into the caller's command buffer, so
 * resources are freed only after the scheduler says the GPU has finished with them. The `reset`
 * flag gathers each break in continuity until a generation succeeds. Failures step the shared
 * setting down from DLSS to FSR 3.1 to off.
 */
#include "video_core/renderer_vulkan/vk_frame_generator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "common/path_util.h"
#include "ffx_vk_fsr3_3_1_6_framegen.h"
#include "shim/common/assert.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_host_readback.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "frame_gen_inputs_comp.h"
#include "frame_gen_ui_comp.h"

namespace Vulkan {

namespace {

// While this is set, the query, capture, generate, skip and release calls are forwarded to it and
// the real providers stay untouched. The pointer is not owned here.
std::atomic<FrameGenerator::Double*> test_double{nullptr};

using UpscalerBarriers::Barriers;
using UpscalerBarriers::ImageBarrier;
using UpscalerBarriers::kColorRange;

// Transfer source too: the dumps copy the inputs out.
constexpr vk::ImageUsageFlags kInputUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                            vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                                            vk::ImageUsageFlagBits::eStorage;
// Nothing is created with these flags here; GenerateFsr3 reports them to FSR 3.1 as the usage of
// the output image, so they have to agree with how the outputs were really created.
constexpr vk::ImageUsageFlags kOutputUsage = vk::ImageUsageFlagBits::eTransferSrc |
                                             vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled |
                                             vk::ImageUsageFlagBits::eStorage;

/// The view format of a hudless copy in `copy` asked for as `requested`: the caller's sRGB choice
/// in the copy's channel order.
vk::Format HudlessViewFormat(vk::Format copy, vk::Format requested) {
    // Only the sRGB half of the request survives for the two 8-bit families below. A BGRA UNORM
    // copy asked for as RGBA sRGB gives BGRA sRGB, so the channels are not swapped. Other copy
    // formats take the request as it stands.
    const bool srgb = requested == vk::Format::eR8G8B8A8Srgb || requested == vk::Format::eB8G8R8A8Srgb;
    switch (copy) {
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        return srgb ? vk::Format::eR8G8B8A8Srgb : vk::Format::eR8G8B8A8Unorm;
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        return srgb ? vk::Format::eB8G8R8A8Srgb : vk::Format::eB8G8R8A8Unorm;
    default:
        return requested;
    }
}

/// `KQ_FRAME_DUMP_TRIGGER`, read once.
const std::string& DumpTrigger() {
    static const std::string trigger = [] {
        const char* value = std::getenv("KQ_FRAME_DUMP_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    return trigger;
}

/// The trigger counts only as a regular file (never through a link).
bool DumpArmed() {
    // The path is fixed at first use but the file is looked up on each call, so creating or
    // removing it turns the dumps on and off while the program runs. An empty path skips the
    // lookup.
    const std::string& trigger = DumpTrigger();
    struct stat st {};
    return !trigger.empty() && lstat(trigger.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The reasons passed in are string literals, so the pointer stays valid for the whole run.
void SetProblem(const char* reason) {
    KqSettings::Get().frame_gen_problem.exchange(reason);
}

// FSR 3.1 is called through a C interface, which takes the plain handle rather than the C++
// wrapper.
VkImage Raw(vk::Image image) {
    return static_cast<VkImage>(image);
}

} // namespace

// The constructor looks at the double too, so set it before building a generator; otherwise the
// settings and the DLSS library are consulted first. Passing null brings the real path back. The
// caller keeps the double alive while it is set.
void FrameGenerator::SetDoubleForTests(Double* d) {
    test_double.store(d);
}

FrameGenerator::FrameGenerator(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    // Under a double the settings are left as they are and the DLSS library is not loaded.
    if (test_double.load() != nullptr) {
        return;
    }
    KqSettings::Values& settings = KqSettings::Get();
    Dlss* const dlss = Dlss::Get();
    // FrameGenMaxCount counts generated frames, while the multiplier also counts the real one. A
    // maximum of 3 generated frames is published as 4, and a system without DLSS publishes 1.
    const int dlss_max = dlss != nullptr ? dlss->FrameGenMaxCount() : 0;
    settings.dlssg_max_multiplier.exchange(dlss_max + 1);
    // Only the first character matters: a value starting with 1 means inverted, any other value
    // means not inverted, and an unset variable keeps the member's default. GenerateDlss hands the
    // result to DLSS with each frame.
    if (const char* value = std::getenv("KQ_DEPTH_INVERTED")) {
        depth_inverted = value[0] == '1';
    }
    // The fallback is written to the shared setting itself, so the reload below and later calls to
    // Generate see FSR 3.1 and do not try DLSS again.
    if (dlss_max <= 0 && settings.frame_gen.load() == KqSettings::FrameGenDlss) {
        // Three cases are told apart: the libraries did not load, DLSS works but offers no frame
        // generation, or DLSS as a whole does not work.
        const char* why = dlss == nullptr      ? "ostlen_dlss.so and nvngx_dlss.so are not installed"
                          : dlss->Available() ? "GeForce RTX 40 or newer, nvngx_dlssg.so and a current driver are needed"
                                              : "DLSS is unavailable on this system";
        std::printf("Frame generation: DLSS Frame Generation unavailable (%s); using FSR 3.1\n", why);
        SetProblem("DLSS Frame Generation needs a GeForce RTX 40 or newer");
        settings.frame_gen.exchange(KqSettings::FrameGenFsr3);
    }
    const int provider = settings.frame_gen.load();
    if (provider != KqSettings::FrameGenOff) {
        const bool with_dlss = provider == KqSettings::FrameGenDlss;
        // FSR 3.1 generates one frame per real frame, which caps it at 2x. A stored multiplier of
        // 4 is therefore reported as 2x with FSR 3.1, and as 3x with DLSS when it can generate 2
        // frames.
        const int cap = with_dlss ? dlss_max + 1 : 2;
        std::printf("Frame generation: %s, %dx\n", with_dlss ? "DLSS" : "FSR 3.1",
                    std::min(cap, settings.frame_gen_multiplier.load()));
    }
    std::fflush(stdout);
}

FrameGenerator::~FrameGenerator() {
    // The views and images go with the members after this body, so submitted work that reads them
    // has to finish first. Depth and motion images are made together, so testing depth covers
    // both.
    if (depth_image || hudless_image || fsr3 != nullptr) {
        scheduler.WaitSubmitted();
    }
    DestroyFsr3();
    // DLSS is a shared object that outlives this generator, so its frame generation feature has to
    // be released explicitly.
    if (Dlss* const dlss = Dlss::Get()) {
        dlss->ReleaseFrameGen();
    }
}

bool FrameGenerator::Wanted() const {
    if (test_double.load() != nullptr) {
        return true;
    }
    return KqSettings::Get().frame_gen.load() != KqSettings::FrameGenOff;
}

// Gives the number of frames to generate for each real one, without the real one. FSR 3.1 gives 1.
// DLSS gives the multiplier minus one, held between 1 and what both the library and MaxGenerated
// allow: multiplier 4 with a library limit of 2 gives 2, if MaxGenerated is at least 2.
u32 FrameGenerator::WantedCount() const {
    if (Double* const d = test_double.load()) {
        return d->WantedCount();
    }
    const KqSettings::Values& settings = KqSettings::Get();
    switch (settings.frame_gen.load()) {
    case KqSettings::FrameGenFsr3:
        return 1;
    case KqSettings::FrameGenDlss: {
        const int multiplier = settings.frame_gen_multiplier.load();
        Dlss* const dlss = Dlss::Get();
        const int count = dlss != nullptr ? dlss->FrameGenMaxCount() : 0;
        // A library count of 0 still yields 1 here. The missing support is noticed in
        // GenerateDlss, which then switches the provider.
        const int max = count > 0 ? std::min(count, static_cast<int>(MaxGenerated)) : 1;
        return multiplier < 2 ? 1u : static_cast<u32>(std::min(max, multiplier - 1));
    }
    default:
        return 0;
    }
}

// Builds both compute passes on first use. `pipeline` stands for the pair, since the two are made
// in the same call. The order of the descriptor types has to match the binding numbers written in
// BeginCapture and ComposeUi.
void FrameGenerator::CreatePipeline() {
    if (pipeline) {
        return;
    }
    using T = vk::DescriptorType;
    const vk::Device device = instance.GetDevice();
    static constexpr std::array<T, 2> inputs{T::eSampledImage, T::eStorageImage};
    MakePushDescriptorPass(device, inputs, 8, desc_layout, pipeline_layout, {{FRAME_GEN_INPUTS_COMP, &pipeline}},
                           "Frame generation inputs");
    static constexpr std::array<T, 3> ui{T::eStorageImage, T::eSampledImage, T::eSampledImage};
    MakePushDescriptorPass(device, ui, 8, ui_desc_layout, ui_pipeline_layout, {{FRAME_GEN_UI_COMP, &ui_pipeline}},
                           "Frame generation UI composition");
}

void FrameGenerator::DestroyInputs() {
    // Captures recorded into the open command buffer may still use them: they go once it has run.
    if (depth_image || motion_image) {
        // Ownership moves into the deferred operation, so EnsureInputs can create new images
        // straight away while the old ones live on until the GPU is done.
        scheduler.DeferOperation([depth = std::move(depth_image), motion = std::move(motion_image),
                                  views = std::array{std::move(depth_view), std::move(motion_view)}]() mutable {
            // The views go before the images they were made from, as Vulkan requires.
            views = {};
            depth.Destroy();
            motion.Destroy();
        });
    }
    depth_view.reset();
    motion_view.reset();
    // The zero size no longer matches any real capture, so the next EnsureInputs builds new
    // images.
    input_width = 0;
    input_height = 0;
}

// Works like DestroyInputs: the copy and its cached views are handed to the scheduler together,
// because a view must not outlive its image.
void FrameGenerator::DestroyHudless() {
    if (hudless_image) {
        scheduler.DeferOperation(
            [image = std::move(hudless_image), views = std::move(hudless_views)]() mutable {
                views.clear();
                image.Destroy();
            });
    }
    // Cached views belong to the old image; one left in the list would be returned by Hudless for
    // the new image whenever the format matched.
    hudless_views.clear();
    hudless_width = 0;
    hudless_height = 0;
}

// Keeps the current images while the size stays the same and otherwise replaces both. Going from
// 1280x720 to 1920x1080, for example, also makes GenerateFsr3 rebuild its context, because it
// compares its render size with the one stored here.
void FrameGenerator::EnsureInputs(u32 width, u32 height) {
    if (depth_image && width == input_width && height == input_height) {
        return;
    }
    DestroyInputs();
    const vk::Device device = instance.GetDevice();
    const auto make = [&](VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format,
                          const char* name) {
        image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        image.Create({
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kInputUsage,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(device, image.image, name);
        // Both formats are viewed as colour. Depth is held in a one-channel float colour image,
        // which is why a compute shader can write it through a storage view.
        view = Check<"frame generation input view">(device.createImageViewUnique({
            .image = image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = kColorRange,
        }));
    };
    make(depth_image, depth_view, vk::Format::eR32Sfloat, "Frame generation depth");
    make(motion_image, motion_view, vk::Format::eR16G16Sfloat, "Frame generation motion");
    input_width = width;
    input_height = height;
    // The provider's history was built from inputs of another size or from none, so it must not be
    // carried over.
    reset = true;
}

// Records a compute pass that copies the caller's depth into the depth input, then returns the
// motion view for the caller to fill with its own compute work. An empty view means nothing was
// captured. EndCapture checks only that the images exist, not that this call succeeded, so call it
// only after a view was returned.
vk::ImageView FrameGenerator::BeginCapture(vk::CommandBuffer cmdbuf, vk::ImageView depth, u32 width, u32 height) {
    Double* const d = test_double.load();
    // These arguments are checked before the double is asked, so a double never sees an empty
    // depth view or a zero size.
    if (!depth || width == 0 || height == 0) {
        return {};
    }
    if (d != nullptr) {
        return d->BeginCapture(cmdbuf, depth, width, height);
    }
    if (KqSettings::Get().frame_gen.load() == KqSettings::FrameGenOff) {
        return {};
    }
    CreatePipeline();
    EnsureInputs(width, height);
    // The old layout is given as undefined because both images are rewritten for each capture and
    // their contents may be dropped. Waiting on shader reads from all stages keeps the new writes
    // behind the previous frame's generation, which may still be reading them.
    const std::array<vk::ImageMemoryBarrier2, 2> before{
        ImageBarrier(depth_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral),
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, before);
    // The source depth is sampled in the general layout, so the caller has to bring it into that
    // layout before this call.
    const vk::DescriptorImageInfo source{.imageView = depth, .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo target{.imageView = *depth_view, .imageLayout = vk::ImageLayout::eGeneral};
    const std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &source},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageImage,
                               .pImageInfo = &target}};
    const std::array<float, 2> size{static_cast<float>(width), static_cast<float>(height)};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size), size.data());
    // The division rounds up so that a partial tile at the edge is still covered: a height of 1080
    // gives 135 groups and 1081 gives 136.
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    return *motion_view;
}

// Closes the capture: makes the depth and motion writes visible to later work, stores jitter and
// camera for Generate, and marks the capture as ready. Record it after the caller's motion pass,
// or the barrier does not cover those writes.
void FrameGenerator::EndCapture(vk::CommandBuffer cmdbuf, std::array<float, 2> jitter, bool motion_valid,
                                FrameGenCamera camera) {
    if (Double* const d = test_double.load()) {
        d->EndCapture(cmdbuf, jitter, motion_valid, camera);
        return;
    }
    if (!depth_image) {
        return;
    }
    // The layout stays general, since both providers read the inputs that way and GenerateFsr3
    // names that layout explicitly.
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        ImageBarrier(depth_image.image, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral),
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, after);
    // Both inputs hold 4 bytes per pixel, one 32-bit float or two 16-bit ones, which is the size
    // the dump assumes.
    DumpIfRequested(cmdbuf, depth_image.image, input_width, input_height, "depth");
    DumpIfRequested(cmdbuf, motion_image.image, input_width, input_height, "motion");
    // This only ever raises the flag. A frame with valid motion must not cancel a reset that an
    // earlier event asked for and no generation has yet carried out.
    if (!motion_valid) {
        reset = true;
    }
    captured = true;
    capture_jitter = jitter;
    // A camera with unusable planes or field of view is ignored and the last good one stays. Near
    // 0.1 and far 1000 with a positive angle is taken; near 0, or far equal to near, is not. NaN
    // fails the comparisons as well.
    if (camera.near_plane > 0.0f && camera.far_plane > camera.near_plane && camera.vertical_fov > 0.0f) {
        capture_camera = camera;
    }
    // The matrices relate this frame to the previous one, so they count only when the motion
    // between the two is valid.
    capture_camera.has_matrices = motion_valid && camera.has_matrices;
}

// Copies the picture as it is before the UI is drawn. The caller provides `image` in the transfer
// source layout, with at least the given size. The copy is kept for Hudless until Generate or Skip
// ends the frame.
void FrameGenerator::CaptureHudless(vk::CommandBuffer cmdbuf, vk::Image image, vk::Format format, u32 width,
                                    u32 height) {
    if (Double* const d = test_double.load()) {
        d->CaptureHudless(cmdbuf, image, format, width, height);
        return;
    }
    // EndCapture has to come first, because a picture without depth and motion is of no use. Only
    // the first call in a frame copies; later ones return here until the flag is cleared.
    if (KqSettings::Get().frame_gen.load() == KqSettings::FrameGenOff || !captured || width == 0 || height == 0 ||
        hudless_captured) {
        return;
    }
    if (!hudless_image || format != hudless_format || width != hudless_width || height != hudless_height) {
        DestroyHudless();
        hudless_image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        // The mutable flag lets Hudless create views in both the sRGB and the UNORM variant of the
        // format. Without it a view would have to use exactly the image's own format.
        hudless_image.Create({
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(instance.GetDevice(), hudless_image.image, "Frame generation picture before the UI");
        hudless_format = format;
        hudless_width = width;
        hudless_height = height;
    }
    // The whole image is overwritten, so its old contents are dropped through the undefined
    // layout, once earlier shader reads have finished.
    const std::array<vk::ImageMemoryBarrier2, 1> before{
        ImageBarrier(hudless_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal)};
    Barriers(cmdbuf, before);
    const vk::ImageCopy copy{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .extent = {width, height, 1},
    };
    cmdbuf.copyImage(image, vk::ImageLayout::eTransferSrcOptimal, hudless_image.image,
                     vk::ImageLayout::eTransferDstOptimal, copy);
    // The copy ends up in the read-only layout for sampling through the view from Hudless. It is
    // not what Generate expects as its `hudless` argument, which has to be in the general layout.
    const std::array<vk::ImageMemoryBarrier2, 1> after{
        ImageBarrier(hudless_image.image, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eShaderReadOnlyOptimal)};
    Barriers(cmdbuf, after);
    hudless_captured = true;
    // Static, so the message appears once per process and not once per generator or per size.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        std::printf("Frame generation: the picture before the UI, %ux%u %s\n", width, height,
                    vk::to_string(format).c_str());
        std::fflush(stdout);
    }
}

// Returns a view of the copied picture in the caller's sRGB choice and writes its size to `size`.
// Without a copy for this frame the view is empty and `size` is left alone. Call it before
// Generate, which clears both flags tested here.
vk::ImageView FrameGenerator::Hudless(vk::Format format, vk::Extent2D& size) {
    if (Double* const d = test_double.load()) {
        return d->Hudless(format, size);
    }
    if (!hudless_captured || !captured || !hudless_image) {
        return {};
    }
    size = vk::Extent2D{hudless_width, hudless_height};
    const vk::Format view_format = HudlessViewFormat(hudless_format, format);
    // Views are kept per format for the life of the image, so a caller asking for the same format
    // each frame creates one only once.
    for (const HudlessView& entry : hudless_views) {
        if (entry.format == view_format) {
            return *entry.view;
        }
    }
    HudlessView& entry = hudless_views.emplace_back();
    entry.format = view_format;
    // Alpha is read as one whatever the copied picture holds, so leftover alpha values cannot
    // affect what samples it.
    entry.view = Check<"frame generation hudless view">(instance.GetDevice().createImageViewUnique({
        .image = hudless_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = view_format,
        .components = {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
                       vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne},
        .subresourceRange = kColorRange,
    }));
    return *entry.view;
}

// Tells FSR 3.1 which of its frames the GPU has finished. Entries are queued in tick order, so the
// walk stops at the first unfinished one. The semaphore is refreshed at most once per call: with
// ticks 10, 11 and 13 queued and 11 known, two frames retire, and the third does so only if the
// refresh reports 13 or later.
void FrameGenerator::RetireFsr3() {
    Semaphore* const semaphore = scheduler.GetWorkSemaphore();
    bool refreshed = false;
    while (fsr3 != nullptr && !fsr3_pending.empty()) {
        const Pending& oldest = fsr3_pending.front();
        if (semaphore->KnownGpuTick() < oldest.tick) {
            if (refreshed) {
                return;
            }
            semaphore->Refresh();
            refreshed = true;
            if (semaphore->KnownGpuTick() < oldest.tick) {
                return;
            }
        }
        ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(fsr3, oldest.frame_id);
        fsr3_pending.erase(fsr3_pending.begin());
    }
}

// Records the generation and returns how many outputs, counted from the first, hold a new frame; 0
// means that none may be shown. `color` and `hudless` must be in the general layout, and
// `color_usage` has to describe whichever of them FSR 3.1 is given.
u32 FrameGenerator::Generate(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view,
                             vk::ImageUsageFlags color_usage, vk::Image hudless, vk::ImageView hudless_view, u32 width,
                             u32 height, std::span<const Output> outputs) {
    if (Double* const d = test_double.load()) {
        return d->Generate(cmdbuf, color, color_view, hudless, hudless_view, width, height, outputs);
    }
    // The time is taken before the early returns, so the interval runs between calls to Generate
    // and not between successful generations.
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - last_generate;
    last_generate = now;
    // Done before the early returns as well, so finished FSR 3.1 frames are retired even while
    // nothing new is generated.
    RetireFsr3();
    const int provider = KqSettings::Get().frame_gen.load();
    // One capture serves one call. The flags are cleared at once, so a second call without a new
    // capture returns 0 and old depth is not paired with a new picture.
    const bool had_capture = captured;
    captured = false;
    hudless_captured = false;
    // The new provider has no history for the frames that the other one handled.
    if (provider != last_provider) {
        last_provider = provider;
        reset = true;
    }
    // A gap in the sequence breaks the history, so the next generated frame has to start afresh.
    if (provider == KqSettings::FrameGenOff || !had_capture || width == 0 || height == 0 || outputs.empty()) {
        reset = true;
        return 0;
    }
    const bool with_hudless = hudless && hudless_view;
    // With FSR 3.1 this changes which picture is interpolated, so history from one kind must not
    // be mixed with the other. The message stops after four changes to keep a flickering state
    // from filling the log.
    if (with_hudless != last_hudless) {
        last_hudless = with_hudless;
        reset = true;
        if (++hudless_changes <= 4) {
            std::printf("Frame generation: %s\n",
                        with_hudless ? "UI kept out of the generated frames" : "frames without a picture before the UI");
            std::fflush(stdout);
        }
    }
    // The pictures may have been produced by a shader, by rendering or by a copy, so the barrier
    // waits for all three kinds of write.
    const vk::AccessFlags2 written = vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eColorAttachmentWrite |
                                     vk::AccessFlagBits2::eTransferWrite;
    std::array<vk::ImageMemoryBarrier2, 2> inputs{};
    u32 input_count = 0;
    inputs[input_count++] =
        ImageBarrier(color, vk::PipelineStageFlagBits2::eAllCommands, written, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
    if (with_hudless) {
        inputs[input_count++] = ImageBarrier(hudless, vk::PipelineStageFlagBits2::eAllCommands, written,
                                        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                                        vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
    }
    Barriers(cmdbuf, std::span{inputs.data(), input_count});
    // Bounds the loops by the fixed size of `targets`, however many outputs the caller offers.
    const u32 n = std::min<u32>(static_cast<u32>(outputs.size()), MaxGenerated);
    std::array<vk::ImageMemoryBarrier2, MaxGenerated> targets{};
    for (u32 i = 0; i < n; ++i) {
        // The outputs are written from scratch, so their old contents are dropped through the
        // undefined layout.
        targets[i] = ImageBarrier(outputs[i].image, vk::PipelineStageFlagBits2::eAllCommands,
                                  vk::AccessFlagBits2::eNone, vk::PipelineStageFlagBits2::eAllCommands,
                                  vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                                  vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
    }
    Barriers(cmdbuf, std::span{targets.data(), n});
    u32 result = 0;
    if (provider == KqSettings::FrameGenDlss) {
        // The setting can change between the caller's own query and this call, so the wanted count
        // is limited to the outputs really given: 3 wanted with 1 output gives 1.
        const u32 count = std::min(WantedCount(), n);
        result = GenerateDlss(cmdbuf, color, color_view, with_hudless ? hudless : vk::Image{},
                              hudless ? hudless_view : vk::ImageView{}, width, height, outputs, count);
    } else {
        const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        // A zero interval or one of 200 ms and more, such as after a pause, says nothing about the
        // frame rate and is replaced by 16.6 ms. An interval of 8.3 ms is used as it is.
        const float frame_ms = ms > 0.0 && ms < 200.0 ? static_cast<float>(ms) : 16.6f;
        // FSR 3.1 interpolates the picture without the UI, and ComposeUi then adds the UI to the
        // result. DLSS gets both pictures in one call and needs no such pass here.
        if (with_hudless) {
            if (GenerateFsr3(cmdbuf, hudless, color_usage, width, height, outputs[0], frame_ms) == 0) {
                reset = true;
                return 0;
            }
            ComposeUi(cmdbuf, color_view, hudless_view, outputs[0], width, height);
            result = 1;
        } else {
            result = GenerateFsr3(cmdbuf, color, color_usage, width, height, outputs[0], frame_ms);
        }
    }
    if (result == 0) {
        reset = true;
        return 0;
    }
    // Cleared only after a success, so a reset asked for before or during a failed attempt still
    // reaches the next one.
    reset = false;
    // Only the outputs that hold a frame are prepared for the copy that follows; those beyond
    // `result` get no such barrier and must not be used.
    for (u32 i = 0; i < result; ++i) {
        targets[i] = ImageBarrier(outputs[i].image, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral);
    }
    Barriers(cmdbuf, std::span{targets.data(), result});
    return result;
}

// Interpolates one frame into `output`, creating the FSR 3.1 context when needed. Prepare takes in
// the captured inputs and dispatch writes the picture, both under the same frame id. Returns 1, or
// 0 after Fail has switched frame generation off.
u32 FrameGenerator::GenerateFsr3(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageUsageFlags usage, u32 width,
                                 u32 height, const Output& output, float frame_ms) {
    // The context is created for fixed display and render sizes, so a change in either means a new
    // one.
    if (fsr3 != nullptr && (width != fsr3_width || height != fsr3_height || fsr3_render_width != input_width ||
                            fsr3_render_height != input_height)) {
        DestroyFsr3();
    }
    if (fsr3 == nullptr) {
        const FfxVkFsr3_3_1_6FrameGenerationCreateInfo create{
            .physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
            .device = static_cast<VkDevice>(instance.GetDevice()),
            .maxRenderWidth = input_width,
            .maxRenderHeight = input_height,
            .displayWidth = width,
            .displayHeight = height,
            .colorFormat = VK_FORMAT_R8G8B8A8_UNORM,
        };
        FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
        if (ffxVkFsr3_3_1_6FrameGenerationContextCreate(&create, &context) != FFX_VK_FSR3_3_1_6_FRAMEGEN_OK ||
            context == nullptr) {
            ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
            fsr3 = nullptr;
            Fail(KqSettings::FrameGenFsr3, "FSR 3.1 frame generation context creation failed");
            return 0;
        }
        fsr3 = context;
        fsr3_width = width;
        fsr3_height = height;
        fsr3_render_width = input_width;
        fsr3_render_height = input_height;
        // A new context has no earlier frame to interpolate from.
        reset = true;
        FfxVkFsr3_3_1_6FrameGenerationMemoryUsage memory{};
        ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(fsr3, &memory);
        std::printf("Frame generation: FSR 3.1 %ux%u (depth and motion %ux%u), %.1f MB\n", width, height, input_width,
                    input_height, static_cast<double>(memory.totalUsageInBytes) / 1'000'000.0);
        std::fflush(stdout);
    }
    // Ids keep rising across contexts as well, since nothing here sets the counter back, and
    // RetireFsr3 later uses them to name finished frames.
    const u64 id = ++fsr3_frame_id;
    const FfxVkFsr3_3_1_6FrameGenerationImage color_image{Raw(color), VK_FORMAT_R8G8B8A8_UNORM, width, height,
                                                          VK_IMAGE_LAYOUT_GENERAL,
                                                          static_cast<VkImageUsageFlags>(usage)};
    const VkImageUsageFlags input_usage = static_cast<VkImageUsageFlags>(kInputUsage);
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo prepare{};
    prepare.commandBuffer = static_cast<VkCommandBuffer>(cmdbuf);
    prepare.color = color_image;
    prepare.depth = {Raw(depth_image.image), VK_FORMAT_R32_SFLOAT, input_width, input_height,
                     VK_IMAGE_LAYOUT_GENERAL, input_usage};
    prepare.motionVectors = {Raw(motion_image.image), VK_FORMAT_R16G16_SFLOAT, input_width, input_height,
                             VK_IMAGE_LAYOUT_GENERAL, input_usage};
    prepare.renderWidth = input_width;
    prepare.renderHeight = input_height;
    prepare.jitterOffsetX = capture_jitter[0];
    prepare.jitterOffsetY = capture_jitter[1];
    // A scale of one passes the motion values on as the caller wrote them.
    prepare.motionVectorScaleX = 1.0f;
    prepare.motionVectorScaleY = 1.0f;
    prepare.frameTimeMilliseconds = frame_ms;
    prepare.minLuminance = 0.0f;
    prepare.maxLuminance = 1.0f;
    prepare.transferFunction = FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SRGB;
    prepare.cameraNear = capture_camera.near_plane;
    prepare.cameraFar = capture_camera.far_plane;
    prepare.viewSpaceToMeters = 1.0f;
    prepare.cameraVerticalFovRadians = capture_camera.vertical_fov;
    // No camera orientation is captured, so fixed axes are given: up along Y, right along X and
    // forward along Z. The other components stay zero from the initialiser.
    prepare.cameraUp[1] = 1.0f;
    prepare.cameraRight[0] = 1.0f;
    prepare.cameraForward[2] = 1.0f;
    prepare.frameId = id;
    prepare.reset = reset ? VK_TRUE : VK_FALSE;
    // The id is queued even on failure, because part of the work may already be in the command
    // buffer and can be retired only after its tick.
    if (ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(fsr3, &prepare) != FFX_VK_FSR3_3_1_6_FRAMEGEN_OK) {
        fsr3_pending.push_back({id, scheduler.CurrentTick()});
        Fail(KqSettings::FrameGenFsr3, "FSR 3.1 frame generation (prepare) failed");
        return 0;
    }
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo dispatch{};
    dispatch.commandBuffer = static_cast<VkCommandBuffer>(cmdbuf);
    dispatch.color = color_image;
    dispatch.output = {Raw(output.image), VK_FORMAT_R8G8B8A8_UNORM, width, height, VK_IMAGE_LAYOUT_GENERAL,
                       static_cast<VkImageUsageFlags>(kOutputUsage)};
    dispatch.displayWidth = width;
    dispatch.displayHeight = height;
    dispatch.frameTimeMilliseconds = frame_ms;
    dispatch.cameraNear = capture_camera.near_plane;
    dispatch.cameraFar = capture_camera.far_plane;
    dispatch.viewSpaceToMeters = 1.0f;
    dispatch.cameraVerticalFovRadians = capture_camera.vertical_fov;
    dispatch.minLuminance = 0.0f;
    dispatch.maxLuminance = 1.0f;
    dispatch.transferFunction = FFX_VK_FSR3_3_1_6_FRAMEGEN_TRANSFER_SRGB;
    dispatch.frameId = id;
    // Both halves of a frame have to agree on the reset, so the value is taken from the prepare
    // step.
    dispatch.reset = prepare.reset;
    const bool dispatched =
        ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(fsr3, &dispatch) == FFX_VK_FSR3_3_1_6_FRAMEGEN_OK;
    // Queued before the result is looked at, for the same reason as after a failed prepare. The
    // tick belongs to the command buffer still being recorded.
    fsr3_pending.push_back({id, scheduler.CurrentTick()});
    if (!dispatched) {
        Fail(KqSettings::FrameGenFsr3, "FSR 3.1 frame generation (dispatch) failed");
        return 0;
    }
    return 1;
}

// Evaluates `count` frames into the first outputs, with the DLSS feature created to match the
// current sizes. Returns `count`, or 0 after Fail has switched the setting to FSR 3.1, which takes
// over at the next call.
u32 FrameGenerator::GenerateDlss(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view,
                                 vk::Image hudless, vk::ImageView hudless_view, u32 width, u32 height,
                                 std::span<const Output> outputs, u32 count) {
    Dlss* const dlss = Dlss::Get();
    if (dlss == nullptr || dlss->FrameGenMaxCount() <= 0) {
        Fail(KqSettings::FrameGenDlss, "DLSS Frame Generation is unavailable");
        return 0;
    }
    const Dlss::FrameGenDesc desc{width, height, ColorFormat, input_width, input_height};
    // A feature for other sizes may still be in use by submitted work, so the GPU is waited for
    // before it is released. This stalls, but only when the description changes.
    if (!dlss->HasFrameGen(desc)) {
        scheduler.WaitSubmitted();
        dlss->ReleaseFrameGen();
        if (!dlss->CreateFrameGen(cmdbuf, desc)) {
            Fail(KqSettings::FrameGenDlss, "DLSS Frame Generation feature creation failed");
            return 0;
        }
        reset = true;
    }
    if (count == 0) {
        return 0;
    }
    const vk::ImageAspectFlags color_aspect = vk::ImageAspectFlagBits::eColor;
    Dlss::FrameGenFrame frame{};
    frame.backbuffer = {color, color_view, ColorFormat, color_aspect, width, height};
    frame.depth = {depth_image.image, *depth_view, vk::Format::eR32Sfloat, color_aspect, input_width, input_height};
    frame.motion = {motion_image.image, *motion_view, vk::Format::eR16G16Sfloat, color_aspect, input_width,
                    input_height};
    // Without a picture before the UI the field keeps its empty value from the initialiser.
    if (hudless) {
        frame.hudless = {hudless, hudless_view, ColorFormat, color_aspect, width, height};
    }
    frame.jitter_x = capture_jitter[0];
    frame.jitter_y = capture_jitter[1];
    frame.camera_near = capture_camera.near_plane;
    frame.camera_far = capture_camera.far_plane;
    frame.camera_fov = capture_camera.vertical_fov;
    frame.depth_inverted = depth_inverted;
    frame.has_matrices = capture_camera.has_matrices;
    frame.view_to_clip = capture_camera.view_to_clip;
    frame.clip_to_prev_clip = capture_camera.clip_to_prev_clip;
    frame.prev_clip_to_clip = capture_camera.prev_clip_to_clip;
    frame.reset = reset;
    frame.count = count;
    // The inputs are shared by all evaluations and only the output and the index change. The index
    // starts at one: a count of 3 writes outputs 0, 1 and 2 with indices 1, 2 and 3.
    for (u32 i = 0; i < count; ++i) {
        frame.output = {outputs[i].image, outputs[i].view, ColorFormat, color_aspect, width, height};
        frame.index = i + 1;
        // One failure discards the whole set. Frames already evaluated in this loop are not
        // reported, so the caller shows none of them.
        if (!dlss->EvaluateFrameGen(cmdbuf, frame)) {
            Fail(KqSettings::FrameGenDlss, "DLSS Frame Generation evaluation failed");
            return 0;
        }
    }
    return count;
}

// Runs a compute pass over the generated frame in place, with the finished picture and the picture
// before the UI as its two sources, so that the UI can be put back from the finished picture.
void FrameGenerator::ComposeUi(vk::CommandBuffer cmdbuf, vk::ImageView color_view, vk::ImageView hudless_view,
                               const Output& output, u32 width, u32 height) {
    // The output is both read and written here, so the writes from the FSR 3.1 dispatch have to be
    // finished and visible first.
    const std::array<vk::ImageMemoryBarrier2, 1> before{
        ImageBarrier(output.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite,
                vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eGeneral,
                vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, before);
    CreatePipeline();
    const vk::DescriptorImageInfo target{.imageView = output.view, .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo finished{.imageView = color_view, .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo before_ui{.imageView = hudless_view, .imageLayout = vk::ImageLayout::eGeneral};
    const std::array<vk::WriteDescriptorSet, 3> writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eStorageImage,
                               .pImageInfo = &target},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &finished},
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &before_ui}};
    // This shader takes the size as integers, unlike the one in BeginCapture, which takes floats.
    const std::array<s32, 2> size{static_cast<s32>(width), static_cast<s32>(height)};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *ui_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *ui_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*ui_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size), size.data());
    cmdbuf.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

// Copies an image to host memory and writes it as a raw file once the GPU is done. The image has
// to be in the general layout with 4 bytes per pixel: 1920x1080 makes a file of 8294400 bytes.
// Does nothing unless the trigger file is present.
void FrameGenerator::DumpIfRequested(vk::CommandBuffer cmdbuf, vk::Image image, u32 width, u32 height,
                                     const char* name) {
    if (!DumpArmed() || width == 0 || height == 0) {
        return;
    }
    const VmaAllocator allocator = instance.GetAllocator();
    // Widened before multiplying, so that the product is not computed in 32 bits.
    const std::size_t size = std::size_t{width} * height * 4;
    HostReadback host;
    if (!CreateHostReadback(allocator, size, host)) {
        return;
    }
    const vk::MemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    const vk::BufferImageCopy copy{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    RecordCopyToBuffer(cmdbuf, image, vk::ImageLayout::eGeneral, vk::Buffer{host.buffer}, copy);
    char file[512];
    std::snprintf(file, sizeof(file), "fg_%s_%ux%u.raw", name, width, height);
    std::string folder = DumpDirectory();
    // A name too long for the dump's path buffer is skipped, like a file that cannot be opened.
    const bool named = folder.size() + 1 + std::strlen(file) <= 511;
    // Paired with DumpWritten in the deferred operation, which runs it whether or not a file was
    // written, so queued and finished dumps stay in balance.
    DumpQueued();
    // The buffer handle and its allocation are captured by value, because `host` is gone by the
    // time this runs. The operation becomes the owner and has to free them on each path.
    scheduler.DeferPriorityOperation([allocator, host, size, named,
                                      folder = std::move(folder), file = std::string{file}] {
        // Makes the GPU's writes visible to the processor when the memory is not coherent; without
        // it the file could hold stale data.
        vmaInvalidateAllocation(allocator, host.allocation, 0, VK_WHOLE_SIZE);
        // The dump folder is never created here.
        std::error_code error;
        if (named && std::filesystem::is_directory(folder, error)) {
            Common::FS::WriteFileNoFollow(folder, file, {static_cast<const std::byte*>(host.mapped), size});
        }
        vmaDestroyBuffer(allocator, host.buffer, host.allocation);
        DumpWritten();
    });
}

// Steps down one provider: DLSS goes to FSR 3.1, and FSR 3.1 goes to off. The failed call itself
// still returns 0, and Generate reads the new setting next time. The reset keeps the next provider
// from relying on history.
void FrameGenerator::Fail(int provider, const char* reason) {
    const bool dlss = provider == KqSettings::FrameGenDlss;
    std::printf("Frame generation: %s; %s\n", reason, dlss ? "using FSR 3.1" : "off");
    std::fflush(stdout);
    SetProblem(reason);
    KqSettings::Get().frame_gen.exchange(dlss ? KqSettings::FrameGenFsr3 : KqSettings::FrameGenOff);
    reset = true;
}

// For a frame that gets no generation: its capture is dropped so that it cannot be paired with a
// later picture, and the gap forces a reset. The images and contexts are kept, unlike in Release.
void FrameGenerator::Skip() {
    if (Double* const d = test_double.load()) {
        d->Skip();
        return;
    }
    captured = false;
    hudless_captured = false;
    reset = true;
}

// Waits for submitted work before taking the context down, because that work may still use its
// resources. The last id is retired directly instead of going through `fsr3_pending`, which is
// emptied here.
void FrameGenerator::DestroyFsr3() {
    if (fsr3 == nullptr) {
        return;
    }
    scheduler.WaitSubmitted();
    ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(fsr3, fsr3_frame_id);
    ffxVkFsr3_3_1_6FrameGenerationContextDestroy(fsr3);
    fsr3 = nullptr;
    fsr3_pending.clear();
}

// Frees what frame generation holds, for when it is no longer wanted. The generator stays usable:
// the next capture builds the inputs again and Generate creates a provider context when it needs
// one.
void FrameGenerator::Release() {
    if (Double* const d = test_double.load()) {
        d->Release();
        return;
    }
    captured = false;
    hudless_captured = false;
    reset = true;
    // With nothing held this returns before the wait and the message, so calling it repeatedly
    // costs no stall.
    if (!depth_image && !hudless_image && fsr3 == nullptr && last_provider == 0) {
        return;
    }
    scheduler.WaitSubmitted();
    DestroyFsr3();
    if (Dlss* const dlss = Dlss::Get()) {
        dlss->ReleaseFrameGen();
    }
    // Even after the wait these go through the scheduler, since the command buffer still being
    // recorded may refer to the images.
    DestroyInputs();
    DestroyHudless();
    // Needed for the early return above: with a provider still noted here, each later call would
    // wait and print again.
    last_provider = 0;
    last_hudless = false;
    std::printf("Frame generation: off, its memory freed\n");
    std::fflush(stdout);
}

} // namespace Vulkan
