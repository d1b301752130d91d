// Recording doubles of the reply handlers that the score and title-storage libraries provide in the
// product (matchmaking's are np_handler_mm_doubles.cpp, the web-API one np_handler_push_double.cpp).
#include "core/libraries/np/np_handler/np_handler.h"
#include "np_handler_routed.h"

namespace Libraries::Np {

namespace {
void Record(const char* handler, int user_id, PeloNet::CommandType command, u64 packet_id) {
    std::scoped_lock lock{NpHandlerTest::g_routed_mutex};
    NpHandlerTest::g_routed.push_back({handler, user_id, static_cast<std::uint16_t>(command), packet_id});
}
} // namespace

void NpHandler::OnScoreReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType,
                             const std::vector<u8>&) {
    Record("score", user_id, command, packet_id);
}
void NpHandler::OnTusReply(int user_id, PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType,
                           const std::vector<u8>&) {
    Record("tus", user_id, command, packet_id);
}

} // namespace Libraries::Np
