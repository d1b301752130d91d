// Fault dispatch: classification, SSE4a repair, the GPU library's first look, recovery points and
// chaining to the previous handler. Everything here runs inside the fault signal handler up to
// fatal_exception, so it calls only async-signal-safe functions.
#include "probe_fault.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "probe_fault_modules.h"
#include "probe_fault_report.h"
#include "probe_freeze.h"
#include "probe_sse4a.h"
#include "runtime_jmp.h"
#include "runtime_status.h"

thread_local kq_jmp_buf* runtime_fault_recover = nullptr;
thread_local kq_jmp_buf* runtime_touch_recover = nullptr;

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kSignalSlots = 65;
struct sigaction previous_action[kSignalSlots];

std::atomic<bool> installed{false};
std::atomic<int> sse4a_reported{0};

std::atomic<int (*)(void*, uint64_t)> gpu_handle_fault{nullptr};

// Modules whose faults are the runtime's own (they run on behalf of its code).
constexpr const char* kCRuntimeModules[] = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                                             "ld-linux-x86-64.so.2"};

struct SignalCode {
    int signal;
    int code; // si_code, or 0 for any
    uint32_t fault;
};
constexpr SignalCode kSignalCodes[] = {
    {SIGILL, ILL_PRVOPC, kFaultPrivilegedInstruction},
    {SIGILL, ILL_PRVREG, kFaultPrivilegedInstruction},
    {SIGILL, 0, kFaultIllegalInstruction},
    {SIGSEGV, 0, kFaultAccessViolation},
    {SIGBUS, BUS_ADRALN, kFaultDatatypeMisalignment},
    {SIGBUS, 0, kFaultInPageError},
    {SIGFPE, FPE_INTDIV, kFaultIntegerDivideByZero},
    {SIGFPE, FPE_INTOVF, kFaultIntegerOverflow},
    {SIGFPE, 0, kFaultFloat},
};

// x86 page-fault error code bits and the page-fault trap number.
constexpr uint64_t kPageFaultWrite = 1u << 1;
constexpr uint64_t kPageFaultFetch = 1u << 4;
constexpr uint64_t kTrapPageFault = 14;
constexpr uint64_t kEflagsDirection = 1u << 10;

greg_t& Reg(ucontext_t* uc, int index) {
    return uc->uc_mcontext.gregs[index];
}

uint64_t RegValue(const ucontext_t* uc, int index) {
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[index]);
}

// ---- SSE4a ----

// Marks the SSE registers of an XSAVE signal frame as in use, so that sigreturn loads the values
// written into the frame instead of resetting registers the processor had in their initial state.
void MarkSseInUse(ucontext_t* uc) {
    auto* area = reinterpret_cast<uint8_t*>(uc->uc_mcontext.fpregs);
    constexpr uint32_t kXstateMagic = 0x46505853; // FP_XSTATE_MAGIC1
    uint32_t magic = 0;
    std::memcpy(&magic, area + 464, sizeof(magic));
    if (magic == kXstateMagic) {
        uint64_t features = 0;
        std::memcpy(&features, area + 512, sizeof(features));
        features |= 2;
        std::memcpy(area + 512, &features, sizeof(features));
    }
}

bool TryEmulateSse4a(ucontext_t* uc) {
    if (uc->uc_mcontext.fpregs == nullptr) {
        return false;
    }
    const uint64_t rip = RegValue(uc, REG_RIP);
    uint8_t code[16];
    const size_t available = read_process_memory(code, rip, sizeof(code));
    XmmFile xmm;
    for (int i = 0; i < 16; ++i) {
        std::memcpy(xmm[i], uc->uc_mcontext.fpregs->_xmm[i].element, sizeof(xmm[i]));
    }
    const Sse4aStep step = emulate_sse4a(code, available, xmm);
    if (step.length == 0) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        std::memcpy(uc->uc_mcontext.fpregs->_xmm[i].element, xmm[i], sizeof(xmm[i]));
    }
    MarkSseInUse(uc);
    Reg(uc, REG_RIP) = static_cast<greg_t>(rip + step.length);
    if (sse4a_reported.exchange(1) == 0) {
        raw_err("Runtime: SSE4a %s at guest offset 0x%llx emulated (this CPU lacks SSE4a)\n", step.name,
                static_cast<unsigned long long>(rip - guest_window_start()));
    }
    return true;
}

// ---- Dispatch ----

// Resumes the thread in kq_longjmp(point, 1). The stack pointer moves below the red zone, aligned
// as at a function's entry; the kernel restores the signal mask on the way out.
void ResumeAtRecoveryPoint(ucontext_t* uc, kq_jmp_buf* point) {
    const uint64_t rsp = (RegValue(uc, REG_RSP) & ~uint64_t{15}) - 168;
    Reg(uc, REG_RSP) = static_cast<greg_t>(rsp);
    Reg(uc, REG_RDI) = reinterpret_cast<greg_t>(point);
    Reg(uc, REG_RSI) = 1;
    Reg(uc, REG_RIP) = reinterpret_cast<greg_t>(&kq_longjmp);
    // The code that faulted may have had the direction flag set; compiled code expects it clear.
    Reg(uc, REG_EFL) &= ~static_cast<greg_t>(kEflagsDirection);
}

[[noreturn]] void unhandled_fault(const FaultInfo& fault) {
    fatal_exception(fault);
}

// Hands the signal to the handler installed before ours. With none, a fault is unhandled
// (fatal); a sent signal takes the default action once the handler returns.
void PassOn(int signal, siginfo_t* info, void* context, const FaultInfo& fault, bool sent) {
    const struct sigaction& before = previous_action[signal];
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    if (!sent) {
        unhandled_fault(fault);
    }
    if (before.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal); // pending until this handler returns and the mask is restored
}

bool IsCRuntime(const char* name) {
    for (const char* module : kCRuntimeModules) {
        if (std::strcmp(name, module) == 0) {
            return true;
        }
    }
    return false;
}

// True when the fault belongs to the runtime (fatal); false when another module's code faulted.
bool IsOurFault(uint64_t rip) {
    if (in_guest_window(rip) || in_runtime_executable(rip)) {
        return true;
    }
    ModuleHit module;
    return !fault_module_at(rip, module) || IsCRuntime(module.name);
}

void FatalDecision(int signal, siginfo_t* info, void* context, const FaultInfo& fault) {
    if (IsOurFault(RegValue(fault.context, REG_RIP))) {
        fatal_exception(fault);
    }
    PassOn(signal, info, context, fault, false);
}

} // namespace

FaultInfo classify_fault(int signal, const siginfo_t* info, ucontext_t* context) {
    FaultInfo fault;
    fault.context = context;
    for (const SignalCode& row : kSignalCodes) {
        if (row.signal == signal && (row.code == 0 || row.code == info->si_code)) {
            fault.code = row.fault;
            break;
        }
    }
    if (fault.code == kFaultAccessViolation) {
        fault.address = reinterpret_cast<uint64_t>(info->si_addr);
        if (RegValue(context, REG_TRAPNO) == kTrapPageFault) {
            const uint64_t error = RegValue(context, REG_ERR);
            fault.access = (error & kPageFaultFetch) != 0   ? kAccessExecute
                           : (error & kPageFaultWrite) != 0 ? kAccessWrite
                                                            : kAccessRead;
        }
    }
    return fault;
}

void runtime_fault_set_gpu_hooks(const FaultGpuHooks& hooks) {
    gpu_handle_fault.store(hooks.handle_fault, std::memory_order_release);
    fault_report_set_guest_writes(hooks.dump_guest_writes);
    freeze_set_flip_source(hooks.flips);
}

void vectored_fault(int signal, siginfo_t* info, void* context) {
    if (fault_reporting_on_this_thread()) {
        raw_err("Fault: another fault while reporting; the report ends here\n");
        _exit(kStatusFatalFault);
    }
    const int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(context);
    const FaultInfo fault = classify_fault(signal, info, uc);
    if (info->si_code <= 0) { // sent with kill, tgkill or sigqueue: not a fault
        PassOn(signal, info, context, fault, true);
    } else if (fault.code == kFaultIllegalInstruction || fault.code == kFaultPrivilegedInstruction) {
        if (fault.code != kFaultIllegalInstruction || !in_guest_window(RegValue(uc, REG_RIP)) ||
            !TryEmulateSse4a(uc)) {
            FatalDecision(signal, info, context, fault);
        }
    } else if (fault.code == kFaultAccessViolation) {
        int (*gpu)(void*, uint64_t) = gpu_handle_fault.load(std::memory_order_acquire);
        kq_jmp_buf* point = runtime_fault_recover != nullptr ? runtime_fault_recover : runtime_touch_recover;
        if (gpu != nullptr && runtime_gpu_enabled.load(std::memory_order_relaxed) && gpu(context, fault.address) != 0) {
            // repaired by the GPU library
        } else if (point != nullptr) {
            runtime_fault_recover = nullptr;
            runtime_touch_recover = nullptr;
            ResumeAtRecoveryPoint(uc, point);
        } else {
            FatalDecision(signal, info, context, fault);
        }
    } else if (fault.code == kFaultDatatypeMisalignment || fault.code == kFaultIntegerDivideByZero) {
        FatalDecision(signal, info, context, fault);
    } else {
        PassOn(signal, info, context, fault, false);
    }
    errno = saved_errno;
}

void runtime_install_fault_handlers() {
    if (installed.exchange(true)) {
        return;
    }
    find_runtime_executable();
    fault_modules_refresh();
    runtime_fault_thread_init();
    for (const int signal : kFaultSignals) {
        struct sigaction action{};
        action.sa_sigaction = vectored_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &previous_action[signal]);
    }
    struct sigaction on_abort{};
    on_abort.sa_sigaction = abort_handler;
    on_abort.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&on_abort.sa_mask);
    sigaction(SIGABRT, &on_abort, nullptr);
    install_freeze_sampler();
}
