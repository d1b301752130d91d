#include "core/libraries/network/guest_export_table.h"

#include "shim/core/symbols_resolver.h"

namespace Libraries::GuestExports {

void RegisterRows(Core::Loader::SymbolsResolver* sym, std::span<const ExportRow> rows, std::string_view library) {
    for (const ExportRow& row : rows) {
        sym->AddSymbol(std::string_view{row.nid.data(), kq::kNidLength}, library, library,
                       Core::Loader::SymbolType::Function, row.address);
    }
}

} // namespace Libraries::GuestExports
