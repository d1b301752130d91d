// End to end: the real executable runs the libSceNpTus guest program online against the scripted
// Python game server on 127.0.0.1 (once per account where several players take part), and online
// with nothing listening.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace np_tus_run_test {

// A part may span several lines with their newlines, so one match proves that those lines follow
// each other directly and in that order. Output before and after the match is ignored.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Wraps the guest program in a boot file and hands back what WriteTemp returns for it, which
// RunOnline passes as the first argument of the run.
std::string TusBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_tus_guest");
    spec.version = 2;
    return WriteTemp("np_tus_boot.bin", kqboot::build_boot(spec).file.serialize());
}

/// A game folder whose binding file names one NP communication id, as the storage commands need.
std::string GameFolder() {
    const std::filesystem::path dir = std::filesystem::path(TestDir()) / "app0";
    // Every call uses the same folder. Creating a directory that already exists is no error, and
    // the stream below truncates the old file, so repeated runs in one test can share it.
    std::filesystem::create_directories(dir / "sce_sys");
    std::string bytes(128, '\0');
    const std::string id = "NPWR04711_00";
    // The record starts at offset 128, behind the zero bytes: 00 10, then 00 0C for the 12
    // characters of the id, then the id itself, 144 bytes in all. The length goes into a single
    // byte, so an id must stay below 256 characters. The braces keep the zero bytes, where a plain
    // string literal would end at the first one.
    bytes += std::string{'\0', '\x10', '\0', static_cast<char>(id.size())} + id;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the folder is handed to the program.
    std::ofstream(dir / "sce_sys" / "npbind.dat", std::ios::binary) << bytes;
    return dir.string();
}

// Password and token go both to the scripted server and into the environment of the run, so the
// two sides agree. The three players share them and differ only in their online id.
const std::string kPassword = "pw-tus-5e6f7a8b";
const std::string kToken = "tok-tus-9c8d7e6f";

RunResult RunOnline(std::uint16_t port, const std::string& npid = "storer_01", const std::string& args = "") {
    std::vector<std::pair<std::string, std::string>> env = {{"KQ_ONLINE", "1"},
                                                            {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                                            {"KQ_PELONET_NPID", npid},
                                                            {"KQ_PELONET_PASSWORD", kPassword},
                                                            {"KQ_PELONET_TOKEN", kToken}};
    // Without arguments the variable is not added at all, and the guest goes through its default
    // sequence.
    if (!args.empty()) {
        env.emplace_back("TQ_GAME_ARGS", args);
    }
    return RunQuenrow({TusBoot(), "--cpu-only", "--app0", GameFolder()}, env);
}

TEST(NpTusRun, AFreshRequestIsPolledWaitedOnAbortedAndDeletedAndVariablesAreSetReadAndAddedTo) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::PythonServer server("scripted_game_server.py", {"storer_01", kPassword, kToken, "50"});
    // Port 0 means there is no server to connect to, so the test stops here instead of running the
    // program against nothing.
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunOnline(server.port());
    std::string events;
    // Wait comes after the run has ended and fills in the events that the checks at the end
    // search.
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signed in: 1\n"
                           "title ctx: 0x0000000000000001\n"
                           "request: 0x0000000000000001\n"
                           "poll: 0x0000000000000001\n"
                           "wait: 0x0000000080550704\n"
                           "result untouched: 0x0000000000001234\n"
                           "abort: 0x0000000000000000\n"
                           "delete: 0x0000000000000000\n"
                           "poll deleted: 0x000000008055070e\n"
                           "delete ctx: 0x0000000000000000\n"))
        << r.out;
    // Three slots set and read back, then one of them added to.
    EXPECT_TRUE(Has(r.out, "set: 0x0000000000000000\n"
                           "get: 0x0000000000000003\n"
                           "value: 100\n"
                           "value: -7\n"
                           "value: 4000\n"
                           "add: 0x0000000000000000\n"
                           "sum: 4025\n"
                           "delete variable ctx: 0x0000000000000000\n"))
        << r.out;
    // 100 bytes in three chunks go out as one write; they come back as 64 and 36 bytes, then none;
    // the title small storage slot is read whole.
    std::uint32_t sum = 0;
    // The running sum depends on byte order, so swapped or lost chunks change it: 1, then 1 * 31 +
    // 4 = 35, then 35 * 31 + 7 = 1092. The cast wraps the pattern at i = 85, where 256 becomes 0,
    // and the sum itself wraps at 32 bits.
    for (int i = 0; i < 100; ++i) {
        sum = sum * 31 + static_cast<std::uint8_t>(i * 3 + 1);
    }
    std::uint32_t tss_sum = 0;
    for (int round = 0; round < 2; ++round) {
        // Codes 32 to 126 are 95 characters, and two rounds give the 190 bytes expected as the tss
        // length.
        for (int c = 32; c < 127; ++c) {
            tss_sum = tss_sum * 31 + static_cast<std::uint32_t>(c);
        }
    }
    EXPECT_TRUE(Has(r.out, "chunk: 0x0000000000000000\nchunk: 0x0000000000000000\nchunk: 0x0000000000000000\n"
                           "piece: 64\npiece: 36\npiece: 0\n"
                           "data checksum: " + std::to_string(sum) + "\n"
                           "tss: 0x0000000000000000\ntss length: 190\ntss checksum: " + std::to_string(tss_sum) + "\n"
                           "delete data ctx: 0x0000000000000000\n"))
        << r.out;
    EXPECT_TRUE(Has(events, "request 203\nrequest 204\nrequest 205\n")) << events;
    // One 201 shows that the three chunks were joined before sending. Each of the three reads
    // sends its own 202, the one that returns no bytes included.
    EXPECT_TRUE(Has(events, "request 201\nrequest 202\nrequest 202\nrequest 202\nrequest 214\n")) << events;
}

TEST(NpTusRun, ThreePlayersSetASlotThenOneReadsTheThreeAndAPageOfItsFriendsSortedByValue) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    // tus_amber's friends are the other two; four sessions, one per run.
    PeloNetTest::PythonServer server("scripted_game_server.py", {"tus_amber,tus_birch,tus_cedar", kPassword, kToken,
                                                                 "120", "", "", "tus_amber:tus_birch+tus_cedar", "4"});
    ASSERT_NE(server.port(), 0);
    // The first pair spells out its type because the braced rows after it cannot be deduced on
    // their own. The runs go one after another, so all three values are stored before the query.
    for (const auto& [npid, value] : {std::pair<std::string, std::string>{"tus_amber", "300"},
                                      {"tus_birch", "100"},
                                      {"tus_cedar", "200"}}) {
        const RunResult set = RunOnline(server.port(), npid, "set " + value);
        EXPECT_EQ(set.status, 0) << set.out << set.err;
        EXPECT_TRUE(Has(set.out, "signed in: 1\n")) << npid << "\n" << set.out;
        EXPECT_TRUE(Has(set.out, "set slot 5: 0x0000000000000000\n")) << npid << "\n" << set.out;
    }
    // The names are listed in another order than the slots were set, so rows returned in the order
    // of writing would fail. The friends page skips amber at rank 1, yet the hits still count all
    // three.
    const RunResult r = RunOnline(server.port(), "tus_amber", "query tus_birch tus_cedar tus_amber");
    std::string events;
    EXPECT_EQ(server.Wait(&events), 0) << events;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The listed users in the order listed.
    EXPECT_TRUE(Has(r.out, "multi-user: 0x0000000000000003\n"
                           "user: tus_birch set=1 value=100\n"
                           "user: tus_cedar set=1 value=200\n"
                           "user: tus_amber set=1 value=300\n"))
        << r.out;
    // Friends and self, largest value first (amber 300, cedar 200, birch 100), from rank 2 on.
    EXPECT_TRUE(Has(r.out, "friends: 0x0000000000000002\n"
                           "window from rank: 2\n"
                           "window rows: 2\n"
                           "friend: tus_cedar set=1 value=200\n"
                           "friend: tus_birch set=1 value=100\n"
                           "hits: 3\n"))
        << r.out;
    // Each login is looked for separately, so their order is not checked.
    for (const char* login : {"login tus_amber ok\n", "login tus_birch ok\n", "login tus_cedar ok\n"}) {
        EXPECT_TRUE(Has(events, login)) << events;
    }
    EXPECT_TRUE(Has(events, "request 210\nrequest 212\n")) << events;
}

TEST(NpTusRun, WithNothingListeningTheTitleContextIsRefusedSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // Declared outside the loop so that it outlives both runs, which use the same port.
    const PeloNetTest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    // Both the default sequence and the query must stop at the title context.
    for (const std::string args : {"", "query tus_birch tus_cedar tus_amber"}) {
        const RunResult r = RunOnline(refusing.port(), "storer_01", args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "signed in: 0\ntitle ctx: 0x0000000080550006\n")) << args << "\n" << r.out;
        // For the query, a missing multi-user line shows that the guest did not go on to read
        // after the refusal.
        EXPECT_FALSE(Has(r.out, "multi-user: ")) << r.out;
    }
}

} // namespace np_tus_run_test
