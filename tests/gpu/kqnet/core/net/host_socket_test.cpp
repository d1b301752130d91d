// The host socket layer on real loopback sockets, eventfd wake handles and epoll.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/net/host_socket.h"
#include "core/net/p2p_types.h"
#include "refusing_port.h"

namespace Core::Net::Host {
namespace host_socket_test {

using namespace std::chrono_literals;

// Checks the host socket layer against real kernel sockets: error translation, socket creation and
// binding, datagrams, resets, closing, deadlines, wake handles and epoll waits. Sock and TcpPair
// own the descriptors, so a test that stops early still releases them. The sockets are
// non-blocking, so a test first waits with WaitOne or an epoll wait and only then reads, accepts
// or looks at the result of a connect. Those waits take kLong, which sets no deadline and ends
// only on an event or a wake; where nothing should happen, a short deadline from In is used
// instead.
constexpr Deadline kLong = std::nullopt;

// The result is a fixed point in time, not a duration, so it has to be made afresh for each wait.
Deadline In(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// Port 0 leaves the choice to the kernel at bind time; LocalPort then tells which port it picked,
// so tests need no fixed port numbers.
sockaddr_in Loopback(std::uint16_t port_host_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_host_order);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The pointer refers to the caller's own sockaddr_in, which must outlive the call it is passed to.
const sockaddr* Sa(const sockaddr_in& a) {
    return reinterpret_cast<const sockaddr*>(&a);
}

// The storage is big enough for either family, and the family the kernel writes decides which port
// field is read. The result is in host order, ready for Loopback. The socket must be bound first,
// or the port reads as 0.
std::uint16_t LocalPort(NativeSocket s) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Owns a socket for the length of a test.
struct Sock {
    NativeSocket s = InvalidSocket;
    Sock() = default;
    // Takes over a descriptor made elsewhere, such as the two from CreateSocketPair, and closes it
    // at the end of the scope.
    explicit Sock(NativeSocket s) : s(s) {}
    Sock(int family, int type) {
        Error e;
        s = CreateSocket(family, type, 0, e);
        EXPECT_EQ(e, Error::Ok);
    }
    // A test that closes the socket itself must set s to InvalidSocket afterwards. Otherwise the
    // same number is closed twice, and by then it may belong to another descriptor.
    ~Sock() { CloseSocket(s); }
    operator NativeSocket() const { return s; }
};

// A listening loopback TCP socket and a connected client/server pair through it.
struct TcpPair {
    Sock listener{AF_INET, SOCK_STREAM};
    Sock client{AF_INET, SOCK_STREAM};
    // Starts out as InvalidSocket and is filled by Accept in the constructor.
    Sock server;
    // Binds to a port the kernel picks, starts the client's connect, and accepts once the listener
    // turns readable. The last wait sees the client's side of the handshake finished, so tests can
    // send in either direction straight away.
    TcpPair() {
        const sockaddr_in any = Loopback(0);
        EXPECT_EQ(Bind(listener, Sa(any), sizeof(any)), Error::Ok);
        EXPECT_EQ(Listen(listener, 4), Error::Ok);
        const sockaddr_in to = Loopback(LocalPort(listener));
        const Error c = Connect(client, Sa(to), sizeof(to));
        EXPECT_TRUE(c == Error::InProgress || c == Error::Ok);
        WakeHandle wake;
        // A listener is readable once a connection is queued. Accept does not block, so without
        // this wait it could come too early and find nothing.
        EXPECT_EQ(WaitOne(listener, Readable, wake, kLong), WaitResult::Ready);
        Error e;
        server.s = Accept(listener, nullptr, nullptr, e);
        EXPECT_EQ(e, Error::Ok);
        EXPECT_EQ(WaitOne(client, Writable, wake, kLong), WaitResult::Ready);
    }
};

// The host side is written with errno symbols and the guest side with literal numbers, so both the
// mapping and the values of the enum are pinned. EAGAIN, 11 on Linux, must come out as 35. Two
// host codes may share one result, as EPIPE and ESHUTDOWN do, and a code with no counterpart
// becomes Internal, 204.
TEST(HostErrors, LinuxErrnoBySymbolGivesFreeBsdNumbers) {
    struct Case {
        int host;
        Error error;
        int number;
    };
    const Case cases[] = {
        {0, Error::Ok, 0},
        {EAGAIN, Error::WouldBlock, 35},
        {EWOULDBLOCK, Error::WouldBlock, 35},
        {EINPROGRESS, Error::InProgress, 36},
        {EALREADY, Error::Already, 37},
        {ENOTSOCK, Error::NotSock, 38},
        {EMSGSIZE, Error::MsgSize, 40},
        {EADDRINUSE, Error::AddrInUse, 48},
        {ECONNRESET, Error::ConnReset, 54},
        {ENOTCONN, Error::NotConn, 57},
        {ETIMEDOUT, Error::TimedOut, 60},
        {ECONNREFUSED, Error::ConnRefused, 61},
        {EHOSTUNREACH, Error::HostUnreach, 65},
        {ENAMETOOLONG, Error::NameTooLong, 63},
        {EPIPE, Error::Pipe, 32},
        {ESHUTDOWN, Error::Pipe, 32},
        {EINTR, Error::Intr, 4},
        {EBADF, Error::BadF, 9},
        {EMFILE, Error::MFile, 24},
        {ECANCELED, Error::Canceled, 85},
        {EIO, Error::Io, 5},
        // Outside the vocabulary.
        {ENXIO, Error::Internal, 204},
        {ETXTBSY, Error::Internal, 204},
        {EPROTO, Error::Internal, 204},
        {ENOLCK, Error::Internal, 204},
        {9999, Error::Internal, 204},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateNative(c.host), c.error) << "host errno " << c.host;
        EXPECT_EQ(static_cast<int>(TranslateNative(c.host)), c.number) << "host errno " << c.host;
    }
}

// The accepted socket is checked along with the others because on Linux it does not inherit
// O_NONBLOCK from its listener; it has to be set for each accepted socket.
TEST(HostSockets, CreatedAndAcceptedSocketsAreNonBlockingAndCloseOnExec) {
    TcpPair pair;
    for (NativeSocket s : {pair.listener.s, pair.client.s, pair.server.s}) {
        EXPECT_TRUE(::fcntl(s, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
    }
    char byte;
    // Nothing has been sent, so a blocking socket would hang here instead of returning WouldBlock.
    EXPECT_EQ(RecvFrom(pair.server, &byte, 1, 0, nullptr, nullptr).error, Error::WouldBlock);
}

TEST(HostSockets, RefusedConnectReadsConnRefusedThroughPendingError) {
    const KqTest::RefusingPort closed(SOCK_STREAM);
    const std::uint16_t port = closed.Port();
    ASSERT_NE(port, 0);
    Sock s(AF_INET, SOCK_STREAM);
    const sockaddr_in to = Loopback(port);
    const Error c = Connect(s, Sa(to), sizeof(to));
    ASSERT_NE(c, Error::WouldBlock);
    if (c == Error::ConnRefused) {
        return; // refused at once: the same error, reported directly
    }
    ASSERT_EQ(c, Error::InProgress);
    WakeHandle wake;
    // A failed connect makes the socket writable just as a successful one does. Ready therefore
    // says only that the attempt is over, and the outcome must be read from the pending error.
    ASSERT_EQ(WaitOne(s, Writable, wake, kLong), WaitResult::Ready);
    EXPECT_EQ(PendingSocketError(s), Error::ConnRefused);
    EXPECT_EQ(static_cast<int>(Error::ConnRefused), 61);
    EXPECT_EQ(PendingSocketError(s), Error::Ok); // read clears it
}

TEST(HostSockets, NonBlockingConnectIsInProgressNeverWouldBlock) {
    Sock listener(AF_INET, SOCK_STREAM);
    const sockaddr_in any = Loopback(0);
    ASSERT_EQ(Bind(listener, Sa(any), sizeof(any)), Error::Ok);
    ASSERT_EQ(Listen(listener, 1), Error::Ok);
    Sock s(AF_INET, SOCK_STREAM);
    const sockaddr_in to = Loopback(LocalPort(listener));
    // Stricter than TcpPair, which also accepts Ok: even on loopback, with nobody accepting, the
    // call has to report that the connect has started.
    EXPECT_EQ(Connect(s, Sa(to), sizeof(to)), Error::InProgress);
}

TEST(HostSockets, ExclusiveBindRefusesASecondSocketWhileReuseShares) {
    Sock first(AF_INET, SOCK_STREAM);
    // PrepareBind comes before Bind because the kernel looks at the address reuse options when it
    // binds.
    ASSERT_EQ(PrepareBind(first, false, false), Error::Ok);
    const sockaddr_in any = Loopback(0);
    ASSERT_EQ(Bind(first, Sa(any), sizeof(any)), Error::Ok);
    ASSERT_EQ(Listen(first, 1), Error::Ok);
    Sock second(AF_INET, SOCK_STREAM);
    ASSERT_EQ(PrepareBind(second, false, false), Error::Ok);
    const sockaddr_in same = Loopback(LocalPort(first));
    EXPECT_EQ(Bind(second, Sa(same), sizeof(same)), Error::AddrInUse);
    EXPECT_EQ(static_cast<int>(Error::AddrInUse), 48);

    Sock a(AF_INET, SOCK_DGRAM);
    Sock b(AF_INET, SOCK_DGRAM);
    // Both sockets ask for sharing through the last argument; the kernel shares a port only if the
    // first holder has agreed to it as well.
    ASSERT_EQ(PrepareBind(a, false, true), Error::Ok);
    ASSERT_EQ(PrepareBind(b, false, true), Error::Ok);
    ASSERT_EQ(Bind(a, Sa(any), sizeof(any)), Error::Ok);
    const sockaddr_in shared = Loopback(LocalPort(a));
    EXPECT_EQ(Bind(b, Sa(shared), sizeof(shared)), Error::Ok);
}

TEST(HostSockets, SocketPairIsAConnectedLoopbackStreamPairOnly) {
    // Junk values show that the failing call overwrites both entries with InvalidSocket, so a
    // caller can't mistake them for open sockets.
    NativeSocket pair[2] = {123, 456};
    EXPECT_EQ(CreateSocketPair(AF_INET, SOCK_DGRAM, 0, pair), Error::ProtoNoSupport);
    EXPECT_EQ(pair[0], InvalidSocket);
    EXPECT_EQ(pair[1], InvalidSocket);

    ASSERT_EQ(CreateSocketPair(AF_INET, SOCK_STREAM, 0, pair), Error::Ok);
    Sock client(pair[0]);
    Sock server(pair[1]);
    const char out[] = "ping";
    ASSERT_EQ(SendTo(client, out, 4, 0, nullptr, 0).value, 4);
    WakeHandle wake;
    ASSERT_EQ(WaitOne(server, Readable, wake, kLong), WaitResult::Ready);
    // Four bytes are sent without a terminator; the zeroed rest of the buffer ends the string for
    // the comparison below.
    char in[8] = {};
    EXPECT_EQ(RecvFrom(server, in, sizeof(in), 0, nullptr, nullptr).value, 4);
    EXPECT_STREQ(in, "ping");
    EXPECT_TRUE(::fcntl(server, F_GETFL) & O_NONBLOCK);
}

// The parameter is the address family, so the same test body runs over IPv4 and IPv6.
class Datagram : public testing::TestWithParam<int> {};

TEST_P(Datagram, LongDatagramFillsTheShortBufferAndSizeIsReadable) {
    const int family = GetParam();
    Sock rx(family, SOCK_DGRAM);
    Sock tx(family, SOCK_DGRAM);
    if (rx == InvalidSocket) {
        GTEST_SKIP() << "no IPv6 on this host";
    }
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        *reinterpret_cast<sockaddr_in*>(&addr) = Loopback(0);
        len = sizeof(sockaddr_in);
    }
    if (Bind(rx, reinterpret_cast<sockaddr*>(&addr), len) != Error::Ok) {
        GTEST_SKIP() << "no loopback for this family";
    }
    // The bind used port 0, so the real port is written back into addr, which then serves as the
    // destination for tx. On entry len is the space available, on return the size of the address.
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::array<char, 100> payload;
    payload.fill('x');
    ASSERT_EQ(SendTo(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), len).value, 100);
    WakeHandle wake;
    ASSERT_EQ(WaitOne(rx, Readable, wake, kLong), WaitResult::Ready);
    // Asking for the size does not consume the datagram: all 100 bytes are reported, then the read
    // below copies 10 and still returns Ok, not an error for the truncation.
    EXPECT_EQ(BytesReadable(rx).value, 100);
    char small[10];
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const IoResult r = RecvFrom(rx, small, sizeof(small), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    EXPECT_EQ(r.value, 10);
    EXPECT_EQ(r.error, Error::Ok);
    EXPECT_EQ(from.ss_family, family);
    EXPECT_EQ(RecvFrom(rx, small, sizeof(small), 0, nullptr, nullptr).error, Error::WouldBlock); // the rest is gone
}

INSTANTIATE_TEST_SUITE_P(Families, Datagram, testing::Values(AF_INET, AF_INET6));

TEST(HostSockets, PortUnreachableOnConnectedDatagramSocketIsNothingThere) {
    const KqTest::RefusingPort closed(SOCK_DGRAM);
    const std::uint16_t port = closed.Port();
    ASSERT_NE(port, 0);
    Sock s(AF_INET, SOCK_DGRAM);
    const sockaddr_in to = Loopback(port);
    // Connecting a datagram socket sends nothing and only fixes the peer, so it succeeds at once.
    // It also makes the kernel report ICMP errors for that peer on this socket.
    ASSERT_EQ(Connect(s, Sa(to), sizeof(to)), Error::Ok);
    ASSERT_EQ(SendTo(s, "a", 1, 0, nullptr, 0).value, 1);
    WakeHandle wake;
    // The ICMP reply shows as an error on the socket.
    ASSERT_EQ(WaitOne(s, Readable, wake, kLong), WaitResult::Ready);
    char buffer[4];
    // The kernel's refusal must not reach the caller: the read reports WouldBlock, as if no data
    // had come.
    EXPECT_EQ(RecvFrom(s, buffer, sizeof(buffer), 0, nullptr, nullptr).error, Error::WouldBlock);
    // Later calls keep working: a send past a stored refusal goes out.
    ASSERT_EQ(SendTo(s, "b", 1, 0, nullptr, 0).value, 1);
    // Waits until the refusal of "b" is stored on the socket, so that the send of "c" really meets
    // a pending error and has to get past it.
    ASSERT_EQ(WaitOne(s, Readable, wake, kLong), WaitResult::Ready);
    EXPECT_EQ(SendTo(s, "c", 1, 0, nullptr, 0).value, 1);
}

TEST(HostSockets, SendToResetPeerFailsWithoutEndingTheProcess) {
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would end the test.
    TcpPair pair;
    // Linger switched on with zero seconds makes close send a reset instead of an orderly
    // shutdown.
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close)), 0);
    CloseSocket(pair.server.s);
    pair.server.s = InvalidSocket;
    WakeHandle wake;
    ASSERT_EQ(WaitOne(pair.client, Readable, wake, kLong), WaitResult::Ready); // the reset arrived
    char block[1024] = {};
    Error last = Error::Ok;
    // The first failure may be the stored reset or already a broken pipe, depending on what the
    // kernel reports first. The reset is reported once, so the send after the loop must give Pipe.
    for (int i = 0; i < 100 && last == Error::Ok; ++i) {
        last = SendTo(pair.client, block, sizeof(block), 0, nullptr, 0).error;
    }
    EXPECT_TRUE(last == Error::ConnReset || last == Error::Pipe) << static_cast<int>(last);
    EXPECT_EQ(SendTo(pair.client, block, sizeof(block), 0, nullptr, 0).error, Error::Pipe);
}

TEST(HostSockets, PrepareCloseKeepsOrDropsTheLingerByGuestMode) {
    Sock blocking(AF_INET, SOCK_STREAM);
    Sock nonblocking(AF_INET, SOCK_STREAM);
    const linger on{1, 5};
    for (NativeSocket s : {blocking.s, nonblocking.s}) {
        ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_LINGER, &on, sizeof(on)), 0);
    }
    // With true the descriptor goes back to blocking mode before the close; with false it stays
    // non-blocking and the five second linger is switched off, so close does not wait for unsent
    // data.
    EXPECT_EQ(PrepareClose(blocking, true), 0);
    EXPECT_EQ(::fcntl(blocking, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(PrepareClose(nonblocking, false), 0);
    linger now{};
    socklen_t len = sizeof(now);
    ASSERT_EQ(::getsockopt(nonblocking, SOL_SOCKET, SO_LINGER, &now, &len), 0);
    EXPECT_EQ(now.l_onoff, 0);
    EXPECT_TRUE(::fcntl(nonblocking, F_GETFL) & O_NONBLOCK);
}

TEST(HostTime, TimeoutsRoundUpToWholeMilliseconds) {
    EXPECT_FALSE(DeadlineFromSocketTimeout(0).has_value());
    EXPECT_FALSE(DeadlineFromSocketTimeout(-5).has_value());
    // Zero and negative socket timeouts mean no deadline, which turns into -1, the value poll and
    // epoll_wait take as wait forever.
    EXPECT_EQ(TimeoutMs(DeadlineFromSocketTimeout(0)), -1);
    EXPECT_FALSE(Expired(std::nullopt));
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::chrono::nanoseconds ahead;
        std::int32_t ms;
    };
    // Part of a millisecond counts as a whole one, so 1200us gives 2 and 1ns gives 1; rounding
    // down would end waits early or spin with 0. Deadlines already reached give 0. Thirty days is
    // 2,592,000,000 ms, more than an int32 holds, so it is capped at INT32_MAX.
    const Case cases[] = {{1200us, 2}, {1ms, 1}, {1ns, 1}, {0ns, 0}, {-5ms, 0}, {std::chrono::hours(24 * 30), INT32_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(TimeoutMsAt(now + c.ahead, now), c.ms) << c.ahead.count() << " ns";
    }
    EXPECT_TRUE(Expired(now));
    // The socket timeout is in microseconds, so this is ten seconds; the bound leaves one second
    // for a slow machine.
    EXPECT_GE(TimeoutMs(DeadlineFromSocketTimeout(10'000'000)), 9000);
}

TEST(HostWait, WakeFromAnotherThreadEndsWaitOne) {
    Sock s(AF_INET, SOCK_DGRAM);
    WakeHandle wake;
    ASSERT_TRUE(wake.Valid());
    // The signal may come before or after the wait begins. The handle stays signalled until Drain,
    // so both orders end in Woken, and the timeout after Drain shows that nothing is left over.
    std::thread signaller([&] { wake.Signal(); });
    EXPECT_EQ(WaitOne(s, Readable, wake, kLong), WaitResult::Woken);
    signaller.join();
    wake.Drain();
    EXPECT_EQ(WaitOne(s, Readable, wake, In(20ms)), WaitResult::TimedOut);
}

TEST(HostWait, ReadinessFlagIsReadableExactlyWhileSet) {
    P2P::ReadinessFlag flag;
    auto readable = [&] {
        pollfd p{flag.ReadableSocket(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    flag.Set(true);
    // Setting the flag twice must not add up: a single Set(false) has to make the socket
    // unreadable again.
    flag.Set(true);
    EXPECT_TRUE(readable());
    EXPECT_TRUE(flag.Get());
    flag.Set(false);
    EXPECT_FALSE(readable());
    EXPECT_FALSE(flag.Get());
}

TEST(HostEpollWait, WakeAloneGivesCountZeroAndWoken) {
    HostEpoll epoll;
    ASSERT_TRUE(epoll.Valid());
    std::array<EpollEvent, 4> events{};
    // An empty event buffer is rejected at once, even though the deadline would allow an endless
    // wait.
    EXPECT_EQ(epoll.Wait(std::span<EpollEvent>(), kLong).error, Error::Inval);
    std::thread waker([&] { epoll.Wake(); });
    const EpollWaitResult r = epoll.Wait(events, kLong);
    waker.join();
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.woken);
    EXPECT_EQ(r.error, Error::Ok);
    epoll.DrainWake();
    const EpollWaitResult idle = epoll.Wait(events, In(10ms));
    EXPECT_EQ(idle.count, 0);
    EXPECT_FALSE(idle.woken);
    EXPECT_EQ(idle.error, Error::Ok);
}

TEST(HostEpollWait, OneShotFiresOnceAndHangUpIsReportedUnasked) {
    TcpPair pair;
    HostEpoll epoll;
    ASSERT_EQ(epoll.Add(pair.server, 7, EvIn, OneShot), Error::Ok);
    ASSERT_EQ(epoll.Add(pair.client, 9, 0, 0), Error::Ok); // nothing asked for
    ASSERT_EQ(SendTo(pair.client, "x", 1, 0, nullptr, 0).value, 1);
    std::array<EpollEvent, 4> events{};
    EpollWaitResult r = epoll.Wait(events, kLong);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(events[0].tag, 7u);
    EXPECT_EQ(events[0].events, EvIn);
    // The byte is still unread, so a registration without OneShot would fire again right away.
    r = epoll.Wait(events, In(20ms));
    EXPECT_EQ(r.count, 0) << "one-shot registration fired twice";
    // Modify arms the spent registration again and replaces its tag; the same unread byte is then
    // reported under 8.
    ASSERT_EQ(epoll.Modify(pair.server, 8, EvIn, 0), Error::Ok);
    r = epoll.Wait(events, kLong);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(events[0].tag, 8u);
    // Leaves the client as the only registration for the reset below. Removing a socket that is no
    // longer registered gives Internal.
    ASSERT_EQ(epoll.Remove(pair.server), Error::Ok);
    EXPECT_EQ(epoll.Remove(pair.server), Error::Internal);

    // The server resets the connection: the client's registration reports it without asking.
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close)), 0);
    CloseSocket(pair.server.s);
    pair.server.s = InvalidSocket;
    r = epoll.Wait(events, kLong);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(events[0].tag, 9u);
    EXPECT_EQ(events[0].events & (EvErr | EvHup), EvErr | EvHup);
}

TEST(HostEpollWait, WaiterHandleEndsOnlyItsOwnWaitAndReadinessStillArrives) {
    TcpPair pair;
    HostEpoll epoll;
    ASSERT_EQ(epoll.Add(pair.server, 5, EvIn, 0), Error::Ok);
    WakeHandle mine;
    WakeHandle other;
    std::array<EpollEvent, 4> events{};
    std::thread waker([&] { mine.Signal(); });
    EpollWaitResult r = epoll.Wait(events, kLong, mine);
    waker.join();
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.woken);
    // Another waiter's signalled handle is not this wait's business.
    other.Signal();
    // Without this the earlier signal would still be pending and end the next wait, hiding whether
    // the other handle had any effect.
    mine.Drain();
    r = epoll.Wait(events, In(10ms), mine);
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(r.woken);
    ASSERT_EQ(SendTo(pair.client, "x", 1, 0, nullptr, 0).value, 1);
    r = epoll.Wait(events, kLong, mine);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(events[0].tag, 5u);
    EXPECT_EQ(events[0].events, EvIn);
    EXPECT_FALSE(r.woken);
    EXPECT_EQ(epoll.Wait(std::span<EpollEvent>(), kLong, mine).error, Error::Inval);
}

// EvErr and EvHup add no bits of their own, since the kernel reports errors and hang-ups unasked.
// EPOLLRDHUP is requested even for an empty mask, so a peer that stops sending is noticed too. On
// the way back EPOLLRDHUP and EPOLLHUP both become EvHup, and EPOLLPRI is dropped.
TEST(HostEpollWait, EventTranslationBothWays) {
    EXPECT_EQ(ToEpoll(EvIn | EvOut | EvErr | EvHup, OneShot), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLONESHOT);
    EXPECT_EQ(ToEpoll(0, 0), static_cast<std::uint32_t>(EPOLLRDHUP));
    EXPECT_EQ(FromEpoll(EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLPRI), EvIn | EvOut | EvErr);
    EXPECT_EQ(FromEpoll(EPOLLRDHUP), EvHup);
    EXPECT_EQ(FromEpoll(EPOLLHUP), EvHup);
}

} // namespace host_socket_test
} // namespace Core::Net::Host
