// The import binder: decides which host address each import of the game receives (a host
// implementation found by the resolver chain, or 0 so that the loader binds a native binding or a
// trap), the name tables behind NID lookups, the trap stubs of unbound imports and the service
// report.
//
// Guest libraries: each runtime unit that serves a guest library owns one resolver,
// `runtime_<lib>_resolve(name)`, a `runtime_lookup` over its `RuntimeExport` table, written as
//     const RuntimeExport kExports[] = {
//         {"sceKernelOpen", kernel_open},
//         {"pthread_mutex_lock", posix_mutex_lock, "I#J"},
//         ...
//     };
// (the build scans the .cpp files of src/ for tables of that form, for the name tables), and adds
// its resolver and its report at their places in runtime_chain.cpp. A row with library and module
// codes answers only the import that carries them; a row without answers every import of its
// symbol.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "runtime_nid.h"

// One row of a guest library's exports table: the PS4 symbol name, the host function (which guest
// code calls with the System V convention) or data object, and the library and module codes the
// import must carry ("p#J"), or null for any.
struct RuntimeExport {
    const char* name;
    const void* function;
    const char* codes = nullptr;

    // Any function, variadic and noexcept ones included.
    template <typename F>
        requires std::is_function_v<F>
    RuntimeExport(const char* symbol, F* handler, const char* library = nullptr)
        : name(symbol), function(reinterpret_cast<const void*>(handler)), codes(library) {}
    RuntimeExport(const char* symbol, const void* object, const char* library = nullptr)
        : name(symbol), function(object), codes(library) {}
};

// One row of the generated name tables: a NID (11 characters, or a full import name in
// `import_names`) and its PS4 symbol name.
struct RuntimeName {
    const char* nid;
    const char* symbol;
};

// Generated at build time from the runtime's export tables and KQ_IMPORT uses.
// `all_names`: by NID in byte order. `import_names`: full import names, in byte order.
extern const RuntimeName all_names[];
extern const size_t all_names_count;
extern const RuntimeName import_names[];
extern const size_t import_names_count;

// A service resolver: the host address serving the import `name`, or 0 when the library does not
// serve it. Asked only for function imports, on the main thread, before any guest code runs.
using RuntimeResolver = uint64_t (*)(const char* name);

// The service resolvers in their fixed order (runtime_chain.cpp): the runtime's own guest
// libraries, then the GPU library's symbol table, then the extra exports.
std::span<const RuntimeResolver> runtime_resolver_chain();

// The host address for an import, or 0 when the runtime does not serve it (the loader then uses a
// native binding or a trap). Capability bit 0 clear: always 0. Data imports: only the C runtime's
// data objects. Function imports: the fixed names of the C runtime support first, then `chain` in
// order; the first nonzero answer wins.
uint64_t runtime_resolve_with(const char* name, bool is_data, std::span<const RuntimeResolver> chain);
uint64_t runtime_resolve(const char* name, bool is_data);

// The PS4 symbol name of an import name or NID, or null: an exact match in `import_names`, else,
// when the text is at least 11 characters and its twelfth is '#' or the end, a NID match in
// `all_names`.
const char* runtime_symbol(const char* nid);

// As runtime_symbol, with a fixed text for messages when the name is not known.
const char* runtime_import_name(const char* name);

// strncmp over the 11 characters of a NID.
int compare_nid(const char* key, const char* row_nid);

// The handler of the first row of `table` named like the import's symbol whose codes (when it has
// any) are the import's, or 0 (also when the import has no known symbol name).
uint64_t runtime_lookup(const RuntimeExport* table, size_t count, const char* name);
template <size_t N>
uint64_t runtime_lookup(const RuntimeExport (&table)[N], const char* name) {
    return runtime_lookup(table, N, name);
}

// Trap stubs: 32 bytes per import; stub i moves the caller's first argument to the second
// argument register, i to the first, and jumps to `unresolved`.
inline constexpr size_t kTrapStubSize = 32;
void runtime_write_trap_stubs(uint8_t* table, uint64_t count);

// Target of every trap stub (System V). Lenient mode (KQ_LENIENT_IMPORTS exactly "1") reports
// each import once and returns 0; otherwise prints the unsupported-import report and ends the
// process with status 20. Safe on any thread.
extern "C" uint64_t unresolved(uint64_t index, uint64_t argument);

// Prints the service counters on standard output. Counters are read without locks.
void runtime_report();

// The reports of the guest libraries, in their fixed order (runtime_chain.cpp).
void runtime_service_reports();

// Set once by main before the game's entry runs; read by the reports on any thread.
extern std::atomic<bool> runtime_entered_game;
extern std::atomic<bool> runtime_gpu_enabled;
