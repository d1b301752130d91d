// The overlay's event routing, menu toggles, settings saves and frame building, driven through
// the same calls the window and present threads make.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "shim/dellmast_overlay.h"
#include "shim/dellmast_settings.h"

namespace overlay_test {

namespace fs = std::filesystem;
// FindWindowByName looks the menu up by a hash of this string, so it has to equal the title the
// overlay gives its window, character for character. If the two drift apart the lookup yields
// null, Hover returns false and the quit test stops at its null check.
constexpr const char* kTitle = "Quenrow - Settings (Insert / L3+R3)";

// Fills in just the keycode, the repeat flag and the modifier mask; the scancode stays 0. A held
// key is a KEYDOWN with repeat set, and Ctrl or Shift travel in mod on the event itself, with no
// real keyboard behind it.
SDL_Event Key(Uint32 type, SDL_Keycode key, bool repeat = false, Uint16 mod = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.mod = mod;
    return e;
}
// Press and release differ by the event type alone: the state field stays 0 for both, and so does
// the joystick id, so all pad events seem to come from one controller.
SDL_Event Pad(Uint32 type, Uint8 button) {
    SDL_Event e{};
    e.type = type;
    e.cbutton.button = button;
    return e;
}
SDL_Event Motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}
// The position defaults to (0, 0) for tests that care only about whether the event is taken. The
// SDL state and click count stay 0, so the type alone tells a press from a release.
SDL_Event Button(Uint32 type, Uint8 button, int x = 0, int y = 0) {
    SDL_Event e{};
    e.type = type;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    return e;
}
SDL_Event Wheel() {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 1;
    return e;
}
// The SDL text field is a fixed array, so snprintf cuts a longer string to fit and still ends it
// with a null. Going through "%s" keeps a percent sign in the text literal.
SDL_Event Text(const char* s) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof(e.text.text), "%s", s);
    return e;
}

// Returns what the overlay said to the press. The release is sent whatever the answer, so no key
// stays held into the next step; its own answer is dropped because a press that closes the menu
// changes who owns the release.
bool Press(SDL_Keycode key) {
    const bool taken = KqOverlay::HandleEvent(Key(SDL_KEYDOWN, key));
    KqOverlay::HandleEvent(Key(SDL_KEYUP, key));
    return taken;
}

// Runs a whole overlay frame with no draw callback. Queued input is taken in and the Dear ImGui
// state moves on, which is what most callers want; tests that read the drawn result call Frame
// with a callback instead.
void Draw(u32 w = 1920, u32 h = 1080) {
    KqOverlay::Frame(w, h, nullptr);
}

// The overlay and the settings are process-wide, so state carries over from test to test. Each
// test has to put back the settings it changes, while TearDown closes the menu and removes the
// saved settings.
class Overlay : public ::testing::Test {
protected:
    // Cards inherits this, so in a full run it is called once per suite and Init runs again after
    // the SDL_Quit of the first suite. The variables are set ahead of Init, and the process id in
    // the name keeps parallel runs from sharing one settings file.
    static void SetUpTestSuite() {
        config_ = fs::temp_directory_path() / ("kq_overlay_" + std::to_string(::getpid()) + ".ini");
        ::setenv("KQ_CONFIG", config_.c_str(), 1);
        ::setenv("KQ_FPS_LOG", "1", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
        KqOverlay::Init([] { return true; });
    }
    static void TearDownTestSuite() {
        fs::remove(config_);
        SDL_Quit();
    }
    // Insert closes an open menu, but CapturesInput is also true for a save list, a text entry or
    // the hold after a list, and there Insert would open the menu. Tests using those hold a local
    // Cleanup, which is destroyed before this runs.
    void TearDown() override {
        if (KqOverlay::CapturesInput()) {
            Press(SDLK_INSERT);
        }
        fs::remove(config_);
    }
    // Finds the menu item `label` by sweeping the pointer down the menu's left column.
    static bool Hover(const char* label, int x = 60) {
        // The window is known to Dear ImGui only once it has been drawn, so callers open the menu
        // and draw a frame before they search.
        ImGuiWindow* window = ImGui::FindWindowByName(kTitle);
        if (!window) {
            return false;
        }
        // GetID hashes the label on top of the window's own id, so this matches items submitted
        // directly in the menu window, not ones inside a child window or a pushed id.
        const ImGuiID id = window->GetID(label);
        // Steps of 3 pixels are finer than a row, so no item is jumped over. The sweep tries y =
        // 40, 43 and so on up to 697: 220 positions, two frames each.
        for (int y = 40; y < 700; y += 3) {
            KqOverlay::HandleEvent(Motion(x, y));
            Draw();
            Draw();
            // Leaving here keeps the pointer resting on the item. Click depends on that, since it
            // presses wherever the pointer last was.
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return true;
            }
        }
        return false;
    }
    // Expects a successful Hover just before it. The press and the release each get their own
    // frame, because a Dear ImGui button goes active on the press and fires on the release, while
    // the pointer is still over it.
    static void Click() {
        const ImVec2 at = ImGui::GetIO().MousePos;
        KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
        Draw();
        KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
        Draw();
    }
    // One path shared by both suites. Because TearDown removes what is there, a test that finds
    // something at this path knows that it was written during that same test.
    static inline fs::path config_;
};

// Runs first: nothing has been presented yet.
TEST_F(Overlay, FirstFrameTimingScaleAndFpsText) {
    EXPECT_EQ(KqOverlay::FpsText(), "0 FPS  0.0 ms");
    ImGuiIO& io = ImGui::GetIO();
    Draw(1920, 1080);
    // There is no earlier frame to measure from, so the first one is expected to report a nominal
    // sixtieth of a second.
    EXPECT_FLOAT_EQ(io.DeltaTime, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f);
    const float padding = ImGui::GetStyle().WindowPadding.x;
    // 1085 / 1080 is about 1.0046, a change of less than 1%, so the old scale stays. The next
    // size, 1092 / 1080, is about 1.011 and does get applied.
    Draw(1920, 1085);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f) << "a change under 1% keeps the style";
    Draw(1920, 1092);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1092.0f / 1080.0f);
    Draw(3840, 2160);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 2.0f);
    // The padding is compared with the value at scale 1, not with the one from the previous size:
    // 2.0 has to mean twice the base, not twice the 1.011 that was in force before.
    EXPECT_NEAR(ImGui::GetStyle().WindowPadding.x, padding * 2.0f, 0.01f);
    // 720 / 1080 would be 0.667, yet 0.75 is expected: small windows stop shrinking the text at
    // that floor.
    Draw(1280, 720);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 0.75f);
    // After five size changes the padding has to be back at its first value. Dear ImGui rounds
    // sizes down when it scales a style, so scaling the already scaled style again and again would
    // drift away from it.
    Draw(1920, 1080);
    EXPECT_NEAR(ImGui::GetStyle().WindowPadding.x, padding, 0.01f);

    KqOverlay::NotePresent(); // the first sample is far above a second: ignored
    EXPECT_EQ(KqOverlay::FpsText(), "0 FPS  0.0 ms");
    // sleep_for waits at least this long, so the frame time has a firm lower bound but no upper
    // one. The rate is therefore checked against the measured time, not against 50: a 20.0 ms
    // frame should read 50 FPS, a late 25.0 ms one 40 FPS.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KqOverlay::NotePresent();
    float fps = 0, ms = 0;
    ASSERT_EQ(std::sscanf(KqOverlay::FpsText().c_str(), "%f FPS  %f ms", &fps, &ms), 2);
    EXPECT_GE(ms, 19.5f);
    EXPECT_NEAR(fps, 1000.0f / ms, 1.0f);
}

// The counter names what reached the frame, whatever is configured: nothing where no
// reconstruction ran, FSR 3.1 where a fallback ran it, FSR 1 only where window scaling ran it.
TEST_F(Overlay, TheUpscalerTextNamesWhatRan) {
    KqSettings::Values& s = KqSettings::Get();
    // The configured mode stays at FSR 4 through all the cases while the mode that ran changes, so
    // a text built from the configuration would fail in most of them.
    s.upscaler = KqSettings::UpscalerFsr4;
    struct Case {
        int ran;
        bool fsr412, fsr1;
        const char* text;
    };
    for (const Case& c : {Case{KqSettings::UpscalerOff, false, false, ""},
                          Case{KqSettings::UpscalerOff, false, true, "FSR 1"},
                          Case{KqSettings::UpscalerFsr3, false, true, "FSR 3.1 + FSR 1"},
                          Case{KqSettings::UpscalerFsr4, true, false, "FSR 4.1.2"},
                          Case{KqSettings::UpscalerFsr411, true, false, "FSR 4.1.1"},
                          Case{KqSettings::UpscalerTaa, false, false, "TAA"},
                          Case{KqSettings::UpscalerDlss, false, true, "DLSS + FSR 1"}}) {
        // Both FSR 4 cases set fsr412_active, yet one expects 4.1.2 and the other 4.1.1. The flag
        // alone cannot name the version; the mode that ran has to take part.
        s.upscaler_ran = c.ran;
        s.fsr412_active = c.fsr412;
        s.fsr1_ran = c.fsr1;
        EXPECT_EQ(KqOverlay::UpscalerText(), c.text) << c.ran;
    }
    // Puts the shared settings back to FSR 3.1 chosen and nothing run, so later tests do not
    // inherit the last case.
    s.upscaler = KqSettings::UpscalerFsr3;
    s.upscaler_ran = KqSettings::UpscalerOff;
    s.fsr412_active = false;
    s.fsr1_ran = false;
}

TEST_F(Overlay, EventsAreTakenOnlyWhileTheMenuIsOpen) {
    // Insert, Escape and the two stick buttons are left out on purpose of this list: they open or
    // close the menu, and the same events have to run through both loops without changing its
    // state. No frame is drawn before the menu closes, so the clicks cannot work an item.
    const SDL_Event events[] = {
        Key(SDL_KEYDOWN, SDLK_a), Key(SDL_KEYUP, SDLK_TAB),  Key(SDL_KEYDOWN, SDLK_F5),
        Text("x"),                Motion(10, 10),            Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT),
        Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_X1),            Wheel(),
        Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A),
        Pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_GUIDE),
    };
    EXPECT_FALSE(KqOverlay::CapturesInput());
    for (const SDL_Event& e : events) {
        EXPECT_FALSE(KqOverlay::HandleEvent(e)) << "closed, type " << e.type;
    }
    EXPECT_FALSE(Press(SDLK_ESCAPE)) << "Escape with the menu closed belongs to the game";
    ASSERT_TRUE(Press(SDLK_INSERT));
    EXPECT_TRUE(KqOverlay::CapturesInput());
    for (const SDL_Event& e : events) {
        EXPECT_TRUE(KqOverlay::HandleEvent(e)) << "open, type " << e.type;
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    // Quit is not input. It has to be refused even while the menu is open, so that the window loop
    // can still act on it.
    EXPECT_FALSE(KqOverlay::HandleEvent(quit));
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_FALSE(KqOverlay::CapturesInput());
}

TEST_F(Overlay, OnlyTheNavigationKeysReachDearImGui) {
    struct Case {
        SDL_Keycode key;
        int slot; // -1: not sent as a key
    };
    const Case cases[] = {
        {SDLK_TAB, ImGuiKey_Tab},        {SDLK_LEFT, ImGuiKey_LeftArrow},  {SDLK_RIGHT, ImGuiKey_RightArrow},
        {SDLK_UP, ImGuiKey_UpArrow},     {SDLK_DOWN, ImGuiKey_DownArrow},  {SDLK_PAGEUP, ImGuiKey_PageUp},
        {SDLK_PAGEDOWN, ImGuiKey_PageDown}, {SDLK_HOME, ImGuiKey_Home},    {SDLK_END, ImGuiKey_End},
        {SDLK_DELETE, ImGuiKey_Delete},  {SDLK_BACKSPACE, ImGuiKey_Backspace}, {SDLK_SPACE, ImGuiKey_Space},
        {SDLK_RETURN, ImGuiKey_Enter},   {SDLK_KP_ENTER, ImGuiKey_KeyPadEnter},
        {SDLK_a, -1}, {SDLK_c, -1}, {SDLK_v, -1}, {SDLK_z, -1}, {SDLK_1, -1}, {SDLK_F1, -1},
    };
    ASSERT_TRUE(Press(SDLK_INSERT));
    ImGuiIO& io = ImGui::GetIO();
    // Events reach Dear ImGui's state at the start of the next frame. Keyboard navigation is off
    // meanwhile, so that End and Space do not reach the Close button.
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    for (const Case& c : cases) {
        ASSERT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYDOWN, c.key)));
        Draw();
        // The whole key array is checked, not just the expected slot, so a key that also set a
        // second slot would show. For a slot of -1 the comparison is false at each index, which
        // demands that nothing is down.
        for (int k = 0; k < ImGuiKey_COUNT; ++k) {
            EXPECT_EQ(io.KeysDown[k], k == c.slot) << "key " << c.key << " slot " << k;
        }
        // Release and draw before the next case. Otherwise this key would still be down there and
        // the check over all slots would fail.
        ASSERT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYUP, c.key)));
        Draw();
        if (c.slot >= 0) {
            EXPECT_FALSE(io.KeysDown[c.slot]);
        }
    }
    // The context outlives this test, and the test with the key taps moves the highlight by
    // keyboard navigation, so the flag has to come back.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The modifiers are read from the mask on the event: the key is Ctrl alone, yet Shift is
    // expected as well, and the right-hand Shift counts like the left one. The release below
    // carries an empty mask, which clears them.
    KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_LCTRL, false, KMOD_LCTRL | KMOD_RSHIFT));
    Draw();
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_TRUE(io.KeyShift);
    EXPECT_FALSE(io.KeyAlt);
    KqOverlay::HandleEvent(Key(SDL_KEYUP, SDLK_LCTRL, false, 0));
    Draw();
    EXPECT_FALSE(io.KeyCtrl);
    // Mouse: SDL's left, middle, right are Dear ImGui's 0, 2, 1.
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE));
    Draw();
    EXPECT_TRUE(io.MouseDown[2]);
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_MIDDLE));
    // The middle release and the right press arrive before the same frame. They are different
    // buttons, so one frame may apply both; just a second change of the same button has to wait
    // for the next frame.
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT));
    Draw();
    EXPECT_TRUE(io.MouseDown[1]);
    EXPECT_FALSE(io.MouseDown[2]);
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT));
    Draw();
    // Pad buttons become navigation inputs at the next frame start.
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    Draw();
    // The duration is 0 or more while an input is down and negative while it is up. It is read in
    // place of NavInputs because Dear ImGui clears that array at the end of each frame.
    EXPECT_GE(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    Draw();
    EXPECT_LT(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
}

TEST_F(Overlay, InsertTogglesOnceWhileHeld) {
    // The first press opens the menu. The repeats that follow are swallowed without toggling; if
    // they counted, holding the key would make the menu flicker open and shut at the repeat rate.
    EXPECT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_INSERT)));
    EXPECT_TRUE(KqOverlay::CapturesInput());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_INSERT, true)));
        EXPECT_TRUE(KqOverlay::CapturesInput()) << "a repeat does not toggle";
    }
    EXPECT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYUP, SDLK_INSERT)));
    EXPECT_TRUE(Press(SDLK_INSERT));
    EXPECT_FALSE(KqOverlay::CapturesInput());
    EXPECT_FALSE(KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_INSERT, true)))
        << "repeats are the game's while closed";
}

TEST_F(Overlay, BothStickButtonsToggleTheMenu) {
    using B = SDL_GameControllerButton;
    auto down = [](B b) { return KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONDOWN, b)); };
    auto up = [](B b) { return KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONUP, b)); };
    // One stick button alone is the game's. The second one completes the pair, so that press is
    // taken and opens the menu.
    EXPECT_FALSE(down(SDL_CONTROLLER_BUTTON_LEFTSTICK));
    EXPECT_TRUE(down(SDL_CONTROLLER_BUTTON_RIGHTSTICK));
    EXPECT_TRUE(KqOverlay::CapturesInput());
    EXPECT_TRUE(down(SDL_CONTROLLER_BUTTON_A)) << "any button while both are held toggles again";
    EXPECT_FALSE(KqOverlay::CapturesInput());
    EXPECT_FALSE(up(SDL_CONTROLLER_BUTTON_A));
    // Letting go of one stick ends the pair, so the A press that follows is an ordinary game
    // button, even though the other stick is still down.
    EXPECT_FALSE(up(SDL_CONTROLLER_BUTTON_LEFTSTICK));
    EXPECT_FALSE(down(SDL_CONTROLLER_BUTTON_A));
    EXPECT_FALSE(up(SDL_CONTROLLER_BUTTON_A));
    EXPECT_FALSE(up(SDL_CONTROLLER_BUTTON_RIGHTSTICK));
    EXPECT_FALSE(KqOverlay::CapturesInput());
}

TEST_F(Overlay, SettingsAreSavedOncePerCloseAndOnlyAfterAChange) {
    KqSettings::Values& v = KqSettings::Get();
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    // Open, draw and close without touching anything: merely showing the menu must not count as a
    // change.
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_FALSE(fs::exists(config_)) << "nothing changed";

    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    const bool fps = v.show_fps.load();
    ASSERT_TRUE(Hover("Show FPS counter"));
    Click();
    EXPECT_NE(v.show_fps.load(), fps);
    EXPECT_FALSE(fs::exists(config_)) << "saved at close, not at the change";
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    ASSERT_TRUE(fs::exists(config_));
    // With the saved result removed, opening and closing once more would write it again if the
    // pending change had not been cleared by the first save.
    fs::remove(config_);
    ASSERT_TRUE(Press(SDLK_INSERT));
    EXPECT_TRUE(Press(SDLK_INSERT));
    EXPECT_FALSE(fs::exists(config_)) << "once per close";
    // Restores the value straight in the settings, not through the menu, so this does not count as
    // a change to be saved.
    v.show_fps.store(fps);

    // The motion-vector switch alone never saves.
    v.upscaler.store(KqSettings::UpscalerFsr3);
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    ASSERT_TRUE(Hover("Show motion vectors (debug)"));
    // FSR 3.1 was chosen above so that this row is enabled and takes the click. The value changes
    // at once, yet the close that follows must leave no settings behind.
    Click();
    EXPECT_EQ(v.debug_view.load(), KqSettings::DebugMotion);
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_FALSE(fs::exists(config_));
    v.debug_view.store(KqSettings::DebugNone);
}

TEST_F(Overlay, QuitNeedsTwoPressesAndMovingAwayDisarms) {
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    // Drops whatever earlier tests or SDL itself left in the queue, since the test counts the quit
    // events in it.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ImGuiWindow* window = ImGui::FindWindowByName(kTitle);
    ASSERT_NE(window, nullptr);
    // Dear ImGui ignores what stands before ### when it hashes a label, so the id stays the same
    // if the button's visible text changes while it is armed.
    const ImGuiID quit = window->GetID("###kq_quit");
    // Quit shares a row with Close but lies further right, so this sweep also moves sideways.
    // Columns go from x = 60 in steps of 6 and end after 204, the first one past 200. It returns
    // on the first hit and leaves the pointer there for Click.
    auto hover_quit = [&] {
        for (int x = 60; x < 640; x += 6) {
            for (int y = 40; y < 700; y += 6) {
                KqOverlay::HandleEvent(Motion(x, y));
                Draw();
                Draw();
                if (ImGui::GetCurrentContext()->HoveredId == quit) {
                    return true;
                }
            }
            if (x > 200) break;
        }
        return false;
    };
    auto quit_events = [] {
        SDL_PumpEvents();
        // With a null array SDL counts the matching events and leaves them in the queue, so this
        // can be asked again after each click.
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT);
    };
    ASSERT_TRUE(Hover("Close")); // the buttons' row
    ASSERT_TRUE(hover_quit());
    Click();
    EXPECT_EQ(quit_events(), 0) << "one press only arms";
    KqOverlay::HandleEvent(Motion(5, 5)); // away from the button: disarmed
    Draw();
    Draw();
    ASSERT_TRUE(hover_quit());
    Click();
    EXPECT_EQ(quit_events(), 0) << "the first press after moving away arms again";
    // The pointer has not moved since the last click, so the button is still armed and this press
    // is the one that posts the quit event.
    Click();
    EXPECT_EQ(quit_events(), 1);
    // The quit event is real to SDL, so it is taken out again here and cannot end or confuse
    // anything that reads the queue later.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// 1.86 polls button state once per frame: a press and release between two frames (a quick click at
// a low frame rate) must still count, for the mouse and for the pad.
TEST_F(Overlay, APressAndReleaseBetweenTwoFramesIsSeen) {
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    ASSERT_TRUE(Hover("Close"));
    const ImVec2 at = ImGui::GetIO().MousePos;
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
    // Both changes are in before any frame. If the release simply overwrote the press, Dear ImGui
    // would see a button that was up all along. The overlay has to hold the release back one
    // frame.
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
    Draw();
    EXPECT_GE(ImGui::GetIO().MouseDownDuration[0], 0.0f) << "this frame sees the press";
    Draw();
    EXPECT_LT(ImGui::GetIO().MouseDownDuration[0], 0.0f) << "and the next the release";
    // The press landed in the first frame and the release in the second, and a Dear ImGui button
    // fires on release, so the menu is closed after the second frame.
    EXPECT_FALSE(KqOverlay::CapturesInput()) << "the quick click pressed Close";

    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    const ImGuiIO& io = ImGui::GetIO();
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    Draw();
    EXPECT_GE(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
    Draw();
    EXPECT_LT(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
}

// The id of the item that holds the keyboard highlight, or 0 when nothing does. It is internal
// Dear ImGui state, read after a frame.
ImGuiID NavId() {
    return ImGui::GetCurrentContext()->NavId;
}

// A tap with a frame after its press and one after its release.
void SlowTap(SDL_Keycode key) {
    KqOverlay::HandleEvent(Key(SDL_KEYDOWN, key));
    Draw();
    KqOverlay::HandleEvent(Key(SDL_KEYUP, key));
    Draw();
}

// Each key down and up is an event: three taps of Down before the next frame move the highlight
// three rows, as three taps a frame apart do.
TEST_F(Overlay, ThreeKeyTapsBetweenTwoFramesMoveThreeRows) {
    KqSettings::Get().upscaler.store(KqSettings::UpscalerFsr3); // every row of the menu enabled
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    // Up until the highlight stands on the first row (a menu opened before keeps its place).
    SlowTap(SDLK_DOWN);
    // Goes up until one more tap changes nothing. This ends because the highlight stops at the top
    // and does not wrap round. If there is no highlight at all the loop leaves at once with 0,
    // which the assertion below catches.
    for (ImGuiID before = 0; before != NavId();) {
        before = NavId();
        SlowTap(SDLK_UP);
    }
    const ImGuiID top = NavId();
    ASSERT_NE(top, 0u);
    // The slow taps record the expected rows, so rows[0] is the top and rows[3] is three steps
    // down. The fast taps are then measured against real ids and not against assumed labels.
    std::vector<ImGuiID> rows{top};
    for (int i = 0; i < 3; ++i) {
        SlowTap(SDLK_DOWN);
        ASSERT_NE(NavId(), rows.back()) << "a slow tap moves a row";
        rows.push_back(NavId());
    }
    for (int i = 0; i < 3; ++i) {
        SlowTap(SDLK_UP);
    }
    ASSERT_EQ(NavId(), top);

    // Six key changes wait at once. Merged into one frame they would look like one tap or none;
    // the highlight reaches rows[3] only if each press and each release gets its own frame.
    for (int i = 0; i < 3; ++i) {
        KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_DOWN));
        KqOverlay::HandleEvent(Key(SDL_KEYUP, SDLK_DOWN));
    }
    // Three presses and three releases need six frames. Dear ImGui works out a move while the rows
    // are submitted and applies it in the following frame, hence the seventh.
    for (int frame = 0; frame < 7; ++frame) { // one frame for each press and each release, and one more
        Draw();
    }
    EXPECT_EQ(NavId(), rows[3]);
}

// The text the overlay drew, read back from its draw data: a glyph's quad has the glyph's own
// texture corners, which name it. Spaces draw nothing, so lines hold no spaces. One entry per
// window and line, top to bottom, with the alpha of its first glyph (disabled items are drawn at
// the style's disabled alpha).
struct DrawnLine {
    std::string text;
    int alpha = 0;
};
// Goes through each draw list, matches vertices to glyphs by texture corner, works out the text
// line of each glyph, then sorts and joins them. It relies on the overlay drawing its text with
// the first font of the atlas.
std::vector<DrawnLine> DrawnText(const ImDrawData& data) {
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::vector<DrawnLine> lines;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data.CmdLists[l]->VtxBuffer;
        struct Placed {
            float baseline, x;
            char c;
            int alpha;
        };
        std::vector<Placed> glyphs;
        for (int i = 0; i + 2 < v.Size; ++i) {
            for (const ImFontGlyph& g : font->Glyphs) {
                // A glyph's quad is written as top left, top right, bottom right, bottom left, so
                // vertices i and i + 2 are opposite corners. Exact float comparison works because
                // Dear ImGui copies the glyph's corners unchanged; a quad trimmed at a clip edge
                // does not match and is skipped.
                if (g.Visible && g.Codepoint < 128 && v[i].uv.x == g.U0 && v[i].uv.y == g.V0 &&
                    v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
                    // Undoes the glyph's own offset, so tall and short letters of one line get the
                    // same origin. At scale 2, a glyph with Y0 = 3 drawn at y = 106 and one with
                    // Y0 = 5 drawn at y = 110 both give 100.
                    const float scale = (v[i + 2].pos.y - v[i].pos.y) / (g.Y1 - g.Y0);
                    glyphs.push_back({v[i].pos.y - g.Y0 * scale, v[i].pos.x, static_cast<char>(g.Codepoint),
                                      static_cast<int>(v[i].col >> IM_COL32_A_SHIFT & 0xFF)});
                    break;
                }
            }
        }
        // Glyphs come in draw order, widget by widget. Sorting by rounded origin and then by x
        // puts neighbouring widgets on one line, which is why a row of buttons reads as
        // "CloseQuitgame".
        std::stable_sort(glyphs.begin(), glyphs.end(), [](const Placed& a, const Placed& b) {
            return std::lround(a.baseline) != std::lround(b.baseline) ? a.baseline < b.baseline : a.x < b.x;
        });
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            // A jump of more than one pixel from the previous glyph starts a new line; smaller
            // differences are rounding in the text position.
            if (i == 0 || std::fabs(glyphs[i].baseline - glyphs[i - 1].baseline) > 1.0f) {
                lines.push_back({"", glyphs[i].alpha});
            }
            lines.back().text += glyphs[i].c;
        }
    }
    return lines;
}

// The menu's lines as drawn now (two frames, so that an opened popup is laid out).
std::vector<DrawnLine> MenuText() {
    std::vector<DrawnLine> lines;
    Draw();
    // The draw data belongs to the frame being shown, so the text is copied out into strings
    // inside the callback and nothing keeps a pointer to it.
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
    return lines;
}

// Returns the first line that begins with the given text, or null. The pointer goes into the
// caller's vector, so it has to be looked up again after the vector is refilled, and with a
// temporary vector it can just be compared with null.
const DrawnLine* FindLine(const std::vector<DrawnLine>& lines, const std::string& start) {
    for (const DrawnLine& line : lines) {
        if (line.text.rfind(start, 0) == 0) {
            return &line;
        }
    }
    return nullptr;
}

// Puts the whole drawn text with its alphas into a failure message, so a missing line can be
// compared with what was there.
std::string Joined(const std::vector<DrawnLine>& lines) {
    std::string out;
    for (const DrawnLine& line : lines) {
        out += line.text + " (" + std::to_string(line.alpha) + ")\n";
    }
    return out;
}

// A save that fails is said at once in a notice and in the menu until a save works again.
TEST_F(Overlay, TheMenuSaysWhenTheSettingsCouldNotBeSaved) {
    KqSettings::Values& v = KqSettings::Get();
    const bool fps = v.show_fps.load();
    fs::create_directory(config_); // the new file cannot be renamed over a folder
    // Renaming a plain file over a folder fails with EISDIR, and its system text is taken here,
    // not typed in, so the expected messages follow the platform's wording.
    const std::string reason = std::strerror(EISDIR);
    std::string squeezed; // drawn text holds no spaces
    for (char c : reason) {
        if (c != ' ') {
            squeezed += c;
        }
    }
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    ASSERT_TRUE(Hover("Show FPS counter"));
    Click();
    // Capturing starts just before the close, so the output must be the one line printed by the
    // failed save and nothing from the clicks before it.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings: cannot write " + config_.string() + " (" + reason + ")\n");
    std::vector<DrawnLine> lines;
    Draw(); // a box that sizes itself is laid out in its first frame and drawn from the next
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
    const DrawnLine* notice = FindLine(lines, "Settingscouldnotbesaved");
    ASSERT_NE(notice, nullptr) << Joined(lines);
    EXPECT_EQ(notice->text, "Settingscouldnotbesaved(" + squeezed + ")");

    ASSERT_TRUE(Press(SDLK_INSERT));
    lines = MenuText();
    const DrawnLine* buttons = FindLine(lines, "CloseQuitgame");
    ASSERT_NE(buttons, nullptr) << Joined(lines);
    const std::string said = "CloseQuitgameSettingsnotsaved(" + squeezed + "):" + config_.string();
    // The path can be too long for the window, so what was drawn is compared with the same number
    // of characters of the full line.
    EXPECT_EQ(buttons->text, said.substr(0, buttons->text.size())) << "the line may run out of the window";
    // Makes sure that the cut falls after the reason. With "Is a directory" the colon stands at
    // index 43, so at least 44 characters have to be visible.
    EXPECT_GT(buttons->text.size(), said.find(':')) << buttons->text;

    // Room again: the next save works and the menu says where it went. (The notice, drawn over
    // the menu, is let run out first.)
    fs::remove(config_);
    const s64 now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // The notice took its start from the real steady clock, so the test clock has to continue from
    // that same time base. Ten seconds on is well past the 2.5 s a notice lasts.
    KqOverlay::SetClockForTest(now_ms + 10000);
    ASSERT_TRUE(Hover("Show FPS counter"));
    // The second click on the same switch undoes the first one, so it both gives the save
    // something to write and brings the counter back to its old value, which the last check
    // confirms.
    Click();
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_TRUE(fs::is_regular_file(config_));
    ASSERT_TRUE(Press(SDLK_INSERT));
    lines = MenuText();
    buttons = FindLine(lines, "CloseQuitgame");
    ASSERT_NE(buttons, nullptr) << Joined(lines);
    EXPECT_EQ(buttons->text, "CloseQuitgameSettingsaresavedto" + config_.string());
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    KqOverlay::SetClockForTest(0);
    EXPECT_EQ(v.show_fps.load(), fps);
}

TEST_F(Overlay, MenuStatesFollowWhatThisPcSupports) {
    KqSettings::Values& v = KqSettings::Get();
    v.fsr4_supported.store(false);
    v.dlss_supported.store(false);
    v.upscaler.store(KqSettings::UpscalerFsr3);
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();

    // The list: FSR 4 and DLSS greyed, each followed by the reason; the others at full alpha.
    ASSERT_TRUE(Hover("Anti-aliasing"));
    Click();
    std::vector<DrawnLine> lines = MenuText();
    // Looks for the exact text, not a prefix: the closed list shows the chosen mode and its label
    // on one line that starts the same way, and FindLine would stop at that.
    const auto entry = std::find_if(lines.begin(), lines.end(), [](const DrawnLine& l) { return l.text == "FSR3.1"; });
    const DrawnLine* fsr3 = entry != lines.end() ? &*entry : nullptr;
    const DrawnLine* fsr4 = FindLine(lines, "FSR4(INT8)");
    const DrawnLine* dlss = FindLine(lines, "DLSS(NVIDIARTX)");
    ASSERT_TRUE(fsr3 && fsr4 && dlss) << Joined(lines);
    EXPECT_EQ(fsr4->text, "FSR4(INT8)-notavailableonthisPC");
    EXPECT_EQ(dlss->text, "DLSS(NVIDIARTX)-notavailableonthisPC");
    EXPECT_EQ(fsr3->alpha, 255);
    // A disabled item is drawn with reduced alpha. The Dear ImGui default of 0.6 gives 153 out of
    // 255, so 200 separates greyed entries from full ones without depending on the exact factor.
    EXPECT_LT(fsr4->alpha, 200);
    EXPECT_LT(dlss->alpha, 200);
    EXPECT_EQ(FindLine(lines, "FSR4.1.1"), nullptr) << "the retired mode is not offered";
    const DrawnLine* buttons = FindLine(lines, "CloseQuitgame");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->text, "CloseQuitgameSettingsaresavedto" + config_.string()) << "the file KQ_CONFIG names";
    ASSERT_TRUE(Press(SDLK_ESCAPE)); // closes the list and the menu
    ASSERT_TRUE(Press(SDLK_INSERT));

    // The DLSS reason only while DLSS is chosen; the FSR 4 reason whatever the mode.
    v.dlss_problem.store("no RTX card");
    v.fsr4_problem.store("no INT8 support");
    // Both reasons are set while FSR 3.1 is chosen, so only the FSR 4 line may show. Choosing DLSS
    // below adds its line, and the FSR 4 one stays.
    lines = MenuText();
    EXPECT_EQ(FindLine(lines, "DLSS:"), nullptr) << Joined(lines);
    ASSERT_NE(FindLine(lines, "FSR4:"), nullptr) << Joined(lines);
    EXPECT_EQ(FindLine(lines, "FSR4:")->text, "FSR4:noINT8support");
    v.upscaler.store(KqSettings::UpscalerDlss);
    lines = MenuText();
    ASSERT_NE(FindLine(lines, "DLSS:"), nullptr) << Joined(lines);
    EXPECT_EQ(FindLine(lines, "DLSS:")->text, "DLSS:noRTXcard");
    EXPECT_NE(FindLine(lines, "FSR4:"), nullptr);
    // Null stands for no problem. The reasons are stored as plain pointers, so they have to be
    // cleared or to point at text that lasts, as the literals above do.
    v.dlss_problem.store(nullptr);
    v.fsr4_problem.store(nullptr);

    // Value 3 reads as its own name in the closed list.
    v.upscaler.store(KqSettings::UpscalerFsr411);
    lines = MenuText();
    EXPECT_NE(FindLine(lines, "FSR4.1.1(INT8)Anti-aliasing"), nullptr) << Joined(lines);

    // Sharpening greyed with the anti-aliasing and FSR 1 off; the slider keeps its value.
    v.upscaler.store(KqSettings::UpscalerOff);
    v.fsr1.store(false);
    v.sharpness.store(0.55f);
    lines = MenuText();
    // Both the switch and the slider have to be greyed, yet the slider still shows 0.55: having
    // nothing to sharpen must not reset the value.
    const DrawnLine* sharpen = FindLine(lines, "Sharpening(RCAS)");
    const DrawnLine* slider = FindLine(lines, "0.55");
    ASSERT_TRUE(sharpen && slider) << Joined(lines);
    EXPECT_LT(sharpen->alpha, 200);
    EXPECT_LT(slider->alpha, 200);
    v.fsr1.store(true);
    lines = MenuText();
    ASSERT_NE(FindLine(lines, "Sharpening(RCAS)"), nullptr);
    EXPECT_EQ(FindLine(lines, "Sharpening(RCAS)")->alpha, 255) << "FSR 1 alone sharpens";
    EXPECT_FLOAT_EQ(v.sharpness.load(), 0.55f);

    v.upscaler.store(KqSettings::UpscalerFsr3);
    v.sharpness.store(0.3f);
}

// With KQ_FPS_LOG=1 a frame-rate line is printed at most once per 5 s: presents every 50 ms for
// 5.5 s (however late the machine runs them) give exactly one.
// The menu marks a choice that did not reach the last frame shown, and says nothing where it ran.
TEST_F(Overlay, TheMenuMarksChoicesThatAreNotRunning) {
    KqSettings::Values& s = KqSettings::Get();
    struct Case {
        int chosen, ran;
        bool sharpen, fsr1, fsr1_ran;
        KqOverlay::ChoiceNotes notes;
    };
    const std::string waiting = "(waiting for the game's scene)", not_now = "(not running on this frame)";
    // Each row gives what was chosen, what ran, the switches and the three expected notes. In the
    // first, the scene has not been reconstructed yet, so the sharpening waits with the upscaler
    // even though FSR 1 ran. In the seventh, with both the anti-aliasing and FSR 1 off, sharpening
    // is on but has no pass to belong to, so nothing is noted.
    const Case cases[] = {
        {KqSettings::UpscalerFsr3, KqSettings::UpscalerOff, true, true, true,
         {"FSR 3.1 " + waiting, waiting, ""}},
        {KqSettings::UpscalerFsr3, KqSettings::UpscalerFsr3, true, true, true, {"", "", ""}},
        {KqSettings::UpscalerTaa, KqSettings::UpscalerOff, false, false, false, {"TAA " + waiting, "", ""}},
        {KqSettings::UpscalerDlss, KqSettings::UpscalerFsr3, true, false, false,
         {"DLSS (NVIDIA RTX) (FSR 3.1 runs instead)", "", ""}},
        // With the anti-aliasing off the sharpening is FSR 1's pass.
        {KqSettings::UpscalerOff, KqSettings::UpscalerOff, true, true, false, {"", not_now, "FSR 1 " + not_now}},
        {KqSettings::UpscalerOff, KqSettings::UpscalerOff, true, true, true, {"", "", ""}},
        {KqSettings::UpscalerOff, KqSettings::UpscalerOff, true, false, false, {"", "", ""}},
        {KqSettings::UpscalerFsr3, KqSettings::UpscalerFsr3, false, true, false, {"", "", "FSR 1 " + not_now}},
    };
    for (const Case& c : cases) {
        s.upscaler = c.chosen;
        s.upscaler_ran = c.ran;
        s.sharpen = c.sharpen;
        s.fsr1 = c.fsr1;
        s.fsr1_ran = c.fsr1_ran;
        const KqOverlay::ChoiceNotes notes = KqOverlay::NotRunningNotes();
        const std::string label = std::to_string(c.chosen) + " ran " + std::to_string(c.ran);
        EXPECT_EQ(notes.upscaler, c.notes.upscaler) << label;
        EXPECT_EQ(notes.sharpening, c.notes.sharpening) << label;
        EXPECT_EQ(notes.fsr1, c.notes.fsr1) << label;
    }

    // Drawn: the mark under the list and beside the switch while nothing ran, gone once it ran.
    s.upscaler = KqSettings::UpscalerFsr3;
    s.upscaler_ran = KqSettings::UpscalerOff;
    s.sharpen = true;
    s.fsr1 = true;
    s.fsr1_ran = true;
    ASSERT_TRUE(Press(SDLK_INSERT));
    std::vector<DrawnLine> lines = MenuText();
    EXPECT_NE(FindLine(lines, "FSR3.1(waitingforthegame'sscene)"), nullptr) << Joined(lines);
    EXPECT_NE(FindLine(lines, "Sharpening(RCAS)(waitingforthegame'sscene)"), nullptr) << Joined(lines);
    s.upscaler_ran = KqSettings::UpscalerFsr3;
    lines = MenuText();
    EXPECT_EQ(FindLine(lines, "FSR3.1(waiting"), nullptr) << Joined(lines);
    // Exact equality, where the earlier look-ups match a prefix: once the upscaler has run the
    // line must end after the switch's own label.
    EXPECT_EQ(FindLine(lines, "Sharpening(RCAS)")->text, "Sharpening(RCAS)") << Joined(lines);
    s.upscaler_ran = KqSettings::UpscalerOff;
    s.fsr1_ran = false;
}

TEST_F(Overlay, TheFrameRateLogPrintsAtMostOnceEveryFiveSeconds) {
    // A line that is already due from an earlier window would be printed by this call, before the
    // capture starts, and so would not be counted below.
    KqOverlay::NotePresent(); // starts a window, if no earlier test did
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // The loop is bounded by time, not by a number of presents, because sleeps can run late. 5.5 s
    // is longer than one window of 5 s and shorter than two.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5500)) {
        KqOverlay::NotePresent();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    float fps = 0, slowest = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "Frame rate: %f FPS, slowest frame %f ms", &fps, &slowest), 2) << out;
    EXPECT_GT(fps, 0.0f);
    // Each gap sleeps at least 50 ms, so the slowest frame cannot be shorter; the missing
    // millisecond leaves room for rounding in the printed value.
    EXPECT_GE(slowest, 49.0f);
}

TEST_F(Overlay, VisibleAndCapturesInputAnswerWhileTheLockIsHeld) {
    ASSERT_TRUE(Press(SDLK_INSERT));
    bool answered = false;
    // The callback runs inside Frame with the overlay's lock held, so the two questions have to be
    // answered without taking it. An assertion in the callback leaves just the callback, so the
    // flag is what shows that it ran to its end.
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) {
        ASSERT_NE(data, nullptr);
        EXPECT_GT(data->TotalVtxCount, 0);
        // launch::async forces a second thread. A deferred call would run on this one, and would
        // prove nothing about a lock held by another thread.
        auto other = std::async(std::launch::async,
                                [] { return KqOverlay::CapturesInput() && KqOverlay::Visible(); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        answered = other.get();
    });
    EXPECT_TRUE(answered);
}


// ---- Save-data list, notifications, text entry and trophy cards ----

namespace {

// The window loop's order: the save list first, then the overlay.
bool Offer(const SDL_Event& e) {
    // The overlay sees an event only if the list refused it. That is how Insert and the stick
    // buttons, which the list turns down, still reach the menu while a list is open.
    return KqOverlay::SaveListEvent(e) || KqOverlay::HandleEvent(e);
}

SDL_Event Axis(Uint8 axis, Sint16 value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = axis;
    e.caxis.value = value;
    return e;
}

SDL_Event WheelBy(int y) {
    SDL_Event e = Wheel();
    e.wheel.y = y;
    return e;
}

// The number goes into each text and the time, so rows can be told apart, and the detail has two
// lines so that the layout has to cope with a line break.
std::vector<KqOverlay::SaveEntry> Rows(int n) {
    std::vector<KqOverlay::SaveEntry> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({"SAVE" + std::to_string(i), "Save " + std::to_string(i), "Chapter " + std::to_string(i),
                        "first line\nsecond line", 1700000000 + i});
    }
    return rows;
}

// Closes whatever a test left open and gives the overlay its own clock back. The tests' clock runs
// near one second after the steady clock's epoch, so the input hold they leave is long over.
struct Cleanup {
    // As a local object this runs even when an assertion leaves the test early. The list is
    // cancelled before the real clock returns, because a cancel starts the input hold: stamped
    // with real time, it would still be running in TearDown, whose Insert would then open the
    // menu.
    ~Cleanup() {
        KqOverlay::CancelSaveList();
        KqOverlay::SetTextEntry(false, "", "");
        KqOverlay::SetClockForTest(0);
    }
};

// Any small value but 0, since SetClockForTest(0) gives the overlay its real clock back.
constexpr s64 kT0 = 1000;

// Opens `n` rows with `focus` and draws twice (rows laid out, the first scroll applied).
void OpenList(int n, int focus, bool can_back = true) {
    KqOverlay::SetClockForTest(kT0);
    // An assertion in a helper leaves just the helper. If the list is refused, the caller goes on
    // and fails at its next check.
    ASSERT_TRUE(KqOverlay::BeginSaveList("Load", Rows(n), focus, can_back));
    Draw();
    Draw();
}

// Confirms with Enter and returns the picked row (-2 when the list did not close).
int PickWithEnter() {
    EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, SDLK_RETURN)));
    int picked = -9;
    // The poll answers 0 while the list is open, 1 after a pick and 2 when it ended without one.
    // The -9 would come through if a pick were reported without the row being written.
    return KqOverlay::PollSaveList(&picked) == 1 ? picked : -2;
}

// 960 is the middle of the 1920 wide frame, so only y decides. The answer comes from the list as
// last drawn, and -1 means that no row is there.
int RowOnScreen(float y) {
    return KqOverlay::SaveRowAt(960.0f, y);
}

// The first and last window row that the list's scrolling region covers.
std::pair<int, int> ListSpan() {
    // Tries each of the 1080 window lines and keeps the first and last hit. Gaps between rows do
    // not matter, and with no hit both stay -1.
    int first = -1, last = -1;
    for (int y = 0; y < 1080; ++y) {
        if (RowOnScreen(static_cast<float>(y)) >= 0) {
            first = first < 0 ? y : first;
            last = y;
        }
    }
    return {first, last};
}

TEST_F(Overlay, ListPollBeforeAnyListAndTheFocusRange) {
    Cleanup cleanup;
    int picked = 5;
    // Polling with no list gives the same answer as a list that was backed out of, and the row is
    // overwritten with -1, so a caller cannot mistake an old value for a pick. A null pointer is
    // accepted too.
    EXPECT_EQ(KqOverlay::PollSaveList(&picked), 2) << "no list has finished yet";
    EXPECT_EQ(picked, -1);
    EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 2);
    EXPECT_FALSE(KqOverlay::BeginSaveList("Load", {}, 0, true)) << "no rows";

    struct Case {
        int rows, focus, keys_down, picked;
        SDL_Keycode key;
    };
    // The starting row is held to the list: -3 becomes 0, and 7 of 3 rows becomes 2. Steps stop at
    // the ends instead of wrapping, so Page Down from 8 of 10 gives 9 and Page Up from 3 gives 0.
    // W and S move like Up and Down, while A is taken and does nothing.
    const Case cases[] = {
        {3, -3, 0, 0, SDLK_UNKNOWN},  {3, 7, 0, 2, SDLK_UNKNOWN},     {10, 8, 1, 9, SDLK_PAGEDOWN},
        {10, 3, 1, 0, SDLK_PAGEUP},   {10, 0, 3, 3, SDLK_DOWN},       {10, 5, 2, 3, SDLK_UP},
        {10, 2, 1, 1, SDLK_w},        {10, 2, 2, 4, SDLK_s},          {10, 4, 3, 4, SDLK_a},
        {10, 9, 1, 9, SDLK_DOWN},     {10, 0, 1, 0, SDLK_UP},
    };
    for (const Case& c : cases) {
        OpenList(c.rows, c.focus);
        EXPECT_EQ(KqOverlay::PollSaveList(&picked), 0) << "open";
        for (int i = 0; i < c.keys_down; ++i) {
            // Every step after the first is a key repeat: movement repeats.
            EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, c.key, i > 0)));
            EXPECT_TRUE(Offer(Key(SDL_KEYUP, c.key)));
        }
        EXPECT_EQ(PickWithEnter(), c.picked) << c.rows << " rows, focus " << c.focus << ", key " << c.key;
    }
}

TEST_F(Overlay, ListConfirmsOnceAndBacksOutOnlyWhenAllowed) {
    Cleanup cleanup;
    OpenList(4, 1);
    // An Enter still held from before the list opened arrives as a repeat. If that confirmed, the
    // list would close on a row the player had not chosen.
    EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, SDLK_RETURN, true))) << "a repeat is taken";
    EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 0) << "and does not confirm";
    EXPECT_EQ(PickWithEnter(), 1);
    EXPECT_FALSE(Offer(Key(SDL_KEYDOWN, SDLK_RETURN, true))) << "closed: the game's again";

    // Back with every back input, each on a fresh list.
    const SDL_Event backs[] = {Key(SDL_KEYDOWN, SDLK_ESCAPE), Key(SDL_KEYDOWN, SDLK_BACKSPACE),
                               Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT),
                               Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_B)};
    for (const SDL_Event& back : backs) {
        OpenList(4, 2, /*can_back=*/false);
        // With back not allowed the input is still taken, so it does not leak through to the game,
        // but the list stays open.
        EXPECT_TRUE(KqOverlay::SaveListEvent(back));
        EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 0) << "back not allowed, type " << back.type;
        KqOverlay::CancelSaveList();
        int picked = 7;
        EXPECT_EQ(KqOverlay::PollSaveList(&picked), 2) << "cancel closes whatever can_back says";
        EXPECT_EQ(picked, -1);

        OpenList(4, 2, /*can_back=*/true);
        EXPECT_TRUE(KqOverlay::SaveListEvent(back));
        picked = 7;
        EXPECT_EQ(KqOverlay::PollSaveList(&picked), 2) << "type " << back.type;
        EXPECT_EQ(picked, -1);
    }

    // The hint names the back inputs only when they work.
    for (bool can_back : {true, false}) {
        OpenList(2, 0, can_back);
        std::vector<DrawnLine> lines;
        KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
        const DrawnLine* hint = FindLine(lines, "Up/Downtochoose");
        ASSERT_NE(hint, nullptr) << Joined(lines);
        EXPECT_EQ(hint->text, can_back ? "Up/Downtochoose,EnterorCross(A)=OK,EscorCircle(B)=back"
                                       : "Up/Downtochoose,EnterorCross(A)=OK");
        KqOverlay::CancelSaveList();
    }

    // Pad: south confirms, shoulders step by five, the pad's up and down by one; releases are taken.
    OpenList(12, 0);
    // The number is the selected row after the step: 0 goes to 5, 6, 1, 0 and 1, and X leaves it
    // at 1. The confirm after the loop has to pick that row.
    const std::pair<Uint8, int> steps[] = {{SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 5},
                                           {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 6},
                                           {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1},
                                           {SDL_CONTROLLER_BUTTON_DPAD_UP, 0},
                                           {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1},
                                           {SDL_CONTROLLER_BUTTON_X, 1}};
    for (const auto& [button, row] : steps) {
        EXPECT_TRUE(KqOverlay::SaveListEvent(Pad(SDL_CONTROLLERBUTTONDOWN, button)));
        EXPECT_TRUE(KqOverlay::SaveListEvent(Pad(SDL_CONTROLLERBUTTONUP, button)));
        (void)row;
    }
    EXPECT_TRUE(KqOverlay::SaveListEvent(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_A)));
    int picked = -1;
    EXPECT_EQ(KqOverlay::PollSaveList(&picked), 1);
    EXPECT_EQ(picked, 1);
}

TEST_F(Overlay, TheStickMovesOneRowPerPushAndTheWheelOneRowPerEvent) {
    Cleanup cleanup;
    using A = Sint16;
    struct Step {
        A value;
        int moves; // rows moved so far
    };
    // One push is one row until the stick comes back. 20000 moves to row 1; 10000 is not far
    // enough back, so the next 20000 does nothing; 5000 is, so the one after moves to 2. Swinging
    // straight to -20000 moves up at once, to 1, and after -7999 the push to -16001 moves to 0.
    const Step steps[] = {{20000, 1}, {20000, 1}, {32767, 1}, {10000, 1}, {20000, 1},
                          {5000, 1},  {20000, 2}, {-20000, 1}, {-8000, 1}, {-7999, 1}, {-16001, 0}};
    OpenList(10, 0);
    for (const Step& s : steps) {
        EXPECT_TRUE(KqOverlay::SaveListEvent(Axis(SDL_CONTROLLER_AXIS_LEFTY, s.value)));
    }
    EXPECT_TRUE(KqOverlay::SaveListEvent(Axis(SDL_CONTROLLER_AXIS_LEFTX, 30000))) << "taken, does nothing";
    EXPECT_EQ(PickWithEnter(), 0) << "down 1, down 1, up 1, up 1";

    // The sequence above ends where it began, which a stick that did nothing would also do. This
    // one goes down only and has to end on row 2.
    OpenList(10, 0);
    for (const A v : {20000, 20000, 10000, 5000, 20000}) {
        KqOverlay::SaveListEvent(Axis(SDL_CONTROLLER_AXIS_LEFTY, v));
    }
    EXPECT_EQ(PickWithEnter(), 2);

    OpenList(10, 4);
    // Only the sign of the wheel counts: -3 goes down one row, from 4 to 5, and 0 moves nothing. A
    // positive value goes up.
    EXPECT_TRUE(KqOverlay::SaveListEvent(WheelBy(-3)));
    EXPECT_TRUE(KqOverlay::SaveListEvent(WheelBy(0)));
    EXPECT_EQ(PickWithEnter(), 5) << "three wheel notches are one row";
    OpenList(10, 4);
    EXPECT_TRUE(KqOverlay::SaveListEvent(WheelBy(1)));
    EXPECT_EQ(PickWithEnter(), 3);
}

TEST_F(Overlay, TheMouseSelectsWithoutScrollingAndTheKeysScrollTheSelectionToTheMiddle) {
    Cleanup cleanup;
    KqOverlay::SetClockForTest(kT0);
    ASSERT_TRUE(KqOverlay::BeginSaveList("Load", Rows(10), 5, true));
    // Hits are tested against the rows as last drawn, so before the first frame there is nothing
    // to hit. The click below is taken all the same, and picks nothing.
    EXPECT_EQ(RowOnScreen(540), -1) << "no hit before the list was drawn";
    EXPECT_TRUE(KqOverlay::SaveListEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 960, 540)));
    EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 0);
    Draw();
    Draw();
    const auto [top, bottom] = ListSpan();
    ASSERT_GT(bottom - top, 300) << "ten rows need the full region";
    // The list may fill at most 0.55 of the window height, which is 594 of 1080 lines; two more
    // are allowed for rounding at the edges.
    EXPECT_LT(bottom - top, 0.55 * 1080 + 2);
    const int middle = (top + bottom) / 2;
    // Row 5 of 10 has enough rows on both sides to be scrolled to the middle. Its top edge lies
    // there, so 8 pixels below is row 5 and 8 pixels above is still row 4.
    EXPECT_EQ(RowOnScreen(middle + 8), 5) << "the focused row's top sits at the middle";
    EXPECT_EQ(RowOnScreen(middle - 8), 4);

    // Motion over the lowest visible row selects it; the region does not move.
    const int low = RowOnScreen(bottom - 2);
    ASSERT_GT(low, 5);
    EXPECT_TRUE(KqOverlay::SaveListEvent(Motion(960, bottom - 2)));
    Draw();
    Draw();
    // If pointing at a row scrolled it, another row would slide under the resting pointer and be
    // selected in turn, so the row at the bottom has to stay where it is.
    EXPECT_EQ(RowOnScreen(bottom - 2), low) << "no scroll";
    EXPECT_TRUE(KqOverlay::SaveListEvent(Motion(5, 5))) << "outside: taken, selects nothing";
    // A key scrolls: the row above comes to the middle.
    EXPECT_TRUE(KqOverlay::SaveListEvent(Key(SDL_KEYDOWN, SDLK_UP)));
    Draw();
    Draw();
    // The pointer had selected row low and the motion outside changed nothing, so Up selects low -
    // 1 and brings it to the middle. The row just above, which the click below hits, is then low -
    // 2.
    EXPECT_EQ(RowOnScreen(middle + 8), low - 1);
    // A click on a row picks it; a click outside the list does nothing.
    EXPECT_TRUE(KqOverlay::SaveListEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 5, 5)));
    EXPECT_TRUE(KqOverlay::SaveListEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 960, middle + 8)));
    EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 0);
    EXPECT_TRUE(KqOverlay::SaveListEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 960, middle - 8)));
    int picked = -1;
    EXPECT_EQ(KqOverlay::PollSaveList(&picked), 1);
    EXPECT_EQ(picked, low - 2);
}

TEST_F(Overlay, TheMenuOpensOverTheListWhichComesBackUnchanged) {
    Cleanup cleanup;
    OpenList(6, 3);
    auto list_drawn = [] {
        std::vector<DrawnLine> lines;
        KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
        // The hint line is part of the list, so finding it shows that the list itself was drawn
        // and not just the menu or a notice.
        return FindLine(lines, "Up/Downtochoose") != nullptr;
    };
    EXPECT_TRUE(list_drawn());
    EXPECT_FALSE(KqOverlay::SaveListEvent(Key(SDL_KEYDOWN, SDLK_INSERT)));
    EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, SDLK_INSERT)));
    EXPECT_FALSE(KqOverlay::SaveListEvent(Key(SDL_KEYDOWN, SDLK_DOWN))) << "the menu gets the events";
    EXPECT_TRUE(Offer(Key(SDL_KEYUP, SDLK_DOWN)));
    EXPECT_FALSE(list_drawn());
    // Escape would also back out of the list. With the menu on top the list refuses the key, so
    // the menu takes it and the poll still finds the list open.
    EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, SDLK_ESCAPE))) << "closes the menu, not the list";
    EXPECT_EQ(KqOverlay::PollSaveList(nullptr), 0);
    EXPECT_TRUE(list_drawn());

    // The stick buttons are never the list's: L3+R3 opens the menu over it.
    using B = SDL_GameControllerButton;
    for (B b : {SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK}) {
        EXPECT_FALSE(KqOverlay::SaveListEvent(Pad(SDL_CONTROLLERBUTTONDOWN, b)));
        // The list refuses both stick presses, but the overlay has to receive them to notice the
        // pair. The releases below are passed on too; otherwise the pair would still count as held
        // and the next pad button would toggle the menu.
        KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONDOWN, b));
    }
    EXPECT_FALSE(KqOverlay::SaveListEvent(Key(SDL_KEYDOWN, SDLK_DOWN))) << "menu open";
    for (B b : {SDL_CONTROLLER_BUTTON_LEFTSTICK, SDL_CONTROLLER_BUTTON_RIGHTSTICK}) {
        EXPECT_FALSE(KqOverlay::SaveListEvent(Pad(SDL_CONTROLLERBUTTONUP, b)));
        KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONUP, b));
    }
    EXPECT_TRUE(Offer(Key(SDL_KEYDOWN, SDLK_ESCAPE)));
    EXPECT_EQ(PickWithEnter(), 3) << "the selection is unchanged";
}

TEST_F(Overlay, InputStaysHeldForThreeHundredMillisecondsAfterTheListCloses) {
    Cleanup cleanup;
    ASSERT_FALSE(KqOverlay::CapturesInput());
    OpenList(2, 0);
    EXPECT_TRUE(KqOverlay::CapturesInput());
    EXPECT_TRUE(KqOverlay::Visible());
    EXPECT_EQ(PickWithEnter(), 0);
    // The hold covers its start and ends exactly at 300 ms: at 299 the input is still kept from
    // the game, at 300 it is free. The clock is fixed by OpenList, so the close happened at kT0.
    for (const auto& [now, held] : std::vector<std::pair<s64, bool>>{{kT0, true}, {kT0 + 299, true},
                                                                     {kT0 + 300, false}}) {
        KqOverlay::SetClockForTest(now);
        EXPECT_EQ(KqOverlay::CapturesInput(), held) << "at " << now - kT0 << " ms";
    }
    // A cancel holds the input as well.
    OpenList(2, 0);
    // The hold runs from the time of the cancel, not from when the list was opened: cancelled at
    // 2000 it ends at 2300.
    KqOverlay::SetClockForTest(kT0 + 1000);
    KqOverlay::CancelSaveList();
    EXPECT_TRUE(KqOverlay::CapturesInput());
    KqOverlay::SetClockForTest(kT0 + 1300);
    EXPECT_FALSE(KqOverlay::CapturesInput());
}

TEST_F(Overlay, ASecondNoticeReplacesTheFirstAndTheTextEntryShowsOverTheMenu) {
    Cleanup cleanup;
    KqSettings::Values& v = KqSettings::Get();
    const bool fps = v.show_fps.load();
    // A visible frame-rate counter would also make Visible true, and the checks on when the notice
    // ends depend on nothing else being shown.
    v.show_fps.store(false);
    auto drawn = [] { // two frames: a box fits itself to a new text on the second
        std::vector<DrawnLine> lines;
        Draw();
        KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
        return lines;
    };
    KqOverlay::SetClockForTest(10'000);
    KqOverlay::Notify("Game saved");
    EXPECT_NE(FindLine(drawn(), "Gamesaved"), nullptr);
    // The first notice would last until 12500, so it is still up when the second one arrives. The
    // second has to take its place and run its own 2.5 s, to 13500.
    KqOverlay::SetClockForTest(11'000);
    KqOverlay::Notify("Game loaded %s%n");
    std::vector<DrawnLine> lines = drawn();
    EXPECT_EQ(FindLine(lines, "Gamesaved"), nullptr);
    ASSERT_NE(FindLine(lines, "Gameloaded"), nullptr) << Joined(lines);
    EXPECT_EQ(FindLine(lines, "Gameloaded")->text, "Gameloaded%s%n") << "the game's text is never a format";
    KqOverlay::SetClockForTest(13'499);
    EXPECT_TRUE(KqOverlay::Visible()) << "2.5 s from the second notice's own start";
    EXPECT_NE(FindLine(drawn(), "Gameloaded"), nullptr);
    KqOverlay::SetClockForTest(13'500);
    EXPECT_FALSE(KqOverlay::Visible());

    KqOverlay::SetTextEntry(true, "Your name", "Ann%d");
    EXPECT_TRUE(KqOverlay::Visible());
    EXPECT_TRUE(KqOverlay::CapturesInput());
    ASSERT_TRUE(Press(SDLK_INSERT));
    lines = MenuText();
    EXPECT_NE(FindLine(lines, "Yourname"), nullptr) << Joined(lines);
    // The overlay draws the typed text followed by an underscore as the cursor, and "%d" has to
    // come through literally, just as in the notice.
    EXPECT_NE(FindLine(lines, "Ann%d_"), nullptr) << Joined(lines);
    EXPECT_NE(FindLine(lines, "Keyboard:type,Backspacetoerase,Enter=OK,Esc=cancel"), nullptr) << Joined(lines);
    ASSERT_TRUE(Press(SDLK_INSERT));
    KqOverlay::SetTextEntry(false, "", "");
    EXPECT_FALSE(KqOverlay::Visible());
    v.show_fps.store(fps);
}

// ---- Trophy cards ----

// The foreground list, where the cards are drawn.
const ImDrawList* Foreground(const ImDrawData& data) {
    for (int i = 0; i < data.CmdListsCount; ++i) {
        // Dear ImGui names its foreground list "##Foreground", and a list without a name would be
        // a null pointer, hence the check. Null is returned when nothing was drawn there, since
        // empty lists are left out of the draw data.
        if (std::string(data.CmdLists[i]->_OwnerName ? data.CmdLists[i]->_OwnerName : "") == "##Foreground") {
            return data.CmdLists[i];
        }
    }
    return nullptr;
}

struct Vertex {
    float x, y;
    ImU32 col;
    // Compares floats exactly, which is what the star field test wants: two cards with the same id
    // at the same age have to give identical vertices.
    bool operator==(const Vertex&) const = default;
};

struct CardFrame {
    std::vector<Vertex> vertices;
    std::vector<ImTextureID> textures;
    std::string text; // glyphs up to U+00FF as UTF-8, spaces dropped
};

// Draws one frame at `now` and returns what the foreground list holds.
CardFrame CardAt(s64 now) {
    KqOverlay::SetClockForTest(now);
    CardFrame frame;
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) {
        const ImDrawList* list = Foreground(*data);
        if (!list) {
            return;
        }
        for (const ImDrawVert& v : list->VtxBuffer) {
            frame.vertices.push_back({v.pos.x, v.pos.y, v.col});
        }
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Commands without elements draw nothing, so their texture is not one the card really
            // uses.
            if (cmd.ElemCount > 0) {
                frame.textures.push_back(cmd.TextureId);
            }
        }
        const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
        const ImVector<ImDrawVert>& v = list->VtxBuffer;
        for (int i = 0; i + 2 < v.Size; ++i) {
            for (const ImFontGlyph& g : font->Glyphs) {
                if (g.Visible && g.Codepoint < 256 && v[i].uv.x == g.U0 && v[i].uv.y == g.V0 &&
                    v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
                    char utf8[5] = {};
                    ImTextCharToUtf8(utf8, g.Codepoint);
                    frame.text += utf8;
                    // Together with the loop's own increment this jumps over the four vertices of
                    // the quad just read. The glyphs stay in draw order here; unlike DrawnText,
                    // nothing is sorted into lines.
                    i += 3;
                    break;
                }
            }
        }
    });
    return frame;
}

// Uses Dear ImGui's own conversion, so a colour given as floats rounds to the same 32-bit value as
// in the draw list and can be compared for equality.
ImU32 Col(float r, float g, float b, float a) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, a));
}

std::size_t Count(const CardFrame& f, ImU32 col) {
    return std::count_if(f.vertices.begin(), f.vertices.end(), [&](const Vertex& v) { return v.col == col; });
}

class Cards : public Overlay {
protected:
    void SetUp() override {
        // With the counter off, Visible tells whether any card is left, which the loops below rely
        // on.
        KqSettings::Get().show_fps.store(false);
        Drain();
    }
    void TearDown() override {
        // The queued cards have to run out while the test clock still drives them, before the real
        // clock comes back.
        Drain();
        KqOverlay::SetClockForTest(0);
        Overlay::TearDown();
    }
    // Lets every queued card run out.
    void Drain() {
        // A card takes two frames to leave the queue: one that starts it, and one 7000 ms later,
        // past its 6500 ms, that removes it and draws nothing. A full queue of 16 cards needs 32
        // frames, so 40 is enough.
        for (int i = 0; i < 40 && KqOverlay::Visible(); ++i) {
            now_ += 7000;
            CardAt(now_);
        }
        now_ += 7000;
        ASSERT_FALSE(KqOverlay::Visible());
    }
    // Shows the front card from `now_` and returns its frame at `age`; the card then runs out.
    CardFrame Show(s64 age) {
        // A card's time starts with the first frame that shows it, so this frame fixes age 0 at
        // now_. Without it the frame at now_ + age would itself be age 0.
        CardAt(now_);
        CardFrame frame = CardAt(now_ + age);
        // 6500 ms is the last moment at which a card exists, so this frame removes it. Moving now_
        // one further lets the next card start cleanly at its own age 0.
        CardAt(now_ + 6501);
        now_ += 6502;
        return frame;
    }
    s64 now_ = 100'000;
};

// A PNG made by ImageMagick: `width` x `height` of one colour ("#rrggbb").
std::vector<u8> Png(int width, int height, const std::string& color) {
    // The colour is quoted because its # would otherwise start a comment in the shell.
    const std::string command = "/usr/bin/convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                " 'xc:" + color + "' png:-";
    std::vector<u8> bytes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return bytes;
    }
    u8 buffer[4096];
    std::size_t n = 0;
    // A pipe may deliver the data in pieces, so this reads until nothing more comes. If the tool
    // is missing the result is simply empty, and callers check for that before they use it.
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    pclose(pipe);
    return bytes;
}

TEST_F(Cards, CardsFollowEachOtherAndTheSeventeenthIsDropped) {
    for (const char* name : {"First", "Second", "Third"}) {
        KqOverlay::Trophy(1, name, "bronze", nullptr, 0);
    }
    EXPECT_TRUE(KqOverlay::Visible());
    for (const char* name : {"First", "Second", "Third"}) {
        CardAt(now_);
        EXPECT_NE(CardAt(now_ + 3000).text.find(name), std::string::npos) << name;
        EXPECT_NE(CardAt(now_ + 6000).text.find(name), std::string::npos) << name << " still drawn while fading";
        const CardFrame gone = CardAt(now_ + 6501);
        EXPECT_TRUE(gone.vertices.empty()) << name << ": nothing the frame it goes";
        now_ += 6502;
    }
    EXPECT_FALSE(KqOverlay::Visible());

    for (int i = 0; i < 17; ++i) {
        // Queues seventeen before any frame is drawn, so that no card has left yet. The loop below
        // sees names 0 to 15 in order, which shows that the newest card is the one refused.
        KqOverlay::Trophy(100 + i, "Card" + std::to_string(i), "silver", nullptr, 0);
    }
    int shown = 0;
    // The limit of 20 ends the loop even if a card failed to go away; the count check then reports
    // it.
    while (KqOverlay::Visible() && shown < 20) {
        const CardFrame f = Show(3000);
        EXPECT_NE(f.text.find("Card" + std::to_string(shown)), std::string::npos) << f.text;
        ++shown;
    }
    EXPECT_EQ(shown, 16);
}

TEST_F(Cards, TheCardSlidesInHoldsFadesAndGoes) {
    KqOverlay::Trophy(7, "", "bronze", nullptr, 0);
    const CardFrame at0 = CardAt(now_);
    for (const Vertex& v : at0.vertices) {
        // At age 0 the card is on its way in: each vertex is either left of the window edge or
        // fully transparent.
        EXPECT_TRUE(v.x < 0.0f || (v.col >> IM_COL32_A_SHIFT) == 0) << v.x;
    }
    const CardFrame at380 = CardAt(now_ + 380);
    ASSERT_FALSE(at380.vertices.empty());
    const ImU32 body = Col(0.07f, 0.05f, 0.14f, 0.94f);
    EXPECT_GT(Count(at380, body), 0u);
    float min_x = 1e9f;
    ImU32 max_alpha = 0;
    for (const Vertex& v : at380.vertices) {
        // Only vertices in the exact body colour count. The soft edges that Dear ImGui adds lie
        // slightly outside the shape with alpha 0, so they have a different colour value and do
        // not shift the left edge.
        if (v.col == body) {
            min_x = std::min(min_x, v.x);
        }
        max_alpha = std::max(max_alpha, v.col >> IM_COL32_A_SHIFT);
    }
    EXPECT_NEAR(min_x, 36.0f, 1.0f) << "in place";
    EXPECT_EQ(max_alpha, 255u) << "opaque";
    EXPECT_NE(at380.text.find("Trophy7"), std::string::npos) << "an empty name: " << at380.text;
    EXPECT_NE(at380.text.find("TROPHYEARNED"), std::string::npos);
    EXPECT_NE(at380.text.find("Bronzetrophy"), std::string::npos);
    for (const Vertex& v : CardAt(now_ + 6500).vertices) {
        // At 6500 ms the card is still drawn but invisible, and one millisecond later it is not
        // drawn at all. The two checks pin the end to that exact moment.
        EXPECT_EQ(v.col >> IM_COL32_A_SHIFT, 0u) << "transparent at 6500 ms";
    }
    EXPECT_TRUE(CardAt(now_ + 6501).vertices.empty());
    EXPECT_FALSE(KqOverlay::Visible());
}

TEST_F(Cards, GradeWordsPickTheLooks) {
    // Rings: each back ring is 64 points of two full-colour vertices in the ring's colour at 0.35.
    auto rings = [](const CardFrame& f, ImVec4 light, ImVec4 main) {
        // Rings can have either of the two colours, so both counts are added before dividing. One
        // ring is 64 x 2 = 128 vertices, and gold's three rings together give 384.
        return (Count(f, Col(light.x, light.y, light.z, 0.35f)) + Count(f, Col(main.x, main.y, main.z, 0.35f))) /
               128;
    };
    const ImU32 white90 = Col(1, 1, 1, 0.9f);
    KqOverlay::Trophy(3, "Shiny", "Gold", nullptr, 0);
    const CardFrame other = Show(1000);
    KqOverlay::Trophy(3, "Shiny", "gold", nullptr, 0);
    const CardFrame gold = Show(1000);
    KqOverlay::Trophy(3, "Shiny", "bronze", nullptr, 0);
    const CardFrame bronze = Show(1000);
    EXPECT_EQ(rings(other, {0.95f, 0.92f, 1.00f, 1}, {0.75f, 0.70f, 0.95f, 1}), 1u);
    EXPECT_NE(other.text.find("Trophy"), std::string::npos);
    EXPECT_EQ(other.text.find("Goldtrophy"), std::string::npos) << "case matters";
    EXPECT_EQ(rings(gold, {1.00f, 0.93f, 0.60f, 1}, {0.95f, 0.75f, 0.24f, 1}), 3u);
    EXPECT_NE(gold.text.find("Goldtrophy"), std::string::npos);
    EXPECT_EQ(rings(bronze, {0.96f, 0.72f, 0.52f, 1}, {0.80f, 0.50f, 0.29f, 1}), 1u);
    // The upper twinkle: four triangles of three full-colour vertices, white at 0.9 (as the glint).
    EXPECT_EQ(Count(gold, white90), Count(other, white90) + 12);
    EXPECT_EQ(Count(bronze, white90), Count(other, white90));

    // Platinum: ring colours cycle with time; both twinkles.
    KqOverlay::Trophy(4, "Shiny", "platinum", nullptr, 0);
    CardAt(now_);
    // Two ages of one and the same card are needed here, so the steps of Show are written out. The
    // ring colour computed for 1 s has to be present in the first frame and gone in the second.
    const CardFrame p1 = CardAt(now_ + 1000);
    const CardFrame p2 = CardAt(now_ + 2000);
    CardAt(now_ + 6501);
    now_ += 6502;
    float r = 0, g = 0, b = 0;
    ImGui::ColorConvertHSVtoRGB(0.18f, 0.38f, 1.0f, r, g, b); // ring 0 at 1 s
    const ImU32 ring0_at_1s = Col(r, g, b, 0.95f);
    EXPECT_GT(Count(p1, ring0_at_1s), 0u);
    EXPECT_EQ(Count(p2, ring0_at_1s), 0u);
    EXPECT_EQ(Count(p1, Col(1, 1, 1, 0.8f)), 12u) << "the lower twinkle";
}

TEST_F(Cards, StarFieldsFollowTheIdAndLongNamesAreCutByWholeCharacters) {
    for (int id : {7, 7, 8}) {
        KqOverlay::Trophy(id, "Same", "silver", nullptr, 0);
    }
    const CardFrame first = Show(1000);
    const CardFrame again = Show(1000);
    const CardFrame other = Show(1000);
    // Both cards are sampled at the same age, so all that moves with time is equal and any
    // difference could come only from the stars.
    EXPECT_EQ(first.vertices, again.vertices) << "id 7 draws the same stars every time";
    EXPECT_NE(first.vertices, other.vertices);
    EXPECT_EQ(first.vertices.size(), other.vertices.size()) << "only the positions differ";

    std::string name;
    for (int i = 0; i < 40; ++i) {
        name += "\xC3\x84"; // Ä
    }
    KqOverlay::Trophy(9, name, "gold", nullptr, 0);
    const CardFrame cut = Show(1000);
    const std::size_t at = cut.text.find("TROPHYEARNED");
    ASSERT_NE(at, std::string::npos);
    // The text comes in draw order: heading, name, grade. Cutting between the heading and the
    // grade leaves the name as it was shown, with its dots.
    std::string shown = cut.text.substr(at + std::strlen("TROPHYEARNED"));
    shown = shown.substr(0, shown.find("Goldtrophy"));
    ASSERT_GE(shown.size(), 5u) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    const std::string kept = shown.substr(0, shown.size() - 3);
    // Each Ä is two bytes in UTF-8, so a cut in the middle of one would leave an odd number of
    // bytes before the dots.
    EXPECT_EQ(kept.size() % 2, 0u) << "whole characters only: " << shown;
    EXPECT_EQ(name.rfind(kept, 0), 0u) << shown;
    EXPECT_LT(kept.size(), name.size());
}

TEST_F(Cards, IconsAreDecodedWithinLimitsAndTheFirstIconOfAnIdStays) {
    const std::vector<u8> red = Png(3, 2, "#ff0000");
    const std::vector<u8> blue = Png(3, 2, "#0000ff");
    ASSERT_GT(red.size(), 8u) << "needs ImageMagick";
    KqOverlay::TrophyIcon icon;
    ASSERT_TRUE(KqOverlay::DecodeTrophyIcon(red.data(), red.size(), icon));
    EXPECT_EQ(icon.width, 3);
    EXPECT_EQ(icon.height, 2);
    // 3 x 2 pixels with four bytes each give 24.
    ASSERT_EQ(icon.rgba.size(), 24u);
    EXPECT_EQ(std::vector<u8>(icon.rgba.begin(), icon.rgba.begin() + 4), (std::vector<u8>{255, 0, 0, 255}));

    std::vector<u8> corrupt = red;
    // The PNG signature and header chunk take the first 33 bytes and stay intact, so the size
    // still reads correctly and the damage is met further in.
    for (std::size_t i = 40; i < corrupt.size(); ++i) {
        corrupt[i] ^= 0x5A;
    }
    // An IDAT whose stated length (2.6 GB) runs past the end of the file.
    std::vector<u8> overlong(red.begin(), red.end() - 12);
    const std::vector<u8> idat = {0x9C, 0x9A, 0x49, 0x44, 'I', 'D', 'A', 'T', 0x08, 0xD7, 0x63, 0x60, 0, 0, 0, 0};
    overlong.insert(overlong.end(), idat.begin(), idat.end());
    const std::vector<u8> wide = Png(1025, 1, "#00ff00");
    const std::vector<u8> big(KqOverlay::kMaxIconBytes + 1, 0);
    const std::pair<const char*, std::vector<u8>> bad[] = {
        {"truncated", std::vector<u8>(red.begin(), red.begin() + red.size() / 2)},
        {"corrupt", corrupt},
        {"a chunk longer than the file", overlong},
        {"wider than 1024", wide},
        {"above 4 MiB", big},
        {"zero length", {}},
        {"a 16-bit graymap, not a PNG", {'P', '5', '\n', '2', ' ', '2', '\n', '6', '5', '5', '3', '5', '\n', 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& [what, bytes] : bad) {
        // The icon still holds the red pixels from the decode above when the first bad input is
        // tried. A failure has to empty it, so that a caller who ignores the result does not draw
        // an old picture.
        EXPECT_FALSE(KqOverlay::DecodeTrophyIcon(bytes.data(), bytes.size(), icon)) << what;
        EXPECT_TRUE(icon.rgba.empty()) << what;
    }
    const std::vector<u8> widest = Png(1024, 1, "#00ff00");
    EXPECT_TRUE(KqOverlay::DecodeTrophyIcon(widest.data(), widest.size(), icon)) << "1024 pixels are allowed";
    EXPECT_FALSE(KqOverlay::DecodeTrophyIcon(nullptr, 10, icon));

    // A broken icon: the plain square in the grade's dark colour, no texture.
    const ImTextureID font = ImGui::GetIO().Fonts->TexID;
    for (const auto& [what, bytes] : bad) {
        KqOverlay::Trophy(20, "Broken", "bronze", bytes.data(), bytes.size());
        const CardFrame f = Show(1000);
        const ImU32 dark = Col(0.36f, 0.18f, 0.08f, 1.0f);
        EXPECT_TRUE(std::any_of(f.vertices.begin(), f.vertices.end(), [&](const Vertex& v) {
            return v.col == dark && v.x >= 54 && v.x <= 138 && v.y >= 52 && v.y <= 136;
        })) << what << ": the icon square in the grade's dark colour";
        // With no usable icon the card has to draw from the font texture alone; any other id would
        // mean that a texture was made from the broken data.
        for (ImTextureID t : f.textures) {
            EXPECT_EQ(t, font) << what;
        }
    }

    // Id 21 first brings red, then blue: both cards draw the first texture, whose pixels stay red.
    KqOverlay::RecordTrophyCards(true);
    KqOverlay::Trophy(21, "Icon", "bronze", red.data(), red.size());
    KqOverlay::Trophy(21, "Icon", "bronze", blue.data(), blue.size());
    std::vector<ImTextureID> icons;
    for (int card = 0; card < 2; ++card) {
        const CardFrame f = Show(1000);
        for (ImTextureID t : f.textures) {
            if (t != font) {
                icons.push_back(t);
            }
        }
    }
    // One texture besides the font per card. Equal ids show that the second card reused the
    // texture of the first and did not make one from the blue icon.
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[0], icons[1]);
    // The texture table is shared with the threads that draw, so the returned pointer is looked up
    // and read entirely inside the lock.
    KqOverlay::WithLock([&] {
        const KqOverlay::UserTexture* texture =
            KqOverlay::FindUserTexture(reinterpret_cast<std::uintptr_t>(icons[0]));
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->width, 3);
        ASSERT_EQ(texture->rgba.size(), 24u);
        // The first pixel has full red and no blue, so the shared texture still holds the first
        // icon's pixels and was not overwritten by the second.
        EXPECT_EQ(texture->rgba[0], 255);
        EXPECT_EQ(texture->rgba[2], 0);
    });
    EXPECT_EQ(KqOverlay::LastTrophyCard().icon, blue) << "the test hook keeps what reached the overlay";
    KqOverlay::RecordTrophyCards(false);
}

// A game's trophies copy nothing into the test record unless a test switched it on.
TEST_F(Cards, TrophiesAreRecordedOnlyWhileATestAsks) {
    const std::vector<u8> icon = Png(2, 2, "#ff0000");
    ASSERT_FALSE(icon.empty());
    // Queues a card with a real icon and lets it run out, so each call leaves the queue empty for
    // the next one.
    const auto show = [&](int id) {
        KqOverlay::Trophy(id, "Recorded", "bronze", icon.data(), icon.size());
        Show(1000);
    };
    show(31);
    // An id of -1 means that nothing was recorded. The card was still queued and drawn; only the
    // copy for tests is missing.
    EXPECT_EQ(KqOverlay::LastTrophyCard().id, -1);
    EXPECT_TRUE(KqOverlay::LastTrophyCard().icon.empty());
    EXPECT_EQ(KqOverlay::TrophyCardsShown(), std::vector<int>{});

    KqOverlay::RecordTrophyCards(true);
    show(32);
    show(33);
    EXPECT_EQ(KqOverlay::LastTrophyCard().id, 33);
    EXPECT_EQ(KqOverlay::LastTrophyCard().icon, icon);
    // The list keeps the ids in order since recording was switched on, so card 31, shown before
    // that, is not in it.
    EXPECT_EQ(KqOverlay::TrophyCardsShown(), (std::vector<int>{32, 33}));

    KqOverlay::RecordTrophyCards(false);
    show(34);
    EXPECT_EQ(KqOverlay::LastTrophyCard().id, -1) << "switching off empties the record";
    EXPECT_EQ(KqOverlay::TrophyCardsShown(), std::vector<int>{});
}

} // namespace

} // namespace overlay_test
