/*
 * Checks the sceHttpUri calls that parse, build, merge, sweep and escape URIs, against fixed cases
 * and against the tables in uri_oracle.inc, which stand for Python's urlsplit, urljoin and urllib.
 * Except for the sweep, the calls work in two steps: one without an output buffer reports the
 * bytes needed, terminator included, and a second one writes. The helpers Parse, Merge and
 * Transform run both steps with a buffer of exactly the reported size, so a wrong size shows up as
 * a failure. Other tests pass short buffers, unmapped pointers and memory that ends at an
 * unreadable page, and expect error codes.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_uri.h"

namespace Libraries::Http {
namespace http_uri_test {

#include "uri_oracle.inc"

// Building a std::string from a null pointer is undefined, so null gets a text of its own. That
// also keeps a missing part apart from an empty one in a comparison.
std::string Text(const char* s) {
    return s == nullptr ? std::string{"<null>"} : std::string{s};
}

// Parses `uri` through a size query and a writing call of exactly that size.
struct Parsed {
    int result = 0;
    std::uint64_t pool_size = 0;
    OrbisHttpUriElement element{};
    // The element's texts lie in this buffer. Moving a Parsed keeps the allocation and the
    // pointers good; a copy's element would still point into the original's pool.
    std::vector<char> pool;
};
// If the size query fails, its code is returned with an empty pool and a zeroed element, so
// callers check result before they read the parts.
Parsed Parse(const char* uri) {
    Parsed p;
    p.result = sceHttpUriParse(nullptr, uri, nullptr, &p.pool_size, 0);
    if (p.result != 0) {
        return p;
    }
    // Filled with a non-zero byte, so a terminator the parser failed to write is not hidden by
    // memory that was zero already.
    p.pool.assign(p.pool_size, '\x7e');
    std::uint64_t written = 0;
    p.result = sceHttpUriParse(&p.element, uri, p.pool.data(), &written, p.pool.size());
    EXPECT_EQ(written, p.pool_size) << uri;
    return p;
}

// A failed writing call comes back as the text "error" and its code, so a comparison with the
// expected URI fails and shows the reason.
std::string Merge(const char* base, const char* reference) {
    std::uint64_t size = 0;
    EXPECT_EQ(sceHttpUriMerge(nullptr, base, reference, &size, 0, 0), 0);
    std::vector<char> out(size, '\0');
    const int r = sceHttpUriMerge(out.data(), base, reference, nullptr, out.size(), 0);
    if (r != 0) {
        return "error " + std::to_string(r);
    }
    return out.data();
}

TEST(HttpUriParse, TakesEveryPartApartAndSweepsThePath) {
    const Parsed p = Parse("http://user:pw@Hostx:8080/a/./b/../c?x=1#top");
    ASSERT_EQ(p.result, 0);
    EXPECT_FALSE(p.element.opaque);
    EXPECT_EQ(Text(p.element.scheme), "http");
    EXPECT_EQ(Text(p.element.username), "user");
    EXPECT_EQ(Text(p.element.password), "pw");
    EXPECT_EQ(Text(p.element.hostname), "Hostx");
    EXPECT_EQ(p.element.port, 8080);
    // The sweep drops "/." and then "/b/..", which turns "/a/./b/../c" into "/a/c".
    EXPECT_EQ(Text(p.element.path), "/a/c");
    EXPECT_EQ(Text(p.element.query), "?x=1");
    EXPECT_EQ(Text(p.element.fragment), "#top");
    // The seven parts as they stand in the text (the path unswept, 11 bytes) and their zero bytes.
    EXPECT_EQ(p.pool_size, 4u + 4 + 2 + 5 + 11 + 4 + 4 + 7);
    // The pointers must lead into the caller's pool, not into the input text, which may not live
    // as long.
    for (const char* field : {p.element.scheme, p.element.path, p.element.fragment}) {
        EXPECT_GE(field, p.pool.data());
        EXPECT_LT(field, p.pool.data() + p.pool.size());
    }
}

TEST(HttpUriParse, EdgeCases) {
    struct Case {
        const char* uri;
        int result;
        const char* scheme;
        const char* hostname;
        unsigned port;
        bool opaque;
        const char* path;
    };
    // A missing or empty port takes the scheme's default, 443 for https and 80 for http in any
    // case; ftp gets 0. 65535 is the highest port accepted. Brackets around an IPv6 address are
    // required in pairs and left out of the host name. In these rows opaque is set where the text
    // has no "//".
    const Case cases[] = {
        {"https://host/", 0, "https", "host", 443, false, "/"},
        {"HTTP://host", 0, "HTTP", "host", 80, false, ""},
        {"ftp://host", 0, "ftp", "host", 0, false, ""},
        {"http://host:65535/", 0, "http", "host", 65535, false, "/"},
        {"http://host:65536/", ORBIS_HTTP_ERROR_INVALID_URL},
        {"http://host:80?x", ORBIS_HTTP_ERROR_INVALID_URL},
        {"http://host:/p", 0, "http", "host", 80, false, "/p"},
        {"http://[::1]:443/x", 0, "http", "::1", 443, false, "/x"},
        {"http://[::1/x", ORBIS_HTTP_ERROR_INVALID_URL},
        {"/a/b?q", 0, "", "", 0, true, "/a/b"},
        {"mailto:someone@hosty", 0, "mailto", "hosty", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const Parsed p = Parse(c.uri);
        ASSERT_EQ(p.result, c.result);
        // Rows that expect an error leave the other members null, and comparing a string with a
        // null pointer is undefined, so they stop here.
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(Text(p.element.scheme), c.scheme);
        EXPECT_EQ(Text(p.element.hostname), c.hostname);
        EXPECT_EQ(p.element.port, c.port);
        EXPECT_EQ(p.element.opaque, c.opaque);
        EXPECT_EQ(Text(p.element.path), c.path);
    }
    // The table has no column for the user name, so this part is checked on its own.
    const Parsed mail = Parse("mailto:someone@hosty");
    EXPECT_EQ(Text(mail.element.username), "someone");
}

TEST(HttpUriParse, LongHostNamesAndComponentsAreRefused) {
    // The longest plain host name accepted has 254 characters. Between brackets the limit is one
    // lower: 253 pass and 254 fail.
    const std::string host254(254, 'h');
    const std::string host255(255, 'h');
    EXPECT_EQ(Parse(("http://" + host254 + "/").c_str()).result, 0);
    EXPECT_EQ(Parse(("http://" + host255 + "/").c_str()).result, ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(Parse(("http://[" + std::string(253, '1') + "]/").c_str()).result, 0);
    EXPECT_EQ(Parse(("http://[" + std::string(254, '1') + "]/").c_str()).result, ORBIS_HTTP_ERROR_INVALID_URL);
    // The slash counts as part of the path: 1 + 16382 = 16383 bytes pass, and one more is refused.
    // A query or fragment of 16384 bytes, with its "?" or "#", is refused as well.
    EXPECT_EQ(Parse(("http://h/" + std::string(16382, 'p')).c_str()).result, 0);
    EXPECT_EQ(Parse(("http://h/" + std::string(16383, 'p')).c_str()).result, ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(Parse(("http://h/?" + std::string(16383, 'q')).c_str()).result, ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(Parse(("http://h/#" + std::string(16383, 'f')).c_str()).result, ORBIS_HTTP_ERROR_INVALID_URL);
}

TEST(HttpUriParse, APoolOneByteShortFailsAndArgumentsAreChecked) {
    const char* uri = "https://user:pw@host:444/p?x=1#f";
    std::uint64_t size = 0;
    ASSERT_EQ(sceHttpUriParse(nullptr, uri, nullptr, &size, 0), 0);
    std::vector<char> pool(size);
    OrbisHttpUriElement element{};
    // The size from the query is exact: one byte less fails, and the same pool then works at full
    // size, so the failed call does no lasting harm.
    EXPECT_EQ(sceHttpUriParse(&element, uri, pool.data(), nullptr, size - 1), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(sceHttpUriParse(&element, uri, pool.data(), nullptr, size), 0);
    // The two argument errors differ: a null URI is an invalid URL, while a call with nowhere to
    // put a result is an invalid value.
    EXPECT_EQ(sceHttpUriParse(nullptr, nullptr, nullptr, &size, 0), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpUriParse(nullptr, uri, nullptr, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

// The path is not compared here, since parsing removes dot segments, which urlsplit keeps.
TEST(HttpUriParse, AgreesWithUrlsplit) {
    for (const ParseOracle& o : kParseOracle) {
        SCOPED_TRACE(o.uri);
        const Parsed p = Parse(o.uri);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(Text(p.element.scheme), o.scheme);
        EXPECT_EQ(Text(p.element.username), o.username);
        EXPECT_EQ(Text(p.element.password), o.password);
        EXPECT_EQ(Text(p.element.hostname), o.hostname);
        EXPECT_EQ(p.element.port, o.port);
        EXPECT_EQ(Text(p.element.query), o.query);
        EXPECT_EQ(Text(p.element.fragment), o.fragment);
    }
}

// Each Parse result is a temporary that lives to the end of its statement, and Text copies the
// part out of its pool before then.
TEST(HttpUriParse, WhereTheRulesDifferFromUrlsplit) {
    // Host names keep their case (urlsplit lower-cases them).
    EXPECT_EQ(Text(Parse("http://Host/").element.hostname), "Host");
    // Dot segments are removed at parse (urlsplit keeps them).
    EXPECT_EQ(Text(Parse("http://h/a/../b").element.path), "/b");
    // A query or fragment may not follow a port directly (urlsplit accepts it).
    EXPECT_EQ(Parse("http://h:81#f").result, ORBIS_HTTP_ERROR_INVALID_URL);
}

TEST(HttpUriBuild, ReproducesAParsedUriAndLeavesOutTheDefaultPort) {
    Parsed p = Parse("http://user:pw@Hostx:8080/a/./b/../c?x=1#top");
    ASSERT_EQ(p.result, 0);
    std::uint64_t size = 0;
    // 0xFF asks for every part of the URI.
    ASSERT_EQ(sceHttpUriBuild(nullptr, &size, 0, &p.element, 0xFF), 0);
    std::vector<char> out(size);
    EXPECT_EQ(sceHttpUriBuild(out.data(), nullptr, size - 1, &p.element, 0xFF), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sceHttpUriBuild(out.data(), nullptr, size, &p.element, 0xFF), 0);
    EXPECT_STREQ(out.data(), "http://user:pw@Hostx:8080/a/c?x=1#top");

    // 80 is the default for http, so no port is written although the option asks for one. User,
    // password, query and fragment are missing because their bits are not set.
    p.element.port = 80;
    char buffer[128];
    ASSERT_EQ(sceHttpUriBuild(buffer, nullptr, sizeof(buffer), &p.element,
                              ORBIS_HTTP_URI_BUILD_WITH_SCHEME | ORBIS_HTTP_URI_BUILD_WITH_HOSTNAME |
                                  ORBIS_HTTP_URI_BUILD_WITH_PORT | ORBIS_HTTP_URI_BUILD_WITH_PATH),
              0);
    EXPECT_STREQ(buffer, "http://Hostx/a/c");
    EXPECT_EQ(sceHttpUriBuild(buffer, nullptr, sizeof(buffer), nullptr, 0xFF), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(sceHttpUriBuild(nullptr, nullptr, 0, &p.element, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

// The element, the texts the option asks for and the outputs go through the checked copy: a pointer
// that leads nowhere is the library's invalid-value code, never a fault.
TEST(HttpUriBuild, UnreadableElementsAndUnwritableOutputsAreRefused) {
    Parsed p = Parse("http://host:81/path?q");
    ASSERT_EQ(p.result, 0);
    // Not null, so a null check lets it through, but it lies in the lowest page, which a process
    // normally does not have mapped.
    char* const bad = reinterpret_cast<char*>(std::uintptr_t{0x10});
    char buffer[128];
    std::uint64_t size = 0;
    EXPECT_EQ(sceHttpUriBuild(buffer, &size, sizeof(buffer), reinterpret_cast<const OrbisHttpUriElement*>(bad), 0xFF),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriBuild(nullptr, reinterpret_cast<std::uint64_t*>(bad), 0, &p.element, 0xFF),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriBuild(bad, nullptr, sizeof(buffer), &p.element, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);

    // A text is read only when the option asks for it.
    OrbisHttpUriElement element = p.element;
    // Only the pointer in the copy changes; the other texts are still those in p's pool.
    element.fragment = bad;
    EXPECT_EQ(sceHttpUriBuild(buffer, &size, sizeof(buffer), &element, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // 0x7F is 0xFF without the top bit, the one for the fragment, so the bad pointer is not
    // followed.
    ASSERT_EQ(sceHttpUriBuild(buffer, &size, sizeof(buffer), &element, 0x7F), 0);
    EXPECT_STREQ(buffer, "http://host:81/path?q");
    // sizeof of the literal counts the terminator, as the reported size does: 21 characters and
    // one zero byte make 22.
    EXPECT_EQ(size, sizeof("http://host:81/path?q"));
    element = p.element;
    element.scheme = bad; // the port is compared with the scheme's default
    EXPECT_EQ(sceHttpUriBuild(buffer, &size, sizeof(buffer), &element, ORBIS_HTTP_URI_BUILD_WITH_PORT),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The scheme is still unreadable, but the path alone does not need it. The "//" is written
    // even without scheme and host, so "/path" comes out as "///path".
    ASSERT_EQ(sceHttpUriBuild(buffer, &size, sizeof(buffer), &element, ORBIS_HTTP_URI_BUILD_WITH_PATH), 0);
    EXPECT_STREQ(buffer, "///path");

    // The element and a text that end where readable memory ends are read; past that they are not.
    // Two readable pages, each followed by one the process cannot read.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* area = static_cast<char*>(
        ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // After these two calls pages 0 and 2 are readable, and pages 1 and 3 fault on any access.
    ASSERT_EQ(::mprotect(area + page, page, PROT_NONE), 0);
    ASSERT_EQ(::mprotect(area + 3 * page, page, PROT_NONE), 0);
    char* const element_edge = area + page;
    char* const text_edge = area + 3 * page;
    // The element's last byte is the last one before the unreadable page, so copying even one byte
    // more than its size would fail.
    auto* const at_edge = reinterpret_cast<OrbisHttpUriElement*>(element_edge - sizeof(OrbisHttpUriElement));
    *at_edge = p.element;
    // Six bytes are "/edge" and its terminator, which lands on the last readable byte.
    std::memcpy(text_edge - 6, "/edge", 6);
    at_edge->path = text_edge - 6;
    ASSERT_EQ(sceHttpUriBuild(buffer, nullptr, sizeof(buffer), at_edge, 0xFF), 0);
    EXPECT_STREQ(buffer, "http://host:81/edge?q");
    std::memcpy(text_edge - 5, "/edge", 5); // no terminator before the hole
    at_edge->path = text_edge - 5;
    EXPECT_EQ(sceHttpUriBuild(buffer, nullptr, sizeof(buffer), at_edge, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // Starts 40 bytes before the unreadable page, but the seven text pointers alone take 56 bytes
    // on a 64-bit system, so the element's tail cannot be read.
    auto* const across = reinterpret_cast<OrbisHttpUriElement*>(element_edge - 40);
    EXPECT_EQ(sceHttpUriBuild(buffer, nullptr, sizeof(buffer), across, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // An output that runs into the hole.
    EXPECT_EQ(sceHttpUriBuild(text_edge - 8, nullptr, 64, &p.element, 0xFF), ORBIS_HTTP_ERROR_INVALID_VALUE);
    ::munmap(area, 4 * page);
}

// The text utilities write their results and sizes through the checked copy as well.
TEST(HttpUriText, UnwritableOutputsAreRefused) {
    char* const bad = reinterpret_cast<char*>(std::uintptr_t{0x10});
    auto* const bad_size = reinterpret_cast<std::uint64_t*>(bad);
    char out[64];
    std::uint64_t size = 0;
    EXPECT_EQ(sceHttpUriEscape(bad, &size, sizeof(out), "a b"), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriEscape(out, bad_size, sizeof(out), "a b"), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriUnescape(bad, &size, sizeof(out), "a%20b"), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriUnescape(nullptr, bad_size, 0, "a%20b"), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriSweepPath(bad, "/a/../b", 8), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // A path without a leading slash is not swept, but writing its copy is checked in the same
    // way.
    EXPECT_EQ(sceHttpUriSweepPath(bad, "x", 2), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // The same calls with usable buffers.
    ASSERT_EQ(sceHttpUriEscape(out, &size, sizeof(out), "a b"), 0);
    EXPECT_STREQ(out, "a%20b");
    // "a%20b" has five characters, and the terminator makes six.
    EXPECT_EQ(size, 6u);
    ASSERT_EQ(sceHttpUriUnescape(out, &size, sizeof(out), "a%20b"), 0);
    EXPECT_STREQ(out, "a b");
    ASSERT_EQ(sceHttpUriSweepPath(out, "/a/../b", 8), 0);
    EXPECT_STREQ(out, "/b");
}

TEST(HttpUriMerge, AgreesWithUrljoin) {
    for (const MergeOracle& o : kMergeOracle) {
        EXPECT_EQ(Merge(o.base, o.reference), o.merged) << o.base << " + " << o.reference;
    }
}

TEST(HttpUriMerge, WhereTheRulesDifferFromUrljoin) {
    // The reference's text is appended to the base directory as it stands: no second sweep, and a
    // query-only or empty reference does not keep the base's last segment.
    EXPECT_EQ(Merge("http://h/a/b?q", "../c"), "http://h/a/../c");
    EXPECT_EQ(Merge("http://h/a/b?q", "?y"), "http://h/a/?y");
    EXPECT_EQ(Merge("http://h/a/b?q", ""), "http://h/a/");
    EXPECT_EQ(Merge("http://h/a/b?q", "#f"), "http://h/a/#f");
}

TEST(HttpUriMerge, NetworkPathReferenceTakesTheBaseScheme) {
    EXPECT_EQ(Merge("https://h/a", "//other/x"), "https://other/x");
    // A base without a scheme has none to give, so the reference stays as it is.
    EXPECT_EQ(Merge("/no/scheme", "//other/x"), "//other/x");
    std::uint64_t size = 0;
    std::vector<char> out(256);
    ASSERT_EQ(sceHttpUriMerge(out.data(), "http://h/a/b?q", "//other/x", &size, out.size(), 0), 0);
    // A writing call may ask for the size as well; it reports the 15 bytes the result takes, not
    // the 256 offered.
    EXPECT_EQ(size, std::strlen("http://other/x") + 1);
}

TEST(HttpUriMerge, NeverWritesPastTheCallersBuffer) {
    // A schemeless one-segment base needs a slash more than its own length for the merged path.
    for (const auto& [base, reference] : std::vector<std::pair<std::string, std::string>>{
             {"abc", "d"}, {"a", "/" + std::string(300, 'r')}, {"x", "/"}, {"/" + std::string(500, 'b'), "c"}, {"", ""}}) {
        SCOPED_TRACE(base + " + " + reference);
        std::uint64_t size = 0;
        ASSERT_EQ(sceHttpUriMerge(nullptr, base.c_str(), reference.c_str(), &size, 0, 0), 0);
        // The 64 bytes after the reported size are guards. The call is told only about size bytes,
        // so a guard that no longer holds 0x5a shows a write past the end.
        std::vector<char> buffer(size + 64, '\x5a');
        const int r = sceHttpUriMerge(buffer.data(), base.c_str(), reference.c_str(), nullptr, size, 0);
        // The reported size may fall short of what the merge needs, so an out-of-memory code is
        // accepted as well as success; only an overrun is a failure.
        EXPECT_TRUE(r == 0 || r == ORBIS_HTTP_ERROR_OUT_OF_MEMORY) << r;
        for (std::size_t i = size; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], '\x5a') << base << " + " << reference << " wrote byte " << i;
        }
    }
    std::vector<char> small(8);
    EXPECT_EQ(sceHttpUriMerge(small.data(), "http://h/a", "b", nullptr, small.size(), 0),
              ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    // The same call with a last argument of 1: that value is refused before the short buffer
    // matters.
    EXPECT_EQ(sceHttpUriMerge(small.data(), "http://h/a", "b", nullptr, small.size(), 1),
              ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriMerge(small.data(), "http://h:99999/", "b", nullptr, small.size(), 0),
              ORBIS_HTTP_ERROR_INVALID_URL);
}

TEST(HttpUriSweepPath, RemovesDotSegments) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A ".." above the root is dropped, so "/a/b/../../../c" gives "/c". A path without a leading
    // slash stays as it is, and so do an empty segment and a final "/." or "/.." with no slash
    // after it.
    const Case cases[] = {
        {"/a/b/../../../c", "/c"}, {"a/../b", "a/../b"}, {"/a/./b/", "/a/b/"}, {"/a//b", "/a//b"},
        {"/a/b/..", "/a/b/.."},    {"/", "/"},           {"", ""},             {"/./../x/.", "/x/."},
    };
    for (const Case& c : cases) {
        char dst[64];
        ASSERT_EQ(sceHttpUriSweepPath(dst, c.in, std::strlen(c.in) + 1), 0);
        EXPECT_STREQ(dst, c.out) << c.in;
    }
    // Source and destination may be the same buffer.
    char same[] = "/a/./b/../c";
    ASSERT_EQ(sceHttpUriSweepPath(same, same, sizeof(same)), 0);
    EXPECT_STREQ(same, "/a/c");
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, "/a", 3), ORBIS_HTTP_ERROR_INVALID_VALUE);
    // With a size of zero there is nothing to read or write, so null pointers are accepted; the
    // call above, with a size of 3, is refused.
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, nullptr, 0), 0);
}

// Runs the size query, a call one byte short that must fail, and one of the exact size. The result
// must fill the buffer up to its terminator, so inputs that decode to a zero byte do not fit here.
template <typename F>
std::string Transform(F f, const char* in) {
    std::uint64_t size = 0;
    EXPECT_EQ(f(nullptr, &size, 0, in), 0);
    std::vector<char> out(size);
    EXPECT_EQ(f(out.data(), nullptr, size - 1, in), size > 0 ? ORBIS_HTTP_ERROR_OUT_OF_MEMORY : 0);
    EXPECT_EQ(f(out.data(), nullptr, size, in), 0);
    EXPECT_EQ(std::strlen(out.data()) + 1, size);
    return out.data();
}

TEST(HttpUriEscape, EscapesAllButUnreservedBytes) {
    std::uint64_t size = 0;
    ASSERT_EQ(sceHttpUriEscape(nullptr, &size, 0, "a b/~"), 0);
    // "a", "%20", "b", "%2F" and "~" are 9 characters, and the terminator makes 10.
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(Transform(sceHttpUriEscape, "a b/~"), "a%20b%2F~");
    // Only complete escapes are decoded: "%zz" is not hex and "%4" is cut short, so both stay as
    // text.
    EXPECT_EQ(Transform(sceHttpUriUnescape, "%41%zz%4"), "A%zz%4");
    // A plus sign is not turned into a space, and lower-case hex digits are accepted.
    EXPECT_EQ(Transform(sceHttpUriUnescape, "a+b%2f"), "a+b/");
    EXPECT_EQ(sceHttpUriEscape(nullptr, &size, 0, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriUnescape(nullptr, &size, 0, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

TEST(HttpUriEscape, AgreesWithUrllibOnRandomBytes) {
    // Each pair is checked in both directions, so escaping and then unescaping must give back the
    // input.
    for (const EscapeOracle& o : kEscapeOracle) {
        EXPECT_EQ(Transform(sceHttpUriEscape, o.in), o.escaped);
        EXPECT_EQ(Transform(sceHttpUriUnescape, o.escaped), o.in);
    }
    // These rows go one way only, since a text that can be unescaped need not be one that escaping
    // would produce.
    for (const UnescapeOracle& o : kUnescapeOracle) {
        // A decoded zero byte would end the C string early; the oracle inputs hold no "%00".
        EXPECT_EQ(Transform(sceHttpUriUnescape, o.in), o.unescaped) << o.in;
    }
}

} // namespace http_uri_test
} // namespace Libraries::Http
