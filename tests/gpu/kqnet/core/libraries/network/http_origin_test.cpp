// The online layer's reading of a base URL and its rule for where a secret may travel in the
// clear, with the host's own address parser (inet_pton) as the judge of what is an address.
#include <arpa/inet.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/libraries/network/http_origin.h"

namespace http_origin_test {

using Libraries::Http::IsLoopbackHost;
using Libraries::Http::Origin;
using Libraries::Http::OriginOf;
using Libraries::Http::ParseOrigin;
using Libraries::Http::SameOrigin;
using Libraries::Http::SecretMayTravel;

TEST(HttpOrigin, BaseUrlsAreReadStrictly) {
    const struct {
        // A string_view rather than a C string, so that a row can hold a NUL byte: the row of 19
        // bytes reaches the parser whole, where a C string would end inside the brackets.
        std::string_view url;
        bool valid;
        const char* scheme;
        const char* host;
        int port;
    } cases[] = {
        {"https://emberhall.example:18671", true, "https", "emberhall.example", 18671},
        {"HTTP://Service.Example/np/", true, "http", "Service.Example", 80},
        {"https://127.0.0.1?x", true, "https", "127.0.0.1", 443},
        {"http://[::1]:8080#f", true, "http", "::1", 8080},
        {"http://svc_1.lan:65535", true, "http", "svc_1.lan", 65535},
        {"http://127.0.0.1@evil.example/", false, "", "", 0},
        {"http://user:pw@127.0.0.1/", false, "", "", 0},
        {"http://127.0.0.1:0", false, "", "", 0},
        {"http://127.0.0.1:65536", false, "", "", 0},
        {"http://127.0.0.1:+80", false, "", "", 0},
        {"http://127.0.0.1:", false, "", "", 0},
        {"http://127.0.0.1:80x", false, "", "", 0},
        {"http://127.0.0.1\\@evil.example", false, "", "", 0},
        {"http://evil.example%2f@127.0.0.1", false, "", "", 0},
        {"http://[::1", false, "", "", 0},
        {"http://[not-v6]:80", false, "", "", 0},
        {"http://[::1]x", false, "", "", 0},
        {std::string_view{"http://[::1\0:44]:80", 19}, false, "", "", 0},
        {"http://", false, "", "", 0},
        {"ftp://127.0.0.1", false, "", "", 0},
        {"127.0.0.1:80", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const auto& c : cases) {
        const Origin o = ParseOrigin(c.url);
        EXPECT_EQ(o.valid, c.valid) << c.url;
        // In rejected rows the empty strings and the 0 only fill the columns; nothing is claimed
        // about the parts of an invalid origin.
        if (c.valid) {
            EXPECT_EQ(o.scheme, c.scheme) << c.url;
            EXPECT_EQ(o.host, c.host) << c.url;
            EXPECT_EQ(o.port, c.port) << c.url;
        }
    }
}

// A host counts as loopback only when the whole text is such an address or the name localhost in
// either case. A prefix is not enough, as "127.attacker.example" shows, and the short, octal and
// hex spellings "127.1", "0177.0.0.1" and "0x7f.0.0.1" are refused too. An IPv4-mapped IPv6
// address is judged by the IPv4 address inside it.
TEST(HttpOrigin, LoopbackIsDecidedByParsingTheHostAsAnAddress) {
    const struct {
        std::string_view host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},       {"127.255.3.9", true},           {"[::1]", true},
        {"::1", true},             {"::ffff:127.0.0.2", true},      {"localhost", true},
        {"LocalHost", true},       {"127.attacker.example", false}, {"127.0.0.1.attacker.example", false},
        {"localhost.attacker.example", false},                      {"127.1", false},
        {"0177.0.0.1", false},     {"0x7f.0.0.1", false},           {"128.0.0.1", false},
        {"10.0.0.1", false},       {"::2", false},                  {"::ffff:10.0.0.1", false},
        {"", false},               {"[]", false},
        {std::string_view{"127.0.0.1\0.attacker.example", 27}, false},
        {std::string_view{"[::1\0x]", 7}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    }
    // Every dotted address inet_pton reads is judged by its first octet, nothing else.
    for (int first = 0; first < 256; first += 3) {
        const std::string host = std::to_string(first) + ".0.0.1";
        in_addr a{};
        // The platform parser must accept the string first, so the expectation below it is about a
        // real address and not about malformed text.
        ASSERT_EQ(::inet_pton(AF_INET, host.c_str(), &a), 1);
        EXPECT_EQ(IsLoopbackHost(host), first == 127) << host;
    }
}

TEST(HttpOrigin, ASecretGoesInTheClearOnlyToLoopback) {
    const struct {
        const char* url;
        bool travels;
    } cases[] = {
        {"https://api.example", true},
        {"https://127.attacker.example:443", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://localhost", true},
        {"http://[::1]:9/", true},
        {"http://127.attacker.example", false},
        {"http://127.0.0.1.attacker.example/", false},
        {"http://api.example", false},
        {"http://user@127.0.0.1/", false},
        {"ftp://127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecretMayTravel(ParseOrigin(c.url)), c.travels) << c.url;
    }
}

// OriginOf takes scheme, host and port as separate parts, and SameOrigin compares them with a
// parsed base. One differing part is enough to make two origins different.
TEST(HttpOrigin, RequestPartsCompareWithTheBaseCaseInsensitivelyAndByPort) {
    const Origin base = ParseOrigin("https://Svc.Example:8443/");
    EXPECT_TRUE(SameOrigin(base, OriginOf("HTTPS", "svc.example", 8443)));
    EXPECT_FALSE(SameOrigin(base, OriginOf("http", "svc.example", 8443)));
    EXPECT_FALSE(SameOrigin(base, OriginOf("https", "svc.example", 443)));
    EXPECT_FALSE(SameOrigin(base, OriginOf("https", "other.example", 8443)));
    // ParseOrigin strips the brackets from "[::1]", so OriginOf has to bring a bracketed host to
    // the same form for the two to match.
    EXPECT_TRUE(SameOrigin(ParseOrigin("http://[::1]:80"), OriginOf("http", "[::1]", 80)));
    // An invalid origin equals nothing, not even another one made from the same text.
    EXPECT_FALSE(SameOrigin(ParseOrigin("nope"), ParseOrigin("nope")));
}

} // namespace http_origin_test
