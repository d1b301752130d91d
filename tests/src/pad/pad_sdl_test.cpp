// The pad library on SDL2's game-controller API with a virtual joystick: buttons and axes reach their
// bits and bytes through the default mapping, triggers, rumble, and the Back combination of a gamepad
// without a touchpad.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runtime_pad.h"
#include "virtual_pad.h"

namespace pad_sdl_test {

// The rumble callback gets a pointer to this as its user data and overwrites the last strengths
// while counting calls, so it has to outlive the attached joystick. The fixture therefore keeps it
// as a member.
struct RumbleSeen {
    Uint16 low = 0, high = 0;
    int calls = 0;
};

class PadSdl : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the name, so the directory is emptied before use.
        dir = std::filesystem::temp_directory_path() / ("kq_pad_sdl_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("KQ_INPUT_CONFIG", (dir / "input.ini").c_str(), 1); // the default text is written
        // SDL must be running before a virtual device can be attached, and the device must exist
        // before the pad library is opened on it.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        const int index = AttachVirtualPad(
            "Virtual test pad",
            [](void* user, Uint16 low, Uint16 high) {
                auto* seen = static_cast<RumbleSeen*>(user);
                seen->low = low;
                seen->high = high;
                ++seen->calls;
                return 0;
            },
            &rumble);
        ASSERT_GE(index, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(index);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
        ASSERT_TRUE(SDL_IsGameController(index));
        controller = SDL_GameControllerOpen(index);
        // The library's state outlives a fixture object. Without a reset, pad_open would find
        // handle 1 still open from the test before and refuse it.
        runtime_pad_reset_for_test(nullptr);
        ASSERT_EQ(pad_init(), 0);
        ASSERT_EQ(pad_open(1, 0, 0, nullptr), 1);
        Read(); // loads the mapping
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT cut SetUp short, so the handles may still be null. The
        // library is reset while SDL and the device still exist; closing, detaching and shutting
        // SDL down follow in that order.
        runtime_pad_reset_for_test(nullptr);
        if (controller != nullptr) {
            SDL_GameControllerClose(controller);
        }
        if (joystick != nullptr) {
            SDL_JoystickClose(joystick);
        }
        SDL_JoystickDetachVirtual(0);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        unsetenv("KQ_INPUT_CONFIG");
        std::filesystem::remove_all(dir);
    }
    PadData Read() {
        PadData d{};
        // EXPECT rather than ASSERT: gtest's fatal checks return without a value and don't compile
        // in a function that returns one.
        EXPECT_EQ(pad_read_state(1, &d), 0);
        return d;
    }
    void Button(SDL_GameControllerButton button, bool down) {
        // The controller enum is passed straight on as a raw joystick index, so the virtual pad
        // has to number its buttons the same way. SDL applies the value at its next joystick
        // update, so a change shows in the Read that follows.
        ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0), 0);
    }
    void Axis(SDL_GameControllerAxis axis, Sint16 value) {
        ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick, axis, value), 0);
    }

    std::filesystem::path dir;
    RumbleSeen rumble;
    SDL_Joystick* joystick = nullptr;
    SDL_GameController* controller = nullptr;
};

TEST_F(PadSdl, ButtonsAndAxesReachTheirBitsAndBytes) {
    struct Case {
        SDL_GameControllerButton button;
        uint32_t bit;
    };
    // Back is missing because it sets no button bit of its own; its click and combination have
    // their own test below.
    const Case cases[] = {
        {SDL_CONTROLLER_BUTTON_A, kPadBtnCross},           {SDL_CONTROLLER_BUTTON_B, kPadBtnCircle},
        {SDL_CONTROLLER_BUTTON_X, kPadBtnSquare},          {SDL_CONTROLLER_BUTTON_Y, kPadBtnTriangle},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadBtnL1},   {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadBtnR1},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadBtnL3},      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadBtnR3},
        {SDL_CONTROLLER_BUTTON_START, kPadBtnOptions},     {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadBtnUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadBtnDown},    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadBtnLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadBtnRight},
    };
    for (const Case& c : cases) {
        Button(c.button, true);
        // The whole button word is compared, so a press that also set a second bit would fail.
        EXPECT_EQ(Read().buttons, c.bit) << c.button;
        Button(c.button, false);
    }
    EXPECT_EQ(Read().buttons, 0u);

    Axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    Axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    Axis(SDL_CONTROLLER_AXIS_RIGHTX, 16384);
    PadData d = Read();
    // Full left reads 1 and not 0: the stick bytes run 127 steps either way from 128, so 1 and 255
    // are the ends.
    EXPECT_EQ(d.left_x, 1);
    EXPECT_EQ(d.left_y, 255);
    // 64 after the shift, 63 after the default dead zone (1..127 spread over 0..127).
    EXPECT_EQ(d.right_x, 128 + 63);
    EXPECT_EQ(d.right_y, 128);
}

TEST_F(PadSdl, ATriggerReads255AtFullTravelAndSetsItsBitFrom31) {
    // The middle samples sit around the threshold. With the raw travel spread over 0..32767,
    // -24900 lands near 3934 and reads 30 after the shift, while -24830 lands near 3968 and reads
    // 31.
    for (const Sint16 raw : {Sint16(-32768), Sint16(-24900), Sint16(-24830), Sint16(-24700), Sint16(0),
                             Sint16(32767)}) {
        Axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, raw);
        const PadData d = Read();
        // The expected value comes from SDL's own mapped axis, asked after Read so that both see
        // the same update. The shift by 7 turns 32767 into 255.
        const int value = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT) >> 7;
        EXPECT_EQ(d.l2, std::max(value, 0)) << raw;
        EXPECT_EQ((d.buttons & kPadBtnL2) != 0, value >= 31) << raw;
    }
    // The loop's last sample, full travel, is still applied. These literal values hold even if
    // SDL's mapping and the library were to shift together.
    EXPECT_EQ(Read().l2, 255);
    EXPECT_NE(Read().buttons & kPadBtnL2, 0u);
}

TEST_F(PadSdl, VibrationReachesTheRumbleCallback) {
    const uint8_t strength[2] = {200, 100};
    ASSERT_EQ(pad_vibration(1, strength), 0);
    EXPECT_EQ(rumble.calls, 1);
    // Strength bytes are widened by 257, so that 255 would give exactly 65535; here 200 becomes
    // 51400. The first byte drives the low-frequency motor, the second the high one.
    EXPECT_EQ(rumble.low, 200 * 257);
    EXPECT_EQ(rumble.high, 100 * 257);
}

TEST_F(PadSdl, BackClicksTheTouchpadOfAGamepadWithoutOne) {
    Button(SDL_CONTROLLER_BUTTON_BACK, true);
    // A press alone gives nothing yet, since it may be the start of a combination. The click comes
    // with the release.
    EXPECT_EQ(Read().touch_count, 0);
    Button(SDL_CONTROLLER_BUTTON_BACK, false);
    PadData d = Read();
    ASSERT_EQ(d.touch_count, 1);
    EXPECT_EQ(d.buttons, kPadBtnTouchpad);
    // The middle of the left half of a 1920 by 943 touchpad: 1920 / 4 = 480 and 943 / 2 = 471
    // rounded down. The right half's point is 1440.
    EXPECT_EQ(d.touches[0].x, 480);
    EXPECT_EQ(d.touches[0].y, 471);
    // The click lasts 150 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Read().touch_count, 0);

    // Back and the direction go down with no read between them, so the first read already sees the
    // combination.
    Button(SDL_CONTROLLER_BUTTON_BACK, true);
    Button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
    for (int i = 0; i < 3; ++i) {
        d = Read();
        ASSERT_EQ(d.touch_count, 1);
        EXPECT_EQ(d.touches[0].x, 1440);
        EXPECT_EQ(d.touches[0].y, 471);
        EXPECT_EQ(d.buttons, kPadBtnTouchpad); // the D-pad press never reaches the game
    }
    Button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
    Button(SDL_CONTROLLER_BUTTON_BACK, false);
    EXPECT_EQ(Read().touch_count, 0);
}

TEST_F(PadSdl, TheReportNamesTheVirtualGamepad) {
    testing::internal::CaptureStdout();
    // The single read counted is the one in SetUp that loads the mapping. Another Read there or
    // here changes the expected text.
    runtime_pad_report();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: pad reads=1, gamepad=Virtual test pad\n");
}

} // namespace pad_sdl_test
