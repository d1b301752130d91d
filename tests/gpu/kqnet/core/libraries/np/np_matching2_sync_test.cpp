// Matchmaking's signaling glue and peer synchronisation on the fake transport hooks and the fake
// signaling clock: the StunPing's bytes and its echo, the transports a room asks for (MESH, STAR,
// NONE), members resolved on the activation thread, ESTABLISHED no earlier than 1 s after ACTIVE,
// DEAD for every context that held a closed transport, the room stop that spares a transport a
// libSceNpSignaling connection still uses, and the answers about peers and the local host. Events
// are read from the matchmaking event queue (no dispatcher runs here).
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_matching2/np_matching2_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "signaling_handler_doubles.h"

namespace np_matching2_sync_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
namespace SH = Libraries::Np::SignalingHandler;
namespace T = Libraries::Np::NpSignaling::Transport;
using NpSignaling::SignalingMutexGuard;

// Both values are held in network byte order, as inet_addr and htons return them, so they can be
// compared directly with the address and port of a captured packet.
const u32 kServer = ::inet_addr("127.0.0.1");
const u16 kServerUdp = htons(31314);

// The manager belongs to the NpHandler singleton and so outlives a single test. The fixture resets
// it before and after each test, so contexts do not carry over.
ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

// Copies and clears the queue under its mutex, so each call returns just the events queued since
// the last one. Calls that ignore the result are there to throw old events away before the next
// step is checked.
std::vector<PendingEvent> TakeEvents() {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    std::scoped_lock lock{state.queue_mutex};
    std::vector<PendingEvent> out(state.pending_events.begin(), state.pending_events.end());
    state.pending_events.clear();
    return out;
}

// The parts of a queued event that the tests compare, with a defaulted equality so that whole
// vectors can be matched in one EXPECT_EQ. The error is unsigned so that a code such as 0x80550e11
// can stand in a braced list; for an s32 that would be a narrowing error.
struct SigEvent {
    u16 ctx;
    u64 room;
    u16 member;
    u16 event;
    u32 error;
    bool operator==(const SigEvent&) const = default;
};

// Empties the whole queue, not just its signaling part: events of other types are dropped here and
// a later TakeEvents will not see them. The order of the queue is kept, so a test that compares
// the result unsorted also checks the order.
std::vector<SigEvent> TakeSignalingEvents() {
    std::vector<SigEvent> out;
    for (const PendingEvent& e : TakeEvents()) {
        if (e.type == PendingEvent::Type::SIGNALING_CB) {
            out.push_back({e.ctx_id, e.room_id, e.member_id, e.sig_event, static_cast<u32>(e.error_code)});
        }
    }
    return out;
}

// The body is empty because a context merely needs a callback to be set for its signaling events
// to be queued; the tests read the queue instead of waiting for a call.
void SignalingCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RoomId, OrbisNpMatching2RoomMemberId,
                       OrbisNpMatching2Event, s32, void*) {}

// Copies the text without a terminator and relies on the zeroed struct for the bytes after it. The
// length is not checked, so the text must fit in handle.data.
OrbisNpId NpId(const std::string& text) {
    OrbisNpId id{};
    std::memcpy(id.handle.data, text.data(), text.size());
    return id;
}

// TransportMembers cuts off the six letters of this prefix to get the number back, so a change to
// the prefix has to be made there as well.
std::string Name(u16 member) {
    return "member" + std::to_string(member);
}

// Gives each member its own address in network byte order: member 2 is 10.0.0.2. The number
// becomes the last octet, so it must not go above 255.
u32 AddrOf(u16 member) {
    return ::inet_addr(("10.0.0." + std::to_string(member)).c_str());
}

// The signaling state, the contexts and the event queue under test are process-wide, so the
// fixture clears them on both sides of a test. The helpers seat a context in a cached room by
// hand, put a transport straight into the ACTIVE state, and read back transports and peers under
// the locks that guard them.
class Matching2SyncTest : public testing::Test {
protected:
    void SetUp() override {
        SignalingTest::Install();
        NpSignaling::GetSignalingState().peer_transports.clear();
        NpSignaling::GetSignalingState().connections.clear();
        NpSignaling::GetSignalingState().pending_activations.clear();
        Contexts().Reset();
        TakeEvents();
    }
    void TearDown() override {
        {
            // The inner block ends this guard before the contexts are reset and the doubles are
            // taken out, so neither of those steps runs with the signaling mutex held.
            SignalingMutexGuard guard(NpSignaling::GetSignalingState());
            NpSignaling::GetSignalingState().peer_transports.clear();
            NpSignaling::GetSignalingState().connections.clear();
            NpSignaling::GetSignalingState().pending_activations.clear();
            NpSignaling::GetSignalingState().contexts.clear();
        }
        Contexts().Reset();
        TakeEvents();
        SignalingTest::Uninstall();
    }

    // A started context owned by `owner` with a signaling callback.
    std::shared_ptr<ContextObject> NewContext(const std::string& owner, bool callback = true) {
        const OrbisNpId npid = NpId(owner);
        u16 id = 0;
        EXPECT_EQ(Contexts().CreateContext(&npid, 0, &id, false), 0);
        EXPECT_EQ(Contexts().Start(id), 0);
        if (callback) {
            // Skipped when `callback` is false, which leaves the context started but with no
            // signaling callback, the state that the skipped-event test needs.
            Contexts().Modify(id, [](ContextObject& c) { c.signaling_callback = SignalingCallback; });
        }
        return Contexts().Get(id);
    }

    // Seats the context as `me` in a room of `members` (each with an endpoint unless listed in
    // `unknown`).
    void SeatInRoom(ContextObject& ctx, u64 room_id, u16 me, const std::vector<u16>& members,
                    OrbisNpMatching2SignalingType type = ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH, u16 main = 0,
                    const std::vector<u16>& unknown = {}) {
        // The cache stays locked until the room is complete, so no other thread that takes this
        // lock sees it half filled. Seating a context again in the same room overwrites the listed
        // members, but does not remove others and does not touch the peers.
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx.ctx_id);
        RoomCache& room = cache->rooms[room_id];
        room.room_id = room_id;
        room.server_id = 3;
        room.world_id = 4;
        room.signaling_type = type;
        room.signaling_main_member = main;
        for (const u16 m : members) {
            MemberCache& member = room.members[m];
            member.member_id = m;
            member.np_id = NpId(Name(m));
            member.account_id = 0x1000 + m;
            member.platform = OrbisNpPlatformType::PS4;
            const bool known = std::find(unknown.begin(), unknown.end(), m) == unknown.end();
            member.addr = known ? AddrOf(m) : 0;
            member.port = known ? htons(static_cast<u16>(9000 + m)) : 0;
        }
        ctx.my_member_id = me;
    }

    // Returns 0 when the member has no transport, which the tests use to check that one was
    // closed. The lookup expects the signaling mutex to be held, hence the guard.
    s32 TransportOf(u16 member) {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        return SH::FindTransportByOnlineIdLocked(Name(member));
    }

    // Reads the member number back from each transport's online id: "member3" without its first
    // six characters gives 3. The result is sorted, so the expected lists must be in ascending
    // order. An id without a number after the prefix makes std::stoi throw.
    std::vector<u16> TransportMembers() {
        std::vector<u16> out;
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        for (const auto& [id, t] : NpSignaling::GetSignalingState().peer_transports) {
            out.push_back(static_cast<u16>(std::stoi(NpSignaling::OnlineIdToString(t.online_id).substr(6))));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Skips the handshake and writes the state a connected transport would have. The samples 3000,
    // 5000 and 0 have a mean of 4000 when the zero is left out, but 2666 if it were counted, so
    // the ping check can tell the two apart. An id of 0 from TransportOf makes at() throw.
    void MakeActive(s32 id) {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        auto& t = NpSignaling::GetSignalingState().peer_transports.at(id);
        t.status = SH::kStatusActive;
        t.state = NpSignaling::ConnState::Established;
        t.last_peer_rx_us = NpSignaling::NowUs();
        t.probe_rtt_samples[0] = 3000;
        t.probe_rtt_samples[1] = 5000;
        t.probe_rtt_samples[2] = 0;
    }

    // Returns a copy taken under the cache lock, so it does not follow later changes; call it
    // again after each step. A member with no peer entry gives a default PeerInfo.
    PeerInfo Peer(const ContextObject& ctx, u16 member) {
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx.ctx_id);
        const auto it = cache->peers.find(member);
        return it == cache->peers.end() ? PeerInfo{} : it->second;
    }
};

// The ping a started context sends is the 21 bytes of the table: cmd 1, its online id padded to
// 16 bytes, the advertised address; its echo from the server sets the host's public address and
// the signaling contexts' external endpoint.
TEST_F(Matching2SyncTest, TheStunPingIsTheGoldenBytesAndItsEchoSetsThePublicAddress) {
    const auto ctx = NewContext("alice");
    SignalingTest::Get().advertised_addr = ::inet_addr("192.168.0.20");
    EXPECT_FALSE(SendMatching2StunPing(*ctx)) << "matchmaking off";
    T::SetMatching2Enabled(true);
    T::SetMmServerEndpoint(kServer, kServerUdp);
    // By now matchmaking is on and the server endpoint is set, so the cleared `started` flag is
    // what this refusal tests. The empty send list after it covers both refused pings.
    const auto not_started = NewContext("bob");
    Contexts().Modify(not_started->ctx_id, [](ContextObject& c) { c.started = false; });
    EXPECT_FALSE(SendMatching2StunPing(*not_started));
    EXPECT_TRUE(SignalingTest::TakeSent().empty());

    ASSERT_TRUE(SendMatching2StunPing(*ctx));
    const auto sent = SignalingTest::TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // 1 command byte, 5 letters with 11 zeros to fill the 16-byte id, and 4 address bytes make 21.
    // The address bytes stand in network order, as they lie in memory.
    const std::vector<u8> golden{0x01, 'a', 'l', 'i', 'c', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 0, 20};
    EXPECT_EQ(sent[0].bytes, golden);
    EXPECT_FALSE(sent[0].control);
    EXPECT_EQ(sent[0].addr, kServer);
    EXPECT_EQ(sent[0].port, kServerUdp);

    {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        // This signaling context must exist before the echo is drained, since the last checks read
        // its external endpoint. It is active and has the same online id as the matchmaking
        // context.
        auto& sig = NpSignaling::GetSignalingState().contexts[1];
        sig.active = true;
        sig.owner_online_id = ctx->online_id;
    }
    // Clears the address kept in the singleton, so that a value left by an earlier test cannot
    // satisfy the check after the echo.
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0);
    // Four address bytes, then the port with its high byte first: 0x1F90 is 8080. The packet is
    // queued below as coming from the server's own endpoint.
    const std::vector<u8> echo{203, 0, 113, 7, 0x1F, 0x90};
    {
        std::scoped_lock lock{SignalingTest::Get().mutex};
        SignalingTest::Get().inbound_signaling.push_back({false, echo, kServer, kServerUdp});
    }
    SH::DrainSignalingPackets();
    EXPECT_EQ(Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp(), ::inet_addr("203.0.113.7"));
    SignalingMutexGuard guard(NpSignaling::GetSignalingState());
    const auto& sig = NpSignaling::GetSignalingState().contexts[1];
    EXPECT_EQ(sig.ext_addr.load(), ::inet_addr("203.0.113.7"));
    EXPECT_EQ(sig.ext_port.load(), htons(8080));
}

// One room of members 1 to 4, seen by member `me`. A `main` of 0 means that the room has no main
// member. `expected` must be ascending, because it is compared with the sorted transport list and,
// unsorted, with the order of the offers.
struct RoomCase {
    const char* name;
    OrbisNpMatching2SignalingType type;
    u16 main;
    u16 me;
    std::vector<u16> expected;
};

// Which members get a transport: MESH everyone, STAR with a main member only the main member (or
// everyone, for the main member itself), STAR without one everyone, NONE nobody.
TEST_F(Matching2SyncTest, TheRoomsSignalingTypeChoosesThePeers) {
    const RoomCase cases[] = {
        {"mesh", ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH, 0, 1, {2, 3, 4}},
        {"star, not the main member", ORBIS_NP_MATCHING2_SIGNALING_TYPE_STAR, 2, 3, {2}},
        {"star, the main member", ORBIS_NP_MATCHING2_SIGNALING_TYPE_STAR, 2, 2, {1, 3, 4}},
        {"star without a main member", ORBIS_NP_MATCHING2_SIGNALING_TYPE_STAR, 0, 4, {1, 2, 3}},
        {"none", ORBIS_NP_MATCHING2_SIGNALING_TYPE_NONE, 0, 1, {}},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ctx = NewContext(Name(c.me));
        SeatInRoom(*ctx, 77, c.me, {1, 2, 3, 4}, c.type, c.main);
        SH::StartMatching2(*ctx);
        EXPECT_EQ(TransportMembers(), c.expected);
        for (const u16 m : c.expected) {
            const PeerInfo peer = Peer(*ctx, m);
            EXPECT_EQ(peer.conn_id, TransportOf(m));
            EXPECT_EQ(peer.addr, AddrOf(m));
            EXPECT_EQ(peer.status, 1);
        }
        // Each new transport's Offer went to the member's endpoint.
        std::vector<u32> offered;
        // The addresses are compared in the order sent, so this asks for exactly one packet for
        // each expected member, in ascending member order, and none for the others.
        for (const auto& d : SignalingTest::TakeSent()) {
            offered.push_back(d.addr);
        }
        std::vector<u32> expected_addrs;
        for (const u16 m : c.expected) {
            expected_addrs.push_back(AddrOf(m));
        }
        EXPECT_EQ(offered, expected_addrs);
        // Each case needs an empty state, or the transports of the case before would show up in
        // TransportMembers. The calls stay paired: the SetUp after the last case is matched by the
        // fixture's own TearDown.
        TearDown();
        SetUp();
    }
}

// A member without an endpoint costs the game's call nothing: it is queued for the activation
// thread, which asks the resolver; until the resolver answers there is no transport and no peer.
TEST_F(Matching2SyncTest, MembersWithoutAnEndpointAreResolvedOnTheActivationThread) {
    T::SetPeerResolver(SignalingTest::CountingResolver);
    const auto ctx = NewContext(Name(1));
    SeatInRoom(*ctx, 77, 1, {1, 2, 3}, ORBIS_NP_MATCHING2_SIGNALING_TYPE_MESH, 0, {3});
    SH::StartMatching2(*ctx);
    EXPECT_EQ(SignalingTest::Get().resolve_calls.load(), 0u) << "the game's thread never waits for the server";
    EXPECT_EQ(TransportMembers(), (std::vector<u16>{2}));
    EXPECT_EQ(NpSignaling::GetSignalingState().pending_activations.size(), 1u);
    // A second start while member 3 still waits must not queue it twice, nor give member 2 another
    // transport.
    SH::StartMatching2(*ctx);
    EXPECT_EQ(NpSignaling::GetSignalingState().pending_activations.size(), 1u) << "queued once";

    // The resolver is asked but gives no endpoint yet. The entry has to survive this pass, because
    // the later one succeeds without another StartMatching2.
    SH::ProcessPendingActivations();
    EXPECT_EQ(SignalingTest::Get().resolve_calls.load(), 1u);
    EXPECT_EQ(TransportMembers(), (std::vector<u16>{2}));
    EXPECT_EQ(Peer(*ctx, 3).conn_id, 0);

    SignalingTest::Get().resolve_addr = ::inet_addr("10.9.9.3");
    SignalingTest::Get().resolve_port = htons(7003);
    SignalingTest::Advance(300'000);
    // Drops what was sent up to here, so that the packet checked below can only come from the
    // activation pass that follows.
    SignalingTest::TakeSent();
    SH::ProcessPendingActivations();
    EXPECT_EQ(TransportMembers(), (std::vector<u16>{2, 3}));
    EXPECT_EQ(Peer(*ctx, 3).addr, ::inet_addr("10.9.9.3"));
    EXPECT_EQ(Peer(*ctx, 3).conn_id, TransportOf(3));
    const auto sent = SignalingTest::TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().addr, ::inet_addr("10.9.9.3")) << "the handshake starts to the resolved endpoint";
    EXPECT_TRUE(NpSignaling::GetSignalingState().pending_activations.empty());
}

// ESTABLISHED comes once, no earlier than 1 s after the transport went ACTIVE; until then the
// peer shows as pending. A transport that drops before the second passes gets none.
TEST_F(Matching2SyncTest, EstablishedComesOnceAndNoEarlierThanOneSecondAfterActive) {
    const auto ctx = NewContext(Name(1));
    SeatInRoom(*ctx, 77, 1, {1, 2, 3});
    SH::StartMatching2(*ctx);
    MakeActive(TransportOf(2));
    MakeActive(TransportOf(3));
    // The fake clock has not moved since MakeActive, so the second is counted from this moment.
    // The steps below reach 999,999 µs, where no event may come yet, and then exactly 1,000,000
    // µs.
    SH::SyncMatching2Peers();
    EXPECT_EQ(Peer(*ctx, 2).status, 1);
    EXPECT_EQ(Peer(*ctx, 2).ping_us, 4000u) << "the mean of the samples above 0";
    SignalingTest::Advance(999'999);
    SH::SyncMatching2Peers();
    EXPECT_TRUE(TakeSignalingEvents().empty());
    {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        // Member 3 falls back one microsecond before its second is up. Its active_since_us must
        // return to 0, so that the time already spent ACTIVE does not count towards a later
        // ESTABLISHED.
        NpSignaling::GetSignalingState().peer_transports.at(TransportOf(3)).status = SH::kStatusPending;
    }
    SignalingTest::Advance(1);
    SH::SyncMatching2Peers();
    // The second sync at the same clock value shows that ESTABLISHED is not repeated for a peer
    // that already has it.
    SH::SyncMatching2Peers();
    EXPECT_EQ(TakeSignalingEvents(), (std::vector<SigEvent>{{ctx->ctx_id, 77, 2, 0x5102, 0}}));
    EXPECT_EQ(Peer(*ctx, 2).status, 2);
    EXPECT_EQ(Peer(*ctx, 3).status, 1);
    EXPECT_EQ(Peer(*ctx, 3).active_since_us, 0);
    SignalingTest::Advance(5'000'000);
    SH::SyncMatching2Peers();
    EXPECT_TRUE(TakeSignalingEvents().empty()) << "member 3 went back to pending before its second";
}

// Closing a transport gives DEAD, with the caller's code, to every context and room that had the
// member as a peer; the room stop spares a transport a libSceNpSignaling connection still uses.
TEST_F(Matching2SyncTest, AClosedTransportIsDeadEverywhereAndARoomStopSparesSharedTransports) {
    const auto first = NewContext(Name(1));
    const auto second = NewContext(Name(1));
    SeatInRoom(*first, 77, 1, {1, 2, 3});
    SeatInRoom(*second, 88, 1, {1, 2});
    SH::StartMatching2(*first);
    SH::StartMatching2(*second);
    const s32 to2 = TransportOf(2);
    ASSERT_EQ(Peer(*second, 2).conn_id, to2) << "one transport per peer";
    // Two codes are passed in, and the matchmaking events must carry the second one, 0x80550e11.
    SH::CloseTransportAndDispatchDead(to2, SH::kErrorTimeout, SH::kMatching2ErrorTimeout);
    auto events = TakeSignalingEvents();
    // The order between contexts is not part of what is tested, so the events are sorted by
    // context id. Each context has just one event here, which makes that key enough.
    std::sort(events.begin(), events.end(), [](const SigEvent& a, const SigEvent& b) { return a.ctx < b.ctx; });
    EXPECT_EQ(events, (std::vector<SigEvent>{{first->ctx_id, 77, 2, 0x5101, 0x80550e11},
                                             {second->ctx_id, 88, 2, 0x5101, 0x80550e11}}));
    EXPECT_EQ(Peer(*first, 2).status, 0);

    // Member 3's transport also carries a libSceNpSignaling connection: it stays.
    SH::StartMatching2(*first);
    const s32 to3 = TransportOf(3);
    {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        auto& conn = NpSignaling::GetSignalingState().connections[5];
        conn.conn_id = 5;
        // This link is what marks the transport as shared. The room stop must close member 2's
        // transport and leave this one open.
        conn.transport_id = to3;
        conn.status = SH::kStatusPending;
    }
    const s32 to2_again = TransportOf(2);
    ASSERT_NE(to2_again, 0);
    SH::StopMatching2(*first, 77, SH::kMatching2ErrorTerminatedByMyself);
    EXPECT_EQ(TransportOf(3), to3);
    EXPECT_EQ(TransportOf(2), 0);
    TakeEvents();

    // Leaving the room: DEAD once for every other member, though its transports close after.
    {
        SignalingMutexGuard guard(NpSignaling::GetSignalingState());
        // With the connection gone, member 3's transport is no longer shared, so the leave below
        // is expected to close it together with member 2's.
        NpSignaling::GetSignalingState().connections.erase(5);
    }
    SH::StartMatching2(*first);
    ASSERT_NE(TransportOf(2), 0);
    // Queues DEAD for the room's other members and closes their transports in the same call. The
    // closing must not add a second DEAD, so exactly two events are expected, member 2 before
    // member 3, and none for the own member 1.
    QueueMatching2DeadForRoomPeers(*first, 77, SH::kMatching2ErrorTerminatedByMyself);
    EXPECT_EQ(TransportOf(2), 0);
    EXPECT_EQ(TransportOf(3), 0);
    EXPECT_EQ(TakeSignalingEvents(), (std::vector<SigEvent>{{first->ctx_id, 77, 2, 0x5101, 0x80550e18},
                                                            {first->ctx_id, 77, 3, 0x5101, 0x80550e18}}));

    // A peer already reported dead when its transport closed is not reported again by the leave.
    SeatInRoom(*second, 88, 1, {1, 2});
    SH::StartMatching2(*second);
    // The first context also had member 2 as a peer, but has already reported it dead on leaving,
    // so just the second context gets an event from this close.
    SH::CloseTransportAndDispatchDead(TransportOf(2), SH::kErrorTimeout, SH::kMatching2ErrorTimeout);
    EXPECT_EQ(TakeSignalingEvents(), (std::vector<SigEvent>{{second->ctx_id, 88, 2, 0x5101, 0x80550e11}}));
    QueueMatching2DeadForRoomPeers(*second, 88, SH::kMatching2ErrorTerminatedByMyself);
    EXPECT_TRUE(TakeSignalingEvents().empty());
}

// Checks the whole queue with TakeEvents instead of the signaling filter, so an event of another
// type would fail the test too.
TEST_F(Matching2SyncTest, AnEventForAContextWithoutASignalingCallbackIsSkipped) {
    const auto ctx = NewContext("alice", false);
    QueueMatching2SignalingEvent(*ctx, 77, 2, ORBIS_NP_MATCHING2_SIGNALING_EVENT_DEAD, 1);
    EXPECT_TRUE(TakeEvents().empty());
}

// The room's round trip: the mean of the peers' non-zero samples, the own member left out; 0 for
// no sample or an unknown room. The ping answer of an uncached room names the context's server
// and world.
TEST_F(Matching2SyncTest, RoomPingIgnoresTheOwnMemberAndZeroSamples) {
    const auto ctx = NewContext(Name(1));
    SeatInRoom(*ctx, 77, 1, {1, 2, 3, 4});
    {
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx->ctx_id);
        // The peers are written straight into the cache, without transports. The own member's
        // 90,000 is large enough to show up at once if it were counted.
        cache->peers[1].ping_us = 90'000;
        cache->peers[3].ping_us = 0;
    }
    EXPECT_EQ(GetRoomPingUs(*ctx, 77), 0u) << "no sample";
    {
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx->ctx_id);
        cache->peers[2].ping_us = 100;
        cache->peers[4].ping_us = 301;
    }
    // (100 + 301) / 2 is 200 in whole numbers. Counting member 3's zero would give 133, and
    // counting the own member as well would give 22,600.
    EXPECT_EQ(GetRoomPingUs(*ctx, 77), 200u);
    EXPECT_EQ(GetRoomPingUs(*ctx, 78), 0u);
    CallbackPayload payload;
    const auto* cached = BuildSignalingGetPingInfoPayload(*ctx, payload, 77);
    EXPECT_EQ(cached->serverId, 3);
    EXPECT_EQ(cached->worldId, 4u);
    EXPECT_EQ(cached->rtt, 200u);
    // The same payload is built a second time here, so everything needed from `cached` is read
    // before this call. The last check shows that request_data then points to the new record.
    const auto* uncached = BuildSignalingGetPingInfoPayload(*ctx, payload, 99);
    EXPECT_EQ(uncached->serverId, ctx->server_id);
    EXPECT_EQ(uncached->worldId, ctx->world_id);
    EXPECT_EQ(uncached->roomId, 99u);
    EXPECT_EQ(uncached->rtt, 0u);
    EXPECT_EQ(payload.request_data, uncached);
}

// The result expected for one information type in each form. The two differ for type 3, which the
// plain form answers with the NpId and the A form refuses with 0x80550e15.
struct InfoCase {
    u32 type;
    s32 plain_result;
    s32 a_result;
};

// Connection information by type in both forms, for a cached peer; a record for an uncached room
// is cleared whole in both forms.
TEST_F(Matching2SyncTest, ConnectionInformationByTypeInThePlainAndTheAForm) {
    const auto ctx = NewContext(Name(1));
    SeatInRoom(*ctx, 77, 1, {1, 2});
    {
        auto cache = NpHandler::GetInstance().LockMatching2Cache(ctx->ctx_id);
        PeerInfo& peer = cache->peers[2];
        peer.ping_us = 1234;
        peer.addr = ::inet_addr("10.7.7.7");
        peer.port = htons(7777);
    }
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(::inet_addr("203.0.113.9"));
    const InfoCase cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, static_cast<s32>(0x80550e15)}, {4, 0, 0}, {5, 0, 0},
                              {6, 0, 0}, {7, 0, 0}, {0, static_cast<s32>(0x80550e15), static_cast<s32>(0x80550e15)},
                              {8, static_cast<s32>(0x80550e15), static_cast<s32>(0x80550e15)}};
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.type);
        OrbisNpMatching2SignalingConnectionInfo plain;
        // The pattern makes a field that was never written stand out, where zeroed memory could
        // pass for an answer.
        std::memset(&plain, 0xAB, sizeof(plain));
        EXPECT_EQ(FillMatching2ConnectionInfo(*ctx, 77, 2, c.type, &plain, false), c.plain_result);
        OrbisNpMatching2SignalingConnectionInfoA a;
        std::memset(&a, 0xAB, sizeof(a));
        EXPECT_EQ(FillMatching2ConnectionInfo(*ctx, 77, 2, c.type, &a, true), c.a_result);
        switch (c.type) {
        case 1:
            EXPECT_EQ(plain.rtt, 1234u);
            EXPECT_EQ(a.rtt, 1234u);
            break;
        case 3:
            EXPECT_EQ(std::string(plain.npId.handle.data), Name(2));
            break;
        case 4:
            EXPECT_EQ(plain.address.addr, ::inet_addr("10.7.7.7"));
            EXPECT_EQ(plain.address.port, htons(7777));
            EXPECT_EQ(a.address.addr, ::inet_addr("10.7.7.7"));
            break;
        case 5:
            EXPECT_EQ(plain.address.addr, ::inet_addr("203.0.113.9"));
            EXPECT_EQ(a.address.addr, ::inet_addr("203.0.113.9"));
            break;
        case 7:
            EXPECT_EQ(std::string(plain.npId.handle.data), Name(2)) << "the plain form answers the NpId";
            // SeatInRoom gives account ids as 0x1000 plus the member number, so member 2 has
            // 0x1002.
            EXPECT_EQ(a.peerAddrA.accountId, 0x1002u);
            EXPECT_EQ(a.peerAddrA.platform, OrbisNpPlatformType::PS4);
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(FillMatching2ConnectionInfo(*ctx, 77, 2, 1, nullptr, false), static_cast<s32>(0x80550c0a));

    OrbisNpMatching2SignalingConnectionInfo plain;
    OrbisNpMatching2SignalingConnectionInfoA a;
    std::memset(&plain, 0xAB, sizeof(plain));
    std::memset(&a, 0xAB, sizeof(a));
    // Room 99 is not in the cache, and the call still succeeds: the caller gets a zeroed record
    // and a result of 0, so the result alone does not show that the peer is known.
    EXPECT_EQ(FillMatching2ConnectionInfo(*ctx, 99, 2, 7, &plain, false), 0);
    EXPECT_EQ(FillMatching2ConnectionInfo(*ctx, 99, 2, 7, &a, true), 0);
    const std::array<u8, 36> zero{};
    EXPECT_EQ(std::memcmp(&plain, zero.data(), sizeof(plain)), 0);
    EXPECT_EQ(std::memcmp(&a, zero.data(), sizeof(a)), 0) << "all 16 bytes of the A record";
    // The external address lives in a singleton that the fixture does not clear itself, so the
    // test puts it back to 0.
    Common::Singleton<NetUtil::NetUtilInternal>::Instance()->SetExternalIp(0);
}

TEST_F(Matching2SyncTest, LocalNetInfoRefusesAWrongSizeAndFillsTheRightOne) {
    std::array<u8, 24> raw;
    raw.fill(0xCD);
    // The caller states the record's size in its first 8 bytes, and 16 is not the 24 that is
    // expected. The copy in `before` is taken after the size is written, so the comparison covers
    // all 24 bytes.
    u64 size = 16;
    std::memcpy(raw.data(), &size, 8);
    const auto before = raw;
    EXPECT_EQ(FillMatching2LocalNetInfo(raw.data()), static_cast<s32>(0x80550c0a));
    EXPECT_EQ(raw, before) << "nothing written";
    EXPECT_EQ(FillMatching2LocalNetInfo(nullptr), static_cast<s32>(0x80550c0a));

    Matching2LocalNetInfo info;
    std::memset(&info, 0xCD, sizeof(info));
    // The size must be set after the fill and before the call. The 0xCD pattern left in the other
    // fields then shows whether the call really wrote the local address and cleared `reserved`.
    info.size = 24;
    EXPECT_EQ(FillMatching2LocalNetInfo(&info), 0);
    EXPECT_NE(info.localAddr, 0u);
    EXPECT_NE(info.mappedAddr, 0u);
    EXPECT_NE(info.localAddr, 0xCDCDCDCDu);
    EXPECT_EQ(info.reserved, 0u);
}

} // namespace np_matching2_sync_test
