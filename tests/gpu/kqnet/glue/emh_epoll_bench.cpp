// Epoll of the session back end against Linux: the time from a datagram's send to the return of
// a guest epoll wait on a P2P socket (reader thread, queue, wake generation), against epoll_wait
// on a raw UDP socket, as a p50 ratio; and how often an idle waiting thread wakes per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "emh/emh_internal.h"
#include "emh/emh_net.h"
#include "emh/emh_net_guest.h"

#include "loopback_udp.h"

namespace emh_epoll_bench {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 400;

void RawSend(int fd, std::uint16_t port, const std::uint8_t* data, std::size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

double P50(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `wait` on a thread, sends once it is waiting, and returns the microseconds from the send
// to the wait's return.
template <typename Wait, typename Send>
double Latency(Wait wait, Send send) {
    std::atomic<Clock::time_point> woke{};
    std::thread waiter([&] {
        wait();
        woke = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::microseconds{500});
    const Clock::time_point sent = Clock::now();
    send();
    waiter.join();
    return std::chrono::duration<double, std::micro>(woke.load() - sent).count();
}

} // namespace

KQ_BENCH_MAIN(emh_epoll_bench) {
    std::uint16_t port = 0;
    ::close(LoopbackUdpSocket(port));
    KqEmh::SetP2pPortBound(port);
    std::uint16_t sender_port = 0;
    const int sender = LoopbackUdpSocket(sender_port);
    KqEmh::Peer peer;
    peer.member_id = 1;
    peer.online_id = "bench";
    peer.addr = ::inet_addr("127.0.0.1");
    peer.port = sender_port;
    KqEmh::PeersUpsert(peer);

    const std::int32_t sock = KqEmh::net_socket("bench", 2, 6, 0);
    KqEmh::SceSockaddrIn bind_addr{};
    bind_addr.vport = htons(1);
    KqEmh::net_bind(sock, &bind_addr, sizeof(bind_addr));
    const std::int32_t ep = KqEmh::net_epoll_create("bench", 0);
    KqEmh::SceEpollEvent in{1, 0, 0, 1};
    KqEmh::net_epoll_control(ep, 1, sock, &in);
    const std::uint8_t datagram[16] = {0xFF, 0xC3, 1, 1, 'b', 'e', 'n', 'c', 'h'};

    std::vector<double> guest;
    for (int i = 0; i < kRounds; ++i) {
        KqEmh::SceEpollEvent out[1];
        guest.push_back(Latency([&] { KqEmh::net_epoll_wait(ep, out, 1, -1); },
                                [&] { RawSend(sender, port, datagram, sizeof(datagram)); }));
        std::uint8_t buffer[64];
        KqEmh::net_recv(sock, buffer, sizeof(buffer), 0);
    }

    std::uint16_t raw_port = 0;
    const int raw = LoopbackUdpSocket(raw_port);
    const int linux_ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(linux_ep, EPOLL_CTL_ADD, raw, &ev);
    std::vector<double> host;
    for (int i = 0; i < kRounds; ++i) {
        host.push_back(Latency([&] {
            epoll_event out;
            ::epoll_wait(linux_ep, &out, 1, -1);
        }, [&] { RawSend(sender, raw_port, datagram, sizeof(datagram)); }));
        std::uint8_t buffer[64];
        ::recv(raw, buffer, sizeof(buffer), 0);
    }
    const double guest_p50 = P50(guest);
    const double host_p50 = P50(host);
    std::printf("epoll wake after a datagram, p50: guest %.1f us, Linux epoll_wait %.1f us, ratio %.2f\n", guest_p50,
                host_p50, guest_p50 / host_p50);

    // An idle wait of one second: its voluntary context switches are its wake-ups.
    long switches = 0;
    std::thread idle([&] {
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        KqEmh::SceEpollEvent out[1];
        KqEmh::net_epoll_wait(ep, out, 1, 1000000);
        ::getrusage(RUSAGE_THREAD, &after);
        switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    idle.join();
    std::printf("idle epoll wait: %ld wake-ups per second (one re-check every 10 ms is 100)\n", switches);

    KqEmh::net_epoll_destroy(ep);
    KqEmh::net_socket_close(sock);
    ::close(linux_ep);
    ::close(raw);
    ::close(sender);
    return 0;
}

} // namespace emh_epoll_bench
