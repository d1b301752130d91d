// The upscaler's back ends: which one a reconstruction recorded now runs (TAA, FSR 3.1, FSR 4 or
// DLSS, with their fallbacks), and the recording of one reconstruction of a colour and depth pair
// into the working images through FSR 3.1's portable context, the FSR 4 facade or the DLSS bridge.
// A failure of FSR 4 for good, or of DLSS, switches the setting `upscaler` to FSR 3.1 for the rest
// of the run and restarts the history; a refused FSR 3.1 dispatch fails the configuration.
//
// Threads: the upscaler's recording thread; no lock. The FSR 4 problem text it publishes in the
// settings may be read on any thread (`PublishedProblem` keeps every text for the run). Nothing is
// called back.
#pragma once

#include <memory>

#include "common/types.h"
#include "ffx_vk_portable.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_fsr4_upscaler.h"

namespace Vulkan {

class CameraMotion;
class FrameDetection;
class Instance;
class Scheduler;
class UpscalerConfig;
class UpscalerPasses;

class UpscalerBackends {
public:
    /// An input image of a reconstruction, as FSR 3.1 is told of it.
    struct Input {
        vk::Image image{};
        vk::Format format{};
        vk::ImageUsageFlags usage{};
    };
    /// How FSR 4 is set up for a game path: the preset from the scale ow / w instead of the
    /// setting, and the camera.
    struct Fsr4Scene {
        bool preset_from_scale = false;
        float near_plane = 0.0f;
        float far_plane = 0.0f;
        float vertical_fov = 0.0f;
    };

    /// Makes the FSR 4 facade (for the Torquen mode with reversed, infinite depth).
    UpscalerBackends(const Instance& instance, Scheduler& scheduler, UpscalerConfig& config, UpscalerPasses& passes,
                     CameraMotion& camera_motion, FrameDetection& detection);
    ~UpscalerBackends();
    UpscalerBackends(const UpscalerBackends&) = delete;
    UpscalerBackends& operator=(const UpscalerBackends&) = delete;

    /// The back end a reconstruction recorded now runs (a `KqSettings::Upscaler`): TAA, FSR 4 or
    /// FSR 4.1.1 and DLSS when they can run, else FSR 3.1.
    int Backend() const;
    /// A new upscaler choice gets a fresh FSR 4 object; the old one goes after the GPU work that may
    /// still use it. Inside an open recording.
    void OnUpscalerChanged();

    /// The FSR 3.1 description of one reconstruction of `color` and `depth` (w x h) into the output
    /// image (ow x oh) or `output`; `mask`: the reactive mask is used. Counts the frame.
    FfxVkPortableUpscaleDispatchInfo Fsr3Dispatch(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth,
                                                  u32 w, u32 h, u32 ow, u32 oh, float frame_ms, bool mask,
                                                  const Input* output = nullptr);
    /// Records that description through the context, which checks it against its own create
    /// description; false (with the configuration failed and its line printed) when it is refused
    /// or cannot be recorded. `output` replaces the output image (the scaled path writes the UI image).
    bool RecordFsr3(vk::CommandBuffer cmdbuf, const Input& color, const Input& depth, u32 w, u32 h, u32 ow, u32 oh,
                    float frame_ms, bool mask, const Input* output = nullptr);
    /// Records `info`; when it is refused the issues are printed with `what`, once for the
    /// dispatches of one `issues_printed`, any other failure prints `failed`, and the configuration
    /// fails.
    bool RecordFsr3(const FfxVkPortableUpscaleDispatchInfo& info, const char* what, const char* failed,
                    bool& issues_printed);
    /// One FSR 4 reconstruction of `color` and `depth` (w x h) into the output image (ow x oh); on a
    /// failure for good the upscaler falls back to FSR 3.1 for the rest of the run.
    bool RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Upscaler::Image& color, const Fsr4Upscaler::Image& depth, u32 w,
                    u32 h, u32 ow, u32 oh, float frame_ms, const Fsr4Scene& scene);
    /// One DLSS reconstruction; (re)creates the feature for these sizes first. Any failure falls
    /// back to FSR 3.1 for the rest of the run.
    bool RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color, const Dlss::Resource& depth, u32 w, u32 h,
                    u32 ow, u32 oh, float frame_ms, bool hdr);
    /// The text published for an FSR 4 problem: one per distinct reason, kept for the run and never
    /// rewritten, so the menu may read it on any thread.
    static const char* PublishedProblem(const char* text);
    /// The merge pass's mode: 1 shows the reactive mask, 2 the motion, 0 the picture.
    static u32 MergeMode(bool mask);

private:
    const Instance& instance;
    Scheduler& scheduler;
    UpscalerConfig& config;
    UpscalerPasses& passes;
    CameraMotion& camera_motion;
    FrameDetection& detection;
    std::unique_ptr<Fsr4Upscaler> fsr4;
    /// The last FSR 4 problem text shown (its published copy), or null.
    const char* fsr4_problem_shown = nullptr;
    u64 frame_id = 0;
    /// The issues of a refused description were printed, for the reconstruction and the scaled one.
    bool issues_printed = false;
    bool scaled_issues_printed = false;
};

} // namespace Vulkan
