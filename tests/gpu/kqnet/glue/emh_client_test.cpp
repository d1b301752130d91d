// The session service's JSON client against a Python fake service over TLS on loopback (and
// `openssl s_server` as a second peer): kept-alive connections, bodies as Python writes them, the
// resend rule, hostile servers and certificate checks; and the headers added to game requests.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "emh_test_service.h"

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

TEST_F(EmhClient, HoldingFloodingAndTruncatingServersFailTheRequestOnly) {
    const struct {
        const char* path;
        int timeout_ms;
        std::string error;
    } cases[] = {
        {"/r/hold", 300, "Failed to read connection"},
        {"/r/flood", 5000, "reply larger than 4194304 bytes"},
        {"/r/cut", 3000, "Failed to read connection"},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        Json out;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(KqEmh::NpPost(c.path, Json::object(), out, error, c.timeout_ms)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{1900}) << c.path;
    }
    // Nothing listening: refused at once.
    const KqEmh::Detail::HttpResult refused = KqEmh::Detail::Perform(
        "https://127.0.0.1:" + std::to_string(EmhTest::FreePort()), "/np/events/poll", nullptr, 3000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused.error, "Could not establish connection");
    EXPECT_EQ(refused.status, 0);
    Json out;
    std::string error;
    EXPECT_TRUE(KqEmh::NpPost("/np/events/poll", Json::object(), out, error, 3000)) << error;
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
    const int port = EmhTest::FreePort();
    EmhTest::Child server;
    ASSERT_TRUE(server.Start({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                              "127.0.0.1:" + std::to_string(port), "-cert", certs->Cert("good"), "-key",
                              certs->Key("good")},
                             dir));
    ASSERT_TRUE(EmhTest::WaitListening(port));
    const KqEmh::Detail::HttpResult r =
        KqEmh::Detail::Perform("https://127.0.0.1:" + std::to_string(port), "/reply.json", nullptr, 3000);
    Json out;
    std::string error;
    ASSERT_TRUE(KqEmh::Detail::ParseReply("GET /reply.json", r, out, error)) << r.error << " " << r.status;
    EXPECT_EQ(KqEmh::StrOf(out, "Peer", ""), "openssl");
    EXPECT_EQ(KqEmh::IntOf(out, "Port", 0), 3658);
    server.Stop();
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
