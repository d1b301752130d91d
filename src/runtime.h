// The import binder: decides which host address each import of the game receives (a host
// implementation found by the resolver chain, or 0 so that the loader binds a native binding or a
// trap), the name tables behind NID lookups, the trap stubs of unbound imports and the service
// report.
//
// The export table convention and the name lookups below it: runtime_export.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime_export.h"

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

// Prints the service counters on standard output. Counters are read without locks.
void runtime_report();

// The reports of the guest libraries, in their fixed order (runtime_chain.cpp).
void runtime_service_reports();
