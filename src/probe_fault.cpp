// Fault dispatch: classification, SSE4a repair, the GPU library's first look, recovery points,
// chaining to the previous handler, and the per-thread signal stacks. Everything here runs inside
// the fault signal handler up to fatal_exception, so it calls only async-signal-safe functions.
#include "probe_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "probe_boot.h"
#include "probe_fault_modules.h"
#include "probe_fault_report.h"
#include "probe_freeze.h"
#include "probe_sse4a.h"
#include "runtime.h"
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

// The runtime executable's loaded range, found at installation.
uint64_t executable_low = 0;
uint64_t executable_high = 0;

// Modules whose faults are the runtime's own (they run on behalf of its code).
constexpr const char* kCRuntimeModules[] = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                                             "ld-linux-x86-64.so.2"};

constexpr size_t kAltStackSize = 64 * 1024;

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

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

int FindExecutable(dl_phdr_info* info, size_t, void*) {
    // The first entry is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const uint64_t low = info->dlpi_addr + ph.p_vaddr;
        const uint64_t high = low + ph.p_memsz;
        if (executable_high == 0 || low < executable_low) {
            executable_low = low;
        }
        executable_high = std::max(executable_high, high);
    }
    return 1;
}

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
                static_cast<unsigned long long>(rip - reinterpret_cast<uint64_t>(boot.image)));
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

// ---- Signal stacks ----

struct AltStack {
    void* base = nullptr; // guard page first
    size_t size = 0;
    ~AltStack() {
        if (base == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, size);
    }
};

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

size_t read_process_memory(void* out, uint64_t address, size_t size) {
    // A failing page ends the transfer at the iovec before it, so each page gets its own.
    constexpr size_t kPage = 4096;
    constexpr size_t kMaxPieces = 16;
    size_t done = 0;
    while (done < size) {
        iovec local{static_cast<uint8_t*>(out) + done, size - done};
        iovec remote[kMaxPieces];
        size_t pieces = 0, planned = 0;
        for (uint64_t at = address + done; planned < size - done && pieces < kMaxPieces; ++pieces) {
            const size_t in_page = kPage - (at % kPage);
            const size_t length = std::min(in_page, size - done - planned);
            remote[pieces] = {reinterpret_cast<void*>(at), length};
            planned += length;
            at += length;
        }
        local.iov_len = planned;
        const ssize_t n = process_vm_readv(getpid(), &local, 1, remote, pieces, 0);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < planned) {
            break;
        }
    }
    return done;
}

bool in_guest_window(uint64_t address) {
    const auto image = reinterpret_cast<uint64_t>(boot.image);
    return image != 0 && address >= image && address - image < kMaxImageSize;
}

bool in_runtime_executable(uint64_t address) {
    return address >= executable_low && address < executable_high;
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

bool runtime_fault_thread_init() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return true;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const long minimum = sysconf(_SC_SIGSTKSZ);
    size_t size = std::max(kAltStackSize, static_cast<size_t>(minimum > 0 ? 4 * minimum : 0));
    size = (size + page - 1) / page * page;
    void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        raw_err("Runtime: no memory for the signal stack of thread %lu\n", ThreadId());
        return false;
    }
    mprotect(base, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<uint8_t*>(base) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        raw_err("Runtime: cannot set the signal stack of thread %lu (%d)\n", ThreadId(), errno);
        munmap(base, size + page);
        return false;
    }
    thread_local AltStack owner;
    owner.base = base;
    owner.size = size + page;
    return true;
}

void runtime_install_fault_handlers() {
    if (installed.exchange(true)) {
        return;
    }
    dl_iterate_phdr(FindExecutable, nullptr);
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
