// The matchmaking overrides are not built yet: registering them adds nothing, so those imports
// stay traps.
#include "emh/emh_internal.h"

namespace KqEmh {

void RegisterMatching2(Core::Loader::SymbolsResolver*) {}

} // namespace KqEmh
