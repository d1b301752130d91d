// The pad library on a fake host: the export codes, keyboard and gamepad mapping (SOCD, combinations,
// triggers, dead zones, stick turning), the overlay's hold, motion, touches, the Back combination,
// rumble, the hand-off to the window and prompts, reloads, the mouse stick and the diagnostic stage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "allocation_counts.h"
#include "pad_fake_host.h"
#include "runtime_input_config.h"
#include "runtime_pad.h"

namespace pad_test {

// SDL scancodes, used as indexes into host.keys. They have to agree with the key names the tests
// write into the mapping.
constexpr int kA = 4, kD = 7, kW = 26, kSpace = 44, kLshift = 225, kF9 = 66;
// Indexes into FakeGamepad::buttons in SDL's controller button order, a separate numbering from
// the scancodes above.
constexpr int kBack = 4, kDpadLeft = 13, kDpadRight = 14;

// A mapping with both a keyboard and a controller line, so that loading appends nothing.
constexpr const char* kBase = "triangle = triangle\nsquare = e\n";

// The process id separates test processes and the counter separates calls within one, so no test
// sees a file left by another.
std::string FreshDir() {
    static int n = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kq_pad_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string ReadFile(const std::string& path) {
    // Binary mode, so that comparisons are byte for byte. A file that can't be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the library on a fake host whose keys, gamepads, mouse and clock the test sets directly.
// The usual order is Config and AddPad, then Open, then Read, because the first read is what loads
// the mapping.
class Pad : public testing::Test {
protected:
    void SetUp() override {
        dir = FreshDir();
        config_path = dir + "/input.ini";
        setenv("KQ_INPUT_CONFIG", config_path.c_str(), 1);
        // Values inherited from the shell would alter dead zones or start the diagnostic stage, so
        // they are dropped before the library is reset.
        for (const char* v : {"KQ_STICK_DEADZONE", "KQ_PAD_RECORD", "KQ_PAD_REPLAY", "KQ_PAD_FILE"}) {
            unsetenv(v);
        }
        runtime_pad_reset_for_test(&host);
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the host and its gamepads are still
        // there during the reset.
        runtime_pad_reset_for_test(&host);
        unsetenv("KQ_INPUT_CONFIG");
    }
    void Config(const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next read. It replaces the whole file; a mapping already loaded changes only on a
        // reload or reset.
        std::ofstream(config_path, std::ios::binary) << text;
    }
    void Open() {
        ASSERT_EQ(pad_init(), 0);
        ASSERT_EQ(pad_open(1, 0, 0, nullptr), 1);
    }
    // One read, 1 ms after the last.
    PadData Read(uint64_t advance_us = 1000) {
        // Time moves here and nowhere else in the fixture, which makes the delays below exact to
        // the microsecond.
        host.Advance(advance_us);
        PadData d{};
        EXPECT_EQ(pad_read_state(1, &d), 0);
        return d;
    }
    FakeGamepad* AddPad() {
        // The fixture owns the gamepad and the host gets a plain pointer. The pointer survives
        // later AddPad calls, since a growing vector moves the unique_ptr and not the gamepad.
        pads.emplace_back(std::make_unique<FakeGamepad>());
        host.pads.push_back(pads.back().get());
        return pads.back().get();
    }

    FakeHost host;
    std::vector<std::unique_ptr<FakeGamepad>> pads;
    std::string dir;
    std::string config_path;
};

TEST_F(Pad, ExportCodesFollowTheHandleAndArguments) {
    PadData d[2]{};
    PadControllerInfo info{};
    const uint8_t rumble[2] = {1, 2};
    // Before init and open.
    EXPECT_EQ(pad_open(1, 0, 0, nullptr), kPadErrorNotInitialized);
    EXPECT_EQ(pad_read_state(1, d), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_read(1, d, 1), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_info(1, &info), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_vibration(1, rumble), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_reset_orientation(1), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_stub_handle_flag(1, 1), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_set_motion(1, 1), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_close(1), kPadErrorInvalidHandle);
    ASSERT_EQ(pad_init(), 0);
    // The first three arguments are checked one at a time: 1 is the accepted first value, 0 and 2
    // are accepted for the second, and 0 for the third. A refused open leaves the handle closed,
    // so the open with 2 still succeeds.
    EXPECT_EQ(pad_open(2, 0, 0, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(pad_open(1, 1, 0, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(pad_open(1, 0, 1, nullptr), kPadErrorInvalidArg);
    ASSERT_EQ(pad_open(1, 2, 0, nullptr), 1);
    EXPECT_EQ(pad_open(1, 0, 0, nullptr), kPadErrorAlreadyOpened);
    EXPECT_EQ(pad_read_state(2, d), kPadErrorInvalidHandle);
    EXPECT_EQ(pad_read_state(1, nullptr), kPadErrorInvalidArg);
    // The count must be 1..64; the values just outside both ends are refused.
    EXPECT_EQ(pad_read(1, d, 0), kPadErrorInvalidArg);
    EXPECT_EQ(pad_read(1, d, 65), kPadErrorInvalidArg);
    EXPECT_EQ(pad_read(1, nullptr, 1), kPadErrorInvalidArg);
    // Marks the second record so that a write to it would show. The array holds two records
    // although 64 are asked for, which works because one call delivers a single sample and returns
    // 1.
    std::memset(&d[1], 0xAB, sizeof(d[1]));
    EXPECT_EQ(pad_read(1, d, 64), 1);
    EXPECT_EQ(d[0].connected, 1);
    EXPECT_EQ(d[1].connected, 0xAB); // only the first element
    EXPECT_EQ(pad_info(1, nullptr), kPadErrorInvalidArg);
    EXPECT_EQ(pad_vibration(1, nullptr), kPadErrorInvalidArg);
    ASSERT_EQ(pad_info(1, &info), 0);
    EXPECT_FLOAT_EQ(info.pixel_density, 44.86f);
    EXPECT_EQ(info.resolution_x, 1920);
    // The touchpad is 943 units high, so the largest touch coordinate further down is 942.
    EXPECT_EQ(info.resolution_y, 943);
    EXPECT_EQ(info.dead_zone_left, 2);
    EXPECT_EQ(info.connected, 1);
    EXPECT_EQ(info.connected_count, 1);
    EXPECT_EQ(pad_stub_handle_flag(1, 1), 0);
    EXPECT_EQ(pad_close(1), 0);
    EXPECT_EQ(pad_read_state(1, d), kPadErrorInvalidHandle);
    // Closing frees the handle for another open without a second pad_init.
    EXPECT_EQ(pad_open(1, 0, 0, nullptr), 1);
}

TEST_F(Pad, OpposingKeysResolveByTheSocdSetting) {
    struct Case {
        const char* socd;
        uint8_t both;
    };
    for (const Case c : {Case{"last", 255}, Case{"neutral", 128}}) {
        SCOPED_TRACE(c.socd);
        // Each round needs a fresh library: a second open would be refused, and the new file is
        // picked up by the first read after the reset.
        runtime_pad_reset_for_test(&host);
        // A turn rate of 0 makes the stick jump to its new direction, so the values show the SOCD
        // rule alone and no turning.
        Config(std::string(kBase) + "axis_left_x_minus = a\naxis_left_x_plus = d\nstick_turn_rate = 0\nstick_socd = " +
               c.socd + "\n");
        Open();
        host.keys[kA] = 1;
        EXPECT_EQ(Read().left_x, 1);
        // d goes down while a is held, so under "last" it wins and gives 255; under "neutral" the
        // two cancel to 128.
        host.keys[kD] = 1;
        // Past the release hold that a centred stick gets (60 ms).
        EXPECT_EQ(Read(100'000).left_x, c.both);
        EXPECT_EQ(Read().left_x, c.both);
        host.keys[kA] = 0;
        // With a let go there is no conflict left, and both settings give full right.
        EXPECT_EQ(Read().left_x, 255);
        host.keys[kD] = 0;
        // The released stick stays for the release delay (60 ms), then centres.
        EXPECT_EQ(Read(30'000).left_x, 255);
        EXPECT_EQ(Read(40'000).left_x, 128);
    }
}

TEST_F(Pad, ADigitalStickTurnsAtTheTurnRate) {
    Config(std::string(kBase) + "axis_left_x_minus = a\naxis_left_x_plus = d\n"); // 900 degrees per second
    Open();
    host.keys[kA] = 1;
    EXPECT_EQ(Read().left_x, 1);
    host.keys[kA] = 0;
    // The keys swap with no read between them, so the library sees the direction reverse and no
    // moment with both or neither held.
    host.keys[kD] = 1;
    // 180 degrees at 900 per second, at most 30 degrees a read: through up, never through the centre.
    int reads = 0;
    bool passed_up = false;
    PadData d{};
    do {
        // 50 ms at 900 degrees per second would be 45 degrees, which the cap cuts to 30. Half a
        // turn therefore takes 180 / 30 = 6 reads.
        d = Read(50'000);
        // Smaller y is up, so a value below 100 shows the stick went round through the top. A
        // straight line through the centre would keep y near 128.
        passed_up = passed_up || d.left_y < 100;
        // Counts the reads and also ends the loop with a failure if the stick never arrives.
        ASSERT_LT(++reads, 20);
    } while (d.left_x != 255 || d.left_y != 128);
    EXPECT_TRUE(passed_up);
    EXPECT_EQ(reads, 6);
}

TEST_F(Pad, ALongerHeldCombinationSuppressesItsParts) {
    // w is bound to an axis and a button, and lshift to a button, so the held pair has to silence
    // three single-key bindings of both kinds.
    Config(std::string(kBase) + "cross = lshift, w\naxis_left_y_minus = w\ncircle = lshift\nl1 = w\n");
    Open();
    host.keys[kLshift] = 1;
    host.keys[kW] = 1;
    PadData d = Read();
    EXPECT_EQ(d.buttons, kPadBtnCross);
    EXPECT_EQ(d.left_y, 128);
    // Letting go of one key breaks the pair, and both of w's own bindings return on the very next
    // read.
    host.keys[kLshift] = 0;
    d = Read();
    EXPECT_EQ(d.buttons, kPadBtnL1);
    EXPECT_EQ(d.left_y, 1);
    host.keys[kW] = 0;
    host.keys[kLshift] = 1;
    EXPECT_EQ(Read().buttons, kPadBtnCircle);
}

TEST_F(Pad, TriggersReadTheAxisAndSetTheirBitFrom31) {
    // r2 appears twice on purpose: a repeated name adds a second binding and does not replace the
    // first.
    Config(std::string(kBase) + "l2 = l2\nr2 = r2\nr2 = f\n");
    FakeGamepad* pad = AddPad();
    Open();
    struct Case {
        int16_t raw;
        uint8_t value;
        bool bit;
    };
    // The byte is the axis shifted right by 7. 31 * 128 = 3968 gives 31 and sets the bit; one less
    // gives 30 and does not.
    for (const Case c : {Case{32767, 255, true}, Case{31 * 128, 31, true}, Case{31 * 128 - 1, 30, false},
                         Case{0, 0, false}}) {
        pad->axes[4] = c.raw;
        const PadData d = Read();
        EXPECT_EQ(d.l2, c.value) << c.raw;
        EXPECT_EQ((d.buttons & kPadBtnL2) != 0, c.bit) << c.raw;
    }
    // A key bound to the trigger is not undone by the idle axis bound beside it.
    host.keys[9] = 1; // f
    const PadData d = Read();
    EXPECT_EQ(d.r2, 255);
    EXPECT_NE(d.buttons & kPadBtnR2, 0u);
}

TEST_F(Pad, GamepadSticksAndHalfAxesPointTheirWay) {
    // The left stick is bound as one whole axis and the right one as two halves, so both ways of
    // writing a stick are covered.
    Config(std::string(kBase) + "axis_left_x = axis_left_x\naxis_right_x_minus = axis_right_x_minus\n"
                                "axis_right_x_plus = axis_right_x_plus\n");
    FakeGamepad* pad = AddPad();
    Open();
    pad->axes[0] = -32768;
    pad->axes[2] = -32768;
    PadData d = Read();
    EXPECT_EQ(d.left_x, 1);
    EXPECT_EQ(d.right_x, 1); // the minus half pushes left
    // A half axis has to keep its sign: the plus half must push right just as the minus half
    // pushed left above.
    pad->axes[2] = 32767;
    EXPECT_EQ(Read().right_x, 255);
    // 200 is less than one step of 256, so it scales to 0 and the stick reads exactly centred.
    pad->axes[0] = 200; // inside the default inner dead zone
    pad->axes[2] = 0;
    d = Read();
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.right_x, 128);
}

TEST_F(Pad, RadialDeadZoneFromTheEnvironment) {
    struct Case {
        const char* value;
        uint8_t want; // left_x for a stick at 25 (24 after the per-axis dead zone)
    };
    // 91, -1 and "10x" are ignored as settings and leave no radial zone. 20 is a percentage: 20%
    // of 127 is a radius of 25.4, which swallows a deflection of 24.
    for (const Case c : {Case{"91", 152}, Case{"-1", 152}, Case{"10x", 152}, Case{"20", 128}}) {
        SCOPED_TRACE(c.value);
        setenv("KQ_STICK_DEADZONE", c.value, 1);
        // The new value is in the environment before the reset, and the reset also lets Open
        // succeed again in this round.
        runtime_pad_reset_for_test(&host);
        Config(std::string(kBase) + "axis_left_x = axis_left_x\n");
        // Takes the last round's gamepad off the host so that a single one is connected. The
        // fixture still owns the old object.
        host.pads.clear();
        FakeGamepad* pad = AddPad();
        Open();
        // 25 * 256 scales to 25, and the per-axis zone turns it into 24, as 24 * 127 / 126 rounds
        // down to 24. Without a radial zone that reads 128 + 24 = 152.
        pad->axes[0] = 25 * 256;
        EXPECT_EQ(Read().left_x, c.want);
        pad->axes[0] = 27 * 256; // 26 after the per-axis dead zone: just outside radius 25.4
        // Outside the radius the travel is stretched to start again from the centre, so 26 reads
        // 129 and the stick doesn't jump to 154.
        EXPECT_EQ(Read().left_x, std::string(c.value) == "20" ? 129 : 154);
    }
    unsetenv("KQ_STICK_DEADZONE");
}

TEST_F(Pad, TheOverlaysHoldReadsNeutralUntilButtonsAreLetGo) {
    Config(std::string(kBase) + "cross = space\naxis_left_x_minus = a\n");
    Open();
    host.keys[kSpace] = 1;
    host.keys[kA] = 1;
    // Both keys are already down when the hold begins, so the neutral values come from the hold
    // and not from idle input.
    host.overlay = true;
    PadData d = Read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 0x80);
    EXPECT_EQ(d.right_y, 0x80);
    EXPECT_EQ(d.l2, 0);
    // No rotation: the fourth component of the quaternion is 1.
    EXPECT_FLOAT_EQ(d.orientation[3], 1.0f);
    EXPECT_EQ(d.connected, 1);
    EXPECT_EQ(d.connected_count, 1);
    // A held pad still delivers live samples: it stays connected and its time keeps moving.
    EXPECT_EQ(d.timestamp, host.now_us);
    host.overlay = false;
    d = Read();
    EXPECT_EQ(d.buttons, 0u); // space still held since the menu
    EXPECT_EQ(d.left_x, 1);   // sticks are not held back
    // A read has to see the key up before it counts again. The press after that is a new one and
    // goes through.
    host.keys[kSpace] = 0;
    EXPECT_EQ(Read().buttons, 0u);
    host.keys[kSpace] = 1;
    EXPECT_EQ(Read().buttons, kPadBtnCross);
}

TEST_F(Pad, MotionIntegratesTheGyroscopeWithACappedStep) {
    Config(kBase);
    // The plain gamepad comes first in the list, so motion data from the second shows that a
    // gamepad with a gyroscope is preferred. Both get opened.
    FakeGamepad* plain = AddPad();
    FakeGamepad* motion = AddPad();
    motion->has_gyro = motion->has_accel = true;
    motion->name = "Motion pad";
    testing::internal::CaptureStdout();
    Open();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: motion gamepad connected: Motion pad\n"), std::string::npos) << out;
    EXPECT_TRUE(motion->gyro_on);
    EXPECT_EQ(plain->open_count, 1);

    motion->gyro[2] = 1.0f; // rad/s about z
    // One standard gravity in m/s²; the pad reports acceleration in g, hence 1.0 below.
    motion->accel[1] = 9.80665f;
    PadData d = Read();
    EXPECT_FLOAT_EQ(d.acceleration[1], 1.0f);
    EXPECT_FLOAT_EQ(d.angular_velocity[2], 1.0f);
    d = Read(200'000); // 200 ms: only 50 ms are integrated
    // One step of 1 rad/s over 50 ms adds half the angle, 0.05 / 2 = 0.025, to z while w stays 1;
    // normalising divides both by the same length. The read before contributes nothing, as the
    // first sample takes no step.
    const double z = 0.025 / std::sqrt(1.0 + 0.025 * 0.025);
    EXPECT_NEAR(d.orientation[2], z, 1e-6);
    EXPECT_NEAR(d.orientation[3], 1.0 / std::sqrt(1.0 + 0.025 * 0.025), 1e-6);

    // Values that aren't finite have to become 0 before integration. A NaN in the orientation
    // would carry over into each later step.
    motion->gyro[0] = NAN;
    motion->accel[2] = INFINITY;
    d = Read();
    EXPECT_EQ(d.angular_velocity[0], 0.0f);
    EXPECT_EQ(d.acceleration[2], 0.0f);
    EXPECT_TRUE(std::isfinite(d.orientation[0]));

    ASSERT_EQ(pad_reset_orientation(1), 0);
    d = Read();
    EXPECT_FLOAT_EQ(d.orientation[3], 1.0f); // the first sample after a reset does not step
    ASSERT_EQ(pad_close(1), 0);
    // Closing the handle turns the sensor off again and gives back the gamepad.
    EXPECT_FALSE(motion->gyro_on);
    EXPECT_EQ(motion->open_count, 0);
}

TEST_F(Pad, TouchIdentifiersSkipZeroAndRenewWhenFingersLift) {
    Config(kBase);
    FakeGamepad* pad = AddPad();
    pad->has_touchpad = true;
    Open();
    pad->fingers[0] = {true, 0.0f, 1.0f};
    // Positions are fractions of the largest coordinate, rounded: 0.5 * 1919 = 959.5 gives 960 and
    // 0.25 * 942 = 235.5 gives 236.
    pad->fingers[1] = {true, 0.5f, 0.25f};
    PadData d = Read();
    ASSERT_EQ(d.touch_count, 2);
    EXPECT_EQ(d.touches[0].x, 0);
    EXPECT_EQ(d.touches[0].y, 942);
    EXPECT_EQ(d.touches[1].x, 960);
    EXPECT_EQ(d.touches[1].y, 236);
    EXPECT_EQ(d.touches[0].id, 1);
    EXPECT_EQ(d.touches[1].id, 2);
    EXPECT_EQ(d.touch_held_time, 0u);
    // While a finger stays down its identifier stays the same, and the held time counts
    // microseconds from the first read that saw the touch.
    d = Read(5000);
    EXPECT_EQ(d.touches[1].id, 2);
    EXPECT_EQ(d.touch_held_time, 5000u);
    // Lift and touch again: new identifiers, running 1..127 without 0.
    int last = 2;
    // 70 rounds use 140 identifiers, more than the 127 there are. The wrap falls inside a pair: in
    // round 62 the first finger gets 127 and the second gets 1.
    for (int round = 0; round < 70; ++round) {
        pad->fingers[0].down = pad->fingers[1].down = false;
        // A read has to see the fingers up. Lifting and touching between two reads would look like
        // one continuous touch.
        EXPECT_EQ(Read().touch_count, 0);
        pad->fingers[0].down = pad->fingers[1].down = true;
        d = Read();
        const int want0 = last % 127 + 1;
        const int want1 = want0 % 127 + 1;
        ASSERT_EQ(d.touches[0].id, want0) << round;
        ASSERT_EQ(d.touches[1].id, want1) << round;
        last = want1;
    }
}

TEST_F(Pad, BackClicksTheTouchpadOnAGamepadWithoutOne) {
    // pad_right is bound to its own button so that its absence from the result below proves the
    // press was swallowed, not merely unbound.
    Config(std::string(kBase) + "touchpad_left = back\npad_right = pad_right\n");
    FakeGamepad* pad = AddPad();
    Open();
    pad->buttons[kBack] = true;
    EXPECT_EQ(Read().touch_count, 0);
    pad->buttons[kBack] = false;
    PadData d = Read();
    ASSERT_EQ(d.touch_count, 1);
    EXPECT_EQ(d.buttons, kPadBtnTouchpad);
    EXPECT_EQ(d.touches[0].x, 480);
    EXPECT_EQ(d.touches[0].y, 471);
    // The click starts with the read that saw the release. 148 ms later it is still there, and at
    // exactly 150 ms it is gone.
    EXPECT_EQ(Read(148'000).touch_count, 1);
    EXPECT_EQ(Read(2'000).touch_count, 0);

    // Back with D-pad right holds the right half; the D-pad press never reaches the game.
    pad->buttons[kBack] = true;
    pad->buttons[kDpadRight] = true;
    for (int i = 0; i < 3; ++i) {
        // Three reads 100 ms apart outlast the 150 ms of a click, so the right half is held for as
        // long as the buttons are.
        d = Read(100'000);
        ASSERT_EQ(d.touch_count, 1);
        EXPECT_EQ(d.touches[0].x, 1440);
        EXPECT_EQ(d.buttons, kPadBtnTouchpad);
    }
    pad->buttons[kDpadRight] = false;
    pad->buttons[kBack] = false;
    EXPECT_EQ(Read().touch_count, 0); // a combination gives no click on release
    pad->buttons[kDpadLeft] = true;
    EXPECT_EQ(Read().buttons, 0u); // pad_left is unbound here
}

TEST_F(Pad, VibrationScalesBothMotors) {
    Config(kBase);
    FakeGamepad* pad = AddPad();
    Open();
    const uint8_t strength[2] = {255, 2};
    ASSERT_EQ(pad_vibration(1, strength), 0);
    EXPECT_EQ(pad->rumble_low, 65535);
    // Each byte is multiplied by 257: 2 gives 514, and 255 reaches the full 65535 without
    // overflowing 16 bits.
    EXPECT_EQ(pad->rumble_high, 514);
    EXPECT_EQ(pad->rumble_ms, 1000u);
}

TEST_F(Pad, TheMappingIsHandedToTheWindowPromptsAndCamera) {
    Open(); // no file yet: the default text is written and loaded
    testing::internal::CaptureStdout();
    Read();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Input config: " + config_path + " loaded\nInput config: mouse look on"), std::string::npos)
        << out;
    // The file written for the player must match the built-in text byte for byte, comments
    // included.
    EXPECT_EQ(ReadFile(config_path), input_config_default_text());
    EXPECT_EQ(host.mouse_mode_available, 1);
    EXPECT_EQ(host.toggle_scancode, 64u);
    // 65 is the SDL scancode of F8, the reload key.
    EXPECT_EQ(host.reload_scancode, 65u);
    ASSERT_EQ(host.prompts.size(), 20u);
    EXPECT_EQ(host.prompts[0], "space");
    EXPECT_EQ(host.prompts[4], "w a s d");
    EXPECT_EQ(host.prompts[10], "lshift");
    EXPECT_EQ(host.prompts[14], "mouse");
    EXPECT_EQ(host.prompts[9], "i k j l");
    EXPECT_EQ(host.prompts[18], "tab");

    // F8: the edited file replaces the mapping.
    Config(std::string(kBase) + "cross = kp5\nmouse_invert_y = on\nmouse_sensitivity_y = 2\nbogus line\n");
    host.reload = true;
    testing::internal::CaptureStdout();
    Read();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Input config: " + config_path + " line 6 ignored (no '='): bogus line\nInput config: " + config_path +
                  " reloaded, 1 line(s) ignored (see above)\n");
    // The new file no longer binds the mouse, so mouse look is withdrawn from the window and its
    // prompt label becomes empty.
    EXPECT_EQ(host.mouse_mode_available, 0);
    EXPECT_EQ(host.prompts[0], "kp5");
    EXPECT_EQ(host.prompts[14], "");
    // Sensitivity and inversion travel as one number: a scale of 2 with the sign flipped.
    EXPECT_FLOAT_EQ(host.camera_scale_y, -2.0f);
    host.keys[93] = 1; // kp5
    EXPECT_EQ(Read().buttons, kPadBtnCross);
}

TEST_F(Pad, WithoutAFileTheDefaultsKeepTheMouseOff) {
    // The parent directory doesn't exist, so the default text can neither be read nor written
    // there, and the built-in mapping has to serve.
    setenv("KQ_INPUT_CONFIG", (dir + "/missing/input.ini").c_str(), 1);
    Open();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Read();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Input config: using built-in defaults\n"),
              std::string::npos);
    // The text is dropped, but the call is needed to end the capture.
    testing::internal::GetCapturedStderr();
    // The same defaults loaded from a written file turn mouse look on; here it stays off while the
    // key bindings still work.
    EXPECT_EQ(host.mouse_mode_available, 0);
    EXPECT_EQ(host.camera_direct, 0);
    host.keys[kSpace] = 1;
    EXPECT_EQ(Read().buttons, kPadBtnCross);
}

TEST_F(Pad, CapturedMouseMotionMovesTheStickAndSettles) {
    Config(std::string(kBase) + "mouse_to_joystick = right\n");
    Open();
    host.mouse.captured = 1;
    PadData d{};
    for (int i = 0; i < 5; ++i) {
        // Motion is supplied afresh for each read. The second loop supplies none, which stands for
        // a mouse at rest.
        host.mouse.dx = 20;
        d = Read(16'000);
    }
    EXPECT_GT(d.right_x, 180);
    EXPECT_EQ(d.left_x, 128);
    // 30 reads of 16 ms give the stick 480 ms to come back to the exact centre.
    for (int i = 0; i < 30; ++i) {
        d = Read(16'000);
    }
    EXPECT_EQ(d.right_x, 128);
    // Not captured: the mouse moves nothing.
    host.mouse.captured = 0;
    host.mouse.dx = 50;
    EXPECT_EQ(Read(16'000).right_x, 128);
}

TEST_F(Pad, AReadAllocatesNothing) {
    Config(std::string(kBase) + "cross = lshift, w\nmouse_to_joystick = right\n");
    FakeGamepad* pad = AddPad();
    pad->has_gyro = true;
    pad->has_touchpad = true;
    pad->fingers[0].down = true;
    Open();
    // Loading the mapping allocates, so it has to happen before the counter is sampled.
    Read(); // the first read loads the mapping
    host.keys[kLshift] = host.keys[kW] = 1;
    host.mouse.captured = 1;
    const size_t before = g_allocations.load();
    for (int i = 0; i < 100; ++i) {
        // The inputs change from read to read so that moving values are measured too. The largest
        // axis value, 99 * 300 = 29700, still fits in 16 bits.
        host.mouse.dx = static_cast<float>(i % 7);
        pad->axes[i % 6] = static_cast<int16_t>(i * 300);
        Read();
    }
    EXPECT_EQ(g_allocations.load(), before);
}

// --- The diagnostic stage ---

TEST_F(Pad, F9PressEdgesToggleRecordingOfChangedStates) {
    const std::string record = dir + "/record.txt";
    setenv("KQ_PAD_RECORD", record.c_str(), 1);
    Config(std::string(kBase) + "cross = space\n");
    Open();
    // Also keeps the message about the loaded mapping out of the captured output, which is
    // compared whole.
    Read(); // loads the mapping
    testing::internal::CaptureStdout();
    host.keys[kF9] = 1;
    Read();
    Read(); // held: no second toggle
    host.keys[kF9] = 0;
    Read(10'000);
    host.keys[kSpace] = 1;
    Read(10'000);
    // Nothing has changed since the last read, so this one adds no line to the file.
    Read(10'000);
    host.keys[kSpace] = 0;
    // The stop key goes down in the same read that releases space, and the released state is no
    // longer written.
    host.keys[kF9] = 1;
    Read(10'000);
    host.keys[kSpace] = 1;
    Read(); // not recorded
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: pad recording started (" + record + ", F9 stops)\nRuntime: pad recording stopped (" +
                       record + ")\n");
    // The fields are milliseconds since the start, buttons, four stick bytes and two triggers.
    // Space goes down 1 + 10 + 10 = 21 ms after the read that started the recording, and 16384 is
    // the cross bit.
    EXPECT_EQ(ReadFile(record), "0 0 128 128 128 128 0 0\n21 16384 128 128 128 128 0 0\n");
    unsetenv("KQ_PAD_RECORD");
}

TEST_F(Pad, AReplayHoldsItsLastSampleThenFinishesOnce) {
    const std::string replay = dir + "/replay.txt";
    const std::string inject = dir + "/inject.txt";
    // The third line doesn't parse and ends the list, so the valid line after it is not counted
    // and the report says 2 samples.
    std::ofstream(replay) << "0 16384 128 128 128 128 0 0\n100 0 300 1 2 3 255 0\nnot a sample\n5 5 5 5 5 5 5 5\n";
    std::ofstream(inject) << "replay\n";
    setenv("KQ_PAD_REPLAY", replay.c_str(), 1);
    setenv("KQ_PAD_FILE", inject.c_str(), 1);
    Config(kBase);
    Open();
    testing::internal::CaptureStdout();
    PadData d = Read();
    EXPECT_EQ(d.buttons, kPadBtnCross);
    d = Read(100'000);
    EXPECT_EQ(d.buttons, 0u);
    // A recorded stick value is cut to its low byte, so 300 becomes 44. An injected one is clamped
    // instead, as the next test shows.
    EXPECT_EQ(d.left_x, 300 & 0xFF);
    EXPECT_EQ(d.l2, 255);
    d = Read(499'000); // 599 ms: within 500 ms of the last sample
    EXPECT_EQ(d.left_x, 44);
    // 601 ms is more than 500 ms past the last sample at 100 ms, so the replay lets go and the
    // stick is centred.
    d = Read(2'000);
    EXPECT_EQ(d.left_x, 128);
    // The injection file still says "replay"; another read must neither start it again nor repeat
    // the closing message.
    Read(30'000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: pad replay of 2 samples from " + replay + "\n"), std::string::npos) << out;
    const size_t finished = out.find("Runtime: pad replay finished\n");
    EXPECT_NE(finished, std::string::npos) << out;
    // 29 is the length of the message just found, newline included, so the search starts behind
    // it.
    EXPECT_EQ(out.find("finished", finished + 29), std::string::npos) << out;
    unsetenv("KQ_PAD_REPLAY");
    unsetenv("KQ_PAD_FILE");
}

TEST_F(Pad, AnInjectionFileHoldsItsValuesUntilItChanges) {
    const std::string inject = dir + "/inject.txt";
    // The unknown word is skipped without spoiling the rest, and 300 is clamped to 255.
    std::ofstream(inject) << "cross lx=300 bogus";
    setenv("KQ_PAD_FILE", inject.c_str(), 1);
    Config(kBase);
    Open();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        const PadData d = Read(30'000);
        EXPECT_EQ(d.buttons, kPadBtnCross);
        EXPECT_EQ(d.left_x, 255);
        EXPECT_EQ(d.left_y, 128);
    }
    std::ofstream(inject) << "touchpad_right r2 ry=7\n";
    PadData d = Read(30'000);
    // The new text replaces the old values as a whole: cross is gone and the left stick is centred
    // again, although the file names neither.
    EXPECT_EQ(d.buttons, kPadBtnTouchpad | kPadBtnR2);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_EQ(d.right_y, 7);
    EXPECT_EQ(d.r2, 255);
    ASSERT_EQ(d.touch_count, 1);
    EXPECT_EQ(d.touches[0].x, 1440);
    // One line per change and not per read: three reads of the first text print once. -1 marks a
    // stick axis the file left alone.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Input config: " + config_path + " loaded\n"
              "Runtime: pad file: buttons 0x4000 sticks 255 -1 -1 -1\n"
              "Runtime: pad file: buttons 0x100200 sticks -1 -1 -1 7\n");
    unsetenv("KQ_PAD_FILE");
}

TEST_F(Pad, GameThreadsReadAndConfigureTogether) {
    Config(std::string(kBase) + "cross = space\n");
    FakeGamepad* pad = AddPad();
    pad->has_gyro = true;
    // No read comes before the threads start, so they also compete to load the mapping.
    Open();
    host.keys[kSpace] = 1;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                PadData d{};
                // Calls the library directly, because the fixture's Read would move the shared
                // fake clock from four threads at once.
                if (pad_read_state(1, &d) != 0 || d.buttons != kPadBtnCross) {
                    ++wrong;
                }
                if (t == 0 && i % 20 == 0) {
                    // Turns motion off and on in turn, every 20 reads, and resets the orientation
                    // under the other threads' reads. Buttons must not be disturbed by either.
                    pad_set_motion(1, static_cast<uint8_t>(i / 20 % 2));
                    pad_reset_orientation(1);
                }
            }
        });
    }
    testing::internal::CaptureStdout();
    runtime_pad_report();
    for (std::thread& t : threads) {
        t.join();
    }
    // The first report runs in the middle of the reads, so its count depends on timing and its
    // text is dropped.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong.load(), 0);
    testing::internal::CaptureStdout();
    runtime_pad_report();
    // 4 threads with 200 reads each give 800; a lost increment would show here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: pad reads=800, gamepad=Fake pad\n");
}

TEST_F(Pad, TheReportNamesTheGamepad) {
    Config(kBase);
    AddPad()->name = "Test controller";
    Open();
    // Two reads with nothing changed in between: the report counts calls, not changes.
    Read();
    Read();
    testing::internal::CaptureStdout();
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: pad reads=2, gamepad=Test controller\n");
}

} // namespace pad_test
