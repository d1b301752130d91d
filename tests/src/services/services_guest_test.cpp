// End to end: the runtime executable runs a guest program that asks to quit through the browser
// address "kq:q"; the process ends with status 0 after the quit line, with the window (on an X
// server of the test's own) and with "--cpu-only".
#include <gtest/gtest.h>

#include <cstdlib>
#include <glob.h>

#include "gpu/shim/window/private_display.h"
#include "src/startup/guest_run.h"

namespace {

std::string Boot() {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_SERVICES_GUEST;
    spec.version = 2;
    return WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
}

constexpr const char* kBeforeQuit = "login=0\nuser=1\nsecond event=0x0000000080960007\nkq:p=0\nkq:d=1\n"
                                    "kq:d again=0\nRuntime: Quit to Desktop\n";

TEST(ServicesGuest, QuitWithoutAWindowEndsTheProcess) {
    const RunResult r = RunQuenrow({Boot(), "--cpu-only"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kBeforeQuit), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
}

TEST(ServicesGuest, QuitWithTheWindowEndsTheProcessFromTheWindowThread) {
    // Kept to the end of the process, like the other window tests' servers.
    auto* display = new PrivateDisplay;
    if (!display->Start()) {
        GTEST_SKIP() << "needs Xvfb";
    }
    std::vector<std::pair<std::string, std::string>> env;
    glob_t icd{};
    if (glob("/usr/share/vulkan/icd.d/lvp_icd*.json", 0, nullptr, &icd) == 0 && icd.gl_pathc > 0) {
        env.emplace_back("VK_DRIVER_FILES", icd.gl_pathv[0]);
    }
    globfree(&icd);
    const std::string dir = TestDir();
    env.emplace_back("KQ_CONFIG", dir + "/quenrow.ini");
    const RunResult r = RunQuenrow({Boot(), "--user", dir + "/user"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kBeforeQuit), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
}

} // namespace
