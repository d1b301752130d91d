// The host layer's two waits against the raw system calls under them: wake latency (a signal on
// one thread until WaitOne returns on another, as a ping-pong) against a raw eventfd ping-pong, and
// HostEpoll::Wait over 128 registered sockets with one ready against raw epoll_wait.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "core/net/host_socket.h"

namespace net_wait_bench {

using namespace Core::Net::Host;
using Clock = std::chrono::steady_clock;

namespace {

// Measures what a wait costs through the host layer and through the bare system calls, and prints
// both with their ratio. The wake half bounces a signal between two threads, so one round contains
// two wakes. The epoll half repeats a wait on a set in which one socket stays readable, so it
// measures call overhead and not sleeping. Both epoll helpers run in turn on the same Sockets and
// return -1 when the number of events seen is wrong, which becomes exit code 1.
constexpr int kRounds = 20000;

// Average nanoseconds per iteration: 2 ms spent on 20000 rounds gives 100 ns.
double NsPer(Clock::time_point t0, Clock::time_point t1, int n) {
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

double WakePingPong() {
    WakeHandle ping;
    WakeHandle pong;
    int idle[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM, 0, idle); // never readable: only the wake ends a wait
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            WaitOne(idle[0], Readable, ping, std::nullopt);
            // Ping has to be drained before pong is signalled. Once pong is up the main thread may
            // signal ping again, and a drain that came later could swallow that new signal and
            // leave both threads waiting.
            ping.Drain();
            pong.Signal();
        }
    });
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ping.Signal();
        WaitOne(idle[0], Readable, pong, std::nullopt);
        pong.Drain();
    }
    // The clock stops before the join, so thread teardown is not counted.
    const auto t1 = Clock::now();
    other.join();
    ::close(idle[0]);
    ::close(idle[1]);
    return NsPer(t0, t1, kRounds);
}

double RawPingPong() {
    // A write adds 1 to the eventfd counter and a read returns it and resets it to zero, so poll
    // followed by read matches the wait and drain of WakePingPong.
    const int ping = ::eventfd(0, 0);
    const int pong = ::eventfd(0, 0);
    std::thread other([&] {
        std::uint64_t v;
        for (int i = 0; i < kRounds; ++i) {
            pollfd p{ping, POLLIN, 0};
            ::poll(&p, 1, -1);
            (void)!::read(ping, &v, sizeof(v));
            // The read has just overwritten v with the counter value, so it is set back before
            // being written out.
            v = 1;
            (void)!::write(pong, &v, sizeof(v));
        }
    });
    const auto t0 = Clock::now();
    std::uint64_t v = 1;
    for (int i = 0; i < kRounds; ++i) {
        v = 1;
        (void)!::write(ping, &v, sizeof(v));
        pollfd p{pong, POLLIN, 0};
        ::poll(&p, 1, -1);
        (void)!::read(pong, &v, sizeof(v));
    }
    const auto t1 = Clock::now();
    other.join();
    ::close(ping);
    ::close(pong);
    return NsPer(t0, t1, kRounds);
}

struct Sockets {
    std::vector<int> fds; // pairs: [2i] registered, [2i+1] its peer
    // Pair i sits at indexes 2i and 2i+1. The single write goes to index 129, the peer of index
    // 128, so registration 64 is the ready one.
    Sockets() {
        for (int i = 0; i < 128; ++i) {
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair);
            fds.push_back(pair[0]);
            fds.push_back(pair[1]);
        }
        (void)!::write(fds[2 * 64 + 1], "x", 1); // one ready, never drained
    }
    ~Sockets() {
        for (int fd : fds) {
            ::close(fd);
        }
    }
};

// The byte is left unread, so the socket stays ready and the same event comes back on every wait.
double HostEpollWait(const Sockets& s) {
    HostEpoll epoll;
    for (int i = 0; i < 128; ++i) {
        epoll.Add(s.fds[2 * i], static_cast<std::uint64_t>(i), EvIn, 0);
    }
    EpollEvent events[64];
    std::int64_t seen = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds * 5; ++i) {
        seen += epoll.Wait(events, std::nullopt).count;
    }
    const auto t1 = Clock::now();
    // 100000 waits with one ready socket must add up to exactly 100000 events; any other sum makes
    // the timing meaningless and gives -1.
    return seen == kRounds * 5 ? NsPer(t0, t1, kRounds * 5) : -1;
}

double RawEpollWait(const Sockets& s) {
    const int ep = ::epoll_create1(0);
    for (int i = 0; i < 128; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = static_cast<std::uint64_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fds[2 * i], &ev);
    }
    epoll_event events[64];
    std::int64_t seen = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds * 5; ++i) {
        // A failed call returns -1 and lowers the sum, so the check at the end catches errors as
        // well as missing events.
        seen += ::epoll_wait(ep, events, 64, -1);
    }
    const auto t1 = Clock::now();
    ::close(ep);
    return seen == kRounds * 5 ? NsPer(t0, t1, kRounds * 5) : -1;
}

} // namespace

KQ_BENCH_MAIN(net_wait_bench) {
    const double wake = WakePingPong();
    const double raw = RawPingPong();
    std::printf("wake round trip: WaitOne %.0f ns, raw eventfd %.0f ns; ratio %.2f\n", wake, raw, wake / raw);
    Sockets sockets;
    const double host = HostEpollWait(sockets);
    const double native = RawEpollWait(sockets);
    std::printf("epoll wait, 128 registered, 1 ready: HostEpoll::Wait %.0f ns, raw epoll_wait %.0f ns; ratio %.2f\n",
                host, native, host / native);
    // The wake figures have no failure value and do not affect the exit code.
    return host < 0 || native < 0 ? 1 : 0;
}

} // namespace net_wait_bench
