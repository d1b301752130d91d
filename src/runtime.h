// The import binder: decides which host address each import of the game receives (a host
// implementation found along the chain of libraries, or 0 so that the loader binds a native
// binding or a trap), and prints the service report. Only the entry point and the chain table
// (runtime_chain.cpp) include it; the libraries stand on the export layer (runtime_export.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime_export.h"

// A library's resolver: the host address serving the import `name`, or 0 when the library does not
// serve it. Asked only for function imports, on the main thread, before any guest code runs.
using RuntimeResolver = uint64_t (*)(const char* name);

// How the binder treats a row of the chain.
enum RuntimeLibraryFlags : unsigned {
    // Before this row, imports of online names go to the row flagged kLibraryOnlineTable: with
    // KQ_ONLINE beginning with '1' (read once) the network, NP, HTTP and SSL imports other than the
    // trophies' and the profile dialog's, a miss printing "Co-op: <symbol> has no online version;
    // using the offline one"; otherwise the guest socket library's (sceNet but not sceNetCtl),
    // which serves the sockets even offline when the GPU library registered it.
    kLibraryOnlineFirst = 1u << 0,
    // The table the online names are offered to: the GPU library's symbol table.
    kLibraryOnlineTable = 1u << 1,
    // A hit prints "TQ: <symbol>" when KQ_TQ_TRACE begins with '1' (read once).
    kLibraryTraced = 1u << 2,
};

// One row of the chain: the library's name (for messages and tests), its resolver, its part of the
// service report (null: none) and its RuntimeLibraryFlags.
struct RuntimeLibrary {
    const char* name;
    RuntimeResolver resolve;
    void (*report)() = nullptr;
    unsigned flags = 0;
};

// The libraries in the order imports are served (runtime_chain.cpp): the runtime's own, then the
// GPU library's symbol table, then the font library and the extra exports.
std::span<const RuntimeLibrary> runtime_library_chain();

// An import's host address (0: not served) and the row that served it (null: none, or the fixed
// names of the C runtime support).
struct RuntimeAnswer {
    uint64_t host = 0;
    const RuntimeLibrary* library = nullptr;
};

// The answer for an import. Capability bit 0 clear: always 0. Data imports: only the C runtime's
// data objects. Function imports: the fixed names of the C runtime support first, then the rows of
// `chain` in order, with their flags; the first nonzero answer wins.
RuntimeAnswer runtime_resolve_in(const char* name, bool is_data, std::span<const RuntimeLibrary> chain);

// The host address for an import along runtime_library_chain(), or 0 when the runtime does not
// serve it (the loader then uses a native binding or a trap).
uint64_t runtime_resolve(const char* name, bool is_data);

// Tests only, with no import being bound: KQ_ONLINE and KQ_TQ_TRACE are read again.
void runtime_binder_reset_for_test();

// Prints the service counters on standard output: the C runtime support's, then each library's
// report in the chain's order. Counters are read without locks.
void runtime_report();
