// Link placeholders for the online libraries that are not built yet: each registers nothing and
// starts nothing, so their imports stay traps. A library that lands deletes its lines here.
#include "kqnet_libraries.h"

#define KQNET_EMPTY_REGISTER(ns) \
    namespace ns {               \
    void RegisterLib(Core::Loader::SymbolsResolver*) {} \
    }

KQNET_EMPTY_REGISTER(Libraries::Np::NpMatching2)

#undef KQNET_EMPTY_REGISTER
