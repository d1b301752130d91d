// Scene g of the scene guest program (a game's 1920x1080 frame with a panning camera, a moving
// object and a UI, tools/guest/scene_frame.h) through the real executable in one upscaler mode,
// and its pictures at checkpoints against the CPU reference rendered at the output size: the PSNR,
// the PSNR of the background around the moving object (where a reconstruction that keeps stale
// history leaves trails), and the UI exact at the output size. The reference is the scene's box
// filter over each pixel (the picture jittered samples converge to), so a reconstruction is
// measured against what it should recover, and against the two pictures it must beat: the scene
// point-sampled at the output size and a bilinear upscale of its own raster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene_run.h"

namespace SceneUpscale {

/// A picture of a run checked against the reference, with its floors.
struct Checkpoint {
    /// Frames drawn when the picture was dumped: a multiple of SCENE_G_FRAMES, or the run's last.
    int frame;
    /// Lowest PSNR in dB of the whole picture, and of the background around the moving object.
    double psnr;
    double band_psnr;
    /// Lowest gains in dB over a bilinear upscale of the run's raster (the native picture when the
    /// scene is not reduced) and over the native picture; a negative floor bounds a loss.
    double gain;
    double native_gain;
};

/// One upscaler mode and what its run must show.
struct Mode {
    const char* name;
    /// The settings file (without the lines every run adds).
    const char* settings;
    /// Extra environment (KQ_UPSCALER, ...).
    SceneRun::Env env;
    /// The output size: 1920x1080 (the reconstruction merged into the game's target, the display
    /// buffer dumped) or larger (the scaled path: the host display image dumped).
    uint32_t width;
    uint32_t height;
    /// Lines the run prints exactly once, and texts it never prints.
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    std::vector<Checkpoint> checks;
    /// Frames drawn, and whether the camera stays still (only the object moves).
    int frames = 8;
    bool still = false;
    /// The picture equals the point-sampled reference within 2/255 away from edges (the full-size
    /// path).
    bool exact = false;
};

/// The measured figures of one picture (for messages and the benchmark of the same scene).
struct Measured {
    int frame = 0;
    double psnr = 0.0;
    double band_psnr = 0.0;
    /// The PSNR of the reference rendered at the run's raster size and scaled bilinearly.
    double spatial_psnr = 0.0;
    /// The PSNR of the picture point-sampled at the output size (the upscaler off).
    double native_psnr = 0.0;
    /// How far the hue of the background's white lines is off (LineCast in the checks).
    double line_cast = 0.0;
    /// UI pixels away from the UI's edges that differ from the reference by more than 2/255.
    uint32_t ui_mismatches = 0;
};

/// The most the white lines' hue may be off: a clamp of each channel on its own turned lines one
/// texel wide pink where the raster's samples missed them (21 at preset 4).
constexpr double MaxLineCast = 8.0;

/// The settings file every run of scene g starts from: no frame counter over the picture.
constexpr const char* CommonSettings = "show_fps=0\n";

/// The modes of the scene's tests and benchmark: the upscaler off first.
const std::vector<Mode>& Modes();
/// The mode named `name` (the test fails when there is none).
const Mode& ModeNamed(const std::string& name);

/// Samples per axis of a pixel of the reference the pictures are measured against.
constexpr uint32_t ReferenceSamples = 4;

/// Runs scene g (with `boot`) in `mode` for `frames` frames (0: the mode's), with its dump
/// triggers, in a window of 1920x1080, in a folder under `root` (empty: the calling test's folder);
/// `extra_env` replaces the defaults of its names.
SceneRun::Run RunMode(const std::string& boot, const Mode& mode, int frames = 0, const SceneRun::Env& extra_env = {},
                      const std::string& root = "");
/// Runs scene g in `mode` (with `boot`) and checks it; returns what was measured, one entry per
/// checkpoint.
std::vector<Measured> Check(const std::string& boot, const Mode& mode);

/// The pixels of background within `width` pixels of the object, away from every edge, for frame
/// `frame` at the given size.
std::vector<bool> ObjectBand(int frame, uint32_t width, uint32_t height, uint32_t band, bool still = false);

} // namespace SceneUpscale
