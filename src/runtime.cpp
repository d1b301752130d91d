#include "runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime_libc.h"

namespace {

// KQ_ONLINE and KQ_TQ_TRACE, each read once: -1 not yet, 0 off, 1 on.
std::atomic<int> online_mode{-1};
std::atomic<int> trace_mode{-1};

bool On(std::atomic<int>& mode, const char* variable) {
    if (mode.load() < 0) {
        const char* value = std::getenv(variable);
        mode.store(value != nullptr && value[0] == '1' ? 1 : 0);
    }
    return mode.load() == 1;
}

bool offered_online(const char* symbol) {
    for (const char* prefix : {"sceNet", "sceNp", "sceHttp", "sceSsl"}) {
        if (std::strncmp(symbol, prefix, std::strlen(prefix)) == 0) {
            return std::strncmp(symbol, "sceNpTrophy", 11) != 0 && std::strncmp(symbol, "sceNpProfileDialog", 18) != 0;
        }
    }
    return false;
}

// The online table's answer for an import asked before a kLibraryOnlineFirst row, or 0.
uint64_t OnlineFirst(const char* name, const RuntimeLibrary& table) {
    const bool online = On(online_mode, "KQ_ONLINE");
    const char* symbol = runtime_symbol(name);
    // The guest socket library, when the GPU library registered it, serves the sockets even
    // offline (local play needs them); without it the offline answers stand in.
    if (symbol != nullptr && std::strncmp(symbol, "sceNet", 6) == 0 && std::strncmp(symbol, "sceNetCtl", 9) != 0 &&
        !online) {
        if (const uint64_t hit = table.resolve(name)) {
            return hit;
        }
    }
    if (online) {
        if (symbol != nullptr && offered_online(symbol)) {
            if (const uint64_t hit = table.resolve(name)) {
                return hit;
            }
            std::printf("Co-op: %s has no online version; using the offline one\n", symbol);
        }
    }
    return 0;
}

} // namespace

RuntimeAnswer runtime_resolve_in(const char* name, bool is_data, std::span<const RuntimeLibrary> chain) {
    if ((runtime_capabilities() & 1) == 0) {
        return {};
    }
    if (is_data) {
        return {runtime_libc_resolve(name, true), nullptr};
    }
    if (const uint64_t host = runtime_libc_resolve(name, false)) {
        return {host, nullptr};
    }
    const RuntimeLibrary* online_table = nullptr;
    for (const RuntimeLibrary& library : chain) {
        if ((library.flags & kLibraryOnlineTable) != 0) {
            online_table = &library;
        }
    }
    for (const RuntimeLibrary& library : chain) {
        if ((library.flags & kLibraryOnlineFirst) != 0 && online_table != nullptr) {
            if (const uint64_t host = OnlineFirst(name, *online_table)) {
                return {host, online_table};
            }
        }
        if (const uint64_t host = library.resolve(name)) {
            if ((library.flags & kLibraryTraced) != 0 && On(trace_mode, "KQ_TQ_TRACE")) {
                std::printf("TQ: %s\n", runtime_import_name(name));
                std::fflush(stdout);
            }
            return {host, &library};
        }
    }
    return {};
}

uint64_t runtime_resolve(const char* name, bool is_data) {
    return runtime_resolve_in(name, is_data, runtime_library_chain()).host;
}

void runtime_binder_reset_for_test() {
    online_mode.store(-1);
    trace_mode.store(-1);
}

void runtime_report() {
    const RuntimeLibcCounters c = runtime_libc_counters();
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n", c.init_env, c.atexit,
                c.cxa_atexit, c.handlers);
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", c.guards_acquired, c.guards_released);
    for (const RuntimeLibrary& library : runtime_library_chain()) {
        if (library.report != nullptr) {
            library.report();
        }
    }
    std::printf("Runtime: memory operations=%zu\n", c.memory_calls);
}
