// Frame statistics: process-wide atomic counters that the GPU side adds to and the video-out
// driver's per-flip report reads (resetting some with exchange). Counters of timings and of work
// that costs something to measure are only added to while `KqStats::enabled`; plain counts may be
// added to always. Add new counters here, one line each.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace KqStats {

namespace Detail {
inline bool ReadEnabled() {
    const char* value = std::getenv("KQ_FRAME_STATS");
    return value && value[0] == '1';
}
} // namespace Detail

/// True when KQ_FRAME_STATS begins with '1'; fixed during static initialisation.
inline const bool enabled = Detail::ReadEnabled();

using Counter = std::atomic<std::uint64_t>;

// Work counts.
inline Counter draws{0};
inline Counter dispatches{0};
inline Counter submissions{0};
inline Counter gpu_frames{0}; // the incremented value is the frame number
inline Counter images_registered{0};
inline Counter reduced_draws{0};
inline Counter scene_draws{0};
inline Counter tq_upscaled_frames{0};

// Upload and copy volumes.
inline Counter image_upload_bytes{0};
inline Counter buffer_upload_bytes{0};
inline Counter copy_bytes{0};
inline Counter async_bytes{0};
/// Asynchronous readback ranges by size: up to 256 bytes, 4 KiB, 64 KiB, larger.
inline std::array<Counter, 4> async_ranges{};

// Faults and page protection.
inline Counter read_faults{0};
inline Counter gpu_signal_faults{0};
inline Counter tracker_faults{0};
inline std::atomic<std::int64_t> hot_pages{0};
inline Counter protect_calls{0};
inline Counter protect_pages{0};
inline Counter protect_revoke_calls{0};
inline Counter protect_revoke_pages{0};
/// GPU page-protection changes of guest memory that the runtime could not make (always added to).
inline Counter protect_failures{0};

// Steady-clock nanoseconds spent in a step.
inline Counter t_read_faults{0};
inline Counter t_write_faults{0};
inline Counter t_resident{0};
inline Counter t_protect{0};
inline Counter t_image_create{0};
inline Counter t_refresh{0};
inline Counter t_staging{0};
inline Counter t_host_wait{0};
inline Counter t_copy{0};
inline Counter t_copy_cpu{0};

// Nanoseconds blocked, and how often.
inline Counter gpu_idle_ns{0};
inline Counter sync_recording_ns{0};
inline Counter host_copies_wait_ns{0};
inline Counter host_copy_waits{0};
inline Counter copy_threads_wait_ns{0};
inline Counter tick_wait_ns{0};
/// GPU wait sites: 0 "eos-gds", 1 "buffer-download", 2 "image-download", 3 "fault-buffer",
/// 4 "stream-buffer". Always added to.
inline std::array<Counter, 5> site_wait_ns{};
inline std::array<Counter, 5> site_waits{};

// Host resource use of the GPU command thread and of large guest copies.
inline Counter gpu_user_us{0};
inline Counter gpu_sys_us{0};
inline Counter gpu_invol_switches{0};
inline Counter gpu_vol_switches{0};
inline Counter gpu_minor_faults{0};
inline Counter copy_sys_us{0};
inline Counter copy_minflt{0};
/// CPU-time clock of the GPU command thread (pthread_getcpuclockid), -1 until it is known.
inline std::atomic<clockid_t> gpu_thread_clock{-1};

/// Adds the steady-clock nanoseconds of its lifetime to `counter`, only while `enabled`.
class ScopedTimer {
public:
    explicit ScopedTimer(Counter& counter_) : counter{enabled ? &counter_ : nullptr} {
        if (counter) {
            start = std::chrono::steady_clock::now();
        }
    }
    ~ScopedTimer() {
        if (counter) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            counter->fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
        }
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    Counter* counter;
    std::chrono::steady_clock::time_point start{};
};

} // namespace KqStats
