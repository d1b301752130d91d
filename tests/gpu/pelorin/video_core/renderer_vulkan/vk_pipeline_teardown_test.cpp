// A device of the test's own, with the validation layers on, torn down after the pipeline cache
// compiled and created graphics and compute pipelines, and after a second cache preloaded them
// (two graphics keys over one pair of modules): the layers report nothing, no object left on the
// device in particular. One process per test: the device goes, and with it the Vulkan entry
// points the process was set up with.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics_guest_fixture.h"
#include "vk_test_util.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_serialization.h"

namespace GraphicsTest {
namespace {

namespace fs = std::filesystem;

// The instance's own messenger goes before its device: this one, the test's, stays until the
// instance itself goes, so it sees the device's teardown.
std::unique_ptr<VkTest::ValidationMessages> g_messages;
std::vector<std::string> g_teardown_messages;
PFN_vkDestroyInstance g_real_destroy_instance = nullptr;

VKAPI_ATTR void VKAPI_CALL DestroyInstanceAfterMessenger(VkInstance instance, const VkAllocationCallbacks* allocator) {
    if (g_messages) {
        g_teardown_messages = g_messages->Take();
        g_messages.reset();
    }
    g_real_destroy_instance(instance, allocator);
}

class DeviceTeardown : public GuestGraphics {
protected:
    Vulkan::Instance& TestInstance() override {
        if (!instance) {
            instance = std::make_unique<Vulkan::Instance>(-1, true);
        }
        return *instance;
    }

    void SetUp() override {
        folder = fs::temp_directory_path() /
                 fmt::format("kq_teardown_{}_{}", ::getpid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        Store().OpenAt(folder);
        GuestGraphics::SetUp();
        if (IsSkipped()) {
            return;
        }
        g_messages = std::make_unique<VkTest::ValidationMessages>(instance->GetInstance());
        g_teardown_messages.clear();
        g_real_destroy_instance = VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyInstance;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyInstance = DestroyInstanceAfterMessenger;
        Regs().color_control.rop3.Assign(AmdGpu::LogicOp::Copy);
    }
    void TearDown() override {
        GuestGraphics::TearDown();
        instance.reset();
        if (g_real_destroy_instance != nullptr) {
            VULKAN_HPP_DEFAULT_DISPATCHER.vkDestroyInstance = g_real_destroy_instance;
        }
        Store().Close();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    static Storage::DataBase& Store() { return Storage::DataBase::Instance(); }

    /// vs_position and fs_mrt2 into an RGBA8 target 2, then the same with blending on target 2:
    /// two graphics keys over the same two permutations.
    void TwoDrawsOverOneModulePair() {
        state->SetProgram(HwStage::Vertex, arena.Program("vs_position", 0x301));
        state->SetProgram(HwStage::Fragment, arena.Program("fs_mrt2", 0x300));
        state->BindTarget(2, AmdGpu::DataFormat::Format8_8_8_8);
        ASSERT_NE(Cache().GetGraphicsPipeline({}), nullptr);
        AmdGpu::BlendControl blend{};
        blend.enable.Assign(1);
        blend.color_src_factor.Assign(AmdGpu::BlendFactor::One);
        blend.color_dst_factor.Assign(AmdGpu::BlendFactor::One);
        Regs().blend_control[2].raw = blend.raw;
        ASSERT_NE(Cache().GetGraphicsPipeline({}), nullptr);
    }

    /// The compute pipeline of read_table as a dispatch creates it (without a command processor,
    /// the cache cannot resolve a dispatch itself): its stage looked up, the pipeline created
    /// and its key stored.
    void ComputeDispatch() {
        std::array<u32, 64> table{};
        const VAddr table_at = arena.Data(table.data(), sizeof(table));
        const VAddr program = arena.Program("read_table", 0x500);
        AmdGpu::ComputeProgram cs{};
        cs.settings.num_user_regs.Assign(16);
        cs.settings.lds_dwords.Assign(1); // the program writes workgroup memory
        cs.num_thread_x.full = 64;
        cs.num_thread_y.full = 1;
        cs.num_thread_z.full = 1;
        Sel().cs_state = &cs;
        std::array<u32, 16> user_data{};
        user_data[2] = static_cast<u32>(table_at);
        user_data[3] = static_cast<u32>(table_at >> 32);
        const auto* code = reinterpret_cast<const u32*>(program);
        const Shader::ShaderParams params{
            user_data, std::span<const u32>{code, PipelineCacheTest::Programs().at("read_table").size()}, 0x500};
        Shader::Backend::Bindings binding{};
        const Vulkan::ProgramLookup lookup =
            Cache().programs.GetProgram(Sel(), HwStage::Compute, SwStage::Compute, params, binding);
        Sel().cs_state = nullptr;
        ASSERT_NE(lookup.info, nullptr);
        ASSERT_TRUE(lookup.module);
        const Vulkan::ComputePipelineKey key{lookup.hash};
        Vulkan::ComputePipeline::SerializationSupport support;
        auto pipeline = std::make_unique<Vulkan::ComputePipeline>(TestInstance(), state->scheduler, Cache().desc_heap,
                                                                  Cache().profile, *Cache().pipeline_cache, key,
                                                                  *lookup.info, lookup.module, support, false);
        ASSERT_TRUE(pipeline->IsValid());
        Vulkan::RegisterPipelineData(key, support);
        Cache().compute_pipelines.emplace(key, std::move(pipeline));
    }

    /// A new pipeline cache on the same device over the stored records.
    void Restart() {
        Store().WaitForWrites();
        std::unique_ptr<AmdGpu::Regs> regs = std::move(state->regs);
        state.reset();
        state = std::make_unique<GraphicsState>(TestInstance());
        state->regs = std::move(regs);
        Cache().sel.regs = state->regs.get();
    }

    /// Ends the pipeline cache and then the device; what the layers reported meanwhile (earlier
    /// messages are dropped).
    std::vector<std::string> EndTheDevice() {
        Store().WaitForWrites();
        g_messages->Take();
        state.reset();
        std::vector<std::string> reported = g_messages->Take();
        instance.reset();
        reported.insert(reported.end(), g_teardown_messages.begin(), g_teardown_messages.end());
        return reported;
    }

    std::unique_ptr<Vulkan::Instance> instance;
    fs::path folder;
};

TEST_F(DeviceTeardown, NothingIsLeftOnTheDeviceAfterCompilingGraphicsAndComputePipelines) {
    ASSERT_NO_FATAL_FAILURE(TwoDrawsOverOneModulePair());
    ASSERT_NO_FATAL_FAILURE(ComputeDispatch());
    ASSERT_EQ(Cache().graphics_pipelines.size(), 2u);
    ASSERT_EQ(Cache().compute_pipelines.size(), 1u);
    EXPECT_EQ(EndTheDevice(), std::vector<std::string>{});
}

TEST_F(DeviceTeardown, NothingIsLeftOnTheDeviceAfterAPreloadThatSharesModules) {
    ASSERT_NO_FATAL_FAILURE(TwoDrawsOverOneModulePair());
    ASSERT_NO_FATAL_FAILURE(ComputeDispatch());
    Restart();
    EXPECT_EQ(Cache().preload_stats.loaded, 3u);
    EXPECT_EQ(Cache().preload_stats.modules, 3u) << "the second graphics key shares the first one's modules";
    EXPECT_EQ(Cache().programs.Map().size(), 3u);
    EXPECT_EQ(EndTheDevice(), std::vector<std::string>{});
}

} // namespace
} // namespace GraphicsTest
