// The signaling runtime's costs, each against what the kernel alone would do:
// - echo ping -> pong round trips per second between this process and a peer process (this
//   executable started again) whose runtime thread answers, over the real P2P transport, against
//   a raw loopback recvfrom/sendto ping-pong between the same two processes;
// - CPU per runtime round (getrusage(RUSAGE_THREAD)) with 0 and 64 active transports against two
//   empty non-blocking recvfrom calls and a 5 ms sleep.
// Prints the figures and their ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/net/p2p_peer_rule.h"
#include "../signaling_handler_doubles.h"
#include "bench_main.h"
#include "core/libraries/net/p2p_service.h"
#include "core/libraries/np/np_signaling/np_signaling_packets.h"
#include "core/libraries/np/np_signaling/np_signaling_state.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "gpu/kqnet/child_process.h"

using namespace Libraries::Np;
using namespace Libraries::Np::NpSignaling;
namespace SH = Libraries::Np::SignalingHandler;
namespace T = Libraries::Np::NpSignaling::Transport;
using Clock = std::chrono::steady_clock;

namespace {

// Applies to both ping-pong measurements, so raw and echo rates come from equally long runs.
constexpr auto kPingPongTime = std::chrono::seconds(2);
constexpr int kRounds = 200;

// Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
// back. The port is returned in host byte order, and the caller has to close the descriptor.
int BoundSocket(u16* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Takes a port the kernel picked and releases it at once, so that another socket or process can
// bind it by number. Nothing reserves it in between.
u16 FreePort() {
    u16 port = 0;
    ::close(BoundSocket(&port));
    return port;
}

// Adds user and system time of the calling thread alone, in microseconds: 1 s and 250 us give
// 1,000,250. Work done on other threads does not appear, so the measured rounds must run on the
// thread that calls this.
double ThreadCpuUs() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
}

// The peer process: "raw PORT" echoes plain datagrams on a socket; "signaling PORT" runs the P2P
// transport with the signaling runtime, whose thread answers echo pings. Leaves when stdin closes.
int RunPeer(const std::string& mode, u16 port) {
    std::thread raw;
    if (mode == "raw") {
        raw = std::thread([port] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(port);
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
            // Printed only after the bind, so that the parent does not send to a port nobody
            // listens on yet. The flush is needed because output to a pipe is buffered and the
            // parent waits for this line.
            std::printf("ready\n");
            std::fflush(stdout);
            char buffer[256];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    ::sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
        });
        // The echo loop has no exit, so a join would never return; the thread lives until the
        // process ends.
        raw.detach();
    } else {
        Core::Net::P2P::SetLoopbackPeers(true); // the peers are processes on this host
        // The transport is configured, started and given its service hooks before the context
        // reference is taken, and "ready" comes last, when the peer can answer pings.
        Libraries::Net::ConfigureP2P(port, 0);
        Libraries::Net::StartP2P(port);
        T::InstallTransport(T::P2PServiceHooks(), nullptr, false, 0, 0);
        SH::AddContextRef(SH::RefOwner::Signaling);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    // Lines read here are discarded; the loop only keeps the process alive until the parent's end
    // of the pipe closes.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // Ends the process without running static destructors, which could otherwise tear down state
    // that the running threads still use.
    std::_Exit(0);
}

// Hands over the mode and port through the environment, which the child inherits. The mode must be
// set before the start, and it is removed afterwards because its mere presence turns a run of this
// executable into a peer.
void StartPeer(KqTest::Child& child, const char* mode, u16 port) {
    ::setenv("KQ_SIGNALING_BENCH_PEER", mode, 1);
    ::setenv("KQ_SIGNALING_BENCH_PORT", std::to_string(port).c_str(), 1);
    child.Start(KqBench::SelfCommand());
    ::unsetenv("KQ_SIGNALING_BENCH_PEER");
}

double RawRoundTripsPerSecond() {
    const u16 peer_port = FreePort();
    KqTest::Child peer;
    StartPeer(peer, "raw", peer_port);
    // Also the path for a peer that fails to start; the rate of 0 makes the caller print a ratio
    // of 0 instead of dividing by it.
    if (peer.ReadLine() != "ready") {
        return 0;
    }
    u16 own = 0;
    const int fd = BoundSocket(&own);
    // A lost datagram would block recv forever without this. With it the loop waits one second,
    // counts nothing and sends again.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer_port);
    u64 trips = 0;
    char buffer[64] = {};
    const auto end = Clock::now() + kPingPongTime;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        ::sendto(fd, buffer, 17, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
            ++trips;
        }
    }
    ::close(fd);
    // Divides by the time really spent, since the last receive may run past the planned end by up
    // to its timeout.
    return trips / std::chrono::duration<double>(Clock::now() - start).count();
}

double EchoRoundTripsPerSecond() {
    const u16 peer_port = FreePort();
    KqTest::Child peer;
    StartPeer(peer, "signaling", peer_port);
    if (peer.ReadLine() != "ready") {
        return 0;
    }
    const u16 own = FreePort();
    Core::Net::P2P::SetLoopbackPeers(true); // the peer is a process on this host
    Libraries::Net::ConfigureP2P(own, 0);
    Libraries::Net::StartP2P(own);
    // The address is kept in network byte order and the peer's port is converted the same way when
    // sending.
    const u32 loopback = htonl(INADDR_LOOPBACK);
    u64 trips = 0;
    u8 buffer[256];
    const auto end = Clock::now() + kPingPongTime;
    const auto start = Clock::now();
    while (Clock::now() < end) {
        // The number of finished trips goes into the ping, so the value changes after each success
        // and stays the same when a ping is sent again after a timeout.
        const auto ping = EncodeEchoPing(SignalingEcho{1, static_cast<u64>(trips)});
        Libraries::Net::P2PSignalingSendTo(ping.data(), static_cast<u32>(ping.size()), loopback, htons(peer_port));
        // Gives up after one second, the same wait as the raw loop's receive timeout.
        const auto give_up = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < give_up) {
            u32 addr = 0;
            u16 port = 0;
            const int n = Libraries::Net::P2PSignalingRecvFrom(buffer, sizeof(buffer), &addr, &port);
            // The size is checked first because a negative result would become a huge span length.
            // A packet that is not a pong is dropped and polling goes on.
            if (n > 0 && DecodeEchoPong(std::span<const u8>(buffer, static_cast<std::size_t>(n)))) {
                ++trips;
                break;
            }
            // The receive is polled, so this pause is part of the result: a trip that needs one
            // pause takes at least 50 us, which caps such trips at 20,000 per second.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    Libraries::Net::StopP2P();
    return trips / std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU microseconds per round of the runtime thread's loop body and its 5 ms pause.
double RuntimeRoundCpuUs(int transports) {
    SignalingTest::Install();
    // Done after Install, so that no test clock is left set when the deadlines below are computed.
    Libraries::Np::NpSignaling::SetSignalingClockForTest(nullptr);
    const u16 own = FreePort();
    Core::Net::P2P::SetLoopbackPeers(true); // the peer is a process on this host
    Libraries::Net::ConfigureP2P(own, 0);
    Libraries::Net::StartP2P(own);
    T::InstallTransport(T::P2PServiceHooks(), nullptr, false, 0, 0);
    auto& state = GetSignalingState();
    {
        // The functions ending in Locked are called under this guard, and the inner block releases
        // it before the first round runs.
        SignalingMutexGuard guard(state);
        // Drops transports from an earlier call, so that the run with 64 does not start with extra
        // entries.
        state.peer_transports.clear();
        const u16 sink = FreePort();
        for (int i = 0; i < transports; ++i) {
            OrbisNpOnlineId peer{};
            // The names "peer0" to "peer63" make each peer distinct, while all of them share one
            // address and port.
            std::snprintf(peer.data, sizeof(peer.data), "peer%d", i);
            const s32 id = SH::EnsureTransportLocked(OrbisNpOnlineId{}, peer, NpIdFromOnlineId(peer),
                                                     htonl(INADDR_LOOPBACK), htons(sink));
            PeerTransport& t = *SH::GetTransportLocked(id);
            t.state = ConnState::Established;
            t.status = SH::kStatusActive;
            t.transport_established_fired = true;
            // 3,600,000,000 us is one hour, far beyond the 200 rounds, whose pauses add up to
            // about one second.
            t.last_peer_rx_us = NowUs() + 3'600'000'000; // never silent during the run
        }
    }
    s64 last_publish = 0;
    const double before = ThreadCpuUs();
    for (int i = 0; i < kRounds; ++i) {
        // Runs the round on this thread instead of the runtime's own, so that ThreadCpuUs sees its
        // cost. The pause uses little CPU but its system call and wake-up are counted, as they are
        // in the baseline.
        SH::RunRound(last_publish);
        std::this_thread::sleep_for(SH::kRoundPause);
    }
    const double cpu = (ThreadCpuUs() - before) / kRounds;
    Libraries::Net::StopP2P();
    // Undoes the Install at the top, so that the next call sets up its doubles afresh.
    SignalingTest::Uninstall();
    return cpu;
}

// Nothing sends to either socket, so each non-blocking recv returns at once with an error. What is
// left is the cost of two system calls and the same pause as in the runtime's rounds.
double BaselineRoundCpuUs() {
    u16 port = 0;
    const int a = BoundSocket(&port);
    const int b = BoundSocket(&port);
    char buffer[256];
    const double before = ThreadCpuUs();
    for (int i = 0; i < kRounds; ++i) {
        ::recv(a, buffer, sizeof(buffer), MSG_DONTWAIT);
        ::recv(b, buffer, sizeof(buffer), MSG_DONTWAIT);
        std::this_thread::sleep_for(SH::kRoundPause);
    }
    ::close(a);
    ::close(b);
    return (ThreadCpuUs() - before) / kRounds;
}

} // namespace

KQ_BENCH_MAIN(signaling_runtime_bench) {
    // Must come before any measurement: the child is this same executable, and without this branch
    // it would start peers of its own.
    if (const char* mode = std::getenv("KQ_SIGNALING_BENCH_PEER")) {
        return RunPeer(mode, static_cast<u16>(std::atoi(std::getenv("KQ_SIGNALING_BENCH_PORT"))));
    }
    const double raw = RawRoundTripsPerSecond();
    const double echo = EchoRoundTripsPerSecond();
    std::printf("echo ping-pong between processes: %.0f round trips/s; raw loopback ping-pong: %.0f/s; ratio %.4f\n",
                echo, raw, raw > 0 ? echo / raw : 0.0);
    // Measured once and used for both transport counts, so the two ratios share a denominator.
    const double baseline = BaselineRoundCpuUs();
    for (const int transports : {0, 64}) {
        const double round = RuntimeRoundCpuUs(transports);
        std::printf("runtime round with %d transports: %.1f us CPU; two empty recvfrom and a 5 ms sleep: %.1f us; "
                    "ratio %.2f\n",
                    transports, round, baseline, baseline > 0 ? round / baseline : 0.0);
    }
    return 0;
}
