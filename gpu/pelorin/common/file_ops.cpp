// Durable replacement and link-safe writes. Kept apart from the user-folder table, whose start-up work must not come
// along with every program that only needs it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/error.h"
#include "common/path_util.h"
#include "shim/common/log.h"

namespace fs = std::filesystem;

namespace Common::FS {

namespace {

// fsync commits the file whatever descriptor wrote it, so a fresh read-only one is enough, for a
// folder as well.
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

// Committing the source before the rename keeps a crash from leaving the destination name on data
// that never reached the disk. False means the destination is unchanged.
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
    // A bare name such as "cache.bin" has an empty parent, which open would refuse.
    if (folder.empty()) {
        folder = ".";
    }
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
    return true;
}

// CopyOf("a.bin", 412) gives "a.bin.412.tmp", the form RemoveCopiesOfEndedProcesses takes apart
// again with the suffix ".tmp".
std::string CopyOf(const std::string& name, long pid) {
    return name + "." + std::to_string(pid) + ".tmp";
}

std::vector<fs::path> RemoveCopiesOfEndedProcesses(const fs::path& folder, std::string_view prefix,
                                                   std::string_view suffix) {
    std::vector<fs::path> removed;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return removed;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Between prefix and suffix there must be at least a dot and one digit, hence the 2.
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size() + 2) {
            continue;
        }
        // "<anything>.<pid><suffix>": the digits before the suffix, after a dot.
        const std::string_view head = name.substr(0, name.size() - suffix.size());
        const size_t dot = head.find_last_of('.');
        // In "a.bin.412.tmp" the head is "a.bin.412" with its last dot at 5, so dot and digits
        // take 9 - 5 = 4 characters. The limit of 10 leaves at most nine digits, which fit pid_t.
        if (dot == std::string_view::npos || dot < prefix.size() || dot + 1 == head.size() ||
            head.substr(dot + 1).find_first_not_of("0123456789") != std::string_view::npos || head.size() - dot > 10) {
            continue;
        }
        const long pid = std::strtol(std::string(head.substr(dot + 1)).c_str(), nullptr, 10);
        struct stat st {};
        // Signal 0 only probes: just ESRCH proves the process gone, while EPERM means it runs
        // under another user and its copy stays. Links and folders are left alone.
        if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) ||
            fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            removed.push_back(folder / std::string(name));
        }
    }
    closedir(dir);
    return removed;
}

int WriteFileNoFollow(const fs::path& folder, const std::string& name, std::span<const std::byte> bytes) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    // EEXIST also comes back for a link under the name, which the O_NOFOLLOW open below refuses.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return errno;
    }
    {
        // Copies that runs killed while writing here left behind go at this run's first write.
        static std::mutex swept_lock;
        static std::vector<fs::path> swept;
        // Held through the sweep, so another thread's first write to the folder waits for it.
        std::scoped_lock lock{swept_lock};
        if (std::find(swept.begin(), swept.end(), folder) == swept.end()) {
            swept.push_back(folder);
            RemoveCopiesOfEndedProcesses(folder, "", ".tmp");
        }
    }
    // Written to a copy renamed over the name, so the file is the old one or all of the new one.
    const std::string copy = CopyOf(name, static_cast<long>(getpid()));
    // Resolved against the open folder, so a link put in place of its path meanwhile changes
    // nothing.
    const int fd = openat(dir, copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
        error = WriteAll(fd, bytes);
        // close can be the first to report a failed write; an earlier error is kept.
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && renameat(dir, copy.c_str(), dir, name.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            unlinkat(dir, copy.c_str(), 0);
        }
    }
    close(dir);
    return error;
}

// write may take fewer bytes than offered: of 10, a return of 4 leaves a span of 6 for the next
// round.
int WriteAll(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Returning on 0 keeps the loop from spinning for ever; it is reported as a full disk.
        if (n <= 0) {
            return n < 0 ? errno : ENOSPC;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return 0;
}

// Returns a descriptor the caller must close, or a negated errno value.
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
    // Octal 022: a folder of mode 0775 leaves 020 and is refused, 0755 passes. Whoever can write
    // to the folder can swap the file.
    constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;
    if (fstat(dir, &info) != 0 || (info.st_mode & kForeignWrite) != 0) {
        close(dir);
        return -EPERM;
    }
    // Non-blocking: a FIFO planted under the name must not stall the open.
    const int fd = openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved first because close may overwrite errno.
    const int open_error = errno;
    close(dir);
    if (fd < 0) {
        return -open_error;
    }
    int error = 0;
    // Checked on the open descriptor, so the answer holds for the returned file even if the name
    // changes meanwhile.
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
