// Peer transports on fake hooks and a fake clock: the handshake's transition table row by row,
// every packet kind, control packets and closing with the dead notices, the runtime steps (resend,
// timeouts, echoes, publication), activation back-off, the per-library references, and the checks
// that keep strangers from moving endpoints, forging acknowledgements or flooding activations.
// The threads themselves run in the last cases, with game-side calls beside them (TSAN).
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "signaling_handler_doubles.h"

namespace signaling_handler_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
namespace SH = Libraries::Np::SignalingHandler;
namespace T = Libraries::Np::NpSignaling::Transport;
using SignalingTest::Advance;
using SignalingTest::Datagram;
using SignalingTest::TakeSent;

// Addresses and ports are held in network byte order, as a socket API delivers them: on a
// little-endian host 0x0100007F lies in memory as the bytes 7F 00 00 01, which reads 127.0.0.1.
// The ports pass through htons for the same reason, so the tests can compare them directly with
// the fields of a sent datagram.
constexpr u32 kPeerAddr = 0x0100007F; // 127.0.0.1
const u16 kPeerPort = htons(4001);
constexpr u32 kStrangerAddr = 0x0900000A; // 10.0.0.9
const u16 kStrangerPort = htons(6666);

// Zero-fills the id first and copies at most 16 bytes, without a terminator of its own. A shorter
// name is therefore padded with zeros and a longer one is cut, so two names that share their first
// 16 characters would give the same id.
OrbisNpOnlineId Id(const char* text) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text, std::min<std::size_t>(std::strlen(text), 16));
    return id;
}

// Gives the context a non-null callback and does nothing with the call. The tests judge events by
// what was staged in the dispatch queue, not by what arrives here.
void Handler(u32, u32, s32, s32, void*) {}

// A plain copy of the fields the tests compare from one queued record, so assertions can run after
// the dispatch mutex has been released.
struct Staged {
    s32 ctx = 0;
    s32 conn = 0;
    u32 event = 0;
    u32 error = 0;
};

class SignalingHandlerTest : public ::testing::Test {
protected:
    // This is the process-wide state, not a fresh object per test. Whatever a test leaves in it is
    // seen by the next one, which is why both SetUp and TearDown go through Reset.
    NpSignalingState& state = GetSignalingState();

    // The order matters: Reset empties the context table, so alice's context 1 has to be added
    // after it. Several tests call SetUp again in mid-test to start a further case with fresh
    // doubles, zeroed drop counts and that context in place.
    void SetUp() override {
        SignalingTest::Install();
        SH::ResetDropCounts();
        Reset();
        SignalingMutexGuard guard(state);
        NpSignalingContext& ctx = state.contexts[1];
        ctx.active = true;
        ctx.callback = Handler;
        ctx.owner_online_id = Id("alice");
        ctx.owner_npid = NpIdFromOnlineId(ctx.owner_online_id);
    }

    void TearDown() override {
        Reset();
        SignalingTest::Uninstall();
    }

    // Empties the shared tables but leaves the drop counts, the fake clock and the recorded
    // datagrams alone. It also removes context 1, so a loop that calls Reset without SetUp runs
    // with no context at all. The two mutexes are taken one after the other, not nested: the inner
    // scope ends before the dispatch mutex is locked.
    void Reset() {
        {
            SignalingMutexGuard guard(state);
            state.contexts.clear();
            state.connections.clear();
            state.peer_transports.clear();
            state.npid_to_conn.clear();
            state.pending_activations.clear();
            // Restarting the seed makes id allocation begin from the same point in each case, so a
            // case does not depend on how many transports ran before it.
            state.transport_id_seed = 0;
        }
        std::scoped_lock lock{state.dispatch_mutex};
        state.dispatch_queue.clear();
        state.dispatch_stop = false;
    }

    // The local side is alice in each transport made here; what varies is the peer and its
    // endpoint. Passing 0 for address and port makes a transport whose endpoint is not known yet,
    // which the resolver and timeout tests rely on.
    s32 MakeTransport(const char* peer = "bob", u32 addr = kPeerAddr, u16 port = kPeerPort) {
        SignalingMutexGuard guard(state);
        return SH::EnsureTransportLocked(Id("alice"), Id(peer), NpIdFromOnlineId(Id(peer)), addr, port);
    }

    // Returns a copy taken under the lock, so the caller may inspect it freely but sees a
    // snapshot: after another packet or step it must be fetched again. An id that is gone yields a
    // default PeerTransport, which looks like a real one; ask HasTransport when the difference
    // matters.
    PeerTransport Transport(s32 id) {
        SignalingMutexGuard guard(state);
        const PeerTransport* t = SH::GetTransportLocked(id);
        return t != nullptr ? *t : PeerTransport{};
    }

    bool HasTransport(s32 id) {
        SignalingMutexGuard guard(state);
        return SH::GetTransportLocked(id) != nullptr;
    }

    // Puts a transport straight into a state without sending any handshake. The id must exist. For
    // Established it also marks the establishment as already announced, and it sets the time last
    // heard to now, so the silence timeouts in later steps count from this call. It leaves
    // endpoint_confirmed as it was.
    void SetState(s32 id, ConnState s, s32 status) {
        SignalingMutexGuard guard(state);
        PeerTransport* t = SH::GetTransportLocked(id);
        t->state = s;
        t->status = status;
        t->transport_established_fired = s == ConnState::Established;
        t->last_peer_rx_us = NowUs();
    }

    // Builds a connection in context 1 by hand. It copies the transport's status at this moment,
    // so call SetState first if the connection is to count as active. The transport must exist.
    s32 AddConnection(s32 transport, const char* peer = "bob", bool local = true) {
        SignalingMutexGuard guard(state);
        const s32 id = AllocateConnectionIdLocked(state);
        ConnectionInfo& conn = state.connections[id];
        conn.conn_id = id;
        conn.ctx_id = 1;
        conn.transport_id = transport;
        conn.status = SH::GetTransportLocked(transport)->status;
        conn.npid = NpIdFromOnlineId(Id(peer));
        conn.online_id = Id(peer);
        conn.locally_activated = local;
        // The index entry is what lets a later activation of the same peer find this connection
        // instead of making a second one.
        state.npid_to_conn[MakeCtxNpIdKey(1, conn.npid)] = id;
        return id;
    }

    // Builds the nonce this transport would have put in a Check sent at sent_us: the send time
    // XORed with the transport's secret. XOR with the same secret gives the time back, so a
    // CheckAck with the nonce for NowUs() - 500 measures a round trip of 500.
    u64 ValidNonce(s32 id, s64 sent_us) {
        return static_cast<u64>(sent_us) ^ Transport(id).nonce_secret;
    }

    // Builds a handshake as alice would receive it, from the peer to her. Its mapped address is
    // left at the default; tests that need one set it on the result.
    static SignalingHandshake Handshake(HandshakeKind kind, const char* from = "bob", u64 nonce = 0) {
        SignalingHandshake pkt;
        pkt.kind = kind;
        pkt.online_id_from = MakePacketOnlineId(from);
        pkt.online_id_to = MakePacketOnlineId("alice");
        pkt.from_conn_id = 77;
        pkt.nonce = nonce;
        return pkt;
    }

    // Runs the packet through the real encoder and then the real entry point, on the calling
    // thread, so its effects are complete on return. The address and port play the datagram's
    // source and are independent of any mapped address written inside the packet.
    static void Feed(const SignalingHandshake& pkt, u32 addr = kPeerAddr, u16 port = kPeerPort) {
        const auto bytes = EncodeHandshake(pkt);
        SH::ProcessSignalingPacket(bytes.data(), static_cast<u32>(bytes.size()), addr, port);
    }

    // The parameters separate three things that must not be confused: from and to are names
    // claimed in the packet, addr and port are where the datagram came from, and mapped is an
    // address the packet merely states.
    static void FeedControl(ControlKind kind, const char* from = "bob", ControlReason reason = ControlReason::Terminate,
                            u32 addr = kPeerAddr, u16 port = kPeerPort, u32 mapped = 0, const char* to = "alice") {
        SignalingControl pkt;
        pkt.kind = kind;
        pkt.online_id_from = MakePacketOnlineId(from);
        pkt.online_id_to = MakePacketOnlineId(to);
        pkt.mapped_addr = mapped;
        pkt.reason = reason;
        const auto bytes = EncodeControl(pkt);
        SH::ProcessSignalingPacket(bytes.data(), static_cast<u32>(bytes.size()), addr, port);
    }

    // The conn_id of an echo is the transport's id here, not a connection's id: the pings that
    // SendEchoPings emits carry the transport id, and a pong has to bring the same value back.
    static void FeedPong(u32 conn_id, u64 ts, u32 addr = kPeerAddr, u16 port = kPeerPort) {
        const auto bytes = EncodeEchoPong(SignalingEcho{conn_id, ts});
        SH::ProcessSignalingPacket(bytes.data(), static_cast<u32>(bytes.size()), addr, port);
    }

    // Skips datagrams that do not decode as handshakes and keeps the order of the rest. The result
    // may be shorter than the input, so kinds[0] belongs to sent[0] only when a handshake was the
    // first datagram sent.
    static std::vector<HandshakeKind> SentHandshakes(const std::vector<Datagram>& sent) {
        std::vector<HandshakeKind> kinds;
        for (const Datagram& d : sent) {
            if (const auto pkt = DecodeHandshake(d.bytes)) {
                kinds.push_back(pkt->kind);
            }
        }
        return kinds;
    }

    // The counterpart for control packets. The two filters are applied to the same vector where a
    // step sends both families, since TakeSent hands over the datagrams and a second call would
    // find them gone.
    static std::vector<ControlKind> SentControls(const std::vector<Datagram>& sent) {
        std::vector<ControlKind> kinds;
        for (const Datagram& d : sent) {
            if (const auto pkt = DecodeControl(d.bytes)) {
                kinds.push_back(pkt->kind);
            }
        }
        return kinds;
    }

    // Reads the queue without draining it, so events add up over a test. A test that wants to
    // count only what follows has to clear the queue itself, or start over with Reset.
    std::vector<Staged> StagedEvents() {
        std::scoped_lock lock{state.dispatch_mutex};
        std::vector<Staged> out;
        for (const auto& [at, record] : state.dispatch_queue) {
            out.push_back({record.ctx_id, record.conn_id, record.event_type, record.error_code});
        }
        return out;
    }

    // Copies the notices sent to matchmaking under the doubles' own mutex. Like the staged events
    // they accumulate, so a check for exactly one notice covers everything since the doubles were
    // last installed.
    static std::vector<SignalingTest::M2Dead> M2Dead() {
        std::scoped_lock lock{SignalingTest::Get().mutex};
        return SignalingTest::Get().m2_dead;
    }

    // The one event staged is DEAD for `conn` with the timeout code (0x80552711); with
    // `matchmaking`, its transport's peers were also told, once, with theirs (0x80550e11).
    void ExpectTimedOut(s32 conn, bool matchmaking) {
        // An ASSERT that fails in this helper returns from the helper alone; the calling test goes
        // on. With matchmaking false the notices are not looked at, so that value makes no claim
        // that none were sent.
        const auto events = StagedEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].conn, conn);
        EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventDead));
        EXPECT_EQ(events[0].error, 0x80552711u);
        if (matchmaking) {
            ASSERT_EQ(M2Dead().size(), 1u);
            EXPECT_EQ(M2Dead()[0].error, static_cast<s32>(0x80550e11));
        }
    }
};

// One row of the handshake's transitions: a received kind in a state, the state after it and
// the handshake sent back (none: nullopt).
struct Row {
    ConnState from;
    s32 from_status;
    // Read by the table of received packets. The table for the initiator step reuses this struct,
    // fills this field with Offer in each row and does not look at it.
    HandshakeKind received;
    ConnState to;
    s32 to_status;
    std::optional<HandshakeKind> reply;
};

TEST_F(SignalingHandlerTest, EveryHandshakeTransitionFollowsTheTable) {
    using K = HandshakeKind;
    using S = ConnState;
    // Read the row {SendingAccept, 1, Check, ConnCheck, 1, CheckAck} as: a Check arriving in
    // SendingAccept moves to ConnCheck and is answered with a CheckAck. A Check is answered in
    // each listed state, but moves the state only from SendingAccept and WaitOffer. An Accept
    // repeated in ConnCheck or Established draws no second Check, and a CheckAck establishes from
    // each state it is listed with.
    const std::vector<Row> rows = {
        {S::SendingOffer, 1, K::Offer, S::SendingAccept, 1, K::Accept},
        {S::WaitOffer, 1, K::Offer, S::SendingAccept, 1, K::Accept},
        {S::ConnCheck, 1, K::Offer, S::SendingAccept, 1, K::Accept},
        {S::WaitAccept, 1, K::Offer, S::SendingAccept, 1, K::Accept},
        {S::Established, 2, K::Offer, S::Established, 2, K::Accept},
        {S::SendingOffer, 1, K::Accept, S::ConnCheck, 1, K::Check},
        {S::WaitOffer, 1, K::Accept, S::ConnCheck, 1, K::Check},
        {S::SendingAccept, 1, K::Accept, S::ConnCheck, 1, K::Check},
        {S::WaitAccept, 1, K::Accept, S::ConnCheck, 1, K::Check},
        {S::ConnCheck, 1, K::Accept, S::ConnCheck, 1, std::nullopt},
        {S::Established, 2, K::Accept, S::Established, 2, std::nullopt},
        {S::SendingAccept, 1, K::Check, S::ConnCheck, 1, K::CheckAck},
        {S::WaitOffer, 1, K::Check, S::ConnCheck, 1, K::CheckAck},
        {S::SendingOffer, 1, K::Check, S::SendingOffer, 1, K::CheckAck},
        {S::WaitAccept, 1, K::Check, S::WaitAccept, 1, K::CheckAck},
        {S::ConnCheck, 1, K::Check, S::ConnCheck, 1, K::CheckAck},
        {S::Established, 2, K::Check, S::Established, 2, K::CheckAck},
        {S::SendingOffer, 1, K::CheckAck, S::Established, 2, std::nullopt},
        {S::WaitOffer, 1, K::CheckAck, S::Established, 2, std::nullopt},
        {S::ConnCheck, 1, K::CheckAck, S::Established, 2, std::nullopt},
        {S::SendingAccept, 1, K::CheckAck, S::Established, 2, std::nullopt},
        {S::WaitAccept, 1, K::CheckAck, S::Established, 2, std::nullopt},
    };
    for (const Row& row : rows) {
        // Each row gets an empty table and a new transport, so nothing carries over from the row
        // before. Context 1 is gone as well after this, which shows that these transitions need no
        // signaling context.
        Reset();
        const s32 id = MakeTransport();
        SetState(id, row.from, row.from_status);
        // With 1000 us passed since the transport was made, the nonce below can claim a send time
        // 500 us ago that still lies after its creation. That gives the sample of 500 checked at
        // the end of the row.
        Advance(1000);
        // Only a CheckAck has to carry a nonce that matches the transport's secret. The other
        // kinds take an arbitrary value, which in the Check rows must come back unchanged in the
        // CheckAck.
        const u64 nonce = row.received == K::CheckAck ? ValidNonce(id, NowUs() - 500) : 0x1234;
        Feed(Handshake(row.received, "bob", nonce));
        const PeerTransport t = Transport(id);
        SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(row.from) << " on "
                                        << static_cast<int>(row.received));
        EXPECT_EQ(t.state, row.to);
        EXPECT_EQ(t.status, row.to_status);
        const auto sent = TakeSent();
        const auto kinds = SentHandshakes(sent);
        if (row.reply) {
            // The assertion has to stop the test here, because the lines after it index kinds[0]
            // and sent[0] and dereference the decoded reply.
            ASSERT_EQ(kinds.size(), 1u);
            EXPECT_EQ(kinds[0], *row.reply);
            const auto reply = DecodeHandshake(sent[0].bytes);
            EXPECT_EQ(sent[0].addr, kPeerAddr);
            EXPECT_EQ(sent[0].port, kPeerPort);
            EXPECT_EQ(PacketOnlineIdText(reply->online_id_from), "alice");
            EXPECT_EQ(PacketOnlineIdText(reply->online_id_to), "bob");
            if (*row.reply == K::CheckAck) {
                EXPECT_EQ(reply->nonce, 0x1234u) << "a CheckAck echoes the Check's nonce";
            }
        } else {
            EXPECT_TRUE(kinds.empty());
        }
        // A CheckAck gets no handshake in return, yet the step is not silent: establishing sends
        // one Established control. That is why this branch looks at the controls while the
        // handshake list above is empty.
        if (row.received == K::CheckAck) {
            EXPECT_EQ(SentControls(sent), std::vector<ControlKind>{ControlKind::Established});
            EXPECT_EQ(t.probe_rtt_samples[0], 500) << "the round trip from the nonce's send time";
        }
    }
}

TEST_F(SignalingHandlerTest, TheInitiatorStepSendsWhatEachStateAsksFor) {
    using K = HandshakeKind;
    using S = ConnState;
    // The step starts an offer from Inactive and WaitOffer; in the other pending states it repeats
    // the packet that state is waiting on, without changing the state. For example SendingAccept
    // sends Accept again and ConnCheck sends Check again. Established sends nothing.
    const std::vector<Row> rows = {
        {S::Inactive, 0, K::Offer, S::SendingOffer, 1, K::Offer},
        {S::WaitOffer, 1, K::Offer, S::SendingOffer, 1, K::Offer},
        {S::SendingOffer, 1, K::Offer, S::SendingOffer, 1, K::Offer},
        {S::WaitAccept, 1, K::Offer, S::WaitAccept, 1, K::Offer},
        {S::SendingAccept, 1, K::Offer, S::SendingAccept, 1, K::Accept},
        {S::ConnCheck, 1, K::Offer, S::ConnCheck, 1, K::Check},
        {S::Established, 2, K::Offer, S::Established, 2, std::nullopt},
    };
    for (const Row& row : rows) {
        Reset();
        const s32 id = MakeTransport();
        SetState(id, row.from, row.from_status);
        SH::StartTransportHandshakeInitiator(id);
        const PeerTransport t = Transport(id);
        EXPECT_EQ(t.state, row.to);
        EXPECT_EQ(t.status, row.to_status);
        // The role is recorded in each row, including Established, where the call sends nothing
        // and leaves the state alone.
        EXPECT_TRUE(t.is_initiator);
        const auto kinds = SentHandshakes(TakeSent());
        EXPECT_EQ(kinds, row.reply ? std::vector<HandshakeKind>{*row.reply} : std::vector<HandshakeKind>{});
    }
}

TEST_F(SignalingHandlerTest, AFullExchangeEstablishesOnceAndDeliversTheConnectionEvents) {
    const s32 id = MakeTransport();
    const s32 conn = AddConnection(id);
    {
        SignalingMutexGuard guard(state);
        // AddConnection marks the connection as activated locally by default. With the peer's side
        // set too, establishing has to stage the mutual event as well, right after the established
        // one.
        state.connections[conn].peer_activated = true;
    }
    SH::StartTransportHandshakeInitiator(id);
    EXPECT_EQ(SentHandshakes(TakeSent()), std::vector<HandshakeKind>{HandshakeKind::Offer});
    Feed(Handshake(HandshakeKind::Accept));
    const auto sent = TakeSent();
    ASSERT_EQ(SentHandshakes(sent), std::vector<HandshakeKind>{HandshakeKind::Check});
    // The nonce is taken from the Check that really went out, as a peer would do, instead of being
    // computed with ValidNonce. This ties the sending side and the verifying side together.
    const u64 nonce = DecodeHandshake(sent[0].bytes)->nonce;
    EXPECT_NE(nonce, static_cast<u64>(NowUs())) << "the nonce is not the bare clock";
    // The clock moves 2500 us between the Check and its answer, and exactly this value must appear
    // as the first round-trip sample.
    Advance(2500);
    Feed(Handshake(HandshakeKind::CheckAck, "bob", nonce));
    PeerTransport t = Transport(id);
    EXPECT_EQ(t.state, ConnState::Established);
    EXPECT_EQ(t.status, SH::kStatusActive);
    EXPECT_EQ(t.probe_rtt_samples[0], 2500);
    EXPECT_EQ(SentControls(TakeSent()), std::vector<ControlKind>{ControlKind::Established});
    // Establishing a second time must change nothing. The next line checks that no second control
    // goes out, and the count of two events below shows that nothing was staged twice either.
    SH::EstablishConnection(id, false);
    EXPECT_TRUE(TakeSent().empty()) << "one Established control per transport";
    const auto events = StagedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventEstablished));
    EXPECT_EQ(events[1].event, static_cast<u32>(SH::kEventMutualActivated));
    EXPECT_EQ(events[0].conn, conn);
    SignalingMutexGuard guard(state);
    EXPECT_EQ(state.connections[conn].status, SH::kStatusActive);
}

TEST_F(SignalingHandlerTest, PacketsFromUnknownPeersAreIgnored) {
    // ActivationRequest is deliberately absent from the kinds fed here: that control may create a
    // transport for a peer not seen before, as the activation request test shows, whereas these
    // kinds need an existing one.
    for (const HandshakeKind kind : {HandshakeKind::Offer, HandshakeKind::Accept, HandshakeKind::Check}) {
        Feed(Handshake(kind, "mallory"));
    }
    FeedControl(ControlKind::Close, "mallory");
    FeedControl(ControlKind::Established, "mallory");
    EXPECT_TRUE(TakeSent().empty());
    SignalingMutexGuard guard(state);
    EXPECT_TRUE(state.peer_transports.empty());
    // Three handshakes and two controls were fed, and each one counts as a single drop: 3 + 2 = 5.
    EXPECT_EQ(SH::GetDropCounts().unknown_sender, 5u);
}

// The same Close with the Deactivate reason has two outcomes. On an established transport the game
// is told that the peer deactivated, and both records stay. On a pending one there is nothing to
// keep, so the connection ends with DEAD and the transport goes with it.
TEST_F(SignalingHandlerTest, ACloseWithDeactivateKeepsAnEstablishedConnectionAndClosesAPendingOne) {
    const s32 established = MakeTransport("bob");
    SetState(established, ConnState::Established, SH::kStatusActive);
    const s32 conn = AddConnection(established, "bob");
    FeedControl(ControlKind::Close, "bob", ControlReason::Deactivate);
    auto events = StagedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventPeerDeactivated));
    EXPECT_TRUE(HasTransport(established));
    {
        SignalingMutexGuard guard(state);
        EXPECT_TRUE(state.connections.contains(conn));
    }

    // SetUp is needed after the Reset because Reset took context 1 away. The staged event of the
    // first half is gone too, so the second half can again expect exactly one.
    Reset();
    SetUp();
    const s32 pending = MakeTransport("carol", kPeerAddr, kPeerPort);
    const s32 pending_conn = AddConnection(pending, "carol");
    FeedControl(ControlKind::Close, "carol", ControlReason::Deactivate);
    events = StagedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventDead));
    EXPECT_EQ(events[0].error, 0x80552710u);
    EXPECT_EQ(events[0].conn, pending_conn);
    const auto dead = M2Dead();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].transport_id, pending);
    EXPECT_EQ(dead[0].error, static_cast<s32>(0x80550e10));
    EXPECT_FALSE(HasTransport(pending)) << "a closed transport leaves the table and frees its id";
}

// There is no connection here to stage a DEAD event for, so the notice to matchmaking is the one
// sign of the end. The code in it is the one for a peer's termination, 0x80550e10, not the
// timeout's 0x80550e11.
TEST_F(SignalingHandlerTest, ACloseForATransportWithoutConnectionEndsItForMatchmaking) {
    const s32 id = MakeTransport();
    FeedControl(ControlKind::Close);
    EXPECT_FALSE(HasTransport(id));
    const auto dead = M2Dead();
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].error, static_cast<s32>(0x80550e10));
}

TEST_F(SignalingHandlerTest, EchoPongsCountOnlyForAKnownTransportFromItsEndpoint) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::Established, SH::kStatusActive);
    const u64 ts = static_cast<u64>(NowUs());
    Advance(3000);
    // The first pong has the right source but names a transport that does not exist; the second
    // names the right transport but comes from elsewhere. Each fails one of the two conditions,
    // which gives the two refusals counted below.
    FeedPong(999, ts);
    FeedPong(static_cast<u32>(id), ts, kStrangerAddr, kStrangerPort);
    // A sample of -1 marks a slot that has not been filled. It must not be mixed up with 0, which
    // records a lost probe.
    EXPECT_EQ(Transport(id).probe_rtt_samples[0], -1);
    EXPECT_EQ(SH::GetDropCounts().echo_pong_refused, 2u);
    FeedPong(static_cast<u32>(id), ts);
    EXPECT_EQ(Transport(id).probe_rtt_samples[0], 3000);
    // An accepted pong does two jobs: it adds a round-trip sample and renews the time the peer was
    // last heard, which is what holds off the silence timeout.
    EXPECT_EQ(Transport(id).last_peer_rx_us, NowUs());
}

TEST_F(SignalingHandlerTest, AnEchoPingIsAnsweredToItsSourceWithItsOwnFields) {
    // No transport exists in this test and 42 names none. Answering a ping needs no state: the two
    // fields are copied into a pong that goes back to wherever the ping came from.
    const auto ping = EncodeEchoPing(SignalingEcho{42, 0xABCDEF});
    SH::ProcessSignalingPacket(ping.data(), static_cast<u32>(ping.size()), kStrangerAddr, kStrangerPort);
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].addr, kStrangerAddr);
    const auto pong = DecodeEchoPong(sent[0].bytes);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->conn_id, 42u);
    EXPECT_EQ(pong->ts_us, 0xABCDEFu);
}

TEST_F(SignalingHandlerTest, HandshakesAreResentEvery500msAndClosedAfter30sWithoutRounds) {
    const s32 id = MakeTransport();
    const s32 conn = AddConnection(id);
    SH::StepPendingConnections();
    EXPECT_EQ(SentHandshakes(TakeSent()), std::vector<HandshakeKind>{HandshakeKind::Offer});
    // Both sides of the resend limit are tested: at 499,999 us after the Offer nothing is sent,
    // and one microsecond later, at 500,000, the Offer is repeated.
    Advance(499'999);
    SH::StepPendingConnections();
    EXPECT_TRUE(TakeSent().empty());
    Advance(1);
    SH::StepPendingConnections();
    EXPECT_EQ(SentHandshakes(TakeSent()).size(), 1u);
    // No step runs during this jump, so the handshake is found expired in one go. It then stands
    // at 30,500,001 us after the first Offer, and the step closes it and reports the timeout.
    Advance(30'000'001);
    SH::StepPendingConnections();
    EXPECT_FALSE(HasTransport(id));
    ExpectTimedOut(conn, true);
}

TEST_F(SignalingHandlerTest, ATransportWhoseEndpointIsNeverLearnedTimesOutFromCreation) {
    const s32 id = MakeTransport("bob", 0, 0);
    // Sixty rounds of 500,000 us bring the clock to exactly 30,000,000 us after creation. The last
    // round ran at 29.5 s. Without an endpoint no handshake can go out, so there is no first send
    // to count from and the creation time is used instead.
    for (int i = 0; i < 60; ++i) {
        SH::StepPendingConnections();
        Advance(500'000);
    }
    EXPECT_TRUE(TakeSent().empty());
    // One more microsecond makes the age 30,000,001 us, past the limit, and the next step ends the
    // transport.
    Advance(1);
    SH::StepPendingConnections();
    EXPECT_FALSE(HasTransport(id));
    ASSERT_EQ(M2Dead().size(), 1u);
    EXPECT_EQ(M2Dead()[0].error, static_cast<s32>(0x80550e11));
}

TEST_F(SignalingHandlerTest, AnEstablishedPeerSilentFor30sIsDeclaredDeadAndPongsKeepItAlive) {
    const s32 alive = MakeTransport("bob");
    // Both peers share an address and differ in port, 4001 against 4002. The loop tells their
    // pings apart by port and answers those to 4001, so carol's transport is the one that hears
    // nothing.
    const s32 silent = MakeTransport("carol", kPeerAddr, htons(4002));
    SetState(alive, ConnState::Established, SH::kStatusActive);
    SetState(silent, ConnState::Established, SH::kStatusActive);
    // SetState counts as the last word heard from both. After 30 rounds carol has been silent for
    // exactly 30 s, which is not yet over the limit; the 31st round exceeds it. The pongs are fed
    // before StepPendingConnections, so bob is fresh when the step judges him.
    for (int second = 0; second < 31; ++second) {
        Advance(1'000'000);
        SH::SendEchoPings();
        for (const Datagram& d : TakeSent()) {
            if (d.port == kPeerPort) {
                const auto ping = DecodeEchoPing(d.bytes);
                FeedPong(ping->conn_id, ping->ts_us);
            }
        }
        SH::StepPendingConnections();
    }
    EXPECT_TRUE(HasTransport(alive));
    EXPECT_FALSE(HasTransport(silent));
    ASSERT_EQ(M2Dead().size(), 1u);
    EXPECT_EQ(M2Dead()[0].transport_id, silent);
    EXPECT_EQ(M2Dead()[0].error, static_cast<s32>(0x80550e11));
}

TEST_F(SignalingHandlerTest, AnEchoPingWithoutItsPongIsRecordedAsALostProbe) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::Established, SH::kStatusActive);
    SH::SendEchoPings();
    TakeSent();
    // Loss is noticed when the next ping is due: with the previous ping still unanswered, the step
    // writes a 0 into the next sample slot and then sends the new ping.
    Advance(SH::kEchoIntervalUs);
    SH::SendEchoPings();
    const auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Transport(id).probe_rtt_samples[0], 0) << "the first ping's pong never came";
    const u64 ts = DecodeEchoPing(sent[0].bytes)->ts_us;
    // The second ping is answered after 80 ms, which fills the second slot with 80,000. The third
    // ping then finds nothing outstanding, so the third slot stays at -1.
    Advance(80'000);
    FeedPong(static_cast<u32>(id), ts);
    Advance(SH::kEchoIntervalUs);
    SH::SendEchoPings();
    const PeerTransport t = Transport(id);
    EXPECT_EQ(t.probe_rtt_samples[1], 80'000);
    EXPECT_EQ(t.probe_rtt_samples[2], -1) << "an answered ping is no loss";
}

TEST_F(SignalingHandlerTest, EchoPingsGoToActiveTransportsWithAnEndpointAtMostOnceASecond) {
    const s32 active = MakeTransport("bob");
    SetState(active, ConnState::Established, SH::kStatusActive);
    // This transport is established but has no address to send to, and dave's below has an address
    // but is still pending. Each misses one of the two conditions for a ping.
    const s32 no_endpoint = MakeTransport("carol", 0, 0);
    SetState(no_endpoint, ConnState::Established, SH::kStatusActive);
    MakeTransport("dave", kPeerAddr, htons(4003)); // pending
    int pings = 0;
    // The step is called 600 times, every 5 ms over 3 s, but may ping at 0, 1000 and 2000 ms only,
    // hence the three pings expected at the end.
    for (int ms = 0; ms < 3000; ms += 5) {
        SH::SendEchoPings();
        for (const Datagram& d : TakeSent()) {
            ASSERT_EQ(DecodeEchoPing(d.bytes)->conn_id, static_cast<u32>(active));
            ++pings;
        }
        Advance(5000);
    }
    EXPECT_EQ(pings, 3);
}

TEST_F(SignalingHandlerTest, PublicationIsRetriedEveryRoundWhileMatchmakingIsOffAndSendsEachIdOnce) {
    {
        SignalingMutexGuard guard(state);
        // Contexts 1 and 2 share the owner alice and context 3 belongs to alice2. Three active
        // contexts with two distinct owners must therefore produce two pings.
        NpSignalingContext& second = state.contexts[2];
        second.active = true;
        second.owner_online_id = Id("alice");
        NpSignalingContext& third = state.contexts[3];
        third.active = true;
        third.owner_online_id = Id("alice2");
    }
    // The caller owns the time of the last publication, and 0 means none so far. It moves only
    // when something was sent, so a round with matchmaking off does not start the five-second
    // pause.
    s64 last = 0;
    SH::PublishSignalingInfo(last, NowUs());
    EXPECT_EQ(last, 0) << "nothing published: try again next round";
    EXPECT_TRUE(TakeSent().empty());

    const u32 server = 0x0200007F;
    const u16 server_port = htons(31314);
    T::SetMmServerEndpoint(server, server_port);
    T::SetMatching2Enabled(true);
    SH::PublishSignalingInfo(last, NowUs());
    EXPECT_EQ(last, NowUs());
    std::vector<std::string> published;
    for (const Datagram& d : TakeSent()) {
        EXPECT_EQ(d.addr, server);
        EXPECT_EQ(d.port, server_port);
        published.push_back(PacketOnlineIdText(DecodeStunPing(d.bytes)->online_id));
    }
    // Sorting keeps the check independent of the order in which the contexts are visited.
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"alice", "alice2"}));
    // At 4,999,999 us after the publication nothing goes out; two microseconds later, at
    // 5,000,001, both ids are sent again.
    Advance(4'999'999);
    SH::PublishSignalingInfo(last, NowUs());
    EXPECT_TRUE(TakeSent().empty());
    Advance(2);
    SH::PublishSignalingInfo(last, NowUs());
    EXPECT_EQ(TakeSent().size(), 2u);
}

TEST_F(SignalingHandlerTest, AStunEchoCountsOnlyFromTheServerWithinFiveSecondsOfAPing) {
    const u32 server = 0x0200007F;
    const u16 server_port = htons(31314);
    T::SetMmServerEndpoint(server, server_port);
    auto& net = *Common::Singleton<NetUtil::NetUtilInternal>::Instance();
    // The network helper is a process-wide singleton and may hold an address already, so it is
    // cleared to 0 to make each refusal visible as a value that stays 0.
    net.SetExternalIp(0);
    const auto echo = EncodeStunEcho(StunEcho{0x05060708, htons(5000)});
    SH::ProcessSignalingPacket(echo.data(), 6, server, server_port);
    EXPECT_EQ(net.GetExternalIp(), 0u) << "no ping outstanding";
    // Opens the window in which an echo from the server is believed. The identical bytes sent
    // before this call were refused.
    SH::NoteStunPingSent();
    SH::ProcessSignalingPacket(echo.data(), 6, kStrangerAddr, server_port);
    EXPECT_EQ(net.GetExternalIp(), 0u) << "a stranger's echo";
    // This is the echo that gets through. Its address goes to the network helper and, with the
    // port, to the signaling context, where both are read with load().
    SH::ProcessSignalingPacket(echo.data(), 6, server, server_port);
    EXPECT_EQ(net.GetExternalIp(), 0x05060708u);
    {
        SignalingMutexGuard guard(state);
        EXPECT_EQ(state.contexts[1].ext_addr.load(), 0x05060708u);
        EXPECT_EQ(state.contexts[1].ext_port.load(), htons(5000));
    }
    net.SetExternalIp(0);
    Advance(5'000'001);
    SH::ProcessSignalingPacket(echo.data(), 6, server, server_port);
    EXPECT_EQ(net.GetExternalIp(), 0u) << "too late after the ping";
    // The refusals are the echo before any ping, the one from a stranger's address and the one
    // 5,000,001 us after the ping. The accepted echo in between does not count.
    EXPECT_EQ(SH::GetDropCounts().stun_echo_refused, 3u);
}

TEST_F(SignalingHandlerTest, AForgedOrFutureCheckAckEstablishesNothing) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::ConnCheck, SH::kStatusPending);
    // Without the secret a sender can only guess: the plain clock, a recent time, zero or all
    // ones. None of the four turns into a plausible send time once the secret is XORed out.
    for (const u64 guess : {static_cast<u64>(NowUs()), static_cast<u64>(NowUs() - 1000), u64{0}, ~u64{0}}) {
        Feed(Handshake(HandshakeKind::CheckAck, "bob", guess));
    }
    // This nonce is built with the true secret but claims to have been sent 1000 us from now. It
    // must fail as well, since it would mean a negative round trip, and it is the fifth drop
    // counted below.
    Feed(Handshake(HandshakeKind::CheckAck, "bob", ValidNonce(id, NowUs() + 1000)));
    const PeerTransport t = Transport(id);
    EXPECT_EQ(t.state, ConnState::ConnCheck);
    EXPECT_EQ(t.probe_rtt_samples[0], -1);
    EXPECT_EQ(SH::GetDropCounts().forged_check_ack, 5u);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(SignalingHandlerTest, AnEndpointMovesOnlyAfterACheckThereComesBack) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::Established, SH::kStatusActive);
    // In Established an Offer from the known endpoint is answered with an Accept. From another
    // source the same packet earns no Accept and leaves the endpoint alone; the transport sends a
    // Check there to find out whether the peer can be reached at that address.
    Feed(Handshake(HandshakeKind::Offer), kStrangerAddr, kStrangerPort);
    PeerTransport t = Transport(id);
    EXPECT_EQ(t.addr, kPeerAddr);
    EXPECT_EQ(t.port, kPeerPort);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u) << "only a Check to the new endpoint";
    EXPECT_EQ(sent[0].addr, kStrangerAddr);
    const auto check = DecodeHandshake(sent[0].bytes);
    ASSERT_EQ(check->kind, HandshakeKind::Check);
    EXPECT_EQ(SH::GetDropCounts().endpoint_unconfirmed, 1u);

    // The answer carries the nonce of the Check sent to the new address, and this moves the
    // endpoint at once. SetState did not confirm the old endpoint, so there is no live confirmed
    // endpoint to defend its place, unlike in the test of a live confirmed endpoint further down.
    Feed(Handshake(HandshakeKind::CheckAck, "bob", check->nonce), kStrangerAddr, kStrangerPort);
    t = Transport(id);
    EXPECT_EQ(t.addr, kStrangerAddr);
    EXPECT_EQ(t.port, kStrangerPort);
}

// Every control kind against a live, established transport to bob (endpoint 127.0.0.1:4001, a
// connection on it), sent from each kind of source with each kind of mapped address. Only the
// datagram's source decides: from the endpoint the control acts and the peer is heard, whatever
// the mapped address says; from anywhere else (a stranger on the peer's port naming the peer's
// address included) it does nothing but count and send one Check to its source. A mapped address
// only ever nominates a candidate: a Check goes there, the endpoint stays.
TEST_F(SignalingHandlerTest, ControlPacketsCountOnlyFromTheEndpointWhateverTheirMappedAddress) {
    struct Source {
        const char* name;
        u32 addr;
        u16 port;
    };
    const Source sources[] = {
        {"the endpoint", kPeerAddr, kPeerPort},
        {"a stranger on the peer's port", kStrangerAddr, kPeerPort},
        {"the peer's address, another port", kPeerAddr, kStrangerPort},
        {"a stranger", kStrangerAddr, kStrangerPort},
    };
    const struct {
        const char* name;
        u32 addr;
    } mapped_cases[] = {
        {"no mapped address", 0}, {"mapped = the peer", kPeerAddr}, {"mapped = a stranger", kStrangerAddr}};
    struct Kind {
        const char* name;
        ControlKind kind;
        ControlReason reason;
    };
    const Kind kinds[] = {
        {"ActivationRequest", ControlKind::ActivationRequest, ControlReason::Terminate},
        {"ActivationAck", ControlKind::ActivationAck, ControlReason::Terminate},
        {"Close (terminate)", ControlKind::Close, ControlReason::Terminate},
        {"Close (deactivate)", ControlKind::Close, ControlReason::Deactivate},
        {"Established", ControlKind::Established, ControlReason::Terminate},
    };
    // Five kinds, four sources and three mapped addresses make 60 cases. Each starts from fresh
    // doubles and counters, because the checks below expect exact counts for a single packet.
    for (const Kind& k : kinds) {
        for (const Source& from : sources) {
            for (const auto& mapped : mapped_cases) {
                SCOPED_TRACE(testing::Message() << k.name << " from " << from.name << ", " << mapped.name);
                Reset();
                SetUp();
                SH::ResetDropCounts();
                const s32 id = MakeTransport();
                SetState(id, ConnState::Established, SH::kStatusActive);
                const s32 conn = AddConnection(id);
                const s64 heard_before = Transport(id).last_peer_rx_us;
                // Moving the clock makes the time of this packet differ from the time SetState
                // recorded, so a renewed last_peer_rx_us can be told from an old one.
                Advance(1000);
                FeedControl(k.kind, "bob", k.reason, from.addr, from.port, mapped.addr);

                const bool counts = from.addr == kPeerAddr && from.port == kPeerPort;
                // After a terminating Close from the endpoint the transport is gone and this is a
                // default object. The endpoint checks below are therefore guarded by HasTransport.
                const PeerTransport t = Transport(id);
                const auto events = StagedEvents();
                // Each kind leaves a different trace when it takes effect: a flag on the
                // connection for a request, a flag on the transport for an acknowledgement or
                // Established, and a staged event for a Close. The switch reduces these to one
                // value that must equal the rule about the source.
                bool acted = false;
                switch (k.kind) {
                case ControlKind::ActivationRequest: {
                    SignalingMutexGuard guard(state);
                    acted = state.connections.at(conn).peer_activated;
                    break;
                }
                case ControlKind::ActivationAck:
                    acted = t.activation_acked;
                    break;
                case ControlKind::Close:
                    acted = !events.empty() &&
                            events[0].event == static_cast<u32>(k.reason == ControlReason::Deactivate
                                                                    ? SH::kEventPeerDeactivated
                                                                    : SH::kEventDead);
                    break;
                default:
                    acted = t.peer_established;
                    break;
                }
                EXPECT_EQ(acted, counts);
                if (!counts) {
                    EXPECT_TRUE(events.empty()) << "nothing reaches the game";
                    EXPECT_TRUE(HasTransport(id));
                    EXPECT_EQ(t.last_peer_rx_us, heard_before) << "a stranger is not the peer heard";
                    EXPECT_EQ(SH::GetDropCounts().endpoint_unconfirmed, 1u);
                }
                if (HasTransport(id)) {
                    EXPECT_EQ(t.addr, kPeerAddr) << "the endpoint never moves on a control packet";
                    EXPECT_EQ(t.port, kPeerPort);
                    // Compares two truth values: the peer counts as heard now exactly when the
                    // packet came from the endpoint.
                    EXPECT_EQ(t.last_peer_rx_us == NowUs(), counts);
                }
                // Where Checks went: to a stranger's own source, or to the candidate a counted
                // packet's mapped address names; never to a mapped address a stranger gave.
                std::vector<std::pair<u32, u16>> checks;
                for (const Datagram& d : TakeSent()) {
                    // Other replies, such as the acknowledgement of an activation request, are
                    // ignored here; this list is about Checks alone.
                    if (const auto pkt = DecodeHandshake(d.bytes); pkt && pkt->kind == HandshakeKind::Check) {
                        checks.emplace_back(d.addr, d.port);
                    }
                }
                std::vector<std::pair<u32, u16>> expected;
                if (!counts) {
                    expected.emplace_back(from.addr, from.port);
                } else if (mapped.addr != 0 && mapped.addr != kPeerAddr) {
                    // The candidate is the mapped address with the port the datagram came from, as
                    // FeedControl sets no mapped port. The rule covers a terminating Close too:
                    // its Check must go out although the transport no longer exists when the
                    // packet has been handled.
                    expected.emplace_back(mapped.addr, from.port);
                }
                EXPECT_EQ(checks, expected);
            }
        }
    }
}

// Handshake packets follow the same rule: from the endpoint they move the handshake and the peer
// is heard; a stranger sending from the peer's port and naming the peer's address as its mapped
// one gets no reply of the kind, moves nothing and is not heard.
TEST_F(SignalingHandlerTest, HandshakePacketsCountOnlyFromTheEndpoint) {
    // Each pair is a received kind and the answer it earns from the endpoint in SendingAccept. The
    // stranger's cases ignore the second value, since a Check is expected there whichever kind was
    // sent.
    const std::pair<HandshakeKind, HandshakeKind> kinds[] = {{HandshakeKind::Offer, HandshakeKind::Accept},
                                                             {HandshakeKind::Accept, HandshakeKind::Check},
                                                             {HandshakeKind::Check, HandshakeKind::CheckAck}};
    for (const auto& [kind, reply] : kinds) {
        for (const bool from_endpoint : {true, false}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind)
                                            << (from_endpoint ? " from the endpoint" : " from a stranger"));
            Reset();
            const s32 id = MakeTransport();
            SetState(id, ConnState::SendingAccept, SH::kStatusPending);
            const s64 heard_before = Transport(id).last_peer_rx_us;
            Advance(1000);
            SignalingHandshake pkt = Handshake(kind, "bob", 0x77);
            pkt.mapped_addr = kPeerAddr;
            // Both cases use the peer's port, so the address alone separates the endpoint from the
            // stranger. The packet's mapped address names the peer in both and must make no
            // difference.
            Feed(pkt, from_endpoint ? kPeerAddr : kStrangerAddr, kPeerPort);
            const PeerTransport t = Transport(id);
            const auto sent = TakeSent();
            ASSERT_EQ(sent.size(), 1u);
            const auto answer = DecodeHandshake(sent[0].bytes);
            ASSERT_TRUE(answer);
            if (from_endpoint) {
                EXPECT_EQ(answer->kind, reply);
                EXPECT_EQ(sent[0].addr, kPeerAddr);
                EXPECT_EQ(t.last_peer_rx_us, NowUs());
            } else {
                EXPECT_EQ(t.state, ConnState::SendingAccept);
                EXPECT_EQ(t.last_peer_rx_us, heard_before);
                EXPECT_EQ(answer->kind, HandshakeKind::Check) << "only a Check to the stranger's own source";
                EXPECT_EQ(sent[0].addr, kStrangerAddr);
                EXPECT_EQ(sent[0].port, kPeerPort);
            }
            EXPECT_EQ(t.addr, kPeerAddr);
        }
    }
}

// The peer vanishes; a stranger on the peer's port, naming the peer's address, sends a Check every
// second. Its Checks are neither answered nor heard: the peer is declared dead once 30 s passed
// without a word from the endpoint.
TEST_F(SignalingHandlerTest, AStrangersChecksDoNotKeepAVanishedPeerAlive) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::Established, SH::kStatusActive);
    const s32 conn = AddConnection(id);
    int seconds = 0;
    // Round n runs at n seconds. At 30 s the silence equals the limit and the transport stays; the
    // round at 31 s ends it, and the counter then stands at 31. The bound of 40 keeps the loop
    // finite should the peer be kept alive.
    for (; seconds < 40 && HasTransport(id); ++seconds) {
        Advance(1'000'000);
        SignalingHandshake check = Handshake(HandshakeKind::Check, "bob", 0x5555);
        check.mapped_addr = kPeerAddr;
        Feed(check, kStrangerAddr, kPeerPort);
        SH::SendEchoPings();
        SH::StepPendingConnections();
        // The pings to the vanished endpoint and the Checks to the stranger pass through here as
        // well. Only a CheckAck would be wrong, as it would mean the stranger's Check had been
        // answered.
        for (const Datagram& d : TakeSent()) {
            const auto pkt = DecodeHandshake(d.bytes);
            EXPECT_FALSE(pkt && pkt->kind == HandshakeKind::CheckAck) << "a stranger's Check is not answered";
        }
    }
    EXPECT_EQ(seconds, 31) << "dead once 30 s passed since the peer was last heard";
    ExpectTimedOut(conn, false);
}

// A peer that never answers: Offers go out every 500 ms, and 30 s after the first the handshake
// ends with DEAD and the timeout codes, resends renewing nothing. One that answered once (its
// Accept moved the handshake on) and then fell silent ends at the same moment.
TEST_F(SignalingHandlerTest, ASilentPeerEndsTheHandshake30sAfterItBegan) {
    for (const bool answered_once : {false, true}) {
        SCOPED_TRACE(answered_once ? "answered once" : "never answered");
        Reset();
        // The second pass needs fresh doubles, since ExpectTimedOut accepts exactly one notice to
        // matchmaking and the first pass has already produced one.
        SetUp();
        const s32 id = MakeTransport();
        const s32 conn = AddConnection(id);
        const s64 begun = NowUs();
        int sent = 0;
        s64 last_send = 0;
        s64 ended = 0;
        // The limit of 60 s stops the loop if the handshake does not end, in which case ended
        // stays 0 and the checks below fail.
        while (ended == 0 && NowUs() - begun < 60'000'000) {
            SH::StepPendingConnections();
            const auto kinds = SentHandshakes(TakeSent());
            if (!kinds.empty()) {
                sent += static_cast<int>(kinds.size());
                last_send = NowUs();
            }
            if (!HasTransport(id)) {
                ended = NowUs();
            }
            if (answered_once && NowUs() - begun == 10'000'000) {
                Feed(Handshake(HandshakeKind::Accept));
                // The Check sent in reply to the Accept is taken out and not counted. The total is
                // thus made up of packets sent by the regular rounds, which makes it the same in
                // both passes.
                TakeSent();
                EXPECT_EQ(Transport(id).state, ConnState::ConnCheck);
            }
            Advance(500'000);
        }
        EXPECT_EQ(ended - begun, 30'500'000) << "the first round past 30 s after the first Offer";
        EXPECT_EQ(last_send - begun, 30'000'000);
        // Rounds at 0, 0.5, 1.0 and so on up to 30.0 s each send one packet: 30 / 0.5 + 1 = 61.
        // The round at 30.5 s closes the transport instead of sending.
        EXPECT_EQ(sent, 61);
        ExpectTimedOut(conn, true);
    }
}

// A CheckAck carrying a nonce this side made counts only from where that Check went: from
// elsewhere it establishes nothing and only asks its source.
TEST_F(SignalingHandlerTest, AGenuineCheckAckFromAnotherSourceEstablishesNothing) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::ConnCheck, SH::kStatusPending);
    Advance(1000);
    // The nonce itself is genuine, made with the transport's secret and 100 us old. What is wrong
    // is the source, so this isolates the check of where the answer came from.
    SignalingHandshake ack = Handshake(HandshakeKind::CheckAck, "bob", ValidNonce(id, NowUs() - 100));
    ack.mapped_addr = kPeerAddr;
    Feed(ack, kStrangerAddr, kPeerPort);
    PeerTransport t = Transport(id);
    EXPECT_EQ(t.state, ConnState::ConnCheck);
    EXPECT_EQ(t.probe_rtt_samples[0], -1);
    const auto sent = TakeSent();
    ASSERT_EQ(SentHandshakes(sent), std::vector<HandshakeKind>{HandshakeKind::Check});
    EXPECT_EQ(sent[0].addr, kStrangerAddr);
    // The very same packet now arrives from the endpoint. It still counts, so the refusal before
    // did not use up or spoil the nonce.
    Feed(ack);
    t = Transport(id);
    EXPECT_EQ(t.state, ConnState::Established) << "the same answer from the endpoint counts";
    EXPECT_TRUE(t.endpoint_confirmed);
}

// A confirmed endpoint that answers keeps its place against a second path whose Check came back;
// once it has been silent for 3 s the confirmed candidate takes over.
TEST_F(SignalingHandlerTest, ALiveConfirmedEndpointKeepsItsPlaceUntilItFallsSilent) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::ConnCheck, SH::kStatusPending);
    // A nonce sent at the current moment is accepted, as a round trip of zero is not in the
    // future. It establishes the transport and marks the endpoint confirmed, which SetState alone
    // would not do.
    Feed(Handshake(HandshakeKind::CheckAck, "bob", ValidNonce(id, NowUs())));
    ASSERT_TRUE(Transport(id).endpoint_confirmed);
    TakeSent();
    // Plays a second path in full: an Offer from the other address, the Check that goes there, and
    // its CheckAck with the right nonce. Both attempts are therefore equally genuine, and the
    // difference between them is how long the old endpoint has been silent.
    const auto move_attempt = [&] {
        Feed(Handshake(HandshakeKind::Offer), kStrangerAddr, kStrangerPort);
        const auto sent = TakeSent();
        ASSERT_EQ(SentHandshakes(sent), std::vector<HandshakeKind>{HandshakeKind::Check});
        Feed(Handshake(HandshakeKind::CheckAck, "bob", DecodeHandshake(sent[0].bytes)->nonce), kStrangerAddr,
             kStrangerPort);
    };
    Advance(SH::kEndpointStaleUs - 500'000);
    move_attempt();
    EXPECT_EQ(Transport(id).addr, kPeerAddr) << "heard 2.5 s ago: still live";
    // This brings the silence to 3.5 s, over the 3 s limit. It works only because the first
    // attempt did not count as hearing the endpoint; had it renewed the time, just 1 s would have
    // passed here.
    Advance(1'000'000);
    move_attempt();
    EXPECT_EQ(Transport(id).addr, kStrangerAddr);
    EXPECT_EQ(Transport(id).port, kStrangerPort);
}

TEST_F(SignalingHandlerTest, ActivationRequestsNeedAContextAndAreCappedAndRateLimited) {
    // The request names an addressee who owns no context on this side, so it is dropped and
    // counted before any transport is made for it.
    FeedControl(ControlKind::ActivationRequest, "bob", ControlReason::Terminate, kPeerAddr, kPeerPort, 0, "nobody");
    EXPECT_EQ(SH::GetDropCounts().activation_no_context, 1u);
    {
        SignalingMutexGuard guard(state);
        EXPECT_TRUE(state.peer_transports.empty());
    }
    // A mapped_addr of someone else is not where the new transport's handshakes go.
    FeedControl(ControlKind::ActivationRequest, "bob", ControlReason::Terminate, kPeerAddr, kPeerPort, kStrangerAddr);
    s32 id = 0;
    {
        SignalingMutexGuard guard(state);
        // The request alone created the transport, its connection in alice's context and the mark
        // that the peer has activated; nothing was set up by hand.
        id = SH::FindTransportByOnlineIdLocked("bob");
        ASSERT_NE(id, 0);
        EXPECT_EQ(SH::GetTransportLocked(id)->addr, kPeerAddr);
        EXPECT_EQ(state.connections.size(), 1u);
        EXPECT_TRUE(state.connections.begin()->second.peer_activated);
    }
    EXPECT_EQ(SentControls(TakeSent()), std::vector<ControlKind>{ControlKind::ActivationAck});

    // Unanswered, the request-made transport sends a few handshakes and then stays silent.
    int handshakes = 0;
    // Forty rounds of 500 ms cover 20 s, which is less than the 30 s handshake timeout. The sends
    // therefore stop because the budget for request-made transports is spent, not because the
    // transport was closed.
    for (int round = 0; round < 40; ++round) {
        Advance(500'000);
        SH::StepPendingConnections();
        handshakes += static_cast<int>(SentHandshakes(TakeSent()).size());
    }
    EXPECT_EQ(handshakes, static_cast<int>(SH::kRequestHandshakeBudget));

    // One source: the bucket's burst, then refused.
    for (int i = 0; i < 20; ++i) {
        FeedControl(ControlKind::ActivationRequest, ("p" + std::to_string(i)).c_str(), ControlReason::Terminate,
                    kStrangerAddr, kStrangerPort);
    }
    EXPECT_EQ(SH::GetDropCounts().activation_rate_limited, 20u - SH::kRequestBurst);
    // Many sources: at most the cap at once.
    for (u32 i = 0; i < 200; ++i) {
        FeedControl(ControlKind::ActivationRequest, ("q" + std::to_string(i)).c_str(), ControlReason::Terminate,
                    htonl(0x0A010000 + i), kStrangerPort);
    }
    SignalingMutexGuard guard(state);
    u32 made = 0;
    // This counts the whole table, so the transports left from bob's request and from the
    // single-source burst share the cap with the new ones.
    for (const auto& [tid, t] : state.peer_transports) {
        made += t.from_activation_request ? 1 : 0;
    }
    EXPECT_EQ(made, SH::kMaxRequestTransports);
    EXPECT_GT(SH::GetDropCounts().activation_capped, 0u);
}

TEST_F(SignalingHandlerTest, ClosedTransportsFreeTheirIds) {
    const s32 id = MakeTransport();
    const s32 conn = AddConnection(id);
    // Closing goes by connection id, yet it ends the transport under it too. The codes say that
    // this side terminated, and the game receives 0x80552718 with its DEAD.
    SH::CloseConnectionAndDispatchDead(conn, SH::kErrorTerminatedByMyself, SH::kMatching2ErrorTerminatedByMyself);
    EXPECT_FALSE(HasTransport(id));
    const auto events = StagedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, 0x80552718u);
    SH::CloseConnectionAndDispatchDead(conn, SH::kErrorTerminatedByMyself, SH::kMatching2ErrorTerminatedByMyself);
    EXPECT_EQ(StagedEvents().size(), 1u) << "a connection dies once";
    {
        SignalingMutexGuard guard(state);
        // Points the allocator back at the id just freed, so the next allocation tries it first.
        // It can be handed out again only if the closed transport has really left the table.
        state.transport_id_seed = static_cast<u32>(id);
    }
    EXPECT_EQ(MakeTransport(), id) << "the id is free again";
}

// An activation the server cannot resolve is tried again after 250 ms, the pause doubling up to
// 5 s; only its first failure is reported at info.
TEST_F(SignalingHandlerTest, UnresolvedActivationsBackOffFrom250msUpTo5s) {
    // The resolver double counts its calls and answers with resolve_addr and resolve_port. Until
    // the test sets these, the address cannot be resolved and each try fails.
    T::SetPeerResolver(SignalingTest::CountingResolver);
    const s32 id = MakeTransport("bob", 0, 0);
    const s32 conn = AddConnection(id);
    {
        SignalingMutexGuard guard(state);
        // The entry holds the connection id, the peer's online id and whether a handshake is to be
        // started once the endpoint is known.
        state.pending_activations.push_back({conn, "bob", true});
    }
    std::vector<s64> gaps;
    s64 last_try = NowUs();
    u64 calls = 0;
    testing::internal::CaptureStderr();
    for (int ms = 0; ms < 30'000; ms += 5) {
        SH::ProcessPendingActivations();
        if (SignalingTest::Get().resolve_calls != calls) {
            calls = SignalingTest::Get().resolve_calls;
            // gaps[0] is the wait before the first try, which comes at once, so the pauses between
            // tries begin at gaps[1].
            gaps.push_back(NowUs() - last_try);
            last_try = NowUs();
        }
        Advance(5000);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t reported = 0;
    for (std::size_t at = log.find("resolve failed"); at != std::string::npos;
         at = log.find("resolve failed", at + 1)) {
        ++reported;
    }
    EXPECT_EQ(reported, 1u) << "at info once, the retries at debug (the test logs at info)\n" << log;
    // The pauses are 0.25, 0.5, 1, 2, 4 and then 5 s each. Tries fall at 0, 0.25, 0.75, 1.75,
    // 3.75, 7.75, 12.75, 17.75, 22.75 and 27.75 s: ten in 30 s, inside both bounds checked here.
    ASSERT_GE(gaps.size(), 8u);
    EXPECT_EQ(gaps[1], 250'000);
    EXPECT_EQ(gaps[2], 500'000);
    EXPECT_EQ(gaps[3], 1'000'000);
    EXPECT_EQ(gaps.back(), 5'000'000);
    EXPECT_LT(calls, 20u);

    SignalingTest::Get().resolve_port = kPeerPort;
    SignalingTest::Get().resolve_addr = kPeerAddr;
    // Waiting the longest possible pause guarantees that a try is due. With an endpoint available,
    // this one try stores it, sends the request and the first Offer, and takes the entry off the
    // queue.
    Advance(5'000'000);
    SH::ProcessPendingActivations();
    const auto sent = TakeSent();
    EXPECT_EQ(SentControls(sent), std::vector<ControlKind>{ControlKind::ActivationRequest});
    EXPECT_EQ(SentHandshakes(sent), std::vector<HandshakeKind>{HandshakeKind::Offer});
    EXPECT_EQ(Transport(id).addr, kPeerAddr);
    SignalingMutexGuard guard(state);
    EXPECT_TRUE(state.pending_activations.empty());
}

TEST_F(SignalingHandlerTest, AnActivationWhoseConnectionIsGoneIsDropped) {
    T::SetPeerResolver(SignalingTest::CountingResolver);
    {
        SignalingMutexGuard guard(state);
        state.pending_activations.push_back({12345, "bob", true});
    }
    SH::ProcessPendingActivations();
    // The entry names a connection that does not exist. It has to be discarded before the resolver
    // is asked, so the call count stays at zero.
    EXPECT_EQ(SignalingTest::Get().resolve_calls, 0u);
    SignalingMutexGuard guard(state);
    EXPECT_TRUE(state.pending_activations.empty());
}

TEST_F(SignalingHandlerTest, EachLibraryReleasesOnlyTheReferencesItTook) {
    // Releasing without holding a reference must be a no-op. The counts are unsigned, so going
    // below zero would wrap to a huge value and the runtime would appear to be in use.
    SH::ReleaseContextRef(SH::RefOwner::Signaling);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Signaling), 0u);
    EXPECT_FALSE(SH::IsRunning());
    SH::AddContextRef(SH::RefOwner::Matching2);
    SH::AddContextRef(SH::RefOwner::Matching2);
    EXPECT_TRUE(SH::IsRunning());
    // The signaling library holds nothing here, so its release must not eat into the two
    // references that matchmaking took. The runtime stops only when the last of those is returned.
    SH::ReleaseContextRef(SH::RefOwner::Signaling);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), 2u) << "an unknown signaling context took none";
    EXPECT_TRUE(SH::IsRunning());
    SH::ReleaseContextRef(SH::RefOwner::Matching2);
    EXPECT_TRUE(SH::IsRunning());
    SH::ReleaseContextRef(SH::RefOwner::Matching2);
    EXPECT_FALSE(SH::IsRunning());
    SH::ReleaseContextRef(SH::RefOwner::Matching2);
    EXPECT_EQ(SH::ContextRefs(SH::RefOwner::Matching2), 0u);
    EXPECT_EQ(GetSignalingState().context_refs, 0u);
}

TEST_F(SignalingHandlerTest, WithoutATransportARoundSendsNothing) {
    SignalingTest::Get().transport_up = false;
    // This pending transport has an Offer due at once. The first round's silence therefore comes
    // from the missing transport to send on, and the second round sends that Offer as soon as it
    // is back.
    MakeTransport();
    s64 last = 0;
    EXPECT_FALSE(SH::RunRound(last));
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(SignalingTest::Get().sync_calls, 0u);
    SignalingTest::Get().transport_up = true;
    EXPECT_TRUE(SH::RunRound(last));
    EXPECT_EQ(SignalingTest::Get().sync_calls, 1u);
    EXPECT_EQ(SentHandshakes(TakeSent()).size(), 1u);
}

// libSceNpSignaling's connections on the transports: the library is initialised and context 1 is
// alice's.
class SignalingSig1Test : public SignalingHandlerTest {
protected:
    void SetUp() override {
        // The base SetUp runs first because it resets the shared state; the flag is then set on
        // top of it.
        SignalingHandlerTest::SetUp();
        SignalingMutexGuard guard(state);
        state.initialized = true;
    }
    void TearDown() override {
        {
            SignalingMutexGuard guard(state);
            // Reset does not touch this flag, so it has to be switched off here or the next test
            // in the process would find the library initialised.
            state.initialized = false;
        }
        SignalingHandlerTest::TearDown();
    }
    // Passes the NpId together with the online id inside it, and returns the library's result
    // code; the connection id comes back through out.
    static s32 Activate(const char* peer, s32* out, s32 ctx = 1) {
        const OrbisNpId npid = NpIdFromOnlineId(Id(peer));
        return SH::ActivateSig1(ctx, npid, npid.handle, out);
    }
    std::size_t Queued() {
        SignalingMutexGuard guard(state);
        return state.pending_activations.size();
    }
    // Adds connections and transports together, so a refusal that leaves either kind behind is
    // noticed by a single comparison with zero.
    std::size_t Records() {
        SignalingMutexGuard guard(state);
        return state.connections.size() + state.peer_transports.size();
    }
};

TEST_F(SignalingSig1Test, RefusalsComeInOrderAndLeaveNoRecord) {
    struct Case {
        const char* name;
        bool initialized;
        s32 ctx;
        const char* peer;
        bool budget_spent;
        bool out;
        u32 result;
    };
    // Some rows break several conditions at once to show which is tested first. The null pointer
    // row is also uninitialised, in an unknown context, aimed at alice herself and out of budget,
    // yet the null pointer is what gets reported. In the same way the own NpId wins over the spent
    // budget.
    const Case cases[] = {
        {"null out", false, 9, "alice", true, false, 0x80552715},
        {"not initialised", false, 1, "bob", false, true, 0x80552701},
        {"unknown context", true, 9, "bob", false, true, 0x80552705},
        {"own NpId", true, 1, "alice", true, true, 0x80552716},
        {"budget used up", true, 1, "bob", true, true, 0x8055271A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SignalingMutexGuard guard(state);
            state.initialized = c.initialized;
            NpSignalingContext& ctx = state.contexts[1];
            // The budget is in force for the SDK version set here; with 0 the empty budget is not
            // held against the call. Since the last update is set to the present, no elapsed time
            // can add to the budget before the call is judged.
            ctx.compiled_sdk_version = c.budget_spent ? kActivationBudgetSdk : 0;
            ctx.activate_budget_us = 0;
            ctx.activate_last_update_us = NowUs();
        }
        // A marker that no successful call would leave behind: if it is still -7 afterwards, the
        // refusal did not write to the caller's variable.
        s32 conn = -7;
        EXPECT_EQ(static_cast<u32>(Activate(c.peer, c.out ? &conn : nullptr, c.ctx)), c.result);
        EXPECT_EQ(conn, -7);
        EXPECT_EQ(Records(), 0u);
        EXPECT_EQ(Queued(), 0u);
    }
}

TEST_F(SignalingSig1Test, ActivatingOnePeerTwiceReusesTheConnectionAndQueuesOnce) {
    s32 first = 0;
    s32 second = 0;
    ASSERT_EQ(Activate("bob", &first), 0);
    // The second call succeeds like the first, but finds the pending connection through the index,
    // returns its id and adds nothing to the queue.
    ASSERT_EQ(Activate("bob", &second), 0);
    EXPECT_EQ(first, second);
    SignalingMutexGuard guard(state);
    ASSERT_EQ(state.pending_activations.size(), 1u);
    EXPECT_EQ(state.pending_activations[0].conn_id, first);
    EXPECT_EQ(state.pending_activations[0].peer_online_id, "bob");
    EXPECT_TRUE(state.pending_activations[0].start_handshake);
    const ConnectionInfo& conn = state.connections.at(first);
    EXPECT_EQ(conn.status, SH::kStatusPending);
    EXPECT_EQ(conn.transport_id, SH::FindTransportByOnlineIdLocked("bob"));
    EXPECT_TRUE(conn.locally_activated);
    EXPECT_EQ(state.npid_to_conn.at(MakeCtxNpIdKey(1, NpIdFromOnlineId(Id("bob")))), first);
}

TEST_F(SignalingSig1Test, AnEstablishedTransportDeliversTheEventsAtOnceWithoutAHandshake) {
    const s32 id = MakeTransport();
    SetState(id, ConnState::Established, SH::kStatusActive);
    // With local set to false the connection looks as though the peer had asked first. The
    // activation below adds the local side, and with both sides set the mutual event follows the
    // established one immediately.
    const s32 earlier = AddConnection(id, "bob", false); // made by the peer's activation request
    {
        SignalingMutexGuard guard(state);
        state.connections[earlier].peer_activated = true;
    }
    s32 conn = 0;
    ASSERT_EQ(Activate("bob", &conn), 0);
    EXPECT_EQ(conn, earlier);
    EXPECT_TRUE(SentHandshakes(TakeSent()).empty());
    const auto events = StagedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventEstablished));
    EXPECT_EQ(events[1].event, static_cast<u32>(SH::kEventMutualActivated));
    EXPECT_EQ(events[0].conn, conn);
    SignalingMutexGuard guard(state);
    // An entry is queued even so, because the peer still has to be told of the activation. Its
    // flag is off since the transport needs no further handshake.
    ASSERT_EQ(state.pending_activations.size(), 1u);
    EXPECT_FALSE(state.pending_activations[0].start_handshake);
}

TEST_F(SignalingSig1Test, AConnectionLeftInactiveIsReplacedByANewOne) {
    s32 old = 0;
    ASSERT_EQ(Activate("bob", &old), 0);
    {
        SignalingMutexGuard guard(state);
        // An inactive connection is finished but still listed in the index. Activating the peer
        // again must not hand it out: the old record is removed and the caller gets a new id in
        // the pending state.
        state.connections[old].status = SH::kStatusInactive;
    }
    s32 fresh = 0;
    ASSERT_EQ(Activate("bob", &fresh), 0);
    EXPECT_NE(fresh, old);
    SignalingMutexGuard guard(state);
    EXPECT_FALSE(state.connections.contains(old));
    EXPECT_EQ(state.connections.at(fresh).status, SH::kStatusPending);
}

TEST_F(SignalingSig1Test, DeactivateAndTerminateTellThePeerAsTheTransportAllowsAndEndWithDead) {
    struct Case {
        const char* name;
        bool terminate;
        bool established;
        std::optional<ControlReason> close;
    };
    // The close column is the reason expected in the Close sent to the peer, or nullopt for no
    // Close. Deactivating while still pending is the one case that sends none; terminating sends
    // one in both states.
    const Case cases[] = {
        {"deactivate, pending", false, false, std::nullopt},
        {"deactivate, established", false, true, ControlReason::Deactivate},
        {"terminate, pending", true, false, ControlReason::Terminate},
        {"terminate, established", true, true, ControlReason::Terminate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        SetUp();
        const s32 id = MakeTransport();
        if (c.established) {
            SetState(id, ConnState::Established, SH::kStatusActive);
        }
        s32 conn = 0;
        ASSERT_EQ(Activate("bob", &conn), 0);
        {
            std::scoped_lock lock{state.dispatch_mutex};
            // Activating on an established transport has just staged events of its own. They are
            // cleared, and the datagrams sent so far are dropped, so that what is counted below
            // comes from the call under test.
            state.dispatch_queue.clear();
        }
        TakeSent();
        (c.terminate ? SH::TerminateSig1 : SH::DeactivateSig1)(conn);
        std::optional<ControlReason> sent;
        for (const Datagram& d : TakeSent()) {
            if (const auto pkt = DecodeControl(d.bytes); pkt && pkt->kind == ControlKind::Close) {
                sent = pkt->reason;
            }
        }
        EXPECT_EQ(sent, c.close);
        const auto events = StagedEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, static_cast<u32>(SH::kEventDead));
        EXPECT_EQ(events[0].error, 0x80552718u);
        // Whichever way it ended, matchmaking is told with its own code for a local termination,
        // as the transport goes away together with its connection.
        EXPECT_EQ(M2Dead().back().error, static_cast<s32>(0x80550e18));
        SignalingMutexGuard guard(state);
        EXPECT_FALSE(state.connections.contains(conn));
    }
}

TEST_F(SignalingSig1Test, AnUnacknowledgedActivationRequestIsRepeatedEverySecondUntilTheAck) {
    T::SetPeerResolver(SignalingTest::CountingResolver);
    SignalingTest::Get().resolve_addr = kPeerAddr;
    SignalingTest::Get().resolve_port = kPeerPort;
    s32 conn = 0;
    ASSERT_EQ(Activate("bob", &conn), 0);
    // Sends the first request and takes the entry off the queue. From here on
    // ResendActivationRequests is responsible for repeating it.
    SH::ProcessPendingActivations();
    auto requests = [](const std::vector<Datagram>& sent) {
        const std::vector<ControlKind> kinds = SentControls(sent);
        return std::count(kinds.begin(), kinds.end(), ControlKind::ActivationRequest);
    };
    EXPECT_EQ(requests(TakeSent()), 1);
    // The interval includes its end: one microsecond before it nothing is sent, and exactly on it
    // the request is repeated. The timeouts differ in this, as they act only once the limit has
    // been exceeded.
    Advance(SH::kActivationResendUs - 1);
    SH::ResendActivationRequests();
    EXPECT_EQ(requests(TakeSent()), 0);
    Advance(1);
    SH::ResendActivationRequests();
    EXPECT_EQ(requests(TakeSent()), 1);
    FeedControl(ControlKind::ActivationAck);
    Advance(SH::kActivationResendUs);
    SH::ResendActivationRequests();
    EXPECT_EQ(requests(TakeSent()), 0) << "acknowledged";
}

TEST_F(SignalingSig1Test, AConnectionWithoutATransportEndsAfterTheHandshakeTimeout) {
    s32 conn = 0;
    {
        SignalingMutexGuard guard(state);
        conn = AllocateConnectionIdLocked(state);
        ConnectionInfo& c = state.connections[conn];
        c.conn_id = conn;
        c.ctx_id = 1;
        c.status = SH::kStatusPending;
        // With no transport to take a time from, the age of the connection is what the timeout is
        // measured by, so this field has to be set by hand.
        c.created_us = NowUs();
    }
    // At exactly the timeout the connection is still there; one microsecond later the step ends it
    // and removes it from the table.
    Advance(SH::kHandshakeTimeoutUs);
    SH::StepPendingConnections();
    EXPECT_TRUE(StagedEvents().empty());
    Advance(1);
    SH::StepPendingConnections();
    ExpectTimedOut(conn, false);
    SignalingMutexGuard guard(state);
    EXPECT_TRUE(state.connections.empty());
}

// No server: no transport is ever installed and no endpoint resolved; the rounds still end it.
TEST_F(SignalingSig1Test, WithoutAnyTransportAnActivationEndsWithDeadAndTheTimeoutCode) {
    SignalingTest::Get().transport_up = false;
    s32 conn = 0;
    ASSERT_EQ(Activate("bob", &conn), 0);
    SH::ProcessPendingActivations();
    s64 last = 0;
    // These 61 rounds run from 0 to 30.0 s and leave the clock at 30.5 s, so the round after the
    // loop is the first past the limit. RunRound returns false without a transport but must still
    // carry out the timeouts, or the game would wait for an answer that does not come.
    for (int i = 0; i < 61; ++i) {
        EXPECT_FALSE(SH::RunRound(last));
        Advance(500'000);
    }
    SH::RunRound(last);
    EXPECT_TRUE(TakeSent().empty());
    ExpectTimedOut(conn, false);
}

TEST_F(SignalingSig1Test, AnAccountIsFoundAmongTheRoomMembersInIdOrder) {
    auto& handler = NpHandler::GetInstance();
    auto& contexts = handler.GetMatching2ContextManager();
    OrbisNpId owner = NpIdFromOnlineId(Id("alice"));
    u16 m2 = 0;
    ASSERT_EQ(contexts.CreateContext(&owner, 0, &m2, false), 0);
    {
        auto cache = handler.LockMatching2Cache(m2);
        auto member = [](const char* name, u64 account) {
            NpMatching2::MemberCache m;
            m.np_id = NpIdFromOnlineId(Id(name));
            m.account_id = account;
            return m;
        };
        // This entry is inserted first but sits in room 9. The search goes by id, so room 4 comes
        // first; there member 2 has no name and is passed over, and member 3 is the match.
        // Insertion order plays no part.
        cache->rooms[9].members[1] = member("late", 0x77);
        cache->rooms[4].members[3] = member("second", 0x77);
        cache->rooms[4].members[2] = member("", 0x77); // no NpId: skipped
        cache->rooms[4].members[5] = member("carol", 0x88);
    }
    OrbisNpId found{};
    EXPECT_TRUE(SH::FindMatching2MemberNpId(0x77, &found));
    EXPECT_EQ(OnlineIdFromNpId(found), "second");
    EXPECT_TRUE(SH::FindMatching2MemberNpId(0x88, &found));
    EXPECT_EQ(OnlineIdFromNpId(found), "carol");
    // A failed lookup must leave the caller's variable as it was, which the name put in here makes
    // visible.
    OrbisNpId untouched = NpIdFromOnlineId(Id("mark"));
    EXPECT_FALSE(SH::FindMatching2MemberNpId(0x99, &untouched));
    EXPECT_EQ(OnlineIdFromNpId(untouched), "mark");
    contexts.Reset();
}

// The threads on the real clock, with the game's calls on other threads beside them.
TEST_F(SignalingHandlerTest, ThreadsRunBesideGameCallsAndStopWhenTheLastReferenceGoes) {
    // The doubles are installed afresh and the test clock is then removed, so the threads wait and
    // time out in real time. This is done before the first reference is taken, as that is what
    // starts them.
    SignalingTest::Uninstall();
    SignalingTest::Install();
    Libraries::Np::NpSignaling::SetSignalingClockForTest(nullptr);
    T::SetPeerResolver(SignalingTest::CountingResolver);
    SignalingTest::Get().resolve_addr = kPeerAddr;
    SignalingTest::Get().resolve_port = kPeerPort;
    SH::AddContextRef(SH::RefOwner::Signaling);
    std::atomic<bool> stop{false};
    std::vector<std::thread> game;
    for (int g = 0; g < 3; ++g) {
        game.emplace_back([&, g] {
            int i = 0;
            while (!stop.load()) {
                // Each thread cycles through eight names of its own, so transports are reused and
                // closed repeatedly while the runtime works on them. The index is raised here, so
                // the conditions on i further down already see the next value.
                const std::string peer = "peer" + std::to_string(g) + "_" + std::to_string(i++ % 8);
                s32 id = 0;
                {
                    SignalingMutexGuard guard(state);
                    id = SH::EnsureTransportLocked(Id("alice"), Id(peer.c_str()), NpIdFromOnlineId(Id(peer.c_str())),
                                                   kPeerAddr, htons(static_cast<u16>(5000 + g)));
                    const s32 conn = AllocateConnectionIdLocked(state);
                    ConnectionInfo& c = state.connections[conn];
                    c.conn_id = conn;
                    c.ctx_id = 1;
                    c.transport_id = id;
                    c.status = 1;
                    c.online_id = Id(peer.c_str());
                    state.pending_activations.push_back({conn, peer, true});
                    // The entry is added and the activation thread woken while the state mutex is
                    // held, so the wake-up cannot fall between that thread's look at the queue and
                    // its wait.
                    state.activation_cv.notify_one();
                }
                SH::StartTransportHandshakeInitiator(id);
                {
                    std::scoped_lock lock{SignalingTest::Get().mutex};
                    const auto ack = EncodeHandshake(Handshake(HandshakeKind::Accept, peer.c_str()));
                    // The packet is left in the double's inbound queue for the runtime thread to
                    // pick up, so it is handled there and not on this thread. Feed, in contrast,
                    // would process it right here.
                    SignalingTest::Get().inbound_signaling.push_back(
                        Datagram{false, std::vector<u8>(ack.begin(), ack.end()), kPeerAddr,
                                 htons(static_cast<u16>(5000 + g))});
                }
                if (i % 5 == 0) {
                    // The reference taken before the loop is still held, so this pair must neither
                    // stop the running threads nor start a second set, even when three threads do
                    // it at once.
                    SH::AddContextRef(SH::RefOwner::Matching2);
                    SH::ReleaseContextRef(SH::RefOwner::Matching2);
                }
                if (i % 3 == 0) {
                    // The transport may have been used by the runtime, or have had its Accept
                    // queued, a moment ago. Closing it by id here tests that the other threads
                    // cope with a transport that vanishes between two of their steps.
                    SH::CloseTransportAndDispatchDead(id, SH::kErrorTimeout, SH::kMatching2ErrorTimeout);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
    // The game threads are joined before the counts are read and the last reference is released,
    // so nothing else changes the references from here on.
    for (auto& t : game) {
        t.join();
    }
    EXPECT_GT(SignalingTest::Get().sync_calls.load(), 5u) << "the runtime thread ran rounds";
    EXPECT_GT(SignalingTest::Get().resolve_calls.load(), 0u) << "the activation thread resolved";
    EXPECT_TRUE(SH::IsRunning());
    SH::ReleaseContextRef(SH::RefOwner::Signaling);
    EXPECT_FALSE(SH::IsRunning());
    // The count is read after the release has returned. If it is unchanged 30 ms later, the
    // runtime thread had really ended by then and was not merely asked to stop.
    const u64 rounds = SignalingTest::Get().sync_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(SignalingTest::Get().sync_calls.load(), rounds) << "no round after the stop";
    SignalingMutexGuard guard(state);
    std::set<s32> ids;
    for (const auto& [id, t] : state.peer_transports) {
        // After all the creating and closing, each transport must still be filed under the id it
        // carries itself; a mismatch would point to an id reused while its old record was in use.
        EXPECT_EQ(id, t.transport_id);
        EXPECT_TRUE(ids.insert(id).second);
    }
}

} // namespace signaling_handler_test
