// The overrides of the guest network, matchmaking and NP libraries are not built yet: registering
// them adds nothing, so those imports stay traps.
#include "emh/emh_internal.h"

namespace KqEmh {

void RegisterNet(Core::Loader::SymbolsResolver*) {}
void RegisterMatching2(Core::Loader::SymbolsResolver*) {}
void RegisterNp(Core::Loader::SymbolsResolver*) {}

} // namespace KqEmh
