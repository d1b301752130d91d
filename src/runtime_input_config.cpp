/*
 * Turns the text of an input config into an InputConfig: settings, hotkeys and, for each output, a
 * short list of bindings. Text goes through the line parser twice, first for settings and hotkeys
 * and then for bindings, so that a binding can be checked against hotkeys set further down. Lines
 * that cannot be used are counted and partly kept with a reason, then printed by the loader.
 * Loading also creates a missing file and adds default blocks where controller or keyboard
 * bindings are absent. Key names become scancodes through SDL's current layout while its video
 * runs, so the time of parsing matters.
 */
#include "runtime_input_config.h"

#include "runtime_file.h"

#include <SDL2/SDL.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Indexed by InputOutput in both directions: input_output_from_name casts the row number to the
// enum and input_output_name reads the row back. The order must therefore follow the enum, and a
// new output needs its name at the same position; a missing row would be a null pointer that Same
// would then read.
constexpr const char* kOutputNames[OUT_COUNT] = {
    "cross",
    "circle",
    "square",
    "triangle",
    "l1",
    "r1",
    "l2",
    "r2",
    "l3",
    "r3",
    "options",
    "pad_up",
    "pad_down",
    "pad_left",
    "pad_right",
    "touchpad_left",
    "touchpad_center",
    "touchpad_right",
    "axis_left_x_minus",
    "axis_left_x_plus",
    "axis_left_y_minus",
    "axis_left_y_plus",
    "axis_right_x_minus",
    "axis_right_x_plus",
    "axis_right_y_minus",
    "axis_right_y_plus",
    "axis_left_x",
    "axis_left_y",
    "axis_right_x",
    "axis_right_y",
    "leftjoystick_halfmode",
    "rightjoystick_halfmode",
    "hotkey_toggle_mouse_to_joystick",
    "hotkey_reload_inputs",
};

// A key name with its key code and the scancode it has on a US layout (used while SDL video, and
// with it the host's layout, is not running).
struct KeyName {
    // Compared without regard to case, and written back by input_binding_keyboard_text.
    const char* name;
    // Looked up in the host's layout while SDL video runs, so it follows the character on the key
    // and not its position.
    SDL_Keycode key;
    SDL_Scancode us_scancode;
};

// Two arguments are needed because SDL spells the two constants differently: KEY("a", a, A) gives
// SDLK_a with SDL_SCANCODE_A, and KEY("grave", BACKQUOTE, GRAVE) gives SDLK_BACKQUOTE with
// SDL_SCANCODE_GRAVE.
#define KEY(n, k, s) {n, SDLK_##k, SDL_SCANCODE_##s}
// Row order matters where two names share a key. Both "lmeta" and "lwin" parse to the left GUI
// key, but the way back from scancode to name takes the first row that fits, so such a binding is
// shown as "lmeta".
constexpr KeyName kKeyNames[] = {
    KEY("a", a, A), KEY("b", b, B), KEY("c", c, C), KEY("d", d, D), KEY("e", e, E), KEY("f", f, F),
    KEY("g", g, G), KEY("h", h, H), KEY("i", i, I), KEY("j", j, J), KEY("k", k, K), KEY("l", l, L),
    KEY("m", m, M), KEY("n", n, N), KEY("o", o, O), KEY("p", p, P), KEY("q", q, Q), KEY("r", r, R),
    KEY("s", s, S), KEY("t", t, T), KEY("u", u, U), KEY("v", v, V), KEY("w", w, W), KEY("x", x, X),
    KEY("y", y, Y), KEY("z", z, Z),
    KEY("0", 0, 0), KEY("1", 1, 1), KEY("2", 2, 2), KEY("3", 3, 3), KEY("4", 4, 4), KEY("5", 5, 5),
    KEY("6", 6, 6), KEY("7", 7, 7), KEY("8", 8, 8), KEY("9", 9, 9),
    KEY("f1", F1, F1), KEY("f2", F2, F2), KEY("f3", F3, F3), KEY("f4", F4, F4), KEY("f5", F5, F5),
    KEY("f6", F6, F6), KEY("f7", F7, F7), KEY("f8", F8, F8), KEY("f9", F9, F9), KEY("f10", F10, F10),
    KEY("f11", F11, F11), KEY("f12", F12, F12),
    KEY("escape", ESCAPE, ESCAPE), KEY("backspace", BACKSPACE, BACKSPACE), KEY("delete", DELETE, DELETE),
    KEY("insert", INSERT, INSERT), KEY("home", HOME, HOME), KEY("end", END, END),
    KEY("pgup", PAGEUP, PAGEUP), KEY("pgdown", PAGEDOWN, PAGEDOWN), KEY("tab", TAB, TAB),
    KEY("capslock", CAPSLOCK, CAPSLOCK), KEY("enter", RETURN, RETURN),
    KEY("lshift", LSHIFT, LSHIFT), KEY("rshift", RSHIFT, RSHIFT), KEY("lctrl", LCTRL, LCTRL),
    KEY("rctrl", RCTRL, RCTRL), KEY("lalt", LALT, LALT), KEY("ralt", RALT, RALT),
    KEY("lmeta", LGUI, LGUI), KEY("rmeta", RGUI, RGUI), KEY("lwin", LGUI, LGUI), KEY("rwin", RGUI, RGUI),
    KEY("space", SPACE, SPACE), KEY("up", UP, UP), KEY("down", DOWN, DOWN), KEY("left", LEFT, LEFT),
    KEY("right", RIGHT, RIGHT),
    KEY("kp0", KP_0, KP_0), KEY("kp1", KP_1, KP_1), KEY("kp2", KP_2, KP_2), KEY("kp3", KP_3, KP_3),
    KEY("kp4", KP_4, KP_4), KEY("kp5", KP_5, KP_5), KEY("kp6", KP_6, KP_6), KEY("kp7", KP_7, KP_7),
    KEY("kp8", KP_8, KP_8), KEY("kp9", KP_9, KP_9),
    KEY("kpperiod", KP_PERIOD, KP_PERIOD), KEY("kpcomma", KP_COMMA, KP_COMMA),
    KEY("kpslash", KP_DIVIDE, KP_DIVIDE), KEY("kpasterisk", KP_MULTIPLY, KP_MULTIPLY),
    KEY("kpminus", KP_MINUS, KP_MINUS), KEY("kpplus", KP_PLUS, KP_PLUS), KEY("kpequals", KP_EQUALS, KP_EQUALS),
    KEY("kpenter", KP_ENTER, KP_ENTER),
    KEY("grave", BACKQUOTE, GRAVE), KEY("minus", MINUS, MINUS), KEY("equals", EQUALS, EQUALS),
    KEY("lbracket", LEFTBRACKET, LEFTBRACKET), KEY("rbracket", RIGHTBRACKET, RIGHTBRACKET),
    KEY("backslash", BACKSLASH, BACKSLASH), KEY("semicolon", SEMICOLON, SEMICOLON),
    KEY("apostrophe", QUOTE, APOSTROPHE), KEY("comma", COMMA, COMMA), KEY("period", PERIOD, PERIOD),
    KEY("slash", SLASH, SLASH), KEY("printscreen", PRINTSCREEN, PRINTSCREEN),
    KEY("scrolllock", SCROLLLOCK, SCROLLLOCK), KEY("pausebreak", PAUSE, PAUSE),
};
#undef KEY
// Adding or removing a key name needs this count changed as well, which catches a row lost by
// accident.
static_assert(std::size(kKeyNames) == 106);

// A row of the tables that map a name to one number; what the number means depends on the table it
// stands in.
struct ValueName {
    const char* name;
    int value;
};

// The values are SDL's mouse button numbers, 1 for left to 5 for the second side button.
constexpr ValueName kMouseButtonNames[] = {
    {"leftbutton", 1}, {"middlebutton", 2}, {"rightbutton", 3}, {"sidebuttonback", 4}, {"sidebuttonforward", 5},
};
// These numbers are shared with whatever turns wheel events into inputs, so they must keep their
// meaning: 0 up, 1 down, 2 left, 3 right.
constexpr ValueName kMouseWheelNames[] = {
    {"mousewheelup", 0}, {"mousewheeldown", 1}, {"mousewheelleft", 2}, {"mousewheelright", 3},
};
// SDL game-controller button numbers (the same in SDL3's gamepad API).
constexpr ValueName kCButtonNames[] = {
    {"cross", 0},         {"circle", 1},       {"square", 2},        {"triangle", 3},     {"l1", 9},
    {"r1", 10},           {"l3", 7},           {"r3", 8},            {"options", 6},      {"back", 4},
    {"share", 4},         {"pad_up", 11},      {"pad_down", 12},     {"pad_left", 13},    {"pad_right", 14},
    {"lpaddle_high", 17}, {"lpaddle_low", 19}, {"rpaddle_high", 16}, {"rpaddle_low", 18}, {"l4", 17},
    {"l5", 19},           {"r4", 16},          {"r5", 18},           {"qam", 15},
};
// The values are SDL's controller axis numbers. The triggers stand here and not among the buttons,
// so "l2" and "r2" as inputs are analog and cannot be part of a combination.
constexpr ValueName kAxisNames[] = {
    {"l2", 4}, {"r2", 5}, {"axis_left_x", 0}, {"axis_left_y", 1}, {"axis_right_x", 2}, {"axis_right_y", 3},
};
// One direction of a stick axis as an input of its own.
struct HalfAxisName {
    const char* name;
    int axis;
    // -1 for the minus side of the axis, 1 for the plus side; it ends up in the binding's
    // half_sign, which is 0 for every other kind of input.
    int sign;
};
// Axis numbers match those in kAxisNames, so "axis_left_y_minus" is axis 1 with sign -1.
constexpr HalfAxisName kHalfAxisNames[] = {
    {"axis_left_x_minus", 0, -1},  {"axis_left_x_plus", 0, 1},  {"axis_left_y_minus", 1, -1},
    {"axis_left_y_plus", 1, 1},    {"axis_right_x_minus", 2, -1}, {"axis_right_x_plus", 2, 1},
    {"axis_right_y_minus", 3, -1}, {"axis_right_y_plus", 3, 1},
};

// F9 and Insert are refused both as bindings and as hotkeys, whatever the file says.
constexpr int kScancodeF9 = SDL_SCANCODE_F9;
constexpr int kScancodeInsert = SDL_SCANCODE_INSERT;
// Characters of a line that are looked at, comment included; the rest of a longer line is dropped
// up to its newline.
constexpr size_t kMaxLine = 256;
// A name or a whole value must be shorter than this, so 47 characters is the longest that passes.
// For a combination the limit covers all its inputs and commas together.
constexpr size_t kMaxToken = 48;

// A macro and not a constant, because the text is needed twice: on its own, as the block added to
// a file without key bindings, and pasted by literal concatenation into the middle of
// kDefaultText. Two lines for r3 give that output two separate bindings, either of which is kept.
#define KEYBOARD_BLOCK                                                                                     \
    "# Keyboard\n"                                                                                         \
    "cross = space\n"                                                                                      \
    "circle = lshift\n"                                                                                    \
    "square = e\n"                                                                                         \
    "triangle = v\n"                                                                                       \
    "l1 = 1\n"                                                                                             \
    "r1 = 3\n"                                                                                             \
    "l2 = r\n"                                                                                             \
    "r2 = f\n"                                                                                             \
    "l3 = z\n"                                                                                             \
    "r3 = q\n"                                                                                             \
    "r3 = c\n"                                                                                             \
    "options = enter\n"                                                                                    \
    "pad_up = i\n"                                                                                         \
    "pad_down = k\n"                                                                                       \
    "pad_left = j\n"                                                                                       \
    "pad_right = l\n"                                                                                      \
    "touchpad_left = tab\n"                                                                                \
    "touchpad_right = backspace\n"                                                                         \
    "\n"                                                                                                   \
    "axis_left_x_minus = a\n"                                                                              \
    "axis_left_x_plus = d\n"                                                                               \
    "axis_left_y_minus = w\n"                                                                              \
    "axis_left_y_plus = s\n"                                                                               \
    "axis_right_x_minus = left\n"                                                                          \
    "axis_right_x_plus = right\n"                                                                          \
    "axis_right_y_minus = up\n"                                                                            \
    "axis_right_y_plus = down\n"
// The names left of '=' are outputs and those on the right are controller inputs, so
// "touchpad_left = back" puts the controller's back button on the left touchpad output.
#define CONTROLLER_BLOCK                                                                                   \
    "# Controller\n"                                                                                       \
    "cross = cross\n"                                                                                      \
    "circle = circle\n"                                                                                    \
    "square = square\n"                                                                                    \
    "triangle = triangle\n"                                                                                \
    "l1 = l1\n"                                                                                            \
    "r1 = r1\n"                                                                                            \
    "l2 = l2\n"                                                                                            \
    "r2 = r2\n"                                                                                            \
    "l3 = l3\n"                                                                                            \
    "r3 = r3\n"                                                                                            \
    "options = options\n"                                                                                  \
    "touchpad_left = back\n"                                                                               \
    "pad_up = pad_up\n"                                                                                    \
    "pad_down = pad_down\n"                                                                                \
    "pad_left = pad_left\n"                                                                                \
    "pad_right = pad_right\n"                                                                              \
    "axis_left_x = axis_left_x\n"                                                                          \
    "axis_left_y = axis_left_y\n"                                                                          \
    "axis_right_x = axis_right_x\n"                                                                        \
    "axis_right_y = axis_right_y\n"

// Added by input_config_load to a file that yields no key binding.
constexpr const char kKeyboardBlock[] = KEYBOARD_BLOCK;
// Added by input_config_load to a file that yields no controller binding.
constexpr const char kControllerBlock[] = CONTROLLER_BLOCK;
// Written out when the config file does not exist and parsed directly when no file can be used. It
// binds both keys and controller inputs, so a freshly created file normally needs no added block
// on loading.
constexpr const char kDefaultText[] =
    "# Ostlen input (Pelorin syntax: output = input, one input per line).\n"
    "# A Pelorin input config (user/input_config/CUSA90006.ini) can be copied over this file.\n"
    "# F7 toggles the mouse, F8 reloads this file.\n"
    "\n" KEYBOARD_BLOCK
    "\n"
    "# Hold to halve the left stick (walk): uncomment and pick a key\n"
    "# leftjoystick_halfmode = lalt\n"
    "\n"
    "# Mouse look: the mouse turns the camera while the game window has it (F7 releases and takes\n"
    "# it back, the menu releases it too); comment the line out to play without the mouse.\n"
    "mouse_to_joystick = right\n"
    "mouse_movement_params = 0.5, 1, 0.125\n"
    "r1 = leftbutton\n"
    "r2 = rightbutton\n"
    "circle = sidebuttonback\n"
    "square = sidebuttonforward\n"
    "\n" CONTROLLER_BLOCK
    "\n"
    "# Hotkeys\n"
    "hotkey_toggle_mouse_to_joystick = f7\n"
    "hotkey_reload_inputs = f8\n";
#undef KEYBOARD_BLOCK
#undef CONTROLLER_BLOCK
// The size without the closing NUL. An edit to the text or to either block stops the build until
// this number is brought in line.
static_assert(sizeof(kDefaultText) - 1 == 1472);

// The old default text's mouse lines: a file written by it gets mouse look on, as the current one.
constexpr const char kOldMouseComment[] =
    "# Mouse (uncomment mouse_to_joystick to turn it on; buttons work only while captured)";
// Compared with the raw line, spaces and '#' included, and only when the line before it equals
// kOldMouseComment. A user who edited either line is left with what the file says.
constexpr const char kOldMouseLine[] = "# mouse_to_joystick = right";

// All names in the file are matched through this, so "Cross = SPACE" reads the same as "cross =
// space".
bool Same(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// The scancode a key has on the host's layout, else on the US layout; 0 when it has none.
int32_t KeyScancode(const KeyName& key) {
    // The same name can give different scancodes before and after SDL video starts. On a French
    // layout "a" resolves to the position that a US keyboard has as Q, while without video it
    // gives the US position of A. A config parsed early keeps the US positions until it is parsed
    // again.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        return static_cast<int32_t>(SDL_GetScancodeFromKey(key.key));
    }
    // Without video there is no host layout to ask, so the table's own scancode stands in.
    return static_cast<int32_t>(key.us_scancode);
}

// Returns the first row with this name, or null; the row belongs to the static table and is not to
// be freed.
const KeyName* FindKey(const char* name) {
    for (const KeyName& key : kKeyNames) {
        if (Same(key.name, name)) {
            return &key;
        }
    }
    return nullptr;
}

// Serves the ValueName, HalfAxisName and similar tables alike, which only need a `name` member.
// Returns a pointer to the first matching row, or null.
template <typename Table>
const auto* FindName(const Table& table, const char* name) {
    for (const auto& row : table) {
        if (Same(row.name, name)) {
            return &row;
        }
    }
    // The cast gives the null the same pointer type as `&row`; the return type is deduced, so both
    // returns have to agree.
    return static_cast<decltype(&table[0])>(nullptr);
}

// What one input token stands for. With `known` false the other fields say nothing and the line is
// refused; `unmapped` marks the word of that name, which is known but has no kind or value.
struct Resolved {
    bool known = false;
    bool unmapped = false;
    InputKind kind = IN_NONE;
    int32_t value = 0;
    int8_t half_sign = 0;
};

// An input token, tried in the file format's order; the first match decides.
Resolved ResolveInput(const char* token) {
    Resolved r;
    if (Same(token, "unmapped")) {
        r.known = r.unmapped = true;
        return r;
    }
    if (const KeyName* key = FindKey(token)) {
        const int32_t scancode = KeyScancode(*key);
        // A key name whose key is absent from the current layout stays unknown. The search ends
        // here all the same, so such a name is not tried against the mouse and controller tables.
        if (scancode != 0) {
            r = {true, false, IN_KEY, scancode, 0};
        }
        return r;
    }
    if (const auto* b = FindName(kMouseButtonNames, token)) {
        return {true, false, IN_MOUSE_BUTTON, b->value, 0};
    }
    if (const auto* w = FindName(kMouseWheelNames, token)) {
        return {true, false, IN_MOUSE_WHEEL, w->value, 0};
    }
    // The names here overlap with output names, but a token on the right of '=' is an input:
    // "cross" means the controller button, whichever output it is bound to.
    if (const auto* c = FindName(kCButtonNames, token)) {
        return {true, false, IN_CBUTTON, c->value, 0};
    }
    // Reached by "l2" and "r2" because the button table has no row for them.
    if (const auto* a = FindName(kAxisNames, token)) {
        return {true, false, IN_AXIS, a->value, 0};
    }
    if (const auto* h = FindName(kHalfAxisNames, token)) {
        return {true, false, IN_AXIS_HALF, h->axis, static_cast<int8_t>(h->sign)};
    }
    return r;
}

// Relies on the order of InputKind: keys, mouse buttons, wheel steps and controller buttons must
// lie in one run from IN_KEY to IN_CBUTTON, with the axis kinds outside it. A new kind put inside
// that run becomes allowed in combinations.
bool IsDigital(InputKind kind) {
    return kind >= IN_KEY && kind <= IN_CBUTTON;
}

// Whole-text numbers.
bool ParseInt(const char* text, long* out) {
    // An empty text has to be refused here: strtol would return 0 with `end` at the terminator,
    // which looks like a complete number.
    if (*text == '\0') {
        return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Anything left after the digits refuses the text, so "60ms" is no number and neither is
    // "1.5".
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Accepts a number that fills the whole text and lies in [lo, hi]; on failure `*out` keeps its
// value, so a bad line leaves the earlier or default setting in force.
bool ParseFloat(const char* text, float lo, float hi, float* out) {
    if (*text == '\0') {
        return false;
    }
    char* end = nullptr;
    const double d = std::strtod(text, &end);
    if (*end != '\0') {
        return false;
    }
    const float v = static_cast<float>(d);
    // Written as a negated range test so that "nan", which strtod accepts, is refused: each
    // comparison with NaN is false. An overflow to infinity fails the upper bound.
    if (!(v >= lo && v <= hi)) {
        return false;
    }
    *out = v;
    return true;
}

// Both bounds are included. The range test is made on the long, before the cast to int, so a large
// value cannot wrap into the range.
bool ParseIntRange(const char* text, long lo, long hi, int* out) {
    long v = 0;
    if (!ParseInt(text, &v) || v < lo || v > hi) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Stores 1 for `yes` and 0 for `no`; any other word fails and leaves `*out` as it was.
bool ParseChoice(const char* text, const char* yes, const char* no, int* out) {
    if (Same(text, yes)) {
        *out = 1;
        return true;
    }
    if (Same(text, no)) {
        *out = 0;
        return true;
    }
    return false;
}

// Splits `text` in place at ','; returns the number of pieces (up to `max` + 1, so that too many
// shows).
int SplitCommas(char* text, char** pieces, int max) {
    // `pieces` must have room for max + 1 pointers, which point into `text` and live as long as it
    // does. An empty text still gives one empty piece, and "a," gives "a" and an empty one.
    int n = 0;
    pieces[n++] = text;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == ',') {
            *p = '\0';
            // With max = 3, the third comma finds n = 3 and stores a fourth piece; a fourth comma
            // finds n = 4 and stops. "a,b,c,d,e" thus returns 4, enough for the caller to see that
            // there are too many and within its array of four.
            if (n > max) {
                return n;
            }
            pieces[n++] = p + 1;
        }
    }
    return n;
}

// Takes exactly three numbers. They are read into locals and stored together, so a line with one
// bad number changes none of the three.
bool ParseMouseParams(char* value, InputConfig* c) {
    char* parts[4];
    if (SplitCommas(value, parts, 3) != 3) {
        return false;
    }
    float dz = 0, speed = 0, offset = 0;
    if (!ParseFloat(parts[0], 0.0f, 1.0f, &dz) || !ParseFloat(parts[1], 0.01f, 20.0f, &speed) ||
        !ParseFloat(parts[2], 0.0f, 1.0f, &offset)) {
        return false;
    }
    c->mouse.deadzone_offset = dz;
    c->mouse.speed = speed;
    c->mouse.speed_offset = offset;
    return true;
}

// Takes a target, an inner and an outer bound, as in "leftjoystick, 10, 120". Equal bounds are
// accepted, an inner bound above the outer one is not.
bool ParseDeadzone(char* value, InputConfig* c) {
    char* parts[4];
    if (SplitCommas(value, parts, 3) != 3) {
        return false;
    }
    // The values are indices into InputConfig::deadzone, so each target has its own entry and a
    // later line for the same target replaces the earlier one.
    static constexpr ValueName kTargets[] = {
        {"leftjoystick", DEADZONE_LEFT_STICK}, {"rightjoystick", DEADZONE_RIGHT_STICK},
        {"l2", DEADZONE_L2},                   {"r2", DEADZONE_R2},
    };
    const auto* target = FindName(kTargets, parts[0]);
    int inner = 0, outer = 0;
    if (target == nullptr || !ParseIntRange(parts[1], 1, 127, &inner) || !ParseIntRange(parts[2], 1, 127, &outer) ||
        inner > outer) {
        return false;
    }
    c->deadzone[target->value] = {inner, outer};
    return true;
}

// Accepts one key and stores its scancode; a refused value leaves the default or the hotkey of an
// earlier line in place.
bool ParseHotkey(const char* value, int32_t* out) {
    if (std::strchr(value, ',') != nullptr) {
        return false;
    }
    const KeyName* key = FindKey(value);
    if (key == nullptr) {
        return false;
    }
    const int32_t scancode = KeyScancode(*key);
    // Scancode 0 must not be stored, since ReservedKey takes 0 to mean that no hotkey is set.
    if (scancode == 0 || scancode == kScancodeF9 || scancode == kScancodeInsert) {
        return false;
    }
    *out = scancode;
    return true;
}

using SettingParser = bool (*)(char* value, InputConfig* c);
// A settings line by name and the function that checks and stores its value. The function may cut
// up the value in place, and it returns false for a value it does not take.
struct Setting {
    const char* name;
    SettingParser parse;
};

// The settings lines, applied by the first pass and skipped by the second.
constexpr Setting kSettings[] = {
    {"mouse_to_joystick",
     [](char* v, InputConfig* c) {
         // Stored as 1 for the left stick and 2 for the right one.
         if (Same(v, "left") || Same(v, "right")) {
             c->mouse.stick = Same(v, "left") ? 1 : 2;
             return true;
         }
         return false;
     }},
    {"mouse_movement_params", ParseMouseParams},
    {"analog_deadzone", ParseDeadzone},
    {"mouse_camera", [](char* v, InputConfig* c) { return ParseChoice(v, "direct", "stick", &c->mouse.camera_direct); }},
    {"mouse_camera_sensitivity",
     [](char* v, InputConfig* c) { return ParseFloat(v, 0.05f, 20.0f, &c->mouse.camera_sensitivity); }},
    {"mouse_invert_x", [](char* v, InputConfig* c) { return ParseChoice(v, "on", "off", &c->mouse.invert_x); }},
    {"mouse_invert_y", [](char* v, InputConfig* c) { return ParseChoice(v, "on", "off", &c->mouse.invert_y); }},
    {"mouse_camera_sync", [](char* v, InputConfig* c) { return ParseChoice(v, "on", "off", &c->mouse.camera_sync); }},
    {"mouse_sensitivity_y", [](char* v, InputConfig* c) { return ParseFloat(v, 0.1f, 10.0f, &c->mouse.sensitivity_y); }},
    {"stick_socd", [](char* v, InputConfig* c) { return ParseChoice(v, "last", "neutral", &c->stick_socd_last); }},
    {"stick_release_delay_ms",
     [](char* v, InputConfig* c) { return ParseIntRange(v, 0, 200, &c->stick_release_delay_ms); }},
    {"stick_circular", [](char* v, InputConfig* c) { return ParseChoice(v, "on", "off", &c->stick_circular); }},
    {"stick_turn_rate", [](char* v, InputConfig* c) { return ParseIntRange(v, 0, 5000, &c->stick_turn_rate); }},
    {"hotkey_toggle_mouse_to_joystick", [](char* v, InputConfig* c) { return ParseHotkey(v, &c->toggle_scancode); }},
    {"hotkey_reload_inputs", [](char* v, InputConfig* c) { return ParseHotkey(v, &c->reload_scancode); }},
};

// Extra parts are compared in order, so "a, lctrl" and "lctrl, a" count as two different bindings.
bool SameBinding(const InputBinding& a, const InputBinding& b) {
    if (a.kind != b.kind || a.value != b.value || a.extra_count != b.extra_count || a.half_sign != b.half_sign) {
        return false;
    }
    for (int i = 0; i < a.extra_count; ++i) {
        if (a.extra[i].kind != b.extra[i].kind || a.extra[i].value != b.extra[i].value) {
            return false;
        }
    }
    return true;
}

// 0, or why the binding is not added.
int AddBinding(InputConfig* c, InputOutput output, const InputBinding& binding) {
    // Duplicates are looked for before the limit is checked, so a line that repeats an existing
    // binding is accepted without using a slot, even when the output is full.
    const int count = c->table.binding_count[output];
    for (int i = 0; i < count; ++i) {
        if (SameBinding(c->table.bindings[output][i], binding)) {
            return 0;
        }
    }
    // Bindings are kept in file order and the first ones win: a line past the limit is refused and
    // nothing is pushed out.
    if (count >= kInputMaxBindings) {
        return IGNORE_TOO_MANY_BINDINGS;
    }
    c->table.bindings[output][count] = binding;
    c->table.binding_count[output] = static_cast<uint8_t>(count + 1);
    return 0;
}

bool ReservedKey(const InputConfig& c, int32_t scancode) {
    return scancode == kScancodeF9 || scancode == kScancodeInsert ||
           (c.toggle_scancode != 0 && scancode == c.toggle_scancode) ||
           (c.reload_scancode != 0 && scancode == c.reload_scancode);
}

// A binding line of the second pass: 0, or why it is ignored.
int ParseBindingLine(const char* name, char* value, InputConfig* c) {
    InputOutput output;
    if (!input_output_from_name(name, &output)) {
        return IGNORE_UNKNOWN_OUTPUT;
    }
    // Room for one piece more than the three inputs a binding can hold, as SplitCommas needs to
    // report an excess.
    char* tokens[4];
    const int n = SplitCommas(value, tokens, 3);
    if (n > 3) {
        return IGNORE_TOO_MANY_INPUTS;
    }
    Resolved parts[3];
    for (int i = 0; i < n; ++i) {
        // Tested apart from an unknown name so that "a,,b" or a trailing comma gets its own
        // reason.
        if (tokens[i][0] == '\0') {
            return IGNORE_EMPTY_INPUT;
        }
        parts[i] = ResolveInput(tokens[i]);
        if (!parts[i].known) {
            return IGNORE_UNKNOWN_INPUT;
        }
        if (parts[i].kind == IN_KEY && ReservedKey(*c, parts[i].value)) {
            return IGNORE_RESERVED_KEY;
        }
    }
    InputBinding binding{};
    if (n == 1) {
        // "cross = unmapped" is a valid line that adds nothing. It does not clear bindings that
        // other lines give the same output.
        if (parts[0].unmapped) {
            return 0;
        }
        binding.kind = parts[0].kind;
        binding.value = parts[0].value;
        binding.half_sign = parts[0].half_sign;
        return AddBinding(c, output, binding);
    }
    // Inputs of a combination are compared by what they resolve to and not by name: "l4,
    // lpaddle_high" is refused as a repeat because both names are controller button 17.
    for (int i = 0; i < n; ++i) {
        if (!IsDigital(parts[i].kind)) {
            return IGNORE_NOT_DIGITAL;
        }
        for (int j = 0; j < i; ++j) {
            if (parts[j].kind == parts[i].kind && parts[j].value == parts[i].value) {
                return IGNORE_REPEATED_INPUT;
            }
        }
    }
    // The first input goes into the binding itself and the others into `extra`. "lctrl, a, b"
    // stores lctrl as kind and value, extra_count 2, and a and b as the extra parts; half_sign
    // stays 0 because half axes are not allowed here.
    binding.kind = parts[0].kind;
    binding.value = parts[0].value;
    binding.extra_count = static_cast<uint8_t>(n - 1);
    for (int i = 1; i < n; ++i) {
        binding.extra[i - 1] = {parts[i].kind, parts[i].value};
    }
    return AddBinding(c, output, binding);
}

// Removes everything from the last ':' on.
void StripColonSuffix(char* text) {
    // Only the last colon counts: "cross:1" becomes "cross", while "cross:1:2" becomes "cross:1".
    if (char* colon = std::strrchr(text, ':')) {
        *colon = '\0';
    }
}

// Counts an ignored line and keeps its number and reason while there is room.
void Ignore(InputConfig* c, uint32_t number, int reason) {
    // `warnings` is both the count of all ignored lines and the next free slot. It goes on
    // counting once `ignored` is full, which lets PrintIgnored say how many more there were.
    if (c->warnings < static_cast<unsigned>(kInputIgnoredKept)) {
        c->ignored[c->warnings] = {number, static_cast<InputIgnore>(reason)};
    }
    ++c->warnings;
}

// Handles one line already freed of spaces and comments, writing into it as it goes. Both passes
// run the same checks, but each kind of fault is reported in one pass only: bad setting values in
// the first, everything else in the second. Without that split a faulty line would be counted
// twice.
void ParseLine(char* line, bool settings_pass, InputConfig* c, uint32_t number) {
    // The first '=' divides the line; a later one stays in the value and makes its input name
    // unknown.
    char* eq = std::strchr(line, '=');
    if (eq == nullptr) {
        if (!settings_pass) {
            Ignore(c, number, IGNORE_NO_EQUALS);
        }
        return;
    }
    *eq = '\0';
    char* name = line;
    char* value = eq + 1;
    // Suffixes go before the lengths are measured, so a long suffix does not count against the
    // limit, and "cross = :x" ends up as an empty value.
    StripColonSuffix(name);
    StripColonSuffix(value);
    const size_t name_len = std::strlen(name);
    const size_t value_len = std::strlen(value);
    if (name_len == 0 || value_len == 0 || name_len >= kMaxToken || value_len >= kMaxToken) {
        if (!settings_pass) {
            Ignore(c, number, name_len == 0 || value_len == 0 ? IGNORE_EMPTY_SIDE : IGNORE_TOO_LONG);
        }
        return;
    }
    // Settings names are looked for in both passes. The second pass must recognise and skip them,
    // since the hotkey names are also in kOutputNames and would otherwise be read as bindings.
    for (const Setting& setting : kSettings) {
        if (Same(setting.name, name)) {
            if (settings_pass && !setting.parse(value, c)) {
                Ignore(c, number, IGNORE_BAD_SETTING);
            }
            return;
        }
    }
    if (settings_pass) {
        return;
    }
    if (const int reason = ParseBindingLine(name, value, c); reason != 0) {
        Ignore(c, number, reason);
    }
}

// Walks the text line by line without changing it; each line is copied to a local buffer that
// ParseLine may cut up. The text needs no terminator here, since `size` ends the walk.
void ParseTextPass(const char* text, size_t size, bool settings_pass, InputConfig* c) {
    char line[kMaxLine + 1];
    // The raw line before this one, kept because `line` itself is stripped in place and the old
    // mouse comment would vanish along with its '#'.
    char previous[kMaxLine + 1] = "";
    size_t pos = 0;
    uint32_t number = 0;
    while (pos < size) {
        // Counts every line, blank and comment lines too, so that the number fits what an editor
        // shows.
        ++number;
        size_t end = pos;
        while (end < size && text[end] != '\n') {
            ++end;
        }
        size_t len = end - pos < kMaxLine ? end - pos : kMaxLine;
        std::memcpy(line, text + pos, len);
        line[len] = '\0';
        // Drops the carriage return of a CRLF line end before the raw comparison below, which
        // would fail with it.
        if (len > 0 && line[len - 1] == '\r') {
            line[--len] = '\0';
        }
        // Set from the true end of the line, so the part cut off beyond kMaxLine is not taken for
        // a line of its own.
        pos = end + 1;

        if (std::strcmp(previous, kOldMouseComment) == 0 && std::strcmp(line, kOldMouseLine) == 0) {
            std::memcpy(previous, line, len + 1);
            // Written without spaces, as ParseLine expects them removed, and as a local array
            // because ParseLine writes into it.
            char migrated[] = "mouse_to_joystick=right";
            ParseLine(migrated, settings_pass, c, number);
            continue;
        }
        std::memcpy(previous, line, len + 1);

        size_t out = 0;
        for (size_t i = 0; i < len; ++i) {
            const char ch = line[i];
            if (ch == '#') {
                break;
            }
            // Whitespace is removed everywhere and not just at the ends, so "side button back" is
            // read as "sidebuttonback". `out` does not pass `i`, which makes it possible to
            // compact within the same buffer.
            if (!std::isspace(static_cast<unsigned char>(ch))) {
                line[out++] = ch;
            }
        }
        line[out] = '\0';
        if (out > 0) {
            ParseLine(line, settings_pass, c, number);
        }
    }
}

// Everything a file does not mention keeps these values. The whole record is zeroed first, which
// empties the binding counts that AddBinding builds on.
void InitialValues(InputConfig* c) {
    std::memset(c, 0, sizeof(*c));
    c->mouse = {0.5f, 1.0f, 0.125f, 0, 0, 1.0f, 0, 0, 1.0f, 1};
    for (AxisDeadzone& dz : c->deadzone) {
        // The widest range ParseDeadzone accepts.
        dz = {1, 127};
    }
    c->stick_socd_last = 1;
    c->stick_release_delay_ms = 60;
    c->stick_circular = 0;
    c->stick_turn_rate = 900;
    // Given as scancodes directly, so F7 and F8 are reserved even in a file without hotkey lines.
    c->toggle_scancode = SDL_SCANCODE_F7;
    c->reload_scancode = SDL_SCANCODE_F8;
    c->warnings = 0;
}

// Starts from the initial values on each call, so nothing of an earlier parse survives in `c` and
// a reload drops bindings that were taken out of the file. The settings pass must come first,
// because ReservedKey needs the final hotkeys.
void ParseText(InputConfig* c, const char* text, size_t size) {
    InitialValues(c);
    ParseTextPass(text, size, true, c);
    ParseTextPass(text, size, false, c);
    // Settings are checked in the first pass, bindings in the second: in file order for the reader.
    const size_t kept = std::min<size_t>(c->warnings, kInputIgnoredKept);
    std::stable_sort(c->ignored, c->ignored + kept,
                     [](const InputIgnoredLine& a, const InputIgnoredLine& b) { return a.line < b.line; });
}

// Prints each ignored line of `text` with its number, the reason and the line itself (control
// characters shown as '?', cut to 80 characters).
void PrintIgnored(const InputConfig& c, const char* path, const char* text, size_t size) {
    const size_t kept = std::min<size_t>(c.warnings, kInputIgnoredKept);
    uint32_t number = 1;
    size_t pos = 0;
    for (size_t i = 0; i < kept; ++i) {
        // `number` and `pos` carry over from one entry to the next, so the text is walked once for
        // all of them. The last line may lack a newline, in which case `pos` stops at `size`.
        while (number < c.ignored[i].line && pos < size) {
            const char* end = static_cast<const char*>(std::memchr(text + pos, '\n', size - pos));
            pos = end != nullptr ? static_cast<size_t>(end - text) + 1 : size;
            ++number;
        }
        std::string shown;
        for (size_t at = pos; at < size && text[at] != '\n' && text[at] != '\r' && shown.size() < 80; ++at) {
            // Bytes of 0x80 and above are printed as they are, so UTF-8 text stays readable unless
            // the cut at 80 bytes falls inside a character.
            const unsigned char ch = static_cast<unsigned char>(text[at]);
            shown += ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
        }
        std::printf("Input config: %s line %u ignored (%s): %s\n", path, c.ignored[i].line,
                    input_ignore_text(c.ignored[i].reason), shown.c_str());
    }
    if (c.warnings > kept) {
        std::printf("Input config: %s: %u more line(s) ignored\n", path, c.warnings - static_cast<unsigned>(kept));
    }
}

// Looks at bindings that were accepted and not at lines of the file, so a block whose lines were
// all ignored counts as absent.
bool HasBindingOf(const InputConfig& c, bool controller) {
    for (int o = 0; o < OUT_COUNT; ++o) {
        for (int i = 0; i < c.table.binding_count[o]; ++i) {
            const InputKind k = c.table.bindings[o][i].kind;
            // Mouse buttons and wheel steps count for neither side: a file with only mouse and
            // controller bindings still gets the keyboard block.
            if (controller ? (k == IN_CBUTTON || k == IN_AXIS || k == IN_AXIS_HALF) : k == IN_KEY) {
                return true;
            }
        }
    }
    return false;
}

// The whole file, NUL-terminated, in a malloc'd buffer; null on a read error or without memory.
char* ReadAll(FILE* f, size_t* size) {
    // One read of 4096 bytes plus the terminator; this much free room is restored before each
    // read.
    size_t capacity = 4096 + 1;
    size_t used = 0;
    char* buffer = static_cast<char*>(std::malloc(capacity));
    if (buffer == nullptr) {
        return nullptr;
    }
    for (;;) {
        // After a first full read, 4097 - 4096 leaves 1 byte, so the buffer grows to 8196 and 4100
        // are free. Doubling and adding 2 is enough in each case, since the new free room exceeds
        // the old capacity.
        if (capacity - used < 4096 + 1) {
            const size_t grown = capacity * 2 + 2;
            char* next = static_cast<char*>(std::realloc(buffer, grown));
            if (next == nullptr) {
                std::free(buffer);
                return nullptr;
            }
            buffer = next;
            capacity = grown;
        }
        const size_t got = std::fread(buffer + used, 1, 4096, f);
        used += got;
        // A short read means the end of the file or an error; ferror after the loop tells the two
        // apart.
        if (got < 4096) {
            break;
        }
    }
    if (std::ferror(f)) {
        std::free(buffer);
        return nullptr;
    }
    buffer[used] = '\0';
    *size = used;
    return buffer;
}

} // namespace

const char* input_config_default_text() {
    return kDefaultText;
}

// The limits of 48 characters, three inputs and four bindings are spelled out in these texts, so a
// change to kMaxToken, to the input count or to kInputMaxBindings has to be made here too.
const char* input_ignore_text(InputIgnore reason) {
    switch (reason) {
    case IGNORE_NO_EQUALS:
        return "no '='";
    case IGNORE_EMPTY_SIDE:
        return "nothing before or after '='";
    case IGNORE_TOO_LONG:
        return "a name or value of 48 characters or more";
    case IGNORE_BAD_SETTING:
        return "a value this setting cannot take";
    case IGNORE_UNKNOWN_OUTPUT:
        return "not a setting or a pad output";
    case IGNORE_TOO_MANY_INPUTS:
        return "more than three inputs";
    case IGNORE_EMPTY_INPUT:
        return "an empty input";
    case IGNORE_UNKNOWN_INPUT:
        return "an input name that is not known";
    case IGNORE_RESERVED_KEY:
        return "F9, Insert and the hotkeys cannot be bound";
    case IGNORE_NOT_DIGITAL:
        return "a combination may hold only keys and buttons";
    case IGNORE_REPEATED_INPUT:
        return "the same input twice in a combination";
    case IGNORE_TOO_MANY_BINDINGS:
        return "the output already has four bindings";
    }
    return "?";
}

// Returns 1 and sets `*output`, or 0 and leaves it untouched. The hotkey names are found as well,
// being rows of the table.
int input_output_from_name(const char* name, InputOutput* output) {
    for (int i = 0; i < OUT_COUNT; ++i) {
        if (Same(kOutputNames[i], name)) {
            *output = static_cast<InputOutput>(i);
            return 1;
        }
    }
    return 0;
}

const char* input_output_name(InputOutput output) {
    return output >= 0 && output < OUT_COUNT ? kOutputNames[output] : "?";
}

// Needs NUL-terminated text. The result is 1 whatever the text holds; faults show only in
// `warnings` and `ignored`.
int input_config_parse(InputConfig* config, const char* text) {
    ParseText(config, text, std::strlen(text));
    return 1;
}

void input_config_defaults(InputConfig* config) {
    ParseText(config, kDefaultText, sizeof(kDefaultText) - 1);
}

// An explicit KQ_INPUT_CONFIG wins when it is not empty; otherwise the file is input.ini next to
// the file that KQ_CONFIG names, or in the working directory when that has no directory part.
int input_config_path(char* buffer, size_t size) {
    const char* explicit_path = std::getenv("KQ_INPUT_CONFIG");
    int n = 0;
    if (explicit_path != nullptr && explicit_path[0] != '\0') {
        n = std::snprintf(buffer, size, "%s", explicit_path);
    } else {
        const char* settings = std::getenv("KQ_CONFIG");
        size_t dir = 0;
        if (settings != nullptr) {
            for (size_t i = 0; settings[i] != '\0'; ++i) {
                if (settings[i] == '/' || settings[i] == '\\') {
                    // Ends up just past the last separator of either style, or stays 0 when there
                    // is none.
                    dir = i + 1;
                }
            }
        }
        if (dir > 0) {
            // The separator itself is left out and written anew. For "cfg/kq.ini" `dir` is 4, so 3
            // characters and "/input.ini" give "cfg/input.ini"; for "/kq.ini" it is 1, which gives
            // "/input.ini".
            n = std::snprintf(buffer, size, "%.*s/input.ini", static_cast<int>(dir - 1), settings);
        } else {
            n = std::snprintf(buffer, size, "input.ini");
        }
    }
    // snprintf returns the length the full path needs, so a value of `size` or more means it was
    // cut; the buffer must not be used as a path then.
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// Returns 1 when the config comes from the file, with default blocks added if need be, and 0 when
// it holds the built-in defaults. `config` is filled in either case.
int input_config_load(InputConfig* config, const char* path) {
    // The file is only replaced whole, through this copy: one a killed run left goes first.
    const std::string copy = std::string(path) + ".tmp";
    unlink(copy.c_str());
    FILE* f = std::fopen(path, "rb");
    // Other errors, such as missing permission, must not lead to a replacement: the file exists
    // and holds the user's lines.
    if (f == nullptr && errno == ENOENT) {
        // Only a missing file is created, and it appears whole or not at all.
        runtime_file_replace_through(path, copy.c_str(), kDefaultText, sizeof(kDefaultText) - 1);
        f = std::fopen(path, "rb");
    }
    if (f == nullptr) {
        std::fprintf(stderr, "Input config: cannot create or open %s; using built-in defaults\n", path);
        input_config_defaults(config);
        return 0;
    }
    size_t size = 0;
    char* text = ReadAll(f, &size);
    std::fclose(f);
    if (text == nullptr) {
        std::fprintf(stderr, "Input config: cannot create or open %s; using built-in defaults\n", path);
        input_config_defaults(config);
        return 0;
    }
    ParseText(config, text, size);
    const bool has_controller = HasBindingOf(*config, true);
    const bool has_keyboard = HasBindingOf(*config, false);
    if (has_controller && has_keyboard) {
        PrintIgnored(*config, path, text, size);
        std::free(text);
        return 1;
    }

    // Sets the added part off by one blank line: a text ending in a newline needs one more, a text
    // without needs two. The test for size 0 comes first because text[size - 1] would otherwise
    // read before the buffer.
    const char* separator = size == 0 || text[size - 1] == '\n' ? "\n" : "\n\n";
    static constexpr char kNote[] = "# Added by dellmast: this file had no controller or keyboard lines\n";
    // Must equal what the `put` calls below write, byte for byte: the separator, the note, and for
    // each missing block its text and one newline. A change on one side alone overruns the buffer
    // or leaves unwritten bytes in the file.
    const size_t extra = std::strlen(separator) + sizeof(kNote) - 1 +
                         (has_controller ? 0 : sizeof(kControllerBlock) - 1 + 1) +
                         (has_keyboard ? 0 : sizeof(kKeyboardBlock) - 1 + 1);
    char* whole = static_cast<char*>(std::realloc(text, size + extra + 1));
    if (whole == nullptr) {
        // A failed realloc leaves the old block allocated, so it is still to be freed here.
        std::free(text);
        input_config_defaults(config);
        return 0;
    }
    char* addition = whole + size;
    char* p = addition;
    auto put = [&p](const char* s) {
        const size_t n = std::strlen(s);
        std::memcpy(p, s, n);
        p += n;
    };
    put(separator);
    put(kNote);
    if (!has_controller) {
        put(kControllerBlock);
        put("\n");
    }
    if (!has_keyboard) {
        put(kKeyboardBlock);
        put("\n");
    }
    *p = '\0';
    // Parses the joined text from scratch, so the added lines obey the file's own hotkeys and
    // limits and the reported line numbers fit the text that is written out.
    ParseText(config, whole, size + extra);
    PrintIgnored(*config, path, whole, size + extra);
    // The file is rewritten whole (through a link, the file it names): an append cut short would
    // leave half a block in it.
    char* target = realpath(path, nullptr);
    // Copied into a string before `target` is freed. When realpath fails, the path is used as
    // given.
    const std::string real = target != nullptr ? target : path;
    std::free(target);
    // A failed write is only reported: `config` already holds the joined result, so this run goes
    // on with it and the function still returns 1.
    if (const int error = runtime_file_replace_through(real.c_str(), (real + ".tmp").c_str(), whole, size + extra);
        error != 0) {
        std::fprintf(stderr, "Input config: cannot write %s (%s); the defaults are used for this run only\n", path,
                     std::strerror(error));
    }
    std::fprintf(stderr, "Input config: %s had no %s bindings; added the defaults\n", path,
                 !has_controller && !has_keyboard ? "controller or keyboard"
                 : !has_controller                ? "controller"
                                                  : "keyboard");
    std::free(whole);
    return 1;
}

// Writes a binding the way a user would name it, such as "lctrl+a". Returns 0 for a missing
// argument, a buffer too small, or a binding with any controller part, since those kinds get no
// name here. After a 0 the buffer may hold the first parts of the text and should not be shown.
int input_binding_keyboard_text(const InputBinding* binding, char* buffer, size_t size) {
    if (binding == nullptr || buffer == nullptr || size == 0) {
        return 0;
    }
    InputComboPart parts[3] = {{binding->kind, binding->value}};
    // At most two extra parts are read, which keeps `parts` within its three entries even if
    // extra_count is larger.
    const int count = 1 + (binding->extra_count <= 2 ? binding->extra_count : 2);
    for (int i = 1; i < count; ++i) {
        parts[i] = binding->extra[i - 1];
    }
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        switch (parts[i].kind) {
        case IN_KEY:
            // Compares with each key's scancode on the layout in force now, so the name shown is
            // that of the key at the bound position. If video started after the parse, it can
            // differ from the name in the file.
            for (const KeyName& key : kKeyNames) {
                if (KeyScancode(key) == parts[i].value) {
                    name = key.name;
                    break;
                }
            }
            break;
        case IN_MOUSE_BUTTON:
            for (const ValueName& b : kMouseButtonNames) {
                if (b.value == parts[i].value) {
                    name = b.name;
                }
            }
            break;
        case IN_MOUSE_WHEEL:
            for (const ValueName& w : kMouseWheelNames) {
                if (w.value == parts[i].value) {
                    name = w.name;
                }
            }
            break;
        default:
            break;
        }
        if (name == nullptr) {
            return 0;
        }
        // For "lctrl+a" the first round writes 5 characters and the second writes "+a" behind
        // them. A length equal to the room left is a failure too, because the terminator needs one
        // byte.
        const int n = std::snprintf(buffer + used, size - used, "%s%s", i > 0 ? "+" : "", name);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            return 0;
        }
        used += static_cast<size_t>(n);
    }
    return 1;
}

// Returns 0 both for an unknown name and for a key the current layout does not have; the answer
// can change once SDL video runs.
int32_t input_key_scancode(const char* name) {
    const KeyName* key = FindKey(name);
    return key != nullptr ? KeyScancode(*key) : 0;
}
