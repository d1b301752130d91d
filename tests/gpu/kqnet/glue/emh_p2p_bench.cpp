// The P2P port on loopback against plain sockets: 64-byte ping-pong through two P2P ports (reader
// thread, queue, P2P header) against raw sendto/recvfrom, as a p50 round-trip ratio; 1 KiB
// datagram throughput in windows of 32 (ratio); and the time from the last detach to the port
// closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/net/p2p_peer_rule.h"
#include "bench_main.h"
#include "emh/emh_net.h"

using namespace KqEmh::Detail;
#include "loopback_udp.h"

namespace emh_p2p_bench {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 2000;
constexpr int kWindows = 300;
// The sender pauses after this many datagrams until all are received. At most 32 KiB of payload is
// then in flight, because UDP drops what a full receive buffer cannot hold.
constexpr int kWindow = 32;

void RawSend(int fd, std::uint16_t port, const std::vector<std::uint8_t>& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Waits up to two seconds so that a lost datagram cannot hang the run. `buf` is not trimmed to the
// received length; callers reuse one buffer, so after the first call the resize allocates nothing
// inside the timed loops.
bool RawRecv(int fd, std::vector<std::uint8_t>& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) {
        return false;
    }
    buf.resize(2048);
    return ::recv(fd, buf.data(), buf.size(), 0) >= 0;
}

// The counterpart of `RawRecv` for a P2P port. The condition is tested under the lock, so a
// datagram queued before the wait began is not missed. It is discarded unread, as only its arrival
// matters.
bool Pop(SockQueue& q) {
    std::unique_lock lock{q.mu};
    if (!q.cv.wait_for(lock, std::chrono::seconds{2}, [&] { return !q.q.empty(); })) {
        return false;
    }
    q.q.pop_front();
    return true;
}

// Binds a socket to learn a free number, then closes it. The number is not reserved: if another
// socket takes it first, opening the P2P port can fail, which `OpenTwo` passes on as a null port.
std::uint16_t FreePort() {
    std::uint16_t port = 0;
    const int fd = LoopbackUdpSocket(port);
    ::close(fd);
    return port;
}

// Sorts the caller's vector in place and takes the upper middle element, index 1000 of 2000
// samples. The vector must not be empty.
double P50(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Ports {
    std::shared_ptr<UdpPort> a, b;
    std::shared_ptr<SockQueue> qa, qb;
};

Ports OpenTwo() {
    Core::Net::P2P::SetLoopbackPeers(true); // both ports are on this host's loopback
    Ports p;
    std::lock_guard lock{NetMutex()};
    p.a = p2p_port_open(FreePort());
    p.b = p2p_port_open(FreePort());
    // The queues stay null here too, so the caller must test both ports before using any member.
    if (!p.a || !p.b) {
        return p;
    }
    p.qa = std::make_shared<SockQueue>();
    // The virtual ports 1 and 2 must agree with the source and destination numbers given to
    // `Packet`, as they decide which queue a datagram belongs to.
    p.qa->vport = 1;
    p.qb = std::make_shared<SockQueue>();
    p.qb->vport = 2;
    p2p_attach(*p.a, p.qa);
    p2p_attach(*p.b, p.qb);
    return p;
}

// `payload` excludes the header, whose length `WriteP2pHeader` returns, so a P2P packet is longer
// on the wire than its raw counterpart with the same payload.
std::vector<std::uint8_t> Packet(std::uint16_t src, std::uint16_t dst, std::size_t payload) {
    std::uint8_t h[6];
    const std::size_t n = WriteP2pHeader(src, dst, h);
    std::vector<std::uint8_t> packet(h, h + n);
    packet.resize(n + payload, 0x5A);
    return packet;
}

} // namespace

KQ_BENCH_MAIN(emh_p2p_bench) {
    KqEmh::Peer loopback;
    loopback.member_id = 1;
    loopback.online_id = "bench";
    loopback.addr = htonl(INADDR_LOOPBACK);
    // A placeholder: the real port numbers are not chosen until `OpenTwo` runs.
    loopback.port = 1;
    KqEmh::PeersUpsert(loopback);

    // Raw ping-pong and throughput.
    std::uint16_t pa = 0, pb = 0;
    const int ra = LoopbackUdpSocket(pa);
    const int rb = LoopbackUdpSocket(pb);
    std::vector<std::uint8_t> buf;
    const std::vector<std::uint8_t> small(64, 0x5A), big(1024, 0x5A);
    std::vector<double> raw_rtt;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        RawSend(ra, pb, small);
        RawRecv(rb, buf);
        RawSend(rb, pa, small);
        RawRecv(ra, buf);
        raw_rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    auto t0 = Clock::now();
    for (int w = 0; w < kWindows; ++w) {
        for (int i = 0; i < kWindow; ++i) {
            RawSend(ra, pb, big);
        }
        for (int i = 0; i < kWindow; ++i) {
            RawRecv(rb, buf);
        }
    }
    const double raw_secs = std::chrono::duration<double>(Clock::now() - t0).count();

    // The same through two P2P ports.
    Ports p = OpenTwo();
    if (!p.a || !p.b) {
        std::printf("emh_p2p_bench: no P2P ports\n");
        return 1;
    }
    const std::uint32_t lo = htonl(INADDR_LOOPBACK);
    // Built once, outside the timed loops, so the cost of assembling packets is not part of the
    // results.
    const std::vector<std::uint8_t> ping = Packet(1, 2, 64), pong = Packet(2, 1, 64), bulk = Packet(1, 2, 1024);
    std::vector<double> p2p_rtt;
    for (int i = 0; i < kRounds; ++i) {
        const auto t = Clock::now();
        p2p_send_packet(*p.a, ping, lo, htons(p.b->port), false);
        // A loss ends the run, because the two-second wait would otherwise be counted as transfer
        // time.
        if (!Pop(*p.qb)) {
            std::printf("emh_p2p_bench: a ping was lost\n");
            return 1;
        }
        p2p_send_packet(*p.b, pong, lo, htons(p.a->port), false);
        if (!Pop(*p.qa)) {
            std::printf("emh_p2p_bench: a pong was lost\n");
            return 1;
        }
        p2p_rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    t0 = Clock::now();
    for (int w = 0; w < kWindows; ++w) {
        for (int i = 0; i < kWindow; ++i) {
            p2p_send_packet(*p.a, bulk, lo, htons(p.b->port), false);
        }
        for (int i = 0; i < kWindow; ++i) {
            if (!Pop(*p.qb)) {
                std::printf("emh_p2p_bench: a bulk datagram was lost\n");
                return 1;
            }
        }
    }
    const double p2p_secs = std::chrono::duration<double>(Clock::now() - t0).count();

    // From the last detach to the port closed (reader joined, registry entry gone).
    t0 = Clock::now();
    {
        // `p.qa` is the only queue on this port, so detaching it is the last detach. The clock
        // started before the lock was requested, so any wait for the lock counts; the scope
        // releases it before the time is read.
        std::lock_guard lock{NetMutex()};
        p2p_detach(p.a, p.qa);
    }
    const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    {
        std::lock_guard lock{NetMutex()};
        p2p_detach(p.b, p.qb);
    }

    const double raw_p50 = P50(raw_rtt), p2p_p50 = P50(p2p_rtt);
    // 300 windows of 32 KiB are 9,830,400 bytes, or 9.375 MiB, headers not counted.
    const double bytes = static_cast<double>(kWindows) * kWindow * 1024;
    std::printf("emh_p2p_bench: 64-byte round trip p50: raw %.1f us, P2P port %.1f us, ratio %.2f\n", raw_p50, p2p_p50,
                p2p_p50 / raw_p50);
    // This ratio runs opposite to the one above: it is P2P speed over raw speed, so below 1 means
    // slower. With 0.1 s raw and 0.2 s P2P it prints 93.8 and 46.9 MiB/s and 0.50.
    std::printf("emh_p2p_bench: 1 KiB throughput: raw %.1f MiB/s, P2P port %.1f MiB/s, ratio %.2f\n",
                bytes / raw_secs / 1048576.0, bytes / p2p_secs / 1048576.0, raw_secs / p2p_secs);
    std::printf("emh_p2p_bench: last detach to port closed: %.2f ms\n", close_ms);
    ::close(ra);
    ::close(rb);
    return 0;
}

} // namespace emh_p2p_bench
