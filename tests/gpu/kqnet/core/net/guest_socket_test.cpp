// The guest's sockets over real loopback sockets: blocking and non-blocking calls, timeouts,
// aborts and closes from other threads, wait-all, datagram rules and misbehaving peers.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "guest_sockets.h"
#include "runtime_gpu_services.h"

// Runs the guest socket calls over real host sockets and checks their results, their timing and
// the bytes that arrive. Where a call has to block, it runs on a second thread; the test waits for
// BlockedIn and then acts from its own thread, reading the result only after the join. The touch
// function below answers for the runtime: a test installs its own behaviour in
// guest_socket_touch::fake, and the last tests use this with pages that stay inaccessible until
// touched. That pointer and HeldPages::held are shared by the whole process, so only one test at a
// time may use them and it must clear them when it ends.
extern char** environ;

// The runtime's touch as these tests see it: what the case under way says, else ready unless the
// range wraps (no runtime here: nothing is tracked). It stands in for the runtime services'
// stand-in, so the sockets' calls through runtime_guest_host_call meet held memory.
namespace guest_socket_touch {
// Atomic because socket calls on other threads read it while a test installs or clears it. Null
// selects the default answer.
std::atomic<bool (*)(const void*, std::uint64_t, int)> fake{nullptr};
}
int runtime_guest_touch(const void* address, std::uint64_t size, int access) {
    // Loaded once into a local, so a reset from another thread between the test and the call
    // cannot leave a null pointer to call.
    if (const auto fake = guest_socket_touch::fake.load(); fake != nullptr) {
        return fake(address, size, access) ? 1 : 0;
    }
    // Comparing with the room left avoids the overflow that address + size could have. At address
    // UINT64_MAX - 9 the room is 9, so size 9 is ready and size 10 is refused.
    return size <= UINT64_MAX - reinterpret_cast<std::uint64_t>(address) ? 1 : 0;
}

namespace Core::Net {
namespace guest_socket_test {

using namespace Testing;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs each TEST_P below once for IPv4 and once for IPv6. A skip in SetUp keeps the body from
// running, so a host without one of the families does not fail.
class Families : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!HasLoopback(GetParam())) {
            GTEST_SKIP() << "no loopback for this family";
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Loopback, Families, testing::Values(AF_INET, AF_INET6));

TEST_P(Families, BlockingStreamRoundTripWithWaitAllAcrossChunks) {
    Ids ids;
    const int family = GetParam();
    const std::int32_t listener = Listener(ids, family);
    const std::int32_t client = ids.Take(SocketCreate(family, SOCK_STREAM, 0));
    const Address to = NameOf(listener);
    ASSERT_EQ(SocketConnect(client, to.sa(), to.len), NetOk(0));
    Address from;
    // The length goes in as the room available and comes back as the size of the peer's address,
    // so it must be set before the call.
    from.len = sizeof(from.storage);
    const std::int32_t server = ids.Take(SocketAccept(listener, from.sa(), &from.len));
    EXPECT_EQ(PortOf(from), PortOf(NameOf(client))); // the accepted peer is our client

    // 300000 bytes: several 64 KiB host sends on one side, one wait-all receive on the other.
    std::vector<std::uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // 131 is odd, so the values pass through all 256 before repeating: 7, 138, 13 and so on. A
        // few bytes lost or doubled shift the rest and show in the comparison.
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    NetResult sent{};
    // The send needs its own thread: if the buffers between the sockets cannot hold 300000 bytes,
    // it blocks until the receive below makes room.
    std::thread sender([&] { sent = SocketSendTo(client, data.data(), data.size(), 0, false, nullptr, 0); });
    std::vector<std::uint8_t> got(data.size());
    const NetResult received = SocketRecvFrom(server, got.data(), got.size(), MSG_WAITALL, false, nullptr, nullptr);
    sender.join();
    EXPECT_EQ(sent, NetOk(static_cast<std::int64_t>(data.size())));
    EXPECT_EQ(received, NetOk(static_cast<std::int64_t>(data.size())));
    EXPECT_EQ(got, data);
}

TEST_P(Families, DatagramRoundTripReportsTheSender) {
    Ids ids;
    const int family = GetParam();
    const std::int32_t a = ids.Take(SocketCreate(family, SOCK_DGRAM, IPPROTO_UDP));
    const std::int32_t b = ids.Take(SocketCreate(family, SOCK_DGRAM, 0));
    const Address any = Loopback(family);
    ASSERT_EQ(SocketBind(a, any.sa(), any.len), NetOk(0));
    ASSERT_EQ(SocketBind(b, any.sa(), any.len), NetOk(0));
    const Address to = NameOf(b);
    EXPECT_EQ(SocketSendTo(a, "hello", 5, 0, false, to.sa(), to.len), NetOk(5));
    char buf[16] = {};
    Address from;
    from.len = sizeof(from.storage);
    EXPECT_EQ(SocketRecvFrom(b, buf, sizeof(buf), 0, false, from.sa(), &from.len), NetOk(5));
    // The buffer starts zeroed, so the 5 received bytes are already terminated for the string
    // comparison.
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(PortOf(from), PortOf(NameOf(a)));
    // An unconnected datagram socket without a destination.
    EXPECT_EQ(SocketSendTo(a, "x", 1, 0, false, nullptr, 0), NetFail(Error::DestAddrReq));
}

TEST_P(Families, RefusedConnectFailsWithinASliceNotAtTheConnectTimeout) {
    Ids ids;
    const int family = GetParam();
    const std::int32_t probe = ids.Take(SocketCreate(family, SOCK_STREAM, 0));
    const Address any = Loopback(family);
    ASSERT_EQ(SocketBind(probe, any.sa(), any.len), NetOk(0));
    const Address closed = NameOf(probe); // bound, never listening: connects are refused
    const std::int32_t client = ids.Take(SocketCreate(family, SOCK_STREAM, 0));
    // 30 seconds in microseconds, far above the 10 seconds allowed below, so a connect that sat
    // out its timeout cannot pass.
    ASSERT_EQ(SocketSetConnectTimeout(client, 30'000'000), NetOk(0));
    const auto t0 = Clock::now();
    EXPECT_EQ(SocketConnect(client, closed.sa(), closed.len), NetFail(Error::ConnRefused));
    EXPECT_LT(SecondsSince(t0), 10.0) << "waited for the connect timeout instead of reading the refusal";
}

TEST(GuestSockets, TimeoutsReportWouldBlockAfterAtLeastTheirTime) {
    Ids ids;
    const Pair pair = ConnectedPair(ids); // the client never reads and never sends
    const std::int32_t listener = Listener(ids, AF_INET);
    const std::int32_t udp = ids.Take(SocketCreate(AF_INET, SOCK_DGRAM, 0));
    const Address any = Loopback(AF_INET);
    ASSERT_EQ(SocketBind(udp, any.sa(), any.len), NetOk(0));
    char buf[8];
    // Each case arms a timeout of 150'000 microseconds and then makes a call that cannot finish.
    // Only a lower bound of 0.15 seconds is checked, because a loaded machine may wake the thread
    // late.
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::function<NetResult()> call;
    };
    const Case cases[] = {
        {"stream receive", [&] { SocketSetRecvTimeout(pair.server, 150'000); },
         [&] { return SocketRecvFrom(pair.server, buf, sizeof(buf), 0, false, nullptr, nullptr); }},
        {"datagram receive", [&] { SocketSetRecvTimeout(udp, 150'000); },
         [&] { return SocketRecvFrom(udp, buf, sizeof(buf), 0, false, nullptr, nullptr); }},
        {"accept", [&] { SocketSetAcceptTimeout(listener, 150'000); },
         [&] { return SocketAccept(listener, nullptr, nullptr); }},
        {"send on a full path", [&] { SocketSetSendTimeout(pair.server, 150'000); },
         [&] {
             NetResult r{};
             // A path that drained a little after it was filled lets the byte through: fill again.
             for (int round = 0; round < 5 && r.error == Error::Ok; ++round) {
                 // The path is refilled before every try, and the loop ends as soon as a send
                 // fails. A byte that slips through only costs a round, up to five.
                 FillSendPath(pair.server);
                 r = SocketSendTo(pair.server, buf, 1, 0, false, nullptr, 0);
             }
             return r;
         }},
    };
    for (const Case& c : cases) {
        c.arm();
        const auto t0 = Clock::now();
        EXPECT_EQ(c.call(), NetFail(Error::WouldBlock)) << c.what;
        EXPECT_GE(SecondsSince(t0), 0.15) << c.what;
    }
}

TEST(GuestSockets, AcceptedSocketInheritsModeTimeoutsAndAttributes) {
    Ids ids;
    const std::int32_t listener = Listener(ids, AF_INET);
    ASSERT_EQ(SocketSetRecvTimeout(listener, 123'000), NetOk(0));
    ASSERT_EQ(SocketSetNonBlocking(listener, true), NetOk(0));
    // Mode, timeout and attributes are all set before any client connects, so whatever the child
    // shows must have been taken from the listener at accept.
    ASSERT_EQ(SocketUpdateAttributes(listener,
                                     [](SocketAttributes& a) {
                                         a.priority = 3;
                                         a.stored_options[{6, 1}] = 1;
                                         std::strcpy(a.name.data(), "lobby");
                                     }),
              NetOk(0));
    EXPECT_EQ(SocketAccept(listener, nullptr, nullptr), NetFail(Error::WouldBlock)); // nobody yet
    const std::int32_t client = ids.Take(SocketCreate(AF_INET, SOCK_STREAM, 0));
    const Address to = NameOf(listener);
    ASSERT_EQ(SocketConnect(client, to.sa(), to.len), NetOk(0));
    NetResult accepted;
    // The listener does not block, so an accept made before the connection is queued reports
    // WouldBlock and is tried again.
    ASSERT_TRUE(Eventually([&] {
        accepted = SocketAccept(listener, nullptr, nullptr);
        return accepted.error != Error::WouldBlock;
    }));
    const std::int32_t child = ids.Take(accepted);
    SocketInfo info;
    ASSERT_EQ(SocketGetInfo(child, info), NetOk(0));
    // Linux's own accept does not pass the non-blocking flag to the new socket, so the guest layer
    // has to carry the mode over.
    EXPECT_TRUE(info.nonblocking);
    EXPECT_TRUE(info.connected);
    // Settings are inherited but state is not: the child is connected and does not listen.
    EXPECT_FALSE(info.listening);
    EXPECT_EQ(info.rcv_timeout_us, 123'000);
    SocketAttributes mine;
    SocketAttributes parents;
    ASSERT_EQ(SocketGetAttributes(child, mine), NetOk(0));
    ASSERT_EQ(SocketGetAttributes(listener, parents), NetOk(0));
    EXPECT_EQ(mine, parents);
    EXPECT_STREQ(mine.name.data(), "lobby");
}

TEST(GuestSockets, InfoShowsNonBlockingConnectAndStoredTimeouts) {
    Ids ids;
    const std::int32_t listener = Listener(ids, AF_INET);
    const std::int32_t client = ids.Take(SocketCreate(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(SocketSetNonBlocking(client, true), NetOk(0));
    // The same -5 is given to three timeouts with different outcomes: connect and accept store it
    // as 0, while receive keeps it.
    ASSERT_EQ(SocketSetConnectTimeout(client, -5), NetOk(0));
    ASSERT_EQ(SocketSetAcceptTimeout(client, -5), NetOk(0));
    ASSERT_EQ(SocketSetRecvTimeout(client, -5), NetOk(0));
    ASSERT_EQ(SocketSetSendTimeout(client, 7), NetOk(0));
    const Address to = NameOf(listener);
    EXPECT_EQ(SocketConnect(client, to.sa(), to.len), NetFail(Error::InProgress));
    SocketInfo info;
    ASSERT_EQ(SocketGetInfo(client, info), NetOk(0));
    // The guest counts the socket as connected although the connect only reported InProgress.
    EXPECT_TRUE(info.connected);
    EXPECT_TRUE(info.nonblocking);
    EXPECT_EQ(info.type, SOCK_STREAM);
    EXPECT_FALSE(info.p2p);
    EXPECT_EQ(info.connect_timeout_us, 0);
    EXPECT_EQ(info.accept_timeout_us, 0);
    EXPECT_EQ(info.rcv_timeout_us, -5); // kept; also no timeout
    EXPECT_EQ(info.snd_timeout_us, 7);
    // Starts at a value other than the expected one, so a call that leaves it untouched is
    // noticed.
    Error pending = Error::InProgress;
    ASSERT_EQ(SocketTakePendingError(client, pending), NetOk(0));
    EXPECT_EQ(pending, Error::Ok);
    // A connect on a listening socket is refused before the host sees it.
    EXPECT_EQ(SocketConnect(listener, to.sa(), to.len), NetFail(Error::OpNotSupp));
}

TEST(GuestSockets, CreateChecksTheProtocolOfInternetSockets) {
    struct Case {
        int family, type, protocol;
        Error expected;
    };
    // The first two cases pair a socket type with the other type's protocol. Protocol 0 is
    // accepted for the Unix socket, and a family the host does not know has its own error.
    const Case cases[] = {
        {AF_INET, SOCK_STREAM, IPPROTO_UDP, Error::ProtoNoSupport},
        {AF_INET6, SOCK_DGRAM, IPPROTO_TCP, Error::ProtoNoSupport},
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, Error::Ok},
        {AF_INET, SOCK_DGRAM, IPPROTO_UDP, Error::Ok},
        {AF_UNIX, SOCK_STREAM, 0, Error::Ok},
        {12345, SOCK_STREAM, 0, Error::AfNoSupport},
    };
    for (const Case& c : cases) {
        const NetResult r = SocketCreate(c.family, c.type, c.protocol);
        EXPECT_EQ(r.error, c.expected) << c.family << "/" << c.type << "/" << c.protocol;
        if (r.error == Error::Ok) {
            EXPECT_EQ(SocketClose(static_cast<std::int32_t>(r.value)), NetOk(0));
        }
    }
}

TEST(GuestSockets, SocketPairIsTwoConnectedIdsClientFirst) {
    Ids ids;
    std::int32_t pair[2] = {-1, -1};
    ASSERT_EQ(SocketCreatePair(AF_INET, SOCK_STREAM, 0, pair), NetOk(0));
    // The ids arrive as plain numbers, so they are wrapped as results for Take to accept.
    ids.Take(NetOk(pair[0]));
    ids.Take(NetOk(pair[1]));
    EXPECT_LT(pair[0], pair[1]);
    // The port of the first socket must be the one the second sees as its peer, which shows that
    // the two are connected to each other.
    EXPECT_EQ(PortOf(NameOf(pair[0])), [&] {
        Address peer;
        peer.len = sizeof(peer.storage);
        EXPECT_EQ(SocketGetPeerName(pair[1], peer.sa(), &peer.len), NetOk(0));
        return PortOf(peer);
    }());
    EXPECT_EQ(SocketSendTo(pair[0], "ab", 2, 0, false, nullptr, 0), NetOk(2));
    char buf[4] = {};
    EXPECT_EQ(SocketRecvFrom(pair[1], buf, 2, MSG_WAITALL, false, nullptr, nullptr), NetOk(2));
    EXPECT_STREQ(buf, "ab");
    std::int32_t none[2] = {-1, -1};
    EXPECT_EQ(SocketCreatePair(AF_INET, SOCK_DGRAM, 0, none), NetFail(Error::ProtoNoSupport));
}

// A thread blocked in accept, receive or send is ended with `Intr` by a close or an abort on
// another thread; after a close the id is gone.
TEST(GuestSocketsAbort, CloseOrAbortEndsABlockedCallWithIntr) {
    enum class Op { Accept, Recv, Send };
    for (const bool close : {true, false}) {
        for (const Op op : {Op::Accept, Op::Recv, Op::Send}) {
            SCOPED_TRACE(testing::Message() << (close ? "close" : "abort") << " op " << static_cast<int>(op));
            Ids ids;
            const std::int32_t listener = Listener(ids, AF_INET);
            const Pair pair = Connect(ids, listener, AF_INET);
            // The receive waits on the client because nobody sends to it, and the send uses the
            // server because its path was filled above.
            const std::int32_t target = op == Op::Accept ? listener : op == Op::Recv ? pair.client : pair.server;
            if (op == Op::Send) {
                FillSendPath(pair.server);
            }
            // 1 MiB, so even if the filled path drains a little the send cannot finish and still
            // has to be ended from outside.
            std::vector<char> buf(1 << 20);
            NetResult r{};
            std::thread blocked([&] {
                switch (op) {
                case Op::Accept:
                    r = SocketAccept(target, nullptr, nullptr);
                    break;
                case Op::Recv:
                    r = SocketRecvFrom(target, buf.data(), buf.size(), 0, false, nullptr, nullptr);
                    break;
                case Op::Send:
                    r = SocketSendTo(target, buf.data(), buf.size(), 0, false, nullptr, 0);
                    break;
                }
            });
            // Without this wait the close or abort could come first. The call would then start on
            // a closed id, or the abort would find nothing blocked and report NotBlk.
            ASSERT_TRUE(BlockedIn(target));
            EXPECT_EQ(close ? SocketClose(target) : SocketAbort(target, 0), NetOk(0));
            blocked.join();
            if (op == Op::Send && r.error == Error::Ok) {
                EXPECT_GT(r.value, 0); // the full path drained a little first: a partial send
            } else {
                EXPECT_EQ(r, NetFail(Error::Intr));
            }
            if (close) {
                // The table no longer knows the id, so calls made after the close get BadF and not
                // the Intr that the blocked call received.
                EXPECT_EQ(SocketRecvFrom(target, buf.data(), 1, 0, true, nullptr, nullptr), NetFail(Error::BadF));
                EXPECT_EQ(SocketAccept(target, nullptr, nullptr), NetFail(Error::BadF));
                EXPECT_EQ(SocketAbort(target, 0), NetFail(Error::BadF));
            }
        }
    }
}

TEST(GuestSocketsAbort, KeptAbortsFailExactlyTheNextCallOfTheirSide) {
    struct Case {
        std::uint32_t flags;
        NetResult abort;
        bool next_recv_intr;
        bool next_send_intr;
    };
    // With no flag and nothing blocked, an abort reports NotBlk and leaves no trace. Each Keep
    // flag arms its own side only, and AbortSendAgain arms the send side just as AbortKeepSend
    // does.
    const Case cases[] = {
        {0, NetFail(Error::NotBlk), false, false},
        {AbortKeepRecv, NetOk(0), true, false},
        {AbortKeepSend, NetOk(0), false, true},
        {AbortSendAgain, NetOk(0), false, true},
        {AbortKeepRecv | AbortKeepSend, NetOk(0), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Ids ids;
        const Pair pair = ConnectedPair(ids);
        EXPECT_EQ(SocketAbort(pair.client, c.flags), c.abort);
        char buf[4];
        // Non-blocking attempts take the kept abort too; only the first one fails.
        const NetResult recv1 = SocketRecvFrom(pair.client, buf, 1, 0, true, nullptr, nullptr);
        EXPECT_EQ(recv1, NetFail(c.next_recv_intr ? Error::Intr : Error::WouldBlock));
        // The receive above must not have used up an abort kept for sending, so each side is
        // checked on its own.
        const NetResult send1 = SocketSendTo(pair.client, "s", 1, 0, false, nullptr, 0);
        EXPECT_EQ(send1, c.next_send_intr ? NetFail(Error::Intr) : NetOk(1));
        // A kept abort is spent by one call: this second send succeeds, and the receive below
        // finds no data instead of Intr.
        EXPECT_EQ(SocketSendTo(pair.client, "t", 1, 0, false, nullptr, 0), NetOk(1));
        EXPECT_EQ(SocketRecvFrom(pair.client, buf, 1, 0, true, nullptr, nullptr), NetFail(Error::WouldBlock));
        // A blocking receive sees the kept abort as well.
        if (c.next_recv_intr) {
            // The non-blocking receive above spent the first abort, so a new one is armed. Without
            // it the blocking call would wait for data that never comes.
            EXPECT_EQ(SocketAbort(pair.client, AbortKeepRecv), NetOk(0));
            EXPECT_EQ(SocketRecvFrom(pair.client, buf, 1, 0, false, nullptr, nullptr), NetFail(Error::Intr));
        }
    }
}

// socat listening on a loopback port, copying what it receives to a pipe that the test reads at
// its own pace: an independent, slow reader.
class SlowSocatReader {
public:
    // True means that socat was started, not that it listens already, so the caller has to retry
    // its connect.
    bool Start() {
        int fds[2];
        // Both ends are marked close-on-exec so that socat does not inherit them; the adddup2
        // below gives it the write end as its standard output without that mark.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        out_ = fds[0];
        // The probe keeps the port taken (it never listens, and both sides reuse the address) so
        // no other test can bind it before socat does.
        probe_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(probe_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const Address any = Loopback(AF_INET);
        if (probe_ < 0 || ::bind(probe_, any.sa(), any.len) != 0) {
            return false;
        }
        Address bound;
        bound.len = sizeof(bound.storage);
        ::getsockname(probe_, bound.sa(), &bound.len);
        // Reads back the port the host assigned, because socat must be told the number on its
        // command line.
        port_ = PortOf(bound);
        // The small receive buffer, with the 4096-byte blocks given to socat, keeps little data in
        // flight, so a large send soon stalls while the test leaves the pipe unread.
        const std::string listen = "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,rcvbuf=4096";
        const char* argv[] = {"socat", "-u", "-b", "4096", listen.c_str(), "STDOUT", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = ::posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is already closed by now; if it stayed open, the read in Drain
        // would never see the end of the pipe.
        return rc == 0;
    }
    ~SlowSocatReader() {
        // The pid is -1 when nothing was started, and kill with -1 would signal every process the
        // user is allowed to signal. The wait reaps the child so that no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
        if (probe_ >= 0) {
            ::close(probe_);
        }
    }
    Address Where() const { return Loopback(AF_INET, port_); }
    bool HasOutput() const {
        pollfd p{out_, POLLIN, 0};
        // Returns at once. A pipe whose writer has gone also counts as ready here.
        return ::poll(&p, 1, 0) == 1;
    }
    // Everything socat wrote until it ended.
    std::size_t Drain() {
        std::size_t total = 0;
        char buf[65536];
        // A read of 0 means that socat has ended and its write end is closed. An interrupted read
        // is repeated and adds nothing, while any other error stops the count.
        for (ssize_t n; (n = ::read(out_, buf, sizeof(buf))) != 0;) {
            if (n < 0 && errno != EINTR) {
                break;
            }
            total += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return total;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int probe_ = -1;
    std::uint16_t port_ = 0;
};

TEST(GuestSocketsAbort, AbortedLongSendReturnsWhatTheSlowReaderGotAndKeepsTheNextSendFailing) {
    SlowSocatReader reader;
    if (::access("/usr/bin/socat", X_OK) != 0) {
        GTEST_FAIL() << "socat is missing: tools/setup.sh installs it";
    }
    ASSERT_TRUE(reader.Start());
    Ids ids;
    std::int32_t client = -1;
    ASSERT_TRUE(Eventually([&] {
        const NetResult r = SocketCreate(AF_INET, SOCK_STREAM, 0);
        const auto id = static_cast<std::int32_t>(r.value);
        int small = 8192;
        // Must be set before the connect so that the connection starts with it. With a small send
        // buffer the megabyte cannot be swallowed by the host and the send really blocks.
        SocketSetHostOption(id, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        const Address to = reader.Where();
        if (SocketConnect(id, to.sa(), to.len).error == Error::Ok) {
            client = id;
            return true;
        }
        SocketClose(id); // socat is not listening yet
        return false;
    }));
    // Only the socket that connected is registered; those of the failed attempts were closed
    // inside the loop.
    ids.Take(NetOk(client));
    std::vector<char> megabyte(1 << 20, 'm');
    NetResult sent{};
    std::thread sender([&] { sent = SocketSendTo(client, megabyte.data(), megabyte.size(), 0, false, nullptr, 0); });
    ASSERT_TRUE(Eventually([&] { return reader.HasOutput(); })); // some of it went through
    // Both waits are needed: output shows that part of the data has left, and this one shows that
    // the send is now stuck, so the abort hits a partly finished call.
    ASSERT_TRUE(BlockedIn(client));
    EXPECT_EQ(SocketAbort(client, AbortSendAgain), NetOk(0));
    sender.join();
    // Bytes were already handed over, so the aborted send reports their count as a success. Intr
    // is kept for the next send, as the flag asks.
    ASSERT_EQ(sent.error, Error::Ok);
    EXPECT_GT(sent.value, 0);
    EXPECT_LT(sent.value, static_cast<std::int64_t>(megabyte.size()));
    const auto t0 = Clock::now();
    EXPECT_EQ(SocketSendTo(client, megabyte.data(), megabyte.size(), 0, false, nullptr, 0), NetFail(Error::Intr));
    EXPECT_LT(SecondsSince(t0), 5.0);
    // Closing comes before Drain because socat ends only when its peer closes; otherwise the read
    // loop would wait without end. Bytes still queued at the close are delivered, so they belong
    // to the count.
    ASSERT_EQ(SocketClose(client), NetOk(0));
    EXPECT_EQ(reader.Drain(), static_cast<std::size_t>(sent.value)) << "the count must be what the peer got";
}

TEST(GuestSockets, WaitAllStopsAtThePeersCloseAndIsIgnoredWhenNotBlocking) {
    Ids ids;
    const Pair pair = ConnectedPair(ids);
    char buf[64] = {};
    // Non-blocking: what is there, even with wait-all.
    ASSERT_EQ(SocketSendTo(pair.client, "abc", 3, 0, false, nullptr, 0), NetOk(3));
    // The send may return before its bytes can be read on the other side. A non-blocking receive
    // made too early could find fewer than three.
    ASSERT_TRUE(Eventually([&] { return SocketBytesReadable(pair.server).value == 3; }));
    EXPECT_EQ(SocketRecvFrom(pair.server, buf, sizeof(buf), MSG_WAITALL, true, nullptr, nullptr), NetOk(3));
    // Blocking: pieces until the peer closes, then what arrived.
    std::thread peer([&] {
        SocketSendTo(pair.client, "0123", 4, 0, false, nullptr, 0);
        // The pause makes it likely that the two halves arrive apart, so a receive that stopped at
        // the first piece would return 4 instead of 8.
        std::this_thread::sleep_for(20ms);
        SocketSendTo(pair.client, "4567", 4, 0, false, nullptr, 0);
        // Ends the wait: the receive asked for 64 bytes and returns the 4 + 4 that came once the
        // stream is finished.
        SocketShutdown(pair.client, SHUT_WR);
    });
    EXPECT_EQ(SocketRecvFrom(pair.server, buf, sizeof(buf), MSG_WAITALL, false, nullptr, nullptr), NetOk(8));
    peer.join();
    EXPECT_EQ(std::string(buf, 8), "01234567");
}

TEST(GuestSockets, MisbehavingPeersGiveClearErrors) {
    Ids ids;
    char buf[16];
    // Half-closed: the read side ends with 0 bytes at once, the write side still works.
    {
        const Pair pair = ConnectedPair(ids);
        ASSERT_EQ(SocketShutdown(pair.client, SHUT_WR), NetOk(0));
        EXPECT_EQ(SocketRecvFrom(pair.server, buf, sizeof(buf), 0, false, nullptr, nullptr), NetOk(0));
        EXPECT_EQ(SocketSendTo(pair.server, "r", 1, 0, false, nullptr, 0), NetOk(1));
        // Sending after the own write side was shut gives Pipe as a plain result; the test process
        // must not be killed by SIGPIPE.
        EXPECT_EQ(SocketSendTo(pair.client, "w", 1, 0, false, nullptr, 0), NetFail(Error::Pipe));
    }
    // Reset: receive reports it, a send after it fails without ending the process.
    {
        const Pair pair = ConnectedPair(ids);
        // Linger on with a time of zero makes the close send a reset instead of an orderly end,
        // which is what the server has to report.
        const linger reset{1, 0};
        ASSERT_EQ(SocketSetHostOption(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), NetOk(0));
        ASSERT_EQ(SocketClose(pair.client), NetOk(0));
        EXPECT_EQ(SocketRecvFrom(pair.server, buf, sizeof(buf), 0, false, nullptr, nullptr),
                  NetFail(Error::ConnReset));
        const NetResult again = SocketSendTo(pair.server, "x", 1, 0, false, nullptr, 0);
        // Either error is accepted, as the host may report the broken connection in both ways.
        EXPECT_TRUE(again.error == Error::Pipe || again.error == Error::ConnReset) << static_cast<int>(again.error);
    }
}

TEST(GuestSockets, LimitedBroadcastNeedsSoBroadcast) {
    Ids ids;
    const std::int32_t udp = ids.Take(SocketCreate(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(9);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const auto* to = reinterpret_cast<const sockaddr*>(&all);
    // The host refuses the broadcast address with a permission error until the socket has opted in
    // through SO_BROADCAST.
    EXPECT_EQ(SocketSendTo(udp, "b", 1, 0, false, to, sizeof(all)), NetFail(Error::Acces));
    const int on = 1;
    ASSERT_EQ(SocketSetHostOption(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), NetOk(0));
    // Allowed now; whether a route exists is the host's business.
    EXPECT_NE(SocketSendTo(udp, "b", 1, 0, false, to, sizeof(all)).error, Error::Acces);
}

TEST(GuestSockets, EveryOperationOnAnUnknownIdIsBadF) {
    constexpr std::int32_t kNone = 100000;
    char buf[4];
    socklen_t len = sizeof(buf);
    SocketInfo info;
    SocketAttributes attributes;
    // Several calls pass null addresses, so the id has to be looked up before the arguments are
    // used: BadF must win over any complaint about them.
    const NetResult results[] = {
        SocketBind(kNone, nullptr, 0),
        SocketListen(kNone, 1),
        SocketConnect(kNone, nullptr, 0),
        SocketAccept(kNone, nullptr, nullptr),
        SocketSendTo(kNone, buf, 1, 0, false, nullptr, 0),
        SocketRecvFrom(kNone, buf, 1, 0, false, nullptr, nullptr),
        SocketShutdown(kNone, 0),
        SocketGetName(kNone, nullptr, &len),
        SocketGetHostOption(kNone, SOL_SOCKET, SO_TYPE, buf, &len),
        SocketGetInfo(kNone, info),
        SocketGetAttributes(kNone, attributes),
        SocketBytesReadable(kNone),
        SocketSetNonBlocking(kNone, true),
        SocketSetRecvTimeout(kNone, 1),
        SocketAbort(kNone, 1),
        SocketClose(kNone),
    };
    for (const NetResult& r : results) {
        EXPECT_EQ(r, NetFail(Error::BadF));
    }
}

// A connect with a timeout to an address that never answers: inside a private network namespace
// whose only route leads into a tun device nobody reads, the SYN goes nowhere.
TEST(GuestSockets, ConnectTimeoutToASilentAddressIsWouldBlock) {
    std::string skip;
    NetResult result{};
    double seconds = 0;
    std::thread inside([&] {
        // A network namespace belongs to the thread that made it; only this thread's sockets use it.
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = std::string("no private network namespace: ") + std::strerror(errno);
            return;
        }
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        // IFF_TUN asks for a device carrying IP packets, and IFF_NO_PI leaves out the extra header
        // in front of each.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "kqsilent0", IFNAMSIZ - 1);
        const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto set_address = [&](unsigned long request, const char* dotted) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, dotted, &a.sin_addr);
            // In ifreq the address and the flags share one union, so each request overwrites the
            // other's data while the interface name beside it stays valid.
            std::memcpy(&ifr.ifr_addr, &a, sizeof(a));
            return ::ioctl(ctl, request, &ifr) == 0;
        };
        // The order matters and the chain stops at the first failure: the device must exist before
        // it gets an address and mask. The flags are read last so that the union holds them for
        // the next step.
        bool ok = tun >= 0 && ::ioctl(tun, TUNSETIFF, &ifr) == 0 && set_address(SIOCSIFADDR, "10.77.0.1") &&
                  set_address(SIOCSIFNETMASK, "255.255.255.0") && ::ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
        if (ok) {
            // Adds to the flags just read, so those already set on the device are kept.
            ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
            ok = ::ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
        }
        if (!ok) {
            skip = std::string("no tun device: ") + std::strerror(errno);
        } else {
            const NetResult id = SocketCreate(AF_INET, SOCK_STREAM, 0);
            const auto s = static_cast<std::int32_t>(id.value);
            // 1.5 seconds in microseconds, the lower bound that the elapsed time is checked
            // against.
            SocketSetConnectTimeout(s, 1'500'000);
            sockaddr_in silent{};
            silent.sin_family = AF_INET;
            silent.sin_port = htons(80);
            ::inet_pton(AF_INET, "10.77.0.2", &silent.sin_addr);
            const auto t0 = Clock::now();
            result = SocketConnect(s, reinterpret_cast<const sockaddr*>(&silent), sizeof(silent));
            seconds = SecondsSince(t0);
            SocketClose(s);
        }
        ::close(ctl);
        if (tun >= 0) {
            ::close(tun);
        }
    });
    // After the join nothing else writes skip, result or seconds, so they can be read without a
    // lock.
    inside.join();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    // A connect that runs out of its own timeout reports WouldBlock, the same error as the other
    // timed calls.
    EXPECT_EQ(result, NetFail(Error::WouldBlock));
    EXPECT_GE(seconds, 1.5);
    // Far below the time Linux keeps repeating a SYN by default, so this shows that the socket's
    // own timeout ended the connect.
    EXPECT_LT(seconds, 15.0);
}

// Memory a test hands to the calls as the game's: two pages that start out inaccessible, as pages
// the GPU side holds are to the host's calls. The runtime's touch lets them go only at its
// `grant`th call and counts its calls; a `grant` of 0 refuses.
struct HeldPages {
    static constexpr std::size_t kBytes = 8192;
    HeldPages() {
        base = static_cast<std::uint8_t*>(::mmap(nullptr, kBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Set before the function is installed, since Touch follows this pointer. The destructor
        // undoes the two in the opposite order.
        held = this;
        guest_socket_touch::fake = Touch;
    }
    ~HeldPages() {
        guest_socket_touch::fake = nullptr;
        held = nullptr;
        ::munmap(base, kBytes);
    }
    // Opens the pages directly, copies and shuts them again, so filling does not go through Touch
    // and leaves the call count alone.
    void Fill(std::size_t at, const std::vector<std::uint8_t>& bytes) {
        ::mprotect(base, kBytes, PROT_READ | PROT_WRITE);
        std::memcpy(base + at, bytes.data(), bytes.size());
        ::mprotect(base, kBytes, PROT_NONE);
    }
    // Also bypasses Touch, but leaves the pages readable afterwards.
    std::vector<std::uint8_t> Read(std::size_t at, std::size_t n) const {
        ::mprotect(base, kBytes, PROT_READ);
        std::vector<std::uint8_t> out(base + at, base + at + n);
        return out;
    }
    // With a grant of 2 the first call returns true but leaves the pages shut, so the host call
    // that follows fails with EFAULT; the second call opens them. This plays pages taken back
    // between the touch and the host call.
    static bool Touch(const void* address, std::uint64_t size, int) {
        HeldPages& h = *held;
        const int call = ++h.calls;
        const auto* at = static_cast<const std::uint8_t*>(address);
        // The range must lie within the two pages, which catches a call that readies more than it
        // was given.
        EXPECT_TRUE(at >= h.base && at + size <= h.base + kBytes) << "touched memory the call was not given";
        if (h.grant == 0) {
            return false;
        }
        if (call >= h.grant) {
            ::mprotect(h.base, kBytes, PROT_READ | PROT_WRITE);
        }
        return true;
    }

    static inline HeldPages* held = nullptr;
    std::uint8_t* base = nullptr;
    // Atomic because a receive on another thread touches the pages while the test may read the
    // count.
    std::atomic<int> calls{0};
    int grant = 1;
};

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shifted term adds 1 for every 128 bytes, so neighbouring blocks differ. With seed 5,
        // byte 0 is 5 and byte 256 is 7, where a plain step of 29 would repeat 5.
        bytes[i] = static_cast<std::uint8_t>(seed + i * 29 + (i >> 7));
    }
    return bytes;
}

// A send or receive of the game's memory touches what it hands the host first; a host call that
// still fails with EFAULT (the pages were taken back in between) is made once more after a fresh
// touch, and a refusal is `Fault` with the stream's bytes left queued.
TEST(GuestSocketsReadied, CallsReadyTheirMemoryAndRetryOnceAfterEfault) {
    // The range starts at 3096 and ends at 8096: 1000 bytes lie on the first page and 4000 on the
    // second, all within the 8192.
    constexpr std::size_t kAt = 4096 - 1000; // across the page boundary
    constexpr std::size_t kLength = 5000;
    enum class Call { StreamReceive, StreamReceiveMsg, StreamSend, DatagramSend, DatagramSendMsg };
    // With one piece and a grant of 3, both attempts touch once, find the pages shut and end in
    // Fault after 2 touches. With two pieces each attempt touches twice, so the third touch falls
    // in the second attempt and the call succeeds after 4. A refusal ends the call at its first
    // touch.
    const struct {
        Call call;
        int grant;   // the touch that lets the pages go (0: none)
        int readies; // touches expected (one per piece)
        bool ok;
    } cases[] = {
        {Call::StreamReceive, 1, 1, true},    {Call::StreamReceive, 2, 2, true},
        {Call::StreamReceive, 3, 2, false},   {Call::StreamReceive, 0, 1, false},
        {Call::StreamReceiveMsg, 3, 4, true}, {Call::StreamSend, 2, 2, true},
        {Call::StreamSend, 3, 2, false},      {Call::DatagramSend, 2, 2, true},
        {Call::DatagramSendMsg, 3, 4, true},  {Call::DatagramSend, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call) << " grant " << c.grant);
        Ids ids;
        HeldPages pages;
        pages.grant = c.grant;
        const std::vector<std::uint8_t> data = Pattern(kLength, c.grant + static_cast<unsigned>(c.call) * 7);
        // The pieces of 600 and 4400 bytes adjoin, so together they cover the same 5000 bytes as
        // the single-buffer calls. The second one crosses the page boundary.
        const iovec pieces[2] = {{pages.base + kAt, 600}, {pages.base + kAt + 600, kLength - 600}};
        if (c.call == Call::StreamReceive || c.call == Call::StreamReceiveMsg) {
            const Pair pair = ConnectedPair(ids);
            ASSERT_EQ(SocketSendTo(pair.client, data.data(), data.size(), 0, false, nullptr, 0), NetOk(kLength));
            // All the bytes must be queued first. Otherwise wait-all could need several host
            // calls, and the exact number of touches checked below would not hold.
            ASSERT_TRUE(Eventually([&] { return SocketBytesReadable(pair.server).value == kLength; }));
            const NetResult r =
                c.call == Call::StreamReceive
                    ? SocketRecvFrom(pair.server, pages.base + kAt, kLength, MSG_WAITALL, false, nullptr, nullptr,
                                     Memory::Game)
                    : SocketRecvMsg(pair.server, pieces, kLength, MSG_WAITALL, false, nullptr, nullptr,
                                    Memory::Game);
            EXPECT_EQ(pages.calls.load(), c.readies);
            if (c.ok) {
                EXPECT_EQ(r, NetOk(kLength));
                EXPECT_EQ(pages.Read(kAt, kLength), data);
            } else {
                EXPECT_EQ(r, NetFail(Error::Fault));
                std::vector<std::uint8_t> kept(kLength);
                // The failed receive must not have consumed anything: an ordinary buffer now gets
                // all 5000 bytes.
                EXPECT_EQ(SocketRecvFrom(pair.server, kept.data(), kept.size(), MSG_WAITALL, false, nullptr, nullptr),
                          NetOk(kLength));
                EXPECT_EQ(kept, data);
            }
        } else if (c.call == Call::StreamSend) {
            const Pair pair = ConnectedPair(ids);
            pages.Fill(kAt, data);
            const NetResult r = SocketSendTo(pair.client, pages.base + kAt, kLength, 0, false, nullptr, 0,
                                             Memory::Game);
            EXPECT_EQ(pages.calls.load(), c.readies);
            if (c.ok) {
                EXPECT_EQ(r, NetOk(kLength));
                std::vector<std::uint8_t> got(kLength);
                EXPECT_EQ(SocketRecvFrom(pair.server, got.data(), got.size(), MSG_WAITALL, false, nullptr, nullptr),
                          NetOk(kLength));
                EXPECT_EQ(got, data);
            } else {
                EXPECT_EQ(r, NetFail(Error::Fault));
            }
        } else {
            const std::int32_t receiver = ids.Take(SocketCreate(AF_INET, SOCK_DGRAM, 0));
            const std::int32_t sender = ids.Take(SocketCreate(AF_INET, SOCK_DGRAM, 0));
            const Address any = Loopback(AF_INET);
            ASSERT_EQ(SocketBind(receiver, any.sa(), any.len), NetOk(0));
            const Address to = NameOf(receiver);
            pages.Fill(kAt, data);
            const NetResult r = c.call == Call::DatagramSend
                                    ? SocketSendTo(sender, pages.base + kAt, kLength, 0, false, to.sa(), to.len,
                                                   Memory::Game)
                                    : SocketSendMsg(sender, pieces, kLength, 0, false, to.sa(), to.len,
                                                    Memory::Game);
            EXPECT_EQ(pages.calls.load(), c.readies);
            if (c.ok) {
                EXPECT_EQ(r, NetOk(kLength));
                // One byte more than was sent, so a datagram that came out too long would be seen
                // and not cut to the expected size.
                std::vector<std::uint8_t> got(kLength + 1);
                EXPECT_EQ(SocketRecvFrom(receiver, got.data(), got.size(), 0, false, nullptr, nullptr),
                          NetOk(kLength));
                got.resize(kLength);
                EXPECT_EQ(got, data);
            } else {
                EXPECT_EQ(r, NetFail(Error::Fault));
            }
        }
    }
}

// A blocking receive touches its memory at each host attempt: the pages are let go only at the
// second touch, whether the first attempt came before the peer's bytes (and found none) or
// after them (and failed with EFAULT). A long receive hands the host at most kReadyWindow bytes
// per call and wait-all gathers the rest.
TEST(GuestSocketsReadied, BlockingReceiveReadiesAtEachAttempt) {
    Ids ids;
    const Pair pair = ConnectedPair(ids);
    HeldPages pages;
    // Opening at the second touch means that the receive cannot succeed on its first attempt,
    // whatever the timing.
    pages.grant = 2;
    const std::vector<std::uint8_t> data = Pattern(3000, 5);
    NetResult r{};
    std::thread receiver([&] {
        r = SocketRecvFrom(pair.server, pages.base + 2000, data.size(), MSG_WAITALL, false, nullptr, nullptr,
                           Memory::Game);
    });
    ASSERT_TRUE(BlockedIn(pair.server));
    ASSERT_EQ(SocketSendTo(pair.client, data.data(), data.size(), 0, false, nullptr, 0), NetOk(3000));
    receiver.join();
    EXPECT_EQ(r, NetOk(3000));
    // Only a minimum is checked, since the number of attempts depends on how the bytes arrive.
    EXPECT_GE(pages.calls.load(), 2);
    EXPECT_EQ(pages.Read(2000, data.size()), data);

    // Wait-all over more than one window: several host calls, every byte in order.
    const std::size_t big = kReadyWindow + 70000;
    const std::vector<std::uint8_t> many = Pattern(big, 9);
    std::vector<std::uint8_t> got(big);
    NetResult sent{};
    std::thread sender([&] { sent = SocketSendTo(pair.client, many.data(), many.size(), 0, false, nullptr, 0); });
    // Takes the place of the HeldPages function for this part and refuses any touch larger than
    // the window. A receive that readied its whole buffer at once would therefore fail with Fault.
    guest_socket_touch::fake = [](const void*, std::uint64_t size, int) { return size <= kReadyWindow; };
    const NetResult all = SocketRecvFrom(pair.server, got.data(), got.size(), MSG_WAITALL, false, nullptr, nullptr,
                                         Memory::Game);
    guest_socket_touch::fake = nullptr;
    sender.join();
    EXPECT_EQ(sent, NetOk(static_cast<std::int64_t>(big)));
    EXPECT_EQ(all, NetOk(static_cast<std::int64_t>(big)));
    EXPECT_EQ(got, many);
}

} // namespace guest_socket_test
} // namespace Core::Net
