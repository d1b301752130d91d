// The P2P transport over real loopback sockets: two transports talk to each other, and a plain UDP
// socket of the test stands in for a peer where raw frames must be read or forged. Every wait is
// for the event itself (a flag, a reply, a state), with a generous limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <netinet/in.h>
#include <thread>

#include "core/net/p2p_peer_rule.h"
#include "core/net/p2p_transport.h"

using namespace Core::Net::P2P;
using Core::Net::Host::Error;
using Bytes = std::vector<std::uint8_t>;
namespace Host = Core::Net::Host;

namespace p2p_transport_test {

// Also the default limit of RawPeer::Receive, where the seconds convert to milliseconds without
// loss.
constexpr auto kLimit = std::chrono::seconds(20);

// Polls `done` on the calling thread about once a millisecond and gives false once the limit has
// passed. The condition runs at least once and is not called again after it returned true. Callers
// rely on this, because several conditions have side effects: they receive a packet, append to a
// buffer or send bytes.
bool WaitUntil(const std::function<bool()>& done) {
    // The steady clock keeps a change of the wall clock from shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Byte i of the key is seed * 7 + i, cut to eight bits: KeyOf(1) starts 7, 8, 9 and KeyOf(2)
// starts 14, 15, 16. The small seeds used here differ in the first byte already, so their keys are
// distinct, and both ends can build the same key from the seed alone.
P2PKey KeyOf(std::uint8_t seed) {
    P2PKey key;
    for (std::size_t i = 0; i < key.value.size(); ++i) {
        key.value[i] = static_cast<std::uint8_t>(seed * 7 + i);
    }
    return key;
}

// Byte i is seed + i * 31 modulo 256, so Pattern(3, 1) is 1, 32, 63. The sequence repeats after
// 256 bytes, and the first byte equals the seed, which lets a test tell apart payloads of equal
// length.
Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 31);
    }
    return b;
}

// Port 0 leaves the choice to the host at bind time. The real port must then be read back, as
// Node::Address and the RawPeer constructor do.
Endpoint Loopback(std::uint16_t port) {
    return Endpoint::IPv4("127.0.0.1", port);
}

TransportConfig TestConfig() {
    TransportConfig config;
    // The fifth byte of a signalling packet names its channel, and a shorter packet goes to
    // channel 0. {'P','E','L','O',1,i} thus lands on channel 1, while the Sync marker, with 0 in
    // that place, lands on channel 0.
    config.classify_signaling = [](std::span<const std::uint8_t> p) -> std::uint64_t {
        return p.size() >= 5 ? p[4] : 0;
    };
    return config;
}

// One end of a conversation: a transport on its own loopback port, together with the keyring its
// codec reads. The test holds the same keyring object, so keys set or removed after construction
// take effect on the running transport.
struct Node {
    std::shared_ptr<Keyring> keyring = std::make_shared<Keyring>();
    std::shared_ptr<Transport> transport;

    explicit Node(TransportConfig config = TestConfig()) {
        // This setting is not tied to one transport. A test that turns it off has to turn it on
        // again before its nodes talk over loopback.
        SetLoopbackPeers(true); // the nodes are peers on this host's loopback
        // Starts as a failure, so the check below passes only if Create really wrote Ok.
        Error error = Error::Inval;
        transport = Transport::Create(AF_INET, Loopback(0), std::make_unique<FramingCodec>(keyring, nullptr),
                                      std::move(config), error);
        EXPECT_EQ(error, Error::Ok);
    }
    // The transport was created with port 0, so peers need the port the host picked.
    Endpoint Address() const { return Loopback(transport->BoundPort()); }
};

// A plain UDP socket standing in for a peer.
struct RawPeer {
    Host::NativeSocket fd = Host::InvalidSocket;
    Endpoint address;

    RawPeer() {
        Error error;
        fd = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, error);
        const Endpoint any = Loopback(0);
        EXPECT_EQ(Host::Bind(fd, any.Sockaddr(), any.Length()), Error::Ok);
        // The bind asked for port 0. getsockname tells which port was assigned, and that becomes
        // the address other sockets send to.
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        address = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&local), length);
    }
    ~RawPeer() { Host::CloseSocket(fd); }

    // Returns void because a gtest ASSERT leaves the function with a plain return.
    void Send(const Bytes& frame, const Endpoint& to) const {
        ASSERT_EQ(Host::SendTo(fd, frame.data(), frame.size(), 0, to.Sockaddr(), to.Length()).error, Error::Ok);
    }
    // The next datagram, or nothing within `limit`.
    std::optional<Bytes> Receive(std::chrono::milliseconds limit = kLimit) const {
        // Nothing in the test signals this handle, so the wait ends through the socket or the time
        // limit.
        Host::WakeHandle never;
        if (Host::WaitOne(fd, Host::Readable, never, std::chrono::steady_clock::now() + limit) !=
            Host::WaitResult::Ready) {
            return std::nullopt;
        }
        // Larger than the largest UDP datagram, so a frame is not cut short. The buffer shrinks to
        // the received size afterwards.
        Bytes buffer(70000);
        const auto r = Host::RecvFrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
        if (r.error != Error::Ok) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(r.value));
        return buffer;
    }
};

// Sends a signalling packet from `from` to `to` and waits until `to` has taken it off the wire:
// every frame `from` sent earlier has been handled by then (one socket pair, in order).
void Sync(Node& from, Node& to) {
    // Shared by the calls of the whole test program, so successive markers differ and a marker
    // from an earlier call is not taken for the current one.
    static std::uint8_t serial = 0;
    // The fifth byte is 0, which TestConfig maps to channel 0. Packets waiting on the channels a
    // test examines stay untouched.
    const Bytes marker{'S', 'Y', 'N', 'C', 0, ++serial};
    ASSERT_EQ(from.transport->SendSignaling(marker, to.Address()), Error::Ok);
    Bytes got;
    Endpoint sender;
    // A packet on channel 0 that is not this marker is taken off the queue and discarded by the
    // comparison. Tests should therefore not expect to read channel 0 packets after a Sync.
    ASSERT_TRUE(WaitUntil([&] { return to.transport->RecvSignaling(0, got, sender) && got == marker; }));
}

// Empties the receive queue without waiting. It sees just what has arrived so far, so callers
// first make sure of arrival with Sync, a readable flag or a later marker datagram.
std::vector<Bytes> DrainDatagrams(DatagramSocket& s) {
    std::vector<Bytes> out;
    for (;;) {
        // A new buffer for each round, since the previous one was moved into the result.
        Bytes buffer(70000);
        const IoResult r = s.RecvFrom(buffer, false, nullptr, nullptr);
        if (r.error != Error::Ok) {
            // WouldBlock is how an empty queue reports itself. Another error also ends the loop
            // but fails the test.
            EXPECT_EQ(r.error, Error::WouldBlock);
            return out;
        }
        buffer.resize(r.bytes);
        out.push_back(std::move(buffer));
    }
}

// A stream frame around a TCP segment: the marker, flags with stream nibble 7 + mode.
Bytes StreamFrame(const Bytes& segment, std::uint8_t mode = 0) {
    Bytes frame(2 + segment.size());
    frame[0] = 0xFF;
    // The low nibble is 7 for a plain stream frame. Mode adds 1 for encryption and 2 for a
    // signature, so a signed segment (mode 2) gives 0x80 | 9 = 0x89.
    frame[1] = static_cast<std::uint8_t>(0x80 | (7 + mode));
    std::copy(segment.begin(), segment.end(), frame.begin() + 2);
    return frame;
}

// Takes plain stream frames only: a protected one has nibble 8, 9 or 10 and yields nothing,
// because its segment must first go through UnprotectPayload.
std::optional<TcpSegment> SegmentOfFrame(const Bytes& frame) {
    if (frame.size() < 2 || frame[0] != 0xFF || (frame[1] & 0x0F) != 7) {
        return std::nullopt;
    }
    return ParseTcpSegment(std::span(frame).subspan(2));
}

// A connection from `a` to a listener of `b` on `vport`, accepted when `accept` is set.
struct StreamPair {
    std::shared_ptr<StreamSocket> client;
    // Stays null when Connect was asked not to accept.
    std::shared_ptr<StreamSocket> server;
};

// The client is already connected before Accept is called: the transport finishes the handshake
// for a queued connection. With `accept` false the connection is therefore established but still
// waits in the listener's queue. The checks are EXPECTs because an ASSERT cannot be used in a
// function that returns a value.
StreamPair Connect(Node& a, Node& b, const std::shared_ptr<StreamSocket>& listener, bool accept = true) {
    StreamPair pair;
    pair.client = a.transport->CreateStream();
    EXPECT_EQ(pair.client->Connect(b.Address(), listener->BoundVport()), Error::InProgress);
    EXPECT_TRUE(WaitUntil([&] { return pair.client->ConnectResult() != Error::InProgress; }));
    EXPECT_EQ(pair.client->ConnectResult(), Error::Ok);
    if (accept) {
        EXPECT_TRUE(WaitUntil([&] { return (listener->Events() & Host::EvIn) != 0; }));
        Error error = Error::Inval;
        pair.server = listener->Accept(nullptr, nullptr, error);
        EXPECT_EQ(error, Error::Ok);
    }
    return pair;
}

// Collects at least n bytes. The last read may bring more than n, and the extra bytes are kept, so
// a caller's comparison also catches surplus data.
Bytes ReadExactly(StreamSocket& s, std::size_t n) {
    Bytes out;
    Bytes buffer(65536);
    EXPECT_TRUE(WaitUntil([&] {
        const IoResult r = s.Recv(buffer, false);
        if (r.error == Error::Ok) {
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.bytes));
        }
        // Stops on enough data, on an error other than WouldBlock, or on Ok with zero bytes, which
        // is the end of the stream. The last two save the full time limit when the missing bytes
        // can no longer come; the caller's comparison then shows the shortage.
        return out.size() >= n || (r.error != Error::Ok && r.error != Error::WouldBlock) ||
               (r.error == Error::Ok && r.bytes == 0);
    }));
    return out;
}

// Send may take only part of the span, so `sent` marks where the next attempt resumes. WouldBlock
// means try again later, while another error ends the wait.
void WriteAll(StreamSocket& s, const Bytes& data) {
    std::size_t sent = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const IoResult r = s.Send(std::span(data).subspan(sent));
        if (r.error == Error::Ok) {
            sent += r.bytes;
        }
        return sent == data.size() || (r.error != Error::Ok && r.error != Error::WouldBlock);
    }));
    // The wait also succeeds on a send error, so the count has to be checked separately.
    ASSERT_EQ(sent, data.size());
}

TEST(P2PTransport, AutomaticDatagramVportsAscendAndTheFirstSendBinds) {
    Node a;
    auto s1 = a.transport->CreateDatagram();
    auto s2 = a.transport->CreateDatagram();
    auto s3 = a.transport->CreateDatagram();
    EXPECT_EQ(s1->Bind(0), Error::Ok);
    EXPECT_EQ(s1->BoundVport(), 32768);
    // A socket that already has a vport refuses a second bind, even an automatic one.
    EXPECT_EQ(s1->Bind(0), Error::Inval);
    EXPECT_EQ(s2->BoundVport(), 0);
    // No destination is given and no peer is set. The automatic bind still happens and takes the
    // next vport, 32768 + 1.
    EXPECT_EQ(s2->SendTo(Bytes{1}, nullptr, 9, {}).error, Error::DestAddrReq); // binds before it fails
    EXPECT_EQ(s2->BoundVport(), 32769);
    EXPECT_EQ(s3->Bind(32768), Error::AddrInUse);
    // Vport 0 asks for an automatic choice in Bind, but as a destination it is refused, both for a
    // fixed peer and for a single send.
    EXPECT_EQ(s3->SetPeer(a.Address(), 0), Error::AddrNotAvail);
    const Endpoint to = Loopback(9);
    EXPECT_EQ(s3->SendTo(Bytes{1}, &to, 0, {}).error, Error::AddrNotAvail);

    auto stream = a.transport->CreateStream();
    EXPECT_EQ(stream->Bind(0), Error::Ok);
    // Automatic stream vports start at 49152, apart from the datagram range that starts at 32768.
    EXPECT_EQ(stream->BoundVport(), 49152);
    auto other = a.transport->CreateStream();
    EXPECT_EQ(other->Bind(32768), Error::Ok) << "stream and datagram vports are separate spaces";
    EXPECT_EQ(a.transport->CreateStream()->Bind(49152), Error::AddrInUse);

    s1->Close();
    auto s4 = a.transport->CreateDatagram();
    EXPECT_EQ(s4->Bind(32768), Error::Ok) << "a closed socket gives its vport back";
}

// Every frame passes the peer address rule at the one send step: signalling to a group, the
// limited broadcast address or this transport's own endpoint gets nothing (counted as sent, told
// once per address), the game's own datagram to its own endpoint arrives, and a loopback peer is
// one only while the online service is on this host.
TEST(P2PTransport, TheSendStepRefusesWhatNoPeerCanHoldAndTellsItOnce) {
    // The callback captures the mutex and the list by reference. Both are declared before the
    // node, so they are destroyed after it, and the lock covers a report from whichever thread the
    // transport uses.
    std::mutex mutex;
    std::vector<std::string> told;
    TransportConfig config = TestConfig();
    config.refused = [&](const Endpoint& to, const char* why) {
        std::lock_guard lock(mutex);
        told.push_back(std::to_string(to.Port()) + " " + why);
    };
    Node a(std::move(config));
    Node b;
    const Bytes hello{'P', 'E', 'L', 'O', 1, 1}; // channel 1, which the markers do not use
    EXPECT_EQ(a.transport->SendSignaling(hello, a.Address()), Error::Ok);
    EXPECT_EQ(a.transport->SendSignaling(hello, Endpoint::IPv4("224.0.0.1", 9000)), Error::Ok);
    // The same group address on another port. It is absent from the expected list below, which
    // shows that the once-per-address rule ignores the port.
    EXPECT_EQ(a.transport->SendSignaling(hello, Endpoint::IPv4("224.0.0.1", 9001)), Error::Ok);
    // Unfiltered, the host would refuse this one without SO_BROADCAST.
    EXPECT_EQ(a.transport->SendSignaling(hello, Endpoint::IPv4("255.255.255.255", 9000)), Error::Ok);
    // The game's own datagram goes out after the refused signalling would have: once it is here, the
    // signalling to this endpoint is known not to have been sent.
    auto own = a.transport->CreateDatagram();
    ASSERT_EQ(own->Bind(7), Error::Ok);
    const Endpoint self = a.Address();
    EXPECT_EQ(own->SendTo(Bytes{'m', 'e'}, &self, 7, {}).bytes, 2u);
    ASSERT_TRUE(WaitUntil([&] { return own->Events() & Host::EvIn; }));
    Bytes got;
    Endpoint sender;
    // The packet sent first to this endpoint would wait on channel 1 if it had gone out.
    EXPECT_FALSE(a.transport->RecvSignaling(1, got, sender));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(told, (std::vector<std::string>{std::to_string(a.transport->BoundPort()) +
                                                      " this game's own P2P endpoint",
                                                  "9000 a multicast address",
                                                  "9000 the limited broadcast address"}));
        // The second half expects just its own report, so the first three are removed.
        told.clear();
    }

    // With loopback peers off, a send to node b is refused in the same quiet way: Ok to the caller
    // and nothing on the wire.
    SetLoopbackPeers(false);
    EXPECT_EQ(a.transport->SendSignaling(hello, b.Address()), Error::Ok);
    // Has to come before Sync, whose marker goes to a loopback address itself and would otherwise
    // be swallowed.
    SetLoopbackPeers(true);
    Sync(a, b);
    EXPECT_FALSE(b.transport->RecvSignaling(1, got, sender)) << "nothing came before the marker";
    std::lock_guard lock(mutex);
    // The marker sent by Sync added no report, so the refusal to b stands alone.
    EXPECT_EQ(told, (std::vector<std::string>{std::to_string(b.transport->BoundPort()) +
                                                  " a loopback address while the online service is not on this host"}));
}

TEST(P2PTransport, DatagramQueueHoldsAtMost40960PayloadBytes) {
    Node a, b;
    auto receiver = b.transport->CreateDatagram();
    ASSERT_EQ(receiver->Bind(100), Error::Ok);
    // An empty datagram socket is writable but not readable.
    EXPECT_EQ(receiver->Events(), Host::EvOut);
    auto sender = a.transport->CreateDatagram();
    const Endpoint to = b.Address();
    // Fills 40 * 1000 = 40000 of the 40960 bytes. The index as seed makes each datagram
    // recognisable.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(sender->SendTo(Pattern(1000, static_cast<std::uint8_t>(i)), &to, 100, {}).bytes, 1000u);
    }
    // 40000 + 961 = 40961 is one byte over, so this one is dropped at the receiver. The 960 bytes
    // that follow bring the queue to exactly 40960 and fit. One refused datagram does not close
    // the queue to a smaller one.
    EXPECT_EQ(sender->SendTo(Pattern(961), &to, 100, {}).bytes, 961u) << "a dropped datagram still counts as sent";
    EXPECT_EQ(sender->SendTo(Pattern(960), &to, 100, {}).bytes, 960u);
    Sync(a, b);
    EXPECT_EQ(receiver->Events(), Host::EvIn | Host::EvOut);
    EXPECT_TRUE(receiver->Flags().readable.Get());

    const auto got = DrainDatagrams(*receiver);
    // The 40 large datagrams plus the one of 960 bytes; the one of 961 is missing.
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(got[39], Pattern(1000, 39));
    EXPECT_EQ(got[40], Pattern(960));
    // Taking the last datagram clears the readable flag, so a waiter is not woken for an empty
    // queue.
    EXPECT_FALSE(receiver->Flags().readable.Get());
    EXPECT_EQ(receiver->Events(), Host::EvOut);
}

TEST(P2PTransport, PeekKeepsADatagramAndAShortReadLosesItsRest) {
    Node a, b;
    auto receiver = b.transport->CreateDatagram();
    ASSERT_EQ(receiver->Bind(7), Error::Ok);
    auto sender = a.transport->CreateDatagram();
    ASSERT_EQ(sender->Bind(55), Error::Ok);
    const Endpoint to = b.Address();
    sender->SendTo(Pattern(100, 1), &to, 7, {});
    sender->SendTo(Pattern(20, 2), &to, 7, {});
    Sync(a, b);

    // Smaller than the first datagram of 100 bytes, so both the peek and the read are short.
    Bytes buffer(10);
    Endpoint from;
    std::uint16_t from_vport = 0;
    // The peek reports the sender's endpoint and vport along with the first 10 bytes and leaves
    // the datagram at the head of the queue.
    IoResult r = receiver->RecvFrom(buffer, true, &from, &from_vport);
    EXPECT_EQ(r.bytes, 10u);
    EXPECT_EQ(from, a.Address());
    EXPECT_EQ(from_vport, 55);
    // Reads the same datagram from its start, not from byte 10, and removes it whole.
    r = receiver->RecvFrom(buffer, false, nullptr, nullptr);
    EXPECT_EQ(r.bytes, 10u);
    const Bytes first = Pattern(100, 1);
    EXPECT_EQ(buffer, Bytes(first.begin(), first.begin() + 10));
    // Has room for the 90 bytes left over, so if they had been kept they would appear here instead
    // of the second datagram.
    Bytes rest(100);
    r = receiver->RecvFrom(rest, false, nullptr, nullptr);
    ASSERT_EQ(r.bytes, 20u) << "the uncopied 90 bytes of the first datagram are gone";
    rest.resize(20);
    EXPECT_EQ(rest, Pattern(20, 2));
}

TEST(P2PTransport, AConnectedDatagramSocketTakesOnlyItsPeersVport) {
    Node a, b;
    auto receiver = b.transport->CreateDatagram();
    ASSERT_EQ(receiver->Bind(7), Error::Ok);
    auto right = a.transport->CreateDatagram();
    // Sends from the same endpoint as `right` and differs in its vport alone, so the filter has to
    // compare more than the address.
    auto wrong = a.transport->CreateDatagram();
    ASSERT_EQ(right->Bind(200), Error::Ok);
    ASSERT_EQ(wrong->Bind(201), Error::Ok);
    ASSERT_EQ(receiver->SetPeer(a.Address(), 200), Error::Ok);
    ASSERT_EQ(right->SetPeer(b.Address(), 7), Error::Ok);
    const Endpoint to = b.Address();
    // The wanted datagram is sent between two unwanted ones, which shows that filtering neither
    // stops at the first mismatch nor ends after the first match.
    wrong->SendTo(Bytes{1}, &to, 7, {});
    right->SendTo(Bytes{2}, nullptr, 0, {}); // to the connected peer
    wrong->SendTo(Bytes{3}, &to, 7, {});
    Sync(a, b);
    EXPECT_EQ(DrainDatagrams(*receiver), std::vector<Bytes>{Bytes{2}});
    Endpoint peer;
    std::uint16_t vport = 0;
    ASSERT_TRUE(receiver->GetPeer(peer, vport));
    EXPECT_EQ(peer, a.Address());
    EXPECT_EQ(vport, 200);
}

TEST(P2PTransport, SignalingPacketsQueuePerChannelUpToTheLimit) {
    TransportConfig config = TestConfig();
    config.signaling_queue_packets = 4;
    // The lowered limit applies to the receiving node alone; `a` keeps the default.
    Node a, b(config);
    // Six packets for a queue of four: 0 to 3 are kept and 4 and 5 are dropped, so a full queue
    // refuses the newest packets instead of pushing out the oldest.
    for (std::uint8_t i = 0; i < 6; ++i) {
        ASSERT_EQ(a.transport->SendSignaling(Bytes{'P', 'E', 'L', 'O', 1, i}, b.Address()), Error::Ok);
    }
    // Channel 2 has a queue of its own, so the full channel 1 does not affect it.
    a.transport->SendSignaling(Bytes{'P', 'E', 'L', 'O', 2, 9}, b.Address());
    a.transport->SendSignaling(Bytes{'P', 'E', 'L', 'O', 3}, b.Address()); // no channel 3: dropped
    Sync(a, b);
    Bytes got;
    Endpoint from;
    for (std::uint8_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(b.transport->RecvSignaling(1, got, from));
        EXPECT_EQ(got, (Bytes{'P', 'E', 'L', 'O', 1, i}));
        EXPECT_EQ(from, a.Address()) << "each packet comes with its sender for the signalling layer to check";
    }
    EXPECT_FALSE(b.transport->RecvSignaling(1, got, from)) << "packets beyond the limit are dropped";
    ASSERT_TRUE(b.transport->RecvSignaling(2, got, from));
    EXPECT_EQ(got, (Bytes{'P', 'E', 'L', 'O', 2, 9}));
    EXPECT_FALSE(b.transport->RecvSignaling(3, got, from));
    // Channel 0 is empty because Sync has already taken its marker.
    EXPECT_FALSE(b.transport->RecvSignaling(0, got, from));
}

TEST(P2PTransport, StreamConnectAcceptTransferAndShutdown) {
    Node a, b;
    auto listener = b.transport->CreateStream();
    ASSERT_EQ(listener->Bind(3000), Error::Ok);
    ASSERT_EQ(listener->Listen(1000), Error::Ok);
    // A listener without a finished connection reports nothing, not even writable.
    EXPECT_EQ(listener->Events(), 0u);
    // A listening socket cannot also start a connection.
    EXPECT_EQ(listener->Connect(a.Address(), 5), Error::Inval);

    auto client = a.transport->CreateStream();
    // A refused destination leaves the socket unused, so the valid Connect on the next line can
    // still go ahead.
    EXPECT_EQ(client->Connect(b.Address(), 0), Error::AddrNotAvail);
    ASSERT_EQ(client->Connect(b.Address(), 3000), Error::InProgress);
    // The handshake may finish between the two calls, so either answer is right: Already while it
    // is in progress, IsConn once it is done.
    const Error again = client->Connect(b.Address(), 3000);
    EXPECT_TRUE(again == Error::Already || again == Error::IsConn) << static_cast<int>(again);
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectResult() != Error::InProgress; }));
    ASSERT_EQ(client->ConnectResult(), Error::Ok);
    EXPECT_EQ(client->Connect(b.Address(), 3000), Error::IsConn);

    ASSERT_TRUE(WaitUntil([&] { return listener->Events() == Host::EvIn; }));
    Endpoint from;
    std::uint16_t from_vport = 0;
    Error error = Error::Inval;
    auto server = listener->Accept(&from, &from_vport, error);
    ASSERT_EQ(error, Error::Ok);
    EXPECT_EQ(from, a.Address());
    // The client did not bind, so Connect gave it a vport, and the listener's side sees that one.
    EXPECT_EQ(from_vport, client->BoundVport());
    // The accepted socket shares the listener's vport instead of taking a new one.
    EXPECT_EQ(server->BoundVport(), 3000);
    // The one queued connection is gone: Accept gives null with WouldBlock, and the readable flag
    // is cleared with it.
    EXPECT_EQ(listener->Accept(nullptr, nullptr, error), nullptr);
    EXPECT_EQ(error, Error::WouldBlock);
    EXPECT_FALSE(listener->Flags().readable.Get());

    const Bytes data = Pattern(100000, 3);
    // Writing runs beside reading, so the transfer does not depend on 100000 bytes fitting into
    // the buffers before the first read.
    std::thread writer([&] { WriteAll(*client, data); });
    EXPECT_EQ(ReadExactly(*server, data.size()), data);
    writer.join();

    // 1 ends the sending side: the peer gets a FIN, while this end can still receive.
    ASSERT_EQ(client->Shutdown(1), Error::Ok);
    ASSERT_TRUE(WaitUntil([&] { return (server->Events() & Host::EvHup) != 0; }));
    Bytes buffer(16);
    EXPECT_EQ(server->Recv(buffer, false).bytes, 0u) << "the FIN reads as the end of the stream";
    // 0 and 1 are accepted in this test; 3 is outside the valid range.
    EXPECT_EQ(server->Shutdown(3), Error::Inval);
    WriteAll(*server, Bytes{9, 8, 7});
    EXPECT_EQ(ReadExactly(*client, 3), (Bytes{9, 8, 7})) << "a half-closed stream still carries the other way";

    // 0 ends the receiving side. Reads then give Ok with zero bytes instead of WouldBlock, and the
    // socket counts as readable so that a poller notices the end.
    ASSERT_EQ(client->Shutdown(0), Error::Ok);
    EXPECT_EQ(client->Recv(buffer, false).bytes, 0u);
    EXPECT_EQ(client->Recv(buffer, false).error, Error::Ok);
    EXPECT_NE(client->Events() & Host::EvIn, 0u);

    // Closing the accepted socket leaves the listener's vport owned.
    server->Close();
    // Closing twice must not release the shared vport, which the listener still holds.
    server->Close();
    EXPECT_EQ(b.transport->CreateStream()->Bind(3000), Error::AddrInUse);
}

TEST(P2PTransport, ASynBeyondTheBacklogIsDroppedAndOneToNoListenerDrawsAReset) {
    Node b;
    RawPeer raw;
    auto listener = b.transport->CreateStream();
    ASSERT_EQ(listener->Bind(4000), Error::Ok);
    ASSERT_EQ(listener->Listen(0), Error::Ok); // backlog 1

    const PseudoHeader pseudo{AF_INET, {127, 0, 0, 1}, {127, 0, 0, 1}};
    // The first SYN takes the one backlog place; the handshake is left half open.
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 700, 4000, 1000, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    const auto syn_ack = raw.Receive();
    ASSERT_TRUE(syn_ack);
    const auto first = SegmentOfFrame(*syn_ack);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags, TcpFlag::Syn | TcpFlag::Ack);
    // A SYN takes up one sequence number, so the answer to sequence 1000 acknowledges 1001. The
    // reset further down acknowledges 9000 + 1 in the same way.
    EXPECT_EQ(first->ack, 1001u);

    // A second one finds the backlog full: no answer at all. A SYN to a vport nobody listens on
    // follows it and is answered with RST+ACK, so the first reply seen must be that one.
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 701, 4000, 5000, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 702, 4001, 9000, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    std::optional<TcpSegment> reply;
    std::optional<Bytes> frame;
    do { // skip retransmitted SYN+ACKs of the half-open connection
        frame = raw.Receive();
        ASSERT_TRUE(frame);
        reply = SegmentOfFrame(*frame);
        ASSERT_TRUE(reply);
    } while (reply->dst_port == 700);
    // Vport 701 sent its SYN before 702. An answer to it would have come first and failed this
    // check.
    EXPECT_EQ(reply->dst_port, 702);
    EXPECT_EQ(reply->src_port, 4001);
    EXPECT_EQ(reply->flags, TcpFlag::Rst | TcpFlag::Ack);
    EXPECT_EQ(reply->ack, 9001u);

    // A stray reset gets no answer; the next reply is again one for a SYN.
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 703, 4002, 1, 0, TcpFlag::Rst, 0, std::nullopt, {})),
             b.Address());
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 704, 4002, 77, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    do {
        frame = raw.Receive();
        ASSERT_TRUE(frame);
        reply = SegmentOfFrame(*frame);
        ASSERT_TRUE(reply);
    } while (reply->dst_port == 700);
    // A reply to the reset would carry vport 703 and arrive before this one.
    EXPECT_EQ(reply->dst_port, 704);
}

TEST(P2PTransport, ClosingAListenerResetsWhatItQueued) {
    Node a, b;
    auto listener = b.transport->CreateStream();
    // Listening without a bind takes an automatic vport, the first of the stream range.
    ASSERT_EQ(listener->Listen(2), Error::Ok);
    EXPECT_EQ(listener->BoundVport(), 49152);
    // Both connections are complete from the client's view but have not been accepted, so the
    // listener is still responsible for them when it closes.
    const auto one = Connect(a, b, listener, false);
    const auto two = Connect(a, b, listener, false);
    listener->Close();
    for (const auto& pair : {one, two}) {
        ASSERT_TRUE(WaitUntil([&] { return pair.client->State() == TcpState::Closed; }));
        // The handshake had succeeded, so the loss is reported as ConnReset. The late attempt
        // below meets a vport without listener during its handshake and gets ConnRefused.
        EXPECT_EQ(pair.client->ConnectResult(), Error::ConnReset);
        EXPECT_NE(pair.client->Events() & Host::EvErr, 0u);
    }
    auto late = a.transport->CreateStream();
    ASSERT_EQ(late->Connect(b.Address(), 49152), Error::InProgress);
    ASSERT_TRUE(WaitUntil([&] { return late->ConnectResult() != Error::InProgress; }));
    EXPECT_EQ(late->ConnectResult(), Error::ConnRefused);
    // An unconnected stream socket reports no events, not even writable.
    EXPECT_EQ(a.transport->CreateStream()->Events(), 0u);
}

TEST(P2PTransport, StreamsSurviveOutgoingLoss) {
    Node a, b;
    // Loss on both nodes hits data, acknowledgements and the handshake alike. The test therefore
    // waits on stream state alone: Sync sends its marker once, and a lost marker would not be
    // repeated.
    a.transport->SetOutgoingLossForTesting(0.1);
    b.transport->SetOutgoingLossForTesting(0.1);
    auto listener = b.transport->CreateStream();
    ASSERT_EQ(listener->Listen(4), Error::Ok);
    auto client = a.transport->CreateStream();
    ASSERT_EQ(client->Connect(b.Address(), listener->BoundVport()), Error::InProgress);
    ASSERT_TRUE(WaitUntil([&] { return listener->Events() == Host::EvIn; }));
    Error error;
    auto server = listener->Accept(nullptr, nullptr, error);
    ASSERT_TRUE(server);
    const Bytes data = Pattern(48000, 5);
    std::thread writer([&] { WriteAll(*client, data); });
    EXPECT_EQ(ReadExactly(*server, data.size()), data);
    writer.join();
}

TEST(P2PTransport, ProtectedFramesCarryNibbleSixAndDecodeOnAPeer) {
    Node a, b;
    RawPeer raw;
    const P2PKey key = KeyOf(1);
    // The raw peer has no key entry of its own; the wildcard key is what lets `a` protect frames
    // sent to it.
    a.keyring->SetWildcardKey(key);
    b.keyring->SetWildcardKey(key);
    auto receiver = b.transport->CreateDatagram();
    ASSERT_EQ(receiver->Bind(30), Error::Ok);
    // The pair is encryption, then signature.
    receiver->SetProtection({true, true});
    auto sender = a.transport->CreateDatagram();
    ASSERT_EQ(sender->Bind(31), Error::Ok);
    sender->SetProtection({true, true});
    const Bytes secret = Pattern(64, 9);
    const Endpoint to_b = b.Address();
    ASSERT_EQ(sender->SendTo(secret, &to_b, 30, {}).error, Error::Ok);
    // The same payload goes to the raw socket, where the bytes on the wire can be inspected.
    ASSERT_EQ(sender->SendTo(secret, &raw.address, 30, {}).error, Error::Ok);

    const auto wire = raw.Receive();
    ASSERT_TRUE(wire);
    ASSERT_GE(wire->size(), 6u);
    // Plain datagrams have nibble 3, encryption adds 1 and a signature adds 2, so both together
    // give 6.
    EXPECT_EQ((*wire)[1] & 0x0F, 6) << "encrypted and signed datagram";
    EXPECT_EQ(std::search(wire->begin(), wire->end(), secret.begin(), secret.end()), wire->end())
        << "the payload never appears in clear";
    ASSERT_TRUE(WaitUntil([&] { return receiver->Flags().readable.Get(); }));
    EXPECT_EQ(DrainDatagrams(*receiver), std::vector<Bytes>{secret});

    // Streams too: the SYN leaves protected.
    auto stream = a.transport->CreateStream();
    stream->SetProtection({true, true});
    ASSERT_EQ(stream->Connect(raw.address, 1), Error::InProgress);
    const auto syn = raw.Receive();
    ASSERT_TRUE(syn);
    // The stream base 7 with the same additions: 7 + 1 + 2 = 10.
    EXPECT_EQ((*syn)[1] & 0x0F, 10);

    // With the key gone a protected send fails instead of going out in clear.
    a.keyring->SetWildcardKey(std::nullopt);
    EXPECT_EQ(sender->SendTo(secret, &raw.address, 30, {}).error, Error::Acces);
    // The socket itself asks for no protection; the request comes with the single send.
    auto plain = a.transport->CreateDatagram();
    EXPECT_EQ(plain->SendTo(secret, &raw.address, 30, {true, false}).error, Error::Acces)
        << "protection asked for one datagram";
    auto unkeyed = a.transport->CreateStream();
    unkeyed->SetProtection({false, true});
    EXPECT_EQ(unkeyed->Connect(raw.address, 1), Error::Acces);
    // Connect fails at once, and the socket keeps the error for a later query.
    EXPECT_EQ(unkeyed->ConnectResult(), Error::Acces);
    // Unprotected traffic needs no key, so it still leaves and serves as the marker for what came
    // before.
    ASSERT_EQ(plain->SendTo(Bytes{1}, &raw.address, 30, {}).error, Error::Ok);
    const auto next = raw.Receive();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[1] & 0x0F, 3) << "nothing else reached the wire before the plain datagram";
}

TEST(P2PTransport, AProtectedSocketDropsPlainEncryptOnlyForgedAndUnkeyedFrames) {
    Node b;
    RawPeer keyed, stranger;
    const P2PKey key = KeyOf(2);
    // The key is tied to the address of `keyed`. `stranger` will use the same key from an address
    // for which node b holds none.
    b.keyring->AddPeerKey(keyed.address, KeyEntry{key, 0, 0, 1});
    auto guarded = b.transport->CreateDatagram();
    ASSERT_EQ(guarded->Bind(40), Error::Ok);
    // Asks for a signature but not for encryption.
    guarded->SetProtection({false, true});
    auto open = b.transport->CreateDatagram();
    ASSERT_EQ(open->Bind(41), Error::Ok);

    // Builds a datagram frame by hand so that combinations a sending socket would not produce can
    // be tried. A signed payload gets nibble 3 + 2 = 5, and an encrypted and signed one gets 6.
    const auto frame = [&](std::uint16_t dst, const Bytes& payload, bool encrypt, bool sign, bool forge) {
        Bytes body = payload;
        std::uint8_t mode = 0;
        if (encrypt || sign) {
            body.clear();
            EXPECT_TRUE(ProtectPayload(payload, encrypt, sign, key, body));
            mode = static_cast<std::uint8_t>((encrypt ? 1 : 0) + (sign ? 2 : 0));
        }
        if (forge) {
            // With a signature alone the tag starts at the first byte of the body; with encryption
            // four bytes precede it. One flipped bit is enough to make the tag wrong.
            body[encrypt ? 4 : 0] ^= 0x01; // a wrong tag
        }
        return FrameDatagram(9, dst, static_cast<std::uint8_t>(3 + mode), std::nullopt, body);
    };
    // The payload numbers the cases: 1 is plain, 2 encrypted but unsigned, 3 carries a bad tag, 4
    // comes from the address without a key. 5 is signed as required, and 6 is encrypted as well,
    // which exceeds the requirement and is accepted. 7 goes to the open socket as the marker,
    // after which the guarded socket can be drained.
    keyed.Send(frame(40, Bytes{1}, false, false, false), b.Address());
    keyed.Send(frame(40, Bytes{2}, true, false, false), b.Address());
    keyed.Send(frame(40, Bytes{3}, false, true, true), b.Address());
    stranger.Send(frame(40, Bytes{4}, true, true, false), b.Address());
    keyed.Send(frame(40, Bytes{5}, false, true, false), b.Address());
    keyed.Send(frame(40, Bytes{6}, true, true, false), b.Address());
    keyed.Send(frame(41, Bytes{7}, false, false, false), b.Address());
    ASSERT_TRUE(WaitUntil([&] { return open->Flags().readable.Get(); }));
    EXPECT_EQ(DrainDatagrams(*guarded), (std::vector<Bytes>{Bytes{5}, Bytes{6}}));
    EXPECT_EQ(DrainDatagrams(*open), std::vector<Bytes>{Bytes{7}}) << "a socket that asks for none takes plain frames";
}

TEST(P2PTransport, AProtectedStreamEndsWithAccesWhenItsKeyGoes) {
    Node a, b;
    const P2PKey key = KeyOf(3);
    a.keyring->SetWildcardKey(key);
    b.keyring->SetWildcardKey(key);
    auto listener = b.transport->CreateStream();
    // Set before listening, so that the handshake is already protected. The accepted socket works
    // under it without a call of its own.
    listener->SetProtection({true, true});
    ASSERT_EQ(listener->Listen(4), Error::Ok);
    auto client = a.transport->CreateStream();
    client->SetProtection({true, true});
    ASSERT_EQ(client->Connect(b.Address(), listener->BoundVport()), Error::InProgress);
    ASSERT_TRUE(WaitUntil([&] { return listener->Events() == Host::EvIn; }));
    Error error;
    auto server = listener->Accept(nullptr, nullptr, error);
    ASSERT_TRUE(server);
    // The server side may be ready first, so the client's own result is awaited before data is
    // sent.
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectResult() == Error::Ok; }));

    WriteAll(*client, Bytes{1, 2, 3});
    EXPECT_EQ(ReadExactly(*server, 3), (Bytes{1, 2, 3}));

    // Removed on the client's side only; node b could still decode what it receives.
    a.keyring->SetWildcardKey(std::nullopt);
    // The failure comes back from this very call instead of after retransmissions. The stream
    // closes and keeps Acces as its result.
    const IoResult r = client->Send(Bytes{4});
    EXPECT_EQ(r.error, Error::Acces);
    EXPECT_EQ(client->ConnectResult(), Error::Acces);
    EXPECT_EQ(client->State(), TcpState::Closed);
}

TEST(P2PTransport, ThePlainSegmentToAProtectedListenerIsDropped) {
    Node b;
    RawPeer raw;
    b.keyring->SetWildcardKey(KeyOf(4));
    auto listener = b.transport->CreateStream();
    listener->SetProtection({false, true});
    ASSERT_EQ(listener->Bind(6000), Error::Ok);
    ASSERT_EQ(listener->Listen(4), Error::Ok);
    // An unprotected listener on the same node supplies the reply that ends the wait.
    auto open = b.transport->CreateStream();
    ASSERT_EQ(open->Bind(6001), Error::Ok);
    ASSERT_EQ(open->Listen(4), Error::Ok);
    const PseudoHeader pseudo{AF_INET, {127, 0, 0, 1}, {127, 0, 0, 1}};
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 800, 6000, 1, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 801, 6001, 1, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    // The SYN to vport 6000 was sent first, so an answer or a reset from there would arrive before
    // this reply.
    const auto reply = raw.Receive();
    ASSERT_TRUE(reply);
    const auto segment = SegmentOfFrame(*reply);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->dst_port, 801) << "the protected listener neither accepts nor answers a plain SYN";
    EXPECT_EQ(segment->flags, TcpFlag::Syn | TcpFlag::Ack);
}

TEST(P2PTransport, NoRecordKeepsTheTransportAliveAfterItsLastSocket) {
    // A weak reference lets the test watch the transport without keeping it alive.
    std::weak_ptr<Transport> weak;
    {
        Node a, b;
        auto listener = b.transport->CreateStream();
        ASSERT_EQ(listener->Listen(4), Error::Ok);
        const auto pair = Connect(a, b, listener);
        WriteAll(*pair.client, Pattern(5000));
        weak = a.transport;
        // Live timers, a closing connection and a queued datagram at the moment of release.
        auto d = a.transport->CreateDatagram();
        d->SendTo(Bytes{1}, nullptr, 0, {});
        pair.client->Close();
    }
    // The node and its sockets are gone here. If a timer or connection record still held a strong
    // reference, the transport would have outlived them.
    EXPECT_TRUE(weak.expired());
}

TEST(P2PTransport, ConcurrentStreamsAndDatagramsFromManyThreads) {
    Node a, b;
    auto listener = b.transport->CreateStream();
    ASSERT_EQ(listener->Listen(8), Error::Ok);
    constexpr int kStreams = 3;
    std::vector<std::thread> threads;
    // Sized before the readers start: each thread writes its own element and the vector does not
    // move underneath them.
    std::vector<Bytes> received(kStreams);
    for (int i = 0; i < kStreams; ++i) {
        // `i` is copied because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
            auto client = a.transport->CreateStream();
            ASSERT_EQ(client->Connect(b.Address(), listener->BoundVport()), Error::InProgress);
            // Starts without waiting for the handshake. It works because Send either takes bytes
            // or answers WouldBlock, which WriteAll retries.
            WriteAll(*client, Pattern(20000, static_cast<std::uint8_t>(i)));
            client->Shutdown(1);
            // Leaving FinWait1 normally means that the peer has acknowledged the FIN, and with it
            // the data before it. Waiting for that keeps the client from being released while
            // bytes are still under way.
            ASSERT_TRUE(WaitUntil([&] { return client->State() != TcpState::FinWait1; }));
        });
    }
    std::vector<std::shared_ptr<StreamSocket>> servers;
    for (int i = 0; i < kStreams; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return listener->Events() == Host::EvIn; }));
        Error error;
        servers.push_back(listener->Accept(nullptr, nullptr, error));
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
        readers.emplace_back([&, i] { received[i] = ReadExactly(*servers[i], 20000); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& t : readers) {
        t.join();
    }
    std::vector<Bytes> expected;
    for (int i = 0; i < kStreams; ++i) {
        expected.push_back(Pattern(20000, static_cast<std::uint8_t>(i)));
    }
    // Connections may be accepted in another order than the threads were started. Sorting both
    // lists makes the comparison independent of it; the first byte of each pattern is its stream
    // index, so the three differ.
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
}

TEST(P2PTransport, APlainOrForgedResetCannotEndAProtectedConnection) {
    Node b;
    RawPeer raw;
    const P2PKey key = KeyOf(6);
    b.keyring->AddPeerKey(raw.address, KeyEntry{key, 0, 0, 1});
    auto listener = b.transport->CreateStream();
    listener->SetProtection({false, true});
    ASSERT_EQ(listener->Bind(6100), Error::Ok);
    ASSERT_EQ(listener->Listen(4), Error::Ok);

    const PseudoHeader pseudo{AF_INET, {127, 0, 0, 1}, {127, 0, 0, 1}};
    // Signs without encrypting, hence mode 2 and the nibble 7 + 2 = 9 that the reply must carry as
    // well.
    const auto signed_frame = [&](const Bytes& segment) {
        Bytes body;
        EXPECT_TRUE(ProtectPayload(segment, false, true, key, body));
        return StreamFrame(body, 2);
    };
    // A segment of the one connection under test, from vport 900 to 6100. The SYN is built
    // separately because it needs the option value 1200 that this helper leaves out.
    const auto segment = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const Bytes& payload = {}) {
        return BuildTcpSegment(pseudo, 900, 6100, seq, ack, flags, 65535, std::nullopt, payload);
    };
    raw.Send(signed_frame(BuildTcpSegment(pseudo, 900, 6100, 1000, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    const auto reply = raw.Receive();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)[1] & 0x0F, 9) << "the answer to a signed SYN is signed";
    Bytes opened;
    // The first two bytes are the frame header; the signed body after them must open with the same
    // key before the segment can be parsed.
    ASSERT_TRUE(UnprotectPayload(std::span(*reply).subspan(2), false, true, key, opened));
    const auto syn_ack = ParseTcpSegment(opened);
    ASSERT_TRUE(syn_ack);
    ASSERT_EQ(syn_ack->flags, TcpFlag::Syn | TcpFlag::Ack);
    // The SYN of the other side used one sequence number, so the next byte expected from it is seq
    // + 1.
    const std::uint32_t their = syn_ack->seq + 1;
    // The SYN was 1000, so this side continues at 1001. The acknowledgement completes the
    // handshake and puts the connection in the accept queue.
    raw.Send(signed_frame(segment(1001, their, TcpFlag::Ack)), b.Address());
    ASSERT_TRUE(WaitUntil([&] { return listener->Events() == Host::EvIn; }));
    Error error;
    auto server = listener->Accept(nullptr, nullptr, error);
    ASSERT_TRUE(server);

    // A plain reset and a forged one (signed with another key) with exact sequence numbers, then
    // signed data: the data arrives, so both resets were handled before it and ignored.
    raw.Send(StreamFrame(segment(1001, their, TcpFlag::Rst | TcpFlag::Ack)), b.Address());
    Bytes forged_body;
    // The body is correctly signed, but with KeyOf(7) instead of the connection's KeyOf(6), so the
    // key is all that separates it from a valid reset.
    ASSERT_TRUE(ProtectPayload(segment(1001, their, TcpFlag::Rst | TcpFlag::Ack), false, true, KeyOf(7), forged_body));
    raw.Send(StreamFrame(forged_body, 2), b.Address());
    raw.Send(signed_frame(segment(1001, their, TcpFlag::Ack | TcpFlag::Psh, Bytes{'h', 'i'})), b.Address());
    EXPECT_EQ(ReadExactly(*server, 2), (Bytes{'h', 'i'}));
    EXPECT_EQ(server->State(), TcpState::Established);

    // The two data bytes moved the sequence from 1001 to 1003. The same kind of reset with the
    // right signature does end the connection, so the earlier ones failed for lack of it and not
    // because of their form.
    raw.Send(signed_frame(segment(1003, their, TcpFlag::Rst | TcpFlag::Ack)), b.Address());
    ASSERT_TRUE(WaitUntil([&] { return server->State() == TcpState::Closed; }));
    EXPECT_EQ(server->ConnectResult(), Error::ConnReset);
}

TEST(P2PTransport, ABacklogAbove64IsClampedTo64) {
    Node b;
    RawPeer raw;
    auto listener = b.transport->CreateStream();
    ASSERT_EQ(listener->Bind(4500), Error::Ok);
    ASSERT_EQ(listener->Listen(1000), Error::Ok);
    const PseudoHeader pseudo{AF_INET, {127, 0, 0, 1}, {127, 0, 0, 1}};
    // 65 half-open connections asked for; then a SYN to a vport without listener as the marker.
    for (std::uint16_t port = 1000; port < 1065; ++port) {
        raw.Send(StreamFrame(BuildTcpSegment(pseudo, port, 4500, 1, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    }
    raw.Send(StreamFrame(BuildTcpSegment(pseudo, 2000, 4501, 1, 0, TcpFlag::Syn, 65535, 1200, {})), b.Address());
    // A set, because a half-open connection may repeat its SYN+ACK and must still count once.
    std::set<std::uint16_t> answered;
    for (;;) {
        const auto frame = raw.Receive();
        ASSERT_TRUE(frame);
        const auto reply = SegmentOfFrame(*frame);
        ASSERT_TRUE(reply);
        // The reset for the marker was triggered after the 65 SYNs had been handled, so the first
        // answers to them have been read by now.
        if (reply->dst_port == 2000) {
            break;
        }
        answered.insert(reply->dst_port);
    }
    EXPECT_EQ(answered.size(), 64u);
    EXPECT_FALSE(answered.contains(1064)) << "the 65th SYN found the backlog full";
}

} // namespace p2p_transport_test
