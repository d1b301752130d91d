// Loopback peers for the P2P port's and the peers table's tests: plain UDP sockets, the Python
// STUN responder and relay stand-in (emh_stun_peer.py), and a fixture that gives each case a P2P
// port of its own and closes it, the relay and the peers table afterwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/p2p_peer_rule.h"
#include "emh/emh_net.h"
#include "emh_test_service.h"
#include "eventually.h"

namespace EmhTest {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t Ip(const char* dotted) {
    return ::inet_addr(dotted);
}

inline std::string Dotted(std::uint32_t addr_nbo) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr_nbo, text, sizeof(text));
    return text;
}

inline std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
}

// A UDP port no socket holds on any address right now, for a socket the test opens later or a
// process it starts. Picked below the range the host hands out for port 0: a port of that range,
// once freed, may go to any socket of the machine that binds port 0 or sends unbound before the
// test's own binds it (a process's start-up is a long window on a busy machine); one below is
// taken only by a bind that names it. 0 when none was found.
inline std::uint16_t FreeUdpPort() {
    unsigned first_handed_out = 32768;
    std::ifstream{"/proc/sys/net/ipv4/ip_local_port_range"} >> first_handed_out;
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick{1024, std::max(first_handed_out, 1025u) - 1};
    for (int tries = 0; tries < 1000; ++tries) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        const bool unused = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        ::close(s);
        if (unused) {
            return port;
        }
    }
    return 0;
}

// A plain UDP socket: a peer, a spoofing stranger or a flood source.
class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = Ip(address);
        sa.sin_port = htons(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Bound() const { return bound_; }
    std::uint16_t Port() const { return port_; }
    void SendTo(std::uint16_t port, const Bytes& data, const char* address = "127.0.0.1") const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip(address);
        to.sin_port = htons(port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // One datagram within `timeout_ms`, with its sender's port; false when none came.
    bool Recv(Bytes& out, int timeout_ms, std::uint16_t* from_port = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        out.resize(4096);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return false;
        }
        out.resize(static_cast<std::size_t>(n));
        if (from_port != nullptr) {
            *from_port = ntohs(from.sin_port);
        }
        return true;
    }
    // The first datagram within `timeout_ms` that is not a hole-punch probe.
    bool RecvData(Bytes& out, int timeout_ms) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds{timeout_ms};
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!Recv(out, static_cast<int>(left.count()) + 1)) {
                return false;
            }
            if (!(out.size() == 8 && out[0] == 0xFE)) {
                return true;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
};

// The Python STUN responder and relay stand-in, on 127.0.0.1 and a free port unless told otherwise.
class StunPeer {
public:
    bool Start(const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
        const std::string script = std::string{KQ_SOURCE_DIR} + "/tests/gpu/kqnet/glue/emh_stun_peer.py";
        if (!child_.Start({"/usr/bin/python3", script, address, std::to_string(port)})) {
            return false;
        }
        const std::string line = child_.ReadLine();
        if (std::sscanf(line.c_str(), "PORT %d %d", &port_, &other_) != 2) {
            return false;
        }
        return true;
    }
    std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
    std::uint16_t OtherPort() const { return static_cast<std::uint16_t>(other_); }
    std::string Do(const std::string& command) {
        child_.Send(command);
        return child_.ReadLine();
    }
    // Every datagram it received: [source port, hex].
    nlohmann::json Log() { return nlohmann::json::parse(Do("log"), nullptr, false); }
    nlohmann::json Relayed() { return nlohmann::json::parse(Do("relayed"), nullptr, false); }

private:
    Child child_;
    int port_ = 0;
    int other_ = 0;
};

// Captures standard output from construction to `Text()`; a case that stops early still ends the
// capture, so the next case can start its own. GoogleTest prints failures on standard output: what
// was captured while the case failed is shown on standard error, or the failure would go unseen.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) {
            Echo(::testing::internal::GetCapturedStdout());
        }
    }
    std::string Text() {
        taken_ = true;
        std::string text = ::testing::internal::GetCapturedStdout();
        Echo(text);
        return text;
    }

private:
    static void Echo(const std::string& text) {
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "-- standard output captured while the case failed:\n%s--\n", text.c_str());
        }
    }

    bool taken_ = false;
};

// Waits until `done` holds or `timeout_ms` passes.
template <typename F>
bool WaitFor(F done, int timeout_ms) {
    return Eventually(done, std::chrono::milliseconds{timeout_ms});
}

// A queue attached to a port under `vport`.
inline std::shared_ptr<KqEmh::Detail::SockQueue> AttachQueue(KqEmh::Detail::UdpPort& port, std::uint16_t vport,
                                                             int sock) {
    auto q = std::make_shared<KqEmh::Detail::SockQueue>();
    q->vport = vport;
    q->sock = sock;
    KqEmh::Detail::p2p_attach(port, q);
    return q;
}

// The next datagram of a queue within `timeout_ms`.
inline bool Pop(KqEmh::Detail::SockQueue& q, KqEmh::Detail::Datagram& out, int timeout_ms) {
    std::unique_lock lock{q.mu};
    if (!q.cv.wait_for(lock, std::chrono::milliseconds{timeout_ms}, [&] { return !q.q.empty(); })) {
        return false;
    }
    out = std::move(q.q.front());
    q.q.pop_front();
    return true;
}

// Waits until the port runs no hole punch any more (a punch that never hears its peer runs 20 s).
inline bool PunchesEnded(KqEmh::Detail::UdpPort& port) {
    return Eventually([&] {
        std::lock_guard lock{port.mu};
        return port.punches.empty();
    });
}

// Closes the session's P2P port if it is open.
inline void CloseP2pPort() {
    std::lock_guard lock{KqEmh::Detail::NetMutex()};
    if (auto port = KqEmh::Detail::p2p_port_find(static_cast<std::uint16_t>(KqEmh::P2pPort()))) {
        KqEmh::Detail::p2p_port_close(port);
    }
}

// Each case: a P2P port number of its own and peers on this host's loopback, as with a service on
// this host; afterwards the port closed, the relay off, the peers table and the mapped endpoint
// forgotten.
class P2pFixture : public ::testing::Test {
protected:
    void SetUp() override {
        port_number_ = FreeUdpPort();
        KqEmh::SetP2pPortBound(port_number_);
        Core::Net::P2P::SetLoopbackPeers(true);
    }
    void TearDown() override {
        Core::Net::P2P::SetLoopbackPeers(false);
        CloseP2pPort();
        KqEmh::Detail::RelayReset();
        KqEmh::PeersClear();
        KqEmh::Detail::MappedReset();
    }
    std::shared_ptr<KqEmh::Detail::UdpPort> Open() {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        return KqEmh::Detail::p2p_port_open(port_number_);
    }
    // A peer at 127.0.0.1 known to the table, so that its datagrams reach the game.
    static void KnowLoopbackPeer(std::uint16_t port, std::uint16_t member = 1, const char* id = "peer") {
        KqEmh::Peer p;
        p.member_id = member;
        p.online_id = id;
        p.addr = Ip("127.0.0.1");
        p.port = port;
        KqEmh::PeersUpsert(p);
    }

    std::uint16_t port_number_ = 0;
};

} // namespace EmhTest
