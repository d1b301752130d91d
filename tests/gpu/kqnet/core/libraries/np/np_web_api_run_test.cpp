// End to end: the web-API guest program on the real executable. Online, the session handler signs
// user 1 in at the scripted Python game server, and the program's request reaches the recording
// server named by KQ_PELONET_WEBAPI with that session's bearer token; the run at trace level shows
// neither the token nor the body's bytes at info. Offline, the runtime's own rows answer.
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/kqnet/core/libraries/network/http_test_server.h"
#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace np_web_api_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string WebApiBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("webapi_guest");
    spec.version = 2;
    return WriteTemp("webapi_boot.bin", kqboot::build_boot(spec).file.serialize());
}

bool HasPythonProtobuf() {
    return std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") == 0;
}

// The web-API program run online: signed in as runner_01 at `game`, its requests going to `web`.
RunResult RunSignedIn(int game, int web, const std::string& password, const std::string& token,
                      const std::string& args, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env{
        {"TQ_GAME_ARGS", args},
        {"KQ_ONLINE", "1"},
        {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(game)},
        {"KQ_PELONET_WEBAPI", "http://127.0.0.1:" + std::to_string(web)},
        {"KQ_PELONET_NPID", "runner_01"},
        {"KQ_PELONET_PASSWORD", password},
        {"KQ_PELONET_TOKEN", token}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunQuenrow({WebApiBoot(), "--cpu-only"}, env);
}

TEST(NpWebApiRun, AGuestRequestCarriesTheSessionsBearerToken) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HasPythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string password = "pw-webapi-0a1b2c";
    PeloNetTest::PythonServer game("scripted_game_server.py", {"runner_01", password, "tok-webapi-3d4e", "50"});
    ASSERT_NE(game.port(), 0);
    KqTest::TestHttpServer web([](const KqTest::ReceivedRequest&) {
        return KqTest::TestHttpServer::Reply(200, "{\"profile\":\"WEB-BODY\"}");
    });
    const RunResult r = RunSignedIn(game.port(), web.port(), password, "tok-webapi-3d4e", "/v1/users/me/profile",
                                    {{"KQ_GPU_LOG", "trace"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "send=0x0000000000000000\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "status=200\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "body={\"profile\":\"WEB-BODY\"}\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "webapi done\n")) << r.out;
    const auto requests = web.Requests();
    ASSERT_EQ(requests.size(), 1u) << r.err;
    EXPECT_EQ(requests[0].target, "/v1/users/me/profile");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer RUN-BEARER-777777777777");
    // The token never reaches the log, even at trace; the body's bytes appear only in trace lines.
    EXPECT_FALSE(Has(r.out + r.err, "RUN-BEARER-")) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, password));
    for (std::size_t at = r.err.find("WEB-BODY"); at != std::string::npos; at = r.err.find("WEB-BODY", at + 1)) {
        const std::size_t line = r.err.rfind('\n', at);
        EXPECT_EQ(r.err.compare(line + 1, 4, "GPU "), 0);
        EXPECT_NE(r.err.substr(line + 1, at - line).find("<Trace>"), std::string::npos)
            << r.err.substr(line + 1, at - line);
    }
}

// The game server pushes one event on the session; the program's service and extended callbacks
// get it inside its own sceNpCheckCallback calls, on the thread that pumps.
TEST(NpWebApiRun, APushedEventReachesTheGamesCallbacks) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HasPythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string password = "pw-webapi-push-9f";
    PeloNetTest::PythonServer game("scripted_game_server.py",
                                   {"runner_01", password, "tok-push", "50", "", "coop|note|hello-from-server|a=1,b=2,c=3"});
    ASSERT_NE(game.port(), 0);
    KqTest::TestHttpServer web([](const KqTest::ReceivedRequest&) { return KqTest::TestHttpServer::Reply(200, "{}"); });
    const RunResult r = RunSignedIn(game.port(), web.port(), password, "tok-push", "/v1/ping push");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "push service=coop type=note data=hello-from-server\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "push extd service=coop type=note entries=2\npush extd a=1\npush extd c=3\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "push extd to=runner_01\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "push calls=2\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "push on pumping thread=1\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "webapi done\n")) << r.out;
}

// The web-API server answers with an error whose body nests a million levels deep. Nothing here
// parses it as JSON (the error code is read off the text and the body goes to the game as bytes):
// the call ends with the server's error code and the game runs on to its normal end.
TEST(NpWebApiRun, AnErrorReplyNestedAMillionDeepEndsTheCallWithItsCode) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HasPythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string password = "pw-webapi-deep-5c";
    PeloNetTest::PythonServer game("scripted_game_server.py", {"runner_01", password, "tok-deep", "50"});
    ASSERT_NE(game.port(), 0);
    const std::string nest = std::string(1000000, '[') + std::string(1000000, ']');
    KqTest::TestHttpServer web([&](const KqTest::ReceivedRequest&) {
        return KqTest::TestHttpServer::Reply(400, "{\"error\":{\"code\":2100,\"nest\":" + nest + "}}");
    });
    const RunResult r = RunSignedIn(game.port(), web.port(), password, "tok-deep", "/v1/users/me/profile");
    EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 4096);
    EXPECT_TRUE(Has(r.out, "send=0x0000000082000834\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "status=400\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "webapi done\n")) << r.out;
}

TEST(NpWebApiRun, OfflineTheRuntimesRowsAnswerSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const RunResult r = RunQuenrow({WebApiBoot(), "--cpu-only"}, {{"TQ_GAME_ARGS", "/v1/users/me/profile"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "context failed: 0x0000000080550006\n")) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "status=")) << r.out;
}

} // namespace np_web_api_run_test
