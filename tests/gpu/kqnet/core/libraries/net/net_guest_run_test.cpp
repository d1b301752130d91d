// End to end: the network guest program on the real executable, with and without the GPU library,
// resolving "localhost" and talking to a socat echo server on loopback through the registered
// libSceNet exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "guest_run.h"
#include "sanitizer.h"

extern char** environ;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

sockaddr_in LoopbackAt(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// socat echoing every connection on a loopback port that no other test can take meanwhile: a
// probe socket that never listens holds the port until socat has it.
class EchoServer {
public:
    bool Start() {
        probe_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(probe_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = LoopbackAt(0);
        socklen_t len = sizeof(at);
        if (probe_ < 0 || ::bind(probe_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(probe_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            return false;
        }
        port_ = ntohs(at.sin_port);
        const std::string listen = "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
        const char* argv[] = {"socat", listen.c_str(), "PIPE", nullptr};
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            return false;
        }
        // Waits for the listener itself, however long the machine takes to start socat.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in to = LoopbackAt(port_);
            const bool up = ::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
            ::close(c);
            if (up) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~EchoServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (probe_ >= 0) {
            ::close(probe_);
        }
    }
    std::uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int probe_ = -1;
    std::uint16_t port_ = 0;
};

TEST(NetGuestRun, EchoThroughTheLibrary) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    ASSERT_EQ(::access("/usr/bin/socat", X_OK), 0) << "socat is missing: tools/setup.sh installs it";
    EchoServer echo;
    ASSERT_TRUE(echo.Start()) << "socat did not start listening";
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("net_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("net_boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string port = std::to_string(echo.Port());
    struct Mode {
        bool cpu_only;
    };
    for (const Mode mode : {Mode{true}, Mode{false}}) {
        if (!mode.cpu_only && std::getenv("DISPLAY") == nullptr) {
            ADD_FAILURE() << "the run with the GPU library needs an X server";
            continue;
        }
        const RunResult r =
            mode.cpu_only ? RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", port}})
                          : RunQuenrow({boot}, {{"TQ_GAME_ARGS", port},
                                                {"KQ_CONFIG", TestDir() + "/quenrow.ini"},
                                                {"KQ_GPU_USER_DIR", TestDir()}});
        EXPECT_EQ(r.status, 0) << (mode.cpu_only ? "--cpu-only\n" : "with the GPU\n") << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "resolved=0x000000000100007f\n")) << r.out; // 127.0.0.1 in network order
        EXPECT_TRUE(Has(r.out, "writable=0x0000000000000002\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "readable=0x0000000000000001\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "echo: quenrow says hello over libSceNet\n")) << r.out << r.err;
    }
}

} // namespace
