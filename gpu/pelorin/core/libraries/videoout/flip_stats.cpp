/*
 * Turns the time between flips into diagnostics on standard output. OnFlip measures each interval
 * and hands it either to the hitch detector, which prints a line for a frame far above the median,
 * or to FrameStatistics, which reports stalls over 40 ms and calls PrintWindow about every five
 * seconds. Counters are used in two ways: those in the index table are only read and compared with
 * an earlier snapshot, while others are set back to zero as the window report takes them. The
 * first flip has to store the snapshots before any difference means something.
 */
#include "core/libraries/videoout/flip_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "shim/core/emulator_settings.h"
#include "shim/kq_stats.h"
#include "video_core/renderer_vulkan/vk_compile_counters.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Libraries::VideoOut {

namespace {

using namespace KqStats;

// The counters that the per-flip lines report as growth since the previous flip, in this order.
enum Index : size_t {
    // These are positions in the table below and in the vectors ReadCounters returns. NumCounters
    // has to stay last, because it sizes both.
    ReadFaults, TReadFaults, TWriteFaults, Images, ImageUpload, BufferUpload, Draws, Dispatches, Submissions,
    GpuUser, GpuSys, GpuInvol, GpuVol, TResident, TProtect, TImageCreate, TRefresh, TStaging, THostWait,
    GpuMinorFaults, GpuSignalFaults, ProtectCalls, ProtectPages, RevokeCalls, RevokePages, CopyBytes, TCopy,
    TCopyCpu, CopySys, CopyMinflt, NumCounters
};
// Entry i has to be the counter that Index i names. The compiler does not check this: a swapped
// pair would print under the wrong labels, and a forgotten entry would leave a null pointer at the
// end for ReadCounters to dereference.
const std::array<const Counter*, NumCounters> Counters{
    &read_faults, &t_read_faults, &t_write_faults, &images_registered, &image_upload_bytes, &buffer_upload_bytes,
    &draws, &dispatches, &submissions, &gpu_user_us, &gpu_sys_us, &gpu_invol_switches, &gpu_vol_switches,
    &t_resident, &t_protect, &t_image_create, &t_refresh, &t_staging, &t_host_wait, &gpu_minor_faults,
    &gpu_signal_faults, &protect_calls, &protect_pages, &protect_revoke_calls, &protect_revoke_pages, &copy_bytes,
    &t_copy, &t_copy_cpu, &copy_sys_us, &copy_minflt,
};

// The loads happen one after another while other threads keep counting, so the snapshot is not one
// exact instant. Growth missed by one snapshot shows up in the next difference.
std::vector<u64> ReadCounters() {
    std::vector<u64> values(NumCounters);
    for (size_t i = 0; i < NumCounters; ++i) {
        values[i] = Counters[i]->load(std::memory_order_relaxed);
    }
    return values;
}

// Reads and zeroes in one atomic step. With a separate load and store, an increment landing
// between the two would be lost.
u64 Take(Counter& counter) {
    return counter.exchange(0, std::memory_order_relaxed);
}

// A divisor of zero gives 0 instead of infinity or NaN in the printed lines.
double Per(double value, double divisor) {
    return divisor > 0 ? value / divisor : 0.0;
}

// CPU time of the GPU thread in nanoseconds, so 2 s and 5 ns give 2,000,000,005. The result 0 also
// means that no clock is set (-1) or that it could not be read; FrameStatistics tests the previous
// value for that.
u64 GpuThreadTime() {
    const clockid_t clock = gpu_thread_clock.load(std::memory_order_relaxed);
    timespec ts{};
    if (clock == -1 || clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<u64>(ts.tv_sec) * 1'000'000'000ull + static_cast<u64>(ts.tv_nsec);
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

// Image and buffer uploads are added into one figure. Nothing is reset, so OnFrame has to subtract
// the previous reading.
HitchDetector::Counters HitchDetector::Read() {
    return {.compiles = Vulkan::g_kq_compiles.load(std::memory_order_relaxed),
            .compile_ns = Vulkan::g_kq_compile_ns.load(std::memory_order_relaxed),
            .images = images_registered.load(std::memory_order_relaxed),
            .upload_bytes = image_upload_bytes.load(std::memory_order_relaxed) +
                            buffer_upload_bytes.load(std::memory_order_relaxed)};
}

double HitchDetector::Usual() const {
    if (recorded == 0) {
        return 0.0;
    }
    // Works on a copy because nth_element reorders its input, and `recent` has to keep its ring
    // order for the next overwrite.
    std::array<double, Window> sorted = recent;
    // Index of the lower middle: 4 recorded frames give 1, a full ring of 31 gives 15. Until the
    // ring is full, only its first `recorded` slots hold frame times, which is why the range ends
    // there.
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>((recorded - 1) / 2);
    std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(recorded));
    return *middle;
}

bool HitchDetector::OnFrame(double frame_ms, const Counters& now) {
    bool printed = false;
    // Taken before this frame enters the ring, so a hitch is not compared with a median that
    // already includes it.
    const double usual = Usual();
    // Both limits have to hold. With a usual frame of 10 ms the 50 ms floor decides; with a usual
    // frame of 150 ms a frame needs 450 ms.
    if (recorded != 0 && frame_ms >= 50.0 && frame_ms >= 3.0 * usual && lines < MaxLines) {
        std::printf("Hitch: %.0f ms frame (usual %.1f ms): %llu shader compiles (%.0f ms), %llu new images, %.1f MB "
                    "uploaded\n",
                    frame_ms, usual, static_cast<unsigned long long>(now.compiles - previous.compiles),
                    static_cast<double>(now.compile_ns - previous.compile_ns) / 1e6,
                    static_cast<unsigned long long>(now.images - previous.images),
                    static_cast<double>(now.upload_bytes - previous.upload_bytes) / 1e6);
        std::fflush(stdout);
        ++lines;
        printed = true;
    }
    // Recorded whether or not a line was printed. Once the ring is full this overwrites the oldest
    // frame, and after slot 30 `next` returns to 0.
    recent[next] = frame_ms;
    next = (next + 1) % Window;
    recorded = std::min(recorded + 1, Window);
    // Moves on with each frame, so a hitch line covers the growth during that frame alone.
    previous = now;
    return printed;
}

// Takes the list by value because it sorts it; the caller's order is untouched. Sorting turns the
// minimum, the median and the percentiles into plain index lookups.
std::optional<PacingSummary> SummarisePacing(std::vector<double> intervals) {
    const size_t n = intervals.size();
    if (n <= 2) {
        return std::nullopt;
    }
    std::sort(intervals.begin(), intervals.end());
    double sum = 0;
    double squares = 0;
    for (const double v : intervals) {
        sum += v;
        squares += v * v;
    }
    const double mean = sum / static_cast<double>(n);
    // The upper middle for an even count (n = 4 gives index 2), unlike HitchDetector::Usual, which
    // takes the lower one.
    const double median = intervals[n / 2];
    // The variance is the mean of the squares minus the square of the mean. For nearly equal
    // intervals rounding can push it just below zero, and the max keeps sqrt from returning NaN.
    // With n = 300, p1 is index 3 and p99 index 297; below 100 intervals p1 equals the minimum and
    // p99 the largest.
    PacingSummary summary{.median = median,
                          .stddev = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - mean * mean)),
                          .min = intervals[0],
                          .p1 = intervals[n / 100],
                          .p99 = intervals[std::min(n * 99 / 100, n - 1)],
                          .slow = 0};
    for (const double v : intervals) {
        summary.slow += v > 1.5 * median ? 1 : 0;
    }
    return summary;
}

// The mode is fixed for the life of the object, so one instance runs only one of the two
// diagnostics.
FlipStats::FlipStats() : statistics{EmulatorSettingsImpl::Flag("KQ_FRAME_STATS", false)} {}

void FlipStats::OnFlip(Clock::time_point now) {
    if (!previous_flip) {
        previous_flip = now;
        window_start = now;
        // Baselines for every later difference. Without them the first measured frame would be
        // charged with all that was counted before it.
        previous = ReadCounters();
        previous_gpu_time = GpuThreadTime();
        window_draws = draws.load(std::memory_order_relaxed);
        window_gpu_us = gpu_user_us.load(std::memory_order_relaxed) + gpu_sys_us.load(std::memory_order_relaxed);
        hitch.Restart(HitchDetector::Read());
        return;
    }
    const double frame_ms = Ms(now - *previous_flip);
    previous_flip = now;
    // The modes exclude each other for a reason: PrintWindow zeroes the compile counters, and the
    // hitch detector's unsigned differences would then wrap around.
    if (statistics) {
        FrameStatistics(now, frame_ms);
    } else {
        hitch.OnFrame(frame_ms, HitchDetector::Read());
    }
}

void FlipStats::FrameStatistics(Clock::time_point now, double frame_ms) {
    worst = std::max(worst, frame_ms);
    intervals.push_back(frame_ms);
    // Clock and counters are read before anything is printed, so work counted during the printing
    // falls to the next frame.
    const u64 gpu_time = GpuThreadTime();
    const std::vector<u64> current = ReadCounters();
    const auto since = [&](Index i) { return current[i] - previous[i]; };
    const auto since_d = [&](Index i) { return static_cast<double>(since(i)); };
    const auto ull = [&](Index i) { return static_cast<unsigned long long>(since(i)); };
    // A previous time of 0 means the GPU thread's clock was unavailable at the last flip. The
    // difference would then be the thread's whole CPU time, so the report is skipped.
    if (frame_ms > 40 && previous_gpu_time != 0) {
        std::printf("       fault handlers: %llu read faults %.1f ms, write faults %.1f ms\n", ull(ReadFaults),
                    since_d(TReadFaults) / 1e6, since_d(TWriteFaults) / 1e6);
        std::printf("Stall: %.1f ms frame; GPU thread on CPU %.1f ms; %llu images registered, %.1f MB image uploads, "
                    "%.1f MB buffer uploads\n",
                    frame_ms, static_cast<double>(gpu_time - previous_gpu_time) / 1e6, ull(Images),
                    since_d(ImageUpload) / 1e6, since_d(BufferUpload) / 1e6);
        // The user and kernel times are in microseconds, hence 1e3 here where the nanosecond
        // counters are divided by 1e6.
        std::printf("       %llu draws, %llu dispatches, %llu submissions; GPU thread user %.1f ms, kernel %.1f ms, "
                    "%llu preempted, %llu waits\n",
                    ull(Draws), ull(Dispatches), ull(Submissions), since_d(GpuUser) / 1e3, since_d(GpuSys) / 1e3,
                    ull(GpuInvol), ull(GpuVol));
        std::printf("       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh %.1f, staging %.1f, "
                    "waiting for host copies %.1f\n",
                    since_d(TResident) / 1e6, since_d(TProtect) / 1e6, since_d(TImageCreate) / 1e6,
                    since_d(TRefresh) / 1e6, since_d(TStaging) / 1e6, since_d(THostWait) / 1e6);
        std::printf("       GPU thread page faults %llu (process %llu), protection faults %llu; protect calls %llu "
                    "(%llu pages), of which write-revoking %llu (%llu pages)\n",
                    ull(GpuMinorFaults), 0ull, ull(GpuSignalFaults), ull(ProtectCalls), ull(ProtectPages),
                    ull(RevokeCalls), ull(RevokePages));
        if (since(CopyBytes) > 0) {
            // Bytes per nanosecond equal GB/s, so the rate needs no scaling: 3,000,000 bytes in
            // 1,000,000 ns is 3.00.
            std::printf("       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f ms, %llu page "
                        "faults in large copies) (%.2f GB/s per thread)\n",
                        since_d(CopyBytes) / 1e6, since_d(TCopy) / 1e6, since_d(TCopyCpu) / 1e6,
                        since_d(CopySys) / 1e3, ull(CopyMinflt), Per(since_d(CopyBytes), since_d(TCopy)));
        }
        std::fflush(stdout);
    }
    // Both baselines advance on every flip, printed or not, so a stall report never includes
    // earlier frames.
    previous = current;
    previous_gpu_time = gpu_time;
    ++window_frames;
    // The window closes at the first flip at or past five seconds, so it usually runs a little
    // longer. PrintWindow therefore divides by the measured length.
    if (now - window_start >= std::chrono::seconds{5}) {
        PrintWindow(now);
    }
}

void FlipStats::PrintWindow(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - window_start).count();
    const double frames = window_frames;
    // Draws and GPU time are read without zeroing, because FrameStatistics takes its per-flip
    // differences from the same counters.
    const u64 draws_now = draws.load(std::memory_order_relaxed);
    const u64 gpu_us_now = gpu_user_us.load(std::memory_order_relaxed) + gpu_sys_us.load(std::memory_order_relaxed);
    const u64 new_draws = draws_now - window_draws;
    const double us_per_draw = new_draws > 0 ? static_cast<double>(gpu_us_now - window_gpu_us) / new_draws : 0.0;
    // One percent of a second is 1e7 ns, so 250 ms blocked in a 5 s window gives 2.5e8 / 5e7 = 5%.
    const auto percent = [&](Counter& c) { return static_cast<double>(Take(c)) / (1e7 * seconds); };
    const u32 compiles = static_cast<u32>(Vulkan::g_kq_compiles.exchange(0, std::memory_order_relaxed));
    const double compile_ms = static_cast<double>(Vulkan::g_kq_compile_ns.exchange(0, std::memory_order_relaxed)) / 1e6;
    const unsigned long long syncs = Vulkan::Scheduler::direct_recordings.exchange(0, std::memory_order_relaxed);
    const double write_faults = static_cast<double>(Take(tracker_faults)) / seconds;
    // A current level, not a sum over the window, so it is read and left alone.
    const long long hot = static_cast<long long>(hot_pages.load(std::memory_order_relaxed));
    const double idle = percent(gpu_idle_ns);
    const double recorder = percent(sync_recording_ns);
    const double host_copies = percent(host_copies_wait_ns);
    const double host_waits = Per(static_cast<double>(Take(host_copy_waits)), frames);
    const double copy_threads = percent(copy_threads_wait_ns);
    const double ticks = percent(tick_wait_ns);
    const double reduced = Per(static_cast<double>(Take(reduced_draws)), frames);
    const double scene = Per(static_cast<double>(Take(scene_draws)), frames);
    std::printf("Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, %.1f ms; %llu "
                "recorder syncs; %.0f write faults/s, %lld hot pages; GPU thread %.2f us/draw, %.0f draws/frame, idle "
                "%.1f%%; blocked: recorder %.1f%%, host copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU ticks "
                "%.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
                frames / seconds, worst, EmulatorSettingsImpl::GetVblankFrequency(), compiles, compile_ms, syncs,
                write_faults, hot, us_per_draw, Per(static_cast<double>(new_draws), frames), idle, recorder,
                host_copies, host_waits, copy_threads, ticks, reduced, scene);
    // Even slots hold milliseconds waited per second, odd slots waits per frame: 10,000,000 ns in
    // 5 s is 2.0 ms/s. The site order has to match the names in the format string below.
    std::array<double, 10> sites{};
    for (size_t i = 0; i < 5; ++i) {
        sites[2 * i] = static_cast<double>(Take(site_wait_ns[i])) / (seconds * 1e6);
        sites[2 * i + 1] = Per(static_cast<double>(Take(site_waits[i])), frames);
    }
    std::printf("GPU waits by site (ms/s, count/frame): eos-gds %.1f %.1f, buffer-download %.1f %.1f, image-download "
                "%.1f %.1f, fault-buffer %.1f %.1f, stream-buffer %.1f %.1f\n",
                sites[0], sites[1], sites[2], sites[3], sites[4], sites[5], sites[6], sites[7], sites[8], sites[9]);
    std::array<double, 4> ranges{};
    for (size_t i = 0; i < 4; ++i) {
        ranges[i] = Per(static_cast<double>(Take(async_ranges[i])), frames);
    }
    std::printf("Async readback per frame: ranges <=256B %.1f, <=4K %.1f, <=64K %.1f, larger %.1f; %.1f KiB\n",
                ranges[0], ranges[1], ranges[2], ranges[3], Per(static_cast<double>(Take(async_bytes)), frames) / 1024);
    // With two intervals or fewer, as when single frames take seconds, the pacing line is left
    // out.
    if (const auto pacing = SummarisePacing(intervals)) {
        std::printf("Frame pacing: median %.2f ms, stddev %.2f ms, min %.2f ms, p1 %.2f ms, p99 %.2f ms, %u frames over "
                    "1.5x median\n",
                    pacing->median, pacing->stddev, pacing->min, pacing->p1, pacing->p99, pacing->slow);
    }
    std::fflush(stdout);
    intervals.clear();
    window_start = now;
    window_frames = 0;
    worst = 0;
    // Stores the values used for this report instead of reading again, so draws made during the
    // printing count in the next window.
    window_draws = draws_now;
    window_gpu_us = gpu_us_now;
}

} // namespace Libraries::VideoOut
