// libSceNpSignaling of the session back end, called through its guest-entry adapters, with the
// "EMH:np" dispatcher on a clock the test moves and the Python fake service answering resolves:
// activation of known, resolvable and unresolvable peers, the event delays, deactivation, the room
// code's hooks, context deletion, and a resolve that no longer stalls the other signaling calls.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/libraries/np/np_types.h"
#include "emh/emh_internal.h"
#include "emh/emh_np.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"

namespace emh_signaling_test {

using Json = nlohmann::json;
using Libraries::Np::OrbisNpId;

// The time all the delays run on, in milliseconds. It is atomic because the test's thread moves it
// while the dispatcher reads it, and it is not put back between cases, so they compare against a
// KqEmh::NowMs() taken on the spot.
std::atomic<std::int64_t> g_now_ms{50'000'000};

KqEmh::Detail::Clock::time_point TestNow() {
    return KqEmh::Detail::Clock::time_point{} + std::chrono::milliseconds{g_now_ms.load()};
}

// The clock moves before the wake-up: woken first, the dispatcher could still read the old time,
// find nothing due and go back to waiting.
void Advance(std::int64_t ms) {
    g_now_ms += ms;
    KqEmh::Detail::WakeDispatcher();
}

// One call of the handler with all its arguments, plus the test clock's time at delivery. The
// defaulted comparison lets a case check order, context, argument pointer and timing in one go.
struct Event {
    std::uint32_t ctx;
    std::uint32_t conn;
    std::int32_t event;
    std::int32_t error;
    void* arg;
    std::int64_t at;
    bool operator==(const Event&) const = default;
};

// Guards g_events, which the handler fills while the test's thread reads and clears it.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Event> g_events;

void Handler(std::uint32_t ctx, std::uint32_t conn, std::int32_t event, std::int32_t error, void* arg) {
    std::scoped_lock lock{g_mu};
    g_events.push_back({ctx, conn, event, error, arg, KqEmh::NowMs()});
    g_cv.notify_all();
}

// The events delivered so far, after waiting for `count` of them (at most 30 s: a hang guard).
std::vector<Event> Events(std::size_t count) {
    // The count is the total since SetUp emptied the list, not the number of new events. On a
    // timeout the shorter list comes back, so a case checks the size before it indexes. The result
    // is a copy, which later deliveries can't change.
    std::unique_lock lock{g_mu};
    g_cv.wait_for(lock, std::chrono::seconds{30}, [&] { return g_events.size() >= count; });
    return g_events;
}

// No further event within a short real-time wait.
std::size_t SettledCount() {
    // This wait is in real time because the test clock stands still by itself: an event that
    // wrongly became due needs a moment to come through before its absence means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds{150});
    std::scoped_lock lock{g_mu};
    return g_events.size();
}

// The guest's view: every call goes through the export's adapter.
template <typename Fn>
Fn Export(const char* name) {
    // Finds the entry by its exact name. The cast to Fn is unchecked, so the signature given at
    // each use below must match the adapter's, and an unknown name gives a null pointer.
    for (const KqEmh::SignalingExport& e : KqEmh::SignalingExports()) {
        if (std::strcmp(e.name, name) == 0) {
            return reinterpret_cast<Fn>(const_cast<void*>(e.entry));
        }
    }
    return nullptr;
}
// This and the lookups below run during static initialisation, before main, so the export table
// has to be usable by then.
const auto Init = Export<std::int32_t (*)(std::uint64_t, std::int32_t, std::int32_t, std::uint64_t)>(
    "sceNpSignalingInitialize");
const auto Term = Export<std::int32_t (*)()>("sceNpSignalingTerminate");
const auto CreateCtx = Export<std::int32_t (*)(const OrbisNpId*, KqEmh::SignalingHandler, void*, std::uint32_t*)>(
    "sceNpSignalingCreateContext");
const auto DeleteCtx = Export<std::int32_t (*)(std::uint32_t)>("sceNpSignalingDeleteContext");
const auto Activate =
    Export<std::int32_t (*)(std::uint32_t, const OrbisNpId*, std::uint32_t*)>("sceNpSignalingActivateConnection");
const auto Deactivate = Export<std::int32_t (*)(std::uint32_t, std::uint32_t)>("sceNpSignalingDeactivateConnection");
const auto Status =
    Export<std::int32_t (*)(std::uint32_t, std::uint32_t, std::int32_t*, std::uint32_t*, std::uint16_t*)>(
        "sceNpSignalingGetConnectionStatus");

OrbisNpId NpId(const char* online) {
    OrbisNpId id;
    KqEmh::FillNpId(&id, online);
    return id;
}

// These are event codes, not the values the status export reports. The two overlap: event 1 is an
// established connection, while status 1 is a peer that is not resolved yet and status 2 an active
// one.
constexpr std::int32_t kDead = 0x0;
constexpr std::int32_t kEstablished = 0x1;
constexpr std::int32_t kMutual = 0xC;

class EmhSignaling : public EmhTest::SessionServiceTest {
protected:
    static void SetUpTestSuite() {
        // The base class goes first: it starts the service and sets the environment before
        // anything here can cause the configuration to be read.
        SessionServiceTest::SetUpTestSuite();
        // Set before the first dispatch, so that delays are measured on the test's clock from the
        // start.
        KqEmh::Detail::SetClock(TestNow);
        // The dispatcher's start line is out of the way of the lines the cases read.
        EmhTest::StdoutCapture started;
        KqEmh::DispatchAfter(0, KqEmh::Prio::Context, [] {});
    }
    static void TearDownTestSuite() {
        KqEmh::Detail::SetClock(nullptr);
        SessionServiceTest::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_NE(Status, nullptr);
        service->Reset();
        KqEmh::PeersClear();
        ASSERT_EQ(Init(0x10000, 0, 0, 0x4000), 0);
        {
            // Emptied before the new context exists, so each case counts its events from zero.
            std::scoped_lock lock{g_mu};
            g_events.clear();
        }
        // Only the address of arg_ matters: it comes back in each event and shows which context
        // the event was for.
        ASSERT_EQ(CreateCtx(nullptr, Handler, &arg_, &ctx_), 0);
    }
    void TearDown() override {
        // Whatever is still queued is delivered to no one.
        Term();
        // 1000 ms is beyond the longest delay the cases expect, 400 ms, so what is left falls due
        // here and not in the next case.
        Advance(1000);
    }
    // The port is given in host order, while the status export reports it in network order; that
    // is why the expected values use htons.
    static void KnowPeer(std::uint16_t member, const char* online, const char* addr, std::uint16_t port) {
        KqEmh::Peer p;
        p.member_id = member;
        p.online_id = online;
        p.addr = EmhTest::Ip(addr);
        p.port = port;
        KqEmh::PeersUpsert(p);
    }
    using Reported = std::tuple<std::int32_t, std::uint32_t, std::uint16_t>;
    // Status, address and port of a connection as the status export fills them.
    static Reported StatusAddrPort(std::uint32_t ctx, std::uint32_t conn) {
        // The starting values differ from the zeros of a dead connection, so a call that returns 0
        // without writing its outputs is noticed.
        std::int32_t status = -1;
        std::uint32_t addr = 1;
        std::uint16_t port = 1;
        EXPECT_EQ(Status(ctx, conn, &status, &addr, &port), 0);
        return {status, addr, port};
    }
    static std::int32_t StatusOf(std::uint32_t ctx, std::uint32_t conn) {
        std::int32_t status = -1;
        EXPECT_EQ(Status(ctx, conn, &status, nullptr, nullptr), 0);
        return status;
    }
    static std::size_t ResolveRequests() {
        std::size_t n = 0;
        // The log needs a name of its own: looping over a member of the temporary would leave the
        // loop with a dangling reference. SetUp resets the service, so the count covers the
        // current case only.
        const Json log = service->Log();
        for (const Json& r : log["requests"]) {
            n += r["path"] == "/np/signaling/resolve";
        }
        return n;
    }

    int arg_ = 0;
    std::uint32_t ctx_ = 0;
};

TEST_F(EmhSignaling, AKnownPeerIsEstablishedAt200AndMutuallyActivatedAt400WithoutAskingTheService) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId peer = NpId("Kite");
    // The clock moves only through Advance, so this is exactly the time of the activation below.
    const std::int64_t start = KqEmh::NowMs();
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture printed;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    EXPECT_EQ(printed.Text(), "EMH: sceNpSignalingActivateConnection Kite -> conn " + std::to_string(conn) + "\n");
    EXPECT_EQ(StatusAddrPort(ctx_, conn), (Reported{2, EmhTest::Ip("10.0.0.5"), htons(4000)}));
    KqEmh::Peer stored;
    ASSERT_TRUE(KqEmh::PeersGet(2, &stored));
    EXPECT_EQ(stored.conn_id, conn);
    EXPECT_EQ(stored.sig_status, 2);

    // Each delay is checked from both sides: nothing at 199 ms and one event at 200, then still
    // one at 399 and the second at 400.
    Advance(199);
    EXPECT_EQ(SettledCount(), 0u);
    Advance(1);
    EXPECT_EQ(Events(1).size(), 1u);
    Advance(199);
    EXPECT_EQ(SettledCount(), 1u);
    Advance(1);
    EXPECT_EQ(Events(2), (std::vector<Event>{{ctx_, conn, kEstablished, 0, &arg_, start + 200},
                                             {ctx_, conn, kMutual, 0, &arg_, start + 400}}));
    // Again: the same connection, no new events.
    std::uint32_t again = 0;
    ASSERT_EQ(Activate(ctx_, &peer, &again), 0);
    EXPECT_EQ(again, conn);
    Advance(1000);
    EXPECT_EQ(SettledCount(), 2u);
    EXPECT_EQ(ResolveRequests(), 0u);
}

TEST_F(EmhSignaling, AnUnresolvablePeerActivatedTwiceGetsOneIdOneRequestAndOneLineThenTheRoomMakesItActive) {
    // The script command takes the path, the HTTP status, a delay in milliseconds and the body. A
    // ResKind of 1 counts as not resolved; the next case uses 0 together with an address.
    ASSERT_EQ(service->Do(R"(script /np/signaling/resolve 200 0 {"ResKind":1})"), "ok");
    const OrbisNpId peer = NpId("Ghost\x1b[2J");
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    EmhTest::StdoutCapture printed;
    ASSERT_EQ(Activate(ctx_, &peer, &first), 0);
    ASSERT_EQ(Activate(ctx_, &peer, &second), 0);
    // The escape byte is left out of the printed name and the rest of it, "[2J", stays. The text
    // holds one line for two calls, so the second activation printed nothing.
    EXPECT_EQ(printed.Text(), "EMH: sceNpSignalingActivateConnection Ghost[2J -> conn " + std::to_string(first) +
                                  " (not known and not resolved: not registered)\n");
    EXPECT_EQ(first, second);
    EXPECT_EQ(ResolveRequests(), 1u);
    EXPECT_EQ(StatusOf(ctx_, first), 1);
    Advance(1000);
    EXPECT_EQ(SettledCount(), 0u);

    // The room reports the peer: active from now on.
    KnowPeer(7, "Ghost\x1b[2J", "10.0.0.7", 5000);
    const std::int64_t known = KqEmh::NowMs();
    KqEmh::SignalingPeerKnown(7);
    EXPECT_EQ(StatusOf(ctx_, first), 2);
    Advance(400);
    // Both events read known + 400, although the first was due at 200: the clock jumped 400 ms in
    // one step, and the handler records the time of delivery. The order still holds.
    EXPECT_EQ(Events(2), (std::vector<Event>{{ctx_, first, kEstablished, 0, &arg_, known + 400},
                                             {ctx_, first, kMutual, 0, &arg_, known + 400}}));
}

TEST_F(EmhSignaling, AResolvedPeerGetsAProvisionalMemberAndItsEvents) {
    ASSERT_EQ(service->Do(R"(script /np/signaling/resolve 200 0 {"ResKind":0,"Addr":"10.1.2.3","Port":3658})"), "ok");
    const OrbisNpId peer = NpId("Wren");
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture printed;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    EXPECT_EQ(printed.Text(), "EMH: sceNpSignalingActivateConnection Wren -> conn " + std::to_string(conn) +
                                  " (resolved 10.1.2.3:3658)\n");
    KqEmh::Peer stored;
    ASSERT_TRUE(KqEmh::PeersFindOnline("Wren", &stored));
    // A resolved peer has no member number from a room, so it is stored under one from 0xFF00
    // upwards.
    EXPECT_GE(stored.member_id, 0xFF00);
    EXPECT_EQ(stored.conn_id, conn);
    EXPECT_EQ(StatusAddrPort(ctx_, conn), (Reported{2, EmhTest::Ip("10.1.2.3"), htons(3658)}));
    Advance(400);
    EXPECT_EQ(Events(2).size(), 2u);
}

TEST_F(EmhSignaling, DeactivatingWithin200MsStillDeliversBothEventsAndTheStatusReadsZero) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId peer = NpId("Kite");
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture quiet;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    Advance(50);
    ASSERT_EQ(Deactivate(ctx_, conn), 0);
    // The status, address and port all read zero at once, while the peer's own entry, checked
    // next, keeps the connection id and only its status drops to 0.
    EXPECT_EQ(StatusAddrPort(ctx_, conn), (Reported{0, 0, 0}));
    KqEmh::Peer stored;
    ASSERT_TRUE(KqEmh::PeersGet(2, &stored));
    EXPECT_EQ(stored.conn_id, conn);
    EXPECT_EQ(stored.sig_status, 0);
    // The clock is now 450 ms past the activation, so both events are due; deactivating did not
    // take them out of the queue.
    Advance(400);
    const std::vector<Event> events = Events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, kEstablished);
    EXPECT_EQ(events[1].event, kMutual);
    // A new activation after the deactivation is a new connection.
    std::uint32_t next = 0;
    ASSERT_EQ(Activate(ctx_, &peer, &next), 0);
    EXPECT_GT(next, conn);
}

TEST_F(EmhSignaling, APeerOnTwoContextsDiesOnBothInAscendingConnectionOrder) {
    KnowPeer(3, "Moth", "10.0.0.9", 4100);
    std::uint32_t other_ctx = 0;
    int other_arg = 0;
    ASSERT_EQ(CreateCtx(nullptr, Handler, &other_arg, &other_ctx), 0);
    EXPECT_NE(other_ctx, ctx_);
    const OrbisNpId peer = NpId("Moth");
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    EmhTest::StdoutCapture quiet;
    // The context created second is activated first and so gets the lower connection id. That way
    // the order of the dead events shows whether it follows the connections or the contexts.
    ASSERT_EQ(Activate(other_ctx, &peer, &a), 0);
    ASSERT_EQ(Activate(ctx_, &peer, &b), 0);
    ASSERT_LT(a, b);
    Advance(400);
    // Two events for each of the two connections are taken in first, so the dead events are at
    // index 4 and 5.
    ASSERT_EQ(Events(4).size(), 4u);
    const std::int64_t dead_at = KqEmh::NowMs();
    KqEmh::SignalingPeerDead("Moth");
    // The status changes at once, while the event follows 100 ms later.
    EXPECT_EQ(StatusOf(other_ctx, a), 0);
    EXPECT_EQ(StatusOf(ctx_, b), 0);
    Advance(99);
    EXPECT_EQ(SettledCount(), 4u);
    Advance(1);
    const std::vector<Event> events = Events(6);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], (Event{other_ctx, a, kDead, 0, &other_arg, dead_at + 100}));
    EXPECT_EQ(events[5], (Event{ctx_, b, kDead, 0, &arg_, dead_at + 100}));
}

TEST_F(EmhSignaling, AfterAResetEveryStatusReadsZeroWithoutEventsAndIdsMoveOn) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    KnowPeer(3, "Moth", "10.0.0.9", 4100);
    std::uint32_t conns[2] = {};
    const OrbisNpId peers[2] = {NpId("Kite"), NpId("Moth")};
    EmhTest::StdoutCapture quiet;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Activate(ctx_, &peers[i], &conns[i]), 0);
    }
    Advance(400);
    ASSERT_EQ(Events(4).size(), 4u);
    // Unlike a peer's death, a reset sends no dead events. The context survives it, as the
    // activation at the end shows.
    KqEmh::SignalingReset();
    for (const std::uint32_t conn : conns) {
        EXPECT_EQ(StatusOf(ctx_, conn), 0);
    }
    Advance(1000);
    EXPECT_EQ(SettledCount(), 4u);
    std::uint32_t fresh = 0;
    ASSERT_EQ(Activate(ctx_, &peers[0], &fresh), 0);
    // Compared with the last id handed out, so no earlier id can come back for a new connection.
    EXPECT_GT(fresh, conns[1]);
}

TEST_F(EmhSignaling, DeletingAContextDropsItsQueuedEventsAndConnections) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId peer = NpId("Kite");
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture quiet;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    // Both events are still queued at this point. Deleting the context drops them, whereas
    // deactivating a connection lets them through.
    ASSERT_EQ(DeleteCtx(ctx_), 0);
    Advance(1000);
    EXPECT_EQ(SettledCount(), 0u);
    EXPECT_EQ(StatusAddrPort(ctx_, conn), (Reported{0, 0, 0}));
    // Unknown ids and null outputs are no error.
    EXPECT_EQ(DeleteCtx(ctx_), 0);
    EXPECT_EQ(Deactivate(ctx_, conn), 0);
    EXPECT_EQ(Status(ctx_, conn, nullptr, nullptr, nullptr), 0);
}

TEST_F(EmhSignaling, AnotherContextsConnectionReadsZeroAndNullOutputsAreRefused) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId peer = NpId("Kite");
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture quiet;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    // The connection exists, but under ctx_: the context has to match too, and a mismatch reads as
    // zero with a successful return.
    EXPECT_EQ(StatusOf(ctx_ + 1000, conn), 0);
    std::uint32_t addr = 0;
    // Each output is optional by itself, so the address can be asked for alone.
    ASSERT_EQ(Status(ctx_, conn, nullptr, &addr, nullptr), 0);
    EXPECT_EQ(addr, EmhTest::Ip("10.0.0.5"));
    // The constant does not fit a signed 32-bit value, so it is cast to the negative number that
    // the export returns.
    EXPECT_EQ(Activate(ctx_, &peer, nullptr), static_cast<std::int32_t>(0x80550003));
    EXPECT_EQ(CreateCtx(nullptr, Handler, nullptr, nullptr), static_cast<std::int32_t>(0x80550003));
}

TEST_F(EmhSignaling, IdsContinueAfterTerminate) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId peer = NpId("Kite");
    std::uint32_t conn = 0;
    EmhTest::StdoutCapture quiet;
    ASSERT_EQ(Activate(ctx_, &peer, &conn), 0);
    ASSERT_EQ(Term(), 0);
    EXPECT_EQ(StatusOf(ctx_, conn), 0);
    std::uint32_t ctx = 0;
    // A context can be created right after Terminate without another Initialize, and both kinds of
    // id carry on from where they were.
    ASSERT_EQ(CreateCtx(nullptr, Handler, nullptr, &ctx), 0);
    EXPECT_GT(ctx, ctx_);
    std::uint32_t next = 0;
    ASSERT_EQ(Activate(ctx, &peer, &next), 0);
    EXPECT_GT(next, conn);
}

TEST_F(EmhSignaling, AResolveHeldByTheServiceDoesNotHoldOtherSignalingCalls) {
    KnowPeer(2, "Kite", "10.0.0.5", 4000);
    const OrbisNpId known = NpId("Kite");
    std::uint32_t known_conn = 0;
    EmhTest::StdoutCapture quiet;
    ASSERT_EQ(Activate(ctx_, &known, &known_conn), 0);
    // The reply is held for 4000 ms of real time, which the test clock has no influence on.
    ASSERT_EQ(service->Do(R"(script /np/signaling/resolve 200 4000 {"ResKind":1})"), "ok");
    std::atomic<bool> activated{false};
    std::thread slow{[&] {
        const OrbisNpId peer = NpId("Slow");
        std::uint32_t conn = 0;
        Activate(ctx_, &peer, &conn);
        activated = true;
    }};
    // Only once the service has the request is the resolve known to be under way; timing the other
    // calls earlier could miss the hold altogether.
    ASSERT_TRUE(EmhTest::WaitFor([] { return ResolveRequests() == 1; }, 30000));
    // Real time again, since the test clock would show no time passing however long a call was
    // blocked.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusOf(ctx_, known_conn), 2);
    KqEmh::SignalingPeerKnown(2);
    // Far below the 4 s the resolve is held, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{2000});
    // Shows that the calls above really ran during the hold; had the activation already finished,
    // their speed would prove nothing.
    EXPECT_FALSE(activated.load());
    // The thread uses the flag and the fixture by reference, so it has to end before the case
    // does.
    slow.join();
    EXPECT_TRUE(activated.load());
}

} // namespace emh_signaling_test
