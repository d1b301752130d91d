// Park before send: a reply that overtakes its sender still completes the request. A client double
// answers every lookup and trophy sync from another thread before the sender has returned, while
// the scripted server answers the same packets again later (those find nothing and are dropped).
// Several game threads send at once.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "np_handler_fixture.h"

namespace NpHandlerTest {
namespace np_handler_park_test {

using PeloNet::CommandType;
using PeloNet::ErrorType;

std::vector<std::uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string LookupBody(std::uint64_t account) {
    pelonet::LookupOnlineIdReply reply;
    reply.set_account_id(account);
    reply.set_npid("peer");
    return Le(reply.ByteSizeLong(), 4) + reply.SerializeAsString();
}

std::string TrophyBody() {
    pelonet::SyncTrophiesReply reply;
    auto* e = reply.add_trophies();
    e->set_trophyid(9);
    e->set_timestamp(99);
    return Le(reply.ByteSizeLong(), 4) + reply.SerializeAsString();
}

TEST_F(HandlerTest, RepliesThatOvertakeTheirSenderStillCompleteEveryRequest) {
    GameServer server;
    server.SetAnswer([](const RawFrame& frame) -> std::optional<std::string> {
        if (frame.command == 41) {
            return std::string(1, '\0') + LookupBody(1);
        }
        if (frame.command == 302) {
            return std::string(1, '\0') + TrophyBody();
        }
        return std::nullopt;
    });
    std::mutex answers_mutex;
    std::vector<std::thread> answers;
    std::atomic<int> overtaken{0};
    NpHandler* handler = handler_.get();
    handler_->SetClientFactory([&] {
        auto client = std::make_shared<PeloNet::PeloNetClient>();
        client->onRequestQueued = [&, handler](CommandType command, std::uint64_t id) {
            if (command != CommandType::LookupOnlineId && command != CommandType::SyncTrophies) {
                return;
            }
            const std::string body = command == CommandType::LookupOnlineId ? LookupBody(id) : TrophyBody();
            auto delivered = std::make_shared<std::promise<void>>();
            auto future = delivered->get_future();
            std::scoped_lock lock{answers_mutex};
            answers.emplace_back([handler, command, id, body, delivered] {
                handler->OnAsyncReply(1, command, id, ErrorType::NoError, Bytes(body));
                delivered->set_value();
            });
            // The answer gets its chance to arrive before the sender goes on.
            if (future.wait_for(milliseconds(50)) == std::future_status::timeout) {
                ++overtaken;
            }
        };
        return client;
    });
    StartWith(server);
    ASSERT_TRUE(handler_->IsPsnSignedIn(1));

    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    std::atomic<int> lookups{0};
    std::atomic<int> lookup_errors{0};
    std::atomic<int> syncs{0};
    std::vector<std::thread> game;
    for (int t = 0; t < kThreads; ++t) {
        game.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                handler_->ResolveOnlineId(1, "peer", [&](int result, std::uint64_t, const std::string& npid) {
                    ++lookups;
                    if (result != 0 || npid != "peer") {
                        ++lookup_errors;
                    }
                });
                handler_->SyncTrophies(1, 0, {{9, 99}}, [&](const NpHandler::TrophyList& list) {
                    if (list == NpHandler::TrophyList{{9, 99}}) {
                        ++syncs;
                    }
                });
            }
        });
    }
    for (auto& t : game) {
        t.join();
    }
    {
        std::scoped_lock lock{answers_mutex};
        for (auto& t : answers) {
            t.join();
        }
    }
    EXPECT_TRUE(server.WaitForRequests(302, kThreads * kEach));
    EXPECT_TRUE(Eventually([&] { return lookups == kThreads * kEach && syncs == kThreads * kEach; }));
    // The server's second answers arrive later and find nothing.
    Eventually([] { return false; }, milliseconds(200));
    EXPECT_EQ(lookups, kThreads * kEach);
    EXPECT_EQ(lookup_errors, 0);
    EXPECT_EQ(syncs, kThreads * kEach);
    EXPECT_EQ(handler_->PendingTrophyCount(), 0u);
    // Every early answer had to wait for its sender to park the request.
    EXPECT_EQ(overtaken, 2 * kThreads * kEach);
}

} // namespace np_handler_park_test
} // namespace NpHandlerTest
