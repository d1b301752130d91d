// libSceNpSignaling between players in processes of their own (its state is process-wide): this
// executable, started again with KQ_SIGNALING_LIB_PEER set, signs in at a scripted game server with
// its matchmaking side, runs the real P2P transport on a port of its own and calls the library's
// entry points through their export rows, with a C handler that notes every event. Endpoints come
// only from the server's signaling-info answers. Each answer is one line starting "sigpeer: ".
//
// Script: "start PORT", "login NAME SERVER_PORT", "init", "context NAME", "activate PEER",
// "wait PEER EVENT MS" (answers "EVENT 0xERROR" or "timeout"), "info PEER" (RTT and loss),
// "stats", "deactivate PEER", "terminate PEER", "quit".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/p2p_peer_rule.h"
#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_cache.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_signaling/np_signaling.h"
#include "core/libraries/np/np_signaling/np_signaling_dispatch.h"
#include "np_game_server.h"
#include "peer_process.h"
#include "pelonet/pelonet_client.h"
#include "runtime_nid.h"
#include "sanitizer.h"
#include "shim/core/kernel.h"
#include "shim/kqnet.h"
#include "shim/core/symbols_resolver.h"
#include "udp_relay.h"

namespace np_signaling_peers_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
using Clock = std::chrono::steady_clock;

struct Noted {
    u32 conn = 0;
    s32 event = 0;
    u32 error = 0;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Noted> g_noted;

extern "C" void OnEvent(u32, u32 conn_id, s32 event, s32 error_code, void*) {
    std::scoped_lock lock{g_mutex};
    g_noted.push_back({conn_id, event, static_cast<u32>(error_code)});
    g_cv.notify_all();
}

void Answer(const std::string& text) {
    std::printf("sigpeer: %s\n", text.c_str());
    std::fflush(stdout);
}

template <typename F>
F Entry(std::string_view name) {
    return reinterpret_cast<F>(Core::Loader::SymbolsResolver{}.Lookup(kq::ExportNid(name).data()));
}

std::string Hex(s32 value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%#x", static_cast<u32>(value));
    return text;
}

OrbisNpId NpId(const std::string& name) {
    OrbisNpId npid{};
    std::memcpy(npid.handle.data, name.data(), std::min<std::size_t>(name.size(), 16));
    return npid;
}

void RunPeerScript() {
    {
        Core::Loader::SymbolsResolver sym;
        RegisterLib(&sym);
    }
    std::shared_ptr<PeloNet::PeloNetClient> client;
    std::map<std::string, s32> conns;
    s32 ctx = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            int port = 0;
            words >> port;
            Libraries::Net::ConfigureP2P(static_cast<u16>(port), 0);
            Answer("port " + std::to_string(Libraries::Net::StartP2P(static_cast<u16>(port))));
        } else if (command == "login") {
            std::string me;
            int port = 0;
            words >> me >> port;
            client = std::make_shared<PeloNet::PeloNetClient>();
            client->onAsyncReply = [](PeloNet::CommandType c, u64 id, PeloNet::ErrorType e, const std::vector<u8>& b) {
                NpMatching2::OnMatchingReply(c, id, e, b);
            };
            client->Start("127.0.0.1", static_cast<u16>(port), me, "pw-secret", "");
            if (client->WaitForAuthenticated() != PeloNet::PeloNetState::Ok) {
                Answer("login failed");
                continue;
            }
            NpMatching2::SetMmPeloNetClient(client, "127.0.0.1", static_cast<u16>(port));
            Answer("ok");
        } else if (command == "init") {
            Answer(Hex(Entry<s32 (*)(s64, s32, s32, s64)>("sceNpSignalingInitialize")(0, 0, 0, 0)));
        } else if (command == "context") {
            std::string me;
            words >> me;
            const OrbisNpId own = NpId(me);
            const s32 rc = Entry<s32 (*)(const void*, void*, void*, s32*)>("sceNpSignalingCreateContext")(
                &own, reinterpret_cast<void*>(&OnEvent), nullptr, &ctx);
            Answer(rc == 0 ? "ctx " + std::to_string(ctx) : Hex(rc));
        } else if (command == "activate") {
            std::string peer;
            words >> peer;
            const OrbisNpId npid = NpId(peer);
            s32 conn = 0;
            const s32 rc =
                Entry<s32 (*)(s32, const void*, s32*)>("sceNpSignalingActivateConnection")(ctx, &npid, &conn);
            conns[peer] = conn;
            Answer(rc == 0 ? "conn" : Hex(rc));
        } else if (command == "wait") {
            std::string peer;
            std::string event;
            int ms = 0;
            words >> peer >> event >> ms;
            const u32 conn = static_cast<u32>(conns[peer]);
            std::optional<Noted> seen;
            std::unique_lock lock{g_mutex};
            g_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
                for (const Noted& n : g_noted) {
                    if (n.conn == conn && event == SignalingEventName(static_cast<u32>(n.event))) {
                        seen = n;
                        return true;
                    }
                }
                return false;
            });
            Answer(seen ? event + " " + Hex(static_cast<s32>(seen->error)) : "timeout");
        } else if (command == "info") {
            std::string peer;
            words >> peer;
            const auto info = Entry<s32 (*)(s32, s32, s32, void*)>("sceNpSignalingGetConnectionInfo");
            u32 rtt = 0;
            u32 loss = 0;
            const s32 a = info(ctx, conns[peer], 1, &rtt);
            const s32 b = info(ctx, conns[peer], 6, &loss);
            Answer(a == 0 && b == 0 ? "rtt " + std::to_string(rtt) + " loss " + std::to_string(loss)
                                    : Hex(a) + " " + Hex(b));
        } else if (command == "stats") {
            OrbisNpSignalingConnectionStatistics s{};
            const s32 rc = Entry<s32 (*)(OrbisNpSignalingConnectionStatistics*)>(
                "sceNpSignalingGetConnectionStatistics")(&s);
            Answer(rc != 0 ? Hex(rc)
                           : "stats " + std::to_string(s.peakConnectionCount) + " " +
                                 std::to_string(s.activeConnectionCount) + " " +
                                 std::to_string(s.transientConnectionCount) + " " +
                                 std::to_string(s.establishedConnectionCount));
        } else if (command == "deactivate" || command == "terminate") {
            std::string peer;
            words >> peer;
            const char* name =
                command == "deactivate" ? "sceNpSignalingDeactivateConnection" : "sceNpSignalingTerminateConnection";
            Answer(Hex(Entry<s32 (*)(s32, s32)>(name)(ctx, conns[peer])));
        } else if (command == "quit") {
            Entry<s32 (*)()>("sceNpSignalingTerminate")();
            NpMatching2::ClearMmPeloNetClient();
            if (client) {
                client->Stop();
            }
            Answer("bye");
            return;
        }
    }
}

// The player's side: runs only in a process the cases below start.
TEST(SignalingLibraryPeerProcess, Peer) {
    if (std::getenv("KQ_SIGNALING_LIB_PEER") == nullptr) {
        GTEST_SKIP() << "run by the peer cases";
    }
    Core::Net::P2P::SetLoopbackPeers(true); // the other players are processes on this host
    RunPeerScript();
}

// A peer process running the case above.
class Peer : public KqTest::PeerProcess {
public:
    Peer() : PeerProcess("SignalingLibraryPeerProcess.Peer", "sigpeer: ", "KQ_SIGNALING_LIB_PEER") {}
};

struct Figures {
    u32 rtt = 0;
    u32 loss = 0;
};

std::optional<Figures> ParseInfo(const std::string& answer) {
    Figures f;
    if (std::sscanf(answer.c_str(), "rtt %u loss %u", &f.rtt, &f.loss) != 2) {
        return std::nullopt;
    }
    return f;
}

class SignalingLibraryPeers : public testing::Test {
protected:
    static constexpr int kPeers = 3;

    void SetUp() override {
        KQ_SKIP_UNDER_TSAN("processes of their own, each with the whole runtime's threads");
    }

    static std::string Name(int i) {
        return "sigpeer" + std::to_string(i + 1);
    }

    // Every peer's process with the P2P transport on a port of its own.
    void StartAll() {
        for (int i = 0; i < kPeers; ++i) {
            ASSERT_TRUE(peers_[i].Start());
            ports_[i] = peers_[i].StartAnywhere();
            ASSERT_NE(ports_[i], 0);
        }
    }

    // Signed in at the server on `server_port`, initialised, with its own context.
    void SignIn(int i, u16 server_port) {
        ASSERT_EQ(peers_[i].Do("login " + Name(i) + " " + std::to_string(server_port)), "ok");
        ASSERT_EQ(peers_[i].Do("init"), "0");
        ASSERT_EQ(peers_[i].Do("context " + Name(i)), "ctx 1");
    }

    // Each pair activates the other's NpId; both sides see ESTABLISHED and MUTUAL_ACTIVATED.
    void ActivateAndEstablishAll(int wait_ms) {
        for (int i = 0; i < kPeers; ++i) {
            for (int j = 0; j < kPeers; ++j) {
                if (i != j) {
                    ASSERT_EQ(peers_[i].Do("activate " + Name(j)), "conn");
                }
            }
        }
        for (int i = 0; i < kPeers; ++i) {
            for (int j = 0; j < kPeers; ++j) {
                if (i == j) {
                    continue;
                }
                EXPECT_EQ(peers_[i].Do("wait " + Name(j) + " ESTABLISHED " + std::to_string(wait_ms), wait_ms + 5000),
                          "ESTABLISHED 0")
                    << Name(i) << " to " << Name(j);
                EXPECT_EQ(peers_[i].Do("wait " + Name(j) + " MUTUAL_ACTIVATED 5000", 10000), "MUTUAL_ACTIVATED 0")
                    << Name(i) << " to " << Name(j);
            }
        }
    }

    // Polls peer `i`'s figures for `j` until the echo ring holds a positive sample.
    Figures WaitFigures(int i, int j, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::optional<Figures> f;
        while (Clock::now() < end) {
            f = ParseInfo(peers_[i].Do("info " + Name(j)));
            if (f && f->rtt > 0) {
                return *f;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "no round trip measured from " << Name(i) << " to " << Name(j);
        return f.value_or(Figures{});
    }

    void QuitAll() {
        for (Peer& p : peers_) {
            EXPECT_EQ(p.Do("quit"), "bye");
        }
    }

    Peer peers_[kPeers];
    u16 ports_[kPeers]{};
};

// Directly on loopback, endpoints from one server: every pair establishes, the figures and counts
// are there, a deactivation reaches the other side as PEER_DEACTIVATED and a termination ends the
// connection with DEAD on both sides.
TEST_F(SignalingLibraryPeers, ThreePeersEstablishEveryPairAndSeeDeactivationAndTermination) {
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true}};
    ASSERT_TRUE(server.UdpReady());
    StartAll();
    for (int i = 0; i < kPeers; ++i) {
        SignIn(i, server.port());
    }
    const bool heard = [&] {
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end && server.SeenEndpoints().size() < kPeers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return server.SeenEndpoints().size() == kPeers;
    }();
    ASSERT_TRUE(heard) << "every context published its endpoint";
    ActivateAndEstablishAll(20000);

    const Figures f = WaitFigures(0, 1, 15000);
    EXPECT_GT(f.rtt, 0u);
    EXPECT_LT(f.rtt, 500'000u) << "a loopback round trip, in microseconds";
    EXPECT_LE(f.loss, 50u);
    EXPECT_EQ(peers_[0].Do("stats"), "stats 2 2 0 2");

    EXPECT_EQ(peers_[0].Do("deactivate " + Name(1)), "0");
    EXPECT_EQ(peers_[1].Do("wait " + Name(0) + " PEER_DEACTIVATED 10000", 15000), "PEER_DEACTIVATED 0");
    EXPECT_EQ(peers_[0].Do("wait " + Name(1) + " DEAD 5000", 10000), "DEAD 0x80552718");

    EXPECT_EQ(peers_[2].Do("terminate " + Name(0)), "0");
    EXPECT_EQ(peers_[2].Do("wait " + Name(0) + " DEAD 5000", 10000), "DEAD 0x80552718");
    EXPECT_EQ(peers_[0].Do("wait " + Name(2) + " DEAD 10000", 15000), "DEAD 0x80552710") << "terminated by the peer";
    EXPECT_EQ(peers_[0].Do("stats"), "stats 2 0 0 0");
    QuitAll();
}

// Through a relay that adds 40 ms each way and drops about one datagram in six: each player signs
// in at a server of its own that answers the others' endpoints as the relay's ports for that pair.
// The round trip lies near 80 ms and the loss follows the drops; when the relay stops forwarding,
// every side ends its connections with DEAD and the timeout code.
TEST_F(SignalingLibraryPeers, ThroughADelayingLossyRelayTheFiguresFollowItAndASilentRelayEndsInDead) {
    std::optional<KqTest::UdpRelay> relay;
    relay.emplace(KqTest::UdpRelay::Script{.seed = 131, .loss = 1.0 / 6, .min_delay_ms = 40, .max_delay_ms = 40});
    std::vector<std::unique_ptr<NpHandlerTest::GameServer>> servers;
    for (int i = 0; i < kPeers; ++i) {
        servers.push_back(std::make_unique<NpHandlerTest::GameServer>(
            NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true}));
        ASSERT_TRUE(servers.back()->UdpReady());
    }
    StartAll();
    for (int i = 0; i < kPeers; ++i) {
        for (int j = i + 1; j < kPeers; ++j) {
            const auto [i_to_j, j_to_i] = relay->AddPair(ports_[i], ports_[j]);
            servers[i]->SetEndpoint(Name(j), htonl(INADDR_LOOPBACK), htons(i_to_j));
            servers[j]->SetEndpoint(Name(i), htonl(INADDR_LOOPBACK), htons(j_to_i));
        }
    }
    relay->Start();
    for (int i = 0; i < kPeers; ++i) {
        SignIn(i, servers[i]->port());
    }
    ActivateAndEstablishAll(30000);

    // Six echoes fill the ring in about six seconds; sample the figures over a few rings. A probe
    // is lost when its ping or its pong is dropped, so its loss is 1 - (1 - d)^2 for a drop rate d.
    double loss_sum = 0;
    int polls = 0;
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(round == 0 ? 7 : 3));
        for (int i = 0; i < kPeers; ++i) {
            const Figures f = WaitFigures(i, (i + 1) % kPeers, 10000);
            // Loose above: a busy machine adds its wake-ups to each hop; a round trip in the wrong
            // unit or across an echo interval is far off all the same.
            EXPECT_GE(f.rtt, 70'000u) << Name(i);
            EXPECT_LE(f.rtt, 400'000u) << Name(i);
            loss_sum += f.loss;
            ++polls;
        }
    }
    const double dropped = static_cast<double>(relay->Dropped());
    const double drop_rate = dropped / (dropped + static_cast<double>(relay->Forwarded()));
    const double expected = 100.0 * (1.0 - (1.0 - drop_rate) * (1.0 - drop_rate));
    EXPECT_GT(drop_rate, 0.05);
    EXPECT_NEAR(loss_sum / polls, expected, 20.0) << "the relay dropped " << drop_rate * 100 << " %";

    relay.reset();
    for (int i = 0; i < kPeers; ++i) {
        peers_[i].Send("wait " + Name((i + 1) % kPeers) + " DEAD 45000");
    }
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_EQ(peers_[i].Answer(50000), "DEAD 0x80552711") << Name(i);
    }
    QuitAll();
}

// The account form, with user 1 signed in by the runtime's own start-up at the scripted server
// (each case in a process of its own: the start-up runs once).
class NpSignalingAccounts : public testing::Test {
protected:
    void SignIn(const NpHandlerTest::ServerOptions& options) {
        ::setenv("KQ_PELONET_NPID", "alice", 1);
        ::setenv("KQ_PELONET_PASSWORD", "pw-secret", 1);
        ::setenv("KQ_ONLINE", "1", 1);
        PeloNetTest::FillGameInfo();
        server_.emplace(options);
        ::setenv("KQ_PELONET_SERVER", ("127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
        kqnet_initialize();
        ASSERT_TRUE(NpHandler::GetInstance().IsPsnSignedIn(1));
        Core::Loader::SymbolsResolver sym;
        RegisterLib(&sym);
        ASSERT_EQ(Entry<s32 (*)(s64, s32, s32, s64)>("sceNpSignalingInitialize")(0, 0, 0, 0), 0);
    }
    void TearDown() override {
        Entry<s32 (*)()>("sceNpSignalingTerminate")();
    }
    static s32 CreateContextA(s32 user, s32* out) {
        return Entry<s32 (*)(s32, void*, void*, s32*)>("sceNpSignalingCreateContextA")(
            user, reinterpret_cast<void*>(&OnEvent), nullptr, out);
    }
    static s32 ActivateA(s32 ctx, u64 account, u32 platform, s32* out) {
        const OrbisNpSignalingAccountPlatformPair pair{account, platform, 0};
        return Entry<s32 (*)(s32, const OrbisNpSignalingAccountPlatformPair*, s32*)>(
            "sceNpSignalingActivateConnectionA")(ctx, &pair, out);
    }

    std::optional<NpHandlerTest::GameServer> server_;
};

TEST_F(NpSignalingAccounts, AContextByAccountRecordsTheOwnersPairAndRefusesActivatingItself) {
    SignIn(NpHandlerTest::ServerOptions{.mm_endpoint = true});
    s32 ctx = 0;
    ASSERT_EQ(CreateContextA(1, &ctx), 0);
    // Connection 7's information needs a connection of the context: one to an account in no room.
    s32 conn = 0;
    ASSERT_EQ(ActivateA(ctx, 0x9999, 3, &conn), 0);
    OrbisNpSignalingAccountPlatformPair owner{};
    ASSERT_EQ(Entry<s32 (*)(s32, s32, s32, void*)>("sceNpSignalingGetConnectionInfoA")(ctx, conn, 7, &owner), 0);
    EXPECT_EQ(owner.accountId, 0x5005u);
    EXPECT_EQ(owner.platformType, 3u) << "a PS4 user's context";
    // In no room, the second way's own check is the one that refuses.
    s32 out = -1;
    EXPECT_EQ(static_cast<u32>(ActivateA(ctx, 0x5005, 3, &out)), 0x8055271Bu);
    EXPECT_EQ(out, -1);
    // In a room, the member's own NpId is refused by the first way with the same code.
    auto& handler = NpHandler::GetInstance();
    OrbisNpId alice = NpId("alice");
    u16 m2 = 0;
    ASSERT_EQ(handler.GetMatching2ContextManager().CreateContext(&alice, 0, &m2, false), 0);
    {
        auto cache = handler.LockMatching2Cache(m2);
        cache->rooms[3].members[1].np_id = alice;
        cache->rooms[3].members[1].account_id = 0x5005;
    }
    EXPECT_EQ(static_cast<u32>(ActivateA(ctx, 0x5005, 3, &out)), 0x8055271Bu);
    EXPECT_EQ(out, -1);
    handler.GetMatching2ContextManager().Reset();
}

TEST_F(NpSignalingAccounts, AUserWithoutAnAccountIdGetsNoContext) {
    SignIn(NpHandlerTest::ServerOptions{.mm_endpoint = true, .user_id = 0});
    s32 ctx = -1;
    EXPECT_EQ(static_cast<u32>(CreateContextA(-1, &ctx)), 0x80552715u);
    EXPECT_EQ(static_cast<u32>(CreateContextA(1, &ctx)), 0x80550007u);
    EXPECT_EQ(ctx, -1);
}

} // namespace np_signaling_peers_test
