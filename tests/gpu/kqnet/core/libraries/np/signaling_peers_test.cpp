// Peers in processes of their own (the signaling state is process-wide): this test executable,
// started again with KQ_SIGNALING_PEER set, runs the real P2P transport on a port of its own with
// the P2P service's calls as the signaling hooks, a resolver from a table, and follows a script on
// its standard input. Each answer is one line starting "peer: ".
//
// Script: "me ID" (a signaling context owned by ID), "start PORT" (StartP2P), "peer ID IP PORT"
// (a resolver row), "run" (a reference on the runtime), "activate ID" (a connection to ID, queued
// for the activation thread), "wait_active ID MS", "wait_samples ID N MS", "wait_dead ID MS",
// "drops" (their sum), "drop_counts", "inspect ID" (endpoint and samples), "ext" (the public
// address taken from echoes), "transports" (all and request-made), "mmserver IP PORT" with
// "stunping" (a server endpoint with a ping outstanding), "quit".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <span>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/p2p_peer_rule.h"
#include "common/singleton.h"
#include "core/libraries/net/p2p_service.h"
#include "core/libraries/network/net_util.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "eventually.h"
#include "peer_process.h"
#include "refusing_port.h"
#include "kq_test_paths.h"
#include "signaling_handler_doubles.h"
#include "udp_relay.h"

namespace signaling_peers_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
namespace SH = Libraries::Np::SignalingHandler;
namespace T = Libraries::Np::NpSignaling::Transport;
using Clock = std::chrono::steady_clock;

OrbisNpOnlineId Id(const std::string& text) {
    OrbisNpOnlineId id{};
    std::memcpy(id.data, text.data(), std::min<std::size_t>(text.size(), 16));
    return id;
}

std::mutex g_table_mutex;
std::map<std::string, std::pair<u32, u16>> g_table;

bool TableResolver(std::string_view online_id, u32* addr, u16* port) {
    std::scoped_lock lock{g_table_mutex};
    const auto it = g_table.find(std::string(online_id));
    if (it == g_table.end()) {
        return false;
    }
    *addr = it->second.first;
    *port = it->second.second;
    return true;
}

void Answer(const std::string& text) {
    std::printf("peer: %s\n", text.c_str());
    std::fflush(stdout);
}

// The peer's transport, or a copy with id 0.
PeerTransport TransportOf(const std::string& peer) {
    SignalingMutexGuard guard(GetSignalingState());
    const s32 id = SH::FindTransportByOnlineIdLocked(peer);
    const PeerTransport* t = SH::GetTransportLocked(id);
    return t != nullptr ? *t : PeerTransport{};
}

// What the transport to `peer` is doing, for an answer that says why a wait ran out: its status,
// how long ago it last heard the peer, and how many transports the peer process holds.
std::string TransportNote(const std::string& peer) {
    const PeerTransport t = TransportOf(peer);
    if (t.transport_id == 0) {
        return " (no transport)";
    }
    SignalingMutexGuard guard(GetSignalingState());
    return " (status " + std::to_string(t.status) + ", heard " + std::to_string((NowUs() - t.last_peer_rx_us) / 1000) +
           " ms ago, " + std::to_string(GetSignalingState().peer_transports.size()) + " transports)";
}

template <typename Done>
bool WaitFor(int ms, Done done) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The DEAD event staged for the peer's connection: its error, 0 when none.
u32 DeadError(s32 conn) {
    auto& state = GetSignalingState();
    std::scoped_lock lock{state.dispatch_mutex};
    for (const auto& [at, record] : state.dispatch_queue) {
        if (record.conn_id == conn && record.event_type == static_cast<u32>(SH::kEventDead)) {
            return record.error_code;
        }
    }
    return 0;
}

void RunPeerScript() {
    std::map<std::string, s32> connections;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "me") {
            std::string me;
            words >> me;
            SignalingMutexGuard guard(GetSignalingState());
            NpSignalingContext& ctx = GetSignalingState().contexts[1];
            ctx.active = true;
            ctx.callback = [](u32, u32, s32, s32, void*) {};
            ctx.owner_online_id = Id(me);
            ctx.owner_npid = NpIdFromOnlineId(ctx.owner_online_id);
            Answer("ok");
        } else if (command == "start") {
            int port = 0;
            words >> port;
            Libraries::Net::ConfigureP2P(static_cast<u16>(port), 0);
            const u16 bound = Libraries::Net::StartP2P(static_cast<u16>(port));
            T::InstallTransport(T::P2PServiceHooks(), TableResolver, false, 0, 0);
            Answer("port " + std::to_string(bound));
        } else if (command == "peer") {
            std::string id;
            std::string ip;
            int port = 0;
            words >> id >> ip >> port;
            std::scoped_lock lock{g_table_mutex};
            g_table[id] = {::inet_addr(ip.c_str()), htons(static_cast<u16>(port))};
            Answer("ok");
        } else if (command == "run") {
            SH::AddContextRef(SH::RefOwner::Signaling);
            Answer("ok");
        } else if (command == "activate") {
            std::string peer;
            words >> peer;
            auto& state = GetSignalingState();
            SignalingMutexGuard guard(state);
            const OrbisNpOnlineId peer_id = Id(peer);
            const s32 transport =
                SH::EnsureTransportLocked(state.contexts[1].owner_online_id, peer_id, NpIdFromOnlineId(peer_id), 0, 0);
            const s32 conn = AllocateConnectionIdLocked(state);
            ConnectionInfo& c = state.connections[conn];
            c.conn_id = conn;
            c.ctx_id = 1;
            c.transport_id = transport;
            c.status = SH::GetTransportLocked(transport)->status;
            c.npid = NpIdFromOnlineId(peer_id);
            c.online_id = peer_id;
            c.locally_activated = true;
            state.npid_to_conn[MakeCtxNpIdKey(1, c.npid)] = conn;
            state.pending_activations.push_back({conn, peer, true});
            state.activation_cv.notify_one();
            connections[peer] = conn;
            Answer("conn " + std::to_string(conn));
        } else if (command == "wait_active") {
            std::string peer;
            int ms = 0;
            words >> peer >> ms;
            const auto begin = Clock::now();
            const bool active = WaitFor(ms, [&] { return TransportOf(peer).status == SH::kStatusActive; });
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
            Answer(active ? "active " + std::to_string(took) : "timeout" + TransportNote(peer));
        } else if (command == "wait_samples") {
            std::string peer;
            int count = 0;
            int ms = 0;
            words >> peer >> count >> ms;
            PeerTransport t;
            auto filled = [&] {
                t = TransportOf(peer);
                int n = 0;
                for (const s32 sample : t.probe_rtt_samples) {
                    n += sample >= 0 ? 1 : 0;
                }
                return n >= count;
            };
            const bool done = WaitFor(ms, filled);
            std::string text = done ? "samples" : "timeout";
            for (const s32 sample : t.probe_rtt_samples) {
                text += " " + std::to_string(sample);
            }
            Answer(text);
        } else if (command == "wait_dead") {
            std::string peer;
            int ms = 0;
            words >> peer >> ms;
            const s32 conn = connections[peer];
            const bool dead = WaitFor(ms, [&] { return DeadError(conn) != 0; });
            const PeerTransport t = TransportOf(peer);
            const s32 transport = t.transport_id;
            s32 m2 = 0;
            {
                std::scoped_lock lock{SignalingTest::Get().mutex};
                for (const auto& dead : SignalingTest::Get().m2_dead) {
                    m2 = dead.error;
                }
            }
            char text[96];
            std::snprintf(text, sizeof(text), "dead %#x %#x transport_left %d", DeadError(conn), static_cast<u32>(m2),
                          transport == 0 ? 1 : 0);
            std::string answer = text;
            if (!dead && transport != 0) {
                answer += TransportNote(peer); // what kept the transport
            }
            Answer(answer);
        } else if (command == "drops") {
            const SH::DropCounts d = SH::GetDropCounts();
            Answer("drops " + std::to_string(d.forged_check_ack + d.endpoint_unconfirmed + d.echo_pong_refused +
                                              d.stun_echo_refused + d.unknown_sender));
        } else if (command == "drop_counts") {
            const SH::DropCounts d = SH::GetDropCounts();
            Answer("forged=" + std::to_string(d.forged_check_ack) + " endpoint=" +
                   std::to_string(d.endpoint_unconfirmed) + " stun=" + std::to_string(d.stun_echo_refused) +
                   " pong=" + std::to_string(d.echo_pong_refused) + " noctx=" +
                   std::to_string(d.activation_no_context) + " capped=" + std::to_string(d.activation_capped) +
                   " rate=" + std::to_string(d.activation_rate_limited));
        } else if (command == "inspect") {
            std::string peer;
            words >> peer;
            const PeerTransport t = TransportOf(peer);
            int samples = 0;
            for (const s32 sample : t.probe_rtt_samples) {
                samples += sample >= 0 ? 1 : 0;
            }
            Answer("endpoint " + std::to_string(ntohs(t.port)) + " candidate " + std::to_string(ntohs(t.candidate_port)) +
                   " samples " + std::to_string(samples) + " status " + std::to_string(t.status));
        } else if (command == "ext") {
            Answer("ext " + std::to_string(Common::Singleton<NetUtil::NetUtilInternal>::Instance()->GetExternalIp()));
        } else if (command == "transports") {
            SignalingMutexGuard guard(GetSignalingState());
            u32 requested = 0;
            for (const auto& [id, t] : GetSignalingState().peer_transports) {
                requested += t.from_activation_request ? 1 : 0;
            }
            Answer("transports " + std::to_string(GetSignalingState().peer_transports.size()) + " requested " +
                   std::to_string(requested));
        } else if (command == "mmserver") {
            std::string ip;
            int port = 0;
            words >> ip >> port;
            T::SetMmServerEndpoint(::inet_addr(ip.c_str()), htons(static_cast<u16>(port)));
            Answer("ok");
        } else if (command == "stunping") {
            SH::NoteStunPingSent();
            Answer("ok");
        } else if (command == "quit") {
            SH::ReleaseContextRef(SH::RefOwner::Signaling);
            Answer("bye");
            return;
        }
    }
}

// The peer's side: runs only in a process the tests below start.
TEST(SignalingPeerProcess, Peer) {
    if (std::getenv("KQ_SIGNALING_PEER") == nullptr) {
        GTEST_SKIP() << "run by the multi-peer cases";
    }
    Core::Net::P2P::SetLoopbackPeers(true); // the other peers are processes on this host
    RunPeerScript();
}

// A peer process running the case above.
class Peer : public KqTest::PeerProcess {
public:
    Peer() : PeerProcess("SignalingPeerProcess.Peer", "peer: ") {}
};

std::vector<s32> Samples(const std::string& answer) {
    std::vector<s32> samples;
    std::istringstream values(answer.substr(answer.find(' ') + 1));
    s32 sample = 0;
    while (values >> sample) {
        samples.push_back(sample);
    }
    return samples;
}

// The P2P frames between two ports, as tshark captures them on lo: (source port, payload bytes).
class Capture {
public:
    bool Start(u16 a, u16 b) {
        if (!std::filesystem::exists("/usr/bin/tshark")) {
            return false;
        }
        const std::string filter = "udp and port " + std::to_string(a) + " and port " + std::to_string(b);
        // Its notes come on the same pipe: "Capture started" says packets are being taken.
        if (!child_.Start({"/bin/sh", "-c",
                           "exec /usr/bin/tshark -i lo -l -f '" + filter +
                               "' -T fields -e udp.srcport -e udp.payload 2>&1"})) {
            return false;
        }
        for (std::string line = child_.ReadLine(15000); !line.empty(); line = child_.ReadLine(15000)) {
            if (line.find("Capture started") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<u16, std::vector<u8>>> Stop() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child_.Stop();
        std::vector<std::pair<u16, std::vector<u8>>> frames;
        // Stopped, tshark prints what it still holds and ends: read to the end of its output.
        for (std::string line = child_.ReadLine(30000); !line.empty(); line = child_.ReadLine(30000)) {
            if (line.empty() || line[0] < '0' || line[0] > '9') {
                continue;
            }
            std::istringstream fields(line);
            int port = 0;
            std::string hex;
            fields >> port >> hex;
            std::erase(hex, ':');
            // Its closing "N packets captured" is no frame.
            if (hex.empty() || !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(c) != 0; })) {
                continue;
            }
            std::vector<u8> bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            frames.emplace_back(static_cast<u16>(port), std::move(bytes));
        }
        return frames;
    }

private:
    KqTest::Child child_;
};

// Two processes on loopback, directly: both reach ACTIVE through the handshake, which a capture on
// lo shows as signalling frames (vports 0xFFFF) carrying 62-byte handshakes and one 50-byte
// Established control each way, and their echo samples fill the ring.
TEST(SignalingPeers, TwoPeersOnLoopbackGoActiveAndFillTheEchoRing) {
    Peer alice;
    Peer bob;
    ASSERT_TRUE(alice.Start());
    ASSERT_TRUE(bob.Start());
    ASSERT_EQ(alice.Do("me alice"), "ok");
    ASSERT_EQ(bob.Do("me bob"), "ok");
    const u16 alice_port = alice.StartAnywhere();
    const u16 bob_port = bob.StartAnywhere();
    ASSERT_NE(alice_port, 0);
    ASSERT_NE(bob_port, 0);
    // Before the first frame: the handshake begins with the activations.
    Capture capture;
    const bool capturing = capture.Start(alice_port, bob_port);
    ASSERT_EQ(alice.Do("peer bob 127.0.0.1 " + std::to_string(bob_port)), "ok");
    ASSERT_EQ(bob.Do("peer alice 127.0.0.1 " + std::to_string(alice_port)), "ok");
    ASSERT_EQ(alice.Do("run"), "ok");
    ASSERT_EQ(bob.Do("run"), "ok");
    ASSERT_EQ(alice.Do("activate bob").rfind("conn ", 0), 0u);
    ASSERT_EQ(bob.Do("activate alice").rfind("conn ", 0), 0u);

    // About a second is expected; the bound only turns a hang into a failure.
    const std::string alice_active = alice.Do("wait_active bob 30000", 35000);
    EXPECT_EQ(alice_active.rfind("active ", 0), 0u) << alice_active;
    const std::string bob_active = bob.Do("wait_active alice 30000", 35000);
    EXPECT_EQ(bob_active.rfind("active ", 0), 0u) << bob_active;

    const auto frames = capture.Stop();
    if (!capturing || frames.empty()) {
        std::printf("no capture on lo (tshark missing or capture refused): frame checks skipped\n");
    } else {
        const std::vector<u8> header{0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF};
        int handshakes = 0;
        std::map<u16, int> established_from;
        for (const auto& [port, bytes] : frames) {
            ASSERT_GE(bytes.size(), 11u);
            ASSERT_TRUE(std::equal(header.begin(), header.end(), bytes.begin())) << "a signalling frame, vports 0xFFFF";
            const std::span<const u8> payload(bytes.data() + 6, bytes.size() - 6);
            if (payload[4] == 7) {
                EXPECT_EQ(payload.size(), 62u);
                ++handshakes;
            } else if (payload[4] == 16 && payload[5] == 4) {
                EXPECT_EQ(payload.size(), 50u);
                ++established_from[port];
            }
        }
        EXPECT_GE(handshakes, 4) << "Offer, Accept, Check and CheckAck at least";
        EXPECT_EQ(established_from, (std::map<u16, int>{{alice_port, 1}, {bob_port, 1}}));
    }

    const std::string samples = alice.Do("wait_samples bob 6 30000", 35000);
    EXPECT_EQ(samples.rfind("samples ", 0), 0u) << samples;
    const std::vector<s32> values = Samples(samples);
    EXPECT_EQ(values.size(), 6u);
    for (const s32 sample : values) {
        EXPECT_GE(sample, 0);
        EXPECT_LT(sample, 1'000'000) << "a loopback round trip";
    }
    EXPECT_EQ(alice.Do("drops"), "drops 0") << "nothing refused between honest peers";
    EXPECT_EQ(alice.Do("quit"), "bye");
    EXPECT_EQ(bob.Do("quit"), "bye");
}

// Four processes, every pair through the relay with 20 % loss, 0-80 ms delay, duplicates and so
// reordering: every pair goes ACTIVE, round trips lie near twice the mean delay, and when one peer
// dies the three others declare it dead with the timeout codes once 30 s passed without a word.
TEST(SignalingPeers, FourPeersThroughALossyRelayAllGoActiveAndSeeOneDie) {
    constexpr int kPeers = 4;
    KqTest::UdpRelay relay({.seed = 127, .loss = 0.2, .min_delay_ms = 0, .max_delay_ms = 80, .duplicate = 0.05});
    Peer peers[kPeers];
    u16 ports[kPeers];
    const auto name = [](int i) { return "p" + std::to_string(i); };
    for (int i = 0; i < kPeers; ++i) {
        ASSERT_TRUE(peers[i].Start());
        ASSERT_EQ(peers[i].Do("me " + name(i)), "ok");
        ports[i] = peers[i].StartAnywhere();
        ASSERT_NE(ports[i], 0);
    }
    for (int i = 0; i < kPeers; ++i) {
        for (int j = i + 1; j < kPeers; ++j) {
            const auto [i_to_j, j_to_i] = relay.AddPair(ports[i], ports[j]);
            ASSERT_EQ(peers[i].Do("peer " + name(j) + " 127.0.0.1 " + std::to_string(i_to_j)), "ok");
            ASSERT_EQ(peers[j].Do("peer " + name(i) + " 127.0.0.1 " + std::to_string(j_to_i)), "ok");
        }
    }
    relay.Start();
    for (int i = 0; i < kPeers; ++i) {
        ASSERT_EQ(peers[i].Do("run"), "ok");
    }
    for (int i = 0; i < kPeers; ++i) {
        for (int j = 0; j < kPeers; ++j) {
            if (i != j) {
                ASSERT_EQ(peers[i].Do("activate " + name(j)).rfind("conn ", 0), 0u);
            }
        }
    }
    for (int i = 0; i < kPeers; ++i) {
        for (int j = 0; j < kPeers; ++j) {
            if (i != j) {
                const std::string active = peers[i].Do("wait_active " + name(j) + " 30000", 35000);
                EXPECT_EQ(active.rfind("active ", 0), 0u) << name(i) << " to " << name(j) << ": " << active;
            }
        }
    }
    // One-way delays average 40 ms, so a round trip averages 80 ms. The floor is on the mean of all
    // four peers' samples: a lost probe counts 0, so one peer may have only two or three round trips,
    // and a mean of so few (each between 0 and 160 ms) falls below 35 ms about once in 140 peers, once
    // in 35 runs of four.
    for (int i = 0; i < kPeers; ++i) {
        peers[i].Send("wait_samples " + name((i + 1) % kPeers) + " 6 30000");
    }
    s64 all_sum = 0;
    int all_counted = 0;
    std::string answers;
    for (int i = 0; i < kPeers; ++i) {
        const std::string answer = peers[i].Answer(35000);
        ASSERT_EQ(answer.rfind("samples ", 0), 0u) << name(i) << ": " << answer;
        answers += "\n" + answer;
        s64 sum = 0;
        int counted = 0;
        for (const s32 sample : Samples(answer)) {
            sum += sample > 0 ? sample : 0;
            counted += sample > 0 ? 1 : 0;
        }
        ASSERT_GT(counted, 0) << answer;
        // Loose above: a busy machine adds its wake-ups to every hop; a round trip counted in the
        // wrong unit or across an echo interval is far off all the same.
        EXPECT_LT(sum / counted, 500'000) << answer;
        all_sum += sum;
        all_counted += counted;
    }
    EXPECT_GT(all_sum / all_counted, 35'000) << answers;
    EXPECT_GT(relay.Dropped(), 0u);

    peers[kPeers - 1].Kill();
    for (int i = 0; i < kPeers - 1; ++i) {
        peers[i].Send("wait_dead " + name(kPeers - 1) + " 45000");
    }
    for (int i = 0; i < kPeers - 1; ++i) {
        EXPECT_EQ(peers[i].Answer(50000), "dead 0x80552711 0x80550e11 transport_left 1") << name(i);
    }
    for (int i = 0; i < kPeers - 1; ++i) {
        EXPECT_EQ(peers[i].Do("quit"), "bye");
    }
}

// A stranger's Python crafter on a third port against an established pair: nothing it sends moves
// the known peer's endpoint, teaches a public address, or creates more transports than the limits
// allow, and each refusal is counted.
TEST(SignalingPeers, AStrangersForgedPacketsMoveNothingAndAreCounted) {
    Peer alice;
    Peer bob;
    ASSERT_TRUE(alice.Start());
    ASSERT_TRUE(bob.Start());
    const KqTest::RefusingPort server(SOCK_DGRAM); // the matchmaking server's endpoint, silent
    const u16 server_port = server.Port();
    ASSERT_NE(server_port, 0);
    ASSERT_EQ(alice.Do("me alice"), "ok");
    ASSERT_EQ(bob.Do("me bob"), "ok");
    const u16 alice_port = alice.StartAnywhere();
    const u16 bob_port = bob.StartAnywhere();
    ASSERT_NE(alice_port, 0);
    ASSERT_NE(bob_port, 0);
    ASSERT_EQ(alice.Do("peer bob 127.0.0.1 " + std::to_string(bob_port)), "ok");
    ASSERT_EQ(bob.Do("peer alice 127.0.0.1 " + std::to_string(alice_port)), "ok");
    ASSERT_EQ(alice.Do("mmserver 127.0.0.1 " + std::to_string(server_port)), "ok");
    ASSERT_EQ(alice.Do("stunping"), "ok");
    ASSERT_EQ(alice.Do("run"), "ok");
    ASSERT_EQ(bob.Do("run"), "ok");
    ASSERT_EQ(alice.Do("activate bob").rfind("conn ", 0), 0u);
    ASSERT_EQ(bob.Do("activate alice").rfind("conn ", 0), 0u);
    const std::string active = alice.Do("wait_active bob 30000", 35000);
    ASSERT_EQ(active.rfind("active ", 0), 0u) << active;
    ASSERT_EQ(alice.Do("drop_counts"), "forged=0 endpoint=0 stun=0 pong=0 noctx=0 capped=0 rate=0");

    const std::string script = std::string(KQ_SOURCE_DIR) + "/tests/gpu/kqnet/core/libraries/np/signaling_spoof.py";
    const std::string command = "/usr/bin/python3 " + script + " " + std::to_string(alice_port) + " alice bob";
    const auto crafting = std::chrono::steady_clock::now();
    FILE* crafter = ::popen(command.c_str(), "r");
    ASSERT_NE(crafter, nullptr);
    std::string sent;
    char line[128];
    while (std::fgets(line, sizeof(line), crafter) != nullptr) {
        sent += line;
    }
    ASSERT_EQ(::pclose(crafter), 0) << sent;
    EXPECT_EQ(sent, "checkack 10\noffer 1\nstunecho 1\npong 50\nactivation 300\n");

    // Alice takes the packets on her own thread: read until each of them is counted somewhere.
    std::string transports;
    std::string drops;
    u32 all = 0;
    u32 requested = 0;
    u64 forged = 0, endpoint = 0, stun = 0, pong = 0, noctx = 0, capped = 0, rate = 0;
    const auto counted = [&] {
        transports = alice.Do("transports");
        drops = alice.Do("drop_counts");
        return std::sscanf(transports.c_str(), "transports %u requested %u", &all, &requested) == 2 &&
               std::sscanf(drops.c_str(), "forged=%lu endpoint=%lu stun=%lu pong=%lu noctx=%lu capped=%lu rate=%lu",
                           &forged, &endpoint, &stun, &pong, &noctx, &capped, &rate) == 7 &&
               forged >= 10 && stun >= 1 && pong >= 50 && rate + requested >= 300;
    };
    EXPECT_TRUE(Eventually(counted)) << transports << "\n" << drops;
    // The bucket refills one creation a second: packets a busy machine spread over more seconds
    // get that many more.
    const auto crafted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - crafting);
    const std::string inspected = alice.Do("inspect bob");
    EXPECT_EQ(inspected.rfind("endpoint " + std::to_string(bob_port) + " ", 0), 0u) << inspected;
    EXPECT_NE(inspected.find(" status 2"), std::string::npos) << inspected;
    EXPECT_EQ(alice.Do("ext"), "ext 0") << "no public address taken from a stranger";
    EXPECT_LE(requested, SH::kRequestBurst + static_cast<u32>(crafted.count()) + 1) << crafted.count() << " s";
    EXPECT_EQ(all, requested + 1) << "bob's and the few the bucket let through";
    EXPECT_EQ(forged, 10u) << drops;
    EXPECT_GE(endpoint, 1u) << drops;
    EXPECT_EQ(stun, 1u) << drops;
    EXPECT_EQ(pong, 50u) << drops;
    EXPECT_EQ(rate + requested, 300u) << drops;
    EXPECT_EQ(alice.Do("quit"), "bye");
    EXPECT_EQ(bob.Do("quit"), "bye");
}

} // namespace signaling_peers_test
