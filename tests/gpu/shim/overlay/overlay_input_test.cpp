// The overlay's input queue on its own: which events each frame takes, so that every press is
// held for a frame, every release is seen and text keeps its order with the keys that edit it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shim/dellmast_overlay_input.h"

namespace overlay_input_test {

using KqOverlay::InputEvent;
using KqOverlay::InputQueue;

constexpr int kDown = 20, kBackspace = 11, kCtrl = 30;

// One frame's events, written "key 20 down", "text ab", "mouse 0 down at 5,6", "pointer 5,6", "pad 3 up".
std::string Describe(const InputEvent& e) {
    const std::string state = e.down ? " down" : " up";
    switch (e.kind) {
    case InputEvent::Kind::Key:
        return "key " + std::to_string(e.index) + state;
    case InputEvent::Kind::Text:
        return "text " + std::string(e.text.data());
    case InputEvent::Kind::MouseButton:
        return "mouse " + std::to_string(e.index) + state + " at " + std::to_string(int(e.x)) + "," +
               std::to_string(int(e.y));
    case InputEvent::Kind::MousePos:
        return "pointer " + std::to_string(int(e.x)) + "," + std::to_string(int(e.y));
    case InputEvent::Kind::PadButton:
        return "pad " + std::to_string(e.index) + state;
    }
    return "?";
}

// Every frame until the queue is empty, each frame's events joined by "; ".
std::vector<std::string> Frames(InputQueue& queue) {
    std::vector<std::string> frames;
    // The limit of 100 ends the loop if a frame ever takes nothing, so the comparison fails
    // instead of the test hanging.
    while (queue.Size() != 0 && frames.size() < 100) {
        std::string frame;
        queue.TakeFrame([&](const InputEvent& e) { frame += (frame.empty() ? "" : "; ") + Describe(e); });
        frames.push_back(frame);
    }
    return frames;
}

// A frame ends before an event that would change a key or button already changed in that frame,
// and also where mouse, key and text events must stay in sequence. Joining each frame's events
// into one string lets a case check both the grouping and the order.
TEST(OverlayInput, EachFrameTakesWhatItCanApplyWithoutLosingAnEvent) {
    struct Case {
        const char* what;
        std::vector<InputEvent> events;
        std::vector<std::string> frames;
    };
    const auto key = [](int slot, bool down) { return InputEvent::Key(slot, down, 0); };
    // In the second case Ctrl and Down go down together. Down's release would be its second
    // change, so it opens a new frame, and Ctrl's release can join it there. In the last case pad
    // button 3 and key 3 share a number but are tracked apart, so both presses fit in one frame.
    const Case cases[] = {
        {"three taps of one key between two frames: each press and release gets a frame",
         {key(kDown, true), key(kDown, false), key(kDown, true), key(kDown, false), key(kDown, true),
          key(kDown, false)},
         {"key 20 down", "key 20 up", "key 20 down", "key 20 up", "key 20 down", "key 20 up"}},
        {"different keys change together",
         {key(kCtrl, true), key(kDown, true), key(kDown, false), key(kCtrl, false)},
         {"key 30 down; key 20 down", "key 20 up; key 30 up"}},
        {"repeats change nothing and never split a frame",
         {key(kDown, true), key(kDown, true), key(kDown, true), key(kDown, false)},
         {"key 20 down; key 20 down; key 20 down", "key 20 up"}},
        {"text keeps its order with the Backspace between it",
         {InputEvent::Typed("a"), InputEvent::Typed("b"), key(kBackspace, true), key(kBackspace, false),
          InputEvent::Typed("c")},
         {"text a; text b", "key 11 down", "key 11 up", "text c"}},
        {"a click at a new place: the move goes with the press, the next move waits for the release frame",
         {InputEvent::Pointer(5, 6), InputEvent::Mouse(0, true, 7, 8), InputEvent::Pointer(9, 9),
          InputEvent::Mouse(0, false, 9, 9), InputEvent::Mouse(1, true, 9, 9)},
         {"pointer 5,6; mouse 0 down at 7,8", "pointer 9,9; mouse 0 up at 9,9; mouse 1 down at 9,9"}},
        {"a key after a click waits, and text after it too",
         {InputEvent::Mouse(0, true, 1, 1), key(kDown, true), InputEvent::Typed("x")},
         {"mouse 0 down at 1,1", "key 20 down", "text x"}},
        {"pad buttons tap like keys, beside keys of the same number",
         {InputEvent::Pad(3, true), key(3, true), InputEvent::Pad(3, false)},
         {"pad 3 down; key 3 down", "pad 3 up"}},
    };
    for (const Case& c : cases) {
        // Each case gets its own queue, because a key left held, as in the click and pad cases,
        // would change how the next case splits.
        InputQueue queue;
        for (const InputEvent& e : c.events) {
            queue.Push(e);
        }
        EXPECT_EQ(Frames(queue), c.frames) << c.what;
    }
}

TEST(OverlayInput, HeldStateCarriesOverFramesUntilCleared) {
    InputQueue queue;
    queue.Push(InputEvent::Key(kDown, true, 0));
    // Draining the queue does not release the key: it stays held for the events pushed next.
    EXPECT_EQ(Frames(queue), std::vector<std::string>{"key 20 down"});
    // Still held: a second press changes nothing, so the release goes with it.
    queue.Push(InputEvent::Key(kDown, true, 0));
    queue.Push(InputEvent::Key(kDown, false, 0));
    // On a fresh queue the same two events would need two frames, as the press would then be a
    // change.
    EXPECT_EQ(Frames(queue), std::vector<std::string>{"key 20 down; key 20 up"});

    queue.Push(InputEvent::Key(kDown, true, 0));
    EXPECT_EQ(Frames(queue).size(), 1u);
    // Leaves one event queued while Down is held, so Clear has both to remove.
    queue.Push(InputEvent::Key(kBackspace, true, 0));
    queue.Clear(); // the overlay let go of everything: nothing queued, nothing held
    EXPECT_EQ(queue.Size(), 0u);
    queue.Push(InputEvent::Key(kDown, false, 0));
    queue.Push(InputEvent::Key(kDown, true, 0));
    // Had Clear kept Down as held, the release would count as a change and the press would move to
    // a second frame.
    EXPECT_EQ(Frames(queue), std::vector<std::string>{"key 20 up; key 20 down"}) << "the release changed nothing";
}

TEST(OverlayInput, AFullQueueDropsTheOldestAndLongTextIsCutAtACharacter) {
    InputQueue queue;
    // The ten pushes beyond the capacity push out positions 0 to 9, so the oldest one left is 10.
    for (int i = 0; i < static_cast<int>(InputQueue::kCapacity) + 10; ++i) {
        queue.Push(InputEvent::Pointer(static_cast<float>(i), 0));
    }
    EXPECT_EQ(queue.Size(), InputQueue::kCapacity);
    std::string first;
    queue.TakeFrame([&](const InputEvent& e) {
        // Describe never returns an empty string, so only the first event of the frame is stored.
        if (first.empty()) {
            first = Describe(e);
        }
    });
    EXPECT_EQ(first, "pointer 10,0");
    EXPECT_EQ(queue.Size(), 0u) << "pointer moves all go in one frame";

    // 30 ASCII bytes and a two-byte character do not fit 31 bytes: the character goes whole.
    const std::string thirty(30, 'x');
    // 30 + 2 bytes is one too many for 31; cutting at byte 31 would leave half a character.
    EXPECT_EQ(std::string(InputEvent::Typed((thirty + "\xc3\xa9").c_str()).text.data()), thirty);
    // Here 30 + 1 bytes fill the 31 exactly, and the two-byte character after them is dropped
    // whole.
    EXPECT_EQ(std::string(InputEvent::Typed((thirty + "y\xc3\xa9").c_str()).text.data()), thirty + "y");
    // A three-byte character that fits passes through unchanged.
    EXPECT_EQ(std::string(InputEvent::Typed("\xe2\x9c\x93").text.data()), "\xe2\x9c\x93");
}

} // namespace overlay_input_test
