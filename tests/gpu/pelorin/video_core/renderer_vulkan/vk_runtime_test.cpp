// The transfer runtime on lavapipe with synchronization validation: which operations record a
// barrier, the bytes a scripted stream of transfers, dispatches and image transitions leaves
// (recorded directly and deferred), image barrier tracking and the profiler label of a mark.
#include <array>
#include <chrono>
#include <utility>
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

// The mask is global to the process, so a change made by one test stays visible to later ones
// until it is put back; DisabledOptimizations below does that.
extern std::atomic<std::uint64_t> runtime_disabled_optimizations;

namespace vk_runtime_test {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Counts the barrier and buffer-copy commands that reach the driver, wherever they are replayed.
struct CommandCounts {
    // Atomic because a threaded scheduler replays commands on its recorder thread while the test
    // thread reads the counts.
    std::atomic<int> barriers{0};
    std::atomic<int> copies{0};
    // Both last_ fields are overwritten by each barrier command, so they describe the latest one
    // and mean nothing before the first. The fixture does not reset them between tests.
    std::atomic<u32> last_memory_barriers{0};
    std::atomic<u32> last_image_barriers{0};
};
CommandCounts g_counts;
// Filled by the fixture's constructor from the dispatcher, before the counting functions take
// their place there. They must be set before either counting function runs.
PFN_vkCmdPipelineBarrier2 g_real_barrier = nullptr;
PFN_vkCmdCopyBuffer g_real_copy = nullptr;

// Has the exact signature of the Vulkan entry point, since its address goes into the dispatcher.
// It counts first and then forwards unchanged, so the driver and the validation layer still see
// the command.
VKAPI_ATTR void VKAPI_CALL CountBarrier(VkCommandBuffer cmdbuf, const VkDependencyInfo* info) {
    g_counts.barriers.fetch_add(1);
    g_counts.last_memory_barriers = info->memoryBarrierCount;
    g_counts.last_image_barriers = info->imageMemoryBarrierCount;
    g_real_barrier(cmdbuf, info);
}

// Counts commands, not regions: one call carrying thousands of regions adds 1. The chunk test at
// the end relies on this.
VKAPI_ATTR void VKAPI_CALL CountCopy(VkCommandBuffer cmdbuf, VkBuffer src, VkBuffer dst, uint32_t count,
                                     const VkBufferCopy* regions) {
    g_counts.copies.fetch_add(1);
    g_real_copy(cmdbuf, src, dst, count, regions);
}

// Sets bits of the optimisation mask for a scope.
class DisabledOptimizations {
public:
    // ORs the bits into the mask found on entry, so bits that were already set stay set, and
    // passing 0 leaves the behaviour as it was.
    explicit DisabledOptimizations(u64 bits) : saved{runtime_disabled_optimizations.load()} {
        runtime_disabled_optimizations = saved | bits;
    }
    // Puts back the whole saved mask, not just the bits added here. Nested scopes therefore have
    // to end in reverse order, which automatic objects do.
    ~DisabledOptimizations() {
        runtime_disabled_optimizations = saved;
    }

private:
    u64 saved;
};

// Describes an RGBA8 image of one sample. More than one layer switches the type to a 2D array; the
// defaults give a single level and layer.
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
    // The comma expression sets the layer's environment variable before the instance is built and
    // passes -1 as the first argument. Setting it later would be too late, because the layer reads
    // its settings when the instance is created.
    RuntimeTest()
        : instance{(setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1), -1),
                   true},
          validation{instance.GetInstance()} {
        // g_counts outlives each test, so counts left by the previous one have to be cleared here.
        g_counts.barriers = 0;
        g_counts.copies = 0;
        // The real pointers are saved before they are replaced. From here on, calls made through
        // the default dispatcher land in the counting functions.
        g_real_barrier = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2;
        g_real_copy = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = CountBarrier;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = CountCopy;
    }
    // Tears down by hand rather than leaving it to the members, because the validation count has
    // to be compared after the images, buffers, runtime and scheduler are gone. Errors raised
    // while they are destroyed are then counted too.
    ~RuntimeTest() override {
        // The scheduler is null when a test ended before calling Start.
        if (scheduler) {
            scheduler->Finish();
        }
        EXPECT_EQ(instance.GetDevice().waitIdle(), vk::Result::eSuccess);
        // Images were constructed with a reference to the runtime, and the runtime with one to the
        // scheduler, so the users go before what they use.
        images.clear();
        buffers.clear();
        runtime.reset();
        scheduler.reset();
        // Restored once no more commands can be replayed. If the counting functions stayed in the
        // dispatcher, a later fixture could save them as the real ones, and CountBarrier would
        // then call itself without end.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPipelineBarrier2 = g_real_barrier;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyBuffer = g_real_copy;
        // The lambda joins the messages into the failure text, and it runs only if the counts
        // differ.
        EXPECT_EQ(instance.ValidationErrorCount(), expected_validation_errors) << [&] {
            std::string all;
            for (const auto& message : validation.Messages()) {
                all += message + "\n";
            }
            return all;
        }();
    }

    // Must be called before MakeImage or any use of the runtime. It may be called again in one
    // test, which replaces both objects; images of the earlier runtime have to be released first.
    // The environment variable is removed so that the argument alone decides the mode, which the
    // assertion confirms.
    void Start(bool threaded) {
        unsetenv("KQ_VK_RECORD_THREAD");
        scheduler = std::make_unique<Vulkan::Scheduler>(instance, threaded);
        runtime = std::make_unique<Runtime>(instance, *scheduler);
        ASSERT_EQ(scheduler->IsRecordingDeferred(), threaded);
    }

    // The fixture owns the buffer. The returned reference survives growth of the vector, since
    // only the unique_ptr moves, and stays valid until buffers is cleared.
    Buffer& MakeBuffer(u64 size, MemoryType type = MemoryType::DeviceLocal) {
        return *buffers.emplace_back(std::make_unique<Buffer>(instance, 0, size, type, "runtime test"));
    }

    // Needs a started runtime. As with buffers, the reference stays valid until images is cleared.
    // A failed allocation is reported without ending the test.
    VideoCore::Image& MakeImage(const VideoCore::ImageInfo& info) {
        auto& image = *images.emplace_back(std::make_unique<VideoCore::Image>(instance, *runtime, views, info));
        EXPECT_FALSE(image.allocation_failed);
        return image;
    }

    // Barrier commands that reach the driver while `steps` run (the scheduler records directly).
    int BarriersDuring(const std::function<void()>& steps) {
        const int before = g_counts.barriers.load();
        steps();
        return g_counts.barriers.load() - before;
    }

    // Declared first and so destroyed last, after the objects made from it.
    Vulkan::Instance instance;
    VkTest::ValidationMessages validation;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Buffer>> buffers;
    // Shared by every image that MakeImage creates, and declared before images so that it outlives
    // them.
    Common::SlotVector<VideoCore::ImageView> views{1};
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    // Zero for a normal test. One that provokes an error on purpose sets it to the instance's
    // count before it ends, or the destructor reports a failure.
    u64 expected_validation_errors = 0;
};

struct BarrierCase {
    const char* name;
    int barriers; // recorded by the steps
    // Gets three 64 KiB buffers shared by the whole table and an image made for this case. The
    // cases look at barriers and pending state, not at the bytes copied.
    std::function<void(Runtime&, Buffer& a, Buffer& b, Buffer& c, VideoCore::Image& image)> steps;
};

std::vector<BarrierCase> BarrierCases() {
    const auto copy = [](u64 src, u64 dst, u64 size) { return vk::BufferCopy{src, dst, size}; };
    // Sources are packed 16 bytes apart while destinations lie 1024 apart, which leaves gaps
    // between the written ranges. Region 1, for example, copies [16, 32) to [1024, 1040).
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
             // Buffer a is read three times, and reads do not conflict with each other. The writes
             // are [0, 256) and [256, 512) of b, and [0, 256), [1024, 1088) and the word at 2048
             // of c, so no two of them overlap.
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 256)});
             rt.CopyBuffer(a, c, std::array{copy(0, 0, 256)});
             rt.CopyBuffer(a, b, std::array{copy(0, 256, 256)});
             rt.FillBuffer(c, 1024, 64, 7);
             rt.InlineData(c, 2048, 9);
         }},
        {"read after write", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 256)});
             // Reads [128, 144) of b, which lies inside the pending write [0, 256).
             rt.CopyBuffer(b, c, std::array{copy(128, 0, 16)});
         }},
        {"write after read", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.AccessBuffer(b, 0, 64, Stage::eVertexAttributeInput, Access::eVertexAttributeRead);
             rt.CopyBuffer(b, c, std::array{copy(0, 0, 64)}); // reading it again needs nothing
             EXPECT_EQ(g_counts.barriers.load(), 0);
             // Overwrites the 64 bytes that the vertex stage and the previous copy may still be
             // reading, so this copy is the one that flushes.
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 64)});
         }},
        {"write after write", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer& c, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, 0, 64)});
             // Writes [32, 96) of b, which shares bytes 32 to 63 with the pending write.
             rt.CopyBuffer(c, b, std::array{copy(0, 32, 64)});
         }},
        {"a write of size 0 still widens the pending stage", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // An empty range cannot overlap anything, yet its stage and access still join the
             // pending source masks. That is enough for the next flush to record a memory barrier.
             rt.AccessBuffer(b, 64, 0, Stage::eComputeShader, Access::eShaderWrite);
             EXPECT_EQ(rt.PendingSourceStage(), Stage::eComputeShader);
             EXPECT_EQ(rt.PendingSourceAccess(), Access::eShaderWrite);
             // With true as the last argument the query stands for a write and looks at pending
             // reads as well as writes; with false it looks at pending writes alone.
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 4096, true));
             rt.FlushBarriers();
             EXPECT_EQ(g_counts.last_memory_barriers.load(), 1u);
         }},
        {"reads round to whole pages", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // The read [100, 200) is widened outward to the page [0, 4096), so byte 4000 counts
             // as being read and byte 4096 does not.
             rt.AccessBuffer(b, 100, 100, Stage::eComputeShader, Access::eShaderRead);
             EXPECT_TRUE(rt.IsBufferAccessed(b, 4000, 8, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 4096, 8, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 4096, false)); // no pending write
             // Both ends already lie on a page boundary, so rounding down and up gives 8192 twice
             // and the range has no bytes. At 20000 below, the two ends round to different
             // boundaries and an empty read becomes a whole page.
             rt.AccessBuffer(b, 8192, 0, Stage::eComputeShader, Access::eShaderRead); // stays empty
             EXPECT_FALSE(rt.IsBufferAccessed(b, 8192, 4096, true));
             rt.AccessBuffer(b, 20000, 0, Stage::eComputeShader, Access::eShaderRead); // [16384, 20480)
             EXPECT_TRUE(rt.IsBufferAccessed(b, 16384, 4, true));
             EXPECT_EQ(rt.PendingSourceAccess(), vk::AccessFlags2{}); // reads never enter it
         }},
        {"with bit 11 reads stay exact", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // Lives until the steps return, so the rounding is back before the next case.
             DisabledOptimizations exact{AmdGpu::ToggleBit(AmdGpu::OptReadRounding)};
             rt.AccessBuffer(b, 100, 100, Stage::eComputeShader, Access::eShaderRead);
             // The query ends at byte 100, where the read starts. Rounded to a page, the read
             // would have covered it.
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 100, true));
             EXPECT_TRUE(rt.IsBufferAccessed(b, 199, 1, true));
             EXPECT_FALSE(rt.IsBufferAccessed(b, 200, 8, true));
         }},
        {"ranges are half-open", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // The write stays [0, 16), so byte 15 is inside and byte 16 is not. Unlike reads,
             // writes are not rounded to pages, or the query at 16 would hit.
             rt.AccessBuffer(b, 0, 16, Runtime::CopyStage, Access::eTransferWrite);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 16, 16, false));
             EXPECT_TRUE(rt.IsBufferAccessed(b, 15, 1, false));
         }},
        {"accesses of neither class enter no list", 0,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // An indirect command read is listed as neither a read nor a write, so even the
             // stricter query finds nothing. Its stage is kept as a pending source all the same.
             rt.AccessBuffer(b, 0, 64, Stage::eDrawIndirect, Access::eIndirectCommandRead);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 64, true));
             EXPECT_EQ(rt.PendingSourceStage(), Stage::eDrawIndirect);
         }},
        {"4 regions are declared one by one", 0,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             // The four writes start at 0, 1024, 2048 and 3072 and are 16 bytes long. The fill of
             // [16, 32) falls in the first gap and needs no barrier.
             rt.CopyBuffer(a, b, regions(4));
             rt.FillBuffer(b, 16, 16, 0); // between the regions
         }},
        {"5 regions are declared as one bounding range", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             // The fifth region makes the runtime declare one range from the first byte to the
             // last, [0, 4112). The same fill now counts as overlapping, at the price of a barrier
             // the exact ranges would not need.
             rt.CopyBuffer(a, b, regions(5));
             rt.FillBuffer(b, 16, 16, 0);
         }},
        {"a fill after a read flushes", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // A fill is a write, so a pending read of the same bytes is enough to make it wait.
             rt.AccessBuffer(b, 0, 64, Stage::eIndexInput, Access::eIndexRead);
             rt.FillBuffer(b, 0, 64, 1);
         }},
        {"a whole-size fill finds a write near the end", 1,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             rt.CopyBuffer(a, b, std::array{copy(0, b.SizeBytes() - 16, 16)});
             // VK_WHOLE_SIZE has to be turned into the remaining 61440 bytes before the overlap
             // test. Used as a plain number, 4096 plus all ones would wrap round to 4095, and the
             // write at [65520, 65536) would be missed.
             rt.FillBuffer(b, 4096, VK_WHOLE_SIZE, 1);
         }},
        {"inline data straddling a pending write flushes", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             rt.AccessBuffer(b, 0, 14, Stage::eComputeShader, Access::eShaderWrite);
             rt.InlineData(b, 16, 1); // after it
             EXPECT_EQ(g_counts.barriers.load(), 0);
             // An inline write is 4 bytes long: [12, 16) shares bytes 12 and 13 with the pending
             // write [0, 14), while the one at 16 started beyond it.
             rt.InlineData(b, 12, 1);
         }},
        {"a declaration repeated in a batch, and again after a flush", 1,
         [=](Runtime& rt, Buffer&, Buffer& b, Buffer&, auto&) {
             // The runtime may skip a declaration it has just seen, but that memory must end with
             // the flush. Otherwise the third declaration would be dropped and later conflicts
             // with it missed. The third stays pending and is flushed after the table has compared
             // the count.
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
             // The epoch must not move when a flush has nothing to do, nor when a query is made in
             // between.
             const u64 epoch = rt.AccessEpoch();
             rt.FlushBarriers();
             EXPECT_EQ(rt.AccessEpoch(), epoch);
             EXPECT_FALSE(rt.IsBufferAccessed(b, 0, 64, true));
             rt.FlushBarriers();
             EXPECT_EQ(rt.AccessEpoch(), epoch);
         }},
        {"only image barriers pending: no memory barrier", 1,
         [=](Runtime& rt, Buffer&, Buffer&, Buffer&, VideoCore::Image& image) {
             // The new image has to change layout, so Transit queues a barrier and returns true.
             // No buffer access is pending, so the flush carries that image barrier alone.
             EXPECT_TRUE(rt.Transit(image, vk::ImageLayout::eGeneral, Stage::eComputeShader, Access::eShaderRead));
             rt.FlushBarriers();
             EXPECT_EQ(g_counts.last_memory_barriers.load(), 0u);
             EXPECT_EQ(g_counts.last_image_barriers.load(), 1u);
         }},
        {"no region copies nothing", 0,
         [=](Runtime& rt, Buffer& a, Buffer& b, Buffer&, auto&) {
             // An empty list must leave no trace: no copy command and no pending stage that would
             // cause a barrier later.
             rt.CopyBuffer(a, b, std::span<const vk::BufferCopy>{});
             EXPECT_EQ(g_counts.copies.load(), 0);
             EXPECT_EQ(rt.PendingSourceStage(), vk::PipelineStageFlags2{});
         }},
    };
}

// Each case runs on a fresh batch; the table runs with the memos on and again with bit 9 set.
TEST_F(RuntimeTest, BarriersAreRecordedOnlyForConflicts) {
    // Direct recording makes each barrier reach the counter during the call, so the cases can read
    // the counts between their steps.
    Start(false);
    Buffer& a = MakeBuffer(64 * 1024);
    Buffer& b = MakeBuffer(64 * 1024);
    Buffer& c = MakeBuffer(64 * 1024);
    for (const bool memos : {true, false}) {
        DisabledOptimizations bits{memos ? 0 : AmdGpu::ToggleBit(AmdGpu::OptAccessMemos)};
        for (const BarrierCase& c_ : BarrierCases()) {
            // A new image for each case starts in the undefined layout. A reused one would already
            // be in the general layout, and the image case would then have nothing to queue.
            VideoCore::Image& image = MakeImage(ColorInfo(4, 4));
            // Cleared right before the steps, because several of them compare the count with an
            // absolute 0.
            g_counts.barriers = 0;
            g_counts.copies = 0;
            c_.steps(*runtime, a, b, c, image);
            EXPECT_EQ(g_counts.barriers.load(), c_.barriers) << c_.name << (memos ? "" : " (bit 9)");
            // Runs after the comparison, so barriers for accesses the case left pending are not
            // counted, and the next case starts with empty lists.
            runtime->FlushBarriers();
            EXPECT_EQ(runtime->PendingSourceStage(), vk::PipelineStageFlags2{});
            scheduler->Finish(); // every case's commands pass synchronization validation
        }
    }
}

// Records what the scene targets are told.
struct SceneTargetsDouble final : Vulkan::SceneTargetAccess {
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) override {
        calls.push_back({&image, access});
    }
    std::vector<std::pair<VideoCore::Image*, vk::AccessFlags2>> calls;
};

TEST_F(RuntimeTest, TransitQueuesWhatTheImageNeedsAfterTheHookAndTheSceneTargets) {
    Start(false);
    int hook_calls = 0;
    // The lambda captures nothing and finds its counter through the context pointer.
    runtime->SetImageAccessHook([](void* context) { ++*static_cast<int*>(context); }, &hook_calls);
    SceneTargetsDouble scene;
    // The runtime keeps a plain pointer to this local object, so it has to be cleared before the
    // test returns.
    runtime->scene_targets = &scene;
    VideoCore::Image& image = MakeImage(ColorInfo(8, 8));
    // Marks the image as one whose accesses are passed on to the scene targets; the plain image
    // further down leaves it unset.
    image.scene_proxy = true;
    constexpr auto ReadOnly = vk::ImageLayout::eShaderReadOnlyOptimal;

    EXPECT_TRUE(runtime->Transit(image, ReadOnly, Stage::eFragmentShader, Access::eShaderRead));
    // Same layout, stage and read access as before, so nothing is queued. The hook and the scene
    // targets are told anyway, which the counts of 2 below confirm.
    EXPECT_FALSE(runtime->Transit(image, ReadOnly, Stage::eFragmentShader, Access::eShaderRead));
    EXPECT_EQ(runtime->PendingImageBarriers(), 1u);
    EXPECT_EQ(g_counts.barriers.load(), 0); // never flushes itself
    EXPECT_EQ(hook_calls, 2);
    ASSERT_EQ(scene.calls.size(), 2u);
    EXPECT_EQ(scene.calls[0].first, &image);
    EXPECT_EQ(scene.calls[0].second, vk::AccessFlags2{Access::eShaderRead});

    // A transfer write: queued every time, since the write must be made visible.
    g_counts.barriers = 0;
    runtime->FlushBarriers();
    // A flush calls the hook too, which takes the count from 2 to 3.
    EXPECT_EQ(hook_calls, 3);
    EXPECT_EQ(g_counts.barriers.load(), 1);
    constexpr auto Dst = vk::ImageLayout::eTransferDstOptimal;
    EXPECT_TRUE(runtime->Transit(image, Dst, Stage::eCopy, Access::eTransferWrite));
    runtime->FlushBarriers();
    EXPECT_TRUE(runtime->Transit(image, Dst, Stage::eCopy, Access::eTransferWrite));
    // The repeated write and the move to read-only each queue an entry of their own, giving two
    // pending barriers for one image.
    EXPECT_TRUE(runtime->Transit(image, ReadOnly, Stage::eFragmentShader, Access::eShaderRead));
    EXPECT_EQ(runtime->PendingImageBarriers(), 2u);
    runtime->FlushBarriers();
    // An image without a scene proxy is not the scene targets' business; the hook still runs.
    const std::size_t told = scene.calls.size();
    VideoCore::Image& plain = MakeImage(ColorInfo(8, 8));
    EXPECT_TRUE(runtime->Transit(plain, ReadOnly, Stage::eFragmentShader, Access::eShaderRead));
    EXPECT_EQ(scene.calls.size(), told);
    runtime->FlushBarriers();
    // Hook and scene pointer refer to locals of this test, while the fixture's destructor still
    // uses the runtime afterwards. The flush that follows shows that a removed hook is no longer
    // called.
    runtime->SetImageAccessHook(nullptr, nullptr);
    runtime->scene_targets = nullptr;
    runtime->FlushBarriers();
    EXPECT_EQ(hook_calls, 10); // two transits and a flush, a transit and a flush, two and a flush, one and a flush
}

TEST_F(RuntimeTest, PartialTransitionsKeepPerSubresourceStatesUntilAWholeOne) {
    Start(false);
    VideoCore::Image& image = MakeImage(ColorInfo(8, 8, 3, 2));
    VideoCore::Barriers barriers;
    constexpr auto ReadOnly = vk::ImageLayout::eShaderReadOnlyOptimal;
    constexpr auto Dst = vk::ImageLayout::eTransferDstOptimal;

    // Empty braces mean no range, that is, the whole image. The single barrier covers 3 levels and
    // 2 layers and starts from the undefined layout.
    image.GetBarriers(barriers, ReadOnly, Access::eShaderRead, Stage::eFragmentShader, {});
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange, (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 3, 0, 2}));
    EXPECT_EQ(barriers[0].oldLayout, vk::ImageLayout::eUndefined);
    EXPECT_EQ(barriers[0].image, image.GetImage());
    EXPECT_EQ(barriers[0].srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    barriers.clear();

    // Level 1, layer 0 alone: six states, one barrier for exactly that subresource.
    image.GetBarriers(barriers, Dst, Access::eTransferWrite, Stage::eCopy, VideoCore::SubresourceRange{{1, 0}, {1, 1}});
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange, (vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 1, 1, 0, 1}));
    EXPECT_EQ(barriers[0].oldLayout, ReadOnly);
    // The first partial request splits the one shared state into 3 levels times 2 layers. Until
    // then the vector is empty and a single state stands for the whole image.
    EXPECT_EQ(image.backing->subresource_states.size(), 6u);
    EXPECT_EQ(image.backing->subresource_states[2].layout, Dst); // layer 0 + level 1 * 2 layers
    barriers.clear();

    // Back to read-only as a whole: only the subresource that differs moves; one state again.
    image.GetBarriers(barriers, ReadOnly, Access::eShaderRead, Stage::eFragmentShader, {});
    // The other five subresources are already in this layout for the same read at the same stage,
    // so they add nothing. With all six alike the list collapses again.
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(barriers[0].oldLayout, Dst);
    EXPECT_EQ(barriers[0].srcAccessMask, vk::AccessFlags2{Access::eTransferWrite});
    EXPECT_TRUE(image.backing->subresource_states.empty());
    barriers.clear();
    // With nothing to move and no write to make visible, a repeated read gives no barrier.
    image.GetBarriers(barriers, ReadOnly, Access::eShaderRead, Stage::eFragmentShader, {});
    EXPECT_TRUE(barriers.empty());

    // A range naming every mip and layer is a whole-image request; storage writes repeat.
    for (int i = 0; i < 2; ++i) {
        image.GetBarriers(barriers, vk::ImageLayout::eGeneral, Access::eShaderWrite, Stage::eComputeShader,
                          VideoCore::SubresourceRange{{0, 0}, {3, 2}});
    }
    EXPECT_EQ(barriers.size(), 2u);
    EXPECT_TRUE(image.backing->subresource_states.empty());

    VideoCore::ImageInfo depth_info = ColorInfo(8, 8);
    depth_info.pixel_format = vk::Format::eD32SfloatS8Uint;
    // Both flags are set because the format carries depth and stencil, and a layout that covers
    // both has to be changed for both aspects in the one barrier.
    depth_info.props.is_depth = 1;
    depth_info.props.has_stencil = 1;
    VideoCore::Image& depth = MakeImage(depth_info);
    barriers.clear();
    depth.GetBarriers(barriers, vk::ImageLayout::eDepthStencilAttachmentOptimal, Access::eDepthStencilAttachmentWrite,
                      Stage::eEarlyFragmentTests, {});
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].subresourceRange.aspectMask,
              vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
}

// A read in the layout an image already has, at a stage its last barrier did not name, gets a barrier
// of its own: it waits for that barrier's layout transition, and a later transition waits for it. A
// copy reads the image into a buffer, a blit reads it into another image, a compute write transitions
// it; the first read at the copy stage, or at every transfer stage (which takes in the blit's, so the
// blit needs no barrier), for the whole image or its first level. Synchronization validation finds no
// hazard.
TEST_F(RuntimeTest, AReadAtAStageTheLastBarrierDidNotNameGetsItsOwn) {
    Start(false);
    constexpr auto Src = vk::ImageLayout::eTransferSrcOptimal;
    struct Case {
        vk::PipelineStageFlags2 first;
        // Selects level 0 of an image with two levels. With just one level the range would name
        // the whole image and the per-subresource path would not be taken.
        bool per_level;
        // Whether the later blit read should queue a barrier: yes after a barrier that named the
        // copy stage alone, no after one that named all transfer stages.
        bool blit_barrier;
    };
    for (const Case& c : {Case{Stage::eCopy, false, true}, Case{Stage::eCopy, true, true},
                          Case{Stage::eTransfer, false, false}, Case{Stage::eTransfer, true, false}}) {
        SCOPED_TRACE(vk::to_string(c.first) + (c.per_level ? ", first level" : ", whole"));
        VideoCore::Image& image = MakeImage(ColorInfo(8, 8, c.per_level ? 2 : 1));
        VideoCore::Image& target = MakeImage(ColorInfo(8, 8));
        Buffer& readback = MakeBuffer(8 * 8 * 4);
        const std::optional<VideoCore::SubresourceRange> range =
            c.per_level ? std::optional{VideoCore::SubresourceRange{{0, 0}, {1, 1}}} : std::nullopt;
        EXPECT_TRUE(runtime->Transit(image, Src, c.first, Access::eTransferRead, range));
        // Names the blit stage from the start, so the blit's write to the target needs no further
        // barrier and the expectation below concerns the source image alone.
        EXPECT_TRUE(runtime->Transit(target, vk::ImageLayout::eTransferDstOptimal, Stage::eBlit,
                                     Access::eTransferWrite));
        runtime->FlushBarriers();
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {8, 8, 1}};
        // Capturing by reference works because recording is direct and the lambda runs during the
        // call. Under deferred recording these locals might be gone by then.
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(image.GetImage(), Src, readback.Handle(), copy);
        });
        EXPECT_EQ(runtime->Transit(image, Src, Stage::eBlit, Access::eTransferRead, range), c.blit_barrier);
        runtime->FlushBarriers();
        const vk::ImageBlit blit{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .srcOffsets = std::array{vk::Offset3D{}, vk::Offset3D{8, 8, 1}},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .dstOffsets = std::array{vk::Offset3D{}, vk::Offset3D{8, 8, 1}},
        };
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.blitImage(image.GetImage(), Src, target.GetImage(), vk::ImageLayout::eTransferDstOptimal, blit,
                             vk::Filter::eNearest);
        });
        // Covers the whole image even after a partial request. This layout change must wait for
        // the copy and the blit, which both read the image.
        EXPECT_TRUE(runtime->Transit(image, vk::ImageLayout::eGeneral, Stage::eComputeShader, Access::eShaderWrite));
        runtime->FlushBarriers();
        scheduler->Finish();
    }
}

// More image barriers than one record chunk holds go out as several barrier commands.
TEST_F(RuntimeTest, ImageBarriersPastAChunkAreSplitUnderDeferredRecording) {
    Start(true);
    // Has to exceed Runtime::MaxImageBarriers but stay below twice that number, since exactly two
    // commands are expected.
    constexpr u16 Layers = 1400;
    VideoCore::Image& image = MakeImage(ColorInfo(4, 4, 1, Layers));
    // Each layer is requested separately, so the queue holds one barrier per layer and not a
    // single one for the range.
    for (u16 layer = 0; layer < Layers; ++layer) {
        ASSERT_TRUE(runtime->Transit(image, vk::ImageLayout::eTransferDstOptimal, Stage::eClear, Access::eTransferWrite,
                                     VideoCore::SubresourceRange{{0, layer}, {1, 1}}));
    }
    // Adds a pending buffer write, so the flush has a memory barrier to place as well. It has to
    // appear in one of the two commands, not in both.
    runtime->AccessBuffer(MakeBuffer(4096), 0, 64, Stage::eComputeShader, Access::eShaderWrite);
    g_counts.barriers = 0;
    runtime->FlushBarriers();
    // Waits until the recorder thread has replayed the commands; without it the counts could be
    // read too early.
    scheduler->SyncRecording();
    EXPECT_EQ(g_counts.barriers.load(), 2);
    EXPECT_EQ(g_counts.last_image_barriers.load(), Layers - Runtime::MaxImageBarriers);
    EXPECT_EQ(g_counts.last_memory_barriers.load(), 0u); // the memory barrier went with the first
    EXPECT_EQ(runtime->PendingImageBarriers(), 0u);
}

// The profiled scheduler is never submitted: its timestamps stand for the GPU's through the
// injected results, and its query pool goes before any of them could run.
TEST_F(RuntimeTest, ATransferMarkLabelsItsSegmentAndTheEnclosingScopeResumes) {
    Start(false);
    VideoCore::Image& image = MakeImage(ColorInfo(64, 64));
    // Separate from the fixture's scheduler, so marks made through each of them can be told apart.
    Vulkan::Scheduler profiled{instance};
    auto profiled_runtime = std::make_unique<Runtime>(instance, profiled);
    {
        Runtime::TransferMark unprofiled{*profiled_runtime, "image upload", image}; // no profiler: nothing
    }
    // Set just for the call to Init and removed afterwards, so that later tests in the process do
    // not see it. Init's output is captured and dropped to keep it out of the log.
    setenv("KQ_GPU_PROFILE", "1", 1);
    testing::internal::CaptureStdout();
    Vulkan::GpuProfiler::Init(instance, profiled);
    testing::internal::GetCapturedStdout();
    unsetenv("KQ_GPU_PROFILE");
    Vulkan::GpuProfiler* profiler = Vulkan::GpuProfiler::Get();
    ASSERT_NE(profiler, nullptr);
    // A clock moved by hand. The profiler holds a lambda referring to this local, and it is shut
    // down before the test returns.
    Vulkan::GpuProfiler::Clock::time_point clock{};
    profiler->SetClockForTests([&clock] { return clock; });
    // At 1000 nanoseconds per tick, the injected stamps below count microseconds.
    profiler->SetPeriodForTests(1000.0);
    // Four stamps bound three segments: enclosing from 0 to 100, the upload from 100 to 300, and
    // enclosing again from 300 to 600. A request for any other number of results is refused.
    profiler->SetResultsReaderForTests([](u32, std::span<u64> results) {
        const std::array<u64, 4> stamps{0, 100, 300, 600};
        if (results.size() != stamps.size()) {
            return false;
        }
        std::copy(stamps.begin(), stamps.end(), results.begin());
        return true;
    });
    {
        // Made on the fixture's own scheduler, which is not the one profiled. If it were recorded,
        // the stamps would no longer number four.
        Runtime::TransferMark other{*runtime, "image upload", image}; // another scheduler: nothing
    }
    profiler->Mark(1, [] { return "enclosing"; });
    {
        // Opens a segment of its own while it lives; its destructor must go back to the enclosing
        // key 1, checked after the block.
        Runtime::TransferMark mark{*profiled_runtime, "image upload", image};
        EXPECT_NE(profiler->Current(), 1u);
    }
    EXPECT_EQ(profiler->Current(), 1u);
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 3; ++frame) {
        profiler->BeginFrame();
    }
    // Moving the injected clock makes the periodic report come due without a real wait.
    clock += std::chrono::seconds(6);
    profiler->BeginFrame();
    const std::string report = testing::internal::GetCapturedStdout();
    // The runtime and then the profiler go while the scheduler they were given still exists; that
    // one is destroyed when the test returns.
    profiled_runtime.reset();
    Vulkan::GpuProfiler::ShutdownForTests();
    EXPECT_NE(report.find("1 frames, 2 labels"), std::string::npos) << report;
    // The enclosing label sums its two segments, 100 + 300 = 400 ticks or 0.400 ms, and counts 2
    // per frame because it resumed after the mark. The upload is the 200 ticks in between.
    EXPECT_NE(report.find("   0.400 ms/frame   2.0/frame  enclosing\n"), std::string::npos) << report;
    EXPECT_NE(report.find("   0.200 ms/frame   1.0/frame  image upload R8G8B8A8Unorm 64x64\n"), std::string::npos)
        << report;
}

// dst[i] = src[i] * 3 + 1 over two bound storage ranges, one descriptor set per dispatch.
class ComputeProgram {
public:
    // Builds a pipeline with two storage buffers, source at binding 0 and destination at binding
    // 1, and one pushed word holding the element count.
    explicit ComputeProgram(const Vulkan::Instance& instance) : device{instance.GetDevice()} {
        const std::array bindings{
            vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        };
        set_layout = device.createDescriptorSetLayout({.bindingCount = 2, .pBindings = bindings.data()}).value;
        const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(u32)};
        layout = device
                     .createPipelineLayout({.setLayoutCount = 1,
                                            .pSetLayouts = &set_layout,
                                            .pushConstantRangeCount = 1,
                                            .pPushConstantRanges = &push})
                     .value;
        module = device.createShaderModule({.codeSize = sizeof(runtime_test_cs), .pCode = runtime_test_cs}).value;
        const vk::ComputePipelineCreateInfo pipeline_ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = layout,
        };
        pipeline = device.createComputePipeline({}, pipeline_ci).value;
        // Every set uses two storage descriptors, hence twice the number of sets.
        const vk::DescriptorPoolSize size{vk::DescriptorType::eStorageBuffer, 2 * MaxSets};
        pool = device.createDescriptorPool({.maxSets = MaxSets, .poolSizeCount = 1, .pPoolSizes = &size}).value;
    }
    // Nothing here waits for the GPU, so the caller must have finished the scheduler first. The
    // tests do so before their program goes out of scope.
    ~ComputeProgram() {
        device.destroyDescriptorPool(pool);
        device.destroyPipeline(pipeline);
        device.destroyShaderModule(module);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    /// Records the dispatch over `words` words of the two ranges (byte offsets).
    void Dispatch(Vulkan::Scheduler& scheduler, vk::Buffer src, u64 src_offset, vk::Buffer dst, u64 dst_offset,
                  u32 words) {
        // A new set for each dispatch, because a set must not be updated while recorded commands
        // that use it are still to run. Sets are not returned; they go with the pool.
        const vk::DescriptorSet set = device.allocateDescriptorSets({.descriptorPool = pool,
                                                                     .descriptorSetCount = 1,
                                                                     .pSetLayouts = &set_layout})
                                          .value[0];
        const vk::DescriptorBufferInfo src_info{src, src_offset, words * 4u};
        const vk::DescriptorBufferInfo dst_info{dst, dst_offset, words * 4u};
        const std::array writes{
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 0, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer, .pBufferInfo = &src_info},
            vk::WriteDescriptorSet{.dstSet = set, .dstBinding = 1, .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer, .pBufferInfo = &dst_info},
        };
        device.updateDescriptorSets(writes, {});
        // Captures by value, since a deferred scheduler replays the lambda after this function has
        // returned. The push constant's address then points at the lambda's own copy of the count.
        scheduler.Record([pipeline = pipeline, layout = layout, set, words](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
            cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(words), &words);
            // Rounds up to groups of 64, so 64 words take 1 group and 65 take 2. The exact count
            // travels in the push constant.
            cmdbuf.dispatch((words + 63) / 64, 1, 1);
        });
    }

private:
    // Bounds the dispatches one program can record in its lifetime. The longest script has 300
    // steps with at most one dispatch each, so raising the step count past 512 needs a larger
    // pool.
    static constexpr u32 MaxSets = 512;

    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::ShaderModule module;
    vk::Pipeline pipeline;
    vk::DescriptorPool pool;
};

constexpr u32 ScriptWords = 4096;   // per buffer
constexpr u32 DispatchAlign = 64;   // words: storage offsets stay 256-byte aligned
constexpr u32 ImageWords = 16;      // a 4x4 RGBA8 image

// A pseudo-random stream of copies, fills, inline writes, compute dispatches and image clears
// copied out, run through the runtime on three buffers and, word for word, on a model of them.
class Script {
public:
    // Fills the staging buffer with a known pattern. The GPU buffers hold nothing defined yet, so
    // they match their models only after Run, which may be given 0 steps.
    Script(RuntimeTest& test_, Runtime& runtime_, std::array<Buffer*, 3> buffers_, Buffer& staging_,
           VideoCore::Image& image_, ComputeProgram& program_)
        : runtime{runtime_}, scheduler{runtime_.GetScheduler()}, buffers{buffers_}, staging{staging_},
          image{image_}, program{program_} {
        u32* words = reinterpret_cast<u32*>(staging.MappedData().data());
        for (u32 i = 0; i < ScriptWords; ++i) {
            // The product wraps at 32 bits. As the multiplier is odd, every index gives a
            // different word, so data copied from a wrong offset shows up.
            words[i] = i * 2654435761u;
        }
        // Makes the host's writes available to the device in case the memory is not coherent; it
        // must come before the first copy is submitted.
        staging.Flush(0, ScriptWords * 4);
        // Kept as a copy in ordinary memory, so that Run can set the models without reading the
        // mapped buffer again.
        staged.assign(words, words + ScriptWords);
        for (auto& model : models) {
            model.assign(ScriptWords, 0);
        }
        (void)test_;
    }

    /// Every buffer first filled from staging, then `steps` random operations.
    void Run(int steps) {
        for (u32 b = 0; b < 3; ++b) {
            const vk::BufferCopy whole{0, 0, ScriptWords * 4};
            runtime.CopyBuffer(staging, *buffers[b], std::span{&whole, 1});
            models[b] = staged;
        }
        for (int step = 0; step < steps; ++step) {
            switch (Next() % 5) {
            case 0:
                RandomCopy();
                break;
            case 1: {
                // The count is at least 1 and never passes the end: an offset of 4095 leaves a
                // remainder of one word and gives exactly 1.
                const u32 b = Next() % 3, offset = Next() % ScriptWords, count = 1 + Next() % (ScriptWords - offset);
                const u32 value = Next();
                runtime.FillBuffer(*buffers[b], offset * 4, count * 4, value);
                std::fill_n(models[b].begin() + offset, count, value);
                break;
            }
            case 2: {
                const u32 b = Next() % 3, offset = Next() % ScriptWords, value = Next();
                runtime.InlineData(*buffers[b], offset * 4, value);
                models[b][offset] = value;
                break;
            }
            case 3: {
                // Adding 1 or 2 modulo 3 always picks another buffer: from source 2 the
                // destination is 0 or 1. Source and destination of a dispatch therefore never
                // overlap.
                const u32 src = Next() % 3, dst = (src + 1 + Next() % 2) % 3;
                const u32 src_offset = (Next() % (ScriptWords / DispatchAlign)) * DispatchAlign;
                const u32 dst_offset = (Next() % (ScriptWords / DispatchAlign)) * DispatchAlign;
                // Limited by the larger of the two offsets, so both ranges stay inside their
                // buffers.
                const u32 words = 1 + Next() % (ScriptWords - std::max(src_offset, dst_offset));
                Dispatch(src, src_offset, dst, dst_offset, words, true);
                break;
            }
            default:
                // The bound keeps all 16 words of the image inside the buffer; the highest offset
                // is 4079.
                ClearImageInto(Next() % 3, Next() % (ScriptWords - ImageWords), Next());
                break;
            }
        }
    }

    /// Declares a dispatch's accesses as the rasterizer does; without `declare_write` its write is
    /// left out.
    void Dispatch(u32 src, u32 src_offset, u32 dst, u32 dst_offset, u32 words, bool declare_write) {
        // The order matters: look for conflicts, flush, record, and then declare. If the accesses
        // were declared first, the dispatch would conflict with itself and the flush would drop
        // them before the next command could see them. The source is checked against pending
        // writes, the destination against reads too.
        if (runtime.IsBufferAccessed(*buffers[src], src_offset * 4, words * 4, false) ||
            runtime.IsBufferAccessed(*buffers[dst], dst_offset * 4, words * 4, true)) {
            runtime.FlushBarriers();
        }
        program.Dispatch(scheduler, buffers[src]->Handle(), src_offset * 4, buffers[dst]->Handle(), dst_offset * 4,
                         words);
        runtime.AccessBuffer(*buffers[src], src_offset * 4, words * 4, Stage::eComputeShader, Access::eShaderRead);
        if (declare_write) {
            runtime.AccessBuffer(*buffers[dst], dst_offset * 4, words * 4, Stage::eComputeShader, Access::eShaderWrite);
        }
        for (u32 i = 0; i < words; ++i) {
            models[dst][dst_offset + i] = models[src][src_offset + i] * 3 + 1;
        }
    }

    void Copy(u32 src, u32 dst, std::span<const vk::BufferCopy> copies) {
        runtime.CopyBuffer(*buffers[src], *buffers[dst], copies);
        // Every region reads the source as it stood before the copy, so the order of regions
        // cannot affect the model. Offsets and sizes are bytes and must be multiples of 4.
        std::vector<u32> before = models[src];
        for (const vk::BufferCopy& copy : copies) {
            std::copy_n(before.begin() + copy.srcOffset / 4, copy.size / 4, models[dst].begin() + copy.dstOffset / 4);
        }
    }

    /// Copies every buffer out to host memory and compares it with the model.
    void Check(Vulkan::Scheduler& sched, std::array<Buffer*, 3> readbacks) {
        for (u32 b = 0; b < 3; ++b) {
            const vk::BufferCopy whole{0, 0, ScriptWords * 4};
            // Goes through the runtime like any other copy, so the last operation that wrote the
            // buffer is waited for here.
            runtime.CopyBuffer(*buffers[b], *readbacks[b], std::span{&whole, 1});
        }
        // Must follow the copies: it makes their writes visible to the host before the mapped
        // memory is read.
        sched.Record([](vk::CommandBuffer cmdbuf) { VkTest::HostReadBarrier(cmdbuf); });
        sched.Finish();
        for (u32 b = 0; b < 3; ++b) {
            // The readback memory is cached, so stale lines have to be discarded before the host
            // reads it.
            readbacks[b]->Invalidate(0, ScriptWords * 4);
            const u32* words = reinterpret_cast<const u32*>(readbacks[b]->MappedData().data());
            u32 mismatches = 0;
            for (u32 i = 0; i < ScriptWords; ++i) {
                // The counter advances on a mismatch only, so the first four are printed one by
                // one and the rest appear in the total.
                if (words[i] != models[b][i] && mismatches++ < 4) {
                    ADD_FAILURE() << "buffer " << b << " word " << i << ": " << words[i] << " != " << models[b][i];
                }
            }
            EXPECT_EQ(mismatches, 0u) << "buffer " << b;
        }
    }

private:
    // A linear congruential step modulo 2^32. The low 8 bits are dropped because they repeat with
    // very short periods, while the callers take small remainders. From the seed 2024 the state
    // becomes 87935527 and the result 343498, whose remainder by 5 is 3, so the first step is a
    // dispatch.
    u32 Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }

    // One region, or 5 to 7 disjoint ones of a common stride.
    void RandomCopy() {
        const u32 src = Next() % 3, dst = (src + 1 + Next() % 2) % 3;
        std::vector<vk::BufferCopy> copies;
        if (Next() % 2 == 0) {
            const u32 src_offset = Next() % ScriptWords, dst_offset = Next() % ScriptWords;
            const u32 words = 1 + Next() % (ScriptWords - std::max(src_offset, dst_offset));
            copies.push_back({src_offset * 4u, dst_offset * 4u, words * 4u});
        } else {
            // At least 5 regions, so these copies take the path that declares one bounding range,
            // while the other branch has a single exact one. The largest span is 7 * 191 = 1337
            // words, so the subtractions below cannot go negative.
            const u32 count = 5 + Next() % 3, stride = 64 + Next() % 128;
            const u32 src_base = Next() % (ScriptWords - count * stride);
            const u32 dst_base = Next() % (ScriptWords - count * stride);
            for (u32 i = 0; i < count; ++i) {
                // Never longer than the stride, so neighbouring regions may touch but do not
                // overlap.
                const u32 words = 1 + Next() % stride;
                copies.push_back({(src_base + i * stride) * 4u, (dst_base + i * stride) * 4u, words * 4u});
            }
        }
        Copy(src, dst, copies);
    }

    void ClearImageInto(u32 dst, u32 offset, u32 bits) {
        // Three bits choose red, green and blue, each 0 or 1, and alpha is 1. Those values convert
        // to 8 bits exactly, so the model needs no rounding rule.
        const std::array<float, 4> color{float(bits & 1), float((bits >> 1) & 1), float((bits >> 2) & 1), 1.0f};
        u32 packed = 0;
        for (u32 c = 0; c < 4; ++c) {
            // Red is the lowest byte of the word. With bits = 5, red and blue are on and green is
            // off, which gives 0xFFFF00FF.
            packed |= (color[c] != 0.0f ? 0xFFu : 0u) << (8 * c);
        }
        // The clear needs the new layout to be in force, so a queued transition is flushed before
        // it is recorded.
        if (runtime.Transit(image, vk::ImageLayout::eTransferDstOptimal, Stage::eClear, Access::eTransferWrite)) {
            runtime.FlushBarriers();
        }
        scheduler.Record([handle = image.GetImage(), color](vk::CommandBuffer cmdbuf) {
            cmdbuf.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, vk::ClearColorValue{color},
                                   vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        });
        bool flush = runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal, Stage::eCopy, Access::eTransferRead);
        // The query stands before the ||, so it is made even when the transition already asks for
        // a flush. One flush then serves both the image and the buffer.
        flush = runtime.IsBufferAccessed(*buffers[dst], offset * 4, ImageWords * 4, true) || flush;
        if (flush) {
            runtime.FlushBarriers();
        }
        // Handle and offset are captured by value for a later replay.
        scheduler.Record([handle = image.GetImage(), buffer = buffers[dst]->Handle(), offset](vk::CommandBuffer cmdbuf) {
            const vk::BufferImageCopy region{.bufferOffset = offset * 4u,
                                             .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                             .imageExtent = {4, 4, 1}};
            cmdbuf.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        // This copy is recorded by hand and not by the runtime, so its buffer write has to be
        // declared here. Otherwise the next user of these words would get no barrier.
        runtime.AccessBuffer(*buffers[dst], offset * 4, ImageWords * 4, Stage::eCopy, Access::eTransferWrite);
        std::fill_n(models[dst].begin() + offset, ImageWords, packed);
    }

    Runtime& runtime;
    Vulkan::Scheduler& scheduler;
    std::array<Buffer*, 3> buffers;
    Buffer& staging;
    VideoCore::Image& image;
    ComputeProgram& program;
    std::vector<u32> staged;
    std::array<std::vector<u32>, 3> models;
    // A fixed seed, so each new Script runs the same stream and the recording modes can be
    // compared.
    u32 state = 2024;
};

struct ScriptRun {
    std::array<Buffer*, 3> buffers;
    std::array<Buffer*, 3> readbacks;
    Buffer* staging;
};

class RuntimeScriptTest : public RuntimeTest {
protected:
    // The fixture owns the buffers; the struct holds pointers that are valid until buffers is
    // cleared. Staging memory is written by the host and readback memory is read by it, hence the
    // different types.
    ScriptRun MakeBuffers() {
        ScriptRun run{};
        for (u32 b = 0; b < 3; ++b) {
            run.buffers[b] = &MakeBuffer(ScriptWords * 4);
            run.readbacks[b] = &MakeBuffer(ScriptWords * 4, MemoryType::HostCached);
        }
        run.staging = &MakeBuffer(ScriptWords * 4, MemoryType::HostUncached);
        return run;
    }
};

// The same stream recorded directly, deferred through the recorder thread, and with bit 4 set on
// a threaded scheduler (drained, then direct): the bytes match the model and the synchronization
// validation reports no hazard.
TEST_F(RuntimeScriptTest, AStreamOfTransfersDispatchesAndTransitionsGivesTheExpectedBytes) {
    struct Mode {
        const char* name;
        bool threaded;
        u64 disabled;
    };
    for (const Mode& mode : {Mode{"direct", false, 0}, Mode{"deferred", true, 0},
                             Mode{"bit 4", true, AmdGpu::ToggleBit(AmdGpu::OptThreadedRecording)}}) {
        SCOPED_TRACE(mode.name);
        // What the previous mode created goes before Start replaces the runtime that its images
        // refer to.
        images.clear();
        buffers.clear();
        Start(mode.threaded);
        // Set after Start, whose assertion expects a threaded scheduler to be deferred; with the
        // bit already set it would fail. The scope ends with the iteration, before the next Start.
        DisabledOptimizations bits{mode.disabled};
        EXPECT_EQ(scheduler->IsRecordingDeferred(), mode.threaded && mode.disabled == 0);
        ComputeProgram program{instance};
        const ScriptRun run = MakeBuffers();
        // Three buffers, the staging buffer, the image and the program must all outlive the
        // script, which keeps references to them.
        Script script{*this, *runtime, run.buffers, *run.staging, MakeImage(ColorInfo(4, 4)), program};
        script.Run(300);
        script.Check(*scheduler, run.readbacks);
        // The message after << is evaluated on failure alone, so front() is not called on an empty
        // list.
        EXPECT_TRUE(validation.Messages().empty()) << validation.Messages().front();
    }
}

// The detector has teeth: a dispatch whose write is not declared lets the next copy read its
// output without a barrier.
TEST_F(RuntimeScriptTest, AMissingDeclarationIsReportedAsAHazard) {
    Start(false);
    ComputeProgram program{instance};
    const ScriptRun run = MakeBuffers();
    Script script{*this, *runtime, run.buffers, *run.staging, MakeImage(ColorInfo(4, 4)), program};
    // Zero steps: the three buffers are filled from staging and nothing else is recorded.
    script.Run(0);
    // Clears the fills from the pending lists, so the undeclared write is the one access the
    // runtime does not know about.
    runtime->FlushBarriers();
    script.Dispatch(0, 0, 1, 0, 256, false);
    // 1024 bytes are exactly the 256 words the dispatch writes to buffer 1. The runtime finds no
    // pending write there and records the copy without a barrier.
    const vk::BufferCopy copy{0, 0, 1024};
    script.Copy(1, 2, std::span{&copy, 1});
    scheduler->Finish();
    const auto messages = validation.Take();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.front().find("SYNC-HAZARD-READ-AFTER-WRITE"), std::string::npos) << messages.front();
    // The fixture's destructor compares the instance's error count with this value, so the
    // provoked errors have to be accepted here.
    expected_validation_errors = instance.ValidationErrorCount();
}

// Past what one record chunk holds, a copy goes out as several commands, deferred and in order.
TEST_F(RuntimeScriptTest, SixThousandRegionsAreCopiedUnderDeferredRecording) {
    Start(true);
    constexpr u32 Regions = 6000;
    // Each region has a slot of two words, 8 bytes.
    Buffer& src = MakeBuffer(Regions * 8, MemoryType::HostUncached);
    Buffer& dst = MakeBuffer(Regions * 8);
    Buffer& readback = MakeBuffer(Regions * 8, MemoryType::HostCached);
    u32* words = reinterpret_cast<u32*>(src.MappedData().data());
    std::vector<vk::BufferCopy> copies;
    for (u32 i = 0; i < Regions; ++i) {
        words[i * 2] = i + 1;
        // A marker that must not arrive, since regions copy just the first word of a slot. One
        // copied too long would replace the fill value in the destination.
        words[i * 2 + 1] = 0xDEAD0000u + i;
        // Reversing the slots keeps neighbouring regions from joining into one longer range.
        // Region 0 goes from byte 0 to byte 47992.
        copies.push_back({i * 8u, (Regions - 1 - i) * 8u, 4}); // reversed, first word only
    }
    src.Flush(0, Regions * 8);
    // Gives the words that no region touches a known value to check for. The runtime has to order
    // this fill before the copies that overwrite parts of it.
    runtime->FillBuffer(dst, 0, VK_WHOLE_SIZE, 0xFFFFFFFFu);
    // The count is compared after Finish, so it covers the commands of both copies below once the
    // recorder thread has replayed them.
    g_counts.copies = 0;
    runtime->CopyBuffer(src, dst, copies);
    copies.assign(Regions, vk::BufferCopy{}); // the runtime kept its own copy
    const vk::BufferCopy whole{0, 0, Regions * 8};
    runtime->CopyBuffer(dst, readback, std::span{&whole, 1});
    scheduler->Record([](vk::CommandBuffer cmdbuf) { VkTest::HostReadBarrier(cmdbuf); });
    scheduler->Finish();
    EXPECT_EQ(g_counts.copies.load(), 3); // 5418 + 582 regions, then the readback
    readback.Invalidate(0, Regions * 8);
    const u32* out = reinterpret_cast<const u32*>(readback.MappedData().data());
    for (u32 i = 0; i < Regions; ++i) {
        ASSERT_EQ(out[(Regions - 1 - i) * 2], i + 1) << i;
        ASSERT_EQ(out[(Regions - 1 - i) * 2 + 1], 0xFFFFFFFFu) << i;
    }
}

} // namespace vk_runtime_test
