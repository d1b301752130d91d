// Matchmaking replies and room notifications as a server may send them: replies of any command,
// error byte and body for requests parked on a plain and an A context, and decoded room events and
// room messages with arbitrary fields (unknown contexts, rooms and members, huge attribute lists,
// addresses that are not dotted quads, ports past 16 bits). Every queued answer's records must
// point only into their own payload; the room cache must keep at most one record per room
// attribute id. The address sanitizer reports any cache record left pointing into a payload that
// was released.
//
// Input: byte 0 chooses reply (0), room event (1) or room message (2); the rest feeds the fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_mm_rooms.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "np_matching2_walker.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_notifications.h"

namespace {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace T = Libraries::Np::NpSignaling::Transport;

// The room SeedRoom joins for both contexts. Event and Message pick it on one input bit, so both a
// cached room and arbitrary room ids get notifications.
constexpr std::uint64_t kRoom = 77;

// Fills the callback slot of the parked requests. Nothing in this harness dispatches the queue;
// DrainAndWalk reads the answers out of it instead.
void RequestCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RequestId, OrbisNpMatching2Event, s32, const void*,
                     void*) {}
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}
// Installed by Setup as the ensure_transport hook, so that a call through it returns false at once
// and opens no socket of its own.
bool NoTransport() {
    return false;
}

ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

// The events a request may be parked with, and the commands of the range.
constexpr OrbisNpMatching2Event kRequestEvents[] = {0x0002, 0x0003, 0x7003, 0x0004, 0x0005, 0x7005, 0x0007,
                                                    0x0008, 0x0101, 0x7101, 0x0102, 0x7102, 0x0103, 0x0104,
                                                    0x0106, 0x7106, 0x0108, 0x0109, 0x010B, 0x6F02, 0x6F03};
// Used for half of the generated room events. The other half takes any 32-bit value, which covers
// event numbers outside this list.
constexpr std::uint32_t kRoomEvents[] = {0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x2102};

// Prints what the walker collected, then aborts, because an abort is what makes the fuzzer keep
// the input as a crash.
void Fail(const Matching2Walk::PayloadWalker& walker, const char* what) {
    for (const auto& error : walker.Errors()) {
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
    }
    std::abort();
}

// Walks the records of every queued answer, then drops the queue.
void DrainAndWalk() {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    std::list<PendingEvent> events;
    {
        // The queue is swapped out under its mutex and walked after the lock is gone. The local
        // list owns the entries until the function returns, so the walker reads live payloads, and
        // they are dropped before CheckCache looks at the room cache.
        std::scoped_lock lock{state.queue_mutex};
        events.swap(state.pending_events);
    }
    for (const PendingEvent& e : events) {
        // The walker checks records against the payload that owns them, so an entry without one
        // has nothing to be checked against.
        if (e.payload_owner == nullptr) {
            continue;
        }
        Matching2Walk::PayloadWalker walker(*e.payload_owner);
        if (e.type == PendingEvent::Type::ROOM_EVENT_CB) {
            walker.RoomEvent(e.room_event, e.room_event_data);
        } else if (e.type == PendingEvent::Type::ROOM_MESSAGE_CB) {
            // The message data is an untyped pointer; msg_event alone tells which of the two
            // layouts it has, so the cast has to follow it.
            if (e.msg_event == ORBIS_NP_MATCHING2_ROOM_MSG_EVENT_MESSAGE_A) {
                walker.RoomMessageA(static_cast<const OrbisNpMatching2RoomMessageInfoA*>(e.message_data));
            } else {
                walker.RoomMessage(static_cast<const OrbisNpMatching2RoomMessageInfo*>(e.message_data));
            }
        } else if (e.type == PendingEvent::Type::REQUEST_CB && e.request_data != nullptr) {
            // The request event selects the answer layout: 0x0101 and 0x0102 share the plain
            // create/join record, and 0x7101 and 0x7102 the A one. Other events are not walked, so
            // an answer with a new layout needs a case here to be covered.
            switch (e.req_event) {
            case 0x0101:
            case 0x0102:
                walker.CreateJoin(static_cast<const OrbisNpMatching2CreateJoinRoomResponse*>(e.request_data));
                break;
            case 0x7101:
            case 0x7102:
                walker.CreateJoinA(static_cast<const OrbisNpMatching2CreateJoinRoomResponseA*>(e.request_data));
                break;
            case 0x0106:
                walker.Search(static_cast<const OrbisNpMatching2SearchRoomResponse*>(e.request_data));
                break;
            case 0x7106:
                walker.SearchA(static_cast<const OrbisNpMatching2SearchRoomResponseA*>(e.request_data));
                break;
            default:
                break;
            }
        }
        if (!walker.Ok()) {
            Fail(walker, "answer");
        }
    }
}

// Reads the cached rooms of one context while holding its cache lock. The set is new for each
// room, so the same attribute id in two rooms is fine and only a repeat within one room aborts.
void CheckCache(u16 ctx) {
    auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx);
    for (const auto& [id, room] : cache->rooms) {
        std::set<OrbisNpMatching2AttributeId> ids;
        for (const auto& attr : room.bin_attrs_internal) {
            if (!ids.insert(attr.binAttr.id).second) {
                std::fprintf(stderr, "room %llu holds attribute %u twice\n", static_cast<unsigned long long>(id),
                             attr.binAttr.id);
                std::abort();
            }
        }
    }
}

// A plain (1) and an A (2) context, started, with a signaling callback, each in room 77 with
// members 1 (itself) and 2.
void Setup() {
    // The hooks go in before a context exists, so no context is started with the default transport
    // hook.
    T::TransportHooks hooks;
    hooks.ensure_transport = NoTransport;
    T::SetTransportHooks(hooks);
    for (const bool a_variant : {false, true}) {
        // The zeroed id supplies the terminator after the five copied letters. The loop creates
        // the plain context first; SeedRoom and CheckCache rely on the resulting ids 1 and 2.
        OrbisNpId owner{};
        std::memcpy(owner.handle.data, "alice", 5);
        u16 id = 0;
        if (Contexts().CreateContext(&owner, 0, &id, a_variant) != 0) {
            std::abort();
        }
        Contexts().Start(id);
        Contexts().Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
    }
}

// Puts a context into the room by the ordinary reply path: it parks a join request under the
// packet id, then hands OnMatchingReply a successful JoinRoom reply for that id. Context 2 is
// parked with 0x7102 and the A flag, context 1 with 0x0102.
void SeedRoom(u16 ctx, std::uint64_t packet) {
    pelonet::JoinRoomReply reply;
    auto* details = reply.mutable_details();
    details->mutable_room_data()->set_room_id(kRoom);
    details->set_me_member_id(1);
    for (const std::uint32_t id : {1u, 2u}) {
        auto* member = details->add_members();
        member->set_member_id(id);
        member->set_npid(id == 1 ? "alice" : "bob");
    }
    {
        // The scope ends before OnMatchingReply is called, so the handler can take pending_mutex
        // itself without deadlocking.
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending[packet] = {ctx, 1, static_cast<OrbisNpMatching2Event>(ctx == 2 ? 0x7102 : 0x0102), ctx == 2,
                                RequestCallback, nullptr};
    }
    OnMatchingReply(PeloNet::CommandType::JoinRoom, packet, PeloNet::ErrorType::NoError, MakeProtoPayload(reply));
}

std::vector<PeloNet::MatchingBinAttr> Attrs(FuzzedDataProvider& in) {
    std::vector<PeloNet::MatchingBinAttr> attrs(in.ConsumeIntegralInRange<std::size_t>(0, 3000));
    for (auto& attr : attrs) {
        // Half of the ids come from the 13 values 0x50 to 0x5C, so a list with more than 13 of
        // those must repeat one. Repeats are what CheckCache's one-record-per-id rule is about.
        attr.attr_id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0x50, 0x5C) : in.ConsumeIntegral<std::uint32_t>();
        attr.update_date = in.ConsumeIntegral<std::uint64_t>();
        attr.update_member_id = in.ConsumeIntegral<std::uint32_t>();
        const std::string bytes = in.ConsumeRandomLengthString(300);
        attr.data.assign(bytes.begin(), bytes.end());
    }
    return attrs;
}

std::uint32_t SmallOrAny(FuzzedDataProvider& in, std::uint32_t max) {
    // Mixes values near the seeded ids with arbitrary ones. With max 3 for a context id, the small
    // half gives 0 to 3: the two real contexts and an unknown one on either side.
    return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, max) : in.ConsumeIntegral<std::uint32_t>();
}

void Reply(FuzzedDataProvider& in, std::uint64_t packet) {
    const u16 ctx = static_cast<u16>(in.ConsumeIntegralInRange<int>(1, 2));
    const auto command = static_cast<PeloNet::CommandType>(in.ConsumeIntegralInRange<std::uint16_t>(100, 200));
    const auto error = static_cast<PeloNet::ErrorType>(in.ConsumeIntegral<std::uint8_t>());
    const OrbisNpMatching2Event event = in.PickValueInArray(kRequestEvents);
    // As the requests park them: the A answer layouts are the 0x7xxx events' alone (an A layout
    // delivered with a plain event, or the reverse, is read with the other's layout).
    const bool a_variant = (event & 0xF000) == 0x7000;
    // Without this entry the reply carries a packet id nobody waits for. The context and the event
    // are drawn independently, so an A event can also be parked on the plain context and the
    // reverse.
    if (in.ConsumeBool()) {
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending[packet] = {ctx, 5, event, a_variant, RequestCallback, nullptr};
    }
    // The body is whatever the fields above left over, passed on unparsed, so it may be empty, cut
    // short or no valid message at all.
    const std::string rest = in.ConsumeRemainingBytesAsString();
    OnMatchingReply(command, packet, error, std::vector<u8>(rest.begin(), rest.end()));
}

void Event(FuzzedDataProvider& in) {
    PeloNet::NotifyRoomEvent n;
    n.ctx_id = SmallOrAny(in, 3);
    n.room_id = in.ConsumeBool() ? kRoom : in.ConsumeIntegral<std::uint64_t>();
    n.event = in.ConsumeBool() ? in.PickValueInArray(kRoomEvents) : in.ConsumeIntegral<std::uint32_t>();
    n.event_cause = in.ConsumeIntegral<std::uint32_t>();
    n.error_code = in.ConsumeIntegral<std::int32_t>();
    n.flags = in.ConsumeIntegral<std::uint32_t>();
    n.has_passwd_mask = in.ConsumeBool();
    n.passwd_slot_mask = in.ConsumeIntegral<std::uint64_t>();
    n.member_npid = in.ConsumeRandomLengthString(40);
    n.member_account_id = in.ConsumeIntegral<std::uint64_t>();
    n.member_platform = in.ConsumeIntegral<std::uint32_t>();
    // Members 1 and 2 are the seeded ones; 0 and 3 to 6 are small ids that SeedRoom did not add.
    n.member_id = SmallOrAny(in, 6);
    n.member_team_id = in.ConsumeIntegral<std::uint32_t>();
    n.member_is_owner = in.ConsumeBool();
    n.member_join_date = in.ConsumeIntegral<std::uint64_t>();
    n.member_nat_type = in.ConsumeIntegral<std::uint32_t>();
    n.member_flag_attr = in.ConsumeIntegral<std::uint32_t>();
    n.member_group_id = SmallOrAny(in, 3);
    // A dotted quad has at most 15 characters, so 24 leaves room for overlong text as well as
    // empty and malformed addresses.
    n.member_addr = in.ConsumeRandomLengthString(24);
    n.member_port = in.ConsumeIntegral<std::uint32_t>();
    n.member_bin_attrs = Attrs(in);
    n.bin_attrs = Attrs(in);
    HandleRoomEvent(n);
}

void Message(FuzzedDataProvider& in) {
    PeloNet::NotifyRoomMessage n;
    n.ctx_id = SmallOrAny(in, 3);
    n.room_id = in.ConsumeBool() ? kRoom : in.ConsumeIntegral<std::uint64_t>();
    n.src_member_id = SmallOrAny(in, 6);
    n.event = in.ConsumeIntegral<std::uint32_t>();
    n.cast_type = SmallOrAny(in, 5);
    n.dst_member_ids.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2000));
    for (auto& id : n.dst_member_ids) {
        id = in.ConsumeIntegral<std::uint32_t>();
    }
    n.src_npid = in.ConsumeRandomLengthString(40);
    n.src_account_id = in.ConsumeIntegral<std::uint64_t>();
    n.src_platform = in.ConsumeIntegral<std::uint32_t>();
    // Has to be the last read, since it empties the provider; a field read after it would only get
    // default values.
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    n.msg.assign(bytes.begin(), bytes.end());
    HandleRoomMessage(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A function-local static runs Setup once per process, before the first input is used; later
    // inputs reuse the same two contexts.
    static const bool ready = (Setup(), true);
    (void)ready;
    // Grows across inputs, so a seeded join and the fuzzed reply do not share a packet id.
    static std::uint64_t packet = 0;
    // A room for both contexts again: a destroyed one would leave nothing to change.
    SeedRoom(1, ++packet);
    SeedRoom(2, ++packet);
    FuzzedDataProvider in(data, size);
    // An exhausted provider returns the lower bound, so an empty input takes the reply case.
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        Reply(in, ++packet);
        break;
    case 1:
        Event(in);
        break;
    default:
        Message(in);
        break;
    }
    // Draining comes before the cache checks: the answers' payloads are released first, and the
    // cache is then read without them.
    DrainAndWalk();
    CheckCache(1);
    CheckCache(2);
    {
        // A parked request whose reply did not consume it would otherwise still be waiting when
        // the next input runs.
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending.clear();
    }
    return 0;
}
