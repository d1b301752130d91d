// End to end: the version 2 web-API guest program on the real executable. Online, the session
// handler signs user 1 in at the scripted Python game server, and the program's request reaches the
// recording server named by KQ_PELONET_WEBAPI with that session's bearer token and the library's
// user agent. Offline, the send fails as for a user without the service and nothing is sent.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "gpu/kqnet/core/libraries/network/http_test_server.h"
#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace NpWebApi2RunTest {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string WebApi2Boot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("webapi2_guest");
    spec.version = 2;
    return WriteTemp("webapi2_boot.bin", kqboot::build_boot(spec).file.serialize());
}

TEST(NpWebApi2Run, AGuestRequestCarriesTheBearerTokenAndTheUserAgent) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string password = "pw-webapi2-5c6d";
    PeloNetTest::PythonServer game("scripted_game_server.py", {"runner_01", password, "tok-webapi2", "50"});
    ASSERT_NE(game.port(), 0);
    KqTest::TestHttpServer web([](const KqTest::ReceivedRequest&) {
        return KqTest::TestHttpServer::Reply(200, "{\"sessions\":[]}", "X-Run: run-header-7\r\n");
    });
    const RunResult r = RunQuenrow({WebApi2Boot(), "--cpu-only"},
                                   {{"TQ_GAME_ARGS", "/v1/users/me/sessions"},
                                    {"KQ_ONLINE", "1"},
                                    {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(game.port())},
                                    {"KQ_PELONET_WEBAPI", "http://127.0.0.1:" + std::to_string(web.port())},
                                    {"KQ_PELONET_NPID", "runner_01"},
                                    {"KQ_PELONET_PASSWORD", password},
                                    {"KQ_PELONET_TOKEN", "tok-webapi2"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "send=0x0000000000000000\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "status=200\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "header=run-header-7\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "body={\"sessions\":[]}\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "webapi2 done\n")) << r.out;
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u) << r.err;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/users/me/sessions");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer RUN-BEARER-777777777777");
    EXPECT_EQ(requests[0].Header("User-Agent").rfind("NpWebApi2/", 0), 0u) << requests[0].Header("User-Agent");
    EXPECT_FALSE(Has(r.out + r.err, "RUN-BEARER-")) << "the token never reaches the log";
}

TEST(NpWebApi2Run, OfflineTheSendFailsAndNothingIsSent) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    KqTest::TestHttpServer web([](const KqTest::ReceivedRequest&) { return KqTest::TestHttpServer::Reply(200, "{}"); });
    const RunResult r = RunQuenrow({WebApi2Boot(), "--cpu-only"},
                                   {{"TQ_GAME_ARGS", "/v1/users/me/sessions"},
                                    {"KQ_PELONET_WEBAPI", "http://127.0.0.1:" + std::to_string(web.port())}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "send=0x0000000080553407\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "webapi2 done\n")) << r.out;
    EXPECT_EQ(web.Accepted(), 0);
}

} // namespace NpWebApi2RunTest
