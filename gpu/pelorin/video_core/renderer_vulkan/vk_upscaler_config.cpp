/*
 * Holds the upscaler's choices and decides what may run. The constructor reads the environment
 * once; after that Apply, called at each frame start, compares the live settings with the values
 * it stored last time and reports the differences. The queries (Active, UseFsr4, UseDlss,
 * ReactiveOn) read the live setting at the moment of the call and combine it with the failure
 * flags, so a fallback made in the middle of a frame shows at once.
 */
#include "video_core/renderer_vulkan/vk_upscaler_config.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shim/dellmast_settings.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/renderer_vulkan/motion_history.h"
#include "video_core/renderer_vulkan/upscaler_sizes.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

// An index outside the table is clamped: preset 2 gives 1.7, and preset 7 gives 3.0 like preset 4.
double PresetScale(int preset) {
    static constexpr std::array<double, 5> scales{1.0, 1.5, 1.7, 2.0, 3.0};
    return scales[std::clamp(preset, 0, 4)];
}

/// The DLSS reason text, kept for the run: the settings keep a pointer to it.
std::string& DlssReason() {
    static std::string reason;
    return reason;
}

} // namespace

UpscalerConfig::UpscalerConfig(const Instance& instance_) : instance{instance_} {
    const bool int8 = instance.IsFsr4Int8Supported();
    KqSettings::ConfigureUpscalerSupport(int8, int8);
    Dlss* const dlss = Dlss::Get();
    // The text goes into the static string first, because the pointer passed on the next line must
    // outlive this constructor.
    DlssReason() = dlss != nullptr ? dlss->Problem() : "ostlen_dlss.so and nvngx_dlss.so are not installed";
    KqSettings::ConfigureDlssSupport(dlss != nullptr && dlss->Available(), DlssReason().c_str());

    if (const char* value = std::getenv("KQ_PRESET_FILE")) {
        preset_file = value;
    }
    if (const char* value = std::getenv("KQ_TQ_UPSCALE_JITTER")) {
        // Text that is not a number reads as 0, which turns this jitter off; "1.5" is cut to 1.
        tq_jitter_scale = std::clamp(static_cast<float>(std::atof(value)), 0.0f, 1.0f);
    }
    const char* upscaler_env = std::getenv("KQ_UPSCALER");
    // The exact word "none" switches the upscaler off; unset or any other text leaves it on.
    enabled = !(upscaler_env != nullptr && std::strcmp(upscaler_env, "none") == 0);
    const char* tq = std::getenv("KQ_TQ_UPSCALE");
    if (tq != nullptr && tq[0] == '1') {
        tq_mode = true;
        trigger_hash = 0x403f86d4;
    }
    // The order of these blocks matters: this mode's trigger of 0 replaces the one set above, and
    // an explicit KQ_UPSCALE_BEFORE_CS, read as hexadecimal, replaces both.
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
    // A non-empty value is enough to make the session scaled, and Apply then leaves the output
    // size alone.
    scaled_session = render_res != nullptr && render_res[0] != '\0';
    UpscalerSizes::ParseSize(render_res, render_width, render_height);

    if (enabled) {
        if (instance.IsStorageImageWriteWithoutFormatEnabled()) {
            std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader %016" PRIx64 "\n",
                        KqSettings::Get().upscaler.load() != KqSettings::UpscalerOff ? "on" : "off", trigger_hash);
        } else {
            std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
            // This ends more than FSR 3: Active() is false for all upscalers from here on.
            enabled = false;
        }
        std::fflush(stdout);
    }
}

// A range check that relies on the order of the enum: a new upscaler must lie between these two
// values to count as chosen.
bool UpscalerConfig::Chosen(int upscaler) {
    return upscaler >= KqSettings::UpscalerFsr3 && upscaler <= KqSettings::UpscalerDlss;
}

// Takes the choice as a parameter so that ReactiveOn can test several conditions on one loaded
// value while another thread writes the setting.
bool UpscalerConfig::Fsr4Runs(int u) const {
    return (u == KqSettings::UpscalerFsr4 || u == KqSettings::UpscalerFsr411) && instance.IsFsr4Int8Supported() &&
           !fsr4_failed;
}

bool UpscalerConfig::DlssRuns(int u) const {
    Dlss* const dlss = Dlss::Get();
    return dlss != nullptr && u == KqSettings::UpscalerDlss && dlss->Available() && !dlss_failed;
}

bool UpscalerConfig::Active() const {
    return enabled && !failed && Chosen(KqSettings::Get().upscaler.load(std::memory_order_relaxed)) &&
           !AmdGpu::OptimizationDisabled(AmdGpu::OptUpscaler);
}

bool UpscalerConfig::UseFsr4() const {
    return Fsr4Runs(KqSettings::Get().upscaler.load(std::memory_order_relaxed));
}

bool UpscalerConfig::UseDlss() const {
    return DlssRuns(KqSettings::Get().upscaler.load(std::memory_order_relaxed));
}

bool UpscalerConfig::ReactiveOn() const {
    const KqSettings::Values& settings = KqSettings::Get();
    if (!settings.reactive.load(std::memory_order_relaxed) || AmdGpu::OptimizationDisabled(AmdGpu::OptReactiveMask)) {
        return false;
    }
    const int u = settings.upscaler.load(std::memory_order_relaxed);
    // A chosen FSR 4 or DLSS that cannot run falls back to FSR 3.1, so the mask is on in that case
    // as well.
    return !Fsr4Runs(u) && !DlssRuns(u) && u != KqSettings::UpscalerTaa;
}

// The file is read first so that its values count in this same call. The stored values are
// compared next and overwritten last; storing them any earlier would hide the change.
UpscalerConfig::Applied UpscalerConfig::Apply(bool tq_upscaling) {
    KqSettings::Values& settings = KqSettings::Get();

    // The preset file, polled every 64th frame.
    if (!preset_file.empty() && ++preset_file_frames % 64 == 0) {
        if (std::FILE* file = std::fopen(preset_file.c_str(), "r")) {
            char text[128]{};
            // One byte is left for the terminator, so at most 127 characters are read.
            const std::size_t read = std::fread(text, 1, sizeof(text) - 1, file);
            std::fclose(file);
            text[read] = '\0';
            const UpscalerSizes::PresetFile values = UpscalerSizes::ParsePresetFile(text);
            // A negative value means the file does not name this entry, and the live setting
            // stays.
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

    // This frame's configuration.
    const int preset = hv_mode || tq_mode ? 0 : KqSettings::RenderPreset();
    const int upscaler = settings.upscaler.load(std::memory_order_relaxed);
    // Must come before Active() is asked below, so that a new preset gets its fresh try in this
    // frame.
    if (preset != applied_preset || upscaler == KqSettings::UpscalerOff) {
        failed = false;
    }
    Applied applied{};
    applied.active = Active();
    applied.jitter_on = applied.active && !AmdGpu::OptimizationDisabled(AmdGpu::OptUpscalerJitter) &&
                        (settings.jitter.load(std::memory_order_relaxed) || (tq_jitter_scale > 0 && tq_upscaling));
    const int output = tq_mode ? 1 : settings.output_res.load(std::memory_order_relaxed);

    // The output size (an entry wider than 16:9 is not applied live), and whether anything changed.
    bool output_applied = false;
    // `applied_output` starts at -1, so the first call already counts as a change of output.
    if (!scaled_session && output != applied_output) {
        const int index = std::clamp(output, 0, KqSettings::OutputCount - 1);
        const u32 w = KqSettings::OutputWidths[index];
        const u32 h = KqSettings::OutputHeights[index];
        // Compares the shape without division: 1920x1080 gives 17280 on both sides and passes,
        // while 3440x1440 gives 30960 against 23040 and is left out. A refused entry is still
        // stored below, so it is not tested again each frame.
        if (u64{w} * 9 <= u64{h} * 16) {
            target_width = w;
            target_height = h;
            std::printf("Output resolution: %ux%u (live)\n", w, h);
            std::fflush(stdout);
            // Active() was read above, so a configuration that had failed counts as active from
            // the next call.
            failed = false;
            fsr4_failed = false;
            applied.changed = output_applied = true;
        }
    }
    if (!output_applied) {
        applied.changed = preset != applied_preset || applied.active != last_active ||
                          applied.jitter_on != last_jitter || upscaler != applied_upscaler;
    }
    applied.upscaler_changed = upscaler != applied_upscaler;
    if (applied.upscaler_changed) {
        if (upscaler == KqSettings::UpscalerFsr4 || upscaler == KqSettings::UpscalerFsr411) {
            // A problem text from an earlier attempt must not stand beside the new choice.
            settings.fsr4_problem.exchange(nullptr);
        }
        fsr4_failed = false;
    }
    applied.raster_scale = applied.active ? PresetScale(std::clamp(preset, 0, 4)) : 1.0;

    applied_preset = preset;
    applied_output = output;
    applied_upscaler = upscaler;
    last_active = applied.active;
    last_jitter = applied.jitter_on;
    return applied;
}

void UpscalerConfig::AdvanceJitter(u32 output, u32 rendered) {
    const u32 phases = Motion::JitterPhases(output, rendered);
    // The index runs from 1 to `phases`, which must not be 0: with 8 phases, 0 leads to 1 and 8
    // leads back to 1. Index 0 is skipped because its Halton value of 0 would put the jitter at
    // -0.5.
    jitter_index = jitter_index % phases + 1;
    // The subtraction centres the values on the pixel: index 1 gives 1/2 and 1/3, so the jitter is
    // (0, -0.167); index 2 gives 1/4 and 2/3, so it is (-0.25, 0.167).
    jitter = {UpscalerSizes::Halton(jitter_index, 2) - 0.5f, UpscalerSizes::Halton(jitter_index, 3) - 0.5f};
}

} // namespace Vulkan
