// The calling thread's guest errno: a host thread-local 32-bit integer whose address the guest's
// `__error` returns. The runtime's POSIX-style exports store translated host errors there
// (runtime_guest_errno, compat_win.h) and return -1.
//
// Also the one home of the guest errno numbers and of the kernel codes built from them.
#pragma once

#include <cstdint>

#include "runtime_gpu_services.h"

// runtime_errno (the address of the calling thread's guest errno): runtime_gpu_services.h.

// Stores `guest_errno` (already in the guest's numbering) in the caller's guest errno; returns -1,
// the failure result of the POSIX-style exports.
inline int runtime_fail_errno(int32_t guest_errno) {
    *runtime_errno() = guest_errno;
    return -1;
}

// Guest (FreeBSD) errno numbers the runtime reports.
inline constexpr int32_t kErrnoEperm = 1;
inline constexpr int32_t kErrnoEsrch = 3;
inline constexpr int32_t kErrnoEio = 5;
inline constexpr int32_t kErrnoEdeadlk = 11;
inline constexpr int32_t kErrnoEnomem = 12;
inline constexpr int32_t kErrnoEacces = 13;
inline constexpr int32_t kErrnoEfault = 14;
inline constexpr int32_t kErrnoEbusy = 16;
inline constexpr int32_t kErrnoEinval = 22;
inline constexpr int32_t kErrnoEnospc = 28;
inline constexpr int32_t kErrnoEagain = 35;
inline constexpr int32_t kErrnoEtimedout = 60;
inline constexpr int32_t kErrnoEnametoolong = 63;
inline constexpr int32_t kErrnoEcanceled = 85;

// The kernel's code for a guest errno: 0x80020000 plus the errno (0 stays 0).
constexpr int32_t runtime_kernel_code(int32_t guest_errno) {
    return guest_errno == 0 ? 0 : static_cast<int32_t>(0x80020000u | static_cast<uint32_t>(guest_errno));
}

// The errno number inside a kernel code: the answer of the POSIX-named exports.
constexpr int32_t runtime_posix_code(int32_t kernel_code) {
    return kernel_code & 0xFFFF;
}

inline constexpr int32_t kKernelEperm = runtime_kernel_code(kErrnoEperm);
inline constexpr int32_t kKernelEsrch = runtime_kernel_code(kErrnoEsrch);
inline constexpr int32_t kKernelEdeadlk = runtime_kernel_code(kErrnoEdeadlk);
inline constexpr int32_t kKernelEnomem = runtime_kernel_code(kErrnoEnomem);
inline constexpr int32_t kKernelEacces = runtime_kernel_code(kErrnoEacces);
inline constexpr int32_t kKernelEbusy = runtime_kernel_code(kErrnoEbusy);
inline constexpr int32_t kKernelEinval = runtime_kernel_code(kErrnoEinval);
inline constexpr int32_t kKernelEnospc = runtime_kernel_code(kErrnoEnospc);
inline constexpr int32_t kKernelEagain = runtime_kernel_code(kErrnoEagain);
inline constexpr int32_t kKernelEtimedout = runtime_kernel_code(kErrnoEtimedout);
inline constexpr int32_t kKernelEnametoolong = runtime_kernel_code(kErrnoEnametoolong);
inline constexpr int32_t kKernelEcanceled = runtime_kernel_code(kErrnoEcanceled);
