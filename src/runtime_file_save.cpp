// Guest file system: save copies. A save file opened for writing is written to a copy beside it that
// replaces it, durably, when the handle closes; copies left by a killed run are removed at mount.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_services.h"
#include "runtime_status.h"
#include "runtime_file_faults.h"
#include "runtime_file_internal.h"

namespace guest_files {

// Finds the path holding the newest content of `real`: the copy of an open handle, else a copy now
// being committed, else the file itself. Caller holds `lock`. `writer` is set only when an open
// handle matches, so the caller must give it a starting value.
std::string CurrentCopyLocked(const std::string& real, int* writer) {
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        File& f = files[fd];
        if (f.used.load(std::memory_order_relaxed) == kSlotOpen && !f.temp.empty() && f.commit == real) {
            if (writer != nullptr) {
                *writer = fd;
            }
            return f.temp;
        }
    }
    // Searched after the open handles, because a handle opened during a commit starts from that
    // commit's copy and so is the newer of the two.
    for (const Commit& c : committing) {
        if (c.commit == real) {
            return c.temp;
        }
    }
    return real;
}

// The lock is released on return, so the path can go out of date before it is used; OpenSaveCopy
// retries for that reason.
std::string CurrentCopy(const std::string& real) {
    std::lock_guard guard(lock);
    return CurrentCopyLocked(real, nullptr);
}

// Copies in `committing` count as well as those of open handles, so RemoveStale does not delete
// one that is about to replace its file.
bool IsOpenCopy(const std::string& path) {
    std::lock_guard guard(lock);
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        if (files[fd].used.load(std::memory_order_relaxed) == kSlotOpen && files[fd].temp == path) {
            return true;
        }
    }
    return std::any_of(committing.begin(), committing.end(), [&](const Commit& c) { return c.temp == path; });
}

// The copy sits in the same folder as its file and ends in the suffix RemoveStale looks for. With
// the counter at 4, the copy of save.dat is save.dat.5 followed by kTempSuffix.
std::string TempName(const std::string& real) {
    return real + "." + std::to_string(temp_sequence.fetch_add(1) + 1) + std::string(kTempSuffix);
}

// Copies the whole of `source` into `out`. 0 or a host errno.
int CopyInto(const std::string& source, int out, const std::string& out_path) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    // Without memory for the block the result is ENOMEM, not an exception, and the loop is skipped
    // so that `in` still gets closed.
    std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlock]);
    int error = block ? 0 : ENOMEM;
    while (error == 0) {
        const ssize_t n = ::read(in, block.get(), kCopyBlock);
        if (n < 0) {
            // An interrupted read leaves `error` at 0, so `continue` tries again; any other
            // failure ends the loop through its condition.
            if (errno != EINTR) {
                error = errno != 0 ? errno : EIO;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        // A failed write also ends the loop. The partly filled output is left for the caller to
        // remove.
        error = DurableWrite(out, block.get(), static_cast<size_t>(n), out_path);
    }
    close(in);
    return error;
}

// A save file opened for writing: a fresh copy of its current content (none with O_TRUNC) that the
// handle writes instead of the file. 0 or a host errno.
int OpenSaveCopy(const std::string& real, int flags, int host_flags, Opened& out) {
    // Attempts run from 0 to 3, so a copy that keeps vanishing is tried four times at most.
    for (int attempt = 0;; ++attempt) {
        const std::string current = CurrentCopy(real);
        struct stat st{};
        const bool exists = stat(current.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) {
            return errno;
        }
        // Anything but a regular file is opened directly, and `commit` and `temp` stay as they
        // were, so no copy is involved.
        if (exists && !S_ISREG(st.st_mode)) {
            out.host = open(real.c_str(), host_flags, 0666);
            return out.host >= 0 ? 0 : errno;
        }
        if (exists && (flags & kGuestOpenCreate) && (flags & kGuestOpenExclusive)) {
            return EEXIST;
        }
        if (!exists && !(flags & kGuestOpenCreate)) {
            return ENOENT;
        }
        const std::string temp = TempName(real);
        // O_EXCL makes the open fail if the name is already on disk, so an existing file is not
        // overwritten.
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return errno;
        }
        // A new file or a truncating open starts from an empty copy.
        int error = exists && !(flags & kGuestOpenTruncate) ? CopyInto(current, fd, temp) : 0;
        // close can report a write error that came late, so it counts as a failed copy, but an
        // earlier error is kept.
        if (close(fd) != 0 && error == 0) {
            error = errno;
        }
        // Only a vanished copy is worth another try. ENOENT on `real` itself goes back to the
        // caller.
        if (error == ENOENT && current != real && attempt < 3) {
            // The copy landed on the real file while we read it: start again from the new content.
            unlink(temp.c_str());
            continue;
        }
        if (error != 0) {
            unlink(temp.c_str());
            return error;
        }
        // Reopened with the access the guest asked for. Only the access mode and O_APPEND are
        // carried over, since an O_TRUNC in `host_flags` would wipe the content just copied.
        const int access = host_flags & (O_ACCMODE | O_APPEND);
        out.host = open(temp.c_str(), access | O_CLOEXEC);
        if (out.host < 0) {
            error = errno;
            unlink(temp.c_str());
            return error;
        }
        // Filled in last, once nothing can fail any more; the error paths above have already
        // unlinked the copy.
        out.commit = real;
        out.temp = temp;
        return 0;
    }
}


void RemoveStale(const std::string& folder, int depth) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    // Subfolders are collected first and entered after closedir, so the recursion holds one
    // directory handle at a time, however deep it goes.
    std::vector<std::string> subfolders;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        // Skips "." and "..", which would make the walk loop or climb out of the folder, and
        // hidden entries with them.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        struct stat st{};
        // Links are not followed, and a link is neither a folder nor a regular file, so it is
        // neither entered nor removed.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string path = folder + "/" + std::string(name);
        if (S_ISDIR(st.st_mode)) {
            if (depth < kStaleDepth) {
                subfolders.push_back(path);
            }
        } else if (S_ISREG(st.st_mode) && name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix) &&
                   !IsOpenCopy(path) && unlink(path.c_str()) == 0) {
            std::printf("Runtime: removed %s (a save interrupted earlier; the file it would have replaced is intact)\n",
                        path.c_str());
        }
    }
    closedir(dir);
    for (const std::string& sub : subfolders) {
        RemoveStale(sub, depth + 1);
    }
}

// Creates each missing parent in turn. The search starts one past the previous slash, so "/a/b"
// makes "/a", then "/a/b", and the leading slash never yields an empty name.
bool MakeFolders(const std::string& path) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (!partial.empty() && mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // mkdir reports EEXIST for a plain file too, so the last check makes sure that the path really
    // is a folder.
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Results of the two export forms.

} // namespace guest_files

using namespace guest_files;

void runtime_file_remove_stale(const char* folder) {
    if (folder != nullptr) {
        RemoveStale(folder, 0);
    }
}

// `host` must not be null, as it goes straight into a std::string; `replaced` may be.
int runtime_file_replace(const char* host, const void* data, size_t size, bool* replaced) {
    const std::string real = host;
    bool local = false;
    return ReplaceThrough(real, TempName(real), O_EXCL, data, size, replaced != nullptr ? replaced : &local);
}

int runtime_file_replace_guest(const char* host, const void* data, size_t size, bool* replaced) {
    bool local = false;
    bool* out = replaced != nullptr ? replaced : &local;
    *out = false;
    // The callback stores its error here and returns true only for EFAULT. Other errors reach the
    // caller through this variable.
    int error = 0;
    if (!runtime_guest_host_call(data, size, kGuestAccessRead, [&] {
            error = runtime_file_replace(host, data, size, out);
            return error == EFAULT;
        })) {
        return EFAULT;
    }
    return error;
}
