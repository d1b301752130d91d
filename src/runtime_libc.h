// Guest C runtime support: the runtime capability word, the stack canary, process parameters, the
// application heap registration, module TLS, exit handlers, static-initialisation guards and the
// fixed C-library and loader imports bound by full name.
#pragma once

#include <cstddef>
#include <cstdint>

// Stores the capability word (0 with "--strict-imports"); with bit 0 set seeds the stack canary
// from the system's secure random source ("Cannot initialize stack canary", status 1, on failure).
void runtime_start(uint64_t flags);
uint64_t runtime_capabilities();

void runtime_set_procparam(uint64_t address);
// `id` outside 2..15: "STOP: unsupported TLS module id", status 21. Registered before any guest
// thread exists; read without a lock afterwards.
void runtime_set_module_tls(uint64_t id, const void* data, uint64_t filesz, uint64_t memsz);
void runtime_set_libc_tls(const void* data, uint64_t filesz, uint64_t memsz);
// The heap interface table the game registered, or 0.
uint64_t runtime_application_heap_api();

// Frees the calling thread's module TLS blocks. Called when a guest thread ends or gives up its
// guest identity; no guest code may run on the thread afterwards.
void runtime_module_tls_release();

// Runs the exit handlers of module `dso` (all handlers when null), newest first, each once; a
// handler registered by a running handler runs too. Handlers run without the table's lock held.
void runtime_finalize(uint64_t dso);

// The fixed imports answered by full name before any service: a data object for a data import,
// a guest-callable handler for a function import, or 0.
uint64_t runtime_libc_resolve(const char* name, bool is_data);

// The service report printed when the process ends on the guest's behalf (its exit and _exit, a
// debug exception it raised, a call of an unsupported import). The entry point installs the
// binder's report before the boot file is read; until then nothing is printed. Any thread.
void runtime_set_exit_report(void (*report)());
void runtime_exit_report();

struct RuntimeLibcCounters {
    size_t init_env, atexit, cxa_atexit, handlers;
    size_t guards_acquired, guards_released;
    size_t memory_calls;
};
RuntimeLibcCounters runtime_libc_counters();
