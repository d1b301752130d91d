// The partners of the session handler that the score and title-storage tests do not exercise: their replies and
// events are dropped.
#include "core/libraries/np/np_handler/np_handler.h"

namespace Libraries::Np {
namespace NpMatching2 {
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient>, const std::string&, u16) {}
void OnMatchingReply(PeloNet::CommandType, u64, PeloNet::ErrorType, const std::vector<u8>&) {}
void OnMmClientDropped(const PeloNet::PeloNetClient*) {}
void InstallMmRoomHandlers(PeloNet::PeloNetClient&) {}
} // namespace NpMatching2
void NpHandler::OnWebApiPushEvent(int, const PeloNet::NotifyWebApiPushEvent&) {}
} // namespace Libraries::Np
