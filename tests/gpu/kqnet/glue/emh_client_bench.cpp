// 1,000 sequential session-service posts to the loopback TLS fake service: over the thread's
// kept-alive connection, against a new connection each (a fresh thread per post), and against the
// HTTP library's own kept-alive Client::Post of the same bodies. Posts per second and the ratios.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "emh/emh_internal.h"
#include "emh_test_service.h"

namespace emh_client_bench {

namespace {

// Three timed loops send the same bodies to the same path of one service, one after another so
// that they do not compete. The environment is set before the first post, and one failure counter
// spans all loops and decides the exit code.
constexpr int kPosts = 1000;

// Converts to fractional seconds first: 1000 posts in 500 ms give 2000.
double PerSecond(int count, std::chrono::steady_clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

nlohmann::json Body(int i) {
    return {{"Seq", i}, {"Name", "Ashen"}, {"Ruleset", "vanilla"}, {"Events", {1, 2, 3}}};
}

} // namespace

KQ_BENCH_MAIN(emh_client_bench) {
    // Writing to a connection the peer has closed would otherwise end the process; ignored, it
    // becomes a failed post that is counted.
    std::signal(SIGPIPE, SIG_IGN);
    EmhTest::Certificates certs;
    EmhTest::FakeService service;
    if (!service.Start(certs, "good")) {
        std::fprintf(stderr, "the fake service did not start (python3)\n");
        return 1;
    }
    // OpenSSL takes its default CA file from this variable, so the service's certificate can be
    // verified against the test's own CA.
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    setenv("KQ_EMH_SERVER", service.Base().c_str(), 1);
    setenv("KQ_EMH_TOKEN", "bench-token", 1);
    int failures = 0;

    const auto reuse_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPosts; ++i) {
        nlohmann::json out;
        std::string error;
        failures += KqEmh::NpPost("/np/events/ack", Body(i), out, error, 5000) ? 0 : 1;
    }
    const auto reuse = std::chrono::steady_clock::now() - reuse_start;

    const auto fresh_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPosts; ++i) {
        // Joined at once, so posts stay sequential and the plain int needs no lock. The time
        // includes starting the thread.
        std::thread([&failures, i] {
            nlohmann::json out;
            std::string error;
            failures += KqEmh::NpPost("/np/events/ack", Body(i), out, error, 5000) ? 0 : 1;
        }).join();
    }
    const auto fresh = std::chrono::steady_clock::now() - fresh_start;

    // The constructor does not connect, so the first handshake falls inside the timed loop.
    httplib::Client client(service.Base());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers{{"Accept", "application/json"}, {"X-KQ-Token", "bench-token"}};
    const auto raw_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPosts; ++i) {
        // The body is built and written inside the loop, as for NpPost, but the reply is not
        // parsed.
        const auto res = client.Post("/np/events/ack", headers, KqEmh::Detail::BodyText(Body(i)), "application/json");
        // A transport error leaves no response, so res is tested before its status.
        failures += res && res->status == 200 ? 0 : 1;
    }
    const auto raw = std::chrono::steady_clock::now() - raw_start;

    const double reuse_rate = PerSecond(kPosts, reuse);
    const double fresh_rate = PerSecond(kPosts, fresh);
    const double raw_rate = PerSecond(kPosts, raw);
    std::printf("NpPost, kept alive:        %8.0f posts/s\n", reuse_rate);
    std::printf("NpPost, new connections:   %8.0f posts/s (kept alive is %.2fx)\n", fresh_rate, reuse_rate / fresh_rate);
    std::printf("httplib Client::Post:      %8.0f posts/s (NpPost reaches %.2fx of it)\n", raw_rate,
                reuse_rate / raw_rate);
    std::printf("failures: %d\n", failures);
    // Failed posts still count in the rates, so the figures mean something only with 0 failures.
    return failures == 0 ? 0 : 1;
}

} // namespace emh_client_bench
