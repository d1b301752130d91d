/*
 * Keeps the program's settings in one global object, filled from a key=value file and environment
 * variables and written back on request. Load applies defaults, then the file, then the
 * environment, and finally copies some values as the startup state that ResolutionNeedsRestart
 * later compares against. Text from both sources passes through Set, which picks a parser by key
 * and collects a problem line for what it could not take as written. Save carries over lines with
 * unknown keys, keeps a copy of a damaged file and then replaces the file in one step. The two
 * support functions belong after Load, because they correct the upscaler it chose and a later Load
 * could bring the old choice back.
 */
#include "shim/dellmast_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <forward_list>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/path_util.h"

namespace KqSettings {

// A row's position is also its index in Values::effects and startup_effects, so inserting or
// moving rows must go along with the code that uses those indices. The file stores the key text
// and does not depend on the order.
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

// Initialised at compile time, so code that runs during static initialisation can already use it.
constinit Values g_values;

// A name's position is the number stored in the settings: "fsr3" is 1 and "taa" is 4. The same
// holds for the name tables below.
constexpr std::array<const char*, UpscalerCount> kUpscalerNames = {"off", "fsr3", "fsr4",
                                                                   "fsr411", "taa", "dlss"};
constexpr std::array<const char*, FrameGenCount> kFrameGenNames = {"off", "fsr3", "dlss"};
constexpr std::array<const char*, PresetCount> kPresetNames = {
    "Native AA", "Quality", "Balanced", "Performance", "Ultra Performance"};
// Shares its index with kPresetNames: preset 2 is "Balanced" with a scale of 1.7.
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

// A key that Save writes must be found here. Otherwise ForeignLines would copy its old line behind
// the new one, and on the next load the later, old line would win. The list also holds jitter and
// frame_gen_image_only, which Save does not write, so lines with those keys disappear at the next
// save.
bool IsManagedKey(std::string_view key) {
    if (std::find(kManagedKeys.begin(), kManagedKeys.end(), key) != kManagedKeys.end()) {
        return true;
    }
    return std::any_of(Effects.begin(), Effects.end(),
                       [key](const Effect& e) { return key == e.key; });
}

template <typename Table>
const auto& ClampedEntry(const Table& table, int index) {
    // An index below 0 gives the first entry and one past the end gives the last, so callers may
    // pass a stored number unchecked.
    return table[std::clamp(index, 0, static_cast<int>(table.size()) - 1)];
}

// What a settings line or variable said that was not taken as it stood: the text of its
// "Settings: " line, and whether the next save writes something else in its place (so that the old
// file is kept as "<name>.bad" first).
struct Problem {
    std::string text;
    bool damage;
};
using Problems = std::vector<Problem>;

// Where a value came from, for its problem line: "quenrow.ini line 3" or "KQ_FSR_SHARPNESS".
struct Origin {
    // Refers to text owned by the caller, so an Origin must not outlive the string and the line it
    // was built from.
    const std::string& where;
    std::string_view key;
    std::string_view value;
    Problems* problems;

    void Report(bool damage, std::string_view what) const {
        if (problems != nullptr) {
            problems->push_back({fmt::format("{}: {}={} {}", where, Shown(key), Shown(value), what), damage});
        }
    }

    // The file's text as printed: control characters shown as '?'.
    static std::string Shown(std::string_view text) {
        std::string out{text};
        for (char& c : out) {
            // The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and
            // being replaced.
            const auto byte = static_cast<unsigned char>(c);
            c = byte < 0x20 || byte == 0x7F ? '?' : c;
        }
        return out;
    }
};

// The result is a view into the same storage. Stripping the carriage return at the end lets files
// with Windows line ends read the same.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A whole decimal integer (sign allowed), saturated to the int range.
std::optional<int> WholeInt(std::string_view text) {
    // strtol needs a terminated string, which a view into the middle of the file is not, hence the
    // copy.
    const std::string copy{text};
    if (copy.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 10);
    // Both tests are needed: the first refuses text without digits, the second refuses trailing
    // characters, as in "12abc".
    if (end == copy.c_str() || *end != '\0') {
        return std::nullopt;
    }
    // On overflow strtol returns the limit of long, so 99999999999 ends up as INT_MAX and the
    // caller's range check still reports it.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// A whole decimal number (not NaN: a clamp could not order it), narrowed to float.
std::optional<float> WholeFloat(std::string_view text) {
    const std::string copy{text};
    if (copy.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // Infinity passes this test on purpose of the range: it can be ordered, so SetFloat brings it
    // to its upper limit.
    if (end == copy.c_str() || *end != '\0' || std::isnan(value)) {
        return std::nullopt;
    }
    return static_cast<float>(value);
}

// Text that is no number leaves the field as it was, while a number out of range is clamped: for
// fov, 200 becomes 90 and 10 becomes 30. Either way the problem counts as damage, because the next
// save writes a different value.
void SetInt(std::atomic<int>& field, const Origin& at, int lo, int hi) {
    const std::optional<int> value = WholeInt(at.value);
    if (!value) {
        at.Report(true, fmt::format("is not a whole number from {} to {}; {} is used", lo, hi, field.load()));
        return;
    }
    field = std::clamp(*value, lo, hi);
    if (field != *value) {
        at.Report(true, fmt::format("is outside {} to {}; {} is used", lo, hi, field.load()));
    }
}

void SetFloat(std::atomic<float>& field, const Origin& at, float top) {
    const std::optional<float> value = WholeFloat(at.value);
    if (!value) {
        at.Report(true, fmt::format("is not a number from 0 to {}; {:.2f} is used", top, field.load()));
        return;
    }
    // A negative value becomes 0 and one above the limit becomes the limit: a sharpness of 3.5 is
    // stored as 2.
    field = *value < 0.0f ? 0.0f : (*value > top ? top : *value);
    if (field != *value) {
        at.Report(true, fmt::format("is outside 0 to {}; {:.2f} is used", top, field.load()));
    }
}

// 0, 1, true, false, yes, no, on or off, in any case.
std::optional<bool> ParseBool(std::string_view text) {
    for (const char* word : {"1", "true", "yes", "on"}) {
        if (SameWord(text, word)) {
            return true;
        }
    }
    for (const char* word : {"0", "false", "no", "off"}) {
        if (SameWord(text, word)) {
            return false;
        }
    }
    return std::nullopt;
}

void SetBool(std::atomic<bool>& field, const Origin& at) {
    if (const std::optional<bool> value = ParseBool(at.value)) {
        field = *value;
    } else {
        at.Report(true, fmt::format("is not 0/1, true/false, yes/no or on/off; {} is used", field ? "on" : "off"));
    }
}

template <std::size_t N>
int IndexOf(const std::array<const char*, N>& names, std::string_view value) {
    // The comparison is exact, so "FSR3" is not found, whereas the words of ParseBool match in any
    // case.
    for (int i = 0; i < static_cast<int>(N); ++i) {
        if (value == names[i]) {
            return i;
        }
    }
    return -1;
}

template <std::size_t N>
std::string NameList(const std::array<const char*, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // Gives "off, fsr3 or dlss" for three names: a comma between the earlier ones and "or"
        // before the last.
        out += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
    }
    return out;
}

// A named choice: an unknown name leaves the field as it is.
template <std::size_t N>
void SetName(std::atomic<int>& field, const Origin& at, const std::array<const char*, N>& names) {
    const int found = IndexOf(names, at.value);
    if (found >= 0) {
        field = found;
    } else {
        at.Report(true, fmt::format("is not {}; {} is used", NameList(names), ClampedEntry(names, field.load())));
    }
}

// One of two words (or 0 and 1); anything else is the first.
void SetPair(std::atomic<int>& field, const Origin& at, const char* zero, const char* one) {
    // Unlike SetName, an unknown word does not keep the current value but writes 0.
    const bool second = at.value == one || at.value == "1";
    if (!second && at.value != zero && at.value != "0") {
        at.Report(true, fmt::format("is not {} or {}; {} is used", zero, one, zero));
    }
    field = second ? 1 : 0;
}

// Applies one key=value pair (both trimmed); what is not taken as it stands is reported.
void Set(Values& v, const Origin& at) {
    const std::string_view key = at.key;
    const std::string_view value = at.value;
    if (key == "preset") {
        SetInt(v.preset, at, 0, 4);
    } else if (key == "sharpen") {
        SetBool(v.sharpen, at);
    } else if (key == "upscaler") {
        SetName(v.upscaler, at, kUpscalerNames);
        // The file's fsr411 is read as FSR 4; only the environment selects 4.1.1 itself.
        if (v.upscaler == UpscalerFsr411) {
            v.upscaler = UpscalerFsr4;
        }
    } else if (key == "frame_gen") {
        SetName(v.frame_gen, at, kFrameGenNames);
    } else if (key == "frame_gen_multiplier") {
        SetInt(v.frame_gen_multiplier, at, 2, 4);
    } else if (key == "frame_gen_fit_display") {
        SetBool(v.frame_gen_fit_display, at);
    } else if (key == "sharpness") {
        SetFloat(v.sharpness, at, 2.0f);
    } else if (key == "jitter") {
        // The file can only switch jitter off; turning it on takes KQ_JITTER.
        std::atomic<bool> asked{false};
        SetBool(asked, at);
        // A request for on leaves jitter as it was and a request for off clears it. Text that
        // ParseBool refuses also clears it, since the temporary starts as false.
        v.jitter = asked && v.jitter.load();
    } else if (key == "reactive") {
        SetBool(v.reactive, at);
    } else if (key == "object_motion") {
        SetBool(v.object_motion, at);
    } else if (key == "show_fps") {
        SetBool(v.show_fps, at);
    } else if (key == "fsr1") {
        SetBool(v.fsr1, at);
    } else if (key == "mute_unfocused") {
        SetBool(v.mute_unfocused, at);
    } else if (key == "fsr4_auto_exposure") {
        SetBool(v.fsr4_auto_exposure, at);
    } else if (key == "fsr4_invert_jitter") {
        SetBool(v.fsr4_invert_jitter, at);
    } else if (key == "reactive_scale") {
        SetFloat(v.reactive_scale, at, 16.0f);
    } else if (key == "reactive_threshold") {
        SetFloat(v.reactive_threshold, at, 1.0f);
    } else if (key == "reactive_max") {
        SetFloat(v.reactive_max, at, 1.0f);
    } else if (key == "debug_view") {
        SetInt(v.debug_view, at, 0, 2);
    } else if (key == "frame_gen_image_only") {
        // Accepted for older files; no longer has an effect.
    } else if (key == "motion_blur") {
        SetFloat(v.motion_blur, at, 2.0f);
    } else if (key == "button_prompts") {
        const int found = IndexOf(kPromptNames, value);
        if (found < 0) {
            at.Report(true, fmt::format("is not {}; auto is used", NameList(kPromptNames)));
        }
        // Both "auto" at index 0 and an unknown name at -1 end as automatic, so an earlier choice
        // is not kept here as SetName would.
        v.button_prompts = found > 0 ? found : PromptsAuto;
    } else if (key == "xbox_buttons") {
        SetPair(v.xbox_buttons, at, "360", "one");
    } else if (key == "playstation_buttons") {
        SetPair(v.playstation_buttons, at, "ps4", "ps5");
    } else if (key == "model_lod") {
        SetInt(v.model_lod, at, -2, 2);
    } else if (key == "live_resolution") {
        const std::optional<int> number = WholeInt(value);
        if (value != "auto" && !number) {
            at.Report(true, "is not auto, 0 or 1; 0 is used");
        }
        // Stored as -1 for auto, 0 for off and 1 for on. Any whole number is accepted without a
        // report: 5 counts as 1 and -3 as 0.
        v.live_resolution = value == "auto" ? -1 : (number.value_or(0) > 0 ? 1 : 0);
    } else if (key == "hud_position") {
        SetInt(v.hud_position, at, 0, 100);
    } else if (key == "fov") {
        SetInt(v.fov, at, 30, 90);
    } else if (key == "output_res") {
        bool found = false;
        for (int r = 0; r < OutputCount && !found; ++r) {
            // The sizes are compared as text, so a value with spaces around the x or a capital X
            // matches none of them.
            if (fmt::format("{}x{}", OutputWidths[r], OutputHeights[r]) == value) {
                v.output_res = r;
                found = true;
            }
        }
        if (!found) {
            // The current choice stays in force; the clamp just keeps the index within the tables
            // for the message.
            const int r = std::clamp(v.output_res.load(), 0, OutputCount - 1);
            at.Report(true, fmt::format("is not one of the output sizes; {}x{} is used", OutputWidths[r],
                                        OutputHeights[r]));
        }
    } else {
        for (int e = 0; e < EffectCount; ++e) {
            if (key == Effects[e].key) {
                SetBool(v.effects[e], at);
                return;
            }
        }
        // Not damage, because ForeignLines carries such a line into the new file and no copy of
        // the old one is needed.
        at.Report(false, "has a key this version does not know; the line is kept as it is");
    }
}

// Applies the key=value lines of a settings file's text: keys and values are trimmed, blank lines
// and comments skipped; a line without '=' is reported.
void ApplyText(Values& v, std::string_view text, const std::string& name, Problems* problems) {
    // Blank lines and comments are counted too, so the number matches what a text editor shows.
    // When a key occurs twice, the later line is applied over the earlier one.
    int number = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The last line may lack a newline: find then gives npos, the minimum turns it into the
        // text's size, and the next start lies past the end and stops the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = Trim(text.substr(at, end - at));
        at = end + 1;
        ++number;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = fmt::format("{} line {}", name, number);
        // The first '=' divides the line, so "a=b=c" has the key "a" and the value "b=c".
        const std::size_t eq = line.find('=');
        // A line such as "=5" has no key and is treated like one without '='. ForeignLines drops
        // both kinds, which is why they count as damage.
        if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty()) {
            if (problems != nullptr) {
                problems->push_back(
                    {fmt::format("{}: \"{}\" is not key=value; it is ignored", where, Origin::Shown(line)), true});
            }
            continue;
        }
        Set(v, Origin{where, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), problems});
    }
}

// The whole of a file; nullopt when it cannot be opened.
std::optional<std::string> ReadText(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) {
        text.append(block, n);
    }
    std::fclose(file);
    return text;
}

// Whole lines, so a long line is never split into pieces that read as lines of their own.
class LineReader {
public:
    // The file stays the caller's to close; only the line buffer belongs to the reader. Copying is
    // disabled because two readers would free the same buffer.
    explicit LineReader(std::FILE* file) : file{file} {}
    ~LineReader() {
        std::free(buffer);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool Next(std::string& line) {
        // getline enlarges the buffer as needed and reuses it for the next line. The length
        // includes the newline, so the caller gets the line exactly as it stands in the file.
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
    // True for shapes wider than 16:9, compared by cross-multiplying so that nothing is rounded.
    // 3440x1440 gives 23040 < 30960 and is wide; 1920x1080 gives 17280 on both sides and is not.
    return u64{OutputHeights[r]} * 16 < u64{OutputWidths[r]} * 9;
}

bool FsyncDirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // "quenrow.ini" gives ".", "/quenrow.ini" gives "/" and "/a/quenrow.ini" gives "/a".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The file a save writes: the target of a symbolic link, not the link.
std::string SavedPath(const std::string& requested_path) {
    struct stat st {};
    // lstat looks at the link itself, where stat would already follow it. If the target cannot be
    // resolved, the path is returned as given.
    if (::lstat(requested_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(requested_path.c_str(), nullptr)) {
            std::string path = resolved;
            std::free(resolved);
            return path;
        }
    }
    return requested_path;
}

// One temporary name per process, as the save files use: a second process saving at the same
// time never writes into this one's copy.
std::string CopyName(const std::string& path, long pid) {
    // For process 4242 the copy is "quenrow.ini.4242.kqtmp". It lies in the same folder as the
    // file, which the rename needs, since it cannot cross file systems.
    return fmt::format("{}.{}.kqtmp", path, pid);
}

// Removes the copies beside the settings file that a save killed midway left: "<file>.<pid>.kqtmp"
// (and those of "<file>.bad") of a process that no longer runs.
void RemoveDeadCopies(const std::string& requested_path) {
    const std::filesystem::path path = SavedPath(requested_path);
    // A bare file name has an empty parent path, which stands for the current folder.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    for (const std::filesystem::path& copy :
         Common::FS::RemoveCopiesOfEndedProcesses(folder, path.filename().string(), ".kqtmp")) {
        std::printf("Settings: removed %s (a save interrupted earlier; the settings file is whole)\n",
                    copy.c_str());
    }
}

// Writes `contents` to a new file beside `path` and renames it over `path`. The old file stays
// whole until the rename, and the rename is atomic, so a reader or a crash sees either version.
// 0 or the errno of the step that failed.
int ReplaceFileAtomically(const std::string& requested_path, const std::string& contents) {
    // Saving through a symbolic link updates the file it points to, not the link.
    const std::string path = SavedPath(requested_path);
    const std::string temp = CopyName(path, static_cast<long>(::getpid()));
    // The copy starts out accessible to the owner alone and gets its final permissions below.
    // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail if that name
    // is a symbolic link.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    struct stat st {};
    // Keep the old file's permission bits; a new file gets the usual 0666 less the umask.
    if (::stat(path.c_str(), &st) == 0) {
        error = ::fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
    } else {
        // The mask can be read only by setting another, so it is set to 0 and put back. With a
        // mask of 022 the new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    std::size_t written = 0;
    while (error == 0 && written < contents.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from what has been written.
        // An interrupted call is repeated, and a result of 0 is turned into ENOSPC so that the
        // loop ends.
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        error = n > 0 ? 0 : (n < 0 ? errno : ENOSPC);
        written += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the real
    // name on an incomplete file.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // The descriptor is closed even after a failure, but an error from close does not hide an
    // earlier one.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    // After any failed step the copy is removed and the old file remains under its name.
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The new name is durable once its folder is synced; the contents are already.
    FsyncDirectoryOf(path);
    // A failed folder sync is not reported, as the new file is already in place by then.
    return 0;
}

// Before a save rewrites a file that had lines it will not keep as they stood (no '=', a value
// that was not taken), the old file is kept beside it as "<file>.bad" (one copy, replaced by the
// next), so that nothing the player wrote is lost without a trace.
void KeepDamaged(const std::string& requested_path) {
    const std::string path = SavedPath(requested_path);
    const std::optional<std::string> text = ReadText(path);
    if (!text) {
        return;
    }
    Problems problems;
    // The file is parsed again into a throwaway object, so the live settings do not change. This
    // also means that bad environment variables never cause a ".bad" copy.
    Values scratch;
    ApplyText(scratch, *text, path, &problems);
    if (std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return p.damage; })) {
        return;
    }
    const std::string bad = path + ".bad";
    // A copy that cannot be written is printed but does not stop the save.
    if (const int error = ReplaceFileAtomically(bad, *text); error != 0) {
        std::printf("Settings: cannot keep %s as %s (%s)\n", path.c_str(), bad.c_str(), std::strerror(error));
    } else {
        std::printf("Settings: %s had lines this save does not keep; the old file is kept as %s\n", path.c_str(),
                    bad.c_str());
    }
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
    // An empty KQ_CONFIG counts as unset. The default name is relative to the current folder.
    return (config != nullptr && config[0] != '\0') ? std::string(config) : "quenrow.ini";
}

void Load() {
    Values& v = g_values;
    // Effects get their defaults before the file is read, so a key missing there ends up at its
    // default.
    for (int e = 0; e < EffectCount; ++e) {
        v.effects[e] = Effects[e].default_on;
    }

    const std::string path = SettingsPath();
    RemoveDeadCopies(path);
    Problems problems;
    if (const std::optional<std::string> text = ReadText(path)) {
        ApplyText(v, *text, path, &problems);
        std::printf("Settings: %s\n", path.c_str());
    }
    if (const char* upscaler = std::getenv("KQ_UPSCALER")) {
        // Unlike the file, an unknown value means off and fsr411 stays fsr411.
        const int found = IndexOf(kUpscalerNames, std::string_view{upscaler});
        v.upscaler = found >= 0 ? found : UpscalerOff;
        if (found < 0) {
            problems.push_back({fmt::format("KQ_UPSCALER={} is not {}; off is used", upscaler,
                                            NameList(kUpscalerNames)),
                                false});
        }
    }
    // These variables go through Set under the file's key, so the same ranges and words apply to
    // them. They come after the file and therefore win over it.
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
            // Origin keeps a reference to this string, so it needs a name that lives until Set
            // returns.
            const std::string where = variable;
            Set(v, Origin{where, key, Trim(value), &problems});
        }
    }
    for (const Problem& problem : problems) {
        std::printf("Settings: %s\n", problem.text.c_str());
    }
    std::fflush(stdout);
    if (const char* jitter = std::getenv("KQ_JITTER")) {
        // Read as a number: 0 or text without leading digits turns jitter off, and any other
        // number turns it on, which the file cannot do.
        v.jitter = std::strtol(jitter, nullptr, 10) != 0;
    }

    // Taken once file and environment have both been applied, so the startup values are those the
    // session really begins with.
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
    // The file is read anew at each save, so unknown lines added since Load are carried over too.
    std::FILE* file = std::fopen(SettingsPath().c_str(), "r");
    if (file == nullptr) {
        return result;
    }
    LineReader reader(file);
    std::string line;
    while (reader.Next(line)) {
        const std::string_view trimmed = Trim(line);
        const auto eq = trimmed.find('=');
        // Comments are left out, which also keeps the heading that Save writes from piling up. A
        // line with '=' is not empty after trimming, so front is valid by the time it is called.
        if (eq == std::string_view::npos || trimmed.front() == '#' || Trim(trimmed.substr(0, eq)).empty()) {
            continue;
        }
        if (IsManagedKey(Trim(trimmed.substr(0, eq)))) {
            continue;
        }
        result += line;
        // A last line without a newline gets one, so that lines added after it do not run into it.
        if (line.back() != '\n') {
            result += '\n';
        }
    }
    std::fclose(file);
    return result;
}

bool Save(std::string* problem) {
    // Writes the live values, so an override that came from the environment in this run also ends
    // up in the file.
    const Values& v = g_values;
    const std::string path = SettingsPath();
    // Both this and KeepDamaged read the old file and must run before it is replaced.
    const std::string foreign = ForeignLines();
    KeepDamaged(path);

    std::string out;
    const auto line = [&out](std::string_view key, const auto& value) {
        fmt::format_to(std::back_inserter(out), "{}={}\n", key, value);
    };
    const auto flag = [&line](std::string_view key, bool value) { line(key, value ? 1 : 0); };
    const auto real = [&out](std::string_view key, float value) {
        // Two decimals are kept: 0.333 is written as 0.33 and comes back as that on the next load.
        fmt::format_to(std::back_inserter(out), "{}={:.2f}\n", key, value);
    };

    out += "# Quenrow settings (in-game menu: Insert / L3+R3)\n";
    // An fsr411 chosen through the environment is written under that name, but Set reads it back
    // as FSR 4.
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
    // Read once, so both tests below work on the same value.
    const int live = v.live_resolution;
    line("live_resolution", live < 0 ? "auto" : (live > 0 ? "1" : "0"));
    // Unknown lines follow the managed ones in their old order.
    out += foreign;

    if (const int error = ReplaceFileAtomically(path, out); error != 0) {
        std::printf("Settings: cannot write %s (%s)\n", path.c_str(), std::strerror(error));
        std::fflush(stdout);
        if (problem != nullptr) {
            *problem = std::strerror(error);
        }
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
    // FSR 4.1.1 counts as supported only together with FSR 4: with false and true, both end up
    // unsupported.
    v.fsr411_supported = fsr4 && fsr411;
    const int upscaler = v.upscaler;
    if ((upscaler == UpscalerFsr4 && !fsr4) || (upscaler == UpscalerFsr411 && !(fsr4 && fsr411))) {
        v.fsr4_problem = "GPU does not support the selected FSR 4 shaders; using FSR 3.1";
        std::printf("Upscaler: %s unsupported on this GPU; falling back to FSR 3.1 before the first "
                    "frame\n",
                    UpscalerName(upscaler));
        std::fflush(stdout);
        // Only the live choice changes and startup_upscaler keeps the requested one.
        // ResolutionNeedsRestart looks just at off and TAA, so this switch does not ask for a
        // restart.
        v.upscaler = UpscalerFsr3;
    }
}

void ConfigureDlssSupport(bool available, const char* problem) {
    Values& v = g_values;
    v.dlss_supported = available;
    // Each call adds a new text at the front. The nodes of a forward_list do not move, so pointers
    // to earlier texts remain valid.
    g_kept_problems.emplace_front(problem != nullptr ? problem : "");
    const std::string& kept = g_kept_problems.front();
    if (available) {
        v.dlss_problem = nullptr;
        return;
    }
    // An empty reason is stored as null, and the printed line below names the likely missing
    // libraries instead.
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
    // Only whether the variable is set to something matters here; its content is not looked at.
    return value != nullptr && value[0] != '\0';
}

int RenderPreset() {
    const Values& v = g_values;
    if (FixedRenderSession()) {
        // With a fixed render resolution the preset stays the one from startup, whatever the menu
        // has chosen since.
        return v.startup_preset;
    }
    // TAA runs at native resolution: with preset 3 chosen the result is still NativeAA, and the
    // stored preset comes back once another upscaler is selected.
    return v.upscaler == UpscalerTaa ? NativeAA : v.preset.load();
}

bool ResolutionNeedsRestart() {
    const Values& v = g_values;
    const bool wide_now = IsOutputWide(v.output_res);
    // Crossing the 16:9 limit in either direction needs a restart. A change between two sizes on
    // the same side needs one only in a fixed session, further down.
    if (wide_now != IsOutputWide(v.startup_output_res)) {
        return true;
    }
    // The HUD position counts only for wide output; on other shapes a change to it is ignored.
    if (wide_now && v.hud_position != v.startup_hud_position) {
        return true;
    }
    if (!FixedRenderSession()) {
        return false;
    }
    const int upscaler = v.upscaler;
    // In a fixed session a new preset or size counts, as does turning upscaling on or off. Going
    // from fsr3 to dlss does not.
    if (v.preset != v.startup_preset || v.output_res != v.startup_output_res ||
        ((upscaler == UpscalerOff) != (v.startup_upscaler == UpscalerOff))) {
        return true;
    }
    // Switching to or from TAA is the last change that counts.
    return (upscaler == UpscalerTaa) != (v.startup_upscaler == UpscalerTaa);
}

} // namespace KqSettings
