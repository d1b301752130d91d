// What the GPU library uses of the guest kernel directly (not through imports): the kernel
// service thread that runs the event queues' timers, and a few kernel calls answered by the
// runtime. The asynchronous I/O context itself is in kernel_io_context.h, for the few files that
// schedule work on it.
#pragma once

#include "common/types.h"

namespace Libraries::Kernel {

/// Starts the kernel service thread "kq:kernel_service"; a running one is asked to stop and is
/// joined first. Main thread, at start-up.
void StartKernelService();

/// Wakes the kernel service thread to run the I/O context until it has no ready work. Call after
/// scheduling work on the context; any thread. A request made while the thread runs the context
/// makes it run the context again, so no scheduled work waits for a later request.
void KernelSignalRequest();

/// Tells the service thread to end and joins it (tests; the process normally ends with it running).
void StopKernelService();

u64 sceKernelGetTscFrequency();
u64 sceKernelReadTsc();
u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
bool sceKernelIsNeoMode();
/// The game's compiled SDK version as given to kqgpu_init; 0x80020016 for a null `out`.
s32 sceKernelGetCompiledSdkVersion(s32* out);
s32 sceKernelUsleep(u32 microseconds);
/// The calling thread's guest errno.
s32* __Error();

/// Records the SDK version that sceKernelGetCompiledSdkVersion reports (kqgpu_init).
void SetCompiledSdkVersion(u32 version);

} // namespace Libraries::Kernel
