// Guest file system: the mount table that maps guest path prefixes ("/app0", "/temp0",
// "/savedata0", ...) to host folders, the translation of guest paths, the guest descriptor table
// and the guest kernel's file exports.
//
// Every host path handed out stays inside the host folder of its mount (or, for the game's
// folders, inside the update folder or KQ_MODS_DIR): neither a ".." component nor a symbolic link
// can lead elsewhere.
//
// Save files (guest paths beginning with "/savedata") opened for writing are written to a
// "%s.%u.kqtmp" copy beside the real file, which replaces the real file, durably, only when the
// handle is closed after the caller wrote or truncated through it and none of its writes,
// truncations or flushes failed; the real file is never written in place. A refused copy is
// removed at close, which answers the first failure's errno and prints one line naming the file.
//
// Unless said otherwise the host-side functions return 0 or a non-negative count on success and
// minus a host (Linux) errno on failure. All are safe on any thread; a descriptor must not be
// closed while another thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime_gpu_services.h"

// Guest open flags (FreeBSD numbering).
inline constexpr int kGuestOpenWrite = 0x1;
inline constexpr int kGuestOpenReadWrite = 0x2;
inline constexpr int kGuestOpenAccessMask = 0x3;
inline constexpr int kGuestOpenAppend = 0x8;
inline constexpr int kGuestOpenCreate = 0x200;
inline constexpr int kGuestOpenTruncate = 0x400;
inline constexpr int kGuestOpenExclusive = 0x800;
inline constexpr int kGuestOpenDirectory = 0x20000;

// The guest's stat record (120 bytes, little-endian).
struct GuestStat {
    struct Time {
        int64_t sec;
        int64_t nsec;
    };
    uint32_t dev;
    uint32_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    Time atime;
    Time mtime;
    Time ctime;
    int64_t size;
    int64_t blocks;
    uint32_t blksize;
    uint32_t flags;
    uint32_t gen;
    int32_t lspare;
    Time birthtime;
};
static_assert(sizeof(GuestStat) == 120);

// Records the game folder (null or empty: none), its update folder (null, empty or missing: none)
// and the user folder; mounts "/app0" and "/hostapp" on the game folder when there is one and
// creates and mounts "temp0", "download0" and "data" of the user folder. Called once by main
// before any guest code runs, with or without a game folder.
void runtime_file_configure(const char* app0, const char* update, const char* user);

// The user folder ("user" before configuration) and the game folder (empty before).
const char* runtime_file_user_dir();
const char* runtime_file_app_dir();

// Adds a mount, or replaces the host folder of a mounted prefix. -1 when the table is full or a
// text is too long (prefix 64, folder 512 characters or more). A "/savedata" mount first removes
// the temporary copies an interrupted process left in the folder (see runtime_file_remove_stale).
int runtime_file_mount(const char* guest, const char* host);
// Removes the mount with exactly this prefix; nothing when absent.
void runtime_file_unmount(const char* guest);

// runtime_file_translate, the guest path translation the GPU library calls: runtime_gpu_services.h.

// Removes "*.kqtmp" files left in `folder` and its subfolders (four levels down, names beginning
// with '.' skipped) that no open handle is writing, printing one line for each.
void runtime_file_remove_stale(const char* folder);

// Replaces `host` with `size` bytes through a temporary copy beside it: written, forced to the
// disk, renamed over the file, and the folder's entry forced to the disk. 0 or a host errno; on a
// failure before the rename the old file is untouched and the copy removed. `replaced` (optional)
// tells whether the file holds the new bytes: true also when only the folder flush failed.
int runtime_file_replace(const char* host, const void* data, size_t size, bool* replaced = nullptr);
// As runtime_file_replace through the named copy `temp`, which a run killed while writing it may
// have left behind: it is overwritten.
int runtime_file_replace_through(const char* host, const char* temp, const void* data, size_t size,
                                 bool* replaced = nullptr);

// Appends `size` bytes to `host` (created when missing). 0 or a host errno; on failure whatever
// part of the bytes reached the file is cut off again, so the file ends as it did before.
int runtime_file_append(const char* host, const void* data, size_t size);
// As runtime_file_replace with `data` in the game's memory, handed to the host's write through
// runtime_guest_host_call: EFAULT, with the old file untouched, when the game cannot read it.
int runtime_file_replace_guest(const char* host, const void* data, size_t size, bool* replaced = nullptr);

// Host-callable forms of the guest operations (minus a host errno on failure).
int runtime_file_open(const char* path, int flags, int mode);
int runtime_file_close(int fd);
int64_t runtime_file_read(int fd, void* buffer, uint64_t size);
int64_t runtime_file_pread(int fd, void* buffer, uint64_t size, int64_t offset);
int64_t runtime_file_write(int fd, const void* buffer, uint64_t size);
int64_t runtime_file_lseek(int fd, int64_t offset, int whence);
int runtime_file_stat(const char* path, GuestStat* stat);
int runtime_file_fstat(int fd, GuestStat* stat);
// Directory entries in the guest's layout; `basep` (optional) receives the entry index before
// the call.
int runtime_file_getdents(int fd, void* buffer, uint64_t size, int64_t* basep);

// Prints the open, read, write and not-found counters (one "Runtime: files ..." line).
void runtime_file_report();

// The file library's resolver.
uint64_t runtime_file_resolve(const char* name);
