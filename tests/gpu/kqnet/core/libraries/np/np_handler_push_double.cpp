// Recording double of the push-event relay that the web-API library provides in the product, for
// tests of the session handler without that library.
#include "core/libraries/np/np_handler/np_handler.h"
#include "np_handler_routed.h"

namespace Libraries::Np {

void NpHandler::OnWebApiPushEvent(int user_id, const PeloNet::NotifyWebApiPushEvent&) {
    std::scoped_lock lock{NpHandlerTest::g_routed_mutex};
    NpHandlerTest::g_routed.push_back({"webapi", user_id, static_cast<std::uint16_t>(PeloNet::CommandType::Login), 0});
}

} // namespace Libraries::Np
