// The player's choices (upscaler, quality, prompts, effects and tweaks, output size, field of view)
// in one process-wide record of atomics, with the settings file that keeps them between runs.
//
// Threads: every field of `Values` except the start-up snapshot is a lock-free atomic; the menu
// writes fields while the GPU side reads them every frame without a lock, so a reader may see a
// mix of old and new fields while several change. `Load`, `Save` and the two Configure calls are
// not safe against each other; they run on one thread at a time (start-up, upscaler creation,
// the menu).
#pragma once

#include <array>
#include <atomic>
#include <string>

#include "common/types.h"

namespace KqSettings {

enum Upscaler : int {
    UpscalerOff = 0,
    UpscalerFsr3 = 1,
    UpscalerFsr4 = 2,
    UpscalerFsr411 = 3,
    UpscalerTaa = 4,
    UpscalerDlss = 5,
    UpscalerCount = 6,
};

enum Preset : int {
    NativeAA = 0,
    Quality = 1,
    Balanced = 2,
    Performance = 3,
    UltraPerformance = 4,
    PresetCount = 5,
};

enum FrameGen : int {
    FrameGenOff = 0,
    FrameGenFsr3 = 1,
    FrameGenDlss = 2,
    FrameGenCount = 3,
};

enum DebugView : int {
    DebugNone = 0,
    DebugReactive = 1,
    DebugMotion = 2,
    DebugViewCount = 3,
};

enum Prompts : int {
    PromptsAuto = 0,
    PromptsPlayStation = 1,
    PromptsKeyboard = 2,
    PromptsXbox = 3,
    PromptsSwitch = 4,
    PromptsCount = 5,
};

/// Selectable output sizes; entries 10 and 11 are zero and never selected.
inline constexpr int OutputCount = 10;
inline constexpr std::array<u32, 12> OutputWidths = {1280, 1920, 2560, 3840, 2560, 3440,
                                                     3840, 5120, 3840, 5120, 0,    0};
inline constexpr std::array<u32, 12> OutputHeights = {720,  1080, 1440, 2160, 1080, 1440,
                                                      1600, 2160, 1080, 1440, 0,    0};

struct Effect {
    const char* key;   // settings-file key
    const char* label; // shown by the menu
    bool default_on;
};
inline constexpr int EffectCount = 22;
extern const std::array<Effect, EffectCount> Effects;

struct Values {
    std::atomic<int> upscaler{UpscalerFsr3};
    std::atomic<int> preset{NativeAA};
    std::atomic<bool> sharpen{true};
    std::atomic<float> sharpness{0.3f};
    std::atomic<bool> jitter{false};
    std::atomic<bool> reactive{false};
    std::atomic<bool> object_motion{true};
    std::atomic<float> reactive_scale{1.0f};
    std::atomic<float> reactive_threshold{0.2f};
    std::atomic<float> reactive_max{0.9f};
    std::atomic<int> debug_view{DebugNone};
    std::atomic<bool> show_fps{true};
    std::atomic<bool> fsr1{true};
    std::atomic<float> motion_blur{1.0f};
    std::atomic<bool> mute_unfocused{false};
    std::atomic<int> button_prompts{PromptsAuto};
    std::atomic<int> xbox_buttons{0};        // 0 = 360, 1 = One
    std::atomic<int> playstation_buttons{0}; // 0 = PS4, 1 = PS5
    std::atomic<bool> fsr4_auto_exposure{true};
    std::atomic<bool> fsr4_invert_jitter{false};
    std::atomic<int> active_render_width{1920};
    std::atomic<int> active_render_height{1080};
    std::array<std::atomic<bool>, EffectCount> effects{}; // index = row of `Effects`
    std::atomic<int> model_lod{0};
    std::atomic<int> output_res{1};
    std::atomic<int> hud_position{100};
    std::atomic<int> fov{43};
    std::atomic<int> live_resolution{0}; // -1 auto, 0 off, 1 on
    std::atomic<const char*> fsr4_problem{nullptr};
    std::atomic<bool> fsr412_active{false};
    // What reached the last frame shown, for the overlay: the back end of the reconstruction (an
    // `Upscaler`, UpscalerOff when none ran) and whether window scaling ran FSR 1.
    std::atomic<int> upscaler_ran{UpscalerOff};
    std::atomic<bool> fsr1_ran{false};
    std::atomic<bool> fsr4_supported{false};
    std::atomic<bool> fsr411_supported{false};
    std::atomic<bool> dlss_supported{false};
    std::atomic<const char*> dlss_problem{nullptr};
    std::atomic<int> frame_gen{FrameGenOff};
    std::atomic<int> frame_gen_multiplier{2};
    std::atomic<bool> frame_gen_fit_display{false};
    std::atomic<int> dlssg_max_multiplier{1};
    std::atomic<const char*> frame_gen_problem{nullptr};
    std::atomic<int> frame_gen_now{0};
    std::atomic<int> frame_gen_display_hz{0};
    std::atomic<float> game_fps{0.0f};
    std::atomic<int> game_width{0};
    std::atomic<int> game_height{0};
    std::atomic<int> frame_gen_flip_limit{0};

    // What was in effect when `Load` finished; written only by `Load`, before readers exist.
    int startup_preset = NativeAA;
    int startup_upscaler = UpscalerFsr3;
    bool startup_object_motion = true;
    std::array<bool, EffectCount> startup_effects{};
    int startup_model_lod = 0;
    int startup_output_res = 1;
    int startup_hud_position = 100;
    int startup_fov = 43;
    int startup_live_resolution = 0;
};

/// The single record; constant-initialised, so it exists before any call.
Values& Get();

/// The settings file: `KQ_CONFIG` when set and not empty, else "quenrow.ini" in the working
/// directory. Looked up anew by every call that uses it.
std::string SettingsPath();

/// Sets the effects to their defaults, applies the file's key=value lines (a missing file is
/// skipped silently; prints "Settings: <path>" when one was read), then the `KQ_` overrides, and
/// records the start-up snapshot. Keys and values are trimmed; booleans read 0/1, true/false,
/// yes/no or on/off. A line without '=', an unknown key and a value that is not taken as it stands
/// (not a number, a name or a size of its key, or outside its range) each print one "Settings: "
/// line naming the line (or variable) and the value used instead. Copies left by a save that was
/// killed are removed first. Called once before the window and the GPU library start.
void Load();

/// Writes every managed key from the current values, followed by the lines of the current file
/// whose keys the program does not manage. The file is replaced atomically (a temporary file in
/// the same folder, synced, then renamed over it), so a crash never leaves it truncated; a file
/// with lines the save does not keep as they stood is first kept as "<path>.bad". On failure
/// prints "Settings: cannot write <path> (<reason>)", leaves the old file as it was, gives the
/// reason in `problem` (when given) and returns false.
bool Save(std::string* problem = nullptr);

/// The lines of the current settings file that `Save` keeps: those with '=' whose (trimmed) key
/// is not managed, each ending with a line feed. Empty when the file cannot be read.
std::string ForeignLines();

/// Table lookups; each clamps its argument into the table first.
const char* UpscalerName(int upscaler);
const char* FrameGenName(int frame_gen);
const char* PresetName(int preset);
float PresetScale(int preset);

/// Called once by the temporal upscaler: falls back to FSR 3.1 when the chosen FSR 4 variant is
/// not supported.
void ConfigureUpscalerSupport(bool fsr4, bool fsr411);
/// Called once by the temporal upscaler with the DLSS bridge's result (problem may be null).
void ConfigureDlssSupport(bool available, const char* problem);

/// True when `KQ_RENDER_RES` is set and not empty.
bool FixedRenderSession();
/// The preset the renderer uses.
int RenderPreset();
/// True when the current choices take effect only after a restart (shown by the menu).
bool ResolutionNeedsRestart();

} // namespace KqSettings
