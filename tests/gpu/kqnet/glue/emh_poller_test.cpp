// The event channel against the Python fake service's real long poll, on a test clock: the waits
// asked for, the cursor rules, handling before acknowledgement, the back-off, stops during a held
// poll, restarts, and the keepalive's signaling update when the Python STUN responder reports a new
// mapped port. One case runs in real time.
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "core/libraries/np/np_types.h"
#include "emh/emh_net.h"
#include "emh/emh_np.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"

namespace emh_poller_test {

using Json = nlohmann::json;
using EmhTest::WaitFor;

struct Sent {
    std::string path;
    Json body;
    int timeout_ms = 0;
};

std::mutex g_mu;
std::vector<Sent> g_sent;
std::vector<Json> g_handled;
std::vector<std::size_t> g_acks_when_handled;

bool RecordingPost(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
    {
        std::scoped_lock lock{g_mu};
        g_sent.push_back({path, body, timeout_ms});
    }
    return KqEmh::NpPost(path, body, out, error, timeout_ms);
}

std::vector<Sent> SentTo(const std::string& path) {
    std::scoped_lock lock{g_mu};
    std::vector<Sent> out;
    for (const Sent& s : g_sent) {
        if (s.path == path) {
            out.push_back(s);
        }
    }
    return out;
}

std::size_t CountSent(const std::string& path) {
    return SentTo(path).size();
}

std::size_t CountHandled() {
    std::scoped_lock lock{g_mu};
    return g_handled.size();
}

// Notes each event and how many acknowledgements had been sent when it arrived.
void Handler(const Json& event) {
    const std::size_t acks = CountSent("/np/events/ack");
    std::scoped_lock lock{g_mu};
    g_handled.push_back(event);
    g_acks_when_handled.push_back(acks);
}

std::atomic<std::int64_t> g_now_ms{10'000'000};

KqEmh::Detail::Clock::time_point TestNow() {
    return KqEmh::Detail::Clock::time_point{} + std::chrono::milliseconds{g_now_ms.load()};
}

class EmhPoller : public EmhTest::SessionServiceTest {
protected:
    static void SetUpTestSuite() {
        stun = new EmhTest::StunPeer;
        ASSERT_TRUE(stun->Start()) << "python3 did not start the STUN responder";
        setenv("KQ_EMH_STUN", ("127.0.0.1:" + std::to_string(stun->Port())).c_str(), 1);
        setenv("KQ_P2P_PORT", std::to_string(EmhTest::FreeUdpPort()).c_str(), 1);
        setenv("KQ_EMH_P2P_ADDR", "192.168.7.20", 1);
        SessionServiceTest::SetUpTestSuite();
        KqEmh::Detail::SetPost(RecordingPost);
        KqEmh::Detail::SetClock(TestNow);
    }
    static void TearDownTestSuite() {
        KqEmh::PollerStop();
        KqEmh::Detail::SetClock(nullptr);
        KqEmh::Detail::SetPost(nullptr);
        EmhTest::CloseP2pPort();
        KqEmh::Detail::MappedReset();
        SessionServiceTest::TearDownTestSuite();
        delete stun;
        stun = nullptr;
    }
    void SetUp() override {
        service->Reset();
        std::scoped_lock lock{g_mu};
        g_sent.clear();
        g_handled.clear();
        g_acks_when_handled.clear();
    }
    // Threads of stopped generations end with their held polls: none reaches into the next case,
    // and none outlives the process's static objects. Nor does a request they sent: the service
    // reads it before the next case scripts its replies.
    void TearDown() override {
        KqEmh::PollerStop();
        EXPECT_TRUE(WaitFor(
            [] {
                service->Do("event {\"Name\":\"drain\"}");
                KqEmh::Detail::WakeEventChannel();
                return KqEmh::Detail::EventChannelThreads() == 0 && service->Settled();
            },
            30000))
            << KqEmh::Detail::EventChannelThreads() << " threads left";
    }
    // For a failure message: how many polls this case's pollers sent and what the service was
    // asked since the case began (a request no poller of the case sent came from another case).
    static std::string Requests() {
        std::string text = "\n" + std::to_string(CountSent("/np/events/poll")) + " polls sent; the service had:";
        const Json log = service->Log();
        for (const Json& request : log["requests"]) {
            text += "\n  " + request["path"].get<std::string>() + " " + request["body"].get<std::string>();
        }
        return text;
    }
    static void Do(const std::string& command) { ASSERT_EQ(service->Do(command), "ok") << command; }
    static bool WaitPolls(std::size_t n) {
        return WaitFor([n] { return CountSent("/np/events/poll") >= n; }, 10000);
    }
    // The length of the poller's next pause on the test clock, after the one ending at `after`,
    // once it began (the poll before it answered). -1 when none began within 10 s.
    static std::int64_t PauseBegins(std::int64_t& after) {
        std::int64_t until = 0;
        if (!WaitFor(
                [&] {
                    until = KqEmh::Detail::PollerPauseUntil();
                    return until != 0 && until != after;
                },
                10000)) {
            return -1;
        }
        after = until;
        return until - KqEmh::NowMs();
    }
    // Moves the test clock to the end of the pause ending at `after`.
    static void EndPause(std::int64_t after) {
        g_now_ms.store(after);
        KqEmh::Detail::WakeEventChannel();
    }
    static std::int64_t NextPause(std::int64_t& after) {
        const std::int64_t pause = PauseBegins(after);
        if (pause >= 0) {
            EndPause(after);
        }
        return pause;
    }

    static inline EmhTest::StunPeer* stun = nullptr;
};

TEST_F(EmhPoller, WaitsFollowTheServiceAndEventsAreHandledThenAcknowledgedWithTheirCursor) {
    EmhTest::StdoutCapture printed;
    Do("waitmax 60000");
    Do(R"(event {"EventId":1,"Name":"MemberJoined","NextCursor":5,"Member":{"MemberId":2}})");
    KqEmh::PollerStart(Handler);
    ASSERT_TRUE(WaitFor([] { return CountSent("/np/events/ack") >= 1; }, 10000));
    ASSERT_TRUE(WaitPolls(2));
    // The second poll is held by the service until the next event.
    Do("waitmax 0");
    Do(R"(event {"EventId":2,"Name":"MemberLeft\u001b[2J","NextCursor":7})");
    ASSERT_TRUE(WaitPolls(3));
    std::int64_t after = 0;
    // No wait allowed: each poll answers at once and is followed by a 250 ms pause.
    EXPECT_EQ(NextPause(after), 250);
    Do("nextcursor 3");
    EXPECT_EQ(NextPause(after), 250);
    // The fifth poll answered: the event is there for the sixth.
    ASSERT_EQ(PauseBegins(after), 250);
    EXPECT_EQ(KqEmh::Detail::PollerCursor(), 7);
    Do("nextcursor same");
    Do(R"(event {"EventId":3,"Name":"RoomGone","NextCursor":2})");
    EndPause(after);
    ASSERT_TRUE(WaitFor([] { return CountHandled() >= 3; }, 10000));
    EXPECT_EQ(NextPause(after), 250);
    ASSERT_TRUE(WaitPolls(7));
    KqEmh::PollerStop();

    const std::vector<Sent> polls = SentTo("/np/events/poll");
    const struct {
        std::int64_t cursor;
        int wait_ms; // 0: no "WaitMs"
        int timeout_ms;
    } want[] = {
        {0, 25000, 30000}, // the first poll asks the longest wait
        {5, 25000, 30000}, // "WaitMaxMs" 60000
        {7, 0, 4000},      // "WaitMaxMs" 0
        {7, 0, 4000},      // an empty reply's "NextCursor" 3 is lower: the cursor stays
        {7, 0, 4000},
        {7, 0, 4000},      // this one's reply is the event
        {2, 0, 4000},      // an event's "NextCursor" is taken even when lower
    };
    ASSERT_GE(polls.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const Json& body = polls[i].body;
        EXPECT_EQ(body["OnlineId"], "Ashen") << i;
        EXPECT_EQ(body["Categories"], Json::array({"matching2"})) << i;
        EXPECT_EQ(body["Cursor"], want[i].cursor) << i;
        EXPECT_EQ(body.contains("WaitMs"), want[i].wait_ms > 0) << i;
        if (want[i].wait_ms > 0) {
            EXPECT_EQ(body["WaitMs"], want[i].wait_ms) << i;
        }
        EXPECT_EQ(polls[i].timeout_ms, want[i].timeout_ms) << i;
    }
    // The service saw the very bodies the poller built.
    const Json log = service->Log();
    EXPECT_EQ(log["requests"][0]["path"], "/np/events/poll");
    EXPECT_EQ(log["requests"][0]["body"], service->Canon(polls[0].body));

    const std::vector<Sent> acks = SentTo("/np/events/ack");
    ASSERT_EQ(acks.size(), 3u);
    const std::int64_t ack_cursors[] = {5, 7, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(acks[i].body, (Json{{"OnlineId", "Ashen"}, {"Cursor", ack_cursors[i]}})) << i;
        EXPECT_EQ(acks[i].timeout_ms, 4000) << i;
    }
    std::scoped_lock lock{g_mu};
    ASSERT_EQ(g_handled.size(), 3u);
    EXPECT_EQ(g_handled[0]["Member"]["MemberId"], 2);
    EXPECT_EQ(g_handled[0]["WaitMaxMs"], 60000);
    EXPECT_EQ(g_acks_when_handled, (std::vector<std::size_t>{0, 1, 2}));
    const std::string text = printed.Text();
    EXPECT_NE(text.find("EMH: np: event #1 MemberJoined\n"), std::string::npos) << text;
    // Service text reaches the terminal printable.
    EXPECT_NE(text.find("EMH: np: event #2 MemberLeft[2J\n"), std::string::npos) << text;
}

TEST_F(EmhPoller, FailuresBackOffDoublingToThirtySecondsWithinTwentyPercent) {
    EmhTest::StdoutCapture quiet;
    // Queued up front: each reply is there before its poll is sent. A success resets the back-off;
    // the failure after it pauses about a second again.
    for (int i = 0; i < 8; ++i) {
        Do("script /np/events/poll 503 0 {}");
    }
    Do(R"(script /np/events/poll 200 0 {"HasEvent":0,"WaitMaxMs":0})");
    Do("script /np/events/poll 503 0 {}");
    KqEmh::PollerStart(Handler);
    const int base[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    std::int64_t after = 0;
    for (const int b : base) {
        const std::int64_t pause = NextPause(after);
        EXPECT_GE(pause, b * 8 / 10) << b << Requests();
        EXPECT_LT(pause, b * 12 / 10) << b << Requests();
    }
    EXPECT_EQ(NextPause(after), 250);
    const std::int64_t again = NextPause(after);
    EXPECT_GE(again, 800);
    EXPECT_LT(again, 1200);
    // Every failed poll asked for the same wait as the first.
    for (const Sent& s : SentTo("/np/events/poll")) {
        if (s.body.contains("WaitMs")) {
            EXPECT_EQ(s.body["WaitMs"], 25000);
        }
    }
}

TEST_F(EmhPoller, AnEventArrivingAfterAStopIsNeitherHandledNorAcknowledged) {
    Do("waitmax 60000");
    KqEmh::PollerStart(Handler);
    // This poller's own first poll: the service's log may still hold a request of an earlier case.
    ASSERT_TRUE(WaitPolls(1));
    KqEmh::PollerStop();
    Do(R"(event {"EventId":9,"Name":"Late","NextCursor":40})");
    // The held poll answers with the event at once; whatever the stopped poller makes of it is done
    // once its thread has ended.
    ASSERT_TRUE(WaitFor([] { return KqEmh::Detail::EventChannelThreads() == 0; }, 30000));
    EXPECT_EQ(CountHandled(), 0u);
    EXPECT_EQ(CountSent("/np/events/ack"), 0u);
    EXPECT_EQ(CountSent("/np/events/poll"), 1u);
}

TEST_F(EmhPoller, StartingTwiceKeepsOnePollerAndTheSecondHandler) {
    Do("waitmax 60000");
    std::atomic<int> first{0};
    KqEmh::PollerStart([&first](const Json&) { ++first; });
    KqEmh::PollerStart(Handler);
    ASSERT_TRUE(WaitPolls(1));
    Do(R"(event {"EventId":4,"Name":"Once","NextCursor":11})");
    ASSERT_TRUE(WaitFor([] { return CountHandled() == 1 && CountSent("/np/events/poll") >= 2; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(CountHandled(), 1u);
    // One thread: one poll before the event and one held after it.
    EXPECT_EQ(CountSent("/np/events/poll"), 2u);
    EXPECT_EQ(CountSent("/np/events/ack"), 1u);
    EXPECT_EQ(KqEmh::Detail::PollerCursor(), 11);
}

TEST_F(EmhPoller, HandlerExceptionsArePrintedAndTheEventIsStillAcknowledged) {
    EmhTest::StdoutCapture printed;
    Do("waitmax 60000");
    KqEmh::PollerStart([](const Json&) { throw std::runtime_error("bad member\x07"); });
    Do(R"(event {"EventId":5,"Name":"Boom","NextCursor":12})");
    ASSERT_TRUE(WaitFor([] { return CountSent("/np/events/ack") == 1; }, 10000));
    KqEmh::PollerStop();
    const std::string text = printed.Text();
    EXPECT_NE(text.find("EMH: np: event handler: bad member\n"), std::string::npos) << text;
}

TEST_F(EmhPoller, ANewMappedPortSendsOneSignalingUpdateAndAnUnknownOneNone) {
    EmhTest::StdoutCapture printed;
    ASSERT_EQ(stun->Do("mode mapped"), "ok");
    KqEmh::Detail::MappedRefresh(true, KqEmh::Cfg().stun, KqEmh::Cfg().np_base);
    const auto [addr, first_port] = KqEmh::Detail::Mapped();
    ASSERT_EQ(addr, "127.0.0.1");
    KqEmh::RoomSet("sid-5", 3);
    Do("waitmax 60000");
    KqEmh::PollerStart(Handler);
    std::int64_t after = 0;
    // The length of the keepalive's next wait, once it began (its refresh before it is over).
    auto next_wait = [&after]() -> std::int64_t {
        std::int64_t until = 0;
        if (!WaitFor(
                [&] {
                    until = KqEmh::Detail::KeepalivePauseUntil();
                    return until != 0 && until != after;
                },
                10000)) {
            return -1;
        }
        after = until;
        return until - KqEmh::NowMs();
    };
    ASSERT_EQ(next_wait(), 15000);
    const char* modes[] = {"mapped", "moved", "moved", "silent", "moved"};
    for (const char* mode : modes) {
        ASSERT_EQ(stun->Do(std::string{"mode "} + mode), "ok");
        if (std::string{mode} == "silent") {
            KqEmh::Detail::MappedReset();
        }
        g_now_ms.store(after);
        KqEmh::Detail::WakeEventChannel();
        EXPECT_EQ(next_wait(), 15000) << mode;
    }
    KqEmh::PollerStop();
    KqEmh::RoomClear();
    const std::vector<Sent> updates = SentTo("/mp/matching2/signaling_update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].body, (Json{{"OnlineId", "Ashen"},
                                     {"MappedAddr", "127.0.0.1"},
                                     {"MappedPort", 47001},
                                     {"SessionId", "sid-5"},
                                     {"MemberId", 3}}));
    EXPECT_EQ(updates[0].timeout_ms, 4000);
    const std::string text = printed.Text();
    EXPECT_NE(text.find("EMH: stun: our address is now 127.0.0.1:47001 (was 127.0.0.1:" + std::to_string(first_port) +
                        "); telling the server\n"),
              std::string::npos)
        << text;
}

TEST_F(EmhPoller, AServiceThatAllowsNoWaitIsPolledAtMostFourTimesASecondInRealTime) {
    KqEmh::Detail::SetClock(nullptr);
    Do("waitmax 0");
    // The first poll asks for a wait; this service answers it at once all the same.
    Do(R"(script /np/events/poll 200 0 {"HasEvent":0,"WaitMaxMs":0})");
    // Counted against the time the poller really ran: at least 2 s, and as long as a loaded machine
    // takes for a second poll.
    const auto start = std::chrono::steady_clock::now();
    KqEmh::PollerStart(Handler);
    EXPECT_TRUE(WaitFor(
        [start] {
            return std::chrono::steady_clock::now() - start >= std::chrono::seconds{2} &&
                   CountSent("/np/events/poll") >= 2;
        },
        30000));
    KqEmh::PollerStop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    KqEmh::Detail::SetClock(TestNow);
    const std::size_t polls = CountSent("/np/events/poll");
    EXPECT_LE(static_cast<double>(polls), 4 * seconds + 1) << "over " << seconds << " s";
    EXPECT_GE(polls, 2u);
}

TEST_F(EmhPoller, StartsAndStopsRaceWithEachOtherAndSignalingCallsRaceTheHandler) {
    EmhTest::StdoutCapture quiet;
    Do("waitmax 0");
    KqEmh::Peer known;
    known.member_id = 2;
    known.online_id = "Kite";
    known.addr = EmhTest::Ip("10.0.0.5");
    known.port = 4000;
    KqEmh::PeersUpsert(known);
    std::uint32_t ctx = 0;
    ASSERT_EQ(KqEmh::sig_create_ctx(nullptr, nullptr, nullptr, &ctx), 0);
    // The handler is the room code's stand-in: it drives the signaling state from the poller.
    auto room = [](const Json& event) {
        Handler(event);
        KqEmh::SignalingPeerKnown(2);
        KqEmh::SignalingPeerDead("Kite");
    };
    std::atomic<bool> done{false};
    std::thread starter{[&] {
        for (int i = 0; i < 40; ++i) {
            KqEmh::PollerStart(room);
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }};
    std::thread stopper{[&] {
        for (int i = 0; i < 40; ++i) {
            KqEmh::PollerStop();
            std::this_thread::sleep_for(std::chrono::milliseconds{3});
        }
    }};
    std::thread guest{[&] {
        Libraries::Np::OrbisNpId peer;
        KqEmh::FillNpId(&peer, "Kite");
        while (!done.load()) {
            std::uint32_t conn = 0;
            KqEmh::sig_activate(ctx, &peer, &conn);
            std::int32_t status = 0;
            KqEmh::sig_status(ctx, conn, &status, nullptr, nullptr);
            (void)KqEmh::Detail::PollerCursor();
        }
    }};
    for (int i = 0; i < 20; ++i) {
        Do(R"(event {"Name":"MemberJoined","NextCursor":1})");
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
        g_now_ms.store(g_now_ms.load() + 300);
        KqEmh::Detail::WakeEventChannel();
    }
    starter.join();
    stopper.join();
    // Whatever the interleaving, a final start polls and handles. Polls of stopped pollers still
    // held by the service each take one event and drop it.
    KqEmh::PollerStart(room);
    const std::size_t before = CountHandled();
    EXPECT_TRUE(WaitFor(
        [before] {
            service->Do(R"(event {"Name":"Last","NextCursor":2})");
            g_now_ms.store(g_now_ms.load() + 300);
            KqEmh::Detail::WakeEventChannel();
            return CountHandled() > before;
        },
        20000));
    done = true;
    guest.join();
    KqEmh::PollerStop();
    KqEmh::sig_delete_ctx(ctx);
    KqEmh::PeersClear();
}

// Last: the refusal holds for the rest of the process.
TEST_F(EmhPoller, ARefusedAccountIsPolledOnceAMinuteWithoutJitter) {
    EmhTest::StdoutCapture quiet;
    Do("script /np/events/poll 401 0 {}");
    Do("script /np/events/poll 503 0 {}");
    KqEmh::PollerStart(Handler);
    std::int64_t after = 0;
    EXPECT_EQ(NextPause(after), 60000) << Requests();
    EXPECT_EQ(NextPause(after), 60000) << Requests();
    EXPECT_TRUE(KqEmh::Refused());
}

} // namespace emh_poller_test
