// Link placeholders for the online libraries that are not built yet: each registers nothing and
// starts nothing, so their imports stay traps. A library that lands deletes its lines here.
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/signaling_handler.h"
#include "kqnet_libraries.h"

#define KQNET_EMPTY_REGISTER(ns) \
    namespace ns {               \
    void RegisterLib(Core::Loader::SymbolsResolver*) {} \
    }

KQNET_EMPTY_REGISTER(Libraries::Np::NpMatching2)
KQNET_EMPTY_REGISTER(Libraries::Np::NpSignaling)

#undef KQNET_EMPTY_REGISTER

// The session handler's partners of the libraries not built yet: replies and events meant for
// them are dropped.
namespace Libraries::Np {
namespace NpMatching2 {
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient>, const std::string&, u16) {}
void OnMatchingReply(PeloNet::CommandType, u64, PeloNet::ErrorType, const std::vector<u8>&) {}
} // namespace NpMatching2
} // namespace Libraries::Np

// Matchmaking's peer synchronisation lands with the matchmaking client: until then no room peer
// has a transport to keep in step or to report dead.
namespace Libraries::Np::SignalingHandler {
void SyncMatching2Peers() {}
void QueueMatching2DeadForTransport(s32, s32) {}
} // namespace Libraries::Np::SignalingHandler
