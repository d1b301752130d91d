// Matchmaking replies as the reader thread hands them over: each parked request answered with its
// event, its error byte and the payload its builder made from reply bytes protoc encoded (plain or
// A form as the request was parked), context events for the context commands, and the failures:
// server errors, replies that cannot be read, room entries without their details, replies for
// nothing parked or for a context gone. The answers are read from the matchmaking event queue (no
// dispatcher runs here).
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "np_protoc.h"

namespace np_matching2_replies_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using PeloNet::CommandType;
using PeloNet::ErrorType;
namespace T = Libraries::Np::NpSignaling::Transport;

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

// Signaling starts are counted where they first reach the transport.
std::atomic<int> g_signaling_starts{0};
bool CountSignalingStart() {
    ++g_signaling_starts;
    return false;
}

// A reply body: the message's length word, then protoc's encoding of `text`.
std::vector<u8> Body(const std::string& type, const std::string& text) {
    const std::string bytes = NpHandlerTest::ProtocEncode(type, text);
    std::vector<u8> body(4);
    for (int i = 0; i < 4; ++i) {
        body[i] = static_cast<u8>(bytes.size() >> (8 * i));
    }
    body.insert(body.end(), bytes.begin(), bytes.end());
    return body;
}

const std::string kRoomDetails = R"(details {
  room_data { room_id: 77 max_slot: 4 public_slots: 4 open_public_slots: 2 world_id: 1 server_id: 1 }
  members { member_id: 1 npid: "alice" is_owner: true account_id: 41 platform: 3 }
  members { member_id: 2 npid: "bob" addr: "127.0.0.1" port: 6000 account_id: 42 platform: 3 }
  me_member_id: 1 owner_member_id: 1
})";

class Matching2Replies : public testing::Test {
protected:
    void SetUp() override {
        Contexts().Reset();
        TakeEvents();
        g_signaling_starts = 0;
        T::TransportHooks hooks;
        hooks.ensure_transport = CountSignalingStart;
        T::SetTransportHooks(hooks);
        plain_ = NewContext(false);
        a_ = NewContext(true);
    }
    void TearDown() override {
        T::SetTransportHooks({});
        {
            std::scoped_lock lock{g_mm.pending_mutex};
            g_mm.pending.clear();
        }
        Contexts().Reset();
        TakeEvents();
    }

    static u16 NewContext(bool a_variant) {
        OrbisNpId owner{};
        std::memcpy(owner.handle.data, "alice", 5);
        u16 id = 0;
        EXPECT_EQ(Contexts().CreateContext(&owner, 0, &id, a_variant), 0);
        EXPECT_EQ(Contexts().Start(id), 0);
        Contexts().Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
        return id;
    }

    // Parks a request of `ctx` as the submission would, under packet id `packet`.
    void Park(u64 packet, u16 ctx, u32 req_id, OrbisNpMatching2Event event, bool a_variant) {
        std::scoped_lock lock{g_mm.pending_mutex};
        g_mm.pending[packet] = {ctx, req_id, event, a_variant, RequestCallback, &arg_};
    }

    // The answer the reply to `packet` raised: the last event, after the signaling events a leave
    // raises for the room's peers.
    PendingEvent Answer(u64 packet, CommandType command, ErrorType error, const std::vector<u8>& body) {
        OnMatchingReply(command, packet, error, body);
        auto events = TakeEvents();
        EXPECT_FALSE(events.empty());
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].type, PendingEvent::Type::SIGNALING_CB);
        }
        return events.empty() ? PendingEvent{} : events.back();
    }

    u16 plain_ = 0;
    u16 a_ = 0;
    int arg_ = 0;
};

struct ReplyCase {
    const char* name;
    CommandType command;
    OrbisNpMatching2Event event;
    bool a_variant;
    const char* type; // reply message; null: the command's reply carries no data
    std::string text;
    /// The payload member the game must receive, in the form the request asked for.
    std::function<const void*(const CallbackPayload&)> expected;
};

// Every command of the range with a reply, in both context forms where it has two: REQUEST_CB with
// the parked request's id, event, callback and the error byte 0; the data is the payload's record
// of the form the request was parked with; commands whose reply carries nothing deliver no data.
TEST_F(Matching2Replies, EachCommandAnswersItsRequestWithItsEventAndTheFormItAskedFor) {
    const ReplyCase cases[] = {
        {"world list", CommandType::GetWorldInfoList, 0x0002, false, "GetWorldInfoListReply",
         "worlds { world_id: 1 rooms_num: 3 }", [](const CallbackPayload& p) { return p.world_info_response.get(); }},
        {"member list", CommandType::GetRoomMemberDataExternalList, 0x0003, false,
         "GetRoomMemberDataExternalListReply", R"(members { member_id: 2 npid: "bob" })",
         [](const CallbackPayload& p) { return p.room_member_data_external_list_response.get(); }},
        {"member list A", CommandType::GetRoomMemberDataExternalList, 0x7003, true,
         "GetRoomMemberDataExternalListReply", R"(members { member_id: 2 npid: "bob" })",
         [](const CallbackPayload& p) { return p.room_member_data_external_list_response_a.get(); }},
        {"room list", CommandType::GetRoomDataExternalList, 0x0005, false, "GetRoomDataExternalListReply",
         "rooms { room_id: 9 max_slot: 4 }",
         [](const CallbackPayload& p) { return p.room_data_external_list_response.get(); }},
        {"room list A", CommandType::GetRoomDataExternalList, 0x7005, true, "GetRoomDataExternalListReply",
         "rooms { room_id: 9 max_slot: 4 }",
         [](const CallbackPayload& p) { return p.room_data_external_list_response_a.get(); }},
        {"user info", CommandType::GetUserInfoList, 0x0008, false, "GetUserInfoListReply",
         R"(users { npid: "carol" account_id: 7 })",
         [](const CallbackPayload& p) { return p.user_info_list_response.get(); }},
        {"user info A", CommandType::GetUserInfoList, 0x0008, true, "GetUserInfoListReply",
         R"(users { npid: "carol" account_id: 7 })",
         [](const CallbackPayload& p) { return p.user_info_list_response_a.get(); }},
        {"create", CommandType::CreateRoom, 0x0101, false, "CreateRoomReply", "room_id: 77 " + kRoomDetails,
         [](const CallbackPayload& p) { return p.create_join_response.get(); }},
        {"create A", CommandType::CreateRoom, 0x7101, true, "CreateRoomReply", "room_id: 77 " + kRoomDetails,
         [](const CallbackPayload& p) { return p.create_join_response_a.get(); }},
        {"join", CommandType::JoinRoom, 0x0102, false, "JoinRoomReply", "room_id: 77 " + kRoomDetails,
         [](const CallbackPayload& p) { return p.create_join_response.get(); }},
        {"join A", CommandType::JoinRoom, 0x7102, true, "JoinRoomReply", "room_id: 77 " + kRoomDetails,
         [](const CallbackPayload& p) { return p.create_join_response_a.get(); }},
        {"leave", CommandType::LeaveRoom, 0x0103, false, "LeaveRoomReply", "room_id: 77",
         [](const CallbackPayload& p) { return p.leave_room_response.get(); }},
        {"search", CommandType::SearchRoom, 0x0106, false, "SearchRoomReply", "rooms { room_id: 9 } range_total: 1",
         [](const CallbackPayload& p) { return p.search_room_response.get(); }},
        {"search A", CommandType::SearchRoom, 0x7106, true, "SearchRoomReply", "rooms { room_id: 9 } range_total: 1",
         [](const CallbackPayload& p) { return p.search_room_response_a.get(); }},
        {"set room data external", CommandType::SetRoomDataExternal, 0x0004, false, nullptr, "", nullptr},
        {"set user info", CommandType::SetUserInfo, 0x0007, false, nullptr, "", nullptr},
        {"kick out", CommandType::KickoutRoomMember, 0x0104, false, nullptr, "", nullptr},
        {"send room message", CommandType::SendRoomMessage, 0x0108, false, nullptr, "", nullptr},
        {"set room data internal", CommandType::SetRoomDataInternal, 0x0109, false, nullptr, "", nullptr},
        {"set member data", CommandType::SetRoomMemberDataInternal, 0x010B, false, nullptr, "", nullptr},
    };
    u64 packet = 1;
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const u16 ctx = c.a_variant ? a_ : plain_;
        Park(packet, ctx, 100 + static_cast<u32>(packet), c.event, c.a_variant);
        const std::vector<u8> body = c.type != nullptr ? Body(c.type, c.text) : std::vector<u8>{0, 0, 0, 0};
        const PendingEvent e = Answer(packet, c.command, ErrorType::NoError, body);
        EXPECT_EQ(e.type, PendingEvent::Type::REQUEST_CB);
        EXPECT_EQ(e.ctx_id, ctx);
        EXPECT_EQ(e.req_id, 100 + packet);
        EXPECT_EQ(e.req_event, c.event);
        EXPECT_EQ(e.error_code, 0);
        EXPECT_EQ(e.request_cb, &RequestCallback);
        EXPECT_EQ(e.request_cb_arg, &arg_);
        if (c.expected) {
            ASSERT_NE(e.payload_owner, nullptr);
            ASSERT_NE(e.request_data, nullptr);
            EXPECT_EQ(e.request_data, c.expected(*e.payload_owner));
        } else {
            EXPECT_EQ(e.request_data, nullptr);
        }
        ++packet;
    }
    std::scoped_lock lock{g_mm.pending_mutex};
    EXPECT_TRUE(g_mm.pending.empty());
}

// A room entry starts signaling with the room's members only when it succeeded: a full room
// (error 16) is delivered as event 0x0101 with error 16 and no data, leaves the cache empty and
// starts nothing; the same request accepted caches the room and starts signaling once.
TEST_F(Matching2Replies, AFullRoomIsDeliveredWithItsErrorAndStartsNoSignaling) {
    Park(1, plain_, 5, 0x0101, false);
    const PendingEvent full = Answer(1, CommandType::CreateRoom, ErrorType::RoomFull, {});
    EXPECT_EQ(full.type, PendingEvent::Type::REQUEST_CB);
    EXPECT_EQ(full.req_event, 0x0101);
    EXPECT_EQ(full.error_code, 16);
    EXPECT_EQ(full.request_data, nullptr);
    EXPECT_EQ(full.payload_owner, nullptr);
    EXPECT_EQ(g_signaling_starts, 0);
    EXPECT_TRUE(NpHandler::GetInstance().LockMatching2Cache(plain_)->rooms.empty());

    Park(2, plain_, 6, 0x0101, false);
    const PendingEvent ok = Answer(2, CommandType::CreateRoom, ErrorType::NoError,
                                   Body("CreateRoomReply", "room_id: 77 " + kRoomDetails));
    EXPECT_EQ(ok.error_code, 0);
    EXPECT_NE(ok.request_data, nullptr);
    EXPECT_EQ(g_signaling_starts, 1);
    auto cache = NpHandler::GetInstance().LockMatching2Cache(plain_);
    ASSERT_EQ(cache->rooms.count(77), 1u);
    EXPECT_EQ(cache->rooms.at(77).members.size(), 2u);
    EXPECT_EQ(cache->peers.count(2), 1u);
}

// Context start and stop raise context events with cause 11 and the error byte; the stop's event
// is 0x6F03.
TEST_F(Matching2Replies, ContextCommandsRaiseContextEventsWithCauseContextAction) {
    struct Case {
        CommandType command;
        OrbisNpMatching2Event event;
        ErrorType error;
    };
    const Case cases[] = {
        {CommandType::ContextStop, kEventContextStopped, ErrorType::NoError},
        {CommandType::ContextStart, kEventContextStarted, ErrorType::NoError},
        {CommandType::ContextStart, kEventContextStarted, ErrorType::Unauthorized},
    };
    u64 packet = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Park(packet, plain_, 0, c.event, false);
        const PendingEvent e = Answer(packet, c.command, c.error, {0, 0, 0, 0});
        EXPECT_EQ(e.type, PendingEvent::Type::CONTEXT_CB);
        EXPECT_EQ(e.ctx_id, plain_);
        EXPECT_EQ(e.ctx_event, c.event);
        EXPECT_EQ(e.ctx_event_cause, ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ACTION);
        EXPECT_EQ(e.error_code, static_cast<s32>(c.error));
        ++packet;
    }
}

// A reply the game could not use is no success: bytes that do not parse, a body shorter than its
// length word says, and a create or join without its details are delivered with error 1
// (Malformed) and no data, and start no signaling.
TEST_F(Matching2Replies, UnreadableRepliesAndRoomEntriesWithoutDetailsFailAsMalformed) {
    struct Case {
        const char* name;
        CommandType command;
        OrbisNpMatching2Event event;
        bool a_variant;
        std::vector<u8> body;
    };
    const Case cases[] = {
        {"create without details", CommandType::CreateRoom, 0x0101, false, Body("CreateRoomReply", "room_id: 77")},
        {"join A without details", CommandType::JoinRoom, 0x7102, true, Body("JoinRoomReply", "room_id: 77")},
        {"empty create", CommandType::CreateRoom, 0x0101, false, {0, 0, 0, 0}},
        {"no body", CommandType::SearchRoom, 0x0106, false, {}},
        {"cut short", CommandType::GetWorldInfoList, 0x0002, false, {9, 0, 0, 0, 0x0a, 0x02}},
        {"bad wire type", CommandType::SearchRoom, 0x7106, true, {2, 0, 0, 0, 0x0f, 0x01}},
        {"truncated field", CommandType::LeaveRoom, 0x0103, false, {2, 0, 0, 0, 0x0a, 0x05}},
    };
    u64 packet = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Park(packet, c.a_variant ? a_ : plain_, 9, c.event, c.a_variant);
        const PendingEvent e = Answer(packet, c.command, ErrorType::NoError, c.body);
        EXPECT_EQ(e.type, PendingEvent::Type::REQUEST_CB);
        EXPECT_EQ(e.req_event, c.event);
        EXPECT_EQ(e.error_code, static_cast<s32>(ErrorType::Malformed));
        EXPECT_EQ(e.request_data, nullptr);
        ++packet;
    }
    EXPECT_EQ(g_signaling_starts, 0);
    EXPECT_TRUE(NpHandler::GetInstance().LockMatching2Cache(plain_)->rooms.empty());
}

// A leave raises DEAD (0x80550E18) for each other member of the room before the leave answer, and
// empties the cache.
TEST_F(Matching2Replies, ALeaveRaisesDeadForTheRoomsPeersBeforeItsAnswer) {
    Park(1, plain_, 5, 0x0102, false);
    Answer(1, CommandType::JoinRoom, ErrorType::NoError, Body("JoinRoomReply", "room_id: 77 " + kRoomDetails));
    Park(2, plain_, 6, 0x0103, false);
    OnMatchingReply(CommandType::LeaveRoom, 2, ErrorType::NoError, Body("LeaveRoomReply", "room_id: 77"));
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PendingEvent::Type::SIGNALING_CB);
    EXPECT_EQ(events[0].room_id, 77u);
    EXPECT_EQ(events[0].member_id, 2);
    EXPECT_EQ(events[0].sig_event, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD);
    EXPECT_EQ(static_cast<u32>(events[0].error_code), 0x80550E18u);
    EXPECT_EQ(events[1].type, PendingEvent::Type::REQUEST_CB);
    EXPECT_EQ(events[1].req_event, 0x0103);
    ASSERT_NE(events[1].request_data, nullptr);
    EXPECT_EQ(static_cast<const OrbisNpMatching2LeaveRoomResponse*>(events[1].request_data)->roomId, 77u);
    EXPECT_TRUE(NpHandler::GetInstance().LockMatching2Cache(plain_)->rooms.empty());
}

// A reply for nothing parked, and one for a context destroyed meanwhile, deliver nothing; the
// latter's entry is gone all the same.
TEST_F(Matching2Replies, RepliesForNothingParkedOrAContextGoneDeliverNothing) {
    OnMatchingReply(CommandType::SearchRoom, 99, ErrorType::NoError, Body("SearchRoomReply", ""));
    EXPECT_TRUE(TakeEvents().empty());
    Park(1, plain_, 5, 0x0106, false);
    ASSERT_TRUE(Contexts().Destroy(plain_));
    OnMatchingReply(CommandType::SearchRoom, 1, ErrorType::NoError, Body("SearchRoomReply", ""));
    EXPECT_TRUE(TakeEvents().empty());
    std::scoped_lock lock{g_mm.pending_mutex};
    EXPECT_TRUE(g_mm.pending.empty());
}

} // namespace np_matching2_replies_test
