// End to end: the real executable in session mode runs the HTTP guest program against the fake
// session service, over plain HTTP on loopback (the one place the token may go unencrypted). The
// game's request to the service's origin carries the token and ruleset, one to another origin does
// not; the token is printed nowhere, even with every log on. Two instances of the executable, each
// with its own P2P port, find each other through signaling and exchange datagrams; three meet in a
// room, directly, through a lossy UDP relay and through the relay server.
#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/libraries/np/udp_relay.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"
#include "guest_run.h"
#include "refusing_port.h"
#include "sanitizer.h"

namespace emh_guest_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(EmhGuestRun, GameRequestsCarryTheTokenOnlyToTheServiceAndNothingPrintsIt) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    EmhTest::Certificates certs;
    EmhTest::FakeService service;
    EmhTest::FakeService elsewhere;
    ASSERT_TRUE(service.Start(certs, ""));
    ASSERT_TRUE(elsewhere.Start(certs, "", "127.0.0.2"));
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("http_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("emh_http_boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string token = EmhTest::kToken;
    auto run = [&](const std::string& url, bool signed_in, bool trace) {
        std::vector<std::pair<std::string, std::string>> env = {
            {"TQ_GAME_ARGS", url},          {"KQ_ONLINE", "1"},
            {"KQ_NET_BACKEND", "emh"},      {"KQ_EMH_SERVER", service.Base() + "/"},
            {"KQ_EMH_TOKEN", token},        {"SSL_CERT_FILE", certs.ca.string()},
        };
        if (signed_in) {
            env.emplace_back("KQ_EMH_ONLINE_ID", "Ashen");
        }
        if (trace) {
            env.emplace_back("KQ_EMH_TRACE", "1");
            env.emplace_back("KQ_GPU_LOG", "trace");
        }
        return RunQuenrow({boot, "--cpu-only"}, env);
    };

    const RunResult own = run(service.Base() + "/np/page.json", true, true);
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_TRUE(Has(own.out, "EMH: Emberhall as Ashen: session service " + service.Base() + ", P2P port 3658\n"))
        << own.out;
    EXPECT_TRUE(Has(own.out, "status=200\n")) << own.out << own.err;
    const nlohmann::json log = service.Log();
    ASSERT_EQ(log["requests"].size(), 1u) << log.dump();
    const nlohmann::json& headers = log["requests"][0]["headers"];
    EXPECT_EQ(log["requests"][0]["path"], "/np/page.json");
    EXPECT_EQ(headers.value("x-kq-token", ""), token);
    EXPECT_EQ(headers.value("x-kqhost-ruleset", ""), "vanilla");
    EXPECT_EQ(headers.value("user-agent", ""), "http_guest/1.0 libhttp/14.00 (PlayStation 4) NocthraButPc");

    const RunResult other = run(elsewhere.Base() + "/page.json", true, false);
    EXPECT_EQ(other.status, 0) << other.out << other.err;
    EXPECT_TRUE(Has(other.out, "status=200\n")) << other.out << other.err;
    const nlohmann::json other_log = elsewhere.Log();
    ASSERT_EQ(other_log["requests"].size(), 1u) << other_log.dump();
    const nlohmann::json& other_headers = other_log["requests"][0]["headers"];
    EXPECT_FALSE(other_headers.contains("x-kq-token")) << other_headers.dump();
    EXPECT_FALSE(other_headers.contains("x-kqhost-ruleset")) << other_headers.dump();
    EXPECT_EQ(other_headers.value("user-agent", ""), "http_guest/1.0 libhttp/14.00 (PlayStation 4) NocthraButPc");

    for (const RunResult* r : {&own, &other}) {
        EXPECT_FALSE(Has(r->out, token)) << r->out;
        EXPECT_FALSE(Has(r->err, token)) << r->err;
    }

    const RunResult anonymous = run(service.Base() + "/np/page.json", false, false);
    EXPECT_TRUE(Has(anonymous.out,
                    "EMH: not signed in to Emberhall (the launcher's Online page): the game stays offline\n"))
        << anonymous.out;
    EXPECT_FALSE(Has(anonymous.out, token));
    EXPECT_FALSE(Has(anonymous.err, token));
}

TEST(EmhGuestRun, TwoInstancesSignalAndExchangeDatagramsOverTheirP2pPorts) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    EmhTest::Certificates certs;
    EmhTest::FakeService service;
    ASSERT_TRUE(service.Start(certs, ""));
    const std::uint16_t port_a = EmhTest::FreeUdpPort();
    std::uint16_t port_b = EmhTest::FreeUdpPort();
    while (port_b == port_a) {
        port_b = EmhTest::FreeUdpPort();
    }
    ASSERT_EQ(service.Do("player Ashen 127.0.0.1 " + std::to_string(port_a)), "ok");
    ASSERT_EQ(service.Do("player Briar 127.0.0.1 " + std::to_string(port_b)), "ok");
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("emh_p2p_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("emh_p2p_boot.bin", kqboot::build_boot(spec).file.serialize());
    auto run = [&](const char* self, const char* peer, std::uint16_t port, const char* text) {
        return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", std::string{peer} + " " + text},
                                                 {"KQ_ONLINE", "1"},
                                                 {"KQ_NET_BACKEND", "emh"},
                                                 {"KQ_EMH_SERVER", service.Base()},
                                                 {"KQ_EMH_STUN", "off"},
                                                 {"KQ_EMH_ONLINE_ID", self},
                                                 {"KQ_EMH_TOKEN", "token"},
                                                 {"KQ_P2P_PORT", std::to_string(port)}});
    };
    RunResult a;
    RunResult b;
    std::thread first([&] { a = run("Ashen", "Briar", port_a, "from-ashen"); });
    std::thread second([&] { b = run("Briar", "Ashen", port_b, "from-briar"); });
    first.join();
    second.join();
    const struct {
        const RunResult& r;
        std::uint16_t peer_port;
        const char* heard;
    } ends[] = {{a, port_b, "received from-briar from vport 3\n"}, {b, port_a, "received from-ashen from vport 3\n"}};
    for (const auto& end : ends) {
        EXPECT_EQ(end.r.status, 0) << end.r.out << end.r.err;
        EXPECT_TRUE(Has(end.r.out, "signaling event 0x0000000000000001\n")) << end.r.out;
        EXPECT_TRUE(Has(end.r.out, "signaling event 0x000000000000000c\n")) << end.r.out;
        EXPECT_TRUE(Has(end.r.out, "peer port " + std::to_string(end.peer_port) + "\n")) << end.r.out;
        EXPECT_TRUE(Has(end.r.out, end.heard)) << end.r.out << end.r.err;
    }
}

// How the three instances of the room run reach each other: directly on loopback; through the
// test UDP relay (loss, delay, duplicates, so reordering), which stands between each pair like two
// NAT mappings; or through the relay server stand-in, which carries relay frames. In both relayed
// runs the fake service tells each player where it reaches the others.
enum class RoomPath { Direct, LossyUdpRelay, RelayServer };

std::string NameOf(RoomPath path) {
    switch (path) {
    case RoomPath::Direct:
        return "Direct";
    case RoomPath::LossyUdpRelay:
        return "ThroughALossyUdpRelay";
    case RoomPath::RelayServer:
        return "ThroughTheRelayServer";
    }
    return "Unknown";
}

void PrintTo(RoomPath path, std::ostream* os) {
    *os << NameOf(path);
}

class EmhGuestRoomRun : public testing::TestWithParam<RoomPath> {};

// Three instances in session mode meet in a room of the fake room service: the first creates it, the
// others join; each hears the members join and their connections established, and exchanges P2P
// datagrams with both others, at the endpoints the connection status names and from which their
// datagrams come; the third leaves and the first two hear it go.
TEST_P(EmhGuestRoomRun, ThreeInstancesMeetInARoomExchangeDatagramsAndSeeOneLeave) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RoomPath path = GetParam();
    EmhTest::Certificates certs;
    EmhTest::FakeService service;
    ASSERT_TRUE(service.Start(certs, ""));
    ASSERT_EQ(service.Do("rooms on"), "ok");
    // The relay server has an address of its own, so what the guest sees tells it from a player.
    const std::string stun_host = path == RoomPath::RelayServer ? "127.0.0.2" : "127.0.0.1";
    const std::string reach_host = path == RoomPath::RelayServer ? stun_host : "127.0.0.1";
    EmhTest::StunPeer stun;
    ASSERT_TRUE(stun.Start(stun_host));
    std::vector<std::uint16_t> ports;
    while (ports.size() < 3) {
        const std::uint16_t p = EmhTest::FreeUdpPort();
        if (p != stun.Port() && p != stun.OtherPort() && std::find(ports.begin(), ports.end(), p) == ports.end()) {
            ports.push_back(p);
        }
    }
    const char* const names[3] = {"Ashen", "Briar", "Cinder"};
    // where[i][j]: the port on `reach_host` at which player i reaches player j, and from which j's
    // datagrams reach i.
    std::uint16_t where[3][3] = {};
    KqTest::UdpRelay relay({.seed = 142, .loss = 0.2, .min_delay_ms = 0, .max_delay_ms = 40, .duplicate = 0.05});
    std::uint16_t relay_port[3] = {40101, 40102, 40103};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (i == j) {
                continue;
            }
            if (path == RoomPath::Direct) {
                where[i][j] = ports[static_cast<std::size_t>(j)];
            } else if (path == RoomPath::RelayServer) {
                where[i][j] = relay_port[j];
            } else if (i < j) {
                std::tie(where[i][j], where[j][i]) =
                    relay.AddPair(ports[static_cast<std::size_t>(i)], ports[static_cast<std::size_t>(j)]);
            }
        }
    }
    if (path == RoomPath::LossyUdpRelay) {
        relay.Start();
    }
    if (path == RoomPath::RelayServer) {
        ASSERT_EQ(stun.Do("relay on"), "ok");
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(stun.Do("assign " + std::to_string(ports[static_cast<std::size_t>(i)]) + " " +
                              std::to_string(relay_port[i])),
                      "ok");
        }
    }
    if (path != RoomPath::Direct) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i != j) {
                    ASSERT_EQ(service.Do(std::string{"seen "} + names[i] + " " + names[j] + " " + reach_host +
                                         " " + std::to_string(where[i][j])),
                              "ok");
                }
            }
        }
    }
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("emh_room_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("emh_room_boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string stun_server = stun_host + ":" + std::to_string(stun.Port());
    auto run = [&](int i, const std::string& args) {
        return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", args},
                                                 {"KQ_ONLINE", "1"},
                                                 {"KQ_NET_BACKEND", "emh"},
                                                 {"KQ_EMH_SERVER", service.Base()},
                                                 {"KQ_EMH_STUN", stun_server},
                                                 {"KQ_EMH_ONLINE_ID", names[i]},
                                                 {"KQ_EMH_TOKEN", "token"},
                                                 {"KQ_P2P_PORT", std::to_string(ports[static_cast<std::size_t>(i)])}});
    };
    RunResult r[3];
    std::thread a([&] { r[0] = run(0, "create 0 3"); });
    EXPECT_TRUE(service.AwaitRequest("/mp/matching2/create_room"));
    std::thread b([&] { r[1] = run(1, "join 1001 3"); });
    // The third joins after the second, so it is member 3.
    EXPECT_TRUE(service.AwaitRequest("/mp/matching2/join_room"));
    std::thread c([&] { r[2] = run(2, "joinleave 1001 3"); });
    a.join();
    b.join();
    c.join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int self = i + 1;
        EXPECT_EQ(r[i].status, 0) << r[i].out << r[i].err;
        EXPECT_TRUE(Has(r[i].out, "in room as member " + std::to_string(self) + "\n")) << r[i].out;
        for (int other = 1; other <= 3; ++other) {
            if (other == self) {
                continue;
            }
            const std::string member = "member " + std::to_string(other);
            const std::string endpoint = reach_host + ":" + std::to_string(where[i][other - 1]) + "\n";
            EXPECT_TRUE(Has(r[i].out, "signaling ESTABLISHED " + member + "\n")) << r[i].out;
            EXPECT_TRUE(Has(r[i].out, "received from " + member + "\n")) << r[i].out;
            EXPECT_TRUE(Has(r[i].out, member + " at " + endpoint)) << r[i].out;
            EXPECT_TRUE(Has(r[i].out, member + " sends from " + endpoint)) << r[i].out;
            if (other > self) {
                EXPECT_TRUE(Has(r[i].out, "member joined " + std::to_string(other) + "\n")) << r[i].out;
            }
        }
        if (path == RoomPath::RelayServer) {
            EXPECT_TRUE(Has(r[i].out, "EMH: net: relay on: " + stun_server + " is our port " +
                                          std::to_string(relay_port[i]) + "\n"))
                << r[i].out;
        }
    }
    EXPECT_TRUE(Has(r[0].out, "member left 3\n")) << r[0].out;
    EXPECT_TRUE(Has(r[1].out, "member left 3\n")) << r[1].out;
    EXPECT_TRUE(Has(r[2].out, "left the room\n")) << r[2].out;
    if (path == RoomPath::LossyUdpRelay) {
        EXPECT_GT(relay.Dropped(), 0u);
    }
    if (path == RoomPath::RelayServer) {
        EXPECT_GT(stun.Relayed().size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, EmhGuestRoomRun,
                         testing::Values(RoomPath::Direct, RoomPath::LossyUdpRelay, RoomPath::RelayServer),
                         [](const testing::TestParamInfo<RoomPath>& info) { return NameOf(info.param); });

// Without a service listening the context start is printed as failed; the game still starts.
TEST(EmhGuestRun, WithoutAServiceTheGuestSeesTheContextStartFail) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("emh_room_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("emh_room_alone_boot.bin", kqboot::build_boot(spec).file.serialize());
    const KqTest::RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    const RunResult alone =
        RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", "start"},
                                          {"KQ_ONLINE", "1"},
                                          {"KQ_NET_BACKEND", "emh"},
                                          {"KQ_EMH_SERVER", "http://127.0.0.1:" + std::to_string(closed.Port())},
                                          {"KQ_EMH_STUN", "off"},
                                          {"KQ_EMH_ONLINE_ID", "Ashen"},
                                          {"KQ_EMH_TOKEN", "token"},
                                          {"KQ_P2P_PORT", std::to_string(EmhTest::FreeUdpPort())}});
    EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
    EXPECT_TRUE(Has(alone.out, "EMH: np: context_start failed: ")) << alone.out;
    EXPECT_TRUE(Has(alone.out, "context started, error 0x0000000000000000\n")) << alone.out;
}

} // namespace emh_guest_run_test
