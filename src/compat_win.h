// Host compatibility layer: the few POSIX-style primitives the runtime's services are written
// against, with errors reported as host (Linux) errno values. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "runtime_gpu_services.h"

// runtime_guest_errno (a host errno in the guest's numbering): runtime_gpu_services.h.

// A host error number as the runtime's callers need it: real errno values pass through, 0 stays 0,
// anything else (negative, out of range) becomes EIO.
int compat_errno_from_host(int error);

// Read or write `size` bytes at `offset` without moving the descriptor's file position, in pieces
// of at most 1 GiB. Returns the bytes transferred (short at end of file or when a later piece
// fails), or -1 with errno set when nothing could be transferred (EBADF for a bad descriptor,
// EINVAL for a negative offset).
ssize_t compat_pread(int fd, void* buffer, size_t size, int64_t offset);
ssize_t compat_pwrite(int fd, const void* buffer, size_t size, int64_t offset);

// Offset of local time from UTC in seconds at `t` (daylight saving included); 0 when unknown.
int compat_utc_offset(time_t t);

// Fills `buffer` from the kernel's cryptographic generator, in pieces of at most 256 MiB.
// 0, or -1 with errno at the first failure.
int compat_random(void* buffer, size_t size);

// 0 yields the processor once; otherwise sleeps at least `nanoseconds` rounded up to 100 ns, on the
// monotonic clock against an absolute deadline (signals do not cut it short).
void compat_sleep_ns(uint64_t nanoseconds);

// Removes a file, a symbolic link (never followed: its target stays) or a whole folder tree,
// including read-only files and folders. A missing path gives 0. -1 with errno when anything could
// not be removed; the rest of the tree is still removed.
int compat_remove_tree(const char* path);

// User and kernel CPU time in microseconds of the calling thread (who != 0) or of the whole process
// (who == 0). 0, or -1 with errno.
int compat_cpu_times(int who, uint64_t* user_us, uint64_t* kernel_us);
