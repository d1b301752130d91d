// Arbitrary notification payloads: the first byte picks the notification type, the rest is the
// payload. The push-event reader never yields more than it was given, and the decoder of every
// type runs with all callbacks installed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client_peer.h"
#include "pelonet/pelonet_client.h"
#include "pelonet/pelonet_notifications.h"

using namespace PeloNet;

namespace {

constexpr u16 kTypes[] = {5, 6, 7, 8, 9, 10, 11, 17, 18, 19};

PeloNetClient& Client() {
    static PeloNetClient* client = [] {
        auto* c = new PeloNetClient;
        c->onFriendQuery = [](const NotifyFriendQuery&) {};
        c->onFriendNew = [](const NotifyFriendNew&) {};
        c->onFriendLost = [](const NotifyFriendLost&) {};
        c->onFriendStatus = [](const NotifyFriendStatus&) {};
        c->onRoomEvent = [](const NotifyRoomEvent&) {};
        c->onRoomMessage = [](const NotifyRoomMessage&) {};
        c->onWebApiPushEvent = [](const NotifyWebApiPushEvent&) {};
        c->onServiceUnavailable = [](const NotifyServiceUnavailable&) {};
        c->onClientRejected = [](const NotifyClientRejected&) {};
        return c;
    }();
    return *client;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<u8> payload(data + 1, data + size);
    const NotifyWebApiPushEvent push = ReadWebApiPushEvent(payload);
    std::size_t text = push.npServiceName.size() + push.dataType.size() + push.data.size() + push.fromNpid.size() +
                       push.toNpid.size();
    for (const auto& [key, value] : push.extdData) {
        text += key.size() + value.size();
    }
    if (text > payload.size() || push.extdData.size() > 256) {
        __builtin_trap();
    }
    PeloNetClientTestPeer::Notify(Client(), kTypes[data[0] % std::size(kTypes)], payload);
    return 0;
}
