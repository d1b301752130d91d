// The pad library's host on SDL2's game-controller API and the bridge to the window.
#include <SDL2/SDL.h>
#include <ctime>

#include "runtime_pad.h"

namespace {

// PadGamepad is only a cover for SDL's controller pointer. The cast undoes the one in Open, so a
// handle must come from Open and not yet have gone to Close.
SDL_GameController* Pad(PadGamepad* pad) {
    return reinterpret_cast<SDL_GameController*>(pad);
}

class SdlPadHost final : public PadHost {
public:
    bool InitGamepads() override {
        // SDL counts subsystem starts, so one that is already running is left alone rather than
        // counted a second time.
        if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0) {
            return true;
        }
        return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }
    // The keys are SDL device indices, which shift when a controller is plugged in or removed.
    // Pass them to Open soon after listing and don't store them as identities. Joysticks without a
    // controller mapping are skipped, so with joysticks 0 to 2 and no mapping for 1 the keys are 0
    // and 2.
    int ListGamepads(int32_t* keys, int max) override {
        Refresh();
        int n = 0;
        const int joysticks = SDL_NumJoysticks();
        for (int i = 0; i < joysticks && n < max; ++i) {
            if (SDL_IsGameController(i)) {
                keys[n++] = i;
            }
        }
        return n;
    }
    PadGamepad* Open(int32_t key) override {
        return reinterpret_cast<PadGamepad*>(SDL_GameControllerOpen(key));
    }
    void Close(PadGamepad* pad) override {
        SDL_GameControllerClose(Pad(pad));
    }
    // Refreshes first, because without a window the attached state would otherwise stay as it was
    // at the last update.
    bool Connected(PadGamepad* pad) override {
        Refresh();
        return SDL_GameControllerGetAttached(Pad(pad)) == SDL_TRUE;
    }
    const char* Name(PadGamepad* pad) override {
        return SDL_GameControllerName(Pad(pad));
    }
    bool Button(PadGamepad* pad, int button) override {
        return SDL_GameControllerGetButton(Pad(pad), static_cast<SDL_GameControllerButton>(button)) != 0;
    }
    int16_t Axis(PadGamepad* pad, int axis) override {
        return SDL_GameControllerGetAxis(Pad(pad), static_cast<SDL_GameControllerAxis>(axis));
    }
    bool HasSensor(PadGamepad* pad, int type) override {
        return SDL_GameControllerHasSensor(Pad(pad), static_cast<SDL_SensorType>(type)) == SDL_TRUE;
    }
    bool SensorEnabled(PadGamepad* pad, int type) override {
        return SDL_GameControllerIsSensorEnabled(Pad(pad), static_cast<SDL_SensorType>(type)) == SDL_TRUE;
    }
    // SDL answers 0 for success here, so the comparison turns it into true.
    bool SetSensorEnabled(PadGamepad* pad, int type, bool on) override {
        return SDL_GameControllerSetSensorEnabled(Pad(pad), static_cast<SDL_SensorType>(type),
                                                  on ? SDL_TRUE : SDL_FALSE) == 0;
    }
    bool ReadSensor(PadGamepad* pad, int type, float out[3]) override {
        return SDL_GameControllerGetSensorData(Pad(pad), static_cast<SDL_SensorType>(type), out, 3) == 0;
    }
    bool HasTouchpad(PadGamepad* pad) override {
        return SDL_GameControllerGetNumTouchpads(Pad(pad)) > 0;
    }
    int Fingers(PadGamepad* pad) override {
        return SDL_GameControllerGetNumTouchpadFingers(Pad(pad), 0);
    }
    // Reads the first touchpad only. A successful SDL call is not enough: state 0 means the finger
    // is not touching, and the result is then false even though x and y may have been written.
    bool Finger(PadGamepad* pad, int index, float* x, float* y) override {
        Uint8 state = 0;
        float pressure = 0;
        return SDL_GameControllerGetTouchpadFinger(Pad(pad), 0, index, &state, x, y, &pressure) == 0 && state != 0;
    }
    void Rumble(PadGamepad* pad, uint16_t low, uint16_t high, uint32_t ms) override {
        SDL_GameControllerRumble(Pad(pad), low, high, ms);
    }
    const char* Error() override {
        return SDL_GetError();
    }
    // The array is indexed by scancode and belongs to SDL, so it must not be freed. Null means
    // there is no video subsystem and so no keyboard; recording checks for that.
    const uint8_t* Keys() override {
        return SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetKeyboardState(nullptr) : nullptr;
    }
    // Counts from SDL's own start, so its values can't be compared with those of NowUs.
    uint64_t TicksMs() override {
        return SDL_GetTicks64();
    }
    uint64_t NowUs() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Whole seconds and the nanosecond rest are joined in microseconds: 2 s and 3,500 ns give
        // 2,000,003. The monotonic clock doesn't jump when the wall clock is set, which the
        // intervals measured from it rely on.
        return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    bool OverlayCapturesInput() override {
        return kqgpu_overlay_captures_input() != 0;
    }
    void TakeMouse(KqMouseInput* out) override {
        kqgpu_mouse_take(out);
    }
    bool ReloadRequested() override {
        return kqgpu_input_reload_requested() != 0;
    }
    void ConfigureInput(int mouse_mode_available, uint32_t toggle_scancode, uint32_t reload_scancode) override {
        kqgpu_input_configure(mouse_mode_available, toggle_scancode, reload_scancode);
    }
    void ConfigurePrompts(const char* const* texts, int count) override {
        kqgpu_prompts_configure(texts, count);
    }
    void ConfigureCamera(int direct, float sensitivity, float scale_x, float scale_y, int sync) override {
        kqgpu_mouse_camera_configure(direct, sensitivity, scale_x, scale_y, sync);
    }

private:
    // The window thread pumps SDL's events, which keeps the controllers current; without a window
    // ("--cpu-only") nothing does, so the reads refresh them.
    static void Refresh() {
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
            SDL_GameControllerUpdate();
        }
    }
};

} // namespace

PadHost& pad_sdl_host() {
    // Built on the first call and kept until the program ends; callers borrow the reference.
    static SdlPadHost host;
    return host;
}
