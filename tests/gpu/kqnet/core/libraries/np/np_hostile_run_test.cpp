// End to end against a hostile or broken service or peer: instances of the real executable
// ("--cpu-only", online) run the libSceNpSignaling and libSceNpMatching2 guest programs, each
// signed in with its own credentials at the scripted game server written in the test, on the port
// the P2P service picks for itself, and print what the game hears. Beside them: a peer that never
// answers, peers cut off from each other by the relay that joins them, a stranger that impersonates
// a peer, a server that floods room messages while the game's callback is slow, and one that
// answers a request only long after its timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "np_game_server.h"
#include "np_guest_games.h"
#include "pelonet/pelonet.pb.h"
#include "sanitizer.h"
#include "udp_relay.h"

namespace np_hostile_run_test {

using NpGuestGames::Boot;
using NpGuestGames::Has;
using NpGuestGames::Hex;
using NpGuestGames::RunGame;

const std::string kOk = Hex(0) + "\n";

using Clock = std::chrono::steady_clock;

// Signaling packets as a stranger writes them, behind the P2P transport's signalling frame
// (0xFF, flags 0x83: a plain datagram, vports 0xFFFF).
const std::string kFrame = "\xFF\x83\xFF\xFF\xFF\xFF";
const std::string kLoopbackBytes = std::string("\x7F\x00\x00\x01", 4);

std::string OnlineIdBytes(const std::string& id) {
    std::string out = id.substr(0, 16);
    out.resize(16, '\0');
    return out;
}

std::string Le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
    return out;
}

// A control packet (50 bytes): kind 3 is Close, reason 0 Terminate.
std::string Control(int kind, const std::string& from, const std::string& to, const std::string& mapped, int reason) {
    return kFrame + "PELO" + static_cast<char>(16) + static_cast<char>(kind) + OnlineIdBytes(from) + OnlineIdBytes(to) +
           Le(99, 4) + mapped + Le(0, 2) + Le(static_cast<std::uint64_t>(reason), 2);
}

// A handshake packet (62 bytes): kind 3 is Check.
std::string Handshake(int kind, const std::string& from, const std::string& to, const std::string& mapped,
                      std::uint64_t nonce) {
    return kFrame + "PELO" + static_cast<char>(7) + static_cast<char>(kind) + OnlineIdBytes(from) + OnlineIdBytes(to) +
           Le(99, 4) + Le(0, 4) + mapped + Le(0, 2) + Le(0, 2) + Le(nonce, 8);
}

int UdpSocket(std::uint32_t addr_host_order, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr_host_order);
    sa.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendTo(int fd, const std::string& bytes, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// A peer that never answers: a socket on 127.0.0.1 that notes when each handshake arrived.
class BlackHole {
public:
    BlackHole() : fd_(UdpSocket(INADDR_LOOPBACK, 0)) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    continue;
                }
                char buffer[512];
                const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
                if (n == static_cast<ssize_t>(kFrame.size() + 62) &&
                    std::memcmp(buffer + kFrame.size(), "PELO\x07", 5) == 0) {
                    std::scoped_lock lock{mutex_};
                    handshakes_.push_back(Clock::now());
                }
            }
        });
    }
    ~BlackHole() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const {
        return port_;
    }
    std::vector<Clock::time_point> Handshakes() {
        std::scoped_lock lock{mutex_};
        return handshakes_;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> handshakes_;
    std::thread thread_;
};

// The number after `label` on its line (hex, as the guest prints it), -1 when there is none.
long Value(const std::string& out, const std::string& label) {
    const std::size_t at = out.find(label);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + label.size()), nullptr, 16);
}

// Two pairs of games, each pair joined through a relay that stands for their NATs:
// - close_a and close_b: a stranger on another address but the port at which close_a reaches
//   close_b keeps sending close_a a Close "from close_b" whose mapped address names close_b's. The
//   pair connects and stays connected (the Close would end it with 0x80552710 were the mapped
//   address believed).
// - keep_a and keep_b: once they are connected the relay cuts them off, and the stranger sends
//   keep_a a Check "from keep_b" every second, again naming keep_b's address. keep_a still
//   declares keep_b dead with the timeout code (0x80552711) once 30 s passed without a word from it.
//   keep_a also activates "ghost", whose endpoint the server gives as a socket that never answers:
//   its handshakes go out twice a second until 30 s after the first, then DEAD with the timeout code.
TEST(NpHostileRun, SilentPeersDieOnTimeAndAStrangerCanNeitherEndNorKeepAConnection) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    BlackHole hole;
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<KqTest::UdpRelay>> relays; // by the pair's first name
    std::map<std::string, std::uint16_t> via;                        // "viewer>member" -> relay port
    NpHandlerTest::ServerOptions options{.mm_endpoint = true, .any_account = true};
    options.endpoint_for = [&](const std::string& viewer, std::uint16_t viewer_port, const std::string& member,
                               std::uint16_t member_port) -> std::optional<std::uint16_t> {
        std::scoped_lock lock{mutex};
        if (!via.contains(viewer + ">" + member)) {
            auto relay = std::make_unique<KqTest::UdpRelay>(KqTest::UdpRelay::Script{});
            const auto [viewer_to_member, member_to_viewer] = relay->AddPair(viewer_port, member_port);
            via[viewer + ">" + member] = viewer_to_member;
            via[member + ">" + viewer] = member_to_viewer;
            relay->Start();
            relays[std::min(viewer, member)] = std::move(relay);
        }
        return via.at(viewer + ">" + member);
    };
    NpHandlerTest::GameServer server{options};
    ASSERT_TRUE(server.UdpReady());
    server.SetEndpoint("ghost", htonl(INADDR_LOOPBACK), htons(hole.port()));
    const std::string boot = Boot("np_signaling_guest");
    const struct {
        std::string name;
        std::string args;
    } games[] = {{"close_a", "stay close_b"},
                 {"close_b", "stay close_a"},
                 {"keep_a", "outlast ghost keep_b"},
                 {"keep_b", "outlast keep_a"}};
    constexpr int kGames = 4;
    RunResult results[kGames];
    std::atomic<int> running{kGames};
    std::vector<std::thread> runs;
    for (int i = 0; i < kGames; ++i) {
        runs.emplace_back([&, i] {
            results[i] = RunGame(boot, games[i].args, games[i].name, server.port());
            --running;
        });
    }
    // The stranger, on 127.0.0.2 at the relay ports the victims reach their peers at, sending to
    // the victims' own ports (where their pings to the server came from).
    const auto port_of = [&](const std::string& key) -> std::uint16_t {
        std::scoped_lock lock{mutex};
        const auto it = via.find(key);
        return it == via.end() ? 0 : it->second;
    };
    const auto own_port = [&](const std::string& name) -> std::uint16_t {
        const auto seen = server.SeenEndpoints();
        const auto it = seen.find(name);
        return it == seen.end() ? 0 : ntohs(it->second.port);
    };
    int close_fd = -1;
    int check_fd = -1;
    int closes = 0;
    int checks = 0;
    const Clock::time_point started = Clock::now();
    Clock::time_point cut_at{};
    Clock::time_point last_check{};
    Clock::duration longest_pause{}; // between the stranger's Checks, and from the last to the end
    while (running.load() > 0) {
        if (close_fd < 0 && port_of("close_a>close_b") != 0) {
            close_fd = UdpSocket(0x7F000002, port_of("close_a>close_b"));
        }
        if (close_fd >= 0) {
            SendTo(close_fd, Control(3, "close_b", "close_a", kLoopbackBytes, 0), own_port("close_a"));
            ++closes;
        }
        KqTest::UdpRelay* keep = nullptr;
        {
            std::scoped_lock lock{mutex};
            const auto it = relays.find("keep_a");
            keep = it == relays.end() ? nullptr : it->second.get();
        }
        // Connected: handshakes, activations, controls and a few echoes went through.
        if (check_fd < 0 && keep != nullptr && keep->Forwarded() >= 30) {
            keep->Cut();
            cut_at = Clock::now();
            check_fd = UdpSocket(0x7F000002, port_of("keep_a>keep_b"));
        }
        if (check_fd >= 0 && Clock::now() - last_check >= std::chrono::seconds(1)) {
            if (checks > 0) {
                longest_pause = std::max(longest_pause, Clock::now() - last_check);
            }
            last_check = Clock::now();
            SendTo(check_fd, Handshake(3, "keep_b", "keep_a", kLoopbackBytes, 0x1234 + checks), own_port("keep_a"));
            ++checks;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (checks > 0) {
        longest_pause = std::max(longest_pause, Clock::now() - last_check);
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (const int fd : {close_fd, check_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ASSERT_GE(close_fd, 0) << "close_a never learned close_b's endpoint";
    ASSERT_GE(check_fd, 0) << "keep_a and keep_b never connected";
    const auto seconds = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
    std::printf("cut after %lld s; %d Closes and %d Checks sent by the stranger (at most %lld s apart); keep_a: ghost "
                "dead after %ld s, keep_b after %ld s; %zu handshakes to the ghost\n",
                static_cast<long long>(seconds(cut_at - started)), closes, checks,
                static_cast<long long>(seconds(longest_pause)),
                Value(results[2].out, "dead ghost after seconds "), Value(results[2].out, "dead keep_b after seconds "),
                hole.Handshakes().size());
    for (int i = 0; i < kGames; ++i) {
        SCOPED_TRACE(games[i].name);
        EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
    }
    const std::string& close_a = results[0].out;
    EXPECT_TRUE(Has(close_a, "event ESTABLISHED close_b error " + Hex(0) + "\n")) << close_a;
    EXPECT_TRUE(Has(close_a, "event MUTUAL_ACTIVATED close_b error " + Hex(0) + "\n")) << close_a;
    EXPECT_FALSE(Has(close_a, "event DEAD close_b error " + Hex(0x80552710))) << close_a;
    EXPECT_GE(closes, 20); // one believed would have ended the connection

    const std::string& keep_a = results[2].out;
    EXPECT_TRUE(Has(keep_a, "event ESTABLISHED keep_b error " + Hex(0) + "\n")) << keep_a;
    EXPECT_TRUE(Has(keep_a, "event DEAD keep_b error " + Hex(0x80552711) + "\n")) << keep_a;
    EXPECT_TRUE(Has(keep_a, "event DEAD ghost error " + Hex(0x80552711) + "\n")) << keep_a;
    // Seconds from the activations: the ghost's handshake began at once, keep_b went silent with
    // the cut (a few seconds later).
    const long ghost_dead = Value(keep_a, "dead ghost after seconds ");
    const long keep_dead = Value(keep_a, "dead keep_b after seconds ");
    // The upper bounds leave room for a busy machine's late callbacks; a timeout that resends or
    // Checks renewed would not come within the guest's 50 s at all.
    EXPECT_GE(ghost_dead, 29) << keep_a;
    EXPECT_LE(ghost_dead, 36) << keep_a;
    EXPECT_GE(keep_dead, 30) << keep_a;
    EXPECT_LT(keep_dead, 50) << keep_a;
    // The stranger's Checks went on, well within the 30 s silence timeout of each other, until the
    // games ended: past keep_b's death.
    EXPECT_LT(longest_pause, std::chrono::seconds(10)) << "the stranger's Checks stopped";
    EXPECT_TRUE(Has(results[3].out, "event DEAD keep_a error " + Hex(0x80552711) + "\n")) << results[3].out;

    // The ghost's handshakes: resent through the 30 s from the first and no later, never more than
    // twice a second. A busy machine only delays resends, so the floor is loose; the handler's own
    // tests check the 500 ms interval on a test clock.
    const auto handshakes = hole.Handshakes();
    ASSERT_FALSE(handshakes.empty());
    EXPECT_GE(handshakes.size(), 20u);
    EXPECT_LE(handshakes.size(), 64u);
    EXPECT_GE(handshakes.back() - handshakes.front(), std::chrono::seconds(25));
    EXPECT_LE(handshakes.back() - handshakes.front(), std::chrono::seconds(32));
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

// The owner kicks the member out once they are connected. The kicked game hears its peer dead
// (0x80550E18) before it hears it was kicked, and afterwards the old room's owner is no connection
// of its own any more (status 0, inactive).
TEST(NpHostileRun, AKickedPlayerHearsItsPeersDeadAndKeepsNoConnectionToTheOldRoom) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{
        NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true, .rooms = true}};
    ASSERT_TRUE(server.UdpReady());
    const std::string boot = Boot("np_matching2_guest");
    RunResult owner;
    RunResult member;
    std::thread a([&] { owner = RunGame(boot, "kick", "kicker_a", server.port()); });
    std::thread b([&] { member = RunGame(boot, "kicked", "kicked_b", server.port()); });
    a.join();
    b.join();
    EXPECT_EQ(owner.status, 0) << owner.out << owner.err;
    EXPECT_TRUE(Has(owner.out, "kick error " + kOk)) << owner.out;
    EXPECT_EQ(member.status, 0) << member.out << member.err;
    const std::size_t dead = member.out.find("signaling DEAD member 1\n");
    const std::size_t kicked = member.out.find("\nkicked\n");
    ASSERT_NE(kicked, std::string::npos) << member.out;
    ASSERT_NE(dead, std::string::npos) << "the old room's peer is dead for the kicked game\n" << member.out;
    EXPECT_LT(dead, kicked) << member.out;
    EXPECT_TRUE(Has(member.out, "signaling DEAD error " + Hex(0x80550E18) + "\n")) << member.out;
    EXPECT_TRUE(Has(member.out, "status result " + kOk)) << member.out;
    EXPECT_TRUE(Has(member.out, "old owner status " + Hex(0) + "\n")) << member.out;
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

// The server floods a game whose room-message callback takes 100 ms each with 120 messages of
// 4 MiB, then sends 5 small ones. The queue for the game holds no more than the pool the game gave
// (128 KiB): the large ones are dropped, the small ones arrive, the game's own search is answered,
// and the process's peak memory stays within 64 MiB of a game beside it that got no flood.
TEST(NpHostileRun, AFloodOfLargeRoomMessagesStaysOutOfMemoryWhileTheGameIsSlow) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    constexpr int kGames = 2; // flooded, quiet
    constexpr int kLarge = 120;
    std::unique_ptr<NpHandlerTest::GameServer> servers[kGames];
    for (auto& server : servers) {
        server = std::make_unique<NpHandlerTest::GameServer>(
            NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true, .rooms = true});
        ASSERT_TRUE(server->UdpReady());
    }
    const std::string boot = Boot("np_matching2_guest");
    RunResult results[kGames];
    std::vector<std::thread> runs;
    for (int i = 0; i < kGames; ++i) {
        runs.emplace_back(
            [&, i] { results[i] = RunGame(boot, "slow", i == 0 ? "flooded" : "quiet", servers[i]->port()); });
    }
    pelonet::NotifyRoomMessage message;
    message.set_ctx_id(1);
    message.set_room_id(1001);
    message.set_src_member_id(2);
    message.set_cast_type(1);
    message.set_src_npid("flooder");
    for (int i = 0; i < kGames; ++i) {
        ASSERT_TRUE(servers[i]->WaitForRequests(101, 1, std::chrono::seconds(30)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pelonet::NotifyRoomMessage small = message;
    small.set_msg("small");
    for (int n = 0; n < 5; ++n) {
        servers[1]->Notify(11, small.SerializeAsString());
    }
    message.set_msg(std::string(4 << 20, 'x'));
    const auto flood_start = std::chrono::steady_clock::now();
    for (int n = 0; n < kLarge; ++n) {
        servers[0]->Notify(11, message.SerializeAsString());
    }
    const auto flood_time = std::chrono::steady_clock::now() - flood_start;
    for (int n = 0; n < 5; ++n) {
        servers[0]->Notify(11, small.SerializeAsString());
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (int i = 0; i < kGames; ++i) {
        SCOPED_TRACE(i == 0 ? "flooded" : "quiet");
        const RunResult& r = results[i];
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "search error " + kOk)) << r.out;
        EXPECT_TRUE(Has(r.out, "large messages heard 0\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "small messages heard 5\n")) << r.out << r.err;
    }
    std::printf("flood of %d MiB sent in %lld ms; peak memory: flooded %ld KiB, quiet %ld KiB\n", 4 * kLarge,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flood_time).count()),
                results[0].peak_rss_kib, results[1].peak_rss_kib);
    EXPECT_GT(results[1].peak_rss_kib, 0);
    EXPECT_LT(results[0].peak_rss_kib - results[1].peak_rss_kib, 64 * 1024);
    EXPECT_TRUE(Has(results[0].err, "dropped: the game's callbacks are behind")) << results[0].err.substr(0, 4000);
}

// The server never answers a room creation until long after the game's 10 s timeout: the game
// hears the timeout error (0x80550C1D) about 10 s after it asked, once, and the late reply is
// dropped.
TEST(NpHostileRun, AnUnansweredRoomCreationEndsByItsTimeoutAndTheLateReplyIsDropped) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{NpHandlerTest::ServerOptions{
        .mm_endpoint = true, .any_account = true, .rooms = true, .held = {101}}};
    ASSERT_TRUE(server.UdpReady());
    RunResult r;
    std::thread game([&] { r = RunGame(Boot("np_matching2_guest"), "unanswered", "late_a", server.port()); });
    const bool asked = server.WaitForRequests(101, 1, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::seconds(13));
    const std::size_t released = server.ReleaseHeld();
    game.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(released, 1u);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "create error " + Hex(0x80550C1D) + "\n")) << r.out;
    const std::size_t at = r.out.find("answered after seconds ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long after = std::stol(r.out.substr(at + 23));
    EXPECT_GE(after, 10) << r.out;
    EXPECT_LE(after, 12) << r.out;
    EXPECT_TRUE(Has(r.out, "answers 1\n")) << "the late reply reached nobody\n" << r.out;
}

} // namespace np_hostile_run_test
