// End to end: three instances of the real executable ("--cpu-only", online) run the
// libSceNpSignaling guest program, each signed in with its own credentials at the scripted game
// server written in the test, on the port the P2P service picks for itself. Each activates the two
// others, learning their endpoints only from the server, and prints what its handler hears.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guest_run.h"
#include "np_game_server.h"
#include "sanitizer.h"

namespace np_signaling_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016lx", value);
    return text;
}

TEST(NpSignalingRun, ThreeGamesEstablishEveryPairAndSeeDeactivationAndTermination) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true}};
    ASSERT_TRUE(server.UdpReady());
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_signaling_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("np_signaling_boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string names[3] = {"runner_a", "runner_b", "runner_c"};
    const std::string roles[3] = {"deactivate", "answer", "stay"};
    RunResult results[3];
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
        // The first player named is the one each role acts on: a deactivates b, b answers a.
        const std::string first = names[i == 0 ? 1 : 0];
        const std::string second = names[i == 2 ? 1 : 2];
        runs.emplace_back([&, i, first, second] {
            results[i] = RunQuenrow({boot, "--cpu-only"},
                                    {{"TQ_GAME_ARGS", roles[i] + " " + first + " " + second},
                                     {"KQ_ONLINE", "1"},
                                     {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                                     {"KQ_PELONET_NPID", names[i]},
                                     {"KQ_PELONET_PASSWORD", "pw-secret"}});
        });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const RunResult& r = results[i];
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "context " + names[i] + Hex(0) + "\n")) << r.out;
        for (int j = 0; j < 3; ++j) {
            if (j == i) {
                continue;
            }
            for (const char* event : {"ESTABLISHED ", "MUTUAL_ACTIVATED "}) {
                EXPECT_TRUE(Has(r.out, std::string("event ") + event + names[j] + " error " + Hex(0) + "\n"))
                    << event << names[j] << "\n"
                    << r.out;
            }
            EXPECT_TRUE(Has(r.out, "rtt result " + names[j] + Hex(0) + "\n")) << r.out;
            EXPECT_TRUE(Has(r.out, "loss result " + names[j] + Hex(0) + "\n")) << r.out;
            EXPECT_FALSE(Has(r.out, "rtt " + names[j] + " " + Hex(0) + "\n")) << "a round trip was measured\n"
                                                                              << r.out;
        }
        EXPECT_TRUE(Has(r.out, "established connections " + Hex(2) + "\n")) << r.out;
    }
    EXPECT_TRUE(Has(results[0].out, "deactivate runner_b" + Hex(0) + "\n")) << results[0].out;
    EXPECT_TRUE(Has(results[0].out, "event DEAD runner_b error " + Hex(0x80552718) + "\n")) << results[0].out;
    EXPECT_TRUE(Has(results[1].out, "event PEER_DEACTIVATED runner_a error " + Hex(0) + "\n")) << results[1].out;
    EXPECT_TRUE(Has(results[1].out, "terminate runner_a" + Hex(0) + "\n")) << results[1].out;
    EXPECT_TRUE(Has(results[1].out, "event DEAD runner_a error " + Hex(0x80552718) + "\n")) << results[1].out;
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

} // namespace np_signaling_run_test
