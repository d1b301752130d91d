// Request round trips through the client (SubmitRequest, the writer thread, an echo server, the
// reader thread, onAsyncReply) against a raw loopback TCP ping-pong of the same 79-byte frames.
// Prints round trips per second of both and their ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../fake_server.h"
#include "bench_main.h"
#include "pelonet/pelonet_client.h"

namespace pelonet_roundtrip_bench {

using namespace PeloNetTest;
using Clock = std::chrono::steady_clock;

namespace {

// Both measurements run this many rounds, so one PerSecond serves both.
constexpr int kRounds = 20000;
constexpr std::size_t kRequestPayload = 64;
constexpr std::size_t kFrame = 15 + kRequestPayload; // 79 bytes each way

double PerSecond(Clock::duration elapsed) {
    return kRounds / std::chrono::duration<double>(elapsed).count();
}

/// Answers every request with a reply of the same size: error byte 0 and 63 bytes.
void EchoServer(Listener& listener) {
    // A negative descriptor means that no client came, so there is nothing to serve or close.
    const int fd = listener.Accept();
    if (fd < 0) {
        return;
    }
    SendServerInfo(fd, 1);
    ReadRequest(fd); // the login, never answered
    const std::string body(kRequestPayload - 1, 'r');
    for (;;) {
        // Yields nothing once the client is gone, which ends the loop and lets the join in
        // ClientRoundTrips return.
        const auto request = ReadRequest(fd);
        if (!request) {
            break;
        }
        // Command and id are copied from the request, so the reply belongs to it. The error byte
        // is built by count because the literal "\0" would make an empty string; with 63 bytes of
        // body the payload is 64 again.
        if (!SendRaw(fd, Packet(kReply, request->command, request->id, std::string(1, '\0') + body))) {
            break;
        }
    }
    ::close(fd);
}

double ClientRoundTrips() {
    PeloNetTest::FillGameInfo();
    Listener listener;
    std::thread server([&] { EchoServer(listener); });
    PeloNet::PeloNetClient client;
    std::atomic<int> replies{0};
    // Set before Start, so no reply can arrive while there is no handler.
    client.onAsyncReply = [&](PeloNet::CommandType, u64, PeloNet::ErrorType, const std::vector<u8>&) {
        replies.fetch_add(1);
        replies.notify_one();
    };
    client.Start("127.0.0.1", listener.port(), "bench", "bench-password", "");
    // Connecting is finished before the clock starts and doesn't count in the rate.
    if (client.WaitForConnection() != PeloNet::PeloNetState::Ok) {
        std::fprintf(stderr, "no connection\n");
        std::exit(1);
    }
    const std::vector<u8> payload(kRequestPayload, 0x42);
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        client.SubmitRequest(PeloNet::CommandType::SendRoomMessage, payload);
        // Returns once the counter is no longer i, that is when reply number i + 1 is in. Only one
        // request is under way at a time, as in the raw loop.
        replies.wait(i);
    }
    const auto t1 = Clock::now();
    // Must come before the join: the server stays in ReadRequest until the connection ends.
    client.Stop();
    server.join();
    return PerSecond(t1 - t0);
}

double RawRoundTrips() {
    Listener listener;
    std::thread server([&] {
        const int fd = listener.Accept();
        std::string buf;
        const std::string reply(kFrame, 'r');
        // Runs until the other side closes its socket, which is why the descriptor is closed
        // before the join below.
        while (RecvRaw(fd, buf, kFrame) && SendRaw(fd, reply)) {
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Turns off Nagle's delay, which could hold back small frames and make the raw figure too low.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string request(kFrame, 'q');
    std::string buf;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        SendRaw(fd, request);
        RecvRaw(fd, buf, kFrame);
    }
    const auto t1 = Clock::now();
    ::close(fd);
    server.join();
    return PerSecond(t1 - t0);
}

} // namespace

KQ_BENCH_MAIN(pelonet_roundtrip_bench) {
    const double raw = RawRoundTrips();
    const double client = ClientRoundTrips();
    // A client at 30000/s against raw TCP at 60000/s prints 0.50. The aim is only printed: the
    // exit code is 0 whatever the ratio.
    std::printf("pelonet round trips: client %.0f/s, raw TCP %.0f/s, ratio %.2f (aim: 0.5 or better)\n", client,
                raw, client / raw);
    return 0;
}

} // namespace pelonet_roundtrip_bench
