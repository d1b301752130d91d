// End to end: the real executable runs the sample guest program with online play on, against the
// scripted Python game server (its own framing and encoder) on 127.0.0.1, and with nothing
// listening. Runs at trace level: no password, token or bearer token may appear anywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kq_test_paths.h"
#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count separately: "aa"
// occurs twice in "aaa". The tests use it where a line must appear exactly once, which a plain
// search could not show.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The scripted server needs the protobuf module. The shell's status is zero only if the
// interpreter starts and the import succeeds; otherwise the tests that use the server are skipped,
// not failed.
bool HavePythonProtobuf() {
    return std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") == 0;
}

// The password and the token are unusual texts that would not occur in the output by chance, so
// finding one there means that a run printed it.
const std::string kPassword = "pw-run-5e6f7a8b9c";
const std::string kToken = "tok-run-1a2b3c4d";

// A full run with online play on. The same account, password and token go to the server as
// arguments and to the program through its environment, and afterwards the program's two streams
// and the server's own events are compared.
TEST(NpHandlerRun, TheSampleSignsInOnceAndRunsToItsEnd) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HavePythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::PythonServer server("scripted_game_server.py", {"runner_01", kPassword, kToken, "50"});
    // Port zero means that the server did not come up. Stopping here keeps the program from being
    // run against an address that cannot work.
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunQuenrow({KQ_BINARY_DIR "/tools/guest/sample.bin", "--cpu-only"},
                                   {{"KQ_ONLINE", "1"},
                                    {"KQ_GPU_LOG", "trace"},
                                    {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                                    {"KQ_PELONET_NPID", "runner_01"},
                                    {"KQ_PELONET_PASSWORD", kPassword},
                                    {"KQ_PELONET_TOKEN", kToken}});
    std::string events;
    // Waits for the server to finish and fills in its events, so it has to come before the checks
    // that read them.
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Goodbye.\n")) << r.out;
    EXPECT_EQ(Count(events, "login runner_01 ok\n"), 1) << events;
    // Together with the line above this rules out both a second sign-in and a refused attempt:
    // there is one login line in total, and it is the successful one.
    EXPECT_EQ(Count(events, "login "), 1) << events;
    EXPECT_TRUE(Has(r.err, "user_id=1 signed in npid='runner_01' accountId=31337")) << r.err;
    EXPECT_FALSE(Has(r.out, "Co-op: Info")) << r.out;
    // The streams and the events are joined so that a secret is found wherever it was written. The
    // bearer token is searched for by its prefix, whatever follows it.
    const std::string all = r.out + r.err + events;
    EXPECT_FALSE(Has(all, kPassword));
    EXPECT_FALSE(Has(all, kToken));
    EXPECT_FALSE(Has(all, "RUN-BEARER-"));
}

// Sign-in with the server announcing matchmaking and without: the matchmaking client reports the
// feature flag it was given and the run ends normally either way.
TEST(NpHandlerRun, TheMatchmakingClientReportsTheServersFeatureFlag) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HavePythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // Each flag gets a fresh server and a fresh run, because the flag is given to the server when
    // it starts.
    for (const char* flag : {"1", "0"}) {
        SCOPED_TRACE(flag);
        // The script takes its arguments by position, and the flag is the ninth, so the ones
        // before it have to be present.
        PeloNetTest::PythonServer server("scripted_game_server.py",
                                         {"runner_01", kPassword, kToken, "50", "", "", "", "1", flag});
        ASSERT_NE(server.port(), 0);
        const RunResult r = RunQuenrow({KQ_BINARY_DIR "/tools/guest/sample.bin", "--cpu-only"},
                                       {{"KQ_ONLINE", "1"},
                                        {"KQ_GPU_LOG", "info"},
                                        {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                                        {"KQ_PELONET_NPID", "runner_01"},
                                        {"KQ_PELONET_PASSWORD", kPassword},
                                        {"KQ_PELONET_TOKEN", kToken}});
        std::string events;
        EXPECT_EQ(server.Wait(&events), 0) << events;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "Goodbye.\n")) << r.out;
        // The flag's value is part of the searched text, so a client that reported the same value
        // in both runs would fail one of them.
        EXPECT_EQ(Count(r.err, std::string("PeloNet features: matching2_enabled=") + flag), 1) << r.err;
    }
}

// The server sends a room event and a room message for a matchmaking context the game never made:
// both are dropped with their log lines and the run ends normally.
TEST(NpHandlerRun, RoomNoticesForAContextTheGameNeverMadeAreDroppedAndTheRunEnds) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (!HavePythonProtobuf()) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // A tenth argument is added to the list of the test above; with it the script sends the two
    // room notices.
    PeloNetTest::PythonServer server("scripted_game_server.py",
                                     {"runner_01", kPassword, kToken, "50", "", "", "", "1", "1", "1"});
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunQuenrow({KQ_BINARY_DIR "/tools/guest/sample.bin", "--cpu-only"},
                                   {{"KQ_ONLINE", "1"},
                                    {"KQ_GPU_LOG", "info"},
                                    {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                                    {"KQ_PELONET_NPID", "runner_01"},
                                    {"KQ_PELONET_PASSWORD", kPassword},
                                    {"KQ_PELONET_TOKEN", kToken}});
    std::string events;
    EXPECT_EQ(server.Wait(&events), 0) << events;
    // Shows that the notices really went out. Without this check, missing log lines could equally
    // mean that the script never sent them.
    EXPECT_TRUE(Has(events, "room notices sent\n")) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Goodbye.\n")) << r.out;
    // Counted rather than just searched for: each notice is dropped once, and the line names the
    // context, room and event that were sent.
    EXPECT_EQ(Count(r.err, "HandleRoomEvent: no context 7; room 4242 event 0x1101 dropped"), 1) << r.err;
    EXPECT_EQ(Count(r.err, "HandleRoomMessage: no context 7; message of room 4242 from member 3 dropped"), 1)
        << r.err;
}

// Needs no scripted server and so no Python check. The guest has to end normally with status zero
// even though the sign-in never happens.
TEST(NpHandlerRun, WithNothingListeningTheOfflineNoticeNamesTheServerAndTheGuestEnds) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // Lives until the end of the test, so the port stays reserved while the program tries to reach
    // it.
    const PeloNetTest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::uint16_t port = refusing.port();
    const RunResult r = RunQuenrow({KQ_BINARY_DIR "/tools/guest/sample.bin", "--cpu-only"},
                                   {{"KQ_ONLINE", "1"},
                                    {"KQ_GPU_LOG", "trace"},
                                    {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                    {"KQ_PELONET_NPID", "runner_01"},
                                    {"KQ_PELONET_PASSWORD", kPassword},
                                    {"KQ_PELONET_TOKEN", kToken}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Goodbye.\n")) << r.out;
    // Notices are printed on standard output, while the log goes to standard error. The text must
    // carry the address from the environment with its real port.
    EXPECT_TRUE(Has(r.out, "Co-op: Info: peloNet server (127.0.0.1:" + std::to_string(port) +
                               ") is offline. Online features are disabled for this session.\n"))
        << r.out;
    EXPECT_FALSE(Has(r.err, "signed in")) << r.err;
    // A failed connection is logged at trace level too, so the password and token are looked for
    // on this path as well.
    EXPECT_FALSE(Has(r.out + r.err, kPassword));
    EXPECT_FALSE(Has(r.out + r.err, kToken));
}

} // namespace
