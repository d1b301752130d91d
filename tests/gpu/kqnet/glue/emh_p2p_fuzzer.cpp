// Arbitrary datagrams through the P2P port's readers (STUN answer, P2P header, relay frame) and
// arbitrary bytes as a member list through the peers table. The first byte picks what the rest
// is; whatever is accepted must stay inside the datagram and hold the values its rules allow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/libraries/network/outside_json.h"
#include "emh/emh_net.h"

using namespace KqEmh::Detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> rest{data + 1, size - 1};
    switch (data[0] % 4) {
    case 0: {
        // A STUN answer whose id is taken from the datagram itself, so the attribute walk runs.
        std::uint8_t txid[16] = {};
        if (rest.size() >= 20) {
            std::memcpy(txid, rest.data() + 4, 16);
        }
        BindingAnswer answer;
        if (ParseBindingResponse(rest, txid, answer) && (answer.addr == 0 || answer.port == 0)) {
            __builtin_trap();
        }
        break;
    }
    case 1:
        if (const auto h = ReadP2pHeader(rest); h && (h->length > rest.size() || h->length < 4)) {
            __builtin_trap();
        }
        break;
    case 2:
        if (const auto f = ReadRelayFrame(rest); f && f->packet.size() + 4 != rest.size()) {
            __builtin_trap();
        }
        break;
    default: {
        nlohmann::json members;
        std::string error;
        Libraries::Http::ParseOutsideJson({reinterpret_cast<const char*>(rest.data()), rest.size()}, members, error);
        const int stored = KqEmh::PeersFromMembers(members, KqEmh::kMaxRoomMembers);
        if (stored < 0 || (!members.is_array() && stored != 0) ||
            (members.is_array() && static_cast<std::size_t>(stored) > members.size())) {
            __builtin_trap();
        }
        for (const KqEmh::Peer& p : KqEmh::PeersAll()) {
            if (p.member_id == 0) {
                __builtin_trap();
            }
        }
        KqEmh::PeersClear();
        break;
    }
    }
    return 0;
}
