// The save-data list: the modal chooser that the game's save-data dialog opens, polls and closes,
// in which the player picks a row or backs out with keyboard, mouse or pad. The widget's state
// (open, then picked, backed out or cancelled) and its drawing; the overlay owns the one instance.
//
// Threads and locks: every member is called with the overlay's `imgui_mutex` held (game threads
// open, poll and cancel; the window thread feeds events; the present thread draws), except
// `Shown` and `HoldUntilMs`, which take no lock and may be read on any thread. `Draw` calls Dear
// ImGui, so it runs only inside the overlay's frame. Nothing is called back.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"

union SDL_Event;

namespace KqOverlay {

/// One row; an empty `dir` is the "new save" row. Only the first line of `detail` is shown, and
/// `mtime` (seconds since 1970, UTC) only when above 0, in local time.
struct SaveEntry {
    std::string dir;
    std::string title;
    std::string subtitle;
    std::string detail;
    s64 mtime = 0;
};

class SaveList {
public:
    /// How long the input stays held after the list closed, so that the key or button that closed
    /// it does not reach the game too.
    static constexpr s64 kInputHoldMs = 300;

    /// Opens the list (replacing an open one) with row `focus` selected (clamped to the rows).
    /// False, with nothing changed, without rows.
    bool Begin(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back);
    /// 0 while the list is open; otherwise 1 (picked) or 2 (backed out, cancelled, or no list has
    /// finished yet), with the picked row (-1 for 2) written to `picked` when given.
    int Poll(int* picked) const;
    /// Closes an open list as cancelled at `now_ms`, whatever `can_back` allowed; nothing without
    /// an open list.
    void Cancel(s64 now_ms);
    /// Offers one event to the open list at `now_ms`; true when the list took it. Mouse positions
    /// are multiplied by `density` (window pixels per event unit). Insert and the pad's stick
    /// buttons are never taken, so the menu still opens over the list.
    bool Event(const SDL_Event& event, float density, s64 now_ms);
    /// Draws the open list at the overlay's scale `scale` and keeps its row rectangles for the
    /// mouse.
    void Draw(float scale);
    /// The row whose last drawn rectangle holds the window-pixel point, or -1 (outside the list's
    /// scrolling region, on no row, or before the list was drawn).
    int RowAt(float x, float y) const;

    bool Active() const { return active_; }
    /// The same as Active, without the lock.
    bool Shown() const { return shown_.load(); }
    /// The steady-clock millisecond until which the overlay keeps the input after the list closed.
    /// No lock.
    s64 HoldUntilMs() const { return hold_until_ms_.load(); }

private:
    struct Rect {
        float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        bool Contains(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    };

    void Finish(int result, int row, s64 now_ms);
    void Confirm(s64 now_ms) { Finish(1, selected_, now_ms); }
    void BackOut(s64 now_ms);
    void Move(int step);
    void StickStep(int value);

    bool active_ = false;
    std::atomic<bool> shown_{false};
    std::atomic<s64> hold_until_ms_{0};
    std::string heading_;
    std::vector<SaveEntry> entries_;
    int selected_ = 0;
    bool can_back_ = true;
    int state_ = 0; // 0 open or none yet, 1 picked, 2 backed out or cancelled
    int picked_ = -1;
    int stick_ = 0; // last left-stick direction: -1 up, 0 centred, 1 down
    bool scroll_ = false;
    // The hit tests use the rectangles of the last drawn frame.
    std::vector<Rect> rows_;
    Rect clip_;
};

} // namespace KqOverlay
