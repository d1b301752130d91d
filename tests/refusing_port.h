// A loopback port where nothing answers, held for as long as the object lives. A port bound and
// closed again is free for anyone: another test running beside may listen on it, or the host may
// hand it out as the source port of some connection, before the test is done with it. This one is
// bound without SO_REUSEADDR, so no other socket can have it: a TCP socket that never listens
// (connections are reset), or a UDP socket connected to itself, which takes no datagram from any
// other sender (the host answers them port unreachable).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace KqTest {

class RefusingPort {
public:
    /// `type`: SOCK_STREAM or SOCK_DGRAM.
    explicit RefusingPort(int type = SOCK_STREAM) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(at);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
            (type == SOCK_DGRAM && ::connect(fd_, reinterpret_cast<sockaddr*>(&at), len) != 0)) {
            return;
        }
        port_ = ntohs(at.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    /// The held port (host order), 0 when none could be had.
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace KqTest
