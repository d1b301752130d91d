// End to end: the real executable runs the libSceNpUtility / libSceNpAuth / libSceNpParty guest
// program online against the scripted Python game server (with a directory of account names) on
// 127.0.0.1, and online with nothing listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace np_utility_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Builds the boot file anew on each call and returns what WriteTemp gives back, which RunOnline
// passes as the first command-line argument.
std::string UtilityBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_utility_guest");
    spec.version = 2;
    return WriteTemp("np_utility_boot.bin", kqboot::build_boot(spec).file.serialize());
}

// Distinctive values, so that a plain substring search can find a leak. kCode has 21 characters,
// and the first test derives the expected length from it.
const std::string kPassword = "pw-util-1b2c3d4e";
const std::string kToken = "tok-util-5f6a7b8c";
const std::string kCode = "code-from-settings-42";

// Both tests share this setup and differ only in the port, so a different lookup result comes from
// what is or isn't behind that port.
RunResult RunOnline(std::uint16_t port) {
    return RunQuenrow({UtilityBoot(), "--cpu-only"}, {{"KQ_ONLINE", "1"},
                                                      {"KQ_GPU_LOG", "trace"},
                                                      {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                                      {"KQ_PELONET_NPID", "runner_01"},
                                                      {"KQ_PELONET_PASSWORD", kPassword},
                                                      {"KQ_PELONET_TOKEN", kToken},
                                                      {"KQ_NP_AUTH_CODE", kCode}});
}

TEST(NpUtilityRun, OnlineLookupsAnAuthorizationCodeAndThePartyState) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // A nonzero status means that python3 is absent or the import fails; the scripted server could
    // not do its work then, so the test is skipped rather than failed.
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // The name, password and token must equal the ones RunOnline hands to the process. The
    // directory names bob_runner alone, which is why ghost_player ends in an error below.
    PeloNetTest::PythonServer server("scripted_game_server.py",
                                     {"runner_01", kPassword, kToken, "50", "bob_runner=4001"});
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunOnline(server.port());
    std::string events;
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The guest prints the code straight after the name. One search string spans both lines, so
    // the npid has to follow the successful lookup directly.
    EXPECT_TRUE(Has(r.out, "lookup bob_runner0x0000000000000000\nnpid: bob_runner\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "lookup ghost_player0x000000008055081b\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "auth code: 0x0000000000000000\ncode length: " + std::to_string(kCode.size()) + "\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "issuer: 256\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "party: NotInParty\n")) << r.out;
    // At trace level nothing shows the code or the credentials; the log gives the code's length.
    EXPECT_TRUE(Has(r.err, "code length = " + std::to_string(kCode.size()))) << r.err;
    const std::string all = r.out + r.err + events;
    EXPECT_FALSE(Has(all, kCode));
    EXPECT_FALSE(Has(all, kPassword));
    EXPECT_FALSE(Has(all, kToken));
}

TEST(NpUtilityRun, WithNothingListeningTheLookupEndsSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind picks a free port. getsockname then reads the number back, and
    // closing the socket leaves that port without a listener.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order, while RunOnline writes a host-order number into the
    // server setting.
    const RunResult r = RunOnline(ntohs(addr.sin_port));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "lookup bob_runner0x0000000080550006\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "party: NotInParty\n")) << r.out;
}

} // namespace np_utility_run_test
