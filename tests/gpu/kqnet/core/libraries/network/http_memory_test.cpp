// What hostile servers cost in memory: a response head that never ends and bodies far past the cap.
// Each case runs in a process of its own (one test per process under CTest), and the process's
// peak resident size (VmHWM) is reset before the transfer, so the peak read afterwards is the
// transfer's and the server's (which streams from a 64 KiB block) and nothing else's.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_settings.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_transfer.h"
#include "gpu/kqnet/process_status.h"
#include "http_test_server.h"

namespace Libraries::Http {
namespace {

using KqTest::TestHttpServer;

constexpr std::uint64_t kMiB = 1 << 20;
// Room for what a transfer holds beside what it is bounded by: the client library's buffers and
// header map, the server's block, thread stacks, the allocator's slack.
constexpr std::uint64_t kMargin = 24 * kMiB;

class HttpMemoryTest : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        KqTest::ResetPeakMemory();
        baseline = KqTest::ProcessStatus("VmRSS:") * 1024;
    }
    SendRequestPlan Plan(const TestHttpServer& server) {
        SendRequestPlan plan;
        plan.scheme = "http";
        plan.host = "127.0.0.1";
        plan.port = server.port();
        plan.path = "/";
        return plan;
    }
    // Bytes the peak grew by since SetUp.
    std::uint64_t PeakGrowth() const {
        const std::uint64_t peak = KqTest::ProcessStatus("VmHWM:") * 1024;
        return peak > baseline ? peak - baseline : 0;
    }
    std::uint64_t baseline = 0;
    HttpResponse res;
    std::uint32_t bits = 0;
};

TEST_F(HttpMemoryTest, AHeaderFloodFailsAtTheDefaultBoundAndMemoryStaysNearIt) {
    // Lines the client library accepts one by one (under its own line limit), 256 MiB of them.
    TestHttpServer server(TestHttpServer::FloodHeaders(256 * kMiB, 4000));
    EXPECT_EQ(RunRealHttpRequest(Plan(server), res, bits), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(res.status_code, 0);
    EXPECT_LT(PeakGrowth(), kDefaultResponseHeaderMax + kMargin);
}

TEST_F(HttpMemoryTest, TheGamesHeaderLimitAndTheLineCountBoundTheHead) {
    struct Case {
        std::uint64_t header_max;
        std::size_t line_size;
    };
    // The game's own limit; and short lines, where the count binds long before the bytes do.
    for (const Case c : {Case{64 << 10, 1000}, Case{0, 16}}) {
        SCOPED_TRACE(c.header_max);
        TestHttpServer server(TestHttpServer::FloodHeaders(64 * kMiB, c.line_size));
        SendRequestPlan plan = Plan(server);
        plan.settings.response_header_max = c.header_max;
        EXPECT_EQ(RunRealHttpRequest(plan, res, bits), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_LT(PeakGrowth(), kMargin);
    // A head within the game's limit still passes.
    TestHttpServer fine([](const KqTest::ReceivedRequest&) {
        return TestHttpServer::Reply(200, "ok", "X-Long: " + std::string(2000, 'l') + "\r\n");
    });
    SendRequestPlan plan = Plan(fine);
    plan.settings.response_header_max = 4096;
    ASSERT_EQ(RunRealHttpRequest(plan, res, bits), 0);
    EXPECT_EQ(res.status_code, 200);
}

TEST_F(HttpMemoryTest, ARefusedUnframedBodyNeverHoldsOrMapsMoreThanTheCap) {
    const auto big = TestHttpServer::UnframedBody(300'000'000);
    TestHttpServer server([&big](const KqTest::ReceivedRequest& r, const TestHttpServer::Sink& sink) {
        return r.target == "/warm" ? (sink(TestHttpServer::Reply(200, "warm")), false) : big(r, sink);
    });
    // One small exchange first: the server thread's stack and allocator arena are then mapped
    // already, and the address space that grows afterwards is the transfer's.
    SendRequestPlan warm = Plan(server);
    warm.path = "/warm";
    ASSERT_EQ(RunRealHttpRequest(warm, res, bits), 0);
    const std::uint64_t mapped_before = KqTest::ProcessStatus("VmSize:") * 1024;
    KqTest::ResetPeakMemory();
    baseline = KqTest::ProcessStatus("VmRSS:") * 1024;

    EXPECT_EQ(RunRealHttpRequest(Plan(server), res, bits), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    EXPECT_TRUE(res.body.empty());
    EXPECT_LT(PeakGrowth(), kDefaultMaxBodyBytes + kMargin);
    // Growing never maps a larger buffer beside the old one: the address space peak stays near
    // the cap too (a doubling buffer maps 128 MiB and 256 MiB at once on its way there).
    const std::uint64_t mapped_peak = KqTest::ProcessStatus("VmPeak:") * 1024;
    EXPECT_LT(mapped_peak - std::min(mapped_peak, mapped_before), kDefaultMaxBodyBytes + kMargin);
}

TEST_F(HttpMemoryTest, AnAcceptedUnframedBodyIsHeldAboutOnce) {
    constexpr std::uint64_t kSize = 96 * kMiB;
    TestHttpServer server(TestHttpServer::UnframedBody(kSize));
    ASSERT_EQ(RunRealHttpRequest(Plan(server), res, bits), 0);
    ASSERT_EQ(res.body.size(), kSize);
    EXPECT_EQ(res.body.front(), 'u');
    EXPECT_EQ(res.body.back(), 'u');
    EXPECT_LT(PeakGrowth(), kSize + kMargin);
}

TEST_F(HttpMemoryTest, ABodyCutOffByAResetFailsAndKeepsNothing) {
    TestHttpServer server(TestHttpServer::FailMidBody(64 * kMiB, 8 * kMiB));
    EXPECT_EQ(RunRealHttpRequest(Plan(server), res, bits), ORBIS_HTTP_ERROR_BROKEN);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(bits, 0u);
}

} // namespace
} // namespace Libraries::Http
