#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_state.h"

namespace Libraries::Http {
namespace http_state_test {

// The library state is process-wide: every test starts from a terminated library, with the id
// counters wherever earlier tests left them.
class HttpStateTest : public testing::Test {
protected:
    void SetUp() override {
        // No host overrides: connections keep the hosts the tests name.
        setenv("PELORIN_HTTP_HOST_OVERRIDES_JSON", "/nonexistent/host_overrides.json", 1);
        TerminateAll();
    }
    void TearDown() override { TerminateAll(); }

    static void TerminateAll() {
        std::vector<int> contexts;
        {
            HttpState& state = GetHttpState();
            std::scoped_lock lock{state.m_mutex};
            contexts.assign(state.active_contexts.begin(), state.active_contexts.end());
        }
        for (int ctx : contexts) {
            sceHttpTerm(ctx);
        }
    }

    static std::shared_ptr<HttpRequest> Request(int id) {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        const auto it = state.requests.find(id);
        return it == state.requests.end() ? nullptr : it->second;
    }

    static HttpConnection Connection(int id) {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        return state.connections.at(id);
    }

    // A context, a template and an http connection to h:80.
    void MakeChain() {
        ctx = sceHttpInit(0, 0, 64 * 1024);
        ASSERT_GT(ctx, 0);
        tmpl = sceHttpCreateTemplate(ctx, "agent", 2, 0);
        ASSERT_GT(tmpl, 0);
        conn = sceHttpCreateConnection(tmpl, "h", "http", 80, 1);
        ASSERT_GT(conn, 0);
    }

    int ctx = 0;
    int tmpl = 0;
    int conn = 0;
};

TEST_F(HttpStateTest, EveryOperationAnswersBeforeInitUntilInit) {
    const int calls[] = {
        sceHttpTerm(1),
        sceHttpCreateTemplate(1, nullptr, 1, 0),
        sceHttpCreateConnection(1, "h", "http", 80, 0),
        sceHttpCreateConnectionWithURL(1, "http://h/", true),
        sceHttpCreateRequest(1, 0, "/", 0),
        sceHttpCreateRequestWithURL(1, 0, "http://h/", 0),
        sceHttpCreateRequest2(1, "GET", "/", 0),
        sceHttpCreateRequestWithURL2(1, "GET", "http://h/", 0),
        sceHttpDeleteTemplate(1),
        sceHttpDeleteConnection(1),
        sceHttpDeleteRequest(1),
    };
    for (int rc : calls) {
        EXPECT_EQ(rc, ORBIS_HTTP_ERROR_BEFORE_INIT);
    }
}

TEST_F(HttpStateTest, IdsRiseByOneAcrossKindsWithoutGapsAndSurviveTermination) {
    EXPECT_EQ(sceHttpInit(0, 0, 0), ORBIS_KERNEL_ERROR_EINVAL);
    MakeChain();
    const int first = tmpl;
    EXPECT_EQ(conn, first + 1);
    // Failed creates in between take no id.
    EXPECT_EQ(sceHttpCreateConnection(tmpl, "h", "ftp", 21, 0), ORBIS_HTTP_ERROR_UNKNOWN_SCHEME);
    EXPECT_EQ(sceHttpCreateRequestWithURL(conn, ORBIS_HTTP_METHOD_OPTIONS, "http://h/", 0),
              ORBIS_HTTP_ERROR_UNKNOWN_METHOD);
    EXPECT_EQ(sceHttpCreateTemplate(ctx + 100, nullptr, 1, 0), ORBIS_HTTP_ERROR_INVALID_ID);
    const int req1 = sceHttpCreateRequest(conn, 0, "/", 0);
    const int req2 = sceHttpCreateRequest(conn, 0, "/", 0);
    EXPECT_EQ(req1, first + 2);
    EXPECT_EQ(req2, first + 3);

    // A second context is usable; terminating one keeps the library up.
    const int ctx2 = sceHttpInit(0, 0, 1);
    EXPECT_EQ(ctx2, ctx + 1);
    EXPECT_EQ(sceHttpTerm(ctx), 0);
    EXPECT_EQ(sceHttpTerm(ctx), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_NE(Request(req1), nullptr);
    EXPECT_EQ(sceHttpTerm(ctx2), 0);
    EXPECT_EQ(sceHttpDeleteRequest(req1), ORBIS_HTTP_ERROR_BEFORE_INIT);

    // Counters are not reset by the full termination.
    const int ctx3 = sceHttpInit(0, 0, 1);
    EXPECT_EQ(ctx3, ctx2 + 1);
    EXPECT_EQ(sceHttpCreateTemplate(ctx3, nullptr, 1, 0), req2 + 1);
    EXPECT_EQ(Request(req1), nullptr);
}

TEST_F(HttpStateTest, IdsOfOneKindAreUnknownToTheOthers) {
    MakeChain();
    const int req = sceHttpCreateRequest(conn, 0, "/", 0);
    EXPECT_EQ(sceHttpCreateConnection(conn, "h", "http", 80, 0), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpCreateRequest(tmpl, 0, "/", 0), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpDeleteTemplate(conn), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpDeleteConnection(req), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpDeleteRequest(tmpl), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpTerm(tmpl + 1000), ORBIS_HTTP_ERROR_INVALID_ID);
    // Parents go without their children; the child stays usable and then goes stale.
    EXPECT_EQ(sceHttpDeleteTemplate(tmpl), 0);
    EXPECT_EQ(sceHttpDeleteConnection(conn), 0);
    EXPECT_EQ(sceHttpDeleteRequest(req), 0);
    EXPECT_EQ(sceHttpDeleteRequest(req), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpDeleteTemplate(tmpl), ORBIS_HTTP_ERROR_INVALID_ID);
}

TEST_F(HttpStateTest, ConnectionChecksAndUrls) {
    MakeChain();
    EXPECT_EQ(sceHttpCreateConnection(tmpl, nullptr, "http", 80, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateConnection(tmpl, "h", nullptr, 80, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateConnection(tmpl, "h\r\nX-Evil: 1", "http", 80, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);

    const int secure = sceHttpCreateConnection(tmpl, "host.test", "HTTPS", 443, 0);
    ASSERT_GT(secure, 0);
    EXPECT_EQ(Connection(secure).scheme, "https");
    EXPECT_TRUE(Connection(secure).is_secure);
    EXPECT_EQ(Connection(secure).url, "https://host.test:443");
    const int port0 = sceHttpCreateConnection(tmpl, "h", "http", 0, 0);
    EXPECT_EQ(Connection(port0).url, "http://h:0");
    EXPECT_FALSE(Connection(port0).keep_alive);
    EXPECT_TRUE(Connection(conn).keep_alive);

    struct UrlCase {
        const char* url;
        int result; // 0: created
        const char* host;
        std::uint16_t port;
    };
    const UrlCase cases[] = {
        {"http://a.test/x?y=1", 0, "a.test", 80},
        {"HTTPS://b.test:8443/", 0, "b.test", 8443},
        {nullptr, ORBIS_HTTP_ERROR_INVALID_URL, nullptr, 0},
        {"ftp://c.test/", ORBIS_HTTP_ERROR_UNKNOWN_SCHEME, nullptr, 0},
        {"http://a.test/\r\nHost: evil", ORBIS_HTTP_ERROR_INVALID_VALUE, nullptr, 0},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url != nullptr ? c.url : "(null)");
        const int id = sceHttpCreateConnectionWithURL(tmpl, c.url, true);
        if (c.result != 0) {
            EXPECT_EQ(id, c.result);
            continue;
        }
        ASSERT_GT(id, 0);
        EXPECT_EQ(Connection(id).hostname, c.host);
        EXPECT_EQ(Connection(id).port, c.port);
        EXPECT_EQ(Connection(id).url, c.url); // kept as given
    }
}

TEST_F(HttpStateTest, RequestUrlsMethodsAndChecks) {
    MakeChain();
    struct PathCase {
        const char* path;
        const char* url;
    };
    for (const PathCase& c : {PathCase{"index.html", "http://h:80/index.html"}, PathCase{"/a", "http://h:80/a"},
                              PathCase{"", "http://h:80"}}) {
        const int id = sceHttpCreateRequest(conn, ORBIS_HTTP_METHOD_GET, c.path, 7);
        ASSERT_GT(id, 0);
        EXPECT_EQ(Request(id)->url, c.url);
        EXPECT_EQ(Request(id)->content_length, 7u);
        EXPECT_EQ(Request(id)->state, HttpRequestState::Created);
        EXPECT_EQ(Request(id)->res.content_length_result, ORBIS_HTTP_ERROR_NO_CONTENT_LENGTH);
    }
    EXPECT_EQ(sceHttpCreateRequest(conn, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequest(conn, 0, "/a\nb", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The path is checked before the method.
    EXPECT_EQ(sceHttpCreateRequest(conn, 3, "/a\rb", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequestWithURL(conn, 0, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpCreateRequestWithURL(conn, 0, "http://h/\r\nX: 1", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    for (int method : {-1, 3, 7, 9}) {
        EXPECT_EQ(sceHttpCreateRequestWithURL(conn, method, "http://h/", 0), ORBIS_HTTP_ERROR_UNKNOWN_METHOD) << method;
    }
    const int custom = sceHttpCreateRequestWithURL(conn, ORBIS_HTTP_METHOD_CUSTOM, "http://h/", 0);
    ASSERT_GT(custom, 0);
    EXPECT_EQ(Request(custom)->method_str, "");

    struct TextCase {
        const char* text;
        int method;
    };
    for (const TextCase& c : {TextCase{"OPTIONS", 8}, TextCase{"get", 8}, TextCase{"PUT", 4}, TextCase{"PATCH", 8}}) {
        const int by_path = sceHttpCreateRequest2(conn, c.text, "/p", 0);
        const int by_url = sceHttpCreateRequestWithURL2(conn, c.text, "http://h/q", 0);
        ASSERT_GT(by_path, 0);
        ASSERT_GT(by_url, 0);
        EXPECT_EQ(Request(by_path)->method, c.method);
        EXPECT_EQ(Request(by_path)->method_str, c.text);
        EXPECT_EQ(Request(by_path)->url, "http://h:80/p");
        EXPECT_EQ(Request(by_url)->method, c.method);
        EXPECT_EQ(Request(by_url)->url, "http://h/q");
    }
    EXPECT_EQ(sceHttpCreateRequest2(conn, nullptr, "/p", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequest2(conn, nullptr, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequestWithURL2(conn, "GET\r\nX: 1", "http://h/", 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpCreateRequestWithURL2(conn, "GET", nullptr, 0), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpCreateRequestWithURL2(tmpl, "GET", "http://h/", 0), ORBIS_HTTP_ERROR_INVALID_ID);
}

TEST_F(HttpStateTest, EntryLinesRedactUserinfoAndQueryValues) {
    MakeChain();
    testing::internal::CaptureStderr();
    const int c = sceHttpCreateConnectionWithURL(tmpl, "https://player:hunter2@api.test/login?session=SECRET", true);
    sceHttpCreateRequestWithURL2(c, "POST", "https://api.test/x?ticket=SECRET", 0);
    sceHttpCreateRequest(c, 0, "/y?token=SECRET", 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(c, 0);
    EXPECT_THAT(log, testing::HasSubstr("api.test"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("hunter2")));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("SECRET")));
}

TEST_F(HttpStateTest, SettingsAreCopiedAtCreationOnly) {
    MakeChain();
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        state.templates.at(tmpl).settings.auto_redirect = false;
        state.templates.at(tmpl).epoll_id = 99;
    }
    const int conn2 = sceHttpCreateConnection(tmpl, "h", "http", 80, 0);
    const int req = sceHttpCreateRequest(conn2, 0, "/", 0);
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        state.templates.at(tmpl).settings.auto_redirect = true;
        state.templates.at(tmpl).epoll_id = 0;
        state.connections.at(conn2).settings.nonblock = true;
    }
    EXPECT_TRUE(Connection(conn).settings.auto_redirect); // made before the change
    EXPECT_FALSE(Connection(conn2).settings.auto_redirect);
    EXPECT_EQ(Connection(conn2).epoll_id, 99);
    EXPECT_FALSE(Request(req)->settings.auto_redirect);
    EXPECT_EQ(Request(req)->epoll_id, 99);
    EXPECT_FALSE(Request(req)->settings.nonblock);
}

// A thread waiting on a request's condition variable is woken by the delete or by the last
// termination and finds the request aborted.
TEST_F(HttpStateTest, DeleteAndTermWakeWaitersWhoFindTheRequestAborted) {
    for (bool by_term : {false, true}) {
        SCOPED_TRACE(by_term ? "term" : "delete");
        MakeChain();
        const int req = sceHttpCreateRequest(conn, 0, "/", 0);
        std::shared_ptr<HttpRequest> request = Request(req);
        HttpState& state = GetHttpState();
        std::atomic<bool> waiting{false};
        HttpRequestState seen = HttpRequestState::Created;
        std::thread waiter{[&] {
            std::unique_lock lock{state.m_mutex};
            request->state = HttpRequestState::Sending;
            waiting = true;
            request->cv.wait(lock, [&] { return request->state == HttpRequestState::Aborted; });
            seen = request->state;
        }};
        while (!waiting) {
            std::this_thread::yield();
        }
        EXPECT_EQ(by_term ? sceHttpTerm(ctx) : sceHttpDeleteRequest(req), 0);
        waiter.join();
        EXPECT_EQ(seen, HttpRequestState::Aborted);
        EXPECT_TRUE(request->deleted);
        EXPECT_EQ(Request(req), nullptr);
        TerminateAll();
    }
}

TEST_F(HttpStateTest, ConcurrentCreateDeleteAndTerm) {
    MakeChain();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                const int c = sceHttpCreateConnectionWithURL(tmpl, "http://a.test/x", true);
                const int r = sceHttpCreateRequest2(c, "GET", "/y", 0);
                sceHttpDeleteRequest(r);
                sceHttpDeleteConnection(c);
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        const int extra = sceHttpInit(0, 0, 1);
        ASSERT_GT(extra, 0);
        EXPECT_EQ(sceHttpTerm(extra), 0);
    }
    EXPECT_EQ(sceHttpTerm(ctx), 0);
    stop = true;
    for (std::thread& w : workers) {
        w.join();
    }
    HttpState& state = GetHttpState();
    std::scoped_lock lock{state.m_mutex};
    EXPECT_FALSE(state.inited);
    EXPECT_TRUE(state.requests.empty());
    EXPECT_TRUE(state.connections.empty());
}

} // namespace http_state_test
} // namespace Libraries::Http
