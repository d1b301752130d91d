/*
 * Checks the window code's decisions without opening a window: fitted size, mode, wheel pulses,
 * backspace, prompt device and prompt labels. Most of these tests run a table of inputs against
 * expected results; the mode test also sets environment variables, which it clears at the end. The
 * last test is different: it starts the real mouse thread and judges it by the kernel's per-thread
 * sleep counts under /proc, so it needs Linux and takes about a second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <SDL.h>

#include "eventually.h"
#include "shim/dellmast_mouse.h"
#include "shim/window.h"

using namespace Frontend;

namespace window_logic_test {

TEST(WindowLogic, FitsTheUsableAreaKeepingAspectAndAMinimum) {
    struct Case {
        int width, height, usable_width, usable_height;
        int want_width, want_height;
    };
    // The expected sizes leave 16 pixels of width and 48 of height for the frame. In the fourth
    // row that gives 1904x1032, so the scale is 1032/1080 and the width 1834.67, cut to 1834. In
    // the second row 984x352 would give about 625x352, below the 640x360 minimum.
    const Case cases[] = {
        {1920, 1080, 1296, 588, 960, 540},    // scale = min(1, 1280/1920, 540/1080) = 0.5
        {1920, 1080, 1000, 400, 640, 360},    // raised to the minimum
        {1280, 720, 1920, 1080, 1280, 720},   // fits: unchanged
        {1920, 1080, 1920, 1080, 1834, 1032}, // room for the frame
        {800, 600, 816, 648, 800, 600},       // exactly fits
    };
    for (const auto& c : cases) {
        const WindowSize size = FitWindowToUsableArea(c.width, c.height, c.usable_width, c.usable_height);
        EXPECT_EQ(size.width, c.want_width) << c.usable_width << "x" << c.usable_height;
        EXPECT_EQ(size.height, c.want_height) << c.usable_width << "x" << c.usable_height;
    }
}

TEST(WindowLogic, ModeComesFromWindowModeThenFullscreen) {
    struct Case {
        const char* window_mode;
        const char* fullscreen;
        const char* want;
    };
    // A non-empty window mode wins and is passed on unchanged, even with different capitals. An
    // empty one counts as unset, and then a fullscreen value such as "1yes" is enough for
    // borderless.
    const Case cases[] = {
        {nullptr, nullptr, "window"},      {"", "1", "borderless"},        {nullptr, "0", "window"},
        {nullptr, "1yes", "borderless"},   {"fullscreen", "1", "fullscreen"}, {"Window", nullptr, "Window"},
    };
    for (const auto& c : cases) {
        // Unsetting matters as much as setting: a value left by the previous row would otherwise
        // decide this one.
        c.window_mode ? setenv("KQ_WINDOW_MODE", c.window_mode, 1) : unsetenv("KQ_WINDOW_MODE");
        c.fullscreen ? setenv("KQ_FULLSCREEN", c.fullscreen, 1) : unsetenv("KQ_FULLSCREEN");
        EXPECT_EQ(ConfiguredWindowMode(), c.want)
            << (c.window_mode ? c.window_mode : "-") << " " << (c.fullscreen ? c.fullscreen : "-");
    }
    unsetenv("KQ_WINDOW_MODE");
    unsetenv("KQ_FULLSCREEN");
}

TEST(WindowLogic, WheelDirectionsHoldForTheirPulse) {
    // Bit i stands for entry i and is set while the time is before its expiry. At 1000 entries 0
    // and 2 still run, while entry 3 expires at that very moment, which gives 0b0101.
    const std::array<u64, 4> expiry = {1033, 0, 1040, 1000};
    EXPECT_EQ(WheelBits(expiry, 1000), 0b0101u);
    EXPECT_EQ(WheelBits(expiry, 1032), 0b0101u);
    EXPECT_EQ(WheelBits(expiry, 1033), 0b0100u);
    EXPECT_EQ(WheelBits(expiry, 1040), 0u);
}

TEST(WindowLogic, BackspaceRemovesAWholeUtf8Character) {
    const std::pair<std::string, std::string> cases[] = {
        {"ab", "a"},
        {"a\xC3\xA9", "a"},             // two-byte character
        {"a\xE2\x80\x94", "a"},         // three bytes
        {"a\xF0\x9F\x98\x80", "a"},     // four bytes
        {"", ""},
        {"\x80\x80", ""},               // only continuation bytes: nothing left
    };
    // Taken by value because the call edits the string in place and the table is const.
    for (auto [text, want] : cases) {
        RemoveLastUtf8Character(text);
        EXPECT_EQ(text, want);
    }
}

TEST(WindowLogic, ControllerTypesChooseTheirPromptIcons) {
    using KqPrompts::Device;
    const std::pair<int, Device> cases[] = {
        {SDL_CONTROLLER_TYPE_PS3, Device::PlayStation},
        {SDL_CONTROLLER_TYPE_PS4, Device::PlayStation},
        {SDL_CONTROLLER_TYPE_PS5, Device::PlayStation},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO, Device::Switch},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT, Device::Switch},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT, Device::Switch},
        {SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR, Device::Switch},
        {SDL_CONTROLLER_TYPE_XBOXONE, Device::Xbox},
        {SDL_CONTROLLER_TYPE_UNKNOWN, Device::Xbox},
        {SDL_CONTROLLER_TYPE_VIRTUAL, Device::Xbox},
    };
    for (const auto& [type, device] : cases) {
        EXPECT_EQ(PromptDeviceForControllerType(type), device) << type;
    }
}

TEST(PromptLabels, TwentyLabelsAreKeptAndOtherCountsIgnored) {
    // Entries without an initializer are null as well.
    const char* texts[KqPrompts::kIconCount] = {"space", nullptr, "r"};
    texts[4] = "w a s d";
    KqPrompts::Configure(texts, KqPrompts::kIconCount);
    KqPrompts::Labels labels = KqPrompts::ConfiguredLabels();
    EXPECT_EQ(labels[0], "space");
    EXPECT_EQ(labels[1], ""); // null is empty
    EXPECT_EQ(labels[4], "w a s d");
    const char* other[3] = {"x", "y", "z"};
    KqPrompts::Configure(other, 3);
    // The right count with a null array must also leave the earlier labels in place.
    KqPrompts::Configure(nullptr, KqPrompts::kIconCount);
    EXPECT_EQ(KqPrompts::ConfiguredLabels(), labels);
}


namespace {

/// The kernel's count of times the "kq:mouse" thread went to sleep, or -1 when it is not running.
long long MouseThreadSleeps() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        if (name != "kq:mouse") {
            continue;
        }
        std::ifstream status{task.path() / "status"};
        for (std::string line; std::getline(status, line);) {
            // Matches only at the start of the line, since the "nonvoluntary_ctxt_switches:" line
            // contains the same text.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                return std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return -1;
}

TEST(MouseThread, SleepsWhileInactiveAndTicksEveryMillisecondWhileActive) {
    KqMouse::SetActive(false);
    KqMouse::Start();
    // Until the thread has named itself.
    Eventually([] { return MouseThreadSleeps() >= 0; });
    // Beside each window, a thread of the test's own sleeps 1 ms at a time: what a ticking thread
    // manages on this machine at the moment.
    long long baseline = 0;
    // Returns the mouse thread's sleeps during the span and leaves the ticker's count in baseline.
    // Only the ticker writes baseline, and it is read after the join, so a plain integer is
    // enough.
    const auto over = [&baseline](std::chrono::milliseconds span) {
        std::atomic<bool> stop{false};
        std::thread ticker([&] {
            for (baseline = 0; !stop.load(); ++baseline) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        });
        const long long before = MouseThreadSleeps();
        std::this_thread::sleep_for(span);
        const long long slept = MouseThreadSleeps() - before;
        stop = true;
        ticker.join();
        return slept;
    };
    const long long idle = over(std::chrono::milliseconds{300});
    KqMouse::SetActive(true);
    const long long active = over(std::chrono::milliseconds{300});
    // Copied now because the next call of over starts baseline again from zero.
    const long long ticks = baseline;
    KqMouse::SetActive(false);
    const long long idle_again = over(std::chrono::milliseconds{300});
    KqMouse::Stop();
    // A 1 ms period gives about 300 in each window; a loaded machine drops some, as many for the
    // baseline as for the mouse thread.
    EXPECT_LE(idle, 3);
    // Half the baseline allows for uneven scheduling: 280 ticks ask for at least 140 sleeps.
    EXPECT_GE(active, ticks / 2) << "the baseline ticked " << ticks << " times";
    // Keeps a very low baseline from making the check above meaningless.
    EXPECT_GE(active, 10);
    EXPECT_LE(idle_again, 3);
}

} // namespace

} // namespace window_logic_test
