/*
 * Opens an SDL window for Vulkan, turns its events into mouse, text-entry and prompt state, and
 * ends the process when the window closes. RunWindowThread builds a WindowSDL and loops on
 * PollEvents, which drains the SDL queue through HandleEvent and then settles mouse capture,
 * prompts and the camera hook. Calls from other threads only leave requests or take copies of
 * state; the SDL work they ask for happens at the next poll. Capture has to be settled before the
 * camera hook, which reads the result.
 */
#include "shim/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "common/thread.h"
#include "shim/common/assert.h"
#include "shim/common/log.h"
#include "shim/dellmast_mouse.h"
#include "shim/dellmast_overlay.h"
#include "shim/nocthra_cam.h"

namespace Frontend {

namespace {

constexpr int kMinWidth = 640;
constexpr int kMinHeight = 360;
// Compared with |xrel| + |yrel| of a single event, so jitter of a pixel or two does not switch the
// prompts to the keyboard.
constexpr float kPromptMotionPixels = 3.0f;
// A little under half of the axis range (32767), so a drifting stick does not count as use of the
// controller.
constexpr int kPromptAxisThreshold = 16000;

// SDL's own short names of the controller types, for the connection line.
const char* ControllerTypeText(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
        return "xbox360";
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return "xboxone";
    case SDL_CONTROLLER_TYPE_PS3:
        return "ps3";
    case SDL_CONTROLLER_TYPE_PS4:
        return "ps4";
    case SDL_CONTROLLER_TYPE_PS5:
        return "ps5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        return "switchpro";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
        return "joyconleft";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
        return "joyconright";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return "joyconpair";
    case SDL_CONTROLLER_TYPE_VIRTUAL:
        return "virtual";
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
        return "amazonluna";
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
        return "googlestadia";
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return "nvidiashield";
    default:
        return "unknown";
    }
}

// SDL returns null for an id that belongs to no opened controller; the type is then unknown, which
// maps to the Xbox prompts.
KqPrompts::Device DeviceOfInstance(SDL_JoystickID instance) {
    SDL_GameController* pad = SDL_GameControllerFromInstanceID(instance);
    const int type = pad != nullptr ? SDL_GameControllerGetType(pad) : SDL_CONTROLLER_TYPE_UNKNOWN;
    return PromptDeviceForControllerType(type);
}

// Only observes: HandleEvent calls it first, so input that a hotkey, a text entry or the overlay
// later consumes still selects the prompt device.
void TrackPromptDevice(const SDL_Event& event) {
    switch (event.type) {
    case SDL_KEYDOWN:
        // A held key keeps sending repeats, which would pull the prompts back to the keyboard
        // while a controller is in use.
        if (!event.key.repeat) {
            KqPrompts::OnInput(KqPrompts::Device::Keyboard);
        }
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEWHEEL:
        KqPrompts::OnInput(KqPrompts::Device::Keyboard);
        break;
    case SDL_MOUSEMOTION:
        if (std::abs(static_cast<float>(event.motion.xrel)) + std::abs(static_cast<float>(event.motion.yrel)) >=
            kPromptMotionPixels) {
            KqPrompts::OnInput(KqPrompts::Device::Keyboard);
        }
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        KqPrompts::OnInput(DeviceOfInstance(event.cbutton.which));
        break;
    case SDL_CONTROLLERAXISMOTION:
        // Widened to int before taking the absolute value, since -32768 has no positive
        // counterpart in 16 bits.
        if (std::abs(static_cast<int>(event.caxis.value)) > kPromptAxisThreshold) {
            KqPrompts::OnInput(DeviceOfInstance(event.caxis.which));
        }
        break;
    case SDL_CONTROLLERDEVICEADDED: {
        // For this event `which` is a device index, not the instance id that button and axis
        // events carry, hence the ForIndex calls instead of DeviceOfInstance.
        const int index = event.cdevice.which;
        const SDL_GameControllerType type = SDL_GameControllerTypeForIndex(index);
        const char* name = SDL_GameControllerNameForIndex(index);
        std::printf("Prompts: controller %s: %s\n", name != nullptr ? name : "", ControllerTypeText(type));
        std::fflush(stdout);
        KqPrompts::OnControllerConnected(PromptDeviceForControllerType(type));
        break;
    }
    default:
        break;
    }
}

} // namespace

// The text of KQ_WINDOW_MODE is returned unchecked. The constructor compares it with "window",
// "borderless" and "fullscreen"; another word matches none of them and gives a resizable window of
// the requested size.
std::string ConfiguredWindowMode() {
    const char* mode = std::getenv("KQ_WINDOW_MODE");
    if (mode != nullptr && mode[0] != '\0') {
        return mode;
    }
    if (const char* fullscreen = std::getenv("KQ_FULLSCREEN")) {
        return fullscreen[0] == '1' ? "borderless" : "window";
    }
    return "window";
}

WindowSize FitWindowToUsableArea(int width, int height, int usable_width, int usable_height) {
    // The smallest ratio wins, and the 1.0 keeps a window from being enlarged. Example: 1280x1024
    // in a usable 1296x816 gives min(1, 1280/1280, 768/1024) = 0.75, so 960x768.
    const double scale = std::min({1.0, static_cast<double>(usable_width - 16) / width,
                                   static_cast<double>(usable_height - 48) / height});
    // A request that already fits is returned as it is, even when it is smaller than the minimum
    // size.
    if (scale >= 1.0) {
        return {width, height};
    }
    int fitted_height = static_cast<int>(height * scale);
    int fitted_width = static_cast<int>(width * scale);
    // Each side is raised to its minimum on its own, so the aspect ratio holds only while both
    // sides stay above it.
    return {std::max(fitted_width, kMinWidth), std::max(fitted_height, kMinHeight)};
}

// A pulse ends exactly at its expiry time, and an entry of 0 is never live. Example: at 1000,
// expiries {1033, 0, 1000, 1010} set bits 0 and 3, giving 9.
u32 WheelBits(const std::array<u64, 4>& expiry_ms, u64 now_ms) {
    u32 bits = 0;
    for (u32 i = 0; i < expiry_ms.size(); ++i) {
        if (now_ms < expiry_ms[i]) {
            bits |= 1u << i;
        }
    }
    return bits;
}

void RemoveLastUtf8Character(std::string& text) {
    for (std::size_t pos = text.size(); pos > 0; --pos) {
        if ((static_cast<u8>(text[pos - 1]) & 0xC0) != 0x80) {
            text.erase(pos - 1);
            return;
        }
    }
    // Reached when the text is empty or holds nothing but continuation bytes.
    text.clear();
}

KqPrompts::Device PromptDeviceForControllerType(int sdl_controller_type) {
    switch (sdl_controller_type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return KqPrompts::Device::PlayStation;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return KqPrompts::Device::Switch;
    default:
        return KqPrompts::Device::Xbox;
    }
}

WindowSDL::WindowSDL(s32 width_, s32 height_, const char* title) {
    // The requested size stands in until ReadPixelSize stores the real drawable size at the end of
    // construction.
    width = width_;
    height = height_;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
        UNREACHABLE_MSG("Failed to initialize SDL video: {}", SDL_GetError());
    }

    const std::string mode = ConfiguredWindowMode();
    int x = SDL_WINDOWPOS_CENTERED;
    int y = SDL_WINDOWPOS_CENTERED;
    int w = width_;
    int h = height_;
    bool took_display_bounds = false;
    SDL_Rect bounds{};
    // A normal window is fitted to the area left free by panels, while borderless takes the whole
    // display, including its origin, which need not be 0,0.
    if (mode == "window" && SDL_GetDisplayUsableBounds(0, &bounds) == 0) {
        const WindowSize fitted = FitWindowToUsableArea(w, h, bounds.w, bounds.h);
        w = fitted.width;
        h = fitted.height;
    } else if (mode == "borderless" && SDL_GetDisplayBounds(0, &bounds) == 0) {
        x = bounds.x;
        y = bounds.y;
        w = bounds.w;
        h = bounds.h;
        took_display_bounds = true;
    }

    Uint32 flags = SDL_WINDOW_VULKAN;
    flags |= took_display_bounds ? SDL_WINDOW_BORDERLESS : SDL_WINDOW_RESIZABLE;
    // Desktop fullscreen is the fallback for borderless when the display bounds are unavailable,
    // and the starting point for "fullscreen", which tries the exclusive mode once the window
    // exists.
    if (mode == "fullscreen" || (mode == "borderless" && !took_display_bounds)) {
        flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    base_title = title != nullptr ? title : "";
    window = SDL_CreateWindow(base_title.c_str(), x, y, w, h, flags);
    ASSERT_MSG(window != nullptr, "Failed to create window: {}", SDL_GetError());

    if (mode == "fullscreen") {
        // SDL answers a negative index on failure; display 0 is used then.
        const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);
        SDL_DisplayMode desktop{};
        SDL_DisplayMode closest{};
        // Each step needs the one before it, and the chain stops at the first failure, so
        // SDL_GetError below still describes that step.
        if (SDL_GetDesktopDisplayMode(display, &desktop) != 0 ||
            SDL_GetClosestDisplayMode(display, &desktop, &closest) == nullptr ||
            SDL_SetWindowDisplayMode(window, &closest) != 0 ||
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) {
            LOG_WARNING(Frontend, "Exclusive fullscreen refused ({}): borderless", SDL_GetError());
            SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        }
        SDL_PumpEvents();
    }
    LOG_INFO(Frontend, "Window mode: {}", mode);

    const char* driver = SDL_GetCurrentVideoDriver();
    SDL_SysWMinfo wm{};
    // SDL_GetWindowWMInfo fails unless the caller has filled in the SDL version it was built with.
    SDL_VERSION(&wm.version);
    const bool have_wm = SDL_GetWindowWMInfo(window, &wm) == SDL_TRUE;
    // The driver name decides which member of the wm.info union is valid, so it is checked before
    // a handle is read.
    if (driver != nullptr && std::strcmp(driver, "x11") == 0 && have_wm) {
        window_info.type = WindowSystemType::X11;
        window_info.display_connection = wm.info.x11.display;
        window_info.render_surface = reinterpret_cast<void*>(static_cast<uptr>(wm.info.x11.window));
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
    } else if (driver != nullptr && std::strcmp(driver, "wayland") == 0 && have_wm) {
        window_info.type = WindowSystemType::Wayland;
        window_info.display_connection = wm.info.wl.display;
        window_info.render_surface = wm.info.wl.surface;
#endif
    } else {
        UNREACHABLE_MSG("Unsupported SDL video driver {}", driver != nullptr ? driver : "(none)");
    }

    // Comes after the fullscreen switch, so the size handed out is that of the final mode.
    ReadPixelSize();
    LOG_INFO(Frontend, "Window {}x{} on {}", width.load(), height.load(), driver);
    KqMouse::Start();
}

WindowSDL::~WindowSDL() {
    // The mouse thread and the camera are stopped before the window goes. RunWindowThread never
    // deletes its window, so its exit path does not come through here.
    KqMouse::Stop();
    Core::NocthraCam::Instance().Shutdown();
    if (mouse_captured_last) {
        SDL_SetRelativeMouseMode(SDL_FALSE);
    }
    SDL_DestroyWindow(window);
}

// Stores the drawable size in pixels, which can differ from the window size on a scaled display.
void WindowSDL::ReadPixelSize() {
    int w = 0;
    int h = 0;
    SDL_Vulkan_GetDrawableSize(window, &w, &h);
    width = w;
    height = h;
}

bool WindowSDL::PollEvents() {
    bool entry_active;
    {
        // The lock covers this block only: HandleTextEntryEvent takes text_mutex again for each
        // event, and a std::mutex locked twice by one thread would deadlock.
        std::scoped_lock lock{text_mutex};
        if (text_requested) {
            text_requested = false;
            text_active = true;
            SDL_StartTextInput();
            UpdateTitle();
        }
        entry_active = text_active;
    }
    if (!entry_active) {
        KqOverlay::UpdateTextInput(window);
    }

    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        HandleEvent(event);
    }

    UpdateMouseCapture();
    KqPrompts::Apply();
    UpdateCameraHook();
    return is_open;
}

// The order decides who sees an event: hotkeys end it at once, captured mouse input is recorded
// and still passed on, then text entry, the save list and the overlay may each consume it before
// the window handling at the end.
void WindowSDL::HandleEvent(const SDL_Event& event) {
    TrackPromptDevice(event);

    if (event.type == SDL_KEYDOWN) {
        const u32 scancode = event.key.keysym.scancode;
        // 0 is both SDL's unknown scancode and "no hotkey", so without the first test an unknown
        // key would trigger an unset hotkey. Repeats are consumed but do not flip the mode again.
        if (scancode != 0 && scancode == toggle_scancode && mouse_mode_available) {
            if (!event.key.repeat) {
                mouse_mode_on = !mouse_mode_on;
            }
            return;
        }
        if (scancode != 0 && scancode == reload_scancode) {
            reload_requested = true;
            return;
        }
    }

    // Focus is tracked before the overlay can consume the event, because WantsMouseCapture depends
    // on it.
    if (event.type == SDL_WINDOWEVENT) {
        if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
            window_focused = true;
        } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            window_focused = false;
        }
    }

    if (mouse_captured_last) {
        switch (event.type) {
        case SDL_MOUSEMOTION: {
            const auto& cam = Core::NocthraCam::Instance();
            // Motion goes either to the camera or to the totals for TakeMouseInput, never to both.
            if (cam.IsEnabled() && !cam.IsLockedOn()) {
                // The raw-mouse thread turns the camera with it.
                KqMouse::AddMotion(static_cast<float>(event.motion.xrel),
                                   static_cast<float>(event.motion.yrel));
            } else {
                std::scoped_lock lock{mouse_mutex};
                mouse.dx += static_cast<float>(event.motion.xrel);
                mouse.dy += static_cast<float>(event.motion.yrel);
            }
            break;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            // Keeps the shift within 0 to 31. Button 3, for example, is bit 2, value 4.
            if (event.button.button >= 1 && event.button.button <= 32) {
                const u32 bit = 1u << (event.button.button - 1);
                std::scoped_lock lock{mouse_mutex};
                mouse.buttons = event.type == SDL_MOUSEBUTTONDOWN ? (mouse.buttons | bit) : (mouse.buttons & ~bit);
            }
            break;
        }
        case SDL_MOUSEWHEEL: {
            // A wheel step has no release event, so it is held until a deadline. A step at 5000
            // counts until 5033; another at 5020 moves the end to 5053 and does not add up.
            const u64 until = SDL_GetTicks64() + kWheelPulseMs;
            std::scoped_lock lock{mouse_mutex};
            if (event.wheel.y > 0) {
                wheel_expiry_ms[0] = until;
            } else if (event.wheel.y < 0) {
                wheel_expiry_ms[1] = until;
            }
            if (event.wheel.x < 0) {
                wheel_expiry_ms[2] = until;
            } else if (event.wheel.x > 0) {
                wheel_expiry_ms[3] = until;
            }
            break;
        }
        default:
            break;
        }
    }

    if (HandleTextEntryEvent(event)) {
        return;
    }
    if (KqOverlay::SaveListEvent(event) || KqOverlay::HandleEvent(event)) {
        return;
    }

    if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            ReadPixelSize();
            break;
        case SDL_WINDOWEVENT_CLOSE:
            // The rest of the queue is still handled; PollEvents returns false afterwards.
            is_open = false;
            break;
        default:
            break;
        }
    } else if (event.type == SDL_QUIT) {
        is_open = false;
    }
}

// Returns true when the event is consumed. Window, quit and mouse events return false, so the
// window can still be resized and closed during an entry.
bool WindowSDL::HandleTextEntryEvent(const SDL_Event& event) {
    std::scoped_lock lock{text_mutex};
    if (!text_active) {
        return false;
    }
    switch (event.type) {
    case SDL_TEXTINPUT:
        text += event.text.text;
        break;
    case SDL_KEYDOWN:
        switch (event.key.keysym.scancode) {
        case SDL_SCANCODE_BACKSPACE:
            RemoveLastUtf8Character(text);
            break;
        case SDL_SCANCODE_RETURN:
        case SDL_SCANCODE_KP_ENTER:
            EndTextEntry(1);
            break;
        case SDL_SCANCODE_ESCAPE:
            EndTextEntry(2);
            break;
        default:
            break; // swallowed: no key reaches the overlay or the game while typing
        }
        break;
    case SDL_KEYUP:
        break;
    case SDL_CONTROLLERBUTTONDOWN:
        if (event.cbutton.button == SDL_CONTROLLER_BUTTON_A) {
            EndTextEntry(1);
        } else if (event.cbutton.button == SDL_CONTROLLER_BUTTON_B) {
            EndTextEntry(2);
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    // Also runs after EndTextEntry, which restores the plain title and tells the overlay that the
    // entry is over.
    UpdateTitle();
    return true;
}

// Needs text_mutex held. The text is kept, so PollTextInput can still fetch it along with the
// final state.
void WindowSDL::EndTextEntry(int state) {
    text_state = state;
    text_active = false;
    SDL_StopTextInput();
}

// Called with text_mutex held.
void WindowSDL::UpdateTitle() {
    if (text_active) {
        const std::string title = base_title + " \u2014 " + text_prompt + ": " + text +
                                  "_  (Enter = OK, Esc = cancel)";
        SDL_SetWindowTitle(window, title.c_str());
    } else {
        SDL_SetWindowTitle(window, base_title.c_str());
    }
    KqOverlay::SetTextEntry(text_active, text_prompt, text);
}

void WindowSDL::UpdateMouseCapture() {
    const bool wanted = WantsMouseCapture();
    if (wanted == mouse_captured_last) {
        return;
    }
    // Set before the SDL call and kept even if that is refused, so the warning appears once per
    // change and not at every poll.
    mouse_captured_last = wanted;
    if (SDL_SetRelativeMouseMode(wanted ? SDL_TRUE : SDL_FALSE) != 0) {
        LOG_WARNING(Frontend, "Relative mouse mode {} refused: {}", wanted ? "on" : "off", SDL_GetError());
    }
    if (!wanted) {
        SDL_ShowCursor(SDL_ENABLE);
    }
    std::scoped_lock lock{mouse_mutex};
    // Cleared on both changes: button releases are not recorded without capture, so a button held
    // at that moment would otherwise stay down.
    mouse = MouseInput{};
    mouse.captured = wanted;
    if (!wanted) {
        wheel_expiry_ms = {};
    }
}

void WindowSDL::UpdateCameraHook() {
    auto& cam = Core::NocthraCam::Instance();
    if (cam.IsConfigured() && mouse_mode_available && mouse_mode_on) {
        // After a failed start cam_hook_failed blocks further tries at every poll; turning mouse
        // mode off clears it, so switching it on again retries.
        if (!cam.IsEnabled() && !cam_hook_failed && mouse_captured_last) {
            cam_hook_failed = !cam.SetEnabled(true);
        }
    } else {
        cam_hook_failed = false;
        if (cam.IsEnabled()) {
            cam.SetEnabled(false);
        }
    }
    // Losing capture, as when the overlay opens, only pauses the mouse feed; the camera itself
    // stays enabled.
    KqMouse::SetActive(mouse_captured_last && cam.IsEnabled());
}

void WindowSDL::BeginTextInput(const std::string& initial, const std::string& prompt) {
    std::scoped_lock lock{text_mutex};
    text = initial;
    text_prompt = prompt;
    text_state = 0;
    // SDL text input has to start on the window thread, so this only leaves a request for
    // PollEvents.
    text_requested = true;
}

int WindowSDL::PollTextInput(std::string& out) {
    // The state is not reset by reading; it keeps its value until the next BeginTextInput.
    std::scoped_lock lock{text_mutex};
    out = text;
    return text_state;
}

void WindowSDL::TakeMouseInput(MouseInput& out) {
    const u64 now = SDL_GetTicks64();
    std::scoped_lock lock{mouse_mutex};
    // The wheel bits are worked out at the moment of taking, so a pulse expires without any
    // further event.
    mouse.wheel = WheelBits(wheel_expiry_ms, now);
    out = mouse;
    mouse.dx = 0.0f;
    mouse.dy = 0.0f;
}

void WindowSDL::ConfigureInput(bool available, u32 toggle, u32 reload) {
    // The first available mapping turns mouse mode on; later ones leave the player's toggle alone.
    // After an unavailable mapping has turned it off, a new available one does not turn it back
    // on.
    mouse_mode_available = available;
    toggle_scancode = toggle;
    reload_scancode = reload;
    if (!available) {
        mouse_mode_on = false;
    } else if (!input_configured_once.exchange(true)) {
        mouse_mode_on = true;
    }
}

int WindowSDL::TakeInputReloadRequested() {
    // Reads and clears in one step, so a press arriving in between is not lost; several presses
    // before a take count as one.
    return reload_requested.exchange(false) ? 1 : 0;
}

bool WindowSDL::WantsMouseCapture() const {
    return mouse_mode_on && window_focused && !KqOverlay::CapturesInput();
}

void RunWindowThread(s32 width, s32 height, const char* title,
                     const std::function<void(WindowSDL&)>& publish) {
    Common::SetCurrentThreadName("kq:window");
    // Lives until the process ends: closing the window ends the process from this thread.
    auto* window = new WindowSDL(width, height, title);
    publish(*window);
    while (window->PollEvents()) {
        SDL_Delay(2);
    }
    LOG_INFO(Frontend, "Window closed by user");
    // _exit neither flushes the C streams nor runs exit handlers or destructors, so buffered
    // output would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace Frontend
