#include <gtest/gtest.h>

#include "core/libraries/network/http_settings.h"
#include "core/libraries/network/http_text.h"

namespace Libraries::Http {
namespace http_text_test {

TEST(HttpText, DefaultUserAgent) {
    EXPECT_EQ(BuildLibhttpUserAgent(""), "libhttp/14.00 (PlayStation 4)");
    EXPECT_EQ(BuildLibhttpUserAgent("MyGame/1.0"), "MyGame/1.0 libhttp/14.00 (PlayStation 4)");
}

TEST(HttpText, OneRuleDecidesWhichHeadersAreSecret) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        // The named ones, whole and in any case.
        {"Authorization", true}, {"AUTHORIZATION", true}, {"proxy-authorization", true}, {"Cookie", true},
        {"cookie", true}, {"Set-Cookie", true}, {"SET-COOKIE", true},
        // Any name holding one of the words.
        {"X-Password", true}, {"x-PASSWORD-hash", true}, {"X-Client-Secret", true}, {"secret", true},
        {"X-KQ-Token", true}, {"X-Api-Key", true}, {"Keyring", true}, {"X-Auth", true},
        {"WWW-Authenticate", true}, {"Session-Id", true}, {"X-SESSIONID", true},
        // Near misses stay visible.
        {"Cookie2", false}, {" Cookie", false}, {"Set-Cookie ", false}, {"X-Cookie-Note", false},
        {"Accept", false}, {"Content-Type", false}, {"User-Agent", false}, {"Host", false},
        {"X-Pass", false}, {"X-Tok", false}, {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSecretHeaderName(c.name), c.secret) << '"' << c.name << '"';
    }
}

TEST(HttpText, StatusLabelsAndMethodNames) {
    EXPECT_EQ(HttpStatusLabel(0), "0 (no status)");
    EXPECT_EQ(HttpStatusLabel(200), "200 OK");
    EXPECT_EQ(HttpStatusLabel(301), "301 Moved Permanently");
    EXPECT_EQ(HttpStatusLabel(503), "503 Service Unavailable");
    EXPECT_EQ(HttpStatusLabel(418), "418");
    EXPECT_EQ(HttpStatusLabel(-1), "-1");
    EXPECT_EQ(kHttpMethodNames[0], "GET");
    EXPECT_EQ(kHttpMethodNames[8], "CUSTOM");
}

TEST(HttpText, LoggedUrlsLoseUserInformationAndQueryValues) {
    EXPECT_EQ(RedactUrlForLog("https://user:secret@host:8/p?token=abc&x=1&flag#frag"),
              "https://***@host:8/p?token=***&x=***&***#frag");
    EXPECT_EQ(RedactUrlForLog("http://host/a/b"), "http://host/a/b");
    EXPECT_EQ(RedactUrlForLog("/path?k=v"), "/path?k=***");
    EXPECT_EQ(RedactUrlForLog("http://host/p@x"), "http://host/p@x");
}

TEST(HttpSettings, TemplateDefaultsAndTimeoutRounding) {
    const HttpSettings settings = HttpSettings::NewTemplate(false);
    EXPECT_TRUE(settings.auto_redirect);
    EXPECT_TRUE(settings.inflate_gzip);
    EXPECT_TRUE(settings.cache_redirected_connection);
    EXPECT_FALSE(settings.accept_encoding_gzip);
    EXPECT_FALSE(settings.nonblock);
    EXPECT_EQ(settings.ssl_flags, 0xA5u);
    EXPECT_TRUE(HttpSettings::NewTemplate(true).accept_encoding_gzip);

    EXPECT_EQ(TransferTimeout(1, kDefaultConnectTimeout).count(), 1);
    EXPECT_EQ(TransferTimeout(1000000, kDefaultConnectTimeout).count(), 1);
    EXPECT_EQ(TransferTimeout(1000001, kDefaultConnectTimeout).count(), 2);
    EXPECT_EQ(TransferTimeout(0xFFFFFFFFu, kDefaultRecvTimeout).count(), 4295);
    EXPECT_EQ(TransferTimeout(0, kDefaultConnectTimeout).count(), 30);
    EXPECT_EQ(TransferTimeout(0, kDefaultSendTimeout).count(), 120);
}

TEST(HttpSettings, ChildrenCopyAtCreationOnly) {
    HttpSettings template_settings = HttpSettings::NewTemplate(false);
    template_settings.proxy_host = "proxy.test";
    HttpSettings connection = template_settings;
    template_settings.auto_redirect = false;
    template_settings.proxy_host[0] = 'P';
    EXPECT_TRUE(connection.auto_redirect);
    EXPECT_EQ(connection.proxy_host, "proxy.test");
    const HttpSettings later = template_settings;
    EXPECT_FALSE(later.auto_redirect);
}

} // namespace http_text_test
} // namespace Libraries::Http
