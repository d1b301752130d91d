// The session back end's P2P UDP port on loopback: its wire formats byte for byte, STUN against a
// responder written here and against coturn (with tshark decoding what was exchanged), the relay
// against a stand-in, delivery by virtual port with hostile senders, hole punching (also between
// two processes, and between namespaces through an nftables masquerade) and the port fallback inside
// a private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../core/net/private_network.h"
#include "emh_p2p_fixture.h"
#include "gpu/kqnet/process_status.h"
#include "loopback_server.h"

using namespace EmhTest;
using namespace KqEmh::Detail;
using ::testing::HasSubstr;
using ::testing::Not;

namespace emh_net_test {

const std::uint8_t kTxid[12] = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4, 0xC1, 0xC2, 0xC3, 0xC4};
const std::uint8_t kToken[8] = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes Header(std::uint16_t src, std::uint16_t dst) {
    std::uint8_t h[6];
    const std::size_t n = WriteP2pHeader(src, dst, h);
    return Bytes(h, h + n);
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EmhP2pWire, GoldenBytes) {
    const Bytes packet = {0xFF, 0xC3, 0x01, 0x02, 'h', 'i'};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* hex;
    };
    const std::uint8_t relay_token[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    const Case cases[] = {
        {"short header", Header(1, 2), "ffc30102"},
        {"short header at 255", Header(255, 0), "ffc3ff00"},
        {"long header", Header(256, 3), "ff8301000003"},
        {"long header, both high", Header(0x1234, 0xABCD), "ff831234abcd"},
        {"relay frame out", WrapRelayFrame(relay_token, htons(40001), packet), "fb521020304050607080" "9c41" "ffc30102" "6869"},
        {"probe", Bytes(kProbe, kProbe + 8), "fe6b716870000000"},
        {"binding request", BuildBindingRequest(kTxid, nullptr), "000100002112a442a1a2a3a4b1b2b3b4c1c2c3c4"},
        {"binding request with relay", BuildBindingRequest(kTxid, kToken),
         "000100102112a442a1a2a3a4b1b2b3b4c1c2c3c4" "8100000c6b717231" "0102030405060708"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(c.bytes), c.hex) << c.name;
    }
    // The relay frame towards this PC is read back, sender's port and packet.
    const Bytes in = Cat({0xFB, 0x72, 0x9C, 0x42}, packet);
    const std::optional<RelayFrameIn> frame = ReadRelayFrame(in);
    ASSERT_TRUE(frame);
    EXPECT_EQ(ntohs(frame->port_nbo), 40002);
    EXPECT_EQ(Bytes(frame->packet.begin(), frame->packet.end()), packet);
    EXPECT_FALSE(ReadRelayFrame(Bytes{0xFB, 0x72, 0x00}));
    EXPECT_FALSE(ReadRelayFrame(Bytes{0xFB, 0x52, 0x00, 0x01}));
}

TEST(EmhP2pWire, HeaderReaderTakesEveryFlagFormAndRejectsShortDatagrams) {
    struct Case {
        Bytes bytes;
        bool present;
        std::uint16_t src, dst;
        std::size_t length;
    };
    const Case cases[] = {
        {{0xFF, 0xC3, 7, 9, 'x'}, true, 7, 9, 4},
        {{0xFF, 0x83, 0x01, 0x00, 0x00, 0x02}, true, 256, 2, 6},
        {{0xFF, 0x40, 5, 6}, true, 5, 6, 4},                                 // other bits unexamined
        {{0xFF, 0xE3, 0xAA, 0xBB, 0xCC, 0xDD, 3, 4}, true, 3, 4, 8},         // 0x20: a 4-byte field first
        {{0xFF, 0xA3, 0xAA, 0xBB, 0xCC, 0xDD, 0, 3, 0, 4}, true, 3, 4, 10},
        {{0xFF, 0xC3, 1}, false, 0, 0, 0},                                   // 3 bytes
        {{0xFF, 0x83, 0, 1, 0}, false, 0, 0, 0},                             // 5 bytes, long form
        {{0xFF, 0xE3, 0xAA, 0xBB, 0xCC, 0xDD, 3}, false, 0, 0, 0},
        {{0xFE, 0xC3, 1, 2}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto h = ReadP2pHeader(c.bytes);
        ASSERT_EQ(h.has_value(), c.present) << Hex(c.bytes);
        if (h) {
            EXPECT_EQ(h->src_vport, c.src) << Hex(c.bytes);
            EXPECT_EQ(h->dst_vport, c.dst) << Hex(c.bytes);
            EXPECT_EQ(h->length, c.length) << Hex(c.bytes);
        }
    }
}

Bytes Attr(std::uint16_t type, const Bytes& value) {
    Bytes a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    a.insert(a.end(), value.begin(), value.end());
    while (a.size() % 4 != 0) {
        a.push_back(0);
    }
    return a;
}

Bytes Answer(const Bytes& attrs, std::uint16_t type = 0x0101) {
    const Bytes request = BuildBindingRequest(kTxid, nullptr);
    Bytes a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(attrs.size() >> 8), static_cast<std::uint8_t>(attrs.size())};
    a.insert(a.end(), request.begin() + 4, request.begin() + 20);
    return Cat(a, attrs);
}

TEST(EmhP2pWire, BindingAnswersAreReadAsTheTableSays) {
    const Bytes request = BuildBindingRequest(kTxid, nullptr);
    const std::uint8_t* txid16 = request.data() + 4;
    // 192.0.2.10:5000 plain; 198.51.100.7:6000 XORed with the cookie.
    const Bytes mapped = Attr(0x0001, {0, 1, 0x13, 0x88, 192, 0, 2, 10});
    const Bytes xored = Attr(0x0020, {0, 1, 0x17 ^ 0x21, 0x70 ^ 0x12, 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42});
    const Bytes xored_8020 = Attr(0x8020, {0, 1, 0x17 ^ 0x21, 0x70 ^ 0x12, 198 ^ 0x21, 51 ^ 0x12, 100 ^ 0xA4, 7 ^ 0x42});
    const Bytes offer = Attr(0x8101, {'k', 'q', 'r', '1', 9, 9, 9, 9, 9, 9, 9, 9, 0x9C, 0x41, 203, 0, 113, 5, 0x1F, 0x90});
    struct Case {
        const char* name;
        Bytes datagram;
        bool ok;
        const char* addr;
        std::uint16_t port;
        bool relay;
    };
    Bytes wrong_id = Answer(mapped);
    wrong_id[19] ^= 1;
    Bytes long_length = Answer(mapped);
    long_length[3] += 4;
    const Case cases[] = {
        {"MAPPED-ADDRESS", Answer(mapped), true, "192.0.2.10", 5000, false},
        {"XOR-MAPPED-ADDRESS", Answer(xored), true, "198.51.100.7", 6000, false},
        {"XOR-MAPPED-ADDRESS as 0x8020", Answer(xored_8020), true, "198.51.100.7", 6000, false},
        {"both: MAPPED wins", Answer(Cat(xored, mapped)), true, "192.0.2.10", 5000, false},
        {"relay offer", Answer(Cat(mapped, offer)), true, "192.0.2.10", 5000, true},
        {"wrong transaction id", wrong_id, false, "", 0, false},
        {"length past the datagram", long_length, false, "", 0, false},
        {"a request, not an answer", Answer(mapped, 0x0001), false, "", 0, false},
        {"no mapped address", Answer(offer), false, "", 0, false},
        {"IPv6 family", Answer(Attr(0x0001, {0, 2, 0x13, 0x88, 192, 0, 2, 10})), false, "", 0, false},
        {"address 0", Answer(Attr(0x0001, {0, 1, 0x13, 0x88, 0, 0, 0, 0})), false, "", 0, false},
        {"port 0", Answer(Attr(0x0001, {0, 1, 0, 0, 192, 0, 2, 10})), false, "", 0, false},
        {"attribute past the end", Cat(Answer(mapped), Attr(0x0001, {0, 1, 1, 1, 1, 1, 1, 1})), true, "192.0.2.10",
         5000, false},
    };
    for (const Case& c : cases) {
        BindingAnswer answer;
        ASSERT_EQ(ParseBindingResponse(c.datagram, txid16, answer), c.ok) << c.name;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(answer.addr, Ip(c.addr)) << c.name;
        EXPECT_EQ(answer.port, c.port) << c.name;
        EXPECT_EQ(answer.relay.present, c.relay) << c.name;
        if (c.relay) {
            EXPECT_EQ(answer.relay.token[0], 9);
            EXPECT_EQ(answer.relay.vport, 40001);
            EXPECT_EQ(answer.relay.observed_addr, Ip("203.0.113.5"));
            EXPECT_EQ(answer.relay.observed_port, 8080);
        }
    }
}

class EmhP2pPort : public P2pFixture {};

TEST_F(EmhP2pPort, StunReportsTheLoopbackAddressAndTheBoundPortAndTsharkDecodesTheExchange) {
    StunPeer stun;
    ASSERT_TRUE(stun.Start());
    for (const char* mode : {"mapped", "xor", "both"}) {
        ASSERT_EQ(stun.Do(std::string{"mode "} + mode), "ok");
        std::uint32_t addr = 0;
        std::uint16_t port = 0;
        ASSERT_TRUE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 2000, &addr, &port, nullptr)) << mode;
        EXPECT_EQ(addr, Ip("127.0.0.1")) << mode;
        EXPECT_EQ(port, port_number_) << mode; // "both" also carries 10.9.8.7:4321 as XOR-MAPPED
    }
    // The own endpoint records the round trip.
    KqEmh::Detail::MappedRefresh(true, "127.0.0.1:" + std::to_string(stun.Port()), "");
    EXPECT_GT(KqEmh::StunRttUs(), 0);
    EXPECT_EQ(Mapped(), (std::pair<std::string, int>{"127.0.0.1", port_number_}));

    const std::filesystem::path pcap =
        std::filesystem::temp_directory_path() / ("kq_emh_stun_" + std::to_string(::getpid()) + ".pcap");
    ASSERT_EQ(stun.Do("pcap " + pcap.string()), "ok");
    if (::access("/usr/bin/tshark", X_OK) != 0) {
        std::filesystem::remove(pcap);
        GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
    }
    const std::string out = pcap.string() + ".txt";
    const std::string command = "/usr/bin/tshark -r " + pcap.string() + " -d udp.port==" + std::to_string(stun.Port()) +
                                ",stun -T fields -E separator=, -e stun.type -e stun.att.ipv4 -e stun.att.port "
                                "-e stun.att.ipv4-xord > " + out + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in{out};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::filesystem::remove(pcap);
    std::filesystem::remove(out);
    ASSERT_GE(lines.size(), 8u);
    const std::string port_text = std::to_string(port_number_);
    EXPECT_EQ(lines[0], "0x0001,,,");                                // a Binding request, no attribute
    EXPECT_EQ(lines[1], "0x0101,127.0.0.1," + port_text + ",");       // MAPPED-ADDRESS
    EXPECT_EQ(lines[3], "0x0101,127.0.0.1," + port_text + ",5e12a443"); // XOR-MAPPED-ADDRESS, decoded
}

TEST_F(EmhP2pPort, CoturnAnswersAndIgnoresTheOptionalRelayAttribute) {
    if (::access("/usr/bin/turnserver", X_OK) != 0) {
        GTEST_SKIP() << "coturn is not installed (tools/setup.sh installs it)";
    }
    KqTest::LoopbackServer coturn{SOCK_DGRAM};
    const std::uint16_t stun_port = coturn.Port();
    ASSERT_NE(stun_port, 0);
    const std::string dir = std::filesystem::temp_directory_path() / ("kq_emh_coturn_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // UDP only: a TCP listener on the same port number would wait for as long as any TCP socket of
    // the machine holds that number, and coturn answers nothing meanwhile (seconds, or for good,
    // among a busy machine's connections).
    ASSERT_TRUE(coturn.Run({"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
                            "--listening-port=" + std::to_string(stun_port), "--no-cli", "--no-tcp", "--no-tls",
                            "--no-dtls", "--log-file=" + dir + "/log", "--simple-log", "--no-stdout-log",
                            "--pidfile=" + dir + "/pid", "--userdb=" + dir + "/turndb"}));
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    KqEmh::Relay relay;
    bool answered = false;
    // coturn takes a moment to listen: several seconds on a loaded machine.
    for (int i = 0; i < 80 && !answered; ++i) {
        answered = KqEmh::P2pStun("127.0.0.1", stun_port, 250, &addr, &port, &relay);
    }
    std::string log;
    if (!answered) {
        std::ifstream in{dir + "/log"};
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(answered) << "coturn's log:\n" << log;
    EXPECT_EQ(addr, Ip("127.0.0.1"));
    EXPECT_EQ(port, port_number_);
    EXPECT_FALSE(relay.present);
}

TEST_F(EmhP2pPort, ASecondQueryWhileOneIsPendingFailsAtOnce) {
    StunPeer stun;
    ASSERT_TRUE(stun.Start());
    ASSERT_EQ(stun.Do("mode silent"), "ok");
    std::thread first([&] { EXPECT_FALSE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 3000, nullptr, nullptr, nullptr)); });
    ASSERT_TRUE(WaitFor([&] { return stun.Log().size() == 1; }, 30000));
    // At once: well within either query's 3 s, with room for a busy machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 3000, nullptr, nullptr, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{1000});
    first.join();
    EXPECT_EQ(stun.Log().size(), 1u);
}

TEST_F(EmhP2pPort, UnmatchedLateAndForeignAnswersAreNeitherTakenNorDelivered) {
    StunPeer stun;
    ASSERT_TRUE(stun.Start());
    KnowLoopbackPeer(stun.Port()); // even from a peer's address, a stray STUN answer is no game data
    auto port = Open();
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 1, 11);
    for (const char* mode : {"wrongtxid", "otherport"}) {
        ASSERT_EQ(stun.Do(std::string{"mode "} + mode), "ok");
        EXPECT_FALSE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 500, nullptr, nullptr, nullptr)) << mode;
    }
    ASSERT_EQ(stun.Do("mode mapped"), "ok");
    ASSERT_EQ(stun.Do("late 600"), "ok");
    EXPECT_FALSE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 200, nullptr, nullptr, nullptr));
    Datagram d;
    // The wrong-id answer came from the server: dropped. The other port's answer is not from a
    // queried server, so it is plain data from a known address; the late one is dropped.
    ASSERT_TRUE(Pop(*queue, d, 30000));
    EXPECT_EQ(ntohs(d.port), stun.OtherPort());
    EXPECT_FALSE(Pop(*queue, d, 800));
    // The late answer comes when the responder's timer runs, which a busy machine delays.
    EXPECT_TRUE(WaitFor([&] { return port->dropped_stun.load() >= 2u; }, 30000));
    EXPECT_EQ(port->dropped_stun.load(), 2u);
    // The port answers again once the late one is gone.
    ASSERT_EQ(stun.Do("late 0"), "ok");
    EXPECT_TRUE(KqEmh::P2pStun("127.0.0.1", stun.Port(), 1000, nullptr, nullptr, nullptr));
}

TEST_F(EmhP2pPort, RefreshHonoursOffTheConfiguredPortAndTheTwoMinuteSpacing) {
    StunPeer stun;
    ASSERT_TRUE(stun.Start());
    const std::string server = "127.0.0.1:" + std::to_string(stun.Port());
    MappedRefresh(true, "off", "https://127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_EQ(stun.Log().size(), 0u);
    EXPECT_EQ(Mapped().first, "");
    const nlohmann::json endpoint = OurEndpoint();
    EXPECT_EQ(endpoint["MappedAddr"], "");
    EXPECT_EQ(endpoint["MappedPort"], 0);
    EXPECT_EQ(endpoint["LocalPort"], KqEmh::P2pPort());

    static std::atomic<std::int64_t> offset_ms{0};
    KqEmh::Detail::SetClock([] { return std::chrono::steady_clock::now() + std::chrono::milliseconds{offset_ms.load()}; });
    MappedReset();
    MappedRefresh(false, server, "");
    MappedRefresh(false, server, "");
    EXPECT_EQ(stun.Log().size(), 1u);
    offset_ms = 120001;
    MappedRefresh(false, server, "");
    EXPECT_EQ(stun.Log().size(), 2u);
    MappedRefresh(true, server, "");
    EXPECT_EQ(stun.Log().size(), 3u);
    KqEmh::Detail::SetClock(nullptr);
    // A port out of range queries nothing; "host:" queries port 0, which no datagram reaches.
    StdoutCapture capture;
    MappedRefresh(true, "127.0.0.1:70000", "");
    EXPECT_THAT(capture.Text(), HasSubstr("names no port"));
    EXPECT_EQ(stun.Log().size(), 3u);
    EXPECT_EQ(HostOf("https://example.test:8443/np/x"), "example.test");
}

TEST_F(EmhP2pPort, WithoutAStunServerOnlyTheLanEndpointIsKnown) {
    StunPeer stun;
    ASSERT_TRUE(stun.Start());
    ASSERT_EQ(stun.Do("mode silent"), "ok");
    StdoutCapture capture;
    MappedRefresh(true, "127.0.0.1:" + std::to_string(stun.Port()), "");
    const std::string out = capture.Text();
    EXPECT_THAT(out, HasSubstr("the server gets the LAN address only"));
    // Three tries of one second; the responder notes the last one on a thread of its own.
    EXPECT_TRUE(WaitFor([&] { return stun.Log().size() >= 3u; }, 30000));
    EXPECT_EQ(stun.Log().size(), 3u);
    EXPECT_EQ(Mapped().first, "");
}

// The own endpoint's refresh is what the session makes of STUN: it asks for the relay each time,
// keeps its token, and a server that stops offering turns the relay off.
TEST_F(EmhP2pPort, TheEndpointRefreshAsksForTheRelayAndKeepsItsToken) {
    StunPeer relay;
    ASSERT_TRUE(relay.Start());
    ASSERT_EQ(relay.Do("relay on"), "ok");
    ASSERT_EQ(relay.Do("assign " + std::to_string(port_number_) + " 41234"), "ok");
    const std::string server = "127.0.0.1:" + std::to_string(relay.Port());
    StdoutCapture capture;
    MappedRefresh(true, server, "");
    MappedRefresh(true, server, "");
    const bool relayed = KqEmh::Detail::relay_target(Ip("127.0.0.1"), htons(41235), nullptr, nullptr);
    ASSERT_EQ(relay.Do("relay off"), "ok");
    MappedRefresh(true, server, "");
    const std::string out = capture.Text();
    EXPECT_THAT(out, HasSubstr("net: relay on: 127.0.0.1:" + std::to_string(relay.Port()) + " is our port 41234\n"));
    EXPECT_THAT(out, HasSubstr("net: relay off (127.0.0.1:" + std::to_string(relay.Port()) + " offers none)\n"));
    const nlohmann::json log = relay.Log();
    ASSERT_EQ(log.size(), 3u) << log.dump();
    // 36-byte requests with the "kqr1" attribute: no token first, then the one offered.
    const Bytes first = FromHex(log[0][1]);
    const Bytes second = FromHex(log[1][1]);
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(Hex(Bytes(first.begin() + 24, first.end())), "6b7172310000000000000000");
    EXPECT_NE(Hex(Bytes(second.begin() + 28, second.end())), "0000000000000000");
    EXPECT_TRUE(relayed);
    EXPECT_FALSE(KqEmh::Detail::relay_target(Ip("127.0.0.1"), htons(41235), nullptr, nullptr));
}

// Answers to other transactions right behind the one taken (a duplicate, a stale retry, a
// stranger's) may reach the reader before the query reads its answer: they leave the offer alone.
TEST_F(EmhP2pPort, StrayAnswersBehindTheTakenOneLeaveTheRelayOn) {
    StunPeer relay;
    ASSERT_TRUE(relay.Start());
    ASSERT_EQ(relay.Do("relay on"), "ok");
    ASSERT_EQ(relay.Do("stray 8"), "ok");
    auto port = Open();
    ASSERT_TRUE(port);
    StdoutCapture capture;
    for (int query = 0; query < 20; ++query) {
        KqEmh::Relay offer;
        ASSERT_TRUE(KqEmh::P2pStun("127.0.0.1", relay.Port(), 2000, nullptr, nullptr, &offer)) << query;
        EXPECT_TRUE(offer.present) << query;
        EXPECT_TRUE(KqEmh::Detail::relay_target(Ip("127.0.0.1"), htons(offer.vport), nullptr, nullptr)) << query;
    }
    EXPECT_THAT(capture.Text(), Not(HasSubstr("net: relay off")));
    EXPECT_TRUE(WaitFor([&] { return port->dropped_stun.load() >= 20u * 8u; }, 30000))
        << "the strays were examined and dropped: " << port->dropped_stun.load();
}

TEST_F(EmhP2pPort, TheRelayOfferTurnsTheRelayOnAndCarriesDatagramsBothWays) {
    StunPeer relay;
    ASSERT_TRUE(relay.Start());
    ASSERT_EQ(relay.Do("relay on"), "ok");
    auto port = Open();
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 3, 21);

    StdoutCapture capture;
    KqEmh::Relay offer;
    ASSERT_TRUE(KqEmh::P2pStun("127.0.0.1", relay.Port(), 2000, nullptr, nullptr, &offer));
    EXPECT_THAT(capture.Text(), HasSubstr("net: relay on: 127.0.0.1:"));
    ASSERT_TRUE(offer.present);
    EXPECT_EQ(offer.observed_port, port_number_);

    // A second client of the relay: a plain socket that asks for its own offer.
    UdpSocket other;
    const std::uint8_t zero[8] = {};
    other.SendTo(relay.Port(), BuildBindingRequest(kTxid, zero));
    Bytes answer;
    ASSERT_TRUE(other.Recv(answer, 30000));
    BindingAnswer parsed;
    const Bytes request = BuildBindingRequest(kTxid, zero);
    ASSERT_TRUE(ParseBindingResponse(answer, request.data() + 4, parsed));
    ASSERT_TRUE(parsed.relay.present);

    // Out: 0xFB 'R', our token, the peer's relay port, the datagram.
    const Bytes packet = Cat(Header(3, 4), {'o', 'u', 't'});
    const Host::IoResult sent = p2p_send_packet(*port, packet, Ip("127.0.0.1"), htons(parsed.relay.vport), true);
    EXPECT_EQ(sent.value, static_cast<std::int64_t>(packet.size()));
    Bytes forwarded;
    ASSERT_TRUE(other.Recv(forwarded, 30000));
    EXPECT_EQ(Hex(forwarded), Hex(Cat({0xFB, 0x72, static_cast<std::uint8_t>(offer.vport >> 8),
                                       static_cast<std::uint8_t>(offer.vport)}, packet)));
    const nlohmann::json relayed = relay.Relayed();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0][1], Hex(Cat(Cat({0xFB, 0x52}, Bytes(offer.token, offer.token + 8)),
                                     Cat({static_cast<std::uint8_t>(parsed.relay.vport >> 8),
                                          static_cast<std::uint8_t>(parsed.relay.vport)}, packet))));

    // In: the peer's 'R' frame comes to us as 'r' from the relay server and is unwrapped.
    other.SendTo(relay.Port(), WrapRelayFrame(parsed.relay.token, htons(offer.vport), Cat(Header(4, 3), {'i', 'n'})));
    Datagram d;
    ASSERT_TRUE(Pop(*queue, d, 30000));
    EXPECT_EQ(d.data, (Bytes{'i', 'n'}));
    EXPECT_EQ(ntohs(d.port), parsed.relay.vport);
    EXPECT_EQ(d.vport, 4);
    EXPECT_EQ(d.addr, Ip("127.0.0.1"));

    // An 'r' frame from another port of the relay's address is not unwrapped.
    const Bytes fake = Cat({0xFB, 0x72, 0x12, 0x34}, Cat(Header(9, 3), {'x'}));
    ASSERT_EQ(relay.Do("other " + std::to_string(port_number_) + " " + Hex(fake)), "ok");
    ASSERT_TRUE(Pop(*queue, d, 30000));
    EXPECT_EQ(d.data, fake);
    EXPECT_EQ(d.vport, 0);
    EXPECT_EQ(ntohs(d.port), relay.OtherPort());

    // Punching a peer that sits on the relay sends nothing; with the relay off the same punch does.
    UdpSocket target;
    KqEmh::P2pPunch("relayed", Ip("127.0.0.1"), target.Port(), 0, 0);
    Bytes probe;
    EXPECT_FALSE(target.Recv(probe, 700));
    RelayReset();
    KqEmh::P2pPunch("direct", Ip("127.0.0.1"), target.Port(), 0, 0);
    ASSERT_TRUE(target.Recv(probe, 30000));
    EXPECT_EQ(probe, Bytes(kProbe, kProbe + 8));
}

TEST_F(EmhP2pPort, DeliveryGoesByVirtualPortWithTheLowestAsFallback) {
    UdpSocket peer;
    KnowLoopbackPeer(peer.Port());
    auto port = Open();
    ASSERT_TRUE(port);
    auto low = AttachQueue(*port, 2, 31);
    auto high = AttachQueue(*port, 300, 32);
    StdoutCapture capture;
    peer.SendTo(port_number_, Cat(Header(7, 300), {'a'}));
    peer.SendTo(port_number_, Cat(Header(7, 2), {'b'}));
    peer.SendTo(port_number_, Cat(Header(7, 99), {'c'}));
    peer.SendTo(port_number_, {0xFF, 0x41, 'd'});
    peer.SendTo(port_number_, {0xFF, 0x83, 0x00, 0x01, 'e'});
    Datagram d;
    ASSERT_TRUE(Pop(*high, d, 30000));
    EXPECT_EQ(d.data, Bytes{'a'});
    EXPECT_EQ(d.vport, 7);
    EXPECT_EQ(ntohs(d.port), peer.Port());
    ASSERT_TRUE(Pop(*low, d, 30000));
    EXPECT_EQ(d.data, Bytes{'b'});
    ASSERT_TRUE(Pop(*low, d, 30000));
    EXPECT_EQ(d.data, Bytes{'c'});
    EXPECT_EQ(d.vport, 7);
    ASSERT_TRUE(Pop(*low, d, 30000));
    EXPECT_EQ(d.data, (Bytes{0xFF, 0x41, 'd'}));
    EXPECT_EQ(d.vport, 0);
    ASSERT_TRUE(Pop(*low, d, 30000));
    EXPECT_EQ(d.data, (Bytes{0xFF, 0x83, 0x00, 0x01, 'e'}));
    const std::string out = capture.Text();
    EXPECT_THAT(out, HasSubstr("net: recv 32 <- 127.0.0.1:" + std::to_string(peer.Port()) + " vport 7->300: 1 bytes\n"));
    EXPECT_THAT(out, HasSubstr("vport 7->99: 1 bytes (forwarded)"));
    EXPECT_THAT(out, HasSubstr("vport 0->0: 3 bytes (no p2p header)"));
}

TEST_F(EmhP2pPort, StrangersAreDroppedAndAFloodKeepsOnlyTheNewestDatagrams) {
    UdpSocket peer;
    UdpSocket stranger{"127.0.0.2"};
    ASSERT_TRUE(stranger.Bound());
    KnowLoopbackPeer(peer.Port());
    auto port = Open();
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 1, 41);
    StdoutCapture capture;
    for (int i = 0; i < 5; ++i) {
        stranger.SendTo(port_number_, Cat(Header(1, 1), {'s'}));
    }
    // Garbage of every length from a known peer arrives as header-less data, unchanged.
    for (std::size_t n = 0; n < 40; ++n) {
        Bytes junk(n);
        for (std::size_t i = 0; i < n; ++i) {
            junk[i] = static_cast<std::uint8_t>(0xF0 + (i * 7 + n) % 16);
        }
        peer.SendTo(port_number_, junk);
    }
    ASSERT_TRUE(WaitFor([&] { std::lock_guard l{queue->mu}; return queue->q.size() >= 40; }, 30000));
    EXPECT_TRUE(WaitFor([&] { return port->dropped_unknown.load() == 5; }, 30000));
    // Oversized datagrams are dropped.
    peer.SendTo(port_number_, Bytes(kMaxDatagram + 1, 0x11));
    // The flood: the queue keeps the newest datagrams and counts the rest.
    const int flood = 3000;
    for (int i = 0; i < flood; ++i) {
        peer.SendTo(port_number_, Cat(Header(1, 1), {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
        if (i % 200 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }
    // The kernel may drop any datagram of the flood, the last one too (a slow reader under the
    // thread sanitizer): a marker, sent again until it is queued, ends it.
    ASSERT_TRUE(WaitFor([&] {
        peer.SendTo(port_number_, Cat(Header(1, 1), {0xFF, 0xFF}));
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        std::lock_guard l{queue->mu};
        return !queue->q.empty() && queue->q.back().data == Bytes{0xFF, 0xFF};
    }, 10000));
    const std::string out = capture.Text();
    std::lock_guard l{queue->mu};
    EXPECT_EQ(queue->q.size(), kQueueLimit);
    EXPECT_GT(queue->dropped, 0u);
    for (const Datagram& d : queue->q) {
        EXPECT_NE(d.data, Bytes(kMaxDatagram + 1, 0x11));
    }
    EXPECT_THAT(out, HasSubstr("net: datagram from 127.0.0.2:" + std::to_string(stranger.Port()) +
                               " dropped: not from a peer of the session"));
    EXPECT_THAT(out, HasSubstr("keeps at most 256 datagrams"));
}

TEST_F(EmhP2pPort, APunchEndsWhenThePeerAnswersWithAnyDatagram) {
    UdpSocket peer;
    UdpSocket lan;
    KnowLoopbackPeer(peer.Port());
    auto port = Open();
    ASSERT_TRUE(port);
    StdoutCapture capture;
    KqEmh::P2pPunch("friend", Ip("127.0.0.1"), peer.Port(), Ip("127.0.0.1"), lan.Port());
    Bytes probe;
    ASSERT_TRUE(peer.Recv(probe, 30000));
    EXPECT_EQ(probe, Bytes(kProbe, kProbe + 8));
    ASSERT_TRUE(lan.Recv(probe, 30000)); // the LAN endpoint is punched too
    peer.SendTo(port_number_, {'h', 'e', 'y'});
    EXPECT_TRUE(PunchesEnded(*port));
    CloseP2pPort(); // joins the puncher: its lines are out
    const std::string out = capture.Text();
    const std::string line = "net: punch friend 127.0.0.1:" + std::to_string(peer.Port()) + ": ";
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_THAT(out.substr(at, out.find('\n', at) - at), ::testing::EndsWith(" probes, peer heard")) << out;
}

// A peer whose public endpoint no peer can hold is punched at its LAN endpoint alone: the result
// line names that endpoint, and a second punch for the same peer joins the first.
TEST_F(EmhP2pPort, APunchAtTheLanEndpointAloneNamesItAndIsPunchedOnce) {
    UdpSocket lan;
    KnowLoopbackPeer(lan.Port());
    auto port = Open();
    ASSERT_TRUE(port);
    StdoutCapture capture;
    // A group no other case names: each refused address is told once per process.
    KqEmh::P2pPunch("friend", Ip("239.7.7.7"), 9000, Ip("127.0.0.1"), lan.Port());
    KqEmh::P2pPunch("friend", Ip("239.7.7.7"), 9000, Ip("127.0.0.1"), lan.Port());
    {
        std::lock_guard lock{port->mu};
        EXPECT_EQ(port->punches.size(), 1u);
    }
    Bytes probe;
    ASSERT_TRUE(lan.Recv(probe, 30000));
    EXPECT_EQ(probe, Bytes(kProbe, kProbe + 8));
    lan.SendTo(port_number_, {'h', 'i'});
    EXPECT_TRUE(PunchesEnded(*port));
    CloseP2pPort();
    const std::string out = capture.Text();
    const std::string line = "net: punch friend 127.0.0.1:" + std::to_string(lan.Port()) + ": ";
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_THAT(out.substr(at, out.find('\n', at) - at), ::testing::EndsWith(" probes, peer heard")) << out;
    EXPECT_THAT(out, Not(HasSubstr("net: punch friend 239.7.7.7"))) << out;
}

// Closing the port ends its punches (the puncher is joined): their lines are out by then, the
// descriptor closes with the last reference, and no probe goes out afterwards, on whatever socket
// takes the number next.
TEST_F(EmhP2pPort, APunchEndsWithItsPortAndNeverSendsOnAReusedDescriptor) {
    UdpSocket target;
    auto port = Open();
    ASSERT_TRUE(port);
    const int fd = port->fd;
    StdoutCapture capture;
    KqEmh::P2pPunch("gone", Ip("127.0.0.1"), target.Port(), 0, 0);
    Bytes probe;
    ASSERT_TRUE(target.Recv(probe, 30000));
    {
        std::lock_guard lock{NetMutex()};
        p2p_port_close(port);
    }
    EXPECT_THAT(capture.Text(), HasSubstr("net: punch gone 127.0.0.1:" + std::to_string(target.Port()) +
                                          ": 1 probes, nothing heard"));
    port.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed with the last reference
    const int reused = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_FALSE(target.Recv(probe, 1200));
    ::close(reused);
}

// A member list naming many peers: every punch runs on the port's one punch thread, an endpoint
// already punched is not punched twice, and past 64 at once a punch is refused with a line.
TEST_F(EmhP2pPort, PunchesShareOneThreadOnePerEndpointAndStopAtTheLimit) {
    UdpSocket first;
    auto port = Open();
    ASSERT_TRUE(port);
    const auto threads = KqTest::ProcessThreads;
    const int before = threads();
    StdoutCapture capture;
    KqEmh::P2pPunch("first", Ip("127.0.0.1"), first.Port(), 0, 0);
    for (int i = 0; i < 100; ++i) {
        KqEmh::P2pPunch(("peer" + std::to_string(i)).c_str(), Ip("127.0.0.1"), static_cast<std::uint16_t>(30000 + i),
                        0, 0);
    }
    // The same endpoint again, now with a LAN endpoint: still one punch, which probes both.
    UdpSocket lan;
    KqEmh::P2pPunch("again", Ip("127.0.0.1"), first.Port(), Ip("127.0.0.1"), lan.Port());
    Bytes probe;
    ASSERT_TRUE(lan.Recv(probe, 30000));
    EXPECT_EQ(threads(), before + 1);
    {
        std::lock_guard lock{port->mu};
        EXPECT_EQ(port->punches.size(), kMaxPunches);
        EXPECT_EQ(std::count_if(port->punches.begin(), port->punches.end(),
                                [](const Punch& p) { return p.name == "again"; }),
                  1);
    }
    // The first punch's first two rounds reached it, not a second punch's own first round.
    int probes = 0;
    while (first.Recv(probe, 200)) {
        ++probes;
    }
    EXPECT_LE(probes, 2);
    {
        std::lock_guard lock{NetMutex()};
        p2p_port_close(port);
    }
    const std::string text = capture.Text();
    std::size_t refused = 0;
    for (std::size_t at = text.find("refused: 64 punches already run"); at != std::string::npos;
         at = text.find("refused: 64 punches already run", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, 101u - kMaxPunches);
    // The puncher ends with the port (as does its reader).
    EXPECT_EQ(threads(), before - 1);
}

// Inside a private network with only its loopback up, so nothing could leave even if a check were
// missing: a punch takes only the endpoints a peer can be at, the real peer gets its probes, the
// game's sends to a group or a broadcast address are taken as sent and never reach the host, and
// each skip is printed once per address.
TEST_F(EmhP2pPort, PunchesAndSendsSkipAddressesNoPeerCanHold) {
    std::string out;
    bool inside = false;
    std::thread([&] {
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            return;
        }
        inside = true;
        UdpSocket peer;
        auto port = Open();
        ASSERT_TRUE(port);
        StdoutCapture capture;
        KqEmh::P2pPunch("group", Ip("224.0.0.1"), 9000, 0, 0);
        KqEmh::P2pPunch("all", Ip("255.255.255.255"), 9000, Ip("239.255.0.1"), 9000);
        KqEmh::P2pPunch("echo", Ip("127.0.0.1"), port_number_, 0, 0);
        KqEmh::P2pPunch("group", Ip("224.0.0.1"), 9001, 0, 0);
        // A stray LAN endpoint beside a real one: the real one alone is punched.
        KqEmh::P2pPunch("friend", Ip("127.0.0.1"), peer.Port(), Ip("224.0.0.251"), 5353);
        Bytes probe;
        ASSERT_TRUE(peer.Recv(probe, 5000));
        EXPECT_EQ(probe, Bytes(kProbe, kProbe + 8));
        {
            std::lock_guard lock{port->mu};
            ASSERT_EQ(port->punches.size(), 1u);
            ASSERT_EQ(port->punches[0].targets.size(), 1u);
            EXPECT_EQ(ntohs(port->punches[0].targets[0].sin_port), peer.Port());
        }
        const Bytes packet = Cat(Header(3, 3), {'h', 'i'});
        // Unfiltered, each of these fails here for want of a route: taken as sent, none was tried.
        for (const char* to : {"224.0.0.1", "239.255.0.1", "255.255.255.255"}) {
            const Host::IoResult sent = p2p_send_packet(*port, packet, Ip(to), htons(9000), true);
            EXPECT_EQ(sent.value, static_cast<std::int64_t>(packet.size())) << to;
        }
        EXPECT_GE(p2p_send_packet(*port, packet, Ip("127.0.0.1"), htons(peer.Port()), true).value, 0);
        Bytes got;
        while (peer.Recv(got, 5000) && got == Bytes(kProbe, kProbe + 8)) {
        }
        EXPECT_EQ(got, packet);
        {
            std::lock_guard lock{NetMutex()};
            p2p_port_close(port);
        }
        out = capture.Text();
    }).join();
    if (!inside) {
        GTEST_SKIP() << "needs a private network namespace (CAP_SYS_ADMIN)";
    }
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string own = "127.0.0.1:" + std::to_string(port_number_);
    EXPECT_EQ(count("EMH: net: nothing is sent to 224.0.0.1:9000: no peer can be at a multicast address\n"), 1u);
    EXPECT_EQ(count("EMH: net: nothing is sent to 224.0.0.1:"), 1u) << out;
    EXPECT_EQ(count("EMH: net: nothing is sent to 255.255.255.255:9000: no peer can be at the limited broadcast "
                    "address\n"),
              1u);
    EXPECT_EQ(count("EMH: net: nothing is sent to 239.255.0.1:9000: no peer can be at a multicast address\n"), 1u);
    EXPECT_EQ(count("EMH: net: nothing is sent to 224.0.0.251:5353: no peer can be at a multicast address\n"), 1u);
    EXPECT_EQ(count("EMH: net: nothing is sent to " + own + ": no peer can be at this game's own P2P endpoint\n"), 1u);
    EXPECT_THAT(out, HasSubstr("net: punch friend 127.0.0.1:"));
    EXPECT_THAT(out, Not(HasSubstr("net: punch group")));
    EXPECT_THAT(out, Not(HasSubstr("net: punch all")));
    EXPECT_THAT(out, Not(HasSubstr("net: punch echo")));
}

TEST_F(EmhP2pPort, TheLanAddressTowardsAHostIsFoundWithoutSendingAnything) {
    UdpSocket listener{"127.0.0.1", 3478};
    EXPECT_EQ(KqEmh::DetectLanAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(KqEmh::DetectLanAddress(""), "");
    EXPECT_EQ(KqEmh::DetectLanAddress("no-such-host.invalid"), "");
    if (listener.Bound()) {
        Bytes any;
        EXPECT_FALSE(listener.Recv(any, 200));
    }
}

TEST_F(EmhP2pPort, WaitersOfTheWakeGenerationWakeOnEveryArrival) {
    UdpSocket peer;
    KnowLoopbackPeer(peer.Port());
    auto port = Open();
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 1, 51);
    const std::uint32_t gen = wake_gen();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        peer.SendTo(port_number_, Cat(Header(1, 1), {'w'}));
    });
    wake_wait(gen, std::chrono::steady_clock::now() + std::chrono::seconds{5});
    EXPECT_NE(wake_gen(), gen);
    sender.join();
}

// Both ends of a two-process punch: the child's half runs only when the parent starts it.
TEST(EmhP2pPeerProcess, Child) {
    const char* role = std::getenv("KQ_EMH_PEER_CHILD");
    if (role == nullptr) {
        GTEST_SKIP() << "run by TwoProcessesPunchAndTalk";
    }
    int own = 0;
    int other = 0;
    ASSERT_EQ(std::sscanf(role, "%d %d", &own, &other), 2);
    KqEmh::SetP2pPortBound(own);
    Core::Net::P2P::SetLoopbackPeers(true); // the parent is a process on this host
    KqEmh::Peer parent;
    parent.member_id = 1;
    parent.online_id = "parent";
    parent.addr = Ip("127.0.0.1");
    parent.port = static_cast<std::uint16_t>(other);
    KqEmh::PeersUpsert(parent);
    std::shared_ptr<UdpPort> port;
    {
        std::lock_guard lock{NetMutex()};
        port = p2p_port_open(static_cast<std::uint16_t>(own));
    }
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 5, 1);
    KqEmh::P2pPunch("parent", parent.addr, parent.port, 0, 0);
    Datagram d;
    ASSERT_TRUE(Pop(*queue, d, 30000));
    const Bytes echo = Cat(Header(5, d.vport), Cat(Bytes{'r', 'e', ':'}, d.data));
    p2p_send_packet(*port, echo, d.addr, d.port, false);
    std::this_thread::sleep_for(std::chrono::milliseconds{1500});
}

TEST_F(EmhP2pPort, TwoProcessesPunchAndTalk) {
    const std::uint16_t child_port = FreeUdpPort();
    KnowLoopbackPeer(child_port, 1, "child");
    auto port = Open();
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 7, 1);
    ::setenv("KQ_EMH_PEER_CHILD", (std::to_string(child_port) + " " + std::to_string(port_number_)).c_str(), 1);
    Child child;
    const bool started =
        child.Start({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EmhP2pPeerProcess.Child"});
    ::unsetenv("KQ_EMH_PEER_CHILD");
    ASSERT_TRUE(started);
    StdoutCapture capture;
    KqEmh::P2pPunch("child", Ip("127.0.0.1"), child_port, 0, 0);
    // Each side hears the other's probes: both punches end "peer heard".
    std::string child_text;
    std::string child_punch;
    while (child_punch.empty()) {
        const std::string line = child.ReadLine(15000);
        if (line.empty()) {
            break;
        }
        child_text += line + "\n";
        if (line.find("net: punch parent") != std::string::npos) {
            child_punch = line;
        }
    }
    Datagram d;
    const Bytes hello = Cat(Header(7, 5), {'h', 'i'});
    const std::int64_t sent = p2p_send_packet(*port, hello, Ip("127.0.0.1"), htons(child_port), false).value;
    const bool echoed = Pop(*queue, d, 30000);
    EXPECT_TRUE(PunchesEnded(*port));
    CloseP2pPort(); // joins the puncher: its lines are out
    const std::string out = capture.Text();
    EXPECT_THAT(child_punch, HasSubstr("peer heard")) << child_text;
    EXPECT_EQ(sent, static_cast<std::int64_t>(hello.size()));
    ASSERT_TRUE(echoed) << out;
    EXPECT_EQ(d.data, (Bytes{'r', 'e', ':', 'h', 'i'}));
    EXPECT_EQ(d.vport, 5);
    EXPECT_EQ(ntohs(d.port), child_port);
    EXPECT_THAT(out, HasSubstr("net: punch child 127.0.0.1:" + std::to_string(child_port) + ": "));
}

// ---- Through a NAT ----
// Three network namespaces: a private host (10.77.0.2) behind a router that masquerades its
// outside side (198.51.100.1) with nftables, and a public network holding the STUN server
// (198.51.100.2) and a peer (198.51.100.3). Each host is a process of its own, made from this test's
// executable; the router is a thread of the parent. All of them are unnamed namespaces, so their
// interfaces and the NAT table go when the processes and the thread do, however the case ends.

constexpr const char* kInsideHost = "10.77.0.2";
constexpr const char* kRouterOutside = "198.51.100.1";
constexpr const char* kStunHost = "198.51.100.2";
constexpr const char* kPublicHost = "198.51.100.3";
constexpr std::uint16_t kStunPort = 3478;
constexpr std::uint16_t kNatP2pPort = 3658; // both hosts' own port, each in its namespace

// One line to the parent, unbuffered, since stdout is a pipe.
void Say(const std::string& line) {
    std::printf("NAT %s\n", line.c_str());
    std::fflush(stdout);
}

// The parent's next command; "" once it is gone.
std::string Command() {
    std::string line;
    return std::getline(std::cin, line) ? line : "";
}

// Whether the port has had a datagram or probe from `addr`:`port_host`.
bool Heard(UdpPort& port, std::uint32_t addr, std::uint16_t port_host) {
    std::lock_guard lock{port.mu};
    return port.heard.count(SourceKey(addr, htons(port_host))) != 0;
}

// The private host: asks the STUN server through the NAT, then learns the public peer, which
// starts the punch, and once the peer's probes come in sends "hi" and waits for the echo.
void NatInside() {
    ASSERT_EQ(Command(), "stun");
    std::uint32_t addr = 0;
    std::uint16_t mapped_port = 0;
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        answered = KqEmh::P2pStun(kStunHost, kStunPort, 2000, &addr, &mapped_port, nullptr);
    }
    Say(answered ? "mapped " + Dotted(addr) + " " + std::to_string(mapped_port) : "mapped none");
    ASSERT_TRUE(answered);
    std::shared_ptr<UdpPort> port;
    {
        std::lock_guard lock{NetMutex()};
        port = p2p_port_find(kNatP2pPort);
    }
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 5, 1);

    ASSERT_EQ(Command(), "punch");
    KqEmh::Peer peer;
    peer.member_id = 2;
    peer.online_id = "public";
    peer.addr = Ip(kPublicHost);
    peer.port = kNatP2pPort;
    KqEmh::PeersUpsert(peer);
    const bool open = WaitFor([&] { return Heard(*port, peer.addr, peer.port); }, 30000);
    Say(open ? "open" : "closed");
    ASSERT_TRUE(open);
    p2p_send_packet(*port, Cat(Header(5, 6), {'h', 'i'}), peer.addr, htons(peer.port), false);
    Datagram d;
    const bool echoed = Pop(*queue, d, 30000);
    Say(echoed ? "echo " + Hex(d.data) + " " + Dotted(d.addr) + " " + std::to_string(ntohs(d.port)) + " " +
                     std::to_string(d.vport)
               : "echo none");
    Command();
    std::lock_guard lock{NetMutex()};
    p2p_port_close(port);
}

// The public network: serves STUN, learns the private host's mapped endpoint, punches towards it
// once its probes arrived and echoes what it sends. The private host's first probe must leave
// the router before anything arrives there from this side: an early probe would leave an
// unanswered conntrack entry for the mapped port, and the masquerade would then give the
// private host's flow another port than STUN reported.
void NatPublic() {
    StunPeer stun;
    const bool serving = stun.Start(kStunHost, kStunPort);
    Say(serving ? "serving" : "no stun");
    ASSERT_TRUE(serving);
    const std::string command = Command();
    char addr_text[32] = {};
    unsigned mapped_port = 0;
    ASSERT_EQ(std::sscanf(command.c_str(), "peer %31s %u", addr_text, &mapped_port), 2) << command;
    KqEmh::Peer peer;
    peer.member_id = 1;
    peer.online_id = "inside";
    peer.addr = Ip(addr_text);
    peer.port = static_cast<std::uint16_t>(mapped_port);
    KqEmh::PeersUpsert(peer); // no port open yet, so no punch yet
    std::shared_ptr<UdpPort> port;
    {
        std::lock_guard lock{NetMutex()};
        port = p2p_port_open(kNatP2pPort);
    }
    ASSERT_TRUE(port);
    auto queue = AttachQueue(*port, 6, 1);
    Say("listening");
    const bool heard = WaitFor([&] { return Heard(*port, peer.addr, peer.port); }, 30000);
    Say(heard ? "heard" : "unheard");
    ASSERT_TRUE(heard);
    KqEmh::P2pPunch("inside", peer.addr, peer.port, 0, 0);
    Datagram d;
    const bool got = Pop(*queue, d, 30000);
    Say(got ? "got " + Hex(d.data) + " " + Dotted(d.addr) + " " + std::to_string(ntohs(d.port)) + " " +
                  std::to_string(d.vport)
            : "got none");
    ASSERT_TRUE(got);
    p2p_send_packet(*port, Cat(Header(6, d.vport), Cat(Bytes{'r', 'e', ':'}, d.data)), peer.addr, htons(peer.port),
                    false);
    Command();
    std::lock_guard lock{NetMutex()};
    p2p_port_close(port);
}

// One host of the NAT case: its half runs only when the parent starts it.
TEST(EmhP2pPeerProcess, NatSide) {
    const char* side = std::getenv("KQ_EMH_NAT_SIDE");
    if (side == nullptr) {
        GTEST_SKIP() << "run by ThroughAMasqueradeStunSeesTheOutsideAddressAndAPunchSucceeds";
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!Core::Net::Testing::EnterPrivateNetwork()) {
        Say("none");
        GTEST_SKIP() << "no network namespace";
    }
    Say("ready " + std::to_string(::getpid()));
    ASSERT_EQ(Command(), "linked");
    const bool inside = std::string{side} == "inside";
    using Core::Net::Testing::Ip;
    const bool up = inside ? Ip({"addr", "add", std::string{kInsideHost} + "/24", "dev", "kqna"}) &&
                                 Ip({"link", "set", "kqna", "up"}) &&
                                 Ip({"route", "add", "default", "via", "10.77.0.1"})
                           // The peer's address first: it is the one its datagrams leave from.
                           : Ip({"addr", "add", std::string{kPublicHost} + "/24", "dev", "kqnb"}) &&
                                 Ip({"addr", "add", std::string{kStunHost} + "/24", "dev", "kqnb"}) &&
                                 Ip({"link", "set", "kqnb", "up"});
    Say(up ? "up" : "down");
    ASSERT_TRUE(up);
    KqEmh::SetP2pPortBound(kNatP2pPort);
    if (inside) {
        NatInside();
    } else {
        NatPublic();
    }
}

// A host process of the NAT case and every line it printed.
class NatHost {
public:
    bool Start(const char* side) {
        ::setenv("KQ_EMH_NAT_SIDE", side, 1);
        const bool started = child_.Start(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=EmhP2pPeerProcess.NatSide"});
        ::unsetenv("KQ_EMH_NAT_SIDE");
        return started;
    }
    void Send(const std::string& command) { child_.Send(command); }
    // The first line holding `text`, read within `timeout_ms` if not read already; "" if none.
    std::string Await(const std::string& text, int timeout_ms = 30000) {
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "";
            }
            std::string line = child_.ReadLine(static_cast<int>(left.count()));
            if (line.empty()) {
                return "";
            }
            lines_.push_back(line);
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
    }
    std::string Transcript() const {
        std::string text;
        for (const std::string& line : lines_) {
            text += line + "\n";
        }
        return text;
    }

private:
    Child child_;
    std::vector<std::string> lines_;
};

TEST_F(EmhP2pPort, ThroughAMasqueradeStunSeesTheOutsideAddressAndAPunchSucceeds) {
    using Core::Net::Testing::Ip;
    using Core::Net::Testing::RunTool;
    Core::Net::Testing::NetHost router;
    if (!router.Ok()) {
        GTEST_SKIP() << "no permission to create network namespaces";
    }
    NatHost inside;
    NatHost outside;
    ASSERT_TRUE(inside.Start("inside"));
    ASSERT_TRUE(outside.Start("public"));
    const std::string inside_ready = inside.Await("NAT ");
    const std::string outside_ready = outside.Await("NAT ");
    if (inside_ready == "NAT none" || outside_ready == "NAT none") {
        GTEST_SKIP() << "a host process got no network namespace";
    }
    int inside_pid = 0;
    int outside_pid = 0;
    ASSERT_EQ(std::sscanf(inside_ready.c_str(), "NAT ready %d", &inside_pid), 1) << inside.Transcript();
    ASSERT_EQ(std::sscanf(outside_ready.c_str(), "NAT ready %d", &outside_pid), 1) << outside.Transcript();
    bool linked = false;
    router.Run([&] {
        linked = Ip({"link", "add", "kqnin", "type", "veth", "peer", "name", "kqna", "netns",
                     std::to_string(inside_pid)}) &&
                 Ip({"link", "add", "kqnout", "type", "veth", "peer", "name", "kqnb", "netns",
                     std::to_string(outside_pid)}) &&
                 Ip({"addr", "add", "10.77.0.1/24", "dev", "kqnin"}) &&
                 Ip({"addr", "add", std::string{kRouterOutside} + "/24", "dev", "kqnout"}) &&
                 Ip({"link", "set", "kqnin", "up"}) && Ip({"link", "set", "kqnout", "up"});
    });
    if (!linked) {
        GTEST_SKIP() << "no veth pairs (driver or ip tool missing)";
    }
    bool nat = false;
    router.Run([&] {
        nat = RunTool("sysctl", {"-qw", "net.ipv4.ip_forward=1"}) &&
              RunTool("nft", {"add", "table", "ip", "kqnat"}) &&
              RunTool("nft", {"add", "chain", "ip", "kqnat", "post", "{", "type", "nat", "hook", "postrouting",
                              "priority", "100", ";", "}"}) &&
              RunTool("nft", {"add", "rule", "ip", "kqnat", "post", "oifname", "kqnout", "masquerade"});
    });
    if (!nat) {
        GTEST_SKIP() << "no forwarding or no nftables masquerade here (sysctl, nft or the nat module missing)";
    }
    inside.Send("linked");
    outside.Send("linked");
    ASSERT_EQ(inside.Await("NAT up"), "NAT up") << inside.Transcript();
    ASSERT_EQ(outside.Await("NAT up"), "NAT up") << outside.Transcript();
    ASSERT_EQ(outside.Await("NAT serving"), "NAT serving") << outside.Transcript();

    // STUN through the NAT sees the router's outside address, not the private one.
    inside.Send("stun");
    const std::string mapped = inside.Await("NAT mapped");
    char addr_text[32] = {};
    unsigned mapped_port = 0;
    ASSERT_EQ(std::sscanf(mapped.c_str(), "NAT mapped %31s %u", addr_text, &mapped_port), 2) << inside.Transcript();
    EXPECT_EQ(std::string{addr_text}, kRouterOutside);
    EXPECT_NE(std::string{addr_text}, kInsideHost);
    ASSERT_GT(mapped_port, 0u);

    // The public peer learns the mapped endpoint, as from the session; the private host learns
    // the peer's and punches. The datagrams each side then receives come through the mapping.
    outside.Send("peer " + mapped.substr(std::strlen("NAT mapped ")));
    ASSERT_EQ(outside.Await("NAT listening"), "NAT listening") << outside.Transcript();
    inside.Send("punch");
    EXPECT_EQ(outside.Await("NAT heard"), "NAT heard") << outside.Transcript();
    EXPECT_EQ(inside.Await("NAT open"), "NAT open") << inside.Transcript();
    EXPECT_EQ(outside.Await("NAT got"),
              "NAT got 6869 " + std::string{addr_text} + " " + std::to_string(mapped_port) + " 5")
        << outside.Transcript();
    EXPECT_EQ(inside.Await("NAT echo"), "NAT echo 72653a6869 " + std::string{kPublicHost} + " " +
                                            std::to_string(kNatP2pPort) + " 6")
        << inside.Transcript();
    const std::string inside_punch = inside.Await("net: punch public");
    const std::string outside_punch = outside.Await("net: punch inside");
    EXPECT_THAT(inside_punch, HasSubstr(std::string{"net: punch public "} + kPublicHost + ":3658: ")) << inside.Transcript();
    EXPECT_THAT(inside_punch, HasSubstr("peer heard"));
    EXPECT_THAT(outside_punch, HasSubstr(std::string{"net: punch inside "} + addr_text + ":" +
                                         std::to_string(mapped_port) + ": "))
        << outside.Transcript();
    EXPECT_THAT(outside_punch, HasSubstr("peer heard"));
    inside.Send("end");
    outside.Send("end");
}

TEST(EmhP2pPortFallback, ABusyPortMovesToTheNextAndSixteenBusyPortsGiveUp) {
    std::string out;
    std::thread inside([&] {
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            return;
        }
        if (::access("/usr/bin/socat", X_OK) != 0) {
            return;
        }
        Child socat;
        ASSERT_TRUE(socat.Start({"/usr/bin/socat", "-u", "UDP-RECV:3658", "/dev/null"}));
        ASSERT_TRUE(WaitFor([] { return !UdpSocket{"0.0.0.0", 3658}.Bound(); }, 30000)) << "socat did not bind 3658";
        StdoutCapture capture;
        std::shared_ptr<UdpPort> port;
        {
            std::lock_guard lock{NetMutex()};
            port = p2p_port_open(3658);
            ASSERT_TRUE(port);
            EXPECT_EQ(port->port, 3659);
            EXPECT_EQ(KqEmh::P2pPort(), 3659);
            p2p_port_close(port);
        }
        port.reset();
        std::vector<std::unique_ptr<UdpSocket>> holders;
        for (int p = 3659; p < 3674; ++p) {
            holders.push_back(std::make_unique<UdpSocket>("0.0.0.0", static_cast<std::uint16_t>(p)));
        }
        {
            std::lock_guard lock{NetMutex()};
            EXPECT_FALSE(p2p_port_open(3658));
        }
        out = capture.Text();
        socat.Stop();
    });
    inside.join();
    if (out.empty()) {
        GTEST_SKIP() << "no private network namespace or no socat here";
    }
    EXPECT_THAT(out, HasSubstr("EMH: net: P2P port 3658 is in use by another program; trying the next\n"
                               "EMH: net: P2P port 3659 open\n"));
    EXPECT_THAT(out, HasSubstr("EMH: net: P2P port 3673 is in use by another program\n"));
    EXPECT_THAT(out, Not(HasSubstr("P2P port 3673 is in use by another program;")));
    EXPECT_THAT(out, Not(HasSubstr("P2P port 3674")));
}

} // namespace emh_net_test
