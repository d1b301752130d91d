// Loopback guest sockets for the guest socket and guest epoll tests: ids closed at the end of a
// test, listeners, connected pairs, and waiting for a thread to block in a socket.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/guest_epoll.h"
#include "core/net/guest_net.h"
#include "core/net/guest_socket.h"
#include "eventually.h"

namespace Core::Net::Testing {

using namespace std::chrono_literals;
using Host::Error;

// Every id a test made is closed at its end (sockets count towards the limit of 128).
class Ids {
public:
    ~Ids() {
        for (auto it = ids_.rbegin(); it != ids_.rend(); ++it) {
            CloseObject(*it);
        }
    }
    std::int32_t Take(const NetResult& r) {
        EXPECT_EQ(r.error, Error::Ok);
        if (r.error != Error::Ok) {
            return -1;
        }
        ids_.push_back(static_cast<std::int32_t>(r.value));
        return static_cast<std::int32_t>(r.value);
    }

private:
    std::vector<std::int32_t> ids_;
};

struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

inline Address Loopback(int family, std::uint16_t port = 0) {
    Address a;
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        a.len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

inline Address NameOf(std::int32_t id) {
    Address a;
    a.len = sizeof(a.storage);
    EXPECT_EQ(SocketGetName(id, a.sa(), &a.len).error, Error::Ok);
    return a;
}

inline std::uint16_t PortOf(const Address& a) {
    return ntohs(a.storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port
                                                 : reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

inline bool HasLoopback(int family) {
    const int s = ::socket(family, SOCK_DGRAM, 0);
    if (s < 0) {
        return false;
    }
    const Address a = Loopback(family);
    const bool ok = ::bind(s, a.sa(), a.len) == 0;
    ::close(s);
    return ok;
}

// A listening loopback stream socket.
inline std::int32_t Listener(Ids& ids, int family) {
    const std::int32_t id = ids.Take(SocketCreate(family, SOCK_STREAM, 0));
    const Address any = Loopback(family);
    EXPECT_EQ(SocketBind(id, any.sa(), any.len).error, Error::Ok);
    EXPECT_EQ(SocketListen(id, 8).error, Error::Ok);
    return id;
}

struct Pair {
    std::int32_t client;
    std::int32_t server;
};

// A blocking client connected to a socket accepted from `listener`.
inline Pair Connect(Ids& ids, std::int32_t listener, int family) {
    const std::int32_t client = ids.Take(SocketCreate(family, SOCK_STREAM, 0));
    const Address to = NameOf(listener);
    EXPECT_EQ(SocketConnect(client, to.sa(), to.len).error, Error::Ok);
    const std::int32_t server = ids.Take(SocketAccept(listener, nullptr, nullptr));
    return {client, server};
}

inline Pair ConnectedPair(Ids& ids, int family = AF_INET) {
    return Connect(ids, Listener(ids, family), family);
}

// Fills the path from `id` to its unread peer until a non-blocking send would block.
inline void FillSendPath(std::int32_t id) {
    int small = 4096;
    SocketSetHostOption(id, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<char> chunk(65536, 'f');
    for (int i = 0; i < 100000; ++i) {
        if (SocketSendTo(id, chunk.data(), chunk.size(), 0, true, nullptr, 0).error != Error::Ok) {
            return;
        }
    }
    ADD_FAILURE() << "the send path never filled";
}

// True once a thread is blocked in socket `id`.
inline bool BlockedIn(std::int32_t id) {
    const auto s = Objects().Get<GuestSocket>(id);
    return s && Eventually([&] {
               std::lock_guard lock(s->wait_mutex);
               return !s->waiters.empty();
           });
}

// True once a thread waits in epoll `id`.
inline bool WaitingIn(GuestEpoll& epoll) {
    return Eventually([&] {
        std::lock_guard lock(epoll.mutex);
        return !epoll.waiters.empty();
    });
}

} // namespace Core::Net::Testing
