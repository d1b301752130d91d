// The client's login sequence against an independent server written in Python (its own framing,
// python3-protobuf over the same schema), which checks every frame byte by byte. Runs at log level
// trace: no secret may reach the log.
#include <cstdio>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "pelonet/pelonet_client.h"

extern char** environ;

namespace PeloNet {
namespace {

/// The Python server as a child process; its first output line is its port.
class PythonServer {
public:
    explicit PythonServer(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> all{"/usr/bin/python3", KQ_SOURCE_DIR "/tests/gpu/kqnet/pelonet/fake_game_server.py",
                                     KQ_PELONET_PYTHON_DIR};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        port_ = line.empty() ? 0 : static_cast<u16>(std::stoi(line));
    }
    u16 port() const {
        return port_;
    }
    /// The server's exit status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    u16 port_ = 0;
};

TEST(PeloNetLoginScript, TheLoginSequenceMatchesByteByByteAndNoSecretIsLogged) {
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::FillGameInfo();
    const std::string password = "py-secret-password";
    PythonServer server({"CUSA12345", "Halvaris", "alice", password, PeloNetClient::BuildVersionString()});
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
