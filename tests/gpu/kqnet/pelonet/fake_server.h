// A scripted game server on loopback for the client and probe tests. Its framing is written here
// byte by byte, apart from the client's own framing code, so the two check each other.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/elf_info.h"
#include "common/singleton.h"

namespace PeloNetTest {

inline constexpr std::uint8_t kRequest = 0;
inline constexpr std::uint8_t kReply = 1;
inline constexpr std::uint8_t kNotification = 2;
inline constexpr std::uint8_t kServerInfo = 3;

inline void FillGameInfo() {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.game_serial = "CUSA12345";
    info.title = "Halvaris";
    info.initialized = true;
}

/// A listening socket on 127.0.0.1 with a port of the kernel's choosing.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(fd_, 16);
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        Close();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const {
        return port_;
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    /// The next connection, or -1 when none came within the time-out. Accepted sockets time out
    /// their receives after 10 s so a broken client fails the test instead of hanging it.
    int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return -1;
        }
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            timeval tv{10, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            const int one = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        return conn;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline std::string Le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

inline std::string Header(std::uint8_t type, std::uint16_t command, std::uint32_t total, std::uint64_t id) {
    return std::string(1, static_cast<char>(type)) + Le(command, 2) + Le(total, 4) + Le(id, 8);
}

inline std::string Packet(std::uint8_t type, std::uint16_t command, std::uint64_t id, const std::string& payload) {
    return Header(type, command, static_cast<std::uint32_t>(15 + payload.size()), id) + payload;
}

/// A reply payload: the error byte, then the length-prefixed message when there is one.
inline std::string ReplyPayload(std::uint8_t error, const std::optional<std::string>& message = std::nullopt) {
    std::string out(1, static_cast<char>(error));
    if (message) {
        out += Le(message->size(), 4) + *message;
    }
    return out;
}

inline bool SendRaw(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

inline bool SendServerInfo(int fd, std::uint32_t version) {
    return SendRaw(fd, Packet(kServerInfo, 0, 0, Le(version, 4)));
}

inline bool RecvRaw(int fd, std::string& out, std::size_t n) {
    out.assign(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
        if (r <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

struct RawFrame {
    std::string header; // the 15 bytes as received
    std::uint8_t type = 0;
    std::uint16_t command = 0;
    std::uint32_t total = 0;
    std::uint64_t id = 0;
    std::string payload;
    /// The message of a message-request payload (behind its length word).
    std::string Message() const {
        return payload.size() >= 4 ? payload.substr(4) : std::string{};
    }
};

inline std::uint64_t ReadLe(const std::string& bytes, std::size_t at, int n) {
    std::uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

/// The next frame the client sent; empty at end of stream or after 10 s of silence.
inline std::optional<RawFrame> ReadRequest(int fd) {
    RawFrame frame;
    if (!RecvRaw(fd, frame.header, 15)) {
        return std::nullopt;
    }
    frame.type = static_cast<std::uint8_t>(frame.header[0]);
    frame.command = static_cast<std::uint16_t>(ReadLe(frame.header, 1, 2));
    frame.total = static_cast<std::uint32_t>(ReadLe(frame.header, 3, 4));
    frame.id = ReadLe(frame.header, 7, 8);
    if (frame.total < 15 || !RecvRaw(fd, frame.payload, frame.total - 15)) {
        return std::nullopt;
    }
    return frame;
}

/// True when the client ended the connection (end of stream or reset) within 10 s.
inline bool SeesEnd(int fd) {
    char byte;
    for (;;) {
        const ssize_t r = ::recv(fd, &byte, 1, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (r < 0) {
            return false; // time-out
        }
    }
}

} // namespace PeloNetTest
