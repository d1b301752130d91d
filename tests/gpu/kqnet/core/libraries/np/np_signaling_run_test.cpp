// End to end: three instances of the real executable ("--cpu-only", online) run the
// libSceNpSignaling guest program, each signed in with its own credentials at the scripted game
// server written in the test, on the port the P2P service picks for itself. Each activates the two
// others, learning their endpoints only from the server, and prints what its handler hears.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "np_game_server.h"
#include "np_guest_games.h"
#include "sanitizer.h"

namespace np_signaling_run_test {

using NpGuestGames::Has;
using NpGuestGames::Hex;

TEST(NpSignalingRun, ThreeGamesEstablishEveryPairAndSeeDeactivationAndTermination) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true}};
    ASSERT_TRUE(server.UdpReady());
    const std::string boot = NpGuestGames::Boot("np_signaling_guest");
    const std::string names[3] = {"runner_a", "runner_b", "runner_c"};
    const std::string roles[3] = {"deactivate", "answer", "stay"};
    RunResult results[3];
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
        // The first player named is the one each role acts on: a deactivates b, b answers a.
        const std::string first = names[i == 0 ? 1 : 0];
        const std::string second = names[i == 2 ? 1 : 2];
        runs.emplace_back([&, i, first, second] {
            results[i] =
                NpGuestGames::RunGame(boot, roles[i] + " " + first + " " + second, names[i], server.port());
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
