// Durable host writes of the player's data (save copies, whole-file replacements, appends), each
// host call through the test seam of runtime_file_faults.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace guest_files {

// The host calls of durable writes, each through the fault seam of runtime_file_faults.h; `path`
// names the file written. DurableWriteOnce is one write (positional when `offset` is given) with
// write's result; the others give 0 or a host errno, and DurableWrite continues short writes.
ssize_t DurableWriteOnce(int fd, const void* data, size_t size, const int64_t* offset, const std::string& path);
int DurableWrite(int fd, const void* data, size_t size, const std::string& path);
int DurableFlush(int fd, const std::string& path);
int DurableRename(const std::string& from, const std::string& to);
// Forces the folder holding `path` to the disk, so that a rename into it survives a crash.
int SyncFolderOf(const std::string& path);
// Flushes and closes `fd` (the copy `temp`), renames the copy over `real` and flushes the folder.
// 0 or the first host errno; `replaced` tells whether `real` holds the copy (a failure before the
// rename removes the copy and leaves `real` as it was).
int CommitCopy(int fd, const std::string& temp, const std::string& real, bool* replaced);
// Writes `data` to `temp` (opened with O_CREAT and `create`), then commits it as CommitCopy does;
// a failed write removes the copy and leaves `real` as it was.
int ReplaceThrough(const std::string& real, const std::string& temp, int create, const void* data, size_t size,
                   bool* replaced);

} // namespace guest_files
