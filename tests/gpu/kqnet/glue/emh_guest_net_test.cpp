// The session back end's guest sockets, epoll, resolver and net control on loopback: P2P sockets
// on virtual ports of the one UDP port talking to each other, to a second P2P port, to plain
// sockets, through a relay written here that loses and reorders, and through the relay stand-in;
// plain UDP sockets on host sockets; epoll on the wake generation (also racing under TSan); the
// text converters against Python's socket module; and the libSceNet/libSceNetCtl registration.
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emh/emh_net_guest.h"
#include "emh_p2p_fixture.h"
#include "eventually.h"
#include "shim/core/guest_entry.h"
#include "shim/core/symbols_resolver.h"

using namespace EmhTest;
using namespace KqEmh;
using KqEmh::Detail::Datagram;
using KqEmh::Detail::UdpPort;

namespace emh_guest_net_test {

// The three socket types are passed as the type argument of net_socket. They behave differently
// below: type 6 shares the session's UDP port by virtual port, type 2 owns a host socket, and type
// 1 is inert.
constexpr std::int32_t kP2p = 6;
constexpr std::int32_t kUdp = 2;
constexpr std::int32_t kStream = 1;
constexpr std::uint32_t kAddrLen = sizeof(SceSockaddrIn);

// Builds a guest address from host-order numbers. Both ports are swapped here, so callers pass
// plain values such as 300, and tests that compare a received address must apply htons or ntohs to
// one side.
SceSockaddrIn To(std::uint16_t port, std::uint16_t vport, const char* address = "127.0.0.1") {
    SceSockaddrIn a{};
    a.len = sizeof(a);
    a.family = 2;
    a.port = htons(port);
    a.addr = Ip(address);
    a.vport = htons(vport);
    return a;
}

// The default port 0 works differently by type. A P2P socket lands on the session's UDP port, as
// the getsockname checks against port_number_ show, while a plain UDP socket gets a port picked by
// the host.
std::int32_t Bind(std::int32_t sock, std::uint16_t vport, std::uint16_t port = 0) {
    const SceSockaddrIn a = To(port, vport, "0.0.0.0");
    return net_bind(sock, &a, kAddrLen);
}

std::int32_t SendTo(std::int32_t sock, const Bytes& data, const SceSockaddrIn& to, std::int32_t flags = 0) {
    return net_sendto(sock, data.data(), data.size(), flags, &to, kAddrLen);
}

// Starts with from_len set to the full address size, because the receive call takes it as input as
// well as output.
struct Received {
    std::int32_t result = 0;
    Bytes data;
    SceSockaddrIn from{};
    std::uint32_t from_len = kAddrLen;
};

// Blocks when flags is 0 and the socket is in blocking mode, so call it this way only after
// something was sent. On an error the data comes back empty and the code is in result.
Received RecvFrom(std::int32_t sock, std::size_t size = 4096, std::int32_t flags = 0) {
    Received r;
    r.data.resize(size);
    r.result = net_recvfrom(sock, r.data.data(), size, flags, &r.from, &r.from_len);
    // Error codes are negative. Cast straight to size_t they would ask for an enormous buffer, so
    // anything at or below 0 shrinks the data to nothing.
    r.data.resize(r.result > 0 ? static_cast<std::size_t>(r.result) : 0);
    return r;
}

// The host descriptor of a UDP socket bound to `port`, found among the process's descriptors.
int HostFdOfPort(std::uint16_t port) {
    // Linux lists a process's open descriptors as numbered entries in this directory. The walk
    // also meets files, pipes and the directory's own descriptor; getsockname fails on those,
    // which filters them out.
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        // The entries "." and ".." also convert to 0, which is why the condition below tests the
        // first character: otherwise they would be taken for descriptor 0.
        const int fd = std::atoi(e->d_name);
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        int type = 0;
        socklen_t type_len = sizeof(type);
        if (e->d_name[0] != '.' && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            sa.sin_family == AF_INET && ntohs(sa.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM) {
            // The walk goes on to the end so that closedir is always reached; if several
            // descriptors matched, the last one would be returned. With no match the result stays
            // -1.
            found = fd;
        }
    }
    ::closedir(dir);
    return found;
}

// Closes the guest sockets a case made, whatever its outcome.
struct Sockets {
    std::vector<std::int32_t> ids;
    // Only ids above 0 are recorded, so a refused socket is never closed. A test may close a
    // recorded socket itself: the destructor's second close then gets the bad-id answer, which it
    // ignores.
    std::int32_t Make(std::int32_t type, const char* name = "test") {
        const std::int32_t id = net_socket(name, 2, type, 0);
        if (id > 0) {
            ids.push_back(id);
        }
        return id;
    }
    ~Sockets() {
        for (const std::int32_t id : ids) {
            net_socket_close(id);
        }
    }
};

// Base for the socket and epoll cases. Both ends of most exchanges sit on the same UDP port,
// port_number_, and only the virtual port tells them apart.
class EmhGuestSockets : public P2pFixture {
protected:
    void SetUp() override {
        P2pFixture::SetUp();
        // Our own port's datagrams come from 127.0.0.1 too: loopback is a peer of the session.
        KnowLoopbackPeer(port_number_);
    }
};

// Virtual ports 3 and 300 lie on either side of 255, the largest number a one-byte field can hold,
// so the exchange goes through the long header in both directions.
TEST_F(EmhGuestSockets, P2pSocketsOnVports3And300ExchangeDatagramsWithTheSendersVportInNetworkOrder) {
    Sockets s;
    const std::int32_t a = s.Make(kP2p);
    const std::int32_t b = s.Make(kP2p);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_EQ(Bind(a, 3), 0);
    ASSERT_EQ(Bind(b, 300), 0);

    // The result counts payload bytes only: 5 for "hello", although a header travels in front of
    // it.
    ASSERT_EQ(SendTo(a, {'h', 'e', 'l', 'l', 'o'}, To(port_number_, 300)), 5);
    Received r = RecvFrom(b);
    ASSERT_EQ(r.result, 5);
    EXPECT_EQ(r.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(r.from.len, 16);
    EXPECT_EQ(r.from.family, 2);
    EXPECT_EQ(r.from.vport, htons(3));
    EXPECT_EQ(r.from.port, htons(port_number_));
    EXPECT_EQ(r.from.addr, Ip("127.0.0.1"));
    EXPECT_EQ(r.from_len, 16u);

    ASSERT_EQ(SendTo(b, {'b', 'a', 'c', 'k'}, To(port_number_, 3)), 4);
    r = RecvFrom(a);
    ASSERT_EQ(r.result, 4);
    EXPECT_EQ(r.from.vport, htons(300));

    // net_recv takes the same queue without a sender; net_send reports the length and sends nothing.
    ASSERT_EQ(SendTo(a, {'x'}, To(port_number_, 300)), 1);
    std::uint8_t byte = 0;
    EXPECT_EQ(net_recv(b, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(net_send(a, "abc", 3, 0), 3);
    // The non-blocking flag matters here. net_send queued nothing, so a blocking receive would
    // wait for a datagram that never comes.
    EXPECT_EQ(net_recv(b, &byte, 1, kMsgDontWait), kNetErrAgain);

    // getsockname: any address, the UDP port actually bound, the socket's virtual port.
    SceSockaddrIn name{};
    std::uint32_t name_len = kAddrLen;
    ASSERT_EQ(net_getsockname(b, &name, &name_len), 0);
    // The bind asked for UDP port 0, yet the name holds the real port number. Guests can learn the
    // shared port this way.
    EXPECT_EQ(name.addr, 0u);
    EXPECT_EQ(ntohs(name.port), port_number_);
    EXPECT_EQ(ntohs(name.vport), 300);
}

// Checks the wire format against a raw host socket first, then runs a second P2P port in the same
// process to play the remote instance in both directions.
TEST_F(EmhGuestSockets, HeadersOnTheWireAndASecondP2pPortAsTheOtherEnd) {
    Sockets s;
    UdpSocket peer;
    KnowLoopbackPeer(peer.Port(), 2, "raw");
    const std::int32_t low = s.Make(kP2p);
    const std::int32_t high = s.Make(kP2p);
    ASSERT_EQ(Bind(low, 3), 0);
    ASSERT_EQ(Bind(high, 300), 0);
    ASSERT_EQ(SendTo(low, {'x'}, To(peer.Port(), 7)), 1);
    Bytes wire;
    ASSERT_TRUE(peer.RecvData(wire, 2000));
    // Short form, 4 header bytes: ff c3, then source virtual port 03 and destination 07 in one
    // byte each, then the payload 'x' as 78.
    EXPECT_EQ(Hex(wire), "ffc3030778");
    ASSERT_EQ(SendTo(high, {'y'}, To(peer.Port(), 7)), 1);
    ASSERT_TRUE(peer.RecvData(wire, 2000));
    // Long form, 6 header bytes: ff 83, then source 012c, which is 300, and destination 0007, both
    // as two bytes with the high byte first, then 'y' as 79. The source alone forces this form, as
    // 7 would fit in one byte.
    EXPECT_EQ(Hex(wire), "ff83012c000779");

    // The other instance: a P2P port of its own with a queue on virtual port 300.
    const std::uint16_t other_number = FreeUdpPort();
    std::shared_ptr<UdpPort> other;
    {
        // The Detail port functions are called with the net mutex held throughout this file. The
        // inner scope releases it before the guest calls that follow.
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        other = KqEmh::Detail::p2p_port_open(other_number);
    }
    ASSERT_TRUE(other);
    // The queue is attached before anything is sent, so the datagram for virtual port 300 finds a
    // receiver.
    auto other_queue = AttachQueue(*other, 300, 99);
    ASSERT_EQ(SendTo(low, {'t', 'o'}, To(other_number, 300)), 2);
    Datagram d;
    ASSERT_TRUE(Pop(*other_queue, d, 30000));
    EXPECT_EQ(d.data, (Bytes{'t', 'o'}));
    EXPECT_EQ(d.vport, 3);
    EXPECT_EQ(ntohs(d.port), port_number_);

    // Six bytes hold the longer of the two header forms. WriteP2pHeader returns the length it
    // wrote, and the vector copies only after that call has filled the array. The source port
    // comes first: 300 is what the receiver reports as the sender.
    std::uint8_t header[6];
    Bytes packet(header, header + KqEmh::Detail::WriteP2pHeader(300, 3, header));
    packet.push_back('f');
    ASSERT_GE(KqEmh::Detail::p2p_send_packet(*other, packet, Ip("127.0.0.1"), htons(port_number_), false).value, 0);
    const Received r = RecvFrom(low);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.from.vport, htons(300));
    EXPECT_EQ(ntohs(r.from.port), other_number);
    // Declared last, so it is released first when the test ends. The Sockets destructor therefore
    // closes its guest sockets without this thread still holding the mutex.
    std::lock_guard lock{KqEmh::Detail::NetMutex()};
    KqEmh::Detail::p2p_port_close(other);
}

// The limit is 2048 bytes on the wire, header included. A short header leaves 2048 - 4 = 2044 for
// the payload and a long one 2048 - 6 = 2042, while a plain UDP socket, which adds no header, may
// use all 2048.
TEST_F(EmhGuestSockets, SizeLimitsFollowTheHeaderForm) {
    Sockets s;
    UdpSocket peer;
    KnowLoopbackPeer(peer.Port(), 2, "raw");
    const std::int32_t low = s.Make(kP2p);
    const std::int32_t high = s.Make(kP2p);
    const std::int32_t udp = s.Make(kUdp);
    ASSERT_EQ(Bind(low, 3), 0);
    ASSERT_EQ(Bind(high, 300), 0);
    // Each limit appears twice, once at the last size that passes and once one byte above. The
    // long form is reached both by a destination of 256, the first number that needs two bytes,
    // and by the source 300.
    struct Case {
        const char* name;
        std::int32_t sock;
        std::uint16_t dst_vport;
        std::size_t size;
        std::int32_t result;
        std::size_t on_wire; // 0: nothing arrives
    } cases[] = {
        {"short header, 2044", low, 7, 2044, 2044, 2048},
        {"short header, 2045", low, 7, 2045, kNetErrMsgSize, 0},
        {"long header by destination, 2042", low, 256, 2042, 2042, 2048},
        {"long header by destination, 2043", low, 256, 2043, kNetErrMsgSize, 0},
        {"long header by source, 2042", high, 7, 2042, 2042, 2048},
        {"long header by source, 2043", high, 7, 2043, kNetErrMsgSize, 0},
        {"plain UDP, 2048", udp, 0, 2048, 2048, 2048},
        {"plain UDP, 2049", udp, 0, 2049, kNetErrMsgSize, 0},
    };
    for (const Case& c : cases) {
        const Bytes payload(c.size, 0x5A);
        EXPECT_EQ(SendTo(c.sock, payload, To(peer.Port(), c.dst_vport)), c.result) << c.name;
        Bytes wire;
        if (c.on_wire != 0) {
            ASSERT_TRUE(peer.RecvData(wire, 2000)) << c.name;
            EXPECT_EQ(wire.size(), c.on_wire) << c.name;
        } else {
            // A refused datagram must not reach the wire even in part. The short wait also keeps a
            // stray datagram from being taken for the result of the next case.
            EXPECT_FALSE(peer.Recv(wire, 50)) << c.name;
        }
    }
    // Without a destination a bound socket refuses; an unbound one reports success and sends nothing.
    const Bytes one{1};
    EXPECT_EQ(net_sendto(low, one.data(), 1, 0, nullptr, kAddrLen), kNetErrInval);
    const SceSockaddrIn to = To(peer.Port(), 7);
    // One byte short of a full address, 15 instead of 16, is refused just like a missing
    // destination.
    EXPECT_EQ(net_sendto(low, one.data(), 1, 0, &to, kAddrLen - 1), kNetErrInval);
    const std::int32_t unbound = s.Make(kP2p);
    // 3000 bytes is above both P2P limits, so the success also shows that an unbound socket
    // answers before any size check.
    EXPECT_EQ(SendTo(unbound, Bytes(3000, 1), to), 3000);
    Bytes wire;
    EXPECT_FALSE(peer.Recv(wire, 50));
}

// Covers the two ways to ask for a non-blocking receive, by flag for one call and by socket option
// until it is switched off, then truncation, a receive that really sleeps, and the inert stream
// type.
TEST_F(EmhGuestSockets, ReceivesBlockOrNotAndCutALongDatagram) {
    Sockets s;
    const std::int32_t a = s.Make(kP2p);
    const std::int32_t b = s.Make(kP2p);
    ASSERT_EQ(Bind(a, 1), 0);
    ASSERT_EQ(Bind(b, 2), 0);
    std::uint8_t buffer[200];
    *net_errno_loc() = 0;
    EXPECT_EQ(net_recv(b, buffer, sizeof(buffer), kMsgDontWait), kNetErrAgain);
    // 35 is the guest's number, not the host's: EAGAIN is 11 on Linux. The guest errno therefore
    // has to be translated, not copied.
    EXPECT_EQ(*net_errno_loc(), 35);
    const int on = 1;
    ASSERT_EQ(net_setsockopt(b, kSolSocket, kSoNbio, &on, sizeof(on)), 0);
    *net_errno_loc() = 0;
    EXPECT_EQ(net_recv(b, buffer, sizeof(buffer), 0), kNetErrAgain);
    EXPECT_EQ(*net_errno_loc(), 35);
    // The errno belongs to the thread.
    std::int32_t other_thread_errno = -1;
    // Joined at once, so the plain variable is read without a race. The new thread sees 0 while
    // this one still holds 35 from the receive above.
    std::thread([&] { other_thread_errno = *net_errno_loc(); }).join();
    EXPECT_EQ(other_thread_errno, 0);
    const int off = 0;
    // Blocking mode must be back before the sleeping receive further down, which would otherwise
    // return at once with the would-block error.
    ASSERT_EQ(net_setsockopt(b, kSolSocket, kSoNbio, &off, sizeof(off)), 0);

    // Each byte equals its index, so the check below proves that a cut datagram yields its
    // beginning and not some other part.
    Bytes first(100);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(SendTo(a, first, To(port_number_, 2)), 100);
    ASSERT_EQ(SendTo(a, {'n', 'e', 'x', 't'}, To(port_number_, 2)), 4);
    // 8 of the 100 bytes are delivered and the other 92 are dropped. The next receive gives
    // "next", not the remainder: one call consumes one whole datagram.
    EXPECT_EQ(net_recv(b, buffer, 8, 0), 8);
    EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(first.begin(), first.begin() + 8));
    EXPECT_EQ(net_recv(b, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{'n', 'e', 'x', 't'}));

    // A blocking receive sleeps until the datagram comes.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        SendTo(a, {'z'}, To(port_number_, 2));
    });
    // The 50 ms delay gives this call time to fall asleep. If the datagram came first the result
    // would still be 1, so the timing cannot make the test fail.
    EXPECT_EQ(net_recv(b, buffer, sizeof(buffer), 0), 1);
    late.join();

    // Stream sockets are inert: a blocking receive returns 0 at once, a non-blocking one would block.
    const std::int32_t stream = s.Make(kStream);
    EXPECT_EQ(net_recv(stream, buffer, sizeof(buffer), 0), 0);
    EXPECT_EQ(net_recv(stream, buffer, sizeof(buffer), kMsgDontWait), kNetErrAgain);
    EXPECT_EQ(net_connect(stream, nullptr, 0), 0);
    EXPECT_EQ(net_listen(stream, 5), 0);
    EXPECT_EQ(net_shutdown(stream, 2), 0);
    SceSockaddrIn peer_addr{};
    // Set to a value that accept must overwrite; the 0 checked below then proves that the address
    // was really written.
    peer_addr.port = 0xFFFF;
    std::uint32_t peer_len = kAddrLen;
    const std::int32_t accepted = net_accept(stream, &peer_addr, &peer_len);
    EXPECT_GT(accepted, stream);
    // The accepted socket was not made through Make, so it is added by hand for the destructor to
    // close.
    s.ids.push_back(accepted);
    EXPECT_EQ(peer_addr.len, 16);
    EXPECT_EQ(peer_addr.family, 2);
    EXPECT_EQ(peer_addr.port, 0);
    std::int32_t value = 7;
    // Announces 8 bytes although the variable has 4. The call must write only 4 and bring the
    // length down to match.
    std::uint32_t value_len = 8;
    EXPECT_EQ(net_getsockopt(stream, kSolSocket, 0x1004, &value, &value_len), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(value_len, 4u);
}

// Every call that takes a socket id must look it up before doing anything else. The answer comes
// through the return value alone, so the errno of an earlier failure survives.
TEST_F(EmhGuestSockets, UnknownIdsAnswerBadDescriptorWithoutTouchingErrno) {
    *net_errno_loc() = 77;
    std::uint8_t b[4];
    SceSockaddrIn a{};
    std::uint32_t len = kAddrLen;
    const std::int32_t results[] = {
        net_socket_close(999999), net_socket_abort(999999, 0), net_bind(999999, &a, len), net_listen(999999, 1),
        net_accept(999999, &a, &len), net_connect(999999, &a, len), net_shutdown(999999, 0),
        net_setsockopt(999999, 0, 0, b, 4), net_getsockopt(999999, 0, 0, b, &len), net_getsockname(999999, &a, &len),
        net_recv(999999, b, 4, 0), net_send(999999, b, 4, 0), net_recvfrom(999999, b, 4, 0, &a, &len),
        net_sendto(999999, b, 4, 0, &a, len),
    };
    for (const std::int32_t r : results) {
        EXPECT_EQ(r, kNetErrBadId);
    }
    EXPECT_EQ(*net_errno_loc(), 77);
}

// Uses bare ids rather than the Sockets guard because the order of the closes is what is being
// tested: the shared UDP port has to live exactly as long as some socket is bound to it.
TEST_F(EmhGuestSockets, TheSecondSocketOnAVportReceivesAndTheLastCloseClosesThePort) {
    const std::int32_t first = net_socket("first", 2, kP2p, 0);
    const std::int32_t second = net_socket("second", 2, kP2p, 0);
    const std::int32_t sender = net_socket("sender", 2, kP2p, 0);
    ASSERT_EQ(Bind(first, 3), 0);
    ASSERT_EQ(Bind(second, 3), 0);
    ASSERT_EQ(Bind(sender, 9), 0);
    ASSERT_EQ(SendTo(sender, {'1'}, To(port_number_, 3)), 1);
    std::uint8_t byte = 0;
    EXPECT_EQ(net_recv(second, &byte, 1, 0), 1);
    // Delivery goes to the latest socket bound to a virtual port and is not duplicated, so the
    // earlier one has nothing queued.
    EXPECT_EQ(net_recv(first, &byte, 1, kMsgDontWait), kNetErrAgain);
    // Closing the older socket must not take the virtual port away from the newer one, which the
    // next datagram checks.
    ASSERT_EQ(net_socket_close(first), 0);
    ASSERT_EQ(SendTo(sender, {'2'}, To(port_number_, 3)), 1);
    EXPECT_EQ(net_recv(second, &byte, 1, 0), 1);
    EXPECT_EQ(byte, '2');

    // Rebinding the only other socket away and back keeps the port open.
    ASSERT_EQ(net_socket_close(sender), 0);
    // The rebind gives up virtual port 3 while this is the last socket on the UDP port. If giving
    // it up counted as a last close, the port would vanish here.
    ASSERT_EQ(Bind(second, 4), 0);
    {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        EXPECT_TRUE(KqEmh::Detail::p2p_port_find(port_number_));
    }
    // Capture starts only now, so the text searched at the end holds the log lines of the last
    // close and of the socket made afterwards.
    StdoutCapture capture;
    ASSERT_EQ(net_socket_close(second), 0);
    {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        EXPECT_FALSE(KqEmh::Detail::p2p_port_find(port_number_));
    }
    // The port number is free again: a plain socket may take it, then give it back.
    {
        // Lives in its own scope so that the port is given back before the guest binds to it
        // again.
        UdpSocket taker("0.0.0.0", port_number_);
        EXPECT_TRUE(taker.Bound());
    }
    const std::int32_t again = net_socket("again", 2, kP2p, 0);
    ASSERT_EQ(Bind(again, 3), 0);
    {
        std::lock_guard lock{KqEmh::Detail::NetMutex()};
        EXPECT_TRUE(KqEmh::Detail::p2p_port_find(port_number_));
    }
    EXPECT_EQ(net_socket_close(again), 0);
    const std::string out = capture.Text();
    EXPECT_THAT(out, ::testing::HasSubstr("sceNetBind " + std::to_string(again) + " vport 3 -> udp " +
                                          std::to_string(port_number_) + " (p2p)"));
    EXPECT_THAT(out, ::testing::HasSubstr("sceNetSocket again domain=2 type=6 -> " + std::to_string(again) +
                                          " (udp p2p)"));
}

// Runs for both socket types because they wait on different things: a P2P socket on its queue, a
// plain one on a host socket. Either way the blocked call must return the bad-id error.
TEST_F(EmhGuestSockets, CloseAndAbortWakeABlockedReceive) {
    Sockets s;
    for (const bool p2p : {true, false}) {
        SCOPED_TRACE(p2p ? "P2P socket" : "UDP socket");
        const std::int32_t sock = s.Make(p2p ? kP2p : kUdp);
        ASSERT_EQ(Bind(sock, 5), 0);
        // 1 stands for "still blocked". Nothing is ever sent to this socket, so no receive can
        // return 1 and confuse the check.
        std::atomic<std::int32_t> result{1};
        std::thread blocked([&] {
            std::uint8_t b[8];
            result = net_recv(sock, b, sizeof(b), 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        EXPECT_EQ(result.load(), 1);
        // An abort ends only the receives blocked at that moment: repeated until the thread is in.
        EXPECT_TRUE(Eventually([&] { return net_socket_abort(sock, 0) == 0 && result.load() != 1; }));
        blocked.join();
        EXPECT_EQ(result.load(), kNetErrBadId);
        // The socket stays usable after an abort: the next receive waits again.
        std::uint8_t b[8];
        // An abort leaves nothing behind. If it stayed pending, this call would return the bad-id
        // error instead of finding an empty queue.
        EXPECT_EQ(net_recv(sock, b, sizeof(b), kMsgDontWait), kNetErrAgain);

        // Reset before the second thread starts, so the final check cannot pass on the value left
        // by the abort.
        result = 1;
        std::thread closing([&] {
            std::uint8_t c[8];
            result = net_recv(sock, c, sizeof(c), 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        ASSERT_EQ(net_socket_close(sock), 0);
        closing.join();
        EXPECT_EQ(result.load(), kNetErrBadId);
    }
}

// Plain UDP sockets have no virtual port. The 77 in the destination is ignored, the payload
// arrives without a header, and the receiver reports a virtual port of 0.
TEST_F(EmhGuestSockets, PlainUdpSocketsTalkAndSetBufferSizesOnTheHost) {
    Sockets s;
    const std::int32_t a = s.Make(kUdp);
    const std::int32_t b = s.Make(kUdp);
    const std::uint16_t b_port = FreeUdpPort();
    ASSERT_EQ(Bind(b, 0, b_port), 0);
    ASSERT_EQ(Bind(a, 0, 0), 0);
    SceSockaddrIn a_name{};
    std::uint32_t len = kAddrLen;
    ASSERT_EQ(net_getsockname(a, &a_name, &len), 0);
    ASSERT_NE(a_name.port, 0);
    EXPECT_EQ(a_name.vport, 0);

    ASSERT_EQ(SendTo(a, {'u', 'd', 'p'}, To(b_port, 77)), 3);
    const Received r = RecvFrom(b);
    ASSERT_EQ(r.result, 3);
    EXPECT_EQ(r.data, (Bytes{'u', 'd', 'p'}));
    EXPECT_EQ(r.from.port, a_name.port);
    EXPECT_EQ(r.from.vport, 0);
    EXPECT_EQ(r.from.addr, Ip("127.0.0.1"));

    // The guest call gives no access to the host descriptor, so it is looked up by port to read
    // back the buffer sizes actually set.
    const int fd = HostFdOfPort(b_port);
    ASSERT_GE(fd, 0);
    const int size = 6000;
    ASSERT_EQ(net_setsockopt(b, kSolSocket, kSoRcvBuf, &size, sizeof(size)), 0);
    ASSERT_EQ(net_setsockopt(b, kSolSocket, kSoSndBuf, &size, sizeof(size)), 0);
    int host = 0;
    socklen_t host_len = sizeof(host);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &host, &host_len), 0);
    // Linux doubles the requested buffer size for its own bookkeeping and returns the doubled
    // value, so asking for 6000 reads back as 12000.
    EXPECT_EQ(host, 2 * size);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &host, &host_len), 0);
    EXPECT_EQ(host, 2 * size);

    // A port another socket holds: the bind fails with the host's error and sets errno.
    UdpSocket holder("0.0.0.0", 0);
    const std::int32_t c = s.Make(kUdp);
    // The low byte of the code is the guest errno: 0x30 is 48. Linux uses 98 for an address in
    // use, so this also checks the translation.
    EXPECT_EQ(Bind(c, 0, holder.Port()), static_cast<std::int32_t>(0x80410130));
    EXPECT_EQ(*net_errno_loc(), 48);
}

// Uses up the process's descriptors, then makes one socket of each kind. The UDP socket needs a
// host descriptor and fails with 24, or 0x18, in the low byte of its code; the stream socket needs
// none and is still made.
TEST(EmhGuestSocketCreate, AUdpSocketWithoutAHostSocketIsRefusedWithTheHostError) {
    // In this style the child starts the test binary afresh instead of continuing from a fork,
    // which matters when other threads exist. The lowered descriptor limit applies to the child
    // alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = 64;
            limit.rlim_max = 64;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> filler;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
                // The descriptors stay open until the child exits; closing one would let the UDP
                // socket succeed.
                filler.push_back(fd);
            }
            const std::int32_t udp = net_socket("full", 2, kUdp, 0);
            const std::int32_t err = *net_errno_loc();
            const std::int32_t inert = net_socket("inert", 2, kStream, 0);
            std::fprintf(stderr, "udp %#x errno %d inert %s\n", static_cast<unsigned>(udp), err,
                         inert > 0 ? "made" : "refused");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "udp 0x80410118 errno 24 inert made");
}

// A relay written here: collects `count` datagrams, then forwards them to `to` in its own order,
// dropping some.
class LossyRelay {
public:
    // The thread starts in the constructor's body, when the socket, the count and the order are
    // already initialised. Starting it earlier would let Run read members that do not exist yet.
    LossyRelay(std::uint16_t to, int count, std::vector<int> order) : to_(to), count_(count), order_(std::move(order)) {
        thread_ = std::thread([this] { Run(); });
    }
    // Must join before the members go away, since Run uses the socket and the order. Run ends by
    // itself, because each receive has a time limit.
    ~LossyRelay() { thread_.join(); }
    std::uint16_t Port() const { return socket_.Port(); }

private:
    // Forwards the bytes unchanged, header included, so the receiver still finds the original
    // virtual ports. Nothing is sent until collecting has ended, which is what lets a later
    // datagram overtake an earlier one.
    void Run() {
        std::vector<Bytes> got;
        Bytes d;
        while (static_cast<int>(got.size()) < count_ && socket_.RecvData(d, 3000)) {
            got.push_back(d);
        }
        for (const int i : order_) {
            // If the time limit ended the collection early, some indices have no datagram; they
            // are skipped rather than read past the end.
            if (i < static_cast<int>(got.size())) {
                socket_.SendTo(to_, got[static_cast<std::size_t>(i)]);
            }
        }
    }

    UdpSocket socket_;
    std::uint16_t to_;
    int count_;
    std::vector<int> order_;
    std::thread thread_;
};

TEST_F(EmhGuestSockets, ThroughALossyReorderingRelayDatagramsArriveInItsOrder) {
    Sockets s;
    const std::int32_t a = s.Make(kP2p);
    const std::int32_t b = s.Make(kP2p);
    ASSERT_EQ(Bind(a, 3), 0);
    ASSERT_EQ(Bind(b, 300), 0);
    // Ten datagrams go in and seven come out: 3, 6 and 8 are left out, while 0 and 1 as well as 4
    // and 5 change places.
    const std::vector<int> order = {1, 0, 2, 5, 4, 7, 9};
    LossyRelay relay(port_number_, 10, order);
    for (std::uint8_t i = 0; i < 10; ++i) {
        // The payload is the datagram's own index, so the list of bytes received can be compared
        // with the relay's order directly.
        ASSERT_EQ(SendTo(a, {i}, To(relay.Port(), 300)), 1);
    }
    std::vector<int> seen;
    std::uint8_t byte = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(net_recv(b, &byte, 1, 0), 1);
        seen.push_back(byte);
    }
    EXPECT_EQ(seen, order);
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    // The pause gives any late datagram time to arrive. An empty queue then shows that the dropped
    // ones were not repaired or sent again.
    EXPECT_EQ(net_recv(b, &byte, 1, kMsgDontWait), kNetErrAgain);
}

TEST_F(EmhGuestSockets, ARelayedDatagramReportsTheRelayServerAndTheSendersRelayPort) {
    StunPeer relay;
    ASSERT_TRUE(relay.Start());
    ASSERT_EQ(relay.Do("relay on"), "ok");
    Sockets s;
    const std::int32_t sock = s.Make(kP2p);
    ASSERT_EQ(Bind(sock, 3), 0);
    KqEmh::Relay offer;
    ASSERT_TRUE(KqEmh::P2pStun("127.0.0.1", relay.Port(), 2000, nullptr, nullptr, &offer));
    ASSERT_TRUE(offer.present);

    UdpSocket other;
    const std::uint8_t txid[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    const std::uint8_t zero[8] = {};
    const Bytes request = KqEmh::Detail::BuildBindingRequest(txid, zero);
    other.SendTo(relay.Port(), request);
    Bytes answer;
    ASSERT_TRUE(other.Recv(answer, 30000));
    KqEmh::Detail::BindingAnswer parsed;
    // A STUN message opens with two bytes of type and two of length. Offset 4 is therefore where
    // the cookie and the transaction id start, which the answer has to repeat.
    ASSERT_TRUE(KqEmh::Detail::ParseBindingResponse(answer, request.data() + 4, parsed));

    // Out: the guest addresses the peer at the relay server and its relay port.
    EXPECT_EQ(SendTo(sock, {'o', 'u', 't'}, To(parsed.relay.vport, 4)), 3);
    Bytes forwarded;
    ASSERT_TRUE(other.Recv(forwarded, 30000));
    // Two bytes mark the relay frame, then comes a port with the high byte first, then the
    // ordinary short header ff c3 03 04 and the payload. The port is the session's own relay port:
    // the receiver learns who sent the frame, not where it was addressed.
    EXPECT_EQ(Hex(forwarded), Hex(Bytes{0xFB, 0x72, static_cast<std::uint8_t>(offer.vport >> 8),
                                        static_cast<std::uint8_t>(offer.vport), 0xFF, 0xC3, 3, 4, 'o', 'u', 't'}));

    // In: reported from the relay server's address with the sender's relay port.
    std::uint8_t header[6];
    Bytes packet(header, header + KqEmh::Detail::WriteP2pHeader(4, 3, header));
    packet.push_back('i');
    other.SendTo(relay.Port(), KqEmh::Detail::WrapRelayFrame(parsed.relay.token, htons(offer.vport), packet));
    const Received r = RecvFrom(sock);
    // Only the 1 payload byte counts. Both the relay frame and the P2P header have been removed by
    // the time the guest sees the datagram.
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.from.addr, Ip("127.0.0.1"));
    EXPECT_EQ(ntohs(r.from.port), parsed.relay.vport);
    EXPECT_EQ(ntohs(r.from.vport), 4);
}

// ---- Epoll ----

class EmhGuestEpoll : public EmhGuestSockets {};

// Event bit 1 means readable and bit 2 writable. Control operation 1 adds a socket, 2 changes its
// entry and 3 removes it. Timeouts are in microseconds, so 30000 is the 30 ms measured below.
TEST_F(EmhGuestEpoll, ReadinessAsATable) {
    Sockets s;
    const std::int32_t sender = s.Make(kP2p);
    const std::int32_t watched = s.Make(kP2p);
    ASSERT_EQ(Bind(sender, 1), 0);
    ASSERT_EQ(Bind(watched, 2), 0);
    const std::int32_t ep = net_epoll_create("ep", 0);
    ASSERT_GT(ep, watched);
    SceEpollEvent in_only{1, 0, 0, 0x1111};
    ASSERT_EQ(net_epoll_control(ep, 1, watched, &in_only), 0);

    SceEpollEvent out[4] = {};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 0), 0) << "timeout 0 checks once";
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 30000), 0) << "nothing readable within 30 ms";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{30});

    // Changing the entry replaces both the event mask and the data: later reports carry this new
    // 64-bit value, not 0x1111. A P2P socket counts as writable at once, so a mask of 3 ends a
    // wait even without data.
    SceEpollEvent in_out{3, 0, 0, 0xABCDEF0123456789ull};
    ASSERT_EQ(net_epoll_control(ep, 2, watched, &in_out), 0);
    ASSERT_EQ(net_epoll_wait(ep, out, 4, 0), 1);
    EXPECT_EQ(out[0].events, 2u) << "OUT at once";
    // The id was passed as 0 when registering, so the wait itself fills in which socket is ready.
    EXPECT_EQ(out[0].ident, watched);
    EXPECT_EQ(out[0].data, 0xABCDEF0123456789ull);

    ASSERT_EQ(SendTo(sender, {'e'}, To(port_number_, 2)), 1);
    // The datagram travels through the host's loopback and is queued some time after the send
    // returns. Until then the wait reports 2 for writable, so the check repeats until it sees 3.
    ASSERT_TRUE(WaitFor([&] { return net_epoll_wait(ep, out, 4, 0) == 1 && out[0].events == 3; }, 30000));
    EXPECT_EQ(out[0].data, 0xABCDEF0123456789ull);
    EXPECT_EQ(out[0].pad, 0u);
    // Level-triggered: still reported until read.
    ASSERT_EQ(net_epoll_wait(ep, out, 4, 0), 1);
    EXPECT_EQ(out[0].events, 3u);

    // A null array or a size of 0 reports nothing and returns at the deadline.
    EXPECT_EQ(net_epoll_wait(ep, nullptr, 4, 20000), 0);
    EXPECT_EQ(net_epoll_wait(ep, out, 0, 20000), 0);

    // Removed, the socket is no longer reported; a closed socket leaves every epoll.
    ASSERT_EQ(net_epoll_control(ep, 3, watched, nullptr), 0);
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 0), 0);
    ASSERT_EQ(net_epoll_control(ep, 1, sender, &in_out), 0);
    ASSERT_EQ(net_epoll_wait(ep, out, 4, 0), 1);
    // Closed without being removed from the epoll first. The zero that follows shows that the
    // close itself drops the entry, so no report names a dead id.
    ASSERT_EQ(net_socket_close(sender), 0);
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 0), 0);

    // An abort before any wait ends the next wait only.
    ASSERT_EQ(net_epoll_abort(ep, 0), 0);
    const auto t1 = std::chrono::steady_clock::now();
    // A limit of 5 seconds that has to end in under 4 proves that the earlier abort was
    // remembered. The next wait runs its full 20 ms, so the abort was used up by this one.
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 5000000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds{4});
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 20000), 0);
    // Measured from before the aborted wait, which is enough: that wait can only add time, and the
    // lower bound of 20 ms still holds.
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds{20});

    ASSERT_EQ(net_epoll_destroy(ep), 0);
    EXPECT_EQ(net_epoll_destroy(ep), kNetErrBadId);
    EXPECT_EQ(net_epoll_control(ep, 1, watched, &in_out), kNetErrBadId);
    EXPECT_EQ(net_epoll_wait(ep, out, 4, 0), kNetErrBadId);
    EXPECT_EQ(net_epoll_abort(ep, 0), kNetErrBadId);
}

TEST_F(EmhGuestEpoll, AWaitWakesOnArrivalAbortAndDestroy) {
    Sockets s;
    const std::int32_t sender = s.Make(kP2p);
    const std::int32_t watched = s.Make(kP2p);
    ASSERT_EQ(Bind(sender, 1), 0);
    ASSERT_EQ(Bind(watched, 2), 0);
    const std::int32_t ep = net_epoll_create("ep", 0);
    SceEpollEvent in{1, 0, 0, 42};
    ASSERT_EQ(net_epoll_control(ep, 1, watched, &in), 0);

    // The order of the steps matters. Each starts a fresh wait on the same epoll, so destroying it
    // has to come last.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::int32_t result;
    } steps[] = {
        {"arrival", [&] { SendTo(sender, {'a'}, To(port_number_, 2)); }, 1},
        {"abort", [&] { net_epoll_abort(ep, 0); }, 0},
        {"destroy", [&] { net_epoll_destroy(ep); }, kNetErrBadId},
    };
    for (const Step& step : steps) {
        std::atomic<std::int32_t> result{-1};
        SceEpollEvent out[2] = {};
        // A timeout of -1 waits without a limit, so only the step's action can end this call. The
        // result also starts at -1, which none of the expected outcomes equals.
        std::thread waiter([&] { result = net_epoll_wait(ep, out, 2, -1); });
        std::this_thread::sleep_for(std::chrono::milliseconds{40});
        EXPECT_EQ(result.load(), -1) << step.name;
        step.act();
        waiter.join();
        EXPECT_EQ(result.load(), step.result) << step.name;
        if (step.result == 1) {
            EXPECT_EQ(out[0].data, 42u);
            std::uint8_t byte;
            // Reporting is level-triggered: if the datagram stayed in the queue, the next step's
            // wait would return 1 at once instead of waiting for the abort.
            ASSERT_EQ(net_recv(watched, &byte, 1, 0), 1);
        }
    }
}

// The datagram arrives at a host socket here rather than in a P2P queue. The wait has to notice it
// well within its limit of 2 seconds.
TEST_F(EmhGuestEpoll, PlainUdpSocketsAreFoundByTheRecheck) {
    Sockets s;
    const std::int32_t udp = s.Make(kUdp);
    const std::uint16_t port = FreeUdpPort();
    ASSERT_EQ(Bind(udp, 0, port), 0);
    const std::int32_t inert = s.Make(kStream);
    const std::int32_t ep = net_epoll_create("udp", 0);
    SceEpollEvent in{1, 0, 0, 7};
    SceEpollEvent both{3, 0, 0, 8};
    ASSERT_EQ(net_epoll_control(ep, 1, udp, &in), 0);
    // The stream socket asks for both events and must never be reported. Each count of 1 below
    // therefore means the UDP socket alone.
    ASSERT_EQ(net_epoll_control(ep, 1, inert, &both), 0);
    SceEpollEvent out[2] = {};
    EXPECT_EQ(net_epoll_wait(ep, out, 2, 0), 0);
    UdpSocket peer;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{30});
        peer.SendTo(port, {'q'});
    });
    ASSERT_EQ(net_epoll_wait(ep, out, 2, 2000000), 1);
    late.join();
    EXPECT_EQ(out[0].events, 1u);
    EXPECT_EQ(out[0].ident, udp);
    ASSERT_EQ(net_epoll_control(ep, 2, udp, &both), 0);
    // The datagram is still unread, so the wider mask gives readable and writable together, 3.
    ASSERT_EQ(net_epoll_wait(ep, out, 2, 0), 1);
    EXPECT_EQ(out[0].events, 3u);
    EXPECT_EQ(net_epoll_destroy(ep), 0);
}

// Gives a race detector something to watch: two waiting threads, one that keeps creating and
// closing a registered socket, and one that sends and aborts. The assertions only check that the
// reports are well formed, since their timing is arbitrary.
TEST_F(EmhGuestEpoll, WaitsArrivalsAbortsAndClosesRace) {
    // This socket stays bound for the whole run, so the shared UDP port stays open while the other
    // thread closes its socket over and over.
    const std::int32_t sender = net_socket("sender", 2, kP2p, 0);
    ASSERT_EQ(Bind(sender, 1), 0);
    const std::int32_t ep = net_epoll_create("race", 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            SceEpollEvent out[8];
            while (!stop.load()) {
                // The 2 ms limit brings each waiter back to check the stop flag even if no event
                // or abort reaches it.
                const std::int32_t n = net_epoll_wait(ep, out, 8, 2000);
                if (n < 0 || n > 8) {
                    bad.fetch_add(1);
                }
                for (std::int32_t i = 0; i < n; ++i) {
                    // Only bits 1 and 2 may be set, and an entry with neither should not have been
                    // reported. The id is not checked, because its socket may already be closed.
                    if ((out[i].events & ~3u) != 0 || out[i].events == 0) {
                        bad.fetch_add(1);
                    }
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            const std::int32_t sock = net_socket("churn", 2, kP2p, 0);
            Bind(sock, 2);
            SceEpollEvent in{1, 0, 0, static_cast<std::uint64_t>(sock)};
            net_epoll_control(ep, 1, sock, &in);
            std::uint8_t b[4];
            // Races with the sender for the queue; finding a datagram or none are both fine, so
            // the result is ignored.
            net_recv(sock, b, sizeof(b), kMsgDontWait);
            net_socket_close(sock);
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            SendTo(sender, {'r'}, To(port_number_, 2));
            net_epoll_abort(ep, 0);
            std::this_thread::sleep_for(std::chrono::microseconds{200});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds{400});
    stop = true;
    net_epoll_abort(ep, 0);
    net_epoll_abort(ep, 0);
    // All threads are joined before the epoll is destroyed; a waiter still running would get the
    // bad-id error and count it as a fault.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(net_epoll_destroy(ep), 0);
    EXPECT_EQ(net_socket_close(sender), 0);
}

// ---- Resolver, net control, ids ----

TEST(EmhGuestNet, ResolverAndNetControlGiveTheirFixedAnswers) {
    const std::int32_t pool = net_pool_create("pool", 4096, 0);
    const std::int32_t resolver = net_resolver_create("r", pool, 0);
    const std::int32_t ep = net_epoll_create("e", 0);
    // Pools, resolvers and epolls draw from the same counter, so ids made one after another are
    // consecutive whatever their kind.
    EXPECT_EQ(resolver, pool + 1) << "one counter for every id";
    EXPECT_EQ(ep, resolver + 1);
    std::uint32_t addr = 0;
    EXPECT_EQ(net_resolver_ntoa(resolver, "no.such.name.invalid", &addr, 0, 0, 0), 0);
    EXPECT_EQ(addr, Ip("127.0.0.1"));
    EXPECT_EQ(net_resolver_ntoa(resolver, "x", nullptr, 0, 0, 0), 0);
    char name[16];
    // Filled with 'Z' so that bytes the call leaves alone can be recognised.
    std::memset(name, 'Z', sizeof(name));
    EXPECT_EQ(net_resolver_aton(resolver, &addr, name, 4, 0, 0, 0), 0);
    // A size of 4 leaves room for "loc" and the terminator, and the fifth byte is still 'Z'. The
    // explicit length of 5 is needed because the expected text has a zero inside.
    EXPECT_EQ(std::string(name, 5), std::string("loc\0Z", 5));
    EXPECT_EQ(net_resolver_aton(resolver, &addr, name, sizeof(name), 0, 0, 0), 0);
    EXPECT_STREQ(name, "localhost");
    EXPECT_EQ(net_resolver_destroy(resolver), 0);
    EXPECT_EQ(net_pool_destroy(pool), 0);
    EXPECT_EQ(net_epoll_destroy(ep), 0);

    std::int32_t state = 0;
    EXPECT_EQ(ctl_get_state(&state), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(ctl_get_state(nullptr), kNetCtlErrInval);
    EXPECT_EQ(ctl_get_info(3, nullptr), kNetCtlErrInval);
    struct Info {
        std::int32_t code;
        Bytes expected; // the first 16 bytes
    };
    // Pads with zeros to 16 bytes, so the comparison also requires the space behind the text to be
    // cleared.
    const auto text = [](const char* t) {
        Bytes b(16, 0);
        std::memcpy(b.data(), t, std::strlen(t));
        return b;
    };
    // Numbers are stored with the low byte first: DC 05 is 0x05DC, or 1500. An unknown code such
    // as 99 still succeeds and gives 16 zero bytes.
    const Info infos[] = {
        {1, Bytes(16, 0)},
        {2, {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {3, {0xDC, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {4, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {11, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {14, text("127.0.0.1")},
        {15, text("255.0.0.0")},
        {16, text("127.0.0.1")},
        {17, text("0.0.0.0")},
        {18, text("0.0.0.0")},
        {99, Bytes(16, 0)},
    };
    for (const Info& info : infos) {
        Bytes buffer(20, 0xEE);
        EXPECT_EQ(ctl_get_info(info.code, buffer.data()), 0);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), info.expected) << "code " << info.code;
        // The byte just behind the 16 that are compared must keep its filler, so the answer does
        // not run past them.
        EXPECT_EQ(buffer[16], 0xEE) << "code " << info.code;
    }
    std::uint8_t nat[16];
    std::memset(nat, 0xAB, sizeof(nat));
    EXPECT_EQ(ctl_nat(nat), 0);
    // The first four bytes keep the caller's filler, since the call does not write them. Then come
    // two values of 1 with the low byte first, and the loopback address in network order.
    EXPECT_EQ(Hex(Bytes(nat, nat + 16)), "abababab" "01000000" "01000000" "7f000001");
    EXPECT_EQ(ctl_nat(nullptr), 0);
    std::int32_t id1 = 0, id2 = 0;
    EXPECT_EQ(ctl_register(nullptr, nullptr, &id1), 0);
    EXPECT_EQ(ctl_register(nullptr, nullptr, &id2), 0);
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(ctl_register(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ctl_unregister(id1), 0);
    // Unregistering the same id twice succeeds both times, so a guest may repeat the call.
    EXPECT_EQ(ctl_unregister(id1), 0);
    EXPECT_EQ(ctl_check(), 0);
    EXPECT_EQ(net_init(), 0);
    EXPECT_EQ(net_term(), 0);
    EXPECT_EQ(net_htons(0x1234), 0x3412);
    EXPECT_EQ(net_htonl(0x12345678u), 0x78563412u);
}

// Both row types must be declared before the include below, whose tables are used as arrays of
// them. When ok is false the hex column is not compared.
struct InetPtonCase {
    const char* text;
    bool ok;
    const char* hex;
};
struct InetNtopCase {
    const char* hex;
    const char* text;
};
#include "emh_inet_oracle.inc"

TEST(EmhGuestNet, TextConvertersAgreeWithPythonsSocketModule) {
    for (const InetPtonCase& c : kInetPtonOracle) {
        // The filler shows whether a rejected text left the output alone: it must still read
        // eeeeeeee.
        std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const std::int32_t r = net_inet_pton(2, c.text, out);
        EXPECT_EQ(r, c.ok ? 1 : 0) << '"' << c.text << '"';
        EXPECT_EQ(Hex(Bytes(out, out + 4)), c.ok ? c.hex : "eeeeeeee") << '"' << c.text << '"';
    }
    for (const InetNtopCase& c : kInetNtopOracle) {
        const Bytes in = FromHex(c.hex);
        char out[16];
        ASSERT_EQ(net_inet_ntop(2, in.data(), out, sizeof(out)), out);
        EXPECT_STREQ(out, c.text) << c.hex;
    }
    std::uint8_t out[4];
    EXPECT_EQ(net_inet_pton(28, "1.2.3.4", out), kNetErrAfNoSupport);
    EXPECT_EQ(net_inet_pton(2, "1.2.3.4", nullptr), kNetErrAfNoSupport);
    // A missing text counts as malformed and gives 0, whereas a missing output buffer gives the
    // same error as an unsupported family.
    EXPECT_EQ(net_inet_pton(2, nullptr, out), 0);
    const std::uint8_t a1234[4] = {1, 2, 3, 4};
    const std::uint8_t a10001[4] = {10, 0, 0, 1};
    char buffer[16];
    EXPECT_EQ(net_inet_ntop(2, a1234, buffer, 7), nullptr);
    EXPECT_EQ(net_inet_ntop(28, a1234, buffer, 16), nullptr);
    EXPECT_EQ(net_inet_ntop(2, nullptr, buffer, 16), nullptr);
    EXPECT_EQ(net_inet_ntop(2, a1234, nullptr, 16), nullptr);
    ASSERT_EQ(net_inet_ntop(2, a1234, buffer, 8), buffer);
    EXPECT_STREQ(buffer, "1.2.3.4");
    ASSERT_EQ(net_inet_ntop(2, a10001, buffer, 8), buffer);
    EXPECT_STREQ(buffer, "10.0.0.");
}

// What is wrong with the rows RegisterNet adds; empty when nothing is.
std::string NetRowProblems() {
    // Rows are compared by position, so this list has to keep the order in which RegisterNet adds
    // them.
    const struct {
        const char* nid;
        const char* library;
    } expected[] = {
        {"Nlev7Lg8k3A", "libSceNet"}, {"cTGkc6-TBlI", "libSceNet"}, {"HQOwnfMGipQ", "libSceNet"},
        {"dgJBaeJnGpo", "libSceNet"}, {"K7RlrTkI-mw", "libSceNet"}, {"Q4qBuN-c0ZM", "libSceNet"},
        {"45ggEzakPJQ", "libSceNet"}, {"zJGf8xjFnQE", "libSceNet"}, {"bErx49PgxyY", "libSceNet"},
        {"kOj1HiAGE54", "libSceNet"}, {"PIWqhn9oSxc", "libSceNet"}, {"OXXX4mUk3uk", "libSceNet"},
        {"TSM6whtekok", "libSceNet"}, {"2mKX2Spso7I", "libSceNet"}, {"xphrZusl78E", "libSceNet"},
        {"hoOAofhhRvE", "libSceNet"}, {"9wO9XrMsNhc", "libSceNet"}, {"beRjXBn-z+o", "libSceNet"},
        {"304ooNZxWDY", "libSceNet"}, {"gvD1greCu0A", "libSceNet"}, {"iWQWrwiSt8A", "libSceNet"},
        {"Rbvt+5Y2iEw", "libSceNet"}, {"9T2pDF2Ryqg", "libSceNet"}, {"pQGpHYopAIY", "libSceNet"},
        {"8Kcp5d-q1Uo", "libSceNet"}, {"9vA2aW+CHuA", "libSceNet"}, {"SF47kB2MNTo", "libSceNet"},
        {"Inp1lfL+Jdw", "libSceNet"}, {"ZVw46bsasAk", "libSceNet"}, {"drjIbDbA7UQ", "libSceNet"},
        {"w21YgGGNtBk", "libSceNet"}, {"C4UgDHHPvdw", "libSceNet"}, {"kJlYH5uMAWI", "libSceNet"},
        {"Nd91WaWmG2w", "libSceNet"}, {"Apb4YDxKsRI", "libSceNet"}, {"uBPlr0lbuiI", "libSceNetCtl"},
        {"obuxdTiwkF8", "libSceNetCtl"}, {"UJ+Z7Q+4ck0", "libSceNetCtl"}, {"Rqm2OnZMCz0", "libSceNetCtl"},
        {"iQw3iQPhvUQ", "libSceNetCtl"}, {"JO4yuTuMoKI", "libSceNetCtl"},
    };
    Core::Loader::SymbolsResolver table;
    // Remembers how many rows were there before, so that only those added by RegisterNet are
    // examined.
    const std::uint32_t first = table.Size();
    RegisterNet(&table);
    const std::vector<Core::Loader::SymbolRecord> rows = table.Rows(first);
    // Returns early because the loop below indexes both lists with the same counter; a longer
    // result would read past the end of the expected array.
    if (rows.size() != std::size(expected)) {
        return std::to_string(rows.size()) + " rows";
    }
    std::string problems;
    std::set<std::uint64_t> handlers;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].nid != expected[i].nid || rows[i].library != expected[i].library ||
            rows[i].module != expected[i].library) {
            problems += " row " + std::to_string(i) + ": " + rows[i].nid + " " + rows[i].library + "/" + rows[i].module;
        }
        // A set keeps each address once, so its size is the number of different handlers.
        handlers.insert(rows[i].address);
    }
    // 41 rows less the two that share a handler with their neighbour give 39.
    if (handlers.size() != 39) {
        problems += " " + std::to_string(handlers.size()) + " handlers";
    }
    // The table holds the address of the guest entry wrapper around net_init, not of net_init
    // itself.
    if (rows[0].address != reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<net_init>::Call)) {
        problems += " sceNetInit is not net_init";
    }
    // Swapping bytes is its own inverse, so one handler can serve both directions of a conversion.
    // Rows 20 and 21 form one such pair, rows 22 and 23 the other.
    if (rows[20].address != rows[21].address || rows[22].address != rows[23].address) {
        problems += " the byte-order pairs differ";
    }
    return problems;
}

// The child prints the list of problems to its error stream and the parent matches it against
// "rows ok", so a failure shows which rows differ.
TEST(EmhGuestNet, RegisterNetBinds41NidsTo39Handlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The symbol table is the process's own: a child registers, so later cases see it unchanged.
    EXPECT_EXIT(
        {
            const std::string problems = NetRowProblems();
            std::fprintf(stderr, "rows%s\n", problems.empty() ? " ok" : problems.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "rows ok");
}

} // namespace emh_guest_net_test
