// Tree removal and durable replacement. Kept apart from the user-folder table, whose start-up
// work must not come along with every program that only needs these.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/path_util.h"
#include "shim/common/log.h"

namespace fs = std::filesystem;

namespace Common::FS {

namespace {

// Removes `name` inside the folder `dir_fd`, never following a link. Returns 0 or an errno.
int RemoveAt(int dir_fd, const char* name) {
    struct stat st{};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A read-only file goes as long as its folder is writable, which the caller ensures.
        return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    // A folder without read, write or search permission cannot be emptied: grant them first.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
        fchmodat(dir_fd, name, (st.st_mode & 07777) | S_IRWXU, 0);
    }
    int first_error = 0;
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        first_error = errno;
    } else if (DIR* dir = fdopendir(fd)) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const int error = RemoveAt(fd, entry->d_name);
            if (error != 0 && first_error == 0) {
                first_error = error;
            }
        }
        closedir(dir);
    } else {
        first_error = errno;
        close(fd);
    }
    if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
        first_error = errno;
    }
    return first_error;
}

bool SyncPath(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

int RemoveTree(const fs::path& path) {
    return RemoveAt(AT_FDCWD, path.c_str());
}

bool ReplaceFile(const fs::path& source, const fs::path& destination) {
    if (!SyncPath(source, O_RDONLY)) {
        LOG_ERROR(Common_Filesystem, "Failed to commit the file at path={}, ec_message={}", source.string(),
                  GetLastErrorMsg());
        return false;
    }
    if (rename(source.c_str(), destination.c_str()) != 0) {
        LOG_ERROR(Common_Filesystem, "Failed to move the file at path={} to path={}, ec_message={}",
                  source.string(), destination.string(), GetLastErrorMsg());
        return false;
    }
    // The rename itself is durable only once the folder is on the disk.
    fs::path folder = destination.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace Common::FS
