/*
 * Answers a fixed set of C-library and loader names with host functions and variables, so that
 * guest imports bind straight to the code and data here. The runtime_ functions are the host's
 * side: they seed the state before the guest needs it and read back what the guest registered or
 * how often it called. Exit handlers gather in one locked table that runtime_finalize works
 * through, whether for one module or for the whole process at exit. Module TLS images are shared
 * by all threads, while the blocks copied from them belong to one thread each. A state that cannot
 * be continued from ends the process through Stop.
 */
#include "runtime_libc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "compat_win.h"
#include "runtime_export.h"
#include "runtime_status.h"
#include "shim/kqgpu.h"

namespace {

uint64_t capabilities = 0;
uint64_t stack_canary = 0;
int32_t need_libc_internal = 1;
uint64_t process_param = 0;
std::atomic<uint64_t> application_heap_api{0};

std::atomic<size_t> calls_init{0}, calls_atexit{0}, calls_cxa{0};
std::atomic<size_t> guards_acquired{0}, guards_released{0}, memory_calls{0};
std::atomic<void (*)()> exit_report{nullptr};

// _exit runs neither exit handlers nor static destructors and does not flush stdio, hence the
// explicit flush of every stream first.
[[noreturn]] void Stop(int status, const char* message) {
    std::fputs(message, stderr);
    std::fflush(nullptr);
    _exit(status);
}

// Module TLS: images by module id (2 is the C library's), and each thread's private blocks.
struct ModuleTls {
    // The pointer is kept, not the bytes: each thread copies from it at its first access, so the
    // image must stay readable and hold its initial values until then. A memsz of 0 marks a module
    // id with no TLS registered.
    const void* data;
    uint64_t filesz, memsz;
};
constexpr uint64_t kTlsModules = 16;
ModuleTls tls_modules[kTlsModules] = {};
thread_local uint8_t* tls_blocks[kTlsModules] = {};

struct TlsIndex {
    uint64_t module;
    uint64_t offset;
};

// Blocks are made lazily, one per thread and module. With filesz 0x10 and memsz 0x40, the first
// access copies 0x10 bytes, leaves the other 0x30 zero from calloc, and accepts offsets 0 to 0x3F.
void* guest_tls_get_addr(const TlsIndex* index) {
    if (index == nullptr || index->module < 2 || index->module >= kTlsModules) {
        Stop(kStatusStop, "STOP: unsupported TLS module/offset\n");
    }
    const ModuleTls& image = tls_modules[index->module];
    if (image.memsz == 0 || index->offset >= image.memsz) {
        Stop(kStatusStop, "STOP: unsupported TLS module/offset\n");
    }
    uint8_t*& block = tls_blocks[index->module];
    if (block == nullptr) {
        block = static_cast<uint8_t*>(std::calloc(1, image.memsz));
        if (block == nullptr) {
            Stop(kStatusLoadError, "Cannot allocate module TLS\n");
        }
        if (image.filesz != 0) {
            std::memcpy(block, image.data, image.filesz);
        }
    }
    return block + index->offset;
}

// Exit handlers, in registration order; rows are never removed, a run clears `active`.
using GuestCallback = void (*)(void*);
struct ExitHandler {
    GuestCallback callback;
    void* argument;
    uint64_t dso;
    int with_arg;
    int active;
};
constexpr size_t kFirstHandlerCapacity = 64;
constexpr size_t kMaxHandlers = 0x100000;
std::mutex handler_lock;
// Created by the first registration and never deleted, so it does not depend on the order of
// static construction or destruction.
std::vector<ExitHandler>* handlers = nullptr;

int AddHandler(const ExitHandler& row) {
    std::lock_guard guard(handler_lock);
    if (handlers == nullptr) {
        handlers = new (std::nothrow) std::vector<ExitHandler>();
        if (handlers == nullptr) {
            return -1;
        }
    }
    // Growing by hand before push_back means the append itself never has to allocate, and a failed
    // allocation becomes -1 for the guest instead of an exception. Capacity doubles from 64 up to
    // 0x100000, and the next doubling is refused. Rows that already ran still count towards that
    // limit.
    if (handlers->size() == handlers->capacity()) {
        const size_t capacity = handlers->capacity() == 0 ? kFirstHandlerCapacity : handlers->capacity() * 2;
        if (capacity > kMaxHandlers) {
            return -1;
        }
        try {
            handlers->reserve(capacity);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    handlers->push_back(row);
    return 0;
}

int init_env() {
    calls_init.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
    return 0;
}

int guest_atexit(GuestCallback callback) {
    if (callback == nullptr) {
        return -1;
    }
    calls_atexit.fetch_add(1, std::memory_order_relaxed);
    // The zero dso matches no module's own finalize, so these rows run only when runtime_finalize
    // is called with 0.
    return AddHandler({callback, nullptr, 0, 0, 1});
}

int guest_cxa_atexit(GuestCallback callback, void* argument, uint64_t dso) {
    if (callback == nullptr) {
        return -1;
    }
    calls_cxa.fetch_add(1, std::memory_order_relaxed);
    return AddHandler({callback, argument, dso, 1, 1});
}

void guest_finalize(uint64_t dso) {
    runtime_finalize(dso);
}

// The guest's handlers, the report, then the end of the process without the host's static
// destructors: the GPU and present threads still run and use those objects.
[[noreturn]] void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    // Handlers run first so that the report can include what they did. If a handler calls exit
    // again, the nested run goes on with the rows still active.
    runtime_finalize(0);
    runtime_exit_report();
    kqgpu_finish_dumps();
    std::fflush(nullptr);
    _exit(status);
}

// Static guards: bit 0 = initialised; the high 32 bits = the owner id of the initialising thread.
std::atomic<uint32_t> next_guard_owner{1};
thread_local uint32_t guard_owner = 0;

// Returns 1 when the caller must run the initialiser, then call guard_release or guard_abort, and
// 0 when the object is ready. Owner 3 claims a zero word by writing 0x0000000300000000.
int guard_acquire(uint64_t* guard) {
    if (guard_owner == 0) {
        guard_owner = next_guard_owner.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic_ref<uint64_t> word(*guard);
    uint64_t seen = word.load(std::memory_order_acquire);
    if (seen & 1) {
        return 0;
    }
    const uint64_t mine = uint64_t{guard_owner} << 32;
    for (;;) {
        uint64_t expected = 0;
        if (word.compare_exchange_strong(expected, mine, std::memory_order_acquire)) {
            guards_acquired.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        // A failed exchange leaves the word's current value in `expected`, which tells a finished
        // initialisation from one still running and names its owner.
        if (expected & 1) {
            return 0;
        }
        // Waiting here would never end, because this thread itself holds the guard.
        if ((expected >> 32) == guard_owner) {
            Stop(kStatusStop, "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        sched_yield();
        if (word.load(std::memory_order_acquire) & 1) {
            return 0;
        }
    }
}

void guard_release(uint64_t* guard) {
    // Storing 1 sets the initialised bit and drops the owner in one step; the release order makes
    // the built object visible to threads that load the bit with acquire.
    std::atomic_ref<uint64_t>(*guard).store(1, std::memory_order_release);
    guards_released.fetch_add(1, std::memory_order_relaxed);
}

void guard_abort(uint64_t* guard) {
    // Clears only the owner half, so a claimed word returns to 0 and a waiting thread can claim it
    // and retry the initialisation.
    std::atomic_ref<uint64_t>(*guard).fetch_and(0xFFFFFFFFu, std::memory_order_release);
}

[[noreturn]] void stack_fail() {
    Stop(kStatusStackProtector, "STOP: guest stack protector detected corruption\n");
}

void* guest_memset(void* d, int c, size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memset(d, c, n);
}
void* guest_memcpy(void* d, const void* s, size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memcpy(d, s, n);
}
void* guest_memmove(void* d, const void* s, size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memmove(d, s, n);
}
int guest_memcmp(const void* a, const void* b, size_t n) {
    memory_calls.fetch_add(1, std::memory_order_relaxed);
    return std::memcmp(a, b, n);
}
size_t guest_strlen(const char* s) {
    return std::strlen(s);
}
uint64_t guest_procparam() {
    return process_param;
}
void guest_set_heap_api(uint64_t table) {
    // Pairs with the acquire load in runtime_application_heap_api: a thread that sees the address
    // also sees what the registering thread wrote before this call.
    application_heap_api.store(table, std::memory_order_release);
    std::printf("Runtime: application heap API registered\n");
}

const RuntimeExport kDataImports[] = {
    {"__stack_chk_guard", &stack_canary, "p#J"},
    {"Need_sceLibcInternal", &need_libc_internal, "libSceLibcInternal"},
};

const RuntimeExport kFunctionImports[] = {
    {"_init_env", init_env, "q#q"},
    {"atexit", guest_atexit, "q#q"},
    {"__cxa_atexit", guest_cxa_atexit, "q#q"},
    {"exit", guest_libc_exit, "q#q"},
    {"__cxa_finalize", guest_finalize, "q#q"},
    {"__cxa_guard_acquire", guard_acquire, "q#q"},
    {"__cxa_guard_release", guard_release, "q#q"},
    {"__cxa_guard_abort", guard_abort, "q#q"},
    {"__stack_chk_fail", stack_fail, "p#J"},
    {"memset", guest_memset, "q#q"},
    {"memcpy", guest_memcpy, "q#q"},
    {"memmove", guest_memmove, "q#q"},
    {"memcmp", guest_memcmp, "q#q"},
    {"strlen", guest_strlen, "q#q"},
    {"__tls_get_addr", guest_tls_get_addr, "p#J"},
    {"sceKernelGetProcParam", guest_procparam, "p#J"},
    {"_sceKernelRtldSetApplicationHeapAPI", guest_set_heap_api, "p#J"},
};

} // namespace

void runtime_start(uint64_t flags) {
    capabilities = flags;
    if (flags & 1) {
        uint32_t halves[2];
        if (compat_random(halves, sizeof(halves)) != 0) {
            Stop(kStatusLoadError, "Cannot initialize stack canary\n");
        }
        // The lowest byte is cleared, so on a little-endian host the canary starts with a zero
        // byte, which stops string reads and string copies from passing it. Halves 0x11223344 and
        // 0xAABBCCDD give 0xAABBCCDD11223300.
        stack_canary = ((uint64_t(halves[1]) << 32) | halves[0]) & ~uint64_t{0xFF};
    }
}

uint64_t runtime_capabilities() {
    return capabilities;
}

void runtime_set_procparam(uint64_t address) {
    process_param = address;
}

void runtime_set_module_tls(uint64_t id, const void* data, uint64_t filesz, uint64_t memsz) {
    if (id < 2 || id >= kTlsModules) {
        Stop(kStatusStop, "STOP: unsupported TLS module id\n");
    }
    tls_modules[id] = {data, filesz, memsz};
}

void runtime_set_libc_tls(const void* data, uint64_t filesz, uint64_t memsz) {
    runtime_set_module_tls(2, data, filesz, memsz);
}

uint64_t runtime_application_heap_api() {
    return application_heap_api.load(std::memory_order_acquire);
}

void runtime_module_tls_release() {
    for (uint8_t*& block : tls_blocks) {
        std::free(block);
        // Clearing the slot prevents a second free, and a later access on this thread would build
        // a fresh block from the image.
        block = nullptr;
    }
}

void runtime_finalize(uint64_t dso) {
    for (;;) {
        GuestCallback callback = nullptr;
        void* argument = nullptr;
        {
            std::lock_guard guard(handler_lock);
            if (handlers == nullptr) {
                return;
            }
            // The scan restarts from the end after each callback, since the lock was released and
            // the callback may have added rows or run others.
            for (size_t i = handlers->size(); i-- > 0;) {
                ExitHandler& row = (*handlers)[i];
                if (row.active && (dso == 0 || row.dso == dso)) {
                    // Cleared under the lock before the call, so neither a nested run nor another
                    // thread can pick the same row.
                    row.active = 0;
                    callback = row.callback;
                    argument = row.argument;
                    break;
                }
            }
        }
        // Both registration functions reject a null callback, so null here means that no active
        // row matched.
        if (callback == nullptr) {
            return;
        }
        callback(argument);
    }
}

uint64_t runtime_libc_resolve(const char* name, bool is_data) {
    return is_data ? runtime_lookup(kDataImports, name) : runtime_lookup(kFunctionImports, name);
}

RuntimeLibcCounters runtime_libc_counters() {
    size_t count = 0;
    {
        std::lock_guard guard(handler_lock);
        // Counts every row ever added, including those that already ran. The other counters are
        // loaded one by one, so the result is not a snapshot of a single moment.
        count = handlers == nullptr ? 0 : handlers->size();
    }
    return {calls_init.load(std::memory_order_relaxed),      calls_atexit.load(std::memory_order_relaxed),
            calls_cxa.load(std::memory_order_relaxed),       count,
            guards_acquired.load(std::memory_order_relaxed), guards_released.load(std::memory_order_relaxed),
            memory_calls.load(std::memory_order_relaxed)};
}

void runtime_set_exit_report(void (*report)()) {
    exit_report.store(report, std::memory_order_release);
}

void runtime_exit_report() {
    // A single load serves both the test and the call, so a concurrent change of the report cannot
    // come between them.
    if (void (*report)() = exit_report.load(std::memory_order_acquire)) {
        report();
    }
}
