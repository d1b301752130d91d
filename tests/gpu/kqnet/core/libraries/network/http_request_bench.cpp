// 2,000 small GETs to a loopback server through the guest path (create, send, blocking read,
// delete, each transfer on a pool worker) against the HTTP client library's own Get loop with a
// new connection per request: requests per second of each and their ratio.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>

#include "bench_main.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_state.h"
#include "http_test_server.h"

namespace http_request_bench {

using namespace Libraries::Http;

namespace {

constexpr int kRequests = 2000;

double PerSecond(int count, std::chrono::steady_clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

} // namespace

KQ_BENCH_MAIN(http_request_bench) {
    std::signal(SIGPIPE, SIG_IGN);
    setenv("KQ_ONLINE", "1", 1);
    KqTest::TestHttpServer server(
        [](const KqTest::ReceivedRequest&) { return KqTest::TestHttpServer::Reply(200, "small body"); });

    const int ctx = sceHttpInit(0, 0, 4096);
    const int tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
    const int conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 0);
    char buffer[64];
    int failures = 0;
    const auto guest_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        const int req = sceHttpCreateRequest(conn, ORBIS_HTTP_METHOD_GET, "/small", 0);
        if (sceHttpSendRequest(req, nullptr, 0) != 0 || sceHttpReadData(req, buffer, sizeof(buffer)) != 10) {
            ++failures;
        }
        sceHttpDeleteRequest(req);
    }
    const auto guest = std::chrono::steady_clock::now() - guest_start;
    sceHttpTerm(ctx);

    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(false);
    const auto raw_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        const auto res = client.Get("/small");
        if (!res || res->body.size() != 10) {
            ++failures;
        }
    }
    const auto raw = std::chrono::steady_clock::now() - raw_start;

    const double guest_rps = PerSecond(kRequests, guest);
    const double raw_rps = PerSecond(kRequests, raw);
    std::printf("guest path: %.0f requests/s, client library: %.0f requests/s, ratio %.2f (failures %d)\n", guest_rps,
                raw_rps, guest_rps / raw_rps, failures);
    return failures == 0 ? 0 : 1;
}

} // namespace http_request_bench
