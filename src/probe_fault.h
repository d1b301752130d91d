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
// Exception codes and the record of one fault: probe_fault_info.h. What the fault units know of the
// process (the guest window, reads that never fault, descriptions of addresses): probe_inspect.h.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ucontext.h>

#include "probe_fault_info.h"
#include "probe_inspect.h"
#include "probe_signal_stack.h"
#include "runtime_gpu_services.h"

// runtime_fault_recover, the calling thread's recovery point: runtime_gpu_services.h.

// The calling thread's recovery point while runtime_guest_touch walks a range: unlike
// runtime_fault_recover, the GPU library serves the fault first (that is the touch's purpose);
// only a fault it does not claim resumes here, as at runtime_fault_recover.
extern thread_local kq_jmp_buf* runtime_touch_recover;

// The fault as a FaultInfo. Write and execute come from bits 1 and 4 of the page-fault error code.
FaultInfo classify_fault(int signal, const siginfo_t* info, ucontext_t* context);

// Installs the fault signal handlers (SA_SIGINFO | SA_ONSTACK, keeping the previous ones for
// chaining), the abort handler and the freeze sampler, takes the first copy of the module table
// and gives the calling thread its signal stack. Called once by main before the boot file is
// read; calling again changes nothing.
void runtime_install_fault_handlers();

// runtime_fault_thread_init, the threads' signal stacks: probe_signal_stack.h.

// FaultGpuHooks and runtime_fault_set_gpu_hooks: runtime_gpu_services.h.

// The handler of the fault signals, as installed: dispatches as described at the top. Callable
// directly with a made-up context. Async-signal-safe up to the fatal report (probe_fault_report.h):
// the decisions read the module table of probe_fault_modules.h, never the loader.
void vectored_fault(int signal, siginfo_t* info, void* context);
