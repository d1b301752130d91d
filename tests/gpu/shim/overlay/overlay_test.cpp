// The overlay's event routing, menu toggles, settings saves and frame building, driven through
// the same calls the window and present threads make.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

namespace {

namespace fs = std::filesystem;
constexpr const char* kTitle = "Quenrow - Settings (Insert / L3+R3)";

SDL_Event Key(Uint32 type, SDL_Keycode key, bool repeat = false, Uint16 mod = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.mod = mod;
    return e;
}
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
SDL_Event Text(const char* s) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof(e.text.text), "%s", s);
    return e;
}

bool Press(SDL_Keycode key) {
    const bool taken = KqOverlay::HandleEvent(Key(SDL_KEYDOWN, key));
    KqOverlay::HandleEvent(Key(SDL_KEYUP, key));
    return taken;
}

void Draw(u32 w = 1920, u32 h = 1080) {
    KqOverlay::Frame(w, h, nullptr);
}

class Overlay : public ::testing::Test {
protected:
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
    void TearDown() override {
        if (KqOverlay::CapturesInput()) {
            Press(SDLK_INSERT);
        }
        fs::remove(config_);
    }
    // Finds the menu item `label` by sweeping the pointer down the menu's left column.
    static bool Hover(const char* label, int x = 60) {
        ImGuiWindow* window = ImGui::FindWindowByName(kTitle);
        if (!window) {
            return false;
        }
        const ImGuiID id = window->GetID(label);
        for (int y = 40; y < 700; y += 3) {
            KqOverlay::HandleEvent(Motion(x, y));
            Draw();
            Draw();
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return true;
            }
        }
        return false;
    }
    static void Click() {
        const ImVec2 at = ImGui::GetIO().MousePos;
        KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
        Draw();
        KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
        Draw();
    }
    static inline fs::path config_;
};

// Runs first: nothing has been presented yet.
TEST_F(Overlay, FirstFrameTimingScaleAndFpsText) {
    EXPECT_EQ(KqOverlay::FpsText(), "0 FPS  0.0 ms");
    ImGuiIO& io = ImGui::GetIO();
    Draw(1920, 1080);
    EXPECT_FLOAT_EQ(io.DeltaTime, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f);
    const float padding = ImGui::GetStyle().WindowPadding.x;
    Draw(1920, 1085);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f) << "a change under 1% keeps the style";
    Draw(1920, 1092);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 1092.0f / 1080.0f);
    Draw(3840, 2160);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 2.0f);
    EXPECT_NEAR(ImGui::GetStyle().WindowPadding.x, padding * 2.0f, 0.01f);
    Draw(1280, 720);
    EXPECT_FLOAT_EQ(io.FontGlobalScale, 0.75f);
    Draw(1920, 1080);
    EXPECT_NEAR(ImGui::GetStyle().WindowPadding.x, padding, 0.01f);

    KqOverlay::NotePresent(); // the first sample is far above a second: ignored
    EXPECT_EQ(KqOverlay::FpsText(), "0 FPS  0.0 ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KqOverlay::NotePresent();
    float fps = 0, ms = 0;
    ASSERT_EQ(std::sscanf(KqOverlay::FpsText().c_str(), "%f FPS  %f ms", &fps, &ms), 2);
    EXPECT_GE(ms, 19.5f);
    EXPECT_NEAR(fps, 1000.0f / ms, 1.0f);
}

TEST_F(Overlay, EventsAreTakenOnlyWhileTheMenuIsOpen) {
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
    for (const Case& c : cases) {
        ASSERT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYDOWN, c.key)));
        for (int k = 0; k < ImGuiKey_COUNT; ++k) {
            EXPECT_EQ(io.KeysDown[k], k == c.slot) << "key " << c.key << " slot " << k;
        }
        ASSERT_TRUE(KqOverlay::HandleEvent(Key(SDL_KEYUP, c.key)));
        if (c.slot >= 0) {
            EXPECT_FALSE(io.KeysDown[c.slot]);
        }
    }
    KqOverlay::HandleEvent(Key(SDL_KEYDOWN, SDLK_LCTRL, false, KMOD_LCTRL | KMOD_RSHIFT));
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_TRUE(io.KeyShift);
    EXPECT_FALSE(io.KeyAlt);
    KqOverlay::HandleEvent(Key(SDL_KEYUP, SDLK_LCTRL, false, 0));
    EXPECT_FALSE(io.KeyCtrl);
    // Mouse: SDL's left, middle, right are Dear ImGui's 0, 2, 1.
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE));
    EXPECT_TRUE(io.MouseDown[2]);
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_MIDDLE));
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT));
    EXPECT_TRUE(io.MouseDown[1]);
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT));
    // Pad buttons become navigation inputs at the next frame start.
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    Draw();
    EXPECT_GE(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
    KqOverlay::HandleEvent(Pad(SDL_CONTROLLERBUTTONUP, SDL_CONTROLLER_BUTTON_DPAD_DOWN));
    Draw();
    EXPECT_LT(io.NavInputsDownDuration[ImGuiNavInput_DpadDown], 0.0f);
}

TEST_F(Overlay, InsertTogglesOnceWhileHeld) {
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
    EXPECT_FALSE(down(SDL_CONTROLLER_BUTTON_LEFTSTICK));
    EXPECT_TRUE(down(SDL_CONTROLLER_BUTTON_RIGHTSTICK));
    EXPECT_TRUE(KqOverlay::CapturesInput());
    EXPECT_TRUE(down(SDL_CONTROLLER_BUTTON_A)) << "any button while both are held toggles again";
    EXPECT_FALSE(KqOverlay::CapturesInput());
    EXPECT_FALSE(up(SDL_CONTROLLER_BUTTON_A));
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
    fs::remove(config_);
    ASSERT_TRUE(Press(SDLK_INSERT));
    EXPECT_TRUE(Press(SDLK_INSERT));
    EXPECT_FALSE(fs::exists(config_)) << "once per close";
    v.show_fps.store(fps);

    // The motion-vector switch alone never saves.
    v.upscaler.store(KqSettings::UpscalerFsr3);
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    ASSERT_TRUE(Hover("Show motion vectors (debug)"));
    Click();
    EXPECT_EQ(v.debug_view.load(), KqSettings::DebugMotion);
    EXPECT_TRUE(Press(SDLK_ESCAPE));
    EXPECT_FALSE(fs::exists(config_));
    v.debug_view.store(KqSettings::DebugNone);
}

TEST_F(Overlay, QuitNeedsTwoPressesAndMovingAwayDisarms) {
    ASSERT_TRUE(Press(SDLK_INSERT));
    Draw();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ImGuiWindow* window = ImGui::FindWindowByName(kTitle);
    ASSERT_NE(window, nullptr);
    const ImGuiID quit = window->GetID("###kq_quit");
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
    Click();
    EXPECT_EQ(quit_events(), 1);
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
    KqOverlay::HandleEvent(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, int(at.x), int(at.y)));
    Draw();
    EXPECT_GE(ImGui::GetIO().MouseDownDuration[0], 0.0f) << "this frame sees the press";
    Draw();
    EXPECT_LT(ImGui::GetIO().MouseDownDuration[0], 0.0f) << "and the next the release";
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

// The text the overlay drew, read back from its draw data: a glyph's quad has the glyph's own
// texture corners, which name it. Spaces draw nothing, so lines hold no spaces. One entry per
// window and line, top to bottom, with the alpha of its first glyph (disabled items are drawn at
// the style's disabled alpha).
struct DrawnLine {
    std::string text;
    int alpha = 0;
};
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
                if (g.Visible && g.Codepoint < 128 && v[i].uv.x == g.U0 && v[i].uv.y == g.V0 &&
                    v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1) {
                    const float scale = (v[i + 2].pos.y - v[i].pos.y) / (g.Y1 - g.Y0);
                    glyphs.push_back({v[i].pos.y - g.Y0 * scale, v[i].pos.x, static_cast<char>(g.Codepoint),
                                      static_cast<int>(v[i].col >> IM_COL32_A_SHIFT & 0xFF)});
                    break;
                }
            }
        }
        std::stable_sort(glyphs.begin(), glyphs.end(), [](const Placed& a, const Placed& b) {
            return std::lround(a.baseline) != std::lround(b.baseline) ? a.baseline < b.baseline : a.x < b.x;
        });
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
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
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) { lines = DrawnText(*data); });
    return lines;
}

const DrawnLine* FindLine(const std::vector<DrawnLine>& lines, const std::string& start) {
    for (const DrawnLine& line : lines) {
        if (line.text.rfind(start, 0) == 0) {
            return &line;
        }
    }
    return nullptr;
}

std::string Joined(const std::vector<DrawnLine>& lines) {
    std::string out;
    for (const DrawnLine& line : lines) {
        out += line.text + " (" + std::to_string(line.alpha) + ")\n";
    }
    return out;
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
    const auto entry = std::find_if(lines.begin(), lines.end(), [](const DrawnLine& l) { return l.text == "FSR3.1"; });
    const DrawnLine* fsr3 = entry != lines.end() ? &*entry : nullptr;
    const DrawnLine* fsr4 = FindLine(lines, "FSR4(INT8)");
    const DrawnLine* dlss = FindLine(lines, "DLSS(NVIDIARTX)");
    ASSERT_TRUE(fsr3 && fsr4 && dlss) << Joined(lines);
    EXPECT_EQ(fsr4->text, "FSR4(INT8)-notavailableonthisPC");
    EXPECT_EQ(dlss->text, "DLSS(NVIDIARTX)-notavailableonthisPC");
    EXPECT_EQ(fsr3->alpha, 255);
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
    lines = MenuText();
    EXPECT_EQ(FindLine(lines, "DLSS:"), nullptr) << Joined(lines);
    ASSERT_NE(FindLine(lines, "FSR4:"), nullptr) << Joined(lines);
    EXPECT_EQ(FindLine(lines, "FSR4:")->text, "FSR4:noINT8support");
    v.upscaler.store(KqSettings::UpscalerDlss);
    lines = MenuText();
    ASSERT_NE(FindLine(lines, "DLSS:"), nullptr) << Joined(lines);
    EXPECT_EQ(FindLine(lines, "DLSS:")->text, "DLSS:noRTXcard");
    EXPECT_NE(FindLine(lines, "FSR4:"), nullptr);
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
TEST_F(Overlay, TheFrameRateLogPrintsAtMostOnceEveryFiveSeconds) {
    KqOverlay::NotePresent(); // starts a window, if no earlier test did
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5500)) {
        KqOverlay::NotePresent();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    float fps = 0, slowest = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "Frame rate: %f FPS, slowest frame %f ms", &fps, &slowest), 2) << out;
    EXPECT_GT(fps, 0.0f);
    EXPECT_GE(slowest, 49.0f);
}

TEST_F(Overlay, VisibleAndCapturesInputAnswerWhileTheLockIsHeld) {
    ASSERT_TRUE(Press(SDLK_INSERT));
    bool answered = false;
    KqOverlay::Frame(1920, 1080, [&](ImDrawData* data) {
        ASSERT_NE(data, nullptr);
        EXPECT_GT(data->TotalVtxCount, 0);
        auto other = std::async(std::launch::async,
                                [] { return KqOverlay::CapturesInput() && KqOverlay::Visible(); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        answered = other.get();
    });
    EXPECT_TRUE(answered);
}

} // namespace
