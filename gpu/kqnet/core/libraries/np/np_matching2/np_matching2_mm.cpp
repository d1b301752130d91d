/*
 * Carries matchmaking requests from game threads to the game server and turns the replies into
 * scheduled callback events. `MmSubmitRequest` sends a request and parks it by packet id;
 * `OnMatchingReply`, the timeout sweep or a detach later takes that entry out and schedules its
 * answer, so whoever removes the entry under `pending_mutex` owns the answer. Signaling-info
 * lookups take a second path: `RequestSignalingInfos` blocks on `sig_cv` until its reply is handed
 * over, the clock runs out or the client changes. Attaching and detaching publish the client,
 * server endpoint and feature flag together under `g_mm.mutex`, then switch transport, UPnP and
 * signaling outside that lock.
 */
#include "core/libraries/np/np_matching2/np_matching2_mm.h"

#include <arpa/inet.h>
#include <atomic>

#include "core/libraries/net/net_helpers.h"
#include "core/libraries/net/upnp_client.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_ipv4_text.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_query_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_room_builders.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "core/net/p2p_peer_rule.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "shim/common/log.h"

namespace Libraries::Np::NpMatching2 {

MmClientState& g_mm = *new MmClientState;

namespace {

namespace T = NpSignaling::Transport;

// Bumped by every attach and detach: a waiter of the client before gives up.
std::atomic<u64> g_generation{0};
std::atomic<MmClock> g_clock{nullptr};

// Longest single sleep of a signaling-info waiter. Attaching a client bumps `g_generation` without
// notifying `sig_cv`, so the waiter notices that change, or a replaced clock, only by waking up
// regularly.
constexpr std::chrono::milliseconds kWaitSlice{20};

// Serves only the signaling-info wait. Request deadlines and event fire times read the steady
// clock directly, so a clock set through `SetMmClockForTest` does not move them.
std::chrono::steady_clock::time_point Now() {
    if (const MmClock clock = g_clock.load(std::memory_order_acquire)) {
        return clock();
    }
    return std::chrono::steady_clock::now();
}

ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

// The answer to `request`, due now.
PendingEvent AnswerTo(const std::shared_ptr<ContextObject>& ctx, const PendingRequest& request,
                      PendingEvent::Type type, s32 error) {
    // `context_owner` holds a shared reference, so the context object outlives its removal from
    // the manager for as long as the event is queued.
    PendingEvent event;
    event.type = type;
    event.ctx_id = request.ctx_id;
    event.context_owner = ctx;
    event.fire_at = std::chrono::steady_clock::now();
    event.error_code = error;
    return event;
}

// The event takes `payload` along with `data`: the builders are given that payload to build the
// data in, so it has to live as long as the queued event. Error answers pass null for both.
void ScheduleAnswer(const std::shared_ptr<ContextObject>& ctx, const PendingRequest& request, s32 error,
                    const void* data, std::shared_ptr<CallbackPayload> payload) {
    PendingEvent event = AnswerTo(ctx, request, PendingEvent::Type::REQUEST_CB, error);
    event.req_id = request.req_id;
    event.req_event = request.req_event;
    event.request_cb = request.request_cb;
    event.request_cb_arg = request.request_cb_arg;
    event.request_data = data;
    event.payload_owner = std::move(payload);
    ScheduleEvent(std::move(event));
}

// A context start or stop is answered through the context callback.
void ScheduleContextAnswer(const std::shared_ptr<ContextObject>& ctx, const PendingRequest& request, s32 error) {
    // Only the context id and the event code of the parked entry reach the game here; its request
    // id and request callback are left unused.
    PendingEvent event = AnswerTo(ctx, request, PendingEvent::Type::CONTEXT_CB, error);
    event.ctx_event = request.req_event;
    event.ctx_event_cause = ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ACTION;
    ScheduleEvent(std::move(event));
}

// Tells which of the two callbacks answers a request. `MmSubmitRequest` also uses it to let these
// two commands through to the server when matchmaking is off.
bool IsContextCommand(OrbisNpMatching2Event event) {
    return event == kEventContextStarted || event == kEventContextStopped;
}

// A parked request that ends without its reply: the context commands through the context
// callback (so a stop still completes), the others through their request callback.
void FailParked(const PendingRequest& request, s32 error) {
    // The context may have been destroyed while its request was parked; then there is no one left
    // to answer and the request just disappears.
    const auto ctx = Contexts().Get(request.ctx_id);
    if (ctx == nullptr) {
        return;
    }
    if (IsContextCommand(request.req_event)) {
        ScheduleContextAnswer(ctx, request, error);
    } else {
        ScheduleAnswer(ctx, request, error, nullptr, nullptr);
    }
}

// The parked requests of a dropped client never get their replies: each fails through its
// callback instead of waiting for ever.
void FailPendingRequests(s32 error) {
    // The entries are swapped out under the lock and answered after its release, so context
    // lookups and event scheduling never run with `pending_mutex` held. Once swapped out, an entry
    // can no longer be found by a late reply or the sweep.
    std::map<u64, PendingRequest> dropped;
    {
        std::scoped_lock lock{g_mm.pending_mutex};
        dropped.swap(g_mm.pending);
    }
    for (const auto& [packet_id, request] : dropped) {
        FailParked(request, error);
    }
    if (!dropped.empty()) {
        LOG_WARNING(Lib_NpMatching2, "failed {} pending request(s) with {:#x}", dropped.size(),
                    static_cast<u32>(error));
    }
}

// In each pair below the A event is the plain one plus 0x7000, for example 0x0003 and 0x7003. The
// user-info list has a single code for both forms, so there only `a_variant` of the parked request
// tells which layout to build.
constexpr OrbisNpMatching2Event kEventGetRoomMemberDataExternalList = 0x0003;
constexpr OrbisNpMatching2Event kEventGetRoomMemberDataExternalListA = 0x7003;
constexpr OrbisNpMatching2Event kEventGetRoomDataExternalList = 0x0005;
constexpr OrbisNpMatching2Event kEventGetRoomDataExternalListA = 0x7005;
constexpr OrbisNpMatching2Event kEventGetUserInfoList = 0x0008;
constexpr OrbisNpMatching2Event kEventCreateJoinRoom = 0x0101;
constexpr OrbisNpMatching2Event kEventCreateJoinRoomA = 0x7101;
constexpr OrbisNpMatching2Event kEventJoinRoom = 0x0102;
constexpr OrbisNpMatching2Event kEventJoinRoomA = 0x7102;
constexpr OrbisNpMatching2Event kEventLeaveRoom = 0x0103;
constexpr OrbisNpMatching2Event kEventSearchRoom = 0x0106;
constexpr OrbisNpMatching2Event kEventSearchRoomA = 0x7106;
/// Peers of a room the player left.
constexpr s32 kSignalingErrorLeftRoom = static_cast<s32>(0x80550E18);

// Names the events whose success puts the player in a room; `OnMatchingReply` starts signaling
// after these.
bool IsRoomEntryEvent(OrbisNpMatching2Event event) {
    return event == kEventCreateJoinRoom || event == kEventCreateJoinRoomA || event == kEventJoinRoom ||
           event == kEventJoinRoomA;
}

// Keeps two meanings of null `data` apart: with `malformed` false the request succeeded and simply
// has nothing to carry, with `malformed` true it is delivered as an error.
struct ReplyBuild {
    const void* data = nullptr;
    /// The reply carries a message that could not be read, or a room entry without its details.
    bool malformed = false;
};

// Reads the reply message of `body`; false when the body is cut short or the bytes do not parse.
template <typename Message>
bool ParseReply(const std::vector<u8>& body, Message& message) {
    // Without this check the four length bytes could lie outside the body, and `body.size() - 4`
    // below would wrap around to a huge value.
    if (body.size() < 4) {
        return false;
    }
    // Little-endian: the bytes 05 01 00 00 give 5 + 256 = 261.
    const u64 length = static_cast<u64>(body[0]) | static_cast<u64>(body[1]) << 8 |
                       static_cast<u64>(body[2]) << 16 | static_cast<u64>(body[3]) << 24;
    // A body longer than its stated length is accepted and the surplus ignored; only a shorter one
    // is refused.
    if (body.size() - 4 < length) {
        return false;
    }
    return message.ParseFromArray(body.data() + 4, static_cast<int>(length));
}

// Shared by the list replies that exist in two layouts. Both builder results are cast to `const
// void*` because the two branches of the conditional need a common type. A builder that returns
// null counts as a malformed reply.
template <typename Message, typename Plain, typename A>
ReplyBuild BuildList(const ContextObject& ctx, const PendingRequest& request, CallbackPayload& payload,
                     const std::vector<u8>& body, Plain plain, A a) {
    Message reply;
    if (!ParseReply(body, reply)) {
        return {nullptr, true};
    }
    const void* data = request.a_variant ? static_cast<const void*>(a(ctx, payload, reply))
                                         : static_cast<const void*>(plain(ctx, payload, reply));
    return {data, data == nullptr};
}

// `Reply` is the create or the join message; both hold the room in `details`, so one function
// serves both. The presence of `details` is tested first, since protobuf would otherwise hand the
// builder a default, empty message.
template <typename Reply>
ReplyBuild BuildRoomEntry(ContextObject& ctx, const PendingRequest& request, CallbackPayload& payload,
                          const std::vector<u8>& body) {
    Reply reply;
    if (!ParseReply(body, reply) || !reply.has_details()) {
        return {nullptr, true};
    }
    NpHandler& handler = NpHandler::GetInstance();
    const void* data = request.a_variant
                           ? static_cast<const void*>(BuildCreateJoinRoomPayloadA(handler, ctx, payload, reply.details()))
                           : static_cast<const void*>(BuildCreateJoinRoomPayload(handler, ctx, payload, reply.details()));
    return {data, data == nullptr};
}

// The answer to a request the server accepted, by the event it is delivered with.
ReplyBuild BuildReplyPayload(ContextObject& ctx, const PendingRequest& request, CallbackPayload& payload,
                             const std::vector<u8>& body) {
    // The choice follows the event parked with the request, not the command of the reply, because
    // plain and A requests need different events.
    switch (request.req_event) {
    case kEventGetWorldInfoList: {
        pelonet::GetWorldInfoListReply reply;
        if (!ParseReply(body, reply)) {
            return {nullptr, true};
        }
        const void* data = BuildGetWorldInfoListPayload(ctx, payload, reply);
        return {data, data == nullptr};
    }
    case kEventGetRoomMemberDataExternalList:
    case kEventGetRoomMemberDataExternalListA:
        return BuildList<pelonet::GetRoomMemberDataExternalListReply>(ctx, request, payload, body,
                                                                      BuildGetRoomMemberDataExternalListPayload,
                                                                      BuildGetRoomMemberDataExternalListPayloadA);
    case kEventGetRoomDataExternalList:
    case kEventGetRoomDataExternalListA:
        return BuildList<pelonet::GetRoomDataExternalListReply>(ctx, request, payload, body,
                                                                BuildGetRoomDataExternalListPayload,
                                                                BuildGetRoomDataExternalListPayloadA);
    case kEventGetUserInfoList:
        return BuildList<pelonet::GetUserInfoListReply>(ctx, request, payload, body, BuildGetUserInfoListPayload,
                                                        BuildGetUserInfoListPayloadA);
    case kEventSearchRoom:
    case kEventSearchRoomA:
        return BuildList<pelonet::SearchRoomReply>(ctx, request, payload, body, BuildSearchRoomPayload,
                                                   BuildSearchRoomPayloadA);
    case kEventCreateJoinRoom:
    case kEventCreateJoinRoomA:
        return BuildRoomEntry<pelonet::CreateRoomReply>(ctx, request, payload, body);
    case kEventJoinRoom:
    case kEventJoinRoomA:
        return BuildRoomEntry<pelonet::JoinRoomReply>(ctx, request, payload, body);
    case kEventLeaveRoom: {
        // The room id is taken from the reply, so an unreadable one returns here before any peer
        // is reported dead.
        pelonet::LeaveRoomReply reply;
        if (!ParseReply(body, reply)) {
            return {nullptr, true};
        }
        // The room's peers learn they are gone before the game hears it left.
        QueueMatching2DeadForRoomPeers(ctx, reply.room_id(), kSignalingErrorLeftRoom);
        return {BuildLeaveRoomPayload(NpHandler::GetInstance(), ctx, payload, reply), false};
    }
    // Events without a payload of their own end as a success with null data, not as malformed.
    default:
        return {};
    }
}

} // namespace

// Requests already parked are left alone here and end by their reply or deadline;
// `ClearMmPeloNetClient` is the one that fails them at once. The mutex covers only the shared
// fields, and the transport and signaling calls follow after its release.
void SetMmPeloNetClient(std::shared_ptr<PeloNet::PeloNetClient> client, const std::string& host, u16 port) {
    bool enabled = false;
    u32 addr = 0;
    u16 udp_port = 0;
    {
        std::scoped_lock lock{g_mm.mutex};
        g_mm.client = client;
        enabled = client != nullptr && client->IsMatching2Enabled();
        addr = client != nullptr ? client->GetAddrServer() : 0;
        // The host text is the fallback and helps only when it is a dotted IPv4 address; a host
        // name leaves the address at 0.
        if (addr == 0) {
            addr = IpStringToAddr(host);
        }
        if (enabled) {
            // Computed in 32 bits so that the top port does not wrap: 5000 gives 5001, while 65535
            // gives 65536, which is refused, and `udp_port` stays 0.
            const u32 next = static_cast<u32>(port) + 1;
            if (next > 0xFFFF) {
                LOG_WARNING(Lib_NpMatching2,
                            "server TCP port {} leaves no UDP port for address discovery; it stays off", port);
            } else {
                udp_port = Libraries::Net::sceNetHtons(static_cast<u16>(next));
            }
        }
        g_mm.server_addr = addr;
        g_mm.server_udp_port = udp_port;
        g_mm.matching2_enabled = enabled;
        // Bumped while the mutex is held, so `RequestSignalingInfos`, which reads client and
        // generation under the same lock, gets a pair that belongs together.
        g_generation.fetch_add(1);
    }
    // Players on this host's loopback only when the server runs here too: every player on one PC.
    Core::Net::P2P::SetLoopbackPeers(client != nullptr && (ntohl(addr) >> 24) == 127);
    LOG_INFO(Lib_NpMatching2, "PeloNet features: matching2_enabled={}", enabled ? 1 : 0);
    Libraries::Net::UPnPClient::Instance().SetP2PFeaturesEnabled(enabled);
    if (client == nullptr) {
        T::ClearTransport();
        StopMatching2SignalingRuntime();
        return;
    }
    // The resolver is handed over only when the server offers matchmaking; otherwise the transport
    // is installed with none, and the signaling runtime is stopped right after.
    T::InstallTransport(T::P2PServiceHooks(), enabled ? RequestSignalingInfos : nullptr, enabled, addr, udp_port);
    if (!enabled) {
        StopMatching2SignalingRuntime();
    }
}

void ClearMmPeloNetClient() {
    // Declared outside the locked block, so this reference lasts until the function returns. If it
    // is the last one, the client is destroyed after the teardown and without `g_mm.mutex` held.
    std::shared_ptr<PeloNet::PeloNetClient> client;
    {
        std::scoped_lock lock{g_mm.mutex};
        client = std::move(g_mm.client);
        g_mm.client.reset();
        g_mm.server_addr = 0;
        g_mm.server_udp_port = 0;
        g_mm.matching2_enabled = false;
        g_generation.fetch_add(1);
    }
    Core::Net::P2P::SetLoopbackPeers(false);
    Libraries::Net::UPnPClient::Instance().SetP2PFeaturesEnabled(false);
    T::ClearTransport();
    StopMatching2SignalingRuntime();
    // Runs after the client was taken out of `g_mm`, so a game thread that submits again from then
    // on gets the not-connected code instead of parking a new request.
    FailPendingRequests(kMmErrorNotConnected);
    {
        std::scoped_lock lock{g_mm.sig_mutex};
        // Only replies nobody picked up are discarded. The entries in `sig_waiting` stay, since
        // each waiter removes its own on the way out.
        g_mm.sig_replies.clear();
    }
    // Woken waiters find no reply, see the changed generation and return false without sitting out
    // their full wait.
    g_mm.sig_cv.notify_all();
}

void OnMmClientDropped(const PeloNet::PeloNetClient* client) {
    {
        std::scoped_lock lock{g_mm.mutex};
        if (client == nullptr || g_mm.client.get() != client) {
            return;
        }
    }
    // Called after the lock above is released: `ClearMmPeloNetClient` locks `g_mm.mutex` itself,
    // and a `std::mutex` must not be locked twice by the same thread.
    ClearMmPeloNetClient();
}

bool IsMmClientRunning() {
    std::scoped_lock lock{g_mm.mutex};
    return g_mm.client != nullptr && g_mm.client->IsAuthenticated();
}

u32 GetMmServerAddr() {
    std::scoped_lock lock{g_mm.mutex};
    return g_mm.server_addr;
}

u16 GetMmServerUdpPort() {
    std::scoped_lock lock{g_mm.mutex};
    return g_mm.server_udp_port;
}

// A return of 0 means that an answer will come through a callback, even when that answer is an
// error; a nonzero return means nothing was parked or scheduled. Callers must not treat 0 as the
// result of the request itself.
s32 MmSubmitRequest(OrbisNpMatching2ContextId ctx_id, OrbisNpMatching2RequestId req_id, OrbisNpMatching2Event event,
                    MmCommand command, const std::vector<u8>& body, bool a_variant, RequestCallbackInfo callback) {
    std::shared_ptr<PeloNet::PeloNetClient> client;
    bool enabled = false;
    {
        std::scoped_lock lock{g_mm.mutex};
        // The copied shared pointer keeps the client alive for the rest of the call, even if
        // another thread detaches it once the lock is gone.
        client = g_mm.client;
        enabled = g_mm.matching2_enabled;
    }
    const u16 cmd = static_cast<u16>(command);
    if (client == nullptr || !client->IsAuthenticated()) {
        LOG_ERROR(Lib_NpMatching2, "cmd={} not connected", cmd);
        return kMmErrorNotConnected;
    }
    const std::shared_ptr<ContextObject> ctx = Contexts().Get(ctx_id);
    // An unknown context is reported with the same code as a missing connection; only the log line
    // tells them apart.
    if (ctx == nullptr) {
        LOG_ERROR(Lib_NpMatching2, "cmd={} invalid ctx={}", cmd, ctx_id);
        return kMmErrorNotConnected;
    }
    PendingRequest request{ctx_id, req_id, event, a_variant, callback.callback, callback.arg};
    // Context start and stop go to the server whatever it offers. Other events need matchmaking
    // enabled, or they fall through to the local answers below.
    if (IsContextCommand(event) || enabled) {
        LOG_INFO(Lib_NpMatching2, "ctx={} reqId={} event={:#x} cmd={} aVariant={} callback={:#x} arg={}", ctx_id,
                 req_id, event, cmd, a_variant, reinterpret_cast<uintptr_t>(callback.callback), callback.arg);
        u64 packet_id = 0;
        // Set before the send, so time spent waiting for the lock or sending counts against the
        // timeout.
        request.deadline = std::chrono::steady_clock::now() + RequestTimeout(callback.timeout_us);
        {
            // Held across the send: the reply is routed on the reader thread and must find the entry.
            std::scoped_lock lock{g_mm.pending_mutex};
            packet_id = client->SubmitRequest(static_cast<PeloNet::CommandType>(cmd), body);
            g_mm.pending[packet_id] = request;
        }
        // Asks for a sweep so that the new deadline is taken into account. It comes after the
        // locked block because `SweepParkedRequests` takes `pending_mutex` itself.
        SweepParkedRequestsSoon(SweepParkedRequests);
        LOG_DEBUG(Lib_NpMatching2, "submit cmd={} pkt_id={} ctx={} reqId={}", cmd, packet_id, ctx_id, req_id);
        return 0;
    }
    LOG_INFO(Lib_NpMatching2, "matching2 backend disabled; failing ctx={} reqId={} event={:#x} cmd={}", ctx_id, req_id,
             event, cmd);
    // The submission still returns 0 and the failure arrives through the callback, the same way a
    // refusal by the server would.
    if (event != kEventGetWorldInfoList) {
        ScheduleAnswer(ctx, request, kMmErrorServiceUnavailable, nullptr, nullptr);
        return 0;
    }
    LOG_INFO(Lib_NpMatching2, "matching2 backend disabled; returning empty world");
    // A made-up reply with one world, id 1 and zero for its counts, goes through the same builder
    // as a real one, so the game gets the same layout in both cases.
    pelonet::GetWorldInfoListReply reply;
    pelonet::MatchingWorld* world = reply.add_worlds();
    world->set_world_id(1);
    world->set_lobbies_num(0);
    world->set_max_lobby_members(0);
    world->set_lobby_members_num(0);
    world->set_rooms_num(0);
    world->set_room_members_num(0);
    auto payload = std::make_shared<CallbackPayload>();
    const void* data = BuildGetWorldInfoListPayload(*ctx, *payload, reply);
    ScheduleAnswer(ctx, request, 0, data, std::move(payload));
    return 0;
}

void MmContextStart(OrbisNpMatching2ContextId ctx_id, u64 timeout_us) {
    pelonet::ContextStartRequest message;
    message.set_ctx_id(ctx_id);
    const auto ctx = Contexts().Get(ctx_id);
    RequestCallbackInfo callback = ctx ? Contexts().ChooseRequestCallback(*ctx, nullptr) : RequestCallbackInfo{};
    // Zero keeps the timeout that came with the chosen callback. Larger values are capped instead
    // of truncated: 5,000,000,000 becomes 4,294,967,295, where a bare cast would leave
    // 705,032,704.
    if (timeout_us != 0) {
        callback.timeout_us = static_cast<u32>(std::min<u64>(timeout_us, UINT32_MAX));
    }
    (void)MmSubmitRequest(ctx_id, 0, kEventContextStarted, MmCommand::ContextStart, MakeProtoPayload(message), false,
                          callback);
    // Sent at once, without waiting for the server to answer the start.
    if (ctx) {
        SendMatching2StunPing(*ctx);
    }
}

s32 MmContextStop(OrbisNpMatching2ContextId ctx_id) {
    pelonet::ContextStopRequest message;
    message.set_ctx_id(ctx_id);
    const auto ctx = Contexts().Get(ctx_id);
    // Of the chosen callback only the timeout matters here, since a stop is answered through the
    // context callback. For an unknown context the info stays empty and `MmSubmitRequest` refuses
    // the request.
    const RequestCallbackInfo callback = ctx ? Contexts().ChooseRequestCallback(*ctx, nullptr) : RequestCallbackInfo{};
    return MmSubmitRequest(ctx_id, 0, kEventContextStopped, MmCommand::ContextStop, MakeProtoPayload(message), false,
                           callback);
}

// Examples: 0 gives 30 s, 20,000,000 gives 20 s, and 5,000 is raised to 10 s. The cap at INT64_MAX
// keeps a huge unsigned value from turning negative in the signed duration, which would then lose
// to the minimum.
std::chrono::microseconds RequestTimeout(u64 timeout_us) {
    if (timeout_us == 0) {
        return kDefaultRequestTimeout;
    }
    // Below the minimum a unit other than microseconds was likely meant: the minimum still ends it.
    return std::max(std::chrono::microseconds(std::min<u64>(timeout_us, INT64_MAX)), kMinimumRequestTimeout);
}

// Works in two passes: expired entries are moved out under the lock, then failed after its
// release. With deadlines at 10 s and 40 s and `now` at 10 s, the first request fails and 40 s is
// returned.
std::optional<std::chrono::steady_clock::time_point> SweepParkedRequests(std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<u64, PendingRequest>> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::scoped_lock lock{g_mm.pending_mutex};
        for (auto it = g_mm.pending.begin(); it != g_mm.pending.end();) {
            // An entry without a deadline is neither expired nor counted for the next sweep time;
            // it stays until its reply or a detach.
            const auto deadline = it->second.deadline;
            if (deadline && *deadline <= now) {
                expired.emplace_back(it->first, it->second);
                // `erase` returns the following entry, so the loop must not advance again; hence
                // the `continue`.
                it = g_mm.pending.erase(it);
                continue;
            }
            if (deadline) {
                next = next ? std::min(*next, *deadline) : *deadline;
            }
            ++it;
        }
    }
    for (const auto& [packet_id, request] : expired) {
        LOG_WARNING(Lib_NpMatching2, "pkt_id={} ctx={} reqId={} event={:#x}: no reply in time; failed with {:#x}",
                    packet_id, request.ctx_id, request.req_id, request.req_event,
                    static_cast<u32>(kMmErrorRequestTimeout));
        FailParked(request, kMmErrorRequestTimeout);
    }
    return next;
}

// A reply that arrives afterwards finds no entry and is only logged. Threads waiting in
// `RequestSignalingInfos` are not affected, as they use separate maps.
void DropParkedRequests() {
    std::scoped_lock lock{g_mm.pending_mutex};
    g_mm.pending.clear();
}

// Lookup and removal share one lock, so of a reply, a sweep and a detach that race for the same
// request only one obtains it, and it is answered once.
std::optional<PendingRequest> TakePendingRequest(u64 packet_id) {
    std::scoped_lock lock{g_mm.pending_mutex};
    const auto it = g_mm.pending.find(packet_id);
    if (it == g_mm.pending.end()) {
        return std::nullopt;
    }
    PendingRequest request = it->second;
    g_mm.pending.erase(it);
    return request;
}

bool ParseSignalingInfoReply(PeloNet::ErrorType error, const std::vector<u8>& body, u32* out_addr,
                             u16* out_port) {
    if (error != PeloNet::ErrorType::NoError) {
        return false;
    }
    const std::string bytes = ExtractProtoBytes(body);
    pelonet::RequestSignalingInfosReply reply;
    // Empty covers both a body that was cut short and a message of length 0; neither can name an
    // endpoint.
    if (bytes.empty() || !reply.ParseFromString(bytes)) {
        return false;
    }
    const std::string& ip = reply.target_ip();
    // A port outside 1..65535 is no port, and text with a NUL in it is no address.
    if (ip.empty() || ip.find('\0') != std::string::npos || reply.target_port() == 0 ||
        reply.target_port() > 0xFFFF) {
        return false;
    }
    // Parsed into a local, so the caller's outputs are written only once the last check has
    // passed.
    u32 addr = 0;
    if (Libraries::Net::sceNetInetPton(2, ip.c_str(), &addr) <= 0) {
        return false;
    }
    *out_addr = addr;
    *out_port = Libraries::Net::sceNetHtons(static_cast<u16>(reply.target_port()));
    return true;
}

// Turns the asynchronous reply into a blocking call: send, register the packet id, then sleep in
// short slices until a reply, a change of client or the deadline ends the loop.
bool RequestSignalingInfos(std::string_view online_id, u32* out_addr, u16* out_port) {
    if (out_addr == nullptr || out_port == nullptr) {
        return false;
    }
    std::shared_ptr<PeloNet::PeloNetClient> client;
    bool enabled = false;
    u64 generation = 0;
    {
        std::scoped_lock lock{g_mm.mutex};
        client = g_mm.client;
        enabled = g_mm.matching2_enabled;
        // Remembered together with the client it belongs to; any later attach or detach makes the
        // number differ and ends the wait.
        generation = g_generation.load();
    }
    if (!enabled || client == nullptr || !client->IsAuthenticated()) {
        return false;
    }
    // Replies are delivered by the reader thread, so waiting on it would block the very thread
    // that has to bring the answer, until the deadline passed.
    if (client->OnReaderThread()) {
        LOG_DEBUG(Lib_NpMatching2, "'{}': deferred to the handshake thread", online_id);
        return false;
    }
    pelonet::RequestSignalingInfosRequest message;
    message.set_target_npid(std::string(online_id));
    const std::vector<u8> body = MakeProtoPayload(message);

    // Locked before the send. `OnMatchingReply` needs this mutex to look at `sig_waiting`, so even
    // an immediate reply is held back until `wait_for` releases the lock, by which time the id is
    // registered.
    std::unique_lock lock{g_mm.sig_mutex};
    // Registered before the reply can be routed: a reply nobody waits for is dropped.
    const u64 packet_id = client->SubmitRequest(PeloNet::CommandType::RequestSignalingInfos, body);
    // Only the presence of the key counts; the stored value is never read.
    g_mm.sig_waiting[packet_id] = true;
    const auto deadline = Now() + kSignalingInfoWait;
    std::optional<std::pair<PeloNet::ErrorType, std::vector<u8>>> parked;
    for (;;) {
        // Looked up before the generation and the deadline, so a reply that is already there is
        // used even if time has just run out.
        if (const auto it = g_mm.sig_replies.find(packet_id); it != g_mm.sig_replies.end()) {
            parked = std::move(it->second);
            g_mm.sig_replies.erase(it);
            break;
        }
        if (g_generation.load() != generation) {
            break;
        }
        const auto now = Now();
        if (now >= deadline) {
            LOG_WARNING(Lib_NpMatching2, "timed out for '{}'", online_id);
            break;
        }
        // Sleeps for the shorter of the slice and the time left: 20 ms with 3 s to go, 7 ms with 7
        // ms to go. The mutex is released meanwhile, which lets the reader thread store the reply.
        g_mm.sig_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now));
    }
    // Unregistered while the lock is still held, so a reply that comes too late is dropped instead
    // of staying in `sig_replies` with no one to collect it.
    g_mm.sig_waiting.erase(packet_id);
    lock.unlock();
    if (!parked) {
        return false;
    }
    u32 addr = 0;
    u16 port = 0;
    if (!ParseSignalingInfoReply(parked->first, parked->second, &addr, &port)) {
        return false;
    }
    *out_addr = addr;
    *out_port = port;
    LOG_INFO(Lib_NpMatching2, "received peer='{}' addr_nbo={:#x} port_nbo={:#x} port={}", online_id, addr, port,
             Libraries::Net::sceNetNtohs(port));
    return true;
}

// The release store pairs with the acquire load in `Now`, so whatever was prepared before this
// call is visible to a waiter that uses the new clock.
void SetMmClockForTest(MmClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

u32 IpStringToAddr(std::string_view text) {
    return ParseIpv4Nbo(text);
}

void OnMatchingReply(PeloNet::CommandType command, u64 packet_id, PeloNet::ErrorType error,
                     const std::vector<u8>& body) {
    if (command == PeloNet::CommandType::RequestSignalingInfos) {
        {
            std::scoped_lock lock{g_mm.sig_mutex};
            if (!g_mm.sig_waiting.contains(packet_id)) {
                LOG_DEBUG(Lib_NpMatching2, "signaling-info reply pkt_id={} dropped: nobody waits for it", packet_id);
                return;
            }
            // The body is copied because the waiter reads it on another thread, after this call
            // may have returned.
            g_mm.sig_replies[packet_id] = {error, body};
        }
        g_mm.sig_cv.notify_all();
        return;
    }
    std::optional<PendingRequest> request;
    std::size_t parked = 0;
    {
        std::scoped_lock lock{g_mm.pending_mutex};
        // The entry is taken out before the answer is built, so the sweep cannot fail the same
        // request meanwhile. The count in the other branch serves only the log line.
        if (const auto it = g_mm.pending.find(packet_id); it != g_mm.pending.end()) {
            request = it->second;
            g_mm.pending.erase(it);
        } else {
            parked = g_mm.pending.size();
        }
    }
    const u16 cmd = static_cast<u16>(command);
    if (!request) {
        LOG_WARNING(Lib_NpMatching2, "reply pkt_id={} cmd={} has no pending entry (have {})", packet_id, cmd, parked);
        return;
    }
    LOG_DEBUG(Lib_NpMatching2, "reply pkt_id={} cmd={} -> ctx={} reqId={} event={:#x}", packet_id, cmd,
              request->ctx_id, request->req_id, request->req_event);
    const std::shared_ptr<ContextObject> ctx = Contexts().Get(request->ctx_id);
    // The context went away while the request was in flight; the entry is already removed, so
    // nothing stays behind.
    if (ctx == nullptr) {
        return;
    }
    // Tested before the error check: start and stop pass on the server's result, success or
    // failure, through the context callback, and their reply body is not read.
    if (IsContextCommand(request->req_event)) {
        ScheduleContextAnswer(ctx, *request, static_cast<s32>(error));
        return;
    }
    if (error != PeloNet::ErrorType::NoError) {
        ScheduleAnswer(ctx, *request, static_cast<s32>(error), nullptr, nullptr);
        return;
    }
    auto payload = std::make_shared<CallbackPayload>();
    const ReplyBuild built = BuildReplyPayload(*ctx, *request, *payload, body);
    s32 code = 0;
    if (built.malformed) {
        // A game that trusts success would read through the missing data: a reply it cannot use
        // fails the way a server-side failure does.
        LOG_WARNING(Lib_NpMatching2, "reply pkt_id={} cmd={} event={:#x} is malformed; delivered as error {}",
                    packet_id, cmd, request->req_event, static_cast<u32>(PeloNet::ErrorType::Malformed));
        code = static_cast<s32>(PeloNet::ErrorType::Malformed);
        // Malformed results have null `data`, so dropping the payload leaves no pointer into it.
        payload.reset();
    }
    ScheduleAnswer(ctx, *request, code, built.data, std::move(payload));
    // Comes after the answer has been scheduled, and only for a room entry that succeeded; a
    // malformed one has a nonzero code and starts no signaling.
    if (code == 0 && IsRoomEntryEvent(request->req_event)) {
        SignalingHandler::StartMatching2(*ctx);
    }
}

// Uses the same framing as `ParseReply` but returns the raw bytes: 02 00 00 00 0A 0B 0C yields 0A
// 0B, and the surplus byte is ignored. The second parameter has no name and no effect.
std::string ExtractProtoBytes(const std::vector<u8>& body, u64) {
    if (body.size() < 4) {
        return {};
    }
    const u64 length = static_cast<u64>(body[0]) | static_cast<u64>(body[1]) << 8 | static_cast<u64>(body[2]) << 16 |
                       static_cast<u64>(body[3]) << 24;
    if (body.size() - 4 < length) {
        return {};
    }
    // Built from pointer and length, so zero bytes inside the message are kept; the check above
    // guarantees that the range lies within the body.
    return std::string(reinterpret_cast<const char*>(body.data()) + 4, static_cast<std::size_t>(length));
}

} // namespace Libraries::Np::NpMatching2
