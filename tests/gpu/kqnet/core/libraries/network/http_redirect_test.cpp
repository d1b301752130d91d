// Redirect rules without a network: which answers are followed, where a Location leads (checked
// against Python's urljoin), and what happens to the headers on the way.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_redirect.h"
#include "core/libraries/network/http_state.h"

#include "redirect_oracle.inc"

namespace Libraries::Http {
namespace http_redirect_test {

// Goes through each status from 100 to 599 with each method. POST is followed only on 303, where
// the next hop becomes GET; on 300, 301, 302 and 307 the other methods are followed and stay as
// they are.
TEST(HttpRedirectRules, FollowableStatusesAndTheMethodOfTheNextHop) {
    for (int status = 100; status < 600; ++status) {
        // Counting from GET to CUSTOM relies on the method constants being consecutive numbers
        // with these two at the ends.
        for (int method = ORBIS_HTTP_METHOD_GET; method <= ORBIS_HTTP_METHOD_CUSTOM; ++method) {
            const bool redirect = status == 300 || status == 301 || status == 302 || status == 303 || status == 307;
            const bool expected = redirect && (status == 303 || method != ORBIS_HTTP_METHOD_POST);
            EXPECT_EQ(IsFollowableRedirect(status, method), expected) << status << " " << method;
            // HEAD stays HEAD on 303, so that the next hop still asks for no body. For statuses
            // that are not redirects the method must come back unchanged as well.
            const int next = status == 303 && method != ORBIS_HTTP_METHOD_HEAD ? ORBIS_HTTP_METHOD_GET : method;
            EXPECT_EQ(MethodAfterRedirect(status, method), next) << status << " " << method;
        }
    }
}

// Each row of the oracle table holds a base, a Location and the expected parts.
TEST(HttpRedirectRules, LocationsResolveAsPythonsUrljoinDoes) {
    for (const RedirectOracle& c : kRedirectOracle) {
        SCOPED_TRACE(std::string{c.base_scheme} + "://" + c.base_host + ":" + std::to_string(c.base_port) +
                     c.base_path + " + '" + c.location + "'");
        const auto got = ResolveRedirectLocation(c.base_scheme, c.base_host, c.base_port, c.base_path, c.location);
        // Stops at the first disagreement about whether there is a target; the parts are compared
        // only when one exists.
        ASSERT_EQ(got.has_value(), c.resolvable);
        if (got) {
            EXPECT_EQ(got->scheme, c.scheme);
            EXPECT_EQ(got->host, c.host);
            EXPECT_EQ(got->port, c.port);
            EXPECT_EQ(got->path, c.path);
        }
    }
}

// These rows state their expected path by hand, and all start from http, host h and port 80. In
// "/a/b" with "x//y/../z" the dot segment removes only y, which leaves "/a/x//z" with its empty
// segment.
TEST(HttpRedirectRules, LocationsUrljoinCannotJudge) {
    struct Case {
        const char* base_path;
        const char* location;
        const char* path; // nullptr: unresolvable
    };
    const Case cases[] = {
        {"/a//b/c", "d", "/a//b/d"},   // empty segments are kept (urljoin drops them)
        {"/a/b", "x//y/../z", "/a/x//z"},
        {"/b/c/d", "..//x", "/b//x"},
        {"/a/b", "https:///nohost", nullptr}, // an empty authority is no host
        {"/a/b", "?", "/a/b?"},        // an empty query stays (urljoin drops it)
        {"/a/b?q#frag", "#x", "/a/b?q"}, // fragments never travel
        {"/a/b", "", nullptr},           // no Location is no target
        {"//not-a-host/p", "x", "//not-a-host/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.base_path} + " + " + c.location);
        const auto got = ResolveRedirectLocation("http", "h", 80, c.base_path, c.location);
        ASSERT_EQ(got.has_value(), c.path != nullptr);
        if (got) {
            // A base path that starts with two slashes is still a path: the row with
            // "//not-a-host/p" must stay on h.
            EXPECT_EQ(got->host, "h");
            EXPECT_EQ(got->path, c.path);
        }
    }
    // A line break in the host, a port above 65535 and an unfinished IPv6 address give no target
    // at all rather than a repaired one.
    EXPECT_FALSE(ResolveRedirectLocation("http", "h", 80, "/", "http://h\r\nX: y/"));
    EXPECT_FALSE(ResolveRedirectLocation("http", "h", 80, "/", "http://h:65536/"));
    EXPECT_FALSE(ResolveRedirectLocation("http", "h", 80, "/", "http://[zz/"));
    // No current place (a request without connection): only absolute Locations lead anywhere.
    EXPECT_FALSE(ResolveRedirectLocation("", "", 0, "/", "next"));
}

// The port is written even when it is the default of the scheme, and the host keeps its case.
TEST(HttpRedirectRules, CacheKeyAlwaysCarriesThePortAndKeepsEverythingElse) {
    EXPECT_EQ(Make301CacheKey("http", "Example.test", 80, "/a?b=c"), "http://Example.test:80/a?b=c");
    EXPECT_EQ(Make301CacheKey("https", "h", 443, "/"), "https://h:443/");
}

// Eight of the eleven pairs carry credentials, under names in mixed case. They are dropped
// together as soon as scheme, host or port differs from the old place http, h, 8080, and stay when
// all three are the same.
TEST(HttpRedirectRules, HeadersLoseCredentialsOnAnyChangeOfOriginAndFollowTheHost) {
    const HeaderList original = {
        {"Authorization", "a"}, {"proxy-authorization", "b"}, {"COOKIE", "c"},    {"X-KQ-Token", "d"},
        {"X-Auth-Token", "e"},  {"X-Api-Key", "f"},           {"Session-Id", "g"}, {"X-Password", "i"},
        {"Host", "h:8080"},     {"Accept", "*/*"},            {"host", "h:8080"},
    };
    struct Case {
        ResolvedRedirect to;
        std::size_t dropped;
        // The port is left out when it is the default of the new scheme: https on 443 gives
        // "other", while https on 80 gives "other:80".
        const char* host; // the Host pairs afterwards
    };
    const Case cases[] = {
        {{"http", "h", 8080, "/x"}, 0, "h:8080"},  // same origin
        {{"https", "h", 8080, "/x"}, 8, "h:8080"}, // scheme change only: Host stays
        {{"http", "h", 8081, "/x"}, 8, "h:8081"},
        {{"http", "other", 80, "/x"}, 8, "other"},
        {{"https", "other", 443, "/x"}, 8, "other"},
        {{"https", "other", 80, "/x"}, 8, "other:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to.scheme + "://" + c.to.host + ":" + std::to_string(c.to.port));
        // A fresh copy for each row, since the call edits the list in place.
        HeaderList headers = original;
        EXPECT_EQ(RetargetRedirectHeaders(headers, "http", "h", 8080, c.to), c.dropped);
        EXPECT_EQ(headers.size(), original.size() - c.dropped);
        for (const auto& [name, value] : headers) {
            if (name == "Host" || name == "host") {
                EXPECT_EQ(value, c.host);
            }
        }
        // Accept is second to last both in the full list of eleven, at index 9, and in the three
        // pairs left after dropping eight, at index 1.
        EXPECT_EQ(headers[headers.size() - 2].first, "Accept"); // order kept
    }
    HeaderList without_host = {{"Accept", "*/*"}};
    RetargetRedirectHeaders(without_host, "http", "h", 80, {"http", "other", 80, "/"});
    EXPECT_EQ(without_host.size(), 1u); // no Host pair is added
}

// The first two calls expect an uninitialised library, so no context may be alive in the process
// when this test starts.
TEST(HttpRedirectRules, ExportsCheckInitAndIdsAndSetTheSwitchAtEachLevel) {
    // Before any context.
    EXPECT_EQ(sceHttpRedirectCacheFlush(1), ORBIS_HTTP_ERROR_BEFORE_INIT);
    EXPECT_EQ(sceHttpCacheRedirectedConnectionEnabled(1, 0), ORBIS_HTTP_ERROR_BEFORE_INIT);
    const int ctx = sceHttpInit(0, 0, 4096);
    ASSERT_GT(ctx, 0);
    const int tmpl = sceHttpCreateTemplate(ctx, nullptr, 1, 0);
    EXPECT_EQ(sceHttpRedirectCacheFlush(ctx + 1000), ORBIS_HTTP_ERROR_INVALID_ID);
    EXPECT_EQ(sceHttpRedirectCacheFlush(ctx), 0);
    EXPECT_EQ(sceHttpCacheRedirectedConnectionEnabled(tmpl + 1000, 1), ORBIS_HTTP_ERROR_INVALID_ID);
    // Switched off on the template before the connection is made, because a connection takes its
    // settings from the template at that moment.
    EXPECT_EQ(sceHttpCacheRedirectedConnectionEnabled(tmpl, 0), 0);
    const int conn = sceHttpCreateConnection(tmpl, "h", "http", 80, 0);
    {
        HttpState& state = GetHttpState();
        // The inner block gives the lock back before the next exported function is called.
        std::scoped_lock lock{state.m_mutex};
        EXPECT_FALSE(state.templates.at(tmpl).settings.cache_redirected_connection);
        EXPECT_FALSE(state.connections.at(conn).settings.cache_redirected_connection); // copied at creation
    }
    // A value other than 0 or 1 counts as on.
    EXPECT_EQ(sceHttpCacheRedirectedConnectionEnabled(conn, 7), 0);
    {
        HttpState& state = GetHttpState();
        std::scoped_lock lock{state.m_mutex};
        EXPECT_TRUE(state.connections.at(conn).settings.cache_redirected_connection);
    }
    EXPECT_EQ(sceHttpTerm(ctx), 0);
}

} // namespace http_redirect_test
} // namespace Libraries::Http
