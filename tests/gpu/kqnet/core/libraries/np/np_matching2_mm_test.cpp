// The matchmaking client against the scripted game server on 127.0.0.1 with its matchmaking side:
// attaching a client (endpoint, resolver, runtime), request submission with parked callbacks (also
// when the reply overtakes its sender, and when the session drops), the answers of a server without
// matchmaking, and the signaling-info resolver with its 5 s wait on a test clock. The answers to the
// game are read from the matchmaking event queue (no dispatcher runs here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "core/libraries/np/np_matching2/np_matching2_internal.h"
#include "core/libraries/np/np_matching2/np_matching2_mm.h"
#include "core/libraries/np/np_matching2/np_matching2_payload.h"
#include "core/libraries/np/np_signaling/np_signaling_transport.h"
#include "core/libraries/np/signaling_handler.h"
#include "gpu/kqnet/pelonet/client_peer.h"
#include "np_game_server.h"
#include "pelonet/pelonet_client.h"

namespace np_matching2_mm_test {

using namespace Libraries::Np;
using namespace Libraries::Np::NpMatching2;
using NpHandlerTest::Eventually;
using NpHandlerTest::GameServer;
using NpHandlerTest::ServerOptions;
using PeloNetTest::RawFrame;
namespace T = Libraries::Np::NpSignaling::Transport;
using Clock = std::chrono::steady_clock;

constexpr OrbisNpMatching2Event kEventSearchRoom = 0x0006;

std::atomic<s64> g_fake_ns{0};
Clock::time_point FakeNow() {
    return Clock::time_point{} + std::chrono::hours(1) + std::chrono::nanoseconds(g_fake_ns.load());
}

ContextManager& Contexts() {
    return NpHandler::GetInstance().GetMatching2ContextManager();
}

std::vector<PendingEvent> TakeEvents() {
    auto& state = NpHandler::GetInstance().GetMatching2State();
    std::scoped_lock lock{state.queue_mutex};
    std::vector<PendingEvent> out(state.pending_events.begin(), state.pending_events.end());
    state.pending_events.clear();
    return out;
}

void GameRequestCallback(OrbisNpMatching2ContextId, OrbisNpMatching2RequestId, OrbisNpMatching2Event, s32,
                         const void*, void*) {}

class MmClientTest : public testing::Test {
protected:
    void SetUp() override {
        ClearMmPeloNetClient();
        Contexts().Reset();
        TakeEvents();
        SetMmClockForTest(nullptr);
    }
    void TearDown() override {
        ClearMmPeloNetClient();
        SetMmClockForTest(nullptr);
        if (client_) {
            client_->Stop();
        }
        Contexts().Reset();
        TakeEvents();
    }

    // A client signed in at `server` whose replies are routed as the session handler routes them.
    void SignIn(GameServer& server) {
        client_ = std::make_shared<PeloNet::PeloNetClient>();
        client_->onAsyncReply = [this](PeloNet::CommandType command, u64 id, PeloNet::ErrorType error,
                                       const std::vector<u8>& body) {
            if (on_reply_) {
                on_reply_(command);
            }
            OnMatchingReply(command, id, error, body);
        };
        client_->onRequestQueued = [this](PeloNet::CommandType command, u64) {
            if (on_queued_) {
                on_queued_(command);
            }
        };
        client_->Start("127.0.0.1", server.port(), "alice", "pw-secret", "");
        ASSERT_EQ(client_->WaitForAuthenticated(), PeloNet::PeloNetState::Ok);
        SetMmPeloNetClient(client_, "127.0.0.1", server.port());
    }

    u16 NewContext(const char* online_id = "alice") {
        OrbisNpId owner{};
        std::memcpy(owner.handle.data, online_id, std::strlen(online_id));
        u16 id = 0;
        EXPECT_EQ(Contexts().CreateContext(&owner, 0, &id, false), 0);
        EXPECT_EQ(Contexts().Start(id), 0);
        return id;
    }

    s32 Search(u16 ctx, u32 req_id) {
        return MmSubmitRequest(ctx, req_id, kEventSearchRoom, MmCommand::SearchRoom, MakeProtoPayload(pelonet::SearchRoomRequest{}),
                               false, {GameRequestCallback, &req_id_arg_});
    }

    std::shared_ptr<PeloNet::PeloNetClient> client_;
    std::function<void(PeloNet::CommandType)> on_reply_;
    std::function<void(PeloNet::CommandType)> on_queued_;
    int req_id_arg_ = 0;
};

struct AttachCase {
    const char* name;
    bool with_client;
    bool matching;
    u32 client_server_addr; // network order; 0: the client knows none
    const char* host;
    u16 port;
    std::array<u8, 4> addr_bytes;
    u16 udp_port; // host order; 0: none
};

// The endpoint for address discovery, the resolver and the matchmaking flag for each kind of
// attachment: the host text stands in when the client knows no address, the UDP port is the TCP
// port + 1 only with matchmaking, and port 65535 leaves none.
TEST_F(MmClientTest, AttachingAClientSetsTheEndpointTheResolverAndTheRuntime) {
    const AttachCase cases[] = {
        {"host text, matchmaking on", true, true, 0, "10.0.0.5", 31313, {10, 0, 0, 5}, 31314},
        {"client's own address wins", true, true, ::inet_addr("192.168.1.7"), "10.0.0.5", 31313, {192, 168, 1, 7}, 31314},
        {"matchmaking off", true, false, 0, "10.0.0.5", 31313, {10, 0, 0, 5}, 0},
        {"last TCP port", true, true, 0, "10.0.0.5", 65535, {10, 0, 0, 5}, 0},
        {"host out of range", true, true, 0, "10.0.0.256", 31313, {0, 0, 0, 0}, 31314},
        {"host with three groups", true, true, 0, "1.2.3", 31313, {0, 0, 0, 0}, 31314},
        {"host with five groups", true, true, 0, "1.2.3.4.5", 31313, {0, 0, 0, 0}, 31314},
        {"no client", false, false, 0, "10.0.0.5", 31313, {10, 0, 0, 5}, 0},
    };
    for (const AttachCase& c : cases) {
        SCOPED_TRACE(c.name);
        SignalingHandler::Start();
        auto client = c.with_client ? std::make_shared<PeloNet::PeloNetClient>() : nullptr;
        if (client) {
            PeloNet::PeloNetClientTestPeer::SetServerFacts(*client, c.matching, c.client_server_addr);
        }
        SetMmPeloNetClient(client, c.host, c.port);
        const u32 addr = GetMmServerAddr();
        std::array<u8, 4> bytes{};
        std::memcpy(bytes.data(), &addr, 4);
        EXPECT_EQ(bytes, c.addr_bytes);
        EXPECT_EQ(GetMmServerUdpPort(), c.udp_port == 0 ? 0 : htons(c.udp_port));
        EXPECT_EQ(T::MmServerUdpPort(), GetMmServerUdpPort());
        EXPECT_EQ(T::MmServerAddr(), c.with_client ? addr : 0u);
        EXPECT_EQ(T::Matching2Enabled(), c.matching);
        EXPECT_EQ(T::InstalledPeerResolver() != nullptr, c.matching);
        EXPECT_EQ(SignalingHandler::IsRunning(), c.matching) << "matchmaking off stops the runtime";
        ClearMmPeloNetClient();
        EXPECT_EQ(T::InstalledPeerResolver(), nullptr);
        EXPECT_FALSE(T::Matching2Enabled());
        EXPECT_FALSE(SignalingHandler::IsRunning());
    }
}

// Unsigned-in or unknown: refused with nothing sent. Signed in with matchmaking: sent, and the
// callback parked under the packet id until the reply takes it.
TEST_F(MmClientTest, RequestsAreRefusedWithoutASessionAndParkedWithOne) {
    const u16 ctx = NewContext();
    EXPECT_EQ(Search(ctx, 7), kMmErrorNotConnected) << "no client";
    GameServer server(ServerOptions{.mm_endpoint = true});
    SignIn(server);
    EXPECT_EQ(Search(9, 7), kMmErrorNotConnected) << "no such context";
    EXPECT_EQ(Search(ctx, 7), 0);
    ASSERT_TRUE(server.WaitForRequests(104, 1));
    {
        std::scoped_lock lock{g_mm.pending_mutex};
        ASSERT_EQ(g_mm.pending.size(), 1u) << "the server does not answer searches";
        const PendingRequest& parked = g_mm.pending.begin()->second;
        EXPECT_EQ(parked.ctx_id, ctx);
        EXPECT_EQ(parked.req_id, 7u);
        EXPECT_EQ(parked.req_event, kEventSearchRoom);
        EXPECT_EQ(parked.request_cb, &GameRequestCallback);
        EXPECT_EQ(parked.request_cb_arg, &req_id_arg_);
    }
    EXPECT_TRUE(TakeEvents().empty());
}

// The reply is routed while the sender is still inside its send: it waits for the entry and takes
// it, so nothing stays parked.
TEST_F(MmClientTest, AReplyThatOvertakesItsSenderStillFindsTheParkedRequest) {
    GameServer server(ServerOptions{.mm_endpoint = true});
    std::atomic<bool> reply_seen{false};
    on_reply_ = [&](PeloNet::CommandType command) {
        if (command == PeloNet::CommandType::ContextStart) {
            reply_seen = true;
        }
    };
    on_queued_ = [&](PeloNet::CommandType command) {
        if (command == PeloNet::CommandType::ContextStart) {
            // The reply reaches the reader now, before the sender returns.
            Eventually([&] { return reply_seen.load(); }, std::chrono::seconds(5));
        }
    };
    SignIn(server);
    const u16 ctx = NewContext();
    MmContextStart(ctx);
    EXPECT_TRUE(reply_seen.load());
    EXPECT_TRUE(Eventually([] {
        std::scoped_lock lock{g_mm.pending_mutex};
        return g_mm.pending.empty();
    }));
}

// A dropped session fails every parked request through its callback with 0x80550C0B, once.
TEST_F(MmClientTest, ADisconnectFailsEveryParkedRequestThroughItsCallback) {
    ::setenv("KQ_ONLINE", "1", 1);
    GameServer server(ServerOptions{.mm_endpoint = true});
    NpHandler handler;
    ASSERT_TRUE(handler.ConnectUser(1, "127.0.0.1", server.port(), "alice", "pw-secret", ""));
    ASSERT_TRUE(IsMmClientRunning());
    const u16 ctx = NewContext();
    ASSERT_EQ(Search(ctx, 21), 0);
    ASSERT_EQ(Search(ctx, 22), 0);
    ASSERT_TRUE(server.WaitForRequests(104, 2));
    EXPECT_TRUE(TakeEvents().empty());

    handler.DisconnectUser(1);
    EXPECT_FALSE(IsMmClientRunning());
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const PendingEvent& event : events) {
        EXPECT_EQ(event.type, PendingEvent::Type::REQUEST_CB);
        EXPECT_EQ(static_cast<u32>(event.error_code), 0x80550C0Bu);
        EXPECT_EQ(event.request_cb, &GameRequestCallback);
        EXPECT_EQ(event.req_event, kEventSearchRoom);
    }
    EXPECT_EQ(events[0].req_id + events[1].req_id, 43u);
    std::scoped_lock lock{g_mm.pending_mutex};
    EXPECT_TRUE(g_mm.pending.empty());
}

// A server that never answers: each parked request ends by its own timeout (microseconds; the
// default when 0, the minimum when shorter) with 0x80550C1D through its callback, a context stop
// through the context callback; the sweep tells when the next one is due, and a reply that comes
// after the timeout finds nothing to answer.
TEST_F(MmClientTest, AnUnansweredRequestEndsByItsTimeoutAndItsLateReplyIsDropped) {
    GameServer server(ServerOptions{.mm_endpoint = true, .held = {104, 106}});
    SignIn(server);
    const u16 ctx = NewContext();
    const auto before = Clock::now();
    const auto submit = [&](u32 req_id, u32 timeout_us) {
        return MmSubmitRequest(ctx, req_id, kEventSearchRoom, MmCommand::SearchRoom,
                               MakeProtoPayload(pelonet::SearchRoomRequest{}), false,
                               {GameRequestCallback, &req_id_arg_, timeout_us});
    };
    ASSERT_EQ(submit(1, 12'000'000), 0);
    ASSERT_EQ(submit(2, 0), 0);
    ASSERT_EQ(submit(3, 5), 0) << "5 us: a unit mix-up the minimum still covers";
    ASSERT_EQ(MmContextStop(ctx), 0);
    const auto after = Clock::now();
    ASSERT_LT(after - before, std::chrono::seconds(5)) << "the steps below need the submissions within 18 s";
    ASSERT_TRUE(server.WaitForRequests(106, 1));
    EXPECT_EQ(RequestTimeout(0), kDefaultRequestTimeout);
    EXPECT_EQ(RequestTimeout(5), kMinimumRequestTimeout);
    EXPECT_EQ(RequestTimeout(12'000'000), std::chrono::seconds(12));

    struct Step {
        Clock::duration at;
        std::vector<u32> ended; // request ids; 0: the context stop
    };
    const Step steps[] = {{std::chrono::milliseconds(9'900), {}},
                          {std::chrono::seconds(10), {3}},
                          {std::chrono::seconds(12), {1}},
                          {std::chrono::seconds(29), {}},
                          {std::chrono::seconds(30), {2, 0}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
        // Before: no deadline can have passed yet; after: every deadline up to `at` has.
        const auto now = (step.ended.empty() ? before : after) + step.at;
        const auto next = SweepParkedRequests(now);
        std::vector<u32> ended;
        for (const PendingEvent& event : TakeEvents()) {
            EXPECT_EQ(static_cast<u32>(event.error_code), 0x80550C1Du);
            if (event.type == PendingEvent::Type::CONTEXT_CB) {
                EXPECT_EQ(event.ctx_event, kEventContextStopped);
                EXPECT_EQ(event.ctx_event_cause, ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ACTION);
                ended.push_back(0);
            } else {
                EXPECT_EQ(event.type, PendingEvent::Type::REQUEST_CB);
                EXPECT_EQ(event.request_cb, &GameRequestCallback);
                EXPECT_EQ(event.request_cb_arg, &req_id_arg_);
                ended.push_back(event.req_id);
            }
        }
        std::sort(ended.begin(), ended.end());
        std::vector<u32> expected = step.ended;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ended, expected);
        std::scoped_lock lock{g_mm.pending_mutex};
        EXPECT_EQ(next.has_value(), !g_mm.pending.empty());
        if (next) {
            EXPECT_GT(*next, now);
        }
    }

    // The server answers at last: every reply finds nothing parked and reaches nobody.
    EXPECT_EQ(server.ReleaseHeld(), 4u);
    EXPECT_TRUE(server.WaitForRequests(106, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(TakeEvents().empty());
}

// Without matchmaking at the server the context commands still go out and the reply starts the
// context; a search is answered locally with 0x80550C28 and the world list with one world of id 1.
TEST_F(MmClientTest, AServerWithoutMatchmakingAnswersLocally) {
    GameServer server(ServerOptions{.matching = false, .mm_endpoint = true});
    SignIn(server);
    const u16 ctx = NewContext();
    MmContextStart(ctx);
    ASSERT_TRUE(server.WaitForRequests(100, 1));
    std::vector<PendingEvent> started;
    ASSERT_TRUE(Eventually([&] {
        for (PendingEvent& e : TakeEvents()) {
            started.push_back(std::move(e));
        }
        return !started.empty();
    }));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].type, PendingEvent::Type::CONTEXT_CB) << "the server's reply starts the context";
    EXPECT_EQ(started[0].ctx_event, kEventContextStarted);
    EXPECT_EQ(started[0].ctx_event_cause, ORBIS_NP_MATCHING2_EVENT_CAUSE_CONTEXT_ACTION);
    EXPECT_EQ(started[0].error_code, 0);

    EXPECT_EQ(Search(ctx, 5), 0);
    EXPECT_EQ(MmSubmitRequest(ctx, 6, kEventGetWorldInfoList, MmCommand::GetWorldInfoList,
                              MakeProtoPayload(pelonet::GetWorldInfoListRequest{}), false, {GameRequestCallback, nullptr}),
              0);
    std::vector<PendingEvent> events;
    const auto take = [&] {
        for (PendingEvent& e : TakeEvents()) {
            events.push_back(std::move(e));
        }
        return events.size() >= 2;
    };
    ASSERT_TRUE(Eventually(take));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // time for a request sent by mistake
    for (const RawFrame& frame : server.Requests()) {
        EXPECT_TRUE(frame.command == 100 || frame.command == 13) << "only context start reaches the server, not "
                                                                 << frame.command;
    }
    take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].req_id, 5u);
    EXPECT_EQ(static_cast<u32>(events[0].error_code), 0x80550C28u);
    EXPECT_EQ(events[0].request_data, nullptr);
    EXPECT_EQ(events[1].req_id, 6u);
    EXPECT_EQ(events[1].error_code, 0);
    ASSERT_NE(events[1].request_data, nullptr);
    const auto* worlds = static_cast<const OrbisNpMatching2GetWorldInfoListResponse*>(events[1].request_data);
    ASSERT_EQ(worlds->worldNum, 1u);
    EXPECT_EQ(worlds->world[0].worldId, 1u);
    EXPECT_EQ(worlds->world[0].roomsNum, 0u);
}

// A 21-byte StunPing to the server's UDP port comes back as the 6-byte echo of its source (each
// in a signalling frame), and
// the resolver then answers that endpoint for the pinging id.
TEST_F(MmClientTest, RequestSignalingInfosReturnsTheEndpointTheServerSaw) {
    GameServer server(ServerOptions{.mm_endpoint = true});
    ASSERT_TRUE(server.UdpReady()) << server.Faults()[0];
    SignIn(server);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
    socklen_t len = sizeof(self);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    sockaddr_in to = self;
    to.sin_port = GetMmServerUdpPort();
    // The ping in its signalling frame, as the P2P transport sends it.
    const u8 ping[27] = {0xFF, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 1, 'b', 'o', 'b', 0, 0, 0, 0,
                         0,    0,    0,    0,    0,    0,    0, 0, 0, 10, 0, 0, 9};
    ASSERT_EQ(::sendto(fd, ping, sizeof(ping), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 27);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    u8 echo[32];
    ASSERT_EQ(::recv(fd, echo, sizeof(echo), 0), 12);
    EXPECT_EQ(std::memcmp(echo, ping, 6), 0) << "a signalling frame";
    EXPECT_EQ(std::memcmp(echo + 6, &self.sin_addr.s_addr, 4), 0);
    EXPECT_EQ(std::memcmp(echo + 10, &self.sin_port, 2), 0);
    ::close(fd);

    u32 addr = 0;
    u16 port = 0;
    ASSERT_TRUE(RequestSignalingInfos("bob", &addr, &port));
    EXPECT_EQ(addr, self.sin_addr.s_addr);
    EXPECT_EQ(port, self.sin_port);
    EXPECT_TRUE(T::ResolvePeer("bob", &addr, &port)) << "installed as the peer resolver";
    EXPECT_FALSE(RequestSignalingInfos("carol", &addr, &port)) << "an id the server never saw";
    EXPECT_FALSE(RequestSignalingInfos("bob", nullptr, &port));
}

// The server's answer as it may come: a port past 16 bits, port 0, IPv6 text, no address, an
// error, a body cut short. Each fails with the outputs untouched.
TEST_F(MmClientTest, BadSignalingInfoAnswersFailWithTheOutputsUntouched) {
    struct Case {
        const char* name;
        std::string payload;
    };
    const auto reply = [](const std::string& ip, u32 port) {
        pelonet::RequestSignalingInfosReply r;
        r.set_target_npid("bob");
        r.set_target_ip(ip);
        r.set_target_port(port);
        return NpHandlerTest::ReplyPayload(0, r.SerializeAsString());
    };
    const Case cases[] = {
        {"port 0x10000", reply("10.1.2.3", 0x10000)},
        {"port 0x10050", reply("10.1.2.3", 0x10050)},
        {"port 0", reply("10.1.2.3", 0)},
        {"IPv6 text", reply("::1", 4000)},
        {"empty address", reply("", 4000)},
        {"address with a NUL", reply(std::string("10.1.2.3\0x", 10), 4000)},
        {"server error", NpHandlerTest::ReplyPayload(26)},
        {"cut short", std::string("\0\x40\0\0\0\x0a", 6)},
    };
    GameServer server(ServerOptions{.mm_endpoint = true});
    std::atomic<const Case*> current{nullptr};
    server.SetAnswer([&](const RawFrame& frame) -> std::optional<std::string> {
        if (frame.command == 105) {
            return current.load()->payload;
        }
        return std::nullopt;
    });
    SignIn(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        u32 addr = 0xAAAAAAAA;
        u16 port = 0xBBBB;
        EXPECT_FALSE(RequestSignalingInfos("bob", &addr, &port));
        EXPECT_EQ(addr, 0xAAAAAAAAu);
        EXPECT_EQ(port, 0xBBBB);
    }
    current = nullptr;
    server.SetAnswer(nullptr);
    std::scoped_lock lock{g_mm.sig_mutex};
    EXPECT_TRUE(g_mm.sig_replies.empty());
}

// Silence: the wait ends when the test clock passes 5 s, not before; the reply that comes later is
// dropped, not kept.
TEST_F(MmClientTest, SignalingInfoWaitsFiveSecondsOnTheTestClockAndDropsTheLateReply) {
    GameServer server(ServerOptions{.mm_endpoint = true});
    server.SetEndpoint("bob", ::inet_addr("10.1.2.3"), htons(4000));
    SignIn(server);
    SetMmClockForTest(FakeNow);
    server.HoldSignalingInfos(true);
    auto waiter = std::async(std::launch::async, [] {
        u32 addr = 0;
        u16 port = 0;
        return RequestSignalingInfos("bob", &addr, &port);
    });
    ASSERT_TRUE(server.WaitForRequests(105, 1));
    g_fake_ns += 4'999'000'000;
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "4.999 s is not 5";
    g_fake_ns += 1'000'000;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());

    const auto replies_before = server.Requests().size();
    server.HoldSignalingInfos(false);
    EXPECT_TRUE(Eventually([&] { return server.Requests().size() == replies_before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::scoped_lock lock{g_mm.sig_mutex};
        EXPECT_TRUE(g_mm.sig_replies.empty()) << "the late reply is dropped";
        EXPECT_TRUE(g_mm.sig_waiting.empty());
    }
    // The next question gets its own answer, not the stale one.
    u32 addr = 0;
    u16 port = 0;
    EXPECT_TRUE(RequestSignalingInfos("bob", &addr, &port));
    EXPECT_EQ(addr, ::inet_addr("10.1.2.3"));
}

// On the client's own reader thread the resolver answers false at once and sends nothing: the
// reply it would wait for could only arrive on that very thread.
TEST_F(MmClientTest, OnTheReaderThreadTheResolverRefusesAtOnceAndSendsNothing) {
    GameServer server(ServerOptions{.mm_endpoint = true});
    server.SetEndpoint("bob", ::inet_addr("10.1.2.3"), htons(4000));
    std::promise<std::pair<bool, Clock::duration>> result;
    on_reply_ = [&](PeloNet::CommandType command) {
        if (command == PeloNet::CommandType::ContextStart) {
            const auto begin = Clock::now();
            u32 addr = 0;
            u16 port = 0;
            const bool ok = RequestSignalingInfos("bob", &addr, &port);
            result.set_value({ok, Clock::now() - begin});
        }
    };
    SignIn(server);
    pelonet::ContextStartRequest start;
    client_->SubmitRequest(PeloNet::CommandType::ContextStart, MakeProtoPayload(start));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [ok, took] = future.get();
    EXPECT_FALSE(ok);
    EXPECT_LT(took, std::chrono::seconds(2)) << "a wait for the reply would take the resolver's 5 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const RawFrame& frame : server.Requests()) {
        EXPECT_NE(frame.command, 105);
    }
}

} // namespace np_matching2_mm_test
