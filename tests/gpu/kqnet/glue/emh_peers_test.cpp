// The session's peers table: the reach rules for member objects as one table, upserts that keep
// the signaling state and punch only on a changed address (watched on real loopback sockets),
// provisional ids and their limit, and the delivery filter's view of known addresses.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh_p2p_fixture.h"

using namespace EmhTest;
using ::testing::HasSubstr;

namespace emh_peers_test {

using Json = nlohmann::json;

// Each case needs an empty table to begin with: the last one expects 0xFF00 as its first id and
// exactly 256 peers at the end.
class EmhPeers : public P2pFixture {};

// Each row goes in alone as a one-member array and is read back by id. By these rows the mapped
// endpoint is used only when its address differs from both the LAN and the advertised address;
// otherwise the advertised one is used, and the LAN endpoint when none is advertised.
TEST_F(EmhPeers, MemberObjectsFollowTheReachRules) {
    // The fields addr and port hold the endpoint the peer should be reached at, local and
    // local_port its LAN endpoint. Nothing after stored is read when stored is false.
    struct Case {
        const char* name;
        Json member;
        bool stored;
        std::uint16_t id;
        const char* addr;
        std::uint16_t port;
        const char* local;
        std::uint16_t local_port;
    };
    // Member ids are cut to 16 bits (65537 becomes 1, 65536 becomes 0, which is refused), but
    // ports are not: 70000 would be cut to 4464, a wrong port that looks valid. Rows 0 and 2 are
    // used again by index below, so new rows belong at the end.
    const Case cases[] = {
        {"mapped differs from both", {{"MemberId", 2}, {"OnlineId", "a"}, {"Addr", "10.0.0.2"}, {"Port", 3658},
                                      {"LocalAddr", "192.168.1.2"}, {"LocalPort", 3658},
                                      {"MappedAddr", "203.0.113.9"}, {"MappedPort", 50000}},
         true, 2, "203.0.113.9", 50000, "192.168.1.2", 3658},
        {"mapped equals the LAN address", {{"MemberId", 3}, {"Addr", "10.0.0.3"}, {"Port", 3658},
                                           {"LocalAddr", "192.168.1.3"}, {"LocalPort", 3659},
                                           {"MappedAddr", "192.168.1.3"}, {"MappedPort", 4000}},
         true, 3, "10.0.0.3", 3658, "192.168.1.3", 3659},
        {"mapped equals the advertised address, other port", {{"MemberId", 4}, {"Addr", "10.0.0.4"}, {"Port", 3658},
                                                              {"MappedAddr", "10.0.0.4"}, {"MappedPort", 4000}},
         true, 4, "10.0.0.4", 3658, "0.0.0.0", 0},
        {"no advertised address: the LAN endpoint", {{"MemberId", 5}, {"LocalAddr", "192.168.1.5"}, {"LocalPort", 3700}},
         true, 5, "192.168.1.5", 3700, "192.168.1.5", 3700},
        {"mapped port out of range", {{"MemberId", 6}, {"Addr", "10.0.0.6"}, {"Port", 3658},
                                      {"MappedAddr", "203.0.113.6"}, {"MappedPort", 70000}},
         true, 6, "10.0.0.6", 3658, "0.0.0.0", 0},
        {"advertised port out of range is unknown, not cut", {{"MemberId", 7}, {"Addr", "10.0.0.7"}, {"Port", 70000}},
         true, 7, "10.0.0.7", 0, "0.0.0.0", 0},
        {"bad address text", {{"MemberId", 8}, {"Addr", "10.0.0"}, {"Port", 1}, {"LocalAddr", "x"}}, true, 8, "0.0.0.0",
         0, "0.0.0.0", 0},
        {"member id 65537 is 1", {{"MemberId", 65537}, {"Addr", "10.0.0.1"}, {"Port", 9}}, true, 1, "10.0.0.1", 9,
         "0.0.0.0", 0},
        {"member id as text", {{"MemberId", "9"}, {"Addr", "10.0.0.9"}, {"Port", 9}}, true, 9, "10.0.0.9", 9, "0.0.0.0", 0},
        {"member id 0", {{"MemberId", 0}, {"Addr", "10.0.0.10"}}, false, 0, "", 0, "", 0},
        {"member id missing", {{"Addr", "10.0.0.11"}}, false, 0, "", 0, "", 0},
        {"member id not a number", {{"MemberId", Json::array()}}, false, 0, "", 0, "", 0},
        {"member id 65536 is 0", {{"MemberId", 65536}}, false, 0, "", 0, "", 0},
        {"not an object", Json("member"), false, 0, "", 0, "", 0},
    };
    for (const Case& c : cases) {
        // Without this, peers of earlier rows would make the empty-table check of a refused row
        // fail.
        KqEmh::PeersClear();
        EXPECT_EQ(KqEmh::PeersFromMembers(Json::array({c.member}), KqEmh::kMaxRoomMembers), c.stored ? 1 : 0) << c.name;
        if (!c.stored) {
            EXPECT_TRUE(KqEmh::PeersAll().empty()) << c.name;
            continue;
        }
        KqEmh::Peer p;
        // A failure here ends the whole case, not just this row, as p would hold nothing worth
        // comparing.
        ASSERT_TRUE(KqEmh::PeersGet(c.id, &p)) << c.name;
        EXPECT_EQ(p.addr, Ip(c.addr)) << c.name;
        EXPECT_EQ(p.port, c.port) << c.name;
        EXPECT_EQ(p.local_addr, Ip(c.local)) << c.name;
        EXPECT_EQ(p.local_port, c.local_port) << c.name;
    }
    EXPECT_EQ(KqEmh::PeersFromMembers(Json::object(), KqEmh::kMaxRoomMembers), 0);
    // Every address a member object names is a known source, also the one it is not reached at.
    KqEmh::PeersClear();
    KqEmh::PeersFromMembers(Json::array({cases[0].member, cases[2].member}), KqEmh::kMaxRoomMembers);
    for (const char* a : {"203.0.113.9", "10.0.0.2", "192.168.1.2", "10.0.0.4"}) {
        EXPECT_TRUE(KqEmh::PeersKnowsAddress(Ip(a))) << a;
    }
    // This address belongs to row 1, stored earlier in the loop, so clearing the table must also
    // forget its addresses.
    EXPECT_FALSE(KqEmh::PeersKnowsAddress(Ip("10.0.0.3")));
    KqEmh::PeersErase(2);
    EXPECT_FALSE(KqEmh::PeersKnowsAddress(Ip("203.0.113.9")));
    EXPECT_EQ(KqEmh::PeersAll().size(), 1u);
}

TEST_F(EmhPeers, UpsertsKeepTheSignalingStateAndLookupsFindPeers) {
    KqEmh::Peer p;
    p.member_id = 3;
    p.online_id = "alice";
    p.addr = Ip("10.1.1.1");
    p.port = 1000;
    KqEmh::PeersUpsert(p);
    KqEmh::PeersSetConn(3, 77, 2);
    KqEmh::PeersSetConn(4, 1, 1); // unknown: nothing
    p.port = 1001;
    // The conn_id and status of p were never set here, so the 77 and 2 read back below can only
    // come from the stored entry, while port 1001 comes from p.
    KqEmh::PeersUpsert(p);
    KqEmh::Peer got;
    ASSERT_TRUE(KqEmh::PeersFindOnline("alice", &got));
    EXPECT_EQ(got.conn_id, 77u);
    EXPECT_EQ(got.sig_status, 2);
    EXPECT_EQ(got.port, 1001);
    // A null result pointer asks only whether the peer exists; setting the connection of unknown
    // member 4 must not have created it.
    EXPECT_FALSE(KqEmh::PeersGet(4, nullptr));
    EXPECT_FALSE(KqEmh::PeersFindOnline("bob", nullptr));
}

// Checks that expect a probe allow a long wait, which ends as soon as one arrives. Checks that
// expect none run to their full limit, so theirs is short.
TEST_F(EmhPeers, PunchingStartsOnlyWhenAnAddressChanged) {
    auto port = Open();
    ASSERT_TRUE(port);
    UdpSocket peer;
    UdpSocket lan;
    UdpSocket lan2;
    KqEmh::Peer p;
    p.member_id = 5;
    p.online_id = "carol";
    p.addr = Ip("127.0.0.1");
    p.port = peer.Port();
    p.local_addr = Ip("127.0.0.1");
    p.local_port = lan.Port();
    StdoutCapture capture;
    KqEmh::PeersUpsert(p);
    Bytes probe;
    ASSERT_TRUE(peer.Recv(probe, 30000));
    EXPECT_EQ(probe, Bytes(kProbe, kProbe + 8));
    // The peer answers, so that punch ends within a round. Its line comes after its last probes:
    // every probe it counts is taken, a round each to the peer's two endpoints.
    peer.SendTo(port_number_, {'o', 'k'});
    int probes = 0;
    ASSERT_TRUE(Eventually([&] {
        const std::string so_far = CapturedSoFar(1);
        const std::size_t at = so_far.find("EMH: net: punch carol ");
        const std::size_t count = so_far.find(" probes, ", at);
        // The line may be captured only in part, so both markers must be there before the number
        // is read.
        if (at == std::string::npos || count == std::string::npos) {
            return false;
        }
        // The number sits between the last space before the marker and the marker itself: in "...
        // 6 probes, " this reads 6.
        probes = std::atoi(so_far.c_str() + so_far.rfind(' ', count - 1) + 1);
        return true;
    }));
    ASSERT_GE(probes, 4);
    EXPECT_EQ(probes % 2, 0);
    // Empties both sockets, since a leftover probe would look like a new punch below. With 6
    // probes there are 3 rounds: lan reads 3, peer only 2, its first having been taken above.
    for (int round = 0; round < probes / 2; ++round) {
        EXPECT_TRUE(round == 0 || peer.Recv(probe, 30000)) << round;
        EXPECT_TRUE(lan.Recv(probe, 30000)) << round;
    }
    p.conn_id = 9;
    KqEmh::PeersUpsert(p); // same four fields: no punch
    EXPECT_FALSE(peer.Recv(probe, 700));
    // Nothing was sent to lan2 before, so a probe there must come from this upsert.
    p.local_port = lan2.Port(); // only the LAN port changed: punch
    KqEmh::PeersUpsert(p);
    EXPECT_TRUE(lan2.Recv(probe, 30000));
    // The local player is never punched.
    UdpSocket self;
    KqEmh::Peer me;
    me.member_id = 6;
    me.online_id = KqEmh::OnlineId();
    me.addr = Ip("127.0.0.1");
    me.port = self.Port();
    KqEmh::PeersUpsert(me);
    EXPECT_FALSE(self.Recv(probe, 700));
}

// The range 0xFF00 to 0xFFFF holds 256 ids; one more would wrap to 0 in 16 bits.
TEST_F(EmhPeers, ProvisionalIdsStartAt0xFF00AndStopAfter256) {
    const KqEmh::Peer a = KqEmh::PeersProvisional("dave", Ip("10.2.2.2"), 2000);
    const KqEmh::Peer b = KqEmh::PeersProvisional("erin", Ip("10.2.2.3"), 2001);
    EXPECT_EQ(a.member_id, 0xFF00);
    EXPECT_EQ(b.member_id, 0xFF01);
    // A known online id keeps its provisional id and takes the new address. It uses up no further
    // id, which is why the loop below expects 0xFF02 first.
    const KqEmh::Peer a2 = KqEmh::PeersProvisional("dave", Ip("10.2.2.4"), 2002);
    EXPECT_EQ(a2.member_id, 0xFF00);
    EXPECT_EQ(a2.addr, Ip("10.2.2.4"));
    EXPECT_TRUE(KqEmh::PeersKnowsAddress(Ip("10.2.2.4")));
    for (int i = 2; i < 256; ++i) {
        EXPECT_EQ(KqEmh::PeersProvisional("p" + std::to_string(i), Ip("10.3.0.1"), 1).member_id, 0xFF00 + i);
    }
    StdoutCapture capture;
    const KqEmh::Peer none = KqEmh::PeersProvisional("one-too-many", Ip("10.3.0.2"), 1);
    EXPECT_THAT(capture.Text(), HasSubstr("provisional ids are in use; one-too-many gets none"));
    EXPECT_EQ(none.member_id, 0);
    EXPECT_FALSE(KqEmh::PeersGet(0, nullptr));
    EXPECT_EQ(KqEmh::PeersAll().size(), 256u);
    // No id wrapped into a real member's range.
    EXPECT_EQ(KqEmh::PeersAll().front().member_id, 0xFF00);
}

} // namespace emh_peers_test
