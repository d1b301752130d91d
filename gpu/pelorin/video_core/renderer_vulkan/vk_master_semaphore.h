// The clock of a scheduler's GPU work: one timeline semaphore and two tick counters. Every
// submission signals the next tick; tick T is free once the GPU has reached T. Never blocks
// unless asked to; the cached GPU tick is refreshed only by Refresh and Wait.
#pragma once

#include <atomic>
#include <stop_token>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// The tick that work being recorded now will signal.
    u64 CurrentTick() const noexcept {
        return current_tick.load(std::memory_order_acquire);
    }
    /// The highest tick the GPU is known to have reached; no device call.
    u64 KnownGpuTick() const noexcept {
        return gpu_tick.load(std::memory_order_acquire);
    }
    /// True when `tick` is known to be finished; no device call.
    bool IsFree(u64 tick) const noexcept {
        return KnownGpuTick() >= tick;
    }
    /// Takes the tick the caller's submission signals and advances the current tick. Only the
    /// submitting code calls it.
    u64 NextTick() noexcept {
        return current_tick.fetch_add(1, std::memory_order_acq_rel);
    }
    vk::Semaphore Handle() const noexcept {
        return *semaphore;
    }

    /// Reads the counter from the device and raises the cached GPU tick to it. Stops the process
    /// when the device cannot be read (a lost device is reported first).
    void Refresh();

    /// Returns once the GPU has reached `tick`, blocking on the device if needed. Does not submit:
    /// a tick still being recorded is waited for until someone submits it. The device wait is
    /// bounded; a lost device is reported and stops the process instead of waiting forever.
    void Wait(u64 tick);

    /// Wait that gives up when `stop` is requested; true once the tick is reached.
    bool Wait(u64 tick, std::stop_token stop);

private:
    const Instance& instance;
    vk::UniqueSemaphore semaphore;
    std::atomic<u64> gpu_tick{0};
    std::atomic<u64> current_tick{1};
};

} // namespace Vulkan
