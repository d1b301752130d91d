// The guest libraries of the online back ends as the online layer's registration sees them: each
// `RegisterLib` appends that library's exports (by NID) to the symbol table. Main thread, once
// each, before imports are bound.
#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

#define KQNET_DECLARE_REGISTER(ns) \
    namespace ns {                 \
    void RegisterLib(Core::Loader::SymbolsResolver* sym); \
    }

KQNET_DECLARE_REGISTER(Libraries::Net)
KQNET_DECLARE_REGISTER(Libraries::NetCtl)
KQNET_DECLARE_REGISTER(Libraries::Http)
KQNET_DECLARE_REGISTER(Libraries::Http2)
KQNET_DECLARE_REGISTER(Libraries::Ssl2)
KQNET_DECLARE_REGISTER(Libraries::Np::NpAuth)
KQNET_DECLARE_REGISTER(Libraries::Np::NpCommon)
KQNET_DECLARE_REGISTER(Libraries::Np::NpManager)
KQNET_DECLARE_REGISTER(Libraries::Np::NpMatching2)
KQNET_DECLARE_REGISTER(Libraries::Np::NpParty)
KQNET_DECLARE_REGISTER(Libraries::Np::NpScore)
KQNET_DECLARE_REGISTER(Libraries::Np::NpSignaling)
KQNET_DECLARE_REGISTER(Libraries::Np::NpTus)
KQNET_DECLARE_REGISTER(Libraries::Np::NpUtility)
KQNET_DECLARE_REGISTER(Libraries::Np::NpWebApi)
KQNET_DECLARE_REGISTER(Libraries::Np::NpWebApi2)

#undef KQNET_DECLARE_REGISTER

namespace Libraries::Np::NpManager {
/// Starts the full stack's NP runtime (the NP online flag, the state callback, the session handler
/// that connects the user). Main thread, once, just before the game's entry point.
void InitializeRuntime();
} // namespace Libraries::Np::NpManager
