#include "runtime.h"

#include <cstdio>

#include "runtime_libc.h"

uint64_t runtime_resolve_with(const char* name, bool is_data, std::span<const RuntimeResolver> chain) {
    if ((runtime_capabilities() & 1) == 0) {
        return 0;
    }
    if (is_data) {
        return runtime_libc_resolve(name, true);
    }
    if (const uint64_t host = runtime_libc_resolve(name, false)) {
        return host;
    }
    for (RuntimeResolver resolver : chain) {
        if (const uint64_t host = resolver(name)) {
            return host;
        }
    }
    return 0;
}

uint64_t runtime_resolve(const char* name, bool is_data) {
    return runtime_resolve_with(name, is_data, runtime_resolver_chain());
}

void runtime_report() {
    const RuntimeLibcCounters c = runtime_libc_counters();
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n", c.init_env, c.atexit,
                c.cxa_atexit, c.handlers);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", c.guards_acquired, c.guards_released);
    runtime_service_reports();
    std::printf("Runtime: memory operations=%zu\n", c.memory_calls);
}
