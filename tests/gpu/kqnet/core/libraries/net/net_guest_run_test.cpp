// End to end: the network guest program on the real executable, with and without the GPU library,
// resolving "localhost" and talking to a socat echo server on loopback through the registered
// libSceNet exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "guest_run.h"
#include "loopback_server.h"
#include "sanitizer.h"

namespace net_guest_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(NetGuestRun, EchoThroughTheLibrary) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    ASSERT_EQ(::access("/usr/bin/socat", X_OK), 0) << "socat is missing: tools/setup.sh installs it";
    // socat echoing every connection on a loopback port that no other test can take meanwhile.
    KqTest::LoopbackServer echo;
    ASSERT_TRUE(echo.Run({"socat", "TCP4-LISTEN:" + std::to_string(echo.Port()) + ",bind=127.0.0.1,reuseaddr,fork",
                          "PIPE"}))
        << "socat did not start listening";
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

} // namespace net_guest_run_test
