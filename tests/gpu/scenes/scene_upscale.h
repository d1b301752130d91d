// Scene g of the scene guest program (a game's 1920x1080 frame with a panning camera, a moving
// object and a UI, tools/guest/scene_frame.h) through the real executable in one upscaler mode,
// and its last frame against the CPU reference rendered at the output size: the picture's PSNR,
// the PSNR of the background around the moving object (where a reconstruction that keeps stale
// history leaves trails), and the UI exact at the output size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scene_run.h"

namespace SceneUpscale {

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
    /// Lowest PSNR in dB of the whole picture, and of the background around the moving object.
    double psnr;
    double band_psnr;
    /// The picture equals the reference within 2/255 away from edges (the full-size path).
    bool exact = false;
};

/// The measured figures of one run (for messages and the benchmark of the same scene).
struct Measured {
    double psnr = 0.0;
    double band_psnr = 0.0;
    /// The PSNR of the reference rendered at the run's raster size and scaled bilinearly.
    double spatial_psnr = 0.0;
    /// UI pixels away from the UI's edges that differ from the reference by more than 2/255.
    uint32_t ui_mismatches = 0;
};

/// The settings file every run of scene g starts from: no frame counter over the picture.
constexpr const char* CommonSettings = "show_fps=0\n";

/// The modes of the scene's tests and benchmark: the upscaler off first.
const std::vector<Mode>& Modes();
/// The mode named `name` (the test fails when there is none).
const Mode& ModeNamed(const std::string& name);

/// Runs scene g (with `boot`, `args` after its letter) in `mode`, with its dump triggers, in a
/// window of 1920x1080, in a folder under `root` (empty: the calling test's folder); `extra_env`
/// replaces the defaults of its names.
SceneRun::Run RunMode(const std::string& boot, const Mode& mode, const std::string& args = "",
                      const SceneRun::Env& extra_env = {}, const std::string& root = "");
/// Runs scene g in `mode` (with `boot`) and checks it; returns what was measured.
Measured Check(const std::string& boot, const Mode& mode);

/// The pixels of background within `width` pixels of the object, away from every edge, for frame
/// `frame` at the given size.
std::vector<bool> ObjectBand(int frame, uint32_t width, uint32_t height, uint32_t band);

} // namespace SceneUpscale
