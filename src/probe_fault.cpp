// Fault signal handlers, the fatal-fault report, the abort and pure-call handlers and the
// per-thread signal stacks.
#include "probe_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include "probe_boot.h"
#include "probe_freeze.h"
#include "probe_sse4a.h"
#include "runtime.h"
#include "runtime_jmp.h"
#include "runtime_status.h"

thread_local kq_jmp_buf* runtime_fault_recover = nullptr;

extern "C" {
// libgcc's lookup of a code address's unwind entry (exported, not declared in <unwind.h>).
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);
}

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kSignalSlots = 65;
struct sigaction previous_action[kSignalSlots];

std::atomic<bool> installed{false};
std::atomic<int> fatal_reported{0};
std::atomic<int> sse4a_reported{0};
// Set on the thread that prints the fatal report: a fault of its own then ends the process.
thread_local bool reporting = false;

std::atomic<int (*)(void*, uint64_t)> gpu_handle_fault{nullptr};
std::atomic<void (*)(void*)> gpu_dump_guest_writes{nullptr};

// The runtime executable's loaded range, found at installation.
uint64_t executable_low = 0;
uint64_t executable_high = 0;

// The game's render-list sort routine of the one supported build, whose faults get the
// render-list lines in the report.
constexpr uint64_t kRenderListSortFirst = 0x710B90;
constexpr uint64_t kRenderListSortLast = 0x710EFF;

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

int FormatWrite(int fd, const char* format, va_list args) {
    char buffer[2048];
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    if (n <= 0) {
        return 0;
    }
    const size_t length = std::min(static_cast<size_t>(n), sizeof(buffer) - 1);
    const ssize_t written = write(fd, buffer, length);
    return written < 0 ? 0 : static_cast<int>(written);
}

// As raw_err, on standard output (the abort and C runtime failure lines).
__attribute__((format(printf, 1, 2))) void raw_out(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatWrite(STDOUT_FILENO, format, args);
    va_end(args);
}

uint64_t ReadWord(uint64_t address, bool* ok = nullptr) {
    uint64_t word = 0;
    const bool readable = read_process_memory(&word, address, sizeof(word)) == sizeof(word);
    if (ok != nullptr) {
        *ok = readable;
    }
    return readable ? word : 0;
}

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool InExecutable(uint64_t address) {
    return address >= executable_low && address < executable_high;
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

bool IsCRuntime(const char* path) {
    const char* name = BaseName(path);
    for (const char* module : kCRuntimeModules) {
        if (std::strcmp(name, module) == 0) {
            return true;
        }
    }
    return false;
}

// True when the fault belongs to the runtime (fatal); false when another module's code faulted.
bool IsOurFault(uint64_t rip) {
    if (in_guest_window(rip) || InExecutable(rip)) {
        return true;
    }
    Dl_info module{};
    if (dladdr(reinterpret_cast<void*>(rip), &module) == 0 || module.dli_fname == nullptr) {
        return true;
    }
    return IsCRuntime(module.dli_fname);
}

void FatalDecision(int signal, siginfo_t* info, void* context, const FaultInfo& fault) {
    if (IsOurFault(RegValue(fault.context, REG_RIP))) {
        fatal_exception(fault);
    }
    PassOn(signal, info, context, fault, false);
}

// ---- Report ----

void RenderListLines(const ucontext_t* uc) {
    const uint64_t rbp = RegValue(uc, REG_RBP);
    const uint64_t caller = ReadWord(rbp - 40);
    const uint64_t source = ReadWord(caller + 16);
    const uint64_t vtable = ReadWord(source);
    const uint64_t getter = ReadWord(vtable + 24);
    const uint64_t entries = RegValue(uc, REG_R14);
    const auto count = static_cast<uint32_t>(RegValue(uc, REG_R15));
    char vtable_text[kDescribeSize], getter_text[kDescribeSize];
    raw_err("  render-list sort: caller object %llx, source %llx (vtable %s, getter %s), entries %llx, count %u\n",
            static_cast<unsigned long long>(caller), static_cast<unsigned long long>(source),
            describe_address(vtable, vtable_text), describe_address(getter, getter_text),
            static_cast<unsigned long long>(entries), count);
    int lines = 0;
    for (uint32_t i = 0; i < count && i < 99999 && lines < 8; ++i) {
        uint32_t entry[8];
        if (read_process_memory(entry, entries + uint64_t{i} * sizeof(entry), sizeof(entry)) != sizeof(entry)) {
            break;
        }
        float category = 0;
        std::memcpy(&category, &entry[3], sizeof(category));
        if (i != 0 && category > -0.5f && category < 7.5f) {
            continue;
        }
        raw_err("    entry %u: %08x %08x %08x %08x %08x %08x %08x %08x (category %g)\n", i, entry[0], entry[1],
                entry[2], entry[3], entry[4], entry[5], entry[6], entry[7], static_cast<double>(category));
        ++lines;
    }
}

struct UnwindWalk {
    uint64_t start_ip;
    bool print_start; // the start frame is itself a reached address (after a leaf step)
    bool started;
    int printed;
};

_Unwind_Reason_Code UnwindStep(_Unwind_Context* context, void* argument) {
    auto* walk = static_cast<UnwindWalk*>(argument);
    int before_instruction = 0;
    const uint64_t ip = _Unwind_GetIPInfo(context, &before_instruction);
    if (!walk->started) {
        if (ip != walk->start_ip) {
            return _URC_NO_REASON; // the handler's own frames and the signal frame
        }
        walk->started = true;
        if (!walk->print_start) {
            return _URC_NO_REASON;
        }
    }
    if (ip == 0) {
        return _URC_END_OF_STACK;
    }
    char text[kDescribeSize];
    raw_err("  unwound #%d %s\n", walk->printed, describe_address(ip, text));
    return ++walk->printed == 32 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Unwinds from the faulting frame. The unwinder walks this thread's stack from here, through the
// signal frame (whose saved registers are the context's) into the faulting code. A faulting
// function without unwind information is taken as a leaf: the context is stepped to its return
// address for the walk and restored afterwards.
void UnwoundLines(ucontext_t* uc) {
    const uint64_t rip = RegValue(uc, REG_RIP);
    const uint64_t rsp = RegValue(uc, REG_RSP);
    dwarf_eh_bases bases{};
    UnwindWalk walk{rip, false, false, 0};
    const bool leaf = _Unwind_Find_FDE(reinterpret_cast<void*>(rip), &bases) == nullptr;
    if (leaf) {
        bool ok = false;
        const uint64_t return_address = ReadWord(rsp, &ok);
        if (!ok || return_address == 0) {
            return;
        }
        Reg(uc, REG_RIP) = static_cast<greg_t>(return_address);
        Reg(uc, REG_RSP) = static_cast<greg_t>(rsp + 8);
        walk = {return_address, true, false, 0};
    }
    _Unwind_Backtrace(UnwindStep, &walk);
    Reg(uc, REG_RIP) = static_cast<greg_t>(rip);
    Reg(uc, REG_RSP) = static_cast<greg_t>(rsp);
}

void StackWordLines(uint64_t rsp) {
    uint64_t words[64];
    const size_t count = read_process_memory(words, rsp, sizeof(words)) / sizeof(uint64_t);
    int lines = 0;
    for (size_t i = 0; i < count && lines < 6; ++i) {
        if (in_guest_window(words[i]) || InExecutable(words[i])) {
            char text[kDescribeSize];
            raw_err("  [rsp+0x%x] %s\n", static_cast<unsigned>(i * 8), describe_address(words[i], text));
            ++lines;
        }
    }
}

void FrameChainLines(uint64_t rbp) {
    uint64_t frame = rbp;
    for (int i = 0; i < 24; ++i) {
        uint64_t pair[2];
        if (read_process_memory(pair, frame, sizeof(pair)) != sizeof(pair) || pair[0] <= frame) {
            break;
        }
        char text[kDescribeSize];
        raw_err("  #%d %s\n", i, describe_address(pair[1], text));
        frame = pair[0];
    }
}

// ---- Host stack (abort and C runtime failures) ----

struct HostStack {
    uint64_t ips[64];
    int count;
};

_Unwind_Reason_Code CollectStep(_Unwind_Context* context, void* argument) {
    auto* stack = static_cast<HostStack*>(argument);
    int before_instruction = 0;
    stack->ips[stack->count++] = _Unwind_GetIPInfo(context, &before_instruction);
    return stack->count == 64 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Up to 48 frames of this thread's stack on standard output, from the frame at `first_ip` on (from
// the innermost when that frame is not found).
void PrintHostStack(uint64_t first_ip) {
    HostStack stack{};
    _Unwind_Backtrace(CollectStep, &stack);
    int first = 0;
    while (first < stack.count && stack.ips[first] != first_ip) {
        ++first;
    }
    if (first == stack.count) {
        first = 0;
    }
    for (int i = first, n = 0; i < stack.count && n < 48; ++i, ++n) {
        Dl_info module{};
        const uint64_t ip = stack.ips[i];
        if (dladdr(reinterpret_cast<void*>(ip), &module) != 0 && module.dli_fname != nullptr) {
            raw_out("  #%u %s+0x%llx\n", static_cast<unsigned>(n), BaseName(module.dli_fname),
                    static_cast<unsigned long long>(ip - reinterpret_cast<uint64_t>(module.dli_fbase)));
        } else {
            raw_out("  #%u %p\n", static_cast<unsigned>(n), reinterpret_cast<void*>(ip));
        }
    }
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

int raw_err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = FormatWrite(STDERR_FILENO, format, args);
    va_end(args);
    return n;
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

const char* describe_address(uint64_t address, char (&out)[kDescribeSize]) {
    if (in_guest_window(address)) {
        std::snprintf(out, kDescribeSize, "guest offset 0x%llx",
                      static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(boot.image)));
        return out;
    }
    Dl_info module{};
    if (address != 0 && dladdr(reinterpret_cast<void*>(address), &module) != 0 && module.dli_fname != nullptr) {
        std::snprintf(out, kDescribeSize, "%.300s+0x%llx", BaseName(module.dli_fname),
                      static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(module.dli_fbase)));
        return out;
    }
    std::snprintf(out, kDescribeSize, "%p", reinterpret_cast<void*>(address));
    return out;
}

void runtime_fault_set_gpu_hooks(const FaultGpuHooks& hooks) {
    gpu_handle_fault.store(hooks.handle_fault, std::memory_order_release);
    gpu_dump_guest_writes.store(hooks.dump_guest_writes, std::memory_order_release);
    freeze_set_flip_source(hooks.flips);
}

void vectored_fault(int signal, siginfo_t* info, void* context) {
    if (reporting) {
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
        kq_jmp_buf* point = runtime_fault_recover;
        if (gpu != nullptr && runtime_gpu_enabled.load(std::memory_order_relaxed) && gpu(context, fault.address) != 0) {
            // repaired by the GPU library
        } else if (point != nullptr) {
            runtime_fault_recover = nullptr;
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

void fault_report(const FaultInfo& fault) {
    ucontext_t* uc = fault.context;
    const uint64_t rip = RegValue(uc, REG_RIP);
    char where[kDescribeSize];
    describe_address(rip, where);
    if (fault.code == kFaultAccessViolation) {
        const char* kind = fault.access == kAccessWrite     ? "write"
                           : fault.access == kAccessExecute ? "execute"
                                                            : "read";
        raw_err("Fault: %s access to %p at %s (thread %lu)\n", kind, reinterpret_cast<void*>(fault.address), where,
                ThreadId());
    } else {
        raw_err("Fault: exception 0x%08lx at %s (thread %lu)\n", static_cast<unsigned long>(fault.code), where,
                ThreadId());
    }
    auto r = [uc](int index) { return static_cast<unsigned long long>(RegValue(uc, index)); };
    raw_err("  rax=%016llx rbx=%016llx rcx=%016llx rdx=%016llx\n  rsi=%016llx rdi=%016llx rbp=%016llx rsp=%016llx\n",
            r(REG_RAX), r(REG_RBX), r(REG_RCX), r(REG_RDX), r(REG_RSI), r(REG_RDI), r(REG_RBP), r(REG_RSP));
    raw_err("  r8=%016llx r9=%016llx r10=%016llx r11=%016llx\n  r12=%016llx r13=%016llx r14=%016llx r15=%016llx\n",
            r(REG_R8), r(REG_R9), r(REG_R10), r(REG_R11), r(REG_R12), r(REG_R13), r(REG_R14), r(REG_R15));
    if (in_guest_window(rip)) {
        const uint64_t offset = rip - reinterpret_cast<uint64_t>(boot.image);
        if (offset >= kRenderListSortFirst && offset <= kRenderListSortLast) {
            RenderListLines(uc);
        }
    }
    void (*dump)(void*) = gpu_dump_guest_writes.load(std::memory_order_acquire);
    if (dump != nullptr && runtime_gpu_enabled.load(std::memory_order_relaxed)) {
        dump(uc);
    }
    UnwoundLines(uc);
    StackWordLines(RegValue(uc, REG_RSP));
    FrameChainLines(RegValue(uc, REG_RBP));
}

void fatal_exception(const FaultInfo& fault) {
    if (fatal_reported.exchange(1) != 0) {
        raw_err("Fault: also on thread %lu at %p\n", ThreadId(),
                reinterpret_cast<void*>(RegValue(fault.context, REG_RIP)));
        for (;;) {
            pause();
        }
    }
    // The report reads through the unwinder and the loader, which can fault on a broken stack: with
    // the fault signals unblocked such a fault comes back here and still ends with status 3.
    reporting = true;
    sigset_t faults;
    sigemptyset(&faults);
    for (const int signal : kFaultSignals) {
        sigaddset(&faults, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    fault_report(fault);
    _exit(kStatusFatalFault);
}

void abort_handler(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    raw_out("STOP: the runtime aborted (abort/terminate); host stack:\n");
    PrintHostStack(RegValue(static_cast<ucontext_t*>(context), REG_RIP));
    errno = saved_errno;
}

void purecall_handler() {
    raw_out("STOP: pure virtual function call\n");
    PrintHostStack(reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    _exit(kStatusCrtFailure);
}

extern "C" void __cxa_pure_virtual() {
    purecall_handler();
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
