// The calling thread's guest errno: a host thread-local 32-bit integer whose address the guest's
// `__error` returns. The runtime's POSIX-style exports store translated host errors there
// (runtime_guest_errno, compat_win.h) and return -1.
#pragma once

#include <cstdint>

// Address of the calling thread's guest errno; valid for the thread's life. Any thread.
int32_t* runtime_errno();

// Stores `guest_errno` (already in the guest's numbering) in the caller's guest errno; returns -1,
// the failure result of the POSIX-style exports.
inline int runtime_fail_errno(int32_t guest_errno) {
    *runtime_errno() = guest_errno;
    return -1;
}
