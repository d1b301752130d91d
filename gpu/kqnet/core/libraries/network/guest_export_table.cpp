/*
 * Enters tables of exported functions into the symbol resolver, row by row; the shorter overload
 * uses the library's name as the module's too.
 */
#include "core/libraries/network/guest_export_table.h"

#include "shim/core/symbols_resolver.h"

namespace Libraries::GuestExports {

void RegisterRows(Core::Loader::SymbolsResolver* sym, std::span<const ExportRow> rows, std::string_view library) {
    RegisterRows(sym, rows, library, library);
}

void RegisterRows(Core::Loader::SymbolsResolver* sym, std::span<const ExportRow> rows, std::string_view library,
                  std::string_view module) {
    for (const ExportRow& row : rows) {
        // The explicit length means the identifier needs no terminating zero.
        sym->AddSymbol(std::string_view{row.nid.data(), kq::kNidLength}, library, module,
                       Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::GuestExports
