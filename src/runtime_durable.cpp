// Durable host writes: every write, flush, rename and folder flush that makes the player's data
// survive a crash or a full disk, each through the test seam of runtime_file_faults.h. Beside the
// guest file system so that a library writing a whole file of its own (key bindings, trophies)
// needs nothing else of it.
#include "runtime_durable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compat_win.h"
#include "runtime_file.h"
#include "runtime_file_faults.h"

namespace guest_files {

namespace {

// The fault seam (runtime_file_faults.h).
std::atomic<bool> fault_armed{false};
std::mutex fault_lock;
uint64_t fault_nth = 0;
int fault_error = 0;
std::vector<std::string> fault_calls;

// 0, or the error a test asked this call to fail with.
int Fault(const char* kind, const std::string& path) {
    if (!fault_armed.load(std::memory_order_relaxed)) {
        return 0;
    }
    std::lock_guard guard(fault_lock);
    fault_calls.push_back(std::string(kind) + " " + path);
    return fault_calls.size() == fault_nth ? fault_error : 0;
}

} // namespace

ssize_t DurableWriteOnce(int fd, const void* data, size_t size, const int64_t* offset, const std::string& path) {
    if (const int error = Fault("write", path); error != 0) {
        errno = error;
        return -1;
    }
    return offset != nullptr ? compat_pwrite(fd, data, size, *offset) : ::write(fd, data, size);
}

int DurableWrite(int fd, const void* data, size_t size, const std::string& path) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = DurableWriteOnce(fd, bytes, size, nullptr, path);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC; // a regular file that takes nothing has no room
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int DurableFlush(int fd, const std::string& path) {
    if (const int error = Fault("flush", path); error != 0) {
        return error;
    }
    return fsync(fd) == 0 ? 0 : errno;
}

int DurableRename(const std::string& from, const std::string& to) {
    if (const int error = Fault("rename", to); error != 0) {
        return error;
    }
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Forces the folder holding `path` to the disk, so that a rename into it survives a crash.
int SyncFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (const int error = Fault("folder", folder); error != 0) {
        return error;
    }
    // A folder that cannot be opened, or whose file system keeps no folder flush (EINVAL), has
    // nothing more to force.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return error;
}

int CommitCopy(int fd, const std::string& temp, const std::string& real, bool* replaced) {
    *replaced = false;
    int error = DurableFlush(fd, temp);
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        error = DurableRename(temp, real);
    }
    if (error != 0) {
        unlink(temp.c_str());
        return error;
    }
    *replaced = true;
    return SyncFolderOf(real);
}

// Writes `data` to `temp`, forces it to the disk, renames it over `real` and forces the folder's
// entry to the disk. On a failure before the rename the copy is removed and `real` is untouched;
// a failed folder flush is reported although `real` already holds the new content.
int ReplaceThrough(const std::string& real, const std::string& temp, int create, const void* data, size_t size,
                   bool* replaced) {
    *replaced = false;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create, 0666);
    if (fd < 0) {
        return errno;
    }
    if (const int error = DurableWrite(fd, data, size, temp); error != 0) {
        close(fd);
        unlink(temp.c_str());
        return error;
    }
    return CommitCopy(fd, temp, real, replaced);
}

} // namespace guest_files

using namespace guest_files;

int runtime_file_replace_through(const char* host, const char* temp, const void* data, size_t size,
                                 bool* replaced) {
    bool local = false;
    return ReplaceThrough(host, temp, O_TRUNC, data, size, replaced != nullptr ? replaced : &local);
}


int runtime_file_append(const char* host, const void* data, size_t size) {
    const int fd = open(host, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    struct stat st{};
    int error = fstat(fd, &st) == 0 ? 0 : errno;
    if (error == 0) {
        error = DurableWrite(fd, data, size, host);
        // A piece of the text would read as a damaged line: take it back.
        if (error != 0 && ftruncate(fd, st.st_size) != 0) {
            std::fprintf(stderr, "Runtime: %s keeps a partial line (%s)\n", host, std::strerror(errno));
        }
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

void runtime_file_fault_arm(uint64_t nth, int error) {
    std::lock_guard guard(fault_lock);
    fault_calls.clear();
    fault_nth = nth;
    fault_error = error;
    fault_armed.store(true, std::memory_order_relaxed);
}

std::vector<std::string> runtime_file_fault_disarm() {
    std::lock_guard guard(fault_lock);
    fault_armed.store(false, std::memory_order_relaxed);
    fault_nth = 0;
    return std::move(fault_calls);
}
