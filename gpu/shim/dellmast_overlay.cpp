/*
 * Draws the ImGui overlay on top of the presented picture: settings menu, FPS counter, notices,
 * text-entry box, save list and trophy cards. `Init` has to succeed first, because `Visible` stays
 * false until then and `Frame` returns before touching ImGui. `HandleEvent` turns SDL events into
 * queued input, and `Frame` applies that queue, builds the windows and hands the draw data to the
 * renderer's callback. ImGui and nearly all shared state sit under `imgui_mutex`, which is not
 * recursive, so settings are saved and notices raised only after it is released. The atomics let
 * `Visible` and `CapturesInput` answer without that lock.
 */
#include "shim/dellmast_overlay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "shim/dellmast_overlay_input.h"
#include "shim/dellmast_overlay_style.h"
#include "shim/dellmast_settings.h"
#include "shim/dellmast_trophy_card.h"

// Start and end symbols of the embedded font; `Init` gets the byte count by subtracting one from
// the other.
extern "C" const unsigned char kq_font_ttf[];
extern "C" const unsigned char kq_font_ttf_end[];

namespace KqOverlay {

namespace {

// Guards the ImGui context and the overlay state the frames draw from. Code that runs with it
// held, including the callbacks given to `Init`, `Frame` and `WithLock`, must not call a function
// here that locks it again, or the thread deadlocks.
std::mutex imgui_mutex;
// Set once, at the end of a successful `Init`. While it is false there may be no ImGui context, so
// it is tested before ImGui is used.
std::atomic<bool> initialized{false};
// Changed only by `SetOpen` under `imgui_mutex`; atomic so that `Visible` and `CapturesInput` can
// read it without the lock.
std::atomic<bool> menu_open{false};
// A setting was changed in the menu since the last save. The widgets set it and `SetOpen` clears
// it on closing, so a dragged slider leads to one save rather than one for each step.
bool dirty = false;
// The two stick buttons as last reported, tracked with the menu open or closed so that the L3+R3
// chord works in both states.
bool l3_down = false;
bool r3_down = false;
std::atomic<bool> text_entry_active{false};
std::string text_entry_prompt, text_entry_text;
// `NowMs` time at which the notice disappears; 0 at the start means there is none.
std::atomic<s64> notify_until_ms{0};
// Mirrors "the card queue is not empty" for `Visible`, which doesn't take the lock. It keeps
// frames coming until the last card has expired.
std::atomic<bool> trophy_pending{false};
// The quit button was pressed once and the next press quits; see the end of `Menu`.
bool quit_armed = false;
// False until the menu's first frame, so that `Menu` places the window once and then leaves it
// where the user drags it.
bool menu_was_drawn = false;
SaveList save_list; // under imgui_mutex

std::string notify_text; // under imgui_mutex
std::string save_problem; // why the last settings save failed; empty after one that worked. Under imgui_mutex
constexpr s64 kNotifyMs = 2500;

// Trophy cards and the textures the renderer uploads, under imgui_mutex.
std::deque<TrophyCard> trophy_cards;
// Limit on waiting cards, the one on screen included; `Trophy` drops what comes beyond it.
constexpr std::size_t kMaxCards = 16;
std::unordered_map<int, u64> trophy_textures; // trophy id -> user texture id (0: none yet)
std::unordered_map<u64, UserTexture> user_textures;
u64 next_user_texture = 2; // 1 is the font atlas

// Test hooks: what reached Trophy, while a test asks for it.
std::mutex trophy_record_mutex;
// The records below have their own mutex, so tests can read them without waiting for a frame being
// drawn.
bool record_trophies = false;
TrophyCardRecord last_trophy;
std::vector<int> trophies_shown;

// Replaces the steady clock in `NowMs` while it is not 0, so a test can step through notice and
// card lifetimes.
std::atomic<s64> clock_for_test{0};

// Present thread only.
std::chrono::steady_clock::time_point last_present{};
// Time between the last two presents, unfiltered; `Frame` derives ImGui's time step from it.
float last_present_ms = 0.0f;
// Smoothed frame time behind the FPS text; 0 until the first usable sample.
float frame_ms_avg = 0.0f;
float base_scale = 1.0f; // under imgui_mutex
ImGuiStyle unscaled_style; // the style at scale 1.0; scaled copies avoid rounding drift

// Pad buttons as navigation inputs: 1.86 polls them at each frame start.
struct PadNav {
    SDL_GameControllerButton button;
    ImGuiNavInput nav;
};
// The position in this table is also the button's index in `pad_held` and in the queued pad
// events, so all three must keep the same order.
constexpr std::array<PadNav, 10> kPadNav = {{
    {SDL_CONTROLLER_BUTTON_A, ImGuiNavInput_Activate},
    {SDL_CONTROLLER_BUTTON_B, ImGuiNavInput_Cancel},
    {SDL_CONTROLLER_BUTTON_X, ImGuiNavInput_Menu},
    {SDL_CONTROLLER_BUTTON_Y, ImGuiNavInput_Input},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, ImGuiNavInput_FocusPrev},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, ImGuiNavInput_FocusNext},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, ImGuiNavInput_DpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, ImGuiNavInput_DpadRight},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, ImGuiNavInput_DpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ImGuiNavInput_DpadDown},
}};
std::array<bool, kPadNav.size()> pad_held{};

// Every key, text, pointer and button event while the menu is open, for the frames to apply one
// after another. Under imgui_mutex.
InputQueue input_queue;

// Keys reach 1.86's IO through KeysDown at these slots; KeyMap points each ImGuiKey at its own
// slot. The modifier keys have no ImGuiKey here: they travel as KeyCtrl/KeyShift/KeyAlt.
struct KeyMapEntry {
    SDL_Keycode sdl;
    int slot;
};
// First slot after ImGui's own keys. The modifiers take the six slots from here, which `KeyMap`
// never points at, so they can't be mistaken for a navigation key.
constexpr int kModSlot = ImGuiKey_COUNT;
constexpr std::array<KeyMapEntry, 21> kKeys = {{
    {SDLK_TAB, ImGuiKey_Tab},
    {SDLK_LEFT, ImGuiKey_LeftArrow},
    {SDLK_RIGHT, ImGuiKey_RightArrow},
    {SDLK_UP, ImGuiKey_UpArrow},
    {SDLK_DOWN, ImGuiKey_DownArrow},
    {SDLK_PAGEUP, ImGuiKey_PageUp},
    {SDLK_PAGEDOWN, ImGuiKey_PageDown},
    {SDLK_HOME, ImGuiKey_Home},
    {SDLK_END, ImGuiKey_End},
    {SDLK_DELETE, ImGuiKey_Delete},
    {SDLK_BACKSPACE, ImGuiKey_Backspace},
    {SDLK_SPACE, ImGuiKey_Space},
    {SDLK_RETURN, ImGuiKey_Enter},
    {SDLK_ESCAPE, ImGuiKey_Escape},
    {SDLK_KP_ENTER, ImGuiKey_KeyPadEnter},
    {SDLK_LCTRL, kModSlot + 0},
    {SDLK_RCTRL, kModSlot + 1},
    {SDLK_LSHIFT, kModSlot + 2},
    {SDLK_RSHIFT, kModSlot + 3},
    {SDLK_LALT, kModSlot + 4},
    {SDLK_RALT, kModSlot + 5},
}};

// Milliseconds on a monotonic clock, so a change of the system time neither stretches nor cuts
// short a notice. The values mean something only relative to each other.
s64 NowMs() {
    if (const s64 now = clock_for_test.load(std::memory_order_relaxed); now != 0) {
        return now;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1'000'000;
}

// Returns the `KeysDown` slot, or -1 for a key ImGui is not told about. Letters and digits are not
// in the table; they arrive as text events.
int KeyFromSdl(SDL_Keycode key) {
    for (const KeyMapEntry& e : kKeys) {
        if (e.sdl == key) {
            return e.slot;
        }
    }
    return -1;
}

// Returns an index into `kPadNav`, not an ImGui navigation input, or -1 for buttons the menu
// doesn't use, such as the stick buttons.
int KeyFromGamepad(u8 button) {
    for (std::size_t i = 0; i < kPadNav.size(); ++i) {
        if (kPadNav[i].button == button) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// One queued event into 1.86's IO, at the start of the frame that takes it.
void ApplyInput(ImGuiIO& io, const InputEvent& e) {
    switch (e.kind) {
    case InputEvent::Kind::Key:
        io.KeysDown[e.index] = e.down;
        // The modifiers come from the state stored with the event, not from the moment the frame
        // runs, so a quick Ctrl+key still counts as one when its frame comes later.
        io.KeyCtrl = (e.mods & InputEvent::kCtrl) != 0;
        io.KeyShift = (e.mods & InputEvent::kShift) != 0;
        io.KeyAlt = (e.mods & InputEvent::kAlt) != 0;
        break;
    case InputEvent::Kind::Text:
        io.AddInputCharactersUTF8(e.text.data());
        break;
    case InputEvent::Kind::MouseButton:
        // The position goes in with the button, so the click lands where it happened even if the
        // pointer has moved on since.
        io.MousePos = ImVec2(e.x, e.y);
        io.MouseDown[e.index] = e.down;
        break;
    case InputEvent::Kind::MousePos:
        io.MousePos = ImVec2(e.x, e.y);
        break;
    case InputEvent::Kind::PadButton:
        // Only remembered here; `Frame` copies the held state into `NavInputs`.
        pad_held[static_cast<std::size_t>(e.index)] = e.down;
        break;
    }
}

// Drawable pixels per window unit. SDL reports the mouse in window units while the overlay is laid
// out in pixels: a window 1280 wide with a 2560 pixel drawable gives 2.0, so x = 100 becomes 200.
// An unknown window or a zero size gives 1.0, which leaves the position unchanged.
float PixelDensity(u32 window_id) {
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (!window) {
        return 1.0f;
    }
    int w = 0, h = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_VULKAN) {
        SDL_Vulkan_GetDrawableSize(window, &dw, &dh);
    } else {
        SDL_GL_GetDrawableSize(window, &dw, &dh);
    }
    if (w <= 0 || dw <= 0) {
        return 1.0f;
    }
    const float density = static_cast<float>(dw) / static_cast<float>(w);
    return density > 0.0f ? density : 1.0f;
}

// Under imgui_mutex. True when the settings must be saved once the lock is released.
bool SetOpen(bool open) {
    const bool was = menu_open.exchange(open);
    // No change means nothing to clear and nothing to save.
    if (was == open) {
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    // ImGui draws its own pointer for as long as the menu is open.
    io.MouseDrawCursor = open;
    if (!open) {
        // The releases of whatever is held now go to the game: let nothing stay held in here.
        std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
        std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
        io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
        pad_held.fill(false);
        // Events still waiting belong to the menu that just closed; left in the queue they would
        // be applied when it opens again.
        input_queue.Clear();
    }
    // Only closing with unsaved changes asks for a save. The caller does the saving, because
    // `SaveSettings` locks the mutex that is held here.
    if (!open && dirty) {
        dirty = false;
        return true;
    }
    return false;
}

// Must be called without `imgui_mutex`. The file is written with no lock held, so a slow disk
// doesn't hold up drawing; the lock is then taken just to store the result for the menu's last
// line.
void SaveSettings() {
    std::string problem;
    const bool saved = KqSettings::Save(&problem);
    {
        std::scoped_lock lock{imgui_mutex};
        save_problem = saved ? std::string{} : problem;
    }
    if (!saved) {
        // Outside the block above because `Notify` takes the same mutex.
        Notify("Settings could not be saved (" + problem + ")");
    }
}

// Converts 0 to 255 channels to ImGui's 0 to 1 range, so 196 becomes about 0.77; alpha is already
// in that range.
ImVec4 Rgb(int r, int g, int b, float a = 1.0f) {
    return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a);
}

// Sets colours and roundings at scale 1.0. `Init` copies the result into `unscaled_style`, so a
// style change made after that copy would be lost at the next rescale.
void ApplyStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 6.0f;
    style.FrameRounding = 4.0f;
    style.GrabRounding = 4.0f;
    struct Slot {
        ImGuiCol col;
        ImVec4 value;
    };
    const ImVec4 amber = Rgb(255, 196, 0);
    const Slot slots[] = {
        {ImGuiCol_Text, Rgb(232, 234, 237)},
        {ImGuiCol_WindowBg, Rgb(12, 12, 12, 0.92f)},
        {ImGuiCol_PopupBg, Rgb(12, 12, 12, 0.96f)},
        {ImGuiCol_Border, Rgb(58, 50, 32)},
        {ImGuiCol_Separator, Rgb(58, 50, 32)},
        {ImGuiCol_FrameBg, Rgb(30, 28, 23)},
        {ImGuiCol_Tab, Rgb(30, 28, 23)},
        {ImGuiCol_TabUnfocused, Rgb(30, 28, 23)},
        {ImGuiCol_FrameBgHovered, Rgb(43, 40, 32)},
        {ImGuiCol_FrameBgActive, Rgb(54, 50, 39)},
        {ImGuiCol_TitleBg, Rgb(12, 12, 12)},
        {ImGuiCol_TitleBgCollapsed, Rgb(12, 12, 12)},
        {ImGuiCol_TitleBgActive, amber},
        {ImGuiCol_CheckMark, amber},
        {ImGuiCol_SliderGrab, amber},
        {ImGuiCol_HeaderActive, amber},
        {ImGuiCol_SeparatorActive, amber},
        {ImGuiCol_PlotLines, amber},
        {ImGuiCol_PlotHistogram, amber},
        {ImGuiCol_NavHighlight, amber},
        {ImGuiCol_SliderGrabActive, Rgb(255, 216, 77)},
        {ImGuiCol_Button, Rgb(122, 92, 0)},
        {ImGuiCol_TabUnfocusedActive, Rgb(122, 92, 0)},
        {ImGuiCol_ButtonHovered, Rgb(156, 118, 0)},
        {ImGuiCol_TabActive, Rgb(156, 118, 0)},
        {ImGuiCol_ButtonActive, Rgb(184, 138, 0)},
        {ImGuiCol_Header, Rgb(255, 196, 0, 0.40f)},
        {ImGuiCol_HeaderHovered, Rgb(255, 196, 0, 0.70f)},
        {ImGuiCol_SeparatorHovered, Rgb(255, 196, 0, 0.70f)},
        {ImGuiCol_ResizeGrip, Rgb(255, 196, 0, 0.25f)},
        {ImGuiCol_ResizeGripHovered, Rgb(255, 196, 0, 0.65f)},
        {ImGuiCol_ResizeGripActive, Rgb(255, 196, 0, 0.95f)},
        {ImGuiCol_TabHovered, Rgb(255, 196, 0, 0.80f)},
        {ImGuiCol_TextSelectedBg, Rgb(255, 196, 0, 0.35f)},
    };
    // Colours not listed keep the value `StyleColorsDark` gave them.
    for (const Slot& s : slots) {
        style.Colors[s.col] = s.value;
    }
}

// ---- Settings menu (present thread, under imgui_mutex) ----

constexpr const char* kModes[] = {"Off (the game's own)", "FSR 3.1",  "FSR 4 (INT8)",
                                  "FSR 4.1.1 (INT8)",     "TAA",      "DLSS (NVIDIA RTX)"};
// The names of what ran, as the counter shows them.
constexpr const char* kRanNames[] = {"", "FSR 3.1", "FSR 4", "FSR 4.1.1", "TAA", "DLSS"};
// These notes are compile-time strings that `NotRunningNotes` appends to a choice's name, or shows
// alone for the sharpening.
constexpr const char* kWaitingForScene = "(waiting for the game's scene)";
constexpr const char* kNotThisFrame = "(not running on this frame)";
constexpr const char* kScalers[] = {"Off", "FSR 1"};
const ImVec4 kWarn{1.0f, 0.5f, 0.3f, 1.0f};

// Puts a "(?)" after the previous item and shows the text while the mouse is over it. The wrap
// width follows the font, so the tooltip grows with the overlay: 30 times 18 is 540 pixels at
// scale 1.0.
void Hint(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// Works on a local copy because ImGui needs a plain bool. The setting is written and marked for
// saving only on the frame where the user switches it.
void Checkbox(const char* label, std::atomic<bool>& field) {
    bool value = field.load();
    if (ImGui::Checkbox(label, &value)) {
        field.exchange(value);
        dirty = true;
    }
}

// Like `Checkbox`, but during a drag it writes on each frame that changes the value, so the effect
// shows while the slider moves.
void Slider(const char* label, std::atomic<float>& field, float lo, float hi) {
    float value = field.load();
    if (ImGui::SliderFloat(label, &value, lo, hi, "%.2f")) {
        field.exchange(value);
        dirty = true;
    }
}

// For choices made in a combo box: stores the value and marks the settings for saving when the
// menu closes.
template <typename T, typename F>
void Store(F& field, T value) {
    field.exchange(value);
    dirty = true;
}

// The last item holds the keyboard or pad navigation. A mouse click also moves the focus, but
// with the highlight hidden; that focus alone must not keep the quit button armed.
bool NavFocused() {
    return ImGui::IsItemFocused() && !ImGui::GetCurrentContext()->NavDisableHighlight;
}

void SectionTitle(const char* text) {
    ImGui::Spacing();
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

// True when the menu must be saved once the lock is released.
bool Menu() {
    KqSettings::Values& v = KqSettings::Get();
    const float s = base_scale;
    // The main viewport's work area is what the window is placed in and limited to.
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    if (!menu_was_drawn) {
        ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + 40 * s, vp->WorkPos.y + 40 * s));
        // A height of 0 lets ImGui fit the window to its contents.
        ImGui::SetNextWindowSize(ImVec2(620 * s, 0));
    }
    menu_was_drawn = true;
    // Keeps the window shorter than the work area so that it scrolls instead of running off the
    // screen. At 1080 pixels and scale 1.0 the limit is 1020, and it never falls below 200 scaled
    // pixels.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0),
                                        ImVec2(FLT_MAX, std::max(200 * s, vp->WorkSize.y - 60 * s)));
    bool keep_open = true;
    bool close = false;
    // The active title bar is amber, so its text is black. The colour is popped straight after
    // `Begin`, before any content is drawn with it.
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 1));
    const bool shown = ImGui::Begin("Quenrow - Settings (Insert / L3+R3)", &keep_open,
                                    ImGuiWindowFlags_NoCollapse);
    ImGui::PopStyleColor();
    if (shown) {
        ImGui::TextUnformatted(FpsText().c_str());

        SectionTitle("Anti-aliasing");
        // The value indexes `kModes`, so a stored number outside the table is brought back to its
        // nearest end.
        const int upscaler = std::clamp(v.upscaler.load(), 0, 5);
        if (ImGui::BeginCombo("Anti-aliasing", kModes[upscaler])) {
            // Mode 3 is not offered in the list, though its name still shows if it is the current
            // value. The numbers are the stored setting, so they can't be renumbered to close the
            // gap.
            for (int mode : {0, 1, 2, 4, 5}) {
                // FSR 4 and DLSS stay in the list on machines without support, greyed and with the
                // reason beside them.
                const bool usable = (mode != 2 || v.fsr4_supported.load()) &&
                                    (mode != 5 || v.dlss_supported.load());
                ImGui::BeginDisabled(!usable);
                if (ImGui::Selectable(kModes[mode], upscaler == mode)) {
                    Store(v.upscaler, mode);
                }
                ImGui::EndDisabled();
                if (!usable) {
                    ImGui::SameLine();
                    ImGui::TextDisabled("- not available on this PC");
                }
            }
            ImGui::EndCombo();
        }
        Hint("FSR and DLSS smooth the game's edges and shimmer using earlier frames, at the game's "
             "1920x1080. FSR 3.1 runs on any GPU, FSR 4 needs a GPU with fast INT8 math, DLSS an "
             "NVIDIA RTX card. Applies at once.");
        const ChoiceNotes notes = NotRunningNotes();
        if (!notes.upscaler.empty()) {
            ImGui::TextDisabled("%s", notes.upscaler.c_str());
        }
        const char* dlss_problem = v.dlss_problem.load();
        if (v.upscaler.load() == KqSettings::UpscalerDlss && dlss_problem) {
            ImGui::TextColored(kWarn, "DLSS: %s", dlss_problem);
        }
        if (const char* fsr4_problem = v.fsr4_problem.load()) {
            ImGui::TextColored(kWarn, "FSR 4: %s", fsr4_problem);
        }
        // Sharpening needs a pass to run in, either the anti-aliasing or FSR 1. The slider has a
        // second, nested disable for when sharpening itself is off; each `BeginDisabled` needs its
        // own `EndDisabled`.
        ImGui::BeginDisabled(v.upscaler.load() == 0 && !v.fsr1.load());
        Checkbox("Sharpening (RCAS)", v.sharpen);
        if (!notes.sharpening.empty()) {
            ImGui::SameLine();
            ImGui::TextDisabled("%s", notes.sharpening.c_str());
        }
        ImGui::BeginDisabled(!v.sharpen.load());
        Slider("Sharpness", v.sharpness, 0.0f, 1.0f);
        ImGui::EndDisabled();
        ImGui::EndDisabled();
        Hint("Sharpens the anti-aliased picture (and FSR 1's, when the anti-aliasing is off). 0 is "
             "soft, 1 the sharpest. Ctrl+click to type a value.");
        ImGui::BeginDisabled(v.upscaler.load() == 0);
        bool motion = v.debug_view.load() == KqSettings::DebugMotion;
        if (ImGui::Checkbox("Show motion vectors (debug)", &motion)) {
            // Doesn't set `dirty`, so flipping this debug view alone doesn't cause a save.
            v.debug_view.exchange(motion ? KqSettings::DebugMotion : KqSettings::DebugNone);
        }
        ImGui::EndDisabled();

        SectionTitle("Upscaling");
        const bool fsr1 = v.fsr1.load();
        if (ImGui::BeginCombo("Upscaler", kScalers[fsr1 ? 1 : 0])) {
            if (ImGui::Selectable(kScalers[0], !fsr1)) {
                Store(v.fsr1, false);
            }
            if (ImGui::Selectable(kScalers[1], fsr1)) {
                Store(v.fsr1, true);
            }
            ImGui::EndCombo();
        }
        Hint("FSR 1 scales the game's 1920x1080 picture to the window or screen with sharp edges. On "
             "a 1080p screen it does nothing more than the sharpening above. Applies at once.");
        if (!notes.fsr1.empty()) {
            ImGui::TextDisabled("%s", notes.fsr1.c_str());
        }

        SectionTitle("Other");
        Checkbox("Show FPS counter", v.show_fps);
        Checkbox("Mute when the game is in the background", v.mute_unfocused);

        ImGui::Spacing();
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 1));
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(1.0f, 0.77f, 0.0f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1.0f, 0.85f, 0.3f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.85f, 0.65f, 0.0f, 1.0f));
        if (ImGui::Button("Close")) {
            close = true;
        }
        ImGui::SameLine();
        // The part from "###" on is the button's identity. It is the same for both labels, so the
        // button keeps its focus when the text changes after the first press.
        if (ImGui::Button(quit_armed ? "Press again to quit###kq_quit" : "Quit game###kq_quit")) {
            if (!quit_armed) {
                quit_armed = true;
            } else {
                quit_armed = false;
                // Quitting goes through the normal SDL event queue, the same way as closing the
                // window.
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
            }
        } else if (quit_armed && !NavFocused() && !ImGui::IsItemHovered()) {
            quit_armed = false;
        }
        // Matches the four pushes above; the count has to change with them.
        ImGui::PopStyleColor(4);
        ImGui::SameLine();
        // The file actually written, which KQ_CONFIG may name.
        if (save_problem.empty()) {
            ImGui::TextDisabled("Settings are saved to %s", KqSettings::SettingsPath().c_str());
        } else {
            // The reason first: a long path runs out of the window.
            ImGui::TextColored(Rgb(235, 110, 90), "Settings not saved (%s): %s", save_problem.c_str(),
                               KqSettings::SettingsPath().c_str());
        }
    }
    // ImGui requires `End` even when `Begin` returned false, so it stands outside the `if`.
    ImGui::End();
    // Both the Close button and the title bar's cross end up here, after `End`, so the window is
    // complete before `SetOpen` clears the input state.
    if (close || !keep_open) {
        return SetOpen(false);
    }
    return false;
}

void FpsCounter() {
    KqSettings::Values& v = KqSettings::Get();
    const float s = base_scale;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot (1, 0) pins the window's top right corner, so it grows to the left as the text
    // gets longer.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - 12 * s, vp->WorkPos.y + 12 * s),
                            ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.5f);
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoInputs |
        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
        ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##fps", nullptr, flags)) {
        // Stays empty, and so leaves no gap in the line, until the game's picture size is known.
        char size[24] = "";
        if (v.game_width.load() > 0) {
            std::snprintf(size, sizeof(size), "  %dx%d", v.game_width.load(), v.game_height.load());
        }
        ImGui::Text("%s%s  %s", FpsText().c_str(), size, UpscalerText().c_str());
    }
    ImGui::End();
}

// ---- Notification and text-entry boxes (under imgui_mutex) ----

void NotifyBox() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot centres the box on this point: on a 1920x1080 work area that is x 960, y about
    // 799.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + 0.5f * vp->WorkSize.x, vp->WorkPos.y + 0.74f * vp->WorkSize.y),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(0.85f);
    if (ImGui::Begin("##notify", nullptr, kBoxFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
        // The font scale belongs to the window and is set back to 1.0 before `End`.
        ImGui::SetWindowFontScale(1.5f);
        ImGui::TextUnformatted(notify_text.c_str());
        ImGui::SetWindowFontScale(1.0f);
    }
    ImGui::End();
}

void TextEntryBox() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + 0.5f * vp->WorkSize.x, vp->WorkPos.y + 0.42f * vp->WorkSize.y),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The box fits its text, between 32% and 80% of the work area's width: about 614 to 1536
    // pixels of 1920. The lower limit keeps it from shrinking around a short entry.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.32f * vp->WorkSize.x, 0.0f), ImVec2(0.8f * vp->WorkSize.x, FLT_MAX));
    ImGui::SetNextWindowBgAlpha(0.92f);
    if (ImGui::Begin("##text_entry", nullptr, kBoxFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextColored(kHeadingColor, "%s", text_entry_prompt.c_str());
        ImGui::Separator();
        ImGui::SetWindowFontScale(1.4f);
        // The underscore stands in for a caret; this box only displays the text, which
        // `SetTextEntry` supplies.
        ImGui::Text("%s_", text_entry_text.c_str());
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();
        ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
        ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
    }
    ImGui::End();
}

// Shows the front card; the next card's clock starts when it reaches the front.
void TrophyCards() {
    if (trophy_cards.empty()) {
        return;
    }
    const s64 now = NowMs();
    TrophyCard& card = trophy_cards.front();
    // 0 marks a card that has not been shown yet, so time spent waiting behind other cards doesn't
    // count against its life.
    if (card.start_ms == 0) {
        card.start_ms = now;
    }
    const s64 age = now - card.start_ms;
    if (age > kTrophyCardLifeMs) {
        // The card must not be used after the pop. The next one, if there is one, starts on the
        // next frame, which `trophy_pending` makes sure is drawn.
        trophy_cards.pop_front();
        trophy_pending.store(!trophy_cards.empty());
        return;
    }
    // The icon's texture is made on the first frame that draws a card of this id, and kept.
    u64& texture = trophy_textures[card.id];
    if (texture == 0 && !card.rgba.empty()) {
        texture = next_user_texture++;
        // The pixels move from the card to `user_textures`, where the renderer finds them through
        // `FindUserTexture`.
        user_textures[texture] = UserTexture{card.width, card.height, std::move(card.rgba)};
        card.rgba.clear();
    }
    DrawTrophyCard(card, age, base_scale, texture);
}

} // namespace

// Creates the ImGui context, style and font atlas, then lets `backend` set up the renderer with
// the lock held. On failure the context is destroyed and `initialized` stays false, so the overlay
// stays hidden and takes no events.
void Init(const std::function<bool()>& backend) {
    std::scoped_lock lock{imgui_mutex};
    static bool tried = false; // a failed set-up is not retried
    if (tried) {
        return;
    }
    tried = true;
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With null names ImGui writes neither its layout file nor its log file.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.BackendPlatformName = "quenrow";
    for (int k = 0; k < ImGuiKey_COUNT; ++k) {
        // Identity mapping, which is what allows `kKeys` to use the `ImGuiKey` values directly as
        // slots.
        io.KeyMap[k] = k;
    }
    ApplyStyle();
    unscaled_style = ImGui::GetStyle();
    ImFontConfig font;
    // Without this the atlas would try to free memory that was never allocated.
    font.FontDataOwnedByAtlas = false; // the program's own bytes
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(kq_font_ttf),
                                   static_cast<int>(kq_font_ttf_end - kq_font_ttf), 18.0f, &font);
    io.Fonts->Build(); // the back end uploads the atlas once
    if (!backend || !backend()) {
        std::printf("Overlay: ImGui Vulkan backend init failed\n");
        std::fflush(stdout);
        ImGui::DestroyContext();
        return;
    }
    initialized.store(true);
    std::printf("Overlay: menu ready (Insert or L3+R3)\n");
    std::fflush(stdout);
}

// Returns true when the overlay used the event and the game should not get it. With the menu
// closed, only the Insert key and the L3+R3 chord are taken.
bool HandleEvent(const SDL_Event& event) {
    bool taken = false;
    bool save = false;
    {
        std::scoped_lock lock{imgui_mutex};
        if (!initialized.load()) {
            return false;
        }
        const bool open = menu_open.load();
        ImGuiIO& io = ImGui::GetIO();
        switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_Keycode key = event.key.keysym.sym;
            const bool down = event.type == SDL_KEYDOWN;
            // Key repeats are ignored, otherwise holding Insert would open and close the menu over
            // and over.
            if (down && !event.key.repeat && key == SDLK_INSERT) {
                save = SetOpen(!open);
                taken = true;
                break;
            }
            if (down && !event.key.repeat && key == SDLK_ESCAPE && open) {
                save = SetOpen(false);
                taken = true;
                break;
            }
            if (!open) {
                break;
            }
            if (const int slot = KeyFromSdl(key); slot >= 0) {
                const u16 mod = event.key.keysym.mod;
                // SDL's masks cover the left and right key of each modifier, so either one sets
                // the flag.
                const u8 mods = ((mod & KMOD_CTRL) != 0 ? InputEvent::kCtrl : 0) |
                                ((mod & KMOD_SHIFT) != 0 ? InputEvent::kShift : 0) |
                                ((mod & KMOD_ALT) != 0 ? InputEvent::kAlt : 0);
                input_queue.Push(InputEvent::Key(slot, down, mods));
            }
            // While the menu is open each key is taken, also those without a slot, so typing in
            // the menu doesn't steer the game.
            taken = true;
            break;
        }
        case SDL_TEXTINPUT:
            if (open) {
                input_queue.Push(InputEvent::Typed(event.text.text));
                taken = true;
            }
            break;
        case SDL_MOUSEMOTION:
            if (open) {
                const float d = PixelDensity(event.motion.windowID);
                input_queue.Push(InputEvent::Pointer(event.motion.x * d, event.motion.y * d));
                taken = true;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (open) {
                const bool down = event.type == SDL_MOUSEBUTTONDOWN;
                const float d = PixelDensity(event.button.windowID);
                // ImGui numbers the buttons left 0, right 1, middle 2, which differs from SDL's
                // order. Other buttons are taken but not passed on.
                int slot = -1;
                switch (event.button.button) {
                case SDL_BUTTON_LEFT: slot = 0; break;
                case SDL_BUTTON_MIDDLE: slot = 2; break;
                case SDL_BUTTON_RIGHT: slot = 1; break;
                default: break;
                }
                if (slot >= 0) {
                    input_queue.Push(InputEvent::Mouse(slot, down, event.button.x * d, event.button.y * d));
                }
                taken = true;
            }
            break;
        case SDL_MOUSEWHEEL:
            if (open) {
                // The wheel skips the queue: steps add up in the IO until the next frame uses
                // them, so their order relative to other events doesn't matter.
                io.MouseWheelH += static_cast<float>(event.wheel.x);
                io.MouseWheel += static_cast<float>(event.wheel.y);
                taken = true;
            }
            break;
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP: {
            const bool down = event.type == SDL_CONTROLLERBUTTONDOWN;
            const u8 button = event.cbutton.button;
            if (button == SDL_CONTROLLER_BUTTON_LEFTSTICK) {
                l3_down = down;
            } else if (button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
                r3_down = down;
            }
            // Only a press can complete the chord, in either order. Letting go of one stick and
            // pressing it again while the other is held toggles the menu once more.
            if (down && l3_down && r3_down) {
                save = SetOpen(!open);
                taken = true;
                break;
            }
            if (!open) {
                break;
            }
            if (const int nav = KeyFromGamepad(button); nav >= 0) {
                input_queue.Push(InputEvent::Pad(nav, down));
            }
            taken = true;
            break;
        }
        default:
            break;
        }
    }
    if (save) {
        // After the block, because `SaveSettings` locks `imgui_mutex` itself.
        SaveSettings();
    }
    return taken;
}

// The save list gets events only while it is active and the menu is closed, so one press can't act
// in both. Only pointer events carry a position that needs scaling; for the others the density
// stays 1.0.
bool SaveListEvent(const SDL_Event& event) {
    std::scoped_lock lock{imgui_mutex};
    if (!save_list.Active() || menu_open.load()) {
        return false;
    }
    float density = 1.0f;
    if (event.type == SDL_MOUSEMOTION) {
        density = PixelDensity(event.motion.windowID);
    } else if (event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) {
        density = PixelDensity(event.button.windowID);
    }
    return save_list.Event(event, density, NowMs());
}

bool BeginSaveList(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back) {
    std::scoped_lock lock{imgui_mutex};
    // False when the overlay never came up; the list is then left untouched and the caller must
    // manage without it.
    return initialized.load() && save_list.Begin(heading, std::move(entries), focus, can_back);
}

int PollSaveList(int* picked) {
    std::scoped_lock lock{imgui_mutex};
    return save_list.Poll(picked);
}

void CancelSaveList() {
    std::scoped_lock lock{imgui_mutex};
    save_list.Cancel(NowMs());
}

int SaveRowAt(float x, float y) {
    std::scoped_lock lock{imgui_mutex};
    return save_list.RowAt(x, y);
}

// Shows one notice at a time: a new text replaces the old one and restarts the 2.5 seconds. It
// takes `imgui_mutex`, so it must not be called with that lock held.
void Notify(const std::string& text) {
    std::scoped_lock lock{imgui_mutex};
    notify_text = text;
    notify_until_ms.store(NowMs() + kNotifyMs);
}

// Records the trophy for tests if asked, then queues a card. The two mutexes are taken one after
// the other, never together, and the icon is decoded before `imgui_mutex` is taken so that drawing
// doesn't wait for it.
void Trophy(int id, const std::string& name, const std::string& grade, const void* png, std::size_t png_size) {
    {
        const auto* bytes = static_cast<const u8*>(png);
        std::scoped_lock lock{trophy_record_mutex};
        if (record_trophies) {
            // A null or oversized icon is recorded as empty bytes; the rest of the record is kept.
            last_trophy = TrophyCardRecord{id, name, grade,
                                           bytes && png_size <= kMaxIconBytes ? std::vector<u8>(bytes, bytes + png_size)
                                                                              : std::vector<u8>{}};
            trophies_shown.push_back(id);
        }
    }
    TrophyCard card;
    // A trophy without a name is shown by its number, for example "Trophy 7".
    card.name = name.empty() ? "Trophy " + std::to_string(id) : name;
    card.grade = grade;
    card.id = id;
    TrophyIcon icon;
    // If decoding fails the card is still queued, with no pixels and therefore no texture.
    if (DecodeTrophyIcon(png, png_size, icon)) {
        card.rgba = std::move(icon.rgba);
        card.width = icon.width;
        card.height = icon.height;
    }
    std::scoped_lock lock{imgui_mutex};
    if (trophy_cards.size() < kMaxCards) {
        trophy_cards.push_back(std::move(card));
    }
    // Right for a dropped card too, since a full queue is not empty.
    trophy_pending.store(true);
}

// Switching in either direction also clears what was recorded, so each test starts empty.
void RecordTrophyCards(bool on) {
    std::scoped_lock lock{trophy_record_mutex};
    record_trophies = on;
    last_trophy = {};
    trophies_shown.clear();
}

TrophyCardRecord LastTrophyCard() {
    std::scoped_lock lock{trophy_record_mutex};
    return last_trophy;
}

std::vector<int> TrophyCardsShown() {
    std::scoped_lock lock{trophy_record_mutex};
    return trophies_shown;
}

// Takes no lock: the renderer needs it while recording, when `Frame` already holds `imgui_mutex`.
// The pointer stays good as textures are added, because `unordered_map` doesn't move its elements
// and nothing here erases them.
const UserTexture* FindUserTexture(u64 texture_id) {
    const auto it = user_textures.find(texture_id);
    return it != user_textures.end() ? &it->second : nullptr;
}

void SetClockForTest(s64 now_ms) {
    clock_for_test.store(now_ms);
}

// Turns SDL text input on only while an ImGui field in the open menu wants typing. `WantTextInput`
// comes from the last frame drawn, so this has to be called regularly to follow it. The SDL calls
// are made after the lock is released, and only when the state differs.
void UpdateTextInput(SDL_Window* window) {
    (void)window;
    bool want = false;
    {
        std::scoped_lock lock{imgui_mutex};
        want = initialized.load() && menu_open.load() && ImGui::GetIO().WantTextInput;
    }
    if (want != static_cast<bool>(SDL_IsTextInputActive())) {
        if (want) {
            SDL_StartTextInput();
        } else {
            SDL_StopTextInput();
        }
    }
}

// Whether `Frame` has anything to draw. `initialized` comes first because everything after it
// assumes a working overlay; the FPS counter setting is asked last, when nothing else is showing.
bool Visible() {
    if (!initialized.load()) {
        return false;
    }
    if (menu_open.load() || text_entry_active.load() || save_list.Shown() || NowMs() < notify_until_ms.load() ||
        trophy_pending.load()) {
        return true;
    }
    return KqSettings::Get().show_fps.load();
}

namespace {
std::atomic<bool> input_held_for_test{false};
} // namespace

void HoldInputForTest(bool hold) {
    input_held_for_test = hold;
}

// Whether the game should be kept from seeing input. Unlike `Visible`, it ignores the counter,
// notices and trophy cards, which are only looked at. The hold time can keep input captured after
// the save list is gone.
bool CapturesInput() {
    if (input_held_for_test.load() || menu_open.load() || text_entry_active.load() || save_list.Shown()) {
        return true;
    }
    return NowMs() < save_list.HoldUntilMs();
}

void NotePresent() {
    const auto now = std::chrono::steady_clock::now();
    const float ms =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_present).count()) /
        1'000'000.0f;
    last_present = now;
    last_present_ms = ms;
    // Gaps of a second or more, such as a loading pause, are kept out of the average. Each sample
    // counts for 5%: with an average of 10 ms, one frame of 30 ms moves it to 11 ms. The first
    // sample is taken whole.
    if (ms > 0.0f && ms < 1000.0f) {
        frame_ms_avg = frame_ms_avg == 0.0f ? ms : 0.05f * ms + 0.95f * frame_ms_avg;
    }
    // The variable is read once, at the first present; changing it later has no effect.
    static const bool fps_log = [] {
        const char* env = std::getenv("KQ_FPS_LOG");
        return env && env[0] == '1';
    }();
    if (!fps_log) {
        return;
    }
    static auto window_start = now;
    static u64 frames = 0;
    static float worst = 0.0f;
    ++frames;
    // A pause of a second or more counts as a frame but not as the slowest one.
    worst = std::max(worst, ms < 1000.0f ? ms : 0.0f);
    const double elapsed = std::chrono::duration<double>(now - window_start).count();
    // One line for about every five seconds; 300 frames in 5.0 seconds print as 60.0 FPS. Dividing
    // by the real elapsed time keeps this right when the window runs a little over.
    if (elapsed >= 5.0) {
        std::printf("Frame rate: %.1f FPS, slowest frame %.1f ms\n", frames / elapsed, worst);
        std::fflush(stdout);
        window_start = now;
        frames = 0;
        worst = 0.0f;
    }
}

std::string FpsText() {
    const KqSettings::Values& v = KqSettings::Get();
    const float fps = frame_ms_avg > 0.0f ? 1000.0f / frame_ms_avg : 0.0f;
    const int gen_now = v.frame_gen_now.load();
    const float game_fps = v.game_fps.load();
    char text[96];
    // The longer form needs frame generation to be switched on, actually running, and a known game
    // rate, which also keeps the division below from dividing by zero.
    if (v.frame_gen.load() != KqSettings::FrameGenOff && gen_now > 0 && game_fps > 0.0f) {
        std::snprintf(text, sizeof(text), "%.0f FPS (game %.0f, frame gen %dx)", fps, game_fps,
                      static_cast<int>(fps / game_fps + 0.5f));
    } else {
        std::snprintf(text, sizeof(text), "%.0f FPS  %.1f ms", fps, frame_ms_avg);
    }
    return text;
}

// Names what really ran on the last frame, not what is chosen. With both passes it reads like "FSR
// 3.1 + FSR 1", with one just its name, and with neither it is empty.
std::string UpscalerText() {
    const KqSettings::Values& v = KqSettings::Get();
    const int upscaler = v.upscaler_ran.load();
    const char* name = "";
    if (upscaler == KqSettings::UpscalerFsr4 && v.fsr412_active.load()) {
        // Both versions share one setting value, so the flag decides which name is shown.
        name = "FSR 4.1.2";
    } else if (upscaler >= 0 && upscaler < 6) {
        name = kRanNames[upscaler];
    }
    const bool fsr1 = v.fsr1_ran.load();
    char scaler[32];
    std::snprintf(scaler, sizeof(scaler), "%s%s%s", name, upscaler != 0 && fsr1 ? " + " : "", fsr1 ? "FSR 1" : "");
    return scaler;
}

// Compares the chosen settings with what last ran and explains each difference; a note stays empty
// when there is nothing to say. With DLSS chosen and TAA running it gives "DLSS (NVIDIA RTX) (TAA
// runs instead)".
ChoiceNotes NotRunningNotes() {
    const KqSettings::Values& v = KqSettings::Get();
    const int chosen = std::clamp(v.upscaler.load(), 0, 5);
    const int ran = v.upscaler_ran.load();
    const bool fsr1_ran = v.fsr1_ran.load();
    ChoiceNotes notes;
    if (chosen != KqSettings::UpscalerOff && ran == KqSettings::UpscalerOff) {
        notes.upscaler = std::string(kModes[chosen]) + " " + kWaitingForScene;
    } else if (chosen != KqSettings::UpscalerOff && ran != chosen && ran > 0 && ran < 6) {
        notes.upscaler = std::string(kModes[chosen]) + " (" + kRanNames[ran] + " runs instead)";
    }
    // The sharpening is part of the reconstruction; with the anti-aliasing off it is FSR 1's RCAS
    // pass (the switch is greyed when FSR 1 is off too).
    if (v.sharpen.load()) {
        if (chosen != KqSettings::UpscalerOff && ran == KqSettings::UpscalerOff) {
            notes.sharpening = kWaitingForScene;
        } else if (chosen == KqSettings::UpscalerOff && v.fsr1.load() && !fsr1_ran) {
            notes.sharpening = kNotThisFrame;
        }
    }
    if (v.fsr1.load() && !fsr1_ran) {
        notes.fsr1 = std::string("FSR 1 ") + kNotThisFrame;
    }
    return notes;
}

// Builds and records one overlay frame at the given size in pixels. `record` runs with
// `imgui_mutex` held, so the draw data and textures can't change under it, and it must not call
// anything here that takes the lock.
void Frame(u32 width, u32 height, const std::function<void(ImDrawData*)>& record) {
    if (!Visible()) {
        return;
    }
    bool save = false;
    {
        std::scoped_lock lock{imgui_mutex};
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        // ImGui needs a time step above zero, so a missing or overlong frame time is replaced by a
        // sixtieth of a second.
        io.DeltaTime = last_present_ms > 0.0f && last_present_ms < 1000.0f ? last_present_ms / 1000.0f
                                                                         : 1.0f / 60.0f;
        // The layout is designed for 1080 lines: 2160 gives 2.0, while 720 would give 0.67 and is
        // held at 0.75 so the text stays readable.
        const float s = std::max(0.75f, static_cast<float>(height) / 1080.0f);
        if (std::fabs(s - base_scale) > 0.01f) {
            // `ScaleAllSizes` multiplies the current sizes, so it has to start from the unscaled
            // copy each time. The font is scaled when drawn, which leaves the uploaded atlas as it
            // is.
            ImGui::GetStyle() = unscaled_style;
            ImGui::GetStyle().ScaleAllSizes(s);
            io.FontGlobalScale = s;
            base_scale = s;
        }
        // Input has to be in the IO before `NewFrame`, which works out clicks and key presses by
        // comparing it with the frame before.
        input_queue.TakeFrame([&io](const InputEvent& e) { ApplyInput(io, e); });
        for (std::size_t i = 0; i < kPadNav.size(); ++i) {
            io.NavInputs[kPadNav[i].nav] = pad_held[i] ? 1.0f : 0.0f;
        }
        ImGui::NewFrame();
        const bool open = menu_open.load();
        if (open) {
            // `Menu` may close itself here; `open` keeps the old value so the rest of this frame
            // stays consistent.
            save = Menu();
        } else {
            menu_was_drawn = false;
            quit_armed = false;
            if (KqSettings::Get().show_fps.load()) {
                FpsCounter();
            }
        }
        if (text_entry_active.load()) {
            TextEntryBox();
        }
        // The menu hides the save list, matching `SaveListEvent`, which ignores events while the
        // menu is open.
        if (save_list.Active() && !open) {
            save_list.Draw(base_scale);
        }
        if (NowMs() < notify_until_ms.load()) {
            NotifyBox();
        }
        TrophyCards();
        ImGui::Render();
        if (record) {
            record(ImGui::GetDrawData());
        }
    }
    if (save) {
        // Saved after the lock is released, for the same reason as in `HandleEvent`.
        SaveSettings();
    }
}

// Lets outside code work on ImGui or the textures between frames. `fn` must not call a function
// here that locks.
void WithLock(const std::function<void()>& fn) {
    std::scoped_lock lock{imgui_mutex};
    fn();
}

// Replaces prompt and text even when `active` is false. Both are set before the flag and under the
// lock, so a frame never draws the box with half-updated strings.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::scoped_lock lock{imgui_mutex};
    text_entry_prompt = prompt;
    text_entry_text = text;
    text_entry_active.store(active);
}

// Returns copies taken under one lock, so the three values belong together.
TextEntry GetTextEntry() {
    std::scoped_lock lock{imgui_mutex};
    return {text_entry_active.load(), text_entry_prompt, text_entry_text};
}

} // namespace KqOverlay
