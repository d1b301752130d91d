/*
 * Owns the upscaler's images, pipelines and FSR 3 context, and records its compute passes: motion,
 * reactive mask, reconstruction, merging and sharpening. Ensure has to succeed first, since it
 * builds what the Record methods bind and rebuilds it when a size, the color range or the backend
 * changes. The Torquen and velocity passes need CreateGamePipelines as well. RecordSnapshot fills
 * the opaque image that RecordReactive then reads beside the scene color. RecordTaa alternates
 * between two history images, with taa_next naming the one written next. Passes bind their images
 * in the general layout through push descriptors.
 */
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "taa_comp.h"
#include "taa_sharpen_comp.h"
#include "taa_sharpen_ldr_comp.h"
#include "hv_motion_comp.h"
#include "upscale_merge_comp.h"
#include "upscale_reactive_comp.h"
#include "tq_merge_comp.h"
#include "tq_motion_comp.h"

namespace Vulkan {

using namespace UpscalerBarriers;

namespace {

/// `KQ_TAA_DIAGNOSTICS`, read at every run: unset 0, else 1 to 3.
u32 TaaDiagnosticMode() {
    const char* value = std::getenv("KQ_TAA_DIAGNOSTICS");
    if (value == nullptr) {
        return 0;
    }
    // Text that is not a number parses as 0 and is raised to 1, so setting the variable at all,
    // even to 0, turns diagnostics on.
    return static_cast<u32>(std::clamp(std::atoi(value), 1, 3));
}

// Packs five consecutive runtime toggles, starting at OptTaaTonemappedBlend, into bits 0 to 4. A
// set bit means that optimization is disabled, so 0 is the state with all five enabled. The loop
// relies on the five toggles being numbered without gaps.
u32 TaaVariantBits() {
    u32 bits = 0;
    for (u32 i = 0; i < 5; ++i) {
        bits |= AmdGpu::OptimizationDisabled(AmdGpu::OptTaaTonemappedBlend + i) ? 1u << i : 0u;
    }
    return bits;
}

} // namespace

UpscalerPasses::UpscalerPasses(const Instance& instance_, Scheduler& scheduler_, CameraMotion& camera_motion_)
    : instance{instance_}, scheduler{scheduler_}, camera_motion{camera_motion_} {}

// The GPU may still be using the images or the FSR 3 context, so the scheduler is drained before
// anything is destroyed. The context can exist without ready being set, which is why both are
// tested. The context is a raw handle and is destroyed by hand; the images and views go with their
// members afterwards.
UpscalerPasses::~UpscalerPasses() {
    if (ready || context != nullptr) {
        scheduler.Finish();
    }
    if (context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(context);
        context = nullptr;
    }
}

// Replaces an image and its view with a new single-mip, single-layer 2D image. The old view is
// dropped before the image it refers to. The old image is destroyed at once, so the caller must
// first make sure the GPU has finished with it: Ensure drains the scheduler, ExtraSharpen moves
// the old pair into a deferred operation. The new image starts in the undefined layout, and the
// first pass that uses it has to move it out of there.
void UpscalerPasses::MakeImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format, u32 w,
                               u32 h, vk::ImageUsageFlags usage, const char* name) {
    view.reset();
    image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
    image.Create({
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {w, h, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = usage,
        .initialLayout = vk::ImageLayout::eUndefined,
    });
    SetObjectName(instance.GetDevice(), image.image, name);
    view = Check<"upscaler image view">(instance.GetDevice().createImageViewUnique({
        .image = image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = kColorRange,
    }));
}

// Makes the resources fit the render size w x h, the output size ow x oh, the color range and the
// backend. Kept means nothing changed. Rebuilt means the images are new and their contents and
// layouts undefined, so the next RecordTaa must be called with reset set. Failed means the wanted
// setup cannot be used.
UpscalerPasses::Ensured UpscalerPasses::Ensure(u32 w, u32 h, u32 ow, u32 oh, bool hdr_input, Backend wanted,
                                               bool depth_inverted) {
    const bool taa = wanted == Backend::Taa;
    // TAA here reconstructs at one size only. This test comes before any state is touched, so
    // resources built earlier for another setup survive the refusal.
    if (taa && (ow != w || oh != h)) {
        std::printf("TAA: remove KQ_RENDER_RES to use native-resolution TAA\n");
        std::fflush(stdout);
        return Ensured::Failed;
    }
    if (ready && w == width && h == height && ow == out_width && oh == out_height && hdr_input == hdr &&
        wanted == backend) {
        return Ensured::Kept;
    }

    // Everything below destroys objects that submitted work may still use, so the scheduler is
    // drained first. Clearing ready before the rebuild matters for the failure paths: the size
    // fields are overwritten early, and without it a later call with the same arguments could
    // match them and return Kept for resources that were not built. As it is, a failed build is
    // tried again on the next call.
    scheduler.Finish();
    ++resource_waits;
    ready = false;
    if (context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(context);
        context = nullptr;
    }
    width = w;
    height = h;
    out_width = ow;
    out_height = oh;
    hdr = hdr_input;

    // Only this backend gets a context. For the others context stays null, and RecordFsr3 answers
    // with its invalid pointer error.
    if (wanted == Backend::Fsr3) {
        FfxVkPortableUpscaleCreateInfo create{
            .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
            .flags = 0,
            .maxRenderSize = {w, h},
            .maxOutputSize = {ow, oh},
        };
        // Automatic exposure is requested only together with HDR input; a tonemapped frame gets
        // neither flag.
        if (hdr) {
            create.flags |= FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE;
        }
        if (depth_inverted) {
            create.flags |= FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE;
        }
        // Checked before the context is created, so that a refusal can be printed with the names
        // of its issues instead of a bare error code.
        if (const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleCreateInfo(&create)) {
            PrintIssues("create info", issues);
            return Ensured::Failed;
        }
        const FfxVkPortableDeviceInfo device_info{
            .structSize = sizeof(FfxVkPortableDeviceInfo),
            .instance = instance.GetInstance(),
            .physicalDevice = instance.GetPhysicalDevice(),
            .device = instance.GetDevice(),
            .getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
            .allocationCallbacks = nullptr,
            .queue = instance.GetGraphicsQueue(),
            .queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex(),
            .shaderFloat16Enabled = instance.IsShaderFloat16Enabled(),
            .subgroupSizeControlEnabled = instance.IsSubgroupSizeControlEnabled(),
            .synchronization2Enabled = VK_TRUE,
            .shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE,
        };
        // Kept because RecordFsr3 needs the same create description later to find out why a
        // dispatch was refused.
        fsr3_create = create;
        if (ffxVkPortableUpscaleContextCreate(&device_info, &create, &context) != FFX_VK_PORTABLE_OK) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            std::fflush(stdout);
            context = nullptr;
            return Ensured::Failed;
        }
    }

    // These views refer to the output image that is about to be replaced, so they have to go
    // first. Handles returned by OutputViewWith before this point are no longer valid.
    output_mapped_views.clear();
    MakeImage(motion_image, motion_view, vk::Format::eR16G16Sfloat, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler motion");
    MakeImage(output_image, output_view, vk::Format::eR16G16B16A16Sfloat, ow, oh, kTransferSrc | kSampled | kStorage,
              "Upscaler output");
    MakeImage(depth_copy_image, depth_copy_view, vk::Format::eR32Sfloat, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler depth copy");
    MakeImage(opaque_image, opaque_view, vk::Format::eR16G16B16A16Sfloat, w, h, kTransferSrc | kTransferDst | kStorage,
              "Upscaler opaque scene");
    // Transfer source too, so the mask can be read back and dumped.
    MakeImage(reactive_image, reactive_view, vk::Format::eR8Unorm, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler reactive mask");
    // The histories are dropped for every backend but created again only for TAA, so switching
    // away from TAA frees their memory. They hold four 32-bit floats per pixel at output size: at
    // 1920x1080 that is 1920 * 1080 * 16 = 33,177,600 bytes for each of the two.
    for (u32 i = 0; i < 2; ++i) {
        taa_history_views[i].reset();
        taa_history[i] = {};
        if (taa) {
            MakeImage(taa_history[i], taa_history_views[i], vk::Format::eR32G32B32A32Sfloat, ow, oh,
                      kTransferSrc | kSampled | kStorage, "TAA history");
        }
    }
    taa_next = 0;
    CreatePipelines();
    ready = true;
    backend = wanted;
    ++resource_builds;

    const char* kind = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", w, h, ow, oh, kind);
    } else if (wanted == Backend::External) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", w, h, ow, oh);
    } else {
        FfxVkPortableMemoryUsage usage{.structSize = sizeof(FfxVkPortableMemoryUsage)};
        ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage);
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", w, h, ow, oh, kind,
                    static_cast<double>(usage.totalUsageInBytes) / 1000000.0);
    }
    std::fflush(stdout);
    return Ensured::Rebuilt;
}

// Builds the pipelines that do not depend on image sizes, so one set serves every later rebuild
// and the first pipeline stands as the marker for all of them. The descriptor lists, their order
// and the push constant sizes given here must match what the Record methods write and push. A
// change on one side needs the same change on the other and in the shader.
void UpscalerPasses::CreatePipelines() {
    if (merge_pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    using T = vk::DescriptorType;
    // Bindings 0 to 2 are storage images and 3 and 4 sampled ones, which is the split at i < 3 in
    // RecordMerge. The 4 bytes of push constants are its mode.
    static constexpr std::array<T, 5> merge{T::eStorageImage, T::eStorageImage, T::eStorageImage, T::eSampledImage,
                                            T::eSampledImage};
    MakePushDescriptorPass(device, merge, 4, merge_desc_layout, merge_pipeline_layout,
                           {{UPSCALE_MERGE_COMP, &merge_pipeline}}, "Upscaler merge");
    static constexpr std::array<T, 3> reactive{T::eStorageImage, T::eStorageImage, T::eStorageImage};
    MakePushDescriptorPass(device, reactive, 12, reactive_desc_layout, reactive_pipeline_layout,
                           {{UPSCALE_REACTIVE_COMP, &reactive_pipeline}}, "Upscaler reactive mask");
    // Both sharpening pipelines share one layout, so ExtraSharpen can choose between them without
    // changing its descriptors or its single float of push constants.
    static constexpr std::array<T, 2> sharpen{T::eStorageImage, T::eStorageImage};
    MakePushDescriptorPass(device, sharpen, 4, taa_sharpen_desc_layout, taa_sharpen_pipeline_layout,
                           {{TAA_SHARPEN_COMP, &taa_sharpen_pipeline},
                            {TAA_SHARPEN_LDR_COMP, &taa_sharpen_ldr_pipeline}},
                           "Upscaler sharpening");
    // Four sampled inputs are followed by three storage outputs; RecordTaa derives the descriptor
    // type from i < 4. The 64 bytes are the size of its Params.
    static constexpr std::array<T, 7> taa{T::eCombinedImageSampler, T::eCombinedImageSampler,
                                          T::eCombinedImageSampler, T::eCombinedImageSampler,
                                          T::eStorageImage,         T::eStorageImage,
                                          T::eStorageImage};
    MakePushDescriptorPass(device, taa, 64, taa_desc_layout, taa_pipeline_layout, {{TAA_COMP, &taa_pipeline}},
                           "TAA");
    // Nearest filtering and a single mip mean that each sample returns one stored texel, and
    // clamping repeats the border texel for coordinates outside the image. Any smoother filtering
    // has to be done in the shader.
    taa_sampler = Check<"TAA sampler">(device.createSamplerUnique({
        .magFilter = vk::Filter::eNearest,
        .minFilter = vk::Filter::eNearest,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .anisotropyEnable = VK_FALSE,
        .compareEnable = VK_FALSE,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .unnormalizedCoordinates = VK_FALSE,
    }));
}

// Builds the pipelines of RecordTqMotion, RecordTqMerge and RecordHvMotion. Ensure does not call
// this, so it has to run before any of those three is recorded. Later calls return at once because
// the first pipeline is already there.
void UpscalerPasses::CreateGamePipelines() {
    if (tq_motion_pipeline) {
        return;
    }
    using T = vk::DescriptorType;
    const vk::Device device = instance.GetDevice();
    static constexpr std::array<T, 7> motion{T::eStorageBuffer, T::eStorageBuffer, T::eStorageBuffer,
                                             T::eSampledImage,  T::eSampledImage,  T::eStorageImage,
                                             T::eStorageImage};
    MakePushDescriptorPass(device, motion, 32, tq_motion_desc_layout, tq_motion_pipeline_layout,
                           {{TQ_MOTION_COMP, &tq_motion_pipeline}}, "Upscaler Torquen motion");
    static constexpr std::array<T, 3> merge{T::eSampledImage, T::eStorageImage, T::eSampledImage};
    MakePushDescriptorPass(device, merge, 16, tq_merge_desc_layout, tq_merge_pipeline_layout,
                           {{TQ_MERGE_COMP, &tq_merge_pipeline}}, "Upscaler Torquen merge");
    static constexpr std::array<T, 2> velocity{T::eSampledImage, T::eStorageImage};
    MakePushDescriptorPass(device, velocity, 16, hv_motion_desc_layout, hv_motion_pipeline_layout,
                           {{HV_MOTION_COMP, &hv_motion_pipeline}}, "Upscaler velocity motion");
}

// Returns a view of the output image with the given component swizzle, creating it on first use
// and finding it again by comparing mappings. The list owns the view, so the caller must not
// destroy it and must ask again after Ensure has rebuilt the resources. The linear search suits a
// list that grows only with the number of distinct mappings.
vk::ImageView UpscalerPasses::OutputViewWith(vk::ComponentMapping mapping) {
    for (const MappedView& entry : output_mapped_views) {
        if (entry.mapping == mapping) {
            return *entry.view;
        }
    }
    MappedView& entry = output_mapped_views.emplace_back();
    entry.mapping = mapping;
    entry.view = Check<"upscaler output view">(instance.GetDevice().createImageViewUnique({
        .image = output_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR16G16B16A16Sfloat,
        .components = mapping,
        .subresourceRange = kColorRange,
    }));
    return *entry.view;
}

// Copies out the state a test can compare, without touching the GPU. The two pipeline flags are
// true only when every pipeline of their group exists, so a partly built group reads as missing.
// Without TAA the history description is an empty one.
UpscalerPasses::Probe UpscalerPasses::ProbeForTests() const {
    return {
        .motion = motion_image.image_ci,
        .output = output_image.image_ci,
        .reactive = reactive_image.image_ci,
        .taa_history = taa_history[0] ? taa_history[0].image_ci : vk::ImageCreateInfo{},
        .fsr3_context = context != nullptr,
        .own_pipelines = merge_pipeline && taa_pipeline && reactive_pipeline && taa_sharpen_pipeline &&
                         taa_sharpen_ldr_pipeline && taa_sampler,
        .game_pipelines = tq_motion_pipeline && tq_merge_pipeline && hv_motion_pipeline,
        .taa_next = taa_next,
        .extra_sharpen_width = extra_sharpen_width,
    };
}

// With next set this is the history that the coming RecordTaa writes, otherwise the one written
// last. If taa_next is 0, next gives image 0 and the other case image 1. After RecordTaa has
// flipped taa_next to 1, image 0, which was just written, is the one returned without next. The
// answer therefore depends on whether it is asked before or after recording.
vk::Image UpscalerPasses::TaaHistory(bool next) const {
    return taa_history[next ? taa_next : 1 - taa_next].image;
}

// Prints the name of each set bit on one line. The value 5, for example, prints the names of bits
// 0 and 2.
void UpscalerPasses::PrintIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Records the FSR 3 dispatch and passes the library's result on to the caller, who has to handle a
// failure. issues_printed belongs to the caller and limits the issue list to one printing for as
// long as it stays true, so an error that repeats each frame does not flood the output.
FfxVkPortableResult UpscalerPasses::RecordFsr3(const FfxVkPortableUpscaleDispatchInfo& info, const char* what,
                                               bool& issues_printed) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // The context checks the description against its own create description; only a refused one is
    // checked again here, for the names of its issues.
    const FfxVkPortableResult result = ffxVkPortableUpscaleContextRecordDispatch(context, &info);
    if (result == FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) {
        if (const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleDispatchInfo(&fsr3_create, &info);
            issues != 0 && !std::exchange(issues_printed, true)) {
            PrintIssues(what, issues);
        }
    }
    return result;
}

// Records temporal antialiasing into the output image and the next history, optionally followed by
// sharpening, and then swaps the histories. It covers its inputs with a memory barrier only, so
// color, depth, motion and the history to read must already be in the general layout. No barrier
// follows the last dispatch; whoever reads the output has to add one.
void UpscalerPasses::RecordTaa(vk::CommandBuffer cmdbuf, const TaaInputs& inputs, std::array<float, 2> jitter,
                               bool reset) {
    const u32 ow = out_width;
    const u32 oh = out_height;
    const vk::MemoryBarrier2 global{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite,
    };
    // After a rebuild the images have no valid layout yet, and naming the undefined one lets the
    // driver discard their contents. Without a reset the old layout must be the general one,
    // because undefined would allow the accumulated history to be thrown away.
    const vk::ImageLayout old_layout = reset ? vk::ImageLayout::eUndefined : vk::ImageLayout::eGeneral;
    // The output and the diagnostic image are written whole: after a reset (new resources) they
    // leave their undefined layout with the histories.
    const std::array<vk::Image, 4> written{taa_history[0].image, taa_history[1].image, output_image.image,
                                           opaque_image.image};
    std::array<vk::ImageMemoryBarrier2, 4> images;
    for (u32 i = 0; i < images.size(); ++i) {
        images[i] = ImageBarrier(written[i], vk::PipelineStageFlagBits2::eAllCommands,
                                 vk::AccessFlagBits2::eMemoryWrite, vk::PipelineStageFlagBits2::eComputeShader,
                                 vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite,
                                 old_layout, vk::ImageLayout::eGeneral);
    }
    Barriers(cmdbuf, images, {&global, 1});

    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // The order is the binding order of the pipeline layout. The history to read comes from the
    // caller, while the one to write is taken from taa_next here, so the two must be different
    // images. The opaque image serves as the diagnostic target, since this pass needs no opaque
    // snapshot.
    const std::array<vk::DescriptorImageInfo, 7> infos{{
        {*taa_sampler, inputs.color, general},
        {*taa_sampler, inputs.depth, general},
        {*taa_sampler, inputs.motion, general},
        {*taa_sampler, inputs.history, general},
        {{}, *output_view, general},
        {{}, *taa_history_views[taa_next], general},
        {{}, *opaque_view, general},
    }};
    std::array<vk::WriteDescriptorSet, 7> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType =
                         i < 4 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage,
                     .pImageInfo = &infos[i]};
    }
    // Two floats and two integers make 16 bytes, and the three camera rows of four floats add 48,
    // giving the 64 bytes of the pipeline layout's push constant range.
    struct Params {
        float jitter[2];
        u32 reset_history;
        u32 pad;
        std::array<std::array<float, 4>, 3> camera;
    } params{};
    static_assert(sizeof(Params) == 64);
    const u32 diag = TaaDiagnosticMode();
    params.jitter[0] = jitter[0];
    params.jitter[1] = jitter[1];
    params.reset_history = reset ? 1 : 0;
    // The low byte carries the diagnostic mode and the bits from 8 up the disabled variants. Mode
    // 2 with toggles 0 and 2 disabled gives 2 | (5 << 8) = 1282, which is also what the diagnostic
    // line prints as its mode.
    params.pad = diag | (TaaVariantBits() << 8);
    params.camera = camera_motion.TaaDepthParameters();
    if (diag != 0) {
        // The counter is static, so the limit of 16 lines holds for the whole process and does not
        // start again after a reset or a rebuild.
        static u32 printed = 0;
        if (printed < 16) {
            ++printed;
            std::printf("TAA diagnostic: reset=%u jitter=%.6f,%.6f mode=%u\n", params.reset_history, jitter[0],
                        jitter[1], params.pad);
            std::fflush(stdout);
        }
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*taa_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    // One group is dispatched per block of 8x8 pixels, rounded up so that a partial block at the
    // right or bottom edge is covered too. A width of 1366 gives (1366 + 7) / 8 = 171 groups,
    // which span 1368 pixels.
    cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);

    const KqSettings::Values& settings = KqSettings::Get();
    const float strength = std::clamp(settings.sharpness.load(std::memory_order_relaxed), 0.0f, 2.0f);
    // Diagnostic pictures are left unsharpened so that their values stay as the TAA shader wrote
    // them. A strength of 0 skips the pass, and the output then keeps what the TAA shader put
    // there.
    if (settings.sharpen.load(std::memory_order_relaxed) && strength > 0.0f && diag == 0) {
        const vk::MemoryBarrier2 written_memory{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite,
        };
        Barriers(cmdbuf, {}, {&written_memory, 1});
        // Sharpening reads the history just written and overwrites the output image. The history
        // itself stays unsharpened; if it were sharpened in place, the effect would build up from
        // frame to frame. The barrier above is needed because both images were written by the
        // previous dispatch.
        const vk::DescriptorImageInfo source{{}, *taa_history_views[taa_next], general};
        const vk::DescriptorImageInfo target{{}, *output_view, general};
        const std::array<vk::WriteDescriptorSet, 2> sharpen{StorageWrite(0, &source), StorageWrite(1, &target)};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline_layout, 0, sharpen);
        cmdbuf.pushConstants(*taa_sharpen_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(strength),
                             &strength);
        cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);
    }
    // The swap happens at recording time, once per recorded pass. From here on the history written
    // above counts as the previous one.
    taa_next = 1 - taa_next;
}

// Applies the part of the sharpness setting above 1 as a further pass over a finished picture. The
// picture is first copied to a scratch image, because the shader needs a source that does not
// change while it writes the target. destination must be a storage view of target, and target must
// be in the general layout, to which it is returned.
void UpscalerPasses::ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target, vk::ImageView destination, bool ldr,
                                  u32 w, u32 h) {
    const KqSettings::Values& settings = KqSettings::Get();
    // A setting of 1.6 gives an extra strength of 0.6, and 3 is first cut to 2 and gives 1.
    // Anything up to 1 gives 0 or less and returns without recording a command.
    const float extra = std::max(std::min(settings.sharpness.load(std::memory_order_relaxed), 2.0f) - 1.0f, -1.0f);
    if (!settings.sharpen.load(std::memory_order_relaxed) || extra <= 0.0f) {
        return;
    }
    if (w != extra_sharpen_width || h != extra_sharpen_height) {
        if (extra_sharpen_image) {
            // Recorded work not yet submitted may still copy into the old image.
            scheduler.DeferOperation([image = std::move(extra_sharpen_image),
                                      view = std::move(extra_sharpen_view)]() mutable {
                view.reset();
                image = {};
            });
        }
        // Building a new image here needs no wait for the GPU, since the old one lives on in the
        // deferred operation. The size is stored afterwards, so later calls with the same w and h
        // reuse the image.
        MakeImage(extra_sharpen_image, extra_sharpen_view, vk::Format::eR32G32B32A32Sfloat, w, h,
                  kTransferDst | kStorage, "Upscaler extra sharpening");
        extra_sharpen_width = w;
        extra_sharpen_height = h;
    }
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    // The target keeps its contents through the layout change. The scratch image is entered from
    // the undefined layout because the blit replaces all of it.
    const std::array<vk::ImageMemoryBarrier2, 2> before{
        ImageBarrier(target, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead, general,
                     vk::ImageLayout::eTransferSrcOptimal),
        ImageBarrier(extra_sharpen_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal),
    };
    Barriers(cmdbuf, before);
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1}},
    };
    // A blit converts between formats, which an image copy does not, so the target need not share
    // the scratch image's 32-bit float format. Source and destination rectangles are equal, so
    // nothing is scaled.
    cmdbuf.blitImage(target, vk::ImageLayout::eTransferSrcOptimal, extra_sharpen_image.image,
                     vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        ImageBarrier(extra_sharpen_image.image, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
                     vk::ImageLayout::eTransferDstOptimal, general),
        ImageBarrier(target, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::ImageLayout::eTransferSrcOptimal, general),
    };
    Barriers(cmdbuf, after);
    const vk::DescriptorImageInfo source{{}, *extra_sharpen_view, general};
    const vk::DescriptorImageInfo result{{}, destination, general};
    const std::array<vk::WriteDescriptorSet, 2> writes{StorageWrite(0, &source), StorageWrite(1, &result)};
    const vk::Pipeline pipeline = ldr ? *taa_sharpen_ldr_pipeline : *taa_sharpen_pipeline;
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*taa_sharpen_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(extra), &extra);
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
    // The layout stays general; this barrier makes the sharpened pixels available to whatever
    // later stage reads or overwrites the target.
    const std::array<vk::ImageMemoryBarrier2, 1> done{
        ImageBarrier(target, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, general, general),
    };
    Barriers(cmdbuf, done);
}

// Keeps a copy of the scene in the opaque image for RecordReactive. The source is not transitioned
// here: it must already be in the given layout, that layout must allow transfer reads, and its
// earlier writes must have been made visible. As a plain image copy does not convert, the source
// needs 8-byte texels like the opaque image, and it must be at least width x height. Handles and
// sizes are captured by value, so the recorded work does not depend on this object's fields.
void UpscalerPasses::RecordSnapshot(vk::Image source, vk::ImageLayout layout) {
    const vk::Image opaque = opaque_image.image;
    const u32 w = width;
    const u32 h = height;
    scheduler.Record([source, layout, opaque, w, h](vk::CommandBuffer cmdbuf) {
        // The previous snapshot is discarded by starting from the undefined layout, as the copy
        // covers the full image.
        const std::array<vk::ImageMemoryBarrier2, 1> before{
            ImageBarrier(opaque, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eTransferDstOptimal)};
        Barriers(cmdbuf, before);
        const vk::ImageCopy region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .extent = {w, h, 1}};
        cmdbuf.copyImage(source, layout, opaque, vk::ImageLayout::eTransferDstOptimal, region);
        // Leaves the snapshot in the general layout and visible to compute shader storage reads,
        // which is how RecordReactive binds it.
        const std::array<vk::ImageMemoryBarrier2, 1> after{
            ImageBarrier(opaque, vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
                         vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, after);
    });
}

// Writes the reactive mask from the opaque snapshot and the current scene color. RecordSnapshot
// must have come first, or the opaque image holds no snapshot of this frame. The color view must
// allow storage access and be in the general layout with its writes visible, since only the mask
// gets barriers here. The settings are read now, not when the scheduler runs the lambda.
void UpscalerPasses::RecordReactive(vk::ImageView color) {
    const KqSettings::Values& settings = KqSettings::Get();
    const std::array<float, 3> params{settings.reactive_scale.load(std::memory_order_relaxed),
                                      settings.reactive_max.load(std::memory_order_relaxed),
                                      settings.reactive_threshold.load(std::memory_order_relaxed)};
    // Members are copied to locals because naming them inside the lambda would capture this and
    // read them whenever the work is recorded, not at the time of this call.
    const vk::Image mask = reactive_image.image;
    const vk::ImageView opaque = *opaque_view;
    const vk::ImageView reactive = *reactive_view;
    const vk::Pipeline pipeline = *reactive_pipeline;
    const vk::PipelineLayout layout = *reactive_pipeline_layout;
    const u32 w = width;
    const u32 h = height;
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        const std::array<vk::ImageMemoryBarrier2, 1> before{
            ImageBarrier(mask, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderStorageWrite, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, before);
        const vk::ImageLayout general = vk::ImageLayout::eGeneral;
        const std::array<vk::DescriptorImageInfo, 3> infos{{{{}, opaque, general}, {{}, color, general},
                                                            {{}, reactive, general}}};
        const std::array<vk::WriteDescriptorSet, 3> writes{StorageWrite(0, &infos[0]), StorageWrite(1, &infos[1]),
                                                           StorageWrite(2, &infos[2])};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), params.data());
        cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
        // The mask may be read by any later shader stage, so the passes that use it need no
        // barrier of their own for it.
        const std::array<vk::ImageMemoryBarrier2, 1> after{
            ImageBarrier(mask, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                         vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, general,
                         general)};
        Barriers(cmdbuf, after);
    });
}

// Records the merge dispatch over ow x oh pixels. It emits no barriers, so the caller must have
// made all inputs visible to compute shaders in the general layout. The size comes from the caller
// and is not taken from out_width and out_height.
void UpscalerPasses::RecordMerge(vk::CommandBuffer cmdbuf, const MergeInputs& inputs, vk::ImageView color_view, u32 ow,
                                 u32 oh, u32 mode) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const vk::ImageView objects = camera_motion.ObjectMotionView();
    const std::array<vk::DescriptorImageInfo, 5> infos{{
        {{}, inputs.output, general},
        {{}, color_view, general},
        {{}, inputs.reactive, general},
        {{}, inputs.motion, general},
        {{}, objects ? objects : inputs.motion, general},
    }};
    std::array<vk::WriteDescriptorSet, 5> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = i < 3 ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
                     .pImageInfo = &infos[i]};
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *merge_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *merge_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*merge_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(mode), &mode);
    cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);
}

// Converts a velocity image into the upscaler's motion image, which is the target in all cases.
// Barriers around the dispatch are the caller's task, including the one that brings the motion
// image into the general layout.
void UpscalerPasses::RecordHvMotion(vk::CommandBuffer cmdbuf, vk::ImageView velocity, u32 w, u32 h, float vertical) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const vk::DescriptorImageInfo source{{}, velocity, general};
    const vk::DescriptorImageInfo target{{}, *motion_view, general};
    const std::array<vk::WriteDescriptorSet, 2> writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eSampledImage,
                               .pImageInfo = &source},
        StorageWrite(1, &target)};
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    // The first pair is the size, the second half the size as scale factors. For 1920x1080 and a
    // vertical of -1 this gives 1920, 1080, 960 and -540, so the sign of vertical turns the
    // direction of the y factor alone.
    const std::array<float, 4> params{fw, fh, fw * 0.5f, fh * 0.5f * vertical};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *hv_motion_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *hv_motion_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*hv_motion_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                         params.data());
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

// Derives motion from three storage buffers, the object ids and the depth. Besides the motion view
// passed in, the pass has the depth copy image as a storage target, so both must be in the general
// layout before it, and both need a barrier before they are read.
void UpscalerPasses::RecordTqMotion(vk::CommandBuffer cmdbuf, const TqMotion& inputs, vk::ImageView motion, u32 w,
                                    u32 h, std::array<float, 2> jitter) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    std::array<vk::DescriptorBufferInfo, 3> buffers;
    for (u32 i = 0; i < buffers.size(); ++i) {
        buffers[i] = vk::DescriptorBufferInfo{inputs.buffers[i].buffer, inputs.buffers[i].offset,
                                              inputs.buffers[i].size};
    }
    const std::array<vk::DescriptorImageInfo, 4> images{{
        {{}, inputs.object_ids, general},
        {{}, inputs.depth, general},
        {{}, motion, general},
        {{}, *depth_copy_view, general},
    }};
    std::array<vk::WriteDescriptorSet, 7> writes;
    for (u32 i = 0; i < 3; ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = vk::DescriptorType::eStorageBuffer,
                     .pBufferInfo = &buffers[i]};
    }
    // Bindings 3 to 6 follow the three buffers: object ids and depth are sampled, motion and the
    // depth copy are storage images. The test i < 2 must keep in step with the layout made in
    // CreateGamePipelines.
    for (u32 i = 0; i < 4; ++i) {
        writes[3 + i] = {.dstBinding = 3 + i,
                         .descriptorCount = 1,
                         .descriptorType =
                             i < 2 ? vk::DescriptorType::eSampledImage : vk::DescriptorType::eStorageImage,
                         .pImageInfo = &images[i]};
    }
    // Size and jitter take 16 bytes and the four integers another 16, matching the 32-byte range.
    // There are only three buffers, so the fourth offset is filler and stays 0.
    struct {
        float size[2];
        float jitter[2];
        u32 offsets[4];
    } params{{static_cast<float>(w), static_cast<float>(h)},
             {jitter[0], jitter[1]},
             {inputs.dword_offsets[0], inputs.dword_offsets[1], inputs.dword_offsets[2], 0}};
    static_assert(sizeof(params) == 32);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *tq_motion_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *tq_motion_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*tq_motion_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

// The scene is the one storage image among the three bindings, so the merged result goes back into
// it, while the upscaled picture and the motion are only sampled. The caller has to supply the
// barriers on both sides of the dispatch.
void UpscalerPasses::RecordTqMerge(vk::CommandBuffer cmdbuf, vk::ImageView upscaled, vk::ImageView scene,
                                   vk::ImageView motion, u32 w, u32 h, u32 mode) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::DescriptorImageInfo, 3> infos{{{{}, upscaled, general}, {{}, scene, general},
                                                        {{}, motion, general}}};
    std::array<vk::WriteDescriptorSet, 3> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = i == 1 ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
                     .pImageInfo = &infos[i]};
    }
    // The last value pads the block to the 16 bytes declared for this pipeline layout.
    const std::array<u32, 4> params{w, h, mode, 0};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *tq_merge_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *tq_merge_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*tq_merge_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                         params.data());
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

} // namespace Vulkan
