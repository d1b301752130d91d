// Sequences of datagrams from a few sources through ProcessSignalingPacket against a live state
// (a context, transports in several states, connections, one request-made transport), with the
// clock advanced and the runtime's steps run between them. Each op is either raw bytes or a packet
// built from a few input bytes, so the fuzzer reaches deep states quickly. Afterwards the state's
// invariants must hold: transport and connection ids unique and in range, one live transport per
// peer, request-made transports within the cap, connections on live contexts.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "signaling_handler_doubles.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
namespace SH = Libraries::Np::SignalingHandler;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const char* const kPeers[] = {"bob", "carol", "dave", "mallory", "alice", ""};
const u32 kSources[] = {0x0100007F, 0x0200007F, 0x0900000A, 0x0A0A0A0A};
const u16 kPorts[] = {htons(4001), htons(4002), htons(6666), htons(31314)};

OrbisNpOnlineId Id(const char* text) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text, std::strlen(text));
    return id;
}

struct Reader {
    std::span<const u8> data;
    std::size_t at = 0;
    bool Empty() const {
        return at >= data.size();
    }
    u8 Byte() {
        return Empty() ? 0 : data[at++];
    }
    u64 U64() {
        u64 v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | Byte();
        }
        return v;
    }
};

void SetUpState() {
    SignalingTest::Install();
    auto& state = GetSignalingState();
    SignalingMutexGuard guard(state);
    state.contexts.clear();
    state.connections.clear();
    state.peer_transports.clear();
    state.npid_to_conn.clear();
    state.pending_activations.clear();
    state.transport_id_seed = 0;
    NpSignalingContext& ctx = state.contexts[1];
    ctx.active = true;
    ctx.owner_online_id = Id("alice");
    ctx.owner_npid = NpIdFromOnlineId(ctx.owner_online_id);
    const ConnState states[] = {ConnState::SendingOffer, ConnState::ConnCheck, ConnState::Established};
    for (int i = 0; i < 3; ++i) {
        const s32 id = SH::EnsureTransportLocked(Id("alice"), Id(kPeers[i]), NpIdFromOnlineId(Id(kPeers[i])),
                                                 kSources[0], kPorts[i]);
        PeerTransport& t = *SH::GetTransportLocked(id);
        t.state = states[i];
        t.status = i == 2 ? 2 : 1;
        t.transport_established_fired = i == 2;
        t.last_peer_rx_us = NowUs();
        const s32 conn = AllocateConnectionIdLocked(state);
        ConnectionInfo& c = state.connections[conn];
        c.conn_id = conn;
        c.ctx_id = 1;
        c.transport_id = id;
        c.status = t.status;
        c.npid = NpIdFromOnlineId(Id(kPeers[i]));
        c.online_id = Id(kPeers[i]);
        c.locally_activated = true;
        state.npid_to_conn[MakeCtxNpIdKey(1, c.npid)] = conn;
    }
}

void CheckInvariants() {
    auto& state = GetSignalingState();
    SignalingMutexGuard guard(state);
    std::set<std::string> live_peers;
    u32 request_made = 0;
    for (const auto& [id, t] : state.peer_transports) {
        Check(id == t.transport_id && id >= 1 && id <= 0x7FFF);
        if (t.state != ConnState::Inactive) {
            Check(live_peers.insert(OnlineIdToString(t.online_id)).second);
            request_made += t.from_activation_request ? 1 : 0;
        }
        Check(t.probe_sample_write_index <= 6);
        Check(t.status >= 0 && t.status <= 2);
    }
    Check(request_made <= SH::kMaxRequestTransports);
    for (const auto& [id, conn] : state.connections) {
        Check(id == conn.conn_id && id >= 1 && id <= 0x7FFF);
        Check(state.contexts.contains(conn.ctx_id));
    }
    for (const auto& [key, id] : state.npid_to_conn) {
        Check(state.connections.contains(id));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    SetUpState();
    Reader in{std::span<const u8>(bytes, size)};
    while (!in.Empty()) {
        const u8 op = in.Byte();
        const u8 source = in.Byte() % 4;
        const u32 addr = kSources[source];
        const u16 port = kPorts[(source + (op >> 6)) % 4];
        switch (op % 8) {
        case 0: { // raw bytes
            const std::size_t len = std::min<std::size_t>(in.Byte(), in.data.size() - std::min(in.at, in.data.size()));
            SH::ProcessSignalingPacket(in.data.data() + in.at, static_cast<u32>(len), addr, port);
            in.at += len;
            break;
        }
        case 1: { // handshake; the nonce is either a guess or a valid one
            SignalingHandshake pkt;
            pkt.kind = static_cast<HandshakeKind>(1 + in.Byte() % 4);
            const char* from = kPeers[in.Byte() % 6];
            pkt.online_id_from = MakePacketOnlineId(from);
            pkt.online_id_to = MakePacketOnlineId("alice");
            pkt.mapped_addr = in.Byte() % 2 ? kSources[in.Byte() % 4] : 0;
            pkt.nonce = in.U64();
            if (pkt.nonce % 2 == 0) {
                SignalingMutexGuard guard(GetSignalingState());
                if (const s32 id = SH::FindTransportByOnlineIdLocked(from)) {
                    pkt.nonce = static_cast<u64>(NowUs() - 1000) ^ SH::GetTransportLocked(id)->nonce_secret;
                }
            }
            const auto enc = EncodeHandshake(pkt);
            SH::ProcessSignalingPacket(enc.data(), static_cast<u32>(enc.size()), addr, port);
            break;
        }
        case 2: { // control
            SignalingControl pkt;
            pkt.kind = static_cast<ControlKind>(1 + in.Byte() % 4);
            pkt.online_id_from = MakePacketOnlineId(kPeers[in.Byte() % 6]);
            const u8 to = in.Byte();
            pkt.online_id_to = to % 3 == 0 ? MakePacketOnlineId("nobody") : MakePacketOnlineId("alice");
            if (to % 5 == 1) {
                pkt.online_id_from = MakePacketOnlineId("flood" + std::to_string(in.Byte()));
            }
            pkt.reason = static_cast<ControlReason>(in.Byte() % 2);
            pkt.mapped_addr = in.Byte() % 2 ? kSources[in.Byte() % 4] : 0;
            const auto enc = EncodeControl(pkt);
            SH::ProcessSignalingPacket(enc.data(), static_cast<u32>(enc.size()), addr, port);
            break;
        }
        case 3: { // echo ping or pong
            const SignalingEcho echo{in.Byte() % 8u, static_cast<u64>(NowUs() - in.Byte())};
            const auto enc = in.Byte() % 2 ? EncodeEchoPong(echo) : EncodeEchoPing(echo);
            SH::ProcessSignalingPacket(enc.data(), static_cast<u32>(enc.size()), addr, port);
            break;
        }
        case 4:
            SignalingTest::Advance(static_cast<s64>(in.Byte()) * 250'000);
            break;
        case 5:
            SH::StepPendingConnections();
            SH::SendEchoPings();
            break;
        case 6: {
            const s32 conn = static_cast<s32>(in.Byte());
            SH::CloseConnectionAndDispatchDead(conn, SH::kErrorTerminatedByMyself,
                                               SH::kMatching2ErrorTerminatedByMyself);
            break;
        }
        default: {
            SignalingMutexGuard guard(GetSignalingState());
            if (const s32 id = SH::FindTransportByOnlineIdLocked(kPeers[in.Byte() % 3])) {
                SH::EstablishConnection(id, in.Byte() % 2);
            }
            break;
        }
        }
        CheckInvariants();
    }
    SignalingTest::TakeSent();
    {
        auto& state = GetSignalingState();
        std::scoped_lock lock{state.dispatch_mutex};
        state.dispatch_queue.clear();
    }
    return 0;
}
