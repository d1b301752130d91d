// The GPU library's symbol table: every guest library of the GPU library registers its exports
// here, and the runtime's import binder asks it (through `kqgpu_resolve`) after its own services.
//
// Threads: registrations happen at start-up (kqgpu_register_kernel, kqgpu_init); lookups while
// imports are bound. Both take one mutex, so any thread may call them at any time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"

namespace Core::Loader {

enum class SymbolType : u32 {
    Unknown = 0,
    Function = 1,
    Object = 2,
    Tls = 3,
    NoType = 4,
};

struct SymbolRecord {
    std::string nid;
    std::string library;
    std::string module;
    u64 address;
};

/// A handle on the process-wide table: every instance reaches the same rows, so the guest
/// libraries' `RegisterLib(SymbolsResolver*)` may be handed any of them.
class SymbolsResolver {
public:
    /// Appends a row; the type is not kept. A NID registered again keeps its first address.
    void AddSymbol(std::string_view nid, std::string_view library, std::string_view module, SymbolType type,
                   u64 address);
    /// The address of the first row whose NID equals `nid` (length and bytes), or 0.
    u64 Lookup(std::string_view nid) const;
    /// Rows registered so far.
    u32 Size() const;
    /// Copies of the rows from position `first` on, in registration order.
    std::vector<SymbolRecord> Rows(u32 first = 0) const;
};

} // namespace Core::Loader
