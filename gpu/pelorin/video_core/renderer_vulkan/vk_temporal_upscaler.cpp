#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "ffx_vk_portable.h"
#include "shim/common/assert.h"
#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_ui_composition.h"
#include "video_core/texture_cache/texture_cache.h"
#include "taa_comp.h"
#include "taa_sharpen_comp.h"
#include "taa_sharpen_ldr_comp.h"
#include "hv_motion_comp.h"
#include "upscale_merge_comp.h"
#include "upscale_reactive_comp.h"
#include "tq_merge_comp.h"
#include "tq_motion_comp.h"

namespace Vulkan {


namespace {

constexpr vk::ImageUsageFlags kTransferSrc = vk::ImageUsageFlagBits::eTransferSrc;
constexpr vk::ImageUsageFlags kTransferDst = vk::ImageUsageFlagBits::eTransferDst;
constexpr vk::ImageUsageFlags kSampled = vk::ImageUsageFlagBits::eSampled;
constexpr vk::ImageUsageFlags kStorage = vk::ImageUsageFlagBits::eStorage;
constexpr vk::ImageSubresourceRange kColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};

/// The scene colour as the reactive passes read it.
VideoCore::ImageViewInfo SceneColorView() {
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR16G16B16A16Sfloat;
    return info;
}

bool UpscalerOn(int upscaler) {
    return upscaler >= KqSettings::UpscalerFsr3 && upscaler <= KqSettings::UpscalerDlss;
}

double PresetScale(int preset) {
    static constexpr std::array<double, 5> scales{1.0, 1.5, 1.7, 2.0, 3.0};
    return scales[std::clamp(preset, 0, 4)];
}

/// The DLSS reason text, kept for the run: the settings keep a pointer to it.
std::string& DlssReason() {
    static std::string reason;
    return reason;
}

/// `KQ_HV_MOTION_Y`, read once: the vertical factor of the velocity target.
float HvMotionY() {
    static const float y = [] {
        const char* value = std::getenv("KQ_HV_MOTION_Y");
        return value != nullptr ? static_cast<float>(std::atof(value)) : -1.0f;
    }();
    return y;
}

/// `KQ_FRAME_GEN_HUDLESS`, read once: on unless it begins with '0'.
bool HudlessOn() {
    static const bool on = [] {
        const char* value = std::getenv("KQ_FRAME_GEN_HUDLESS");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

vk::ImageAspectFlags UiDepthAspect(vk::Format format) {
    return format == vk::Format::eD32SfloatS8Uint
               ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
               : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth};
}

bool HudlessFormat(vk::Format format) {
    return format == vk::Format::eR8G8B8A8Unorm || format == vk::Format::eR8G8B8A8Srgb ||
           format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb;
}

/// `KQ_TAA_DIAGNOSTICS`, read at every run: unset 0, else 1 to 3.
u32 TaaDiagnosticMode() {
    const char* value = std::getenv("KQ_TAA_DIAGNOSTICS");
    if (value == nullptr) {
        return 0;
    }
    return static_cast<u32>(std::clamp(std::atoi(value), 1, 3));
}

u32 TaaVariantBits() {
    u32 bits = 0;
    for (u32 i = 0; i < 5; ++i) {
        bits |= AmdGpu::OptimizationDisabled(AmdGpu::OptTaaTonemappedBlend + i) ? 1u << i : 0u;
    }
    return bits;
}

vk::ImageMemoryBarrier2 ImageBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                                     vk::ImageLayout old_layout, vk::ImageLayout new_layout) {
    return {.srcStageMask = src_stage,
            .srcAccessMask = src_access,
            .dstStageMask = dst_stage,
            .dstAccessMask = dst_access,
            .oldLayout = old_layout,
            .newLayout = new_layout,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = kColorRange};
}

void Barriers(vk::CommandBuffer cmdbuf, std::span<const vk::ImageMemoryBarrier2> images,
              std::span<const vk::MemoryBarrier2> memory = {}) {
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = static_cast<u32>(memory.size()),
                             .pMemoryBarriers = memory.data(),
                             .imageMemoryBarrierCount = static_cast<u32>(images.size()),
                             .pImageMemoryBarriers = images.data()});
}

vk::WriteDescriptorSet StorageWrite(u32 binding, const vk::DescriptorImageInfo* info) {
    return {.dstBinding = binding,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageImage,
            .pImageInfo = info};
}

} // namespace

int DumpFrame() {
    static const std::string trigger = [] {
        const char* value = std::getenv("KQ_DUMP_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    static int remaining = 0;
    static int index = 0;
    static u32 polls = 0;
    static bool running = false;
    if (trigger.empty()) {
        return -1;
    }
    if (remaining > 0) {
        --remaining;
        return index++;
    }
    if (running) {
        running = false;
        ReleaseDumpBuffers(nullptr);
    }
    if (++polls % 30 != 0 || !TakeTrigger(trigger, "upscaler dump")) {
        return -1;
    }
    int length = 8;
    if (const char* value = std::getenv("KQ_DUMP_FRAMES")) {
        length = std::max(std::atoi(value), 1);
    }
    remaining = length - 1;
    index = 1;
    running = true;
    return 0;
}

void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmd, int frame,
                std::span<const DumpImage> images) {
    static const std::string dir = DumpDirectory();
    const vk::MemoryBarrier2 written{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &written});
    for (const DumpImage& image : images) {
        char path[512];
        std::snprintf(path, sizeof(path), "%s/f%03d_%s_%ux%u_%s.raw", dir.c_str(), frame, image.name, image.width,
                      image.height, image.format);
        if (!RecordImageDump(instance, scheduler, cmd, image.image, vk::ImageLayout::eGeneral, image.aspect,
                             image.width, image.height, image.bytes_per_pixel, path)) {
            std::printf("Dump: no host memory for %s\n", image.name);
        }
    }
    const vk::MemoryBarrier2 copied{
        .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
    };
    cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &copied});
    std::printf("Dump: frame %d -> %s\n", frame, dir.c_str());
    std::fflush(stdout);
}

TemporalUpscaler::TemporalUpscaler(const Instance& instance_, Scheduler& scheduler_,
                                   VideoCore::TextureCache& texture_cache_, Runtime& runtime_,
                                   CameraMotion& camera_motion_, SceneTargets& scene_targets_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_},
      camera_motion{camera_motion_}, scene_targets{scene_targets_} {
    const bool int8 = instance.IsFsr4Int8Supported();
    KqSettings::ConfigureUpscalerSupport(int8, int8);
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);

    Dlss* const dlss = Dlss::Get();
    DlssReason() = dlss != nullptr ? dlss->Problem() : "ostlen_dlss.so and nvngx_dlss.so are not installed";
    KqSettings::ConfigureDlssSupport(dlss != nullptr && dlss->Available(), DlssReason().c_str());

    if (const char* value = std::getenv("KQ_PRESET_FILE")) {
        preset_file = value;
    }
    if (const char* value = std::getenv("KQ_TQ_UPSCALE_JITTER")) {
        tq_jitter_scale = std::clamp(static_cast<float>(std::atof(value)), 0.0f, 1.0f);
    }
    tq_reset_per_draw = std::getenv("KQ_TQ_RESET_PER_DRAW") != nullptr;
    hv_trace_left = std::getenv("KQ_HV_UPSCALE_TRACE") != nullptr ? 12 : 0;

    const char* upscaler_env = std::getenv("KQ_UPSCALER");
    enabled = !(upscaler_env != nullptr && std::strcmp(upscaler_env, "none") == 0);

    const char* tq = std::getenv("KQ_TQ_UPSCALE");
    if (tq != nullptr && tq[0] == '1') {
        tq_mode = true;
        trigger_hash = 0x403f86d4;
        Fsr4Upscaler::reversed_infinite_depth = true;
    }
    const char* hv = std::getenv("KQ_HV_UPSCALE");
    if (hv != nullptr && hv[0] == '1') {
        hv_mode = true;
        trigger_hash = 0;
        UpscalerSizes::ParseHvOutput(std::getenv("KQ_HV_OUTPUT_RES"), hv_output_width, hv_output_height);
    }
    if (const char* value = std::getenv("KQ_UPSCALE_BEFORE_CS")) {
        trigger_hash = std::strtoull(value, nullptr, 16);
    }
    if (const char* value = std::getenv("KQ_UI_TRIGGER_VS")) {
        ui_trigger_vs = std::strtoull(value, nullptr, 16);
    }
    UpscalerSizes::ParseSize(std::getenv("KQ_OUTPUT_RES"), target_width, target_height);
    const char* render_res = std::getenv("KQ_RENDER_RES");
    scaled_session = render_res != nullptr && render_res[0] != '\0';
    UpscalerSizes::ParseSize(render_res, render_width, render_height);

    const vk::FormatFeatureFlags depth_features =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint).optimalTilingFeatures;
    depth_blit = (depth_features & (vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst)) ==
                 (vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst);

    if (enabled) {
        if (instance.IsStorageImageWriteWithoutFormatEnabled()) {
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader %016" PRIx64 "\n",
                        KqSettings::Get().upscaler.load() != KqSettings::UpscalerOff ? "on" : "off", trigger_hash);
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            enabled = false;
        }
        std::fflush(stdout);
    }
}

TemporalUpscaler::~TemporalUpscaler() {
    const bool views = std::ranges::any_of(view_cache, [](const ViewEntry& entry) { return bool(entry.view); });
    if (resources_ready || views || ui_image || !displays.empty()) {
        scheduler.Finish();
    }
    if (context != nullptr) {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(context);
        context = nullptr;
    }
    const vk::Device device = instance.GetDevice();
    for (ViewEntry& entry : view_cache) {
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
    }
}

bool TemporalUpscaler::Fsr4Runs(int u) const {
    return (u == KqSettings::UpscalerFsr4 || u == KqSettings::UpscalerFsr411) && instance.IsFsr4Int8Supported() &&
           !fsr4_failed;
}

bool TemporalUpscaler::DlssRuns(int u) const {
    Dlss* const dlss = Dlss::Get();
    return dlss != nullptr && u == KqSettings::UpscalerDlss && dlss->Available() && !dlss_failed;
}

bool TemporalUpscaler::Active() const {
    return enabled && !failed && UpscalerOn(KqSettings::Get().upscaler.load(std::memory_order_relaxed)) &&
           !AmdGpu::OptimizationDisabled(AmdGpu::OptUpscaler);
}

bool TemporalUpscaler::UseFsr4() const {
    return Fsr4Runs(KqSettings::Get().upscaler.load(std::memory_order_relaxed));
}

bool TemporalUpscaler::UseDlss() const {
    return DlssRuns(KqSettings::Get().upscaler.load(std::memory_order_relaxed));
}

bool TemporalUpscaler::ReactiveOn() const {
    const KqSettings::Values& settings = KqSettings::Get();
    if (!settings.reactive.load(std::memory_order_relaxed) || AmdGpu::OptimizationDisabled(AmdGpu::OptReactiveMask)) {
        return false;
    }
    const int u = settings.upscaler.load(std::memory_order_relaxed);
    return !Fsr4Runs(u) && !DlssRuns(u) && u != KqSettings::UpscalerTaa;
}

bool TemporalUpscaler::Scaled() const {
    return scaled_session || target_width != 1920 || target_height != 1080;
}

bool TemporalUpscaler::RasterScaling() const {
    return !scaled_session && scene_targets.size != SceneTargets::Size{1920, 1080} && !done_this_frame;
}

bool TemporalUpscaler::ReducedScene(const VideoCore::Image& image) const {
    return !scaled_session && scene_targets.size != SceneTargets::Size{1920, 1080} &&
           scene_targets.EligibleScene(image);
}

std::array<u32, 2> TemporalUpscaler::SceneSize(u32 w, u32 h) const {
    if (!scaled_session) {
        return {render_width, render_height};
    }
    std::array<u32, 2> size = camera_motion.RenderSize();
    if (size[0] == 0 || size[1] == 0) {
        size = {render_width, render_height};
    }
    return {std::min(size[0], w), std::min(size[1], h)};
}

float TemporalUpscaler::SceneMipBias() const {
    if (!Active() || KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa) {
        return 0.0f;
    }
    if (tq_mode) {
        if (tq_out_width != 0 && (tq_scene_width < tq_out_width || tq_scene_height < tq_out_height)) {
            return std::log2(static_cast<float>(tq_scene_width) / static_cast<float>(tq_out_width));
        }
        return 0.0f;
    }
    const int a = KqSettings::Get().active_render_width.load(std::memory_order_relaxed);
    if (a > 0 && target_width > static_cast<u32>(a)) {
        return std::log2(static_cast<float>(a) / static_cast<float>(target_width));
    }
    return 0.0f;
}

bool TemporalUpscaler::OnFrameStart() {
    KqSettings::Values& settings = KqSettings::Get();

    // 1. The preset file, polled every 64th frame.
    if (!preset_file.empty() && ++preset_file_frames % 64 == 0) {
        if (std::FILE* file = std::fopen(preset_file.c_str(), "r")) {
            char text[128]{};
            const std::size_t read = std::fread(text, 1, sizeof(text) - 1, file);
            std::fclose(file);
            text[read] = '\0';
            const UpscalerSizes::PresetFile values = UpscalerSizes::ParsePresetFile(text);
            if (values.preset >= 0) {
                settings.preset = values.preset;
            }
            if (values.output >= 0) {
                settings.output_res = values.output;
            }
            if (values.upscaler >= 0) {
                settings.upscaler = values.upscaler;
            }
        }
    }

    // 2-8. This frame's configuration.
    const int preset = hv_mode || tq_mode ? 0 : KqSettings::RenderPreset();
    const int upscaler = settings.upscaler.load(std::memory_order_relaxed);
    if (preset != applied_preset || upscaler == KqSettings::UpscalerOff) {
        failed = false;
    }
    const bool active = Active();
    const bool tq_upscaling =
        tq_mode && tq_out_width != 0 && (tq_scene_width < tq_out_width || tq_scene_height < tq_out_height);
    const bool jitter_on = active && !AmdGpu::OptimizationDisabled(AmdGpu::OptUpscalerJitter) &&
                           (settings.jitter.load(std::memory_order_relaxed) || (tq_jitter_scale > 0 && tq_upscaling));
    const int output = tq_mode ? 1 : settings.output_res.load(std::memory_order_relaxed);

    // 9-10. Output size and whether anything changed.
    bool changed = false;
    bool output_applied = false;
    if (!scaled_session && output != applied_output) {
        const int index = std::clamp(output, 0, KqSettings::OutputCount - 1);
        const u32 w = KqSettings::OutputWidths[index];
        const u32 h = KqSettings::OutputHeights[index];
        if (u64{w} * 9 <= u64{h} * 16) {
            target_width = w;
            target_height = h;
            std::printf("Output resolution: %ux%u (live)\n", w, h);
            std::fflush(stdout);
            failed = false;
            fsr4_failed = false;
            changed = output_applied = true;
        }
    }
    if (!output_applied) {
        changed = preset != applied_preset || active != last_active || jitter_on != last_jitter ||
                  upscaler != applied_upscaler;
    }

    // 11. A new upscaler choice gets a fresh FSR 4 object; the old one goes after the GPU work
    // that may still use it.
    if (upscaler != applied_upscaler) {
        scheduler.DeferOperation([old = std::shared_ptr<Fsr4Upscaler>(std::move(fsr4))] {
            old->ReleaseWhileRecording();
        });
        fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
        if (upscaler == KqSettings::UpscalerFsr4 || upscaler == KqSettings::UpscalerFsr411) {
            settings.fsr4_problem.exchange(nullptr);
        }
        fsr4_failed = false;
    }

    // 12-13. The raster size.
    if (!scaled_session) {
        const double scale = active ? PresetScale(std::clamp(preset, 0, 4)) : 1.0;
        const std::array<u32, 2> raster = UpscalerSizes::Raster(target_width, target_height, scale);
        scene_targets.SetSize({raster[0], raster[1]});
        render_width = scene_targets.size.width;
        render_height = scene_targets.size.height;
    }
    settings.active_render_width.exchange(static_cast<int>(render_width));
    settings.active_render_height.exchange(static_cast<int>(render_height));

    // 14-15. History resets.
    if (changed) {
        reset = true;
        jitter_index = 0;
    } else if (!dispatched_last_frame && (!tq_mode || tq_reset_per_draw)) {
        reset = true;
    }

    // 16. Bookkeeping.
    applied_preset = preset;
    applied_output = output;
    applied_upscaler = upscaler;
    last_active = active;
    last_jitter = jitter_on;
    dispatched_last_frame = false;
    display_redirect = ui_phase;
    ui_phase = ui_read_barrier = done_this_frame = frame_gen_captured = hudless_pending = false;
    snapshot_taken = opaque_valid = mask_ready = false;
    ldr_target = scene_color = hv_velocity = tq_depth = tq_object_ids = tq_color = Common::SlotId{};

    // 17-18. No jitter, or Torquen's pacing.
    if (!jitter_on) {
        jitter[0] = jitter[1] = 0.0f;
        return changed;
    }
    if (tq_mode && !changed) {
        if (!tq_jitter_due) {
            return false;
        }
        tq_jitter_due = false;
    }

    // 19-22. The next jitter of the cycle.
    u32 out = 1920;
    u32 rendered = scene_targets.size.width;
    if (hv_mode && hv_output_width != 0 && hv_display_width != 0) {
        out = hv_output_width;
        rendered = hv_display_width;
    } else if (tq_upscaling) {
        out = tq_out_width;
        rendered = tq_scene_width;
    } else if (Scaled()) {
        out = target_width;
        rendered = render_width;
    }
    const u32 phases = Motion::JitterPhases(out, rendered);
    jitter_index = jitter_index % phases + 1;
    jitter[0] = UpscalerSizes::Halton(jitter_index, 2) - 0.5f;
    jitter[1] = UpscalerSizes::Halton(jitter_index, 3) - 0.5f;
    if (tq_mode && tq_upscaling && !settings.jitter.load(std::memory_order_relaxed)) {
        const float factor = static_cast<float>(tq_scene_width) * tq_jitter_scale / static_cast<float>(tq_out_width);
        jitter[0] *= factor;
        jitter[1] *= factor;
    }
    return changed;
}

void TemporalUpscaler::MakeImage(VideoCore::UniqueImage& image, vk::UniqueImageView& view, vk::Format format, u32 w,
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

bool TemporalUpscaler::EnsureResources(u32 w, u32 h, u32 ow, u32 oh, bool hdr) {
    const bool external = UseFsr4() || UseDlss();
    const bool taa = KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa;
    if (taa && (ow != w || oh != h)) {
        std::printf("TAA: remove KQ_RENDER_RES to use native-resolution TAA\n");
        std::fflush(stdout);
        return false;
    }
    if (resources_ready && w == width && h == height && ow == out_width && oh == out_height && hdr == context_hdr &&
        external == resources_fsr4 && taa == resources_taa) {
        return true;
    }

    scheduler.Finish();
    ++resource_waits;
    resources_ready = false;
    if (context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(context);
        context = nullptr;
    }
    width = w;
    height = h;
    out_width = ow;
    out_height = oh;
    context_hdr = hdr;

    if (!external && !taa) {
        FfxVkPortableUpscaleCreateInfo create{
            .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
            .flags = 0,
            .maxRenderSize = {w, h},
            .maxOutputSize = {ow, oh},
        };
        if (hdr) {
            create.flags |= FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE;
        }
        if (tq_mode) {
            create.flags |= FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE;
        }
        if (const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleCreateInfo(&create)) {
            PrintIssues("create info", issues);
            return false;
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
        if (ffxVkPortableUpscaleContextCreate(&device_info, &create, &context) != FFX_VK_PORTABLE_OK) {
            std::printf("Upscaler: FSR 3 context creation failed\n");
            std::fflush(stdout);
            context = nullptr;
            return false;
        }
    }

    motion_view.reset();
    output_view.reset();
    tq_output_views.clear();
    MakeImage(motion_image, motion_view, vk::Format::eR16G16Sfloat, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler motion");
    MakeImage(output_image, output_view, vk::Format::eR16G16B16A16Sfloat, ow, oh, kTransferSrc | kSampled | kStorage,
              "Upscaler output");
    fg_ready = false;
    MakeImage(depth_copy_image, depth_copy_view, vk::Format::eR32Sfloat, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler depth copy");
    MakeImage(opaque_image, opaque_view, vk::Format::eR16G16B16A16Sfloat, w, h, kTransferSrc | kTransferDst | kStorage,
              "Upscaler opaque scene");
    // Transfer source too, so the mask can be read back and dumped.
    MakeImage(reactive_image, reactive_view, vk::Format::eR8Unorm, w, h, kTransferSrc | kSampled | kStorage,
              "Upscaler reactive mask");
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
    opaque_valid = false;
    reset = true;
    resources_ready = true;
    resources_fsr4 = external;
    resources_taa = taa;
    ++resource_builds;

    const char* kind = hdr ? "HDR scene color" : "tonemapped frame";
    if (taa) {
        std::printf("TAA: context %ux%u -> %ux%u (%s), no FSR model\n", w, h, ow, oh, kind);
    } else if (external) {
        std::printf("Upscaler: FSR 4 inputs %ux%u -> %ux%u\n", w, h, ow, oh);
    } else {
        FfxVkPortableMemoryUsage usage{.structSize = sizeof(FfxVkPortableMemoryUsage)};
        ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage);
        std::printf("Upscaler: FSR 3 context %ux%u -> %ux%u (%s), %.1f MB\n", w, h, ow, oh, kind,
                    static_cast<double>(usage.totalUsageInBytes) / 1000000.0);
    }
    std::fflush(stdout);
    return true;
}

void TemporalUpscaler::CreatePipelines() {
    if (merge_pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    using T = vk::DescriptorType;
    static constexpr std::array<T, 5> merge{T::eStorageImage, T::eStorageImage, T::eStorageImage, T::eSampledImage,
                                            T::eSampledImage};
    MakePushDescriptorPass(device, merge, 4, merge_desc_layout, merge_pipeline_layout,
                           {{UPSCALE_MERGE_COMP, &merge_pipeline}}, "Upscaler merge");
    static constexpr std::array<T, 3> reactive{T::eStorageImage, T::eStorageImage, T::eStorageImage};
    MakePushDescriptorPass(device, reactive, 12, reactive_desc_layout, reactive_pipeline_layout,
                           {{UPSCALE_REACTIVE_COMP, &reactive_pipeline}}, "Upscaler reactive mask");
    static constexpr std::array<T, 2> sharpen{T::eStorageImage, T::eStorageImage};
    MakePushDescriptorPass(device, sharpen, 4, taa_sharpen_desc_layout, taa_sharpen_pipeline_layout,
                           {{TAA_SHARPEN_COMP, &taa_sharpen_pipeline},
                            {TAA_SHARPEN_LDR_COMP, &taa_sharpen_ldr_pipeline}},
                           "Upscaler sharpening");
    static constexpr std::array<T, 7> taa{T::eCombinedImageSampler, T::eCombinedImageSampler,
                                          T::eCombinedImageSampler, T::eCombinedImageSampler,
                                          T::eStorageImage,         T::eStorageImage,
                                          T::eStorageImage};
    MakePushDescriptorPass(device, taa, 64, taa_desc_layout, taa_pipeline_layout, {{TAA_COMP, &taa_pipeline}},
                           "TAA");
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

void TemporalUpscaler::RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth) {
    const u32 ow = out_width;
    const u32 oh = out_height;
    const vk::MemoryBarrier2 global{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderSampledRead | vk::AccessFlagBits2::eShaderStorageWrite,
    };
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
    const std::array<vk::DescriptorImageInfo, 7> infos{{
        {*taa_sampler, color, general},
        {*taa_sampler, depth, general},
        {*taa_sampler, *motion_view, general},
        {*taa_sampler, *taa_history_views[1 - taa_next], general},
        {{}, *output_view, general},
        {{}, *taa_history_views[taa_next], general},
        {{}, *opaque_view, general},
    }};
    std::array<vk::WriteDescriptorSet, 7> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = i < 4 ? vk::DescriptorType::eCombinedImageSampler : vk::DescriptorType::eStorageImage,
                     .pImageInfo = &infos[i]};
    }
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
    params.pad = diag | (TaaVariantBits() << 8);
    params.camera = camera_motion.TaaDepthParameters();
    if (diag != 0) {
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
    cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);

    const KqSettings::Values& settings = KqSettings::Get();
    const float strength = std::clamp(settings.sharpness.load(std::memory_order_relaxed), 0.0f, 2.0f);
    if (settings.sharpen.load(std::memory_order_relaxed) && strength > 0.0f && diag == 0) {
        const vk::MemoryBarrier2 written{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .dstAccessMask = vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite,
        };
        Barriers(cmdbuf, {}, {&written, 1});
        const vk::DescriptorImageInfo source{{}, *taa_history_views[taa_next], general};
        const vk::DescriptorImageInfo target{{}, *output_view, general};
        const std::array<vk::WriteDescriptorSet, 2> sharpen{StorageWrite(0, &source), StorageWrite(1, &target)};
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *taa_sharpen_pipeline_layout, 0, sharpen);
        cmdbuf.pushConstants(*taa_sharpen_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(strength),
                             &strength);
        cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);
    }
    taa_next = 1 - taa_next;
}

void TemporalUpscaler::ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target, bool ldr, u32 w, u32 h) {
    const KqSettings::Values& settings = KqSettings::Get();
    const float extra = std::max(std::min(settings.sharpness.load(std::memory_order_relaxed), 2.0f) - 1.0f, -1.0f);
    if (!settings.sharpen.load(std::memory_order_relaxed) || extra <= 0.0f) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    if (w != extra_sharpen_width || h != extra_sharpen_height) {
        scheduler.WaitSubmitted();
        MakeImage(extra_sharpen_image, extra_sharpen_view, vk::Format::eR32G32B32A32Sfloat, w, h,
                  kTransferDst | kStorage, "Upscaler extra sharpening");
        extra_sharpen_width = w;
        extra_sharpen_height = h;
    }
    vk::ImageView destination = *output_view;
    if (ldr) {
        if (!ui_storage_view) {
            ui_storage_view = Check<"UI storage view">(device.createImageViewUnique({
                .image = target,
                .viewType = vk::ImageViewType::e2D,
                .format = vk::Format::eR8G8B8A8Unorm,
                .subresourceRange = kColorRange,
            }));
        }
        destination = *ui_storage_view;
    }
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::ImageMemoryBarrier2, 2> before{
        ImageBarrier(target, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead, general, general),
        ImageBarrier(extra_sharpen_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, general),
    };
    Barriers(cmdbuf, before);
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(w), static_cast<s32>(h), 1}},
    };
    cmdbuf.blitImage(target, general, extra_sharpen_image.image, general, region, vk::Filter::eNearest);
    const std::array<vk::ImageMemoryBarrier2, 2> after{
        ImageBarrier(extra_sharpen_image.image, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead, general,
                     general),
        ImageBarrier(target, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite, general,
                     general),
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
    const std::array<vk::ImageMemoryBarrier2, 1> done{
        ImageBarrier(target, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, general, general),
    };
    Barriers(cmdbuf, done);
}

FfxVkPortableUpscaleDispatchInfo TemporalUpscaler::Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color,
                                                                const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                                                                float frame_ms, bool mask, const Input* output) {
    const auto image = [](vk::Image handle, vk::Format format, u32 iw, u32 ih, vk::ImageUsageFlags usage,
                          vk::ImageAspectFlags aspect, FfxVkPortableResourceState state) {
        return FfxVkPortableImage{.structSize = sizeof(FfxVkPortableImage),
                                  .image = handle,
                                  .format = static_cast<VkFormat>(format),
                                  .extent = {iw, ih},
                                  .mipCount = 1,
                                  .arrayLayers = 1,
                                  .usage = static_cast<VkImageUsageFlags>(usage),
                                  .aspect = static_cast<VkImageAspectFlags>(aspect),
                                  .state = state};
    };
    // Every image is handed over in the general layout (the caller's transits put it there) and
    // must come back in it: the interface's read states stand for the read-only layout.
    constexpr FfxVkPortableResourceState read = FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS;
    const KqSettings::Values& settings = KqSettings::Get();
    const float sign = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter) ? -1.0f : 1.0f;
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
    // Records without an image still carry their size.
    for (FfxVkPortableImage* none : {&info.exposure, &info.reactiveMask, &info.transparencyAndCompositionMask}) {
        none->structSize = sizeof(FfxVkPortableImage);
    }
    info.commandBuffer = cmdbuf;
    info.color = image(color.image, color.format, w, h, color.usage, vk::ImageAspectFlagBits::eColor, read);
    info.depth = image(depth.image, depth.format, w, h, depth.usage, vk::ImageAspectFlagBits::eDepth, read);
    info.motionVectors = image(motion_image.image, vk::Format::eR16G16Sfloat, w, h, kSampled | kStorage,
                               vk::ImageAspectFlagBits::eColor, read);
    if (mask) {
        info.reactiveMask = image(reactive_image.image, vk::Format::eR8Unorm, w, h, kSampled | kStorage,
                                  vk::ImageAspectFlagBits::eColor, read);
    }
    const Input out = output != nullptr ? *output
                                        : Input{output_image.image, vk::Format::eR16G16B16A16Sfloat,
                                                kTransferSrc | kSampled | kStorage};
    info.output = image(out.image, out.format, ow, oh, out.usage, vk::ImageAspectFlagBits::eColor,
                        FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.jitterOffset = {jitter[0] * sign, jitter[1] * sign};
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = {w, h};
    info.outputSize = {ow, oh};
    info.frameTimeMilliseconds = frame_ms;
    info.preExposure = 1.0f;
    info.cameraNear = camera_motion.Near();
    info.cameraFar = 3000.0f;
    info.cameraVerticalFovRadians = camera_motion.VerticalFov();
    info.viewSpaceToMeters = 1.0f;
    // FSR 3.1 sharpens by at most 1; ExtraSharpen adds the rest. A negative setting sharpens nothing.
    info.sharpness = std::clamp(settings.sharpness.load(std::memory_order_relaxed), 0.0f, 1.0f);
    info.enableSharpening = settings.sharpen.load(std::memory_order_relaxed) ? VK_TRUE : VK_FALSE;
    info.reset = reset ? VK_TRUE : VK_FALSE;
    info.frameId = frame_id++;
    return info;
}

bool TemporalUpscaler::RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h,
                                  u32 ow, u32 oh, float frame_ms, bool mask, const Input* output) {
    const FfxVkPortableUpscaleDispatchInfo info =
        Fsr3Dispatch(cmdbuf, color, depth, w, h, ow, oh, frame_ms, mask, output);
    const bool scaled = output != nullptr;
    const FfxVkPortableUpscaleCreateInfo create{
        .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = context_hdr ? FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE : 0u,
        .maxRenderSize = {w, h},
        .maxOutputSize = {ow, oh},
    };
    if (const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info)) {
        static bool printed = false;
        static bool printed_scaled = false;
        if (!std::exchange(scaled ? printed_scaled : printed, true)) {
            PrintIssues(scaled ? "scaled dispatch" : "dispatch", issues);
        }
        failed = true;
        return false;
    }
    if (context == nullptr || ffxVkPortableUpscaleContextRecordDispatch(context, &info) != FFX_VK_PORTABLE_OK) {
        std::printf(scaled ? "Upscaler: FSR 3 scaled dispatch failed\n" : "Upscaler: FSR 3 dispatch failed\n");
        std::fflush(stdout);
        failed = true;
        return false;
    }
    return true;
}

u32 TemporalUpscaler::MergeMode(bool mask) {
    const int view = KqSettings::Get().debug_view.load(std::memory_order_relaxed);
    if (mask && (view == KqSettings::DebugReactive || AmdGpu::OptimizationDisabled(AmdGpu::OptShowReactiveMask))) {
        return 1;
    }
    return view == KqSettings::DebugMotion ? 2 : 0;
}

void TemporalUpscaler::RecordMerge(vk::CommandBuffer cmdbuf, vk::ImageView color_view, u32 ow, u32 oh, bool mask) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const vk::ImageView objects = camera_motion.ObjectMotionView();
    const std::array<vk::DescriptorImageInfo, 5> infos{{
        {{}, *output_view, general},
        {{}, color_view, general},
        {{}, *reactive_view, general},
        {{}, *motion_view, general},
        {{}, objects ? objects : *motion_view, general},
    }};
    std::array<vk::WriteDescriptorSet, 5> writes;
    for (u32 i = 0; i < writes.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = i < 3 ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
                     .pImageInfo = &infos[i]};
    }
    const u32 mode = MergeMode(mask);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *merge_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *merge_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*merge_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(mode), &mode);
    cmdbuf.dispatch((ow + 7) / 8, (oh + 7) / 8, 1);
}

void TemporalUpscaler::OnSceneColor(Common::SlotId color) {
    scene_color = color;
    if (hv_mode && hv_trace_left > 0) {
        --hv_trace_left;
        const VideoCore::Image& image = texture_cache.GetImage(color);
        std::printf("HV trace: scene color %ux%u, camera ready %d\n", image.info.size.width, image.info.size.height,
                    camera_motion.Ready() ? 1 : 0);
        std::fflush(stdout);
    }
}

void TemporalUpscaler::OnColorTarget(Common::SlotId color) {
    const Common::SlotId depth_id = camera_motion.Depth();
    if (ui_phase || !depth_id || !color) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    const VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    if (image.info.pixel_format == vk::Format::eR8G8B8A8Unorm && image.info.size.width == depth.info.size.width &&
        image.info.size.height == depth.info.size.height) {
        ldr_target = color;
    }
}

void TemporalUpscaler::OnDispatch(u64 hash) {
    if (on_dispatch) {
        on_dispatch(hash);
    }
    if (tq_mode) {
        if (tq_scan_left != 0 && tq_late.pending) {
            --tq_scan_left;
            std::printf("TQ scan: dispatch %016llx\n", static_cast<unsigned long long>(hash));
            std::fflush(stdout);
        }
        return;
    }
    if (hash != trigger_hash || done_this_frame) {
        return;
    }
    if (frame_generator != nullptr && frame_generator->Wanted() && !frame_gen_captured) {
        frame_gen_captured = true;
        CaptureFrameGen();
    }
    if (failed || Scaled()) {
        return;
    }
    done_this_frame = true;
    if (scene_color && camera_motion.Ready() && Active()) {
        Run();
    } else {
        reset = true;
    }
}

void TemporalUpscaler::Run() {
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        const bool taa = upscaler == KqSettings::UpscalerTaa;
        profiler->Mark(taa ? 0x5550'5441'4100'0001ull : 0x5550'4653'5200'0001ull,
                       [taa] { return taa ? "upscaler Run (TAA)" : "upscaler Run (FSR)"; });
    }
    VideoCore::Image& color = texture_cache.GetImage(scene_color);
    VideoCore::Image& depth = texture_cache.GetImage(camera_motion.Depth());
    const u32 source_w = color.info.size.width;
    const u32 source_h = color.info.size.height;
    u32 w = source_w, h = source_h, ow = source_w, oh = source_h;
    bool reduced = false;
    if (hv_final_upsample) {
        ow = hv_output_width;
        oh = hv_output_height;
    } else if (!scaled_session && !(scene_targets.size.width == 1920 && scene_targets.size.height == 1080) &&
               scene_targets.EligibleScene(color) && scene_targets.EligibleScene(depth)) {
        w = scene_targets.size.width;
        h = scene_targets.size.height;
        reduced = true;
    }
    const bool storage = static_cast<bool>(color.usage_flags & vk::ImageUsageFlagBits::eStorage);
    const bool format_ok = hv_final_upsample || (color.info.pixel_format == vk::Format::eR16G16B16A16Sfloat && storage);
    if (!format_ok || color.info.size.width != depth.info.size.width ||
        color.info.size.height != depth.info.size.height) {
        if (hv_mode && !std::exchange(hv_skip_printed, true)) {
            std::printf("Upscaler (Halvaris): scene %s %ux%u (storage %d), depth %ux%u: skipped\n",
                        vk::to_string(color.info.pixel_format).c_str(), ow, oh, storage ? 1 : 0,
                        depth.info.size.width, depth.info.size.height);
            std::fflush(stdout);
        }
        return;
    }
    if (!EnsureResources(w, h, ow, oh, !hv_final_upsample)) {
        failed = true;
        return;
    }
    const vk::ImageView depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    // A finished display picture is read as the presenter reads it (its channel order).
    const vk::Format color_format = hv_final_upsample && hv_display_view_format != vk::Format::eUndefined
                                        ? hv_display_view_format
                                        : color.info.pixel_format;
    const vk::ImageView color_view = CachedView(color, color_format, vk::ImageAspectFlagBits::eColor);
    scheduler.EndRendering();
    runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    vk::ImageView velocity_view{};
    if (hv_mode && hv_velocity && !reduced) {
        VideoCore::Image& velocity = texture_cache.GetImage(hv_velocity);
        if (velocity.info.size.width == source_w && velocity.info.size.height == source_h) {
            velocity_view = CachedView(velocity, velocity.info.pixel_format, vk::ImageAspectFlagBits::eColor);
            runtime.Transit(velocity, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                            vk::AccessFlagBits2::eShaderRead);
            CreateTqPipelines();
        }
    }
    runtime.FlushBarriers();

    Input color_in{color.GetImage(), color_format, color.usage_flags};
    if (hv_final_upsample) {
        // The display picture is only sampled, and its view format (sRGB) may not be stored to.
        color_in.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    Input depth_in{depth.GetImage(), depth.info.pixel_format, depth.usage_flags};
    vk::ImageView color_input = color_view;
    vk::ImageView depth_input = depth_view;
    if (reduced) {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = color.info.pixel_format;
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth.info.pixel_format;
        const SceneTargets::Target color_proxy = scene_targets.Read(
            scene_color, color_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        const SceneTargets::Target depth_proxy =
            scene_targets.Read(camera_motion.Depth(), depth_info, vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        color_in.image = color_proxy.image;
        depth_in.image = depth_proxy.image;
        color_input = color_proxy.view;
        depth_input = depth_proxy.view;
    }

    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::ImageMemoryBarrier2, 2> fresh{
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::ImageLayout::eUndefined, general),
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite, vk::ImageLayout::eUndefined,
                     general),
    };
    Barriers(cmdbuf, fresh);
    if (velocity_view) {
        RecordHvMotion(cmdbuf, velocity_view, w, h);
        if (!std::exchange(hv_motion_printed, true)) {
            std::printf("Upscaler (Halvaris): motion from the game's velocity target\n");
            std::fflush(stdout);
        }
    } else {
        camera_motion.RecordMotion(cmdbuf, depth_input, *motion_view, w, h);
    }
    const std::array<vk::ImageMemoryBarrier2, 1> motion_done{
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, motion_done);

    bool mask = false;
    if (!hv_final_upsample) {
        mask = mask_ready || RecordReactive(color_input);
    }

    const float frame_ms = NextFrameMs();

    const bool taa = upscaler == KqSettings::UpscalerTaa;
    if (taa) {
        RecordTaa(scheduler.CommandBuffer(), color_input, depth_input);
    } else if (UseFsr4()) {
        if (!RecordFsr4(scheduler.CommandBuffer(), {color_in.image, color_input, w, h},
                        {depth_in.image, depth_input, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow, oh,
                        frame_ms)) {
            return;
        }
    } else if (UseDlss()) {
        const Dlss::Resource color_res{color_in.image, color_input, color_in.format, vk::ImageAspectFlagBits::eColor,
                                       w, h};
        const Dlss::Resource depth_res{depth_in.image, depth_input, depth_in.format, vk::ImageAspectFlagBits::eDepth,
                                       w, h};
        if (!RecordDlss(scheduler.CommandBuffer(), color_res, depth_res, w, h, ow, oh, frame_ms,
                        !hv_final_upsample)) {
            return;
        }
    } else if (!RecordFsr3(scheduler.CommandBuffer(), color_in, depth_in, w, h, ow, oh, frame_ms, mask)) {
        return;
    }
    reset = false;
    dispatched_last_frame = true;
    if (!taa) {
        ExtraSharpen(scheduler.CommandBuffer(), output_image.image, false, ow, oh);
    }
    const std::array<vk::ImageMemoryBarrier2, 1> output_done{
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(scheduler.CommandBuffer(), output_done);
    if (hv_final_upsample) {
        hv_final_ready = true;
        return;
    }
    if (!mask) {
        // The merge binds the mask image whether or not one was made this frame.
        const std::array<vk::ImageMemoryBarrier2, 1> unused{
            ImageBarrier(reactive_image.image, vk::PipelineStageFlagBits2::eNone, {},
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
                         vk::ImageLayout::eUndefined, general)};
        Barriers(scheduler.CommandBuffer(), unused);
    }
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderStorageRead | vk::AccessFlagBits2::eShaderStorageWrite);
    runtime.FlushBarriers();
    RecordMerge(scheduler.CommandBuffer(), color_view, ow, oh, mask);
}

void TemporalUpscaler::PrintIssues(const char* what, u64 issues) {
    std::printf("Upscaler: %s invalid:", what);
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::printf(" %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

const char* TemporalUpscaler::PublishedProblem(const char* text) {
    static std::mutex mutex;
    // Nodes of a set never move: a text handed out stays as it is for the run.
    static std::set<std::string, std::less<>> texts;
    const std::scoped_lock lock{mutex};
    return texts.emplace(text).first->c_str();
}

bool TemporalUpscaler::RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color,
                                  const Fsr4Upscaler::Image& depth, u32 w, u32 h, u32 ow, u32 oh, float frame_ms) {
    KqSettings::Values& settings = KqSettings::Get();
    const bool negated = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter);
    const float sign = settings.fsr4_invert_jitter.load(std::memory_order_relaxed) == negated ? 1.0f : -1.0f;
    int preset = applied_preset;
    if (tq_mode || hv_final_upsample) {
        const float ratio = static_cast<float>(ow) / static_cast<float>(std::max(w, 1u));
        preset = ratio < 1.25f ? 0 : ratio < 1.6f ? 1 : ratio < 1.8f ? 2 : ratio < 2.5f ? 3 : 4;
    }
    Fsr4Upscaler::Frame frame{
        .cmdbuf = cmdbuf,
        .color = color,
        .depth = depth,
        .motion = {motion_image.image, *motion_view, w, h},
        .output = {output_image.image, *output_view, ow, oh},
        .render_width = w,
        .render_height = h,
        .preset = preset,
        .jitter = {jitter[0] * sign, jitter[1] * sign},
        .frame_ms = frame_ms,
        .near_plane = tq_mode ? tq_near : camera_motion.Near(),
        .far_plane = tq_mode ? 1000000.0f : 3000.0f,
        .vertical_fov = tq_mode ? tq_vertical_fov : camera_motion.VerticalFov(),
        .sharpness = std::min(settings.sharpness.load(std::memory_order_relaxed), 1.0f),
        .sharpen = settings.sharpen.load(std::memory_order_relaxed),
        .reset = reset,
        .auto_exposure = settings.fsr4_auto_exposure.load(std::memory_order_relaxed),
    };
    const bool result = fsr4->Record(frame);
    if (const char* problem = fsr4->Problem()) {
        if (fsr4_problem_shown == nullptr || std::strcmp(fsr4_problem_shown, problem) != 0) {
            fsr4_problem_shown = PublishedProblem(problem);
            settings.fsr4_problem.store(fsr4_problem_shown);
        }
    } else {
        fsr4_problem_shown = nullptr;
        settings.fsr4_problem.store(nullptr);
    }
    if (!result && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.store(KqSettings::UpscalerFsr3);
        fsr4_failed = true;
        reset = true;
    }
    return result;
}

bool TemporalUpscaler::RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color, const Dlss::Resource& depth,
                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool hdr) {
    Dlss* const dlss = Dlss::Get();
    const Dlss::FeatureDesc desc{
        .input_width = w,
        .input_height = h,
        .output_width = ow,
        .output_height = oh,
        .quality = Dlss::QualityForScale(static_cast<float>(ow) / static_cast<float>(std::max(w, 1u))),
        .hdr = hdr,
        .depth_inverted = tq_mode,
    };
    bool ok = dlss != nullptr;
    if (ok && !dlss->HasFeature(desc)) {
        scheduler.WaitSubmitted();
        dlss->ReleaseFeature();
        ok = dlss->CreateFeature(cmdbuf, desc);
        reset = true;
    }
    if (ok) {
        const KqSettings::Values& settings = KqSettings::Get();
        const float sign = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter) ? -1.0f : 1.0f;
        const Dlss::Frame frame{
            .color = color,
            .depth = depth,
            .motion = {motion_image.image, *motion_view, vk::Format::eR16G16Sfloat, vk::ImageAspectFlagBits::eColor,
                       w, h},
            .output = {output_image.image, *output_view, vk::Format::eR16G16B16A16Sfloat,
                       vk::ImageAspectFlagBits::eColor, ow, oh},
            .jitter_x = jitter[0] * sign,
            .jitter_y = jitter[1] * sign,
            .reset = reset,
            .frame_ms = frame_ms,
            .sharpness = settings.sharpen.load(std::memory_order_relaxed)
                             ? std::min(settings.sharpness.load(std::memory_order_relaxed), 1.0f)
                             : 0.0f,
        };
        if (dlss->Evaluate(cmdbuf, frame)) {
            return true;
        }
    }
    std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
    std::fflush(stdout);
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr3);
    dlss_failed = true;
    reset = true;
    return false;
}

void TemporalUpscaler::CreateTqPipelines() {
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

void TemporalUpscaler::RecordHvMotion(vk::CommandBuffer cmdbuf, vk::ImageView velocity, u32 w, u32 h) {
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
    const std::array<float, 4> params{fw, fh, fw * 0.5f, fh * 0.5f * HvMotionY()};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *hv_motion_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *hv_motion_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*hv_motion_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                         params.data());
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

void TemporalUpscaler::CaptureFrameGen() {
    const Common::SlotId depth_id = camera_motion.Depth();
    if (!depth_id || frame_generator == nullptr) {
        return;
    }
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    u32 w = depth.info.size.width;
    u32 h = depth.info.size.height;
    scheduler.EndRendering();
    vk::ImageView depth_view{};
    if (ReducedScene(depth)) {
        VideoCore::ImageViewInfo info{};
        info.format = depth.info.pixel_format;
        const SceneTargets::Target proxy = scene_targets.Read(depth_id, info, vk::PipelineStageFlagBits2::eComputeShader,
                                                              vk::AccessFlagBits2::eShaderRead);
        depth_view = proxy.view;
        w = scene_targets.size.width;
        h = scene_targets.size.height;
    } else {
        if (scaled_session) {
            std::array<u32, 2> size = camera_motion.RenderSize();
            if (size[0] == 0 || size[1] == 0) {
                size = {render_width, render_height};
            }
            w = std::min(w, size[0]);
            h = std::min(h, size[1]);
        }
        depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
        runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageView motion = frame_generator->BeginCapture(cmdbuf, depth_view, w, h);
    if (!motion) {
        return;
    }
    camera_motion.RecordMotion(cmdbuf, depth_view, motion, w, h);
    FrameGenCamera camera{
        .near_plane = camera_motion.Near(),
        .far_plane = camera_motion.FarPlane(3000.0f),
        .vertical_fov = camera_motion.VerticalFov(),
    };
    camera.has_matrices =
        camera_motion.ClipTransforms(camera.view_to_clip, camera.clip_to_prev_clip, camera.prev_clip_to_clip);
    const std::array<float, 2> offset = Active() ? std::array<float, 2>{jitter[0], jitter[1]} : std::array<float, 2>{};
    frame_generator->EndCapture(cmdbuf, offset, camera_motion.Ready(), camera);
}

void TemporalUpscaler::CaptureHudless(Common::SlotId color) {
    if (frame_generator == nullptr || !frame_generator->Wanted() || !HudlessOn() || !color) {
        return;
    }
    VideoCore::Image& image = texture_cache.GetImage(color);
    if (!HudlessFormat(image.info.pixel_format)) {
        return;
    }
    scheduler.EndRendering();
    runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                    vk::AccessFlagBits2::eTransferRead);
    runtime.FlushBarriers();
    frame_generator->CaptureHudless(scheduler.CommandBuffer(), image.GetImage(), image.info.pixel_format,
                                    image.info.size.width, image.info.size.height);
}

void TemporalUpscaler::CaptureHudlessUi() {
    if (!ui_phase || !ui_image || frame_generator == nullptr || !frame_generator->Wanted() || !HudlessOn() ||
        !HudlessFormat(ui_format)) {
        return;
    }
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const std::array<vk::ImageMemoryBarrier2, 1> before{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                     vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal)};
    Barriers(cmdbuf, before);
    frame_generator->CaptureHudless(cmdbuf, ui_image.image, ui_format, ui_width, ui_height);
    const std::array<vk::ImageMemoryBarrier2, 1> after{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead,
                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, after);
}

vk::ImageView TemporalUpscaler::CachedView(const VideoCore::Image& image, vk::Format format,
                                          vk::ImageAspectFlags aspect) {
    const vk::Image handle = image.GetImage();
    for (ViewEntry& entry : view_cache) {
        if (entry.view && entry.image == handle && entry.uid == image.image_uid && entry.format == format &&
            entry.aspect == aspect) {
            entry.last_use = ++view_uses;
            return entry.view;
        }
    }
    // The first slot with the smallest last use; empty slots have 0.
    ViewEntry& slot = *std::ranges::min_element(view_cache, {}, &ViewEntry::last_use);
    const vk::Device device = instance.GetDevice();
    if (slot.view) {
        // Work recorded in this tick may still read the old view.
        scheduler.DeferOperation([device, view = slot.view, destroyed = views_destroyed] {
            device.destroyImageView(view);
            destroyed->fetch_add(1, std::memory_order_relaxed);
        });
    }
    // A view in a format that cannot be stored to (an sRGB one) leaves out the image's storage use.
    const vk::ImageViewUsageCreateInfo usage{.usage = image.usage_flags & ~vk::ImageUsageFlagBits::eStorage};
    const bool storage_format = static_cast<bool>(
        instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures &
        vk::FormatFeatureFlagBits::eStorageImage);
    const bool srgb = format == vk::Format::eR8G8B8A8Srgb || format == vk::Format::eB8G8R8A8Srgb ||
                      format == vk::Format::eA8B8G8R8SrgbPack32;
    const bool restrict = (image.usage_flags & vk::ImageUsageFlagBits::eStorage) && (srgb || !storage_format);
    const vk::ImageView view = Check<"upscaler view">(device.createImageView({
        .pNext = restrict ? &usage : nullptr,
        .image = handle,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    }));
    ++views_created;
    slot = {.image = handle, .uid = image.image_uid, .format = format, .aspect = aspect, .view = view,
            .last_use = ++view_uses};
    return view;
}

TemporalUpscaler::ReactiveSizes TemporalUpscaler::SizesOf(const VideoCore::Image& color) const {
    const u32 cw = color.info.size.width;
    const u32 ch = color.info.size.height;
    if (scaled_session) {
        std::array<u32, 2> camera = camera_motion.RenderSize();
        if (camera[0] == 0 || camera[1] == 0) {
            camera = {render_width, render_height};
        }
        return {std::min(cw, camera[0]), std::min(ch, camera[1]), target_width, target_height, false, false};
    }
    const bool reduced = ReducedScene(color);
    const bool native_output = target_width == 1920 && target_height == 1080;
    const u32 rw = scene_targets.size.width;
    const u32 rh = scene_targets.size.height;
    if (native_output) {
        return reduced ? ReactiveSizes{rw, rh, cw, ch, true, true} : ReactiveSizes{cw, ch, cw, ch, true, false};
    }
    return reduced ? ReactiveSizes{rw, rh, target_width, target_height, false, true}
                   : ReactiveSizes{render_width, render_height, target_width, target_height, false, false};
}

void TemporalUpscaler::OnBlendedSceneDraw() {
    if (snapshot_taken || !scene_color || !Active() || !ReactiveOn()) {
        return;
    }
    snapshot_taken = true;
    VideoCore::Image& color = texture_cache.GetImage(scene_color);
    const ReactiveSizes sizes = SizesOf(color);
    if (color.info.pixel_format != vk::Format::eR16G16B16A16Sfloat ||
        !(color.usage_flags & vk::ImageUsageFlagBits::eTransferSrc)) {
        return;
    }
    if (!EnsureResources(sizes.render_width, sizes.render_height, sizes.output_width, sizes.output_height,
                         sizes.hdr)) {
        failed = true;
        return;
    }
    scheduler.EndRendering();
    vk::Image source{};
    vk::ImageLayout layout{};
    if (sizes.reduced) {
        const SceneTargets::Target proxy =
            scene_targets.Read(scene_color, SceneColorView(), vk::PipelineStageFlagBits2::eTransfer,
                               vk::AccessFlagBits2::eTransferRead);
        source = proxy.image;
        layout = vk::ImageLayout::eGeneral;
    } else {
        runtime.Transit(color, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = color.GetImage();
        layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    const vk::Image opaque = opaque_image.image;
    const u32 w = width;
    const u32 h = height;
    scheduler.Record([source, layout, opaque, w, h](vk::CommandBuffer cmdbuf) {
        const std::array<vk::ImageMemoryBarrier2, 1> before{
            ImageBarrier(opaque, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, before);
        const vk::ImageCopy region{.srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                   .extent = {w, h, 1}};
        cmdbuf.copyImage(source, layout, opaque, vk::ImageLayout::eGeneral, region);
        const std::array<vk::ImageMemoryBarrier2, 1> after{
            ImageBarrier(opaque, vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                         vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageRead,
                         vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, after);
    });
    opaque_valid = true;
}

void TemporalUpscaler::OnSceneComposite() {
    if (!opaque_valid || mask_ready || failed || !ReactiveOn() || !scene_color) {
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(scene_color);
    const ReactiveSizes sizes = SizesOf(color);
    if (sizes.render_width != width || sizes.render_height != height ||
        !(color.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        return;
    }
    scheduler.EndRendering();
    if (sizes.reduced) {
        const SceneTargets::Target proxy =
            scene_targets.Read(scene_color, SceneColorView(), vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderRead);
        mask_ready = RecordReactive(proxy.view);
        return;
    }
    const vk::Device device = instance.GetDevice();
    const vk::ImageView view = Check<"scene colour view">(device.createImageView({
        .image = color.GetImage(),
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR16G16B16A16Sfloat,
        .subresourceRange = kColorRange,
    }));
    runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    mask_ready = RecordReactive(view);
    scheduler.DeferOperation([device, view] { device.destroyImageView(view); });
}

bool TemporalUpscaler::RecordReactive(vk::ImageView color) {
    if (!opaque_valid || !ReactiveOn()) {
        return false;
    }
    const KqSettings::Values& settings = KqSettings::Get();
    const std::array<float, 3> params{settings.reactive_scale.load(std::memory_order_relaxed),
                                      settings.reactive_max.load(std::memory_order_relaxed),
                                      settings.reactive_threshold.load(std::memory_order_relaxed)};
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
        const std::array<vk::ImageMemoryBarrier2, 1> after{
            ImageBarrier(mask, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                         vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, general,
                         general)};
        Barriers(cmdbuf, after);
    });
    return true;
}

bool TemporalUpscaler::DisplayOverride(VAddr address, Display& display) {
    {
        const std::scoped_lock lock{display_mutex};
        const auto it = displays.find(address);
        if (it == displays.end() || !it->second.valid || !it->second.image) {
            return false;
        }
        const DisplayImage& record = it->second;
        display = {record.image.image, record.format, record.width, record.height};
    }
    static const std::string trigger = [] {
        const char* value = std::getenv("KQ_PRESENT_DUMP_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    static const int count = [] {
        const char* value = std::getenv("KQ_PRESENT_DUMP_COUNT");
        return value != nullptr ? std::max(std::atoi(value), 1) : 1;
    }();
    static int pending = 0;
    static int number = 0;
    static bool running = false;
    if (pending == 0 && TakeTrigger(trigger, "present dump")) {
        pending = count;
        running = true;
    } else if (pending == 0 && running) {
        running = false;
        ReleaseDumpBuffers(nullptr);
    }
    if (pending > 0) {
        --pending;
        scheduler.EndRendering();
        const bool bgra = display.format == vk::Format::eB8G8R8A8Unorm || display.format == vk::Format::eB8G8R8A8Srgb;
        const DumpImage present[] = {{display.image, display.width, display.height, 4, "present", bgra ? "bgra" : "rgba"}};
        DumpImages(instance, scheduler, scheduler.CommandBuffer(), number++, present);
    }
    return true;
}

void TemporalUpscaler::OnDraw(u64 vs_hash, Common::SlotId color, Common::SlotId depth, bool native_viewport) {
    const bool scaled = Scaled();
    // 1. The picture under the UI at native output.
    if (!scaled && vs_hash == ui_trigger_vs) {
        done_this_frame = true;
        hudless_pending = true;
    }
    if (hudless_pending && color) {
        hudless_pending = false;
        CaptureHudless(color);
    }
    // 2. Depth-only draws of the UI phase.
    if (ui_phase && !color) {
        if (depth && depth != ui_depth && ui_color) {
            const VideoCore::Image& depth_image = texture_cache.GetImage(depth);
            const VideoCore::Image& target = texture_cache.GetImage(ui_color);
            if (depth_image.info.size.width != target.info.size.width ||
                depth_image.info.size.height != target.info.size.height) {
                return;
            }
            EnsureUiResources(ui_width, ui_height, ui_format, depth_image.info.pixel_format);
            PrepareUiDepth(depth);
            ui_depth = depth;
        }
        return;
    }
    // 3.
    if (!scaled || !color) {
        return;
    }
    // 4. Draws of the UI phase.
    if (ui_phase) {
        if (color == ui_color && depth && depth != ui_depth) {
            EnsureUiResources(ui_width, ui_height, ui_format, texture_cache.GetImage(depth).info.pixel_format);
            PrepareUiDepth(depth);
            ui_depth = depth;
        }
        return;
    }
    // 5. The start of the UI phase.
    const bool candidate = vs_hash == ui_trigger_vs || std::ranges::find(UiHashes, vs_hash) != UiHashes.end() ||
                           (native_viewport && scaled_session);
    if (!candidate) {
        return;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    const vk::Format format = image.info.pixel_format;
    if ((format != vk::Format::eR8G8B8A8Srgb && format != vk::Format::eR8G8B8A8Unorm) ||
        FrameCapture::IsDisplayBuffer(image.info.guest_address) ||
        !RenderTarget(image.info.size.width, image.info.size.height)) {
        return;
    }
    // 6.
    const bool scene_ready = camera_motion.Ready() && color == ldr_target;
    if (Active() && scene_ready) {
        RunScaled();
        if (ui_phase) {
            CaptureHudlessUi();
            return;
        }
    }
    RunUiOnly(color, depth);
    CaptureHudlessUi();
}

void TemporalUpscaler::EnsureUiResources(u32 w, u32 h, vk::Format color, vk::Format depth) {
    const bool size_changed = w != ui_width || h != ui_height;
    const bool new_color = size_changed || !ui_image || color != ui_format;
    const bool new_depth = size_changed || !ui_depth_image || depth != ui_depth_format;
    if (!new_color && !new_depth) {
        return;
    }
    scheduler.Finish();
    ui_width = w;
    ui_height = h;
    const vk::Device device = instance.GetDevice();
    if (new_color) {
        ui_views.clear();
        ui_storage_view.reset();
        ui_image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        ui_image.Create({
            .flags = vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage,
            .imageType = vk::ImageType::e2D,
            .format = color,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferSrc | kTransferDst | kSampled | kStorage | vk::ImageUsageFlagBits::eColorAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(device, ui_image.image, "UI image");
        ui_format = color;
    }
    if (new_depth) {
        ui_depth_view.reset();
        ui_depth_image = VideoCore::UniqueImage{device, instance.GetAllocator()};
        ui_depth_image.Create({
            .imageType = vk::ImageType::e2D,
            .format = depth,
            .extent = {w, h, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferDst | vk::ImageUsageFlagBits::eDepthStencilAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(device, ui_depth_image.image, "UI depth");
        ui_depth_format = depth;
        ui_depth_view = Check<"UI depth view">(device.createImageViewUnique({
            .image = ui_depth_image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = depth,
            .subresourceRange = {UiDepthAspect(depth), 0, 1, 0, 1},
        }));
    }
    ++ui_builds;
    std::printf("UI: native composition %ux%u (scene %ux%u), independent of FSR history\n", w, h, render_width,
                render_height);
    std::fflush(stdout);
}

void TemporalUpscaler::PrepareUiDepth(Common::SlotId depth_id) {
    scheduler.EndRendering();
    VideoCore::Image* depth = depth_id ? &texture_cache.GetImage(depth_id) : nullptr;
    const bool copy = depth != nullptr && depth_blit && depth->info.pixel_format == ui_depth_format;
    if (copy) {
        runtime.Transit(*depth, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageSubresourceRange range{UiDepthAspect(ui_depth_format), 0, 1, 0, 1};
    auto barrier = [&](vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                       vk::AccessFlags2 dst_access, vk::ImageLayout from, vk::ImageLayout to) {
        vk::ImageMemoryBarrier2 b =
            ImageBarrier(ui_depth_image.image, src_stage, src_access, dst_stage, dst_access, from, to);
        b.subresourceRange = range;
        Barriers(cmdbuf, {&b, 1});
    };
    barrier(vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
            vk::ImageLayout::eTransferDstOptimal);
    cmdbuf.clearDepthStencilImage(ui_depth_image.image, vk::ImageLayout::eTransferDstOptimal,
                                  vk::ClearDepthStencilValue{1.0f, 0}, range);
    if (copy) {
        barrier(vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eTransferDstOptimal);
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(depth->info.size.width),
                                                                   static_cast<s32>(depth->info.size.height), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ui_width),
                                                                   static_cast<s32>(ui_height), 1}},
        };
        cmdbuf.blitImage(depth->GetImage(), vk::ImageLayout::eTransferSrcOptimal, ui_depth_image.image,
                         vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
    }
    barrier(vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
            vk::PipelineStageFlagBits2::eEarlyFragmentTests | vk::PipelineStageFlagBits2::eLateFragmentTests,
            vk::AccessFlagBits2::eDepthStencilAttachmentRead | vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
            vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral);
}

void TemporalUpscaler::RunUiOnly(Common::SlotId color_id, Common::SlotId depth_id) {
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(0x5550'5549'4f00'0001ull, [] { return "upscaler RunUiOnly"; });
    }
    VideoCore::Image& color = texture_cache.GetImage(color_id);
    const vk::Format depth_format =
        depth_id ? texture_cache.GetImage(depth_id).info.pixel_format : vk::Format::eD32SfloatS8Uint;
    EnsureUiResources(target_width, target_height, color.info.pixel_format, depth_format);
    PrepareUiDepth(depth_id);

    vk::Image source{};
    vk::ImageLayout layout{};
    u32 sw = color.info.size.width;
    u32 sh = color.info.size.height;
    if (ReducedScene(color) && camera_motion.Depth()) {
        VideoCore::ImageViewInfo info{};
        info.format = color.info.pixel_format;
        const SceneTargets::Target proxy =
            scene_targets.Read(color_id, info, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        source = proxy.image;
        layout = proxy.layout;
        sw = render_width;
        sh = render_height;
    } else {
        runtime.Transit(color, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        source = color.GetImage();
        layout = vk::ImageLayout::eTransferSrcOptimal;
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const std::array<vk::ImageMemoryBarrier2, 1> to_transfer{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal)};
    Barriers(cmdbuf, to_transfer);

    const UiSides sides = SideBars(sw, ui_width, camera_motion.Enabled() && !camera_motion.Depth(),
                                   UiComposition::Canvas().width);
    if (sides.destination > 0) {
        cmdbuf.clearColorImage(ui_image.image, vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}}, kColorRange);
        const vk::MemoryBarrier2 cleared{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
        };
        Barriers(cmdbuf, {}, {&cleared, 1});
    }
    const vk::ImageBlit region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{sides.source, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(sw) - sides.source,
                                                               static_cast<s32>(sh), 1}},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{sides.destination, 0, 0},
                                                  vk::Offset3D{static_cast<s32>(ui_width) - sides.destination,
                                                               static_cast<s32>(ui_height), 1}},
    };
    cmdbuf.blitImage(source, layout, ui_image.image, vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eLinear);
    const std::array<vk::ImageMemoryBarrier2, 1> to_attachment{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, to_attachment);
    reset = true;
    ui_phase = true;
    done_this_frame = true;
    ui_color = color_id;
    ui_depth = depth_id;
}

void TemporalUpscaler::RunScaled() {
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    const bool taa = upscaler == KqSettings::UpscalerTaa;
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(taa ? 0x5550'5343'5400'0001ull : 0x5550'5343'4600'0001ull,
                       [taa] { return taa ? "upscaler RunScaled (TAA)" : "upscaler RunScaled (FSR)"; });
    }
    const Common::SlotId depth_id = camera_motion.Depth();
    if (!ldr_target || !depth_id) {
        return;
    }
    VideoCore::Image& color = texture_cache.GetImage(ldr_target);
    VideoCore::Image& depth = texture_cache.GetImage(depth_id);
    if (color.info.size.width != depth.info.size.width || color.info.size.height != depth.info.size.height) {
        return;
    }
    const std::array<u32, 2> size = SceneSize(color.info.size.width, color.info.size.height);
    const u32 w = size[0];
    const u32 h = size[1];
    const u32 ow = target_width;
    const u32 oh = target_height;
    if (w > ow || h > oh) {
        return;
    }
    if (!EnsureResources(w, h, ow, oh, false)) {
        failed = true;
        return;
    }
    EnsureUiResources(ow, oh, color.info.pixel_format, depth.info.pixel_format);
    PrepareUiDepth(depth_id);

    Input color_in{color.GetImage(), color.info.pixel_format, color.usage_flags};
    Input depth_in{depth.GetImage(), depth.info.pixel_format, depth.usage_flags};
    vk::ImageView color_view{};
    vk::ImageView depth_view{};
    if (scaled_session) {
        color_view = CachedView(color, color.info.pixel_format, vk::ImageAspectFlagBits::eColor);
        depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
        runtime.Transit(color, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.Transit(depth, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    } else {
        VideoCore::ImageViewInfo color_info{};
        color_info.format = color.info.pixel_format;
        VideoCore::ImageViewInfo depth_info{};
        depth_info.format = depth.info.pixel_format;
        const SceneTargets::Target color_proxy = scene_targets.Read(
            ldr_target, color_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        const SceneTargets::Target depth_proxy = scene_targets.Read(
            depth_id, depth_info, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
        color_in.image = color_proxy.image;
        depth_in.image = depth_proxy.image;
        color_view = color_proxy.view;
        depth_view = depth_proxy.view;
    }

    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::ImageMemoryBarrier2, 2> fresh{
        ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     general),
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderStorageWrite,
                     vk::ImageLayout::eUndefined, general),
    };
    Barriers(cmdbuf, fresh);
    camera_motion.RecordMotion(cmdbuf, depth_view, *motion_view, w, h);
    const std::array<vk::ImageMemoryBarrier2, 1> motion_done{
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, motion_done);

    const float frame_ms = NextFrameMs();

    const bool fsr4_runs = UseFsr4();
    const bool dlss_runs = !fsr4_runs && UseDlss();
    if (taa || fsr4_runs || dlss_runs) {
        const std::array<vk::ImageMemoryBarrier2, 1> output_fresh{
            ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
                         vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::ImageLayout::eUndefined, general)};
        Barriers(cmdbuf, output_fresh);
        bool ok = true;
        if (taa) {
            RecordTaa(cmdbuf, color_view, depth_view);
        } else if (fsr4_runs) {
            ok = RecordFsr4(cmdbuf, {color_in.image, color_view, w, h},
                            {depth_in.image, depth_view, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow, oh,
                            frame_ms);
        } else {
            ok = RecordDlss(cmdbuf,
                            {color_in.image, color_view, color_in.format, vk::ImageAspectFlagBits::eColor, w, h},
                            {depth_in.image, depth_view, depth_in.format, vk::ImageAspectFlagBits::eDepth, w, h}, w,
                            h, ow, oh, frame_ms, false);
        }
        if (!ok) {
            done_this_frame = true;
            return;
        }
        if (!taa) {
            ExtraSharpen(cmdbuf, output_image.image, false, ow, oh);
        }
        const std::array<vk::ImageMemoryBarrier2, 2> to_blit{
            ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead, general, general),
            ImageBarrier(ui_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                         vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite, general, general),
        };
        Barriers(cmdbuf, to_blit);
        const vk::ImageBlit region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ow), static_cast<s32>(oh), 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array<vk::Offset3D, 2>{vk::Offset3D{0, 0, 0},
                                                      vk::Offset3D{static_cast<s32>(ow), static_cast<s32>(oh), 1}},
        };
        cmdbuf.blitImage(output_image.image, general, ui_image.image, general, region, vk::Filter::eNearest);
        UiToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite);
        if (const int frame = DumpFrame(); frame >= 0) {
            DumpReconstruction(cmdbuf, frame, color_in.image, depth_in.image, w, h, ow, oh, taa);
        }
    } else {
        const bool mask = mask_ready && ReactiveOn();
        const Input ui_out{ui_image.image, vk::Format::eR8G8B8A8Unorm,
                           kSampled | kStorage | vk::ImageUsageFlagBits::eColorAttachment};
        if (!RecordFsr3(cmdbuf, color_in, depth_in, w, h, ow, oh, frame_ms, mask, &ui_out)) {
            UiToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                           vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
            done_this_frame = true;
            return;
        }
        ExtraSharpen(cmdbuf, ui_image.image, true, ow, oh);
        UiToAttachment(cmdbuf, vk::PipelineStageFlagBits2::eAllCommands,
                       vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    }
    reset = false;
    dispatched_last_frame = true;
    done_this_frame = true;
    ui_phase = true;
    ui_color = ldr_target;
    ui_depth = depth_id;
}

void TemporalUpscaler::DumpReconstruction(vk::CommandBuffer cmdbuf, int frame, vk::Image color, vk::Image depth,
                                          u32 w, u32 h, u32 ow, u32 oh, bool taa) {
    const DumpImage first[] = {
        {color, w, h, 4, "input", "rgba"},
        {motion_image.image, w, h, 4, "motion", "rg16f"},
        {output_image.image, ow, oh, 8, "output", "rgba16f"},
    };
    DumpImages(instance, scheduler, cmdbuf, frame, first);
    const DumpImage second[] = {{depth, w, h, 4, "depth", "f32", vk::ImageAspectFlagBits::eDepth}};
    DumpImages(instance, scheduler, cmdbuf, frame, second);
    if (taa && std::getenv("KQ_TAA_DIAGNOSTICS") != nullptr && taa_history[taa_next]) {
        // `RecordTaa` has turned the pair: the image it read this frame is the one it writes next.
        const DumpImage diagnostics[] = {
            {taa_history[taa_next].image, ow, oh, 16, "previous_history", "rgba32f"},
            {opaque_image.image, ow, oh, 8, "history_sample", "rgba16f"},
        };
        DumpImages(instance, scheduler, cmdbuf, frame, diagnostics);
    }
    if (const vk::Image objects = camera_motion.ObjectMotionImage(w, h)) {
        const DumpImage object[] = {{objects, w, h, 16, "objects", "rgba32f"}};
        DumpImages(instance, scheduler, cmdbuf, frame, object);
    }
}

void TemporalUpscaler::UiToAttachment(vk::CommandBuffer cmdbuf, vk::PipelineStageFlags2 stage,
                                      vk::AccessFlags2 access) {
    const std::array<vk::ImageMemoryBarrier2, 1> barrier{
        ImageBarrier(ui_image.image, stage, access, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral)};
    Barriers(cmdbuf, barrier);
}

bool TemporalUpscaler::RedirectColor(Common::SlotId color, const VideoCore::ImageViewInfo& view_info, Target& target) {
    if (ui_phase && color == ui_color) {
        target = {Mirror(ui_image.image, ui_views, view_info.format, {}), vk::ImageLayout::eGeneral, ui_width,
                  ui_height, true};
        return true;
    }
    if (!color) {
        return false;
    }
    const VideoCore::Image& image = texture_cache.GetImage(color);
    if (!FrameCapture::IsDisplayBuffer(image.info.guest_address)) {
        display_redirect = false;
        return false;
    }
    const std::scoped_lock lock{display_mutex};
    DisplayImage& record = displays[image.info.guest_address];
    if (!display_redirect) {
        record.valid = false;
        return false;
    }
    const vk::Format format = image.info.pixel_format;
    if (!record.image || record.format != format || record.width != ui_width || record.height != ui_height) {
        scheduler.Finish();
        record.views.clear();
        std::printf("Display: host buffer %ux%u (live)\n", ui_width, ui_height);
        std::fflush(stdout);
        record.format = format;
        record.width = ui_width;
        record.height = ui_height;
        record.image = VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()};
        record.image.Create({
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {ui_width, ui_height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = kTransferSrc | kSampled | vk::ImageUsageFlagBits::eColorAttachment,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        SetObjectName(instance.GetDevice(), record.image.image, "Display host buffer");
        ++display_builds;
    }
    scheduler.EndRendering();
    const vk::Image host = record.image.image;
    scheduler.Record([host](vk::CommandBuffer cmdbuf) {
        const std::array<vk::ImageMemoryBarrier2, 1> fresh{
            ImageBarrier(host, vk::PipelineStageFlagBits2::eAllCommands, {},
                         vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                         vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eGeneral)};
        Barriers(cmdbuf, fresh);
    });
    record.valid = true;
    target = {Mirror(host, record.views, view_info.format, {}), vk::ImageLayout::eGeneral, ui_width, ui_height, false};
    return true;
}

bool TemporalUpscaler::RedirectDepth(Common::SlotId depth, Target& target) {
    if (!ui_phase || !depth || depth != ui_depth || !ui_depth_view) {
        return false;
    }
    target = {*ui_depth_view, vk::ImageLayout::eGeneral, ui_width, ui_height, true};
    return true;
}

bool TemporalUpscaler::RedirectSampled(Common::SlotId image, const VideoCore::ImageViewInfo& info, vk::ImageView& view,
                                       vk::ImageLayout& layout) {
    if (tq_scan_left != 0 && tq_late.pending && image) {
        static std::mutex scan_mutex;
        const std::scoped_lock lock{scan_mutex};
        const VideoCore::Image& scanned = texture_cache.GetImage(image);
        std::printf("TQ scan:   reads %ux%u %s at %#llx\n", scanned.info.size.width, scanned.info.size.height,
                    vk::to_string(scanned.info.pixel_format).c_str(),
                    static_cast<unsigned long long>(scanned.info.guest_address));
        std::fflush(stdout);
    }
    if (TqComposites(image)) {
        if (!tq_late.done) {
            tq_late.done = true;
            tq_late.ok = RunTqComposite(image);
        }
        if (!tq_late.ok) {
            return false;
        }
        view = TqOutputView(LiverpoolToVK::ComponentMapping(info.mapping));
        layout = vk::ImageLayout::eGeneral;
        return true;
    }
    if (!display_redirect || image != ui_color || !ui_image) {
        return false;
    }
    if (!std::exchange(ui_read_barrier, true)) {
        scheduler.EndRendering();
        const vk::Image ui = ui_image.image;
        scheduler.Record([ui](vk::CommandBuffer cmdbuf) {
            const std::array<vk::ImageMemoryBarrier2, 1> written{
                ImageBarrier(ui, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                             vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eShaderRead, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral)};
            Barriers(cmdbuf, written);
        });
    }
    view = Mirror(ui_image.image, ui_views, info.format, LiverpoolToVK::ComponentMapping(info.mapping));
    layout = vk::ImageLayout::eGeneral;
    return true;
}

vk::ImageView TemporalUpscaler::Mirror(vk::Image image, std::vector<MirrorView>& views, vk::Format format,
                                       vk::ComponentMapping mapping) {
    for (const MirrorView& entry : views) {
        if (entry.format == format && entry.mapping == mapping) {
            return *entry.view;
        }
    }
    const vk::ImageViewUsageCreateInfo usage{.usage = kSampled | vk::ImageUsageFlagBits::eColorAttachment};
    MirrorView& entry = views.emplace_back();
    entry.format = format;
    entry.mapping = mapping;
    entry.view = Check<"mirror view">(instance.GetDevice().createImageViewUnique({
        .pNext = &usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = mapping,
        .subresourceRange = kColorRange,
    }));
    return *entry.view;
}

void TemporalUpscaler::OnHvDisplayDraw() {
    if (!hv_mode || done_this_frame || failed) {
        return;
    }
    if (hv_output_width != 0 && !scene_color) {
        return;
    }
    done_this_frame = true;
    if (frame_generator != nullptr && frame_generator->Wanted() && !frame_gen_captured) {
        frame_gen_captured = true;
        CaptureFrameGen();
    }
    if (hv_output_width != 0) {
        const VideoCore::Image& color = texture_cache.GetImage(scene_color);
        if (color.info.size.width < hv_output_width || color.info.size.height < hv_output_height) {
            // Reconstructed at present time, from the finished display picture.
            hv_display_pending = camera_motion.Ready();
            hv_display_depth = camera_motion.Depth();
            hv_display_velocity = hv_velocity;
            hv_display_jitter[0] = jitter[0];
            hv_display_jitter[1] = jitter[1];
            hv_display_width = color.info.size.width;
            return;
        }
    }
    if (scene_color && camera_motion.Ready() && Active()) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): upscaling the scene before the tonemap\n");
            std::fflush(stdout);
        }
        Run();
        return;
    }
    if (Active()) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Halvaris): frame without %s\n", scene_color ? "camera or scene depth" : "scene color");
            std::fflush(stdout);
        }
    }
    reset = true;
}

bool TemporalUpscaler::UpscaleHvDisplay(Common::SlotId image_id, Display& display, vk::Format view_format) {
    if (!hv_mode || hv_output_width == 0 || !image_id || !Active() || !hv_display_pending) {
        return false;
    }
    // The shared per-frame state is swapped and the draw scheduler recorded into: no draw may be
    // recorded meanwhile.
    ASSERT_MSG(!may_record || may_record(), "Halvaris display reconstruction while draws are being recorded");
    hv_display_pending = false;
    const VideoCore::Image& image = texture_cache.GetImage(image_id);
    if ((image.info.size.width >= hv_output_width && image.info.size.height >= hv_output_height) ||
        KqSettings::Get().upscaler.load(std::memory_order_relaxed) == KqSettings::UpscalerTaa) {
        return false;
    }
    const Common::SlotId saved_depth = camera_motion.ExchangeDisplayDepth(hv_display_depth);
    if (!camera_motion.Ready()) {
        camera_motion.ExchangeDisplayDepth(saved_depth);
        return false;
    }
    const Common::SlotId saved_color = scene_color;
    const Common::SlotId saved_velocity = hv_velocity;
    const std::array<float, 2> saved_jitter{jitter[0], jitter[1]};
    scene_color = image_id;
    hv_velocity = hv_display_velocity;
    jitter[0] = hv_display_jitter[0];
    jitter[1] = hv_display_jitter[1];
    hv_final_upsample = true;
    hv_final_ready = false;
    hv_display_view_format = view_format;
    Run();
    hv_final_upsample = false;
    scene_color = saved_color;
    hv_velocity = saved_velocity;
    jitter[0] = saved_jitter[0];
    jitter[1] = saved_jitter[1];
    camera_motion.ExchangeDisplayDepth(saved_depth);
    if (!hv_final_ready) {
        return false;
    }
    display = {output_image.image, vk::Format::eR16G16B16A16Sfloat, hv_output_width, hv_output_height};
    static bool printed = false;
    if (!std::exchange(printed, true)) {
        std::printf("Upscaler (Halvaris): temporal display reconstruction %ux%u -> %ux%u\n", image.info.size.width,
                    image.info.size.height, hv_output_width, hv_output_height);
        std::fflush(stdout);
    }
    return true;
}

void TemporalUpscaler::OnTqGBuffer(Common::SlotId depth, Common::SlotId object_ids) {
    if (tq_depth && tq_depth != depth) {
        const VideoCore::Image& known = texture_cache.GetImage(tq_depth);
        const VideoCore::Image& next = texture_cache.GetImage(depth);
        if (u64{next.info.size.width} * next.info.size.height < u64{known.info.size.width} * known.info.size.height) {
            return;
        }
    }
    tq_depth = depth;
    tq_object_ids = object_ids;
}

void TemporalUpscaler::OnTqSceneColor(Common::SlotId color) {
    tq_color = color;
}

void TemporalUpscaler::OnTqDraw(VAddr color_address) {
    tq_late.composite = tq_late.pending && color_address != 0 && FrameCapture::IsDisplayBuffer(color_address);
    if (tq_scan_left != 0) {
        --tq_scan_left;
        std::printf("TQ scan: draw into MRT0 at %#llx\n", static_cast<unsigned long long>(color_address));
        std::fflush(stdout);
    }
}

void TemporalUpscaler::OnTqDisplayDraw(Common::SlotId display) {
    if (!tq_mode || !display || !fg_ready || frame_generator == nullptr || !frame_generator->Wanted()) {
        return;
    }
    if (++fg_display_draws == 2) {
        CaptureHudless(display);
    }
}

bool TemporalUpscaler::TqComposites(Common::SlotId image) const {
    if (!image || !tq_late.composite) {
        return false;
    }
    const VideoCore::Image& sampled = texture_cache.GetImage(image);
    return sampled.info.size.width == tq_scene_width && sampled.info.size.height == tq_scene_height &&
           sampled.info.pixel_format == vk::Format::eB10G11R11UfloatPack32;
}

void TemporalUpscaler::RecordTqMotion(vk::CommandBuffer cmdbuf, vk::ImageView motion, u32 w, u32 h) {
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    std::array<vk::DescriptorBufferInfo, 3> buffers;
    for (u32 i = 0; i < buffers.size(); ++i) {
        buffers[i] = vk::DescriptorBufferInfo{tq_inputs.buffers[i].buffer, tq_inputs.buffers[i].offset,
                                              tq_inputs.buffers[i].size};
    }
    const std::array<vk::DescriptorImageInfo, 4> images{{
        {{}, tq_ids_view, general},
        {{}, tq_depth_view, general},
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
    for (u32 i = 0; i < 4; ++i) {
        writes[3 + i] = {.dstBinding = 3 + i,
                         .descriptorCount = 1,
                         .descriptorType = i < 2 ? vk::DescriptorType::eSampledImage : vk::DescriptorType::eStorageImage,
                         .pImageInfo = &images[i]};
    }
    struct {
        float size[2];
        float jitter[2];
        u32 offsets[4];
    } params{{static_cast<float>(w), static_cast<float>(h)},
             {jitter[0], jitter[1]},
             {tq_inputs.dword_offsets[0], tq_inputs.dword_offsets[1], tq_inputs.dword_offsets[2], 0}};
    static_assert(sizeof(params) == 32);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *tq_motion_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *tq_motion_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*tq_motion_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

void TemporalUpscaler::RecordTqMerge(vk::CommandBuffer cmdbuf, vk::ImageView upscaled, vk::ImageView scene,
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
    const std::array<u32, 4> params{w, h, mode, 0};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *tq_merge_pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *tq_merge_pipeline_layout, 0, writes);
    cmdbuf.pushConstants(*tq_merge_pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                         params.data());
    cmdbuf.dispatch((w + 7) / 8, (h + 7) / 8, 1);
}

bool TemporalUpscaler::RunTorquen(const TqInputs& inputs) {
    if (run_torquen) {
        return run_torquen(inputs);
    }
    // 1. Why resolves were not taken over, every 300 of them.
    static const bool stats = std::getenv("KQ_FG_STATS") != nullptr;
    static u32 calls = 0, after_another = 0, inactive = 0, missing_depth = 0, missing_ids = 0, missing_color = 0;
    if (stats && ++calls == 300) {
        std::printf("Upscaler (Torquen): of 300 resolves: %u after another this frame, %u inactive, missing depth %u, "
                    "object ids %u, scene color %u\n",
                    after_another, inactive, missing_depth, missing_ids, missing_color);
        std::fflush(stdout);
        calls = after_another = inactive = missing_depth = missing_ids = missing_color = 0;
    }
    // 2-3. The first resolve of a frame.
    if (!tq_mode || done_this_frame) {
        after_another += tq_mode ? 1 : 0;
        return false;
    }
    done_this_frame = true;
    tq_jitter_due = true;
    if (tq_late.pending && !tq_late.done) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Torquen): no draw scaled the %ux%u scene to %ux%u; the game's own scaling showed it\n",
                        tq_scene_width, tq_scene_height, tq_out_width, tq_out_height);
            std::fflush(stdout);
        }
    }
    tq_late = TqLate{};
    tq_out_width = FrameCapture::display_width.load(std::memory_order_relaxed);
    tq_out_height = FrameCapture::display_height.load(std::memory_order_relaxed);

    // 4, 13. The path runs with an active upscaler other than TAA and the three targets known.
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    const bool active = Active();
    if (!active || upscaler == KqSettings::UpscalerTaa || !tq_depth || !tq_object_ids || !tq_color) {
        inactive += active ? 0 : 1;
        missing_depth += tq_depth ? 0 : 1;
        missing_ids += tq_object_ids ? 0 : 1;
        missing_color += tq_color ? 0 : 1;
        if (UpscalerOn(upscaler)) {
            static bool not_running = false;
            static bool skipped = false;
            if (failed || !active) {
                if (!std::exchange(not_running, true)) {
                    std::printf("Upscaler (Torquen): not running (%s)\n",
                                failed ? "it failed earlier" : "upscaler not active");
                    std::fflush(stdout);
                }
            } else if ((!tq_depth || !tq_object_ids || !tq_color) && !std::exchange(skipped, true)) {
                std::printf("Upscaler (Torquen): skipped a resolve: scene targets not found (depth %d, object ids %d, "
                            "scene color %d)\n",
                            tq_depth ? 1 : 0, tq_object_ids ? 1 : 0, tq_color ? 1 : 0);
                std::fflush(stdout);
            }
        }
        reset = true;
        return false;
    }
    // The game sizes its buffers; the motion pass reads the first two at fixed words.
    if (inputs.buffers[0].size / 4 < u64{inputs.dword_offsets[0]} + TqFrameWords ||
        inputs.buffers[1].size / 4 < u64{inputs.dword_offsets[1]} + TqCameraWords || !inputs.buffers[2].buffer) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Torquen): the resolve's buffers are too small (frame %llu words, camera %llu "
                        "words)\n",
                        static_cast<unsigned long long>(inputs.buffers[0].size / 4 - inputs.dword_offsets[0]),
                        static_cast<unsigned long long>(inputs.buffers[1].size / 4 - inputs.dword_offsets[1]));
            std::fflush(stdout);
        }
        reset = true;
        return false;
    }

    // 5. One size for the three targets, and a colour target the merge can write.
    VideoCore::Image& depth = texture_cache.GetImage(tq_depth);
    VideoCore::Image& ids = texture_cache.GetImage(tq_object_ids);
    VideoCore::Image& color = texture_cache.GetImage(tq_color);
    const u32 w = color.info.size.width;
    const u32 h = color.info.size.height;
    if (depth.info.size.width != w || depth.info.size.height != h || ids.info.size.width != w ||
        ids.info.size.height != h || !(color.usage_flags & vk::ImageUsageFlagBits::eStorage)) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            std::printf("Upscaler (Torquen): scene targets do not match (%ux%u)\n", w, h);
            std::fflush(stdout);
        }
        return false;
    }

    // 6-7. Sizes, resources, pipelines and the field of view.
    tq_scene_width = w;
    tq_scene_height = h;
    const bool late = TqUpscaling(w, h);
    const u32 ow = late ? tq_out_width : w;
    const u32 oh = late ? tq_out_height : h;
    if (!EnsureResources(w, h, ow, oh, true)) {
        failed = true;
        return false;
    }
    CreateTqPipelines();
    const float fov = 2.0f * std::atan(std::fabs(inputs.tan_half_fov_y));
    tq_vertical_fov = fov > 0.1f && fov < 3.0f ? fov : 1.0472f;
    if (GpuProfiler* profiler = GpuProfiler::Get()) {
        profiler->Mark(0x5550'5451'0000'0001ull, [] { return "upscaler Run (Torquen)"; });
    }

    // 8. Views and layouts.
    tq_inputs = inputs;
    tq_depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    const vk::ImageView color_view = CachedView(color, color.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    tq_ids_view = CachedView(ids, ids.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    scheduler.EndRendering();
    for (VideoCore::Image* image : {&depth, &ids, &color}) {
        runtime.Transit(*image, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
    }
    runtime.FlushBarriers();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::ImageMemoryBarrier2, 3> fresh{
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eUndefined, general),
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     general),
        ImageBarrier(depth_copy_image.image, vk::PipelineStageFlagBits2::eNone, {},
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                     vk::ImageLayout::eUndefined, general),
    };
    Barriers(cmdbuf, fresh);

    // 9. The motion pass.
    RecordTqMotion(cmdbuf, *motion_view, w, h);
    const std::array<vk::ImageMemoryBarrier2, 2> motion_done{
        ImageBarrier(motion_image.image, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
                     vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, general, general),
        ImageBarrier(depth_copy_image.image, vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderWrite, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead, general, general),
    };
    Barriers(cmdbuf, motion_done);

    // 10. Frame time and frame generation.
    bool paused = false;
    const float frame_ms = NextFrameMs(&paused);
    reset = reset || paused;
    fg_ready = true;
    fg_display_draws = 0;
    if (frame_generator != nullptr && frame_generator->Wanted()) {
        CaptureTqFrameGen(cmdbuf, w, h, reset);
    }

    // 11. The scan trigger.
    static const std::string scan_trigger = [] {
        const char* value = std::getenv("KQ_TQ_UPSCALE_SCAN");
        return std::string{value != nullptr ? value : ""};
    }();
    if (late && tq_scan_left == 0 && TakeTrigger(scan_trigger, "scan")) {
        tq_scan_left = 5000;
        std::printf("TQ scan: resolve of a %ux%u scene\n", w, h);
        std::fflush(stdout);
    }

    // 12. Kept for the composite, or reconstructed in place.
    if (late) {
        tq_late.pending = true;
        tq_late.depth = tq_depth;
        tq_late.jitter = {jitter[0], jitter[1]};
        tq_late.frame_ms = frame_ms;
        return true;
    }
    tq_color_format = color.info.pixel_format;
    tq_color_usage = color.usage_flags;
    tq_depth_format = depth.info.pixel_format;
    tq_depth_usage = depth.usage_flags;
    if (!DispatchTq(cmdbuf, color.GetImage(), color_view, depth.GetImage(), tq_depth_view, w, h, w, h, frame_ms,
                    {jitter[0], jitter[1]})) {
        return false;
    }
    reset = false;
    dispatched_last_frame = true;
    ExtraSharpen(cmdbuf, output_image.image, false, w, h);
    const std::array<vk::ImageMemoryBarrier2, 1> output_done{
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                     vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, output_done);
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader,
                    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    runtime.FlushBarriers();
    static const bool debug_motion = std::getenv("KQ_TQ_DEBUG_MOTION") != nullptr;
    RecordTqMerge(scheduler.CommandBuffer(), *output_view, color_view, *motion_view, w, h, debug_motion ? 1 : 0);
    runtime.Transit(color, general, vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead);
    runtime.FlushBarriers();
    color.flags |= VideoCore::ImageFlagBits::GpuModified;
    return true;
}

bool TemporalUpscaler::DispatchTq(vk::CommandBuffer cmdbuf, vk::Image color, vk::ImageView color_view, vk::Image depth,
                                  vk::ImageView depth_view, u32 w, u32 h, u32 ow, u32 oh, float frame_ms,
                                  std::array<float, 2> frame_jitter) {
    ++tq_dispatches;
    tq_resets += reset ? 1 : 0;
    if (tq_dispatches == 1200) {
        std::printf("Upscaler (Torquen): %u history restarts in the last 1200 scenes\n", tq_resets);
        std::fflush(stdout);
        tq_dispatches = tq_resets = 0;
    }
    const std::array<float, 2> kept{jitter[0], jitter[1]};
    jitter[0] = frame_jitter[0];
    jitter[1] = frame_jitter[1];
    const auto result = [&](bool ok) {
        jitter[0] = kept[0];
        jitter[1] = kept[1];
        return ok;
    };
    if (UseFsr4()) {
        return result(RecordFsr4(cmdbuf, {color, color_view, w, h},
                                 {depth, depth_view, w, h, vk::ImageAspectFlagBits::eDepth}, w, h, ow, oh, frame_ms));
    }
    if (UseDlss()) {
        return result(RecordDlss(
            cmdbuf, {color, color_view, tq_color_format, vk::ImageAspectFlagBits::eColor, w, h},
            {depth, depth_view, tq_depth_format, vk::ImageAspectFlagBits::eDepth, w, h}, w, h, ow, oh, frame_ms, true));
    }
    const Input color_in{color, tq_color_format, tq_color_usage};
    const Input depth_in{depth, tq_depth_format, tq_depth_usage};
    FfxVkPortableUpscaleDispatchInfo info = Fsr3Dispatch(cmdbuf, color_in, depth_in, w, h, ow, oh, frame_ms, false);
    const KqSettings::Values& settings = KqSettings::Get();
    const bool negated = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter);
    const float sign = settings.fsr4_invert_jitter.load(std::memory_order_relaxed) != negated ? -1.0f : 1.0f;
    info.jitterOffset = {jitter[0] * sign, jitter[1] * sign};
    info.cameraNear = tq_near;
    info.cameraFar = 1000000.0f;
    info.cameraVerticalFovRadians = tq_vertical_fov;
    const FfxVkPortableUpscaleCreateInfo create{
        .structSize = sizeof(FfxVkPortableUpscaleCreateInfo),
        .flags = FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED |
                 FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE | FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE,
        .maxRenderSize = {w, h},
        .maxOutputSize = {ow, oh},
    };
    if (const FfxVkPortableValidationIssues issues = ffxVkPortableValidateUpscaleDispatchInfo(&create, &info)) {
        static bool printed = false;
        if (!std::exchange(printed, true)) {
            PrintIssues("dispatch (Torquen)", issues);
        }
        failed = true;
        return result(false);
    }
    if (context == nullptr || ffxVkPortableUpscaleContextRecordDispatch(context, &info) != FFX_VK_PORTABLE_OK) {
        std::printf("Upscaler (Torquen): FSR 3 dispatch failed\n");
        std::fflush(stdout);
        failed = true;
        return result(false);
    }
    return result(true);
}

bool TemporalUpscaler::RunTqComposite(Common::SlotId color_id) {
    VideoCore::Image& image = texture_cache.GetImage(color_id);
    const bool depth_known = static_cast<bool>(tq_late.depth);
    if (!resources_ready || image.info.size.width != width || image.info.size.height != height ||
        out_width != tq_out_width || out_height != tq_out_height || !depth_known || failed) {
        reset = true;
        return false;
    }
    VideoCore::Image& depth = texture_cache.GetImage(tq_late.depth);
    if (depth.info.size.width != width || depth.info.size.height != height) {
        reset = true;
        return false;
    }
    const vk::ImageView color_view = CachedView(image, image.info.pixel_format, vk::ImageAspectFlagBits::eColor);
    const vk::ImageView depth_view = CachedView(depth, depth.info.pixel_format, vk::ImageAspectFlagBits::eDepth);
    scheduler.EndRendering();
    for (VideoCore::Image* target : {&depth, &image}) {
        runtime.Transit(*target, vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
    }
    runtime.FlushBarriers();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageLayout general = vk::ImageLayout::eGeneral;
    const std::array<vk::ImageMemoryBarrier2, 1> fresh{
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands, {},
                     vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite, vk::ImageLayout::eUndefined,
                     general)};
    Barriers(cmdbuf, fresh);
    tq_color_format = image.info.pixel_format;
    tq_color_usage = image.usage_flags;
    tq_depth_format = depth.info.pixel_format;
    tq_depth_usage = depth.usage_flags;
    if (!DispatchTq(cmdbuf, image.GetImage(), color_view, depth.GetImage(), depth_view, width, height, out_width,
                    out_height, tq_late.frame_ms, tq_late.jitter)) {
        reset = true;
        return false;
    }
    reset = false;
    dispatched_last_frame = true;
    ExtraSharpen(cmdbuf, output_image.image, false, out_width, out_height);
    const std::array<vk::ImageMemoryBarrier2, 1> done{
        ImageBarrier(output_image.image, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                     vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead, general, general)};
    Barriers(cmdbuf, done);
    static bool printed = false;
    if (!std::exchange(printed, true)) {
        std::printf("Upscaler (Torquen): scene %ux%u upscaled to %ux%u where the game scales it into the display "
                    "buffer\n",
                    width, height, out_width, out_height);
        std::fflush(stdout);
    }
    return true;
}

vk::ImageView TemporalUpscaler::TqOutputView(vk::ComponentMapping mapping) {
    for (const MirrorView& entry : tq_output_views) {
        if (entry.mapping == mapping) {
            return *entry.view;
        }
    }
    MirrorView& entry = tq_output_views.emplace_back();
    entry.format = vk::Format::eR16G16B16A16Sfloat;
    entry.mapping = mapping;
    entry.view = Check<"Torquen output view">(instance.GetDevice().createImageViewUnique({
        .image = output_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format::eR16G16B16A16Sfloat,
        .components = mapping,
        .subresourceRange = kColorRange,
    }));
    return *entry.view;
}

float TemporalUpscaler::NextFrameMs(bool* paused) {
    const auto now = clock_for_tests != nullptr ? clock_for_tests() : std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double, std::milli>(now - last_frame).count();
    last_frame = now;
    // The first frame, and one after a pause of more than 200 ms, count as 16.6 ms.
    const bool pause = !(elapsed > 0.0) || elapsed > 200.0;
    if (paused != nullptr) {
        *paused = pause;
    }
    return pause ? 16.6f : static_cast<float>(elapsed);
}

void TemporalUpscaler::CaptureTqFrameGen(vk::CommandBuffer cmdbuf, u32 w, u32 h, bool history_reset) {
    const vk::ImageView motion = frame_generator->BeginCapture(cmdbuf, *depth_copy_view, w, h);
    if (!motion) {
        return;
    }
    // The generator hands out a view of its motion image: the motion pass writes it a second time
    // (and the depth copy the same values again).
    RecordTqMotion(cmdbuf, motion, w, h);
    const vk::MemoryBarrier2 written{
        .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
        .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
    };
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &written});
    const FrameGenCamera camera{.near_plane = tq_near, .far_plane = 3000.0f, .vertical_fov = tq_vertical_fov};
    frame_generator->EndCapture(cmdbuf, {0.0f, 0.0f}, !history_reset, camera);
}

} // namespace Vulkan
