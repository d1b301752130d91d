// End to end: libSceNet's datagram calls over guest memory the GPU has just written, on the real
// executable under an X server with lavapipe, in readback modes 1 and 2, with draws recorded inline
// and on the draw pipe. The guest program receives into, sends from and receives pieces into a
// buffer a compute dispatch wrote, across its 16 KiB boundary, against a UDP echo peer of this test
// on 127.0.0.1; it checks every byte that arrived and every other word the GPU wrote on those pages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/validation_messages.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace net_readback_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Echoes every datagram on a loopback port to its sender until destroyed.
class UdpEcho {
public:
    UdpEcho() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(at);
        if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&at), len) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
            port_ = ntohs(at.sin_port);
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~UdpEcho() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    std::uint16_t Port() const { return port_; }
    int Echoed() const { return echoed_; }

private:
    void Serve() {
        char buffer[65536];
        while (!stop_) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n =
                ::recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n >= 0 && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                ::sendto(socket_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len) ==
                    n) {
                ++echoed_;
            }
        }
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> echoed_{0};
    std::thread thread_;
};

struct RunConfig {
    int mode;            // KQ_READBACKS
    bool draw_pipe;      // draws posted to the recording thread, else recorded inline
    const char* checked; // the words the guest checks: fewer in mode 1, where its reads do not read back
};

void PrintTo(const RunConfig& config, std::ostream* out) {
    *out << "readback mode " << config.mode << (config.draw_pipe ? ", draw pipe" : ", inline");
}

std::string Name(const testing::TestParamInfo<RunConfig>& info) {
    return std::string("Mode") + std::to_string(info.param.mode) + (info.param.draw_pipe ? "DrawPipe" : "Inline");
}

class NetReadbackRun : public testing::TestWithParam<RunConfig> {};

// The datagram arrives whole into GPU-written memory, bytes the GPU wrote go out as written, and
// what the GPU wrote beside them on the same pages survives.
TEST_P(NetReadbackRun, DatagramsMoveThroughGpuWrittenMemoryWithoutLoss) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    const RunConfig config = GetParam();
    UdpEcho echo;
    ASSERT_NE(echo.Port(), 0) << "no loopback port for the echo peer";
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("net_readback_guest");
    spec.version = 2;
    const std::string dir = TestDir();
    const std::string boot = WriteTemp("net_readback_boot.bin", kqboot::build_boot(spec).file.serialize());
    auto env = KqTest::ValidationEnv();
    env.insert(env.end(), {{"TQ_GAME_ARGS", std::to_string(echo.Port()) + " " + std::to_string(config.mode)},
                           {"KQ_CONFIG", dir + "/quenrow.ini"},
                           {"KQ_GPU_USER_DIR", dir + "/user"},
                           {"KQ_READBACKS", std::to_string(config.mode)},
                           {"KQ_THREADED_RECORDING", config.draw_pipe ? "1" : "0"},
                           {"KQ_DRAW_PIPE", config.draw_pipe ? "1" : "0"}});
    const RunResult r = RunQuenrow({boot, "--user", dir + "/user"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, std::string("net readback: checked=") + config.checked + "\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, config.draw_pipe ? "Threaded recording: on" : "Threaded recording: off")) << r.out;
    EXPECT_EQ(echo.Echoed(), 3);
    EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
}

INSTANTIATE_TEST_SUITE_P(Modes, NetReadbackRun,
                         testing::Values(RunConfig{1, false, "4346"}, RunConfig{1, true, "4346"},
                                         RunConfig{2, false, "6244"}, RunConfig{2, true, "6244"}),
                         Name);

} // namespace net_readback_run_test
