// The temporal upscaler's settings and sizes: what the environment chose at start (whether it runs
// at all, the game mode, the programs that trigger a reconstruction and the UI phase, the output
// and render sizes of a scaled session, Halvaris's display output), the upscaler, preset and output
// size applied from the live settings at each frame start (and the preset file polled for them),
// whether the configuration or a back end failed, and the sub-pixel jitter cycle.
//
// Threads: the upscaler's recording thread (construction included). The live settings are written
// on other threads and read here one atomic field at a time; `Apply` takes their changes.
#pragma once

#include <array>
#include <string>

#include "common/types.h"

namespace Vulkan {

class Instance;

class UpscalerConfig {
public:
    /// Reads the environment and the device's capabilities, and prints the availability line.
    explicit UpscalerConfig(const Instance& instance);

    // Chosen at construction.
    bool Enabled() const {
        return enabled;
    }
    bool HvMode() const {
        return hv_mode;
    }
    bool TqMode() const {
        return tq_mode;
    }
    /// The compute program before which the scene is reconstructed (0: none).
    u64 TriggerHash() const {
        return trigger_hash;
    }
    /// The vertex program that starts the UI phase.
    u64 UiTriggerVs() const {
        return ui_trigger_vs;
    }
    /// `KQ_RENDER_RES` gave the size the game itself renders its scene at.
    bool ScaledSession() const {
        return scaled_session;
    }
    /// `KQ_HV_OUTPUT_RES`, 0 x 0 when unset.
    u32 HvOutputWidth() const {
        return hv_output_width;
    }
    u32 HvOutputHeight() const {
        return hv_output_height;
    }
    /// `KQ_TQ_UPSCALE_JITTER`, 0 to 1 (unset 1).
    float TqJitterScale() const {
        return tq_jitter_scale;
    }

    /// The output size, and the size the scene renders at (the raster size unless a scaled session
    /// gave it).
    u32 OutputWidth() const {
        return target_width;
    }
    u32 OutputHeight() const {
        return target_height;
    }
    u32 RenderWidth() const {
        return render_width;
    }
    u32 RenderHeight() const {
        return render_height;
    }
    void SetRenderSize(u32 width, u32 height) {
        render_width = width;
        render_height = height;
    }
    /// A scaled session, or an output other than 1920x1080.
    bool Scaled() const {
        return scaled_session || target_width != 1920 || target_height != 1080;
    }

    /// The setting `upscaler` names one (FSR 3.1, FSR 4, FSR 4.1.1, TAA or DLSS).
    static bool Chosen(int upscaler);
    /// Enabled, not failed, an upscaler chosen and not switched off by the toggle bit.
    bool Active() const;
    /// FSR 4 (with INT8 support) or DLSS runs for the chosen upscaler.
    bool UseFsr4() const;
    bool UseDlss() const;
    /// The reactive mask: asked for, and FSR 3.1 runs.
    bool ReactiveOn() const;
    /// The preset applied at the last frame start.
    int AppliedPreset() const {
        return applied_preset;
    }

    /// The configuration failed; cleared when it changes (`Apply`).
    bool Failed() const {
        return failed;
    }
    void Fail() {
        failed = true;
    }
    /// FSR 4 failed for good (cleared when the upscaler or the output changes); DLSS failed for the run.
    void FailFsr4() {
        fsr4_failed = true;
    }
    void FailDlss() {
        dlss_failed = true;
    }

    /// What one frame start applied.
    struct Applied {
        /// The preset, output, upscaler, active state or jitter changed: the history must restart.
        bool changed = false;
        /// The upscaler choice changed (the FSR 4 object is replaced).
        bool upscaler_changed = false;
        bool active = false;
        bool jitter_on = false;
        /// The scale of the raster size for the effective preset (1 when not active).
        double raster_scale = 1.0;
    };
    /// At a frame start: polls the preset file every 64th call, then applies the live preset,
    /// output size and upscaler. `tq_upscaling`: Torquen's scene is reconstructed at a larger size.
    Applied Apply(bool tq_upscaling);

    /// The jitter of this frame, each component in (-0.5, 0.5) pixels of the raster.
    std::array<float, 2> Jitter() const {
        return jitter;
    }
    void SetJitter(std::array<float, 2> value) {
        jitter = value;
    }
    /// The cycle starts again at its first phase.
    void RestartJitter() {
        jitter_index = 0;
    }
    /// The next jitter of the Halton cycle whose length follows `output` over `rendered` (widths).
    void AdvanceJitter(u32 output, u32 rendered);

private:
    bool Fsr4Runs(int upscaler) const;
    bool DlssRuns(int upscaler) const;

    const Instance& instance;
    bool enabled = true;
    bool hv_mode = false;
    bool tq_mode = false;
    u64 trigger_hash = 0x9a9cf8a9;
    u64 ui_trigger_vs = 0x34e8a281;
    bool scaled_session = false;
    u32 hv_output_width = 0;
    u32 hv_output_height = 0;
    float tq_jitter_scale = 1.0f;
    std::string preset_file;
    u32 preset_file_frames = 0;

    u32 target_width = 1920;
    u32 target_height = 1080;
    u32 render_width = 1920;
    u32 render_height = 1080;

    int applied_preset = 0;
    int applied_upscaler = 0;
    int applied_output = -1;
    bool last_active = false;
    bool last_jitter = false;
    bool failed = false;
    bool fsr4_failed = false;
    bool dlss_failed = false;

    std::array<float, 2> jitter{};
    u32 jitter_index = 0;
};

} // namespace Vulkan
