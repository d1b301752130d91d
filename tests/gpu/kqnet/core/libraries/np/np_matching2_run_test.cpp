// End to end: instances of the real executable ("--cpu-only", online) run the libSceNpMatching2
// guest program, each signed in with its own credentials at the scripted game server written in the
// test (with its matchmaking side and its rooms), each on the P2P port the P2P service picks for
// itself. The owner creates a room for two, a second game finds and joins it, they connect, the
// owner's room message reaches the member, the member leaves; a third game that finds the room
// full is refused. The two games meet again with every datagram between them through a lossy,
// delaying, reordering relay. Without a server to reach, the context does not start.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "np_game_server.h"
#include "np_guest_games.h"
#include "refusing_port.h"
#include "sanitizer.h"
#include "udp_relay.h"

namespace np_matching2_run_test {

using NpGuestGames::Has;
using NpGuestGames::Hex;
using NpGuestGames::RunGame;

std::string Boot() {
    return NpGuestGames::Boot("np_matching2_guest");
}

const std::string kOk = Hex(0) + "\n";

// Lines a game prints in this order, and lines whose place races with others (the owner's message
// answer and the member's departure; each side's ESTABLISHED and the message). Each game itself
// ends with a failure status when a step it waits for never came.
struct Expected {
    std::vector<std::string> ordered;
    std::vector<std::string> anywhere;
};

const Expected kOwner{{"context STARTED error " + kOk, "create error " + kOk, "in room as member 1\n",
                       "member joined 2\n", "signaling ESTABLISHED member 2\n"},
                      {"message error " + kOk, "signaling DEAD member 2\n", "member left 2\n"}};
const Expected kMember{{"context STARTED error " + kOk, "found a room\n", "join error " + kOk,
                        "in room as member 2\n", "message from member 1: hello from the owner\n",
                        "leave error " + kOk},
                       {"signaling ESTABLISHED member 1\n"}};

void ExpectPlayed(const RunResult& r, const Expected& expected) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::size_t at = 0;
    for (const std::string& line : expected.ordered) {
        const std::size_t found = r.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "in order, in\n" << r.out;
        at = found == std::string::npos ? at : found;
    }
    for (const std::string& line : expected.anywhere) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
    // A peer is reported dead once, though a leave both reports it and closes its transport.
    for (const char* dead : {"signaling DEAD member 1\n", "signaling DEAD member 2\n"}) {
        std::size_t count = 0;
        for (std::size_t at = r.out.find(dead); at != std::string::npos; at = r.out.find(dead, at + 1)) {
            ++count;
        }
        EXPECT_LE(count, 1u) << dead << "in\n" << r.out;
    }
}

TEST(NpMatching2Run, TwoGamesMeetInARoomTalkAndPartAndAThirdFindsItFull) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    NpHandlerTest::GameServer server{
        NpHandlerTest::ServerOptions{.mm_endpoint = true, .any_account = true, .rooms = true}};
    ASSERT_TRUE(server.UdpReady());
    const std::string boot = Boot();
    const struct {
        const char* name;
        const char* args;
        Expected expected;
    } games[] = {{"owner_a", "create 2", kOwner},
                 {"member_b", "join", kMember},
                 {"latecomer_c", "joinfull", {{"context STARTED error " + kOk, "found a full room\n",
                                               "join error " + Hex(16) + "\n"}, {}}}};
    RunResult results[3];
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&, i] { results[i] = RunGame(boot, games[i].args, games[i].name, server.port()); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(games[i].name);
        ExpectPlayed(results[i], games[i].expected);
    }
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

// The server tells each game the other's endpoint as a relay socket (20 % loss, 0-80 ms delay,
// duplicates, so reordering): the games still connect, talk and part.
TEST(NpMatching2Run, TwoGamesMeetThroughALossyRelay) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    KqTest::UdpRelay relay({.seed = 130, .loss = 0.2, .min_delay_ms = 0, .max_delay_ms = 80, .duplicate = 0.05});
    std::mutex mutex;
    std::map<std::string, std::uint16_t> via; // "viewer>member" -> relay port
    NpHandlerTest::ServerOptions options{.mm_endpoint = true, .any_account = true, .rooms = true};
    // The pair is joined once both have pinged, the first time one is described to the other.
    options.endpoint_for = [&](const std::string& viewer, std::uint16_t viewer_port, const std::string& member,
                               std::uint16_t member_port) -> std::optional<std::uint16_t> {
        std::scoped_lock lock{mutex};
        if (via.empty()) {
            const auto [viewer_to_member, member_to_viewer] = relay.AddPair(viewer_port, member_port);
            via[viewer + ">" + member] = viewer_to_member;
            via[member + ">" + viewer] = member_to_viewer;
            relay.Start();
        }
        const auto it = via.find(viewer + ">" + member);
        return it == via.end() ? std::nullopt : std::optional<std::uint16_t>(it->second);
    };
    NpHandlerTest::GameServer server{options};
    ASSERT_TRUE(server.UdpReady());
    const std::string boot = Boot();
    RunResult owner;
    RunResult member;
    std::thread a([&] { owner = RunGame(boot, "create 2", "owner_a", server.port()); });
    std::thread b([&] { member = RunGame(boot, "join", "member_b", server.port()); });
    a.join();
    b.join();
    {
        SCOPED_TRACE("owner_a");
        ExpectPlayed(owner, kOwner);
    }
    {
        SCOPED_TRACE("member_b");
        ExpectPlayed(member, kMember);
    }
    EXPECT_EQ(via.size(), 2u);
    EXPECT_GT(relay.Dropped(), 0u);
    EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
}

// Online play asked for, but nothing listens where the server should be: the probe fails, online
// play is off for the run, and the context start says so.
TEST(NpMatching2Run, WithNothingListeningTheContextStartSaysNotConnected) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    // A port held where nothing listens, for as long as the game runs.
    const KqTest::RefusingPort closed;
    ASSERT_NE(closed.Port(), 0);
    const RunResult r = RunGame(Boot(), "start", "owner_a", closed.Port());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "start " + Hex(0x804101E2) + "\n")) << r.out;
}

} // namespace np_matching2_run_test
