// The NP session handler in process with the real protocol client against a scripted game server
// on 127.0.0.1: the server address, the probe's answers, sign-in, drop and reconnect on a test
// clock, reply routing, the online-id lookup and the server's refusal notices.
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/np/np_handler/np_handler.h"
#include "np_handler_fixture.h"
#include "refusing_port.h"

namespace NpHandlerTest {
namespace np_handler_test {

using Libraries::Np::NpManager::OrbisNpState;
using Libraries::Np::ParseServerAddress;
using PeloNet::CommandType;
using PeloNet::ErrorType;
using testing::HasSubstr;
using testing::Not;

// The code with which a session that is gone, or was never there, ends its requests. The tests
// expect it from lookups and from parked score and storage requests alike.
constexpr std::int32_t kSignedOut = static_cast<std::int32_t>(0x80550006);

// One value of KQ_PELONET_SERVER with the host and port it must give. The last field says whether
// the warning about a bad port number is expected.
struct AddressCase {
    const char* value; // null: unset
    std::string host;
    std::uint16_t port;
    bool warns;
};

TEST(NpServerAddress, EachFormOfTheVariableGivesItsHostAndPort) {
    // The split is at the last colon, so "a:b:7000" gives host "a:b". A port must lie between 1
    // and 65535: 0, -1, 70000 and a number too long to hold fall back to 31313 with a warning.
    // Leading blanks and trailing text are accepted, so " 42x" gives 42. A value without a colon
    // takes the default silently.
    const AddressCase cases[] = {
        {nullptr, "", 31313, false},
        {"game.test", "game.test", 31313, false},
        {"127.0.0.1:4000", "127.0.0.1", 4000, false},
        {"a:b:7000", "a:b", 7000, false},
        {"host:letters", "host", 31313, true},
        {"host:70000", "host", 31313, true},
        {"host:-1", "host", 31313, true},
        {"host:0", "host", 31313, true},
        {"host: 42x", "host", 42, false},
        {"host:99999999999999999999", "host", 31313, true},
    };
    for (const AddressCase& c : cases) {
        if (c.value != nullptr) {
            ::setenv("KQ_PELONET_SERVER", c.value, 1);
        } else {
            ::unsetenv("KQ_PELONET_SERVER");
        }
        testing::internal::CaptureStderr();
        const auto [host, port] = ParseServerAddress();
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string name = c.value != nullptr ? c.value : "(unset)";
        EXPECT_EQ(host, c.host) << name;
        EXPECT_EQ(port, c.port) << name;
        // Compares presence with expectation in both directions, so a needless warning fails the
        // case just as a missing one does.
        EXPECT_EQ(log.find("is not a valid number; using default 31313") != std::string::npos, c.warns)
            << name << "\n"
            << log;
        if (c.value == nullptr) {
            EXPECT_THAT(log, HasSubstr("peloNet server address is empty"));
        }
    }
    ::unsetenv("KQ_PELONET_SERVER");
}

// The plain good path: Initialize probes the server, signs user 1 in and fills the lookups by
// user, online id and account id. A second Initialize must then leave the session as it is.
TEST_F(HandlerTest, StartUpProbesSignsInAndRecordsTheUser) {
    GameServer server;
    // The recorder has to be in place before the start, since the signed-in event is raised during
    // it.
    RecordEvents();
    testing::internal::CaptureStderr();
    StartWith(server);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(log, HasSubstr("user_id=1 signed in npid='alice'"));
    // Neither the password that was sent nor the bearer token that came back may reach the log,
    // although both are in use during the sign-in.
    EXPECT_THAT(log, Not(HasSubstr("pw-secret")));
    EXPECT_THAT(log, Not(HasSubstr("BEARER-SECRET")));
    EXPECT_TRUE(handler_->IsPsnSignedIn(1));
    EXPECT_EQ(handler_->GetAccountId(1), 0x5005u);
    EXPECT_EQ(handler_->GetBearerToken(1), "BEARER-SECRET");
    EXPECT_EQ(handler_->GetConnectedUsers(), std::vector<int>{1});
    EXPECT_EQ(server.Logins(), 1);
    ASSERT_EQ(server.LoginRequests().size(), 1u);
    EXPECT_EQ(server.LoginRequests()[0].password(), "pw-secret");
    EXPECT_EQ(Events(), (std::vector<std::pair<int, OrbisNpState>>{{1, OrbisNpState::SignedIn}}));
    EXPECT_EQ(std::string(handler_->GetOnlineId(1).data), "alice");
    EXPECT_EQ(handler_->GetUserIdByOnlineId(handler_->GetOnlineId(1)), 1);
    EXPECT_EQ(handler_->GetUserIdByAccountId(0x5005u), 1);
    // An account id that no signed-in user has gives -1, not a user id.
    EXPECT_EQ(handler_->GetUserIdByAccountId(1), -1);
    // The matchmaking side is handed the client.
    const auto routed = TakeRouted();
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].handler, "mm-client");

    testing::internal::CaptureStderr();
    handler_->Initialize();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Initialize called more than once"));
    // The login count is unchanged, so the repeated call ended after its log line without
    // contacting the server again.
    EXPECT_EQ(server.Logins(), 1);
    EXPECT_FALSE(handler_->ConnectUserById(2));
    EXPECT_FALSE(handler_->ConnectUserById(1)); // already signed in
    EXPECT_TRUE(server.Faults().empty()) << server.Faults().front();
}

// Uses names of exactly 16 and of 20 characters, which must give the same handle. The longer name
// is cut in the NpId but is still accepted for the login.
TEST_F(HandlerTest, TheNpIdHoldsTheFirstSixteenCharactersWithoutATerminator) {
    for (const std::string account : {"abcdefghijklmnop", "abcdefghijklmnopqrst"}) {
        ServerOptions options;
        options.account = account;
        GameServer server(options);
        ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", server.port(), account, "pw-secret", ""));
        const Libraries::Np::OrbisNpId id = handler_->GetNpId(1);
        // The length is given explicitly because all 16 characters are used and there is no
        // terminator inside the array; the separate term field after it is the zero.
        EXPECT_EQ(std::string(id.handle.data, 16), "abcdefghijklmnop");
        EXPECT_EQ(id.handle.term, 0);
        const std::uint8_t zero[16]{};
        EXPECT_EQ(std::memcmp(id.opt, zero, 16), 0);
        handler_->DisconnectUser(1);
        // The NpId of the last sign-in stays; the session's answers do not.
        EXPECT_EQ(std::string(handler_->GetNpId(1).handle.data, 16), "abcdefghijklmnop");
        EXPECT_EQ(handler_->GetAccountId(1), 0u);
        EXPECT_FALSE(handler_->IsPsnSignedIn(1));
        EXPECT_TRUE(server.Faults().empty());
    }
}

// The names fail for their characters, their length or their first character: "ab" consists of
// plain letters but is too short, and "_alice" is long enough but starts with an underscore.
TEST_F(HandlerTest, AnAccountNameThatIsNoOnlineIdIsRefusedBeforeConnecting) {
    for (const std::string account : {"a!", "ab", "_alice", "al ice"}) {
        ServerOptions options;
        options.account = account;
        GameServer server(options);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(handler_->ConnectUser(1, "127.0.0.1", server.port(), account, "pw-secret", ""));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is not a valid online id"));
        // The server is up and would have seen an attempt, so a count of zero proves that the name
        // is checked before any connection is made.
        EXPECT_EQ(server.LoginAttempts(), 0) << account;
        EXPECT_THAT(Notices().back(), HasSubstr("is not a valid online id")) << account;
        EXPECT_EQ(ImGui::PeloNetNotify::GetHistory().back().kind, ImGui::PeloNetNotify::Kind::Info);
    }
}

// One way for the start to fail. later_version lets the server give a good version to the probe
// and a different one at the login that follows.
struct ProbeCase {
    const char* name;
    std::optional<std::uint32_t> version; // none: nothing listens
    bool broken_info;
    std::optional<std::uint32_t> later_version;
    const char* log;
    std::string notice; // with {port} for the port
};

// Puts the real port, known only at run time, into the expected notice. Texts without the mark,
// such as the version mismatches, come back unchanged.
std::string WithPort(std::string text, std::uint16_t port) {
    const auto at = text.find("{port}");
    if (at != std::string::npos) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

// Four failures with one common outcome: a single notice, online play off for the session, nobody
// signed in and later connects refused. The last case passes the probe with version 1 and fails
// only when the login handshake reports version 3.
TEST_F(HandlerTest, AFailedProbeOrHandshakeTurnsOnlinePlayOffWithItsNotice) {
    const ProbeCase cases[] = {
        {"version mismatch", 2, false, std::nullopt, "protocol version mismatch (server v2, emulator v1)",
         "peloNet protocol version mismatch (server v2, emulator v1). Please update Pelorin. Online features are "
         "disabled for this session."},
        {"broken ServerInfo", 1, true, std::nullopt, "sent an invalid ServerInfo handshake",
         "peloNet server (127.0.0.1:{port}) uses an incompatible protocol. Online features are disabled for this "
         "session."},
        {"unreachable", std::nullopt, false, std::nullopt, "is offline/unreachable",
         "peloNet server (127.0.0.1:{port}) is offline. Online features are disabled for this session."},
        {"mismatch at login", 1, false, 3, "peloNet protocol version mismatch (server v3, emulator v1)",
         "peloNet protocol version mismatch (server v3, emulator v1). Please update Pelorin. Online features are "
         "disabled for this session."},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch is in a singleton and was turned off by the case before. Without this reset
        // the next handler would start with online play already disabled and show no notice of its
        // own.
        KqNetSettingsImpl::GetInstance().SetPeloNetSessionDisabled(false);
        ImGui::PeloNetNotify::ClearHistory();
        // Each case needs a new handler, because a second Initialize on the same one only logs
        // that it was called before.
        handler_ = std::make_unique<NpHandler>();
        std::unique_ptr<GameServer> server;
        const KqTest::RefusingPort closed; // held: no other test can listen there meanwhile
        std::uint16_t port = closed.Port();
        // Without a version no server is started and the port stays the refusing one, which makes
        // the unreachable case.
        if (c.version) {
            ServerOptions options;
            options.version = *c.version;
            options.broken_info = c.broken_info;
            options.later_version = c.later_version;
            server = std::make_unique<GameServer>(options);
            port = server->port();
        }
        ::setenv("KQ_PELONET_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        testing::internal::CaptureStderr();
        handler_->Initialize();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(c.log));
        EXPECT_THAT(Notices(), testing::ElementsAre(WithPort(c.notice, port)));
        EXPECT_FALSE(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled());
        EXPECT_FALSE(handler_->IsPsnSignedIn(1));
        // The failure lasts beyond Initialize: a direct request to connect the user is turned down
        // as well.
        EXPECT_FALSE(handler_->ConnectUserById(1));
        if (server) {
            EXPECT_EQ(server->Logins(), 0);
        }
    }
}

// An unset address is not treated as offline mode. The probe fails with an empty host and the
// default port, and the player gets the ordinary offline notice.
TEST_F(HandlerTest, WithoutAServerAddressTheOfflineNoticeNamesAnEmptyHost) {
    ::unsetenv("KQ_PELONET_SERVER");
    handler_->Initialize();
    EXPECT_THAT(Notices(), testing::ElementsAre(
                               "peloNet server (:31313) is offline. Online features are disabled for this session."));
    EXPECT_FALSE(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled());
}

// A server is running and its address is set, so the absence of attempts comes from the mode
// alone. Being offline by choice is logged but gives no notice, unlike a server that cannot be
// reached.
TEST_F(HandlerTest, OfflineModeNeitherProbesNorNotifies) {
    ::setenv("KQ_ONLINE", "0", 1);
    GameServer server;
    UseServer(server);
    testing::internal::CaptureStderr();
    handler_->Initialize();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("peloNet disabled globally we are in offline mode"));
    EXPECT_TRUE(Notices().empty());
    EXPECT_EQ(server.LoginAttempts(), 0);
}

// Drives the worker with a test clock, so the back-off can be measured exactly and without real
// waiting. A lookup is left parked across the drop to show that it is failed in the same tick that
// notices the lost connection.
TEST_F(HandlerTest, ADroppedConnectionIsSeenInOneTickAndRetriedWithAGrowingBackOff) {
    GameServer server;
    server.SetAnswer([](const RawFrame&) { return std::nullopt; }); // holds every request
    RecordEvents();
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    std::promise<std::int32_t> lookup;
    handler_->ResolveOnlineId(1, "zed", [&](int result, std::uint64_t, const std::string&) { lookup.set_value(result); });
    ASSERT_TRUE(server.WaitForRequests(41, 1));

    std::vector<long long> attempts;
    std::mutex attempts_mutex;
    server.OnLoginAttempt([&] {
        // The attempts are recorded from the server's callback and read by the test, hence the
        // lock around the list.
        std::scoped_lock lock{attempts_mutex};
        attempts.push_back(clock_.NowMs());
    });
    // Five refusals followed by a success give six attempts, enough for the delay to grow to its
    // limit and to be seen there twice.
    server.RefuseLogins(5);
    // Keeps its own reference to the client, so the connection can still be watched while the
    // handler deals with the drop.
    const auto client = handler_->GetClient(1);
    server.DropAll();
    // The client has to have noticed the closed connection before the clock moves, otherwise the
    // single tick below could pass with the connection still counted as up.
    ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(clock_.Tick());
    const long long dropped_at = clock_.NowMs();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("user_id=1 connection dropped (network); will retry"));
    auto result = lookup.get_future();
    // A wait of zero seconds: the callback must have run by the time the tick has returned, not at
    // some later moment.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(result.get(), kSignedOut);
    EXPECT_EQ(Events().back(), std::make_pair(1, OrbisNpState::SignedOut));
    EXPECT_TRUE(handler_->IsReconnectPending(1));
    EXPECT_FALSE(handler_->IsPsnSignedIn(1));

    // The delays add up to 90 seconds, or 180 ticks of 500 ms. The bound of 400 leaves room and
    // still ends the loop if the reconnect never succeeds.
    for (int tick = 0; tick < 400 && !handler_->IsPsnSignedIn(1); ++tick) {
        ASSERT_TRUE(clock_.Tick());
    }
    EXPECT_TRUE(handler_->IsPsnSignedIn(1));
    EXPECT_FALSE(handler_->IsReconnectPending(1));
    std::scoped_lock lock{attempts_mutex};
    ASSERT_EQ(attempts.size(), 6u);
    // The first gap runs from the drop to the first attempt, the others from one attempt to the
    // next.
    std::vector<long long> gaps{attempts[0] - dropped_at};
    for (size_t i = 1; i < attempts.size(); ++i) {
        gaps.push_back(attempts[i] - attempts[i - 1]);
    }
    // The delay doubles from 2 seconds up to 16; the next step would be 32 seconds but is limited
    // to 30, and it stays there.
    EXPECT_EQ(gaps, (std::vector<long long>{2000, 4000, 8000, 16000, 30000, 30000}));
    EXPECT_TRUE(server.Faults().empty());
}

// The same recovery with the worker's own timing. One refusal means waits of 2 and then 4 seconds,
// about 6 in total, well inside the limit of 30.
TEST_F(HandlerTest, AServerBackAfterTheFirstAttemptIsReconnectedInRealTime) {
    GameServer server;
    UseServer(server);
    handler_->Initialize(); // the real clock
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    server.RefuseLogins(1);
    testing::internal::CaptureStderr();
    server.DropAll();
    const bool back = Eventually([&] { return server.Logins() == 2 && handler_->IsPsnSignedIn(1); },
                                 std::chrono::seconds(30));
    // The listener's log line follows the sign-in.
    Eventually([&] { return !handler_->IsReconnectPending(1); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(back);
    // The three attempts are the first sign-in, the refused one and the one that succeeds, while
    // Logins counts the two successes.
    EXPECT_EQ(server.LoginAttempts(), 3);
    EXPECT_THAT(log, HasSubstr("user_id=1 reconnect failed; next attempt in 4000ms"));
    EXPECT_THAT(log, HasSubstr("user_id=1 reconnected to peloNet"));
}

// A reply that is never completed must not complete the lookup. It stays parked until the drop is
// handled and then ends with the signed-out code, not with a decoding error.
TEST_F(HandlerTest, AServerThatStopsInsideAReplyFailsTheParkedLookupAtTheDrop) {
    GameServer server;
    server.SetAnswer([](const RawFrame&) { return std::nullopt; });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    std::promise<std::int32_t> lookup;
    handler_->ResolveOnlineId(1, "zed", [&](int result, std::uint64_t, const std::string&) { lookup.set_value(result); });
    ASSERT_TRUE(server.WaitForRequests(41, 1));
    // The cut-off reply carries the id of the real request, so it would match the parked lookup if
    // it were handed on.
    const std::uint64_t id = server.Requests().back().id;
    // The reply's header promises 100 bytes; 5 come, then the server goes away.
    server.SendToAll(Header(kReply, 41, 100, id) + std::string(5, '\0'));
    server.DropAll();
    const auto client = handler_->GetClient(1);
    ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }));
    ASSERT_TRUE(clock_.Tick());
    auto result = lookup.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(result.get(), kSignedOut);
}

// Sends 3000 status notices in one write and then makes a lookup. Since notices and reply share
// one connection, the reply also marks the point at which the whole flood has been applied.
TEST_F(HandlerTest, AFloodOfFriendNoticesIsKeptInOrderAndRepliesStillArrive) {
    GameServer server;
    server.SetAnswer([](const RawFrame& frame) -> std::optional<std::string> {
        if (frame.command != 41) {
            return std::nullopt;
        }
        pelonet::LookupOnlineIdReply reply;
        reply.set_account_id(9);
        return ReplyPayload(0, reply.SerializeAsString());
    });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    constexpr int kFlood = 3000;
    std::string burst;
    for (int i = 0; i < kFlood; ++i) {
        pelonet::NotifyFriendStatus status;
        // Just 50 names are used, so most notices update a friend who is already listed. Because
        // 50 is even, the number of a friend also fixes whether it is online, in each round.
        status.set_npid("f" + std::to_string(i % 50));
        status.set_online(i % 2 == 0);
        const std::string m = status.SerializeAsString();
        burst += Packet(kNotification, 8, 0, Le(m.size(), 4) + m);
    }
    server.SendToAll(burst);
    std::promise<std::uint64_t> account;
    handler_->ResolveOnlineId(1, "zed", [&](int, std::uint64_t a, const std::string&) { account.set_value(a); });
    auto future = account.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), 9u);
    // The notices came before the reply on the one connection: all are applied.
    const auto list = handler_->GetFriendList(1);
    // 3000 notices leave 50 entries: a repeated name changes its entry and does not add another.
    ASSERT_EQ(list.friends.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        // The last notice of friend i was number 2950 + i.
        EXPECT_EQ(list.friends[i].online, (2950 + i) % 2 == 0) << i;
    }
    // Half of them were online notices; the history keeps the newest up to its limit.
    EXPECT_EQ(Notices().size(), std::min<size_t>(kFlood / 2, ImGui::PeloNetNotify::kHistoryLimit));
    // The last notice, number 2999, concerns f49 and is offline, so it shows nothing. The one
    // before it, 2998, puts f48 online and is the newest in the history.
    EXPECT_EQ(Notices().back(), "f48 is online");
}

struct RouteCase {
    std::uint16_t command;
    const char* handler; // "" when no double is reached
};

// Hands replies straight to the handler with no session, so only the choice by number is tested.
// The numbers sit at the edges: 200 still goes to matching while 201 goes to tus, and 300 is tus
// while 301 is not.
TEST_F(HandlerTest, RepliesAreRoutedByCommandNumber) {
    const RouteCase cases[] = {
        {0, "score"}, {41, ""}, {100, "matching"}, {200, "matching"}, {201, "tus"},
        {300, "tus"}, {301, ""}, {400, ""},         {401, "score"},
    };
    for (const RouteCase& c : cases) {
        handler_->OnAsyncReply(1, static_cast<CommandType>(c.command), 77, ErrorType::NoError, {});
        // Taking the records also empties them, so each case sees only what its own reply caused.
        const auto routed = TakeRouted();
        if (c.handler[0] == '\0') {
            EXPECT_TRUE(routed.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(routed.size(), 1u) << c.command;
        EXPECT_EQ(routed[0].handler, c.handler) << c.command;
        EXPECT_EQ(routed[0].command, c.command);
        EXPECT_EQ(routed[0].packet_id, 77u);
        // The matchmaking handler is not given a user id, so its double records -1; the others
        // record the user that was passed in.
        EXPECT_EQ(routed[0].user_id, routed[0].handler == "matching" ? -1 : 1);
    }
}

std::string LookupReply(std::uint64_t account, const std::string& npid) {
    pelonet::LookupOnlineIdReply reply;
    reply.set_account_id(account);
    reply.set_npid(npid);
    return reply.SerializeAsString();
}

// Serves both as a row of the expected results and as the holder of what the callback received; in
// the second use the online id is left empty.
struct LookupCase {
    std::string online_id;
    std::int32_t result;
    std::uint64_t account;
    std::string npid;
};

// Walks through the results a lookup can have. The scripted server chooses its reply by the
// requested name, and each request must call its callback exactly once, whether the reply is good,
// an error or malformed.
TEST_F(HandlerTest, ResolveOnlineIdAnswersByTheServersReply) {
    GameServer server;
    server.SetAnswer([](const RawFrame& frame) -> std::optional<std::string> {
        pelonet::LookupOnlineIdRequest request;
        if (frame.command != 41 || !request.ParseFromString(frame.Message())) {
            return std::nullopt;
        }
        const std::string& id = request.npid();
        if (id == "zed") {
            return ReplyPayload(0, LookupReply(77, "zed"));
        }
        if (id == "ghost") {
            return ReplyPayload(26);
        }
        if (id == "bad") {
            return ReplyPayload(3);
        }
        if (id == "dbfail") {
            return ReplyPayload(24);
        }
        if (id == "short") {
            // Declares ten bytes and supplies eight, so the body ends before the message does.
            return std::string(1, '\0') + Le(10, 4) + std::string(8, 'x');
        }
        if (id == "tiny") {
            // Two bytes after the error byte are too few even for the four-byte length, which has
            // to be checked before the length is read.
            return std::string(1, '\0') + "ab";
        }
        if (id == "garbage") {
            // Here the length is right but the content is not a message: three bytes with the
            // continuation bit set start a number that never ends.
            return ReplyPayload(0, std::string("\xff\xff\xff", 3));
        }
        if (id == "trailing") {
            // Extra bytes after the declared message are ignored, so this lookup still succeeds
            // with account 5.
            return ReplyPayload(0, LookupReply(5, "trailing")) + "junk";
        }
        return std::nullopt;
    });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    // Server error 26 becomes 0x8055081b and error 3 becomes 0x80550704. Error 24 and the replies
    // that cannot be read share 0x80550708. An empty id gets the same code as an unknown name, but
    // without asking the server.
    const LookupCase cases[] = {
        {"zed", 0, 77, "zed"},
        {"ghost", static_cast<std::int32_t>(0x8055081b), 0, ""},
        {"bad", static_cast<std::int32_t>(0x80550704), 0, ""},
        {"dbfail", static_cast<std::int32_t>(0x80550708), 0, ""},
        {"short", static_cast<std::int32_t>(0x80550708), 0, ""},
        {"tiny", static_cast<std::int32_t>(0x80550708), 0, ""},
        {"garbage", static_cast<std::int32_t>(0x80550708), 0, ""},
        {"trailing", 0, 5, "trailing"},
        {"", static_cast<std::int32_t>(0x8055081b), 0, ""},
    };
    for (const LookupCase& c : cases) {
        std::promise<LookupCase> answer;
        std::atomic<int> calls{0};
        handler_->ResolveOnlineId(1, c.online_id, [&](int result, std::uint64_t account, const std::string& npid) {
            ++calls;
            answer.set_value({"", result, account, npid});
        });
        auto future = answer.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.online_id;
        const LookupCase got = future.get();
        EXPECT_EQ(got.result, c.result) << c.online_id;
        EXPECT_EQ(got.account, c.account) << c.online_id;
        EXPECT_EQ(got.npid, c.npid) << c.online_id;
        EXPECT_EQ(calls, 1);
    }
    // The empty id was never sent.
    EXPECT_EQ(server.Requests().size(), 9u); // the version report and eight lookups
    std::promise<int> no_session;
    handler_->ResolveOnlineId(2, "zed", [&](int result, std::uint64_t, const std::string&) { no_session.set_value(result); });
    // A user without a session gets the callback too, so a caller waiting for an answer is not
    // left hanging.
    EXPECT_EQ(no_session.get_future().get(), kSignedOut);
    EXPECT_TRUE(server.Faults().empty());
}

// Parked lookups are found by user and packet id together. One reply here has the right user with
// a wrong id, the other the right id with a wrong user, and neither may complete the request.
TEST_F(HandlerTest, ALookupReplyForAnUnparkedPacketOrAnotherUserChangesNothing) {
    GameServer server;
    server.SetAnswer([](const RawFrame&) { return std::nullopt; });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    int calls = 0;
    handler_->ResolveOnlineId(1, "zed", [&](int, std::uint64_t, const std::string&) { ++calls; });
    ASSERT_TRUE(server.WaitForRequests(41, 1));
    const std::uint64_t parked = server.Requests().back().id;
    const std::vector<std::uint8_t> body(LookupReply(1, "x").size() + 4, 0);
    handler_->OnAsyncReply(1, CommandType::LookupOnlineId, parked + 1, ErrorType::NoError, body);
    handler_->OnAsyncReply(2, CommandType::LookupOnlineId, parked, ErrorType::NoError, body);
    EXPECT_EQ(calls, 0);
    // The parked one is still there: a drop fails it.
    handler_->DisconnectUser(1);
    // The count goes from zero to exactly one, so the lookup survived both stray replies and was
    // then ended by the disconnect.
    EXPECT_EQ(calls, 1);
}

// A server that never answers a lookup leaves nothing parked past the waiter's own limit: the
// worker's sweep ends the lookup with the time-out code (a mend: the lookup library's waiter gave
// up at that limit, but its parked callback stayed for the session's life), and a reply that comes
// later finds nothing.
TEST_F(HandlerTest, AParkedLookupTheServerNeverAnswersIsSweptAtItsWaitersLimit) {
    GameServer server;
    server.SetAnswer([](const RawFrame&) { return std::nullopt; });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
    handler_->ResolveOnlineId(
        1, "zed",
        [&](int r, std::uint64_t, const std::string&) {
            result = r;
            ++calls;
        },
        milliseconds(1200));
    // Sent without a limit of its own, to show that the sweep judges each lookup by its own
    // deadline and does not clear them all together.
    int default_calls = 0;
    handler_->ResolveOnlineId(1, "ned", [&](int, std::uint64_t, const std::string&) { ++default_calls; });
    ASSERT_TRUE(server.WaitForRequests(41, 2));
    // The two lookups are the last requests the server received, so the one before the last is the
    // first lookup, the one with the short limit.
    const std::uint64_t parked = server.Requests()[server.Requests().size() - 2].id;
    EXPECT_EQ(handler_->PendingLookupCount(), 2u);
    // The worker ticks each 500 ms of its clock: past 1.2 s the first lookup is gone.
    ASSERT_TRUE(clock_.Tick());
    ASSERT_TRUE(clock_.Tick());
    // Two ticks make 1000 ms, still under the limit of 1200. The third brings the clock to 1500
    // and the lookup is swept.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(clock_.Tick());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, Libraries::Np::kNpLookupTimedOut);
    EXPECT_EQ(handler_->PendingLookupCount(), 1u);
    const std::vector<std::uint8_t> body(LookupReply(1, "x").size() + 4, 0);
    // The late answer carries the right id, but its entry is gone, so the callback is not called a
    // second time.
    handler_->OnAsyncReply(1, CommandType::LookupOnlineId, parked, ErrorType::NoError, body);
    EXPECT_EQ(calls, 1);
    // The other keeps the default limit of 20 s.
    for (int i = 0; i < 36; ++i) {
        ASSERT_TRUE(clock_.Tick());
    }
    // 3 and 36 ticks make 39, or 19.5 seconds, just short of the default limit. The five that
    // follow reach 22 seconds, which is past it.
    EXPECT_EQ(default_calls, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(clock_.Tick());
    }
    EXPECT_EQ(default_calls, 1);
    EXPECT_EQ(handler_->PendingLookupCount(), 0u);
}

// Score and storage requests are parked directly in the handler's maps, without sending anything.
// The first half cancels them one at a time; the second lets a disconnect fail those of one user.
TEST_F(HandlerTest, ParkedScoreAndStorageRequestsAreCancelledOnceAndFailedOnADrop) {
    using Libraries::Np::NpScore::ScoreRequestCtx;
    using Libraries::Np::NpTus::TusRequestCtx;
    auto score = std::make_shared<ScoreRequestCtx>();
    auto done = std::make_shared<ScoreRequestCtx>();
    // This request already has its result while it is still parked, the case in which a cancel
    // must not overwrite the answer.
    done->result = 5;
    auto tus = std::make_shared<TusRequestCtx>();
    {
        auto lock = handler_->LockPendingScore();
        // The key is the user id and the packet id, which is how a disconnect can pick out the
        // requests of one user.
        handler_->m_pending_score[{1, 3}] = {score};
        handler_->m_pending_score[{1, 4}] = {done};
    }
    EXPECT_TRUE(handler_->CancelPendingRequest(score, 17));
    EXPECT_EQ(score->result, 17);
    // The first cancel removed the entry, so the second finds nothing, returns false and leaves
    // the result at 17.
    EXPECT_FALSE(handler_->CancelPendingRequest(score, 18));
    EXPECT_EQ(score->result, 17);
    // Returns true because the request was still parked, yet the result stays 5: the return value
    // tells that an entry was removed, not that the code was stored.
    EXPECT_TRUE(handler_->CancelPendingRequest(done, 19));
    EXPECT_EQ(done->result, 5);

    GameServer server;
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    auto parked_score = std::make_shared<ScoreRequestCtx>();
    {
        auto lock = handler_->LockPendingScore();
        handler_->m_pending_score[{1, 90}] = {parked_score};
        // Parked for user 2, so it must outlive the disconnect of user 1; it is the single entry
        // left in the map at the end.
        handler_->m_pending_score[{2, 91}] = {score};
    }
    {
        auto lock = handler_->LockPendingTus();
        handler_->m_pending_tus[{1, 92}] = {tus};
    }
    testing::internal::CaptureStderr();
    handler_->DisconnectUser(1);
    // The two are the score request under packet 90 and the storage request under packet 92,
    // counted together across both maps.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("user_id=1 failed 2 pending request(s) with 0x80550006"));
    EXPECT_EQ(parked_score->result, kSignedOut);
    EXPECT_EQ(tus->result, kSignedOut);
    EXPECT_EQ(handler_->m_pending_score.size(), 1u); // the other user's
    EXPECT_TRUE(handler_->m_pending_tus.empty());
}

// The result has exactly twelve characters, whatever the length of the entry. Shorter ones are
// filled up with zero bytes and longer ones are cut.
TEST_F(HandlerTest, TheCommunicationIdIsTwelveCharactersOfTheLabelsEntry) {
    auto& ids = Common::Singleton<Common::ElfInfo>::Instance()->npCommIds;
    ids = {"NPWR11111_00", "NPWR22222_00", "SHORT9999"};
    EXPECT_EQ(handler_->GetNpCommId(1), "NPWR22222_00");
    // The length is passed explicitly because the text contains zero bytes: nine characters and
    // three zeros make twelve, and without the length the string would end at the first zero.
    EXPECT_EQ(handler_->GetNpCommId(2), std::string("SHORT9999\0\0\0", 12));
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler_->GetNpCommId(5), "NPWR11111_00");
    // A negative label is out of range as well and must fall back to the first entry, not be used
    // as an index.
    EXPECT_EQ(handler_->GetNpCommId(-1), "NPWR11111_00");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("service_label=5 >= npbind entry count 3 — falling back to index 0"));
    ids = {"NPWR12345_00_EXTRA"};
    EXPECT_EQ(handler_->GetNpCommId(0), "NPWR12345_00");
    ids.clear();
    EXPECT_EQ(handler_->GetNpCommId(0), std::string(12, '\0'));
    EXPECT_FALSE(Libraries::Np::IsValidNpCommId(handler_->GetNpCommId(0)));
    EXPECT_FALSE(Libraries::Np::IsValidNpCommId(""));
    // A leading zero byte does not make an id invalid, nor does a length other than twelve: one
    // byte that is not zero is enough here, while an empty id and one of zeros alone are refused.
    EXPECT_TRUE(Libraries::Np::IsValidNpCommId(std::string("\0a", 2)));
}

pelonet::NotifyClientRejected Rejection(const std::string& message) {
    pelonet::NotifyClientRejected n;
    n.set_reason(4);
    n.set_message(message);
    n.set_version("0.1");
    return n;
}

// A rejection is final for the session. The connection is still up when the notice arrives, so the
// test then drops it to show that the usual retry does not start.
TEST_F(HandlerTest, ARejectionFromTheServerTurnsOnlinePlayOffAndNoReconnectFollows) {
    GameServer server;
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    // The server's own sentence is shown first and the handler adds the part about online features
    // being off.
    server.Notify(19, Rejection("Build too old.").SerializeAsString());
    ASSERT_TRUE(Eventually([&] { return !Notices().empty(); }));
    EXPECT_THAT(Notices(), testing::ElementsAre("Build too old. Online features are off for this session."));
    EXPECT_EQ(ImGui::PeloNetNotify::GetHistory()[0].kind, ImGui::PeloNetNotify::Kind::Warning);
    EXPECT_FALSE(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled());
    server.DropAll();
    ASSERT_TRUE(Eventually([&] { return !handler_->GetClient(1)->IsConnected(); }));
    ASSERT_TRUE(clock_.Tick());
    EXPECT_FALSE(handler_->IsPsnSignedIn(1));
    EXPECT_FALSE(handler_->IsReconnectPending(1));
    // Ten ticks are 5 seconds, longer than the first back-off of 2 seconds, so a retry that had
    // been scheduled would have shown up as a second attempt.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(clock_.Tick());
    }
    EXPECT_EQ(server.LoginAttempts(), 1);

    ImGui::PeloNetNotify::ClearHistory();
    // With no message from the server the handler uses a sentence of its own, so the notice is
    // never just the added part.
    handler_->OnClientRejected(1, {});
    EXPECT_THAT(Notices(), testing::ElementsAre("The peloNet server doesn't accept this Pelorin build. Online "
                                                "features are off for this session."));
}

struct ServiceCase {
    std::uint32_t service, reason, in_use, limit;
    const char* text; // null: no notice
};

// Calls the handler directly for each reason and then sends one notice through the server, so that
// the decoding is covered too.
TEST_F(HandlerTest, ServiceUnavailableNoticesNameTheReason) {
    // The numbers of players appear only when a limit is given: 40 of 40 is shown, but with a
    // limit of 0 that part is left out. A reason with no text of its own, such as 9, gets the
    // general refusal, and service 2 gives no notice.
    const ServiceCase cases[] = {
        {1, 1, 40, 40, "Online matchmaking is full right now (40/40 players). Try again in a few minutes."},
        {1, 1, 40, 0, "Online matchmaking is full right now. Try again in a few minutes."},
        {1, 2, 0, 0, "Your peloNet account isn't allowed to use online matchmaking."},
        {1, 3, 0, 0, "Online matchmaking is turned off on this peloNet server."},
        {1, 9, 0, 0, "The peloNet server refused online matchmaking."},
        {2, 1, 0, 0, nullptr},
    };
    for (const ServiceCase& c : cases) {
        ImGui::PeloNetNotify::ClearHistory();
        handler_->OnServiceUnavailable(1, {c.service, c.reason, c.in_use, c.limit});
        if (c.text == nullptr) {
            EXPECT_TRUE(Notices().empty());
        } else {
            EXPECT_THAT(Notices(), testing::ElementsAre(c.text));
        }
    }
    // And through the server, as the client decodes it.
    GameServer server;
    StartWith(server);
    ImGui::PeloNetNotify::ClearHistory();
    pelonet::NotifyServiceUnavailable n;
    n.set_service(1);
    n.set_reason(1);
    n.set_in_use(7);
    n.set_limit(8);
    server.Notify(18, n.SerializeAsString());
    ASSERT_TRUE(Eventually([&] { return !Notices().empty(); }));
    EXPECT_THAT(Notices(), testing::ElementsAre(
                               "Online matchmaking is full right now (7/8 players). Try again in a few minutes."));
    // Unlike a rejection of the client, a refused service leaves online play switched on.
    EXPECT_TRUE(KqNetSettingsImpl::GetInstance().IsPeloNetEnabled());
}

} // namespace np_handler_test
} // namespace NpHandlerTest
