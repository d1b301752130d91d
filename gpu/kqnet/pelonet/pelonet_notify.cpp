#include "pelonet/pelonet_client.h"
#include "shim/common/log.h"

namespace PeloNet {

// Notifications are not decoded yet: each is logged and dropped, and no callback runs.
void PeloNetClient::HandleNotification(u16 type, const std::vector<u8>& payload) {
    LOG_DEBUG(PeloNet, "Notification type {} dropped ({} bytes)", type, payload.size());
}

} // namespace PeloNet
