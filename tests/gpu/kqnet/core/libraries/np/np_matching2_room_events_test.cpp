// Room notifications from the scripted game server through a real client (its decoder, its reader
// thread) into the room handlers installed before it started: each scripted step checks the room
// cache as it must stand afterwards and the events queued, in order, with every pointer of their
// data inside the event's payload. The events are read from the matchmaking event queue (no
// dispatcher runs here).
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_mm_rooms.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "np_game_server.h"
#include "np_matching2_walker.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"

namespace np_matching2_room_events_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using NpHandlerTest::Eventually;
using NpHandlerTest::GameServer;
using NpHandlerTest::ServerOptions;
namespace T = Libraries::Np::NpSignaling::Transport;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNotifyRoomEvent = 10;
constexpr std::uint16_t kNotifyRoomMessage = 11;
constexpr u64 kRoom = 77;

ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

std::vector<PendingEvent> TakeEvents() {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    std::scoped_lock lock{state.queue_mutex};
    std::vector<PendingEvent> out(state.pending_events.begin(), state.pending_events.end());
    state.pending_events.clear();
    return out;
}

void RequestCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RequestId, OrbisNpMatching2Event, s32, const void*,
                     void*) {}
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}
std::atomic<int> g_signaling_starts{0};
bool CountSignalingStart() {
    ++g_signaling_starts;
    return false;
}

pelonet::NotifyRoomEvent RoomEvent(u16 ctx, u32 event) {
    pelonet::NotifyRoomEvent n;
    n.set_ctx_id(ctx);
    n.set_room_id(kRoom);
    n.set_event(event);
    return n;
}

pelonet::MatchingRoomMemberData* Member(pelonet::NotifyRoomEvent& n, u32 id, const std::string& npid) {
    auto* member = n.mutable_member();
    member->set_member_id(id);
    member->set_npid(npid);
    return member;
}

void AddAttr(google::protobuf::RepeatedPtrField<pelonet::MatchingBinAttr>* list, u32 id, u64 date,
             const std::string& data, u32 by = 0) {
    auto* attr = list->Add();
    attr->set_attr_id(id);
    attr->set_update_date(date);
    attr->set_update_member_id(by);
    attr->set_data(data);
}

std::string Bytes(const OrbisNpMatching2BinAttr& attr) {
    return attr.data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(attr.data), attr.dataSize);
}

class Matching2RoomEvents : public testing::Test {
protected:
    void SetUp() override {
        Contexts().Reset();
        TakeEvents();
        g_signaling_starts = 0;
        T::TransportHooks hooks;
        hooks.ensure_transport = CountSignalingStart;
        T::SetTransportHooks(hooks);
        client_ = std::make_shared<PeloNet::PeloNetClient>();
        InstallMmRoomHandlers(*client_);
        client_->Start("127.0.0.1", server_.port(), "alice", "pw-secret", "");
        ASSERT_EQ(client_->WaitForAuthenticated(), PeloNet::PeloNetState::Ok);
    }
    void TearDown() override {
        client_->Stop();
        T::SetTransportHooks({});
        Contexts().Reset();
        TakeEvents();
    }

    // A started context (with a signaling callback) in room 77 as member 1, the owner, with bob (2)
    // and, when asked, carol (3) as the other members.
    u16 JoinedContext(bool a_variant) {
        OrbisNpId owner{};
        std::memcpy(owner.handle.data, "alice", 5);
        u16 id = 0;
        EXPECT_EQ(Contexts().CreateContext(&owner, 0, &id, a_variant), 0);
        EXPECT_EQ(Contexts().Start(id), 0);
        Contexts().Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
        pelonet::JoinRoomReply reply;
        auto* details = reply.mutable_details();
        details->mutable_room_data()->set_room_id(kRoom);
        details->mutable_room_data()->set_max_slot(4);
        auto* group = details->mutable_room_data()->add_groups();
        group->set_group_id(2);
        group->set_slot_count(2);
        details->set_me_member_id(1);
        details->set_owner_member_id(1);
        auto* me = details->add_members();
        me->set_member_id(1);
        me->set_npid("alice");
        me->set_is_owner(true);
        auto* bob = details->add_members();
        bob->set_member_id(2);
        bob->set_npid("bob");
        bob->set_account_id(42);
        bob->set_flag_attr(0x4);
        bob->set_group_id(2);
        auto* attr = bob->add_bin_attrs_internal();
        attr->set_attr_id(0x59);
        attr->set_update_date(10);
        attr->set_data("old");
        {
            std::scoped_lock lock{g_mm.pending_mutex};
            g_mm.pending[++packet_] = {id, 1, static_cast<OrbisNpMatching2Event>(a_variant ? 0x7102 : 0x0102),
                                       a_variant, RequestCallback, nullptr};
        }
        OnMatchingReply(PeloNet::CommandType::JoinRoom, packet_, PeloNet::ErrorType::NoError,
                        MakeProtoPayload(reply));
        const auto joined = TakeEvents();
        EXPECT_EQ(joined.size(), 1u);
        EXPECT_EQ(joined.empty() ? -1 : joined[0].error_code, 0);
        g_signaling_starts = 0;
        return id;
    }

    // The reply to a join of `room` with `members` (id, online id) and alice as member 4.
    void JoinRoom(u16 ctx, u64 room, const std::vector<std::pair<u32, std::string>>& members) {
        pelonet::JoinRoomReply reply;
        auto* details = reply.mutable_details();
        details->mutable_room_data()->set_room_id(room);
        details->mutable_room_data()->set_max_slot(4);
        details->set_me_member_id(4);
        details->set_owner_member_id(members.front().first);
        for (const auto& [id, npid] : members) {
            auto* member = details->add_members();
            member->set_member_id(id);
            member->set_npid(npid);
        }
        {
            std::scoped_lock lock{g_mm.pending_mutex};
            g_mm.pending[++packet_] = {ctx, 2, 0x0102, false, RequestCallback, nullptr};
        }
        OnMatchingReply(PeloNet::CommandType::JoinRoom, packet_, PeloNet::ErrorType::NoError,
                        MakeProtoPayload(reply));
        const auto joined = TakeEvents();
        ASSERT_EQ(joined.size(), 1u);
        EXPECT_EQ(joined[0].error_code, 0);
    }

    // Sends `n` and collects the events it raised: at least `count` of them, then whatever else
    // arrives within a short grace period (so an unexpected extra event is seen).
    template <typename Message>
    std::vector<PendingEvent> Send(std::uint16_t type, const Message& n, std::size_t count) {
        server_.Notify(type, n.SerializeAsString());
        std::vector<PendingEvent> events;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (events.size() < count && Clock::now() < end) {
            for (PendingEvent& e : TakeEvents()) {
                events.push_back(std::move(e));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(count == 0 ? 150 : 30));
        for (PendingEvent& e : TakeEvents()) {
            events.push_back(std::move(e));
        }
        for (const PendingEvent& e : events) {
            if (e.type == PendingEvent::Type::ROOM_EVENT_CB) {
                Matching2Walk::PayloadWalker walker(*e.payload_owner);
                walker.RoomEvent(e.room_event, e.room_event_data);
                EXPECT_TRUE(walker.Ok()) << ::testing::PrintToString(walker.Errors());
            }
        }
        return events;
    }
    std::vector<PendingEvent> SendEvent(const pelonet::NotifyRoomEvent& n, std::size_t count) {
        return Send(kNotifyRoomEvent, n, count);
    }

    NpHandler::Matching2CacheGuard Cache(u16 ctx) {
        return NpHandler::GetInstance().LockMatching2Cache(ctx);
    }

    GameServer server_{ServerOptions{.mm_endpoint = true}};
    std::shared_ptr<PeloNet::PeloNetClient> client_;
    u64 packet_ = 0;
};

// Member joined twice for one id: the second replaces the member wholesale (its attributes are
// gone) and resets its peer record; joined attributes carry no update date; each join starts
// signaling.
TEST_F(Matching2RoomEvents, AMemberJoiningTwiceIsReplacedWholesaleWithItsPeerRecordReset) {
    const u16 ctx = JoinedContext(false);
    auto first = RoomEvent(ctx, 0x1101);
    first.set_event_cause(0);
    auto* carol = Member(first, 3, "carol_with_a_long_online_id");
    carol->set_addr("10.0.0.3");
    carol->set_port(7000);
    carol->set_account_id(43);
    carol->set_join_date(900);
    carol->set_team_id(0x102);
    AddAttr(carol->mutable_bin_attrs_internal(), 0x59, 555, "abc");
    auto events = SendEvent(first, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::ROOM_EVENT_CB);
    EXPECT_EQ(events[0].room_event, 0x1101);
    EXPECT_EQ(events[0].room_id, kRoom);
    const auto* update = static_cast<const OrbisNpMatching2RoomMemberUpdate*>(events[0].room_event_data);
    ASSERT_NE(update, nullptr);
    const auto& record = *update->roomMemberDataInternal;
    EXPECT_EQ(record.memberId, 3);
    EXPECT_EQ(record.teamId, 2) << "the low 8 bits";
    EXPECT_EQ(record.joinDate, 900u);
    EXPECT_EQ(std::string(record.npId.handle.data, 16), "carol_with_a_lon") << "cut to 16 characters";
    EXPECT_EQ(record.npId.handle.term, 0);
    ASSERT_EQ(record.roomMemberBinAttrInternalNum, 1u);
    EXPECT_EQ(record.roomMemberBinAttrInternal[0].lastUpdate.tick, 0u) << "joined attributes carry no date";
    EXPECT_EQ(Bytes(record.roomMemberBinAttrInternal[0].binAttr), "abc");
    EXPECT_EQ(g_signaling_starts, 1);
    {
        auto cache = Cache(ctx);
        ASSERT_EQ(cache->peers.count(3), 1u);
        EXPECT_EQ(cache->peers.at(3).addr, IpStringToAddr("10.0.0.3"));
        EXPECT_EQ(cache->peers.at(3).port, htons(7000));
        cache->peers.at(3).conn_id = 9;
        cache->peers.at(3).status = 2;
    }

    auto second = RoomEvent(ctx, 0x1101);
    Member(second, 3, "carol");
    events = SendEvent(second, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(g_signaling_starts, 2);
    auto cache = Cache(ctx);
    const MemberCache& cached = cache->rooms.at(kRoom).members.at(3);
    EXPECT_TRUE(cached.bins.empty()) << "the old attributes are gone";
    EXPECT_EQ(cached.account_id, 0u);
    EXPECT_EQ(cached.addr, 0u);
    EXPECT_EQ(cache->peers.at(3).conn_id, 0);
    EXPECT_EQ(cache->peers.at(3).status, 0);
}

// Member left: an unknown id changes nothing and raises nothing; a known one raises DEAD
// (0x80550E10) for it, then the room event built from the member as it was, and leaves the cache
// without the member and its peer record.
TEST_F(Matching2RoomEvents, MemberLeftForAnUnknownIdDoesNothingAndForAKnownOneRaisesDeadFirst) {
    const u16 ctx = JoinedContext(false);
    auto unknown = RoomEvent(ctx, 0x1102);
    Member(unknown, 9, "nobody");
    EXPECT_TRUE(SendEvent(unknown, 0).empty());
    EXPECT_EQ(Cache(ctx)->rooms.at(kRoom).members.size(), 2u);

    auto left = RoomEvent(ctx, 0x1102);
    left.set_event_cause(1);
    Member(left, 2, "bob");
    const auto events = SendEvent(left, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::SIGNALING_CB);
    EXPECT_EQ(events[0].member_id, 2);
    EXPECT_EQ(events[0].sig_event, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD);
    EXPECT_EQ(static_cast<u32>(events[0].error_code), 0x80550E10u);
    EXPECT_EQ(events[1].room_event, 0x1102);
    const auto* update = static_cast<const OrbisNpMatching2RoomMemberUpdate*>(events[1].room_event_data);
    EXPECT_EQ(update->eventCause, 1);
    EXPECT_EQ(update->roomMemberDataInternal->memberId, 2);
    EXPECT_EQ(std::string(update->roomMemberDataInternal->npId.handle.data), "bob");
    ASSERT_NE(update->roomMemberDataInternal->roomGroup, nullptr);
    EXPECT_EQ(update->roomMemberDataInternal->roomGroup->id, 2) << "the member's group";
    auto cache = Cache(ctx);
    EXPECT_EQ(cache->rooms.at(kRoom).members.count(2), 0u);
    EXPECT_EQ(cache->peers.count(2), 0u);
}

// Member data: the notified attributes replace the cached ones with their dates; the event lists
// only those, and the previous and new flags and the team.
TEST_F(Matching2RoomEvents, MemberDataUpdatesCarryTheNotifiedDatesAndOnlyTheChangedAttributes) {
    const u16 ctx = JoinedContext(false);
    auto n = RoomEvent(ctx, 0x1107);
    auto* bob = Member(n, 2, "bob");
    bob->set_flag_attr(0x10);
    bob->set_team_id(3);
    bob->set_group_id(2);
    AddAttr(bob->mutable_bin_attrs_internal(), 0x5A, 1234, "xy");
    const auto events = SendEvent(n, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room_event, 0x1107);
    const auto* update = static_cast<const OrbisNpMatching2RoomMemberDataInternalUpdate*>(events[0].room_event_data);
    EXPECT_EQ(*update->prevFlagAttr, 0x4u);
    EXPECT_EQ(*update->chgFlagAttr, 0x10u);
    EXPECT_EQ(*update->chgTeamId, 3);
    ASSERT_EQ(update->chgRoomMemberBinAttrInternalNum, 1u);
    EXPECT_EQ(update->chgRoomMemberBinAttrInternal[0]->binAttr.id, 0x5A);
    EXPECT_EQ(update->chgRoomMemberBinAttrInternal[0]->lastUpdate.tick, 1234u);
    EXPECT_EQ(Bytes(update->chgRoomMemberBinAttrInternal[0]->binAttr), "xy");
    const auto& record = *update->chgRoomMemberDataInternal;
    ASSERT_EQ(record.roomMemberBinAttrInternalNum, 2u) << "the member record holds all its attributes";
    EXPECT_EQ(record.roomMemberBinAttrInternal[0].lastUpdate.tick, 10u);
    EXPECT_EQ(record.roomMemberBinAttrInternal[1].lastUpdate.tick, 1234u);
    auto cache = Cache(ctx);
    EXPECT_EQ(cache->rooms.at(kRoom).members.at(2).bins.at(0x5A).update_date, 1234u);
}

// Room data: without a password mask the cached mask stays and is reported as both values; a
// re-sent attribute replaces the cached record, and the event's room lists only this
// notification's attributes.
TEST_F(Matching2RoomEvents, RoomDataUpdatesKeepOrSetTheMaskAndListOnlyTheirOwnAttributes) {
    const u16 ctx = JoinedContext(false);
    auto first = RoomEvent(ctx, 0x1106);
    first.set_flags(0x20);
    AddAttr(first.mutable_bin_attrs(), 0x51, 70, "abc", 2);
    AddAttr(first.mutable_bin_attrs(), 0x52, 71, "", 2);
    auto events = SendEvent(first, 1);
    ASSERT_EQ(events.size(), 1u);
    auto* update = static_cast<const OrbisNpMatching2RoomDataInternalUpdate*>(events[0].room_event_data);
    EXPECT_EQ(*update->prevFlagAttr, 0u);
    EXPECT_EQ(*update->chgFlagAttr, 0x20u);
    EXPECT_EQ(*update->prevRoomPasswordSlotMask, 0u);
    EXPECT_EQ(*update->chgRoomPasswordSlotMask, 0u);
    ASSERT_EQ(update->chgRoomBinAttrInternalNum, 2u);
    EXPECT_EQ(update->chgRoomBinAttrInternal[1]->binAttr.data, nullptr) << "no bytes, no pointer";
    ASSERT_EQ(update->chgRoomGroupNum, 1u);
    EXPECT_EQ(update->chgRoomGroup[0]->id, 2);

    auto second = RoomEvent(ctx, 0x1106);
    second.set_flags(0x20);
    second.set_has_passwd_mask(true);
    second.set_passwd_slot_mask(0x3);
    AddAttr(second.mutable_bin_attrs(), 0x51, 80, "zz", 1);
    events = SendEvent(second, 1);
    ASSERT_EQ(events.size(), 1u);
    update = static_cast<const OrbisNpMatching2RoomDataInternalUpdate*>(events[0].room_event_data);
    EXPECT_EQ(*update->prevRoomPasswordSlotMask, 0u);
    EXPECT_EQ(*update->chgRoomPasswordSlotMask, 0x3u);
    const auto& room = *update->chgRoomDataInternal;
    EXPECT_EQ(room.roomId, kRoom);
    EXPECT_EQ(room.passwdSlotMask, 0x3u);
    ASSERT_EQ(room.internalBinAttrs, 1u);
    EXPECT_EQ(room.internalBinAttr[0].binAttr.id, 0x51);
    EXPECT_EQ(room.internalBinAttr[0].memberId, 1);
    EXPECT_EQ(room.internalBinAttr[0].lastUpdate.tick, 80u);
    EXPECT_EQ(Bytes(room.internalBinAttr[0].binAttr), "zz");
    auto cache = Cache(ctx);
    const RoomCache& cached = cache->rooms.at(kRoom);
    ASSERT_EQ(cached.bin_attrs_internal.size(), 2u);
    EXPECT_EQ(Bytes(cached.bin_attrs_internal[0].binAttr), "zz");
    EXPECT_EQ(cached.passwd_slot_mask, 0x3u);
}

// A message from a member the cache does not know still reaches the game, described by the
// notification's online id, account id and platform.
TEST_F(Matching2RoomEvents, AMessageFromAnUncachedMemberCarriesTheNotifiedSender) {
    const u16 ctx = JoinedContext(false);
    pelonet::NotifyRoomMessage n;
    n.set_ctx_id(ctx);
    n.set_room_id(kRoom);
    n.set_src_member_id(8);
    n.set_cast_type(2);
    n.add_dst_member_ids(0x10001);
    n.set_src_npid("dave");
    n.set_src_account_id(88);
    n.set_src_platform(3);
    n.set_msg("hello");
    const auto events = Send(kNotifyRoomMessage, n, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::ROOM_MESSAGE_CB);
    EXPECT_EQ(events[0].msg_event, 0x2102);
    EXPECT_EQ(events[0].src_member_id, 8);
    Matching2Walk::PayloadWalker walker(*events[0].payload_owner);
    const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfo*>(events[0].message_data);
    walker.RoomMessage(info);
    EXPECT_TRUE(walker.Ok()) << ::testing::PrintToString(walker.Errors());
    EXPECT_EQ(std::string(info->srcMember->handle.data), "dave");
    EXPECT_EQ(info->dst->unicastTarget, 1) << "destinations cut to 16 bits";
    EXPECT_EQ(std::string(static_cast<const char*>(info->msg), info->msgLen), "hello");
}

// Owner changed moves the owner mark and tells who held it; room destroyed raises DEAD
// (0x80550E18) for the room's peers, then the event, and the room leaves the cache and the
// context. Events for a context the game never made are dropped.
TEST_F(Matching2RoomEvents, OwnerChangeAndRoomDestroyedReachTheGameAndDestroyedEmptiesTheCache) {
    const u16 ctx = JoinedContext(false);
    auto owner = RoomEvent(ctx, 0x1105);
    owner.set_event_cause(3);
    Member(owner, 2, "bob");
    auto events = SendEvent(owner, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room_event, 0x1105);
    const auto* owner_update = static_cast<const OrbisNpMatching2RoomUpdate*>(events[0].room_event_data);
    EXPECT_EQ(owner_update->eventCause, 3);
    EXPECT_EQ(owner_update->errorCode, 0);
    EXPECT_FALSE(Contexts().Get(ctx)->is_room_owner);
    {
        auto cache = Cache(ctx);
        EXPECT_NE(cache->rooms.at(kRoom).members.at(2).flag_attr & ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER, 0u);
        EXPECT_EQ(cache->rooms.at(kRoom).members.at(1).flag_attr & ORBIS_NP_MATCHING2_ROOMMEMBER_FLAG_ATTR_OWNER, 0u);
    }

    auto stranger = RoomEvent(9, 0x1101);
    Member(stranger, 5, "eve");
    EXPECT_TRUE(SendEvent(stranger, 0).empty()) << "no such context";

    auto destroyed = RoomEvent(ctx, 0x1104);
    destroyed.set_event_cause(4);
    events = SendEvent(destroyed, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::SIGNALING_CB);
    EXPECT_EQ(events[0].member_id, 2);
    EXPECT_EQ(static_cast<u32>(events[0].error_code), 0x80550E18u);
    EXPECT_EQ(events[1].room_event, 0x1104);
    EXPECT_EQ(static_cast<const OrbisNpMatching2RoomUpdate*>(events[1].room_event_data)->eventCause, 4);
    {
        auto cache = Cache(ctx);
        EXPECT_TRUE(cache->rooms.empty());
        EXPECT_TRUE(cache->peers.empty());
    }
    EXPECT_EQ(Contexts().Get(ctx)->room_id, 0u);
    EXPECT_TRUE(SendEvent(destroyed, 0).empty()) << "a room no longer cached";
}

// A kicked player leaves the room as a destroyed room is left: its peers hear DEAD (0x80550E18)
// before the game hears 0x1103 with the cause and error the server gave, the room and its peer
// records leave the cache, and the context forgets the room and that it owned it; the next room
// is the only one its signaling would connect to. A kick for a room no longer cached still
// reaches the game.
TEST_F(Matching2RoomEvents, AKickedPlayerLeavesTheRoomAsADestroyedRoomIsLeft) {
    const u16 ctx = JoinedContext(false);
    ASSERT_TRUE(Contexts().Get(ctx)->is_room_owner);
    auto kicked = RoomEvent(ctx, 0x1103);
    kicked.set_event_cause(2);
    kicked.set_error_code(-5);
    auto events = SendEvent(kicked, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::SIGNALING_CB);
    EXPECT_EQ(events[0].sig_event, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD);
    EXPECT_EQ(events[0].member_id, 2);
    EXPECT_EQ(static_cast<u32>(events[0].error_code), 0x80550E18u);
    EXPECT_EQ(events[1].room_event, 0x1103);
    const auto* room_update = static_cast<const OrbisNpMatching2RoomUpdate*>(events[1].room_event_data);
    EXPECT_EQ(room_update->eventCause, 2);
    EXPECT_EQ(room_update->errorCode, -5);
    {
        auto cache = Cache(ctx);
        EXPECT_TRUE(cache->rooms.empty());
        EXPECT_TRUE(cache->peers.empty());
    }
    const auto context = Contexts().Get(ctx);
    {
        auto cache = Cache(ctx);
        EXPECT_EQ(context->room_id, 0u);
        EXPECT_EQ(context->my_member_id, 0u);
        EXPECT_FALSE(context->is_room_owner);
    }

    events = SendEvent(kicked, 1);
    ASSERT_EQ(events.size(), 1u) << "no peers left to declare dead";
    EXPECT_EQ(events[0].room_event, 0x1103);

    JoinRoom(ctx, kRoom + 1, {{1, "dave"}, {4, "alice"}});
    auto cache = Cache(ctx);
    ASSERT_EQ(cache->rooms.size(), 1u);
    EXPECT_EQ(cache->rooms.begin()->first, kRoom + 1);
    EXPECT_FALSE(cache->peers.contains(2)) << "bob of the old room is no peer any more";
    EXPECT_EQ(context->room_id, kRoom + 1);
}

// The game's callbacks fall behind (nothing takes the queue) while the server floods room
// messages: what is queued for the game stays within the pool the game gave (here 0, so the
// default 128 KiB), the rest is dropped and counted with one warning for the burst, a message
// larger than the pool is dropped even with the queue empty, and the answer to the game's own
// request still arrives. Once the game has caught up, messages are queued again and a new burst
// is reported anew.
TEST_F(Matching2RoomEvents, NotificationsBeyondTheGamesPoolAreDroppedAndItsRepliesStillArrive) {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    SetNotificationBudget(0);
    ASSERT_EQ(state.queue_budget.load(), kMinimumQueueBudget);
    const u16 ctx = JoinedContext(false);
    const u64 dropped_before = DroppedNotifications();
    pelonet::NotifyRoomMessage message;
    message.set_ctx_id(ctx);
    message.set_room_id(kRoom);
    message.set_src_member_id(2);
    message.set_cast_type(1);
    message.set_msg(std::string(4096, 'm'));
    auto queued = [&] {
        std::scoped_lock lock{state.queue_mutex};
        return state.pending_events.size();
    };

    testing::internal::CaptureStderr();
    constexpr u64 kFlood = 300;
    for (u64 i = 0; i < kFlood; ++i) {
        server_.Notify(kNotifyRoomMessage, message.SerializeAsString());
    }
    const bool all_seen = Eventually([&] { return queued() + (DroppedNotifications() - dropped_before) == kFlood; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all_seen) << queued() << " queued, " << DroppedNotifications() - dropped_before << " dropped";
    const std::size_t kept = queued();
    EXPECT_GT(kept, 10u);
    EXPECT_LE(kept * 4096, kMinimumQueueBudget) << "the messages alone stay within the pool";
    EXPECT_LE(state.queued_bytes.load(), kMinimumQueueBudget);
    std::size_t warnings = 0;
    for (std::size_t at = log.find("dropped: the game's callbacks are behind"); at != std::string::npos;
         at = log.find("dropped: the game's callbacks are behind", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;

    // The game's own request is answered though the pool is full.
    {
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending[++packet_] = {ctx, 9, 0x0108, false, RequestCallback, nullptr};
    }
    OnMatchingReply(PeloNet::CommandType::SendRoomMessage, packet_, PeloNet::ErrorType::NoError,
                    MakeProtoPayload(pelonet::SendRoomMessageReply{}));
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), kept + 1);
    EXPECT_EQ(events.back().type, PendingEvent::Type::REQUEST_CB);
    EXPECT_EQ(events.back().req_id, 9u);
    events.clear();
    EXPECT_EQ(state.queued_bytes.load(), 0u) << "every charge given back with its event";

    // Larger than the whole pool: dropped with the queue empty.
    pelonet::NotifyRoomMessage huge = message;
    huge.set_msg(std::string(kMinimumQueueBudget + 1, 'h'));
    const u64 before_huge = DroppedNotifications();
    server_.Notify(kNotifyRoomMessage, huge.SerializeAsString());
    EXPECT_TRUE(Eventually([&] { return DroppedNotifications() == before_huge + 1; }));
    EXPECT_EQ(queued(), 0u);

    testing::internal::CaptureStderr();
    for (u64 i = 0; i < kFlood; ++i) {
        server_.Notify(kNotifyRoomMessage, message.SerializeAsString());
    }
    const bool second_seen = Eventually(
        [&] { return queued() == kept && DroppedNotifications() == before_huge + 1 + kFlood - kept; });
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second_seen);
    EXPECT_NE(second.find("dropped: the game's callbacks are behind"), std::string::npos) << "a new burst";
    TakeEvents();
}

// An A context receives 0x8101, 0x8107, 0x8102 and 0x9102, with users as account id, platform
// and online id.
TEST_F(Matching2RoomEvents, AContextsOfTheAFormReceiveTheAEventsAndRecords) {
    const u16 ctx = JoinedContext(true);
    auto joined = RoomEvent(ctx, 0x1101);
    auto* carol = Member(joined, 3, "carol");
    carol->set_account_id(43);
    carol->set_platform(3);
    auto events = SendEvent(joined, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room_event, 0x8101);
    const auto* update = static_cast<const OrbisNpMatching2RoomMemberUpdateA*>(events[0].room_event_data);
    EXPECT_EQ(update->roomMemberDataInternal->user.accountId, 43u);
    EXPECT_EQ(update->roomMemberDataInternal->user.platform, OrbisNpPlatformType::PS4);
    EXPECT_EQ(std::string(update->roomMemberDataInternal->onlineId.data), "carol");

    auto data = RoomEvent(ctx, 0x1107);
    Member(data, 3, "carol")->set_flag_attr(1);
    events = SendEvent(data, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].room_event, 0x8107);
    const auto* data_update =
        static_cast<const OrbisNpMatching2RoomMemberDataInternalUpdateA*>(events[0].room_event_data);
    EXPECT_EQ(data_update->chgRoomMemberDataInternal->user.accountId, 43u);

    auto left = RoomEvent(ctx, 0x1102);
    Member(left, 3, "carol");
    events = SendEvent(left, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].room_event, 0x8102);

    pelonet::NotifyRoomMessage message;
    message.set_ctx_id(ctx);
    message.set_room_id(kRoom);
    message.set_src_member_id(2);
    message.set_cast_type(1);
    message.set_msg("hi");
    events = Send(kNotifyRoomMessage, message, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].msg_event, 0x9102);
    const auto* info = static_cast<const OrbisNpMatching2RoomMessageInfoA*>(events[0].message_data);
    EXPECT_EQ(info->srcMember.accountId, 42u) << "the cached sender";
    EXPECT_EQ(std::string(info->srcMemberOnlineId.data), "bob");
}

} // namespace np_matching2_room_events_test
