// End to end: the real executable runs the libSceNpManager guest program (an SDK 9.00 game) three
// times: online against the scripted Python game server on 127.0.0.1, online with nothing
// listening, and offline, where the runtime's own answers stand in.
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

namespace np_manager_run_test {

// A plain substring search. Callers end their text with a newline where the whole value matters,
// so that "events: 1\n" does not match a line reading "events: 10".
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Writes a boot file with the guest program and one library module, and returns what RunQuenrow
// takes as its first argument.
std::string ManagerBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_manager_guest");
    spec.version = 3; // linked: the process parameters carry the SDK version
    spec.modules.push_back({GuestElf("module_lib"), "module_start"});
    return WriteTemp("np_manager_boot.bin", kqboot::build_boot(spec).file.serialize());
}

// Both strings go to the runtime through its environment and, in the online test, to the scripted
// server, so the two sides agree. They are distinctive enough that finding one in the output can
// only mean it leaked.
const std::string kPassword = "pw-mgr-3c4d5e6f";
const std::string kToken = "tok-mgr-7a8b9c0d";

// Only the port differs between the two online runs, so their different results come from whether
// a server answers there.
RunResult RunOnline(const std::string& boot, std::uint16_t port) {
    return RunQuenrow({boot, "--cpu-only"}, {{"KQ_ONLINE", "1"},
                                             {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                             {"KQ_PELONET_NPID", "runner_01"},
                                             {"KQ_PELONET_PASSWORD", kPassword},
                                             {"KQ_PELONET_TOKEN", kToken}});
}

TEST(NpManagerRun, OnlineTheGameSeesItsSignInThroughItsOwnCheck) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // The scripted server needs the protobuf module. A nonzero status covers both a missing
    // interpreter and a failed import, and either one skips the test instead of failing it.
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    const std::string boot = ManagerBoot();
    PeloNetTest::PythonServer server("scripted_game_server.py", {"runner_01", kPassword, kToken, "50"});
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunOnline(boot, server.port());
    std::string events;
    // Wait comes after the guest has finished and fills events with the server's side of the
    // exchange, which the leak checks at the end also search.
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "register: 0x0000000000000000\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "events: 1\n")) << r.out;
    // State 2 is what a signed-in user gets. The two runs without a server expect 1.
    EXPECT_TRUE(Has(r.out, "callback state: 2\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "callback npid: runner_01\n")) << r.out;
    // Both lines are searched as one string, so the id has to follow directly after its own call's
    // result.
    EXPECT_TRUE(Has(r.out, "sceNpGetNpId: 0x0000000000000000\nnpid: runner_01\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sceNpGetAccountIdA: 0x0000000000000000\naccount id: 31337\n")) << r.out;
    // An SDK 9.00 game: user -1 is refused, which needs the SDK version without the GPU.
    EXPECT_TRUE(Has(r.out, "sceNpGetState(-1): 0x0000000080550003\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "state: 2\n")) << r.out;
    EXPECT_FALSE(Has(r.out + r.err + events, kPassword));
    EXPECT_FALSE(Has(r.out + r.err + events, kToken));
}

TEST(NpManagerRun, OnlineWithNothingListeningTheGameIsSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // The object is kept in a variable until the test ends, so it outlives the guest's run on its
    // port.
    const PeloNetTest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::uint16_t port = refusing.port();
    const RunResult r = RunOnline(ManagerBoot(), port);
    // An unreachable server is not fatal: the guest still runs to the end and exits with 0.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Co-op: Info: peloNet server (127.0.0.1:" + std::to_string(port) + ") is offline."))
        << r.out;
    // Registering the callback succeeds even when signed out, but no event is delivered
    // afterwards.
    EXPECT_TRUE(Has(r.out, "register: 0x0000000000000000\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "events: 0\n")) << r.out;
    // The environment names a user here too, yet without a sign-in that name is not given to the
    // game.
    EXPECT_TRUE(Has(r.out, "sceNpGetNpId: 0x0000000080550006\nnpid: (none)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sceNpGetAccountIdA: 0x0000000080550006\naccount id: 0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sceNpGetState(-1): 0x0000000080550003\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "state: 1\n")) << r.out;
}

TEST(NpManagerRun, OfflineTheRuntimeAnswersTheNamesItHolds) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // KQ_ONLINE is not set, and that is what makes this run offline. The configured name stays so
    // the checks can show it is still not handed out.
    const RunResult r = RunQuenrow({ManagerBoot(), "--cpu-only"}, {{"KQ_PELONET_NPID", "runner_01"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The online runs get 0 from this call. Here the result must be something else.
    EXPECT_FALSE(Has(r.out, "register: 0x0000000000000000\n")) << "the runtime hands out an id" << r.out;
    EXPECT_TRUE(Has(r.out, "events: 0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sceNpGetNpId: 0x0000000080550006\n")) << r.out;
    // The runtime's offline state answer knows no SDK rule; the account id comes from this library.
    EXPECT_TRUE(Has(r.out, "sceNpGetState(-1): 0x0000000000000000\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "sceNpGetAccountIdA: 0x0000000080550006\naccount id: 0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "state: 1\n")) << r.out;
}

} // namespace np_manager_run_test
