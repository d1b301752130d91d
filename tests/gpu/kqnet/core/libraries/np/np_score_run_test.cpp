// End to end: the real executable runs the libSceNpScore guest program online against the scripted
// Python game server on 127.0.0.1, and online with nothing listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace np_score_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ScoreBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_score_guest");
    spec.version = 2;
    return WriteTemp("np_score_boot.bin", kqboot::build_boot(spec).file.serialize());
}

/// A game folder whose binding file names one NP communication id, as the score commands need.
std::string GameFolder() {
    const std::filesystem::path dir = std::filesystem::path(TestDir()) / "app0";
    std::filesystem::create_directories(dir / "sce_sys");
    std::string bytes(128, '\0');
    const std::string id = "NPWR04711_00";
    bytes += std::string{'\0', '\x10', '\0', static_cast<char>(id.size())} + id;
    std::ofstream(dir / "sce_sys" / "npbind.dat", std::ios::binary) << bytes;
    return dir.string();
}

const std::string kPassword = "pw-score-9a8b7c6d";
const std::string kToken = "tok-score-1a2b3c4d";

RunResult RunOnline(std::uint16_t port) {
    return RunQuenrow({ScoreBoot(), "--cpu-only", "--app0", GameFolder()}, {{"KQ_ONLINE", "1"},
                                                    {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                                    {"KQ_PELONET_NPID", "scorer_01"},
                                                    {"KQ_PELONET_PASSWORD", kPassword},
                                                    {"KQ_PELONET_TOKEN", kToken}});
}

TEST(NpScoreRun, ARequestIsAbortedPolledDeletedTheTableFillsAndAScoreIsRankedOnTheBoard) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::PythonServer server("scripted_game_server.py", {"scorer_01", kPassword, kToken, "50"});
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunOnline(server.port());
    std::string events;
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signed in: 1\n"
                           "title ctx: 0x0000000000000001\n"
                           "request: 0x0000000000000001\n"
                           "abort: 0x0000000000000000\n"
                           "poll: 0x0000000000000000\n"
                           "poll result: 0x0000000080550707\n"
                           "delete: 0x0000000000000000\n"
                           "32nd request: 0x0000000000000021\n"
                           "33rd request: 0x0000000080550706\n"
                           "delete ctx: 0x0000000000000000\n"))
        << r.out;
    // The server's board held one score above the game's: the game's is second, and the range
    // ranking reads both rows with their owners and scores.
    EXPECT_TRUE(Has(r.out, "record: 0x0000000000000000\n"
                           "rank: 2\n"
                           "range: 0x0000000000000002\n"
                           "total: 2\n"
                           "leader 9000\n"
                           "scorer_01 4321\n"
                           "delete board ctx: 0x0000000000000000\n"))
        << r.out;
    EXPECT_TRUE(Has(events, "request 31\nrequest 34\n")) << events;
}

TEST(NpScoreRun, WithNothingListeningTheTitleContextIsRefusedSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const RunResult r = RunOnline(ntohs(addr.sin_port));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signed in: 0\ntitle ctx: 0x0000000080550006\n")) << r.out;
}

} // namespace np_score_run_test
