// Friend lists and trophy mirroring of the session handler against a scripted game server.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "np_handler_fixture.h"

namespace NpHandlerTest {
namespace np_handler_friends_test {

using FriendInfo = NpHandler::FriendInfo;
using testing::ElementsAre;
using testing::HasSubstr;

// The cast is needed because 0x80550006 does not fit a signed 32-bit literal: as an int32 it is
// the negative number -2141913082, the form in which the friend commands return it once the user
// has been disconnected.
constexpr std::int32_t kSignedOut = static_cast<std::int32_t>(0x80550006);

// Gives the bare message bytes with no length in front of them. Taking MessageLite lets one helper
// serve each of the notice types below.
std::string Message(const google::protobuf::MessageLite& m) {
    return m.SerializeAsString();
}

// Payloads that do not parse give a marker that matches no expected name, so a malformed command
// shows up in the comparison of sent commands instead of being skipped.
std::string FriendCommandTarget(const RawFrame& frame) {
    pelonet::FriendCommandRequest request;
    return request.ParseFromString(frame.Message()) ? request.npid() : "<unparsable>";
}

// Follows one list from its login state through notices of four kinds. The server's options supply
// the starting lists, and each later change comes from a message pushed by the server, not from a
// call on the handler.
TEST_F(HandlerTest, TheFriendListIsSeededAtLoginAndFollowsTheNotices) {
    ServerOptions options;
    options.friends = {{"bob", true}, {"carol", false}};
    options.requests_received = {"erin"};
    options.requests_sent = {"dave"};
    options.blocked = {"mallory"};
    GameServer server(options);
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    auto list = handler_->GetFriendList(1);
    EXPECT_EQ(list.friends, (std::vector<FriendInfo>{{"bob", true}, {"carol", false}}));
    EXPECT_EQ(list.requests_received, std::vector<std::string>{"erin"});
    EXPECT_EQ(list.requests_sent, std::vector<std::string>{"dave"});
    EXPECT_EQ(list.blocked, std::vector<std::string>{"mallory"});
    // The login notice counts received requests only: erin is counted, while dave, whom this user
    // asked, is not.
    EXPECT_THAT(Notices(), ElementsAre("1 pending friend request(s)"));
    EXPECT_EQ(handler_->GetNumFriends(1), 2u);
    // The index counts from zero in login order, so with two friends index 1 is carol and index 2
    // is already past the end and gives no value.
    EXPECT_EQ(handler_->GetFriendNpid(1, 1), "carol");
    EXPECT_EQ(handler_->GetFriendNpid(1, 2), std::nullopt);

    // Removes the login notice, so that the count of five waited for below covers just the
    // messages sent from here on.
    ImGui::PeloNetNotify::ClearHistory();
    pelonet::NotifyFriendQuery query;
    query.set_from_npid("frank");
    server.Notify(5, Message(query));
    // The same request arrives twice on purpose. Each arrival shows a notice, but frank may stand
    // in the received requests once only.
    server.Notify(5, Message(query));
    pelonet::NotifyFriendNew fresh;
    fresh.set_npid("erin");
    fresh.set_online(true);
    // erin was a pending request at login. Becoming a friend must also take her out of the
    // received requests, which is why frank alone is left there at the end.
    server.Notify(6, Message(fresh));
    pelonet::NotifyFriendStatus status;
    status.set_npid("zoe");
    status.set_online(false);
    // zoe is in none of the login lists. A status for an unknown name adds her as a friend, and
    // since she is offline no notice is shown.
    server.Notify(8, Message(status));
    status.set_npid("carol");
    status.set_online(true);
    server.Notify(8, Message(status));
    pelonet::NotifyFriendLost lost;
    lost.set_npid("bob");
    server.Notify(7, Message(lost));
    // Notices are handled in the background, so the test has to wait. Six messages give five
    // notices because zoe's offline status shows none, and bob's removal, sent last, supplies the
    // fifth.
    ASSERT_TRUE(Eventually([&] { return Notices().size() == 5; }));
    EXPECT_THAT(Notices(), ElementsAre("Friend request from frank", "Friend request from frank",
                                       "erin is now your friend", "carol is online", "bob removed you as a friend"));
    list = handler_->GetFriendList(1);
    // The comparison depends on order: carol keeps her place from the login list with her status
    // updated, then erin and zoe follow in the order in which their notices arrived.
    EXPECT_EQ(list.friends, (std::vector<FriendInfo>{{"carol", true}, {"erin", true}, {"zoe", false}}));
    EXPECT_EQ(list.requests_received, std::vector<std::string>{"frank"});
    // The client's own login list is not changed by notices.
    EXPECT_EQ(handler_->GetNumFriends(1), 2u);

    // A login result with an error changes nothing.
    PeloNet::LoginResult failed;
    // The result carries an error and no friends. If the handler took its lists regardless, the
    // three friends would be lost, so the error has to be looked at before anything is seeded.
    failed.error = PeloNet::ErrorType::LoginError;
    handler_->OnLoginResult(1, failed);
    EXPECT_EQ(handler_->GetFriendList(1).friends.size(), 3u);
    EXPECT_EQ(Notices().size(), 5u);
    EXPECT_TRUE(server.Faults().empty());
}

// Checks both sides of each friend command: the frame the server receives and the handler's own
// list, which changes without any notice from the server. The expected frames show the numbers: 8
// asks, 9 removes, 10 blocks and 11 unblocks.
TEST_F(HandlerTest, FriendCommandsReachTheServerAndChangeTheList) {
    ServerOptions options;
    options.friends = {{"bob", true}, {"carol", false}};
    options.requests_received = {"erin"};
    GameServer server(options);
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    // The command still goes out, but erin stays in the received requests and is not added to the
    // sent ones. Compare gina, who had not asked and therefore ends up in requests_sent.
    EXPECT_EQ(handler_->SendFriendRequest(1, "erin"), 0); // asked us already
    EXPECT_EQ(handler_->SendFriendRequest(1, "gina"), 0);
    EXPECT_EQ(handler_->BlockUser(1, "carol"), 0);
    // Unblocking does not undo what blocking did to the friendship: carol leaves the blocked list
    // but is not put back among the friends, so the friend list is empty once bob is removed too.
    EXPECT_EQ(handler_->UnblockUser(1, "carol"), 0);
    EXPECT_EQ(handler_->RemoveFriend(1, "bob"), 0);
    // Command 9 is the last of the five sent on the connection, so its arrival means the four
    // before it have been received as well.
    ASSERT_TRUE(server.WaitForRequests(9, 1));
    std::vector<std::pair<std::uint16_t, std::string>> sent;
    for (const RawFrame& frame : server.Requests()) {
        // Other requests of the session, such as the version report that follows a login, are left
        // out so that the exact comparison below holds.
        if (frame.command >= 8 && frame.command <= 11) {
            sent.emplace_back(frame.command, FriendCommandTarget(frame));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::pair<std::uint16_t, std::string>>{
                        {8, "erin"}, {8, "gina"}, {10, "carol"}, {11, "carol"}, {9, "bob"}}));
    const auto list = handler_->GetFriendList(1);
    EXPECT_TRUE(list.friends.empty());
    EXPECT_EQ(list.requests_received, std::vector<std::string>{"erin"});
    EXPECT_EQ(list.requests_sent, std::vector<std::string>{"gina"});
    EXPECT_TRUE(list.blocked.empty());

    handler_->DisconnectUser(1);
    EXPECT_TRUE(handler_->GetFriendList(1).friends.empty());
    // Taken after the disconnect, as the baseline for showing that the four refused commands add
    // no request.
    const size_t before = server.Requests().size();
    EXPECT_EQ(handler_->SendFriendRequest(1, "hal"), kSignedOut);
    EXPECT_EQ(handler_->RemoveFriend(1, "hal"), kSignedOut);
    EXPECT_EQ(handler_->BlockUser(1, "hal"), kSignedOut);
    EXPECT_EQ(handler_->UnblockUser(1, "hal"), kSignedOut);
    EXPECT_EQ(server.Requests().size(), before);
    // The refused BlockUser must not leave its mark locally either: the list changes only when
    // there is a session to send the command on.
    EXPECT_TRUE(handler_->GetFriendList(1).blocked.empty());
}

// Builds the message part of a sync reply from id and time pairs, in the order given. An empty
// list serializes to zero bytes, which the second scripted answer relies on.
std::string TrophyReply(const NpHandler::TrophyList& trophies) {
    pelonet::SyncTrophiesReply reply;
    for (const auto& [id, time] : trophies) {
        auto* e = reply.add_trophies();
        e->set_trophyid(id);
        e->set_timestamp(time);
    }
    return reply.SerializeAsString();
}

// Runs five syncs against a script that answers by arrival: a list, an empty list, an error, a
// cut-off body and finally no answer. The callback is called for the first two only, and the other
// three must still leave nothing parked.
TEST_F(HandlerTest, TrophySyncsGetTheServersListAndFailuresDropTheCallback) {
    GameServer server;
    std::atomic<int> sync_number{0};
    server.SetAnswer([&](const RawFrame& frame) -> std::optional<std::string> {
        if (frame.command == 301) {
            return ReplyPayload(23);
        }
        if (frame.command != 302) {
            return std::nullopt;
        }
        // The counter advances for command 302 alone, because the other commands have returned
        // above. An unlock sent between two syncs therefore does not shift the script.
        switch (sync_number++) {
        case 0:
            return ReplyPayload(0, TrophyReply({{1, 100}, {3, 300}}));
        case 1:
            return ReplyPayload(0, TrophyReply({}));
        case 2:
            return ReplyPayload(24);
        case 3:
            // A zero error byte, then a declared length of 50 followed by just five bytes. The
            // reader has to compare the length with what is really there before it parses.
            return std::string(1, '\0') + Le(50, 4) + "short";
        default:
            return std::nullopt; // held
        }
    });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));

    std::promise<NpHandler::TrophyList> merged;
    handler_->SyncTrophies(1, 1, {{1, 100}, {2, 200}}, [&](const NpHandler::TrophyList& l) { merged.set_value(l); });
    // Fetching the future after the call is fine: the promise holds the value even if the callback
    // has already run on another thread.
    auto first = merged.get_future();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The callback gets the server's list as it stands, not a union made locally: trophy 2 was
    // sent but is not in the answer, so it is absent here.
    EXPECT_EQ(first.get(), (NpHandler::TrophyList{{1, 100}, {3, 300}}));
    // What went out: the communication id of label 1, then the two local entries.
    const RawFrame sent = server.Requests().back();
    pelonet::SyncTrophiesRequest request;
    // The payload starts with the twelve characters of the communication id. Four more bytes
    // follow, so the message itself begins at offset 16.
    ASSERT_EQ(sent.payload.substr(0, 12), "NPWR00002_00");
    ASSERT_TRUE(request.ParseFromString(sent.payload.substr(16)));
    ASSERT_EQ(request.trophies_size(), 2);
    EXPECT_EQ(request.trophies(1).trophyid(), 2);
    EXPECT_EQ(request.trophies(1).timestamp(), 200u);

    std::promise<size_t> empty;
    handler_->SyncTrophies(1, 0, {}, [&](const NpHandler::TrophyList& l) { empty.set_value(l.size()); });
    auto empty_future = empty.get_future();
    ASSERT_EQ(empty_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // An empty answer is a success and still calls the callback; it must not be taken for a failed
    // sync.
    EXPECT_EQ(empty_future.get(), 0u);

    std::atomic<int> failed_calls{0};
    testing::internal::CaptureStderr();
    handler_->SyncTrophies(1, 0, {{4, 4}}, [&](const NpHandler::TrophyList&) { ++failed_calls; });
    handler_->SyncTrophies(1, 0, {{4, 4}}, [&](const NpHandler::TrophyList&) { ++failed_calls; });
    handler_->ReportTrophyUnlock(1, 0, 12, 1700000000);
    ASSERT_TRUE(server.WaitForRequests(301, 1));
    // Both failed replies have to remove their parked entries even though they call nothing,
    // otherwise the count would never return to zero.
    ASSERT_TRUE(Eventually([&] { return handler_->PendingTrophyCount() == 0; }));
    // The unlock's rejection arrives after the two failed syncs: the log shows all three.
    Eventually([] {
        // Looks at the log while the capture is still running. The result of the wait is not
        // checked, because the expectations below then name the line that is missing.
        const std::string so_far = CapturedSoFar(2);
        return so_far.find("SyncTrophies failed: error=24") != std::string::npos &&
               so_far.find("SyncTrophies: reply shorter than declared blob") != std::string::npos &&
               so_far.find("UnlockTrophy rejected by server: error=23") != std::string::npos;
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed_calls, 0);
    EXPECT_THAT(log, HasSubstr("SyncTrophies failed: error=24"));
    EXPECT_THAT(log, HasSubstr("SyncTrophies: reply shorter than declared blob"));
    EXPECT_THAT(log, HasSubstr("UnlockTrophy rejected by server: error=23"));

    // A held sync is dropped uncalled when the connection drops.
    handler_->SyncTrophies(1, 0, {{5, 5}}, [&](const NpHandler::TrophyList&) { ++failed_calls; });
    // This is the fifth sync, so the script holds it and its entry stays parked until the
    // disconnect. Unlike a parked lookup, which is called with the signed-out code, a parked sync
    // is discarded silently.
    EXPECT_EQ(handler_->PendingTrophyCount(), 1u);
    handler_->DisconnectUser(1);
    EXPECT_EQ(handler_->PendingTrophyCount(), 0u);
    EXPECT_EQ(failed_calls, 0);
    EXPECT_TRUE(server.Faults().empty());
}

// Covers three reasons for sending nothing: the server does not offer trophies, the title has no
// communication id, or the user has no session. Each is logged, and the sync callback stays
// uncalled.
TEST_F(HandlerTest, WithoutTrophySupportOrACommunicationIdNothingIsSent) {
    ServerOptions options;
    options.trophies = false;
    GameServer server(options);
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));
    testing::internal::CaptureStderr();
    bool called = false;
    handler_->ReportTrophyUnlock(1, 0, 3, 1);
    handler_->SyncTrophies(1, 0, {{3, 1}}, [&](const NpHandler::TrophyList&) { called = true; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("server has not advertised trophy support; trophy 3 not mirrored"));
    EXPECT_THAT(log, HasSubstr("server has not advertised trophy support; skipping sync"));
    // A later request is the next frame the server sees: nothing went out before it.
    handler_->ResolveOnlineId(1, "zed", {});
    ASSERT_TRUE(server.WaitForRequests(41, 1));
    for (const RawFrame& frame : server.Requests()) {
        EXPECT_NE(frame.command, 301);
        EXPECT_NE(frame.command, 302);
    }
    EXPECT_EQ(handler_->PendingTrophyCount(), 0u);
    EXPECT_FALSE(called);

    handler_->DisconnectUser(1);
    GameServer with_trophies;
    ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", with_trophies.port(), "alice", "pw-secret", ""));
    // The list is emptied after the sign-in and takes effect at once, so the id is looked up at
    // each call and not remembered from the login. With no entries the id is twelve zero bytes,
    // which counts as invalid.
    Common::Singleton<Common::ElfInfo>::Instance()->npCommIds.clear();
    testing::internal::CaptureStderr();
    handler_->ReportTrophyUnlock(1, 0, 3, 1);
    handler_->SyncTrophies(1, 0, {{3, 1}}, [&](const NpHandler::TrophyList&) { called = true; });
    const std::string no_id = testing::internal::GetCapturedStderr();
    EXPECT_THAT(no_id, HasSubstr("no valid NP Communication ID for service_label=0; skipping trophy 3"));
    EXPECT_THAT(no_id, HasSubstr("no valid NP Communication ID for service_label=0; skipping"));
    handler_->ResolveOnlineId(1, "zed", {});
    ASSERT_TRUE(with_trophies.WaitForRequests(41, 1));
    for (const RawFrame& frame : with_trophies.Requests()) {
        EXPECT_NE(frame.command, 301);
        EXPECT_NE(frame.command, 302);
    }
    EXPECT_FALSE(called);
    testing::internal::CaptureStderr();
    // User 2 never signed in, so the missing session is reported first, although the communication
    // ids are still empty at this point.
    handler_->ReportTrophyUnlock(2, 0, 3, 1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("no peloNet session for user_id=2; skipping"));
}

} // namespace np_handler_friends_test
} // namespace NpHandlerTest
