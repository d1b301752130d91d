// The host window in which the game is presented, driven by the window thread "kq:window".
//
// Threads: the window thread alone calls SDL and `PollEvents`. Other threads may call
// `BeginTextInput`, `PollTextInput` (under `text_mutex`), `TakeMouseInput` (under `mouse_mutex`),
// `ConfigureInput`, `TakeInputReloadRequested` and the size accessors (atomics). The two mutexes
// are never held together.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "common/types.h"
#include "shim/dellmast_prompts.h"

struct SDL_Window;
union SDL_Event;

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

/// The native handles the presenter creates its Vulkan surface from.
struct WindowSystemInfo {
    void* display_connection = nullptr; // the X11 or Wayland display
    void* render_surface = nullptr;     // the X11 window number or the Wayland surface
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

struct MouseInput {
    float dx = 0.0f;  // relative motion since the last take
    float dy = 0.0f;
    u32 buttons = 0;  // bit n-1 while mouse button n is held
    u32 wheel = 0;    // bit 0 up, 1 down, 2 left, 3 right, each held for a short pulse
    bool captured = false;
};

/// How long a wheel step counts as a held direction.
inline constexpr u64 kWheelPulseMs = 33;

struct WindowSize {
    int width;
    int height;
};

/// The mode asked for by `KQ_WINDOW_MODE` (when set and not empty), else by `KQ_FULLSCREEN`
/// ("borderless" when it begins with '1', else "window"), else "window".
std::string ConfiguredWindowMode();
/// Shrinks a window to fit the usable area less room for the frame, keeping its aspect ratio;
/// never below 640x360.
WindowSize FitWindowToUsableArea(int width, int height, int usable_width, int usable_height);
/// The wheel bits of directions whose pulse has not yet expired at `now_ms`.
u32 WheelBits(const std::array<u64, 4>& expiry_ms, u64 now_ms);
/// Removes the last UTF-8 character (back to the last byte that is not a continuation byte).
void RemoveLastUtf8Character(std::string& text);
/// The prompt device for an SDL game-controller type.
KqPrompts::Device PromptDeviceForControllerType(int sdl_controller_type);

class WindowSDL {
public:
    /// Creates the window in the configured mode; a failure stops the process (status 23).
    WindowSDL(s32 width, s32 height, const char* title);
    ~WindowSDL();
    WindowSDL(const WindowSDL&) = delete;
    WindowSDL& operator=(const WindowSDL&) = delete;

    s32 GetWidth() const {
        return width.load();
    }
    s32 GetHeight() const {
        return height.load();
    }
    SDL_Window* GetSDLWindow() const {
        return window;
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }
    bool IsOpen() const {
        return is_open.load();
    }
    bool IsFocused() const {
        return window_focused.load();
    }

    /// Window thread: handles every pending event, then updates mouse capture, the prompts and the
    /// camera hook. Returns false once a quit or close was requested.
    bool PollEvents();

    /// Starts a text entry at the window thread's next poll.
    void BeginTextInput(const std::string& initial, const std::string& prompt);
    /// Copies the text typed so far; returns 0 while editing, 1 accepted, 2 cancelled.
    int PollTextInput(std::string& out);

    /// Copies the mouse state and zeroes the motion (buttons stay).
    void TakeMouseInput(MouseInput& out);
    /// From the input mapping: whether mouse-as-stick exists and its two hotkeys (0 = none).
    void ConfigureInput(bool mouse_mode_available, u32 toggle_scancode, u32 reload_scancode);
    /// 1 once after the reload hotkey was pressed, else 0.
    int TakeInputReloadRequested();
    bool WantsMouseCapture() const;
    bool IsMouseModeOn() const {
        return mouse_mode_on.load();
    }

private:
    void HandleEvent(const SDL_Event& event);
    bool HandleTextEntryEvent(const SDL_Event& event);
    void EndTextEntry(int state);
    void UpdateTitle();
    void UpdateMouseCapture();
    void UpdateCameraHook();
    void ReadPixelSize();

    std::atomic<s32> width{0};
    std::atomic<s32> height{0};
    std::atomic<bool> is_open{true};

    std::mutex text_mutex;
    bool text_requested = false;
    bool text_active = false;
    int text_state = 0;
    std::string text;
    std::string text_prompt;

    std::string base_title;
    SDL_Window* window = nullptr;
    WindowSystemInfo window_info{};

    std::mutex mouse_mutex;
    MouseInput mouse{};
    std::array<u64, 4> wheel_expiry_ms{};

    std::atomic<bool> mouse_mode_available{false};
    std::atomic<bool> mouse_mode_on{false};
    std::atomic<bool> input_configured_once{false};
    std::atomic<u32> toggle_scancode{0};
    std::atomic<u32> reload_scancode{0};
    std::atomic<bool> reload_requested{false};
    std::atomic<bool> window_focused{true};

    bool mouse_captured_last = false;
    bool cam_hook_failed = false;
};

/// The window thread's body: names the thread "kq:window", creates the window, hands it to
/// `publish`, then polls events every 2 ms. When the window closes it logs "Window closed by
/// user", flushes standard output and ends the process at once with status 0.
[[noreturn]] void RunWindowThread(s32 width, s32 height, const char* title,
                                  const std::function<void(WindowSDL&)>& publish);

} // namespace Frontend
