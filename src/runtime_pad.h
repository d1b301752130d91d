// The pad library (scePad) for one user and handle 1. Every read builds the pad the game sees from
// the first host gamepad, the keyboard and the captured mouse through the bindings of the
// input-mapping file (runtime_input_config.h), integrates the gyroscope into an orientation, and
// runs the recording, injection and replay stage (runtime_pad_stage.h).
//
// Threads and locks: the exports run on the game's threads; all of them except the two flag
// setters hold the library's one mutex for their whole work, a state read included (configuration
// loading and diagnostic files too). The host layer (`PadHost`) is called only under that mutex;
// SDL's event pump stays on the window thread, which keeps the gamepad and keyboard state current.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shim/kqgpu.h"

inline constexpr int32_t kPadErrorInvalidArg = static_cast<int32_t>(0x80920001u);
inline constexpr int32_t kPadErrorInvalidHandle = static_cast<int32_t>(0x80920003u);
inline constexpr int32_t kPadErrorAlreadyOpened = static_cast<int32_t>(0x80920004u);
inline constexpr int32_t kPadErrorNotInitialized = static_cast<int32_t>(0x80920005u);

inline constexpr uint32_t kPadBtnL3 = 0x2;
inline constexpr uint32_t kPadBtnR3 = 0x4;
inline constexpr uint32_t kPadBtnOptions = 0x8;
inline constexpr uint32_t kPadBtnUp = 0x10;
inline constexpr uint32_t kPadBtnRight = 0x20;
inline constexpr uint32_t kPadBtnDown = 0x40;
inline constexpr uint32_t kPadBtnLeft = 0x80;
inline constexpr uint32_t kPadBtnL2 = 0x100;
inline constexpr uint32_t kPadBtnR2 = 0x200;
inline constexpr uint32_t kPadBtnL1 = 0x400;
inline constexpr uint32_t kPadBtnR1 = 0x800;
inline constexpr uint32_t kPadBtnTriangle = 0x1000;
inline constexpr uint32_t kPadBtnCircle = 0x2000;
inline constexpr uint32_t kPadBtnCross = 0x4000;
inline constexpr uint32_t kPadBtnSquare = 0x8000;
inline constexpr uint32_t kPadBtnTouchpad = 0x100000;

struct PadTouch {
    uint16_t x; // 0..1919
    uint16_t y; // 0..942
    uint8_t id; // 1..127
    uint8_t reserve[3];
};
static_assert(sizeof(PadTouch) == 8);

struct PadData {
    uint32_t buttons;
    uint8_t left_x, left_y, right_x, right_y; // 128 centre; 0 left or up
    uint8_t l2, r2;
    uint8_t analog_padding[2];
    float orientation[4]; // x, y, z, w
    float acceleration[3];     // g
    float angular_velocity[3]; // rad/s
    uint8_t touch_count;
    uint8_t touch_reserve[3];
    uint32_t touch_held_time; // µs since the current touch began
    PadTouch touches[2];
    uint8_t connected;
    uint8_t pad0[3];
    uint64_t timestamp; // µs, host monotonic clock
    uint8_t extension[16];
    uint8_t connected_count;
    uint8_t reserve[2];
    uint8_t unique_length;
    uint8_t unique[12];
};
static_assert(sizeof(PadData) == 120);
static_assert(offsetof(PadData, orientation) == 12 && offsetof(PadData, touch_count) == 52 &&
              offsetof(PadData, touches) == 60 && offsetof(PadData, timestamp) == 80 &&
              offsetof(PadData, connected_count) == 104);

struct PadControllerInfo {
    float pixel_density;
    uint16_t resolution_x;
    uint16_t resolution_y;
    uint8_t dead_zone_left;
    uint8_t dead_zone_right;
    uint8_t connection_type;
    uint8_t connected_count;
    uint8_t connected;
    uint8_t pad[3];
    int32_t device_class;
    uint8_t reserve[8];
};
static_assert(sizeof(PadControllerInfo) == 28);

// The host as the pad library sees it: gamepads in SDL's game-controller numbering (buttons,
// axes -32768..32767 with triggers 0..32767, sensor types 1 accelerometer and 2 gyroscope in m/s²
// and rad/s, touchpad 0 in normalised coordinates), the keyboard state, clocks, and the window and
// overlay behind the bridge. Called only under the pad library's lock.
struct PadGamepad; // a host gamepad handle, opaque

class PadHost {
public:
    virtual ~PadHost() = default;

    // Readies the gamepad subsystem (asked once); false: keyboard and mouse only.
    virtual bool InitGamepads() = 0;
    // The connected gamepads, at most `max`, as keys for `Open`.
    virtual int ListGamepads(int32_t* keys, int max) = 0;
    virtual PadGamepad* Open(int32_t key) = 0;
    virtual void Close(PadGamepad* pad) = 0;
    virtual bool Connected(PadGamepad* pad) = 0;
    virtual const char* Name(PadGamepad* pad) = 0; // null when it has none
    virtual bool Button(PadGamepad* pad, int button) = 0;
    virtual int16_t Axis(PadGamepad* pad, int axis) = 0;
    virtual bool HasSensor(PadGamepad* pad, int type) = 0;
    virtual bool SensorEnabled(PadGamepad* pad, int type) = 0;
    // False when refused (`Error` tells why).
    virtual bool SetSensorEnabled(PadGamepad* pad, int type, bool on) = 0;
    virtual bool ReadSensor(PadGamepad* pad, int type, float out[3]) = 0;
    virtual bool HasTouchpad(PadGamepad* pad) = 0;
    virtual int Fingers(PadGamepad* pad) = 0;
    // Finger `index` of touchpad 0: true while it is down, with x and y in 0..1.
    virtual bool Finger(PadGamepad* pad, int index, float* x, float* y) = 0;
    virtual void Rumble(PadGamepad* pad, uint16_t low, uint16_t high, uint32_t ms) = 0;
    virtual const char* Error() = 0;

    // Indexed by scancode; null while the host has no keyboard state (no SDL video).
    virtual const uint8_t* Keys() = 0;
    virtual uint64_t TicksMs() = 0;
    virtual uint64_t NowUs() = 0; // monotonic

    virtual bool OverlayCapturesInput() = 0;
    virtual void TakeMouse(KqMouseInput* out) = 0;
    virtual bool ReloadRequested() = 0;
    virtual void ConfigureInput(int mouse_mode_available, uint32_t toggle_scancode, uint32_t reload_scancode) = 0;
    virtual void ConfigurePrompts(const char* const* texts, int count) = 0;
    virtual void ConfigureCamera(int direct, float sensitivity, float scale_x, float scale_y, int sync) = 0;
};

// The SDL2 host with the bridge behind it.
PadHost& pad_sdl_host();

// The host address of the library's export named by the import `name`, else 0.
uint64_t runtime_pad_resolve(const char* name);
// "Runtime: pad reads=%zu, gamepad=%s" on standard output.
void runtime_pad_report();

// Guest exports (System V).
int32_t pad_init();
int32_t pad_open(int32_t user, int32_t type, int32_t index, const void* parameter);
int32_t pad_close(int32_t handle);
int32_t pad_read_state(int32_t handle, PadData* data);
int32_t pad_read(int32_t handle, PadData* data, int32_t count);
int32_t pad_info(int32_t handle, PadControllerInfo* info);
int32_t pad_vibration(int32_t handle, const uint8_t* parameter);
int32_t pad_reset_orientation(int32_t handle);
int32_t pad_stub_handle_flag(int32_t handle, uint8_t flag);
int32_t pad_set_motion(int32_t handle, uint8_t enabled);

// Tests only, with no export running: forgets everything (initialisation, handle, gamepads,
// configurations, variables read once, the diagnostic stage) and uses `host` from now on (null:
// the SDL host).
void runtime_pad_reset_for_test(PadHost* host);
