// Fault dispatch: the process's handlers of fault signals, which decide on every fault, and the
// guarded reads of guest memory. The report of a fatal fault is probe_fault_report.h.
//
// Every fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) is decided on the faulting thread:
//  - an illegal instruction in the guest window that is an SSE4a EXTRQ or INSERTQ between
//    registers is carried out (probe_sse4a.h) and the thread continues after it;
//  - an access violation (SIGSEGV) is offered to the GPU library's handlers first, then resumes
//    at the thread's armed recovery point (`runtime_fault_recover`, else `runtime_touch_recover`)
//    as if `kq_longjmp(point, 1)` had been called;
//  - what remains is fatal when the instruction lies in the guest window, in no loaded module, in
//    the runtime's executable or in the C runtime ("libc.so.6" and its companions); a fault inside
//    another module goes to the handler that was installed before ours, the default action
//    counting as unhandled (fatal). Modules are found in the table of probe_fault_modules.h.
//    Signals sent by a process rather than raised by a fault go to the previous handler as well.
// A fatal fault prints the report (probe_fault_report.h) and ends the process with status 3.
//
// Exception codes: the decisions and the report name a fault by the exception code Windows gives
// it (kFault* below), derived from the signal and its si_code.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

#include "runtime_gpu_services.h"

inline constexpr uint32_t kFaultAccessViolation = 0xC0000005;       // SIGSEGV
inline constexpr uint32_t kFaultInPageError = 0xC0000006;           // SIGBUS other than misalignment
inline constexpr uint32_t kFaultIllegalInstruction = 0xC000001D;    // SIGILL
inline constexpr uint32_t kFaultPrivilegedInstruction = 0xC0000096; // SIGILL ILL_PRVOPC, ILL_PRVREG
inline constexpr uint32_t kFaultDatatypeMisalignment = 0x80000002;  // SIGBUS BUS_ADRALN
inline constexpr uint32_t kFaultIntegerDivideByZero = 0xC0000094;   // SIGFPE FPE_INTDIV
inline constexpr uint32_t kFaultIntegerOverflow = 0xC0000095;       // SIGFPE FPE_INTOVF
inline constexpr uint32_t kFaultFloat = 0xC0000090;                 // SIGFPE, floating-point

// Access kinds of an access violation, as the report names them.
inline constexpr int kAccessRead = 0;
inline constexpr int kAccessWrite = 1;
inline constexpr int kAccessExecute = 8;

// runtime_fault_recover, the calling thread's recovery point: runtime_gpu_services.h.

// The calling thread's recovery point while runtime_guest_touch walks a range: unlike
// runtime_fault_recover, the GPU library serves the fault first (that is the touch's purpose);
// only a fault it does not claim resumes here, as at runtime_fault_recover.
extern thread_local kq_jmp_buf* runtime_touch_recover;

// One fault: what the signal says, in the terms the decisions and the report use.
struct FaultInfo {
    uint32_t code = 0;        // kFault*
    int access = kAccessRead; // access violations: from the page-fault error code
    uint64_t address = 0;     // access violations: the data address
    ucontext_t* context = nullptr;
};

// The fault as a FaultInfo. Write and execute come from bits 1 and 4 of the page-fault error code.
FaultInfo classify_fault(int signal, const siginfo_t* info, ucontext_t* context);

// Installs the fault signal handlers (SA_SIGINFO | SA_ONSTACK, keeping the previous ones for
// chaining), the abort handler and the freeze sampler, takes the first copy of the module table
// and gives the calling thread its signal stack. Called once by main before the boot file is
// read; calling again changes nothing.
void runtime_install_fault_handlers();

// Gives the calling thread an alternate signal stack (with a guard page below it), so that a
// fault on an exhausted stack is still reported. Each thread that runs guest code calls it once
// before running it; a thread that already has one keeps it. The stack is released when the
// thread ends. False (with a line on standard error) when no memory is left for it.
bool runtime_fault_thread_init();

// FaultGpuHooks and runtime_fault_set_gpu_hooks: runtime_gpu_services.h.

// The handler of the fault signals, as installed: dispatches as described at the top. Callable
// directly with a made-up context. Async-signal-safe up to the fatal report (probe_fault_report.h):
// the decisions read the module table of probe_fault_modules.h, never the loader.
void vectored_fault(int signal, siginfo_t* info, void* context);

// Copies up to `size` bytes at `address` of this process into `out`, page by page, without ever
// faulting (process_vm_readv); returns how many leading bytes were readable.
size_t read_process_memory(void* out, uint64_t address, size_t size);

// True when `address` lies in the guest window [image, image + 0x20000000).
bool in_guest_window(uint64_t address);

// True when `address` lies in the runtime's own executable (its range found at installation).
bool in_runtime_executable(uint64_t address);

// Starts the freeze monitor thread, unless KQ_FREEZE_REPORT begins with '0'.
void start_freeze_monitor();
