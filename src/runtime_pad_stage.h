// The pad library's diagnostic stage: recording the pad state the game receives (`KQ_PAD_RECORD`,
// toggled by F9), replaying a recording (`KQ_PAD_REPLAY`), and injecting buttons, stick values and
// touchpad clicks from a watched text file (`KQ_PAD_FILE`, whose "replay" token starts a replay).
// Without any of the three variables the stage changes nothing.
//
// Called only under the pad library's lock; the state here is guarded by it. The parsers are pure
// functions, for the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

struct PadData;

// One recorded sample; the text form is "ms buttons lx ly rx ry l2 r2", one per line.
struct PadSample {
    uint32_t ms;
    uint32_t buttons;
    uint8_t axes[4]; // left_x, left_y, right_x, right_y
    uint8_t l2;
    uint8_t r2;
    uint8_t zero[2];
};
static_assert(sizeof(PadSample) == 16);

// What the injection file asks for.
struct PadInjection {
    uint32_t buttons;
    int stick[4];   // -1: not set
    int touch_side; // -1 none, 0 left, 1 right
    bool replay;    // the file holds "replay"
};

// Samples from a recording's text until a line does not give eight numbers; stick and trigger values
// keep their low 8 bits. A malloc'd array (null for none) with its count through `count`; an array
// that cannot grow keeps what was read.
PadSample* pad_replay_parse(const char* text, size_t size, size_t* count);

// The injection file's tokens.
PadInjection pad_injection_parse(const char* text, size_t size);

// Runs recording, the injection file, replay and the injected values on `data`, in that order.
// `keys` is the keyboard state by scancode, or null.
void pad_stage_run(PadData* data, uint64_t now_us, const uint8_t* keys);

// Tests only: closes the recording, forgets the replay, the injection and the variables read.
void pad_stage_reset();
