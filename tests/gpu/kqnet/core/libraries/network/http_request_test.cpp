// Sending guest HTTP requests through the library's exports against a recording loopback server:
// what reaches the wire, how results are published, waited for, aborted and read back.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Reads the state under the library mutex and does not wait for a running transfer, so the tests
// that expect Sent first make a call that waits, such as sceHttpGetStatusCode. An id that is not
// in the map makes at() throw.
HttpRequestState StateOf(int reqId) {
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    return state.requests.at(reqId)->state;
}

using KqTest::WaitUntil;

// Adds two creation helpers to the shared fixture, whose SetUp has already made ctx and tmpl. They
// check with EXPECT because gtest's ASSERT macros return without a value and so cannot be used in
// a function that returns an int; a failed creation is reported, but the bad id is still handed
// back.
class HttpRequestTest : public KqTest::HttpRequestFixture {
protected:
    int Connect(const TestHttpServer& server) {
        const int conn = sceHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 0);
        EXPECT_GT(conn, 0);
        return conn;
    }
    int Get(int conn, const std::string& path, int method = ORBIS_HTTP_METHOD_GET) {
        const int req = sceHttpCreateRequest(conn, method, path.c_str(), 0);
        EXPECT_GT(req, 0);
        return req;
    }
};

// Walks one request through its whole life: send, read to the end, query the results, then check
// that a second send is refused and a late abort changes nothing.
TEST_F(HttpRequestTest, GuestSequenceReadsStatusLengthHeadersAndBodyInPieces) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "0123456789"); });
    const int req = Get(Connect(server), "/ten");
    ASSERT_EQ(sceHttpAddRequestHeader(req, "Accept", "*/*", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);

    char buffer[8] = {};
    std::string body;
    std::vector<int> pieces;
    // Five reads of at most 4 bytes over a 10-byte body give 4, 4 and 2, then 0 twice: the end of
    // the body is reported as 0 however often the guest asks again.
    for (int i = 0; i < 5; ++i) {
        const int n = sceHttpReadData(req, buffer, 4); // the first call waits for the transfer
        pieces.push_back(n);
        // A negative error code cast to size_t would become a huge length, so it is clamped to 0
        // here; the code itself still shows up in pieces.
        body.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
    EXPECT_EQ(pieces, (std::vector<int>{4, 4, 2, 0, 0}));
    EXPECT_EQ(body, "0123456789");

    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    // Starts at a value the call must overwrite, so an output that was never written cannot pass
    // as success; err below does the same.
    int result = -1;
    std::uint64_t length = 0;
    ASSERT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(length, 10u);
    char* block = nullptr;
    std::uint64_t block_size = 0;
    ASSERT_EQ(sceHttpGetAllResponseHeaders(req, &block, &block_size), 0);
    ASSERT_NE(block, nullptr);
    // Built from the returned size, so the check does not depend on the block being
    // null-terminated. The null check above has to come first.
    const std::string headers(block, block_size);
    // rfind with position 0 can only match at the very start, which makes this a prefix test: the
    // status line must open the block.
    EXPECT_EQ(headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << headers;
    EXPECT_THAT(headers, HasSubstr("Content-Length: 10\r\n"));
    int err = -1;
    ASSERT_EQ(sceHttpGetLastErrno(req, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(sceHttpSendRequest(req, nullptr, 0), ORBIS_HTTP_ERROR_AFTER_SEND);
    EXPECT_EQ(sceHttpAbortRequest(req), 0); // Sent: a no-op that keeps the response readable
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
}

// Outputs go through the checked copy: one the guest cannot write is the library's invalid-value
// code, never a fault, and a refused read hands out nothing (the next read starts at the same byte).
TEST_F(HttpRequestTest, UnwritableOutputsAreRefusedAndTheReadCursorStays) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "0123456789"); });
    const int req = Get(Connect(server), "/ten");
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0); // waits for the transfer

    // A non-null address in the lowest page, which a normal process does not have mapped, so a
    // plain null check would let it through.
    auto* const bad = reinterpret_cast<void*>(std::uintptr_t{0x10});
    testing::internal::CaptureStderr();
    EXPECT_EQ(sceHttpGetStatusCode(req, static_cast<int*>(bad)), ORBIS_HTTP_ERROR_INVALID_VALUE);
    int result = -1;
    std::uint64_t length = 0;
    // The two length calls each pair one good output with the bad one, so both pointers are shown
    // to be checked. The header block calls below do the same.
    EXPECT_EQ(sceHttpGetResponseContentLength(req, &result, static_cast<std::uint64_t*>(bad)),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpGetResponseContentLength(req, static_cast<int*>(bad), &length), ORBIS_HTTP_ERROR_INVALID_VALUE);
    char* block = nullptr;
    std::uint64_t block_size = 0;
    EXPECT_EQ(sceHttpGetAllResponseHeaders(req, static_cast<char**>(bad), &block_size), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpGetAllResponseHeaders(req, &block, static_cast<std::uint64_t*>(bad)),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpGetLastErrno(req, static_cast<int*>(bad)), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The refused read asks for 4 bytes. Had it moved the cursor, the read further down would
    // return 6 bytes instead of the full 10.
    EXPECT_EQ(sceHttpReadData(req, bad, 4), ORBIS_HTTP_ERROR_INVALID_VALUE);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("is not writable"));

    char buffer[16] = {};
    ASSERT_EQ(sceHttpReadData(req, buffer, sizeof(buffer)), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    ASSERT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
    EXPECT_EQ(length, 10u);
    ASSERT_EQ(sceHttpGetAllResponseHeaders(req, &block, &block_size), 0);
    EXPECT_NE(block, nullptr);
    EXPECT_GT(block_size, 0u);
}

// Sends two requests and compares what the server recorded. Each is waited for through its status
// before the next is sent, which fixes the order of seen[0] and seen[1].
TEST_F(HttpRequestTest, WireCarriesMergedHeadersDefaultAgentPatchAndNoFragment) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "ok"); });
    const int conn = Connect(server);
    // The same header is added on the template and later on the request. The template's value is
    // the one expected on the wire, while X-Level, set on connection and request, is expected
    // twice.
    ASSERT_EQ(sceHttpAddRequestHeader(tmpl, "Content-Type", "text/tmpl", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(conn, "X-Level", "connection", ORBIS_HTTP_HEADER_ADD), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const int req = sceHttpCreateRequestWithURL(conn, ORBIS_HTTP_METHOD_CUSTOM, (base + "/a/b?x=1#frag").c_str(), 0);
    ASSERT_GT(req, 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "X-Level", "request", ORBIS_HTTP_HEADER_ADD), 0);
    ASSERT_EQ(sceHttpAddRequestHeader(req, "Content-Type", "text/req", ORBIS_HTTP_HEADER_ADD), 0);
    const char body[] = "payload";
    // 7 is the length of "payload" without its terminating null; sizeof(body) would be 8 and would
    // put the null on the wire.
    ASSERT_EQ(sceHttpSendRequest(req, body, 7), 0);
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    ASSERT_EQ(status, 200);

    // A guest's own user agent, in any letter case and at any level, replaces the default.
    const int conn2 = Connect(server);
    ASSERT_EQ(sceHttpAddRequestHeader(conn2, "user-AGENT", "Mine/2", ORBIS_HTTP_HEADER_ADD), 0);
    const int req2 = Get(conn2, "/");
    ASSERT_EQ(sceHttpSendRequest(req2, nullptr, 5), 0); // a size without data sends no body
    ASSERT_EQ(sceHttpGetStatusCode(req2, &status), 0);

    const auto seen = server.Requests();
    // Fatal on purpose: the checks below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].target, "/a/b?x=1");
    EXPECT_EQ(seen[0].body, "payload");
    std::vector<std::string> levels;
    for (const auto& [name, value] : seen[0].headers) {
        if (name == "X-Level") {
            levels.push_back(value);
        }
    }
    // Compared as an ordered list, so both values must arrive, with the connection's ahead of the
    // request's.
    EXPECT_EQ(levels, (std::vector<std::string>{"connection", "request"}));
    EXPECT_EQ(seen[0].Header("User-Agent"), "libhttp/14.00 (PlayStation 4)");
    EXPECT_EQ(seen[0].Count("User-Agent"), 1u);
    EXPECT_EQ(seen[0].Header("Content-Type"), "text/tmpl"); // the first pair decides
    EXPECT_EQ(seen[1].Header("User-Agent"), "Mine/2");
    EXPECT_EQ(seen[1].Count("User-Agent"), 1u);
    EXPECT_EQ(seen[1].body, "");
}

TEST_F(HttpRequestTest, TemplateAgentAndDeletedConnection) {
    const int named = sceHttpCreateTemplate(ctx, "Game/1.0", 1, 0);
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(204, ""); });
    const int conn = sceHttpCreateConnection(named, "127.0.0.1", "http", server.port(), 0);
    const int req = Get(conn, "/named");
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    int status = 0;
    ASSERT_EQ(sceHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "Game/1.0 libhttp/14.00 (PlayStation 4)");

    // With its connection gone the request is still sent, and fails cleanly as a transfer.
    const int orphan = Get(conn, "/orphan");
    // Deleted after the request is created but before it is sent; the request id stays usable.
    ASSERT_EQ(sceHttpDeleteConnection(conn), 0);
    ASSERT_EQ(sceHttpSendRequest(orphan, nullptr, 0), 0);
    EXPECT_EQ(sceHttpGetStatusCode(orphan, &status), ORBIS_HTTP_ERROR_BEFORE_SEND);
    int err = 0;
    ASSERT_EQ(sceHttpGetLastErrno(orphan, &err), 0);
    EXPECT_NE(err, 0);
    EXPECT_EQ(StateOf(orphan), HttpRequestState::Sent);
    // Still only the first request, so the orphan never reached the server.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpRequestTest, OfflineSendPublishesResolverFailureWithoutNetwork) {
    // Unset, "0", "yes" and the empty string must all count as offline. The cast gives the list
    // one element type, since a bare nullptr beside string literals would not deduce.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "yes", ""}) {
        if (value == nullptr) {
            unsetenv("KQ_ONLINE");
        } else {
            setenv("KQ_ONLINE", value, 1);
        }
        OrbisHttpEpollHandle eh = nullptr;
        ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
        // Port 9 on a documentation address: a transfer would fail differently, and slowly.
        const int conn = sceHttpCreateConnection(tmpl, "192.0.2.1", "http", 9, 0);
        const int req = Get(conn, "/");
        // Only its address matters: it must come back unchanged as userArg.
        int marker = 0;
        ASSERT_EQ(sceHttpSetEpoll(req, eh, &marker), 0);
        // Capture starts before the send because the dispatch line may be logged at any point from
        // then on.
        testing::internal::CaptureStderr();
        ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
        // Room for two events while exactly one is expected, so a duplicate already queued would
        // show in the count.
        OrbisHttpNBEvent events[2] = {};
        ASSERT_EQ(sceHttpWaitRequest(eh, events, 2, -1), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("dispatched to async worker [OFFLINE GET http://192.0.2.1:9/]"));
        EXPECT_EQ(events[0].events, 0x20010u);
        EXPECT_EQ(events[0].eventDetail, 0x20010u);
        EXPECT_EQ(events[0].id, req);
        EXPECT_EQ(events[0].userArg, &marker);
        int status = 0;
        EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_BEFORE_SEND);
        int err = 0;
        ASSERT_EQ(sceHttpGetLastErrno(req, &err), 0);
        EXPECT_EQ(err, ORBIS_HTTP_ERROR_RESOLVER_ENODNS);
        // Both outputs start at values that differ from the expected ones. The call itself
        // succeeds and reports the missing length through result, with length set to 0.
        int result = 0;
        std::uint64_t length = 1;
        ASSERT_EQ(sceHttpGetResponseContentLength(req, &result, &length), 0);
        EXPECT_EQ(result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);
        EXPECT_EQ(length, 0u);
        char byte = 0;
        // After a failed transfer a read gives 0, like the end of an empty body; the failure is
        // visible through the status call and the last errno.
        EXPECT_EQ(sceHttpReadData(req, &byte, 1), 0);
    }
}

TEST_F(HttpRequestTest, DestroyedEpollGetsNoEventButTheResultIsPublished) {
    unsetenv("KQ_ONLINE");
    OrbisHttpEpollHandle eh = nullptr;
    ASSERT_EQ(sceHttpCreateEpoll(ctx, &eh), 0);
    const int conn = sceHttpCreateConnection(tmpl, "example.invalid", "http", 80, 0);
    const int req = Get(conn, "/");
    ASSERT_EQ(sceHttpSetEpoll(req, eh, nullptr), 0);
    // Destroyed after it was attached and before the send, so the result is published when the
    // epoll is already gone.
    ASSERT_EQ(sceHttpDestroyEpoll(ctx, eh), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(sceHttpSendRequest(req, nullptr, 0), 0);
    int status = 0;
    EXPECT_EQ(sceHttpGetStatusCode(req, &status), ORBIS_HTTP_ERROR_BEFORE_SEND); // waits for the result
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(StateOf(req), HttpRequestState::Sent);
    EXPECT_THAT(log, HasSubstr("(TRANSPORT FAIL) reqId=" + std::to_string(req)));
    // The absence of this line means something only because the check above shows that the capture
    // did catch the request's log output.
    EXPECT_THAT(log, Not(HasSubstr("pushed epoll event")));
}

TEST_F(HttpRequestTest, SendRefusalsChangeNothing) {
    EXPECT_EQ(sceHttpSendRequest(999999, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_ID);
    unsetenv("KQ_ONLINE");
    const int conn = sceHttpCreateConnection(tmpl, "example.invalid", "http", 80, 0);
    const int aborted = Get(conn, "/");
    // An abort before the send is final, unlike one after the transfer has finished, which leaves
    // the response readable.
    ASSERT_EQ(sceHttpAbortRequest(aborted), 0);
    EXPECT_EQ(sceHttpSendRequest(aborted, nullptr, 0), ORBIS_HTTP_ERROR_ABORTED);
    EXPECT_EQ(StateOf(aborted), HttpRequestState::Aborted);
    char byte = 0;
    const int fresh = Get(conn, "/");
    // An unsent request has no transfer to wait for, so even a blocking read returns at once with
    // the error, and nonblocking mode gives the same code.
    EXPECT_EQ(sceHttpReadData(fresh, &byte, 1), ORBIS_HTTP_ERROR_BEFORE_SEND);
    ASSERT_EQ(sceHttpSetNonblock(fresh, 1), 0);
    EXPECT_EQ(sceHttpReadData(fresh, &byte, 1), ORBIS_HTTP_ERROR_BEFORE_SEND);
    // The request is still unsent, yet the null buffer decides the code: the pointer is checked
    // before the request's state.
    EXPECT_EQ(sceHttpReadData(fresh, nullptr, 1), ORBIS_HTTP_ERROR_INVALID_VALUE);
    KqTest::TerminateAllContexts();
    // With no context left, the code is BEFORE_INIT and not INVALID_ID, although the request
    // belonged to a terminated context. TearDown can terminate again, as it then finds no active
    // contexts.
    EXPECT_EQ(sceHttpSendRequest(fresh, nullptr, 0), ORBIS_HTTP_ERROR_BEFORE_INIT);
}

} // namespace
} // namespace Libraries::Http
