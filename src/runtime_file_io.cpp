// Guest file system: the guest descriptor table and the I/O on it (open, close, read, write, seek,
// stat, directory listings, truncation, renames and path operations).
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
#include "runtime_gpu_services.h"
#include "runtime_services.h"
#include "runtime_status.h"
#include "runtime_file_internal.h"

namespace guest_files {

// Carries out guest file operations on a fixed table of descriptors. An open reserves a slot,
// translates the path, opens the host file or takes a snapshot of a folder, and publishes the
// slot; reads, writes and seeks then find the host handle without the lock, and close empties the
// slot. A folder has no host handle (-1), only its listing and a position counted in entries.
// Writes to save files go to a copy, and the slot's `written` and `failed` marks, set by writes,
// truncations and flushes, decide at close whether the copy replaces the real file.
uint8_t EntryType(int dir_fd, const char* name) {
    struct stat st{};
    // Flag 0 follows symbolic links, so a link to a folder is listed as a folder; a link whose
    // target is gone fails here and gets type 0.
    if (fstatat(dir_fd, name, &st, 0) != 0) {
        return 0;
    }
    // The values are the directory entry types DT_DIR (4) and DT_REG (8); anything else is
    // reported as unknown.
    return S_ISDIR(st.st_mode) ? 4 : S_ISREG(st.st_mode) ? 8 : 0;
}

// Appends the entries of `folder` whose names are not in `seen`. False when it cannot be listed.
bool ListInto(const std::string& folder, Listing& listing, std::unordered_set<std::string>& seen) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        // The first folder listed wins: a name found in both overlay folders appears once, with
        // the type it has in the first.
        if (!seen.insert(entry->d_name).second) {
            continue;
        }
        listing.names.emplace_back(entry->d_name);
        // Names and types grow in step, because DoGetdents reads both with the same index.
        listing.types.push_back(EntryType(dirfd(dir), entry->d_name));
    }
    closedir(dir);
    return true;
}

// The snapshot of a folder, with the names its overlay twin adds. Null when it cannot be listed.
std::unique_ptr<Listing> ListFolder(const std::string& host, const std::string& twin) {
    try {
        auto listing = std::make_unique<Listing>();
        listing->names.reserve(64);
        listing->types.reserve(64);
        std::unordered_set<std::string> seen;
        if (!ListInto(host, *listing, seen)) {
            return nullptr;
        }
        // Only the main folder has to be listable. A twin that cannot be opened adds no names, and
        // the open still succeeds.
        if (!twin.empty() && twin != host) {
            ListInto(twin, *listing, seen);
        }
        return listing;
    } catch (const std::bad_alloc&) {
        // _exit does not flush stdio, so lines still buffered for stdout would be lost without
        // this.
        std::fflush(stdout);
        std::fputs("Out of memory listing directory\n", stderr);
        _exit(kStatusLoadError);
    }
}

void PrintSaveOpen(const char* path, int flags, int host, const std::string& temp) {
    std::printf("Save trace: open(%s, flags 0x%x) -> host %d%s%s\n", path, static_cast<unsigned>(flags), host,
                temp.empty() ? "" : ", copy ", temp.c_str());
}

// The counter runs whether or not tracing is on, since runtime_file_report prints it.
void CountMissing(const char* path) {
    missing.fetch_add(1, std::memory_order_relaxed);
    if (Traces().file) {
        std::printf("Runtime: open(%s) -> not found\n", path);
    }
}

void TraceOpened(const char* path, int fd, int host) {
    const Switches& traces = Traces();
    if (traces.audio && std::strstr(path, "sound/") != nullptr) {
        struct stat st{};
        // A folder's descriptor has no host handle and is shown with 0 bytes.
        const long long size = host >= 0 && fstat(host, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, size);
    }
    if (traces.mod && !traces.mods_dir.empty() && host >= 0 && mod_traces.load() < kModTraceLimit) {
        // The link under /proc/self/fd names the file that was really opened, so the test below
        // works on the result of the translation and not on the guest's path.
        const std::string opened = RealPath("/proc/self/fd/" + std::to_string(host));
        const std::string mods = RealPath(traces.mods_dir);
        // The load above is a cheap early exit; this fetch_add decides. It stands last so that
        // only opens below the mods folder use up the count, and threads racing here still print
        // at most 32 lines.
        if (!mods.empty() && opened.size() <= 260 && opened.size() > mods.size() && IsAtOrBelow(opened, mods) &&
            mod_traces.fetch_add(1) < kModTraceLimit) {
            std::printf("Mods: open %s -> %s\n", path, opened.c_str());
        }
    }
}

// Access value 3 is treated like 2 and opens for reading and writing.
int HostAccessFlags(int flags) {
    switch (flags & kGuestOpenAccessMask) {
    case 0:
        return O_RDONLY;
    case kGuestOpenWrite:
        return O_WRONLY;
    default:
        return O_RDWR;
    }
}

// The lowest free descriptor, reserved for an open in progress; -1 when all are taken.
int ReserveSlot() {
    std::lock_guard guard(lock);
    // Slots 0 to 2 are never used, as those numbers mean the process's own streams, which leaves
    // 1021 handles open at once.
    for (int fd = kFirstFd; fd < kFileLimit; ++fd) {
        if (files[fd].used.load(std::memory_order_relaxed) == kSlotFree) {
            // A reserved slot is skipped by other opens and refused by Slot, so the open in
            // progress can work without the lock.
            files[fd].used.store(kSlotReserved, std::memory_order_relaxed);
            return fd;
        }
    }
    return -1;
}

// For an open that failed after ReserveSlot; an opened slot is freed by DoClose, which also
// empties its fields.
void ReleaseSlot(int fd) {
    std::lock_guard guard(lock);
    files[fd].used.store(kSlotFree, std::memory_order_relaxed);
}

int OpenInSlot(int fd, const char* path, int flags);

int DoOpen(const char* path, int flags) {
    if (path != nullptr) {
        runtime_quit_on_open(path);
    }
    // Create, truncate and append count as writing even with read-only access: flags 0x400 alone
    // are refused. Null and empty paths are left for Translate to judge.
    if (path != nullptr && path[0] != '\0' && IsGameArea(path) && (flags & kWriteLikeFlags) != 0) {
        return -EROFS;
    }
    // The descriptor is taken before the host open, so that a full table never creates or
    // truncates a file it then cannot hand out.
    const int fd = ReserveSlot();
    if (fd < 0) {
        return -EMFILE;
    }
    const int result = OpenInSlot(fd, path, flags);
    // On success the slot is already published as open and must not be released.
    if (result < 0) {
        ReleaseSlot(fd);
    }
    return result;
}

// Does the host work for a reserved slot without holding the table's lock, so that a slow disk
// does not stall other threads. Returns `fd` or minus a host errno; after a failure the slot is
// still reserved and DoOpen gives it back.
int OpenInSlot(int fd, const char* path, int flags) {
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    const bool save = IsSavePath(path);
    std::unique_ptr<Listing> listing;
    Opened opened;
    struct stat st{};
    const int stat_result = stat(t.host.c_str(), &st);
    if (stat_result == 0 && S_ISDIR(st.st_mode)) {
        if ((flags & kGuestOpenAccessMask) != 0) {
            return -EISDIR;
        }
        // The names are fixed at this moment: files added or removed later do not shift the entry
        // positions a game may have remembered.
        listing = ListFolder(t.host, t.twin);
        if (!listing) {
            return -EACCES;
        }
    } else {
        if (flags & kGuestOpenDirectory) {
            // errno is still the one stat left, as nothing in between makes a host call.
            if (stat_result != 0 && errno == ENOENT) {
                CountMissing(path);
                return -ENOENT;
            }
            return stat_result != 0 ? -errno : -ENOTDIR;
        }
        int host_flags = HostAccessFlags(flags) | O_CLOEXEC;
        // The flags are translated one by one because the numbers differ: the guest's create bit,
        // 0x200, is O_TRUNC on x86 Linux.
        if (flags & kGuestOpenCreate) host_flags |= O_CREAT;
        if (flags & kGuestOpenTruncate) host_flags |= O_TRUNC;
        if (flags & kGuestOpenExclusive) host_flags |= O_EXCL;
        if (flags & kGuestOpenAppend) host_flags |= O_APPEND;
        int error = 0;
        if (save && (flags & kGuestOpenAccessMask) != 0) {
            error = OpenSaveCopy(t.host, flags, host_flags, opened);
            // A missing file, or one that exists despite the exclusive flag, is an ordinary answer
            // to the game and prints no error line.
            if (error != 0 && error != ENOENT && error != EEXIST) {
                std::fprintf(stderr, "Runtime: save file %s cannot be opened for writing (%s)\n", path,
                             std::strerror(error));
            }
        } else {
            // A save file is never changed in place, not even truncated by a read-only open.
            const std::string target = save ? CurrentCopy(t.host) : t.host;
            opened.host = open(target.c_str(), save ? host_flags & ~O_TRUNC : host_flags, 0666);
            error = opened.host >= 0 ? 0 : errno;
        }
        // Comes before the error check, so that failed opens are traced as well.
        if (save && Traces().save) {
            PrintSaveOpen(path, flags, opened.host, opened.temp);
        }
        if (error != 0) {
            if (error == ENOENT) {
                CountMissing(path);
            }
            return -error;
        }
    }
    {
        std::lock_guard guard(lock);
        File& f = files[fd];
        f.host.store(opened.host, std::memory_order_relaxed);
        f.written.store(0, std::memory_order_relaxed);
        f.failed.store(0, std::memory_order_relaxed);
        f.dir = std::move(listing);
        f.position = 0;
        std::snprintf(f.path, sizeof(f.path), "%s", path);
        f.save = save;
        f.commit = std::move(opened.commit);
        f.temp = std::move(opened.temp);
        // Must stay the last store: its release pairs with the acquire in Slot, so a thread that
        // sees the slot open also sees the fields set above.
        f.used.store(kSlotOpen, std::memory_order_release);
    }
    opens.fetch_add(1, std::memory_order_relaxed);
    TraceOpened(path, fd, opened.host);
    return fd;
}

// The slot of an open descriptor, or null.
File* Slot(int fd) {
    // The range test comes first, since the game can pass any number as a descriptor. Slots that
    // are free or only reserved give null.
    if (fd < kFirstFd || fd >= kFileLimit || files[fd].used.load(std::memory_order_acquire) != kSlotOpen) {
        return nullptr;
    }
    return &files[fd];
}

// The host handle for a transfer: descriptors 0 to 2 are the process's own; -1 when unusable.
int TransferHandle(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        return fd;
    }
    const File* f = Slot(fd);
    // A folder's handle is -1, which is why reading, writing or truncating a folder's descriptor
    // answers EBADF.
    return f != nullptr ? f->host.load(std::memory_order_relaxed) : -1;
}

int DoClose(int fd) {
    // Closing the process's own streams reports success but leaves them open.
    if (fd >= 0 && fd < kFirstFd) {
        return 0;
    }
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    int host;
    bool written;
    int failed;
    std::string path, commit, temp;
    bool save;
    std::unique_ptr<Listing> listing;
    {
        std::lock_guard guard(lock);
        // Checked again under the lock: two closes of the same descriptor may both pass Slot, but
        // only one may take the contents.
        if (f->used.load(std::memory_order_relaxed) != kSlotOpen) {
            return -EBADF;
        }
        host = f->host.exchange(-1);
        written = f->written.exchange(0) != 0;
        failed = f->failed.exchange(0);
        listing = std::move(f->dir);
        path = f->path;
        save = f->save;
        commit = std::move(f->commit);
        temp = std::move(f->temp);
        // A moved-from string has no guaranteed value, and a `temp` that is not empty marks a save
        // copy, so both are cleared.
        f->commit.clear();
        f->temp.clear();
        // Listed in the same locked section that frees the slot, so at no moment is a copy due for
        // commit found in neither table.
        if (!temp.empty() && written && failed == 0) {
            committing.push_back({commit, temp});
        }
        // From here another open may take this slot, so the rest of the close uses only the local
        // values and never `f`.
        f->used.store(kSlotFree, std::memory_order_release);
    }
    listing.reset();
    int error = 0;
    // Failure outranks `written`: if ten writes went through and the eleventh failed, none of the
    // ten reaches the real file.
    if (!temp.empty() && failed != 0) {
        // Not what the game wrote: the real file stays as it was.
        close(host);
        unlink(temp.c_str());
        error = failed;
        std::fprintf(stderr, "Runtime: save file %s not replaced (%s); the old one is kept\n", path.c_str(),
                     std::strerror(error));
    } else if (!temp.empty() && written) {
        bool replaced = false;
        error = CommitCopy(host, temp, commit, &replaced);
        // The error alone does not tell which bytes the save now holds; `replaced` separates a
        // file that was exchanged from one left as it was.
        if (error != 0 && replaced) {
            std::fprintf(stderr, "Runtime: save file %s replaced, but its folder could not be flushed (%s)\n",
                         path.c_str(), std::strerror(error));
        } else if (error != 0) {
            std::fprintf(stderr, "Runtime: save file %s not replaced (%s); the old one is kept\n", path.c_str(),
                         std::strerror(error));
        }
        std::lock_guard guard(lock);
        // Searched by the copy's name, as other closes may have added or removed entries while the
        // commit ran without the lock.
        const auto it = std::find_if(committing.begin(), committing.end(),
                                     [&](const Commit& c) { return c.temp == temp; });
        if (it != committing.end()) {
            committing.erase(it);
        }
    } else if (!temp.empty()) {
        close(host);
        unlink(temp.c_str());
    } else if (host >= 0) {
        // Linux has released the descriptor even when close answers EINTR, so this is not a
        // failure, and a retry could close another thread's new handle.
        if (close(host) != 0 && errno != EINTR) {
            error = errno;
        }
    }
    if (save && Traces().save) {
        std::printf("Save trace: close(fd %d, %s)%s -> %d\n", fd, path.c_str(),
                    temp.empty()     ? ""
                    : failed != 0    ? " failed"
                    : written        ? " commit"
                                     : " unwritten",
                    -error);
    }
    return -error;
}

void TraceFailedRead(int fd, uint64_t size, const int64_t* offset, int error) {
    if (!Traces().audio) {
        return;
    }
    if (offset == nullptr) {
        std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd, static_cast<unsigned long long>(size),
                    error);
    } else {
        std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                    static_cast<unsigned long long>(size), static_cast<long long>(*offset), error);
    }
}

// A host transfer on the guest's buffer (runtime_guest_host_call): the bytes moved or a negative
// errno.
template <typename Call>
int64_t TouchedCall(const void* buffer, uint64_t size, int access, Call&& call) {
    ssize_t n = -1;
    int error = 0;
    // The callback returns true when the host rejected the buffer's address. It may run more than
    // once, so each run overwrites `n` and `error`, and the last one counts.
    if (!runtime_guest_host_call(buffer, size, access, [&] {
            n = call();
            error = n < 0 ? errno : 0;
            return error == EFAULT;
        })) {
        return -EFAULT;
    }
    return n >= 0 ? n : -error;
}

int64_t DoRead(int fd, void* buffer, uint64_t size, const int64_t* offset) {
    const int host = TransferHandle(fd);
    int64_t result;
    if (host < 0) {
        result = -EBADF;
    } else if (buffer == nullptr && size != 0) {
        // A null buffer is accepted when nothing is to be transferred.
        result = -EFAULT;
    } else {
        // 0x7FFFF000 is the most Linux moves in one call; a larger request becomes a short
        // transfer, which the game sees in the result.
        size = std::min(size, kTransferLimit);
        // The access is named from the memory's side: a file read writes into the game's buffer.
        result = TouchedCall(buffer, size, kGuestAccessWrite, [&] {
            if (offset != nullptr) {
                return compat_pread(host, buffer, size, *offset);
            }
            ssize_t n;
            do {
                n = ::read(host, buffer, size);
            } while (n < 0 && errno == EINTR);
            return n;
        });
    }
    if (result < 0) {
        TraceFailedRead(fd, size, offset, static_cast<int>(-result));
        return result;
    }
    reads.fetch_add(1, std::memory_order_relaxed);
    bytes_read.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
    return result;
}

// Records a successful write or truncation by the caller; traces the first one of a save.
void MarkWritten(File* f, int fd) {
    // The exchange lets only one thread see the change from 0, so the first write is traced once.
    // Descriptors 0 to 2 arrive here as null.
    if (f != nullptr && f->written.exchange(1) == 0 && f->save && Traces().save) {
        std::printf("Save trace: first write to fd %d (%s)\n", fd, f->path);
    }
}

// Records a failed write, truncation or flush: the handle's copy will not be committed.
void MarkFailed(File* f, int error) {
    int none = 0;
    if (f != nullptr && error != 0) {
        // Only the first error is stored: EIO followed by ENOSPC still reports EIO at close.
        f->failed.compare_exchange_strong(none, error);
    }
}

// The slot of a descriptor whose writes go to a save copy, or null.
File* CopySlot(int fd) {
    File* f = fd >= kFirstFd ? Slot(fd) : nullptr;
    // `temp` may be read without the lock because it does not change while the slot is open.
    return f != nullptr && !f->temp.empty() ? f : nullptr;
}

int64_t DoWrite(int fd, const void* buffer, uint64_t size, const int64_t* offset) {
    const int host = TransferHandle(fd);
    if (host < 0) {
        return -EBADF;
    }
    if (buffer == nullptr && size != 0) {
        return -EFAULT;
    }
    size = std::min(size, kTransferLimit);
    if (host == 1 || host == 2) {
        // The runtime's own lines go through stdio: keep them in order with the guest's.
        std::fflush(host == 1 ? stdout : stderr);
    }
    File* copy = CopySlot(fd);
    const int64_t n = TouchedCall(buffer, size, kGuestAccessRead, [&]() -> ssize_t {
        if (copy != nullptr) {
            // All or nothing: a save copy that took part of a write is not what the game wrote.
            const auto* bytes = static_cast<const char*>(buffer);
            uint64_t done = 0;
            while (done < size) {
                // Each part continues where the last one ended: of 100 bytes meant for offset
                // 4096, if 60 are taken, the remaining 40 go to 4156.
                const int64_t at = offset != nullptr ? *offset + static_cast<int64_t>(done) : 0;
                const ssize_t part = DurableWriteOnce(host, bytes + done, size - done, offset != nullptr ? &at : nullptr,
                                                      copy->temp);
                if (part < 0 && errno == EINTR) {
                    continue;
                }
                // A write that takes 0 bytes counts as a full disk; otherwise the loop would never
                // end.
                if (part <= 0) {
                    const int error = part < 0 ? errno : ENOSPC;
                    // A second attempt starts again from the first byte, while the copy already
                    // holds `done` bytes of the first, so the copy is marked at once.
                    if (done > 0) {
                        MarkFailed(copy, error); // even if a second attempt goes through whole
                    }
                    // Set again because TouchedCall reads errno after this returns, and the calls
                    // in between may have changed it.
                    errno = error;
                    return -1;
                }
                done += static_cast<uint64_t>(part);
            }
            return static_cast<ssize_t>(done);
        }
        if (offset != nullptr) {
            return compat_pwrite(host, buffer, size, *offset);
        }
        ssize_t written;
        do {
            written = ::write(host, buffer, size);
        } while (written < 0 && errno == EINTR);
        return written;
    });
    if (n < 0) {
        // Covers the failures that moved nothing; if a part was written before, the mark made in
        // the loop stands. For files without a copy this does nothing.
        MarkFailed(copy, static_cast<int>(-n));
        return n;
    }
    // A write of 0 bytes does not count as a change, so it alone does not make the close replace a
    // save.
    if (n > 0) {
        MarkWritten(fd >= kFirstFd ? Slot(fd) : nullptr, fd);
    }
    // The `writes` counter leaves out positioned writes, while `reads` takes in both kinds.
    if (offset == nullptr) {
        writes.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

int64_t DoLseek(int fd, int64_t offset, int whence) {
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    // Keeps out the host's further modes, such as Linux's SEEK_DATA (3).
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    const int host = f->host.load(std::memory_order_relaxed);
    // A folder's position is an entry index, the same number DoGetdents hands back through
    // `basep`, so a game can return to it. A position past the end is allowed and lists nothing.
    if (host < 0) {
        if (whence != SEEK_SET || offset < 0) {
            return -EINVAL;
        }
        std::lock_guard guard(lock);
        f->position = static_cast<size_t>(offset);
        return offset;
    }
    const off_t at = lseek(host, static_cast<off_t>(offset), whence);
    return at >= 0 ? at : -errno;
}

void FillStat(const struct stat& st, GuestStat* out) {
    GuestStat g{};
    g.dev = static_cast<uint32_t>(st.st_dev);
    g.ino = static_cast<uint32_t>(st.st_ino);
    // The host's permission bits are hidden: folders always show 0755 and anything else is a
    // regular file with 0644.
    g.mode = S_ISDIR(st.st_mode) ? 040755 : 0100644;
    g.nlink = static_cast<uint16_t>(st.st_nlink);
    g.size = st.st_size;
    // Computed from the size, rounded up, and not from the space the host allocated: 1000 bytes
    // give 2 blocks.
    g.blocks = (st.st_size + 511) / 512;
    g.blksize = 4096;
    g.atime.sec = st.st_atim.tv_sec;
    g.mtime.sec = st.st_mtim.tv_sec;
    g.ctime.sec = st.st_ctim.tv_sec;
    g.birthtime = g.ctime;
    // The record is built zeroed and copied whole, so fields not set above, such as the owner and
    // the nanoseconds, reach the game as 0.
    std::memcpy(out, &g, sizeof(g));
}

// Translates a path for a by-path operation; save paths lead to the current copy.
int TranslateCurrent(const char* path, std::string& host) {
    // Unlike the Do functions this returns a positive errno, which the callers negate.
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return error;
    }
    host = IsSavePath(path) ? CurrentCopy(t.host) : std::move(t.host);
    return 0;
}

int DoStat(const char* path, GuestStat* out) {
    std::string host;
    if (const int error = TranslateCurrent(path, host); error != 0) {
        return -error;
    }
    if (out == nullptr) {
        return -EFAULT;
    }
    struct stat st{};
    if (stat(host.c_str(), &st) != 0) {
        return -errno;
    }
    FillStat(st, out);
    return 0;
}

int DoFstat(int fd, GuestStat* out) {
    if (out == nullptr) {
        return -EFAULT;
    }
    struct stat st{};
    if (fd >= 0 && fd < kFirstFd) {
        if (fstat(fd, &st) != 0) {
            return -errno;
        }
        FillStat(st, out);
        return 0;
    }
    File* f = Slot(fd);
    if (f == nullptr) {
        return -EBADF;
    }
    const int host = f->host.load(std::memory_order_relaxed);
    // For a save being written this handle is the copy's, so the size includes what the game has
    // written so far.
    if (host >= 0) {
        if (fstat(host, &st) != 0) {
            return -errno;
        }
        FillStat(st, out);
        return 0;
    }
    std::string path;
    {
        std::lock_guard guard(lock);
        path = f->path;
    }
    // A folder has no handle to ask, so its path is translated afresh; if the folder is gone by
    // now the descriptor answers EBADF.
    Translation t;
    if (Translate(path.c_str(), t, kHostPathLimit) != 0 || stat(t.host.c_str(), &st) != 0) {
        return -EBADF;
    }
    FillStat(st, out);
    return 0;
}

int DoGetdents(int fd, void* buffer, uint64_t size, int64_t* basep) {
    // The byte count is returned as an int and must fit.
    size = std::min<uint64_t>(size, INT_MAX);
    const auto at = reinterpret_cast<uint64_t>(buffer);
    const auto base_at = reinterpret_cast<uint64_t>(basep);
    // Both outputs are checked before anything is taken, and written after the table's lock from
    // records gathered under it.
    if ((buffer != nullptr && size >= 512 && runtime_guest_range(at, size, kGuestAccessWrite) == kGuestRangeBad) ||
        (basep != nullptr && runtime_guest_range(base_at, sizeof(*basep), kGuestAccessWrite) == kGuestRangeBad)) {
        return -EFAULT;
    }
    std::vector<uint8_t> records;
    File* f = nullptr;
    size_t first = 0;
    {
        std::lock_guard guard(lock);
        f = Slot(fd);
        if (f == nullptr) {
            return -EBADF;
        }
        if (!f->dir) {
            return -EINVAL;
        }
        if (buffer == nullptr) {
            return -EFAULT;
        }
        // The largest record, for a 255-byte name, takes 264 bytes, so with 512 at least one entry
        // fits and a result of 0 can only mean the end of the listing.
        if (size < 512) {
            return -EINVAL;
        }
        first = f->position;
        const Listing& listing = *f->dir;
        while (f->position < listing.names.size()) {
            const std::string& name = listing.names[f->position];
            const size_t length = std::min<size_t>(name.size(), 255);
            // An 8-byte header, the name and its terminating zero, rounded up to a multiple of 8:
            // "a.txt" needs 14 bytes and takes 16.
            const size_t record = (8 + length + 1 + 7) & ~size_t{7};
            // The entry that does not fit keeps its position and comes first in the next call.
            if (records.size() + record > size) {
                break;
            }
            const size_t offset = records.size();
            // The new bytes are zero, which supplies the name's terminator and the padding.
            records.resize(offset + record);
            uint8_t* r = records.data() + offset;
            // The file number is the entry's index plus one, not the host's inode; it is never 0,
            // which BSD readers take for an unused entry.
            const uint32_t number = static_cast<uint32_t>(f->position + 1);
            const uint16_t reclen = static_cast<uint16_t>(record);
            std::memcpy(r, &number, 4);
            std::memcpy(r + 4, &reclen, 2);
            r[6] = listing.types[f->position];
            r[7] = static_cast<uint8_t>(length);
            std::memcpy(r + 8, name.data(), length);
            ++f->position;
        }
    }
    const auto base = static_cast<int64_t>(first);
    if (runtime_guest_copy_out(at, records.data(), records.size(), kGuestCopyHostMemory) == 0 ||
        (basep != nullptr && runtime_guest_copy_out(base_at, &base, sizeof(base), kGuestCopyHostMemory) == 0)) {
        // The game unmapped its buffer meanwhile: the entries are read again by the next call.
        std::lock_guard guard(lock);
        f->position = first;
        return -EFAULT;
    }
    return static_cast<int>(records.size());
}

int DoRename(const char* from, const char* to) {
    // Either end inside the game's folders is enough to refuse, as a rename changes both places.
    if ((from != nullptr && from[0] != '\0' && IsGameArea(from)) || (to != nullptr && to[0] != '\0' && IsGameArea(to))) {
        return -EROFS;
    }
    Translation a, b;
    if (const int error = Translate(from, a, kHostPathLimit); error != 0) {
        return -error;
    }
    if (const int error = Translate(to, b, kHostPathLimit); error != 0) {
        return -error;
    }
    return rename(a.host.c_str(), b.host.c_str()) == 0 ? 0 : -errno;
}

int DoFtruncate(int fd, int64_t length) {
    const int host = TransferHandle(fd);
    if (host < 0) {
        return -EBADF;
    }
    if (ftruncate(host, static_cast<off_t>(length)) != 0) {
        const int error = errno;
        // Has an effect only for a save copy, whose close will then keep the old file.
        MarkFailed(CopySlot(fd), error);
        return -error;
    }
    // Truncation counts as writing, so a save that was only shortened is still committed at close.
    MarkWritten(fd >= kFirstFd ? Slot(fd) : nullptr, fd);
    return 0;
}

int DoTruncate(const char* path, int64_t length) {
    if (path != nullptr && path[0] != '\0' && IsGameArea(path)) {
        return -EROFS;
    }
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    std::string host = std::move(t.host);
    int writer = -1;
    if (IsSavePath(path)) {
        {
            std::lock_guard guard(lock);
            // If a descriptor is writing this save, `host` becomes its copy and `writer` its
            // number, so the truncation joins that handle's changes.
            host = CurrentCopyLocked(host, &writer);
        }
    }
    const int fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // errno is taken before the close below can overwrite it.
    const int result = ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : -errno;
    close(fd);
    // Recorded as though made through the writing handle: success makes its copy due for commit,
    // failure prevents it.
    if (writer >= 0 && result == 0) {
        MarkWritten(Slot(writer), writer);
    } else if (writer >= 0) {
        MarkFailed(CopySlot(writer), -result);
    }
    return result;
}

int DoFsync(int fd) {
    if (fd >= 0 && fd < kFirstFd) {
        // Pipes and terminals have nothing to force to a disk.
        return fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : -errno;
    }
    File* f = Slot(fd);
    const int host = f != nullptr ? f->host.load(std::memory_order_relaxed) : -1;
    if (host < 0) {
        return -EBADF;
    }
    if (File* copy = CopySlot(fd)) {
        const int error = DurableFlush(host, copy->temp);
        // A zero error is ignored by MarkFailed. A real one stays until close even if a later
        // flush succeeds, because Linux may not report lost data a second time.
        MarkFailed(copy, error);
        return -error;
    }
    return fsync(host) == 0 ? 0 : -errno;
}

int DoAccess(const char* path, int mode) {
    std::string host;
    if (const int error = TranslateCurrent(path, host); error != 0) {
        return -error;
    }
    // The execute bit is masked off: mode 1 becomes 0, which is F_OK and tests only that the path
    // exists.
    return access(host.c_str(), mode & (R_OK | W_OK)) == 0 ? 0 : -errno;
}

int DoCheckReachability(const char* path) {
    GuestStat st;
    // The record is thrown away; only the result matters, so a path counts as reachable exactly
    // when DoStat succeeds.
    return DoStat(path, &st);
}

int DoPathOp(const char* path, PathOp op) {
    if (path != nullptr && path[0] != '\0' && IsGameArea(path)) {
        return -EROFS;
    }
    Translation t;
    if (const int error = Translate(path, t, kHostPathLimit); error != 0) {
        return -error;
    }
    int result = 0;
    switch (op) {
    case PathOp::Mkdir:
        // The process's umask still reduces these permissions.
        result = mkdir(t.host.c_str(), 0777);
        break;
    case PathOp::Rmdir:
        result = rmdir(t.host.c_str());
        break;
    case PathOp::Unlink:
        result = unlink(t.host.c_str());
        break;
    }
    // All three host calls signal failure the same way, so one errno conversion serves them; mkdir
    // on an existing folder answers -EEXIST.
    return result == 0 ? 0 : -errno;
}

} // namespace guest_files

using namespace guest_files;

// The mode is accepted for the caller's convenience and ignored, as in GuestOpen.
int runtime_file_open(const char* path, int flags, int) {
    return DoOpen(path, flags);
}

int runtime_file_close(int fd) {
    return DoClose(fd);
}

int64_t runtime_file_read(int fd, void* buffer, uint64_t size) {
    return DoRead(fd, buffer, size, nullptr);
}

int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset) {
    return DoRead(fd, buffer, size, &offset);
}

int64_t runtime_file_write(int fd, const void* buffer, uint64_t size) {
    return DoWrite(fd, buffer, size, nullptr);
}

int64_t runtime_file_lseek(int fd, int64_t offset, int whence) {
    return DoLseek(fd, offset, whence);
}

int runtime_file_stat(const char* path, GuestStat* stat) {
    return DoStat(path, stat);
}

int runtime_file_fstat(int fd, GuestStat* stat) {
    return DoFstat(fd, stat);
}

int runtime_file_getdents(int fd, void* buffer, uint64_t size, int64_t* basep) {
    return DoGetdents(fd, buffer, size, basep);
}

void runtime_file_report() {
    // The counters are loaded one after another, so a line printed while other threads work may
    // mix slightly different moments.
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<size_t>(opens.load()), static_cast<size_t>(reads.load()),
                static_cast<unsigned long long>(bytes_read.load()), static_cast<size_t>(writes.load()),
                static_cast<size_t>(missing.load()));
}

