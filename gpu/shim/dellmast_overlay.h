// The overlay as the window thread sees it: the settings menu, the save-data list and the drawn
// text entry get the window's events first. This is the overlay's input side only; it has no
// widgets yet, so it takes no events and holds no input, and the window behaves as without it.
#pragma once

#include <string>

union SDL_Event;
struct SDL_Window;

namespace KqOverlay {

/// Offers one event to the overlay; true when it consumed the event.
bool HandleEvent(const SDL_Event& event);
/// Offers one event to the save-data list; true when the list consumed it.
bool SaveListEvent(const SDL_Event& event);
/// Starts or stops the window system's text input as the overlay's own widgets need it; called
/// by the window thread at each poll while no text entry of the runtime is active.
void UpdateTextInput(SDL_Window* window);
/// True while the overlay holds the input (menu, save list or text entry open).
bool CapturesInput();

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
