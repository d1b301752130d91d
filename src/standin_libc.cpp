// STAND-IN until the guest C runtime support lands: that unit defines these functions and this
// file is deleted. It serves the capability word, the stack canary and the simple fixed imports;
// the rows without a handler (exit handlers, static guards, dynamic TLS) stay traps until then.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "compat_win.h"
#include "runtime.h"
#include "runtime_libc.h"
#include "runtime_status.h"

namespace {

// Holds the whole flag word given to runtime_start, including the bits that function does not act
// on.
uint64_t capabilities = 0;
// Guest code reads this variable through the address in kDataImports, so it must stay a static
// object. It remains 0 when runtime_start is called without bit 0.
uint64_t stack_canary = 0;
int32_t need_libc_internal = 1;
uint64_t process_param = 0;
uint64_t application_heap_api = 0;
size_t calls_init = 0;
// One total for memset, memcpy, memmove and memcmp; strlen is left out. Relaxed order is enough
// because the count guards no other data.
std::atomic<size_t> memory_calls{0};

// Only the pointer is kept, not the bytes behind it, so whoever reads a slot later depends on the
// caller's data still being there.
struct ModuleTls {
    const void* data;
    uint64_t filesz, memsz;
};
ModuleTls tls_modules[16] = {};

int init_env() {
    ++calls_init;
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
    return 0;
}

// _exit skips the host's exit handlers and stream flushing, so the report and the flush must come
// first or buffered output is lost.
[[noreturn]] void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    runtime_report();
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void stack_fail() {
    std::fprintf(stderr, "STOP: guest stack protector detected corruption\n");
    std::fflush(nullptr);
    _exit(kStatusStackProtector);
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
    application_heap_api = table;
    std::printf("Runtime: application heap API registered\n");
}

// Turns handlers of different signatures into the one pointer type a table row holds.
template <typename F>
const void* Fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

// Rows hold the variables' addresses, not their values, so a canary written after an import is
// resolved is still seen.
const RuntimeImport kDataImports[] = {
    {KQ_IMPORT("__stack_chk_guard", "p#J"), &stack_canary},
    {KQ_IMPORT("Need_sceLibcInternal", "libSceLibcInternal"), &need_libc_internal},
};

// A null handler makes runtime_libc_resolve return 0, the same answer as for a name that has no
// row.
const RuntimeImport kFunctionImports[] = {
    {KQ_IMPORT("_init_env", "q#q"), Fn(init_env)},
    {KQ_IMPORT("atexit", "q#q"), nullptr},
    {KQ_IMPORT("__cxa_atexit", "q#q"), nullptr},
    {KQ_IMPORT("exit", "q#q"), Fn(guest_libc_exit)},
    {KQ_IMPORT("__cxa_finalize", "q#q"), nullptr},
    {KQ_IMPORT("__cxa_guard_acquire", "q#q"), nullptr},
    {KQ_IMPORT("__cxa_guard_release", "q#q"), nullptr},
    {KQ_IMPORT("__cxa_guard_abort", "q#q"), nullptr},
    {KQ_IMPORT("__stack_chk_fail", "p#J"), Fn(stack_fail)},
    {KQ_IMPORT("memset", "q#q"), Fn(guest_memset)},
    {KQ_IMPORT("memcpy", "q#q"), Fn(guest_memcpy)},
    {KQ_IMPORT("memmove", "q#q"), Fn(guest_memmove)},
    {KQ_IMPORT("memcmp", "q#q"), Fn(guest_memcmp)},
    {KQ_IMPORT("strlen", "q#q"), Fn(guest_strlen)},
    {KQ_IMPORT("__tls_get_addr", "p#J"), nullptr},
    {KQ_IMPORT("sceKernelGetProcParam", "p#J"), Fn(guest_procparam)},
    {KQ_IMPORT("_sceKernelRtldSetApplicationHeapAPI", "p#J"), Fn(guest_set_heap_api)},
};

} // namespace

void runtime_start(uint64_t flags) {
    capabilities = flags;
    if (flags & 1) {
        uint32_t halves[2];
        if (compat_random(halves, sizeof(halves)) != 0) {
            std::fprintf(stderr, "Cannot initialize stack canary\n");
            _exit(kStatusLoadError);
        }
        // Clears the lowest byte, which comes first in memory on a little-endian host, so a string
        // copy or read stops there. Halves 0x11223344 and 0xAABBCCDD give 0xAABBCCDD11223300.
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
    // The id indexes tls_modules directly: 15 is its last slot, and 16 would write past the end.
    // Slots 0 and 1 are never filled.
    if (id < 2 || id > 15) {
        std::fprintf(stderr, "STOP: unsupported TLS module id\n");
        std::fflush(nullptr);
        _exit(kStatusStop);
    }
    tls_modules[id] = {data, filesz, memsz};
}

// The two tables are searched apart, so "memset" asked for as data gives 0.
uint64_t runtime_libc_resolve(const char* name, bool is_data) {
    if (is_data) {
        for (const RuntimeImport& row : kDataImports) {
            if (std::strcmp(row.name, name) == 0) {
                return reinterpret_cast<uint64_t>(row.function);
            }
        }
        return 0;
    }
    for (const RuntimeImport& row : kFunctionImports) {
        if (std::strcmp(row.name, name) == 0) {
            return reinterpret_cast<uint64_t>(row.function);
        }
    }
    return 0;
}

RuntimeLibcCounters runtime_libc_counters() {
    // The values are matched to the struct's fields by position, so a change to the field order
    // must be repeated here.
    return {calls_init, 0, 0, 0, 0, 0, memory_calls.load(std::memory_order_relaxed)};
}
