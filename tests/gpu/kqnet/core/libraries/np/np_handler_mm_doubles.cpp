// Recording doubles of matchmaking's side of the session handler (its client hand-over and its
// replies), for the tests without the matchmaking library.
#include "core/libraries/np/np_handler/np_handler.h"
#include "np_handler_routed.h"

namespace Libraries::Np {

namespace {
void RecordMm(const char* handler, int user_id, PeloNet::CommandType command, u64 packet_id) {
    std::scoped_lock lock{NpHandlerTest::g_routed_mutex};
    NpHandlerTest::g_routed.push_back({handler, user_id, static_cast<std::uint16_t>(command), packet_id});
}
} // namespace

namespace NpMatching2 {
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient>, const std::string&, u16) {
    RecordMm("mm-client", 0, PeloNet::CommandType::Login, 0);
}
void OnMatchingReply(PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType, const std::vector<u8>&) {
    RecordMm("matching", -1, command, packet_id);
}
void OnMmClientDropped(const PeloNet::PeloNetClient*) {}
void InstallMmRoomHandlers(PeloNet::PeloNetClient&) {}
} // namespace NpMatching2

} // namespace Libraries::Np
