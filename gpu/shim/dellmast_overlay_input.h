// The overlay's input between two of its frames. Dear ImGui 1.86 reads keys, mouse buttons and pad
// navigation as held state once a frame, so a press and its release between two frames (a quick
// tap at a low frame rate) would never be seen, and text typed around a Backspace would be applied
// out of order. The window thread queues every event; each frame takes the events it can apply
// without losing one and leaves the rest for the frames after.
//
// Not thread-safe: the overlay calls every member under its `imgui_mutex` (the window thread
// pushes, the present thread takes frames).
#pragma once

#include <array>
#include <bitset>
#include <cstddef>

#include "common/types.h"

namespace KqOverlay {

struct InputEvent {
    enum class Kind : u8 { Key, Text, MouseButton, MousePos, PadButton };
    static constexpr u8 kCtrl = 1, kShift = 2, kAlt = 4;
    static constexpr int kKeySlots = 512;    // Dear ImGui 1.86's KeysDown
    static constexpr int kMouseButtons = 5;  // its MouseDown
    static constexpr int kPadButtons = 32;   // rows of the overlay's pad table

    Kind kind = Kind::Key;
    bool down = false;            // Key, MouseButton, PadButton
    int index = 0;                // Key: IO key slot; MouseButton: Dear ImGui button; PadButton: table row
    u8 mods = 0;                  // Key: the modifiers held with it (kCtrl, kShift, kAlt)
    float x = 0.0f, y = 0.0f;     // MouseButton, MousePos: the pointer in window pixels
    std::array<char, 32> text{};  // Text: UTF-8, NUL-terminated (an SDL text event's size)

    static InputEvent Key(int slot, bool down, u8 mods);
    static InputEvent Mouse(int button, bool down, float x, float y);
    static InputEvent Pointer(float x, float y);
    static InputEvent Pad(int row, bool down);
    /// Text longer than 31 bytes is cut at the last whole UTF-8 character that fits.
    static InputEvent Typed(const char* utf8);
};

/// A first-in first-out queue of input events handed out frame by frame. A frame takes the events
/// in order and stops before the first one that would
/// - press or release a key, pad button or mouse button that this frame already changed;
/// - change a key or pad button after text or a mouse button change of this frame;
/// - add text after a key, pad or mouse button change of this frame;
/// - move the pointer after a mouse button change of this frame (a click stays where it was made
///   for the frame that sees it; a move before the click goes with it).
/// So every press is held for at least one frame and every release is seen, and text keeps its
/// order with the keys that edit it. Events that change nothing (key repeats) never split a frame.
class InputQueue {
public:
    static constexpr std::size_t kCapacity = 256;

    /// Queues `event`. When the queue is full the oldest event is dropped (a flood while no frame
    /// is drawn; the next press or release of a key brings its state back).
    void Push(const InputEvent& event);

    /// Removes the events of the next frame and hands each to `apply`, in order. `apply` must not
    /// call back into the queue.
    template <typename Apply>
    void TakeFrame(Apply&& apply) {
        Frame frame;
        while (count_ != 0 && frame.Take(*this, events_[head_])) {
            apply(static_cast<const InputEvent&>(events_[head_]));
            head_ = (head_ + 1) % kCapacity;
            --count_;
        }
    }

    /// Drops every queued event and forgets what is held (the overlay let go of its input).
    void Clear();
    std::size_t Size() const { return count_; }

private:
    // What one frame has changed so far; Take records `event` when the frame may apply it.
    struct Frame {
        std::bitset<InputEvent::kKeySlots> keys;
        std::bitset<InputEvent::kPadButtons> pads;
        std::bitset<InputEvent::kMouseButtons> mouse;
        bool text = false;
        bool Take(InputQueue& queue, const InputEvent& event);
    };

    std::array<InputEvent, kCapacity> events_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    // The held state as the events taken so far leave it.
    std::bitset<InputEvent::kKeySlots> keys_held_;
    std::bitset<InputEvent::kPadButtons> pads_held_;
    std::bitset<InputEvent::kMouseButtons> mouse_held_;
};

} // namespace KqOverlay
