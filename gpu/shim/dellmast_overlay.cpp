#include "shim/dellmast_overlay.h"

#include <mutex>

#include <SDL.h>

namespace KqOverlay {

namespace {
std::mutex g_mutex;
TextEntry g_text_entry;
} // namespace

bool HandleEvent(const SDL_Event&) {
    return false;
}

bool SaveListEvent(const SDL_Event&) {
    return false;
}

void UpdateTextInput(SDL_Window*) {
    // No widget of the overlay takes text: keep the window system's text input (on by default in
    // SDL) off, so typing produces no composition or text events for nobody.
    if (SDL_IsTextInputActive()) {
        SDL_StopTextInput();
    }
}

bool CapturesInput() {
    return false;
}

void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::scoped_lock lock{g_mutex};
    g_text_entry = {active, prompt, text};
}

TextEntry GetTextEntry() {
    std::scoped_lock lock{g_mutex};
    return g_text_entry;
}

} // namespace KqOverlay
