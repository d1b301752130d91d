/*
 * Keeps one process-wide table from folder kind to path and offers stateless path helpers beside
 * it. GetUserPath and SetUserPath both reach the table through Table(), so whichever runs first
 * builds it and creates the folders on disk. The filesystem queries report through a local
 * error_code, so a path that cannot be examined is handled as absent. The game search puts every
 * candidate folder through one check, GameEboot, and calls itself for subfolders.
 */
#include "common/path_util.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "common/error.h"
#include "common/string_util.h"
#include "shim/common/log.h"

namespace fs = std::filesystem;

namespace Common::FS {
namespace {

// Each kind except UserDir needs a row here, because GetUserPath looks it up with at(), which
// throws for a missing key. UserDir is the root itself and is added by the constructor.
constexpr std::pair<PathType, const char*> kUserFolders[] = {
    {PathType::LogDir, "log"},
    {PathType::ScreenshotsDir, "screenshots"},
    {PathType::ShaderDir, "shader"},
    {PathType::GameDataDir, "data"},
    {PathType::TempDataDir, "temp"},
    {PathType::SysModuleDir, "sys_modules"},
    {PathType::DownloadDir, "download"},
    {PathType::CapturesDir, "captures"},
    {PathType::CheatsDir, "cheats"},
    {PathType::PatchesDir, "patches"},
    {PathType::MetaDataDir, "game_data"},
    {PathType::CustomTrophy, "custom_trophy"},
    {PathType::CustomConfigs, "custom_configs"},
    {PathType::CacheDir, "cache"},
    {PathType::FontsDir, "fonts"},
    {PathType::TrophyDir, "trophy"},
    {PathType::HomeDir, "home"},
    {PathType::CustomModulesDir, "custom_modules"},
    {PathType::LicensesDir, "licenses"},
};

// Says only what the program does with the folder: nothing reads it yet.
constexpr const char* kTrophyNotice =
    "Custom trophy files\n"
    "\n"
    "This folder is kept for custom trophy images and sounds, but this version reads nothing\n"
    "from it. A trophy card shows the trophy's name and grade from trophy-names.txt in the user\n"
    "folder and its icon from the game's trophy package; it plays no sound.\n";

// The root is created before the loop because create_directory makes only one level and needs its
// parent. A path is recorded whether or not its folder could be created.
struct UserPaths {
    UserPaths() {
        const char* env = std::getenv("KQ_GPU_USER_DIR");
        std::error_code ec;
        const fs::path user_dir = env ? fs::path{env} : fs::current_path(ec) / "user";
        fs::create_directories(user_dir, ec);
        paths.emplace(PathType::UserDir, user_dir);
        for (const auto& [type, name] : kUserFolders) {
            const fs::path dir = user_dir / name;
            fs::create_directory(dir, ec);
            paths.emplace(type, dir);
        }
        // Written once: a notice the player edited or removed stays as it is.
        const fs::path notice = paths.at(PathType::CustomTrophy) / "Notice.txt";
        // symlink_status does not follow links, so even a dangling link under this name counts as
        // present and is not written through.
        if (!fs::exists(fs::symlink_status(notice, ec))) {
            std::ofstream{notice, std::ios::binary} << kTrophyNotice;
        }
    }
    std::unordered_map<PathType, fs::path> paths;
};

// Built at the first use, so that nothing is created before the runtime has chosen the folder (a
// run that never uses it, such as a usage error, creates nothing).
UserPaths& Table() {
    static UserPaths table;
    return table;
}

} // namespace

// The reference points into the table, so a later SetUserPath for the same kind changes what its
// holder sees.
const fs::path& GetUserPath(PathType type) {
    return Table().paths.at(type);
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& new_path) {
    std::error_code ec;
    if (!fs::is_directory(new_path, ec)) {
        LOG_ERROR(Common_Filesystem, "Filesystem object at new_path={} is not a directory", PathToUTF8String(new_path));
        return;
    }
    // Only this kind changes: replacing UserDir leaves the other folders under the old root.
    Table().paths.insert_or_assign(type, new_path);
}

std::string PathToUTF8String(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return U8stringToString(u8);
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR(Common_Filesystem, "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    // A length of 259 passes and 260 fails; a character above U+FFFF counts as two.
    if (UTF8ToUTF16W(PathToUTF8String(path)).size() >= 260) {
        LOG_ERROR(Common_Filesystem, "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

namespace {
std::optional<fs::path> GameEboot(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec) && fs::exists(dir / "sce_sys" / "param.sfo", ec) && fs::exists(dir / "eboot.bin", ec)) {
        return dir / "eboot.bin";
    }
    return std::nullopt;
}
} // namespace

// Nearest matches win: `dir` itself, then its direct children, then subfolders depth first. With
// max_depth 0, dir/ID is still found; dir/a/ID needs 1.
std::optional<fs::path> FindGameByID(const fs::path& dir, const std::string& game_id, int max_depth) {
    if (dir.filename() == game_id) {
        if (auto found = GameEboot(dir)) {
            return found;
        }
    }
    if (auto found = GameEboot(dir / game_id)) {
        return found;
    }
    // The ".zar" entry matches only if it is a directory holding both files.
    if (auto found = GameEboot(dir / (game_id + ".zar"))) {
        return found;
    }
    if (max_depth > 0) {
        std::error_code ec;
        // A failed is_directory does not end the loop, since increment resets ec before the
        // condition tests it.
        for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) {
                if (auto found = FindGameByID(it->path(), game_id, max_depth - 1)) {
                    return found;
                }
            }
        }
    }
    return std::nullopt;
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        return 0;
    }
    u64 total = 0;
    // Linked directories are not entered by default, and an iteration error ends the walk with the
    // total so far.
    for (fs::recursive_directory_iterator it{path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            total += it->file_size(ec);
        }
    }
    return total;
}

} // namespace Common::FS
