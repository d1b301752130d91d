// The pipeline base on lavapipe with the validation layers: BindResources with push descriptors
// and with the descriptor heap, recorded directly and deferred to the recorder thread. What the
// GPU reads is what the caller passed, even when the caller changes or frees its writes and push
// block right after the call; a bind without writes records only the push constants.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "pipeline_common_test_cs.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace vk_pipeline_common_test {

using VideoCore::Buffer;
using VideoCore::MemoryType;

// Runs a small compute shader through the pipeline base and checks both the words it wrote and the
// Vulkan commands that were recorded. The suite swaps three entries of the global dispatch table
// for counting wrappers that forward to the real functions. Each test gets its own scheduler,
// descriptor heap and pipeline; Dispatch records bind, dispatch and barrier, waits in Finish and
// reads the output buffer back. The counters are shared by the tests and not reset, so tests
// compare differences, and in deferred mode a count is complete only after Finish. The last test
// builds its own objects and checks the pipeline's debug string.
std::atomic<int> g_pushes{0};
std::atomic<int> g_binds{0};
std::atomic<int> g_push_descriptors{0};
// Holds the stage flags of the latest push only; each push overwrites it, so a test reads it after
// the Finish that follows its own bind.
std::atomic<u32> g_push_stages{0};
// The table's own entry points, null until SetUpTestSuite saves them. The wrappers call through
// these pointers, so they must be saved before a wrapper is installed.
PFN_vkCmdPushConstants g_real_push = nullptr;
PFN_vkCmdBindDescriptorSets g_real_bind = nullptr;
PFN_vkCmdPushDescriptorSetKHR g_real_push_descriptors = nullptr;

// Stands in for vkCmdPushConstants with the same signature and calling convention, since its
// address goes into the dispatch table. In deferred mode it can run on the recorder thread while
// the test thread reads the counters, hence the atomics.
VKAPI_ATTR void VKAPI_CALL CountPush(VkCommandBuffer cmdbuf, VkPipelineLayout layout, VkShaderStageFlags stages,
                                     uint32_t offset, uint32_t size, const void* values) {
    g_pushes.fetch_add(1);
    g_push_stages = stages;
    g_real_push(cmdbuf, layout, stages, offset, size, values);
}
VKAPI_ATTR void VKAPI_CALL CountBind(VkCommandBuffer cmdbuf, VkPipelineBindPoint point, VkPipelineLayout layout,
                                     uint32_t first, uint32_t count, const VkDescriptorSet* sets, uint32_t dynamic_count,
                                     const uint32_t* dynamic_offsets) {
    g_binds.fetch_add(1);
    g_real_bind(cmdbuf, point, layout, first, count, sets, dynamic_count, dynamic_offsets);
}
// Counts the push-descriptor path apart from CountBind, so a test can show that one path was used
// and the other was not.
VKAPI_ATTR void VKAPI_CALL CountPushDescriptors(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                                VkPipelineLayout layout, uint32_t set, uint32_t count,
                                                const VkWriteDescriptorSet* writes) {
    g_push_descriptors.fetch_add(1);
    g_real_push_descriptors(cmdbuf, point, layout, set, count, writes);
}

// Storage buffers are the one descriptor type in the test layout, and a set takes one of them.
constexpr std::array<vk::DescriptorPoolSize, 1> PoolSizes{{{vk::DescriptorType::eStorageBuffer, 64}}};

/// A compute pipeline over the test shader: one storage buffer at binding 0 and the push block.
class TestPipeline final : public Vulkan::Pipeline {
public:
    // Fills in the base's members by hand, as a real pipeline's constructor would. With compute
    // false it stops after the layouts, so the pipeline handle stays null and only layout-based
    // commands can be recorded.
    TestPipeline(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_, Vulkan::DescriptorHeap& heap,
                 const Shader::Profile& profile_, bool push_descriptors, bool compute)
        : Pipeline(instance_, scheduler_, heap, profile_, {}, compute) {
        const vk::Device device = instance.GetDevice();
        // This flag must agree with the layout's create flag below: Vulkan accepts pushed
        // descriptors only for a set layout made with ePushDescriptorKHR, and such a layout cannot
        // be used to allocate sets from a pool.
        uses_push_descriptors = push_descriptors;
        const vk::DescriptorSetLayoutBinding binding{
            .binding = 0, .descriptorType = vk::DescriptorType::eStorageBuffer, .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute};
        desc_layout = device
                          .createDescriptorSetLayoutUnique({.flags = push_descriptors
                                                                         ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                                                         : vk::DescriptorSetLayoutCreateFlags{},
                                                            .bindingCount = 1,
                                                            .pBindings = &binding})
                          .value;
        // A push must name every stage of the range it overlaps, so these flags have to match what
        // BindResources pushes. The five graphics bits together are 0x1F, the value of
        // VK_SHADER_STAGE_ALL_GRAPHICS that the test compares with.
        const vk::PushConstantRange range{
            .stageFlags = compute ? vk::ShaderStageFlags{vk::ShaderStageFlagBits::eCompute}
                                  : vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eTessellationControl |
                                        vk::ShaderStageFlagBits::eTessellationEvaluation |
                                        vk::ShaderStageFlagBits::eGeometry | vk::ShaderStageFlagBits::eFragment,
            .offset = 0,
            .size = sizeof(Shader::PushData)};
        const vk::DescriptorSetLayout set_layout = *desc_layout;
        pipeline_layout = device
                              .createPipelineLayoutUnique({.setLayoutCount = 1,
                                                           .pSetLayouts = &set_layout,
                                                           .pushConstantRangeCount = 1,
                                                           .pPushConstantRanges = &range})
                              .value;
        if (!compute) {
            return; // only the push-constant stages of a graphics layout are tested
        }
        const vk::ShaderModule module = Vulkan::CompileSPV(pipeline_common_test_cs, device);
        const vk::ComputePipelineCreateInfo ci{
            .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
            .layout = *pipeline_layout};
        pipeline = device.createComputePipelineUnique({}, ci).value;
        // Vulkan needs the module only while the pipeline is being created.
        device.destroyShaderModule(module);
    }

    // Stores the caller's pointer without taking ownership, so the info must outlive its use
    // through the pipeline.
    void SetStage(Shader::SwStage stage, const Shader::Info* info) { stages[static_cast<u32>(stage)] = info; }
};

struct Mode {
    bool threaded;
    bool push_descriptors;
};

class PipelineBase : public ::testing::TestWithParam<Mode> {
protected:
    static void SetUpTestSuite() {
        // The instance comes first because the entries saved next are read from the table as it
        // stands once the instance exists.
        instance = new Vulkan::Instance{-1, true};
        g_real_push = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants;
        g_real_bind = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindDescriptorSets;
        g_real_push_descriptors = VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants = CountPush;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindDescriptorSets = CountBind;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR = CountPushDescriptors;
    }
    static void TearDownTestSuite() {
        // Puts the saved entries back, so commands recorded after this suite do not pass through
        // the counters.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushConstants = g_real_push;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindDescriptorSets = g_real_bind;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdPushDescriptorSetKHR = g_real_push_descriptors;
    }
    void SetUp() override {
        // Built in order of dependence: the heap takes the scheduler's work semaphore, and the
        // pipeline takes both. TearDown releases them in reverse.
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, GetParam().threaded);
        heap = std::make_unique<Vulkan::DescriptorHeap>(*instance, scheduler->GetWorkSemaphore(), PoolSizes, 64);
        pipeline = std::make_unique<TestPipeline>(*instance, *scheduler, *heap, profile, GetParam().push_descriptors, true);
        // The baseline for TearDown, which compares the count again after everything is destroyed
        // and so also covers errors reported during destruction.
        errors = instance->ValidationErrorCount();
        // Makes sure the scheduler really runs in the requested mode; otherwise the deferred cases
        // would silently repeat the direct ones.
        ASSERT_EQ(scheduler->IsRecordingDeferred(), GetParam().threaded);
    }
    void TearDown() override {
        // Waits for queued records and GPU work first, since both may still use the pipeline and
        // the heap's sets.
        scheduler->Finish();
        pipeline.reset();
        heap.reset();
        scheduler.reset();
        EXPECT_EQ(instance->ValidationErrorCount(), errors) << "the validation layers reported errors";
    }

    /// Binds, dispatches once and returns the four words the shader wrote.
    std::array<u32, 4> Dispatch(const std::function<void(Vulkan::Pipeline::DescriptorWrites&, Shader::PushData&)>& bind) {
        Buffer out{*instance, 0, 16, MemoryType::HostCached, "out"};
        // Cleared so that a shader that did not run shows up as zero words.
        std::memset(out.MappedData().data(), 0, 16);
        // The lambda may be replayed later, so it reaches only the fixture, which is still alive
        // when Finish returns.
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->Handle());
        });
        {
            // The writes, the buffer info and the push block live on the heap and are freed at the
            // closing brace, before the replay is waited for. A bind that kept pointers to them
            // would read freed memory.
            auto writes = std::make_unique<Vulkan::Pipeline::DescriptorWrites>();
            auto info = std::make_unique<vk::DescriptorBufferInfo>(vk::DescriptorBufferInfo{out.Handle(), 0, 16});
            writes->push_back({.dstBinding = 0, .descriptorCount = 1, .descriptorType = vk::DescriptorType::eStorageBuffer,
                               .pBufferInfo = info.get()});
            auto push = std::make_unique<Shader::PushData>();
            // The callback calls BindResources while the values are still good; the lines after it
            // spoil them.
            bind(*writes, *push);
            // The caller's storage changes and goes away before anything is replayed.
            *info = vk::DescriptorBufferInfo{};
            // The layout has no binding 7, and a late read of the push block would return 0xDEAD
            // as the first word.
            writes->front().dstBinding = 7;
            push->motion_param = 0xDEAD;
        }
        scheduler->Record([](vk::CommandBuffer cmdbuf) { cmdbuf.dispatch(1, 1, 1); });
        // Waiting for the GPU does not by itself make shader writes visible to the CPU; this
        // barrier to the host stage does.
        scheduler->Record([&](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                             .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                             .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                             .dstAccessMask = vk::AccessFlagBits2::eHostRead};
            cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler->Finish();
        // Cached host memory may not be coherent, so the mapped range is invalidated before the
        // CPU reads it.
        out.Invalidate(0, 16);
        std::array<u32, 4> words{};
        std::memcpy(words.data(), out.MappedData().data(), 16);
        return words;
    }

    // One instance serves the whole suite, because the saved and replaced dispatch entries belong
    // to it.
    static inline Vulkan::Instance* instance = nullptr;
    Shader::Profile profile{};
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    std::unique_ptr<TestPipeline> pipeline;
    u64 errors = 0;
};

TEST_P(PipelineBase, TheGpuReadsWhatTheCallerPassedAtTheCall) {
    const int binds = g_binds.load();
    const int pushed = g_push_descriptors.load();
    vk::DescriptorSet bound_set{};
    const std::array<u32, 4> words = Dispatch([&](auto& writes, Shader::PushData& push) {
        // The shader returns these four values as words: 2.0f comes back as its bits, 0x40000000,
        // and the offset set for buffer 0 as 44.
        push.motion_param = 0x1234;
        push.scene_size = 0x05000280;
        push.xscale = 2.0f;
        push.AddOffset(0, 44);
        pipeline->BindResources(writes, push);
        // Read inside the callback, since Dispatch frees the writes soon after. On the heap path
        // BindResources has filled in the set by now.
        bound_set = writes.front().dstSet;
    });
    EXPECT_EQ(words, (std::array<u32, 4>{0x1234, 0x05000280, 0x40000000, 44}));
    // One command from the chosen path and none from the other.
    if (GetParam().push_descriptors) {
        EXPECT_EQ(g_push_descriptors.load() - pushed, 1);
        EXPECT_EQ(g_binds.load(), binds);
    } else {
        EXPECT_EQ(g_binds.load() - binds, 1);
        EXPECT_TRUE(bound_set) << "every write names the set that was bound";
    }
}

TEST_P(PipelineBase, NoWritesRecordOnlyThePushConstants) {
    const int pushes = g_pushes.load();
    const int binds = g_binds.load();
    const int pushed = g_push_descriptors.load();
    Vulkan::Pipeline::DescriptorWrites none;
    Shader::PushData push{};
    pipeline->BindResources(none, push);
    // In deferred mode the push may not have been recorded yet when BindResources returns, so the
    // counters are read only after this.
    scheduler->Finish();
    EXPECT_EQ(g_pushes.load() - pushes, 1);
    EXPECT_EQ(g_push_stages.load(), static_cast<u32>(VK_SHADER_STAGE_COMPUTE_BIT));
    EXPECT_EQ(g_binds.load(), binds);
    EXPECT_EQ(g_push_descriptors.load(), pushed);

    // A graphics pipeline pushes to its five stages, whichever it has.
    TestPipeline graphics{*instance, *scheduler, *heap, profile, GetParam().push_descriptors, false};
    // Works without a pipeline handle, because pushing constants needs only the layout.
    graphics.BindResources(none, push);
    scheduler->Finish();
    EXPECT_EQ(g_push_stages.load(), static_cast<u32>(VK_SHADER_STAGE_ALL_GRAPHICS));
}

// The parameters are named DirectPush, DirectHeap, DeferredPush and DeferredHeap, in this order.
INSTANTIATE_TEST_SUITE_P(Modes, PipelineBase,
                         ::testing::Values(Mode{false, true}, Mode{false, false}, Mode{true, true}, Mode{true, false}),
                         [](const auto& info) {
                             return std::string{info.param.threaded ? "Deferred" : "Direct"} +
                                    (info.param.push_descriptors ? "Push" : "Heap");
                         });

// Vertex is set first and fragment second, yet the string starts with fs: the order comes from the
// stage index, not from the calls.
TEST(PipelineNames, DebugStringJoinsStageNamesInIndexOrder) {
    static Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance};
    Vulkan::DescriptorHeap heap{instance, scheduler.GetWorkSemaphore(), PoolSizes, 64};
    Shader::Profile profile{};
    TestPipeline pipeline{instance, scheduler, heap, profile, true, false};
    EXPECT_EQ(pipeline.GetDebugString(), "");
    std::array<u32, 16> user_data{};
    const std::array<u32, 1> code{0};
    // The third value is the program hash, printed with sixteen hex digits: 0xAB gives
    // vs_0x00000000000000ab.
    const Shader::ShaderParams vs_params{user_data, code, 0xAB};
    const Shader::ShaderParams fs_params{user_data, code, 0xCD};
    const Shader::Info vs{Shader::HwStage::Vertex, Shader::SwStage::Vertex, vs_params};
    const Shader::Info fs{Shader::HwStage::Fragment, Shader::SwStage::Fragment, fs_params};
    pipeline.SetStage(Shader::SwStage::Vertex, &vs);
    EXPECT_EQ(pipeline.GetDebugString(), "vs_0x00000000000000ab");
    pipeline.SetStage(Shader::SwStage::Fragment, &fs);
    EXPECT_EQ(pipeline.GetDebugString(), "fs_0x00000000000000cd,vs_0x00000000000000ab");
    EXPECT_EQ(&pipeline.GetStage(Shader::SwStage::Vertex), &vs);
    // The pipeline was built with compute false, so it has a layout but no handle.
    EXPECT_FALSE(pipeline.IsValid());
    EXPECT_FALSE(pipeline.IsCompute());
}

} // namespace vk_pipeline_common_test
