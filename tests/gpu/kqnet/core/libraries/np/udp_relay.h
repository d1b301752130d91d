// A UDP relay on 127.0.0.1 that stands between peers like a pair of NAT mappings: for each pair of
// peers it holds two sockets, and each peer is told the other's socket as that peer's endpoint, so
// every datagram between them passes here. By a seeded script it drops, delays, duplicates and so
// reorders them. One thread; the destructor stops it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace KqTest {

class UdpRelay {
public:
    struct Script {
        std::uint32_t seed = 1;
        double loss = 0.0;
        int min_delay_ms = 0;
        int max_delay_ms = 0;
        double duplicate = 0.0;
    };

    explicit UdpRelay(const Script& script) : script_(script), random_(script.seed) {}
    ~UdpRelay() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const Link& link : links_) {
            ::close(link.fd);
        }
    }

    /// Joins peers listening on `a_port` and `b_port` (host order): the first port returned is
    /// where `a` reaches `b`, the second where `b` reaches `a`. Before `Start` only.
    std::pair<std::uint16_t, std::uint16_t> AddPair(std::uint16_t a_port, std::uint16_t b_port) {
        const std::size_t a_side = links_.size();
        links_.push_back(Open(b_port, a_side + 1));
        links_.push_back(Open(a_port, a_side));
        return {links_[a_side].port, links_[a_side + 1].port};
    }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }

    /// From now on every datagram is dropped, as if both peers had vanished for each other.
    void Cut() { cut_ = true; }

    std::uint64_t Forwarded() const { return forwarded_.load(); }
    std::uint64_t Dropped() const { return dropped_.load(); }

private:
    // A socket one peer sends to: what arrives leaves through `twin` towards `target_port`.
    struct Link {
        int fd = -1;
        std::uint16_t port = 0;        // host order, this socket's
        std::uint16_t target_port = 0; // host order, the peer beyond
        std::size_t twin = 0;
    };
    struct Pending {
        std::chrono::steady_clock::time_point at;
        std::uint64_t order;
        std::size_t out;
        std::uint16_t port;
        std::vector<std::uint8_t> bytes;
        bool operator>(const Pending& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };

    static Link Open(std::uint16_t target_port, std::size_t twin) {
        Link link;
        link.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(link.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        ::getsockname(link.fd, reinterpret_cast<sockaddr*>(&sa), &len);
        link.port = ntohs(sa.sin_port);
        link.target_port = target_port;
        link.twin = twin;
        return link;
    }

    void Run() {
        std::vector<pollfd> fds;
        for (const Link& link : links_) {
            fds.push_back(pollfd{link.fd, POLLIN, 0});
        }
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> delay(script_.min_delay_ms, script_.max_delay_ms);
        std::uint64_t order = 0;
        while (!stop_.load()) {
            const auto now = std::chrono::steady_clock::now();
            while (!pending_.empty() && pending_.top().at <= now) {
                const Pending& p = pending_.top();
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(p.port);
                ::sendto(links_[p.out].fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to));
                ++forwarded_;
                pending_.pop();
            }
            int wait_ms = 20;
            if (!pending_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.top().at - now).count();
                wait_ms = static_cast<int>(std::clamp<long>(left, 0, 20));
            }
            if (::poll(fds.data(), fds.size(), wait_ms) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLERR)) == 0) {
                    continue;
                }
                std::uint8_t buffer[2048];
                for (;;) {
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
                    if (n < 0 && errno == ECONNREFUSED) {
                        continue; // an earlier send found no peer: the error, not a datagram
                    }
                    if (n < 0) {
                        break;
                    }
                    if (cut_.load() || unit(random_) < script_.loss) {
                        ++dropped_;
                        continue;
                    }
                    const int copies = unit(random_) < script_.duplicate ? 2 : 1;
                    for (int c = 0; c < copies; ++c) {
                        const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay(random_));
                        pending_.push(Pending{at, order++, links_[i].twin, links_[i].target_port,
                                              std::vector<std::uint8_t>(buffer, buffer + n)});
                    }
                }
            }
        }
    }

    Script script_;
    std::mt19937 random_;
    std::vector<Link> links_;
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace KqTest
