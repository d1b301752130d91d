// The pad library with the GPU library's real window on an X server of the test's own: keys typed
// with xdotool become pad buttons and stick values, F8 reloads the edited mapping, mouse motion
// moves the right stick while the window has the mouse, the overlay's hold, and the default prompt
// labels reach the prompts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <SDL2/SDL.h>

#include "gpu/shim/window/private_display.h"
#include "runtime_input_config.h"
#include "runtime_pad.h"
#include "shim/dellmast_overlay.h"
#include "shim/dellmast_prompts.h"
#include "shim/kqgpu.h"
#include "shim/kqgpu_host.h"
#include "shim/window.h"
#include "src/startup/guest_run.h"

namespace pad_window_test {

PadData Read() {
    PadData d{};
    EXPECT_EQ(pad_read_state(1, &d), 0);
    return d;
}

// Reads the pad (as a game does, every few milliseconds) until `done` holds for a read.
bool ReadUntil(const std::function<bool(const PadData&)>& done, PadData* last = nullptr, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    PadData d{};
    while (std::chrono::steady_clock::now() < deadline) {
        d = Read();
        if (done(d)) {
            if (last != nullptr) {
                *last = d;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    if (last != nullptr) {
        *last = d;
    }
    return false;
}

class PadWindow : public testing::Test {
protected:
    void SetUp() override {
        // Kept to the end of the process: the window thread outlives the test.
        auto* display = new PrivateDisplay;
        if (!display->Start()) {
            GTEST_SKIP() << "needs Xvfb";
        }
        dir = TestDir();
        config_path = dir + "/input.ini";
        std::remove(config_path.c_str()); // left by an earlier run
        setenv("KQ_INPUT_CONFIG", config_path.c_str(), 1);
        setenv("KQ_CONFIG", (dir + "/quenrow.ini").c_str(), 1);
        KqGpuConfig config{};
        config.title = "Quenrow pad test";
        config.user_dir = dir.c_str();
        config.width = 640;
        config.height = 360;
        ASSERT_EQ(kqgpu_init(&config), 0);
        window = g_window.load();
        ASSERT_NE(window, nullptr);
        // Focused once: SDL forgets held keys whenever the window loses or regains the focus.
        const std::string focus = "xdotool windowfocus --sync " +
                                  std::to_string(reinterpret_cast<uintptr_t>(window->GetWindowInfo().render_surface));
        ASSERT_EQ(std::system(focus.c_str()), 0);
        ASSERT_EQ(pad_init(), 0);
        ASSERT_EQ(pad_open(1, 0, 0, nullptr), 1);
    }

    void Xdo(const std::string& args) {
        const std::string command = "xdotool " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    void PushMotion(int xrel) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.windowID = SDL_GetWindowID(window->GetSDLWindow());
        event.motion.xrel = xrel;
        SDL_PushEvent(&event);
    }

    std::string dir;
    std::string config_path;
    Frontend::WindowSDL* window = nullptr;
};

TEST_F(PadWindow, KeysMouseReloadAndPromptsThroughTheRealWindow) {
    // The first read writes and loads the default mapping and hands its labels to the prompts.
    Read();
    const KqPrompts::Labels labels = KqPrompts::ConfiguredLabels();
    EXPECT_EQ(labels[4], "w a s d");
    EXPECT_EQ(labels[14], "mouse");
    EXPECT_EQ(labels[10], "lshift");

    // a held, then d pressed: with "last" the later key wins.
    PadData d{};
    Xdo("keydown a");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.left_x == 1; }, &d)) << int(d.left_x);
    Xdo("keydown d");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.left_x == 255 && p.left_y == 128; }, &d))
        << int(d.left_x);
    Xdo("keyup a keyup d");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.left_x == 128; }, &d)) << int(d.left_x);

    // The window has the mouse (mouse look is on in the default mapping): motion moves the right
    // stick, which comes back to the centre once the motion stops.
    ASSERT_TRUE(ReadUntil([this](const PadData&) {
        KqMouseInput mouse{};
        kqgpu_mouse_take(&mouse);
        return mouse.captured != 0;
    }));
    EXPECT_TRUE(ReadUntil(
        [this](const PadData& p) {
            PushMotion(12);
            return p.right_x > 170;
        },
        &d))
        << int(d.right_x);
    EXPECT_EQ(d.left_x, 128);
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.right_x == 128; }, &d)) << int(d.right_x);

    // F8 reloads the edited file: opposing keys now cancel, and a combination takes over its keys.
    std::ofstream(config_path, std::ios::app) << "stick_socd = neutral\ncross = lshift, w\n";
    // The window handles keys in order: once a read sees a, F8 has been taken.
    Xdo("key F8");
    Xdo("keydown a");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.left_x == 1; }, &d)) << int(d.left_x);
    Xdo("keydown d");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.left_x == 128; }, &d)) << int(d.left_x);
    Xdo("keyup a keyup d");
    Xdo("keydown Shift_L keydown w");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.buttons == kPadBtnCross; }, &d)) << d.buttons;
    EXPECT_EQ(d.left_y, 128); // w's own binding is suppressed, as is lshift's circle
    Xdo("keyup w");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.buttons == kPadBtnCircle; }, &d)) << d.buttons;
    Xdo("keyup Shift_L");

    // While the overlay holds the input the pad reads neutral; a key held across the hold reads as
    // released until it is let go.
    Xdo("keydown space");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.buttons == kPadBtnCross; }, &d)) << d.buttons;
    KqOverlay::HoldInputForTest(true);
    d = Read();
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.left_x, 128);
    KqOverlay::HoldInputForTest(false);
    EXPECT_EQ(Read().buttons, 0u);
    Xdo("keyup space");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.buttons == 0; }));
    Xdo("keydown space");
    EXPECT_TRUE(ReadUntil([](const PadData& p) { return p.buttons == kPadBtnCross; }, &d)) << d.buttons;
    Xdo("keyup space");
}

} // namespace pad_window_test
