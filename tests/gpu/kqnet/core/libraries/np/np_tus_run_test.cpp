// End to end: the real executable runs the libSceNpTus guest program online against the scripted
// Python game server on 127.0.0.1, and online with nothing listening.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gpu/kqnet/pelonet/python_server.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string TusBoot() {
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("np_tus_guest");
    spec.version = 2;
    return WriteTemp("np_tus_boot.bin", kqboot::build_boot(spec).file.serialize());
}

/// A game folder whose binding file names one NP communication id, as the storage commands need.
std::string GameFolder() {
    const std::filesystem::path dir = std::filesystem::path(TestDir()) / "app0";
    std::filesystem::create_directories(dir / "sce_sys");
    std::string bytes(128, '\0');
    const std::string id = "NPWR04711_00";
    bytes += std::string{'\0', '\x10', '\0', static_cast<char>(id.size())} + id;
    std::ofstream(dir / "sce_sys" / "npbind.dat", std::ios::binary) << bytes;
    return dir.string();
}

const std::string kPassword = "pw-tus-5e6f7a8b";
const std::string kToken = "tok-tus-9c8d7e6f";

RunResult RunOnline(std::uint16_t port) {
    return RunQuenrow({TusBoot(), "--cpu-only", "--app0", GameFolder()}, {{"KQ_ONLINE", "1"},
                                                  {"KQ_PELONET_SERVER", "127.0.0.1:" + std::to_string(port)},
                                                  {"KQ_PELONET_NPID", "storer_01"},
                                                  {"KQ_PELONET_PASSWORD", kPassword},
                                                  {"KQ_PELONET_TOKEN", kToken}});
}

TEST(NpTusRun, AFreshRequestIsPolledWaitedOnAbortedAndDeletedAndVariablesAreSetReadAndAddedTo) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    if (std::system("/usr/bin/python3 -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-protobuf is not installed (tools/setup.sh installs it)";
    }
    PeloNetTest::PythonServer server("scripted_game_server.py", {"storer_01", kPassword, kToken, "50"});
    ASSERT_NE(server.port(), 0);
    const RunResult r = RunOnline(server.port());
    std::string events;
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
    for (int i = 0; i < 100; ++i) {
        sum = sum * 31 + static_cast<std::uint8_t>(i * 3 + 1);
    }
    std::uint32_t tss_sum = 0;
    for (int round = 0; round < 2; ++round) {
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
    EXPECT_TRUE(Has(events, "request 201\nrequest 202\nrequest 202\nrequest 202\nrequest 214\n")) << events;
}

TEST(NpTusRun, WithNothingListeningTheTitleContextIsRefusedSignedOut) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    const PeloNetTest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const RunResult r = RunOnline(refusing.port());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "signed in: 0\ntitle ctx: 0x0000000080550006\n")) << r.out;
}

} // namespace
