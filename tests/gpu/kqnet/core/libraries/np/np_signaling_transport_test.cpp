// The signaling transport hooks: nothing installed answers as no transport, installed hooks get
// their arguments unchanged, and installation races cleanly with readers.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_signaling/np_signaling_transport.h"

namespace np_signaling_transport_test {

using namespace Libraries::Np::NpSignaling::Transport;

// Holds the arguments of the latest FakeSend call. It is global because the fake hooks are free
// functions with no object to write to. The fixture does not reset it, so a test has to send
// before it reads these fields.
struct Seen {
    const void* data = nullptr;
    u32 len = 0;
    u32 addr = 0;
    u16 port = 0;
};
Seen g_seen;

int FakeSend(const void* data, u32 len, u32 addr, u16 port) {
    g_seen = {data, len, addr, port};
    return static_cast<int>(len);
}
// Adds 1000 so the result cannot be mistaken for FakeSend's: three bytes give 1003 here and 3
// there, which exposes swapped signaling and control hooks.
int FakeControlSend(const void*, u32 len, u32, u16) {
    return static_cast<int>(len) + 1000;
}
// Stands in for both receive hooks. Returning half the length gives a value that is neither the
// buffer size nor -1, so it can only have come from the hook.
int FakeRecv(void*, u32 len, u32* addr, u16* port) {
    *addr = 0x0100007F;
    *port = 0x4A0E;
    return static_cast<int>(len / 2);
}
bool Yes() {
    return true;
}
bool No() {
    return false;
}
u16 Port() {
    return 3658;
}
u32 Address() {
    return 0x0700A8C0;
}
// Returns the length of the id as the address, which lets a test see that the id arrived whole:
// "abcd" gives 4 and "xyz" gives 3.
bool Resolver(std::string_view id, u32* addr, u16* port) {
    *addr = static_cast<u32>(id.size());
    *port = 7;
    return true;
}

class SignalingTransport : public ::testing::Test {
protected:
    // The transport is reached through free functions and outlasts a test, so it is cleared on
    // both sides: here against leftovers from elsewhere, and in TearDown so that no fake hook
    // stays installed.
    void SetUp() override {
        ClearTransport();
    }
    void TearDown() override {
        ClearTransport();
    }
};

TEST_F(SignalingTransport, NothingInstalledAnswersAsNoTransport) {
    char buffer[8] = {};
    // Nonzero starting values tell an untouched output from a zeroed one. They pass through both
    // receive calls and the resolver before they are checked.
    u32 addr = 11;
    u16 port = 12;
    EXPECT_EQ(SignalingSendTo(buffer, 8, 1, 2), -1);
    EXPECT_EQ(ControlSendTo(buffer, 8, 1, 2), -1);
    EXPECT_EQ(SignalingRecvFrom(buffer, 8, &addr, &port), -1);
    EXPECT_EQ(ControlRecvFrom(buffer, 8, &addr, &port), -1);
    EXPECT_FALSE(TransportIsReady());
    EXPECT_FALSE(EnsureTransport());
    EXPECT_EQ(ConfiguredPort(), 0);
    EXPECT_EQ(AdvertisedAddr(), 0u);
    EXPECT_FALSE(ResolvePeer("peer_1", &addr, &port));
    EXPECT_EQ(addr, 11u) << "outputs untouched without a resolver";
    EXPECT_EQ(port, 12);
    EXPECT_FALSE(Matching2Enabled());
    EXPECT_EQ(MmServerAddr(), 0u);
    EXPECT_EQ(MmServerUdpPort(), 0);
}

TEST_F(SignalingTransport, InstalledHooksReceiveTheirArgumentsAndDetachClearsEverything) {
    TransportHooks hooks;
    hooks.signaling_send = FakeSend;
    hooks.signaling_recv = FakeRecv;
    hooks.control_send = FakeControlSend;
    hooks.control_recv = FakeRecv;
    hooks.transport_ready = Yes;
    hooks.configured_port = Port;
    hooks.advertised_addr = Address;
    InstallTransport(hooks, Resolver, true, 0x0100000A, 0x4B0E);

    const char data[3] = {1, 2, 3};
    // All bytes of the address and port differ, so a change of byte order on the way to the hook
    // would show.
    EXPECT_EQ(SignalingSendTo(data, 3, 0x04030201, 0x1234), 3);
    EXPECT_EQ(g_seen.data, data);
    EXPECT_EQ(g_seen.addr, 0x04030201u);
    EXPECT_EQ(g_seen.port, 0x1234);
    EXPECT_EQ(ControlSendTo(data, 3, 0, 0), 1003);
    char buffer[10];
    u32 addr = 0;
    u16 port = 0;
    EXPECT_EQ(ControlRecvFrom(buffer, 10, &addr, &port), 5);
    EXPECT_EQ(addr, 0x0100007Fu);
    EXPECT_EQ(port, 0x4A0E);
    EXPECT_TRUE(TransportIsReady());
    EXPECT_TRUE(EnsureTransport()) << "transport_ready answers when ensure_transport is not installed";
    EXPECT_EQ(ConfiguredPort(), 3658);
    EXPECT_EQ(AdvertisedAddr(), 0x0700A8C0u);
    EXPECT_TRUE(ResolvePeer("abcd", &addr, &port));
    EXPECT_EQ(addr, 4u);
    EXPECT_TRUE(Matching2Enabled());
    EXPECT_EQ(MmServerAddr(), 0x0100000Au);
    EXPECT_EQ(MmServerUdpPort(), 0x4B0E);

    // EnsureTransport returned true a moment ago; it has to follow the new readiness answer
    // instead of remembering the old one.
    hooks.transport_ready = No;
    SetTransportHooks(hooks);
    EXPECT_FALSE(EnsureTransport());
    EXPECT_TRUE(Matching2Enabled()) << "replacing the hooks keeps the other fields";

    ClearTransport();
    EXPECT_EQ(SignalingSendTo(data, 3, 0, 0), -1);
    EXPECT_FALSE(ResolvePeer("abcd", &addr, &port));
    EXPECT_FALSE(Matching2Enabled());
    EXPECT_EQ(MmServerUdpPort(), 0);
}

TEST_F(SignalingTransport, TheSettersChangeOneFieldEach) {
    SetMatching2Enabled(true);
    SetMmServerEndpoint(0x0200000A, 0x4C0E);
    SetPeerResolver(Resolver);
    u32 addr = 0;
    u16 port = 0;
    EXPECT_TRUE(ResolvePeer("xyz", &addr, &port));
    EXPECT_EQ(addr, 3u);
    // Setting the flag, endpoint and resolver must not make a send hook appear installed.
    EXPECT_EQ(SignalingSendTo(nullptr, 0, 0, 0), -1);
    SetPeerResolver(nullptr);
    EXPECT_FALSE(ResolvePeer("xyz", &addr, &port));
    EXPECT_TRUE(Matching2Enabled());
    EXPECT_EQ(MmServerAddr(), 0x0200000Au);
}

// Readers on the runtime's threads while sign-in and sign-out attach and detach.
TEST_F(SignalingTransport, ReadersRaceWithAttachAndDetachCleanly) {
    TransportHooks hooks;
    // FakeControlSend writes no shared data. FakeSend would have the three readers race on g_seen,
    // and the test would then report its own race.
    hooks.signaling_send = FakeControlSend;
    hooks.transport_ready = Yes;
    hooks.configured_port = Port;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One byte gives 1001 with the hook installed and -1 without it. Each result is
                // checked by itself, because the transport may change between two calls.
                const int sent = SignalingSendTo(nullptr, 1, 0, 0);
                EXPECT_TRUE(sent == -1 || sent == 1001);
                const u16 port = ConfiguredPort();
                EXPECT_TRUE(port == 0 || port == 3658);
                (void)EnsureTransport();
                (void)MmServerUdpPort();
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        InstallTransport(hooks, Resolver, true, 1, 2);
        ClearTransport();
    }
    // The readers loop until this is set, so it has to come before the joins. The joins in turn
    // must finish before the captured locals go away.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
}

} // namespace np_signaling_transport_test
