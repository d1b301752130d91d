/*
 * Turns keyboard, mouse and SDL gamepad input into the pad records a game reads, and exports the
 * calls that do it. A game calls pad_init, then pad_open, and passes the handle 1 to the rest.
 * Each read goes through ReadState, which samples the host, tests the bindings of the active
 * config, shapes the sticks and then settles touches, overlay capture and motion in one PadData.
 * Device handles, config and the history that smoothing and timing need are file-level state
 * shared by these calls, so the exported functions take `lock` and the helpers expect it to be
 * held. Host access goes through PadHost, which a test can replace.
 */
#include "runtime_pad.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime_export.h"
#include "runtime_input_config.h"
#include "runtime_pad_stage.h"

namespace {

// SDL game-controller numbering.
constexpr int kButtonBack = 4;
constexpr int kButtonDpadLeft = 13;
constexpr int kButtonDpadRight = 14;
constexpr int kButtonTouchpad = 20;
constexpr int kAxisTriggerLeft = 4;
constexpr int kAxisTriggerRight = 5;
constexpr int kSensorAccel = 1;
constexpr int kSensorGyro = 2;
constexpr int kNumScancodes = 512;

constexpr float kStandardGravity = 9.80665f;
// Milliseconds between searches for a separate motion gamepad; a search opens listed devices one
// by one, which is too much work for every read.
constexpr uint64_t kMotionScanMs = 1000;
constexpr uint64_t kMotionReportMs = 5000;
// Longest time, in seconds, that one orientation step may cover. After a pause of 2 s the gyro
// rate is applied for 0.05 s, so a single stale rate cannot spin the orientation.
constexpr double kMaxMotionStep = 0.05;
// How long, in microseconds, a tap of Back alone keeps the touchpad clicked: 150 ms, so that a
// game polling once per frame sees it.
constexpr uint64_t kBackClickUs = 150000;
constexpr int kMaxListed = 16;
// Room for every binding of every output, since FindHeldCombos adds each binding at most once.
constexpr int kMaxHeldCombos = OUT_COUNT * kInputMaxBindings;

struct TouchPoint {
    uint16_t x, y;
};
// Touch points in the 1920 by 943 coordinates that pad_info reports: a quarter, a half and three
// quarters of the width, at mid height.
constexpr TouchPoint kTouchLeft{480, 471};
constexpr TouchPoint kTouchCenter{960, 471};
constexpr TouchPoint kTouchRight{1440, 471};

struct PlainButton {
    InputOutput output;
    uint32_t bit;
};
// Outputs that map straight to one button bit. L2 and R2 are absent because ReadState derives
// their bits from the analog trigger value, and the touchpad is absent because its click also
// needs a touch position.
constexpr PlainButton kPlainButtons[] = {
    {OUT_CROSS, kPadBtnCross},   {OUT_CIRCLE, kPadBtnCircle},   {OUT_SQUARE, kPadBtnSquare},
    {OUT_TRIANGLE, kPadBtnTriangle}, {OUT_L1, kPadBtnL1},       {OUT_R1, kPadBtnR1},
    {OUT_L3, kPadBtnL3},         {OUT_R3, kPadBtnR3},           {OUT_OPTIONS, kPadBtnOptions},
    {OUT_PAD_UP, kPadBtnUp},     {OUT_PAD_DOWN, kPadBtnDown},   {OUT_PAD_LEFT, kPadBtnLeft},
    {OUT_PAD_RIGHT, kPadBtnRight},
};

// The outputs each of the 20 prompt icons describes, in the prompt renderer's icon order.
struct PromptOutputs {
    const char* icon;
    InputOutput outputs[4];
    int count;
};
// The row position is the icon index passed to the host, so rows must not be reordered.
// kPromptIconLs and kPromptIconRs are positions in this table too and have to follow any change.
// The order within a row is the order of the labels in the prompt text.
constexpr PromptOutputs kPromptOutputs[] = {
    {"KG_Cancel", {OUT_CROSS}, 1},
    {"KG_L1", {OUT_L1}, 1},
    {"KG_L2", {OUT_L2}, 1},
    {"KG_L3", {OUT_L3}, 1},
    {"KG_LS", {OUT_AXIS_LEFT_Y_MINUS, OUT_AXIS_LEFT_X_MINUS, OUT_AXIS_LEFT_Y_PLUS, OUT_AXIS_LEFT_X_PLUS}, 4},
    {"KG_L_D", {OUT_PAD_DOWN}, 1},
    {"KG_L_LR", {OUT_PAD_LEFT, OUT_PAD_RIGHT}, 2},
    {"KG_L_U", {OUT_PAD_UP}, 1},
    {"KG_L_UD", {OUT_PAD_UP, OUT_PAD_DOWN}, 2},
    {"KG_L_UDLR", {OUT_PAD_UP, OUT_PAD_DOWN, OUT_PAD_LEFT, OUT_PAD_RIGHT}, 4},
    {"KG_OK", {OUT_CIRCLE}, 1},
    {"KG_R1", {OUT_R1}, 1},
    {"KG_R2", {OUT_R2}, 1},
    {"KG_R3", {OUT_R3}, 1},
    {"KG_RS", {OUT_AXIS_RIGHT_Y_MINUS, OUT_AXIS_RIGHT_X_MINUS, OUT_AXIS_RIGHT_Y_PLUS, OUT_AXIS_RIGHT_X_PLUS}, 4},
    {"KG_R_L", {OUT_SQUARE}, 1},
    {"KG_R_U", {OUT_TRIANGLE}, 1},
    {"KG_Start", {OUT_OPTIONS}, 1},
    {"KG_TP_L", {OUT_TOUCHPAD_LEFT}, 1},
    {"KG_TP_R", {OUT_TOUCHPAD_RIGHT}, 1},
};
constexpr int kPromptCount = 20;
static_assert(std::size(kPromptOutputs) == kPromptCount);
constexpr int kPromptIconLs = 4;
constexpr int kPromptIconRs = 14;

// Times in microseconds at which each direction of an axis last became active; 0 means it is not
// pushed. ResolveAxisPair compares them to find the later press.
struct AxisPairState {
    uint64_t minus_since = 0;
    uint64_t plus_since = 0;
};
// The last left stick position that was off centre, and when it was read.
struct StickReleaseState {
    int x = 0, y = 0;
    uint64_t active_at = 0;
};
// The angle in radians last given to the left stick and its time. With `active` at 0 there is no
// angle to turn from, so the next direction is taken at once.
struct StickShapeState {
    double angle = 0.0;
    uint64_t at = 0;
    int active = 0;
};

// Rebuilt on every read.
struct HostState {
    // Indexed by scancode. Null is accepted and reads as no key held.
    const uint8_t* keys = nullptr;
    PadGamepad* gamepad = nullptr;
    uint32_t mouse_buttons = 0;
    uint32_t mouse_wheel = 0;
    // Set when Back is reserved for the touchpad clicks of TouchpadCombo; `back_down` is then its
    // current state. InputHeld hides the reserved buttons from ordinary bindings.
    int back_combo = 0;
    int back_down = 0;
    // Pointers into the active config's binding table. A reload frees that table, so ReadState
    // resets the count after any reload and before a binding is tested.
    const InputBinding* held_combos[kMaxHeldCombos] = {};
    int held_combo_count = 0;
};

// `used` records that the current press of Back already clicked with the D-pad, so its release
// must not count as a tap as well.
struct BackComboState {
    bool was_down = false;
    bool used = false;
    uint64_t click_until = 0;
};

// Identifiers by touch slot. A slot keeps its number while it is in use, and `since` is the time
// at which the pad went from untouched to touched, 0 when untouched.
struct TouchIds {
    uint8_t next_id = 1;
    uint8_t ids[2] = {};
    int down[2] = {};
    uint64_t since = 0;
};

// Everything below is guarded by `lock`.
std::mutex lock;
// Null selects the SDL host.
PadHost* host = nullptr;
bool initialized = false;
bool opened = false;
int motion_enabled = 0;
float motion_orientation[4] = {0, 0, 0, 1};
uint64_t motion_sample_us = 0;
uint64_t motion_report_ms = 0;
PadGamepad* gamepad = nullptr;
// A second gamepad opened just for its sensors, when the one used for buttons has no gyro. It is
// owned here and closed by CloseMotionGamepad.
PadGamepad* motion_gamepad = nullptr;
uint64_t next_motion_scan_ms = 0;
// 0 until the first attempt to start the gamepad support, then 1 on success or -1 on failure. A
// failure is remembered, so later reads do not try again.
int sdl_ready = 0;
uint8_t connected_count = 0;
std::atomic<size_t> reads{0};
std::unique_ptr<InputConfig> loaded_config;
std::unique_ptr<InputConfig> default_config;
bool config_initialized = false;
HostState hs;
AxisPairState axis_pairs[4];
StickReleaseState left_release;
StickShapeState left_shape;
uint64_t last_mouse_sample_us = 0;
double smoothed_mouse_stick_x = 0.0;
double smoothed_mouse_stick_y = 0.0;
bool hold_after_capture = false;
BackComboState back_combo_state;
TouchIds touch;
// -1 until the environment variable has been read.
int stick_deadzone_percent = -1;
char gamepad_name[128] = "none"; // for the report, read without the lock
// Static storage, so the pointers given to the host stay valid after ConfigurePrompts returns.
char prompt_texts[kPromptCount][128];

PadHost& Host() {
    return host != nullptr ? *host : pad_sdl_host();
}

// Needs FirstLoad to have run unless a file was already loaded, since default_config is null until
// then.
const InputConfig& Active() {
    return loaded_config ? *loaded_config : *default_config;
}

// Returns to the identity quaternion (x, y, z, w order). Clearing motion_sample_us makes the next
// sample only start the clock, because a step needs the time of an earlier sample from the same
// device.
void ResetMotion() {
    motion_orientation[0] = motion_orientation[1] = motion_orientation[2] = 0.0f;
    motion_orientation[3] = 1.0f;
    motion_sample_us = 0;
    motion_report_ms = 0;
}

const char* NameOf(PadGamepad* pad) {
    const char* name = pad != nullptr ? Host().Name(pad) : nullptr;
    return name != nullptr ? name : "unnamed gamepad";
}

// Brings both sensors in line with motion_enabled, so the same call switches them on and off: set
// the flag first. A missing sensor is skipped, and a refusal by the host is logged without failing
// the caller.
void ConfigureMotion(PadGamepad* pad) {
    if (pad == nullptr) {
        return;
    }
    PadHost& h = Host();
    for (const int type : {kSensorGyro, kSensorAccel}) {
        if (!h.HasSensor(pad, type)) {
            continue;
        }
        const bool on = motion_enabled != 0;
        if (!h.SetSensorEnabled(pad, type, on)) {
            std::fprintf(stderr, "Runtime: could not %s motion sensor %d: %s\n", on ? "enable" : "disable", type,
                         h.Error());
        }
    }
}

void ReportMotionCapabilities(PadGamepad* pad, const char* reason) {
    if (pad == nullptr) {
        std::printf("Runtime: motion %s: no SDL gamepad selected\n", reason);
        return;
    }
    PadHost& h = Host();
    std::printf("Runtime: motion %s: %s; gyro available=%d enabled=%d, accel available=%d enabled=%d\n", reason,
                NameOf(pad), h.HasSensor(pad, kSensorGyro) ? 1 : 0, h.SensorEnabled(pad, kSensorGyro) ? 1 : 0,
                h.HasSensor(pad, kSensorAccel) ? 1 : 0, h.SensorEnabled(pad, kSensorAccel) ? 1 : 0);
    std::fflush(stdout);
}

void SetGamepadName(PadGamepad* pad) {
    std::snprintf(gamepad_name, sizeof(gamepad_name), "%s", pad != nullptr ? NameOf(pad) : "none");
}

// Returns the gamepad for buttons and sticks, opening the first listed one when none is held.
// Called on every read, it is also what notices unplugging and replugging. Null is a normal
// result; the keyboard and mouse still work then.
PadGamepad* CurrentGamepad() {
    PadHost& h = Host();
    if (sdl_ready == 0) {
        sdl_ready = h.InitGamepads() ? 1 : -1;
    }
    if (sdl_ready < 0) {
        return nullptr;
    }
    if (gamepad != nullptr) {
        if (h.Connected(gamepad)) {
            return gamepad;
        }
        // A lost device is closed and its orientation dropped, then the code falls through to the
        // search, so a replacement can be picked up in the same call.
        h.Close(gamepad);
        gamepad = nullptr;
        SetGamepadName(nullptr);
        ResetMotion();
    }
    int32_t keys[kMaxListed];
    const int count = h.ListGamepads(keys, kMaxListed);
    if (count > 0) {
        gamepad = h.Open(keys[0]);
        if (gamepad != nullptr) {
            ++connected_count;
            ResetMotion();
            ConfigureMotion(gamepad);
            SetGamepadName(gamepad);
            std::printf("Runtime: gamepad connected: %s\n", NameOf(gamepad));
            ReportMotionCapabilities(gamepad, "sensor status at connection");
        }
    }
    return gamepad;
}

bool HasMotion(PadGamepad* pad) {
    return pad != nullptr && Host().HasSensor(pad, kSensorGyro);
}

void CloseMotionGamepad() {
    if (motion_gamepad != nullptr) {
        Host().Close(motion_gamepad);
        motion_gamepad = nullptr;
        ResetMotion();
    }
}

// Chooses the source of motion data: the main gamepad when it has a gyro, otherwise another listed
// one that does. Call it after CurrentGamepad, which starts the gamepad support that this function
// relies on.
PadGamepad* CurrentMotionGamepad(PadGamepad* current) {
    PadHost& h = Host();
    if (HasMotion(current)) {
        // The main gamepad now supplies motion, so the separate one is released. Closing it also
        // resets the orientation, which was built from the other device.
        CloseMotionGamepad();
        ConfigureMotion(current);
        return current;
    }
    if (motion_gamepad != nullptr) {
        if (h.Connected(motion_gamepad)) {
            return motion_gamepad;
        }
        CloseMotionGamepad();
        // A device that was just lost is searched for at once, without waiting out the rest of the
        // interval.
        next_motion_scan_ms = 0;
    }
    if (sdl_ready <= 0) {
        return nullptr;
    }
    const uint64_t tick = h.TicksMs();
    if (tick < next_motion_scan_ms) {
        return nullptr;
    }
    next_motion_scan_ms = tick + kMotionScanMs;
    int32_t keys[kMaxListed];
    const int count = h.ListGamepads(keys, kMaxListed);
    for (int i = 0; i < count && motion_gamepad == nullptr; ++i) {
        PadGamepad* pad = h.Open(keys[i]);
        if (pad == nullptr) {
            continue;
        }
        // The first match is kept and ends the loop; a rejected candidate is closed again so that
        // its handle does not leak.
        if (pad != current && HasMotion(pad)) {
            motion_gamepad = pad;
            ResetMotion();
            ConfigureMotion(pad);
            std::printf("Runtime: motion gamepad connected: %s\n", NameOf(pad));
            std::fflush(stdout);
        } else {
            h.Close(pad);
        }
    }
    return motion_gamepad;
}

// Replaces NaN and infinite components with 0 in place, leaving the finite ones. A single bad
// component would otherwise spread through the quaternion product to the whole orientation.
bool Finite3(float v[3]) {
    bool all = true;
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(v[i])) {
            v[i] = 0.0f;
            all = false;
        }
    }
    return all;
}

// Fills rates, acceleration and orientation of the record. It needs the record's timestamp and
// hs.gamepad to be set already. Without a motion source it leaves the neutral values, among them
// the identity orientation.
void ReadMotion(PadData* d) {
    PadGamepad* pad = motion_enabled != 0 ? CurrentMotionGamepad(hs.gamepad) : nullptr;
    if (pad == nullptr) {
        // Forget the last time, so the gap without a sensor is not integrated once one returns.
        motion_sample_us = 0;
        return;
    }
    PadHost& h = Host();
    const bool gyro_on = h.SensorEnabled(pad, kSensorGyro);
    const bool accel_on = h.SensorEnabled(pad, kSensorAccel);
    float gyro[3] = {}, accel[3] = {};
    const bool gyro_read = gyro_on && h.ReadSensor(pad, kSensorGyro, gyro);
    const bool accel_read = accel_on && h.ReadSensor(pad, kSensorAccel, accel);
    if (gyro_read) {
        Finite3(gyro);
        std::memcpy(d->angular_velocity, gyro, sizeof(gyro));
    }
    if (accel_read) {
        // SDL reports metres per second squared, the record holds multiples of gravity: 9.80665
        // becomes 1.0.
        for (float& a : accel) {
            a /= kStandardGravity;
        }
        Finite3(accel);
        std::memcpy(d->acceleration, accel, sizeof(accel));
    }
    const uint64_t tick = h.TicksMs();
    if (tick - motion_report_ms >= kMotionReportMs) {
        motion_report_ms = tick;
        std::printf("Runtime: motion sample %s: gyro enabled=%d read=%d (%.3f, %.3f, %.3f), accel enabled=%d "
                    "read=%d (%.3f, %.3f, %.3f)\n",
                    NameOf(pad), gyro_on, gyro_read, d->angular_velocity[0], d->angular_velocity[1],
                    d->angular_velocity[2], accel_on, accel_read, d->acceleration[0], d->acceleration[1],
                    d->acceleration[2]);
        std::fflush(stdout);
    }
    // A step needs an earlier sample and a clock that moved forward; the unsigned subtraction
    // below would wrap otherwise. When the gyro gave no reading the rates are zero, so the
    // orientation stays where it was.
    if (motion_sample_us != 0 && motion_sample_us < d->timestamp) {
        const double dt = std::min(static_cast<double>(d->timestamp - motion_sample_us) / 1e6, kMaxMotionStep);
        const double x = motion_orientation[0], y = motion_orientation[1], z = motion_orientation[2],
                     w = motion_orientation[3];
        const double wx = d->angular_velocity[0], wy = d->angular_velocity[1], wz = d->angular_velocity[2];
        const double h2 = 0.5 * dt;
        // One Euler step: q plus half of dt times q multiplied by the rate vector, with rates in
        // the device's own axes. From identity, 1 rad/s about x for 0.01 s gives x = 0.005 and w =
        // 1, which the normalisation below brings back to unit length.
        const double q[4] = {
            x + h2 * (w * wx + y * wz - z * wy),
            y + h2 * (w * wy + z * wx - x * wz),
            z + h2 * (w * wz + x * wy - y * wx),
            w + h2 * (-x * wx - y * wy - z * wz),
        };
        const double norm2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // A zero or non-finite length cannot be normalised, so the orientation restarts from
        // identity and does not carry the bad value into later reads.
        if (std::isfinite(norm2) && norm2 > 0.0) {
            const double inv = 1.0 / std::sqrt(norm2);
            for (int i = 0; i < 4; ++i) {
                motion_orientation[i] = static_cast<float>(q[i] * inv);
            }
        } else {
            motion_orientation[0] = motion_orientation[1] = motion_orientation[2] = 0.0f;
            motion_orientation[3] = 1.0f;
            motion_report_ms = 0;
        }
    }
    motion_sample_us = d->timestamp;
    std::memcpy(d->orientation, motion_orientation, sizeof(motion_orientation));
}

// --- Input tests ---

int16_t AxisRaw(int axis) {
    return hs.gamepad != nullptr ? Host().Axis(hs.gamepad, axis) : 0;
}

// Tells whether one physical input is pressed, by the kind of input. Missing devices and
// out-of-range values read as not held, so a config may name inputs that are not present.
// `half_sign` matters for IN_AXIS_HALF alone.
bool InputHeld(InputKind kind, int32_t value, int half_sign) {
    switch (kind) {
    case IN_KEY:
        return hs.keys != nullptr && value >= 0 && value < kNumScancodes && hs.keys[value] != 0;
    case IN_MOUSE_BUTTON:
        // Mouse buttons count from 1, so button 1 is bit 0; the range check keeps the shift below
        // 32.
        return value >= 1 && value <= 32 && (hs.mouse_buttons >> (value - 1) & 1) != 0;
    case IN_MOUSE_WHEEL:
        return value >= 0 && value < 32 && (hs.mouse_wheel >> value & 1) != 0;
    case IN_CBUTTON:
        // While Back serves as the touchpad button it never triggers a binding, and neither do
        // D-pad left and right while it is down; TouchpadCombo reads them directly from the host.
        if (hs.gamepad == nullptr || (hs.back_combo && value == kButtonBack) ||
            (hs.back_down && (value == kButtonDpadLeft || value == kButtonDpadRight))) {
            return false;
        }
        return Host().Button(hs.gamepad, value);
    case IN_AXIS: {
        if (hs.gamepad == nullptr) {
            return false;
        }
        const int raw = AxisRaw(value);
        if (value == kAxisTriggerLeft || value == kAxisTriggerRight) {
            // The same point at which ReadState sets the L2 and R2 bits: 3968 >> 7 is 31, the
            // first value above 30.
            return raw >= 3968;
        }
        // The shift brings the raw value to -128..127, so about half travel counts. It rounds
        // down, so the right side starts at 16640 (65) and the left at -16385 (-65).
        return std::abs(raw >> 8) >= 65;
    }
    case IN_AXIS_HALF: {
        if (hs.gamepad == nullptr) {
            return false;
        }
        const int v = AxisRaw(value) >> 8;
        return half_sign > 0 ? v >= 65 : v <= -65;
    }
    default:
        return false;
    }
}

// Depends on the order of InputKind: whatever is declared from IN_KEY to IN_CBUTTON counts as an
// on/off input.
bool IsDigital(InputKind kind) {
    return kind >= IN_KEY && kind <= IN_CBUTTON;
}

bool ComboContains(const InputBinding& combo, InputKind kind, int32_t value) {
    if (combo.kind == kind && combo.value == value) {
        return true;
    }
    for (int i = 0; i < combo.extra_count; ++i) {
        if (combo.extra[i].kind == kind && combo.extra[i].value == value) {
            return true;
        }
    }
    return false;
}

// A held binding loses to a longer held combination that contains all of its parts.
bool BindingConsumed(const InputBinding& b) {
    // With A and Ctrl+A both bound, holding both keys leaves the plain A binding unheld: it has no
    // extra parts, the combination has one, and A is among its parts.
    for (int i = 0; i < hs.held_combo_count; ++i) {
        const InputBinding& combo = *hs.held_combos[i];
        // Combinations of equal length do not consume each other, so two outputs may share the
        // same keys.
        if (&combo == &b || combo.extra_count <= b.extra_count || !ComboContains(combo, b.kind, b.value)) {
            continue;
        }
        bool all = true;
        for (int e = 0; e < b.extra_count && all; ++e) {
            all = ComboContains(combo, b.extra[e].kind, b.extra[e].value);
        }
        if (all) {
            return true;
        }
    }
    return false;
}

// The raw test, without regard to longer combinations. FindHeldCombos depends on that, since it
// uses this function to build the very list that BindingConsumed searches.
bool AllPartsHeld(const InputBinding& b) {
    if (!InputHeld(b.kind, b.value, b.half_sign)) {
        return false;
    }
    for (int i = 0; i < b.extra_count; ++i) {
        if (!InputHeld(b.extra[i].kind, b.extra[i].value, 0)) {
            return false;
        }
    }
    return true;
}

// Valid once FindHeldCombos has run for this read. Axis bindings are exempt from being consumed.
bool BindingHeld(const InputBinding& b) {
    return AllPartsHeld(b) && !(IsDigital(b.kind) && BindingConsumed(b));
}

bool OutputHeld(const InputConfig& c, InputOutput o) {
    for (int i = 0; i < c.table.binding_count[o]; ++i) {
        if (BindingHeld(c.table.bindings[o][i])) {
            return true;
        }
    }
    return false;
}

// Collects the combinations that are fully held, over all outputs, because a combination on one
// output can silence a shorter binding on another.
void FindHeldCombos(const InputConfig& c) {
    hs.held_combo_count = 0;
    for (int o = 0; o < OUT_COUNT; ++o) {
        for (int i = 0; i < c.table.binding_count[o]; ++i) {
            const InputBinding& b = c.table.bindings[o][i];
            if (b.extra_count > 0 && AllPartsHeld(b) && hs.held_combo_count < kMaxHeldCombos) {
                hs.held_combos[hs.held_combo_count++] = &b;
            }
        }
    }
}

int Clamp127(int v) {
    return std::clamp(v, -127, 127);
}

// Adds up the bindings of one axis output, where `h` is -1 for a minus output and 1 otherwise.
// On/off inputs give full travel in the direction of `h`, while a whole axis keeps its own sign.
// Two held keys on a plus output make 254, which is clamped to 127.
int AxisOutputValue(const InputConfig& c, InputOutput o, int h) {
    int sum = 0;
    for (int i = 0; i < c.table.binding_count[o]; ++i) {
        const InputBinding& b = c.table.bindings[o][i];
        if (IsDigital(b.kind)) {
            sum += BindingHeld(b) ? 127 * h : 0;
        } else if (b.kind == IN_AXIS) {
            sum += AxisRaw(b.value) >> 8;
        } else if (b.kind == IN_AXIS_HALF) {
            // The half's travel pushes the output's own half: left or up for a minus output.
            const int v = AxisRaw(b.value) >> 8;
            // Travel along the chosen half as a positive number, and 0 on the other side. A right
            // half at 100 bound to a minus output thus contributes -100.
            const int magnitude = b.half_sign > 0 ? std::max(v, 0) : (v < 0 ? -v : 0);
            sum += magnitude * h;
        }
    }
    return Clamp127(sum);
}

// Joins two opposite outputs into one axis value. Normally they add up, so two opposing keys give
// 0. With stick_socd_last set the later press wins: left held, then right added gives 127, and
// letting go of right returns to -127.
int ResolveAxisPair(const InputConfig& c, InputOutput minus, InputOutput plus, AxisPairState& s, uint64_t now) {
    const int m = AxisOutputValue(c, minus, -1);
    const int p = AxisOutputValue(c, plus, 1);
    if (m != 0) {
        if (s.minus_since == 0) {
            s.minus_since = now;
        }
    } else {
        s.minus_since = 0;
    }
    if (p == 0) {
        s.plus_since = 0;
        return m + p;
    }
    if (s.plus_since == 0) {
        s.plus_since = now;
    }
    // The start times are kept current above even when this option is off or one side is idle, so
    // the order is known as soon as both sides are pushed.
    if (m == 0 || c.stick_socd_last == 0) {
        return m + p;
    }
    if (s.plus_since > s.minus_since) {
        return p;
    }
    if (s.plus_since < s.minus_since) {
        return m;
    }
    // Both sides began in the same read, so neither is later and they cancel as usual.
    return m + p;
}

// Values that on/off inputs produce alone. Anything between them comes from an analog axis, which
// must not be held or reshaped.
bool IsDigitalStep(int v) {
    return v == -127 || v == 0 || v == 127;
}

// Keeps a released digital left stick where it was for a moment, so that letting go of two keys a
// frame apart does not flick the stick to one axis. False: the stick stays centred, unshaped.
bool HoldStickOnRelease(int& x, int& y, int delay_ms, uint64_t now) {
    if (x != 0 || y != 0) {
        // Refreshed on each off-centre read and not by the hold below, so the hold ends `delay_ms`
        // after the last real input and cannot extend itself.
        left_release = {x, y, now};
        return true;
    }
    // With a delay of 30, a centred read less than 30000 microseconds after (127, 0) still gives
    // (127, 0). Partial deflections are let go at once.
    if (delay_ms > 0 && (left_release.x != 0 || left_release.y != 0) && IsDigitalStep(left_release.x) &&
        IsDigitalStep(left_release.y) && now - left_release.active_at < static_cast<uint64_t>(delay_ms) * 1000) {
        x = left_release.x;
        y = left_release.y;
        return true;
    }
    left_release = {};
    // The next press starts in its own direction and does not turn from the released one.
    left_shape.active = 0;
    return false;
}

// Reshapes a full left stick direction made of -127, 0 and 127. A positive `rate`, in degrees per
// second, makes it swing towards the new direction over several reads; `circular` puts the result
// on a circle in place of the square.
void ShapeDigitalStick(int& x, int& y, int circular, int rate, uint64_t now) {
    if (!IsDigitalStep(x) || !IsDigitalStep(y) || (x == 0 && y == 0)) {
        left_shape.active = 0;
        return;
    }
    constexpr double kPi = 3.14159265358979323846;
    const double target = std::atan2(static_cast<double>(y), static_cast<double>(x));
    double angle = target;
    if (rate > 0 && left_shape.active) {
        const double current = left_shape.angle;
        // The signed turn, wrapped to -pi..pi so it goes the short way round: from 170 to -170
        // degrees it is 20, not -340.
        const double diff = std::fmod(target - current + 3.0 * kPi, 2.0 * kPi) - kPi;
        const double step =
            std::min(rate * kPi / 180.0 * static_cast<double>(now - left_shape.at) / 1e6, kPi / 6.0);
        double direction = diff > 0 ? 1.0 : -1.0;
        // Beyond about 170 degrees the turn is a reversal and the sign of `diff` hangs on
        // rounding, so the side is fixed by the current angle. Left to right and back pass through
        // negative y, which is up; up to down and back pass through the right.
        if (std::abs(diff) > 2.96706) {
            const double s = std::sin(current + kPi / 2.0);
            if (s < -1e-9) {
                direction = 1.0;
            } else if (s > 1e-9) {
                direction = -1.0;
            } else {
                direction = std::cos(current + kPi / 2.0) > 0 ? 1.0 : -1.0;
            }
        }
        // A step that would reach or pass the target is not taken; the angle then stays at the
        // target, which avoids overshooting and swinging back. The atan2 brings the sum back into
        // -pi..pi.
        if (step < std::abs(diff)) {
            const double next = current + direction * step;
            angle = std::atan2(std::sin(next), std::cos(next));
        }
    }
    left_shape.angle = angle;
    left_shape.at = now;
    left_shape.active = 1;
    // Nothing to reshape, but the angle was stored above so the state stays current.
    if (!circular && rate <= 0) {
        return;
    }
    // On the circle a diagonal becomes (90, 90). Otherwise the point is pushed out to the edge of
    // the square: an angle of 30 degrees gives (127, 73).
    const double k = circular ? 127.0 : 127.0 / std::max(std::abs(std::cos(angle)), std::abs(std::sin(angle)));
    x = Clamp127(static_cast<int>(std::lround(std::cos(angle) * k)));
    y = Clamp127(static_cast<int>(std::lround(std::sin(angle) * k)));
}

// Rescales one axis so that travel starts at 0 just past `inner` and is full at `outer`. With 10
// and 110, a value of 60 gives 50 * 127 / 100 = 63. The two early returns leave only values
// strictly between the limits, so the divisor is positive.
int ApplyDeadzone(int v, const AxisDeadzone& dz) {
    const int mag = std::abs(v);
    if (mag <= dz.inner) {
        return 0;
    }
    if (mag >= dz.outer) {
        return v < 0 ? -127 : 127;
    }
    const int scaled = (mag - dz.inner) * 127 / (dz.outer - dz.inner);
    return v < 0 ? -scaled : scaled;
}

// Reads KQ_STICK_DEADZONE once and caches it. Only plain digits up to 90 are accepted: "15" gives
// 15, while "91" and "5%" leave the dead zone off.
int StickDeadzonePercent() {
    if (stick_deadzone_percent >= 0) {
        return stick_deadzone_percent;
    }
    stick_deadzone_percent = 0;
    const char* text = std::getenv("KQ_STICK_DEADZONE");
    if (text != nullptr && *text != '\0') {
        int v = 0;
        bool ok = true;
        for (const char* p = text; *p != '\0' && ok; ++p) {
            // The limit is checked after each digit, so a long number stops the loop before it can
            // overflow.
            ok = *p >= '0' && *p <= '9' && (v = v * 10 + (*p - '0')) <= 90;
        }
        if (ok) {
            stick_deadzone_percent = v;
        }
    }
    if (stick_deadzone_percent != 0) {
        std::printf("Runtime: stick dead zone %d%% (radial)\n", stick_deadzone_percent);
        std::fflush(stdout);
    }
    return stick_deadzone_percent;
}

// Works on the length of the stick vector, so the direction is kept. `percent` must stay below 100
// or the divisor is no longer positive. At 20 the radius is 25.4, and (76, 0) becomes (63, 0). A
// centred stick leaves by the early return, which also avoids dividing by its zero length.
void ApplyRadialDeadzone(int& x, int& y, int percent) {
    const double r = percent * 127.0 / 100.0;
    const double mag = std::sqrt(static_cast<double>(x * x + y * y));
    if (mag <= r) {
        x = y = 0;
        return;
    }
    const double scale = (mag - r) / (127.0 - r) * 127.0 / mag;
    x = Clamp127(static_cast<int>(std::lround(x * scale)));
    y = Clamp127(static_cast<int>(std::lround(y * scale)));
}

// Adds mouse motion to the stick chosen in the config, entries 0 and 1 for the left and 2 and 3
// for the right. The motion is turned into a speed, then a stick radius, and smoothed over
// successive reads.
void MouseToAxis(const InputConfig& c, const KqMouseInput& mouse, uint64_t now, int sticks[4]) {
    const MouseParams& m = c.mouse;
    if (!mouse.captured || m.stick == 0) {
        // Forget the history, so a new capture starts from rest and not from the last deflection.
        last_mouse_sample_us = 0;
        smoothed_mouse_stick_x = smoothed_mouse_stick_y = 0.0;
        return;
    }
    // Milliseconds since the last sample. The first one has no predecessor and is taken as 33 ms;
    // the clamp below keeps the divisions by `dt` bounded.
    double dt = last_mouse_sample_us != 0 ? static_cast<double>(now - last_mouse_sample_us) / 1000.0 : 33.0;
    last_mouse_sample_us = now;
    dt = std::clamp(dt, 1.0, 100.0);
    const double dx = m.invert_x ? -mouse.dx : mouse.dx;
    double dy = mouse.dy * m.sensitivity_y;
    dy = m.invert_y ? -dy : dy;
    // Scaled to counts per 33 ms, so the deflection does not depend on how often the game reads:
    // 10 counts in 16.5 ms count as 20.
    const double sdx = dx * 33.0 / dt;
    const double sdy = dy * 33.0 / dt;
    const double mag = std::sqrt(sdx * sdx + sdy * sdy);
    double tx = 0.0, ty = 0.0;
    if (mag >= 0.01) {
        // Fades the fixed offsets in below one count, so that tiny motion does not jump straight
        // to the full offset.
        const double ramp = std::min(mag, 1.0);
        const double speed = std::min(128.0, mag * m.speed + m.speed_offset * 128.0 * ramp);
        const double offset = m.deadzone_offset < 0 ? 0.0 : m.deadzone_offset > 1 ? 64.0 : m.deadzone_offset * 64.0;
        const double lift = ramp * offset;
        // Lifts the stick past the game's own dead zone and squeezes the speed into what remains
        // up to 128. With a lift of 16, a speed of 64 gives 16 + 64 * 112 / 128 = 72, and a speed
        // of 128 still gives 128.
        const double radius = lift + speed * (128.0 - lift) / 128.0;
        const double theta = std::atan2(sdy, sdx);
        tx = radius * std::cos(theta);
        ty = radius * std::sin(theta);
    }
    // Exponential smoothing with a 25 ms time constant that allows for uneven frames: 33 ms covers
    // about 73% of the way. With the mouse at rest the target is 0, so the stick glides back to
    // centre.
    const double alpha = 1.0 - std::exp(-dt / 25.0);
    smoothed_mouse_stick_x += alpha * (tx - smoothed_mouse_stick_x);
    smoothed_mouse_stick_y += alpha * (ty - smoothed_mouse_stick_y);
    const int ox = Clamp127(static_cast<int>(std::lround(smoothed_mouse_stick_x)));
    const int oy = Clamp127(static_cast<int>(std::lround(smoothed_mouse_stick_y)));
    const int base = m.stick == 1 ? 0 : 2;
    sticks[base] = Clamp127(sticks[base] + ox);
    sticks[base + 1] = Clamp127(sticks[base + 1] + oy);
}

// Replaces whatever touches the record had with this one. The identifier is left for
// TouchIdentifiers.
void TouchAt(PadData* d, TouchPoint p) {
    d->buttons |= kPadBtnTouchpad;
    d->touch_count = 1;
    d->touches[0].x = p.x;
    d->touches[0].y = p.y;
}

void Click(PadData* d, TouchPoint p) {
    // An existing touch wins, so a click never moves a finger that is already down.
    if (d->touch_count == 0) {
        TouchAt(d, p);
        d->touches[0].id = 0;
    }
}

// Needs hs.gamepad to be set. Copies up to two fingers and the click; on a gamepad where Back is
// not reserved, Back acts as the click.
void GamepadTouchpad(PadData* d) {
    PadHost& h = Host();
    PadGamepad* pad = hs.gamepad;
    if (h.Button(pad, kButtonTouchpad) || (!hs.back_combo && h.Button(pad, kButtonBack))) {
        d->buttons |= kPadBtnTouchpad;
    }
    if (h.HasTouchpad(pad)) {
        const int fingers = h.Fingers(pad);
        for (int i = 0; i < fingers && d->touch_count < 2; ++i) {
            float x = 0, y = 0;
            if (!h.Finger(pad, i, &x, &y)) {
                continue;
            }
            PadTouch& t = d->touches[d->touch_count++];
            // Positions from 0 to 1 become 0..1919 and 0..942, rounded, with out-of-range values
            // pinned to the edges: x = 0.5 gives 960.
            t.x = x <= 0.0f ? 0 : x >= 1.0f ? 1919 : static_cast<uint16_t>(x * 1919.0f + 0.5f);
            t.y = y <= 0.0f ? 0 : y >= 1.0f ? 942 : static_cast<uint16_t>(y * 942.0f + 0.5f);
            t.id = static_cast<uint8_t>(i);
        }
    }
    // A click without a finger still gets a position, as the record would otherwise show a pressed
    // pad that nobody touches.
    if ((d->buttons & kPadBtnTouchpad) != 0 && d->touch_count == 0) {
        TouchAt(d, kTouchLeft);
    }
}

// Back with D-pad left or right clicks the touchpad's halves on a gamepad without a touchpad; Back
// tapped alone clicks the left half for a moment.
void TouchpadCombo(PadData* d, uint64_t now) {
    PadHost& h = Host();
    BackComboState& s = back_combo_state;
    if (hs.back_down) {
        if (h.Button(hs.gamepad, kButtonDpadLeft)) {
            Click(d, kTouchLeft);
            s.used = true;
        }
        if (h.Button(hs.gamepad, kButtonDpadRight)) {
            Click(d, kTouchRight);
            s.used = true;
        }
        s.was_down = true;
    } else if (s.was_down) {
        // Only a release without a D-pad click counts as a tap. The click starts at that moment,
        // since until then Back could still become part of a combination: released at 2000000, it
        // lasts until 2150000.
        if (!s.used) {
            s.click_until = now + kBackClickUs;
        }
        s.was_down = false;
        s.used = false;
    }
    if (now < s.click_until) {
        Click(d, kTouchLeft);
    }
}

// Gives touches their final identifiers and the held time. It has to follow everything that adds
// or replaces touches, because it overwrites their provisional identifiers and looks at the final
// count.
void TouchIdentifiers(PadData* d) {
    if (d->touch_count == 0) {
        touch.down[0] = touch.down[1] = 0;
        touch.since = 0;
        d->touch_held_time = 0;
        return;
    }
    for (int i = 0; i < 2; ++i) {
        if (i >= d->touch_count) {
            touch.down[i] = 0;
            continue;
        }
        if (!touch.down[i]) {
            touch.ids[i] = touch.next_id;
            // Runs from 1 to 127 and starts again at 1, so 0 is never issued.
            touch.next_id = static_cast<uint8_t>(touch.next_id >= 127 ? 1 : touch.next_id + 1);
            touch.down[i] = 1;
        }
        d->touches[i].id = touch.ids[i];
    }
    if (touch.since == 0) {
        touch.since = d->timestamp;
    }
    d->touch_held_time = static_cast<uint32_t>(d->timestamp - touch.since);
}

// Builds each icon's text from the first binding of each output that has a keyboard label, joined
// by spaces. Outputs without one are left out, so a text may be empty. A stick driven by the mouse
// shows "mouse" in place of its keys.
void ConfigurePrompts(const InputConfig& c) {
    const char* texts[kPromptCount];
    for (int icon = 0; icon < kPromptCount; ++icon) {
        char* text = prompt_texts[icon];
        text[0] = '\0';
        if ((icon == kPromptIconLs && c.mouse.stick == 1) || (icon == kPromptIconRs && c.mouse.stick == 2)) {
            std::snprintf(text, sizeof(prompt_texts[icon]), "mouse");
        } else {
            size_t used = 0;
            const PromptOutputs& row = kPromptOutputs[icon];
            for (int k = 0; k < row.count; ++k) {
                const InputOutput o = row.outputs[k];
                char label[128];
                for (int i = 0; i < c.table.binding_count[o]; ++i) {
                    if (input_binding_keyboard_text(&c.table.bindings[o][i], label, sizeof(label))) {
                        const int n = std::snprintf(text + used, sizeof(prompt_texts[icon]) - used, "%s%s",
                                                    used > 0 ? " " : "", label);
                        if (n > 0) {
                            // snprintf returns the length it wanted, even when it cut the text.
                            // Without the limit `used` could pass the buffer's end and the
                            // remaining size would wrap to a huge number.
                            used = std::min(used + static_cast<size_t>(n), sizeof(prompt_texts[icon]) - 1);
                        }
                        break;
                    }
                }
            }
        }
        texts[icon] = text;
    }
    Host().ConfigurePrompts(texts, kPromptCount);
}

// Passes the settings the host acts on itself, and so must run after each change of config. Mouse
// capture and the direct camera stay off with the built-in defaults. Inversion travels as a sign:
// -1 for x, a negated sensitivity for y.
void HandOff() {
    const InputConfig& c = Active();
    const bool from_file = loaded_config != nullptr;
    PadHost& h = Host();
    h.ConfigureInput(from_file && c.mouse.stick != 0 ? 1 : 0, static_cast<uint32_t>(c.toggle_scancode),
                     static_cast<uint32_t>(c.reload_scancode));
    ConfigurePrompts(c);
    h.ConfigureCamera(from_file ? c.mouse.camera_direct : 0, c.mouse.camera_sensitivity,
                      c.mouse.invert_x ? -1.0f : 1.0f,
                      c.mouse.invert_y ? -c.mouse.sensitivity_y : c.mouse.sensitivity_y, c.mouse.camera_sync);
}

// Sets `out` only on success, so a caller's config survives a missing or unusable file. `path` is
// filled for the messages of the caller.
bool LoadFromFile(std::unique_ptr<InputConfig>& out, char (&path)[1024]) {
    if (!input_config_path(path, sizeof(path))) {
        return false;
    }
    auto config = std::make_unique<InputConfig>();
    if (!input_config_load(config.get(), path)) {
        return false;
    }
    out = std::move(config);
    return true;
}

void Reload() {
    char path[1024];
    std::unique_ptr<InputConfig> fresh;
    if (!LoadFromFile(fresh, path)) {
        // Keep playing with the config already in use.
        return;
    }
    loaded_config = std::move(fresh);
    if (loaded_config->warnings != 0) {
        std::printf("Input config: %s reloaded, %u line(s) ignored (see above)\n", path, loaded_config->warnings);
    } else {
        std::printf("Input config: %s reloaded\n", path);
    }
    std::fflush(stdout);
    // Before the first load there is nothing to hand over yet; FirstLoad reads the file again and
    // does it.
    if (config_initialized) {
        HandOff();
    }
}

void FirstLoad() {
    config_initialized = true;
    default_config = std::make_unique<InputConfig>();
    input_config_defaults(default_config.get());
    char path[1024];
    std::unique_ptr<InputConfig> fresh;
    if (LoadFromFile(fresh, path)) {
        loaded_config = std::move(fresh);
        if (loaded_config->warnings != 0) {
            std::printf("Input config: %s loaded, %u line(s) ignored (see above)\n", path, loaded_config->warnings);
        } else {
            std::printf("Input config: %s loaded\n", path);
        }
        if (loaded_config->mouse.stick != 0) {
            std::printf("Input config: mouse look on (F7 releases the mouse)\n");
        }
    } else {
        std::printf("Input config: using built-in defaults\n");
    }
    std::fflush(stdout);
    HandOff();
}

// The state of an untouched pad: sticks at the centre 0x80 and an identity orientation. It reports
// a connected pad even without a gamepad, since the keyboard can stand in for one.
void NeutralRecord(PadData* d, uint64_t now) {
    std::memset(d, 0, sizeof(*d));
    d->left_x = d->left_y = d->right_x = d->right_y = 0x80;
    d->orientation[3] = 1.0f;
    d->connected = 1;
    d->connected_count = std::max<uint8_t>(1, connected_count);
    d->timestamp = now;
}

// The whole read under `lock`.
void ReadState(PadData* d) {
    PadHost& h = Host();
    // Must come before `c` is bound to the active config below, because a reload destroys the
    // config that was loaded before.
    if (h.ReloadRequested()) {
        Reload();
    }
    const uint64_t now = h.NowUs();
    NeutralRecord(d, now);
    hs.gamepad = CurrentGamepad();
    bool held = h.OverlayCapturesInput();
    if (held) {
        // Time spent in the overlay is not to be integrated as motion afterwards.
        motion_sample_us = 0;
        hold_after_capture = true;
    } else {
        ReadMotion(d);
        if (!config_initialized) {
            FirstLoad();
        }
        const InputConfig& c = Active();

        KqMouseInput mouse{};
        h.TakeMouse(&mouse);
        hs.keys = h.Keys();
        // An uncaptured mouse belongs to the desktop, so its buttons and wheel do not reach the
        // bindings.
        hs.mouse_buttons = mouse.captured ? mouse.buttons : 0;
        hs.mouse_wheel = mouse.captured ? mouse.wheel : 0;
        hs.back_combo = 0;
        hs.back_down = 0;
        hs.held_combo_count = 0;
        // Back becomes the touchpad button only if the gamepad has no touchpad and no output uses
        // Back as its main input. A binding to the left touchpad output does not count against it,
        // because a tap of Back clicks that half anyway.
        if (hs.gamepad != nullptr && !h.HasTouchpad(hs.gamepad)) {
            bool back_elsewhere = false;
            for (int o = 0; o < OUT_COUNT && !back_elsewhere; ++o) {
                for (int i = 0; i < c.table.binding_count[o] && o != OUT_TOUCHPAD_LEFT; ++i) {
                    const InputBinding& b = c.table.bindings[o][i];
                    back_elsewhere = back_elsewhere || (b.kind == IN_CBUTTON && b.value == kButtonBack);
                }
            }
            if (!back_elsewhere) {
                hs.back_combo = 1;
                hs.back_down = h.Button(hs.gamepad, kButtonBack) ? 1 : 0;
            }
        }
        // Has to precede the first OutputHeld or BindingHeld, and to follow the setup of `hs`,
        // which its tests read.
        FindHeldCombos(c);

        for (const PlainButton& b : kPlainButtons) {
            if (OutputHeld(c, b.output)) {
                d->buttons |= b.bit;
            }
        }
        uint8_t* triggers[2] = {&d->l2, &d->r2};
        const InputOutput trigger_outputs[2] = {OUT_L2, OUT_R2};
        for (int t = 0; t < 2; ++t) {
            const InputOutput o = trigger_outputs[t];
            // An axis gives its position, raw 0..32767 shifted to 0..255, while any other held
            // binding gives a full press.
            for (int i = 0; i < c.table.binding_count[o]; ++i) {
                const InputBinding& b = c.table.bindings[o][i];
                if (b.kind == IN_AXIS && hs.gamepad != nullptr) {
                    // The larger of the bindings: an idle trigger does not cancel a held key.
                    const int v = AxisRaw(b.value) >> 7;
                    *triggers[t] = std::max<uint8_t>(*triggers[t], static_cast<uint8_t>(std::clamp(v, 0, 255)));
                } else if (BindingHeld(b)) {
                    *triggers[t] = 0xFF;
                }
            }
        }
        if (d->l2 > 30) {
            d->buttons |= kPadBtnL2;
        }
        if (d->r2 > 30) {
            d->buttons |= kPadBtnR2;
        }

        // Order matters from here on: key pairs first, release hold and shaping while the values
        // are still pure key steps, then analog axes and dead zones.
        int s[4] = {
            ResolveAxisPair(c, OUT_AXIS_LEFT_X_MINUS, OUT_AXIS_LEFT_X_PLUS, axis_pairs[0], now),
            ResolveAxisPair(c, OUT_AXIS_LEFT_Y_MINUS, OUT_AXIS_LEFT_Y_PLUS, axis_pairs[1], now),
            ResolveAxisPair(c, OUT_AXIS_RIGHT_X_MINUS, OUT_AXIS_RIGHT_X_PLUS, axis_pairs[2], now),
            ResolveAxisPair(c, OUT_AXIS_RIGHT_Y_MINUS, OUT_AXIS_RIGHT_Y_PLUS, axis_pairs[3], now),
        };
        if (HoldStickOnRelease(s[0], s[1], c.stick_release_delay_ms, now)) {
            ShapeDigitalStick(s[0], s[1], c.stick_circular, c.stick_turn_rate, now);
        }
        const InputOutput full_axes[4] = {OUT_AXIS_LEFT_X, OUT_AXIS_LEFT_Y, OUT_AXIS_RIGHT_X, OUT_AXIS_RIGHT_Y};
        for (int i = 0; i < 4; ++i) {
            s[i] = Clamp127(s[i] + AxisOutputValue(c, full_axes[i], 1));
            s[i] = ApplyDeadzone(s[i], c.deadzone[i < 2 ? DEADZONE_LEFT_STICK : DEADZONE_RIGHT_STICK]);
        }
        // Runs after the per-axis dead zones and before the mouse, whose small deflections it
        // would swallow.
        if (const int percent = StickDeadzonePercent(); percent > 0) {
            ApplyRadialDeadzone(s[0], s[1], percent);
            ApplyRadialDeadzone(s[2], s[3], percent);
        }
        MouseToAxis(c, mouse, now, s);
        // Halves whatever the stick holds by now, mouse included.
        if (OutputHeld(c, OUT_LEFTJOYSTICK_HALFMODE)) {
            s[0] /= 2;
            s[1] /= 2;
        }
        if (OutputHeld(c, OUT_RIGHTJOYSTICK_HALFMODE)) {
            s[2] /= 2;
            s[3] /= 2;
        }
        // -127..127 becomes 1..255, with 0 at the centre value 128.
        d->left_x = static_cast<uint8_t>(s[0] + 128);
        d->left_y = static_cast<uint8_t>(s[1] + 128);
        d->right_x = static_cast<uint8_t>(s[2] + 128);
        d->right_y = static_cast<uint8_t>(s[3] + 128);

        if (hs.gamepad != nullptr) {
            GamepadTouchpad(d);
            if (hs.back_combo) {
                TouchpadCombo(d, now);
            }
        }
        const TouchPoint outputs_points[3] = {kTouchLeft, kTouchRight, kTouchCenter};
        const InputOutput touch_outputs[3] = {OUT_TOUCHPAD_LEFT, OUT_TOUCHPAD_RIGHT, OUT_TOUCHPAD_CENTER};
        // These replace finger touches in the record. When several are held the last in the list
        // wins, so the centre beats both sides.
        for (int i = 0; i < 3; ++i) {
            if (OutputHeld(c, touch_outputs[i])) {
                TouchAt(d, outputs_points[i]);
            }
        }
        // Asked again because the overlay may have opened while the input was being gathered.
        held = h.OverlayCapturesInput();
        if (held) {
            hold_after_capture = true;
        } else {
            // Runs on the otherwise finished record and before TouchIdentifiers, so identifiers
            // match the touches it leaves behind.
            pad_stage_run(d, now, hs.keys);
            TouchIdentifiers(d);
        }
    }
    // Buttons held while the overlay had the input read as released until all are let go; the
    // neutral reads of the hold itself do not count as letting go.
    if (held) {
        d->buttons = 0;
    } else if (hold_after_capture) {
        if (d->buttons != 0) {
            d->buttons = 0;
        } else {
            hold_after_capture = false;
        }
    }
    reads.fetch_add(1, std::memory_order_relaxed);
}

// There is a single pad, so 1 is the one valid handle, and only between pad_open and pad_close.
bool HandleOk(int32_t handle) {
    return handle == 1 && opened;
}

} // namespace

int32_t pad_init() {
    std::lock_guard guard(lock);
    initialized = true;
    return 0;
}

int32_t pad_open(int32_t user, int32_t type, int32_t index, const void*) {
    {
        std::lock_guard guard(lock);
        if (!initialized) {
            return kPadErrorNotInitialized;
        }
        // Accepts user 1, index 0 and the types 0 and 2; anything else is refused before any state
        // changes.
        if (user != 1 || (type != 0 && type != 2) || index != 0) {
            return kPadErrorInvalidArg;
        }
        if (opened) {
            return kPadErrorAlreadyOpened;
        }
        opened = true;
        // Set before the gamepads are looked up, since ConfigureMotion applies this flag to each
        // device it is given.
        motion_enabled = 1;
        ResetMotion();
        PadGamepad* pad = CurrentGamepad();
        PadGamepad* motion = CurrentMotionGamepad(pad);
        ConfigureMotion(pad);
        ConfigureMotion(motion);
        ReportMotionCapabilities(motion != nullptr ? motion : pad, "enabled at pad open");
    }
    std::printf("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n");
    std::fflush(stdout);
    return 1;
}

int32_t pad_close(int32_t handle) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    opened = false;
    // Cleared first so that the two ConfigureMotion calls switch the sensors off. The main gamepad
    // stays open for a later pad_open; the one held for motion is closed.
    motion_enabled = 0;
    ConfigureMotion(gamepad);
    ConfigureMotion(motion_gamepad);
    CloseMotionGamepad();
    next_motion_scan_ms = 0;
    ResetMotion();
    return 0;
}

int32_t pad_read_state(int32_t handle, PadData* data) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (data == nullptr) {
        return kPadErrorInvalidArg;
    }
    // Built locally and copied in one go, so the caller's buffer is written only with a complete
    // record.
    PadData record;
    ReadState(&record);
    std::memcpy(data, &record, sizeof(record));
    return 0;
}

int32_t pad_read(int32_t handle, PadData* data, int32_t count) {
    {
        // The lock is released before pad_read_state takes it again, since std::mutex is not
        // recursive. That call checks the handle once more, which covers a close in between.
        std::lock_guard guard(lock);
        if (!HandleOk(handle)) {
            return kPadErrorInvalidHandle;
        }
    }
    if (data == nullptr || count < 1 || count > 64) {
        return kPadErrorInvalidArg;
    }
    // Delivers one record however large `count` is, and returns the number of records written.
    const int32_t r = pad_read_state(handle, data);
    return r == 0 ? 1 : r;
}

int32_t pad_info(int32_t handle, PadControllerInfo* info) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (info == nullptr) {
        return kPadErrorInvalidArg;
    }
    PadControllerInfo out{};
    out.pixel_density = 44.86f;
    // Must agree with the 0..1919 and 0..942 range that GamepadTouchpad scales fingers to.
    out.resolution_x = 1920;
    out.resolution_y = 943;
    out.dead_zone_left = 2;
    out.dead_zone_right = 2;
    out.connected = 1;
    // Called for its side effect: a newly attached gamepad raises connected_count before it is
    // reported.
    CurrentGamepad();
    out.connected_count = std::max<uint8_t>(1, connected_count);
    std::memcpy(info, &out, sizeof(out));
    return 0;
}

int32_t pad_vibration(int32_t handle, const uint8_t* parameter) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    if (parameter == nullptr) {
        return kPadErrorInvalidArg;
    }
    if (PadGamepad* pad = CurrentGamepad()) {
        // Multiplying by 257 spreads a byte evenly over 16 bits: 0 stays 0 and 255 becomes 65535.
        // Without a gamepad the call still succeeds.
        Host().Rumble(pad, static_cast<uint16_t>(parameter[0] * 257), static_cast<uint16_t>(parameter[1] * 257),
                      1000);
    }
    return 0;
}

int32_t pad_reset_orientation(int32_t handle) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    ResetMotion();
    return 0;
}

// Shared by two exports that take a flag. Only the handle is checked; the flag has no effect.
int32_t pad_stub_handle_flag(int32_t handle, uint8_t) {
    std::lock_guard guard(lock);
    return HandleOk(handle) ? 0 : kPadErrorInvalidHandle;
}

int32_t pad_set_motion(int32_t handle, uint8_t enabled) {
    std::lock_guard guard(lock);
    if (!HandleOk(handle)) {
        return kPadErrorInvalidHandle;
    }
    // Both directions restart from identity, so orientation from before the switch is not
    // continued. While motion is off, reads keep the neutral motion values.
    ResetMotion();
    motion_enabled = enabled != 0 ? 1 : 0;
    if (motion_enabled) {
        PadGamepad* pad = CurrentGamepad();
        PadGamepad* motion = CurrentMotionGamepad(pad);
        ConfigureMotion(motion);
        ReportMotionCapabilities(motion != nullptr ? motion : pad, "enabled by game");
    } else {
        ConfigureMotion(gamepad);
        ConfigureMotion(motion_gamepad);
        ReportMotionCapabilities(gamepad, "disabled by game");
    }
    return 0;
}

namespace {

const RuntimeExport exports[] = {
    {"scePadInit", pad_init},
    {"scePadOpen", pad_open},
    {"scePadClose", pad_close},
    {"scePadReadState", pad_read_state},
    {"scePadRead", pad_read},
    {"scePadGetControllerInformation", pad_info},
    {"scePadSetVibration", pad_vibration},
    {"scePadResetOrientation", pad_reset_orientation},
    {"scePadSetAngularVelocityDeadbandState", pad_stub_handle_flag},
    {"scePadSetTiltCorrectionState", pad_stub_handle_flag},
    {"scePadSetMotionSensorState", pad_set_motion},
};

} // namespace

uint64_t runtime_pad_resolve(const char* name) {
    return runtime_lookup(exports, name);
}

void runtime_pad_report() {
    // A game thread stuck inside a read must not stop the report.
    std::unique_lock guard(lock, std::try_to_lock);
    // `reads` is atomic and shown either way; the name is shown as "none" when the lock is busy.
    std::printf("Runtime: pad reads=%zu, gamepad=%s\n", reads.load(), guard.owns_lock() ? gamepad_name : "none");
}

void runtime_pad_reset_for_test(PadHost* test_host) {
    std::lock_guard guard(lock);
    if (gamepad != nullptr) {
        // Closed through the host that opened them, so this has to happen before `host` is
        // replaced below.
        Host().Close(gamepad);
    }
    if (motion_gamepad != nullptr) {
        Host().Close(motion_gamepad);
    }
    // Null goes back to the SDL host. sdl_ready is cleared further down so that the new host gets
    // its own start attempt.
    host = test_host;
    initialized = opened = false;
    motion_enabled = 0;
    ResetMotion();
    gamepad = motion_gamepad = nullptr;
    next_motion_scan_ms = 0;
    sdl_ready = 0;
    connected_count = 0;
    reads = 0;
    loaded_config.reset();
    default_config.reset();
    config_initialized = false;
    hs = HostState{};
    for (AxisPairState& p : axis_pairs) {
        p = {};
    }
    left_release = {};
    left_shape = {};
    last_mouse_sample_us = 0;
    smoothed_mouse_stick_x = smoothed_mouse_stick_y = 0.0;
    hold_after_capture = false;
    back_combo_state = {};
    touch = {};
    stick_deadzone_percent = -1;
    SetGamepadName(nullptr);
    pad_stage_reset();
}
