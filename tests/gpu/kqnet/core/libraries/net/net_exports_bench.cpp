// A 64-byte UDP round trip on loopback through the registered sceNetSendto and sceNetRecvfrom at
// log level "warning", against raw sendto/recvfrom on the same host sockets.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "bench_main.h"
#include "core/libraries/net/net.h"
#include "core/libraries/net/net_socket.h"
#include "core/net/guest_socket.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace net_exports_bench {

using namespace Libraries::Net;
using Clock = std::chrono::steady_clock;

namespace {

// A round averages its time over 100000 trips, which spreads the cost of the clock reads thin; the
// best of five rounds is reported, to shed scheduling noise.
constexpr int kTrips = 100000;
constexpr int kRounds = 5;

// F supplies just the function type: the call goes to the address registered under the name's NID,
// not to F itself. RegisterLib has to run before this lookup.
template <auto F>
auto Entry(const char* name) {
    return reinterpret_cast<decltype(F)>(Core::Loader::SymbolsResolver{}.Lookup(kq::Nid(name).data()));
}

// The id and the fd refer to the same socket. The id is what gets closed at the end; the fd is
// borrowed for the raw calls.
struct Endpoint {
    OrbisNetId id = -1;
    int fd = -1;
    OrbisNetSockaddrIn addr{};
};

bool Open(Endpoint& e) {
    e.id = sceNetSocket("bench", ORBIS_NET_AF_INET, ORBIS_NET_SOCK_DGRAM, 0);
    // The port stays zero, so the system picks a free one and sceNetGetsockname has to read it
    // back into e.addr for the peer to send to.
    OrbisNetSockaddrIn any{};
    any.sin_len = sizeof(any);
    any.sin_family = ORBIS_NET_AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint32_t len = sizeof(e.addr);
    if (e.id < 0 || sceNetBind(e.id, reinterpret_cast<OrbisNetSockaddr*>(&any), sizeof(any)) != 0 ||
        sceNetGetsockname(e.id, reinterpret_cast<OrbisNetSockaddr*>(&e.addr), &len) != 0) {
        return false;
    }
    e.fd = Core::Net::Objects().Get<Core::Net::GuestSocket>(e.id)->native;
    return true;
}

void RawSend(int fd, const char* p, const sockaddr_in& to) {
    ::sendto(fd, p, 64, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

bool RawRecv(int fd, char* p) {
    // Receiving comes first, so a datagram already queued costs one system call; poll runs when
    // that did not give 64 bytes, and gives up after 5000 ms.
    for (;;) {
        if (::recvfrom(fd, p, 64, 0, nullptr, nullptr) == 64) {
            return true;
        }
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 5000) != 1) {
            return false;
        }
    }
}

template <typename Trip>
double NsPerTrip(Trip trip) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            if (!trip()) {
                // Zero marks a failed trip, and the exit status below tests for it.
                return 0;
            }
        }
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kTrips);
    }
    return best;
}

} // namespace

KQ_BENCH_MAIN(net_exports_bench) {
    setenv("KQ_GPU_LOG", "warning", 1);
    Core::Loader::SymbolsResolver symbols;
    RegisterLib(&symbols);
    auto* sendto = Entry<&sceNetSendto>("sceNetSendto");
    auto* recvfrom = Entry<&sceNetRecvfrom>("sceNetRecvfrom");
    Endpoint a;
    Endpoint b;
    if (!Open(a) || !Open(b)) {
        std::printf("loopback sockets failed\n");
        return 1;
    }
    char out[64] = {'p'};
    char in[64];
    const auto* to_b = reinterpret_cast<const OrbisNetSockaddr*>(&b.addr);
    const auto* to_a = reinterpret_cast<const OrbisNetSockaddr*>(&a.addr);
    // The && chain fixes the order of a trip: a sends, b receives, b returns the bytes it got, a
    // receives. A short or failed call ends the measurement.
    const double guest = NsPerTrip([&] {
        return sendto(a.id, out, 64, 0, to_b, 16) == 64 && recvfrom(b.id, in, 64, 0, nullptr, nullptr) == 64 &&
               sendto(b.id, in, 64, 0, to_a, 16) == 64 && recvfrom(a.id, in, 64, 0, nullptr, nullptr) == 64;
    });
    // Port and address are copied without conversion because both structures hold them in network
    // byte order.
    sockaddr_in host_a{AF_INET, a.addr.sin_port, {a.addr.sin_addr.s_addr}, {}};
    sockaddr_in host_b{AF_INET, b.addr.sin_port, {b.addr.sin_addr.s_addr}, {}};
    const double raw = NsPerTrip([&] {
        RawSend(a.fd, out, host_b);
        if (!RawRecv(b.fd, in)) {
            return false;
        }
        RawSend(b.fd, in, host_a);
        return RawRecv(a.fd, in);
    });
    std::printf("64-byte UDP round trip: sceNetSendto/sceNetRecvfrom %.0f ns, raw sendto/recvfrom %.0f ns, "
                "ratio %.2f\n",
                guest, raw, raw > 0 ? guest / raw : 0.0);
    sceNetSocketClose(a.id);
    sceNetSocketClose(b.id);
    return guest > 0 && raw > 0 ? 0 : 1;
}

} // namespace net_exports_bench
