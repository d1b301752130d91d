// The report of a fatal fault, and the abort and pure-virtual-call handlers.
//
// The report runs inside the fault signal handler of the faulting thread, which may hold any lock
// of the process, and other threads keep running meanwhile. So it formats with its own formatter
// (probe_fault_format.h), names modules from the module table (probe_fault_modules.h) and reads
// memory through process_vm_readv (probe_inspect.h). Only its last part, the unwinder's walk, takes
// locks (the loader's and the unwinder's own); everything else is printed before it, and a
// watchdog (alarm) ends the process with status 3 when the report has not finished within
// kFaultReportSeconds.
//
// A second thread that faults meanwhile prints one line and waits, and a fault inside the report
// itself ends the process at once, with the same status.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "probe_fault_info.h"

inline constexpr unsigned kFaultReportSeconds = 5;

// The report of a fatal fault (without the once-only guard, the watchdog and the end of the
// process), in this order: the fault line, the registers, the render-list lines (faults in the
// game's render-list sort), up to 6 stack words that point into the guest window or the runtime's
// executable, the frame-pointer chain, the guest-write log's part (GPU library up), and last the
// unwound frames.
void fault_report(const FaultInfo& fault);

// The first fatal fault prints the report and ends the process with status 3; a later one prints
// "Fault: also on thread ..." and waits for the end. Never returns.
[[noreturn]] void fatal_exception(const FaultInfo& fault);

// True on the thread that is printing the fatal report.
bool fault_reporting_on_this_thread();

// Where the report finds the guest-write log's part (runtime_fault_set_gpu_hooks sets it).
void fault_report_set_guest_writes(void (*dump)(void* context));

// raw_err and describe_address: probe_inspect.h.

// The abort signal's handler: "STOP: the runtime aborted (abort/terminate); host stack:" and the
// host stack on standard output; the C runtime then completes the abort.
void abort_handler(int signal, siginfo_t* info, void* context);

// A pure virtual function was called: "STOP: pure virtual function call" and the host stack on
// standard output, then status 25 (the C runtime failure status).
[[noreturn]] void purecall_handler();
