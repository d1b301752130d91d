// The real HTTP transfer against recording servers on loopback: what goes out on the wire, what
// comes back to the guest, redirects with the permanent-redirect cache, gzip, limits and failures.
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_state.h"
#include "core/libraries/network/http_transfer.h"
#include "http_test_server.h"
#include "refusing_port.h"

namespace Libraries::Http {
namespace http_transfer_test {

using KqTest::ReceivedRequest;
using KqTest::TestHttpServer;
using testing::HasSubstr;
using testing::Not;

// Window bits 31 is 15 plus 16, which makes zlib write a gzip header and trailer instead of the
// zlib ones. The output is sized from deflateBound before compressing, so a single deflate call
// with Z_FINISH can take all the input and end the stream. The final resize cuts the string to the
// bytes really written.
std::string Gzip(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Built from the iterator pair, so zero bytes inside a body survive, which a C-string conversion
// would lose.
std::string BodyText(const HttpResponse& res) {
    return std::string(res.body.begin(), res.body.end());
}

// Each test starts servers on loopback, builds a request with Plan, sends it with Run and then
// checks two sides: the members Run filled in, and the requests the server recorded. HTTP state is
// global to the process, so contexts are torn down both before and after each test, and a redirect
// cached by one test cannot answer a request in the next.
class HttpTransferTest : public testing::Test {
protected:
    void SetUp() override {
        // The default action of SIGPIPE ends the process, so a write to a connection the peer has
        // closed could take the whole test program down instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN); // as the runtime's main does
        // A value inherited from the shell that starts the tests must not influence them.
        unsetenv("KQ_DISABLE_HTTPS");
        TerminateAll();
        ctx = sceHttpInit(0, 0, 4096);
        // A fatal failure here makes gtest skip the test body, so no test runs with an invalid
        // context id.
        ASSERT_GT(ctx, 0);
    }
    void TearDown() override { TerminateAll(); }
    static void TerminateAll() {
        std::vector<int> contexts;
        {
            // The ids are copied and the lock is released before any context is terminated. The
            // loop below therefore walks its own list and doesn't hold the state mutex during the
            // sceHttpTerm calls.
            HttpState& state = GetHttpState();
            std::scoped_lock lock{state.m_mutex};
            contexts.assign(state.active_contexts.begin(), state.active_contexts.end());
        }
        for (int c : contexts) {
            sceHttpTerm(c);
        }
    }
    // Fills in what a plain request to the given server needs and leaves the rest, settings
    // included, at the defaults of SendRequestPlan. The context id matters for redirects, because
    // cached 301 entries are kept per context.
    SendRequestPlan Plan(const TestHttpServer& server, const std::string& path, int method = ORBIS_HTTP_METHOD_GET) {
        SendRequestPlan plan;
        plan.scheme = "http";
        plan.host = "127.0.0.1";
        plan.port = server.port();
        plan.path = path;
        plan.method = method;
        plan.ctx_id = ctx;
        plan.headers = {{"User-Agent", "libhttp/14.00 (PlayStation 4)"}};
        return plan;
    }
    // Runs one transfer with the log captured.
    int Run(const SendRequestPlan& plan) {
        testing::internal::CaptureStderr();
        // The same res and bits go into each run without being cleared here, so a test that makes
        // several requests also shows that the transfer replaces what the previous one left. The
        // log is replaced as well and covers just the latest run.
        result = RunRealHttpRequest(plan, res, bits);
        log = testing::internal::GetCapturedStderr();
        return result;
    }
    int ctx = 0;
    HttpResponse res;
    std::uint32_t bits = 0;
    int result = 0;
    std::string log;
};

// Covers three ways a body can be delimited: by Content-Length, by chunks, and by the server
// closing the connection. In each case the guest must see the plain body and a length that matches
// it.
TEST_F(HttpTransferTest, StatusBodyAndRebuiltHeaderBlockComeBack) {
    TestHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/teapot") {
            return TestHttpServer::Reply(418, "short and stout", "", "I'm a teapot");
        }
        if (r.target == "/chunked") {
            // Two chunks of 5 and 6 bytes, then the zero chunk that ends the body. The guest
            // should get the 11 bytes of "hello world" with the chunk framing removed.
            return std::string{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
        }
        if (r.target == "/unframed") {
            // With neither a length nor chunks, the end of the connection is what ends the body.
            return std::string{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end"};
        }
        return TestHttpServer::Reply(200, "hello", "X-Dup: one\r\nX-Dup: two\r\n", "Fine Thanks");
    });
    ASSERT_EQ(Run(Plan(server, "/hello?q=1")), 0);
    EXPECT_EQ(bits, 0x10003u);
    EXPECT_EQ(res.status_code, 200);
    EXPECT_EQ(BodyText(res), "hello");
    EXPECT_EQ(res.content_length, 5u);
    EXPECT_EQ(res.content_length_result, 0);
    // Own reason text, not the server's; duplicates each get a line.
    EXPECT_EQ(res.all_headers_blob.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res.all_headers_blob;
    EXPECT_THAT(res.all_headers_blob, HasSubstr("X-Dup: one\r\nX-Dup: two\r\n"));
    // The block keeps its terminator: the line end of the last header followed by an empty line.
    EXPECT_EQ(res.all_headers_blob.substr(res.all_headers_blob.size() - 4), "\r\n\r\n");
    EXPECT_EQ(server.Requests().at(0).target, "/hello?q=1");

    ASSERT_EQ(Run(Plan(server, "/teapot")), 0);
    EXPECT_EQ(res.all_headers_blob.rfind("HTTP/1.1 418 418\r\n", 0), 0u);
    EXPECT_EQ(BodyText(res), "short and stout");
    for (const char* path : {"/chunked", "/unframed"}) {
        ASSERT_EQ(Run(Plan(server, path)), 0) << path;
        EXPECT_EQ(BodyText(res), path == std::string{"/chunked"} ? "hello world" : "until the end");
        // Neither reply carries a Content-Length, so the reported length has to come from the
        // received body: 11 bytes for the chunked one and 13 for the unframed one.
        EXPECT_EQ(res.content_length, res.body.size());
    }
}

// Each row sends the same three-byte body and checks whether it reaches the wire. Methods without
// support (TRACE, CONNECT and the unknown 42) go out as a GET without the body and leave a log
// line. A custom method with an empty name also becomes GET, but it keeps its body and logs
// nothing.
TEST_F(HttpTransferTest, MethodTableDecidesVerbAndBodyOnTheWire) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, ""); });
    struct Case {
        int method;
        const char* method_str;
        const char* verb;
        bool body_sent;
        bool unsupported_line;
    };
    const Case cases[] = {
        {ORBIS_HTTP_METHOD_GET, "", "GET", false, false},
        {ORBIS_HTTP_METHOD_POST, "", "POST", true, false},
        {ORBIS_HTTP_METHOD_HEAD, "", "HEAD", false, false},
        {ORBIS_HTTP_METHOD_OPTIONS, "", "OPTIONS", false, false},
        {ORBIS_HTTP_METHOD_PUT, "", "PUT", true, false},
        {ORBIS_HTTP_METHOD_DELETE, "", "DELETE", true, false},
        {ORBIS_HTTP_METHOD_TRACE, "", "GET", false, true},
        {ORBIS_HTTP_METHOD_CONNECT, "", "GET", false, true},
        {ORBIS_HTTP_METHOD_CUSTOM, "PATCH", "PATCH", true, false},
        {ORBIS_HTTP_METHOD_CUSTOM, "", "GET", true, false},
        {42, "", "GET", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        SendRequestPlan plan = Plan(server, "/m", c.method);
        plan.method_str = c.method_str;
        plan.body = {'a', 'b', 'c'};
        // The content type is given both as a plan field and as a header pair, which is the
        // combination that could put it on the wire twice.
        plan.content_type = "application/x-test";
        plan.headers.emplace_back("Content-Type", "application/x-test");
        ASSERT_EQ(Run(plan), 0);
        // The server records requests across all rows, so the last one belongs to the run just
        // made.
        const ReceivedRequest got = server.Requests().back();
        EXPECT_EQ(got.method, c.verb);
        EXPECT_EQ(got.body, c.body_sent ? "abc" : "");
        EXPECT_LE(got.Count("Content-Type"), 1u); // the plan's content type is not sent twice
        EXPECT_EQ(log.find("Unsupported method") != std::string::npos, c.unsupported_line) << log;
    }
    // An empty POST body still goes out as zero bytes.
    SendRequestPlan empty_post = Plan(server, "/m", ORBIS_HTTP_METHOD_POST);
    ASSERT_EQ(Run(empty_post), 0);
    EXPECT_EQ(server.Requests().back().Header("Content-Length"), "0");
}

// One plan is changed step by step, so the gzip setting is still on when the game's own header is
// added. That header is written in lower case to show that the name is matched without regard to
// case and that no second one is added.
TEST_F(HttpTransferTest, AcceptEncodingIsAlwaysExplicitAndTheGamesOwnWins) {
    TestHttpServer server([](const ReceivedRequest&) { return TestHttpServer::Reply(200, ""); });
    SendRequestPlan plan = Plan(server, "/");
    ASSERT_EQ(Run(plan), 0);
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "identity");
    plan.settings.accept_encoding_gzip = true;
    ASSERT_EQ(Run(plan), 0);
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "gzip");
    plan.headers.emplace_back("accept-encoding", "br");
    ASSERT_EQ(Run(plan), 0);
    EXPECT_EQ(server.Requests().back().Count("Accept-Encoding"), 1u);
    EXPECT_EQ(server.Requests().back().Header("Accept-Encoding"), "br");
}

// Inflating needs both the setting and an encoding that is exactly "gzip" in any letter case.
// "x-gzip", "deflate" and the list "gzip, br" leave the body as sent. Data that fails to inflate
// is not an error for the guest: the call succeeds, the raw bytes come back and a log line tells
// why.
TEST_F(HttpTransferTest, GzipBodiesAreInflatedOnlyForAPlainGzipEncoding) {
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
    const std::string gz = Gzip(text);
    // Half of the stream starts with a valid header but never reaches the end of the data.
    const std::string truncated = gz.substr(0, gz.size() / 2);
    // The first 10 bytes are the fixed gzip header and stay intact, so the failure comes from the
    // compressed data behind it and not from the header check.
    const std::string corrupt = gz.substr(0, 10) + std::string(gz.size() - 10, 'x');
    // The second member's size trailer misleads a size guess: the first member still grows its
    // buffer to fit.
    std::string long_text;
    for (int i = 0; long_text.size() < 300000; ++i) {
        long_text += std::to_string(i * 7919) + " ";
    }
    // A gzip trailer ends with the uncompressed size of its own member. Read from the end of this
    // body it says 13, the length of "second member", while the first member inflates to at least
    // 300000 bytes. The expected result is the first member's text alone.
    const std::string concatenated = Gzip(long_text) + Gzip("second member");
    struct Case {
        const char* encoding;
        std::string body;
        bool inflate_setting;
        std::string expected;
        bool failure_line;
    };
    const std::vector<Case> cases = {
        {"gzip", gz, true, text, false},
        {"GZIP", gz, true, text, false},
        {"x-gzip", gz, true, gz, false},
        {"deflate", gz, true, gz, false},
        {"gzip, br", gz, true, gz, false},
        {"gzip", gz, false, gz, false},
        {"gzip", truncated, true, truncated, true},
        {"gzip", corrupt, true, corrupt, true},
        {"gzip", concatenated, true, long_text, false},
        {"gzip", "", true, "", false},
    };
    std::string body;
    std::string encoding;
    std::mutex mutex;
    // The handler runs while the test thread is blocked in Run, so it is on another thread, and
    // the mutex guards the body and encoding the two share.
    TestHttpServer server([&](const ReceivedRequest&) {
        std::scoped_lock lock{mutex};
        return TestHttpServer::Reply(200, body, "Content-Encoding: " + encoding + "\r\n");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.encoding} + " " + std::to_string(c.body.size()));
        {
            // The lock must be gone before Run starts. If it were still held, the handler would
            // wait for it while this thread waits for the reply.
            std::scoped_lock lock{mutex};
            body = c.body;
            encoding = c.encoding;
        }
        SendRequestPlan plan = Plan(server, "/z");
        plan.settings.inflate_gzip = c.inflate_setting;
        ASSERT_EQ(Run(plan), 0);
        EXPECT_EQ(res.status_code, 200);
        EXPECT_EQ(BodyText(res), c.expected);
        // The reported length is that of the delivered body, after inflating where that happened,
        // whereas the header block below keeps the length of the compressed one.
        EXPECT_EQ(res.content_length, c.expected.size());
        EXPECT_EQ(log.find("body failed to inflate; returning raw bytes") != std::string::npos, c.failure_line);
        // The header block still describes what the server sent.
        EXPECT_THAT(res.all_headers_blob, HasSubstr("Content-Length: " + std::to_string(c.body.size())));
    }
}

// The limit has to hold wherever the size becomes known: declared up front (4096 against 1000),
// found while reading a body without a length, or found while inflating.
TEST_F(HttpTransferTest, BodiesPastTheLimitFailWithOutOfMemory) {
    const std::string big(4096, 'b');
    TestHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/declared") {
            return TestHttpServer::Reply(200, big);
        }
        if (r.target == "/unframed") {
            return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
        }
        if (r.target == "/exact") {
            return TestHttpServer::Reply(200, big.substr(0, 1000));
        }
        // A decompression bomb: 16 MiB of zeros in a few KiB.
        static const std::string bomb = Gzip(std::string(16u << 20, '\0'));
        // The compressed body is small enough to pass the 1 MiB limit set for this path, so it is
        // the 16 MiB of inflated output that goes over. With the 1000-byte limit of the other
        // paths, the compressed bytes alone would already be too many.
        return TestHttpServer::Reply(200, bomb, "Content-Encoding: gzip\r\n");
    });
    for (const char* path : {"/declared", "/unframed", "/bomb"}) {
        SCOPED_TRACE(path);
        SendRequestPlan plan = Plan(server, path);
        plan.settings.max_body_bytes = path == std::string{"/bomb"} ? (1u << 20) : 1000;
        EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
        // A body over the limit leaves nothing partial behind: no bits, no status and no bytes.
        EXPECT_EQ(bits, 0u);
        EXPECT_EQ(res.status_code, 0);
        EXPECT_TRUE(res.body.empty());
        EXPECT_THAT(log, HasSubstr("limit of"));
    }
    // The limit is inclusive, so a body of exactly 1000 bytes passes.
    SendRequestPlan exact = Plan(server, "/exact");
    exact.settings.max_body_bytes = 1000;
    EXPECT_EQ(Run(exact), 0);
    EXPECT_EQ(res.body.size(), 1000u);
}

TEST_F(HttpTransferTest, ClientFailuresMapToGuestCodesAndResetTheResponse) {
    // Refused: a port held where nothing listens.
    const KqTest::RefusingPort closed;
    const std::uint16_t closed_port = closed.Port();
    ASSERT_NE(closed_port, 0);
    SendRequestPlan plan;
    plan.scheme = "http";
    plan.host = "127.0.0.1";
    plan.port = closed_port;
    plan.path = "/";
    // Stale values are planted so that the checks below prove the failed transfer resets the
    // response, and don't merely find it in its initial state.
    res.status_code = 99;
    res.body = {1, 2, 3};
    EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(res.status_code, 0);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(res.content_length_result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);
    EXPECT_THAT(log, HasSubstr("cpp-httplib failed for GET http://127.0.0.1:" + std::to_string(closed_port) +
                               "/: error=2 (Connection)"));

    // A request whose connection was gone at send time fails the same way without any exchange.
    SendRequestPlan orphan;
    // Scheme, host and port are left at their defaults, so there is no server to connect to.
    orphan.path = "/";
    EXPECT_EQ(Run(orphan), ORBIS_HTTP_ERROR_RESOLVER_ENOHOST);

    // Connect timeout: a listener whose accept queue is full lets no further handshake complete.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // The bind asked for port 0, so the system picked a free port, and getsockname is what reveals
    // it to the connects below.
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // This connection is never accepted. It occupies the queue of the zero-backlog listener and
    // must stay open until the timed run is over, or the run's own connect could complete.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    plan.port = ntohs(addr.sin_port);
    plan.settings.connect_timeout_us = 1; // rounds up to one second
    EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_TIMEOUT);
    ::close(filler);
    ::close(listener);
}

// Both requests reach a listening server and fail later: the first while waiting for a reply, the
// second while still sending. They must not report the code of a refused connection.
TEST_F(HttpTransferTest, ReadTimeoutAndResetMidUploadGiveTheirCodes) {
    // Declared before the server whose handler waits on it, so it is destroyed after that server.
    // The 30-second cap in the handler keeps a failed test from hanging.
    KqTest::Gate release;
    TestHttpServer slow([&](const ReceivedRequest&) {
        release.WaitFor(std::chrono::seconds(30));
        return TestHttpServer::Reply(200, "late");
    });
    SendRequestPlan plan = Plan(slow, "/slow");
    plan.settings.recv_timeout_us = 1;
    EXPECT_EQ(Run(plan), ORBIS_HTTP_ERROR_TIMEOUT);
    // Opened once the client has given up, so the handler can return without waiting out its cap.
    release.Open();

    TestHttpServer reset([](const ReceivedRequest&) { return std::string{}; }, "127.0.0.1", nullptr, true);
    SendRequestPlan upload = Plan(reset, "/upload", ORBIS_HTTP_METHOD_POST);
    // At 16 MiB the upload is far larger than what socket buffers normally take in, so the client
    // is still sending when the connection is reset.
    upload.body.assign(16u << 20, 'u');
    EXPECT_EQ(Run(upload), ORBIS_HTTP_ERROR_BROKEN);
    EXPECT_EQ(res.status_code, 0);
}

// One redirect answer and what must follow from it. With expected_requests at 1 the redirect goes
// back to the game unfollowed and the second_ fields are not checked. With 2, they describe the
// request that arrives at the new location.
struct RedirectCase {
    const char* name;
    int status;
    int method;
    int expected_requests;
    const char* second_verb; // on the wire, for the followed hop
    bool second_has_body;
    bool second_content_type; // the game's Content-Type pair still travels
    int final_status;
};

// A 302 answer to a POST and any 308 are handed back as they are. A 303 turns a POST into a GET
// and drops the body along with its Content-Type, but a HEAD stays a HEAD. A 307 repeats the
// method and the body.
TEST_F(HttpTransferTest, RedirectsFollowTheMethodAndBodyRules) {
    const RedirectCase cases[] = {
        {"302 POST returned", 302, ORBIS_HTTP_METHOD_POST, 1, "", false, false, 302},
        {"303 POST to GET", 303, ORBIS_HTTP_METHOD_POST, 2, "GET", false, false, 200},
        {"303 HEAD stays", 303, ORBIS_HTTP_METHOD_HEAD, 2, "HEAD", false, true, 200},
        {"307 PUT keeps body", 307, ORBIS_HTTP_METHOD_PUT, 2, "PUT", true, true, 200},
        {"301 GET", 301, ORBIS_HTTP_METHOD_GET, 2, "GET", false, true, 200},
        {"308 final", 308, ORBIS_HTTP_METHOD_GET, 1, "", false, true, 308},
    };
    int status = 0;
    std::mutex mutex;
    TestHttpServer server([&](const ReceivedRequest& r) {
        std::scoped_lock lock{mutex};
        if (r.target == "/from") {
            return TestHttpServer::Reply(status, "moved", "Location: /to\r\n");
        }
        return TestHttpServer::Reply(200, "arrived");
    });
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::scoped_lock lock{mutex};
            status = c.status;
        }
        // Requests pile up over all rows, so each row counts from here.
        const std::size_t before = server.Requests().size();
        SendRequestPlan plan = Plan(server, "/from", c.method);
        // All rows share the URL /from. With caching on, the 301 row would leave an entry behind,
        // and the 308 row after it would jump straight to /to without asking the server.
        plan.settings.cache_redirected_connection = false;
        plan.body = {'x', 'y'};
        plan.content_type = "text/x";
        plan.headers.emplace_back("Content-Type", "text/x");
        // A header that has nothing to do with the body must survive the hop, even where
        // Content-Type is dropped.
        plan.headers.emplace_back("X-Keep", "1");
        ASSERT_EQ(Run(plan), 0);
        EXPECT_EQ(res.status_code, c.final_status);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size() - before, static_cast<std::size_t>(c.expected_requests));
        if (c.expected_requests == 2) {
            const ReceivedRequest& hop = requests.back();
            EXPECT_EQ(hop.target, "/to");
            EXPECT_EQ(hop.method, c.second_verb);
            EXPECT_EQ(hop.body, c.second_has_body ? "xy" : "");
            EXPECT_EQ(hop.Count("Content-Type"), c.second_content_type ? 1u : 0u);
            EXPECT_EQ(hop.Header("X-Keep"), "1");
            EXPECT_THAT(log, HasSubstr("redirect: depth=0 status=" + std::to_string(c.status)));
        }
    }
}

// Locations are resolved against the URL that was requested. A Location that is missing or can't
// be used does not fail the call: the 302 itself is returned with its body, and the log gives the
// reason.
TEST_F(HttpTransferTest, RelativeAndNetworkPathLocationsAreResolved) {
    TestHttpServer other([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "other"); });
    const std::string other_port = std::to_string(other.port());
    TestHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/dir/page") {
            return TestHttpServer::Reply(302, "", "Location: next.html\r\n");
        }
        if (r.target == "/dir/list") {
            return TestHttpServer::Reply(302, "", "Location: ?page=2\r\n");
        }
        if (r.target == "/net") {
            // A location starting with two slashes names a new host and port and takes the scheme
            // from the current request.
            return TestHttpServer::Reply(302, "", "Location: //127.0.0.1:" + other_port + "/x\r\n");
        }
        if (r.target == "/login") {
            // The "://" sits inside the query here, so it must not make this path look like an
            // absolute URL.
            return TestHttpServer::Reply(302, "", "Location: /back?return=https://game.test/home\r\n");
        }
        if (r.target == "/bad") {
            return TestHttpServer::Reply(302, "kept", "Location: ftp://files.test/x\r\n");
        }
        if (r.target == "/none") {
            return TestHttpServer::Reply(302, "kept");
        }
        // The target is echoed as the body, so the response itself shows where the redirect led.
        return TestHttpServer::Reply(200, r.target);
    });
    // "next.html" replaces the last path segment, so /dir/page leads to /dir/next.html. A location
    // that is just a query keeps the whole path, so /dir/list leads to /dir/list?page=2.
    const std::pair<const char*, const char*> followed[] = {
        {"/dir/page", "/dir/next.html"},
        {"/dir/list", "/dir/list?page=2"},
        {"/login", "/back?return=https://game.test/home"},
    };
    for (const auto& [from, to] : followed) {
        ASSERT_EQ(Run(Plan(server, from)), 0);
        EXPECT_EQ(res.status_code, 200) << from;
        EXPECT_EQ(BodyText(res), to);
    }
    ASSERT_EQ(Run(Plan(server, "/net")), 0);
    EXPECT_EQ(BodyText(res), "other");
    EXPECT_EQ(other.Requests().at(0).target, "/x");

    ASSERT_EQ(Run(Plan(server, "/bad")), 0);
    EXPECT_EQ(res.status_code, 302);
    EXPECT_EQ(BodyText(res), "kept");
    EXPECT_THAT(log, HasSubstr("302 response Location='ftp://files.test/x' unresolvable"));
    ASSERT_EQ(Run(Plan(server, "/none")), 0);
    EXPECT_EQ(res.status_code, 302);
    EXPECT_THAT(log, HasSubstr("302 response without Location header; returning as-is"));

    SendRequestPlan off = Plan(server, "/dir/page");
    off.settings.auto_redirect = false;
    ASSERT_EQ(Run(off), 0);
    EXPECT_EQ(res.status_code, 302);
}

// The cache is observed through the server's request count: an uncached run of /old costs two
// requests, /old and /new, while a cached one costs just /new. The expected totals of 3, 5, 7 and
// 11 follow from that.
TEST_F(HttpTransferTest, PermanentRedirectsAreCachedPerContextUntilFlushed) {
    TestHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/old") {
            return TestHttpServer::Reply(301, "", "Location: /new\r\n");
        }
        return TestHttpServer::Reply(200, "new");
    });
    const auto targets = [&] {
        std::vector<std::string> out;
        for (const auto& r : server.Requests()) {
            out.push_back(r.target);
        }
        return out;
    };
    ASSERT_EQ(Run(Plan(server, "/old")), 0);
    ASSERT_EQ(Run(Plan(server, "/old")), 0);
    EXPECT_EQ(BodyText(res), "new");
    EXPECT_THAT(log, HasSubstr("redirect: depth=0 cached 301 http://127.0.0.1:"));
    EXPECT_THAT(targets(), testing::ElementsAre("/old", "/new", "/new"));

    // Another context does not see it.
    const int other_ctx = sceHttpInit(0, 0, 4096);
    SendRequestPlan other = Plan(server, "/old");
    other.ctx_id = other_ctx;
    ASSERT_EQ(Run(other), 0);
    // The other context has no entry, so its run adds two requests to the three before.
    EXPECT_EQ(targets().size(), 5u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(sceHttpRedirectCacheFlush(ctx), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("flushed 1 cached 301 redirect(s) for ctxId="));
    ASSERT_EQ(Run(Plan(server, "/old")), 0);
    // After the flush /old is asked for again, which takes the total from 5 to 7 and puts "/old"
    // at index 5.
    EXPECT_EQ(targets().size(), 7u);
    EXPECT_EQ(targets()[5], "/old");

    // With the switch off nothing is stored or looked up.
    EXPECT_EQ(sceHttpRedirectCacheFlush(ctx), 0);
    // The run after the first flush stored the redirect again, which is why the cache was flushed
    // once more. Both runs here then cost two requests each, 7 plus 4 making 11.
    SendRequestPlan uncached = Plan(server, "/old");
    uncached.settings.cache_redirected_connection = false;
    ASSERT_EQ(Run(uncached), 0);
    ASSERT_EQ(Run(uncached), 0);
    EXPECT_EQ(targets().size(), 11u);
    {
        // This lock lives in its own block, so it is released before the transfer and the
        // sceHttpTerm call that follow.
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_EQ(state.redirect_cache_301.count(ctx), 0u);
    }
    // The context's end takes its entries with it.
    ASSERT_EQ(Run(other), 0);
    EXPECT_EQ(sceHttpTerm(other_ctx), 0);
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    EXPECT_EQ(state.redirect_cache_301.count(other_ctx), 0u);
}

TEST_F(HttpTransferTest, FiveCachedHopsUseUpTheRedirectDepth) {
    TestHttpServer server([](const ReceivedRequest& r) {
        // Reads a single digit, so the paths in this test must stay within /c0 to /c9.
        const int n = r.target[2] - '0'; // "/c<n>"
        if (n < 6) {
            return TestHttpServer::Reply(301, "", "Location: /c" + std::to_string(n + 1) + "\r\n");
        }
        return TestHttpServer::Reply(200, "end");
    });
    ASSERT_EQ(Run(Plan(server, "/c0")), 0);
    // /c0 to /c5 are requested. The answer from /c5 points to /c6, but the five redirects are used
    // up, so that 301 is the final response and /c6 is never reached.
    EXPECT_EQ(server.Requests().size(), 6u); // the first request and five redirects
    EXPECT_EQ(res.status_code, 301);
    EXPECT_THAT(log, HasSubstr("redirect depth limit (5) reached; returning final response status=301"));

    ASSERT_EQ(Run(Plan(server, "/c0")), 0);
    // The second run takes the hops from /c0 to /c5 out of the cache and sends one request, to
    // /c5. Cached hops count towards the limit just like real ones, otherwise a loop of cached
    // entries would have no end. Depth is counted from 0, so depth=4 in the log is the fifth hop.
    ASSERT_EQ(server.Requests().size(), 7u);
    EXPECT_EQ(server.Requests().back().target, "/c5");
    EXPECT_EQ(res.status_code, 301);
    EXPECT_THAT(log, HasSubstr("redirect: depth=4 cached 301"));
    EXPECT_THAT(log, HasSubstr("redirect depth limit (5) reached"));
}

// The same headers are sent through two redirects. The one within the origin must keep them all.
// The one to another host and port must drop the credentials, both those with standard names and
// those with names such as X-Api-Key or X-Session-Id.
TEST_F(HttpTransferTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
    TestHttpServer elsewhere([](const ReceivedRequest&) { return TestHttpServer::Reply(200, "elsewhere"); },
                             "127.0.0.2");
    const std::string elsewhere_url = "http://127.0.0.2:" + std::to_string(elsewhere.port());
    TestHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/same") {
            return TestHttpServer::Reply(302, "", "Location: /landing\r\n");
        }
        if (r.target == "/away") {
            return TestHttpServer::Reply(301, "", "Location: " + elsewhere_url + "/landing\r\n");
        }
        return TestHttpServer::Reply(200, "home");
    });
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"Authorization", "Bearer a"}, {"Proxy-Authorization", "Basic b"}, {"Cookie", "c=d"},
        {"Set-Cookie", "e=f"},         {"X-KQ-Token", "t"},                {"X-Auth-Token", "u"},
        {"X-Api-Key", "k"},            {"X-Session-Id", "s"},              {"X-Password", "p"},
        {"X-Client-Secret", "q"},
    };
    SendRequestPlan plan = Plan(server, "/same");
    plan.headers.insert(plan.headers.end(), secrets.begin(), secrets.end());
    // A Host header set by the game names the first server, so after the move to the other origin
    // it has to be replaced with the new host and port.
    plan.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(server.port()));
    // An ordinary header shows that the hop filters by name and doesn't simply drop all the game's
    // headers.
    plan.headers.emplace_back("X-Plain", "kept");
    ASSERT_EQ(Run(plan), 0);
    for (const auto& [name, value] : secrets) {
        EXPECT_EQ(server.Requests().back().Header(name), value) << name << " stays on the same origin";
    }

    plan.path = "/away";
    for (int round = 0; round < 2; ++round) { // the second round takes the hop from the 301 cache
        SCOPED_TRACE(round);
        ASSERT_EQ(Run(plan), 0);
        EXPECT_EQ(BodyText(res), "elsewhere");
        // The plan still holds the full header list in both rounds, so the credentials must be
        // removed on the cached path as well as after a live 301.
        const ReceivedRequest arrived = elsewhere.Requests().back();
        for (const auto& [name, value] : secrets) {
            EXPECT_EQ(arrived.Count(name), 0u) << name;
        }
        EXPECT_EQ(arrived.Header("X-Plain"), "kept");
        EXPECT_EQ(arrived.Header("Host"), "127.0.0.2:" + std::to_string(elsewhere.port()));
    }
    // The log holds the last run alone, so this confirms that the second round really used the
    // cache.
    EXPECT_THAT(log, HasSubstr("cached 301"));
}

} // namespace http_transfer_test
} // namespace Libraries::Http
