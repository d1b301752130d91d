// Where the GPU spends its time on one scheduler's timeline (the draw scheduler's). A mark writes a
// GPU timestamp under a 64-bit label key; its segment lasts until the next timestamp, whoever
// writes it, and each frame ends with a closing timestamp, so the segments of a frame cover its
// whole timeline, gaps included: every submission marks its end with the idle label. A frame's
// timestamps go into one of four slices of a query pool; a slice is read when it comes round
// again, three frames later, and a summary is printed on standard output every 5 seconds.
//
// At most one profiler exists, published by Init when KQ_GPU_PROFILE begins with '1'. It has no
// lock: marks, BeginFrame and the submission mark come from the thread that records into its
// scheduler; the timestamp commands themselves go through the scheduler's Record, so the recorder
// thread may replay them later, in recording order.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Scheduler;

class GpuProfiler {
public:
    static constexpr u32 NumSlices = 4;
    static constexpr u32 SliceQueries = 4096;
    /// The label of the time between two submissions of the profiled scheduler.
    static constexpr u64 IdleKey = 0x5B317;
    static constexpr const char* IdleText = "(between submissions: GPU idle)";

    using Clock = std::chrono::steady_clock;
    /// Fills `results` with the timestamps of `results.size()` queries from `first`; false when
    /// they are not all available.
    using ResultsReader = std::function<bool(u32 first, std::span<u64> results)>;

    /// Creates and publishes the profiler when KQ_GPU_PROFILE begins with '1' and none exists.
    static void Init(const Instance& instance, Scheduler& scheduler);
    /// The profiler, or null while it is off: every hook checks.
    static GpuProfiler* Get() {
        return instance_ptr;
    }
    /// Test-only: unpublishes and destroys the profiler made by Init.
    static void ShutdownForTests();
    /// Unpublishes and destroys the profiler when it records on `scheduler`, whose owner is
    /// going: that owner made it through Init. The scheduler must have finished its work (the
    /// pool's timestamps complete). Nothing for another scheduler's, or when there is none.
    static void Release(const Scheduler& scheduler);

    /// Creates the query pool (failure stops the process) and prints "GPU profile: on ...".
    GpuProfiler(const Instance& instance, Scheduler& scheduler);
    ~GpuProfiler();
    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    /// Marks the start of a piece of work under `key`; `describe()` builds the label's text the
    /// first time the key is seen.
    template <typename Describe>
    void Mark(u64 key, Describe&& describe) {
        if (!described.contains(key)) {
            described.emplace(key, std::string(describe()));
        }
        WriteTimestamp(key);
    }
    /// Ends the scheduler's open pass and records a timestamp under `key`; nothing once the frame
    /// holds 4095 marks.
    void WriteTimestamp(u64 key);
    /// The key of the latest mark.
    u64 Current() const {
        return current;
    }
    /// Timestamps written into the current frame so far.
    u32 FrameMarks() const {
        return used[slice];
    }
    /// The label text of `key`; null for a key never marked with one.
    const std::string* Label(u64 key) const {
        const auto it = described.find(key);
        return it != described.end() ? &it->second : nullptr;
    }
    /// Returns to the label `key` (0: nothing) after a nested piece of work.
    void Resume(u64 key) {
        if (key != 0) {
            WriteTimestamp(key);
        }
    }
    /// Whether `scheduler` is the profiled one.
    bool Records(const Scheduler* other) const {
        return other == &scheduler;
    }
    /// Closes the frame, moves to the next slice, collects it when it holds a closed frame, and
    /// prints the summary when 5 seconds have passed since the last one.
    void BeginFrame();

    /// Test-only seams: where results come from (by default the pool, never waiting), the clock
    /// and the timestamp period.
    void SetResultsReaderForTests(ResultsReader reader) {
        read_results = std::move(reader);
    }
    void SetClockForTests(std::function<Clock::time_point()> clock);
    void SetPeriodForTests(double ns) {
        period_ns = ns;
    }

private:
    struct Total {
        double ms = 0.0;
        u64 segments = 0;
    };

    void Collect(u32 slice_index);
    void Print();
    void RecordTimestamp(u32 query);
    bool ReadPool(u32 first, std::span<u64> results);

    static inline GpuProfiler* instance_ptr = nullptr;

    vk::Device device;
    Scheduler& scheduler;
    vk::QueryPool pool;
    double period_ns = 1.0;
    u32 slice = 0;
    std::array<std::vector<u64>, NumSlices> keys;
    std::array<u32, NumSlices> used{};
    std::array<bool, NumSlices> pending{};
    std::unordered_map<u64, std::string> described;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 current = 0;
    std::function<Clock::time_point()> now;
    Clock::time_point window;
    ResultsReader read_results;
    std::vector<u64> scratch;
};

} // namespace Vulkan
