// The GPU library's user folders and a few path helpers.
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Common::FS {

enum class PathType {
    UserDir = 0,
    LogDir = 1,
    ScreenshotsDir = 2,
    ShaderDir = 3,
    TempDataDir = 4,
    GameDataDir = 5,
    SysModuleDir = 6,
    DownloadDir = 7,
    CapturesDir = 8,
    CheatsDir = 9,
    PatchesDir = 10,
    MetaDataDir = 11,
    CustomTrophy = 12,
    CustomConfigs = 13,
    CacheDir = 14,
    FontsDir = 15,
    TrophyDir = 16,
    HomeDir = 17,
    CustomModulesDir = 18,
    LicensesDir = 19,
};

/// The folder of a kind. The table is built at the first call: the user folder is KQ_GPU_USER_DIR
/// as it is then (the bridge sets it to the runtime's user folder before the GPU library starts),
/// else "user" in the working directory; every folder is created then, and "Notice.txt" written
/// in "custom_trophy" when it is not there. Setting the variable later changes nothing.
/// Read-only after the first call: safe from any thread.
const std::filesystem::path& GetUserPath(PathType type);
std::string GetUserPathString(PathType type);

/// Replaces a kind's folder when `new_path` is an existing directory; otherwise logs an error.
/// Not safe against concurrent readers.
void SetUserPath(PathType type, const std::filesystem::path& new_path);

std::string PathToUTF8String(const std::filesystem::path& path);

/// False (with an error line) for an empty path or one of 260 or more UTF-16 code units.
bool ValidatePath(const std::filesystem::path& path);

/// The "eboot.bin" of the game folder named `game_id` at or below `dir` (a game folder holds
/// "sce_sys/param.sfo" and "eboot.bin"), searching subfolders up to `max_depth` levels deep.
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& dir, const std::string& game_id,
                                                  int max_depth);

/// Total size of the regular files below `path`; 0 when it is not a directory.
u64 GetDirectorySize(const std::filesystem::path& path);

/// Moves `source` over `destination` so that `destination` always holds either its old contents
/// or all of the new ones, even across a crash or power loss: the source's data is forced to the
/// disk, renamed over the destination, and the folder's entry is forced to the disk too.
bool ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Writes all of `bytes` to `fd`, again after an interrupted write. Returns 0, or the errno of the
/// write that failed (a write that makes no progress counts as ENOSPC).
int WriteAll(int fd, std::span<const std::byte> bytes);

/// Writes `bytes` as the file `name` in `folder`, which is created with its parents when missing:
/// through the copy CopyOf(name, this process) renamed over the name, so the file is either the
/// old one or all of the new one (a failed write removes the copy). Neither the folder nor the
/// file is reached through a symbolic link. The first write into a folder in a process removes the
/// copies there of processes that have ended. Returns 0, or the errno of the step that failed (a
/// write that makes no progress counts as ENOSPC). Logs nothing: the caller decides what a failure
/// means.
int WriteFileNoFollow(const std::filesystem::path& folder, const std::string& name, std::span<const std::byte> bytes);

/// The name of the copy through which process `pid` replaces `name`: "<name>.<pid>.tmp".
std::string CopyOf(const std::string& name, long pid);

/// Removes the regular files of `folder` named "<prefix>...<.pid><suffix>" whose process has
/// ended: the copies that writes of killed runs left. Returns their paths. Logs nothing.
std::vector<std::filesystem::path> RemoveCopiesOfEndedProcesses(const std::filesystem::path& folder,
                                                                std::string_view prefix, std::string_view suffix);

/// Opens `path` read-only for a library or asset the program will load or run: only an absolute path
/// naming a regular file that group and others cannot write, in a folder that group and others cannot
/// write either; neither the file nor its folder may be reached through a symbolic link at their last
/// component. Returns the descriptor (close-on-exec; the caller closes it), or -errno: EINVAL for a
/// relative path, ELOOP for a link, EPERM for a writable file or folder, EISDIR (or ENXIO) for
/// anything but a regular file, or the errno of the open that failed. Logs nothing.
int OpenTrustedFile(const std::filesystem::path& path);

} // namespace Common::FS
