// libSceNpMatching2 of the session back end with a recording fake guest: host functions stand in
// for the game's four callbacks, the "EMH:np" dispatcher runs on a clock the test moves, and the
// Python fake session service answers the room calls (scripted) and delivers events through the
// real long poll. The rows bound, the timeline of every callback, the room records read through
// the layouts pahole finds in this binary's debug information, the events' rules, Base64 against
// Python's, and the faults mended: room answers kept for the room's life, a refused kick, a second
// create, the service's room size, and a leave that no longer holds the game's thread.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emh/emh_internal.h"
#include "emh/emh_matching2.h"
#include "emh_p2p_fixture.h"
#include "emh_test_service.h"
#include "eventually.h"
#include "gpu/kqnet/process_status.h"
#include "pahole.h"
#include "refusing_port.h"
#include "runtime_nid.h"
#include "shim/core/symbols_resolver.h"

namespace emh_matching2_test {

using Json = nlohmann::json;
using namespace KqEmh;

// ---- Test clock ----

std::atomic<std::int64_t> g_now_ms{70'000'000};

// The clock reads an atomic because the test's thread moves it while the dispatcher and the event
// channel read it from theirs. It advances where RunUntil and AwaitPolled add to g_now_ms, so time
// spent inside a test body costs nothing on it.
Detail::Clock::time_point TestNow() {
    return Detail::Clock::time_point{} + std::chrono::milliseconds{g_now_ms.load()};
}

// ---- Service calls seen, with the clock held still while a room call or a poll that waits for
// nothing is in flight ----

std::atomic<int> g_inflight{0};
// The counters run on through the whole suite and are not set back between cases. A test therefore
// compares them with a value read earlier, as Seen does, and not with zero.
std::atomic<int> g_acks{0};
std::atomic<int> g_polls{0}; // answered
std::atomic<int> g_fetched{0};
// Zero means that no heartbeat has been seen yet; it cannot be mistaken for a time, since the test
// clock starts at 70,000,000 ms.
std::atomic<std::int64_t> g_heartbeat_at{0};
std::atomic<std::int64_t> g_fetched_at{0};

// Installed for the suite through Detail::SetPost, this passes each call on to NpPost unchanged
// and returns its result. Around it, it keeps the counters from which RunUntil learns when to hold
// the clock and AwaitPolled learns that an event has arrived.
bool CountingPost(const std::string& path, const Json& body, Json& out, std::string& error, int timeout_ms) {
    // A poll that asks for no wait is answered at once: the clock stands still for it as for a
    // room call, so what follows it on the clock does not depend on how busy the machine is.
    const bool holds_clock =
        path.rfind("/mp/", 0) == 0 || (path == "/np/events/poll" && !body.contains("WaitMs"));
    // The time is taken before the request goes out, so it is a lower bound for whatever the
    // heartbeat's answer causes. The fetch time below is taken after the reply instead.
    if (path == "/mp/matching2/heartbeat") {
        g_heartbeat_at = NowMs();
    }
    // A poll that carries WaitMs must not be counted here: the service may hold it until an event
    // comes, and the clock would stand still for that whole time.
    if (holds_clock) {
        ++g_inflight;
    }
    const bool ok = NpPost(path, body, out, error, timeout_ms);
    if (holds_clock) {
        --g_inflight;
    }
    // Acknowledgements count once the call has returned, whether it succeeded or not, so a waiting
    // test goes on even when the service refused one.
    if (path == "/np/events/ack") {
        ++g_acks;
    }
    // A failed poll, such as the 503 replies one test scripts, is not counted: the count stands
    // for answers that told the channel whether an event was there.
    if (path == "/np/events/poll" && ok) {
        ++g_polls;
    }
    // The time is stored before the count is raised, so a thread that sees the new count also
    // finds the time belonging to that fetch.
    if (path == "/np/events/poll" && ok && IntOf(out, "HasEvent", 0) != 0) {
        g_fetched_at = NowMs();
        ++g_fetched;
    }
    return ok;
}

// ---- The recording guest ----

enum Kind : char { kContext = 'C', kRequest = 'R', kRoom = 'E', kSignaling = 'S' };

// One callback as the guest got it, its six argument words kept raw. Context: event in w[1], error
// in w[3]. Request: id in w[1], event in w[2], error in w[3], data in w[4], user argument in w[5].
// Room: event in w[2], data in w[3]. Signaling: member in w[2], event in w[3], error in w[4].
struct Call {
    char kind;
    std::uint64_t w[6];
    // The callbacks pass 0 here and Record puts in the clock's time.
    std::int64_t at;
    // What a room event's data held when it arrived.
    std::uint8_t cause = 0;
    // Set for a member joining or leaving, and 0 for other room events. It is copied inside the
    // callback because the record behind w[3] belongs to the library, which may reuse it for a
    // later event.
    std::uint16_t member = 0;
    std::uint64_t opt_len = 0;
    std::vector<std::uint8_t> opt;
};

// Guards g_calls, which the callbacks fill from the dispatcher's thread while the test reads it.
// The condition variable serves the offline test, which runs on the real clock; RunUntil polls
// CallCount instead.
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Call> g_calls;

void Record(Call c) {
    c.at = NowMs();
    std::scoped_lock lock{g_mu};
    g_calls.push_back(std::move(c));
    g_cv.notify_all();
}

std::uint64_t ContextCb(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                        std::uint64_t f) {
    Record({kContext, {a, b, c, d, e, f}, 0});
    return 0;
}

// The answer's data is not copied: w[4] stays a plain address, and the tests that read a response
// through it later depend on the library still holding that record.
std::uint64_t RequestCb(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                        std::uint64_t f) {
    Record({kRequest, {a, b, c, d, e, f}, 0});
    return 0;
}

// The event decides which record the fourth word points to. Reading a room update through the
// member layout, or the other way round, would take unrelated bytes for the cause and the member
// pointer, so the choice comes before the first read.
std::uint64_t RoomCb(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                     std::uint64_t f) {
    Call call{kRoom, {a, b, c, d, e, f}, 0};
    // Just the low 16 bits are compared, so whatever the rest of the 64-bit word holds does not
    // matter.
    const auto event = static_cast<std::uint16_t>(c);
    if (event == kEvMemberJoined || event == kEvMemberLeft) {
        const auto* info = reinterpret_cast<const OrbisNpMatching2RoomMemberUpdate*>(d);
        call.cause = info->eventCause;
        call.member = info->roomMemberDataInternal->memberId;
    } else {
        const auto* info = reinterpret_cast<const OrbisNpMatching2RoomUpdate*>(d);
        call.cause = info->eventCause;
        call.opt_len = info->optData.len;
        // The copy stops at 16 bytes, but opt_len keeps the length as the record claims it. A
        // record claiming 20 would thus fail the length check in the test without this line
        // reading past the sixteenth byte.
        call.opt.assign(info->optData.data, info->optData.data + std::min<std::uint64_t>(info->optData.len, 16));
    }
    Record(std::move(call));
    return 0;
}

std::uint64_t SignalingCb(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                          std::uint64_t f) {
    Record({kSignaling, {a, b, c, d, e, f}, 0});
    return 0;
}

// The addresses of these four serve as user arguments, and their values are not read. Being
// different objects, they let a test tell which registration an argument came from.
int g_ctx_arg = 0;
int g_room_arg = 0;
int g_sig_arg = 0;
int g_req_arg = 0;

// The recording function takes six plain words and not the library's typed parameters, so its
// address goes through void* to reach the callback type. A request made with these options is
// recorded with &g_req_arg in w[5].
M2Opt Options() {
    M2Opt o{};
    o.callback = reinterpret_cast<OrbisNpMatching2RequestCallback>(reinterpret_cast<void*>(&RequestCb));
    o.arg = &g_req_arg;
    return o;
}

// SetUp calls this for each case after the reset, because a case may end by destroying the
// context, which clears callbacks. The context callback takes no context id; the other two are
// bound to id 1, the id SetUpTestSuite checks.
void RegisterCallbacks() {
    m2_register_context_cb(reinterpret_cast<void*>(&ContextCb), &g_ctx_arg);
    m2_register_room_event_cb(1, reinterpret_cast<void*>(&RoomCb), &g_room_arg);
    m2_register_signaling_cb(1, reinterpret_cast<void*>(&SignalingCb), &g_sig_arg);
}

// Counts the calls since the last TakeCalls, so the numbers given to RunUntil start again from
// zero after each take.
std::size_t CallCount() {
    std::scoped_lock lock{g_mu};
    return g_calls.size();
}

// Moves the clock in 5 ms steps (held still while a room call is in flight or a job is due or
// running on the dispatcher; the event channel's pauses follow it) until `count` calls
// were recorded and `settle_ms` more passed, or `limit_ms` passed.
void RunUntil(std::size_t count, std::int64_t settle_ms = 150, std::int64_t limit_ms = 7000) {
    // Both totals are in test-clock milliseconds. `settled` grows once enough calls are there, so
    // the default of 150 means 30 more steps. Calls that come in during those steps stay in the
    // list, where a later size check finds the surplus.
    std::int64_t moved = 0;
    std::int64_t settled = 0;
    // A limit in real time is needed as well: while the clock is held `moved` does not grow, and a
    // room call that never returned would keep this loop going for good.
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (moved < limit_ms && std::chrono::steady_clock::now() < real_end) {
        if (CallCount() >= count) {
            if (settled >= settle_ms) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds{300});
        // Skipping the step makes the service's real response time cost nothing on the test clock.
        // Without it a slow machine would add its own delay to the callback times, and the 20 ms
        // allowed by ExpectTimeline would not hold.
        if (g_inflight.load() != 0 || Detail::DispatcherBusy()) {
            continue;
        }
        // The step is well below the 20 ms that ExpectTimeline allows, so a callback that waits
        // for the next step is still on time.
        g_now_ms += 5;
        moved += 5;
        if (CallCount() >= count) {
            settled += 5;
        }
        // The wake-ups come after the clock has moved: threads sleeping on the test clock do not
        // notice a change of the atomic by themselves, and one woken earlier would read the old
        // time and sleep again.
        Detail::WakeDispatcher();
        Detail::WakeEventChannel();
    }
}

// The clear is needed because a vector that was moved from is valid but not promised to be empty,
// and CallCount must start again at zero.
std::vector<Call> TakeCalls() {
    std::scoped_lock lock{g_mu};
    std::vector<Call> calls = std::move(g_calls);
    g_calls.clear();
    return calls;
}

// One expected callback: its kind, event, the word that identifies it (request id or member), the
// error or cause, and the delay from the row's start.
struct Want {
    char kind;
    std::uint16_t event;
    std::int64_t delay;
    // Zero matches a room event of whichever member. For a request this field takes no part in the
    // match; tests that care about the request id compare w[1] themselves.
    std::uint64_t who = 0;    // signaling: member id; room: member of a member update
    // Kept as 64 signed bits so that it compares with the whole argument word, which holds a
    // negative error sign-extended.
    std::int64_t error = 0;   // request and signaling: the error word; room: the cause
};

// The event word has a different place in each kind's argument list, and signaling, the default
// here, has it one place later than requests and rooms. Reading the wrong place would compare a
// member id or an error with the event.
std::uint16_t EventOf(const Call& c) {
    switch (c.kind) {
    case kContext:
        return static_cast<std::uint16_t>(c.w[1]);
    case kRequest:
    case kRoom:
        return static_cast<std::uint16_t>(c.w[2]);
    default:
        return static_cast<std::uint16_t>(c.w[3]);
    }
}

// The calls match the wanted ones, each within 20 ms after its delay, in the order of their delays.
void ExpectTimeline(const char* row, std::int64_t start, const std::vector<Call>& calls, const std::vector<Want>& want) {
    // Each wanted entry takes the first unused call that fits, so two equal entries need two
    // calls. With the sizes equal and each entry found, no call is left over. Entries due at the
    // same moment may arrive in either order, since the search does not follow positions.
    SCOPED_TRACE(row);
    ASSERT_EQ(calls.size(), want.size());
    std::vector<bool> used(calls.size(), false);
    for (const Want& w : want) {
        bool found = false;
        for (std::size_t i = 0; i < calls.size() && !found; ++i) {
            const Call& c = calls[i];
            if (used[i] || c.kind != w.kind || EventOf(c) != w.event) {
                continue;
            }
            // One event can tell of several members, such as the ESTABLISHED pair after a join, so
            // the member id has to agree as well as the error.
            if (c.kind == kSignaling && (c.w[2] != w.who || static_cast<std::int64_t>(c.w[4]) != w.error)) {
                continue;
            }
            if (c.kind == kRequest && static_cast<std::int64_t>(c.w[3]) != w.error) {
                continue;
            }
            // A room entry carries the cause in its error field. `who` is left at 0 for events
            // that concern the whole room, such as a room destroyed, whose record names no member.
            if (c.kind == kRoom && (c.cause != w.error || (w.who != 0 && c.member != w.who))) {
                continue;
            }
            used[i] = true;
            found = true;
            // A callback may not come early at all: for a delay of 300 the accepted times are 300
            // to 320.
            EXPECT_GE(c.at - start, w.delay) << c.kind << " 0x" << std::hex << w.event;
            EXPECT_LE(c.at - start, w.delay + 20) << c.kind << " 0x" << std::hex << w.event;
        }
        EXPECT_TRUE(found) << "no " << w.kind << " 0x" << std::hex << w.event << " for " << std::dec << w.who;
    }
    // The vector is in the order of recording, so falling times here would mean that the game was
    // told of a later event first.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_LE(calls[i - 1].at, calls[i].at);
    }
}

// The codes have their top bit set, and the cast through int32_t makes them negative: 0x80550E10
// becomes -2141909488. The callback's 64-bit word must be sign-extended in the same way to match;
// a zero-extended one would read as a large positive number.
constexpr std::int64_t kDeadByPeer = static_cast<std::int32_t>(0x80550E10);
constexpr std::int64_t kDeadByMe = static_cast<std::int32_t>(0x80550E18);

// The cases share one fake service, one dispatcher and context 1, which are set up once for the
// suite. What differs from case to case, such as rooms, peers, callbacks and recorded calls, is
// put back around each one, so a case must not count on what an earlier one left behind.
class EmhMatching2 : public EmhTest::SessionServiceTest {
protected:
    // The clock and the post function are replaced before the first job is dispatched and the
    // context is created, so nothing in this suite is timed by the real clock or sent past
    // CountingPost.
    static void SetUpTestSuite() {
        setenv("KQ_EMH_STUN", "off", 1);
        SessionServiceTest::SetUpTestSuite();
        Detail::SetClock(TestNow);
        Detail::SetPost(CountingPost);
        EmhTest::StdoutCapture started;
        // An empty job puts the dispatcher to use for the first time while standard output is
        // captured, so what that call prints does not land in a capture some test compares.
        DispatchAfter(0, Prio::Context, [] {});
        std::uint16_t ctx = 0;
        ASSERT_EQ(m2_create_context(nullptr, &ctx), 0);
        ASSERT_EQ(ctx, 1);
    }
    static void TearDownTestSuite() {
        Detail::Matching2Reset();
        RunUntil(0, 0, 1000);
        // The test's functions are taken out before the base class ends the service, so a late
        // call does not go through counters and a clock that nobody moves any more.
        Detail::SetPost(nullptr);
        Detail::SetClock(nullptr);
        SessionServiceTest::TearDownTestSuite();
    }
    void SetUp() override {
        Detail::Matching2Reset();
        RunUntil(0, 0, 1000);
        // The event channel of the case before has stopped; what its polls sent reaches the service
        // before this case scripts its replies, which a late poll would take. A reset answers the
        // polls the service still holds.
        ASSERT_TRUE(Eventually([] {
            // The reset is repeated at each try because a poll may still reach the service after
            // the previous reset, and it would then be held like the ones before it.
            service->Reset();
            return Detail::EventChannelThreads() == 0 && service->Settled();
        })) << Detail::EventChannelThreads() << " threads left";
        // Emptied once the channel's threads are gone and before the callbacks are registered
        // again, so the case starts with a count of zero.
        TakeCalls();
        RegisterCallbacks();
    }
    void TearDown() override {
        Detail::Matching2Reset();
        RunUntil(0, 0, 1000);
        TakeCalls();
    }
    // Queues one reply for one request to `path`, so a test that expects several requests scripts
    // several. Paths without a script get the service's own answer. The delay is in real
    // milliseconds, during which the test clock may be held. A failed ASSERT here leaves this
    // helper, not the test.
    static void Script(const std::string& path, const Json& reply, int status = 200, int delay_ms = 0) {
        ASSERT_EQ(service->Do("script " + path + " " + std::to_string(status) + " " + std::to_string(delay_ms) + " " +
                              reply.dump()),
                  "ok");
    }
    // A service event through the long poll. The clock moves (a poller may be pausing on it) until
    // the poller has the event, then stands still; returns the clock's time once it is handled.
    static std::int64_t ServiceEvent(const Json& ev) {
        // The counters must be read before the event is sent. The poller may fetch it before Do
        // returns, and a snapshot taken afterwards would already include that fetch, leaving the
        // wait below without an end.
        const Seen seen;
        EXPECT_EQ(service->Do("event " + ev.dump()), "ok");
        return AwaitPolled(seen);
    }
    // The poller's fetches and acknowledgements so far.
    struct Seen {
        // The initialisers read the counters when the object is made, so writing `Seen seen;` or
        // `seen = Seen{}` is what takes the snapshot.
        int fetched = g_fetched.load();
        int acks = g_acks.load();
    };
    // Waits for the poller to fetch an event after `seen`, then for its acknowledgement.
    static std::int64_t AwaitPolled(const Seen& seen) {
        const int fetched = seen.fetched;
        const int acks = seen.acks;
        // Each try gives the poller a real millisecond and then moves the clock 5 ms, but looks at
        // the count again in between. Once the fetch is seen the clock no longer moves, and the
        // returned time is the moment the event was taken.
        for (int i = 0; i < 5000 && g_fetched.load() == fetched; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            if (g_fetched.load() == fetched) {
                g_now_ms += 5;
                Detail::WakeEventChannel();
                Detail::WakeDispatcher();
            }
        }
        // The event counts as handled when its acknowledgement has gone out, so its jobs are
        // already queued. As the clock stands still here, NowMs() is the start from which
        // ExpectTimeline measures their delays.
        EXPECT_TRUE(Eventually([&] { return g_acks.load() > acks; }));
        return NowMs();
    }
    // Creates room `room` as member 1 and lets every answer arrive.
    static void EnterCreated(std::uint64_t room) {
        // The reply leaves out MaxMembers. Two calls follow a create, the request's answer and the
        // player's own ESTABLISHED, and both are dropped. Callers wrap this in
        // ASSERT_NO_FATAL_FAILURE, because a failed ASSERT in a helper would otherwise let the
        // test go on without a room.
        Script("/mp/matching2/create_room",
               {{"ResKind", 0}, {"RoomId", room}, {"SessionId", "s" + std::to_string(room)}, {"MemberId", 1}});
        const M2Opt o = Options();
        ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
        RunUntil(2);
        TakeCalls();
    }
    static Json Member(int id, const char* online, const char* addr) {
        return {{"MemberId", id}, {"OnlineId", online}, {"Addr", addr}, {"Port", 3658}};
    }
    // Starts the join and does not wait for it. The caller runs the clock for one answer plus one
    // ESTABLISHED for each member, itself included: three calls with one other member, four with
    // two. `owner` need not name a member of the room, which one test uses.
    static void EnterJoined(std::uint64_t room, int self, Json members, int owner = 1) {
        Script("/mp/matching2/join_room", {{"ResKind", 0},
                                           {"SessionId", "j" + std::to_string(room)},
                                           {"MemberId", self},
                                           {"OwnerMemberId", owner},
                                           {"MaxMembers", 4},
                                           {"Members", std::move(members)}});
        const M2Opt o = Options();
        ASSERT_EQ(m2_join_room(1, &room, &o, nullptr), 0);
    }
};

TEST_F(EmhMatching2, TheTwentySevenRowsCarryTheNidsOfTheirNames) {
    Core::Loader::SymbolsResolver table;
    // Rows are read from the table's size before the registration, so the checks see just what
    // RegisterMatching2 added. The names below must stand in the order of registration, as they
    // are compared by index.
    const std::uint32_t first = table.Size();
    RegisterMatching2(&table);
    const std::vector<Core::Loader::SymbolRecord> rows = table.Rows(first);
    ASSERT_EQ(rows.size(), 27u);
    const char* names[] = {"sceNpMatching2Initialize", "sceNpMatching2Terminate", "sceNpMatching2CreateContext",
                           "sceNpMatching2RegisterContextCallback", "sceNpMatching2ContextStart",
                           "sceNpMatching2ContextStop", "sceNpMatching2DestroyContext", "sceNpMatching2GetServerId",
                           "sceNpMatching2SetDefaultRequestOptParam", "sceNpMatching2RegisterRoomEventCallback",
                           "sceNpMatching2RegisterSignalingCallback", "sceNpMatching2RegisterLobbyEventCallback",
                           "sceNpMatching2GetWorldInfoList", "sceNpMatching2CreateJoinRoom", "sceNpMatching2JoinRoom",
                           "sceNpMatching2LeaveRoom", "sceNpMatching2SignalingGetConnectionStatus",
                           "sceNpMatching2SearchRoom", "sceNpMatching2JoinLobby", "sceNpMatching2LeaveLobby",
                           "sceNpMatching2GetLobbyInfoList", "sceNpMatching2KickoutRoomMember",
                           "sceNpMatching2GrantRoomOwner", "sceNpMatching2SetRoomDataInternal",
                           "sceNpMatching2SetRoomDataExternal", "sceNpMatching2SetRoomMemberDataInternal",
                           "sceNpMatching2SignalingGetPingInfo"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The NIDs are written out in the table; the runtime's own hash of each name must agree.
        EXPECT_EQ(rows[i].nid, std::string(kq::ExportNid(names[i]).data())) << names[i];
        EXPECT_EQ(rows[i].library, "libSceNpMatching2");
        EXPECT_EQ(rows[i].module, "libSceNpMatching2");
        EXPECT_NE(rows[i].address, 0u);
    }
    // The guest's call of the context start goes through its adapter: a wrong context is refused.
    using Start = std::int32_t (*)(std::uint16_t, std::uint64_t);
    // Index 4 is the fifth name, the context start. Context 1 is the one that exists, so calling
    // with 2 shows that the adapter passes the id through and that the error comes back as the
    // return value.
    EXPECT_EQ(reinterpret_cast<Start>(rows[4].address)(2, 0), kErrContext);
}

TEST_F(EmhMatching2, ContextIdsServerIdAndRequestNumbering) {
    // The suite has already created the context, and creating again succeeds with the same id. The
    // game can therefore repeat the call without ending up with a second context.
    std::uint16_t ctx = 0;
    EXPECT_EQ(m2_create_context(nullptr, &ctx), 0);
    EXPECT_EQ(ctx, 1);
    EXPECT_EQ(m2_create_context(nullptr, nullptr), kErrInvalidArg);
    std::uint16_t server = 0;
    EXPECT_EQ(m2_get_server_id(1, &server), 0);
    EXPECT_EQ(server, 1);
    EXPECT_EQ(m2_get_server_id(2, &server), kErrContext);
    EXPECT_EQ(m2_get_server_id(1, nullptr), kErrInvalidArg);

    // Three requests take consecutive numbers, but two are answered: the middle one passes no
    // options and this case sets no defaults, so there is no callback to call. Its number is used
    // up all the same, which is why c is a + 2.
    std::uint32_t a = 0, b = 0, c = 0;
    const M2Opt o = Options();
    ASSERT_EQ(m2_stub_grant_room_owner(1, nullptr, &o, &a), 0);
    ASSERT_EQ(m2_stub_request(1, nullptr, nullptr, &b), 0);
    ASSERT_EQ(m2_search_room(1, nullptr, &o, &c), 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    // A refused call must leave the caller's id variable alone and report nothing later.
    std::uint32_t untouched = 77;
    EXPECT_EQ(m2_search_room(2, nullptr, &o, &untouched), kErrContext);
    EXPECT_EQ(untouched, 77u);

    const std::int64_t start = NowMs();
    RunUntil(2);
    const std::vector<Call> calls = TakeCalls();
    // Both answers are made locally with the same 100 ms delay. The search ends in an error and so
    // carries no data, which the last check of w[4] confirms.
    ExpectTimeline("answered here", start, calls,
                   {{kRequest, kEvGrantRoomOwner, 100}, {kRequest, kEvSearchRoom, 100, 0, kErrServerNotAvailable}});
    EXPECT_EQ(calls[0].w[1], a);
    EXPECT_EQ(calls[0].w[5], reinterpret_cast<std::uint64_t>(&g_req_arg));
    EXPECT_EQ(calls[1].w[4], 0u);
}

TEST_F(EmhMatching2, TheWorldListAnswersOneWorldThroughTheDefaultOptions) {
    // The request is made with options whose callback is null, so the recorded answer proves that
    // the defaults set here were used in their place.
    const M2Opt dflt = Options();
    ASSERT_EQ(m2_set_default_opt(1, &dflt), 0);
    M2Opt none{};
    std::uint32_t id = 0;
    ASSERT_EQ(m2_get_world_info_list(1, nullptr, &none, &id), 0);
    RunUntil(1);
    const std::vector<Call> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].w[1], id);
    const auto* resp = reinterpret_cast<const OrbisNpMatching2GetWorldInfoListResponse*>(calls[0].w[4]);
    ASSERT_TRUE(Detail::Matching2Holds(resp));
    // The world record is read as 32-bit words. Its `next` pointer fills the first two, so the
    // eight counted fields are words 2 to 9.
    const auto* words = reinterpret_cast<const std::uint32_t*>(resp->world);
    EXPECT_EQ(resp->worldNum & 0xFFFFFFFFu, 1u);
    EXPECT_EQ(resp->world->next, nullptr);
    // worldId, numOfLobby, curNumOfTotalLobby, maxNumOfTotalLobby, curNumOfRoom, maxNumOfRoom,
    // curNumOfTotalRoomMember, numOfRoom.
    EXPECT_EQ(std::vector<std::uint32_t>(words + 2, words + 10),
              (std::vector<std::uint32_t>{1, 1, 0, 1, 0, 1000, 0, 1000}));
}

// Every row of the timeline table, in order, on the test clock.
TEST_F(EmhMatching2, EveryCallbackArrivesAfterItsFixedDelay) {
    // Context start; the heartbeat starts with it, every 5 s.
    std::int64_t t = NowMs();
    // The start is called twice and the timeline wants a single event: a repeated start succeeds
    // but does not tell the game again.
    ASSERT_EQ(m2_context_start(1, 0), 0);
    ASSERT_EQ(m2_context_start(1, 0), 0);
    RunUntil(1);
    ExpectTimeline("context start", t, TakeCalls(), {{kContext, kEvContextStarted, 200}});

    Script("/mp/matching2/create_room",
           {{"ResKind", 0}, {"RoomId", 77}, {"SessionId", "s77"}, {"MemberId", 1}, {"MaxMembers", 4}});
    // The start time is read right before the call, and the clock stands still until RunUntil, so
    // the delays are measured exactly from the call.
    t = NowMs();
    const M2Opt o = Options();
    ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
    RunUntil(2);
    ExpectTimeline("create", t, TakeCalls(), {{kRequest, kEvCreateJoinRoom, 300}, {kSignaling, kEvSignalingEstablished, 800, 1}});

    // A newcomer gives three calls: the room event after 300 ms, then at 800 ms ESTABLISHED for
    // member 2 and again for member 1, the player itself.
    t = ServiceEvent({{"Name", "room_member_joined"}, {"RoomId", 77}, {"MemberId", 2}, {"OnlineId", "Brim"},
                  {"Addr", "10.0.0.2"}, {"Port", 3658}});
    RunUntil(3);
    ExpectTimeline("member joined", t, TakeCalls(),
                   {{kRoom, kEvMemberJoined, 300, 2, 0},
                    {kSignaling, kEvSignalingEstablished, 800, 2},
                    {kSignaling, kEvSignalingEstablished, 800, 1}});

    t = ServiceEvent({{"Name", "room_member_left"}, {"RoomId", 77}, {"MemberId", 2}, {"Reason", "leave_room"}});
    RunUntil(2);
    ExpectTimeline("member left", t, TakeCalls(),
                   {{kSignaling, kEvSignalingDead, 0, 2, kDeadByPeer}, {kRoom, kEvMemberLeft, 100, 2, kCauseLeave}});

    // Another member has to be present for the kicks below. Its own three calls are already
    // covered above and are dropped.
    ServiceEvent({{"Name", "room_member_joined"}, {"RoomId", 77}, {"MemberId", 3}, {"OnlineId", "Cole"},
                  {"Addr", "10.0.0.3"}, {"Port", 3658}});
    RunUntil(3);
    TakeCalls();
    OrbisNpMatching2KickoutRoomMemberRequest kick{};
    // While the player is in a room, an accepted kick yields just the request's answer. The member
    // stays among the peers until the service sends its own event, so the game is not told twice
    // that it left.
    kick.memberId = 3;
    t = NowMs();
    ASSERT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
    RunUntil(1);
    ExpectTimeline("kick accepted by the service", t, TakeCalls(), {{kRequest, kEvKickoutRoomMember, 100}});
    Peer p;
    EXPECT_TRUE(PeersGet(3, &p)) << "the member leaves when the service says so";

    // An HTTP failure of the kick reaches the game as kErrConnection in the callback. The call
    // itself still returns 0, because the request had been accepted for sending.
    Script("/mp/matching2/kick_member", {{"Message", "no"}}, 500);
    t = NowMs();
    ASSERT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
    RunUntil(1);
    ExpectTimeline("kick refused by the service", t, TakeCalls(), {{kRequest, kEvKickoutRoomMember, 100, 0, kErrConnection}});
    EXPECT_TRUE(PeersGet(3, &p)) << "a refused kick keeps the member";

    // The remaining member's connection is reported dead at once with the code for the player's
    // own doing, unlike the by-peer code when the other side leaves. The player's own id gets no
    // such event.
    t = NowMs();
    ASSERT_EQ(m2_leave_room(1, nullptr, &o, nullptr), 0);
    RunUntil(2);
    ExpectTimeline("leave", t, TakeCalls(),
                   {{kSignaling, kEvSignalingDead, 0, 3, kDeadByMe}, {kRequest, kEvLeaveRoom, 300}});

    // Outside a room session the kick is carried out here.
    Peer stray;
    // The peer is put straight into the peer table after the room was left. With no service to
    // announce anything, the kick itself must produce the dead connection, the member-left event
    // and the answer, and remove the peer.
    stray.member_id = 4;
    stray.online_id = "Dusk";
    PeersUpsert(stray);
    kick.memberId = 4;
    t = NowMs();
    ASSERT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
    RunUntil(3);
    ExpectTimeline("kick carried out locally", t, TakeCalls(),
                   {{kSignaling, kEvSignalingDead, 0, 4, kDeadByPeer},
                    {kRoom, kEvMemberLeft, 100, 4, kCauseKickout},
                    {kRequest, kEvKickoutRoomMember, 100}});
    EXPECT_FALSE(PeersGet(4, &p));

    // Twenty bytes, four more than the option data of a room update may carry. The kick below must
    // deliver the first 16 and claim a length of 16.
    const std::string b64 = service->Do("b64 000102030405060708090a0b0c0d0e0f10111213");
    EnterJoined(88, 3, Json::array({Member(1, "Host", "10.0.0.1"), Member(2, "Brim", "10.0.0.2")}));
    // Taking the time after the join has been called is no later than before it: nothing moves the
    // clock until RunUntil. The ESTABLISHED events of a join come at 500 ms, not at the 800 ms of
    // a create.
    t = NowMs();
    RunUntil(4);
    ExpectTimeline("join", t, TakeCalls(),
                   {{kRequest, kEvJoinRoom, 300},
                    {kSignaling, kEvSignalingEstablished, 500, 1},
                    {kSignaling, kEvSignalingEstablished, 500, 2},
                    {kSignaling, kEvSignalingEstablished, 500, 3}});

    // The event names member 3, the player, so it ends the room for the player. Both other
    // connections die at once and the kicked-out event follows 100 ms later.
    t = ServiceEvent({{"Name", "room_member_kicked"}, {"RoomId", 88}, {"MemberId", 3}, {"OptData", b64}});
    RunUntil(3);
    std::vector<Call> calls = TakeCalls();
    ExpectTimeline("kicked out", t, calls,
                   {{kSignaling, kEvSignalingDead, 0, 1, kDeadByPeer},
                    {kSignaling, kEvSignalingDead, 0, 2, kDeadByPeer},
                    {kRoom, kEvKickedOut, 100, 0, kCauseKickout}});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].opt_len, 16u);
    EXPECT_EQ(calls[2].opt, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));

    EnterJoined(89, 2, Json::array({Member(1, "Host", "10.0.0.1")}));
    RunUntil(3);
    TakeCalls();
    // This event carries no RoomId and still closes the current room. An event that names a
    // different room is ignored, which another case checks.
    t = ServiceEvent({{"Name", "room_closed"}, {"Reason", "host_left"}});
    RunUntil(2);
    ExpectTimeline("room closed", t, TakeCalls(),
                   {{kSignaling, kEvSignalingDead, 0, 1, kDeadByPeer}, {kRoom, kEvRoomDestroyed, 100, 0, kCauseLeave}});

    EnterJoined(90, 2, Json::array({Member(1, "Host", "10.0.0.1")}));
    RunUntil(3);
    TakeCalls();
    // The heartbeat runs every 5 s, so the limit of 6 s leaves room for one of them and for the
    // verdict that follows.
    Script("/mp/matching2/heartbeat", {{"InRoom", 0}});
    RunUntil(2, 150, 6000);
    ASSERT_NE(g_heartbeat_at.load(), 0);
    calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The service's "not in the room" waits until a poll sent after it was answered (the channel
    // pauses 250 ms between empty polls, and one sent in the heartbeat's own millisecond does not
    // count; the verdict looks every 50 ms), then the room ends as a destroyed room does.
    const std::int64_t verdict = calls[0].at;
    EXPECT_GE(verdict, g_heartbeat_at.load());
    EXPECT_LE(verdict, g_heartbeat_at.load() + 250 + 2 * 50 + 50);
    ExpectTimeline("heartbeat out of room", verdict, calls,
                   {{kSignaling, kEvSignalingDead, 0, 1, kDeadByPeer},
                    {kRoom, kEvRoomDestroyed, 100, 0, kCauseServerOperation}});

    EnterJoined(91, 2, Json::array({Member(1, "Host", "10.0.0.1")}));
    RunUntil(3);
    TakeCalls();
    // The room is still occupied when the context goes away. RunUntil asks for a call that must
    // not come, so it runs its whole second before the list is checked.
    ASSERT_EQ(m2_destroy_context(1), 0);
    RunUntil(1, 0, 1000);
    EXPECT_TRUE(TakeCalls().empty()) << "the dead-connection events find the signaling callback cleared";
}

// Gives the data of the first create or join answer, or null when there is none or the answer was
// an error, which carries no data. The pointer leads into the library's record and not into
// `calls`, so it may be used after a temporary vector is gone.
const OrbisNpMatching2CreateJoinRoomResponse* RoomAnswer(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
        if (c.kind == kRequest && (EventOf(c) == kEvCreateJoinRoom || EventOf(c) == kEvJoinRoom)) {
            return reinterpret_cast<const OrbisNpMatching2CreateJoinRoomResponse*>(c.w[4]);
        }
    }
    return nullptr;
}

// The fake service as a room service: a second client joins the player's room over HTTP, the
// player kicks it, and the heartbeat ends the room once the service has dropped the player.
TEST_F(EmhMatching2, TheRoomServiceCarriesAJoinAKickAndTheHeartbeatsEnd) {
    // Switches the fake service from scripted replies to keeping rooms itself, so the ids and
    // members below come from its own state.
    ASSERT_EQ(service->Do("rooms on"), "ok");
    ASSERT_EQ(m2_context_start(1, 0), 0);
    RunUntil(1);
    TakeCalls();
    const M2Opt o = Options();
    ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
    RunUntil(2);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    const std::uint64_t room = resp->roomData->roomId;
    EXPECT_GE(room, 1001u);

    // Speaks for the second client by sending straight to the service, past CountingPost, so these
    // requests neither hold the clock nor raise the counters. Parsing is told not to throw: a
    // broken body gives a discarded value and the checks after it fail.
    const auto post = [](const std::string& path, const Json& body) {
        const std::string text = Detail::BodyText(body);
        const Detail::HttpResult r = Detail::Perform(service->Base(), path, &text, 5000);
        EXPECT_EQ(r.status, 200) << path << " " << r.error;
        return Json::parse(r.body, nullptr, false);
    };
    // The snapshot comes before the join, because the service may announce the newcomer to the
    // player's poll before the second client has read its reply.
    Seen seen;
    const Json joined = post("/mp/matching2/join_room", {{"OnlineId", "Briar"}, {"PublicAddr", "127.0.0.1"},
                                                         {"PublicPort", 4000}, {"LocalAddr", "127.0.0.1"},
                                                         {"LocalPort", 4000}, {"RoomId", room}});
    EXPECT_EQ(joined.value("MemberId", 0), 2);
    EXPECT_EQ(joined.value("OwnerMemberId", 0), 1);
    ASSERT_EQ(joined["Members"].size(), 2u);
    std::int64_t t = AwaitPolled(seen);
    RunUntil(3);
    ExpectTimeline("a second client joins", t, TakeCalls(),
                   {{kRoom, kEvMemberJoined, 300, 2, 0},
                    {kSignaling, kEvSignalingEstablished, 800, 2},
                    {kSignaling, kEvSignalingEstablished, 800, 1}});
    std::int32_t status = 0;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    // Status 2 stands for a member with a known address. The port comes in network byte order,
    // hence the ntohs before comparing.
    ASSERT_EQ(m2_signaling_get_connection_status(1, room, 2, &status, &addr, &port), 0);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ntohs(port), 4000);

    OrbisNpMatching2KickoutRoomMemberRequest kick{};
    kick.memberId = 2;
    std::memcpy(kick.optData.data, "bye", 3);
    kick.optData.len = 3;
    // Taken again before the kick, as the member's departure comes back through the poll and not
    // with the kick's own reply.
    seen = Seen{};
    ASSERT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
    RunUntil(1);
    t = AwaitPolled(seen);
    // The three calls are counted since the last take, so the kick's answer from the run before is
    // one of them. Answer and event travel separately, and their order is not fixed; the checks
    // below therefore search by kind and event.
    RunUntil(3);
    std::vector<Call> calls = TakeCalls();
    const auto has = [&](char kind, std::uint16_t event) {
        return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind && EventOf(c) == event; });
    };
    EXPECT_TRUE(has(kRequest, kEvKickoutRoomMember));
    EXPECT_TRUE(has(kSignaling, kEvSignalingDead));
    ASSERT_TRUE(has(kRoom, kEvMemberLeft));
    const auto left = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == kRoom; });
    EXPECT_EQ(left->cause, kCauseKickout);
    EXPECT_EQ(left->member, 2);
    // The kicked client hears of it, with the kick's option bytes.
    const Json briar = post("/np/events/poll", {{"OnlineId", "Briar"}, {"Cursor", 0}});
    EXPECT_EQ(briar.value("Name", ""), "room_member_kicked");
    EXPECT_EQ(b64_decode(briar.value("OptData", "")), (std::vector<std::uint8_t>{'b', 'y', 'e'}));
    // A kick the service refuses: Briar is gone from its room, so the owner's kick fails there.
    ASSERT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
    RunUntil(1);
    calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(static_cast<std::int32_t>(calls[0].w[3]), kErrConnection);

    // Member 1, the player, is removed at the service without an event, so the next heartbeat is
    // what finds out. Briar is already gone, no connection is left to die, and the destroyed room
    // is the single call.
    ASSERT_EQ(service->Do("drop " + std::to_string(room) + " 1"), "ok");
    RunUntil(1, 150, 6000);
    calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(EventOf(calls[0]), kEvRoomDestroyed);
    EXPECT_EQ(calls[0].cause, kCauseServerOperation);
}

// One object holding every record read below keeps each of them in the debug information.
struct RoomRecords {
    OrbisNpMatching2CreateJoinRoomResponse response;
    OrbisNpMatching2RoomDataInternal room;
    OrbisNpMatching2RoomMemberDataInternal member;
    OrbisNpMatching2RoomMemberUpdate member_update;
    OrbisNpMatching2RoomUpdate room_update;
};
RoomRecords g_records{};

// The records' layouts as the compiler laid them out, read from this binary's debug information.
TEST_F(EmhMatching2, TheRoomRecordsMatchTheConsoleLayouts) {
    const std::string text = KqTest::Pahole(
        "OrbisNpMatching2CreateJoinRoomResponse,OrbisNpMatching2RoomDataInternal,"
        "OrbisNpMatching2RoomMemberDataInternal,OrbisNpMatching2RoomMemberUpdate,OrbisNpMatching2RoomUpdate");
    // The search is confined to the text between the record's opening and its closing brace, so a
    // field of the same name in another record cannot match. The field must follow a space or a
    // star and may be an array. Group 1 is the array part and group 2 the offset; -1, for nothing
    // found, equals no expected value.
    const auto offset = [&](const std::string& record, const std::string& field) -> long {
        const std::size_t at = text.find("struct " + record + " {");
        if (at == std::string::npos) {
            return -1;
        }
        const std::string body = text.substr(at, text.find("\n};", at) - at);
        const std::regex line{"[ *]" + field + "(\\[\\d+\\])?;\\s+/\\*\\s+(\\d+)"};
        std::smatch m;
        return std::regex_search(body, m, line) ? std::stol(m[2]) : -1;
    };
    // Reads the number after "size: " within the one record's text, for example 88 from "size:
    // 88,", and gives -1 when the record or its size is not there.
    const auto size = [&](const std::string& record) -> long {
        const std::size_t at = text.find("struct " + record + " {");
        const std::regex line{"size: (\\d+),"};
        std::smatch m;
        const std::string body = at == std::string::npos ? "" : text.substr(at, text.find("\n};", at) - at + 3);
        return std::regex_search(body, m, line) ? std::stol(m[1]) : -1;
    };
    EXPECT_EQ(size("OrbisNpMatching2RoomDataInternal"), 88) << text;
    EXPECT_EQ(size("OrbisNpMatching2RoomMemberDataInternal"), 88);
    EXPECT_EQ(size("OrbisNpMatching2CreateJoinRoomResponse"), 40);
    EXPECT_EQ(size("OrbisNpMatching2RoomMemberUpdate"), 40);
    EXPECT_EQ(size("OrbisNpMatching2RoomUpdate"), 32);
    // Expected byte offsets, in hexadecimal, while the tool prints decimal: joinedSlotMask at 0x28
    // is printed as 40. The guest reads these records by fixed offsets, so moving or resizing a
    // field breaks the game even though this code would still compile.
    const struct {
        const char* record;
        const char* field;
        long offset;
    } fields[] = {
        {"OrbisNpMatching2RoomDataInternal", "publicSlots", 0x00},
        {"OrbisNpMatching2RoomDataInternal", "openPublicSlots", 0x04},
        {"OrbisNpMatching2RoomDataInternal", "maxSlot", 0x08},
        {"OrbisNpMatching2RoomDataInternal", "serverId", 0x0A},
        {"OrbisNpMatching2RoomDataInternal", "worldId", 0x0C},
        {"OrbisNpMatching2RoomDataInternal", "lobbyId", 0x10},
        {"OrbisNpMatching2RoomDataInternal", "roomId", 0x18},
        {"OrbisNpMatching2RoomDataInternal", "joinedSlotMask", 0x28},
        {"OrbisNpMatching2RoomMemberDataInternal", "next", 0x00},
        {"OrbisNpMatching2RoomMemberDataInternal", "npId", 0x10},
        {"OrbisNpMatching2RoomMemberDataInternal", "memberId", 0x38},
        {"OrbisNpMatching2RoomMemberDataInternal", "natType", 0x3B},
        {"OrbisNpMatching2RoomMemberDataInternal", "flagAttr", 0x3C},
        {"OrbisNpMatching2CreateJoinRoomResponse", "roomData", 0x00},
        {"OrbisNpMatching2CreateJoinRoomResponse", "members", 0x08},
        {"OrbisNpMatching2RoomMemberUpdate", "eventCause", 0x08},
        {"OrbisNpMatching2RoomMemberUpdate", "optData", 0x10},
        {"OrbisNpMatching2RoomUpdate", "errorCode", 0x04},
        {"OrbisNpMatching2RoomUpdate", "optData", 0x08},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(offset(f.record, f.field), f.offset) << f.record << "." << f.field;
    }
}

TEST_F(EmhMatching2, ANullCreateGivesFiveSlotsAndThePlayerAsOwnerWithMaskOne) {
    // The reply names no room size, so the size in the answer is the one the create asked for,
    // which is 5 when the game passes null.
    Script("/mp/matching2/create_room", {{"ResKind", 0}, {"RoomId", 5}, {"SessionId", "s5"}, {"MemberId", 1}});
    const M2Opt o = Options();
    ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
    RunUntil(2);
    const std::vector<Call> calls = TakeCalls();
    const auto* resp = RoomAnswer(calls);
    ASSERT_NE(resp, nullptr);
    const Json log = service->Log();
    for (const Json& r : log["requests"]) {
        if (r["path"] == "/mp/matching2/create_room") {
            EXPECT_EQ(Json::parse(r["body"].get<std::string>())["MaxMembers"], 5);
        }
    }
    const auto* base = reinterpret_cast<const std::uint8_t*>(resp);
    // The answer is one block: the 40-byte response, then the 88 bytes of room data, then the
    // members at 40 + 88 = 128. A single address thus keeps the whole answer alive.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(resp->roomData), base + 40);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(resp->members.members), base + 128);
    EXPECT_EQ(resp->roomData->publicSlots, 5);
    EXPECT_EQ(resp->roomData->maxSlot, 5);
    // Free slots are the size less the members present: 5 - 1 = 4.
    EXPECT_EQ(resp->roomData->openPublicSlots, 4);
    EXPECT_EQ(resp->roomData->roomId, 5u);
    EXPECT_EQ(resp->roomData->joinedSlotMask, 1u);
    EXPECT_EQ(resp->members.membersNum, 1u);
    EXPECT_EQ(resp->members.me, resp->members.members);
    EXPECT_EQ(resp->members.owner, resp->members.members);
    EXPECT_EQ(resp->members.members->flagAttr, kOwnerFlag);
    EXPECT_EQ(resp->members.members->natType, 1);
    EXPECT_EQ(resp->members.members->next, nullptr);
    EXPECT_STREQ(resp->members.members->npId.handle.data, "Ashen");
}

TEST_F(EmhMatching2, TheCreateAnswerShowsTheServicesRoomSize) {
    // The game asks for 8 places and the service grants 4. The answer must show the granted size,
    // with 4 - 1 = 3 places free; otherwise the game would wait for players the service will not
    // let in.
    Script("/mp/matching2/create_room",
           {{"ResKind", 0}, {"RoomId", 6}, {"SessionId", "s6"}, {"MemberId", 1}, {"MaxMembers", 4}});
    const std::uint16_t eight = 8;
    const M2Opt o = Options();
    ASSERT_EQ(m2_create_join_room(1, &eight, &o, nullptr), 0);
    RunUntil(2);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->roomData->publicSlots, 4);
    EXPECT_EQ(resp->roomData->maxSlot, 4);
    EXPECT_EQ(resp->roomData->openPublicSlots, 3);
}

TEST_F(EmhMatching2, AJoinAsMemberThreeWithOneAndTwoGivesMaskSeven) {
    EnterJoined(40, 3, Json::array({Member(1, "Host", "10.0.0.1"), Member(2, "Brim", "10.0.0.2")}));
    RunUntil(4);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    const auto* m = resp->members.members;
    ASSERT_EQ(resp->members.membersNum, 3u);
    // The player comes first in the array whatever its id, and the others follow in the order of
    // the reply. The list is linked in that same order, so walking `next` and indexing the array
    // give the same members.
    EXPECT_EQ(m[0].memberId, 3);
    EXPECT_EQ(m[1].memberId, 1);
    EXPECT_EQ(m[2].memberId, 2);
    EXPECT_EQ(m[0].next, &m[1]);
    EXPECT_EQ(m[1].next, &m[2]);
    EXPECT_EQ(m[2].next, nullptr);
    EXPECT_EQ(resp->members.me, &m[0]);
    EXPECT_EQ(resp->members.owner, &m[1]);
    EXPECT_EQ(m[0].flagAttr, 0u);
    EXPECT_EQ(m[1].flagAttr, kOwnerFlag);
    EXPECT_STREQ(m[2].npId.handle.data, "Brim");
    // Member n sets bit n - 1: ids 1, 2 and 3 give 1 + 2 + 4 = 7. The room has 4 places, which
    // leaves one open.
    EXPECT_EQ(resp->roomData->joinedSlotMask, 0x7u);
    EXPECT_EQ(resp->roomData->openPublicSlots, 1);
}

TEST_F(EmhMatching2, MemberSeventySetsNoBitAndAnOwnerlessJoinNamesThePlayer) {
    // Member 70 would need bit 69, beyond the range of the mask, so it is listed as a member but
    // sets no bit, and member 2 alone gives 0x2. Owner 9 is not in the room: the owner pointer
    // falls back to the player, yet nobody gets the owner flag.
    EnterJoined(41, 2, Json::array({Member(70, "Far", "10.0.0.70")}), 9);
    RunUntil(3);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->roomData->joinedSlotMask, 0x2u);
    EXPECT_EQ(resp->members.owner, resp->members.me);
    EXPECT_EQ(resp->members.members[0].flagAttr, 0u);
    EXPECT_EQ(resp->members.members[1].flagAttr, 0u);
}

TEST_F(EmhMatching2, AFailedJoinAnswersTheConnectionErrorAndKeepsNoRoom) {
    // The HTTP status is 200, so the failure lies in ResKind alone, which must be 0 for success.
    // The game's call still returns 0 and learns of the error from its callback, without a data
    // pointer.
    Script("/mp/matching2/join_room", {{"ResKind", 3}, {"Message", "full"}});
    const M2Opt o = Options();
    const std::uint64_t room = 42;
    EmhTest::StdoutCapture out;
    ASSERT_EQ(m2_join_room(1, &room, &o, nullptr), 0);
    RunUntil(1);
    const std::vector<Call> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(static_cast<std::int32_t>(calls[0].w[3]), kErrConnection);
    EXPECT_EQ(calls[0].w[4], 0u);
    EXPECT_NE(out.Text().find("EMH: np: join_room failed: full\n"), std::string::npos);
}

// The game reads its room's answer for the room's whole life, however many members come and go.
TEST_F(EmhMatching2, TheRoomAnswerOutlivesMemberChurnAndOtherRingsKeepEight) {
    Script("/mp/matching2/create_room", {{"ResKind", 0}, {"RoomId", 50}, {"SessionId", "s50"}, {"MemberId", 1}});
    const M2Opt o = Options();
    ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
    RunUntil(2);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    std::vector<std::uint64_t> updates;
    for (int i = 0; i < 12; ++i) {
        // Handed in directly on the test's thread, both events are queued before the clock moves.
        // Each round gives five calls: the joined event, two ESTABLISHED, one DEAD and the left
        // event. The list is not taken between rounds, so the wanted count grows by five.
        on_server_event({{"Name", "room_member_joined"}, {"RoomId", 50}, {"MemberId", 2}, {"OnlineId", "Churn"},
                         {"Addr", "10.0.0.2"}, {"Port", 3658}});
        on_server_event({{"Name", "room_member_left"}, {"RoomId", 50}, {"MemberId", 2}});
        RunUntil(5 * (i + 1), 0, 2000);
    }
    for (const Call& c : TakeCalls()) {
        if (c.kind == kRoom) {
            updates.push_back(c.w[3]);
        }
    }
    // Twelve rounds with two room events each. The newest eight of these records must still be
    // held, while the room's own answer, made before the churn, must not have been pushed out by
    // them.
    ASSERT_EQ(updates.size(), 24u);
    EXPECT_TRUE(Detail::Matching2Holds(resp));
    EXPECT_TRUE(Detail::Matching2Holds(resp->members.members));
    EXPECT_EQ(resp->roomData->roomId, 50u);
    for (std::size_t i = updates.size() - 8; i < updates.size(); ++i) {
        EXPECT_TRUE(Detail::Matching2Holds(reinterpret_cast<const void*>(updates[i])));
    }
}

TEST_F(EmhMatching2, ASecondCreateLeavesTheFirstRoomAtTheServiceFirst) {
    ASSERT_NO_FATAL_FAILURE(EnterCreated(60));
    // A second member is needed, since the player's own connection gives no DEAD event when the
    // first room is left.
    on_server_event({{"Name", "room_member_joined"}, {"RoomId", 60}, {"MemberId", 2}, {"OnlineId", "Brim"},
                     {"Addr", "10.0.0.2"}, {"Port", 3658}});
    RunUntil(3);
    TakeCalls();
    Script("/mp/matching2/create_room", {{"ResKind", 0}, {"RoomId", 61}, {"SessionId", "s61"}, {"MemberId", 1}});
    const M2Opt o = Options();
    const std::int64_t t = NowMs();
    ASSERT_EQ(m2_create_join_room(1, nullptr, &o, nullptr), 0);
    RunUntil(3);
    ExpectTimeline("second create", t, TakeCalls(),
                   {{kSignaling, kEvSignalingDead, 0, 2, kDeadByMe},
                    {kRequest, kEvCreateJoinRoom, 300},
                    {kSignaling, kEvSignalingEstablished, 800, 1}});
    std::vector<std::string> paths;
    const Json log = service->Log();
    for (const Json& r : log["requests"]) {
        // Heartbeats are left out because they run on their own timer and could fall between the
        // two calls whose order is checked. The leave has to reach the service first, or the
        // player would be in two rooms there.
        if (r["path"].get<std::string>().rfind("/mp/matching2/", 0) == 0 && r["path"] != "/mp/matching2/heartbeat") {
            paths.push_back(r["path"]);
        }
    }
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[paths.size() - 2], "/mp/matching2/leave_room");
    EXPECT_EQ(paths.back(), "/mp/matching2/create_room");
}

// The service holds the leave's reply for four seconds: neither the game's call nor the next
// override waits for it, and the answer still comes 300 ms after the call.
TEST_F(EmhMatching2, LeaveDoesNotHoldTheGamesThreadWhileTheServiceAnswers) {
    ASSERT_NO_FATAL_FAILURE(EnterCreated(65));
    Script("/mp/matching2/leave_room", {{"ResKind", 0}}, 200, 4000);
    const M2Opt o = Options();
    // Measured on the real clock, since the test clock stands still while the leave is in flight
    // and could not show a blocked call.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(m2_leave_room(1, nullptr, &o, nullptr), 0);
    ASSERT_EQ(m2_register_lobby_event_cb(1, nullptr, nullptr), 0);
    std::uint32_t id = 0;
    ASSERT_EQ(m2_stub_grant_room_owner(1, nullptr, &o, &id), 0);
    // The service holds its reply for 4 s, so a total below 2 s for the three calls shows that
    // none of them waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds{2000});
    RunUntil(2, 150, 4000);
    std::vector<Call> calls = TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(EventOf(calls[0]) == kEvLeaveRoom || EventOf(calls[1]) == kEvLeaveRoom, true);
    // Guards the check above: had the reply come at once, a leave that blocks would have passed it
    // too.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds{3900})
        << "the leave reply was held as scripted";
}

struct ReasonCase {
    const char* reason;
    std::uint8_t cause;
};

TEST_F(EmhMatching2, LeftReasonsGiveTheirCauses) {
    // The causes are written as plain numbers because they are what the game sees, so a changed
    // constant would fail here. An empty reason counts as an ordinary leave, and an unknown one
    // gives 5.
    const ReasonCase cases[] = {{"kicked", 2}, {"leave_room", 1}, {"", 1}, {"other", 5}};
    ASSERT_NO_FATAL_FAILURE(EnterCreated(70));
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.reason);
        on_server_event({{"Name", "room_member_joined"}, {"RoomId", 70}, {"MemberId", 2}, {"OnlineId", "Brim"},
                         {"Addr", "10.0.0.2"}, {"Port", 3658}});
        RunUntil(3);
        TakeCalls();
        on_server_event({{"Name", "room_member_left"}, {"RoomId", 70}, {"MemberId", 2}, {"Reason", c.reason}});
        RunUntil(2);
        const std::vector<Call> calls = TakeCalls();
        ASSERT_EQ(calls.size(), 2u);
        // The room event is the second call, because the dead connection is reported at once and
        // the member-left event 100 ms later.
        EXPECT_EQ(calls[1].cause, c.cause);
    }
}

TEST_F(EmhMatching2, EventsForOthersOrOutsideARoomChangeNothing) {
    // In turn: a join before there is a room, the player's own join, a kick of somebody else, the
    // closing of another room, an unknown name, and two values that are not objects. None may
    // reach the game or throw.
    on_server_event({{"Name", "room_member_joined"}, {"RoomId", 0}, {"MemberId", 2}, {"OnlineId", "Brim"}});
    ASSERT_NO_FATAL_FAILURE(EnterCreated(71));
    on_server_event({{"Name", "room_member_joined"}, {"RoomId", 71}, {"MemberId", 1}, {"OnlineId", "Ashen"}});
    on_server_event({{"Name", "room_member_kicked"}, {"RoomId", 71}, {"MemberId", 5}});
    on_server_event({{"Name", "room_closed"}, {"RoomId", 99}});
    on_server_event({{"Name", "unheard_of"}});
    on_server_event(Json::array({1, 2}));
    on_server_event(nullptr);
    // A wanted count of zero makes this a plain run of 1000 ms, longer than the 800 ms after which
    // the last callback of a join would have come.
    RunUntil(0, 1000);
    EXPECT_TRUE(TakeCalls().empty());
    // The same announcement twice tells the game once.
    const Json joined{{"Name", "room_member_joined"}, {"RoomId", 71}, {"MemberId", 2}, {"OnlineId", "Brim"},
                      {"Addr", "10.0.0.2"}, {"Port", 3658}};
    on_server_event(joined);
    on_server_event(joined);
    // Three calls belong to one join; had the repeated announcement been taken as a new one, there
    // would be six.
    RunUntil(3, 500);
    EXPECT_EQ(TakeCalls().size(), 3u);
}

// A member-left of the room being joined overtakes the join's reply: held back until the join has
// stored its members, then handled.
TEST_F(EmhMatching2, AMemberLeftThatOvertakesItsJoinIsHeldBackThenHandled) {
    Script("/mp/matching2/join_room",
           {{"ResKind", 0},
            {"SessionId", "j80"},
            {"MemberId", 3},
            {"Members", Json::array({Member(1, "Host", "10.0.0.1"), Member(2, "Brim", "10.0.0.2")})}},
           200, 2000);
    const M2Opt o = Options();
    const std::uint64_t room = 80;
    ASSERT_EQ(m2_join_room(1, &room, &o, nullptr), 0);
    // The join's request is in flight at the service for 2 s of real time.
    ASSERT_TRUE(service->AwaitRequest("/mp/matching2/join_room"));
    // The reply is still held, so member 2 is not known yet. Dropping the event now would leave
    // that member in the room for good once the reply stores it, which the peer check at the end
    // would show.
    on_server_event({{"Name", "room_member_left"}, {"RoomId", 80}, {"MemberId", 2}, {"Reason", "other"}});
    RunUntil(6, 300, 3000);
    const std::vector<Call> calls = TakeCalls();
    std::vector<std::uint16_t> events;
    for (const Call& c : calls) {
        events.push_back(EventOf(c));
    }
    ASSERT_NE(std::find(events.begin(), events.end(), kEvMemberLeft), events.end());
    // The event is looked up by kind, as this case fixes that it is delivered and with which
    // cause, not its place among the join's own callbacks.
    const auto left = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == kRoom; });
    EXPECT_EQ(left->member, 2);
    EXPECT_EQ(left->cause, kCauseMemberDisappeared);
    Peer p;
    EXPECT_FALSE(PeersGet(2, &p));
    EXPECT_TRUE(PeersGet(1, &p));
}

TEST_F(EmhMatching2, Base64DecodesAsPythonDoes) {
    const char* hex[] = {"", "00", "000102", "ff", "fffe", "00010203040506070809", "deadbeefcafe0102030405",
                         "000102030405060708090a0b0c0d0e0f10111213"};
    // The lengths cover each kind of ending: in standard Base64 one byte, ff, becomes "/w==", two
    // bytes, fffe, become "//4=", and three need no padding. The empty text must give no bytes.
    for (const char* h : hex) {
        const std::string text = service->Do(std::string{"b64 "} + h);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; h[i] != '\0'; i += 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
        }
        EXPECT_EQ(b64_decode(text), bytes) << text;
        // Padding, white space and strangers in the text are skipped.
        EXPECT_EQ(b64_decode(" " + text + "\n=*"), bytes) << text;
    }
}

TEST_F(EmhMatching2, ConnectionStatusAndPingInfoAnswerFromLocalData) {
    Peer p;
    p.member_id = 2;
    p.online_id = "Brim";
    p.addr = inet_addr("10.0.0.2");
    p.port = 3658;
    PeersUpsert(p);
    // This peer is known but has no address, while member 9 below is not known at all. Both must
    // answer status 0 with address and port set to zero, overwriting what the earlier query left
    // in the variables.
    Peer zero;
    zero.member_id = 3;
    zero.online_id = "Nil";
    PeersUpsert(zero);
    std::int32_t status = -1;
    std::uint32_t addr = 1;
    std::uint16_t port = 1;
    ASSERT_EQ(m2_signaling_get_connection_status(1, 0, 2, &status, &addr, &port), 0);
    EXPECT_EQ(status, 2);
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&addr);
    EXPECT_EQ(std::vector<int>(octets, octets + 4), (std::vector<int>{10, 0, 0, 2}));
    const auto* port_bytes = reinterpret_cast<const std::uint8_t*>(&port);
    // The peer's port is stored as the plain number 3658, which is 0x0E4A. The caller gets it in
    // network byte order, so the high byte 0x0E comes first in memory.
    EXPECT_EQ(port_bytes[0], 0x0E);
    EXPECT_EQ(port_bytes[1], 0x4A);
    for (const std::uint16_t member : {3, 9}) {
        ASSERT_EQ(m2_signaling_get_connection_status(1, 0, member, &status, &addr, &port), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(addr, 0u);
        EXPECT_EQ(port, 0);
    }
    EXPECT_EQ(m2_signaling_get_connection_status(2, 0, 2, &status, &addr, &port), kErrContext);

    const M2Opt o = Options();
    const std::uint64_t room = 1234;
    const std::int64_t t = NowMs();
    ASSERT_EQ(m2_signaling_get_ping_info(1, &room, &o, nullptr), 0);
    RunUntil(1);
    const std::vector<Call> calls = TakeCalls();
    ExpectTimeline("ping info", t, calls, {{kRequest, kEvSignalingGetPingInfo, 50}});
    const auto* resp = reinterpret_cast<const OrbisNpMatching2SignalingGetPingInfoResponse*>(calls[0].w[4]);
    EXPECT_EQ(resp->serverId, 1);
    EXPECT_EQ(resp->worldId, 1u);
    EXPECT_EQ(resp->roomId, 1234u);
    // The value is twice the measured STUN time in microseconds; without a measurement it is a
    // fixed 60000.
    EXPECT_EQ(resp->rtt, StunRttUs() > 0 ? 2u * StunRttUs() : 60000u);
}

TEST_F(EmhMatching2, ServerTextIsPrintedPrintable) {
    ASSERT_NO_FATAL_FAILURE(EnterCreated(72));
    EmhTest::StdoutCapture out;
    // The name and the reasons carry control characters that a terminal would obey. They must not
    // reach the log, but the line about the member must still be printed.
    on_server_event({{"Name", "room_member_joined"}, {"RoomId", 72}, {"MemberId", 2}, {"OnlineId", "Ev\x1b[2Jil"},
                     {"Addr", "10.0.0.2"}, {"Port", 3658}});
    on_server_event({{"Name", "room_member_left"}, {"RoomId", 72}, {"MemberId", 2}, {"Reason", "bye\x1b[2J"}});
    on_server_event({{"Name", "room_closed"}, {"Reason", "gone\x07"}});
    RunUntil(3);
    const std::string text = out.Text();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_NE(text.find("EMH: np: member 2 ("), std::string::npos) << text;
}

// Game threads create, join, kick and leave while the poller's thread hands in events for the same
// rooms; the state stays whole and every call returns.
TEST_F(EmhMatching2, RoomCallsRaceServerEvents) {
    // Every join succeeds, so the events find the player in the rooms they name.
    for (int i = 0; i < 90; ++i) {
        // One reply for each join: three threads with 30 rounds make 90. With fewer, the later
        // joins would not get this room and its members.
        Script("/mp/matching2/join_room", {{"ResKind", 0},
                                           {"SessionId", "race"},
                                           {"MemberId", 1},
                                           {"Members", Json::array({Member(2, "R0", "10.0.0.2"), Member(3, "R1", "10.0.0.3")})}});
    }
    std::atomic<bool> stop{false};
    std::thread events([&] {
        // Cycles through rooms 100 to 102 and members 2 to 5, the same ranges the game threads
        // use, so that events often hit a room that is just being entered or left.
        for (int i = 0; !stop.load(); ++i) {
            const int room = 100 + i % 3;
            on_server_event({{"Name", "room_member_joined"}, {"RoomId", room}, {"MemberId", 2 + i % 4},
                             {"OnlineId", "R" + std::to_string(i % 4)}, {"Addr", "10.0.0.9"}, {"Port", 3658}});
            on_server_event({{"Name", "room_member_left"}, {"RoomId", room}, {"MemberId", 2 + i % 4}});
            if (i % 50 == 0) {
                on_server_event({{"Name", "room_closed"}, {"RoomId", room}});
            }
        }
    });
    std::vector<std::thread> games;
    for (int t = 0; t < 3; ++t) {
        games.emplace_back([t] {
            const M2Opt o = Options();
            for (int i = 0; i < 30; ++i) {
                // The thread's number shifts the room, so in the same round the three threads ask
                // for different rooms while sharing one player state.
                const std::uint64_t room = 100 + (i + t) % 3;
                OrbisNpMatching2KickoutRoomMemberRequest kick{};
                kick.memberId = static_cast<std::uint16_t>(2 + i % 4);
                EXPECT_EQ(m2_join_room(1, &room, &o, nullptr), 0);
                EXPECT_EQ(m2_kickout(1, &kick, &o, nullptr), 0);
                std::int32_t status = 0;
                EXPECT_EQ(m2_signaling_get_connection_status(1, 0, kick.memberId, &status, nullptr, nullptr), 0);
                EXPECT_EQ(m2_leave_room(1, nullptr, &o, nullptr), 0);
            }
        });
    }
    for (std::thread& g : games) {
        g.join();
    }
    // The flag is raised after the game threads have ended, so events keep coming during their
    // whole run. The thread must be joined before `stop` goes out of scope, as it holds a
    // reference to it.
    stop = true;
    events.join();
    // Runs the clock for two more seconds so that the jobs still waiting with a delay are played
    // out, then drops the calls. Their number depends on the race and is not checked.
    RunUntil(0, 2000, 3000);
    TakeCalls();
}

// The service fails the player's polls for about seven seconds while the host kicks it: its
// heartbeat hears "not in the room" first, yet the game hears the kick with its option bytes once
// the poll brings it, not a destroyed room.
TEST_F(EmhMatching2, AHeartbeatThatKnowsOfAKickFirstWaitsForTheKicksOwnEvent) {
    ASSERT_EQ(m2_context_start(1, 0), 0);
    RunUntil(1);
    TakeCalls();
    EnterJoined(95, 2, Json::array({Member(1, "Host", "10.0.0.1")}));
    RunUntil(3);
    TakeCalls();
    // The channel's first poll waits for an event: one it ignores ends it. The poll right after
    // finds nothing, then the channel pauses on the test clock, which stands still until the
    // service is ready.
    const int polls = g_polls.load();
    ServiceEvent({{"Name", "hello"}});
    // Two more answers: the poll that "hello" ended and the empty one after it. Scripting the
    // failures before then could let one of these two polls use one up, and the kick would arrive
    // earlier than meant.
    ASSERT_TRUE(Eventually([&] { return g_polls.load() >= polls + 2; }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(service->Do("script /np/events/poll 503 0 -"), "ok");
    }
    Script("/mp/matching2/heartbeat", {{"InRoom", 0}});
    // The hexadecimal bytes 62 79 65 are the text "bye", which the kicked-out event must carry to
    // the game.
    const std::string b64 = service->Do("b64 627965");
    ASSERT_EQ(service->Do("event " + Json{{"Name", "room_member_kicked"}, {"RoomId", 95}, {"MemberId", 2},
                                          {"OptData", b64}}
                                          .dump()),
              "ok");
    // Both times are set back so that a value other than zero belongs to this stretch; the "hello"
    // event has already stored a fetch time.
    g_heartbeat_at = 0;
    g_fetched_at = 0;
    RunUntil(2, 300, 20000);
    const std::vector<Call> calls = TakeCalls();
    ASSERT_NE(g_heartbeat_at.load(), 0);
    ASSERT_NE(g_fetched_at.load(), 0);
    EXPECT_LT(g_heartbeat_at.load(), g_fetched_at.load()) << "the heartbeat answered before the kick's event came";
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(EventOf(calls[0]), kEvSignalingDead);
    EXPECT_EQ(EventOf(calls[1]), kEvKickedOut);
    EXPECT_EQ(calls[1].cause, kCauseKickout);
    EXPECT_EQ(calls[1].opt, (std::vector<std::uint8_t>{'b', 'y', 'e'}));
    // The dead connection must not be reported before the kick was fetched. An earlier one would
    // mean that the heartbeat's answer had already ended the room.
    EXPECT_GE(calls[0].at, g_fetched_at.load());
}

// A join reply naming 5,000 members and a room of 65,535: the room holds 64, the player and the
// first 63 others, and a member event past them is not followed; online ids are cut to 16.
TEST_F(EmhMatching2, AJoinReplyNamingThousandsOfMembersTakesARoomsWorth) {
    Json members = Json::array();
    // The ids run from 2 to 5001. With the player as member 1, the 63 others that fit are 2 to 64,
    // hence the check below that no kept id is above 64.
    for (int i = 0; i < 5000; ++i) {
        members.push_back({{"MemberId", i + 2}, {"OnlineId", "member" + std::to_string(i) + std::string(100, 'x')},
                           {"Addr", "10.0.0.9"}, {"Port", 3658}});
    }
    Script("/mp/matching2/join_room", {{"ResKind", 0},
                                       {"SessionId", "j97"},
                                       {"MemberId", 1},
                                       {"OwnerMemberId", 2},
                                       {"MaxMembers", 65535},
                                       {"Members", members}});
    const M2Opt o = Options();
    const std::uint64_t room = 97;
    ASSERT_EQ(m2_join_room(1, &room, &o, nullptr), 0);
    RunUntil(1, 100);
    const auto* resp = RoomAnswer(TakeCalls());
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->roomData->maxSlot, 64);
    EXPECT_EQ(resp->members.membersNum, 64u);
    // The claimed size of 65,535 is cut to 64 and the player with 63 others fills it, so no place
    // is open. Counting from the claimed size would invite joins that the room cannot hold.
    EXPECT_EQ(resp->roomData->openPublicSlots, 0);
    EXPECT_EQ(PeersAll().size(), 63u);
    for (const Peer& p : PeersAll()) {
        EXPECT_LE(p.member_id, 64);
        EXPECT_EQ(p.online_id.size(), kOnlineIdChars);
    }
    EmhTest::StdoutCapture out;
    on_server_event({{"Name", "room_member_joined"}, {"RoomId", 97}, {"MemberId", 70}, {"OnlineId", "Late"},
                     {"Addr", "10.0.0.70"}, {"Port", 3658}});
    // Asks whether the member is known, without wanting its data. A member event must obey the
    // same limit as the join reply did.
    EXPECT_FALSE(PeersGet(70, nullptr));
    EXPECT_NE(out.Text().find("EMH: np: member 70 ignored: room 97 already holds its 64 members\n"),
              std::string::npos)
        << out.Text();
    RunUntil(0, 1000);
    TakeCalls();
}

// The game's callback is busy while the service sends 1,200 members that join and leave, each with
// an online id of 64 KiB: the events waiting for the game stop at the bound with one line, hold
// the guest's 16 characters of each id, and the answer to the game's own request still arrives.
TEST_F(EmhMatching2, EventsFasterThanTheGameTakesThemStopAtTheBoundAndItsOwnAnswersArrive) {
    ASSERT_NO_FATAL_FAILURE(EnterCreated(96));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy{false};
    // The job occupies the dispatcher's thread until `release` is set, as a slow game callback
    // would. The shared future is captured by value, so the job keeps its own hold on the
    // promise's state.
    DispatchAfter(0, Prio::Request, [released, &busy] {
        busy = true;
        released.wait();
    });
    while (!busy.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // The count runs on through the suite, so the test works with the difference.
    const std::uint64_t dropped = Detail::DroppedNotifications();
    // The peak is reset before the baseline is read, so that memory used by earlier cases does not
    // count against this one.
    KqTest::ResetPeakMemory();
    const std::uint64_t baseline = KqTest::ProcessStatus("VmRSS:") * 1024;
    EmhTest::StdoutCapture out;
    for (int i = 0; i < 1200; ++i) {
        on_server_event({{"Name", "room_member_joined"}, {"RoomId", 96}, {"MemberId", 2},
                         {"OnlineId", std::to_string(i) + std::string(64 << 10, 'x')}, {"Addr", "10.0.0.2"},
                         {"Port", 3658}});
        on_server_event({{"Name", "room_member_left"}, {"RoomId", 96}, {"MemberId", 2}});
    }
    const M2Opt o = Options();
    std::uint32_t id = 0;
    // Made after the queue has reached its bound: the game's own request must be accepted and
    // answered later, although notifications are being dropped.
    ASSERT_EQ(m2_stub_grant_room_owner(1, nullptr, &o, &id), 0);
    // The subtraction below uses the smaller of peak and baseline, because the numbers are
    // unsigned and a peak under the baseline would wrap round to a huge value. The allowed growth
    // is 24 MiB, against 300 MiB for 4,800 uncut copies.
    const std::uint64_t peak = KqTest::ProcessStatus("VmHWM:") * 1024;
    // Unbounded and uncut, the waiting events would hold 4,800 copies of 64 KiB.
    EXPECT_LT(peak - std::min(peak, baseline), 24ull << 20);
    // Each join and leave queues four notifications, so 1200 pairs make 4800. With 256 pairs of
    // four, or 1024, fitting in the queue, 3776 are dropped.
    EXPECT_EQ(Detail::DroppedNotifications() - dropped, 4 * 1200 - Detail::kMaxQueuedNotifications);
    // The release has to come before RunUntil, which holds the clock while the dispatcher is busy
    // and would otherwise wait for its real-time limit.
    release.set_value();
    // The first 256 pairs fit: each joins (room event, then an ESTABLISHED job that tells both
    // ends) and leaves (DEAD, then a room event).
    constexpr std::size_t kPairs = Detail::kMaxQueuedNotifications / 4;
    // A pair queues four jobs but makes five calls, as the ESTABLISHED job tells of two members.
    // That gives 256 * 5 = 1280 calls, plus the answer to the game's own request.
    RunUntil(kPairs * 5 + 1, 500, 5000);
    const std::string text = out.Text();
    std::size_t warnings = 0;
    // Counts each occurrence of the warning, since 3776 drops must give one line and not flood the
    // log.
    for (std::size_t at = text.find("fall behind"); at != std::string::npos; at = text.find("fall behind", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << text.substr(0, 2000);
    const std::vector<Call> calls = TakeCalls();
    EXPECT_EQ(calls.size(), kPairs * 5 + 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == kRoom; }),
              static_cast<std::ptrdiff_t>(kPairs * 2));
    // The answer is found by its request id, and it must arrive exactly once.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const Call& c) { return c.kind == kRequest && c.w[1] == id; }),
              1);
}

// Without a session service listening, the context start is printed as failed and the game still
// hears that its context started.
TEST(EmhMatching2Offline, AContextStartWithoutAServiceIsPrintedAsFailed) {
    // In this style the child process runs the test binary anew, so it starts without the suite's
    // threads, clock and post function. That is why it may set its own environment and wait in
    // real time. It captures its standard output and reports both results on standard error, which
    // is what EXPECT_EXIT compares.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const KqTest::RefusingPort closed;
            setenv("KQ_EMH_SERVER", ("http://127.0.0.1:" + std::to_string(closed.Port())).c_str(), 1);
            setenv("KQ_EMH_STUN", "off", 1);
            setenv("KQ_EMH_ONLINE_ID", "Ashen", 1);
            testing::internal::CaptureStdout();
            std::uint16_t ctx = 0;
            m2_create_context(nullptr, &ctx);
            m2_register_context_cb(reinterpret_cast<void*>(&ContextCb), &g_ctx_arg);
            m2_context_start(ctx, 0);
            std::unique_lock lock{g_mu};
            g_cv.wait_for(lock, std::chrono::seconds{10}, [] { return !g_calls.empty(); });
            const bool started = g_calls.size() == 1 && g_calls[0].w[1] == kEvContextStarted && g_calls[0].w[3] == 0;
            lock.unlock();
            const std::string out = testing::internal::GetCapturedStdout();
            const bool failed = out.find("EMH: np: context_start failed: ") != std::string::npos;
            std::fprintf(stderr, "started %d failed %d\n", started, failed);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "started 1 failed 1");
}

} // namespace emh_matching2_test
