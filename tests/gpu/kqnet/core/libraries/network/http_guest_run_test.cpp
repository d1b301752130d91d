// End to end: the HTTP guest program on the real executable fetches a page from nginx on loopback
// through the registered libSceHttp exports, with online play on, after handing the library
// pointers that lead nowhere.
#include <gtest/gtest.h>

#include <string>

#include "guest_run.h"
#include "nginx_server.h"
#include "sanitizer.h"

namespace http_guest_run_test {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(HttpGuestRun, FetchesAPageThroughTheLibrary) {
    KQ_SKIP_UNDER_TSAN("runs guest code");
    KqTest::NginxServer nginx;
    std::string page = "quenrow fetched this over libSceHttp\n";
    while (page.size() < 20000) {
        page += "more of the page\n";
    }
    nginx.AddFile("index.txt", page);
    ASSERT_TRUE(nginx.Start()) << "nginx did not start (tools/setup.sh installs nginx-light)\n" << nginx.ErrorLog();
    kqboot::BuildSpec spec;
    spec.main_path = GuestElf("http_guest");
    spec.version = 2;
    const std::string boot = WriteTemp("http_boot.bin", kqboot::build_boot(spec).file.serialize());
    const RunResult r = RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", nginx.Url("index.txt")}, {"KQ_ONLINE", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "status=200\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "length=" + std::to_string(page.size()) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "read=" + std::to_string(page.size()) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "first line: quenrow fetched this over libSceHttp\n")) << r.out;
    // Pointers that lead nowhere come back as the library's invalid-value code; the body the send
    // could not read left the request to be sent again (the page above came through it).
    for (const char* line : {"bad element=", "bad cert list=", "bad cert entry=", "bad agent=", "bad body="}) {
        EXPECT_TRUE(Has(r.out, std::string(line) + "0x00000000804311fe\n")) << line << "\n" << r.out;
    }

    // Offline, the same program gets no page: requests never reach the network.
    const RunResult offline = RunQuenrow({boot, "--cpu-only"}, {{"TQ_GAME_ARGS", nginx.Url("index.txt")}});
    EXPECT_EQ(offline.status, 1) << offline.out << offline.err;
    EXPECT_TRUE(Has(offline.out, " failed: 0x")) << offline.out;
    EXPECT_FALSE(Has(offline.out, "status=200\n")) << offline.out;
}

} // namespace http_guest_run_test
