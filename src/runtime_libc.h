// Guest C runtime support: the runtime capability word, the stack canary, process parameters,
// module TLS and the fixed C-library and loader imports bound by full name.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores the capability word (0 with "--strict-imports"); with bit 0 set seeds the stack canary
// from the system's secure random source ("Cannot initialize stack canary", status 1, on failure).
void runtime_start(uint64_t flags);
uint64_t runtime_capabilities();

void runtime_set_procparam(uint64_t address);
// `id` outside 2..15: "STOP: unsupported TLS module id", status 21.
void runtime_set_module_tls(uint64_t id, const void* data, uint64_t filesz, uint64_t memsz);

// The fixed imports answered by full name before any service: a data object for a data import,
// a guest-callable handler for a function import, or 0.
uint64_t runtime_libc_resolve(const char* name, bool is_data);

struct RuntimeLibcCounters {
    size_t init_env, atexit, cxa_atexit, handlers;
    size_t guards_acquired, guards_released;
    size_t memory_calls;
};
RuntimeLibcCounters runtime_libc_counters();
