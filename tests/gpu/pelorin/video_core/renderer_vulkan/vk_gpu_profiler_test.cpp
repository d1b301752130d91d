// The GPU timestamp profiler: its switch, its arithmetic over injected timestamps and its report
// over real ones.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace vk_gpu_profiler_test {

using Vulkan::GpuProfiler;
using Clock = GpuProfiler::Clock;

class ProfilerTest : public testing::Test {
protected:
    // The open command buffer, holding the timestamp writes, is never submitted: the injected
    // results stand for the GPU's.
    ProfilerTest() : instance{-1, false}, scheduler{instance} {}

    // A profiler (not the published one) whose timestamps, period and clock come from the test.
    std::unique_ptr<GpuProfiler> MakeInjected(double period_ns) {
        testing::internal::CaptureStdout();
        auto profiler = std::make_unique<GpuProfiler>(instance, scheduler);
        const std::string banner = testing::internal::GetCapturedStdout();
        EXPECT_EQ(banner.rfind("GPU profile: on (timestamp period ", 0), 0u) << banner;
        profiler->SetPeriodForTests(period_ns);
        profiler->SetClockForTests([this] { return clock; });
        profiler->SetResultsReaderForTests([this](u32 first, std::span<u64> results) {
            reads.push_back(first);
            if (!available || results.size() != timestamps.size()) {
                return false;
            }
            std::copy(timestamps.begin(), timestamps.end(), results.begin());
            return true;
        });
        return profiler;
    }

    // Runs BeginFrame and returns what it printed.
    std::string BeginFrame(GpuProfiler& profiler) {
        testing::internal::CaptureStdout();
        profiler.BeginFrame();
        return testing::internal::GetCapturedStdout();
    }

    // Closes the marked frame and turns the slices until it is collected; the clock moves past the
    // report interval first when `report` is set. Returns what the collecting call printed.
    std::string CollectFrame(GpuProfiler& profiler, bool report = true) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(BeginFrame(profiler), "");
        }
        if (report) {
            clock += std::chrono::seconds(6);
        }
        return BeginFrame(profiler);
    }

    Vulkan::Instance instance;
    Vulkan::Scheduler scheduler;
    Clock::time_point clock{};
    std::vector<u64> timestamps;
    bool available = true;
    std::vector<u32> reads;
};

TEST_F(ProfilerTest, TheWorkedExampleGivesEachLabelItsSegment) {
    auto profiler = MakeInjected(1000.0); // ticks of 1 us: the example's 1 ns figures, a thousandfold
    timestamps = {100, 300, 400};
    profiler->Mark(1, [] { return "first"; });
    profiler->Mark(2, [] { return "second"; });
    EXPECT_EQ(profiler->Current(), 2u);
    EXPECT_EQ(CollectFrame(*profiler),
              "GPU profile: 0.30 ms/frame timeline, 0.30 active, 0.00 submission idle; 1 frames, 2 labels\n"
              "   0.200 ms/frame   1.0/frame  first\n"
              "   0.100 ms/frame   1.0/frame  second\n");
    EXPECT_EQ(reads, std::vector<u32>{0}); // slice 0 from its first query, read once
}

TEST_F(ProfilerTest, ARepeatedKeyAccumulatesSegmentsAndKeepsItsFirstText) {
    auto profiler = MakeInjected(1000.0);
    timestamps = {0, 100, 300, 600, 700};
    profiler->Mark(7, [] { return "draw"; });
    profiler->Mark(GpuProfiler::IdleKey, [] { return GpuProfiler::IdleText; });
    profiler->Mark(7, [] { return "never built"; });
    profiler->Resume(0); // nothing
    profiler->Resume(GpuProfiler::IdleKey);
    EXPECT_EQ(CollectFrame(*profiler),
              "GPU profile: 0.70 ms/frame timeline, 0.40 active, 0.30 submission idle; 1 frames, 2 labels\n"
              "   0.400 ms/frame   2.0/frame  draw\n"
              "   0.300 ms/frame   2.0/frame  (between submissions: GPU idle)\n");
}

TEST_F(ProfilerTest, TheReportListsThe30LargestOf40Labels) {
    auto profiler = MakeInjected(1000.0);
    for (u64 key = 1; key <= 40; ++key) {
        profiler->Mark(key, [key] { return "label " + std::to_string(key); });
        timestamps.push_back(timestamps.empty() ? 0 : timestamps.back() + key);
    }
    timestamps.push_back(timestamps.back() + 41);
    // Label k lasts k + 1 ticks: the largest are 40 down to 11.
    const std::string report = CollectFrame(*profiler);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(report.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 31u) << report;
    EXPECT_NE(lines[0].find("; 1 frames, 40 labels"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "   0.041 ms/frame   1.0/frame  label 40");
    EXPECT_EQ(lines[30], "   0.012 ms/frame   1.0/frame  label 11");
}

TEST_F(ProfilerTest, ReportsWaitForFiveSecondsAndForACollectedFrame) {
    auto profiler = MakeInjected(1.0);
    timestamps = {0, 10};
    profiler->Mark(1, [] { return "early"; });
    EXPECT_EQ(CollectFrame(*profiler, false), ""); // collected, but not 5 s yet
    clock += std::chrono::seconds(4);
    EXPECT_EQ(BeginFrame(*profiler), "");
    clock += std::chrono::seconds(2);
    EXPECT_NE(BeginFrame(*profiler).find("; 1 frames, 1 labels"), std::string::npos);

    // A period without a collected frame: frames without marks count for nothing.
    clock += std::chrono::seconds(60);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(BeginFrame(*profiler), "");
    }
    // Results that are not available drop the frame instead of waiting for it.
    available = false;
    profiler->Mark(1, [] { return "early"; });
    EXPECT_EQ(CollectFrame(*profiler), "");
    EXPECT_EQ(reads.size(), 2u);
}

TEST_F(ProfilerTest, ASliceNeverSubmittedIsDroppedWithoutWaiting) {
    testing::internal::CaptureStdout();
    GpuProfiler profiler{instance, scheduler}; // the pool's own results
    profiler.SetClockForTests([this] { return clock; });
    testing::internal::GetCapturedStdout();
    profiler.Mark(1, [] { return "unsubmitted"; });
    EXPECT_EQ(CollectFrame(profiler), ""); // would hang if it waited for availability
}

TEST(ProfilerSwitchTest, OnlyALeadingOneSwitchesItOn) {
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    for (const char* value : {static_cast<const char*>(nullptr), "0", "true", "", " 1"}) {
        if (value != nullptr) {
            setenv("KQ_GPU_PROFILE", value, 1);
        } else {
            unsetenv("KQ_GPU_PROFILE");
        }
        GpuProfiler::Init(instance, scheduler);
        EXPECT_EQ(GpuProfiler::Get(), nullptr) << (value ? value : "unset");
    }
    setenv("KQ_GPU_PROFILE", "1yes", 1);
    testing::internal::CaptureStdout();
    GpuProfiler::Init(instance, scheduler);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("GPU profile: on (timestamp period ", 0), 0u);
    GpuProfiler* const profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr);
    GpuProfiler::Init(instance, scheduler); // one per process
    EXPECT_EQ(GpuProfiler::Get(), profiler);
    EXPECT_TRUE(profiler->Records(&scheduler));
    GpuProfiler::ShutdownForTests();
    unsetenv("KQ_GPU_PROFILE");
    scheduler.Finish();
}

TEST(ProfilerSwitchTest, ReleaseEndsOnlyTheProfilerOfTheGoingScheduler) {
    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler profiled{instance};
    Vulkan::Scheduler other{instance};
    setenv("KQ_GPU_PROFILE", "1", 1);
    testing::internal::CaptureStdout();
    GpuProfiler::Init(instance, profiled);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(GpuProfiler::Get(), nullptr);
    GpuProfiler::Release(other);
    EXPECT_NE(GpuProfiler::Get(), nullptr) << "another scheduler's owner does not end it";
    profiled.Finish();
    GpuProfiler::Release(profiled);
    EXPECT_EQ(GpuProfiler::Get(), nullptr);
    GpuProfiler::Release(profiled); // none left: nothing
    // The next owner makes its own on its scheduler.
    testing::internal::CaptureStdout();
    GpuProfiler::Init(instance, other);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(GpuProfiler::Get(), nullptr);
    EXPECT_TRUE(GpuProfiler::Get()->Records(&other));
    GpuProfiler::Release(other);
    EXPECT_EQ(GpuProfiler::Get(), nullptr);
    unsetenv("KQ_GPU_PROFILE");
}

// Frames of real work on lavapipe, recorded on the recorder thread: the report names the labels and
// accounts the time between submissions as idle.
TEST(ProfilerReportTest, RealFramesReportTheirLabelsAndTheSubmissionIdleTime) {
    Vulkan::Instance instance{-1, false};
    setenv("KQ_VK_RECORD_THREAD", "1", 1);
    Vulkan::Scheduler scheduler{instance, true};
    unsetenv("KQ_VK_RECORD_THREAD");
    const VkBufferCreateInfo buffer_ci{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                       .size = 1 << 20,
                                       .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    const VmaAllocationCreateInfo alloc_ci{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    VkBuffer buffer;
    VmaAllocation allocation;
    ASSERT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_ci, &alloc_ci, &buffer, &allocation, nullptr), VK_SUCCESS);

    setenv("KQ_GPU_PROFILE", "1", 1);
    testing::internal::CaptureStdout();
    GpuProfiler::Init(instance, scheduler);
    testing::internal::GetCapturedStdout();
    unsetenv("KQ_GPU_PROFILE");
    GpuProfiler* const profiler = GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr);
    Clock::time_point clock{};
    profiler->SetClockForTests([&clock] { return clock; });

    std::string report;
    for (int frame = 0; frame < 6; ++frame) {
        profiler->Mark(0xF111, [] { return "fill 1 MiB"; });
        for (int i = 0; i < 4; ++i) {
            scheduler.Record([buffer, i](vk::CommandBuffer cmdbuf) {
                cmdbuf.fillBuffer(buffer, 0, VK_WHOLE_SIZE, static_cast<u32>(i));
                const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                                 .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                                 .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                                 .dstAccessMask = vk::AccessFlagBits2::eTransferWrite};
                cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
            });
        }
        scheduler.Flush(); // marks the idle label at its end
        profiler->Mark(0xF222, [] { return "second submission"; });
        scheduler.Finish();
        if (frame == 5) {
            clock += std::chrono::seconds(10);
        }
        testing::internal::CaptureStdout();
        profiler->BeginFrame();
        report += testing::internal::GetCapturedStdout();
    }
    // Frames 0 to 2 are collected (at the fourth to sixth BeginFrame, when their slices come round).
    EXPECT_NE(report.find("; 3 frames, 3 labels\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  fill 1 MiB\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  second submission\n"), std::string::npos) << report;
    EXPECT_NE(report.find("/frame  (between submissions: GPU idle)\n"), std::string::npos) << report;
    // Each frame had two submissions of the profiled scheduler, each marking the idle label.
    EXPECT_NE(report.find("   2.0/frame  (between submissions: GPU idle)\n"), std::string::npos) << report;
    GpuProfiler::ShutdownForTests();
    vmaDestroyBuffer(instance.GetAllocator(), buffer, allocation);
}

} // namespace vk_gpu_profiler_test
