// The frame time the upscaler hands its back ends: the milliseconds since the previous reading, with
// the first reading and one after a pause of more than 200 ms counted as 16.6 ms (a still game must
// not look to FSR like a very slow one). Pure; one thread.
#pragma once

#include <chrono>

namespace Vulkan {

class FrameClock {
public:
    using Now = std::chrono::steady_clock::time_point (*)();

    /// `now` null: the steady clock.
    explicit FrameClock(Now now = nullptr) : now{now} {}
    void SetNow(Now clock) {
        now = clock;
    }

    /// The frame time since the previous call; `paused` is set for the first call and after a pause.
    float Next(bool* paused = nullptr) {
        const auto time = now != nullptr ? now() : std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double, std::milli>(time - last).count();
        last = time;
        const bool pause = !(elapsed > 0.0) || elapsed > 200.0;
        if (paused != nullptr) {
            *paused = pause;
        }
        return pause ? 16.6f : static_cast<float>(elapsed);
    }

private:
    Now now;
    std::chrono::steady_clock::time_point last{};
};

} // namespace Vulkan
