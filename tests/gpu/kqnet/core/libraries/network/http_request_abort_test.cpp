// Aborts, deletion and library termination during a held transfer, the bounded transfer pool, the
// epoll waits, and the header lists.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_epoll.h"
#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_request.h"
#include "core/libraries/network/http_settings_setters.h"
#include "core/libraries/network/http_state.h"
#include "http_request_fixture.h"
#include "http_test_server.h"

namespace Libraries::Http {
namespace {

using KqTest::Gate;
using KqTest::ReceivedRequest;
using KqTest::TestHttpServer;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

using KqTest::kLimit;
using KqTest::WaitUntil;

// Adds a server handler that can be held, and a short way to make requests, to the request
// fixture. A test waits until arrived shows that the transfer is at the server, acts on it, and
// then opens the gate.
class HttpAbortTest : public KqTest::HttpRequestFixture {
protected:
    void TearDown() override {
        // Opened before the base class cleans up, so that a handler still waiting does not hold
        // the cleanup until kLimit runs out.
        gate.Open();
        HttpRequestFixture::TearDown();
    }
    // A server whose "/slow" answer is held until the gate opens.
    TestHttpServer::Handler Held() {
        // The handler uses the fixture's gate and counter through this, so a server built with it
        // must not outlive the fixture.
        return [this](const ReceivedRequest& r) {
            if (r.target == "/slow") {
                // Counted before the wait: a test that sees the number rise knows the request has
                // reached the server and gets no answer yet.
                arrived.fetch_add(1);
                gate.WaitFor(kLimit);
            }
            return TestHttpServer::Reply(200, "late");
        };
    }
    // Makes a connection for each request and returns the request unsent, so a caller can still
    // change its settings. The check is an EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    int Request(const TestHttpServer& server, const char* path) {
        const int conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 0);
        const int req = sceHttpCreateRequest(conn, ORBIS_HTTP_METHOD_GET, path, 0);
        EXPECT_GT(req, 0);
        return req;
    }
    Gate gate;
    // Atomic because handlers add to it while the test body polls it.
    std::atomic<int> arrived{0};
};

// Runs the same held transfer four times and ends it in a different way each time. In each round
// the blocked getter has to return ABORTED, the worker has to come free before the server answers,
// and the late result must reach neither the request nor the epoll.
TEST_F(HttpAbortTest, AbortDeleteAndTermWakeBlockedGetterAndDropLateResult) {
    enum class Cancel { Abort, AbortForce, Delete, Term };
    for (const Cancel cancel : {Cancel::Abort, Cancel::AbortForce, Cancel::Delete, Cancel::Term}) {
        SCOPED_TRACE(static_cast<int>(cancel));
        // Declared before the server, so it is destroyed after it; the handler refers to the gate
        // as long as the server lives.
        Gate local;
        std::atomic<bool> held{false};
        TestHttpServer server([&](const ReceivedRequest&) {
            held = true;
            local.WaitFor(kLimit);
            return TestHttpServer::Reply(200, "late");
        });
        // A Term round ends the context and sets ctx to 0, so a round that follows one has to
        // build a new context and template first.
        if (ctx == 0) {
            ctx = sceHttpInit(0, 0, 4096);
            tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
        }
        OrbisHttpEpollHandle eh = nullptr;
        ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
        const int req = Request(server, "/slow");
        // Attached before sending, so that a completion which was wrongly delivered would show up
        // as an event.
        ASSERT_EQ(sceHttpSetEpoll(req, eh, nullptr), 0);
        ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
        // Runs on a thread of its own, since the getter blocks until the request finishes or is
        // cancelled.
        auto waiter = std::async(std::launch::async, [req] {
            int status = 0;
            return sceHttpGetStatusCode(req, &status);
        });
        ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
        // The table, the worker and the blocked waiter share the request: seen under the lock,
        // a third holder means the waiter is inside its wait.
        ASSERT_TRUE(WaitUntil([req] {
            HttpState& state = GetHttpState();
            std::scoped_lock lock{state.m_mutex};
            return state.requests.at(req).use_count() >= 3;
        }));
        // Capturing starts once the transfer is held and the getter blocked, which leaves mainly
        // the lines of the cancellation in the log.
        testing::internal::CaptureStderr();
        switch (cancel) {
        case Cancel::Abort:
            ASSERT_EQ(sceHttpAbortRequest(req), 0);
            break;
        case Cancel::AbortForce:
            ASSERT_EQ(sceHttpAbortRequestForce(req), 0);
            break;
        case Cancel::Delete:
            ASSERT_EQ(sceHttpDeleteRequest(req), 0);
            break;
        case Cancel::Term:
            ASSERT_EQ(sceHttpTerm(ctx), 0);
            break;
        }
        // The waiter returns while the server still holds its reply.
        ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
        EXPECT_EQ(waiter.get(), ORBIS_HTTP_ERROR_ABORTED);
        // The transfer itself stops too, its worker free again while the server still holds.
        ASSERT_TRUE(WaitUntil([] { return GetHttpWorkerPool().Busy() == 0; }));
        // Opened only after the worker is free, so the checks above cannot have passed thanks to
        // the server's reply. The log is read after that, when the worker has written its lines.
        local.Open();
        const std::string log = testing::internal::GetCapturedStderr();
        // The log names the cause: both kinds of abort share one word, while deletion and
        // termination have their own.
        const char* reason = cancel == Cancel::Delete ? "deleted" : cancel == Cancel::Term ? "shutdown" : "aborted";
        EXPECT_THAT(log, HasSubstr("GET http://127.0.0.1:" + std::to_string(server.port()) +
                                   "/slow: transfer cancelled"));
        // The status of 0 shows that the dropped result held no HTTP answer; had the reply been
        // received, it would be 200.
        EXPECT_THAT(log, HasSubstr("worker finished but request was " + std::string{reason} +
                                   " before completion; dropping result (would have been status=0, errno=0x80431080)"));
        EXPECT_THAT(log, Not(HasSubstr("pushed epoll event")));
        // Only after an abort does the request id still exist to be asked. The status stays
        // ABORTED, the last errno is 0, and a poll of the epoll finds nothing.
        if (cancel == Cancel::Abort || cancel == Cancel::AbortForce) {
            int status = 0;
            EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_ABORTED);
            int err = -1;
            ASSERT_EQ(sceHttpGetLastErrno(req, &err), 0);
            EXPECT_EQ(err, 0);
            OrbisHttpNBEvent ev{};
            EXPECT_EQ(sceHttpWaitRequest(eh, &ev, 1, 0), 0);
        }
        if (cancel == Cancel::Term) {
            // Marks the context as gone, so that neither a later round nor the end of the test
            // takes the old id for a live one.
            ctx = 0;
        }
    }
}

// With one worker, the first transfer blocks the two behind it. Aborting the second while it waits
// must keep it from ever reaching the server, and the third must still run.
TEST_F(HttpAbortTest, QueuedTransfersWaitForAFreeWorkerAndAbortedOnesNeverStart) {
    GetHttpWorkerPool().SetMaxWorkers(1);
    TestHttpServer server(Held());
    const int first = Request(server, "/slow");
    const int queued = Request(server, "/second");
    const int kept = Request(server, "/third");
    ASSERT_EQ(sceHttpSendRequest(first, nullptr, 0), 0);
    // The first request has to occupy the only worker before the others are sent, otherwise one of
    // them could start at once.
    ASSERT_TRUE(WaitUntil([&] { return arrived.load() == 1; }));
    ASSERT_EQ(sceHttpSendRequest(queued, nullptr, 0), 0);
    ASSERT_EQ(sceHttpSendRequest(kept, nullptr, 0), 0);
    ASSERT_EQ(sceHttpAbortRequest(queued), 0);
    // The line about the skipped transfer is written when the worker gets to it, which cannot
    // happen until the gate opens, so capturing from here on is early enough.
    testing::internal::CaptureStderr();
    gate.Open();
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(kept, &status), 0);
    EXPECT_EQ(status, 200);
    // The getter can return before the worker is done, so the log is read only once the pool is
    // idle.
    ASSERT_TRUE(WaitUntil([] { return GetHttpWorkerPool().Busy() == 0; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("reqId=" + std::to_string(queued) + " was aborted while queued; transfer not started"));
    std::vector<std::string> targets;
    for (const auto& r : server.Requests()) {
        targets.push_back(r.target);
    }
    // Order and content both matter: the aborted "/second" is absent, and the third follows the
    // first.
    EXPECT_EQ(targets, (std::vector<std::string>{"/slow", "/third"}));
}

// Fills the pool with held transfers, cancels them all, and then expects a new request to be
// served while the server is still holding the old ones.
TEST_F(HttpAbortTest, AbortedAndDeletedTransfersGiveTheirWorkersBackAtOnce) {
    // Every worker of the pool holds a transfer the server will not answer for kLimit.
    TestHttpServer server(
        [this](const ReceivedRequest& r, const TestHttpServer::Sink& sink) {
            // The server runs its connections concurrently here, because all the "/slow" handlers
            // have to be waiting at the same time.
            if (r.target == "/slow") {
                arrived.fetch_add(1);
                gate.WaitFor(kLimit);
            }
            sink(TestHttpServer::Reply(200, "quick"));
            return false;
        },
        TestHttpServer::Connections::Concurrent);
    // Declared after the server, so it is destroyed first, also when a failed ASSERT leaves the
    // test early.
    struct OpenGate {
        Gate& gate;
        ~OpenGate() { gate.Open(); } // before the server joins its held connections
    } open_gate{gate};
    std::vector<int> held;
    for (std::size_t i = 0; i < kHttpMaxTransferWorkers; ++i) {
        held.push_back(Request(server, "/slow"));
        ASSERT_EQ(sceHttpSendRequest(held.back(), nullptr, 0), 0);
    }
    // Waits until the server holds as many requests as the pool has workers; before that a free
    // worker could serve the next request and prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return arrived.load() == static_cast<int>(kHttpMaxTransferWorkers); }));
    for (const int req : held) {
        // Abort stops the transfer and delete then removes the request, so a worker has to come
        // back even though its request is no longer in the table.
        ASSERT_EQ(sceHttpAbortRequest(req), 0);
        ASSERT_EQ(sceHttpDeleteRequest(req), 0);
    }
    // Not a speed target: the bound only has to sit far below the server's hold, and leaves a
    // loaded machine plenty of room for one loopback exchange.
    const auto start = std::chrono::steady_clock::now();
    // With all workers taken and the gate still closed, this request can run only on a worker that
    // a cancelled transfer has given back.
    const int next = Request(server, "/healthy");
    ASSERT_EQ(sceHttpSendRequest(next, nullptr, 0), 0);
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(next, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(server.Requests().back().target, "/healthy");
}

// A refused send must leave no trace: the request stays in the Created state, nothing goes to the
// server, and a later send with a readable body works as the first one would.
TEST_F(HttpAbortTest, ASendRefusedForItsBodyLeavesTheRequestSendable) {
    TestHttpServer server([](const ReceivedRequest& r) { return TestHttpServer::Reply(200, "got " + r.body); });
    const int conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 0);
    const int req = sceHttpCreateRequest(conn, ORBIS_HTTP_METHOD_POST, "/upload", 4);
    ASSERT_GT(req, 0);
    // An address no process maps, and a body past the bound (refused before anything is read).
    const auto* unreadable = reinterpret_cast<const void*>(std::uintptr_t{0x10});
    EXPECT_EQ(sceHttpSendRequest(req, unreadable, 16), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The same unreadable address with a size one past the limit gives the size error, which shows
    // that the size is checked before the memory is touched.
    EXPECT_EQ(sceHttpSendRequest(req, unreadable, kMaxRequestBodyBytes + 1), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_EQ(state.requests.at(req)->state, HttpRequestState::Created);
    }
    // Non-blocking for one call only, so that a getter which wrongly took the request for sent
    // would not stall the test.
    ASSERT_EQ(sceHttpSetNonblock(req, 1), 0);
    int status = 0;
    EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_BEFORE_SEND); // no wait on a send that never was
    // Back to blocking, since the status getter below has to wait for the transfer.
    ASSERT_EQ(sceHttpSetNonblock(req, 0), 0);
    ASSERT_EQ(sceHttpSendRequest(req, "data", 4), 0);
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    char body[16] = {};
    // "got data" is 8 bytes. The buffer was zeroed and has 16, so the text is terminated for the
    // comparison that follows.
    EXPECT_EQ(sceHttpReadData(req, body, sizeof(body)), 8);
    EXPECT_STREQ(body, "got data");
    // One request in total proves that the two refused sends never reached the server.
    EXPECT_EQ(server.Requests().size(), 1u);
}

// Three pools are tried: one of two workers under six jobs, one that counts its thread starts, and
// one whose threads never start.
TEST(HttpWorkerPool, BoundsConcurrencyAndRefusesWhenNoThreadStarts) {
    HttpWorkerPool pool{2};
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int peak = 0;
    int done = 0;
    bool release = false;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
            // The mutex guards the counters and the release flag. A job counts itself in and then
            // waits, so jobs that run at the same time overlap for certain instead of by luck.
            std::unique_lock lock{mutex};
            peak = std::max(peak, ++running);
            cv.notify_all();
            // Waiting gives up the mutex, which lets another job in; the limit keeps a failed test
            // from hanging.
            cv.wait_for(lock, kLimit, [&] { return release; });
            --running;
            ++done;
            cv.notify_all();
        }));
    }
    {
        std::unique_lock lock{mutex};
        // Two jobs are running and none may finish yet, so the other four have to be queued. Only
        // then are all of them released.
        ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return running == 2; }));
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return done == 6; }));
    }
    // Exactly 2 shows both that the pool uses its two workers and that it never goes beyond them.
    EXPECT_EQ(peak, 2);
    // The jobs use the mutex and condition variable declared after the pool, which are destroyed
    // before it. An idle pool means that no job can still touch them.
    ASSERT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));

    // One job after another reuses the idle worker instead of starting a thread per job.
    std::atomic<int> starts{0};
    {
        // The second argument replaces the way threads are started. This one counts the call and
        // then starts a real thread.
        HttpWorkerPool reused{4, [&](std::function<void()> body) {
                                  ++starts;
                                  return HttpWorkerPool::StartDetachedThread(std::move(body));
                              }};
        for (int i = 0; i < 10; ++i) {
            std::promise<void> ran;
            ASSERT_TRUE(reused.Submit([&] { ran.set_value(); }));
            ASSERT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
            // The promise is set inside the job, so the worker may still count as busy for a
            // moment. Without this wait the next Submit could find no idle worker and start a
            // second thread.
            ASSERT_TRUE(WaitUntil([&] { return reused.Busy() == 0; }));
        }
    } // the destructor waits for its worker to end
    EXPECT_EQ(starts.load(), 1);

    // When no thread can be started, Submit returns false and the job is neither run nor left
    // counted as busy.
    HttpWorkerPool broken{4, [](std::function<void()>) { return false; }};
    bool ran = false;
    EXPECT_FALSE(broken.Submit([&] { ran = true; }));
    EXPECT_EQ(broken.Busy(), 0u);
    EXPECT_FALSE(ran);
}

// Getters on a non-blocking request answer EAGAIN while the transfer runs, except the content
// length getter, which answers BEFORE_SEND until there is a response.
TEST_F(HttpAbortTest, NonBlockingGettersAnswerAtOnceWhileTheTransferRuns) {
    TestHttpServer server(Held());
    const int req = Request(server, "/slow");
    // Set before sending, so that the first getter call already finds the request non-blocking.
    ASSERT_EQ(sceHttpSetNonblock(req, 1), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return arrived.load() == 1; }));
    int status = 0;
    EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_EAGAIN);
    char byte = 0;
    EXPECT_EQ(sceHttpReadData(req, &byte, 1), ORBIS_HTTP_ERROR_EAGAIN);
    char* block = nullptr;
    std::uint64_t size = 0;
    EXPECT_EQ(sceHttpGetAllResponseHeaders(req, &block, &size), ORBIS_HTTP_ERROR_EAGAIN);
    int result = 0;
    std::uint64_t length = 0;
    EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, &length), ORBIS_HTTP_ERROR_BEFORE_SEND);
    gate.Open();
    // A non-blocking getter does not wait for the end of the transfer, so the test has to poll
    // until the status is there.
    ASSERT_TRUE(WaitUntil([&] { return sceHttpGetStatusCode(req, &status) == 0; }));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(sceHttpReadData(req, &byte, 1), 1);
    EXPECT_EQ(byte, 'l');
}

// Queues events as finished requests do.
void Post(OrbisHttpEpollHandle eh, int first_id, int count) {
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    for (int i = 0; i < count; ++i) {
        // The temporary request only carries the epoll id. The ids in the events are made up from
        // first_id, and no request with such an id needs to exist.
        HttpRequest request;
        request.epoll_id = EpollIdFromHandle(eh);
        PostEpollEvent(state, first_id + i, request, kHttpEpollDone);
    }
}

// Follows one epoll from empty to aborted, then a second one through its destruction. The order
// matters, because an abort is lasting and the first epoll is of no more use after it.
TEST_F(HttpAbortTest, WaitRequestDrainsOldestFirstTimesOutAndIsAborted) {
    OrbisHttpEpollHandle eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    OrbisHttpNBEvent events[4] = {};
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 0), 0);
    const auto before = std::chrono::steady_clock::now();
    // The timeout is in microseconds: 20000 must take at least 20 ms, as the next check measures.
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 20000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 0, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpWaitRequest(eh, nullptr, 1, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // An id that was never handed out, unlike the bad arguments above, gives INVALID_ID.
    EXPECT_EQ(sceHttpWaitRequest(EpollHandleFromId(987654), events, 1, 0), ORBIS_HTTP_ERROR_INVALID_ID);

    Post(eh, 100, 5);
    // With events queued, even an endless timeout returns at once with as many as fit. Of the
    // events 100 to 104 this takes 100 and 101, and the next call gets the remaining three
    // although it has room for four.
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 2, -1), 2);
    EXPECT_EQ(events[0].id, 100);
    EXPECT_EQ(events[1].id, 101);
    ASSERT_EQ(sceHttpWaitRequest(eh, events, 4, 0), 3);
    EXPECT_EQ(events[0].id, 102);
    EXPECT_EQ(events[2].id, 104);
    EXPECT_EQ(events[0].events, kHttpEpollDone);

    // A blocked waiter is woken by an event posted later.
    auto woken = std::async(std::launch::async, [eh] {
        OrbisHttpNBEvent ev{};
        // make_pair takes ev.id by reference and reads it only after both arguments are evaluated,
        // so it sees the id that the wait has filled in.
        return std::make_pair(sceHttpWaitRequest(eh, &ev, 1, -1), ev.id);
    });
    // It does not matter whether the waiter is already blocked: an event posted earlier stays
    // queued and is returned just the same.
    Post(eh, 7, 1);
    ASSERT_EQ(woken.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(woken.get(), std::make_pair(1, 7));

    // Abort wakes a blocked waiter, and every later wait answers ABORTED with events queued.
    auto aborted = std::async(std::launch::async, [eh] {
        OrbisHttpNBEvent ev{};
        return sceHttpWaitRequest(eh, &ev, 1, -1);
    });
    // The abort is remembered by the epoll, so the waiter answers ABORTED whether it was blocked
    // before this call or starts after it.
    ASSERT_EQ(sceHttpAbortWaitRequest(eh), 0);
    ASSERT_EQ(aborted.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(aborted.get(), ORBIS_HTTP_ERROR_ABORTED);
    // Queued on purpose after the abort: the waits below must report the abort and not this event,
    // and the one with an endless timeout must not block.
    Post(eh, 8, 1);
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, 0), ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_EQ(sceHttpWaitRequest(eh, events, 4, -1), ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_EQ(sceHttpAbortWaitRequest(nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpAbortWaitRequest(EpollHandleFromId(987654)), ORBIS_HTTP_ERROR_INVALID_ID);

    // Destroying an epoll wakes its waiter with what it can still drain.
    OrbisHttpEpollHandle other = nullptr;
    // A new epoll, since the aborted one would answer ABORTED before its destruction could be
    // seen.
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &other), 0);
    auto destroyed = std::async(std::launch::async, [other] {
        OrbisHttpNBEvent ev{};
        return sceHttpWaitRequest(other, &ev, 1, -1);
    });
    // The table and the blocked waiter share the epoll: a second holder seen under the lock means
    // the waiter is inside its wait.
    ASSERT_TRUE(WaitUntil([other] {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.epolls.at(EpollIdFromHandle(other)).use_count() >= 2;
    }));
    // Had the waiter not been inside its wait by now, it would look up a handle that is gone and
    // get INVALID_ID instead of an empty result.
    ASSERT_EQ(sceHttpDestroyEpoll(ctx, other), 0);
    ASSERT_EQ(destroyed.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(destroyed.get(), 0);
}

// Names are compared without regard to case but stored as given. Nothing is sent here, so the host
// needs no server.
TEST_F(HttpAbortTest, HeaderListsOverwriteAddRemoveAndRefuseLineBreaks) {
    const int conn = sceHttpCreateConnection(tmpl, "example.invalid", "http", 80, 0);
    const int req = sceHttpCreateRequest(conn, ORBIS_HTTP_METHOD_GET, "/", 0);
    // Returns a copy taken under the lock, so the comparisons below do not read the live list.
    auto headers = [req] {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.requests.at(req)->headers;
    };
    ASSERT_EQ(sceHttpAddRequestHeader(req, "Accept", "a", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "X", "1", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "accept", "b", ORBIS_HTTP_HEADER_ADD), 0);
    // Overwriting removes both pairs named Accept in whatever case and puts the new one at the
    // end, which is why X comes first in the result.
    ASSERT_EQ(sceHttpAddRequestHeader(req, "ACCEPT", "new", ORBIS_HTTP_HEADER_OVERWRITE), 0);
    EXPECT_EQ(headers(), (HeaderList{{"X", "1"}, {"ACCEPT", "new"}}));
    ASSERT_EQ(sceHttpAddRequestHeader(req, "accept", "more", ORBIS_HTTP_HEADER_ADD), 0);
    EXPECT_EQ(headers(), (HeaderList{{"X", "1"}, {"ACCEPT", "new"}, {"accept", "more"}}));
    // A template takes headers too, and an empty name and value are accepted where null pointers
    // are refused.
    ASSERT_EQ(sceHttpAddRequestHeader(tmpl, "", "", ORBIS_HTTP_HEADER_ADD), 0);

    struct Refusal {
        int id;
        const char* name;
        const char* value;
        int mode;
        int code;
    };
    // Covers modes outside the two known ones, null pointers, an unknown id, and a CR or LF in
    // name or value. A line break would let one pair become two header lines on the wire.
    const Refusal refusals[] = {
        {req, "X", "1", 2, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, "X", "1", -1, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, nullptr, "1", 1, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, "X", nullptr, 1, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, "X", "1\r\nHost: evil", 1, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, "X\nY", "1", 1, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {req, "X", "1\r", 0, ORBIS_HTTP_ERROR_INVALID_VALUE},
        {987654, "X", "1", 1, ORBIS_HTTP_ERROR_INVALID_ID},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(sceHttpAddRequestHeader(r.id, r.name, r.value, r.mode), r.code) << (r.name ? r.name : "(null)");
    }
    // Still the three pairs from before, so a refused call changes nothing.
    EXPECT_EQ(headers().size(), 3u);

    EXPECT_EQ(sceHttpRemoveRequestHeader(req, "Absent"), ORBIS_HTTP_ERROR_NOT_FOUND);
    // For removal a null name counts as a header that is not there, not as an invalid value.
    EXPECT_EQ(sceHttpRemoveRequestHeader(req, nullptr), ORBIS_HTTP_ERROR_NOT_FOUND);
    EXPECT_EQ(sceHttpRemoveRequestHeader(987654, "X"), ORBIS_HTTP_ERROR_INVALID_ID);
    // One call removes both remaining pairs, "ACCEPT" and "accept".
    ASSERT_EQ(sceHttpRemoveRequestHeader(req, "aCCept"), 0);
    EXPECT_EQ(headers(), (HeaderList{{"X", "1"}}));
}

// The log has to hide what the wire has to carry. Each secret value contains the same marker text,
// so one search over the whole log covers the headers and the query.
TEST_F(HttpAbortTest, TraceLogShowsNoSecretHeaderOrQueryValue) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "ok"); });
    const int conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 0);
    // Capturing starts before the request is created, so that lines written at creation, with the
    // URL and its query, are searched as well.
    testing::internal::CaptureStderr();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p?ticket=q-s3cr3t";
    const int req = sceHttpCreateRequestWithURL(conn, ORBIS_HTTP_METHOD_GET, url.c_str(), 0);
    const char* secrets[][2] = {{"Authorization", "Bearer a-s3cr3t"},  {"X-KQ-Token", "t-s3cr3t"},
                                {"X-Auth-Token", "x-s3cr3t"},          {"API-Key", "k-s3cr3t"},
                                {"x-session-id", "i-s3cr3t"},          {"Cookie", "c-s3cr3t"},
                                {"X-Password", "p-s3cr3t"},            {"Set-Cookie", "s-s3cr3t"},
                                {"X-Client-Secret", "z-s3cr3t"}};
    for (const auto& [name, value] : secrets) {
        ASSERT_EQ(sceHttpAddRequestHeader(req, name, value, ORBIS_HTTP_HEADER_ADD), 0);
        // The same pairs also go on the connection, because headers set at that level must be
        // masked too.
        ASSERT_EQ(sceHttpAddRequestHeader(conn, name, value, ORBIS_HTTP_HEADER_ADD), 0);
    }
    ASSERT_EQ(sceHttpAddRequestHeader(req, "X-Plain", "visible", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // Proves that request headers are logged at all; without it the search for the marker would
    // also pass on an empty log.
    EXPECT_THAT(log, HasSubstr("header[request] X-Plain: visible"));
    EXPECT_THAT(log, HasSubstr("/p?ticket=***]"));
    EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
    // The secrets still reach the server.
    EXPECT_EQ(server.Requests().at(0).Header("X-KQ-Token"), "t-s3cr3t");
    // Masking applies to the log only, and the values sent are unchanged.
    EXPECT_EQ(server.Requests().at(0).Header("X-Password"), "p-s3cr3t");
}

} // namespace
} // namespace Libraries::Http
