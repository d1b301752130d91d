// The signaling packets against bytes an independent Python struct encoder wrote
// (golden/np_signaling_packets.py), the recognition order as a table, and the P2P service's
// channel choice for every packet kind.
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/net/p2p_peer_rule.h"
#include "kq_test_paths.h"
#include "udp_relay.h"

namespace np_signaling_packets_test {

using namespace Libraries::Np::NpSignaling;

u32 Addr(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

std::map<std::string, std::vector<u8>> LoadGolden() {
    std::ifstream file(KQ_SOURCE_DIR "/tests/gpu/kqnet/core/libraries/np/golden/np_signaling_packets.txt");
    std::map<std::string, std::vector<u8>> golden;
    std::string name, hex;
    while (file >> name >> hex) {
        std::vector<u8> bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        golden[name] = std::move(bytes);
    }
    return golden;
}

const std::string kId16 = "abcdefghijklmnop";

SignalingHandshake Handshake(HandshakeKind kind, u32 mapped, u64 nonce) {
    SignalingHandshake p;
    p.kind = kind;
    p.online_id_from = MakePacketOnlineId(kId16);
    p.online_id_to = MakePacketOnlineId("peer_1");
    p.from_conn_id = 0x1234;
    p.mapped_addr = mapped;
    p.nonce = nonce;
    return p;
}

SignalingControl Control(ControlKind kind, u32 mapped, ControlReason reason) {
    SignalingControl p;
    p.kind = kind;
    p.online_id_from = MakePacketOnlineId("peer_1");
    p.online_id_to = MakePacketOnlineId(kId16);
    p.from_conn_id = 0x7FFF;
    p.mapped_addr = mapped;
    p.reason = reason;
    return p;
}

template <std::size_t N>
std::vector<u8> Bytes(const std::array<u8, N>& a) {
    return {a.begin(), a.end()};
}

class SignalingPacketsGolden : public ::testing::Test {
protected:
    std::map<std::string, std::vector<u8>> golden = LoadGolden();
};

TEST_F(SignalingPacketsGolden, HandshakesEncodeToThePythonBytesAndDecodeBack) {
    const struct {
        const char* name;
        SignalingHandshake packet;
    } cases[] = {
        {"handshake_offer", Handshake(HandshakeKind::Offer, 0, 0)},
        {"handshake_accept", Handshake(HandshakeKind::Accept, Addr("203.0.113.7"), 0)},
        {"handshake_check", Handshake(HandshakeKind::Check, Addr("203.0.113.7"), 0x0102030405060708)},
        {"handshake_check_ack", Handshake(HandshakeKind::CheckAck, 0, 0x0102030405060708)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(golden.count(c.name), 1u);
        EXPECT_EQ(Bytes(EncodeHandshake(c.packet)), golden[c.name]);
        const auto decoded = DecodeHandshake(golden[c.name]);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, c.packet.kind);
        EXPECT_EQ(PacketOnlineIdText(decoded->online_id_from), kId16);
        EXPECT_EQ(PacketOnlineIdText(decoded->online_id_to), "peer_1");
        EXPECT_EQ(decoded->from_conn_id, 0x1234u);
        EXPECT_EQ(decoded->to_conn_id, 0u);
        EXPECT_EQ(decoded->mapped_addr, c.packet.mapped_addr);
        EXPECT_EQ(decoded->mapped_port, 0);
        EXPECT_EQ(decoded->nonce, c.packet.nonce);
    }
}

TEST_F(SignalingPacketsGolden, ControlsEncodeToThePythonBytesAndDecodeBack) {
    const struct {
        const char* name;
        SignalingControl packet;
    } cases[] = {
        {"control_activation_request", Control(ControlKind::ActivationRequest, 0, ControlReason::Terminate)},
        {"control_activation_ack", Control(ControlKind::ActivationAck, Addr("198.51.100.9"), ControlReason::Terminate)},
        {"control_close", Control(ControlKind::Close, Addr("198.51.100.9"), ControlReason::Deactivate)},
        {"control_established", Control(ControlKind::Established, 0, ControlReason::Terminate)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(golden.count(c.name), 1u);
        EXPECT_EQ(Bytes(EncodeControl(c.packet)), golden[c.name]);
        const auto decoded = DecodeControl(golden[c.name]);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->kind, c.packet.kind);
        EXPECT_EQ(PacketOnlineIdText(decoded->online_id_from), "peer_1");
        EXPECT_EQ(PacketOnlineIdText(decoded->online_id_to), kId16);
        EXPECT_EQ(decoded->from_conn_id, 0x7FFFu);
        EXPECT_EQ(decoded->mapped_addr, c.packet.mapped_addr);
        EXPECT_EQ(decoded->reason, c.packet.reason);
    }
}

TEST_F(SignalingPacketsGolden, EchoAndAddressDiscoveryPacketsEncodeAndDecode) {
    const SignalingEcho echo{0x1234, 0x1122334455667788};
    EXPECT_EQ(Bytes(EncodeEchoPing(echo)), golden["echo_ping"]);
    EXPECT_EQ(Bytes(EncodeEchoPong(echo)), golden["echo_pong"]);
    for (const auto& decoded : {DecodeEchoPing(golden["echo_ping"]), DecodeEchoPong(golden["echo_pong"])}) {
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->conn_id, echo.conn_id);
        EXPECT_EQ(decoded->ts_us, echo.ts_us);
    }
    EXPECT_FALSE(DecodeEchoPing(golden["echo_pong"]));
    EXPECT_FALSE(DecodeEchoPong(golden["echo_ping"]));

    const StunPing ping{MakePacketOnlineId(kId16), Addr("192.168.1.20")};
    EXPECT_EQ(Bytes(EncodeStunPing(ping)), golden["stun_ping"]);
    const auto ping_back = DecodeStunPing(golden["stun_ping"]);
    ASSERT_TRUE(ping_back);
    EXPECT_EQ(PacketOnlineIdText(ping_back->online_id), kId16);
    EXPECT_EQ(ping_back->local_ip, ping.local_ip);

    const StunEcho stun{Addr("198.51.100.9"), htons(3658)};
    EXPECT_EQ(Bytes(EncodeStunEcho(stun)), golden["stun_echo"]);
    const auto stun_back = DecodeStunEcho(golden["stun_echo"]);
    ASSERT_TRUE(stun_back);
    EXPECT_EQ(stun_back->ext_ip, stun.ext_ip);
    EXPECT_EQ(ntohs(stun_back->ext_port), 3658);
}

TEST_F(SignalingPacketsGolden, EachPacketLandsOnTheChannelItsReaderTakesItFrom) {
    // The runtime reads control packets from the control channel, everything else from the
    // signaling channel; the matchmaking channel (2) is not read by the signaling hooks.
    constexpr std::uint64_t kSignalingChannel = 0, kControlChannel = 1;
    for (const auto& [name, bytes] : golden) {
        SCOPED_TRACE(name);
        const bool control = name.starts_with("control_");
        EXPECT_EQ(Libraries::Net::ClassifySignaling(bytes), control ? kControlChannel : kSignalingChannel);
        EXPECT_EQ(RecognizeSignalingPacket(bytes) == SignalingPacketKind::Control, control);
    }
}

// Through the P2P service's real transport on 127.0.0.1, installed as the matchmaking client
// installs it: each packet sent to a relay on this host that turns it round (signalling never goes
// to the game's own endpoint itself) comes back on the channel its reader polls.
TEST_F(SignalingPacketsGolden, EachPacketSentThroughTheInstalledP2PServiceComesBackOnItsReadersChannel) {
    namespace T = Libraries::Np::NpSignaling::Transport;
    Libraries::Net::StopP2P();
    Libraries::Net::ConfigureP2P(0, 0);
    Core::Net::P2P::SetLoopbackPeers(true);
    T::InstallTransport(T::P2PServiceHooks(), nullptr, false, 0, 0);
    ASSERT_TRUE(T::EnsureTransport());
    ASSERT_TRUE(T::TransportIsReady());
    KqTest::UdpRelay relay{{}};
    const u16 port = htons(relay.AddPair(T::ConfiguredPort(), T::ConfiguredPort()).first);
    relay.Start();
    const u32 loopback = htonl(INADDR_LOOPBACK);
    std::vector<std::vector<u8>> control, signaling;
    for (const auto& [name, bytes] : golden) {
        const bool is_control = name.starts_with("control_");
        const auto send = is_control ? T::ControlSendTo : T::SignalingSendTo;
        ASSERT_EQ(send(bytes.data(), static_cast<u32>(bytes.size()), loopback, port), static_cast<int>(bytes.size()));
        (is_control ? control : signaling).push_back(bytes);
    }
    const auto receive = [](auto recv) {
        std::vector<u8> buffer(128);
        u32 addr = 0;
        u16 from = 0;
        int n = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((n = recv(buffer.data(), 128, &addr, &from)) <= 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    };
    for (const auto& expected : control) {
        EXPECT_EQ(receive(T::ControlRecvFrom), expected);
    }
    for (const auto& expected : signaling) {
        EXPECT_EQ(receive(T::SignalingRecvFrom), expected);
    }
    T::ClearTransport();
    Libraries::Net::StopP2P();
    Libraries::Net::ConfigureP2P(3658, 0);
    Core::Net::P2P::SetLoopbackPeers(false);
}

std::vector<u8> Sized(std::vector<u8> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

TEST_F(SignalingPacketsGolden, RecognitionTestsSixBytesFirstThenMagicTypeAndExactLength) {
    std::vector<u8> magic6 = {'P', 'E', 'L', 'O', 16, 0};
    std::vector<u8> unknown_type = golden["control_close"];
    unknown_type[4] = 9;
    std::vector<u8> no_magic = golden["handshake_offer"];
    no_magic[0] = 'X';
    const struct {
        const char* name;
        std::vector<u8> bytes;
        SignalingPacketKind kind;
    } cases[] = {
        {"6 bytes with the magic", magic6, SignalingPacketKind::StunEcho},
        {"6 zero bytes", std::vector<u8>(6, 0), SignalingPacketKind::StunEcho},
        {"control 50", golden["control_close"], SignalingPacketKind::Control},
        {"control 49", Sized(golden["control_close"], 49), SignalingPacketKind::None},
        {"control 51", Sized(golden["control_close"], 51), SignalingPacketKind::None},
        {"handshake 62", golden["handshake_check"], SignalingPacketKind::Handshake},
        {"handshake 61", Sized(golden["handshake_check"], 61), SignalingPacketKind::None},
        {"echo ping 17", golden["echo_ping"], SignalingPacketKind::EchoPing},
        {"echo pong 17", golden["echo_pong"], SignalingPacketKind::EchoPong},
        {"echo ping 18", Sized(golden["echo_ping"], 18), SignalingPacketKind::None},
        {"unknown type", unknown_type, SignalingPacketKind::None},
        {"no magic", no_magic, SignalingPacketKind::None},
        {"stun ping (no magic)", golden["stun_ping"], SignalingPacketKind::None},
        {"header only", {'P', 'E', 'L', 'O', 16}, SignalingPacketKind::None},
        {"empty", {}, SignalingPacketKind::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecognizeSignalingPacket(c.bytes), c.kind) << c.name;
    }
    EXPECT_FALSE(DecodeControl(Sized(golden["control_close"], 49)));
    EXPECT_FALSE(DecodeHandshake(Sized(golden["handshake_check"], 61)));
    EXPECT_TRUE(DecodeStunEcho(magic6));
}

TEST(SignalingPacketIds, SixteenCharactersFillTheFieldWithoutATerminatorAndLongerTextIsCut) {
    const PacketOnlineId full = MakePacketOnlineId("abcdefghijklmnop");
    EXPECT_EQ(std::count(full.begin(), full.end(), '\0'), 0);
    EXPECT_EQ(PacketOnlineIdText(full), "abcdefghijklmnop");
    EXPECT_EQ(PacketOnlineIdText(MakePacketOnlineId("abcdefghijklmnopqrs")), "abcdefghijklmnop");
    PacketOnlineId padded = MakePacketOnlineId("abc");
    padded[5] = 'z'; // bytes after the first NUL do not count
    EXPECT_EQ(PacketOnlineIdText(padded), "abc");
}

} // namespace np_signaling_packets_test
