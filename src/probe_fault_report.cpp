// The fatal-fault report, its watchdog, and the abort and pure-call handlers.
#include "probe_fault_report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <unwind.h>

#include "probe_fault_modules.h"
#include "probe_inspect.h"
#include "runtime_status.h"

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

std::atomic<int> fatal_reported{0};
// Set on the thread that prints the fatal report: a fault of its own then ends the process.
thread_local bool reporting = false;

std::atomic<void (*)(void*)> gpu_dump_guest_writes{nullptr};

// The game's render-list sort routine of the one supported build, whose faults get the
// render-list lines in the report.
constexpr uint64_t kRenderListSortFirst = 0x710B90;
constexpr uint64_t kRenderListSortLast = 0x710EFF;

unsigned long ThreadId() {
    return static_cast<unsigned long>(gettid());
}

uint64_t RegValue(const ucontext_t* uc, int index) {
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[index]);
}

uint64_t ReadWord(uint64_t address, bool* ok = nullptr) {
    uint64_t word = 0;
    const bool readable = read_process_memory(&word, address, sizeof(word)) == sizeof(word);
    if (ok != nullptr) {
        *ok = readable;
    }
    return readable ? word : 0;
}

// ---- Watchdog ----

void WatchdogExpired(int) {
    raw_err("Fault: the report did not finish within %u s; it ends here\n", kFaultReportSeconds);
    _exit(kStatusFatalFault);
}

// From here on the process ends with status 3 within kFaultReportSeconds, whatever the report
// waits for. The alarm is the process's: whichever thread takes it ends the process.
void StartWatchdog() {
    struct sigaction action{};
    action.sa_handler = WatchdogExpired;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    alarm(kFaultReportSeconds);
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

void StackWordLines(uint64_t rsp) {
    uint64_t words[64];
    const size_t count = read_process_memory(words, rsp, sizeof(words)) / sizeof(uint64_t);
    int lines = 0;
    for (size_t i = 0; i < count && lines < 6; ++i) {
        if (in_guest_window(words[i]) || in_runtime_executable(words[i])) {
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
// address for the walk and restored afterwards. The unwinder takes the loader's lock to find
// unwind information: the watchdog covers a wait for it.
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
        uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(return_address);
        uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp + 8);
        walk = {return_address, true, false, 0};
    }
    _Unwind_Backtrace(UnwindStep, &walk);
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
    uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp);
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
        ModuleHit module;
        const uint64_t ip = stack.ips[i];
        if (fault_module_at(ip, module)) {
            raw_out("  #%u %s+0x%llx\n", static_cast<unsigned>(n), module.name,
                    static_cast<unsigned long long>(ip - module.base));
        } else {
            raw_out("  #%u %p\n", static_cast<unsigned>(n), reinterpret_cast<void*>(ip));
        }
    }
}

} // namespace

bool fault_reporting_on_this_thread() {
    return reporting;
}

void fault_report_set_guest_writes(void (*dump)(void* context)) {
    gpu_dump_guest_writes.store(dump, std::memory_order_release);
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
        const uint64_t offset = rip - guest_window_start();
        if (offset >= kRenderListSortFirst && offset <= kRenderListSortLast) {
            RenderListLines(uc);
        }
    }
    StackWordLines(RegValue(uc, REG_RSP));
    FrameChainLines(RegValue(uc, REG_RBP));
    void (*dump)(void*) = gpu_dump_guest_writes.load(std::memory_order_acquire);
    if (dump != nullptr && runtime_gpu_enabled.load(std::memory_order_relaxed)) {
        dump(uc);
    }
    UnwoundLines(uc);
}

void fatal_exception(const FaultInfo& fault) {
    if (fatal_reported.exchange(1) != 0) {
        raw_err("Fault: also on thread %lu at %p\n", ThreadId(),
                reinterpret_cast<void*>(RegValue(fault.context, REG_RIP)));
        for (;;) {
            pause();
        }
    }
    // The report reads through the unwinder, which can fault on a broken stack: with the fault
    // signals unblocked such a fault comes back here and still ends with status 3.
    reporting = true;
    StartWatchdog();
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
