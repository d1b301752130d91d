#include "shim/dellmast_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace KqSettings {

const std::array<Effect, EffectCount> Effects = {{
    {"effect_chromatic_aberration", "Chromatic aberration", true},
    {"effect_dof", "Depth of field (DoF)", true},
    {"effect_motion_blur", "Motion blur", true},
    {"effect_ssao", "Ambient occlusion (SSAO)", true},
    {"effect_game_aa", "Game anti-aliasing", true},
    {"effect_dynamic_shadows", "Dynamic shadows", true},
    {"effect_ssr", "Screen-space reflections (SSR)", false},
    {"skip_intro", "Skip intro logos and movie", false},
    {"debug_camera", "Free camera (Cross + L3)", false},
    {"debug_menu", "Debug menu (requires font files)", false},
    {"cheat_no_death", "Cheat: never die (minimum 1 HP)", false},
    {"cheat_stealth", "Cheat: enemies cannot see you", false},
    {"cheat_silent", "Cheat: enemies cannot hear you", false},
    {"cheat_rally_no_decay", "Cheat: Rally never decays", false},
    {"cheat_enemy_control", "Cheat: control targeted enemy (R3 / L3)", false},
    {"tweak_no_rally", "Disable Rally (health recovery)", false},
    {"tweak_camera_distance", "Increase camera distance", false},
    {"tweak_no_camera_rotation", "Disable automatic camera rotation", false},
    {"tweak_easy_run", "Run with less stick tilt", false},
    {"tweak_ragdoll", "Ashgrave-style ragdoll physics", false},
    {"tweak_circle_confirm", "Japanese/Asian buttons (Circle confirms)", false},
    {"quit_to_desktop", "Quit to Desktop in the title and System menus", true},
}};

namespace {

constinit Values g_values;

constexpr std::array<const char*, UpscalerCount> kUpscalerNames = {"off", "fsr3", "fsr4",
                                                                   "fsr411", "taa", "dlss"};
constexpr std::array<const char*, FrameGenCount> kFrameGenNames = {"off", "fsr3", "dlss"};
constexpr std::array<const char*, PresetCount> kPresetNames = {
    "Native AA", "Quality", "Balanced", "Performance", "Ultra Performance"};
constexpr std::array<float, PresetCount> kPresetScales = {1.0f, 1.5f, 1.7f, 2.0f, 3.0f};
constexpr std::array<const char*, PromptsCount> kPromptNames = {"auto", "playstation", "keyboard",
                                                                "xbox", "switch"};

// Keys written by Save; a file line with one of these (or an effect key) is never kept as foreign.
constexpr std::array<std::string_view, 29> kManagedKeys = {
    "upscaler",          "preset",
    "sharpen",           "sharpness",
    "jitter",            "reactive",
    "object_motion",     "reactive_scale",
    "reactive_threshold", "reactive_max",
    "debug_view",        "show_fps",
    "fsr1",              "frame_gen",
    "frame_gen_image_only", "frame_gen_multiplier",
    "frame_gen_fit_display", "mute_unfocused",
    "button_prompts",    "xbox_buttons",
    "playstation_buttons", "motion_blur",
    "fsr4_auto_exposure", "fsr4_invert_jitter",
    "model_lod",         "output_res",
    "hud_position",      "live_resolution",
    "fov",
};

bool IsManagedKey(std::string_view key) {
    if (std::find(kManagedKeys.begin(), kManagedKeys.end(), key) != kManagedKeys.end()) {
        return true;
    }
    return std::any_of(Effects.begin(), Effects.end(),
                       [key](const Effect& e) { return key == e.key; });
}

template <typename Table>
const auto& ClampedEntry(const Table& table, int index) {
    return table[std::clamp(index, 0, static_cast<int>(table.size()) - 1)];
}

// C atoi semantics (leading blanks, sign, digits up to the first non-digit, else 0), saturated
// to the int range instead of overflowing.
int ParseInt(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// strtod narrowed to float; a value that is not a number (including "nan") counts as 0 so no
// NaN reaches the renderer through a clamp that cannot order it.
float ParseFloat(const char* text) {
    const float value = static_cast<float>(std::strtod(text, nullptr));
    return std::isnan(value) ? 0.0f : value;
}

float ClampFloat(float value, float top) {
    return value < 0.0f ? 0.0f : (value > top ? top : value);
}

template <std::size_t N>
int IndexOf(const std::array<const char*, N>& names, const char* value) {
    for (int i = 0; i < static_cast<int>(N); ++i) {
        if (std::strcmp(names[i], value) == 0) {
            return i;
        }
    }
    return -1;
}

void Set(Values& v, std::string_view key, const char* value) {
    const int i = ParseInt(value);
    const float f = ParseFloat(value);
    const bool b = i != 0;

    if (key == "preset") {
        v.preset = std::clamp(i, 0, 4);
    } else if (key == "sharpen") {
        v.sharpen = b;
    } else if (key == "upscaler") {
        const int found = IndexOf(kUpscalerNames, value);
        if (found >= 0) {
            v.upscaler = found;
        }
        // The file's fsr411 is read as FSR 4; only the environment selects 4.1.1 itself.
        if (v.upscaler == UpscalerFsr411) {
            v.upscaler = UpscalerFsr4;
        }
    } else if (key == "frame_gen") {
        const int found = IndexOf(kFrameGenNames, value);
        if (found >= 0) {
            v.frame_gen = found;
        }
    } else if (key == "frame_gen_multiplier") {
        v.frame_gen_multiplier = std::clamp(i, 2, 4);
    } else if (key == "frame_gen_fit_display") {
        v.frame_gen_fit_display = b;
    } else if (key == "sharpness") {
        v.sharpness = ClampFloat(f, 2.0f);
    } else if (key == "jitter") {
        // The file can only switch jitter off; turning it on takes KQ_JITTER.
        v.jitter = b && v.jitter.load();
    } else if (key == "reactive") {
        v.reactive = b;
    } else if (key == "object_motion") {
        v.object_motion = b;
    } else if (key == "show_fps") {
        v.show_fps = b;
    } else if (key == "fsr1") {
        v.fsr1 = b;
    } else if (key == "mute_unfocused") {
        v.mute_unfocused = b;
    } else if (key == "fsr4_auto_exposure") {
        v.fsr4_auto_exposure = b;
    } else if (key == "fsr4_invert_jitter") {
        v.fsr4_invert_jitter = b;
    } else if (key == "reactive_scale") {
        v.reactive_scale = ClampFloat(f, 16.0f);
    } else if (key == "reactive_threshold") {
        v.reactive_threshold = ClampFloat(f, 1.0f);
    } else if (key == "reactive_max") {
        v.reactive_max = ClampFloat(f, 1.0f);
    } else if (key == "debug_view") {
        v.debug_view = std::clamp(i, 0, 2);
    } else if (key == "frame_gen_image_only") {
        // Accepted for older files; no longer has an effect.
    } else if (key == "motion_blur") {
        v.motion_blur = ClampFloat(f, 2.0f);
    } else if (key == "button_prompts") {
        const int found = IndexOf(kPromptNames, value);
        v.button_prompts = found > 0 ? found : PromptsAuto;
    } else if (key == "xbox_buttons") {
        v.xbox_buttons = (std::strcmp(value, "one") == 0 || std::strcmp(value, "1") == 0) ? 1 : 0;
    } else if (key == "playstation_buttons") {
        v.playstation_buttons =
            (std::strcmp(value, "ps5") == 0 || std::strcmp(value, "1") == 0) ? 1 : 0;
    } else if (key == "model_lod") {
        v.model_lod = std::clamp(i, -2, 2);
    } else if (key == "live_resolution") {
        v.live_resolution = std::strcmp(value, "auto") == 0 ? -1 : (i > 0 ? 1 : 0);
    } else if (key == "hud_position") {
        v.hud_position = std::clamp(i, 0, 100);
    } else if (key == "fov") {
        v.fov = std::clamp(i, 30, 90);
    } else if (key == "output_res") {
        for (int r = 0; r < OutputCount; ++r) {
            if (fmt::format("{}x{}", OutputWidths[r], OutputHeights[r]) == value) {
                v.output_res = r;
                break;
            }
        }
    } else {
        for (int e = 0; e < EffectCount; ++e) {
            if (key == Effects[e].key) {
                v.effects[e] = b;
                break;
            }
        }
    }
}

// Whole lines, so a long line is never split into pieces that read as lines of their own.
class LineReader {
public:
    explicit LineReader(std::FILE* file) : file{file} {}
    ~LineReader() {
        std::free(buffer);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool Next(std::string& line) {
        const ssize_t n = ::getline(&buffer, &capacity, file);
        if (n < 0) {
            return false;
        }
        line.assign(buffer, static_cast<std::size_t>(n));
        return true;
    }

private:
    std::FILE* file;
    char* buffer = nullptr;
    std::size_t capacity = 0;
};

bool IsOutputWide(int index) {
    const int r = std::clamp(index, 0, OutputCount - 1);
    return u64{OutputHeights[r]} * 16 < u64{OutputWidths[r]} * 9;
}

bool FsyncDirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes `contents` to a new file beside `path` and renames it over `path`. The old file stays
// whole until the rename, and the rename is atomic, so a reader or a crash sees either version.
bool ReplaceFileAtomically(const std::string& requested_path, const std::string& contents) {
    // Saving through a symbolic link updates the file it points to, not the link.
    std::string path = requested_path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            path = resolved;
            std::free(resolved);
        }
    }
    // One temporary name per process, as the save files use: a second process saving at the same
    // time never writes into this one's copy.
    const std::string temp = fmt::format("{}.{}.kqtmp", path, static_cast<unsigned>(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // Keep the old file's permission bits; a new file gets the usual 0666 less the umask.
    if (::stat(path.c_str(), &st) == 0) {
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
    std::size_t written = 0;
    while (ok && written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The new name is durable once its folder is synced; the contents are already.
    FsyncDirectoryOf(path);
    return true;
}

// Texts that `dlss_problem` may point to; kept for the life of the process so a pointer read by
// the menu never dangles, even if the support is configured again.
std::forward_list<std::string> g_kept_problems;

} // namespace

Values& Get() {
    return g_values;
}

std::string SettingsPath() {
    const char* config = std::getenv("KQ_CONFIG");
    return (config != nullptr && config[0] != '\0') ? std::string(config) : "quenrow.ini";
}

void Load() {
    Values& v = g_values;
    for (int e = 0; e < EffectCount; ++e) {
        v.effects[e] = Effects[e].default_on;
    }

    const std::string path = SettingsPath();
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        LineReader reader(file);
        std::string line;
        while (reader.Next(line)) {
            while (!line.empty() && std::strchr(" \t\r\n", line.back()) != nullptr) {
                line.pop_back();
            }
            const auto eq = line.find('=');
            if (line.empty() || eq == std::string::npos || line[0] == '#') {
                continue;
            }
            // Neither side is trimmed: "key = value" names the unknown key "key ".
            Set(v, std::string_view(line).substr(0, eq), line.c_str() + eq + 1);
        }
        std::fclose(file);
        std::printf("Settings: %s\n", path.c_str());
        std::fflush(stdout);
    }

    if (const char* upscaler = std::getenv("KQ_UPSCALER")) {
        // Unlike the file, an unknown value means off and fsr411 stays fsr411.
        const int found = IndexOf(kUpscalerNames, upscaler);
        v.upscaler = found >= 0 ? found : UpscalerOff;
    }
    static constexpr std::array<std::pair<const char*, const char*>, 10> kOverrides = {{
        {"KQ_FSR_SHARPNESS", "sharpness"},
        {"KQ_REACTIVE", "reactive"},
        {"KQ_REACTIVE_SCALE", "reactive_scale"},
        {"KQ_REACTIVE_THRESHOLD", "reactive_threshold"},
        {"KQ_REACTIVE_MAX", "reactive_max"},
        {"KQ_UPSCALE_PRESET", "preset"},
        {"KQ_OBJECT_MOTION", "object_motion"},
        {"KQ_FRAME_GEN", "frame_gen"},
        {"KQ_FRAME_GEN_MULTIPLIER", "frame_gen_multiplier"},
        {"KQ_FRAME_GEN_FIT_DISPLAY", "frame_gen_fit_display"},
    }};
    for (const auto& [variable, key] : kOverrides) {
        if (const char* value = std::getenv(variable)) {
            Set(v, key, value);
        }
    }
    if (const char* jitter = std::getenv("KQ_JITTER")) {
        v.jitter = ParseInt(jitter) != 0;
    }

    v.startup_preset = v.preset;
    v.startup_upscaler = v.upscaler;
    v.startup_object_motion = v.object_motion;
    for (int e = 0; e < EffectCount; ++e) {
        v.startup_effects[e] = v.effects[e];
    }
    v.startup_model_lod = v.model_lod;
    v.startup_output_res = v.output_res;
    v.startup_hud_position = v.hud_position;
    v.startup_fov = v.fov;
    v.startup_live_resolution = v.live_resolution;
}

std::string ForeignLines() {
    std::string result;
    std::FILE* file = std::fopen(SettingsPath().c_str(), "r");
    if (file == nullptr) {
        return result;
    }
    LineReader reader(file);
    std::string line;
    while (reader.Next(line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#') {
            continue;
        }
        if (IsManagedKey(std::string_view(line).substr(0, eq))) {
            continue;
        }
        result += line;
        if (line.back() != '\n') {
            result += '\n';
        }
    }
    std::fclose(file);
    return result;
}

bool Save() {
    const Values& v = g_values;
    const std::string path = SettingsPath();
    const std::string foreign = ForeignLines();

    std::string out;
    const auto line = [&out](std::string_view key, const auto& value) {
        fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
    };
    const auto flag = [&line](std::string_view key, bool value) { line(key, value ? 1 : 0); };
    const auto real = [&out](std::string_view key, float value) {
        fmt::format_to(std::back_inserter(out), "{}={:.2f}\n", key, value);
    };

    out += "# Quenrow settings (in-game menu: Insert / L3+R3)\n";
    line("upscaler", UpscalerName(v.upscaler));
    line("preset", v.preset.load());
    flag("sharpen", v.sharpen);
    real("sharpness", v.sharpness);
    flag("reactive", v.reactive);
    flag("object_motion", v.object_motion);
    real("reactive_scale", v.reactive_scale);
    real("reactive_threshold", v.reactive_threshold);
    real("reactive_max", v.reactive_max);
    line("debug_view", v.debug_view.load());
    flag("show_fps", v.show_fps);
    real("motion_blur", v.motion_blur);
    flag("fsr4_auto_exposure", v.fsr4_auto_exposure);
    flag("fsr4_invert_jitter", v.fsr4_invert_jitter);
    line("frame_gen", FrameGenName(v.frame_gen));
    line("frame_gen_multiplier", v.frame_gen_multiplier.load());
    flag("frame_gen_fit_display", v.frame_gen_fit_display);
    for (int e = 0; e < EffectCount; ++e) {
        flag(Effects[e].key, v.effects[e]);
    }
    line("model_lod", v.model_lod.load());
    const int r = std::clamp(v.output_res.load(), 0, OutputCount - 1);
    line("output_res", fmt::format("{}x{}", OutputWidths[r], OutputHeights[r]));
    flag("fsr1", v.fsr1);
    flag("mute_unfocused", v.mute_unfocused);
    line("button_prompts", ClampedEntry(kPromptNames, v.button_prompts));
    line("xbox_buttons", v.xbox_buttons != 0 ? "one" : "360");
    line("playstation_buttons", v.playstation_buttons != 0 ? "ps5" : "ps4");
    line("hud_position", v.hud_position.load());
    line("fov", v.fov.load());
    const int live = v.live_resolution;
    line("live_resolution", live < 0 ? "auto" : (live > 0 ? "1" : "0"));
    out += foreign;

    if (!ReplaceFileAtomically(path, out)) {
        std::printf("Settings: cannot write %s\n", path.c_str());
        std::fflush(stdout);
        return false;
    }
    return true;
}

const char* UpscalerName(int upscaler) {
    return ClampedEntry(kUpscalerNames, upscaler);
}

const char* FrameGenName(int frame_gen) {
    return ClampedEntry(kFrameGenNames, frame_gen);
}

const char* PresetName(int preset) {
    return ClampedEntry(kPresetNames, preset);
}

float PresetScale(int preset) {
    return ClampedEntry(kPresetScales, preset);
}

void ConfigureUpscalerSupport(bool fsr4, bool fsr411) {
    Values& v = g_values;
    v.fsr4_supported = fsr4;
    v.fsr411_supported = fsr4 && fsr411;
    const int upscaler = v.upscaler;
    if ((upscaler == UpscalerFsr4 && !fsr4) || (upscaler == UpscalerFsr411 && !(fsr4 && fsr411))) {
        v.fsr4_problem = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the first "
                    "frame\n",
                    UpscalerName(upscaler));
        std::fflush(stdout);
        v.upscaler = UpscalerFsr3;
    }
}

void ConfigureDlssSupport(bool available, const char* problem) {
    Values& v = g_values;
    v.dlss_supported = available;
    g_kept_problems.emplace_front(problem != nullptr ? problem : "");
    const std::string& kept = g_kept_problems.front();
    if (available) {
        v.dlss_problem = nullptr;
        return;
    }
    v.dlss_problem = kept.empty() ? nullptr : kept.c_str();
    if (v.upscaler == UpscalerDlss) {
        std::printf("Upscaler: DLSS unavailable (%s); falling back to FSR 3.1\n",
                    kept.empty() ? "ostlen_dlss.so or nvngx_dlss.so missing" : kept.c_str());
        std::fflush(stdout);
        v.upscaler = UpscalerFsr3;
    }
}

bool FixedRenderSession() {
    const char* value = std::getenv("KQ_RENDER_RES");
    return value != nullptr && value[0] != '\0';
}

int RenderPreset() {
    const Values& v = g_values;
    if (FixedRenderSession()) {
        return v.startup_preset;
    }
    return v.upscaler == UpscalerTaa ? NativeAA : v.preset.load();
}

bool ResolutionNeedsRestart() {
    const Values& v = g_values;
    const bool wide_now = IsOutputWide(v.output_res);
    if (wide_now != IsOutputWide(v.startup_output_res)) {
        return true;
    }
    if (wide_now && v.hud_position != v.startup_hud_position) {
        return true;
    }
    if (!FixedRenderSession()) {
        return false;
    }
    const int upscaler = v.upscaler;
    if (v.preset != v.startup_preset || v.output_res != v.startup_output_res ||
        ((upscaler == UpscalerOff) != (v.startup_upscaler == UpscalerOff))) {
        return true;
    }
    return (upscaler == UpscalerTaa) != (v.startup_upscaler == UpscalerTaa);
}

} // namespace KqSettings
