// The session service's JSON client against a Python fake service over TLS on loopback (and
// `openssl s_server` as a second peer): kept-alive connections, bodies as Python writes them, the
// resend rule, certificate checks, and the table of hostile servers (holding, trickling, flooding
// the head, the body or the member list, a loopback-named host) with each request's deadline and
// the process's memory and threads measured; the event channel stopped in mid-request; and the
// headers added to game requests.
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/p2p_peer_rule.h"
#include "emh/emh_internal.h"
#include "emh/emh_net.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"
#include "gpu/kqnet/core/libraries/network/http_test_server.h"
#include "gpu/kqnet/process_status.h"
#include "loopback_server.h"
#include "refusing_port.h"

namespace emh_client_test {

using EmhTest::kToken;
using Json = nlohmann::json;

struct BodyCase {
    const char* input;
    const char* expected;
};
constexpr BodyCase kBodies[] = {
#include "emh_body_oracle.inc"
};

std::vector<std::string> Paths(const Json& log) {
    std::vector<std::string> paths;
    for (const Json& r : log["requests"]) {
        paths.push_back(r["path"].get<std::string>());
    }
    return paths;
}

using EmhClient = EmhTest::SessionServiceTest;

TEST_F(EmhClient, PostsOnOneThreadShareOneConnectionAndBodiesAreWrittenAsPythonDoes) {
    service->Reset();
    std::size_t sent = 0;
    for (const BodyCase& c : kBodies) {
        const Json body = Json::parse(c.input);
        ASSERT_EQ(KqEmh::Detail::BodyText(body), c.expected) << c.input;
        Json out;
        std::string error;
        ASSERT_TRUE(KqEmh::NpPost("/mp/matching2/context_start", body, out, error, 3000)) << error;
        EXPECT_EQ(out, Json::parse(R"({"ok":true,"path":"/mp/matching2/context_start"})"));
        EXPECT_EQ(error, "");
        ++sent;
    }
    ASSERT_GE(sent, 50u);
    const Json log = service->Log();
    EXPECT_EQ(log["connections"], 1);
    ASSERT_EQ(log["requests"].size(), sent);
    for (std::size_t i = 0; i < sent; ++i) {
        const Json& r = log["requests"][i];
        EXPECT_EQ(r["body"].get<std::string>(), kBodies[i].expected) << i;
        EXPECT_EQ(r["method"], "POST");
    }
    const Json& headers = log["requests"][0]["headers"];
    EXPECT_EQ(headers["x-kq-token"], kToken);
    EXPECT_EQ(headers["x-kqhost-ruleset"], "hardcore");
    EXPECT_EQ(headers["user-agent"], "NocthraButPc/1.4");
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["content-type"], "application/json");
}

TEST_F(EmhClient, TextThatIsNotUtf8IsReplacedInsteadOfThrown) {
    const Json body = {{"id", std::string("Ash\xff\xfe" "en")}, {"ok", "caf\xc3\xa9"}};
    const std::string text = KqEmh::Detail::BodyText(body);
    EXPECT_EQ(text, "{\"id\":\"Ash\xef\xbf\xbd\xef\xbf\xbd" "en\",\"ok\":\"caf\xc3\xa9\"}");
    Json out;
    std::string error;
    EXPECT_TRUE(KqEmh::NpPost("/np/events/ack", body, out, error, 3000)) << error;
}

TEST_F(EmhClient, AConnectionClosedByTheServerGetsOneSilentResendOfAPollButNeverOfARoomCreation) {
    service->Reset();
    Json out;
    std::string error;
    ASSERT_TRUE(KqEmh::NpPost("/np/events/poll", Json::object(), out, error, 3000)) << error;
    const int connections = service->Log()["connections"].get<int>();
    service->DropReused(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(KqEmh::NpPost("/np/events/poll", {{"n", 2}}, out, error, 3000)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Json log = service->Log();
    EXPECT_EQ(Paths(log), (std::vector<std::string>{"/np/events/poll", "/np/events/poll", "/np/events/poll"}));
    EXPECT_EQ(log["connections"].get<int>(), connections + 1);

    // The server read the creation and went away: sending it again could create a second room.
    service->Reset();
    service->DropReused(1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(KqEmh::NpPost("/mp/matching2/create_room", {{"slots", 4}}, out, error, 3000));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "Failed to read connection");
    EXPECT_EQ(printed, "EMH: np: POST /mp/matching2/create_room -> Failed to read connection\n");
    log = service->Log();
    EXPECT_EQ(Paths(log), std::vector<std::string>{"/mp/matching2/create_room"});
    // The failed connection was dropped: the next request opens a new one.
    EXPECT_TRUE(KqEmh::NpPost("/mp/matching2/heartbeat", Json::object(), out, error, 3000)) << error;
    EXPECT_EQ(service->Log()["connections"], 1);
}

// ---- Hostile servers ----

constexpr std::uint64_t kMiB = 1 << 20;
// What a request holds beside what it is bounded by: the client library's buffers and header map,
// the reply parsed as JSON, the test servers' blocks and thread stacks, the allocator's slack.
constexpr std::uint64_t kMemoryMargin = 24 * kMiB;

using KqTest::ProcessStatus;
using KqTest::ProcessThreads;

// A complete reply sent one byte every 100 ms: the whole of it would take about 40 s.
KqTest::TestHttpServer::Streamer Trickle() {
    return [](const KqTest::ReceivedRequest&, const KqTest::TestHttpServer::Sink& sink) {
        const std::string body = R"({"ResKind":0,"Padding":")" + std::string(300, 'p') + R"("})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        for (const char c : reply) {
            if (!sink(std::string_view{&c, 1})) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        return false;
    };
}

// A TLS server whose handshake never completes: a record header announcing 16 KiB, then one byte
// of it every 50 ms.
class TricklingTlsPeer {
public:
    TricklingTlsPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 4);
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                return;
            }
            const int client = ::accept(fd_, nullptr, nullptr);
            const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
            bool ok = ::send(client, header, sizeof(header), MSG_NOSIGNAL) == sizeof(header);
            for (int i = 0; ok && !stop_ && i < 400; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{50});
                ok = ::send(client, "\x02", 1, MSG_NOSIGNAL) == 1;
            }
            ::close(client);
        });
    }
    ~TricklingTlsPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A join reply naming `count` members, each at an endpoint of its own.
std::string MemberFlood(int count) {
    Json members = Json::array();
    for (int i = 0; i < count; ++i) {
        members.push_back({{"MemberId", i + 2},
                           {"OnlineId", "member" + std::to_string(i) + std::string(64, 'x')},
                           {"Addr", "127.0.0.1"},
                           {"Port", 20000 + i}});
    }
    return Json{{"ResKind", 0}, {"MaxMembers", 65535}, {"Members", members}}.dump();
}

// Runs `fn` on a thread of its own in a private mount namespace whose /etc/hosts names
// "127.attacker.example" at 127.0.0.1. False (with nothing run) without the rights for it.
bool WithAttackerNameOnLoopback(const std::function<void()>& fn) {
    bool ran = false;
    std::thread([&] {
        const std::filesystem::path hosts =
            std::filesystem::temp_directory_path() / ("kq_emh_hosts_" + std::to_string(::getpid()));
        std::ofstream{hosts} << "127.0.0.1 localhost\n127.0.0.1 127.attacker.example\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            std::filesystem::remove(hosts);
            return;
        }
        fn();
        ran = true;
        std::filesystem::remove(hosts);
    }).join();
    return ran;
}

// Each hostile server ends its own request and nothing else: by the request's deadline however it
// trickles, with the reply head bounded like the guest HTTP library's, and without a thread or
// memory left behind. The token never goes in the clear to a host that only looks like loopback.
TEST_F(EmhClient, HostileServersFailTheRequestByItsDeadlineWithinMemoryAndThreadBounds) {
    std::signal(SIGPIPE, SIG_IGN);
    using KqTest::TestHttpServer;
    TestHttpServer trickle{Trickle(), TestHttpServer::Connections::Concurrent};
    TestHttpServer short_lines{TestHttpServer::FloodHeaders(300 * kMiB, 40)};
    TestHttpServer long_lines{TestHttpServer::FloodHeaders(300 * kMiB, 4000)};
    const std::string flood_reply = MemberFlood(5000);
    TestHttpServer members{[&](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, flood_reply); }};
    TestHttpServer recorder{[](const KqTest::ReceivedRequest&) { return TestHttpServer::Reply(200, "{}"); }};
    TricklingTlsPeer tls_trickle;
    const KqTest::RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    const auto plain = [](const TestHttpServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); };
    const std::string service = KqEmh::NpBase();

    // The P2P port is open, so every peer a member list names would be punched (the list names them
    // on this host's loopback, as a service on this host would).
    Core::Net::P2P::SetLoopbackPeers(true);
    std::shared_ptr<KqEmh::Detail::UdpPort> port;
    {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        port = KqEmh::Detail::p2p_port_open(EmhTest::FreeUdpPort());
    }
    ASSERT_TRUE(port);
    KqEmh::SetP2pPortBound(port->port);

    struct Row {
        const char* name;
        std::string base;
        std::string path;
        int timeout_ms;
        std::string error;       // "" for a reply
        int at_least_ms;         // the request lasts this long at least (a trickle runs to its deadline)
        std::uint64_t memory;    // growth of the peak beyond the margin
    };
    const Row rows[] = {
        {"holding", service, "/r/hold", 300, "Failed to read connection", 290, 0},
        {"flooding the body", service, "/r/flood", 5000, "reply larger than 4194304 bytes", 0, 4 * kMiB},
        {"truncating", service, "/r/cut", 3000, "Failed to read connection", 0, 0},
        {"nothing listening", "https://127.0.0.1:" + std::to_string(closed.Port()), "/np/events/poll", 3000,
         "Could not establish connection", 0, 0},
        {"trickling a byte each 100 ms", plain(trickle), "/mp/matching2/create_room", 2000,
         "Failed to read connection", 1990, 0},
        {"trickling the TLS handshake", "https://127.0.0.1:" + std::to_string(tls_trickle.Port()),
         "/mp/matching2/create_room", 1500, "SSL connection failed", 1490, 0},
        {"flooding the head with short lines", plain(short_lines), "/np/events/poll", 5000,
         "reply head larger than 4194304 bytes or 4096 lines", 0, 0},
        {"flooding the head with long lines", plain(long_lines), "/np/events/poll", 5000,
         "reply head larger than 4194304 bytes or 4096 lines", 0, 4 * kMiB},
        {"flooding the member list", plain(members), "/mp/matching2/join_room", 5000, "", 0, 0},
    };
    // Warm: the deadline watch's thread and the connections' first allocations.
    Json out;
    std::string error;
    ASSERT_TRUE(KqEmh::NpPost("/np/events/poll", Json::object(), out, error, 3000)) << error;
    const int threads = ProcessThreads();
    EmhTest::StdoutCapture capture; // each punch prints a line
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KqTest::ResetPeakMemory();
        const std::uint64_t baseline = ProcessStatus("VmRSS:") * 1024;
        const std::string body = "{}";
        const auto start = std::chrono::steady_clock::now();
        const KqEmh::Detail::HttpResult r = KqEmh::Detail::Perform(row.base, row.path, &body, row.timeout_ms);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.error, row.error);
        EXPECT_GE(took, row.at_least_ms);
        // Room for a busy machine, below the 2 s the holding server would keep a request past its deadline.
        EXPECT_LE(took, row.timeout_ms + 1200) << "the request outlived its deadline";
        if (row.error.empty()) {
            Json reply;
            ASSERT_TRUE(KqEmh::Detail::ParseReply(row.path, r, reply, error)) << error;
            EXPECT_EQ(KqEmh::PeersFromMembers(reply["Members"], KqEmh::kMaxRoomMembers),
                      static_cast<int>(KqEmh::kMaxRoomMembers));
            for (const KqEmh::Peer& p : KqEmh::PeersAll()) {
                EXPECT_LE(p.online_id.size(), KqEmh::kOnlineIdChars);
            }
            std::lock_guard lock{port->mu};
            EXPECT_EQ(port->punches.size(), KqEmh::Detail::kMaxPunches);
        }
        const std::uint64_t peak = ProcessStatus("VmHWM:") * 1024;
        EXPECT_LT(peak - std::min(peak, baseline), row.memory + kMemoryMargin);
        // The punch thread is the one thread a member list may add; a test server's connection
        // thread ends moments after the client has left.
        const int allowed = threads + (row.error.empty() ? 1 : 0);
        Eventually([&] { return ProcessThreads() <= allowed; });
        EXPECT_LE(ProcessThreads(), allowed);
    }
    {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        KqEmh::Detail::p2p_port_close(port);
    }
    capture.Text();
    KqEmh::PeersClear();

    // "127.attacker.example" reaches this machine through the hosts file, yet it is a name: over
    // plain http it gets no token. The same server named by its address gets it.
    const bool ran = WithAttackerNameOnLoopback([&] {
        const std::string body = "{}";
        const auto start = std::chrono::steady_clock::now();
        const KqEmh::Detail::HttpResult named = KqEmh::Detail::Perform(
            "http://127.attacker.example:" + std::to_string(recorder.port()), "/np/events/poll", &body, 3000);
        EXPECT_EQ(named.status, 200) << named.error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{3000});
    });
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (CAP_SYS_ADMIN) for the loopback-named host";
    }
    const KqEmh::Detail::HttpResult direct =
        KqEmh::Detail::Perform(plain(recorder), "/np/events/poll", nullptr, 3000);
    EXPECT_EQ(direct.status, 200) << direct.error;
    const std::vector<KqTest::ReceivedRequest> seen = recorder.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Host").rfind("127.attacker.example", 0), 0u);
    EXPECT_EQ(seen[0].Count("X-KQ-Token"), 0u);
    EXPECT_EQ(seen[1].Header("X-KQ-Token"), kToken);
    EXPECT_LE(ProcessThreads(), threads);
}

// Stopping the event channel cuts its long poll short: a stop and start of matchmaking against a
// service that trickles its replies leaves no poller or keepalive thread behind.
TEST_F(EmhClient, StoppingTheEventChannelEndsItsRequestInFlight) {
    std::signal(SIGPIPE, SIG_IGN);
    KqTest::TestHttpServer trickle{Trickle(), KqTest::TestHttpServer::Connections::Concurrent};
    const std::string base = "http://127.0.0.1:" + std::to_string(trickle.port());
    // The channel posts through this seam to the trickling server instead of the suite's service.
    static std::string s_base;
    s_base = base;
    KqEmh::Detail::SetPost([](const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
        const std::string text = KqEmh::Detail::BodyText(body);
        return KqEmh::Detail::ParseReply(path, KqEmh::Detail::Perform(s_base, path, &text, timeout_ms), out, error);
    });
    testing::internal::CaptureStdout();
    for (int cycle = 0; cycle < 5; ++cycle) {
        KqEmh::PollerStart([](const Json&) {});
        // The poll is in flight, its reply trickling in over the next 40 s.
        while (trickle.Requests().size() < static_cast<std::size_t>(cycle + 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        const auto stop = std::chrono::steady_clock::now();
        KqEmh::PollerStop();
        // Each thread ends with its request, within moments: seconds at most on a busy machine, far
        // from the trickle's 40 s.
        Eventually([] { return KqEmh::Detail::EventChannelThreads() == 0; });
        EXPECT_EQ(KqEmh::Detail::EventChannelThreads(), 0) << "cycle " << cycle;
        EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds{10}) << "cycle " << cycle;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("cancelled"), std::string::npos) << printed;
    KqEmh::Detail::SetPost(nullptr);
}

TEST_F(EmhClient, AWrongHostOrExpiredCertificateFailsWhileVerificationIsOn) {
    for (const char* identity : {"wrong", "expired"}) {
        EmhTest::FakeService other;
        ASSERT_TRUE(other.Start(*certs, identity));
        const std::string body = "{}";
        const KqEmh::Detail::HttpResult r = KqEmh::Detail::Perform(other.Base(), "/np/events/poll", &body, 3000);
        EXPECT_NE(r.error, "") << identity;
        EXPECT_EQ(r.status, 0) << identity;
        EXPECT_TRUE(other.Log()["requests"].empty()) << identity;
    }
    // The name check passes for a name the certificate holds.
    const std::string body = "{}";
    const KqEmh::Detail::HttpResult named = KqEmh::Detail::Perform(
        "https://localhost:" + std::to_string(service->Port()), "/np/events/poll", &body, 3000);
    EXPECT_EQ(named.error, "");
    EXPECT_EQ(named.status, 200);
}

TEST_F(EmhClient, OpensslsOwnServerIsASecondPeer) {
    const std::string dir = certs->dir.string();
    {
        std::ofstream reply{certs->dir / "reply.json"};
        reply << R"({"Peer":"openssl","Port":3658})";
    }
    KqTest::LoopbackServer server;
    const int port = server.Port();
    ASSERT_TRUE(server.Run({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                            "127.0.0.1:" + std::to_string(port), "-cert", certs->Cert("good"), "-key",
                            certs->Key("good")},
                           dir));
    const KqEmh::Detail::HttpResult r =
        KqEmh::Detail::Perform("https://127.0.0.1:" + std::to_string(port), "/reply.json", nullptr, 3000);
    Json out;
    std::string error;
    ASSERT_TRUE(KqEmh::Detail::ParseReply("GET /reply.json", r, out, error)) << r.error << " " << r.status;
    EXPECT_EQ(KqEmh::StrOf(out, "Peer", ""), "openssl");
    EXPECT_EQ(KqEmh::IntOf(out, "Port", 0), 3658);
}

TEST_F(EmhClient, GameRequestsToTheServiceGetTokenAndRulesetOthersOnlyTheClientText) {
    const int port = service->Port();
    const std::string agent = "http_guest/1.0";
    const std::string client_agent = agent + " NocthraButPc/1.4";
    using Headers = KqEmh::HeaderList;
    const struct {
        const char* what;
        std::string scheme;
        std::string host;
        int port;
        Headers headers;
        Headers want;
    } cases[] = {
        {"the service", "https", "127.0.0.1", port, {{"User-Agent", agent}},
         {{"User-Agent", client_agent}, {"X-KQ-Token", kToken}, {"X-KQHost-Ruleset", "hardcore"}}},
        {"capitals, first agent only", "HTTPS", "127.0.0.1", port, {{"USER-AGENT", agent}, {"user-agent", "b"}},
         {{"USER-AGENT", client_agent}, {"user-agent", "b"}, {"X-KQ-Token", kToken}, {"X-KQHost-Ruleset", "hardcore"}}},
        {"no agent", "https", "127.0.0.1", port, {{"Accept", "*/*"}},
         {{"Accept", "*/*"}, {"X-KQ-Token", kToken}, {"X-KQHost-Ruleset", "hardcore"}}},
        {"a name like user-agent", "https", "127.0.0.1", port, {{"User-Agent-X", agent}},
         {{"User-Agent-X", agent}, {"X-KQ-Token", kToken}, {"X-KQHost-Ruleset", "hardcore"}}},
        {"another host", "https", "127.0.0.2", port, {{"User-Agent", agent}}, {{"User-Agent", client_agent}}},
        {"another port", "https", "127.0.0.1", port + 1, {{"User-Agent", agent}}, {{"User-Agent", client_agent}}},
        {"plain http", "http", "127.0.0.1", port, {{"User-Agent", agent}}, {{"User-Agent", client_agent}}},
    };
    for (const auto& c : cases) {
        Headers headers = c.headers;
        KqEmh::AddGameHeaders(headers, c.scheme, c.host, c.port);
        std::sort(headers.begin(), headers.end());
        Headers want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(headers, want) << c.what;
    }
}

TEST(EmhReaders, MembersAreReadForgivingly) {
    const Json o = Json::parse(R"({"s":"12x","t":true,"f":false,"up":3.9,"down":-3.9,"n":null,"i":7,
        "neg":"  -42","word":"abc","arr":[1],"obj":{},"big":18446744073709551615,"huge":1e300,"tiny":-1e300})");
    const struct {
        const char* key;
        std::string str;
        int64_t num;
    } cases[] = {
        {"s", "12x", 12},   {"t", "dflt", 1},       {"f", "dflt", 0},       {"up", "3", 3},
        {"down", "-3", -3}, {"n", "dflt", -99},     {"i", "7", 7},          {"neg", "  -42", -42},
        {"word", "abc", 0}, {"arr", "dflt", -99},   {"obj", "dflt", -99},   {"absent", "dflt", -99},
        {"big", "-1", -1},  {"huge", "1" + std::string(300, '0'), INT64_MAX}, {"tiny", "-1" + std::string(300, '0'), INT64_MIN},
    };
    for (const auto& c : cases) {
        if (std::string{c.key} != "huge" && std::string{c.key} != "tiny") {
            EXPECT_EQ(KqEmh::StrOf(o, c.key, "dflt"), c.str) << c.key;
        } else {
            // 1e300 is not exactly a power of ten in binary: only its length and sign are sure.
            EXPECT_EQ(KqEmh::StrOf(o, c.key, "dflt").size(), c.str.size()) << c.key;
        }
        EXPECT_EQ(KqEmh::IntOf(o, c.key, -99), c.num) << c.key;
    }
    EXPECT_EQ(KqEmh::StrOf(Json::array({1}), "s", "dflt"), "dflt");
    EXPECT_EQ(KqEmh::IntOf(Json("text"), "s", -1), -1);
}

} // namespace emh_client_test
