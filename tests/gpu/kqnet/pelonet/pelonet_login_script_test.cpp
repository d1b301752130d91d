// The client's login sequence against an independent server written in Python (its own framing,
// python3-protobuf over the same schema), which checks every frame byte by byte. Runs at log level
// trace: no secret may reach the log.
#include <cstdio>
#include <future>
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "python_server.h"
#include "pelonet/pelonet_client.h"

namespace PeloNet {
namespace {

TEST(PeloNetLoginScript, TheLoginSequenceMatchesByteByByteAndNoSecretIsLogged) {
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::FillGameInfo();
    const std::string password = "py-secret-password";
    PeloNetTest::PythonServer server("fake_game_server.py",
                                     {"CUSA12345", "Halvaris", "alice", password, PeloNetClient::BuildVersionString()});
    ASSERT_NE(server.port(), 0);

    testing::internal::CaptureStderr();
    PeloNetClient client;
    std::promise<ErrorType> unlock_reply;
    client.onAsyncReply = [&](CommandType cmd, u64 id, ErrorType error, const std::vector<u8>&) {
        EXPECT_EQ(cmd, CommandType::UnlockTrophy);
        EXPECT_EQ(id, 5u);
        unlock_reply.set_value(error);
    };
    client.Start("127.0.0.1", server.port(), "alice", password, "");
    const PeloNetState connected = client.WaitForConnection();
    const PeloNetState authenticated = client.WaitForAuthenticated();
    // Released after the features reply: the token and flags are already there.
    const std::string token = client.GetBearerToken();
    const bool trophies = client.IsTrophiesEnabled();
    u64 unlock_id = 0;
    std::future_status replied = std::future_status::timeout;
    auto future = unlock_reply.get_future();
    if (authenticated == PeloNetState::Ok) {
        unlock_id = client.UnlockTrophy("NPWR00001_00", 12, 1700000000);
        replied = future.wait_for(std::chrono::seconds(20));
    }
    client.Stop();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(server.Wait(), 0) << log;
    EXPECT_EQ(connected, PeloNetState::Ok);
    ASSERT_EQ(authenticated, PeloNetState::Ok);
    EXPECT_EQ(token, "PY-BEARER-TOKEN");
    EXPECT_TRUE(trophies);
    EXPECT_EQ(client.GetUserId(), 4242u);
    EXPECT_EQ(unlock_id, 5u);
    ASSERT_EQ(replied, std::future_status::ready);
    EXPECT_EQ(future.get(), ErrorType::NoError);

    EXPECT_THAT(log, testing::HasSubstr("<Debug>"));
    EXPECT_THAT(log, testing::HasSubstr("Login packet sent for 'alice'"));
    EXPECT_THAT(log, testing::HasSubstr("Bearer token captured (15 chars)"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr(password)));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("PY-BEARER-TOKEN")));
}

} // namespace
} // namespace PeloNet
