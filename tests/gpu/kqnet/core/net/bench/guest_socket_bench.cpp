// Loopback TCP bulk throughput through the guest socket operations (blocking SocketSendTo and
// SocketRecvFrom) against raw send/recv with poll on the same host sockets.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "core/net/guest_socket.h"

namespace guest_socket_bench {

using namespace Core::Net;
using Clock = std::chrono::steady_clock;

namespace {

// Pushes 512 MiB from one end of a loopback connection to the other, with a sender thread on one
// side and the calling thread receiving on the other. The guest route passes object ids to the
// socket operations, while the raw route passes the native descriptors held by those same objects.
// Both routes share one connection, so a transfer must consume exactly the bytes it sent before
// the next one starts. The best rate over the rounds is printed for each route, and a failed
// transfer counts as zero.
constexpr std::uint64_t kTotal = 512ull << 20;
constexpr std::size_t kSendChunk = 1 << 20;
constexpr std::size_t kRecvChunk = 256 << 10;
constexpr int kRounds = 3;

// Owns the ids of one connected pair and of the listener that produced it. Open may stop early, in
// which case the server id is still -1 when the destructor runs.
struct Pair {
    std::int32_t client = -1;
    std::int32_t server = -1;
    std::int32_t listener = -1;
    bool Open() {
        listener = static_cast<std::int32_t>(SocketCreate(AF_INET, SOCK_STREAM, 0).value);
        client = static_cast<std::int32_t>(SocketCreate(AF_INET, SOCK_STREAM, 0).value);
        sockaddr_in a{};
        // The port stays zero, so the host picks a free one; SocketGetName then writes that port
        // back into the address, and the connect below depends on it.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        auto* sa = reinterpret_cast<sockaddr*>(&a);
        if (SocketBind(listener, sa, len).error != Host::Error::Ok || SocketListen(listener, 1).error != Host::Error::Ok ||
            SocketGetName(listener, sa, &len).error != Host::Error::Ok ||
            SocketConnect(client, sa, len).error != Host::Error::Ok) {
            return false;
        }
        // One thread can connect first and accept afterwards because the kernel completes the
        // handshake against the listen backlog.
        const NetResult accepted = SocketAccept(listener, nullptr, nullptr);
        server = static_cast<std::int32_t>(accepted.value);
        return accepted.error == Host::Error::Ok;
    }
    ~Pair() {
        SocketClose(server);
        SocketClose(client);
        SocketClose(listener);
    }
};

// Bytes per second moved from client to server; 0 when the transfer failed.
template <typename Send, typename Recv>
double Throughput(Send send, Recv recv) {
    std::vector<char> out(kSendChunk, 'b');
    std::vector<char> in(kRecvChunk);
    bool ok = true;
    const auto t0 = Clock::now();
    std::thread sender([&] {
        for (std::uint64_t sent = 0; sent < kTotal;) {
            // Short sends can leave any remainder, so the last request is cut to what is left. A
            // byte beyond kTotal would stay in the connection and be counted by the next transfer.
            const std::int64_t n = send(out.data(), std::min<std::uint64_t>(out.size(), kTotal - sent));
            if (n <= 0) {
                ok = false;
                return;
            }
            sent += static_cast<std::uint64_t>(n);
        }
    });
    for (std::uint64_t got = 0; got < kTotal;) {
        const std::int64_t n = recv(in.data(), in.size());
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    // The flag is written by the sender thread too, so it is read after the join.
    sender.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return ok ? static_cast<double>(kTotal) / seconds : 0;
}

// Sends at least part of the buffer and returns the count. A full socket buffer on a non-blocking
// descriptor shows up as a failed send, and poll then sleeps until there is room. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE.
std::int64_t RawSend(int fd, const char* p, std::size_t n) {
    for (;;) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r >= 0) {
            return r;
        }
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, -1);
    }
}

// Mirrors RawSend for input. A return of 0 means the peer ended the stream, and Throughput treats
// that as a failure.
std::int64_t RawRecv(int fd, char* p, std::size_t n) {
    for (;;) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r >= 0) {
            return r;
        }
        pollfd w{fd, POLLIN, 0};
        ::poll(&w, 1, -1);
    }
}

} // namespace

KQ_BENCH_MAIN(guest_socket_bench) {
    Pair pair;
    if (!pair.Open()) {
        std::printf("loopback pair failed\n");
        return 1;
    }
    // The descriptors are borrowed: the guest sockets stay open in the pair, whose destructor
    // closes them.
    const int client_fd = Objects().Get<GuestSocket>(pair.client)->native;
    const int server_fd = Objects().Get<GuestSocket>(pair.server)->native;
    double guest = 0;
    double raw = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The routes alternate within a round, and keeping the maximum drops rounds slowed by
        // other load on the machine.
        guest = std::max(guest, Throughput(
            [&](const char* p, std::size_t n) { return SocketSendTo(pair.client, p, n, 0, false, nullptr, 0).value; },
            [&](char* p, std::size_t n) { return SocketRecvFrom(pair.server, p, n, 0, false, nullptr, nullptr).value; }));
        raw = std::max(raw, Throughput([&](const char* p, std::size_t n) { return RawSend(client_fd, p, n); },
                                       [&](char* p, std::size_t n) { return RawRecv(server_fd, p, n); }));
    }
    std::printf("loopback TCP bulk: SocketSendTo/SocketRecvFrom %.0f MB/s, raw send/recv %.0f MB/s; ratio %.2f\n",
                guest / 1e6, raw / 1e6, raw > 0 ? guest / raw : 0.0);
    // One successful round per route is enough for exit code 0, since a failed round adds a zero
    // that the maximum ignores.
    return guest > 0 && raw > 0 ? 0 : 1;
}

} // namespace guest_socket_bench
