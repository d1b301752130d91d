/*
 * Checks the host override table in three steps: how JSON text becomes entries, which entry wins
 * for a connection, and how a match rewrites scheme, host, port and secure flag. The parsing and
 * matching cases go through Parse and Apply with entries built in the test, apart from the table
 * the process loads for itself. That table comes from a file named by an environment variable and
 * is read on first use, so its cases run in child processes that report through their exit code.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/libraries/network/http_host_override.h"

namespace Libraries::Http {
namespace host_override_test {

// The defaulted comparison covers all four fields, so an expectation on a whole Connection also
// catches a port or secure flag that changed by mistake.
struct Connection {
    std::string scheme;
    std::string host;
    std::uint16_t port;
    bool secure;
    bool operator==(const Connection&) const = default;
};
// GoogleTest finds this operator by argument-dependent lookup and uses it to print both sides of a
// failed comparison.
std::ostream& operator<<(std::ostream& os, const Connection& c) {
    return os << c.scheme << "://" << c.host << ":" << c.port << (c.secure ? " secure" : "");
}

// The connection is taken by value and rewritten in place, so the returned copy is the result.
// Pass matched to tell a miss from a match that changed nothing.
Connection Apply(const std::unordered_map<std::string, HostOverrideTarget>& entries, Connection c,
                 bool* matched = nullptr) {
    const bool m = ApplyHostOverrideFrom(entries, c.scheme, c.host, c.port, c.secure);
    if (matched != nullptr) {
        *matched = m;
    }
    return c;
}

// Stderr is captured even when no log is wanted, which keeps expected complaints out of the test
// output. The log is replaced rather than appended to, so one string can serve several calls.
std::unordered_map<std::string, HostOverrideTarget> Parse(const std::string& json, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    auto entries = ParseHostOverridesJson(json);
    const std::string out = testing::internal::GetCapturedStderr();
    if (log != nullptr) {
        *log = out;
    }
    return entries;
}

TEST(HostOverride, TargetsParseSchemeHostAndPort) {
    const auto entries = Parse(R"({"a":"https://x.test","b":"10.0.0.1:8080","c":"http://y.test:3000/",
        "d":"ftp://z.test","e":"HTTPS://w.test:0","f":"h: 443","g":"h:99999","i":"h.test/path","j":"://k"})");
    ASSERT_EQ(entries.size(), 9u);
    const auto check = [&](const char* key, const char* scheme, const char* host, unsigned port) {
        const HostOverrideTarget& t = entries.at(key);
        EXPECT_EQ(t.scheme, scheme) << key;
        EXPECT_EQ(t.host, host) << key;
        EXPECT_EQ(t.port, port) << key;
    };
    // Port 0 stands for no usable port: "g" asks for 99999, which does not fit 16 bits, and keeps
    // just its host. An unknown scheme ("d") is dropped, "HTTPS" is lowered, and the space in "h:
    // 443" is tolerated. The trailing slash of "c" goes, but the path of "i" stays in the host.
    check("a", "https", "x.test", 0);
    check("b", "", "10.0.0.1", 8080);
    check("c", "http", "y.test", 3000);
    check("d", "", "z.test", 0);
    check("e", "https", "w.test", 0);
    check("f", "", "h", 443);
    check("g", "", "h", 0);
    check("i", "", "h.test/path", 0);
    check("j", "", "k", 0);
}

TEST(HostOverride, BadFilesAndMembersAreLoggedAndSkipped) {
    std::string log;
    EXPECT_TRUE(Parse("[]", &log).empty());
    EXPECT_THAT(log, testing::HasSubstr("host overrides JSON root must be an object"));
    EXPECT_TRUE(Parse("{\"a\": ", &log).empty());
    EXPECT_THAT(log, testing::HasSubstr("host overrides JSON parse failed: "));
    EXPECT_TRUE(Parse("{/* no comments */}", &log).empty());
    EXPECT_THAT(log, testing::HasSubstr("parse failed"));
    EXPECT_TRUE(Parse("", &log).empty());
    EXPECT_EQ(log, "");

    // Of five members one survives. Keys starting with an underscore are passed over even when
    // their value is a usable string, as with "_note".
    const auto entries = Parse(R"({"_comment": 5, "_note": "x", "n": 8080, "e": "", "ok": "h"})", &log);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_THAT(log, testing::HasSubstr("value for 'n' is not a string; skipped"));
    EXPECT_THAT(log, testing::HasSubstr("value for 'e' is empty; skipped"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("_comment")));
}

TEST(HostOverride, KeysAreTriedMostSpecificFirst) {
    const auto entries = Parse(R"({"api.example.test:443": "first.test", "*.example.test": "wild.test",
        "https://full.test:443": "full.test", "host.test": "hostonly.test", "*": "any.test"})");
    // This host fits the exact key with port, the wildcard and "*"; the exact key wins.
    EXPECT_EQ(Apply(entries, {"https", "api.example.test", 443, true}).host, "first.test");
    // The wildcard spans several labels, here "a.b", but the bare domain on the next line is not
    // covered and falls through to "*".
    EXPECT_EQ(Apply(entries, {"https", "a.b.example.test", 443, true}).host, "wild.test");
    EXPECT_EQ(Apply(entries, {"https", "example.test", 443, true}).host, "any.test");
    EXPECT_EQ(Apply(entries, {"https", "full.test", 443, true}).host, "full.test");
    // Same host and port as the line before, but the key names https, so an http connection does
    // not match it.
    EXPECT_EQ(Apply(entries, {"http", "full.test", 443, false}).host, "any.test");
    EXPECT_EQ(Apply(entries, {"http", "host.test", 1234, false}).host, "hostonly.test");
    // Host keys are compared with case, so this misses "host.test".
    EXPECT_EQ(Apply(entries, {"http", "Host.TEST", 1234, false}).host, "any.test");
}

TEST(HostOverride, SchemeSwitchMovesOnlyDefaultPorts) {
    const auto entries = Parse(R"({"x": "https://local.test", "y": "http://local.test:3000", "z": "local.test",
                                   "w": "http://plain.test"})");
    EXPECT_EQ(Apply(entries, {"http", "x", 80, false}), (Connection{"https", "local.test", 443, true}));
    EXPECT_EQ(Apply(entries, {"http", "x", 8080, false}), (Connection{"https", "local.test", 8080, true}));
    // A port in the target beats both rules: 443 becomes 3000.
    EXPECT_EQ(Apply(entries, {"https", "y", 443, true}), (Connection{"http", "local.test", 3000, false}));
    EXPECT_EQ(Apply(entries, {"https", "z", 443, true}), (Connection{"https", "local.test", 443, true}));
    EXPECT_EQ(Apply(entries, {"https", "w", 443, true}), (Connection{"http", "plain.test", 80, false}));
    // Starts as true so that the false below must come from the lookup.
    bool matched = true;
    EXPECT_EQ(Apply(entries, {"https", "other", 443, true}, &matched), (Connection{"https", "other", 443, true}));
    EXPECT_FALSE(matched);
}

// The process table is loaded once; each case runs in a child process of its own, which has not
// touched the table before.
bool ApplyToProcessTable(const char* host_in, std::string* host_out = nullptr, std::uint16_t* port_out = nullptr) {
    std::string scheme = "http";
    std::string host = host_in;
    std::uint16_t port = 80;
    bool secure = false;
    const bool matched = ApplyHostOverride(scheme, host, port, secure);
    if (host_out != nullptr) {
        *host_out = host;
    }
    if (port_out != nullptr) {
        *port_out = port;
    }
    return matched;
}

// Returns 0 on success, as an exit code. The variable is set before the threads start because the
// first lookup loads the table.
int LoadConcurrentlyThenEdit(const std::filesystem::path& file) {
    setenv("PELORIN_HTTP_HOST_OVERRIDES_JSON", file.c_str(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> matched{0};
    for (int i = 0; i < 8; ++i) {
        // Eight threads race for the first load. One that saw a half-filled table would miss the
        // "*" entry and leave the count below 8.
        threads.emplace_back([&] {
            std::string host;
            std::uint16_t port = 0;
            if (ApplyToProcessTable("game.test", &host, &port) && host == "local.test" && port == 443) {
                ++matched;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The temporary stream closes at the end of this statement, so the new content is on disk
    // before the lookup below, which must still match the old "*" entry.
    std::ofstream{file} << "{}"; // edits take effect at the next start only
    return matched == 8 && ApplyToProcessTable("g") && GetHostOverrideState().loaded ? 0 : 1;
}

int LoadMissingFile(const std::filesystem::path& file) {
    setenv("PELORIN_HTTP_HOST_OVERRIDES_JSON", file.c_str(), 1);
    std::string host;
    // A missing file counts as loaded: nothing matches and the host stays as given.
    return !ApplyToProcessTable("g", &host) && host == "g" && GetHostOverrideState().loaded ? 0 : 1;
}

// GoogleTest runs suites whose names end in DeathTest first, before other tests in the program can
// start threads.
TEST(HostOverrideDeathTest, ProcessTableLoadsOnceFromTheNamedFile) {
    // The process id keeps runs going on at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kq_host_override_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "overrides.json";
    std::ofstream{file} << R"({"*": "https://local.test"})";
    // _Exit ends the child with the helper's result and skips exit handlers and static destructors
    // inherited from the parent.
    EXPECT_EXIT(std::_Exit(LoadConcurrentlyThenEdit(file)), testing::ExitedWithCode(0), "");
    // The pattern requires silent stderr, so a missing file must not be reported.
    EXPECT_EXIT(std::_Exit(LoadMissingFile(dir / "missing.json")), testing::ExitedWithCode(0), "^$");
    std::filesystem::remove_all(dir);
}

} // namespace host_override_test
} // namespace Libraries::Http
