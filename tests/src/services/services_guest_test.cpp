// End to end: the runtime executable runs a guest program that asks to quit through the browser
// address "kq:q"; the process ends with status 0 after the quit line, with the window (on an X
// server of the test's own) and with "--cpu-only".
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <glob.h>

#include "gpu/shim/window/private_display.h"
#include "gpu/validation_messages.h"
#include "src/startup/guest_run.h"

namespace services_guest_test {

std::string Boot() {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_SERVICES_GUEST;
    spec.version = 2;
    return WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
}

// What the guest prints, in order, and the runtime's quit line after it.
const std::vector<std::string> kBeforeQuit = {"login=0",    "user=1",      "second event=0x0000000080960007",
                                              "kq:p=0",     "kq:d=1",      "kq:d again=0",
                                              "Runtime: Quit to Desktop"};

// The lines of `out` that the guest and the quit print (by their labels), in their order. Other
// threads of the runtime print lines of their own at any time (the video-out driver's vblank
// line), which may fall between the guest's.
std::vector<std::string> GuestLines(const std::string& out) {
    static const char* const labels[] = {"login=", "user=",       "second event=",           "kq:p=",
                                         "kq:d=",  "kq:d again=", "Runtime: Quit to Desktop", "still running="};
    std::vector<std::string> lines;
    std::istringstream stream{out};
    for (std::string line; std::getline(stream, line);) {
        for (const char* label : labels) {
            if (line.starts_with(label)) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

TEST(ServicesGuest, QuitWithoutAWindowEndsTheProcess) {
    const RunResult r = RunQuenrow({Boot(), "--cpu-only"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(GuestLines(r.out), kBeforeQuit) << r.out;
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
    env.insert(env.end(), KqTest::ValidationEnv().begin(), KqTest::ValidationEnv().end());
    const RunResult r = RunQuenrow({Boot(), "--user", dir + "/user"}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(KqTest::NoValidationMessages(r.err));
    EXPECT_NE(r.out.find("GPU: window and Vulkan presenter ready"), std::string::npos) << r.out;
    EXPECT_EQ(GuestLines(r.out), kBeforeQuit) << r.out;
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
}

} // namespace services_guest_test
