/*
 * Turns GPU timestamps into milliseconds per label and prints the heaviest labels. WriteTimestamp
 * puts a key and a query into the current slice, and BeginFrame closes that slice, moves on and
 * has Collect read the slice it enters before resetting it. Collect adds each segment to the
 * totals that Print averages and clears. BeginFrame must run once per frame, as it is the one
 * place where slices advance and results are read.
 */
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(5);
constexpr std::size_t kReportedLabels = 30;
// One query of the slice stays free for the closing timestamp.
constexpr u32 kMaxMarks = GpuProfiler::SliceQueries - 1;

// Only the first character counts, so "1" and "10" both turn profiling on while "true" or an unset
// variable leave it off.
bool ProfileRequested() {
    const char* value = std::getenv("KQ_GPU_PROFILE");
    return value != nullptr && value[0] == '1';
}

} // namespace

// A second call changes nothing, so the scheduler of the first successful call stays the profiled
// one.
void GpuProfiler::Init(const Instance& instance, Scheduler& scheduler) {
    if (instance_ptr != nullptr || !ProfileRequested()) {
        return;
    }
    instance_ptr = new GpuProfiler(instance, scheduler);
}

void GpuProfiler::ShutdownForTests() {
    delete std::exchange(instance_ptr, nullptr);
}

void GpuProfiler::Release(const Scheduler& scheduler) {
    if (instance_ptr != nullptr && instance_ptr->Records(&scheduler)) {
        delete std::exchange(instance_ptr, nullptr);
    }
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_)
    : device{instance.GetDevice()}, scheduler{scheduler_}, now{[] { return Clock::now(); }} {
    pool = Check<"create timestamp query pool">(device.createQueryPool({
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = NumSlices * SliceQueries,
    }));
    device.resetQueryPool(pool, 0, NumSlices * SliceQueries);
    period_ns = static_cast<double>(instance.GetPhysicalDevice().getProperties().limits.timestampPeriod);
    // A slice holds at most 4095 keys, so after this reserve marking a frame never reallocates its
    // key list.
    for (auto& slice_keys : keys) {
        slice_keys.reserve(SliceQueries);
    }
    scratch.reserve(SliceQueries * 2);
    read_results = [this](u32 first, std::span<u64> results) { return ReadPool(first, results); };
    window = now();
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", period_ns);
    std::fflush(stdout);
}

GpuProfiler::~GpuProfiler() {
    device.destroyQueryPool(pool);
}

// The window restarts on the new clock, because a start taken from the old one would make the
// first interval meaningless.
void GpuProfiler::SetClockForTests(std::function<Clock::time_point()> clock) {
    now = std::move(clock);
    window = now();
}

void GpuProfiler::RecordTimestamp(u32 query) {
    scheduler.EndRendering();
    // The pool handle is captured by value, so a later replay of the command reads nothing from
    // this object.
    scheduler.Record([pool = pool, query](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp2(vk::PipelineStageFlagBits2::eAllCommands, pool, query);
    });
}

void GpuProfiler::WriteTimestamp(u64 key) {
    if (used[slice] >= kMaxMarks) {
        return;
    }
    // Slices lie back to back in the pool: the sixth mark of slice 2 (used = 5) gets query 2 *
    // 4096 + 5 = 8197.
    const u32 query = slice * SliceQueries + used[slice]++;
    keys[slice].push_back(key);
    current = key;
    RecordTimestamp(query);
}

void GpuProfiler::BeginFrame() {
    // The closing timestamp has no key, so a closed slice has one more query than keys. A frame
    // without marks is not closed and stays out of the average.
    if (used[slice] >= 1 && used[slice] <= kMaxMarks) {
        RecordTimestamp(slice * SliceQueries + used[slice]++);
        pending[slice] = true;
    }
    slice = (slice + 1) % NumSlices;
    if (pending[slice]) {
        Collect(slice);
    }
    // Only the queries written last time need a reset, and it must follow Collect, which still
    // needs their values.
    if (used[slice] > 0) {
        device.resetQueryPool(pool, slice * SliceQueries, used[slice]);
    }
    used[slice] = 0;
    keys[slice].clear();
    pending[slice] = false;
    Print();
}

bool GpuProfiler::ReadPool(u32 first, std::span<u64> results) {
    // With availability and without waiting: a slice whose work never reached the GPU (or has not
    // finished three frames later) is dropped rather than waited for.
    std::vector<u64>& words = scratch;
    // Each query returns two words, its value and its availability, hence twice the size and a
    // stride of 16 bytes.
    words.resize(results.size() * 2);
    const vk::Result result =
        device.getQueryPoolResults(pool, first, static_cast<u32>(results.size()), words.size() * sizeof(u64),
                                   words.data(), 2 * sizeof(u64),
                                   vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWithAvailability);
    if (result != vk::Result::eSuccess) {
        return false;
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (words[i * 2 + 1] == 0) {
            return false;
        }
        results[i] = words[i * 2];
    }
    return true;
}

void GpuProfiler::Collect(u32 slice_index) {
    const u32 count = used[slice_index];
    std::vector<u64> results(count);
    if (!read_results(slice_index * SliceQueries, results)) {
        return;
    }
    const std::vector<u64>& slice_keys = keys[slice_index];
    // Timestamp i + 1 ends the segment that key i began. With a period of 10 ns, a delta of 250000
    // ticks adds 2.5 ms.
    for (u32 i = 0; i + 1 < count; ++i) {
        const u64 delta = results[i + 1] - results[i];
        Total& total = totals[slice_keys[i]];
        total.ms += period_ns * static_cast<double>(delta) / 1000000.0;
        ++total.segments;
    }
    // Counted only after a successful read, so dropped frames do not dilute the averages.
    ++frames;
}

void GpuProfiler::Print() {
    const Clock::time_point time = now();
    // With no collected frame the window stays as it is, so the summary comes out as soon as one
    // arrives.
    if (time - window < kReportInterval || frames == 0) {
        return;
    }
    window = time;
    std::vector<std::pair<u64, Total>> sorted(totals.begin(), totals.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    const auto text_of = [this](u64 key) -> const std::string& {
        static const std::string empty;
        const auto it = described.find(key);
        return it != described.end() ? it->second : empty;
    };
    double timeline = 0.0;
    double idle = 0.0;
    for (const auto& [key, total] : sorted) {
        // The sums cover every label, while the listing below stops at 30, so the printed rows may
        // add up to less than the timeline.
        timeline += total.ms;
        if (text_of(key) == IdleText) {
            idle += total.ms;
        }
    }
    const double n = static_cast<double>(frames);
    std::printf("GPU profile: %.2f ms/frame timeline, %.2f active, %.2f submission idle; %llu frames, %zu labels\n",
                timeline / n, (timeline - idle) / n, idle / n, static_cast<unsigned long long>(frames), sorted.size());
    for (std::size_t i = 0; i < std::min(sorted.size(), kReportedLabels); ++i) {
        const auto& [key, total] = sorted[i];
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / n, static_cast<double>(total.segments) / n,
                    text_of(key).c_str());
    }
    std::fflush(stdout);
    // The label texts are kept, since Mark builds a text only the first time it sees a key.
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
