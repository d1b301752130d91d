// Fault dispatch: classification, guarded reads, the GPU library's first look, chaining to the
// previous handler, the fatal report and the C runtime failure handlers.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "probe_fault.h"
#include "probe_fault_report.h"
#include "runtime.h"
#include "runtime_jmp.h"
#include "runtime_thread.h"
#include "src/faults/fault_fixture.h"

// Outside the anonymous namespace: with the whole hierarchy in view the compiler would assume the
// one override is called.
struct PureCallAbstract {
    // The derived part is already destroyed when this body runs and the object counts as a plain
    // PureCallAbstract again, so Pure() finds the pure slot and not PureCallConcrete's override.
    virtual ~PureCallAbstract() {
        PureCallAbstract* self = this;
        asm volatile("" : "+r"(self)); // keeps the call virtual: during destruction it is pure
        self->Pure();
    }
    virtual void Pure() = 0;
};
struct PureCallConcrete : PureCallAbstract {
    void Pure() override {}
};

namespace {

// The test's own SIGSEGV handler, installed before the runtime's: it receives what the runtime
// passes on.
std::atomic<int> previous_calls{0};
// Filled by sigsetjmp in a test body and used by PreviousHandler on the same thread. It is valid
// only while the function that filled it is still running, so previous_expected must be false
// before that function returns.
sigjmp_buf previous_jump;
std::atomic<bool> previous_expected{false};

// Returning from here would run the faulting instruction again, so the handler either jumps back
// into the waiting test or ends the process. Status 99 differs from the 3 and 25 that the death
// tests expect, so a fault passed on by mistake fails them.
void PreviousHandler(int, siginfo_t*, void*) {
    previous_calls.fetch_add(1);
    if (previous_expected.load()) {
        // The buffer was filled with sigsetjmp(..., 1), so the jump also restores the signal mask.
        // Without that a SIGSEGV blocked for the handler would stay blocked, and the second half
        // of the test could not receive its own.
        siglongjmp(previous_jump, 1);
    }
    _exit(99);
}

class FaultEnvironment : public testing::Environment {
public:
    // The order matters: the runtime can pass faults on only to the handler it finds when it
    // installs its own. With the two steps swapped, PreviousHandler would replace the runtime's
    // handler and receive each SIGSEGV first.
    void SetUp() override {
        struct sigaction action{};
        action.sa_sigaction = PreviousHandler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        runtime_install_fault_handlers();
    }
};
// Registered while globals are initialised, so SetUp runs before the first test. GoogleTest takes
// ownership of the object, so nothing here may delete it.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new FaultEnvironment);

// A page without access, for faults on purpose.
class NoAccessPage {
public:
    // The page is mapped but without rights, so touching it faults, and a later mprotect can make
    // the same address readable. Being anonymous memory, it then reads as zeros.
    NoAccessPage() {
        page = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~NoAccessPage() { munmap(page, 4096); }
    // Offset 64 keeps the word aligned and wholly inside the page. The volatile type stops the
    // compiler from dropping a read whose value is not used.
    volatile uint64_t* Word() const { return reinterpret_cast<volatile uint64_t*>(page + 64); }
    uint8_t* page;
};

// Reads `*address` with a recovery point armed: true with the value, false when the read faulted.
__attribute__((noinline)) bool GuardedRead(volatile uint64_t* address, uint64_t& value) {
    // The recovery point lives in this stack frame, so runtime_fault_recover must not keep
    // pointing at it after the return.
    kq_jmp_buf point;
    // A fault in the read below resumes here with a nonzero result, and `value` keeps what the
    // caller put in it. This path does not clear runtime_fault_recover itself; the recovery test
    // checks that it is null afterwards.
    if (kq_setjmp(&point) != 0) {
        return false;
    }
    // Armed only after kq_setjmp has filled the point, since a fault before that would resume from
    // an unset buffer. A read that succeeds leaves it armed, hence the reset two lines below.
    runtime_fault_recover = &point;
    value = *address;
    runtime_fault_recover = nullptr;
    return true;
}

bool SegvBlocked() {
    sigset_t mask;
    // With a null new set the call changes nothing and only fetches the calling thread's mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGSEGV) == 1;
}

// Each case fills in just the signal fields and the two registers that tell the faults apart. For
// page faults the x86 error code gives the access: 0x6 has bit 1 set, a write; 0x15 has bit 4 set,
// an instruction fetch; 0x4 has neither, a read.
TEST(FaultClassify, CodesAndAccessKinds) {
    struct Case {
        int signal, code;
        greg_t trap, error;
        uint32_t expected;
        int access;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 14, 0x4, kFaultAccessViolation, kAccessRead},
        {SIGSEGV, SEGV_ACCERR, 14, 0x6, kFaultAccessViolation, kAccessWrite},
        {SIGSEGV, SEGV_ACCERR, 14, 0x15, kFaultAccessViolation, kAccessExecute},
        {SIGSEGV, SI_KERNEL, 13, 0x2, kFaultAccessViolation, kAccessRead}, // general protection: no page bits
        {SIGILL, ILL_ILLOPN, 6, 0, kFaultIllegalInstruction, kAccessRead},
        {SIGILL, ILL_PRVOPC, 13, 0, kFaultPrivilegedInstruction, kAccessRead},
        {SIGBUS, BUS_ADRALN, 17, 0, kFaultDatatypeMisalignment, kAccessRead},
        {SIGBUS, BUS_ADRERR, 14, 0, kFaultInPageError, kAccessRead},
        {SIGFPE, FPE_INTDIV, 0, 0, kFaultIntegerDivideByZero, kAccessRead},
        {SIGFPE, FPE_INTOVF, 0, 0, kFaultIntegerOverflow, kAccessRead},
        {SIGFPE, FPE_FLTDIV, 19, 0, kFaultFloat, kAccessRead},
    };
    for (const Case& c : cases) {
        siginfo_t info{};
        info.si_signo = c.signal;
        info.si_code = c.code;
        // The same address goes into every case, so the last check shows that it is kept for
        // access violations only: an integer division reports 0 although si_addr is 0x1234.
        info.si_addr = reinterpret_cast<void*>(0x1234);
        ucontext_t uc{};
        uc.uc_mcontext.gregs[REG_TRAPNO] = c.trap;
        uc.uc_mcontext.gregs[REG_ERR] = c.error;
        const FaultInfo fault = classify_fault(c.signal, &info, &uc);
        EXPECT_EQ(fault.code, c.expected) << c.signal << " " << c.code;
        EXPECT_EQ(fault.access, c.access) << c.signal << " " << c.code;
        EXPECT_EQ(fault.address, c.expected == kFaultAccessViolation ? 0x1234u : 0u);
    }
}

// Four threads fault 2000 times each on one shared page, with a good read after each fault. The
// good read shows that a recovered thread can arm a new point and is not left in a failed state.
TEST(FaultRecovery, ResumesWithOneOnSeveralThreads) {
    NoAccessPage bad;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread prepares itself before its first fault. A failed ASSERT_TRUE leaves only
            // this lambda, so the other threads carry on and can still be joined.
            ASSERT_TRUE(runtime_fault_thread_init());
            volatile uint64_t good = 42;
            for (int i = 0; i < 2000; ++i) {
                uint64_t value = 0;
                const bool faulted = !GuardedRead(bad.Word(), value);
                const bool read = GuardedRead(&good, value) && value == 42;
                // The mask is looked at when i is 0, 256 and so on up to 1792, eight times per
                // thread. If recovery left SIGSEGV blocked, the next real fault would make the
                // kernel kill the process instead of calling the handler.
                if (!faulted || !read || runtime_fault_recover != nullptr || (i % 256 == 0 && SegvBlocked())) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(SegvBlocked());
}

// A recovery point serves one fault. The first read uses it up and returns false; the second has
// none, so the child must print the report and exit with 3. Reaching _exit(0) would mean that no
// fault was fatal, and fails the test.
TEST(FaultRecoveryDeathTest, SecondFaultWithoutAPointIsFatal) {
    EXPECT_EXIT(
        {
            NoAccessPage bad;
            uint64_t value = 0;
            if (!GuardedRead(bad.Word(), value)) {
                value = *bad.Word();
            }
            _exit(0);
        },
        testing::ExitedWithCode(3), "Fault: read access to 0x[0-9a-f]+ at faults_test\\+0x[0-9a-f]+ \\(thread [0-9]+\\)");
}

// RepairingGpuHandler uses this without a null check, so it must point to a live page for as long
// as that handler is installed and the GPU flag is up.
NoAccessPage* repair_page = nullptr;
std::atomic<int> gpu_calls{0};
// Returning 1 claims the fault, and the interrupted instruction runs again; returning 0 leaves it
// to the next step of the dispatch. Only reads inside repair_page are claimed, since the page is
// made read-only and a retried write would fault again.
int RepairingGpuHandler(void* context, uint64_t address) {
    gpu_calls.fetch_add(1);
    constexpr greg_t kPageFaultWrite = 1 << 1;
    const bool write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & kPageFaultWrite) != 0;
    if (write || address < reinterpret_cast<uint64_t>(repair_page->page) ||
        address >= reinterpret_cast<uint64_t>(repair_page->page) + 4096) {
        return 0;
    }
    mprotect(repair_page->page, 4096, PROT_READ);
    return 1;
}
int DecliningGpuHandler(void*, uint64_t) {
    gpu_calls.fetch_add(1);
    return 0;
}

// The same guarded read runs against three set-ups. The third installs the repairing handler but
// keeps the GPU flag down, so zero calls and a failed read show that the flag alone decides
// whether the hook is asked.
TEST(FaultDispatch, GpuLibraryFirstThenTheRecoveryPoint) {
    struct Case {
        bool gpu_up;
        int (*handler)(void*, uint64_t);
        bool read_succeeds;
        int calls;
    };
    const Case cases[] = {
        {true, RepairingGpuHandler, true, 1},  // repaired: the read completes, the point stays armed
        {true, DecliningGpuHandler, false, 1}, // declined: the recovery point
        {false, RepairingGpuHandler, false, 0}, // GPU library down: not asked
    };
    for (const Case& c : cases) {
        NoAccessPage page;
        repair_page = &page;
        gpu_calls = 0;
        FaultGpuHooks hooks;
        hooks.handle_fault = c.handler;
        runtime_fault_set_gpu_hooks(hooks);
        runtime_gpu_enabled = c.gpu_up;
        // Starts at 1 so that the 0 read from the repaired anonymous page can be told from a value
        // that was never written.
        uint64_t value = 1;
        EXPECT_EQ(GuardedRead(page.Word(), value), c.read_succeeds);
        EXPECT_EQ(gpu_calls.load(), c.calls);
        if (c.read_succeeds) {
            EXPECT_EQ(value, 0u);
        }
        // The flag goes down and the hooks come out before repair_page is cleared, because the
        // handler dereferences it. Both settings outlive the test and would otherwise change how
        // later faults are handled.
        runtime_gpu_enabled = false;
        runtime_fault_set_gpu_hooks({});
        repair_page = nullptr;
    }
}

TEST(FaultDispatch, ForeignFaultsGoToThePreviousHandler) {
    // The fault has to come from code outside the test program: the death tests show that the
    // program's own faults end in a report, while one inside this library should go to
    // PreviousHandler.
    void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (zlib == nullptr) {
        GTEST_SKIP() << "libz.so.1 is not installed";
    }
    using Crc32 = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
    auto crc32 = reinterpret_cast<Crc32>(dlsym(zlib, "crc32"));
    ASSERT_NE(crc32, nullptr);
    NoAccessPage bad;
    previous_calls = 0;
    previous_expected = true;
    // A fault inside another module, then a SIGSEGV sent by a process rather than raised by a fault.
    if (sigsetjmp(previous_jump, 1) == 0) {
        crc32(0, bad.page, 64);
        ADD_FAILURE() << "no fault";
    }
    if (sigsetjmp(previous_jump, 1) == 0) {
        // Sent to the calling thread itself, so the handler runs on the same stack that filled
        // previous_jump. A jump from another thread's handler would be undefined.
        syscall(SYS_tgkill, getpid(), gettid(), SIGSEGV);
        ADD_FAILURE() << "not passed on";
    }
    previous_expected = false;
    EXPECT_EQ(previous_calls.load(), 2);
    dlclose(zlib);
}

// A made-up fault inside the game's render-list sort routine, with everything its report reads.
TEST(FaultReport, DescribesAGuestFault) {
    FakeGuestWindow window;
    // The report follows a chain of pointers that is built here: rbp-40 holds `caller`, its third
    // word (+16) holds `source`, the first word of that is the vtable, and the vtable's fourth
    // slot (+24) holds the getter.
    const uint64_t vtable = reinterpret_cast<uint64_t>(window.At(0x2000));
    const uint64_t getter = reinterpret_cast<uint64_t>(window.At(0x3000));
    std::memcpy(window.At(0x2000 + 24), &getter, sizeof(getter));
    uint64_t source[1] = {vtable};
    uint64_t caller[3] = {0, 0, reinterpret_cast<uint64_t>(source)};
    uint64_t frames[10] = {};
    // Pointing into the middle of the array leaves room on both sides: rbp[-5] is frames[0],
    // rbp[0] the saved rbp in frames[5], and rbp[1] the return address in frames[6].
    uint64_t* rbp = &frames[5];
    rbp[-5] = reinterpret_cast<uint64_t>(caller); // rbp - 40
    rbp[0] = reinterpret_cast<uint64_t>(&frames[7]);
    rbp[1] = reinterpret_cast<uint64_t>(window.At(0x500));
    frames[7] = 0; // the frame after that is below it: the chain ends
    uint64_t stack[64] = {};
    // 0x1234 is not a guest address, so the expected stack lines skip it and name only the words
    // at rsp+0x8 and rsp+0x18.
    stack[0] = 0x1234;
    stack[1] = reinterpret_cast<uint64_t>(window.At(0x600));
    stack[3] = reinterpret_cast<uint64_t>(window.At(0x10));
    // Eight 32-bit words, 32 bytes in all, with the category as the fourth. The report prints the
    // words in hexadecimal, so category 1 appears there as 3f800000.
    struct RenderEntry {
        uint32_t words[3];
        float category;
        uint32_t rest[4];
    };
    std::vector<RenderEntry> entries(12);
    // The expected text leaves out entries 1 (3) and 5 (7.4) and shows eight others, among them
    // the negative values and the NaN. Entries 10 and 11 are missing because the listing ends
    // after eight.
    const float categories[] = {1, 3, 9, -1, NAN, 7.4f, -0.6f, 8, 20, 30, 40, 50};
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = {{static_cast<uint32_t>(i), 0, 0}, categories[i], {0, 0, 0, 0xAB}};
    }

    ucontext_t uc{};
    greg_t* g = uc.uc_mcontext.gregs;
    const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_R8,
                         REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13};
    for (size_t i = 0; i < std::size(order); ++i) {
        // Each register gets its own value, from 0x100 for rax to 0x10b for r13, so two registers
        // swapped in the report would show up in the comparison.
        g[order[i]] = static_cast<greg_t>(0x100 + i);
    }
    g[REG_RBP] = reinterpret_cast<greg_t>(rbp);
    g[REG_RSP] = reinterpret_cast<greg_t>(stack);
    g[REG_R14] = reinterpret_cast<greg_t>(entries.data());
    g[REG_R15] = static_cast<greg_t>(0xFFFFFFFF0000000Cull); // count: the low 32 bits
    // Beyond the 64 KiB that FakeGuestWindow makes accessible, so this address can be turned into
    // an offset but its code bytes cannot be read.
    g[REG_RIP] = reinterpret_cast<greg_t>(window.At(0x710C00));
    FaultInfo fault;
    fault.code = kFaultAccessViolation;
    fault.access = kAccessWrite;
    fault.address = 0x1234;
    fault.context = &uc;
    runtime_fault_set_gpu_hooks({nullptr, [](void*) { raw_err("guest-write log here\n"); }, nullptr});
    runtime_gpu_enabled = true;

    testing::internal::CaptureStderr();
    // Called directly and not through a signal, the report returns, so its whole text can be
    // compared. The exit with status 3 in the death tests therefore comes from the caller.
    fault_report(fault);
    const std::string err = testing::internal::GetCapturedStderr();
    runtime_gpu_enabled = false;
    runtime_fault_set_gpu_hooks({});

    char head[200], sort[400];
    std::snprintf(head, sizeof(head), "Fault: write access to 0x1234 at guest offset 0x710c00 (thread %ld)\n",
                  static_cast<long>(gettid()));
    std::snprintf(sort, sizeof(sort),
                  "  render-list sort: caller object %llx, source %llx (vtable guest offset 0x2000, getter guest "
                  "offset 0x3000), entries %llx, count 12\n",
                  static_cast<unsigned long long>(reinterpret_cast<uint64_t>(caller)),
                  static_cast<unsigned long long>(reinterpret_cast<uint64_t>(source)),
                  static_cast<unsigned long long>(reinterpret_cast<uint64_t>(entries.data())));
    char stack_line[100];
    std::snprintf(stack_line, sizeof(stack_line), "  [rsp+0x8] guest offset 0x600\n  [rsp+0x18] guest offset 0x10\n");
    // The whole report is compared exactly, so the order of its parts counts too: header,
    // registers, sort details, stack words, frames, then the hook's text. The two lambdas fill in
    // lines whose addresses differ from run to run.
    const std::string expected =
        std::string(head) +
        "  rax=0000000000000100 rbx=0000000000000101 rcx=0000000000000102 rdx=0000000000000103\n"
        "  rsi=0000000000000104 rdi=0000000000000105 rbp=" +
        [&] {
            char text[40];
            std::snprintf(text, sizeof(text), "%016llx rsp=%016llx\n",
                          static_cast<unsigned long long>(g[REG_RBP]), static_cast<unsigned long long>(g[REG_RSP]));
            return std::string(text);
        }() +
        "  r8=0000000000000106 r9=0000000000000107 r10=0000000000000108 r11=0000000000000109\n"
        "  r12=000000000000010a r13=000000000000010b r14=" +
        [&] {
            char text[60];
            std::snprintf(text, sizeof(text), "%016llx r15=ffffffff0000000c\n",
                          static_cast<unsigned long long>(g[REG_R14]));
            return std::string(text);
        }() +
        sort +
        "    entry 0: 00000000 00000000 00000000 3f800000 00000000 00000000 00000000 000000ab (category 1)\n"
        "    entry 2: 00000002 00000000 00000000 41100000 00000000 00000000 00000000 000000ab (category 9)\n"
        "    entry 3: 00000003 00000000 00000000 bf800000 00000000 00000000 00000000 000000ab (category -1)\n"
        "    entry 4: 00000004 00000000 00000000 7fc00000 00000000 00000000 00000000 000000ab (category nan)\n"
        "    entry 6: 00000006 00000000 00000000 bf19999a 00000000 00000000 00000000 000000ab (category -0.6)\n"
        "    entry 7: 00000007 00000000 00000000 41000000 00000000 00000000 00000000 000000ab (category 8)\n"
        "    entry 8: 00000008 00000000 00000000 41a00000 00000000 00000000 00000000 000000ab (category 20)\n"
        "    entry 9: 00000009 00000000 00000000 41f00000 00000000 00000000 00000000 000000ab (category 30)\n" +
        stack_line + "  #0 guest offset 0x500\n" + "guest-write log here\n";
    EXPECT_EQ(err, expected);
}

std::atomic<bool> second_may_fault{false};
std::atomic<pid_t> second_faulting{0}; // its thread id, set just before it faults
// The index picks the fault address, 8 bytes per step: null_page[1] is 0x8, null_page[2] is 0x10
// and null_page[3] is 0x18. That is how the expected texts tell which of several faults was
// reported.
volatile uint64_t* const volatile null_page = nullptr; // faults at small addresses, out of the compiler's sight

// Whether thread `tid` of this process sleeps, read with async-signal-safe calls only.
bool TaskSleeps(pid_t tid) {
    char path[64];
    char stat[512];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    // A failed or empty read gives an empty string, in which no ')' is found, so the answer is
    // false.
    stat[n > 0 ? n : 0] = '\0';
    // The thread name stands in parentheses and may itself hold spaces or a ')', so the search
    // starts from the end. In "12 (a) b) S 1" the last ')' is the one followed by the state
    // letter.
    const char* state = std::strrchr(stat, ')');
    return state != nullptr && state[1] == ' ' && state[2] == 'S';
}

// The report's hook lets the second thread fault, and waits (within the report's 5 s watchdog)
// until that thread has said so and sleeps for good.
void StartSecondFault(void*) {
    // Raised from inside the first report, so the second fault is certain to arrive while that
    // report is still being written.
    second_may_fault = true;
    timespec start{};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        const pid_t tid = second_faulting.load();
        if (tid != 0 && TaskSleeps(tid)) {
            return;
        }
        usleep(1000);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 4);
}

// The first thread faults at 0x10 and the second at 0x8, so the header must name 0x10, with the
// second thread getting just one line. The join is not reached when the test passes, as the
// process exits first.
TEST(FaultReportDeathTest, TwoThreadsFaultingGiveOneReport) {
    EXPECT_EXIT(
        {
            runtime_fault_set_gpu_hooks({nullptr, StartSecondFault, nullptr});
            runtime_gpu_enabled = true;
            std::thread second([] {
                while (!second_may_fault) {
                    usleep(1000);
                }
                second_faulting = static_cast<pid_t>(syscall(SYS_gettid));
                null_page[1] = 1;
            });
            null_page[2] = 1;
            second.join();
        },
        testing::ExitedWithCode(3),
        "Fault: write access to 0x10 at faults_test\\+0x[0-9a-f]+ \\(thread [0-9]+\\)\n  rax=.*"
        "Fault: also on thread [0-9]+ at 0x[0-9a-f]+\n");
}

// The hook faults at 0x18 on the thread that is already reporting. The closing `$` requires that
// nothing, such as a second report, follows the last line.
TEST(FaultReportDeathTest, AFaultInsideTheReportStillEndsWithStatus3) {
    EXPECT_EXIT(
        {
            runtime_fault_set_gpu_hooks({nullptr, [](void*) { null_page[3] = 1; }, nullptr});
            runtime_gpu_enabled = true;
            null_page[2] = 1;
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x10 .*\n  rax=.*\n"
                                    "Fault: another fault while reporting; the report ends here\n$");
}

// The report may wait for something that never comes (here its guest-write part): the watchdog
// still ends the process with status 3, after what was printed before the wait.
TEST(FaultReportDeathTest, AReportThatCannotFinishIsEndedByTheWatchdog) {
    EXPECT_EXIT(
        {
            runtime_fault_set_gpu_hooks({nullptr,
                                         [](void*) {
                                             // pause() returns after any signal handler has run,
                                             // so the loop is needed to make the wait endless.
                                             for (;;) {
                                                 pause();
                                             }
                                         },
                                         nullptr});
            runtime_gpu_enabled = true;
            null_page[2] = 1;
        },
        testing::ExitedWithCode(3),
        "Fault: write access to 0x10 .*\n  rax=.*\n  \\[rsp\\+0x.*"
        "Fault: the report did not finish within 5 s; it ends here\n$");
}

// Adding frame[0] after the inner call keeps this a real recursion, as a tail call could become a
// loop that uses no stack. At 512 bytes a frame is much smaller than a 4096-byte page, so the
// descent cannot step over the guard page.
__attribute__((noinline)) uint64_t Deeper(uint64_t depth) {
    volatile uint8_t frame[512];
    frame[depth % sizeof(frame)] = static_cast<uint8_t>(depth);
    return depth == ~uint64_t{0} ? 0 : Deeper(depth + 1) + frame[0]; // ends only on the stack's guard page
}

// No room is left on the overflowed stack for a signal frame, so the handler must run on another
// one; otherwise the kernel would kill the process with SIGSEGV and not status 3. The thread comes
// from runtime_thread_spawn and does no set-up of its own.
TEST(FaultReportDeathTest, GuestThreadStackOverflowIsReported) {
    EXPECT_EXIT(
        {
            GuestThread* thread = nullptr;
            runtime_thread_spawn(
                &thread, [](void*) -> void* { return reinterpret_cast<void*>(Deeper(0)); }, nullptr, 0x10000,
                "overflow");
            runtime_thread_join_spawned(thread, nullptr);
        },
        testing::ExitedWithCode(3), "Fault: write access to 0x[0-9a-f]+ at faults_test\\+0x");
}

TEST(CrtFailureDeathTest, PureVirtualCallStopsWithItsOwnStatus) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); // the STOP line goes to standard output
            delete new PureCallConcrete;
        },
        testing::ExitedWithCode(25), "STOP: pure virtual function call\n  #0 faults_test\\+0x");
}

// The handler prints the stack but must still let the process die from SIGABRT, as the exit check
// demands. Frame 0 lies in libc, where abort() raises the signal, and the test program follows
// within the first nine callers.
TEST(CrtFailureDeathTest, AbortPrintsTheHostStack) {
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            std::abort();
        },
        testing::KilledBySignal(SIGABRT),
        "STOP: the runtime aborted \\(abort/terminate\\); host stack:\n  #0 libc\\.so\\.6\\+0x[0-9a-f]+\n.*"
        "  #[1-9] faults_test\\+0x");
}

} // namespace
