/*
 * Keeps the exports in one file-level vector behind one mutex, so every resolver object is a
 * stateless handle on the same rows, and lookups scan from the oldest row on.
 */
#include "shim/core/symbols_resolver.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "shim/kqgpu.h"

namespace Core::Loader {

namespace {

// Registration order is lookup order; the table never shrinks.
std::mutex g_symbols_mutex;
std::vector<SymbolRecord> g_symbols;

} // namespace

void SymbolsResolver::AddSymbol(std::string_view nid, std::string_view library, std::string_view module,
                                SymbolType, u64 address) {
    std::scoped_lock lock{g_symbols_mutex};
    g_symbols.push_back({std::string{nid}, std::string{library}, std::string{module}, address});
}

u64 SymbolsResolver::Lookup(std::string_view nid) const {
    std::scoped_lock lock{g_symbols_mutex};
    for (const SymbolRecord& row : g_symbols) {
        // The oldest match wins: a later row with the same NID still shows up in Rows() but is not
        // reached here.
        if (row.nid == nid) {
            return row.address;
        }
    }
    return 0;
}

u32 SymbolsResolver::Size() const {
    std::scoped_lock lock{g_symbols_mutex};
    return static_cast<u32>(g_symbols.size());
}

std::vector<SymbolRecord> SymbolsResolver::Rows(u32 first) const {
    std::scoped_lock lock{g_symbols_mutex};
    // Checked before the iterator arithmetic below, which must not step past the end.
    if (first >= g_symbols.size()) {
        return {};
    }
    return {g_symbols.begin() + first, g_symbols.end()};
}

} // namespace Core::Loader
