// The presenter on a window of the X display (lavapipe): a display buffer in guest memory is
// flipped 600 times at 60 Hz by a preparing thread and presented by another, with one generated
// picture per frame from a double. Prints the p99 deviation of the intervals between game-frame
// presents from 16.667 ms against the 0.5 ms goal, the p99 lateness of the in-between pictures
// against the 1.5 ms sleep margin, and the heap allocations of 1000 steady frames (with the
// overlay's frame counter off).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "bench_main.h"
#include "shim/dellmast_settings.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "shim/window.h"
#include "video_core/renderer_vulkan/host_passes/image_barrier.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "bench_needs.h"
#include "present_setup.h"

namespace vk_presenter_bench {

namespace {


using Clock = std::chrono::steady_clock;

// Takes its own copy, so the caller's samples keep their order. The index is size * percent / 100,
// rounded down and capped at the last element: 539 samples at 99 give 53361 / 100 = 533, leaving
// five larger values above the result. It needs at least one sample, because size() - 1 wraps
// around on an empty vector.
double Percentile(std::vector<double> values, u32 percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() * percent / 100, values.size() - 1)];
}

/// One generated picture per frame, cleared to grey.
class Generator final : public Vulkan::FrameGenerator::Double {
public:
    u32 WantedCount() override {
        return 1;
    }
    vk::ImageView Hudless(vk::Format, vk::Extent2D&) override {
        return {};
    }
    u32 Generate(vk::CommandBuffer cmdbuf, vk::Image, vk::ImageView, vk::Image, vk::ImageView, u32, u32,
                 std::span<const Vulkan::FrameGenerator::Output> outputs) override {
        using namespace Vulkan::HostPasses;
        for (const auto& output : outputs) {
            // Starting from eUndefined drops the old contents, which costs nothing because the
            // clear overwrites the whole picture.
            RecordColorBarrier(cmdbuf, output.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
                               vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eNone,
                               vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
            cmdbuf.clearColorImage(output.image, vk::ImageLayout::eTransferDstOptimal,
                                   vk::ClearColorValue{std::array{0.5f, 0.5f, 0.5f, 1.0f}}, kColorSubresource);
            // Makes the cleared pixels visible to later reads and leaves the image in the general
            // layout.
            RecordColorBarrier(cmdbuf, output.image, vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
                               vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite,
                               vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryRead);
        }
        return static_cast<u32>(outputs.size());
    }
};

} // namespace

KQ_BENCH_MAIN(vk_presenter_bench) {
    KqBench::NeedDisplay();
    KqBench::NeedVulkan();
    constexpr u32 Width = 640, Height = 360;
    constexpr int Frames = 600, Warmup = 60;
    PresentSetup::StartRuntime();
    KqSettings::Get().fsr1 = false;
    KqSettings::Get().frame_gen_fit_display = false;
    // The overlay's own drawing is measured with the overlay; here only the presenter's path.
    KqSettings::Get().show_fps = false;
    Generator generator;
    // The generator is registered by address, so it has to outlive the presenter. It is
    // unregistered only after the presenter is destroyed.
    Vulkan::FrameGenerator::SetDoubleForTests(&generator);
    Frontend::WindowSDL window{Width, Height, "Quenrow presenter bench"};
    auto presenter = std::make_unique<Vulkan::Presenter>(window, nullptr);

    const std::optional<PresentSetup::DisplayBuffer> buffer = PresentSetup::MapDisplayBuffer(Width, Height, 0xFF336699u);
    if (!buffer) {
        std::printf("presenter bench: cannot map guest memory\n");
        return 1;
    }
    const Libraries::VideoOut::BufferAttributeGroup& group = buffer->group;
    const VAddr address = buffer->address;
    presenter->RegisterVideoOutSurface(group, address);

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Vulkan::Frame*> queue; // reserved: the bench itself allocates nothing per frame
    // Room for all 600 frames at once, so push_back never reallocates, however far presenting
    // falls behind.
    queue.reserve(Frames);
    std::thread gpu_thread{[&] {
        const auto period = std::chrono::nanoseconds{16'666'667};
        auto next = Clock::now();
        for (int i = 0; i < Frames; ++i) {
            // Each deadline follows from the previous one, not from the current time, so a late
            // wake-up does not shift later frames. After an overrun the sleep returns at once
            // until the schedule is caught up.
            next += period;
            std::this_thread::sleep_until(next);
            // Prepared outside the lock, so a slow preparation does not keep the presenting thread
            // from taking queued frames.
            Vulkan::Frame* const frame = presenter->PrepareFrame(group, address);
            {
                std::scoped_lock lock{mutex};
                queue.push_back(frame);
            }
            cv.notify_one();
        }
    }};
    std::vector<double> deviations, lateness, durations;
    // Reserved up front, so that recording samples does not add to the allocation count.
    deviations.reserve(Frames);
    lateness.reserve(Frames);
    durations.reserve(Frames);
    Clock::time_point last{};
    u64 steady_allocations = 0;
    std::size_t counted_from = 0;
    for (int i = 0; i < Frames; ++i) {
        Vulkan::Frame* frame;
        {
            std::unique_lock lock{mutex};
            // The predicate covers spurious wake-ups and a frame queued before this wait began.
            cv.wait(lock, [&] { return !queue.empty(); });
            frame = queue.front();
            // Shifts the remaining pointers down and keeps the capacity, so nothing is allocated
            // or freed.
            queue.erase(queue.begin());
        }
        // Counting starts ahead of present 60, so it spans presents 60 to 599, the 540 frames that
        // the average below divides by.
        if (i == Warmup) {
            counted_from = g_allocations.load();
        }
        // Taken after the wait for the queue: that wait is not part of the step's duration, but a
        // frame arriving late still shows up in the interval.
        const auto start = Clock::now();
        presenter->SetHDR(false);
        presenter->Present(frame, false, true);
        durations.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // One frame later than the allocation count, so both ends of each interval lie past the
        // warm-up; this yields 539 intervals.
        if (i > Warmup) {
            // Measured from start to start, early and late alike: an interval of 17.1 ms counts as
            // about 0.433 ms.
            deviations.push_back(
                std::abs(std::chrono::duration<double, std::milli>(start - last).count() - 1000.0 / 60.0));
            if (frame->generated_count > 0) {
                lateness.push_back(std::chrono::duration<double, std::milli>(
                                       presenter->GetPacing().LastPlacementError())
                                       .count());
            }
        }
        // Updated during the warm-up too, so the first recorded interval has a real predecessor.
        last = start;
    }
    // Read before the join, teardown and printing, whose allocations would otherwise be counted.
    steady_allocations = g_allocations.load() - counted_from;
    // The thread uses the presenter, so it must end before the presenter is destroyed.
    gpu_thread.join();
    presenter.reset();
    Vulkan::FrameGenerator::SetDoubleForTests(nullptr);

    const double p99 = Percentile(deviations, 99);
    std::printf("present step: p50 %.3f ms, p99 %.3f ms per game frame\n", Percentile(durations, 50),
                Percentile(durations, 99));
    std::printf("presenter at 60 Hz: present interval deviation p99 %.3f ms (%.2f of the 0.5 ms goal), p50 %.3f ms\n",
                p99, p99 / 0.5, Percentile(deviations, 50));
    // Without any generated picture there are no samples, and Percentile cannot take an empty
    // vector.
    if (!lateness.empty()) {
        const double late = Percentile(lateness, 99);
        std::printf("in-between pictures: placement error p99 %.3f ms (%.2f of the 1.5 ms sleep margin), %zu placed\n",
                    late, late / 1.5, lateness.size());
    }
    // Scaled to 1000 frames: 27 allocations over 540 frames print as 50.
    const double per_1000 = 1000.0 * static_cast<double>(steady_allocations) / (Frames - Warmup);
    std::printf("allocations per 1000 steady frames: %.0f (goal 0)\n", per_1000);
    // Missing a goal does not change the exit code; the figures are only printed.
    return 0;
}

} // namespace vk_presenter_bench
