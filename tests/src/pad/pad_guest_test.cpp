// End to end: the runtime executable runs a guest program that opens and reads the pad through its
// bound imports; with no gamepad and no window, the injection file is what presses its buttons.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/startup/guest_run.h"

namespace pad_guest_test {

// Wraps the guest program in a boot file, runs the runtime on it with the injection and input
// settings paths in its environment, and matches the captured output. The guest's own lines and
// the runtime's messages are compared as joined blocks, so their order is checked too, while other
// output may surround them. The first test follows one injected press through to the guest; the
// second feeds settings lines that must be refused.
TEST(PadGuest, AGameReadsThePadThatTheInjectionFilePresses) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_PAD_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    const std::string dir = TestDir();
    // 300 is beyond the stick's range, and the checks below expect it as 255, which shows the
    // limit being applied.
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
    // -1 marks a stick axis that the file leaves alone, here all but the left x. The guest
    // therefore still reads left_y as the centre value, 128.
    EXPECT_NE(r.out.find("Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scePadRead=1\nbuttons=0x0000000000004000\nleft_x=255\nleft_y=128\nconnected=1\n"
                         "scePadClose=0\nread after close=0x0000000080920003\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: pad reads="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", gamepad=none\n"), std::string::npos) << r.out;
}

// Through the real executable: each line of input.ini that is not taken is printed with its
// number before the count.
TEST(PadGuest, EachIgnoredInputLineIsNamedWithItsNumber) {
    kqboot::BuildSpec spec;
    spec.main_path = KQ_PAD_GUEST;
    spec.version = 2;
    const std::string boot = WriteTemp("boot.bin", kqboot::build_boot(spec).file.serialize());
    // A directory of its own keeps these files apart from others under the test directory.
    const std::string dir = TestDir() + "/ignored";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/input.ini";
    std::ofstream(path) << "cross = space\n"
                        << "circle = gamepad_east\n"
                        << "triangle = t\n"
                        << "jump = a\n"
                        << "square = a, b, c, d\n"
                        << "l1 = f9\n"
                        << "r1\n"
                        << "stick_turn_rate = fast\n"
                        << "l2 = a, l2\n"
                        << "r2 = circle\n";
    // The press lets the guest leave its polling loop early instead of going through all 400
    // reads.
    std::ofstream(dir + "/inject.txt") << "cross\n";
    const RunResult r = RunQuenrow({boot, "--cpu-only"}, {{"KQ_PAD_FILE", dir + "/inject.txt"},
                                                         {"KQ_INPUT_CONFIG", path}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string at = "Input config: " + path + " line ";
    EXPECT_NE(r.out.find(at + "2 ignored (an input name that is not known): circle = gamepad_east\n" + at +
                         "4 ignored (not a setting or a pad output): jump = a\n" + at +
                         "5 ignored (more than three inputs): square = a, b, c, d\n" + at +
                         "6 ignored (F9, Insert and the hotkeys cannot be bound): l1 = f9\n" + at +
                         "7 ignored (no '='): r1\n" + at +
                         "8 ignored (a value this setting cannot take): stick_turn_rate = fast\n" + at +
                         "9 ignored (a combination may hold only keys and buttons): l2 = a, l2\n"
                         "Input config: " + path + " loaded, 7 line(s) ignored (see above)\n"),
              std::string::npos)
        << r.out;
}

} // namespace pad_guest_test
