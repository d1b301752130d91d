// A 128 MiB gzip body through the whole transfer (loopback server in a child process, receive,
// inflate) against one zlib inflate of the same bytes into a buffer of the right size, made before
// the clock starts: the time ratio, and the transfer's peak resident memory against
// compressed + 2 x inflated. Fresh memory is slow to fault in on some virtual machines, which the
// transfer (receiving and inflating into new buffers) pays and the reference does not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_main.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_transfer.h"
#include "gpu/kqnet/core/libraries/network/http_test_server.h"

namespace http_transfer_bench {

using namespace Libraries::Http;

namespace {

constexpr std::size_t kInflated = 128u << 20;

// Text-like data made and compressed in 1 MiB pieces, so the whole plain text never exists at once.
std::string MakeGzipBody() {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<char> piece(1u << 20);
    std::vector<char> chunk(1u << 20);
    std::uint32_t state = 12345;
    for (std::size_t made = 0; made < kInflated; made += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            state = state * 1103515245u + 12345u;
            piece[i] = static_cast<char>((state >> 24) % 3 == 0 ? ' ' : 'a' + (state >> 16) % 16);
        }
        stream.next_in = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_in = static_cast<uInt>(piece.size());
        const int flush = made + piece.size() >= kInflated ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            out.append(chunk.data(), chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

std::size_t StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stoul(line.substr(std::strlen(field)));
        }
    }
    return 0;
}

} // namespace

KQ_BENCH_MAIN(http_transfer_bench) {
    const std::string body = MakeGzipBody();
    int port_pipe[2];
    if (::pipe(port_pipe) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // The reply is made before the port is reported, so its cost stays out of the timing.
        const std::string reply = KqTest::TestHttpServer::Reply(200, body, "Content-Encoding: gzip\r\n");
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return 1;
        }
        const std::uint16_t port = ntohs(addr.sin_port);
        ::write(port_pipe[1], &port, sizeof(port));
        const int client = ::accept(listener, nullptr, nullptr);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const long n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return 1;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            const long n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return 1;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::pause(); // until the parent ends it
        return 0;
    }
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) {
        return 1;
    }

    SendRequestPlan plan;
    plan.scheme = "http";
    plan.host = "127.0.0.1";
    plan.port = port;
    plan.path = "/big";
    HttpResponse res;
    std::uint32_t bits = 0;
    std::ofstream("/proc/self/clear_refs") << "5"; // restart the peak count here
    const std::size_t base_kib = StatusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    const int result = RunRealHttpRequest(plan, res, bits);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t peak_kib = StatusKiB("VmHWM:");
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (result != 0 || res.body.size() != kInflated) {
        std::printf("transfer failed: %#x, %zu bytes\n", static_cast<unsigned>(result), res.body.size());
        return 1;
    }
    res = HttpResponse{};

    std::vector<std::uint8_t> out(kInflated);
    const auto t2 = std::chrono::steady_clock::now();
    z_stream stream{};
    inflateInit2(&stream, 31);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    const auto t3 = std::chrono::steady_clock::now();

    const double transfer_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double inflate_ms = std::chrono::duration<double, std::milli>(t3 - t2).count();
    const double peak_mib = (static_cast<double>(peak_kib) - static_cast<double>(base_kib)) / 1024.0;
    const double bound_mib = (static_cast<double>(body.size()) + 2.0 * kInflated) / (1 << 20);
    std::printf("gzip body %.1f MiB -> %zu MiB: transfer %.0f ms, zlib inflate %.0f ms (%s), ratio %.2f; "
                "transfer peak RSS +%.0f MiB, bound %.0f MiB (%s)\n",
                static_cast<double>(body.size()) / (1 << 20), kInflated >> 20, transfer_ms, inflate_ms,
                code == Z_STREAM_END ? "ok" : "failed", transfer_ms / inflate_ms, peak_mib, bound_mib,
                peak_mib <= bound_mib ? "within" : "OVER");
    return peak_mib <= bound_mib && code == Z_STREAM_END ? 0 : 1;
}

} // namespace http_transfer_bench
