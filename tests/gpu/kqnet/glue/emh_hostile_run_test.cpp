// End to end against a broken or hostile session service: the real executable in session mode runs
// the matchmaking guest program against the fake service, one case per fault, and each case
// measures what the game sees (when its calls are answered, the gaps between its callbacks, the
// events it hears) and what the process costs (its peak memory and thread count, against a plain
// run of the same program).
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/net/private_network.h"
#include "core/libraries/network/outside_json.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"
#include "guest_run.h"
#include "sanitizer.h"

namespace emh_hostile_run_test {

using Json = nlohmann::json;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The number printed after `label` on a line of its own, or -1.
long Printed(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(text.c_str() + at + label.size(), nullptr, 0);
}

class EmhHostileRun : public testing::Test {
protected:
    void SetUp() override {
        KQ_SKIP_UNDER_TSAN("runs guest code");
        ASSERT_TRUE(service.Start(certs, ""));
        kqboot::BuildSpec spec;
        spec.main_path = GuestElf("emh_room_guest");
        spec.version = 2;
        boot = WriteTemp("emh_hostile_boot.bin", kqboot::build_boot(spec).file.serialize());
    }
    RunResult Run(const std::string& args, const std::string& online_id = "Ashen", const std::string& base = {},
                  std::vector<std::pair<std::string, std::string>> env = {}) {
        env.insert(env.begin(), {{"TQ_GAME_ARGS", args},
                                 {"KQ_ONLINE", "1"},
                                 {"KQ_NET_BACKEND", "emh"},
                                 {"KQ_EMH_SERVER", base.empty() ? service.Base() : base},
                                 {"KQ_EMH_STUN", "off"},
                                 {"KQ_EMH_ONLINE_ID", online_id},
                                 {"KQ_EMH_TOKEN", EmhTest::kToken}});
        if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "KQ_P2P_PORT"; })) {
            env.emplace_back("KQ_P2P_PORT", std::to_string(EmhTest::FreeUdpPort()));
        }
        return RunQuenrow({boot, "--cpu-only"}, env);
    }
    // What the program costs on a well-behaved service: its context starts and it ends.
    RunResult Plain() {
        const RunResult plain = Run("start");
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        return plain;
    }
    void Script(const std::string& path, const std::string& body) {
        ASSERT_EQ(service.Do("script " + path + " 200 0 " + body), "ok");
    }

    EmhTest::Certificates certs;
    EmhTest::FakeService service;
    std::string boot;
};

// The service answers the room creation one byte each 200 ms (80 s for the whole reply). The
// creation fails by its own 8 s deadline, and the world lists the game asks for every 50 ms keep
// being answered meanwhile: no session-service call runs on the thread that calls the game back.
// The bounds hold on a busy machine and stay far below the faults: a callback thread held by the
// creation goes 8 s without a callback, a call without its deadline runs for the whole trickle.
TEST_F(EmhHostileRun, ATricklingServiceHoldsNoCallbackAndTheCallEndsByItsDeadline) {
    Script("/mp/matching2/create_room", "TRICKLE");
    const RunResult r = Run("trickle");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const long answered = Printed(r.out, "create answered after ms ");
    EXPECT_GE(answered, 8000) << r.out;
    EXPECT_LE(answered, 8000 + 4000) << r.out;
    EXPECT_TRUE(Has(r.out, "create error 0x0000000080550c0b\n")) << r.out;
    EXPECT_GE(Printed(r.out, "world lists heard "), 40) << r.out;
    const long gap = Printed(r.out, "longest callback gap ms ");
    EXPECT_GE(gap, 0) << r.out;
    EXPECT_LT(gap, 4000) << r.out;
}

// The service floods the creation's reply head with header lines: the call fails at the head's
// bound and the process's peak memory stays near that of a plain run.
TEST_F(EmhHostileRun, AHeadFloodCostsNoMoreThanTheHeadBound) {
    const RunResult plain = Plain();
    Script("/mp/matching2/create_room", "HEADFLOOD");
    const RunResult r = Run("trickle");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "EMH: np: POST /mp/matching2/create_room -> reply head larger than 4194304 bytes or "
                           "4096 lines\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "create error 0x0000000080550c0b\n")) << r.out;
    EXPECT_LT(Printed(r.out, "create answered after ms "), 5000) << r.out;
    // The head's 4 MiB and the client library's buffers, whatever the service sends.
    EXPECT_LT(r.peak_rss_kib, plain.peak_rss_kib + 32 * 1024) << "plain run: " << plain.peak_rss_kib << " KiB";
}

// The service's reply text for `value`, with the JSON string "@" left as a bare "@": the fake
// service's "NEST K" puts K nested arrays there.
std::string NestTemplate(const Json& value) {
    std::string text = value.dump();
    text.replace(text.find("\"@\""), 3, "@");
    return text;
}

std::string Nest(std::size_t depth, const std::string& text) {
    return "NEST " + std::to_string(depth) + " " + text;
}

constexpr std::size_t kBound = Libraries::Http::kMaxJsonDepth;
constexpr std::size_t kMillion = 1000000;

// A room creation answered nested a million levels deep fails, and the game's next creation,
// answered nested one level less than the bound, makes the room. Then the event channel answers a
// poll with an event nested a million deep (the poll fails and the channel backs off) and the next
// with one nested one less than the bound, which the game hears. The process ends normally.
TEST_F(EmhHostileRun, ACreateReplyAndAnEventNestedAMillionDeepFailTheirCallsAndTheGameRunsOn) {
    const std::string room = NestTemplate(
        {{"ResKind", 0}, {"RoomId", 1001}, {"SessionId", "deep"}, {"MemberId", 1}, {"MaxMembers", 4}, {"Nest", "@"}});
    Script("/mp/matching2/create_room", Nest(kMillion, room));
    Script("/mp/matching2/create_room", Nest(kBound - 2, room)); // the object, then 254 arrays
    RunResult r;
    std::thread game([&] { r = Run("createretry"); });
    // The kick the game asks for once it is in the room.
    const bool in_room = service.AwaitRequest("/mp/matching2/kick_member");
    EXPECT_TRUE(in_room);
    if (in_room) {
        const std::string event = NestTemplate({{"HasEvent", 1},
                                                {"NextCursor", 7},
                                                {"Name", "room_member_joined"},
                                                {"RoomId", 1001},
                                                {"MemberId", 2},
                                                {"OnlineId", "Deep"},
                                                {"Addr", "127.0.0.1"},
                                                {"Port", 9},
                                                {"Nest", "@"}});
        EXPECT_EQ(service.Do("rawevent " + Nest(kMillion, event)), "ok");
        EXPECT_EQ(service.Do("rawevent " + Nest(kBound - 2, event)), "ok");
    }
    game.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "EMH: np: POST /mp/matching2/create_room -> JSON nested deeper than 256 levels\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "create failed: 0x0000000080550c0b\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "in room as member 1\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "EMH: np: POST /np/events/poll -> JSON nested deeper than 256 levels\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "member joined 2\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "room events heard 1\n")) << r.out;
}

// Inside a private network with only its loopback up, so nothing could leave even if a check were
// missing. The first join reply nests a million levels deep: the join fails and the game asks
// again. The second nests one level less than the bound and names, beside one real member, members
// at the limited broadcast address, in two multicast groups, at a mapped endpoint in a multicast
// group and at the game's own P2P endpoint: the game is in the room, the real member gets its
// probes, no probe is handed to the host for the others, and each skip is printed once.
TEST_F(EmhHostileRun, AJoinReplyTooDeepFailsAndStrayMemberAddressesGetNoProbes) {
    RunResult r;
    std::uint16_t p2p = 0;
    std::uint16_t peer_port = 0;
    int probes = 0;
    bool inside = false;
    std::thread([&] {
        if (!Core::Net::Testing::EnterPrivateNetwork()) {
            return;
        }
        inside = true;
        EmhTest::FakeService local;
        ASSERT_TRUE(local.Start(certs, ""));
        EmhTest::UdpSocket peer;
        peer_port = peer.Port();
        p2p = EmhTest::FreeUdpPort();
        const Json members = Json::array({
            {{"MemberId", 2}, {"OnlineId", "Real"}, {"Addr", "127.0.0.1"}, {"Port", peer_port}, {"Nest", "@"}},
            {{"MemberId", 3}, {"OnlineId", "All"}, {"Addr", "255.255.255.255"}, {"Port", 9000}},
            {{"MemberId", 4}, {"OnlineId", "Group"}, {"Addr", "224.0.0.1"}, {"Port", 9000}},
            {{"MemberId", 5}, {"OnlineId", "Site"}, {"Addr", "239.255.0.1"}, {"Port", 9000}},
            {{"MemberId", 6}, {"OnlineId", "Mdns"}, {"MappedAddr", "224.0.0.251"}, {"MappedPort", 5353}},
            {{"MemberId", 7}, {"OnlineId", "Echo"}, {"Addr", "127.0.0.1"}, {"Port", p2p}},
        });
        const std::string join = NestTemplate({{"ResKind", 0},
                                               {"SessionId", "stray"},
                                               {"MemberId", 1},
                                               {"OwnerMemberId", 2},
                                               {"MaxMembers", 8},
                                               {"Members", members}});
        ASSERT_EQ(local.Do("script /mp/matching2/join_room 200 0 " + Nest(kMillion, join)), "ok");
        // The reply object, the member list and a member object, then 252 arrays.
        ASSERT_EQ(local.Do("script /mp/matching2/join_room 200 0 " + Nest(kBound - 4, join)), "ok");
        r = Run("joinonly 1001", "Ashen", local.Base(), {{"KQ_P2P_PORT", std::to_string(p2p)}, {"KQ_EMH_TRACE", "1"}});
        EmhTest::Bytes probe;
        while (peer.Recv(probe, 0)) {
            probes += probe == EmhTest::Bytes(KqEmh::Detail::kProbe, KqEmh::Detail::kProbe + 8) ? 1 : 0;
        }
    }).join();
    if (!inside) {
        GTEST_SKIP() << "needs a private network namespace (CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "EMH: np: POST /mp/matching2/join_room -> JSON nested deeper than 256 levels\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "in room as member 1\n")) << r.out;
    EXPECT_GE(probes, 1) << r.out;
    // Every probe handed to the host went to the real member.
    const std::string real = "EMH: net: probe -> 127.0.0.1:" + std::to_string(peer_port) + "\n";
    std::size_t handed = 0;
    for (std::size_t at = r.out.find("EMH: net: probe -> "); at != std::string::npos;
         at = r.out.find("EMH: net: probe -> ", at + 1)) {
        EXPECT_EQ(r.out.compare(at, real.size(), real), 0) << r.out.substr(at, 64);
        ++handed;
    }
    EXPECT_GE(handed, static_cast<std::size_t>(probes));
    const std::string own = "127.0.0.1:" + std::to_string(p2p);
    for (const std::string& line : {
             std::string{"255.255.255.255:9000: no peer can be at the limited broadcast address"},
             std::string{"224.0.0.1:9000: no peer can be at a multicast address"},
             std::string{"239.255.0.1:9000: no peer can be at a multicast address"},
             std::string{"224.0.0.251:5353: no peer can be at a multicast address"},
             own + ": no peer can be at this game's own P2P endpoint",
         }) {
        const std::string full = "EMH: net: nothing is sent to " + line + "\n";
        const std::size_t first = r.out.find(full);
        EXPECT_NE(first, std::string::npos) << line << "\n" << r.out;
        EXPECT_EQ(r.out.find(full, first + 1), std::string::npos) << line;
    }
}

// A join reply names 5,000 members at endpoints of their own and a room of 65,535: the player takes
// the 64 members a room holds, and all of them are punched from one thread.
TEST_F(EmhHostileRun, AMemberListFloodIsCutAtTheRoomsSizeAndPunchedFromOneThread) {
    const RunResult plain = Plain();
    Json members = Json::array();
    for (int i = 0; i < 5000; ++i) {
        members.push_back({{"MemberId", i + 2}, {"OnlineId", "m" + std::to_string(i)}, {"Addr", "127.0.0.1"},
                           {"Port", 20000 + i}});
    }
    Script("/mp/matching2/join_room", Json{{"ResKind", 0},
                                          {"SessionId", "flood"},
                                          {"MemberId", 1},
                                          {"OwnerMemberId", 2},
                                          {"MaxMembers", 65535},
                                          {"Members", members}}
                                          .dump());
    const RunResult r = Run("joinonly 1001");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "in room as member 1\n")) << r.out;
    EXPECT_EQ(Printed(r.out, "members in the answer "), 64) << r.out;
    // The P2P port's reader and its one punch thread beside those of a plain run.
    EXPECT_LE(r.peak_threads, plain.peak_threads + 2) << "plain run: " << plain.peak_threads;
}

// "127.attacker.example" reaches this machine through the hosts file of a private mount namespace,
// but it is a name, not a loopback address: over plain http neither the back end's own requests nor
// the game's request to the service's origin carry the token.
TEST_F(EmhHostileRun, ALoopbackLookingNameGetsNoTokenInTheClear) {
    kqboot::BuildSpec http_spec;
    http_spec.main_path = GuestElf("http_guest");
    http_spec.version = 2;
    const std::string http_boot = WriteTemp("emh_hostile_http_boot.bin", kqboot::build_boot(http_spec).file.serialize());
    const std::string named = "http://127.attacker.example:" + std::to_string(service.Port());
    RunResult room;
    RunResult game;
    bool ran = false;
    std::thread([&] {
        const std::filesystem::path hosts = std::filesystem::path{TestDir()} / "hosts";
        std::ofstream{hosts} << "127.0.0.1 localhost\n127.0.0.1 127.attacker.example\n";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return;
        }
        ran = true;
        room = Run("start", "Ashen", named);
        game = RunQuenrow({http_boot, "--cpu-only"}, {{"TQ_GAME_ARGS", named + "/np/page.json"},
                                                      {"KQ_ONLINE", "1"},
                                                      {"KQ_NET_BACKEND", "emh"},
                                                      {"KQ_EMH_SERVER", named},
                                                      {"KQ_EMH_ONLINE_ID", "Ashen"},
                                                      {"KQ_EMH_TOKEN", EmhTest::kToken}});
    }).join();
    if (!ran) {
        GTEST_SKIP() << "needs a private mount namespace (CAP_SYS_ADMIN)";
    }
    EXPECT_EQ(room.status, 0) << room.out << room.err;
    EXPECT_TRUE(Has(room.out, "context started, error 0x0000000000000000\n")) << room.out;
    EXPECT_EQ(game.status, 0) << game.out << game.err;
    EXPECT_TRUE(Has(game.out, "status=200\n")) << game.out << game.err;
    const Json log = service.Log();
    std::vector<std::string> paths;
    for (const Json& request : log["requests"]) {
        paths.push_back(request["path"].get<std::string>());
        EXPECT_FALSE(request["headers"].contains("x-kq-token")) << request.dump();
        EXPECT_EQ(request["headers"].value("host", "").rfind("127.attacker.example", 0), 0u) << request.dump();
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/mp/matching2/context_start"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/np/page.json"), paths.end());
}

// The host kicks the joiner with option bytes while the service fails the joiner's polls for 6.5 s,
// so its heartbeat learns it is out of the room before its poll brings the kick. The joiner still
// hears "kicked" with the option bytes, not a destroyed room.
TEST_F(EmhHostileRun, AKickedPlayerHearsTheKickWithItsOptionBytesWhenTheHeartbeatKnowsFirst) {
    ASSERT_EQ(service.Do("rooms on"), "ok");
    RunResult host;
    RunResult joiner;
    std::thread a([&] { host = Run("createkick", "Ashen"); });
    EXPECT_TRUE(service.AwaitRequest("/mp/matching2/create_room"));
    std::thread b([&] { joiner = Run("joinkicked 1001", "Briar"); });
    // As soon as the joiner is in, its polls fail (the host kicks two seconds after it joined).
    EXPECT_TRUE(service.AwaitRequest("/mp/matching2/join_room"));
    ASSERT_EQ(service.Do("stall Briar 6500"), "ok");
    a.join();
    b.join();
    EXPECT_EQ(host.status, 0) << host.out << host.err;
    EXPECT_TRUE(Has(host.out, "kick answered, error 0x0000000000000000\n")) << host.out;
    EXPECT_EQ(joiner.status, 0) << joiner.out << joiner.err;
    EXPECT_TRUE(Has(joiner.out, "kicked out\noption bytes bye-bye!\n")) << joiner.out;
    EXPECT_FALSE(Has(joiner.out, "room destroyed")) << joiner.out;
    // The joiner's heartbeat did ask after the kick, while the kick's event waited in its stream.
    double kicked_at = 0;
    int heartbeats_after = 0;
    const Json log = service.Log();
    for (const Json& request : log["requests"]) {
        const Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
        if (request["path"] == "/mp/matching2/kick_member") {
            kicked_at = request["t"].get<double>();
        } else if (request["path"] == "/mp/matching2/heartbeat" && kicked_at != 0 && body.value("MemberId", 0) == 2) {
            ++heartbeats_after;
        }
    }
    EXPECT_GT(heartbeats_after, 0);
}

// The service sends 300 member events with online ids of 1 MiB while the game's room callback takes
// 20 ms each: what waits for the game is cut to the guest's sizes, so the process's peak memory
// stays near a plain run's. The flood starts once the game is in the room (its heartbeat, every 5 s,
// asks only then), and the game stays there 17 s from its creation.
TEST_F(EmhHostileRun, EventsFasterThanTheGameTakesThemCostBoundedMemory) {
    const RunResult plain = Plain();
    ASSERT_EQ(service.Do("rooms on"), "ok");
    RunResult r;
    std::thread game([&] { r = Run("slowroom 17"); });
    EXPECT_TRUE(service.AwaitRequest("/mp/matching2/heartbeat"));
    ASSERT_EQ(service.Do("flood 1001 150 1048576 Ashen"), "ok");
    game.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "in room as member 1\n")) << r.out;
    EXPECT_GT(Printed(r.out, "room events heard "), 50) << r.out;
    // 300 MiB of online ids passed through; the poll replies are parsed one at a time.
    EXPECT_LT(r.peak_rss_kib, plain.peak_rss_kib + 48 * 1024) << "plain run: " << plain.peak_rss_kib << " KiB";
}

} // namespace emh_hostile_run_test
