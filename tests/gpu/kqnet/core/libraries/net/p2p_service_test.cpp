// The P2P service with its real ports: 3658 and the search above it, the back-off after a failed
// start, stop and restart, the advertised address and port, the signalling channels and the
// keyring that outlives transports. Runs as one process (the service is a process singleton) in a
// private network namespace where it can, so the fixed ports are free; KQ_GPU_LOG=debug shows every
// line the service writes.
#include <arpa/inet.h>
#include <chrono>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/p2p_peer_rule.h"
#include "core/libraries/net/net_resolver.h"
#include "core/libraries/net/net_system_hooks.h"
#include "core/libraries/net/p2p_service.h"
#include "core/net/guest_net.h"
#include "core/net/p2p_guest_socket.h"
#include "core/net/p2p_transport.h"
#include "gpu/kqnet/core/net/private_network.h"

namespace Libraries::Net {
namespace {

using Core::Net::Host::Error;
using Core::Net::P2P::Endpoint;
using Bytes = std::vector<std::uint8_t>;
namespace Host = Core::Net::Host;

bool g_private = false;

// Entering the namespace from a gtest environment means it happens once, before the first test
// body or fixture runs, so the sockets these tests open belong to the private network when one can
// be had.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override { g_private = Core::Net::Testing::EnterPrivateNetwork(); }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. gtest takes ownership
// of the raw pointer and deletes it, so nothing here may free it; the variable exists only to make
// the call run.
[[maybe_unused]] const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Holds UDP ports the way another program would.
class Held {
public:
    // Closing the sockets frees their ports at once, which lets a test take them, let them go and
    // bind them again within one body.
    ~Held() {
        for (const int fd : fds_) {
            Host::CloseSocket(fd);
        }
    }
    // Binds to the wildcard address, so a later plain bind of the same port fails with EADDRINUSE
    // whichever local address it names. The descriptor is kept only when the bind worked, and the
    // port then stays taken for the life of the object.
    bool Hold(std::uint16_t port) {
        Error error;
        const int fd = Host::CreateSocket(AF_INET, SOCK_DGRAM, 0, error);
        const Endpoint any = Endpoint::IPv4("0.0.0.0", port);
        if (fd < 0 || Host::Bind(fd, any.Sockaddr(), any.Length()) != Error::Ok) {
            Host::CloseSocket(fd);
            return false;
        }
        fds_.push_back(fd);
        return true;
    }
    // Both ends are included. The counter is 32 bits wide because a 16-bit one would wrap from
    // 65535 to 0 and never end a range whose last port is 65535. On failure, the ports taken so
    // far stay held until the object is destroyed.
    bool HoldRange(std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t p = first; p <= last; ++p) {
            if (!Hold(static_cast<std::uint16_t>(p))) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<int> fds_;
};

// True when the ports are free for this test (always in a private namespace).
bool PortsFree(std::uint32_t first, std::uint32_t last) {
    // The probe lets go of its ports on return, so a true result leaves them free for the test to
    // bind.
    Held probe;
    return probe.HoldRange(first, last);
}

// Returns the lines of the text that contain the needle, without their newline, which is what lets
// callers match line ends with EndsWith.
std::vector<std::string> Lines(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline gives npos, which min turns into the text size. For "a\nb"
        // the steps are at=0, end=1, then at=2, end=3, and at=4 ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (const std::string line = text.substr(at, end - at); line.find(needle) != std::string::npos) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

// The service lives as long as the process, so each test begins by clearing the hooks, stopping
// the transport and putting back the configured port. Without that, a port, hook or back-off from
// one test would decide the outcome of the next.
class P2PService : public ::testing::Test {
protected:
    void SetUp() override {
        SetSystemHooks({});
        StopP2P();
        // Address 0 means that none is configured, which leaves the public_addr hook free to
        // supply one.
        ConfigureP2P(3658, 0);
        Core::Net::P2P::SetLoopbackPeers(true); // the peers are on this host's loopback
    }
    void TearDown() override {
        StopP2P();
        SetSystemHooks({});
        Core::Net::P2P::SetLoopbackPeers(false);
    }
};

// Runs the demand path twice: once with 3658 free, then with 3658 held by another socket, where
// the service must settle on 3659, advertise the port it really has and log one warning.
TEST_F(P2PService, TheFirstDemandBinds3658AndMovesUpWhenItIsTaken) {
    if (!PortsFree(3658, 3659)) {
        GTEST_SKIP() << "ports 3658-3659 are in use on this machine";
    }
    EXPECT_EQ(GetP2PAdvertisedPort(), 3658) << "before any start: the configured port";
    EXPECT_FALSE(P2PTransportIsReady());
    // Guest sockets depend on the installed transport, so creation reports NetDown until a demand
    // has started it.
    EXPECT_EQ(Core::Net::P2PSocketCreate(AF_INET, false).error, Error::NetDown);

    ASSERT_TRUE(EnsureP2PTransport());
    EXPECT_EQ(GetP2PBoundPort(), 3658);
    const auto id = Core::Net::P2PSocketCreate(AF_INET, true);
    ASSERT_EQ(id.error, Error::Ok) << "the service installs its transport for guest sockets";
    std::uint16_t udp_port = 0, vport = 0;
    ASSERT_EQ(Core::Net::P2PSocketGetName(static_cast<std::int32_t>(id.value), udp_port, vport).error, Error::Ok);
    EXPECT_EQ(udp_port, 3658);
    Core::Net::CloseObject(static_cast<std::int32_t>(id.value));

    StopP2P();
    Held held;
    // Must come after StopP2P: while the service is bound to 3658 this bind would fail.
    ASSERT_TRUE(held.Hold(3658));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(EnsureP2PTransport());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetP2PBoundPort(), 3659);
    EXPECT_EQ(GetP2PAdvertisedPort(), 3659);
    const auto warning = Lines(log, "UDP port 3658 is in use (another instance?), P2P transport on UDP port 3659 "
                                    "instead. Set p2p_port to choose one.");
    ASSERT_EQ(warning.size(), 1u) << log;
    EXPECT_THAT(warning[0], testing::HasSubstr("<Warning>"));
}

// The search covers the configured port and the 16 above it, 3658 to 3674, so 17 sockets are
// needed to make it fail.
TEST_F(P2PService, WithEveryPortTakenItFailsOnceThenBacksOffForTwoSeconds) {
    if (!PortsFree(3658, 3674)) {
        GTEST_SKIP() << "ports 3658-3674 are in use on this machine";
    }
    // An optional lets the test release all the ports halfway through with reset(), without
    // waiting for the end of the scope.
    std::optional<Held> held(std::in_place);
    ASSERT_TRUE(held->HoldRange(3658, 3674));
    const std::string line = "cannot start P2P on UDP port 3658: EADDRINUSE";

    testing::internal::CaptureStderr();
    // Taken before the first attempt, so the measured time is never shorter than the gap between
    // the two demands. On a slow machine it may pass two seconds; a second attempt is then
    // legitimate and the line count goes unchecked.
    const auto first_try = std::chrono::steady_clock::now();
    EXPECT_FALSE(EnsureP2PTransport());
    EXPECT_FALSE(EnsureP2PTransport());
    const bool within_back_off = std::chrono::steady_clock::now() - first_try < std::chrono::seconds(2);
    std::string log = testing::internal::GetCapturedStderr();
    auto lines = Lines(log, line);
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_THAT(lines[0], testing::HasSubstr("<Error>"));
    if (within_back_off) {
        EXPECT_EQ(lines.size(), 1u) << "the second demand within 2 s does not try again";
    }
    EXPECT_EQ(GetP2PBoundPort(), 0);
    EXPECT_EQ(GetP2PAdvertisedPort(), 3658);

    // Slightly longer than the two-second back-off, so the next demand really tries the ports
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EnsureP2PTransport());
    log = testing::internal::GetCapturedStderr();
    lines = Lines(log, line);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_THAT(lines[0], testing::HasSubstr("<Debug>")) << "the same failure again is only a debug line";

    // A stop resets the back-off: the next demand starts at once.
    StopP2P();
    // The old sockets must go before the new ones bind, as both cover 3658 to 3673.
    held.reset();
    Held fewer;
    // Leaves only 3674 free, which is 3658 + 16, so success shows that the search reaches its last
    // port.
    ASSERT_TRUE(fewer.HoldRange(3658, 3673));
    EXPECT_TRUE(EnsureP2PTransport());
    EXPECT_EQ(GetP2PBoundPort(), 3674);
}

// An explicit start returns the bound port, or 0 when that one port is taken; the upward search
// belongs to EnsureP2PTransport alone.
TEST_F(P2PService, StartP2PTakesExactlyItsPortAndHooksHearOfStartAndStop) {
    if (!PortsFree(3658, 3659)) {
        GTEST_SKIP() << "ports 3658-3659 are in use on this machine";
    }
    std::vector<std::pair<char, std::uint16_t>> events;
    SystemHooks hooks;
    // The hooks write to a local vector by reference, so the test stops the transport itself
    // before the vector goes out of scope.
    hooks.p2p_started = [&](std::uint16_t port) { events.emplace_back('+', port); };
    hooks.p2p_stopped = [&](std::uint16_t port) { events.emplace_back('-', port); };
    SetSystemHooks(hooks);

    testing::internal::CaptureStderr();
    StopP2P();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "stopping nothing logs nothing";
    EXPECT_TRUE(events.empty());

    Held held;
    ASSERT_TRUE(held.Hold(3658));
    EXPECT_EQ(StartP2P(3658), 0) << "no search";
    EXPECT_EQ(StartP2P(3659), 3659);
    StopP2P();
    using Event = std::pair<char, std::uint16_t>;
    // The refused start on 3658 leaves no event, so the started hook is called only for a
    // transport that is really bound, and the stopped hook gets the same port.
    EXPECT_EQ(events, (std::vector<Event>{{'+', 3659}, {'-', 3659}}));
}

TEST_F(P2PService, ThePortHookDecidesWhereToStartAndHowFarToSearch) {
    SystemHooks hooks;
    std::uint16_t hooked = 65535;
    // Captured by reference, so assigning to hooked changes the answer for the next start without
    // installing the hooks again. The hook takes precedence over the 3658 set by the fixture.
    hooks.p2p_port = [&] { return hooked; };
    SetSystemHooks(hooks);
    EXPECT_EQ(GetP2PConfiguredPort(), 65535);

    if (PortsFree(65530, 65535)) {
        Held held;
        ASSERT_TRUE(held.Hold(65535));
        EXPECT_FALSE(EnsureP2PTransport()) << "65535 leaves nothing above it to search";
        // Clears the back-off left by the failed start; otherwise the demand below would be
        // refused without trying 65530.
        StopP2P();
        hooked = 65530;
        Held more;
        // With 65530 to 65533 taken here and 65535 still held above, 65534 is the only port left
        // in the range.
        ASSERT_TRUE(more.HoldRange(65530, 65533));
        ASSERT_TRUE(EnsureP2PTransport());
        EXPECT_EQ(GetP2PBoundPort(), 65534);
        StopP2P();
    }

    // Port 0 asks the system for any free port, so there is no collision to warn about and the log
    // line has to name the port actually given.
    hooked = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(EnsureP2PTransport());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(GetP2PBoundPort(), 0);
    EXPECT_EQ(Lines(log, "is in use").size(), 0u);
    EXPECT_EQ(Lines(log, "P2P transport on UDP port " + std::to_string(GetP2PBoundPort())).size(), 1u) << log;
}

TEST_F(P2PService, AdvertisedAddressComesFromTheConfigurationThenTheHook) {
    EXPECT_EQ(GetP2PAdvertisedAddr(), 0u);
    SystemHooks hooks;
    hooks.public_addr = [] { return htonl(0xC6336401); };
    SetSystemHooks(hooks);
    EXPECT_EQ(GetP2PAdvertisedAddr(), htonl(0xC6336401));
    testing::internal::CaptureStderr();
    // The configured address now wins over the hook, which is still installed. In 0xCB007107, CB
    // is 203, 00 is 0, 71 is 113 and 07 is 7, the dotted form expected in the log. Nothing is
    // bound, so the advertised port is the configured 4000.
    ConfigureP2P(4000, htonl(0xCB007107));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::HasSubstr("P2P configured: UDP port 4000, advertised address 203.0.113.7"));
    EXPECT_EQ(GetP2PAdvertisedAddr(), htonl(0xCB007107));
    EXPECT_EQ(GetP2PAdvertisedPort(), 4000);
    ConfigureP2P(3658, 0);
}

TEST_F(P2PService, SignalingChannelsFollowThePeloClassifier) {
    // Port 0 keeps the test independent of whether 3658 is free on the machine.
    ConfigureP2P(0, 0);
    ASSERT_TRUE(EnsureP2PTransport());
    Core::Net::P2P::TransportConfig config;
    // The peer sorts what it receives with the same classifier as the service, and the two waits
    // at the end of the test rely on that.
    config.classify_signaling = ClassifySignaling;
    Error error;
    auto peer = Core::Net::P2P::Transport::Create(
        AF_INET, Endpoint::IPv4("127.0.0.1", 0),
        std::make_unique<Core::Net::P2P::FramingCodec>(std::make_shared<Core::Net::P2P::Keyring>(), nullptr), config,
        error);
    ASSERT_TRUE(peer);
    const Endpoint service = Endpoint::IPv4("127.0.0.1", GetP2PBoundPort());
    // Byte four selects the channel: 0x10 goes to control and 0x21 to Matching2. The sixth byte, 1
    // or 2, marks the packet so that buffer[5] shows which one came out. The bare tag and the 50
    // bytes of x both land on the general channel.
    const Bytes control{'P', 'E', 'L', 'O', 0x10, 1};
    const Bytes matching{'P', 'E', 'L', 'O', 0x21, 2};
    const Bytes bare{'P', 'E', 'L', 'O'};
    const Bytes long_one(50, 'x');
    for (const Bytes* b : {&control, &matching, &bare, &long_one}) {
        ASSERT_EQ(peer->SendSignaling(*b, service), Error::Ok);
    }
    std::uint8_t buffer[64];
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    // A negative result means nothing has arrived yet, so the call is repeated for up to 20
    // seconds. The first result of zero or more ends the loop and is returned as the length.
    const auto poll = [&](auto receive, std::uint32_t length) {
        int n = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((n = receive(buffer, length, &addr, &port)) < 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return n;
    };
    EXPECT_EQ(poll(P2PControlRecvFrom, 64), 6);
    EXPECT_EQ(buffer[5], 1);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, htons(peer->BoundPort()));
    EXPECT_EQ(poll(P2PMatching2RecvFrom, 64), 6);
    EXPECT_EQ(buffer[5], 2);
    EXPECT_EQ(poll(P2PSignalingRecvFrom, 64), 4);
    EXPECT_EQ(poll(P2PSignalingRecvFrom, 10), 10) << "the rest of the 50 bytes is lost";
    // The read of 10 bytes consumed the whole 50-byte packet, so the queue is empty now.
    EXPECT_EQ(P2PSignalingRecvFrom(buffer, 64, nullptr, nullptr), -1);
    EXPECT_EQ(P2PControlRecvFrom(nullptr, 0, nullptr, nullptr), -1);

    // Sends: the length, an empty packet for no data, -1 for a null buffer with a length.
    const std::uint16_t peer_port = htons(peer->BoundPort());
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    // Control content goes through the Matching2 function on purpose; it must turn up on the
    // peer's channel 1, not 2.
    EXPECT_EQ(P2PMatching2SendTo(control.data(), 6, loopback, peer_port), 6);
    EXPECT_EQ(P2PSignalingSendTo(nullptr, 0, loopback, peer_port), 0);
    EXPECT_EQ(P2PControlSendTo(nullptr, 5, loopback, peer_port), -1);
    Bytes got;
    Endpoint from;
    const auto wait = [&](std::uint64_t channel) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!peer->RecvSignaling(channel, got, from) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    wait(1);
    EXPECT_EQ(got, control) << "the receiver files by content, not by the send function";
    EXPECT_EQ(from.Port(), GetP2PBoundPort());
    wait(0);
    EXPECT_TRUE(got.empty());
    ConfigureP2P(3658, 0);
}

TEST_F(P2PService, InstalledKeysSurviveARestart) {
    ConfigureP2P(0, 0);
    // Fetched before any transport exists: the keyring belongs to the service, and transports only
    // use it.
    const auto keyring = GetP2PKeyring();
    Core::Net::P2P::P2PKey key;
    key.value.fill(0x5A);
    keyring->SetWildcardKey(key);
    ASSERT_TRUE(EnsureP2PTransport());
    StopP2P();
    ASSERT_TRUE(EnsureP2PTransport()) << "a stop resets the back-off";
    EXPECT_EQ(GetP2PKeyring(), keyring);

    // The new transport's codec protects with the key installed before it existed.
    Core::Net::P2P::TransportConfig config;
    Error error;
    // The peer has a keyring of its own holding an equal key, so the two sides share the key's
    // value and not the object.
    auto peer_keys = std::make_shared<Core::Net::P2P::Keyring>();
    peer_keys->SetWildcardKey(key);
    auto peer = Core::Net::P2P::Transport::Create(AF_INET, Endpoint::IPv4("127.0.0.1", 0),
                                                  std::make_unique<Core::Net::P2P::FramingCodec>(peer_keys, nullptr),
                                                  config, error);
    ASSERT_TRUE(peer);
    auto receiver = peer->CreateDatagram();
    // Virtual port 5 is where the send below is addressed, in addition to the peer's UDP port.
    ASSERT_EQ(receiver->Bind(5), Error::Ok);
    receiver->SetProtection({true, true});
    const auto id = Core::Net::P2PSocketCreate(AF_INET, false);
    ASSERT_EQ(id.error, Error::Ok);
    const Endpoint to = Endpoint::IPv4("127.0.0.1", peer->BoundPort());
    EXPECT_EQ(Core::Net::P2PSocketSendTo(static_cast<std::int32_t>(id.value), "key", 3, false, &to, 5, {true, true}),
              Core::Net::NetOk(3));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!receiver->Flags().readable.Get() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Larger than the three bytes sent, so a result of 3 is the length of the message and not of
    // the buffer.
    Bytes got(8);
    EXPECT_EQ(receiver->RecvFrom(got, false, nullptr, nullptr).bytes, 3u);
    Core::Net::CloseObject(static_cast<std::int32_t>(id.value));
    // The keyring outlives this test, so a key left in it would also apply to transports started
    // later in the process.
    keyring->SetWildcardKey(std::nullopt);
    ConfigureP2P(3658, 0);
}

TEST(P2PServiceLog, BroadcastFramesShowTheirFirst64Bytes) {
    Bytes frame(100);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // Each byte equals its index, so the dump shows where it stops: the 64th byte has index
        // 63, printed as 3f.
        frame[i] = static_cast<std::uint8_t>(i);
    }
    const Endpoint from = Endpoint::IPv4("192.0.2.9", 3658);
    testing::internal::CaptureStderr();
    LogBroadcast(frame, from);
    // Exactly at the limit nothing is cut off, so this line must end in 3f without the dots.
    LogBroadcast(std::span(frame).first(64), from);
    const auto lines = Lines(testing::internal::GetCapturedStderr(), "P2P broadcast packet received");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::HasSubstr("(layout assumed; please report this line): from 192.0.2.9:3658, 100 "
                                             "bytes: 00 01 02"));
    EXPECT_THAT(lines[0], testing::EndsWith(" 3e 3f ..."));
    EXPECT_THAT(lines[1], testing::HasSubstr("64 bytes: 00 01"));
    EXPECT_THAT(lines[1], testing::EndsWith(" 3e 3f"));
}

TEST(P2PServiceClassifier, PeloThenByteFourChoosesTheChannel) {
    struct Case {
        Bytes payload;
        std::uint64_t channel;
    };
    // Besides the two known values, the cases cover an unknown one (0x22), payloads too short to
    // have a byte four, including an empty one, and a wrong tag followed by a valid 0x10. They all
    // fall back to channel 0.
    const Case cases[] = {
        {{'P', 'E', 'L', 'O', 0x10}, 1}, {{'P', 'E', 'L', 'O', 0x21, 9}, 2}, {{'P', 'E', 'L', 'O', 0x22}, 0},
        {{'P', 'E', 'L', 'O'}, 0},       {{'P', 'E', 'L', 'X', 0x10}, 0},    {{}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClassifySignaling(c.payload), c.channel);
    }
}

TEST(SystemHooksTest, TheOnlineHookReachesTheResolver) {
    EXPECT_TRUE(ResolverHostIsOnline()) << "no hook: online";
    SystemHooks hooks;
    hooks.is_online = [] { return false; };
    hooks.p2p_port = [] { return std::uint16_t{4321}; };
    SetSystemHooks(hooks);
    EXPECT_FALSE(ResolverHostIsOnline());
    EXPECT_EQ(GetSystemHooks().p2p_port(), 4321);
    // Replaces the whole set, so the port hook goes too: an empty std::function tests false, and
    // the resolver returns to its default of online.
    SetSystemHooks({});
    EXPECT_TRUE(ResolverHostIsOnline());
    EXPECT_FALSE(GetSystemHooks().p2p_port);
}

} // namespace
} // namespace Libraries::Net
