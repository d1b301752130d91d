// Recording doubles of matchmaking's peer synchronisation, for the tests of the peer transports
// without the matchmaking library.
#include <mutex>
#include <string_view>

#include "core/libraries/np/signaling_handler.h"
#include "signaling_handler_doubles.h"

namespace Libraries::Np::SignalingHandler {

void SyncMatching2Peers() {
    ++SignalingTest::Get().sync_calls;
}

void QueueMatching2DeadForTransport(s32 transport_id, s32 error_code) {
    std::scoped_lock lock{SignalingTest::Get().mutex};
    SignalingTest::Get().m2_dead.push_back({transport_id, error_code});
}

bool Matching2PeerWanted(u16, std::string_view) {
    return false;
}

void ConnectMatching2Peer(u16, std::string_view, u32, u16) {}

} // namespace Libraries::Np::SignalingHandler
