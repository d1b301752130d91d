/*
 * Records one temporal reconstruction per call through FSR 3.1, FSR 4 or DLSS; TAA is named by
 * Backend() but has no recorder in this class. The recorders share their surroundings: motion and
 * output images come from `passes`, jitter from `config` and the reset flag from `detection`, so
 * all three must be up to date for the frame before a recording starts. Failures travel back the
 * same way, through the `upscaler` setting, the failure flags of `config` and a history restart,
 * and the next Backend() or Apply() call picks them up.
 */
#include "video_core/renderer_vulkan/vk_upscaler_backends.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/upscaler_frame_detection.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_upscaler_barriers.h"
#include "video_core/renderer_vulkan/vk_upscaler_config.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"

namespace Vulkan {

using namespace UpscalerBarriers;

UpscalerBackends::UpscalerBackends(const Instance& instance_, Scheduler& scheduler_, UpscalerConfig& config_,
                                   UpscalerPasses& passes_, CameraMotion& camera_motion_, FrameDetection& detection_)
    : instance{instance_}, scheduler{scheduler_}, config{config_}, passes{passes_}, camera_motion{camera_motion_},
      detection{detection_} {
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
    // The flag is a static of the class, so it also holds for the objects OnUpscalerChanged makes
    // later.
    if (config.TqMode()) {
        Fsr4Upscaler::reversed_infinite_depth = true;
    }
}

UpscalerBackends::~UpscalerBackends() = default;

// TAA is answered first because it needs no support check. UseFsr4() covers two settings, so the
// setting itself is returned to keep FSR 4 and FSR 4.1.1 apart. What cannot run ends in FSR 3.1:
// with FSR 4 chosen but marked failed, both UseFsr4() and UseDlss() are false. The off setting
// ends there too, so ask UpscalerConfig::Active() whether to reconstruct at all.
int UpscalerBackends::Backend() const {
    const int upscaler = KqSettings::Get().upscaler.load(std::memory_order_relaxed);
    if (upscaler == KqSettings::UpscalerTaa) {
        return KqSettings::UpscalerTaa;
    }
    if (config.UseFsr4()) {
        return upscaler;
    }
    return config.UseDlss() ? KqSettings::UpscalerDlss : KqSettings::UpscalerFsr3;
}

void UpscalerBackends::OnUpscalerChanged() {
    // Commands already recorded may still refer to the old object, so its release is deferred
    // instead of done here. The shared_ptr keeps the closure copyable, which a captured unique_ptr
    // would not. The move leaves `fsr4` null until the next line fills it.
    scheduler.DeferOperation([old = std::shared_ptr<Fsr4Upscaler>(std::move(fsr4))] { old->ReleaseWhileRecording(); });
    fsr4 = std::make_unique<Fsr4Upscaler>(instance, scheduler);
}

FfxVkPortableUpscaleDispatchInfo UpscalerBackends::Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color,
                                                                const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                                                                float frame_ms, bool mask, const Input* output) {
    // Describes an image with one level and one layer. The size comes from the caller, so it must
    // be the size in use for this reconstruction: w x h for the inputs, ow x oh for the output.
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
    // The toggle bit flips both jitter components: (0.25, -0.1) is handed over as (-0.25, 0.1).
    // RecordDlss uses the same rule, while RecordFsr4 combines the bit with a setting of its own.
    const float sign = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter) ? -1.0f : 1.0f;
    const std::array<float, 2> jitter = config.Jitter();
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
    // Records without an image still carry their size.
    for (FfxVkPortableImage* none : {&info.exposure, &info.reactiveMask, &info.transparencyAndCompositionMask}) {
        none->structSize = sizeof(FfxVkPortableImage);
    }
    info.commandBuffer = cmdbuf;
    info.color = image(color.image, color.format, w, h, color.usage, vk::ImageAspectFlagBits::eColor, read);
    info.depth = image(depth.image, depth.format, w, h, depth.usage, vk::ImageAspectFlagBits::eDepth, read);
    info.motionVectors = image(passes.MotionImage(), vk::Format::eR16G16Sfloat, w, h, kSampled | kStorage,
                               vk::ImageAspectFlagBits::eColor, read);
    // Without the mask the record keeps a null image and just its structSize from the loop above.
    if (mask) {
        info.reactiveMask = image(passes.ReactiveImage(), vk::Format::eR8Unorm, w, h, kSampled | kStorage,
                                  vk::ImageAspectFlagBits::eColor, read);
    }
    // The fallback's format and usage must match how `passes` creates its output image, since the
    // handle alone does not carry them.
    const Input out = output != nullptr ? *output
                                        : Input{passes.OutputImage(), vk::Format::eR16G16B16A16Sfloat,
                                                kTransferSrc | kSampled | kStorage};
    info.output = image(out.image, out.format, ow, oh, out.usage, vk::ImageAspectFlagBits::eColor,
                        FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.jitterOffset = {jitter[0] * sign, jitter[1] * sign};
    info.motionVectorScale = {1.0f, 1.0f};
    info.renderSize = {w, h};
    info.outputSize = {ow, oh};
    info.frameTimeMilliseconds = frame_ms;
    info.preExposure = 1.0f;
    // The near plane and field of view follow the game's camera as tracked by `camera_motion`; the
    // far plane is a fixed value.
    info.cameraNear = camera_motion.Near();
    info.cameraFar = 3000.0f;
    info.cameraVerticalFovRadians = camera_motion.VerticalFov();
    info.viewSpaceToMeters = 1.0f;
    // FSR 3.1 sharpens by at most 1; ExtraSharpen adds the rest. A negative setting sharpens nothing.
    info.sharpness = std::clamp(settings.sharpness.load(std::memory_order_relaxed), 0.0f, 1.0f);
    info.enableSharpening = settings.sharpen.load(std::memory_order_relaxed) ? VK_TRUE : VK_FALSE;
    // The flag is read while the description is built, so a history restart requested after this
    // point is not part of it.
    info.reset = detection.HistoryReset() ? VK_TRUE : VK_FALSE;
    // Numbers start at 0 and go up by one for each description built, whether or not it is then
    // recorded. Build one description per dispatch to keep the ids consecutive.
    info.frameId = frame_id++;
    return info;
}

// Builds the description, then hands it to the overload below with the texts and the printed flag
// of its path. Each path has its own flag, so a refusal of the plain dispatch does not silence a
// later one of the scaled dispatch.
bool UpscalerBackends::RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h,
                                  u32 ow, u32 oh, float frame_ms, bool mask, const Input* output) {
    const FfxVkPortableUpscaleDispatchInfo info =
        Fsr3Dispatch(cmdbuf, color, depth, w, h, ow, oh, frame_ms, mask, output);
    if (output != nullptr) {
        return RecordFsr3(info, "scaled dispatch", "Upscaler: FSR 3 scaled dispatch failed\n", scaled_issues_printed);
    }
    return RecordFsr3(info, "dispatch", "Upscaler: FSR 3 dispatch failed\n", issues_printed);
}

// The parameter `issues_printed` hides the member of the same name. For a scaled dispatch it
// refers to `scaled_issues_printed`, so code added here must not expect the member.
bool UpscalerBackends::RecordFsr3(const FfxVkPortableUpscaleDispatchInfo& info, const char* what, const char* failed,
                                  bool& issues_printed) {
    const FfxVkPortableResult result = passes.RecordFsr3(info, what, issues_printed);
    if (result == FFX_VK_PORTABLE_OK) {
        return true;
    }
    // An invalid argument is reported through `what` and `issues_printed` in the call above; the
    // other errors get their line here.
    if (result != FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) {
        std::fputs(failed, stdout);
        std::fflush(stdout);
    }
    // Active() is false from here on, until Apply sees another preset, applies another output size
    // or finds the upscaler switched off.
    config.Fail();
    return false;
}

// The reactive view needs a mask: with `mask` false, DebugReactive gives 0, the normal picture.
// When the toggle bit asks for the mask and the setting asks for motion, the mask wins if there is
// one.
u32 UpscalerBackends::MergeMode(bool mask) {
    const int view = KqSettings::Get().debug_view.load(std::memory_order_relaxed);
    if (mask && (view == KqSettings::DebugReactive || AmdGpu::OptimizationDisabled(AmdGpu::OptShowReactiveMask))) {
        return 1;
    }
    return view == KqSettings::DebugMotion ? 2 : 0;
}

// `text` must not be null, as a std::string is built from it. Equal texts share one entry and so
// one pointer, which keeps the set as small as the number of distinct reasons. The lock guards the
// set; readers of a returned text need none.
const char* UpscalerBackends::PublishedProblem(const char* text) {
    static std::mutex mutex;
    // Nodes of a set never move: a text handed out stays as it is for the run.
    static std::set<std::string, std::less<>> texts;
    const std::scoped_lock lock{mutex};
    return texts.emplace(text).first->c_str();
}

bool UpscalerBackends::RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color,
                                  const Fsr4Upscaler::Image& depth, u32 w, u32 h, u32 ow, u32 oh, float frame_ms,
                                  const Fsr4Scene& scene) {
    KqSettings::Values& settings = KqSettings::Get();
    const bool negated = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter);
    // Two inversions cancel out: the sign is 1 when the setting and the toggle bit agree and -1
    // when just one of them is on.
    const float sign = settings.fsr4_invert_jitter.load(std::memory_order_relaxed) == negated ? 1.0f : -1.0f;
    int preset = config.AppliedPreset();
    if (scene.preset_from_scale) {
        const float ratio = static_cast<float>(ow) / static_cast<float>(std::max(w, 1u));
        // The limits lie between the scales of the presets (1.0, 1.5, 1.7, 2.0, 3.0), so rounded
        // sizes still find their preset. From 1280 to 1920 the ratio is 1.5, which is below 1.6
        // and gives preset 1; from 960 it is 2.0 and gives preset 3.
        preset = ratio < 1.25f ? 0 : ratio < 1.6f ? 1 : ratio < 1.8f ? 2 : ratio < 2.5f ? 3 : 4;
    }
    const std::array<float, 2> jitter = config.Jitter();
    Fsr4Upscaler::Frame frame{
        .cmdbuf = cmdbuf,
        .color = color,
        .depth = depth,
        .motion = {passes.MotionImage(), passes.MotionView(), w, h},
        .output = {passes.OutputImage(), passes.OutputView(), ow, oh},
        .render_width = w,
        .render_height = h,
        .preset = preset,
        .jitter = {jitter[0] * sign, jitter[1] * sign},
        .frame_ms = frame_ms,
        .near_plane = scene.near_plane,
        .far_plane = scene.far_plane,
        .vertical_fov = scene.vertical_fov,
        .sharpness = std::min(settings.sharpness.load(std::memory_order_relaxed), 1.0f),
        .sharpen = settings.sharpen.load(std::memory_order_relaxed),
        .reset = detection.HistoryReset(),
        .auto_exposure = settings.fsr4_auto_exposure.load(std::memory_order_relaxed),
    };
    const bool result = fsr4->Record(frame);
    // The problem is asked for after each recording, successful or not, so the published text
    // follows the object's present state. No problem clears both the setting and the remembered
    // pointer.
    if (const char* problem = fsr4->Problem()) {
        if (fsr4_problem_shown == nullptr || std::strcmp(fsr4_problem_shown, problem) != 0) {
            fsr4_problem_shown = PublishedProblem(problem);
            settings.fsr4_problem.store(fsr4_problem_shown);
        }
    } else {
        fsr4_problem_shown = nullptr;
        settings.fsr4_problem.store(nullptr);
    }
    // A failure that is not fatal just returns false and leaves the setting alone, so FSR 4 is
    // tried again. A fatal one sets the flag, which makes UseFsr4() false at once, and changes the
    // setting, which the next Apply reports as a changed upscaler.
    if (!result && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.store(KqSettings::UpscalerFsr3);
        config.FailFsr4();
        detection.RestartHistory();
    }
    return result;
}

bool UpscalerBackends::RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color, const Dlss::Resource& depth,
                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool hdr) {
    Dlss* const dlss = Dlss::Get();
    // This description is the key of the feature: HasFeature compares against it below. The
    // quality follows from the size ratio instead of the preset setting, and the width is held at
    // 1 or more to avoid a division by zero.
    const Dlss::FeatureDesc desc{
        .input_width = w,
        .input_height = h,
        .output_width = ow,
        .output_height = oh,
        .quality = Dlss::QualityForScale(static_cast<float>(ow) / static_cast<float>(std::max(w, 1u))),
        .hdr = hdr,
        .depth_inverted = config.TqMode(),
    };
    bool ok = dlss != nullptr;
    if (ok && !dlss->HasFeature(desc)) {
        // Submitted GPU work may still use the old feature, so the wait must come before the
        // release. Creation is recorded into `cmdbuf`, ahead of the evaluation that needs it.
        scheduler.WaitSubmitted();
        dlss->ReleaseFeature();
        ok = dlss->CreateFeature(cmdbuf, desc);
        // A new feature has no past frames to build on. The restart has to stay above the point
        // where the frame below reads HistoryReset().
        detection.RestartHistory();
    }
    if (ok) {
        const KqSettings::Values& settings = KqSettings::Get();
        const float sign = AmdGpu::OptimizationDisabled(AmdGpu::OptNegatedJitter) ? -1.0f : 1.0f;
        const std::array<float, 2> jitter = config.Jitter();
        const Dlss::Frame frame{
            .color = color,
            .depth = depth,
            .motion = {passes.MotionImage(), passes.MotionView(), vk::Format::eR16G16Sfloat,
                       vk::ImageAspectFlagBits::eColor, w, h},
            .output = {passes.OutputImage(), passes.OutputView(), vk::Format::eR16G16B16A16Sfloat,
                       vk::ImageAspectFlagBits::eColor, ow, oh},
            .jitter_x = jitter[0] * sign,
            .jitter_y = jitter[1] * sign,
            .reset = detection.HistoryReset(),
            .frame_ms = frame_ms,
            .sharpness = settings.sharpen.load(std::memory_order_relaxed)
                             ? std::min(settings.sharpness.load(std::memory_order_relaxed), 1.0f)
                             : 0.0f,
        };
        if (dlss->Evaluate(cmdbuf, frame)) {
            return true;
        }
    }
    // A missing bridge, a failed creation and a failed evaluation all arrive here, and none is
    // retried. UpscalerConfig has no path that clears the DLSS flag, so choosing DLSS again makes
    // Backend() answer FSR 3.1.
    std::printf("Upscaler: DLSS failed; falling back to FSR 3.1\n");
    std::fflush(stdout);
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr3);
    config.FailDlss();
    detection.RestartHistory();
    return false;
}

} // namespace Vulkan
