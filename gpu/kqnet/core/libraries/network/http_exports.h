// libSceHttp's export table: the 115 exports in the order they are registered, the implemented
// ones bound to the library's functions and the rest to logged stubs.
#pragma once

#include <span>

#include "core/libraries/network/guest_export_table.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::Http {

/// Every row of the table. Built on the first call; any thread.
std::span<const GuestExports::ExportRow> HttpExports();

/// Enters the table as library and module "libSceHttp". Main thread, at start-up.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Http
