// The window under a real X server (Xvfb in the tests): modes and sizes, text entry typed with
// xdotool, mouse capture and hotkeys, the direct mouse camera, and the end of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <imgui.h>
#include <imgui_internal.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "gpu/shim/cam/cam_fixture.h"
#include "gpu/shim/window/private_display.h"
#include "src/pad/virtual_pad.h"
#include "shim/dellmast_mouse.h"
#include "shim/dellmast_overlay.h"
#include "shim/dellmast_prompt_icons.h"
#include "shim/dellmast_prompts.h"
#include "shim/dellmast_settings.h"
#include "shim/nocthra_cam.h"
#include "shim/window.h"

using namespace Frontend;

namespace window_test {

constexpr const char* kTitle = "Quenrow window test";

bool PumpUntil(WindowSDL& window, const std::function<bool()>& done, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        window.PollEvents();
        if (done()) {
            return true;
        }
        SDL_Delay(2);
    }
    return false;
}

void Pump(WindowSDL& window, int times = 5) {
    for (int i = 0; i < times; ++i) {
        window.PollEvents();
        SDL_Delay(2);
    }
}

unsigned long XWindowOf(const WindowSDL& window) {
    return static_cast<unsigned long>(reinterpret_cast<uptr>(window.GetWindowInfo().render_surface));
}

// Runs xdotool while the window keeps handling its events. xdotool types a character that the
// keyboard map lacks by mapping it to a spare key for a moment, so the window must see the key
// while that mapping lasts. xdotool needs a UTF-8 locale to type characters beyond ASCII.
bool XdoUntil(WindowSDL& window, const std::string& args, const std::function<bool()>& done) {
    const std::string command = "LC_ALL=C.UTF-8 xdotool " + args;
    int status = -1;
    std::thread xdo([&] { status = std::system(command.c_str()); });
    const bool reached = PumpUntil(window, done);
    xdo.join();
    EXPECT_EQ(status, 0) << command;
    return reached;
}

void PushKey(SDL_Scancode scancode, bool repeat, WindowSDL& window) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = SDL_GetWindowID(window.GetSDLWindow());
    event.key.state = SDL_PRESSED;
    event.key.repeat = repeat ? 1 : 0;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    SDL_PushEvent(&event);
}

void PushKeyEvent(SDL_Scancode scancode, bool down, WindowSDL& window) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.windowID = SDL_GetWindowID(window.GetSDLWindow());
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    SDL_PushEvent(&event);
}

void PushText(const char* utf8, WindowSDL& window) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.windowID = SDL_GetWindowID(window.GetSDLWindow());
    std::strncpy(event.text.text, utf8, sizeof(event.text.text) - 1);
    SDL_PushEvent(&event);
}

void PushWindowEvent(SDL_WindowEventID id, WindowSDL& window) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = id;
    event.window.windowID = SDL_GetWindowID(window.GetSDLWindow());
    SDL_PushEvent(&event);
}

void PushMotion(int xrel, int yrel, WindowSDL& window) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = SDL_GetWindowID(window.GetSDLWindow());
    event.motion.xrel = xrel;
    event.motion.yrel = yrel;
    SDL_PushEvent(&event);
}

void PushButton(Uint8 button, bool down, WindowSDL& window) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = SDL_GetWindowID(window.GetSDLWindow());
    event.button.button = button;
    event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    SDL_PushEvent(&event);
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // A death test's child runs in the server its parent started.
        if (std::getenv("KQ_TEST_OWN_DISPLAY") == nullptr) {
            if (!display.Start()) {
                GTEST_SKIP() << "needs Xvfb";
            }
            setenv("KQ_TEST_OWN_DISPLAY", "1", 1);
        }
        unsetenv("KQ_WINDOW_MODE");
        unsetenv("KQ_FULLSCREEN");
    }
    void TearDown() override {
        // The next test's windows go to its own server.
        SDL_Quit();
        unsetenv("KQ_TEST_OWN_DISPLAY");
    }

    PrivateDisplay display;
};

TEST_F(Window, OpensInEachModeAtTheFittedSize) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);
    SDL_Rect usable{}, bounds{};
    ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
    ASSERT_EQ(SDL_GetDisplayBounds(0, &bounds), 0);
    const WindowSize fitted = FitWindowToUsableArea(1920, 1080, usable.w, usable.h);

    struct Case {
        const char* window_mode;
        const char* fullscreen;
        int want_width, want_height;
        Uint32 want_flags, unwanted_flags;
    };
    const Case cases[] = {
        {"window", nullptr, fitted.width, fitted.height, SDL_WINDOW_RESIZABLE,
         SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN},
        {nullptr, "0", fitted.width, fitted.height, SDL_WINDOW_RESIZABLE, SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN},
        {"", "1", bounds.w, bounds.h, SDL_WINDOW_BORDERLESS, SDL_WINDOW_RESIZABLE | SDL_WINDOW_FULLSCREEN},
        {"fullscreen", nullptr, bounds.w, bounds.h, SDL_WINDOW_FULLSCREEN, 0},
        // An unknown mode is a window that is not fitted.
        {"floating", nullptr, 1920, 1080, SDL_WINDOW_RESIZABLE, SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN},
    };
    for (const auto& c : cases) {
        c.window_mode ? setenv("KQ_WINDOW_MODE", c.window_mode, 1) : unsetenv("KQ_WINDOW_MODE");
        c.fullscreen ? setenv("KQ_FULLSCREEN", c.fullscreen, 1) : unsetenv("KQ_FULLSCREEN");
        const std::string label = std::string(c.window_mode ? c.window_mode : "-") + " / " +
                                  (c.fullscreen ? c.fullscreen : "-");
        WindowSDL window(1920, 1080, kTitle);
        Pump(window);
        EXPECT_EQ(window.GetWidth(), c.want_width) << label;
        EXPECT_EQ(window.GetHeight(), c.want_height) << label;
        const Uint32 flags = SDL_GetWindowFlags(window.GetSDLWindow());
        EXPECT_EQ(flags & (c.want_flags | SDL_WINDOW_VULKAN), c.want_flags | SDL_WINDOW_VULKAN) << label;
        EXPECT_EQ(flags & c.unwanted_flags, 0u) << label;
        if (c.fullscreen && c.fullscreen[0] == '1') {
            int x = -1, y = -1;
            SDL_GetWindowPosition(window.GetSDLWindow(), &x, &y);
            EXPECT_EQ(x, bounds.x);
            EXPECT_EQ(y, bounds.y);
        }
        const WindowSystemInfo& info = window.GetWindowInfo();
        EXPECT_EQ(info.type, WindowSystemType::X11);
        EXPECT_NE(info.display_connection, nullptr);
        EXPECT_NE(info.render_surface, nullptr);
        EXPECT_EQ(info.render_surface_scale, 1.0f);
        EXPECT_TRUE(window.IsOpen());
    }
    unsetenv("KQ_WINDOW_MODE");
    unsetenv("KQ_FULLSCREEN");
}

TEST_F(Window, TextEntryTakesUtf8AndBackspaceRemovesWholeCharacters) {
    WindowSDL window(640, 360, kTitle);
    Pump(window);
    const std::string focus = "windowfocus --sync " + std::to_string(XWindowOf(window)) + " ";

    std::string text;
    window.BeginTextInput("", "Name");
    EXPECT_EQ(window.PollTextInput(text), 0);
    Pump(window);
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()),
                 "Quenrow window test \u2014 Name: _  (Enter = OK, Esc = cancel)");

    // Keys come from the X server (xdotool); characters beyond the keyboard map arrive the way an
    // input method delivers them, as SDL text events (xdotool would have to remap a key for each
    // one for a moment, which a loaded machine does not reliably win).
    ASSERT_TRUE(XdoUntil(window, focus + "type a", [&] { return window.PollTextInput(text) == 0 && text == "a"; }));
    PushText("\u00e9", window);
    ASSERT_TRUE(PumpUntil(window, [&] { return window.PollTextInput(text) == 0 && text == "a\u00e9"; }))
        << "typed so far: " << text;
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()),
                 "Quenrow window test \u2014 Name: a\u00e9_  (Enter = OK, Esc = cancel)");
    const KqOverlay::TextEntry drawn = KqOverlay::GetTextEntry(); // what the overlay draws
    EXPECT_TRUE(drawn.active);
    EXPECT_EQ(drawn.prompt, "Name");
    EXPECT_EQ(drawn.text, "a\u00e9");

    ASSERT_TRUE(XdoUntil(window, focus + "key BackSpace",
                         [&] { return window.PollTextInput(text) == 0 && text == "a"; }))
        << text;
    PushText("\u00fc", window);
    ASSERT_TRUE(PumpUntil(window, [&] { return window.PollTextInput(text) == 0 && text == "a\u00fc"; }))
        << text;
    ASSERT_TRUE(XdoUntil(window, focus + "key Return", [&] { return window.PollTextInput(text) == 1; }));
    EXPECT_EQ(text, "a\u00fc");
    EXPECT_STREQ(SDL_GetWindowTitle(window.GetSDLWindow()), kTitle);
    EXPECT_FALSE(KqOverlay::GetTextEntry().active);

    // Escape cancels and keeps the text as it was.
    window.BeginTextInput("draft", "Note");
    Pump(window);
    ASSERT_TRUE(XdoUntil(window, focus + "key Escape", [&] { return window.PollTextInput(text) == 2; }));
    EXPECT_EQ(text, "draft");
}

TEST_F(Window, CapturesTheMouseInMouseModeAndHandlesItsHotkeys) {
    WindowSDL window(640, 360, kTitle);
    Pump(window);
    MouseInput input;
    window.TakeMouseInput(input);
    EXPECT_FALSE(input.captured);

    // The first configuration with mouse mode available turns it on; capture follows.
    window.ConfigureInput(true, SDL_SCANCODE_F9, SDL_SCANCODE_F10);
    Pump(window);
    EXPECT_TRUE(window.IsMouseModeOn());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    window.TakeMouseInput(input);
    EXPECT_TRUE(input.captured);

    PushMotion(5, -3, window);
    PushMotion(2, 1, window);
    PushButton(SDL_BUTTON_LEFT, true, window);
    PushButton(SDL_BUTTON_RIGHT, true, window);
    PushButton(SDL_BUTTON_RIGHT, false, window);
    Pump(window, 2);
    window.TakeMouseInput(input);
    EXPECT_EQ(input.dx, 7.0f);
    EXPECT_EQ(input.dy, -2.0f);
    EXPECT_EQ(input.buttons, 1u);
    window.TakeMouseInput(input);
    EXPECT_EQ(input.dx, 0.0f); // motion is taken once, buttons stay
    EXPECT_EQ(input.buttons, 1u);
    EXPECT_EQ(KqPrompts::LatestDevice(), static_cast<int>(KqPrompts::Device::Keyboard));

    // A wheel step holds its directions for a short pulse (checked only when this thread was
    // not held up past the pulse).
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = SDL_GetWindowID(window.GetSDLWindow());
    wheel.wheel.y = 1;
    wheel.wheel.x = 1;
    const u64 pushed = SDL_GetTicks64();
    SDL_PushEvent(&wheel);
    window.PollEvents();
    window.TakeMouseInput(input);
    if (SDL_GetTicks64() < pushed + kWheelPulseMs) {
        EXPECT_EQ(input.wheel, 0b1001u);
    }
    SDL_Delay(kWheelPulseMs + 1);
    window.TakeMouseInput(input);
    EXPECT_EQ(input.wheel, 0u);

    // A repeat of the toggle key does not flip mouse mode; a press does, and capture ends.
    PushKey(SDL_SCANCODE_F9, true, window);
    Pump(window, 2);
    EXPECT_TRUE(window.IsMouseModeOn());
    PushKey(SDL_SCANCODE_F9, false, window);
    Pump(window, 2);
    EXPECT_FALSE(window.IsMouseModeOn());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    window.TakeMouseInput(input);
    EXPECT_FALSE(input.captured);
    EXPECT_EQ(input.buttons, 0u);

    // A later configuration keeps the player's choice.
    window.ConfigureInput(true, SDL_SCANCODE_F9, SDL_SCANCODE_F10);
    EXPECT_FALSE(window.IsMouseModeOn());
    PushKey(SDL_SCANCODE_F9, false, window);
    Pump(window, 2);
    EXPECT_TRUE(window.IsMouseModeOn());

    // Losing focus releases the mouse; getting it back captures again.
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST, window);
    Pump(window, 2);
    EXPECT_FALSE(window.IsFocused());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED, window);
    Pump(window, 2);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);

    EXPECT_EQ(window.TakeInputReloadRequested(), 0);
    PushKey(SDL_SCANCODE_F10, false, window);
    Pump(window, 2);
    EXPECT_EQ(window.TakeInputReloadRequested(), 1);
    EXPECT_EQ(window.TakeInputReloadRequested(), 0);

    // Without mouse mode the toggle key is an ordinary key.
    window.ConfigureInput(false, SDL_SCANCODE_F9, 0);
    PushKey(SDL_SCANCODE_F9, false, window);
    Pump(window, 2);
    EXPECT_FALSE(window.IsMouseModeOn());
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
}

TEST_F(Window, DirectModeTurnsTheCameraWithMouseMotion) {
    CamFixture::SyntheticCode code;
    auto& cam = Core::NocthraCam::Instance();
    cam.Configure(true, 1.0f, 1.0f, 1.0f, false);

    WindowSDL window(640, 360, kTitle);
    window.ConfigureInput(true, SDL_SCANCODE_F9, 0);
    Pump(window);
    ASSERT_TRUE(cam.IsEnabled());
    EXPECT_TRUE(KqMouse::IsActive());

    // The camera code runs as the game would, once per frame, while the mouse moves.
    alignas(16) std::array<u8, 0x300> camera{};
    const float lo = -1.0f, hi = 1.0f;
    std::memcpy(camera.data() + 0x1F0, &lo, 4);
    std::memcpy(camera.data() + 0x1EC, &hi, 4);
    const auto yaw = [&camera] {
        float v;
        std::memcpy(&v, camera.data() + 0x144, 4);
        return v;
    };
    CamFixture::RegisterFile in = CamFixture::PoisonedRegisters(camera.data()), out;
    code.Run(in, out);
    PushMotion(60, 0, window);
    PushMotion(30, 0, window);
    ASSERT_TRUE(PumpUntil(window, [&] {
        code.Run(in, out);
        return yaw() != 0.0f;
    }));
    // Both motions reach the camera (possibly over two frames), none reaches the emulated stick.
    ASSERT_TRUE(PumpUntil(window, [&] {
        code.Run(in, out);
        return std::abs(yaw() - 0.1f) < 1e-6f;
    })) << yaw();
    MouseInput input;
    window.TakeMouseInput(input);
    EXPECT_EQ(input.dx, 0.0f);

    // Mouse mode off: the hook comes out and the code is the game's again.
    const std::array<u8, 18> signature = Core::NocthraCam::kSignature;
    PushKey(SDL_SCANCODE_F9, false, window);
    Pump(window, 2);
    EXPECT_FALSE(cam.IsEnabled());
    EXPECT_FALSE(KqMouse::IsActive());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(code.Site()), signature.data(), 18), 0);
}

void CloseAfterOpening(const std::function<void(WindowSDL&)>& close) {
    setenv("KQ_GPU_LOG", "info", 1);
    std::thread closer;
    RunWindowThread(640, 360, kTitle, [&](WindowSDL& window) {
        closer = std::thread([&window, close] { close(window); });
        closer.detach();
    });
}

TEST_F(Window, ClosingTheWindowEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The window manager's close request, as a click on the window's close button sends it.
    EXPECT_EXIT(CloseAfterOpening([](WindowSDL& window) {
                    Display* display = XOpenDisplay(nullptr);
                    XEvent event{};
                    event.xclient.type = ClientMessage;
                    event.xclient.window = XWindowOf(window);
                    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
                    event.xclient.format = 32;
                    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
                    event.xclient.data.l[1] = CurrentTime;
                    XSendEvent(display, XWindowOf(window), False, NoEventMask, &event);
                    XFlush(display);
                    XCloseDisplay(display);
                }),
                ::testing::ExitedWithCode(0), "Window closed by user");
    // The quit event, as the game's quit request pushes it.
    EXPECT_EXIT(CloseAfterOpening([](WindowSDL&) {
                    SDL_Event quit{};
                    quit.type = SDL_QUIT;
                    SDL_PushEvent(&quit);
                }),
                ::testing::ExitedWithCode(0), "Window closed by user");
}

// Guest memory for the prompt module in this program: one mapped 32x32 texture's bytes, held in a
// host buffer behind the module's guest access.
namespace PromptMemory {
constexpr u64 kBase = 0x10000;
std::array<u8, 1024> bytes;
bool Inside(u64 address, u64 size) {
    return address >= kBase && size <= bytes.size() && address - kBase <= bytes.size() - size;
}
const KqPrompts::GuestAccess access{
    [](u64 address, u64 size) -> u64 { return Inside(address, size) ? size : 0; },
    [](u64 address, u8* out, u64 size) {
        if (Inside(address, size)) {
            std::memcpy(out, &bytes[address - kBase], size);
        }
    },
    [](u64 address, u64 size) { return Inside(address, size); },
    [](u64 address, const void* data, u64 size) {
        if (!Inside(address, size)) {
            return false;
        }
        std::memcpy(&bytes[address - kBase], data, size);
        return true;
    },
    [](u64, u64) {},
};
} // namespace PromptMemory

// On the real window thread the written prompt look follows the device: the keyboard art before
// any input, the pad art once SDL's virtual pad (an Xbox pad to the prompts) is connected, the
// keyboard art after a key press (xdotool) and the pad art again after a button of the pad.
TEST_F(Window, PromptLooksFollowTheDeviceOfRealInput) {
    using namespace KqPromptIcons;
    KqPrompts::Reset();
    KqPrompts::SetGuestAccess(&PromptMemory::access);
    for (size_t i = 0; i < PromptMemory::bytes.size(); ++i) {
        PromptMemory::bytes[i] = static_cast<u8>(i * 131 + 7);
    }
    KqPrompts::Hashes hashes = KqPrompts::GameHashes();
    hashes.icons[Cancel] = XXH3_64bits(PromptMemory::bytes.data(), PromptMemory::bytes.size());
    KqPrompts::SetHashes(hashes);
    KqSettings::Get().button_prompts = KqSettings::PromptsAuto;
    KqSettings::Get().xbox_buttons = 0;
    std::array<const char*, KqPrompts::kIconCount> texts{};
    texts[Cancel] = "space";
    KqPrompts::Configure(texts.data(), KqPrompts::kIconCount);
    KqPrompts::OnUpload(PromptMemory::kBase, Bytes, 32, 32, 1, 128);
    ASSERT_EQ(KqPrompts::Entries().size(), 1u);

    WindowSDL window(640, 360, kTitle);
    Pump(window);
    const std::string focus = "windowfocus --sync " + std::to_string(XWindowOf(window)) + " ";
    const std::vector<u8> key = Encode(Draw({"space"}));
    Pixels xbox;
    ASSERT_TRUE(DrawPad(Cancel, PadXbox, xbox));
    const std::vector<u8> pad_look = Encode(xbox);
    const auto holds = [](const std::vector<u8>& look) {
        return std::equal(look.begin(), look.end(), PromptMemory::bytes.begin());
    };
    // With no input yet the keyboard art is shown.
    EXPECT_TRUE(PumpUntil(window, [&] { return holds(key); }));
    EXPECT_EQ(KqPrompts::LatestDevice(), -1);

    // A pad connected first decides; a key press takes over, a pad button takes it back.
    const int index = AttachVirtualPad("Quenrow prompt pad");
    ASSERT_GE(index, 0) << SDL_GetError();
    SDL_GameController* pad = SDL_GameControllerOpen(index);
    ASSERT_NE(pad, nullptr) << SDL_GetError();
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
    EXPECT_TRUE(PumpUntil(window, [&] { return holds(pad_look); }));
    EXPECT_EQ(KqPrompts::LatestDevice(), static_cast<int>(KqPrompts::Device::Xbox));
    EXPECT_TRUE(XdoUntil(window, focus + "key x", [&] { return holds(key); }));
    EXPECT_EQ(KqPrompts::LatestDevice(), static_cast<int>(KqPrompts::Device::Keyboard));
    int presses = 0;
    EXPECT_TRUE(PumpUntil(window, [&] {
        SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, (++presses / 4) % 2 != 0 ? 1 : 0);
        return holds(pad_look);
    }));
    EXPECT_EQ(KqPrompts::LatestDevice(), static_cast<int>(KqPrompts::Device::Xbox));

    SDL_GameControllerClose(pad);
    SDL_JoystickDetachVirtual(index);
    KqPrompts::SetGuestAccess(nullptr);
    KqPrompts::SetHashes(KqPrompts::GameHashes());
    KqPrompts::Reset();
}

// The settings menu at 5 frames a second, as on a slow device: three 10 ms taps of Down typed on
// the X server (xdotool), each press and release well inside one frame, move the highlight three
// rows, as three taps held across frames do.
TEST_F(Window, TheMenuTakesEveryKeyTapAtFiveFramesASecond) {
    WindowSDL window(640, 360, kTitle);
    Pump(window);
    const std::string focus = "windowfocus --sync " + std::to_string(XWindowOf(window)) + " ";
    KqOverlay::Init([] { return true; });
    KqSettings::Get().upscaler = KqSettings::UpscalerFsr3; // every row of the menu enabled

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread present([&] {
        while (!stop.load()) {
            KqOverlay::Frame(1920, 1080, nullptr);
            frames.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    struct Stop {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stop() {
            stop = true;
            thread.join();
        }
    } stop_present{stop, present};
    const auto nav_id = [] {
        ImGuiID id = 0;
        KqOverlay::WithLock([&] { id = ImGui::GetCurrentContext()->NavId; });
        return id;
    };
    const auto frames_pass = [&](int count) {
        const int until = frames.load() + count;
        return PumpUntil(window, [&] { return frames.load() >= until; });
    };
    // A press held until two frames have drawn, then its release.
    const auto slow_tap = [&](SDL_Scancode key) {
        PushKeyEvent(key, true, window);
        ASSERT_TRUE(frames_pass(2));
        PushKeyEvent(key, false, window);
        ASSERT_TRUE(frames_pass(2));
    };

    ASSERT_TRUE(XdoUntil(window, focus + "key Insert", [] { return KqOverlay::CapturesInput(); }));
    ASSERT_TRUE(frames_pass(2));
    // Up until the highlight stands on the first row.
    slow_tap(SDL_SCANCODE_DOWN);
    for (ImGuiID before = 0; before != nav_id();) {
        before = nav_id();
        slow_tap(SDL_SCANCODE_UP);
    }
    const ImGuiID top = nav_id();
    ASSERT_NE(top, 0u);
    std::vector<ImGuiID> rows{top};
    for (int i = 0; i < 3; ++i) {
        slow_tap(SDL_SCANCODE_DOWN);
        ASSERT_NE(nav_id(), rows.back());
        rows.push_back(nav_id());
    }
    for (int i = 0; i < 3; ++i) {
        slow_tap(SDL_SCANCODE_UP);
    }
    ASSERT_EQ(nav_id(), top);

    const std::string tap = "keydown Down sleep 0.01 keyup Down sleep 0.07 ";
    EXPECT_TRUE(XdoUntil(window, focus + tap + tap + tap, [&] { return nav_id() == rows[3]; }))
        << "the highlight stands " << std::find(rows.begin(), rows.end(), nav_id()) - rows.begin() << " rows down";
    PushKeyEvent(SDL_SCANCODE_INSERT, true, window);
    PushKeyEvent(SDL_SCANCODE_INSERT, false, window);
    EXPECT_TRUE(PumpUntil(window, [] { return !KqOverlay::CapturesInput(); }));
}

} // namespace window_test
