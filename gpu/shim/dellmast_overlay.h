// The runtime's on-screen layer: settings menu and frame-rate counter, drawn with Dear ImGui over
// each presented image. One overlay per process: free functions over process-wide state.
//
// Threads and locks: one lock, `imgui_mutex`, guards the Dear ImGui context and every non-atomic
// field. `Init` runs on the start-up thread; `HandleEvent`, `SaveListEvent` and `UpdateTextInput`
// on the window thread; `NotePresent`, `Visible` and `Frame` on the present thread; `CapturesInput`
// on any thread. `Visible` and `CapturesInput` take no lock. The settings file is written after
// `imgui_mutex` is released, never under it. Lock order: `imgui_mutex` before the scheduler's
// submit mutex (the renderer's callback of `Frame` may take it).
#pragma once

#include <functional>
#include <string>

#include "common/types.h"

union SDL_Event;
struct SDL_Window;
struct ImDrawData;

namespace KqOverlay {

/// Creates the Dear ImGui context, style and font, then runs `backend` (the renderer's
/// initialisation, under `imgui_mutex`). When `backend` fails, prints "Overlay: ImGui Vulkan
/// backend init failed", destroys the context and the overlay stays off for the process. Runs
/// once; later calls do nothing.
void Init(const std::function<bool()>& backend);

/// Offers one event to the overlay; true when it consumed the event.
bool HandleEvent(const SDL_Event& event);
/// Offers one event to the save-data list; true when the list consumed it.
bool SaveListEvent(const SDL_Event& event);
/// Starts or stops the window system's text input as the overlay's own widgets need it; called
/// by the window thread at each poll while no text entry of the runtime is active.
void UpdateTextInput(SDL_Window* window);
/// True when `Frame` has anything to draw now. No lock.
bool Visible();
/// True while the overlay holds the input (menu, save list or text entry open). No lock; also
/// before `Init`.
bool CapturesInput();
/// Tests: while set, `CapturesInput` is true as if the menu were open. Any thread.
void HoldInputForTest(bool hold);

/// Once per presented image, before `Visible`: frame timing and the `KQ_FPS_LOG` line.
void NotePresent();
/// Builds the overlay's frame for an image of `width` x `height` and hands its draw data to
/// `record` under `imgui_mutex`. Does nothing when not initialised or nothing is shown.
void Frame(u32 width, u32 height, const std::function<void(ImDrawData*)>& record);
/// Runs `fn` under `imgui_mutex` (for the renderer's own state kept beside the overlay).
void WithLock(const std::function<void()>& fn);
/// The frame-rate text shared by the menu and the counter.
std::string FpsText();

/// Stores the runtime's text entry state so that the overlay can draw it. Any thread.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);

struct TextEntry {
    bool active = false;
    std::string prompt;
    std::string text;
};
/// The text entry state last stored.
TextEntry GetTextEntry();

} // namespace KqOverlay
