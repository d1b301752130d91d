// End to end: the runtime executable runs a guest program that opens and reads the pad through its
// bound imports; with no gamepad and no window, the injection file is what presses its buttons.
#include <gtest/gtest.h>

#include <fstream>

#include "src/startup/guest_run.h"

namespace pad_guest_test {

TEST(PadGuest, AGameReadsThePadThatTheInjectionFilePresses) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_PAD_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string dir = TestDir();
    std::ofstream(dir + "/inject.txt") << "cross lx=300\n";
    const RunResult r = RunQuenrow({boot, "--cpu-only"}, {{"KQ_PAD_FILE", dir + "/inject.txt"},
                                                         {"KQ_INPUT_CONFIG", dir + "/input.ini"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("open before init=0x0000000080920005\nscePadInit=0\nopen user 2=0x0000000080920001\n"
                         "Runtime: motion enabled at pad open: no SDL gamepad selected\n"
                         "Runtime: pad opened for user 1 (SDL gamepad or keyboard)\nscePadOpen=1\n"
                         "read handle 2=0x0000000080920003\nread count 65=0x0000000080920001\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Input config: " + dir + "/input.ini loaded\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scePadRead=1\nbuttons=0x0000000000004000\nleft_x=255\nleft_y=128\nconnected=1\n"
                         "scePadClose=0\nread after close=0x0000000080920003\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: pad reads="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", gamepad=none\n"), std::string::npos) << r.out;
}

} // namespace pad_guest_test
