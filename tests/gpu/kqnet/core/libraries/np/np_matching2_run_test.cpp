// End to end: instances of the real executable ("--cpu-only", online) run the libSceNpMatching2
// guest program, each signed in with its own credentials at the scripted game server written in the
// test (with its matchmaking side and its rooms), each on the P2P port the P2P service picks for
// itself. The owner creates a room for two, a second game finds and joins it, they connect, the
// owner's room message reaches the member, the member leaves; a third game that finds the room
// full is refused. Without a server to reach, the context does not start.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_run.h"
#include "np_game_server.h"
#include "sanitizer.h"

namespace np_matching2_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016lx", value);
    return text;
}

std::string Boot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_matching2_guest");
    spec.version = 2;
    return WriteTemp("np_matching2_boot.bin", kqboot::build_boot(spec).file.serialize());
}

RunResult RunGame(const std::string& boot, const std::string& args, const std::string& name, int server_port) {
    return RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", args},
                                             {"KQ_ONLINE", "1"},
                                             {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server_port)},
                                             {"KQ_PELONET_NPID", name},
                                             {"KQ_PELONET_PASSWORD", "pw-secret"}});
}

TEST(NpMatching2Run, TwoGamesMeetInARoomTalkAndPartAndAThirdFindsItFull) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{
        NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true, .rooms = true}};
    ASSERT_TRUE(server.UdpReady());
    const std::string boot = Boot();
    const struct {
        const char* name;
        const char* args;
    } games[] = {{"owner_a", "create 2"}, {"member_b", "join"}, {"latecomer_c", "joinfull"}};
    RunResult results[3];
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&, i] { results[i] = RunGame(boot, games[i].args, games[i].name, server.port()); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    const std::string ok = Hex(0) + "\n";
    // Lines each game prints in this order, and lines whose place races with others (the owner's
    // message answer and the member's departure; each side's ESTABLISHED and the message). Each game
    // itself ends with a failure status when a step it waits for never came.
    const struct {
        std::vector<std::string> ordered;
        std::vector<std::string> anywhere;
    } expected[3] = {
        {{"context STARTED error " + ok, "create error " + ok, "in room as member 1\n", "member joined 2\n",
          "signaling ESTABLISHED member 2\n"},
         {"message error " + ok, "signaling DEAD member 2\n", "member left 2\n"}},
        {{"context STARTED error " + ok, "found a room\n", "join error " + ok, "in room as member 2\n",
          "message from member 1: hello from the owner\n", "leave error " + ok},
         {"signaling ESTABLISHED member 1\n"}},
        {{"context STARTED error " + ok, "found a full room\n", "join error " + Hex(16) + "\n"}, {}},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(games[i].name);
        const std::string& out = results[i].out;
        EXPECT_EQ(results[i].status, 0) << out << results[i].err;
        std::size_t at = 0;
        for (const std::string& line : expected[i].ordered) {
            const std::size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "in order, in\n" << out;
            at = found == std::string::npos ? at : found;
        }
        for (const std::string& line : expected[i].anywhere) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
        }
    }
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

// Online play asked for, but nothing listens where the server should be: the probe fails, online
// play is off for the run, and the context start says so.
TEST(NpMatching2Run, WithNothingListeningTheContextStartSaysNotConnected) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // A port that was just free: bound, then closed before the game starts.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    ::close(probe);
    const RunResult r = RunGame(Boot(), "start", "owner_a", ntohs(addr.sin_port));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "start " + Hex(0x804101E2) + "\n")) << r.out;
}

} // namespace np_matching2_run_test
