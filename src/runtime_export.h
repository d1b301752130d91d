// The export layer below every guest library: the export table convention, the NID name tables and
// their lookup. It includes nothing of the runtime, so a library unit links, tests and fuzzes with
// this layer and its own dependencies alone; the import binder (runtime.h) and the chain of
// libraries (runtime_chain.cpp) sit above.
//
// Guest libraries: each runtime unit that serves a guest library owns one resolver,
// `runtime_<lib>_resolve(name)`, a `runtime_lookup` over its `RuntimeExport` table, written as
//     const RuntimeExport kExports[] = {
//         {"sceKernelOpen", kernel_open},
//         {"pthread_mutex_lock", posix_mutex_lock, "I#J"},
//         ...
//     };
// (the build scans the .cpp files of src/ for tables of that form, for the name tables), and adds
// its row to the chain table of runtime_chain.cpp. A row with library and module codes answers
// only the import that carries them; a row without answers every import of its symbol.
#pragma once

#include <cstddef>
#include <cstdint>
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
