/*
 * Serves the guest's small kernel calls from host code: a lookup by symbol name in one export
 * table yields the host function that the guest then calls. Most pthread key and once exports are
 * thin wrappers round shared helpers, which return plain errno numbers, so the two name families
 * differ only in how they report an error. Key slots, signal handlers and the cached mode are
 * shared by the whole process, while key values, the signal mask and the stack of running once
 * routines belong to each thread. A thread's key destructors must run on that thread itself, since
 * its values can be reached from nowhere else.
 */
#include "runtime_kernel.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_errno.h"
#include "runtime_gpu_services.h"
#include "runtime_host_lock.h"
#include "runtime_libc.h"
#include "runtime_status.h"

namespace {

// Reported by both getpagesize and the page size sysctl, so the two answers agree.
constexpr int kGuestPageSize = 16384;
constexpr int kGuestProcessId = 1000;
constexpr int kGuestProcessorCount = 7;

// ---- Thread-specific data keys ----

struct KeySlot {
    // Published with release after the destructor is stored; a reader that sees true with acquire
    // therefore sees the matching destructor too.
    std::atomic<bool> used{false};
    std::atomic<KeyDestructor> destructor{nullptr};
};
// Slot 0 exists only so that a key can index the array directly; every search starts at 1.
KeySlot keys[kGuestKeyCount];
// Serialises creating and deleting keys. Setting, getting and the cleanup at thread end go without
// it and rely on the atomics and on the values being thread-local.
std::mutex key_lock;
thread_local void* key_values[kGuestKeyCount] = {};

// The bound lets a thread end even when a destructor sets a new value each time it is called.
constexpr int kKeyCleanupRounds = 4;

bool ValidKey(uint32_t key) {
    return key >= 1 && key < kGuestKeyCount;
}

// 0 or a guest errno.
int KeyCreate(uint32_t* key, KeyDestructor destructor) {
    // The lowest free number is taken: with keys 1 to 3 in use, deleting 2 makes the next create
    // return 2. EAGAIN means that all 255 keys are in use.
    if (key == nullptr) {
        return kErrnoEinval;
    }
    std::lock_guard lock(key_lock);
    for (uint32_t k = 1; k < kGuestKeyCount; ++k) {
        if (!keys[k].used.load(std::memory_order_relaxed)) {
            keys[k].destructor.store(destructor, std::memory_order_relaxed);
            keys[k].used.store(true, std::memory_order_release);
            *key = k;
            return 0;
        }
    }
    return kErrnoEagain;
}

int KeyDelete(uint32_t key) {
    if (!ValidKey(key)) {
        return kErrnoEinval;
    }
    std::lock_guard lock(key_lock);
    // The exchange tells a live key from one already deleted, so a second delete of the same key
    // gets EINVAL. Deleting calls no destructor.
    const bool was_used = keys[key].used.exchange(false, std::memory_order_acq_rel);
    keys[key].destructor.store(nullptr, std::memory_order_relaxed);
    return was_used ? 0 : kErrnoEinval;
}

int KeySet(uint32_t key, const void* value) {
    if (!ValidKey(key) || !keys[key].used.load(std::memory_order_acquire)) {
        return kErrnoEinval;
    }
    key_values[key] = const_cast<void*>(value);
    return 0;
}

// ---- One-time initialisation ----

constexpr int32_t kOnceNotRun = 0;
constexpr int32_t kOnceDone = 1;
constexpr int32_t kOnceRunning = 2;
constexpr int32_t kOnceAwaited = 3; // running, and other threads sleep on the word

// The once words whose routines the calling thread is running, innermost last.
constexpr int kOnceNesting = 16;
// Per thread, because a once word found running is a self-call only if this very thread started
// its routine.
thread_local int32_t* once_running[kOnceNesting];
thread_local int once_depth = 0;

// The kernel sleeps only if the word still holds `value`, so a change just before the call is not
// missed. The wait may also end early; the result is ignored because the caller's loop reads the
// word again.
void FutexWait(int32_t* word, int32_t value) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeAll(int32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// 0, or a guest errno: EINVAL for a misaligned word, EDEADLK when the routine of this very word
// calls once on it again (reported; it would wait for itself forever).
int OnceRun(int32_t* word, void (*routine)()) {
    // Must come before the atomic_ref below, which requires an aligned object.
    if (!runtime_guest_word_usable(word, sizeof(int32_t))) {
        return kErrnoEinval;
    }
    std::atomic_ref<int32_t> state(*word);
    for (;;) {
        int32_t seen = state.load(std::memory_order_acquire);
        if (seen == kOnceDone) {
            return 0;
        }
        if (seen == kOnceNotRun) {
            // Of several threads that saw 0, one moves the word to 2 and runs the routine; the
            // others go round again and find it running or done.
            if (!state.compare_exchange_strong(seen, kOnceRunning, std::memory_order_acquire)) {
                continue;
            }
            // Beyond 16 nested routines the word is not recorded, but the depth is still counted
            // so that the decrement below stays balanced.
            if (once_depth < kOnceNesting) {
                once_running[once_depth] = word;
            }
            ++once_depth;
            routine();
            --once_depth;
            // Release makes the routine's writes visible to threads that load 1 with acquire. The
            // old value decides the wake: 2 means nobody announced a wait and the system call is
            // skipped, 3 means threads may be asleep.
            if (state.exchange(kOnceDone, std::memory_order_release) == kOnceAwaited) {
                FutexWakeAll(word);
            }
            return 0;
        }
        // Checked before sleeping, since a thread waiting for its own routine would never be
        // woken. The whole stack is searched, so A calling B calling A is caught as well.
        for (int i = 0; i < once_depth && i < kOnceNesting; ++i) {
            if (once_running[i] == word) {
                std::fprintf(stderr, "Runtime: a once routine called once on its own control word %p; refused\n",
                             static_cast<void*>(word));
                return kErrnoEdeadlk;
            }
        }
        // Another thread is running the routine: no caller returns before it has finished.
        if (seen == kOnceAwaited ||
            state.compare_exchange_strong(seen, kOnceAwaited, std::memory_order_acquire)) {
            // The word is 3 by now, set here or by an earlier waiter. If the routine ends first
            // the word is 1, the wait returns at once and the next pass returns 0.
            FutexWait(word, kOnceAwaited);
        }
    }
}

// ---- Signals (recorded, never delivered) ----

constexpr int kSignalCount = 128;
// One table for the process, holding guest handler addresses as plain numbers; the mask below is
// kept per thread.
std::atomic<uint64_t> handlers[kSignalCount];
thread_local GuestSigset signal_mask = {};

constexpr int kSigBlock = 1;
constexpr int kSigUnblock = 2;
constexpr int kSigSetmask = 3;

// ---- sysctl ----

constexpr int32_t kCtlKern = 1;
constexpr int32_t kKernArandom = 37;
constexpr int32_t kCtlHw = 6;
constexpr int32_t kHwNcpu = 3;
constexpr int32_t kHwPagesize = 7;

// Prints at most eight elements of the path. stdout is flushed by hand because _exit does not
// flush stdio buffers.
[[noreturn]] void UnsupportedSysctl(const int32_t* mib, uint32_t count) {
    std::fputs("STOP: unsupported sysctl mib", stderr);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        std::fprintf(stderr, " %d", mib[i]);
    }
    std::fputc('\n', stderr);
    std::fflush(stdout);
    _exit(kStatusStop);
}

// -1 until the first query, then the cached 0 or 1.
std::atomic<int32_t> neo{-1};

// Names with the same error convention share one function; the others have a wrapper each. Both
// getspecific names can share one because it returns the value itself and no error code.
const RuntimeExport exports[] = {
    {"sceKernelClockGettime", guest_kernel_clock_gettime},
    {"clock_gettime", guest_clock_gettime},
    {"clock_getres", guest_clock_getres},
    {"sceKernelGetProcessTime", guest_kernel_get_process_time},
    {"sceKernelGetProcessTimeCounter", guest_kernel_get_process_time_counter},
    {"sceKernelGetProcessTimeCounterFrequency", guest_kernel_get_process_time_counter_frequency},
    {"sceKernelReadTsc", runtime_read_tsc},
    {"sceKernelGetTscFrequency", guest_kernel_get_tsc_frequency},
    {"sceKernelUsleep", guest_kernel_usleep},
    {"usleep", guest_usleep},
    {"sleep", guest_sleep},
    {"nanosleep", guest_nanosleep},
    {"sceKernelNanosleep", guest_kernel_nanosleep},
    {"sceKernelGettimezone", guest_kernel_gettimezone},
    {"gettimeofday", guest_gettimeofday},
    {"sceKernelGettimeofday", guest_kernel_gettimeofday},
    {"time", guest_time},
    {"sceKernelIsNeoMode", guest_kernel_is_neo_mode},
    {"getpagesize", guest_getpagesize},
    {"getpid", guest_getpid},
    {"sched_yield", guest_sched_yield},
    {"_exit", guest_exit_at_once},
    {"sceKernelDebugRaiseException", guest_kernel_debug_raise_exception},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", guest_kernel_debug_raise_exception},
    {"sceKernelPrintBacktraceWithModuleInfo", guest_kernel_print_backtrace_with_module_info},
    {"signal", guest_signal},
    {"sigprocmask", guest_sigprocmask},
    {"_sigprocmask", guest_sigprocmask},
    {"sigfillset", guest_sigfillset},
    {"sigemptyset", guest_sigemptyset},
    {"getrusage", guest_getrusage},
    {"sysctl", guest_sysctl},
    {"scePthreadOnce", guest_sce_pthread_once},
    {"pthread_once", guest_pthread_once},
    {"scePthreadKeyCreate", guest_sce_pthread_key_create},
    {"scePthreadKeyDelete", guest_sce_pthread_key_delete},
    {"scePthreadSetspecific", guest_sce_pthread_setspecific},
    {"scePthreadGetspecific", guest_pthread_getspecific},
    {"pthread_key_create", guest_pthread_key_create},
    {"pthread_key_delete", guest_pthread_key_delete},
    {"pthread_setspecific", guest_pthread_setspecific},
    {"pthread_getspecific", guest_pthread_getspecific},
};

} // namespace

uint64_t runtime_kernel_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

// Only the exact text "1" gives 1; an unset variable or any other text gives 0. Once cached, later
// changes to the environment have no effect.
int32_t runtime_neo_mode() {
    int32_t answer = neo.load(std::memory_order_relaxed);
    if (answer < 0) {
        const char* value = std::getenv("KQ_NEO");
        answer = value != nullptr && std::strcmp(value, "1") == 0 ? 1 : 0;
        neo.store(answer, std::memory_order_relaxed);
    }
    return answer;
}

// Runs without key_lock, because a destructor may create or delete keys and the mutex is not
// recursive.
void runtime_thread_keys_cleanup() {
    for (int round = 0; round < kKeyCleanupRounds; ++round) {
        bool called = false;
        for (uint32_t k = 1; k < kGuestKeyCount; ++k) {
            void* value = key_values[k];
            if (value == nullptr || !keys[k].used.load(std::memory_order_acquire)) {
                // Deleted keys are skipped, and so, below, are keys without a destructor; neither
                // counts as a call, so such leftover values do not cause another round.
                continue;
            }
            const KeyDestructor destructor = keys[k].destructor.load(std::memory_order_relaxed);
            if (destructor == nullptr) {
                continue;
            }
            // Clearing first keeps the next round from destroying the same value twice. A non-null
            // value found there later was set anew by a destructor and needs its own call.
            key_values[k] = nullptr;
            destructor(value);
            called = true;
        }
        // If the destructor of key 5 sets key 3, round one has already passed 3, so round two
        // handles it and round three finds nothing and returns.
        if (!called) {
            return;
        }
    }
}

int32_t guest_kernel_is_neo_mode() {
    return runtime_neo_mode();
}

int guest_getpagesize() {
    return kGuestPageSize;
}

int guest_getpid() {
    return kGuestProcessId;
}

int guest_sched_yield() {
    sched_yield();
    return 0;
}

void guest_exit_at_once(int status) {
    std::printf("Runtime: guest requested _exit(%d)\n", status);
    runtime_exit_report();
    // _exit runs no exit handlers and flushes no stdio, so buffered output would be lost without
    // this.
    std::fflush(stdout);
    _exit(status);
}

void guest_kernel_debug_raise_exception(uint32_t code, uint64_t argument) {
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    runtime_exit_report();
    std::fflush(stdout);
    _exit(kStatusGpuAssertion); // shared with the GPU library's failed assertions
}

int32_t guest_kernel_print_backtrace_with_module_info() {
    std::fputs("Runtime: guest requested a backtrace (not available)\n", stderr);
    return 0;
}

// Accepts signals 1 to 127 and returns the handler recorded before, 0 the first time. The error
// value is all ones, the -1 that signal uses for failure.
uint64_t guest_signal(int sig, uint64_t handler) {
    if (sig < 1 || sig >= kSignalCount) {
        runtime_fail_errno(kErrnoEinval);
        return ~uint64_t{0};
    }
    const uint64_t previous = handlers[sig].exchange(handler, std::memory_order_relaxed);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n", sig);
    return previous;
}

// The old mask is handed out before `how` is looked at, and a null `set` makes the call a pure
// query in which `how` is ignored. With mask word 0x6, blocking 0x1 gives 0x7 and unblocking 0x2
// then gives 0x5.
int guest_sigprocmask(int how, const GuestSigset* set, GuestSigset* old) {
    if (old != nullptr) {
        *old = signal_mask;
    }
    if (set == nullptr) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        switch (how) {
        case kSigBlock:
            signal_mask.bits[i] |= set->bits[i];
            break;
        case kSigUnblock:
            signal_mask.bits[i] &= ~set->bits[i];
            break;
        case kSigSetmask:
            signal_mask.bits[i] = set->bits[i];
            break;
        default:
            // Reached in the first pass if at all, as `how` does not change, so a bad value leaves
            // the mask untouched.
            return runtime_fail_errno(kErrnoEinval);
        }
    }
    return 0;
}

int guest_sigfillset(GuestSigset* set) {
    if (set == nullptr) {
        return runtime_fail_errno(kErrnoEinval);
    }
    std::memset(set->bits, 0xFF, sizeof(set->bits));
    return 0;
}

int guest_sigemptyset(GuestSigset* set) {
    if (set == nullptr) {
        return runtime_fail_errno(kErrnoEinval);
    }
    std::memset(set->bits, 0, sizeof(set->bits));
    return 0;
}

int guest_getrusage(int who, GuestRusage* out) {
    // The cast turns negative values into large ones, so a single comparison admits just 0 and 1.
    if (out == nullptr || static_cast<uint32_t>(who) > 1) {
        return runtime_fail_errno(kErrnoEinval);
    }
    std::memset(out, 0, sizeof(*out));
    uint64_t user_us = 0;
    uint64_t system_us = 0;
    if (compat_cpu_times(who, &user_us, &system_us) != 0) {
        return runtime_fail_errno(runtime_guest_errno(errno));
    }
    // Splits microseconds into seconds and the rest: 2345678 becomes 2 and 345678.
    out->utime = {static_cast<int64_t>(user_us / 1'000'000), static_cast<int64_t>(user_us % 1'000'000)};
    out->stime = {static_cast<int64_t>(system_us / 1'000'000), static_cast<int64_t>(system_us % 1'000'000)};
    return 0;
}

int guest_sysctl(const int32_t* mib, uint32_t count, void* old, uint64_t* oldlen, const void* new_value,
                 uint64_t newlen) {
    // A new value is refused outright: every node served here is read-only.
    if (mib == nullptr || count < 2 || new_value != nullptr) {
        return runtime_fail_errno(kErrnoEinval);
    }
    // A node is named by its whole path: longer paths below a served node are not served.
    if (count == 2 && mib[0] == kCtlKern && mib[1] == kKernArandom) {
        if (old == nullptr || oldlen == nullptr) {
            return runtime_fail_errno(kErrnoEinval);
        }
        const uint64_t size = *oldlen;
        bool filled = false;
        // The callback returns true only for a fault on the guest's buffer, which is reported as
        // EFAULT. `filled` lives outside it so that other failures of the random source can be
        // told apart and become EIO.
        if (!runtime_guest_host_call(old, size, kGuestAccessWrite, [&] {
                filled = compat_random(old, size) == 0;
                return !filled && errno == EFAULT;
            })) {
            return runtime_fail_errno(kErrnoEfault);
        }
        return filled ? 0 : runtime_fail_errno(kErrnoEio);
    }
    if (count == 2 && mib[0] == kCtlHw && (mib[1] == kHwNcpu || mib[1] == kHwPagesize)) {
        if (oldlen == nullptr) {
            return runtime_fail_errno(kErrnoEinval);
        }
        const int32_t value = mib[1] == kHwNcpu ? kGuestProcessorCount : kGuestPageSize;
        // A null `old` asks for the size alone. A buffer under 4 bytes gets ENOMEM with `*oldlen`
        // unchanged; a larger one has its length cut to 4, the bytes written.
        if (old != nullptr) {
            if (*oldlen < sizeof(value)) {
                return runtime_fail_errno(kErrnoEnomem);
            }
            std::memcpy(old, &value, sizeof(value));
        }
        *oldlen = sizeof(value);
        return 0;
    }
    // Does not return: a node that is not served ends the process with its path printed, instead
    // of giving the guest an error.
    UnsupportedSysctl(mib, count);
}

int32_t guest_sce_pthread_once(int32_t* once, void (*routine)()) {
    // The null checks sit in both wrappers because OnceRun calls the routine without testing it.
    if (once == nullptr || routine == nullptr) {
        return runtime_kernel_code(kErrnoEinval);
    }
    return runtime_kernel_code(OnceRun(once, routine));
}

int guest_pthread_once(int32_t* once, void (*routine)()) {
    if (once == nullptr || routine == nullptr) {
        return kErrnoEinval;
    }
    return OnceRun(once, routine);
}

int32_t guest_sce_pthread_key_create(uint32_t* key, KeyDestructor destructor) {
    return runtime_kernel_code(KeyCreate(key, destructor));
}

int32_t guest_sce_pthread_key_delete(uint32_t key) {
    return runtime_kernel_code(KeyDelete(key));
}

int32_t guest_sce_pthread_setspecific(uint32_t key, const void* value) {
    return runtime_kernel_code(KeySet(key, value));
}

// There is no way to report an error, so null stands for a number out of range as well as for no
// value. Only the thread's own array is read, hence no lock or atomic.
void* guest_pthread_getspecific(uint32_t key) {
    return ValidKey(key) ? key_values[key] : nullptr;
}

int guest_pthread_key_create(uint32_t* key, KeyDestructor destructor) {
    return KeyCreate(key, destructor);
}

int guest_pthread_key_delete(uint32_t key) {
    return KeyDelete(key);
}

int guest_pthread_setspecific(uint32_t key, const void* value) {
    return KeySet(key, value);
}
