// The client against scripted servers on loopback. Each server script runs on its own thread and
// checks what the client sent; the test thread checks what the client reports. Every wait is for
// an event, bounded by seconds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_peer.h"
#include "eventually.h"
#include "fake_server.h"
#include "pelonet/pelonet.pb.h"
#include "pelonet/pelonet_client.h"
#include "refusing_port.h"

namespace PeloNet {
namespace {

using namespace PeloNetTest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed to Start by every test here; the first login test also compares it with the password that
// arrives in the login frame.
constexpr const char* kPassword = "s3cret-pass";

/// Runs a server script on its own thread; joined by the destructor.
class ServerScript {
public:
    // The listener is already bound and listening when the thread starts, so port() is valid as
    // soon as the constructor returns, and a client that connects before the script reaches Accept
    // simply waits in the backlog.
    explicit ServerScript(std::function<void(Listener&)> script) : thread_([this, script] { script(listener_); }) {}
    // Joining here, before the members go, keeps the listener alive for as long as the script uses
    // it. Tests declare their promises before the script and the client after it, so on an early
    // return the client is destroyed first and the promises outlive the thread.
    ~ServerScript() {
        Join();
    }
    std::uint16_t port() const {
        return listener_.port();
    }
    // Tests call this to be sure that the script has seen everything it expects. The joinable
    // check makes the destructor's second call harmless.
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // Must stay declared before thread_: members are built in this order, and the script uses the
    // listener from its first line.
    Listener listener_;
    std::thread thread_;
};

// A reply with something in every list, each name used once so that a mix-up between lists shows.
// The user id needs 44 bits; cut to 32 it would read 0xDEF01234 and fail the comparison.
std::string LoginReplyMessage() {
    pelonet::LoginReply reply;
    reply.set_avatar_url("https://avatars.test/a.png");
    reply.set_user_id(0xABCDEF01234ull);
    auto* a = reply.add_friends();
    a->set_npid("bob");
    a->set_online(true);
    auto* b = reply.add_friends();
    // Carol's online flag is left unset, so the two friends differ in more than their names.
    b->set_npid("carol");
    reply.add_friend_requests_sent("dave");
    reply.add_friend_requests_received("erin");
    reply.add_friend_requests_received("frank");
    reply.add_blocked("mallory");
    return reply.SerializeAsString();
}

/// Accepts, sends ServerInfo v1 and reads the login frame; returns the connection or -1.
int AcceptAndReadLogin(Listener& listener, pelonet::LoginRequest* login = nullptr) {
    // The checks in this helper are EXPECT, not ASSERT, because a fatal assertion can only be used
    // in a function that returns void. A caller must therefore test the returned descriptor
    // itself.
    const int fd = listener.Accept();
    EXPECT_GE(fd, 0);
    if (fd < 0) {
        return -1;
    }
    EXPECT_TRUE(SendServerInfo(fd, 1));
    const auto frame = ReadRequest(fd);
    EXPECT_TRUE(frame);
    // The connection is still handed back when no login frame came, so the caller owns it and can
    // close it; a result of 0 or more does not prove that a login was read.
    if (!frame) {
        return fd;
    }
    EXPECT_EQ(frame->type, kRequest);
    EXPECT_EQ(frame->command, 0);
    if (login != nullptr) {
        // Message() skips the four-byte length word, leaving just the serialised request.
        EXPECT_TRUE(login->ParseFromString(frame->Message()));
    }
    return fd;
}

/// The rest of a successful login after the login frame: reply, token, features, client version.
void CompleteLogin(int fd, u64 login_id, bool token_ok = true, const std::function<void()>& before_features = {}) {
    // The four exchanges are read in the one order the client must keep: login reply, token (39),
    // features (12), client version (13). A failing ASSERT leaves only this helper, and the
    // calling script goes on after it.
    ASSERT_TRUE(SendRaw(fd, Packet(kReply, 0, login_id, ReplyPayload(0, LoginReplyMessage()))));
    auto token = ReadRequest(fd);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->command, 39);
    // 15 is the size of the header alone, so the request must carry no payload.
    EXPECT_EQ(token->total, 15u);
    if (token_ok) {
        pelonet::GetTokenReply reply;
        reply.set_token("BEARER-TOKEN-XYZ");
        // The user id and the spelling of the name differ on purpose from the login's. The first
        // login test expects GetUserId to return the login reply's id, so this 7 must not replace
        // it.
        reply.set_user_id(7);
        reply.set_npid("Alice");
        ASSERT_TRUE(SendRaw(fd, Packet(kReply, 39, token->id, ReplyPayload(0, reply.SerializeAsString()))));
    } else {
        // A failed token reply is the error byte alone, with no length word or message behind it.
        // The client must still go on to ask for the features.
        ASSERT_TRUE(SendRaw(fd, Packet(kReply, 39, token->id, ReplyPayload(23))));
    }
    auto features = ReadRequest(fd);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->command, 12);
    EXPECT_EQ(features->total, 15u);
    pelonet::ServerFeaturesReply flags;
    flags.set_matching2_enabled(true);
    // The hook runs after the features request was read and before its reply goes out. A promise
    // set in it is therefore ready before the client can have seen that reply.
    if (before_features) {
        before_features();
    }
    ASSERT_TRUE(SendRaw(fd, Packet(kReply, 12, features->id, ReplyPayload(0, flags.SerializeAsString()))));
    // Reading the version frame proves that the client's writer has sent everything the login
    // sequence queued. The server does not answer it.
    auto version = ReadRequest(fd);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->command, 13);
}

// Shared set-up for the client tests. Each test builds its own server script and client, so the
// process-wide game information is the only state they have in common.
class PeloNetClientTest : public testing::Test {
protected:
    void SetUp() override {
        // The client takes the title id and title name of its login from this singleton, so it has
        // to be filled before Start.
        FillGameInfo();
    }
};

// Follows one full login and one ordinary request. The ids count up by one: the login is 1, the
// token, features and version requests take the next three, and the first lookup is 5.
TEST_F(PeloNetClientTest, LoginFetchesTokenAndFeaturesBeforeReleasingTheWaiters) {
    std::promise<void> features_sent;
    ServerScript server([&](Listener& listener) {
        pelonet::LoginRequest login;
        const int fd = AcceptAndReadLogin(listener, &login);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(login.npid(), "alice");
        EXPECT_EQ(login.password(), kPassword);
        EXPECT_EQ(login.token(), "");
        EXPECT_EQ(login.title_id(), "CUSA12345");
        EXPECT_EQ(login.title_name(), "Halvaris");
        EXPECT_TRUE(login.appear_offline());
        // The promise is set just before the features reply is sent, which lets the test thread
        // ask whether the waiters were released too early.
        CompleteLogin(fd, 1, true, [&] { features_sent.set_value(); });
        // After the login: the owner's request, then the reply it waits for.
        auto lookup = ReadRequest(fd);
        ASSERT_TRUE(lookup);
        EXPECT_EQ(lookup->command, 41);
        EXPECT_EQ(lookup->id, 5u);
        pelonet::LookupOnlineIdReply reply;
        reply.set_account_id(99);
        EXPECT_TRUE(SendRaw(fd, Packet(kReply, 41, lookup->id, ReplyPayload(0, reply.SerializeAsString()))));
        // Holds the connection open until the client stops, so that the checks on the test thread
        // run against a live connection.
        EXPECT_TRUE(SeesEnd(fd));
        ::close(fd);
    });
    PeloNetClient client;
    std::vector<LoginResult> results;
    std::promise<std::pair<u64, std::vector<u8>>> async_reply;
    bool reply_on_reader = false;
    client.onLoginResult = [&](const LoginResult& r) { results.push_back(r); };
    client.onAsyncReply = [&](CommandType cmd, u64 id, ErrorType error, const std::vector<u8>& body) {
        EXPECT_EQ(cmd, CommandType::LookupOnlineId);
        EXPECT_EQ(error, ErrorType::NoError);
        // A plain bool is enough: it is written before set_value and read after the future was
        // taken, and that pair orders the two threads.
        reply_on_reader = client.OnReaderThread();
        async_reply.set_value({id, body});
    };
    // Before Start there is no connection to send on, so no request id is given out and 0 comes
    // back. The setting travels in the login instead, where the script checks appear_offline.
    EXPECT_EQ(client.SetAppearOffline(true), 0u);
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    ASSERT_EQ(client.WaitForConnection(), PeloNetState::Ok);
    ASSERT_EQ(client.WaitForAuthenticated(), PeloNetState::Ok);
    // Released only by the features reply: everything before it is already in place.
    EXPECT_EQ(features_sent.get_future().wait_for(seconds(0)), std::future_status::ready);
    EXPECT_TRUE(client.IsMatching2Enabled());
    // The server set only the matching flag, so a flag that is absent from the reply must read as
    // off.
    EXPECT_FALSE(client.IsTrophiesEnabled());
    EXPECT_TRUE(client.IsServerFeaturesReceived());
    EXPECT_EQ(client.GetBearerToken(), "BEARER-TOKEN-XYZ");
    EXPECT_EQ(client.GetUserId(), 0xABCDEF01234ull);
    EXPECT_EQ(client.GetAvatarUrl(), "https://avatars.test/a.png");
    EXPECT_EQ(client.GetNumFriends(), 2u);
    EXPECT_EQ(client.GetFriendNpid(1), "carol");
    // The index counts from zero, so with two friends index 2 is already past the end and gives no
    // value.
    EXPECT_EQ(client.GetFriendNpid(2), std::nullopt);
    // Both addresses are expected in network byte order, hence htonl on the loopback constant.
    EXPECT_EQ(client.GetAddrLocal(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(client.GetAddrServer(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(client.GetServerProtocolVersion(), 1u);
    EXPECT_FALSE(client.OnReaderThread());
    // The callback appends without a lock, so its one result has to be in place before
    // WaitForAuthenticated returns.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, ErrorType::NoError);
    EXPECT_EQ(results[0].friends.size(), 2u);
    EXPECT_TRUE(results[0].friends[0].online);
    EXPECT_EQ(results[0].requestsReceived, (std::vector<std::string>{"erin", "frank"}));
    EXPECT_EQ(results[0].blocked, (std::vector<std::string>{"mallory"}));

    EXPECT_EQ(client.LookupOnlineId("zed"), 5u);
    auto future = async_reply.get_future();
    ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
    const auto [id, body] = future.get();
    EXPECT_EQ(id, 5u);
    // The body starts behind the error byte but keeps the length word: 2, 0, 0, 0 announces two
    // bytes, then 0x08 is the protobuf tag of field 1 as a varint, and 99 fits in a single byte.
    EXPECT_EQ(body, (std::vector<u8>{2, 0, 0, 0, 0x08, 99}));
    EXPECT_TRUE(reply_on_reader);
    client.Stop();
}

// A refused token must not fail the login: the waiters are released with Ok, the features are
// applied and the bearer token stays empty.
TEST_F(PeloNetClientTest, TokenErrorStillCompletesTheLoginWithoutAToken) {
    ServerScript server([](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        CompleteLogin(fd, 1, /*token_ok=*/false);
        auto offline = ReadRequest(fd);
        ASSERT_TRUE(offline);
        EXPECT_EQ(offline->command, 40);
        // The four zero bytes are the length word of an empty message, since a false flag adds no
        // bytes of its own.
        EXPECT_EQ(offline->payload, std::string(4, '\0'));
        ::close(fd);
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "tok");
    EXPECT_EQ(client.WaitForAuthenticated(), PeloNetState::Ok);
    EXPECT_EQ(client.GetBearerToken(), "");
    EXPECT_TRUE(client.IsMatching2Enabled());
    // Appear-offline after the login is sent at once, as an empty message for false.
    EXPECT_EQ(client.SetAppearOffline(false), 5u);
    // Waits until the script has read the appear-offline frame. Stopping first could drop the
    // frame while it is still queued.
    server.Join();
    client.Stop();
}

// Sends a features reply that nobody asked for before the login is answered. It is processed, as
// the version frame shows, but must not count as the end of the login.
TEST_F(PeloNetClientTest, AFeaturesReplyBeforeTheLoginReplyReleasesNobody) {
    std::promise<void> login_replied;
    std::promise<void> login_done;
    ServerScript server([&](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        pelonet::ServerFeaturesReply unasked;
        // Only the trophies flag is set here and only the matching flag in the later, requested
        // reply. The checks at the end thus tell whether the second reply replaced the first or
        // was merged into it.
        unasked.set_trophies_enabled(true);
        ASSERT_TRUE(SendRaw(fd, Packet(kReply, 12, 99, ReplyPayload(0, unasked.SerializeAsString()))));
        auto version = ReadRequest(fd); // the client reports its version for any features reply
        ASSERT_TRUE(version);
        EXPECT_EQ(version->command, 13);
        // Set between the unasked exchange and the real login reply.
        login_replied.set_value();
        CompleteLogin(fd, 1);
        login_done.set_value();
        EXPECT_TRUE(SeesEnd(fd));
        ::close(fd);
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    EXPECT_EQ(client.WaitForAuthenticated(), PeloNetState::Ok);
    EXPECT_EQ(login_replied.get_future().wait_for(seconds(0)), std::future_status::ready);
    // A wait released by the unasked reply would have returned before any token was fetched, so
    // the token is the clearer proof of the right order.
    EXPECT_EQ(client.GetBearerToken(), "BEARER-TOKEN-XYZ");
    EXPECT_TRUE(client.IsMatching2Enabled());
    EXPECT_FALSE(client.IsTrophiesEnabled());
    // The client version follows the features reply; stopping first would drop it from the queue.
    ASSERT_EQ(login_done.get_future().wait_for(seconds(10)), std::future_status::ready);
    client.Stop();
}

// Each refusal code maps to its own state, for example 8 to FailurePassword. The client must close
// the connection by itself, report exactly one login result and keep the state after the
// connection is gone.
TEST_F(PeloNetClientTest, LoginRefusalsGiveTheirStatesAndEndTheConnection) {
    struct Case {
        u8 error;
        PeloNetState state;
    };
    const Case cases[] = {
        {3, PeloNetState::FailureAuth},       {6, PeloNetState::FailureAlreadyIn},
        {7, PeloNetState::FailureUsername},   {8, PeloNetState::FailurePassword},
        {9, PeloNetState::FailureToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.error));
        ServerScript server([&](Listener& listener) {
            const int fd = AcceptAndReadLogin(listener);
            ASSERT_GE(fd, 0);
            // A refusal has no message behind its error byte; the client has to judge it from that
            // single byte.
            EXPECT_TRUE(SendRaw(fd, Packet(kReply, 0, 1, ReplyPayload(c.error))));
            EXPECT_TRUE(SeesEnd(fd)); // the client ended the connection
            ::close(fd);
        });
        PeloNetClient client;
        std::vector<LoginResult> results;
        client.onLoginResult = [&](const LoginResult& r) { results.push_back(r); };
        client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
        EXPECT_EQ(client.WaitForAuthenticated(), c.state);
        // The script ends only after it saw the connection close or gave up waiting. Joining
        // before Stop makes sure that the refusal, and not Stop, caused the close.
        server.Join();
        ASSERT_TRUE(Eventually([&] { return !client.IsConnected(); }));
        EXPECT_EQ(client.GetState(), c.state);
        // Stopping before the results are read matters because the callback fills the vector
        // without a lock.
        client.Stop();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(static_cast<u8>(results[0].error), c.error);
        EXPECT_TRUE(results[0].friends.empty());
        EXPECT_EQ(results[0].userId, 0u);
    }
}

TEST_F(PeloNetClientTest, UnreadableLoginRepliesEndTheLoginAsProtocolFailures) {
    // The payloads are 0, 1 and 9 bytes long, which is what the trace prints. In the last one,
    // 0x0A opens a text field and 0x05 promises five bytes, but only two follow. The literal is
    // split before "ab" because those letters would otherwise be read as more digits of the hex
    // escape.
    const std::string cases[] = {
        "",                                            // no error byte at all
        ReplyPayload(0),                               // no message
        ReplyPayload(0, std::string("\x0A\x05" "ab", 4)), // a message cut short
    };
    for (const std::string& payload : cases) {
        SCOPED_TRACE(payload.size());
        ServerScript server([&](Listener& listener) {
            const int fd = AcceptAndReadLogin(listener);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(SendRaw(fd, Packet(kReply, 0, 1, payload)));
            EXPECT_TRUE(SeesEnd(fd));
            ::close(fd);
        });
        PeloNetClient client;
        std::vector<LoginResult> results;
        client.onLoginResult = [&](const LoginResult& r) { results.push_back(r); };
        client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
        EXPECT_EQ(client.WaitForAuthenticated(), PeloNetState::FailureProtocol);
        server.Join();
        client.Stop();
        ASSERT_EQ(results.size(), 1u);
        // The callback still runs once, with Malformed in place of a server error code, so an
        // owner waiting for the login result is not left without one.
        EXPECT_EQ(results[0].error, ErrorType::Malformed);
    }
}

// The login is never answered here, and none of the replies belongs to a request the client made.
// They must reach the callback all the same, so delivery depends neither on being authenticated
// nor on a known id.
TEST_F(PeloNetClientTest, RepliesToOtherCommandsReachTheCallbackAsTheyCame) {
    std::promise<void> done;
    ServerScript server([&](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        // Neither a second ServerInfo nor a request from the server ends the connection.
        EXPECT_TRUE(SendServerInfo(fd, 1));
        EXPECT_TRUE(SendRaw(fd, Packet(kRequest, 41, 77, ReplyPayload(0))));
        EXPECT_TRUE(SendRaw(fd, Packet(7, 41, 78, ""))); // an unknown packet type
        // Laid out like a reply, so its leading error byte shifts the length word: the first four
        // bytes, 00 01 00 00, read as 256 while only two bytes follow.
        EXPECT_TRUE(SendRaw(fd, Packet(kNotification, 8, 0, ReplyPayload(0, "x"))));
        // 0x17 is 23, the code the test expects as Unauthorized.
        EXPECT_TRUE(SendRaw(fd, Packet(kReply, 41, 100, std::string(1, '\x17'))));
        // Without even an error byte the reply is still delivered, as Malformed with an empty
        // body, so the owner of the request learns that it ended.
        EXPECT_TRUE(SendRaw(fd, Packet(kReply, 41, 101, "")));
        EXPECT_TRUE(SendRaw(fd, Packet(kReply, 105, 102, ReplyPayload(0, "abc"))));
        // Keeps the connection open while the test thread checks IsConnected; the limit stops a
        // failed test from blocking the join.
        done.get_future().wait_for(seconds(10));
        ::close(fd);
    });
    struct Seen {
        CommandType cmd;
        u64 id;
        ErrorType error;
        std::vector<u8> body;
    };
    // Guards the list while the callback appends to it and the test thread polls its size.
    std::mutex mutex;
    std::vector<Seen> seen;
    PeloNetClient client;
    client.onAsyncReply = [&](CommandType cmd, u64 id, ErrorType error, const std::vector<u8>& body) {
        std::scoped_lock lock{mutex};
        seen.push_back({cmd, id, error, body});
    };
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    ASSERT_EQ(client.WaitForConnection(), PeloNetState::Ok);
    ASSERT_TRUE(Eventually([&] {
        std::scoped_lock lock{mutex};
        // Seven frames go out after the login, but only the three of the reply type may be
        // counted.
        return seen.size() == 3;
    }));
    EXPECT_TRUE(client.IsConnected());
    done.set_value();
    client.Stop();
    // Read without the lock, which relies on no callback running once Stop has returned.
    EXPECT_EQ(seen[0].id, 100u);
    EXPECT_EQ(seen[0].error, ErrorType::Unauthorized);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[1].id, 101u);
    EXPECT_EQ(seen[1].error, ErrorType::Malformed);
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_EQ(seen[2].cmd, CommandType::RequestSignalingInfos);
    EXPECT_EQ(seen[2].body, (std::vector<u8>{3, 0, 0, 0, 'a', 'b', 'c'}));
}

/// A notification frame: the length word, then the serialised message.
std::string NotificationFrame(std::uint16_t type, const std::string& message) {
    // Unlike a reply, a notification has no error byte, and its id is 0 because it answers no
    // request.
    return Packet(kNotification, type, 0, Le(message.size(), 4) + message);
}

// Thirteen frames are sent and ten must arrive, in order. The three bad ones sit among good ones,
// so the later deliveries show that a dropped notification does not put the stream out of step.
TEST_F(PeloNetClientTest, EachNotificationReachesItsCallbackOnTheReaderAndBadOnesAreDropped) {
    std::promise<void> done;
    ServerScript server([&](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        pelonet::NotifyFriendQuery query;
        query.set_from_npid("dora");
        pelonet::NotifyFriendNew added;
        added.set_npid("eve");
        added.set_online(true);
        pelonet::NotifyFriendLost lost;
        lost.set_npid("fay");
        pelonet::NotifyFriendStatus status;
        status.set_npid("gus");
        status.set_online(true);
        // 2 to the power 40 does not fit in 32 bits, so a narrowed timestamp would be noticed.
        status.set_timestamp(1ull << 40);
        pelonet::NotifyRoomEvent event;
        event.set_ctx_id(2);
        event.set_room_id(77);
        event.set_event(0x1102);
        event.set_event_cause(3);
        event.set_error_code(-1);
        event.set_flags(0x10);
        event.set_has_passwd_mask(true);
        // Sets the highest and the lowest bit, so losing either half of the 64-bit mask fails the
        // comparison.
        event.set_passwd_slot_mask(0x8000000000000001ull);
        auto* member = event.mutable_member();
        member->set_npid("hal");
        member->set_member_id(4);
        member->set_team_id(1);
        member->set_is_owner(true);
        member->mutable_group()->set_group_id(9);
        member->set_join_date(123456789012ull);
        member->set_nat_type(2);
        member->set_flag_attr(0x20);
        member->set_addr("10.0.0.4");
        member->set_port(3658);
        member->set_group_id(9);
        member->set_account_id(0xFEEDull);
        member->set_platform(4);
        member->add_bin_attrs_internal()->set_attr_id(0x5F);
        auto* room_attr = event.add_bin_attrs();
        room_attr->set_attr_id(0x4C);
        room_attr->set_update_date(5);
        room_attr->set_update_member_id(4);
        room_attr->set_data("xy");
        pelonet::NotifyServiceUnavailable unavailable;
        unavailable.set_service(1);
        unavailable.set_reason(2);
        unavailable.set_in_use(30);
        unavailable.set_limit(30);
        pelonet::NotifyClientRejected rejected;
        rejected.set_reason(5);
        rejected.set_message("update required");
        rejected.set_version("2.0");
        // A room message with its member ids unpacked, one tag each.
        const std::string room_message = std::string("\x08\x02\x10\x4D\x18\x04\x20\x05\x28\x01", 10) +
                                         std::string("\x30\x01\x30\x03", 4) + "\x3A\x03hal" +
                                         std::string("\x52\x02\x00\xFF", 4);
        // The push event is not protobuf: texts with a four-byte length in front, plain four-byte
        // numbers, a count of 1 before the key and value pair, and two eight-byte account ids at
        // the end.
        std::string push = Le(3, 4) + "svc" + Le(1, 4) + Le(4, 4) + "kind" + Le(1, 4) + "d" + Le(3, 4) + "ann" +
                           Le(3, 4) + "bob" + Le(1, 4) + Le(1, 4) + "k" + Le(1, 4) + "v" + Le(11, 8) + Le(22, 8);
        // Type 17 is built with Packet because it has no outer length word. Its empty form is
        // delivered with empty fields, while an empty type 8 is dropped. The rejection stays last,
        // since the test thread waits for it.
        const std::string frames[] = {
            NotificationFrame(5, query.SerializeAsString()),
            NotificationFrame(6, added.SerializeAsString()),
            NotificationFrame(7, lost.SerializeAsString()),
            NotificationFrame(8, ""),                           // empty: dropped
            NotificationFrame(9, query.SerializeAsString()),    // unknown type: dropped
            NotificationFrame(10, std::string("\x3A\x05", 2)),  // bin_attrs announced, not there: dropped
            NotificationFrame(8, status.SerializeAsString()),
            NotificationFrame(10, event.SerializeAsString()),
            NotificationFrame(11, room_message),
            Packet(kNotification, 17, 0, ""),
            Packet(kNotification, 17, 0, push),
            NotificationFrame(18, unavailable.SerializeAsString()),
            NotificationFrame(19, rejected.SerializeAsString()),
        };
        for (const std::string& frame : frames) {
            EXPECT_TRUE(SendRaw(fd, frame));
        }
        done.get_future().wait_for(seconds(10));
        ::close(fd);
    });
    std::mutex mutex;
    std::vector<std::string> order;
    bool all_on_reader = true;
    NotifyFriendQuery query;
    NotifyFriendNew added;
    NotifyFriendLost lost;
    NotifyFriendStatus status;
    NotifyRoomEvent event;
    NotifyRoomMessage message;
    std::vector<NotifyWebApiPushEvent> pushes;
    NotifyServiceUnavailable unavailable;
    NotifyClientRejected rejected;
    PeloNetClient client;
    // Generic over the record type, so one body serves nine callbacks. It copies the record under
    // the lock and notes whether the call came on the reader thread; one call from elsewhere
    // leaves the flag false for good.
    const auto keep = [&](const char* name, auto& slot, const auto& record) {
        std::scoped_lock lock{mutex};
        all_on_reader = all_on_reader && client.OnReaderThread();
        order.push_back(name);
        slot = record;
    };
    client.onFriendQuery = [&](const NotifyFriendQuery& r) { keep("query", query, r); };
    client.onFriendNew = [&](const NotifyFriendNew& r) { keep("new", added, r); };
    client.onFriendLost = [&](const NotifyFriendLost& r) { keep("lost", lost, r); };
    client.onFriendStatus = [&](const NotifyFriendStatus& r) { keep("status", status, r); };
    client.onRoomEvent = [&](const NotifyRoomEvent& r) { keep("room event", event, r); };
    client.onRoomMessage = [&](const NotifyRoomMessage& r) { keep("room message", message, r); };
    // Has its own body because two pushes arrive, and a single slot would keep only the second.
    client.onWebApiPushEvent = [&](const NotifyWebApiPushEvent& r) {
        std::scoped_lock lock{mutex};
        order.push_back("push");
        pushes.push_back(r);
    };
    client.onServiceUnavailable = [&](const NotifyServiceUnavailable& r) { keep("unavailable", unavailable, r); };
    client.onClientRejected = [&](const NotifyClientRejected& r) { keep("rejected", rejected, r); };
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    ASSERT_EQ(client.WaitForConnection(), PeloNetState::Ok);
    ASSERT_TRUE(Eventually([&] {
        std::scoped_lock lock{mutex};
        // The rejection is the last frame sent, so once it has been delivered every earlier frame
        // has been delivered or dropped.
        return !order.empty() && order.back() == "rejected";
    }));
    // Neither the refused notifications nor the rejection ended the connection.
    EXPECT_TRUE(client.IsConnected());
    done.set_value();
    client.Stop();
    EXPECT_EQ(order, (std::vector<std::string>{"query", "new", "lost", "status", "room event", "room message", "push",
                                               "push", "unavailable", "rejected"}));
    EXPECT_TRUE(all_on_reader);
    EXPECT_EQ(query.fromNpid, "dora");
    EXPECT_EQ(added.npid, "eve");
    EXPECT_TRUE(added.online);
    EXPECT_EQ(lost.npid, "fay");
    EXPECT_EQ(status.npid, "gus");
    EXPECT_TRUE(status.online);
    EXPECT_EQ(status.timestamp, 1ull << 40);

    EXPECT_EQ(event.ctx_id, 2u);
    EXPECT_EQ(event.room_id, 77u);
    EXPECT_EQ(event.event, 0x1102u);
    EXPECT_EQ(event.event_cause, 3u);
    EXPECT_EQ(event.error_code, -1);
    EXPECT_EQ(event.flags, 0x10u);
    EXPECT_TRUE(event.has_passwd_mask);
    EXPECT_EQ(event.passwd_slot_mask, 0x8000000000000001ull);
    EXPECT_EQ(event.member_npid, "hal");
    EXPECT_EQ(event.member_account_id, 0xFEEDu);
    EXPECT_EQ(event.member_platform, 4u);
    EXPECT_EQ(event.member_id, 4u);
    EXPECT_EQ(event.member_team_id, 1u);
    EXPECT_TRUE(event.member_is_owner);
    EXPECT_EQ(event.member_join_date, 123456789012ull);
    EXPECT_EQ(event.member_nat_type, 2u);
    EXPECT_EQ(event.member_flag_attr, 0x20u);
    EXPECT_EQ(event.member_group_id, 9u);
    EXPECT_EQ(event.member_addr, "10.0.0.4");
    EXPECT_EQ(event.member_port, 3658u);
    ASSERT_EQ(event.member_bin_attrs.size(), 1u);
    EXPECT_EQ(event.member_bin_attrs[0].attr_id, 0x5Fu);
    ASSERT_EQ(event.bin_attrs.size(), 1u);
    EXPECT_EQ(event.bin_attrs[0].attr_id, 0x4Cu);
    EXPECT_EQ(event.bin_attrs[0].update_date, 5u);
    EXPECT_EQ(event.bin_attrs[0].update_member_id, 4u);
    EXPECT_EQ(event.bin_attrs[0].data, (std::vector<u8>{'x', 'y'}));

    EXPECT_EQ(message.ctx_id, 2u);
    EXPECT_EQ(message.room_id, 0x4Du);
    EXPECT_EQ(message.src_member_id, 4u);
    EXPECT_EQ(message.event, 5u);
    EXPECT_EQ(message.cast_type, 1u);
    EXPECT_EQ(message.dst_member_ids, (std::vector<u32>{1, 3}));
    EXPECT_EQ(message.src_npid, "hal");
    EXPECT_EQ(message.msg, (std::vector<u8>{0x00, 0xFF}));

    ASSERT_EQ(pushes.size(), 2u);
    // The first push came from the empty payload, so its fields must be empty and not hold
    // leftovers of another event.
    EXPECT_TRUE(pushes[0].npServiceName.empty());
    EXPECT_TRUE(pushes[0].extdData.empty());
    EXPECT_EQ(pushes[1].npServiceName, "svc");
    EXPECT_EQ(pushes[1].npServiceLabel, 1u);
    EXPECT_EQ(pushes[1].dataType, "kind");
    EXPECT_EQ(pushes[1].data, "d");
    EXPECT_EQ(pushes[1].fromNpid, "ann");
    EXPECT_EQ(pushes[1].toNpid, "bob");
    EXPECT_EQ(pushes[1].extdData, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
    EXPECT_EQ(pushes[1].fromAccountId, 11u);
    EXPECT_EQ(pushes[1].toAccountId, 22u);

    EXPECT_EQ(unavailable.service, 1u);
    EXPECT_EQ(unavailable.reason, 2u);
    EXPECT_EQ(unavailable.inUse, 30u);
    EXPECT_EQ(unavailable.limit, 30u);
    EXPECT_EQ(rejected.reason, 5u);
    EXPECT_EQ(rejected.message, "update required");
    EXPECT_EQ(rejected.version, "2.0");
}

// The announced size is one byte over 8 MiB (8388608). Only the header is sent, so the client must
// refuse on the header alone; waiting for the rest would leave it blocked on a server that sends
// nothing more.
TEST_F(PeloNetClientTest, ACorruptFrameSizeEndsTheReaderWithAProtocolFailure) {
    ServerScript server([](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(SendRaw(fd, Header(kReply, 41, 8388609, 5)));
        EXPECT_TRUE(SeesEnd(fd));
        ::close(fd);
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    EXPECT_EQ(client.WaitForAuthenticated(), PeloNetState::FailureProtocol);
    ASSERT_TRUE(Eventually([&] { return !client.IsConnected(); }));
    client.Stop();
}

// The version is taken from the first four bytes: a missing one counts as 0 and is accepted, extra
// bytes are ignored, and 2 is refused yet still reported. The oversized case is a bare header, so
// no version is ever read and 0 remains.
TEST_F(PeloNetClientTest, ServerInfoVersionsAndSizes) {
    struct Case {
        const char* name;
        std::string server_info;
        PeloNetState state;
        u32 version;
    };
    const Case cases[] = {
        {"v2 is refused once", Packet(kServerInfo, 0, 0, Le(2, 4)), PeloNetState::FailureProtocol, 2},
        {"an oversized ServerInfo is refused", Header(kServerInfo, 0, 0x80000000u, 0), PeloNetState::FailureProtocol,
         0},
        {"an empty ServerInfo is accepted", Packet(kServerInfo, 0, 0, ""), PeloNetState::Ok, 0},
        {"extra bytes after the version", Packet(kServerInfo, 0, 0, Le(1, 4) + "zz"), PeloNetState::Ok, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> connections{0};
        ServerScript server([&](Listener& listener) {
            // Serves every connection that comes; the client decides how often to try.
            // Once the wait has returned no attempt is left to come, so a short wait ends the loop.
            for (int fd; (fd = listener.Accept(seconds(1))) >= 0;) {
                ++connections;
                SendRaw(fd, c.server_info);
                if (c.state == PeloNetState::Ok) {
                    // An accepted connection is held until the client leaves, and the login bytes
                    // are read and discarded meanwhile. A refused one can be closed at once.
                    EXPECT_TRUE(SeesEnd(fd));
                }
                ::close(fd);
            }
        });
        PeloNetClient client;
        client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
        EXPECT_EQ(client.WaitForConnection(), c.state);
        if (c.state != PeloNetState::Ok) {
            EXPECT_EQ(client.WaitForAuthenticated(), c.state);
        }
        EXPECT_EQ(client.GetServerProtocolVersion(), c.version);
        // Stop comes before Join because, in the accepted cases, the script is waiting for the
        // client to end the connection.
        client.Stop();
        server.Join();
        // A refused ServerInfo is final, so there is one connection in every case. A connection
        // that closes before ServerInfo, by contrast, is tried again, as the retry test shows.
        EXPECT_EQ(connections.load(), 1);
    }
}

// Four attempts have three pauses between them, 1 + 2 + 4 = 7 seconds, which is the lower bound
// checked here. The wait for the login must end with the same failure and not block, although no
// login was ever sent.
TEST_F(PeloNetClientTest, WithoutAListenerFourAttemptsFailToConnect) {
    const KqTest::RefusingPort closed; // held: no other test can listen there meanwhile
    ASSERT_NE(closed.Port(), 0);
    PeloNetClient client;
    const auto start = Clock::now();
    client.Start("127.0.0.1", closed.Port(), "alice", kPassword, "");
    EXPECT_EQ(client.WaitForConnection(), PeloNetState::FailureConnect);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(client.WaitForAuthenticated(), PeloNetState::FailureConnect);
    EXPECT_GE(elapsed, milliseconds(7000)); // pauses of 1, 2 and 4 s
    EXPECT_LT(elapsed, seconds(40));
    client.Stop();
}

TEST_F(PeloNetClientTest, RetryPausesDoubleAndStopCutsAPauseShort) {
    std::vector<Clock::time_point> attempts;
    std::mutex mutex;
    std::promise<void> second_attempt;
    ServerScript server([&](Listener& listener) {
        // Each attempt gets a connection that closes before ServerInfo.
        for (int fd; (fd = listener.Accept(seconds(12))) >= 0;) {
            std::scoped_lock lock{mutex};
            attempts.push_back(Clock::now());
            ::close(fd);
            if (attempts.size() == 4) {
                break;
            }
        }
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    EXPECT_EQ(client.WaitForConnection(), PeloNetState::FailureServerInfo);
    // The script's thread has to be finished before the attempts are read without the lock.
    server.Join();
    client.Stop();
    ASSERT_EQ(attempts.size(), 4u);
    const milliseconds expected[] = {milliseconds(1000), milliseconds(2000), milliseconds(4000)};
    for (int i = 0; i < 3; ++i) {
        // Measured from accept to accept, so each gap holds the pause plus the time to notice the
        // close and connect again. The second gap, for example, must lie between 1950 ms and 7 s.
        const auto pause = attempts[i + 1] - attempts[i];
        EXPECT_GE(pause, expected[i] - milliseconds(50)) << i;
        EXPECT_LT(pause, expected[i] + seconds(5)) << i;
    }

    // Stop during the 2 s pause after the second attempt.
    std::atomic<int> count{0};
    ServerScript again([&](Listener& listener) {
        for (int fd; (fd = listener.Accept(seconds(3))) >= 0;) {
            ::close(fd);
            // Leaving right after the second close means that Join returns as the client enters
            // its two-second pause.
            if (++count == 2) {
                break;
            }
        }
    });
    PeloNetClient stopped;
    stopped.Start("127.0.0.1", again.port(), "alice", kPassword, "");
    again.Join();
    ASSERT_EQ(count.load(), 2);
    const auto t0 = Clock::now();
    stopped.Stop();
    // The bound is shorter than the pause, so a Stop that waited for the pause to run out would
    // fail here.
    EXPECT_LT(Clock::now() - t0, milliseconds(1500));
    // A wait that begins after Stop must return instead of blocking, and must not claim a
    // connection.
    EXPECT_NE(stopped.WaitForConnection(), PeloNetState::Ok);
}

TEST_F(PeloNetClientTest, FramesQueuedBeforeTheConnectionFollowTheLogin) {
    // Many early frames: a writer that did not wait for the login would be sending them while the
    // login is still being built.
    constexpr u64 kEarly = 200;
    ServerScript server([](Listener& listener) {
        const int fd = listener.Accept();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(SendServerInfo(fd, 1));
        auto first = ReadRequest(fd);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->command, 0);
        // AddFriend took id 1 and the 200 raw requests took 2 to 201, so the login gets 202 and
        // must still be the first frame on the wire.
        EXPECT_EQ(first->id, kEarly + 2);
        // The early frames follow in their order, before any reply was sent.
        auto second = ReadRequest(fd);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->command, 8);
        EXPECT_EQ(second->id, 1u);
        for (u64 id = 2; id <= kEarly + 1; ++id) {
            auto next = ReadRequest(fd);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->command, 34);
            EXPECT_EQ(next->id, id);
            // A raw request is sent exactly as given, with no length word in front of its two
            // bytes.
            EXPECT_EQ(next->payload, std::string("\x01\x02", 2));
        }
        ::close(fd);
    });
    PeloNetClient client;
    EXPECT_EQ(client.AddFriend("bob"), 1u);
    const u8 raw[] = {1, 2};
    for (u64 i = 0; i < kEarly; ++i) {
        client.SubmitRequest(CommandType::GetScoreRange, raw);
    }
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    // Joining first lets the script read all the early frames; Stop could otherwise discard those
    // still queued.
    server.Join();
    client.Stop();
}

// Only the sending direction is broken, so the reader sees no error of its own. The failed write
// has to bring the whole connection down, or the client would keep reporting that it is connected.
TEST_F(PeloNetClientTest, AFailedSendEndsTheConnectionForTheReaderToo) {
    std::promise<void> release;
    std::promise<void> version_read;
    ServerScript server([&](Listener& listener) {
        const int fd = AcceptAndReadLogin(listener);
        ASSERT_GE(fd, 0);
        CompleteLogin(fd, 1);
        version_read.set_value();
        // Keeps its end open: only the client's own failure can end the reader.
        release.get_future().wait_for(seconds(15));
        ::close(fd);
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    ASSERT_EQ(client.WaitForAuthenticated(), PeloNetState::Ok);
    // The writer has nothing left in hand once the server has read the client version.
    ASSERT_EQ(version_read.get_future().wait_for(seconds(10)), std::future_status::ready);
    PeloNetClientTestPeer::BreakSending(client);
    // Supplies the frame that the writer fails on; without something to send, the broken direction
    // would go unnoticed.
    client.LookupOnlineId("zed");
    EXPECT_TRUE(Eventually([&] { return !client.IsConnected(); }));
    release.set_value();
    client.Stop();
}

// The same client object is started twice against one listener. The second round must behave like
// the first, with waits that begin afresh.
TEST_F(PeloNetClientTest, AStoppedClientConnectsAgainWithFreshWaits) {
    ServerScript server([](Listener& listener) {
        for (int round = 0; round < 2; ++round) {
            const int fd = AcceptAndReadLogin(listener);
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(SendRaw(fd, Packet(kReply, 0, 1, ReplyPayload(0, LoginReplyMessage()))));
            // The token request that follows the login reply is read past and never answered, so
            // the features reply never comes either.
            EXPECT_TRUE(SeesEnd(fd));
            ::close(fd);
        }
    });
    PeloNetClient client;
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    ASSERT_EQ(client.WaitForConnection(), PeloNetState::Ok);
    // Polls IsAuthenticated because the login reply alone sets it. WaitForAuthenticated also needs
    // the features reply, which this server does not send.
    ASSERT_TRUE(Eventually([&] { return client.IsAuthenticated(); }));
    client.Stop();
    EXPECT_FALSE(client.IsConnected());
    // The releases Stop left behind must not end the new connection's waits early.
    client.Start("127.0.0.1", server.port(), "alice", kPassword, "");
    EXPECT_EQ(client.WaitForConnection(), PeloNetState::Ok);
    EXPECT_TRUE(client.IsConnected());
    ASSERT_TRUE(Eventually([&] { return client.IsAuthenticated(); }));
    client.Stop();
}

} // namespace
} // namespace PeloNet
