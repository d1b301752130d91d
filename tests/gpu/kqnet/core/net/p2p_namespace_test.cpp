// Two P2P transports on two hosts: two network namespaces joined by a veth pair, each transport
// bound to 0.0.0.0:3658 in its own. Datagrams, a stream and signalling cross a real link instead
// of loopback. Needs CAP_SYS_ADMIN, the veth driver and the `ip` tool; skipped without them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/net/p2p_transport.h"
#include "gpu/kqnet/core/net/private_network.h"

using namespace Core::Net::P2P;
using Core::Net::Host::Error;
using Bytes = std::vector<std::uint8_t>;
using Core::Net::Testing::Ip;
using Core::Net::Testing::NetHost;

namespace p2p_namespace_test {

// Sets up two namespaces, creates one transport inside each, then exchanges traffic between them
// and compares what arrives. Work tied to a namespace, such as running ip, creating a transport or
// starting the connect, goes through NetHost::Run, while sends and receives on sockets that
// already exist are called directly. Arrival is not signalled here, so the test polls with
// WaitUntil, which calls its predicate about once a millisecond and gives up after 20 seconds.
// Predicates may therefore do work themselves, such as accepting or sending the next part.
bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::shared_ptr<Transport> OnPort3658(const std::shared_ptr<Keyring>& keyring) {
    // Starts as a failure, so the check below passes only if Create itself reported Ok.
    Error error = Error::Inval;
    auto t = Transport::Create(AF_INET, Endpoint::IPv4("0.0.0.0", 3658),
                               std::make_unique<FramingCodec>(keyring, nullptr), TransportConfig{}, error);
    EXPECT_EQ(error, Error::Ok);
    return t;
}

TEST(P2PTransportNamespaces, TwoHostsOnAVethPairTalkOverPort3658) {
    NetHost left, right;
    if (!left.Ok() || !right.Ok()) {
        GTEST_SKIP() << "no permission to create network namespaces";
    }
    bool linked = false;
    left.Run([&] {
        // The second end is placed straight into the right host's namespace by naming its thread
        // id, so the right side only has to give it an address and bring it up. The chain stops at
        // the first command that fails.
        linked = Ip({"link", "add", "kqp2p0", "type", "veth", "peer", "name", "kqp2p1", "netns",
                     std::to_string(right.Tid())}) &&
                 Ip({"addr", "add", "10.231.7.1/24", "dev", "kqp2p0"}) && Ip({"link", "set", "kqp2p0", "up"});
    });
    right.Run([&] {
        linked = linked && Ip({"addr", "add", "10.231.7.2/24", "dev", "kqp2p1"}) && Ip({"link", "set", "kqp2p1", "up"});
    });
    if (!linked) {
        GTEST_SKIP() << "no veth pair (driver or ip tool missing)";
    }
    const auto keyring = std::make_shared<Keyring>();
    P2PKey key;
    key.value.fill(0x21);
    // Both transports share this keyring, so what one protects the other can open.
    keyring->SetWildcardKey(key);
    std::shared_ptr<Transport> a, b;
    // A socket belongs to the namespace of the thread that creates it, which is why both
    // transports can take the same port.
    left.Run([&] { a = OnPort3658(keyring); });
    right.Run([&] { b = OnPort3658(keyring); });
    ASSERT_TRUE(a && b);
    const Endpoint at_a = Endpoint::IPv4("10.231.7.1", 3658);
    const Endpoint at_b = Endpoint::IPv4("10.231.7.2", 3658);

    // A protected datagram each way.
    auto da = a->CreateDatagram();
    auto db = b->CreateDatagram();
    ASSERT_EQ(da->Bind(10), Error::Ok);
    ASSERT_EQ(db->Bind(20), Error::Ok);
    da->SetProtection({true, true});
    db->SetProtection({true, true});
    ASSERT_EQ(da->SendTo(Bytes{1, 2, 3}, &at_b, 20, {}).error, Error::Ok);
    ASSERT_TRUE(WaitUntil([&] { return db->Flags().readable.Get(); }));
    Bytes got(16);
    Endpoint from;
    std::uint16_t from_vport = 0;
    IoResult r = db->RecvFrom(got, false, &from, &from_vport);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(from, at_a);
    // The receiver learns the sender's virtual port, 10, not its own, 20.
    EXPECT_EQ(from_vport, 10);

    // A stream, connected from the left host (its pseudo header is the left's address).
    auto listener = b->CreateStream();
    ASSERT_EQ(listener->Listen(4), Error::Ok);
    std::shared_ptr<StreamSocket> client;
    left.Run([&] {
        client = a->CreateStream();
        EXPECT_EQ(client->Connect(at_b, listener->BoundVport()), Error::InProgress);
    });
    ASSERT_TRUE(WaitUntil([&] { return client->ConnectResult() != Error::InProgress; }));
    ASSERT_EQ(client->ConnectResult(), Error::Ok);
    Error error;
    std::shared_ptr<StreamSocket> server;
    // Accept returns null until a connection is ready; the first non-null result is kept in server
    // and ends the wait.
    ASSERT_TRUE(WaitUntil([&] { return (server = listener->Accept(&from, nullptr, error)) != nullptr; }));
    EXPECT_EQ(from, at_a);
    Bytes data(50000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    std::size_t sent = 0;
    Bytes received;
    Bytes buffer(65536);
    ASSERT_TRUE(WaitUntil([&] {
        // Sending and receiving alternate within one predicate, so the sender never has to finish
        // before the reader starts. A partial send resumes at sent, and a failed one counts as 0
        // bytes and is tried again on the next poll.
        if (sent < data.size()) {
            const IoResult w = client->Send(std::span(data).subspan(sent));
            sent += w.error == Error::Ok ? w.bytes : 0;
        }
        const IoResult rd = server->Recv(buffer, false);
        if (rd.error == Error::Ok) {
            received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(rd.bytes));
        }
        return received.size() >= data.size();
    }));
    EXPECT_EQ(received, data);

    // Signalling, with its sender.
    ASSERT_EQ(b->SendSignaling(Bytes{'P', 'E', 'L', 'O', 0}, at_a), Error::Ok);
    ASSERT_TRUE(WaitUntil([&] { return a->RecvSignaling(0, got, from); }));
    EXPECT_EQ(from, at_b);

    client.reset();
    server.reset();
    listener.reset();
    da.reset();
    db.reset();
    // The sockets are gone by now; each transport is released inside its own host, while both
    // hosts still exist.
    left.Run([&] { a.reset(); });
    right.Run([&] { b.reset(); });
}

} // namespace p2p_namespace_test
