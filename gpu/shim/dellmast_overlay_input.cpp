/*
 * Builds input events and decides, one at a time, which of them the current overlay frame may
 * apply. Events go into a ring buffer through Push; TakeFrame offers the oldest one to
 * Frame::Take, and a refusal ends the frame with that event still at the head. Take updates the
 * queue's held state as it accepts, so acceptance and application have to follow the same order.
 */
#include "shim/dellmast_overlay_input.h"

#include <cstring>

namespace KqOverlay {

InputEvent InputEvent::Key(int slot, bool down, u8 mods) {
    InputEvent e;
    e.kind = Kind::Key;
    e.index = slot;
    e.down = down;
    e.mods = mods;
    return e;
}

InputEvent InputEvent::Mouse(int button, bool down, float x, float y) {
    InputEvent e;
    e.kind = Kind::MouseButton;
    e.index = button;
    e.down = down;
    e.x = x;
    e.y = y;
    return e;
}

InputEvent InputEvent::Pointer(float x, float y) {
    InputEvent e;
    e.kind = Kind::MousePos;
    e.x = x;
    e.y = y;
    return e;
}

InputEvent InputEvent::Pad(int row, bool down) {
    InputEvent e;
    e.kind = Kind::PadButton;
    e.index = row;
    e.down = down;
    return e;
}

InputEvent InputEvent::Typed(const char* utf8) {
    InputEvent e;
    e.kind = Kind::Text;
    std::size_t length = std::strlen(utf8);
    if (length >= e.text.size()) {
        length = e.text.size() - 1;
        // Back to the start of the character the cut would split.
        while (length > 0 && (static_cast<u8>(utf8[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    // The array starts zeroed and length is at most 31 here, so a NUL always follows the copied
    // bytes.
    std::memcpy(e.text.data(), utf8, length);
    return e;
}

void InputQueue::Push(const InputEvent& event) {
    if (count_ == kCapacity) {
        // Moving the head on frees one slot, and the write below then lands where the dropped
        // event was.
        head_ = (head_ + 1) % kCapacity;
        --count_;
    }
    events_[(head_ + count_) % kCapacity] = event;
    ++count_;
}

void InputQueue::Clear() {
    head_ = 0;
    count_ = 0;
    keys_held_.reset();
    pads_held_.reset();
    mouse_held_.reset();
}

bool InputQueue::Frame::Take(InputQueue& queue, const InputEvent& e) {
    const bool any_button = keys.any() || pads.any() || mouse.any();
    // A button event: whether it changes the held state, and the frame's record of it.
    const auto button = [&](auto& held, auto& changed, bool blocked) {
        // A negative index becomes a huge value in this cast, so the single bound check below
        // covers it too.
        const std::size_t i = static_cast<std::size_t>(e.index);
        if (i >= held.size()) {
            return true; // no such button: applied, changes nothing here
        }
        if (held[i] == e.down) {
            return true;
        }
        // For a quick tap, the press sets changed[i] and the release is refused here; the next
        // frame starts with an empty record and takes it.
        if (changed[i] || blocked) {
            return false;
        }
        held[i] = e.down;
        changed[i] = true;
        return true;
    };
    switch (e.kind) {
    case InputEvent::Kind::Key:
        return button(queue.keys_held_, keys, text || mouse.any());
    case InputEvent::Kind::PadButton:
        return button(queue.pads_held_, pads, text || mouse.any());
    case InputEvent::Kind::MouseButton:
        return button(queue.mouse_held_, mouse, false);
    case InputEvent::Kind::MousePos:
        return mouse.none();
    case InputEvent::Kind::Text:
        if (any_button) {
            return false;
        }
        text = true;
        return true;
    }
    return true;
}

} // namespace KqOverlay
