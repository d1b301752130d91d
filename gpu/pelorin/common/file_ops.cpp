// Durable replacement and link-safe writes. Kept apart from the user-folder table, whose start-up work must not come
// along with every program that only needs it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "common/path_util.h"
#include "shim/common/log.h"

namespace fs = std::filesystem;

namespace Common::FS {

namespace {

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

int WriteFileNoFollow(const fs::path& folder, const std::string& name, std::span<const std::byte> bytes) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return errno;
    }
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int open_error = errno;
    close(dir);
    if (fd < 0) {
        return open_error;
    }
    if (const int error = WriteAll(fd, bytes); error != 0) {
        close(fd);
        return error;
    }
    return close(fd) == 0 ? 0 : errno;
}

int WriteAll(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : ENOSPC;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

int OpenTrustedFile(const fs::path& path) {
    if (!path.is_absolute() || !path.has_filename()) {
        return -EINVAL;
    }
    const fs::path folder = path.parent_path();
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (dir < 0) {
        // A link to a folder fails as "not a folder"; say what it is.
        const int error = errno;
        return error == ENOTDIR && lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? -ELOOP : -error;
    }
    constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;
    if (fstat(dir, &info) != 0 || (info.st_mode & kForeignWrite) != 0) {
        close(dir);
        return -EPERM;
    }
    // Non-blocking: a FIFO planted under the name must not stall the open.
    const int fd = openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int open_error = errno;
    close(dir);
    if (fd < 0) {
        return -open_error;
    }
    int error = 0;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
    } else if ((info.st_mode & kForeignWrite) != 0) {
        error = EPERM;
    }
    if (error != 0) {
        close(fd);
        return -error;
    }
    return fd;
}

} // namespace Common::FS
