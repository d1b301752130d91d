// The input-mapping file "input.ini": where it lives, its default text, and the parser that turns
// it into an `InputConfig` (which host inputs press which pad outputs, mouse-look parameters, dead
// zones, stick shaping and the two hotkeys).
//
// Plain functions over plain records: a parsed record is immutable and may be copied as a whole.
// The parser keeps no state and takes no lock; loading touches only the file it is given. Key
// names become scancodes through SDL's keyboard layout while SDL video runs (else the US layout),
// so a parse may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum InputOutput : int32_t {
    OUT_CROSS = 0,
    OUT_CIRCLE,
    OUT_SQUARE,
    OUT_TRIANGLE,
    OUT_L1,
    OUT_R1,
    OUT_L2,
    OUT_R2,
    OUT_L3,
    OUT_R3,
    OUT_OPTIONS,
    OUT_PAD_UP,
    OUT_PAD_DOWN,
    OUT_PAD_LEFT,
    OUT_PAD_RIGHT,
    OUT_TOUCHPAD_LEFT,
    OUT_TOUCHPAD_CENTER,
    OUT_TOUCHPAD_RIGHT,
    OUT_AXIS_LEFT_X_MINUS,
    OUT_AXIS_LEFT_X_PLUS,
    OUT_AXIS_LEFT_Y_MINUS,
    OUT_AXIS_LEFT_Y_PLUS,
    OUT_AXIS_RIGHT_X_MINUS,
    OUT_AXIS_RIGHT_X_PLUS,
    OUT_AXIS_RIGHT_Y_MINUS,
    OUT_AXIS_RIGHT_Y_PLUS,
    OUT_AXIS_LEFT_X,
    OUT_AXIS_LEFT_Y,
    OUT_AXIS_RIGHT_X,
    OUT_AXIS_RIGHT_Y,
    OUT_LEFTJOYSTICK_HALFMODE,
    OUT_RIGHTJOYSTICK_HALFMODE,
    OUT_HOTKEY_MOUSE_TOGGLE,
    OUT_HOTKEY_RELOAD,
    OUT_COUNT,
};

// Kinds 1 to 4 are digital. Values: scancode, mouse button 1..5, wheel direction 0..3 (up, down,
// left, right), SDL game-controller button, SDL game-controller axis.
enum InputKind : int32_t {
    IN_NONE = 0,
    IN_KEY = 1,
    IN_MOUSE_BUTTON = 2,
    IN_MOUSE_WHEEL = 3,
    IN_CBUTTON = 4,
    IN_AXIS = 5,
    IN_AXIS_HALF = 6,
};

struct InputComboPart {
    InputKind kind;
    int32_t value;
};

// A main input and up to two extra parts that must be held with it (a combination).
struct InputBinding {
    InputKind kind;
    int32_t value;
    int8_t half_sign; // +1 or -1 for IN_AXIS_HALF, else 0
    uint8_t extra_count;
    InputComboPart extra[2];
};

inline constexpr int kInputMaxBindings = 4;

struct InputBindingTable {
    InputBinding bindings[OUT_COUNT][kInputMaxBindings]; // in file order
    uint8_t binding_count[OUT_COUNT];
};

struct MouseParams {
    float deadzone_offset;
    float speed;
    float speed_offset;
    int stick; // 0 off, 1 the mouse drives the left stick, 2 the right
    int camera_direct;
    float camera_sensitivity;
    int invert_x;
    int invert_y;
    float sensitivity_y;
    int camera_sync;
};

struct AxisDeadzone {
    int inner;
    int outer;
};

enum : int {
    DEADZONE_LEFT_STICK = 0,
    DEADZONE_RIGHT_STICK = 1,
    DEADZONE_L2 = 2,
    DEADZONE_R2 = 3,
};

// Why a line was ignored.
enum InputIgnore : uint8_t {
    IGNORE_NO_EQUALS = 1,     // no '='
    IGNORE_EMPTY_SIDE,        // nothing before or after '='
    IGNORE_TOO_LONG,          // a name or value of 48 characters or more
    IGNORE_BAD_SETTING,       // a setting's value it cannot take
    IGNORE_UNKNOWN_OUTPUT,    // neither a setting nor an output name
    IGNORE_TOO_MANY_INPUTS,   // more than three inputs
    IGNORE_EMPTY_INPUT,       // an empty input between commas
    IGNORE_UNKNOWN_INPUT,     // an input name that is not known
    IGNORE_RESERVED_KEY,      // F9, Insert or a hotkey
    IGNORE_NOT_DIGITAL,       // a combination with an axis in it
    IGNORE_REPEATED_INPUT,    // a combination with the same input twice
    IGNORE_TOO_MANY_BINDINGS, // an output that already has four bindings
};

// An ignored line: its number in the file (from 1) and why.
struct InputIgnoredLine {
    uint32_t line;
    InputIgnore reason;
};
inline constexpr int kInputIgnoredKept = 64;

struct InputConfig {
    InputBindingTable table;
    MouseParams mouse;
    AxisDeadzone deadzone[4];
    int stick_socd_last;
    int stick_release_delay_ms;
    int stick_circular;
    int stick_turn_rate; // degrees per second
    int32_t toggle_scancode;
    int32_t reload_scancode;
    unsigned warnings; // lines ignored while parsing
    InputIgnoredLine ignored[kInputIgnoredKept]; // the first of them, in the order found
};

// The file's path: `KQ_INPUT_CONFIG` when set and not empty, else "input.ini" in the folder of
// `KQ_CONFIG` (or the working folder). 0 when it does not fit `size`.
int input_config_path(char* buffer, size_t size);

// Reads (creating it with the default text when it does not exist) and parses the file; adds the
// default controller or keyboard block once to a file that lacks such bindings. Each ignored line
// is printed on standard output with its number, the reason and its text ("Input config: <path>
// line <n> ignored (<reason>): <text>"). The file is only ever replaced whole (through a copy
// beside it, "<path>.tmp", which a killed run may leave and the next load removes). 1 when the
// file was read, 0 (with the built-in defaults in `config`) when it could not be opened or created.
int input_config_load(InputConfig* config, const char* path);

// The words for a reason a line was ignored ("no '='", "unknown input name", ...).
const char* input_ignore_text(InputIgnore reason);

// The record parsed from the default text.
void input_config_defaults(InputConfig* config);

// Parses `text` (NUL-terminated) in two passes, settings then bindings; returns 1.
int input_config_parse(InputConfig* config, const char* text);

// The text written to a missing file (1472 bytes).
const char* input_config_default_text();

int input_output_from_name(const char* name, InputOutput* output);
// "?" for a value that is not an output.
const char* input_output_name(InputOutput output);

// For a binding made only of keys, mouse buttons and wheel directions: their names joined by '+'
// (main input first); 1 on success, 0 for a gamepad input or when the text does not fit.
int input_binding_keyboard_text(const InputBinding* binding, char* buffer, size_t size);

// The scancode a key name has now, or 0 (used by tests and the prompts).
int32_t input_key_scancode(const char* name);
