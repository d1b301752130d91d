/*
 * Opens a modal list of rows, lets the player move a selection through it and keeps the outcome
 * until it is asked for. Begin stores the rows and resets the state, Event turns input into
 * selection moves or into an end through Finish, and Poll then reports the result. Draw is tied to
 * Event by the row rectangles: it saves where the rows were painted, and the next mouse events are
 * tested against them. In the other direction, a selection change sets a flag that makes the next
 * Draw scroll that row into view.
 */
#include "shim/dellmast_save_list.h"

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <SDL.h>
#include <imgui.h>

#include "shim/dellmast_overlay_style.h"

namespace KqOverlay {

namespace {

// The text has the form "2024-03-09 17:05", well within the buffer. A time that cannot be
// converted gives an empty string, so the row shows an empty line in its place.
std::string LocalTime(s64 mtime) {
    const std::time_t t = static_cast<std::time_t>(mtime);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return {};
    }
    char text[64];
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm) == 0) {
        return {};
    }
    return text;
}

} // namespace

bool SaveList::Begin(const std::string& heading, std::vector<SaveEntry> entries, int focus, bool can_back) {
    if (entries.empty()) {
        return false;
    }
    heading_ = heading;
    entries_ = std::move(entries);
    const int rows = static_cast<int>(entries_.size());
    // With 3 rows, a focus of 7 selects row 2 and a focus of -4 selects row 0.
    selected_ = focus < 0 ? 0 : std::min(focus, rows - 1);
    can_back_ = can_back;
    state_ = 0;
    picked_ = -1;
    stick_ = 0;
    scroll_ = true;
    // The rectangles of an earlier list must go, or a click before the first Draw could pick a row
    // by the old layout. The zeroed clip contains no point at all.
    rows_.clear();
    clip_ = {};
    active_ = true;
    shown_.store(true);
    return true;
}

// The state is 0 both while the list is open and before any list has ended; active_ tells the two
// apart, and the second is reported as 2 so that a caller waiting for an end does not wait
// forever.
int SaveList::Poll(int* picked) const {
    if (active_) {
        return 0;
    }
    if (picked) {
        *picked = picked_;
    }
    return state_ == 0 ? 2 : state_;
}

void SaveList::Cancel(s64 now_ms) {
    if (active_) {
        Finish(2, -1, now_ms);
    }
}

// Confirm, BackOut and Cancel all end here, so the result, both open flags and the input hold
// change together. Closing at 5000 ms holds the input until 5300 ms. The rows stay stored until
// the next Begin.
void SaveList::Finish(int result, int row, s64 now_ms) {
    state_ = result;
    picked_ = result == 1 ? row : -1;
    active_ = false;
    shown_.store(false);
    hold_until_ms_.store(now_ms + kInputHoldMs);
}

// When backing out is not allowed the list stays open, yet Event still takes the key or button.
void SaveList::BackOut(s64 now_ms) {
    if (can_back_) {
        Finish(2, -1, now_ms);
    }
}

void SaveList::Move(int step) {
    if (entries_.empty()) {
        return;
    }
    // The selection stops at the ends and does not wrap: in a list of 4 rows, a step of 5 from row
    // 1 lands on row 3.
    selected_ = std::clamp(selected_ + step, 0, static_cast<int>(entries_.size()) - 1);
    scroll_ = true;
}

// One push of the left stick moves one row; the stick must come back near the centre before the
// same direction moves again.
void SaveList::StickStep(int value) {
    constexpr int kOuter = 16000, kInner = 7999;
    // Pushing to -20000 moves up once. Easing to -12000 gives direction 0 but lies between the two
    // limits, so stick_ stays -1 and a second push to -20000 does nothing; falling to -5000 rearms
    // it. A jump straight to 20000 moves down at once.
    const int d = value < -kOuter ? -1 : value > kOuter ? 1 : 0;
    if (d == stick_) {
        return;
    }
    const int magnitude = std::abs(value);
    if (magnitude > kOuter) {
        stick_ = d;
        Move(d);
    } else if (magnitude <= kInner) {
        stick_ = d;
    }
}

int SaveList::RowAt(float x, float y) const {
    // Rows scrolled out of view keep rectangles that lie outside the scrolling region, so the
    // region is tested first.
    if (!clip_.Contains(x, y)) {
        return -1;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].Contains(x, y)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool SaveList::Event(const SDL_Event& event, float density, s64 now_ms) {
    if (!active_) {
        return false;
    }
    switch (event.type) {
    case SDL_KEYDOWN: {
        // A held arrow key keeps moving the selection, but a repeat never confirms or backs out: a
        // key still held from before the list opened must not close it.
        const bool repeat = event.key.repeat != 0;
        switch (event.key.keysym.sym) {
        case SDLK_INSERT:
            return false; // the menu opens over the list
        case SDLK_UP:
        case SDLK_w:
            Move(-1);
            break;
        case SDLK_DOWN:
        case SDLK_s:
            Move(1);
            break;
        case SDLK_PAGEUP:
            Move(-5);
            break;
        case SDLK_PAGEDOWN:
            Move(5);
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
        case SDLK_SPACE:
            if (!repeat) {
                Confirm(now_ms);
            }
            break;
        case SDLK_ESCAPE:
        case SDLK_BACKSPACE:
            if (!repeat) {
                BackOut(now_ms);
            }
            break;
        default:
            break;
        }
        // Keys without a meaning here are taken as well, since the list is modal.
        return true;
    }
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
        return true;
    case SDL_MOUSEMOTION: {
        if (const int row = RowAt(event.motion.x * density, event.motion.y * density); row >= 0) {
            // Hovering does not set scroll_; otherwise the rows would slide under the pointer and
            // select another one.
            selected_ = row;
        }
        return true;
    }
    case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT) {
            if (const int row = RowAt(event.button.x * density, event.button.y * density); row >= 0) {
                selected_ = row;
                Confirm(now_ms);
            }
        } else if (event.button.button == SDL_BUTTON_RIGHT) {
            BackOut(now_ms);
        }
        return true;
    case SDL_MOUSEBUTTONUP:
        return true;
    case SDL_MOUSEWHEEL:
        if (event.wheel.y > 0) {
            Move(-1);
        } else if (event.wheel.y < 0) {
            Move(1);
        }
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        const u8 button = event.cbutton.button;
        if (button == SDL_CONTROLLER_BUTTON_LEFTSTICK || button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
            return false; // L3+R3 opens the menu over the list
        }
        // Releases are taken without any effect, so that they match the presses the list took.
        if (event.type == SDL_CONTROLLERBUTTONUP) {
            return true;
        }
        switch (button) {
        case SDL_CONTROLLER_BUTTON_A:
            Confirm(now_ms);
            break;
        case SDL_CONTROLLER_BUTTON_B:
            BackOut(now_ms);
            break;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER:
            Move(-5);
            break;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER:
            Move(5);
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_UP:
            Move(-1);
            break;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
            Move(1);
            break;
        default:
            break;
        }
        return true;
    }
    case SDL_CONTROLLERAXISMOTION:
        if (event.caxis.axis == SDL_CONTROLLER_AXIS_LEFTY) {
            StickStep(event.caxis.value);
        }
        return true;
    default:
        return false;
    }
}

void SaveList::Draw(float scale) {
    const float s = scale;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const float width = 0.46f * vp->WorkSize.x;
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + 0.5f * vp->WorkSize.x, vp->WorkPos.y + 0.5f * vp->WorkSize.y),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum widths fix the width, which leaves the automatic resize to change
    // just the height.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
    ImGui::SetNextWindowBgAlpha(0.94f);
    if (ImGui::Begin("##save_list", nullptr, kBoxFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::SetWindowFontScale(1.3f);
        ImGui::PushStyleColor(ImGuiCol_Text, kHeadingColor);
        ImGui::TextUnformatted(heading_.c_str());
        ImGui::PopStyleColor();
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();

        const std::size_t rows = entries_.size();
        const float line = ImGui::GetTextLineHeightWithSpacing();
        const float pad = 6.0f * s;
        // Before any row has been measured the height is a guess of 4.5 text lines and two pads
        // per row. Later frames use the span from the first to the last rectangle, which scrolling
        // does not change because it shifts both alike.
        float height = (4.5f * line + 2.0f * pad) * static_cast<float>(rows);
        if (rows_.size() == rows && rows > 0 && rows_.back().y1 > 0.0f) {
            height = rows_.back().y1 - rows_.front().y0 + 2.0f * ImGui::GetStyle().WindowPadding.y;
        }
        height = std::min(0.55f * vp->WorkSize.y, height);
        // Dear ImGui gets no input for this region; selection and scrolling come from Event alone.
        if (ImGui::BeginChild("##saves", ImVec2(0.0f, height), false,
                              ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav)) {
            const ImVec2 clip_min = ImGui::GetWindowPos();
            const ImVec2 clip_size = ImGui::GetWindowSize();
            clip_ = {clip_min.x, clip_min.y, clip_min.x + clip_size.x, clip_min.y + clip_size.y};
            rows_.assign(rows, Rect{});
            ImDrawList* draw = ImGui::GetWindowDrawList();
            for (std::size_t i = 0; i < rows; ++i) {
                const SaveEntry& e = entries_[i];
                const bool selected = static_cast<int>(i) == selected_;
                if (selected && scroll_) {
                    // The position is made relative to the window, and 0.5 asks for the row at the
                    // middle. Clearing the flag makes this happen once per move.
                    ImGui::SetScrollFromPosY(ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y, 0.5f);
                    scroll_ = false;
                }
                const ImVec2 p0 = ImGui::GetCursorScreenPos();
                const float w = ImGui::GetContentRegionAvail().x;
                // The highlight needs the row's height, known only after its text is laid out. The
                // text therefore goes to channel 1 first, the highlight to channel 0 afterwards,
                // and the merge puts channel 0 underneath.
                draw->ChannelsSplit(2);
                draw->ChannelsSetCurrent(1);
                ImGui::BeginGroup();
                ImGui::Dummy(ImVec2(w, pad));
                ImGui::Indent(2.0f * pad);
                ImGui::SetWindowFontScale(1.2f);
                if (!e.dir.empty()) {
                    ImGui::TextUnformatted(e.title.c_str());
                } else {
                    ImGui::TextColored(kHeadingColor, "+  %s", e.title.c_str());
                }
                ImGui::SetWindowFontScale(1.0f);
                if (!e.subtitle.empty()) {
                    ImGui::TextUnformatted(e.subtitle.c_str());
                }
                if (!e.detail.empty()) {
                    // Without a line break find returns npos, and substr then yields the whole
                    // text.
                    const std::string first = e.detail.substr(0, e.detail.find('\n'));
                    // The text goes through "%s" so that a percent sign in it is not read as a
                    // format.
                    ImGui::TextDisabled("%s", first.c_str());
                }
                if (e.mtime > 0) {
                    ImGui::TextDisabled("%s", LocalTime(e.mtime).c_str());
                }
                ImGui::Unindent(2.0f * pad);
                ImGui::Dummy(ImVec2(w, pad));
                ImGui::EndGroup();
                const ImVec2 p1(p0.x + w, ImGui::GetItemRectMax().y);
                draw->ChannelsSetCurrent(0);
                if (selected) {
                    draw->AddRectFilled(p0, p1, IM_COL32(200, 160, 90, 70), 4.0f * s);
                    draw->AddRect(p0, p1, IM_COL32(220, 180, 110, 200), 4.0f * s, 0, 1.5f * s);
                }
                draw->ChannelsMerge();
                rows_[i] = {p0.x, p0.y, p1.x, p1.y};
            }
        }
        // EndChild and End must run whatever BeginChild and Begin returned, hence their place
        // outside the conditions.
        ImGui::EndChild();
        ImGui::Separator();
        ImGui::TextDisabled("Up / Down to choose, Enter or Cross (A) = OK%s",
                            can_back_ ? ", Esc or Circle (B) = back" : "");
    }
    ImGui::End();
}

} // namespace KqOverlay
