// Guest P2P sockets over two real loopback transports: one installed for the guest's sockets, the
// other standing in for the peer. Blocking, timeouts, aborts and guest epoll behave as for host
// sockets.
#include <gtest/gtest.h>

#include <thread>

#include "core/net/p2p_peer_rule.h"
#include "core/net/p2p_guest_socket.h"
#include "core/net/p2p_transport.h"
#include "gpu/kqnet/core/net/guest_sockets.h"

namespace Core::Net {
namespace p2p_guest_socket_test {

using namespace Testing;
using P2P::Endpoint;
using Bytes = std::vector<std::uint8_t>;

// Runs the guest's P2P socket calls over real UDP on loopback. SetP2PTransport installs one
// transport per address family for guest sockets, and a second transport, driven directly through
// its own calls, plays the peer. Both bind to port 0, so tests must ask for the port before
// addressing either one. Since datagrams arrive in their own time, tests wait for a flag, a
// blocking call or epoll before they look at a result. A socket keeps the transport it was created
// on, even after another is installed.
std::shared_ptr<P2P::Transport> MakeTransport() {
    P2P::SetLoopbackPeers(true); // the transports are peers on this host's loopback
    Host::Error error = Host::Error::Inval;
    auto t = P2P::Transport::Create(AF_INET, Endpoint::IPv4("127.0.0.1", 0),
                                    std::make_unique<P2P::FramingCodec>(std::make_shared<P2P::Keyring>(), nullptr),
                                    P2P::TransportConfig{}, error);
    EXPECT_EQ(error, Host::Error::Ok);
    return t;
}

// The transports bind to port 0 and the system picks the number, so the address can only be built
// from the port actually bound.
Endpoint AddressOf(const P2P::Transport& t) {
    return Endpoint::IPv4("127.0.0.1", t.BoundPort());
}

// The installed transport is shared by the whole process, so TearDown takes it out again and no
// later test finds it by accident. Members are destroyed in reverse order, so ids goes first,
// while local and remote still exist.
class P2PGuestSocket : public ::testing::Test {
protected:
    void SetUp() override {
        local = MakeTransport();
        remote = MakeTransport();
        SetP2PTransport(AF_INET, local);
    }
    void TearDown() override { SetP2PTransport(AF_INET, nullptr); }

    std::shared_ptr<P2P::Transport> local;
    std::shared_ptr<P2P::Transport> remote;
    Ids ids;
};

TEST(P2PGuestSocketInstall, NoTransportMeansNetDown) {
    // Cleared here because this test does not use the fixture and must not rely on what ran before
    // it.
    SetP2PTransport(AF_INET, nullptr);
    EXPECT_EQ(P2PSocketCreate(AF_INET, false).error, Error::NetDown);
    EXPECT_EQ(P2PSocketCreate(AF_INET, true).error, Error::NetDown);
    SetP2PTransport(AF_INET, MakeTransport());
    EXPECT_EQ(P2PSocketCreate(AF_INET6, false).error, Error::NetDown) << "each family has its own transport";
    Ids ids;
    const std::int32_t id = ids.Take(P2PSocketCreate(AF_INET, false));
    const auto socket = Objects().Get<GuestSocket>(id);
    ASSERT_TRUE(socket);
    // A P2P socket has no host descriptor of its own; its traffic goes through the transport's
    // socket.
    EXPECT_EQ(socket->native, Host::InvalidSocket);
    SocketInfo info;
    ASSERT_EQ(SocketGetInfo(id, info).error, Error::Ok);
    EXPECT_TRUE(info.p2p);
    EXPECT_EQ(info.type, SOCK_DGRAM);
    // Removing the transport affects only sockets created later. The one made above still reports
    // a port that is not zero.
    SetP2PTransport(AF_INET, nullptr);
    std::uint16_t port = 0, vport = 0;
    EXPECT_EQ(P2PSocketGetName(id, port, vport).error, Error::Ok) << "an older socket keeps its transport";
    EXPECT_NE(port, 0);
}

TEST_F(P2PGuestSocket, AConnectedDatagramSocketSendsToItsPeerAndReportsIt) {
    auto peer = remote->CreateDatagram();
    ASSERT_EQ(peer->Bind(77), Host::Error::Ok);
    const std::int32_t id = ids.Take(P2PSocketCreate(AF_INET, false));
    Endpoint name;
    std::uint16_t vport = 0;
    // Asked before the connect, so there is no peer to name yet.
    EXPECT_EQ(P2PSocketGetPeerName(id, name, vport).error, Error::NotConn);
    // A datagram socket refuses both accept and listen, whatever its state.
    EXPECT_EQ(P2PSocketAccept(id, nullptr, nullptr).error, Error::OpNotSupp);
    EXPECT_EQ(SocketListen(id, 1).error, Error::OpNotSupp);
    ASSERT_EQ(P2PSocketConnect(id, AddressOf(*remote), 77).error, Error::Ok);
    ASSERT_EQ(P2PSocketGetPeerName(id, name, vport).error, Error::Ok);
    EXPECT_EQ(name, AddressOf(*remote));
    EXPECT_EQ(vport, 77);

    const char text[] = "hello";
    // With no destination the datagram goes to the connected peer, vport 77 on the remote
    // transport.
    EXPECT_EQ(P2PSocketSendTo(id, text, 5, false, nullptr, 0, {}), NetOk(5));
    ASSERT_TRUE(Eventually([&] { return peer->Flags().readable.Get(); }));
    Bytes got(16);
    std::uint16_t from_vport = 0;
    const auto r = peer->RecvFrom(got, false, nullptr, &from_vport);
    EXPECT_EQ(r.bytes, 5u);
    std::uint16_t udp_port = 0, bound = 0;
    ASSERT_EQ(P2PSocketGetName(id, udp_port, bound).error, Error::Ok);
    EXPECT_EQ(udp_port, local->BoundPort());
    EXPECT_EQ(from_vport, bound);
    // The socket was never bound by the test, so it was given a vport on its own. On this new
    // transport that is 32768, and the peer saw the same number as the sender.
    EXPECT_EQ(bound, 32768);

    // The answer, received with its sender.
    const Endpoint back = AddressOf(*local);
    // Sent to the vport assigned above, since that is the only way back to the guest socket.
    peer->SendTo(Bytes{1, 2, 3}, &back, bound, {});
    char buffer[8] = {};
    Endpoint from;
    EXPECT_EQ(P2PSocketRecvFrom(id, buffer, sizeof(buffer), false, false, &from, &from_vport, false), NetOk(3));
    EXPECT_EQ(from, AddressOf(*remote));
    EXPECT_EQ(from_vport, 77);
}

TEST_F(P2PGuestSocket, ABlockingConnectToASilentPeerTimesOutWith35) {
    // A bound UDP socket that nobody reads. With the port taken, the host sends no
    // port-unreachable error, so the connect attempts simply go unanswered.
    const Host::NativeSocket silent = [] {
        Host::Error e;
        const auto fd = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, e);
        const Endpoint any = Endpoint::IPv4("127.0.0.1", 0);
        Host::Bind(fd, any.Sockaddr(), any.Length());
        return fd;
    }();
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::int32_t id = ids.Take(P2PSocketCreate(AF_INET, true));
    // The timeout is in microseconds: 300000 is the 300 ms that the elapsed time is checked
    // against below.
    ASSERT_EQ(SocketSetConnectTimeout(id, 300000).error, Error::Ok);
    const auto start = std::chrono::steady_clock::now();
    const NetResult r = P2PSocketConnect(id, Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), length), 5);
    EXPECT_EQ(r.error, Error::WouldBlock);
    // The guest sees the number and not the name, so the value itself is pinned here.
    EXPECT_EQ(static_cast<int>(r.error), 35);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    Host::CloseSocket(silent);
}

TEST_F(P2PGuestSocket, StreamsConnectAcceptAndAnAcceptedSocketHasNoTimeouts) {
    auto listener = remote->CreateStream();
    ASSERT_EQ(listener->Listen(4), Host::Error::Ok);
    const std::int32_t server_listener = [&] {
        // A guest listener on the installed transport too.
        const std::int32_t l = ids.Take(P2PSocketCreate(AF_INET, true));
        EXPECT_EQ(P2PSocketBind(l, 900).error, Error::Ok);
        EXPECT_EQ(SocketListen(l, 4).error, Error::Ok);
        // Set only so that the check for a zero timeout on the accepted socket means something:
        // the listener's one second must not be passed on.
        EXPECT_EQ(SocketSetRecvTimeout(l, 1000000).error, Error::Ok);
        return l;
    }();
    // A listening socket cannot be turned into a connecting one.
    EXPECT_EQ(P2PSocketConnect(server_listener, AddressOf(*remote), 1).error, Error::OpNotSupp);

    auto client = remote->CreateStream();
    // The transport's own Connect does not wait, so it reports InProgress and the handshake
    // finishes while the guest blocks in accept below.
    ASSERT_EQ(client->Connect(AddressOf(*local), 900), Host::Error::InProgress);
    Endpoint peer;
    std::uint16_t peer_vport = 0;
    const std::int32_t accepted = ids.Take(P2PSocketAccept(server_listener, &peer, &peer_vport)); // blocks
    EXPECT_EQ(peer, AddressOf(*remote));
    EXPECT_EQ(peer_vport, client->BoundVport());
    SocketInfo info;
    ASSERT_EQ(SocketGetInfo(accepted, info).error, Error::Ok);
    EXPECT_EQ(info.rcv_timeout_us, 0);
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.type, SOCK_STREAM);

    // A blocking send of more than the send buffer, read back whole with wait-all.
    const Bytes data = [] {
        Bytes b(100000);
        // Multiplying by 7 modulo 256 runs through all byte values before it repeats, so lost,
        // doubled or swapped bytes show up when the buffers are compared.
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(i * 7);
        }
        return b;
    }();
    const std::int32_t outgoing = ids.Take(P2PSocketCreate(AF_INET, true));
    // Succeeds before accept is called, on the same thread: a blocking connect needs only the
    // listener, which holds the finished connection until it is accepted.
    ASSERT_EQ(P2PSocketConnect(outgoing, AddressOf(*local), 900).error, Error::Ok) << "the guest connects to itself";
    const std::int32_t incoming = ids.Take(P2PSocketAccept(server_listener, nullptr, nullptr));
    // The send needs its own thread because it blocks once the send buffer is full and only goes
    // on as the receiver below makes room. On a single thread neither call would be reached in
    // time to help the other.
    std::thread writer([&] { EXPECT_EQ(P2PSocketSendTo(outgoing, data.data(), data.size(), false, nullptr, 0, {}),
                                       NetOk(static_cast<std::int64_t>(data.size()))); });
    Bytes got(data.size());
    Endpoint from;
    std::uint16_t from_vport = 0;
    // The last argument is wait-all, so one call must return all 100000 bytes, however many pieces
    // they arrive in.
    EXPECT_EQ(P2PSocketRecvFrom(incoming, got.data(), got.size(), false, false, &from, &from_vport, true),
              NetOk(static_cast<std::int64_t>(data.size())));
    writer.join();
    EXPECT_EQ(got, data);
    EXPECT_EQ(from, AddressOf(*local));

    // Wait-all with peek returns what is there.
    ASSERT_EQ(P2PSocketSendTo(outgoing, "abc", 3, false, nullptr, 0, {}), NetOk(3));
    char buffer[64];
    // Peeks without blocking until the bytes have arrived. Peeking leaves them in place, so the
    // next call finds the same three.
    ASSERT_TRUE(Eventually([&] {
        return P2PSocketRecvFrom(incoming, buffer, sizeof(buffer), true, true, nullptr, nullptr, false).error ==
               Error::Ok;
    }));
    // The buffer takes 64 bytes and only 3 will come, so wait-all without the peek would go on
    // blocking.
    EXPECT_EQ(P2PSocketRecvFrom(incoming, buffer, sizeof(buffer), true, false, nullptr, nullptr, true), NetOk(3));
}

TEST_F(P2PGuestSocket, TimeoutsAndAbortsEndBlockedCalls) {
    const std::int32_t id = ids.Take(P2PSocketCreate(AF_INET, false));
    ASSERT_EQ(P2PSocketBind(id, 0).error, Error::Ok);
    char buffer[16];

    // 200000 microseconds, the 200 ms checked below.
    ASSERT_EQ(SocketSetRecvTimeout(id, 200000).error, Error::Ok);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(P2PSocketRecvFrom(id, buffer, sizeof(buffer), false, false, nullptr, nullptr, false).error,
              Error::WouldBlock);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // Zero means no timeout, so the receiver blocked further down can be ended only by the abort.
    ASSERT_EQ(SocketSetRecvTimeout(id, 0).error, Error::Ok);

    // An abort kept for the next receiver (flag 1).
    ASSERT_EQ(SocketAbort(id, AbortKeepRecv).error, Error::Ok);
    EXPECT_EQ(P2PSocketRecvFrom(id, buffer, sizeof(buffer), false, true, nullptr, nullptr, false).error, Error::Intr);
    EXPECT_EQ(P2PSocketRecvFrom(id, buffer, sizeof(buffer), false, true, nullptr, nullptr, false).error,
              Error::WouldBlock);

    // An abort ends a receiver blocked without a timeout.
    NetResult blocked{};
    std::thread receiver(
        [&] { blocked = P2PSocketRecvFrom(id, buffer, sizeof(buffer), false, false, nullptr, nullptr, false); });
    // The abort must find the receiver already waiting; sent earlier, it would test a different
    // case.
    ASSERT_TRUE(BlockedIn(id));
    EXPECT_EQ(SocketAbort(id, 0).error, Error::Ok);
    // The other thread writes blocked, so it may be read only after the join.
    receiver.join();
    EXPECT_EQ(blocked.error, Error::Intr);

    // So does a close.
    const std::int32_t stream = P2PSocketCreate(AF_INET, true).value;
    ASSERT_EQ(SocketListen(stream, 1).error, Error::Ok);
    std::thread acceptor([&] { blocked = P2PSocketAccept(stream, nullptr, nullptr); });
    ASSERT_TRUE(BlockedIn(stream));
    EXPECT_EQ(SocketClose(stream).error, Error::Ok);
    acceptor.join();
    EXPECT_EQ(blocked.error, Error::Intr);
}

TEST_F(P2PGuestSocket, GuestEpollSeesTheFlagsOfP2PSockets) {
    const std::int32_t id = ids.Take(P2PSocketCreate(AF_INET, false));
    ASSERT_EQ(P2PSocketBind(id, 0).error, Error::Ok);
    const std::int32_t epoll = ids.Take(EpollCreate());
    ASSERT_EQ(EpollControl(epoll, EpollOp::Add, id, Host::EvIn | Host::EvOut, 0, 42).error, Error::Ok);
    GuestEpollEvent events[4];
    ASSERT_EQ(EpollWait(epoll, events, 0), NetOk(1));
    // Both events were asked for, but nothing has been received yet, so only writability is
    // reported.
    EXPECT_EQ(events[0].events, Host::EvOut);
    EXPECT_EQ(events[0].ident, id);
    EXPECT_EQ(events[0].data, 42u);

    std::uint16_t udp_port = 0, vport = 0;
    ASSERT_EQ(P2PSocketGetName(id, udp_port, vport).error, Error::Ok);
    // Drops EvOut, which is already set and would end the next wait at once without any datagram.
    // The new value 43 also shows that Modify replaces the stored data.
    ASSERT_EQ(EpollControl(epoll, EpollOp::Modify, id, Host::EvIn, 0, 43).error, Error::Ok);
    auto peer = remote->CreateDatagram();
    const Endpoint to = AddressOf(*local);
    peer->SendTo(Bytes{5}, &to, vport, {});
    // Allowed to block, so it returns 1 only when the datagram sets the socket's readable flag,
    // whether that happens before or during the wait.
    ASSERT_EQ(EpollWait(epoll, events, 20000000), NetOk(1)); // woken by the flag
    EXPECT_EQ(events[0].events, Host::EvIn);
    EXPECT_EQ(events[0].data, 43u);
}

} // namespace p2p_guest_socket_test
} // namespace Core::Net
