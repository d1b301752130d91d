// The transfer runtime on lavapipe with synchronization validation: which operations record a
// barrier, the bytes a scripted stream of transfers, dispatches and image transitions leaves
// (recorded directly and deferred), image barrier tracking and the profiler label of a mark.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_test_cs.h"
#include "video_core/amdgpu/runtime_toggles.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "vk_memory_test_util.h"

extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Counts the barrier and buffer-copy commands that reach the driver, wherever they are replayed.
struct CommandCounts {
    std::atomic<int> barriers{0};
    std::atomic<int> copies{0};
    std::atomic<u32> last_memory_barriers{0};
    std::atomic<u32> last_image_barriers{0};
};
CommandCounts g_counts;
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;
PFN_vkCmdCopyBuffer g_real_copy = nullptr;

VKAPI_ATTR void VKAPI_CALL CountBarrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    g_counts.barriers.fetch_add(1);
    g_counts.last_memory_barriers = info->memoryBarrierCount;
    g_counts.last_image_barriers = info->imageMemoryBarrierCount;
    g_real_barrier(cmdbuf, info);
}

VKAPI_ATTR void VKAPI_CALL CountCopy(VkCommandBuffer cmdbuf, VkBuffer src, VkBuffer dst, uint32_t count,
                                     const VkBufferCopy* regions) {
    g_counts.copies.fetch_add(1);
    g_real_copy(cmdbuf, src, dst, count, regions);
}

// Sets bits of the optimisation mask for a scope.
class DisabledOptimizations {
public:
    explicit DisabledOptimizations(u64 bits) : saved{runtime_disabled_optimizations.load()} {
        runtime_disabled_optimizations = saved | bits;
    }
    ~DisabledOptimizations() {
        runtime_disabled_optimizations = saved;
    }

private:
    u64 saved;
};

VideoCore::ImageInfo ColorInfo(u32 width, u32 height, u16 levels = 1, u16 layers = 1) {
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.type = layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_samples = 1;
    info.pitch = width;
    return info;
}

class RuntimeTest : public testing::Test {
protected:
    RuntimeTest()
        : instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1), -1),
                   true},
          validation{instance.GetInstance()} {
        g_real_barrier = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
        g_real_copy = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = CountBarrier;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = CountCopy;
    }
    ~RuntimeTest() override {
        if (scheduler) {
            scheduler->Finish();
        }
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        images.clear();
        buffers.clear();
        runtime.reset();
        scheduler.reset();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = g_real_barrier;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = g_real_copy;
        EXPECT_EQ(instance.ValidationErrorCount(), expected_validation_errors) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    void Start(bool threaded) {
        unsetenv("KQ_VK_RECORD_THREAD");
        scheduler = std::make_unique<Vulkan::Scheduler>(instance, threaded);
        runtime = std::make_unique<Runtime>(instance, *scheduler);
        ASSERT_EQ(scheduler->IsRecordingDeferred(), threaded);
    }

    Buffer& MakeBuffer(u64 size, MemoryType type = MemoryType::DeviceLocal) {
        return *buffers.emplace_back(std::make_unique<Buffer>(instance, 0, size, type, "runtime test"));
    }

    VideoCore::Image& MakeImage(const VideoCore::ImageInfo& info) {
        auto& image = *images.emplace_back(std::make_unique<VideoCore::Image>(instance, *runtime, info));
        EXPECT_FALSE(image.allocation_failed);
        return image;
    }

    // Barrier commands that reach the driver while `steps` run (the scheduler records directly).
    int BarriersDuring(const std::function<void()>& steps) {
        const int before = g_counts.barriers.load();
        steps();
        return g_counts.barriers.load() - before;
    }

    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    u64 expected_validation_errors = 0;
};

struct BarrierCase {
    const char* name;
    int barriers; // recorded by the steps
    std::function<void(Runtime&, Buffer& a, Buffer& b, Buffer& c, VideoCore::Image& image)> steps;
};

std::vector<BarrierCase> BarrierCases() {
    const auto copy = [](u64 src, u64 dst, u64 size) { return vk::BufferCopy{src, dst, size}; };
    const auto regions = [](u32 count) {
        std::vector<vk::BufferCopy> list;
        for (u32 i = 0; i < count; ++i) {
            list.push_back({i * 16u, i * 1024u, 16});
        }
        return list;
    };
    return {
        {"transfers on separate ranges record none", 0,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 256)});
             rt.CopyBuffer(a, c, std::array{copy(0, 0, 256)});
             rt.CopyBuffer(a, b, std::array{copy(0, 256, 256)});
             rt.FillBuffer(c, 1024, 64, 7);
             rt.InlineData(c, 2048, 9);
         }},
        {"read after write", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 256)});
             rt.CopyBuffer(b, c, std::array{copy(128, 0, 16)});
         }},
        {"write after read", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.AccessBuffer(b, 0, 64, Stage::eVertexAttributeInput, Access::eVertexAttributeRead);
             rt.CopyBuffer(b, c, std::array{copy(0, 0, 64)}); // reading it again needs nothing
             EXPECT_EQ(g_counts.barriers.load(), 0);
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 64)});
         }},
        {"write after write", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 64)});
             rt.CopyBuffer(c, b, std::array{copy(0, 32, 64)});
         }},
        {"a write of size 0 still widens the pending stage", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 64, 0, Stage::eComputeShader, Access::eShaderWrite);
             EXPECT_EQ(rt.PendingSourceStage(), Stage::eComputeShader);
             EXPECT_EQ(rt.PendingSourceAccess(), Access::eShaderWrite);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 4096, true));
             rt.FlushBarriers();
             EXPECT_EQ(g_counts.last_memory_barriers.load(), 1u);
         }},
        {"reads round to whole pages", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 100, 100, Stage::eComputeShader, Access::eShaderRead);
             EXPECT_TRUE(rt.IsBufferAccessed(b, 4000, 8, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 4096, 8, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 4096, false)); // no pending write
             rt.AccessBuffer(b, 8192, 0, Stage::eComputeShader, Access::eShaderRead); // stays empty
             EXPECT_FALSE(rt.IsBufferAccessed(b, 8192, 4096, true));
             rt.AccessBuffer(b, 20000, 0, Stage::eComputeShader, Access::eShaderRead); // [16384, 20480)
             EXPECT_TRUE(rt.IsBufferAccessed(b, 16384, 4, true));
             EXPECT_EQ(rt.PendingSourceAccess(), vk::AccessFlags2{}); // reads never enter it
         }},
        {"with bit 11 reads stay exact", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             DisabledOptimizations exact{AmdGpu::ToggleBit(AmdGpu::OptReadRounding)};
             rt.AccessBuffer(b, 100, 100, Stage::eComputeShader, Access::eShaderRead);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 100, true));
             EXPECT_TRUE(rt.IsBufferAccessed(b, 199, 1, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 200, 8, true));
         }},
        {"ranges are half-open", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 16, Runtime::CopyStage, Access::eTransferWrite);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 16, 16, false));
             EXPECT_TRUE(rt.IsBufferAccessed(b, 15, 1, false));
         }},
        {"accesses of neither class enter no list", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 64, Stage::eDrawIndirect, Access::eIndirectCommandRead);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 64, true));
             EXPECT_EQ(rt.PendingSourceStage(), Stage::eDrawIndirect);
         }},
        {"4 regions are declared one by one", 0,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             rt.CopyBuffer(a, b, regions(4));
             rt.FillBuffer(b, 16, 16, 0); // between the regions
         }},
        {"5 regions are declared as one bounding range", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             rt.CopyBuffer(a, b, regions(5));
             rt.FillBuffer(b, 16, 16, 0);
         }},
        {"a fill after a read flushes", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 64, Stage::eIndexInput, Access::eIndexRead);
             rt.FillBuffer(b, 0, 64, 1);
         }},
        {"a whole-size fill finds a write near the end", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, b.SizeBytes() - 16, 16)});
             rt.FillBuffer(b, 4096, VK_WHOLE_SIZE, 1);
         }},
        {"inline data straddling a pending write flushes", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 14, Stage::eComputeShader, Access::eShaderWrite);
             rt.InlineData(b, 16, 1); // after it
             EXPECT_EQ(g_counts.barriers.load(), 0);
             rt.InlineData(b, 12, 1);
         }},
        {"a declaration repeated in a batch, and again after a flush", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 64, Stage::eComputeShader, Access::eShaderWrite);
             rt.AccessBuffer(b, 0, 64, Stage::eComputeShader, Access::eShaderWrite);
             EXPECT_TRUE(rt.IsBufferAccessed(b, 32, 4, false));
             rt.FlushBarriers();
             EXPECT_FALSE(rt.IsBufferAccessed(b, 32, 4, false));
             rt.AccessBuffer(b, 0, 64, Stage::eComputeShader, Access::eShaderWrite);
             EXPECT_TRUE(rt.IsBufferAccessed(b, 32, 4, false)); // recorded anew, not remembered
         }},
        {"a flush with nothing pending keeps the epoch", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             const u64 epoch = rt.AccessEpoch();
             rt.FlushBarriers();
             EXPECT_EQ(rt.AccessEpoch(), epoch);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 64, true));
             rt.FlushBarriers();
             EXPECT_EQ(rt.AccessEpoch(), epoch);
         }},
        {"only image barriers pending: no memory barrier", 1,
         [=](Runtime& rt, Buffer&, Buffer&, Buffer&, VideoCore::Image& image) {
             EXPECT_TRUE(rt.Transit(image, vk::ImageLayout::eGeneral, Stage::eComputeShader, Access::eShaderRead));
             rt.FlushBarriers();
             EXPECT_EQ(g_counts.last_memory_barriers.load(), 0u);
             EXPECT_EQ(g_counts.last_image_barriers.load(), 1u);
         }},
        {"no region copies nothing", 0,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             rt.CopyBuffer(a, b, std::span<const vk::BufferCopy>{});
             EXPECT_EQ(g_counts.copies.load(), 0);
             EXPECT_EQ(rt.PendingSourceStage(), vk::PipelineStageFlags2{});
         }},
    };
}

// Each case runs on a fresh batch; the table runs with the memos on and again with bit 9 set.
TEST_F(RuntimeTest, BarriersAreRecordedOnlyForConflicts) {
    Start(false);
    Buffer& a = MakeBuffer(64 * 1024);
    Buffer& b = MakeBuffer(64 * 1024);
    Buffer& c = MakeBuffer(64 * 1024);
    for (const bool memos : {true, false}) {
        DisabledOptimizations bits{memos ? 0 : AmdGpu::ToggleBit(AmdGpu::OptAccessMemos)};
        for (const BarrierCase& c_ : BarrierCases()) {
            VideoCore::Image& image = MakeImage(ColorInfo(4, 4));
            g_counts.barriers = 0;
            g_counts.copies = 0;
            c_.steps(*runtime, a, b, c, image);
            EXPECT_EQ(g_counts.barriers.load(), c_.barriers) << c_.name << (memos ? "" : " (bit 9)");
            runtime->FlushBarriers();
            EXPECT_EQ(runtime->PendingSourceStage(), vk::PipelineStageFlags2{});
            scheduler->Finish(); // every case's commands pass synchronization validation
        }
    }
}

} // namespace
