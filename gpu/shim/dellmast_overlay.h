// The runtime's on-screen layer: settings menu, frame-rate counter, text-entry box, save-data list,
// notifications and trophy cards, drawn with Dear ImGui over each presented image. One overlay per
// process: free functions over process-wide state.
//
// Threads and locks: one lock, `imgui_mutex`, guards the Dear ImGui context and every non-atomic
// field. `Init` runs on the start-up thread; `HandleEvent`, `SaveListEvent`, `SetTextEntry` and
// `UpdateTextInput` on the window thread; `NotePresent`, `Visible` and `Frame` on the present
// thread; `BeginSaveList`, `PollSaveList`, `CancelSaveList`, `Notify` and `Trophy` on game threads;
// `CapturesInput` on any thread. `Visible` and `CapturesInput` take no lock. The settings file is written after
// `imgui_mutex` is released, never under it. Lock order: `imgui_mutex` before the scheduler's
// submit mutex (the renderer's callback of `Frame` may take it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"
#include "shim/dellmast_save_list.h"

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
/// Offers one event to the save-data list; true when the list consumed it. Nothing is taken while
/// no list is open or while the settings menu is open; Insert and the pad's stick buttons are never
/// taken, so the menu still opens over the list.
bool SaveListEvent(const SDL_Event& event);
/// Starts or stops the window system's text input as the overlay's own widgets need it; called
/// by the window thread at each poll while no text entry of the runtime is active.
void UpdateTextInput(SDL_Window* window);
/// True when `Frame` has anything to draw now. No lock.
bool Visible();
/// True while the overlay holds the input (menu, save list or text entry open, and for 300 ms after
/// the save list closed, so that the key that closed it does not reach the game). No lock; also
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
/// Tests: the overlay's clock (steady-clock milliseconds) reads `now_ms` from now on; 0 gives the
/// steady clock back. Any thread.
void SetClockForTest(s64 now_ms);
/// The frame-rate text shared by the menu and the counter.
std::string FpsText();
/// The counter's upscaler text: what reached the last frame shown (the settings' `upscaler_ran`
/// and `fsr1_ran`), not what is configured: a back end that fell back is named by the one that
/// ran instead, and nothing is named where nothing ran.
std::string UpscalerText();

/// The menu's marks on choices that did not reach the last frame shown, each empty where the choice
/// ran or is off: the anti-aliasing ("FSR 3.1 (waiting for the game's scene)" before the game
/// draws a scene it reconstructs; "... (FSR 3.1 runs instead)" where another back end ran), the
/// sharpening (which rides on the reconstruction, or with the anti-aliasing off on FSR 1's pass)
/// and FSR 1 window scaling. Reads the settings' `upscaler_ran` and `fsr1_ran`; any thread.
struct ChoiceNotes {
    std::string upscaler;
    std::string sharpening; // drawn after the sharpening switch
    std::string fsr1;
};
ChoiceNotes NotRunningNotes();

/// Stores the runtime's text entry state so that the overlay can draw it. Any thread.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);

struct TextEntry {
    bool active = false;
    std::string prompt;
    std::string text;
};
/// The text entry state last stored.
TextEntry GetTextEntry();

// ---- Save-data list ----

// The rows (`SaveEntry`) and the widget itself: shim/dellmast_save_list.h.

/// Opens the list (replacing an open one) with row `focus` selected (clamped to the rows). False,
/// with nothing changed, before `Init` succeeded or without rows. Game threads.
bool BeginSaveList(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back);
/// 0 while the list is open; otherwise 1 (picked) or 2 (backed out, cancelled, or no list has
/// finished yet), with the picked row (-1 for 2) written to `picked` when given.
int PollSaveList(int* picked);
/// Closes an open list as cancelled, whatever `can_back` allowed; nothing without an open list.
void CancelSaveList();
/// The row whose last drawn rectangle holds the window-pixel point, or -1 (outside the list's
/// scrolling region, on no row, or before the list was drawn).
int SaveRowAt(float x, float y);

// ---- Notifications ----

/// Shows `text` for 2.5 s, replacing any shown notice. Any thread.
void Notify(const std::string& text);

// ---- Trophy cards ----

/// Queues a card (at most 16 wait; more are dropped). `png` (may be null) is decoded here, on the
/// caller's thread, before the lock is taken; an icon that cannot be decoded leaves the card with
/// a plain square. Any thread.
void Trophy(int id, const std::string& name, const std::string& grade, const void* png, std::size_t png_size);

/// A decoded icon: `width` x `height` RGBA pixels, rows top to bottom.
struct TrophyIcon {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;
};
/// Icons above this many bytes, or above 1024 pixels on either side, are refused.
constexpr std::size_t kMaxIconBytes = 4u << 20;
constexpr int kMaxIconSide = 1024;
/// The decoding step of `Trophy`: false (and `icon` empty) for anything that is not a PNG within
/// the limits above. The bytes are copied before the decoder reads them. Any thread.
bool DecodeTrophyIcon(const void* png, std::size_t png_size, TrophyIcon& icon);

/// Tests: while recording is on, what reached `Trophy` (recorded before decoding): the last call
/// (id -1 before the first), with a copy of its icon bytes, and the ids of every call, in order.
/// Off by default, so a game's trophies copy nothing; switching it either way empties the record.
/// Any thread.
void RecordTrophyCards(bool on);
struct TrophyCardRecord {
    int id = -1;
    std::string name;
    std::string grade;
    std::vector<u8> icon;
};
TrophyCardRecord LastTrophyCard();
std::vector<int> TrophyCardsShown();

// ---- User textures (the renderer's side) ----

/// A texture the overlay draws besides the font atlas: RGBA pixels, uploaded by the renderer once.
struct UserTexture {
    int width = 0;
    int height = 0;
    std::vector<u8> rgba;
};
/// The user texture behind a Dear ImGui texture id, or null for any other id. Under `imgui_mutex`
/// (the renderer calls it from the `record` callback of `Frame`); the pointer stays valid until
/// the lock is released.
const UserTexture* FindUserTexture(u64 texture_id);

} // namespace KqOverlay
