// A host for the pad library whose gamepads, keyboard, clocks, mouse and overlay the test sets.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime_pad.h"

// Answers the pad library's host queries from plain fields that a test sets, and keeps what the
// library sends back, such as rumble strengths, prompts and camera settings, for the test to
// check. The test owns the FakeGamepad objects; FakeHost only lists pointers to them. A pad's
// index in that list is the key that ListGamepads reports and Open accepts, and Open returns the
// object's own address as the opaque handle, which P casts back in the later calls.
struct FakeGamepad {
    std::string name = "Fake pad";
    bool connected = true;
    bool buttons[21] = {};
    int16_t axes[6] = {};
    bool has_gyro = false;
    bool has_accel = false;
    bool gyro_on = false;
    bool accel_on = false;
    float gyro[3] = {};
    float accel[3] = {};
    bool has_touchpad = false;
    struct Finger {
        bool down = false;
        float x = 0, y = 0;
    } fingers[2];
    int open_count = 0;
    uint16_t rumble_low = 0, rumble_high = 0;
    uint32_t rumble_ms = 0;
};

class FakeHost final : public PadHost {
public:
    // Must outlive their use by the library. Unplug a pad by clearing `connected`, not by erasing
    // it: erasing would shift the keys of those after it.
    std::vector<FakeGamepad*> pads;
    bool gamepads_ready = true;
    uint8_t keys[512] = {};
    bool keyboard = true;
    uint64_t now_us = 10'000'000;
    uint64_t ticks_ms = 10'000;
    bool overlay = false;
    KqMouseInput mouse{};
    bool reload = false;
    // What the library handed to the window, the prompts and the camera.
    int mouse_mode_available = -1;
    uint32_t toggle_scancode = 0, reload_scancode = 0;
    std::vector<std::string> prompts;
    // -1 means ConfigureCamera has not been called, which a test can tell from a passed 0.
    int camera_direct = -1;
    float camera_scale_y = 0;

    // Moves both clocks together. The millisecond clock drops the remainder of each call: two
    // steps of 1500 us add 3000 us but 2 ms, so whole milliseconds keep them in step.
    void Advance(uint64_t us) {
        now_us += us;
        ticks_ms += us / 1000;
    }

    bool InitGamepads() override {
        return gamepads_ready;
    }
    // Skips unplugged pads but keeps the indexes: with pad 0 unplugged and pad 1 connected, it
    // writes the key 1 and returns 1.
    int ListGamepads(int32_t* out, int max) override {
        int n = 0;
        for (size_t i = 0; i < pads.size() && n < max; ++i) {
            if (pads[i]->connected) {
                out[n++] = static_cast<int32_t>(i);
            }
        }
        return n;
    }
    // The key is not range-checked, so it must be one from ListGamepads. `open_count` rises here
    // and falls in Close, so a test can spot a leaked or doubled open.
    PadGamepad* Open(int32_t key) override {
        ++pads[key]->open_count;
        return reinterpret_cast<PadGamepad*>(pads[key]);
    }
    void Close(PadGamepad* pad) override {
        --P(pad).open_count;
    }
    bool Connected(PadGamepad* pad) override {
        return P(pad).connected;
    }
    const char* Name(PadGamepad* pad) override {
        return P(pad).name.c_str();
    }
    bool Button(PadGamepad* pad, int button) override {
        return button >= 0 && button < 21 && P(pad).buttons[button];
    }
    int16_t Axis(PadGamepad* pad, int axis) override {
        return axis >= 0 && axis < 6 ? P(pad).axes[axis] : 0;
    }
    // Type 2 selects the gyroscope and any other value the accelerometer, here and in the three
    // sensor methods below.
    bool HasSensor(PadGamepad* pad, int type) override {
        return type == 2 ? P(pad).has_gyro : P(pad).has_accel;
    }
    bool SensorEnabled(PadGamepad* pad, int type) override {
        return type == 2 ? P(pad).gyro_on : P(pad).accel_on;
    }
    bool SetSensorEnabled(PadGamepad* pad, int type, bool on) override {
        (type == 2 ? P(pad).gyro_on : P(pad).accel_on) = on;
        return true;
    }
    bool ReadSensor(PadGamepad* pad, int type, float out[3]) override {
        // Copies the set values even when the sensor is absent or switched off; the caller has to
        // check that first.
        std::memcpy(out, type == 2 ? P(pad).gyro : P(pad).accel, 3 * sizeof(float));
        return true;
    }
    bool HasTouchpad(PadGamepad* pad) override {
        return P(pad).has_touchpad;
    }
    int Fingers(PadGamepad*) override {
        return 2;
    }
    // The position is written even for a lifted finger, so only the result tells whether it
    // counts. `index` must be 0 or 1.
    bool Finger(PadGamepad* pad, int index, float* x, float* y) override {
        const auto& f = P(pad).fingers[index];
        *x = f.x;
        *y = f.y;
        return f.down;
    }
    void Rumble(PadGamepad* pad, uint16_t low, uint16_t high, uint32_t ms) override {
        P(pad).rumble_low = low;
        P(pad).rumble_high = high;
        P(pad).rumble_ms = ms;
    }
    const char* Error() override {
        return "refused";
    }
    const uint8_t* Keys() override {
        // Null plays the part of a missing keyboard.
        return keyboard ? keys : nullptr;
    }
    uint64_t TicksMs() override {
        return ticks_ms;
    }
    uint64_t NowUs() override {
        return now_us;
    }
    bool OverlayCapturesInput() override {
        return overlay;
    }
    void TakeMouse(KqMouseInput* out) override {
        *out = mouse;
        // Motion is handed out once: a second take without new movement gives zero, while the
        // other mouse fields stay as set.
        mouse.dx = mouse.dy = 0;
    }
    bool ReloadRequested() override {
        // A request is reported once and then cleared, so one set flag causes one reload.
        const bool r = reload;
        reload = false;
        return r;
    }
    void ConfigureInput(int available, uint32_t toggle, uint32_t reload_key) override {
        mouse_mode_available = available;
        toggle_scancode = toggle;
        reload_scancode = reload_key;
    }
    void ConfigurePrompts(const char* const* texts, int count) override {
        prompts.assign(texts, texts + count);
    }
    void ConfigureCamera(int direct, float, float, float scale_y, int) override {
        camera_direct = direct;
        camera_scale_y = scale_y;
    }

private:
    static FakeGamepad& P(PadGamepad* pad) {
        return *reinterpret_cast<FakeGamepad*>(pad);
    }
};
